// Text of the model's values, for logs and the control actions' audit lines.
#include <climits>

#include "pelix_common/pelix_encoding.h"
#include "pelix_common/vel_offset_printf.h"
#include "zaz_model/zaz_device.h"

namespace {

// Returned for a value outside its name table, so callers can print the result without testing it
// for null.
constexpr const char* kUnknown = "???";

// vel_offset_snprintf2 is given int sizes here, so anything above INT_MAX is cut to INT_MAX before
// the cast; a plain cast of 3000000000 to a 32-bit int would come out negative.
int clamp_size(size_t size) {
    return size > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(size);
}

template <size_t N>
const char* name_of(const char* const (&names)[N], uint32_t value) {
    return value < N ? names[value] : kUnknown;
}

// Names of the set bits below count, joined by ",".
template <typename NameFn>
char* flags_to_string(uint32_t flags, uint32_t count, NameFn name, char* buf, size_t size) {
    if (buf == nullptr || size == 0) {
        return buf;
    }
    // Ends the string up front, because with no bit set the loop writes nothing and the result
    // must be an empty string.
    buf[0] = '\0';
    const int n = clamp_size(size);
    int off = 0;
    bool first = true;
    // Bits at count and above are dropped silently. count must not exceed 32, since shifting a
    // 32-bit value that far is undefined. Transport flags of 6 have bits 1 and 2 set and give
    // "VTP,RTP".
    for (uint32_t i = 0; i < count; ++i) {
        if ((flags & (1u << i)) == 0) {
            continue;
        }
        off = vel_offset_snprintf2(buf, n, off, "%s%s", first ? "" : ",", name(i));
        first = false;
    }
    return buf;
}

// Position is the transport value, so the order must stay: 1 is "VTP".
// zaz_transport_flags_to_string reuses the table with position as the bit number.
const char* const kTransports[] = {"NONE", "VTP", "RTP", "VTPV3"};
const char* const kCapabilities[] = {"SPARSE_CHANNELS", "PER_CHANNEL_ENCODINGS", "CHANNEL_MUTE",
                                     "RX_LOOPBACK",     "IO_LOOPBACK",           "SIGNAL_PRESENCE",
                                     "TIMER_STATS",     "SET_IPV4_ADDRS",        "VEVA_EVENTS"};
const char* const kSamplerateModes[] = {"NONE", "REBOOT", "DYNAMIC"};
const char* const kFppModes[] = {"ALL", "POWERS_OF_TWO"};
const char* const kFlowStatuses[] = {"NONE",
                                     "INERT",
                                     "INACTIVE",
                                     "ACTIVE",
                                     "ERROR_KEEPALIVE",
                                     "ERROR_NETWORK",
                                     "ERROR_INTERFACE_RESET",
                                     "ERROR_LINK_SPEED",
                                     "ERROR_INTERNAL"};
const char* const kUpdateTypes[] = {
    "PERMANENT_CONFIGURATION", "CURRENT_CONFIGURATION", "ADDRESSES",
    "TXFLOW_STATUSES",         "RXFLOW_STATUSES",       "RXFLOW_ERRORS"};
// Position is the bit number of the event, not its value, so type 4 sits at index 2.
const char* const kEventTypes[] = {"ADDRESSES_CHANGED", "TXFLOW_STATUSES_CHANGED",
                                   "RXFLOW_STATUSES_CHANGED", "RXFLOW_ERROR_FLAGS_CHANGED"};

// Appends the set's text at off.
int indexset_append(const zaz_indexset* set, char* buf, int size, int off) {
    // The brackets are written even for a null or empty set, which prints "<>", so an empty
    // receive slot stays visible in the flow's text.
    off = vel_offset_snprintf2(buf, size, off, "<");
    bool first = true;
    for (uint32_t w = 0; set != nullptr && w < set->num_words; ++w) {
        for (uint32_t b = 0; b < 16; ++b) {
            if ((set->words[w] & (1u << b)) != 0) {
                // A word holds 16 indexes in its low bits, so bit 3 of word 1 is index 1 * 16 + 3
                // = 19.
                off = vel_offset_snprintf2(buf, size, off, "%s%u", first ? "" : ",", w * 16 + b);
                first = false;
            }
        }
    }
    return vel_offset_snprintf2(buf, size, off, ">");
}

// Returns the new offset so that the caller can go on writing after the list. A count of 0 writes
// nothing, which is why the public wrapper ends the string itself first.
int networks_append(const vel_sockaddr* const* addresses, uint32_t count, char* buf, int size,
                    int off) {
    for (uint32_t i = 0; i < count; ++i) {
        char host[VEL_SOCKADDR_PATH_SIZE];
        vel_sockaddr_host_str(addresses[i], host, sizeof host);
        off = vel_offset_snprintf2(buf, size, off, "%s%s:%u", i == 0 ? "" : ",", host,
                                   static_cast<unsigned>(vel_sockaddr_port(addresses[i])));
    }
    return off;
}

template <typename Config>
uint32_t collect_addresses(const Config* c, const vel_sockaddr* out[ZAZ_MAX_NETWORKS]) {
    // Caps the count at the capacity of out, so a config with a larger num_networks cannot write
    // past the array.
    const uint32_t n = c->num_networks < ZAZ_MAX_NETWORKS ? c->num_networks : ZAZ_MAX_NETWORKS;
    for (uint32_t i = 0; i < n; ++i) {
        out[i] = &c->networks[i]->address;
    }
    return n;
}

}  // namespace

char* zaz_indexset_to_string(const zaz_indexset* set, char* buf, size_t size) {
    if (buf == nullptr || size == 0) {
        return buf;
    }
    buf[0] = '\0';
    indexset_append(set, buf, clamp_size(size), 0);
    return buf;
}

char* zaz_samplerates_to_string(const zaz_samplerates* list, char* buf, size_t size) {
    if (buf == nullptr || size == 0) {
        return buf;
    }
    const int n = clamp_size(size);
    // The opening brace also starts the string, so no separate terminator is written; a null list
    // prints "{}".
    int off = vel_offset_snprintf2(buf, n, 0, "{");
    for (uint32_t i = 0; list != nullptr && i < list->count && i < ZAZ_MAX_SAMPLERATES; ++i) {
        off = vel_offset_snprintf2(buf, n, off, "%s%u", i == 0 ? "" : ",", list->rates[i]);
    }
    vel_offset_snprintf2(buf, n, off, "}");
    return buf;
}

char* zaz_encodings_to_string(const zaz_encodings* list, char* buf, size_t size) {
    if (buf == nullptr || size == 0) {
        return buf;
    }
    const int n = clamp_size(size);
    int off = vel_offset_snprintf2(buf, n, 0, "{");
    for (uint32_t i = 0; list != nullptr && i < list->count && i < ZAZ_MAX_ENCODINGS; ++i) {
        const unsigned e = list->encodings[i];
        // Values up to 4095 print in decimal and larger ones in hex: 24 gives "24", 4096 gives
        // "0x1000". Both formats take a string and an unsigned, so one argument list serves them.
        off =
            vel_offset_snprintf2(buf, n, off, e > 4095 ? "%s0x%04x" : "%s%u", i == 0 ? "" : ",", e);
    }
    vel_offset_snprintf2(buf, n, off, "}");
    return buf;
}

const char* zaz_transport_to_string(uint32_t transport) {
    return name_of(kTransports, transport);
}

char* zaz_transport_flags_to_string(uint32_t flags, char* buf, size_t size) {
    return flags_to_string(flags, 4, zaz_transport_to_string, buf, size);
}

const char* zaz_device_capability_index_to_string(uint32_t index) {
    return name_of(kCapabilities, index);
}

char* zaz_device_capability_flags_to_string(uint32_t flags, char* buf, size_t size) {
    return flags_to_string(flags, ZAZ_CAPABILITY_COUNT, zaz_device_capability_index_to_string, buf,
                           size);
}

const char* zaz_samplerate_mode_to_string(uint32_t mode) {
    return name_of(kSamplerateModes, mode);
}

const char* zaz_tx_fpp_mode_to_string(uint32_t mode) {
    return name_of(kFppModes, mode);
}

const char* zaz_flow_status_to_string(uint32_t status) {
    return name_of(kFlowStatuses, status);
}

char* zaz_rxflow_error_flags_to_string(uint32_t flags, char* buf, size_t size) {
    return flags_to_string(
        flags, ZAZ_RXFLOW_ERROR_COUNT,
        [](uint32_t i) { return pelix_rxflow_error_type_to_string(i); }, buf, size);
}

const char* zaz_update_type_to_string(uint32_t type) {
    return name_of(kUpdateTypes, type);
}

const char* zaz_device_event_type_to_string(uint32_t type) {
    // The types are bits: 1, 2, 4, 8.
    for (uint32_t i = 0; i < 4; ++i) {
        if (type == (1u << i)) {
            return kEventTypes[i];
        }
    }
    return kUnknown;
}

char* zaz_device_event_flags_to_string(uint32_t flags, char* buf, size_t size) {
    // zaz_device_event_type_to_string would not do as the callback, since it takes the bit's value
    // and would read bit 2 as type 2. The lambda has no range check, so the 4 must not exceed the
    // length of kEventTypes.
    return flags_to_string(
        flags, 4, [](uint32_t i) { return kEventTypes[i]; }, buf, size);
}

int zaz_txflow_slots_to_string(const zaz_txflow_config* c, char* buf, size_t size) {
    if (buf == nullptr || size == 0) {
        return 0;
    }
    buf[0] = '\0';
    const int n = clamp_size(size);
    int off = 0;
    for (uint32_t s = 0; c != nullptr && s < c->num_slots; ++s) {
        const char* sep = s == 0 ? "" : ",";
        // An unassigned slot prints "-" so that later slots keep their position: channels 0, none,
        // 1 give "0,-,1".
        off = c->slots[s] == ZAZ_NO_CHANNEL
                  ? vel_offset_snprintf2(buf, n, off, "%s-", sep)
                  : vel_offset_snprintf2(buf, n, off, "%s%d", sep, static_cast<int>(c->slots[s]));
    }
    return off;
}

int zaz_rxflow_slots_to_string(const zaz_rxflow_config* c, char* buf, size_t size) {
    if (buf == nullptr || size == 0) {
        return 0;
    }
    buf[0] = '\0';
    const int n = clamp_size(size);
    int off = 0;
    for (uint32_t s = 0; c != nullptr && s < c->num_slots; ++s) {
        // zaz_indexset_to_string writes from the front of its buffer, so a slot's set is built
        // here and then appended. Commas already separate indexes within a set, hence the bar
        // between slots: "<0,1>|<2>".
        char set[1024];
        zaz_indexset_to_string(&c->slots[s], set, sizeof set);
        off = vel_offset_snprintf2(buf, n, off, "%s%s", s == 0 ? "" : "|", set);
    }
    return off;
}

int zaz_flow_config_networks_to_string(const vel_sockaddr* const* addresses, uint32_t count,
                                       char* buf, size_t size) {
    if (buf == nullptr || size == 0) {
        return 0;
    }
    buf[0] = '\0';
    if (addresses == nullptr) {
        return 0;
    }
    return networks_append(addresses, count, buf, clamp_size(size), 0);
}

namespace {

// The number after the encoding is the frames per packet of a transmit flow,
// the latency of a receive flow.
template <typename Config, typename Timing>
char* flow_config_to_string(const Config* c, Timing Config::*timing,
                            int (*slots_to_string)(const Config*, char*, size_t), char* buf,
                            size_t size) {
    if (buf == nullptr || size == 0) {
        return buf;
    }
    buf[0] = '\0';
    if (c == nullptr) {
        return buf;
    }
    const int n = clamp_size(size);
    // A transmit flow with transport 1, encoding 24 and fpp 16 starts as "VTP 24 16 ". Passing
    // timing as a member pointer lets both kinds of flow share this body.
    int off = vel_offset_snprintf2(buf, n, 0, "%s %d %d ", zaz_transport_to_string(c->transport),
                                   static_cast<int>(c->encoding), static_cast<int>(c->*timing));
    const vel_sockaddr* addresses[ZAZ_MAX_NETWORKS];
    // collect_addresses fills the array while the arguments are evaluated, so it is complete
    // before networks_append reads it.
    off = networks_append(addresses, collect_addresses(c, addresses), buf, n, off);
    off = vel_offset_snprintf2(buf, n, off, " ");
    // The slot text goes through a shifted pointer, so it is skipped once off is outside the
    // buffer; a negative n - off would become a huge size_t.
    if (off >= 0 && off < n) {
        slots_to_string(c, buf + off, static_cast<size_t>(n - off));
    }
    return buf;
}

}  // namespace

char* zaz_txflow_config_to_string(const zaz_txflow_config* c, char* buf, size_t size) {
    return flow_config_to_string(c, &zaz_txflow_config::fpp, zaz_txflow_slots_to_string, buf, size);
}

char* zaz_rxflow_config_to_string(const zaz_rxflow_config* c, char* buf, size_t size) {
    return flow_config_to_string(c, &zaz_rxflow_config::latency, zaz_rxflow_slots_to_string, buf,
                                 size);
}
