// Private to the vendor bodies: field access of a body whose length has
// been validated (getters) or whose buffer the caller sized (builders), the
// version rule, and the per-type validators the common validation calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "halvex/velmorin_messages/halvex_velmorin_messages_common.h"
#include "platform/vel_error.h"
#include "platform/vel_wire.h"

namespace halvex_velmorin {

inline uint16_t version_of(const uint8_t* body) {
    return vel_load_be16(body);
}

// A field that a later layout added is read only from its first version on.
inline bool has_field(const uint8_t* body, uint16_t first_version) {
    return body != nullptr && version_of(body) >= first_version;
}

inline uint16_t be16(const uint8_t* body, size_t offset) {
    return vel_load_be16(body + offset);
}

inline uint32_t be32(const uint8_t* body, size_t offset) {
    return vel_load_be32(body + offset);
}

inline void put16(uint8_t* body, size_t offset, uint16_t v) {
    vel_store_be16(body + offset, v);
}

inline void put32(uint8_t* body, size_t offset, uint32_t v) {
    vel_store_be32(body + offset, v);
}

// Copies at most field - 1 characters and zero-fills the rest of the field.
inline void put_string(uint8_t* body, size_t offset, size_t field, const char* text) {
    std::memset(body + offset, 0, field);
    if (text != nullptr) {
        std::memcpy(body + offset, text, strnlen(text, field - 1));
    }
}

// A terminated string field: null when empty.
inline const char* string_or_null(const uint8_t* body, size_t offset) {
    const char* s = reinterpret_cast<const char*>(body + offset);
    return s[0] != '\0' ? s : nullptr;
}

// --- The status bodies with a list of available values (sample rate,
// encoding, pull-up): list offset at 8, count at 10, current at 12, new at
// 16, mode at 20, the list of u32 values where the offset says. ---

constexpr size_t kRateListOffset = 8;
constexpr size_t kRateCount = 10;
constexpr size_t kRateCurrent = 12;
constexpr size_t kRateNew = 16;
constexpr size_t kRateMode = 20;
constexpr size_t kRateValidFlags = 8;  // of the control bodies
constexpr size_t kRateValue = 12;

// Writes the head and the fields of a status body whose list sits at `list_at`.
void init_rate_status(uint8_t* body, uint16_t type, size_t list_at, uint16_t mode, uint32_t current,
                      uint32_t next, uint16_t count);
// 0 when the list offset is 0 or not a multiple of 4.
uint16_t rate_available_count(const uint8_t* body);
inline uint32_t rate_available(const uint8_t* body, uint32_t index) {
    return be32(body, be16(body, kRateListOffset) + 4 * size_t{index});
}
inline size_t rate_status_size(const uint8_t* body) {
    return be16(body, kRateListOffset) + 4 * size_t{be16(body, kRateCount)};
}
// Control bodies with a 32-bit valid-flags word and one value: a value of 0
// changes nothing, the getter gives 0 unless the value is flagged.
void init_rate_control(uint8_t* body, uint16_t type, size_t size, uint32_t delay);
void rate_control_set(uint8_t* body, uint32_t value);
uint32_t rate_control_get(const uint8_t* body);

// --- Validation helpers (through the bounded cursor) ---

// The fixed part a getter reads: `end` bytes for bodies of `first` and up.
struct Extent {
    uint16_t first;
    size_t end;
};

// The largest end among the extents the body's version reaches.
size_t fixed_part(uint16_t version, const Extent* extents, size_t count);

// A string field that must hold its terminator.
bool terminated(vel_wire_reader& r, size_t offset, size_t field);

// A list of `count` items of `size` bytes at `offset` lies inside the body.
bool list_inside(const vel_wire_reader& r, uint32_t offset, uint32_t count, uint32_t size);

vel_error_t validate_lock_status(vel_wire_reader& r);
vel_error_t validate_kvr_enrol(vel_wire_reader& r, bool status);
vel_error_t validate_rate_status(vel_wire_reader& r, uint16_t type);
vel_error_t validate_rate_control(vel_wire_reader& r, uint16_t type);
vel_error_t validate_manf_versions(vel_wire_reader& r);
vel_error_t validate_versions(vel_wire_reader& r);
vel_error_t validate_interface_status(vel_wire_reader& r);
vel_error_t validate_interface_control(vel_wire_reader& r);

}  // namespace halvex_velmorin
