/*
 * Forwards the operations on a clock to function pointers that its implementation supplied,
 * passing back the implementation pointer stored beside them. The record also keeps the last
 * discipline mode, sources and sync mode given to it, and the getters answer from those fields
 * without asking the implementation. Reading the time or the name needs the matching operation,
 * while setting a mode or source works without one. The same code turns discipline modes and
 * sources into names, and a name back into a mode.
 */
#include "clocking/vel_clock.h"

#include <cstring>
#include <new>

namespace {

// Indexed by the mode value, so the order must follow the VEL_CLOCK_DISCIPLINE_MODE_ constants;
// vel_clock_discipline_mode_from_string reads the same table.
const char* const DISCIPLINE_MODE_NAMES[] = {"None", "Passive", "Undisciplined", "Disciplined"};

// Indexed by the VEL_CLOCK_SOURCE_ value in the same way.
const char* const SOURCE_NAMES[] = {"INTERNAL", "BNC",   "AES",   "AES_1", "AES_2", "AES_3",
                                    "AES_4",    "AES_5", "AES_6", "AES_7", "AES_8"};

// N comes from the array itself, so a longer table moves the bound with it. With the four mode
// names, 3 gives "Disciplined" and 4 gives null.
template <size_t N>
const char* name_of(const char* const (&names)[N], uint16_t value) {
    return value < N ? names[value] : nullptr;
}

}  // namespace

vel_error_t vel_clock_new(void* implementation, vel_clock_delete_fn delete_fn,
                          vel_clock_get_name_fn get_name_fn,
                          vel_clock_get_ptp_time_fn get_ptp_time_fn,
                          vel_clock_set_discipline_mode_fn set_discipline_mode_fn,
                          vel_clock_set_source_fn set_source_fn,
                          vel_clock_set_sync_mode_fn set_sync_mode_fn, vel_clock** out) {
    if (out == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    // The braces zero the whole record, so the sources and sync mode start at 0 and
    // get_ptp_time_at_fn stays null until vel_clock_set_get_ptp_time_at_fn sets it.
    vel_clock* clock = new (std::nothrow) vel_clock{};
    // Neither early return calls delete_fn, so after a failure the implementation is still the
    // caller's to release.
    if (clock == nullptr) {
        return VEL_ERR_NOMEMORY;
    }
    clock->implementation = implementation;
    clock->discipline_mode = VEL_CLOCK_DISCIPLINE_MODE_PASSIVE;
    clock->delete_fn = delete_fn;
    clock->get_name_fn = get_name_fn;
    clock->get_ptp_time_fn = get_ptp_time_fn;
    clock->set_discipline_mode_fn = set_discipline_mode_fn;
    clock->set_source_fn = set_source_fn;
    clock->set_sync_mode_fn = set_sync_mode_fn;
    *out = clock;
    return VEL_ERR_SUCCESS;
}

void vel_clock_set_get_ptp_time_at_fn(vel_clock* clock, vel_clock_get_ptp_time_at_fn fn) {
    if (clock != nullptr) {
        clock->get_ptp_time_at_fn = fn;
    }
}

void vel_clock_delete(vel_clock* clock) {
    if (clock == nullptr) {
        return;
    }
    if (clock->delete_fn != nullptr) {
        // Runs while the record still exists and must not free the record itself, because the next
        // step does.
        clock->delete_fn(clock->implementation);
    }
    delete clock;
}

const char* vel_clock_get_name(const vel_clock* clock) {
    if (clock == nullptr || clock->get_name_fn == nullptr) {
        return nullptr;
    }
    return clock->get_name_fn(clock->implementation);
}

vel_error_t vel_clock_get_ptp_time(vel_clock* clock, vel_ptp_time* time, vel_ptp_time* counter) {
    if (clock == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    if (clock->get_ptp_time_fn == nullptr) {
        return VEL_ERR_NOTSUPPORTED;
    }
    return clock->get_ptp_time_fn(clock->implementation, time, counter);
}

vel_error_t vel_clock_get_ptp_time_at(vel_clock* clock, vel_union64 counter, vel_ptp_time* time) {
    if (clock == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    if (clock->get_ptp_time_at_fn == nullptr) {
        return VEL_ERR_NOTSUPPORTED;
    }
    return clock->get_ptp_time_at_fn(clock->implementation, counter, time);
}

vel_error_t vel_clock_set_discipline_mode(vel_clock* clock, uint16_t mode) {
    if (clock == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    // Stored before the operation runs and kept even if it fails, so the getter reports the mode
    // last asked for, not necessarily one the implementation accepted. The source and sync mode
    // setters follow the same order.
    clock->discipline_mode = mode;
    if (clock->set_discipline_mode_fn == nullptr) {
        return VEL_ERR_SUCCESS;
    }
    return clock->set_discipline_mode_fn(clock->implementation, mode);
}

vel_error_t vel_clock_set_source(vel_clock* clock, uint16_t source) {
    if (clock == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    clock->clock_source = source;
    if (clock->set_source_fn == nullptr) {
        return VEL_ERR_SUCCESS;
    }
    return clock->set_source_fn(clock->implementation, source);
}

vel_error_t vel_clock_set_syncmode(vel_clock* clock, uint8_t mode) {
    if (clock == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    clock->sync_mode = mode;
    if (clock->set_sync_mode_fn == nullptr) {
        return VEL_ERR_SUCCESS;
    }
    return clock->set_sync_mode_fn(clock->implementation, mode);
}

vel_error_t vel_clock_set_hw_source(vel_clock* clock, uint16_t source) {
    if (clock == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    // No operation is told of this value; it is only kept in the record.
    clock->hw_clock_source = source;
    return VEL_ERR_SUCCESS;
}

uint16_t vel_clock_get_discipline_mode(const vel_clock* clock) {
    return clock != nullptr ? clock->discipline_mode : 0;
}

uint16_t vel_clock_get_source(const vel_clock* clock) {
    return clock != nullptr ? clock->clock_source : 0;
}

uint16_t vel_clock_get_hw_source(const vel_clock* clock) {
    return clock != nullptr ? clock->hw_clock_source : 0;
}

uint8_t vel_clock_get_syncmode(const vel_clock* clock) {
    return clock != nullptr ? clock->sync_mode : 0;
}

uint16_t vel_clock_discipline_mode_from_string(const char* text) {
    if (text == nullptr) {
        return VEL_CLOCK_DISCIPLINE_MODE_NONE;
    }
    // Starts at Passive because "None" needs no search: it falls through to the same 0 that
    // unknown text gets, so a caller cannot tell the two apart.
    for (uint16_t mode = VEL_CLOCK_DISCIPLINE_MODE_PASSIVE;
         mode <= VEL_CLOCK_DISCIPLINE_MODE_DISCIPLINED; ++mode) {
        if (std::strcmp(text, DISCIPLINE_MODE_NAMES[mode]) == 0) {
            return mode;
        }
    }
    return VEL_CLOCK_DISCIPLINE_MODE_NONE;
}

const char* vel_clock_discipline_mode_to_string(uint16_t mode) {
    return name_of(DISCIPLINE_MODE_NAMES, mode);
}

const char* vel_clock_source_to_string(uint16_t source) {
    return name_of(SOURCE_NAMES, source);
}
