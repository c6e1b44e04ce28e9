/*
 * Evaluates timestamp mappings and converts them to and from their two byte forms. A reading and
 * its rate come from the given source or, without one, from the timestamp counter; the evaluation
 * uses that rate to bring the reading into PTP form, refuses one before x0 and follows the line
 * from there. Encoders and decoders share one pair of field helpers, which must change together.
 * The PTP-form evaluation and the datagram-to-mapping copy check no pointers, so their callers
 * must.
 */
#include "clocking/vel_timestamp_mapping.h"


#include "clocking/vel_timestamp_counter.h"
#include "platform/vel_time.h"
#include "platform/vel_wire.h"

namespace {

vel_error_t monotonic_value(void*, vel_union64* out) {
    uint64_t v = 0;
    const vel_error_t err = vel_monotonic_counter_get_value(&v);
    if (err == VEL_ERR_SUCCESS) {
        *out = vel_union64_from_u64(v);
    }
    return err;
}

vel_error_t monotonic_rate(void*, vel_union64* out) {
    uint64_t v = 0;
    const vel_error_t err = vel_monotonic_counter_get_rate(&v);
    if (err == VEL_ERR_SUCCESS) {
        *out = vel_union64_from_u64(v);
    }
    return err;
}

// The mapping's times and rates travel in host order (both ends run on one
// machine); only the message head is big-endian. Both layouts carry the same
// run of fields, x0 to reset, which these write and read.
void put_ptp(vel_wire_writer& w, const vel_ptp_time& t) {
    w.host32(t.seconds);
    w.host32(t.nanoseconds);
}

vel_ptp_time get_ptp(vel_wire_reader& r) {
    const uint32_t seconds = r.host32();
    const uint32_t nanoseconds = r.host32();
    return vel_ptp_time{seconds, nanoseconds};
}

// A template because the two records share these field names but not a type. It writes 32 bytes:
// two 8-byte times and four 4-byte words. With a 12-byte head and a 4-byte tail that makes 48, and
// with the 4-byte tail alone 36.
template <typename Mapping>
void put_line(vel_wire_writer& w, const Mapping& m) {
    put_ptp(w, m.x0);
    put_ptp(w, m.y0);
    // The cast keeps the bit pattern, so -1 travels as 0xFFFFFFFF and the reader's cast back
    // restores the sign.
    w.host32(static_cast<uint32_t>(m.ppb));
    w.host32(static_cast<uint32_t>(m.calibration_ppb));
    w.host32(static_cast<uint32_t>(m.pullup_ppb));
    w.host32(m.reset);
}

template <typename Mapping>
void get_line(vel_wire_reader& r, Mapping* m) {
    m->x0 = get_ptp(r);
    m->y0 = get_ptp(r);
    m->ppb = static_cast<int32_t>(r.host32());
    m->calibration_ppb = static_cast<int32_t>(r.host32());
    m->pullup_ppb = static_cast<int32_t>(r.host32());
    m->reset = r.host32();
}

}  // namespace

const vel_timestamp_source vel_timestamp_source_monotonic = {nullptr, monotonic_value,
                                                             monotonic_rate};

vel_error_t vel_timestamp_source_get_value(const vel_timestamp_source* source, vel_union64* out) {
    if (out == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    // Value and rate fall back separately, so a source should supply both callbacks or neither;
    // otherwise ticks of one counter would be scaled by the rate of another.
    if (source != nullptr && source->get_value != nullptr) {
        return source->get_value(source->context, out);
    }
    return vel_timestamp_counter_get_value(out);
}

vel_error_t vel_timestamp_source_get_rate(const vel_timestamp_source* source, vel_union64* out) {
    if (out == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    if (source != nullptr && source->get_rate != nullptr) {
        return source->get_rate(source->context, out);
    }
    return vel_timestamp_counter_get_rate(out);
}

// The rate acts on the distance from x0, not on the whole counter time, so at x0 the result is y0
// whatever ppb is. With x0 = 100 s, y0 = 500 s, ppb = 1000 and x = 110 s, d is 10 s, the
// correction 10 microseconds and the result 510.00001 s.
void vel_timestamp_clock_mapping_evaluate_ptp(const vel_timestamp_clock_mapping_t* mapping,
                                              const vel_ptp_time* x, vel_ptp_time* out) {
    vel_ptp_time d{};
    vel_ptp_time_sub(&d, x, &mapping->x0);
    vel_ptp_time correction{};
    vel_ptp_time_mult_ppb_64(&correction, &d, mapping->ppb);
    vel_ptp_time sum{};
    vel_ptp_time_add(&sum, &d, &correction);
    vel_ptp_time_add(out, &sum, &mapping->y0);
}

vel_error_t vel_timestamp_clock_mapping_evaluate(const vel_timestamp_clock_mapping_t* mapping,
                                                 uint64_t rate, vel_union64 counter,
                                                 vel_ptp_time* out) {
    if (mapping == nullptr || out == nullptr || rate == 0) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    vel_ptp_time x{};
    const vel_error_t err = vel_ptp_time_from_counter(&x, vel_union64_to_u64(counter), rate);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    vel_ptp_time d{};
    vel_ptp_time_sub(&d, &x, &mapping->x0);
    // The difference is taken here only for its sign, since the evaluation below accepts a
    // negative one. A counter exactly at x0 passes and gives y0.
    if (vel_ptp_time_is_negative(d)) {
        return VEL_ERR_INVALIDDATA;
    }
    vel_timestamp_clock_mapping_evaluate_ptp(mapping, &x, out);
    return VEL_ERR_SUCCESS;
}

vel_error_t vel_timestamp_clock_veva_mapping_encode(const vel_timestamp_clock_veva_mapping_t* m,
                                                    uint8_t* bytes, size_t size) {
    if (m == nullptr || bytes == nullptr || size < VEL_TIMESTAMP_CLOCK_VEVA_MAPPING_SIZE) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    vel_wire_writer w(bytes, VEL_TIMESTAMP_CLOCK_VEVA_MAPPING_SIZE);
    w.be16(m->protocol);
    w.be16(m->length);
    w.be16(m->sequence);
    w.be16(m->opcode);
    w.be16(m->status);
    // Fills the head's five 16-bit words up to 12 bytes; the decoder skips the same two.
    w.zeros(2);
    put_line(w, *m);
    w.host16(m->mapping_sequence);
    w.host16(m->sync);
    return VEL_ERR_SUCCESS;
}

vel_error_t vel_timestamp_clock_veva_mapping_decode(const uint8_t* bytes, size_t length,
                                                    vel_timestamp_clock_veva_mapping_t* out) {
    if (bytes == nullptr || out == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    // A longer datagram is accepted and its tail ignored, unlike the raw form.
    if (length < VEL_TIMESTAMP_CLOCK_VEVA_MAPPING_SIZE) {
        return VEL_ERR_INVALIDDATA;
    }
    vel_wire_reader r(bytes, length);
    out->protocol = r.be16();
    out->length = r.be16();
    out->sequence = r.be16();
    out->opcode = r.be16();
    out->status = r.be16();
    r.skip(2);
    get_line(r, out);
    out->mapping_sequence = r.host16();
    out->sync = r.host16();
    return VEL_ERR_SUCCESS;
}

vel_error_t vel_timestamp_clock_raw_mapping_encode(const vel_timestamp_clock_mapping_t* m,
                                                   uint8_t* bytes, size_t size) {
    if (m == nullptr || bytes == nullptr || size < VEL_TIMESTAMP_CLOCK_RAW_MAPPING_SIZE) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    vel_wire_writer w(bytes, VEL_TIMESTAMP_CLOCK_RAW_MAPPING_SIZE);
    put_line(w, *m);
    w.host16(m->sequence);
    w.zeros(2);
    return VEL_ERR_SUCCESS;
}

vel_error_t vel_timestamp_clock_raw_mapping_decode(const uint8_t* bytes, size_t length,
                                                   vel_timestamp_clock_mapping_t* out) {
    if (bytes == nullptr || out == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    // The raw form has no head to recognise it by, so its exact length is the only check on it.
    if (length != VEL_TIMESTAMP_CLOCK_RAW_MAPPING_SIZE) {
        return VEL_ERR_INVALIDDATA;
    }
    vel_wire_reader r(bytes, length);
    get_line(r, out);
    out->sequence = r.host16();
    out->pad = 0;
    return VEL_ERR_SUCCESS;
}

void vel_timestamp_clock_veva_mapping_to_mapping(const vel_timestamp_clock_veva_mapping_t* m,
                                                 vel_timestamp_clock_mapping_t* out) {
    *out = vel_timestamp_clock_mapping_t{};
    out->x0 = m->x0;
    out->y0 = m->y0;
    out->ppb = m->ppb;
    out->calibration_ppb = m->calibration_ppb;
    out->pullup_ppb = m->pullup_ppb;
    out->reset = m->reset;
    // Takes the mapping's own sequence, not the one in the head. The sync word has no place in the
    // mapping, so a caller that needs it must read it from the datagram record.
    out->sequence = m->mapping_sequence;
}
