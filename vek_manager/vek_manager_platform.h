// The audio path's platform layer: the manager's hands on the machine. It
// starts, stops and updates the audio path (the sound-card driver through
// the assistant bridge, the three companion programs of
// vek_manager_children.h, and the engine through the bridge's process
// supervision), holds the machine-wide running lock, restarts ended
// companion programs, restarts the driver when its side reconnects or the
// engine stops, and keeps the one-second interface statistics.
//
// States: ALLOCATED -> READY (init) -> STARTING (start) -> RUNNING (once
// everything is launched; nothing is waited for beyond the driver's answer)
// -> STOPPING (stop, or a failed start or update) -> READY (when no
// companion program has a process left) -> ALLOCATED (terminate).
//
// Start and update: driver, control-and-monitoring server, PTP program,
// engine controller, engine; the first failure becomes the system error
// (0x200 driver, 0x600/0x601 server, 0x300/0x301 PTP, 0x400/0x401
// controller, 0x700 engine; the x01 codes for a missing program), and the
// path is taken down again. An update stops the driver and the engine,
// starts them again with the new configuration and restarts the engine
// controller: the old controller has ended and its keepalive tag is gone
// before the new one is launched.
//
// Companion programs: the child-exit signal only raises a flag; a poll
// event reaps them once per loop pass, and while the path runs each ended
// one is launched again 10 s after it ended, in the order PTP program,
// engine controller, control-and-monitoring server. Terminating signals the
// programs that are left and waits for them, at most a few seconds before
// it kills them.
//
// The running lock is the file "ComVelmorinPelixRunning" in the service's
// run folder (vek_manager_platform_get_run_path), a folder only the service
// may write to; another program that holds it keeps this one from running.
//
// The layer is given what it works with: the context at init (runtime,
// keepalive server, log settings, the report callback) and the audio path's
// configuration at each start and update; it reads nothing of the manager.
//
// Ownership: the manager owns the layer (made through the parts table); the
// layer owns the bridge, the records of its companion programs and their
// processes, the lock's descriptor and the counter source. Threads: the
// service's loop thread only; the bridge calls back there too.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "pelix_common/pelix_ids.h"
#include "platform/vel_event_loop.h"
#include "talvern/management/if_counters.h"
#include "vek_manager/assistant/vek_assistant.h"
#include "vek_manager/vek_manager_children.h"
#include "vek_manager/vek_manager_parts.h"

constexpr const char* VEK_RUNNING_LOCK_FILE = "ComVelmorinPelixRunning";
constexpr const char* VEK_DRIVER_DEVICE_NAME = "Quillane";
constexpr const char* VEK_DRIVER_DEVICE_UID = "VELMORIN-VEK-UID";
constexpr uint32_t VEK_DRIVER_SAMPLES_PER_BUFFER = 16384;
constexpr uint32_t VEK_DEFAULT_LATENCY_MS = 10;

// What may differ from the service's own choices (tests).
struct vek_manager_platform_options {
    // Where the interface counters come from; the system's when empty.
    std::function<std::unique_ptr<Talvern::Management::IfCounterSource>()> counters;
    // How long an ended companion program waits for its restart.
    vel_utime restart_delay{10, 0};
    // How long terminating (and an engine-controller restart) waits for a
    // signalled program before it kills it.
    vel_utime stop_wait{3, 0};
};

// The interface statistics of the last sample.
struct vek_platform_stats {
    bool valid;
    uint32_t interface_index;
    uint64_t last_rx_bytes;
    uint32_t rx_rate;  // bytes per second
    uint32_t rx_errors;
    uint64_t last_tx_bytes;
    uint32_t tx_rate;
    uint32_t tx_errors;
    uint64_t last_sample_ms;  // wall clock
};

class vek_manager_platform final : public vek_platform_layer {
  public:
    vek_manager_platform(vel_env* env, const vek_manager_platform_options& options);
    ~vek_manager_platform() override;
    vek_manager_platform(const vek_manager_platform&) = delete;
    vek_manager_platform& operator=(const vek_manager_platform&) = delete;

    vel_error_t init(const vek_platform_context& context) override;
    vel_error_t terminate() override;
    const vek_platform_info& info() const override { return info_; }
    vek_platform_state state() const override { return state_; }
    uint16_t system_error() const override { return error_; }
    vel_error_t start_vek(const vek_audio_path_config& path) override;
    vel_error_t stop_vek() override;
    vel_error_t update_vek(const vek_audio_path_config& path) override;
    void set_path_config(const vek_audio_path_config& path) override { path_ = path; }
    vel_error_t acquire_pelix_lock() override;
    void release_pelix_lock() override;
    void set_manager_iid(const vek_config& config) override;
    void on_networks_changed() override {}
    vel_error_t update_stats(uint32_t interface_index) override;
    vel_error_t get_network_utilisation(uint32_t interface_index, uint32_t* tx_rate,
                                        uint32_t* rx_rate, uint32_t* tx_errors,
                                        uint32_t* rx_errors) override;
    vel_utime retry_timeout() const override { return vel_utime{3, 0}; }
    vel_error_t stop_process_ulka() override;
    bool path_ended() const override;

    // What the tests look at.
    const vek_child& child(vek_child_kind kind) const { return children_[kind]; }
    const pelix_instance_id& instance_id() const { return iid_; }
    const vek_platform_stats& stats() const { return stats_; }
    bool lock_held() const { return lock_fd_ >= 0; }
    bool restart_pending() const { return restart_pending_; }
    void os_version(uint8_t* major, uint8_t* minor, uint16_t* third) const;
    vek_assistant* assistant() const { return assistant_; }

  private:
    static void on_signal_poll(int cause, vel_poll_event* poll);
    static void on_driver_status_changed(void* user);
    static void on_process_state_changed(void* user);
    static void on_restart_postproc(int cause, vel_event_loop* loop, uint32_t handle, void* user);

    _vel_log* log() const;
    vel_error_t take_down(bool manager_alive);
    void notify();
    void check_state();
    void handle_child_exits();
    void restart_due_children();

    bool assistant_available(const char* caller) const;
    uint32_t latency_ms() const;
    vel_error_t assistant_driver_start();
    void assistant_driver_stop();
    vel_error_t assistant_process_start();
    void assistant_process_stop();
    vel_interface_identifier_t interface_id() const;

    vel_error_t launch(vek_child_kind kind);
    vel_error_t launch_or_report(vek_child_kind kind);
    vel_error_t restart_ulka();
    size_t running_children() const;
    void signal_children();
    void release_keepalive_tags();
    // Takes the path down (STOPPING until the companions are gone) with
    // the system error as it stands; fail stores the error first.
    void stop_path();
    vel_error_t fail(vel_error_t err, uint16_t system_error);
    void stop_children_for_good();
    void queue_driver_restart(uint32_t request);
    void restart_driver();

    vel_env* env_;
    vek_manager_platform_options options_;
    vek_platform_context context_{};
    vek_audio_path_config path_{};
    uint8_t os_major_ = 0;
    uint8_t os_minor_ = 0;
    uint16_t os_third_ = 0;
    vek_platform_info info_{};
    bool notify_ = false;
    vek_platform_state state_ = VEK_PLATFORM_ALLOCATED;
    uint16_t error_ = 0;
    vel_poll_event* signal_poll_ = nullptr;
    bool signal_installed_ = false;
    vek_child children_[VEK_CHILD_COUNT]{};
    bool restart_pending_ = false;
    int lock_fd_ = -1;
    uint16_t next_tag_ = 1;
    vek_platform_stats stats_{};
    std::unique_ptr<Talvern::Management::IfCounterSource> counters_;
    int32_t pid_ = 0;
    pelix_instance_id iid_{};
    vek_assistant* assistant_ = nullptr;
    uint32_t postproc_ = 0;  // non-zero while a driver restart is queued
    uint32_t restart_requests_ = 0;
};

// Bits of the driver restart's requests.
enum : uint32_t {
    VEK_RESTART_DRIVER_RECONNECTED = 1,
    VEK_RESTART_ENGINE_STOPPED = 2,
};

vek_part_factory<vek_platform_layer> vek_manager_platform_factory(
    const vek_manager_platform_options& options = {});

// What the publisher reports the platform cannot measure: NOTSUPPORTED.
vel_error_t vek_manager_platform_get_rxflow_max_latency();
vel_error_t vek_manager_platform_get_signal_presence();
vel_error_t vek_manager_platform_get_timer_accuracy();
vel_error_t vek_manager_platform_get_rxflow_late_packets();
// The monitoring kinds the publisher offers: 31.
uint32_t vek_manager_platform_tervo_monitoring_flags();
