/*
 * Opens, tunes and closes the datagram socket that one network of a flow uses, and fills the
 * operation table that points at these functions. A flow id is split into flow and network; the
 * network picks the record in the configuration, which holds both the address to use and the
 * wrapper to fill. The transmit and receive hooks run the same opening checks, build their socket
 * step by step in a temporary wrapper and hand it over as the last step. The invalidate hook works
 * on the record directly and reports success whatever happens.
 */
#include "software_zaz/sape_flow_socket.h"

#include "platform/vel_interface.h"
#include "platform/vel_log.h"
#include "software_zaz/sape_rtp.h"
#include "software_zaz/sape_vtp.h"
#include "software_zaz/sape_vtpv3.h"

namespace {

constexpr size_t kConfigText = 1024;

_vel_log* log_of(sape_device* d) {
    return d->base.log;
}

// A temporary wrapper that closes and frees its socket unless released into
// a configuration: the one cleanup path of every hook below.
struct TempSocket {
    // Null when the allocation fails; the hooks test it before use and the destructor accepts it.
    SapeSocketWrapper* w = sape_socket_calloc();
    ~TempSocket() {
        if (w != nullptr) {
            // An emptied wrapper, as install_socket leaves it, or one whose socket was not opened
            // yet has nothing to close, but its memory is freed below all the same.
            if (!sape_socket_is_invalid(w) && sape_socket_get_socket(w) >= 0) {
                sape_socket_close(w);
            }
            sape_socket_free(&w);
        }
    }
};

// Family 0 is how a record says it has no address, so a zeroed sockaddr counts as none.
bool has_address(const vel_sockaddr* sa) {
    return sa->family != 0;
}

// The wrapper stays allocated, since it belongs to the record; marking it invalid makes a second
// call do nothing. A wrapper with a negative socket is only marked.
void close_record_socket(SapeSocketWrapper* w) {
    if (w != nullptr && !sape_socket_is_invalid(w)) {
        if (sape_socket_get_socket(w) >= 0) {
            sape_socket_close(w);
        }
        sape_socket_set_invalid(w);
    }
}

// Replaces the record's socket in one step: the old one is the caller's to
// close (it may still be shared with the flow's current configuration).
vel_error_t install_socket(TempSocket* tmp, SapeSocketWrapper* into, _vel_log* log,
                           const char* fn) {
    sape_socket_copy(tmp->w, into);
    // Both wrappers name the same socket after the copy. Emptying the temporary one stops its
    // destructor from closing the socket that the record has just received.
    sape_socket_set_invalid(tmp->w);
    vel_log(log, VEL_LOGLEVEL_NOTICE, "%s: finished: socket is %d\n", fn,
            sape_socket_get_socket(into));
    return VEL_ERR_SUCCESS;
}

vel_error_t interface_of(sape_device* d, uint16_t network, vel_interface* out) {
    // The bound is the device's own network count, not the configuration's, because the index goes
    // into the device's array.
    if (network >= d->base.permanent_limits.num_networks || d->base.networks == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    return sape_interface_get_by_index(out, d->base.networks[network]->interface_index);
}

// This pair of overloads, and the config_text pair below, let begin_socket_hook stay one template:
// the configuration's type selects the matching record cast and text function.
sape_txflow_network* net_record(sape_txflow_config* c, uint16_t n) {
    return sape_txnet(c->base.networks[n]);
}
sape_rxflow_network* net_record(sape_rxflow_config* c, uint16_t n) {
    return sape_rxnet(c->base.networks[n]);
}
void config_text(const sape_txflow_config* c, char* buf, size_t size) {
    zaz_txflow_config_to_string(&c->base, buf, size);
}
void config_text(const sape_rxflow_config* c, char* buf, size_t size) {
    zaz_rxflow_config_to_string(&c->base, buf, size);
}

// What a socket-making hook has found once its opening checks are passed.
template <typename Net>
struct hook_start {
    uint16_t flow = 0;
    uint16_t network = 0;
    Net* rec = nullptr;
    const sape_socket_settings* settings = nullptr;
    char text[kConfigText];
};

// The opening both socket-making hooks share: checks the arguments, closes
// the record's socket where the network is not used or has no address, and
// finds the transport's socket settings. False when the hook is done, with
// its result in *done.
template <typename Config, typename Net>
bool begin_socket_hook(sape_device* d, uint32_t flow_id, Config* config, const char* fn,
                       hook_start<Net>* s, vel_error_t* done) {
    if (d == nullptr || config == nullptr) {
        *done = VEL_ERR_INVALIDPARAMETER;
        return false;
    }
    s->flow = sape_flow_id_flow(flow_id);
    s->network = sape_flow_id_network(flow_id);
    // Comes before net_record, which indexes the networks array without a check of its own; the
    // array must therefore have ZAZ_MAX_NETWORKS entries even when num_networks is smaller.
    if (s->network >= ZAZ_MAX_NETWORKS) {
        *done = VEL_ERR_INVALIDPARAMETER;
        return false;
    }
    _vel_log* log = log_of(d);
    s->rec = net_record(config, s->network);
    if (s->rec->socket == nullptr) {
        *done = VEL_ERR_INVALIDPARAMETER;  // a network beyond the device's: no wrapper to fill
        return false;
    }
    // The text is kept in *s because the transmit hook goes on using it in its own messages after
    // this returns.
    config_text(config, s->text, sizeof s->text);
    vel_log(log, VEL_LOGLEVEL_NOTICE, "%s(%p,%u.%u,%s): starting, socket is %d\n", fn,
            static_cast<void*>(d), s->flow, s->network, s->text,
            sape_socket_get_socket(s->rec->socket));
    // Having nothing to open is a normal end and not an error: the hook returns success with the
    // wrapper emptied. With num_networks 1, for example, a call for network 1 closes whatever that
    // record still held.
    if (s->network >= config->base.num_networks || !has_address(&s->rec->base.address)) {
        close_record_socket(s->rec->socket);
        vel_log(log, VEL_LOGLEVEL_NOTICE, "%s: finished (closed socket)\n", fn);
        *done = VEL_ERR_SUCCESS;
        return false;
    }
    // Looked up after the address test, so a flow without an address ends in success even when its
    // transport is NONE. A failure here leaves the record's socket open as it was.
    s->settings = sape_socket_settings_for_transport(d, config->base.transport);
    if (s->settings == nullptr) {
        vel_log(log, VEL_LOGLEVEL_ERROR, "%s(%u.%u,'%s'): Error: transport is NONE\n", fn, s->flow,
                s->network, s->text);
        *done = VEL_ERR_INVALIDDATA;
        return false;
    }
    return true;
}
}  // namespace

// The result points into the device's settings, so it must not be used after the device is gone.
// Both VTP versions share one set.
const sape_socket_settings* sape_socket_settings_for_transport(const sape_device* d,
                                                               uint32_t transport) {
    switch (transport) {
        case ZAZ_TRANSPORT_VTP:
        case ZAZ_TRANSPORT_VTPV3:
            return &d->settings.vtp_socket;
        case ZAZ_TRANSPORT_RTP:
            return &d->settings.rtp_socket;
        default:
            return nullptr;
    }
}

vel_error_t sape_init_transport(uint32_t transport, sape_transport* table, uint32_t mode) {
    if (table == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    *table = sape_transport{};
    // The socket hooks do not depend on transport or mode; those that need settings look them up
    // from the configuration at each call. Whatever is not assigned below, such as txflow_carry
    // for VTP, keeps the default from the reset above, so nothing survives from an earlier call.
    table->tx_socket_update = sape_tx_socket_update;
    table->rx_socket_initialise = sape_rx_socket_initialise;
    table->rx_socket_invalidate = sape_rx_socket_invalidate;
    if (mode == SAPE_TRANSFER_MODE_AUDIO_KERNEL) {
        switch (transport) {
            case ZAZ_TRANSPORT_VTP:
                table->txflow_update = sape_vtp_txflow_transport_update_audio_kernel;
                table->rxflow_update = sape_vtp_rxflow_transport_update_audio_kernel;
                break;
            case ZAZ_TRANSPORT_VTPV3:
                table->txflow_update = sape_vtpv3_txflow_transport_update_audio_kernel;
                table->rxflow_update = sape_vtpv3_rxflow_transport_update_audio_kernel;
                table->txflow_carry = sape_vtpv3_txflow_carry__processing;
                break;
            case ZAZ_TRANSPORT_RTP:
                table->txflow_update = sape_rtp_txflow_transport_update_audio_kernel;
                table->rxflow_update = sape_rtp_rxflow_transport_update_audio_kernel;
                table->txflow_carry = sape_rtp_txflow_carry__processing;
                break;
            default:
                // The table counts as active although its flow updates are not set, so the caller
                // has to go by the result before using those.
                table->active = 1;
                return VEL_ERR_INVALIDPARAMETER;
        }
    } else {
        // The transport code is not looked at in this mode, so an unknown one succeeds too.
        table->txflow_update = sape_vtp_txflow_transport_update_audio_transfer;
        table->rxflow_update = sape_vtp_rxflow_transport_update_audio_transfer;
    }
    table->active = 1;
    return VEL_ERR_SUCCESS;
}

vel_error_t sape_tx_socket_update(sape_device* d, uint32_t flow_id, sape_txflow_config* config) {
    static const char* const fn = "sape_tx_socket_update";
    hook_start<sape_txflow_network> s;
    vel_error_t done = VEL_ERR_SUCCESS;
    if (!begin_socket_hook(d, flow_id, config, fn, &s, &done)) {
        return done;
    }
    _vel_log* log = log_of(d);
    const uint16_t flow = s.flow;
    const uint16_t network = s.network;
    sape_txflow_network* rec = s.rec;
    const char* const text = s.text;
    const vel_sockaddr* dest = &rec->base.address;
    const sape_socket_settings* settings = s.settings;
    // From here on an early return closes and frees the half-built socket through this object's
    // destructor, so the steps below need no cleanup of their own.
    TempSocket tmp;
    if (tmp.w == nullptr) {
        vel_log(log, VEL_LOGLEVEL_ERROR, "%s(%u.%u,'%s'): Error allocating socket\n", fn, flow,
                network, text);
        return VEL_ERR_NOMEMORY;
    }
    if (sape_socket_create(tmp.w, 0) != VEL_ERR_SUCCESS) {
        vel_log(log, VEL_LOGLEVEL_ERROR, "%s(%u.%u,'%s'): Error creating socket\n", fn, flow,
                network, text);
        return VEL_ERR_NOMEMORY;
    }
    vel_interface iface{};
    vel_error_t err = interface_of(d, network, &iface);
    if (err != VEL_ERR_SUCCESS) {
        vel_log(log, VEL_LOGLEVEL_ERROR,
                "%s(%u.%u,'%s'): Error finding interface with index %u: %s\n", fn, flow, network,
                text, d->base.networks[network]->interface_index, vel_error_get_name(err));
        return err;
    }
    // Logs the failing step and passes its error back, so that each step can fail in one return
    // statement.
    auto fail = [&](const char* what, vel_error_t e) {
        vel_log(log, VEL_LOGLEVEL_ERROR, "%s(%u.%u,'%s'): %s: %s\n", fn, flow, network, text, what,
                vel_error_get_name(e));
        return e;
    };
    // A unicast socket is connected whatever settings->connect says; that setting is asked for
    // multicast only.
    if (!vel_sockaddr_is_multicast(dest)) {
        char dtext[64];
        vel_log(log, VEL_LOGLEVEL_NOTICE,
                "%s: sape_socket_connect_datagram_on_interface(%p,%s,%s(%d/%s)\n", fn,
                static_cast<void*>(tmp.w), vel_sockaddr_to_string(dest, dtext, sizeof dtext),
                iface.name, static_cast<int>(iface.index), "");
        if ((err = sape_socket_connect_datagram_on_interface(tmp.w, dest, &iface)) != 0) {
            return fail("Error opening & connecting socket", err);
        }
        if ((err = sape_socket_set_blocking(tmp.w, 0)) != 0) {
            return fail("Error setting socket to non-blocking", err);
        }
    } else {
        if ((err = sape_socket_init_datagram(tmp.w, VEL_AF_INET)) != 0) {
            return fail("Error creating datagram socket", err);
        }
        vel_sockaddr local{};
        // Port 0 lets the system choose the source port, while the address ties the source to this
        // network's interface.
        vel_sockaddr_init_inet(&local, iface.address.in.addr, 0);
        if ((err = sape_socket_bind(tmp.w, &local)) != 0) {
            return fail("Error binding socket", err);
        }
        if ((err = sape_socket_set_blocking(tmp.w, 0)) != 0) {
            return fail("Error setting socket to non-blocking", err);
        }
        // Keeps receivers on this same host from getting a copy of what the socket sends to the
        // group.
        if ((err = sape_socket_set_multicast_loopback(tmp.w, 0)) != 0) {
            return fail("Error disabling multicast loopback", err);
        }
        if ((err = sape_socket_add_membership(tmp.w, dest->in.addr, &iface)) != 0) {
            return fail("Error adding multicast membership", err);
        }
        // Binding to an address does not choose the way out for multicast. Without this the
        // routing table would, and the flows of two networks could leave by the same interface.
        if ((err = sape_socket_set_multicast_interface(tmp.w, &iface)) != 0) {
            return fail("Error setting multicast interface", err);
        }
        // Left unconnected, the socket has no default destination, so whoever sends on it must
        // name one with each packet.
        if (settings->connect != 0 && (err = sape_socket_connect(tmp.w, dest)) != 0) {
            return fail("Error connecting multicast socket", err);
        }
    }
    err = sape_socket_set_multicast_all(tmp.w, 0);
    // The option does not exist on every platform, so NOTSUPPORTED is accepted; any other error
    // ends the hook.
    if (err != VEL_ERR_SUCCESS && err != VEL_ERR_NOTSUPPORTED) {
        return fail("Error setting multicast all", err);
    }
    // A tos of 0 leaves the socket at the system's default, and the priority is then not applied
    // either, even if one was given.
    if (settings->tos != 0) {
        if (settings->priority_given != 0) {
            vel_log(log, VEL_LOGLEVEL_NOTICE,
                    "%s: setting socket ToS/DSCP to %d and priority to %d\n", fn, settings->tos,
                    static_cast<int>(settings->priority));
            err = sape_socket_set_tos_and_priority(tmp.w, settings->tos, settings->priority);
        } else {
            vel_log(log, VEL_LOGLEVEL_NOTICE, "%s: setting socket ToS/DSCP to %d\n", fn,
                    settings->tos);
            err = sape_socket_set_tos(tmp.w, settings->tos);
        }
        if (err != VEL_ERR_SUCCESS) {
            return fail("setting socket ToS/DSCP or setting socket priority failed", err);
        }
    }
    return install_socket(&tmp, rec->socket, log, fn);
}

vel_error_t sape_rx_socket_initialise(sape_device* d, uint32_t flow_id,
                                      sape_rxflow_config* config) {
    static const char* const fn = "sape_rx_socket_initialise";
    hook_start<sape_rxflow_network> s;
    vel_error_t done = VEL_ERR_SUCCESS;
    if (!begin_socket_hook(d, flow_id, config, fn, &s, &done)) {
        return done;
    }
    _vel_log* log = log_of(d);
    const uint16_t network = s.network;
    sape_rxflow_network* rec = s.rec;
    const vel_sockaddr* address = &rec->base.address;
    const sape_socket_settings* settings = s.settings;
    TempSocket tmp;
    if (tmp.w == nullptr) {
        vel_log(log, VEL_LOGLEVEL_ERROR, "%s: error allocating socket\n", fn);
        return VEL_ERR_NOMEMORY;
    }
    if (sape_socket_create(tmp.w, 1) != VEL_ERR_SUCCESS) {
        vel_log(log, VEL_LOGLEVEL_ERROR, "%s: error creating socket\n", fn);
        return VEL_ERR_NOMEMORY;
    }
    auto fail = [&](const char* what, vel_error_t e) {
        vel_log(log, VEL_LOGLEVEL_ERROR, "%s: %s: %d\n", fn, what, static_cast<int>(e));
        return e;
    };
    // Decides on address and port reuse, on the join and on what the socket is bound to; a unicast
    // address is bound just as it stands.
    const bool multicast = vel_sockaddr_is_multicast(address);
    vel_error_t err = sape_socket_init_datagram(tmp.w, VEL_AF_INET);
    if (err != VEL_ERR_SUCCESS) {
        return fail("error opening socket", err);
    }
    // Reuse has to be set before the bind to have an effect; without it a second flow on the same
    // group and port would fail to bind. Address reuse is required, port reuse only where the
    // platform has it.
    if (multicast) {
        if ((err = sape_socket_set_reuse_address(tmp.w, 1)) != 0) {
            return fail("error setting address re-use", err);
        }
        err = sape_socket_set_reuse_port(tmp.w, 1);
        if (err != VEL_ERR_SUCCESS && err != VEL_ERR_NOTSUPPORTED) {
            return fail("error setting address re-use", err);
        }
    }
    if ((err = sape_socket_set_blocking(tmp.w, 0)) != 0) {
        return fail("error setting non-blocking", err);
    }
    err = sape_socket_set_multicast_all(tmp.w, 0);
    if (err != VEL_ERR_SUCCESS && err != VEL_ERR_NOTSUPPORTED) {
        return fail("error setting multicast all", err);
    }
    if (multicast) {
        vel_sockaddr bind_to{};
        // Bound to the group, the socket takes only datagrams sent to that address. Bound to
        // address 0 with the group's port, it is open to anything that arrives on that port, and
        // the membership below decides which groups reach it.
        if (settings->bind_to_group != 0) {
            bind_to = *address;
        } else {
            vel_sockaddr_init_inet(&bind_to, 0, vel_sockaddr_port(address));
        }
        vel_interface iface{};
        // Both branches do the same two steps; the setting serves systems where the bind works
        // only after the join.
        if (settings->join_before_bind == 0) {
            if ((err = sape_socket_bind(tmp.w, &bind_to)) != 0) {
                return fail("error bind fails", err);
            }
            // The join needs the interface, and the || skips it when the lookup fails, so err
            // holds the code of whichever step failed.
            if ((err = interface_of(d, network, &iface)) != 0 ||
                (err = sape_socket_add_membership(tmp.w, address->in.addr, &iface)) != 0) {
                return fail("error adding multicast membership", err);
            }
        } else {
            if ((err = interface_of(d, network, &iface)) != 0 ||
                (err = sape_socket_add_membership(tmp.w, address->in.addr, &iface)) != 0) {
                return fail("error adding multicast membership (bind needs address join)", err);
            }
            if ((err = sape_socket_bind(tmp.w, &bind_to)) != 0) {
                return fail("error bind (needs address join) fails", err);
            }
        }
    } else if ((err = sape_socket_bind(tmp.w, address)) != 0) {
        return fail("error binding socket", err);
    }
    // Applies to unicast and multicast alike. The interface is looked up again because the one
    // above exists only in the multicast branch.
    if (settings->bind_to_interface != 0) {
        vel_interface iface{};
        if ((err = interface_of(d, network, &iface)) != 0) {
            return fail("error getting interface", err);
        }
        vel_log(log, VEL_LOGLEVEL_WARNING, "%s: binding to interface %s\n", fn, iface.name);
        if ((err = sape_socket_set_bind_to_interface(tmp.w, iface.name)) != 0) {
            return fail("error binding to interface", err);
        }
    }
    return install_socket(&tmp, rec->socket, log, fn);
}

vel_error_t sape_rx_socket_invalidate(sape_device* d, uint32_t flow_id,
                                      sape_rxflow_config* config) {
    static const char* const fn = "sape_rx_socket_invalidate";
    // Closing is treated as cleanup: null arguments, a network out of range and failed steps do
    // not become an error for the caller.
    if (d == nullptr || config == nullptr) {
        return VEL_ERR_SUCCESS;
    }
    const uint16_t network = sape_flow_id_network(flow_id);
    if (network >= ZAZ_MAX_NETWORKS) {
        return VEL_ERR_SUCCESS;
    }
    _vel_log* log = log_of(d);
    sape_rxflow_network* rec = sape_rxnet(config->base.networks[network]);
    const vel_sockaddr* address = &rec->base.address;
    // The group to leave is read from the record's address, so the address must still be there
    // when this is called; without it the socket is closed with no explicit leave. The leave needs
    // an open socket and so comes before the close.
    if (has_address(address) && vel_sockaddr_is_multicast(address) &&
        sape_socket_get_socket(rec->socket) >= 0) {
        vel_interface iface{};
        vel_error_t err = interface_of(d, network, &iface);
        if (err != VEL_ERR_SUCCESS) {
            vel_log(log, VEL_LOGLEVEL_ERROR, "%s: error getting interface: %d\n", fn,
                    static_cast<int>(err));
        } else if ((err = sape_socket_drop_membership(rec->socket, address->in.addr, &iface)) !=
                   VEL_ERR_SUCCESS) {
            vel_log(log, VEL_LOGLEVEL_ERROR, "%s: error dropping membership: %d\n", fn,
                    static_cast<int>(err));
        }
    }
    // Reached after a failed leave as well, so an interface that has gone cannot keep the socket
    // open.
    close_record_socket(rec->socket);
    vel_log(log, VEL_LOGLEVEL_NOTICE, "%s: finished (closed socket)\n", fn);
    return VEL_ERR_SUCCESS;
}
