// The settings application's Linux layer against real programs: a stand-in
// systemctl (a shell script that answers as systemd's would) in a fake
// systemd runtime folder, an opener script that records what it was given,
// the platform's scripted power source on its own thread, and lock holders
// in other processes.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <wx/app.h>
#include <wx/init.h>
#include <wx/utils.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "test_support/ts_log_capture.h"
#include "test_support/ts_temp_dir.h"
#include "test_support/ts_wait.h"
#include "vek_gui/src/osx/vek_opener_linux.h"
#include "vek_gui/src/osx/vek_power_linux.h"
#include "vek_gui/src/osx/vek_service_linux.h"
#include "vek_gui/src/osx/vek_single_instance_linux.h"

namespace {

using namespace std::chrono_literals;

using vek_test::read_file;

// The temporary stream is closed before chmod, so the script is complete when it becomes
// executable. Writing to the same path again replaces the earlier script.
void write_script(const std::string& path, const std::string& body) {
    std::ofstream(path) << "#!/bin/sh\n" << body;
    chmod(path.c_str(), 0755);
}

// systemctl as systemd answers: one word on standard output, exit status
// by the answer; every call recorded.
class FakeSystemd : public ::testing::Test {
  protected:
    // The probe is pointed at the test's own folder and script, so the computer's real systemd is
    // never asked. The folder's existence is what tells the probe that systemd is running.
    void SetUp() override {
        mkdir(dir_.at("systemd").c_str(), 0755);
        probe_.systemdRuntime = dir_.at("systemd");
        probe_.systemctl = dir_.at("systemctl");
        probe_.limit = 2000ms;
    }
    // Writes a systemctl giving these two words. It exits with 0 only for "enabled" and "active",
    // so the static case below passes only if the probe goes by the word and not by the exit
    // status. An empty first word prints nothing on standard output, just an error on the other
    // stream.
    void answer(const std::string& enabled, const std::string& active) {
        write_script(probe_.systemctl,
                     "echo \"$@\" >> " + dir_.at("calls") +
                         "\n"
                         "case \"$1\" in\n"
                         "  is-enabled) [ -n \"" + enabled + "\" ] && echo " + enabled +
                         " || echo 'Failed to get unit file state for vekd.service: No such "
                         "file or directory' >&2; [ \"" + enabled + "\" = enabled ] ;;\n"
                         "  is-active) echo " + active + "; [ \"" + active + "\" = active ] ;;\n"
                         "esac\n");
    }
    // One line of arguments for each run, added up over the whole test.
    std::string calls() const { return read_file(dir_.at("calls")); }

    vek_test::TempDir dir_{"vek_systemd_"};
    VekServiceProbe probe_;
};

TEST_F(FakeSystemd, TheUnitsStandingDecidesWhatTheUserIsTold) {
    struct Case {
        const char* enabled;
        const char* active;
        VekServiceStatus status;
    };
    const Case cases[] = {
        {"enabled", "active", VekServiceStatus::RUNNING},
        {"static", "active", VekServiceStatus::RUNNING},
        {"enabled", "inactive", VekServiceStatus::NOT_RUNNING},
        {"enabled", "failed", VekServiceStatus::NOT_RUNNING},
        {"disabled", "active", VekServiceStatus::NOT_RUNNING},  // gone at the next boot
        {"disabled", "inactive", VekServiceStatus::NOT_RUNNING},
        {"masked", "inactive", VekServiceStatus::NOT_RUNNING},
        {"not-found", "inactive", VekServiceStatus::NOT_INSTALLED},
        {"", "inactive", VekServiceStatus::NOT_INSTALLED},  // older systemd: an error alone
    };
    // The script is rewritten for each case, while the record of calls keeps growing, so the
    // checks after the loop look at all cases together.
    for (const Case& c : cases) {
        answer(c.enabled, c.active);
        EXPECT_EQ(vek_linux_service_status(probe_), c.status) << c.enabled << "/" << c.active;
    }
    EXPECT_NE(calls().find("is-enabled --no-pager vekd.service"), std::string::npos) << calls();
    EXPECT_NE(calls().find("is-active --no-pager vekd.service"), std::string::npos) << calls();

    // Empty advice means that the user is told nothing.
    EXPECT_TRUE(vek_linux_service_advice(VekServiceStatus::RUNNING).empty());
    EXPECT_NE(vek_linux_service_advice(VekServiceStatus::NOT_RUNNING)
                  .find("systemctl enable --now vekd"),
              std::string::npos);
    EXPECT_NE(vek_linux_service_advice(VekServiceStatus::NOT_INSTALLED).find("not installed"),
              std::string::npos);
}

TEST_F(FakeSystemd, WithoutSystemdOrWithASystemctlThatFailsNothingIsSaid) {
    // This script would lead to NOT_RUNNING if it were asked, so NO_SYSTEMD below can come only
    // from the missing folder.
    answer("disabled", "inactive");
    probe_.systemdRuntime = dir_.at("no-such-folder");
    EXPECT_EQ(vek_linux_service_status(probe_), VekServiceStatus::NO_SYSTEMD);
    EXPECT_TRUE(calls().empty()) << "systemctl asked without systemd: " << calls();

    probe_.systemdRuntime = dir_.at("systemd");
    probe_.systemctl = dir_.at("missing-systemctl");
    // A systemctl that cannot be run says nothing about the unit, so this must not be reported as
    // NOT_INSTALLED.
    EXPECT_EQ(vek_linux_service_status(probe_), VekServiceStatus::UNKNOWN);

    // One that never answers is given up on at the limit.
    probe_.systemctl = dir_.at("stuck");
    // With exec the sleep takes the shell's place, so ending the one process leaves no sleep
    // running behind it.
    write_script(probe_.systemctl, "exec sleep 60\n");
    probe_.limit = 200ms;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(vek_linux_service_status(probe_), VekServiceStatus::UNKNOWN);
    // Wide enough for a slow computer with its limit of 200 ms, yet far below the 60 s that
    // waiting for the script would take.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    for (VekServiceStatus s : {VekServiceStatus::NO_SYSTEMD, VekServiceStatus::UNKNOWN}) {
        EXPECT_TRUE(vek_linux_service_advice(s).empty());
    }
}

TEST(LinuxOpener, HandsTheTargetAsOneArgumentAndNeverAsAnOption) {
    vek_test::TempDir dir("vek_opener_");
    const std::string seen = dir.at("seen");
    // printf repeats its format for each argument, so an address split at its space would be
    // recorded with two bars instead of one. The rename lets the wait below see only a finished
    // file.
    write_script(dir.at("opener"), "printf '%s|' \"$@\" > " + seen + ".tmp; mv " + seen +
                                       ".tmp " + seen + "\n");
    vek_linux_set_opener(dir.at("opener"));
    // The space, the semicolon and the $(...) would be split or run if the address passed through
    // a shell on its way.
    const std::string address = "https://docs.velmorin.example/a b;$(touch x)";
    EXPECT_TRUE(vek_linux_open(address));
    EXPECT_TRUE(vek_test::wait_until([&] { return !read_file(seen).empty(); }, 5000ms));
    EXPECT_EQ(read_file(seen), address + "|");

    // Removed so that a file found at the end could come only from one of the calls below.
    unlink(seen.c_str());
    EXPECT_FALSE(vek_linux_open("--version"));
    EXPECT_FALSE(vek_linux_open(""));
    vek_linux_set_opener(dir.at("missing"));
    // A program that cannot be started is reported by the call itself, not lost in the background.
    EXPECT_FALSE(vek_linux_open("/tmp/QuillaneUserGuide.pdf"));
    // The opener is set for the whole process; an empty one removes the test's script before its
    // folder goes.
    vek_linux_set_opener("");
    EXPECT_NE(access(seen.c_str(), F_OK), 0) << "an option reached the opener";
}

// The toolkit's queue needs an application object to be processed.
class PowerWatch : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(init_.IsOk()); }
    // The main thread's share: what the watch queued for it.
    bool process_until(const std::function<bool()>& cond) {
        return vek_test::wait_until(
            [&] {
                // Handlers run only when the main thread processes its queue, so each poll empties
                // the queue before looking at the condition. Waiting without this would always run
                // into the time limit.
                wxTheApp->ProcessPendingEvents();
                return cond();
            },
            5000ms);
    }
    wxInitializer init_;
};

TEST_F(PowerWatch, ReachesTheMainThreadAndAllowsSleepOnlyAfterTheHandlerRan) {
    // Shared between the test and the source that the watch takes over, so the test can still post
    // messages and read what was allowed.
    auto script = std::make_shared<vel_power_script>();
    VekPowerWatch watch(vel_power_script::make_source(script));
    std::vector<uint32_t> seen;
    std::vector<size_t> allowed_when_seen;
    const auto main_thread = std::this_thread::get_id();
    bool on_main = true;
    ASSERT_TRUE(watch.start([&](uint32_t message) {
        on_main = on_main && std::this_thread::get_id() == main_thread;
        seen.push_back(message);
        // Records how many requests had been allowed when this handler began. Were a request
        // allowed before its handler ran, the first entry would be 1 instead of 0.
        allowed_when_seen.push_back(script->allowed().size());
    }));
    script->post(VEL_POWER_MESSAGE_CAN_SLEEP, 11);
    script->post(VEL_POWER_MESSAGE_WILL_SLEEP, 12);
    script->post(VEL_POWER_MESSAGE_HAS_POWERED_ON, 13);
    ASSERT_TRUE(process_until([&] { return seen.size() == 3; }));
    EXPECT_TRUE(on_main);
    EXPECT_EQ(seen, (std::vector<uint32_t>{VEL_POWER_MESSAGE_CAN_SLEEP,
                                           VEL_POWER_MESSAGE_WILL_SLEEP,
                                           VEL_POWER_MESSAGE_HAS_POWERED_ON}));
    // Each request allowed after its handler ran, the wake never answered.
    EXPECT_EQ(allowed_when_seen, (std::vector<size_t>{0, 1, 2}));
    // The numbers given to post() come back as the requests allowed: 11 and 12, but not the wake's
    // 13. No further wait is needed, since the third handler already saw both.
    EXPECT_EQ(script->allowed(), (std::vector<intptr_t>{11, 12}));
}

TEST_F(PowerWatch, ASourceThatCannotStartLeavesTheWatchIdle) {
    class Refusing final : public vel_power_source {
      public:
        vel_error_t start(vel_power_notify_fn, void*) override { return VEL_ERR_NOTSUPPORTED; }
        void stop() override {}
        void allow(intptr_t) override {}
    };
    VekPowerWatch watch(std::make_unique<Refusing>());
    EXPECT_FALSE(watch.start([](uint32_t) {}));
    // Without a system bus the system's source is the null one: the watch
    // starts, says once on the window's log that sleep is not watched, and
    // never notifies.
    setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/vek_system_bus", 1);
    // Declared before the watch that logs to it, so it is destroyed after it.
    vek_test::LogCapture log;
    VekPowerWatch system(nullptr, log.log());
    EXPECT_TRUE(system.start([](uint32_t) { ADD_FAILURE() << "a notification from nowhere"; }));
    EXPECT_EQ(log.lines().size(), 1u);
    EXPECT_TRUE(log.has(VEL_LOGLEVEL_NOTICE, "sleep is not watched"));
    // The environment belongs to the whole process, so later tests must not find this address.
    unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

// Many notifications while the main thread processes, and the watch deleted
// with some still queued: each delivered at most once, in order, none after
// the watch is gone.
class StressPowerWatch : public PowerWatch {};

TEST_F(StressPowerWatch, NotificationsWhileTheMainThreadProcessesAndTheWatchGoesMidway) {
    for (int round = 0; round < 20; ++round) {
        auto script = std::make_shared<vel_power_script>();
        // Lives outside the block below because the handler refers to it and it is read after the
        // watch is gone.
        std::vector<intptr_t> seen;
        {
            VekPowerWatch watch(vel_power_script::make_source(script));
            ASSERT_TRUE(watch.start([&](uint32_t) { seen.push_back(seen.size()); }));
            for (intptr_t i = 0; i < 50; ++i) {
                script->post(VEL_POWER_MESSAGE_HAS_POWERED_ON, i);
            }
            // The number waited for grows from 0 to 19 over the rounds, always below the 50
            // posted, so the watch can be deleted at different points with notifications still
            // outstanding.
            process_until([&] { return seen.size() >= static_cast<size_t>(round); });
        }
        const size_t at_delete = seen.size();
        // Gives a call left in the queue its chance to run; it would add to seen and show up in
        // the comparison below.
        wxTheApp->ProcessPendingEvents();
        EXPECT_EQ(seen.size(), at_delete) << "a call outlived its watch";
        for (size_t i = 0; i < seen.size(); ++i) {
            EXPECT_EQ(seen[i], static_cast<intptr_t>(i));
        }
    }
}

TEST(SingleInstance, ASecondProcessOfTheUserFindsTheLockHeldUntilTheFirstEnds) {
    vek_test::TempDir dir("vek_instance_");
    // Each side in a process of its own, as two starts of the program are.
    auto holds_in_child = [&](bool hold_until_pipe_closes, int* pipe_write) -> pid_t {
        int fds[2];
        if (pipe(fds) != 0) {
            return -1;
        }
        const pid_t pid = fork();
        if (pid == 0) {
            // The child must drop its own copy of the writing end. While any copy is open, the
            // read below never sees the end of the pipe.
            close(fds[1]);
            VekSingleInstance instance;
            const bool mine = instance.acquire(dir.path());
            if (hold_until_pipe_closes) {
                // Nothing is ever written; the read returns when the parent closes its end, and
                // until then the child keeps the lock.
                char c;
                (void)!read(fds[0], &c, 1);
            }
            // _exit runs no destructors, so the instance does not release the lock itself. It has
            // to go with the process, as it would after a crash. The exit status carries the
            // answer: 0 for acquired, 1 for refused.
            _exit(mine ? 0 : 1);
        }
        close(fds[0]);
        *pipe_write = fds[1];
        return pid;
    };
    auto status_of = [](pid_t pid) {
        int status = -1;
        waitpid(pid, &status, 0);
        // A child ended by a signal gives -1, which matches neither answer.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    int first_pipe = -1;
    int second_pipe = -1;
    const pid_t first = holds_in_child(true, &first_pipe);
    ASSERT_GT(first, 0);
    // The first holds once its lock file is there.
    ASSERT_TRUE(vek_test::wait_until(
        [&] {
            struct stat st {};
            // The user's name is part of the file name, so users sharing a folder would have
            // separate locks.
            const std::string lock = dir.at(("Quillane-" + wxGetUserId() + ".lock").utf8_string());
            return stat(lock.c_str(), &st) == 0;
        },
        5000ms));
    const pid_t second = holds_in_child(false, &second_pipe);
    // Waiting for the second child here matters for the first one too: the second inherited a copy
    // of first_pipe, and the first would go on reading until that copy is closed as well.
    EXPECT_EQ(status_of(second), 1) << "a second window started beside the first";
    close(second_pipe);
    close(first_pipe);
    EXPECT_EQ(status_of(first), 0);
    // Started only after the first has been waited for, so its lock must be free by now.
    const pid_t third = holds_in_child(false, &second_pipe);
    EXPECT_EQ(status_of(third), 0) << "the lock outlived its holder";
    close(second_pipe);
}

}  // namespace
