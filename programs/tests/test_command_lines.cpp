// The installed programs' command lines, each program run as a child with
// its standard output and standard error apart: what each prints where, and
// the status it ends with.
//
// vekd and vekp_probe run in a network namespace of the test's own: vekd
// binds the settings link's fixed port 127.0.0.1:8899 and vekp_probe talks
// to it, so a command line that were wrongly taken for a run could not reach
// a service of the host. vekd's folders lie in a temporary root.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <netinet/in.h>
#include <arpa/inet.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <tuple>
#include <string>
#include <vector>

#include "platform/vel_process.h"
#include "test_support/ts_own_netns.h"
#include "test_support/ts_temp_dir.h"
#include "test_support/ts_wait.h"
#include "vek_product_version.h"

namespace {

using namespace std::chrono_literals;

using vek_test::read_file;

// status also stays -1 when the program could not be started or was ended by a signal, so it
// matches none of the statuses the cases expect.
struct Ran {
    int status = -1;  // the exit status; -1 when it did not end by itself in time
    std::string out;
    std::string err;
};

// What a case expects on a stream: the text it begins with, or nothing at all.
struct Expect {
    // The pointer is borrowed: a text given through c_str() must outlive the check that reads it,
    // which is why the tests keep their expected texts in named locals.
    const char* begins;  // null: the stream stays empty
};

// One command line and its whole expected outcome. args leaves out argv[0], which check passes as
// the program's name.
struct Case {
    std::vector<std::string> args;
    int status;
    Expect out;
    Expect err;
};

// Runs a program to its end and compares status and output. The output goes to files and not
// pipes, so a child that prints a lot cannot block on a full pipe while the test waits for it to
// end.
class CommandLine : public ::testing::Test {
  protected:
    // Runs the program at `path` as `name` (its argv[0]) with args, in the
    // namespace when one is given, with `environment` (null: the test's).
    Ran run(const std::string& path, const std::string& name, const std::vector<std::string>& args,
            const vek_test::OwnNetns* netns = nullptr, char* const* environment = nullptr,
            std::chrono::milliseconds limit = 20000ms) {
        // all owns the characters argv points at. It is filled before the first pointer is taken,
        // because growing the vector later could move the strings and leave argv dangling.
        std::vector<std::string> all{name};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& a : all) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        const std::string out_path = dir_.at("out"), err_path = dir_.at("err");
        // The same two files serve each run of a test; O_TRUNC drops what the run before left,
        // which would otherwise be read as this program's output.
        const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        EXPECT_GE(out, 0);
        EXPECT_GE(err, 0);
        // The second and third entries become the child's standard output and standard error.
        const vel_osx_child_fd_remap remap{VEL_OSX_CHILD_FD_CLOSE, out, err};
        vel_osx_child_info child{};
        vel_error_t spawned = VEL_ERR_SUCCESS;
        {
            // A child starts in the network namespace of the thread that creates it, so the guard
            // is needed for the spawn alone. The block ends its life before the waiting and
            // reading below.
            std::unique_ptr<vek_test::OwnNetns::Inside> inside;
            if (netns != nullptr) {
                inside = std::make_unique<vek_test::OwnNetns::Inside>(*netns);
                EXPECT_TRUE(inside->ok());
            }
            spawned = vel_osx_spawn_child(path.c_str(), argv.data(), environment, &remap, &child);
        }
        // The parent's descriptors are closed before the early return below, so a failed spawn
        // does not leak them.
        close(out);
        close(err);
        Ran ran;
        EXPECT_EQ(spawned, VEL_ERR_SUCCESS) << path;
        if (spawned != VEL_ERR_SUCCESS) {
            return ran;
        }
        // Polls with a step of 5 ms, so that a program that wrongly goes on running costs the test
        // at most about the limit and does not hang it.
        const bool ended = vek_test::wait_until(
            [&] { return vel_osx_reap_child(&child) == VEL_ERR_SUCCESS; }, limit, 5ms);
        if (!ended) {
            // The blocking waitpid reaps the killed child, so it is gone and can write no more
            // when the files are read. Its status is dropped and ran.status stays -1, while the
            // output so far is still returned for the failure message.
            kill(child.pid, SIGKILL);
            int status = 0;
            waitpid(child.pid, &status, 0);
        } else if (WIFEXITED(child.status)) {
            ran.status = WEXITSTATUS(child.status);
        }
        ran.out = read_file(out_path);
        ran.err = read_file(err_path);
        return ran;
    }

    // Runs the cases one after another. The arguments in before go ahead of the case's own but are
    // not part of the traced line. The expectations do not stop the loop, so one run of the test
    // reports each case that differs.
    void check(const std::string& path, const std::string& name, const std::vector<Case>& cases,
               const std::vector<std::string>& before = {},
               const vek_test::OwnNetns* netns = nullptr, char* const* environment = nullptr) {
        for (const Case& c : cases) {
            std::string line = name;
            for (const std::string& a : c.args) {
                line += " " + a;
            }
            SCOPED_TRACE(line);
            std::vector<std::string> args = before;
            args.insert(args.end(), c.args.begin(), c.args.end());
            const Ran ran = run(path, name, args, netns, environment);
            EXPECT_EQ(ran.status, c.status) << "out:\n" << ran.out << "err:\n" << ran.err;
            for (const auto& [expect, text, stream] :
                 {std::tuple{c.out, ran.out, "standard output"},
                  std::tuple{c.err, ran.err, "standard error"}}) {
                // Null demands an empty stream, so a usage text printed on both streams, or on the
                // wrong one, fails the case.
                if (expect.begins == nullptr) {
                    EXPECT_EQ(text, "") << stream;
                } else {
                    // rfind with position 0 can match at the start alone: it gives 0 when the text
                    // begins with the expected words and npos otherwise. What follows the prefix
                    // is left open, so a usage text can grow without changing the cases.
                    EXPECT_EQ(text.rfind(expect.begins, 0), 0u)
                        << stream << " begins otherwise:\n" << text;
                }
            }
        }
    }

    const std::string version_ = VEK_VERSION_TEXT;
    vek_test::TempDir dir_;
};

// Adds a network namespace that lives as long as the test's fixture, so programs started by
// separate calls of run can reach each other over its loopback.
class CommandLineInNamespace : public CommandLine {
  protected:
    void SetUp() override {
        // Where no namespace can be had the test is skipped and not failed. A skip in SetUp keeps
        // the test body from running, but TearDown still runs.
        if (!netns_.ok()) {
            GTEST_SKIP() << "vekd and vekp_probe need a network namespace of their own for "
                            "the settings link's fixed port: "
                         << netns_.why();
        }
    }
    vek_test::OwnNetns netns_;
};

// Status 1 stands for a command line that is refused, 2 for a folder that cannot be entered. The
// third case shows that help wins over an unknown argument after it, and that a value given to
// --help does not matter.
TEST_F(CommandLineInNamespace, Vekd) {
    const std::string usage = "Usage: vekd <options>\nGeneral options:\n";
    const std::string version = "vekd (vek) " + version_ + "\n";
    // The refusals print their reason first and the usage after it. Joining both into one prefix
    // checks the order as well as the words.
    const std::string bogus = "Unknown arg: --bogus\n" + usage;
    const std::string level = "Illegal value 'nonsense' for option 'll'\n" + usage;
    const std::string save = "Illegal value 'TRUE' for option 'save'\n" + usage;
    const std::string format = "Unknown arg format: ll=3\n" + usage;
    // The root option goes ahead of each case, so vekd's folders stay in the test's own directory
    // even if a case were taken for a run.
    check(VEKD_PATH, "vekd",
          {
              {{"--help"}, 0, {usage.c_str()}, {nullptr}},
              {{"-h"}, 0, {usage.c_str()}, {nullptr}},
              {{"--ll=3", "--help=please", "--bogus"}, 0, {usage.c_str()}, {nullptr}},
              {{"--version"}, 0, {version.c_str()}, {nullptr}},
              {{"--bogus"}, 1, {nullptr}, {bogus.c_str()}},
              {{"ll=3"}, 1, {nullptr}, {format.c_str()}},
              {{"--ll=nonsense"}, 1, {nullptr}, {level.c_str()}},
              {{"--save=TRUE"}, 1, {nullptr}, {save.c_str()}},
              {{"--dir=/nonexistent/vek"},
               2,
               {nullptr},
               {"Could not change working directory to '/nonexistent/vek': No such file or "
                "directory (2)\n"}},
          },
          {"--root=" + dir_.path()}, &netns_);
}

// Runs without a namespace and with the test's own environment. Both refusals must give the reason
// on standard error, followed by the usage, and leave standard output empty.
TEST_F(CommandLine, VekZaz) {
    const std::string usage = "Usage: vek_zaz OPTIONS\n  -h | --help: print this message and exit\n";
    const std::string version = "vek_zaz (vek) " + version_ + "\n";
    const std::string bogus = "vek_zaz: unrecognised option '--bogus'\nUsage: vek_zaz OPTIONS\n";
    const std::string mode =
        "poll is an Invalid value for timingMode\nUsage: vek_zaz OPTIONS\n";
    check(VEK_ZAZ_PATH, "vek_zaz",
          {
              {{"--help"}, 0, {usage.c_str()}, {nullptr}},
              {{"-h"}, 0, {usage.c_str()}, {nullptr}},
              {{"--version"}, 0, {version.c_str()}, {nullptr}},
              {{"--bogus"}, 1, {nullptr}, {bogus.c_str()}},
              {{"--timingMode=poll"}, 1, {nullptr}, {mode.c_str()}},
          });
}

// Without a display: the toolkit never opens one for these.
TEST_F(CommandLine, QuillaneWithoutADisplay) {
    std::vector<std::string> kept;
    for (char** e = environ; *e != nullptr; ++e) {
        // The lengths take in the '=' (8 for "DISPLAY=", 16 for "WAYLAND_DISPLAY="), so a variable
        // whose name merely begins with DISPLAY is kept.
        if (std::strncmp(*e, "DISPLAY=", 8) != 0 && std::strncmp(*e, "WAYLAND_DISPLAY=", 16) != 0) {
            kept.emplace_back(*e);
        }
    }
    std::vector<char*> environment;
    // Pointers are taken once kept has its final size, for the same reason as in run. kept must
    // live until check returns, since the child's environment is read from it at each spawn.
    for (std::string& e : kept) {
        environment.push_back(e.data());
    }
    environment.push_back(nullptr);
    const std::string usage = "Usage: Quillane [--help | --version] [toolkit options]\n";
    const std::string version = "Quillane (vek) " + version_ + "\n";
    // Builds the line the program prints for a refused argument, with the name "Quillane" that
    // check passes as argv[0].
    const auto refused = [](const std::string& why) {
        return "Quillane: " + why + " (--help lists the options)\n";
    };
    const std::string hx = refused("unknown argument '-hx'");
    const std::string bogus = refused("unknown argument '--bogus'");
    const std::string missing = refused("option '--display' needs a value");
    // Help and the version wherever they stand; the toolkit's options, as
    // one word or two, are read past; anything else is refused here, before
    // the toolkit would look for a display.
    check(QUILLANE_PATH, "Quillane",
          {
              {{"--help"}, 0, {usage.c_str()}, {nullptr}},
              {{"-h"}, 0, {usage.c_str()}, {nullptr}},
              {{"--version"}, 0, {version.c_str()}, {nullptr}},
              {{"--display=:1", "--name=vek", "--help"}, 0, {usage.c_str()}, {nullptr}},
              {{"--display", ":1", "--class", "Vek", "-h"}, 0, {usage.c_str()}, {nullptr}},
              {{"--bogus", "--version"}, 0, {version.c_str()}, {nullptr}},
              {{"-hx"}, 1, {nullptr}, {hx.c_str()}},
              {{"--bogus"}, 1, {nullptr}, {bogus.c_str()}},
              {{"--display", ":1", "--bogus"}, 1, {nullptr}, {bogus.c_str()}},
              {{"--name", "vek", "--display"}, 1, {nullptr}, {missing.c_str()}},
          },
          {}, nullptr, environment.data());
}

// The refusals name the option as it was typed and what it takes. --port=0 lies just below the
// accepted range of 1 to 65535, and --channels stands last with no value after it.
TEST_F(CommandLineInNamespace, VekpProbe) {
    const std::string usage = "Usage: vekp_probe [OPTION]...\n";
    const std::string version = "vekp_probe (vek) " + version_ + "\n";
    check(VEKP_PROBE_PATH, "vekp_probe",
          {
              {{"--help"}, 0, {usage.c_str()}, {nullptr}},
              {{"-h"}, 0, {usage.c_str()}, {nullptr}},
              {{"--version"}, 0, {version.c_str()}, {nullptr}},
              {{"--bogus"}, 1, {nullptr}, {"vekp_probe: unknown option '--bogus'\nUsage: "}},
              {{"--on", "--off"},
               1,
               {nullptr},
               {"vekp_probe: --on and --off cannot both be given\nUsage: "}},
              {{"--rate=fast"},
               1,
               {nullptr},
               {"vekp_probe: --rate=fast refused: it takes a sample rate in Hz, a number\n"}},
              {{"--port=0"},
               1,
               {nullptr},
               {"vekp_probe: --port=0 refused: it takes a UDP port from 1 to 65535\n"}},
              {{"--channels"},
               1,
               {nullptr},
               {"vekp_probe: --channels needs a value: a channel count from 0 to 65535\n"}},
          },
          {}, &netns_);
    // Every option it reads is in its usage.
    const Ran help = run(VEKP_PROBE_PATH, "vekp_probe", {"--help"}, &netns_);
    // The space after "--on" and "--off" keeps them from being found inside a longer option's
    // name.
    for (const char* option : {"--port=N", "--channels=N", "--rate=HZ", "--format=BITS",
                               "--latency=NAME", "--interface=NAME", "--on ", "--off ",
                               "-h, --help", "--version"}) {
        EXPECT_NE(help.out.find(option), std::string::npos) << option;
    }
}

// --- Against a running service --------------------------------------------------------------

class CommandLineWithService : public CommandLineInNamespace {
  protected:
    // Runs after a skip or a failed start too. A pid of 0 means that no service was started;
    // without the test, kill with pid 0 would signal the test's own process group.
    void TearDown() override {
        if (service_.pid != 0) {
            kill(service_.pid, SIGKILL);
            int status = 0;
            waitpid(service_.pid, &status, 0);
        }
    }
    // vekd in the namespace, until the probe reads its settings link.
    void start_service() {
        std::string root = "--root=" + dir_.path();
        char vekd[] = "vekd";
        char* argv[] = {vekd, root.data(), nullptr};
        // Both of the service's streams go to this one file, which is shown if the service does
        // not come up in time.
        const int log = open(dir_.at("service.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(log, 0);
        const vel_osx_child_fd_remap remap{VEL_OSX_CHILD_FD_CLOSE, log, log};
        {
            // The guard ends with this block, before the probe runs below, each of which enters
            // the namespace by itself.
            vek_test::OwnNetns::Inside inside(netns_);
            ASSERT_TRUE(inside.ok());
            ASSERT_EQ(vel_osx_spawn_child(VEKD_PATH, argv, nullptr, &remap, &service_),
                      VEL_ERR_SUCCESS);
        }
        close(log);
        // Being spawned does not mean being ready, so the probe is run without options until it
        // ends with 0. Runs that end otherwise do not fail the test, because run itself checks
        // just the spawn.
        ASSERT_TRUE(vek_test::wait_until(
            [&] { return run(VEKP_PROBE_PATH, "vekp_probe", {}, &netns_).status == 0; }, 30000ms,
            10ms))
            << read_file(dir_.at("service.txt"));
    }
    // Zeroed, so that TearDown can tell from the pid whether there is a service to end.
    vel_osx_child_info service_{};
};

// A value the service does not offer is refused before anything is sent,
// naming itself and what the service offers instead.
TEST_F(CommandLineWithService, VekpProbeNamesAValueTheServiceDoesNotOfferWithTheOffered) {
    start_service();
    // Some messages stop where the list of offered values begins or shortly after, so those cases
    // do not fix what the service offers there. 44000 is a well-formed number, so it passes the
    // check that refuses "fast" and fails against the offered rates.
    const struct {
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {{"--rate=44000"},
         "vekp_probe: --rate=44000 is not offered; the service offers: 44100, 48000, 88200, "
         "96000, 176400, 192000\n"},
        {{"--format=20"}, "vekp_probe: --format=20 is not offered; the service offers: 16, 24, 32\n"},
        {{"--latency=Sluggish"},
         "vekp_probe: --latency=Sluggish is not offered; the service offers: Low, Medium, High"},
        {{"--channels=3"}, "vekp_probe: --channels=3 is not offered; the service offers: 2, "},
        {{"--interface=nowhere0"},
         "vekp_probe: --interface=nowhere0 is not offered; the service offers: "},
        {{"--channels=64", "--rate=192000"},
         "vekp_probe: 64 channels at 192000 Hz are not offered; the service offers at most "},
    };
    // This loop does not use check, which would demand an empty standard output; here the probe
    // may print there, as long as it is not a sent configuration.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0]);
        const Ran ran = run(VEKP_PROBE_PATH, "vekp_probe", c.args, &netns_);
        EXPECT_EQ(ran.status, 1) << ran.out << ran.err;
        EXPECT_EQ(ran.err.rfind(c.message, 0), 0u) << ran.err;
        // Refused here: no configuration was sent.
        EXPECT_EQ(ran.out.find("Set Config"), std::string::npos) << ran.out;
    }
}

// With the settings link's port taken, vekd cannot serve: it says why on
// standard error and ends with a failure, for systemd to show and restart.
TEST_F(CommandLineInNamespace, VekdWithItsPortTakenEndsWithTheReasonOnStandardError) {
    int taken = -1;
    {
        // A socket belongs to the namespace it was created in and stays there after the guard
        // ends, so it goes on holding the port while vekd runs.
        vek_test::OwnNetns::Inside inside(netns_);
        ASSERT_TRUE(inside.ok());
        // A datagram socket, because a stream socket on the same number would not collide with a
        // UDP port.
        taken = socket(AF_INET, SOCK_DGRAM, 0);
        ASSERT_GE(taken, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(8899);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(bind(taken, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    }
    // A vekd that started in spite of the taken port would be killed at the limit and give -1, not
    // 2.
    const Ran ran = run(VEKD_PATH, "vekd", {"--root=" + dir_.path()}, &netns_);
    // The port is released after vekd has ended; closing the socket earlier would let vekd bind
    // it.
    close(taken);
    EXPECT_EQ(ran.status, 2) << ran.out << ran.err;
    // Searched for anywhere in the text and not as a prefix, so other lines may come before it.
    EXPECT_NE(ran.err.find("vekd: vek_server_initialise: cannot serve the settings link on "
                           "127.0.0.1:8899"),
              std::string::npos)
        << ran.err;
    EXPECT_NE(ran.err.find("address in use"), std::string::npos) << ran.err;
    EXPECT_NE(ran.err.find("vekd: the service could not start (its log says more)\n"),
              std::string::npos)
        << ran.err;
    // The log has it too.
    EXPECT_NE(read_file(dir_.at("var/log/vek/vek_manager.log"))
                  .find("Error initialising VEK manager: address in use"),
              std::string::npos);
}

}  // namespace
