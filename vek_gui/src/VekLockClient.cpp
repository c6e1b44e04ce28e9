#include "vek_gui/src/VekLockClient.h"

#include <sodium.h>

#include "garvel_pdp/device/lock_server_key.h"
#include "platform/vel_log.h"

wxDEFINE_EVENT(wxEVT_VEK_LOCK_CLIENT_OP_COMPLETE, LockClientOpCompleteEvent);
wxIMPLEMENT_DYNAMIC_CLASS(LockClientOpCompleteEvent, wxEvent);

LockClientOpCompleteEvent::LockClientOpCompleteEvent(wxEventType type, int id,
                                                     uint32_t operation_result, uint32_t lock_error)
    : wxEvent(id, type), lock_error_(lock_error), operation_result_(operation_result) {}

// A joinable thread: the client waits for it and deletes it.
class VekLockClientThread : public wxThread {
  public:
    explicit VekLockClientThread(VekLockClient* owner)
        : wxThread(wxTHREAD_JOINABLE), owner_(owner) {}

  protected:
    ExitCode Entry() override {
        owner_->threadMethod();
        return nullptr;
    }

  private:
    VekLockClient* owner_;
};

namespace {

void s_status_cb(void* user, const char* server_address, uint16_t status, uint16_t lock_state) {
    static_cast<VekLockClient*>(user)->OnStatus(server_address, status, lock_state);
}

void wipe(std::string* text) {
    if (!text->empty()) {
        sodium_memzero(text->data(), text->size());
    }
    text->clear();
}

}  // namespace

VekLockClient::VekLockClient(VekFactory* factory, vel_env* env, const std::string& key_path)
    : factory_(factory), env_(env) {
    _vel_log* log = env != nullptr ? env->log : nullptr;
    if (lock_client_new_polling(this, &client_, env) != VEL_ERR_SUCCESS) {
        client_ = nullptr;  // every operation refuses: the client says why in the log
        return;
    }
    (void)lock_client_set_status_fn(client_, s_status_cb);  // cannot fail on a client
    char path[1024];
    lock_key key{};
    vel_error_t err =
        key_path.empty() ? lock_key_path(nullptr, path, sizeof path) : VEL_ERR_SUCCESS;
    if (err == VEL_ERR_SUCCESS) {
        err = lock_key_load(key_path.empty() ? path : key_path.c_str(), &key);
    }
    if (err == VEL_ERR_SUCCESS) {
        (void)lock_client_set_sealing_key(client_, &key);
    } else {
        vel_log(log, VEL_LOGLEVEL_ERROR, "%s: no lock key: %s\n", "VekLockClient",
                vel_error_get_name(err));
    }
    lock_key_wipe(&key);
}

VekLockClient::~VekLockClient() {
    terminateRequest();
    (void)lock_client_delete(client_);  // idle now: freed at once
    wipe(&pin_);
    wipe(&confirmation_);
}

vel_error_t VekLockClient::lockDevice(const wxString& pin, const wxString& confirmation) {
    if (thread_ != nullptr) {
        return VEL_ERR_INVALIDSTATE;
    }
    pin_ = pin.utf8_string();
    confirmation_ = confirmation.utf8_string();
    return start(OPERATION_LOCK);
}

vel_error_t VekLockClient::unlockDevice() {
    if (thread_ != nullptr) {
        return VEL_ERR_INVALIDSTATE;
    }
    return start(OPERATION_UNLOCK);
}

vel_error_t VekLockClient::start(uint32_t kind) {
    if (client_ == nullptr) {
        return VEL_ERR_NOTINITIALISED;
    }
    kind_ = kind;
    {
        std::lock_guard<std::mutex> lock(post_mutex_);
        stop_asked_ = false;
    }
    thread_ = new VekLockClientThread(this);
    if (thread_->Run() != wxTHREAD_NO_ERROR) {
        delete thread_;
        thread_ = nullptr;
        return VEL_ERR_SYSTEM;
    }
    return VEL_ERR_SUCCESS;
}

void VekLockClient::terminateRequest() {
    if (thread_ == nullptr) {
        return;
    }
    {
        // From here on the worker posts nothing and a running exchange ends
        // at its next wake-up: the frame may be on its way out (its close
        // stops the operation).
        std::lock_guard<std::mutex> lock(post_mutex_);
        stop_asked_ = true;
    }
    // Wait in every state: Delete joins no thread that ended just before it,
    // which would stay unjoined with its stack.
    thread_->Wait(wxTHREAD_WAIT_BLOCK);
    delete thread_;
    thread_ = nullptr;
}

void VekLockClient::setFrame(VekLockClientFrame* frame) {
    if (thread_ == nullptr) {
        frame_ = frame;
    }
}

void VekLockClient::OnStatus(const char* server_address, uint16_t status, uint16_t lock_state) {
    (void)server_address;
    (void)lock_state;  // the lock state reaches the window with the service's state
    run_.done = 1;
    run_.lock_error = status;
}

void VekLockClient::threadMethod() {
    bool stopped = false;
    const vel_error_t result = lock_client_run_operation(
        client_, kind_, pin_.c_str(), confirmation_.c_str(), &run_,
        [this] {
            std::lock_guard<std::mutex> lock(post_mutex_);
            return stop_asked_;
        },
        &stopped);
    wipe(&pin_);
    wipe(&confirmation_);
    // An operation that ended at the wake-up after a stop was asked tells no
    // one either: the check and the post are one step against the stop.
    std::lock_guard<std::mutex> lock(post_mutex_);
    if (stopped || stop_asked_ || frame_ == nullptr) {
        return;
    }
    frame_->fireLockClientOpCompleteEvent(run_.done != 0 ? VEL_ERR_SUCCESS : result,
                                          run_.done != 0 ? run_.lock_error : 0);
}
