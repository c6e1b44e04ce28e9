// The GUI control server's request path: a fresh manager per input, with its
// real settings link on 127.0.0.1 and a stand-in audio path that always
// starts, takes a run of datagrams from two settings windows over real
// loopback sockets. Records of {flags, u16 length, datagram}: flag 1 sends
// from the second window, flag 2 then lets the update timer send every
// pending event, flag 4 toggles sleeping. The service's folders lie in a
// temporary root, so that clearing the domain credentials touches nothing
// of the machine's.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/vel_env.h"
#include "platform/vel_log.h"
#include "platform/vel_power_source.h"
#include "vek_manager/vek_manager.h"
#include "vek_manager/vek_server.h"

namespace {

class running_platform final : public vek_platform_layer {
  public:
    running_platform() { vek_platform_info_init(&info_); }
    vel_error_t init(const vek_platform_context&) override {
        state_ = VEK_PLATFORM_READY;
        return VEL_ERR_SUCCESS;
    }
    vel_error_t terminate() override {
        state_ = VEK_PLATFORM_ALLOCATED;
        return VEL_ERR_SUCCESS;
    }
    const vek_platform_info& info() const override { return info_; }
    vek_platform_state state() const override { return state_; }
    uint16_t system_error() const override { return 0; }
    vel_error_t start_vek(const vek_audio_path_config&) override {
        state_ = VEK_PLATFORM_RUNNING;
        return VEL_ERR_SUCCESS;
    }
    vel_error_t stop_vek() override {
        state_ = VEK_PLATFORM_READY;
        return VEL_ERR_SUCCESS;
    }
    vel_error_t update_vek(const vek_audio_path_config&) override { return VEL_ERR_SUCCESS; }
    void set_path_config(const vek_audio_path_config&) override {}
    vel_error_t acquire_pelix_lock() override { return VEL_ERR_SUCCESS; }
    void release_pelix_lock() override {}
    void set_manager_iid(const vek_config&) override {}
    void on_networks_changed() override {}
    vel_error_t update_stats(uint32_t) override { return VEL_ERR_SUCCESS; }
    vel_utime retry_timeout() const override { return vel_utime{3, 0}; }
    vel_error_t stop_process_ulka() override { return VEL_ERR_SUCCESS; }

  private:
    vek_platform_info info_{};
    vek_platform_state state_ = VEK_PLATFORM_ALLOCATED;
};

// One wired interface, eth0 at 02:00:00:00:00:0a, up.
class one_interface final : public vek_interface_source {
  public:
    vel_error_t list(vel_env*, std::vector<vel_interface>* out) override {
        vel_interface i{};
        std::snprintf(i.name, sizeof i.name, "eth0");
        i.index = 2;
        i.kind = VEL_INTERFACE_KIND_WIRED;
        const uint8_t mac[6] = {0x02, 0, 0, 0, 0, 0x0A};
        std::memcpy(i.hardware_address, mac, sizeof mac);
        i.up = 1;
        i.link_speed = 1000;
        vel_sockaddr_init(&i.address, VEL_AF_INET, "10.0.0.5", 0);
        vel_sockaddr_init(&i.netmask, VEL_AF_INET, "255.255.255.0", 0);
        out->assign(1, i);
        return VEL_ERR_SUCCESS;
    }
};

vel_socket_t bound_socket(vel_sockaddr* name) {
    vel_socket_t s = VEL_SOCKET_INVALID;
    vel_sockaddr address{};
    vel_sockaddr_init(&address, VEL_AF_INET, "127.0.0.1", 0);
    if (vel_socket_bind_datagram(&s, &address) == VEL_ERR_SUCCESS) {
        vel_socket_set_blocking(s, 0);
        vel_socket_get_name(s, name);
    }
    return s;
}

void drain(vel_socket_t s) {
    uint8_t buffer[2048];
    size_t length = sizeof buffer;
    while (vel_socket_recv(s, buffer, &length) == VEL_ERR_SUCCESS) {
        length = sizeof buffer;
    }
}

// What lives across inputs: the folders, the log sink, the sockets of the
// windows and of the routing listener's stand-in.
struct Rig {
    std::string root;
    FILE* sink = nullptr;
    vel_socket_t windows[2] = {VEL_SOCKET_INVALID, VEL_SOCKET_INVALID};
    vel_socket_t relabel = VEL_SOCKET_INVALID;
    vel_sockaddr relabel_address{};

    Rig() {
        char folder[] = "/tmp/vek_fuzz_gui_XXXXXX";
        if (mkdtemp(folder) != nullptr) {
            root = folder;
            vek_manager_set_root(folder);
        }
        sink = std::fopen("/dev/null", "w");
        vel_sockaddr unused{};
        windows[0] = bound_socket(&unused);
        windows[1] = bound_socket(&unused);
        relabel = bound_socket(&relabel_address);
    }
    bool ok() const {
        return !root.empty() && sink != nullptr && vel_socket_is_valid(windows[0]) &&
               vel_socket_is_valid(windows[1]) && vel_socket_is_valid(relabel);
    }
};

struct Service {
    vel_env* env = nullptr;
    vek_manager* manager = nullptr;
    vek_server* server = nullptr;
    vel_sockaddr address{};

    ~Service() {
        vek_manager_delete(manager);
        if (env != nullptr) {
            vel_env_delete(env);
        }
    }

    bool start(const Rig& rig) {
        if (vel_env_new(VEL_ENV_OWNS_LOG | VEL_ENV_OWNS_EVENT_LOOP, &env) != VEL_ERR_SUCCESS) {
            env = nullptr;
            return false;
        }
        // Every log line is formatted, as a debug log would have it.
        vel_log_set_stream(env->log, rig.sink);
        vel_log_set_threshold(env->log, VEL_LOG_SINK_STREAM, VEL_LOGLEVEL_VERBOSE);
        vek_manager_parts parts = vek_manager_default_parts();
        parts.platform = [](vek_manager*, std::unique_ptr<vek_platform_layer>* out) {
            out->reset(new running_platform());
            return VEL_ERR_SUCCESS;
        };
        parts.gui_server = [this](vek_manager* m, std::unique_ptr<vek_gui_server>* out) {
            server = vek_server_new(vek_manager_get_env(m), m);
            if (server == nullptr) {
                return VEL_ERR_NOMEMORY;
            }
            out->reset(new vek_server_part(server));
            return VEL_ERR_SUCCESS;
        };
        // No lock server: it would bind the host's port 8002 whenever the card starts.
        parts.domain_shim = nullptr;
        parts.power_source = [](_vel_log*) { return std::make_unique<vel_power_source_null>(); };
        parts.interfaces = std::make_shared<one_interface>();
        parts.interface_attempts = 1;
        parts.relabel_host = "127.0.0.1";
        parts.relabel_service = std::to_string(vel_sockaddr_port(&rig.relabel_address));
        vek_manager_config settings{};
        vek_manager_config_init_defaults(&settings);
        settings.save_settings = 0;
        settings.monitoring = 0;
        vel_sockaddr_init(&settings.server_address, VEL_AF_INET, "127.0.0.1", 0);
        return vek_manager_new_with_parts(env, parts, &manager) == VEL_ERR_SUCCESS &&
               vek_manager_initialise(manager, &settings) == VEL_ERR_SUCCESS &&
               vek_manager_start(manager) == VEL_ERR_SUCCESS &&
               vek_server_get_address(server, &address) == VEL_ERR_SUCCESS;
    }

    void step() {
        const vel_utime none{0, 0};
        vek_manager_step(manager, &none);
    }
    // The update timer sends one event per 1 ms firing; a client table of
    // 16 holds at most 48 pending events.
    void settle() {
        const vel_utime pass{0, 1000};
        for (int i = 0; i < 64 && vek_server_update_timer_running(server); ++i) {
            vek_manager_step(manager, &pass);
        }
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Rig rig;
    if (!rig.ok()) {
        return 0;
    }
    Service service;
    if (!service.start(rig)) {
        return 0;
    }
    bool sleeping = false;
    size_t at = 0;
    while (at + 3 <= size) {
        const uint8_t flags = data[at];
        size_t length = static_cast<size_t>(data[at + 1]) << 8 | data[at + 2];
        at += 3;
        if (length > size - at) {
            length = size - at;
        }
        if ((flags & 4) != 0) {
            sleeping = !sleeping;
            vek_server_set_sleeping(service.server, sleeping);
        }
        size_t sent = length;
        // The socket is non-blocking and the datagram reaches the server's
        // receive queue before sendto returns, so one step serves it.
        if (vel_socket_sendto(rig.windows[flags & 1], data + at, &sent, &service.address) ==
            VEL_ERR_SUCCESS) {
            service.step();
        }
        if ((flags & 2) != 0) {
            service.settle();
        }
        drain(rig.windows[0]);
        drain(rig.windows[1]);
        at += length;
    }
    service.settle();
    drain(rig.windows[0]);
    drain(rig.windows[1]);
    drain(rig.relabel);
    return 0;
}
