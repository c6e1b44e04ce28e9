// The readers of the domain events and policy payloads on an arbitrary
// message; what they accept writes back and reads back the same.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "garvel_pdp/domain/pdp_domain_events.h"

namespace {

// A fresh request message without a payload, for the writers.
struct Out {
    // Backs w, m and back, so messages and names read from this Out are valid only while it lives.
    uint8_t buf[512];
    pdp_packet_write_info w{};
    pdp_message_write_info m{};
    pdp_packet_read_info r{};
    pdp_message_read_info back{};
    Out() {
        if (pdp_packet_init_write(&w, buf, sizeof buf) != VEL_ERR_SUCCESS) {
            std::abort();
        }
        // One opcode serves for all four payload kinds, because the readers under test look at the
        // payload and never at the opcode.
        pdp_packet_allocate_request_head(&w, &m, 0x2020, 1);
    }
    // Call it only after the payload has been written; the || chains below guarantee that order by
    // evaluating left to right.
    const pdp_message_read_info* read() {
        if (pdp_packet_read_message_from_write_message(&r, &back, &m) != VEL_ERR_SUCCESS) {
            std::abort();
        }
        return &back;
    }
};

}  // namespace

// Offers one message to all four readers in turn. A refusal is a normal outcome; the run aborts
// only when an accepted record breaks a rule or fails its round trip.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The heap copy has exactly the input's size, so a memory checker can notice a read past its
    // end. It must outlive message and info.name.
    std::vector<uint8_t> bytes(data, data + size);
    pdp_message_read_info message{};
    if (pdp_message_init_read(&message, bytes.empty() ? nullptr : bytes.data(), bytes.size()) != VEL_ERR_SUCCESS) {
        return 0;
    }
    pdp_domain_policy_event policy{};
    if (pdp_domain_policy_update_event_read(&message, &policy) == VEL_ERR_SUCCESS) {
        Out out;
        pdp_domain_policy_event again{};
        // Compared field by field, since the struct has padding after tx_routing_tag that memcmp
        // would also compare.
        if (pdp_domain_policy_update_event_write_payload(&out.m, &policy) != VEL_ERR_SUCCESS ||
            pdp_domain_policy_update_event_read(out.read(), &again) != VEL_ERR_SUCCESS ||
            again.valid != policy.valid || again.local != policy.local || again.adhoc != policy.adhoc ||
            again.remote_out != policy.remote_out || again.legacy_adverts != policy.legacy_adverts ||
            again.tx_routing_tag != policy.tx_routing_tag || again.media_encryption != policy.media_encryption) {
            std::abort();
        }
    }
    pdp_current_domain_info info{};
    if (pdp_current_domain_info_update_event_read(&message, &info) == VEL_ERR_SUCCESS) {
        const uint8_t* name = reinterpret_cast<const uint8_t*>(info.name);
        // The terminator must lie inside the message too, hence >=: a three-letter name at offset
        // 40 ends at 43, so the message needs at least 44 bytes.
        if (name != nullptr && (name < message.payload || name + std::strlen(info.name) >= message.head + message.length)) {
            std::abort();
        }
        Out out;
        pdp_current_domain_info again{};
        // The reader accepts an event with no flags or with an empty name, but the writer refuses
        // both, so these skip the round trip.
        bool writable = info.flags != 0 && (info.name == nullptr || info.name[0] != '\0');
        if (writable && (pdp_current_domain_info_update_event_write(&out.m, &info) != VEL_ERR_SUCCESS ||
                         pdp_current_domain_info_update_event_read(out.read(), &again) != VEL_ERR_SUCCESS ||
                         again.flags != info.flags)) {
            std::abort();
        }
    }
    pdp_papi_policy_register reg{};
    if (pdp_papi_policy_register__payload_read(&message, &reg) == VEL_ERR_SUCCESS) {
        Out out;
        pdp_papi_policy_register again{};
        // Written as a register and read as a deregister, which also checks that the two share one
        // layout.
        if (pdp_papi_policy_register__payload_write(&out.m, &reg) != VEL_ERR_SUCCESS ||
            pdp_papi_policy_deregister__payload_read(out.read(), &again) != VEL_ERR_SUCCESS ||
            std::memcmp(&again, &reg, sizeof reg) != 0) {
            std::abort();
        }
    }
    pdp_papi_policy_update update{};
    if (pdp_papi_policy_update__payload_read(&message, &update) == VEL_ERR_SUCCESS) {
        Out out;
        pdp_papi_policy_update again{};
        // The reader has already masked value and flag_set, so the writer's masks change nothing
        // and the whole records can be compared.
        if (pdp_papi_policy_update__payload_write(&out.m, &update) != VEL_ERR_SUCCESS ||
            pdp_papi_policy_update__payload_read(out.read(), &again) != VEL_ERR_SUCCESS ||
            std::memcmp(&again, &update, sizeof update) != 0) {
            std::abort();
        }
    }
    return 0;
}
