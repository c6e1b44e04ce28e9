// Metadata payloads and session notifications: the JSON side of the codec.
// Control thread only: everything here allocates.
#include <cstring>

#include "libs/lib_pelix/px_text.h"
#include "libs/transports/vtpv3/vtpv3_pkt.h"
#include "libs/transports/vtpv3/vtpv3_wire_internal.h"
#include "platform/vel_wire.h"

namespace {

// Bit 7 of the first byte of the payload head. The writer stores it as the whole byte, while the
// reader tests this bit alone and ignores the other seven.
constexpr uint8_t kPayloadValid = 0x80;
// Bit 7 of byte 1 of the packet header. The payload reader tests it in the raw packet because the
// cursor carries no parsed header.
constexpr uint8_t kFlagMetadata = 0x80;

// Owns one reference; releases it unless handed on with release().
class JsonRef {
  public:
    // Null is accepted, since json_decref ignores it. A constructor result can therefore be
    // wrapped first and tested through get() afterwards.
    explicit JsonRef(json_t* value = nullptr) : value_(value) {}
    ~JsonRef() { json_decref(value_); }
    // A copy would release the same reference twice, so ownership leaves only through release().
    JsonRef(const JsonRef&) = delete;
    JsonRef& operator=(const JsonRef&) = delete;
    // The pointer is borrowed: it holds only while this object lives, unless the caller takes a
    // reference of its own.
    json_t* get() const { return value_; }
    // Clearing the member first leaves the destructor nothing to release; the caller now owns the
    // reference.
    json_t* release() {
        json_t* v = value_;
        value_ = nullptr;
        return v;
    }

  private:
    json_t* value_;
};

// An integer member that fits the record's 32 bits; anything else is ignored.
bool take_i32(json_t* root, const char* key, int32_t* out) {
    // json_object_get gives null for a missing key or a root that is not an object, and
    // json_is_integer is false for null, so absent and wrongly typed members end the same way. A
    // real such as 1.0 is not an integer either.
    json_t* v = json_object_get(root, key);
    if (!json_is_integer(v)) {
        return false;
    }
    json_int_t i = json_integer_value(v);
    // The range is tested before the narrowing cast: 2147483647 is taken, 2147483648 is refused
    // and leaves *out as it was.
    if (i < INT32_MIN || i > INT32_MAX) {
        return false;
    }
    *out = static_cast<int32_t>(i);
    return true;
}

// Exactly 2 x count digits: px_hex_to_bytes alone would zero-fill a short
// text and ignore a long one.
bool hex_exact(const char* text, uint8_t* out, size_t count) {
    // The length is compared first, so a text of the wrong length never reaches the converter and
    // out stays untouched. An 8-byte prefix needs exactly 16 digits.
    return std::strlen(text) == 2 * count && px_hex_to_bytes(text, out, count) == count;
}

// The helpers log under these fixed names instead of __func__, so messages from each direction
// share one prefix whichever helper reports.
const char* const kGenName = "vtpv3_metadata_body_gen_session_notification";
const char* const kParseName = "vtpv3_metadata_body_parse_session_notification";

// Returns a new reference for the caller to hand on, or nullptr on failure. The three states stay
// distinct in JSON: null for absent, {} for no key, and an object with four members for a key.
// parse_key_info relies on that distinction; index serves only the log.
json_t* key_info_to_json(const vtpv3_pkt_key_info& k, int index) {
    switch (k.status) {
        case VTPV3_KEY_INFO_ABSENT:
            return json_null();
        case VTPV3_KEY_INFO_NO_KEY:
            return json_object();
        case VTPV3_KEY_INFO_PRESENT:
            break;
        default:
            vel_log(vtpv3_log(), VEL_LOGLEVEL_ERROR, "%s: Unknown key info status %d\n", kGenName,
                    static_cast<int>(k.status));
            return nullptr;
    }
    // Two digits for each byte plus the terminating NUL. px_bytes_to_hex is not told the buffer
    // size, so these sizes must follow the fields.
    char nonce[2 * PELIX_MEDIA_NONCE_SIZE + 1];
    char iv[2 * PELIX_MEDIA_IV_PREFIX_SIZE + 1];
    if (px_bytes_to_hex(k.nonce, sizeof k.nonce, nonce) != sizeof k.nonce) {
        vel_log(vtpv3_log(), VEL_LOGLEVEL_ERROR, "%s: Failed to convert nonce to hex string\n",
                kGenName);
        return nullptr;
    }
    if (px_bytes_to_hex(k.iv_prefix, sizeof k.iv_prefix, iv) != sizeof k.iv_prefix) {
        vel_log(vtpv3_log(), VEL_LOGLEVEL_ERROR, "%s: Failed to convert flow IV to hex string\n",
                kGenName);
        return nullptr;
    }
    vel_log(vtpv3_log(), VEL_LOGLEVEL_DEBUG, "%s: nonce = %s\n", kGenName, nonce);
    vel_log(vtpv3_log(), VEL_LOGLEVEL_DEBUG, "%s: flow iv = %s\n", kGenName, iv);
    // From here an early return releases the partly filled object.
    JsonRef o(json_object());
    // The record's text is bounded by its field, whatever it holds.
    const size_t fki_len = strnlen(k.flow_key_id, PELIX_MEDIA_FLOW_KEY_ID_MAX);
    // json_object_set_new takes over the value even when it fails, and reports failure for a null
    // value. One chain therefore also catches a member that could not be created, such as a flow
    // key id that is not valid UTF-8, without leaking.
    if (o.get() == nullptr ||
        json_object_set_new(o.get(), "ski", json_integer(k.session_key_id)) != 0 ||
        json_object_set_new(o.get(), "fki", json_stringn(k.flow_key_id, fki_len)) != 0 ||
        json_object_set_new(o.get(), "non_16", json_string(nonce)) != 0 ||
        json_object_set_new(o.get(), "ivp_8", json_string(iv)) != 0) {
        vel_log(vtpv3_log(), VEL_LOGLEVEL_ERROR, "%s: Failed to create json session %d\n", kGenName,
                index);
        return nullptr;
    }
    return o.release();
}

}  // namespace

// --- Metadata payload ---------------------------------------------------------------------

vel_error_t vtpv3_pkt_write_metadata_payload(vtpv3_pkt_writer writer,
                                             const vtpv3_pkt_metadata_body* body) {
    if (writer == nullptr || body == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    JsonRef root(json_object());
    // json_object_set adds its own reference, so the caller keeps the one it holds on body->body
    // whether the write succeeds or fails.
    if (root.get() == nullptr || body->body == nullptr ||
        json_object_set(root.get(), "b", body->body) != 0) {
        vel_log(vtpv3_log(), VEL_LOGLEVEL_ERROR, "%s: Failed to create json payload object",
                __func__);
        return VEL_ERR_SYSTEM;
    }
    // The has_ flag decides, not the value: t = 0 with has_t set is still written.
    if (body->has_t && json_object_set_new(root.get(), "t", json_integer(body->t)) != 0) {
        vel_log(vtpv3_log(), VEL_LOGLEVEL_ERROR, "%s: Failed to add transmit id", __func__);
        return VEL_ERR_SYSTEM;
    }
    if (body->has_r && json_object_set_new(root.get(), "r", json_integer(body->r)) != 0) {
        vel_log(vtpv3_log(), VEL_LOGLEVEL_ERROR, "%s: Failed to add r", __func__);
        return VEL_ERR_SYSTEM;
    }
    // The first pass, with no buffer, only measures the text. The count excludes any NUL, and the
    // second pass writes none; 0 means the dump failed.
    const size_t text_len = json_dumpb(root.get(), nullptr, 0, JSON_COMPACT);
    if (text_len == 0) {
        vel_log(vtpv3_log(), VEL_LOGLEVEL_ERROR, "%s: Failed to dump payload into packet\n",
                __func__);
        return VEL_ERR_SYSTEM;
    }
    // The length field has 16 bits: 65535 still fits, but 65536 would be stored as 0, so it is
    // refused before anything is written.
    if (text_len > UINT16_MAX) {
        vel_log(vtpv3_log(), VEL_LOGLEVEL_ERROR,
                "%s: Metadata payload (%zu bytes) longer than its length field allows\n", __func__,
                text_len);
        return VEL_ERR_INVALIDPARAMETER;
    }
    // Differences, never sums: nothing here can wrap whatever the cursor holds.
    if (writer->bytes == nullptr || writer->position > writer->length ||
        writer->length - writer->position < VTPV3_METADATA_HEAD_SIZE) {
        vel_log(vtpv3_log(), VEL_LOGLEVEL_ERROR,
                "%s: Unable to write metadaya payload hdr. Pkt buffer too small.", __func__);
        return VEL_ERR_NOMEMORY;
    }
    // The preceding test proved that the head fits, so this subtraction cannot wrap. With length
    // 100 and position 60, the text may take 40 bytes less the head.
    if (writer->length - writer->position - VTPV3_METADATA_HEAD_SIZE < text_len) {
        vel_log(vtpv3_log(), VEL_LOGLEVEL_ERROR,
                "%s: Unable to write metdata payload body. Pkt too small.", __func__);
        return VEL_ERR_NOMEMORY;
    }
    uint8_t* head = writer->bytes + writer->position;
    // The text goes in behind the space kept for the head. A different count from the measured one
    // fails here, with neither the head written nor the position moved, though text bytes may
    // already be in the buffer.
    if (json_dumpb(root.get(), reinterpret_cast<char*>(head + VTPV3_METADATA_HEAD_SIZE), text_len,
                   JSON_COMPACT) != text_len) {
        vel_log(vtpv3_log(), VEL_LOGLEVEL_ERROR, "%s: Failed to dump payload into packet\n",
                __func__);
        return VEL_ERR_SYSTEM;
    }
    // The head is the valid byte, a zero byte and the big-endian text length: 300 bytes of text
    // give 0x80 0x00 0x01 0x2C.
    head[0] = kPayloadValid;
    head[1] = 0;
    vel_store_be16(head + 2, static_cast<uint16_t>(text_len));
    // The position moves only once head and text are complete, so after a failure the cursor still
    // stands where the payload would have begun.
    writer->position += VTPV3_METADATA_HEAD_SIZE + text_len;
    return VEL_ERR_SUCCESS;
}

// Finds the payload from the head length in the packet, not from the cursor, which only has to
// show that the header was read. On success out->body is a reference the caller must release with
// vtpv3_pkt_free_metadata_body or an equivalent decref; on failure it is null.
vel_error_t vtpv3_pkt_read_metadata_payload(vtpv3_pkt_reader reader, vtpv3_pkt_metadata_body* out) {
    if (reader == nullptr || out == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    *out = vtpv3_pkt_metadata_body{};
    // A position short of the header size means that the header has not been read. The length test
    // also keeps the reads of bytes 1 and 3 inside the packet.
    if (reader->position < VTPV3_PKT_HDR_SIZE || reader->bytes == nullptr ||
        reader->length < VTPV3_PKT_HDR_SIZE) {
        vel_log(vtpv3_log(), VEL_LOGLEVEL_ERROR, "%s: Need to have read packet header first\n",
                __func__);
        return VEL_ERR_INVALIDSTATE;
    }
    const uint8_t* p = reader->bytes;
    if ((p[1] & kFlagMetadata) == 0) {
        vel_log(vtpv3_log(), VEL_LOGLEVEL_ERROR,
                "%s: Attempting to parse metadata in non-metadata packet\n", __func__);
        return VEL_ERR_INVALIDSTATE;
    }
    // Byte 3 counts 32-bit words: 4 gives 16 bytes, 6 gives 24. Using it skips any header
    // extension without having to interpret it.
    const uint64_t h = 4u * uint64_t{p[3]};
    // The upper bound keeps the next subtraction from wrapping.
    if (h < VTPV3_PKT_HDR_SIZE || h > reader->length) {
        vel_log(vtpv3_log(), VEL_LOGLEVEL_ERROR, "%s: Short pkt - incomplete packet headers\n",
                __func__);
        return VEL_ERR_INVALIDDATA;
    }
    if (reader->length - h < VTPV3_METADATA_HEAD_SIZE) {
        vel_log(vtpv3_log(), VEL_LOGLEVEL_ERROR,
                "%s: Short pkt - incomplete metadata payload header\n", __func__);
        return VEL_ERR_INVALIDDATA;
    }
    const uint8_t* head = p + h;
    if ((head[0] & kPayloadValid) == 0) {
        vel_log(vtpv3_log(), VEL_LOGLEVEL_ERROR, "%s: Metadata payload valid flag not set\n",
                __func__);
        return VEL_ERR_INVALIDDATA;
    }
    // The position is set outright, not advanced. A failure after this point leaves the cursor
    // beyond the payload head.
    reader->position = h + VTPV3_METADATA_HEAD_SIZE;
    const uint64_t text_len = vel_load_be16(head + 2);
    // The head was shown to fit, so the difference cannot wrap. Bytes beyond the declared length
    // are tolerated and left unread.
    if (reader->length - reader->position < text_len) {
        vel_log(vtpv3_log(), VEL_LOGLEVEL_ERROR, "%s: Short pkt - incomplete metadata payload\n",
                __func__);
        return VEL_ERR_INVALIDDATA;
    }
    const char* text = reinterpret_cast<const char*>(head + VTPV3_METADATA_HEAD_SIZE);
    // The minimum of 2 must come first: with length 0 the index text_len - 1 would wrap.
    // Whitespace around the braces is refused, although JSON itself would allow it.
    if (text_len < 2 || text[0] != '{' || text[text_len - 1] != '}') {
        vel_log(vtpv3_log(), VEL_LOGLEVEL_ERROR, "%s: Invalid json payload object\n", __func__);
        return VEL_ERR_INVALIDDATA;
    }
    // The text counts as consumed before it is parsed, so malformed JSON still leaves the cursor
    // behind the payload.
    reader->position += text_len;
    json_error_t error;
    // The text has no terminating NUL, so it is parsed by length.
    JsonRef root(json_loadb(text, text_len, 0, &error));
    if (root.get() == nullptr) {
        vel_log(vtpv3_log(), VEL_LOGLEVEL_ERROR, "%s: Failed to parse json payload: %s\n", __func__,
                error.text);
        return VEL_ERR_INVALIDDATA;
    }
    // A borrowed pointer into root. A member "b" that is JSON null is still found and accepted;
    // only a missing one fails.
    json_t* b = json_object_get(root.get(), "b");
    if (b == nullptr) {
        vel_log(vtpv3_log(), VEL_LOGLEVEL_ERROR, "%s: Failed to parse body field\n", __func__);
        return VEL_ERR_SYSTEM;
    }
    // The extra reference keeps the body alive when root releases the rest of the tree on return.
    out->body = json_incref(b);
    // Both members are optional: one that is missing, of another type or out of range leaves its
    // flag and value at 0 and does not fail the read.
    out->has_t = take_i32(root.get(), "t", &out->t) ? 1 : 0;
    out->has_r = take_i32(root.get(), "r", &out->r) ? 1 : 0;
    return VEL_ERR_SUCCESS;
}

// Releases the reference handed out by vtpv3_pkt_read_metadata_payload; null is accepted, as after
// a failed read.
void vtpv3_pkt_free_metadata_body(json_t* body) {
    json_decref(body);
}

// --- Session notification -----------------------------------------------------------------

vel_error_t vtpv3_pkt_write_payload_session_notification(
    vtpv3_pkt_writer writer, const vtpv3_pkt_session_notification* notification) {
    if (writer == nullptr || notification == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    // Builds the payload from the inside out. A slot without a key followed by an absent one ends
    // up as {"b":{"skn":{"k":[{},null]}}}.
    JsonRef keys(json_array());
    if (keys.get() == nullptr) {
        vel_log(vtpv3_log(), VEL_LOGLEVEL_ERROR, "%s: Failed to create key_info array\n", kGenName);
        return VEL_ERR_SYSTEM;
    }
    // The place in the array is the slot number, so an absent slot must still be appended as null;
    // skipping it would shift the later ones.
    for (size_t i = 0; i < VTPV3_KEY_INFO_COUNT; ++i) {
        json_t* entry = key_info_to_json(notification->keys[i], static_cast<int>(i));
        if (entry == nullptr) {
            return VEL_ERR_SYSTEM;
        }
        // The append takes over entry even when it fails, so there is nothing to release here.
        if (json_array_append_new(keys.get(), entry) != 0) {
            vel_log(vtpv3_log(), VEL_LOGLEVEL_ERROR,
                    "%s: Failed to add session %d to key info array\n", kGenName,
                    static_cast<int>(i));
            return VEL_ERR_SYSTEM;
        }
    }
    JsonRef k(json_object());
    // json_object_set adds a reference, and the JsonRef still drops its own; the same holds for
    // the body below.
    if (k.get() == nullptr || json_object_set(k.get(), "k", keys.get()) != 0) {
        vel_log(vtpv3_log(), VEL_LOGLEVEL_ERROR, "%s: Failed to create key info object\n",
                kGenName);
        return VEL_ERR_SYSTEM;
    }
    JsonRef body(json_object());
    if (body.get() == nullptr || json_object_set(body.get(), "skn", k.get()) != 0) {
        vel_log(vtpv3_log(), VEL_LOGLEVEL_ERROR, "%s: Failed to create metadata body object\n",
                kGenName);
        return VEL_ERR_SYSTEM;
    }
    vtpv3_pkt_metadata_body record{};
    // Borrowed: body outlives the call below, which takes its own reference. has_t and has_r stay
    // 0, so neither member is written.
    record.body = body.get();
    return vtpv3_pkt_write_metadata_payload(writer, &record);
}

namespace {

// The reverse of key_info_to_json. It writes straight into out, so a failure can leave the status
// PRESENT with only some fields filled; the public reader resets the whole record in that case.
vel_error_t parse_key_info(json_t* entry, int index, vtpv3_pkt_key_info* out) {
    // Null has to be told apart before the test for a missing key: applying ABSENT keeps the
    // slot's parameters, while NO_KEY clears them.
    if (json_is_null(entry)) {
        out->status = VTPV3_KEY_INFO_ABSENT;
        return VEL_ERR_SUCCESS;
    }
    // This may run before the type check because json_object_get returns null for anything but an
    // object.
    json_t* ski_value = json_object_get(entry, "ski");
    // Not an object, an empty one, or one without a key id: the slot has no key.
    if (!json_is_object(entry) || json_object_size(entry) == 0 || ski_value == nullptr ||
        json_is_null(ski_value)) {
        out->status = VTPV3_KEY_INFO_NO_KEY;
        return VEL_ERR_SUCCESS;
    }
    json_int_t ski = 0;
    const char* fki = nullptr;
    const char* nonce = nullptr;
    const char* ivp = nullptr;
    // Fails when a member is missing or has the wrong type; extra members are ignored. The strings
    // belong to entry and must be copied out before the tree is released.
    if (json_unpack(entry, "{s:I, s:s, s:s, s:s}", "ski", &ski, "fki", &fki, "non_16", &nonce,
                    "ivp_8", &ivp) != 0) {
        vel_log(vtpv3_log(), VEL_LOGLEVEL_ERROR, "%s: Failed to unpack key_info entry %d\n",
                kParseName, index);
        return VEL_ERR_INVALIDDATA;
    }
    out->status = VTPV3_KEY_INFO_PRESENT;
    // jansson refuses NUL inside strings unless asked, so strlen is the length.
    if (std::strlen(fki) > PELIX_MEDIA_FLOW_KEY_ID_MAX) {
        vel_log(vtpv3_log(), VEL_LOGLEVEL_ERROR, "%s: Flow Key ID string exceeds max length\n",
                kParseName);
        return VEL_ERR_INVALIDDATA;
    }
    // Clearing first pads a shorter id with zeros, and the code that reads the field bounds it
    // with strnlen.
    std::memset(out->flow_key_id, 0, sizeof out->flow_key_id);
    std::memcpy(out->flow_key_id, fki, std::strlen(fki));
    if (!hex_exact(ivp, out->iv_prefix, sizeof out->iv_prefix)) {
        vel_log(vtpv3_log(), VEL_LOGLEVEL_ERROR,
                "%s: Failed to convert IV hex str '%.64s' to bytes\n", kParseName, ivp);
        return VEL_ERR_INVALIDDATA;
    }
    if (!hex_exact(nonce, out->nonce, sizeof out->nonce)) {
        vel_log(vtpv3_log(), VEL_LOGLEVEL_ERROR,
                "%s: Failed to convert nonce hex str '%.64s' to bytes\n", kParseName, nonce);
        return VEL_ERR_INVALIDDATA;
    }
    // Keeps the low eight bits: 258 is stored as 2.
    out->session_key_id = static_cast<uint8_t>(ski & 0xFF);
    return VEL_ERR_SUCCESS;
}

// NOTFOUND, without a log line, means that the metadata carries no notification at all;
// INVALIDDATA means that it has one that is malformed.
vel_error_t parse_session_notification(json_t* body, vtpv3_pkt_session_notification* out) {
    json_t* skn = json_object_get(body, "skn");
    if (skn == nullptr) {
        return VEL_ERR_NOTFOUND;
    }
    json_t* keys = json_object_get(skn, "k");
    if (keys == nullptr || !json_is_array(keys)) {
        vel_log(vtpv3_log(), VEL_LOGLEVEL_ERROR, "%s: Unable to unpack body\n", kParseName);
        return VEL_ERR_INVALIDDATA;
    }
    const size_t n = json_array_size(keys);
    // A different count is only warned about. Surplus entries are ignored, and slots without an
    // entry keep the value the caller reset them to.
    if (n != VTPV3_KEY_INFO_COUNT) {
        vel_log(vtpv3_log(), VEL_LOGLEVEL_WARNING,
                "%s: Session notification msg has %d key infos, expected %d.\n", kParseName,
                vtpv3_wire::log_int(n), static_cast<int>(VTPV3_KEY_INFO_COUNT));
    }
    for (size_t i = 0; i < n && i < VTPV3_KEY_INFO_COUNT; ++i) {
        vel_error_t err =
            parse_key_info(json_array_get(keys, i), static_cast<int>(i), &out->keys[i]);
        if (err != VEL_ERR_SUCCESS) {
            return err;
        }
    }
    return VEL_ERR_SUCCESS;
}

}  // namespace

vel_error_t vtpv3_pkt_read_payload_session_notification(vtpv3_pkt_reader reader,
                                                        vtpv3_pkt_session_notification* out) {
    if (reader == nullptr || out == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    *out = vtpv3_pkt_session_notification{};
    vtpv3_pkt_metadata_body metadata{};
    vel_error_t err = vtpv3_pkt_read_metadata_payload(reader, &metadata);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    // Takes over the reference from the read, so each return below releases it. out holds copies
    // and does not depend on the tree.
    JsonRef body(metadata.body);
    err = parse_session_notification(body.get(), out);
    if (err != VEL_ERR_SUCCESS) {
        // Half a notification is none: a caller that applies it anyway changes nothing.
        *out = vtpv3_pkt_session_notification{};
    }
    return err;
}

// Takes a whole datagram and checks, in order, the sender, the header, the stream and the payload.
// Past the null check, out is reset first, so a refusal at any stage leaves an empty notification.
vel_error_t vtpv3_read_flow_session_notification__control(const uint8_t* bytes, size_t length,
                                                          const vel_sockaddr* source,
                                                          const vel_sockaddr* transmitter,
                                                          uint16_t stream_id,
                                                          vtpv3_pkt_session_notification* out) {
    if (bytes == nullptr || source == nullptr || transmitter == nullptr || out == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    *out = vtpv3_pkt_session_notification{};
    // Without a known IPv4 transmitter there is nothing to compare the source with, so the
    // datagram is refused before it is parsed.
    if (transmitter->family != VEL_AF_INET || transmitter->in.addr == 0) {
        return VEL_ERR_INVALIDSTATE;
    }
    // The family is tested before the IPv4 fields are read. Address and port must both match: the
    // right host on another port is refused too.
    if (source->family != VEL_AF_INET || source->in.addr != transmitter->in.addr ||
        source->in.port != transmitter->in.port) {
        vel_log(vtpv3_log(), VEL_LOGLEVEL_WARNING,
                "%s: Ignoring a session notification from outside the flow's transmitter\n",
                __func__);
        return VEL_ERR_ACCES;
    }
    // The cursor lives on this stack and refers to the caller's bytes. Reading the header moves it
    // off 0, which the payload reader demands.
    vtpv3_pkt_read_cursor cursor{bytes, length, 0};
    vtpv3_pkt_reader reader = nullptr;
    vtpv3_pkt_read_init(&reader, &cursor);
    vtpv3_pkt_hdr hdr{};
    vel_error_t err = vtpv3_pkt_read_pkt_hdr(reader, &hdr);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    // One address and port can carry several streams, so the stream id must match as well before
    // the keys count for this flow.
    if (!hdr.metadata || hdr.stream_id != stream_id) {
        vel_log(vtpv3_log(), VEL_LOGLEVEL_WARNING,
                "%s: Ignoring metadata of stream %u (flags %u) on a flow of stream %u\n", __func__,
                hdr.stream_id, hdr.metadata, stream_id);
        return VEL_ERR_INVALIDDATA;
    }
    return vtpv3_pkt_read_payload_session_notification(reader, out);
}

// PRESENT replaces a slot whole, NO_KEY clears it and ABSENT leaves it alone. With {null, {}} as
// the received entries, slot0 keeps its parameters and slot1 is emptied. A null slot pointer is
// skipped.
void vtpv3_session_notification_apply(const vtpv3_pkt_session_notification* notification,
                                      pelix_media_session_params_aes256_t* slot0,
                                      pelix_media_session_params_aes256_t* slot1) {
    if (notification == nullptr) {
        return;
    }
    // The order here ties keys[0] to slot0 and keys[1] to slot1, matching the array order on the
    // wire.
    pelix_media_session_params_aes256_t* slots[VTPV3_KEY_INFO_COUNT] = {slot0, slot1};
    for (size_t i = 0; i < VTPV3_KEY_INFO_COUNT; ++i) {
        const vtpv3_pkt_key_info& k = notification->keys[i];
        pelix_media_session_params_aes256_t* slot = slots[i];
        if (slot == nullptr) {
            continue;
        }
        if (k.status == VTPV3_KEY_INFO_PRESENT) {
            *slot = pelix_media_session_params_aes256_t{};
            slot->session_key_id = k.session_key_id;
            // Only the text is copied, without a NUL; the reset just above supplies the zeros
            // after it and removes what was left of a longer old id.
            std::memcpy(slot->flow_key_id, k.flow_key_id,
                        strnlen(k.flow_key_id, PELIX_MEDIA_FLOW_KEY_ID_MAX));
            std::memcpy(slot->nonce.bytes, k.nonce, sizeof k.nonce);
            std::memcpy(slot->iv_prefix, k.iv_prefix, sizeof k.iv_prefix);
        } else if (k.status == VTPV3_KEY_INFO_NO_KEY) {
            *slot = pelix_media_session_params_aes256_t{};
        }
    }
}
