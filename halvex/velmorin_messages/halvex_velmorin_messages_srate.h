// Sample-rate bodies: the status (0x0080) with the current, the next and the
// available rates, and the control (0x0081) that asks for one rate. See
// halvex_velmorin_messages_common.h for the body rules.
#pragma once

#include <cstddef>
#include <cstdint>

#include "halvex/velmorin_messages/halvex_velmorin_messages_common.h"

constexpr size_t HALVEX_VELMORIN_SRATE_STATUS_LIST = 24;  // offset of the available list
constexpr size_t HALVEX_VELMORIN_SRATE_CONTROL_SIZE = 16;
constexpr uint32_t HALVEX_VELMORIN_RATE_VALID = 0x00000001;

// Head (delay 0), the fields and the list; the buffer holds 24 + 4 x count bytes.
void halvex_velmorin_init_srate_status(uint8_t* body, uint16_t mode, uint32_t current,
                                       uint32_t next, uint16_t count, const uint32_t* values);
size_t halvex_velmorin_srate_status_get_size(const uint8_t* body);
uint16_t halvex_velmorin_srate_get_mode(const uint8_t* body);  // 1 below 1281
uint32_t halvex_velmorin_srate_get_current(const uint8_t* body);
uint32_t halvex_velmorin_srate_get_new(const uint8_t* body);
uint16_t halvex_velmorin_srate_get_available_count(const uint8_t* body);
// The caller keeps the index below the count.
uint32_t halvex_velmorin_srate_get_available(const uint8_t* body, uint32_t index);

void halvex_velmorin_init_srate_control(uint8_t* body, uint32_t congestion_delay);
// A rate of 0 changes nothing.
void halvex_velmorin_srate_control_set_rate(uint8_t* body, uint32_t rate);
uint32_t halvex_velmorin_srate_control_get_rate(const uint8_t* body);  // 0 unless flagged
size_t halvex_velmorin_srate_control_get_size();
