// The proxy's hello and update messages: builders and readers.
#include "lib_pdp/pdp_proxy_messages.h"

#include <cstring>

#include "lib_pdp/pdp_message_layer.h"

namespace {

// Field offsets, from the message head.
constexpr size_t kPayload = 12;

namespace hello {
// These offsets count from the message head. The builders write through a payload cursor and
// subtract kPayload, so kFlags at 20 becomes payload offset 8; the readers use the offsets as they
// are.
constexpr size_t kValid = 12;
constexpr size_t kThree = 16;
constexpr size_t kFlags = 20;
constexpr size_t kComponent = 24;
constexpr size_t kCount = 26;
constexpr size_t kNameOrPeriod = 28;  // the request's name offset, the response's keepalive period

// A field counts only when its valid bit is set. The component id and the flags have no such bit.
constexpr uint32_t kValidCount = 0x1;
constexpr uint32_t kValidName = 0x2;  // the response: the keepalive period
constexpr uint32_t kFlagDynamic = 0x1;
constexpr uint32_t kFlagKeepalive = 0x2;
constexpr uint32_t kFieldsWord = 3;
}  // namespace hello

namespace update {
// As in hello, offsets count from the head. Each field's width has to fit before the next offset:
// the 16-byte domain id at 68 ends exactly where kPersist begins, at 84.
constexpr size_t kValid = 12;
constexpr size_t kComponent = 16;
constexpr size_t kState = 18;
constexpr size_t kConnectionId = 20;
constexpr size_t kLocal = 24;
constexpr size_t kAdhoc = 25;
constexpr size_t kRemote = 26;
constexpr size_t kComponents = 28;
constexpr size_t kOwnFlags = 32;
constexpr size_t kPolicyValue = 36;
constexpr size_t kPolicyMask = 40;
constexpr size_t kSecondValue = 44;
constexpr size_t kSecondMask = 48;
constexpr size_t kDeviceId = 52;
constexpr size_t kGroupId = 60;
constexpr size_t kDomainId = 68;
constexpr size_t kPersist = 84;
constexpr size_t kResetSerial = 85;
constexpr size_t kTxTag = 86;
constexpr size_t kDomainName = 88;
constexpr size_t kOem = 90;
constexpr size_t kExtra = 92;

// Valid bits, by field.
constexpr uint32_t kBitConnections = 1u << 0;
// One bit covers the whole state byte, so enrolled and connected always travel together.
constexpr uint32_t kBitState = 1u << 1;
constexpr uint32_t kBitConnectionId = 1u << 3;
constexpr uint32_t kBitDeviceId = 1u << 4;
constexpr uint32_t kBitGroupId = 1u << 5;
constexpr uint32_t kBitDomainId = 1u << 6;
constexpr uint32_t kBitLocal = 1u << 8;
constexpr uint32_t kBitAdhoc = 1u << 9;
constexpr uint32_t kBitRemote = 1u << 10;
// This bit, like kBitSecond, vouches for a value and its mask as a pair.
constexpr uint32_t kBitPolicy = 1u << 12;
constexpr uint32_t kBitSecond = 1u << 13;
constexpr uint32_t kBitPersist = 1u << 16;
constexpr uint32_t kBitTxTag = 1u << 17;
constexpr uint32_t kBitDomainName = 1u << 20;
constexpr uint32_t kBitExtra = 1u << 21;
constexpr uint32_t kBitOem = 1u << 22;

constexpr uint8_t kStateEnrolled = 0x1;
constexpr uint8_t kStateConnected = 0x4;
constexpr uint8_t kPersistReadOnly = 0x1;
// Tells the reader that the byte at kResetSerial counts; when it is clear the serial is taken as
// 0.
constexpr uint8_t kPersistSerial = 0x2;
}  // namespace update

// A cursor over the whole message, for the fields at their message offsets.
vel_wire_reader whole(const pdp_message_read_info* message) {
    // The cursor starts at the head, not at the payload, which is why the readers never subtract
    // kPayload.
    return vel_wire_reader(message->head, message->length);
}

}  // namespace

// --- Hello ---------------------------------------------------------------------------------

vel_error_t pdp_add_device_internal_hello_request(pdp_packet_write_info* writer,
                                                  uint16_t request_id,
                                                  const pdp_device_internal_hello_info* info) {
    if (info == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    // A name is sent only with a dynamic hello. Otherwise it is ignored, and its length is not
    // checked either.
    const bool with_name = info->dynamic != 0 && info->name != nullptr;
    // The length is tested before the message is begun, so an overlong name leaves the packet
    // untouched. strlen leaves out the NUL, so a name of exactly the maximum length passes.
    if (with_name && std::strlen(info->name) > PDP_DEVICE_INTERNAL_NAME_MAX) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    pdp_message_write_info m{};
    vel_wire_writer p;
    vel_error_t err =
        pdp_layer_begin_request(writer, &m, PDP_OPCODE_DEVICE_INTERNAL_HELLO, request_id,
                                PDP_DEVICE_INTERNAL_HELLO_PAYLOAD_SIZE, &p);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    uint32_t valid = 0;
    uint32_t flags = (info->dynamic != 0 ? hello::kFlagDynamic : 0) |
                     (info->keepalive != 0 ? hello::kFlagKeepalive : 0);
    p.be32_at(hello::kThree - kPayload, hello::kFieldsWord);
    p.be16_at(hello::kComponent - kPayload, info->component_id);
    // The count and its bit go together with the dynamic flag, because the request reader rejects
    // a dynamic hello whose count is not marked valid.
    if (info->dynamic != 0) {
        valid |= hello::kValidCount;
        p.be16_at(hello::kCount - kPayload, info->dynamic_id_count);
    }
    if (with_name) {
        valid |= hello::kValidName;
    }
    p.be32_at(hello::kValid - kPayload, valid);
    p.be32_at(hello::kFlags - kPayload, flags);
    // One check stands for all the fixed-field writes above it, and it comes before the name is
    // allocated.
    if (!p.ok()) {
        return VEL_ERR_NOMEMORY;
    }
    // The name goes in after the fixed fields, and the allocator puts its offset into the field at
    // m.head + 28, which is why the head is used here and not the payload cursor. If this fails,
    // the message has already been begun and nothing here takes it back, so the caller must not
    // treat the packet as complete.
    if (with_name &&
        pdp_message_allocate_string(&m, m.head + hello::kNameOrPeriod, info->name) == nullptr) {
        return VEL_ERR_NOMEMORY;
    }
    return VEL_ERR_SUCCESS;
}

// Works on a local copy and hands it over at the end, so on any error both `info` and `request_id`
// keep their old values. `request_id` may be null.
vel_error_t pdp_read_device_internal_hello_request(const pdp_message_read_info* message,
                                                   uint16_t* request_id,
                                                   pdp_device_internal_hello_info* info) {
    if (info == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    uint16_t id = 0;
    vel_error_t err = pdp_layer_begin_read(message, PDP_OPCODE_DEVICE_INTERNAL_HELLO,
                                           PDP_DEVICE_INTERNAL_HELLO_MIN_LENGTH, &id, nullptr);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    vel_wire_reader r = whole(message);
    uint32_t valid = r.be32_at(hello::kValid);
    uint32_t flags = r.be32_at(hello::kFlags);
    pdp_device_internal_hello_info out{};
    out.component_id = r.be16_at(hello::kComponent);
    // The count and the name offset are read whatever the valid bits say; the bits decide further
    // down whether the values are used.
    uint16_t count = r.be16_at(hello::kCount);
    uint16_t name_offset = r.be16_at(hello::kNameOrPeriod);
    if (!r.ok()) {
        return VEL_ERR_INVALIDDATA;
    }
    out.dynamic = (flags & hello::kFlagDynamic) != 0 ? 1 : 0;
    out.keepalive = (flags & hello::kFlagKeepalive) != 0 ? 1 : 0;
    // Flags 0x1 with valid 0 is refused here. The reverse is accepted: a count marked valid
    // without the dynamic flag is passed on with dynamic at 0.
    if (out.dynamic != 0 && (valid & hello::kValidCount) == 0) {
        return VEL_ERR_INVALIDDATA;
    }
    if ((valid & hello::kValidCount) != 0) {
        out.dynamic_id_count = count;
    }
    // Without the bit the name stays null from the zeroed struct. The bit alone decides, not the
    // dynamic flag.
    if ((valid & hello::kValidName) != 0) {
        out.name = pdp_heap_read_string(message, name_offset);
    }
    if (request_id != nullptr) {
        *request_id = id;
    }
    *info = out;
    return VEL_ERR_SUCCESS;
}

vel_error_t pdp_add_device_internal_hello_response(
    pdp_packet_write_info* writer, const pdp_device_internal_hello_response_info* info) {
    if (writer == nullptr || info == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    // An accepting answer must name a component, so id 0 is refused before anything is allocated.
    // Other statuses may carry 0, as the id is not sent with them.
    const bool accepted = info->status == PDP_HELLO_STATUS_ACCEPTED;
    if (accepted && info->component_id == 0) {
        return VEL_ERR_INVALIDDATA;
    }
    // Not through the layer's prologue: a hello without request id is answered with id 0.
    pdp_message_write_info m{};
    vel_error_t err =
        pdp_packet_allocate_response(writer, &m, PDP_OPCODE_DEVICE_INTERNAL_HELLO, info->request_id,
                                     info->status, PDP_DEVICE_INTERNAL_HELLO_PAYLOAD_SIZE);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    // Because the layer's prologue is skipped, the payload is cleared here. Every field that is
    // not set below then goes out as 0, and in a refusal that includes the valid word and the
    // flags.
    vel_wire_writer p = pdp_message_payload_writer(&m);
    p.zeros(p.remaining());
    p.be32_at(hello::kThree - kPayload, hello::kFieldsWord);
    if (accepted) {
        uint32_t valid = 0;
        uint32_t flags = info->keepalive != 0 ? hello::kFlagKeepalive : 0;
        p.be16_at(hello::kComponent - kPayload, info->component_id);
        // The count and the period are sent only for a dynamic answer. Dynamic with keepalive
        // gives valid 0x3 and flags 0x3; keepalive alone gives valid 0 and flags 0x2, and the
        // period in `info` is not sent.
        if (info->dynamic != 0) {
            valid = hello::kValidCount | hello::kValidName;
            flags |= hello::kFlagDynamic;
            p.be16_at(hello::kCount - kPayload, info->dynamic_id_count);
            p.be16_at(hello::kNameOrPeriod - kPayload, info->keepalive_period_ms);
        }
        p.be32_at(hello::kValid - kPayload, valid);
        p.be32_at(hello::kFlags - kPayload, flags);
    }
    return p.ok() ? VEL_ERR_SUCCESS : VEL_ERR_NOMEMORY;
}

vel_error_t pdp_read_device_internal_hello_response(const pdp_message_read_info* message,
                                                    pdp_device_internal_hello_response_info* info) {
    if (info == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    uint16_t id = 0;
    vel_error_t err = pdp_layer_begin_read(message, PDP_OPCODE_DEVICE_INTERNAL_HELLO,
                                           PDP_DEVICE_INTERNAL_HELLO_MIN_LENGTH, &id, nullptr);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    pdp_device_internal_hello_response_info out{};
    out.request_id = id;
    out.status = pdp_packet_read_response_status(message);
    // A refusal is still a successful read: only the request id and the status are filled and the
    // rest is 0. Callers must look at the status, not just at the return value.
    if (out.status == PDP_HELLO_STATUS_ACCEPTED) {
        vel_wire_reader r = whole(message);
        uint32_t valid = r.be32_at(hello::kValid);
        uint32_t flags = r.be32_at(hello::kFlags);
        out.component_id = r.be16_at(hello::kComponent);
        uint16_t count = r.be16_at(hello::kCount);
        uint16_t period = r.be16_at(hello::kNameOrPeriod);
        if (!r.ok()) {
            return VEL_ERR_INVALIDDATA;
        }
        out.dynamic = (flags & hello::kFlagDynamic) != 0 ? 1 : 0;
        out.keepalive = (flags & hello::kFlagKeepalive) != 0 ? 1 : 0;
        // A field without its bit reads as 0. Unlike the request reader, this one accepts a
        // dynamic answer that has no valid count.
        out.dynamic_id_count = (valid & hello::kValidCount) != 0 ? count : 0;
        out.keepalive_period_ms = (valid & hello::kValidName) != 0 ? period : 0;
    }
    *info = out;
    return VEL_ERR_SUCCESS;
}

// --- Update --------------------------------------------------------------------------------

vel_error_t pdp_add_device_internal_update_request(pdp_packet_write_info* writer,
                                                   uint16_t request_id,
                                                   const pdp_device_internal_update_info* info) {
    if (info == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    pdp_message_write_info m{};
    vel_wire_writer p;
    vel_error_t err =
        pdp_layer_begin_request(writer, &m, PDP_OPCODE_DEVICE_INTERNAL_UPDATE, request_id,
                                PDP_DEVICE_INTERNAL_UPDATE_PAYLOAD_SIZE, &p);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    using namespace update;
    // Connections and state are part of every update, so their bits are set from the start. The
    // component id is always written too, but has no bit.
    uint32_t valid = kBitConnections | kBitState;
    p.be16_at(kComponent - kPayload, info->component_id);
    // Enrolled and connected together give 0x5, connected alone 0x4.
    p.u8_at(kState - kPayload, static_cast<uint8_t>((info->enrolled != 0 ? kStateEnrolled : 0) |
                                                    (info->connected != 0 ? kStateConnected : 0)));
    p.be32_at(kComponents - kPayload, info->component_connections);
    p.be32_at(kOwnFlags - kPayload, info->own_connection_flags);
    // An id of 0 means "not sent". The reader then keeps whatever id its caller had in the struct,
    // so an update built here cannot set the id back to 0.
    if (info->connection_id != 0) {
        valid |= kBitConnectionId;
        p.be32_at(kConnectionId - kPayload, info->connection_id);
    }
    // One switch sends all three policies, each cut down to its low 8 bits. The reader can also
    // take them one by one.
    if (info->access_policies_valid != 0) {
        valid |= kBitLocal | kBitAdhoc | kBitRemote;
        p.u8_at(kLocal - kPayload, static_cast<uint8_t>(info->access_policy_local));
        p.u8_at(kAdhoc - kPayload, static_cast<uint8_t>(info->access_policy_adhoc));
        p.u8_at(kRemote - kPayload, static_cast<uint8_t>(info->access_policy_remote));
    }
    // The mask decides whether the pair is sent; a value with mask 0 is dropped. The second pair
    // below follows the same rule.
    if (info->interface_policy_mask != 0) {
        valid |= kBitPolicy;
        p.be32_at(kPolicyValue - kPayload, info->interface_policy_value);
        p.be32_at(kPolicyMask - kPayload, info->interface_policy_mask);
    }
    if (info->second_mask != 0) {
        valid |= kBitSecond;
        p.be32_at(kSecondValue - kPayload, info->second_value);
        p.be32_at(kSecondMask - kPayload, info->second_mask);
    }
    // A null pointer leaves the id out. Otherwise the pointer must lead to at least 8 bytes, and
    // to 16 for the domain id, since no length comes with it.
    if (info->device_id != nullptr) {
        valid |= kBitDeviceId;
        p.bytes_at(kDeviceId - kPayload, info->device_id, 8);
    }
    if (info->group_id != nullptr) {
        valid |= kBitGroupId;
        p.bytes_at(kGroupId - kPayload, info->group_id, 8);
    }
    if (info->domain_id != nullptr) {
        valid |= kBitDomainId;
        p.bytes_at(kDomainId - kPayload, info->domain_id, 16);
    }
    if (info->persistence_valid != 0) {
        valid |= kBitPersist;
        uint8_t persist = info->read_only != 0 ? kPersistReadOnly : 0;
        // Serial 0 is expressed by leaving kPersistSerial clear. With read_only 1 and reset_serial
        // 7, the persist byte is 0x3 and the serial byte is 7.
        if (info->reset_serial != 0) {
            persist |= kPersistSerial;
            p.u8_at(kResetSerial - kPayload, info->reset_serial);
        }
        p.u8_at(kPersist - kPayload, persist);
    }
    // The tag needs a flag of its own because 0 is a value that can be sent. A negative tag goes
    // out as its 16-bit pattern: -2 becomes 0xFFFE, and the reader casts it back.
    if (info->tx_routing_tag_valid != 0) {
        valid |= kBitTxTag;
        p.be16_at(kTxTag - kPayload, static_cast<uint16_t>(info->tx_routing_tag));
    }
    if (info->oem_read_only_valid != 0) {
        valid |= kBitOem;
        p.u8_at(kOem - kPayload, info->oem_read_only != 0 ? 1 : 0);
    }
    // Needs both the flag and the pointer, which must lead to 16 bytes; with just one of them the
    // field is left out without an error.
    if (info->extra_valid != 0 && info->extra != nullptr) {
        valid |= kBitExtra;
        p.bytes_at(kExtra - kPayload, info->extra, 16);
    }
    // The bit is set even for a null or empty name, for which no string is allocated. The reader
    // turns offset 0 into a null name with domain_name_valid set, so "no name" stays distinct from
    // "name not mentioned". This relies on the offset field being 0 once the message is begun.
    if (info->domain_name_valid != 0) {
        valid |= kBitDomainName;
    }
    // Written last of the fixed fields, when every branch above has added its bit.
    p.be32_at(kValid - kPayload, valid);
    if (!p.ok()) {
        return VEL_ERR_NOMEMORY;
    }
    if (info->domain_name_valid != 0 && info->domain_name != nullptr &&
        info->domain_name[0] != '\0' &&
        pdp_message_allocate_string(&m, m.head + kDomainName, info->domain_name) == nullptr) {
        return VEL_ERR_NOMEMORY;
    }
    return VEL_ERR_SUCCESS;
}

// Merges the update into `info`, which must be initialised by the caller: the work starts from a
// copy of it, and fields whose bits are clear keep their old values. On error neither `info` nor
// `request_id` changes.
vel_error_t pdp_read_device_internal_update_request(const pdp_message_read_info* message,
                                                    uint16_t* request_id,
                                                    pdp_device_internal_update_info* info) {
    if (info == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    uint16_t id = 0;
    vel_error_t err = pdp_layer_begin_read(message, PDP_OPCODE_DEVICE_INTERNAL_UPDATE,
                                           PDP_DEVICE_INTERNAL_UPDATE_MIN_LENGTH, &id, nullptr);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    using namespace update;
    vel_wire_reader r = whole(message);
    const uint32_t valid = r.be32_at(kValid);
    if (!r.ok()) {
        return VEL_ERR_INVALIDDATA;
    }
    // The name offset takes bytes 88 and 89, so a message flagging a name must be at least 90
    // bytes long. A shorter one is refused outright, while the two later fields are merely
    // skipped.
    if ((valid & kBitDomainName) != 0 && !r.has(kDomainName, 2)) {
        return VEL_ERR_INVALIDDATA;
    }
    // The fields up to offset 88 lie inside every update; the later ones are
    // taken only when the message reaches them, so a short message that
    // flags them gives what it holds.
    pdp_device_internal_update_info out = *info;
    // Has no valid bit, so it replaces the caller's value every time.
    out.component_id = r.be16_at(kComponent);
    if ((valid & kBitConnections) != 0) {
        out.component_connections = r.be32_at(kComponents);
        out.own_connection_flags = r.be32_at(kOwnFlags);
    }
    if ((valid & kBitState) != 0) {
        uint8_t state = r.u8_at(kState);
        out.enrolled = (state & kStateEnrolled) != 0 ? 1 : 0;
        out.connected = (state & kStateConnected) != 0 ? 1 : 0;
    }
    if ((valid & kBitConnectionId) != 0) {
        out.connection_id = r.be32_at(kConnectionId);
    }
    // Any one of the three bits marks the policies as valid. With only kBitAdhoc set, the local
    // and remote values stay as the caller had them, so they need sensible starting values.
    if ((valid & (kBitLocal | kBitAdhoc | kBitRemote)) != 0) {
        out.access_policies_valid = 1;
        if ((valid & kBitLocal) != 0) {
            out.access_policy_local = r.u8_at(kLocal);
        }
        if ((valid & kBitAdhoc) != 0) {
            out.access_policy_adhoc = r.u8_at(kAdhoc);
        }
        if ((valid & kBitRemote) != 0) {
            out.access_policy_remote = r.u8_at(kRemote);
        }
    }
    if ((valid & kBitPolicy) != 0) {
        out.interface_policy_value = r.be32_at(kPolicyValue);
        out.interface_policy_mask = r.be32_at(kPolicyMask);
    }
    if ((valid & kBitSecond) != 0) {
        out.second_value = r.be32_at(kSecondValue);
        out.second_mask = r.be32_at(kSecondMask);
    }
    // No buffer is passed for the ids, so these pointers refer to the message's own bytes and must
    // not be used after the message is gone.
    if ((valid & kBitDeviceId) != 0) {
        out.device_id = r.span_at(kDeviceId, 8);
    }
    if ((valid & kBitGroupId) != 0) {
        out.group_id = r.span_at(kGroupId, 8);
    }
    if ((valid & kBitDomainId) != 0) {
        out.domain_id = r.span_at(kDomainId, 16);
    }
    if ((valid & kBitPersist) != 0) {
        uint8_t persist = r.u8_at(kPersist);
        out.persistence_valid = 1;
        out.read_only = (persist & kPersistReadOnly) != 0 ? 1 : 0;
        // With the persist bit set but no serial flag, the result is 0 and not the caller's
        // earlier serial; a persistence update replaces both of its fields.
        out.reset_serial = (persist & kPersistSerial) != 0 ? r.u8_at(kResetSerial) : 0;
    }
    if ((valid & kBitTxTag) != 0) {
        out.tx_routing_tag_valid = 1;
        out.tx_routing_tag = static_cast<int16_t>(r.be16_at(kTxTag));
    }
    if ((valid & kBitDomainName) != 0) {
        out.domain_name_valid = 1;
        // Offset 0 means no name and is not looked up in the heap, since a heap read at 0 would
        // point at the message head.
        uint16_t offset = r.be16_at(kDomainName);
        out.domain_name = offset != 0 ? pdp_heap_read_string(message, offset) : nullptr;
    }
    // Needs 91 bytes of message. When they are not there, the flag and value copied from the
    // caller stay unchanged, and the update still succeeds.
    if ((valid & kBitOem) != 0 && r.has(kOem, 1)) {
        out.oem_read_only_valid = 1;
        out.oem_read_only = (r.u8_at(kOem) & 0x1) != 0 ? 1 : 0;
    }
    // The 16 bytes from offset 92 need a message of at least 108 bytes; a shorter one leaves the
    // caller's `extra` in place.
    if ((valid & kBitExtra) != 0 && r.has(kExtra, 16)) {
        out.extra_valid = 1;
        out.extra = r.span_at(kExtra, 16);
    }
    // One check covers all the reads since the valid word, and it has to come before the results
    // are handed over.
    if (!r.ok()) {
        return VEL_ERR_INVALIDDATA;
    }
    if (request_id != nullptr) {
        *request_id = id;
    }
    *info = out;
    return VEL_ERR_SUCCESS;
}

// The answer carries a status and no payload: the size is 0, so no payload cursor is asked for.
vel_error_t pdp_add_device_internal_update_response(pdp_packet_write_info* writer,
                                                    uint16_t request_id, uint16_t status) {
    pdp_message_write_info m{};
    return pdp_layer_begin_response(writer, &m, PDP_OPCODE_DEVICE_INTERNAL_UPDATE, request_id,
                                    status, 0, nullptr);
}

// Success means that the message could be read, not that the update was accepted; that is in
// `status`. It is written only on success and may be null if the caller does not need it.
vel_error_t pdp_read_device_internal_update_response(const pdp_message_read_info* message,
                                                     uint16_t* request_id, uint16_t* status) {
    vel_error_t err =
        pdp_layer_begin_read(message, PDP_OPCODE_DEVICE_INTERNAL_UPDATE,
                             PDP_DEVICE_INTERNAL_UPDATE_RESPONSE_MIN_LENGTH, request_id, nullptr);
    if (err == VEL_ERR_SUCCESS && status != nullptr) {
        *status = pdp_packet_read_response_status(message);
    }
    return err;
}
