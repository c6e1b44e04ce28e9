// The real vekd binary, started by a test with its folders in a temporary
// root and in a network namespace of the test's own: vekd binds fixed
// loopback ports (the settings link's 127.0.0.1:8899 among them), so two
// tests, or a test and a vekd of the host, would otherwise clash. Without
// the rights for a namespace the tests skip.
//
// What the test opens or starts inside the namespace (a settings window's
// socket, a stand-in of a companion program) goes through inside().
//
// Ownership: the fixture owns the vekd child and kills it at the end.
// Threads: the test's.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/vel_filesys.h"
#include "platform/vel_process.h"
#include "test_support/ts_netns.h"
#include "test_support/ts_own_netns.h"
#include "test_support/ts_own_shm.h"
#include "test_support/ts_syscall_fault.h"
#include "test_support/ts_temp_dir.h"
#include "test_support/ts_wait.h"

namespace vek_manager_test {

using vek_test::read_file;

class VekdFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!netns_.ok()) {
            GTEST_SKIP() << "vekd needs a network namespace of its own for its fixed ports: "
                         << netns_.why();
        }
    }
    void TearDown() override {
        if (signal_child(SIGKILL) == 0) {
            int status = 0;
            waitpid(child_.pid, &status, 0);
        }
    }

    std::unique_ptr<vek_test::OwnNetns::Inside> inside() {
        auto in = std::make_unique<vek_test::OwnNetns::Inside>(netns_);
        EXPECT_TRUE(in->ok());
        return in;
    }

    std::string log_folder() const { return root_.at("var/log/vek"); }
    std::string prefs_folder() const { return root_.at("var/lib/vek"); }
    std::string log() const { return read_file(log_folder() + "/vek_manager.log"); }
    std::string output() const { return read_file(root_.at("output.txt")); }

    // fresh_log false: what stands at the log file's name is left there.
    // With faults_ set, vekd runs under the fault injector, which passes
    // signals and its exit status on (the pid is the injector's). In the
    // namespace `ns` where given, else in the fixture's.
    void spawn(std::vector<std::string> args, bool fresh_log = true,
               const vek_test::OwnNetns* ns = nullptr) {
        args.insert(args.begin(), "--root=" + root_.path());
        args.insert(args.begin(), vekd_);
        args.insert(args.begin(), under_.begin(), under_.end());
        if (!faults_.empty()) {
            args = vek_test::fault_inject_argv(faults_, args);
        }
        std::vector<char*> argv;
        for (std::string& a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        // The log of an earlier run would show this one as started at once.
        if (fresh_log) {
            std::remove((log_folder() + "/vek_manager.log").c_str());
        }
        int out = open(root_.at("output.txt").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        ASSERT_GE(out, 0);
        const vel_osx_child_fd_remap remap{VEL_OSX_CHILD_FD_CLOSE, out, out};
        {
            vek_test::OwnNetns::Inside in(ns != nullptr ? *ns : netns_);
            ASSERT_TRUE(in.ok());
            ASSERT_EQ(vel_osx_spawn_child(args[0].c_str(), argv.data(), nullptr, &remap, &child_),
                      VEL_ERR_SUCCESS);
        }
        close(out);
    }
    // The signal to vekd, as kill() answers. Never to pid 0, which a reaped
    // record holds and kill() would take for the test's whole process group.
    int signal_child(int sig) {
        if (child_.pid <= 0) {
            errno = ESRCH;
            return -1;
        }
        return kill(child_.pid, sig);
    }
    // The exit status, or -1 when it did not end within the limit or ended
    // on a signal.
    int wait_exit(std::chrono::milliseconds limit) {
        int status = -1;
        const bool ended = vek_test::wait_until(
            [&] {
                if (vel_osx_reap_child(&child_) == VEL_ERR_SUCCESS) {
                    status = child_.status;
                    return true;
                }
                return false;
            },
            limit, std::chrono::milliseconds(5));
        if (!ended || !WIFEXITED(status)) {
            return -1;
        }
        return WEXITSTATUS(status);
    }
    bool log_has(const std::string& text,
                 std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
        return vek_test::wait_until([&] { return log().find(text) != std::string::npos; }, limit,
                                    std::chrono::milliseconds(10));
    }
    // Its first step has run: the manager has started.
    bool started() { return log_has("new maximum processing time"); }
    void stop() {
        ASSERT_EQ(signal_child(SIGTERM), 0);
        EXPECT_EQ(wait_exit(std::chrono::milliseconds(5000)), 0) << output();
    }
    void run_and_stop(std::vector<std::string> args) {
        spawn(std::move(args));
        ASSERT_TRUE(started()) << output();
        stop();
    }

    // For a card that can be switched on: a veth pair v0 (at `address`,
    // with `mac` where given) and v1 in the namespace, both up; a sysfs and
    // /dev/shm of the test thread's own (the host's sysfs would list the
    // host's interfaces, and the engine's segment has the service's fixed
    // name); the preferences folder, and in it the override file that lets
    // the service offer virtual interfaces. Skips without iproute2 or the
    // rights for the mounts: call it from SetUp, and return when IsSkipped()
    // or HasFatalFailure() after it.
    void offer_a_veth(const std::string& address, const std::string& mac = "") {
        if (vek_test::ip_command() == nullptr) {
            GTEST_SKIP() << "iproute2 is not installed";
        }
        shm_ = std::make_unique<vek_test::OwnShm>();
        if (!shm_->ok()) {
            GTEST_SKIP() << shm_->why();
        }
        {
            auto in = inside();
            std::vector<std::string> add = {"link", "add", "v0"};
            if (!mac.empty()) {
                add.insert(add.end(), {"address", mac});
            }
            add.insert(add.end(), {"type", "veth", "peer", "name", "v1"});
            ASSERT_TRUE(vek_test::ip(add));
            ASSERT_TRUE(vek_test::ip({"addr", "add", address, "dev", "v0"}));
            ASSERT_TRUE(vek_test::ip({"link", "set", "v0", "up"}));
            ASSERT_TRUE(vek_test::ip({"link", "set", "v1", "up"}));
            ASSERT_TRUE(shm_->mount_own_sysfs()) << shm_->why();
        }
        ASSERT_EQ(vel_filesys_create_dir(prefs_folder().c_str(), VEL_FILESYS_DIR_MAKE_PARENTS),
                  VEL_ERR_SUCCESS);
        ASSERT_EQ(chmod(prefs_folder().c_str(), 0700), 0);
        std::ofstream(prefs_folder() + "/com.velmorin.pelix.Quillane.config.json")
            << "{\"allowVirtualInterfaces\": true}\n";
    }

    std::string vekd_ = VEKD_PATH;  // the program spawn() starts
    std::vector<vek_test::SyscallFault> faults_;  // made to fail in the next spawn()
    std::vector<std::string> under_;  // a command line spawn() starts vekd under (prlimit)
    vek_test::OwnNetns netns_;
    vek_test::TempDir root_;
    // offer_a_veth's; it goes after the subclasses' members, so that
    // everything started inside has stopped by then.
    std::unique_ptr<vek_test::OwnShm> shm_;
    vel_osx_child_info child_{};
};

}  // namespace vek_manager_test
