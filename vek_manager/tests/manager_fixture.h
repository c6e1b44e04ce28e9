// What the manager's tests share: stand-ins for the parts that cannot run
// here (the audio path, the settings link, the publisher, the domain shim),
// each recording what the manager asked of it; an interface list the test
// changes; a power source the test scripts; and a fixture that makes the
// manager over them with its folders in a temporary root.
//
// The scripted power source delivers its notifications on a std::thread of
// its own, so these tests also run under ThreadSanitizer.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <cwchar>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/vel_env.h"
#include "platform/vel_power_source.h"
#include "test_support/ts_log_capture.h"
#include "test_support/ts_loop_env.h"
#include "test_support/ts_temp_dir.h"
#include "test_support/ts_wait.h"
#include "vek_manager/base/vek_strings.h"
#include "vek_manager/tests/fake_interfaces.h"
#include "vek_manager/vek_manager.h"
#include "vek_manager/vek_prefs.h"

namespace vek_manager_test {

// The audio path as the manager sees it: its state follows what it is asked
// (start runs at once, stop finishes at once unless the test holds it in
// STOPPING), and a test can script failures with their system errors.
class FakePlatform : public vek_platform_layer {
  public:
    // The manager argument is not used. The state stays ALLOCATED until init succeeds, so a start
    // before that is refused.
    explicit FakePlatform(vek_manager*) { vek_platform_info_init(&info_); }

    // Script.
    vel_error_t init_result = VEL_ERR_SUCCESS;
    vel_error_t start_result = VEL_ERR_SUCCESS;
    // What system_error() gives after a scripted start failure; it has no effect while
    // start_result is success.
    uint16_t start_error = VEK_SYSTEM_ERROR_DRIVER;
    int start_failures_left = -1;  // with start_result: how many starts fail (-1: all)
    vel_error_t update_result = VEL_ERR_SUCCESS;
    uint16_t update_error = VEK_SYSTEM_ERROR_ZAZ;
    vel_error_t lock_result = VEL_ERR_SUCCESS;
    bool stop_holds = false;  // stop leaves the platform STOPPING until finish_stop
    vel_utime retry = {0, 20000};
    // What get_network_utilisation answers, and its figures when it succeeds.
    vel_error_t utilisation_result = VEL_ERR_NOTSUPPORTED;
    uint32_t utilisation[4] = {};  // transmit rate, receive rate, transmit errors, receive errors

    // Record.
    std::vector<std::string> calls;
    // Set by acquire_pelix_lock and cleared only by release_pelix_lock. terminate leaves it alone,
    // so a test can tell whether the lock was given back.
    bool lock_held = false;
    // Holds the path of each start that found the platform READY, failed ones included, and of
    // each update that succeeded. Its size is therefore not the number of successful starts.
    std::vector<vek_audio_path_config> started_with;
    // Paths given through set_path_config, which adds nothing to calls.
    std::vector<vek_audio_path_config> path_changes;
    vek_config iid_config{};
    // Kept from init and emptied by terminate; notify() reports through it.
    vek_platform_context context{};

    // Compares whole strings, so count("stop") does not include "stop ulka".
    int count(const std::string& call) const {
        int n = 0;
        for (const std::string& c : calls) {
            n += c == call ? 1 : 0;
        }
        return n;
    }
    // The children are gone: READY, and the manager is told.
    void finish_stop() {
        // error_ is left as it was: after fail_running(e), this reports READY still carrying e.
        state_ = VEK_PLATFORM_READY;
        notify();
    }
    // Plays a failure of a running path in two steps: this one reports STOPPING with the error,
    // and finish_stop() later reports READY. The current state is not checked, so the test has to
    // bring the platform to RUNNING first.
    void fail_running(uint16_t error) {
        error_ = error;
        state_ = VEK_PLATFORM_STOPPING;
        notify();
    }
    void notify() {
        // The callback is empty before init and after terminate, and a notification is then
        // dropped. Otherwise it is called directly, within the test's own call.
        if (context.report) {
            context.report(vek_platform_report{state_, error_});
        }
    }
    // Changes the state without a report, so the manager can learn of it only by asking state().
    void set_state(vek_platform_state state) { state_ = state; }

    vel_error_t init(const vek_platform_context& given) override {
        calls.push_back("init");
        // VEL_ERR_POLICY is handed back to the manager but still completes the set-up: the context
        // is kept and the state becomes READY. Other errors leave the context and state untouched.
        if (init_result != VEL_ERR_SUCCESS && init_result != VEL_ERR_POLICY) {
            return init_result;
        }
        context = given;
        state_ = VEK_PLATFORM_READY;
        return init_result;
    }
    vel_error_t terminate() override {
        calls.push_back("terminate");
        state_ = VEK_PLATFORM_ALLOCATED;
        context = vek_platform_context{};
        return VEL_ERR_SUCCESS;
    }
    const vek_platform_info& info() const override { return info_; }
    vel_error_t get_network_utilisation(uint32_t, uint32_t* tx_rate, uint32_t* rx_rate,
                                        uint32_t* tx_errors, uint32_t* rx_errors) override {
        // On failure the four outputs are not written, so the caller's values stay as they were.
        if (utilisation_result == VEL_ERR_SUCCESS) {
            *tx_rate = utilisation[0];
            *rx_rate = utilisation[1];
            *tx_errors = utilisation[2];
            *rx_errors = utilisation[3];
        }
        return utilisation_result;
    }
    vek_platform_state state() const override { return state_; }
    uint16_t system_error() const override { return error_; }
    vel_error_t start_vek(const vek_audio_path_config& path) override {
        // Recorded before the state check, so count("start") includes starts that were refused
        // because the platform was not READY. Those leave started_with and the error unchanged.
        calls.push_back("start");
        if (state_ != VEK_PLATFORM_READY) {
            return VEL_ERR_INVALIDSTATE;
        }
        started_with.push_back(path);
        error_ = 0;
        if (start_result != VEL_ERR_SUCCESS) {
            const bool fails = start_failures_left < 0 || start_failures_left-- > 0;
            if (fails) {
                // A failed start ends in READY with its error kept, so system_error() gives the
                // cause and a later start passes the state check above.
                error_ = start_error;
                state_ = VEK_PLATFORM_READY;
                return start_result;
            }
        }
        state_ = VEK_PLATFORM_RUNNING;
        return VEL_ERR_SUCCESS;
    }
    vel_error_t stop_vek() override {
        calls.push_back("stop");
        // In other states a stop is recorded and succeeds but changes nothing, so a second stop
        // during STOPPING does not end the hold.
        if (state_ == VEK_PLATFORM_STARTING || state_ == VEK_PLATFORM_RUNNING) {
            error_ = 0;
            // No report is sent from here. Without stop_holds the platform is READY by the time
            // the call returns; with it, the manager hears of READY when the test calls
            // finish_stop().
            state_ = stop_holds ? VEK_PLATFORM_STOPPING : VEK_PLATFORM_READY;
        }
        return VEL_ERR_SUCCESS;
    }
    vel_error_t update_vek(const vek_audio_path_config& path) override {
        calls.push_back("update");
        error_ = 0;
        // A failed update also takes the path down, to STOPPING or READY as stop_vek would, but
        // keeps update_error where a stop clears the error. A successful one leaves the state
        // alone, whatever it is.
        if (update_result != VEL_ERR_SUCCESS) {
            error_ = update_error;
            state_ = stop_holds ? VEK_PLATFORM_STOPPING : VEK_PLATFORM_READY;
            return update_result;
        }
        started_with.push_back(path);
        return VEL_ERR_SUCCESS;
    }
    void set_path_config(const vek_audio_path_config& path) override {
        path_changes.push_back(path);
    }
    vel_error_t acquire_pelix_lock() override {
        calls.push_back("lock");
        // The scripted result comes first, so a scripted failure is returned even while the lock
        // is held. With no failure scripted, a second acquire without a release gets
        // VEL_ERR_ALREADY.
        if (lock_result != VEL_ERR_SUCCESS) {
            return lock_result;
        }
        if (lock_held) {
            return VEL_ERR_ALREADY;
        }
        lock_held = true;
        return VEL_ERR_SUCCESS;
    }
    // Not added to calls; a test sees the release through lock_held.
    void release_pelix_lock() override { lock_held = false; }
    void set_manager_iid(const vek_config& config) override { iid_config = config; }
    void on_networks_changed() override { calls.push_back("networks"); }
    vel_error_t update_stats(uint32_t) override {
        calls.push_back("stats");
        return VEL_ERR_SUCCESS;
    }
    vel_utime retry_timeout() const override { return retry; }
    vel_error_t stop_process_ulka() override {
        calls.push_back("stop ulka");
        return VEL_ERR_SUCCESS;
    }

  private:
    vek_platform_info info_{};
    vek_platform_state state_ = VEK_PLATFORM_ALLOCATED;
    uint16_t error_ = 0;
};

// What the settings windows would have been told.
class RecordingServer : public vek_gui_server {
  public:
    struct Change {
        vek_server_message kind;
        // Kept for comparison only. Nothing here keeps the client alive, so it should not be
        // followed after the client may have gone.
        vek_server_client* requester;
    };
    std::vector<Change> changes;
    std::vector<bool> sleeping;
    // Follows the last of initialise and terminate, while address keeps its value after terminate.
    bool initialised = false;
    vel_sockaddr address{};

    // Counts the changes of one kind, whichever client asked for them.
    size_t count(vek_server_message kind) const {
        size_t n = 0;
        for (const Change& c : changes) {
            n += c.kind == kind ? 1 : 0;
        }
        return n;
    }
    vel_error_t initialise(const vel_sockaddr& a) override {
        initialised = true;
        address = a;
        return VEL_ERR_SUCCESS;
    }
    void terminate() override { initialised = false; }
    void set_client_changes(vek_server_message kind, vek_server_client* requester) override {
        changes.push_back({kind, requester});
    }
    void set_sleeping(bool asleep) override { sleeping.push_back(asleep); }
};

// A publisher that sends nothing: it counts or keeps what the manager tells it, and holds on to
// the manager's event callback so that a test can raise publisher events itself.
class RecordingPublisher : public vek_publisher {
  public:
    // One mask for each configuration change, in order; the configuration that came with it is not
    // kept.
    std::vector<uint16_t> config_masks;
    int state_changes = 0;
    int lock_changes = 0;
    int enrolment_changes = 0;
    int monitoring_sends = 0;
    std::vector<bool> sleeping;
    // Handed out by device_name() as the bare pointer, null until a test sets it. The test's
    // string must live as long as the manager may read it.
    const char* name = nullptr;

    // Empty until init, and not cleared by terminate, so a test should call it only while the
    // manager is alive.
    std::function<void(const vek_publisher_event&)> events;
    vek_publisher_context context;

    vel_error_t init(const vek_publisher_context& c) override {
        context = c;
        events = c.events;
        return VEL_ERR_SUCCESS;
    }
    void terminate() override {}
    void on_config_changed(const vek_config&, uint16_t mask) override {
        config_masks.push_back(mask);
    }
    void on_manager_state_changed(const vek_publisher_state&) override { ++state_changes; }
    void on_lock_state_changed(uint32_t) override { ++lock_changes; }
    void on_garvel_enrollment_changed(uint32_t, uint32_t) override { ++enrolment_changes; }
    const char* device_name() const override { return name; }
    void set_sleeping(bool s) override { sleeping.push_back(s); }
    void send_monitoring(const vek_monitoring_sample&) override { ++monitoring_sends; }
};

// The script and record of the domain shim, kept outside it. A test can set the answers before a
// shim exists, and the record outlives the shim and carries on through the next one.
struct ShimScript {
    vel_error_t init_result = VEL_ERR_SUCCESS;
    // The shim reads these at each call, so a change made during a test shows at the next query;
    // no event is sent for it.
    uint32_t lock = 0;
    uint32_t enrolled = 0;
    uint32_t connected = 0;
    std::string hostname = "kvr.example";
    std::string domain = "studio";
    // Goes up with each FakeShim constructed, so a value of 2 means that the manager asked for a
    // second shim.
    int made = 0;
    int network_changes = 0;
    std::vector<std::string> friendly_names;
    std::vector<std::string> server_addresses;  // "a.b.c.d:port name"
    vek_domain_start started_with;
    // The callback of the latest start, through which a test delivers domain events. It is empty
    // until a shim has been started.
    vek_domain_event_fn on_event;
};

class FakeShim : public vek_domain_shim {
  public:
    explicit FakeShim(ShimScript* script) : script_(script) { ++script_->made; }
    vel_error_t start(const vek_domain_start& input, vek_domain_event_fn on_event) override {
        // The input and the callback are stored even when init_result is a failure, so a test can
        // still see what a failed start was given.
        script_->started_with = input;
        script_->on_event = std::move(on_event);
        return script_->init_result;
    }
    uint32_t lock_status() const override { return script_->lock; }
    uint32_t enrolled_status() const override { return script_->enrolled; }
    uint32_t connected_status() const override { return script_->connected; }
    uint32_t kvr_ip_address() const override { return 0x0A000001; }
    const char* kvr_hostname() const override { return script_->hostname.c_str(); }
    const char* kvr_domain_name() const override { return script_->domain.c_str(); }
    void set_friendly_name(const char* name) override {
        script_->friendly_names.push_back(name);
    }
    void on_network_changed(const vek_derived_config&) override { ++script_->network_changes; }
    // The script's address serves as a non-null handle that a test can compare; there is no proxy
    // behind it, so it must not be used as one.
    void* proxy() const override { return script_; }
    vel_error_t set_server_address(const vek_domain_manager_address& a) override {
        const uint8_t* b = reinterpret_cast<const uint8_t*>(&a.address);
        std::string text;
        for (int i = 0; i < 4; ++i) {
            text += std::to_string(b[i]) + (i < 3 ? "." : ":");
        }
        text += std::to_string(a.port) + " " + (a.name != nullptr ? a.name : "");
        script_->server_addresses.push_back(text);
        return VEL_ERR_SUCCESS;
    }

  private:
    ShimScript* script_;
};

class ManagerFixture : public ::testing::Test {
  protected:
    ManagerFixture() : logs_(VEL_LOGLEVEL_VERBOSE), loop_(logs_.log()) {}

    void SetUp() override {
        ASSERT_TRUE(root_.ok());
        // The root is set without reference to a manager, so it has to be in place before make()
        // and is taken back in TearDown.
        ASSERT_EQ(vek_manager_set_root(root_.c_str()), VEL_ERR_SUCCESS);
        interfaces_ = std::make_shared<FakeInterfaces>();
        interfaces_->interfaces.push_back(make_interface("eth0", 2, kMacA));
        power_ = std::make_shared<vel_power_script>();
    }
    void TearDown() override {
        // The manager goes first, while the root is still set and shim_, to which its shim points,
        // still exists. manager_ is null here when the test never called make().
        vek_manager_delete(manager_);
        manager_ = nullptr;
        vek_manager_set_root(nullptr);
    }

    // The factories for the platform, server, publisher and shim capture the fixture itself, so
    // the manager that holds them must not outlive it.
    vek_manager_parts parts() {
        vek_manager_parts p;
        p.platform = [this](vek_manager* m, std::unique_ptr<vek_platform_layer>* out) {
            auto platform = std::make_unique<FakePlatform>(m);
            // Taken before the move, which empties the unique_ptr. The pointer is good only as
            // long as the manager keeps the part.
            platform_ = platform.get();
            *out = std::move(platform);
            return VEL_ERR_SUCCESS;
        };
        p.gui_server = [this](vek_manager*, std::unique_ptr<vek_gui_server>* out) {
            auto server = std::make_unique<RecordingServer>();
            server_ = server.get();
            *out = std::move(server);
            return VEL_ERR_SUCCESS;
        };
        p.publisher = [this](vek_manager*, std::unique_ptr<vek_publisher>* out) {
            auto publisher = std::make_unique<RecordingPublisher>();
            publisher_ = publisher.get();
            *out = std::move(publisher);
            return VEL_ERR_SUCCESS;
        };
        p.domain_shim = [this](vek_manager*, std::unique_ptr<vek_domain_shim>* out) {
            *out = std::make_unique<FakeShim>(&shim_);
            return VEL_ERR_SUCCESS;
        };
        // A copy of the shared pointer is captured rather than the fixture, so the script lives as
        // long as the factory does, and the test can go on changing the same script through
        // power_.
        auto script = power_;
        p.power_source = [script](_vel_log*) { return vel_power_script::make_source(script); };
        p.interfaces = interfaces_;
        // Read when parts() runs, so a test must change wake_delay_ or relabel_service_ before
        // make().
        p.wake_delay = wake_delay_;
        p.interface_attempts = 2;
        p.interface_interval = vel_utime{0, 1000};
        p.relabel_host = "127.0.0.1";
        p.relabel_service = relabel_service_;
        return p;
    }

    // The defaults with monitoring off. A test that needs other settings changes the returned copy
    // and passes it to make().
    vek_manager_config settings() {
        vek_manager_config s;
        vek_manager_config_init_defaults(&s);
        s.monitoring = 0;
        return s;
    }

    // New and initialised (not started); what the test scripts on the
    // platform before starting goes in `prepare`.
    void make(const vek_manager_config& s) {
        // A failed ASSERT ends only this function, not the test that called it, and the test would
        // go on without a usable manager.
        ASSERT_EQ(vek_manager_new_with_parts(loop_.env(), parts(), &manager_), VEL_ERR_SUCCESS);
        ASSERT_EQ(vek_manager_initialise(manager_, &s), VEL_ERR_SUCCESS);
    }
    void make() { make(settings()); }
    void start() { ASSERT_EQ(vek_manager_start(manager_), VEL_ERR_SUCCESS); }

    // A stored configuration in the preferences store, as the service saves
    // it: the domain UUID kStoredUuid, locked with the record where given.
    static constexpr uint8_t kStoredUuid[16] = {1, 2,  3,  4,  5,  6,  7,  8,
                                                9, 10, 11, 12, 13, 14, 15, 16};
    void store(const vek_config& config, const uint8_t* record = nullptr, uint32_t length = 0) {
        vek_garvel_config* garvel = nullptr;
        ASSERT_EQ(vek_garvel_config_new(&garvel), VEL_ERR_SUCCESS);
        vek_garvel_config_set_uuid(garvel, kStoredUuid);
        // Without a record only the UUID is set: length is ignored and the lock status stays as
        // the new object has it.
        if (record != nullptr) {
            EXPECT_EQ(vek_garvel_config_set_pin_store(garvel, record, length), VEL_ERR_SUCCESS);
            vek_garvel_config_set_lock_status(garvel, 1);
        }
        // EXPECT rather than ASSERT, so that the delete below still runs when the save fails.
        EXPECT_EQ(vek_prefs_save_config(nullptr, &config, garvel), VEL_ERR_SUCCESS);
        vek_garvel_config_delete(garvel);
    }
    // What the store holds now, and its lock state where asked.
    vek_config stored(uint32_t* locked = nullptr) {
        vek_config config{};
        vek_options options{};
        vek_garvel_config* garvel = nullptr;
        // ASSERT cannot be used here, as it returns without a value and this function returns a
        // configuration.
        EXPECT_EQ(vek_garvel_config_new(&garvel), VEL_ERR_SUCCESS);
        EXPECT_EQ(vek_prefs_load_config(nullptr, &config, &options, garvel), VEL_ERR_SUCCESS);
        if (locked != nullptr) {
            *locked = vek_garvel_config_get_lock_status(garvel);
        }
        vek_garvel_config_delete(garvel);
        return config;
    }

    // Fields not set here stay zero. The name is eth0 for either address, so a configuration on
    // kMacB differs from one on kMacA only in its hardware address.
    static vek_config config_on(const uint8_t (&mac)[6], uint32_t want) {
        vek_config c{};
        c.channel_count = 8;
        c.sample_rate = 48000;
        c.sample_format = 24;
        vek_config_set_latency(&c, "High");
        std::memcpy(c.interface.mac_address, mac, 6);
        std::wcscpy(c.interface.name, L"eth0");
        c.want_to_run = want;
        return c;
    }

    vek_manager_state state() const { return vek_manager_get_state(manager_); }
    // This and current() follow the manager's pointer without a check, so they need a successful
    // make(). They return references, not copies; take a copy to compare values before and after a
    // step.
    const vek_state& system() const { return *vek_manager_get_system_state(manager_); }
    const vek_config& current() const { return *vek_manager_get_system_config(manager_); }
    // Runs the loop (the manager's timers and the power monitor) until cond
    // holds or the limit passes.
    bool run_until(const std::function<bool()>& cond,
                   std::chrono::milliseconds limit = std::chrono::milliseconds(3000)) {
        const vel_utime pass{0, 10000};
        return vek_test::step_until([&] { vek_manager_step(manager_, &pass); }, cond, limit);
    }

    // Must stay ahead of loop_, which is built with this log: members are made in order of
    // declaration and destroyed in reverse.
    vek_test::LogCapture logs_;
    vek_test::LoopEnv loop_;
    vek_test::TempDir root_;
    // The manager gets this same object through parts(), so interfaces changed after make() appear
    // when it next lists them.
    std::shared_ptr<FakeInterfaces> interfaces_;
    std::shared_ptr<vel_power_script> power_;
    vel_utime wake_delay_{0, 50000};
    std::string relabel_service_ = "4440";
    ShimScript shim_;
    vek_manager* manager_ = nullptr;
    // These three are null until make() has run the factories, and dangle once the manager has
    // been deleted.
    FakePlatform* platform_ = nullptr;
    RecordingServer* server_ = nullptr;
    RecordingPublisher* publisher_ = nullptr;
};

}  // namespace vek_manager_test
