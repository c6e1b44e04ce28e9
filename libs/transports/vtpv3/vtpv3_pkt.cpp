// Packet and back-channel heads, the codec's logger and the metadata mailbox.
#include "libs/transports/vtpv3/vtpv3_pkt.h"

#include <cstring>

#include "libs/transports/vtpv3/vtpv3_wire_internal.h"
#include "platform/vel_wire.h"

namespace {

// Relaxed: the logger is set once before use, and only the control thread logs.
std::atomic<_vel_log*> g_log{nullptr};

// The two kFlag masks apply to byte 1 and the two kByte2 masks to byte 2, so the 0x80 that occurs
// in both pairs marks two separate bits.
constexpr uint8_t kFlagMetadata = 0x80;
constexpr uint8_t kFlagExtension = 0x40;
constexpr uint8_t kByte2Flag = 0x80;
constexpr uint8_t kByte2Query = 0x20;

}  // namespace

// The relaxed store hands over the pointer but orders nothing written to the logger before it, so
// the logger must be ready and visible to the control thread by other means.
void vtpv3_set_log(_vel_log* log) {
    g_log.store(log, std::memory_order_relaxed);
}

_vel_log* vtpv3_log() {
    return g_log.load(std::memory_order_relaxed);
}

// Only the position is reset. The buffer pointer and capacity stay as the caller set them and are
// first checked by the header writers; calling this again on the same cursor rewinds it for
// another packet.
vel_error_t vtpv3_pkt_write_init(vtpv3_pkt_writer* writer, vtpv3_pkt_write_cursor* cursor) {
    if (writer == nullptr || cursor == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    cursor->position = 0;
    *writer = cursor;
    return VEL_ERR_SUCCESS;
}

vel_error_t vtpv3_pkt_read_init(vtpv3_pkt_reader* reader, vtpv3_pkt_read_cursor* cursor) {
    if (reader == nullptr || cursor == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    cursor->position = 0;
    *reader = cursor;
    return VEL_ERR_SUCCESS;
}

// --- Packet header ------------------------------------------------------------------------

vel_error_t vtpv3_pkt_write_pkt_hdr(vtpv3_pkt_writer writer, const vtpv3_pkt_hdr* hdr) {
    if (writer == nullptr || hdr == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    // The header goes to offset 0 whatever the position, so a second call on the same cursor would
    // overwrite the first header.
    if (writer->position != 0) {
        vel_log(vtpv3_log(), VEL_LOGLEVEL_ERROR,
                "%s: VTPv3 packet header must be the first header\n", __func__);
        return VEL_ERR_INVALIDPARAMETER;
    }
    // This one test covers the eight bytes stored below; with the position known to be 0, the
    // whole capacity is available.
    if (writer->length < VTPV3_PKT_HDR_SIZE || writer->bytes == nullptr) {
        vel_log(vtpv3_log(), VEL_LOGLEVEL_ERROR, "%s: Packet buffer is too small\n", __func__);
        return VEL_ERR_INVALIDPARAMETER;
    }
    uint8_t* p = writer->bytes;
    p[0] = VTPV3_VERSION;
    // Any nonzero field sets its bit: metadata alone gives 0x80, both fields give 0xC0.
    p[1] = static_cast<uint8_t>((hdr->metadata ? kFlagMetadata : 0) |
                                (hdr->extension ? kFlagExtension : 0));
    p[2] = hdr->byte2_flag ? kByte2Flag : 0;
    p[3] = VTPV3_PKT_HDR_WORDS;
    vel_store_be16(p + 4, hdr->stream_id);
    vel_store_be16(p + 6, hdr->sequence);
    // Moved only once the header is complete, so a refused call leaves the position as it was.
    writer->position = VTPV3_PKT_HDR_SIZE;
    return VEL_ERR_SUCCESS;
}

vel_error_t vtpv3_pkt_read_pkt_hdr(vtpv3_pkt_reader reader, vtpv3_pkt_hdr* hdr) {
    if (reader == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    if (reader->position != 0) {
        vel_log(vtpv3_log(), VEL_LOGLEVEL_ERROR, "%s: Packet header must be the first header read",
                __func__);
        return VEL_ERR_INVALIDSTATE;
    }
    if (reader->bytes == nullptr || reader->length < VTPV3_PKT_HDR_SIZE) {
        vel_log(vtpv3_log(), VEL_LOGLEVEL_ERROR,
                "%s: Short packet: incomplete packet header (%d)\n", __func__,
                vtpv3_wire::log_int(reader->length));
        return VEL_ERR_INVALIDDATA;
    }
    const uint8_t* p = reader->bytes;
    // Byte 3 counts 32-bit words: 2 means 8 bytes, and the largest value, 255, means 1020. A
    // 10-byte datagram that declares 3 words (12 bytes) is refused here.
    const uint64_t total = 4u * uint64_t{p[3]};
    if (reader->length < total) {
        vel_log(vtpv3_log(), VEL_LOGLEVEL_ERROR,
                "%s: Pkt buffer (%d) shorter than total pkt hdr len (%d)\n", __func__,
                vtpv3_wire::log_int(reader->length), vtpv3_wire::log_int(total));
        return VEL_ERR_INVALIDDATA;
    }
    // A length below the 8 bytes just read would put the payload inside them.
    if (p[3] < VTPV3_PKT_HDR_WORDS) {
        vel_log(vtpv3_log(), VEL_LOGLEVEL_ERROR,
                "%s: Pkt hdr len (%d words) below the minimum (%d words)\n", __func__, p[3],
                VTPV3_PKT_HDR_WORDS);
        return VEL_ERR_INVALIDDATA;
    }
    if (p[0] != VTPV3_VERSION) {
        vel_log(vtpv3_log(), VEL_LOGLEVEL_ERROR, "%s: Invalid VTP version (%d)\n", __func__, p[0]);
        return VEL_ERR_INVALIDDATA;
    }
    // Filled only after the checks have passed, so a refused packet leaves the caller's struct
    // untouched.
    if (hdr != nullptr) {
        hdr->metadata = (p[1] & kFlagMetadata) ? 1 : 0;
        hdr->extension = (p[1] & kFlagExtension) ? 1 : 0;
        hdr->byte2_flag = (p[2] & kByte2Flag) ? 1 : 0;
        hdr->stream_id = vel_load_be16(p + 4);
        hdr->sequence = vel_load_be16(p + 6);
    }
    // The position becomes 8 whatever length byte 3 declares: a 3-word header also leaves it at 8,
    // not 12.
    reader->position = VTPV3_PKT_HDR_SIZE;
    return VEL_ERR_SUCCESS;
}

// --- Back channel -------------------------------------------------------------------------

vel_error_t vtpv3_pkt_back_channel_write_hdr(vtpv3_pkt_writer writer,
                                             const vtpv3_pkt_back_channel_hdr* hdr) {
    if (writer == nullptr || hdr == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    if (writer->position != 0) {
        vel_log(vtpv3_log(), VEL_LOGLEVEL_ERROR,
                "%s: Back channel packet header must be the first header\n", __func__);
        return VEL_ERR_INVALIDPARAMETER;
    }
    if (writer->length < VTPV3_BACK_CHANNEL_HDR_SIZE || writer->bytes == nullptr) {
        vel_log(vtpv3_log(), VEL_LOGLEVEL_ERROR, "%s: Packet buffer is too small\n", __func__);
        return VEL_ERR_INVALIDPARAMETER;
    }
    // The defaults are the bytes the types share, and each case changes only the one that differs.
    // Bytes 1 to 3 come out as 0, 0, 0 for a keepalive, 0, 0x20, 2 for a query and 0x80, 0, 2 for
    // metadata.
    uint8_t b1 = 0;
    uint8_t b2 = 0;
    uint8_t b3 = VTPV3_PKT_HDR_WORDS;
    switch (hdr->type) {
        case VTPV3_BACK_CHANNEL_KEEPALIVE:
            b3 = 0;  // a keepalive is told apart by bytes 1 to 3 all zero
            break;
        case VTPV3_BACK_CHANNEL_SKEY_QUERY:
            b2 = kByte2Query;
            break;
        case VTPV3_BACK_CHANNEL_METADATA:
            b1 = kFlagMetadata;
            break;
        // Also catches VTPV3_BACK_CHANNEL_UNKNOWN. The type is settled before the first store, so
        // a refusal leaves the buffer unchanged.
        default:
            vel_log(vtpv3_log(), VEL_LOGLEVEL_ERROR, "%s: Unknown back channel pkt type %d\n",
                    __func__, static_cast<int>(hdr->type));
            return VEL_ERR_INVALIDPARAMETER;
    }
    uint8_t* p = writer->bytes;
    p[0] = VTPV3_VERSION;
    p[1] = b1;
    p[2] = b2;
    p[3] = b3;
    vel_store_be16(p + 4, hdr->stream_id);
    vel_store_be16(p + 6, hdr->value);
    writer->position = VTPV3_BACK_CHANNEL_HDR_SIZE;
    return VEL_ERR_SUCCESS;
}

vel_error_t vtpv3_pkt_back_channel_read_hdr(vtpv3_pkt_reader reader,
                                            vtpv3_pkt_back_channel_hdr* hdr) {
    if (reader == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    if (reader->position != 0) {
        vel_log(vtpv3_log(), VEL_LOGLEVEL_ERROR,
                "%s: Back channel header must be the first header read", __func__);
        return VEL_ERR_INVALIDSTATE;
    }
    if (reader->bytes == nullptr || reader->length < VTPV3_BACK_CHANNEL_HDR_SIZE) {
        vel_log(vtpv3_log(), VEL_LOGLEVEL_ERROR,
                "%s: Short packet: incomplete back channel header (%d)\n", __func__,
                vtpv3_wire::log_int(reader->length));
        return VEL_ERR_INVALIDDATA;
    }
    const uint8_t* p = reader->bytes;
    const uint64_t total = 4u * uint64_t{p[3]};
    if (reader->length < total) {
        vel_log(vtpv3_log(), VEL_LOGLEVEL_ERROR, "%s: Pkt buffer (%d) shorter than pkt len (%d)\n",
                __func__, vtpv3_wire::log_int(reader->length), vtpv3_wire::log_int(total));
        return VEL_ERR_INVALIDDATA;
    }
    // A keepalive declares zero words, which passes the length test above (total is 0) but would
    // fail the minimum below, hence the exemption. A zero length with any bit set in byte 1 or 2
    // is still refused.
    const bool keepalive = p[1] == 0 && p[2] == 0 && p[3] == 0;
    if (!keepalive && p[3] < VTPV3_PKT_HDR_WORDS) {
        vel_log(vtpv3_log(), VEL_LOGLEVEL_ERROR,
                "%s: Pkt len (%d words) below the minimum (%d words)\n", __func__, p[3],
                VTPV3_PKT_HDR_WORDS);
        return VEL_ERR_INVALIDDATA;
    }
    if (p[0] != VTPV3_VERSION) {
        vel_log(vtpv3_log(), VEL_LOGLEVEL_ERROR, "%s: Invalid VTP version (%d)\n", __func__, p[0]);
        return VEL_ERR_INVALIDDATA;
    }
    // The type stays unknown, and the call still succeeds, when neither flag is set, as with bytes
    // 3, 0, 0, 2. Callers must therefore check the type as well as the result.
    uint32_t type = VTPV3_BACK_CHANNEL_UNKNOWN;
    if (keepalive) {
        type = VTPV3_BACK_CHANNEL_KEEPALIVE;
    } else if (p[2] & kByte2Query) {
        // The query bit is tested first, so a packet with both bits set is reported as a query and
        // its metadata flag only causes a warning.
        if (p[1] & kFlagMetadata) {
            vel_log(vtpv3_log(), VEL_LOGLEVEL_WARNING,
                    "%s: Ignoring unexpected metadata in skey update query\n", __func__);
        }
        type = VTPV3_BACK_CHANNEL_SKEY_QUERY;
    } else if (p[1] & kFlagMetadata) {
        type = VTPV3_BACK_CHANNEL_METADATA;
    }
    if (hdr != nullptr) {
        hdr->type = type;
        hdr->stream_id = vel_load_be16(p + 4);
        hdr->value = vel_load_be16(p + 6);
    }
    reader->position = VTPV3_BACK_CHANNEL_HDR_SIZE;
    return VEL_ERR_SUCCESS;
}

// --- Metadata mailbox ---------------------------------------------------------------------

vel_error_t vtpv3_metadata_mailbox_post__processing(vtpv3_metadata_mailbox* mailbox,
                                                    const uint8_t* bytes, size_t length,
                                                    const vel_sockaddr* source) {
    if (mailbox == nullptr || bytes == nullptr || source == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    // Tested before the state, so an oversized datagram gives MSGSIZE even while the mailbox is
    // full and isn't counted as dropped. 1500 bytes fit, 1501 do not.
    if (length > sizeof mailbox->bytes) {
        return VEL_ERR_MSGSIZE;
    }
    // The acquire pairs with the release store in vtpv3_metadata_mailbox_release__control: once 0
    // is seen, the control thread has finished with the old datagram and the copy below cannot
    // overwrite bytes still being read.
    if (mailbox->state.load(std::memory_order_acquire) != 0) {
        // A separate load and store suffice because a single thread writes the counter; with two
        // posting threads, increments could be lost.
        mailbox->dropped.store(mailbox->dropped.load(std::memory_order_relaxed) + 1,
                               std::memory_order_relaxed);
        return VEL_ERR_TRYAGAIN;
    }
    std::memcpy(mailbox->bytes, bytes, length);
    mailbox->length = length;
    mailbox->source = *source;
    // Must stay last: the release order makes the bytes, length and source visible to the thread
    // that reads 1. Set earlier, it would let the control thread read a half-written datagram.
    mailbox->state.store(1, std::memory_order_release);
    return VEL_ERR_SUCCESS;
}

// Hands out pointers into the mailbox itself and leaves the state at 1, so repeated calls give the
// same datagram and later posts are refused until the release. On false the outputs are not
// written.
bool vtpv3_metadata_mailbox_peek__control(vtpv3_metadata_mailbox* mailbox, const uint8_t** bytes,
                                          size_t* length, const vel_sockaddr** source) {
    if (mailbox == nullptr || bytes == nullptr || length == nullptr || source == nullptr ||
        mailbox->state.load(std::memory_order_acquire) != 1) {
        return false;
    }
    *bytes = mailbox->bytes;
    *length = mailbox->length;
    *source = &mailbox->source;
    return true;
}

// Ends the use of the pointers that the peek gave out, since the next post may overwrite what they
// point to. Anything needed longer must be copied first.
void vtpv3_metadata_mailbox_release__control(vtpv3_metadata_mailbox* mailbox) {
    if (mailbox != nullptr) {
        mailbox->state.store(0, std::memory_order_release);
    }
}
