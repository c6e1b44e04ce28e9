// VekClient: the service client (vek_manager/client/vek_client.h) as the
// settings window uses it. It owns the module, keeps the display models of
// the records the service sent (VekModel.h) up to date, hands each client
// event to its listeners, and turns the window's actions into requests.
//
// All protocol work runs on the main thread. VekClientThread, the watcher,
// only waits for the client's socket to become readable or for its next
// action time (a keepalive, a reconnect, a request's timeout) to come, in
// waits of at most 0.5 s, and then asks the main thread to process by posting
// wxEVT_VEK_CLIENT_SOCKET_READY to the frame; the frame's handler calls
// process__locked. While that pass is outstanding the watcher sleeps in 10 ms
// steps, so it posts at most one event per pass and an idle window costs two
// wake-ups a second.
//
// Set-up and shut-down, in this order: initClient, connect, initThread at
// start; terminateThread, disconnect, terminateClient (or the destructor) at
// the end. terminateThread must come before the socket goes, as the watcher
// waits on it.
//
// Ownership: VekClient owns the module, the models and the watcher; the
// factory and the listeners are borrowed and must outlive it (or be removed).
//
// Threads: the mutex guards the module and the processing-needed flag. The
// watcher takes it only in getSocketInfo__locked and
// setProcessingNeeded__locked; the main thread holds it while it processes
// (process__locked, the waiting helpers: the module's callbacks, and so the
// listeners' updates, run under it) and while it sends a request. Getters and
// the listener list belong to the main thread; what the watcher reads changes
// only under the mutex. A listener must not call process__locked or a
// waiting helper from its update, and nothing modal may run under the lock.
#pragma once

#include <wx/event.h>
#include <wx/string.h>
#include <wx/thread.h>

#include <cstdint>
#include <functional>
#include <vector>

#include "platform/vel_env.h"
#include "platform/vel_error.h"
#include "platform/vel_socket.h"
#include "platform/vel_time.h"
#include "vek_manager/client/vek_client.h"

class VekClient;
class VekClientThread;
class VekConfig;
class VekFactory;
class VekInfo;
class VekOptions;
class VekState;

// Posted by the watcher (from its thread) to the frame: the client wants a
// processing pass on the main thread. The event carries the client that
// posted it (VekClient::processSocketEvent).
wxDECLARE_EVENT(wxEVT_VEK_CLIENT_SOCKET_READY, wxThreadEvent);
// Posts it for that client; safe from any thread.
void vekFireSocketEvent(wxEvtHandler* frame, VekClient* client);

class VekClientListener {
  public:
    virtual ~VekClientListener() = default;
    virtual void update(vek_client_event_t event) = 0;
};

// What the watcher reads in one locked step.
struct vek_client_socket_info_t {
    vek_connection_state_t connection_state;
    vel_socket_t socket;
    vel_utime next_action_time;  // zero: none
    uint32_t processing_needed;
};

constexpr vel_utime TEN_MS{0, 10000};
constexpr vel_utime HALF_SECOND{0, 500000};

class VekClient {
  public:
    explicit VekClient(VekFactory* factory);
    virtual ~VekClient();
    VekClient(const VekClient&) = delete;
    VekClient& operator=(const VekClient&) = delete;

    // The platform makes the module.
    virtual vel_error_t createClient(vel_env* env, vek_client** out) = 0;
    // Refreshes the model the event concerns, then tells every listener in
    // registration order.
    virtual void onEvent(vek_client_event_t event);

    // --- Set-up and shut-down ---------------------------------------------------------------

    // The module's creation error, or NOMEMORY when a model cannot be made
    // (nothing is then left allocated).
    vel_error_t initClient(vel_env* env);
    vel_error_t connect();  // the first Connect goes out at once
    // INVALIDSTATE when a watcher runs; its creation error otherwise.
    vel_error_t initThread(wxEvtHandler* frame);
    void terminateThread();
    // Then events 3 and 4, so every listener refreshes its options and state.
    vel_error_t disconnect();
    void terminateClient();

    // --- Main thread ------------------------------------------------------------------------

    // The frame's handler of wxEVT_VEK_CLIENT_SOCKET_READY: one processing
    // pass when the watcher asked for it. A pass asked for while no module
    // exists only clears the request, so the watcher never stalls on it.
    // When the link has reached its final state (connection state none),
    // the watcher is stopped and the client disconnected instead.
    vel_error_t process__locked();
    // The frame's handler in one call: the pass of the client the event
    // carries. The frame needs no client of its own for it, so an event that
    // comes before the frame knows its client still clears the request, and
    // the watcher, which waits for that, goes on.
    static vel_error_t processSocketEvent(wxThreadEvent& event);

    vek_connection_state_t getConnectionState() const;
    // The models when the module holds that record, else null.
    VekInfo* getSystemInfo() const;
    VekOptions* getSystemOptions() const;
    VekState* getSystemState() const;
    // "ERROR" until the service has sent a name.
    wxString getSystemDeviceName() const;
    bool hasPendingRequest() const;
    // Gives up the request in flight: its answer is dropped and no event
    // tells of it (a window on its way out no longer waits for one).
    void cancelRequest();
    // The status of the service's last answer, a Connect's while not
    // connected (130: its table of settings connections is full); 0 before
    // any.
    uint16_t getLastReplyStatus() const;

    // INVALIDDATA when the configuration does not convert against the
    // options; else the module's result.
    vel_error_t setSystemConfig(const VekConfig* config);
    vel_error_t setName(const char* name);             // INVALIDPARAMETER for null
    vel_error_t doThrottleAction(uint16_t code);       // INVALIDPARAMETER for 0
    vel_error_t clearSystemError();
    vel_error_t clearDomainCredentials();

    void addListener(VekClientListener* listener);
    void removeListener(VekClientListener* listener);  // one not registered: nothing

    void setSleeping(bool sleeping) { m_sleeping = sleeping; }
    bool isSleeping() const { return m_sleeping; }

    // Every model and the device name from the module's records at once.
    void updateData();

    // Run the protocol on the calling thread (the main thread, with the
    // watcher running or not) until something happens or the time passes:
    // TIMEDOUT then; a processing error ends the wait with it.
    vel_error_t processSocket(const vel_utime& timeout);  // one wait, then one pass
    vel_error_t waitForConnectionState(vek_connection_state_t state, const vel_utime& timeout);
    vel_error_t waitForPendingRequest(const vel_utime& timeout);
    // With a progress function, passes of at most 1 s, and the function
    // called with the time elapsed after each pass in which the condition
    // still did not hold.
    vel_error_t waitFor(const vel_utime& timeout, const std::function<bool()>& condition,
                        const std::function<void(const vel_utime&)>& progress = {});

    // --- Watcher ----------------------------------------------------------------------------

    void getSocketInfo__locked(vek_client_socket_info_t* out);
    void setProcessingNeeded__locked(wxEvtHandler* frame);

  private:
    static void s_onEvent(vek_client* client, vek_client_event_t event);
    void deleteModels();
    // One wait on the socket of at most `bound` (less when an action is due
    // sooner), then a pass under the mutex.
    vel_error_t pass(const vel_utime& bound);

    VekClientThread* m_watcher = nullptr;  // main thread only
    std::vector<VekClientListener*> m_listeners;
    VekFactory* m_factory;
    vek_client* m_client = nullptr;
    wxMutex m_mutex;
    uint32_t m_processingNeeded = 0;  // under m_mutex
    VekInfo* m_info = nullptr;
    VekOptions* m_options = nullptr;
    VekConfig* m_config = nullptr;
    VekState* m_state = nullptr;
    wxString m_deviceName;
    bool m_sleeping = false;
};

// The watcher: a joinable thread that waits on the client's socket and the
// next action time and posts to the frame. It touches nothing of the client
// but the two locked operations above, and no window.
class VekClientThread : public wxThread {
  public:
    VekClientThread(VekClient* client, wxEvtHandler* frame)
        : wxThread(wxTHREAD_JOINABLE), m_client(client), m_frame(frame) {}

  protected:
    ExitCode Entry() override;

  private:
    VekClient* m_client;
    wxEvtHandler* m_frame;
};
