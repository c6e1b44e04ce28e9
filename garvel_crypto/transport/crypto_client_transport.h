// The secure transport over the crypto client: it turns the client's
// reports into transport states (an event only when the state changes) and
// hands each opened message to its receive callable. No packet traces are
// produced; the trace callable is only kept.
//
// Ownership: the transport owns its crypto client and deletes it (which
// stops it) with itself. Threads: the event loop's thread only. A callable
// must not drop the last reference to the transport from inside a call.
#pragma once

#include <string>

#include "garvel_crypto/crypto_client.h"
#include "garvel_crypto/transport/garvel_transport.h"

namespace Garvel::Transport {

class CryptoClientTransport : public ITransport {
  public:
    // Takes ownership of the client and becomes its callbacks' receiver.
    explicit CryptoClientTransport(crypto_client* client);
    ~CryptoClientTransport() override;
    CryptoClientTransport(const CryptoClientTransport&) = delete;
    CryptoClientTransport& operator=(const CryptoClientTransport&) = delete;

    const uint8_t* getDomainUuid() const override;
    const uint8_t* getSubjectUuid() const override;
    bool isConnEnrolled() const override;
    State getState() const override { return state_; }
    [[nodiscard]] vel_error_t saveKey(const std::vector<uint8_t>& record) override;
    [[nodiscard]] vel_error_t deleteKey() override;
    void setEventFn(EventFn fn) override { eventFn_ = std::move(fn); }
    void setRecvFn(RecvFn fn) override { recvFn_ = std::move(fn); }
    void setTraceFn(TraceFn fn) override { traceFn_ = std::move(fn); }
    [[nodiscard]] vel_error_t initialise(const crypto_client_persist_context* context) override;
    [[nodiscard]] vel_error_t start(const Config& config) override;
    vel_error_t stop() override;
    [[nodiscard]] vel_error_t sendMessage(const uint8_t* data, size_t length) override;

    // The crypto client's callbacks; owner is the transport.
    static void onCryptoState(void* owner, crypto_state_t state);
    static void onCryptoMessage(void* owner, const uint8_t* data, size_t length);

  private:
    crypto_client* client_;
    State state_ = State::None;
    std::string serverAddress_;
    uint16_t port_ = 0;
    std::string interfaceName_;
    pelix_instance_id instanceId_{};
    std::array<uint8_t, CRYPTO_UUID_SIZE> subjectId_{};
    crypto_client_start_config startConfig_{};
    EventFn eventFn_;
    RecvFn recvFn_;
    TraceFn traceFn_;
};

}  // namespace Garvel::Transport
