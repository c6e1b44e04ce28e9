// The readers of the proxy's hello and update messages on an arbitrary
// message. The first input byte picks the opcode the message claims, so
// that each reader gets past its opcode check; the rest is the message.
// Every pointer a reader returns lies inside the message, and a hello the
// reader accepts writes back and reads back the same.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "lib_pdp/pdp_proxy_messages.h"

namespace {

const uint8_t* g_begin = nullptr;
const uint8_t* g_end = nullptr;

void inside(const void* p, size_t n) {
    const uint8_t* b = static_cast<const uint8_t*>(p);
    if (p != nullptr && (b < g_begin || b + n > g_end)) {
        std::abort();
    }
}

void hello_round_trip(uint16_t id, const pdp_device_internal_hello_info& info) {
    if (id == 0 ||
        (info.name != nullptr && std::strlen(info.name) > PDP_DEVICE_INTERNAL_NAME_MAX)) {
        return;
    }
    uint8_t buf[256];
    pdp_packet_write_info w{};
    pdp_packet_read_info r{};
    pdp_message_read_info m{};
    pdp_device_internal_hello_info back{};
    uint16_t again = 0;
    if (pdp_packet_init_write(&w, buf, sizeof buf) != VEL_ERR_SUCCESS ||
        pdp_add_device_internal_hello_request(&w, id, &info) != VEL_ERR_SUCCESS ||
        pdp_packet_init_read_first_message(&r, &m, buf, w.used) != VEL_ERR_SUCCESS ||
        pdp_read_device_internal_hello_request(&m, &again, &back) != VEL_ERR_SUCCESS ||
        again != id || back.component_id != info.component_id || back.dynamic != info.dynamic ||
        back.keepalive != info.keepalive ||
        (info.dynamic != 0 && back.dynamic_id_count != info.dynamic_id_count)) {
        std::abort();
    }
    const bool named = info.dynamic != 0 && info.name != nullptr;
    if (named != (back.name != nullptr) || (named && std::strcmp(back.name, info.name) != 0)) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) {
        return 0;
    }
    std::vector<uint8_t> bytes(data + 1, data + size);
    if (bytes.size() >= 4) {
        vel_store_be16(bytes.data() + 2, (data[0] & 1) != 0 ? PDP_OPCODE_DEVICE_INTERNAL_UPDATE
                                                            : PDP_OPCODE_DEVICE_INTERNAL_HELLO);
    }
    pdp_message_read_info message{};
    if (pdp_message_init_read(&message, bytes.empty() ? nullptr : bytes.data(), bytes.size()) !=
        VEL_ERR_SUCCESS) {
        return 0;
    }
    g_begin = message.head;
    g_end = message.head + message.length;

    uint16_t id = 0;
    pdp_device_internal_hello_info hello{};
    if (pdp_read_device_internal_hello_request(&message, &id, &hello) == VEL_ERR_SUCCESS) {
        if (hello.name != nullptr) {
            inside(hello.name, std::strlen(hello.name) + 1);
        }
        hello_round_trip(id, hello);
    }
    pdp_device_internal_hello_response_info response{};
    (void)pdp_read_device_internal_hello_response(&message, &response);  // fixed fields only
    pdp_device_internal_update_info update{};
    if (pdp_read_device_internal_update_request(&message, &id, &update) == VEL_ERR_SUCCESS) {
        inside(update.device_id, 8);
        inside(update.group_id, 8);
        inside(update.domain_id, 16);
        inside(update.extra, 16);
        if (update.domain_name != nullptr) {
            inside(update.domain_name, std::strlen(update.domain_name) + 1);
        }
    }
    uint16_t status = 0;
    (void)pdp_read_device_internal_update_response(&message, &id, &status);
    return 0;
}
