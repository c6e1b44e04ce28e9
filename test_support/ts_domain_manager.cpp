/*
 * Runs a Python domain manager as a child process and lets a test command and observe it. Commands
 * and answers are datagrams between two unix sockets in the object's folder, while events are read
 * from a file there. The constructor places any borrowed keys, binds its own socket, starts the
 * process and waits for the PORT event; until that arrives ok() is false. Failures during this
 * start are reported to gtest, whereas later calls report through their results.
 */
#include "test_support/ts_domain_manager.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "test_support/ts_child.h"
#include "test_support/ts_wait.h"

namespace vek_test {

namespace {

using namespace std::chrono_literals;

constexpr const char* kPython = "/usr/bin/python3";

bool unix_address(const std::string& path, sockaddr_un* out) {
    *out = sockaddr_un{};
    out->sun_family = AF_UNIX;
    // The path needs room for its terminating zero: with Linux's 108 byte field, 107 characters
    // pass and 108 are refused rather than cut.
    if (path.size() >= sizeof out->sun_path) {
        return false;
    }
    std::memcpy(out->sun_path, path.c_str(), path.size() + 1);
    return true;
}

// Whole lines only: the manager may be writing the next one.
std::vector<std::string> read_lines(const std::string& path) {
    // A file not yet created reads as empty, so waitFor can start polling before the manager has
    // written anything.
    std::ifstream in(path);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> lines;
    size_t begin = 0;
    size_t eol = 0;
    while ((eol = text.find('\n', begin)) != std::string::npos) {
        lines.push_back(text.substr(begin, eol - begin));
        begin = eol + 1;
    }
    return lines;
}

}  // namespace

bool DomainManager::available() {
    // Imports the modules in a separate interpreter; success means that both can be loaded.
    return run_program({kPython, "-c", "import nacl.bindings, nacl.signing"});
}

// eventsPath_ is made from dir_, and members are initialised in the order they are declared, so
// dir_ has to stay declared first.
DomainManager::DomainManager(const Options& o)
    : eventsPath_(dir_.at("events")), address_(o.address) {
    // The keys are in place before the process starts. The other manager's folder must still
    // exist, so that object has to be alive; kill() ends only its process.
    if (!o.keysFrom.empty()) {
        std::error_code ec;
        std::filesystem::copy_file(o.keysFrom + "/keys.json", dir_.at("keys.json"), ec);
        if (ec) {
            ADD_FAILURE() << "cannot take the keys of " << o.keysFrom << ": " << ec.message();
            return;
        }
    }
    // The answers to commands come back to a socket of the test's own.
    control_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un own{};
    // Bound to a name before the manager starts, since a datagram socket without one gives the
    // peer nowhere to send its answer.
    if (control_ < 0 || !unix_address(dir_.at("launcher"), &own) ||
        bind(control_, reinterpret_cast<sockaddr*>(&own), sizeof own) != 0) {
        ADD_FAILURE() << "cannot open the domain manager's control socket: " << strerror(errno);
        return;
    }
    std::vector<std::string> args{kPython,     VEK_DOMAIN_MANAGER_SCRIPT,
                                  "--dir",     dir_.path(),
                                  "--address", o.address,
                                  "--port",    std::to_string(o.port),
                                  "--session", std::to_string(o.session)};
    std::string why;
    pid_ = start_program(args, ChildOutput{}, &why);
    if (pid_ < 0) {
        ADD_FAILURE() << "could not start the domain manager: " << why;
        return;
    }
    if (!waitFor("PORT ", 1, 10000ms)) {
        ADD_FAILURE() << "the domain manager did not report its port";
        return;
    }
    // Drops the five characters of "PORT ", so "PORT 40123" gives 40123. A port other than 0 is
    // what makes ok() true.
    port_ = static_cast<uint16_t>(std::stoi(events("PORT ").front().substr(5)));
}

DomainManager::~DomainManager() {
    stop_program(&pid_, SIGTERM, 5000ms);
    if (control_ >= 0) {
        close(control_);
    }
}

// Leaves the folder, the events and port_ as they are: events() still reads what was logged, and
// ok() stays true.
void DomainManager::kill() {
    stop_program(&pid_, SIGKILL, 5000ms);
}

std::string DomainManager::command(const std::string& line, std::chrono::milliseconds limit) {
    sockaddr_un to{};
    // The manager listens on the file "control" in its folder. An unusable socket, a failed send
    // and a missing answer all come back as "", which run() treats as failure.
    if (control_ < 0 || pid_ < 0 || !unix_address(dir_.at("control"), &to)) {
        return "";
    }
    // An answer to an earlier command that ran out of time is not this one's.
    char stale[4096];
    // Reads without blocking, so the loop ends as soon as the queue is empty.
    while (recv(control_, stale, sizeof stale, MSG_DONTWAIT) > 0) {
    }
    if (sendto(control_, line.data(), line.size(), 0, reinterpret_cast<sockaddr*>(&to),
               sizeof to) != static_cast<ssize_t>(line.size())) {
        return "";
    }
    std::string answer;
    wait_until(
        [&] {
            char buf[4096];
            // Takes one datagram as the whole answer, up to 4096 bytes; when nothing is there yet
            // the call returns at once and is repeated until the limit.
            ssize_t n = recv(control_, buf, sizeof buf, MSG_DONTWAIT);
            if (n > 0) {
                answer.assign(buf, static_cast<size_t>(n));
                return true;
            }
            return false;
        },
        limit, 1ms);
    return answer;
}

bool DomainManager::provision(const std::string& path, unsigned mode) {
    char octal[8];
    // The mode is sent in octal digits without a prefix: 0600 becomes "600".
    std::snprintf(octal, sizeof octal, "%o", mode);
    return run("provision " + path + " mode " + octal);
}

bool DomainManager::deviceRecord(const std::string& path, const std::string& variant) {
    return run("device_record " + path + " variant " + variant);
}

std::vector<std::string> DomainManager::events(const std::string& prefix) {
    std::vector<std::string> out;
    for (const std::string& e : read_lines(eventsPath_)) {
        // rfind with position 0 can match only at the start of the line, so this is a prefix test.
        if (e.rfind(prefix, 0) == 0) {
            out.push_back(e);
        }
    }
    return out;
}

// Counts all matching lines since the start, so waiting for one more event needs a count above the
// present number.
bool DomainManager::waitFor(const std::string& prefix, size_t count,
                            std::chrono::milliseconds limit) {
    return wait_until([&] { return events(prefix).size() >= count; }, limit, 5ms);
}

std::string DomainManager::field(const std::string& event, const std::string& name) {
    // The leading space makes the name match whole: "t" does not match inside "dt=3". The first
    // word of a line therefore never counts as a field.
    const std::string key = " " + name + "=";
    size_t at = event.find(key);
    if (at == std::string::npos) {
        return "";
    }
    at += key.size();
    // In "HELLO type=2 t=12.5" the field "type" ends at the next space and gives "2". For "t" no
    // space follows, find returns npos, and substr takes the rest, "12.5".
    return event.substr(at, event.find(' ', at) - at);
}

double DomainManager::timeOf(const std::string& event) {
    std::string t = field(event, "t");
    // -1.0 stands for an event without a time.
    return t.empty() ? -1.0 : std::stod(t);
}

}  // namespace vek_test
