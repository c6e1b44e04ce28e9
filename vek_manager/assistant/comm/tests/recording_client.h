// A websocket client that records what its owner callbacks saw, for the
// transport's tests.
#pragma once

#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "link_fixture.h"
#include "vek_manager/assistant/comm/websocket_client.h"

namespace link_test {

// The callbacks write and the test reads under one mutex, so they may run on different threads.
// The list getters return copies, which stay valid while recording goes on.
class RecordingClient : public Vek::Assistant::WebSocketClient {
  public:
    using WebSocketClient::WebSocketClient;
    // Stops the client while the mutex and the lists still exist. The base destructor runs only
    // after they are destroyed, too late for a callback that records.
    ~RecordingClient() override { stop(); }

    void onOpen() override {
        // The base handler runs before the lock is taken, so no base code runs under this mutex,
        // and a count the test sees means that the base handler has returned.
        WebSocketClient::onOpen();
        std::lock_guard<std::mutex> lock(mutex_);
        ++opens_;
    }
    void onClose() override {
        WebSocketClient::onClose();
        std::lock_guard<std::mutex> lock(mutex_);
        ++closes_;
    }
    void onFailure() override {
        WebSocketClient::onFailure();
        std::lock_guard<std::mutex> lock(mutex_);
        failures_.push_back(Clock::now());
    }
    void onMessage(const std::string& text) override {
        std::lock_guard<std::mutex> lock(mutex_);
        messages_.push_back(text);
    }

    size_t opens() {
        std::lock_guard<std::mutex> lock(mutex_);
        return opens_;
    }
    size_t closes() {
        std::lock_guard<std::mutex> lock(mutex_);
        return closes_;
    }
    std::vector<Clock::time_point> failures() {
        std::lock_guard<std::mutex> lock(mutex_);
        return failures_;
    }
    std::vector<std::string> messages() {
        std::lock_guard<std::mutex> lock(mutex_);
        return messages_;
    }

  private:
    std::mutex mutex_;
    size_t opens_ = 0;
    size_t closes_ = 0;
    std::vector<Clock::time_point> failures_;
    std::vector<std::string> messages_;
};

inline Vek::Assistant::WebSocketTarget local_target(uint16_t port, bool secured = false,
                                                    const std::string& resource = "") {
    Vek::Assistant::WebSocketTarget t;
    t.host = "127.0.0.1";
    t.port = port;
    t.secured = secured;
    t.resource = resource;
    return t;
}

// A TCP port on loopback that nothing listens on (it was free a moment ago).
inline uint16_t unused_port() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    uint16_t port = 0;
    // With sin_port left at 0 the system picks a free port, which getsockname reads back in
    // network byte order. The socket never listens and is closed before the return. If either call
    // fails, the result is 0.
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
        port = ntohs(a.sin_port);
    }
    close(fd);
    return port;
}

}  // namespace link_test
