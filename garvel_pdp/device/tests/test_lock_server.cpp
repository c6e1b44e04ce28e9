// The lock server on its own port 8002, in a network namespace of the test's
// own, driven by loopback peers on 127.0.0.1 and other addresses of lo
// (127.0.0.0/8 is all there: a host owning many addresses on one link) that
// write the exchange's datagrams by hand from the layouts and seal PINs with
// libsodium directly; and an independent peer in Python (python3-nacl).
#include <gtest/gtest.h>

#include <sodium.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "garvel_pdp/device/lock_client.h"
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

// The soft limit of open descriptors raised to `wanted` while it lives, when
// the hard limit allows it.
class DescriptorLimit {
  public:
    explicit DescriptorLimit(rlim_t wanted) {
        if (getrlimit(RLIMIT_NOFILE, &before_) != 0) {
            return;
        }
        if (before_.rlim_cur >= wanted) {
            ok_ = true;
            return;
        }
        rlimit raised = before_;
        raised.rlim_cur = wanted;
        ok_ = before_.rlim_max >= wanted && setrlimit(RLIMIT_NOFILE, &raised) == 0;
        changed_ = ok_;
    }
    ~DescriptorLimit() {
        if (changed_) {
            setrlimit(RLIMIT_NOFILE, &before_);
        }
    }
    DescriptorLimit(const DescriptorLimit&) = delete;
    DescriptorLimit& operator=(const DescriptorLimit&) = delete;
    bool ok() const { return ok_; }
    rlim_t hard() const { return before_.rlim_max; }

  private:
    rlimit before_{};
    bool ok_ = false;
    bool changed_ = false;
};

// A thread told to stop and joined when the test leaves its scope.
class Joined {
  public:
    template <typename F>
    Joined(std::atomic<bool>& stop, F&& body) : stop_(stop), thread_(std::forward<F>(body)) {}
    ~Joined() { join(); }
    Joined(const Joined&) = delete;
    Joined& operator=(const Joined&) = delete;
    void join() {
        stop_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
    }

  private:
    std::atomic<bool>& stop_;
    std::thread thread_;
};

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
        start_with(record.empty() ? nullptr : record.data(), static_cast<uint32_t>(record.size()));
    }
    void start_with(const uint8_t* record, uint32_t length) {
        lock_server_delete(server_);
        server_ = nullptr;
        ASSERT_EQ(lock_server_new(this, &server_, loop_.env()), VEL_ERR_SUCCESS);
        ASSERT_EQ(lock_server_set_lock_fn(server_, on_lock), VEL_ERR_SUCCESS);
        ASSERT_EQ(lock_server_set_sealing_key(server_, &key_), VEL_ERR_SUCCESS);
        if (guessing_) {
            ASSERT_EQ(lock_server_set_guessing(server_, guessing_.get()), VEL_ERR_SUCCESS);
        }
        if (set_clock_) {
            lock_server_set_clock(server_, clock, this);
        }
        vek_test::OwnNetns::Inside in(netns_);
        ASSERT_EQ(lock_server_init(server_, record, length), VEL_ERR_SUCCESS);
    }
    void start_locked(const char* pin) { start(record_of(pin, key_)); }

    // The steady clock, or a stopped one after freeze(), moved on by skip_ms_
    // when a test skips time ahead.
    static uint64_t clock(void* user) {
        const auto* self = static_cast<LockServer*>(user);
        if (self->frozen_) {
            return kFrozenAt + self->skip_ms_;
        }
        const auto since = std::chrono::steady_clock::now().time_since_epoch();
        return static_cast<uint64_t>(
                   std::chrono::duration_cast<std::chrono::milliseconds>(since).count()) +
               self->skip_ms_;
    }
    // For tests that step through slots and windows: no stall of the machine moves them.
    void freeze() {
        frozen_ = true;
        skip_ms_ = 0;
    }
    static constexpr uint64_t kFrozenAt = 1000000;  // the start of a slot
    // Skips to the start of the next 200 ms slot and `slots` more.
    void skip_slots(uint64_t slots) {
        const uint64_t t = clock(this);
        skip_ms_ += (200 - t % 200) + slots * 200;
    }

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
    // n guessers, each from an address of its own: 127.0.1.1 and on.
    std::vector<std::unique_ptr<UdpPeer>> guessing_peers(size_t n) {
        std::vector<std::unique_ptr<UdpPeer>> all;
        for (size_t i = 0; i < n; ++i) {
            all.push_back(peer(("127.0.1." + std::to_string(i + 1)).c_str()));
        }
        return all;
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
        // Each exchange its own id, as a client numbers them: a nonce is the
        // same for the same socket, id and slot, and spent after one use.
        const uint16_t id = next_id_++;
        NonceAnswer n = granted_nonce(p, id);
        EXPECT_EQ(n.id, id);
        return setlock(p, id, op, seal(key != nullptr ? *key : key_, n.nonce, pin));
    }

    // An exchange whose nonce is granted at the first ask: a refusal is its answer.
    SetlockAnswer exchange_at_once(UdpPeer& p, uint16_t op, const char* pin) {
        const uint16_t id = next_id_++;
        const NonceAnswer n = nonce(p, id);
        if (n.status != 0) {
            return {n.id, n.status, 0xFFFF};
        }
        return setlock(p, id, op, seal(key_, n.nonce, pin));
    }

    // A guessing state of the test's own that every server started is given,
    // as the service gives its own; otherwise each server has one.
    void share_guessing() {
        lock_server_guessing* made = nullptr;
        ASSERT_EQ(lock_server_guessing_new(&made), VEL_ERR_SUCCESS);
        guessing_.reset(made);
    }
    // `count` wrong PINs from each of `addresses` fresh addresses, each
    // within its free guesses: the budget is all they spend.
    void spend_budget(size_t addresses, size_t count) {
        for (size_t i = 0; i < addresses; ++i) {
            std::unique_ptr<UdpPeer> g = peer(next_address().c_str());
            for (size_t n = 0; n < count; ++n) {
                EXPECT_EQ(exchange_at_once(*g, kUnlock, "0000").status, 0x1002) << i << " " << n;
            }
        }
    }
    // 127.0.3.1 and on, one more each call, none of them used by another helper.
    std::string next_address() {
        ++addresses_used_;
        return "127.0.3." + std::to_string(addresses_used_);
    }

    vek_test::OwnNetns netns_;
    vek_test::LogCapture logs_;
    vek_test::LoopEnv loop_;
    lock_key key_{};
    std::unique_ptr<lock_server_guessing, void (*)(lock_server_guessing*)> guessing_{
        nullptr, lock_server_guessing_delete};
    bool set_clock_ = true;  // on every server started
    size_t addresses_used_ = 0;
    lock_server* server_ = nullptr;
    std::unique_ptr<UdpPeer> here_;
    std::vector<Call> calls_;
    vel_error_t lock_result_ = VEL_ERR_SUCCESS;
    int domain_clears_ = 0;
    bool frozen_ = false;
    uint64_t skip_ms_ = 0;
    uint16_t next_id_ = 100;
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
        // The box opens under no nonce of this source and request id.
        {"setlock without a nonce", nullptr, false, false, false, "127.0.0.1", Step::NoNonce, kLock, "1234", 0x1104, 0, 0},
        {"setlock from another port", nullptr, false, false, false, "127.0.0.1", Step::OtherPort, kLock, "1234", 0x1104, 0, 0},
        {"box under another key", nullptr, false, false, false, "127.0.0.1", Step::OtherKey, kLock, "1234", 0x1104, 0, 0},
        {"another request id", nullptr, false, false, false, "127.0.0.1", Step::OtherId, kLock, "1234", 0x1104, 0, 0},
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

TEST_F(LockServer, AStoredRecordThatDoesNotOpenKeepsTheDeviceLockedUntilALocalReset) {
    Bytes flipped = record_of("1234", key_);
    flipped[30] ^= 0x01;
    Bytes random(44);
    randombytes_buf(random.data(), random.size());
    Bytes short_one = record_of("1234", key_);
    short_one.pop_back();
    const std::pair<const char*, Bytes> records[] = {
        {"is 43 bytes long, not 44", short_one},
        {"is 0 bytes long, not 44", Bytes(1, 0)},  // given, with length 0 below
        {"does not open under the sealing key", record_of("1234", key_of(kOtherKeyText))},
        {"does not open under the sealing key", flipped},
        {"does not open under the sealing key", random},
    };
    for (const auto& [reason, record] : records) {
        SCOPED_TRACE(reason);
        logs_.clear();
        calls_.clear();
        // A lock stored without its record: given, with length 0.
        start_with(record.data(), record.size() == 1 ? 0 : static_cast<uint32_t>(record.size()));
        EXPECT_EQ(lock_server_get_lock_status(server_), 1u);
        EXPECT_TRUE(logs_.has(VEL_LOGLEVEL_ERROR, std::string("the stored PIN record ") + reason))
            << logs_.count("stored PIN record");
        // Not even the PIN sealed inside, nor the zero bytes of no PIN.
        EXPECT_EQ(exchange(*here_, kUnlock, "1234").status, 0x1002);
        const char zeros[4] = {0, 0, 0, 0};
        EXPECT_EQ(exchange(*here_, kUnlock, zeros).status, 0x1002);
        EXPECT_EQ(exchange(*here_, kLock, "5555").status, 0x1102);
        EXPECT_TRUE(calls_.empty());
        const SetlockAnswer reset = exchange(*here_, kReset, "0000");
        EXPECT_EQ(reset.status, 0);
        EXPECT_EQ(reset.state, 0);
        ASSERT_EQ(calls_.size(), 1u);
        EXPECT_EQ(calls_[0].locked, 0u);
        EXPECT_EQ(lock_server_get_lock_status(server_), 0u);
    }
}

TEST_F(LockServer, StartsUnlockedWithoutARecord) {
    start();
    EXPECT_EQ(lock_server_get_lock_status(server_), 0u);
    EXPECT_FALSE(logs_.has(VEL_LOGLEVEL_ERROR, "stored PIN record"));
    EXPECT_EQ(exchange(*here_, kUnlock, "1234").status, 0x1102);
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

TEST_F(LockServer, ANonceServesOnlyItsSourceAndRequestForTwoSlotsAndOnce) {
    start();
    std::unique_ptr<UdpPeer> same_host = peer("127.0.0.1");
    std::unique_ptr<UdpPeer> other_host = peer("127.0.0.2");
    freeze();  // at the start of a slot: nothing below crosses into the next by itself

    // Nonces hold nothing: a second request, from the same host or not, gets its own.
    const NonceAnswer first = nonce(*here_, 1);
    ASSERT_EQ(first.status, 0);
    const NonceAnswer again = nonce(*same_host, 1);
    const NonceAnswer other_id = nonce(*here_, 2);
    const NonceAnswer theirs = nonce(*other_host, 1);
    for (const NonceAnswer* n : {&again, &other_id, &theirs}) {
        EXPECT_EQ(n->status, 0);
        EXPECT_EQ(n->nonce.size(), 24u);
        EXPECT_NE(n->nonce, first.nonce);
    }
    EXPECT_NE(again.nonce, theirs.nonce);

    // Only the socket and request it went to can use it.
    const Bytes sealed = seal(key_, first.nonce, "1111");
    EXPECT_EQ(setlock(*same_host, 1, kLock, sealed).status, 0x1104);
    EXPECT_EQ(setlock(*other_host, 1, kLock, sealed).status, 0x1104);
    EXPECT_EQ(setlock(*here_, 2, kLock, sealed).status, 0x1104);
    EXPECT_TRUE(calls_.empty());

    // In the next slot it still serves, once: the same datagram again is a replay.
    skip_slots(0);
    EXPECT_EQ(setlock(*here_, 1, kLock, sealed).status, 0);
    EXPECT_EQ(calls_.size(), 1u);
    const SetlockAnswer replay = setlock(*here_, 1, kLock, sealed);
    EXPECT_EQ(replay.status, 0x1105);
    EXPECT_EQ(replay.state, 1);
    EXPECT_EQ(calls_.size(), 1u);

    // One slot later it is too old.
    const Bytes unlock = seal(key_, other_id.nonce, "1111");
    skip_slots(0);
    EXPECT_EQ(setlock(*here_, 2, kUnlock, unlock).status, 0x1104);
    EXPECT_EQ(lock_server_get_pin_checks(server_), 0u);
    EXPECT_EQ(lock_server_get_lock_status(server_), 1u);
}

TEST_F(LockServer, ANonceRequestFloodFromManyPortsDoesNotHoldUpAGenuineClient) {
    start();
    struct Done {
        bool finished = false;
        uint16_t status = 0xFFFF, state = 0xFFFF;
        static void on_status(void* user, const char*, uint16_t status, uint16_t state) {
            *static_cast<Done*>(user) = {true, status, state};
        }
    } done;
    // Before the flood's sockets: the loop watches descriptors below 1024 only.
    lock_client* made = nullptr;
    {
        vek_test::OwnNetns::Inside in(netns_);
        ASSERT_EQ(lock_client_new(&done, &made, loop_.env()), VEL_ERR_SUCCESS);
    }
    const std::unique_ptr<lock_client, vel_error_t (*)(lock_client*)> client(made,
                                                                            lock_client_delete);
    ASSERT_EQ(lock_client_set_status_fn(client.get(), Done::on_status), VEL_ERR_SUCCESS);
    ASSERT_EQ(lock_client_set_sealing_key(client.get(), &key_), VEL_ERR_SUCCESS);
    constexpr size_t kPorts = 1024;
    constexpr size_t kPerMillisecond = 20;  // 20,000 a second
    constexpr size_t kAtLeast = 20000;      // a second of it, whatever the client's pace
    constexpr size_t kCycles = 10;          // 20 operations
    const DescriptorLimit limit(kPorts + 256);
    if (!limit.ok()) {
        GTEST_SKIP() << "the flood's " << kPorts << " sockets need " << kPorts + 256
                     << " descriptors; the hard limit is " << limit.hard();
    }
    std::vector<std::unique_ptr<UdpPeer>> ports;
    for (size_t i = 0; i < kPorts; ++i) {
        ports.push_back(peer(i % 2 == 0 ? "127.0.0.1" : "127.0.0.3"));
    }
    std::atomic<bool> stop{false};
    std::atomic<size_t> sent{0};
    // Stopped and joined on every way out, a failed assertion's too.
    Joined flood(stop, [&] {
        const Bytes request = nonce_request(0x4242);
        const auto begun = std::chrono::steady_clock::now();
        // Bounded: until the client is done, and never past 20 s.
        for (int ms = 0; !stop && ms < 20000; ++ms) {
            for (size_t i = 0; i < kPerMillisecond; ++i) {
                ports[(sent + i) % kPorts]->send_to(LOCK_SERVER_PORT, request);
            }
            sent += kPerMillisecond;
            std::this_thread::sleep_until(begun +
                                          std::chrono::milliseconds(ms + 1));  // pacing only
        }
        stop = true;
    });
    EXPECT_TRUE(loop_.run_until([&] { return sent >= 2000; }, 5000ms)) << "the flood runs first";
    // Locks and unlocks with the PIN, over and over while the flood goes on.
    size_t cycles = 0;
    for (; (cycles < kCycles || sent < kAtLeast) && !stop && !HasFailure(); ++cycles) {
        for (uint32_t lock : {1u, 0u}) {
            done = {};
            const char* what = lock != 0 ? "lock" : "unlock";
            // An operation that does not end holds the client: no next one then.
            if (lock_client_setlock(client.get(), "127.0.0.1", "2024", "2024", lock) !=
                    VEL_ERR_SUCCESS ||
                !loop_.run_until(
                    [&] {
                        logs_.clear();  // the flood's lines are of no interest
                        return done.finished;
                    },
                    15000ms)) {
                ADD_FAILURE() << "the " << what << " of cycle " << cycles << " did not end";
                break;
            }
            EXPECT_EQ(done.status, 0) << what << " " << cycles;
            EXPECT_EQ(done.state, lock);
        }
    }
    const bool flooding = !stop;
    flood.join();
    EXPECT_TRUE(flooding) << "the flood went on while the client worked";
    EXPECT_GE(cycles, kCycles);
    EXPECT_EQ(calls_.size(), 2 * cycles);
    EXPECT_EQ(lock_server_get_pin_checks(server_), cycles);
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

TEST_F(LockServer, RefusesAnAddressThatGuessesUntilItsBackOffEnds) {
    start_locked("1234");
    freeze();
    std::unique_ptr<UdpPeer> other_host = peer("127.0.0.2");
    const lock_key other = key_of(kOtherKeyText);
    // A box that does not open tells nothing of the PIN: it is no guess.
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(exchange(*other_host, kUnlock, "1234", &other).status, 0x1104);
    }
    // Four wrong PINs go free; the fifth blocks the address, not another.
    for (const char* pin : {"0000", "1111", "2222", "3333", "4444"}) {
        EXPECT_EQ(exchange(*other_host, kUnlock, pin).status, 0x1002);
    }
    EXPECT_TRUE(logs_.has("5 failed attempts from 127.0.0.2; refused for 2 s"));
    EXPECT_EQ(nonce(*other_host, 20).status, 0x1103);
    EXPECT_EQ(nonce(*here_, 21).status, 0);
    EXPECT_EQ(lock_server_get_pin_checks(server_), 5u);

    skip_ms_ += 2000;
    NonceAnswer n = nonce(*other_host, 22);
    ASSERT_EQ(n.status, 0);
    // A success forgets the failures: one more wrong PIN blocks nothing.
    EXPECT_EQ(setlock(*other_host, 22, kUnlock, seal(key_, n.nonce, "1234")).status, 0);
    EXPECT_EQ(exchange(*other_host, kLock, "1234").status, 0);
    EXPECT_EQ(exchange(*other_host, kUnlock, "9999").status, 0x1002);
    EXPECT_EQ(nonce(*other_host, 23).status, 0);
}

TEST_F(LockServer, WrongPinsFromSixtyFourAddressesStayWithinTheBudgetOfOtherHosts) {
    start_locked("7315");
    // One host owning many addresses: 64 of them on the namespace's one link
    // (all of 127.0.0.0/8 is on lo), none of them 127.0.0.1.
    constexpr size_t kAddresses = 64;
    std::vector<std::unique_ptr<UdpPeer>> guessers = guessing_peers(kAddresses);
    // All at once for 2 s: each asks a nonce and answers it with a wrong PIN.
    std::atomic<bool> done{false};
    size_t wrong = 0, refused = 0, asked = 0;
    std::thread flood([&] {
        const auto end = std::chrono::steady_clock::now() + 2s;
        unsigned guess = 0;
        uint16_t id = 1;
        while (std::chrono::steady_clock::now() < end) {
            for (auto& g : guessers) {
                g->send_to(LOCK_SERVER_PORT, nonce_request(id));
                id = static_cast<uint16_t>(id == 0xFFFF ? 1 : id + 1);
                ++asked;
            }
            const auto round_end = std::chrono::steady_clock::now() + 2ms;
            do {
                for (auto& g : guessers) {
                    for (Bytes d = g->poll(); !d.empty(); d = g->poll()) {
                        if (word(d, 10) == 0x2FFF) {
                            const uint16_t status = word(d, 18);
                            wrong += status == 0x1002 ? 1 : 0;
                            refused += status == 0x1103 ? 1 : 0;
                            continue;
                        }
                        const NonceAnswer n = read_nonce(d);
                        if (n.status != 0) {
                            ++refused;
                            continue;
                        }
                        char pin[8];
                        guess = guess % 9999 + 1;
                        std::snprintf(pin, sizeof pin, "%04u", guess == 7315 ? 0 : guess);
                        g->send_to(LOCK_SERVER_PORT,
                                   setlock_request(n.id, kUnlock, seal(key_, n.nonce, pin)));
                    }
                }
            } while (std::chrono::steady_clock::now() < round_end);
        }
        done = true;
    });
    EXPECT_TRUE(loop_.run_until([&] { return done.load(); }, 10000ms));
    flood.join();
    SCOPED_TRACE(std::to_string(asked) + " nonces asked");
    const std::string line =
        "the budget of 20 wrong PINs from other hosts is spent; their nonce requests and "
        "set-locks are refused until it refills by one in ";
    EXPECT_EQ(logs_.count(line), 1u);
    EXPECT_TRUE(logs_.has(VEL_LOGLEVEL_WARNING, line));
    EXPECT_EQ(lock_server_get_pin_checks(server_), LOCK_SERVER_FAILURE_BUDGET);
    EXPECT_EQ(wrong, LOCK_SERVER_FAILURE_BUDGET);
    EXPECT_GT(refused, 10 * LOCK_SERVER_FAILURE_BUDGET);
    EXPECT_EQ(lock_server_get_lock_status(server_), 1u);

    // Other hosts are held; the window's reset and lock from this computer work at once.
    std::unique_ptr<UdpPeer> genuine = peer("127.0.2.1");
    EXPECT_EQ(nonce(*genuine, 1).status, 0x1103);
    EXPECT_EQ(exchange_at_once(*here_, kReset, "0000").status, 0);
    EXPECT_EQ(exchange_at_once(*here_, kLock, "7315").status, 0);
    EXPECT_EQ(exchange_at_once(*genuine, kUnlock, "7315").status, 0x1103);
    // A minute gives nothing back; the first refill lets the genuine client in.
    skip_ms_ += 60 * 1000;
    EXPECT_EQ(exchange_at_once(*genuine, kUnlock, "7315").status, 0x1103);
    skip_ms_ += (LOCK_SERVER_BUDGET_REFILL_SECONDS - 60) * 1000;
    EXPECT_EQ(exchange(*genuine, kUnlock, "7315").status, 0);
    EXPECT_EQ(lock_server_get_pin_checks(server_), LOCK_SERVER_FAILURE_BUDGET + 1);
}

TEST_F(LockServer, TheBudgetOfOtherHostsGivesTwentyAtOnceThenOneForEachRefill) {
    start_locked("7315");
    freeze();
    spend_budget(5, 4);  // 20 wrong PINs, no address in a back-off
    const std::string line =
        "the budget of 20 wrong PINs from other hosts is spent; their nonce requests and "
        "set-locks are refused until it refills by one in ";
    std::unique_ptr<UdpPeer> other = peer(next_address().c_str());
    EXPECT_EQ(nonce(*other, 1).status, 0x1103);
    // Refused before its box is looked at.
    EXPECT_EQ(setlock(*other, 2, kUnlock, Bytes(20, 0x55)).status, 0x1103);
    EXPECT_EQ(nonce(*here_, 3).status, 0);
    EXPECT_EQ(logs_.count(line), 1u);
    EXPECT_TRUE(logs_.has(VEL_LOGLEVEL_WARNING, line + "180 s"));

    // One refill, one PIN; then dry again, and logged again once.
    skip_ms_ += (LOCK_SERVER_BUDGET_REFILL_SECONDS - 1) * 1000;
    EXPECT_EQ(nonce(*other, 4).status, 0x1103);
    skip_ms_ += 1000;
    EXPECT_EQ(exchange_at_once(*other, kUnlock, "0001").status, 0x1002);
    EXPECT_EQ(exchange_at_once(*other, kUnlock, "0002").status, 0x1103);
    EXPECT_EQ(nonce(*other, 5).status, 0x1103);
    EXPECT_EQ(logs_.count(line), 2u);

    // Two refills, two PINs.
    skip_ms_ += 2 * LOCK_SERVER_BUDGET_REFILL_SECONDS * 1000;
    EXPECT_EQ(exchange_at_once(*other, kUnlock, "0003").status, 0x1002);
    EXPECT_EQ(exchange_at_once(*other, kUnlock, "0004").status, 0x1002);
    EXPECT_EQ(exchange_at_once(*other, kUnlock, "0005").status, 0x1103);

    // Never more than its 20, however long it rests.
    skip_ms_ += 100 * LOCK_SERVER_BUDGET_REFILL_SECONDS * 1000;
    spend_budget(5, 4);
    EXPECT_EQ(nonce(*peer(next_address().c_str()), 6).status, 0x1103);
    EXPECT_EQ(logs_.count(line), 4u);
    EXPECT_EQ(lock_server_get_pin_checks(server_), 2 * LOCK_SERVER_FAILURE_BUDGET + 3);
}

// The pace that a window and its pause never held: just under 20 a minute.
TEST_F(LockServer,
       NineteenWrongPinsAMinuteOverManyAddressesReachThePinCheckNoMoreThanTheBudgetGives) {
    start_locked("7315");
    freeze();
    std::vector<std::unique_ptr<UdpPeer>> guessers = guessing_peers(64);
    constexpr uint64_t kMinutes = 60, kPerMinute = 19;
    uint64_t wrong = 0;
    for (uint64_t i = 0; i < kMinutes * kPerMinute; ++i) {
        skip_ms_ = i * 60000 / kPerMinute;
        const SetlockAnswer a = exchange_at_once(*guessers[i % guessers.size()], kUnlock, "0000");
        wrong += a.status == 0x1002 ? 1 : 0;
    }
    const uint64_t refills = skip_ms_ / 1000 / LOCK_SERVER_BUDGET_REFILL_SECONDS;
    SCOPED_TRACE(std::to_string(refills) + " refills");
    EXPECT_LE(lock_server_get_pin_checks(server_), LOCK_SERVER_FAILURE_BUDGET + refills);
    EXPECT_EQ(wrong, lock_server_get_pin_checks(server_));
}

TEST_F(LockServer, WhileEveryTrackedAddressIsBlockedANewOneIsRefused) {
    start_locked("7315");
    freeze();
    ASSERT_EQ(lock_server_set_failure_budget(server_, 1000, 60), VEL_ERR_SUCCESS);
    std::vector<std::unique_ptr<UdpPeer>> guessers;
    for (size_t i = 0; i < LOCK_SERVER_MAX_TRACKED_ADDRESSES; ++i) {
        guessers.push_back(peer(("127.0.1." + std::to_string(i + 1)).c_str()));
        for (const char* pin : {"0001", "0002", "0003", "0004", "0005"}) {
            EXPECT_EQ(exchange(*guessers.back(), kUnlock, pin).status, 0x1002);
        }
    }
    std::unique_ptr<UdpPeer> newcomer = peer("127.0.2.1");
    EXPECT_EQ(nonce(*newcomer, 9).status, 0x1103);
    EXPECT_EQ(nonce(*guessers[0], 9).status, 0x1103);  // none was forgotten for it
    // 127.0.0.1's record is kept beside the 32: it never wants room.
    EXPECT_EQ(exchange_at_once(*here_, kUnlock, "0000").status, 0x1002);
    EXPECT_EQ(exchange_at_once(*here_, kUnlock, "7315").status, 0);
    EXPECT_EQ(exchange_at_once(*here_, kLock, "7315").status, 0);
    EXPECT_EQ(exchange_at_once(*newcomer, kUnlock, "7315").status, 0x1103);
    EXPECT_EQ(lock_server_get_pin_checks(server_), 5 * LOCK_SERVER_MAX_TRACKED_ADDRESSES + 2);
    EXPECT_EQ(exchange(*here_, kReset, "0000").status, 0);

    skip_ms_ += 2000;  // the back-offs end
    EXPECT_EQ(exchange(*newcomer, kLock, "8642").status, 0);
}

TEST_F(LockServer, WrongPinsFromThisComputerFromManyPortsReachThePinCheckAHandfulOfTimes) {
    start_locked("7315");
    freeze();
    std::vector<std::unique_ptr<UdpPeer>> ports;
    for (int i = 0; i < 64; ++i) {
        ports.push_back(peer("127.0.0.1"));
    }
    // 10 s of a wrong PIN every 10 ms, each from the next port.
    uint64_t wrong = 0, refused = 0;
    for (int step = 0; step < 1000; ++step) {
        const SetlockAnswer a = exchange_at_once(*ports[step % ports.size()], kUnlock, "0000");
        ASSERT_NE(a.state, 0xFFFF) << "a nonce refused to 127.0.0.1 at step " << step;
        wrong += a.status == 0x1002 ? 1 : 0;
        refused += a.status == 0x1103 ? 1 : 0;
        skip_ms_ += 10;
    }
    // Four free, then one as each back-off ends: at 0 s (2 s), 2 s (4 s), 6 s (8 s).
    EXPECT_EQ(lock_server_get_pin_checks(server_), 7u);
    EXPECT_EQ(wrong, 7u);
    EXPECT_EQ(refused, 993u);
    const std::string line =
        " wrong PINs from this computer (127.0.0.1); its unlocks are refused for ";
    EXPECT_EQ(logs_.count(line), 3u);
    EXPECT_TRUE(logs_.has(VEL_LOGLEVEL_WARNING, "5" + line + "2 s"));
    EXPECT_TRUE(logs_.has(VEL_LOGLEVEL_WARNING, "7" + line + "8 s"));
    EXPECT_FALSE(logs_.has("budget"));
}

TEST_F(LockServer, WhileThisComputersBackOffRunsOnlyItsUnlocksAreRefused) {
    start_locked("7315");
    ASSERT_EQ(lock_server_set_lock_reset_fn(server_, enrolled), VEL_ERR_SUCCESS);
    freeze();
    for (const char* pin : {"0001", "0002", "0003", "0004", "0005"}) {
        EXPECT_EQ(exchange_at_once(*here_, kUnlock, pin).status, 0x1002);
    }
    struct Request {
        const char* name;
        uint16_t op;
        const char* pin;
        uint16_t status;
    };
    // In this order, within the back-off's 2 s.
    const Request requests[] = {
        {"wrong unlock", kUnlock, "0006", 0x1103},
        {"right unlock", kUnlock, "7315", 0x1103},
        {"reset", kReset, "0000", 0},
        {"lock", kLock, "2468", 0},
        {"clear domain", kClearDomain, "0000", 0},
        {"unlock after them", kUnlock, "2468", 0x1103},
    };
    for (const Request& r : requests) {
        SCOPED_TRACE(r.name);
        const SetlockAnswer a = exchange_at_once(*here_, r.op, r.pin);
        EXPECT_NE(a.state, 0xFFFF) << "its nonce was refused";
        EXPECT_EQ(a.status, r.status);
    }
    EXPECT_EQ(lock_server_get_pin_checks(server_), 5u);
    EXPECT_EQ(domain_clears_, 1);
    EXPECT_EQ(logs_.count("from this computer"), 1u);
    EXPECT_TRUE(logs_.has(VEL_LOGLEVEL_WARNING,
                          "5 wrong PINs from this computer (127.0.0.1); its unlocks are refused "
                          "for 2 s"));

    // Over, it ends with an unlock that succeeds: the next wrong PIN is a free one again.
    skip_ms_ += 2000;
    EXPECT_EQ(exchange_at_once(*here_, kUnlock, "2468").status, 0);
    EXPECT_EQ(exchange_at_once(*here_, kLock, "1357").status, 0);
    EXPECT_EQ(exchange_at_once(*here_, kUnlock, "0000").status, 0x1002);
    EXPECT_EQ(exchange_at_once(*here_, kUnlock, "1357").status, 0);
}

TEST_F(LockServer, WrongPinsFromThisComputerNeverSpendTheBudgetOfOtherHosts) {
    start_locked("7315");
    freeze();
    ASSERT_EQ(lock_server_set_failure_budget(server_, 3, 10), VEL_ERR_SUCCESS);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(exchange_at_once(*here_, kUnlock, "0000").status, 0x1002) << i;
    }
    // Another host still has the whole budget: its third wrong PIN empties it.
    std::unique_ptr<UdpPeer> other_host = peer("127.0.0.2");
    for (const char* pin : {"0001", "0002", "0003"}) {
        EXPECT_EQ(exchange_at_once(*other_host, kUnlock, pin).status, 0x1002);
    }
    EXPECT_EQ(exchange_at_once(*other_host, kUnlock, "7315").status, 0x1103);
    skip_ms_ += 2000;  // this computer's back-off ends; the budget stays empty
    EXPECT_EQ(exchange_at_once(*here_, kUnlock, "7315").status, 0);
    EXPECT_EQ(exchange_at_once(*other_host, kLock, "7315").status, 0x1103);
}

// A restart of the card makes a new server; the service hands it the state it keeps.
TEST_F(LockServer,
       ASecondServerOverTheSameGuessingStateKeepsThisComputersBackOffAndTheEmptyBudget) {
    share_guessing();
    start_locked("7315");
    freeze();
    for (const char* pin : {"0001", "0002", "0003", "0004", "0005"}) {
        EXPECT_EQ(exchange_at_once(*here_, kUnlock, pin).status, 0x1002);
    }
    spend_budget(5, 4);

    set_clock_ = false;  // the first server's clock is the state's
    start_locked("7315");
    const SetlockAnswer unlock = exchange_at_once(*here_, kUnlock, "7315");
    EXPECT_NE(unlock.state, 0xFFFF) << "its nonce was refused";
    EXPECT_EQ(unlock.status, 0x1103);
    std::unique_ptr<UdpPeer> other_host = peer("127.0.0.2");
    EXPECT_EQ(nonce(*other_host, 1).status, 0x1103);
    EXPECT_EQ(setlock(*other_host, 2, kUnlock, Bytes(20, 0x55)).status, 0x1103);
    EXPECT_EQ(lock_server_get_pin_checks(server_), 0u);

    // Each ends when it would have in the first server.
    skip_ms_ += 2000;
    EXPECT_EQ(exchange_at_once(*here_, kUnlock, "7315").status, 0);
    EXPECT_EQ(exchange_at_once(*other_host, kLock, "7315").status, 0x1103);
    skip_ms_ += (LOCK_SERVER_BUDGET_REFILL_SECONDS - 2) * 1000;
    EXPECT_EQ(exchange_at_once(*other_host, kLock, "7315").status, 0);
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
