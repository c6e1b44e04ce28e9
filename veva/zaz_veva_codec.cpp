/*
 * Converts between datagrams in big-endian wire form and the device model's records: limits,
 * properties, rate and encoding lists, flow configurations and flow keys. Readers first build a
 * view cut to the smaller of the length field and the received size, and check offsets and counts
 * against it before using them. Writers work out the final length, refuse a packet without room,
 * fill the body and set the length field last. They leave the other head fields alone, so the head
 * has to be written before the body, or with the final length. Transmit and receive flows share
 * templates, with overloads on the configuration type supplying what differs.
 */
#include <cstring>

#include "platform/vel_log.h"
#include "platform/vel_util.h"
#include "veva/zaz_veva.h"

namespace {

struct OpcodeName {
    uint16_t opcode;
    const char* name;
};

// The opcodes without a text (SET_SRATE, GET_CURR_SRATE and the others) are
// left out on purpose: logs show them as "???".
constexpr OpcodeName kOpcodeNames[] = {
    {ZAZ_VEVA_RESET, "RESET"},
    {ZAZ_VEVA_GET_PROPS, "GET_PROPS"},
    {ZAZ_VEVA_SET_IPV4_ADDR, "SET_IPV4_ADDR"},
    {ZAZ_VEVA_GET_IPV4_ADDRS, "GET_IPV4_ADDRS"},
    {ZAZ_VEVA_SET_IO_LOOPBACK, "SET_IO_LOOPBACK"},
    {ZAZ_VEVA_GET_IO_LOOPBACK, "GET_IO_LOOPBACK"},
    {ZAZ_VEVA_GET_LIMITS, "GET_LIMITS"},
    {ZAZ_VEVA_GET_PAYLOAD_LIMITS, "GET_PAYLOAD_LIMITS"},
    {ZAZ_VEVA_GET_SRATE, "GET_SRATE"},
    {ZAZ_VEVA_FLOW_GROUP_ENCRYPTION_KEY_UPDATE, "FLOW_GROUP_ENCRYPTION_KEY_UPDATE"},
    {ZAZ_VEVA_SET_RX_SRATE, "SET_RX_SRATE"},
    {ZAZ_VEVA_SET_RX_LOOPBACK, "SET_RX_LOOPBACK"},
    {ZAZ_VEVA_SET_RX_AES67_OPTS, "SET_RX_AES67_OPTS"},
    {ZAZ_VEVA_AVAIL_RX_ENCS, "AVAIL_RX_ENCS"},
    {ZAZ_VEVA_ALL_AVAIL_RX_ENCS, "ALL_AVAIL_RX_ENCS"},
    {ZAZ_VEVA_AVAIL_TX_ENCS, "AVAIL_TX_ENCS"},
    {ZAZ_VEVA_RX_REPLACE_MAP, "RX_REPLACE_MAP"},
    {ZAZ_VEVA_RX_INVL_BUNDLE, "RX_INVL_BUNDLE"},
    {ZAZ_VEVA_INVL_ALL_BUNDLES, "INVL_ALL_BUNDLES"},
    {ZAZ_VEVA_RX_INIT_BUNDLES, "RX_INIT_BUNDLES"},
    {ZAZ_VEVA_RX_SET_ADDR_BUNDLE, "RX_SET_ADDR_BUNDLE"},
    {ZAZ_VEVA_RX_GET_BUNDLES, "RX_GET_BUNDLES"},
    {ZAZ_VEVA_TX_REPLACE_MAP, "TX_REPLACE_MAP"},
    {ZAZ_VEVA_TX_INVL_BUNDLE, "TX_INVL_BUNDLE"},
    {ZAZ_VEVA_TX_INVL_ALL_BUNDLES, "TX_INVL_ALL_BUNDLES"},
    {ZAZ_VEVA_TX_INIT_BUNDLES, "TX_INIT_BUNDLES"},
    {ZAZ_VEVA_TX_SET_ADDR_BUNDLE, "TX_SET_ADDR_BUNDLE"},
    {ZAZ_VEVA_TX_GET_BUNDLES, "TX_GET_BUNDLES"},
    {ZAZ_VEVA_GET_RX_STATUS_SUM, "GET_RX_STATUS_SUM"},
    {ZAZ_VEVA_GET_TX_STATUS_SUM, "GET_TX_STATUS_SUM"},
    {ZAZ_VEVA_GET_RXFLOW_ERROR_FLAGS, "GET_RXFLOW_ERROR_FLAGS"},
    {ZAZ_VEVA_GET_RXFLOW_EARLY_PACKETS, "GET_RXFLOW_EARLY_PACKETS"},
    {ZAZ_VEVA_GET_RXFLOW_LATE_PACKETS, "GET_RXFLOW_LATE_PACKETS"},
    {ZAZ_VEVA_GET_RXFLOW_DROPPED_PACKETS, "GET_RXFLOW_DROPPED_PACKETS"},
    {ZAZ_VEVA_GET_RXFLOW_OUT_OF_ORDER_PACKETS, "GET_RXFLOW_OUT_OF_ORDER_PACKETS"},
    {ZAZ_VEVA_GET_RXFLOW_MAX_LATENCY, "GET_RXFLOW_MAX_LATENCY"},
    {ZAZ_VEVA_GET_SIGNAL_PRESENCE, "GET_SIGNAL_PRESENCE"},
    {ZAZ_VEVA_GET_TIMER_ACCURACY, "GET_TIMER_ACCURACY"},
    {ZAZ_VEVA_GET_TIMERS, "GET_TIMERS"},
};

// Limits flags word at 12: capability bits carried above the 16 limits flags.
struct CapabilityBit {
    // A mask rather than a bit number. It has to stay at bit 16 or above, because the low 16 bits
    // of the same word carry the limits flags.
    uint32_t wire;
    zaz_device_capability capability;
};
// Both the limits writer and the limits reader walk this table, so an entry added here takes
// effect in both directions.
constexpr CapabilityBit kLimitsCapabilityBits[] = {
    {1u << 17, ZAZ_CAPABILITY_RX_LOOPBACK},
    {1u << 18, ZAZ_CAPABILITY_IO_LOOPBACK},
    {1u << 19, ZAZ_CAPABILITY_SIGNAL_PRESENCE},
    {1u << 21, ZAZ_CAPABILITY_TIMER_STATS},
};

// Counts channels in a bitmap whose words are big-endian and whose lowest bit is the first
// channel. The words 0xFFFF, 0x0003 give 18. A gap ends the count: 0xFFFD gives 1, whatever
// follows it. With no words the result is 0.
uint16_t bitmap_run_length(const uint8_t* words, uint32_t count) {
    // Channels exist from 0 up to the first clear bit.
    uint32_t n = 0;
    for (uint32_t w = 0; w < count; ++w) {
        uint16_t word = zaz_veva_get_u16(words + 2 * w);
        for (uint32_t b = 0; b < 16; ++b) {
            if ((word & (1u << b)) == 0) {
                return static_cast<uint16_t>(n);
            }
            ++n;
        }
    }
    return static_cast<uint16_t>(n);
}

// Inverse of bitmap_run_length: sets the lowest bits for the channels that exist and clears the
// rest of the last word. With 18 channels and 2 words it writes 0xFFFF, 0x0003. The room for the
// words must have been checked by the caller.
void write_bitmap(uint8_t* p, uint32_t words, uint32_t channels) {
    for (uint32_t w = 0; w < words; ++w) {
        uint16_t word = 0;
        for (uint32_t b = 0; b < 16; ++b) {
            if (16 * w + b < channels) {
                word = static_cast<uint16_t>(word | (1u << b));
            }
        }
        zaz_veva_put_u16(p + 2 * w, word);
    }
}

// The first draw supplies the upper half and is mixed with the second. Bit 31, which a single
// 31-bit draw cannot set, comes from bit 15 of the first draw.
uint32_t random_u32() {
    // vel_random32 gives 31 bits; two draws make a full word.
    return (vel_random32() << 16) ^ vel_random32();
}

}  // namespace

// Linear search that falls back to a fixed text, so the result is never null. The strings are
// literals: callers may keep the pointer and must not free it.
const char* zaz_veva_opcode_to_string(uint16_t opcode) {
    for (const OpcodeName& entry : kOpcodeNames) {
        if (entry.opcode == opcode) {
            return entry.name;
        }
    }
    return "???";
}

const char* zaz_veva_event_opcode_to_string(uint16_t opcode) {
    return opcode == ZAZ_VEVA_EVENT_CHANGES ? "CHANGES" : "???";
}

// A length field of 60 in a datagram of 48 received bytes gives 48; a field of 40 in the same
// datagram gives 40, and the 8 bytes behind it are ignored. A field below the head size is
// returned as it is, so a reader still has to check for the bytes it needs.
size_t zaz_veva_packet_readable(const zaz_veva_packet* p) {
    if (p == nullptr || p->data == nullptr || p->size < ZAZ_VEVA_HEAD_SIZE) {
        return 0;
    }
    size_t length = zaz_veva_packet_length(p);
    return length < p->size ? length : p->size;
}

// Does not look at the packet's size: the caller must provide at least the 10 head bytes. It also
// overwrites the length field, so calling it after a body writer needs that writer's final length.
void zaz_veva_packet_write_head(zaz_veva_packet* p, uint16_t protocol, uint16_t length,
                                uint16_t sequence, uint16_t opcode, uint16_t status) {
    zaz_veva_put_u16(p->data + ZAZ_VEVA_OFFSET_PROTOCOL, protocol);
    zaz_veva_put_u16(p->data + ZAZ_VEVA_OFFSET_LENGTH, length);
    zaz_veva_put_u16(p->data + ZAZ_VEVA_OFFSET_SEQUENCE, sequence);
    zaz_veva_put_u16(p->data + ZAZ_VEVA_OFFSET_OPCODE, opcode);
    zaz_veva_put_u16(p->data + ZAZ_VEVA_OFFSET_STATUS, status);
}

// Keeps the head untouched; a length of 10 or less does nothing. Writers use it so that reserved
// gaps between their fields go out as zeros instead of old buffer contents.
void zaz_veva_packet_zero_payload(zaz_veva_packet* p, size_t length) {
    if (length > p->size) {
        length = p->size;
    }
    if (length > ZAZ_VEVA_HEAD_SIZE) {
        std::memset(p->data + ZAZ_VEVA_HEAD_SIZE, 0, length - ZAZ_VEVA_HEAD_SIZE);
    }
}

// --- Capability words ---------------------------------------------------------------------

uint16_t zaz_capabilities_get_rxflow_error_flags(const zaz_capabilities* caps) {
    uint16_t v;
    std::memcpy(&v, caps->extra, sizeof v);
    return v;
}

uint16_t zaz_capabilities_get_rxflow_counter_types(const zaz_capabilities* caps) {
    uint16_t v;
    std::memcpy(&v, caps->extra + 2, sizeof v);
    return v;
}

uint32_t zaz_capabilities_get_last_word(const zaz_capabilities* caps) {
    uint32_t v;
    std::memcpy(&v, caps->extra + 4, sizeof v);
    return v;
}

// Must use the same positions as the getters above: bytes 0-1, 2-3 and 4-7.
void zaz_capabilities_set_extra(zaz_capabilities* caps, uint16_t error_flags,
                                uint16_t counter_types, uint32_t last_word) {
    std::memcpy(caps->extra, &error_flags, sizeof error_flags);
    std::memcpy(caps->extra + 2, &counter_types, sizeof counter_types);
    std::memcpy(caps->extra + 4, &last_word, sizeof last_word);
}

// --- Limits -------------------------------------------------------------------------------

vel_error_t zaz_veva_write_limits(zaz_veva_packet* packet, const zaz_veva_limits* limits) {
    if (packet == nullptr || packet->data == nullptr || limits == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    uint32_t rates = limits->samplerates.count;
    uint32_t encodings = limits->encodings.count;
    // Checked before the length is formed, so the lists cannot be read past their arrays and the
    // length stays small: with 6 rates and 4 encodings it is 88 + 24 + 8 = 120.
    if (rates > ZAZ_MAX_SAMPLERATES || encodings > ZAZ_MAX_ENCODINGS) {
        return VEL_ERR_INVALIDDATA;
    }
    size_t length = ZAZ_VEVA_LIMITS_VARIABLE_OFFSET + 4 * rates + 2 * encodings;
    // Comes before the first write, so a packet that is too small is left unchanged.
    if (length > packet->size) {
        return VEL_ERR_NOBUFS;
    }
    uint8_t* p = packet->data;
    // Clearing the fixed part gives the reserved bytes 52-57 and 60-87 their zeros. The lists
    // behind it need no clearing, since they are written completely.
    zaz_veva_packet_zero_payload(packet, ZAZ_VEVA_LIMITS_VARIABLE_OFFSET);

    // The low 16 bits go out as the caller set them. The bit for missing per-channel encodings is
    // not derived from the capabilities here, so the caller has to put it into the flags.
    uint32_t flags = limits->flags;
    for (const CapabilityBit& bit : kLimitsCapabilityBits) {
        if (limits->capabilities.flags & bit.capability) {
            flags |= bit.wire;
        }
    }
    const zaz_limits& l = limits->limits;
    zaz_veva_put_u16(p + 10, ZAZ_VEVA_LIMITS_VARIABLE_OFFSET);
    zaz_veva_put_u32(p + 12, flags);
    // Just these two modes are sent as they are; any other value goes out as 0. The reader does
    // not filter and stores whatever it receives.
    uint16_t mode = limits->samplerate_mode == ZAZ_SAMPLERATE_MODE_REBOOT ||
                            limits->samplerate_mode == ZAZ_SAMPLERATE_MODE_DYNAMIC
                        ? static_cast<uint16_t>(limits->samplerate_mode)
                        : 0;
    zaz_veva_put_u16(p + 16, mode);
    zaz_veva_put_u16(p + 18, l.num_networks);
    zaz_veva_put_u16(p + 20, l.num_rxflows);
    zaz_veva_put_u16(p + 22, l.num_txflows);
    zaz_veva_put_u16(p + 24, l.max_rxflow_slots);
    zaz_veva_put_u16(p + 26, l.max_txflow_slots);
    zaz_veva_put_u16(p + 28, l.num_rxchannels);
    zaz_veva_put_u16(p + 30, l.num_txchannels);
    // Bitmap words for the channel counts, rounded up: 64 channels need 4 words, 65 need 5.
    // zaz_veva_read_limits does not use these two fields.
    zaz_veva_put_u16(p + 32, static_cast<uint16_t>((l.num_rxchannels + 15u) / 16u));
    zaz_veva_put_u16(p + 34, static_cast<uint16_t>((l.num_txchannels + 15u) / 16u));
    zaz_veva_put_u16(p + 36, static_cast<uint16_t>(rates));
    zaz_veva_put_u16(p + 38, static_cast<uint16_t>(encodings));
    zaz_veva_put_u16(p + 40, zaz_capabilities_get_rxflow_error_flags(&limits->capabilities));
    zaz_veva_put_u16(p + 42, zaz_capabilities_get_rxflow_counter_types(&limits->capabilities));
    zaz_veva_put_u32(p + 44, zaz_capabilities_get_last_word(&limits->capabilities));
    // Transport bits 1-3 of the model become bits 0-2 on the wire: 0b1010 is sent as 0b101. Bit 0
    // has no place in the message and is dropped.
    zaz_veva_put_u32(p + 48, (limits->capabilities.transports >> 1) & 0x7u);
    zaz_veva_put_u16(p + 58, limits->encryption_scheme == 1 ? 1 : 0);
    // Rates come first and encodings follow directly, with one running pointer for both. The
    // 4-byte rates start at a multiple of 4, which the reader insists on.
    uint8_t* v = p + ZAZ_VEVA_LIMITS_VARIABLE_OFFSET;
    for (uint32_t i = 0; i < rates; ++i, v += 4) {
        zaz_veva_put_u32(v, limits->samplerates.rates[i]);
    }
    for (uint32_t i = 0; i < encodings; ++i, v += 2) {
        zaz_veva_put_u16(v, limits->encodings.encodings[i]);
    }
    zaz_veva_packet_set_length(packet, static_cast<uint16_t>(length));
    return VEL_ERR_SUCCESS;
}

vel_error_t zaz_veva_read_limits(const zaz_veva_packet* packet, zaz_veva_limits* limits) {
    if (packet == nullptr || packet->data == nullptr || limits == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    // The view shares the data pointer but carries the readable size, so a single bounds check
    // covers both the received bytes and the length field.
    zaz_veva_packet view{packet->data, zaz_veva_packet_readable(packet)};
    // The fixed fields read below end with the encryption scheme at 58-59, so 60 bytes are enough;
    // the variable lists may start anywhere the offset says.
    if (!zaz_veva_packet_has(&view, 0, 60)) {
        return VEL_ERR_INVALIDDATA;
    }
    const uint8_t* p = packet->data;
    uint16_t offset = zaz_veva_get_u16(p + 10);
    if (offset % 4 != 0) {
        return VEL_ERR_INVALIDDATA;
    }
    uint32_t rates = zaz_veva_get_u16(p + 36);
    uint32_t encodings = zaz_veva_get_u16(p + 38);
    // The sizes come from the wire and are summed in 64 bits. This is the last check that can
    // fail: the record is reset after it, so an error leaves the caller's limits as they were.
    if (!zaz_veva_packet_has(&view, offset, 4ull * rates + 2ull * encodings)) {
        return VEL_ERR_INVALIDDATA;
    }
    *limits = zaz_veva_limits{};
    uint32_t flags = zaz_veva_get_u32(p + 12);
    limits->flags = static_cast<uint16_t>(flags & 0xFFFFu);
    for (const CapabilityBit& bit : kLimitsCapabilityBits) {
        if (flags & bit.wire) {
            limits->capabilities.flags |= bit.capability;
        }
    }
    // The wire bit is negative while the capability is positive, so a clear bit turns the
    // capability on. A peer that sends a flags word of 0 is taken to support per-channel
    // encodings.
    if ((flags & ZAZ_VEVA_LIMITS_FLAG_NO_PER_CHANNEL_ENCODINGS) == 0) {
        limits->capabilities.flags |= ZAZ_CAPABILITY_PER_CHANNEL_ENCODINGS;
    }
    limits->samplerate_mode = zaz_veva_get_u16(p + 16);
    zaz_limits& l = limits->limits;
    l.num_networks = zaz_veva_get_u16(p + 18);
    l.num_rxflows = zaz_veva_get_u16(p + 20);
    l.num_txflows = zaz_veva_get_u16(p + 22);
    l.max_rxflow_slots = zaz_veva_get_u16(p + 24);
    l.max_txflow_slots = zaz_veva_get_u16(p + 26);
    l.num_rxchannels = zaz_veva_get_u16(p + 28);
    l.num_txchannels = zaz_veva_get_u16(p + 30);
    zaz_capabilities_set_extra(&limits->capabilities, zaz_veva_get_u16(p + 40),
                               zaz_veva_get_u16(p + 42), zaz_veva_get_u32(p + 44));
    // Undoes the shift of the writer: 0b101 becomes 0b1010. Wire bits above the lowest three are
    // ignored.
    limits->capabilities.transports = (zaz_veva_get_u32(p + 48) & 0x7u) << 1;
    limits->encryption_scheme = zaz_veva_get_u16(p + 58) == 1 ? 1 : 0;
    const uint8_t* v = p + offset;
    // The pointer moves on even for rates that are not kept, because the encodings start behind
    // the whole list. With 8 rates at offset 88 the encodings begin at 120, although just 6 rates
    // are stored.
    for (uint32_t i = 0; i < rates; ++i, v += 4) {
        if (i < ZAZ_MAX_SAMPLERATES) {
            limits->samplerates.rates[limits->samplerates.count++] = zaz_veva_get_u32(v);
        }
    }
    for (uint32_t i = 0; i < encodings; ++i, v += 2) {
        if (i < ZAZ_MAX_ENCODINGS) {
            limits->encodings.encodings[limits->encodings.count++] = zaz_veva_get_u16(v);
        }
    }
    return VEL_ERR_SUCCESS;
}

// --- Properties ---------------------------------------------------------------------------

vel_error_t zaz_veva_write_properties(zaz_veva_packet* packet, const zaz_veva_properties* props) {
    if (packet == nullptr || packet->data == nullptr || props == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    uint32_t rwords = (props->num_rxchannels + 15u) / 16u;
    uint32_t twords = (props->num_txchannels + 15u) / 16u;
    // The fixed part is 36 bytes, then 2 bytes per bitmap word. With 64 receive and 18 transmit
    // channels that is 36 + 2 * (4 + 2) = 48.
    size_t length = 36 + 2 * (rwords + twords);
    if (length > packet->size) {
        return VEL_ERR_NOBUFS;
    }
    uint8_t* p = packet->data;
    // The fields from here to byte 35 follow each other without a gap, so no clearing is needed
    // beforehand. A new reserved field would have to be written explicitly.
    zaz_veva_put_u16(p + 10, 0xFFFF);
    // Flow and network counts travel as count minus one. A count of 0 becomes 0xFFFF and wraps
    // back to 0 in the reader's addition, so it survives the round trip. The counts are sent as
    // given, whatever the per-network flag says.
    zaz_veva_put_u16(p + 12, static_cast<uint16_t>(props->num_rxflows - 1));
    zaz_veva_put_u16(p + 14, static_cast<uint16_t>(props->num_txflows - 1));
    zaz_veva_put_u32(p + 16, props->rx_latency_max);
    zaz_veva_put_u16(p + 20, props->max_rxflow_slots);
    zaz_veva_put_u16(p + 22, props->max_txflow_slots);
    zaz_veva_put_u16(p + 24, props->tx_fpp_min);
    zaz_veva_put_u16(p + 26, props->tx_fpp_max);
    zaz_veva_put_u16(p + 28, static_cast<uint16_t>(props->num_networks - 1));
    zaz_veva_put_u16(p + 30, static_cast<uint16_t>(rwords));
    zaz_veva_put_u16(p + 32, static_cast<uint16_t>(twords));
    zaz_veva_put_u16(p + 34, props->flags);
    write_bitmap(p + 36, rwords, props->num_rxchannels);
    // The transmit bitmap starts right behind the receive words, so its position depends on the
    // receive word count. The reader computes the same address.
    write_bitmap(p + 36 + 2 * rwords, twords, props->num_txchannels);
    zaz_veva_packet_set_length(packet, static_cast<uint16_t>(length));
    return VEL_ERR_SUCCESS;
}

vel_error_t zaz_veva_read_properties(const zaz_veva_packet* packet, zaz_veva_properties* props) {
    if (packet == nullptr || packet->data == nullptr || props == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    zaz_veva_packet view{packet->data, zaz_veva_packet_readable(packet)};
    if (!zaz_veva_packet_has(&view, 0, 36)) {
        return VEL_ERR_INVALIDDATA;
    }
    const uint8_t* p = packet->data;
    uint32_t rwords = zaz_veva_get_u16(p + 30);
    uint32_t twords = zaz_veva_get_u16(p + 32);
    // Checked before the record is reset, so a message whose bitmaps do not fit leaves the
    // caller's properties unchanged.
    if (!zaz_veva_packet_has(&view, 36, 2ull * (rwords + twords))) {
        return VEL_ERR_INVALIDDATA;
    }
    *props = zaz_veva_properties{};
    props->flags = zaz_veva_get_u16(p + 34);
    props->num_networks = static_cast<uint16_t>(zaz_veva_get_u16(p + 28) + 1);
    props->num_rxflows = static_cast<uint16_t>(zaz_veva_get_u16(p + 12) + 1);
    props->num_txflows = static_cast<uint16_t>(zaz_veva_get_u16(p + 14) + 1);
    // Without the per-network flag the counts are totals over the networks and are divided here: a
    // wire value of 63 means 64 flows, which on 2 networks becomes 32. The test for 0 networks
    // avoids a division by zero when the wire value was 0xFFFF and wrapped.
    if ((props->flags & ZAZ_VEVA_PROPERTY_FLAG_PER_NETWORK_COUNTS) == 0 &&
        props->num_networks != 0) {
        props->num_rxflows = static_cast<uint16_t>(props->num_rxflows / props->num_networks);
        props->num_txflows = static_cast<uint16_t>(props->num_txflows / props->num_networks);
    }
    props->rx_latency_max = zaz_veva_get_u32(p + 16);
    props->max_rxflow_slots = zaz_veva_get_u16(p + 20);
    props->max_txflow_slots = zaz_veva_get_u16(p + 22);
    props->tx_fpp_min = zaz_veva_get_u16(p + 24);
    props->tx_fpp_max = zaz_veva_get_u16(p + 26);
    // Channel counts are not sent as numbers; they are recovered from the bitmaps, so channels
    // behind a gap are not counted.
    props->num_rxchannels = bitmap_run_length(p + 36, rwords);
    props->num_txchannels = bitmap_run_length(p + 36 + 2 * rwords, twords);
    return VEL_ERR_SUCCESS;
}

// --- Lists --------------------------------------------------------------------------------

namespace {

// The sample-rate and encoding lists share one layout: items of one width
// from a fixed offset to the end of the message. The words between the head
// and the list are reserved.
template <typename List, typename Item, size_t Max>
struct list_layout {
    // Pointer to the array member of the list. Its type includes the array size, so a layout whose
    // Max differs from the real capacity does not compile.
    Item (List::*items)[Max];
    size_t offset;
    // Both functions must move exactly sizeof(Item) bytes, since that is the step between items in
    // write_list and read_list.
    void (*put)(uint8_t*, Item);
    Item (*get)(const uint8_t*);
    void (*clear)(List*);
    void (*sort)(List*);
};

// The rates start at 12, which leaves one reserved word behind the head and puts the 4-byte items
// on a multiple of 4.
constexpr list_layout<zaz_samplerates, uint32_t, ZAZ_MAX_SAMPLERATES> kSamplerates{
    &zaz_samplerates::rates, 12, zaz_veva_put_u32, zaz_veva_get_u32, zaz_samplerates_clear,
    zaz_samplerates_sort};
// The encodings start directly behind the head, so there is no reserved word to clear.
constexpr list_layout<zaz_encodings, uint16_t, ZAZ_MAX_ENCODINGS> kEncodings{
    &zaz_encodings::encodings, 10, zaz_veva_put_u16, zaz_veva_get_u16, zaz_encodings_clear,
    zaz_encodings_sort};

// Sends the items in the order they are stored, while read_list sorts what it receives. A list
// that was not sorted therefore comes back in a different order.
template <typename List, typename Item, size_t Max>
vel_error_t write_list(zaz_veva_packet* packet, const List* list,
                       const list_layout<List, Item, Max>& layout) {
    if (packet == nullptr || packet->data == nullptr || list == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    if (list->count > Max) {
        return VEL_ERR_INVALIDDATA;
    }
    size_t length = layout.offset + sizeof(Item) * list->count;
    if (length > packet->size) {
        return VEL_ERR_NOBUFS;
    }
    // Runs once for the sample rates, clearing bytes 10-11, and not at all for the encodings.
    for (size_t reserved = ZAZ_VEVA_HEAD_SIZE; reserved < layout.offset; reserved += 2) {
        zaz_veva_put_u16(packet->data + reserved, 0);
    }
    for (uint32_t i = 0; i < list->count; ++i) {
        layout.put(packet->data + layout.offset + sizeof(Item) * i, (list->*layout.items)[i]);
    }
    zaz_veva_packet_set_length(packet, static_cast<uint16_t>(length));
    return VEL_ERR_SUCCESS;
}

// The message carries no item count: it follows from the readable length. For rates, 28 bytes give
// (28 - 12) / 4 = 4 items. A remainder smaller than one item is dropped, so 31 bytes also give 4.
template <typename List, typename Item, size_t Max>
vel_error_t read_list(const zaz_veva_packet* packet, List* list,
                      const list_layout<List, Item, Max>& layout) {
    if (packet == nullptr || packet->data == nullptr || list == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    size_t length = zaz_veva_packet_readable(packet);
    // The first test protects the subtraction in the second from wrapping. Both come before the
    // list is cleared, so a refused message leaves the old list in place.
    if (length < layout.offset || (length - layout.offset) / sizeof(Item) > Max) {
        return VEL_ERR_NOBUFS;
    }
    layout.clear(list);
    list->count = static_cast<uint32_t>((length - layout.offset) / sizeof(Item));
    for (uint32_t i = 0; i < list->count; ++i) {
        (list->*layout.items)[i] = layout.get(packet->data + layout.offset + sizeof(Item) * i);
    }
    // The sort receives nothing but the list, so the count and the items have to be in place
    // before it.
    layout.sort(list);
    return VEL_ERR_SUCCESS;
}

}  // namespace

vel_error_t zaz_veva_write_available_samplerates(zaz_veva_packet* packet,
                                                 const zaz_samplerates* rates) {
    return write_list(packet, rates, kSamplerates);
}

vel_error_t zaz_veva_read_available_samplerates(const zaz_veva_packet* packet,
                                                zaz_samplerates* rates) {
    return read_list(packet, rates, kSamplerates);
}

vel_error_t zaz_veva_write_encodings(zaz_veva_packet* packet, const zaz_encodings* encodings) {
    return write_list(packet, encodings, kEncodings);
}

vel_error_t zaz_veva_read_available_encodings(const zaz_veva_packet* packet,
                                              zaz_encodings* encodings) {
    return read_list(packet, encodings, kEncodings);
}

// --- Flow configurations ------------------------------------------------------------------

uint32_t zaz_veva_transport_from_code(uint16_t code) {
    switch (code) {
        case ZAZ_VEVA_TRANSPORT_CODE_VTP:
            return ZAZ_TRANSPORT_VTP;
        case ZAZ_VEVA_TRANSPORT_CODE_RTP:
            return ZAZ_TRANSPORT_RTP;
        case ZAZ_VEVA_TRANSPORT_CODE_VTPV3:
            return ZAZ_TRANSPORT_VTPV3;
        default:
            return ZAZ_TRANSPORT_NONE;
    }
}

// Works on a single transport value, not on a mask: a combination of several falls to the default
// and is sent as none.
uint16_t zaz_veva_transport_to_code(uint32_t transport) {
    switch (transport) {
        case ZAZ_TRANSPORT_VTP:
            return ZAZ_VEVA_TRANSPORT_CODE_VTP;
        case ZAZ_TRANSPORT_RTP:
            return ZAZ_VEVA_TRANSPORT_CODE_RTP;
        case ZAZ_TRANSPORT_VTPV3:
            return ZAZ_VEVA_TRANSPORT_CODE_VTPV3;
        default:
            return ZAZ_VEVA_TRANSPORT_CODE_NONE;
    }
}

// Also usable without a whole bundle, which is why it repeats the limit checks made in
// slot_list_bytes. A count of 0 is valid, needs neither data nor slot storage, and empties the
// flow.
vel_error_t zaz_veva_read_txflow_slots(zaz_txflow_config* slots, uint32_t count,
                                       uint32_t words_per_slot, const uint8_t* data,
                                       size_t data_size, const zaz_limits* limits) {
    if (slots == nullptr || limits == nullptr || (data == nullptr && count != 0)) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    if (count > limits->max_txflow_slots || words_per_slot != 1) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    if (2ull * count > data_size) {
        return VEL_ERR_TRUNCATED;
    }
    // A max_slots of 0 means that no capacity is recorded, and then just the limits bound the
    // count.
    if ((count != 0 && slots->slots == nullptr) ||
        (slots->max_slots != 0 && count > slots->max_slots)) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    // Changed after the last check, so a refused list leaves the previous slots and their number
    // intact.
    slots->num_slots = static_cast<uint16_t>(count);
    for (uint32_t i = 0; i < count; ++i) {
        slots->slots[i] = zaz_veva_get_u16(data + 2 * i);
    }
    return VEL_ERR_SUCCESS;
}

// Separates the words a set needs from the words a slot takes on the wire. With 40 receive
// channels a set needs (40 + 15) / 16 = 3 words; if the sender uses 4 per slot, 3 are read and the
// fourth is skipped. Fewer than 3 is refused, except 0, which stands for the needed number.
vel_error_t zaz_veva_read_rxflow_slots(zaz_rxflow_config* slots, uint32_t count,
                                       uint32_t words_per_slot, const uint8_t* data,
                                       size_t data_size, const zaz_limits* limits) {
    if (slots == nullptr || limits == nullptr || (data == nullptr && count != 0)) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    uint32_t needed = zaz_veva_rx_channel_words(limits);
    if (count > limits->max_rxflow_slots) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    if (words_per_slot != 0 && words_per_slot < needed) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    uint32_t stride = words_per_slot != 0 ? words_per_slot : needed;
    if ((count != 0 && slots->slots == nullptr) ||
        (slots->max_slots != 0 && count > slots->max_slots)) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    // The capacity of a set is its initial word count: the storage was sized
    // for the permanent limits, never below what the current ones need.
    for (uint32_t i = 0; i < count; ++i) {
        if (slots->slots[i].words == nullptr && needed != 0) {
            return VEL_ERR_INVALIDPARAMETER;
        }
    }
    // Uses the stride, not the needed words, because skipped words have to be present too. The
    // 64-bit product keeps large wire values from wrapping before the comparison.
    if (2ull * count * stride > data_size) {
        return VEL_ERR_TRUNCATED;
    }
    slots->num_slots = static_cast<uint16_t>(count);
    const uint8_t* d = data;
    for (uint32_t i = 0; i < count; ++i) {
        zaz_indexset& set = slots->slots[i];
        set.count = 0;
        // Set to exactly the needed words, whatever the sender's stride was. slots_fit later
        // demands this same number when the configuration is written with the same limits.
        set.num_words = static_cast<uint16_t>(needed);
        for (uint32_t w = 0; w < needed; ++w) {
            uint16_t word = zaz_veva_get_u16(d + 2 * w);
            set.words[w] = word;
            // The number of channels in the set is kept next to the words and has to be rebuilt
            // with them. The words 0x0003 and 0x0100 give 3.
            set.count = static_cast<uint16_t>(set.count + __builtin_popcount(word));
        }
        d += 2ull * stride;
    }
    return VEL_ERR_SUCCESS;
}

vel_error_t zaz_veva_read_flow_addresses_ipv4(vel_sockaddr* const* addresses,
                                              uint16_t* num_networks, uint32_t count,
                                              uint32_t words_per_entry, const uint8_t* data,
                                              size_t data_size, const zaz_limits* limits) {
    if (addresses == nullptr || num_networks == nullptr || limits == nullptr ||
        (data == nullptr && count != 0)) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    // Two bounds, because the current limits and the fixed array size are independent. An entry
    // has 4 words, which is where the 8 bytes per entry below come from.
    if (count > limits->num_networks || count > ZAZ_MAX_NETWORKS ||
        words_per_entry != ZAZ_VEVA_ADDRESS_ENTRY_WORDS) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    if (8ull * count > data_size) {
        return VEL_ERR_TRUNCATED;
    }
    // A separate pass before anything is stored, so a missing address in the middle does not leave
    // half of the list replaced.
    for (uint32_t i = 0; i < count; ++i) {
        if (addresses[i] == nullptr) {
            return VEL_ERR_INVALIDPARAMETER;
        }
    }
    *num_networks = static_cast<uint16_t>(count);
    for (uint32_t i = 0; i < count; ++i) {
        // An entry is the address in bytes 0-3, the port in bytes 4-5 and 2 bytes that are not
        // read. The port is converted to host order, unlike the address.
        const uint8_t* e = data + 8 * i;
        uint32_t addr;
        std::memcpy(&addr, e, sizeof addr);  // already in network order
        vel_sockaddr_init_inet(addresses[i], addr, zaz_veva_get_u16(e + 4));
    }
    return VEL_ERR_SUCCESS;
}

namespace {

// Where a bundle's list lies, bounded by the readable bytes.
vel_error_t bundle_list(const zaz_veva_packet* view, uint16_t word_offset, uint64_t bytes,
                        const uint8_t** data, size_t* size) {
    // Doubled in 64 bits, since 2 * 65535 does not fit the 16-bit field it came from.
    uint64_t offset = 2ull * word_offset;
    if (!zaz_veva_packet_has(view, offset, bytes)) {
        return VEL_ERR_TRUNCATED;
    }
    *data = view->data + offset;
    *size = view->size - static_cast<size_t>(offset);
    return VEL_ERR_SUCCESS;
}

template <typename Config>
vel_error_t read_bundle_addresses(const zaz_veva_packet* view, Config* config,
                                  const zaz_limits* limits) {
    uint32_t count = zaz_veva_get_u16(view->data + 22);
    uint32_t words = zaz_veva_get_u16(view->data + 24);
    // These checks have to stand here although the address reader repeats them: the count sizes
    // the list lookup and bounds the loop that fills the local array.
    if (count > limits->num_networks || count > ZAZ_MAX_NETWORKS ||
        words != ZAZ_VEVA_ADDRESS_ENTRY_WORDS) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    const uint8_t* data = nullptr;
    size_t size = 0;
    vel_error_t err =
        bundle_list(view, zaz_veva_get_u16(view->data + 20), 8ull * count, &data, &size);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    vel_sockaddr* addresses[ZAZ_MAX_NETWORKS] = {};
    for (uint32_t i = 0; i < count; ++i) {
        // The network records belong to the caller and must exist for every address received. By
        // this point read_bundle has already replaced the slots, so a failure leaves new slots
        // with the old addresses.
        if (config->networks[i] == nullptr) {
            return VEL_ERR_INVALIDPARAMETER;
        }
        addresses[i] = &config->networks[i]->address;
    }
    return zaz_veva_read_flow_addresses_ipv4(addresses, &config->num_networks, count, words, data,
                                             size, limits);
}

// The fields, the slots' shape and the slots of one direction; the rest of a
// bundle is the same for both.
void read_own_fields(const uint8_t* p, zaz_txflow_config* config) {
    config->fpp = zaz_veva_get_u16(p + 28);
    config->rtp_b = zaz_veva_get_u16(p + 34);  // payload type
    config->rtp_d = zaz_veva_get_u32(p + 36);  // timestamp offset
    // A fresh initial sequence number and source for every bundle read.
    config->rtp_c = static_cast<uint16_t>(vel_random32());
    config->rtp_e = random_u32();
}

// The field names do not line up between directions: rtp_b is 4 bytes at 36 here, but 2 bytes at
// 34 for transmit. The latency takes the full 4 bytes at 28.
void read_own_fields(const uint8_t* p, zaz_rxflow_config* config) {
    config->latency = zaz_veva_get_u32(p + 28);
    config->rtp_b = zaz_veva_get_u32(p + 36);  // timestamp offset
}

// The first parameter just selects the overload and is not looked at. The size is needed before
// the list can be located, hence ahead of the slot reader itself.
vel_error_t slot_list_bytes(const zaz_txflow_config*, uint32_t count, uint32_t words,
                            const zaz_limits* limits, uint64_t* bytes) {
    if (count > limits->max_txflow_slots || words != 1) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    *bytes = 2ull * count;
    return VEL_ERR_SUCCESS;
}

// Has to follow the same stride rule as zaz_veva_read_rxflow_slots. With 64 receive channels, 8
// slots and a word count of 0, the stride is 4 and the list takes 2 * 8 * 4 = 64 bytes.
vel_error_t slot_list_bytes(const zaz_rxflow_config*, uint32_t count, uint32_t words,
                            const zaz_limits* limits, uint64_t* bytes) {
    uint32_t needed = zaz_veva_rx_channel_words(limits);
    if (count > limits->max_rxflow_slots || (words != 0 && words < needed)) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    uint32_t stride = words != 0 ? words : needed;
    *bytes = 2ull * count * stride;
    return VEL_ERR_SUCCESS;
}

// Reads in a fixed order: single fields, then slots, then addresses. The lists are found through
// their offsets, so they may lie in either order in the packet. The slot reader is passed in and
// must match the configuration's type.
template <typename Config>
vel_error_t read_bundle(const zaz_veva_packet* packet, uint16_t* flow_index, Config* config,
                        const zaz_limits* limits,
                        vel_error_t (*read_slots)(Config*, uint32_t, uint32_t, const uint8_t*,
                                                  size_t, const zaz_limits*)) {
    if (packet == nullptr || packet->data == nullptr || config == nullptr || limits == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    zaz_veva_packet view{packet->data, zaz_veva_packet_readable(packet)};
    // Covers the fields read below at fixed positions, up to the encrypted word at 40-43,
    // including those read by read_own_fields and read_bundle_addresses.
    if (!zaz_veva_packet_has(&view, 0, ZAZ_VEVA_BUNDLE_FIXED_SIZE)) {
        return VEL_ERR_TRUNCATED;
    }
    const uint8_t* p = packet->data;
    // The index is optional: a caller that does not need it may pass null.
    if (flow_index != nullptr) {
        *flow_index = zaz_veva_get_u16(p + 10);
    }
    config->transport = zaz_veva_transport_from_code(zaz_veva_get_u16(p + 32));
    config->encoding = zaz_veva_get_u16(p + 26);
    config->encrypted = zaz_veva_get_u32(p + 40);
    read_own_fields(p, config);

    uint32_t count = zaz_veva_get_u16(p + 16);
    uint32_t words = zaz_veva_get_u16(p + 18);
    uint64_t slot_bytes = 0;
    // The raw word count is passed on, including 0; this call and the slot reader each work out
    // the stride from it.
    vel_error_t err = slot_list_bytes(config, count, words, limits, &slot_bytes);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    const uint8_t* data = nullptr;
    size_t size = 0;
    err = bundle_list(&view, zaz_veva_get_u16(p + 14), slot_bytes, &data, &size);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    err = read_slots(config, count, words, data, size, limits);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    return read_bundle_addresses(&view, config, limits);
}

// Writes the fields both directions share and the address list, which starts at byte 44, word 22.
// The fields that differ are left to write_own_fields. The caller has checked the room and cleared
// the payload.
template <typename Config>
void write_bundle_head(uint8_t* p, uint16_t flow_index, const Config* config, uint16_t slot_words,
                       uint16_t slot_offset_words) {
    zaz_veva_put_u16(p + 10, flow_index);
    zaz_veva_put_u16(p + 12, 0);
    zaz_veva_put_u16(p + 14, slot_offset_words);
    zaz_veva_put_u16(p + 16, config->num_slots);
    zaz_veva_put_u16(p + 18, slot_words);
    zaz_veva_put_u16(p + 20, ZAZ_VEVA_BUNDLE_FIXED_SIZE / 2);
    zaz_veva_put_u16(p + 22, config->num_networks);
    zaz_veva_put_u16(p + 24, ZAZ_VEVA_ADDRESS_ENTRY_WORDS);
    zaz_veva_put_u16(p + 26, config->encoding);
    zaz_veva_put_u16(p + 32, zaz_veva_transport_to_code(config->transport));
    zaz_veva_put_u32(p + 40, config->encrypted);
    uint8_t* e = p + ZAZ_VEVA_BUNDLE_FIXED_SIZE;
    for (uint32_t i = 0; i < config->num_networks; ++i, e += 8) {
        // A network without a record still takes its 8 bytes, filled with zeros, so that entry i
        // keeps belonging to network i. An address of another family is sent as 0.0.0.0.
        const vel_sockaddr* sa =
            config->networks[i] != nullptr ? &config->networks[i]->address : nullptr;
        uint32_t addr = sa != nullptr && sa->family == VEL_AF_INET ? sa->in.addr : 0;
        std::memcpy(e, &addr, sizeof addr);
        zaz_veva_put_u16(e + 4, sa != nullptr ? vel_sockaddr_port(sa) : 0);
        zaz_veva_put_u16(e + 6, 0);
    }
}

// Mirror of read_own_fields for transmit. rtp_c and rtp_e are not sent, as the reader draws its
// own. Bytes 30-31 keep the zeros from the clearing in write_bundle.
void write_own_fields(uint8_t* p, const zaz_txflow_config* config) {
    zaz_veva_put_u16(p + 28, config->fpp);
    zaz_veva_put_u16(p + 34, config->rtp_b);
    zaz_veva_put_u32(p + 36, config->rtp_d);
}

// Mirror of the receive reader. Bytes 34-35, which carry rtp_b for transmit, stay zero here.
void write_own_fields(uint8_t* p, const zaz_rxflow_config* config) {
    zaz_veva_put_u32(p + 28, config->latency);
    zaz_veva_put_u32(p + 36, config->rtp_b);
}

// A transmit slot is one channel, one word; a receive slot a set of
// slot_words words.
bool slots_fit(const zaz_txflow_config*, uint32_t) {
    return true;
}

// The message has one word count for the whole slot list, so a set of a different size could not
// be expressed and would shift the slots behind it. Sets must match exactly; neither padding nor
// cutting takes place.
bool slots_fit(const zaz_rxflow_config* config, uint32_t slot_words) {
    for (uint32_t i = 0; i < config->num_slots; ++i) {
        if (config->slots[i].num_words != slot_words ||
            (slot_words != 0 && config->slots[i].words == nullptr)) {
            return false;
        }
    }
    return true;
}

// Lets the loop in write_bundle serve both directions. The word number can be ignored because
// transmit bundles are written with one word per slot.
uint16_t slot_word(uint16_t channel, uint32_t) {
    return channel;
}

uint16_t slot_word(const zaz_indexset& set, uint32_t w) {
    return set.words[w];
}

// Lays out the fixed part, then the addresses, then the slots. With 2 networks and 4 receive slots
// of 4 words, the slots start at 44 + 16 = 60, sent as word 30, and the length is 60 + 2 * 4 * 4 =
// 92. The checks come first, so on failure this function has written nothing.
template <typename Config>
vel_error_t write_bundle(zaz_veva_packet* packet, uint16_t flow_index, const Config* config,
                         uint32_t slot_words) {
    if (config->num_networks > ZAZ_MAX_NETWORKS ||
        (config->num_slots != 0 && config->slots == nullptr) || !slots_fit(config, slot_words)) {
        return VEL_ERR_INVALIDDATA;
    }
    size_t slot_offset = ZAZ_VEVA_BUNDLE_FIXED_SIZE + 8 * config->num_networks;
    size_t length = slot_offset + 2ull * config->num_slots * slot_words;
    if (length > packet->size) {
        return VEL_ERR_NOBUFS;
    }
    // Must come before the fields are written, since it clears the whole payload up to the final
    // length.
    zaz_veva_packet_zero_payload(packet, length);
    uint8_t* p = packet->data;
    write_bundle_head(p, flow_index, config, static_cast<uint16_t>(slot_words),
                      static_cast<uint16_t>(slot_offset / 2));
    write_own_fields(p, config);
    uint8_t* s = p + slot_offset;
    for (uint32_t i = 0; i < config->num_slots; ++i) {
        for (uint32_t w = 0; w < slot_words; ++w, s += 2) {
            zaz_veva_put_u16(s, slot_word(config->slots[i], w));
        }
    }
    zaz_veva_packet_set_length(packet, static_cast<uint16_t>(length));
    return VEL_ERR_SUCCESS;
}

}  // namespace

vel_error_t zaz_veva_read_txflow_config(vel_env* env, const zaz_veva_packet* packet,
                                        uint16_t* flow_index, zaz_txflow_config* config,
                                        const zaz_limits* limits) {
    (void)env;
    return read_bundle(packet, flow_index, config, limits, zaz_veva_read_txflow_slots);
}

vel_error_t zaz_veva_read_rxflow_config(vel_env* env, const zaz_veva_packet* packet,
                                        uint16_t* flow_index, zaz_rxflow_config* config,
                                        const zaz_limits* limits) {
    (void)env;
    return read_bundle(packet, flow_index, config, limits, zaz_veva_read_rxflow_slots);
}

vel_error_t zaz_veva_write_txflow_config(vel_env* env, zaz_veva_packet* packet, uint16_t flow_index,
                                         const zaz_txflow_config* config) {
    (void)env;
    if (packet == nullptr || packet->data == nullptr || config == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    return write_bundle(packet, flow_index, config, 1);
}

vel_error_t zaz_veva_write_rxflow_config(vel_env* env, zaz_veva_packet* packet, uint16_t flow_index,
                                         const zaz_rxflow_config* config,
                                         const zaz_limits* limits) {
    if (packet == nullptr || packet->data == nullptr || config == nullptr || limits == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    // The configuration is turned into text just when there is a log. The buffer starts as an
    // empty string, so the log call has a terminated text even if nothing is written into it.
    if (env != nullptr && env->log != nullptr) {
        char text[1024];
        text[0] = '\0';
        zaz_rxflow_config_to_string(config, text, sizeof text);
        vel_log(env->log, VEL_LOGLEVEL_DEBUG, "ACTION: WRITE_RXFLOW_CONFIG %u %s\n", flow_index,
                text);
    }
    // Reduces the message to its head first. If write_bundle then fails, for a set of the wrong
    // size or for lack of room, the packet still has a valid length with no body. The transmit
    // writer does not do this and leaves the old length.
    zaz_veva_packet_set_length(packet, ZAZ_VEVA_HEAD_SIZE);
    return write_bundle(packet, flow_index, config, zaz_veva_rx_channel_words(limits));
}

// --- Flow key -----------------------------------------------------------------------------

vel_error_t zaz_veva_read_flow_key(const zaz_veva_packet* packet, uint32_t* flow_group,
                                   pelix_media_flow_key_t* key) {
    if (packet == nullptr || packet->data == nullptr || flow_group == nullptr || key == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    zaz_veva_packet view{packet->data, zaz_veva_packet_readable(packet)};
    // One check for the fixed request size covers the fields below: the id takes bytes 16-52, and
    // a key of the greatest length, 40, takes bytes 53-92.
    if (!zaz_veva_packet_has(&view, 0, ZAZ_VEVA_FLOW_KEY_REQUEST_SIZE)) {
        return VEL_ERR_INVALIDDATA;
    }
    const uint8_t* p = packet->data;
    uint16_t length = zaz_veva_get_u16(p + 10);
    // Has to precede the copy, because the length comes from the wire and the key buffer is fixed.
    // A refused length leaves both outputs unchanged; a length of 0 is accepted and gives an empty
    // key.
    if (length > PELIX_MEDIA_WRAPPED_KEY_MAX) {
        return VEL_ERR_MSGSIZE;
    }
    // Clears the record so that nothing of an earlier key remains and a short key is padded. For a
    // length of 24, bytes 53-76 are copied and the rest of the key buffer stays zero.
    std::memset(key, 0, sizeof *key);
    *flow_group = zaz_veva_get_u32(p + 12);
    // The id field has no terminator of its own when all 37 bytes are text.
    std::memcpy(key->id, p + ZAZ_VEVA_FLOW_KEY_ID_OFFSET, PELIX_MEDIA_FLOW_KEY_ID_MAX);
    // The record's id has one byte more than the field on the wire, which makes room for this
    // terminator. A shorter id ends at its own zero byte.
    key->id[PELIX_MEDIA_FLOW_KEY_ID_MAX] = '\0';
    std::memcpy(key->key.bytes, p + ZAZ_VEVA_FLOW_KEY_KEY_OFFSET, length);
    key->key.length = length;
    return VEL_ERR_SUCCESS;
}
