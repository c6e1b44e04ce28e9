#include "libs/media_confidentiality/encryption_session.h"

#include <cstring>

#include "platform/vel_util.h"

namespace Pelix::Encryption {

namespace {

// Copies at most 36 characters and always terminates, whatever the source's
// field holds: ids come from the network.
void copyFlowKeyId(char (&dst)[PELIX_MEDIA_FLOW_KEY_ID_SIZE], const char* src) {
    std::memset(dst, 0, sizeof dst);
    if (src != nullptr) {
        std::memcpy(dst, src, strnlen(src, PELIX_MEDIA_FLOW_KEY_ID_MAX));
    }
}

}  // namespace

// --- PacketCounters ------------------------------------------------------------------------

PacketCounters::PacketCounters(uint64_t first) {
    for (auto& c : next_) {
        c.store(first, std::memory_order_relaxed);
    }
}

vel_error_t PacketCounters::next__processing(uint8_t slot, uint64_t* out) {
    if (slot >= ENCRYPTION_SESSION_NUM_SLOTS || out == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    std::atomic<uint64_t>& c = next_[slot];
    uint64_t value = c.load(std::memory_order_relaxed);
    do {
        // Counter 0 never goes out either: the IV of counter 0 is the one a
        // wrapped counter would repeat.
        if (value > kLast || value == 0) {
            return VEL_ERR_RANGE;
        }
    } while (!c.compare_exchange_weak(value, value + 1, std::memory_order_relaxed));
    *out = value;
    return VEL_ERR_SUCCESS;
}

vel_error_t PacketCounters::peek(uint8_t slot, uint64_t* out) const {
    if (slot >= ENCRYPTION_SESSION_NUM_SLOTS || out == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    *out = next_[slot].load(std::memory_order_relaxed);
    return VEL_ERR_SUCCESS;
}

// --- Session -------------------------------------------------------------------------------

Session::Session(bool receive, uint32_t flowGroupHandle)
    : receive_(receive ? 1 : 0),
      flowGroupHandle_(flowGroupHandle),
      slots_(ENCRYPTION_SESSION_NUM_SLOTS),  // value-initialised: zeroed
      counters_(std::make_shared<PacketCounters>()) {}

Session::~Session() {
    pelix_media_wipe(slots_.data(), slots_.size() * sizeof(slots_[0]));
}

vel_error_t Session::setSlotParams(uint8_t slot,
                                   const pelix_media_session_params_aes256_t& params) {
    if (!hasSlot(slot)) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    pelix_media_session_params_aes256_t next{};
    next.session_key_id = params.session_key_id;
    copyFlowKeyId(next.flow_key_id, params.flow_key_id);
    next.nonce = params.nonce;
    std::memcpy(next.iv_prefix, params.iv_prefix, sizeof next.iv_prefix);
    pelix_media_session_params_aes256_t& p = slots_[slot].params;
    if (std::memcmp(&p, &next, sizeof p) != 0) {
        // The key was derived from the old parameters: kept valid under new
        // ones it would encrypt what the advert says it does not.
        invalidateSlot(slot);
    }
    p = next;
    return VEL_ERR_SUCCESS;
}

vel_error_t Session::setSlotSessionKey(uint8_t slot, const pelix_media_crypto_key_aes256_t& key) {
    if (!hasSlot(slot)) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    slots_[slot].key = key;
    slots_[slot].valid = 1;
    return VEL_ERR_SUCCESS;
}

uint8_t Session::setSlotSessionKeyId(uint8_t slot) {
    if (!hasSlot(slot)) {
        return 0;
    }
    if (sessionKeyIdCounter_ == 0) {
        // A random start keeps a restarted transmitter from announcing the ids
        // its receivers still hold from before.
        uint8_t start = 0;
        while (start == 0) {
            start = static_cast<uint8_t>(vel_random32() & 0xFF);
        }
        sessionKeyIdCounter_ = start;
    } else {
        sessionKeyIdCounter_ =
            static_cast<uint8_t>(sessionKeyIdCounter_ == 255 ? 1 : sessionKeyIdCounter_ + 1);
    }
    slots_[slot].params.session_key_id = sessionKeyIdCounter_;
    return sessionKeyIdCounter_;
}

vel_error_t Session::setSlotFlowKeyId(uint8_t slot, const char* flowKeyId) {
    if (!hasSlot(slot)) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    char id[PELIX_MEDIA_FLOW_KEY_ID_SIZE];
    copyFlowKeyId(id, flowKeyId);
    if (std::memcmp(slots_[slot].params.flow_key_id, id, sizeof id) != 0) {
        invalidateSlot(slot);  // as for new parameters
    }
    std::memcpy(slots_[slot].params.flow_key_id, id, sizeof id);
    return VEL_ERR_SUCCESS;
}

vel_error_t Session::setActiveSlot(uint8_t slot) {
    if (!hasSlot(slot)) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    activeSlot_ = slot;
    return VEL_ERR_SUCCESS;
}

void Session::invalidateFlowKey(const char* flowKeyId) {
    const char* id = flowKeyId != nullptr ? flowKeyId : "";
    for (uint8_t slot = 0; slot < slots_.size(); ++slot) {
        if (std::strncmp(slots_[slot].params.flow_key_id, id, PELIX_MEDIA_FLOW_KEY_ID_SIZE) != 0) {
            invalidateSlot(slot);
        }
    }
}

void Session::invalidateSlot(uint8_t slot) {
    if (!hasSlot(slot)) {
        return;
    }
    slots_[slot].valid = 0;
    // A key that may no longer be used need not stay in memory either.
    pelix_media_wipe(&slots_[slot].key, sizeof slots_[slot].key);
}

void Session::setNeedsAdvert(bool needsAdvert) {
    if (needsAdvert) {
        flags_ |= kNeedsAdvert;
    } else {
        flags_ &= ~kNeedsAdvert;
    }
}

}  // namespace Pelix::Encryption
