/*
 * Places variable data behind the fixed part of a message body and turns the stored 16-bit offsets
 * back into pointers. The size info carries the state: used is the next free position and capacity
 * the limit, so init_message_size_info runs before the allocators. Offset 0 stands for absent
 * data, which works because data starts behind the head.
 */
#include "halvex/velmorin_messages/halvex_velmorin_messages_offsets.h"

#include <cstring>

#include "halvex/halvex_message.h"
#include "halvex/velmorin_messages/halvex_velmorin_messages_common.h"

void init_message_size_info(halvex_velmorin_message_size_info* info, uint64_t used) {
    if (info == nullptr) {
        return;
    }
    // A capacity set by the caller is kept; only 0 is replaced.
    if (info->capacity == 0) {
        info->capacity = HALVEX_MAX_BODY_SIZE;
    }
    info->used = used != 0 ? used : HALVEX_VELMORIN_MESSAGE_HEAD_SIZE;
}

vel_error_t offset_allocate(uint8_t* body, halvex_velmorin_message_size_info* info,
                           uint32_t alignment_mask, size_t size, uint16_t* offset,
                           uint8_t** pointer) {
    if (body == nullptr || info == nullptr || offset == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    if (size == 0) {
        *offset = 0;
        if (pointer != nullptr) {
            *pointer = nullptr;
        }
        return VEL_ERR_SUCCESS;
    }
    uint64_t at = info->used;
    if ((at & alignment_mask) != 0) {
        // The mask is the alignment less one: with 7, a used of 345 becomes 352. The cast keeps
        // the upper half of the 64-bit value.
        at = (at + alignment_mask) & ~static_cast<uint64_t>(alignment_mask);
    }
    // An offset must also be expressible in its 16-bit field.
    if (at + size > info->capacity || at > UINT16_MAX) {
        return VEL_ERR_NOMEMORY;
    }
    // Changed only after the checks, so a refused request leaves the info as it was. Padding
    // counts as used.
    info->used = at + size;
    *offset = static_cast<uint16_t>(at);
    if (pointer != nullptr) {
        *pointer = body + at;
    }
    return VEL_ERR_SUCCESS;
}

vel_error_t offset_allocate_string(uint8_t* body, halvex_velmorin_message_size_info* info,
                                  const char* string, uint16_t* offset) {
    if (body == nullptr || info == nullptr || offset == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    if (string == nullptr) {
        *offset = 0;
        return VEL_ERR_SUCCESS;
    }
    // The terminator is stored too: "abc" takes 4 bytes. Strings are not aligned.
    size_t n = std::strlen(string) + 1;
    if (info->used + n > info->capacity || info->used > UINT16_MAX) {
        return VEL_ERR_NOMEMORY;
    }
    std::memcpy(body + info->used, string, n);
    *offset = static_cast<uint16_t>(info->used);
    info->used += n;
    return VEL_ERR_SUCCESS;
}

vel_error_t offset_to_pointer(const uint8_t* body, size_t length, uint16_t offset, size_t size,
                              const uint8_t** pointer, uint32_t alignment_mask) {
    if (offset == 0) {
        return VEL_ERR_NOTFOUND;
    }
    if (pointer == nullptr || body == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    // The first test keeps the subtraction from wrapping. With length 100 and offset 90, size 11
    // is refused.
    if (offset > length || size > length - offset) {
        return VEL_ERR_TRUNCATED;
    }
    const uint8_t* item = body + offset;
    // Tests the address, not the offset, so the body itself must be aligned as well.
    if ((reinterpret_cast<uintptr_t>(item) & alignment_mask) != 0) {
        return VEL_ERR_INVALIDDATA;
    }
    *pointer = item;
    return VEL_ERR_SUCCESS;
}

vel_error_t offset_to_string(const uint8_t* body, size_t length, uint16_t offset,
                             const char** string) {
    if (offset == 0) {
        return VEL_ERR_NOTFOUND;
    }
    if (string == nullptr || body == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    *string = nullptr;
    // The terminator must lie within the body, so an offset equal to length fails.
    if (offset >= length || std::memchr(body + offset, 0, length - offset) == nullptr) {
        return VEL_ERR_TRUNCATED;
    }
    *string = reinterpret_cast<const char*>(body + offset);
    return VEL_ERR_SUCCESS;
}
