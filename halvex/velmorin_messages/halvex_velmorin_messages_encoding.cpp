/*
 * Builds and reads the encoding status and control bodies through shared rate helpers and their
 * field offsets. What is added here is the width: callers see 16-bit encodings while the body
 * carries 32-bit words, so values widen when written and narrow when read. A status is complete
 * after its initialiser; a control needs its initialiser first and then its setter.
 */
#include "halvex/velmorin_messages/halvex_velmorin_messages_encoding.h"

#include "halvex/velmorin_messages/halvex_velmorin_body.h"
#include "halvex/velmorin_messages/halvex_velmorin_messages_srate.h"

using namespace halvex_velmorin;

void halvex_velmorin_init_enc_status(uint8_t* body, uint16_t mode, uint16_t current, uint16_t next,
                                     uint16_t count, const uint16_t* values) {
    init_rate_status(body, HALVEX_VELMORIN_TYPE_ENC_STATUS, HALVEX_VELMORIN_ENC_STATUS_LIST, mode,
                     current, next, count);
    // The helper gets the count but not the values, so the list is filled here, one 32-bit word
    // each: index 2 goes to 24 + 4 x 2 = 32. With a count of 0 the values pointer is not read.
    for (uint16_t i = 0; i < count; ++i) {
        put32(body, HALVEX_VELMORIN_ENC_STATUS_LIST + 4 * size_t{i}, values[i]);
    }
}

size_t halvex_velmorin_enc_status_get_size(const uint8_t* body) {
    return rate_status_size(body);
}

uint16_t halvex_velmorin_enc_get_mode(const uint8_t* body) {
    return be16(body, kRateMode);
}

uint16_t halvex_velmorin_enc_get_current(const uint8_t* body) {
    // Keeps the low 16 bits of the field: 0x00010018 reads as 0x0018.
    return static_cast<uint16_t>(be32(body, kRateCurrent));
}

uint16_t halvex_velmorin_enc_get_new(const uint8_t* body) {
    return static_cast<uint16_t>(be32(body, kRateNew));
}

uint16_t halvex_velmorin_enc_get_available_count(const uint8_t* body) {
    return rate_available_count(body);
}

uint16_t halvex_velmorin_enc_get_available(const uint8_t* body, uint32_t index) {
    return static_cast<uint16_t>(rate_available(body, index));
}

void halvex_velmorin_init_enc_control(uint8_t* body, uint32_t congestion_delay) {
    init_rate_control(body, HALVEX_VELMORIN_TYPE_ENC_CONTROL, HALVEX_VELMORIN_ENC_CONTROL_SIZE,
                      congestion_delay);
}

void halvex_velmorin_enc_control_set_encoding(uint8_t* body, uint16_t encoding) {
    rate_control_set(body, encoding);
}

uint16_t halvex_velmorin_enc_control_get_encoding(const uint8_t* body) {
    return static_cast<uint16_t>(rate_control_get(body));
}

size_t halvex_velmorin_enc_control_get_size() {
    return HALVEX_VELMORIN_ENC_CONTROL_SIZE;
}
