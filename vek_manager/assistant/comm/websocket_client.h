// The transport of the driver link: a websocket client (ws, or wss with a CA
// file and a certificate name check) that keeps one connection to the driver
// side's server open while it is started, reconnecting 200 ms after every
// close or failed attempt, and hands each received message and each change
// of the connection to the class derived from it.
//
// Ownership: the client owns its I/O service, its I/O thread, its endpoint
// and its connection; it borrows the runtime, which must outlive it.
//
// Threads: the owner's thread (the thread that steps the runtime) calls
// start, send, isConnected, the setters and stop. The client's own I/O thread
// runs the connection's handlers, the retries and the TLS checks, and calls
// onOpen, onClose, onFailure and onMessage: a derived class guards what they
// share with its own thread, hands anything meant for the main loop over
// through the runtime's scheduleFunction, and calls stop() in its own
// destructor, so that no handler runs into a half-destroyed object. Log lines
// of the I/O thread reach the environment's logger through the runtime
// (logOnLoopThread), because the logger belongs to the runtime's thread.
// stop() waits for the I/O thread, so it is never called from a handler.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "lib_pelix_cpp/base/pelix_runtime.h"

namespace Vek::Assistant {

struct WebSocketTarget {
    std::string host;
    uint16_t port = 0;
    bool secured = false;  // wss when true
    std::string resource;  // the request path; empty is "/"
};

// The name that the driver side's certificate carries unless
// setCertificateHostname says otherwise: the server's own certificate (its
// subject alternative name or, without one, its common name) and the common
// name of the certificate that issued it.
extern const char* const kDefaultCertificateHostname;

class WebSocketClient {
  public:
    WebSocketClient(Pelix::Runtime& runtime, const WebSocketTarget& target);
    virtual ~WebSocketClient();
    WebSocketClient(const WebSocketClient&) = delete;
    WebSocketClient& operator=(const WebSocketClient&) = delete;

    // Creates the endpoint, makes the first connection attempt and starts the
    // I/O thread. False when already started, when the attempt cannot be
    // prepared (a bad target), or when a thread cannot be made (the client
    // is then stopped). The outcome of the attempt arrives later, on the I/O
    // thread.
    bool start();
    // Closes the connection (code 1000), ends the I/O thread; no further
    // attempts. Also for a client that never started.
    void stop();
    bool isConnected() const;
    // Queues text as one text frame on the open connection; false without one.
    [[nodiscard]] bool send(const std::string& text);
    // For the TLS set-up of later attempts.
    void setCaCertificateFile(const std::string& path);
    void setCertificateHostname(const std::string& name);
    Pelix::Runtime& getRuntime();

    // On the I/O thread. The base onClose and onFailure schedule the next
    // attempt; an override calls them first.
    virtual void onOpen();
    virtual void onClose();
    virtual void onFailure();
    virtual void onMessage(const std::string& text) = 0;

  private:
    class Impl;
    std::shared_ptr<Impl> mImpl;
};

}  // namespace Vek::Assistant
