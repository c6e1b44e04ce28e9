/*
 * Runs a private D-Bus bus, an avahi daemon and avahi-publish processes, with their configuration
 * and logs in one temporary folder. Control goes from the fixture's enter() through
 * enter_namespace(), which makes the interfaces, to start(), which brings up the bus before the
 * daemon that connects to it. Publishing needs a started daemon and adds one process per record,
 * whose index in publishers_ is its id. Readiness is found by polling, for the bus's socket file
 * or for a text in a process's log. Teardown runs the other way round: publishers, daemon, bus,
 * then the folder.
 */
#include "test_support/ts_avahi.h"

#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "test_support/ts_child.h"
#include "test_support/ts_netns.h"
#include "test_support/ts_wait.h"
#include "test_support/ts_temp_dir.h"

namespace vek_test {

namespace {

const char* const kBus = "/usr/bin/dbus-daemon";
const char* const kDaemon = "/usr/sbin/avahi-daemon";
const char* const kPublish = "/usr/bin/avahi-publish";
const char* const kRunFolder = "/run/avahi-daemon";

bool write_file(const std::string& path, const std::string& text) {
    std::ofstream out(path);
    out << text;
    return static_cast<bool>(out);
}

using vek_test::read_file;

}  // namespace

const char* avahi_namespace_unavailable() {
#if defined(__SANITIZE_THREAD__)
    // The D-Bus library under the DNS-SD library takes its own locks in an
    // order ThreadSanitizer reports; the address-sanitizer build runs these.
    return "libdbus's own locking trips ThreadSanitizer; run in the test build";
#endif
    // Creating network and mount namespaces and mounting a tmpfs are privileged operations, and
    // the effective user is the one the kernel checks.
    if (geteuid() != 0) {
        return "a network namespace with its own avahi daemon needs root";
    }
    if (ip_command() == nullptr) {
        return "iproute2's ip command is not installed";
    }
    if (AvahiResponder::missing_program() != nullptr) {
        return "avahi-daemon, avahi-utils or dbus is not installed";
    }
    return nullptr;
}

AvahiResponder::AvahiResponder() = default;

bool AvahiResponder::enter_namespace(std::string* why) {
    // This moves the calling process itself and nothing here moves it back, so it belongs in a
    // forked child.
    if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) {
        *why = std::string("cannot create namespaces: ") + std::strerror(errno);
        return false;
    }
    // A new network namespace has only a loopback interface, and that is down. The && keeps the
    // commands in order and stops at the first failure: the pair must exist before it gets an
    // address, and a veth end has a carrier only while its peer is up too.
    if (!(ip({"link", "set", "lo", "up"}) &&
          ip({"link", "add", "vdn0", "type", "veth", "peer", "name", "vdn1"}) &&
          ip({"addr", "add", "10.231.0.1/24", "dev", "vdn0"}) &&
          ip({"link", "set", "vdn0", "up"}) && ip({"link", "set", "vdn1", "up"}))) {
        *why = "cannot make the veth pair";
        return false;
    }
    return start("vdn0", "vektest", why);
}

AvahiResponder::~AvahiResponder() {
    // Clients go before what they connect to. stop() ignores a pid of -1, so a responder that
    // failed halfway through start() is torn down by the same code.
    for (Child& c : publishers_) {
        stop(&c.pid);
    }
    stop(&daemon_);
    stop(&bus_);
    if (!dir_.empty()) {
        // With an error_code, remove_all reports file system errors through it instead of throwing
        // out of the destructor; a failed removal is ignored.
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
}

const char* AvahiResponder::missing_program() {
    for (const char* p : {kBus, kDaemon, kPublish}) {
        if (find_program({p}) == nullptr) {
            return p;
        }
    }
    return nullptr;
}

void AvahiResponder::stop(pid_t* pid) {
    // SIGTERM lets the process end by itself; one that is still there after three seconds is
    // killed, so teardown stays bounded.
    stop_program(pid, SIGTERM, std::chrono::seconds(3));
}

bool AvahiResponder::spawn(const std::vector<std::string>& argv, const std::string& log, pid_t* pid,
                           std::string* why) {
    *pid = start_program(argv, ChildOutput{log, true}, why);
    return *pid > 0;
}

// True when the text shows up in the log within the limit; false at once
// when the process has ended.
bool AvahiResponder::wait_for_text(const std::string& log, const std::string& text, pid_t pid,
                                   std::chrono::milliseconds limit) {
    // The wait ends when the text appears or the process has ended, so the log is read once more
    // to tell which it was. A publisher that exits at once with an error gives false right away
    // instead of after its ten seconds, while one that wrote the text just before it ended still
    // gives true.
    return wait_until(
               [&] {
                   if (read_file(log).find(text) != std::string::npos) {
                       return true;
                   }
                   int status = 0;
                   return waitpid(pid, &status, WNOHANG) == pid;
               },
               limit, std::chrono::milliseconds(10)) &&
           read_file(log).find(text) != std::string::npos;
}

bool AvahiResponder::start(const std::string& interface, const std::string& host,
                           std::string* why) {
    // mkdtemp writes the final name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/vek_avahi_XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        *why = std::string("mkdtemp: ") + std::strerror(errno);
        return false;
    }
    // Stored at once, so that the destructor removes the folder even when a later step fails.
    dir_ = pattern;
    // The daemon's pid file and socket go to its run folder: a tmpfs of
    // this mount namespace keeps the host's daemon, if any, out of reach.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        *why = std::string("cannot make mounts private: ") + std::strerror(errno);
        return false;
    }
    // The result is not checked because the folder may exist already; if it is missing and cannot
    // be made, the mount reports it.
    mkdir(kRunFolder, 0755);
    if (mount("tmpfs", kRunFolder, "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) {
        *why = std::string("cannot mount a tmpfs on ") + kRunFolder + ": " + std::strerror(errno);
        return false;
    }
    // The one path that the bus listens on, the wait below looks for and the environment variable
    // names.
    const std::string socket = dir_ + "/bus";
    const std::string bus_conf =
        "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
        " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
        "<busconfig>\n"
        "  <type>system</type>\n"
        "  <listen>unix:path=" +
        socket +
        "</listen>\n"
        "  <auth>EXTERNAL</auth>\n"
        "  <policy context=\"default\">\n"
        "    <allow user=\"*\"/>\n"
        "    <allow own=\"*\"/>\n"
        "    <allow send_destination=\"*\"/>\n"
        "    <allow receive_sender=\"*\"/>\n"
        "  </policy>\n"
        "</busconfig>\n";
    // The daemon is held to the one interface, and enable-dbus is needed because avahi-publish
    // reaches the daemon over the bus.
    const std::string avahi_conf = "[server]\nhost-name=" + host +
                                   "\nuse-ipv4=yes\nuse-ipv6=no\nallow-interfaces=" + interface +
                                   "\nenable-dbus=yes\nratelimit-interval-usec=0\n"
                                   "[wide-area]\nenable-wide-area=no\n"
                                   "[publish]\npublish-hinfo=no\npublish-workstation=no\n"
                                   "publish-aaaa-on-ipv4=no\n";
    if (!write_file(dir_ + "/bus.conf", bus_conf) ||
        !write_file(dir_ + "/avahi.conf", avahi_conf)) {
        *why = "cannot write the configuration files";
        return false;
    }
    // --nofork keeps the bus as the direct child, so that bus_ is the process to stop.
    if (!spawn({kBus, "--config-file=" + dir_ + "/bus.conf", "--nofork", "--nopidfile"},
               dir_ + "/bus.log", &bus_, why)) {
        return false;
    }
    struct stat st {};
    // The daemon connects when it starts, so it must not be started before the bus has made its
    // socket.
    if (!wait_until([&] { return stat(socket.c_str(), &st) == 0; }, std::chrono::seconds(5),
                    std::chrono::milliseconds(5))) {
        *why = "the bus did not come up: " + read_file(dir_ + "/bus.log");
        return false;
    }
    // Set before the daemon is started: the daemon and the later publishers inherit the variable,
    // and without it they would look for the host's bus.
    setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + socket).c_str(), 1);
    if (!spawn(
            {kDaemon, "-f", dir_ + "/avahi.conf", "--no-drop-root", "--no-chroot", "--no-rlimits"},
            dir_ + "/avahi.log", &daemon_, why)) {
        return false;
    }
    if (!wait_for_text(dir_ + "/avahi.log", "Server startup complete", daemon_,
                       std::chrono::seconds(10))) {
        *why = "avahi-daemon did not start: " + read_file(dir_ + "/avahi.log");
        return false;
    }
    return true;
}

int AvahiResponder::publish(std::vector<std::string> argv, const std::string& what,
                            std::string* why) {
    const std::string log = dir_ + "/publish" + std::to_string(publishers_.size()) + ".log";
    pid_t pid = -1;
    if (!spawn(argv, log, &pid, why)) {
        return -1;
    }
    // Recorded before the wait, so that a publisher that never gets established is still stopped
    // by the destructor. It keeps its slot: if the first one fails here, the next gets id 1 and
    // the log publish1.log.
    publishers_.push_back(Child{pid, log});
    if (!wait_for_text(log, "Established", pid, std::chrono::seconds(10))) {
        *why = "avahi-publish of " + what + " failed: " + read_file(log);
        return -1;
    }
    return static_cast<int>(publishers_.size() - 1);
}

int AvahiResponder::publish_address(const std::string& name, const std::string& address,
                                    std::string* why) {
    // -R leaves out the reverse entry, so that several names can be given the same address.
    return publish({kPublish, "-a", "-R", name, address}, name, why);
}

int AvahiResponder::publish_service(const std::string& instance, const std::string& type,
                                    uint16_t port, const std::vector<std::string>& txt,
                                    std::string* why, const std::string& host) {
    std::vector<std::string> argv{kPublish, "-s"};
    // Options have to come before the instance, type and port; the TXT strings follow the port as
    // the remaining arguments.
    if (!host.empty()) {
        argv.insert(argv.end(), {"-H", host});
    }
    argv.insert(argv.end(), {instance, type, std::to_string(port)});
    argv.insert(argv.end(), txt.begin(), txt.end());
    return publish(argv, instance, why);
}

void AvahiResponder::unpublish(int id) {
    if (id >= 0 && static_cast<size_t>(id) < publishers_.size()) {
        // The entry stays in the list with its pid set to -1, so the other ids remain valid and a
        // second call for the same id does nothing.
        stop(&publishers_[id].pid);
    }
}

void AvahiNamespaceTest::SetUp() {
    // A skip in SetUp keeps googletest from running the test's body.
    if (const char* why = avahi_namespace_unavailable()) {
        GTEST_SKIP() << why;
    }
}

bool AvahiNamespaceTest::enter(Failures* f) {
    responder_ = std::make_unique<AvahiResponder>();
    if (!responder_->enter_namespace(&f->text)) {
        responder_.reset();  // what did start
        return false;
    }
    return true;
}

void AvahiNamespaceTest::run_in_namespace(const std::function<void(Failures&)>& body) {
    ChildNamespace::run_in_namespace([&](Failures& f) {
        body(f);
        responder_.reset();
    });
}

}  // namespace vek_test
