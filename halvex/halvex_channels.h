// The control-and-monitoring client's own channels: the few monitoring
// channel types it serves on UDP sockets of its own, talking straight to the
// other devices on up to two networks, instead of through the server. A set
// holds at most one channel per channel type; each channel's mode decides
// which sockets it opens, whether it joins a multicast group on each network,
// and how it sends: to its group through one transmit socket per network, or
// to the addresses of the devices subscribed to it. Received messages are
// checked, mapped to the network they arrived on, freed of duplicates by the
// channel's window and handed to the channel's message callback.
//
// Ownership: the set owns its channels, their windows and sockets. The
// networks block, the interface records and the subscription tables belong
// to whoever made the set (the client) and must outlive it.
//
// Threads: a set and its channels are used on the environment's event-loop
// thread only (or the one thread that processes them without a loop).
#pragma once

#include <cstddef>
#include <cstdint>

#include "halvex/halvex_message.h"
#include "halvex/halvex_subscription.h"
#include "pelix_common/pelix_ids.h"
#include "platform/vel_env.h"
#include "platform/vel_error.h"
#include "platform/vel_event_loop.h"
#include "platform/vel_interface.h"
#include "platform/vel_socket.h"

struct halvex_channel;
struct halvex_channels;

enum : uint16_t {
    HALVEX_CHANNEL_MODE_PUSH = 0,
    HALVEX_CHANNEL_MODE_PASSIVE_ANYCAST = 1,
    HALVEX_CHANNEL_MODE_PASSIVE_MULTICAST = 2,
    HALVEX_CHANNEL_MODE_REMOTE_ANYCAST = 3,
    HALVEX_CHANNEL_MODE_REMOTE_MULTICAST = 4,
    HALVEX_CHANNEL_MODE_MULTICAST_ONLY = 5,
    HALVEX_CHANNEL_MODE_COMBO_UNICAST_RECV = 6,
    HALVEX_CHANNEL_MODE_COMBO_MULTICAST_RECV = 7,
    HALVEX_CHANNEL_MODE_LOCAL = 8,
    HALVEX_CHANNEL_MODE_SUBSCRIBE_ONLY = 9,
};
constexpr uint16_t HALVEX_CHANNEL_MODE_COUNT = 10;

// One row per mode: {mode, unicast-receive flag, send to subscribers, send
// to multicast group, multicast receive, use event loop}.
struct halvex_channel_mode_info {
    uint32_t mode;
    uint32_t unicast_receive;
    uint32_t send_to_subscribers;
    uint32_t send_to_multicast_group;
    uint32_t multicast_receive;
    uint32_t use_event_loop;
};
extern const halvex_channel_mode_info CHANNEL_MODE_INFO[HALVEX_CHANNEL_MODE_COUNT];

constexpr const char* HALVEX_SERIAL_CHANNEL_GROUP = "224.0.0.232";
constexpr uint16_t HALVEX_SERIAL_CHANNEL_PORT = 8705;
constexpr uint16_t HALVEX_VENDOR_BROADCAST_CHANNEL_PORT = 8707;
constexpr uint32_t HALVEX_CHANNEL_DEFAULT_MAX_PACKETS = 32;
constexpr size_t HALVEX_CHANNEL_RECEIVE_SIZE = 1472;

// Called for each new message; the message is its head and body, valid only
// during the call.
typedef void (*halvex_channel_message_fn)(halvex_channel* channel, const halvex_message_head* message,
                                          void* context);

// --- The set ----------------------------------------------------------------------------------

// One enabled channel per mask bit among types 0 to 8; null when out of memory.
halvex_channels* halvex_channels_new(vel_env* env, char* errbuf, vel_interface* interfaces,
                                     const halvex_networks_t* networks, uint32_t mask,
                                     int multicast_loopback);
void halvex_channels_delete(halvex_channels* set);
halvex_channel* halvex_channels_get_channel(halvex_channels* set, uint16_t channel_type);
char* halvex_channels_get_errbuf(halvex_channels* set);
void halvex_channels_set_instance_id(halvex_channels* set, const pelix_instance_id* id);
// Opens the transmit multicast sockets when a channel's mode needs them.
vel_error_t halvex_channels_initialise(halvex_channels* set);
vel_error_t halvex_channels_terminate(halvex_channels* set);
void halvex_channels_update_tx_multicast_sockets(halvex_channels* set);
void halvex_channels_on_address_change(halvex_channels* set);
// Reads what is waiting on every channel socket; the first error.
vel_error_t halvex_channels_process(halvex_channels* set);
// Adds every channel socket (descriptors 0 to 1023) after refreshing the transmit interfaces.
void halvex_channels_get_sockets(halvex_channels* set, vel_fdset* sockets);
void halvex_channels_set_enabled(halvex_channels* set, bool enabled);
void halvex_channels_set_channel_enabled(halvex_channels* set, uint16_t channel_type, bool enabled);
void halvex_channels_set_validate_interface_index(halvex_channels* set, bool validate);
bool halvex_channels_is_validating_interface_index(const halvex_channels* set);

// --- One channel ------------------------------------------------------------------------------

// A channel of no set: disabled, with its window; null when out of memory.
halvex_channel* halvex_channel_new(uint16_t channel_type, vel_env* env, vel_interface* interfaces,
                                   const halvex_networks_t* networks);
void halvex_channel_delete(halvex_channel* channel);

vel_error_t halvex_channel_initialise_push(halvex_channel* channel, uint16_t unicast_port);
vel_error_t halvex_channel_initialise_passive_anycast(halvex_channel* channel, uint16_t unicast_port);
vel_error_t halvex_channel_initialise_passive_multicast(halvex_channel* channel);
vel_error_t halvex_channel_initialise_remote_unicast(halvex_channel* channel, uint16_t unicast_port,
                                                     halvex_client_subscriptions* tx,
                                                     halvex_client_subscriptions* rx);
vel_error_t halvex_channel_initialise_remote_multicast(halvex_channel* channel,
                                                       uint16_t multicast_port, uint32_t group);
vel_error_t halvex_channel_initialise_multicast(halvex_channel* channel, uint16_t multicast_port,
                                                uint32_t group);
vel_error_t halvex_channel_initialise_combo_unicast_recv(halvex_channel* channel,
                                                         uint16_t unicast_port,
                                                         uint16_t multicast_port, uint32_t group,
                                                         halvex_client_subscriptions* tx,
                                                         halvex_client_subscriptions* rx);
vel_error_t halvex_channel_initialise_combo_multicast_recv(halvex_channel* channel,
                                                           uint16_t unicast_port,
                                                           uint16_t multicast_port, uint32_t group,
                                                           halvex_client_subscriptions* tx,
                                                           halvex_client_subscriptions* rx);
vel_error_t halvex_channel_initialise_local(halvex_channel* channel);
vel_error_t halvex_channel_initialise_subscribe_only(halvex_channel* channel, uint16_t unicast_port);
vel_error_t halvex_channel_terminate(halvex_channel* channel);

void halvex_channel_set_max_packets_per_process(halvex_channel* channel, uint32_t count);  // 0: 32
void halvex_channel_set_message_callback(halvex_channel* channel, halvex_channel_message_fn fn,
                                         void* context);
uint16_t halvex_channel_get_mode(const halvex_channel* channel);
uint16_t halvex_channel_get_channel_type(const halvex_channel* channel);
uint16_t halvex_channel_get_unicast_port(const halvex_channel* channel);
uint16_t halvex_channel_get_multicast_port(const halvex_channel* channel);
const halvex_endpoint_addresses* halvex_channel_get_unicast_addresses(const halvex_channel* channel);
bool halvex_channel_is_enabled(const halvex_channel* channel);
void halvex_channel_set_enabled(halvex_channel* channel, bool enabled);
bool halvex_channel_is_active(const halvex_channel* channel);  // the normal socket is open
// The channel's socket descriptors (-1 when closed), for select-style callers.
vel_socket_t halvex_channel_get_socket(const halvex_channel* channel);
vel_socket_t halvex_channel_get_alternate_socket(const halvex_channel* channel);

// A message is a complete message (head and body); its length is the head's size field.
void halvex_channel_prepare_message(halvex_channel* channel, halvex_message_head* message);
[[nodiscard]] vel_error_t halvex_channel_send_message(halvex_channel* channel,
                                                      const halvex_message_head* message);
// PUSH channels only (INVALIDSTATE otherwise).
[[nodiscard]] vel_error_t halvex_channel_send_message_to(halvex_channel* channel,
                                                         const halvex_message_head* message,
                                                         const halvex_endpoint_addresses* addresses,
                                                         uint16_t* sent_mask);
void halvex_channel_on_address_change(halvex_channel* channel);
vel_error_t halvex_channel_process(halvex_channel* channel);
// The socket callback of a channel's sockets.
void halvex_channel_handle_message(int cause, int descriptor, vel_socket_event_type type, void* user);
