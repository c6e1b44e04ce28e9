// The packet engine's control step: the network work that does not belong on
// the real-time threads, once per pass of the engine's control loop.
//
// Everything here runs on the control thread. The words it shares with the
// processing threads are atomics written by one side each (see the records in
// sape_device.h): it writes keepalives_received of transmit flows and reads
// keepalives_requested and peer_word of receive flows. Flow configurations
// are only read here; changes go through the re-apply operations, which hand
// them over by interlocked action. Statuses, presence, timer statistics and
// session parameters come back only inside the base model's transfers.
//
// Every datagram read here is outside input: its length is checked before
// anything looks at it, and one that is not what the flow expects is counted
// as dropped while the socket goes on being drained (a bounded number per
// step, so that the control loop never stalls on a busy socket).
#include <cstdio>
#include <cstring>

#include "platform/vel_log.h"
#include "software_zaz/sape_device.h"
#include "software_zaz/sape_vtpv3.h"

namespace {

constexpr uint8_t kKeepalive[10] = {'K', 'E', 'E', 'P', 'A', 'L', 'I', 'V', 'E', 0};
// Datagrams looked at per socket and step: one good one ends the turn, junk
// does not use it up, and the bound keeps a flood from stalling the loop.
constexpr uint32_t kDrainPerSocket = 6;
// One byte more than a datagram may have, so that an oversized one shows.
constexpr size_t kReceiveRoom = SAPE_PACKET_CAPACITY + 1;
constexpr uint32_t kSignalPresenceModeSubsample = 3;
constexpr int64_t kQueryIntervalNs = 999999999;

// The mode-3 sampling phase, shared by every device of the process. Only
// control threads touch it; atomic because tests run devices on several.
std::atomic<uint32_t> g_subsample_index{0};

bool has(const sape_step_time* t, uint32_t flag) {
    return t != nullptr && (t->flags & flag) != 0;
}

// A receiver keeps a transmitter alive only when it was given a unicast
// address; multicast and zero-address networks expect no keepalives. Taken
// from the configuration, which this thread may read, rather than from the
// processing thread's own copies of the same flags.
bool unicast_peer(const vel_sockaddr* a) {
    return !vel_sockaddr_is_multicast(a) && !vel_sockaddr_is_zero_addr(a);
}

uint16_t networks_of(const zaz_device* b, uint16_t configured) {
    const uint16_t limit = b->permanent_limits.num_networks < ZAZ_MAX_NETWORKS
                               ? b->permanent_limits.num_networks
                               : ZAZ_MAX_NETWORKS;
    return configured < limit ? configured : limit;
}

uint16_t tx_flow_count(const zaz_device* b) {
    if (b->txflows == nullptr) {
        return 0;
    }
    return zaz_device_num_txflows(b) < b->permanent_limits.num_txflows
               ? zaz_device_num_txflows(b)
               : b->permanent_limits.num_txflows;
}

uint16_t rx_flow_count(const zaz_device* b) {
    if (b->rxflows == nullptr) {
        return 0;
    }
    return zaz_device_num_rxflows(b) < b->permanent_limits.num_rxflows
               ? zaz_device_num_rxflows(b)
               : b->permanent_limits.num_rxflows;
}

bool is_keepalive(const uint8_t* data, size_t length) {
    return length == sizeof kKeepalive && std::memcmp(data, kKeepalive, sizeof kKeepalive) == 0;
}

// A built packet must fit the buffer it was built in and say something.
vel_error_t check_built(vel_error_t err, const sape_packet& p) {
    if (err == VEL_ERR_SUCCESS && (p.length == 0 || p.length > SAPE_PACKET_CAPACITY)) {
        return VEL_ERR_INVALIDDATA;
    }
    return err;
}

void fill_block_from_session(encryption_session* s, zaz_flow_encryption* block) {
    *block = zaz_flow_encryption{};
    encryption_session__get_session_data(s, block->slots);
    encryption_session__get_active_slot(s, &block->active_slot);
}

uint32_t magnitude(uint32_t bits) {
    return (bits & 0x80000000u) != 0 ? 0u - bits : bits;
}

vel_error_t send_txflow_skey_notification(sape_device* d, sape_txflow* f) {
    static const char* const fn = "sape_device_send_txflow_skey_notification__control";
    zaz_device* b = &d->base;
    const int flow = f->base.index;
    sape_txflow_config* c = sape_txcfg(f->base.config);
    vel_log(b->log, VEL_LOGLEVEL_NOTICE, "%s: TX flow %d needs advert\n", fn, flow);
    auto build = reinterpret_cast<sape_tx_skey_notification_fn>(c->session_key_builder);
    if (build == nullptr) {
        vel_log(b->log, VEL_LOGLEVEL_ERROR,
                "%s: TX flow %d not correctly set up with skey notification handler function\n", fn,
                flow);
        vel_log(b->log, VEL_LOGLEVEL_ERROR, "%s: Failed to send skey notification for TX flow %d\n",
                fn, flow);
        return VEL_ERR_INVALIDSTATE;
    }
    uint8_t buffer[SAPE_PACKET_CAPACITY];
    sape_packet p{};
    p.data = buffer;
    p.length = SAPE_PACKET_CAPACITY;
    vel_error_t err = check_built(build(f->session, &p, c->transport_context), p);
    if (err != VEL_ERR_SUCCESS) {
        vel_log(b->log, VEL_LOGLEVEL_ERROR,
                "%s: Failed to create encryption session notification for TX flow %d\n", fn, flow);
        vel_log(b->log, VEL_LOGLEVEL_ERROR, "%s: Failed to send skey notification for TX flow %d\n",
                fn, flow);
        return err;
    }
    bool any_sent = false;
    vel_error_t last = VEL_ERR_SUCCESS;
    for (uint16_t n = 0; n < networks_of(b, c->base.num_networks); ++n) {
        const vel_sockaddr* dest = &c->base.networks[n]->address;
        if (vel_sockaddr_is_zero_addr(dest)) {
            continue;  // an inert network has no socket and nobody to tell
        }
        SapeSocketWrapper* s = sape_txnet(c->base.networks[n])->socket;
        size_t len = static_cast<size_t>(p.length);
        last = vel_sockaddr_is_multicast(dest) ? sape_socket_sendto(s, buffer, &len, dest)
                                               : sape_socket_send(s, buffer, &len);
        if (last != VEL_ERR_SUCCESS) {
            vel_log(b->log, VEL_LOGLEVEL_ERROR,
                    "%s: Failed to send encryption session notification for TX flow %d on network "
                    "%d\n",
                    fn, flow, static_cast<int>(n));
        } else {
            any_sent = true;
        }
    }
    if (any_sent) {
        // Every advert goes out in three consecutive steps, so that a lost
        // datagram does not leave a receiver without the new key.
        if (++f->skey_repeat > 2) {
            encryption_session__set_needs_advert(f->session, false);
            f->skey_repeat = 0;
        }
    }
    if (!any_sent || last != VEL_ERR_SUCCESS) {
        vel_log(b->log, VEL_LOGLEVEL_ERROR, "%s: Failed to send skey notification for TX flow %d\n",
                fn, flow);
        return last != VEL_ERR_SUCCESS ? last : VEL_ERR_INVALIDSTATE;
    }
    return VEL_ERR_SUCCESS;
}

vel_error_t send_rxflow_skey_query(sape_device* d, sape_rxflow* f, const sape_step_time* time) {
    static const char* const fn = "sape_device_send_rxflow_skey_query__control";
    zaz_device* b = &d->base;
    const int flow = f->base.index;
    sape_rxflow_config* c = sape_rxcfg(f->base.config);
    auto build = reinterpret_cast<sape_rx_skey_query_fn>(c->session_key_builder);
    if (build == nullptr) {
        vel_log(b->log, VEL_LOGLEVEL_ERROR,
                "%s: RX flow %d not correctly set up with skey query handler function\n", fn, flow);
        vel_log(b->log, VEL_LOGLEVEL_ERROR, "%s: Failed to send skey query for flow %d\n", fn,
                flow);
        return VEL_ERR_INVALIDSTATE;
    }
    // Without a buffer time there is nothing to hold queries to once a second.
    if (!has(time, SAPE_STEP_TIME_BUFFER_NS) || b->status_control == nullptr ||
        b->status_control->rx == nullptr) {
        return VEL_ERR_SUCCESS;
    }
    const int64_t now =
        int64_t{time->buffer_seconds} * 1000000000 + int64_t{time->buffer_nanoseconds};
    const uint16_t nets = networks_of(b, c->base.num_networks) < zaz_device_num_networks(b)
                              ? networks_of(b, c->base.num_networks)
                              : zaz_device_num_networks(b);
    for (uint16_t n = 0; n < nets; ++n) {
        const zaz_rxflow_status_entry& e =
            b->status_control->rx[f->base.index + uint32_t{n} * zaz_device_num_rxflows(b)];
        if (e.encryption_state != ZAZ_ENCRYPTION_STATE_WAITING_KEY) {
            continue;
        }
        sape_rx_network_state& ns = f->net[n];
        const int64_t last =
            int64_t{ns.last_query_seconds} * 1000000000 + int64_t{ns.last_query_nanoseconds};
        const int64_t elapsed = now - last;
        // A buffer time behind the last query means the time was reset: the
        // stamp no longer says anything.
        if (elapsed >= 0 && elapsed <= kQueryIntervalNs) {
            continue;
        }
        const vel_sockaddr peer = sape_peer_unpack(ns.peer_word.load(std::memory_order_acquire));
        if (vel_sockaddr_is_zero_addr(&peer)) {
            continue;
        }
        vel_log(b->log, VEL_LOGLEVEL_NOTICE, "%s: Sending skey query %d/%d\n", fn, flow,
                static_cast<int>(n));
        uint8_t buffer[SAPE_PACKET_CAPACITY];
        sape_packet p{};
        p.data = buffer;
        p.length = SAPE_PACKET_CAPACITY;
        vel_error_t err = check_built(build(&p, c->transport_context), p);
        if (err != VEL_ERR_SUCCESS) {
            vel_log(b->log, VEL_LOGLEVEL_ERROR,
                    "%s: Failed to create encryption skey query for flow %d\n", fn, flow);
            vel_log(b->log, VEL_LOGLEVEL_ERROR, "%s: Failed to send skey query for flow %d\n", fn,
                    flow);
            return err;
        }
        size_t len = static_cast<size_t>(p.length);
        err = sape_socket_sendto(sape_rxnet(c->base.networks[n])->socket, buffer, &len, &peer);
        if (err != VEL_ERR_SUCCESS) {
            vel_log(b->log, VEL_LOGLEVEL_ERROR,
                    "%s: Failed to send encryption session query for flow %d on network %d\n", fn,
                    flow, static_cast<int>(n));
            vel_log(b->log, VEL_LOGLEVEL_ERROR, "%s: Failed to send skey query for flow %d\n", fn,
                    flow);
            return err;
        }
        ns.last_query_seconds = time->buffer_seconds;
        ns.last_query_nanoseconds = time->buffer_nanoseconds;
    }
    return VEL_ERR_SUCCESS;
}

// The once-per-second transfers. *done is 1 when they ran.
vel_error_t transfer_once_per_second(sape_device* d, uint32_t second, uint32_t* done) {
    zaz_device* b = &d->base;
    *done = 0;
    if (d->control_transfer_done != 0 && second == d->last_control_second) {
        return VEL_ERR_SUCCESS;
    }
    const vel_utime* timeout = zaz_device_get_interlock_timeout(b);
    vel_error_t err = zaz_device_transfer_status__control(b, timeout, false);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    if (sape_channel_buffers_get_signal_presence_mode(d->channel_buffers) ==
        kSignalPresenceModeSubsample) {
        err = sape_device_update_signal_presence_subsample__control(d);
        if (err == VEL_ERR_SUCCESS) {
            err = zaz_device_transfer_signal_presence__control(b, timeout, false);
        }
    } else {
        err = zaz_device_transfer_signal_presence__control(b, timeout, true);
    }
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    err = zaz_device_transfer_timer_stats__control(b, timeout);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    d->last_control_second = second;
    d->control_transfer_done = 1;
    *done = 1;
    return VEL_ERR_SUCCESS;
}

// Reads up to kDrainPerSocket datagrams from a transmit flow's socket and
// hands each to `take`, which says whether the turn is over. Any error but
// an empty socket goes to `failed` and ends the turn.
template <typename Failed, typename Take>
void drain_socket(SapeSocketWrapper* s, Failed failed, Take take) {
    for (uint32_t k = 0; k < kDrainPerSocket; ++k) {
        uint8_t buffer[kReceiveRoom];
        size_t len = sizeof buffer;
        vel_sockaddr from{};
        vel_error_t err = sape_socket_recvfrom(s, buffer, &len, &from);
        if (err == VEL_ERR_TIMEDOUT) {
            break;
        }
        if (err == VEL_ERR_TRUNCATED) {
            // Longer than the room, which is longer than any datagram we
            // take: `take` sees its full room and refuses it as junk.
            err = VEL_ERR_SUCCESS;
        }
        if (err == VEL_ERR_CONNREFUSED) {
            // The receiver's port is closed for now: the error of one
            // of our packets, not a datagram. Datagrams may follow.
            continue;
        }
        if (err != VEL_ERR_SUCCESS) {
            failed(err);
            break;
        }
        if (take(buffer, len, from)) {
            break;
        }
    }
}

// Brings a flow's encryption block in line with its session, re-applying
// the flow only when the two differ; `failed` reports a refused re-apply.
template <typename Apply, typename Failed>
vel_error_t follow_session(encryption_session* session, const zaz_flow_encryption* current,
                           zaz_flow_config_changes (*compare)(const zaz_flow_encryption*,
                                                              const zaz_flow_encryption*),
                           Apply apply, Failed failed) {
    zaz_flow_encryption block;
    fill_block_from_session(session, &block);
    vel_error_t err = VEL_ERR_SUCCESS;
    if (compare(current, &block) != 0) {
        err = apply(&block);
        if (err != VEL_ERR_SUCCESS) {
            failed();
        }
    }
    pelix_media_wipe(&block, sizeof block);
    return err;
}

}  // namespace

vel_error_t sape_device_recv_txflow_keepalives__control(sape_device* d) {
    static const char* const fn = "sape_device_recv_txflow_keepalives__control";
    if (d == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    zaz_device* b = &d->base;
    if (d->settings.tx_keepalives_on_control != 1) {
        return VEL_ERR_SUCCESS;
    }
    for (uint16_t i = 0; i < tx_flow_count(b); ++i) {
        sape_txflow* f = sape_tx(b->txflows[i]);
        const zaz_txflow_config* c = f->base.config;
        if (c->transport == ZAZ_TRANSPORT_VTPV3) {
            continue;  // its keepalives come through the back channel
        }
        for (uint16_t n = 0; n < networks_of(b, c->num_networks); ++n) {
            SapeSocketWrapper* s = sape_txnet(c->networks[n])->socket;
            if (!unicast_peer(&c->networks[n]->address) || sape_socket_is_invalid(s)) {
                continue;
            }
            sape_tx_network_state& ns = f->net[n];
            drain_socket(
                s,
                [&](vel_error_t err) {
                    vel_log(b->log, VEL_LOGLEVEL_WARNING,
                            "%s: Error recv()ing keepalives for tx flow %u.%u: %s\n", fn,
                            static_cast<unsigned>(i), static_cast<unsigned>(n),
                            vel_error_get_name(err));
                },
                [&](uint8_t* buffer, size_t len, const vel_sockaddr&) {
                    if (is_keepalive(buffer, len)) {
                        // The processing step stamps its time when it sees the
                        // count move; release pairs with its acquire load.
                        ns.keepalives_received.fetch_add(1, std::memory_order_release);
                        return true;
                    }
                    ++ns.keepalives_dropped;
                    return false;
                });
        }
    }
    return VEL_ERR_SUCCESS;
}

vel_error_t sape_device_send_rxflow_keepalives__control(sape_device* d) {
    static const char* const fn = "sape_device_send_rxflow_keepalives__control";
    if (d == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    zaz_device* b = &d->base;
    if (d->settings.rx_keepalives_on_control != 1) {
        return VEL_ERR_SUCCESS;
    }
    for (uint16_t i = 0; i < rx_flow_count(b); ++i) {
        sape_rxflow* f = sape_rx(b->rxflows[i]);
        sape_rxflow_config* c = sape_rxcfg(f->base.config);
        for (uint16_t n = 0; n < networks_of(b, c->base.num_networks); ++n) {
            if (!unicast_peer(&c->base.networks[n]->address)) {
                continue;
            }
            sape_rx_network_state& ns = f->net[n];
            // Acquire: the peer word was stored before the request was counted.
            const uint32_t requested = ns.keepalives_requested.load(std::memory_order_acquire);
            if (requested == ns.keepalives_handled) {
                continue;
            }
            ns.keepalives_handled = requested;  // requests that piled up give one keepalive
            const vel_sockaddr peer =
                sape_peer_unpack(ns.peer_word.load(std::memory_order_acquire));
            if (vel_sockaddr_is_zero_addr(&peer)) {
                continue;
            }
            SapeSocketWrapper* s = sape_rxnet(c->base.networks[n])->socket;
            // Only a VTPv3 context understands the builder's arguments.
            auto build = c->base.transport == ZAZ_TRANSPORT_VTPV3
                             ? reinterpret_cast<sape_rx_keepalive_builder_fn>(c->back_channel)
                             : nullptr;
            vel_error_t err;
            if (build != nullptr) {
                uint8_t buffer[SAPE_PACKET_CAPACITY];
                sape_packet p{};
                p.data = buffer;
                p.length = SAPE_PACKET_CAPACITY;
                err = check_built(build(&p, c->transport_context), p);
                if (err == VEL_ERR_SUCCESS) {
                    size_t len = static_cast<size_t>(p.length);
                    err = sape_socket_sendto(s, buffer, &len, &peer);
                }
            } else {
                size_t len = sizeof kKeepalive;
                err = sape_socket_sendto(s, kKeepalive, &len, &peer);
            }
            if (err != VEL_ERR_SUCCESS) {
                vel_log(b->log, VEL_LOGLEVEL_WARNING,
                        "%s: Failed to create keepalive for flow %d\n", fn, static_cast<int>(i));
            }
            ++ns.keepalives_sent;
        }
    }
    return VEL_ERR_SUCCESS;
}

vel_error_t sape_device_recv_txflow_back_channel__control(sape_device* d) {
    static const char* const fn = "sape_device_recv_txflow_back_channel__control";
    if (d == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    zaz_device* b = &d->base;
    for (uint16_t i = 0; i < tx_flow_count(b); ++i) {
        sape_txflow* f = sape_tx(b->txflows[i]);
        sape_txflow_config* c = sape_txcfg(f->base.config);
        if (c->base.transport != ZAZ_TRANSPORT_VTPV3) {
            continue;
        }
        auto handle = reinterpret_cast<sape_tx_back_channel_fn>(c->back_channel);
        for (uint16_t n = 0; n < networks_of(b, c->base.num_networks); ++n) {
            SapeSocketWrapper* s = sape_txnet(c->base.networks[n])->socket;
            if (sape_socket_is_invalid(s)) {
                continue;
            }
            drain_socket(
                s,
                [&](vel_error_t err) {
                    vel_log(b->log, VEL_LOGLEVEL_WARNING,
                            "%s: Error recv()ing keepalives for TX flow %u on network %u: %s\n", fn,
                            static_cast<unsigned>(i), static_cast<unsigned>(n),
                            vel_error_get_name(err));
                },
                [&](uint8_t* buffer, size_t len, const vel_sockaddr& from) {
                    if (handle == nullptr) {
                        vel_log(b->log, VEL_LOGLEVEL_WARNING,
                                "%s: TX flow %d not correctly set up with back channel handler "
                                "function\n",
                                fn, static_cast<int>(i));
                        return true;
                    }
                    if (len > SAPE_PACKET_CAPACITY) {
                        ++f->net[n].keepalives_dropped;
                        return false;
                    }
                    sape_packet p{};
                    p.peer = from;
                    p.data = buffer;
                    p.length = len;
                    if (handle(f, n, &p, c->transport_context) == VEL_ERR_SUCCESS) {
                        return true;
                    }
                    ++f->net[n].keepalives_dropped;
                    return false;
                });
        }
    }
    return VEL_ERR_SUCCESS;
}

vel_error_t sape_device_process_txflow_encryption__control(sape_device* d) {
    static const char* const fn = "sape_device_process_txflow_encryption__control";
    if (d == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    zaz_device* b = &d->base;
    if (zaz_device_get_encryption_scheme(b) == 0 || tx_flow_count(b) == 0) {
        return VEL_ERR_SUCCESS;
    }
    vel_error_t remembered = VEL_ERR_SUCCESS;
    for (uint16_t i = 0; i < tx_flow_count(b); ++i) {
        sape_txflow* f = sape_tx(b->txflows[i]);
        if (f->session == nullptr) {
            continue;
        }
        const vel_error_t updated = follow_session(
            f->session, &f->base.config->encryption, zaz_txflow_encryption_compare,
            [&](const zaz_flow_encryption* block) {
                return sape_device_set_txflow_encryption_config(d, i, block);
            },
            [&] {
                vel_log(b->log, VEL_LOGLEVEL_ERROR,
                        "%s: Failed to update encryption metadata for TX flow %d\n", fn,
                        static_cast<int>(i));
            });
        remembered = remembered != VEL_ERR_SUCCESS ? remembered : updated;
        bool needs = false;
        if (encryption_session__needs_advert(f->session, &needs) == VEL_ERR_SUCCESS && needs) {
            vel_error_t err = send_txflow_skey_notification(d, f);
            remembered = remembered != VEL_ERR_SUCCESS ? remembered : err;
        }
    }
    return remembered;
}

vel_error_t sape_device_process_rxflow_encryption__control(sape_device* d,
                                                           const sape_step_time* time) {
    static const char* const fn = "sape_device_process_rxflow_encryption__control";
    if (d == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    zaz_device* b = &d->base;
    if (zaz_device_get_encryption_scheme(b) == 0) {
        return VEL_ERR_SUCCESS;
    }
    vel_error_t remembered = zaz_device_transfer_encryption_session_params__control(
        b, zaz_device_get_interlock_timeout(b));
    for (uint16_t i = 0; i < rx_flow_count(b); ++i) {
        sape_rxflow* f = sape_rx(b->rxflows[i]);
        if (f->session == nullptr) {
            continue;
        }
        pelix_media_session_data_aes256_t slots[ZAZ_ENCRYPTION_NUM_SLOTS]{};
        encryption_session__get_session_data(f->session, slots);
        for (uint8_t s = 0; s < ZAZ_ENCRYPTION_NUM_SLOTS; ++s) {
            if (b->session_params_control[s] == nullptr) {
                continue;
            }
            // Filled by a receive handler from a transmitter's datagram: the
            // key id goes to the manager only with its terminator in place.
            pelix_media_session_params_aes256_t report = b->session_params_control[s][i];
            report.flow_key_id[PELIX_MEDIA_FLOW_KEY_ID_SIZE - 1] = '\0';
            if (report.session_key_id == 0) {
                if (slots[s].valid != 0) {
                    encryption_session__invalidate_slot(f->session, s);
                }
            } else if (report.session_key_id != slots[s].params.session_key_id) {
                vel_error_t err = encryption_session_manager__set_session_params(
                    d->settings.session_manager, f->session, s, &report);
                if (err != VEL_ERR_SUCCESS) {
                    vel_log(b->log, VEL_LOGLEVEL_WARNING,
                            "%s: No session key for RX flow %d slot %u yet: %s\n", fn,
                            static_cast<int>(i), static_cast<unsigned>(s), vel_error_get_name(err));
                }
            }
        }
        pelix_media_wipe(slots, sizeof slots);
        const vel_error_t updated = follow_session(
            f->session, &f->base.config->encryption, zaz_rxflow_encryption_compare,
            [&](const zaz_flow_encryption* block) {
                return sape_device_set_rxflow_encryption_config(d, i, block);
            },
            [&] {
                vel_log(b->log, VEL_LOGLEVEL_ERROR,
                        "%s: Failed to update rxflow encryption metadata for flow %d\n", fn,
                        static_cast<int>(i));
            });
        remembered = remembered != VEL_ERR_SUCCESS ? remembered : updated;
        vel_error_t err = send_rxflow_skey_query(d, f, time);
        remembered = remembered != VEL_ERR_SUCCESS ? remembered : err;
    }
    return remembered;
}

vel_error_t sape_device_update_signal_presence_subsample__control(sape_device* d) {
    if (d == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    zaz_device* b = &d->base;
    sape_channel_buffers* view = d->channel_buffers;
    const uint32_t L = sape_channel_buffers_get_length_samples(view);
    uint32_t I = sape_channel_buffers_get_signal_presence_subsample_interval(view);
    I = I != 0 ? I : 479;
    if (L == 0) {
        return VEL_ERR_SUCCESS;
    }
    const uint16_t ntx = b->tx_peaks_control != nullptr ? zaz_device_num_txchannels(b) : 0;
    const uint16_t nrx = b->rx_peaks_control != nullptr ? zaz_device_num_rxchannels(b) : 0;
    for (uint16_t ch = 0; ch < ntx; ++ch) {
        b->tx_peaks_control[ch] = zaz_signal_presence_peak{};
    }
    for (uint16_t ch = 0; ch < nrx; ++ch) {
        b->rx_peaks_control[ch] = zaz_signal_presence_peak{};
    }
    const uint16_t benc = sape_channel_buffers_get_encoding(view);
    const uint32_t stride = sape_channel_buffers_get_sample_stride_bytes(view);
    if (stride < sizeof(uint32_t)) {
        return VEL_ERR_SUCCESS;  // no 32-bit rings to sample
    }
    auto sample = [&](bool tx, uint16_t ch, uint32_t p, zaz_signal_presence_peak* rec) {
        const uint16_t enc =
            benc != 0 ? benc
                      : (tx ? sape_channel_buffers_get_tx_channel_encoding(view, ch + 1u)
                            : sape_channel_buffers_get_rx_channel_encoding(view, ch + 1u));
        void* ring = nullptr;
        const vel_error_t err = tx ? sape_channel_buffers_get_tx_buffer(view, ch + 1u, &ring)
                                   : sape_channel_buffers_get_rx_buffer(view, ch + 1u, &ring);
        if (enc != 32 || err != VEL_ERR_SUCCESS || ring == nullptr) {
            return;
        }
        uint32_t bits = 0;
        std::memcpy(&bits, static_cast<const uint8_t*>(ring) + uint64_t{p} * stride, sizeof bits);
        rec->encoding = 32;
        const uint32_t m = magnitude(bits);
        rec->peak = m > rec->peak ? m : rec->peak;
    };
    uint32_t p = g_subsample_index.load(std::memory_order_relaxed);
    for (; p < L; p += I) {
        for (uint16_t ch = 0; ch < ntx; ++ch) {
            sample(true, ch, p, &b->tx_peaks_control[ch]);
        }
        for (uint16_t ch = 0; ch < nrx; ++ch) {
            sample(false, ch, p, &b->rx_peaks_control[ch]);
        }
    }
    // The phase carries over, so that the next second samples other positions.
    g_subsample_index.store(p - L, std::memory_order_relaxed);
    return VEL_ERR_SUCCESS;
}

void sape_device_drain_thread_logs__control(sape_device* d) {
    if (d == nullptr) {
        return;
    }
    zaz_device* b = &d->base;
    for (uint32_t i = 0; i < b->num_threads; ++i) {
        sape_thread* t = sape_thr(b->threads[i]);
        if (t->log_ring != nullptr) {
            char who[48];
            std::snprintf(who, sizeof who, "processing thread %u", static_cast<unsigned>(i));
            sape_log_ring_drain(t->log_ring, b->log, who);
        }
    }
}

vel_error_t sape_device_notify__control(sape_device* d, const sape_step_time* time,
                                        uint32_t* updated) {
    if (d == nullptr || time == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    sape_device_drain_thread_logs__control(d);
    if (d->settings.suppression_follows_clock != 0) {
        // Audio stays off while the clock is not in sync or the owner asks.
        const uint32_t suppressed = d->suppress_audio.load(std::memory_order_relaxed) != 0 ||
                                            !has(time, SAPE_STEP_TIME_SYNC)
                                        ? 1
                                        : 0;
        d->audio_suppressed.store(suppressed, std::memory_order_relaxed);
    }
    const uint32_t second = has(time, SAPE_STEP_TIME_BUFFER_NS) ? time->buffer_seconds
                            : has(time, SAPE_STEP_TIME_NETWORK) ? time->network_time.seconds
                                                                : 0;
    sape_device_recv_txflow_keepalives__control(d);
    // A lost keepalive goes out again at the next period.
    (void)sape_device_send_rxflow_keepalives__control(d);
    sape_device_recv_txflow_back_channel__control(d);
    if (d->transports[ZAZ_TRANSPORT_VTPV3].active != 0) {
        // Notifications the receive flows' processing threads set aside are
        // parsed here, off the real-time threads; the key transfer below
        // then brings what they carried back. A notification refused here
        // was a peer's bad datagram: counted and logged by the transport,
        // not a failure of this device's step.
        sape_vtpv3_process_rx_metadata__control(d);
    }

    // An encryption failure is reported, but it does not hold back the
    // other direction's keys or the statuses: a flow whose advert or query
    // cannot go out (a dead network) would otherwise stop every report of
    // the device for as long as it lasts.
    vel_error_t failed = sape_device_process_txflow_encryption__control(d);
    const vel_error_t rx = sape_device_process_rxflow_encryption__control(d, time);
    failed = failed != VEL_ERR_SUCCESS ? failed : rx;

    uint32_t done = 0;
    const vel_error_t err = transfer_once_per_second(d, second, &done);
    if (updated != nullptr &&
        (done != 0 || (failed == VEL_ERR_SUCCESS && err == VEL_ERR_SUCCESS))) {
        *updated = done;
    }
    return failed != VEL_ERR_SUCCESS ? failed : err;
}
