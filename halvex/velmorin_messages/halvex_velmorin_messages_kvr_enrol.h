// The domain-manager enrolment configuration bodies: a control (0xFF06)
// that tells a device where its domain manager is, and a status (0xFF07)
// that reports it together with the domain's UUID. See
// halvex_velmorin_messages_common.h for the body rules.
#pragma once

#include <cstddef>
#include <cstdint>

#include "halvex/velmorin_messages/halvex_velmorin_messages_common.h"

constexpr size_t HALVEX_VELMORIN_KVR_ENROL_CONFIG_CONTROL_SIZE = 276;
constexpr size_t HALVEX_VELMORIN_KVR_ENROL_CONFIG_STATUS_SIZE = 296;
constexpr size_t HALVEX_VELMORIN_KVR_NAME_MAX = 255;
constexpr size_t HALVEX_VELMORIN_KVR_UUID_MAX = 16;

enum : uint16_t {
    HALVEX_VELMORIN_KVR_VALID_ADDRESS = 0x0001,
    HALVEX_VELMORIN_KVR_VALID_HOST_NAME = 0x0002,
    HALVEX_VELMORIN_KVR_VALID_DOMAIN_NAME = 0x0004,
    HALVEX_VELMORIN_KVR_VALID_UUID = 0x0008,  // status only
};

void halvex_velmorin_init_kvr_enrol_config_control(uint8_t* body, uint32_t congestion_delay);
// The address (network order) when not 0; the name (cut to 255 characters)
// as a domain or host name when given and not empty. The valid flags are
// rewritten from these.
void halvex_velmorin_kvr_enrol_config_control_set_kvr_info(uint8_t* body, uint16_t port,
                                                           uint32_t address, const char* name,
                                                           bool is_domain_name);
// Port; address when flagged, else 0; the name when one is flagged, else null.
void halvex_velmorin_kvr_enrol_config_control_get_kvr_info(const uint8_t* body, uint16_t* port,
                                                           uint32_t* address, const char** name,
                                                           bool* is_domain_name);
uint16_t halvex_velmorin_kvr_enrol_config_control_get_valid_flags(const uint8_t* body);
size_t halvex_velmorin_kvr_enrol_config_control_get_size();

void halvex_velmorin_init_kvr_enrol_config_status(uint8_t* body, uint32_t congestion_delay);
// As the control setter, except that a name of more than 255 characters is
// not set at all; the UUID flag is kept.
void halvex_velmorin_kvr_enrol_config_status_set_kvr_info(uint8_t* body, uint16_t port,
                                                          uint32_t address, const char* name,
                                                          bool is_domain_name);
void halvex_velmorin_kvr_enrol_config_status_get_kvr_info(const uint8_t* body, uint16_t* port,
                                                          uint32_t* address, const char** name,
                                                          bool* is_domain_name);
// Up to 16 bytes and their count; length 0 clears the UUID and its flag.
void halvex_velmorin_kvr_enrol_config_status_set_uuid(uint8_t* body, uint32_t length,
                                                      const uint8_t* bytes);
// The UUID when flagged, else length 0 and null.
void halvex_velmorin_kvr_enrol_config_status_get_uuid(const uint8_t* body, uint16_t* length,
                                                      const uint8_t** bytes);
size_t halvex_velmorin_kvr_enrol_config_status_get_size();
