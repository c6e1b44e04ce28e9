// The service as the package installs it: this build's "service" component
// installed into a temporary root (cmake --install with DESTDIR), the
// package's postinst run on that root (DPKG_ROOT) for the lock's sealing
// key, the folders made with the modes the unit gives systemd, and the
// installed vekd started with the unit's own command line, under --root. A
// settings window on the command line switches the card on, so the service
// starts the installed engine from its installation folder (the companion
// programs, outside programs, are stand-ins there; the driver side is the
// tests' websocket server), in a network namespace of the test's own.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "test_support/ts_child.h"
#include "test_support/ts_driver_side.h"
#include "test_support/ts_netns.h"
#include "test_support/ts_own_shm.h"
#include "vek_manager/tests/companions.h"
#include "vek_manager/tests/vekd_fixture.h"

namespace {

using namespace std::chrono_literals;

// The unit's ExecStart words and its settings of the form Key=Value.
struct Unit {
    std::vector<std::string> exec_start;
    std::map<std::string, std::string> settings;
};

Unit read_unit(const std::string& path) {
    Unit unit;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        const size_t equals = line.find('=');
        if (line.empty() || line[0] == '#' || line[0] == '[' || equals == std::string::npos) {
            continue;
        }
        unit.settings[line.substr(0, equals)] = line.substr(equals + 1);
    }
    std::istringstream words(unit.settings["ExecStart"]);
    std::string word;
    while (words >> word) {
        unit.exec_start.push_back(word);
    }
    return unit;
}

class InstalledService : public vek_manager_test::VekdFixture {
  protected:
    void SetUp() override {
        VekdFixture::SetUp();
        if (IsSkipped()) {
            return;
        }
        if (!vek_test::DriverSide::available()) {
            GTEST_SKIP() << "python3-websockets is not installed (/usr/bin/python3)";
        }
        if (vek_test::ip_command() == nullptr) {
            GTEST_SKIP() << "iproute2 is not installed";
        }
        shm_ = std::make_unique<vek_test::OwnShm>();
        if (!shm_->ok()) {
            GTEST_SKIP() << shm_->why();
        }
        ASSERT_TRUE(vek_test::run_program({"/usr/bin/env", "DESTDIR=" + root_.path(),
                                           VEK_CMAKE_COMMAND, "--install", VEK_BUILD_DIR,
                                           "--component", "service", "--prefix",
                                           VEK_INSTALL_PREFIX},
                                          60000ms));
        ASSERT_TRUE(vek_test::run_program(
            {"/usr/bin/env", "DPKG_ROOT=" + root_.path(), "/bin/sh", VEK_POSTINST, "configure"}));
        unit_ = read_unit(root_.at("usr/lib/systemd/system/vekd.service"));
        ASSERT_FALSE(unit_.exec_start.empty());
        // What systemd makes before it starts the service.
        make_folder("var/lib/vek", "StateDirectoryMode");
        make_folder("var/log/vek", "LogsDirectoryMode");
        make_folder("run/vek", "RuntimeDirectoryMode");

        {
            auto in = inside();
            ASSERT_TRUE(vek_test::ip({"link", "add", "v0", "type", "veth", "peer", "name", "v1"}));
            ASSERT_TRUE(vek_test::ip({"addr", "add", "10.231.9.1/24", "dev", "v0"}));
            ASSERT_TRUE(vek_test::ip({"link", "set", "v0", "up"}));
            ASSERT_TRUE(vek_test::ip({"link", "set", "v1", "up"}));
            ASSERT_TRUE(shm_->mount_own_sysfs()) << shm_->why();
            vek_test::DriverSide::Options o;
            o.port = 4778;
            driver_ = std::make_unique<vek_test::DriverSide>(o);
            ASSERT_TRUE(driver_->ok());
        }
        companions_ = std::make_unique<vek_manager_test::Companions>(install_folder());
        std::ofstream(prefs_folder() + "/com.velmorin.pelix.Quillane.config.json")
            << "{\"allowVirtualInterfaces\": true}\n";
    }
    void TearDown() override {
        VekdFixture::TearDown();
        if (companions_ != nullptr) {
            for (const char* name : vek_manager_test::Companions::kNames) {
                for (const auto& call : companions_->calls(name)) {
                    kill(call.pid, SIGKILL);
                }
            }
        }
        driver_.reset();
        shm_.reset();
    }

    void make_folder(const std::string& folder, const std::string& mode_key) {
        const std::string mode = unit_.settings[mode_key];
        ASSERT_FALSE(mode.empty()) << "the unit sets no " << mode_key;
        ASSERT_TRUE(vek_test::run_program({"/bin/mkdir", "-p", root_.at(folder)}));
        ASSERT_EQ(chmod(root_.at(folder).c_str(), static_cast<mode_t>(std::stoul(mode, nullptr, 8))),
                  0);
    }

    // The unit's command line under the root: its program and the folders
    // it names lie there.
    std::vector<std::string> unit_arguments() const {
        std::vector<std::string> args;
        const std::string dir = "--dir=";
        for (size_t i = 1; i < unit_.exec_start.size(); ++i) {
            const std::string& word = unit_.exec_start[i];
            args.push_back(word.rfind(dir, 0) == 0 ? dir + root_.at(word.substr(dir.size()))
                                                   : word);
        }
        return args;
    }

    // vekp_probe with the arguments: its output, after it ended with 0.
    std::string probe(std::vector<std::string> args) {
        const std::string out = root_.at("probe.txt");
        args.insert(args.begin(), VEKP_PROBE_PATH);
        pid_t pid = -1;
        {
            auto in = inside();
            pid = vek_test::start_program(args, {out, true});
        }
        int status = -1;
        EXPECT_TRUE(vek_test::wait_program(&pid, 15000ms, &status));
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << vek_manager_test::read_file(out);
        return vek_manager_test::read_file(out);
    }

    std::string install_folder() const { return root_.at("usr/lib/vek"); }

    Unit unit_;
    std::unique_ptr<vek_test::OwnShm> shm_;
    std::unique_ptr<vek_test::DriverSide> driver_;
    std::unique_ptr<vek_manager_test::Companions> companions_;
};

TEST_F(InstalledService, RunsWithTheUnitsCommandLineAndStartsTheInstalledEngine) {
    vekd_ = root_.at(unit_.exec_start[0]);
    struct stat program {};
    ASSERT_EQ(stat(vekd_.c_str(), &program), 0) << "the unit starts " << unit_.exec_start[0];
    std::vector<std::string> args = unit_arguments();
    // Its working folder holds the installed options file.
    ASSERT_EQ(args[0].rfind("--dir=", 0), 0u);
    ASSERT_EQ(stat((args[0].substr(6) + "/vek_opts.conf").c_str(), &program), 0) << args[0];
    args.push_back("--ll=debug");
    spawn(args);
    ASSERT_TRUE(started()) << output();

    const std::string printed = probe({"--interface=v0", "--on"});
    const size_t set = printed.find("Set Config: 0x0001 Response\n");
    ASSERT_NE(set, std::string::npos) << printed << log();
    EXPECT_NE(printed.find("System Error: 0 (None)", set), std::string::npos) << printed;
    EXPECT_TRUE(log_has("entered state VEK_RUNNING")) << log();
    ASSERT_TRUE(companions_->wait_for_calls("halvex_server", 1));
    EXPECT_EQ(companions_->calls("halvex_server")[0].argv[0], install_folder() + "/halvex_server");

    // The engine that runs is the installed file, not this build's.
    const std::vector<pid_t> engine =
        vek_manager_test::wait_for_children_named("vek_zaz", child_.pid);
    ASSERT_FALSE(engine.empty()) << log();
    char exe[PATH_MAX] = {};
    ASSERT_GT(readlink(("/proc/" + std::to_string(engine[0]) + "/exe").c_str(), exe, sizeof exe - 1),
              0);
    EXPECT_EQ(std::string(exe), install_folder() + "/vek_zaz");

    // The folders as systemd makes them pass the service's own checks, the
    // options file is not refused and the postinst's key opens the lock.
    const std::string text = log();
    EXPECT_EQ(text.find("is not the service's own"), std::string::npos) << text;
    EXPECT_EQ(text.find("refused"), std::string::npos) << text;
    EXPECT_EQ(text.find("no lock key"), std::string::npos) << text;
    EXPECT_EQ(output().find("Options could not be fully loaded"), std::string::npos) << output();

    stop();
    for (pid_t p : engine) {
        EXPECT_NE(kill(p, 0), 0) << "the engine outlived the service";
    }
}

}  // namespace
