// The keepalive server: how the service knows that the children it started
// are alive. Each supervised child sends a keepalive message
// (px_keepalive_message.h) to this server on 127.0.0.1 every few seconds;
// the server answers each valid one and keeps one record per child, by its
// 16-bit client tag. A child that has not been heard from for its timeout
// is reported Disconnected, one heard from again Connected, through
// KeepaliveEvent to the server's listeners.
//
// A keepalive is answered when it has at least 24 bytes, a version not
// below the server's, the server's opcode and tag, status 0 and a
// registered client tag; anything else is dropped without an answer. Its
// sequence number is not looked at: the engine's client starts at 1 (and
// never uses 0 again after 65535), and any other start is answered alike.
//
// Per client: added Unknown with a timer running; an accepted keepalive
// answers, restarts a running timer and, when the client is not Connected,
// makes it Connected (event); the timer running out makes it Disconnected
// (event) and leaves it without a timer until it is removed and added
// again, so it is reported Disconnected once.
//
// Ownership: the server must be owned by a shared pointer before
// initialise. It owns its socket and its clients' timers; the runtime
// holds its two forwarders weakly, and the server detaches them first when
// it is destroyed, so no event reaches a server being torn down. Listeners
// are held weakly (Listenable); function listeners are not kept.
//
// Threads: everything, and every event, on the runtime's thread. An event
// is fired after the server is done with the client, so a listener may
// remove or add clients (that one included) from inside it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>

#include "lib_pelix_cpp/base/pelix_listener.h"
#include "lib_pelix_cpp/base/pelix_runtime.h"
#include "platform/vel_error.h"
#include "platform/vel_socket.h"

namespace Pelix {

enum class KeepaliveClientState : int32_t {
    Unknown = 0,
    Disconnected = 1,
    Connected = 2,
};
const char* toString(KeepaliveClientState state);

struct KeepaliveEvent {
    enum class Type : int32_t {
        ClientStateChanged = 0,
    };
    Type type = Type::ClientStateChanged;
    uint16_t clientTag = 0;
    KeepaliveClientState state = KeepaliveClientState::Unknown;  // the new state
};
const char* toString(KeepaliveEvent::Type type);

class KeepaliveServer : public Listenable<KeepaliveEvent>,
                        public ForwardedListener<SocketEvent>,
                        public ForwardedListener<TimerEvent>,
                        public std::enable_shared_from_this<KeepaliveServer> {
  public:
    struct Client {
        uint16_t tag = 0;
        KeepaliveClientState state = KeepaliveClientState::Unknown;
        int64_t timeoutMs = 0;
        uint64_t timerId = 0;  // the running timer, 0 when none
    };

    static constexpr size_t kReceiveSize = 1496;

    explicit KeepaliveServer(Runtime& runtime);
    ~KeepaliveServer() override;
    KeepaliveServer(const KeepaliveServer&) = delete;
    KeepaliveServer& operator=(const KeepaliveServer&) = delete;

    void addListener(std::shared_ptr<Listener<KeepaliveEvent>> listener) override;
    void removeListener(Listener<KeepaliveEvent>* listener) override;

    // Taken only while the server has no socket (before initialise, after
    // terminate); ignored otherwise.
    void setServerTag(uint64_t tag);
    void setPgcpVersion(uint16_t version);  // the lowest version answered
    void setPgcpOpcode(uint16_t opcode);
    uint64_t getServerTag() const { return serverTag_; }
    uint16_t getPgcpVersion() const { return version_; }
    uint16_t getPgcpOpcode() const { return opcode_; }
    // The bound port, for the children's command lines; 0 without a socket.
    uint16_t getServerPort() const;

    // Binds 127.0.0.1 with a port of the system's choosing and registers
    // the socket with the runtime. ALREADY with a socket; INVALIDSTATE for a
    // server no shared pointer owns; the platform's error otherwise, with
    // clients forgotten and no socket left.
    vel_error_t initialise();
    // Forgets every client and closes the socket; initialise may follow.
    void terminate();

    // ALREADY for a registered tag (its state and timer stay), INVALIDPARAMETER
    // for a timeout that is not positive, the runtime's error when no timer
    // can be started. Fires nothing.
    vel_error_t addClient(uint16_t tag, int64_t timeoutMs);
    // Stops the client's timer and forgets it; an unknown tag is ignored.
    // Fires nothing.
    void removeClient(uint16_t tag);
    // False for an unregistered tag.
    bool getClient(uint16_t tag, Client* out) const;

    void handleEvent(const SocketEvent& event) override;
    void handleEvent(const TimerEvent& event) override;

  private:
    void forgetClients();
    void closeSocket();
    void fire(uint16_t tag, KeepaliveClientState state);

    Runtime& runtime_;
    DefaultListenable<KeepaliveEvent> listeners_;
    std::shared_ptr<ForwardingListener<SocketEvent>> socketForwarder_;
    std::shared_ptr<ForwardingListener<TimerEvent>> timerForwarder_;
    std::map<uint16_t, Client> clients_;
    uint64_t serverTag_ = 0;
    uint16_t version_ = 0;
    uint16_t opcode_ = 0;
    vel_socket_t socket_ = VEL_SOCKET_INVALID;
};

}  // namespace Pelix
