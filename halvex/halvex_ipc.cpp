/*
 * Encodes and decodes the datagrams that the client and the server exchange, holding no state
 * between calls. A writer works out the message size for the protocol version, lets begin_message
 * check the room, zero the bytes and write the head, then puts fields at fixed offsets and ends in
 * finish. A reader takes the head first where the version decides the layout, reads fields through
 * a bounds-checking reader and ends by turning that reader's state into an error code. Older
 * versions get shorter or differently placed fields, so writer and reader must branch on the same
 * version constants. Subscription records are written one by one into a message whose head is
 * already in place.
 */
#include "halvex/halvex_ipc.h"

#include <cstring>

#include "halvex/halvex_ipc_layout.h"
#include "platform/vel_wire.h"

using namespace halvex_ipc_layout;

// --- Head and versions ------------------------------------------------------------------------

bool halvex_ipc_read_head(const void* datagram, size_t length, halvex_ipc_head* out) {
    // The five fields take ten bytes, which is why message bodies start at offset 10. The reader's
    // state is checked once after the last field; a datagram that is too short gives false and a
    // zeroed head instead of a partial one. The readers below bound themselves by the datagram's
    // length and do not use the size field.
    vel_wire_reader r(datagram, length);
    out->version = r.host16();
    out->size = r.host16();
    out->seqnum = r.host16();
    out->opcode = r.host16();
    out->status = r.host16();
    if (!r.ok()) {
        std::memset(out, 0, sizeof *out);
        return false;
    }
    return true;
}

// Used for replies and events: a peer with an older version gets its own version back, and one
// with a newer version gets the newest known here.
uint16_t halvex_ipc_clamp_version(uint16_t version) {
    return version < HALVEX_IPC_VERSION_NEWEST ? version : HALVEX_IPC_VERSION_NEWEST;
}


// --- Shared pieces ----------------------------------------------------------------------------

namespace halvex_ipc_layout {

// Must run before any field is written, since it zeroes the message. A false result tells the
// caller to skip the body, and the writer then stays failed so that finish reports the error.
bool begin_message(vel_wire_writer& w, size_t size, uint16_t version, uint16_t seqnum,
                   uint16_t opcode, uint16_t status) {
    // The size field has 16 bits: a message of 70000 bytes would be announced as 4464. Both an
    // oversized message and a buffer that is too small end as VEL_ERR_NOBUFS.
    if (size > UINT16_MAX || !w.has(0, size)) {
        w.fail();
        return false;
    }
    // The writers rely on these zeros for text terminators, for padding and for optional fields
    // they leave out. Without them, old buffer contents would go out in the message.
    std::memset(w.data(), 0, size);
    w.host16_at(HALVEX_IPC_OFFSET_VERSION, version);
    w.host16_at(HALVEX_IPC_OFFSET_SIZE, static_cast<uint16_t>(size));
    w.host16_at(HALVEX_IPC_OFFSET_SEQNUM, seqnum);
    w.host16_at(HALVEX_IPC_OFFSET_OPCODE, opcode);
    w.host16_at(HALVEX_IPC_OFFSET_STATUS, status);
    return w.ok();
}

// Writes at most field - 1 bytes and no terminator, so the field must have been zeroed before. A
// 40-character text in a 32-byte field keeps its first 31 characters. The zero check on field also
// keeps field - 1 from wrapping; a null text leaves the field empty.
void put_text(vel_wire_writer& w, size_t offset, size_t field, const char* text) {
    if (text == nullptr || field == 0) {
        return;
    }
    size_t n = strnlen(text, field - 1);
    w.bytes_at(offset, text, n);
}

// Zeroing out first guarantees a terminated result, empty when the field is not in the datagram.
// With a 32-byte field and a 32-byte buffer, at most 31 bytes are copied, even if the sender
// filled all 32. out_size must be at least 1. The callers here ignore the return value and rely on
// the final check of the reader.
bool copy_text(vel_wire_reader& r, size_t offset, size_t field, char* out, size_t out_size) {
    std::memset(out, 0, out_size);
    const uint8_t* p = r.span_at(offset, field);
    if (p == nullptr) {
        return false;
    }
    size_t limit = field < out_size - 1 ? field : out_size - 1;
    size_t n = strnlen(reinterpret_cast<const char*>(p), limit);
    std::memcpy(out, p, n);
    return true;
}

// Returns a pointer into the datagram, not a copy, so it is valid only as long as that buffer. The
// terminator must lie within both the field and the datagram: with length 20, offset 10 and a
// 32-byte field, ten bytes are searched. The first check keeps length - offset from wrapping.
const char* find_terminated(const uint8_t* datagram, size_t length, size_t offset, size_t field) {
    if (offset >= length) {
        return nullptr;
    }
    size_t avail = length - offset < field ? length - offset : field;
    const void* nul = std::memchr(datagram + offset, 0, avail);
    return nul != nullptr ? reinterpret_cast<const char*>(datagram + offset) : nullptr;
}

// Writers do not check single writes; the writer's state is turned into a result here. The size is
// stored on success only, so after an error the caller's variable keeps its old value.
vel_error_t finish(const vel_wire_writer& w, size_t size, size_t* out_size) {
    if (!w.ok()) {
        return VEL_ERR_NOBUFS;
    }
    if (out_size != nullptr) {
        *out_size = size;
    }
    return VEL_ERR_SUCCESS;
}

vel_error_t read_result(const vel_wire_reader& r) {
    return r.ok() ? VEL_ERR_SUCCESS : VEL_ERR_INVALIDDATA;
}

// After the count and the mask come slots of eight bytes: four of address, two of port and two
// left at zero. Slot 1 thus has its address at offset + 12 and its port at offset + 16. The loop
// fills all the slots whatever the count says, so the block has a fixed length.
void put_endpoint_addresses(vel_wire_writer& w, size_t offset, const halvex_endpoint_addresses* a) {
    w.host16_at(offset, a->count);
    w.host16_at(offset + 2, a->valid_mask);
    for (size_t i = 0; i < HALVEX_ENDPOINT_ADDRESSES_MAX; ++i) {
        w.bytes_at(offset + 4 + 8 * i, &a->addresses[i].ipv4, 4);
        w.host16_at(offset + 8 + 8 * i, a->addresses[i].port);
    }
}

void read_endpoint_addresses(vel_wire_reader& r, size_t offset, halvex_endpoint_addresses* a) {
    std::memset(a, 0, sizeof *a);
    uint16_t count = r.host16_at(offset);
    // The count comes from the sender and is capped to the array, so code that loops up to it
    // stays inside. The mask is kept as sent.
    a->count = count < HALVEX_ENDPOINT_ADDRESSES_MAX ? count : HALVEX_ENDPOINT_ADDRESSES_MAX;
    a->valid_mask = r.host16_at(offset + 2);
    for (size_t i = 0; i < HALVEX_ENDPOINT_ADDRESSES_MAX; ++i) {
        r.bytes_at(offset + 4 + 8 * i, &a->addresses[i].ipv4, 4);
        a->addresses[i].port = r.host16_at(offset + 8 + 8 * i);
    }
}

void read_instance_id(vel_wire_reader& r, size_t device_offset, size_t process_offset,
                      pelix_instance_id* id) {
    // Callers pass uninitialised locals, so the id is zeroed before the two reads fill it.
    std::memset(id, 0, sizeof *id);
    r.bytes_at(device_offset, id->device_id.data, sizeof id->device_id.data);
    id->instance = r.host16_at(process_offset);
}

void put_instance_id(vel_wire_writer& w, size_t device_offset, size_t process_offset,
                     const pelix_instance_id* id) {
    w.bytes_at(device_offset, id->device_id.data, sizeof id->device_id.data);
    w.host16_at(process_offset, id->instance);
}

}  // namespace halvex_ipc_layout

namespace {

// --- Network records ---

void put_network_record(vel_wire_writer& w, size_t at, const halvex_network& n, bool old_form) {
    if (old_form) {
        // The 64-byte name travels empty.
        w.host32_at(at + 64, n.interface_index);
        w.bytes_at(at + 68, n.mac, sizeof n.mac);
        w.host16_at(at + 74, static_cast<uint16_t>(n.link_up != 0 ? 1 : 0));
        w.host32_at(at + 76, n.link_speed);
        w.bytes_at(at + 80, &n.ip_address, 4);
        w.bytes_at(at + 84, &n.netmask, 4);
        return;
    }
    w.host32_at(at, n.interface_index);
    w.host32_at(at + 4, n.flags);
    w.host16_at(at + 8, static_cast<uint16_t>(n.link_up != 0 ? 1 : 0));
    w.bytes_at(at + 10, n.mac, sizeof n.mac);
    w.host32_at(at + 16, n.link_speed);
    w.bytes_at(at + 20, &n.ip_address, 4);
    w.bytes_at(at + 24, &n.netmask, 4);
    w.bytes_at(at + 28, &n.gateway, 4);
    w.bytes_at(at + 32, &n.dns_server, 4);
}

void read_network_record(vel_wire_reader& r, size_t at, halvex_network* n, bool old_form) {
    // Fields that the old layout lacks, which are flags, gateway and DNS server, keep the zero set
    // here. The old name field is skipped.
    std::memset(n, 0, sizeof *n);
    if (old_form) {
        n->interface_index = r.host32_at(at + 64);
        r.bytes_at(at + 68, n->mac, sizeof n->mac);
        n->link_up = r.host16_at(at + 74);
        n->link_speed = r.host32_at(at + 76);
        r.bytes_at(at + 80, &n->ip_address, 4);
        r.bytes_at(at + 84, &n->netmask, 4);
        return;
    }
    n->interface_index = r.host32_at(at);
    n->flags = r.host32_at(at + 4);
    n->link_up = r.host16_at(at + 8);
    r.bytes_at(at + 10, n->mac, sizeof n->mac);
    n->link_speed = r.host32_at(at + 16);
    r.bytes_at(at + 20, &n->ip_address, 4);
    r.bytes_at(at + 24, &n->netmask, 4);
    r.bytes_at(at + 28, &n->gateway, 4);
    r.bytes_at(at + 32, &n->dns_server, 4);
}

// Applied when writing and when reading, because the count may come from a caller's structure or
// from a datagram, and both index an array of HALVEX_NETWORKS_MAX entries.
uint16_t capped_networks(uint16_t count) {
    return count < HALVEX_NETWORKS_MAX ? count : HALVEX_NETWORKS_MAX;
}

// Records at `first` spaced `record_size` apart (new form), or 88-byte old ones.
void read_network_records(vel_wire_reader& r, uint16_t count, size_t first, size_t record_size,
                          bool old_form, halvex_networks_t* networks) {
    networks->count = capped_networks(count);
    for (uint16_t i = 0; i < networks->count; ++i) {
        if (!old_form && record_size < HALVEX_IPC_NETWORK_RECORD_SIZE) {
            continue;  // too small to be a record: the entry stays zero
        }
        read_network_record(r, first + size_t{i} * record_size, &networks->networks[i], old_form);
    }
}

// The length is narrowed to 16 bits here, so callers check it against HALVEX_MAX_BODY_SIZE first.
// The head is copied as ready-made bytes rather than field by field.
void put_embedded_head(vel_wire_writer& w, size_t at, uint16_t message_class,
                       const halvex_vendor_id_t* vendor_id, size_t body_length) {
    halvex_message_head head;
    halvex_message_head_init(&head, message_class, static_cast<uint16_t>(body_length), vendor_id);
    w.bytes_at(at, head.bytes, sizeof head.bytes);
}

}  // namespace

// --- Connect ----------------------------------------------------------------------------------

vel_error_t halvex_ipc_write_connect_request(uint8_t* buf, size_t capacity, uint16_t version,
                                             uint16_t seqnum, const char* client_name,
                                             uint16_t keepalive) {
    vel_wire_writer w(buf, capacity);
    const char* name = client_name != nullptr ? client_name : "";
    size_t name_length = strnlen(name, HALVEX_DEVICE_NAME_SIZE - 1);
    // Older versions send just the head, the name and its terminator: 10 + 1 + the name's length,
    // so "desk" makes 15 bytes. From the keepalive version on, the size is fixed and the name
    // fills a 32-byte field ending where the keepalive starts, at 42.
    size_t size = version >= HALVEX_IPC_VERSION_KEEPALIVE ? kConnectRequestSize : 11 + name_length;
    if (begin_message(w, size, version, seqnum, HALVEX_IPC_OPCODE_CONNECT, HALVEX_IPC_STATUS_REQUEST)) {
        put_text(w, 10, HALVEX_DEVICE_NAME_SIZE, name);
        if (version >= HALVEX_IPC_VERSION_KEEPALIVE) {
            w.host16_at(42, keepalive);
        }
    }
    return finish(w, size, nullptr);
}

// The name handed back points into the datagram. The outputs are stored before the final check, so
// use them only when the result is success.
vel_error_t halvex_ipc_read_connect_request(const uint8_t* datagram, size_t length,
                                            const char** name, uint16_t* keepalive) {
    halvex_ipc_head head;
    if (!halvex_ipc_read_head(datagram, length, &head)) {
        return VEL_ERR_INVALIDDATA;
    }
    const char* text = find_terminated(datagram, length, 10, HALVEX_DEVICE_NAME_SIZE);
    if (text == nullptr) {
        return VEL_ERR_INVALIDDATA;
    }
    vel_wire_reader r(datagram, length);
    // A datagram from an older version ends after the name, so offset 42 is not read there and the
    // keepalive counts as zero.
    uint16_t k = head.version >= HALVEX_IPC_VERSION_KEEPALIVE ? r.host16_at(42) : 0;
    if (name != nullptr) {
        *name = text;
    }
    if (keepalive != nullptr) {
        *keepalive = k;
    }
    return read_result(r);
}

// Answers in the request's version, capped at the newest, and repeats its sequence number and
// opcode. Pointers for the names, the id, the version and the networks may be null; their fields
// then stay zero. A request too short for a head gives VEL_ERR_INVALIDPARAMETER, unlike a buffer
// that is too small.
vel_error_t halvex_ipc_write_connect_response(uint8_t* buf, size_t capacity, const uint8_t* request,
                                              size_t request_length, uint16_t server_flags,
                                              const halvex_server_version* server_version,
                                              uint32_t server_build, const char* device_name,
                                              const char* dns_domain_name,
                                              const pelix_instance_id* instance_id,
                                              const halvex_networks_t* networks, size_t* size_out) {
    halvex_ipc_head req;
    if (!halvex_ipc_read_head(request, request_length, &req)) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    uint16_t version = halvex_ipc_clamp_version(req.version);
    // Null networks become a count of zero, so the record loop below does not run and the pointer
    // is not followed.
    uint16_t count = networks != nullptr ? capped_networks(networks->count) : 0;
    bool old_form = version < HALVEX_IPC_VERSION_NETWORKS;
    size_t size = old_form ? kConnectResponseOldRecords + HALVEX_IPC_NETWORK_RECORD_OLD_SIZE * count
                           : kConnectResponseRecords + HALVEX_IPC_NETWORK_RECORD_SIZE * count;
    vel_wire_writer w(buf, capacity);
    if (begin_message(w, size, version, req.seqnum, req.opcode, HALVEX_IPC_STATUS_RESPONSE)) {
        put_text(w, 12, HALVEX_DEVICE_NAME_SIZE, device_name);
        // In the old layout the id follows the device name at 44. The new layout puts the DNS
        // domain name at 44, which moves the id to 300 and the count to 310.
        size_t device_at = old_form ? 44 : 300;
        size_t process_at = old_form ? 52 : 308;
        size_t count_at = old_form ? 54 : 310;
        size_t first = old_form ? kConnectResponseOldRecords : kConnectResponseRecords;
        if (instance_id != nullptr) {
            put_instance_id(w, device_at, process_at, instance_id);
        }
        w.host16_at(count_at, count);
        // The old layout has no room for these fields, so the server flags, DNS name, version and
        // build are dropped for older clients.
        if (!old_form) {
            w.host16_at(10, server_flags);
            put_text(w, 44, HALVEX_DNS_DOMAIN_NAME_SIZE, dns_domain_name);
            // The record size and the offset of the first record travel with the message, and the
            // reader steps by them instead of by its own constants.
            w.host16_at(312, static_cast<uint16_t>(HALVEX_IPC_NETWORK_RECORD_SIZE));
            w.host16_at(314, static_cast<uint16_t>(kConnectResponseRecords));
            if (server_version != nullptr) {
                w.u8_at(316, server_version->major);
                w.u8_at(317, server_version->minor);
                w.host16_at(318, server_version->bugfix);
            }
            w.host32_at(320, server_build);
        }
        size_t record_size = old_form ? HALVEX_IPC_NETWORK_RECORD_OLD_SIZE : HALVEX_IPC_NETWORK_RECORD_SIZE;
        for (uint16_t i = 0; i < count; ++i) {
            put_network_record(w, first + record_size * i, networks->networks[i], old_form);
        }
    }
    return finish(w, size, size_out);
}

// Decodes into locals first and copies them out at the end, so outputs can be null one by one. The
// name buffers must hold the full HALVEX_DEVICE_NAME_SIZE and HALVEX_DNS_DOMAIN_NAME_SIZE, since
// whole arrays are copied. Outputs are filled even when the final check fails, so the result has
// to be looked at before they are used.
vel_error_t halvex_ipc_read_connect_response(const uint8_t* datagram, size_t length,
                                             uint16_t* server_flags,
                                             halvex_server_version* server_version,
                                             uint32_t* server_build, char* device_name,
                                             char* dns_domain_name, pelix_instance_id* instance_id,
                                             halvex_networks_t* networks) {
    // Done before the head is checked, so a datagram without a whole head still leaves the caller
    // with an empty list.
    if (networks != nullptr) {
        std::memset(networks, 0, sizeof *networks);
    }
    halvex_ipc_head head;
    if (!halvex_ipc_read_head(datagram, length, &head)) {
        return VEL_ERR_INVALIDDATA;
    }
    vel_wire_reader r(datagram, length);
    bool old_form = head.version < HALVEX_IPC_VERSION_NETWORKS;
    char name[HALVEX_DEVICE_NAME_SIZE];
    copy_text(r, 12, HALVEX_DEVICE_NAME_SIZE, name, sizeof name);
    char dns[HALVEX_DNS_DOMAIN_NAME_SIZE] = {};
    pelix_instance_id id;
    halvex_networks_t nets;
    std::memset(&nets, 0, sizeof nets);
    uint16_t flags = 0;
    if (old_form) {
        // The old layout has no server version or build, and this branch does not write those two
        // outputs: the caller's variables keep their values. The flags and the DNS name come back
        // as zero and empty.
        read_instance_id(r, 44, 52, &id);
        read_network_records(r, r.host16_at(54), kConnectResponseOldRecords,
                             HALVEX_IPC_NETWORK_RECORD_OLD_SIZE, true, &nets);
    } else {
        flags = r.host16_at(10);
        copy_text(r, 44, HALVEX_DNS_DOMAIN_NAME_SIZE, dns, sizeof dns);
        read_instance_id(r, 300, 308, &id);
        uint16_t count = r.host16_at(310);
        uint16_t record_size = r.host16_at(312);
        uint16_t first = r.host16_at(314);
        read_network_records(r, count, first, record_size, false, &nets);
        // The server's version travels from 0x1200 but is read from 0x1400 only.
        bool versioned = head.version >= HALVEX_IPC_VERSION_KEEPALIVE;
        halvex_server_version v{};
        uint32_t build = 0;
        if (versioned) {
            v.major = r.u8_at(316);
            v.minor = r.u8_at(317);
            v.bugfix = r.host16_at(318);
            build = r.host32_at(320);
        }
        if (server_version != nullptr) {
            *server_version = v;
        }
        if (server_build != nullptr) {
            *server_build = build;
        }
    }
    if (server_flags != nullptr) {
        *server_flags = flags;
    }
    if (device_name != nullptr) {
        std::memcpy(device_name, name, sizeof name);
    }
    if (dns_domain_name != nullptr) {
        std::memcpy(dns_domain_name, dns, sizeof dns);
    }
    if (instance_id != nullptr) {
        *instance_id = id;
    }
    if (networks != nullptr) {
        *networks = nets;
    }
    return read_result(r);
}

vel_error_t halvex_ipc_read_connect_response_data(const uint8_t* datagram, size_t length,
                                                  halvex_ipc_connect_response_data* out) {
    // Needed because an old-form response leaves the version and the build unwritten; zeroing
    // makes them read as zero.
    std::memset(out, 0, sizeof *out);
    return halvex_ipc_read_connect_response(datagram, length, &out->server_flags,
                                            &out->server_version, &out->server_build,
                                            out->device_name, out->dns_domain_name,
                                            &out->instance_id, &out->networks);
}

// --- Networks Changed -------------------------------------------------------------------------

vel_error_t halvex_ipc_write_networks_changed(uint8_t* buf, size_t capacity, uint16_t version,
                                              uint16_t seqnum, const halvex_networks_t* networks,
                                              size_t* size_out) {
    bool old_form = version < HALVEX_IPC_VERSION_NETWORKS;
    // The old layout is written in the version given; the new one never above the newest.
    uint16_t written = old_form ? version : halvex_ipc_clamp_version(version);
    uint16_t count = networks != nullptr ? capped_networks(networks->count) : 0;
    size_t record_size = old_form ? HALVEX_IPC_NETWORK_RECORD_OLD_SIZE : HALVEX_IPC_NETWORK_RECORD_SIZE;
    size_t first = old_form ? kNetworksChangedOldRecords : kNetworksChangedRecords;
    // For two networks this is first plus 72 bytes in the new form and first plus 176 in the old
    // one. The same stride is used in the loop below, so the last record ends exactly at size.
    size_t size = first + record_size * count;
    vel_wire_writer w(buf, capacity);
    if (begin_message(w, size, written, seqnum, HALVEX_IPC_OPCODE_NETWORKS_CHANGED,
                      HALVEX_IPC_STATUS_EVENT)) {
        w.host16_at(10, count);
        if (!old_form) {
            w.host16_at(12, static_cast<uint16_t>(HALVEX_IPC_NETWORK_RECORD_SIZE));
            w.host16_at(14, static_cast<uint16_t>(kNetworksChangedRecords));
        }
        for (uint16_t i = 0; i < count; ++i) {
            put_network_record(w, first + record_size * i, networks->networks[i], old_form);
        }
    }
    return finish(w, size, size_out);
}

vel_error_t halvex_ipc_read_networks_changed(const uint8_t* datagram, size_t length,
                                             halvex_networks_t* networks) {
    // Runs before the first check, so networks must not be null, and it is an empty list when the
    // head or the record placement is rejected.
    std::memset(networks, 0, sizeof *networks);
    halvex_ipc_head head;
    if (!halvex_ipc_read_head(datagram, length, &head)) {
        return VEL_ERR_INVALIDDATA;
    }
    vel_wire_reader r(datagram, length);
    uint16_t count = r.host16_at(10);
    if (head.version < HALVEX_IPC_VERSION_NETWORKS) {
        read_network_records(r, count, kNetworksChangedOldRecords,
                             HALVEX_IPC_NETWORK_RECORD_OLD_SIZE, true, networks);
        return read_result(r);
    }
    uint16_t record_size = r.host16_at(12);
    uint16_t first = r.host16_at(14);
    // The sender chooses where the records lie, so their placement is checked against the
    // datagram's length before one is read. The reader's state comes first because the three
    // numbers mean nothing if reading them failed. The old form needs no such step, as its offsets
    // are fixed.
    if (!r.ok() || !networks_changed_records_fit(length, count, record_size, first)) {
        return VEL_ERR_INVALIDDATA;
    }
    read_network_records(r, count, first, record_size, false, networks);
    return read_result(r);
}

// --- Register and Deregister ------------------------------------------------------------------

vel_error_t halvex_ipc_write_register_messages_request(uint8_t* buf, size_t capacity,
                                                       uint16_t version, uint16_t seqnum,
                                                       int do_register, uint16_t channel_type,
                                                       uint16_t direction, uint16_t port) {
    // Register and deregister share one layout and differ in the opcode alone. The size depends on
    // the version, because the port at offset 14 exists only from the ports version on; for older
    // ones the port argument is dropped.
    size_t size = register_size(version);
    vel_wire_writer w(buf, capacity);
    uint16_t opcode = do_register != 0 ? HALVEX_IPC_OPCODE_REGISTER : HALVEX_IPC_OPCODE_DEREGISTER;
    if (begin_message(w, size, version, seqnum, opcode, HALVEX_IPC_STATUS_REQUEST)) {
        w.host16_at(10, channel_type);
        w.host16_at(12, direction);
        if (version >= HALVEX_IPC_VERSION_PORTS) {
            w.host16_at(14, port);
        }
    }
    return finish(w, size, nullptr);
}

// Does not look at the opcode, so it serves register and deregister alike; the caller tells them
// apart by the head. The port is zero when the version has none.
vel_error_t halvex_ipc_read_register(const uint8_t* datagram, size_t length,
                                     uint16_t* channel_type, uint16_t* direction, uint16_t* port) {
    halvex_ipc_head head;
    if (!halvex_ipc_read_head(datagram, length, &head)) {
        return VEL_ERR_INVALIDDATA;
    }
    vel_wire_reader r(datagram, length);
    uint16_t ct = r.host16_at(10);
    uint16_t dir = r.host16_at(12);
    uint16_t p = head.version >= HALVEX_IPC_VERSION_PORTS ? r.host16_at(14) : 0;
    if (channel_type != nullptr) {
        *channel_type = ct;
    }
    if (direction != nullptr) {
        *direction = dir;
    }
    if (port != nullptr) {
        *port = p;
    }
    return read_result(r);
}

vel_error_t halvex_ipc_write_register_messages_response(uint8_t* buf, size_t capacity,
                                                        const uint8_t* request,
                                                        size_t request_length, size_t* size_out) {
    halvex_ipc_head req;
    uint16_t ct = 0, dir = 0, port = 0;
    // The request is parsed in its own version before the response is started, so a request cut
    // short is refused with nothing written to buf.
    if (!halvex_ipc_read_head(request, request_length, &req) ||
        halvex_ipc_read_register(request, request_length, &ct, &dir, &port) != VEL_ERR_SUCCESS) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    // The response is laid out by the capped version, which also decides whether the port is
    // repeated.
    uint16_t version = halvex_ipc_clamp_version(req.version);
    size_t size = register_size(version);
    vel_wire_writer w(buf, capacity);
    if (begin_message(w, size, version, req.seqnum, req.opcode, HALVEX_IPC_STATUS_RESPONSE)) {
        w.host16_at(10, ct);
        w.host16_at(12, dir);
        if (version >= HALVEX_IPC_VERSION_PORTS) {
            w.host16_at(14, port);
        }
    }
    return finish(w, size, size_out);
}

// --- Subscribe and Unsubscribe ----------------------------------------------------------------

namespace {

// Shared by subscribe and unsubscribe. A null device name is sent as an empty one, and a name that
// is too long is cut to HALVEX_DEVICE_NAME_SIZE - 1 characters. The name starts two bytes later in
// versions that carry a port.
vel_error_t write_subscribe(uint8_t* buf, size_t capacity, uint16_t version, uint16_t seqnum,
                            uint16_t opcode, uint16_t channel_type, const char* device_name,
                            uint16_t port) {
    const char* name = device_name != nullptr ? device_name : "";
    size_t name_length = strnlen(name, HALVEX_DEVICE_NAME_SIZE - 1);
    bool ported = version >= HALVEX_IPC_VERSION_PORTS;
    size_t name_at = ported ? 14 : 12;
    // The name, its terminator and ten zero bytes behind it.
    size_t size = name_at + name_length + 1 + kSubscribeRequestPadding;
    vel_wire_writer w(buf, capacity);
    if (begin_message(w, size, version, seqnum, opcode, HALVEX_IPC_STATUS_REQUEST)) {
        w.host16_at(10, channel_type);
        if (ported) {
            w.host16_at(12, port);
        }
        // Copies the name without its terminator, which the zeroed message already supplies.
        w.bytes_at(name_at, name, name_length);
    }
    return finish(w, size, nullptr);
}

}  // namespace

vel_error_t halvex_ipc_write_subscribe_request(uint8_t* buf, size_t capacity, uint16_t version,
                                               uint16_t seqnum, uint16_t channel_type,
                                               const char* device_name, uint16_t port) {
    return write_subscribe(buf, capacity, version, seqnum, HALVEX_IPC_OPCODE_SUBSCRIBE,
                           channel_type, device_name, port);
}

vel_error_t halvex_ipc_write_unsubscribe_request(uint8_t* buf, size_t capacity, uint16_t version,
                                                 uint16_t seqnum, uint16_t channel_type,
                                                 const char* device_name, uint16_t port) {
    return write_subscribe(buf, capacity, version, seqnum, HALVEX_IPC_OPCODE_UNSUBSCRIBE,
                           channel_type, device_name, port);
}

// Reads subscribe and unsubscribe requests alike, as the opcode is not checked. The device name
// points into the datagram, so the request must not outlive that buffer.
vel_error_t halvex_ipc_read_subscribe_request(const uint8_t* datagram, size_t length,
                                              halvex_ipc_subscribe_request* out) {
    std::memset(out, 0, sizeof *out);
    halvex_ipc_head head;
    if (!halvex_ipc_read_head(datagram, length, &head)) {
        return VEL_ERR_INVALIDDATA;
    }
    bool ported = head.version >= HALVEX_IPC_VERSION_PORTS;
    vel_wire_reader r(datagram, length);
    out->channel_type = r.host16_at(10);
    out->port = ported ? r.host16_at(12) : 0;
    out->device_name = find_terminated(datagram, length, ported ? 14 : 12, HALVEX_DEVICE_NAME_SIZE);
    // No terminator within the field or the datagram makes the request invalid. The channel type
    // and port are already filled in at that point, so out is not empty after this error.
    if (out->device_name == nullptr) {
        return VEL_ERR_INVALIDDATA;
    }
    return read_result(r);
}

// Fills record number index in a message that begin_message has already started: the version is
// taken from the head in buf, not from an argument. Both callers here pass the message size as
// capacity, which keeps a record from running past the end of the message even in a larger buffer.
vel_error_t halvex_ipc_write_subscription(uint8_t* buf, size_t capacity, uint32_t index,
                                          const halvex_client_subscription* s) {
    vel_wire_writer w(buf, capacity);
    halvex_ipc_head head;
    if (s == nullptr || !halvex_ipc_read_head(buf, capacity, &head)) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    bool ported = head.version >= HALVEX_IPC_VERSION_PORTS;
    size_t at = subscription_records_offset(head.version) + size_t{index} * subscription_record_size(head.version);
    if (!w.has(at, subscription_record_size(head.version))) {
        return VEL_ERR_NOBUFS;
    }
    std::memset(buf + at, 0, subscription_record_size(head.version));
    uint16_t flags = 0;
    // The id is written only if the subscription marks it valid. Otherwise its bytes stay zero and
    // the flag stays off, so the reader does not mistake zeros for an id.
    if ((s->flags & HALVEX_CLIENT_SUBSCRIPTION_INSTANCE_ID_VALID) != 0) {
        flags |= kRecordFlagInstanceId;
        put_instance_id(w, at + 36, at + 44, &s->instance_id);
    }
    w.host16_at(at + 2, s->channel_type);
    put_text(w, at + 4, HALVEX_DEVICE_NAME_SIZE, s->device_name);
    w.host16_at(at + 46, s->rxstatus);
    // Records of older versions have no port, connection counts or addresses, so the address flag
    // cannot be set for them. Between the ports and the connections versions, bytes 50 and 51 stay
    // zero.
    if (ported) {
        w.host16_at(at + 48, s->port);
        if (head.version >= HALVEX_IPC_VERSION_CONNECTIONS) {
            w.u8_at(at + 50, static_cast<uint8_t>(s->connections_available));
            w.u8_at(at + 51, static_cast<uint8_t>(s->connections_active));
        }
        if ((s->flags & HALVEX_CLIENT_SUBSCRIPTION_ADDRESSES_VALID) != 0) {
            flags |= kRecordFlagAddresses;
            put_endpoint_addresses(w, at + 52, &s->addresses);
        }
    }
    // Stored last, because the flags are gathered while the optional parts are written.
    w.host16_at(at, flags);
    return w.ok() ? VEL_ERR_SUCCESS : VEL_ERR_NOBUFS;
}

vel_error_t halvex_ipc_write_subscribe_response(uint8_t* buf, size_t capacity,
                                                const uint8_t* request, size_t request_length,
                                                const halvex_client_subscription* subscription,
                                                size_t* size_out) {
    halvex_ipc_head req;
    if (subscription == nullptr || !halvex_ipc_read_head(request, request_length, &req)) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    uint16_t version = halvex_ipc_clamp_version(req.version);
    size_t size = subscription_records_offset(version) + subscription_record_size(version);
    vel_wire_writer w(buf, capacity);
    if (!begin_message(w, size, version, req.seqnum, req.opcode, HALVEX_IPC_STATUS_RESPONSE)) {
        return VEL_ERR_NOBUFS;
    }
    // The response is a list of one in the same layout as a subscriptions-changed event, so
    // halvex_ipc_read_subscription_changes and halvex_ipc_read_subscription_change can decode it
    // as well.
    w.host16_at(10, 1);
    if (version >= HALVEX_IPC_VERSION_PORTS) {
        w.host16_at(12, HALVEX_DIRECTION_RX);
    }
    // Must come after begin_message, which writes the head this call takes the version from.
    vel_error_t err = halvex_ipc_write_subscription(buf, size, 0, subscription);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    return finish(w, size, size_out);
}

vel_error_t halvex_ipc_write_subscriptions_changed(uint8_t* buf, size_t capacity, uint16_t version,
                                                   uint16_t seqnum, uint16_t direction,
                                                   uint32_t count,
                                                   const halvex_client_subscription* subscriptions,
                                                   size_t* size_out) {
    bool ported = version >= HALVEX_IPC_VERSION_PORTS;
    // The record offset and size below come from the version actually written, since the reader
    // derives them from the head. Versions without a direction field lose the direction, and the
    // reader then assumes rx.
    uint16_t written = ported ? halvex_ipc_clamp_version(version) : version;
    // The count field has 16 bits. A count that fits can still make the message too large, which
    // begin_message then reports as VEL_ERR_NOBUFS.
    if (count > UINT16_MAX || (count > 0 && subscriptions == nullptr)) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    size_t size = subscription_records_offset(written) + subscription_record_size(written) * count;
    vel_wire_writer w(buf, capacity);
    if (!begin_message(w, size, written, seqnum, HALVEX_IPC_OPCODE_SUBSCRIPTIONS_CHANGED,
                       HALVEX_IPC_STATUS_EVENT)) {
        return VEL_ERR_NOBUFS;
    }
    w.host16_at(10, static_cast<uint16_t>(count));
    if (ported) {
        w.host16_at(12, direction);
    }
    for (uint32_t i = 0; i < count; ++i) {
        // An error part way leaves some records in buf but does not touch size_out.
        vel_error_t err = halvex_ipc_write_subscription(buf, size, i, &subscriptions[i]);
        if (err != VEL_ERR_SUCCESS) {
            return err;
        }
    }
    return finish(w, size, size_out);
}

// Reads only the count and the direction, not whether that many records are present;
// halvex_ipc_read_subscription_change checks this for the record it is asked for. Either output
// may be null.
vel_error_t halvex_ipc_read_subscription_changes(const uint8_t* datagram, size_t length,
                                                 uint16_t* direction, uint16_t* count) {
    halvex_ipc_head head;
    if (!halvex_ipc_read_head(datagram, length, &head)) {
        return VEL_ERR_INVALIDDATA;
    }
    vel_wire_reader r(datagram, length);
    uint16_t n = r.host16_at(10);
    uint16_t dir = head.version >= HALVEX_IPC_VERSION_PORTS ? r.host16_at(12) : uint16_t{HALVEX_DIRECTION_RX};
    if (direction != nullptr) {
        *direction = dir;
    }
    if (count != nullptr) {
        *count = n;
    }
    return read_result(r);
}

// Reads the head and the count anew on every call, so records can be fetched in whatever order. An
// index past the count gives VEL_ERR_INVALIDPARAMETER and leaves s as it was, while a record that
// is announced but cut off gives VEL_ERR_INVALIDDATA with s cleared.
vel_error_t halvex_ipc_read_subscription_change(const uint8_t* datagram, size_t length,
                                                uint32_t index, halvex_client_subscription* s) {
    halvex_ipc_head head;
    uint16_t count = 0;
    if (!halvex_ipc_read_head(datagram, length, &head) ||
        halvex_ipc_read_subscription_changes(datagram, length, nullptr, &count) != VEL_ERR_SUCCESS) {
        return VEL_ERR_INVALIDDATA;
    }
    if (index >= count) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    halvex_client_subscription_clear(s);
    vel_wire_reader r(datagram, length);
    size_t at = subscription_records_offset(head.version) + size_t{index} * subscription_record_size(head.version);
    // Checks the record as a whole, so that one cut off in the middle is refused before its fields
    // are decoded.
    if (!r.has(at, subscription_record_size(head.version))) {
        return VEL_ERR_INVALIDDATA;
    }
    uint16_t flags = r.host16_at(at);
    uint16_t ct = r.host16_at(at + 2);
    char name[HALVEX_DEVICE_NAME_SIZE];
    copy_text(r, at + 4, HALVEX_DEVICE_NAME_SIZE, name, sizeof name);
    pelix_instance_id id;
    read_instance_id(r, at + 36, at + 44, &id);
    uint16_t status = r.host16_at(at + 46);
    if (head.version < HALVEX_IPC_VERSION_PORTS) {
        halvex_client_rx_key key{ct, name, 0};
        halvex_client_subscription_initialise_rx(s, &key, status);
    } else {
        // Assigned before the setters below run, since a plain assignment after them would wipe
        // whatever flags they had set. These are the structure's own flags; those read from the
        // record are separate bits and decide which optional parts are taken over.
        s->flags = HALVEX_CLIENT_SUBSCRIPTION_CHANNEL_TYPE_VALID |
                   HALVEX_CLIENT_SUBSCRIPTION_DEVICE_NAME_VALID |
                   HALVEX_CLIENT_SUBSCRIPTION_PORT_VALID | HALVEX_CLIENT_SUBSCRIPTION_STATUS_VALID;
        s->channel_type = ct;
        std::memcpy(s->device_name, name, sizeof name);
        s->port = r.host16_at(at + 48);
        s->rxstatus = status;
        if ((flags & kRecordFlagAddresses) != 0) {
            halvex_endpoint_addresses addresses;
            read_endpoint_addresses(r, at + 52, &addresses);
            halvex_client_subscription_set_addresses(s, &addresses);
        }
        if (head.version >= HALVEX_IPC_VERSION_CONNECTIONS) {
            halvex_client_subscription_set_connections_available(s, r.u8_at(at + 50));
            halvex_client_subscription_set_connections_active(s, r.u8_at(at + 51));
        }
    }
    // Comes after both branches because each of them fills s from the start. The id was decoded in
    // any case but is stored only when the record marks it as present.
    if ((flags & kRecordFlagInstanceId) != 0) {
        halvex_client_subscription_set_instance_id(s, &id);
    }
    return read_result(r);
}

// --- Messages ---------------------------------------------------------------------------------

vel_error_t halvex_ipc_write_send_message(uint8_t* buf, size_t capacity, uint16_t version,
                                          uint16_t seqnum, uint16_t channel_type,
                                          const vel_utime* timeout, const char* destination_name,
                                          uint16_t message_class,
                                          const halvex_vendor_id_t* vendor_id, const void* body,
                                          size_t body_length) {
    // The body limit is checked before the size is computed, and it also bounds the length that
    // put_embedded_head narrows to 16 bits. A null body is accepted if its length is zero.
    if (body_length > HALVEX_MAX_BODY_SIZE || channel_type >= HALVEX_CHANNEL_TYPE_COUNT ||
        (body_length > 0 && body == nullptr)) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    // Control messages carry a timeout and a destination name, the others just their channel type,
    // so the embedded head starts at a different offset. A control message leaves the bytes at
    // offset 10 zero.
    bool control = channel_type == HALVEX_CHANNEL_TYPE_CONTROL;
    size_t head_at = control ? kSendControlHead : kSendMonitoringHead;
    size_t size = head_at + HALVEX_MESSAGE_HEAD_SIZE + body_length;
    vel_wire_writer w(buf, capacity);
    if (begin_message(w, size, version, seqnum, HALVEX_IPC_OPCODE_SEND_MESSAGE,
                      HALVEX_IPC_STATUS_REQUEST)) {
        if (control) {
            // Without a timeout both fields stay zero on the wire, the same as a timeout of zero.
            if (timeout != nullptr) {
                w.host32_at(12, static_cast<uint32_t>(timeout->seconds));
                w.host32_at(16, static_cast<uint32_t>(timeout->microseconds));
            }
            put_text(w, 20, HALVEX_DEVICE_NAME_SIZE, destination_name);
        } else {
            w.host16_at(10, channel_type);
        }
        put_embedded_head(w, head_at, message_class, vendor_id, body_length);
        w.bytes_at(head_at + HALVEX_MESSAGE_HEAD_SIZE, body, body_length);
    }
    return finish(w, size, nullptr);
}

vel_error_t halvex_ipc_write_send_monitoring_message_with_flags(
    uint8_t* buf, size_t capacity, uint16_t version, uint16_t seqnum, uint16_t channel_type,
    uint16_t message_class, const halvex_vendor_id_t* vendor_id, const void* body,
    size_t body_length, uint8_t flags) {
    // Control messages use another layout, with a destination, and go through
    // halvex_ipc_write_send_message. This test comes first, so the control type gives
    // VEL_ERR_INVALIDDATA even when the body is also unacceptable.
    if (channel_type == HALVEX_CHANNEL_TYPE_CONTROL) {
        return VEL_ERR_INVALIDDATA;
    }
    if (body_length > HALVEX_MAX_BODY_SIZE || channel_type >= HALVEX_CHANNEL_TYPE_COUNT ||
        (body_length > 0 && body == nullptr)) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    size_t size = kSendFlaggedHead + HALVEX_MESSAGE_HEAD_SIZE + body_length;
    vel_wire_writer w(buf, capacity);
    if (begin_message(w, size, version, seqnum, HALVEX_IPC_OPCODE_SEND_MONITORING_MESSAGE_WITH_FLAGS,
                      HALVEX_IPC_STATUS_REQUEST)) {
        w.host16_at(10, channel_type);
        w.u8_at(15, flags);
        put_embedded_head(w, kSendFlaggedHead, message_class, vendor_id, body_length);
        w.bytes_at(kSendFlaggedHead + HALVEX_MESSAGE_HEAD_SIZE, body, body_length);
    }
    return finish(w, size, nullptr);
}

// Accepts two opcodes that differ in how they give the source: by name or by a small type number.
// The one not sent stays zero. The head and body handed back point into the datagram, so out must
// not be used once that buffer is reused.
vel_error_t halvex_ipc_read_channel_message(const uint8_t* datagram, size_t length,
                                            halvex_ipc_channel_message* out) {
    std::memset(out, 0, sizeof *out);
    halvex_ipc_head head;
    if (!halvex_ipc_read_head(datagram, length, &head)) {
        return VEL_ERR_INVALIDDATA;
    }
    bool named = head.opcode == HALVEX_IPC_OPCODE_NAMED_CHANNEL_MESSAGE;
    if (!named && head.opcode != HALVEX_IPC_OPCODE_CHANNEL_MESSAGE) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    vel_wire_reader r(datagram, length);
    out->channel_type = r.host16_at(10);
    out->direction = r.host16_at(12);
    size_t head_at = named ? kNamedChannelMessageHead : kChannelMessageHead;
    if (named) {
        copy_text(r, 16, HALVEX_DEVICE_NAME_SIZE, out->source_name, sizeof out->source_name);
    } else {
        // The type sits in the low two bits; a byte of 0x07 gives 3.
        out->source_type = static_cast<uint8_t>(r.u8_at(15) & 0x03);
    }
    // The embedded message's own size is big-endian, unlike the host-order fields around it, and
    // it includes the embedded head. It is checked against the datagram before the pointers and
    // the body length are derived from it, and a misfit wipes the fields already stored.
    uint16_t embedded = r.be16_at(head_at + HALVEX_MESSAGE_HEAD_OFFSET_SIZE);
    if (!r.ok() || !embedded_fits(length, head_at, embedded)) {
        std::memset(out, 0, sizeof *out);
        return VEL_ERR_INVALIDDATA;
    }
    out->head = reinterpret_cast<const halvex_message_head*>(datagram + head_at);
    out->body = datagram + head_at + HALVEX_MESSAGE_HEAD_SIZE;
    out->body_length = static_cast<uint16_t>(embedded - HALVEX_MESSAGE_HEAD_SIZE);
    return VEL_ERR_SUCCESS;
}

// --- Head-only and small requests -------------------------------------------------------------

vel_error_t halvex_ipc_write_head_only(uint8_t* buf, size_t capacity, uint16_t version,
                                       uint16_t seqnum, uint16_t opcode, uint16_t status) {
    vel_wire_writer w(buf, capacity);
    // The return value can be ignored because there is no body to skip: a failure stays in the
    // writer and finish reports it.
    begin_message(w, HALVEX_IPC_HEAD_SIZE, version, seqnum, opcode, status);
    return finish(w, HALVEX_IPC_HEAD_SIZE, nullptr);
}

vel_error_t halvex_ipc_write_set_tx_metering_enabled_request(uint8_t* buf, size_t capacity,
                                                             uint16_t version, uint16_t seqnum,
                                                             int enabled) {
    // The choice travels as one of two opcodes, so the message needs no body.
    return halvex_ipc_write_head_only(
        buf, capacity, version, seqnum,
        enabled != 0 ? HALVEX_IPC_OPCODE_ENABLE_TX_METERING : HALVEX_IPC_OPCODE_DISABLE_TX_METERING,
        HALVEX_IPC_STATUS_REQUEST);
}

// The caller supplies the opcode and status, so the same layout serves different messages. The
// size is fixed whatever the name's length, and a null name gives an empty field.
vel_error_t halvex_ipc_write_device_name(uint8_t* buf, size_t capacity, uint16_t version,
                                         uint16_t seqnum, uint16_t opcode, uint16_t status,
                                         const char* name) {
    vel_wire_writer w(buf, capacity);
    if (begin_message(w, kDeviceNameSize, version, seqnum, opcode, status)) {
        put_text(w, 10, HALVEX_DEVICE_NAME_SIZE, name);
    }
    return finish(w, kDeviceNameSize, nullptr);
}

vel_error_t halvex_ipc_write_set_remote_control_allowed(uint8_t* buf, size_t capacity,
                                                        uint16_t version, uint16_t seqnum,
                                                        uint16_t allowed) {
    vel_wire_writer w(buf, capacity);
    if (begin_message(w, kRemoteControlAllowedSize, version, seqnum,
                      HALVEX_IPC_OPCODE_SET_REMOTE_CONTROL_ALLOWED, HALVEX_IPC_STATUS_REQUEST)) {
        w.host16_at(10, allowed);
    }
    return finish(w, kRemoteControlAllowedSize, nullptr);
}

// Does not look at the head, so the caller must already know that the message carries a device
// name. The buffer has to hold HALVEX_DEVICE_NAME_SIZE bytes and ends up terminated, or empty if
// the field is cut off.
vel_error_t halvex_ipc_read_device_name(const uint8_t* datagram, size_t length, char* name) {
    vel_wire_reader r(datagram, length);
    copy_text(r, 10, HALVEX_DEVICE_NAME_SIZE, name, HALVEX_DEVICE_NAME_SIZE);
    return read_result(r);
}

// The text is at the same offset as a device name but in a larger field, so the buffer needs
// HALVEX_DNS_DOMAIN_NAME_SIZE bytes.
vel_error_t halvex_ipc_read_dns_domain_name(const uint8_t* datagram, size_t length, char* name) {
    vel_wire_reader r(datagram, length);
    copy_text(r, 10, HALVEX_DNS_DOMAIN_NAME_SIZE, name, HALVEX_DNS_DOMAIN_NAME_SIZE);
    return read_result(r);
}

// --- Legacy Metering Addresses ----------------------------------------------------------------

vel_error_t halvex_ipc_legacy_write_metering_addresses(uint8_t* buf, size_t capacity,
                                                       uint16_t version, uint16_t seqnum,
                                                       uint16_t direction, uint32_t count,
                                                       const halvex_subscription_info* infos,
                                                       size_t* size_out) {
    if (count > UINT16_MAX || (count > 0 && infos == nullptr)) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    // A first pass adds up the addresses, because the size must be known before begin_message and
    // the address block starts right after the last entry. Both passes take their counts from
    // legacy_entry_address_count; if they differed, the block would not match the size.
    size_t addresses = 0;
    for (uint32_t i = 0; i < count; ++i) {
        addresses += legacy_entry_address_count(infos[i].addresses.count);
    }
    size_t first_address = kLegacyEntries + kLegacyEntrySize * count;
    size_t size = first_address + kLegacyAddressSize * addresses;
    vel_wire_writer w(buf, capacity);
    if (begin_message(w, size, halvex_ipc_clamp_version(version), seqnum,
                      HALVEX_IPC_OPCODE_LEGACY_METERING_ADDRESSES, HALVEX_IPC_STATUS_EVENT)) {
        w.host16_at(10, HALVEX_CHANNEL_TYPE_METERING);
        w.host16_at(12, direction);
        // These narrowing casts lose nothing: begin_message has already held the whole message to
        // 16 bits, and the offsets written below lie within it.
        w.host16_at(14, static_cast<uint16_t>(count));
        w.host16_at(16, static_cast<uint16_t>(addresses));
        size_t next_address = first_address;
        for (uint32_t i = 0; i < count; ++i) {
            size_t at = kLegacyEntries + kLegacyEntrySize * i;
            uint16_t n = legacy_entry_address_count(infos[i].addresses.count);
            put_instance_id(w, at, at + 8, &infos[i].instance_id);
            w.host16_at(at + 10, n);
            // Counted from the start of the datagram, not of the address block. If the first entry
            // has one address and the second two, the second entry points to first_address +
            // kLegacyAddressSize.
            w.host16_at(at + 12, static_cast<uint16_t>(next_address));
            for (uint16_t k = 0; k < n; ++k) {
                w.bytes_at(next_address, &infos[i].addresses.addresses[k].ipv4, 4);
                w.host16_at(next_address + 4, infos[i].addresses.addresses[k].port);
                next_address += kLegacyAddressSize;
            }
        }
    }
    return finish(w, size, size_out);
}

// Decodes one entry and the addresses it points to. An index past the entry count gives
// VEL_ERR_INVALIDPARAMETER, a cut-off entry or address range VEL_ERR_INVALIDDATA; info is all zero
// in both cases.
vel_error_t halvex_ipc_legacy_read_subscription_address(const uint8_t* datagram, size_t length,
                                                        uint32_t index,
                                                        halvex_subscription_info* info) {
    std::memset(info, 0, sizeof *info);
    vel_wire_reader r(datagram, length);
    uint16_t entries = r.host16_at(14);
    if (!r.ok()) {
        return VEL_ERR_INVALIDDATA;
    }
    if (index >= entries) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    size_t at = kLegacyEntries + kLegacyEntrySize * size_t{index};
    read_instance_id(r, at, at + 8, &info->instance_id);
    uint16_t count = legacy_entry_address_count(r.host16_at(at + 10));
    uint16_t first = r.host16_at(at + 12);
    // The entry names its own address offset, so the full range is checked before an address is
    // read. The id is already stored by then, which is why info is wiped again.
    if (!r.ok() || !r.has(first, kLegacyAddressSize * size_t{count})) {
        std::memset(info, 0, sizeof *info);
        return VEL_ERR_INVALIDDATA;
    }
    info->addresses.count = count;
    // The legacy layout has no mask, so the addresses listed count as valid: a count of 3 gives (1
    // << 3) - 1 = 7, and a count of 0 gives 0.
    info->addresses.valid_mask = static_cast<uint16_t>((1u << count) - 1);
    for (uint16_t k = 0; k < count; ++k) {
        size_t a = first + kLegacyAddressSize * k;
        r.bytes_at(a, &info->addresses.addresses[k].ipv4, 4);
        info->addresses.addresses[k].port = r.host16_at(a + 4);
    }
    return read_result(r);
}
