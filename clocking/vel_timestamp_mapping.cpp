#include "clocking/vel_timestamp_mapping.h"

#include <cstring>

#include "clocking/vel_timestamp_counter.h"
#include "platform/vel_time.h"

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

void put_be16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

uint16_t get_be16(const uint8_t* p) {
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

template <typename T>
void put(uint8_t* p, T v) {
    std::memcpy(p, &v, sizeof v);
}

template <typename T>
T get(const uint8_t* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

void put_ptp(uint8_t* p, const vel_ptp_time& t) {
    put(p, t.seconds);
    put(p + 4, t.nanoseconds);
}

vel_ptp_time get_ptp(const uint8_t* p) {
    return vel_ptp_time{get<uint32_t>(p), get<uint32_t>(p + 4)};
}

}  // namespace

const vel_timestamp_source vel_timestamp_source_monotonic = {nullptr, monotonic_value,
                                                             monotonic_rate};

vel_error_t vel_timestamp_source_get_value(const vel_timestamp_source* source, vel_union64* out) {
    if (out == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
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
    std::memset(bytes, 0, VEL_TIMESTAMP_CLOCK_VEVA_MAPPING_SIZE);
    put_be16(bytes + 0, m->protocol);
    put_be16(bytes + 2, m->length);
    put_be16(bytes + 4, m->sequence);
    put_be16(bytes + 6, m->opcode);
    put_be16(bytes + 8, m->status);
    put_ptp(bytes + 12, m->x0);
    put_ptp(bytes + 20, m->y0);
    put(bytes + 28, m->ppb);
    put(bytes + 32, m->calibration_ppb);
    put(bytes + 36, m->pullup_ppb);
    put(bytes + 40, m->reset);
    put(bytes + 44, m->mapping_sequence);
    put(bytes + 46, m->sync);
    return VEL_ERR_SUCCESS;
}

vel_error_t vel_timestamp_clock_veva_mapping_decode(const uint8_t* bytes, size_t length,
                                                    vel_timestamp_clock_veva_mapping_t* out) {
    if (bytes == nullptr || out == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    if (length < VEL_TIMESTAMP_CLOCK_VEVA_MAPPING_SIZE) {
        return VEL_ERR_INVALIDDATA;
    }
    out->protocol = get_be16(bytes + 0);
    out->length = get_be16(bytes + 2);
    out->sequence = get_be16(bytes + 4);
    out->opcode = get_be16(bytes + 6);
    out->status = get_be16(bytes + 8);
    out->x0 = get_ptp(bytes + 12);
    out->y0 = get_ptp(bytes + 20);
    out->ppb = get<int32_t>(bytes + 28);
    out->calibration_ppb = get<int32_t>(bytes + 32);
    out->pullup_ppb = get<int32_t>(bytes + 36);
    out->reset = get<uint32_t>(bytes + 40);
    out->mapping_sequence = get<uint16_t>(bytes + 44);
    out->sync = get<uint16_t>(bytes + 46);
    return VEL_ERR_SUCCESS;
}

vel_error_t vel_timestamp_clock_raw_mapping_encode(const vel_timestamp_clock_mapping_t* m,
                                                   uint8_t* bytes, size_t size) {
    if (m == nullptr || bytes == nullptr || size < VEL_TIMESTAMP_CLOCK_RAW_MAPPING_SIZE) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    put_ptp(bytes + 0, m->x0);
    put_ptp(bytes + 8, m->y0);
    put(bytes + 16, m->ppb);
    put(bytes + 20, m->calibration_ppb);
    put(bytes + 24, m->pullup_ppb);
    put(bytes + 28, m->reset);
    put(bytes + 32, m->sequence);
    put(bytes + 34, uint16_t{0});
    return VEL_ERR_SUCCESS;
}

vel_error_t vel_timestamp_clock_raw_mapping_decode(const uint8_t* bytes, size_t length,
                                                   vel_timestamp_clock_mapping_t* out) {
    if (bytes == nullptr || out == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    if (length != VEL_TIMESTAMP_CLOCK_RAW_MAPPING_SIZE) {
        return VEL_ERR_INVALIDDATA;
    }
    out->x0 = get_ptp(bytes + 0);
    out->y0 = get_ptp(bytes + 8);
    out->ppb = get<int32_t>(bytes + 16);
    out->calibration_ppb = get<int32_t>(bytes + 20);
    out->pullup_ppb = get<int32_t>(bytes + 24);
    out->reset = get<uint32_t>(bytes + 28);
    out->sequence = get<uint16_t>(bytes + 32);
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
    out->sequence = m->mapping_sequence;
}
