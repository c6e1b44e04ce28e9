// Encoding bodies: the status (0x0082) with the current, the next and the
// available encodings (16-bit values carried as 32-bit ones), and the
// control (0x0083) that asks for one. See halvex_velmorin_messages_common.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "halvex/velmorin_messages/halvex_velmorin_messages_common.h"

constexpr size_t HALVEX_VELMORIN_ENC_STATUS_LIST = 24;
constexpr size_t HALVEX_VELMORIN_ENC_CONTROL_SIZE = 16;

void halvex_velmorin_init_enc_status(uint8_t* body, uint16_t mode, uint16_t current, uint16_t next,
                                     uint16_t count, const uint16_t* values);
size_t halvex_velmorin_enc_status_get_size(const uint8_t* body);
uint16_t halvex_velmorin_enc_get_mode(const uint8_t* body);
uint16_t halvex_velmorin_enc_get_current(const uint8_t* body);
uint16_t halvex_velmorin_enc_get_new(const uint8_t* body);
uint16_t halvex_velmorin_enc_get_available_count(const uint8_t* body);
uint16_t halvex_velmorin_enc_get_available(const uint8_t* body, uint32_t index);

void halvex_velmorin_init_enc_control(uint8_t* body, uint32_t congestion_delay);
// An encoding of 0 changes nothing.
void halvex_velmorin_enc_control_set_encoding(uint8_t* body, uint16_t encoding);
uint16_t halvex_velmorin_enc_control_get_encoding(const uint8_t* body);  // 0 unless flagged
size_t halvex_velmorin_enc_control_get_size();
