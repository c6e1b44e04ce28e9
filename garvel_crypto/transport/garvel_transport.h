// The secure transport through which the domain-manager proxy reaches the
// domain manager: an abstract interface with callable-object callbacks and
// a small state model, and the maps between its states and the crypto
// client's.
//
// Ownership: transports are held in shared pointers; a transport's callables
// are its own copies. Threads: the service's event loop thread only; no
// locks are held.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "garvel_crypto/crypto_client.h"
#include "garvel_crypto/crypto_packet.h"
#include "pelix_common/pelix_ids.h"
#include "platform/vel_env.h"
#include "platform/vel_error.h"

namespace Garvel::Transport {

class ITransport {
  public:
    enum class State : uint32_t {
        None = 0,
        Connecting = 1,
        Enrolling = 2,
        ActiveEnrolled = 3,
        ActiveUnenrolled = 4,
        Aborted = 5,
        Error = 6,
    };

    struct Event {
        static constexpr uint32_t kStateChanged = 0;  // read it with getState
        uint32_t type = kStateChanged;
    };

    struct Config {
        std::string serverAddress;  // IPv4 dotted text
        uint16_t port = 0;
        std::string interfaceName;                          // may be empty
        pelix_instance_id instanceId{};                     // all zero: none
        std::array<uint8_t, CRYPTO_UUID_SIZE> subjectId{};  // all zero: none
    };

    using EventFn = std::function<void(const Event&)>;
    using RecvFn = std::function<void(const uint8_t*, size_t)>;
    using TraceFn = std::function<void(bool, crypto_packet_t)>;

    virtual ~ITransport() = default;

    virtual const uint8_t* getDomainUuid() const = 0;
    virtual const uint8_t* getSubjectUuid() const = 0;
    virtual bool isConnEnrolled() const = 0;
    virtual State getState() const = 0;
    [[nodiscard]] virtual vel_error_t saveKey(const std::vector<uint8_t>& record) = 0;
    [[nodiscard]] virtual vel_error_t deleteKey() = 0;
    virtual void setEventFn(EventFn fn) = 0;
    virtual void setRecvFn(RecvFn fn) = 0;
    virtual void setTraceFn(TraceFn fn) = 0;
    [[nodiscard]] virtual vel_error_t initialise(const crypto_client_persist_context* context) = 0;
    [[nodiscard]] virtual vel_error_t start(const Config& config) = 0;
    virtual vel_error_t stop() = 0;
    [[nodiscard]] virtual vel_error_t sendMessage(const uint8_t* data, size_t length) = 0;
};

// The crypto client's reports as transport states, and transport states as
// the codes the wrapper hands on (the crypto client's values again); what
// has no counterpart maps to none (0).
ITransport::State transportStateFromCrypto(uint32_t state);
crypto_state_t cryptoStateFromTransport(ITransport::State state);
const char* toString(ITransport::State state);

// The one implementation, over a crypto client on the environment's loop;
// the crypto client's error and a null pointer when it cannot be made.
[[nodiscard]] std::pair<vel_error_t, std::shared_ptr<ITransport>> createCryptoClientTransport(
    vel_env* env);

}  // namespace Garvel::Transport
