/*
 * Fills, reads and checks two message bodies that share one layout up to offset 276, where the
 * status body goes on with a UUID count and 16 bytes. Setters store the values and record in the
 * flags word at offset 8 which of them count; getters go by those flags, not by the stored bytes.
 * Init comes first, because the status setters read the flags word back and keep part of it. Names
 * and UUIDs are handed out as pointers into the body, so a received body has to pass
 * validate_kvr_enrol before it is read.
 */
#include "halvex/velmorin_messages/halvex_velmorin_messages_kvr_enrol.h"

#include <cstring>

#include "halvex/velmorin_messages/halvex_velmorin_body.h"

using namespace halvex_velmorin;

namespace {

constexpr size_t kFlags = 8;
constexpr size_t kAddress = 12;
constexpr size_t kPort = 16;
constexpr size_t kName = 20;
// 20 + 256 = 276: the control body ends here, and the UUID count of the status body starts here.
constexpr size_t kNameField = 256;
constexpr size_t kUuidLength = 276;
constexpr size_t kUuid = 280;

void init(uint8_t* body, uint16_t type, size_t size, uint32_t delay) {
    // Clearing covers the head as well, so the head has to be written after it.
    std::memset(body, 0, size);
    halvex_velmorin_message_init_head(body, type, delay);
}

// Writes port, address and name, and returns the flags they earn.
uint16_t set_info(uint8_t* body, uint16_t port, uint32_t address, const char* name,
                  bool is_domain_name, bool cut_long_name) {
    // The flags are returned, not stored, so that the status setter can merge its UUID flag into
    // them.
    uint16_t flags = 0;
    put16(body, kPort, port);
    std::memcpy(body + kAddress, &address, 4);  // as given: network order
    if (address != 0) {
        flags |= HALVEX_VELMORIN_KVR_VALID_ADDRESS;
    }
    // Clearing first means that a refused name leaves no older one behind. The caller's name must
    // therefore not point into this same field.
    put_string(body, kName, kNameField, nullptr);
    // strnlen looks at 256 characters at most: a name of 255 passes, while 256 or more gives 256
    // and is refused. With cut_long_name the length is not measured and the field size does the
    // cutting.
    if (name != nullptr && name[0] != '\0' &&
        (cut_long_name || strnlen(name, HALVEX_VELMORIN_KVR_NAME_MAX + 1) <= HALVEX_VELMORIN_KVR_NAME_MAX)) {
        put_string(body, kName, kNameField, name);
        flags |= is_domain_name ? HALVEX_VELMORIN_KVR_VALID_DOMAIN_NAME : HALVEX_VELMORIN_KVR_VALID_HOST_NAME;
    }
    return flags;
}

void get_info(const uint8_t* body, uint16_t* port, uint32_t* address, const char** name,
              bool* is_domain_name) {
    uint16_t flags = be16(body, kFlags);
    // The port has no valid flag, so it is returned as stored.
    if (port != nullptr) {
        *port = be16(body, kPort);
    }
    if (address != nullptr) {
        *address = 0;
        if ((flags & HALVEX_VELMORIN_KVR_VALID_ADDRESS) != 0) {
            std::memcpy(address, body + kAddress, 4);
        }
    }
    const char* n = nullptr;
    bool domain = false;
    // If both name flags are set the host name wins: 0x0006 gives the name with domain false.
    if ((flags & HALVEX_VELMORIN_KVR_VALID_HOST_NAME) != 0) {
        n = reinterpret_cast<const char*>(body + kName);
    } else if ((flags & HALVEX_VELMORIN_KVR_VALID_DOMAIN_NAME) != 0) {
        n = reinterpret_cast<const char*>(body + kName);
        domain = true;
    }
    if (name != nullptr) {
        *name = n;
    }
    if (is_domain_name != nullptr) {
        *is_domain_name = domain;
    }
}

}  // namespace

void halvex_velmorin_init_kvr_enrol_config_control(uint8_t* body, uint32_t congestion_delay) {
    init(body, HALVEX_VELMORIN_TYPE_KVR_ENROL_CONFIG_CONTROL,
         HALVEX_VELMORIN_KVR_ENROL_CONFIG_CONTROL_SIZE, congestion_delay);
}

void halvex_velmorin_kvr_enrol_config_control_set_kvr_info(uint8_t* body, uint16_t port,
                                                           uint32_t address, const char* name,
                                                           bool is_domain_name) {
    // Replaces the whole word, so flags of an earlier call do not linger: an address and a domain
    // name give 0x0005.
    put16(body, kFlags, set_info(body, port, address, name, is_domain_name, true));
}

void halvex_velmorin_kvr_enrol_config_control_get_kvr_info(const uint8_t* body, uint16_t* port,
                                                           uint32_t* address, const char** name,
                                                           bool* is_domain_name) {
    get_info(body, port, address, name, is_domain_name);
}

uint16_t halvex_velmorin_kvr_enrol_config_control_get_valid_flags(const uint8_t* body) {
    return be16(body, kFlags);
}

size_t halvex_velmorin_kvr_enrol_config_control_get_size() {
    return HALVEX_VELMORIN_KVR_ENROL_CONFIG_CONTROL_SIZE;
}

void halvex_velmorin_init_kvr_enrol_config_status(uint8_t* body, uint32_t congestion_delay) {
    init(body, HALVEX_VELMORIN_TYPE_KVR_ENROL_CONFIG_STATUS,
         HALVEX_VELMORIN_KVR_ENROL_CONFIG_STATUS_SIZE, congestion_delay);
}

void halvex_velmorin_kvr_enrol_config_status_set_kvr_info(uint8_t* body, uint16_t port,
                                                          uint32_t address, const char* name,
                                                          bool is_domain_name) {
    // set_info does not report the UUID flag, so it is carried over: 0x0008 and 0x0005 give
    // 0x000D. UUID and address can thus be set in either order.
    uint16_t uuid = be16(body, kFlags) & HALVEX_VELMORIN_KVR_VALID_UUID;
    put16(body, kFlags, static_cast<uint16_t>(uuid | set_info(body, port, address, name, is_domain_name, false)));
}

void halvex_velmorin_kvr_enrol_config_status_get_kvr_info(const uint8_t* body, uint16_t* port,
                                                          uint32_t* address, const char** name,
                                                          bool* is_domain_name) {
    get_info(body, port, address, name, is_domain_name);
}

void halvex_velmorin_kvr_enrol_config_status_set_uuid(uint8_t* body, uint32_t length,
                                                      const uint8_t* bytes) {
    uint16_t flags = be16(body, kFlags);
    // All 16 bytes are cleared so that a shorter UUID is not followed by the tail of a longer one.
    std::memset(body + kUuid, 0, HALVEX_VELMORIN_KVR_UUID_MAX);
    if (length == 0 || bytes == nullptr) {
        put16(body, kUuidLength, 0);
        put16(body, kFlags, static_cast<uint16_t>(flags & ~HALVEX_VELMORIN_KVR_VALID_UUID));
        return;
    }
    // The limit is applied before the value is narrowed to 16 bits: 65537 becomes 16, not 1.
    uint16_t n = static_cast<uint16_t>(length < HALVEX_VELMORIN_KVR_UUID_MAX ? length : HALVEX_VELMORIN_KVR_UUID_MAX);
    std::memcpy(body + kUuid, bytes, n);
    put16(body, kUuidLength, n);
    put16(body, kFlags, static_cast<uint16_t>(flags | HALVEX_VELMORIN_KVR_VALID_UUID));
}

void halvex_velmorin_kvr_enrol_config_status_get_uuid(const uint8_t* body, uint16_t* length,
                                                      const uint8_t** bytes) {
    bool valid = (be16(body, kFlags) & HALVEX_VELMORIN_KVR_VALID_UUID) != 0;
    if (length != nullptr) {
        *length = valid ? be16(body, kUuidLength) : 0;
    }
    if (bytes != nullptr) {
        *bytes = valid ? body + kUuid : nullptr;
    }
}

size_t halvex_velmorin_kvr_enrol_config_status_get_size() {
    return HALVEX_VELMORIN_KVR_ENROL_CONFIG_STATUS_SIZE;
}

namespace halvex_velmorin {

vel_error_t validate_kvr_enrol(vel_wire_reader& r, bool status) {
    size_t size = status ? HALVEX_VELMORIN_KVR_ENROL_CONFIG_STATUS_SIZE
                         : HALVEX_VELMORIN_KVR_ENROL_CONFIG_CONTROL_SIZE;
    // The status size also covers the UUID count at 276, which is read further down.
    if (!r.has(0, size)) {
        return VEL_ERR_TRUNCATED;
    }
    // Checked whatever the flags say, since get_info hands the field out as a C string without a
    // length.
    if (!terminated(r, kName, kNameField)) {
        return VEL_ERR_INVALIDDATA;
    }
    // A longer UUID would lead the caller past its 16-byte field.
    if (status && r.be16_at(kUuidLength) > HALVEX_VELMORIN_KVR_UUID_MAX) {
        return VEL_ERR_INVALIDDATA;
    }
    return VEL_ERR_SUCCESS;
}

}  // namespace halvex_velmorin
