// The settings window's device-lock client: one lock or unlock at a time,
// each on a worker thread of its own that drives the lock client
// (garvel_pdp/device/lock_client.h, polling form) towards this computer's
// service and, at the end, tells the main frame through its one posting
// call, fireLockClientOpCompleteEvent, which queues a
// LockClientOpCompleteEvent for the main thread. A lock takes the PIN and
// its confirmation; an unlock is a reset from this computer and needs none.
//
// The sealing key is read once, at construction, from the installed
// configuration (/etc/vek unless another key file is named); without it every
// operation ends with NOTINITIALISED. The application's start-up makes the
// crypto library ready first, with its one call lock_crypto_startup().
//
// Ownership: the application owns the VekLockClient; it owns its lock client
// and its worker thread. The frame is borrowed: its close stops a running
// operation (terminateRequest), after which the worker posts nothing.
// Threads: every method on the main thread; the worker thread touches only
// the lock client and the fields of the running operation, written before
// the operation starts and read by the worker, and it calls
// the frame's posting call, which must only queue.
#pragma once

#include <wx/event.h>
#include <wx/string.h>
#include <wx/thread.h>

#include <cstdint>
#include <mutex>
#include <string>

#include "garvel_pdp/device/lock_client.h"
#include "platform/vel_env.h"
#include "platform/vel_error.h"

// The end of a lock operation: the operation's result (a vel_error_t: 0 when
// the exchange finished) and the lock error (a pdp_lock_error: the server's
// status or the PIN check's code, 0 for none).
class LockClientOpCompleteEvent : public wxEvent {
  public:
    explicit LockClientOpCompleteEvent(wxEventType type = wxEVT_NULL, int id = 0,
                                       uint32_t operation_result = 0, uint32_t lock_error = 0);
    wxEvent* Clone() const override { return new LockClientOpCompleteEvent(*this); }

    uint32_t operationResult() const { return operation_result_; }
    uint32_t lockError() const { return lock_error_; }

  private:
    uint32_t lock_error_;
    uint32_t operation_result_;

    wxDECLARE_DYNAMIC_CLASS(LockClientOpCompleteEvent);
};

wxDECLARE_EVENT(wxEVT_VEK_LOCK_CLIENT_OP_COMPLETE, LockClientOpCompleteEvent);

// What the worker thread tells: the main frame implements it by queueing a
// LockClientOpCompleteEvent to itself (AddPendingEvent); nothing else.
class VekLockClientFrame {
  public:
    virtual ~VekLockClientFrame() = default;
    virtual void fireLockClientOpCompleteEvent(uint32_t operation_result, uint32_t lock_error) = 0;
};

class VekFactory;
class VekLockClientThread;

class VekLockClient {
  public:
    enum : uint32_t {
        OPERATION_LOCK = LOCK_CLIENT_OPERATION_LOCK,
        OPERATION_UNLOCK = LOCK_CLIENT_OPERATION_UNLOCK,
    };

    // key_path empty: the installed configuration's key file.
    VekLockClient(VekFactory* factory, vel_env* env, const std::string& key_path = {});
    ~VekLockClient();
    VekLockClient(const VekLockClient&) = delete;
    VekLockClient& operator=(const VekLockClient&) = delete;

    // INVALIDSTATE while an operation's thread exists, NOTINITIALISED without
    // a lock client, SYSTEM when no thread can start; else 0 and the
    // operation runs.
    vel_error_t lockDevice(const wxString& pin, const wxString& confirmation);
    vel_error_t unlockDevice();
    // Ends the operation's thread (asking a live one to stop and waiting for
    // it) and forgets it: the frame's handler of the completion calls it, and
    // so does its close, after which a stopped operation posts nothing.
    void terminateRequest();
    void setFrame(VekLockClientFrame* frame);  // ignored while an operation's thread exists
    bool isIdle() const { return thread_ == nullptr; }

    // The lock client's status callback: the exchange is done.
    void OnStatus(const char* server_address, uint16_t status, uint16_t lock_state);

  private:
    friend class VekLockClientThread;
    vel_error_t start(uint32_t kind);
    void threadMethod();

    VekLockClientThread* thread_ = nullptr;
    VekLockClientFrame* frame_ = nullptr;
    VekFactory* factory_;
    vel_env* env_;
    uint32_t kind_ = OPERATION_LOCK;
    std::string pin_;
    std::string confirmation_;
    lock_client_run run_;  // done flag and lock error, written by the worker
    lock_client* client_ = nullptr;
    // Set by terminateRequest on the main thread, read by the worker at each
    // wake-up of its exchange and before it posts, both under post_mutex_.
    std::mutex post_mutex_;
    bool stop_asked_ = false;
};
