// A crypto client on the test's event loop, towards a domain manager of its
// own (the Python stand-in), with what the client reports kept for the test.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "garvel_crypto/crypto_client.h"
#include "test_support/ts_domain_manager.h"
#include "test_support/ts_log_capture.h"
#include "test_support/ts_loop_env.h"
#include "test_support/ts_temp_dir.h"

namespace crypto_test {

using namespace std::chrono_literals;

// The tests set these seconds against the times in the manager's event lines, so both sides must
// count on the same clock. A steady clock does not jump when the wall clock is set.
inline double now_s() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The padding keeps two digits per byte (0x0a gives "0a"), so a string's length is always twice
// the message's; the third char of the buffer is for the NUL.
inline std::string to_hex(const uint8_t* data, size_t length) {
    std::string out;
    for (size_t i = 0; i < length; ++i) {
        char two[3];
        std::snprintf(two, sizeof two, "%02x", data[i]);
        out += two;
    }
    return out;
}

// The order of use is construct, initialise(), start(), or activate() for the last two and the
// wait. The client's callbacks get the rig's address as their owner, so a rig must stay where it
// is: it cannot be copied, and the fixture hands it out by pointer.
class Rig {
  public:
    struct Options {
        int session = 4;
        // The device record variant to write ("" for none).
        std::string record;
        // With false no enrolment file exists at all, since the constructor also removes a
        // left-over one.
        bool provision = true;
    };

    Rig(vek_test::LoopEnv& env, const vek_test::TempDir& folder, const Options& o)
        : env_(env), enrolFile_(folder.at("enrolment")), deviceFile_(folder.at("device_data")) {
        // One test may make several rigs in the same folder. Without this, a rig that asks for no
        // device record would find the one an earlier rig left.
        std::remove(enrolFile_.c_str());
        std::remove(deviceFile_.c_str());
        vek_test::DomainManager::Options m;
        m.session = o.session;
        manager = std::make_unique<vek_test::DomainManager>(m);
        if (!manager->ok() || (o.provision && !manager->provision(enrolFile_)) ||
            (!o.record.empty() && !manager->deviceRecord(deviceFile_, o.record))) {
            // An ASSERT cannot be used in a constructor, so the failure is recorded and the
            // constructor left by hand; client is then still null.
            ADD_FAILURE() << "the domain manager could not be set up";
            return;
        }
        if (crypto_client_new(&client, env.env()) != VEL_ERR_SUCCESS) {
            ADD_FAILURE() << "no crypto client";
            return;
        }
        (void)crypto_client_set_event_fn(client, onState);
        (void)crypto_client_set_recv_fn(client, onMessage);
    }
    // Runs before the members are destroyed, so the client goes while the manager and the vectors
    // its callbacks write to still exist.
    ~Rig() { crypto_client_delete(client); }
    Rig(const Rig&) = delete;
    Rig& operator=(const Rig&) = delete;

    vel_error_t initialise() {
        // The paths point into the rig's own strings, which outlive the client; the struct itself
        // lasts only for this call.
        crypto_client_persist_context context{enrolFile_.c_str(), deviceFile_.c_str()};
        return crypto_client_initialise_credentials(client, &context);
    }

    vel_error_t start(const char* interface = nullptr, bool withId = true) {
        // Without an id the client has to derive its identity from the interface, so withId =
        // false needs an interface name.
        crypto_client_start_config c{interface, withId ? &id : nullptr, nullptr, "127.0.0.1",
                                     manager->port()};
        return crypto_client_start(client, this, &c);
    }

    bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 5000ms) {
        return env_.run_until(done, limit);
    }
    size_t count(crypto_state_t s) const {
        size_t n = 0;
        for (crypto_state_t r : states) {
            n += r == s ? 1 : 0;
        }
        return n;
    }
    // Counts over the rig's whole history: a state already left still counts, and a second visit
    // after a restart needs times = 2.
    bool reached(crypto_state_t s, size_t times = 1, std::chrono::milliseconds limit = 5000ms) {
        return runUntil([&] { return count(s) >= times; }, limit);
    }
    // The event lines of the manager, waited for while the loop runs.
    bool waitManager(const std::string& prefix, size_t n,
                     std::chrono::milliseconds limit = 5000ms) {
        return runUntil([&] { return manager->events(prefix).size() >= n; }, limit);
    }
    // Initialises, starts and waits for the active state.
    bool activate() {
        // Which active state comes depends on the credentials in use, so either one ends the wait.
        return initialise() == VEL_ERR_SUCCESS && start() == VEL_ERR_SUCCESS && runUntil([&] {
                   return count(CRYPTO_STATE_ACTIVE_UNENROLLED) +
                              count(CRYPTO_STATE_ACTIVE_ENROLLED) >
                          0;
               });
    }

    const std::string& enrolFile() const { return enrolFile_; }
    const std::string& deviceFile() const { return deviceFile_; }

    std::unique_ptr<vek_test::DomainManager> manager;
    crypto_client* client = nullptr;
    pelix_instance_id id{{{0x00, 0x1d, 0xc1, 0xff, 0xfe, 0x0a, 0x0b, 0x0c}}, 2};
    std::vector<crypto_state_t> states;
    // Grows in step with states: stateTimes[i] is when states[i] was reported.
    std::vector<double> stateTimes;
    std::vector<std::string> messages;  // hex
    // Runs inside the receive callback, before the message is kept.
    std::function<void(const uint8_t*, size_t)> inReceive;

  private:
    static void onState(void* owner, crypto_state_t s) {
        auto* rig = static_cast<Rig*>(owner);
        rig->states.push_back(s);
        rig->stateTimes.push_back(now_s());
    }
    static void onMessage(void* owner, const uint8_t* data, size_t length) {
        auto* rig = static_cast<Rig*>(owner);
        // The hook comes before the conversion, so that messages shows whether the bytes survived
        // whatever the hook did, such as sending.
        if (rig->inReceive) {
            rig->inReceive(data, length);
        }
        rig->messages.push_back(to_hex(data, length));
    }

    vek_test::LoopEnv& env_;
    std::string enrolFile_;
    std::string deviceFile_;
};

// What every session test holds: a log, a loop, a folder for the files.
class SessionTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!vek_test::DomainManager::available()) {
            GTEST_SKIP() << "python3-nacl is not installed (/usr/bin/python3)";
        }
    }
    std::unique_ptr<Rig> make(const Rig::Options& o = {}) {
        return std::make_unique<Rig>(env_, files_, o);
    }

    // The order matters: env_ is built on the log, so the log must be constructed before it and
    // destroyed after it.
    vek_test::LogCapture log_;
    vek_test::LoopEnv env_{log_.log()};
    vek_test::TempDir files_{"vek_crypto_"};
};

}  // namespace crypto_test
