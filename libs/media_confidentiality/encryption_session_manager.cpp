/*
 * Creates the encryption sessions of flow groups, fills their key slots with parameters and has
 * the provider derive a session key for each slot. Two tables carry the state: the sessions made
 * here and the flow key id recorded per group. Parameters come in through setSessionParams and
 * flow keys through updateFlowGroup, in either order, and both end in generateSessionKey, which
 * derives once id, nonce and recorded flow key agree. The C functions at the end check their
 * handles and pass the call on to the manager, session or counters inside.
 */
#include <algorithm>
#include <cstring>
#include <new>

#include "libs/media_confidentiality/encryption_session.h"
#include "libs/media_confidentiality/media_confidentiality_platform.h"

namespace Pelix::Encryption {

namespace {

// An all-zero nonce marks a slot that has no parameters yet, as in a receive session just made;
// makeFreshParams cannot produce one.
bool isZero(const pelix_media_nonce_t& nonce) {
    for (uint8_t b : nonce.bytes) {
        if (b != 0) {
            return false;
        }
    }
    return true;
}

}  // namespace

// An empty random source is replaced here, so makeFreshParams can call random_ without a test. The
// provider is not tested here: createStandardSessionManager turns away an empty one.
SessionManagerStandard::SessionManagerStandard(std::shared_ptr<IKmsCrypto> provider,
                                               RandomSource random)
    : provider_(std::move(provider)), random_(std::move(random)) {
    if (!random_) {
        random_ = pelix_media_platform_random32;
    }
}

// Compares pointers, not contents: two sessions of the same flow group are different sessions, and
// one made by another manager is not held.
bool SessionManagerStandard::holds(const std::shared_ptr<ISession>& session) const {
    for (const auto& s : sessions_) {
        if (s == session) {
            return true;
        }
    }
    return false;
}

// Null when the group has no flow key. The pointer leads into the map, so it must not be kept
// across updateFlowGroup, which may overwrite or erase the entry.
const std::string* SessionManagerStandard::flowKeyIdOf(uint32_t flowGroupHandle) const {
    auto it = flowKeyIds_.find(flowGroupHandle);
    return it != flowKeyIds_.end() ? &it->second : nullptr;
}

// Builds the whole record locally and writes *out only on success. The session key id stays 0
// here; a transmit slot gets its id when its key is derived.
vel_error_t SessionManagerStandard::makeFreshParams(
    uint32_t flowGroupHandle, pelix_media_session_params_aes256_t* out) const {
    pelix_media_session_params_aes256_t p{};
    // Without a recorded flow key the id stays empty, which generateSessionKey later reads as
    // nothing to derive yet.
    if (const std::string* id = flowKeyIdOf(flowGroupHandle)) {
        std::memcpy(p.flow_key_id, id->data(), std::min(id->size(), PELIX_MEDIA_FLOW_KEY_ID_MAX));
    }
    for (size_t word = 0; word < PELIX_MEDIA_NONCE_SIZE / 4; ++word) {
        uint32_t value = 0;
        // A zero word is drawn again, so no word of the nonce is zero and the nonce cannot pass
        // for an unset one.
        while (value == 0) {
            vel_error_t err = random_(&value);
            if (err != VEL_ERR_SUCCESS) {
                return err;
            }
        }
        // Lowest byte first, whatever the machine's byte order: 0x11223344 is stored as 44 33 22
        // 11.
        for (size_t b = 0; b < 4; ++b) {
            p.nonce.bytes[word * 4 + b] = static_cast<uint8_t>(value >> (8 * b));
        }
    }
    // The prefix is the same for each fresh record: zeros, then a last byte of 1. What differs
    // between slots is the nonce, and through it the key.
    p.iv_prefix[PELIX_MEDIA_IV_PREFIX_SIZE - 1] = 1;
    *out = p;
    return VEL_ERR_SUCCESS;
}

// A group without a flow key still gets its session: both slots then hold a nonce but no key, and
// updateFlowGroup derives the keys when the flow key arrives.
std::shared_ptr<ISession> SessionManagerStandard::createTxSession(uint32_t flowGroupHandle) {
    std::shared_ptr<ISession> session;
    try {
        session = std::make_shared<Session>(false, flowGroupHandle);
        // The session must be in the list before its slots are set up, because setSessionParams
        // refuses one that holds() does not find.
        sessions_.push_back(session);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    for (uint8_t slot = 0; slot < session->getNumSlots(); ++slot) {
        if (setSessionParams(session, slot, nullptr) != VEL_ERR_SUCCESS) {
            // Nothing has been added since the push above, so the last entry is this session. A
            // failure in slot 1 also discards slot 0, whose key is wiped when the session is
            // destroyed.
            sessions_.pop_back();
            return nullptr;
        }
    }
    return session;
}

// The slots stay zeroed and without keys until setSessionParams brings a transmitter's parameters.
std::shared_ptr<ISession> SessionManagerStandard::createRxSession(uint32_t flowGroupHandle) {
    try {
        auto session = std::make_shared<Session>(true, flowGroupHandle);
        sessions_.push_back(session);
        return session;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

// Only the manager's hold and the caller's are dropped; the session is destroyed, and its slots
// wiped, when the last holder lets go.
void SessionManagerStandard::deleteSession(std::shared_ptr<ISession>& session) {
    std::erase(sessions_, session);
    session.reset();
}

// Stores the parameters first and then derives from what the slot holds. When the derivation fails
// the new parameters stay in the slot, so a later updateFlowGroup with the matching flow key can
// still derive.
vel_error_t SessionManagerStandard::setSessionParams(
    const std::shared_ptr<ISession>& session, uint8_t slot,
    const pelix_media_session_params_aes256_t* params) {
    if (session == nullptr || !holds(session)) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    pelix_media_session_params_aes256_t fresh;
    if (params == nullptr) {
        vel_error_t err = makeFreshParams(session->getFlowGroupLocalhandle(), &fresh);
        if (err != VEL_ERR_SUCCESS) {
            return err;
        }
        params = &fresh;
    }
    vel_error_t err = session->setSlotParams(slot, *params);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    err = generateSessionKey(session, slot);
    // TRYAGAIN means that the id or nonce is still missing, which is a normal state. NOTFOUND is
    // passed on: the parameters name a flow key that the group does not have.
    return err == VEL_ERR_TRYAGAIN ? VEL_ERR_SUCCESS : err;
}

// Reads everything from the slot, so setSlotParams must come first. Until the provider has
// succeeded the slot is left as it was; a caller that cannot accept the previous key must
// invalidate the slot itself, as updateFlowGroup does.
vel_error_t SessionManagerStandard::generateSessionKey(const std::shared_ptr<ISession>& session,
                                                       uint8_t slot) {
    if (session == nullptr || slot >= session->getNumSlots()) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    const pelix_media_session_params_aes256_t params = session->getSessionData()[slot].params;
    if (params.flow_key_id[0] == '\0' || isZero(params.nonce)) {
        return VEL_ERR_TRYAGAIN;
    }
    const std::string* recorded = flowKeyIdOf(session->getFlowGroupLocalhandle());
    // The provider may know this id through another group; only the flow key recorded for the
    // session's own group counts.
    if (recorded == nullptr || *recorded != params.flow_key_id) {
        return VEL_ERR_NOTFOUND;
    }
    pelix_media_crypto_key_aes256_t key{};
    vel_error_t err = provider_->generateSessionKey(params.flow_key_id, &params.nonce, &key);
    if (err == VEL_ERR_SUCCESS) {
        // A transmit session draws a new id, and only after the provider's success, so a refusal
        // uses none up: after 255 comes 1. A receive session keeps the advertised id, by which its
        // key matches the transmitter's.
        key.id =
            session->isTxSession() ? session->setSlotSessionKeyId(slot) : params.session_key_id;
        err = session->setSlotSessionKey(slot, key);
        if (err == VEL_ERR_SUCCESS && session->isTxSession()) {
            session->setNeedsAdvert(true);
        }
    }
    // Runs after failure as well, since this local copy may hold key bytes.
    pelix_media_wipe(&key, sizeof key);
    return err;
}

vel_error_t SessionManagerStandard::updateFlowGroup(uint32_t flowGroupHandle,
                                                    const pelix_media_flow_key_t* flowKey) {
    auto it = flowKeyIds_.find(flowGroupHandle);
    // A copy, because the map entry it comes from is erased or overwritten below.
    std::string old = it != flowKeyIds_.end() ? it->second : std::string();
    // Meant to be called after the map has changed, so that the group being updated no longer
    // counts as a user of its old id.
    auto stillUsed = [this](const std::string& id) {
        for (const auto& [group, recorded] : flowKeyIds_) {
            if (recorded == id) {
                return true;
            }
        }
        return false;
    };

    if (flowKey == nullptr) {
        if (it != flowKeyIds_.end()) {
            flowKeyIds_.erase(it);
            // Another group may name the same flow key; it keeps its copy.
            if (!stillUsed(old)) {
                provider_->removeFlowKey(old.c_str());
            }
        }
        return VEL_ERR_SUCCESS;
    }

    // An id without a terminator gives the full field size, which is above the maximum and is
    // refused below.
    size_t idLength = strnlen(flowKey->id, PELIX_MEDIA_FLOW_KEY_ID_SIZE);
    if (idLength == 0 || idLength > PELIX_MEDIA_FLOW_KEY_ID_MAX ||
        flowKey->key.length > PELIX_MEDIA_WRAPPED_KEY_MAX) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    std::string id(flowKey->id, idLength);
    try {
        flowKeyIds_[flowGroupHandle] = id;
    } catch (const std::bad_alloc&) {
        return VEL_ERR_NOMEMORY;
    }
    // The group's earlier flow key is retired: the provider need not keep it.
    if (!old.empty() && old != id && !stillUsed(old)) {
        provider_->removeFlowKey(old.c_str());
    }
    // Both the map and the provider must have the new flow key before the loop below, since
    // generateSessionKey checks the one and derives from the other.
    provider_->updateFlowKey(id.c_str(), &flowKey->key);

    for (const auto& session : sessions_) {
        if (!session->match(flowGroupHandle)) {
            continue;
        }
        for (uint8_t slot = 0; slot < session->getNumSlots(); ++slot) {
            // Transmit slots follow the group to its new flow key, and a changed id invalidates
            // the old key at once. Receive slots keep the id their transmitter advertised.
            if (session->isTxSession()) {
                session->setSlotFlowKeyId(slot, id.c_str());
            }
            // Only a receive slot can differ here; its parameters name another flow key, so this
            // one gives it nothing to derive.
            if (id != session->getSessionData()[slot].params.flow_key_id) {
                continue;
            }
            // This also runs when the id is unchanged, as the key bytes under it may be new. A
            // transmit slot then keeps its nonce and packet counter but gets a new session key id
            // and asks for an advert.
            if (generateSessionKey(session, slot) != VEL_ERR_SUCCESS) {
                // The slot's key came from the flow key now replaced; it must
                // not go on encrypting under that key's id.
                session->invalidateSlot(slot);
            }
        }
    }
    return VEL_ERR_SUCCESS;
}

std::shared_ptr<SessionManagerStandard> createStandardSessionManager(
    std::shared_ptr<IKmsCrypto> provider) {
    if (provider == nullptr) {
        return nullptr;
    }
    try {
        return std::make_shared<SessionManagerStandard>(std::move(provider));
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

encryption_session_manager* create_standard_session_manager(
    std::shared_ptr<Pelix::IKmsCrypto> provider) {
    auto manager = createStandardSessionManager(std::move(provider));
    if (manager == nullptr) {
        return nullptr;
    }
    return new (std::nothrow) encryption_session_manager{std::move(manager)};
}

}  // namespace Pelix::Encryption

// --- C interface ---------------------------------------------------------------------------

using Pelix::Encryption::ISession;

// Sessions whose handles are still out live on through those handles, but no other manager will
// accept them.
void encryption_session_manager__delete_standard(encryption_session_manager** manager) {
    if (manager == nullptr) {
        return;
    }
    delete *manager;
    *manager = nullptr;
}

namespace {

// If no handle can be allocated, the session is taken out of the manager again; otherwise it would
// stay listed with nobody able to delete it.
encryption_session* wrapSession(encryption_session_manager* manager,
                                std::shared_ptr<ISession> session) {
    if (session == nullptr) {
        return nullptr;
    }
    auto* handle = new (std::nothrow) encryption_session{session};
    if (handle == nullptr) {
        manager->manager->deleteSession(session);
    }
    return handle;
}

bool usable(const encryption_session_manager* manager) {
    return manager != nullptr && manager->manager != nullptr;
}

bool usable(const encryption_session* session) {
    return session != nullptr && session->session != nullptr;
}

}  // namespace

encryption_session* encryption_session_manager__create_tx_session(
    encryption_session_manager* manager, uint32_t flowGroupHandle) {
    if (!usable(manager)) {
        return nullptr;
    }
    return wrapSession(manager, manager->manager->createTxSession(flowGroupHandle));
}

encryption_session* encryption_session_manager__create_rx_session(
    encryption_session_manager* manager, uint32_t flowGroupHandle) {
    if (!usable(manager)) {
        return nullptr;
    }
    return wrapSession(manager, manager->manager->createRxSession(flowGroupHandle));
}

// Without a usable manager the handle is still freed, which drops the caller's hold on the
// session.
void encryption_session_manager__delete_session(encryption_session_manager* manager,
                                                encryption_session** session) {
    if (session == nullptr || *session == nullptr) {
        return;
    }
    if (usable(manager)) {
        manager->manager->deleteSession((*session)->session);
    }
    delete *session;
    *session = nullptr;
}

vel_error_t encryption_session_manager__update_flow_group(encryption_session_manager* manager,
                                                          uint32_t flowGroupHandle,
                                                          const pelix_media_flow_key_t* flowKey) {
    if (!usable(manager)) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    return manager->manager->updateFlowGroup(flowGroupHandle, flowKey);
}

vel_error_t encryption_session_manager__set_session_params(
    encryption_session_manager* manager, encryption_session* session, uint8_t slot,
    const pelix_media_session_params_aes256_t* params) {
    if (!usable(manager) || !usable(session)) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    return manager->manager->setSessionParams(session->session, slot, params);
}

vel_error_t encryption_session__get_session_data(const encryption_session* session,
                                                 pelix_media_session_data_aes256_t* out) {
    if (!usable(session) || out == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    const auto& slots = session->session->getSessionData();
    std::memcpy(out, slots.data(), slots.size() * sizeof(slots[0]));
    return VEL_ERR_SUCCESS;
}

vel_error_t encryption_session__get_active_slot(const encryption_session* session, uint8_t* out) {
    if (!usable(session) || out == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    *out = session->session->getActiveSlot();
    return VEL_ERR_SUCCESS;
}

vel_error_t encryption_session__set_needs_advert(encryption_session* session, bool needsAdvert) {
    if (!usable(session)) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    session->session->setNeedsAdvert(needsAdvert);
    return VEL_ERR_SUCCESS;
}

vel_error_t encryption_session__needs_advert(const encryption_session* session, bool* out) {
    if (!usable(session) || out == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    *out = session->session->needsAdvert();
    return VEL_ERR_SUCCESS;
}

// A slot beyond the slots changes nothing and still gives SUCCESS; only an unusable handle is an
// error.
vel_error_t encryption_session__invalidate_slot(encryption_session* session, uint8_t slot) {
    if (!usable(session)) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    session->session->invalidateSlot(slot);
    return VEL_ERR_SUCCESS;
}

// The new hold shares the session's counters rather than copying them, so contexts of one session
// draw from one sequence and never get the same number for a slot. When memory runs out *out is
// null.
vel_error_t encryption_session__get_packet_counters(const encryption_session* session,
                                                    encryption_packet_counters** out) {
    if (!usable(session) || out == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    *out = new (std::nothrow) encryption_packet_counters{session->session->getPacketCounters()};
    return *out != nullptr ? VEL_ERR_SUCCESS : VEL_ERR_NOMEMORY;
}

void encryption_packet_counters__delete(encryption_packet_counters** counters) {
    if (counters == nullptr) {
        return;
    }
    delete *counters;
    *counters = nullptr;
}

// Goes through the held pointer without copying it, so drawing a counter touches no reference
// count.
vel_error_t encryption_packet_counters__next__processing(encryption_packet_counters* counters,
                                                         uint8_t slot, uint64_t* out) {
    if (counters == nullptr || counters->counters == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    return counters->counters->next__processing(slot, out);
}

// Draws nothing. Once a slot is used up this still succeeds and gives 2^48, one above the last
// counter.
vel_error_t encryption_packet_counters__peek(const encryption_packet_counters* counters,
                                             uint8_t slot, uint64_t* out) {
    if (counters == nullptr || counters->counters == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    return counters->counters->peek(slot, out);
}
