/*
 * Drives the service link from two threads that meet at one mutex and one flag. The watcher sets
 * m_processingNeeded and queues an event; the main thread's handler clears the flag and runs the
 * module, whose callback returns through s_onEvent to onEvent. The blocking helpers reach the
 * module another way: waitFor repeats pass, which waits on the socket itself and leaves the flag
 * alone. Socket waits and the stopping of the watcher happen with the mutex released, because the
 * other thread may need it meanwhile.
 */
#include "vek_gui/src/VekGuiClient.h"

#include <algorithm>
#include <new>

#include "vek_gui/src/VekFactory.h"
#include "vek_gui/src/VekModel.h"
#include "vek_gui/src/VekUtil.h"

wxDEFINE_EVENT(wxEVT_VEK_CLIENT_SOCKET_READY, wxThreadEvent);

void vekFireSocketEvent(wxEvtHandler* frame, VekClient* client) {
    if (frame != nullptr) {
        auto* event = new wxThreadEvent(wxEVT_VEK_CLIENT_SOCKET_READY);
        event->SetPayload(client);
        wxQueueEvent(frame, event);
    }
}

namespace {

vel_utime now() {
    vel_utime t{};
    (void)vel_utime_get_for_timing(&t);  // the monotonic clock does not fail on Linux
    return t;
}

vel_utime min(const vel_utime& a, const vel_utime& b) { return vel_utime_lt(a, b) ? a : b; }

// Time from now until `at`, zero when it has come.
vel_utime until(const vel_utime& at, const vel_utime& from) {
    // Subtracts only when the moment still lies ahead, so the result is never negative: 12.0 s
    // seen from 11.8 s gives 0.2 s, and seen from 12.1 s gives zero.
    return vel_utime_lt(from, at) ? vel_utime_sub(at, from) : vel_utime{};
}

void sleep_for(const vel_utime& t) {
    (void)vel_usleep(&t);  // cut short by a signal: the loop looks again anyway
}

}  // namespace

// --- Watcher ----------------------------------------------------------------------------------

wxThread::ExitCode VekClientThread::Entry() {
    while (!TestDestroy()) {
        vek_client_socket_info_t info{};
        m_client->getSocketInfo__locked(&info);
        // A pass is already asked for. Unread data would keep the socket readable, so waiting on
        // it now would return at once and post again on every turn.
        if (info.processing_needed != 0) {
            sleep_for(TEN_MS);
            continue;
        }
        const vel_utime at = now();
        const bool has_action = !vel_utime_is_zero(info.next_action_time);
        // With the next action at 12.0 s, a turn at 11.8 s waits at most 0.2 s and one at exactly
        // 12.0 s asks for a pass; the turn after that finds the flag set and sleeps.
        if (has_action && !vel_utime_lt(at, info.next_action_time)) {
            m_client->setProcessingNeeded__locked(m_frame);
            continue;
        }
        vel_utime wait = HALF_SECOND;
        if (has_action) {
            wait = min(wait, until(info.next_action_time, at));
        }
        // With no socket only the clock can bring work, and the half-second cap lets the loop
        // notice a new socket or a stop request.
        if (!vel_socket_is_valid(info.socket)) {
            sleep_for(wait);
            continue;
        }
        // The socket stays open while the watcher runs: the main thread
        // stops the watcher before it disconnects.
        if (vel_socket_wait_for_read(info.socket, &wait) == VEL_ERR_SUCCESS) {
            m_client->setProcessingNeeded__locked(m_frame);
        }
    }
    return static_cast<ExitCode>(nullptr);
}

void VekClient::getSocketInfo__locked(vek_client_socket_info_t* out) {
    wxMutexLocker lock(m_mutex);
    out->connection_state = vek_client_get_connection_state(m_client);
    out->socket = vek_client_get_socket(m_client);
    (void)vek_client_get_next_action_time(m_client, &out->next_action_time);
    out->processing_needed = m_processingNeeded;
}

void VekClient::setProcessingNeeded__locked(wxEvtHandler* frame) {
    wxMutexLocker lock(m_mutex);
    // Flag and event go out under one lock, so a handler that starts at once has to wait for the
    // mutex and then finds the flag set.
    m_processingNeeded = 1;
    vekFireSocketEvent(frame, this);
}

// --- Set-up and shut-down ---------------------------------------------------------------------

VekClient::VekClient(VekFactory* factory) : m_factory(factory) {}

VekClient::~VekClient() {
    terminateThread();
    deleteModels();
    vek_client_delete(m_client);
}

void VekClient::deleteModels() {
    delete m_info;
    delete m_options;
    delete m_config;
    delete m_state;
    m_info = nullptr;
    m_options = nullptr;
    m_config = nullptr;
    m_state = nullptr;
}

// Not part of the constructor, where a derived class's createClient is out of reach. m_client is
// set last, so after a failure it is still null and the call may be repeated.
vel_error_t VekClient::initClient(vel_env* env) {
    if (m_client != nullptr || m_factory == nullptr) {
        return m_client != nullptr ? VEL_ERR_INVALIDSTATE : VEL_ERR_INVALIDPARAMETER;
    }
    vek_client* client = nullptr;
    vel_error_t err = createClient(env, &client);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    vek_client_set_event_cb(client, s_onEvent);
    vek_client_set_context(client, this);
    m_info = m_factory->createInfo();
    m_options = m_factory->createOptions();
    m_config = m_factory->createConfig();
    m_state = m_factory->createState();
    if (m_info == nullptr || m_options == nullptr || m_config == nullptr || m_state == nullptr) {
        deleteModels();
        vek_client_delete(client);
        return VEL_ERR_NOMEMORY;
    }
    wxMutexLocker lock(m_mutex);
    m_client = client;
    return VEL_ERR_SUCCESS;
}

vel_error_t VekClient::connect() {
    wxMutexLocker lock(m_mutex);
    return vek_client_connect(m_client);
}

vel_error_t VekClient::initThread(wxEvtHandler* frame) {
    if (m_watcher != nullptr) {
        return VEL_ERR_INVALIDSTATE;
    }
    {
        wxMutexLocker lock(m_mutex);
        // A flag left over from an earlier watcher would keep the new one in its 10 ms sleeps,
        // with no event of its own on the way to clear it.
        m_processingNeeded = 0;
    }
    auto* watcher = new (std::nothrow) VekClientThread(this, frame);
    if (watcher == nullptr) {
        return VEL_ERR_NOMEMORY;
    }
    if (watcher->Create() != wxTHREAD_NO_ERROR || watcher->Run() != wxTHREAD_NO_ERROR) {
        delete watcher;
        return VEL_ERR_SYSTEM;
    }
    m_watcher = watcher;
    return VEL_ERR_SUCCESS;
}

// Does nothing without a watcher, so the other shut-down steps can call it freely. Otherwise it
// can block for about half a second, since the watcher looks for the stop request only between
// waits.
void VekClient::terminateThread() {
    if (m_watcher == nullptr) {
        return;
    }
    // A joinable thread: Delete asks it to stop and waits for its end.
    (void)m_watcher->Delete();
    delete m_watcher;
    m_watcher = nullptr;
}

vel_error_t VekClient::disconnect() {
    vel_error_t err = VEL_ERR_SUCCESS;
    {
        wxMutexLocker lock(m_mutex);
        err = vek_client_disconnect(m_client);
    }
    // Told directly, after the lock is released and whatever the module answered. Both are needed,
    // because an options event refreshes only m_options and a state event only m_state.
    onEvent(VEK_CLIENT_EVENT_OPTIONS_CHANGED);
    onEvent(VEK_CLIENT_EVENT_STATE_CHANGED);
    return err;
}

void VekClient::terminateClient() {
    terminateThread();
    wxMutexLocker lock(m_mutex);
    vek_client_delete(m_client);
    m_client = nullptr;
}

// --- Main thread ------------------------------------------------------------------------------

vel_error_t VekClient::process__locked() {
    {
        wxMutexLocker lock(m_mutex);
        if (m_client == nullptr) {
            m_processingNeeded = 0;
            return VEL_ERR_SUCCESS;
        }
        // A requested pass returns its result without a look at the connection state; only a call
        // that finds the flag clear can go on to the shut-down below.
        if (m_processingNeeded != 0) {
            m_processingNeeded = 0;
            return vek_client_process(m_client, nullptr);
        }
        if (vek_client_get_connection_state(m_client) != VEK_CONNECTION_STATE_NONE) {
            return VEL_ERR_SUCCESS;
        }
    }
    // The link is in its final state: no watcher is needed. The lock is not
    // held here, since the watcher may be waiting for it as it is stopped.
    terminateThread();
    {
        wxMutexLocker lock(m_mutex);
        (void)vek_client_disconnect(m_client);  // nothing is pending in the final state
    }
    onEvent(VEK_CLIENT_EVENT_OPTIONS_CHANGED);
    onEvent(VEK_CLIENT_EVENT_STATE_CHANGED);
    return VEL_ERR_SUCCESS;
}

vel_error_t VekClient::processSocketEvent(wxThreadEvent& event) {
    VekClient* client = event.GetPayload<VekClient*>();
    return client != nullptr ? client->process__locked() : VEL_ERR_SUCCESS;
}

void VekClient::s_onEvent(vek_client* client, vek_client_event_t event) {
    auto* self = static_cast<VekClient*>(vek_client_get_context(client));
    if (self != nullptr) {
        self->onEvent(event);
    }
}

// Runs under the mutex when the module calls it from a pass, and without it when disconnect calls
// it. Models are refreshed first, so listeners read the new texts; an event with no case here
// still reaches them.
void VekClient::onEvent(vek_client_event_t event) {
    switch (event) {
        case VEK_CLIENT_EVENT_REQUEST_COMPLETED:
        case VEK_CLIENT_EVENT_STATE_CHANGED:
            if (m_state != nullptr) {
                m_state->setState(vek_client_get_system_options(m_client),
                                  vek_client_get_system_state(m_client));
            }
            break;
        case VEK_CLIENT_EVENT_INFO_CHANGED:
            if (m_info != nullptr) {
                m_info->setInfo(vek_client_get_system_info(m_client));
            }
            break;
        case VEK_CLIENT_EVENT_OPTIONS_CHANGED:
            if (m_options != nullptr) {
                m_options->setOptions(vek_client_get_system_options(m_client));
            }
            break;
        case VEK_CLIENT_EVENT_NAME_CHANGED:
            vek_wxString_from_string(m_deviceName, vek_client_get_name(m_client));
            break;
        default:
            break;
    }
    // A listener may remove itself (or another) while it is told.
    const std::vector<VekClientListener*> listeners = m_listeners;
    for (VekClientListener* l : listeners) {
        // With A, B and C registered, if A removes B, the copy still holds B but this search
        // misses it, and C is told as usual. A listener added meanwhile hears only later events.
        if (std::find(m_listeners.begin(), m_listeners.end(), l) != m_listeners.end()) {
            l->update(event);
        }
    }
}

vek_connection_state_t VekClient::getConnectionState() const {
    return vek_client_get_connection_state(m_client);
}

VekInfo* VekClient::getSystemInfo() const {
    return vek_client_has_system_info(m_client) ? m_info : nullptr;
}
VekOptions* VekClient::getSystemOptions() const {
    return vek_client_has_system_options(m_client) ? m_options : nullptr;
}
VekState* VekClient::getSystemState() const {
    return vek_client_has_system_state(m_client) ? m_state : nullptr;
}
wxString VekClient::getSystemDeviceName() const {
    return vek_client_has_name(m_client) ? m_deviceName : wxString("ERROR");
}
bool VekClient::hasPendingRequest() const { return vek_client_has_pending_request(m_client); }

void VekClient::cancelRequest() {
    wxMutexLocker lock(m_mutex);
    vek_client_cancel_request(m_client);
}

uint16_t VekClient::getLastReplyStatus() const {
    return vek_client_get_last_reply_status(m_client);
}

vel_error_t VekClient::setSystemConfig(const VekConfig* config) {
    if (config == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    vek_config* record = vek_config_new();
    if (record == nullptr) {
        return VEL_ERR_NOMEMORY;
    }
    vel_error_t err = VEL_ERR_INVALIDDATA;
    if (config->getConfig(vek_client_get_system_options(m_client), record)) {
        // A send moves the times the watcher reads.
        wxMutexLocker lock(m_mutex);
        err = vek_client_set_system_config(m_client, record);
    }
    vek_config_delete(record);
    return err;
}

vel_error_t VekClient::setName(const char* name) {
    if (name == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    // The mutex does not nest: requests take it themselves, so a listener told during a pass,
    // which already holds it, must not send one from its update.
    wxMutexLocker lock(m_mutex);
    return vek_client_set_name(m_client, name);
}

vel_error_t VekClient::doThrottleAction(uint16_t code) {
    if (code == 0) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    wxMutexLocker lock(m_mutex);
    return vek_client_do_throttle_action(m_client, code);
}

vel_error_t VekClient::clearSystemError() {
    wxMutexLocker lock(m_mutex);
    return vek_client_clear_system_error(m_client);
}

vel_error_t VekClient::clearDomainCredentials() {
    wxMutexLocker lock(m_mutex);
    return vek_client_clear_domain_credentials(m_client);
}

// Duplicates are kept: a listener added twice is told twice, and each removeListener takes out one
// entry.
void VekClient::addListener(VekClientListener* listener) {
    if (listener != nullptr) {
        m_listeners.push_back(listener);
    }
}

void VekClient::removeListener(VekClientListener* listener) {
    const auto at = std::find(m_listeners.begin(), m_listeners.end(), listener);
    if (at != m_listeners.end()) {
        m_listeners.erase(at);
    }
}

void VekClient::updateData() {
    const vek_options* options = vek_client_get_system_options(m_client);
    if (m_info != nullptr) {
        m_info->setInfo(vek_client_get_system_info(m_client));
    }
    if (m_options != nullptr) {
        m_options->setOptions(options);
    }
    if (m_state != nullptr) {
        m_state->setState(options, vek_client_get_system_state(m_client));
    }
    vek_wxString_from_string(m_deviceName, vek_client_get_name(m_client));
}

// --- Waiting ----------------------------------------------------------------------------------

vel_error_t VekClient::pass(const vel_utime& bound) {
    vel_utime wait = bound;
    vel_utime next{};
    vel_socket_t socket = VEL_SOCKET_INVALID;
    {
        wxMutexLocker lock(m_mutex);
        if (m_client == nullptr) {
            return VEL_ERR_INVALIDSTATE;
        }
        (void)vek_client_get_next_action_time(m_client, &next);
        socket = vek_client_get_socket(m_client);
    }
    // The nearer limit wins: with a bound of 1 s and an action due in 0.3 s the wait is 0.3 s, and
    // an action already due makes it zero.
    if (!vel_utime_is_zero(next)) {
        wait = min(wait, until(next, now()));
    }
    (void)vel_socket_wait_for_read(socket, &wait);  // readable or not, the pass decides
    // m_processingNeeded stays as it is: if the watcher posted meanwhile, its event is still
    // queued and brings one more pass later.
    wxMutexLocker lock(m_mutex);
    return vek_client_process(m_client, nullptr);
}

vel_error_t VekClient::processSocket(const vel_utime& timeout) { return pass(timeout); }

vel_error_t VekClient::waitFor(const vel_utime& timeout, const std::function<bool()>& condition,
                               const std::function<void(const vel_utime&)>& progress) {
    const vel_utime start = now();
    const vel_utime end = vel_utime_add(start, timeout);
    for (;;) {
        // Tested before the clock, so a condition that already holds succeeds even with a zero
        // timeout, while an unmet one then gives TIMEDOUT without a single pass.
        if (condition()) {
            return VEL_ERR_SUCCESS;
        }
        const vel_utime at = now();
        if (!vel_utime_lt(at, end)) {
            return VEL_ERR_TIMEDOUT;
        }
        vel_utime bound = until(end, at);
        if (progress) {
            // If nothing arrives, a timeout of 2.5 s is split into waits of at most 1 s, 1 s and
            // 0.5 s; without a progress function the first may take all 2.5 s.
            bound = min(bound, vel_utime{1, 0});
        }
        const vel_error_t err = pass(bound);
        // A pass that timed out does not end the wait. Any other error does, even if that same
        // pass fulfilled the condition.
        if (err != VEL_ERR_SUCCESS && err != VEL_ERR_TIMEDOUT) {
            return err;
        }
        if (progress && !condition()) {
            progress(vel_utime_sub(now(), start));
        }
    }
}

vel_error_t VekClient::waitForConnectionState(vek_connection_state_t state,
                                              const vel_utime& timeout) {
    return waitFor(timeout, [&] { return getConnectionState() == state; });
}

// Success says only that no request is pending, not that the service accepted it;
// getLastReplyStatus gives the status of its answer.
vel_error_t VekClient::waitForPendingRequest(const vel_utime& timeout) {
    return waitFor(timeout, [&] { return !hasPendingRequest(); });
}
