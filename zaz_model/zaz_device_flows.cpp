// Flow configurations: compare, copy and clear, the validation rules, and the
// base operations of the action table.
#include <arpa/inet.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "platform/vel_interface.h"
#include "zaz_model/zaz_actions.h"
#include "zaz_model/zaz_device.h"
#include "zaz_model/zaz_device_internal.h"

using zaz_internal::has_capability;

namespace {

// Two unset addresses are the same address; the platform's comparison calls
// them different.
bool address_equal(const vel_sockaddr* a, const vel_sockaddr* b) {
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
    const uint16_t common = std::min(destination->num_words, source->num_words);
    uint32_t members = 0;
    for (uint16_t w = 0; w < destination->num_words; ++w) {
        destination->words[w] = w < common ? source->words[w] : 0;
        members += static_cast<uint32_t>(__builtin_popcount(destination->words[w]));
    }
    destination->count = static_cast<uint16_t>(members);
}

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

uint16_t slot_room(uint16_t wanted, uint16_t capacity) {
    return capacity != 0 && wanted > capacity ? capacity : wanted;
}

bool owner_pending(const zaz_device* d, uint32_t direction, uint16_t flow) {
    const zaz_thread* owner = zaz_device_flow_owner(d, direction, flow);
    return owner != nullptr && owner->pending.load(std::memory_order_acquire) != ZAZ_INTERLOCK_IDLE;
}

vel_error_t check_txflow(const zaz_device* d, uint16_t flow) {
    if (owner_pending(d, ZAZ_DIRECTION_TX, flow)) {
        return VEL_ERR_SYSTEM;
    }
    if (d->txflows == nullptr || flow >= d->permanent_limits.num_txflows ||
        (d->txflows[flow]->flags & ZAZ_FLOW_ABSENT) != 0) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    return VEL_ERR_SUCCESS;
}

vel_error_t check_rxflow(const zaz_device* d, uint16_t flow) {
    if (owner_pending(d, ZAZ_DIRECTION_RX, flow)) {
        return VEL_ERR_SYSTEM;
    }
    if (d->rxflows == nullptr || flow >= d->permanent_limits.num_rxflows ||
        (d->rxflows[flow]->flags & ZAZ_FLOW_ABSENT) != 0) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    return VEL_ERR_SUCCESS;
}

bool transport_supported(const zaz_device* d, uint32_t transport) {
    return transport < 32 && (d->capabilities.transports & (1u << transport)) != 0;
}

bool tx_channel_usable(const zaz_device* d, uint16_t channel) {
    return channel < d->current_limits.num_txchannels &&
           zaz_txchannel_exists(d->txchannels[channel]);
}

bool rx_channel_usable(const zaz_device* d, uint32_t channel) {
    return channel < d->current_limits.num_rxchannels &&
           zaz_rxchannel_exists(d->rxchannels[channel]);
}

// Addresses that are not zero must be all multicast or all unicast.
template <typename Config>
bool addresses_consistent(const Config* c) {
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
    return true;
}

// Counts that the staging configuration has room for, and network records
// to read. Checked before anything else reads the configuration.
template <typename Config>
bool shape_fits(const zaz_device* d, const Config* c, uint16_t max_slots) {
    if (c->num_networks > ZAZ_MAX_NETWORKS || c->num_networks > d->permanent_limits.num_networks ||
        c->num_slots > max_slots || (c->num_slots != 0 && c->slots == nullptr)) {
        return false;
    }
    for (uint32_t n = 0; n < c->num_networks; ++n) {
        if (c->networks[n] == nullptr) {
            return false;
        }
    }
    return true;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Compare, copy, clear
// ---------------------------------------------------------------------------------------------

zaz_flow_config_changes zaz_txflow_encryption_compare(const zaz_flow_encryption* a,
                                                      const zaz_flow_encryption* b) {
    return a != nullptr && b != nullptr && encryption_differs(a, b) ? ZAZ_FLOW_CHANGE_TX_ENCRYPTION
                                                                    : 0;
}

zaz_flow_config_changes zaz_txflow_encryption_copy(zaz_flow_encryption* destination,
                                                   const zaz_flow_encryption* source) {
    if (zaz_txflow_encryption_compare(destination, source) == 0) {
        return 0;
    }
    *destination = *source;
    return ZAZ_FLOW_CHANGE_TX_ENCRYPTION;
}

zaz_flow_config_changes zaz_rxflow_encryption_compare(const zaz_flow_encryption* a,
                                                      const zaz_flow_encryption* b) {
    return a != nullptr && b != nullptr && encryption_differs(a, b) ? ZAZ_FLOW_CHANGE_RX_ENCRYPTION
                                                                    : 0;
}

zaz_flow_config_changes zaz_rxflow_encryption_copy(zaz_flow_encryption* destination,
                                                   const zaz_flow_encryption* source) {
    if (zaz_rxflow_encryption_compare(destination, source) == 0) {
        return 0;
    }
    *destination = *source;
    return ZAZ_FLOW_CHANGE_RX_ENCRYPTION;
}

zaz_flow_config_changes zaz_txflow_address_copy(vel_sockaddr* destination,
                                                const vel_sockaddr* source) {
    if (destination == nullptr || source == nullptr || address_equal(destination, source)) {
        return 0;
    }
    *destination = *source;
    return ZAZ_FLOW_CHANGE_ADDRESS;
}

zaz_flow_config_changes zaz_rxflow_address_copy(vel_sockaddr* destination,
                                                const vel_sockaddr* source) {
    return zaz_txflow_address_copy(destination, source);
}

zaz_flow_config_changes zaz_txflow_config_compare(const zaz_txflow_config* a,
                                                  const zaz_txflow_config* b) {
    if (a == nullptr || b == nullptr) {
        return 0;
    }
    zaz_flow_config_changes m = 0;
    if (a->transport != b->transport)
        m |= ZAZ_FLOW_CHANGE_TRANSPORT;
    if (a->encoding != b->encoding)
        m |= ZAZ_FLOW_CHANGE_ENCODING;
    if (a->fpp != b->fpp)
        m |= ZAZ_FLOW_CHANGE_FPP;
    if (a->num_networks != b->num_networks)
        m |= ZAZ_FLOW_CHANGE_NUM_NETWORKS;
    const uint32_t nets = std::min<uint32_t>({a->num_networks, b->num_networks, ZAZ_MAX_NETWORKS});
    for (uint32_t n = 0; n < nets; ++n) {
        if (!address_equal(&a->networks[n]->address, &b->networks[n]->address)) {
            m |= ZAZ_FLOW_CHANGE_ADDRESS;
        }
    }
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
    if (a->encrypted != b->encrypted)
        m |= ZAZ_FLOW_CHANGE_ENCRYPTED;
    if (a->rtp_a != b->rtp_a)
        m |= ZAZ_FLOW_CHANGE_RTP_A;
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
    m |= zaz_txflow_encryption_compare(&a->encryption, &b->encryption);
    return m;
}

zaz_flow_config_changes zaz_txflow_slots_copy(zaz_txflow_config* d, const zaz_txflow_config* s) {
    if (d == nullptr || s == nullptr) {
        return 0;
    }
    zaz_flow_config_changes m = 0;
    const uint16_t old_count = d->num_slots;
    const uint16_t count = slot_room(s->num_slots, d->max_slots);
    if (count != old_count) {
        d->num_slots = count;
        m |= ZAZ_FLOW_CHANGE_SLOTS;
    }
    for (uint32_t i = 0; i < count; ++i) {
        if (d->slots[i] != s->slots[i]) {
            d->slots[i] = s->slots[i];
            m |= ZAZ_FLOW_CHANGE_SLOTS;
        }
    }
    for (uint32_t i = count; i < old_count; ++i) {
        d->slots[i] = 0;
    }
    return m;
}

zaz_flow_config_changes zaz_txflow_config_copy(zaz_txflow_config* d, const zaz_txflow_config* s) {
    if (d == nullptr || s == nullptr || d == s) {
        return 0;
    }
    zaz_flow_config_changes m = 0;
    d->transport = s->transport;
    if (d->encoding != s->encoding) {
        d->encoding = s->encoding;
        m |= ZAZ_FLOW_CHANGE_ENCODING;
    }
    if (d->fpp != s->fpp) {
        d->fpp = s->fpp;
        m |= ZAZ_FLOW_CHANGE_FPP;
    }
    const uint16_t old_nets = std::min<uint16_t>(d->num_networks, ZAZ_MAX_NETWORKS);
    const uint16_t nets = std::min<uint16_t>(s->num_networks, ZAZ_MAX_NETWORKS);
    if (d->num_networks != nets) {
        d->num_networks = nets;
        m |= ZAZ_FLOW_CHANGE_NUM_NETWORKS;
    }
    for (uint32_t n = 0; n < nets; ++n) {
        m |= zaz_txflow_address_copy(&d->networks[n]->address, &s->networks[n]->address);
    }
    for (uint32_t n = nets; n < old_nets; ++n) {
        address_reset(&d->networks[n]->address);
    }
    m |= zaz_txflow_slots_copy(d, s);
    if (d->encrypted != s->encrypted) {
        d->encrypted = s->encrypted;
        m |= ZAZ_FLOW_CHANGE_ENCRYPTED;
    }
    if (d->rtp_a != s->rtp_a) {
        d->rtp_a = s->rtp_a;
        m |= ZAZ_FLOW_CHANGE_RTP_A;
    }
    if (s->transport == ZAZ_TRANSPORT_RTP) {
        if (d->rtp_d != s->rtp_d) {
            d->rtp_d = s->rtp_d;
            m |= ZAZ_FLOW_CHANGE_TX_RTP_D;
        }
        if (d->rtp_b != s->rtp_b) {
            d->rtp_b = s->rtp_b;
            m |= ZAZ_FLOW_CHANGE_TX_RTP_B;
        }
        if (d->rtp_c != s->rtp_c) {
            d->rtp_c = s->rtp_c;
            m |= ZAZ_FLOW_CHANGE_TX_RTP_C;
        }
        if (d->rtp_e != s->rtp_e) {
            d->rtp_e = s->rtp_e;
            m |= ZAZ_FLOW_CHANGE_TX_RTP_E;
        }
    }
    m |= zaz_txflow_encryption_copy(&d->encryption, &s->encryption);
    return m;
}

void zaz_txflow_config_clear(zaz_txflow_config* c) {
    if (c == nullptr) {
        return;
    }
    c->transport = 0;
    c->encoding = 0;
    c->fpp = 0;
    c->encrypted = 0;
    c->rtp_a = c->rtp_b = c->rtp_c = 0;
    c->rtp_d = c->rtp_e = 0;
    for (uint32_t n = 0; n < std::min<uint16_t>(c->num_networks, ZAZ_MAX_NETWORKS); ++n) {
        address_reset(&c->networks[n]->address);
    }
    c->num_networks = 0;
    for (uint32_t s = 0; s < c->num_slots; ++s) {
        c->slots[s] = 0;
    }
    c->num_slots = 0;
    zaz_internal::wipe(&c->encryption, sizeof c->encryption);
}

zaz_flow_config_changes zaz_rxflow_config_compare(const zaz_rxflow_config* a,
                                                  const zaz_rxflow_config* b) {
    if (a == nullptr || b == nullptr) {
        return 0;
    }
    zaz_flow_config_changes m = 0;
    if (a->transport != b->transport)
        m |= ZAZ_FLOW_CHANGE_TRANSPORT;
    if (a->encoding != b->encoding)
        m |= ZAZ_FLOW_CHANGE_ENCODING;
    if (a->latency != b->latency)
        m |= ZAZ_FLOW_CHANGE_LATENCY;
    if (a->num_networks != b->num_networks)
        m |= ZAZ_FLOW_CHANGE_NUM_NETWORKS;
    const uint32_t nets = std::min<uint32_t>({a->num_networks, b->num_networks, ZAZ_MAX_NETWORKS});
    for (uint32_t n = 0; n < nets; ++n) {
        if (!address_equal(&a->networks[n]->address, &b->networks[n]->address)) {
            m |= ZAZ_FLOW_CHANGE_ADDRESS;
        }
    }
    if (a->num_slots != b->num_slots)
        m |= ZAZ_FLOW_CHANGE_SLOTS;
    const uint32_t slots = std::min(a->num_slots, b->num_slots);
    for (uint32_t s = 0; s < slots; ++s) {
        if (!indexset_same(&a->slots[s], &b->slots[s])) {
            m |= ZAZ_FLOW_CHANGE_SLOT_CHANNELS;
            break;
        }
    }
    if (a->encrypted != b->encrypted)
        m |= ZAZ_FLOW_CHANGE_ENCRYPTED;
    if (a->rtp_a != b->rtp_a)
        m |= ZAZ_FLOW_CHANGE_RTP_A;
    if (a->transport == ZAZ_TRANSPORT_RTP && b->transport == ZAZ_TRANSPORT_RTP &&
        a->rtp_b != b->rtp_b) {
        m |= ZAZ_FLOW_CHANGE_RX_RTP_B;
    }
    m |= zaz_rxflow_encryption_compare(&a->encryption, &b->encryption);
    return m;
}

zaz_flow_config_changes zaz_rxflow_slots_copy(zaz_rxflow_config* d, const zaz_rxflow_config* s) {
    if (d == nullptr || s == nullptr) {
        return 0;
    }
    zaz_flow_config_changes m = 0;
    const uint16_t old_count = d->num_slots;
    const uint16_t count = slot_room(s->num_slots, d->max_slots);
    if (count != old_count) {
        d->num_slots = count;
        m |= ZAZ_FLOW_CHANGE_SLOTS;
    }
    for (uint32_t i = 0; i < count; ++i) {
        if (!indexset_same(&d->slots[i], &s->slots[i])) {
            indexset_assign(&d->slots[i], &s->slots[i]);
            m |= ZAZ_FLOW_CHANGE_SLOT_CHANNELS;
        }
    }
    for (uint32_t i = count; i < old_count; ++i) {
        zaz_indexset_clear(&d->slots[i]);
    }
    return m;
}

zaz_flow_config_changes zaz_rxflow_config_copy(zaz_rxflow_config* d, const zaz_rxflow_config* s) {
    if (d == nullptr || s == nullptr || d == s) {
        return 0;
    }
    zaz_flow_config_changes m = 0;
    d->transport = s->transport;
    if (d->encoding != s->encoding) {
        d->encoding = s->encoding;
        m |= ZAZ_FLOW_CHANGE_ENCODING;
    }
    if (d->latency != s->latency) {
        d->latency = s->latency;
        m |= ZAZ_FLOW_CHANGE_LATENCY;
    }
    const uint16_t old_nets = std::min<uint16_t>(d->num_networks, ZAZ_MAX_NETWORKS);
    const uint16_t nets = std::min<uint16_t>(s->num_networks, ZAZ_MAX_NETWORKS);
    if (d->num_networks != nets) {
        d->num_networks = nets;
        m |= ZAZ_FLOW_CHANGE_NUM_NETWORKS;
    }
    for (uint32_t n = 0; n < nets; ++n) {
        m |= zaz_rxflow_address_copy(&d->networks[n]->address, &s->networks[n]->address);
    }
    for (uint32_t n = nets; n < old_nets; ++n) {
        address_reset(&d->networks[n]->address);
    }
    m |= zaz_rxflow_slots_copy(d, s);
    if (d->encrypted != s->encrypted) {
        d->encrypted = s->encrypted;
        m |= ZAZ_FLOW_CHANGE_ENCRYPTED;
    }
    if (d->rtp_a != s->rtp_a) {
        d->rtp_a = s->rtp_a;
        m |= ZAZ_FLOW_CHANGE_RTP_A;
    }
    if (s->transport == ZAZ_TRANSPORT_RTP && d->rtp_b != s->rtp_b) {
        d->rtp_b = s->rtp_b;
        m |= ZAZ_FLOW_CHANGE_RX_RTP_B;
    }
    m |= zaz_rxflow_encryption_copy(&d->encryption, &s->encryption);
    return m;
}

void zaz_rxflow_config_clear(zaz_rxflow_config* c) {
    if (c == nullptr) {
        return;
    }
    c->transport = 0;
    c->encoding = 0;
    c->latency = 0;
    c->encrypted = 0;
    c->rtp_a = c->rtp_b = 0;
    for (uint32_t n = 0; n < std::min<uint16_t>(c->num_networks, ZAZ_MAX_NETWORKS); ++n) {
        address_reset(&c->networks[n]->address);
    }
    c->num_networks = 0;
    for (uint32_t s = 0; s < c->num_slots; ++s) {
        zaz_indexset_clear(&c->slots[s]);
    }
    c->num_slots = 0;
    zaz_internal::wipe(&c->encryption, sizeof c->encryption);
}

// ---------------------------------------------------------------------------------------------
// Validation
// ---------------------------------------------------------------------------------------------

vel_error_t zaz_device_configure_txflow_validate(const zaz_device* d, uint16_t flow,
                                                 const zaz_txflow_config* c) {
    if (d == nullptr || c == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    vel_error_t err = check_txflow(d, flow);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    if (!shape_fits(d, c, d->current_limits.max_txflow_slots)) {
        return VEL_ERR_INVALIDDATA;
    }
    if (c->transport == 0 || c->encoding == 0 || c->fpp == 0 || c->num_networks == 0 ||
        c->num_slots == 0) {
        return VEL_ERR_SUCCESS;  // an empty configuration
    }
    if (!transport_supported(d, c->transport)) {
        return VEL_ERR_INVALIDDATA;
    }
    const bool per_channel = has_capability(d, ZAZ_CAPABILITY_PER_CHANNEL_ENCODINGS);
    for (uint32_t s = 0; s < c->num_slots; ++s) {
        const uint16_t ch = c->slots[s];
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
    if (c->fpp < d->format.tx_fpp_min || c->fpp > d->format.tx_fpp_max) {
        return VEL_ERR_INVALIDDATA;
    }
    if (d->format.tx_fpp_mode == ZAZ_TX_FPP_MODE_POWERS_OF_TWO && (c->fpp & (c->fpp - 1)) != 0) {
        return VEL_ERR_INVALIDDATA;
    }
    if (!addresses_consistent(c)) {
        return VEL_ERR_INVALIDDATA;
    }
    if (c->encrypted != 0 && d->encryption_scheme == 0) {
        return VEL_ERR_INVALIDDATA;
    }
    return VEL_ERR_SUCCESS;
}

vel_error_t zaz_device_configure_rxflow_validate(const zaz_device* d, uint16_t flow,
                                                 const zaz_rxflow_config* c) {
    if (d == nullptr || c == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    vel_error_t err = check_rxflow(d, flow);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    if (!shape_fits(d, c, d->current_limits.max_rxflow_slots)) {
        return VEL_ERR_INVALIDDATA;
    }
    if (c->transport == ZAZ_TRANSPORT_RTP) {
        const uint32_t bits = d->format.rtp_mcast_prefix_len;
        const uint32_t mask = bits >= 32 ? 0xFFFFFFFFu : bits == 0 ? 0u : ~(0xFFFFFFFFu >> bits);
        const uint32_t prefix = ntohl(d->format.rtp_mcast_prefix) & mask;
        for (uint32_t n = 0; n < c->num_networks; ++n) {
            const vel_sockaddr* a = &c->networks[n]->address;
            if (a->family != VEL_AF_INET || a->in.addr == 0) {
                continue;
            }
            const uint32_t masked = ntohl(a->in.addr) & mask;
            if (masked != prefix) {
                char text[16];
                vel_log(d->log, VEL_LOGLEVEL_WARNING,
                        "Rejected creation of RTP flow with non-matching multicast prefix %s",
                        vel_inet_ntoa(htonl(masked), text, sizeof text));
                return VEL_ERR_INVALIDPARAMETER;
            }
        }
    }
    if (c->transport == 0 || c->encoding == 0 || c->latency == 0 || c->num_networks == 0 ||
        c->num_slots == 0 || !transport_supported(d, c->transport)) {
        return VEL_ERR_INVALIDDATA;
    }
    const bool per_channel = has_capability(d, ZAZ_CAPABILITY_PER_CHANNEL_ENCODINGS);
    for (uint32_t s = 0; s < c->num_slots; ++s) {
        const zaz_indexset* set = &c->slots[s];
        for (uint32_t w = 0; w < set->num_words; ++w) {
            for (uint32_t b = 0; b < 16; ++b) {
                if ((set->words[w] & (1u << b)) == 0) {
                    continue;
                }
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
    if (c->latency > d->format.rx_latency_max) {
        return VEL_ERR_INVALIDDATA;
    }
    if (!addresses_consistent(c)) {
        return VEL_ERR_INVALIDDATA;
    }
    if (c->encrypted != 0 && d->encryption_scheme == 0) {
        return VEL_ERR_INVALIDDATA;
    }
    return VEL_ERR_SUCCESS;
}

vel_error_t zaz_device_set_txflow_slots_validate(const zaz_device* d, uint16_t flow,
                                                 const zaz_txflow_config* slots) {
    if (d == nullptr || slots == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    vel_error_t err = check_txflow(d, flow);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    const zaz_txflow_config* current = d->txflows[flow]->config;
    if (!zaz_txflow_is_configured(current) || slots->num_slots == 0 ||
        slots->num_slots != current->num_slots || slots->slots == nullptr) {
        return VEL_ERR_INVALIDDATA;
    }
    for (uint32_t s = 0; s < slots->num_slots; ++s) {
        if (slots->slots[s] != ZAZ_NO_CHANNEL && !tx_channel_usable(d, slots->slots[s])) {
            return VEL_ERR_INVALIDDATA;
        }
    }
    return VEL_ERR_SUCCESS;
}

vel_error_t zaz_device_set_rxflow_slots_validate(const zaz_device* d, uint16_t flow,
                                                 const zaz_rxflow_config* slots) {
    if (d == nullptr || slots == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    vel_error_t err = check_rxflow(d, flow);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    const zaz_rxflow_config* current = d->rxflows[flow]->config;
    if (!zaz_rxflow_is_configured(current) || slots->num_slots == 0 ||
        slots->num_slots != current->num_slots || slots->slots == nullptr) {
        return VEL_ERR_INVALIDDATA;
    }
    for (uint32_t s = 0; s < slots->num_slots; ++s) {
        const zaz_indexset* set = &slots->slots[s];
        for (uint32_t w = 0; w < set->num_words; ++w) {
            for (uint32_t b = 0; b < 16; ++b) {
                if ((set->words[w] & (1u << b)) != 0 && !rx_channel_usable(d, w * 16 + b)) {
                    return VEL_ERR_INVALIDDATA;
                }
            }
        }
    }
    return VEL_ERR_SUCCESS;
}

vel_error_t zaz_device_set_txflow_address_validate(const zaz_device* d, uint16_t flow,
                                                   uint16_t network, const vel_sockaddr* address) {
    if (d == nullptr || address == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    vel_error_t err = check_txflow(d, flow);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    if (!zaz_txflow_is_configured(d->txflows[flow]->config)) {
        return VEL_ERR_INVALIDDATA;
    }
    if (network >= d->permanent_limits.num_networks) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    return address->family == VEL_AF_UNSPEC ? VEL_ERR_INVALIDDATA : VEL_ERR_SUCCESS;
}

vel_error_t zaz_device_set_rxflow_address_validate(const zaz_device* d, uint16_t flow,
                                                   uint16_t network, const vel_sockaddr* address) {
    if (d == nullptr || address == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    vel_error_t err = check_rxflow(d, flow);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    if (!zaz_rxflow_is_configured(d->rxflows[flow]->config)) {
        return VEL_ERR_INVALIDDATA;
    }
    if (network >= d->permanent_limits.num_networks) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    return address->family == VEL_AF_UNSPEC ? VEL_ERR_INVALIDDATA : VEL_ERR_SUCCESS;
}

// ---------------------------------------------------------------------------------------------
// Base flow operations
// ---------------------------------------------------------------------------------------------

vel_error_t zaz_device_configure_txflow(zaz_device* d, uint16_t flow, const zaz_txflow_config* c) {
    vel_error_t err = zaz_device_configure_txflow_validate(d, flow, c);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    zaz_txflow* f = d->txflows[flow];
    if (zaz_txflow_config_compare(f->config, c) == 0) {
        return VEL_ERR_SUCCESS;
    }
    if (zaz_txflow_is_configured(f->config)) {
        // A flow that could not be emptied keeps its configuration: staging
        // the new one over the old would lose the old without a trace.
        err = zaz_actions_invalidate_flow(&d->actions, ZAZ_DIRECTION_TX, flow);
        if (err != VEL_ERR_SUCCESS) {
            return err;
        }
    }
    zaz_txflow_config_copy(d->tx_staging, c);
    err = zaz_device_apply_temp_flow_config(d, zaz_device_flow_owner(d, ZAZ_DIRECTION_TX, flow),
                                            ZAZ_ACTION_CONFIGURE_FLOW, ZAZ_DIRECTION_TX, flow);
    // Either way the action is over (done, or revoked and never to run): the
    // staging record is the control thread's again.
    zaz_txflow_config_clear(d->tx_staging);
    return err;
}

vel_error_t zaz_device_configure_rxflow(zaz_device* d, uint16_t flow, const zaz_rxflow_config* c) {
    vel_error_t err = zaz_device_configure_rxflow_validate(d, flow, c);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    zaz_rxflow* f = d->rxflows[flow];
    if (zaz_rxflow_config_compare(f->config, c) == 0) {
        return VEL_ERR_SUCCESS;
    }
    if (zaz_rxflow_is_configured(f->config)) {
        err = zaz_actions_invalidate_flow(&d->actions, ZAZ_DIRECTION_RX, flow);
        if (err != VEL_ERR_SUCCESS) {
            return err;
        }
    }
    zaz_rxflow_config_copy(d->rx_staging, c);
    err = zaz_device_apply_temp_flow_config(d, zaz_device_flow_owner(d, ZAZ_DIRECTION_RX, flow),
                                            ZAZ_ACTION_CONFIGURE_FLOW, ZAZ_DIRECTION_RX, flow);
    zaz_rxflow_config_clear(d->rx_staging);
    return err;
}

vel_error_t zaz_device_set_txflow_slots(zaz_device* d, uint16_t flow,
                                        const zaz_txflow_config* slots) {
    vel_error_t err = zaz_device_set_txflow_slots_validate(d, flow, slots);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    zaz_txflow_config_copy(d->tx_staging, d->txflows[flow]->config);
    zaz_txflow_slots_copy(d->tx_staging, slots);
    err = zaz_device_apply_temp_flow_config(d, zaz_device_flow_owner(d, ZAZ_DIRECTION_TX, flow),
                                            ZAZ_ACTION_FLOW_SLOTS, ZAZ_DIRECTION_TX, flow);
    zaz_txflow_config_clear(d->tx_staging);
    return err;
}

vel_error_t zaz_device_set_rxflow_slots(zaz_device* d, uint16_t flow,
                                        const zaz_rxflow_config* slots) {
    vel_error_t err = zaz_device_set_rxflow_slots_validate(d, flow, slots);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    zaz_rxflow_config_copy(d->rx_staging, d->rxflows[flow]->config);
    zaz_rxflow_slots_copy(d->rx_staging, slots);
    err = zaz_device_apply_temp_flow_config(d, zaz_device_flow_owner(d, ZAZ_DIRECTION_RX, flow),
                                            ZAZ_ACTION_FLOW_SLOTS, ZAZ_DIRECTION_RX, flow);
    zaz_rxflow_config_clear(d->rx_staging);
    return err;
}

vel_error_t zaz_device_set_txflow_address(zaz_device* d, uint16_t flow, uint16_t network,
                                          const vel_sockaddr* address) {
    vel_error_t err = zaz_device_set_txflow_address_validate(d, flow, network, address);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    zaz_txflow_config_copy(d->tx_staging, d->txflows[flow]->config);
    zaz_txflow_address_copy(&d->tx_staging->networks[network]->address, address);
    err = zaz_device_apply_temp_flow_config(d, zaz_device_flow_owner(d, ZAZ_DIRECTION_TX, flow),
                                            ZAZ_ACTION_FLOW_ADDRESS, ZAZ_DIRECTION_TX, flow);
    zaz_txflow_config_clear(d->tx_staging);
    return err;
}

vel_error_t zaz_device_set_rxflow_address(zaz_device* d, uint16_t flow, uint16_t network,
                                          const vel_sockaddr* address) {
    vel_error_t err = zaz_device_set_rxflow_address_validate(d, flow, network, address);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    zaz_rxflow_config_copy(d->rx_staging, d->rxflows[flow]->config);
    zaz_rxflow_address_copy(&d->rx_staging->networks[network]->address, address);
    err = zaz_device_apply_temp_flow_config(d, zaz_device_flow_owner(d, ZAZ_DIRECTION_RX, flow),
                                            ZAZ_ACTION_FLOW_ADDRESS, ZAZ_DIRECTION_RX, flow);
    zaz_rxflow_config_clear(d->rx_staging);
    return err;
}

vel_error_t zaz_device_invalidate_flow(zaz_device* d, uint32_t direction, uint16_t flow) {
    if (d == nullptr || (direction != ZAZ_DIRECTION_TX && direction != ZAZ_DIRECTION_RX)) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    const bool tx = zaz_internal::is_tx(direction);
    vel_error_t err = tx ? check_txflow(d, flow) : check_rxflow(d, flow);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    if (tx ? !zaz_txflow_is_configured(d->txflows[flow]->config)
           : !zaz_rxflow_is_configured(d->rxflows[flow]->config)) {
        return VEL_ERR_SUCCESS;
    }
    // The flow receives the staging record: make sure it is empty, whatever
    // an earlier operation left in it.
    if (tx) {
        zaz_txflow_config_clear(d->tx_staging);
    } else {
        zaz_rxflow_config_clear(d->rx_staging);
    }
    return zaz_device_apply_temp_flow_config(d, zaz_device_flow_owner(d, direction, flow),
                                             ZAZ_ACTION_INVALIDATE_FLOW, direction, flow);
}

vel_error_t zaz_device_invalidate_flows(zaz_device* d, uint32_t direction) {
    if (d == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    const uint16_t n = zaz_internal::is_tx(direction) ? d->current_limits.num_txflows
                                                      : d->current_limits.num_rxflows;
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
    if (!has_capability(d, ZAZ_CAPABILITY_SET_IPV4_ADDRS)) {
        return VEL_ERR_NOTSUPPORTED;
    }
    return zaz_device_set_network_interface_address__control(d, network, address_netorder, true);
}

vel_error_t zaz_device_set_samplerate(zaz_device* d, uint32_t rate) {
    if (d == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    if (d->samplerate_mode == ZAZ_SAMPLERATE_MODE_NONE) {
        return VEL_ERR_NOTSUPPORTED;
    }
    if (!zaz_samplerates_has_samplerate(&d->available_samplerates, rate)) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    if (d->samplerate_mode == ZAZ_SAMPLERATE_MODE_REBOOT) {
        d->reboot_samplerate = rate;
        return VEL_ERR_SUCCESS;
    }
    zaz_actions_reset(&d->actions);
    const zaz_samplerate_config* config = zaz_device_get_samplerate_config(d, rate);
    if (config != nullptr) {
        // Copied first: the configuration lives in the device's own array.
        const zaz_samplerate_config copy = *config;
        vel_error_t err = zaz_device_set_current_configuration(d, &copy.limits, &copy.format);
        if (err != VEL_ERR_SUCCESS) {
            vel_log(d->log, VEL_LOGLEVEL_ERROR, "%s: Failed to update samplerate limits: %d\n",
                    "zaz_device_set_samplerate", static_cast<int>(err));
            return err;
        }
    }
    d->samplerate = rate;
    return VEL_ERR_SUCCESS;
}

vel_error_t zaz_device_set_native_encoding(zaz_device* d, uint16_t encoding) {
    if (d == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    if (d->native_encodings.count == 0) {
        return VEL_ERR_NOTSUPPORTED;
    }
    if (!zaz_encodings_has_encoding(&d->native_encodings, encoding)) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    d->native_encoding = encoding;
    return VEL_ERR_SUCCESS;
}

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
    if (has_capability(d, ZAZ_CAPABILITY_RX_LOOPBACK) && d->rxchannels != nullptr) {
        for (uint16_t i = 0; i < d->current_limits.num_rxchannels; ++i) {
            const zaz_rxchannel* c = d->rxchannels[i];
            if (zaz_rxchannel_exists(c) && c->tx_loopback_index != ZAZ_NO_CHANNEL) {
                zaz_actions_set_rx_loopback(a, i, ZAZ_NO_CHANNEL);
            }
        }
    }
    if (has_capability(d, ZAZ_CAPABILITY_CHANNEL_MUTE)) {
        for (uint16_t i = 0; d->txchannels != nullptr && i < d->current_limits.num_txchannels;
             ++i) {
            if (zaz_txchannel_exists(d->txchannels[i]) &&
                zaz_txchannel_is_muted(d->txchannels[i])) {
                zaz_actions_set_channel_mute(a, ZAZ_DIRECTION_TX, i, false);
            }
        }
        for (uint16_t i = 0; d->rxchannels != nullptr && i < d->current_limits.num_rxchannels;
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
        std::fprintf(stderr, "%s: NOT_SUPPORTED\n", "zaz_device_set_io_loopback");
        return VEL_ERR_NOTSUPPORTED;
    }
    std::fprintf(stderr, "%s: %s->%s\n", "zaz_device_set_io_loopback",
                 zaz_internal::bool_name(d->io_loopback != 0), zaz_internal::bool_name(on));
    d->io_loopback = on ? 1 : 0;
    return VEL_ERR_SUCCESS;
}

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
    if (txchannel != ZAZ_NO_CHANNEL &&
        (d->txchannels == nullptr || !tx_channel_usable(d, txchannel))) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    d->rxchannels[rxchannel]->tx_loopback_index = txchannel;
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
    return VEL_ERR_DONE;
}
