// The one translation unit that includes websocketpp. Its 0.8.2 headers do
// not compile as C++20 (template-ids on constructors and destructors), so
// this file is built as C++17 (see CMakeLists.txt) and keeps to it; nothing
// of websocketpp, boost or OpenSSL shows in the header.
#include "vek_manager/assistant/comm/websocket_client.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>

#include <websocketpp/client.hpp>
#include <websocketpp/config/asio_client.hpp>

#include "platform/vel_env.h"
#include "platform/vel_log.h"
#include "vek_manager/assistant/comm/loop_handover.h"

namespace Vek::Assistant {

const char* const kDefaultCertificateHostname = "vek-assistant";

namespace {

using PlainEndpoint = websocketpp::client<websocketpp::config::asio_client>;
using TlsEndpoint = websocketpp::client<websocketpp::config::asio_tls_client>;
using TlsContext = boost::asio::ssl::context;
using TlsContextPtr = std::shared_ptr<TlsContext>;
using WorkGuard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;

constexpr auto kRetryDelay = std::chrono::milliseconds(200);
// How long stop waits for the server to answer the close before it ends the
// I/O thread regardless: the close frame has to leave first.
constexpr auto kCloseWait = std::chrono::milliseconds(1000);

enum State : int { NOT_STARTED = 0, STARTED = 1, STOPPED = 2 };

// The client whose I/O thread this is, null on every other thread.
thread_local const void* tIoThreadOf = nullptr;

struct X509NameListFree {
    void operator()(GENERAL_NAMES* names) const { GENERAL_NAMES_free(names); }
};

// An ASN.1 string's bytes as text, or false when a NUL hides inside it (a
// name made to compare equal up to the NUL).
bool asn1_text(const ASN1_STRING* s, std::string& out) {
    const unsigned char* data = ASN1_STRING_get0_data(s);
    const int length = ASN1_STRING_length(s);
    if (data == nullptr || length < 0) {
        return false;
    }
    const char* text = reinterpret_cast<const char*>(data);
    if (strnlen(text, static_cast<size_t>(length)) != static_cast<size_t>(length)) {
        return false;
    }
    out.assign(text, static_cast<size_t>(length));
    return true;
}

}  // namespace

class WebSocketClient::Impl {
  public:
    Impl(WebSocketClient& owner, Pelix::Runtime& runtime, const WebSocketTarget& target)
        : mOwner(owner),
          mRuntime(runtime),
          mTarget(target),
          mCertificateHostname(kDefaultCertificateHostname) {}

    ~Impl() { stop(); }

    Pelix::Runtime& runtime() { return mRuntime; }

    bool start();
    void stop();
    bool send(const std::string& text);
    bool isConnected() const {
        std::lock_guard<std::mutex> lock(mConnectionMutex);
        return !mConnection.expired();
    }
    void setCaCertificateFile(const std::string& path) {
        std::lock_guard<std::mutex> lock(mSettingsMutex);
        mCaCertificateFile = path;
    }
    void setCertificateHostname(const std::string& name) {
        std::lock_guard<std::mutex> lock(mSettingsMutex);
        mCertificateHostname = name;
    }
    void retryWebsocket();

  private:
    void markStarted();
    void log(vel_loglevel level, const char* reporter, const std::string& text);

    bool initWebsocket();
    bool initSecuredWebsocket();
    template <class Endpoint>
    bool initEndpoint(std::unique_ptr<Endpoint>& endpoint);
    bool startWebsocket() { return attempt(*mPlain, "startWebsocket", false); }
    bool startSecuredWebsocket() { return attempt(*mTls, "startSecuredWebsocket", true); }
    template <class Endpoint>
    bool attempt(Endpoint& endpoint, const char* reporter, bool secured);
    bool attemptAgain() { return mTls ? startSecuredWebsocket() : startWebsocket(); }
    // True when a close went out to an open connection.
    bool termWebsocket() {
        return closeConnection(mPlain.get(), "termWebsocket", VEL_LOGLEVEL_ERROR);
    }
    bool termSecuredWebsocket() {
        return closeConnection(mTls.get(), "termSecuredWebsocket", VEL_LOGLEVEL_INFO);
    }
    template <class Endpoint>
    bool closeConnection(Endpoint* endpoint, const char* reporter, vel_loglevel level);
    void runIoThread();

    void handleOpen(websocketpp::connection_hdl hdl);
    void handleFailure();
    void handleClose();

    TlsContextPtr onInitTls();
    bool verifyCertificate(const std::string& host, bool preverified,
                           boost::asio::ssl::verify_context& context);
    bool verifySubjectAlternativeName(X509* certificate, const std::string& host);
    bool verifyCommonName(X509* certificate, const std::string& host);

    std::string uri() const {
        return std::string(mTarget.secured ? "wss" : "ws") + "://" + mTarget.host + ":" +
               std::to_string(mTarget.port) + (mTarget.resource.empty() ? "/" : mTarget.resource);
    }

    // Declared first so that it goes last: the endpoints' connections and
    // the retry timer hold on to it.
    boost::asio::io_context mIoService;
    std::unique_ptr<WorkGuard> mWork;

    WebSocketClient& mOwner;
    Pelix::Runtime& mRuntime;
    const WebSocketTarget mTarget;

    // Written by the owner's thread, read by the I/O thread's retries.
    std::atomic<int> mState{NOT_STARTED};

    // Set by the owner, read by the TLS set-up of every attempt.
    mutable std::mutex mSettingsMutex;
    std::string mCaCertificateFile;
    std::string mCertificateHostname;

    // Written by the open and close handlers (I/O thread), read by the
    // owner's send, isConnected and stop; held only to copy or replace it.
    mutable std::mutex mConnectionMutex;
    std::condition_variable mConnectionChanged;
    websocketpp::connection_hdl mConnection;

    // Made by start before the I/O thread exists and freed after it ended,
    // so both threads read them without a lock.
    std::unique_ptr<PlainEndpoint> mPlain;
    std::unique_ptr<TlsEndpoint> mTls;
    boost::asio::steady_timer mRetryTimer{mIoService};
    std::thread mThread;

    bool mFailureLogged = false;  // I/O thread, and start before that thread exists
};

// --- Logging ------------------------------------------------------------------------------

void WebSocketClient::Impl::log(vel_loglevel level, const char* reporter, const std::string& text) {
    std::string line = std::string(reporter) + ": " + text + "\n";
    if (tIoThreadOf == this) {
        logOnLoopThread(mRuntime, level, std::move(line));
        return;
    }
    if (vel_env* env = mRuntime.getEnv()) {
        vel_log(env->log, level, "%s", line.c_str());
    }
}

// --- Start and stop -----------------------------------------------------------------------

bool WebSocketClient::Impl::start() {
    if (mState.load() == STARTED) {
        log(VEL_LOGLEVEL_ERROR, "start", "A websocket instance already started");
        return false;
    }
    // The stopped I/O service may still hold handlers of the old connection,
    // bound to the endpoint a new start would replace.
    if (mState.load() == STOPPED) {
        log(VEL_LOGLEVEL_ERROR, "start", "A stopped websocket client cannot start again");
        return false;
    }
    mWork = std::make_unique<WorkGuard>(mIoService.get_executor());
    // A thread that cannot be made: the I/O thread, or the resolver's that
    // asio makes for the first attempt.
    std::optional<std::string> noThread;
    try {
        if (!(mTarget.secured ? initSecuredWebsocket() : initWebsocket())) {
            mWork.reset();
            return false;
        }
        mThread = std::thread([this] { runIoThread(); });
    } catch (const std::system_error& e) {
        noThread = e.what();
    } catch (const boost::system::system_error& e) {
        noThread = e.what();
    }
    if (noThread) {
        log(VEL_LOGLEVEL_ERROR, "start", "Failed to start a thread: " + *noThread);
        // What the first attempt left in the I/O service is bound to the
        // endpoint: it never runs, and no later start may run it.
        mWork.reset();
        mPlain.reset();
        mTls.reset();
        mState.store(STOPPED);
        return false;
    }
    markStarted();
    log(VEL_LOGLEVEL_INFO, "start", "Started a websocket client");
    return true;
}

// Started once the I/O thread runs: by start after making it, or by the
// thread itself if it gets there first, so that no retry of the first
// attempt finds the client not started. A stop that came first stays.
void WebSocketClient::Impl::markStarted() {
    int notStarted = NOT_STARTED;
    mState.compare_exchange_strong(notStarted, STARTED);
}

void WebSocketClient::Impl::runIoThread() {
    tIoThreadOf = this;
    markStarted();
    pthread_setname_np(pthread_self(), "vek_ws_io");
    // A handler that throws must not end the process; the service goes on
    // with the next handler (asio's own advice for run()).
    for (;;) {
        try {
            mIoService.run();
            return;
        } catch (const std::exception& e) {
            log(VEL_LOGLEVEL_ERROR, "operator()", std::string("Unexpected exception: ") + e.what());
        }
    }
}

void WebSocketClient::Impl::stop() {
    if (mThread.joinable()) {
        // Before the close, so that its close handler starts no new attempt.
        mState.store(STOPPED);
        const bool closing = mTarget.secured ? termSecuredWebsocket() : termWebsocket();
        if (closing) {
            // The close frame and the server's answer go out on the I/O
            // thread; stopping the service at once could drop them.
            std::unique_lock<std::mutex> lock(mConnectionMutex);
            mConnectionChanged.wait_for(lock, kCloseWait, [&] { return mConnection.expired(); });
        }
        {
            std::lock_guard<std::mutex> lock(mConnectionMutex);
            mConnection.reset();
        }
        mWork.reset();
        mIoService.stop();
        mThread.join();
        mThread = std::thread();
    }
    mState.store(STOPPED);
    log(VEL_LOGLEVEL_INFO, "stop", "Stopped a websocket client");
}

template <class Endpoint>
bool WebSocketClient::Impl::closeConnection(Endpoint* endpoint, const char* reporter,
                                            vel_loglevel level) {
    websocketpp::connection_hdl hdl;
    {
        std::lock_guard<std::mutex> lock(mConnectionMutex);
        hdl = mConnection;
    }
    if (endpoint == nullptr || hdl.expired()) {
        return false;
    }
    websocketpp::lib::error_code ec;
    endpoint->close(hdl, websocketpp::close::status::normal, "Connection closed by client", ec);
    if (ec) {
        log(level, reporter, "Failed to close the connection - error " + ec.message());
        return false;
    }
    return true;
}

// --- Endpoints and attempts ---------------------------------------------------------------

bool WebSocketClient::Impl::initWebsocket() {
    if (!initEndpoint(mPlain)) {
        log(VEL_LOGLEVEL_ERROR, "initWebsocket", "Failed to create a websocket instance");
        return false;
    }
    return startWebsocket();
}

bool WebSocketClient::Impl::initSecuredWebsocket() {
    if (!initEndpoint(mTls)) {
        log(VEL_LOGLEVEL_ERROR, "initSecuredWebsocket",
            "Failed to create a secured websocket instance");
        return false;
    }
    mTls->set_tls_init_handler([this](websocketpp::connection_hdl) { return onInitTls(); });
    return startSecuredWebsocket();
}

template <class Endpoint>
bool WebSocketClient::Impl::initEndpoint(std::unique_ptr<Endpoint>& endpoint) {
    try {
        endpoint = std::make_unique<Endpoint>();
    } catch (const std::exception&) {
        endpoint.reset();
        return false;
    }
    endpoint->clear_access_channels(websocketpp::log::alevel::all);
    endpoint->clear_error_channels(websocketpp::log::elevel::all);
    websocketpp::lib::error_code ec;
    endpoint->init_asio(&mIoService, ec);
    if (ec) {
        endpoint.reset();
        return false;
    }
    mFailureLogged = false;
    endpoint->set_open_handler([this](websocketpp::connection_hdl hdl) { handleOpen(hdl); });
    endpoint->set_fail_handler([this](websocketpp::connection_hdl) { handleFailure(); });
    endpoint->set_close_handler([this](websocketpp::connection_hdl) { handleClose(); });
    endpoint->set_message_handler(
        [this](websocketpp::connection_hdl, typename Endpoint::message_ptr message) {
            mOwner.onMessage(message->get_payload());
        });
    return true;
}

template <class Endpoint>
bool WebSocketClient::Impl::attempt(Endpoint& endpoint, const char* reporter, bool secured) {
    websocketpp::lib::error_code ec;
    typename Endpoint::connection_ptr connection = endpoint.get_connection(uri(), ec);
    if (ec || !connection) {
        const std::string error = ec ? ec.message() : std::string("no connection");
        const char* what = secured ? "Failed to prepare to connect to the websocket server at uri "
                                   : "Failed to prepare to connect to websocket server at uri ";
        log(VEL_LOGLEVEL_ERROR, reporter,
            what + mTarget.host + ":" + std::to_string(mTarget.port) + " - error " + error);
        return false;
    }
    if (!secured) {
        log(VEL_LOGLEVEL_INFO, reporter,
            std::string("Websocket Secure: ") + (mTarget.secured ? "1" : "0") +
                ", Host: " + mTarget.host + ", Port: " + std::to_string(mTarget.port) +
                ", Resource: " + mTarget.resource);
    }
    endpoint.connect(connection);
    return true;
}

void WebSocketClient::Impl::retryWebsocket() {
    if (mState.load() != STARTED || isConnected()) {
        return;
    }
    // A timer on the I/O service rather than a sleep: the thread stays free
    // for the service's other work, and stop does not wait out the delay.
    mRetryTimer.expires_after(kRetryDelay);
    mRetryTimer.async_wait([this](const boost::system::error_code& ec) {
        if (ec || mState.load() != STARTED || isConnected()) {
            return;
        }
        // An attempt that cannot even be prepared makes no handler run, so
        // nothing else would schedule the next one.
        if (!attemptAgain()) {
            retryWebsocket();
        }
    });
}

bool WebSocketClient::Impl::send(const std::string& text) {
    websocketpp::connection_hdl hdl;
    {
        std::lock_guard<std::mutex> lock(mConnectionMutex);
        hdl = mConnection;
    }
    if (hdl.expired()) {
        log(VEL_LOGLEVEL_ERROR, "send", "No websocket connection available");
        return false;
    }
    websocketpp::lib::error_code ec;
    if (mTls) {
        mTls->send(hdl, text, websocketpp::frame::opcode::text, ec);
    } else if (mPlain) {
        mPlain->send(hdl, text, websocketpp::frame::opcode::text, ec);
    }
    if (ec) {
        log(VEL_LOGLEVEL_ERROR, "send", "Websocket send error: " + ec.message());
        return false;
    }
    return true;
}

// --- Handlers (I/O thread) ----------------------------------------------------------------

void WebSocketClient::Impl::handleOpen(websocketpp::connection_hdl hdl) {
    log(VEL_LOGLEVEL_NOTICE, "operator()", "websocket opened");
    {
        std::lock_guard<std::mutex> lock(mConnectionMutex);
        mConnection = hdl;
    }
    mConnectionChanged.notify_all();
    mOwner.onOpen();
    mFailureLogged = false;
}

void WebSocketClient::Impl::handleFailure() {
    if (!mFailureLogged) {
        log(VEL_LOGLEVEL_WARNING, "operator()", "websocket failed");
        mFailureLogged = true;
    }
    mOwner.onFailure();
}

void WebSocketClient::Impl::handleClose() {
    log(VEL_LOGLEVEL_ERROR, "operator()", "websocket closed");
    {
        std::lock_guard<std::mutex> lock(mConnectionMutex);
        mConnection.reset();
    }
    mConnectionChanged.notify_all();
    mOwner.onClose();
    mFailureLogged = false;
}

// --- TLS ----------------------------------------------------------------------------------

TlsContextPtr WebSocketClient::Impl::onInitTls() {
    std::string caFile;
    std::string host;
    {
        std::lock_guard<std::mutex> lock(mSettingsMutex);
        caFile = mCaCertificateFile;
        host = mCertificateHostname;
    }
    TlsContextPtr context;
    try {
        context = std::make_shared<TlsContext>(TlsContext::tls_client);
    } catch (const std::exception& e) {
        log(VEL_LOGLEVEL_ERROR, "onInitTls", e.what());
        return nullptr;
    }
    SSL_CTX* ctx = context->native_handle();
    // Nothing older than TLS 1.2, whatever the system's defaults allow.
    if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) {
        log(VEL_LOGLEVEL_ERROR, "onInitTls", "Failed to require TLS 1.2 or later");
        return nullptr;
    }
    // The server's own certificate must carry the expected name: without
    // this any certificate that the CA signed would do. An empty name would
    // switch the check off, so it refuses the attempt instead.
    X509_VERIFY_PARAM* param = SSL_CTX_get0_param(ctx);
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (host.empty() || X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size()) != 1) {
        log(VEL_LOGLEVEL_ERROR, "onInitTls", "Failed to set the expected certificate name");
        return nullptr;
    }
    boost::system::error_code ec;
    context->set_options(TlsContext::default_workarounds | TlsContext::no_sslv3, ec);
    if (!ec) {
        context->set_verify_mode(boost::asio::ssl::verify_peer, ec);
    }
    if (!ec) {
        context->set_verify_callback(
            [this, host](bool preverified, boost::asio::ssl::verify_context& vc) {
                return verifyCertificate(host, preverified, vc);
            },
            ec);
    }
    if (ec) {
        // Without peer verification the attempt must not go on.
        log(VEL_LOGLEVEL_ERROR, "onInitTls", ec.message());
        return nullptr;
    }
    if (!caFile.empty()) {
        context->load_verify_file(caFile, ec);
        if (ec) {
            // Nothing is trusted then: verification refuses the server.
            log(VEL_LOGLEVEL_ERROR, "onInitTls", ec.message());
        }
    }
    log(VEL_LOGLEVEL_INFO, "onInitTls", "Secured websocket initialised");
    return context;
}

bool WebSocketClient::Impl::verifyCertificate(const std::string& host, bool preverified,
                                              boost::asio::ssl::verify_context& context) {
    X509_STORE_CTX* store = context.native_handle();
    const int depth = X509_STORE_CTX_get_error_depth(store);
    if (depth == 1 && preverified) {
        // The issuer of the server's certificate is the driver side's own
        // authority, which carries the same name.
        X509* issuer = X509_STORE_CTX_get_current_cert(store);
        if (issuer != nullptr &&
            (verifySubjectAlternativeName(issuer, host) || verifyCommonName(issuer, host))) {
            log(VEL_LOGLEVEL_INFO, "verifyCertificate", "Match a common name for " + host);
            return true;
        }
        log(VEL_LOGLEVEL_ERROR, "verifyCertificate", "No matching names for " + host);
        return false;
    }
    if (preverified) {
        return true;
    }
    log(VEL_LOGLEVEL_ERROR, "verifyCertificate", "Failed to verify the server certificate");
    return false;
}

bool WebSocketClient::Impl::verifySubjectAlternativeName(X509* certificate,
                                                         const std::string& host) {
    std::unique_ptr<GENERAL_NAMES, X509NameListFree> names(static_cast<GENERAL_NAMES*>(
        X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr)));
    if (!names) {
        log(VEL_LOGLEVEL_INFO, "verifySubjectAlternativeName",
            "No subject alternative names available");
        return false;
    }
    for (int i = 0; i < sk_GENERAL_NAME_num(names.get()); ++i) {
        const GENERAL_NAME* name = sk_GENERAL_NAME_value(names.get(), i);
        if (name == nullptr || name->type != GEN_DNS) {
            continue;
        }
        std::string text;
        if (!asn1_text(name->d.dNSName, text)) {
            return false;  // a name with a NUL inside ends the search
        }
        if (text == host) {
            return true;
        }
    }
    return false;
}

bool WebSocketClient::Impl::verifyCommonName(X509* certificate, const std::string& host) {
    X509_NAME* subject = X509_get_subject_name(certificate);
    const int position =
        subject != nullptr ? X509_NAME_get_index_by_NID(subject, NID_commonName, -1) : -1;
    if (position < 0) {
        log(VEL_LOGLEVEL_INFO, "verifyCommonName", "No CN field position available");
        return false;
    }
    X509_NAME_ENTRY* entry = X509_NAME_get_entry(subject, position);
    if (entry == nullptr) {
        log(VEL_LOGLEVEL_INFO, "verifyCommonName", "No CN field entry available");
        return false;
    }
    const ASN1_STRING* data = X509_NAME_ENTRY_get_data(entry);
    if (data == nullptr) {
        log(VEL_LOGLEVEL_INFO, "verifyCommonName", "Failed to convert the CN field to a string");
        return false;
    }
    std::string text;
    if (!asn1_text(data, text)) {
        log(VEL_LOGLEVEL_INFO, "verifyCommonName", "The string in the CN field is invalid");
        return false;
    }
    return text == host;
}

// --- The public class ---------------------------------------------------------------------

WebSocketClient::WebSocketClient(Pelix::Runtime& runtime, const WebSocketTarget& target)
    : mImpl(std::make_shared<Impl>(*this, runtime, target)) {}

WebSocketClient::~WebSocketClient() = default;

bool WebSocketClient::start() {
    return mImpl->start();
}

void WebSocketClient::stop() {
    mImpl->stop();
}

bool WebSocketClient::isConnected() const {
    return mImpl->isConnected();
}

bool WebSocketClient::send(const std::string& text) {
    return mImpl->send(text);
}

void WebSocketClient::setCaCertificateFile(const std::string& path) {
    mImpl->setCaCertificateFile(path);
}

void WebSocketClient::setCertificateHostname(const std::string& name) {
    mImpl->setCertificateHostname(name);
}

Pelix::Runtime& WebSocketClient::getRuntime() {
    return mImpl->runtime();
}

void WebSocketClient::onOpen() {}

void WebSocketClient::onClose() {
    mImpl->retryWebsocket();
}

void WebSocketClient::onFailure() {
    mImpl->retryWebsocket();
}

}  // namespace Vek::Assistant
