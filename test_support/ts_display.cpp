/*
 * Gives one test process a display, a session bus and settings folders of its own by starting
 * child processes and rewriting the environment that later children inherit. The constructor works
 * in a fixed order: check the programs, find or start a display, create the folders, start the
 * bus, and only then set ok_. A step that refuses leaves its reason in why_ and returns early.
 * Every change to the environment goes through set(), which keeps the first value of each
 * variable, and the destructor stops the processes and puts those values back. Screenshots come
 * from an external program that is told which display to read.
 */
#include "test_support/ts_display.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>

#include "test_support/ts_child.h"
#include "test_support/ts_wait.h"

#ifndef VEK_TEST_ARTEFACTS
#define VEK_TEST_ARTEFACTS "/tmp/vek_test_artefacts"
#endif
#ifndef VEK_SANITIZER_SUPPRESSIONS
#define VEK_SANITIZER_SUPPRESSIONS ""
#endif

// The suppressions of the system libraries' own reports (their files are
// beside this one) also hold for the test program itself: the toolkit it
// initialises leaks in fontconfig the same way the programs it starts do.
extern "C" const char* __lsan_default_options() {
    // The sanitizer runtime calls this while it starts, before main, so it returns one literal
    // joined at compile time and relies on no other initialisation. The macro must therefore
    // expand to a string literal.
    return "suppressions=" VEK_SANITIZER_SUPPRESSIONS "/lsan.supp";
}
extern "C" const char* __tsan_default_options() {
    return "suppressions=" VEK_SANITIZER_SUPPRESSIONS "/tsan.supp";
}

namespace vek_test {

namespace {

const char* const kXvfb = "/usr/bin/Xvfb";
const char* const kBus = "/usr/bin/dbus-daemon";
const char* const kImport = "/usr/bin/import";

using namespace std::chrono_literals;

// Starts argv with standard input and output on /dev/null, its errors to
// `log`, and `keep` (when not -1) open in the child as itself.
pid_t spawn(const std::vector<std::string>& argv, const std::string& log, int keep,
            std::string* why) {
    // execv takes pointers to writable characters, so the words are copied, and the pointers are
    // collected only once the copy is complete. Changing `words` after that could leave them
    // dangling.
    std::vector<std::string> words = argv;
    std::vector<char*> args;
    for (std::string& w : words) {
        args.push_back(w.data());
    }
    args.push_back(nullptr);
    // Read before the fork, so that the child has a value to compare its parent with.
    const pid_t parent = getpid();
    const pid_t child = fork();
    if (child < 0) {
        *why = std::string("fork: ") + std::strerror(errno);
        return -1;
    }
    if (child == 0) {
        // Gone with the test, even when it ends without its destructors.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The parent may have ended between fork and prctl, and then the death signal would never
        // come. A changed parent id reveals that case.
        if (getppid() != parent) {
            _exit(127);
        }
        // A session of its own: a terminal's Ctrl+C reaches the test alone.
        setsid();
        // The descriptors opened here close at exec, while the copies dup2 makes on 0, 1 and 2 do
        // not inherit O_CLOEXEC and stay open.
        const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
        const int err = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        dup2(null, 0);
        dup2(null, 1);
        dup2(err, 2);
        if (keep >= 0) {
            // Clears close-on-exec in the child's descriptor table only; the parent's descriptor
            // keeps the flag and does not leak into other programs.
            fcntl(keep, F_SETFD, 0);
        }
        execv(args[0], args.data());
        // Reached only when execv failed. _exit skips the exit handlers and destructors copied
        // from the test. The caller of spawn still gets a valid process id, so it notices the
        // failure later, when the program does not report or create what it waits for.
        _exit(127);
    }
    return child;
}

std::string read_all(const std::string& path) {
    std::string text;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return text;
    }
    char buf[4096];
    ssize_t n = 0;
    while ((n = read(fd, buf, sizeof buf)) > 0) {
        text.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return text;
}

// Sanitizer options are separated by colons, so what the caller's environment already holds is
// kept: "verbosity=1" and "suppressions=/x/lsan.supp" become
// "verbosity=1:suppressions=/x/lsan.supp".
std::string append_option(const char* name, const std::string& option) {
    const char* old = getenv(name);
    if (old == nullptr || *old == '\0') {
        return option;
    }
    return std::string(old) + ":" + option;
}

std::string screenshot_of(const std::string& display, const std::string& name) {
    std::string file = name;
    // Parameterised tests have slashes in their names, which would otherwise be taken for folders:
    // "Sizes/Window.Opens/0" becomes "Sizes_Window.Opens_0".
    for (char& c : file) {
        if (c == '/') {
            c = '_';
        }
    }
    const std::string path = OwnDisplay::artefact_folder() + "/" + file + ".png";
    if (!run_program({kImport, "-display", display, "-window", "root", path}, 20s)) {
        return {};
    }
    return path;
}

}  // namespace

// Checked in the order of the list, so the first absentee is the one reported. The constructor
// asks before it looks at DISPLAY, so Xvfb is required even when an existing display is used.
const char* OwnDisplay::missing_program() {
    for (const char* p : {kXvfb, kBus, kImport}) {
        if (access(p, X_OK) != 0) {
            return p;
        }
    }
    return nullptr;
}

OwnDisplay::OwnDisplay() {
    if (!dir_.ok()) {
        why_ = "no temporary folder";
        return;
    }
    if (const char* missing = missing_program()) {
        why_ = std::string(missing) + " is not installed";
        return;
    }
    const char* existing = getenv("DISPLAY");
    // With a display taken over from the environment xvfb_ stays -1: that server is not this
    // object's to stop.
    if (existing != nullptr && *existing != '\0') {
        display_ = existing;
    } else if (!start_xvfb()) {
        return;
    }
    set("DISPLAY", display_);
    // The folders must exist before start_bus, which places its socket inside the runtime folder.
    // Mode 0700 is what the XDG rules demand of a runtime folder.
    const std::string runtime = dir_.at("runtime");
    mkdir(runtime.c_str(), 0700);
    mkdir(dir_.at("config").c_str(), 0700);
    mkdir(dir_.at("cache").c_str(), 0700);
    mkdir(dir_.at("data").c_str(), 0700);
    set("XDG_RUNTIME_DIR", runtime);
    set("XDG_CONFIG_HOME", dir_.at("config"));
    set("XDG_CACHE_HOME", dir_.at("cache"));
    set("XDG_DATA_HOME", dir_.at("data"));
    // Started after the variables above are set, because the daemon, and what it launches in turn,
    // inherits the environment of this moment.
    if (!start_bus()) {
        return;
    }
    // A sanitizer runtime reads its options variable as it starts, so these settings reach
    // programs started from now on; this process is served by the two functions at the top.
    const std::string supp = VEK_SANITIZER_SUPPRESSIONS;
    if (!supp.empty()) {
        set("LSAN_OPTIONS", append_option("LSAN_OPTIONS", "suppressions=" + supp + "/lsan.supp"));
        set("TSAN_OPTIONS", append_option("TSAN_OPTIONS", "suppressions=" + supp + "/tsan.supp"));
    }
    ok_ = true;
}

bool OwnDisplay::start_xvfb() {
    int fds[2];
    // Both ends are close-on-exec; spawn lifts that for the write end, in the server's process
    // alone.
    if (pipe2(fds, O_CLOEXEC) != 0) {
        why_ = std::string("pipe: ") + std::strerror(errno);
        return false;
    }
    // -displayfd: the server takes the first free display number and writes
    // it once it accepts connections, so two tests never race for one.
    xvfb_ = spawn({kXvfb, "-displayfd", std::to_string(fds[1]), "-screen", "0", "1280x1024x24",
                   "-nolisten", "tcp", "+extension", "XTEST", "-noreset"},
                  dir_.at("xvfb.log"), fds[1], &why_);
    // The server must hold the only write end. If the test kept its own, a server that died would
    // never show as end of file, and the loop below would run its full 20 seconds.
    close(fds[1]);
    if (xvfb_ < 0) {
        close(fds[0]);
        return false;
    }
    std::string number;
    const auto end = std::chrono::steady_clock::now() + 20s;
    // The number may arrive in pieces, so reading goes on until the newline. Each poll lasts at
    // most 100 ms, so that the deadline is looked at again, and a read of zero bytes means the
    // server closed its end without finishing.
    while (number.find('\n') == std::string::npos && std::chrono::steady_clock::now() < end) {
        pollfd p{fds[0], POLLIN, 0};
        if (poll(&p, 1, 100) > 0) {
            char c[16];
            const ssize_t n = read(fds[0], c, sizeof c);
            if (n <= 0) {
                break;
            }
            number.append(c, static_cast<size_t>(n));
        }
    }
    close(fds[0]);
    if (number.find('\n') == std::string::npos) {
        why_ = "Xvfb did not start: " + read_all(dir_.at("xvfb.log"));
        return false;
    }
    // "99\n" becomes "99", and the display is then ":99".
    number.erase(number.find('\n'));
    display_ = ":" + number;
    return true;
}

bool OwnDisplay::start_bus() {
    // A path, not an abstract socket: a program in a network namespace of
    // its own (the service's tests put the window there) still reaches it.
    const std::string socket = dir_.at("runtime/bus");
    // --nofork keeps the daemon in the spawned process, so bus_ is the id of the daemon itself and
    // the destructor can stop it.
    bus_ = spawn({kBus, "--session", "--nofork", "--nopidfile", "--address=unix:path=" + socket},
                 dir_.at("bus.log"), -1, &why_);
    if (bus_ < 0) {
        return false;
    }
    struct stat st {};
    // The socket file appearing is taken as the sign of a started bus; until then the address is
    // not published in the environment.
    if (!wait_until([&] { return stat(socket.c_str(), &st) == 0; }, 10s, 5ms)) {
        why_ = "the session bus did not come up: " + read_all(dir_.at("bus.log"));
        return false;
    }
    set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + socket);
    return true;
}

// Saves a variable the first time it is changed and never again, so a second call with the same
// name cannot overwrite the test's original value with one set here.
void OwnDisplay::set(const char* name, const std::string& value) {
    bool known = false;
    for (const auto& s : saved_) {
        known = known || s.first == name;
    }
    if (!known) {
        const char* old = getenv(name);
        // The flag tells an unset variable from an empty one, which the string alone could not.
        saved_.push_back({name, {old != nullptr, old != nullptr ? old : ""}});
    }
    setenv(name, value.c_str(), 1);
}

// The constructor returns normally when a step fails, so this also runs for a half-built desktop,
// with a process id still -1 or fewer variables saved. dir_ is destroyed after this body, so the
// folder outlives both processes.
OwnDisplay::~OwnDisplay() {
    // The bus first: what it started for the session (the accessibility
    // bus) ends when it goes.
    stop_program(&bus_, SIGTERM, 2000ms);
    stop_program(&xvfb_, SIGTERM, 2000ms);
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
        if (it->second.first) {
            setenv(it->first.c_str(), it->second.second.c_str(), 1);
        } else {
            unsetenv(it->first.c_str());
        }
    }
}

std::string OwnDisplay::artefact_folder() {
    std::string program = "tests";
    std::error_code ec;
    // The link names the running executable; if it cannot be read, the folder is called "tests".
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) {
        program = self.filename().string();
    }
    const std::string folder = std::string(VEK_TEST_ARTEFACTS) + "/" + program;
    std::filesystem::create_directories(folder, ec);
    return folder;
}

std::string OwnDisplay::screenshot(const std::string& tag) const {
    std::string name = "screen";
    if (const ::testing::TestInfo* info =
            ::testing::UnitTest::GetInstance()->current_test_info()) {
        // Suite "Window", test "Opens" and tag "after" give "Window.Opens-after". Two calls with
        // the same tag in one test share one path.
        name = std::string(info->test_suite_name()) + "." + info->name();
    }
    if (!tag.empty()) {
        name += "-" + tag;
    }
    return screenshot_of(display_, name);
}

std::string take_screenshot(const std::string& name) {
    const char* display = getenv("DISPLAY");
    if (display == nullptr || *display == '\0') {
        return {};
    }
    return screenshot_of(display, name);
}

}  // namespace vek_test
