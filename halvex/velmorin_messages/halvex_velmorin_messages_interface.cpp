/*
 * Builds, reads and checks two bodies: a status that lists network interfaces and a control that
 * asks for a change to one. A status is two parallel arrays with a small header between them;
 * getters go from an interface record to its reboot record by position, using the record size and
 * offset in that header. A control is built around one record, made on demand by the setters,
 * where a mask bit says that a setting is asked for and the same bit of the flags says how. Names
 * are appended behind the layout, and records hold their offsets. The validators check the extents
 * that getters without a length rely on.
 */
#include "halvex/velmorin_messages/halvex_velmorin_messages_interface.h"

#include <cstring>

#include "halvex/velmorin_messages/halvex_velmorin_body.h"

using namespace halvex_velmorin;

namespace {

// First body versions that carry each field, compared as plain numbers though written in two
// bases: 0x0600 is 1536, just below the 1538 of the status flags.
constexpr uint16_t kModeVersion = 513;
constexpr uint16_t kRebootConfiguredVersion = 0x0600;
constexpr uint16_t kStatusFlagsVersion = 1538;
constexpr uint16_t kDomainNameVersion = 1803;

constexpr size_t kCount = 8;
constexpr size_t kMode = 10;
constexpr size_t kRecords = 12;

// --- Interface status layout ---

size_t reboot_header(uint16_t n) {
    // The reboot header follows the last interface record, so it moves with the count: 12 for
    // none, 12 + 28 x 2 = 68 for two. It holds the reboot record size at +0, the array's offset at
    // +2 and the status flags at +4.
    return kRecords + HALVEX_VELMORIN_INTERFACE_RECORD_SIZE * size_t{n};
}

uint16_t count_of(const uint8_t* body) {
    return be16(body, kCount);
}

uint16_t reboot_size(const uint8_t* body) {
    return be16(body, reboot_header(count_of(body)));
}

uint16_t reboot_offset(const uint8_t* body) {
    return be16(body, reboot_header(count_of(body)) + 2);
}

// The reboot record of interface `index`, or null when the body has none.
const uint8_t* reboot_record(const uint8_t* body, uint32_t index) {
    // Both values come from the body and not from this library's constants, so an array with
    // longer records or in another place is still found.
    uint16_t size = reboot_size(body);
    uint16_t offset = reboot_offset(body);
    if (size == 0 || offset == 0) {
        return nullptr;
    }
    // The index is not checked here; callers must pass one below the interface count. With 24-byte
    // records at 76, index 1 is at 100.
    return body + offset + index * size_t{size};
}

uint8_t* reboot_record(uint8_t* body, uint32_t index) {
    // The cast to const picks the overload above; without it this function would call itself
    // without end.
    return const_cast<uint8_t*>(reboot_record(static_cast<const uint8_t*>(body), index));
}

uint32_t index_of(const uint8_t* record, const uint8_t* body) {
    // Turns a record pointer back into its index: a record 40 bytes into the body gives (40 - 12)
    // / 28 = 1. A copy of the record, or a record of another body, gives a meaningless index, and
    // the reboot reads built on it could leave the body.
    return static_cast<uint32_t>((record - body - kRecords) / HALVEX_VELMORIN_INTERFACE_RECORD_SIZE);
}

// Copies the four bytes without a swap, so an address keeps its network order in memory, where
// be32 would make a host-order number of it. memcpy also allows for unaligned records.
uint32_t raw32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

void put_raw32(uint8_t* p, uint32_t v) {
    std::memcpy(p, &v, sizeof v);
}

// Shared by the reboot address getters, which differ only in the offset inside the reboot record.
// A missing reboot record gives 0, just as a stored address of 0 does.
uint32_t reboot_field(const uint8_t* record, const uint8_t* body, size_t offset) {
    const uint8_t* r = reboot_record(body, index_of(record, body));
    return r != nullptr ? raw32(r + offset) : 0;
}

// Reads a name through the offset at `at`: 20 for the domain name, 22 for the reboot domain name.
// Status validation does not follow these offsets, so the length passed must be the body's real
// one. A failed lookup becomes null.
const char* reboot_name(const uint8_t* record, const uint8_t* body, size_t length, size_t at) {
    if (!has_field(body, kDomainNameVersion)) {
        return nullptr;
    }
    const uint8_t* r = reboot_record(body, index_of(record, body));
    if (r == nullptr) {
        return nullptr;
    }
    const char* name = nullptr;
    return offset_to_string(body, length, be16(r, at), &name) == VEL_ERR_SUCCESS ? name : nullptr;
}

// Appends the name and writes its offset at `at` of the reboot record.
vel_error_t put_reboot_name(uint8_t* body, halvex_velmorin_message_size_info* size, uint32_t index,
                            const char* name, size_t at) {
    uint8_t* r = reboot_record(body, index);
    uint16_t offset = 0;
    // The offset is stored only after the append has succeeded, so a failure leaves the record's
    // earlier offset in place.
    vel_error_t err = offset_allocate_string(body, size, name, &offset);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    put16(r, at, offset);
    return VEL_ERR_SUCCESS;
}

// Preconditions of both status name setters. The order matters: the null checks come before the
// version read, and the index is compared with the count before a record position is computed from
// it. A pass also means that put_reboot_name gets a record that is not null.
bool can_name(const uint8_t* body, const halvex_velmorin_message_size_info* size, uint32_t index,
              const char* name) {
    return body != nullptr && size != nullptr && name != nullptr &&
           has_field(body, kDomainNameVersion) && index < count_of(body) &&
           reboot_record(body, index) != nullptr;
}

// --- Interface control layout ---

constexpr size_t kRecordCount = 8;
// Record size and record offset are single bytes, so neither can exceed 255; a name's place needs
// the 16-bit offset inside the record.
constexpr size_t kRecordSize = 9;
constexpr size_t kAddressFields = 10;
constexpr size_t kRecordOffset = 11;
constexpr size_t kControlMask = 12;
constexpr size_t kControlFlags = 14;
constexpr size_t kFirstRecord = 16;

// Offsets inside a control record. The flags and the mask that says which of them count are not
// adjacent: the four addresses lie between them.
constexpr size_t kCtlIndex = 0;
constexpr size_t kCtlFlags = 2;
constexpr size_t kCtlAddress = 4;
constexpr size_t kCtlNetmask = 8;
constexpr size_t kCtlDns = 12;
constexpr size_t kCtlGateway = 16;
constexpr size_t kCtlMask = 20;
// Counts from the start of the body, with 0 for no name, so clearing a record also drops its
// reference to a name.
constexpr size_t kCtlDomainName = 24;

// The body's one record, made for `index` when it holds none or another's.
uint8_t* control_record(uint8_t* body, uint16_t index) {
    uint8_t* r = body + kFirstRecord;
    // A record already made for this interface is kept, so successive setters add up in it.
    if (body[kRecordCount] == 1 && body[kRecordOffset] == kFirstRecord && be16(r, kCtlIndex) == index) {
        return r;
    }
    // A new record starts empty, and requests made for another interface are lost. The
    // address-fields byte lies outside the record and has to be cleared separately, or old
    // addresses would still count as present.
    std::memset(r, 0, HALVEX_VELMORIN_INTERFACE_RECORD_SIZE);
    body[kRecordCount] = 1;
    body[kRecordSize] = HALVEX_VELMORIN_INTERFACE_RECORD_SIZE;
    body[kAddressFields] = 0;
    body[kRecordOffset] = kFirstRecord;
    put16(r, kCtlIndex, index);
    return r;
}

// The mask bit is set for either value and the flag bit carries the value, so switching something
// off differs from not asking. Bit 0x0020 with false gives mask 0x0020 and flags 0; bit 0x0008 for
// the same interface then makes the mask 0x0028.
void set_control_bit(uint8_t* body, uint16_t index, uint16_t bit, bool flag) {
    uint8_t* r = control_record(body, index);
    put16(r, kCtlMask, static_cast<uint16_t>(be16(r, kCtlMask) | bit));
    uint16_t flags = be16(r, kCtlFlags);
    put16(r, kCtlFlags, static_cast<uint16_t>(flag ? flags | bit : flags & ~bit));
}

// An address counts only when its bit of the address-fields byte is set, whatever the record
// holds. A null record gives 0, so the result of get_first_interface can be passed straight in.
uint32_t control_address(const uint8_t* body, const uint8_t* record, uint8_t field, size_t at) {
    return record != nullptr && (body[kAddressFields] & field) != 0 ? raw32(record + at) : 0;
}

}  // namespace

// --- Interface status -------------------------------------------------------------------------

size_t halvex_velmorin_init_interface_status(uint8_t* body, uint16_t mode, uint16_t flags,
                                             const halvex_networks_t* networks) {
    uint16_t n = 0;
    if (networks != nullptr) {
        // A larger count is cut, and the size, the count field and the loop all use the cut value.
        n = networks->count < HALVEX_NETWORKS_MAX ? networks->count : HALVEX_NETWORKS_MAX;
    }
    size_t header = reboot_header(n);
    // For two networks the header is at 68, the reboot array at 68 + 8 = 76 and the size is 76 +
    // 24 x 2 = 124.
    size_t size = header + 8 + HALVEX_VELMORIN_REBOOT_RECORD_SIZE * size_t{n};
    // Must come before the head is written, which it would wipe. It also leaves the reboot records
    // unconfigured and without names.
    std::memset(body, 0, size);
    halvex_velmorin_message_init_head(body, HALVEX_VELMORIN_TYPE_INTERFACE_STATUS, 0);
    put16(body, header, HALVEX_VELMORIN_REBOOT_RECORD_SIZE);
    put16(body, header + 2, static_cast<uint16_t>(header + 8));
    put16(body, header + 4, flags);
    // Without networks the count stays 0 and the mode passed in is not stored, but the reboot
    // header and its flags are already written.
    if (n == 0) {
        return size;
    }
    put16(body, kCount, n);
    put16(body, kMode, mode);
    for (uint16_t i = 0; i < n; ++i) {
        const halvex_network& net = networks->networks[i];
        uint8_t* r = body + kRecords + HALVEX_VELMORIN_INTERFACE_RECORD_SIZE * size_t{i};
        // Bit 0 comes from link_up, where any value but 0 counts; of the network's own flags only
        // bit 1 is taken over.
        uint16_t record_flags = static_cast<uint16_t>(
            (net.link_up != 0 ? HALVEX_VELMORIN_INTERFACE_LINK_UP : 0) |
            (net.flags & HALVEX_VELMORIN_INTERFACE_NETWORK_FLAG));
        put32(r, 0, net.link_speed);
        put16(r, 4, record_flags);
        std::memcpy(r + 6, net.mac, sizeof net.mac);
        put_raw32(r + 12, net.ip_address);
        put_raw32(r + 16, net.netmask);
        // The networks block keeps the gateway first; the record the DNS server.
        put_raw32(r + 20, net.dns_server);
        put_raw32(r + 24, net.gateway);
    }
    return size;
}

void halvex_velmorin_interface_status_add_interface_flag(uint8_t* body, uint32_t index,
                                                         uint16_t flag) {
    // Adds to the bits already set and cannot remove one. The index must be below the count: one
    // equal to it would change the status flags in the reboot header.
    uint8_t* r = body + kRecords + HALVEX_VELMORIN_INTERFACE_RECORD_SIZE * size_t{index};
    put16(r, 4, static_cast<uint16_t>(be16(r, 4) | flag));
}

void halvex_velmorin_interface_status_set_reboot_config(uint8_t* body, uint32_t index,
                                                        uint16_t reboot_flags, uint32_t address,
                                                        uint32_t netmask, uint32_t dns_server,
                                                        uint32_t gateway) {
    uint8_t* r = reboot_record(body, index);
    if (r == nullptr) {
        return;
    }
    // The configured bit is added whatever the caller passes; is_reboot_configured and the reboot
    // name setter test it. The name offsets at 20 and 22 are left alone, so names set earlier
    // stay.
    put16(r, 0, static_cast<uint16_t>(reboot_flags | HALVEX_VELMORIN_REBOOT_CONFIGURED));
    put16(r, 2, 0);
    put_raw32(r + 4, address);
    put_raw32(r + 8, netmask);
    put_raw32(r + 12, dns_server);
    put_raw32(r + 16, gateway);
}

vel_error_t halvex_velmorin_interface_status_set_domain_name(
    uint8_t* body, halvex_velmorin_message_size_info* size, uint32_t index, const char* name) {
    // The interface record has no field for a name, so the offset goes into the reboot record,
    // which need not be configured for this.
    if (!can_name(body, size, index, name)) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    return put_reboot_name(body, size, index, name, 20);
}

vel_error_t halvex_velmorin_interface_status_set_reboot_domain_name(
    uint8_t* body, halvex_velmorin_message_size_info* size, uint32_t index, const char* name) {
    // The reboot configuration of this interface must be set first, since its configured bit is
    // tested here. can_name has to run before that test because it rules out a null record.
    // strnlen stops after 255 characters: a name of 254 passes, a longer one fails.
    if (!can_name(body, size, index, name) ||
        (be16(reboot_record(body, index), 0) & HALVEX_VELMORIN_REBOOT_CONFIGURED) == 0 ||
        strnlen(name, HALVEX_VELMORIN_DOMAIN_NAME_MAX + 1) > HALVEX_VELMORIN_DOMAIN_NAME_MAX) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    return put_reboot_name(body, size, index, name, 22);
}

uint16_t halvex_velmorin_interface_status_num_interfaces(const uint8_t* body) {
    return count_of(body);
}

uint16_t halvex_velmorin_interface_status_get_mode(const uint8_t* body) {
    return has_field(body, kModeVersion) ? be16(body, kMode) : 0;
}

uint16_t halvex_velmorin_interface_status_get_flags(const uint8_t* body) {
    // The position depends on the count: with one interface it is 12 + 28 + 4 = 44. Validation
    // demands these two bytes only from 1538, so the version test must come before the read.
    return has_field(body, kStatusFlagsVersion) ? be16(body, reboot_header(count_of(body)) + 4) : 0;
}

const uint8_t* halvex_velmorin_interface_status_interface_at_index(const uint8_t* body,
                                                                   uint32_t index) {
    // The record getters take their pointer as it stands, so this bound is what keeps them inside
    // the array.
    if (index >= count_of(body)) {
        return nullptr;
    }
    return body + kRecords + HALVEX_VELMORIN_INTERFACE_RECORD_SIZE * size_t{index};
}

uint32_t halvex_velmorin_interface_get_link_speed(const uint8_t* record) {
    return be32(record, 0);
}

uint16_t halvex_velmorin_interface_get_flags(const uint8_t* record) {
    return be16(record, 4);
}

const uint8_t* halvex_velmorin_interface_get_mac_address(const uint8_t* record) {
    return record + 6;
}

// Returned as stored, in network order, unlike the link speed, which is converted to a host
// number.
uint32_t halvex_velmorin_interface_get_ip_address(const uint8_t* record) {
    return raw32(record + 12);
}

uint32_t halvex_velmorin_interface_get_netmask(const uint8_t* record) {
    return raw32(record + 16);
}

uint32_t halvex_velmorin_interface_get_dns_server(const uint8_t* record) {
    return raw32(record + 20);
}

uint32_t halvex_velmorin_interface_get_gateway(const uint8_t* record) {
    return raw32(record + 24);
}

uint16_t halvex_velmorin_interface_get_reboot_flags(const uint8_t* record, const uint8_t* body) {
    const uint8_t* r = reboot_record(body, index_of(record, body));
    // The configured bit has its own getter and is taken out here: a stored 0x0005 is returned as
    // 0x0001.
    return r != nullptr ? static_cast<uint16_t>(be16(r, 0) & ~HALVEX_VELMORIN_REBOOT_CONFIGURED) : 0;
}

uint32_t halvex_velmorin_interface_get_reboot_ip_address(const uint8_t* record, const uint8_t* body) {
    return reboot_field(record, body, 4);
}

uint32_t halvex_velmorin_interface_get_reboot_netmask(const uint8_t* record, const uint8_t* body) {
    return reboot_field(record, body, 8);
}

uint32_t halvex_velmorin_interface_get_reboot_dns_server(const uint8_t* record, const uint8_t* body) {
    return reboot_field(record, body, 12);
}

uint32_t halvex_velmorin_interface_get_reboot_gateway(const uint8_t* record, const uint8_t* body) {
    return reboot_field(record, body, 16);
}

bool halvex_velmorin_interface_is_reboot_configured(const uint8_t* record, const uint8_t* body) {
    if (!has_field(body, kRebootConfiguredVersion)) {
        return false;
    }
    const uint8_t* r = reboot_record(body, index_of(record, body));
    return r != nullptr && (be16(r, 0) & HALVEX_VELMORIN_REBOOT_CONFIGURED) != 0;
}

const char* halvex_velmorin_interface_status_get_domain_name(const uint8_t* record,
                                                             const uint8_t* body, size_t length) {
    return reboot_name(record, body, length, 20);
}

const char* halvex_velmorin_interface_status_get_reboot_domain_name(const uint8_t* record,
                                                                    const uint8_t* body,
                                                                    size_t length) {
    return reboot_name(record, body, length, 22);
}

// --- Interface control ------------------------------------------------------------------------

void halvex_velmorin_init_interface_control(uint8_t* body, uint32_t congestion_delay) {
    halvex_velmorin_message_init_head(body, HALVEX_VELMORIN_TYPE_INTERFACE_CONTROL, congestion_delay);
    // Clears the eight bytes from the record count to the body's flags. The record area may keep
    // old bytes, because with a count of 0 the first record setter clears it.
    std::memset(body + kRecordCount, 0, kFirstRecord - kRecordCount);
}

void halvex_velmorin_interface_control_set_link_local_enabled(uint8_t* body, uint16_t index,
                                                              bool enabled) {
    // The bit means disabled, so the argument is inverted: enabling sends mask 0x0008 with the
    // flag clear.
    set_control_bit(body, index, HALVEX_VELMORIN_CONTROL_LINK_LOCAL, !enabled);
}

void halvex_velmorin_interface_control_set_link_local_delayed(uint8_t* body, uint16_t index,
                                                              bool delayed) {
    set_control_bit(body, index, HALVEX_VELMORIN_CONTROL_LINK_LOCAL_DELAY, delayed);
}

void halvex_velmorin_interface_control_set_interface_address_dynamic(uint8_t* body, uint16_t index) {
    // A set mask bit with a clear flag asks for dynamic addressing. The domain name setter refuses
    // the record from then on, until it is made static again.
    set_control_bit(body, index, HALVEX_VELMORIN_CONTROL_ADDRESS_MODE, false);
}

void halvex_velmorin_interface_control_set_interface_address_static(uint8_t* body, uint16_t index,
                                                                    uint32_t address,
                                                                    uint32_t netmask,
                                                                    uint32_t dns_server,
                                                                    uint32_t gateway) {
    // Must come first: it may make a new record, which clears both the record and the
    // address-fields byte and would wipe addresses written before it.
    set_control_bit(body, index, HALVEX_VELMORIN_CONTROL_ADDRESS_MODE, true);
    uint8_t* r = body + kFirstRecord;
    put_raw32(r + kCtlAddress, address);
    put_raw32(r + kCtlNetmask, netmask);
    put_raw32(r + kCtlDns, dns_server);
    put_raw32(r + kCtlGateway, gateway);
    // The four bits, 0x0F together, are set even for an address of 0, so a 0 is sent as a value
    // and not as absent.
    body[kAddressFields] = HALVEX_VELMORIN_CONTROL_FIELD_ADDRESS | HALVEX_VELMORIN_CONTROL_FIELD_NETMASK |
                           HALVEX_VELMORIN_CONTROL_FIELD_DNS_SERVER | HALVEX_VELMORIN_CONTROL_FIELD_GATEWAY;
}

void halvex_velmorin_interface_control_set_dhcp_enabled(uint8_t* body, uint16_t index, bool enabled) {
    set_control_bit(body, index, HALVEX_VELMORIN_CONTROL_DHCP, !enabled);
}

vel_error_t halvex_velmorin_interface_control_set_interface_domain_name(
    uint8_t* body, halvex_velmorin_message_size_info* size, uint16_t index, const char* name) {
    // The null checks come before the reads of the body. A record must already exist, so a setter
    // for this interface has to run before this one.
    if (body == nullptr || size == nullptr || name == nullptr || !has_field(body, kDomainNameVersion) ||
        body[kRecordCount] != 1 || body[kRecordOffset] != kFirstRecord ||
        strnlen(name, HALVEX_VELMORIN_DOMAIN_NAME_MAX + 1) > HALVEX_VELMORIN_DOMAIN_NAME_MAX) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    uint8_t* r = body + kFirstRecord;
    uint16_t mode = HALVEX_VELMORIN_CONTROL_ADDRESS_MODE;
    // Static addressing must be both asked for and switched on: the mask bit alone would also
    // match a request for dynamic addressing.
    if (be16(r, kCtlIndex) != index || (be16(r, kCtlMask) & mode) == 0 || (be16(r, kCtlFlags) & mode) == 0) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    uint16_t offset = 0;
    vel_error_t err = offset_allocate_string(body, size, name, &offset);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    put16(r, kCtlDomainName, offset);
    return VEL_ERR_SUCCESS;
}

void halvex_velmorin_interface_control_set_switch_redundancy(uint8_t* body, bool on) {
    if (!has_field(body, kStatusFlagsVersion)) {
        return;
    }
    // Uses the body's own mask and flags at 12 and 14, so no interface record is needed or made.
    // Switching off sends mask 1 and flags 0.
    uint16_t bit = HALVEX_VELMORIN_CONTROL_SWITCH_REDUNDANCY;
    put16(body, kControlMask, static_cast<uint16_t>(be16(body, kControlMask) | bit));
    uint16_t flags = be16(body, kControlFlags);
    put16(body, kControlFlags, static_cast<uint16_t>(on ? flags | bit : flags & ~bit));
}

uint16_t halvex_velmorin_interface_control_get_mask(const uint8_t* body) {
    return has_field(body, kStatusFlagsVersion) ? be16(body, kControlMask) : 0;
}

uint16_t halvex_velmorin_interface_control_get_flags(const uint8_t* body) {
    return has_field(body, kStatusFlagsVersion) ? be16(body, kControlFlags) : 0;
}

const uint8_t* halvex_velmorin_interface_control_get_first_interface(const uint8_t* body) {
    // Stricter than validation, which also accepts longer records and other offsets. Such a body
    // passes there and still gives null here, so callers need the null check even on a validated
    // body.
    if (body[kRecordCount] == 0 || body[kRecordSize] != HALVEX_VELMORIN_INTERFACE_RECORD_SIZE ||
        body[kRecordOffset] != kFirstRecord) {
        return nullptr;
    }
    return body + kFirstRecord;
}

uint16_t halvex_velmorin_interface_control_record_get_index(const uint8_t* record) {
    return be16(record, kCtlIndex);
}

uint16_t halvex_velmorin_interface_control_record_get_flags(const uint8_t* record) {
    return be16(record, kCtlFlags);
}

uint16_t halvex_velmorin_interface_control_record_get_mask(const uint8_t* record) {
    return be16(record, kCtlMask);
}

uint32_t halvex_velmorin_interface_control_get_interface_ip_address(const uint8_t* body,
                                                                    const uint8_t* record) {
    return control_address(body, record, HALVEX_VELMORIN_CONTROL_FIELD_ADDRESS, kCtlAddress);
}

uint32_t halvex_velmorin_interface_control_get_interface_netmask(const uint8_t* body,
                                                                 const uint8_t* record) {
    return control_address(body, record, HALVEX_VELMORIN_CONTROL_FIELD_NETMASK, kCtlNetmask);
}

uint32_t halvex_velmorin_interface_control_get_interface_dns_server(const uint8_t* body,
                                                                    const uint8_t* record) {
    return control_address(body, record, HALVEX_VELMORIN_CONTROL_FIELD_DNS_SERVER, kCtlDns);
}

uint32_t halvex_velmorin_interface_control_get_interface_gateway(const uint8_t* body,
                                                                 const uint8_t* record) {
    return control_address(body, record, HALVEX_VELMORIN_CONTROL_FIELD_GATEWAY, kCtlGateway);
}

const char* halvex_velmorin_interface_control_get_interface_domain_name(const uint8_t* body,
                                                                        uint16_t index,
                                                                        size_t length) {
    if (!has_field(body, kDomainNameVersion)) {
        return nullptr;
    }
    const uint8_t* r = halvex_velmorin_interface_control_get_first_interface(body);
    // Only the first record is looked at; an index that belongs to a later record gives null.
    if (r == nullptr || be16(r, kCtlIndex) != index) {
        return nullptr;
    }
    const char* name = nullptr;
    return offset_to_string(body, length, be16(r, kCtlDomainName), &name) == VEL_ERR_SUCCESS ? name
                                                                                            : nullptr;
}

// Works the size out from the body's own fields, with no received length to check against. One
// record with the name "lan" gives 16 + 28 + 4 = 48.
size_t halvex_velmorin_interface_control_get_size(const uint8_t* body) {
    size_t offset = body[kRecordOffset];
    if (offset == 0) {
        return kFirstRecord;
    }
    size_t count = body[kRecordCount];
    size_t record_size = body[kRecordSize];
    size_t size = offset + count * record_size;
    for (size_t i = 0; i < count; ++i) {
        uint16_t name_at = be16(body + offset + i * record_size, kCtlDomainName);
        if (name_at == 0) {
            continue;
        }
        // The offset is compared with the limit first, because the length left to search would
        // wrap for an offset beyond it.
        const void* nul = name_at < HALVEX_MAX_BODY_SIZE
                              ? std::memchr(body + name_at, 0, HALVEX_MAX_BODY_SIZE - name_at)
                              : nullptr;
        if (nul == nullptr) {
            return 0;
        }
        // The extra 1 counts the terminator.
        size += static_cast<const uint8_t*>(nul) - (body + name_at) + 1;
    }
    return size;
}

// --- Validation -------------------------------------------------------------------------------

namespace halvex_velmorin {

vel_error_t validate_interface_status(vel_wire_reader& r) {
    // The version and the count lie in these 12 bytes, so they must be present before a position
    // is computed from them.
    if (!r.has(0, kRecords)) {
        return VEL_ERR_TRUNCATED;
    }
    uint16_t n = r.be16_at(kCount);
    size_t header = reboot_header(n);
    // The count decides where the reboot header starts and the version how much of it must be
    // there: with one interface it starts at 40, so 44 bytes are needed below 1538 and 46 from it.
    size_t fixed = header + (r.be16_at(0) >= kStatusFlagsVersion ? 6 : 4);
    if (!r.has(0, fixed)) {
        return VEL_ERR_TRUNCATED;
    }
    uint16_t size = r.be16_at(header);
    uint16_t offset = r.be16_at(header + 2);
    // Each reboot record is read whole, wherever the body puts the array.
    if (n != 0 && size != 0 && offset != 0 &&
        (size < HALVEX_VELMORIN_REBOOT_RECORD_SIZE || !list_inside(r, offset, n, size))) {
        // A size or offset of 0 passes because reboot_record then returns null. The minimum of 24
        // bytes covers the last field read, the name offset at 22.
        return VEL_ERR_INVALIDDATA;
    }
    return VEL_ERR_SUCCESS;
}

vel_error_t validate_interface_control(vel_wire_reader& r) {
    // With fewer than 2 bytes the version cannot be read; the smaller size is chosen then, and the
    // next test reports the body as truncated.
    size_t fixed = r.has(0, 2) && r.be16_at(0) >= kStatusFlagsVersion ? kFirstRecord : kControlMask;
    if (!r.has(0, fixed)) {
        return VEL_ERR_TRUNCATED;
    }
    uint8_t count = r.u8_at(kRecordCount);
    uint8_t size = r.u8_at(kRecordSize);
    uint8_t offset = r.u8_at(kRecordOffset);
    // Without a record there is nothing more to check, and get_first_interface returns null in
    // both cases.
    if (offset == 0 || count == 0) {
        return VEL_ERR_SUCCESS;
    }
    // At least 28 bytes for each record keeps the name offset at 24 inside it. Longer records are
    // allowed, so the loop steps by the body's own size.
    if (size < HALVEX_VELMORIN_INTERFACE_RECORD_SIZE || !list_inside(r, offset, count, size)) {
        return VEL_ERR_INVALIDDATA;
    }
    // The size getter follows every record's name: each must end inside the body.
    for (uint8_t i = 0; i < count; ++i) {
        uint16_t name_at = r.be16_at(offset + size_t{i} * size + kCtlDomainName);
        // The offset is compared with the length first, so the length given to memchr cannot wrap.
        // A name may start at the last byte if that byte is its terminator.
        if (name_at != 0 && (name_at >= r.size() || std::memchr(r.data() + name_at, 0, r.size() - name_at) == nullptr)) {
            return VEL_ERR_INVALIDDATA;
        }
    }
    return VEL_ERR_SUCCESS;
}

}  // namespace halvex_velmorin
