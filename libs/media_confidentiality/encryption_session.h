// Encryption sessions of audio flows: two AES-256 key slots per flow, so that
// a transmitter can roll to a new key in one slot while its receivers still
// use the other.
//
// A transmit session parametrises both slots when it is made (random nonce,
// IV prefix, the group's flow key id) and derives a session key for a slot as
// soon as the provider knows the group's flow key; each new transmit key gets
// a new session key id and asks for an advertisement. A receive session takes
// its slots' parameters from what transmitters advertise and derives the same
// keys from its own copy of the flow key.
//
// Key-stream rule: the 48-bit packet counter that goes into every packet's IV
// lives in the session (PacketCounters), one per key slot, and only ever moves
// forward while the session lives. A flow that is re-applied under the same
// session therefore continues its counter instead of restarting it, and no
// (key, IV) pair is ever used twice. Counters are not reset when a slot gets a
// new key: a fresh key does not need a fresh counter, and a key that comes back
// (the same flow key and nonce derived again) must not meet an old counter.
// Across sessions keys differ because every transmit slot draws its nonce from
// the system's cryptographic random source.
//
// Ownership: the packet-engine device owns the manager handle and every
// session handle it creates; the manager also keeps each session until
// deleteSession. PacketCounters are shared: a transmit context keeps its own
// handle (encryption_session__get_packet_counters), so the counters outlive
// the session for as long as a context can still draw from them.
//
// Secrets: slots hold session keys. A session wipes its slots when it goes and
// a slot's key when the slot is invalidated or its parameters change (a key
// is never kept under parameters it was not derived from); callers wipe the copies they take
// (encryption_session__get_session_data) with pelix_media_wipe(). Nothing here
// logs.
//
// Threads: the manager, the sessions and every function below run on the
// engine's control thread only, with no locks; the processing threads work on
// copies of the slots carried in the flow configurations. The one exception
// is PacketCounters::next__processing and
// encryption_packet_counters__next__processing: lock-free, no allocation,
// callable from the processing thread that owns the flow.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "libs/media_confidentiality/pelix_media_crypto.h"
#include "platform/vel_error.h"

constexpr uint8_t ENCRYPTION_SESSION_NUM_SLOTS = 2;

namespace Pelix::Encryption {

// The next packet counter of each key slot. The first counter is 1 and the
// last 2^48 - 1; after the last every call answers RANGE, so a slot's key
// stream stops rather than wraps.
class PacketCounters {
  public:
    static constexpr uint64_t kFirst = 1;
    static constexpr uint64_t kLast = (uint64_t{1} << 48) - 1;

    // first: where every slot starts (tests start near the end).
    explicit PacketCounters(uint64_t first = kFirst);

    // Hands out the slot's next counter. INVALIDPARAMETER for a slot beyond the
    // slots or a null out; RANGE once the slot's counters are used up.
    vel_error_t next__processing(uint8_t slot, uint64_t* out);
    // The counter the next call would hand out (above kLast when used up).
    vel_error_t peek(uint8_t slot, uint64_t* out) const;

  private:
    // Written by whichever thread draws (one at a time in practice: the flow's
    // processing thread); relaxed is enough because only uniqueness matters
    // and the read-modify-write gives it.
    std::atomic<uint64_t> next_[ENCRYPTION_SESSION_NUM_SLOTS];
    static_assert(std::atomic<uint64_t>::is_always_lock_free,
                  "the processing thread must not take a lock to draw a counter");
};

class ISession {
  public:
    virtual ~ISession() = default;

    virtual bool isTxSession() const = 0;
    virtual bool match(uint32_t flowGroupHandle) const = 0;
    // INVALIDPARAMETER for a slot beyond the slots. The flow key id is cut to
    // 36 characters whatever the record holds.
    virtual vel_error_t setSlotParams(uint8_t slot,
                                      const pelix_media_session_params_aes256_t& params) = 0;
    // Stores the key (id and bytes); the slot becomes valid.
    virtual vel_error_t setSlotSessionKey(uint8_t slot,
                                          const pelix_media_crypto_key_aes256_t& key) = 0;
    // Advances the session key id counter (1 to 255, never 0) and gives the
    // slot that id, which is returned; 0 and no change for a bad slot.
    virtual uint8_t setSlotSessionKeyId(uint8_t slot) = 0;
    virtual vel_error_t setSlotFlowKeyId(uint8_t slot, const char* flowKeyId) = 0;
    virtual vel_error_t setActiveSlot(uint8_t slot) = 0;
    // Invalidates each slot whose flow key id differs from flowKeyId.
    virtual void invalidateFlowKey(const char* flowKeyId) = 0;
    // Clears the valid flag and wipes the key; the parameters stay. A slot
    // beyond the slots is ignored.
    virtual void invalidateSlot(uint8_t slot) = 0;
    virtual uint8_t getNumSlots() const = 0;
    virtual uint32_t getFlowGroupLocalhandle() const = 0;
    virtual const std::vector<pelix_media_session_data_aes256_t>& getSessionData() const = 0;
    virtual uint8_t getActiveSlot() const = 0;
    virtual void setNeedsAdvert(bool needsAdvert) = 0;
    virtual bool needsAdvert() const = 0;
    // The session's packet counters; never empty.
    virtual std::shared_ptr<PacketCounters> getPacketCounters() const = 0;
};

class Session : public ISession {
  public:
    // Throws std::bad_alloc only; the manager turns that into an empty result.
    Session(bool receive, uint32_t flowGroupHandle);
    ~Session() override;
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    bool isTxSession() const override { return receive_ == 0; }
    bool match(uint32_t flowGroupHandle) const override {
        return flowGroupHandle_ == flowGroupHandle;
    }
    vel_error_t setSlotParams(uint8_t slot,
                              const pelix_media_session_params_aes256_t& params) override;
    vel_error_t setSlotSessionKey(uint8_t slot,
                                  const pelix_media_crypto_key_aes256_t& key) override;
    uint8_t setSlotSessionKeyId(uint8_t slot) override;
    vel_error_t setSlotFlowKeyId(uint8_t slot, const char* flowKeyId) override;
    vel_error_t setActiveSlot(uint8_t slot) override;
    void invalidateFlowKey(const char* flowKeyId) override;
    void invalidateSlot(uint8_t slot) override;
    uint8_t getNumSlots() const override { return static_cast<uint8_t>(slots_.size()); }
    uint32_t getFlowGroupLocalhandle() const override { return flowGroupHandle_; }
    const std::vector<pelix_media_session_data_aes256_t>& getSessionData() const override {
        return slots_;
    }
    uint8_t getActiveSlot() const override { return activeSlot_; }
    void setNeedsAdvert(bool needsAdvert) override;
    bool needsAdvert() const override { return (flags_ & kNeedsAdvert) != 0; }
    std::shared_ptr<PacketCounters> getPacketCounters() const override { return counters_; }

  private:
    static constexpr uint32_t kNeedsAdvert = 1u << 0;

    bool hasSlot(uint8_t slot) const { return slot < slots_.size(); }

    uint32_t receive_;  // 0 transmit, 1 receive
    uint32_t flowGroupHandle_;
    std::vector<pelix_media_session_data_aes256_t> slots_;
    uint8_t activeSlot_ = 0;
    uint32_t flags_ = 0;
    uint8_t sessionKeyIdCounter_ = 0;  // 0: not started
    std::shared_ptr<PacketCounters> counters_;
};

class ISessionManager {
  public:
    virtual ~ISessionManager() = default;

    // Empty when the session cannot be made: for a transmit session that
    // includes a derivation the provider refuses.
    virtual std::shared_ptr<ISession> createTxSession(uint32_t flowGroupHandle) = 0;
    virtual std::shared_ptr<ISession> createRxSession(uint32_t flowGroupHandle) = 0;
    // Forgets the session and empties the caller's pointer.
    virtual void deleteSession(std::shared_ptr<ISession>& session) = 0;
    // Without params, fresh ones. INVALIDPARAMETER for a session this manager
    // does not hold or a bad slot; a refused derivation gives the provider's
    // error; nothing to derive yet is success.
    virtual vel_error_t setSessionParams(const std::shared_ptr<ISession>& session, uint8_t slot,
                                         const pelix_media_session_params_aes256_t* params) = 0;
    // Records (or with null forgets) the group's flow key and re-derives the
    // slots that use it. INVALIDPARAMETER for a key record that is not well
    // formed (empty or unterminated id, wrapped length above 40), and nothing
    // changes; what the provider answers is not passed on.
    virtual vel_error_t updateFlowGroup(uint32_t flowGroupHandle,
                                        const pelix_media_flow_key_t* flowKey) = 0;
};

class SessionManagerStandard : public ISessionManager {
  public:
    // Where nonce words come from: the system's cryptographic source unless a
    // test supplies its own.
    using RandomSource = std::function<vel_error_t(uint32_t* out)>;

    explicit SessionManagerStandard(std::shared_ptr<IKmsCrypto> provider, RandomSource random = {});

    std::shared_ptr<ISession> createTxSession(uint32_t flowGroupHandle) override;
    std::shared_ptr<ISession> createRxSession(uint32_t flowGroupHandle) override;
    void deleteSession(std::shared_ptr<ISession>& session) override;
    vel_error_t setSessionParams(const std::shared_ptr<ISession>& session, uint8_t slot,
                                 const pelix_media_session_params_aes256_t* params) override;
    vel_error_t updateFlowGroup(uint32_t flowGroupHandle,
                                const pelix_media_flow_key_t* flowKey) override;

    // Derives the slot's session key. INVALIDPARAMETER for a bad slot;
    // TRYAGAIN while the slot has no flow key id or nonce; NOTFOUND when the
    // group has no flow key or another one; else the provider's answer.
    vel_error_t generateSessionKey(const std::shared_ptr<ISession>& session, uint8_t slot);

  private:
    bool holds(const std::shared_ptr<ISession>& session) const;
    const std::string* flowKeyIdOf(uint32_t flowGroupHandle) const;
    vel_error_t makeFreshParams(uint32_t flowGroupHandle,
                                pelix_media_session_params_aes256_t* out) const;

    std::shared_ptr<IKmsCrypto> provider_;
    std::vector<std::shared_ptr<ISession>> sessions_;  // in creation order
    std::map<uint32_t, std::string> flowKeyIds_;       // flow group -> flow key id
    RandomSource random_;
};

// Empty only when memory runs out or the provider is empty.
std::shared_ptr<SessionManagerStandard> createStandardSessionManager(
    std::shared_ptr<IKmsCrypto> provider);

}  // namespace Pelix::Encryption

// --- C interface of the packet engine ---------------------------------------------------

struct encryption_session_manager {
    std::shared_ptr<Pelix::Encryption::ISessionManager> manager;
};

struct encryption_session {
    std::shared_ptr<Pelix::Encryption::ISession> session;
};

// A transmit context's hold on its session's packet counters.
struct encryption_packet_counters {
    std::shared_ptr<Pelix::Encryption::PacketCounters> counters;
};

namespace Pelix::Encryption {
// A new manager handle over a SessionManagerStandard; null when none could be
// made (no provider, no memory).
encryption_session_manager* create_standard_session_manager(
    std::shared_ptr<Pelix::IKmsCrypto> provider);
}  // namespace Pelix::Encryption

// Releases the manager and empties *manager; null or an empty handle does nothing.
void encryption_session_manager__delete_standard(encryption_session_manager** manager);

// A new session handle, or null when the manager gives no session.
encryption_session* encryption_session_manager__create_tx_session(
    encryption_session_manager* manager, uint32_t flowGroupHandle);
encryption_session* encryption_session_manager__create_rx_session(
    encryption_session_manager* manager, uint32_t flowGroupHandle);

// Forgets the session in the manager, frees the handle and empties *session.
void encryption_session_manager__delete_session(encryption_session_manager* manager,
                                                encryption_session** session);

// INVALIDPARAMETER for a null manager or a malformed key; otherwise SUCCESS,
// whatever the provider and the re-derivations answered.
vel_error_t encryption_session_manager__update_flow_group(encryption_session_manager* manager,
                                                          uint32_t flowGroupHandle,
                                                          const pelix_media_flow_key_t* flowKey);

// setSessionParams' result, INVALIDPARAMETER for null handles.
vel_error_t encryption_session_manager__set_session_params(
    encryption_session_manager* manager, encryption_session* session, uint8_t slot,
    const pelix_media_session_params_aes256_t* params);

// Copies every slot, in slot order, into out (room for
// ENCRYPTION_SESSION_NUM_SLOTS records). The copies hold keys: wipe them.
vel_error_t encryption_session__get_session_data(const encryption_session* session,
                                                 pelix_media_session_data_aes256_t* out);
vel_error_t encryption_session__get_active_slot(const encryption_session* session, uint8_t* out);
vel_error_t encryption_session__set_needs_advert(encryption_session* session, bool needsAdvert);
vel_error_t encryption_session__needs_advert(const encryption_session* session, bool* out);
vel_error_t encryption_session__invalidate_slot(encryption_session* session, uint8_t slot);

// A new hold on the session's packet counters, for a transmit context to keep
// from its set-up to its tear-down (both on the control thread).
vel_error_t encryption_session__get_packet_counters(const encryption_session* session,
                                                    encryption_packet_counters** out);
// Frees the hold and empties *counters; null does nothing. Control thread.
void encryption_packet_counters__delete(encryption_packet_counters** counters);
// The slot's next packet counter: INVALIDPARAMETER for null arguments or a
// bad slot, RANGE once used up. Processing thread; lock-free.
vel_error_t encryption_packet_counters__next__processing(encryption_packet_counters* counters,
                                                         uint8_t slot, uint64_t* out);
vel_error_t encryption_packet_counters__peek(const encryption_packet_counters* counters,
                                             uint8_t slot, uint64_t* out);
