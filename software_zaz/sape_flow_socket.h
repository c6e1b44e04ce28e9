// Flow sockets: the one UDP socket per flow and network, opened, bound and
// tuned when a flow gets an address and closed when it loses it; and the
// transport operation table through which the device reaches both these
// socket hooks and the transports' flow updates.
//
// Each hook builds the new socket in a temporary wrapper and shares it into
// the configuration's network record only when every step succeeded; on
// failure the temporary socket is closed and the record keeps its previous
// socket. A configuration whose address for the network is gone gets its
// socket closed and emptied.
//
// Every flow socket has IP_MULTICAST_ALL off, so that flows sharing a port
// never receive each other's groups; only multicast receive sockets share
// their port (address and port reuse), a unicast one keeps its port to itself
// because reuse would spread its datagrams over whoever else binds it.
//
// Threads: control thread only.
#pragma once

#include <cstdint>

#include "platform/vel_error.h"
#include "software_zaz/sape_device.h"

// Transfer mode 1: transports 1 to 3 get their audio-kernel flow updates
// (INVALIDPARAMETER for another code, flow updates unset); any other mode the
// VTP audio-transfer ones. The socket hooks and the active flag are set in
// every case. A transport whose flow updates are not built here answers
// NOTSUPPORTED and leaves the table inactive.
vel_error_t sape_init_transport(uint32_t transport, sape_transport* table, uint32_t transfer_mode);

vel_error_t sape_tx_socket_update(sape_device* device, uint32_t flow_id,
                                  sape_txflow_config* config);
vel_error_t sape_rx_socket_initialise(sape_device* device, uint32_t flow_id,
                                      sape_rxflow_config* config);
vel_error_t sape_rx_socket_invalidate(sape_device* device, uint32_t flow_id,
                                      sape_rxflow_config* config);

// The socket settings a transport's flows use; null for NONE or an unknown code.
const sape_socket_settings* sape_socket_settings_for_transport(const sape_device* device,
                                                               uint32_t transport);
