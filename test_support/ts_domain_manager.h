// A stand-in domain manager for the tests of the device's encrypted session
// and of what runs over it: fake_domain_manager.py beside this file (PyNaCl,
// Debian's python3-nacl), started as a child process on a UDP port of its
// own. It speaks the manager's side of the session (session keys of either
// kind, OK acknowledgements, keepalives, aborts, sealed data), can spoil
// what it sends on request, and issues the device's files: the enrolment
// file and device credential records. What it sees and sends goes to an
// event file, one line each ("HELLO type=2 ... t=12.5"), and it takes
// commands (see the script's head) over a unix socket in its folder.
//
// Ownership: a DomainManager owns its process, its folder (events, control
// socket, its keys) and everything it writes there; all go with it.
// Threads: the test's. The control socket is a file, so a manager started
// inside a network namespace is commanded the same way.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "test_support/ts_temp_dir.h"

namespace vek_test {

class DomainManager {
  public:
    struct Options {
        int session = 4;  // 3: secret box under the device's key; 4: public-key box
        std::string address = "127.0.0.1";
        uint16_t port = 0;  // 0: a free one
        // Another manager's folder to take its keys from (the same manager
        // started again), or empty for keys of its own.
        std::string keysFrom;
    };

    // GTEST_SKIP-worthy when false: python3-nacl is missing.
    static bool available();

    explicit DomainManager(const Options& options);
    DomainManager() : DomainManager(Options{}) {}
    ~DomainManager();  // ends the manager (SIGTERM, then SIGKILL after a grace)
    DomainManager(const DomainManager&) = delete;
    DomainManager& operator=(const DomainManager&) = delete;

    bool ok() const { return port_ != 0; }
    uint16_t port() const { return port_; }
    const std::string& address() const { return address_; }
    // A folder of the manager's where a test may put files.
    std::string at(const std::string& name) const { return dir_.at(name); }

    // Sends one command and returns the answer ("OK ..." or "ERR ..."), or
    // "" when none came within the bound.
    std::string command(const std::string& line,
                        std::chrono::milliseconds limit = std::chrono::milliseconds(5000));
    // The command's answer begins with "OK".
    bool run(const std::string& line) { return command(line).rfind("OK", 0) == 0; }

    // Writes the device's enrolment file (mode 0600 unless told otherwise).
    bool provision(const std::string& path, unsigned mode = 0600);
    // Writes a device credential record of the variant ("good", "short",
    // "version", "crc", "offset", "badkey", "mismatch").
    bool deviceRecord(const std::string& path, const std::string& variant = "good");

    // Event lines that start with prefix, oldest first.
    std::vector<std::string> events(const std::string& prefix);
    // Waits (bounded) until at least count lines start with prefix.
    bool waitFor(const std::string& prefix, size_t count, std::chrono::milliseconds limit);
    // The value of "name=" in an event line ("" when absent), and its time.
    static std::string field(const std::string& event, const std::string& name);
    static double timeOf(const std::string& event);

    // The manager is gone at once, as if it had crashed.
    void kill();

  private:
    TempDir dir_{"vek_domain_manager_"};
    std::string eventsPath_;
    std::string address_;
    int control_ = -1;
    pid_t pid_ = -1;
    uint16_t port_ = 0;
};

}  // namespace vek_test
