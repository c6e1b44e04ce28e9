// Flow configurations: compare, copy and clear, the validation rules, and the
// base operations of the action table.
#include <arpa/inet.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "platform/vel_interface.h"
#include "platform/vel_print.h"
#include "zaz_model/zaz_actions.h"
#include "zaz_model/zaz_device.h"
#include "zaz_model/zaz_device_internal.h"

using zaz_internal::has_capability;

namespace {

// Two unset addresses are the same address; the platform's comparison calls
// them different.
bool address_equal(const vel_sockaddr* a, const vel_sockaddr* b) {
    // Handles the unset case before the platform's comparison is asked. Two unset addresses are
    // equal, one unset and one set differ, and vel_sockaddr_equal decides when both are set.
    const bool a_unset = a->family == VEL_AF_UNSPEC;
    const bool b_unset = b->family == VEL_AF_UNSPEC;
    if (a_unset || b_unset) {
        return a_unset == b_unset;
    }
    return vel_sockaddr_equal(a, b);
}

void address_reset(vel_sockaddr* a) {
    std::memset(a, 0, sizeof *a);
}

// Copies what is in both sets' words and zeroes the rest of the destination:
// the receive configurations of the device follow the current channel count,
// those decoded from requests the permanent one.
void indexset_assign(zaz_indexset* destination, const zaz_indexset* source) {
    // Number of words that exist in both sets. A member of the source beyond the destination's
    // words has nowhere to go and is dropped. With 4 destination words and 2 source words, words 0
    // and 1 are copied and 2 and 3 become zero.
    const uint16_t common = std::min(destination->num_words, source->num_words);
    uint32_t members = 0;
    for (uint16_t w = 0; w < destination->num_words; ++w) {
        destination->words[w] = w < common ? source->words[w] : 0;
        // The count is rebuilt from the bits really stored. Taking the source's count would be
        // wrong as soon as a member was dropped.
        members += static_cast<uint32_t>(__builtin_popcount(destination->words[w]));
    }
    destination->count = static_cast<uint16_t>(members);
}

// Words that one set lacks read as zero, so sets of different capacity are equal when they hold
// the same members: {0x0001} equals {0x0001, 0x0000}.
bool indexset_same(const zaz_indexset* a, const zaz_indexset* b) {
    const uint16_t n = std::max(a->num_words, b->num_words);
    for (uint16_t w = 0; w < n; ++w) {
        const uint16_t x = w < a->num_words ? a->words[w] : 0;
        const uint16_t y = w < b->num_words ? b->words[w] : 0;
        if (x != y) {
            return false;
        }
    }
    return true;
}

// The key's id sits at byte 66 of a slot, after the valid word and the
// advertised parameters; controllers compare slots by that byte.
static_assert(offsetof(pelix_media_session_data_aes256_t, key) +
                      offsetof(pelix_media_crypto_key_aes256_t, id) ==
                  66,
              "session key id at byte 66 of a key slot");

// Compares the active slot, then each slot's valid word and key id. The other parameters and the
// key bytes are not looked at, so a new key is noticed by its new id.
bool encryption_differs(const zaz_flow_encryption* a, const zaz_flow_encryption* b) {
    if (a->active_slot != b->active_slot) {
        return true;
    }
    for (uint32_t s = 0; s < ZAZ_ENCRYPTION_NUM_SLOTS; ++s) {
        // The session key id tells a new key from the old one.
        if (a->slots[s].valid != b->slots[s].valid || a->slots[s].key.id != b->slots[s].key.id) {
            return true;
        }
    }
    return false;
}

// Limits a slot count to the destination's capacity. A capacity of 0 sets no limit: wanted 8 with
// capacity 6 gives 6, wanted 8 with capacity 0 gives 8.
uint16_t slot_room(uint16_t wanted, uint16_t capacity) {
    return capacity != 0 && wanted > capacity ? capacity : wanted;
}

// True while the thread that owns the flow still has an action pending. A flow without an owner
// has nothing to wait for. The acquire load makes visible what was written before the release
// store whose value it reads.
bool owner_pending(const zaz_device* d, uint32_t direction, uint16_t flow) {
    const zaz_thread* owner = zaz_device_flow_owner(d, direction, flow);
    return owner != nullptr && owner->pending.load(std::memory_order_acquire) != ZAZ_INTERLOCK_IDLE;
}

// What tells the two directions apart in the operations that are otherwise
// the same for both.
template <typename Config>
struct side;

// The transmit half of the traits. The templates below take the configuration type as parameter
// and get from here the direction, the flow table, the limits, the staging record and the
// validation that belong to it.
template <>
struct side<zaz_txflow_config> {
    static constexpr uint32_t direction = ZAZ_DIRECTION_TX;
    static constexpr zaz_flow_config_changes encryption_change = ZAZ_FLOW_CHANGE_TX_ENCRYPTION;
    static zaz_txflow* const* flows(const zaz_device* d) { return d->txflows; }
    // Flow numbers are checked against the permanent limit, whereas slot counts below are checked
    // against the current one, which zaz_device_set_samplerate can replace.
    static uint16_t permanent_flows(const zaz_device* d) { return d->permanent_limits.num_txflows; }
    static uint16_t max_slots(const zaz_device* d) { return d->current_limits.max_txflow_slots; }
    // Read afresh at each use: handing a change over exchanges it with the
    // flow's configuration.
    static zaz_txflow_config* staging(const zaz_device* d) { return d->tx_staging; }
    static bool is_configured(const zaz_txflow_config* c) { return zaz_txflow_is_configured(c); }
    // Lets configure_flow reach the public validation of its direction, although that is defined
    // further down.
    static vel_error_t validate(const zaz_device* d, uint16_t flow, const zaz_txflow_config* c) {
        return zaz_device_configure_txflow_validate(d, flow, c);
    }
};

// The receive half, with the same member names as the transmit half. A member that a template uses
// must exist in both.
template <>
struct side<zaz_rxflow_config> {
    static constexpr uint32_t direction = ZAZ_DIRECTION_RX;
    static constexpr zaz_flow_config_changes encryption_change = ZAZ_FLOW_CHANGE_RX_ENCRYPTION;
    static zaz_rxflow* const* flows(const zaz_device* d) { return d->rxflows; }
    static uint16_t permanent_flows(const zaz_device* d) { return d->permanent_limits.num_rxflows; }
    static uint16_t max_slots(const zaz_device* d) { return d->current_limits.max_rxflow_slots; }
    static zaz_rxflow_config* staging(const zaz_device* d) { return d->rx_staging; }
    static bool is_configured(const zaz_rxflow_config* c) { return zaz_rxflow_is_configured(c); }
    static vel_error_t validate(const zaz_device* d, uint16_t flow, const zaz_rxflow_config* c) {
        return zaz_device_configure_rxflow_validate(d, flow, c);
    }
};

// The gate in front of the flow operations. It answers VEL_ERR_SYSTEM while the owner is busy with
// an earlier action, since the staging record and the flow's configuration may still be in use,
// and VEL_ERR_INVALIDPARAMETER for a flow that does not exist.
template <typename Config>
vel_error_t check_flow(const zaz_device* d, uint16_t flow) {
    using S = side<Config>;
    if (owner_pending(d, S::direction, flow)) {
        return VEL_ERR_SYSTEM;
    }
    // The tests depend on their order: the table must exist and the number must be in range before
    // the entry's flags can be read.
    if (S::flows(d) == nullptr || flow >= S::permanent_flows(d) ||
        (S::flows(d)[flow]->flags & ZAZ_FLOW_ABSENT) != 0) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    return VEL_ERR_SUCCESS;
}

// Reads the table without any test, so check_flow must have succeeded for this flow first. The
// pointer is good until the next hand-over, which exchanges the configuration for the staging
// record.
template <typename Config>
const Config* current_config(const zaz_device* d, uint16_t flow) {
    return side<Config>::flows(d)[flow]->config;
}

// Transports are bit numbers in the capability word: transport 3 tests the mask 8. The range test
// comes first because shifting a 32-bit value by 32 or more is undefined.
bool transport_supported(const zaz_device* d, uint32_t transport) {
    return transport < 32 && (d->capabilities.transports & (1u << transport)) != 0;
}

// The range test has to stay on the left: it keeps the table from being read past the current
// number of channels.
bool tx_channel_usable(const zaz_device* d, uint16_t channel) {
    return channel < zaz_device_num_txchannels(d) &&
           zaz_txchannel_exists(d->txchannels[channel]);
}

// Takes 32 bits because callers compute the number from a word and a bit of an index set. A large
// result is then refused as it is and not cut down to a valid channel.
bool rx_channel_usable(const zaz_device* d, uint32_t channel) {
    return channel < zaz_device_num_rxchannels(d) &&
           zaz_rxchannel_exists(d->rxchannels[channel]);
}

// Addresses that are not zero must be all multicast or all unicast, and
// encryption needs a scheme.
template <typename Config>
bool addressing_valid(const zaz_device* d, const Config* c) {
    // -1 means that no address has settled the kind yet; after that it is 1 for multicast or 0 for
    // unicast. Multicast, zero, unicast gives 1, a skipped entry, then 0 against 1, and is
    // refused.
    int multicast = -1;
    for (uint32_t n = 0; n < c->num_networks; ++n) {
        const vel_sockaddr* a = &c->networks[n]->address;
        if (vel_sockaddr_is_zero_addr(a)) {
            continue;
        }
        const int m = vel_sockaddr_is_multicast(a) ? 1 : 0;
        if (multicast >= 0 && m != multicast) {
            return false;
        }
        multicast = m;
    }
    // An unencrypted configuration passes whether or not the device has a scheme.
    return c->encrypted == 0 || d->encryption_scheme != 0;
}

// Counts that the staging configuration has room for, and network records
// to read. Checked before anything else reads the configuration.
template <typename Config>
bool shape_fits(const zaz_device* d, const Config* c, uint16_t max_slots) {
    // The number of networks has to respect both the size of the record array and the device's own
    // limit. A configuration without slots may leave the slot pointer null.
    if (c->num_networks > ZAZ_MAX_NETWORKS || c->num_networks > d->permanent_limits.num_networks ||
        c->num_slots > max_slots || (c->num_slots != 0 && c->slots == nullptr)) {
        return false;
    }
    // Later loops read each counted record's address without a test, so a null pointer is refused
    // here.
    for (uint32_t n = 0; n < c->num_networks; ++n) {
        if (c->networks[n] == nullptr) {
            return false;
        }
    }
    return true;
}

// The start of every configuration's validation: the flow, then the counts.
template <typename Config>
vel_error_t check_flow_and_shape(const zaz_device* d, uint16_t flow, const Config* c) {
    // Null arguments are turned away before check_flow, which reads the device.
    if (d == nullptr || c == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    vel_error_t err = check_flow<Config>(d, flow);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    // A bad flow number is a wrong parameter, whereas counts that do not fit are wrong data.
    // Callers can tell the two apart by the error.
    return shape_fits(d, c, side<Config>::max_slots(d)) ? VEL_ERR_SUCCESS : VEL_ERR_INVALIDDATA;
}

// Assigns a field and records its change bit only when the value differs. The bits add up in m
// over a series of calls, so copying an equal configuration yields 0.
template <typename T>
void take(T* destination, const T& source, zaz_flow_config_changes change,
          zaz_flow_config_changes* m) {
    if (*destination != source) {
        *destination = source;
        *m |= change;
    }
}

// A null argument gives 0, the same answer as for equal records. The change bit is a template
// argument because the two directions report different bits for the same comparison.
template <zaz_flow_config_changes Change>
zaz_flow_config_changes encryption_compare(const zaz_flow_encryption* a,
                                           const zaz_flow_encryption* b) {
    return a != nullptr && b != nullptr && encryption_differs(a, b) ? Change : 0;
}

// Uses the comparison above to decide, so a record with the same active slot, valid words and key
// ids is not written at all. Otherwise the whole record is taken over, including the parts that
// are not compared.
template <zaz_flow_config_changes Change>
zaz_flow_config_changes encryption_copy(zaz_flow_encryption* destination,
                                        const zaz_flow_encryption* source) {
    if (encryption_compare<Change>(destination, source) == 0) {
        return 0;
    }
    *destination = *source;
    return Change;
}

// Returns the change bit only if the destination was really written. A null pointer on either side
// copies nothing and reports no change.
zaz_flow_config_changes address_copy(vel_sockaddr* destination, const vel_sockaddr* source) {
    if (destination == nullptr || source == nullptr || address_equal(destination, source)) {
        return 0;
    }
    *destination = *source;
    return ZAZ_FLOW_CHANGE_ADDRESS;
}

// A transmit slot holds a channel, a receive slot a set of channels.
zaz_flow_config_changes slot_copy(uint16_t* destination, const uint16_t* source) {
    if (*destination == *source) {
        return 0;
    }
    *destination = *source;
    return ZAZ_FLOW_CHANGE_SLOTS;
}

// Reports a bit of its own, so that for receive flows a change of the channels in a slot can be
// told from a change in the number of slots.
zaz_flow_config_changes slot_copy(zaz_indexset* destination, const zaz_indexset* source) {
    if (indexset_same(destination, source)) {
        return 0;
    }
    // Copied word by word and not as a structure: the destination keeps its own number of words.
    indexset_assign(destination, source);
    return ZAZ_FLOW_CHANGE_SLOT_CHANNELS;
}

// Callers clear slots that already lie beyond the slot count or are about to, so the 0 is not read
// as a channel assignment of a live slot.
void slot_clear(uint16_t* slot) {
    *slot = 0;
}

void slot_clear(zaz_indexset* slot) {
    zaz_indexset_clear(slot);
}

// A transmit slot may stay empty, so ZAZ_NO_CHANNEL is accepted along with the channels that
// exist.
bool slot_usable(const zaz_device* d, uint16_t channel) {
    return channel == ZAZ_NO_CHANNEL || tx_channel_usable(d, channel);
}

// Walks the bits of the set: bit b of word w stands for channel w * 16 + b, so bit 5 of word 2 is
// channel 37. An empty set passes, and one unusable member refuses the whole set.
bool slot_usable(const zaz_device* d, const zaz_indexset& set) {
    for (uint32_t w = 0; w < set.num_words; ++w) {
        for (uint32_t b = 0; b < 16; ++b) {
            if ((set.words[w] & (1u << b)) != 0 && !rx_channel_usable(d, w * 16 + b)) {
                return false;
            }
        }
    }
    return true;
}

// Copies the slots and their count, and nothing else of the configuration. The result tells what
// changed in the destination, which may hold fewer slots than the source when its capacity is
// smaller.
template <typename Config>
zaz_flow_config_changes slots_copy(Config* d, const Config* s) {
    if (d == nullptr || s == nullptr) {
        return 0;
    }
    zaz_flow_config_changes m = 0;
    // Kept from before the count is overwritten, because the clearing loop at the end needs it.
    // Going from 8 slots to 4 sets the count to 4, copies slots 0 to 3 and clears 4 to 7.
    const uint16_t old_count = d->num_slots;
    const uint16_t count = slot_room(s->num_slots, d->max_slots);
    if (count != old_count) {
        d->num_slots = count;
        m |= ZAZ_FLOW_CHANGE_SLOTS;
    }
    // Runs up to the limited count and not the source's, which keeps the writes inside the
    // destination's array.
    for (uint32_t i = 0; i < count; ++i) {
        m |= slot_copy(&d->slots[i], &s->slots[i]);
    }
    // Slots that fell out of use are emptied, so that their old channels do not reappear when the
    // count grows again.
    for (uint32_t i = count; i < old_count; ++i) {
        slot_clear(&d->slots[i]);
    }
    return m;
}

// The fields that only one direction has: the frames per packet or the
// latency, the slots' comparison and the transport's own fields.
zaz_flow_config_changes own_fields_compare(const zaz_txflow_config* a, const zaz_txflow_config* b) {
    zaz_flow_config_changes m = 0;
    if (a->fpp != b->fpp)
        m |= ZAZ_FLOW_CHANGE_FPP;
    // Count and contents share one change bit for transmit flows. Once the counts differ the
    // contents need no look, and the loop in the other branch can rely on both arrays having the
    // same length.
    if (a->num_slots != b->num_slots) {
        m |= ZAZ_FLOW_CHANGE_SLOTS;
    } else {
        for (uint32_t s = 0; s < a->num_slots; ++s) {
            if (a->slots[s] != b->slots[s]) {
                m |= ZAZ_FLOW_CHANGE_SLOTS;
                break;
            }
        }
    }
    // These fields are compared only when both sides use RTP. If one side does not, config_compare
    // reports the difference in transport instead.
    if (a->transport == ZAZ_TRANSPORT_RTP && b->transport == ZAZ_TRANSPORT_RTP) {
        if (a->rtp_d != b->rtp_d)
            m |= ZAZ_FLOW_CHANGE_TX_RTP_D;
        if (a->rtp_b != b->rtp_b)
            m |= ZAZ_FLOW_CHANGE_TX_RTP_B;
        if (a->rtp_c != b->rtp_c)
            m |= ZAZ_FLOW_CHANGE_TX_RTP_C;
        if (a->rtp_e != b->rtp_e)
            m |= ZAZ_FLOW_CHANGE_TX_RTP_E;
    }
    return m;
}

zaz_flow_config_changes own_fields_compare(const zaz_rxflow_config* a, const zaz_rxflow_config* b) {
    zaz_flow_config_changes m = 0;
    if (a->latency != b->latency)
        m |= ZAZ_FLOW_CHANGE_LATENCY;
    // Unlike the transmit side, differing counts do not end the comparison: the slots that both
    // have are still compared, because their channels have their own change bit.
    if (a->num_slots != b->num_slots)
        m |= ZAZ_FLOW_CHANGE_SLOTS;
    const uint32_t slots = std::min(a->num_slots, b->num_slots);
    for (uint32_t s = 0; s < slots; ++s) {
        if (!indexset_same(&a->slots[s], &b->slots[s])) {
            m |= ZAZ_FLOW_CHANGE_SLOT_CHANNELS;
            break;
        }
    }
    // The same rule as for transmit flows: the field counts only when both sides are RTP.
    if (a->transport == ZAZ_TRANSPORT_RTP && b->transport == ZAZ_TRANSPORT_RTP &&
        a->rtp_b != b->rtp_b) {
        m |= ZAZ_FLOW_CHANGE_RX_RTP_B;
    }
    return m;
}

// The RTP fields follow the source's transport alone. When the source is not RTP, the destination
// keeps the values it had, and no change is reported for them.
zaz_flow_config_changes own_fields_copy(zaz_txflow_config* d, const zaz_txflow_config* s) {
    zaz_flow_config_changes m = 0;
    take(&d->fpp, s->fpp, ZAZ_FLOW_CHANGE_FPP, &m);
    if (s->transport == ZAZ_TRANSPORT_RTP) {
        take(&d->rtp_d, s->rtp_d, ZAZ_FLOW_CHANGE_TX_RTP_D, &m);
        take(&d->rtp_b, s->rtp_b, ZAZ_FLOW_CHANGE_TX_RTP_B, &m);
        take(&d->rtp_c, s->rtp_c, ZAZ_FLOW_CHANGE_TX_RTP_C, &m);
        take(&d->rtp_e, s->rtp_e, ZAZ_FLOW_CHANGE_TX_RTP_E, &m);
    }
    return m;
}

// Receive flows have one RTP field of their own here. As on the transmit side, it is left alone
// unless the source is RTP.
zaz_flow_config_changes own_fields_copy(zaz_rxflow_config* d, const zaz_rxflow_config* s) {
    zaz_flow_config_changes m = 0;
    take(&d->latency, s->latency, ZAZ_FLOW_CHANGE_LATENCY, &m);
    if (s->transport == ZAZ_TRANSPORT_RTP) {
        take(&d->rtp_b, s->rtp_b, ZAZ_FLOW_CHANGE_RX_RTP_B, &m);
    }
    return m;
}

// Resets the RTP fields whatever the transport was, so that the non-RTP case of own_fields_copy
// finds zeros in a cleared record.
void own_fields_clear(zaz_txflow_config* c) {
    c->fpp = 0;
    c->rtp_b = c->rtp_c = 0;
    c->rtp_d = c->rtp_e = 0;
}

void own_fields_clear(zaz_rxflow_config* c) {
    c->latency = 0;
    c->rtp_b = 0;
}

// Builds the set of differences without touching either side; 0 means that nothing compared
// differs. A null side also gives 0, so callers that must tell the two apart have to test for null
// first. configure_flow relies on the 0 to leave an unchanged flow running.
template <typename Config>
zaz_flow_config_changes config_compare(const Config* a, const Config* b) {
    if (a == nullptr || b == nullptr) {
        return 0;
    }
    zaz_flow_config_changes m = own_fields_compare(a, b);
    if (a->transport != b->transport)
        m |= ZAZ_FLOW_CHANGE_TRANSPORT;
    if (a->encoding != b->encoding)
        m |= ZAZ_FLOW_CHANGE_ENCODING;
    if (a->num_networks != b->num_networks)
        m |= ZAZ_FLOW_CHANGE_NUM_NETWORKS;
    // Addresses are compared for the networks that both sides have, and never past the record
    // array. With 1 network against 2, the second address is covered by the change in the number
    // of networks.
    const uint32_t nets = std::min<uint32_t>({a->num_networks, b->num_networks, ZAZ_MAX_NETWORKS});
    for (uint32_t n = 0; n < nets; ++n) {
        if (!address_equal(&a->networks[n]->address, &b->networks[n]->address)) {
            m |= ZAZ_FLOW_CHANGE_ADDRESS;
        }
    }
    if (a->encrypted != b->encrypted)
        m |= ZAZ_FLOW_CHANGE_ENCRYPTED;
    if (a->rtp_a != b->rtp_a)
        m |= ZAZ_FLOW_CHANGE_RTP_A;
    m |= encryption_compare<side<Config>::encryption_change>(&a->encryption, &b->encryption);
    return m;
}

// Makes the destination equal to the source field by field, writing through the destination's own
// network records and slot array, and returns the change bits collected on the way. Copying a
// configuration onto itself is a no-op.
template <typename Config>
zaz_flow_config_changes config_copy(Config* d, const Config* s) {
    if (d == nullptr || s == nullptr || d == s) {
        return 0;
    }
    zaz_flow_config_changes m = 0;
    d->transport = s->transport;
    take(&d->encoding, s->encoding, ZAZ_FLOW_CHANGE_ENCODING, &m);
    // The old number of networks is needed after the field has been overwritten, to find the
    // records that are no longer in use. Both numbers are limited to the size of the record array.
    const uint16_t old_nets = std::min<uint16_t>(d->num_networks, ZAZ_MAX_NETWORKS);
    const uint16_t nets = std::min<uint16_t>(s->num_networks, ZAZ_MAX_NETWORKS);
    if (d->num_networks != nets) {
        d->num_networks = nets;
        m |= ZAZ_FLOW_CHANGE_NUM_NETWORKS;
    }
    for (uint32_t n = 0; n < nets; ++n) {
        m |= address_copy(&d->networks[n]->address, &s->networks[n]->address);
    }
    // Going from 2 networks to 1 resets the second record, so no stale address stays behind the
    // new count.
    for (uint32_t n = nets; n < old_nets; ++n) {
        address_reset(&d->networks[n]->address);
    }
    // The slot count is limited to the destination's capacity here too, so source and copy can
    // still differ in their slots afterwards.
    m |= slots_copy(d, s);
    take(&d->encrypted, s->encrypted, ZAZ_FLOW_CHANGE_ENCRYPTED, &m);
    take(&d->rtp_a, s->rtp_a, ZAZ_FLOW_CHANGE_RTP_A, &m);
    m |= own_fields_copy(d, s);
    m |= encryption_copy<side<Config>::encryption_change>(&d->encryption, &s->encryption);
    return m;
}

// Empties the configuration but leaves its network records and slot storage attached, so that the
// record can be filled again.
template <typename Config>
void config_clear(Config* c) {
    if (c == nullptr) {
        return;
    }
    c->transport = 0;
    c->encoding = 0;
    c->encrypted = 0;
    c->rtp_a = 0;
    own_fields_clear(c);
    // The records are reset before the count becomes 0, because the count is what bounds this
    // loop. The same order holds for the slots below.
    for (uint32_t n = 0; n < std::min<uint16_t>(c->num_networks, ZAZ_MAX_NETWORKS); ++n) {
        address_reset(&c->networks[n]->address);
    }
    c->num_networks = 0;
    for (uint32_t s = 0; s < c->num_slots; ++s) {
        slot_clear(&c->slots[s]);
    }
    c->num_slots = 0;
    // Covers the whole encryption record with its key slots, not just the valid words.
    zaz_internal::wipe(&c->encryption, sizeof c->encryption);
}

// Of the configuration passed in, only the slots and their count are looked at; the other fields
// may be unset.
template <typename Config>
vel_error_t set_slots_validate(const zaz_device* d, uint16_t flow, const Config* slots) {
    if (d == nullptr || slots == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    vel_error_t err = check_flow<Config>(d, flow);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    const Config* current = current_config<Config>(d, flow);
    // Changing slots cannot resize a flow: the new count must equal the current one and be at
    // least 1. A flow with 4 slots takes exactly 4 and refuses 3 or 5. A flow that is not
    // configured has no slots to change.
    if (!side<Config>::is_configured(current) || slots->num_slots == 0 ||
        slots->num_slots != current->num_slots || slots->slots == nullptr) {
        return VEL_ERR_INVALIDDATA;
    }
    for (uint32_t s = 0; s < slots->num_slots; ++s) {
        if (!slot_usable(d, slots->slots[s])) {
            return VEL_ERR_INVALIDDATA;
        }
    }
    return VEL_ERR_SUCCESS;
}

// The configuration type cannot be deduced from these arguments, so callers have to name it.
template <typename Config>
vel_error_t set_address_validate(const zaz_device* d, uint16_t flow, uint16_t network,
                                 const vel_sockaddr* address) {
    if (d == nullptr || address == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    vel_error_t err = check_flow<Config>(d, flow);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    // An address can be changed only on a configured flow; a new flow gets its addresses with its
    // configuration.
    if (!side<Config>::is_configured(current_config<Config>(d, flow))) {
        return VEL_ERR_INVALIDDATA;
    }
    if (network >= d->permanent_limits.num_networks) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    // An unset address is refused, because this operation replaces an address and does not remove
    // one.
    return address->family == VEL_AF_UNSPEC ? VEL_ERR_INVALIDDATA : VEL_ERR_SUCCESS;
}

// Hands what was staged to the flow's owner. Either way the action is over
// afterwards (done, or revoked and never to run): the staging record is the
// control thread's again, and is emptied.
template <typename Config>
vel_error_t hand_over(zaz_device* d, uint32_t type, uint16_t flow) {
    using S = side<Config>;
    // The result is kept while the staging record is emptied and is returned afterwards, so a
    // failed hand-over is cleaned up like a successful one.
    const vel_error_t err = zaz_device_apply_temp_flow_config(
        d, zaz_device_flow_owner(d, S::direction, flow), type, S::direction, flow);
    // The pointer is fetched again on purpose. After an exchange it names the record that the flow
    // used before, and that is the one to empty; a pointer saved before the call would name the
    // flow's live configuration.
    config_clear(S::staging(d));
    return err;
}

// Validates, compares, empties a flow that is in use, stages the new configuration and hands it
// over. Nothing is touched until the validation has passed.
template <typename Config>
vel_error_t configure_flow(zaz_device* d, uint16_t flow, const Config* c) {
    using S = side<Config>;
    vel_error_t err = S::validate(d, flow, c);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    const Config* current = current_config<Config>(d, flow);
    // Asking for what the flow already has succeeds at once, without stopping the flow or waking
    // its owner.
    if (config_compare(current, c) == 0) {
        return VEL_ERR_SUCCESS;
    }
    // The flow is emptied through the action table and not by calling invalidate_flow directly.
    // The pointer in current must not be used after this, since the flow's configuration may have
    // been exchanged.
    if (S::is_configured(current)) {
        // A flow that could not be emptied keeps its configuration: staging
        // the new one over the old would lose the old without a trace.
        err = zaz_actions_invalidate_flow(&d->actions, S::direction, flow);
        if (err != VEL_ERR_SUCCESS) {
            return err;
        }
    }
    // Staged only after the invalidation, which uses the same staging record for the empty
    // configuration.
    config_copy(S::staging(d), c);
    return hand_over<Config>(d, ZAZ_ACTION_CONFIGURE_FLOW, flow);
}

// The owner receives a whole record, not a difference. The current configuration is therefore
// staged first and the new slots are laid over it; without the first copy the flow would lose its
// encoding, addresses and other fields.
template <typename Config>
vel_error_t set_flow_slots(zaz_device* d, uint16_t flow, const Config* slots) {
    vel_error_t err = set_slots_validate(d, flow, slots);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    config_copy(side<Config>::staging(d), current_config<Config>(d, flow));
    slots_copy(side<Config>::staging(d), slots);
    return hand_over<Config>(d, ZAZ_ACTION_FLOW_SLOTS, flow);
}

// Works like set_flow_slots: a full copy of the current configuration, with one network's address
// replaced.
template <typename Config>
vel_error_t set_flow_address(zaz_device* d, uint16_t flow, uint16_t network,
                             const vel_sockaddr* address) {
    vel_error_t err = set_address_validate<Config>(d, flow, network, address);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    config_copy(side<Config>::staging(d), current_config<Config>(d, flow));
    address_copy(&side<Config>::staging(d)->networks[network]->address, address);
    return hand_over<Config>(d, ZAZ_ACTION_FLOW_ADDRESS, flow);
}

// Empties a flow by handing over an empty staging record. A flow that is not configured counts as
// done, so the call can be repeated without harm.
template <typename Config>
vel_error_t invalidate_flow(zaz_device* d, uint16_t flow) {
    using S = side<Config>;
    vel_error_t err = check_flow<Config>(d, flow);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    if (!S::is_configured(current_config<Config>(d, flow))) {
        return VEL_ERR_SUCCESS;
    }
    // The flow receives the staging record: make sure it is empty, whatever
    // an earlier operation left in it.
    config_clear(S::staging(d));
    return zaz_device_apply_temp_flow_config(d, zaz_device_flow_owner(d, S::direction, flow),
                                             ZAZ_ACTION_INVALIDATE_FLOW, S::direction, flow);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Compare, copy, clear
// ---------------------------------------------------------------------------------------------

zaz_flow_config_changes zaz_txflow_encryption_compare(const zaz_flow_encryption* a,
                                                      const zaz_flow_encryption* b) {
    return encryption_compare<ZAZ_FLOW_CHANGE_TX_ENCRYPTION>(a, b);
}

// Returns the transmit encryption bit if the record was replaced, and 0 if it already matched or a
// pointer was null.
zaz_flow_config_changes zaz_txflow_encryption_copy(zaz_flow_encryption* destination,
                                                   const zaz_flow_encryption* source) {
    return encryption_copy<ZAZ_FLOW_CHANGE_TX_ENCRYPTION>(destination, source);
}

// Applies the same test as the transmit variant; the bit it reports is the only difference.
zaz_flow_config_changes zaz_rxflow_encryption_compare(const zaz_flow_encryption* a,
                                                      const zaz_flow_encryption* b) {
    return encryption_compare<ZAZ_FLOW_CHANGE_RX_ENCRYPTION>(a, b);
}

zaz_flow_config_changes zaz_rxflow_encryption_copy(zaz_flow_encryption* destination,
                                                   const zaz_flow_encryption* source) {
    return encryption_copy<ZAZ_FLOW_CHANGE_RX_ENCRYPTION>(destination, source);
}

zaz_flow_config_changes zaz_txflow_address_copy(vel_sockaddr* destination,
                                                const vel_sockaddr* source) {
    return address_copy(destination, source);
}

zaz_flow_config_changes zaz_rxflow_address_copy(vel_sockaddr* destination,
                                                const vel_sockaddr* source) {
    return address_copy(destination, source);
}

zaz_flow_config_changes zaz_txflow_config_compare(const zaz_txflow_config* a,
                                                  const zaz_txflow_config* b) {
    return config_compare(a, b);
}

// Copies slots and their count alone; use zaz_txflow_config_copy for a whole configuration.
zaz_flow_config_changes zaz_txflow_slots_copy(zaz_txflow_config* d, const zaz_txflow_config* s) {
    return slots_copy(d, s);
}

zaz_flow_config_changes zaz_txflow_config_copy(zaz_txflow_config* d, const zaz_txflow_config* s) {
    return config_copy(d, s);
}

// Keeps the storage attached, so the record can serve again; a null pointer is accepted.
void zaz_txflow_config_clear(zaz_txflow_config* c) {
    config_clear(c);
}

zaz_flow_config_changes zaz_rxflow_config_compare(const zaz_rxflow_config* a,
                                                  const zaz_rxflow_config* b) {
    return config_compare(a, b);
}

// Can report two bits: one for the number of slots and one for the channels inside them.
zaz_flow_config_changes zaz_rxflow_slots_copy(zaz_rxflow_config* d, const zaz_rxflow_config* s) {
    return slots_copy(d, s);
}

zaz_flow_config_changes zaz_rxflow_config_copy(zaz_rxflow_config* d, const zaz_rxflow_config* s) {
    return config_copy(d, s);
}

void zaz_rxflow_config_clear(zaz_rxflow_config* c) {
    config_clear(c);
}

// ---------------------------------------------------------------------------------------------
// Validation
// ---------------------------------------------------------------------------------------------

vel_error_t zaz_device_configure_txflow_validate(const zaz_device* d, uint16_t flow,
                                                 const zaz_txflow_config* c) {
    // Flow and counts come first, so the code below can read the slots and network records without
    // further tests.
    vel_error_t err = check_flow_and_shape(d, flow, c);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    // For transmit flows a zero in any of these fields makes the configuration an empty one, which
    // is accepted with no look at the remaining fields. The receive validation below refuses the
    // same case.
    if (c->transport == 0 || c->encoding == 0 || c->fpp == 0 || c->num_networks == 0 ||
        c->num_slots == 0) {
        return VEL_ERR_SUCCESS;  // an empty configuration
    }
    if (!transport_supported(d, c->transport)) {
        return VEL_ERR_INVALIDDATA;
    }
    // Decides which list the encoding is looked up in: with the capability, that of each channel
    // used in a slot; without it, the device's single list, checked once after the loop.
    const bool per_channel = has_capability(d, ZAZ_CAPABILITY_PER_CHANNEL_ENCODINGS);
    for (uint32_t s = 0; s < c->num_slots; ++s) {
        const uint16_t ch = c->slots[s];
        // An empty slot names no channel, so there is nothing to look up. This test must come
        // before the channel table is indexed.
        if (ch == ZAZ_NO_CHANNEL) {
            continue;
        }
        if (!tx_channel_usable(d, ch)) {
            return VEL_ERR_INVALIDDATA;
        }
        if (per_channel &&
            !zaz_encodings_has_encoding(&d->txchannels[ch]->encodings, c->encoding)) {
            return VEL_ERR_INVALIDDATA;
        }
    }
    if (!per_channel && !zaz_encodings_has_encoding(&d->available_encodings, c->encoding)) {
        return VEL_ERR_INVALIDDATA;
    }
    // Both limits are included in the allowed range.
    if (c->fpp < d->format.tx_fpp_min || c->fpp > d->format.tx_fpp_max) {
        return VEL_ERR_INVALIDDATA;
    }
    // A power of two has a single bit set, so clearing the lowest one leaves nothing: 64 & 63 is 0
    // and passes, 48 & 47 is 32 and is refused. Zero would pass as well, but was already sorted
    // out as empty.
    if (d->format.tx_fpp_mode == ZAZ_TX_FPP_MODE_POWERS_OF_TWO && (c->fpp & (c->fpp - 1)) != 0) {
        return VEL_ERR_INVALIDDATA;
    }
    return addressing_valid(d, c) ? VEL_ERR_SUCCESS : VEL_ERR_INVALIDDATA;
}

// Stricter than the transmit side: a configuration with a missing field is an error here, not an
// empty one. To empty a receive flow, use zaz_device_invalidate_flow.
vel_error_t zaz_device_configure_rxflow_validate(const zaz_device* d, uint16_t flow,
                                                 const zaz_rxflow_config* c) {
    vel_error_t err = check_flow_and_shape(d, flow, c);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    // The prefix check runs ahead of the checks on the other fields, so an RTP address outside the
    // prefix gives VEL_ERR_INVALIDPARAMETER and a log entry even if those would have failed with
    // VEL_ERR_INVALIDDATA.
    if (c->transport == ZAZ_TRANSPORT_RTP) {
        const uint32_t bits = d->format.rtp_mcast_prefix_len;
        // A length of 16 gives ~(0xFFFFFFFF >> 16), which is 0xFFFF0000. Lengths of 32 and more
        // are handled apart because shifting by the full width is undefined. A length of 0 gives
        // an empty mask, and every address then matches.
        const uint32_t mask = bits >= 32 ? 0xFFFFFFFFu : bits == 0 ? 0u : ~(0xFFFFFFFFu >> bits);
        // Converted to host order so that the mask's high bits fall on the leading octets. The
        // prefix is masked too; stray bits beyond its length would otherwise make each comparison
        // fail.
        const uint32_t prefix = ntohl(d->format.rtp_mcast_prefix) & mask;
        for (uint32_t n = 0; n < c->num_networks; ++n) {
            const vel_sockaddr* a = &c->networks[n]->address;
            // Addresses of another family and the zero address are not held against the prefix.
            if (a->family != VEL_AF_INET || a->in.addr == 0) {
                continue;
            }
            const uint32_t masked = ntohl(a->in.addr) & mask;
            if (masked != prefix) {
                // Room for the longest dotted IPv4 text, 15 characters, and its terminator.
                char text[16];
                vel_log(d->log, VEL_LOGLEVEL_WARNING,
                        "Rejected creation of RTP flow with non-matching multicast prefix %s",
                        vel_inet_ntoa(htonl(masked), text, sizeof text));
                return VEL_ERR_INVALIDPARAMETER;
            }
        }
    }
    // Any missing field ends the validation here, as does a transport that the device does not
    // offer.
    if (c->transport == 0 || c->encoding == 0 || c->latency == 0 || c->num_networks == 0 ||
        c->num_slots == 0 || !transport_supported(d, c->transport)) {
        return VEL_ERR_INVALIDDATA;
    }
    const bool per_channel = has_capability(d, ZAZ_CAPABILITY_PER_CHANNEL_ENCODINGS);
    for (uint32_t s = 0; s < c->num_slots; ++s) {
        const zaz_indexset* set = &c->slots[s];
        // The set is walked bit by bit, because each member has to exist and, with encodings per
        // channel, has to support the encoding itself.
        for (uint32_t w = 0; w < set->num_words; ++w) {
            for (uint32_t b = 0; b < 16; ++b) {
                if ((set->words[w] & (1u << b)) == 0) {
                    continue;
                }
                // Bit 5 of word 2 is channel 37. The existence test that follows must precede the
                // access to that channel's encodings.
                const uint32_t ch = w * 16 + b;
                if (!rx_channel_usable(d, ch)) {
                    return VEL_ERR_INVALIDDATA;
                }
                if (per_channel &&
                    !zaz_encodings_has_encoding(&d->rxchannels[ch]->encodings, c->encoding)) {
                    return VEL_ERR_INVALIDDATA;
                }
            }
        }
    }
    if (!per_channel && !zaz_encodings_has_encoding(&d->available_encodings, c->encoding)) {
        return VEL_ERR_INVALIDDATA;
    }
    // Only the upper limit is tested here; a latency of 0 was refused above.
    if (c->latency > d->format.rx_latency_max) {
        return VEL_ERR_INVALIDDATA;
    }
    return addressing_valid(d, c) ? VEL_ERR_SUCCESS : VEL_ERR_INVALIDDATA;
}

vel_error_t zaz_device_set_txflow_slots_validate(const zaz_device* d, uint16_t flow,
                                                 const zaz_txflow_config* slots) {
    return set_slots_validate(d, flow, slots);
}

vel_error_t zaz_device_set_rxflow_slots_validate(const zaz_device* d, uint16_t flow,
                                                 const zaz_rxflow_config* slots) {
    return set_slots_validate(d, flow, slots);
}

vel_error_t zaz_device_set_txflow_address_validate(const zaz_device* d, uint16_t flow,
                                                   uint16_t network, const vel_sockaddr* address) {
    // The configuration type is named explicitly, because none of the arguments carries the
    // direction.
    return set_address_validate<zaz_txflow_config>(d, flow, network, address);
}

vel_error_t zaz_device_set_rxflow_address_validate(const zaz_device* d, uint16_t flow,
                                                   uint16_t network, const vel_sockaddr* address) {
    return set_address_validate<zaz_rxflow_config>(d, flow, network, address);
}

// ---------------------------------------------------------------------------------------------
// Base flow operations
// ---------------------------------------------------------------------------------------------

vel_error_t zaz_device_configure_txflow(zaz_device* d, uint16_t flow, const zaz_txflow_config* c) {
    // The type of c selects the direction, here and in the slot operations below.
    return configure_flow(d, flow, c);
}

vel_error_t zaz_device_configure_rxflow(zaz_device* d, uint16_t flow, const zaz_rxflow_config* c) {
    return configure_flow(d, flow, c);
}

vel_error_t zaz_device_set_txflow_slots(zaz_device* d, uint16_t flow,
                                        const zaz_txflow_config* slots) {
    return set_flow_slots(d, flow, slots);
}

vel_error_t zaz_device_set_rxflow_slots(zaz_device* d, uint16_t flow,
                                        const zaz_rxflow_config* slots) {
    return set_flow_slots(d, flow, slots);
}

// Replaces the address of one network and leaves the rest of the flow's configuration as it is.
vel_error_t zaz_device_set_txflow_address(zaz_device* d, uint16_t flow, uint16_t network,
                                          const vel_sockaddr* address) {
    return set_flow_address<zaz_txflow_config>(d, flow, network, address);
}

vel_error_t zaz_device_set_rxflow_address(zaz_device* d, uint16_t flow, uint16_t network,
                                          const vel_sockaddr* address) {
    return set_flow_address<zaz_rxflow_config>(d, flow, network, address);
}

vel_error_t zaz_device_invalidate_flow(zaz_device* d, uint32_t direction, uint16_t flow) {
    // The direction is checked because the choice below has just two outcomes: a value that is not
    // transmit would be treated as receive.
    if (d == nullptr || (direction != ZAZ_DIRECTION_TX && direction != ZAZ_DIRECTION_RX)) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    return zaz_internal::is_tx(direction) ? invalidate_flow<zaz_txflow_config>(d, flow)
                                          : invalidate_flow<zaz_rxflow_config>(d, flow);
}

// Asks for each flow in turn through the action table. The single results are not passed on, so
// success does not say that every flow was emptied; a caller that needs to know must ask flow by
// flow.
vel_error_t zaz_device_invalidate_flows(zaz_device* d, uint32_t direction) {
    if (d == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    const uint16_t n = zaz_internal::is_tx(direction) ? zaz_device_num_txflows(d)
                                                      : zaz_device_num_rxflows(d);
    for (uint16_t i = 0; i < n; ++i) {
        zaz_actions_invalidate_flow(&d->actions, direction, i);
    }
    return VEL_ERR_SUCCESS;
}

// ---------------------------------------------------------------------------------------------
// Device-wide operations
// ---------------------------------------------------------------------------------------------

vel_error_t zaz_device_set_interface_ipv4_address(zaz_device* d, uint16_t network,
                                                  uint32_t address_netorder) {
    if (d == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    // Devices without the capability refuse before anything is changed. The address is passed on
    // in network byte order, as it came.
    if (!has_capability(d, ZAZ_CAPABILITY_SET_IPV4_ADDRS)) {
        return VEL_ERR_NOTSUPPORTED;
    }
    return zaz_device_set_network_interface_address__control(d, network, address_netorder, true);
}

vel_error_t zaz_device_set_samplerate(zaz_device* d, uint32_t rate) {
    if (d == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    // A device without a sample rate mode cannot change its rate at all, which is reported
    // differently from a rate that is not on its list.
    if (d->samplerate_mode == ZAZ_SAMPLERATE_MODE_NONE) {
        return VEL_ERR_NOTSUPPORTED;
    }
    if (!zaz_samplerates_has_samplerate(&d->available_samplerates, rate)) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    // In this mode the rate is only noted. The current rate, the limits and the running flows stay
    // as they are.
    if (d->samplerate_mode == ZAZ_SAMPLERATE_MODE_REBOOT) {
        d->reboot_samplerate = rate;
        return VEL_ERR_SUCCESS;
    }
    // Comes before the limits and the format change, since flows set up under the old ones may not
    // fit the new ones.
    zaz_actions_reset(&d->actions);
    const zaz_samplerate_config* config = zaz_device_get_samplerate_config(d, rate);
    // A rate without a configuration of its own keeps the current limits and format, and just the
    // rate is stored.
    if (config != nullptr) {
        // Copied first: the configuration lives in the device's own array.
        const zaz_samplerate_config copy = *config;
        vel_error_t err = zaz_device_set_current_configuration(d, &copy.limits, &copy.format);
        // On failure the old rate stays in place, but the reset above has already been carried
        // out.
        if (err != VEL_ERR_SUCCESS) {
            vel_log(d->log, VEL_LOGLEVEL_ERROR, "%s: Failed to update samplerate limits: %d\n",
                    "zaz_device_set_samplerate", static_cast<int>(err));
            return err;
        }
    }
    // Stored last, once the limits and format are in place. The relaxed order makes the value
    // itself atomic but gives readers no ordering with those other fields.
    d->samplerate.store(rate, std::memory_order_relaxed);
    return VEL_ERR_SUCCESS;
}

vel_error_t zaz_device_set_native_encoding(zaz_device* d, uint16_t encoding) {
    if (d == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    // An empty list means that the device has no native encoding to choose, which is told apart
    // from an encoding that is not on the list.
    if (d->native_encodings.count == 0) {
        return VEL_ERR_NOTSUPPORTED;
    }
    if (!zaz_encodings_has_encoding(&d->native_encodings, encoding)) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    d->native_encoding = encoding;
    return VEL_ERR_SUCCESS;
}

// Goes through the action table for each step and does not collect the results: with a device
// given, it returns success. The flows go first, then loopbacks and mutes, and for those only what
// is actually set is asked to change.
vel_error_t zaz_device_reset(zaz_device* d) {
    if (d == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    zaz_actions* a = &d->actions;
    zaz_actions_invalidate_flows(a, ZAZ_DIRECTION_TX);
    zaz_actions_invalidate_flows(a, ZAZ_DIRECTION_RX);
    if (has_capability(d, ZAZ_CAPABILITY_IO_LOOPBACK) && d->io_loopback != 0) {
        zaz_actions_set_io_loopback(a, false);
    }
    // Loopbacks are ended one channel at a time, by assigning ZAZ_NO_CHANNEL. Channels that do not
    // exist or have no loopback are passed over.
    if (has_capability(d, ZAZ_CAPABILITY_RX_LOOPBACK) && d->rxchannels != nullptr) {
        for (uint16_t i = 0; i < zaz_device_num_rxchannels(d); ++i) {
            const zaz_rxchannel* c = d->rxchannels[i];
            if (zaz_rxchannel_exists(c) && c->tx_loopback_index != ZAZ_NO_CHANNEL) {
                zaz_actions_set_rx_loopback(a, i, ZAZ_NO_CHANNEL);
            }
        }
    }
    // Mutes are lifted for both directions under the one capability. The null test sits in the
    // loop condition, so a device without a channel table for a direction just skips that loop.
    if (has_capability(d, ZAZ_CAPABILITY_CHANNEL_MUTE)) {
        for (uint16_t i = 0; d->txchannels != nullptr && i < zaz_device_num_txchannels(d);
             ++i) {
            if (zaz_txchannel_exists(d->txchannels[i]) &&
                zaz_txchannel_is_muted(d->txchannels[i])) {
                zaz_actions_set_channel_mute(a, ZAZ_DIRECTION_TX, i, false);
            }
        }
        for (uint16_t i = 0; d->rxchannels != nullptr && i < zaz_device_num_rxchannels(d);
             ++i) {
            if (zaz_rxchannel_exists(d->rxchannels[i]) &&
                zaz_rxchannel_is_muted(d->rxchannels[i])) {
                zaz_actions_set_channel_mute(a, ZAZ_DIRECTION_RX, i, false);
            }
        }
    }
    return VEL_ERR_SUCCESS;
}

vel_error_t zaz_device_set_io_loopback(zaz_device* d, bool on) {
    if (d == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    if (!has_capability(d, ZAZ_CAPABILITY_IO_LOOPBACK)) {
        vel_print(VEL_PRINT_STDERR, "%s: NOT_SUPPORTED\n", "zaz_device_set_io_loopback");
        return VEL_ERR_NOTSUPPORTED;
    }
    // Printed before the assignment, so that the line shows the old state and the new one.
    vel_print(VEL_PRINT_STDERR, "%s: %s->%s\n", "zaz_device_set_io_loopback",
              zaz_internal::bool_name(d->io_loopback != 0), zaz_internal::bool_name(on));
    d->io_loopback = on ? 1 : 0;
    return VEL_ERR_SUCCESS;
}

// Links a receive channel to a transmit channel; ZAZ_NO_CHANNEL as the transmit channel removes
// the link. Both channels have to exist, and nothing is stored otherwise.
vel_error_t zaz_device_set_rx_loopback(zaz_device* d, uint16_t rxchannel, uint16_t txchannel) {
    if (d == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    if (!has_capability(d, ZAZ_CAPABILITY_RX_LOOPBACK)) {
        return VEL_ERR_NOTSUPPORTED;
    }
    if (d->rxchannels == nullptr || !rx_channel_usable(d, rxchannel)) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    // The value that removes the link is let through first, as it is not a channel number to look
    // up.
    if (txchannel != ZAZ_NO_CHANNEL &&
        (d->txchannels == nullptr || !tx_channel_usable(d, txchannel))) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    // The index is a single atomic value with nothing published alongside it, so relaxed order is
    // enough to avoid a torn read.
    d->rxchannels[rxchannel]->tx_loopback_index.store(txchannel, std::memory_order_relaxed);
    return VEL_ERR_SUCCESS;
}

vel_error_t zaz_device_set_channel_mute(zaz_device* d, uint32_t direction, uint16_t channel,
                                        bool mute) {
    if (d == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    if (!has_capability(d, ZAZ_CAPABILITY_CHANNEL_MUTE)) {
        return VEL_ERR_NOTSUPPORTED;
    }
    // Points to the flags of the chosen channel, so that the bit is set or cleared in one place
    // for both directions. It is assigned on each path that reaches the end.
    uint32_t* flags = nullptr;
    if (zaz_internal::is_tx(direction)) {
        if (d->txchannels == nullptr || !tx_channel_usable(d, channel)) {
            return VEL_ERR_INVALIDPARAMETER;
        }
        flags = &d->txchannels[channel]->flags;
    } else {
        if (d->rxchannels == nullptr || !rx_channel_usable(d, channel)) {
            return VEL_ERR_INVALIDPARAMETER;
        }
        flags = &d->rxchannels[channel]->flags;
    }
    *flags = mute ? (*flags | ZAZ_CHANNEL_MUTED) : (*flags & ~ZAZ_CHANNEL_MUTED);
    // The result here is VEL_ERR_DONE, where the other setters return VEL_ERR_SUCCESS, and it is
    // given even if the channel already had the wanted state.
    return VEL_ERR_DONE;
}
