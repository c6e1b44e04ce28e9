// The interface bodies: the interface status (0x0011), which reports each
// network interface (link, MAC and IPv4 settings) with an optional
// configuration to apply at the next reboot, and the interface control
// (0x0013), which asks a device to change one setting of one interface.
// Domain names are appended behind the fixed layouts through the size
// record of halvex_velmorin_messages_offsets.h. See
// halvex_velmorin_messages_common.h for the body rules.
//
// Addresses are 32-bit IPv4 values in network order, copied as they stand.
// The getters that take an interface record and the body find the record's
// reboot record by the record's position: the record must come from
// halvex_velmorin_interface_status_interface_at_index of that body.
#pragma once

#include <cstddef>
#include <cstdint>

#include "halvex/halvex_message.h"
#include "halvex/velmorin_messages/halvex_velmorin_messages_common.h"
#include "halvex/velmorin_messages/halvex_velmorin_messages_offsets.h"

constexpr size_t HALVEX_VELMORIN_INTERFACE_RECORD_SIZE = 28;
constexpr size_t HALVEX_VELMORIN_REBOOT_RECORD_SIZE = 24;
constexpr size_t HALVEX_VELMORIN_INTERFACE_CONTROL_SIZE = 44;  // with its one record
constexpr size_t HALVEX_VELMORIN_DOMAIN_NAME_MAX = 254;

enum : uint16_t {
    HALVEX_VELMORIN_INTERFACE_LINK_UP = 0x0001,
    HALVEX_VELMORIN_INTERFACE_NETWORK_FLAG = 0x0002,  // bit 1 of the network's flags
    HALVEX_VELMORIN_REBOOT_CONFIGURED = 0x0004,
};

enum : uint16_t {
    HALVEX_VELMORIN_CONTROL_ADDRESS_MODE = 0x0002,  // flag set: static; clear: dynamic
    HALVEX_VELMORIN_CONTROL_LINK_LOCAL = 0x0008,    // flag set: disabled
    HALVEX_VELMORIN_CONTROL_LINK_LOCAL_DELAY = 0x0010,  // flag set: delayed
    HALVEX_VELMORIN_CONTROL_DHCP = 0x0020,          // flag set: disabled
    HALVEX_VELMORIN_CONTROL_SWITCH_REDUNDANCY = 0x0001,  // body mask and flags
};

enum : uint8_t {
    HALVEX_VELMORIN_CONTROL_FIELD_ADDRESS = 0x01,
    HALVEX_VELMORIN_CONTROL_FIELD_NETMASK = 0x02,
    HALVEX_VELMORIN_CONTROL_FIELD_DNS_SERVER = 0x04,
    HALVEX_VELMORIN_CONTROL_FIELD_GATEWAY = 0x08,
};

// --- Interface status -------------------------------------------------------------------------

// Writes the fixed layout for the networks' count (0 without a block) and
// clears the reboot records; returns the size, 20 + 52 x count. The buffer
// holds at least that.
size_t halvex_velmorin_init_interface_status(uint8_t* body, uint16_t mode, uint16_t flags,
                                             const halvex_networks_t* networks);
void halvex_velmorin_interface_status_add_interface_flag(uint8_t* body, uint32_t index,
                                                         uint16_t flag);
void halvex_velmorin_interface_status_set_reboot_config(uint8_t* body, uint32_t index,
                                                        uint16_t reboot_flags, uint32_t address,
                                                        uint32_t netmask, uint32_t dns_server,
                                                        uint32_t gateway);
// From 1803: appends the name and puts its offset into that reboot record.
// INVALIDPARAMETER (body unchanged) below 1803, for a null name, an index
// beyond the records or a body without reboot records; NOMEMORY when the
// capacity is used up.
vel_error_t halvex_velmorin_interface_status_set_domain_name(
    uint8_t* body, halvex_velmorin_message_size_info* size, uint32_t index, const char* name);
// As above, and only for a configured reboot record and a name of at most 254 characters.
vel_error_t halvex_velmorin_interface_status_set_reboot_domain_name(
    uint8_t* body, halvex_velmorin_message_size_info* size, uint32_t index, const char* name);

uint16_t halvex_velmorin_interface_status_num_interfaces(const uint8_t* body);
uint16_t halvex_velmorin_interface_status_get_mode(const uint8_t* body);   // 0 below 513
uint16_t halvex_velmorin_interface_status_get_flags(const uint8_t* body);  // 0 below 1538
const uint8_t* halvex_velmorin_interface_status_interface_at_index(const uint8_t* body,
                                                                   uint32_t index);

uint32_t halvex_velmorin_interface_get_link_speed(const uint8_t* record);
uint16_t halvex_velmorin_interface_get_flags(const uint8_t* record);
const uint8_t* halvex_velmorin_interface_get_mac_address(const uint8_t* record);
uint32_t halvex_velmorin_interface_get_ip_address(const uint8_t* record);
uint32_t halvex_velmorin_interface_get_netmask(const uint8_t* record);
uint32_t halvex_velmorin_interface_get_dns_server(const uint8_t* record);
uint32_t halvex_velmorin_interface_get_gateway(const uint8_t* record);

// The record's reboot configuration; 0 when the body has no reboot records.
uint16_t halvex_velmorin_interface_get_reboot_flags(const uint8_t* record, const uint8_t* body);
uint32_t halvex_velmorin_interface_get_reboot_ip_address(const uint8_t* record, const uint8_t* body);
uint32_t halvex_velmorin_interface_get_reboot_netmask(const uint8_t* record, const uint8_t* body);
uint32_t halvex_velmorin_interface_get_reboot_dns_server(const uint8_t* record, const uint8_t* body);
uint32_t halvex_velmorin_interface_get_reboot_gateway(const uint8_t* record, const uint8_t* body);
bool halvex_velmorin_interface_is_reboot_configured(const uint8_t* record, const uint8_t* body);
// The names of the record's reboot record (from 1803), read within the
// body's length; null when none or invalid.
const char* halvex_velmorin_interface_status_get_domain_name(const uint8_t* record,
                                                             const uint8_t* body, size_t length);
const char* halvex_velmorin_interface_status_get_reboot_domain_name(const uint8_t* record,
                                                                    const uint8_t* body,
                                                                    size_t length);

// --- Interface control ------------------------------------------------------------------------

// Head and bytes 8 to 15 cleared: no record. The buffer holds 44 bytes.
void halvex_velmorin_init_interface_control(uint8_t* body, uint32_t congestion_delay);
// Each setter makes the body's one record for that interface (a record for
// another interface is replaced) and sets its bit of the record's mask.
void halvex_velmorin_interface_control_set_link_local_enabled(uint8_t* body, uint16_t index,
                                                              bool enabled);
void halvex_velmorin_interface_control_set_link_local_delayed(uint8_t* body, uint16_t index,
                                                              bool delayed);
void halvex_velmorin_interface_control_set_interface_address_dynamic(uint8_t* body, uint16_t index);
void halvex_velmorin_interface_control_set_interface_address_static(uint8_t* body, uint16_t index,
                                                                    uint32_t address,
                                                                    uint32_t netmask,
                                                                    uint32_t dns_server,
                                                                    uint32_t gateway);
void halvex_velmorin_interface_control_set_dhcp_enabled(uint8_t* body, uint16_t index, bool enabled);
// INVALIDPARAMETER unless the body is of 1803 or later, holds one record for
// that interface set to static addressing, and the name has 1 to 254
// characters; else the name is appended (its NOMEMORY returned).
vel_error_t halvex_velmorin_interface_control_set_interface_domain_name(
    uint8_t* body, halvex_velmorin_message_size_info* size, uint16_t index, const char* name);
void halvex_velmorin_interface_control_set_switch_redundancy(uint8_t* body, bool on);  // from 1538

uint16_t halvex_velmorin_interface_control_get_mask(const uint8_t* body);   // 0 below 1538
uint16_t halvex_velmorin_interface_control_get_flags(const uint8_t* body);  // 0 below 1538
// The record when there is one of 28 bytes at offset 16, else null.
const uint8_t* halvex_velmorin_interface_control_get_first_interface(const uint8_t* body);
uint16_t halvex_velmorin_interface_control_record_get_index(const uint8_t* record);
uint16_t halvex_velmorin_interface_control_record_get_flags(const uint8_t* record);
uint16_t halvex_velmorin_interface_control_record_get_mask(const uint8_t* record);
// The value when its bit of the address-fields byte is set, else 0.
uint32_t halvex_velmorin_interface_control_get_interface_ip_address(const uint8_t* body,
                                                                    const uint8_t* record);
uint32_t halvex_velmorin_interface_control_get_interface_netmask(const uint8_t* body,
                                                                 const uint8_t* record);
uint32_t halvex_velmorin_interface_control_get_interface_dns_server(const uint8_t* body,
                                                                    const uint8_t* record);
uint32_t halvex_velmorin_interface_control_get_interface_gateway(const uint8_t* body,
                                                                 const uint8_t* record);
// From 1803, the domain name of the record for that interface; null when
// none or invalid.
const char* halvex_velmorin_interface_control_get_interface_domain_name(const uint8_t* body,
                                                                        uint16_t index,
                                                                        size_t length);
// 16 without a record; else the records and their appended names; 0 when a
// name has no terminator within the largest body (1448 bytes).
size_t halvex_velmorin_interface_control_get_size(const uint8_t* body);
