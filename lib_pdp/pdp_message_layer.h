// Inside lib_pdp only: the first steps that every device and lock message
// builder and reader shares, so that no layer forgets a check.
#pragma once

#include <cstdint>

#include "lib_pdp/pdp_packet.h"
#include "platform/vel_error.h"

// A reader's prologue: the message is there, has `opcode` and at least
// `min_length` bytes; gives the request id (when asked) and a cursor over
// the body (payload and heap).
vel_error_t pdp_layer_begin_read(const pdp_message_read_info* message, uint16_t opcode, uint16_t min_length,
                                 uint16_t* request_id, vel_wire_reader* body);

// A builder's prologue: a request (or a response with its status) with a
// zeroed payload of `payload_size` bytes and a cursor over it. Refuses a
// missing writer and request id 0.
vel_error_t pdp_layer_begin_request(pdp_packet_write_info* writer, pdp_message_write_info* message,
                                    uint16_t opcode, uint16_t request_id, uint16_t payload_size,
                                    vel_wire_writer* payload);
vel_error_t pdp_layer_begin_response(pdp_packet_write_info* writer, pdp_message_write_info* message,
                                     uint16_t opcode, uint16_t request_id, uint16_t status, uint16_t payload_size,
                                     vel_wire_writer* payload);
