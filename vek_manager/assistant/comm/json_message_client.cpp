/*
 * Sends a request to the driver side over a websocket and holds the caller until the matching
 * answer has come or the wait runs out. The public class draws an id, builds the message and hands
 * it to Impl::request, which writes the text, lets sendMessage send and wait, and turns
 * matchResponse's verdict into a bool and a log line. The I/O thread enters through onMessage,
 * keeps response texts under mMutex and wakes the waiter. Connection changes take a separate path
 * through notify, which has a mutex of its own and does not take mMutex.
 */
#include "vek_manager/assistant/comm/json_message_client.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <sstream>
#include <utility>

#include "libs/lib_json_utils/json_cpp_parser.h"
#include "vek_manager/assistant/comm/json_message_client_internal.h"
#include "vek_manager/assistant/comm/shortage.h"
#include "platform/vel_env.h"
#include "platform/vel_log.h"

namespace Vek::Assistant {

namespace {

// Counted from the end of the send, so time spent inside send comes on top of it.
constexpr auto kResponseWait = std::chrono::seconds(3);

}  // namespace

// --- Default target -----------------------------------------------------------------------

const std::string& DefaultCommSettings::WebSocket::getHost() {
    // Function-local static, because the caller gets a reference that must outlive the call.
    static const std::string host("127.0.0.1");
    return host;
}

const std::string& DefaultCommSettings::WebSocket::getResource() {
    static const std::string resource;
    return resource;
}

WebSocketTarget DefaultCommSettings::WebSocket::getTarget() {
    WebSocketTarget target;
    target.host = getHost();
    target.port = getPort();
    target.secured = isSecured();
    target.resource = getResource();
    return target;
}

// Leaves *id untouched unless it returns true. The kind checks come first, so that operator[] and
// asString are only used on an object whose two members are strings; a REQUEST text or a bare
// array gives false.
bool jsonResponseId(const std::string& text, std::string* id) {
    Json::Value value;
    if (!JsonUtils::JsonCppParser::JsonParse(text, value) ||
        !JsonMessage::stringFieldExists(value, "id", nullptr) ||
        !JsonMessage::stringFieldExists(value, "type", nullptr) ||
        value["type"].asString() != JsonMessage::getTypeString(JsonMessageType::RESPONSE)) {
        return false;
    }
    *id = value["id"].asString();
    return true;
}

// --- The implementation -------------------------------------------------------------------

class JsonMessageClient::Impl : public WebSocketClient {
  public:
    Impl(Pelix::Runtime& runtime, const WebSocketTarget& target)
        : WebSocketClient(runtime, target) {}
    // Before this object's members go: the I/O thread calls into them.
    ~Impl() override { stop(); }

    void onOpen() override {
        WebSocketClient::onOpen();
        notify(MessageClientConnectionStatus::OPENED);
    }
    void onClose() override {
        WebSocketClient::onClose();
        notify(MessageClientConnectionStatus::CLOSED);
    }
    void onFailure() override {
        WebSocketClient::onFailure();
        notify(MessageClientConnectionStatus::FAILED);
    }
    void onMessage(const std::string& text) override;

    // A call already under way in notify keeps its own reference, so the replaced callback can
    // still finish, and even begin, just after this returns.
    void setStatusFn(std::shared_ptr<ConnectionStatusChangedFn> fn) {
        std::lock_guard<std::mutex> lock(mStatusFnMutex);
        mStatusFn = std::move(fn);
    }

    template <class Response>
    bool request(const char* reporter, const JsonRequestMessage& message,
                 const std::string& refusedText);

    static std::string generateNextMessageId();

  private:
    void notify(MessageClientConnectionStatus status);
    // The response's text, or an empty string when the send failed or the wait ran out.
    std::string sendMessage(const std::string& id, const std::string& text);
    // Only on the caller's thread: the logger belongs to it.
    void log(const char* reporter, const std::string& text);

    // Guards the three texts: the caller holds it while it sends, sets the
    // expected id and checks; the I/O thread while it stores a response.
    std::mutex mMutex;
    std::condition_variable mResponseArrived;
    std::string mExpectedId;  // the request now waiting, empty when none
    std::string mReceivedId;  // of the last response that arrived
    std::string mResponseText;

    // Copied under its lock by the I/O thread, called without it.
    std::mutex mStatusFnMutex;
    std::shared_ptr<ConnectionStatusChangedFn> mStatusFn;
};

std::string JsonMessageClient::Impl::generateNextMessageId() {
    // One count for the whole process, so that no two requests of any
    // client share an id.
    static std::atomic<uint64_t> next{1};
    // fetch_add returns the value before the addition: the first request gets "1", the next "2".
    return std::to_string(next.fetch_add(1));
}

void JsonMessageClient::Impl::log(const char* reporter, const std::string& text) {
    // Without an environment there is no logger, and the line is dropped.
    if (vel_env* env = getRuntime().getEnv()) {
        vel_log(env->log, VEL_LOGLEVEL_ERROR, "%s: %s\n", reporter, text.c_str());
    }
}

void JsonMessageClient::Impl::notify(MessageClientConnectionStatus status) {
    std::shared_ptr<ConnectionStatusChangedFn> fn;
    {
        std::lock_guard<std::mutex> lock(mStatusFnMutex);
        // Copying the pointer keeps the function alive during the call even if setStatusFn
        // replaces it, and calling it outside the lock lets the callback set another one without a
        // deadlock.
        fn = mStatusFn;
    }
    // Both the pointer and the function in it may be empty; calling an empty std::function throws.
    if (fn && *fn) {
        (*fn)(status);
    }
}

void JsonMessageClient::Impl::onMessage(const std::string& text) {
    std::string id;
    if (!jsonResponseId(text, &id)) {
        return;
    }
    std::lock_guard<std::mutex> lock(mMutex);
    // Each response replaces the one before, whether or not it is expected. An answer to id "6"
    // that comes while "7" is awaited is stored without waking the caller.
    mReceivedId = id;
    mResponseText = text;
    if (mReceivedId == mExpectedId) {
        mResponseArrived.notify_one();
    }
}

std::string JsonMessageClient::Impl::sendMessage(const std::string& id, const std::string& text) {
    std::unique_lock<std::mutex> lock(mMutex);
    // Sent with mMutex held: an answer that comes at once has to wait in onMessage until
    // wait_until lets the mutex go, and by then mExpectedId is set.
    if (!send(text)) {
        log("sendMessage", "Failed to send a message " + text);
        return std::string();
    }
    mExpectedId = id;
    // One fixed deadline on the steady clock, so wake-ups without an answer do not lengthen the
    // wait and a changed system time does not disturb it.
    const auto deadline = std::chrono::steady_clock::now() + kResponseWait;
    if (!mResponseArrived.wait_until(lock, deadline, [&] { return mReceivedId == mExpectedId; })) {
        // The expected id stays: a late answer is stored and matches nothing,
        // because every request has an id of its own.
        log("sendMessage", "not received any response");
        return std::string();
    }
    mExpectedId.clear();
    return mResponseText;
}

// Response is the class the answer must have. Failures end in false and a log line under the
// reporter's name; refusedText is only the prefix for an answer whose status is not success.
template <class Response>
bool JsonMessageClient::Impl::request(const char* reporter, const JsonRequestMessage& message,
                                      const std::string& refusedText) {
    const std::string text = message.getJsonString();
    if (text.empty()) {
        log(reporter, "Failed to write the request");
        return false;
    }
    const std::string responseText = sendMessage(message.getId(), text);
    // A stored response is not empty, since onMessage keeps only parsed objects, so empty stands
    // for failure alone; sendMessage has already logged which one.
    if (responseText.empty()) {
        log(reporter, "empty response");
        return false;
    }
    std::stringstream errors;
    std::shared_ptr<JsonResponseMessage> response;
    switch (matchResponse<Response>(responseText, message, &errors, &response)) {
        case ResponseMatch::Matches:
            return true;
        case ResponseMatch::Unparsed:
            log(reporter, "Failed to parse JsonMesage: " + errors.str());
            return false;
        case ResponseMatch::OtherId:
            log(reporter, "Received an unexpected message ID");
            return false;
        case ResponseMatch::OtherOperation:
            log(reporter, "Received an unexpected message operation");
            return false;
        case ResponseMatch::WrongKind:
            log(reporter, "Received an invalid response message");
            return false;
        case ResponseMatch::Refused:
            // Refused comes only after a successful parse, so response is set; its error text is
            // optional.
            log(reporter, refusedText + response->getErrorMessage().value_or(std::string()));
            return false;
    }
    return false;
}

// --- The public class ---------------------------------------------------------------------

vel_error_t MessageClient::create(Pelix::Runtime& runtime, std::shared_ptr<MessageClient>* out,
                                  const WebSocketTarget& target) {
    vel_env* env = runtime.getEnv();
    return catchShortage(env != nullptr ? env->log : nullptr, "create",
                         [&] { *out = std::make_shared<JsonMessageClient>(runtime, target); });
}

JsonMessageClient::JsonMessageClient(Pelix::Runtime& runtime, const WebSocketTarget& target)
    : mImpl(std::make_shared<Impl>(runtime, target)) {}

JsonMessageClient::~JsonMessageClient() = default;

vel_error_t JsonMessageClient::initialise() {
    return mImpl ? VEL_ERR_SUCCESS : VEL_ERR_INVALIDSTATE;
}

vel_error_t JsonMessageClient::start() {
    if (!mImpl) {
        return VEL_ERR_INVALIDSTATE;
    }
    if (!mImpl->start()) {
        if (vel_env* env = mImpl->getRuntime().getEnv()) {
            vel_log(env->log, VEL_LOGLEVEL_ERROR, "%s: Error starting WebSocketClient\n", "start");
        }
        return VEL_ERR_NOTCONN;
    }
    return VEL_ERR_SUCCESS;
}

void JsonMessageClient::stop() {
    if (mImpl) {
        mImpl->stop();
    }
}

// Nothing left to do: stop ends the connection and the destructor releases Impl.
void JsonMessageClient::terminate() {}

void JsonMessageClient::setConnectionStatusChangedFn(
    std::shared_ptr<ConnectionStatusChangedFn> fn) {
    if (mImpl) {
        mImpl->setStatusFn(std::move(fn));
    }
}

bool JsonMessageClient::sendStartRequest(const StartAudioDevicesRequest& request) {
    if (!mImpl) {
        return false;
    }
    // The id is drawn per call, also for a repeated request, so a late answer to an earlier try
    // cannot be taken for this one.
    StartRequestJsonMessage message(Impl::generateNextMessageId(), request);
    return mImpl->request<StartResponseJsonMessage>("sendStartRequest", message,
                                                    "Failed to start ");
}

bool JsonMessageClient::sendStopRequest(const StopAudioDevicesRequest& request) {
    if (!mImpl) {
        return false;
    }
    StopRequestJsonMessage message(Impl::generateNextMessageId(), request);
    return mImpl->request<StopResponseJsonMessage>("sendStopRequest", message, "Failed to stop ");
}

void JsonMessageClient::setCaCertificateFile(const std::string& path) {
    mImpl->setCaCertificateFile(path);
}

void JsonMessageClient::setCertificateHostname(const std::string& name) {
    mImpl->setCertificateHostname(name);
}

}  // namespace Vek::Assistant
