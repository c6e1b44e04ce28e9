// What the window's tests share:
//
//   Service        the real vekd in a network namespace of the test's own
//                  (it binds the settings link's fixed 127.0.0.1:8899), with a
//                  veth pair it offers as the interface (virtual interfaces
//                  allowed by its override file, a sysfs of the namespace);
//                  without prepare_audio_path() no driver side, so switching
//                  on fails after its 3 s wait
//   WindowChild    the settings application started as a person starts it,
//                  in its own process (this test program again, running one
//                  of the scenarios of scenarios.cpp against the real
//                  application object), inside that namespace when there is
//                  one; what the scenario saw comes back as report lines
//
// Ownership: each owns the processes and folders it made. Threads: the
// test's.
#pragma once

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "test_support/ts_child.h"
#include "test_support/ts_driver_side.h"
#include "test_support/ts_netns.h"
#include "test_support/ts_own_netns.h"
#include "test_support/ts_own_shm.h"
#include "test_support/ts_temp_dir.h"
#include "test_support/ts_wait.h"

namespace vek_gui_test {

using namespace std::chrono_literals;

inline std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The resources of the source tree; tests that want none point elsewhere.
inline void use_source_resources() {
    setenv("QUILLANE_RESOURCES_DIR", VEK_SOURCE_RESOURCES_DIR, 1);
}

class Service {
  public:
    // Empty when the service can run here, else why not.
    std::string unavailable() const {
        if (!netns_.ok()) {
            return "vekd needs a network namespace of its own for its fixed ports: " + netns_.why();
        }
        if (!shm_.ok()) {
            return shm_.why();
        }
        if (vek_test::ip_command() == nullptr) {
            return "iproute2 is not installed";
        }
        return {};
    }

    // The namespace with its veth pair and sysfs, the service's folders.
    bool prepare() {
        {
            vek_test::OwnNetns::Inside in(netns_);
            if (!in.ok() ||
                !vek_test::ip({"link", "add", "v0", "type", "veth", "peer", "name", "v1"}) ||
                !vek_test::ip({"addr", "add", "10.231.8.1/24", "dev", "v0"}) ||
                !vek_test::ip({"link", "set", "v0", "up"}) ||
                !vek_test::ip({"link", "set", "v1", "up"}) || !shm_.mount_own_sysfs()) {
                return false;
            }
        }
        if (!vek_test::run_program({"/bin/mkdir", "-p", prefs_folder(), root_.at("etc/vek")}) ||
            !vek_test::run_program({"/bin/cp", VEK_LOCK_KEY_DEFAULT, root_.at("etc/vek")})) {
            return false;
        }
        chmod(prefs_folder().c_str(), 0700);
        std::ofstream(prefs_folder() + "/com.velmorin.pelix.Quillane.config.json")
            << "{\"allowVirtualInterfaces\": true}\n";
        return true;
    }

    // What switching on needs besides: the driver side's websocket server on
    // the namespace's 127.0.0.1:4778, stand-ins of the companion programs
    // (each runs until it is signalled and writes its pid beside it first)
    // and the real engine in the service's installation folder.
    bool prepare_audio_path() {
        {
            vek_test::OwnNetns::Inside in(netns_);
            vek_test::DriverSide::Options o;
            o.port = 4778;
            driver_ = std::make_unique<vek_test::DriverSide>(o);
            if (!in.ok() || !driver_->ok()) {
                return false;
            }
        }
        const std::string folder = root_.at("usr/lib/vek");
        if (!vek_test::run_program({"/bin/mkdir", "-p", folder})) {
            return false;
        }
        for (const char* name : kCompanions) {
            const std::string path = folder + "/" + name;
            std::ofstream(path) << "#!/bin/sh\necho $$ >> \"$0.pids\"\nexec sleep 300\n";
            chmod(path.c_str(), 0755);
        }
        return symlink(VEK_ZAZ_PATH, (folder + "/vek_zaz").c_str()) == 0;
    }

    bool start() {
        std::remove(log_path().c_str());
        vek_test::OwnNetns::Inside in(netns_);
        pid_ = vek_test::start_program({VEKD_PATH, "--root=" + root_.path(), "--ll=debug"},
                                       {root_.at("vekd.out"), true});
        // Its first step has run: the manager has started.
        return pid_ > 0 && log_has("new maximum processing time");
    }
    // SIGTERM; the exit status.
    int stop() {
        int status = -1;
        vek_test::stop_program(&pid_, SIGTERM, 5000ms, &status);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    ~Service() {
        vek_test::stop_program(&pid_, SIGKILL, 0ms);
        // A service killed outright leaves the stand-ins it started behind.
        for (const char* name : kCompanions) {
            std::ifstream pids(root_.at("usr/lib/vek/") + name + ".pids");
            for (pid_t pid = 0; pids >> pid;) {
                kill(pid, SIGKILL);
            }
        }
    }

    std::string log() const { return read_file(log_path()); }
    // The service's preferences store of its configuration.
    std::string prefs() const { return read_file(prefs_folder() + "/com.velmorin.pelix.vek.json"); }
    bool log_has(const std::string& text, std::chrono::milliseconds limit = 10000ms) const {
        return vek_test::wait_until([&] { return log().find(text) != std::string::npos; }, limit,
                                    10ms);
    }
    const vek_test::OwnNetns& netns() const { return netns_; }

  private:
    std::string prefs_folder() const { return root_.at("var/lib/vek"); }
    std::string log_path() const { return root_.at("var/log/vek/vek_manager.log"); }

    vek_test::OwnNetns netns_;
    // The sysfs of the namespace: the service lists the interfaces there.
    vek_test::OwnShm shm_;
    static constexpr const char* kCompanions[] = {"ptp", "ulka", "halvex_server"};

    vek_test::TempDir root_{"vek_gui_service_"};
    pid_t pid_ = -1;
    std::unique_ptr<vek_test::DriverSide> driver_;
};

// One scenario of scenarios.cpp in a process of its own. Its report is a
// list of "KEY value" lines, each written as it happens.
class WindowChild {
  public:
    // netns: where the window runs (the service's), or null for the host's.
    WindowChild(const std::string& scenario, std::vector<std::string> args,
                const vek_test::OwnNetns* netns) {
        std::string shot = "window";
        if (const ::testing::TestInfo* info =
                ::testing::UnitTest::GetInstance()->current_test_info()) {
            shot = std::string(info->test_suite_name()) + "." + info->name();
        }
        std::vector<std::string> argv{"/proc/self/exe", "--window-scenario=" + scenario,
                                      "--report=" + dir_.at("report"), "--shot=" + shot};
        argv.insert(argv.end(), args.begin(), args.end());
        std::string why;
        if (netns != nullptr) {
            vek_test::OwnNetns::Inside in(*netns);
            pid_ = vek_test::start_program(argv, {dir_.at("output"), true}, &why);
        } else {
            pid_ = vek_test::start_program(argv, {dir_.at("output"), true}, &why);
        }
        EXPECT_GT(pid_, 0) << why;
    }
    ~WindowChild() { vek_test::stop_program(&pid_, SIGKILL, 0ms); }

    // The exit status once it ended within the limit, else -1 (it is then
    // killed). A sanitizer's report of the child makes it non-zero.
    int wait_exit(std::chrono::milliseconds limit) {
        int status = -1;
        if (!vek_test::wait_program(&pid_, limit, &status)) {
            vek_test::stop_program(&pid_, SIGKILL, 0ms);
            return -1;
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    std::vector<std::string> report() const {
        std::vector<std::string> lines;
        std::istringstream in(read_file(dir_.at("report")));
        for (std::string line; std::getline(in, line);) {
            lines.push_back(line);
        }
        return lines;
    }
    // The values of every line of the key, in order.
    std::vector<std::string> values(const std::string& key) const {
        std::vector<std::string> found;
        for (const std::string& line : report()) {
            if (line.compare(0, key.size() + 1, key + " ") == 0) {
                found.push_back(line.substr(key.size() + 1));
            }
        }
        return found;
    }
    std::string value(const std::string& key) const {
        const std::vector<std::string> v = values(key);
        return v.empty() ? std::string() : v.front();
    }
    // A time the scenario reported, in milliseconds since it started.
    long millis(const std::string& key) const {
        const std::string v = value(key);
        return v.empty() ? -1 : std::stol(v);
    }
    bool wait_for(const std::string& key, std::chrono::milliseconds limit) const {
        return vek_test::wait_until([&] { return !values(key).empty(); }, limit, 20ms);
    }
    std::string output() const { return read_file(dir_.at("output")); }
    std::string all() const { return read_file(dir_.at("report")) + "\n--- output\n" + output(); }

  private:
    vek_test::TempDir dir_{"vek_gui_window_"};
    pid_t pid_ = -1;
};

}  // namespace vek_gui_test
