// The interface record of any clock that can tell PTP time.
//
// A vel_clock is made by the clock's implementation (vel_clock_new) and
// belongs to whoever the implementation hands it to; vel_clock_delete runs the
// implementation's delete operation and frees the record. The record keeps the
// modes it was last given; every operation is optional. No locks: a clock is
// used from one thread at a time, the implementation says which.
#pragma once

#include <cstdint>

#include "clocking/vel_ptp_time.h"
#include "platform/vel_error.h"

enum : uint16_t {
    VEL_CLOCK_DISCIPLINE_MODE_NONE = 0,
    VEL_CLOCK_DISCIPLINE_MODE_PASSIVE = 1,
    VEL_CLOCK_DISCIPLINE_MODE_UNDISCIPLINED = 2,
    VEL_CLOCK_DISCIPLINE_MODE_DISCIPLINED = 3,
};

enum : uint16_t {
    VEL_CLOCK_SOURCE_INTERNAL = 0,
    VEL_CLOCK_SOURCE_BNC = 1,
    VEL_CLOCK_SOURCE_AES = 2,
    VEL_CLOCK_SOURCE_AES_1 = 3,
    VEL_CLOCK_SOURCE_AES_2 = 4,
    VEL_CLOCK_SOURCE_AES_3 = 5,
    VEL_CLOCK_SOURCE_AES_4 = 6,
    VEL_CLOCK_SOURCE_AES_5 = 7,
    VEL_CLOCK_SOURCE_AES_6 = 8,
    VEL_CLOCK_SOURCE_AES_7 = 9,
    VEL_CLOCK_SOURCE_AES_8 = 10,
};

typedef void (*vel_clock_delete_fn)(void* implementation);
typedef const char* (*vel_clock_get_name_fn)(void* implementation);
// counter (may be null) receives the counter reading the time belongs to.
typedef vel_error_t (*vel_clock_get_ptp_time_fn)(void* implementation, vel_ptp_time* time,
                                                 vel_ptp_time* counter);
typedef vel_error_t (*vel_clock_set_discipline_mode_fn)(void* implementation, uint16_t mode);
typedef vel_error_t (*vel_clock_set_source_fn)(void* implementation, uint16_t source);
typedef vel_error_t (*vel_clock_set_sync_mode_fn)(void* implementation, uint8_t mode);
typedef vel_error_t (*vel_clock_get_ptp_time_at_fn)(void* implementation, vel_union64 counter,
                                                    vel_ptp_time* time);

struct vel_clock {
    void* implementation;
    uint16_t discipline_mode;
    uint16_t clock_source;
    uint16_t hw_clock_source;
    uint8_t sync_mode;
    vel_clock_delete_fn delete_fn;
    vel_clock_get_name_fn get_name_fn;
    vel_clock_get_ptp_time_fn get_ptp_time_fn;
    vel_clock_set_discipline_mode_fn set_discipline_mode_fn;
    vel_clock_set_source_fn set_source_fn;
    vel_clock_set_sync_mode_fn set_sync_mode_fn;
    vel_clock_get_ptp_time_at_fn get_ptp_time_at_fn;
};

// A new record in discipline mode 1 (Passive), everything else 0.
// NOMEMORY when it cannot be allocated; INVALIDPARAMETER for a null out.
vel_error_t vel_clock_new(void* implementation, vel_clock_delete_fn delete_fn,
                          vel_clock_get_name_fn get_name_fn,
                          vel_clock_get_ptp_time_fn get_ptp_time_fn,
                          vel_clock_set_discipline_mode_fn set_discipline_mode_fn,
                          vel_clock_set_source_fn set_source_fn,
                          vel_clock_set_sync_mode_fn set_sync_mode_fn, vel_clock** out);
void vel_clock_set_get_ptp_time_at_fn(vel_clock* clock, vel_clock_get_ptp_time_at_fn fn);
void vel_clock_delete(vel_clock* clock);

// Null without a get-name operation.
const char* vel_clock_get_name(const vel_clock* clock);

// NOTSUPPORTED without the operation.
vel_error_t vel_clock_get_ptp_time(vel_clock* clock, vel_ptp_time* time, vel_ptp_time* counter);
vel_error_t vel_clock_get_ptp_time_at(vel_clock* clock, vel_union64 counter, vel_ptp_time* time);

// Store the value, then return the operation's result (SUCCESS without one).
vel_error_t vel_clock_set_discipline_mode(vel_clock* clock, uint16_t mode);
vel_error_t vel_clock_set_source(vel_clock* clock, uint16_t source);
vel_error_t vel_clock_set_syncmode(vel_clock* clock, uint8_t mode);
vel_error_t vel_clock_set_hw_source(vel_clock* clock, uint16_t source);

// The stored values; 0 for a null clock.
uint16_t vel_clock_get_discipline_mode(const vel_clock* clock);
uint16_t vel_clock_get_source(const vel_clock* clock);
uint16_t vel_clock_get_hw_source(const vel_clock* clock);
uint8_t vel_clock_get_syncmode(const vel_clock* clock);

// "Passive", "Undisciplined", "Disciplined" by exact comparison; 0 (None) for
// any other text or null.
uint16_t vel_clock_discipline_mode_from_string(const char* text);
// The names, or null beyond the last.
const char* vel_clock_discipline_mode_to_string(uint16_t mode);
const char* vel_clock_source_to_string(uint16_t source);
