// The domain policy update event and the device API policy payloads.
#include <cstring>

#include "garvel_pdp/domain/pdp_domain_events.h"

namespace {

// A reader over the payload and what follows it, when at least `size` bytes
// of the message lie from the payload's start.
vel_error_t payload_reader(const pdp_message_read_info* message, size_t size, vel_wire_reader* out) {
    // Null messages are caught here, which is why several callers check only their own record
    // pointer.
    if (message == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    if (message->payload == nullptr) {
        return VEL_ERR_INVALIDDATA;
    }
    *out = pdp_message_body_reader(message);
    // The reader is filled in even when the message is too short, so callers must look at the
    // result before they use it.
    return out->has(size) ? VEL_ERR_SUCCESS : VEL_ERR_INVALIDDATA;
}

// Gives the message its payload, zeroed, and a writer over it.
vel_error_t payload_writer(pdp_message_write_info* message, uint16_t size, vel_wire_writer* out) {
    if (message == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    // From here on the message has a payload even if a later step fails, so callers check their
    // arguments before they call this.
    vel_error_t err = pdp_message_allocate_payload(message, size);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    *out = pdp_message_payload_writer(message);
    // Fields that a caller leaves out therefore go out as zeros rather than as old buffer
    // contents.
    out->zeros(size);
    // Back to the start, because write_register writes in sequence from the current position; the
    // other writers name their offsets.
    out->seek(0);
    return out->ok() ? VEL_ERR_SUCCESS : VEL_ERR_NOMEMORY;
}

// Any nonzero value becomes 1, since the reader looks at the lowest bit alone: a raw 2 would be
// read back as false.
uint8_t boolean(uint32_t value) { return value != 0 ? 1 : 0; }

// Shared by register and deregister. The layout is the flags in bytes 0 to 3 and the id in bytes 4
// to 19, 20 in all. The payload has its full size even without an id; the id bytes then stay zero.
vel_error_t write_register(pdp_message_write_info* message, const pdp_papi_policy_register* policy) {
    if (policy == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    vel_wire_writer w;
    vel_error_t err = payload_writer(message, PDP_PAPI_POLICY_REGISTER_PAYLOAD_SIZE, &w);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    // Bits other than the id flag are dropped, not refused: flags of 0x07 go out as 0x01.
    uint32_t flags = policy->flags & PDP_PAPI_POLICY_ID;
    w.be32(flags);
    if (flags & PDP_PAPI_POLICY_ID) {
        w.bytes(policy->id, sizeof policy->id);
    }
    return w.ok() ? VEL_ERR_SUCCESS : VEL_ERR_NOMEMORY;
}

// Counterpart of write_register. The record is cleared only once the payload is known to be long
// enough, so a message refused for its size leaves the caller's record as it was.
vel_error_t read_register(const pdp_message_read_info* message, pdp_papi_policy_register* policy) {
    if (policy == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    vel_wire_reader r;
    vel_error_t err = payload_reader(message, PDP_PAPI_POLICY_REGISTER_PAYLOAD_SIZE, &r);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    *policy = {};
    uint32_t wire = r.be32();
    // Only the known bit is carried over, so the record's flags never claim more than was read.
    // Without it the id stays zero.
    if (wire & PDP_PAPI_POLICY_ID) {
        r.bytes(policy->id, sizeof policy->id);
        policy->flags |= PDP_PAPI_POLICY_ID;
    }
    return r.ok() ? VEL_ERR_SUCCESS : VEL_ERR_INVALIDDATA;
}

}  // namespace

vel_error_t pdp_domain_policy_update_event_write_payload(pdp_message_write_info* message,
                                                         const pdp_domain_policy_event* event) {
    // PDP_DOMAIN_POLICY_ALL is 0x3F, the low six bits, so any unknown bit makes the value larger:
    // 0x40 is refused. The check comes before the payload is allocated, so a refused event leaves
    // the message unchanged.
    if (message == nullptr || event == nullptr || event->valid > PDP_DOMAIN_POLICY_ALL) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    vel_wire_writer w;
    vel_error_t err = payload_writer(message, PDP_DOMAIN_POLICY_PAYLOAD_SIZE, &w);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    uint32_t valid = event->valid;
    // The two booleans carry a presence byte of their own, so their valid bits are always set.
    w.be32_at(0, (valid & (PDP_DOMAIN_POLICY_LOCAL | PDP_DOMAIN_POLICY_ADHOC | PDP_DOMAIN_POLICY_REMOTE_OUT |
                           PDP_DOMAIN_POLICY_TX_ROUTING_TAG)) |
                     PDP_DOMAIN_POLICY_LEGACY_ADVERTS | PDP_DOMAIN_POLICY_MEDIA_ENCRYPTION);
    // Each of these three values has a single byte, so only the low 8 bits travel: 0x102 would
    // arrive as 2.
    if (valid & PDP_DOMAIN_POLICY_LOCAL) {
        w.u8_at(4, static_cast<uint8_t>(event->local));
    }
    if (valid & PDP_DOMAIN_POLICY_ADHOC) {
        w.u8_at(5, static_cast<uint8_t>(event->adhoc));
    }
    if (valid & PDP_DOMAIN_POLICY_REMOTE_OUT) {
        w.u8_at(6, static_cast<uint8_t>(event->remote_out));
    }
    // Byte 8 says whether the value in byte 9 counts. When the field is not valid, both stay zero
    // and the reader takes it as absent, although its mask bit is set. An event with only local
    // valid goes out with mask 0x29 and is read back with valid 0x01.
    if (valid & PDP_DOMAIN_POLICY_LEGACY_ADVERTS) {
        w.u8_at(8, 1);
        w.u8_at(9, boolean(event->legacy_adverts));
    }
    if (valid & PDP_DOMAIN_POLICY_TX_ROUTING_TAG) {
        w.be16_at(10, event->tx_routing_tag);
    }
    // Same pair of presence and value as above, in bytes 12 and 13.
    if (valid & PDP_DOMAIN_POLICY_MEDIA_ENCRYPTION) {
        w.u8_at(12, 1);
        w.u8_at(13, boolean(event->media_encryption));
    }
    return w.ok() ? VEL_ERR_SUCCESS : VEL_ERR_NOMEMORY;
}

// Rebuilds valid from the fields actually taken instead of copying the wire mask, so unknown bits
// disappear and the result always passes the writer's range check. Fields that are absent read as
// zero.
vel_error_t pdp_domain_policy_update_event_read(const pdp_message_read_info* message,
                                                pdp_domain_policy_event* event) {
    if (event == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    vel_wire_reader r;
    vel_error_t err = payload_reader(message, PDP_DOMAIN_POLICY_PAYLOAD_SIZE, &r);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    *event = {};
    uint32_t wire = r.be32_at(0);
    if (wire & PDP_DOMAIN_POLICY_LOCAL) {
        event->local = r.u8_at(4);
        event->valid |= PDP_DOMAIN_POLICY_LOCAL;
    }
    if (wire & PDP_DOMAIN_POLICY_ADHOC) {
        event->adhoc = r.u8_at(5);
        event->valid |= PDP_DOMAIN_POLICY_ADHOC;
    }
    if (wire & PDP_DOMAIN_POLICY_REMOTE_OUT) {
        event->remote_out = r.u8_at(6);
        event->valid |= PDP_DOMAIN_POLICY_REMOTE_OUT;
    }
    // Needs both the mask bit and the presence byte, because the writer sets the mask bit in every
    // event. Only the lowest bit of each byte counts.
    if ((wire & PDP_DOMAIN_POLICY_LEGACY_ADVERTS) && (r.u8_at(8) & 1)) {
        event->legacy_adverts = r.u8_at(9) & 1;
        event->valid |= PDP_DOMAIN_POLICY_LEGACY_ADVERTS;
    }
    if (wire & PDP_DOMAIN_POLICY_TX_ROUTING_TAG) {
        event->tx_routing_tag = r.be16_at(10);
        event->valid |= PDP_DOMAIN_POLICY_TX_ROUTING_TAG;
    }
    // Presence is again decided by mask bit and presence byte together; the mask bit alone proves
    // nothing.
    if ((wire & PDP_DOMAIN_POLICY_MEDIA_ENCRYPTION) && (r.u8_at(12) & 1)) {
        event->media_encryption = r.u8_at(13) & 1;
        event->valid |= PDP_DOMAIN_POLICY_MEDIA_ENCRYPTION;
    }
    return r.ok() ? VEL_ERR_SUCCESS : VEL_ERR_INVALIDDATA;
}

vel_error_t pdp_papi_policy_register__payload_write(pdp_message_write_info* message,
                                                    const pdp_papi_policy_register* policy) {
    return write_register(message, policy);
}

// Same bytes as the register payload, so the two can be told apart only by something outside the
// payload.
vel_error_t pdp_papi_policy_deregister__payload_write(pdp_message_write_info* message,
                                                      const pdp_papi_policy_register* policy) {
    return write_register(message, policy);
}

vel_error_t pdp_papi_policy_register__payload_read(const pdp_message_read_info* message,
                                                   pdp_papi_policy_register* policy) {
    return read_register(message, policy);
}

vel_error_t pdp_papi_policy_deregister__payload_read(const pdp_message_read_info* message,
                                                     pdp_papi_policy_register* policy) {
    return read_register(message, policy);
}

// Fixed layout of 28 bytes: flags at 0, id at 4, value at 20, flag set at 24. A field left out
// keeps its place as zeros, so the offsets never shift. Flags of zero are accepted and give an
// all-zero payload.
vel_error_t pdp_papi_policy_update__payload_write(pdp_message_write_info* message,
                                                  const pdp_papi_policy_update* policy) {
    if (policy == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    vel_wire_writer w;
    vel_error_t err = payload_writer(message, PDP_PAPI_POLICY_UPDATE_PAYLOAD_SIZE, &w);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    uint32_t flags = policy->flags & (PDP_PAPI_POLICY_ID | PDP_PAPI_POLICY_VALUE | PDP_PAPI_POLICY_FLAGS);
    w.be32_at(0, flags);
    if (flags & PDP_PAPI_POLICY_ID) {
        w.bytes_at(4, policy->id, sizeof policy->id);
    }
    if (flags & PDP_PAPI_POLICY_VALUE) {
        // Wider values are cut, not refused: 0x1F is written as 0xF.
        w.be32_at(20, policy->value & 0xF);
    }
    if (flags & PDP_PAPI_POLICY_FLAGS) {
        // Keeps the low 29 bits; the top three go out as zero.
        w.be32_at(24, policy->flag_set & 0x1FFFFFFF);
    }
    return w.ok() ? VEL_ERR_SUCCESS : VEL_ERR_NOMEMORY;
}

// Takes each field by its own flag and leaves the others zero, so a caller must look at flags to
// tell a value of 0 from a missing one.
vel_error_t pdp_papi_policy_update__payload_read(const pdp_message_read_info* message,
                                                 pdp_papi_policy_update* policy) {
    if (policy == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    vel_wire_reader r;
    vel_error_t err = payload_reader(message, PDP_PAPI_POLICY_UPDATE_PAYLOAD_SIZE, &r);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    *policy = {};
    uint32_t wire = r.be32_at(0);
    if (wire & PDP_PAPI_POLICY_ID) {
        r.bytes_at(4, policy->id, sizeof policy->id);
        policy->flags |= PDP_PAPI_POLICY_ID;
    }
    if (wire & PDP_PAPI_POLICY_VALUE) {
        // Masked here as well, so a sender that fills the upper bits cannot bring a value above 15
        // into the record.
        policy->value = r.be32_at(20) & 0xF;
        policy->flags |= PDP_PAPI_POLICY_VALUE;
    }
    if (wire & PDP_PAPI_POLICY_FLAGS) {
        policy->flag_set = r.be32_at(24) & 0x1FFFFFFF;
        policy->flags |= PDP_PAPI_POLICY_FLAGS;
    }
    return r.ok() ? VEL_ERR_SUCCESS : VEL_ERR_INVALIDDATA;
}
