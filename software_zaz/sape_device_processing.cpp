// The packet engine's processing step: one call per period on each
// processing thread. Nothing here allocates, locks or blocks; sockets are
// non-blocking and every loop is bounded (the catch-up window for transmit
// and, per socket, for receive; 64 samples for presence).
#include <cstdio>
#include <cstring>

#include "platform/vel_log.h"
#include "software_zaz/sape_thread_log.h"
#include "software_zaz/sape_device.h"
#include "software_zaz/sape_rtp.h"
#include "software_zaz/sape_vtp.h"

namespace {

constexpr uint32_t kCatchUpPackets = 10;
constexpr uint32_t kPresenceWindow = 64;
constexpr uint8_t kKeepalive[10] = {'K', 'E', 'E', 'P', 'A', 'L', 'I', 'V', 'E', 0};

// The catch-up window in samples: ten packets or ten milliseconds, whichever
// is longer, so that a flow of one-frame packets at 1 ms steps is never
// taken for one that fell behind.
int64_t catch_up_threshold(uint32_t fpp, uint32_t rate) {
    const int64_t packets = int64_t{kCatchUpPackets} * fpp;
    const int64_t time = rate / 100;
    return packets > time ? packets : time;
}

// The most packets of fpp frames one step handles for one flow or socket:
// the window's worth, and the two a step's jitter adds.
uint64_t catch_up_packets(uint32_t fpp, uint32_t rate) {
    return static_cast<uint64_t>(catch_up_threshold(fpp, rate)) / fpp + 2;
}

bool has(const sape_step_time* t, uint32_t flag) {
    return t != nullptr && (t->flags & flag) != 0;
}

uint32_t share_end(const zaz_thread_share& s, uint16_t n) {
    return s.end < n ? s.end : n;
}

// An empty descriptor without clearing the whole address record: a 128-byte
// clear per packet costs more than the rest of the descriptor's handling. The
// address's length, family and IPv4 part are cleared, so a receive that
// leaves it unwritten still yields the zero address.
inline void init_packet(sape_packet* p) {
    std::memset(&p->peer, 0, sizeof(vel_sockaddr_inet));
    p->reserved = 0;
    p->length = 0;
    p->data = nullptr;
}

sape_device* dev_of(zaz_thread* t) {
    return sape_dev(t->device);
}

void zero_rx_state(sape_rxflow* f) {
    for (auto& n : f->net) {
        n.peer = vel_sockaddr{};
        n.keepalive_target = 0;
        n.next_keepalive = pelix_sampletime{};
        n.accepted_packets = 0;
        n.dropped_packets = 0;
    }
}

void zero_tx_state(sape_txflow* f) {
    for (auto& n : f->net) {
        n.sending_enabled = 0;
        n.keepalive_expected = 0;
        n.last_keepalive_time = pelix_sampletime{};
        n.last_keepalive_ticks = 0;
        n.transient_send_errors = 0;
    }
}

void clear_timing(sape_txflow* f);

void rebuild_socket_list(zaz_thread* thread) {
    sape_device* d = dev_of(thread);
    zaz_device* b = &d->base;
    sape_socket_list* list = sape_thr(thread)->sockets;
    if (list == nullptr) {
        return;
    }
    for (uint32_t i = 0; i < list->count; ++i) {
        sape_socket_set_invalid(list->entries[i].socket);
    }
    list->count = 0;
    auto add = [&](uint32_t dir, uint16_t flow, uint16_t net, void* rec, SapeSocketWrapper* s) {
        if (list->count < list->capacity) {
            sape_socket_entry& e = list->entries[list->count++];
            e.direction = dir;
            e.flow = flow;
            e.network = net;
            e.flow_record = rec;
            e.transport_context = nullptr;
            e.status = nullptr;
            if (dir == ZAZ_DIRECTION_RX) {
                e.transport_context =
                    sape_rxcfg(static_cast<sape_rxflow*>(rec)->base.config)->transport_context;
                e.status = zaz_rxflow_processing_status_on_network(b, flow, net);
            }
            sape_socket_copy(s, e.socket);
        }
    };
    if (d->settings.tx_keepalives_on_control == 0 && b->txflows != nullptr) {
        for (uint32_t i = thread->tx.first; i < share_end(thread->tx, zaz_device_num_txflows(b));
             ++i) {
            sape_txflow* f = sape_tx(b->txflows[i]);
            const zaz_txflow_config* c = f->base.config;
            for (uint16_t n = 0; n < c->num_networks && n < b->permanent_limits.num_networks; ++n) {
                SapeSocketWrapper* s = sape_txnet(c->networks[n])->socket;
                if (!sape_socket_is_invalid(s) &&
                    !vel_sockaddr_is_multicast(&c->networks[n]->address)) {
                    add(ZAZ_DIRECTION_TX, static_cast<uint16_t>(i), n, f, s);
                }
            }
        }
    }
    if (d->settings.rx_sockets_polled_elsewhere == 0 && b->rxflows != nullptr) {
        for (uint32_t i = thread->rx.first; i < share_end(thread->rx, zaz_device_num_rxflows(b));
             ++i) {
            sape_rxflow* f = sape_rx(b->rxflows[i]);
            const zaz_rxflow_config* c = f->base.config;
            for (uint16_t n = 0; n < c->num_networks && n < b->permanent_limits.num_networks; ++n) {
                SapeSocketWrapper* s = sape_rxnet(c->networks[n])->socket;
                if (!sape_socket_is_invalid(s)) {
                    add(ZAZ_DIRECTION_RX, static_cast<uint16_t>(i), n, f, s);
                }
            }
        }
    }
}

void clear_timing(sape_txflow* f) {
    f->timing = sape_tx_timing{};
}

// A send that failed on one network: false when it stops the network.
bool take_send_error(zaz_thread* thread, sape_txflow* f, uint16_t n, vel_error_t err) {
    static const char* const fn = "sape_device_send_txflow_packet__processing";
    sape_txflow_config* c = sape_txcfg(f->base.config);
    sape_tx_network_state& ns = f->net[n];
    sape_txflow_network* rec = sape_txnet(c->base.networks[n]);
    const vel_sockaddr* dest = &rec->base.address;
    const bool multicast = vel_sockaddr_is_multicast(dest);
    if (err == VEL_ERR_CONNREFUSED && !multicast) {
        return true;  // the receiver's port is closed for now; keep sending
    }
    if (err == VEL_ERR_NOBUFS || err == VEL_ERR_TIMEDOUT) {
        // A full send queue passes; switching the network off for it
        // would silence the flow until it is configured again.
        ++ns.transient_send_errors;
        return true;
    }
    char text[64];
    if (multicast) {
        vel_sockaddr_to_string(dest, text, sizeof text);
    } else {
        vel_sockaddr peer{};
        sape_socket_get_peer_name(rec->socket, &peer);
        vel_sockaddr_to_string(&peer, text, sizeof text);
    }
    vel_log(sape_thread_log(thread), VEL_LOGLEVEL_ERROR,
            "%s(%u.%u): error sending packet: %u(%s). %s=%s", fn, f->base.index, n,
            static_cast<unsigned>(err), vel_error_get_name(err), multicast ? "dest" : "peer", text);
    ns.sending_enabled = 0;
    zaz_device_set_flow_status__processing(thread, ZAZ_DIRECTION_TX, f->base.index, n,
                                           ZAZ_FLOW_STATUS_ERROR_INTERNAL);
    return false;
}

// Sends what waits in one network's batch: one system call for all of it
// unless a datagram fails, which is handled as a single send's failure
// would be; after one that stops the network the rest are dropped, as they
// would not have been built.
void flush_network(zaz_thread* thread, sape_txflow* f, uint16_t n) {
    sape_tx_batch* batch = dev_of(thread)->tx_batch;
    const uint32_t total = batch->count[n];
    batch->count[n] = 0;
    SapeSocketWrapper* socket = sape_txnet(f->base.config->networks[n])->socket;
    for (uint32_t i = 0; i < total;) {
        uint32_t sent = 0;
        const vel_error_t err =
            sape_socket_send_batch(socket, &batch->datagrams[n][i], total - i, &sent);
        i += sent;
        if (err == VEL_ERR_SUCCESS) {
            if (sent == 0) {
                return;
            }
            continue;
        }
        if (!take_send_error(thread, f, n, err)) {
            return;
        }
        ++i;
    }
}

// What every pass of one transmit flow in a step shares, looked up once.
struct tx_flow_step {
    sape_device* d;
    sape_txflow* f;
    sape_txflow_config* c;
    sape_tx_batch* batch;  // null with the device's packet hooks
    uint64_t now;          // the counter now, 0 when not known
    // The transport writes the same bytes for every network of a packet
    // time (VTP, RTP): one network's packet is built, the others' copied.
    bool same_on_every_network;
    uint16_t networks;  // of the configuration, within the device's
    const vel_sockaddr* dest[ZAZ_MAX_NETWORKS];
    bool multicast[ZAZ_MAX_NETWORKS];
    bool addressed[ZAZ_MAX_NETWORKS];  // the device has an IPv4 address there
};

tx_flow_step tx_step_of(zaz_thread* thread, sape_txflow* f, const sape_step_time* time) {
    sape_device* d = dev_of(thread);
    sape_txflow_config* c = sape_txcfg(f->base.config);
    const bool hooked =
        d->acquire_packet != nullptr || d->send_packet != nullptr || d->release_packet != nullptr;
    tx_flow_step s{};
    s.d = d;
    s.f = f;
    s.c = c;
    s.batch = hooked ? nullptr : d->tx_batch;
    s.now = has(time, SAPE_STEP_TIME_COUNTER_NOW) ? time->counter_now : 0;
    s.same_on_every_network =
        s.batch != nullptr && (c->packet_handler == sape_vtp_tx_packet_handler_audio_kernel ||
                               c->packet_handler == sape_rtp_tx_packet_handler_audio_kernel);
    s.networks = c->base.num_networks < d->base.permanent_limits.num_networks
                     ? c->base.num_networks
                     : d->base.permanent_limits.num_networks;
    if (s.networks > ZAZ_MAX_NETWORKS) {
        s.networks = ZAZ_MAX_NETWORKS;
    }
    for (uint16_t n = 0; n < s.networks; ++n) {
        s.dest[n] = &sape_txnet(c->base.networks[n])->base.address;
        s.multicast[n] = vel_sockaddr_is_multicast(s.dest[n]);
        s.addressed[n] = zaz_device_ipv4_address_on_network(&d->base, n) != 0;
    }
    return s;
}

// The packet one network of a pass built, for the pass's other networks.
struct tx_built {
    const uint8_t* data;  // null: none yet
    uint64_t length;
};

// One packet on one network of a due flow: built into the network's batch
// (or copied there from the packet another network of the same pass built,
// *built), or, with the device's packet hooks, acquired, built and sent at
// once.
void send_on_network(zaz_thread* thread, const tx_flow_step& s, uint16_t n, tx_built* built) {
    static const char* const fn = "sape_device_send_txflow_packet__processing";
    sape_device* d = s.d;
    sape_txflow* f = s.f;
    sape_txflow_config* c = s.c;
    const uint16_t flow = f->base.index;
    const uint32_t id = sape_flow_id(flow, n);
    sape_tx_network_state& ns = f->net[n];
    sape_txflow_network* rec = sape_txnet(c->base.networks[n]);
    auto disable = [&](const char* what, vel_error_t e) {
        vel_log(sape_thread_log(thread), VEL_LOGLEVEL_ERROR, "%s(%u.%u): %s: %u(%s)\n", fn, flow, n,
                what, static_cast<unsigned>(e), vel_error_get_name(e));
        ns.sending_enabled = 0;
        zaz_device_set_flow_status__processing(thread, ZAZ_DIRECTION_TX, flow, n,
                                               ZAZ_FLOW_STATUS_ERROR_INTERNAL);
    };
    sape_tx_batch* batch = s.batch;
    if (batch != nullptr && batch->count[n] == SAPE_BATCH) {
        flush_network(thread, f, n);
        if (ns.sending_enabled == 0) {
            return;
        }
    }
    sape_packet packet;
    vel_error_t err = VEL_ERR_SUCCESS;
    if (batch != nullptr && built != nullptr && built->data != nullptr) {
        packet.data = batch->packets[n][batch->count[n]];
        packet.length = built->length;
        std::memcpy(packet.data, built->data, static_cast<size_t>(built->length));
    } else {
        init_packet(&packet);
        if (d->acquire_packet != nullptr) {
            err = d->acquire_packet(d, id, &packet);
            if (err != VEL_ERR_SUCCESS) {
                disable("error acquiring packet", err);
                return;
            }
        } else {
            packet.data = batch != nullptr ? batch->packets[n][batch->count[n]] : d->tx_packet;
            packet.length = SAPE_PACKET_CAPACITY;
        }
        err = c->packet_handler(&packet, id, &f->timing, c->transport_context);
        if (err == VEL_ERR_SUCCESS && built != nullptr) {
            built->data = packet.data;
            built->length = packet.length;
        }
    }
    if (err != VEL_ERR_SUCCESS) {
        disable("error preparing packet", err);
    } else if (d->min_packet_gap_ticks != 0 &&
               s.now < rec->last_send_ticks + d->min_packet_gap_ticks) {
        // Held back by the packet-rate limit.
    } else {
        const vel_sockaddr* dest = s.dest[n];
        if (batch != nullptr) {
            // Sent with the rest of this step's packets of the socket.
            batch->datagrams[n][batch->count[n]++] = Pelix::Platform::Datagram{
                packet.data, static_cast<size_t>(packet.length),
                s.multicast[n] ? const_cast<vel_sockaddr*>(dest) : nullptr};
        } else {
            size_t len = static_cast<size_t>(packet.length);
            if (d->send_packet != nullptr) {
                err = d->send_packet(d, id, &packet);
            } else if (s.multicast[n]) {
                err = sape_socket_sendto(rec->socket, packet.data, &len, dest);
            } else {
                err = sape_socket_send(rec->socket, packet.data, &len);
            }
            if (err != VEL_ERR_SUCCESS) {
                take_send_error(thread, f, n, err);
            }
        }
        rec->last_send_ticks = s.now;
    }
    if (d->release_packet != nullptr) {
        d->release_packet(d, id, &packet);
    }
}

void rx_keepalives(zaz_thread* thread, sape_rxflow* f, const sape_step_time* time) {
    sape_device* d = dev_of(thread);
    const zaz_rxflow_config* c = f->base.config;
    if (!has(time, SAPE_STEP_TIME_NETWORK)) {
        return;
    }
    const uint32_t R = zaz_device_get_samplerate(&d->base);
    const pelix_sampletime now = time->network_time;
    for (uint16_t n = 0; n < c->num_networks && n < ZAZ_MAX_NETWORKS; ++n) {
        sape_rx_network_state& ns = f->net[n];
        if (ns.keepalive_target == 0 || sape_sampletime_diff(now, ns.next_keepalive, R) < 0) {
            continue;
        }
        if (vel_sockaddr_is_zero_addr(&ns.peer)) {
            continue;  // nobody to keep alive yet
        }
        if (d->settings.rx_keepalives_on_control == 0) {
            size_t len = sizeof kKeepalive;
            // A lost keepalive goes out again next period.
            (void)sape_socket_sendto(sape_rxnet(c->networks[n])->socket, kKeepalive, &len,
                                     &ns.peer);
            ++ns.keepalives_sent;
        } else {
            ns.keepalives_requested.fetch_add(1, std::memory_order_release);
        }
        ns.next_keepalive = R != 0 ? sape_sampletime_add(now, R / 4, R) : now;
    }
}

void tx_keepalive_watch(zaz_thread* thread, sape_txflow* f, const sape_step_time* time) {
    sape_device* d = dev_of(thread);
    const zaz_txflow_config* c = f->base.config;
    if (!zaz_txflow_is_configured(c)) {
        return;
    }
    const uint32_t R = zaz_device_get_samplerate(&d->base);
    const bool counter = has(time, SAPE_STEP_TIME_COUNTER_NOW);
    const bool net = has(time, SAPE_STEP_TIME_NETWORK);
    for (uint16_t n = 0; n < c->num_networks && n < ZAZ_MAX_NETWORKS; ++n) {
        sape_tx_network_state& ns = f->net[n];
        if (ns.sending_enabled == 0 || ns.keepalive_expected == 0) {
            continue;
        }
        if (d->settings.tx_keepalives_on_control == 1) {
            const uint32_t received = ns.keepalives_received.load(std::memory_order_acquire);
            if (received != ns.keepalives_taken) {
                ns.keepalives_taken = received;
                if (counter) {
                    ns.last_keepalive_ticks = time->counter_now;
                }
                if (net) {
                    ns.last_keepalive_time = time->network_time;
                }
            }
        }
        bool fresh = false;
        if (counter) {
            const uint64_t rate = d->settings.counter_rate;
            const uint64_t threshold =
                time->counter_now > rate ? time->counter_now - rate : time->counter_now;
            fresh = ns.last_keepalive_ticks > threshold;
        }
        if (!fresh && net) {
            pelix_sampletime limit = time->network_time;
            limit.seconds = limit.seconds > 0 ? limit.seconds - 1 : 0;
            fresh = sape_sampletime_diff(ns.last_keepalive_time, limit, R) > 0;
        }
        if (!fresh) {
            zaz_device_set_flow_status__processing(thread, ZAZ_DIRECTION_TX, f->base.index, n,
                                                   ZAZ_FLOW_STATUS_ERROR_KEEPALIVE);
        }
    }
}

bool ring_offset(sape_device* d, const sape_step_time* time, uint32_t* out) {
    if (!has(time, SAPE_STEP_TIME_NETWORK)) {
        return false;
    }
    return sape_channel_buffers_get_network_time_offset_samples__processing(
               d->channel_buffers, &time->network_time, out) == VEL_ERR_SUCCESS;
}

// The receive thread, before it writes to any receive ring in this step:
// while another thread's transmit flows read them, it publishes the step,
// busy, and takes in where that thread reads up to, which its writes keep
// clear of from now on (sape_rx_read_guard). A step without network time
// publishes no time: the transmit step then reads nothing until the next.
void rx_step_begin(zaz_thread* thread, const sape_step_time* time) {
    sape_device* d = dev_of(thread);
    sape_thread* t = sape_thr(thread);
    t->rx_apart = 0;
    if (thread->receive == 0 || d->rx_rings_read_elsewhere.load(std::memory_order_acquire) == 0) {
        return;
    }
    const uint32_t rate = zaz_device_get_samplerate(&d->base);
    t->rx_apart = 1;
    t->rx_min_lead = sape_rx_read_guard(rate);
    t->rx_word = has(time, SAPE_STEP_TIME_NETWORK) ? sape_time_word(time->network_time) : 0;
    d->rx_step.store(t->rx_word | SAPE_RX_STEP_BUSY, std::memory_order_seq_cst);
    const uint64_t end = d->tx_read_end.load(std::memory_order_seq_cst);
    if (t->rx_word != 0 && end != 0 && rate != 0) {
        const int64_t ahead =
            sape_sampletime_diff(sape_time_of_word(end), time->network_time, rate);
        if (ahead > int64_t{t->rx_min_lead}) {
            t->rx_min_lead = ahead < int64_t{UINT32_MAX} ? static_cast<uint32_t>(ahead) : UINT32_MAX;
        }
    }
}

// After the step's last write to a receive ring: the transmit step may read
// up to where it reads, as what this step wrote is visible with the word
// (release). Only the step's own word loses its mark: one the control
// thread has set since stays until the next step.
void rx_step_end(zaz_thread* thread) {
    sape_thread* t = sape_thr(thread);
    if (t->rx_apart == 0) {
        return;
    }
    t->rx_apart = 0;
    uint64_t mine = t->rx_word | SAPE_RX_STEP_BUSY;
    dev_of(thread)->rx_step.compare_exchange_strong(mine, t->rx_word, std::memory_order_release,
                                                    std::memory_order_relaxed);
}

// Ends the receive step however the step ends.
struct rx_step_scope {
    zaz_thread* thread;
    rx_step_scope(zaz_thread* t, const sape_step_time* time) : thread(t) { rx_step_begin(t, time); }
    ~rx_step_scope() { rx_step_end(thread); }
    rx_step_scope(const rx_step_scope&) = delete;
    rx_step_scope& operator=(const rx_step_scope&) = delete;
};

// Whether the transmit step may read the packet that ends at `end` from the
// receive rings now: it publishes that end first, then looks at the receive
// step. An idle step has written all it will there (the load acquires it),
// a busy one writes nothing before its time plus the guard.
bool rx_rings_readable(sape_device* d, pelix_sampletime end, uint32_t rate) {
    d->tx_read_end.store(sape_time_word(end), std::memory_order_seq_cst);
    const uint64_t step = d->rx_step.load(std::memory_order_seq_cst);
    if ((step & SAPE_RX_STEP_BUSY) == 0) {
        return true;
    }
    const uint64_t head = step & ~SAPE_RX_STEP_BUSY;
    return head != 0 &&
           sape_sampletime_diff(end, sape_time_of_word(head), rate) <= sape_rx_read_guard(rate);
}

// The transmit thread, at its step, before it reads: where it reads from
// and up to. Its flows read no earlier than their catch-up window before
// now (a flow further behind starts again at the time then current), and
// up to now at most.
void publish_tx_reads(zaz_thread* thread, const sape_step_time* time, uint32_t tx_end) {
    sape_device* d = dev_of(thread);
    zaz_device* b = &d->base;
    const uint32_t rate = zaz_device_get_samplerate(b);
    if (!has(time, SAPE_STEP_TIME_NETWORK) || rate == 0) {
        return;
    }
    int64_t window = 0;
    for (uint32_t i = thread->tx.first; i < tx_end; ++i) {
        const zaz_txflow_config* c = b->txflows[i]->config;
        if (zaz_txflow_is_configured(c)) {
            const int64_t w = catch_up_threshold(c->fpp != 0 ? c->fpp : 1, rate);
            window = w > window ? w : window;
        }
    }
    const pelix_sampletime& now = time->network_time;
    const int64_t from = int64_t{now.seconds} * rate + now.samples - window;
    const uint64_t floor =
        from > 0 ? sape_time_word(pelix_sampletime{static_cast<uint32_t>(from / rate),
                                                   static_cast<uint32_t>(from % rate)})
                 : 1;  // the earliest time there is (0 would say nothing)
    d->tx_read_floor.store(floor, std::memory_order_release);
    d->tx_read_end.store(sape_time_word(now), std::memory_order_seq_cst);
}

// One direction's rings for a step that visits every channel; none while
// the buffers are not connected. Channels from 0 here.
struct step_rings {
    void* const* at = nullptr;
    uint32_t count = 0;
    uint8_t* operator[](uint32_t ch) const {
        return ch < count ? static_cast<uint8_t*>(at[ch]) : nullptr;
    }
};

step_rings rings_of(const sape_channel_buffers* view, bool tx) {
    step_rings r;
    const vel_error_t err = tx ? sape_channel_buffers_get_tx_rings(view, &r.at, &r.count)
                               : sape_channel_buffers_get_rx_rings(view, &r.at, &r.count);
    return err == VEL_ERR_SUCCESS ? r : step_rings{};
}

void rx_loopback(zaz_thread* thread, const sape_step_time* time) {
    sape_device* d = dev_of(thread);
    zaz_device* b = &d->base;
    const uint32_t L = sape_channel_buffers_get_length_samples(d->channel_buffers);
    uint32_t P = 0;
    if (L == 0 || !ring_offset(d, time, &P)) {
        return;
    }
    uint32_t S = d->rx_loopback_position % L;
    uint32_t N = (P + L - S) % L;
    if (d->settings.silence_enabled != 0) {
        // The transmit rings are cleared up to the silence head, P less the
        // delay, by the thread that clears transmit silence (the other one
        // when there are two). The copy reads only the newest half of the
        // delay; a copy that fell further behind (its first step, a stall)
        // starts again at that window's far end.
        const uint32_t window = (d->silence_head_delay.load(std::memory_order_relaxed) % L) / 2;
        if (N > window) {
            S = (P + L - window) % L;
            N = window;
        }
    }
    if (d->tx_clearing_follows_loopback != 0) {
        // A window alone does not keep the two apart once one thread's step
        // lags the other's by half the delay. The clearing goes no further
        // than what this copy has published as read, so it may be at work
        // from its own published position up to ours and nowhere else; a
        // copy that would touch that span (after a jump of the time) waits
        // for a later step. The acquire orders the clearing of earlier laps
        // before this copy.
        const uint32_t cleared = d->tx_silence_cleared.load(std::memory_order_acquire) % L;
        const uint32_t busy = (d->rx_loopback_position % L + L - cleared) % L;
        const uint32_t from = (S + L - cleared) % L;
        if (busy != 0 && (from < busy || uint64_t{from} + N > L)) {
            return;
        }
    }
    const uint32_t lat = d->rx_loopback_latency.load(std::memory_order_relaxed) % L;
    const sape_thread* me = sape_thr(thread);
    if (me->rx_apart != 0) {
        // Another thread's transmit flows read the receive rings: a copy
        // lands at least this step's least lead ahead of now, so only the
        // newest latency-less-lead samples can go; older ones are too late.
        const uint32_t lead = me->rx_min_lead;
        const uint32_t window = lat > lead ? lat - lead : 0;
        if (N > window) {
            S = (P + L - window) % L;
            N = window;
        }
    }
    const uint32_t stride = sape_channel_buffers_get_sample_stride_bytes(d->channel_buffers);
    for (uint32_t ch = 0; b->rxchannels != nullptr && ch < zaz_device_num_rxchannels(b); ++ch) {
        const uint16_t txc = zaz_rxchannel_get_tx_loopback_index(b->rxchannels[ch]);
        if (txc == ZAZ_NO_CHANNEL) {
            continue;
        }
        void* src = nullptr;
        void* dst = nullptr;
        if (sape_channel_buffers_get_tx_buffer(d->channel_buffers, txc + 1u, &src) != 0 ||
            sape_channel_buffers_get_rx_buffer(d->channel_buffers, ch + 1u, &dst) != 0 ||
            src == nullptr || dst == nullptr) {
            return;  // a missing ring: try again next step from the same place
        }
        auto* s8 = static_cast<uint8_t*>(src);
        auto* d8 = static_cast<uint8_t*>(dst);
        uint32_t done = 0;
        while (done < N) {
            const uint32_t si = (S + done) % L;
            const uint32_t di = (S + lat + done) % L;
            uint32_t run = N - done;
            run = run < L - si ? run : L - si;
            run = run < L - di ? run : L - di;
            std::memcpy(d8 + uint64_t{di} * stride, s8 + uint64_t{si} * stride,
                        uint64_t{run} * stride);
            done += run;
        }
        sape_device_mark_rx_written__processing(d, static_cast<uint16_t>(ch + 1), (S + lat) % L, N,
                                                L);
    }
    d->rx_loopback_position = (S + N) % L;
    // Release: the clearing thread clears these samples only after the copy.
    d->rx_loopback_read.store(d->rx_loopback_position, std::memory_order_release);
}

// Clears what has been played out behind the silence head. Other threads
// touch the same rings only ahead of it: the receive loopback reads the
// transmit rings within half the delay of now, and the clearing of those
// goes no further than the loopback has published as read (rx_loopback);
// with I/O loopback on two threads the transmit thread reads the receive
// rings at its packets' times, and their clearing goes no further back than
// it has published it may still read (tx_read_floor), however far it lags.
// The receive flows and the loopback write ahead of now, by their latency;
// only a packet later than its latency lands behind it.
void silence(zaz_thread* thread, const sape_step_time* time) {
    sape_device* d = dev_of(thread);
    zaz_device* b = &d->base;
    const uint32_t L = sape_channel_buffers_get_length_samples(d->channel_buffers);
    uint32_t P = 0;
    if (L == 0 || !ring_offset(d, time, &P)) {
        return;
    }
    const uint32_t delay = d->silence_head_delay.load(std::memory_order_relaxed) % L;
    const uint32_t H = (P + L - delay) % L;
    const uint32_t stride = sape_channel_buffers_get_sample_stride_bytes(d->channel_buffers);
    // The acquire orders the other thread's loopback copy of what it has
    // published as read before the clearing of it.
    const bool wait_for_copy = d->tx_clearing_follows_loopback != 0;
    const uint32_t copied =
        wait_for_copy ? d->rx_loopback_read.load(std::memory_order_acquire) % L : 0;
    // How far the silence head has passed where the transmit thread may
    // still read the receive rings; the acquire orders its earlier reads
    // before this clearing.
    int64_t past_floor = 0;
    if (d->rx_rings_read_elsewhere.load(std::memory_order_acquire) != 0) {
        const uint64_t floor = d->tx_read_floor.load(std::memory_order_acquire);
        const uint32_t rate = zaz_device_get_samplerate(b);
        past_floor = floor == 0 || rate == 0
                         ? int64_t{L}
                         : sape_sampletime_diff(time->network_time, sape_time_of_word(floor), rate) -
                               int64_t{delay};
    }
    auto clear = [&](bool tx, uint32_t& S, uint32_t channels) {
        const uint32_t end = H >= S ? H : L;
        uint32_t span = end > S ? end - S : 0;
        if (tx && wait_for_copy) {
            const uint32_t ahead = (copied + L - S) % L;
            span = span < ahead ? span : ahead;
        }
        if (!tx && past_floor > 0) {
            const uint32_t pending = (H + L - S) % L;
            const uint32_t allowed =
                past_floor >= int64_t{pending} ? 0 : pending - static_cast<uint32_t>(past_floor);
            span = span < allowed ? span : allowed;
        }
        // The transmit rings are the driver's to write, out of our sight:
        // all of them are cleared. A receive ring only where it was written.
        const bool every = tx || d->settings.silence_every_ring != 0 || d->rx_unsilenced == nullptr;
        const step_rings rings = rings_of(d->channel_buffers, tx);
        for (uint32_t ch = 0; ch < channels; ++ch) {
            uint32_t n = span;
            if (!every) {
                uint32_t& pending = d->rx_unsilenced[ch];
                const uint32_t held = pending < L ? pending : L;
                n = held < span ? held : span;
                pending = held - n;
            }
            uint8_t* ring = n != 0 ? rings[ch] : nullptr;
            if (ring != nullptr) {
                std::memset(ring + uint64_t{S} * stride, 0, uint64_t{n} * stride);
            }
        }
        S = S + span == L ? 0 : S + span;
    };
    if (zaz_device_validate_processing_thread_scope_silence(thread, ZAZ_DIRECTION_TX) &&
        b->txchannels != nullptr) {
        clear(true, d->tx_silence_position, zaz_device_num_txchannels(b));
        // Release: a later lap's copy of these samples comes after this clearing.
        d->tx_silence_cleared.store(d->tx_silence_position, std::memory_order_release);
    }
    if (zaz_device_validate_processing_thread_scope_silence(thread, ZAZ_DIRECTION_RX) &&
        b->rxchannels != nullptr) {
        clear(false, d->rx_silence_position, zaz_device_num_rxchannels(b));
    }
}

// The ring lines this step touches first, fetched as it starts so that
// their misses overlap the rest of its work (fetched at the end of the step
// before, they are gone again when other work ran on the core in between):
// where each cleared ring's clearing goes on, and the samples the presence
// probe reads. The transmit handlers fetch their next packet's lines
// themselves. One period of samples at the current rate is what a step
// moves on.
void prefetch_step(zaz_thread* thread, bool send) {
    sape_device* d = dev_of(thread);
    zaz_device* b = &d->base;
    sape_channel_buffers* view = d->channel_buffers;
    const uint32_t L = sape_channel_buffers_get_length_samples(view);
    const uint32_t stride = sape_channel_buffers_get_sample_stride_bytes(view);
    if (L == 0 || stride == 0) {
        return;
    }
    constexpr uint32_t kLine = 64;
    const uint32_t step = zaz_device_get_samplerate(b) / 1000;
    // A span's lines, for writing.
    auto clearing = [&](uint8_t* ring, uint32_t at) {
        if (ring == nullptr || at >= L) {
            return;
        }
        const uint32_t n = step < L - at ? step : L - at;
        uint8_t* p = ring + uint64_t{at} * stride;
        for (uint64_t off = 0; off < uint64_t{n} * stride; off += kLine) {
            __builtin_prefetch(p + off, 1, 3);
        }
    };
    const bool silence = d->settings.silence_enabled != 0;
    if (silence && b->txchannels != nullptr &&
        zaz_device_validate_processing_thread_scope_silence(thread, ZAZ_DIRECTION_TX)) {
        const step_rings rings = rings_of(view, true);
        for (uint32_t ch = 0; ch < zaz_device_num_txchannels(b); ++ch) {
            clearing(rings[ch], d->tx_silence_position);
        }
    }
    if (silence && b->rxchannels != nullptr &&
        zaz_device_validate_processing_thread_scope_silence(thread, ZAZ_DIRECTION_RX)) {
        const step_rings rings = rings_of(view, false);
        for (uint32_t ch = 0; ch < zaz_device_num_rxchannels(b); ++ch) {
            if (d->rx_unsilenced == nullptr || d->rx_unsilenced[ch] != 0) {
                clearing(rings[ch], d->rx_silence_position);
            }
        }
    }
    if (send && d->nontx_peaks != nullptr && b->txchannels != nullptr &&
        sape_channel_buffers_get_signal_presence_mode(view) ==
            SAPE_SIGNAL_PRESENCE_MODE_TRANSPORT &&
        zaz_device_validate_processing_thread_scope_signal_presence(thread, ZAZ_DIRECTION_TX)) {
        const uint32_t I =
            sape_channel_buffers_get_signal_presence_transfer_check_interval(view) != 0
                ? sape_channel_buffers_get_signal_presence_transfer_check_interval(view)
                : 47;
        const uint32_t S = d->nontx_read_position < L ? d->nontx_read_position : 0;
        const step_rings rings = rings_of(view, true);
        for (uint32_t ch = 0; ch < zaz_device_num_txchannels(b); ++ch) {
            const uint8_t* ring = rings[ch];
            if (ring == nullptr || d->nontx_peaks[ch].encoding == 32) {
                continue;
            }
            for (uint32_t k = 0, i = S; k < step; k += I) {
                __builtin_prefetch(ring + uint64_t{i} * stride, 0, 3);
                i += I;
                i = i < L ? i : i % L;
            }
        }
    }
}

uint32_t magnitude(uint32_t bits) {
    return (bits & 0x80000000u) != 0 ? 0u - bits : bits;
}

// Transmit channels that no transmit flow sampled in this period.
vel_error_t nontx_presence(zaz_thread* thread, const sape_step_time* time) {
    sape_device* d = dev_of(thread);
    zaz_device* b = &d->base;
    sape_channel_buffers* view = d->channel_buffers;
    const uint32_t L = sape_channel_buffers_get_length_samples(view);
    if (L == 0 || b->txchannels == nullptr || d->nontx_peaks == nullptr) {
        return VEL_ERR_SUCCESS;
    }
    uint32_t P = 0;
    if (!has(time, SAPE_STEP_TIME_NETWORK)) {
        return VEL_ERR_SUCCESS;
    }
    vel_error_t err = sape_channel_buffers_get_network_time_offset_samples__processing(
        view, &time->network_time, &P);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    uint32_t S = d->nontx_read_position;
    const uint32_t Pp = P < d->nontx_last_position ? P + L : P;
    if (Pp <= S) {
        d->nontx_last_position = P;
        return VEL_ERR_SUCCESS;
    }
    if (Pp - S > kPresenceWindow) {
        S = Pp - kPresenceWindow;
    }
    if (S >= L) {
        S -= L;
    }
    const uint32_t count = Pp >= S ? Pp - S : Pp + L - S;
    const uint32_t I = sape_channel_buffers_get_signal_presence_transfer_check_interval(view) != 0
                           ? sape_channel_buffers_get_signal_presence_transfer_check_interval(view)
                           : 47;
    const uint16_t benc = sape_channel_buffers_get_encoding(view);
    uint32_t next = P;
    bool sampled = false;
    const step_rings rings = rings_of(view, true);
    for (uint32_t ch = 0; ch < zaz_device_num_txchannels(b); ++ch) {
        zaz_signal_presence_peak* rec = &d->nontx_peaks[ch];
        if (rec->encoding == 32) {
            continue;
        }
        const uint16_t enc =
            benc != 0 ? benc : sape_channel_buffers_get_tx_channel_encoding(view, ch + 1);
        const uint8_t* ring = rings[ch];
        if (enc != 32 || ring == nullptr) {
            continue;
        }
        const auto* s = reinterpret_cast<const uint32_t*>(ring);
        rec->encoding = 24;
        // i is (S + k) modulo L, stepped without a division per sample.
        uint32_t i = S;
        for (uint32_t k = 0; k < count; k += I) {
            rec->peak |= magnitude(s[i]);
            i += I;
            i = i < L ? i : i % L;
        }
        next = i;
        sampled = true;
    }
    d->nontx_read_position = sampled ? next : P;
    d->nontx_last_position = P;
    d->nontx_wrap = 0;
    return VEL_ERR_SUCCESS;
}

}  // namespace

void sape_device_thread_set_network_time_reset(zaz_thread* thread) {
    if (thread != nullptr) {
        sape_thr(thread)->network_time_reset_pending.store(1, std::memory_order_release);
    }
}

SapeSocketWrapper* sape_txflow_socket_on_network(const sape_txflow* f, uint32_t network) {
    const zaz_txflow_config* c = f->base.config;
    return network < c->num_networks ? sape_txnet(c->networks[network])->socket : nullptr;
}

SapeSocketWrapper* sape_rxflow_socket_on_network(const sape_rxflow* f, uint32_t network) {
    const zaz_rxflow_config* c = f->base.config;
    return network < c->num_networks ? sape_rxnet(c->networks[network])->socket : nullptr;
}

void sape_txflow_init_network_statuses(sape_txflow* f, const sape_step_time* time) {
    const zaz_txflow_config* c = f->base.config;
    zero_tx_state(f);
    for (uint16_t n = 0; n < c->num_networks && n < ZAZ_MAX_NETWORKS; ++n) {
        const vel_sockaddr* a = &c->networks[n]->address;
        sape_tx_network_state& ns = f->net[n];
        if (vel_sockaddr_is_multicast(a)) {
            ns.sending_enabled = 1;
        } else if (!vel_sockaddr_is_zero_addr(a)) {
            ns.sending_enabled = 1;
            ns.keepalive_expected = 1;
            ns.last_keepalive_ticks = has(time, SAPE_STEP_TIME_COUNTER_NOW) ? time->counter_now : 0;
            ns.last_keepalive_time =
                has(time, SAPE_STEP_TIME_NETWORK) ? time->network_time : pelix_sampletime{};
        }
        ns.keepalives_taken = ns.keepalives_received.load(std::memory_order_acquire);
    }
}

void sape_rxflow_init_network_statuses(sape_rxflow* f) {
    const zaz_rxflow_config* c = f->base.config;
    zero_rx_state(f);
    for (uint16_t n = 0; n < c->num_networks && n < ZAZ_MAX_NETWORKS; ++n) {
        const vel_sockaddr* a = &c->networks[n]->address;
        f->net[n].keepalive_target =
            !vel_sockaddr_is_multicast(a) && !vel_sockaddr_is_zero_addr(a) ? 1 : 0;
    }
}

vel_error_t zaz_device_set_flow_status__processing(zaz_thread* thread, uint32_t direction,
                                                   uint16_t flow, uint32_t network,
                                                   zaz_flow_status status) {
    if (thread == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    zaz_device* b = thread->device;
    if (b->num_threads == 0) {
        return zaz_device_set_flow_status__control(b, direction, flow, network, status, true);
    }
    // The encryption state follows the status: only an active flow can be
    // ready or waiting for its key.
    auto encryption_state = [](uint32_t st, bool encrypted, bool key) {
        if (st != ZAZ_FLOW_STATUS_ACTIVE) {
            return ZAZ_ENCRYPTION_STATE_NOT_ACTIVE;
        }
        return !encrypted || key ? ZAZ_ENCRYPTION_STATE_READY : ZAZ_ENCRYPTION_STATE_WAITING_KEY;
    };
    if (direction == ZAZ_DIRECTION_TX) {
        if (b->txflows == nullptr || flow >= zaz_device_num_txflows(b)) {
            return VEL_ERR_INVALIDPARAMETER;
        }
        zaz_txflow_status_entry* e = zaz_txflow_processing_status_on_network(b, flow, network);
        const zaz_txflow_config* c = b->txflows[flow]->config;
        const uint8_t slot = c->encryption.active_slot;
        const bool key = slot < ZAZ_ENCRYPTION_NUM_SLOTS && c->encryption.slots[slot].valid != 0;
        const uint32_t es = encryption_state(status, c->encrypted != 0, key);
        if (e->status != status || e->encryption_state != es) {
            e->status = status;
            e->encryption_state = es;
            thread->collecting_event_flags |= ZAZ_DEVICE_EVENT_TXFLOW_STATUSES_CHANGED;
        }
    } else {
        if (b->rxflows == nullptr || flow >= zaz_device_num_rxflows(b)) {
            return VEL_ERR_INVALIDPARAMETER;
        }
        zaz_rxflow_status_entry* e = zaz_rxflow_processing_status_on_network(b, flow, network);
        const uint32_t es =
            encryption_state(status, b->rxflows[flow]->config->encrypted != 0, e->key_ready != 0);
        if (e->status != status || e->encryption_state != es) {
            e->status = status;
            e->encryption_state = es;
            thread->collecting_event_flags |= ZAZ_DEVICE_EVENT_RXFLOW_STATUSES_CHANGED;
        }
    }
    return VEL_ERR_SUCCESS;
}

vel_error_t sape_device_pre_apply_interlocked_actions__processing(zaz_thread*,
                                                                  const zaz_interlocked_action*) {
    // The view measures no presence of its own (mode 4): nothing to fetch.
    return VEL_ERR_SUCCESS;
}

// The flow's packet-engine state and the socket list follow an action while
// the control thread still waits for it: once it is released it may zero the
// same records or close the sockets the old list shared.
vel_error_t sape_device_post_apply_interlocked_actions__processing(
    zaz_thread* thread, const zaz_interlocked_action* action) {
    if (thread == nullptr || action == nullptr) {
        return VEL_ERR_SUCCESS;
    }
    zaz_device* b = thread->device;
    const sape_step_time* time = sape_thr(thread)->applying;
    const bool tx = action->direction == ZAZ_DIRECTION_TX;
    switch (action->type) {
        case ZAZ_ACTION_INVALIDATE_FLOW:
            if (tx) {
                sape_txflow_reset_state(sape_tx(b->txflows[action->flow_index]));
            } else {
                sape_rxflow_reset_state(sape_rx(b->rxflows[action->flow_index]));
            }
            break;
        case ZAZ_ACTION_CONFIGURE_FLOW:
        case ZAZ_ACTION_FLOW_ADDRESS:
            if (tx) {
                sape_txflow_init_network_statuses(sape_tx(b->txflows[action->flow_index]), time);
            } else {
                sape_rxflow_init_network_statuses(sape_rx(b->rxflows[action->flow_index]));
            }
            break;
        case ZAZ_ACTION_FLOW_SLOTS:
        case ZAZ_ACTION_FLOW_ENCRYPTION:
            // A re-apply: the same stream under a new context. Only here, between
            // this thread's last packet from the old context and its first from
            // the new, is the old one's count final.
            if (tx) {
                sape_txflow_carry_stream(sape_dev(b), static_cast<uint16_t>(action->flow_index));
            }
            break;
        default:
            break;
    }
    if (action->type != ZAZ_ACTION_NONE) {
        rebuild_socket_list(thread);
    }
    return VEL_ERR_SUCCESS;
}

vel_error_t sape_device_apply_interlocked_actions__processing(zaz_thread* thread,
                                                              const sape_step_time* time) {
    const zaz_status_timestamp ts{time != nullptr ? time->buffer_seconds : 0,
                                  time != nullptr ? time->buffer_nanoseconds : 0};
    zaz_interlocked_action action{};
    sape_thr(thread)->applying = time;
    vel_error_t err = zaz_device_apply_interlocked_actions__processing(thread, &ts, &action);
    sape_thr(thread)->applying = nullptr;
    return err;
}

namespace {

vel_error_t build_due_packets(zaz_thread* thread, sape_txflow* f, const sape_step_time* time) {
    static const char* const fn = "sape_device_send_txflow_packet__processing";
    sape_device* d = dev_of(thread);
    zaz_device* b = &d->base;
    const uint32_t L = sape_channel_buffers_get_length_samples(d->channel_buffers);
    // Every due packet goes out in this step, up to the catch-up window: at
    // small frames per packet many fall due per period.
    const uint32_t rate = zaz_device_get_samplerate(b);
    const uint32_t fpp0 = f->base.config->fpp != 0 ? f->base.config->fpp : 1;
    const int64_t threshold = catch_up_threshold(fpp0, rate);
    const uint64_t passes = catch_up_packets(fpp0, rate);
    // Set before this thread took the action that pointed a flow at the
    // receive rings, cleared after the one that pointed it back.
    const bool rx_rings_elsewhere =
        d->rx_rings_read_elsewhere.load(std::memory_order_acquire) != 0;
    // The configuration stays as it is for the whole step.
    sape_txflow_config* c = sape_txcfg(f->base.config);
    if (!zaz_txflow_is_configured(&c->base)) {
        return VEL_ERR_SUCCESS;
    }
    if (c->packet_handler == nullptr) {
        vel_log(sape_thread_log(thread), VEL_LOGLEVEL_ERROR, "send_txflow_packet ERROR %s\n",
                vel_error_get_name(VEL_ERR_INVALIDSTATE));
        return VEL_ERR_INVALIDSTATE;
    }
    if (!has(time, SAPE_STEP_TIME_NETWORK)) {
        clear_timing(f);
        return VEL_ERR_SUCCESS;
    }
    const tx_flow_step step = tx_step_of(thread, f, time);
    for (uint64_t pass = 0; pass < passes; ++pass) {
        sape_tx_timing& tm = f->timing;
        if ((tm.flags & SAPE_TX_TIMING_TIME_SET) == 0) {
            tm.packet_time = time->network_time;
            tm.flags = SAPE_TX_TIMING_TIME_SET;
        }
        if (L == 0) {
            tm.flags &= ~SAPE_TX_TIMING_POSITION_VALID;
            tm.ring_position = 0;
        } else if ((tm.flags & SAPE_TX_TIMING_POSITION_VALID) == 0) {
            uint32_t pos = 0;
            if (sape_channel_buffers_get_network_time_offset_samples__processing(
                    d->channel_buffers, &tm.packet_time, &pos) == VEL_ERR_SUCCESS) {
                tm.ring_position = pos;
                tm.flags |= SAPE_TX_TIMING_POSITION_VALID;
            }
        }
        const uint32_t R = rate;
        if (R == 0) {
            vel_log(sape_thread_log(thread), VEL_LOGLEVEL_ERROR, "send_txflow_packet ERROR %s\n",
                    vel_error_get_name(VEL_ERR_INVALIDPARAMETER));
            return VEL_ERR_INVALIDPARAMETER;
        }
        const int64_t D = sape_sampletime_diff(time->network_time, tm.packet_time, R);
        const int64_t fpp = c->base.fpp;
        if (D < 0) {
            clear_timing(f);
            return VEL_ERR_SUCCESS;
        }
        if (D > threshold) {
            vel_log(sape_thread_log(thread), VEL_LOGLEVEL_WARNING,
                    "%s: tx flow %d fell behind, jumping to catch up\n", fn,
                    static_cast<int>(f->base.index));
            clear_timing(f);
            return VEL_ERR_SUCCESS;
        }
        if (D < fpp) {
            return VEL_ERR_SUCCESS;
        }
        if (rx_rings_elsewhere &&
            !rx_rings_readable(d, sape_sampletime_add(tm.packet_time, c->base.fpp, R), R)) {
            // The receive thread may still write its samples: the packet
            // goes in a later step, whole.
            ++f->held_packets;
            return VEL_ERR_SUCCESS;
        }
        // The packet the pass built for its first network, for the others.
        tx_built built{nullptr, 0};
        for (uint16_t n = 0; n < step.networks; ++n) {
            if (!step.addressed[n] || f->net[n].sending_enabled == 0) {
                continue;
            }
            send_on_network(thread, step, n, step.same_on_every_network ? &built : nullptr);
        }
        tm.packet_time = sape_sampletime_add(tm.packet_time, c->base.fpp, R);
        if ((tm.flags & SAPE_TX_TIMING_POSITION_VALID) != 0 && L != 0) {
            // Divides only when the packet crosses the ring's end.
            const uint32_t next = tm.ring_position + c->base.fpp;
            tm.ring_position = next < L ? next : next % L;
        }
    }
    return VEL_ERR_SUCCESS;
}

}  // namespace

vel_error_t sape_device_send_txflow_packet__processing(zaz_thread* thread, sape_txflow* f,
                                                       const sape_step_time* time) {
    const vel_error_t err = build_due_packets(thread, f, time);
    sape_tx_batch* batch = dev_of(thread)->tx_batch;
    if (batch != nullptr) {
        const zaz_txflow_config* c = f->base.config;
        for (uint16_t n = 0; n < c->num_networks && n < ZAZ_MAX_NETWORKS; ++n) {
            if (batch->count[n] != 0) {
                flush_network(thread, f, n);
            }
        }
    }
    return err;
}

vel_error_t sape_txflow_process_keepalive__processing(sape_txflow* f, uint32_t flow_id,
                                                      sape_packet*, sape_rx_info* info) {
    const uint16_t n = sape_flow_id_network(flow_id);
    if (f == nullptr || n >= ZAZ_MAX_NETWORKS || info == nullptr) {
        return VEL_ERR_SUCCESS;
    }
    if (info->counter_now != nullptr) {
        f->net[n].last_keepalive_ticks = *info->counter_now;
    }
    if (info->now != nullptr) {
        f->net[n].last_keepalive_time = *info->now;
    }
    return VEL_ERR_SUCCESS;
}

namespace {

// What follows a packet the transport accepted. Only such a packet names the
// peer: a stray datagram must not redirect this flow's keepalives. The
// sender of the last packet is the common case: an IPv4 address is
// compared, not copied whole with every packet.
void take_rx_peer(sape_rx_network_state& ns, const sape_packet* packet) {
    if (packet->peer.family != VEL_AF_INET ||
        std::memcmp(&ns.peer, &packet->peer, sizeof(vel_sockaddr_inet)) != 0) {
        ns.peer = packet->peer;
        ns.peer_word.store(sape_peer_pack(&packet->peer), std::memory_order_release);
    }
}

void accept_rx_packet(sape_device* d, sape_rxflow* f, uint32_t flow_id, const sape_packet* packet,
                      const pelix_sampletime& packet_time, zaz_rxflow_status_entry* status) {
    sape_rx_network_state& ns = f->net[sape_flow_id_network(flow_id)];
    take_rx_peer(ns, packet);
    status->packets_seen = 1;
    ++ns.accepted_packets;
    if (d->rx_timestamp_cb != nullptr) {
        d->rx_timestamp_cb(d, f->base.index, flow_id, &packet_time);
    }
}

}  // namespace

vel_error_t sape_rxflow_process_packet__processing(zaz_thread* thread, sape_rxflow* f,
                                                   uint32_t flow_id, sape_packet* packet,
                                                   sape_rx_info* info) {
    sape_device* d = dev_of(thread);
    sape_rxflow_config* c = sape_rxcfg(f->base.config);
    const uint16_t n = sape_flow_id_network(flow_id);
    if (n >= ZAZ_MAX_NETWORKS) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    if (c->packet_handler == nullptr) {
        return VEL_ERR_INVALIDSTATE;
    }
    vel_error_t err = c->packet_handler(packet, flow_id, info, c->transport_context);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    accept_rx_packet(d, f, flow_id, packet, info->packet_time,
                     zaz_rxflow_processing_status_on_network(&d->base, f->base.index, n));
    return VEL_ERR_SUCCESS;
}

vel_error_t sape_device_process_rxflow_packet__processing(zaz_thread* thread, uint32_t flow_id,
                                                          const pelix_sampletime* now,
                                                          const uint64_t* counter_now,
                                                          sape_packet* packet) {
    if (thread == nullptr || packet == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    zaz_device* b = thread->device;
    const uint16_t flow = sape_flow_id_flow(flow_id);
    if (b->rxflows == nullptr || flow >= b->permanent_limits.num_rxflows) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    sape_rx_info info{now, counter_now, {}};
    return sape_rxflow_process_packet__processing(thread, sape_rx(b->rxflows[flow]), flow_id,
                                                  packet, &info);
}

namespace {

// A datagram the flow refused: counted and passed over, the next one may be
// good.
void drop_rx_packet(sape_rxflow* f, const sape_socket_entry& e, zaz_rxflow_status_entry* status) {
    ++f->net[e.network].dropped_packets;
    ++status->current[ZAZ_RXFLOW_ERROR_DROPPED_PACKETS];
}

// The datagrams of one receive batch of a receive entry, in order. A VTP
// flow takes them in one call, which looks up once what they share; other
// transports take them one by one. A datagram longer than a packet may have
// arrived cut: its first bytes could pass for a whole packet.
void take_rx_batch(sape_device* d, zaz_thread* thread, const sape_socket_entry& e,
                   sape_socket_list* list, uint32_t got, const pelix_sampletime* now,
                   const uint64_t* counter) {
    auto* f = static_cast<sape_rxflow*>(e.flow_record);
    const uint32_t id = sape_flow_id(e.flow, e.network);
    const sape_rxflow_config* c = sape_rxcfg(f->base.config);
    zaz_rxflow_status_entry* status =
        zaz_rxflow_processing_status_on_network(&d->base, e.flow, e.network);
    if (c->packet_handler != sape_vtp_rx_packet_handler_audio_kernel) {
        for (uint32_t i = 0; i < got; ++i) {
            sape_rx_info info{now, counter, {}};
            if (list->rx_batch[i].truncated ||
                sape_rxflow_process_packet__processing(thread, f, id, &list->rx_packets[i],
                                                       &info) != VEL_ERR_SUCCESS) {
                drop_rx_packet(f, e, status);
            }
        }
        return;
    }
    sape_packet* whole[SAPE_BATCH];  // the first count only: no clearing a call
    uint32_t count = 0;
    for (uint32_t i = 0; i < got; ++i) {
        if (list->rx_batch[i].truncated) {
            drop_rx_packet(f, e, status);
        } else {
            whole[count++] = &list->rx_packets[i];
        }
    }
    vel_error_t results[SAPE_BATCH];
    pelix_sampletime times[SAPE_BATCH];
    const sape_rx_info info{now, counter, {}};
    sape_vtp_rx_batch_audio_kernel(whole, count, id, &info, c->transport_context, results, times);
    // Accepted as one by one would leave them, but the sender is taken once:
    // the last accepted packet's is the one that stays.
    sape_rx_network_state& ns = f->net[e.network];
    const sape_packet* last = nullptr;
    uint32_t accepted = 0;
    for (uint32_t i = 0; i < count; ++i) {
        if (results[i] == VEL_ERR_SUCCESS) {
            last = whole[i];
            ++accepted;
            if (d->rx_timestamp_cb != nullptr) {
                d->rx_timestamp_cb(d, f->base.index, id, &times[i]);
            }
        } else {
            drop_rx_packet(f, e, status);
        }
    }
    if (last != nullptr) {
        take_rx_peer(ns, last);
        status->packets_seen = 1;
        ns.accepted_packets += accepted;
    }
}

// Takes what waits on one socket of the thread's list, up to limit
// datagrams, in batches: the one place that reads the flow sockets. A batch
// that comes back short has emptied the socket, so no call is made to find
// that out.
void drain_socket(zaz_thread* thread, sape_socket_entry& e, const pelix_sampletime* now,
                  const uint64_t* counter, uint64_t limit) {
    sape_device* d = dev_of(thread);
    sape_socket_list* list = sape_thr(thread)->sockets;
    const uint32_t id = sape_flow_id(e.flow, e.network);
    for (uint64_t taken = 0; taken < limit;) {
        const uint32_t want =
            limit - taken < SAPE_BATCH ? static_cast<uint32_t>(limit - taken) : SAPE_BATCH;
        // Only the descriptors the last batch may have written are made
        // ready again: a batch brings a few datagrams, and readying all
        // sixteen for each socket cost more than handling what came.
        for (uint32_t i = 0; i < list->rx_unready; ++i) {
            sape_packet& p = list->rx_packets[i];
            init_packet(&p);
            p.data = list->rx_buffers[i];
            list->rx_batch[i] =
                Pelix::Platform::Datagram{p.data, sizeof list->rx_buffers[i], &p.peer};
        }
        uint32_t got = 0;
        const vel_error_t err = sape_socket_recv_batch(e.socket, list->rx_batch, want, &got);
        // Those it received and, with a one-at-a-time receive, the one that
        // found the socket empty.
        list->rx_unready = got < want ? got + 1 : want;
        if (err == VEL_ERR_TIMEDOUT) {
            return;
        }
        if (err != VEL_ERR_SUCCESS) {
            // Linux reports the peer's closed port on a connected socket
            // as refused where other systems say reset: both mean the
            // other end is not listening, not a fault of ours.
            const bool peer_gone = err == VEL_ERR_CONNRESET || err == VEL_ERR_CONNREFUSED;
            zaz_device_set_flow_status__processing(
                thread, e.direction, e.flow, e.network,
                peer_gone ? ZAZ_FLOW_STATUS_ERROR_KEEPALIVE : ZAZ_FLOW_STATUS_ERROR_INTERNAL);
            return;
        }
        for (uint32_t i = 0; i < got; ++i) {
            list->rx_packets[i].length = list->rx_batch[i].length;
        }
        if (e.direction == ZAZ_DIRECTION_RX) {
            take_rx_batch(d, thread, e, list, got, now, counter);
        } else {
            for (uint32_t i = 0; i < got; ++i) {
                sape_rx_info info{now, counter, {}};
                sape_txflow_process_keepalive__processing(static_cast<sape_txflow*>(e.flow_record),
                                                          id, &list->rx_packets[i], &info);
            }
        }
        taken += got;
        if (got < want) {
            return;  // the socket is empty
        }
    }
}

// The lines a receive entry's datagrams read first: its flow record (the
// network's receive state, the configuration), its VTP context (another
// transport's is smaller and within it) and its status record.
void prefetch_entry(const sape_socket_entry& e) {
    if (e.direction != ZAZ_DIRECTION_RX) {
        return;
    }
    const auto* f = static_cast<const sape_rxflow*>(e.flow_record);
    __builtin_prefetch(f);
    __builtin_prefetch(&f->net[e.network]);
    const auto* c = static_cast<const uint8_t*>(e.transport_context);
    if (c != nullptr) {
        for (size_t off = 0; off < sizeof(sape_vtp_rx_context); off += 64) {
            __builtin_prefetch(c + off);
        }
    }
    __builtin_prefetch(e.status);
}

// The thread's sockets, inside a step that has begun as a receive step.
void poll_sockets(zaz_thread* thread, const sape_step_time* time) {
    sape_socket_list* list = sape_thr(thread)->sockets;
    if (list == nullptr) {
        return;
    }
    const pelix_sampletime* now = has(time, SAPE_STEP_TIME_NETWORK) ? &time->network_time : nullptr;
    const uint64_t* counter = has(time, SAPE_STEP_TIME_COUNTER_NOW) ? &time->counter_now : nullptr;
    // Each socket is drained until it would block: a stream of small packets
    // brings many per period, and what stays queued overflows the socket.
    // A datagram holds at least one frame, so the transmit side's catch-up
    // window at one frame per packet bounds what one socket may take.
    const uint64_t limit = catch_up_packets(1, zaz_device_get_samplerate(thread->device));
    if (list->count == 0) {
        return;
    }
    // One poll finds the sockets with something waiting, so that an idle
    // socket costs no receive call. (Without an answer every socket is
    // asked, as the poll leaves them all marked readable.)
    sape_sockets_poll_read(list->poll_sockets, list->count, list->poll_scratch, list->readable);
    // The records of the next readable entry are fetched while this one is
    // drained, so that their misses overlap its work.
    uint32_t next = 0;
    while (next < list->count && list->readable[next] == 0) {
        ++next;
    }
    if (next < list->count) {
        prefetch_entry(list->entries[next]);
    }
    while (next < list->count) {
        const uint32_t i = next;
        for (++next; next < list->count && list->readable[next] == 0; ++next) {
        }
        if (next < list->count) {
            prefetch_entry(list->entries[next]);
        }
        drain_socket(thread, list->entries[i], now, counter, limit);
    }
}

}  // namespace

vel_error_t sape_device_poll_sockets__processing(zaz_thread* thread, const sape_step_time* time) {
    if (thread == nullptr) {
        return VEL_ERR_SUCCESS;
    }
    // A poll of its own is a receive step of its own.
    const rx_step_scope step(thread, time);
    poll_sockets(thread, time);
    return VEL_ERR_SUCCESS;
}

// The control step's words too: it waits for the hand-over meanwhile.
void sape_txflow_reset_state(sape_txflow* f) {
    zero_tx_state(f);
    clear_timing(f);
    f->held_packets = 0;
    for (auto& n : f->net) {
        n.keepalives_taken = 0;
        n.keepalives_received.store(0, std::memory_order_relaxed);
        n.keepalives_dropped = 0;
    }
}

void sape_rxflow_reset_state(sape_rxflow* f) {
    zero_rx_state(f);
    for (auto& n : f->net) {
        n.keepalives_requested.store(0, std::memory_order_relaxed);
        n.keepalives_handled = 0;
        n.keepalives_sent = 0;
        n.last_query_seconds = n.last_query_nanoseconds = 0;
        // The control step's copy of the peer: a stale one would send the
        // next configuration's keepalives and queries to the old sender.
        n.peer_word.store(0, std::memory_order_relaxed);
    }
}

void sape_txflow_carry_stream(sape_device* d, uint16_t flow) {
    zaz_device* b = &d->base;
    const auto* from = sape_txcfg(b->tx_staging);
    sape_txflow_config* to = sape_txcfg(b->txflows[flow]->config);
    const uint32_t t = to->base.transport;
    if (t != 0 && t < SAPE_TRANSPORT_COUNT && t == from->base.transport &&
        d->transports[t].txflow_carry != nullptr) {
        d->transports[t].txflow_carry(from, to);
    }
}

void sape_scheduling_stats_initialise(sape_scheduling_stats* s, uint64_t counter_rate) {
    if (s != nullptr) {
        *s = sape_scheduling_stats{};
        s->window = counter_rate;
    }
}

void sape_scheduling_stats_update(sape_scheduling_stats* s, const sape_step_time* time) {
    if (s == nullptr || !has(time, SAPE_STEP_TIME_COUNTER_NOW)) {
        return;
    }
    const uint64_t T = time->counter_now;
    if (s->previous == 0 && s->window_end == 0) {
        s->previous = T;
        s->window_start = T;
        s->window_end = T + s->window;
        return;
    }
    const uint64_t G = T - s->previous;
    if (s->gaps == 0 || G < s->min_gap) {
        s->min_gap = G;
    }
    if (G > s->max_gap) {
        s->max_gap = G;
    }
    ++s->gaps;
    s->previous = T;
    if (T >= s->window_end) {
        s->window_start += s->window;
        s->window_end += s->window;
        s->min_gap = s->max_gap = s->gaps = 0;
    }
}

vel_error_t sape_device_notify__processing(zaz_thread* thread, const sape_step_time* time,
                                           uint32_t send, uint32_t poll) {
    static const char* const fn = "sape_device_notify__processing";
    if (thread == nullptr || thread->device == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    sape_device* d = dev_of(thread);
    zaz_device* b = &d->base;
    const uint32_t tx_end =
        b->txflows != nullptr ? share_end(thread->tx, zaz_device_num_txflows(b)) : 0;
    const uint32_t rx_end =
        b->rxflows != nullptr ? share_end(thread->rx, zaz_device_num_rxflows(b)) : 0;
    const rx_step_scope step(thread, time);

    if (sape_thr(thread)->network_time_reset_pending.exchange(0, std::memory_order_acq_rel) != 0) {
        for (uint32_t i = thread->tx.first; i < tx_end; ++i) {
            clear_timing(sape_tx(b->txflows[i]));
        }
        for (uint32_t i = thread->rx.first; i < rx_end; ++i) {
            sape_rxflow* f = sape_rx(b->rxflows[i]);
            for (auto& n : f->net) {
                n.next_keepalive = pelix_sampletime{};
            }
            sape_rxflow_config* c = sape_rxcfg(f->base.config);
            const uint32_t t = c->base.transport;
            if (t != 0 && t < SAPE_TRANSPORT_COUNT && d->transports[t].rxflow_update != nullptr &&
                c->transport_context != nullptr) {
                d->transports[t].rxflow_update(d, thread, c, SAPE_TRANSPORT_RESET);
            }
        }
        if (zaz_device_validate_processing_thread_scope_signal_presence(thread, ZAZ_DIRECTION_TX)) {
            d->tx_presence = sape_presence_time{};
        }
        if (zaz_device_validate_processing_thread_scope_signal_presence(thread, ZAZ_DIRECTION_RX)) {
            d->rx_presence = sape_presence_time{};
        }
    }
    prefetch_step(thread, send != 0);
    vel_error_t err = sape_device_apply_interlocked_actions__processing(thread, time);
    if (err != VEL_ERR_SUCCESS) {
        vel_log(sape_thread_log(thread), VEL_LOGLEVEL_ERROR,
                "%s: Error applying interlocked actions: %d\n", fn, static_cast<int>(err));
        return err;
    }
    if (send != 0) {
        // After the actions: one that pointed a flow at the receive rings
        // was staged after the flag was set.
        if (tx_end > thread->tx.first &&
            d->rx_rings_read_elsewhere.load(std::memory_order_acquire) != 0) {
            publish_tx_reads(thread, time, tx_end);
        }
        for (uint32_t i = thread->tx.first; i < tx_end; ++i) {
            // Each flow counts its own send failures; the next step sends on.
            (void)sape_device_send_txflow_packet__processing(thread, sape_tx(b->txflows[i]), time);
        }
    }
    if (poll != 0) {
        poll_sockets(thread, time);
    }
    for (uint32_t i = thread->rx.first; i < rx_end; ++i) {
        rx_keepalives(thread, sape_rx(b->rxflows[i]), time);
    }
    for (uint32_t i = thread->tx.first; i < tx_end; ++i) {
        tx_keepalive_watch(thread, sape_tx(b->txflows[i]), time);
    }
    if (thread->receive != 0 && d->settings.rx_loopback_enabled != 0) {
        rx_loopback(thread, time);
    }
    if (sape_channel_buffers_get_signal_presence_mode(d->channel_buffers) ==
            SAPE_SIGNAL_PRESENCE_MODE_TRANSPORT &&
        send != 0 &&
        zaz_device_validate_processing_thread_scope_signal_presence(thread, ZAZ_DIRECTION_TX)) {
        err = nontx_presence(thread, time);
        if (err != VEL_ERR_SUCCESS) {
            vel_log(sape_thread_log(thread), VEL_LOGLEVEL_ERROR,
                    "%s: Error updating non-transmitting tx signal presence: %d\n", fn,
                    static_cast<int>(err));
            return err;
        }
    }
    if (d->settings.silence_enabled != 0) {
        silence(thread, time);
    }
    sape_scheduling_stats_update(&sape_thr(thread)->stats, time);
    return VEL_ERR_SUCCESS;
}
