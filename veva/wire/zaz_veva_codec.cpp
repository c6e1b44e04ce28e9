/*
 * Translates veva messages between their big-endian wire form and plain structs, and maps opcodes
 * and transport codes to text or enum values. The message writers check their arguments and the
 * buffer size first, write the payload from behind the head and set the packet's length last; the
 * head's other fields come from a separate call. The message readers check the fixed part and the
 * position of lists before they fill the caller's struct. Bundles carry two lists, addresses and
 * slots, found through offsets counted in 16-bit words; the slots are handed over as a reader or
 * writer for the caller to walk.
 */
#include <algorithm>
#include <cstring>

#include "veva/wire/zaz_veva.h"

namespace {

// Pairs an opcode with its log text. The texts are string literals, so the pointers handed out
// stay valid for the whole run and must not be freed.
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
    // Mask within the 32-bit flags word as read in host order, not a bit number.
    uint32_t wire;
    zaz_device_capability capability;
};
// Shared by zaz_veva_write_limits and zaz_veva_read_limits, so an entry added here takes effect in
// both directions. Entries must stay above bit 15, since the reader hands the low 16 bits to the
// caller as plain limits flags. Bits above 15 that have no entry, such as bit 20, are dropped on
// reading.
constexpr CapabilityBit kLimitsCapabilityBits[] = {
    {1u << 17, ZAZ_CAPABILITY_RX_LOOPBACK},
    {1u << 18, ZAZ_CAPABILITY_IO_LOOPBACK},
    {1u << 19, ZAZ_CAPABILITY_SIGNAL_PRESENCE},
    {1u << 21, ZAZ_CAPABILITY_TIMER_STATS},
};

// Turns a channel bitmap into a channel count; bit 0 of the first word is channel 0. The words
// 0xFFFF, 0x0003 give 16 + 2 = 18. Bits set after the first gap are not counted: 0x0005 gives 1.
uint16_t bitmap_run_length(vel_wire_reader& r, uint32_t count) {
    // Channels exist from 0 up to the first clear bit.
    uint32_t n = 0;
    for (uint32_t w = 0; w < count; ++w) {
        uint16_t word = r.be16();
        for (uint32_t b = 0; b < 16; ++b) {
            if ((word & (1u << b)) == 0) {
                // Returning here leaves the reader inside the bitmap, so a caller that goes on to
                // read what follows has to seek there itself.
                return static_cast<uint16_t>(n);
            }
            ++n;
        }
    }
    return static_cast<uint16_t>(n);
}

// Counterpart of bitmap_run_length: sets the lowest `channels` bits and clears the rest of the
// last word. With 2 words and 18 channels it writes 0xFFFF and then 0x0003. The caller has to pass
// enough words, as channels beyond 16 * words are left out.
void write_bitmap(vel_wire_writer& w, uint32_t words, uint32_t channels) {
    for (uint32_t i = 0; i < words; ++i) {
        uint16_t word = 0;
        for (uint32_t b = 0; b < 16; ++b) {
            if (16 * i + b < channels) {
                word = static_cast<uint16_t>(word | (1u << b));
            }
        }
        w.be16(word);
    }
}

}  // namespace

const char* zaz_veva_opcode_to_string(uint16_t opcode) {
    for (const OpcodeName& entry : kOpcodeNames) {
        if (entry.opcode == opcode) {
            return entry.name;
        }
    }
    return "???";
}

// Event opcodes are looked up apart from the request opcodes above, so a number must be passed to
// the function that fits the kind of message it came from.
const char* zaz_veva_event_opcode_to_string(uint16_t opcode) {
    return opcode == ZAZ_VEVA_EVENT_CHANGES ? "CHANGES" : "???";
}

bool zaz_veva_is_loopback_source(const vel_sockaddr* sa) {
    return vel_sockaddr_is_loopback_net(sa);
}

// Tells how many bytes of the packet may be read: the smaller of its stated length and the
// buffer's size. A stated length of 200 in a buffer of 120 bytes gives 120. Returns 0 when there
// is no data or not even a whole head.
size_t zaz_veva_packet_readable(const zaz_veva_packet* p) {
    // The size has to be tested before the length is asked for, because the length is part of the
    // head.
    if (p == nullptr || p->data == nullptr || p->size < ZAZ_VEVA_HEAD_SIZE) {
        return 0;
    }
    size_t length = zaz_veva_packet_length(p);
    return length < p->size ? length : p->size;
}

// Fills the five 16-bit words of the head, bytes 0 to 9, in wire order. It does not test p or its
// data, so the caller must pass a packet with a buffer of at least ZAZ_VEVA_HEAD_SIZE bytes.
void zaz_veva_packet_write_head(zaz_veva_packet* p, uint16_t protocol, uint16_t length,
                                uint16_t sequence, uint16_t opcode, uint16_t status) {
    vel_wire_writer w(p->data, p->size);
    w.be16(protocol);
    w.be16(length);
    w.be16(sequence);
    w.be16(opcode);
    w.be16(status);
}

// Clears the bytes from the end of the head up to `length`, which counts from the start of the
// packet. The head itself is kept, and a length that ends within it clears nothing.
void zaz_veva_packet_zero_payload(zaz_veva_packet* p, size_t length) {
    if (length > p->size) {
        length = p->size;
    }
    // The subtraction below is unsigned, so without this test a length shorter than the head would
    // wrap to a huge count.
    if (length > ZAZ_VEVA_HEAD_SIZE) {
        std::memset(p->data + ZAZ_VEVA_HEAD_SIZE, 0, length - ZAZ_VEVA_HEAD_SIZE);
    }
}

// --- Limits -------------------------------------------------------------------------------

vel_error_t zaz_veva_write_limits(zaz_veva_packet* packet, const zaz_veva_limits* limits) {
    if (packet == nullptr || packet->data == nullptr || limits == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    uint32_t rates = limits->samplerates.count;
    uint32_t encodings = limits->encodings.count;
    // Bounds both counts by the arrays they index, before they are used for the length or in the
    // loops below.
    if (rates > ZAZ_MAX_SAMPLERATES || encodings > ZAZ_MAX_ENCODINGS) {
        return VEL_ERR_INVALIDDATA;
    }
    // The fixed part is followed by 4 bytes per rate and 2 per encoding: 3 rates and 2 encodings
    // add 12 + 4 = 16 bytes.
    size_t length = ZAZ_VEVA_LIMITS_VARIABLE_OFFSET + 4 * rates + 2 * encodings;
    if (length > packet->size) {
        return VEL_ERR_NOBUFS;
    }
    // Merges the capability bits into the upper half of the flags word. Flags of 0x0001 with
    // ZAZ_CAPABILITY_RX_LOOPBACK set go out as 0x00020001.
    uint32_t flags = limits->flags;
    for (const CapabilityBit& bit : kLimitsCapabilityBits) {
        if (limits->capabilities.flags & bit.capability) {
            flags |= bit.wire;
        }
    }
    const zaz_limits& l = limits->limits;
    // Only the two known modes go on the wire; every other value is sent as 0.
    uint16_t mode = limits->samplerate_mode == ZAZ_SAMPLERATE_MODE_REBOOT ||
                            limits->samplerate_mode == ZAZ_SAMPLERATE_MODE_DYNAMIC
                        ? static_cast<uint16_t>(limits->samplerate_mode)
                        : 0;
    // From here on the fields are written strictly in sequence, and the numbers at the right are
    // the byte offsets reached. Adding, dropping or widening a field shifts all those after it,
    // while zaz_veva_read_limits looks for them at fixed places.
    vel_wire_writer w(packet->data, length);
    w.seek(ZAZ_VEVA_HEAD_SIZE);
    w.be16(ZAZ_VEVA_LIMITS_VARIABLE_OFFSET);  // 10
    w.be32(flags);                            // 12
    w.be16(mode);                             // 16
    w.be16(l.num_networks);                   // 18
    w.be16(l.num_rxflows);
    w.be16(l.num_txflows);
    w.be16(l.max_rxflow_slots);
    w.be16(l.max_txflow_slots);
    w.be16(l.num_rxchannels);
    w.be16(l.num_txchannels);
    // Number of 16-bit words a channel bitmap needs, rounded up: 17 channels take 2. The unsigned
    // 15u makes the sum 32 bits wide, so a count near 65535 does not wrap.
    w.be16(static_cast<uint16_t>((l.num_rxchannels + 15u) / 16u));  // 32
    w.be16(static_cast<uint16_t>((l.num_txchannels + 15u) / 16u));
    w.be16(static_cast<uint16_t>(rates));  // 36
    w.be16(static_cast<uint16_t>(encodings));
    w.be16(zaz_capabilities_get_rxflow_error_flags(&limits->capabilities));  // 40
    w.be16(zaz_capabilities_get_rxflow_counter_types(&limits->capabilities));
    w.be32(zaz_capabilities_get_last_word(&limits->capabilities));  // 44
    // The transport mask starts at bit 1 in memory and at bit 0 on the wire, and three bits are
    // carried. A mask of 0x0A becomes 0x5 here, and the reader shifts it back to 0x0A.
    w.be32((limits->capabilities.transports >> 1) & 0x7u);          // 48
    w.zeros(6);                                                      // 52
    w.be16(limits->encryption_scheme == 1 ? 1 : 0);                  // 58
    w.zeros(ZAZ_VEVA_LIMITS_VARIABLE_OFFSET - 60);                   // 60
    // The 4-byte rates go before the 2-byte encodings, so that the rates stay aligned to 4 from
    // the start of the message whatever the number of encodings.
    for (uint32_t i = 0; i < rates; ++i) {
        w.be32(limits->samplerates.rates[i]);
    }
    for (uint32_t i = 0; i < encodings; ++i) {
        w.be16(limits->encodings.encodings[i]);
    }
    zaz_veva_packet_set_length(packet, static_cast<uint16_t>(length));
    return VEL_ERR_SUCCESS;
}

// Reads a limits message into a cleared struct. Every check comes before the first write to
// *limits, so a failed call leaves the caller's struct as it was.
vel_error_t zaz_veva_read_limits(const zaz_veva_packet* packet, zaz_veva_limits* limits) {
    if (packet == nullptr || packet->data == nullptr || limits == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    vel_wire_reader r = zaz_veva_packet_reader(packet);
    if (!r.has(0, 60)) {
        return VEL_ERR_INVALIDDATA;
    }
    uint16_t offset = r.be16_at(10);
    uint32_t rates = r.be16_at(36);
    uint32_t encodings = r.be16_at(38);
    // The lists are found through the offset stored in the message, not through
    // ZAZ_VEVA_LIMITS_VARIABLE_OFFSET, so a sender with a longer fixed part can still be read. The
    // offset has to be a multiple of 4, and both lists must lie in the message in full.
    if (offset % 4 != 0 || !r.has(offset, 4ull * rates + 2ull * encodings)) {
        return VEL_ERR_INVALIDDATA;
    }
    *limits = zaz_veva_limits{};
    r.seek(12);
    uint32_t flags = r.be32();
    // The upper half is cut off here, since its capability bits are reported through
    // capabilities.flags instead.
    limits->flags = static_cast<uint16_t>(flags & 0xFFFFu);
    for (const CapabilityBit& bit : kLimitsCapabilityBits) {
        if (flags & bit.wire) {
            limits->capabilities.flags |= bit.capability;
        }
    }
    // The wire states this one the other way round: the capability is present when the flag is
    // absent.
    if ((flags & ZAZ_VEVA_LIMITS_FLAG_NO_PER_CHANNEL_ENCODINGS) == 0) {
        limits->capabilities.flags |= ZAZ_CAPABILITY_PER_CHANNEL_ENCODINGS;
    }
    limits->samplerate_mode = r.be16();  // 16
    zaz_limits& l = limits->limits;
    l.num_networks = r.be16();  // 18
    l.num_rxflows = r.be16();
    l.num_txflows = r.be16();
    l.max_rxflow_slots = r.be16();
    l.max_txflow_slots = r.be16();
    l.num_rxchannels = r.be16();
    l.num_txchannels = r.be16();
    r.seek(40);
    // Both words are taken into locals first because C++ leaves the evaluation order of function
    // arguments open. With all the reads inside the call, the fields could be swapped; a single
    // read there is harmless.
    uint16_t error_flags = r.be16();
    uint16_t counter_types = r.be16();
    zaz_capabilities_set_extra(&limits->capabilities, error_flags, counter_types, r.be32());
    limits->capabilities.transports = (r.be32() & 0x7u) << 1;  // 48
    limits->encryption_scheme = r.be16_at(58) == 1 ? 1 : 0;
    r.seek(offset);
    // A list longer than the array is not an error: the surplus rates are dropped. They must still
    // be read, because the encodings start right after the last one.
    for (uint32_t i = 0; i < rates; ++i) {
        uint32_t rate = r.be32();
        if (i < ZAZ_MAX_SAMPLERATES) {
            limits->samplerates.rates[limits->samplerates.count++] = rate;
        }
    }
    for (uint32_t i = 0; i < encodings; ++i) {
        uint16_t encoding = r.be16();
        if (i < ZAZ_MAX_ENCODINGS) {
            limits->encodings.encodings[limits->encodings.count++] = encoding;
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
    size_t length = 36 + 2 * (rwords + twords);
    if (length > packet->size) {
        return VEL_ERR_NOBUFS;
    }
    vel_wire_writer w(packet->data, length);
    w.seek(ZAZ_VEVA_HEAD_SIZE);
    w.be16(0xFFFF);  // 10
    // Flow and network counts travel as the count minus one, so 32 flows are sent as 31. A count
    // of 0 goes out as 0xFFFF, which the reader's added one wraps back to 0.
    w.be16(static_cast<uint16_t>(props->num_rxflows - 1));
    w.be16(static_cast<uint16_t>(props->num_txflows - 1));
    w.be32(props->rx_latency_max);  // 16
    w.be16(props->max_rxflow_slots);
    w.be16(props->max_txflow_slots);
    w.be16(props->tx_fpp_min);
    w.be16(props->tx_fpp_max);
    w.be16(static_cast<uint16_t>(props->num_networks - 1));  // 28
    w.be16(static_cast<uint16_t>(rwords));
    w.be16(static_cast<uint16_t>(twords));
    w.be16(props->flags);  // 34
    write_bitmap(w, rwords, props->num_rxchannels);
    write_bitmap(w, twords, props->num_txchannels);
    zaz_veva_packet_set_length(packet, static_cast<uint16_t>(length));
    return VEL_ERR_SUCCESS;
}

vel_error_t zaz_veva_read_properties(const zaz_veva_packet* packet, zaz_veva_properties* props) {
    if (packet == nullptr || packet->data == nullptr || props == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    vel_wire_reader r = zaz_veva_packet_reader(packet);
    if (!r.has(0, 36)) {
        return VEL_ERR_INVALIDDATA;
    }
    uint32_t rwords = r.be16_at(30);
    uint32_t twords = r.be16_at(32);
    // The bitmap sizes come from the message, so the space they claim is checked before either is
    // read. The sum is formed in 64 bits.
    if (!r.has(36, 2ull * (rwords + twords))) {
        return VEL_ERR_INVALIDDATA;
    }
    *props = zaz_veva_properties{};
    props->flags = r.be16_at(34);
    props->num_networks = static_cast<uint16_t>(r.be16_at(28) + 1);
    props->num_rxflows = static_cast<uint16_t>(r.be16_at(12) + 1);
    props->num_txflows = static_cast<uint16_t>(r.be16_at(14) + 1);
    // Without the per-network flag the counts are totals over all networks and are divided here: a
    // stored 63 means 64 flows, or 32 on each of 2 networks. The division drops a remainder. A
    // stored network count of 0xFFFF wraps to 0, hence the test against a division by zero.
    if ((props->flags & ZAZ_VEVA_PROPERTY_FLAG_PER_NETWORK_COUNTS) == 0 &&
        props->num_networks != 0) {
        props->num_rxflows = static_cast<uint16_t>(props->num_rxflows / props->num_networks);
        props->num_txflows = static_cast<uint16_t>(props->num_txflows / props->num_networks);
    }
    r.seek(16);
    props->rx_latency_max = r.be32();
    props->max_rxflow_slots = r.be16();
    props->max_txflow_slots = r.be16();
    props->tx_fpp_min = r.be16();
    props->tx_fpp_max = r.be16();
    r.seek(36);
    props->num_rxchannels = bitmap_run_length(r, rwords);
    // The seek is needed because bitmap_run_length stops at the first clear bit, which may be well
    // before the end of the receive bitmap.
    r.seek(36 + 2 * rwords);
    props->num_txchannels = bitmap_run_length(r, twords);
    return VEL_ERR_SUCCESS;
}

// --- Lists --------------------------------------------------------------------------------

namespace {

// The sample-rate and encoding lists share one layout: items of one width
// from a fixed offset to the end of the message. The words between the head
// and the list are reserved.
template <typename List, typename Item, size_t Max>
struct list_layout {
    // Pointer to the array member, through which one template can reach `rates` in one type and
    // `encodings` in the other. The array's item type and size are part of the pointer's type, so
    // a layout cannot name a wrong bound.
    Item (List::*items)[Max];
    // Byte offset of the first item, counted from the start of the message, head included.
    size_t offset;
};

// The rates start at 12, leaving one reserved word after the 10-byte head; the encodings below
// follow the head directly.
constexpr list_layout<zaz_samplerates, uint32_t, ZAZ_MAX_SAMPLERATES> kSamplerates{
    &zaz_samplerates::rates, 12};
constexpr list_layout<zaz_encodings, uint16_t, ZAZ_MAX_ENCODINGS> kEncodings{
    &zaz_encodings::encodings, 10};

// Chooses the read by item width at compile time. Any width other than 4 is read as 2 bytes, so a
// list of another width needs its own branch here and in write_item.
template <typename Item>
Item read_item(vel_wire_reader& r) {
    if constexpr (sizeof(Item) == 4) {
        return r.be32();
    } else {
        return r.be16();
    }
}

template <typename Item>
void write_item(vel_wire_writer& w, Item v) {
    if constexpr (sizeof(Item) == 4) {
        w.be32(v);
    } else {
        w.be16(v);
    }
}

// Writes a list in the order the caller holds it. No count is stored: the message length alone
// tells it, so 3 sample rates give 12 + 4 * 3 = 24 bytes.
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
    vel_wire_writer w(packet->data, length);
    w.seek(ZAZ_VEVA_HEAD_SIZE);
    // Clears the reserved bytes so that nothing left in the buffer is sent: 2 bytes for the rates,
    // none for the encodings.
    w.zeros(layout.offset - ZAZ_VEVA_HEAD_SIZE);
    for (uint32_t i = 0; i < list->count; ++i) {
        write_item(w, (list->*layout.items)[i]);
    }
    zaz_veva_packet_set_length(packet, static_cast<uint16_t>(length));
    return VEL_ERR_SUCCESS;
}

// Works out the number of items from the message size and returns them in ascending order,
// whatever their order on the wire. Duplicates are kept.
template <typename List, typename Item, size_t Max>
vel_error_t read_list(const zaz_veva_packet* packet, List* list,
                      const list_layout<List, Item, Max>& layout) {
    if (packet == nullptr || packet->data == nullptr || list == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    vel_wire_reader r = zaz_veva_packet_reader(packet);
    size_t length = r.size();
    // The first test keeps the subtraction in the second from wrapping. A list longer than the
    // array is refused whole, unlike in zaz_veva_read_limits, which cuts it short.
    if (length < layout.offset || (length - layout.offset) / sizeof(Item) > Max) {
        return VEL_ERR_NOBUFS;
    }
    *list = List{};
    // The division ignores an incomplete item at the end: sample-rate messages of 24 and of 26
    // bytes both hold 3 rates.
    list->count = static_cast<uint32_t>((length - layout.offset) / sizeof(Item));
    r.seek(layout.offset);
    Item* items = list->*layout.items;
    for (uint32_t i = 0; i < list->count; ++i) {
        items[i] = read_item<Item>(r);
    }
    std::sort(items, items + list->count);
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

// Compares the whole value and does not test bits, so it expects a single transport and not a mask
// of several. Whatever matches no case is sent as the NONE code.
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

namespace {

// Names for the direction argument, used both at run time (locate_slots) and as a template
// argument (read_bundle, write_bundle).
constexpr bool kTransmit = false;
constexpr bool kReceive = true;

// The slots' shape, before any bound: a count or width the limits refuse is
// refused as such, wherever its list would lie.
vel_error_t slot_shape(bool receive, uint32_t count, uint32_t words_per_slot,
                       const zaz_limits* limits, zaz_veva_slots* out) {
    // A transmit slot is exactly one word, so both its used width and its stride are 1.
    if (!receive) {
        if (count > limits->max_txflow_slots || words_per_slot != 1) {
            return VEL_ERR_INVALIDPARAMETER;
        }
        *out = zaz_veva_slots{count, 1, 1, {}};
        return VEL_ERR_SUCCESS;
    }
    uint32_t needed = zaz_veva_rx_channel_words(limits);
    // A receive slot may be wider than the words needed for the device's channels, but not
    // narrower. Zero means the width was left open and the needed width is taken. If 4 words are
    // needed, a stated 6 gives a stride of 6 with 4 in use, 0 gives 4, and 3 is refused.
    if (count > limits->max_rxflow_slots || (words_per_slot != 0 && words_per_slot < needed)) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    *out = zaz_veva_slots{count, needed, words_per_slot != 0 ? words_per_slot : needed, {}};
    return VEL_ERR_SUCCESS;
}

vel_error_t address_shape(uint32_t count, uint32_t words_per_entry, const zaz_limits* limits) {
    // The count has to fit both the device's networks and the fixed array that read_addresses
    // fills; the second bound holds even if the limits claim more networks.
    if (count > limits->num_networks || count > ZAZ_MAX_NETWORKS ||
        words_per_entry != ZAZ_VEVA_ADDRESS_ENTRY_WORDS) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    return VEL_ERR_SUCCESS;
}

// A reader over the `bytes` bytes at `offset` of r's span; TRUNCATED when
// they do not all lie inside it. The sums are formed in 64 bits so that
// offsets and counts from the wire cannot wrap.
vel_error_t list_at(const vel_wire_reader& r, uint64_t offset, uint64_t bytes,
                    vel_wire_reader* out) {
    // The order matters: size - offset can only be formed once offset is known not to exceed size.
    // In a span of 60 bytes, 16 bytes at offset 44 fit and 17 do not. An empty list right at the
    // end is accepted.
    if (offset > r.size() || bytes > r.size() - offset) {
        return VEL_ERR_TRUNCATED;
    }
    *out = vel_wire_reader(r.data() + offset, static_cast<size_t>(bytes));
    return VEL_ERR_SUCCESS;
}

// Checks the shape and then the bounds, since the list's size depends on the stride that
// slot_shape settles: 8 slots with a stride of 4 words take 2 * 8 * 4 = 64 bytes. *out is set only
// if both succeed.
vel_error_t locate_slots(bool receive, uint32_t count, uint32_t words_per_slot,
                         const vel_wire_reader& r, uint64_t offset, const zaz_limits* limits,
                         zaz_veva_slots* out) {
    zaz_veva_slots s{};
    vel_error_t err = slot_shape(receive, count, words_per_slot, limits, &s);
    if (err == VEL_ERR_SUCCESS) {
        err = list_at(r, offset, 2ull * count * s.stride, &s.list);
    }
    if (err == VEL_ERR_SUCCESS) {
        *out = s;
    }
    return err;
}

// Each entry is 8 bytes: a 4-byte address, a 2-byte port and 2 bytes skipped. Nothing is stored
// unless the whole list fits, and elements of `out` from `count` on are left alone.
vel_error_t read_addresses(uint32_t count, uint32_t words_per_entry, const vel_wire_reader& r,
                           uint64_t offset, const zaz_limits* limits,
                           zaz_veva_ipv4_address out[ZAZ_MAX_NETWORKS]) {
    vel_wire_reader list;
    vel_error_t err = address_shape(count, words_per_entry, limits);
    if (err == VEL_ERR_SUCCESS) {
        err = list_at(r, offset, 8ull * count, &list);
    }
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    for (uint32_t i = 0; i < count; ++i) {
        out[i].addr = list.host32();  // already in network order
        out[i].port = list.be16();
        list.skip(2);
    }
    return VEL_ERR_SUCCESS;
}

}  // namespace

// For slots held in a buffer of their own: `data` points at the first slot, hence the offset of 0.
// A null `data` is accepted when count is 0.
vel_error_t zaz_veva_locate_txflow_slots(uint32_t count, uint32_t words_per_slot,
                                         const uint8_t* data, size_t size,
                                         const zaz_limits* limits, zaz_veva_slots* out) {
    if (limits == nullptr || out == nullptr || (data == nullptr && count != 0)) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    return locate_slots(kTransmit, count, words_per_slot, vel_wire_reader(data, size), 0, limits,
                        out);
}

vel_error_t zaz_veva_locate_rxflow_slots(uint32_t count, uint32_t words_per_slot,
                                         const uint8_t* data, size_t size,
                                         const zaz_limits* limits, zaz_veva_slots* out) {
    if (limits == nullptr || out == nullptr || (data == nullptr && count != 0)) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    return locate_slots(kReceive, count, words_per_slot, vel_wire_reader(data, size), 0, limits,
                        out);
}

vel_error_t zaz_veva_read_ipv4_addresses(uint32_t count, uint32_t words_per_entry,
                                         const uint8_t* data, size_t size,
                                         const zaz_limits* limits,
                                         zaz_veva_ipv4_address out[ZAZ_MAX_NETWORKS]) {
    if (limits == nullptr || out == nullptr || (data == nullptr && count != 0)) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    return read_addresses(count, words_per_entry, vel_wire_reader(data, size), 0, limits, out);
}

namespace {

// Reads a transmit or receive bundle. The fixed fields are taken in wire order, then the two lists
// are located through the offsets among them. All goes into a local that is copied to *out at the
// end, so a failure in either list leaves the caller's bundle untouched.
template <bool Receive>
vel_error_t read_bundle(const zaz_veva_packet* packet, const zaz_limits* limits,
                        zaz_veva_bundle* out) {
    if (packet == nullptr || packet->data == nullptr || limits == nullptr || out == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    vel_wire_reader r = zaz_veva_packet_reader(packet);
    if (!r.has(0, ZAZ_VEVA_BUNDLE_FIXED_SIZE)) {
        return VEL_ERR_TRUNCATED;
    }
    zaz_veva_bundle b{};
    r.seek(10);
    b.flow_index = r.be16();  // 10
    r.skip(2);
    // Offsets are in 16-bit words from the start of the message, so a stored 30 means byte 60.
    // They are doubled where they are passed on.
    uint32_t slot_offset = r.be16();  // 14, in words
    uint32_t slot_count = r.be16();
    uint32_t slot_words = r.be16();
    uint32_t address_offset = r.be16();  // 20, in words
    uint32_t address_count = r.be16();
    uint32_t address_words = r.be16();
    b.encoding = r.be16();  // 26
    // The directions differ only in how these 4 bytes are used: one 32-bit latency, or a 16-bit
    // fpp and a skipped word. Both branches must use up 4 bytes so that the transport is read at
    // 32.
    if constexpr (Receive) {
        b.latency = r.be32();  // 28
    } else {
        b.fpp = r.be16();  // 28
        r.skip(2);
    }
    b.transport = zaz_veva_transport_from_code(r.be16());  // 32
    // Read in both directions to move past the field, but kept for transmit only; a receive bundle
    // reports 0.
    uint16_t payload_type = r.be16();                      // 34
    if constexpr (!Receive) {
        b.payload_type = payload_type;
    }
    b.timestamp_offset = r.be32();  // 36
    b.encrypted = r.be32();         // 40

    vel_error_t err =
        locate_slots(Receive, slot_count, slot_words, r, 2ull * slot_offset, limits, &b.slots);
    if (err == VEL_ERR_SUCCESS) {
        err = read_addresses(address_count, address_words, r, 2ull * address_offset, limits,
                             b.addresses);
    }
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    // Set only after read_addresses has accepted the count, so it never exceeds ZAZ_MAX_NETWORKS.
    b.num_networks = static_cast<uint16_t>(address_count);
    *out = b;
    return VEL_ERR_SUCCESS;
}

// Writes everything except the slots themselves, for which the caller gets a writer over exactly
// the space reserved. The order is fixed fields, addresses, slots; with 2 networks the slots begin
// 16 bytes after the fixed part.
template <bool Receive>
vel_error_t write_bundle(zaz_veva_packet* packet, const zaz_veva_bundle* b, uint32_t num_slots,
                         uint32_t slot_words, vel_wire_writer* slots) {
    if (packet == nullptr || packet->data == nullptr || b == nullptr || slots == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    // Both slot numbers travel in 16-bit fields, so larger ones are refused here rather than cut
    // off by the casts below.
    if (b->num_networks > ZAZ_MAX_NETWORKS || num_slots > 0xFFFF || slot_words > 0xFFFF) {
        return VEL_ERR_INVALIDDATA;
    }
    size_t slot_offset = ZAZ_VEVA_BUNDLE_FIXED_SIZE + 8 * b->num_networks;
    // Formed in 64 bits because two values of 65535 give 2 * 65535 * 65535 = 8589672450 bytes,
    // which would wrap in 32 bits and slip past the size test.
    uint64_t slot_bytes = 2ull * num_slots * slot_words;
    uint64_t length = slot_offset + slot_bytes;
    if (length > packet->size) {
        return VEL_ERR_NOBUFS;
    }
    // Clears the slot area too, so slots the caller does not fill go out as zeros and not as old
    // buffer contents.
    zaz_veva_packet_zero_payload(packet, static_cast<size_t>(length));
    vel_wire_writer w(packet->data, static_cast<size_t>(length));
    w.seek(10);
    w.be16(b->flow_index);  // 10
    w.be16(0);
    w.be16(static_cast<uint16_t>(slot_offset / 2));  // 14
    w.be16(static_cast<uint16_t>(num_slots));
    w.be16(static_cast<uint16_t>(slot_words));
    // The addresses are written right behind the fixed fields by the same running writer, which
    // has reached byte 44 by then. ZAZ_VEVA_BUNDLE_FIXED_SIZE therefore has to match the sum of
    // the fields written here.
    w.be16(ZAZ_VEVA_BUNDLE_FIXED_SIZE / 2);  // 20
    w.be16(b->num_networks);
    w.be16(ZAZ_VEVA_ADDRESS_ENTRY_WORDS);
    w.be16(b->encoding);  // 26
    if constexpr (Receive) {
        w.be32(b->latency);  // 28
    } else {
        w.be16(b->fpp);  // 28
        w.be16(0);
    }
    w.be16(zaz_veva_transport_to_code(b->transport));  // 32
    w.be16(Receive ? 0 : b->payload_type);             // 34
    w.be32(b->timestamp_offset);                       // 36
    w.be32(b->encrypted);                              // 40
    for (uint32_t i = 0; i < b->num_networks; ++i) {
        w.host32(b->addresses[i].addr);  // network order as stored
        w.be16(b->addresses[i].port);
        w.be16(0);
    }
    *slots = vel_wire_writer(w.span(static_cast<size_t>(slot_bytes)),
                             static_cast<size_t>(slot_bytes));
    // The length already includes the slot area, so it need not be set again after the caller has
    // filled the slots.
    zaz_veva_packet_set_length(packet, static_cast<uint16_t>(length));
    return VEL_ERR_SUCCESS;
}

}  // namespace

vel_error_t zaz_veva_read_txbundle(const zaz_veva_packet* packet, const zaz_limits* limits,
                                   zaz_veva_bundle* out) {
    return read_bundle<kTransmit>(packet, limits, out);
}

vel_error_t zaz_veva_read_rxbundle(const zaz_veva_packet* packet, const zaz_limits* limits,
                                   zaz_veva_bundle* out) {
    return read_bundle<kReceive>(packet, limits, out);
}

vel_error_t zaz_veva_write_txbundle(zaz_veva_packet* packet, const zaz_veva_bundle* bundle,
                                    uint32_t num_slots, vel_wire_writer* slots) {
    // The width is fixed at 1 because slot_shape refuses any other for transmit slots.
    return write_bundle<kTransmit>(packet, bundle, num_slots, 1, slots);
}

vel_error_t zaz_veva_write_rxbundle(zaz_veva_packet* packet, const zaz_veva_bundle* bundle,
                                    uint32_t num_slots, uint32_t slot_words,
                                    vel_wire_writer* slots) {
    return write_bundle<kReceive>(packet, bundle, num_slots, slot_words, slots);
}

// --- Flow key -----------------------------------------------------------------------------

vel_error_t zaz_veva_read_flow_key(const zaz_veva_packet* packet, zaz_veva_flow_key* key) {
    if (packet == nullptr || packet->data == nullptr || key == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    vel_wire_reader r = zaz_veva_packet_reader(packet);
    if (!r.has(0, ZAZ_VEVA_FLOW_KEY_REQUEST_SIZE)) {
        return VEL_ERR_INVALIDDATA;
    }
    uint16_t length = r.be16_at(10);
    // The length comes from the message and sets how many bytes are copied into key->key below, so
    // it has to be bounded first.
    if (length > ZAZ_VEVA_FLOW_KEY_MAX) {
        return VEL_ERR_MSGSIZE;
    }
    // Clears the whole struct, so a key shorter than the field is followed by zeros and not by
    // bytes of an earlier key.
    std::memset(key, 0, sizeof *key);
    key->flow_group = r.be32_at(12);
    // The id field has no terminator of its own when all 37 bytes are text:
    // its last byte gives way to one.
    r.bytes_at(ZAZ_VEVA_FLOW_KEY_ID_OFFSET, key->id, ZAZ_VEVA_FLOW_KEY_ID_FIELD - 1);
    key->id[ZAZ_VEVA_FLOW_KEY_ID_FIELD - 1] = '\0';
    r.bytes_at(ZAZ_VEVA_FLOW_KEY_KEY_OFFSET, key->key, length);
    key->key_length = length;
    return VEL_ERR_SUCCESS;
}
