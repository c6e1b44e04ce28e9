#include "software_zaz/sape_vtp.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/vel_log.h"
#include "platform/vel_wire.h"
#include "software_zaz/sape_thread_log.h"
#include "zaz_model/zaz_platform.h"

namespace {

// The device marks its control thread once the engine runs; before that
// (creation, tests without a loop) any caller is taken as the control thread.
bool on_control_thread(const sape_device* d) {
    const zaz_platform* p = d->base.platform;
    if (p == nullptr || !p->marked.load(std::memory_order_acquire)) {
        return true;
    }
    return zaz_platform_validate_control_thread(p);
}

uint32_t magnitude(uint32_t bits) {
    // |INT32_MIN| keeps its bit pattern, as two's complement negation gives.
    return (bits & 0x80000000u) != 0 ? 0u - bits : bits;
}

void free_tracker(sape_signal_presence_tracker* t) {
    if (t != nullptr) {
        std::free(t->records);
        std::free(t);
    }
}

sape_signal_presence_tracker* make_tracker(const sape_channel_entry* entries, uint32_t count,
                                           zaz_signal_presence_peak* peaks, uint32_t interval) {
    auto* t = static_cast<sape_signal_presence_tracker*>(
        std::calloc(1, sizeof(sape_signal_presence_tracker)));
    if (t == nullptr) {
        return nullptr;
    }
    t->records = static_cast<zaz_signal_presence_peak**>(std::calloc(count, sizeof(void*)));
    if (t->records == nullptr) {
        std::free(t);
        return nullptr;
    }
    t->interval = interval != 0 ? interval : 47;
    for (uint32_t i = 0; i < count; ++i) {
        if (entries[i].channel != 0 && peaks != nullptr) {
            t->records[i] = &peaks[entries[i].channel - 1];
        }
    }
    return t;
}

// The encoding the rings of these entries share: the view's, or the common
// per-channel one. INVALIDSTATE when the channels disagree.
vel_error_t buffer_encoding(sape_channel_buffers* view, const sape_channel_entry* entries,
                            uint32_t count, bool tx, uint16_t* out) {
    uint16_t e = sape_channel_buffers_get_encoding(view);
    if (e != 0) {
        *out = e;
        return VEL_ERR_SUCCESS;
    }
    for (uint32_t i = 0; i < count; ++i) {
        if (entries[i].channel == 0) {
            continue;
        }
        uint16_t c = tx ? sape_channel_buffers_get_tx_channel_encoding(view, entries[i].channel)
                        : sape_channel_buffers_get_rx_channel_encoding(view, entries[i].channel);
        if (c == 0) {
            continue;
        }
        if (e == 0) {
            e = c;
        } else if (c != e) {
            return VEL_ERR_INVALIDSTATE;
        }
    }
    *out = e;
    return VEL_ERR_SUCCESS;
}

// The converter from one format to the other. A flow that would drop every
// sample is refused rather than reported as working.
vel_error_t find_converter(_vel_log* log, const char* fn, const audio_kernels_format* from,
                           const audio_kernels_format* to, audio_kernels_strides strides,
                           audio_kernels_stride_convert_fn* out) {
    audio_kernels_stride_convert_info info{};
    vel_error_t err = audio_kernels_get_stride_convert_info(from, to, &strides, &info);
    if (err != VEL_ERR_SUCCESS) {
        vel_log(log, VEL_LOGLEVEL_ERROR, "%s: no converter from encoding %u to %u: %s\n", fn,
                from->encoding, to->encoding, vel_error_get_name(err));
        return err;
    }
    // The version the processor runs, called directly for every packet.
    *out = audio_kernels_resolve_converter(info.convert);
    return VEL_ERR_SUCCESS;
}

template <typename Context>
void free_context(Context* c) {
    if (c != nullptr) {
        free_tracker(c->tracker);
        std::free(c->path.slot_rings);
        std::free(c->entries);
        std::free(c);
    }
}

// Whole frames when every slot feeds at most one ring and the converter has
// a whole-frame pair; otherwise the flow stays per channel. False only when
// memory ran out.
template <typename Context>
bool choose_frame_path(Context* c, uint32_t slots) {
    c->path = sape_frame_path{};
    // One slot is one contiguous run: the per-channel call is the whole
    // frame already.
    if (c->convert == nullptr || slots < 2 || slots > SAPE_WHOLE_FRAME_MAX_SLOTS ||
        c->ring_bps != 4 ||
        audio_kernels_get_frame_converter(c->convert, &c->path.frames) != VEL_ERR_SUCCESS) {
        return true;
    }
    auto** rings = static_cast<uint8_t**>(std::calloc(slots, sizeof(uint8_t*)));
    if (rings == nullptr) {
        return false;
    }
    bool once = true;
    for (uint32_t k = 0; k < c->count; ++k) {
        const sape_channel_entry& e = c->entries[k];
        if (e.slot == 0 || e.slot > slots) {
            once = false;
            break;
        }
        if (e.ring == nullptr) {
            continue;
        }
        if (rings[e.slot - 1] != nullptr) {
            once = false;  // one slot into several rings
            break;
        }
        rings[e.slot - 1] = e.ring;
    }
    if (!once) {
        std::free(rings);
        return true;
    }
    c->path.slots = slots;
    c->path.slot_rings = rings;
    return true;
}

void free_rx_context(sape_vtp_rx_context* c) {
    free_context(c);
}

void free_tx_context(sape_vtp_tx_context* c) {
    free_context(c);
}

// Signal presence measured by the transport, on 32-bit rings only. False
// when the tracker it needs could not be made.
template <typename Context>
bool track_presence(Context* c, uint16_t benc, zaz_signal_presence_peak* peaks) {
    if (sape_channel_buffers_get_signal_presence_mode(c->view) ==
            SAPE_SIGNAL_PRESENCE_MODE_TRANSPORT &&
        benc == 32 && c->count != 0) {
        c->tracker =
            make_tracker(c->entries, c->count, peaks,
                         sape_channel_buffers_get_signal_presence_transfer_check_interval(c->view));
        if (c->tracker == nullptr) {
            return false;
        }
    }
    return true;
}

// The operations both directions' transport updates share: RESET comes from
// the owning processing thread and runs `reset` only; TEARDOWN and SETUP
// belong to the control thread.
template <typename Context, typename Config, typename Setup, typename Reset>
vel_error_t transport_update(sape_device* d, Config* config, uint32_t op, Setup setup,
                             Reset reset) {
    if (d == nullptr || config == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    if (op > SAPE_TRANSPORT_RESET) {
        return VEL_ERR_SYSTEM;
    }
    if (op == SAPE_TRANSPORT_RESET) {
        reset(static_cast<Context*>(config->transport_context));
        return VEL_ERR_SUCCESS;
    }
    if (!on_control_thread(d)) {
        return VEL_ERR_INVALIDSTATE;
    }
    if (op == SAPE_TRANSPORT_TEARDOWN) {
        free_context(static_cast<Context*>(config->transport_context));
        config->transport_context = nullptr;
        config->packet_handler = nullptr;
        return VEL_ERR_SUCCESS;
    }
    return setup();
}

vel_error_t rx_setup(sape_device* d, zaz_thread* thread, sape_rxflow_config* config, bool kernels) {
    zaz_device* base = &d->base;
    auto* c = static_cast<sape_vtp_rx_context*>(std::calloc(1, sizeof(sape_vtp_rx_context)));
    if (c == nullptr) {
        return VEL_ERR_NOMEMORY;
    }
    const uint32_t nch = zaz_device_num_rxchannels(base);
    c->capacity = uint32_t{base->permanent_limits.max_rxflow_slots} * nch;
    c->entries = static_cast<sape_channel_entry*>(
        std::calloc(c->capacity != 0 ? c->capacity : 1, sizeof(sape_channel_entry)));
    if (c->entries == nullptr) {
        free_rx_context(c);
        return VEL_ERR_NOMEMORY;
    }
    c->device = d;
    c->thread = thread;
    c->view = d->channel_buffers;
    // Packet handlers run on the owning processing thread: its own logger.
    c->log = sape_thread_log(thread);
    c->latency = config->base.latency;
    c->rate = zaz_device_get_samplerate(base);
    for (uint32_t s = 0; s < config->base.num_slots; ++s) {
        const zaz_indexset* set = &config->base.slots[s];
        for (uint32_t ch = 0; ch < nch && c->count < c->capacity; ++ch) {
            if (!zaz_indexset_is_set(set, ch)) {
                continue;
            }
            void* ring = nullptr;
            if (sape_channel_buffers_get_rx_buffer(c->view, ch + 1, &ring) != VEL_ERR_SUCCESS) {
                ring = nullptr;
            }
            c->entries[c->count++] =
                sape_channel_entry{static_cast<uint16_t>(s + 1), static_cast<uint16_t>(ch + 1),
                                   static_cast<uint8_t*>(ring)};
        }
    }
    c->bps = sape_encoding_bytes_per_sample(config->base.encoding);
    c->bpf = c->bps * config->base.num_slots;
    if (c->bpf == 0) {
        free_rx_context(c);
        return VEL_ERR_INVALIDDATA;
    }
    c->network_format = audio_kernels_format{config->base.encoding, 0, 1, c->bpf};
    uint16_t benc = 0;
    vel_error_t err = buffer_encoding(c->view, c->entries, c->count, false, &benc);
    if (err != VEL_ERR_SUCCESS) {
        free_rx_context(c);
        return err;
    }
    c->ring_bps = sape_encoding_bytes_per_sample(benc);
    c->ring_length = sape_channel_buffers_get_length_samples(c->view);
    c->buffer_format = audio_kernels_format{benc, 0, 0, c->ring_bps};
    for (auto& n : c->networks) {
        n.resync = 1;
    }
    if (kernels && benc != 0 && c->count != 0) {
        err = find_converter(base->log, "sape_vtp_rxflow_transport_update_audio_kernel",
                             &c->network_format, &c->buffer_format,
                             audio_kernels_strides{1, c->ring_bps}, &c->convert);
        if (err != VEL_ERR_SUCCESS) {
            free_rx_context(c);
            return err;
        }
    }
    if (!track_presence(c, benc, base->rx_peaks_processing) ||
        !choose_frame_path(c, config->base.num_slots)) {
        free_rx_context(c);
        return VEL_ERR_NOMEMORY;
    }
    config->packet_handler = kernels ? sape_vtp_rx_packet_handler_audio_kernel
                                     : sape_vtp_rx_packet_handler_audio_transfer;
    config->transport_context = c;
    return VEL_ERR_SUCCESS;
}

vel_error_t rx_update(sape_device* d, zaz_thread* thread, sape_rxflow_config* config, uint32_t op,
                      bool kernels) {
    return transport_update<sape_vtp_rx_context>(
        d, config, op, [&] { return rx_setup(d, thread, config, kernels); },
        [](sape_vtp_rx_context* c) {
            // The owning processing thread's network time has reset.
            if (c != nullptr) {
                for (auto& n : c->networks) {
                    n.resync = 1;
                }
            }
        });
}

vel_error_t tx_setup(sape_device* d, zaz_thread* thread, sape_txflow_config* config, bool kernels) {
    static const char* const fn = "sape_vtp_txflow_transport_update_audio_kernel";
    zaz_device* base = &d->base;
    vel_log(base->log, VEL_LOGLEVEL_NOTICE, "%s(%p,%p,%u): starting\n", fn, static_cast<void*>(d),
            static_cast<void*>(thread), 0u);
    auto* c = static_cast<sape_vtp_tx_context*>(std::calloc(1, sizeof(sape_vtp_tx_context)));
    if (c == nullptr) {
        return VEL_ERR_NOMEMORY;
    }
    const uint32_t cap = base->permanent_limits.max_txflow_slots;
    c->entries = static_cast<sape_channel_entry*>(
        std::calloc(cap != 0 ? cap : 1, sizeof(sape_channel_entry)));
    if (c->entries == nullptr) {
        free_tx_context(c);
        return VEL_ERR_NOMEMORY;
    }
    c->device = d;
    c->thread = thread;
    c->view = d->channel_buffers;
    // Packet handlers run on the owning processing thread: its own logger.
    c->log = sape_thread_log(thread);
    const uint32_t ntx = zaz_device_num_txchannels(base);
    const bool io_loopback = zaz_device_get_io_loopback(base) != 0;
    for (uint32_t s = 0; s < config->base.num_slots && s < cap; ++s) {
        const uint16_t index = config->base.slots[s];
        sape_channel_entry e{static_cast<uint16_t>(s + 1), 0, nullptr};
        if (index < ntx) {
            e.channel = static_cast<uint16_t>(index + 1);
            void* ring = nullptr;
            if (io_loopback &&
                sape_channel_buffers_get_rx_buffer(c->view, e.channel, &ring) == VEL_ERR_SUCCESS &&
                ring != nullptr) {
                e.ring = static_cast<uint8_t*>(ring);
            } else if (sape_channel_buffers_get_tx_buffer(c->view, e.channel, &ring) ==
                       VEL_ERR_SUCCESS) {
                e.ring = static_cast<uint8_t*>(ring);
            }
        }
        c->entries[c->count++] = e;
    }
    c->every_slot_read = c->count == config->base.num_slots;
    for (uint32_t k = 0; k < c->count; ++k) {
        c->every_slot_read = c->every_slot_read && c->entries[k].ring != nullptr;
    }
    c->fpp = config->base.fpp;
    c->bps = sape_encoding_bytes_per_sample(config->base.encoding);
    c->bpf = c->bps * config->base.num_slots;
    c->bpp = c->fpp * c->bpf + SAPE_VTP_HEADER_SIZE;
    if (c->bpf == 0 || c->fpp == 0 || c->bpp > SAPE_PACKET_CAPACITY) {
        // A packet that cannot go out in one datagram would be refused at
        // every step; refuse the flow instead.
        vel_log(base->log, VEL_LOGLEVEL_ERROR, "%s: packet of %u bytes does not fit %u bytes\n", fn,
                c->bpp, SAPE_PACKET_CAPACITY);
        free_tx_context(c);
        return VEL_ERR_INVALIDDATA;
    }
    c->network_format = audio_kernels_format{config->base.encoding, 0, 1, c->bpf};
    uint16_t benc = 0;
    vel_error_t err = buffer_encoding(c->view, c->entries, c->count, true, &benc);
    if (err == VEL_ERR_SUCCESS && benc == 0) {
        err = VEL_ERR_INVALIDSTATE;
    }
    if (err != VEL_ERR_SUCCESS) {
        free_tx_context(c);
        return err;
    }
    c->ring_bps = sape_encoding_bytes_per_sample(benc);
    c->ring_length = sape_channel_buffers_get_length_samples(c->view);
    c->buffer_format = audio_kernels_format{benc, 0, 0, c->ring_bps};
    if (kernels) {
        err = find_converter(base->log, fn, &c->buffer_format, &c->network_format,
                             audio_kernels_strides{c->ring_bps, 1}, &c->convert);
        if (err != VEL_ERR_SUCCESS) {
            free_tx_context(c);
            return err;
        }
    }
    if (!track_presence(c, benc, base->tx_peaks_processing) ||
        (c->count == config->base.num_slots && !choose_frame_path(c, config->base.num_slots))) {
        free_tx_context(c);
        return VEL_ERR_NOMEMORY;
    }
    config->packet_handler = kernels ? sape_vtp_tx_packet_handler_audio_kernel
                                     : sape_vtp_tx_packet_handler_audio_transfer;
    config->transport_context = c;
    vel_log(base->log, VEL_LOGLEVEL_NOTICE, "%s: transport=%p context=%p\n", fn,
            static_cast<void*>(config), static_cast<void*>(c));
    vel_log(base->log, VEL_LOGLEVEL_NOTICE, "%s: finished (SUCCESS)\n", fn);
    return VEL_ERR_SUCCESS;
}

vel_error_t tx_update(sape_device* d, zaz_thread* thread, sape_txflow_config* config, uint32_t op,
                      bool kernels) {
    return transport_update<sape_vtp_tx_context>(
        d, config, op, [&] { return tx_setup(d, thread, config, kernels); },
        [](sape_vtp_tx_context*) {});
}

// The whole frames of a datagram of that length (header included).
inline __attribute__((always_inline)) uint32_t rx_count_frames(sape_vtp_rx_context* c,
                                                               uint64_t length) {
    // A stream's datagrams keep their length: its frames are counted with a
    // division once per length, not for every packet.
    if (length != c->counted_length) {
        c->counted_length = length;
        c->counted_frames =
            c->bpf != 0 ? static_cast<uint32_t>((length - SAPE_VTP_HEADER_SIZE) / c->bpf) : 0;
    }
    return c->counted_frames;
}

// Continuity of a network's stream: a packet that does not start where the
// last one ended (or the first one) moves the write position to its time.
inline __attribute__((always_inline)) void rx_check_continuity(sape_vtp_rx_context* c,
                                                               zaz_rxflow_status_entry* st,
                                                               sape_vtp_rx_network_state& ns,
                                                               const pelix_sampletime& t,
                                                               uint16_t flow, uint16_t network) {
    const uint32_t R = c->rate;
    if (ns.expected.seconds == 0 && ns.expected.samples == 0) {
        ns.resync = 1;
    } else if (ns.expected.seconds != t.seconds || ns.expected.samples != t.samples) {
        sape_vtp_raise_rx_error__processing(c, st, ZAZ_RXFLOW_ERROR_OUT_OF_ORDER_PACKETS);
        ns.resync = 1;
    }
    if (ns.resync != 0) {
        ns.resync = 0;
        const pelix_sampletime target = R != 0 ? sape_sampletime_add(t, c->latency, R) : t;
        uint32_t w = 0;
        const vel_error_t err =
            sape_channel_buffers_get_network_time_offset_samples__processing(c->view, &target, &w);
        if (err == VEL_ERR_SUCCESS) {
            ns.write_position = w;
        } else {
            vel_log(c->log, VEL_LOGLEVEL_DEBUG, "%s(%u,%u): error updating buffer offset (%s)\n",
                    "sape_vtp_rx_packet_handler_audio_kernel", flow, network,
                    vel_error_get_name(err));
        }
    }
}

// Early, late and maximum latency against the receive time, or the arrival
// interval against the counter when there is no time. Returns how many
// samples the packet's time lies before its playout (INT64_MAX when unknown).
inline __attribute__((always_inline)) int64_t rx_account_arrival(sape_vtp_rx_context* c,
                                                                 zaz_rxflow_status_entry* st,
                                                                 sape_vtp_rx_network_state& ns,
                                                                 const pelix_sampletime& t,
                                                                 const pelix_sampletime* now,
                                                                 const uint64_t* counter) {
    const uint32_t R = c->rate;
    int64_t lead = INT64_MAX;
    if (now != nullptr && R != 0) {
        const int64_t d = sape_sampletime_diff(*now, t, R);
        lead = int64_t{c->latency} - d;
        const int32_t delay = static_cast<int32_t>(d);
        if (delay <= 0) {
            sape_vtp_raise_rx_error__processing(c, st, ZAZ_RXFLOW_ERROR_EARLY_PACKETS);
        } else {
            if (static_cast<uint32_t>(delay) >= c->latency) {
                sape_vtp_raise_rx_error__processing(c, st, ZAZ_RXFLOW_ERROR_LATE_PACKETS);
            }
            if (static_cast<uint32_t>(delay) > st->current[ZAZ_RXFLOW_ERROR_MAX_LATENCY]) {
                st->current[ZAZ_RXFLOW_ERROR_MAX_LATENCY] = static_cast<uint32_t>(delay);
            }
        }
    } else if (now != nullptr) {
        sape_vtp_raise_rx_error__processing(c, st, ZAZ_RXFLOW_ERROR_EARLY_PACKETS);
    } else if (counter != nullptr && c->device->settings.counter_rate != 0) {
        const uint64_t a = *counter;
        if (ns.previous_arrival != 0 &&
            a - ns.previous_arrival < c->device->settings.counter_rate) {
            const uint64_t gap = a - ns.previous_arrival;
            if (gap > st->current[ZAZ_RXFLOW_ERROR_MAX_INTERVAL]) {
                st->current[ZAZ_RXFLOW_ERROR_MAX_INTERVAL] = static_cast<uint32_t>(gap);
            }
        }
        ns.previous_arrival = a;
    }
    return lead;
}

// Header, continuity and statistics shared by both receive handlers; the
// count of whole frames comes back in *frames.
vel_error_t rx_common(sape_vtp_rx_context* c, const sape_packet* packet, uint32_t flow_id,
                      sape_rx_info* info, pelix_sampletime* time, uint32_t* frames,
                      zaz_rxflow_status_entry** status = nullptr) {
    uint8_t version = 0;
    vel_error_t err = sape_vtp_get_header(packet->data, packet->length, &version, time);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    if (version != SAPE_VTP_VERSION) {
        return VEL_ERR_INVALIDDATA;
    }
    const uint32_t n = rx_count_frames(c, packet->length);
    // Samples beyond the ring would wrap onto themselves; no datagram of a
    // sane sender carries that many, so it is refused before anything moves.
    if (c->ring_length != 0 && n > c->ring_length) {
        return VEL_ERR_INVALIDDATA;
    }
    const uint16_t flow = sape_flow_id_flow(flow_id);
    const uint16_t network = sape_flow_id_network(flow_id);
    if (network >= ZAZ_MAX_NETWORKS) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    sape_vtp_rx_network_state& ns = c->networks[network];
    zaz_rxflow_status_entry* st =
        zaz_rxflow_processing_status_on_network(&c->device->base, flow, network);
    rx_check_continuity(c, st, ns, *time, flow, network);
    (void)rx_account_arrival(c, st, ns, *time, info != nullptr ? info->now : nullptr,
                             info != nullptr ? info->counter_now : nullptr);
    *frames = n;
    if (status != nullptr) {
        *status = st;
    }
    return VEL_ERR_SUCCESS;
}

void rx_finish(sape_vtp_rx_context* c, uint32_t network, const pelix_sampletime& time, uint32_t n,
               sape_rx_info* info) {
    sape_vtp_rx_network_state& ns = c->networks[network];
    if (c->rate != 0) {
        ns.expected = sape_sampletime_add(time, n, c->rate);
    }
    if (c->ring_length != 0) {
        ns.write_position += n;
        if (ns.write_position >= c->ring_length) {
            ns.write_position -= c->ring_length;
        }
    }
    if (info != nullptr) {
        info->packet_time = time;
    }
}

}  // namespace

uint32_t sape_encoding_bytes_per_sample(uint32_t e) {
    if (e >= 1 && e <= 64) {
        return (e + 7) / 8;
    }
    if (e == 65) {
        return 4;
    }
    if (e == 66) {
        return 8;
    }
    if (e >= 0x1300 && e <= 0x13FF) {
        return 4;
    }
    return 0;
}

vel_error_t sape_vtp_get_header(const uint8_t* packet, uint64_t length, uint8_t* version,
                                pelix_sampletime* time) {
    if (packet == nullptr || length < SAPE_VTP_HEADER_SIZE) {
        return VEL_ERR_NODATA;
    }
    if (version != nullptr) {
        *version = packet[0];
    }
    if (time != nullptr) {
        time->seconds = vel_load_be32(packet + 1);
        time->samples = vel_load_be32(packet + 5);
    }
    return VEL_ERR_SUCCESS;
}

vel_error_t sape_vtp_set_header(uint8_t* bytes, uint8_t version, const pelix_sampletime* time) {
    bytes[0] = version;
    vel_store_be32(bytes + 1, time->seconds);
    vel_store_be32(bytes + 5, time->samples);
    return VEL_ERR_SUCCESS;
}

void sape_vtp_raise_rx_error__processing(sape_vtp_rx_context* c, zaz_rxflow_status_entry* e,
                                         uint32_t type) {
    const uint16_t bit = static_cast<uint16_t>(1u << type);
    if ((e->error_flags & bit) == 0) {
        e->error_flags |= bit;
        if (c->device->base.num_threads != 0 && c->thread != nullptr) {
            c->thread->collecting_event_flags |= ZAZ_DEVICE_EVENT_RXFLOW_ERROR_FLAGS_CHANGED;
        } else {
            zaz_device_set_event_flags__control(&c->device->base,
                                                ZAZ_DEVICE_EVENT_RXFLOW_ERROR_FLAGS_CHANGED, false);
        }
    }
    ++e->current[type];
}

namespace {

// Whether the flow's frames may go into its rings at all.
bool rx_writes_audio(const sape_vtp_rx_context* c) {
    return c->ring_length != 0 &&
           c->device->audio_suppressed.load(std::memory_order_relaxed) == 0 &&
           c->convert != nullptr && c->network_format.encoding != 0 &&
           c->buffer_format.encoding != 0;
}

// The frames of a received run that may land in the rings: the first *skip
// of n are dropped as too late while another thread's transmit flows read
// the receive rings (this step writes nothing closer to now than its least
// lead; its time's place there is unknown without one, and the transmit
// step then reads nothing meanwhile). lead: as for sape_vtp_deliver.
inline uint32_t rx_frames_in_time(sape_vtp_rx_context* c, zaz_rxflow_status_entry* st, uint32_t n,
                                  int64_t lead) {
    const sape_thread* me = c->thread != nullptr ? sape_thr(c->thread) : nullptr;
    if (lead == INT64_MAX || me == nullptr || me->rx_apart == 0) {
        return 0;
    }
    const int64_t guard = me->rx_min_lead;
    if (lead >= guard) {
        return 0;
    }
    if (lead > 0) {
        // (Not already counted late by its delay.)
        sape_vtp_raise_rx_error__processing(c, st, ZAZ_RXFLOW_ERROR_LATE_PACKETS);
    }
    const int64_t late = guard - lead;
    return late < n ? static_cast<uint32_t>(late) : n;
}

// Whole frames of all slots into their rings at W (wrapping).
__attribute__((noinline)) void rx_convert_frames(const sape_vtp_rx_context* c,
                                                 const uint8_t* payload, uint32_t W, uint32_t first,
                                                 uint32_t second) {
    const sape_frame_path& path = c->path;
    uint8_t* at[SAPE_WHOLE_FRAME_MAX_SLOTS];
    for (uint32_t s = 0; s < path.slots; ++s) {
        at[s] = path.slot_rings[s] != nullptr ? path.slot_rings[s] + uint64_t{W} * c->ring_bps
                                              : nullptr;
    }
    path.frames.to_rings(at, payload, path.slots, first);
    if (second != 0) {
        path.frames.to_rings(path.slot_rings, payload + uint64_t{first} * c->bpf, path.slots,
                             second);
    }
}

// The conversion alone of n frames into the rings at W (wrapping). Inline:
// a flow of one slot makes one converter call a packet, which the rest of
// a call would cost as much as.
inline __attribute__((always_inline)) void rx_convert(const sape_vtp_rx_context* c,
                                                      const uint8_t* payload, uint32_t W,
                                                      uint32_t n) {
    const uint32_t L = c->ring_length;
    const uint32_t first = W + n <= L ? n : L - W;
    const uint32_t second = n - first;
    if (c->path.slot_rings != nullptr) {
        rx_convert_frames(c, payload, W, first, second);
        return;
    }
    for (uint32_t k = 0; k < c->count; ++k) {
        const sape_channel_entry& e = c->entries[k];
        if (e.ring == nullptr) {
            continue;
        }
        const uint8_t* src = payload + (e.slot - 1u) * c->bps;
        c->convert(e.ring + uint64_t{W} * c->ring_bps, src, first, c->ring_bps, c->bpf);
        if (second != 0) {
            c->convert(e.ring, src + uint64_t{first} * c->bpf, second, c->ring_bps, c->bpf);
        }
    }
}

// What follows the writing of a run of n frames at W: the lazy clearing
// learns how far the rings now hold audio.
void rx_mark_written(const sape_vtp_rx_context* c, uint32_t W, uint32_t n) {
    for (uint32_t k = 0; k < c->count; ++k) {
        if (c->entries[k].ring != nullptr) {
            sape_device_mark_rx_written__processing(c->device, c->entries[k].channel, W, n,
                                                    c->ring_length);
        }
    }
}

}  // namespace

void sape_vtp_deliver__processing(sape_vtp_rx_context* c, zaz_rxflow_status_entry* st,
                                  const uint8_t* payload, uint32_t W, uint32_t n, int64_t lead) {
    const uint32_t L = c->ring_length;
    if (n == 0 || W >= L || !rx_writes_audio(c)) {
        return;
    }
    const uint32_t skip = rx_frames_in_time(c, st, n, lead);
    if (skip == n) {
        return;
    }
    // W is inside the ring and skip at most a ring's length.
    const uint32_t at = W + skip < L ? W + skip : W + skip - L;
    sape_vtp_frames_to_rings__processing(c, payload + uint64_t{skip} * c->bpf, at, n - skip);
    sape_signal_presence_sample(c->tracker, c->entries, c->count, at, n - skip, L);
}

void sape_vtp_frames_to_rings__processing(const sape_vtp_rx_context* c, const uint8_t* payload,
                                          uint32_t W, uint32_t n) {
    rx_mark_written(c, W, n);
    rx_convert(c, payload, W, n);
}

namespace {

// One packet's frames from the rings at P.
void rings_to_frames(const sape_vtp_tx_context* c, uint8_t* payload, uint32_t P) {
    const uint32_t L = c->ring_length;
    const uint32_t n = c->fpp;
    const uint32_t first = P + n <= L ? n : L - P;
    const uint32_t second = n - first;
    const sape_frame_path& path = c->path;
    // The next packet's samples, which the flow reads in its next pass or,
    // for the last packet of a step, in the next step.
    const uint32_t next = P + c->fpp < L ? P + c->fpp : P + c->fpp - L;
    const uint64_t bytes = uint64_t{next + c->fpp <= L ? c->fpp : L - next} * c->ring_bps;
    for (uint32_t k = 0; k < c->count; ++k) {
        if (c->entries[k].ring != nullptr) {
            const uint8_t* r = c->entries[k].ring + uint64_t{next} * c->ring_bps;
            for (uint64_t off = 0; off < bytes; off += 64) {
                __builtin_prefetch(r + off, 0, 3);
            }
        }
    }
    if (path.slot_rings != nullptr) {
        // Every byte of the frames is written: a slot without a ring gets
        // zero samples.
        const uint8_t* at[SAPE_WHOLE_FRAME_MAX_SLOTS];
        for (uint32_t s = 0; s < path.slots; ++s) {
            at[s] = path.slot_rings[s] != nullptr ? path.slot_rings[s] + uint64_t{P} * c->ring_bps
                                                  : nullptr;
        }
        path.frames.to_frames(payload, at, path.slots, first);
        if (second != 0) {
            path.frames.to_frames(payload + uint64_t{first} * c->bpf, path.slot_rings, path.slots,
                                  second);
        }
        return;
    }
    if (!c->every_slot_read) {
        std::memset(payload, 0, uint64_t{c->fpp} * c->bpf);
    }
    for (uint32_t k = 0; k < c->count; ++k) {
        const sape_channel_entry& e = c->entries[k];
        if (e.ring == nullptr) {
            continue;
        }
        uint8_t* dst = payload + (e.slot - 1u) * c->bps;
        c->convert(dst, e.ring + uint64_t{P} * c->ring_bps, first, c->bpf, c->ring_bps);
        if (second != 0) {
            c->convert(dst + uint64_t{first} * c->bpf, e.ring, second, c->bpf, c->ring_bps);
        }
    }
}

}  // namespace

void sape_vtp_fill_payload__processing(const sape_vtp_tx_context* c, uint8_t* payload,
                                       uint32_t payload_bytes, const sape_tx_timing* timing) {
    const uint32_t L = c->ring_length;
    const uint32_t P = timing->ring_position;
    if ((timing->flags & SAPE_TX_TIMING_POSITION_VALID) != 0 && L != 0 && P < L && c->fpp <= L &&
        c->device->audio_suppressed.load(std::memory_order_relaxed) == 0 &&
        c->convert != nullptr && c->network_format.encoding != 0 &&
        c->buffer_format.encoding != 0) {
        rings_to_frames(c, payload, P);
        sape_signal_presence_sample(c->tracker, c->entries, c->count, P, c->fpp, L);
    } else {
        std::memset(payload, 0, payload_bytes);
    }
}

void sape_signal_presence_sample(sape_signal_presence_tracker* t, const sape_channel_entry* entries,
                                 uint32_t count, uint32_t start, uint32_t n, uint32_t L) {
    if (t == nullptr || L == 0) {
        return;
    }
    if (t->end != start) {
        t->next = t->end = start;
    }
    const uint32_t I = t->interval;
    const bool wraps = start + n > L;
    if (!wraps && t->next >= start + n) {
        // The run holds no sample of the stepping, as most packets' runs
        // do not: the records are only marked as sampled by the flow.
        for (uint32_t k = 0; k < count; ++k) {
            if (t->records[k] != nullptr && entries[k].ring != nullptr) {
                t->records[k]->encoding = 32;
            }
        }
        t->end += n;
        if (t->end >= L) {
            t->next = t->next >= L ? t->next - L : 0;
            t->end = 0;
        }
        return;
    }
    const uint32_t first_bound = wraps ? L : start + n;
    const uint32_t rest = wraps ? start + n - L : 0;
    uint32_t exit1 = t->next;
    uint32_t exit2 = 0;
    for (uint32_t k = 0; k < count; ++k) {
        zaz_signal_presence_peak* rec = t->records[k];
        const uint8_t* ring = entries[k].ring;
        if (rec == nullptr || ring == nullptr) {
            continue;
        }
        rec->encoding = 32;
        const uint32_t* s = reinterpret_cast<const uint32_t*>(ring);
        uint32_t i = t->next;
        for (; i < first_bound; i += I) {
            rec->peak |= magnitude(s[i]);
        }
        exit1 = i;
        if (wraps) {
            uint32_t j = i - L;
            for (; j < rest; j += I) {
                rec->peak |= magnitude(s[j]);
            }
            exit2 = j;
        }
    }
    if (exit1 < t->next) {
        exit1 = t->next;  // no entry was sampled: the stepping did not move
    }
    if (!wraps) {
        t->end += n;
        t->next = exit1;
        if (t->end >= L) {
            t->next = t->next >= L ? t->next - L : 0;
            t->end = 0;
        }
    } else {
        t->next = exit2 != 0 ? exit2 : (exit1 >= L ? exit1 - L : 0);
        t->end = rest;
    }
}

vel_error_t sape_vtp_rxflow_transport_update_audio_kernel(sape_device* d, zaz_thread* thread,
                                                          sape_rxflow_config* config, uint32_t op) {
    return rx_update(d, thread, config, op, true);
}

vel_error_t sape_vtp_txflow_transport_update_audio_kernel(sape_device* d, zaz_thread* thread,
                                                          sape_txflow_config* config, uint32_t op) {
    return tx_update(d, thread, config, op, true);
}

vel_error_t sape_vtp_rxflow_transport_update_audio_transfer(sape_device* d, zaz_thread* thread,
                                                            sape_rxflow_config* config,
                                                            uint32_t op) {
    return rx_update(d, thread, config, op, false);
}

vel_error_t sape_vtp_txflow_transport_update_audio_transfer(sape_device* d, zaz_thread* thread,
                                                            sape_txflow_config* config,
                                                            uint32_t op) {
    return tx_update(d, thread, config, op, false);
}

namespace {

// What the datagrams of one receive batch of a flow on one network share,
// looked up once for all of them.
struct rx_batch {
    sape_vtp_rx_context* c;
    uint16_t flow;
    uint16_t network;
    sape_vtp_rx_network_state* ns;
    zaz_rxflow_status_entry* st;
    const pelix_sampletime* now;  // null: not known
    const uint64_t* counter;      // null: not known
    uint32_t L;
    bool writes;  // whether frames may go into the rings at all
    // The run of frames written so far, one after the other in the rings:
    // the marks of the lazy clearing and the presence probe take it whole.
    uint32_t run_at;
    uint32_t run_n;
};

rx_batch rx_batch_begin(sape_vtp_rx_context* c, uint32_t flow_id, const pelix_sampletime* now,
                        const uint64_t* counter) {
    const uint16_t flow = sape_flow_id_flow(flow_id);
    const uint16_t network = sape_flow_id_network(flow_id);
    return rx_batch{c,
                    flow,
                    network,
                    &c->networks[network],
                    zaz_rxflow_processing_status_on_network(&c->device->base, flow, network),
                    now,
                    counter,
                    c->ring_length,
                    rx_writes_audio(c),
                    0,
                    0};
}

void rx_batch_close_run(rx_batch& b) {
    if (b.run_n != 0) {
        rx_mark_written(b.c, b.run_at, b.run_n);
        sape_signal_presence_sample(b.c->tracker, b.c->entries, b.c->count, b.run_at, b.run_n, b.L);
        b.run_n = 0;
    }
}

// One datagram of the batch, as the receive handler takes it: header,
// continuity, statistics, the frames into the rings, the next expected time
// and write position. The packet time goes to *time.
inline __attribute__((always_inline)) vel_error_t rx_batch_packet(rx_batch& b,
                                                                  const sape_packet* packet,
                                                                  pelix_sampletime* time) {
    sape_vtp_rx_context* c = b.c;
    if (packet == nullptr || packet->data == nullptr || packet->length < SAPE_VTP_HEADER_SIZE) {
        return VEL_ERR_NODATA;
    }
    if (packet->data[0] != SAPE_VTP_VERSION) {
        return VEL_ERR_INVALIDDATA;
    }
    const pelix_sampletime t{vel_load_be32(packet->data + 1), vel_load_be32(packet->data + 5)};
    const uint32_t n = rx_count_frames(c, packet->length);
    // Samples beyond the ring would wrap onto themselves; no datagram of a
    // sane sender carries that many, so it is refused before anything moves.
    if (b.L != 0 && n > b.L) {
        return VEL_ERR_INVALIDDATA;
    }
    const uint32_t R = c->rate;
    sape_vtp_rx_network_state& ns = *b.ns;
    zaz_rxflow_status_entry* st = b.st;
    rx_check_continuity(c, st, ns, t, b.flow, b.network);
    const int64_t lead = rx_account_arrival(c, st, ns, t, b.now, b.counter);
    const uint32_t L = b.L;
    const uint32_t W = ns.write_position;
    if (b.writes && n != 0 && W < L) {
        const uint32_t skip = rx_frames_in_time(c, st, n, lead);
        if (skip != n) {
            const uint32_t at = W + skip < L ? W + skip : W + skip - L;
            const uint32_t m = n - skip;
            // A run ends before frames that do not follow it are written:
            // they may overwrite what it is yet to be sampled for.
            const uint32_t end = b.run_at + b.run_n;
            if (b.run_n == 0 || at != (end < L ? end : end - L) || uint64_t{b.run_n} + m > L) {
                rx_batch_close_run(b);
                b.run_at = at;
            }
            rx_convert(c, packet->data + SAPE_VTP_HEADER_SIZE + uint64_t{skip} * c->bpf, at, m);
            b.run_n += m;
        }
    }
    if (R != 0) {
        ns.expected = sape_sampletime_add(t, n, R);
    }
    if (L != 0) {
        ns.write_position = W + n < L ? W + n : W + n - L;
    }
    *time = t;
    return VEL_ERR_SUCCESS;
}

}  // namespace

vel_error_t sape_vtp_rx_packet_handler_audio_kernel(sape_packet* packet, uint32_t flow_id,
                                                    sape_rx_info* info, void* context) {
    auto* c = static_cast<sape_vtp_rx_context*>(context);
    if (c == nullptr || packet == nullptr) {
        return VEL_ERR_INVALIDSTATE;
    }
    if (sape_flow_id_network(flow_id) >= ZAZ_MAX_NETWORKS) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    rx_batch b = rx_batch_begin(c, flow_id, info != nullptr ? info->now : nullptr,
                                info != nullptr ? info->counter_now : nullptr);
    pelix_sampletime t{};
    const vel_error_t err = rx_batch_packet(b, packet, &t);
    rx_batch_close_run(b);
    if (err == VEL_ERR_SUCCESS && info != nullptr) {
        info->packet_time = t;
    }
    return err;
}

void sape_vtp_rx_batch_audio_kernel(sape_packet* const* packets, uint32_t count, uint32_t flow_id,
                                    const sape_rx_info* info, void* context, vel_error_t* results,
                                    pelix_sampletime* times) {
    auto* c = static_cast<sape_vtp_rx_context*>(context);
    if (c == nullptr || sape_flow_id_network(flow_id) >= ZAZ_MAX_NETWORKS) {
        for (uint32_t i = 0; i < count; ++i) {
            results[i] = c == nullptr ? VEL_ERR_INVALIDSTATE : VEL_ERR_INVALIDPARAMETER;
        }
        return;
    }
    rx_batch b = rx_batch_begin(c, flow_id, info != nullptr ? info->now : nullptr,
                                info != nullptr ? info->counter_now : nullptr);
    for (uint32_t i = 0; i < count; ++i) {
        results[i] = rx_batch_packet(b, packets[i], &times[i]);
    }
    rx_batch_close_run(b);
}

vel_error_t sape_vtp_rx_packet_handler_audio_transfer(sape_packet* packet, uint32_t flow_id,
                                                      sape_rx_info* info, void* context) {
    auto* c = static_cast<sape_vtp_rx_context*>(context);
    if (c == nullptr || packet == nullptr) {
        return VEL_ERR_INVALIDSTATE;
    }
    pelix_sampletime t{};
    uint32_t n = 0;
    vel_error_t err = rx_common(c, packet, flow_id, info, &t, &n);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    rx_finish(c, sape_flow_id_network(flow_id), t, n, info);
    return VEL_ERR_SUCCESS;
}

vel_error_t sape_vtp_tx_packet_handler_audio_kernel(sape_packet* packet, uint32_t flow_id,
                                                    const sape_tx_timing* timing, void* context) {
    auto* c = static_cast<sape_vtp_tx_context*>(context);
    if (c == nullptr) {
        return VEL_ERR_INVALIDSTATE;
    }
    if (packet == nullptr || timing == nullptr || packet->data == nullptr ||
        packet->length < c->bpp) {
        vel_log(c->log, VEL_LOGLEVEL_DEBUG, "%s(%u,%u): finished (INVALIDDATA)\n",
                "sape_vtp_tx_packet_handler_audio_kernel", sape_flow_id_flow(flow_id),
                sape_flow_id_network(flow_id));
        return VEL_ERR_INVALIDDATA;
    }
    sape_vtp_set_header(packet->data, SAPE_VTP_VERSION, &timing->packet_time);
    sape_vtp_fill_payload__processing(c, packet->data + SAPE_VTP_HEADER_SIZE,
                                      c->bpp - SAPE_VTP_HEADER_SIZE, timing);
    packet->length = c->bpp;
    return VEL_ERR_SUCCESS;
}

vel_error_t sape_vtp_tx_packet_handler_audio_transfer(sape_packet* packet, uint32_t,
                                                      const sape_tx_timing* timing, void* context) {
    auto* c = static_cast<sape_vtp_tx_context*>(context);
    if (c == nullptr) {
        return VEL_ERR_INVALIDSTATE;
    }
    if (packet == nullptr || timing == nullptr || packet->data == nullptr ||
        packet->length < c->bpp) {
        return VEL_ERR_INVALIDDATA;
    }
    sape_vtp_set_header(packet->data, SAPE_VTP_VERSION, &timing->packet_time);
    std::memset(packet->data + SAPE_VTP_HEADER_SIZE, 0, c->bpp - SAPE_VTP_HEADER_SIZE);
    packet->length = c->bpp;
    return VEL_ERR_SUCCESS;
}
