// vekd's command line, and the real vekd binary started with its folders in
// a temporary root and in a network namespace of its own: it writes its log,
// ends with status 0 on SIGTERM and keeps its stored configuration across a
// restart.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <functional>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/vel_filesys.h"
#include "platform/vel_log.h"
#include "platform/vel_process.h"
#include "test_support/ts_child.h"
#include "test_support/ts_own_netns.h"
#include "test_support/ts_temp_dir.h"
#include "test_support/ts_wait.h"
#include "vek_manager/tests/text_streams.h"
#include "vek_manager/tests/vekd_fixture.h"
#include "vek_manager/vek_manager_main.h"

namespace {

using namespace std::chrono_literals;

using vek_manager_test::read_file;

// --- The command line ---------------------------------------------------------------------

using Output = vek_manager_test::CapturedStream;

vek_cmdline_result parse(std::vector<const char*> args, vek_manager_cmdline* out,
                         std::string* printed = nullptr, std::string* errors = nullptr) {
    args.insert(args.begin(), "vekd");
    Output out_stream;
    Output err_stream;
    vek_cmdline_result result = vek_manager_parse_cmdline(static_cast<int>(args.size()),
                                                          args.data(), out, out_stream.get(),
                                                          err_stream.get());
    if (printed != nullptr) {
        *printed = out_stream.text();
    }
    if (errors != nullptr) {
        *errors = err_stream.text();
    }
    return result;
}

TEST(VekdCommandLine, TakesEachOption) {
    vek_manager_cmdline cmdline;
    ASSERT_EQ(parse({"--save=false", "--dir=/tmp", "--root=/srv/vek", "--syslog", "--lf=my.log",
                     "--ll=debug"},
                    &cmdline),
              VEK_CMDLINE_RUN);
    EXPECT_EQ(cmdline.save, 0);
    EXPECT_TRUE(cmdline.dir_given);
    EXPECT_STREQ(cmdline.dir, "/tmp");
    EXPECT_STREQ(cmdline.root, "/srv/vek");
    EXPECT_TRUE(cmdline.syslog);
    EXPECT_STREQ(cmdline.log_file, "my.log");
    EXPECT_EQ(cmdline.log_level, VEL_LOGLEVEL_DEBUG);
    ASSERT_EQ(parse({"--save=true", "--ll=7"}, &cmdline), VEK_CMDLINE_RUN);
    EXPECT_EQ(cmdline.save, 1);
    EXPECT_EQ(cmdline.log_level, VEL_LOGLEVEL_VERBOSE);
    EXPECT_FALSE(cmdline.syslog);
    ASSERT_EQ(parse({}, &cmdline), VEK_CMDLINE_RUN);
    EXPECT_EQ(cmdline.save, -1);
}

// A value is the whole rest of the argument, blanks at both ends dropped: a
// value cut at its first blank would put the folders, or the log, somewhere
// else than asked, and say nothing. More than 1023 characters of it are
// refused, not cut.
TEST(VekdCommandLine, AValueIsTheWholeRestOfItsArgument) {
    const std::string padded = "--lf= " + std::string(1023, 'x') + " ";
    const std::string too_long = "--lf=" + std::string(1024, 'x');
    const struct {
        std::string arg;
        const char* (*field)(const vek_manager_cmdline&);  // null: refused
        std::string value;
    } cases[] = {
        {"--root=/tmp/a b", [](const vek_manager_cmdline& c) -> const char* { return c.root; },
         "/tmp/a b"},
        {"--lf=a b", [](const vek_manager_cmdline& c) -> const char* { return c.log_file; }, "a b"},
        {"--ll= debug ",
         [](const vek_manager_cmdline& c) { return VEL_LOGLEVEL_STRINGS[c.log_level]; }, "Debug"},
        {padded, [](const vek_manager_cmdline& c) -> const char* { return c.log_file; },
         std::string(1023, 'x')},
        {"--save=true false", nullptr, "Illegal value 'true false' for option 'save'\n"},
        {too_long, nullptr, "Unknown arg: " + too_long + "\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arg.substr(0, 40));
        vek_manager_cmdline cmdline;
        std::string errors;
        const vek_cmdline_result result = parse({c.arg.c_str()}, &cmdline, nullptr, &errors);
        if (c.field == nullptr) {
            EXPECT_EQ(result, VEK_CMDLINE_REFUSED);
            EXPECT_EQ(errors.rfind(c.value, 0), 0u) << errors.substr(0, 80);
        } else {
            ASSERT_EQ(result, VEK_CMDLINE_RUN) << errors;
            EXPECT_EQ(c.field(cmdline), c.value);
        }
    }
}

TEST(VekdCommandLine, RefusesWhatItDoesNotKnowWithTheUsage) {
    struct Case {
        std::vector<const char*> args;
        const char* message;
    } cases[] = {
        {{"--save=TRUE"}, "Illegal value 'TRUE' for option 'save'\n"},
        {{"--ll=nonsense"}, "Illegal value 'nonsense' for option 'll'\n"},
        {{"--ll=8"}, "Illegal value '8' for option 'll'\n"},
        {{"-x"}, "Unknown arg format: -x\n"},
        {{"--save"}, "Unknown arg: --save\n"},
        {{"--syslog=yes"}, "Unknown arg: --syslog=yes\n"},
        {{"--syslog="}, "Unknown arg: --syslog=\n"},
        {{"--ll"}, "Unknown arg: --ll\n"},
        {{"--lf="}, "Unknown arg: --lf=\n"},
        {{"--verbose"}, "Unknown arg: --verbose\n"},
        {{"-ll=3"}, "Unknown arg format: -ll=3\n"},
        {{"save=true"}, "Unknown arg format: save=true\n"},
        {{"--"}, "Unknown arg: --\n"},
        {{"--ll=3", "extra"}, "Unknown arg format: extra\n"},
    };
    for (const Case& c : cases) {
        vek_manager_cmdline cmdline;
        std::string errors;
        EXPECT_EQ(parse(c.args, &cmdline, nullptr, &errors), VEK_CMDLINE_REFUSED) << c.message;
        EXPECT_EQ(errors.rfind(c.message, 0), 0u) << errors;
        EXPECT_NE(errors.find("Usage: vekd <options>\n"), std::string::npos);
    }
}

TEST(VekdCommandLine, HelpWithOrWithoutAValuePrintsTheUsageAndTheLogLevels) {
    for (const char* help : {"--help", "--help=now", "-h"}) {
        vek_manager_cmdline cmdline;
        std::string printed;
        EXPECT_EQ(parse({"--ll=3", help, "--bogus"}, &cmdline, &printed), VEK_CMDLINE_HELP);
        EXPECT_EQ(printed.rfind("Usage: vekd <options>\nGeneral options:\n", 0), 0u);
        EXPECT_NE(printed.find("  --save=true|false  Specify whether or not to load/save config\n"),
                  std::string::npos);
        EXPECT_NE(printed.find("  --help             Display usage\n"), std::string::npos);
        EXPECT_NE(printed.find("  --help             Display usage\n  --version          Display "
                               "the version\nLog levels for --ll, by name or number (default "
                               "Warning):\n  0 None\n  1 Critical\n"),
                  std::string::npos)
            << printed;
        EXPECT_NE(printed.find("  7 Verbose\n"), std::string::npos);
    }
    vek_manager_cmdline cmdline;
    std::string printed;
    EXPECT_EQ(parse({"--version", "--bogus"}, &cmdline, &printed), VEK_CMDLINE_HELP);
    EXPECT_EQ(printed.rfind("vekd (vek) ", 0), 0u) << printed;
}

// --- The binary ---------------------------------------------------------------------------

// Started in a network namespace of its own (vekd_fixture.h).
class Vekd : public vek_manager_test::VekdFixture {};

TEST_F(Vekd, WritesItsLogAndEndsWithStatusZeroOnSigterm) {
    run_and_stop({});
    EXPECT_NE(output().find("Settings:\n  save_settings: true\n  server_address: 127.0.0.1:8899"),
              std::string::npos)
        << output();
    EXPECT_NE(log().find("Warning vek_manager_step: new maximum processing time"),
              std::string::npos);
}

TEST_F(Vekd, KeepsItsConfigurationAcrossARestart) {
    ASSERT_EQ(vel_filesys_create_dir(prefs_folder().c_str(), VEL_FILESYS_DIR_MAKE_PARENTS),
              VEL_ERR_SUCCESS);
    ASSERT_EQ(chmod(prefs_folder().c_str(), 0700), 0);
    // Switched on, but with no interface chosen it cannot run: nothing changes it.
    const std::string document = R"({
        "nchan": 16, "rate": 96000, "enc": 32, "latency": "Low", "wantToRun": 1,
        "primaryInterfaceAddr": {"data": "AAAAAAAA"},
        "garvelPinStoreLen": 0,
        "garvelUuid": {"data": "AAECAwQFBgcICQoLDA0ODw=="}
    })";
    const std::string path = prefs_folder() + "/com.velmorin.pelix.vek.json";
    std::ofstream(path) << document;

    for (int run = 0; run < 2; ++run) {
        std::remove((log_folder() + "/vek_manager.log").c_str());
        run_and_stop({"--ll=debug"});
        const std::string text = log();
        const size_t prepared = text.find("Prepared initial config");
        ASSERT_NE(prepared, std::string::npos) << text;
        for (const char* line : {"Channels: 16", "Sample Rate: 96000", "Sample Format: 32",
                                 "Latency: Low", "Want to Run: true"}) {
            EXPECT_NE(text.find(line, prepared), std::string::npos) << "run " << run << ": " << line;
        }
        EXPECT_EQ(read_file(path), document) << "run " << run;
    }
}

TEST_F(Vekd, WithoutALogFileItLogsToStandardError) {
    spawn({"--syslog"});
    ASSERT_TRUE(vek_test::wait_until(
        [&] { return output().find("new maximum processing time") != std::string::npos; }, 10000ms,
        10ms))
        << output();
    ASSERT_EQ(signal_child(SIGTERM), 0);
    EXPECT_EQ(wait_exit(5000ms), 0);
    EXPECT_NE(output().find("WARNING: Unable to open log file \n"), std::string::npos) << output();
    // The folder is there for the companion programs' logs; the service's own is not.
    EXPECT_FALSE(vel_filesys_file_exists((log_folder() + "/vek_manager.log").c_str()));
}

TEST_F(Vekd, TimestampLogsNameTheLogFileAfterTheMonotonicClock) {
    ASSERT_EQ(vel_filesys_create_dir(prefs_folder().c_str(), VEL_FILESYS_DIR_MAKE_PARENTS),
              VEL_ERR_SUCCESS);
    std::ofstream(prefs_folder() + "/com.velmorin.pelix.Quillane.config.json")
        << R"({"timestampLogs": "true"})";
    spawn({});
    std::string name;
    ASSERT_TRUE(vek_test::wait_until(
        [&] {
            DIR* dir = opendir(log_folder().c_str());
            if (dir == nullptr) {
                return false;
            }
            while (dirent* e = readdir(dir)) {
                if (std::strncmp(e->d_name, "vek_manager_", 12) == 0) {
                    name = e->d_name;
                }
            }
            closedir(dir);
            return !name.empty() && read_file(log_folder() + "/" + name).find(
                                        "new maximum processing time") != std::string::npos;
        },
        10000ms, 10ms));
    ASSERT_EQ(signal_child(SIGTERM), 0);
    EXPECT_EQ(wait_exit(5000ms), 0);
    EXPECT_EQ(name.substr(name.size() - 4), ".log");
    EXPECT_NE(name.find_first_of("0123456789"), std::string::npos);
}

// 1 is what the unit does not restart: a start-up failure, such as a
// working folder that is not there yet, ends with 2 instead.
TEST_F(Vekd, ACommandLineErrorEndsWithOneAndADirItCannotEnterWithTwo) {
    spawn({"--save=TRUE"});
    EXPECT_EQ(wait_exit(10000ms), 1);
    EXPECT_NE(output().find("Illegal value 'TRUE' for option 'save'"), std::string::npos);
    child_ = {};
    spawn({"--dir=/nonexistent/vek"});
    EXPECT_EQ(wait_exit(10000ms), 2);
    EXPECT_NE(output().find("Could not change working directory to '/nonexistent/vek'"),
              std::string::npos);
    child_ = {};
    spawn({"--help"});
    EXPECT_EQ(wait_exit(10000ms), 0);
    EXPECT_NE(output().find("Usage: "), std::string::npos);
    child_ = {};
    spawn({"--version"});
    EXPECT_EQ(wait_exit(10000ms), 0);
    // None of them took the folder's lock, or made the folder for it.
    EXPECT_NE(access(prefs_folder().c_str(), F_OK), 0);
}

// A start short of descriptors ends with 2 wherever it runs out, and says
// so: at the hold of the preferences folder, at the log, at the making of
// the manager and of the driver link (whose I/O service makes an epoll and
// an eventfd at once, and asio throws when it cannot), or in its
// initialisation. None ends the process on an exception.
TEST_F(Vekd, AStartShortOfDescriptorsEndsWithTwoAndNamesTheShortage) {
    const char* const prlimit = "/usr/bin/prlimit";
    if (access(prlimit, X_OK) != 0) {
        GTEST_SKIP() << prlimit << " is not installed";
    }
    for (int limit = 4; limit <= 16; ++limit) {
        SCOPED_TRACE("--nofile=" + std::to_string(limit));
        std::filesystem::remove_all(root_.at("var"));
        std::remove(root_.at("output.txt").c_str());
        // The sanitizer's vptr check reads each object through a pipe: with
        // no descriptor left it reports every virtual call, which the
        // sanitized build lets go by here alone. Those reports' type names
        // are demangled into buffers the sanitizer never frees, so its leak
        // check would count them.
        under_ = {"/usr/bin/env", "UBSAN_OPTIONS=halt_on_error=0:print_stacktrace=0",
                  "ASAN_OPTIONS=detect_leaks=0", prlimit, "--nofile=" + std::to_string(limit)};
        spawn({});
        const int status = wait_exit(20000ms);
        if (signal_child(SIGKILL) == 0) {
            (void)wait_exit(5000ms);
        }
        child_ = {};
        std::string printed = output();
        EXPECT_EQ(status, 2) << printed;
        EXPECT_EQ(printed.find("terminate called"), std::string::npos) << printed;
        std::istringstream lines(printed);
        for (std::string line; std::getline(lines, line);) {
            if (line.find("runtime error:") != std::string::npos) {
                EXPECT_NE(line.find("which does not point to an object of type"),
                          std::string::npos)
                    << line;
            }
        }
        std::transform(printed.begin(), printed.end(), printed.begin(),
                       [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
        EXPECT_NE(printed.find("too many open files"), std::string::npos) << printed;
    }
}

// The service takes its driver link and process manager down once at
// shut-down, not again when the platform layer that owns them is freed.
TEST_F(Vekd, ShutDownTakesTheAssistantDownOnce) {
    run_and_stop({"--ll=notice"});
    const std::string text = log();
    const size_t stopping = text.find("main: stopping");
    ASSERT_NE(stopping, std::string::npos) << text;
    size_t downs = 0;
    const std::string down = "entered state VEK_ASSISTANT_MANAGER_ALLOCATED";
    for (size_t at = text.find(down, stopping); at != std::string::npos;
         at = text.find(down, at + 1)) {
        ++downs;
    }
    EXPECT_EQ(downs, 1u) << text.substr(stopping);
}

// --- Files it reads and writes ------------------------------------------------------------

class VekdFiles : public vek_manager_test::VekdFixture {
  protected:
    void SetUp() override {
        VekdFixture::SetUp();
        if (IsSkipped()) {
            return;
        }
        ASSERT_EQ(vel_filesys_create_dir(prefs_folder().c_str(), VEL_FILESYS_DIR_MAKE_PARENTS),
                  VEL_ERR_SUCCESS);
        ASSERT_EQ(chmod(prefs_folder().c_str(), 0700), 0);
    }
    std::string document() const { return prefs_folder() + "/com.velmorin.pelix.vek.json"; }
    std::string override_file() const {
        return prefs_folder() + "/com.velmorin.pelix.Quillane.config.json";
    }
    std::string options() const { return root_.at("vek_opts.conf"); }
    static void write(const std::string& path, const std::string& text, mode_t mode = 0600) {
        std::ofstream(path, std::ios::trunc) << text;
        ASSERT_EQ(chmod(path.c_str(), mode), 0);
    }
    // Started with the options file read from the root; up once its first step ran.
    void serve() {
        spawn({"--dir=" + root_.path(), "--ll=debug"});
        ASSERT_TRUE(started()) << output() << log();
    }
};

// A FIFO would hold the open until a writer came, a link to /dev/zero would
// never end, a file every user may write to could say anything: each of the
// three input files is refused with its reason in the log, the defaults
// hold, and the service starts and serves.
TEST_F(VekdFiles, InputFilesThatAreNotPlainFilesOfTheServiceAreRefusedWithTheReason) {
    const std::string elsewhere = root_.at("elsewhere.json");
    write(elsewhere, R"({"nchan": 16})");
    const std::string big = std::string("{\"pad\": \"") + std::string(300 * 1024, 'x') + "\"}";
    struct Case {
        const char* what;
        std::function<void()> make;
        std::vector<std::string> lines;
    } cases[] = {
        {"FIFOs",
         [&] {
             ASSERT_EQ(mkfifo(document().c_str(), 0600), 0);
             ASSERT_EQ(mkfifo(override_file().c_str(), 0600), 0);
             ASSERT_EQ(mkfifo(options().c_str(), 0600), 0);
         },
         {document() + " refused: it is not a regular file",
          override_file() + " refused: it is not a regular file",
          "vek_opts.conf refused: it is not a regular file"}},
        {"links",
         [&] {
             ASSERT_EQ(symlink(elsewhere.c_str(), document().c_str()), 0);
             ASSERT_EQ(symlink(elsewhere.c_str(), override_file().c_str()), 0);
             ASSERT_EQ(symlink("/dev/zero", options().c_str()), 0);
         },
         {document() + " refused: it is a symbolic link",
          override_file() + " refused: it is a symbolic link",
          "vek_opts.conf refused: it is a symbolic link"}},
        {"writable by every user",
         [&] {
             write(document(), R"({"nchan": 16})", 0666);
             write(override_file(), R"({"logLevel": "verbose"})", 0666);
             write(options(), "format 16\n", 0666);
         },
         {document() + " refused: its group or every user may write to it",
          override_file() + " refused: its group or every user may write to it",
          "vek_opts.conf refused: its group or every user may write to it"}},
        {"a document over the size limit", [&] { write(document(), big); },
         {document() + " refused: it is larger than the limit of 262144 bytes"}},
        {"empty files",
         [&] {
             write(document(), "");
             write(override_file(), "");
             write(options(), "");
         },
         {document() + " is empty", override_file() + " is empty; none of its settings hold",
          "vek_opts.conf is empty; the default formats are used"}},
        {"files cut short",
         [&] {
             write(override_file(), R"({"logLevel": "verbose", "timestampLogs)");
             write(options(), "format 16\nform");
         },
         {override_file() + ": it is not a whole JSON object (cut short or damaged); "
                            "'timestampLogs' has no value; what holds: logLevel",
          "vek_opts.conf: format 0 is no format of the service"}},
        {"values of the wrong type",
         [&] {
             write(document(), R"({"nchan": "16", "latency": 4, "wantToRun": true,
                                   "primaryInterfaceAddr": {"data": "AAAA"}, "garvelUuid": 7})");
         },
         {"key 'nchan' does not hold a number", "key 'latency' does not hold a string",
          "key 'wantToRun' does not hold a number",
          "key 'primaryInterfaceAddr' does not hold data of 6 bytes",
          "key 'garvelUuid' does not hold data of at most 16 bytes"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const std::string& path : {document(), override_file(), options()}) {
            unlink(path.c_str());
        }
        c.make();
        serve();
        for (const std::string& line : c.lines) {
            EXPECT_TRUE(log_has(line, std::chrono::milliseconds(0))) << line << "\n" << log();
        }
        EXPECT_TRUE(log_has("Channels: 8", std::chrono::milliseconds(0))) << "the defaults hold";
        stop();
        child_ = {};
    }
}

// The override lies in the preferences folder: a folder others may write to
// could hold anyone's override, so none of its settings hold.
TEST_F(VekdFiles, TheOverrideInAFolderOthersMayWriteToIsNotApplied) {
    ASSERT_EQ(chmod(prefs_folder().c_str(), 0777), 0);
    write(override_file(), R"({"timestampLogs": "true"})");
    serve();  // its log file would be vek_manager_<seconds>.log with the override applied
    EXPECT_TRUE(log_has(override_file() + " refused: its folder " + prefs_folder() +
                        " is not the service's own"))
        << log();
    stop();
}

// A FIFO put in place of the stored document while the service runs does
// not hold up the next save: it is refused, and the save replaces it.
TEST_F(VekdFiles, AFifoInPlaceOfTheDocumentWhileItRunsDoesNotHoldTheNextSave) {
    serve();
    unlink(document().c_str());
    ASSERT_EQ(mkfifo(document().c_str(), 0600), 0);
    const std::string out = root_.at("probe.txt");
    pid_t pid = -1;
    {
        auto in = inside();
        pid = vek_test::start_program({VEKP_PROBE_PATH, "--channels=16"}, {out, true});
    }
    int status = -1;
    EXPECT_TRUE(vek_test::wait_program(&pid, std::chrono::milliseconds(10000), &status)) << log();
    EXPECT_NE(read_file(out).find("Set Config: 0x0001 Response"), std::string::npos)
        << read_file(out);
    EXPECT_TRUE(log_has(document() + " refused: it is not a regular file")) << log();
    struct stat st {};
    ASSERT_EQ(lstat(document().c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_NE(read_file(document()).find("nchan"), std::string::npos) << read_file(document());
    stop();
}

// A kill during a save leaves its temporary beside the file it replaces:
// the next start removes those of the files the service replaces, each
// named at Warning (the default level), and nothing else, so that a copy a
// person made before an edit stays under any name but the service's own form.
TEST_F(VekdFiles, OnlyTheTemporariesOfUnfinishedSavesAreRemovedAtStart) {
    const std::string doc = document();
    const std::string credentials = prefs_folder() + "/com.velmorin.pelix.vek.device_data";
    const std::string path_file = prefs_folder() + "/com.velmorin.pelix.vek.kvr.conf";
    write(credentials, std::string(1208, 'k'));
    const std::vector<std::string> go = {doc + ".saving-Ab12Cd", path_file + ".saving-Zz09aB",
                                         credentials + ".saving-000000"};
    std::vector<std::string> stay = {
        doc + ".backup",        doc + ".before",
        doc + ".orig-1",        doc + ".XXXXXX",
        doc + ".bak",           doc + "~",
        doc + ".saving-Ab12C",  doc + ".saving-Ab12Cde",
        doc + ".saving-Ab_2Cd", doc + ".saving-Link01",
        doc + ".saving-Dir001", credentials + ".Ab12Cd",
    };
    for (const std::string& file : go) {
        write(file, "{");
    }
    for (const std::string& file : stay) {
        if (file.ends_with("Link01")) {
            ASSERT_EQ(symlink(credentials.c_str(), file.c_str()), 0);
        } else if (file.ends_with("Dir001")) {
            ASSERT_EQ(mkdir(file.c_str(), 0700), 0);
        } else {
            write(file, "{");
        }
    }
    if (geteuid() == 0) {
        stay.push_back(doc + ".saving-Other1");
        write(stay.back(), "{");
        ASSERT_EQ(chown(stay.back().c_str(), 65534, 65534), 0);
    }
    spawn({"--dir=" + root_.path()});
    ASSERT_TRUE(started()) << output() << log();
    for (const std::string& file : go) {
        EXPECT_FALSE(vel_filesys_file_exists(file.c_str())) << file;
        EXPECT_TRUE(log_has("removed " + file + ", a save that did not finish")) << log();
    }
    for (const std::string& file : stay) {
        struct stat st {};
        EXPECT_EQ(lstat(file.c_str(), &st), 0) << file;
        EXPECT_EQ(log().find("removed " + file + ","), std::string::npos) << file;
    }
    EXPECT_EQ(read_file(credentials), std::string(1208, 'k'));
    EXPECT_TRUE(log_has(credentials + ".Ab12Cd may be a copy of the device's secret key")) << log();
    EXPECT_EQ(log().find(doc + ".XXXXXX may be"), std::string::npos) << "only the record's";
    stop();
}

// A second vekd started on a running service's folders, by hand in the same
// network namespace or in another one (where the settings link's port is
// free), ends before it touches them: the running one's log is kept whole,
// and its temporary, which may be a save under way, stays. Where no service
// runs and only the port is taken, the port still keeps it out.
TEST_F(VekdFiles, ASecondServiceOnTheSameFoldersEndsAndTouchesNothing) {
    vek_test::OwnNetns elsewhere;
    ASSERT_TRUE(elsewhere.ok()) << elsewhere.why();
    const struct Case {
        const char* what;
        bool running;                  // a service runs on the folders
        const char* save;              // its --save
        const vek_test::OwnNetns* ns;  // where the second one starts
    } cases[] = {
        {"the same network namespace", true, "--save=true", &netns_},
        {"another network namespace", true, "--save=true", &elsewhere},
        {"another network namespace, the running one not saving", true, "--save=false",
         &elsewhere},
        {"only the port taken", false, "", &netns_},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int port = -1;
        if (c.running) {
            spawn({"--dir=" + root_.path(), "--ll=debug", c.save});
            ASSERT_TRUE(started()) << output() << log();
        } else {
            auto in = inside();
            port = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_in at{};
            at.sin_family = AF_INET;
            at.sin_port = htons(8899);
            at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            ASSERT_EQ(bind(port, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
        }
        const std::string saving = document() + ".saving-Ab12Cd";
        write(saving, "{");
        const std::string before = log();
        const vel_osx_child_info running = child_;
        std::remove(root_.at("output.txt").c_str());
        spawn({"--dir=" + root_.path()}, false, c.ns);
        EXPECT_EQ(wait_exit(5000ms), 2) << output();
        child_ = running;
        EXPECT_TRUE(vel_filesys_file_exists(saving.c_str()));
        std::string printed = output();
        if (c.running) {
            const std::string after = log();
            EXPECT_FALSE(before.empty());
            EXPECT_EQ(after.substr(0, before.size()), before) << "the running one's log is kept";
            EXPECT_NE(printed.find("vekd: another vekd uses the folder " + prefs_folder() + ": " +
                                   prefs_folder() + "/vekd-in-use.lock is held by another process\n"),
                      std::string::npos)
                << printed;
            EXPECT_EQ(printed.find("Settings:"), std::string::npos) << printed;
            while (!printed.empty() && printed.back() == '\n') {
                printed.pop_back();
            }
            EXPECT_EQ(printed.substr(printed.rfind('\n') + 1), "vekd: the service could not start")
                << "no log to point to";
            stop();
            child_ = {};
        } else {
            EXPECT_NE(printed.find("vekd: the service could not start (its log says more)"),
                      std::string::npos)
                << printed;
            close(port);
        }
        unlink(saving.c_str());
    }
}

// The lock is never made in a folder that another user could swap for one of
// theirs, nor through a link: the service goes on without it, and says so.
TEST_F(VekdFiles, APreferencesFolderThatIsALinkOrWritableByOthersGetsNoLockAndTheStartGoesOn) {
    const std::string target = root_.at("elsewhere");
    ASSERT_EQ(mkdir(target.c_str(), 0700), 0);
    const struct Case {
        const char* what;
        std::function<void()> make;
        std::string why;
    } cases[] = {
        {"a link to a folder of its own",
         [&] { ASSERT_EQ(symlink(target.c_str(), prefs_folder().c_str()), 0); },
         "preferences folder " + prefs_folder() + " is a symbolic link"},
        {"writable by others",
         [&] {
             ASSERT_EQ(mkdir(prefs_folder().c_str(), 0700), 0);
             ASSERT_EQ(chmod(prefs_folder().c_str(), 0777), 0);
         },
         "preferences folder " + prefs_folder() + " is not the service's own"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(std::system(("rm -rf '" + prefs_folder() + "'").c_str()), 0);
        c.make();
        spawn({"--dir=" + root_.path()});
        ASSERT_TRUE(started()) << output() << log();
        EXPECT_TRUE(log_has("Warning main: the preferences folder is not held, so a second vekd "
                            "on these folders is not kept out: " +
                            c.why))
            << log();
        // The folder's own check, at its reads and saves, in the same words.
        EXPECT_TRUE(log_has("vek_check_own_folder: " + c.why)) << log();
        EXPECT_NE(access((prefs_folder() + "/vekd-in-use.lock").c_str(), F_OK), 0);
        EXPECT_NE(access((target + "/vekd-in-use.lock").c_str(), F_OK), 0);
        stop();
        child_ = {};
    }
}

// Where the lock cannot be taken for a reason of the file or of the file
// system (a link in its place; a file system that keeps no locks, as NFS
// without its lock manager), the service starts without it and says why.
// A second service it cannot keep out may then be in the middle of a save:
// no temporary is removed, each is named and stays.
TEST_F(VekdFiles, AStartWithoutTheLockGoesOnAndRemovesNoUnfinishedSave) {
    const std::string lock = prefs_folder() + "/vekd-in-use.lock";
    const std::string saving = document() + ".saving-Ab12Cd";
    struct Case {
        const char* what;
        std::function<void()> make;
        std::vector<vek_test::SyscallFault> faults;
        std::string why;
    };
    std::vector<Case> cases = {
        {"a link in the lock file's place",
         [&] { ASSERT_EQ(symlink(root_.at("elsewhere.lock").c_str(), lock.c_str()), 0); },
         {},
         lock + " is a symbolic link"},
    };
    if (vek_test::syscall_faults_supported()) {
        cases.push_back({"a file system that keeps no locks", [] {},
                         {{"flock", lock, ENOLCK}},
                         lock + " cannot be locked: " + std::strerror(ENOLCK)});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        unlink(lock.c_str());
        c.make();
        write(saving, "{");
        faults_ = c.faults;
        serve();
        faults_.clear();
        EXPECT_TRUE(log_has("Warning main: the preferences folder is not held, so a second vekd "
                            "on these folders is not kept out: " +
                            c.why))
            << log();
        EXPECT_TRUE(log_has("vek_name_unfinished_saves: " + saving +
                            " may be a save that did not finish; it stays, as the preferences "
                            "folder is not held, and a second vekd, which this one cannot keep "
                            "out, may be in the middle of that save"))
            << log();
        EXPECT_EQ(log().find("removed " + saving), std::string::npos) << log();
        stop();
        child_ = {};
        EXPECT_EQ(read_file(saving), "{");
    }
}

// A lock file that others may open is not the service's own: user nobody,
// holding a shared lock on root's 0644 file in a 0755 folder (what an
// administrator's touch leaves), must not keep the service out as if a
// second service held it. It starts without the lock, says what to do, and
// leaves the file as it is: a changed mode would not take back nobody's
// descriptor.
TEST_F(VekdFiles, ALockFileOthersMayOpenIsRefusedSoThatAnotherUsersLockKeepsNoServiceOut) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "the lock file must be of a user other than the one holding it: "
                        "needs root, to be user nobody too";
    }
    // Open up to nobody the way to the file.
    for (const std::string& folder :
         {root_.path(), root_.at("var"), root_.at("var/lib"), prefs_folder()}) {
        ASSERT_EQ(chmod(folder.c_str(), 0755), 0) << folder;
    }
    const std::string lock = prefs_folder() + "/vekd-in-use.lock";
    write(lock, "", 0644);
    struct stat planted {};
    ASSERT_EQ(stat(lock.c_str(), &planted), 0);
    // Nobody's shared lock, held until the test closes `release`.
    struct Holder {
        int ready[2] = {-1, -1};
        int release[2] = {-1, -1};
        pid_t pid = -1;
        ~Holder() {
            for (int fd : {ready[0], ready[1], release[0], release[1]}) {
                if (fd >= 0) {
                    close(fd);
                }
            }
            if (pid > 0) {
                int status = 0;
                waitpid(pid, &status, 0);
            }
        }
    } holder;
    ASSERT_EQ(pipe2(holder.ready, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(holder.release, O_CLOEXEC), 0);
    holder.pid = fork();
    ASSERT_GE(holder.pid, 0);
    if (holder.pid == 0) {
        char byte = 'k';
        if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) {
            _exit(10);
        }
        const int fd = open(lock.c_str(), O_RDONLY);
        if (fd < 0 || flock(fd, LOCK_SH | LOCK_NB) != 0) {
            _exit(11);
        }
        close(holder.release[1]);
        if (::write(holder.ready[1], &byte, 1) != 1) {
            _exit(12);
        }
        // Ends when the test closes its end, or ends.
        (void)!::read(holder.release[0], &byte, 1);
        _exit(0);
    }
    close(holder.ready[1]);
    holder.ready[1] = -1;
    close(holder.release[0]);
    holder.release[0] = -1;
    char byte = 0;
    ASSERT_EQ(::read(holder.ready[0], &byte, 1), 1) << "nobody could not take the shared lock";

    serve();
    EXPECT_TRUE(log_has("Warning main: the preferences folder is not held, so a second vekd on "
                        "these folders is not kept out: " +
                        lock +
                        " may be opened by others (mode 0644): remove it while no service "
                        "runs, and the next start makes a new one of mode 0600"))
        << log();
    struct stat after {};
    ASSERT_EQ(stat(lock.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, planted.st_ino);
    EXPECT_EQ(after.st_mode & 07777, 0644u);
    stop();
}

// Two services on one set of folders that the lock keeps apart no more (its
// file at 0644, as an administrator's touch leaves it) share one log: a
// second one started by hand, which ends at the taken port, or in another
// network namespace, where it runs, appends to it, and the first one's lines
// stay whole where they were instead of being cut and written over with
// NUL bytes. A start that holds the lock begins the log afresh.
TEST_F(VekdFiles, AStartWithoutTheLockAppendsToTheLogAndOneThatHoldsItBeginsItAfresh) {
    vek_test::OwnNetns elsewhere;
    ASSERT_TRUE(elsewhere.ok()) << elsewhere.why();
    const std::string lock = prefs_folder() + "/vekd-in-use.lock";
    const std::string log_file = log_folder() + "/vek_manager.log";
    const auto count = [&](const std::string& what) {
        const std::string text = log();
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
            ++n;
        }
        return n;
    };
    const struct Case {
        const char* what;
        bool held;
        const vek_test::OwnNetns* ns;  // where a second one starts (null: none)
        int status;                    // what it ends with
    } cases[] = {
        {"without the lock, a second one in the same namespace", false, &netns_, 2},
        {"without the lock, a second one in another namespace", false, &elsewhere, 0},
        {"holding the lock, over an earlier log", true, nullptr, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        unlink(lock.c_str());
        if (!c.held) {
            write(lock, "", 0644);
        }
        ASSERT_EQ(vel_filesys_create_dir(log_folder().c_str(), VEL_FILESYS_DIR_MAKE_PARENTS),
                  VEL_ERR_SUCCESS);
        write(log_file, "a line of an earlier run\n", 0644);
        spawn({"--dir=" + root_.path(), "--ll=debug"}, false);
        ASSERT_TRUE(started()) << output() << log();
        const std::string before = log();
        EXPECT_EQ(before.find("a line of an earlier run") == 0, !c.held) << before;
        if (c.ns != nullptr) {
            const vel_osx_child_info first = child_;
            spawn({"--dir=" + root_.path(), "--ll=debug"}, false, c.ns);
            if (c.status == 0) {
                EXPECT_TRUE(vek_test::wait_until(
                    [&] { return count("new maximum processing time") == 2; }, 10000ms, 10ms))
                    << log();
                EXPECT_EQ(signal_child(SIGTERM), 0);
            }
            EXPECT_EQ(wait_exit(10000ms), c.status) << output();
            child_ = first;
            EXPECT_EQ(count("Daemon started at"), 2u) << "each start's line shows where it began";
        }
        stop();
        child_ = {};
        const std::string after = log();
        EXPECT_EQ(after.substr(0, before.size()), before);
        EXPECT_EQ(after.find('\0'), std::string::npos) << "no NUL byte";
        EXPECT_GT(after.size(), before.size()) << "the first one's later lines";
        EXPECT_EQ(after.find("a line of an earlier run") == std::string::npos, c.held);
    }
}

// A service that cannot hold its folder for want of descriptors or memory
// (its own descriptor limit, the system's file table, the kernel's memory,
// at any call of the hold) ends with 2 before it truncates, removes or
// binds anything, saying why and not that another vekd runs. Started in
// another network namespace than a running service on the same folders
// (where the port keeps nobody out), it would otherwise start beside it:
// it would wipe the running one's log and take its temporary.
TEST_F(VekdFiles, AShortageOfDescriptorsOrMemoryAtTheHoldEndsTheStartBeforeAnythingIsTouched) {
    if (!vek_test::syscall_faults_supported()) {
        GTEST_SKIP() << "the fault injector traces x86-64 only";
    }
    vek_test::OwnNetns elsewhere;
    ASSERT_TRUE(elsewhere.ok()) << elsewhere.why();
    const std::string folder = prefs_folder();
    const std::string lock = folder + "/vekd-in-use.lock";
    const std::string place = "preferences folder " + folder;
    const struct Case {
        const char* what;
        vek_test::SyscallFault fault;
        std::string why;
    } cases[] = {
        {"the lock file's open, EMFILE", {"open", lock, EMFILE},
         lock + " cannot be opened: " + std::strerror(EMFILE)},
        {"the lock file's open, ENFILE", {"open", lock, ENFILE},
         lock + " cannot be opened: " + std::strerror(ENFILE)},
        {"the lock file's open, ENOMEM", {"open", lock, ENOMEM},
         lock + " cannot be opened: " + std::strerror(ENOMEM)},
        {"the flock, ENOMEM", {"flock", lock, ENOMEM},
         lock + " cannot be locked: " + std::strerror(ENOMEM)},
        {"the folder's mkdir, ENOMEM", {"mkdir", folder + "$", ENOMEM},
         place + " cannot be made: " + std::strerror(ENOMEM)},
        {"the folder's open, EMFILE", {"open", folder + "$", EMFILE},
         place + " cannot be opened: " + std::strerror(EMFILE)},
    };
    serve();
    const vel_osx_child_info running = child_;
    const std::string saving = document() + ".saving-Ab12Cd";
    write(saving, "{");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string before = log();
        std::remove(root_.at("output.txt").c_str());
        faults_ = {c.fault};
        spawn({"--dir=" + root_.path()}, false, &elsewhere);
        faults_.clear();
        const int status = wait_exit(10000ms);
        if (status < 0) {
            signal_child(SIGTERM);
            (void)wait_exit(10000ms);
        }
        child_ = running;
        EXPECT_EQ(status, 2) << output();
        const std::string printed = output();
        EXPECT_NE(printed.find("vekd: the folder " + folder +
                               " cannot be held for want of descriptors or memory: " + c.why +
                               "\nvekd: the service could not start\n"),
                  std::string::npos)
            << printed;
        EXPECT_EQ(printed.find("another vekd"), std::string::npos) << printed;
        const std::string after = log();
        EXPECT_FALSE(before.empty());
        EXPECT_EQ(after.substr(0, before.size()), before) << "the running one's log is kept";
        EXPECT_EQ(read_file(saving), "{");
    }
    stop();
}

// The lock file is also the pid file by which start-stop-daemon stops the
// service of this folder alone: it names the service that holds the
// folder, and only while it does. A service that does not hold it writes
// nothing there, and one that holds it empties it as it ends, so that only
// a killed service leaves a pid behind, for the next start to write over.
TEST_F(VekdFiles, TheLockFileNamesTheServiceThatHoldsTheFolderForAsLongAsItRuns) {
    vek_test::OwnNetns elsewhere;
    ASSERT_TRUE(elsewhere.ok()) << elsewhere.why();
    const std::string lock = prefs_folder() + "/vekd-in-use.lock";
    // The highest pid there may be: a next start's of fewer digits would
    // show any left over.
    const std::string killed = "4194303\n";
    struct Case {
        const char* what;
        const char* planted;  // the lock file's bytes before the start; none: no file
        mode_t mode;
        std::vector<vek_test::SyscallFault> faults;
        bool held;      // the service holds the folder
        bool named;     // and the file names it while it runs
        bool second;    // a second vekd is started meanwhile
        std::string warning;
    };
    std::vector<Case> cases = {
        {"no lock file yet", nullptr, 0600, {}, true, true, true, ""},
        {"a pid that a killed service left", killed.c_str(), 0600, {}, true, true, false, ""},
        {"a lock file that others may open", killed.c_str(), 0644, {}, false, false, false, ""},
    };
    if (vek_test::syscall_faults_supported()) {
        cases.push_back({"a full disk", killed.c_str(), 0600, {{"write", lock, ENOSPC}}, true,
                         false, false,
                         "Warning main: the preferences folder is held, but its lock file does "
                         "not name this service, so a stop by that file does not find it: " +
                             lock + " cannot be written: " + std::strerror(ENOSPC)});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        unlink(lock.c_str());
        if (c.planted != nullptr) {
            write(lock, c.planted, c.mode);
        }
        faults_ = c.faults;
        serve();
        faults_.clear();
        const std::string planted = c.planted != nullptr ? c.planted : "";
        // Rows that name a pid run without the fault injector, whose pid
        // child_ would hold.
        const std::string running = c.named  ? std::to_string(child_.pid) + "\n"
                                    : c.held ? ""
                                             : planted;
        EXPECT_EQ(read_file(lock), running);
        const int probe = open(lock.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(probe, 0);
        const bool locked = flock(probe, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
        close(probe);
        EXPECT_EQ(locked, c.held);
        if (!c.warning.empty()) {
            EXPECT_TRUE(log_has(c.warning)) << log();
        }
        if (c.second) {
            const vel_osx_child_info first = child_;
            spawn({"--dir=" + root_.path()}, false, &elsewhere);
            EXPECT_EQ(wait_exit(5000ms), 2) << output();
            child_ = first;
            EXPECT_EQ(read_file(lock), running) << "the second one wrote its pid";
        }
        stop();
        child_ = {};
        EXPECT_EQ(read_file(lock), c.held ? "" : planted);
    }
}

// dpkg's stop by pid file: it signals the service its lock file names,
// returns once that one has ended, and then finds none.
TEST_F(VekdFiles, StartStopDaemonStopsTheServiceItsLockFileNamesAndThenFindsNone) {
    const char* stopper =
        vek_test::find_program({"/usr/sbin/start-stop-daemon", "/sbin/start-stop-daemon"});
    if (stopper == nullptr) {
        GTEST_SKIP() << "start-stop-daemon (dpkg) is not installed";
    }
    serve();
    const auto stop_by_pid_file = [&] {
        pid_t pid = vek_test::start_program({stopper, "--stop", "--quiet", "--pidfile",
                                             prefs_folder() + "/vekd-in-use.lock", "--exec",
                                             vekd_, "--retry", "TERM/30"});
        int status = -1;
        EXPECT_TRUE(vek_test::wait_program(&pid, 40000ms, &status));
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    EXPECT_EQ(stop_by_pid_file(), 0);
    // It counts a process as ended once its program is gone from /proc,
    // a moment before the process is.
    EXPECT_EQ(wait_exit(5000ms), 0) << output();
    child_ = {};
    EXPECT_EQ(stop_by_pid_file(), 1);
}

// A user who owns the log folder (as under a root in /tmp) could point the
// log at any file root may write: the service writes no log there, and
// never through a link in its own folder either.
TEST_F(VekdFiles, TheLogIsNeverWrittenThroughALinkNorInAFolderOfAnotherUser) {
    const std::string secret = root_.at("secret");
    write(secret, "root's own\n");
    ASSERT_EQ(vel_filesys_create_dir(log_folder().c_str(), VEL_FILESYS_DIR_MAKE_PARENTS),
              VEL_ERR_SUCCESS);
    ASSERT_EQ(chmod(log_folder().c_str(), 0755), 0);
    const std::string log_file = log_folder() + "/vek_manager.log";
    struct Case {
        const char* what;
        uid_t owner;
        std::string reason;
    } cases[] = {
        {"a link in its own folder", 0, "refused: it is a symbolic link"},
        {"a folder of another user", 65534,
         "log folder " + log_folder() + " is not the service's own (owner 65534"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(chown(log_folder().c_str(), c.owner, c.owner), 0);
        std::remove(root_.at("output.txt").c_str());
        unlink(log_file.c_str());
        ASSERT_EQ(symlink(secret.c_str(), log_file.c_str()), 0);
        spawn({"--ll=debug"}, false);
        ASSERT_TRUE(vek_test::wait_until(
            [&] { return output().find("new maximum processing time") != std::string::npos; },
            std::chrono::milliseconds(10000), std::chrono::milliseconds(10)))
            << output();
        ASSERT_EQ(signal_child(SIGTERM), 0);
        EXPECT_EQ(wait_exit(std::chrono::milliseconds(5000)), 0);
        child_ = {};
        EXPECT_EQ(read_file(secret), "root's own\n");
        EXPECT_NE(output().find("WARNING: Unable to open log file " + log_file), std::string::npos)
            << output();
        EXPECT_NE(output().find(c.reason), std::string::npos) << output();
        unlink(log_file.c_str());
    }
}

// A stored interface that is absent is waited for at start, ten seconds in
// all; a SIGTERM meanwhile ends the wait and the service at once.
TEST_F(VekdFiles, ASigtermWhileTheStartWaitsForTheStoredInterfaceEndsTheServiceAtOnce) {
    // ghost0 at 02:00:00:00:00:01, which the namespace has not.
    write(document(), R"({"primaryInterfaceAddr": {"data": "AgAAAAAB"},
        "primaryInterfaceName": {"data":
            "Z2hvc3QwAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"}})");
    spawn({"--ll=debug"});
    ASSERT_TRUE(log_has("Invalid MAC address configured")) << log();
    ASSERT_EQ(signal_child(SIGTERM), 0);
    EXPECT_EQ(wait_exit(std::chrono::milliseconds(3000)), 0) << log();
}

// A root under a folder of another user: that user could rename the root
// aside and put one of theirs in its place, with the programs the service
// runs from it. The service says so and starts; a clean root says nothing.
TEST_F(Vekd, ARootUnderAFolderOfAnotherUserIsNamedAtWarningAndTheStartGoesOn) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "only root can give a folder to another user";
    }
    const std::string warning =
        "another user could move the service's files and the programs it runs";
    run_and_stop({});
    EXPECT_EQ(log().find(warning), std::string::npos) << log();
    child_ = {};

    const std::string above = root_.at("above");
    const std::string root = above + "/root";
    ASSERT_EQ(mkdir(above.c_str(), 0755), 0);
    ASSERT_EQ(chown(above.c_str(), 65534, 65534), 0);
    ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
    // The later --root is the one taken.
    spawn({"--root=" + root});
    const std::string log_file = root + "/var/log/vek/vek_manager.log";
    ASSERT_TRUE(vek_test::wait_until(
        [&] {
            return read_file(log_file).find("new maximum processing time") != std::string::npos;
        },
        10000ms, 10ms))
        << output() << read_file(log_file);
    EXPECT_NE(read_file(log_file).find("Warning vek_check_root: folder " + above +
                                       ", on the way to the service's folders under " + root +
                                       ", belongs to another user (owner 65534, group 65534, "
                                       "mode 0755): " +
                                       warning + "\n"),
              std::string::npos)
        << read_file(log_file);
    stop();
}

}  // namespace
