// Validation, status mapping, names and logging of IPC datagrams.
#include <cstring>

#include "halvex/halvex_ipc.h"
#include "halvex/halvex_ipc_layout.h"
#include "platform/vel_wire.h"

using namespace halvex_ipc_layout;

// --- Names ------------------------------------------------------------------------------------

const halvex_code_name HALVEX_IPC_STATUS_MAP[HALVEX_IPC_STATUS_COUNT] = {
    {0, "Request"},        {1, "Response"},       {2, "Event"},          {3, "Invalid version"},
    {4, "Invalid size"},   {5, "Invalid opcode"}, {6, "Invalid status"}, {7, "Invalid data"},
    {8, "Internal error"}, {9, "Not Supported"},  {10, "Timeout"},       {11, "Invalid State"},
    {12, "No Buffers"},    {13, "Not Found"},
};

// Searched row by row, so the order of the rows carries no meaning, unlike the status table, which
// is indexed by code. The count constant has to match the rows: more rows than that do not
// compile, and fewer leave zeroed rows with a null name at the end.
const halvex_ipc_opcode_name HALVEX_IPC_OPCODE_MAP[HALVEX_IPC_OPCODE_COUNT] = {
    {HALVEX_IPC_OPCODE_NULL, "NULL"},
    {HALVEX_IPC_OPCODE_CONNECT, "Connect"},
    {HALVEX_IPC_OPCODE_DISCONNECT, "Disconnect"},
    {HALVEX_IPC_OPCODE_SET_PELIX_DEVICE_NAME, "Set Pelix Device Name"},
    {HALVEX_IPC_OPCODE_SET_REMOTE_CONTROL_ALLOWED, "SET_REMOTE_CONTROL_ALLOWED"},
    {HALVEX_IPC_OPCODE_REGISTER, "Register"},
    {HALVEX_IPC_OPCODE_DEREGISTER, "Deregister"},
    {HALVEX_IPC_OPCODE_SUBSCRIBE, "Subscribe"},
    {HALVEX_IPC_OPCODE_UNSUBSCRIBE, "Unsubscribe"},
    {HALVEX_IPC_OPCODE_ENABLE_TX_METERING, "Enable Tx Metering"},
    {HALVEX_IPC_OPCODE_DISABLE_TX_METERING, "Disable Tx Metering"},
    {HALVEX_IPC_OPCODE_SEND_MESSAGE, "Send Message"},
    {HALVEX_IPC_OPCODE_NETWORKS_CHANGED, "Networks Changed"},
    {HALVEX_IPC_OPCODE_PELIX_DEVICE_NAME_CHANGED, "Pelix Device Name Changed"},
    {HALVEX_IPC_OPCODE_DNS_DOMAIN_NAME_CHANGED, "DNS_DOMAIN_NAME_CHANGED"},
    {HALVEX_IPC_OPCODE_CHANNEL_MESSAGE, "Channel Message"},
    {HALVEX_IPC_OPCODE_NAMED_CHANNEL_MESSAGE, "Named Channel Message"},
    {HALVEX_IPC_OPCODE_LEGACY_METERING_ADDRESSES, "Legacy Metering Addresses"},
    {HALVEX_IPC_OPCODE_SUBSCRIPTIONS_CHANGED, "Subscriptions Changed"},
};

// Masks off the bits outside the code and indexes the table directly, so row n must hold the name
// of code n. A code at or past the table's count gives null, which callers must handle before
// printing.
const char* halvex_ipc_status_to_string(uint16_t status) {
    uint16_t code = status & HALVEX_IPC_STATUS_CODE_MASK;
    return code < HALVEX_IPC_STATUS_COUNT ? HALVEX_IPC_STATUS_MAP[code].name : nullptr;
}

// A linear search that returns null for an opcode without a row; halvex_ipc_log_message passes the
// result through halvex_str_or_null for that reason.
const char* halvex_ipc_opcode_to_string(uint16_t opcode) {
    for (const halvex_ipc_opcode_name& row : HALVEX_IPC_OPCODE_MAP) {
        if (row.code == opcode) {
            return row.name;
        }
    }
    return nullptr;
}

// --- Status mapping ---------------------------------------------------------------------------

vel_error_t halvex_ipc_status_to_error(uint16_t status) {
    // The three non-failure codes all mean success here. The mapping is lossy: size, opcode,
    // status and data failures fold into one error, while an internal error and any unlisted code
    // fall to the default.
    switch (status & HALVEX_IPC_STATUS_CODE_MASK) {
        case HALVEX_IPC_STATUS_REQUEST:
        case HALVEX_IPC_STATUS_RESPONSE:
        case HALVEX_IPC_STATUS_EVENT:
            return VEL_ERR_SUCCESS;
        case HALVEX_IPC_STATUS_INVALID_VERSION:
            return VEL_ERR_VERSION;
        case HALVEX_IPC_STATUS_INVALID_SIZE:
        case HALVEX_IPC_STATUS_INVALID_OPCODE:
        case HALVEX_IPC_STATUS_INVALID_STATUS:
        case HALVEX_IPC_STATUS_INVALID_DATA:
            return VEL_ERR_INVALIDDATA;
        case HALVEX_IPC_STATUS_NOT_SUPPORTED:
            return VEL_ERR_NOTSUPPORTED;
        case HALVEX_IPC_STATUS_TIMEOUT:
            return VEL_ERR_TIMEDOUT;
        case HALVEX_IPC_STATUS_INVALID_STATE:
            return VEL_ERR_INVALIDSTATE;
        case HALVEX_IPC_STATUS_NO_BUFFERS:
            return VEL_ERR_NOBUFS;
        case HALVEX_IPC_STATUS_NOT_FOUND:
            return VEL_ERR_NOTFOUND;
        default:
            return VEL_ERR_SYSTEM;
    }
}

// Takes the success status from the caller because one success error could stand for a request, a
// response or an event. It does not undo halvex_ipc_status_to_error: an invalid size comes back as
// invalid data, and VEL_ERR_VERSION has no case, so it comes back as an internal error.
uint16_t halvex_ipc_status_from_error(vel_error_t error, uint16_t status_for_success) {
    switch (error) {
        case VEL_ERR_SUCCESS:
            return status_for_success;
        case VEL_ERR_INVALIDPARAMETER:
        case VEL_ERR_INVALIDDATA:
            return HALVEX_IPC_STATUS_INVALID_DATA;
        case VEL_ERR_NOTSUPPORTED:
            return HALVEX_IPC_STATUS_NOT_SUPPORTED;
        case VEL_ERR_TIMEDOUT:
            return HALVEX_IPC_STATUS_TIMEOUT;
        case VEL_ERR_INVALIDSTATE:
            return HALVEX_IPC_STATUS_INVALID_STATE;
        case VEL_ERR_NOBUFS:
            return HALVEX_IPC_STATUS_NO_BUFFERS;
        case VEL_ERR_NOTFOUND:
            return HALVEX_IPC_STATUS_NOT_FOUND;
        default:
            return HALVEX_IPC_STATUS_INTERNAL_ERROR;
    }
}

// --- Validation -------------------------------------------------------------------------------

namespace {

// The validators return 0 for an accepted datagram and otherwise the status code that describes
// the failure. Zero is also the code named "Request" in the status table, so a result must be
// compared with kValid or 0, not looked up as a status.
constexpr uint16_t kValid = 0;
constexpr uint16_t kSize = HALVEX_IPC_STATUS_INVALID_SIZE;
constexpr uint16_t kData = HALVEX_IPC_STATUS_INVALID_DATA;
constexpr uint16_t kStatus = HALVEX_IPC_STATUS_INVALID_STATUS;

// A name field whose terminator must lie inside both the field and the datagram.
bool terminated(const uint8_t* d, size_t len, size_t offset, size_t field) {
    return find_terminated(d, len, offset, field) != nullptr;
}

// Records of a Subscribe response or Subscriptions Changed event.
uint16_t subscription_records(vel_wire_reader& r, uint16_t version, size_t len) {
    // The count occupies bytes 10 and 11, so 12 bytes must be present before it is read.
    if (len < 12) {
        return kSize;
    }
    uint32_t count = r.host16_at(10);
    // The offset and the stride both depend on the version. Three records need 16 + 72 * 3 = 232
    // bytes in the ported layout and 12 + 48 * 3 = 156 in the old one. A 16-bit count times 72
    // stays far below the 32-bit limit.
    uint32_t need = static_cast<uint32_t>(subscription_records_offset(version) +
                                          subscription_record_size(version) * count);
    // Only a lower bound: extra bytes after the last record are accepted here, whereas the network
    // lists must match their length exactly.
    return len >= need ? kValid : kSize;
}

// Tells three layouts apart by status and version: a request, an old response and a new response.
// Each fixed part is checked for length before the counts inside it are read.
uint16_t validate_connect(const uint8_t* d, size_t len, vel_wire_reader& r, uint16_t version,
                          uint16_t st) {
    if (st == HALVEX_IPC_STATUS_EVENT) {
        return kStatus;
    }
    if (st == HALVEX_IPC_STATUS_RESPONSE) {
        if (version < HALVEX_IPC_VERSION_NETWORKS) {
            if (len < kConnectResponseOldRecords) {
                return kSize;
            }
            // The record count is the last field of the 56-byte fixed part, at bytes 54 and 55.
            // Records follow it directly, so the length must come out exactly; a mismatch means
            // the count and the length disagree and is reported as bad data, not bad size.
            uint32_t need = kConnectResponseOldRecords +
                            HALVEX_IPC_NETWORK_RECORD_OLD_SIZE * uint32_t{r.host16_at(54)};
            return len == need ? kValid : kData;
        }
        if (len < kConnectResponseRecords) {
            return kSize;
        }
        // New responses state their own layout: the fields at 310 and 312 are multiplied and the
        // one at 314 is added. For example, 2, 100 and 324 require a datagram of 524 bytes.
        // Widening to 32 bits matters, since even three fields of 65535 give 4294901760, which
        // still fits.
        uint32_t need = uint32_t{r.host16_at(310)} * uint32_t{r.host16_at(312)} + r.host16_at(314);
        return len == need ? kValid : kData;
    }
    // The name must end inside the datagram; the fixed request carries a keepalive too.
    if (!terminated(d, len, 10, HALVEX_DEVICE_NAME_SIZE)) {
        return kData;
    }
    // The keepalive sits at bytes 42 and 43, which is why this version needs all 44 bytes. Older
    // requests may end with the name's terminator. The name is checked first, so a short request
    // without a terminator reports bad data, not bad size.
    if (version >= HALVEX_IPC_VERSION_KEEPALIVE && len < kConnectRequestSize) {
        return kSize;
    }
    return kValid;
}

// Serves Register and Deregister alike. A response is accepted whatever its body holds, so
// log_body reads the body of requests only.
uint16_t validate_register(vel_wire_reader& r, uint16_t version, uint16_t st, size_t len) {
    if (st == HALVEX_IPC_STATUS_EVENT) {
        return kStatus;
    }
    if (st == HALVEX_IPC_STATUS_RESPONSE) {
        return kValid;
    }
    if (len < register_size(version)) {
        return kSize;
    }
    // The length check above must come first, as it covers the fields at 10 and 12. Unlike a
    // subscription, a registration may name any channel type below the count, control included.
    return r.host16_at(10) < HALVEX_CHANNEL_TYPE_COUNT && r.host16_at(12) <= HALVEX_DIRECTION_RX
               ? kValid
               : kData;
}

// Half-open range: the metering type is the first accepted and the count itself is excluded. A
// type added to the enumeration between the two is accepted by every validator that calls this.
bool monitoring_channel(uint16_t channel_type) {
    return channel_type >= HALVEX_CHANNEL_TYPE_METERING && channel_type < HALVEX_CHANNEL_TYPE_COUNT;
}

// Shared by Subscribe and Unsubscribe, whose requests have the same form but whose responses are
// treated differently.
uint16_t validate_subscribe(const uint8_t* d, size_t len, vel_wire_reader& r, uint16_t version,
                            uint16_t opcode, uint16_t st) {
    if (st == HALVEX_IPC_STATUS_EVENT) {
        return kStatus;
    }
    if (st == HALVEX_IPC_STATUS_RESPONSE) {
        // An Unsubscribe response carries nothing to check, and a Subscribe response shorter than
        // 11 bytes is taken as having no record list. One of exactly 11 bytes goes on to
        // subscription_records and fails there, as the count is cut off.
        if (opcode == HALVEX_IPC_OPCODE_UNSUBSCRIBE || len < 11) {
            return kValid;
        }
        return subscription_records(r, version, len);
    }
    bool ported = version >= HALVEX_IPC_VERSION_PORTS;
    // The name starts at 14 in the ported layout and at 12 before it, so the minimum leaves two
    // bytes for the name. The rest of the field may be absent, provided that the terminator is
    // inside the datagram.
    if (len < (ported ? 16u : 14u)) {
        return kSize;
    }
    if (!monitoring_channel(r.host16_at(10))) {
        return kData;
    }
    return terminated(d, len, ported ? 14 : 12, HALVEX_DEVICE_NAME_SIZE) ? kValid : kData;
}

// Callers must first check that the length reaches head_at plus a whole message head, because the
// size field is read from that head. It is big-endian, while the IPC fields around it are in host
// order. With the head at 16 in a 60-byte datagram, the embedded size may be at most 44.
uint16_t validate_embedded(vel_wire_reader& r, size_t len, size_t head_at) {
    return embedded_fits(len, head_at, r.be16_at(head_at + HALVEX_MESSAGE_HEAD_OFFSET_SIZE)) ? kValid
                                                                                           : kData;
}

uint16_t validate_send_message(const uint8_t* d, size_t len, vel_wire_reader& r, uint16_t st) {
    if (st == HALVEX_IPC_STATUS_EVENT) {
        return kStatus;
    }
    if (st == HALVEX_IPC_STATUS_RESPONSE) {
        return kValid;
    }
    // This is the smaller of the two request layouts, enough to read the channel type at 10. Which
    // layout applies is known only after that, so the control form gets its own longer check
    // below.
    if (len < kSendMonitoringHead + HALVEX_MESSAGE_HEAD_SIZE) {
        return kSize;
    }
    uint16_t ct = r.host16_at(10);
    if (monitoring_channel(ct)) {
        return validate_embedded(r, len, kSendMonitoringHead);
    }
    // Monitoring types have already returned, so control is the one type left to accept. Its
    // embedded head lies at 52 rather than 12, as the two timeout words and the destination name
    // come before it.
    if (ct != HALVEX_CHANNEL_TYPE_CONTROL) {
        return kData;
    }
    // Length first: the destination name is scanned only once the datagram covers it.
    if (len < kSendControlHead + HALVEX_MESSAGE_HEAD_SIZE || !terminated(d, len, 20, HALVEX_DEVICE_NAME_SIZE)) {
        return kData;
    }
    return validate_embedded(r, len, kSendControlHead);
}

// The flagged form has no control variant: its embedded head lies at 16 and the channel must be a
// monitoring type.
uint16_t validate_flagged_message(size_t len, vel_wire_reader& r, uint16_t st) {
    if (st == HALVEX_IPC_STATUS_EVENT) {
        return kStatus;
    }
    if (st == HALVEX_IPC_STATUS_RESPONSE) {
        return kValid;
    }
    if (len < kSendFlaggedHead + HALVEX_MESSAGE_HEAD_SIZE) {
        return kSize;
    }
    if (!monitoring_channel(r.host16_at(10))) {
        return kData;
    }
    return validate_embedded(r, len, kSendFlaggedHead);
}

// Accepted only as an event. The version picks the layout: records start at 12 in the old one and
// at 16 in the new one, which also states its record size and first offset.
uint16_t validate_networks_changed(size_t len, vel_wire_reader& r, uint16_t version, uint16_t st) {
    if (st != HALVEX_IPC_STATUS_EVENT) {
        return kStatus;
    }
    if (version < HALVEX_IPC_VERSION_NETWORKS) {
        if (len < kNetworksChangedOldRecords) {
            return kSize;
        }
        // With exact equality, neither missing records nor trailing bytes get through; a count of
        // zero requires exactly 12 bytes.
        uint32_t need = kNetworksChangedOldRecords + HALVEX_IPC_NETWORK_RECORD_OLD_SIZE * uint32_t{r.host16_at(10)};
        return len == need ? kValid : kData;
    }
    if (len < kNetworksChangedRecords) {
        return kSize;
    }
    uint16_t count = r.host16_at(10);
    // This uses the record size known to the build, not the one in the event. Together with the
    // call below it leaves little freedom: the first offset must be 16, and with one record or
    // more the stated record size must equal HALVEX_IPC_NETWORK_RECORD_SIZE, since anything larger
    // would run past the length fixed here.
    uint32_t need = kNetworksChangedRecords + HALVEX_IPC_NETWORK_RECORD_SIZE * uint32_t{count};
    if (len != need) {
        return kData;
    }
    // The reader follows the event's own record size and offset: they must hold too.
    return networks_changed_records_fit(len, count, r.host16_at(12), r.host16_at(14)) ? kValid : kData;
}

// Three parts follow one another: a 20-byte head, 16-byte entries, then 8-byte addresses. The
// entries point to their addresses by offset, so the total length alone is not enough and each
// entry is checked as well.
uint16_t validate_legacy_addresses(size_t len, vel_wire_reader& r, uint16_t st) {
    if (st != HALVEX_IPC_STATUS_EVENT) {
        return kStatus;
    }
    if (len < kLegacyEntries) {
        return kSize;
    }
    uint32_t entries = r.host16_at(14);
    uint32_t addresses = r.host16_at(16);
    // Two entries and three addresses need 20 + 32 + 24 = 76 bytes. This equality also puts every
    // entry inside the datagram, which the loop below depends on when it reads entry fields.
    if (len != kLegacyEntries + kLegacyEntrySize * entries + kLegacyAddressSize * addresses) {
        return kData;
    }
    for (uint32_t i = 0; i < entries; ++i) {
        size_t at = kLegacyEntries + kLegacyEntrySize * i;
        // The count is capped at HALVEX_ENDPOINT_ADDRESSES_MAX before the range is checked, so an
        // entry that claims more is not refused for the excess. For entry 1, at is 36: its count
        // is read at 46 and its address offset at 48.
        uint16_t count = legacy_entry_address_count(r.host16_at(at + 10));
        // The offset counts from the start of the datagram, not from the entry. One entry whose
        // address range does not fit rejects the whole event.
        if (!r.has(r.host16_at(at + 12), kLegacyAddressSize * size_t{count})) {
            return kData;
        }
    }
    return kValid;
}

}  // namespace

// Returns 0 when the datagram is accepted, else the status code of the first failure. The order
// matters: the head must be present before it is read, the version family before the layout is
// relied on, and the stated size before the body checks use the length.
uint16_t halvex_ipc_validate(const uint8_t* d, size_t len) {
    if (d == nullptr || len < HALVEX_IPC_HEAD_SIZE) {
        return kSize;
    }
    halvex_ipc_head head;
    halvex_ipc_read_head(d, len, &head);
    if ((head.version & HALVEX_IPC_VERSION_MASK) != HALVEX_IPC_VERSION_FAMILY) {
        return HALVEX_IPC_STATUS_INVALID_VERSION;
    }
    // Exact match, so a truncated datagram and one with trailing bytes are both refused. From here
    // on the length and the head's size field are interchangeable.
    if (head.size != len) {
        return kSize;
    }
    uint16_t st = head.status & HALVEX_IPC_STATUS_CODE_MASK;
    // This comes before the opcode switch, so a failed response is accepted even for an opcode
    // that the switch would call unsupported. A result of 0 therefore does not mean that the body
    // can be read; callers have to look at the status too.
    if (st > HALVEX_IPC_STATUS_EVENT) {
        return kValid;  // a failed response: its body is not examined
    }
    vel_wire_reader r(d, len);
    switch (head.opcode) {
        // For these opcodes the head is enough; any body bytes are accepted unread.
        case HALVEX_IPC_OPCODE_NULL:
        case HALVEX_IPC_OPCODE_DISCONNECT:
        case HALVEX_IPC_OPCODE_ENABLE_TX_METERING:
        case HALVEX_IPC_OPCODE_DISABLE_TX_METERING:
        case HALVEX_IPC_OPCODE_CLEAR_REMOTE:
            return kValid;
        case HALVEX_IPC_OPCODE_CONNECT:
            return validate_connect(d, len, r, head.version, st);
        // No status test here or in the next two cases: a request, a response and an event must
        // all have the full length. That is why log_body can read these fields without looking at
        // the status.
        case HALVEX_IPC_OPCODE_SET_PELIX_DEVICE_NAME:
        case HALVEX_IPC_OPCODE_PELIX_DEVICE_NAME_CHANGED:
            return len >= kDeviceNameSize ? kValid : kSize;
        case HALVEX_IPC_OPCODE_SET_REMOTE_CONTROL_ALLOWED:
            return len >= kRemoteControlAllowedSize ? kValid : kSize;
        case HALVEX_IPC_OPCODE_DNS_DOMAIN_NAME_CHANGED:
            return len >= kDnsDomainNameSize ? kValid : kSize;
        case HALVEX_IPC_OPCODE_REGISTER:
        case HALVEX_IPC_OPCODE_DEREGISTER:
            return validate_register(r, head.version, st, len);
        case HALVEX_IPC_OPCODE_SUBSCRIBE:
        case HALVEX_IPC_OPCODE_UNSUBSCRIBE:
            return validate_subscribe(d, len, r, head.version, head.opcode, st);
        case HALVEX_IPC_OPCODE_SEND_MESSAGE:
            return validate_send_message(d, len, r, st);
        case HALVEX_IPC_OPCODE_SEND_MONITORING_MESSAGE_WITH_FLAGS:
            return validate_flagged_message(len, r, st);
        case HALVEX_IPC_OPCODE_NETWORKS_CHANGED:
            return validate_networks_changed(len, r, head.version, st);
        case HALVEX_IPC_OPCODE_CHANNEL_MESSAGE:
            // Channel messages travel only as events, and the status is tested before the length,
            // so a short request reports the status and not the size.
            if (st != HALVEX_IPC_STATUS_EVENT) {
                return kStatus;
            }
            if (len < kChannelMessageHead + HALVEX_MESSAGE_HEAD_SIZE) {
                return kSize;
            }
            return validate_embedded(r, len, kChannelMessageHead);
        case HALVEX_IPC_OPCODE_NAMED_CHANNEL_MESSAGE:
            if (st != HALVEX_IPC_STATUS_EVENT) {
                return kStatus;
            }
            if (len < kNamedChannelMessageHead + HALVEX_MESSAGE_HEAD_SIZE) {
                return kSize;
            }
            return validate_embedded(r, len, kNamedChannelMessageHead);
        case HALVEX_IPC_OPCODE_LEGACY_METERING_ADDRESSES:
            return validate_legacy_addresses(len, r, st);
        case HALVEX_IPC_OPCODE_SUBSCRIPTIONS_CHANGED:
            if (st != HALVEX_IPC_STATUS_EVENT) {
                return kStatus;
            }
            return subscription_records(r, head.version, len);
        default:
            return HALVEX_IPC_STATUS_NOT_SUPPORTED;
    }
}

// --- Logging ----------------------------------------------------------------------------------

namespace {

// Anything other than the RX value prints as "tx", including values outside the enumeration; only
// the Register and Deregister checks limit the direction.
const char* direction_name(uint16_t direction) {
    return direction == HALVEX_DIRECTION_RX ? "rx" : "tx";
}

const char* channel_name(uint16_t channel_type) {
    return halvex_str_or_null(halvex_channel_type_to_string(channel_type));
}

// Expects a datagram that has passed validate_connect as a response; the reader's result is not
// examined here.
void log_connect_response(_vel_log* log, vel_loglevel level, const uint8_t* d, size_t len,
                          const char* p) {
    halvex_ipc_connect_response_data data;
    halvex_ipc_read_connect_response_data(d, len, &data);
    char id[HALVEX_INSTANCE_ID_STRING_SIZE];
    halvex_instance_id_to_string(&data.instance_id, id, sizeof id);
    char networks[512];
    halvex_networks_to_string(&data.networks, networks, sizeof networks);
    vel_log(log, level, "%sserver_flags=0x%04x\n", p, data.server_flags);
    vel_log(log, level, "%sserver_version=%u.%u.%u.%u\n", p, data.server_version.major,
            data.server_version.minor, data.server_version.bugfix, data.server_build);
    vel_log(log, level, "%spelix_device_name=%s\n", p, data.device_name);
    vel_log(log, level, "%sdns_domain_name=%s\n", p, data.dns_domain_name);
    vel_log(log, level, "%sid=%s\n", p, id);
    vel_log(log, level, "%snetworks=%d:\n%s", p, data.networks.count, networks);
}

// Both fields come from the embedded head and are big-endian. The caller must pass the same head
// offset that validation used for this channel type, or unrelated bytes are printed.
void log_embedded_line(_vel_log* log, vel_loglevel level, vel_wire_reader& r, size_t head_at,
                       const char* p) {
    vel_log(log, level, "%ssize=0x%04x class=0x%04x\n", p,
            r.be16_at(head_at + HALVEX_MESSAGE_HEAD_OFFSET_SIZE),
            r.be16_at(head_at + HALVEX_MESSAGE_HEAD_OFFSET_CLASS));
}

void log_legacy_addresses(_vel_log* log, vel_loglevel level, const uint8_t* d, size_t len,
                          vel_wire_reader& r, const char* p) {
    uint16_t entries = r.host16_at(14);
    vel_log(log, level, "%schannel=%s-%s subscriptions=%d addresses=%d\n", p,
            direction_name(r.host16_at(12)), channel_name(r.host16_at(10)), entries,
            r.host16_at(16));
    // The entry count can be used as the loop bound because validation has tied it to the length;
    // the entries' address ranges were checked there too.
    for (uint16_t i = 0; i < entries; ++i) {
        halvex_subscription_info info;
        halvex_ipc_legacy_read_subscription_address(d, len, i, &info);
        char id[HALVEX_INSTANCE_ID_STRING_SIZE];
        char addresses[HALVEX_ENDPOINT_ADDRESSES_STRING_SIZE];
        vel_log(log, level, "%s  %u: id=%s addresses=%s\n", p, i,
                halvex_instance_id_to_string(&info.instance_id, id, sizeof id),
                halvex_endpoint_addresses_to_string(&info.addresses, addresses, sizeof addresses));
    }
}

// Must run only after halvex_ipc_validate has returned 0 and the status is not a failure. The
// fixed offsets below are read without further length checks and mirror those in the validators,
// so a layout change has to be made in both.
void log_body(_vel_log* log, vel_loglevel level, const uint8_t* d, size_t len,
              const halvex_ipc_head& head, const char* p) {
    vel_wire_reader r(d, len);
    uint16_t st = head.status & HALVEX_IPC_STATUS_CODE_MASK;
    bool request = st == HALVEX_IPC_STATUS_REQUEST;
    bool ported = head.version >= HALVEX_IPC_VERSION_PORTS;
    // One buffer sized for the DNS domain name, shared by the device name and domain name cases,
    // of which only one runs per call.
    char name[HALVEX_DNS_DOMAIN_NAME_SIZE];
    switch (head.opcode) {
        case HALVEX_IPC_OPCODE_CONNECT:
            if (request) {
                // Below 0x1400 the name field ends with the name's terminator:
                // it is read where validation found that terminator.
                const char* client_name = nullptr;
                halvex_ipc_read_connect_request(d, len, &client_name, nullptr);
                vel_log(log, level, "%sname=%s\n", p, halvex_str_or_null(client_name));
                // Only from this version on does validation demand the 44 bytes that cover the
                // field at 42; an older request may end before it.
                if (head.version >= HALVEX_IPC_VERSION_KEEPALIVE) {
                    vel_log(log, level, "%s=keepalive=%u\n", p, r.host16_at(42));
                } else {
                    vel_log(log, level, "%skeepalive=0\n", p);
                }
            } else if (st == HALVEX_IPC_STATUS_RESPONSE) {
                log_connect_response(log, level, d, len, p);
            }
            break;
        case HALVEX_IPC_OPCODE_SET_PELIX_DEVICE_NAME:
        case HALVEX_IPC_OPCODE_PELIX_DEVICE_NAME_CHANGED:
            halvex_ipc_read_device_name(d, len, name);
            vel_log(log, level, "pelix_device_name=%s\n", name);
            break;
        case HALVEX_IPC_OPCODE_SET_REMOTE_CONTROL_ALLOWED:
            vel_log(log, level, "remote_control_allowed=%s\n", r.host16_at(10) != 0 ? "true" : "false");
            break;
        case HALVEX_IPC_OPCODE_REGISTER:
        case HALVEX_IPC_OPCODE_DEREGISTER:
            if (request) {
                uint16_t ct = r.host16_at(10);
                // Control has no direction or port worth printing, so it gets a line of its own.
                if (ct == HALVEX_CHANNEL_TYPE_CONTROL) {
                    vel_log(log, level, "%scontrol\n", p);
                } else {
                    // The port at 14 exists only in the 16-byte ported form. The older form ends
                    // at 14, so 0 is printed instead of reading past it.
                    vel_log(log, level, "%s%s-%s/%u\n", p, direction_name(r.host16_at(12)),
                            channel_name(ct), ported ? r.host16_at(14) : 0u);
                }
            }
            break;
        case HALVEX_IPC_OPCODE_SUBSCRIBE:
        case HALVEX_IPC_OPCODE_UNSUBSCRIBE:
            if (request) {
                halvex_ipc_subscribe_request s;
                halvex_ipc_read_subscribe_request(d, len, &s);
                if (ported) {
                    vel_log(log, level, "%s%s@%s/%u\n", p, channel_name(s.channel_type),
                            halvex_str_or_null(s.device_name), s.port);
                } else {
                    vel_log(log, level, "%s%s@%s\n", p, channel_name(s.channel_type),
                            halvex_str_or_null(s.device_name));
                }
            } else if (head.opcode == HALVEX_IPC_OPCODE_SUBSCRIBE && len >= 11) {
                // Mirrors validate_subscribe: an Unsubscribe response and one shorter than 11
                // bytes are accepted without their records being checked, so neither is listed. An
                // event cannot get here, as validation rejects it.
                halvex_ipc_log_subscriptions(log, level, d, len, p);
            }
            break;
        case HALVEX_IPC_OPCODE_SEND_MESSAGE:
            if (request) {
                uint16_t ct = r.host16_at(10);
                if (ct == HALVEX_CHANNEL_TYPE_CONTROL) {
                    char destination[HALVEX_DEVICE_NAME_SIZE];
                    copy_text(r, 20, HALVEX_DEVICE_NAME_SIZE, destination, sizeof destination);
                    // The second word is padded to six digits so that it reads as a decimal
                    // fraction: 2 and 5000 print as 2.005000.
                    vel_log(log, level, "%schannel=control timeout=%u.%06u device_name=%s\n", p,
                            r.host32_at(12), r.host32_at(16), destination);
                    log_embedded_line(log, level, r, kSendControlHead, p);
                } else {
                    // Validation lets only control and monitoring types through, so this branch
                    // holds the monitoring layout, with its embedded head at 12.
                    vel_log(log, level, "%schannel=%s\n", p, channel_name(ct));
                    log_embedded_line(log, level, r, kSendMonitoringHead, p);
                }
            }
            break;
        case HALVEX_IPC_OPCODE_NETWORKS_CHANGED: {
            halvex_networks_t networks;
            halvex_ipc_read_networks_changed(d, len, &networks);
            char text[512];
            vel_log(log, level, "networks=%d:\n%s", networks.count,
                    halvex_networks_to_string(&networks, text, sizeof text));
            break;
        }
        case HALVEX_IPC_OPCODE_DNS_DOMAIN_NAME_CHANGED:
            halvex_ipc_read_dns_domain_name(d, len, name);
            vel_log(log, level, "dns_domain_name=%s\n", name);
            break;
        case HALVEX_IPC_OPCODE_CHANNEL_MESSAGE:
        // The braces are needed: size and cls are initialised inside, and C++ forbids a jump to a
        // later case label past an initialisation in the same scope.
        case HALVEX_IPC_OPCODE_NAMED_CHANNEL_MESSAGE: {
            halvex_ipc_channel_message m;
            // One reader handles both opcodes. Its result is checked because m.head is used right
            // after; on failure nothing but the head lines is logged.
            if (halvex_ipc_read_channel_message(d, len, &m) != VEL_ERR_SUCCESS) {
                break;
            }
            uint16_t size = halvex_message_head_get_size(m.head);
            uint16_t cls = halvex_message_head_get_message_class(m.head);
            if (head.opcode == HALVEX_IPC_OPCODE_NAMED_CHANNEL_MESSAGE) {
                vel_log(log, level, "%schannel=%s-%s  source='%s' size=0x%04x class=0x%04x\n", p,
                        direction_name(m.direction), channel_name(m.channel_type), m.source_name,
                        size, cls);
            } else if (m.channel_type == HALVEX_CHANNEL_TYPE_CONTROL) {
                vel_log(log, level, "%schannel=control size=0x%04x class=0x%04x\n", p, size, cls);
            } else {
                vel_log(log, level, "%schannel=%s-%s  size=0x%04x class=0x%04x\n", p,
                        direction_name(m.direction), channel_name(m.channel_type), size, cls);
            }
            break;
        }
        case HALVEX_IPC_OPCODE_LEGACY_METERING_ADDRESSES:
            log_legacy_addresses(log, level, d, len, r, p);
            break;
        case HALVEX_IPC_OPCODE_SUBSCRIPTIONS_CHANGED:
            halvex_ipc_log_subscriptions(log, level, d, len, p);
            break;
        // Opcodes without a case leave only the head lines in the log.
        default:
            break;
    }
}

}  // namespace

// Logs the head of any datagram whose head can be read, even one that fails validation, so that
// rejected traffic still shows its version, size and opcode. A null prefix counts as empty.
void halvex_ipc_log_message(_vel_log* log, vel_loglevel level, const uint8_t* d, size_t len,
                            const char* prefix) {
    halvex_ipc_head head;
    if (!halvex_ipc_read_head(d, len, &head)) {
        return;
    }
    const char* p = prefix != nullptr ? prefix : "";
    vel_log(log, level, "%svers  =0x%04x\n", p, head.version);
    vel_log(log, level, "%ssize  =0x%04x\n", p, head.size);
    vel_log(log, level, "%sseqnum=0x%04x\n", p, head.seqnum);
    vel_log(log, level, "%sopcode=0x%04x (%s)\n", p, head.opcode,
            halvex_str_or_null(halvex_ipc_opcode_to_string(head.opcode)));
    vel_log(log, level, "%sstatus=0x%04x (%s)\n", p, head.status,
            halvex_str_or_null(halvex_ipc_status_to_string(head.status)));
    // The body only as far as validation has vouched for it; a failed
    // response passes validation unexamined, so its body is never read.
    if (halvex_ipc_validate(d, len) != 0 ||
        (head.status & HALVEX_IPC_STATUS_CODE_MASK) > HALVEX_IPC_STATUS_EVENT) {
        return;
    }
    log_body(log, level, d, len, head, p);
}

// Also called by log_body, for Subscribe responses and Subscriptions Changed events. It does not
// run the validator itself but relies on the results of the two readers, and logs nothing if the
// list's head cannot be read.
void halvex_ipc_log_subscriptions(_vel_log* log, vel_loglevel level, const uint8_t* d, size_t len,
                                  const char* prefix) {
    const char* p = prefix != nullptr ? prefix : "";
    uint16_t direction = 0, count = 0;
    if (halvex_ipc_read_subscription_changes(d, len, &direction, &count) != VEL_ERR_SUCCESS) {
        return;
    }
    vel_log(log, level, "%sdirection=%s num_subscriptions=%d:\n", p, direction_name(direction), count);
    for (uint16_t i = 0; i < count; ++i) {
        halvex_client_subscription s;
        // The first unreadable record ends the list, so fewer lines may follow than the count
        // announced above.
        if (halvex_ipc_read_subscription_change(d, len, i, &s) != VEL_ERR_SUCCESS) {
            break;
        }
        const char* na = "[N/A]";
        char port[8];
        // Turned into text beforehand so that the line below can print either the port or "[N/A]"
        // through the same %s.
        std::snprintf(port, sizeof port, "%u", s.port);
        char id[HALVEX_INSTANCE_ID_STRING_SIZE];
        char addresses[HALVEX_ENDPOINT_ADDRESSES_STRING_SIZE];
        // Null from either accessor means that the record has no such value, and "[N/A]" is
        // printed instead.
        const pelix_instance_id* iid = halvex_client_subscription_get_instance_id(&s);
        const halvex_endpoint_addresses* ea = halvex_client_subscription_get_addresses(&s);
        bool has_status = (s.flags & HALVEX_CLIENT_SUBSCRIPTION_STATUS_VALID) != 0;
        // Each optional field is printed only if its flag is set, so a record with a port of 5 but
        // no device name shows "[N/A]/5" after the @. The two connection words have no flag test
        // and are printed in hex as they are.
        vel_log(log, level, "%s  '%s@%s/%s': status=%s instance_id=%s addresses=%s connections=%x/%x\n",
                p,
                (s.flags & HALVEX_CLIENT_SUBSCRIPTION_CHANNEL_TYPE_VALID) != 0 ? channel_name(s.channel_type) : na,
                (s.flags & HALVEX_CLIENT_SUBSCRIPTION_DEVICE_NAME_VALID) != 0 ? s.device_name : na,
                (s.flags & HALVEX_CLIENT_SUBSCRIPTION_PORT_VALID) != 0 ? port : na,
                has_status ? halvex_str_or_null(halvex_rxstatus_to_string(s.rxstatus)) : na,
                iid != nullptr ? halvex_instance_id_to_string(iid, id, sizeof id) : na,
                ea != nullptr ? halvex_endpoint_addresses_to_string(ea, addresses, sizeof addresses) : na,
                s.connections_active, s.connections_available);
    }
}
