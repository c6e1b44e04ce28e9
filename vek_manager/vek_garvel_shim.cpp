#include "vek_manager/vek_garvel_shim.h"

#include <cstdio>
#include <new>

#include "garvel_pdp/device/lock_server.h"
#include "platform/vel_handle.h"
#include "platform/vel_log.h"
#include "vek_manager/vek_manager.h"
#include "vek_manager/vek_manager_config.h"

namespace {

const char* status_text(uint32_t locked) {
    return locked != 0 ? "Locked" : "Unlocked";
}

class garvel_shim final : public vek_domain_shim {
  public:
    garvel_shim(vek_manager* manager, vek_garvel_shim_settings settings)
        : env_(vek_manager_get_env(manager)), settings_(std::move(settings)) {}

    vel_error_t start(const vek_domain_start& input, vek_domain_event_fn on_event) override {
        constexpr const char* fn = "vek_garvel_shim_init";
        vel_log(log(), VEL_LOGLEVEL_DEBUG, "%s: Starts\n", fn);
        if (server_) {
            return VEL_ERR_INVALIDSTATE;
        }
        on_event_ = std::move(on_event);
        if (input.locked == 0 || input.pin_record == nullptr) {
            vel_log(log(), VEL_LOGLEVEL_ERROR, "%s: Error loading stored pin.\n", fn);
        }
        lock_key key{};
        vel_error_t err = load_key(&key);
        if (err == VEL_ERR_SUCCESS) {
            err = lock_server_new(this, server_.out(), env_);
        }
        if (err == VEL_ERR_SUCCESS) {
            (void)lock_server_set_lock_fn(server_.get(), update_lock);  // cannot fail on a server
            (void)lock_server_set_sealing_key(server_.get(), &key);
            err = lock_server_init(server_.get(), input.locked != 0 ? input.pin_record : nullptr,
                                   input.locked != 0 ? input.pin_record_length : 0);
        }
        lock_key_wipe(&key);
        if (err != VEL_ERR_SUCCESS) {
            vel_log(log(), VEL_LOGLEVEL_ERROR, "%s: Error init lock_server\n", fn);
            server_.reset();
            return err;
        }
        lock_status_ = lock_server_get_lock_status(server_.get());
        std::printf("Device status is %s\n", status_text(lock_status_));
        std::fflush(stdout);
        return VEL_ERR_SUCCESS;
    }

    uint32_t lock_status() const override { return lock_status_; }
    uint32_t enrolled_status() const override { return 0; }
    uint32_t connected_status() const override { return 0; }
    uint32_t kvr_ip_address() const override { return 0; }
    const char* kvr_hostname() const override { return ""; }
    const char* kvr_domain_name() const override { return ""; }
    // The name and the network facts are the proxy's; nothing else uses them.
    void set_friendly_name(const char*) override {}
    void on_network_changed() override {}
    void* proxy() const override { return nullptr; }

  private:
    _vel_log* log() const { return env_ != nullptr ? env_->log : nullptr; }

    vel_error_t load_key(lock_key* key) const {
        char path[VEK_PATH_SIZE];
        vel_error_t err = VEL_ERR_SUCCESS;
        if (settings_.key_path.empty()) {
            err = lock_key_path(vek_manager_get_root(), path, sizeof path);
        } else if (settings_.key_path.size() >= sizeof path) {
            err = VEL_ERR_TRUNCATED;
        } else {
            std::snprintf(path, sizeof path, "%s", settings_.key_path.c_str());
        }
        if (err == VEL_ERR_SUCCESS) {
            err = lock_key_load(path, key);
        }
        if (err != VEL_ERR_SUCCESS) {
            vel_log(log(), VEL_LOGLEVEL_ERROR, "%s: no lock key in %s: %s\n",
                    "vek_garvel_shim_init", path, vel_error_get_name(err));
        }
        return err;
    }

    // A client locked or unlocked the device: the manager stores it first.
    static vel_error_t update_lock(lock_server* server,
                                   const lock_server_on_lock_callback_args* args) {
        auto* self = static_cast<garvel_shim*>(lock_server_get_context(server));
        vek_domain_event event;
        event.kind = VEK_DOMAIN_EVENT_LOCK;
        event.locked = lock_server_on_lock_callback_args_get_lock_status(args);
        event.pin_record = lock_server_on_lock_callback_args_get_pin(args);
        event.pin_record_length = lock_server_on_lock_callback_args_get_pin_len(args);
        const vel_error_t err = self->on_event_ ? self->on_event_(event) : VEL_ERR_NOTINITIALISED;
        if (err != VEL_ERR_SUCCESS) {
            return err;
        }
        // The local components hear of the change through the proxy's
        // client, which comes with the proxy.
        self->lock_status_ = event.locked;
        vel_log(self->log(), VEL_LOGLEVEL_NOTICE, "%s: Device status is %s\n",
                "vek_garvel_shim_update_lock", status_text(event.locked));
        return VEL_ERR_SUCCESS;
    }

    vel_env* env_;
    vek_garvel_shim_settings settings_;
    vek_domain_event_fn on_event_;
    vel_handle<lock_server, lock_server_delete> server_;
    uint32_t lock_status_ = 0;
};

}  // namespace

vek_part_factory<vek_domain_shim> vek_garvel_shim_factory(vek_garvel_shim_settings settings) {
    return [settings](vek_manager* manager, std::unique_ptr<vek_domain_shim>* out) {
        out->reset(new (std::nothrow) garvel_shim(manager, settings));
        return *out ? VEL_ERR_SUCCESS : VEL_ERR_NOMEMORY;
    };
}
