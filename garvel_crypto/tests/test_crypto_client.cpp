// The session against the Python domain manager on loopback: hellos, both
// kinds of session key, OK, keepalives, data, aborts and the faults a
// spoofed or replayed packet must not cause.
#include "garvel_crypto/crypto_client.h"

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "garvel_crypto/tests/crypto_session_rig.h"
#include "platform/vel_log.h"
#include "test_support/ts_netns.h"
#include "platform/vel_interface_linux.h"

namespace {

using crypto_test::now_s;
using crypto_test::Rig;
using crypto_test::SessionTest;
using vek_test::DomainManager;
using namespace std::chrono_literals;

using CryptoSession = SessionTest;
using SlowCryptoSession = SessionTest;

// The device record picks the credentials: without one the client says hello with the enrolment
// certificate (type 2, kind 2) and ends unenrolled, with a good one it uses the device's (type 1,
// kind 1) and ends enrolled. Which kind of session key answers must make no difference to that.
TEST_F(CryptoSession, ReachesActiveWithEitherKeyReportingEachStateOnce) {
    struct Case {
        int session;
        const char* record;
        const char* hello;
        std::vector<crypto_state_t> states;
    } cases[] = {
        {3, "", "HELLO type=2 kind=2", {CRYPTO_STATE_CONNECTING, CRYPTO_STATE_ACTIVE_UNENROLLED}},
        {4, "", "HELLO type=2 kind=2", {CRYPTO_STATE_CONNECTING, CRYPTO_STATE_ACTIVE_UNENROLLED}},
        {3, "good", "HELLO type=1 kind=1", {CRYPTO_STATE_ENROLLING, CRYPTO_STATE_ACTIVE_ENROLLED}},
        {4, "good", "HELLO type=1 kind=1", {CRYPTO_STATE_ENROLLING, CRYPTO_STATE_ACTIVE_ENROLLED}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("session key ") + std::to_string(c.session) + ", record '" +
                     c.record + "'");
        auto rig = make({c.session, c.record});
        ASSERT_TRUE(rig->activate());
        // The first keepalive is answered before anything more is asked of it.
        ASSERT_TRUE(rig->waitManager("SENT type=10", 1));
        // Comparing the whole list also catches a state reported twice or an extra one in between.
        EXPECT_EQ(rig->states, c.states);
        ASSERT_EQ(rig->manager->events("HELLO").size(), 1u);
        // rfind with position 0 finds the text only at the very start, so this asks whether the
        // line begins with it.
        EXPECT_EQ(rig->manager->events("HELLO")[0].rfind(c.hello, 0), 0u)
            << rig->manager->events("HELLO")[0];
        EXPECT_NE(rig->manager->events("HELLO")[0].find("device=001dc1fffe0a0b0c instance=2"),
                  std::string::npos);
        // One OK for one session key; a repeated one would show here.
        EXPECT_EQ(rig->manager->events("RECV type=5").size(), 1u);
        EXPECT_EQ(crypto_client_get_internal_state(rig->client), CRYPTO_CLIENT_ACTIVE);
    }
}

TEST_F(CryptoSession, CarriesDataBothWays) {
    auto rig = make();
    ASSERT_TRUE(rig->activate());

    const std::string hello = "hello";
    ASSERT_EQ(crypto_client_sendmsg(rig->client, hello.data(), hello.size()), VEL_ERR_SUCCESS);
    // The space at the end closes the hex field, so only exactly these five bytes match and not a
    // longer message that begins with them.
    ASSERT_TRUE(rig->waitManager("DATA hex=68656c6c6f ", 1));

    // The largest message is 1472 - 48 = 1424 bytes, which the manager prints as 2848 hex digits.
    std::vector<uint8_t> largest(CRYPTO_MESSAGE_MAX, 0x5a);
    ASSERT_EQ(crypto_client_sendmsg(rig->client, largest.data(), largest.size()), VEL_ERR_SUCCESS);
    ASSERT_TRUE(rig->waitManager("DATA hex=5a5a", 1));
    EXPECT_EQ(DomainManager::field(rig->manager->events("DATA")[1], "hex").size(),
              2 * CRYPTO_MESSAGE_MAX);

    std::vector<uint8_t> too_large(CRYPTO_MESSAGE_MAX + 1, 0x11);
    EXPECT_EQ(crypto_client_sendmsg(rig->client, too_large.data(), too_large.size()),
              VEL_ERR_MSGSIZE);

    ASSERT_TRUE(rig->manager->run("send 0a0b0c"));
    ASSERT_TRUE(rig->runUntil([&] { return !rig->messages.empty(); }));
    EXPECT_EQ(rig->messages, std::vector<std::string>{"0a0b0c"});

    // The message that did not fit never went out; the session goes on.
    ASSERT_EQ(crypto_client_sendmsg(rig->client, "!", 1), VEL_ERR_SUCCESS);
    ASSERT_TRUE(rig->waitManager("DATA hex=21 ", 1));
    // The three are "hello", the largest message and "!". Waiting for "!" first gives the count
    // its meaning: a refused message that had gone out after all would have been sent before it.
    EXPECT_EQ(rig->manager->events("DATA").size(), 3u);
    EXPECT_EQ(rig->manager->events("BADDATA").size(), 0u);
}

TEST_F(CryptoSession, AnAnswerFromInsideTheReceiveCallbackLeavesTheMessageWhole) {
    auto rig = make();
    ASSERT_TRUE(rig->activate());
    // Longer than the 100 bytes received, so that if sending reused the receive buffer, the answer
    // would overwrite the whole message before the rig keeps it.
    const std::vector<uint8_t> answer(200, 0xee);
    rig->inReceive = [&](const uint8_t*, size_t) {
        EXPECT_EQ(crypto_client_sendmsg(rig->client, answer.data(), answer.size()),
                  VEL_ERR_SUCCESS);
    };
    const std::string sent(2 * 100, 'c');  // 100 bytes of 0xcc
    ASSERT_TRUE(rig->manager->run("send " + sent));
    ASSERT_TRUE(rig->runUntil([&] { return !rig->messages.empty(); }));
    EXPECT_EQ(rig->messages[0], sent);
    ASSERT_TRUE(rig->waitManager("DATA", 1));
    EXPECT_EQ(DomainManager::field(rig->manager->events("DATA")[0], "hex"),
              std::string(2 * answer.size(), 'e'));
}

TEST_F(CryptoSession, SendsNothingBeforeTheSessionIsActive) {
    auto rig = make();
    ASSERT_EQ(rig->initialise(), VEL_ERR_SUCCESS);
    EXPECT_EQ(crypto_client_sendmsg(rig->client, "x", 1), VEL_ERR_INVALIDSTATE);
    ASSERT_EQ(rig->start(), VEL_ERR_SUCCESS);
    // The loop has not run since start(), so no answer to the hello can have been handled and the
    // session cannot be active yet.
    EXPECT_EQ(crypto_client_sendmsg(rig->client, "x", 1), VEL_ERR_INVALIDSTATE);
    EXPECT_TRUE(log_.has(VEL_LOGLEVEL_WARNING,
                         "client attempt to send while in internal state 0 (not active)"));
}

// A session key packet anyone could have sent does not end the hello
// cycle, earns no OK, and an acknowledgement that follows it activates
// nothing; the next hello goes out on time and its good key is taken.
TEST_F(CryptoSession, ASessionKeyThatDoesNotCheckOutKeepsTheHelloCycle) {
    // Each case spoils the manager's session key in one way, and "ack" has it send an
    // acknowledgement no OK asked for. The newline in the second log text tells a bad signature
    // from the wrong issuer, whose line begins with the same words.
    struct Case {
        const char* failure;
        const char* log;
    } cases[] = {
        {"wrong_issuer", "invalid kvr cert - invalid issuer"},
        {"flip_sig", "invalid kvr cert\n"},
        {"garbage", "cannot decrypt session key"},
        {"short", "invalid cert 4"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.failure);
        // All cases share the fixture's log; a line left from the case before would satisfy the
        // checks below.
        log_.clear();
        auto rig = make({4, ""});
        ASSERT_TRUE(rig->manager->run(std::string("fail ") + c.failure + " ack"));
        ASSERT_EQ(rig->initialise(), VEL_ERR_SUCCESS);
        ASSERT_EQ(rig->start(), VEL_ERR_SUCCESS);
        ASSERT_TRUE(rig->waitManager("SENT type=6 len=8 what=unearned_ack", 1));
        // The second hello shows that the bad key did not stop the cycle. Hellos are half a second
        // apart, so the gap must be near 0.5: a lower value would mean the bad key brought on an
        // early hello, one of 1.0 or more a skipped turn.
        ASSERT_TRUE(rig->waitManager("HELLO", 2));
        const auto hellos = rig->manager->events("HELLO");
        const double second = DomainManager::timeOf(hellos[1]);
        const double gap = second - DomainManager::timeOf(hellos[0]);
        EXPECT_GE(gap, 0.49);
        EXPECT_LT(gap, 1.0);
        ASSERT_TRUE(rig->reached(CRYPTO_STATE_ACTIVE_UNENROLLED));
        // The one OK and the active state both answer the second hello's key.
        const auto oks = rig->manager->events("RECV type=5");
        ASSERT_EQ(oks.size(), 1u);
        EXPECT_GT(DomainManager::timeOf(oks[0]), second);
        // The unearned acknowledgement must not show as an active state, so there is one, and the
        // next check places it after the second hello.
        EXPECT_EQ(rig->states, (std::vector<crypto_state_t>{CRYPTO_STATE_CONNECTING,
                                                            CRYPTO_STATE_ACTIVE_UNENROLLED}));
        EXPECT_GT(rig->stateTimes[1], second);
        EXPECT_TRUE(log_.has(c.log));
        EXPECT_TRUE(log_.has(VEL_LOGLEVEL_ERROR, "invalid cert 4"));
    }
}

TEST_F(CryptoSession, AReplayedSessionKeyIsDropped) {
    auto rig = make({4, ""});
    ASSERT_TRUE(rig->activate());
    // The same client is stopped and started again, so the nonce it saw in the first session has
    // to be remembered across the restart.
    ASSERT_EQ(crypto_client_stop(rig->client), VEL_ERR_SUCCESS);
    // With the second session's first hello dropped, the client is still waiting for a key when
    // the replay comes. A replay after a good key would not show whether it can open a session.
    ASSERT_TRUE(rig->manager->run("drop_hellos 1"));
    ASSERT_EQ(rig->start(), VEL_ERR_SUCCESS);
    ASSERT_TRUE(rig->waitManager("DROP hello", 1));
    // The first session's key, as an eavesdropper kept it.
    ASSERT_TRUE(rig->manager->run("replay key"));
    ASSERT_TRUE(rig->reached(CRYPTO_STATE_ACTIVE_UNENROLLED, 2));
    EXPECT_TRUE(log_.has("session key 4 with a nonce seen before, dropped"));
    // Two OKs: the first session's, and the one for the key that answered
    // the third hello; none for the replay in between.
    const auto oks = rig->manager->events("RECV type=5");
    // Of the three hellos, number 1 opened the first session, number 2 was dropped and number 3,
    // at index 2, got the fresh key. An OK for the replay would make three OKs, or one dated
    // before that hello.
    ASSERT_EQ(oks.size(), 2u);
    EXPECT_GT(DomainManager::timeOf(oks[1]),
              DomainManager::timeOf(rig->manager->events("HELLO")[2]));
}

TEST_F(CryptoSession, AReplayedDataPacketIsDeliveredOnce) {
    auto rig = make();
    ASSERT_TRUE(rig->activate());
    ASSERT_TRUE(rig->manager->run("send c0ffee"));
    ASSERT_TRUE(rig->manager->run("replay data"));
    // A fresh message behind the replay marks the end of the wait: once "beef" is there, the
    // replay ahead of it has been dealt with, and a second "c0ffee" would stand between the two.
    ASSERT_TRUE(rig->manager->run("send beef"));
    ASSERT_TRUE(rig->runUntil([&] { return rig->messages.size() >= 2; }));
    EXPECT_EQ(rig->messages, (std::vector<std::string>{"c0ffee", "beef"}));
    EXPECT_TRUE(log_.has("data packet with a nonce seen before, dropped"));
}

TEST_F(CryptoSession, DropsPacketsWhoseHeaderDoesNotMatchTheDatagram) {
    auto rig = make();
    ASSERT_TRUE(rig->activate());
    // Two ways to fail crypto_header_read: a first byte of 0x11 instead of 0x10, then a declared
    // length that is not the datagram's.
    ASSERT_TRUE(rig->manager->run("send 0101 magic 1101"));
    ASSERT_TRUE(rig->manager->run("send 0202 length 99"));
    // A data packet of 40 bytes: its header is right, the packet too short.
    ASSERT_TRUE(rig->manager->run("raw 1001002800000008" + std::string(2 * 32, '0')));
    // The good message comes last, so its arrival shows that the three before it were handled and
    // that none of them ended the session.
    ASSERT_TRUE(rig->manager->run("send 0303"));
    ASSERT_TRUE(rig->runUntil([&] { return !rig->messages.empty(); }));
    EXPECT_EQ(rig->messages, std::vector<std::string>{"0303"});
    EXPECT_EQ(log_.count("without a valid header"), 2u);
    // The raw packet declares 0x0028 = 40 bytes and has 8 + 32 = 40, so the header passes; 40 is
    // less than the 48 a data packet needs, which gives the truncation instead of a third header
    // complaint.
    EXPECT_TRUE(log_.has(VEL_LOGLEVEL_ERROR, "packet truncated"));
}

// An abort carries no authentication: it costs a back-off that doubles
// with each abort in a row, never the link.
TEST_F(CryptoSession, AnAbortIsFollowedByHellosAfterABackOff) {
    auto rig = make();
    // The defaults are looked at before they are replaced: the first back-off is 30 seconds and
    // the limit five minutes, far too long to wait out in a test.
    EXPECT_EQ(crypto_client_next_abort_backoff_ms(rig->client), 30000u);
    EXPECT_EQ(CRYPTO_CLIENT_ABORT_BACKOFF_MAX_MS, 300000u);
    ASSERT_EQ(crypto_client_set_abort_backoff(rig->client, 200, 800), VEL_ERR_SUCCESS);
    ASSERT_TRUE(rig->activate());

    // Switched on before the first abort, so that each hello which follows is met with another
    // abort and the back-off keeps growing.
    ASSERT_TRUE(rig->manager->run("abort_on_hello on"));
    ASSERT_TRUE(rig->manager->run("abort"));
    ASSERT_TRUE(rig->reached(CRYPTO_STATE_ABORT));
    // Five hellos are the first session's and one after each of four back-offs.
    ASSERT_TRUE(rig->waitManager("HELLO", 5, 10000ms));
    std::vector<double> t{DomainManager::timeOf(rig->manager->events("SENT type=8")[0])};
    for (const std::string& h : rig->manager->events("HELLO")) {
        t.push_back(DomainManager::timeOf(h));
    }
    // Doubling from 200 ms gives 200, 400 and 800; the next would be 1600 and is held at the limit
    // of 800.
    const double waits[] = {0.2, 0.4, 0.8, 0.8};  // t[1] is the first session's hello
    for (size_t i = 0; i < 4; ++i) {
        // t[0] is the first abort and t[1] a hello from before it, so the first wait is t[2] -
        // t[0]. Later aborts answer a hello at once, so hello to hello is near enough: for i = 1
        // it is t[3] - t[2].
        const double gap = t[i + 2] - (i == 0 ? t[0] : t[i + 1]);
        EXPECT_GE(gap, waits[i] - 0.01) << "wait " << i;
        EXPECT_LT(gap, waits[i] + 0.5) << "wait " << i;
    }

    ASSERT_TRUE(rig->manager->run("abort_on_hello off"));
    ASSERT_TRUE(rig->reached(CRYPTO_STATE_ACTIVE_UNENROLLED, 2, 5000ms));
    // Reaching the active state sets the back-off to its start again; otherwise a single later
    // abort would cost the full 800 ms.
    EXPECT_EQ(crypto_client_next_abort_backoff_ms(rig->client), 200u);
}

TEST_F(CryptoSession, AManagerThatVanishesGivesTheErrorState) {
    auto rig = make();
    ASSERT_TRUE(rig->activate());
    // The limit of 4 seconds below is shorter than the five seconds of silence that also lead to
    // the error state, so it is the refused packet that must bring the error about.
    rig->manager->kill();
    // The next keepalive meets a closed port; the refusal comes back on the socket.
    ASSERT_TRUE(rig->reached(CRYPTO_STATE_ERROR, 1, 4000ms));
    EXPECT_TRUE(log_.has("recvfrom  CONNREFUSED"));
    EXPECT_EQ(crypto_client_get_internal_state(rig->client), CRYPTO_CLIENT_ERROR);
}

TEST_F(CryptoSession, StartRefusesWhatItCannotConnectWith) {
    auto rig = make();
    // A config that would do once credentials are loaded, so the refusal can only come from the
    // missing initialisation.
    crypto_client_start_config config{nullptr, &rig->id, nullptr, "127.0.0.1",
                                      rig->manager->port()};
    EXPECT_EQ(crypto_client_start(rig->client, nullptr, &config), VEL_ERR_INVALIDSTATE);
    EXPECT_TRUE(log_.has("persist_context not set"));
    ASSERT_EQ(rig->initialise(), VEL_ERR_SUCCESS);

    // The cases run one after the other on the same client, so each code must come from its own
    // config and not from a state the refusal before it left behind.
    struct Case {
        const char* what;
        crypto_client_start_config config;
        vel_error_t expected;
    } cases[] = {
        {"no identity and no interface",
         {nullptr, nullptr, nullptr, "127.0.0.1", 1},
         VEL_ERR_INVALIDPARAMETER},
        {"no identity, an interface without hardware address",
         {"lo", nullptr, nullptr, "127.0.0.1", 1},
         VEL_ERR_INVALIDPARAMETER},
        {"an unknown interface",
         {"vek-none0", &rig->id, nullptr, "127.0.0.1", 1},
         VEL_ERR_NOTFOUND},
        {"a server address that is no IPv4 address",
         {nullptr, &rig->id, nullptr, "kvr.local", 1},
         VEL_ERR_INVALIDPARAMETER},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(crypto_client_start(rig->client, nullptr, &c.config), c.expected) << c.what;
    }
    EXPECT_EQ(rig->manager->events("RECV").size(), 0u);
}

// In namespaces of the test's own, with this namespace's sysfs, so that
// the interface look-up sees the links the test makes.
class CryptoSessionNetns : public vek_test::ChildNamespace {
  protected:
    void SetUp() override {
        // Checked here so that a run without root is skipped, where enter() would report a
        // failure.
        if (geteuid() != 0) {
            GTEST_SKIP() << "creating a network namespace and mounting its sysfs needs root";
        }
        if (vek_test::ip_command() == nullptr) {
            GTEST_SKIP() << "iproute2's ip command is not installed";
        }
        if (!DomainManager::available()) {
            GTEST_SKIP() << "python3-nacl is not installed (/usr/bin/python3)";
        }
        sysfs_dir_ = std::make_unique<vek_test::TempDir>("vek_crypto_netns_");
        ASSERT_TRUE(sysfs_dir_->ok());
    }

  private:
    bool enter(vek_test::Failures* f) override {
        // Must come before the mount: a sysfs shows the network devices of the namespace it is
        // mounted from, so one mounted earlier would list the links of the old namespace. The
        // mount namespace of its own keeps the new sysfs out of everyone else's view.
        if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) {
            f->text = std::string("cannot create namespaces: ") + std::strerror(errno);
            return false;
        }
        // Keep the sysfs mount from propagating back to the host.
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("sysfs", sysfs_dir_->c_str(), "sysfs", MS_NOSUID | MS_NODEV | MS_NOEXEC,
                  nullptr) != 0) {
            f->text = std::string("cannot mount a sysfs: ") + std::strerror(errno);
            return false;
        }
        // Sends the look-up to the new mount, since /sys still shows the links of the namespace
        // that was left.
        vel_linux_interface_set_sysfs_root(sysfs_dir_->at("class/net").c_str());
        return true;
    }

    std::unique_ptr<vek_test::TempDir> sysfs_dir_;
};

// Its address is given to crypto_client_start as the owner, so it has to outlive the client.
struct StateLog {
    std::vector<crypto_state_t> states;
    static void on(void* owner, crypto_state_t s) {
        static_cast<StateLog*>(owner)->states.push_back(s);
    }
};

// The socket is bound to the interface's own address, and without an
// identity given the device names itself by the interface's hardware
// address; an interface without IPv4 address is no way to the manager.
TEST_F(CryptoSessionNetns, BindsToTheInterfaceAndNamesItselfByItsHardwareAddress) {
    run_in_namespace([](vek_test::Failures& f) {
        using vek_test::ip;
        // vekc0 gets a known hardware address and an IPv4 address, vekc1 no IPv4 address, for the
        // refusal further down. The chain stops at the first command that fails.
        bool made = ip({"link", "set", "lo", "up"}) &&
                    ip({"link", "add", "vekc0", "type", "veth", "peer", "name", "vekc0p"}) &&
                    ip({"link", "set", "vekc0", "address", "02:11:22:33:44:55"}) &&
                    ip({"addr", "add", "10.77.0.1/24", "dev", "vekc0"}) &&
                    ip({"link", "add", "vekc1", "type", "veth", "peer", "name", "vekc1p"});
        // The peers are brought up too, because a veth end has a carrier only while both ends are
        // up.
        for (const char* link : {"vekc0", "vekc0p", "vekc1", "vekc1p"}) {
            made = made && ip({"link", "set", link, "up"});
        }
        NS_CHECK(f, made);
        vek_test::LoopEnv env;
        vek_test::TempDir files("vek_crypto_files_");
        DomainManager manager;  // on this namespace's loopback
        NS_CHECK(f, manager.ok());
        // The checks only record a failure and go on, so the body has to leave by hand.
        if (!made || !manager.ok()) {
            return;
        }
        NS_CHECK(f, manager.provision(files.at("enrolment")));
        crypto_client* client = nullptr;
        NS_CHECK_EQ(f, crypto_client_new(&client, env.env()), VEL_ERR_SUCCESS);
        if (client == nullptr) {
            return;
        }
        StateLog log;
        (void)crypto_client_set_event_fn(client, StateLog::on);
        const std::string enrolment = files.at("enrolment");
        const std::string device = files.at("device_data");
        crypto_client_persist_context context{enrolment.c_str(), device.c_str()};
        NS_CHECK_EQ(f, crypto_client_initialise_credentials(client, &context), VEL_ERR_SUCCESS);

        // vekc1 is up but has no IPv4 address to bind to, hence NETDOWN. The same client then
        // starts on vekc0, so the refusal must not have used it up.
        crypto_client_start_config config{"vekc1", nullptr, nullptr, "127.0.0.1", manager.port()};
        NS_CHECK_EQ(f, crypto_client_start(client, &log, &config), VEL_ERR_NETDOWN);
        config.interface_name = "vekc0";
        NS_CHECK_EQ(f, crypto_client_start(client, &log, &config), VEL_ERR_SUCCESS);
        NS_CHECK(f, env.run_until(
                        [&] {
                            return !log.states.empty() &&
                                   log.states.back() == CRYPTO_STATE_ACTIVE_UNENROLLED;
                        },
                        5000ms));
        const auto hellos = manager.events("HELLO");
        NS_CHECK_EQ(f, hellos.size(), 1u);
        if (!hellos.empty()) {
            // The identity is the hardware address with ff fe put in its middle: 02:11:22 and
            // 33:44:55 give 021122fffe334455. The first byte stays 02, no bit of it is flipped,
            // and the instance number is 0.
            NS_CHECK(f, hellos[0].find("device=021122fffe334455 instance=0") != std::string::npos);
            NS_CHECK(f, DomainManager::field(hellos[0], "src").rfind("10.77.0.1:", 0) == 0);
        }
        // Deleted while the loop, the manager and the state log, all locals of this body, still
        // exist.
        crypto_client_delete(client);
    });
}

// --- Seconds of the protocol ---------------------------------------------------------------

TEST_F(SlowCryptoSession, KeepsAliveEverySecond) {
    auto rig = make();
    ASSERT_TRUE(rig->activate());
    ASSERT_TRUE(rig->waitManager("RECV type=9", 4, 6000ms));
    // Four keepalives give two gaps to check, from the second to the third and from the third to
    // the fourth. The one after the first is left out, as the first does not come from the timer.
    const auto keepalives = rig->manager->events("RECV type=9");
    // The first goes out with the acknowledgement, the rest on the timer.
    for (size_t i = 2; i < keepalives.size(); ++i) {
        const double gap =
            DomainManager::timeOf(keepalives[i]) - DomainManager::timeOf(keepalives[i - 1]);
        EXPECT_GE(gap, 0.9) << i;
        EXPECT_LT(gap, 1.4) << i;
    }
    EXPECT_EQ(rig->count(CRYPTO_STATE_ERROR), 0u);
}

TEST_F(SlowCryptoSession, ASilentManagerGivesTheErrorAndHellosAgainFiveSecondsLater) {
    auto rig = make();
    ASSERT_TRUE(rig->activate());
    // The manager keeps receiving and logging but sends nothing, unlike a killed one, whose closed
    // port would be reported at once.
    ASSERT_TRUE(rig->manager->run("silent on"));
    const size_t hellos = rig->manager->events("HELLO").size();
    ASSERT_TRUE(rig->reached(CRYPTO_STATE_ERROR, 1, 8000ms));
    const double error = rig->stateTimes.back();
    // The last packet the manager sent is the last the client can have heard, so the five seconds
    // are measured from there and not from the command.
    const double last = DomainManager::timeOf(rig->manager->events("SENT").back());
    EXPECT_GE(error - last, 4.95);
    EXPECT_LT(error - last, 6.0);
    // Keepalives went on all the while; the manager answered none.
    EXPECT_GE(rig->manager->events("RECV type=9").size(), 5u);

    ASSERT_TRUE(rig->waitManager("HELLO", hellos + 1, 8000ms));
    const double hello = DomainManager::timeOf(rig->manager->events("HELLO").back());
    EXPECT_GE(hello - error, 4.9);
    // The second wait of five seconds runs from the error to the next hello, so about ten seconds
    // pass between the last answer and the new attempt.
    EXPECT_LT(hello - error, 6.0);
    EXPECT_EQ(rig->states.back(), CRYPTO_STATE_CONNECTING);
}

TEST_F(SlowCryptoSession, ThreeUnansweredHellosHalfASecondApartThenTheErrorAndANewCycle) {
    auto rig = make();
    // Silenced before the start, so that not even the first hello gets an answer.
    ASSERT_TRUE(rig->manager->run("silent on"));
    ASSERT_EQ(rig->initialise(), VEL_ERR_SUCCESS);
    ASSERT_EQ(rig->start(), VEL_ERR_SUCCESS);
    ASSERT_TRUE(rig->reached(CRYPTO_STATE_ERROR, 1, 4000ms));
    const auto first = rig->manager->events("HELLO");
    // Read as soon as the error is reported, so a fourth hello inside the first cycle would show.
    ASSERT_EQ(first.size(), 3u);
    for (size_t i = 1; i < 3; ++i) {
        const double gap = DomainManager::timeOf(first[i]) - DomainManager::timeOf(first[i - 1]);
        EXPECT_GE(gap, 0.49) << i;
        EXPECT_LT(gap, 0.9) << i;
    }
    const double error = rig->stateTimes.back();
    // The third hello gets its half second too: with hellos at 0, 0.5 and 1.0 the error comes at
    // about 1.5, and the new cycle at about 6.5.
    EXPECT_GE(error - DomainManager::timeOf(first[2]), 0.45);
    ASSERT_TRUE(rig->waitManager("HELLO", 4, 8000ms));
    const double again = DomainManager::timeOf(rig->manager->events("HELLO")[3]);
    EXPECT_GE(again - error, 4.9);
    EXPECT_LT(again - error, 6.0);
    // The connecting state is reported once per cycle and not once per hello: three hellos, then
    // one more, give two reports with the error between them.
    EXPECT_EQ(rig->states, (std::vector<crypto_state_t>{CRYPTO_STATE_CONNECTING, CRYPTO_STATE_ERROR,
                                                        CRYPTO_STATE_CONNECTING}));
}

}  // namespace
