// The lock server on its own port 8002, in a network namespace of the test's
// own, driven by loopback peers on 127.0.0.1 and 127.0.0.2 that write the
// exchange's datagrams by hand from the layouts and seal PINs with libsodium
// directly; and an independent peer in Python (python3-nacl).
#include <gtest/gtest.h>

#include <sodium.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "garvel_pdp/device/lock_server.h"
#include "garvel_pdp/device/tests/lock_test_wire.h"
#include "test_support/ts_bytes.h"
#include "test_support/ts_child.h"
#include "test_support/ts_log_capture.h"
#include "test_support/ts_loop_env.h"
#include "test_support/ts_own_netns.h"
#include "test_support/ts_temp_dir.h"
#include "test_support/ts_udp_peer.h"
#include "test_support/ts_wait.h"

namespace {

using namespace std::chrono_literals;
using vek_test::be16;
using vek_test::Bytes;
using vek_test::hex;
using vek_test::UdpPeer;
using namespace lock_test;

struct NonceAnswer {
    uint16_t id = 0, status = 0xFFFF;
    Bytes nonce;
};

// head 8 | length, opcode, header block, payload | id, status | offset, length | nonce
NonceAnswer read_nonce(const Bytes& d) {
    NonceAnswer a;
    EXPECT_EQ(word(d, 10), 0x2FFE);
    a.id = word(d, 16);
    a.status = word(d, 18);
    const uint16_t offset = word(d, 20), length = word(d, 22);
    if (length != 0 && 8u + offset + length <= d.size()) {
        a.nonce.assign(d.begin() + 8 + offset, d.begin() + 8 + offset + length);
    }
    return a;
}

struct SetlockAnswer {
    uint16_t id = 0, status = 0xFFFF, state = 0xFFFF;
};

// head 8 | length 16, opcode, header block, payload | id, status | state, 3
SetlockAnswer read_setlock(const Bytes& d) {
    EXPECT_EQ(d.size(), 24u);
    EXPECT_EQ(word(d, 8), 16);
    EXPECT_EQ(word(d, 10), 0x2FFF);
    EXPECT_EQ(word(d, 22), 3);
    return {word(d, 16), word(d, 18), word(d, 20)};
}

class LockServer : public ::testing::Test {
  protected:
    LockServer() : loop_(logs_.log()) {}

    void SetUp() override {
        if (!netns_.ok()) {
            GTEST_SKIP() << "port 8002 is bound only in a network namespace of the test's own: "
                         << netns_.why();
        }
        ASSERT_EQ(lock_crypto_startup(), VEL_ERR_SUCCESS);
        ASSERT_EQ(lock_key_load(VEK_LOCK_KEY_DEFAULT, &key_), VEL_ERR_SUCCESS);
        here_ = peer("127.0.0.1");
    }
    void TearDown() override { lock_server_delete(server_); }

    // A record as the owner stores it: a nonce, then the PIN sealed under it.
    Bytes record_of(const char* pin, const lock_key& key) {
        Bytes nonce(24);
        for (size_t i = 0; i < nonce.size(); ++i) {
            nonce[i] = static_cast<uint8_t>(0xA0 + i);
        }
        return nonce + seal(key, nonce, pin);
    }

    void start(const Bytes& record = {}) {
        lock_server_delete(server_);
        server_ = nullptr;
        ASSERT_EQ(lock_server_new(this, &server_, loop_.env()), VEL_ERR_SUCCESS);
        ASSERT_EQ(lock_server_set_lock_fn(server_, on_lock), VEL_ERR_SUCCESS);
        ASSERT_EQ(lock_server_set_sealing_key(server_, &key_), VEL_ERR_SUCCESS);
        vek_test::OwnNetns::Inside in(netns_);
        ASSERT_EQ(lock_server_init(server_, record.empty() ? nullptr : record.data(),
                                   static_cast<uint32_t>(record.size())),
                  VEL_ERR_SUCCESS);
    }
    void start_locked(const char* pin) { start(record_of(pin, key_)); }

    struct Call {
        uint32_t locked;
        Bytes record;
    };
    static vel_error_t on_lock(lock_server* s, const lock_server_on_lock_callback_args* args) {
        auto* self = static_cast<LockServer*>(lock_server_get_context(s));
        const uint8_t* record = lock_server_on_lock_callback_args_get_pin(args);
        self->calls_.push_back(
            {lock_server_on_lock_callback_args_get_lock_status(args),
             Bytes(record, record + lock_server_on_lock_callback_args_get_pin_len(args))});
        return self->lock_result_;
    }
    static vel_error_t enrolled(lock_server* s, lock_server_lock_reset_args* args) {
        auto* self = static_cast<LockServer*>(lock_server_get_context(s));
        if (args->operation == LOCK_SERVER_RESET_QUERY_ENROLLED) {
            args->answer = 1;
        } else {
            self->domain_clears_ += 1;
        }
        return VEL_ERR_SUCCESS;
    }

    std::unique_ptr<UdpPeer> peer(const char* address) {
        vek_test::OwnNetns::Inside in(netns_);
        return std::make_unique<UdpPeer>(address);
    }
    // The server's answer, the loop run until it comes.
    Bytes ask(UdpPeer& p, const Bytes& request) {
        p.send_to(LOCK_SERVER_PORT, request);
        Bytes answer;
        EXPECT_TRUE(loop_.run_until([&] {
            answer = p.poll();
            return !answer.empty();
        })) << "no answer";
        return answer;
    }
    NonceAnswer nonce(UdpPeer& p, uint16_t id) { return read_nonce(ask(p, nonce_request(id))); }
    // A nonce once the address's earlier exchange has closed.
    NonceAnswer granted_nonce(UdpPeer& p, uint16_t id) {
        NonceAnswer a;
        EXPECT_TRUE(vek_test::wait_until(
            [&] {
                a = nonce(p, id);
                return a.status == 0;
            },
            2000ms, 20ms));
        return a;
    }
    SetlockAnswer setlock(UdpPeer& p, uint16_t id, uint16_t op, const Bytes& sealed) {
        return read_setlock(ask(p, setlock_request(id, op, sealed)));
    }
    SetlockAnswer exchange(UdpPeer& p, uint16_t op, const char* pin,
                           const lock_key* key = nullptr) {
        NonceAnswer n = granted_nonce(p, 7);
        EXPECT_EQ(n.id, 7);
        return setlock(p, 7, op, seal(key != nullptr ? *key : key_, n.nonce, pin));
    }

    vek_test::OwnNetns netns_;
    vek_test::LogCapture logs_;
    vek_test::LoopEnv loop_;
    lock_key key_{};
    lock_server* server_ = nullptr;
    std::unique_ptr<UdpPeer> here_;
    std::vector<Call> calls_;
    vel_error_t lock_result_ = VEL_ERR_SUCCESS;
    int domain_clears_ = 0;
};

// --- Result codes -------------------------------------------------------------------------

enum class Step { NoNonce, OtherPort, OtherKey, OtherId, Whole };

struct Case {
    const char* name;
    const char* stored;  // PIN of a stored lock, null for none
    bool disabled;
    bool enrolled;  // a reset callback answers "enrolled"
    bool refused;   // the owner refuses to store the change
    const char* from;
    Step step;
    uint16_t op;
    const char* pin;
    uint16_t status;
    uint16_t state;
    size_t stored_changes;  // lock callbacks made
};

TEST_F(LockServer, AnswersEachRequestWithItsResultCode) {
    // clang-format off
    const Case cases[] = {
        {"setlock without a nonce", nullptr, false, false, false, "127.0.0.1", Step::NoNonce, kLock, "1234", 0x1105, 0, 0},
        {"setlock from another port", nullptr, false, false, false, "127.0.0.1", Step::OtherPort, kLock, "1234", 0x1103, 0, 0},
        {"box under another key", nullptr, false, false, false, "127.0.0.1", Step::OtherKey, kLock, "1234", 0x1104, 0, 0},
        {"another request id", nullptr, false, false, false, "127.0.0.1", Step::OtherId, kLock, "1234", 0x1105, 0, 0},
        {"lock", nullptr, false, false, false, "127.0.0.2", Step::Whole, kLock, "1234", 0, 1, 1},
        {"lock while locked", "1234", false, false, false, "127.0.0.1", Step::Whole, kLock, "5678", 0x1102, 1, 0},
        {"lock the owner refuses", nullptr, false, false, true, "127.0.0.1", Step::Whole, kLock, "1234", 0x1101, 0, 1},
        {"unlock with the PIN", "1234", false, false, false, "127.0.0.2", Step::Whole, kUnlock, "1234", 0, 0, 1},
        {"unlock with another PIN", "1234", false, false, false, "127.0.0.1", Step::Whole, kUnlock, "1243", 0x1002, 1, 0},
        {"unlock while unlocked", nullptr, false, false, false, "127.0.0.1", Step::Whole, kUnlock, "1234", 0x1102, 0, 0},
        {"reset from 127.0.0.1 while locked", "1234", false, false, false, "127.0.0.1", Step::Whole, kReset, "0000", 0, 0, 1},
        {"reset while unlocked", nullptr, false, false, false, "127.0.0.1", Step::Whole, kReset, "0000", 0x1102, 0, 0},
        {"reset from 127.0.0.2", "1234", false, false, false, "127.0.0.2", Step::Whole, kReset, "0000", 0x1107, 1, 0},
        {"clear domain, not enrolled", nullptr, false, false, false, "127.0.0.1", Step::Whole, kClearDomain, "0000", 0x1102, 0, 0},
        {"clear domain, enrolled", nullptr, false, true, false, "127.0.0.1", Step::Whole, kClearDomain, "0000", 0, 2, 0},
        {"clear domain from 127.0.0.2", nullptr, false, true, false, "127.0.0.2", Step::Whole, kClearDomain, "0000", 0x1107, 2, 0},
        {"lock while disabled", nullptr, true, false, false, "127.0.0.1", Step::Whole, kLock, "1234", 0x1109, 0, 0},
        {"unlock while disabled", "1234", true, false, false, "127.0.0.1", Step::Whole, kUnlock, "1234", 0x1109, 1, 0},
        {"reset while disabled", nullptr, true, false, false, "127.0.0.1", Step::Whole, kReset, "0000", 0, 0, 0},
        {"reset while disabled and locked", "1234", true, false, false, "127.0.0.1", Step::Whole, kReset, "0000", 0, 0, 1},
        {"an operation the server does not know", "1234", false, false, false, "127.0.0.1", Step::Whole, 7, "1234", 0x1105, 1, 0},
    };
    // clang-format on
    const lock_key other = key_of(kOtherKeyText);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        calls_.clear();
        domain_clears_ = 0;
        lock_result_ = c.refused ? VEL_ERR_ACCES : VEL_ERR_SUCCESS;
        start(c.stored != nullptr ? record_of(c.stored, key_) : Bytes{});
        lock_server_set_lock_disable(server_, c.disabled ? 1 : 0);
        if (c.enrolled) {
            ASSERT_EQ(lock_server_set_lock_reset_fn(server_, enrolled), VEL_ERR_SUCCESS);
        }
        std::unique_ptr<UdpPeer> p = peer(c.from);
        SetlockAnswer a;
        if (c.step == Step::NoNonce) {
            a = setlock(*p, 7, c.op, Bytes(20, 0x55));
        } else {
            NonceAnswer n = nonce(*p, 7);
            ASSERT_EQ(n.status, 0);
            ASSERT_EQ(n.nonce.size(), 24u);
            const Bytes sealed = seal(c.step == Step::OtherKey ? other : key_, n.nonce, c.pin);
            if (c.step == Step::OtherPort) {
                std::unique_ptr<UdpPeer> same_host = peer(c.from);
                a = setlock(*same_host, 7, c.op, sealed);
            } else {
                a = setlock(*p, c.step == Step::OtherId ? 8 : 7, c.op, sealed);
            }
        }
        EXPECT_EQ(a.status, c.status);
        EXPECT_EQ(a.state, c.state);
        EXPECT_EQ(calls_.size(), c.stored_changes);
        EXPECT_EQ(domain_clears_, c.enrolled && c.status == 0 ? 1 : 0);
        EXPECT_EQ(lock_server_get_lock_status(server_), (c.state & 1) != 0 || c.disabled ? 1u : 0u);
    }
}

// --- The stored record --------------------------------------------------------------------

TEST_F(LockServer, ALockHandsTheOwnerARecordThatStartsTheServerLockedAgain) {
    start();
    NonceAnswer n = nonce(*here_, 3);
    const Bytes sealed = seal(key_, n.nonce, "2580");
    SetlockAnswer a = setlock(*here_, 3, kLock, sealed);
    ASSERT_EQ(a.status, 0);
    ASSERT_EQ(calls_.size(), 1u);
    EXPECT_EQ(calls_[0].locked, 1u);
    EXPECT_EQ(calls_[0].record, n.nonce + sealed);  // the exchange's nonce, then the box as sent

    const Bytes stored = calls_[0].record;
    calls_.clear();
    start(stored);
    EXPECT_EQ(lock_server_get_lock_status(server_), 1u);
    EXPECT_EQ(exchange(*here_, kUnlock, "2581").status, 0x1002);
    a = exchange(*here_, kUnlock, "2580");
    EXPECT_EQ(a.status, 0);
    EXPECT_EQ(a.state, 0);
    ASSERT_EQ(calls_.size(), 1u);
    EXPECT_EQ(calls_[0].locked, 0u);
    EXPECT_TRUE(calls_[0].record.empty());
}

TEST_F(LockServer, StartsUnlockedFromARecordThatDoesNotOpen) {
    Bytes flipped = record_of("1234", key_);
    flipped[30] ^= 0x01;
    Bytes short_one = record_of("1234", key_);
    short_one.pop_back();
    const Bytes records[] = {short_one, record_of("1234", key_of(kOtherKeyText)), flipped};
    for (const Bytes& record : records) {
        start(record);
        EXPECT_EQ(lock_server_get_lock_status(server_), 0u);
        EXPECT_EQ(exchange(*here_, kUnlock, "1234").status, 0x1102);
    }
}

TEST_F(LockServer, SavePinStoresALockMadeOutsideAnExchange) {
    start();
    NonceAnswer n = nonce(*here_, 4);  // the server's last nonce
    EXPECT_EQ(lock_server_save_pin(server_, 1, seal(key_of(kOtherKeyText), n.nonce, "1357").data()),
              VEL_ERR_INVALIDDATA);
    EXPECT_TRUE(calls_.empty());
    const Bytes sealed = seal(key_, n.nonce, "1357");
    ASSERT_EQ(lock_server_save_pin(server_, 1, sealed.data()), VEL_ERR_SUCCESS);
    ASSERT_EQ(calls_.size(), 1u);
    EXPECT_EQ(calls_[0].record, n.nonce + sealed);
    EXPECT_EQ(lock_server_get_lock_status(server_), 1u);
    EXPECT_EQ(exchange(*here_, kUnlock, "1357").status, 0);
}

// --- The exchange -------------------------------------------------------------------------

TEST_F(LockServer, EachAddressHoldsOneExchangeThatClosesAfterTwoHundredMilliseconds) {
    start();
    std::unique_ptr<UdpPeer> same_host = peer("127.0.0.1");
    std::unique_ptr<UdpPeer> other_host = peer("127.0.0.2");

    const auto before = std::chrono::steady_clock::now();
    NonceAnswer first = nonce(*here_, 1);
    EXPECT_EQ(first.status, 0);
    NonceAnswer again = nonce(*same_host, 2);
    NonceAnswer third = nonce(*here_, 3);
    // Only while the exchange can still be open do the refusals tell anything.
    if (std::chrono::steady_clock::now() - before < 200ms) {
        EXPECT_EQ(again.status, 0x1103);
        EXPECT_TRUE(again.nonce.empty());
        EXPECT_EQ(third.status, 0x1103);
    }

    // Another host is not held up by the open exchange, and its own exchange
    // survives a setlock with the wrong id.
    NonceAnswer theirs = nonce(*other_host, 4);
    ASSERT_EQ(theirs.status, 0);
    EXPECT_NE(theirs.nonce, first.nonce);
    EXPECT_EQ(setlock(*other_host, 5, kLock, seal(key_, theirs.nonce, "1111")).status, 0x1105);
    EXPECT_EQ(setlock(*other_host, 4, kLock, seal(key_, theirs.nonce, "1111")).status, 0);

    EXPECT_EQ(granted_nonce(*here_, 6).id, 6);
    EXPECT_GE(std::chrono::steady_clock::now() - before, 200ms);
    // A setlock under the expired exchange's nonce does not open.
    EXPECT_EQ(setlock(*here_, 6, kUnlock, seal(key_, first.nonce, "1111")).status, 0x1104);
}

TEST_F(LockServer, LeavesUnanswerableAndMalformedRequestsWithoutAnExchange) {
    start();
    for (int i = 0; i < 3; ++i) {
        here_->send_to(LOCK_SERVER_PORT, hex("0001 02"));  // not a packet
    }
    here_->send_to(LOCK_SERVER_PORT, nonce_request(5) + Bytes(60, 0));  // longer than any request
    here_->send_to(LOCK_SERVER_PORT, nonce_request(0));                 // id 0: cannot be answered
    here_->send_to(LOCK_SERVER_PORT, setlock_request(0, kLock, Bytes(20, 1)));  // nor this
    // The first answer to come is the one to another opcode: the bare packet head.
    EXPECT_EQ(ask(*here_, hex({"0008 0001 1000 02 00", "000C 1234 0004 0000 0001 0000"})),
              hex("0008 0001 1000 00 00"));
    EXPECT_EQ(logs_.count("pdp packet init failed"), 1u);  // once for the source, then counted
    NonceAnswer n = nonce(*here_, 9);
    EXPECT_EQ(n.id, 9);
    EXPECT_EQ(n.status, 0);  // id 0 held no exchange
}

TEST_F(LockServer, RefusesNoncesToAnAddressThatGuessesUntilItsBackOffEnds) {
    start_locked("1234");
    std::unique_ptr<UdpPeer> other_host = peer("127.0.0.2");
    const lock_key other = key_of(kOtherKeyText);
    // Four failures of both kinds go free.
    EXPECT_EQ(exchange(*here_, kUnlock, "0000").status, 0x1002);
    EXPECT_EQ(exchange(*here_, kUnlock, "1234", &other).status, 0x1104);
    EXPECT_EQ(exchange(*here_, kUnlock, "1111").status, 0x1002);
    EXPECT_EQ(exchange(*here_, kUnlock, "1234", &other).status, 0x1104);
    EXPECT_EQ(exchange(*here_, kUnlock, "2222").status, 0x1002);
    const auto blocked = std::chrono::steady_clock::now();
    EXPECT_EQ(nonce(*here_, 20).status, 0x1103);
    EXPECT_EQ(nonce(*other_host, 21).status, 0);
    EXPECT_TRUE(logs_.has("5 failed attempts from 127.0.0.1; refused for 2 s"));

    NonceAnswer n;
    EXPECT_TRUE(vek_test::wait_until(
        [&] {
            n = nonce(*here_, 22);
            return n.status == 0;
        },
        5000ms, 50ms));
    EXPECT_GE(std::chrono::steady_clock::now() - blocked, 1500ms);
    // A success forgets the failures: one more wrong PIN blocks nothing.
    EXPECT_EQ(setlock(*here_, 22, kUnlock, seal(key_, n.nonce, "1234")).status, 0);
    EXPECT_EQ(exchange(*here_, kLock, "1234").status, 0);
    EXPECT_EQ(exchange(*here_, kUnlock, "9999").status, 0x1002);
    EXPECT_EQ(nonce(*here_, 23).status, 0);
}

// --- Start and stop -----------------------------------------------------------------------

TEST_F(LockServer, FailsToStartWithoutAKeyOrWhenThePortIsTaken) {
    ASSERT_EQ(lock_server_new(this, &server_, loop_.env()), VEL_ERR_SUCCESS);
    ASSERT_EQ(lock_server_set_lock_fn(server_, on_lock), VEL_ERR_SUCCESS);
    EXPECT_EQ(lock_server_init(server_, nullptr, 0), VEL_ERR_NOTINITIALISED);
    ASSERT_EQ(lock_server_set_sealing_key(server_, &key_), VEL_ERR_SUCCESS);
    vel_socket_t taken = VEL_SOCKET_INVALID;
    {
        vek_test::OwnNetns::Inside in(netns_);
        vel_sockaddr any{};
        ASSERT_EQ(vel_sockaddr_init(&any, VEL_AF_INET, "0.0.0.0", LOCK_SERVER_PORT),
                  VEL_ERR_SUCCESS);
        ASSERT_EQ(vel_socket_bind_datagram(&taken, &any), VEL_ERR_SUCCESS);
        EXPECT_EQ(lock_server_init(server_, nullptr, 0), VEL_ERR_ADDRINUSE);
    }
    EXPECT_TRUE(logs_.has(VEL_LOGLEVEL_ERROR, "Failed to connect server socket"));
    vel_socket_close(&taken);
    {
        vek_test::OwnNetns::Inside in(netns_);
        EXPECT_EQ(lock_server_init(server_, nullptr, 0),
                  VEL_ERR_SUCCESS);  // terminated cleanly before
    }
    EXPECT_EQ(exchange(*here_, kLock, "4444").status, 0);
    EXPECT_EQ(lock_server_terminate(server_), VEL_ERR_SUCCESS);
}

// --- An independent peer ------------------------------------------------------------------

TEST_F(LockServer, AcceptsAPinSealedByAnIndependentSecretBox) {
    if (!vek_test::run_program({"/usr/bin/python3", "-c", "import nacl.secret"})) {
        GTEST_SKIP() << "python3-nacl is not installed (/usr/bin/python3)";
    }
    start();
    vek_test::TempDir dir;
    auto run = [&](const char* op, const char* pin) {
        const std::string out = dir.at("peer.txt");
        pid_t pid = -1;
        {
            vek_test::OwnNetns::Inside in(netns_);
            pid = vek_test::start_program(
                {"/usr/bin/python3", VEK_LOCK_PEER, "client", VEK_LOCK_KEY_DEFAULT, op, pin},
                {out, true});
        }
        int status = -1;
        EXPECT_TRUE(
            loop_.run_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 10000ms));
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        return read_text(out);
    };
    EXPECT_EQ(run("1", "8642"), "status=0x0000 state=1\n");
    ASSERT_EQ(calls_.size(), 1u);
    EXPECT_EQ(run("2", "8641"), "status=0x1002 state=1\n");
    EXPECT_EQ(run("2", "8642"), "status=0x0000 state=0\n");
}

// --- The key ------------------------------------------------------------------------------

TEST(LockKey, TakesTheFirstThirtyTwoCharactersOfASixtyFourDigitHexText) {
    const std::string good(kOtherKeyText);
    struct Text {
        std::string text;
        vel_error_t result;
    } texts[] = {
        {good, VEL_ERR_SUCCESS},
        {"  " + good + "\r\n", VEL_ERR_SUCCESS},
        {good.substr(0, 63), VEL_ERR_INVALIDDATA},
        {good + "0", VEL_ERR_INVALIDDATA},
        {good.substr(0, 63) + "g", VEL_ERR_INVALIDDATA},
        {good.substr(0, 32) + " " + good.substr(33), VEL_ERR_INVALIDDATA},
        {"", VEL_ERR_INVALIDDATA},
    };
    for (const Text& t : texts) {
        SCOPED_TRACE(t.text);
        lock_key k{};
        EXPECT_EQ(lock_key_from_text(t.text.data(), t.text.size(), &k), t.result);
        if (t.result == VEL_ERR_SUCCESS) {
            EXPECT_EQ(std::memcmp(k.bytes, kOtherKeyText, 32), 0);  // the characters, not decoded
        }
    }
    lock_key k{};
    EXPECT_EQ(lock_key_load("/nonexistent/key", &k), VEL_ERR_NOTFOUND);
}

TEST(LockKey, ReadsOnlyARegularFileThatNotEveryUserMayWrite) {
    vek_test::TempDir dir;
    const std::string key = dir.at("key"), open_to_all = dir.at("open"), link = dir.at("link"),
                      fifo = dir.at("fifo");
    for (const std::string& path : {key, open_to_all}) {
        std::ofstream(path) << kOtherKeyText << "\n";
    }
    ASSERT_EQ(chmod(key.c_str(), 0644), 0);
    ASSERT_EQ(chmod(open_to_all.c_str(), 0666), 0);
    ASSERT_EQ(symlink(key.c_str(), link.c_str()), 0);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    const std::pair<std::string, vel_error_t> files[] = {
        {key, VEL_ERR_SUCCESS}, {open_to_all, VEL_ERR_ACCES}, {link, VEL_ERR_ACCES},
        {fifo, VEL_ERR_ACCES},  {dir.path(), VEL_ERR_ACCES},
    };
    for (const auto& [path, result] : files) {
        lock_key k{};
        EXPECT_EQ(lock_key_load(path.c_str(), &k), result) << path;
    }
}

TEST(LockKey, NamesItsFileUnderTheRoot) {
    char path[64];
    EXPECT_EQ(lock_key_path("/tmp/root/", path, sizeof path), VEL_ERR_SUCCESS);
    EXPECT_STREQ(path, "/tmp/root/etc/vek/com.velmorin.pelix.vek.lock_key");
    EXPECT_EQ(lock_key_path(nullptr, path, sizeof path), VEL_ERR_SUCCESS);
    EXPECT_STREQ(path, "/etc/vek/com.velmorin.pelix.vek.lock_key");
}

}  // namespace
