// The domain proxy's server for the device's other processes: a unix
// datagram socket (GARVEL_PROXY_SOCKET_PATH under the service's root, mode
// 0777) carrying PDP packets of at most 1424 bytes; a longer datagram is
// refused whole, never relayed cut short.
//
// A client registers with a hello (lib_pdp/pdp_proxy_messages.h): a static
// client as its component (3, 5 to 8; the proxy's own 1, the manager's side
// 2 and the in-process 4 are served inside the proxy and refused here), a
// dynamic one with a name and up to 8 ids, granted from 32 in blocks of 8.
// Four static and five dynamic slots. Every registered client gets update
// requests with the proxy's state until it acknowledges the latest (resent
// every 1.5 to 3 s); a dynamic client keeps alive with a hello at least every
// 7 s and is dropped after four periods without one. Domain packets of a
// registered client go to the proxy's router; packets for a client go to its
// socket address, and a client that has gone (the send is refused or its
// socket file is gone) is dropped.
//
// Who may speak: only datagrams whose sender's credentials (SO_PASSCRED)
// name an allowed user (root and the service's own user unless configured)
// are read; a slot belongs to the user that registered it, and a static
// component held by one user is not taken over by another. A client with
// several dynamic ids names its source component in each packet, and it
// must lie inside the ids it was granted. A datagram refused or malformed
// (unreadable, of an unknown opcode, a response from no client, a hello for
// an invalid component or one another user holds, with no slot free or from
// a socket without address, a keep-alive of a client gone or for another
// component) names its sender once a kind through the drop log and the rest
// are counted; each is answered as it would be without the drop log.
//
// Ownership: the proxy owns the handler; the handler owns its socket (its
// file is unlinked on close), its slots and its three timers. It uses the
// proxy's transmit buffer for everything it sends. Threads: the event
// loop's thread only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lib_pdp/pdp_packet.h"
#include "platform/vel_env.h"
#include "platform/vel_error.h"
#include "platform/vel_socket.h"

struct garvel_proxy;
struct gp_clients_handler;

constexpr uint32_t GP_CLIENTS_STATIC_SLOTS = 4;
constexpr uint32_t GP_CLIENTS_DYNAMIC_SLOTS = 5;
constexpr uint32_t GP_CLIENTS_SLOTS = GP_CLIENTS_STATIC_SLOTS + GP_CLIENTS_DYNAMIC_SLOTS;
constexpr uint16_t GP_CLIENTS_FIRST_DYNAMIC_ID = 32;
constexpr uint16_t GP_CLIENTS_DYNAMIC_ID_STEP = 8;
constexpr uint32_t GP_CLIENTS_MAX_DYNAMIC_IDS = 8;
constexpr uint32_t PROXY_CLIENT_KEEPALIVE_PERIOD = 7000;  // ms
constexpr uint32_t GP_CLIENTS_KEEPALIVE_MISSES = 4;
constexpr uint32_t RETRY_TIMEOUT = 1500;  // ms
constexpr uint16_t GP_CLIENTS_MONITORING_PERIODS = 4;
constexpr uint16_t GP_CLIENTS_SOCKET_MODE = 0777;
constexpr size_t GP_CLIENTS_NAME_SIZE = 32;
constexpr uint32_t GP_CLIENTS_MAX_PROXY_UPDATE_PAIRS = 6;

enum : uint32_t {
    GP_CLIENT_FREE = 0,
    GP_CLIENT_NEW = 1,      // hello accepted, answer not yet sent
    GP_CLIENT_RENEWED = 2,  // hello from a known client
    GP_CLIENT_CONNECTED = 3,
};

// What a slot holds, for diagnostics and tests.
struct gp_client_info {
    uint32_t state;  // GP_CLIENT_*
    uint16_t component_id;
    uint32_t dynamic_id_count;
    uint16_t pending_request_id;
    uint32_t missed_keepalives;
    uint32_t uid;
    char name[GP_CLIENTS_NAME_SIZE];
    vel_sockaddr address;
};

// The handler with its slots and timers, no socket; NOMEMORY or the timer error.
[[nodiscard]] vel_error_t gp_clients_handler_new(vel_env* env, garvel_proxy* proxy,
                                                 gp_clients_handler** out);
// Only these users' datagrams are read (at most 8); none: root and the
// service's own user.
vel_error_t gp_clients_handler_set_allowed_uids(gp_clients_handler* handler, const uint32_t* uids,
                                                uint32_t count);
// Binds the socket (a file in the way is unlinked), sets its mode and
// serves it on the loop; the bind's error.
[[nodiscard]] vel_error_t gp_clients_handler_init(gp_clients_handler* handler,
                                                  const vel_sockaddr* address);
// Unregisters and closes the socket, frees every slot.
void gp_clients_handler_terminate(gp_clients_handler* handler);
void gp_clients_handler_delete(gp_clients_handler* handler);  // null ignored

uint16_t gp_clients_handler_get_local_connection_flags(const gp_clients_handler* handler);
vel_socket_t gp_clients_handler_get_socket(const gp_clients_handler* handler);
uint32_t gp_clients_handler_get_dynamic_slots_in_use(const gp_clients_handler* handler);
// NOTFOUND past the last slot.
vel_error_t gp_clients_handler_get_client(const gp_clients_handler* handler, uint32_t index,
                                          gp_client_info* out);

// Schedules updates: bit 1 for the static slots in use, bit 2 for the dynamic ones.
void gp_clients_update(gp_clients_handler* handler, uint32_t flags);
// To the client that owns the component id; NOTFOUND when none does.
[[nodiscard]] vel_error_t gp_clients_handler_send_msg_to_client_with_id(
    gp_clients_handler* handler, const pdp_packet_read_info* packet, uint16_t component_id);
// Waits for every client to acknowledge its latest update: 0 when there is
// none (the proxy is told at once), 1 while waiting.
uint32_t gp_clients_handler_start_monitoring(gp_clients_handler* handler);
// The device proxy update for the manager: (first id, id count) of each
// connected dynamic client.
[[nodiscard]] vel_error_t gp_clients_handler_prepare_proxy_update_request(
    gp_clients_handler* handler, pdp_packet_write_info* packet, uint16_t request_id);

// The receive path without the socket: one datagram of at most 1424 bytes
// (MSGSIZE above) from a sender address and its user, handled as the
// socket's callback handles what it receives (answers go out on the socket).
[[nodiscard]] vel_error_t gp_clients_handler_handle_datagram(gp_clients_handler* handler,
                                                             const vel_sockaddr* from, uint32_t uid,
                                                             const void* bytes, size_t length);

const char* proxy_component_id_to_string(uint16_t component_id);
