// The driver link: the service's requester towards the driver side's
// assistant server. It keeps a websocket open (websocket_client.h), sends
// START and STOP requests made of the messages in json_messages.h, and blocks
// its caller until the response with the request's id arrives or 3 s pass.
// Every change of the connection goes to one status callback.
// loop_handover.h holds what the link's I/O thread uses to reach the main
// loop: log lines and cancellable notifications.
//
// Ownership: MessageClient::create's caller owns the client; the client owns
// its websocket client and borrows the runtime, which must outlive it.
//
// Threads: every MessageClient operation is called on the runtime's stepping
// thread (the service's main loop), which a request blocks for up to 3 s.
// The status callback runs on the websocket I/O thread: it may only store
// what it needs and queue work with the runtime's scheduleFunction. It is
// set before start and removed after stop.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "lib_pelix_cpp/base/pelix_runtime.h"
#include "platform/vel_error.h"
#include "vek_manager/assistant/comm/json_messages.h"
#include "vek_manager/assistant/comm/websocket_client.h"

namespace Vek::Assistant {

enum class MessageClientConnectionStatus : int {
    OPENED = 0,
    FAILED = 1,
    CLOSED = 2,
};

using ConnectionStatusChangedFn = std::function<void(MessageClientConnectionStatus)>;

// The driver side's server: ws://127.0.0.1:4778/.
struct DefaultCommSettings {
    struct WebSocket {
        static const std::string& getHost();
        static uint16_t getPort() { return 4778; }
        static bool isSecured() { return false; }
        static const std::string& getResource();
        static WebSocketTarget getTarget();
    };
};

class MessageClient {
  public:
    // A JsonMessageClient for the target in *out. Its I/O service needs
    // descriptors at once: where the process has none left the answer is
    // the system's error (MFILE), or NOMEMORY, logged with what was thrown.
    static vel_error_t create(Pelix::Runtime& runtime, std::shared_ptr<MessageClient>* out,
                              const WebSocketTarget& target =
                                  DefaultCommSettings::WebSocket::getTarget());

    virtual ~MessageClient() = default;

    virtual vel_error_t initialise() = 0;
    // Launches the connection; its outcome reaches the status callback.
    // NOTCONN when the websocket client would not start.
    virtual vel_error_t start() = 0;
    virtual void stop() = 0;
    virtual void terminate() = 0;
    // Replaces the callback; an empty pointer removes it.
    virtual void setConnectionStatusChangedFn(std::shared_ptr<ConnectionStatusChangedFn> fn) = 0;
    // True when the driver side answered the request with status 0.
    [[nodiscard]] virtual bool sendStartRequest(const StartAudioDevicesRequest& request) = 0;
    [[nodiscard]] virtual bool sendStopRequest(const StopAudioDevicesRequest& request) = 0;
};

class JsonMessageClient : public MessageClient {
  public:
    JsonMessageClient(Pelix::Runtime& runtime,
                      const WebSocketTarget& target = DefaultCommSettings::WebSocket::getTarget());
    ~JsonMessageClient() override;

    vel_error_t initialise() override;
    vel_error_t start() override;
    void stop() override;
    void terminate() override;
    void setConnectionStatusChangedFn(std::shared_ptr<ConnectionStatusChangedFn> fn) override;
    [[nodiscard]] bool sendStartRequest(const StartAudioDevicesRequest& request) override;
    [[nodiscard]] bool sendStopRequest(const StopAudioDevicesRequest& request) override;

    // For a secured target, before start.
    void setCaCertificateFile(const std::string& path);
    void setCertificateHostname(const std::string& name);

    class Impl;

  private:
    std::shared_ptr<Impl> mImpl;
};

}  // namespace Vek::Assistant
