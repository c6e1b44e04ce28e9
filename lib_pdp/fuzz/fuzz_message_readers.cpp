// Every reader of the device and lock messages on an arbitrary message. The
// first input byte picks the opcode the message claims (so that each reader
// gets past its opcode check); the rest is the message. Every pointer a
// reader returns lies inside the message, and what the lock readers accept
// writes back and reads back the same.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "lib_pdp/pdp_lock.h"
#include "lib_pdp/pdp_psap.h"

namespace {

// Runs the lock and device readers over one message and checks what they return against a shared
// pair of bounds. The entry point patches the opcode, parses the message, sets these two globals
// and then calls both reader groups, so the bounds must be set before any call to inside(). Lock
// messages that parse are also rebuilt in a scratch packet and read again.
const uint8_t* g_begin = nullptr;
const uint8_t* g_end = nullptr;

// Null passes whatever `n` is, so optional results can be handed over unchecked. The end may equal
// g_end, which is one past the last byte.
void inside(const void* p, size_t n) {
    const uint8_t* b = static_cast<const uint8_t*>(p);
    if (p != nullptr && (b < g_begin || b + n > g_end)) {
        std::abort();
    }
}

// Scratch packet for one round trip: build through `w`, then parse with read(). Pointers read back
// point into `buf`, so the object must outlive any comparison that uses them.
struct Out {
    uint8_t buf[512];
    pdp_packet_write_info w{};
    pdp_packet_read_info r{};
    pdp_message_read_info m{};
    Out() {
        if (pdp_packet_init_write(&w, buf, sizeof buf) != VEL_ERR_SUCCESS) {
            std::abort();
        }
    }
    // Parses only the `w.used` bytes written so far, so the builder has to run first; the callers'
    // || chains guarantee that order.
    const pdp_message_read_info* read() {
        if (pdp_packet_init_read_first_message(&r, &m, buf, w.used) != VEL_ERR_SUCCESS) {
            std::abort();
        }
        return &m;
    }
};

// Tries request and response readers alike, since both directions share an opcode. `id` and
// `status` are reused by later calls, so they are used only right after the read that filled them.
void lock_readers(const pdp_message_read_info* message) {
    uint16_t id = 0;
    uint16_t status = 0;
    const uint8_t* nonce = nullptr;
    uint16_t nonce_length = 0;
    if (pdp_read_lock_nonce_response(message, &id, &status, &nonce, &nonce_length) == VEL_ERR_SUCCESS) {
        inside(nonce, nonce_length);
        Out out;
        const uint8_t* again = nullptr;
        uint16_t again_length = 0;
        // Id 0 is left out because the builders refuse it. An empty nonce comes back as null,
        // hence the length test before memcmp.
        if (id != 0 && (pdp_add_lock_nonce_response(&out.w, id, status, nonce, nonce_length) != VEL_ERR_SUCCESS ||
                        pdp_read_lock_nonce_response(out.read(), nullptr, nullptr, &again, &again_length) !=
                            VEL_ERR_SUCCESS ||
                        again_length != nonce_length ||
                        (nonce_length != 0 && std::memcmp(again, nonce, nonce_length) != 0))) {
            std::abort();
        }
    }
    uint16_t op = 0;
    uint8_t sealed[PDP_LOCK_SEALED_PIN_SIZE];
    // The sealed block is copied out rather than pointed to, so there is no pointer to check, only
    // the round trip.
    if (pdp_read_lock_setlock_request(message, &id, &op, sealed, sizeof sealed) == VEL_ERR_SUCCESS) {
        Out out;
        uint16_t again_op = 0;
        uint8_t again[PDP_LOCK_SEALED_PIN_SIZE];
        if (id != 0 && (pdp_add_lock_setlock_request(&out.w, id, op, sealed, sizeof sealed) != VEL_ERR_SUCCESS ||
                        pdp_read_lock_setlock_request(out.read(), nullptr, &again_op, again, sizeof again) !=
                            VEL_ERR_SUCCESS ||
                        again_op != op || std::memcmp(again, sealed, sizeof sealed) != 0)) {
            std::abort();
        }
    }
    uint16_t state = 0;
    uint16_t value = 0;
    pdp_read_lock_setlock_response(message, &id, &status, &state, &value);
    uint32_t locked = 0;
    pdp_read_device_internal_lock_request(message, &id, &locked);
    pdp_read_device_internal_lock_response(message, &id, &status);
    uint16_t count = 0;
    const uint8_t* entries = nullptr;
    if (pdp_read_device_internal_lock_reset_state(message, &id, &state, &count, &entries) == VEL_ERR_SUCCESS) {
        // Widening first matters: 65535 entries of 8 bytes are 524280, far beyond 16 bits. Count 0
        // comes with null entries, which inside() accepts.
        inside(entries, size_t{count} * PDP_LOCK_RESET_ENTRY_SIZE);
    }
    pdp_read_device_internal_lock_reset_state_response(message, &id, &status);
}

void psap_readers(const pdp_message_read_info* message) {
    uint16_t id = 0;
    pdp_psap_device_basic_response basic{};
    if (pdp_read_psap_device_basic_response(message, &id, &basic) == VEL_ERR_SUCCESS) {
        inside(basic.further, basic.further_length);
    }
    pdp_psap_enrol_status_request enrol{};
    if (pdp_read_psap_device_enrol_status_request(message, &id, &enrol) == VEL_ERR_SUCCESS) {
        inside(enrol.key, enrol.key_length);
    }
    // Every aligned heap offset as a first answer item, and the chain from it.
    for (uint16_t offset = 0; offset < message->length; offset += 4) {
        // Null where no whole item fits at this offset; the inner loop then does not run.
        const uint8_t* item = pdp_heap_resolve_sized(message, offset, PDP_PSAP_LOOKUP_ANSWER_ITEM_SIZE);
        // The hop limit ends the loop even if the items link back to one another.
        for (unsigned hops = 0; item != nullptr && hops < 64; ++hops) {
            pdp_psap_lookup_answer answer{};
            const uint8_t* next = nullptr;
            if (pdp_psap_lookup_message_read_next_answer(message, &answer, item, &next) != VEL_ERR_SUCCESS) {
                break;
            }
            inside(answer.data, answer.data_length);
            for (const char* s : answer.strings) {
                if (s != nullptr) {
                    // The extra byte puts the terminating NUL under the check as well.
                    inside(s, std::strlen(s) + 1);
                }
            }
            // The next item is checked at full size because the following round reads it as one;
            // null passes and ends the chain.
            inside(next, PDP_PSAP_LOOKUP_ANSWER_ITEM_SIZE);
            item = next;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const uint16_t opcodes[] = {
        PDP_OPCODE_PSAP_DEVICE_BASIC, PDP_OPCODE_PSAP_DEVICE_ENROL_STATUS, PDP_OPCODE_DEVICE_INTERNAL_LOCK,
        PDP_OPCODE_DEVICE_INTERNAL_LOCK_RESET_STATE, PDP_OPCODE_LOCK_NONCE, PDP_OPCODE_LOCK_SETLOCK,
    };
    if (size < 1) {
        return 0;
    }
    std::vector<uint8_t> bytes(data + 1, data + size);
    if (bytes.size() >= 4) {
        // The opcode is the big-endian field at bytes 2 and 3, so shorter inputs stay unpatched.
        // An input byte of 8 gives 8 % 6 = 2, PDP_OPCODE_DEVICE_INTERNAL_LOCK.
        vel_store_be16(bytes.data() + 2, opcodes[data[0] % (sizeof opcodes / sizeof opcodes[0])]);
    }
    pdp_message_read_info message{};
    if (pdp_message_init_read(&message, bytes.empty() ? nullptr : bytes.data(), bytes.size()) != VEL_ERR_SUCCESS) {
        return 0;
    }
    // Bounds come from the parsed length, not the vector, so bytes after the message count as
    // outside.
    g_begin = message.head;
    g_end = message.head + message.length;
    lock_readers(&message);
    psap_readers(&message);
    return 0;
}
