/*
 * Runs the server's side of the keepalive exchange on one loopback socket, with one record and at
 * most one timer per client tag. The runtime delivers socket and timer events through two
 * forwarders, which initialise points at this object. A datagram passes the message check, then
 * the lookup in clients_, then is answered, restarts the timer and may change the state; an
 * expired timer is traced back to its client by id. Both paths update the record first and call
 * fire last. The settings are compared with every datagram, so they are fixed before initialise.
 */
#include "lib_pelix_cpp/keepalive_server/pelix_keepalive_server.h"

#include <climits>
#include <string>

#include "lib_pelix_cpp/keepalive_server/px_keepalive_message.h"

namespace Pelix {

const char* toString(KeepaliveClientState state) {
    switch (state) {
        case KeepaliveClientState::Unknown:
            return "Unknown";
        case KeepaliveClientState::Disconnected:
            return "Disconnected";
        case KeepaliveClientState::Connected:
            return "Connected";
    }
    // Reached only by a value that is none of the enumerators, such as 3 cast to the type.
    return "???";
}

const char* toString(KeepaliveEvent::Type type) {
    switch (type) {
        case KeepaliveEvent::Type::ClientStateChanged:
            return "ClientStateChanged";
    }
    return "???";
}

// The forwarders start without a target: no shared pointer owns the object during construction, so
// weak_from_this gives nothing until initialise.
KeepaliveServer::KeepaliveServer(Runtime& runtime)
    : runtime_(runtime),
      socketForwarder_(std::make_shared<ForwardingListener<SocketEvent>>()),
      timerForwarder_(std::make_shared<ForwardingListener<TimerEvent>>()) {}

KeepaliveServer::~KeepaliveServer() {
    socketForwarder_->setForwardedListener(nullptr);
    timerForwarder_->setForwardedListener(nullptr);
    // Calls back into runtime_ to drop timers and the socket, so the runtime must outlive the
    // server.
    terminate();
}

void KeepaliveServer::addListener(std::shared_ptr<Listener<KeepaliveEvent>> listener) {
    listeners_.addListener(std::move(listener));
}

void KeepaliveServer::removeListener(Listener<KeepaliveEvent>* listener) {
    listeners_.removeListener(listener);
}

void KeepaliveServer::setServerTag(uint64_t tag) {
    if (!vel_socket_is_valid(socket_)) {
        serverTag_ = tag;
    }
}

void KeepaliveServer::setPgcpVersion(uint16_t version) {
    if (!vel_socket_is_valid(socket_)) {
        version_ = version;
    }
}

void KeepaliveServer::setPgcpOpcode(uint16_t opcode) {
    if (!vel_socket_is_valid(socket_)) {
        opcode_ = opcode;
    }
}

uint16_t KeepaliveServer::getServerPort() const {
    vel_sockaddr local{};
    // A failed name query also gives 0, so 0 does not prove that there is no socket.
    if (!vel_socket_is_valid(socket_) || vel_socket_get_name(socket_, &local) != VEL_ERR_SUCCESS) {
        return 0;
    }
    return vel_sockaddr_port(&local);
}

vel_error_t KeepaliveServer::initialise() {
    if (vel_socket_is_valid(socket_)) {
        return VEL_ERR_ALREADY;
    }
    std::shared_ptr<KeepaliveServer> self = weak_from_this().lock();
    if (self == nullptr) {
        return VEL_ERR_INVALIDSTATE;  // the forwarders could not hold it
    }
    // The aliasing constructor shares ownership with self but points at the matching base. Both
    // targets are set before the socket is registered, so the first event already finds the
    // server.
    socketForwarder_->setForwardedListener(
        std::shared_ptr<ForwardedListener<SocketEvent>>(self, self.get()));
    timerForwarder_->setForwardedListener(
        std::shared_ptr<ForwardedListener<TimerEvent>>(self, self.get()));
    vel_sockaddr local{};
    // Port 0 lets the system pick a free one, which getServerPort reads back after the bind.
    vel_sockaddr_init_loopback(&local, VEL_AF_INET, 0);
    vel_error_t err = vel_socket_bind_datagram(&socket_, &local);
    if (err == VEL_ERR_SUCCESS) {
        // Level-triggered: a datagram left waiting brings the next pass back.
        err = vel_socket_set_blocking(socket_, 0);
    }
    if (err == VEL_ERR_SUCCESS) {
        err = runtime_.addSocket(socket_, SocketEvent::READ, socketForwarder_, "KeepaliveServer");
        if (err != VEL_ERR_SUCCESS) {
            // The runtime refused this socket, so it is closed directly, without the removeSocket
            // call that closeSocket makes for a registered one.
            vel_socket_close(&socket_);
        }
    }
    if (err != VEL_ERR_SUCCESS) {
        // Clients added before a failed initialise are lost too and must be added again.
        forgetClients();
        closeSocket();
    }
    return err;
}

void KeepaliveServer::terminate() {
    forgetClients();
    closeSocket();
}

void KeepaliveServer::forgetClients() {
    for (const auto& [tag, client] : clients_) {
        if (client.timerId != 0) {
            runtime_.removeTimer(client.timerId);
        }
    }
    clients_.clear();
}

void KeepaliveServer::closeSocket() {
    if (vel_socket_is_valid(socket_)) {
        // Unregistered while still open: once closed, the system may give the same descriptor
        // number to something else.
        runtime_.removeSocket(socket_, SocketEvent::READ);
        vel_socket_close(&socket_);
    }
}

vel_error_t KeepaliveServer::addClient(uint16_t tag, int64_t timeoutMs) {
    // Checked before the timeout, so a registered tag gives ALREADY even with a timeout of 0.
    if (clients_.count(tag) != 0) {
        return VEL_ERR_ALREADY;
    }
    if (timeoutMs <= 0) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    // The runtime takes an int of milliseconds, so anything above 2147483647 (almost 25 days) is
    // cut to that; the record keeps the full value.
    const int delay = timeoutMs > INT_MAX ? INT_MAX : static_cast<int>(timeoutMs);
    const std::string name = "Keepalive." + std::to_string(tag) + ".timeout";
    // Started before the record exists, so a failure leaves no client without a timer.
    auto [err, timer] = runtime_.addSingleTimer(delay, timerForwarder_, name.c_str());
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    clients_[tag] = Client{tag, KeepaliveClientState::Unknown, timeoutMs, timer};
    return VEL_ERR_SUCCESS;
}

void KeepaliveServer::removeClient(uint16_t tag) {
    auto it = clients_.find(tag);
    if (it == clients_.end()) {
        return;
    }
    if (it->second.timerId != 0) {
        runtime_.removeTimer(it->second.timerId);
    }
    clients_.erase(it);
}

bool KeepaliveServer::getClient(uint16_t tag, Client* out) const {
    auto it = clients_.find(tag);
    if (it == clients_.end()) {
        return false;
    }
    if (out != nullptr) {
        *out = it->second;
    }
    return true;
}

void KeepaliveServer::handleEvent(const SocketEvent& event) {
    if (event.descriptor != socket_ || !vel_socket_is_valid(socket_)) {
        return;
    }
    uint8_t buffer[kReceiveSize];
    size_t length = sizeof buffer;
    vel_sockaddr from{};
    if (vel_socket_recvfrom(socket_, buffer, &length, &from) != VEL_ERR_SUCCESS ||
        !px_keepalive_message_is_request(buffer, length, version_, opcode_, serverTag_)) {
        return;
    }
    px_keepalive_message request{};
    // The result needs no check: the request test above has already read the same bytes.
    px_keepalive_message_read(buffer, length, &request);
    auto it = clients_.find(request.client_tag);
    if (it == clients_.end()) {
        return;
    }
    uint8_t answer[PX_KEEPALIVE_MESSAGE_SIZE];
    if (px_keepalive_message_make_reply(buffer, length, serverTag_, answer, sizeof answer) ==
        VEL_ERR_SUCCESS) {
        size_t sent = sizeof answer;
        // Not retried: the client's next keepalive is the next chance.
        (void)vel_socket_sendto(socket_, answer, &sent, &from);
    }
    Client& client = it->second;
    // After a timeout the id is 0, so a returning client becomes Connected with nothing to
    // restart.
    if (client.timerId != 0) {
        const int delay =
            client.timeoutMs > INT_MAX ? INT_MAX : static_cast<int>(client.timeoutMs);
        runtime_.updateSingleTimer(client.timerId, delay);
    }
    if (client.state != KeepaliveClientState::Connected) {
        client.state = KeepaliveClientState::Connected;
        // Passes the tag from the local request, as the listener may erase the record that client
        // refers to.
        fire(request.client_tag, KeepaliveClientState::Connected);
    }
}

void KeepaliveServer::handleEvent(const TimerEvent& event) {
    for (auto& [tag, client] : clients_) {
        if (client.timerId != event.timerId) {
            continue;
        }
        // Cleared before fire, so a listener that removes the client does not ask the runtime to
        // remove the expired timer.
        client.timerId = 0;  // a single timer is gone once it has fired
        if (client.state != KeepaliveClientState::Disconnected) {
            client.state = KeepaliveClientState::Disconnected;
            fire(tag, KeepaliveClientState::Disconnected);
        }
        // Going on with the loop would be wrong after fire: the listener may have erased the
        // element the iterator stands on.
        return;
    }
}

// Last in every handler, with nothing of the client's record used after it:
// a listener may remove the client, or add it again.
void KeepaliveServer::fire(uint16_t tag, KeepaliveClientState state) {
    KeepaliveEvent event;
    event.type = KeepaliveEvent::Type::ClientStateChanged;
    event.clientTag = tag;
    event.state = state;
    listeners_.fireEvent(event);
}

}  // namespace Pelix
