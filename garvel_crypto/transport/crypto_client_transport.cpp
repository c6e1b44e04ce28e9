/*
 * Puts the crypto client's C calls behind the ITransport interface. Calls from above go down to
 * the client nearly unchanged, with start first copying its settings into members and handing the
 * client pointers to them. Reports come back through two static callbacks whose owner argument is
 * the transport passed at start; state reports are translated, compared with state_ and passed on
 * only when they differ. The factory at the end joins a new client to a new transport and settles
 * who frees what when either step fails.
 */
#include "garvel_crypto/transport/crypto_client_transport.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace Garvel::Transport {

ITransport::State transportStateFromCrypto(uint32_t state) {
    switch (state) {
        case CRYPTO_STATE_CONNECTING:
            return ITransport::State::Connecting;
        case CRYPTO_STATE_ACTIVE_ENROLLED:
            return ITransport::State::ActiveEnrolled;
        case CRYPTO_STATE_ERROR:
            return ITransport::State::Error;
        case CRYPTO_STATE_ENROLLING:
            return ITransport::State::Enrolling;
        case CRYPTO_STATE_ACTIVE_UNENROLLED:
            return ITransport::State::ActiveUnenrolled;
        case CRYPTO_STATE_ABORT:
            return ITransport::State::Aborted;
        // A code without a counterpart, such as 6 or 8, becomes None, so onCryptoState treats it
        // like any other state and compares it with the last one.
        default:
            return ITransport::State::None;
    }
}

crypto_state_t cryptoStateFromTransport(ITransport::State state) {
    switch (state) {
        case ITransport::State::Connecting:
            return CRYPTO_STATE_CONNECTING;
        case ITransport::State::Enrolling:
            return CRYPTO_STATE_ENROLLING;
        case ITransport::State::ActiveEnrolled:
            return CRYPTO_STATE_ACTIVE_ENROLLED;
        case ITransport::State::ActiveUnenrolled:
            return CRYPTO_STATE_ACTIVE_UNENROLLED;
        case ITransport::State::Aborted:
            return CRYPTO_STATE_ABORT;
        case ITransport::State::Error:
            return CRYPTO_STATE_ERROR;
        default:
            return CRYPTO_STATE_NONE;
    }
}

const char* toString(ITransport::State state) {
    switch (state) {
        case ITransport::State::None:
            return "none";
        case ITransport::State::Connecting:
            return "connecting";
        case ITransport::State::Enrolling:
            return "enrolling";
        case ITransport::State::ActiveEnrolled:
            return "active enrolled";
        case ITransport::State::ActiveUnenrolled:
            return "active unenrolled";
        case ITransport::State::Aborted:
            return "aborted";
        case ITransport::State::Error:
            return "error";
    }
    // The switch has no default, so a compiler that warns about unhandled enumerators can point at
    // a newly added state; only a value outside the enum gets here.
    return "?";
}

CryptoClientTransport::CryptoClientTransport(crypto_client* client) : client_(client) {
    (void)crypto_client_set_event_fn(client_, onCryptoState);  // fails only for a null client
    (void)crypto_client_set_recv_fn(client_, onCryptoMessage);
}

// The body runs before the members are destroyed, so the strings and ids that startConfig_ points
// to still exist while the client is deleted.
CryptoClientTransport::~CryptoClientTransport() {
    crypto_client_delete(client_);
}

const uint8_t* CryptoClientTransport::getDomainUuid() const {
    return crypto_client_get_domain_uuid(client_);
}

const uint8_t* CryptoClientTransport::getSubjectUuid() const {
    return crypto_client_get_subject_uuid(client_);
}

bool CryptoClientTransport::isConnEnrolled() const {
    return crypto_client_is_conn_enrolled(client_);
}

vel_error_t CryptoClientTransport::saveKey(const std::vector<uint8_t>& record) {
    return crypto_client_save_key(client_, record.data(), record.size());
}

vel_error_t CryptoClientTransport::deleteKey() {
    return crypto_client_delete_key(client_);
}

vel_error_t CryptoClientTransport::initialise(const crypto_client_persist_context* context) {
    return crypto_client_initialise_credentials(client_, context);
}

vel_error_t CryptoClientTransport::start(const Config& config) {
    serverAddress_ = config.serverAddress;
    port_ = config.port;
    interfaceName_ = config.interfaceName;
    instanceId_ = config.instanceId;
    subjectId_ = config.subjectId;
    // A new run reports from the start: the first state of it is news even
    // when the last run ended in the same one.
    state_ = State::None;
    const pelix_instance_id zero{};
    // Either part alone makes an instance id count as given: device id zero with instance 9 is
    // passed on, while zero in both becomes a null pointer for the client.
    const bool haveInstance =
        std::memcmp(&instanceId_.device_id, &zero.device_id, sizeof zero.device_id) != 0 ||
        instanceId_.instance != 0;
    const bool haveSubject =
        std::any_of(subjectId_.begin(), subjectId_.end(), [](uint8_t b) { return b != 0; });
    // The values are positional and must keep the struct's field order. The pointers refer to this
    // object's members and not to the caller's config, so they stay valid after start returns.
    startConfig_ = crypto_client_start_config{
        interfaceName_.empty() ? nullptr : interfaceName_.c_str(),
        haveInstance ? &instanceId_ : nullptr,
        haveSubject ? subjectId_.data() : nullptr,
        serverAddress_.c_str(),
        port_,
    };
    return crypto_client_start(client_, this, &startConfig_);
}

vel_error_t CryptoClientTransport::stop() {
    // The reset itself sends no event; getState reads None from here on, before the client is told
    // to stop.
    state_ = State::None;
    return crypto_client_stop(client_);
}

vel_error_t CryptoClientTransport::sendMessage(const uint8_t* data, size_t length) {
    return crypto_client_sendmsg(client_, data, length);
}

void CryptoClientTransport::onCryptoState(void* owner, crypto_state_t state) {
    auto* self = static_cast<CryptoClientTransport*>(owner);
    if (self == nullptr) {
        return;
    }
    State next = transportStateFromCrypto(state);
    if (next == self->state_) {
        return;
    }
    // Stored before the callable runs, because the event carries no state and its receiver reads
    // the new one with getState.
    self->state_ = next;
    if (self->eventFn_) {
        self->eventFn_(Event{Event::kStateChanged});
    }
}

void CryptoClientTransport::onCryptoMessage(void* owner, const uint8_t* data, size_t length) {
    auto* self = static_cast<CryptoClientTransport*>(owner);
    if (self != nullptr && self->recvFn_) {
        self->recvFn_(data, length);
    }
}

std::pair<vel_error_t, std::shared_ptr<ITransport>> createCryptoClientTransport(vel_env* env) {
    crypto_client* client = nullptr;
    vel_error_t err = crypto_client_new(&client, env);
    if (err != VEL_ERR_SUCCESS) {
        return {err, nullptr};
    }
    auto* transport = new (std::nothrow) CryptoClientTransport(client);
    if (transport == nullptr) {
        // No transport exists to own the client yet, so it has to be freed here.
        crypto_client_delete(client);
        return {VEL_ERR_NOMEMORY, nullptr};
    }
    // The shared pointer is built from the concrete type and deletes the transport as that type.
    return {VEL_ERR_SUCCESS, std::shared_ptr<ITransport>(transport)};
}

}  // namespace Garvel::Transport
