// For the fuzz targets of the readers over PGCP2 messages (PGCP2's own heap,
// vekp): a message buffer that holds the input as a received body, with the
// rest of its packet poisoned under the address sanitizer, so that a reader
// that looks past the body (which the plain buffer would still allow) is
// caught. Needs no GoogleTest.
#pragma once

#include <sanitizer/asan_interface.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "libs/lib_pgcp2/pgcp2.h"

namespace pgcp2_fuzz {

class PoisonedBody {
public:
    PoisonedBody(const uint8_t* data, size_t size) : message_(new pgcp2_message) {
        std::memset(message_.get(), 0, sizeof *message_);
        // A constant head type: neither can refuse.
        (void)pgcp2_message_prepare(message_.get(), PGCP2_HEAD_TYPE_2);
        (void)pgcp2_message_init_request(message_.get(), 0x1400, 0);
        size_t body = size < message_->max_body_size ? size : message_->max_body_size;
        if (body > 0) {
            std::memcpy(pgcp2_message_get_body(message_.get()), data, body);
        }
        pgcp2_head_inc_size(pgcp2_message_get_head(message_.get()), static_cast<uint16_t>(body));
        tail_ = pgcp2_message_get_body(message_.get()) + body;
        tail_size_ = static_cast<size_t>(message_->packet + sizeof message_->packet - tail_);
        ASAN_POISON_MEMORY_REGION(tail_, tail_size_);
    }
    ~PoisonedBody() { ASAN_UNPOISON_MEMORY_REGION(tail_, tail_size_); }
    PoisonedBody(const PoisonedBody&) = delete;
    PoisonedBody& operator=(const PoisonedBody&) = delete;

    const pgcp2_message* message() const { return message_.get(); }
    uint16_t body_size() const { return pgcp2_message_get_body_size(message_.get()); }

private:
    std::unique_ptr<pgcp2_message> message_;
    uint8_t* tail_ = nullptr;
    size_t tail_size_ = 0;
};

}  // namespace pgcp2_fuzz
