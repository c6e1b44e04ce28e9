/*
 * Runs the audio path for the manager: a driver and an engine reached through the assistant, plus
 * three companion programs run as child processes. After init(), start_vek() and stop_vek() move
 * state_ from READY through STARTING to RUNNING and back by way of STOPPING, with check_state()
 * making the moves that wait on children. The event loop drives the rest: child exits arrive
 * through on_signal_poll(), which reaps and relaunches, while assistant callbacks only queue a
 * driver restart. path_ and children_ are shared by all these steps. Also kept here are the
 * running lock and the interface traffic rates.
 */
#include "vek_manager/vek_manager_platform.h"

#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <new>
#include <thread>

#include "platform/vel_log.h"
#include "platform/vel_print.h"
#include "platform/vel_util.h"
#include "vek_manager/base/vek_strings.h"
#include "vek_manager/vek_manager.h"
#include "vek_manager/vek_manager_platform_linux.h"
#include "vek_product_version.h"

namespace TM = Talvern::Management;

namespace {

// The limit is inclusive in both update_stats() and get_network_utilisation(): samples 4999 ms
// apart still give a rate, 5000 ms apart do not.
constexpr uint64_t kStatsMaxAgeMs = 4999;
// What a signalled program is given after SIGKILL before it is given up on.
constexpr vel_utime kKillWait{1, 0};
// Pause between two looks at the children while stop_children_for_good() waits, so that the wait
// does not spin.
constexpr auto kWaitStep = std::chrono::milliseconds(5);

// The order companion programs are signalled in: the engine controller
// first, so that it stops driving the engine before the clock and the
// server it reports to go.
constexpr vek_child_kind kSignalOrder[VEK_CHILD_COUNT] = {VEK_CHILD_ULKA, VEK_CHILD_PTP,
                                                          VEK_CHILD_HALVEX};
// How a failed launch is reported on standard error.
constexpr const char* kLaunchNames[VEK_CHILD_COUNT] = {"ptp", "ulka", "halvex server"};

// The test for "running" used throughout: a child entry counts from its spawn until its pid is
// cleared. Signals are sent only behind this test in most paths, which matters because kill()
// takes a pid of zero or below to mean a group of processes.
bool has_process(const vek_child& child) {
    return child.process.pid > 0;
}

// Saturates instead of truncating, so a rate beyond 32 bits reads as 4294967295 and not as a small
// number.
uint32_t clamp32(uint64_t value) {
    return value > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(value);
}

// Bytes per second between two counter readings; a counter that went back
// (the interface was made anew) gives no rate rather than a wrapped one.
uint32_t rate_of(uint64_t now_bytes, uint64_t last_bytes, uint64_t elapsed_ms) {
    // The elapsed time is the divisor below, so two readings in the same millisecond must leave
    // here.
    if (elapsed_ms == 0 || now_bytes < last_bytes) {
        return 0;
    }
    // The factor 1000 turns bytes per millisecond into bytes per second, and multiplying first
    // keeps the fraction: 3000000 bytes in 2000 ms give 1500000.
    return clamp32((now_bytes - last_bytes) * 1000 / elapsed_ms);
}

const char* description_of(vel_error_t err) {
    const char* text = vel_error_get_description(err);
    return text != nullptr ? text : "?";
}

const char* name_of(vel_error_t err) {
    const char* text = vel_error_get_name(err);
    return text != nullptr ? text : "?";
}

}  // namespace

// Only reads facts and sets up the counter source; no signal handling, polling or child is started
// before init(). A null env is tolerated here and refused there.
vek_manager_platform::vek_manager_platform(vel_env* env,
                                           const vek_manager_platform_options& options)
    : env_(env), options_(options) {
    char now[64] = "";
    vel_utime_ctime(nullptr, now);
    // The log format ends the line itself, so the newline that ctime-style text carries is cut
    // off. Without one, strcspn() returns the length and the write lands on the existing
    // terminator.
    now[std::strcspn(now, "\n")] = '\0';
    vel_log(log(), VEL_LOGLEVEL_CRITICAL, "Quillane Manager Version %s\n", VEK_VERSION_TEXT);
    vel_log(log(), VEL_LOGLEVEL_CRITICAL, "Built: %s %s\n", __DATE__, __TIME__);
    vel_log(log(), VEL_LOGLEVEL_CRITICAL, "Daemon started at: %s\n", now);
    vek_platform_info_init(&info_);
    // A source supplied through the options takes the place of the system's own, so the rates can
    // be fed from elsewhere.
    counters_ = options_.counters ? options_.counters() : TM::makeSystemIfCounterSource();
    if (vek_platform_os_version(&os_major_, &os_minor_, &os_third_) == VEL_ERR_SUCCESS) {
        vel_print(VEL_PRINT_STDOUT, "%s: OSX Version is %u.%u.%u\n", "vek_manager_platform_new",
                  static_cast<unsigned>(os_major_), static_cast<unsigned>(os_minor_),
                  static_cast<unsigned>(os_third_));
    }
    pid_ = static_cast<int32_t>(getpid());
}

// Children are stopped before the assistant is deleted and the lock is released, so another
// instance that obtains the lock does not start while this one is still stopping its programs.
vek_manager_platform::~vek_manager_platform() {
    // The manager's other parts may be gone already: nothing of it is used.
    if (state_ != VEK_PLATFORM_ALLOCATED) {
        take_down(false);
    }
    vek_assistant_delete(assistant_);
    vek_lock_file_release(&lock_fd_);
}

// Usable before init() and from the constructor, where env_ may be null.
_vel_log* vek_manager_platform::log() const {
    return env_ != nullptr ? env_->log : nullptr;
}

// Hands out what the constructor read. The three pointers are written without a check, so none may
// be null.
void vek_manager_platform::os_version(uint8_t* major, uint8_t* minor, uint16_t* third) const {
    *major = os_major_;
    *minor = os_minor_;
    *third = os_third_;
}

// --- Life cycle ---------------------------------------------------------------------------

vel_error_t vek_manager_platform::init(const vek_platform_context& context) {
    if (state_ != VEK_PLATFORM_ALLOCATED) {
        return VEL_ERR_INVALIDSTATE;
    }
    if (env_ == nullptr || env_->event_loop == nullptr || context.runtime == nullptr ||
        context.keepalives == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    vel_error_t err = vel_event_loop_poll_add(env_->event_loop, on_signal_poll, this, &signal_poll_);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    err = vel_osx_child_signal_init();
    if (err != VEL_ERR_SUCCESS) {
        // The poll carries this object's address and would go on calling it, so it must not
        // outlast a failed init().
        vel_poll_event_remove(signal_poll_);
        signal_poll_ = nullptr;
        return err;
    }
    signal_installed_ = true;
    context_ = context;
    error_ = 0;
    state_ = VEK_PLATFORM_READY;
    notify_ = true;

    // terminate() does not delete the assistant, so an init() that follows it reuses the one
    // already made and only configures it again.
    if (assistant_ == nullptr) {
        err = vek_assistant_new(env_, vek_manager_runtime_get_runtime(context_.runtime), this,
                                &assistant_);
        if (err != VEL_ERR_SUCCESS) {
            vel_log(log(), VEL_LOGLEVEL_ERROR, "%s: vek_assistant_new failed\n", "assistant_init");
            return err;
        }
    }
    vek_assistant_config config{};
    vel_strlcpy(config.binaries_folder, vek_manager_platform_get_install_path(),
                sizeof config.binaries_folder);
    vel_strlcpy(config.config_folder, vek_manager_platform_get_preferences_path(),
                sizeof config.config_folder);
    // An empty folder gives the engine no log file: it logs to its standard error.
    if (context_.log_folder_ok != 0) {
        vel_strlcpy(config.log_folder, vek_manager_platform_get_log_path(),
                    sizeof config.log_folder);
    }
    config.log_level = context_.log_level;
    err = vek_assistant_initialise(assistant_, &config);
    if (err != VEL_ERR_SUCCESS) {
        vel_log(log(), VEL_LOGLEVEL_ERROR, "%s: vek_assistant_initialise failed\n",
                "assistant_init");
        return err;
    }
    vek_assistant_driver_set_status_changed_cb(assistant_, on_driver_status_changed);
    vek_assistant_process_set_state_changed_cb(assistant_, on_process_state_changed);
    return VEL_ERR_SUCCESS;
}

vel_error_t vek_manager_platform::terminate() {
    return take_down(true);
}

// Shared by terminate() and the destructor. manager_alive says whether the keepalives object may
// still be touched; when false, the children's tags are left alone. The returned error is solely
// that of restoring the signal handling, and the other steps go on regardless.
vel_error_t vek_manager_platform::take_down(bool manager_alive) {
    // Dropped before the children are stopped, so nothing that happens on the way down calls back
    // into the manager.
    context_.report = nullptr;
    notify_ = false;
    stop_children_for_good();
    if (manager_alive) {
        release_keepalive_tags();
    }
    // Set before the assistant is terminated: its callbacks queue a driver restart only in
    // RUNNING, so one raised from here on queues nothing.
    state_ = VEK_PLATFORM_ALLOCATED;
    // The queued call holds this object's address and must not run once the object may be gone.
    if (postproc_ != 0) {
        vel_event_loop_postproc_remove(env_->event_loop, postproc_, on_restart_postproc, this);
        postproc_ = 0;
    }
    restart_requests_ = 0;
    vek_assistant_terminate(assistant_);
    if (signal_poll_ != nullptr) {
        vel_poll_event_remove(signal_poll_);
        signal_poll_ = nullptr;
    }
    vel_error_t err = VEL_ERR_SUCCESS;
    // Comes after the children have been waited for, since their exits are what the signal
    // reports.
    if (signal_installed_) {
        err = vek_child_signal_restore_default();
        signal_installed_ = false;
    }
    return err;
}

// --- State --------------------------------------------------------------------------------

void vek_manager_platform::notify() {
    if (notify_ && context_.report) {
        vel_print(VEL_PRINT_STDOUT, "notify state = %d\n", static_cast<int>(state_));
        context_.report(vek_platform_report{state_, error_});
    }
}

// Settles a state that was waiting for something. It is called both at the end of the synchronous
// operations and after each reaping, so it must be harmless to call again; in RUNNING and
// ALLOCATED it does nothing.
void vek_manager_platform::check_state() {
    switch (state_) {
        case VEK_PLATFORM_STOPPING:
            // A child still there keeps the state at STOPPING. handle_child_exits() calls again
            // after the next reaping, and the last exit makes it READY.
            if (running_children() > 0) {
                return;
            }
            state_ = VEK_PLATFORM_READY;
            notify();
            break;
        case VEK_PLATFORM_STARTING:
            state_ = VEK_PLATFORM_RUNNING;
            notify();
            break;
        case VEK_PLATFORM_READY:
            // Nothing may run while the path is down.
            signal_children();
            vek_children_reap(children_, VEK_CHILD_COUNT);
            release_keepalive_tags();
            break;
        default:
            break;
    }
}

// Turns a failed start or update into a full stop and passes the error through. error_ is set
// before stop_path() because the READY report that may follow, perhaps only when the last child
// exits, carries it.
vel_error_t vek_manager_platform::fail(vel_error_t err, uint16_t system_error) {
    error_ = system_error;
    stop_path();
    return err;
}

// The state changes first, since restart_due_children() relaunches only in STARTING or RUNNING and
// must not bring back a child that is being stopped. The call does not wait for the children: they
// get SIGTERM, and those still there after one reaping are left to the event loop.
void vek_manager_platform::stop_path() {
    state_ = VEK_PLATFORM_STOPPING;
    signal_children();
    assistant_driver_stop();
    assistant_process_stop();
    vek_children_reap(children_, VEK_CHILD_COUNT);
    release_keepalive_tags();
    // READY only once every companion program has gone; otherwise when the
    // child-exit signal reports the last one.
    check_state();
    notify_ = true;
}

vel_error_t vek_manager_platform::start_vek(const vek_audio_path_config& path) {
    if (state_ != VEK_PLATFORM_READY) {
        return VEL_ERR_INVALIDSTATE;
    }
    // Stored before anything starts, because the driver options, the launch facts and the engine
    // options are all read from path_.
    path_ = path;
    state_ = VEK_PLATFORM_STARTING;
    notify_ = false;
    error_ = 0;
    vel_error_t err = assistant_driver_start();
    if (err != VEL_ERR_SUCCESS) {
        return fail(err, VEK_SYSTEM_ERROR_DRIVER);
    }
    // The reverse of kSignalOrder: the server and the clock are up before the engine controller
    // that depends on them. If PTP fails here, for example, the server already launched gets
    // SIGTERM through fail(), and the state becomes READY once it has been reaped.
    for (vek_child_kind kind : {VEK_CHILD_HALVEX, VEK_CHILD_PTP, VEK_CHILD_ULKA}) {
        err = launch_or_report(kind);
        if (err != VEL_ERR_SUCCESS) {
            return fail(err, vek_child_launch_error(kind, err));
        }
    }
    err = assistant_process_start();
    if (err != VEL_ERR_SUCCESS) {
        return fail(err, VEK_SYSTEM_ERROR_ZAZ);
    }
    // Moves STARTING to RUNNING. With notify_ still false this is not reported; the caller learns
    // it from the return value.
    check_state();
    notify_ = true;
    return VEL_ERR_SUCCESS;
}

// Stopping a path that is down or already stopping counts as success. Success does not mean the
// children have gone: the state may still be STOPPING on return.
vel_error_t vek_manager_platform::stop_vek() {
    vel_print(VEL_PRINT_STDOUT, "processing stop\n");
    if (state_ == VEK_PLATFORM_READY || state_ == VEK_PLATFORM_STOPPING) {
        return VEL_ERR_SUCCESS;
    }
    if (state_ != VEK_PLATFORM_STARTING && state_ != VEK_PLATFORM_RUNNING) {
        return VEL_ERR_INVALIDSTATE;
    }
    notify_ = false;
    error_ = 0;
    stop_path();
    return VEL_ERR_SUCCESS;
}

vel_error_t vek_manager_platform::update_vek(const vek_audio_path_config& path) {
    // Only a running path is updated in place; the manager starts any other.
    if (state_ != VEK_PLATFORM_RUNNING) {
        return VEL_ERR_INVALIDSTATE;
    }
    // Replaces the stored path before the restarts below, which read it. The state stays RUNNING
    // throughout, and notify_ being false is what marks the update as in progress to
    // on_process_state_changed().
    path_ = path;
    notify_ = false;
    error_ = 0;
    assistant_driver_stop();
    assistant_process_stop();
    vel_error_t err = assistant_driver_start();
    if (err != VEL_ERR_SUCCESS) {
        return fail(err, VEK_SYSTEM_ERROR_DRIVER);
    }
    err = assistant_process_start();
    if (err != VEL_ERR_SUCCESS) {
        return fail(err, VEK_SYSTEM_ERROR_ZAZ);
    }
    // Of the companion programs only this one is replaced; PTP and the server keep running across
    // an update. Any failure in this method stops the whole path through fail() and does not go
    // back to the old settings.
    err = restart_ulka();
    if (err != VEL_ERR_SUCCESS) {
        vel_print(VEL_PRINT_STDERR, "Failed to launch %s: %s (%d)\n", kLaunchNames[VEK_CHILD_ULKA],
                  description_of(err), static_cast<int>(err));
        return fail(err, vek_child_launch_error(VEK_CHILD_ULKA, err));
    }
    check_state();
    notify_ = true;
    return VEL_ERR_SUCCESS;
}

vel_error_t vek_manager_platform::stop_process_ulka() {
    notify_ = false;
    error_ = 0;
    vel_error_t err = vek_child_kill(&children_[VEK_CHILD_ULKA]);
    if (err != VEL_ERR_SUCCESS) {
        vel_print(VEL_PRINT_STDERR, "Failed to kill ulka: %s (%d)\n", description_of(err),
                  static_cast<int>(err));
        // A failed kill is recorded in error_ and returned, but leaves the state as it was.
        error_ = vek_child_launch_error(VEK_CHILD_ULKA, err);
    } else {
        check_state();
    }
    notify_ = true;
    return err;
}

// --- Companion programs -------------------------------------------------------------------

vel_error_t vek_manager_platform::launch(vek_child_kind kind) {
    vek_child& child = children_[kind];
    if (has_process(child)) {
        return VEL_ERR_ALREADY;  // a second copy would run beside the first
    }
    // Only this program insists on a known latency; the driver and engine fall back to a default
    // in latency_ms(). A start without one therefore brings up the driver, the server and the
    // clock, then fails here and is taken down again.
    if (kind == VEK_CHILD_ULKA && !path_.latency_known) {
        return VEL_ERR_INVALIDDATA;
    }
    vek_manager_keepalives* keepalives = context_.keepalives;
    vek_launch_facts facts;
    facts.install_folder = vek_manager_platform_get_install_path();
    facts.preferences_folder = vek_manager_platform_get_preferences_path();
    facts.service_pid = pid_;
    facts.log_level = context_.log_level;
    facts.keepalive_port = vek_manager_keepalives_get_server_port(keepalives);
    facts.keepalive_version = vek_manager_keepalives_get_pgcp_version(keepalives);
    facts.keepalive_opcode = vek_manager_keepalives_get_pgcp_opcode(keepalives);
    facts.server_tag = vek_manager_keepalives_get_server_id(keepalives);
    facts.instance_id = iid_;
    facts.path = path_;
    facts.profile = vek_manager_feature_profile();
    // Taken before the arguments are built, because they are made from these facts, and kept in
    // the child entry afterwards so that the same tag can be removed when the child has gone.
    facts.client_tag = vek_child_take_tag(&next_tag_, children_, VEK_CHILD_COUNT);

    std::vector<std::string> arguments;
    vel_error_t err = vek_child_arguments(kind, facts, &arguments);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    vel_utime now{};
    vel_utime_get_for_timing(&now);
    std::string log_file;
    std::string moved;
    // Without a usable log folder both paths stay blank and err still holds the success of the
    // step above, so the spawn goes ahead.
    if (context_.log_folder_ok != 0) {
        err = vek_child_log_paths(vek_manager_platform_get_log_path(), vek_child_name(kind),
                                  context_.timestamp_logs != 0, now.seconds, &log_file, &moved);
    }
    if (err == VEL_ERR_SUCCESS) {
        err = vek_child_spawn(arguments, log_file, moved, &child, log());
    }
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    child.tag = facts.client_tag;
    // A failure here is only logged: the child already runs, and the launch still counts as a
    // success.
    vel_error_t added = vek_manager_keepalives_add_child_process(keepalives, child.tag);
    if (added != VEL_ERR_SUCCESS) {
        vel_log(log(), VEL_LOGLEVEL_WARNING, "%s: keepalive client %u of %s not added: %s\n",
                "vek_manager_platform_launch", static_cast<unsigned>(child.tag),
                vek_child_name(kind), name_of(added));
    }
    return VEL_ERR_SUCCESS;
}

vel_error_t vek_manager_platform::launch_or_report(vek_child_kind kind) {
    vel_error_t err = launch(kind);
    if (err != VEL_ERR_SUCCESS) {
        vel_print(VEL_PRINT_STDERR, "Failed to launch %s: %s (%d)\n", kLaunchNames[kind],
                  description_of(err), static_cast<int>(err));
    }
    return err;
}

// Two engine controllers would drive one engine: the old one is gone, and
// its tag with it, before the new one starts.
vel_error_t vek_manager_platform::restart_ulka() {
    vek_child& child = children_[VEK_CHILD_ULKA];
    if (has_process(child)) {
        // A child that is gone already fails the signal; the wait says which.
        (void)vek_child_kill(&child, SIGTERM);
        // SIGTERM gets stop_wait to work, then SIGKILL gets one more second. If even that runs
        // out, the entry still holds the process and nothing new is launched.
        if (!vek_child_wait(&child, options_.stop_wait)) {
            vel_log(log(), VEL_LOGLEVEL_WARNING, "%s: ulka (pid %d) ignored SIGTERM, killing it\n",
                    "vek_manager_platform_update_vek", static_cast<int>(child.process.pid));
            (void)vek_child_kill(&child, SIGKILL);  // the wait says whether it went
            if (!vek_child_wait(&child, kKillWait)) {
                return VEL_ERR_TIMEDOUT;
            }
        }
    }
    // launch() overwrites the tag, so the old one has to be removed from the keepalives first or
    // it would stay registered with no process behind it.
    if (child.tag != 0) {
        vek_manager_keepalives_remove_child_process(context_.keepalives, child.tag);
        child.tag = 0;
    }
    return launch(VEK_CHILD_ULKA);
}

// READY by itself is not enough, as the engine is watched by the assistant and not counted among
// the children.
bool vek_manager_platform::path_ended() const {
    return state_ == VEK_PLATFORM_READY && running_children() == 0 &&
           !vek_assistant_process_alive(assistant_);
}

size_t vek_manager_platform::running_children() const {
    size_t n = 0;
    for (const vek_child& child : children_) {
        n += has_process(child) ? 1 : 0;
    }
    return n;
}

void vek_manager_platform::signal_children() {
    for (vek_child_kind kind : kSignalOrder) {
        if (has_process(children_[kind])) {
            // One that has ended since is reaped by the wait that follows.
            (void)vek_child_kill(&children_[kind], SIGTERM);
        }
    }
}

// A tag is let go only once its process has gone, and zeroing it makes repeated calls harmless.
// Running children keep theirs.
void vek_manager_platform::release_keepalive_tags() {
    vek_manager_keepalives* keepalives = context_.keepalives;
    for (vek_child& child : children_) {
        if (!has_process(child) && child.tag != 0) {
            vek_manager_keepalives_remove_child_process(keepalives, child.tag);
            child.tag = 0;
        }
    }
}

// The service is going: whatever is left is signalled and waited for, and
// killed when it does not end in time, so that no companion program
// outlives the service.
void vek_manager_platform::stop_children_for_good() {
    if (running_children() == 0) {
        return;
    }
    signal_children();
    // Reaps and then counts. The event loop is not served during this wait, so exits have to be
    // collected here.
    auto left = [this] {
        vek_children_reap(children_, VEK_CHILD_COUNT);
        return running_children();
    };
    // The steady clock keeps the limit right if the wall clock is set meanwhile. The call blocks
    // its thread for up to stop_wait, and each child that has to be killed can add a further
    // second.
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::seconds(options_.stop_wait.seconds) +
                          std::chrono::microseconds(options_.stop_wait.microseconds);
    while (left() > 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(kWaitStep);
    }
    for (vek_child_kind kind : kSignalOrder) {
        vek_child& child = children_[kind];
        if (!has_process(child)) {
            continue;
        }
        vel_log(log(), VEL_LOGLEVEL_WARNING, "%s: %s (pid %d) ignored SIGTERM, killing it\n",
                "vek_manager_platform_terminate", vek_child_name(kind),
                static_cast<int>(child.process.pid));
        (void)vek_child_kill(&child, SIGKILL);  // the last resort: nothing further to try
        vek_child_wait(&child, kKillWait);
    }
}

// Runs on the event loop. The restart check is made on every pass and not only after a child
// signal, because the end of a restart delay raises no signal of its own.
void vek_manager_platform::on_signal_poll(int cause, vel_poll_event* poll) {
    auto* self = static_cast<vek_manager_platform*>(vel_poll_event_user(poll));
    if (self == nullptr) {
        return;
    }
    if (cause != VEL_EVENT_CAUSE_RUN) {
        // Clearing the pointer keeps take_down() from removing an event the loop has already
        // dropped.
        self->signal_poll_ = nullptr;  // the loop is taking it away
        return;
    }
    if (vel_osx_has_sigchld()) {
        self->handle_child_exits();
    }
    self->restart_due_children();
}

void vek_manager_platform::handle_child_exits() {
    const size_t reaped = vek_children_reap(children_, VEK_CHILD_COUNT);
    vel_print(VEL_PRINT_STDOUT, "Reaped %u child processes\n", static_cast<unsigned>(reaped));
    release_keepalive_tags();
    // Set whatever the state; restart_due_children(), which runs next in the same pass, clears it
    // again when the path is not up.
    if (reaped > 0) {
        restart_pending_ = true;
    }
    check_state();
}

// Relaunches children that have ended, each after its own delay. restart_pending_ spares the work
// on passes where nothing is missing, and stays set while a child is still waiting.
void vek_manager_platform::restart_due_children() {
    if (state_ != VEK_PLATFORM_STARTING && state_ != VEK_PLATFORM_RUNNING) {
        restart_pending_ = false;
        return;
    }
    if (!restart_pending_) {
        return;
    }
    vel_utime now{};
    vel_utime_get_for_timing(&now);
    bool waiting = false;
    for (vek_child_kind kind : {VEK_CHILD_PTP, VEK_CHILD_ULKA, VEK_CHILD_HALVEX}) {
        const vek_child& child = children_[kind];
        if (has_process(child)) {
            continue;
        }
        // The time since the exit must be longer than the delay, not equal to it: with a delay of
        // 2 s, a child that ended exactly 2 s ago waits for a later pass. This keeps a program
        // that dies at once from being relaunched in a tight loop.
        if (!vel_utime_lt(options_.restart_delay, vel_utime_sub(now, child.exit_time))) {
            waiting = true;
            continue;
        }
        vel_error_t err = launch(kind);
        if (err != VEL_ERR_SUCCESS) {
            vel_print(VEL_PRINT_STDERR, "Failed to restart child type %d: %s\n",
                      static_cast<int>(kind), name_of(err));
            error_ = vek_child_launch_error(kind, err);
            // A failed relaunch ends the attempts, including those for children later in the loop,
            // until another exit is reaped. The state is unchanged, so the report carries the
            // current state with the new error.
            restart_pending_ = false;
            if (notify_ && context_.report) {
                vel_print(VEL_PRINT_STDOUT, "notify state = %d, error = %d\n",
                          static_cast<int>(state_), static_cast<int>(error_));
                context_.report(vek_platform_report{state_, error_});
            }
            return;
        }
    }
    restart_pending_ = waiting;
}

// --- Driver and engine --------------------------------------------------------------------

// The driver and engine calls need the assistant, which init() makes; one
// asked for before then (or after it failed) is logged under its own name.
bool vek_manager_platform::assistant_available(const char* caller) const {
    if (assistant_ != nullptr) {
        return true;
    }
    vel_log(log(), VEL_LOGLEVEL_ERROR, "%s: Assistant Manager is NOT available.\n", caller);
    return false;
}

// Whole milliseconds, rounded down: 2500 microseconds give 2. The driver and the engine both take
// their latency from here, so they agree.
uint32_t vek_manager_platform::latency_ms() const {
    return path_.latency_known ? path_.latency_us / 1000 : VEK_DEFAULT_LATENCY_MS;
}

vel_error_t vek_manager_platform::assistant_driver_start() {
    if (!assistant_available("assistant_driver_start")) {
        return VEL_ERR_NOTFOUND;
    }
    vek_assistant_driver_options options;
    vek_assistant_init_driver_options(&options);
    // A single device is described, with the channel counts and sample rate that the engine is
    // given too; both sides read them from path_.
    options.device_count = 1;
    vek_assistant_device& d = options.device;
    vel_strlcpy(d.name, VEK_DRIVER_DEVICE_NAME, sizeof d.name);
    vel_strlcpy(d.uid, VEK_DRIVER_DEVICE_UID, sizeof d.uid);
    d.sample_rate = path_.sample_rate;
    d.tx_channels = path_.tx_channels;
    d.rx_channels = path_.rx_channels;
    d.samples_per_buffer = VEK_DRIVER_SAMPLES_PER_BUFFER;
    d.latency_ms = latency_ms();
    d.is_default = 1;
    return vek_assistant_driver_start(assistant_, &options);
}

void vek_manager_platform::assistant_driver_stop() {
    if (!assistant_available("assistant_driver_stop")) {
        return;
    }
    vek_assistant_driver_stop(assistant_);
}

vel_interface_identifier_t vek_manager_platform::interface_id() const {
    const vel_interface_identifier_t before{};
    const vel_interface_identifier_t& id = path_.engine_interface;
    vel_log(log(), VEL_LOGLEVEL_WARNING,
            "%s: (flags=0x%08x, name=%s, index=%d), (flags=0x%08x, name=%s, index=%d)\n",
            "get_interface_id", static_cast<unsigned>(before.flags), before.name,
            static_cast<int>(before.index), static_cast<unsigned>(id.flags), id.name,
            static_cast<int>(id.index));
    return id;
}

// The engine takes the same rate, channels and latency as the driver, so a change of path_ needs
// both restarted, as update_vek() does.
vel_error_t vek_manager_platform::assistant_process_start() {
    if (!assistant_available("assistant_process_start")) {
        return VEL_ERR_NOTFOUND;
    }
    vek_assistant_process_options options;
    vek_assistant_init_process_options(&options);
    options.tx_channels = path_.tx_channels;
    options.rx_channels = path_.rx_channels;
    options.sample_rate = path_.sample_rate;
    options.latency_ms = latency_ms();
    options.interface = interface_id();
    options.halvex_port = VEK_HALVEX_BASE_PORT;
    return vek_assistant_process_start(assistant_, &options);
}

void vek_manager_platform::assistant_process_stop() {
    if (!assistant_available("assistant_process_stop")) {
        return;
    }
    vek_assistant_process_stop(assistant_);
}

void vek_manager_platform::on_driver_status_changed(void* user) {
    auto* self = static_cast<vek_manager_platform*>(user);
    vel_log(self->log(), VEL_LOGLEVEL_INFO, "%s: called\n", "assistant_driver_status_changed");
    // Reacts to a driver that connects while the path runs. During a start the state is not yet
    // RUNNING, so that first connection queues nothing.
    if (vek_assistant_driver_get_status(self->assistant_) == VEK_ASSISTANT_DRIVER_STATUS_CONNECTED &&
        self->state_ == VEK_PLATFORM_RUNNING) {
        vel_log(self->log(), VEL_LOGLEVEL_NOTICE, "%s: DriverConnected\n",
                "assistant_driver_status_changed");
        self->queue_driver_restart(VEK_RESTART_DRIVER_RECONNECTED);
    }
}

void vek_manager_platform::on_process_state_changed(void* user) {
    auto* self = static_cast<vek_manager_platform*>(user);
    // The engine stopped by an update in progress is no unexpected stop.
    if (vek_assistant_process_get_state(self->assistant_, 0) == 0 &&
        self->state_ == VEK_PLATFORM_RUNNING && self->notify_) {
        vel_log(self->log(), VEL_LOGLEVEL_WARNING, "%s: Audio Processing Engine stopped unexpectedly\n",
                "assistant_process_state_changed");
        self->queue_driver_restart(VEK_RESTART_ENGINE_STOPPED);
    }
}

// Puts the restart off to the event loop, so the driver is not stopped and started from inside the
// assistant's own callback. Requests that arrive while one is queued are merged into it: two
// callbacks in a row give one restart.
void vek_manager_platform::queue_driver_restart(uint32_t request) {
    restart_requests_ |= request;
    if (postproc_ != 0) {
        return;
    }
    vel_error_t err =
        vel_event_loop_postproc_add(env_->event_loop, &postproc_, on_restart_postproc, this);
    if (err != VEL_ERR_SUCCESS) {
        // With the handle at zero the next request tries to schedule again.
        postproc_ = 0;
        vel_log(log(), VEL_LOGLEVEL_WARNING, "%s: Failed to schedule a postproc\n",
                "schedule_postproc");
    }
}

void vek_manager_platform::on_restart_postproc(int cause, vel_event_loop*, uint32_t handle,
                                               void* user) {
    auto* self = static_cast<vek_manager_platform*>(user);
    // Only the call that is currently queued may act; one with another handle, or one made for a
    // reason other than running, is ignored.
    if (cause != VEL_EVENT_CAUSE_RUN || self == nullptr || handle != self->postproc_) {
        return;
    }
    // Cleared before the restart, because queue_driver_restart() adds nothing while the handle is
    // set, and a callback raised by the restart could then not queue another.
    self->postproc_ = 0;
    if (self->restart_requests_ == 0) {
        return;
    }
    self->restart_requests_ = 0;
    self->restart_driver();
}

void vek_manager_platform::restart_driver() {
    vel_log(log(), VEL_LOGLEVEL_WARNING, "%s: Trying to restart audio driver\n",
            "assistant_driver_restart");
    assistant_driver_stop();
    if (assistant_driver_start() != VEL_ERR_SUCCESS) {
        vel_log(log(), VEL_LOGLEVEL_ERROR, "%s: Failed to restart audio driver\n",
                "assistant_driver_restart");
        // A failure is kept for the next report; the state is not changed and nothing is reported
        // here.
        error_ = VEK_SYSTEM_ERROR_DRIVER;
    }
}

// --- Running lock -------------------------------------------------------------------------

vel_error_t vek_manager_platform::acquire_pelix_lock() {
    static const char* const kFn = "vek_manager_platform_acquire_pelix_lock";
    vel_log(log(), VEL_LOGLEVEL_INFO, "%s: creating lock\n", kFn);
    // A descriptor of zero or above means the lock is held. Acquiring again would overwrite it and
    // lose the only handle to the first lock.
    if (lock_fd_ >= 0) {
        vel_log(log(), VEL_LOGLEVEL_INFO, "%s: error creating lock: already have lock!\n", kFn);
        return VEL_ERR_ALREADY;
    }
    std::string why;
    vel_error_t err =
        vek_lock_file_acquire(vek_manager_platform_get_run_path(), "run", VEK_RUNNING_LOCK_FILE,
                              VEK_LOCK_FILE_ANY_MODE, &lock_fd_, &why);
    if (err != VEL_ERR_SUCCESS) {
        char text[VEL_ERROR_MESSAGE_SIZE];
        vel_log(log(), VEL_LOGLEVEL_ERROR, "%s: error creating lock: %s (%s)\n", kFn,
                vel_error_message(err, text), why.c_str());
        return err;
    }
    vel_log(log(), VEL_LOGLEVEL_INFO, "%s: created lock\n", kFn);
    return VEL_ERR_SUCCESS;
}

// May be called without holding the lock; it then only logs.
void vek_manager_platform::release_pelix_lock() {
    static const char* const kFn = "vek_manager_platform_release_pelix_lock";
    vel_log(log(), VEL_LOGLEVEL_INFO, "%s: releasing lock\n", kFn);
    if (lock_fd_ < 0) {
        vel_log(log(), VEL_LOGLEVEL_INFO, "%s: no lock to release\n", kFn);
        return;
    }
    vek_lock_file_release(&lock_fd_);
    vel_log(log(), VEL_LOGLEVEL_INFO, "%s: released lock\n", kFn);
}

// --- Identity and statistics --------------------------------------------------------------

void vek_manager_platform::set_manager_iid(const vek_config& config) {
    const uint8_t* mac = config.interface.mac_address;
    const uint8_t id[8] = {mac[0], mac[1], mac[2], 0xFF, 0xFE, mac[3], mac[4], mac[5]};
    std::memcpy(iid_.device_id.data, id, sizeof id);
    iid_.instance = 0;
}

// Takes one sample and works out rates against the previous sample of the same interface. For
// example, 2000000 bytes received at 10000 ms and 5000000 at 12000 ms give 3000000 * 1000 / 2000 =
// 1500000 bytes per second.
vel_error_t vek_manager_platform::update_stats(uint32_t interface_index) {
    vek_platform_stats& s = stats_;
    // Cleared first, so that a failed counter read makes get_network_utilisation() give zero rates
    // and not old ones.
    s.valid = false;
    if (counters_ == nullptr || counters_->request() != 0 || counters_->receive() != 0) {
        return VEL_ERR_SYSTEM;
    }
    const uint64_t now = counters_->nowMs();
    s.valid = true;
    uint64_t elapsed = 0;
    if (interface_index == s.interface_index) {
        elapsed = now - s.last_sample_ms;
        // A last sample time of zero means there is none yet. The subtraction above is unsigned
        // and wraps if the clock went back, so that case is caught here along with too long a gap.
        if (s.last_sample_ms == 0 || now < s.last_sample_ms || elapsed > kStatsMaxAgeMs) {
            s.valid = false;
        }
    } else {
        // Another interface has no earlier reading to compare with, so its first sample only sets
        // the baseline and is marked as not valid; the second can give a rate.
        s.interface_index = interface_index;
        s.last_rx_bytes = 0;
        s.last_tx_bytes = 0;
        s.last_sample_ms = 0;
        elapsed = now;
        s.valid = false;
    }
    const TM::IfCounters* found = nullptr;
    for (const TM::IfCounters& candidate : counters_->interfaces()) {
        if (candidate.index == interface_index) {
            found = &candidate;
            break;
        }
    }
    if (found == nullptr) {
        return VEL_ERR_INVALIDDATA;
    }
    s.rx_rate = rate_of(found->rxBytes, s.last_rx_bytes, elapsed);
    s.tx_rate = rate_of(found->txBytes, s.last_tx_bytes, elapsed);
    s.rx_errors = static_cast<uint32_t>(found->rxErrors);
    s.tx_errors = static_cast<uint32_t>(found->txErrors);
    s.last_rx_bytes = found->rxBytes;
    s.last_tx_bytes = found->txBytes;
    s.last_sample_ms = now;
    return VEL_ERR_SUCCESS;
}

vel_error_t vek_manager_platform::get_network_utilisation(uint32_t interface_index,
                                                          uint32_t* tx_rate, uint32_t* rx_rate,
                                                          uint32_t* tx_errors,
                                                          uint32_t* rx_errors) {
    // Answers only for the interface that update_stats() was last asked about. On a refusal none
    // of the four values is written.
    if (interface_index != stats_.interface_index || tx_rate == nullptr || rx_rate == nullptr ||
        tx_errors == nullptr || rx_errors == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    const uint64_t now = counters_ != nullptr ? counters_->nowMs() : 0;
    // Stale rates come back as zero and the call still succeeds, whereas the error counts are
    // given whatever their age. The check that now is not earlier keeps the unsigned subtraction
    // from wrapping.
    const bool fresh = stats_.valid && now >= stats_.last_sample_ms &&
                       now - stats_.last_sample_ms <= kStatsMaxAgeMs;
    *tx_rate = fresh ? stats_.tx_rate : 0;
    *rx_rate = fresh ? stats_.rx_rate : 0;
    *tx_errors = stats_.tx_errors;
    *rx_errors = stats_.rx_errors;
    return VEL_ERR_SUCCESS;
}

// --- Free functions -----------------------------------------------------------------------

vek_part_factory<vek_platform_layer> vek_manager_platform_factory(
    const vek_manager_platform_options& options) {
    // The options are captured by value, so the caller's copy need not live until the factory
    // runs. The environment is asked of the manager only at that point.
    return [options](vek_manager* manager, std::unique_ptr<vek_platform_layer>* out) {
        // The nothrow form makes a lack of memory come back as a null pointer, which becomes an
        // error code below and not an exception.
        out->reset(new (std::nothrow) vek_manager_platform(vek_manager_get_env(manager), options));
        return *out ? VEL_ERR_SUCCESS : VEL_ERR_NOMEMORY;
    };
}

// This query and the three that follow give a fixed refusal without looking at any state, so the
// answer is the same before init() and while a path runs.
vel_error_t vek_manager_platform_get_rxflow_max_latency() {
    return VEL_ERR_NOTSUPPORTED;
}

vel_error_t vek_manager_platform_get_signal_presence() {
    return VEL_ERR_NOTSUPPORTED;
}

vel_error_t vek_manager_platform_get_timer_accuracy() {
    return VEL_ERR_NOTSUPPORTED;
}

vel_error_t vek_manager_platform_get_rxflow_late_packets() {
    return VEL_ERR_NOTSUPPORTED;
}

uint32_t vek_manager_platform_tervo_monitoring_flags() {
    return 31;
}
