/*
 * Sends and receives messages over IPv4 datagram sockets, with one channel for each message type
 * and a mode that decides, through the table below, what a channel does. An initialise call gives
 * a channel its mode, addresses and sockets; the set is initialised after that, because it looks
 * at the modes to see whether multicast sending sockets are needed. Datagrams come in by the event
 * loop or by a process call, and pass a length check, a mapping from interface to network and a
 * duplicate window before the callback sees them. Interfaces and networks belong to the caller and
 * are read again at each address change.
 */
#include "halvex/halvex_channels.h"
#include "halvex/halvex_channels_internal.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "platform/vel_log.h"

// Indexed by mode: info() takes the row at the mode's value and does not compare the first column,
// so the rows have to stay in the order of the mode values.
const halvex_channel_mode_info CHANNEL_MODE_INFO[HALVEX_CHANNEL_MODE_COUNT] = {
    {HALVEX_CHANNEL_MODE_PUSH, 0, 1, 0, 0, 1},
    {HALVEX_CHANNEL_MODE_PASSIVE_ANYCAST, 1, 0, 0, 0, 0},
    {HALVEX_CHANNEL_MODE_PASSIVE_MULTICAST, 0, 0, 0, 0, 0},
    {HALVEX_CHANNEL_MODE_REMOTE_ANYCAST, 0, 1, 0, 0, 1},
    {HALVEX_CHANNEL_MODE_REMOTE_MULTICAST, 0, 0, 1, 1, 1},
    {HALVEX_CHANNEL_MODE_MULTICAST_ONLY, 0, 0, 1, 1, 1},
    {HALVEX_CHANNEL_MODE_COMBO_UNICAST_RECV, 1, 1, 1, 0, 1},
    {HALVEX_CHANNEL_MODE_COMBO_MULTICAST_RECV, 1, 1, 1, 1, 1},
    {HALVEX_CHANNEL_MODE_LOCAL, 0, 0, 0, 0, 0},
    {HALVEX_CHANNEL_MODE_SUBSCRIBE_ONLY, 1, 0, 0, 0, 0},
};

// Owns its two sockets and its window. The environment, interfaces, networks, subscriptions and
// callback context are borrowed pointers that have to outlive the channel.
struct halvex_channel {
    halvex_channels* set;  // null for a stand-alone channel
    uint16_t channel_type;
    uint16_t mode;
    // This device's own address on each network with the unicast port. Empty while the unicast
    // port is 0.
    halvex_endpoint_addresses unicast_addresses;
    const halvex_networks_t* networks;
    vel_interface* interfaces;
    // Filled in by the remote unicast initialise; map_network reads its index in that mode alone.
    vel_interface loopback;
    vel_env* env;
    // Zero until set: a channel made by a set is switched on there, while a stand-alone one sends
    // and delivers nothing until halvex_channel_set_enabled is called.
    uint32_t enabled;
    uint16_t unicast_port;
    uint16_t multicast_port;
    vel_sockaddr group;
    // Bound to the multicast port if there is one, otherwise to the unicast port. Group
    // memberships are joined on this socket.
    vel_socket_t normal;
    // Open when both ports are set and differ; it then takes the unicast traffic.
    vel_socket_t alternate;
    uint32_t joined[HALVEX_NETWORKS_MAX];  // the interface address the group was joined with
    halvex_channel_message_fn callback;
    void* context;
    halvex_message_window* window;
    halvex_client_subscriptions* tx_subscriptions;
    halvex_client_subscriptions* rx_subscriptions;
    // The number the next prepared message gets. It starts again from 0 at each initialise call.
    uint16_t seqnum;
    // The limit for one socket in one process call, so a channel with two sockets may read twice
    // as many.
    uint32_t max_packets;
    // A channel of no set reports its errors through this buffer.
    char own_errbuf[VEL_ERROR_MESSAGE_SIZE];
};

// State shared by the channels of one caller. The error buffer is borrowed as well, and an error
// text from one channel may overwrite that of another.
struct halvex_channels {
    vel_env* env;
    char* errbuf;
    const halvex_networks_t* networks;
    vel_interface* interfaces;
    int multicast_loopback;
    // Set once a channel's mode sends to a multicast group. While it is 0 the sending sockets are
    // neither opened nor configured.
    uint32_t tx_multicast_needed;
    uint32_t validate_interface_index;
    pelix_instance_id instance_id;
    halvex_channel* channels[HALVEX_CHANNEL_TYPE_COUNT];
    // Nonzero once the sending socket at the same index has its outgoing interface. Sending to the
    // group skips a network without it.
    uint32_t interface_set[HALVEX_NETWORKS_MAX];
    vel_socket_t tx[HALVEX_NETWORKS_MAX];
};

namespace {

constexpr uint16_t kWindowEntries = 32;
constexpr uint16_t kWindowSeconds = 2;

// A mode outside the table is treated as LOCAL, whose flags are all 0, so it neither receives
// multicast nor sends to the network.
const halvex_channel_mode_info& info(const halvex_channel* c) {
    return CHANNEL_MODE_INFO[c->mode < HALVEX_CHANNEL_MODE_COUNT ? c->mode : uint16_t{HALVEX_CHANNEL_MODE_LOCAL}];
}

_vel_log* log_of(const halvex_channel* c) {
    return c->env != nullptr ? c->env->log : nullptr;
}

_vel_log* log_of(const halvex_channels* s) {
    return s->env != nullptr ? s->env->log : nullptr;
}

vel_event_loop* loop_of(const halvex_channel* c) {
    return c->env != nullptr ? c->env->event_loop : nullptr;
}

const char* name_of(const halvex_channel* c) {
    return halvex_str_or_null(halvex_channel_type_to_string(c->channel_type));
}

// Use the text at once: the next error of the same set may be written into the same buffer.
const char* error_text(halvex_channel* c, vel_error_t err) {
    return vel_error_message(err, c->set != nullptr ? c->set->errbuf : c->own_errbuf);
}

// Clamps the caller's count because the result bounds loops over arrays of HALVEX_NETWORKS_MAX
// entries, such as joined and interface_set. No list counts as no networks.
uint16_t network_count(const halvex_networks_t* networks) {
    if (networks == nullptr) {
        return 0;
    }
    return networks->count < HALVEX_NETWORKS_MAX ? networks->count : HALVEX_NETWORKS_MAX;
}

// The address stays in network byte order, and 0 stands for no IPv4 address.
uint32_t interface_address(const vel_interface& iface) {
    return iface.address.family == VEL_AF_INET ? iface.address.in.addr : 0;
}

// Ports 5000 and 6000 need two sockets; 5000 and 5000, or 5000 and 0, are served by one.
bool two_sockets(const halvex_channel* c) {
    return c->unicast_port != 0 && c->multicast_port != 0 && c->unicast_port != c->multicast_port;
}

halvex_channel* make_channel(uint16_t type, vel_env* env, vel_interface* interfaces,
                             const halvex_networks_t* networks) {
    auto* c = static_cast<halvex_channel*>(std::calloc(1, sizeof(halvex_channel)));
    if (c == nullptr) {
        return nullptr;
    }
    // Made before the fields are filled in, so that a failure here has just the channel's own
    // memory to give back.
    c->window = halvex_message_window_new(kWindowEntries, kWindowSeconds);
    if (c->window == nullptr) {
        std::free(c);
        return nullptr;
    }
    c->channel_type = type;
    c->env = env;
    c->interfaces = interfaces;
    c->networks = networks;
    // Set explicitly and not left to calloc, since 0 can be a real descriptor on POSIX systems and
    // close_one closes whatever counts as valid.
    c->normal = VEL_SOCKET_INVALID;
    c->alternate = VEL_SOCKET_INVALID;
    c->max_packets = HALVEX_CHANNEL_DEFAULT_MAX_PACKETS;
    c->mode = HALVEX_CHANNEL_MODE_LOCAL;
    return c;
}

// --- Sockets ---

void close_one(halvex_channel* c, vel_socket_t* s, const char* which) {
    if (!vel_socket_is_valid(*s)) {
        return;
    }
    // Taken out of the loop before it is closed: afterwards the system may give the same number to
    // another socket, and the loop would go on watching it for this channel.
    if (loop_of(c) != nullptr) {
        // Closing: a socket that was not registered has nothing to undo.
        (void)vel_event_loop_socket_update(loop_of(c), *s, VEL_SOCKET_EVENT_READ, nullptr, nullptr,
                                           VEL_EVENT_LOOP_UPDATE_DONT_CARE);
    }
    vel_socket_close(s);
    vel_log(log_of(c), VEL_LOGLEVEL_DEBUG, "%s(%s/%s): closed socket\n",
            "halvex_channel_terminate_sockets", name_of(c), which);
}

// Memberships end with the socket, so the record of them is cleared too. Otherwise update_sockets
// would find the address unchanged and skip the join on the next socket.
void terminate_sockets(halvex_channel* c) {
    close_one(c, &c->alternate, "alternate");
    close_one(c, &c->normal, "normal");
    std::memset(c->joined, 0, sizeof c->joined);
}

// The join pass of the modes that receive multicast, one network at a time.
void update_sockets(halvex_channel* c) {
    if (info(c).multicast_receive == 0 || c->interfaces == nullptr || !vel_socket_is_valid(c->normal)) {
        return;
    }
    const char* fn = "halvex_channel_update_sockets";
    // The interface array runs parallel to the networks: entry i of one describes entry i of the
    // other.
    for (uint16_t i = 0; i < network_count(c->networks); ++i) {
        const vel_interface& iface = c->interfaces[i];
        uint32_t address = interface_address(iface);
        vel_log(log_of(c), VEL_LOGLEVEL_INFO, "%s(%s/%d): link=%s iface=0x%08x join=0x%08x \n", fn,
                name_of(c), i, iface.up != 0 ? "up" : "down", ntohl(address), ntohl(c->joined[i]));
        // If the group was joined with address A and the interface now has B, the entry is
        // cleared, the join runs again and B is recorded. A link that went down is cleared too, so
        // it is joined again when it returns with the same address.
        if (iface.up != 0 && address == c->joined[i]) {
            continue;
        }
        // A membership of an old address is not dropped, only forgotten.
        c->joined[i] = 0;
        if (iface.up == 0 || address == 0) {
            continue;
        }
        vel_error_t err = vel_socket_add_membership(c->normal, c->group.in.addr, &iface);
        if (err == VEL_ERR_SUCCESS) {
            // Recorded on success alone: a failed join keeps the 0 stored above, and that is what
            // makes the next pass try again.
            c->joined[i] = address;
            vel_log(log_of(c), VEL_LOGLEVEL_INFO, "%s(%s/%d): Added multicast membership\n", fn, name_of(c), i);
        } else {
            // Retried at the next address change.
            vel_log(log_of(c), err == VEL_ERR_ADDRINUSE ? VEL_LOGLEVEL_NOTICE : VEL_LOGLEVEL_ERROR,
                    "%s(%s/%d): Error adding multicast membership: %s\n", fn, name_of(c), i,
                    error_text(c, err));
        }
    }
}

// Logs, closes both sockets and hands the error back, so a failing alternate socket takes the
// normal one down with it. The format needs four %s, or five when detail is given. Memberships
// need no clearing here, as they are joined after both sockets are open.
vel_error_t fail_sockets(halvex_channel* c, const char* format, const char* which, vel_error_t err,
                         const char* detail = nullptr) {
    if (detail != nullptr) {
        vel_log(log_of(c), VEL_LOGLEVEL_ERROR, format, "halvex_channel_initialise_sockets", name_of(c),
                which, detail, error_text(c, err));
    } else {
        vel_log(log_of(c), VEL_LOGLEVEL_ERROR, format, "halvex_channel_initialise_sockets", name_of(c),
                which, error_text(c, err));
    }
    close_one(c, &c->alternate, "alternate");
    close_one(c, &c->normal, "normal");
    return err;
}

// Creates, binds and registers one of the channel's sockets.
vel_error_t open_one(halvex_channel* c, vel_socket_t* s, const char* which, const vel_sockaddr& bind_to,
                     bool reuse_address, bool reuse_port) {
    const char* fn = "halvex_channel_initialise_sockets";
    vel_error_t err = vel_socket_init_datagram(s, VEL_AF_INET);
    if (err != VEL_ERR_SUCCESS) {
        return fail_sockets(c, "%s(%s/%s): Error initialising socket: %s\n", which, err);
    }
    // Failing to set either re-use option is logged but does not stop the set-up; if the port
    // really is taken, the bind below reports it.
    if (reuse_address) {
        vel_log(log_of(c), VEL_LOGLEVEL_DEBUG, "%s(%s/%s): socket is %d, setting socket re-use\n", fn,
                name_of(c), which, *s);
        err = vel_socket_set_reuse_address(*s, 1);
        if (err != VEL_ERR_SUCCESS) {
            vel_log(log_of(c), VEL_LOGLEVEL_ERROR, "%s(%s/%s): Error enabling address re-use: %s\n", fn,
                    name_of(c), which, error_text(c, err));
        }
    }
    if (reuse_port) {
        err = vel_socket_set_reuse_port(*s, 1);
        if (err == VEL_ERR_NOTSUPPORTED) {
            vel_log(log_of(c), VEL_LOGLEVEL_NOTICE, "%s(%s/%s): Can't enable port re-use, continuing anyway: %s\n",
                    fn, name_of(c), which, error_text(c, err));
        } else if (err != VEL_ERR_SUCCESS) {
            vel_log(log_of(c), VEL_LOGLEVEL_ERROR, "%s(%s/%s): Error enabling port re-use: %s\n", fn,
                    name_of(c), which, error_text(c, err));
        }
    }
    vel_log(log_of(c), VEL_LOGLEVEL_DEBUG, "%s(%s/%s): binding to address 0x%08x:%u\n", fn, name_of(c),
            which, ntohl(bind_to.in.addr), vel_sockaddr_port(&bind_to));
    err = vel_socket_bind(*s, &bind_to);
    if (err != VEL_ERR_SUCCESS) {
        char text[64];
        return fail_sockets(c, "%s(%s/%s): Error binding to %s: %s\n", which, err,
                            vel_sockaddr_to_string(&bind_to, text, sizeof text));
    }
    // Unlike the re-use options this one is fatal: map_network refuses a datagram that comes
    // without its destination address or interface index.
    err = vel_socket_set_recv_destination(*s, 1);
    if (err != VEL_ERR_SUCCESS) {
        return fail_sockets(c, "%s(%s/%s): Error enabling recv destination: %s\n", which, err);
    }
    // The loop keeps the channel's pointer as user data, so the channel has to stay in place until
    // close_one takes the socket out again.
    if (info(c).use_event_loop != 0 && loop_of(c) != nullptr) {
        err = vel_event_loop_socket_update(loop_of(c), *s, VEL_SOCKET_EVENT_READ, halvex_channel_handle_message,
                                           c, VEL_EVENT_LOOP_UPDATE_MUST_NOT_EXIST);
        if (err != VEL_ERR_SUCCESS) {
            return fail_sockets(c, "%s(%s/%s): Error adding socket to event loop: %s\n", which, err);
        }
    }
    // process_socket reads until nothing is waiting, and on a blocking socket that last read would
    // hang.
    err = vel_socket_set_blocking(*s, 0);
    if (err != VEL_ERR_SUCCESS) {
        return fail_sockets(c, "%s(%s/%s): Error making socket non-blocking: %s\n", which, err);
    }
    return VEL_ERR_SUCCESS;
}

vel_error_t initialise_sockets(halvex_channel* c) {
    const char* fn = "halvex_channel_initialise_sockets";
    vel_log(log_of(c), VEL_LOGLEVEL_DEBUG, "%s(%s): creating socket\n", fn, name_of(c));
    // Makes a repeated initialise start from closed sockets, so the earlier ones are not leaked or
    // left registered.
    terminate_sockets(c);
    bool two = two_sockets(c);
    // With one socket, this is whichever port is set: multicast 0 and unicast 5000 give 5000.
    uint16_t normal_port = c->multicast_port != 0 ? c->multicast_port : c->unicast_port;
    vel_sockaddr bind_to{};
    if (two) {
        bind_to = c->group;  // the group and its port; unicast arrives on the alternate socket
    } else {
        // Bound to any local address, so unicast and multicast for this port can both arrive here;
        // process_message tells them apart by destination.
        vel_sockaddr_init_unspec(&bind_to, VEL_AF_INET, normal_port);
    }
    // The remote anycast mode does without address re-use, so that its port is not shared. Port
    // re-use is asked for when the mode receives multicast, where several sockets may listen to
    // one group.
    vel_error_t err = open_one(c, &c->normal, "normal", bind_to, c->mode != HALVEX_CHANNEL_MODE_REMOTE_ANYCAST,
                               info(c).multicast_receive != 0);
    if (err == VEL_ERR_SUCCESS && two) {
        vel_sockaddr any{};
        vel_sockaddr_init_unspec(&any, VEL_AF_INET, c->unicast_port);
        err = open_one(c, &c->alternate, "alternate", any, true, false);
    }
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    vel_log(log_of(c), VEL_LOGLEVEL_DEBUG, "%s(%s): finished\n", fn, name_of(c));
    // Comes last because joining needs the open normal socket. A failed join does not fail the
    // initialise; it is left for a later address change.
    update_sockets(c);
    return VEL_ERR_SUCCESS;
}

// Rebuilds the addresses from nothing, so no port or group survives from an earlier mode. A group
// of 0 leaves the group address cleared. With two networks and a unicast port, the count is 2 and
// valid_mask is 1 | 2 = 3. It has to run before initialise_sockets, which takes its ports and
// group from here.
void set_addresses(halvex_channel* c, uint16_t unicast_port, uint16_t multicast_port, uint32_t group) {
    std::memset(&c->unicast_addresses, 0, sizeof c->unicast_addresses);
    c->unicast_port = unicast_port;
    c->multicast_port = multicast_port;
    std::memset(&c->group, 0, sizeof c->group);
    if (group != 0) {
        vel_sockaddr_init_inet(&c->group, group, multicast_port);
    }
    if (unicast_port == 0) {
        return;
    }
    uint16_t n = network_count(c->networks);
    c->unicast_addresses.count = n;
    for (uint16_t i = 0; i < n; ++i) {
        c->unicast_addresses.addresses[i].ipv4 = c->networks->networks[i].ip_address;
        c->unicast_addresses.addresses[i].port = unicast_port;
        c->unicast_addresses.valid_mask = static_cast<uint16_t>(c->unicast_addresses.valid_mask | (1u << i));
    }
    char text[HALVEX_ENDPOINT_ADDRESSES_STRING_SIZE];
    vel_log(log_of(c), VEL_LOGLEVEL_DEBUG, "%s(%s): unicast channel addresses are %s\n",
            "halvex_channel_initialise_addresses", name_of(c),
            halvex_endpoint_addresses_to_string(&c->unicast_addresses, text, sizeof text));
}

// Sets the mode ahead of the sockets, because open_one and update_sockets look it up to decide on
// re-use, the event loop and joining. The format takes two %s, the function and the channel name.
void begin(halvex_channel* c, uint16_t mode, const char* function, const char* format) {
    vel_log(log_of(c), VEL_LOGLEVEL_DEBUG, format, function, name_of(c));
    c->mode = mode;
    c->seqnum = 0;
}

// Both combination modes are set up alike: the mode's entry in the table
// above says which traffic each accepts.
vel_error_t initialise_combo(halvex_channel* c, uint16_t unicast_port, uint16_t multicast_port,
                             uint32_t group, halvex_client_subscriptions* tx,
                             halvex_client_subscriptions* rx) {
    c->tx_subscriptions = tx;
    c->rx_subscriptions = rx;
    set_addresses(c, unicast_port, multicast_port, group);
    return initialise_sockets(c);
}

// --- Receiving ---

bool map_network(halvex_channel* c, const vel_recv_destination& rd, uint32_t* network) {
    const char* fn = "halvex_channel_validate_destination_info";
    // All three pieces are demanded, even the interface index when the set does not check it.
    if ((rd.flags & VEL_RECV_DEST_SOURCE) == 0) {
        vel_log(log_of(c), VEL_LOGLEVEL_ERROR, "%s(%s) error recving message: no 'from' information\n", fn, name_of(c));
        return false;
    }
    if ((rd.flags & VEL_RECV_DEST_DESTINATION) == 0) {
        vel_log(log_of(c), VEL_LOGLEVEL_ERROR, "%s(%s) error recving message: no 'to' information\n", fn, name_of(c));
        return false;
    }
    if ((rd.flags & VEL_RECV_DEST_INTERFACE_INDEX) == 0) {
        vel_log(log_of(c), VEL_LOGLEVEL_ERROR, "%s(%s) error recving message: no 'index' information\n", fn, name_of(c));
        return false;
    }
    // Without the check, everything counts as arriving on network 0; a stand-alone channel has no
    // set to ask and is treated the same.
    if (c->set == nullptr || c->set->validate_interface_index == 0) {
        *network = 0;
        return true;
    }
    // The network id is the position in the list and not the interface index: with networks on
    // interfaces 2 and 3, a datagram from interface 3 belongs to network 1.
    for (uint16_t i = 0; i < network_count(c->networks); ++i) {
        if (c->networks->networks[i].interface_index == rd.interface_index) {
            *network = i;
            return true;
        }
    }
    // Programs on this device reach the channel over the loopback interface, which is not in the
    // network list, so in this mode it is counted as network 0.
    if (c->mode == HALVEX_CHANNEL_MODE_REMOTE_ANYCAST && rd.interface_index == c->loopback.index) {
        vel_log(log_of(c), VEL_LOGLEVEL_INFO, "%s(%s): mapping localhost index %d to network id 0\n", fn,
                name_of(c), static_cast<int>(rd.interface_index));
        *network = 0;
        return true;
    }
    vel_log(log_of(c), VEL_LOGLEVEL_ERROR, "%s(%s): error finding network id for interface index %d\n", fn,
            name_of(c), static_cast<int>(rd.interface_index));
    return false;
}

void process_message(halvex_channel* c, const uint8_t* data, size_t length, const vel_recv_destination& rd,
                     uint32_t network) {
    const char* fn = "halvex_channel_process_message";
    vel_utime now{};
    vel_utime_get_for_timing(&now);
    char from[64], to[64];
    vel_log(log_of(c), VEL_LOGLEVEL_DEBUG, "%s(%s): got a message (length=%lu from=%s to=%s network_id=%d)\n", fn,
            name_of(c), static_cast<unsigned long>(length), vel_sockaddr_to_string(&rd.source, from, sizeof from),
            vel_sockaddr_to_string(&rd.destination, to, sizeof to), static_cast<int>(network));
    // The address the datagram was sent to decides, not the socket it came from. Both refusals
    // come before the window, so traffic of the wrong kind takes up no entries there.
    bool multicast = vel_sockaddr_is_multicast(&rd.destination);
    if (info(c).multicast_receive != 0 && !multicast) {
        vel_log(log_of(c), VEL_LOGLEVEL_DEBUG, "%s(%s): ignoring unexpected unicast message\n", fn, name_of(c));
        return;
    }
    if (info(c).multicast_receive == 0 && multicast) {
        vel_log(log_of(c), VEL_LOGLEVEL_DEBUG, "%s(%s): ignoring unexpected multicast message\n", fn, name_of(c));
        return;
    }
    // The cast relies on well_formed having run: the bytes hold a whole head and are as long as it
    // says.
    const auto* head = reinterpret_cast<const halvex_message_head*>(data);
    pelix_instance_id sender;
    halvex_message_head_get_instance_id(head, &sender);
    // Adding and checking are one step: a result of 0 means the message was seen before. It runs
    // before the callback is looked at, so messages that arrive while none is set count as seen
    // too.
    if (halvex_message_window_add(c->window, &sender, halvex_message_head_get_seqnum(head), network,
                                  &rd.source, &now) == 0) {
        vel_log(log_of(c), VEL_LOGLEVEL_DEBUG, "%s(%s): finished (duplicate message)\n", fn, name_of(c));
        return;
    }
    if (c->callback != nullptr) {
        // The head points into the reader's buffer, which is reused or gone once the callback
        // returns, so the callback has to copy what it wants to keep.
        c->callback(c, head, c->context);
    }
    vel_log(log_of(c), VEL_LOGLEVEL_DEBUG, "%s(%s): finished (new message)\n", fn, name_of(c));
}

// A datagram cut to the buffer is longer than its head can say, even when
// the part that came agrees with it: dropped as a length other than the
// head's.
void refuse_truncated(halvex_channel* c, const uint8_t* data, size_t length) {
    // The size is for the log line alone. It is read when enough bytes came for a whole head, and
    // shown as 0 otherwise.
    const int size =
        length >= HALVEX_MESSAGE_HEAD_SIZE
            ? static_cast<int>(halvex_message_head_get_size(reinterpret_cast<const halvex_message_head*>(data)))
            : 0;
    vel_log(log_of(c), VEL_LOGLEVEL_ERROR, "%s(%s) received invalid message: size over %u != expected size %d\n",
            "halvex_channel_handle_message", name_of(c), static_cast<unsigned>(length), size);
}

// A received datagram must hold a whole head and be exactly as long as it says.
bool well_formed(halvex_channel* c, const uint8_t* data, size_t length) {
    const char* fn = "halvex_channel_handle_message";
    // Comes before the size is read, since that field lies in the head and a shorter datagram may
    // not hold it.
    if (length < HALVEX_MESSAGE_HEAD_SIZE) {
        vel_log(log_of(c), VEL_LOGLEVEL_ERROR, "%s(%s) received invalid message: size %u < halvex message head size %d\n",
                fn, name_of(c), static_cast<unsigned>(length), static_cast<int>(HALVEX_MESSAGE_HEAD_SIZE));
        return false;
    }
    uint16_t size = halvex_message_head_get_size(reinterpret_cast<const halvex_message_head*>(data));
    // Both directions are refused: a head that says 100 is dropped with 99 bytes and with 101.
    // Code further on can then read up to the head's size without knowing the datagram's length.
    if (length != size) {
        vel_log(log_of(c), VEL_LOGLEVEL_ERROR, "%s(%s) received invalid message: size %u != expected size %d\n", fn,
                name_of(c), static_cast<unsigned>(length), static_cast<int>(size));
        return false;
    }
    return true;
}

// Prepares both in-out arguments anew for each read: length takes the buffer's capacity in and the
// byte count out, so a value left from a short datagram would cut the next one. The buffer has to
// hold HALVEX_CHANNEL_RECEIVE_SIZE bytes.
vel_error_t receive(vel_socket_t s, uint8_t* buffer, size_t* length, vel_recv_destination* rd) {
    std::memset(rd, 0, sizeof *rd);
    rd->flags = VEL_RECV_DEST_SOURCE | VEL_RECV_DEST_DESTINATION | VEL_RECV_DEST_INTERFACE_INDEX;
    *length = HALVEX_CHANNEL_RECEIVE_SIZE;
    return vel_socket_recv_destination(s, buffer, length, rd);
}

vel_error_t process_socket(halvex_channel* c, vel_socket_t s) {
    const char* fn = "halvex_channel_process_socket";
    uint8_t buffer[HALVEX_CHANNEL_RECEIVE_SIZE];
    // Bounded so that a busy socket cannot hold up the caller. Reaching the limit is a success
    // too, and what is still waiting is left for the next call.
    for (uint32_t n = 0; n < c->max_packets; ++n) {
        size_t length = 0;
        vel_recv_destination rd;
        vel_error_t err = receive(s, buffer, &length, &rd);
        if (err == VEL_ERR_TIMEDOUT) {
            return VEL_ERR_SUCCESS;  // nothing more waiting
        }
        // A cut datagram is that sender's problem and not the socket's: it is logged, counts
        // towards the limit, and reading goes on.
        const bool truncated = err == VEL_ERR_TRUNCATED;
        if (err != VEL_ERR_SUCCESS && !truncated) {
            vel_log(log_of(c), VEL_LOGLEVEL_ERROR, "%s(%s): error recving: %s\n", fn, name_of(c), error_text(c, err));
            return err;
        }
        vel_log(log_of(c), VEL_LOGLEVEL_INFO, "\n");
        vel_log(log_of(c), VEL_LOGLEVEL_INFO, "-------------------------------------------------------\n");
        vel_log(log_of(c), VEL_LOGLEVEL_INFO, "%s(%s): got message\n", fn, name_of(c));
        if (truncated) {
            refuse_truncated(c, buffer, length);
            continue;
        }
        halvex_channel_handle_datagram(c, buffer, length, rd);
    }
    return VEL_ERR_SUCCESS;
}

vel_error_t process_channel(halvex_channel* c) {
    vel_error_t err = VEL_ERR_SUCCESS;
    if (vel_socket_is_valid(c->normal)) {
        err = process_socket(c, c->normal);
    }
    // The alternate socket is read after the normal one went well; an error there ends the pass
    // for this channel.
    if (err == VEL_ERR_SUCCESS && vel_socket_is_valid(c->alternate) && two_sockets(c)) {
        err = process_socket(c, c->alternate);
    }
    return err;
}

}  // namespace

void halvex_channel_handle_datagram(halvex_channel* c, const uint8_t* data, size_t length,
                                    const vel_recv_destination& rd) {
    uint32_t network = 0;
    // The order matters: the length check protects the later reads of the head, and the enabled
    // test comes last so that faults are still logged on a disabled channel. What a disabled
    // channel drops does not enter the duplicate window.
    if (!well_formed(c, data, length) || !map_network(c, rd, &network) || c->enabled == 0) {
        return;
    }
    process_message(c, data, length, rd, network);
}

void halvex_channel_set_mode(halvex_channel* c, uint16_t mode) {
    // Changes the mode alone: sockets and addresses stay as they are, and a value outside the
    // table is ignored.
    if (c != nullptr && mode < HALVEX_CHANNEL_MODE_COUNT) {
        c->mode = mode;
    }
}

// --- The set ----------------------------------------------------------------------------------

halvex_channels* halvex_channels_new(vel_env* env, char* errbuf, vel_interface* interfaces,
                                     const halvex_networks_t* networks, uint32_t mask,
                                     int multicast_loopback) {
    auto* set = static_cast<halvex_channels*>(std::calloc(1, sizeof(halvex_channels)));
    if (set == nullptr) {
        return nullptr;
    }
    set->env = env;
    set->errbuf = errbuf;
    set->interfaces = interfaces;
    set->networks = networks;
    set->multicast_loopback = multicast_loopback;
    set->validate_interface_index = 1;
    // Has to come before the channels are made, because a failure there calls
    // halvex_channels_delete, which closes these sockets.
    for (vel_socket_t& s : set->tx) {
        s = VEL_SOCKET_INVALID;
    }
    // Bit t of the mask asks for channel type t, so a mask of 5 makes types 0 and 2. The channels
    // start enabled, in LOCAL mode and without sockets; types not asked for stay null.
    for (uint16_t t = 0; t < HALVEX_CHANNEL_TYPE_COUNT; ++t) {
        if ((mask & (1u << t)) == 0) {
            continue;
        }
        halvex_channel* c = make_channel(t, env, interfaces, networks);
        if (c == nullptr) {
            halvex_channels_delete(set);
            return nullptr;
        }
        c->set = set;
        c->enabled = 1;
        set->channels[t] = c;
    }
    return set;
}

void halvex_channels_delete(halvex_channels* set) {
    if (set == nullptr) {
        return;
    }
    // Deletes the channels along with the set, so pointers from halvex_channels_get_channel end
    // here. It also works on a set that is half built, where the remaining entries are still null.
    for (halvex_channel*& c : set->channels) {
        halvex_channel_delete(c);
        c = nullptr;
    }
    halvex_channels_terminate(set);
    std::free(set);
}

halvex_channel* halvex_channels_get_channel(halvex_channels* set, uint16_t channel_type) {
    // Null also comes back for a type the set's mask left out, so callers have to test the result.
    return set != nullptr && channel_type < HALVEX_CHANNEL_TYPE_COUNT ? set->channels[channel_type] : nullptr;
}

char* halvex_channels_get_errbuf(halvex_channels* set) {
    return set != nullptr ? set->errbuf : nullptr;
}

void halvex_channels_set_instance_id(halvex_channels* set, const pelix_instance_id* id) {
    if (set == nullptr) {
        return;
    }
    // Null clears the id to zeros. The id is compared with the sender of incoming messages when
    // multicast loopback is on.
    if (id != nullptr) {
        set->instance_id = *id;
    } else {
        std::memset(&set->instance_id, 0, sizeof set->instance_id);
    }
}

vel_error_t halvex_channels_initialise(halvex_channels* set) {
    if (set == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    // The channels need their modes by now: one switched later to a mode that sends to a group
    // gets its sending sockets when this is called again.
    for (halvex_channel* c : set->channels) {
        if (c != nullptr && info(c).send_to_multicast_group != 0) {
            set->tx_multicast_needed = 1;
        }
    }
    if (set->tx_multicast_needed == 0) {
        return VEL_ERR_SUCCESS;
    }
    const char* fn = "halvex_channels_initialise";
    // Opens a socket for each possible network, not just those in use, so a network that comes up
    // later needs no more than its interface set. Sockets still open from an earlier call are
    // kept.
    for (int i = 0; i < HALVEX_NETWORKS_MAX; ++i) {
        if (vel_socket_is_valid(set->tx[i])) {
            continue;
        }
        vel_error_t err = vel_socket_init_datagram(&set->tx[i], VEL_AF_INET);
        if (err != VEL_ERR_SUCCESS) {
            vel_log(log_of(set), VEL_LOGLEVEL_ERROR, "%s: Error initialising tx multicast socket on interface %d: %s\n",
                    fn, i, vel_error_message(err, set->errbuf));
            // Closes the sockets opened so far in this loop, so a failed initialise leaves none
            // behind.
            halvex_channels_terminate(set);
            return err;
        }
        // Loopback is optional: failing to set it is a warning, and the socket is used anyway.
        err = vel_socket_set_multicast_loopback(set->tx[i], set->multicast_loopback);
        if (err != VEL_ERR_SUCCESS) {
            vel_log(log_of(set), VEL_LOGLEVEL_WARNING,
                    "%s: Error %s multicast loopback for tx multicast socket on network %d: %s\n", fn,
                    set->multicast_loopback != 0 ? "enabling" : "disabling", i,
                    vel_error_message(err, set->errbuf));
        }
    }
    halvex_channels_update_tx_multicast_sockets(set);
    return VEL_ERR_SUCCESS;
}

// Closes the sending sockets alone; the channels keep their receiving sockets until they are
// terminated or deleted themselves.
vel_error_t halvex_channels_terminate(halvex_channels* set) {
    if (set == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    for (int i = 0; i < HALVEX_NETWORKS_MAX; ++i) {
        vel_socket_close(&set->tx[i]);
        // New sockets need their outgoing interface set again.
        set->interface_set[i] = 0;
    }
    return VEL_ERR_SUCCESS;
}

void halvex_channels_update_tx_multicast_sockets(halvex_channels* set) {
    if (set == nullptr) {
        return;
    }
    const char* fn = "halvex_channels_update_tx_multicast_sockets";
    vel_log(log_of(set), VEL_LOGLEVEL_INFO, "%s: starting\n", fn);
    if (set->tx_multicast_needed == 0 || set->interfaces == nullptr) {
        return;
    }
    // Runs over HALVEX_NETWORKS_MAX entries whatever the network count, so the caller's interface
    // array has to be that long, with unused entries zeroed.
    for (int i = 0; i < HALVEX_NETWORKS_MAX; ++i) {
        // An entry that is set stays set until halvex_channels_terminate, so calling this again
        // and again costs little.
        if (set->interface_set[i] != 0) {
            vel_log(log_of(set), VEL_LOGLEVEL_INFO, "%s: Already set multicast interface for network %d\n", fn, i);
            continue;
        }
        const vel_interface& iface = set->interfaces[i];
        // A network that is not ready is passed over without an error; a later call tries it
        // again.
        if (interface_address(iface) == 0 || iface.up == 0 || !vel_socket_is_valid(set->tx[i])) {
            vel_log(log_of(set), VEL_LOGLEVEL_INFO, "%s: Not setting multicast interface for network %d: no address or link down\n",
                    fn, i);
            continue;
        }
        vel_error_t err = vel_socket_set_multicast_interface(set->tx[i], &iface);
        if (err == VEL_ERR_SUCCESS) {
            set->interface_set[i] = 1;
            vel_log(log_of(set), VEL_LOGLEVEL_INFO, "%s: Set multicast interface for tx multicast socket on network %d\n",
                    fn, i);
        } else {
            vel_log(log_of(set), VEL_LOGLEVEL_WARNING,
                    "%s: Unable to set multicast interface for tx multicast socket on network %d: %s\n", fn, i,
                    vel_error_message(err, set->errbuf));
        }
    }
}

// The caller updates its interface and network data first: this reads both through the stored
// pointers, then sets outgoing interfaces and lets the channels renew addresses and memberships.
void halvex_channels_on_address_change(halvex_channels* set) {
    if (set == nullptr) {
        return;
    }
    halvex_channels_update_tx_multicast_sockets(set);
    for (halvex_channel* c : set->channels) {
        if (c != nullptr) {
            halvex_channel_on_address_change(c);
        }
    }
}

vel_error_t halvex_channels_process(halvex_channels* set) {
    if (set == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    for (halvex_channel* c : set->channels) {
        if (c == nullptr) {
            continue;
        }
        vel_error_t err = process_channel(c);
        // The first error ends the pass, so channels of higher types are not read until the next
        // call.
        if (err != VEL_ERR_SUCCESS) {
            return err;
        }
    }
    return VEL_ERR_SUCCESS;
}

void halvex_channels_get_sockets(halvex_channels* set, vel_fdset* sockets) {
    if (set == nullptr || sockets == nullptr) {
        return;
    }
    // Done here as well so that a caller which polls its sockets picks up a link that has come up
    // since the last round.
    halvex_channels_update_tx_multicast_sockets(set);
    for (halvex_channel* c : set->channels) {
        if (c == nullptr) {
            continue;
        }
        for (vel_socket_t s : {c->normal, c->alternate}) {
            // A descriptor beyond the set's size is left out, as setting it would write outside
            // the set. Bits already there are kept, so the caller clears the set beforehand.
            if (vel_socket_is_valid(s) && s < VEL_FDSET_SIZE) {
                vel_fdset_set(sockets, s);
            }
        }
    }
}

void halvex_channels_set_enabled(halvex_channels* set, bool enabled) {
    for (int t = 0; set != nullptr && t < HALVEX_CHANNEL_TYPE_COUNT; ++t) {
        if (set->channels[t] != nullptr) {
            set->channels[t]->enabled = enabled ? 1 : 0;
        }
    }
}

void halvex_channels_set_channel_enabled(halvex_channels* set, uint16_t channel_type, bool enabled) {
    halvex_channel* c = halvex_channels_get_channel(set, channel_type);
    if (c != nullptr) {
        c->enabled = enabled ? 1 : 0;
    }
}

void halvex_channels_set_validate_interface_index(halvex_channels* set, bool validate) {
    if (set != nullptr) {
        set->validate_interface_index = validate ? 1 : 0;
    }
}

bool halvex_channels_is_validating_interface_index(const halvex_channels* set) {
    return set != nullptr && set->validate_interface_index != 0;
}

// --- One channel ------------------------------------------------------------------------------

halvex_channel* halvex_channel_new(uint16_t channel_type, vel_env* env, vel_interface* interfaces,
                                   const halvex_networks_t* networks) {
    // Belongs to no set: it starts disabled, writes error texts to its own buffer, does not check
    // interface indexes and cannot send to a multicast group, since those sockets are the set's.
    return make_channel(channel_type, env, interfaces, networks);
}

// For channels from halvex_channel_new. A set keeps pointers to its own channels and deletes them
// itself, so one of those passed here would be freed twice.
void halvex_channel_delete(halvex_channel* channel) {
    if (channel == nullptr) {
        return;
    }
    terminate_sockets(channel);
    halvex_message_window_delete(channel->window);
    std::free(channel);
}

// One socket on the unicast port and no group. The addresses come first because initialise_sockets
// takes its ports from them.
vel_error_t halvex_channel_initialise_push(halvex_channel* c, uint16_t unicast_port) {
    begin(c, HALVEX_CHANNEL_MODE_PUSH, "halvex_channel_initialise_push", "%s(%s): initialising channel as PUSH\n");
    set_addresses(c, unicast_port, 0, 0);
    return initialise_sockets(c);
}

// Opens no socket: the mode and this device's addresses are recorded and nothing is received here.
vel_error_t halvex_channel_initialise_passive_anycast(halvex_channel* c, uint16_t unicast_port) {
    begin(c, HALVEX_CHANNEL_MODE_PASSIVE_ANYCAST, "halvex_channel_initialise_passive_anycast",
          "%s(%s): initialising channel as PASSIVE_ANYCAST\n");
    set_addresses(c, unicast_port, 0, 0);
    return VEL_ERR_SUCCESS;
}

// Sets the mode and the sequence number and leaves addresses, ports and sockets as they are.
vel_error_t halvex_channel_initialise_passive_multicast(halvex_channel* c) {
    begin(c, HALVEX_CHANNEL_MODE_PASSIVE_MULTICAST, "halvex_channel_initialise_passive_multicast",
          "%s(%s): initialising channel as PASSIVE_MULTICAST\n");
    return VEL_ERR_SUCCESS;
}

vel_error_t halvex_channel_initialise_remote_unicast(halvex_channel* c, uint16_t unicast_port,
                                                     halvex_client_subscriptions* tx,
                                                     halvex_client_subscriptions* rx) {
    begin(c, HALVEX_CHANNEL_MODE_REMOTE_ANYCAST, "halvex_channel_initialise_remote_unicast",
          "%s (%s): initialising channel as REMOTE_ANYCAST\n");
    c->tx_subscriptions = tx;
    c->rx_subscriptions = rx;
    // The ports are set by hand here because the final port is not known until the socket is
    // bound, and set_addresses needs it.
    c->unicast_port = unicast_port;
    c->multicast_port = 0;
    // Fetched before the sockets, so a failure opens nothing. map_network needs its index to
    // accept local senders.
    vel_error_t err = vel_interface_get_loopback(&c->loopback);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    err = initialise_sockets(c);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    // Port 0 asks the system for one: the addresses carry the port it chose.
    vel_sockaddr bound{};
    err = vel_socket_get_name(c->normal, &bound);
    if (err != VEL_ERR_SUCCESS) {
        terminate_sockets(c);
        return err;
    }
    // If port 0 was asked for and the system chose 50123, unicast_port and the listed addresses
    // all get 50123.
    set_addresses(c, vel_sockaddr_port(&bound), 0, 0);
    return VEL_ERR_SUCCESS;
}

// With no unicast port the address list stays empty, and one socket on the multicast port receives
// for the group on each network that can be joined.
vel_error_t halvex_channel_initialise_remote_multicast(halvex_channel* c, uint16_t multicast_port,
                                                       uint32_t group) {
    begin(c, HALVEX_CHANNEL_MODE_REMOTE_MULTICAST, "halvex_channel_initialise_remote_multicast",
          "%s(%s): initialising channel as REMOTE_MULTICAST\n");
    set_addresses(c, 0, multicast_port, group);
    return initialise_sockets(c);
}

vel_error_t halvex_channel_initialise_multicast(halvex_channel* c, uint16_t multicast_port, uint32_t group) {
    begin(c, HALVEX_CHANNEL_MODE_MULTICAST_ONLY, "halvex_channel_initialise_multicast",
          "%s(%s): initialising channel as MULTICAST_ONLY\n");
    set_addresses(c, 0, multicast_port, group);
    return initialise_sockets(c);
}

// Different ports give two sockets, equal ones a single shared socket. The subscription lists are
// kept by pointer and stay the caller's.
vel_error_t halvex_channel_initialise_combo_unicast_recv(halvex_channel* c, uint16_t unicast_port,
                                                         uint16_t multicast_port, uint32_t group,
                                                         halvex_client_subscriptions* tx,
                                                         halvex_client_subscriptions* rx) {
    begin(c, HALVEX_CHANNEL_MODE_COMBO_UNICAST_RECV, "halvex_channel_initialise_combo_unicast_recv",
          "%s(%s): initialising channel as COMBO_UNICAST_RECV\n");
    return initialise_combo(c, unicast_port, multicast_port, group, tx, rx);
}

vel_error_t halvex_channel_initialise_combo_multicast_recv(halvex_channel* c, uint16_t unicast_port,
                                                           uint16_t multicast_port, uint32_t group,
                                                           halvex_client_subscriptions* tx,
                                                           halvex_client_subscriptions* rx) {
    begin(c, HALVEX_CHANNEL_MODE_COMBO_MULTICAST_RECV, "halvex_channel_initialise_combo_multicast_recv",
          "%s(%s): initialising channel as COMBO_MULTICAST_RECV\n");
    return initialise_combo(c, unicast_port, multicast_port, group, tx, rx);
}

// Clears ports, group and addresses, so the channel has no address of its own on the network.
vel_error_t halvex_channel_initialise_local(halvex_channel* c) {
    begin(c, HALVEX_CHANNEL_MODE_LOCAL, "halvex_channel_initialise_local", "%s(%s): initialising channel as LOCAL\n");
    set_addresses(c, 0, 0, 0);
    return VEL_ERR_SUCCESS;
}

vel_error_t halvex_channel_initialise_subscribe_only(halvex_channel* c, uint16_t unicast_port) {
    begin(c, HALVEX_CHANNEL_MODE_SUBSCRIBE_ONLY, "halvex_channel_initialise_subscribe_only",
          "%s(%s): initialising channel as SUBSCRIBE_ONLY\n");
    set_addresses(c, unicast_port, 0, 0);
    return VEL_ERR_SUCCESS;
}

// Closes the sockets and forgets the memberships. Mode, addresses, callback and window remain, so
// the channel can be initialised again.
vel_error_t halvex_channel_terminate(halvex_channel* channel) {
    if (channel != nullptr) {
        terminate_sockets(channel);
    }
    return VEL_ERR_SUCCESS;
}

void halvex_channel_set_max_packets_per_process(halvex_channel* c, uint32_t count) {
    if (c != nullptr) {
        // Zero brings back the default; taken literally, it would stop process_socket from reading
        // at all.
        c->max_packets = count != 0 ? count : HALVEX_CHANNEL_DEFAULT_MAX_PACKETS;
    }
}

void halvex_channel_set_message_callback(halvex_channel* c, halvex_channel_message_fn fn, void* context) {
    if (c != nullptr) {
        c->callback = fn;
        c->context = context;
    }
}

// This getter and those down to the unicast addresses need a channel that is not null; the ones
// after them accept null.
uint16_t halvex_channel_get_mode(const halvex_channel* c) {
    return c->mode;
}

uint16_t halvex_channel_get_channel_type(const halvex_channel* c) {
    return c->channel_type;
}

uint16_t halvex_channel_get_unicast_port(const halvex_channel* c) {
    return c->unicast_port;
}

uint16_t halvex_channel_get_multicast_port(const halvex_channel* c) {
    return c->multicast_port;
}

// Points into the channel itself: the contents change with an initialise or an address change, and
// the pointer ends with the channel.
const halvex_endpoint_addresses* halvex_channel_get_unicast_addresses(const halvex_channel* c) {
    return &c->unicast_addresses;
}

bool halvex_channel_is_enabled(const halvex_channel* c) {
    return c != nullptr && c->enabled != 0;
}

void halvex_channel_set_enabled(halvex_channel* c, bool enabled) {
    if (c != nullptr) {
        c->enabled = enabled ? 1 : 0;
    }
}

// Active means that the normal socket is open, whether or not the channel is enabled. The passive,
// local and subscribe-only set-ups open none.
bool halvex_channel_is_active(const halvex_channel* c) {
    return c != nullptr && vel_socket_is_valid(c->normal);
}

vel_socket_t halvex_channel_get_socket(const halvex_channel* c) {
    return c != nullptr ? c->normal : VEL_SOCKET_INVALID;
}

vel_socket_t halvex_channel_get_alternate_socket(const halvex_channel* c) {
    return c != nullptr ? c->alternate : VEL_SOCKET_INVALID;
}

// Call it once for each message before sending, since the send functions read the number but do
// not set it. A second message with the same number can be dropped by a receiver's window as a
// duplicate. After 65535 comes 0.
void halvex_channel_prepare_message(halvex_channel* c, halvex_message_head* message) {
    halvex_message_head_set_seqnum(message, c->seqnum);
    c->seqnum = static_cast<uint16_t>(c->seqnum + 1);
}

vel_error_t halvex_channel_send_message(halvex_channel* c, const halvex_message_head* message) {
    uint16_t n = network_count(c->networks);
    // Having nowhere to send is a success, so callers need not ask whether the channel is enabled
    // first.
    if (c->enabled == 0 || n == 0) {
        return VEL_ERR_SUCCESS;
    }
    size_t length = halvex_message_head_get_size(message);
    uint16_t seq = halvex_message_head_get_seqnum(message);
    vel_error_t first = VEL_ERR_SUCCESS;
    const char* fn = "halvex_channel_send_message";
    for (uint16_t i = 0; i < n; ++i) {
        // The multicast part needs a channel in a set and a network whose outgoing interface has
        // been set; otherwise that network is passed over without an error.
        if (info(c).send_to_multicast_group != 0 && c->set != nullptr && c->set->interface_set[i] != 0) {
            char group[64];
            vel_sockaddr_to_string(&c->group, group, sizeof group);
            vel_log(log_of(c), VEL_LOGLEVEL_DEBUG, "%s(%s/%d): Sending message %d to multicast address %s\n", fn,
                    name_of(c), i, seq, group);
            // A fresh copy for each send, because the call may change the length it is given.
            size_t sent = length;
            vel_error_t err = vel_socket_sendto(c->set->tx[i], message, &sent, &c->group);
            if (err != VEL_ERR_SUCCESS) {
                vel_log(log_of(c), VEL_LOGLEVEL_ERROR, "%s(%s/%d): Error sending message %d to %s (%s)\n", fn,
                        name_of(c), i, seq, group, error_text(c, err));
                // One failure does not stop the rest: the remaining networks and subscribers are
                // still tried, and the first error is what the caller gets.
                first = first != VEL_ERR_SUCCESS ? first : err;
            }
        }
        if (info(c).send_to_subscribers == 0) {
            continue;
        }
        vel_log(log_of(c), VEL_LOGLEVEL_DEBUG, "%s(%s/%d): Sending message %d to subscribers\n", fn, name_of(c), i, seq);
        // When there are two sockets the alternate is the one bound to the unicast port, so
        // subscribers see that port as the source.
        vel_socket_t s = vel_socket_is_valid(c->alternate) ? c->alternate : c->normal;
        for (uint16_t k = 0; k < halvex_client_subscriptions_size(c->tx_subscriptions); ++k) {
            const halvex_client_subscription* sub =
                halvex_client_subscriptions_subscription_at_index_const(c->tx_subscriptions, k);
            // A subscriber with valid_mask 2 has an address on network 1 alone: it is skipped at i
            // = 0 and sent to at i = 1.
            if (sub == nullptr || (sub->flags & HALVEX_CLIENT_SUBSCRIPTION_ADDRESSES_VALID) == 0 ||
                (sub->addresses.valid_mask & (1u << i)) == 0) {
                continue;
            }
            char to[64];
            vel_sockaddr_to_string(&sub->sockaddrs[i], to, sizeof to);
            size_t sent = length;
            vel_error_t err = vel_socket_sendto(s, message, &sent, &sub->sockaddrs[i]);
            if (err == VEL_ERR_SUCCESS) {
                vel_log(log_of(c), VEL_LOGLEVEL_DEBUG, "%s(%s/network %d): Sent message %d to %s\n", fn, name_of(c),
                        i, seq, to);
            } else {
                vel_log(log_of(c), VEL_LOGLEVEL_ERROR, "%s(%s/network %d): Error sending message %d to %s (%s)\n", fn,
                        name_of(c), i, seq, to, error_text(c, err));
                first = first != VEL_ERR_SUCCESS ? first : err;
            }
        }
    }
    return first;
}

vel_error_t halvex_channel_send_message_to(halvex_channel* c, const halvex_message_head* message,
                                           const halvex_endpoint_addresses* addresses, uint16_t* sent_mask) {
    // Refused before anything else, and in this case sent_mask is left untouched.
    if (c->mode != HALVEX_CHANNEL_MODE_PUSH) {
        return VEL_ERR_INVALIDSTATE;
    }
    const char* fn = "halvex_channel_send_message_to";
    uint16_t mask = 0;
    vel_error_t result = VEL_ERR_SUCCESS;
    // No addresses means that the receiver is this process: the message goes straight to the
    // callback, past the sockets and the duplicate window, and the mask stays 0.
    if (c->enabled != 0 && addresses == nullptr) {
        vel_log(log_of(c), VEL_LOGLEVEL_INFO, "%s(%s): fired loopback message\n", fn, name_of(c));
        if (c->callback != nullptr) {
            c->callback(c, message, c->context);
        }
    } else if (c->enabled != 0) {
        char text[HALVEX_ENDPOINT_ADDRESSES_STRING_SIZE];
        vel_log(log_of(c), VEL_LOGLEVEL_DEBUG, "%s(%s): Sending message to addresses %s\n", fn, name_of(c),
                halvex_endpoint_addresses_to_string(addresses, text, sizeof text));
        halvex_log_message(log_of(c), VEL_LOGLEVEL_DEBUG, message, "  ");
        vel_error_t first = VEL_ERR_SUCCESS;
        uint16_t n = addresses->count < HALVEX_ENDPOINT_ADDRESSES_MAX ? addresses->count : HALVEX_ENDPOINT_ADDRESSES_MAX;
        for (uint16_t i = 0; i < n; ++i) {
            if ((addresses->valid_mask & (1u << i)) == 0 || addresses->addresses[i].port == 0) {
                continue;
            }
            vel_sockaddr to{};
            vel_sockaddr_init_inet(&to, addresses->addresses[i].ipv4, addresses->addresses[i].port);
            // Set again for each address, since the send may change it.
            size_t length = halvex_message_head_get_size(message);
            vel_error_t err = vel_socket_sendto(c->normal, message, &length, &to);
            if (err == VEL_ERR_SUCCESS) {
                mask = static_cast<uint16_t>(mask | (1u << i));
            } else {
                vel_log(log_of(c), VEL_LOGLEVEL_WARNING, "%s(%s/%d): Error sending message: %s\n", fn, name_of(c), i,
                        error_text(c, err));
                first = first != VEL_ERR_SUCCESS ? first : err;
            }
        }
        // One delivery is enough: if address 0 fails and address 1 succeeds, the mask is 2 and the
        // result is success. The first error is returned when sends were tried and none worked;
        // with no usable address the result is success with mask 0.
        result = mask != 0 ? VEL_ERR_SUCCESS : first;
    }
    if (sent_mask != nullptr) {
        *sent_mask = mask;
    }
    return result;
}

void halvex_channel_on_address_change(halvex_channel* c) {
    if (c == nullptr) {
        return;
    }
    for (uint16_t i = 0; i < network_count(c->networks); ++i) {
        // Renews the address alone and keeps the port. A network without its bit from
        // set_addresses gets none here.
        if ((c->unicast_addresses.valid_mask & (1u << i)) != 0) {
            c->unicast_addresses.addresses[i].ipv4 = c->networks->networks[i].ip_address;
        }
    }
    // Follows with the group, which has to be joined again for a network whose address changed.
    update_sockets(c);
}

vel_error_t halvex_channel_process(halvex_channel* c) {
    return c != nullptr ? process_channel(c) : VEL_ERR_INVALIDPARAMETER;
}

// Called by the event loop with the channel that open_one registered. It reads one datagram for
// each event, unlike process_socket, which goes on until nothing is waiting.
void halvex_channel_handle_message(int cause, int descriptor, vel_socket_event_type, void* user) {
    auto* c = static_cast<halvex_channel*>(user);
    // Any other cause than a normal run means the socket did not fire.
    if (cause != VEL_EVENT_CAUSE_RUN || c == nullptr) {
        return;
    }
    const char* fn = "halvex_channel_handle_message";
    vel_log(log_of(c), VEL_LOGLEVEL_DEBUG, "\n");
    vel_log(log_of(c), VEL_LOGLEVEL_DEBUG, "-------------------------------------------------------\n");
    vel_log(log_of(c), VEL_LOGLEVEL_DEBUG, "%s(%s): starting\n", fn, name_of(c));
    uint8_t buffer[HALVEX_CHANNEL_RECEIVE_SIZE];
    size_t length = 0;
    vel_recv_destination rd;
    // Reads from the descriptor that fired, which can be the normal or the alternate socket.
    vel_error_t err = receive(descriptor, buffer, &length, &rd);
    const bool truncated = err == VEL_ERR_TRUNCATED;
    if (err != VEL_ERR_SUCCESS && !truncated) {
        vel_log(log_of(c), VEL_LOGLEVEL_ERROR, "%s(%s) error recving message: %s\n", fn, name_of(c), error_text(c, err));
        return;
    }
    if (truncated) {
        refuse_truncated(c, buffer, length);
        return;
    }
    if (!well_formed(c, buffer, length)) {
        return;
    }
    // With multicast loopback on, the device's own messages come back to it. They are dropped by
    // instance id before the window, so they take up no entries, and the set needs its id for this
    // to work.
    if (c->set != nullptr && c->set->multicast_loopback != 0) {
        pelix_instance_id sender;
        halvex_message_head_get_instance_id(reinterpret_cast<const halvex_message_head*>(buffer), &sender);
        if (halvex_instance_id_equals(&sender, &c->set->instance_id)) {
            vel_log(log_of(c), VEL_LOGLEVEL_DEBUG, "%s(%s) recv'ed message from self, ignoring\n", fn, name_of(c));
            return;
        }
    }
    uint32_t network = 0;
    // A disabled channel still reads its datagrams and drops them here, so they do not pile up and
    // arrive late once it is enabled.
    if (!map_network(c, rd, &network) || c->enabled == 0) {
        return;
    }
    process_message(c, buffer, length, rd, network);
}
