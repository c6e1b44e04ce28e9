// Builders of the PSAP device messages the device sends.
#include <cstring>

#include "lib_pdp/pdp_message_layer.h"
#include "lib_pdp/pdp_psap.h"

namespace {

// First valid-flag word.
enum : uint16_t {
    kDeviceId = 0x0001,
    kDefaultName = 0x0002,
    kFriendlyName = 0x0004,
    kPrimaryAddress = 0x0008,
    kSecondaryAddress = 0x0010,
    kManufacturerId = 0x0020,
    kModelId = 0x0040,
    kManufacturerName = 0x0080,
    kModelName = 0x0100,
    // One bit for each of the four protocol bytes; they are sent together, so the bits are set as
    // one value, 0x1E00.
    kProtocol = 0x0200 | 0x0400 | 0x0800 | 0x1000,
    kSoftwareVersion = 0x2000,
    kSecondVersion = 0x4000,
    kFirstWordMarker = 0x8000,
};

// Second valid-flag word.
enum : uint32_t {
    kOptionalU32 = 0x01,
    kOptionalU16 = 0x02,
    kDeviceUuid = 0x04,
    kDiscovery = 0x08,
    kSecondIdentifier = 0x10,
    kCapabilities = 0x20,
    kConstant = 0x40,
    kOptionalA = 0x80,
    kOptionalB = 0x100,
};

constexpr uint16_t kIdentifierSize = 16;
constexpr uint16_t kConstantValue = 0x003F;

bool too_long(const char* text, size_t limit) {
    // Counts characters without the terminator, so a name of exactly 32 passes a limit of 32. Null
    // passes as an absent string.
    return text != nullptr && std::strlen(text) > limit;
}

// A heap string whose offset goes into the payload field at `field`; a null
// string leaves the field 0.
bool put_string(pdp_message_write_info* m, size_t field, const char* text) {
    if (text == nullptr) {
        return true;
    }
    // The allocation stores the string's offset in the payload field itself, so false means that
    // the string could not be placed.
    return pdp_message_allocate_string(m, m->payload + field, text) != nullptr;
}

// A 16-byte heap item with its size written beside its offset.
bool put_identifier(pdp_message_write_info* m, vel_wire_writer& p, size_t field, const uint8_t* data) {
    // Offset at `field`, size two bytes later: the device uuid uses 82 and 84, the second
    // identifier 90 and 92.
    if (pdp_message_allocate_data(m, m->payload + field, kIdentifierSize, data) == nullptr) {
        return false;
    }
    return p.be16_at(field + 2, kIdentifierSize);
}

}  // namespace

vel_error_t pdp_add_psap_device_basic_request(pdp_packet_write_info* writer, uint16_t request_id,
                                              const pdp_psap_device_basic_info* info, bool send_secondary,
                                              const pdp_psap_discovery_info* discovery) {
    if (writer == nullptr || request_id == 0 || info == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    // Checked before anything is added, so a refused request leaves the packet as it was.
    if (too_long(info->default_name, PDP_PSAP_NAME_MAX) || too_long(info->friendly_name, PDP_PSAP_NAME_MAX) ||
        too_long(info->manufacturer_name, PDP_PSAP_MAKER_NAME_MAX) ||
        too_long(info->model_name, PDP_PSAP_MAKER_NAME_MAX)) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    // From here on the message is part of the packet, and the error returns below do not take it
    // out again, so after NOMEMORY the packet holds an incomplete request.
    pdp_message_write_info m{};
    vel_wire_writer p;
    vel_error_t err = pdp_layer_begin_request(writer, &m, PDP_OPCODE_PSAP_DEVICE_BASIC, request_id,
                                              PDP_PSAP_DEVICE_BASIC_PAYLOAD_SIZE, &p);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    // The flags tell the receiver which fields count, and each optional field adds its bit only
    // once it is written. This start value is 0x9E09; a default name makes it 0x9E0B.
    uint16_t first = kFirstWordMarker | kDeviceId | kPrimaryAddress | kProtocol;
    uint32_t second = kConstant;

    p.bytes_at(2, info->device_id.data, sizeof info->device_id.data);
    p.be16_at(10, info->instance);
    // Addresses are already in network order, so their bytes are copied as they lie in memory; a
    // big-endian write would swap them on a little-endian host.
    p.bytes_at(16, &info->primary_address, 4);
    p.bytes_at(20, &info->primary_netmask, 4);
    if (send_secondary) {
        p.bytes_at(24, &info->secondary_address, 4);
        p.bytes_at(28, &info->secondary_netmask, 4);
        first |= kSecondaryAddress;
    }
    if (!put_string(&m, 12, info->default_name) || !put_string(&m, 14, info->friendly_name) ||
        !put_string(&m, 48, info->manufacturer_name) || !put_string(&m, 50, info->model_name)) {
        return VEL_ERR_NOMEMORY;
    }
    // The flag follows the pointer and not the text, so an empty but non-null string is flagged as
    // present.
    first |= (info->default_name ? kDefaultName : 0) | (info->friendly_name ? kFriendlyName : 0) |
             (info->manufacturer_name ? kManufacturerName : 0) | (info->model_name ? kModelName : 0);
    if (info->manufacturer_id != nullptr) {
        p.bytes_at(32, info->manufacturer_id, 8);
        first |= kManufacturerId;
    }
    if (info->model_id != nullptr) {
        p.bytes_at(40, info->model_id, 8);
        first |= kModelId;
    }
    p.bytes_at(52, info->protocol, 4);
    // The pair goes out whole or not at all: version 3 with build 0 sends neither value and leaves
    // the flag clear.
    if (info->software_version != 0 && info->software_build != 0) {
        p.be32_at(56, info->software_version);
        p.be32_at(60, info->software_build);
        first |= kSoftwareVersion;
    }
    if (info->second_version != 0 && info->second_build != 0) {
        p.be32_at(64, info->second_version);
        p.be32_at(68, info->second_build);
        first |= kSecondVersion;
    }
    if (info->optional_u32 != 0) {
        // Copied raw like the addresses, whereas the 16-bit value below is a host number and is
        // converted.
        p.bytes_at(76, &info->optional_u32, 4);
        second |= kOptionalU32;
    }
    if (info->optional_u16 != 0) {
        p.be16_at(80, info->optional_u16);
        second |= kOptionalU16;
    }
    if (info->device_uuid != nullptr) {
        if (!put_identifier(&m, p, 82, info->device_uuid)) {
            return VEL_ERR_NOMEMORY;
        }
        second |= kDeviceUuid;
    }
    if (info->second_identifier != nullptr) {
        if (!put_identifier(&m, p, 90, info->second_identifier)) {
            return VEL_ERR_NOMEMORY;
        }
        second |= kSecondIdentifier;
    }
    // The type is flagged even without a host name; the name's offset at 88 then stays 0.
    if (discovery != nullptr) {
        p.be16_at(86, discovery->type);
        if (!put_string(&m, 88, discovery->host_name)) {
            return VEL_ERR_NOMEMORY;
        }
        second |= kDiscovery;
    }
    // Bits outside the mask are dropped before the flag is decided: 0x0480 becomes 0, so the field
    // goes out as 0 and unflagged.
    uint16_t capabilities = info->capabilities & PDP_PSAP_CAPABILITY_MASK;
    p.be16_at(94, capabilities);
    if (capabilities != 0) {
        second |= kCapabilities;
    }
    p.be16_at(96, kConstantValue);
    if (info->optional_a != 0) {
        p.be16_at(98, info->optional_a);
        second |= kOptionalA;
    }
    if (info->optional_b != 0) {
        p.be16_at(100, info->optional_b);
        second |= kOptionalB;
    }
    // Both flag words are written last, when every optional field has had its chance to add a bit.
    p.be16_at(0, first);
    p.be32_at(72, second);
    // One check covers the direct field writes above, whose own results are not looked at.
    return p.ok() ? VEL_ERR_SUCCESS : VEL_ERR_NOMEMORY;
}

// The payload is 4 bytes: the key result and a zero word. A key_result of 0x0102 travels as 02 01
// 00 00, while the status goes separately in the header block.
vel_error_t pdp_add_psap_device_enrol_status_response(pdp_packet_write_info* writer, uint16_t request_id,
                                                      uint16_t status, uint16_t key_result) {
    pdp_message_write_info m{};
    vel_wire_writer p;
    vel_error_t err =
        pdp_layer_begin_response(writer, &m, PDP_OPCODE_PSAP_DEVICE_ENROL_STATUS, request_id, status, 4, &p);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    // Little-endian whatever the host: the domain manager reads it so.
    p.le16(key_result);
    p.be16(0);
    return p.ok() ? VEL_ERR_SUCCESS : VEL_ERR_NOMEMORY;
}

vel_error_t pdp_add_device_proxy_update_request(pdp_packet_write_info* writer, uint16_t request_id,
                                                uint16_t count, const pdp_device_proxy_update_entry* entries) {
    // Null entries are fine with a count of 0. The writer and the request id are checked by the
    // request prologue.
    if (count > 0 && entries == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    pdp_message_write_info m{};
    vel_wire_writer p;
    vel_error_t err = pdp_layer_begin_request(writer, &m, PDP_OPCODE_DEVICE_PROXY_UPDATE, request_id, 8, &p);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    p.be16(1);
    // Without entries no array is allocated; count, offset and entry size stay 0 from the zeroed
    // payload.
    if (count == 0) {
        return p.ok() ? VEL_ERR_SUCCESS : VEL_ERR_NOMEMORY;
    }
    pdp_heap_array_write_info array{};
    err = pdp_allocate_heap_array(&m, &array, count, 4);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    // These three fields complete the 8-byte payload in order: count, array offset, entry size.
    // Three entries give a count of 3, an entry size of 4 and 12 bytes of entries on the heap.
    p.be16(count);
    p.be16(array.offset);
    p.be16(4);
    vel_wire_writer a(array.first, array.size);
    for (uint16_t i = 0; i < count; ++i) {
        a.be16(entries[i].component_id);
        a.be16(entries[i].second_id);
    }
    return p.ok() && a.ok() ? VEL_ERR_SUCCESS : VEL_ERR_NOMEMORY;
}

vel_error_t pdp_psap_lookup_message_init(pdp_message_write_info* message, const pdp_psap_lookup_info* info,
                                         pdp_psap_lookup_writer* lookup, pdp_message_write_offset_table* table) {
    if (message == nullptr || info == nullptr || info->second == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    // Allocates the payload directly and not through the request prologue, because the caller has
    // already begun the message and set its opcode and request id.
    vel_error_t err = pdp_message_allocate_payload(message, 8);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    vel_wire_writer p = pdp_message_payload_writer(message);
    // Must come before the head item is allocated: that call stores the item's offset at payload +
    // 4, and zeroing later would erase it.
    p.zeros(8);
    uint8_t* head = pdp_message_allocate_on_heap(message, message->payload + 4, PDP_PSAP_LOOKUP_HEAD_ITEM_SIZE);
    if (head == nullptr || !p.ok()) {
        return VEL_ERR_NOMEMORY;
    }
    // Each string once in the heap; a field already set (through the table) stays.
    struct Field {
        size_t at;
        const char* text;
        bool optional;
    };
    const Field fields[3] = {{6, info->first, true}, {10, info->third, true}, {8, info->second, false}};
    for (const Field& f : fields) {
        // An empty optional string is left out like a null one, but an empty `second` is still
        // written. A non-zero offset counts as already set, so this test relies on unset fields of
        // the head item being 0.
        if (f.text == nullptr || (f.optional && f.text[0] == '\0') || vel_load_be16(head + f.at) != 0) {
            continue;
        }
        if (pdp_message_write_offset_table_allocate_string_case(message, table, head + f.at, f.text) == nullptr) {
            return VEL_ERR_NOMEMORY;
        }
    }
    // The record only borrows: head_item points into the message's buffer, and the table stays the
    // caller's, so both must outlive its use.
    if (lookup != nullptr) {
        lookup->message = message;
        lookup->head_item = head;
        lookup->table = table;
    }
    return VEL_ERR_SUCCESS;
}

vel_error_t pdp_psap_lookup_message_init_query(pdp_message_write_info* message, const pdp_psap_lookup_info* info) {
    // For a query that needs nothing added later: no writer record is returned and no table is
    // used to share strings, but `second` is still required.
    return pdp_psap_lookup_message_init(message, info, nullptr, nullptr);
}
