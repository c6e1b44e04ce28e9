// The in-process client of the domain-manager proxy: a component bound
// directly to a proxy in the same process (the service's component 4,
// "CONFIGD"). Its packets go to the proxy's router with source component 4
// and are built in the proxy's one transmit buffer; the proxy hands it
// requests, responses and state changes through its in-process hooks
// (garvel_proxy_local_client_set_*), which connecting installs.
//
// Connecting queues a connection notice as a post-processing step of the
// loop; the notice reports state 3 to the connection-state callback. The
// client is ready after the proxy's first state delivery, which sets every
// value of the data record and reports what changed (GARVEL_CLIENT_EVENT_*,
// 0x2 always).
//
// Ownership: garvel_client_local_new's caller owns the client and frees it
// with garvel_client_local_delete. The proxy keeps the hooks after a
// disconnect, so the client is freed only after the proxy. The configuration
// stays the caller's, on success and on failure. Threads: the proxy's event
// loop thread.
#pragma once

#include "garvel_pdp/device/garvel_client.h"

// INVALIDPARAMETER without env or out, or for a configuration that is not
// in-process (no local context); NOMEMORY.
[[nodiscard]] vel_error_t garvel_client_local_new(vel_env* env, const garvel_client_config* config,
                                                  garvel_client** out);
vel_error_t garvel_client_local_delete(garvel_client* client);  // INVALIDPARAMETER for null

// The operations table (all entries but send_raw_message).
extern const garvel_client_ops k_handler_local;

vel_error_t garvel_client_local_connect(garvel_client* client);
vel_error_t garvel_client_local_disconnect(garvel_client* client);
bool garvel_client_local_is_ready(const garvel_client* client);
// Adds the routing records (to the component, from component 0) and routes
// the packet through the proxy; the proxy's errors are logged and returned.
vel_error_t garvel_client_local_send_message(garvel_client* client, pdp_packet_write_info* packet,
                                             uint16_t component);
vel_error_t garvel_client_local_send_response(garvel_client* client,
                                              pdp_packet_write_info* packet);
// A domain packet in the proxy's transmit buffer; NOBUFS while it is taken.
vel_error_t garvel_client_local_init_pdp_packet(garvel_client* client,
                                                pdp_packet_write_info* packet);
// A response packet to the request being handled; INVALIDSTATE when none is.
vel_error_t garvel_client_local_init_pdp_response(garvel_client* client,
                                                  pdp_packet_write_info* packet);
vel_error_t garvel_client_local_set_recv_callback(garvel_client* client,
                                                  garvel_client_recv_fn fn);
void garvel_client_local_release_tx_packet(garvel_client* client);

// The proxy's hooks (their context is the client).
vel_error_t garvel_client_local_handle_request(void* client, pdp_packet_read_info* packet,
                                               pdp_routing_headers* routing, uint16_t component);
vel_error_t garvel_client_local_handle_response(void* client, pdp_packet_read_info* packet);
void garvel_client_local_on_device_update(void* client);
