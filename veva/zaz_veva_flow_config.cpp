/*
 * Moves flow configurations between the VEVA wire codec and the device model's records, with one
 * templated path for both directions and small overloads where transmit and receive differ.
 * Reading runs in stages: the codec decodes the datagram into a bundle, then the scalar fields,
 * slots and network addresses are copied into storage the caller has provided. Writing checks that
 * the record fits the wire, has the codec lay out the bundle, and then streams the slot words
 * through the writer it hands back. A transmit slot is one channel word and a receive slot is a
 * bit set held in words, so the slot helpers come in pairs.
 */
#include "veva/zaz_veva_flow_config.h"

#include <cstring>

#include "platform/vel_log.h"
#include "platform/vel_util.h"

namespace {

// The first draw, shifted up by 16, supplies bits 16 to 31 and the second covers bits 0 to 30, so
// bit 31 comes from the first draw alone.
uint32_t random_u32() {
    // vel_random32 gives 31 bits; two draws make a full word.
    return (vel_random32() << 16) ^ vel_random32();
}

// The record's type selects the overload, and the same member name means different things in the
// two: rtp_b is the payload type in a transmit record but the timestamp offset in a receive one.
void read_own_fields(const zaz_veva_bundle& b, zaz_txflow_config* config) {
    config->fpp = b.fpp;
    config->rtp_b = b.payload_type;
    config->rtp_d = b.timestamp_offset;
    // A fresh initial sequence number and source for every bundle read.
    config->rtp_c = static_cast<uint16_t>(vel_random32());
    config->rtp_e = random_u32();
}

void read_own_fields(const zaz_veva_bundle& b, zaz_rxflow_config* config) {
    config->latency = b.latency;
    config->rtp_b = b.timestamp_offset;
}

// rtp_c and rtp_e are not carried over: they are drawn anew on each read, so a flow written out
// and read back does not keep them.
void write_own_fields(const zaz_txflow_config* config, zaz_veva_bundle* b) {
    b->fpp = config->fpp;
    b->payload_type = config->rtp_b;
    b->timestamp_offset = config->rtp_d;
}

void write_own_fields(const zaz_rxflow_config* config, zaz_veva_bundle* b) {
    b->latency = config->latency;
    b->timestamp_offset = config->rtp_b;
}

// A count of 0 passes even without a slot array. A max_slots of 0 sets no ceiling; with max_slots
// 8, a count of 8 passes and 9 is refused.
template <typename Config>
bool slot_room(const Config* config, uint32_t count) {
    return (count == 0 || config->slots != nullptr) &&
           (config->max_slots == 0 || count <= config->max_slots);
}

vel_error_t fill_slots(zaz_txflow_config* config, zaz_veva_slots* slots) {
    if (!slot_room(config, slots->count)) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    config->num_slots = static_cast<uint16_t>(slots->count);
    for (uint32_t i = 0; i < slots->count; ++i) {
        config->slots[i] = zaz_veva_slot_word(slots, i, 0);
    }
    return VEL_ERR_SUCCESS;
}

vel_error_t fill_slots(zaz_rxflow_config* config, zaz_veva_slots* slots) {
    if (!slot_room(config, slots->count)) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    // The capacity of a set is its initial word count: the storage was sized
    // for the permanent limits, never below what the current ones need.
    for (uint32_t i = 0; i < slots->count; ++i) {
        // All sets are checked before the first one is changed, so a missing word array is refused
        // with the old slots intact. Sets of zero words need no storage.
        if (config->slots[i].words == nullptr && slots->words != 0) {
            return VEL_ERR_INVALIDPARAMETER;
        }
    }
    config->num_slots = static_cast<uint16_t>(slots->count);
    for (uint32_t i = 0; i < slots->count; ++i) {
        zaz_indexset& set = config->slots[i];
        // The number of channels is rebuilt from the bits while the words are copied: words 0x0005
        // and 0x8000 add 2 and 1, giving a count of 3.
        set.count = 0;
        set.num_words = static_cast<uint16_t>(slots->words);
        for (uint32_t w = 0; w < slots->words; ++w) {
            uint16_t word = zaz_veva_slot_word(slots, i, w);
            set.words[w] = word;
            set.count = static_cast<uint16_t>(set.count + __builtin_popcount(word));
        }
    }
    return VEL_ERR_SUCCESS;
}

template <typename Config>
vel_error_t fill_addresses(Config* config, const zaz_veva_bundle& b) {
    // As with the slots, every needed network record is checked before num_networks or an address
    // is changed.
    for (uint32_t i = 0; i < b.num_networks; ++i) {
        if (config->networks[i] == nullptr) {
            return VEL_ERR_INVALIDPARAMETER;
        }
    }
    config->num_networks = b.num_networks;
    for (uint32_t i = 0; i < b.num_networks; ++i) {
        vel_sockaddr_init_inet(&config->networks[i]->address, b.addresses[i].addr,
                               b.addresses[i].port);
    }
    return VEL_ERR_SUCCESS;
}

template <typename Config>
vel_error_t read_config(const zaz_veva_packet* packet, uint16_t* flow_index, Config* config,
                        const zaz_limits* limits,
                        vel_error_t (*read_bundle)(const zaz_veva_packet*, const zaz_limits*,
                                                   zaz_veva_bundle*)) {
    if (config == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    zaz_veva_bundle b;
    vel_error_t err = read_bundle(packet, limits, &b);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    // The index is handed out as soon as the bundle has decoded, so the caller can receive it even
    // when filling the record fails below.
    if (flow_index != nullptr) {
        *flow_index = b.flow_index;
    }
    // From here on the record is overwritten in place. If the slots or addresses are then refused,
    // the new scalar fields stay behind, so a caller must not use the record after an error.
    config->transport = b.transport;
    config->encoding = b.encoding;
    config->encrypted = b.encrypted;
    read_own_fields(b, config);
    err = fill_slots(config, &b.slots);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    return fill_addresses(config, b);
}

// A slot map: the wire reader locates and bounds the list, then the
// configuration takes its slots.
template <typename Config>
vel_error_t read_slots(Config* slots, uint32_t count, uint32_t words_per_slot,
                       const uint8_t* data, size_t data_size, const zaz_limits* limits,
                       vel_error_t (*locate)(uint32_t, uint32_t, const uint8_t*, size_t,
                                             const zaz_limits*, zaz_veva_slots*)) {
    if (slots == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    zaz_veva_slots list;
    vel_error_t err = locate(count, words_per_slot, data, data_size, limits, &list);
    // Only the slots and num_slots are written on this path; the record's encoding, transport and
    // addresses stay as they were.
    return err != VEL_ERR_SUCCESS ? err : fill_slots(slots, &list);
}

// The word index is ignored because a transmit slot has word 0 only.
uint16_t slot_word(uint16_t channel, uint32_t) {
    return channel;
}

uint16_t slot_word(const zaz_indexset& set, uint32_t w) {
    return set.words[w];
}

// A transmit slot is one channel, one word; a receive slot a set of
// slot_words words.
bool slots_fit(const zaz_txflow_config*, uint32_t) {
    return true;
}

// One word count is given to the codec for the whole receive bundle, so each set must have exactly
// that many words; a shorter set would be read past its end by the copying loop in write_config.
bool slots_fit(const zaz_rxflow_config* config, uint32_t slot_words) {
    for (uint32_t i = 0; i < config->num_slots; ++i) {
        if (config->slots[i].num_words != slot_words ||
            (slot_words != 0 && config->slots[i].words == nullptr)) {
            return false;
        }
    }
    return true;
}

vel_error_t write_bundle(zaz_veva_packet* packet, const zaz_txflow_config*,
                         const zaz_veva_bundle& b, uint32_t num_slots, uint32_t,
                         vel_wire_writer* slots) {
    return zaz_veva_write_txbundle(packet, &b, num_slots, slots);
}

vel_error_t write_bundle(zaz_veva_packet* packet, const zaz_rxflow_config*,
                         const zaz_veva_bundle& b, uint32_t num_slots, uint32_t slot_words,
                         vel_wire_writer* slots) {
    return zaz_veva_write_rxbundle(packet, &b, num_slots, slot_words, slots);
}

template <typename Config>
vel_error_t write_config(zaz_veva_packet* packet, uint16_t flow_index, const Config* config,
                         uint32_t slot_words) {
    // Refused before the codec touches the packet. The network bound also keeps the index into
    // b.addresses within its array.
    if (config->num_networks > ZAZ_MAX_NETWORKS ||
        (config->num_slots != 0 && config->slots == nullptr) || !slots_fit(config, slot_words)) {
        return VEL_ERR_INVALIDDATA;
    }
    zaz_veva_bundle b{};
    b.flow_index = flow_index;
    b.encoding = config->encoding;
    b.transport = config->transport;
    b.encrypted = config->encrypted;
    write_own_fields(config, &b);
    b.num_networks = config->num_networks;
    for (uint32_t i = 0; i < config->num_networks; ++i) {
        // A missing network record goes out as address 0 and port 0, and one that is not IPv4 as
        // address 0, so the later networks keep their positions.
        const vel_sockaddr* sa =
            config->networks[i] != nullptr ? &config->networks[i]->address : nullptr;
        b.addresses[i].addr = sa != nullptr && sa->family == VEL_AF_INET ? sa->in.addr : 0;
        b.addresses[i].port = sa != nullptr ? vel_sockaddr_port(sa) : 0;
    }
    vel_wire_writer slots;
    vel_error_t err = write_bundle(packet, config, b, config->num_slots, slot_words, &slots);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    // The loop must emit exactly the num_slots times slot_words words announced to write_bundle: 4
    // slots of 2 words make 8 words, or 16 bytes.
    for (uint32_t i = 0; i < config->num_slots; ++i) {
        for (uint32_t w = 0; w < slot_words; ++w) {
            slots.be16(slot_word(config->slots[i], w));
        }
    }
    return VEL_ERR_SUCCESS;
}

}  // namespace

vel_error_t zaz_veva_read_txflow_config(vel_env* env, const zaz_veva_packet* packet,
                                        uint16_t* flow_index, zaz_txflow_config* config,
                                        const zaz_limits* limits) {
    (void)env;
    return read_config(packet, flow_index, config, limits, zaz_veva_read_txbundle);
}

vel_error_t zaz_veva_read_rxflow_config(vel_env* env, const zaz_veva_packet* packet,
                                        uint16_t* flow_index, zaz_rxflow_config* config,
                                        const zaz_limits* limits) {
    (void)env;
    return read_config(packet, flow_index, config, limits, zaz_veva_read_rxbundle);
}

vel_error_t zaz_veva_read_txflow_slots(zaz_txflow_config* slots, uint32_t count,
                                       uint32_t words_per_slot, const uint8_t* data,
                                       size_t data_size, const zaz_limits* limits) {
    return read_slots(slots, count, words_per_slot, data, data_size, limits,
                      zaz_veva_locate_txflow_slots);
}

vel_error_t zaz_veva_read_rxflow_slots(zaz_rxflow_config* slots, uint32_t count,
                                       uint32_t words_per_slot, const uint8_t* data,
                                       size_t data_size, const zaz_limits* limits) {
    return read_slots(slots, count, words_per_slot, data, data_size, limits,
                      zaz_veva_locate_rxflow_slots);
}

vel_error_t zaz_veva_write_txflow_config(vel_env* env, zaz_veva_packet* packet, uint16_t flow_index,
                                         const zaz_txflow_config* config) {
    (void)env;
    if (packet == nullptr || packet->data == nullptr || config == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    return write_config(packet, flow_index, config, 1);
}

vel_error_t zaz_veva_write_rxflow_config(vel_env* env, zaz_veva_packet* packet, uint16_t flow_index,
                                         const zaz_rxflow_config* config,
                                         const zaz_limits* limits) {
    if (packet == nullptr || packet->data == nullptr || config == nullptr || limits == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    if (env != nullptr && env->log != nullptr) {
        char text[1024];
        // Terminated first, so that the log line has a valid string even if nothing is written
        // into the buffer.
        text[0] = '\0';
        zaz_rxflow_config_to_string(config, text, sizeof text);
        vel_log(env->log, VEL_LOGLEVEL_DEBUG, "ACTION: WRITE_RXFLOW_CONFIG %u %s\n", flow_index,
                text);
    }
    // Set before the checks in write_config, so a refused configuration leaves a packet that is
    // only a head.
    zaz_veva_packet_set_length(packet, ZAZ_VEVA_HEAD_SIZE);
    return write_config(packet, flow_index, config, zaz_veva_rx_channel_words(limits));
}

static_assert(sizeof(pelix_media_flow_key_t::id) == sizeof(zaz_veva_flow_key::id),
              "the key id fields must match");
static_assert(PELIX_MEDIA_WRAPPED_KEY_MAX == ZAZ_VEVA_FLOW_KEY_MAX,
              "the wrapped-key fields must match");

// The whole key array is copied whatever the key's length, and key.length tells how much of it
// counts. The assertions above keep both copies inside their source and destination.
void zaz_veva_flow_key_to_media(const zaz_veva_flow_key* wire, pelix_media_flow_key_t* key) {
    std::memset(key, 0, sizeof *key);
    std::memcpy(key->id, wire->id, sizeof key->id);
    std::memcpy(key->key.bytes, wire->key, sizeof key->key.bytes);
    key->key.length = wire->key_length;
}
