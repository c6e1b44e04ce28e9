/*
 * Turns RTP datagrams into samples in the channel buffers and back by wrapping the VTP audio
 * contexts: setup lets the VTP code build its context and puts an RTP context around it, and
 * teardown unwraps it again. On receive, the header is parsed, the packet is checked against the
 * stream its network is locked to, its timestamp is turned into a write position when needed, and
 * the VTP code delivers the payload. On send, the header is made from the packet time and a
 * running sequence number before the VTP code fills the payload.
 */
#include "software_zaz/sape_rtp.h"

#include <cstdlib>
#include <cstring>

#include "platform/vel_log.h"
#include "platform/vel_wire.h"

namespace {

// RTCP packets share the port when a sender multiplexes them (RFC 5761);
// their second byte reads as marker plus payload types 72 to 76.
constexpr uint8_t kRtcpFirst = 72;
// RTCP types 200 to 204 without their top bit are 72 to 76, for example 200 - 128 = 72, so both
// bounds apply to the payload type after the marker is removed.
constexpr uint8_t kRtcpLast = 76;

bool is_pcm(uint16_t encoding) {
    return encoding >= 1 && encoding <= 64;
}

void forget_stream(sape_rtp_rx_network_state& ns) {
    // With 0 here the next packet is placed afresh and raises no out-of-order error. The SSRC and
    // payload type can stay, because an unlocked network overwrites them before comparing.
    ns.expected = 0;
    ns.locked = 0;
    ns.last_seen_valid = 0;
}

// The time a packet arrived in, for the lock: samples of network time when
// the step has it, else counter ticks.
bool arrival(const sape_vtp_rx_context* a, const sape_rx_info* info, uint64_t* at,
             uint32_t* by_counter) {
    // Network time is preferred to the counter. The two differ in unit and origin, so by_counter
    // records which one was used and lets the caller refuse to compare across them. At rate 48000,
    // 10 s and 100 samples give 480100. On false the outputs are left as they were.
    if (info != nullptr && info->now != nullptr && a->rate != 0) {
        *at = uint64_t{info->now->seconds} * a->rate + info->now->samples;
        *by_counter = 0;
        return true;
    }
    if (info != nullptr && info->counter_now != nullptr && a->device->settings.counter_rate != 0) {
        *at = *info->counter_now;
        *by_counter = 1;
        return true;
    }
    return false;
}

// A locked stream that has delivered nothing for a second has gone (a sender
// that restarted draws a new SSRC): the network may then take another.
bool locked_stream_gone(const sape_vtp_rx_context* a, const sape_rtp_rx_network_state& ns,
                        const sape_rx_info* info) {
    uint64_t now = 0;
    uint32_t by_counter = 0;
    // Any doubt means that the stream is still there: no earlier arrival, no clock now, a change
    // of clock in between or a clock that went back.
    if (ns.last_seen_valid == 0 || !arrival(a, info, &now, &by_counter) ||
        by_counter != ns.last_seen_by_counter || now < ns.last_seen) {
        return false;
    }
    const uint64_t second = by_counter != 0 ? a->device->settings.counter_rate : a->rate;
    return now - ns.last_seen >= second;
}

// The network time of timestamp t, taken as the one nearest the current
// network time N (t is N in samples modulo 2^32, give or take).
pelix_sampletime place_timestamp(uint32_t t, const pelix_sampletime& N, uint32_t R) {
    if (R == 0) {
        return N;
    }
    // The sum wraps at 32 bits just as t does, so the signed difference is the true distance while
    // that stays under 2^31 samples. With R 48000 and N at 10 s 100, n_abs is 480100, and a t of
    // 479900 gives d = -200.
    const uint32_t n_abs = N.seconds * R + N.samples;
    const int32_t d = static_cast<int32_t>(t - n_abs);
    if (d >= 1) {
        return sape_sampletime_add(N, static_cast<uint32_t>(d), R);
    }
    // Widened before the negation, because -2^31 has no positive counterpart in 32 bits.
    const uint64_t back = static_cast<uint64_t>(-static_cast<int64_t>(d));
    const uint64_t b = back / R;
    const uint32_t r = static_cast<uint32_t>(back % R);
    // At least one second is left, so the borrow below cannot go under zero. In the example r is
    // 200 and N.samples 100, which gives 9 s and 100 + 48000 - 200 = 47900 samples.
    if (b < N.seconds) {
        pelix_sampletime p{static_cast<uint32_t>(N.seconds - b), N.samples};
        if (p.samples >= r) {
            p.samples -= r;
        } else {
            p.seconds -= 1;
            p.samples = p.samples + R - r;
        }
        return p;
    }
    if (b == N.seconds && N.samples >= r) {
        return pelix_sampletime{0, N.samples - r};
    }
    // The timestamp would lie before time zero, so the current time stands in for it.
    return N;
}

void free_rx(sape_rtp_rx_context* c) {
    // Frees the RTP wrapper only; the audio context inside it is the VTP code's to tear down, and
    // that must have happened before.
    std::free(c);
}

vel_error_t rx_setup(sape_device* d, zaz_thread* thread, sape_rxflow_config* config) {
    static const char* const fn = "sape_rtp_rxflow_transport_update_audio_kernel";
    _vel_log* log = d->base.log;
    if (config->base.encrypted != 0) {
        // Sending or taking such a flow in the clear would defeat its purpose.
        vel_log(log, VEL_LOGLEVEL_ERROR, "%s: RTP flows cannot be encrypted\n", fn);
        return VEL_ERR_NOTSUPPORTED;
    }
    // The VTP setup leaves its own context in config->transport_context, where it is picked up
    // below and wrapped.
    vel_error_t err =
        sape_vtp_rxflow_transport_update_audio_kernel(d, thread, config, SAPE_TRANSPORT_SETUP);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    auto* audio = static_cast<sape_vtp_rx_context*>(config->transport_context);
    // The buffer format's encoding is tested only when the view reports 0. The teardown on failure
    // works because the configuration still holds the plain VTP context at this point.
    if (sape_channel_buffers_get_encoding(audio->view) == 0 &&
        !is_pcm(audio->buffer_format.encoding)) {
        vel_log(log, VEL_LOGLEVEL_ERROR, "%s: channel encoding %u is not linear PCM\n", fn,
                audio->buffer_format.encoding);
        sape_vtp_rxflow_transport_update_audio_kernel(d, thread, config, SAPE_TRANSPORT_TEARDOWN);
        return VEL_ERR_INVALIDSTATE;
    }
    auto* c = static_cast<sape_rtp_rx_context*>(std::calloc(1, sizeof(sape_rtp_rx_context)));
    if (c == nullptr) {
        sape_vtp_rxflow_transport_update_audio_kernel(d, thread, config, SAPE_TRANSPORT_TEARDOWN);
        return VEL_ERR_NOMEMORY;
    }
    c->audio = audio;
    c->timestamp_offset = config->base.rtp_b;
    // Handler and context are changed together: this handler casts its context to the RTP type, so
    // it must not be paired with the VTP one.
    config->packet_handler = sape_rtp_rx_packet_handler_audio_kernel;
    config->transport_context = c;
    return VEL_ERR_SUCCESS;
}

vel_error_t tx_setup(sape_device* d, zaz_thread* thread, sape_txflow_config* config) {
    static const char* const fn = "sape_rtp_txflow_transport_update_audio_kernel";
    _vel_log* log = d->base.log;
    if (config->base.encrypted != 0) {
        vel_log(log, VEL_LOGLEVEL_ERROR, "%s: RTP flows cannot be encrypted\n", fn);
        return VEL_ERR_NOTSUPPORTED;
    }
    vel_error_t err =
        sape_vtp_txflow_transport_update_audio_kernel(d, thread, config, SAPE_TRANSPORT_SETUP);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    auto* audio = static_cast<sape_vtp_tx_context*>(config->transport_context);
    // The whole datagram with the RTP header: 48 frames of 6 bytes, for example, make 288 + 12 =
    // 300 bytes.
    const uint32_t bpp = audio->fpp * audio->bpf + SAPE_RTP_HEADER_SIZE;
    if (bpp > SAPE_PACKET_CAPACITY) {
        vel_log(log, VEL_LOGLEVEL_ERROR, "%s: packet of %u bytes does not fit %u bytes\n", fn, bpp,
                SAPE_PACKET_CAPACITY);
        err = VEL_ERR_INVALIDDATA;
    } else if (sape_channel_buffers_get_encoding(audio->view) == 0 &&
               !is_pcm(audio->buffer_format.encoding)) {
        vel_log(log, VEL_LOGLEVEL_ERROR, "%s: channel encoding %u is not linear PCM\n", fn,
                audio->buffer_format.encoding);
        err = VEL_ERR_INVALIDSTATE;
    }
    // Allocated only if both checks passed. A packet too large, a wrong encoding and a lack of
    // memory then share one exit, which undoes the VTP setup.
    auto* c = err == VEL_ERR_SUCCESS
                  ? static_cast<sape_rtp_tx_context*>(std::calloc(1, sizeof(sape_rtp_tx_context)))
                  : nullptr;
    if (err == VEL_ERR_SUCCESS && c == nullptr) {
        err = VEL_ERR_NOMEMORY;
    }
    if (err != VEL_ERR_SUCCESS) {
        sape_vtp_txflow_transport_update_audio_kernel(d, thread, config, SAPE_TRANSPORT_TEARDOWN);
        return err;
    }
    c->audio = audio;
    c->bpp = bpp;
    // The initialiser is positional, so its order has to follow the members of sape_rtp_tx_fields.
    c->fields = sape_rtp_tx_fields{config->base.rtp_d, config->base.rtp_b, config->base.rtp_c,
                                   config->base.rtp_e};
    config->packet_handler = sape_rtp_tx_packet_handler_audio_kernel;
    config->transport_context = c;
    vel_log(log, VEL_LOGLEVEL_NOTICE,
            "%s: p=[bps=%u bpf=%u bpp=%u format.be=%u format.encoding=%u format.stride_bytes=%u]",
            fn, audio->bps, audio->bpf, bpp, 1u, config->base.encoding, audio->bpf);
    return VEL_ERR_SUCCESS;
}

}  // namespace

vel_error_t sape_rtp_read_header(const uint8_t* p, uint64_t length, sape_rtp_header* out) {
    if (p == nullptr || out == nullptr || length < SAPE_RTP_HEADER_SIZE) {
        return VEL_ERR_NODATA;
    }
    vel_wire_reader r(p, length);
    const uint8_t first = r.u8();
    const uint8_t second = r.u8();
    sape_rtp_header h{};
    h.version = static_cast<uint8_t>(first >> 6);
    // A wrong version is INVALIDDATA, while a datagram that ends too early is NODATA; *out is
    // written in neither case.
    if (h.version != SAPE_RTP_VERSION) {
        return VEL_ERR_INVALIDDATA;
    }
    const bool padding = (first & 0x20) != 0;
    const bool extension = (first & 0x10) != 0;
    const uint32_t csrcs = first & 0x0F;
    h.marker = static_cast<uint8_t>(second >> 7);
    h.payload_type = static_cast<uint8_t>(second & 0x7F);
    h.sequence = r.be16();
    h.timestamp = r.be32();
    h.ssrc = r.be32();
    // Each CSRC entry and each extension word takes 4 bytes. These moves are not tested one by
    // one; the single ok() below covers them before the position is used.
    r.skip(4u * csrcs);
    if (extension) {
        r.skip(2);  // the profile's own word
        r.skip(4u * size_t{r.be16()});
    }
    if (!r.ok()) {
        return VEL_ERR_NODATA;
    }
    // At most 12 + 60 + 4 + 262140: far under 2^32.
    const uint64_t offset = r.position();
    uint64_t end = length;
    if (padding) {
        // The count includes itself, so 0 is malformed; it may not reach into
        // the header.
        const uint8_t count = p[length - 1];
        // A count equal to everything after the header is allowed and leaves an empty payload.
        // With a 12-byte header, 20 bytes in all and a count of 4, the payload is 4 bytes long.
        if (count == 0 || count > length - offset) {
            return VEL_ERR_INVALIDDATA;
        }
        end -= count;
    }
    h.payload_offset = static_cast<uint32_t>(offset);
    h.payload_length = static_cast<uint32_t>(end - offset);
    *out = h;
    return VEL_ERR_SUCCESS;
}

vel_error_t sape_rtp_get_header(const uint8_t* p, uint64_t length, uint32_t timestamp_offset,
                                uint8_t* version, uint16_t* sequence, uint32_t* timestamp) {
    // Reads fixed fields only: the version is handed back without being checked, and a null output
    // is skipped. The timestamp has the flow's offset removed, unlike the raw one from
    // sape_rtp_read_header.
    if (p == nullptr || length < SAPE_RTP_HEADER_SIZE) {
        return VEL_ERR_NODATA;
    }
    if (version != nullptr) {
        *version = static_cast<uint8_t>(p[0] >> 6);
    }
    if (sequence != nullptr) {
        *sequence = vel_load_be16(p + 2);
    }
    if (timestamp != nullptr) {
        *timestamp = vel_load_be32(p + 4) - timestamp_offset;
    }
    return VEL_ERR_SUCCESS;
}

vel_error_t sape_rtp_set_header(uint8_t* b, uint32_t rate, const sape_rtp_tx_fields* f,
                                const pelix_sampletime* time) {
    // Version 2 with no padding, extension or CSRC entries, so the header is exactly the 12 bytes
    // written here, and b must have room for them.
    b[0] = 0x80;
    b[1] = static_cast<uint8_t>(f->payload_type & 0x7F);
    vel_store_be16(b + 2, f->sequence);
    // Summed in 64 bits and then cut to the low 32, which is how RTP timestamps wrap: 100000 s at
    // 48000 is 4800000000 and goes out as 505032704 when samples and offset are 0.
    const uint64_t ts = uint64_t{time->seconds} * rate + time->samples + f->timestamp_offset;
    vel_store_be32(b + 4, static_cast<uint32_t>(ts));
    vel_store_be32(b + 8, f->ssrc);
    return VEL_ERR_SUCCESS;
}

vel_error_t sape_rtp_rxflow_transport_update_audio_kernel(sape_device* d, zaz_thread* thread,
                                                          sape_rxflow_config* config, uint32_t op) {
    if (d == nullptr || config == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    auto* c = static_cast<sape_rtp_rx_context*>(config->transport_context);
    switch (op) {
        case SAPE_TRANSPORT_SETUP:
            return rx_setup(d, thread, config);
        case SAPE_TRANSPORT_TEARDOWN: {
            if (c == nullptr) {
                return VEL_ERR_SUCCESS;
            }
            // The VTP teardown works on its own context, so the inner one is put back first. The
            // wrapper is freed only after that succeeded; on failure it is restored and the flow
            // stays as it was.
            config->transport_context = c->audio;
            vel_error_t err = sape_vtp_rxflow_transport_update_audio_kernel(d, thread, config, op);
            if (err != VEL_ERR_SUCCESS) {
                config->transport_context = c;  // not the control thread: nothing changed
                return err;
            }
            free_rx(c);
            return VEL_ERR_SUCCESS;
        }
        case SAPE_TRANSPORT_RESET:
            // The owning processing thread, after its network time was reset:
            // place the next packet afresh and take whichever stream comes.
            if (c != nullptr) {
                for (uint32_t n = 0; n < ZAZ_MAX_NETWORKS; ++n) {
                    c->audio->networks[n].resync = 1;
                    forget_stream(c->networks[n]);
                }
            }
            return VEL_ERR_SUCCESS;
        default:
            return VEL_ERR_SYSTEM;
    }
}

vel_error_t sape_rtp_txflow_transport_update_audio_kernel(sape_device* d, zaz_thread* thread,
                                                          sape_txflow_config* config, uint32_t op) {
    if (d == nullptr || config == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    auto* c = static_cast<sape_rtp_tx_context*>(config->transport_context);
    switch (op) {
        case SAPE_TRANSPORT_SETUP:
            return tx_setup(d, thread, config);
        case SAPE_TRANSPORT_TEARDOWN: {
            if (c == nullptr) {
                return VEL_ERR_SUCCESS;
            }
            config->transport_context = c->audio;
            vel_error_t err = sape_vtp_txflow_transport_update_audio_kernel(d, thread, config, op);
            if (err != VEL_ERR_SUCCESS) {
                config->transport_context = c;
                return err;
            }
            std::free(c);
            return VEL_ERR_SUCCESS;
        }
        case SAPE_TRANSPORT_RESET:
            // Nothing has to be forgotten: each timestamp is computed from its own packet time,
            // and the sequence number has to run on.
            return VEL_ERR_SUCCESS;
        default:
            return VEL_ERR_SYSTEM;
    }
}

vel_error_t sape_rtp_rx_packet_handler_audio_kernel(sape_packet* packet, uint32_t flow_id,
                                                    sape_rx_info* info, void* context) {
    static const char* const fn = "sape_rtp_rx_packet_handler_audio_kernel";
    auto* c = static_cast<sape_rtp_rx_context*>(context);
    if (c == nullptr || packet == nullptr || c->audio == nullptr) {
        return VEL_ERR_INVALIDSTATE;
    }
    sape_vtp_rx_context* a = c->audio;
    const uint16_t flow = sape_flow_id_flow(flow_id);
    const uint16_t network = sape_flow_id_network(flow_id);
    if (network >= ZAZ_MAX_NETWORKS) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    sape_rtp_rx_network_state& ns = c->networks[network];
    sape_vtp_rx_network_state& as = a->networks[network];

    sape_rtp_header h{};
    vel_error_t err = sape_rtp_read_header(packet->data, packet->length, &h);
    if (err == VEL_ERR_SUCCESS && (h.payload_type >= kRtcpFirst && h.payload_type <= kRtcpLast)) {
        err = VEL_ERR_INVALIDDATA;
    }
    // Whole frames only, with leftover bytes ignored: 290 bytes at 6 a frame give 48.
    const uint32_t n = err == VEL_ERR_SUCCESS && a->bpf != 0 ? h.payload_length / a->bpf : 0;
    // More samples than the ring holds would wrap onto themselves; no sane
    // sender's datagram carries that many.
    if (err == VEL_ERR_SUCCESS && a->ring_length != 0 && n > a->ring_length) {
        err = VEL_ERR_INVALIDDATA;
    }
    // Decided before the lock is looked at, so a malformed datagram can neither claim a network
    // nor renew the time its stream was last seen.
    if (err != VEL_ERR_SUCCESS) {
        ++ns.malformed;
        return err;
    }

    // The first good packet locks the network to its SSRC and payload type. Another stream gets in
    // only after the locked one has been silent for a second; until then it is counted and refused
    // without touching last_seen, so it cannot keep a dead lock alive.
    if (ns.locked == 0 || ((h.ssrc != ns.ssrc || h.payload_type != ns.payload_type) &&
                           locked_stream_gone(a, ns, info))) {
        ns.locked = 1;
        ns.ssrc = h.ssrc;
        ns.payload_type = h.payload_type;
        ns.expected = 0;  // a new stream: placed by its own timestamp, not counted as a gap
    } else if (h.ssrc != ns.ssrc) {
        ++ns.wrong_ssrc;
        return VEL_ERR_INVALIDDATA;
    } else if (h.payload_type != ns.payload_type) {
        ++ns.wrong_payload_type;
        return VEL_ERR_INVALIDDATA;
    }

    const uint32_t t = h.timestamp - c->timestamp_offset;
    const uint32_t R = a->rate;
    zaz_rxflow_status_entry* st =
        zaz_rxflow_processing_status_on_network(&a->device->base, flow, network);
    if (ns.expected == 0) {
        as.resync = 1;
    } else if (t != ns.expected) {
        // A lost, repeated or swapped packet shows up alike, as a timestamp other than the
        // expected one.
        sape_vtp_raise_rx_error__processing(a, st, ZAZ_RXFLOW_ERROR_OUT_OF_ORDER_PACKETS);
        as.resync = 1;
    }
    const pelix_sampletime* N = info != nullptr ? info->now : nullptr;
    // Without network time the request stays set, and the packet goes to the running write
    // position until a later one comes with a time.
    if (as.resync != 0 && N != nullptr) {
        const pelix_sampletime when = place_timestamp(t, *N, R);
        // The position belongs to the moment one latency after the timestamp: 10 s 47990 plus 48
        // samples at rate 48000 is 11 s 38.
        const pelix_sampletime target = R != 0 ? sape_sampletime_add(when, a->latency, R) : when;
        as.resync = 0;
        uint32_t w = 0;
        err =
            sape_channel_buffers_get_network_time_offset_samples__processing(a->view, &target, &w);
        if (err != VEL_ERR_SUCCESS) {
            vel_log(a->log, VEL_LOGLEVEL_DEBUG, "%s(%u,%u): error updating buffer offset (%s)\n",
                    fn, flow, network, vel_error_get_name(err));
            return VEL_ERR_INVALIDDATA;
        }
        as.write_position = w;
    }

    if (N != nullptr && R != 0) {
        // The age of the packet's first sample, with the 32-bit wrap cancelled out. At 0 or less
        // the packet came no later than its own timestamp; from latency upwards its play time has
        // been reached.
        const int32_t delay = static_cast<int32_t>(N->seconds * R + N->samples - t);
        if (delay <= 0) {
            sape_vtp_raise_rx_error__processing(a, st, ZAZ_RXFLOW_ERROR_EARLY_PACKETS);
        } else {
            if (static_cast<uint32_t>(delay) >= a->latency) {
                sape_vtp_raise_rx_error__processing(a, st, ZAZ_RXFLOW_ERROR_LATE_PACKETS);
            }
            if (static_cast<uint32_t>(delay) > st->current[ZAZ_RXFLOW_ERROR_MAX_LATENCY]) {
                st->current[ZAZ_RXFLOW_ERROR_MAX_LATENCY] = static_cast<uint32_t>(delay);
            }
        }
    } else if (N != nullptr) {
        sape_vtp_raise_rx_error__processing(a, st, ZAZ_RXFLOW_ERROR_EARLY_PACKETS);
    } else if (info != nullptr && info->counter_now != nullptr &&
               a->device->settings.counter_rate != 0) {
        const uint64_t at = *info->counter_now;
        // With only a counter, the spacing of arrivals is measured instead. Pauses of a second or
        // more are left out of the maximum, and 0 stands for no earlier arrival.
        if (as.previous_arrival != 0 &&
            at - as.previous_arrival < a->device->settings.counter_rate) {
            const uint64_t gap = at - as.previous_arrival;
            if (gap > st->current[ZAZ_RXFLOW_ERROR_MAX_INTERVAL]) {
                st->current[ZAZ_RXFLOW_ERROR_MAX_INTERVAL] = static_cast<uint32_t>(gap);
            }
        }
        as.previous_arrival = at;
    }

    const uint32_t W = as.write_position;
    const uint32_t L = a->ring_length;
    // Samples left until play time: latency 48 and delay 10 leave 38, delay 60 gives -12. Without
    // network time no deadline is known, hence the largest value.
    const int64_t lead =
        N != nullptr && R != 0
            ? int64_t{a->latency} - static_cast<int32_t>(N->seconds * R + N->samples - t)
            : INT64_MAX;
    sape_vtp_deliver__processing(a, st, packet->data + h.payload_offset, W, n, lead);

    ns.expected = t + n;
    if (L != 0) {
        // One subtraction is enough, because n was checked against the ring length above and the
        // position starts below it: 470 + 48 = 518 in a ring of 480 becomes 38.
        as.write_position += n;
        if (as.write_position >= L) {
            as.write_position -= L;
        }
    }
    uint64_t at = 0;
    uint32_t by_counter = 0;
    ns.last_seen_valid = arrival(a, info, &at, &by_counter) ? 1 : 0;
    ns.last_seen = at;
    ns.last_seen_by_counter = by_counter;
    return VEL_ERR_SUCCESS;
}

vel_error_t sape_rtp_tx_packet_handler_audio_kernel(sape_packet* packet, uint32_t flow_id,
                                                    const sape_tx_timing* timing, void* context) {
    auto* c = static_cast<sape_rtp_tx_context*>(context);
    if (c == nullptr || c->audio == nullptr) {
        return VEL_ERR_INVALIDSTATE;
    }
    sape_vtp_tx_context* a = c->audio;
    // On entry packet->length is the room in the buffer; on return it is the number of bytes to
    // send.
    if (packet == nullptr || timing == nullptr || packet->data == nullptr ||
        packet->length < c->bpp) {
        vel_log(a->log, VEL_LOGLEVEL_DEBUG, "%s(%u,%u): finished (INVALIDDATA)\n",
                "sape_rtp_tx_packet_handler_audio_kernel", sape_flow_id_flow(flow_id),
                sape_flow_id_network(flow_id));
        return VEL_ERR_INVALIDDATA;
    }
    // The step calls once per network for each packet time; the number goes
    // with the packet time, so both networks' copies carry the same one.
    if (c->numbered == 0 || c->numbered_time.seconds != timing->packet_time.seconds ||
        c->numbered_time.samples != timing->packet_time.samples) {
        // With the sequence at 7, the first network's packet takes 7 and the field moves on to 8;
        // the second network's call for the same time finds it numbered and takes 7 again. After
        // 65535 comes 0.
        c->numbered = 1;
        c->numbered_time = timing->packet_time;
        c->numbered_sequence = c->fields.sequence;
        c->fields.sequence = static_cast<uint16_t>(c->fields.sequence + 1);
    }
    // A copy, because c->fields.sequence already holds the number of the next packet time.
    sape_rtp_tx_fields f = c->fields;
    f.sequence = c->numbered_sequence;
    sape_rtp_set_header(packet->data, zaz_device_get_samplerate(&a->device->base), &f,
                        &timing->packet_time);
    sape_vtp_fill_payload__processing(a, packet->data + SAPE_RTP_HEADER_SIZE,
                                      c->bpp - SAPE_RTP_HEADER_SIZE, timing);
    packet->length = c->bpp;
    return VEL_ERR_SUCCESS;
}

void sape_rtp_txflow_carry__processing(const sape_txflow_config* from, sape_txflow_config* to) {
    const auto* old = from != nullptr
                          ? static_cast<const sape_rtp_tx_context*>(from->transport_context)
                          : nullptr;
    auto* now = to != nullptr ? static_cast<sape_rtp_tx_context*>(to->transport_context) : nullptr;
    // If either context is missing, the new one keeps the numbers from its own setup.
    if (old == nullptr || now == nullptr) {
        return;
    }
    // Timestamp and SSRC come from the configuration, so they run on by
    // themselves; the sequence number lives only in the context.
    now->fields.sequence = old->fields.sequence;
    // Carried as well so that a change between two networks' packets of one packet time still
    // gives both the same number.
    now->numbered = old->numbered;
    now->numbered_time = old->numbered_time;
    now->numbered_sequence = old->numbered_sequence;
}
