// The lock client as the settings application runs it (the polling form on
// a worker thread of its own, watching its socket with poll) against the
// real lock server, against a server written by hand in the test, against
// nobody, and against an independent server in Python (python3-nacl); and
// the loop-driven form on the server's own loop. Port 8002 lives in a
// network namespace of the test's own.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "garvel_pdp/device/lock_client.h"
#include "garvel_pdp/device/lock_server.h"
#include "garvel_pdp/device/tests/lock_test_wire.h"
#include "test_support/ts_child.h"
#include "test_support/ts_log_capture.h"
#include "test_support/ts_loop_env.h"
#include "test_support/ts_own_netns.h"
#include "test_support/ts_temp_dir.h"
#include "test_support/ts_udp_peer.h"
#include "test_support/ts_wait.h"

namespace {

using namespace std::chrono_literals;
using namespace lock_test;
using vek_test::UdpPeer;

// The result starts as an error, so an operation that never ran cannot pass for a success. The run
// is a copy made on the worker thread, which later operations on the fixture's run_ do not change.
struct Outcome {
    vel_error_t result = VEL_ERR_SYSTEM;
    lock_client_run run;
    bool stopped = false;
    std::chrono::steady_clock::duration took{};
};

// The user pointer is the lock_client_run handed over when the client was created. It is called
// from whichever thread processes the client's socket, so a test using a worker reads the run
// after joining it or through the copy in Outcome.
void on_status(void* user, const char* address, uint16_t status, uint16_t) {
    auto* run = static_cast<lock_client_run*>(user);
    EXPECT_STREQ(address, "127.0.0.1");
    run->done = 1;
    run->lock_error = status;
}

// Received by a socket bound to 127.0.0.1:8002 (the server's place) in the test.
class HandServer {
  public:
    // A socket belongs to the network namespace it is created in, so the guard is needed just for
    // this constructor; receive and answer work from outside it. It takes the same port as the
    // real server, so a test uses one or the other.
    explicit HandServer(const vek_test::OwnNetns& ns) {
        vek_test::OwnNetns::Inside in(ns);
        vel_sockaddr at{};
        EXPECT_EQ(vel_sockaddr_init(&at, VEL_AF_INET, "127.0.0.1", LOCK_SERVER_PORT),
                  VEL_ERR_SUCCESS);
        EXPECT_EQ(vel_socket_bind_datagram(&socket_, &at), VEL_ERR_SUCCESS);
    }
    ~HandServer() { vel_socket_close(&socket_); }
    // Returns an empty buffer when nothing arrives within the bound, which tests use both as a
    // failure and as proof of silence. The sender's address goes to from, ready to be passed to
    // answer().
    Bytes receive(vel_sockaddr* from, vel_utime bound = {3, 0}) {
        if (vel_socket_wait_for_read(socket_, &bound) != VEL_ERR_SUCCESS) {
            return {};
        }
        Bytes d(256);
        size_t n = d.size();
        EXPECT_EQ(vel_socket_recvfrom(socket_, d.data(), &n, from), VEL_ERR_SUCCESS);
        d.resize(n);
        return d;
    }
    void answer(const Bytes& d, const vel_sockaddr& to) {
        size_t n = d.size();
        EXPECT_EQ(vel_socket_sendto(socket_, d.data(), &n, &to), VEL_ERR_SUCCESS);
    }

  private:
    vel_socket_t socket_ = VEL_SOCKET_INVALID;
};

class LockClient : public ::testing::Test {
  protected:
    // The loop logs into server_logs_, which therefore has to stay declared before loop_.
    LockClient() : loop_(server_logs_.log()) {}

    void SetUp() override {
        if (!netns_.ok()) {
            GTEST_SKIP() << "port 8002 is bound only in a network namespace of the test's own: "
                         << netns_.why();
        }
        ASSERT_EQ(lock_crypto_startup(), VEL_ERR_SUCCESS);
        ASSERT_EQ(lock_key_load(VEK_LOCK_KEY_DEFAULT, &key_), VEL_ERR_SUCCESS);
        // The client's socket is opened while this guard is alive and stays in the namespace
        // afterwards, so the worker threads can operate it without entering the namespace
        // themselves.
        vek_test::OwnNetns::Inside in(netns_);
        ASSERT_EQ(lock_client_new_polling(&run_, &client_, client_env()), VEL_ERR_SUCCESS);
        ASSERT_EQ(lock_client_set_status_fn(client_, on_status), VEL_ERR_SUCCESS);
        ASSERT_EQ(lock_client_set_sealing_key(client_, &key_), VEL_ERR_SUCCESS);
    }
    // GoogleTest runs this after a skipped SetUp too, when client_ and server_ are still null;
    // deleting a null client is expected to report success. The environment goes last because the
    // client was created with it.
    void TearDown() override {
        EXPECT_EQ(lock_client_delete(client_), VEL_ERR_SUCCESS);
        lock_server_delete(server_);
        if (client_env_ != nullptr) {
            vel_env_release(client_env_);
        }
    }

    // The settings application's environment: a logger, no loop.
    vel_env* client_env() {
        // A non-fatal check, because the ASSERT macros return without a value and cannot be used
        // in a function that returns one.
        EXPECT_EQ(vel_env_setup_local(&client_env_, client_logs_.log(), nullptr), VEL_ERR_SUCCESS);
        return client_env_;
    }

    static vel_error_t accept_change(lock_server*, const lock_server_on_lock_callback_args*) {
        return VEL_ERR_SUCCESS;
    }
    // Called by the tests that want the real server, not by SetUp, because others put a
    // hand-written server, a Python peer or nothing at all on the port.
    void start_server() {
        ASSERT_EQ(lock_server_new(this, &server_, loop_.env()), VEL_ERR_SUCCESS);
        ASSERT_EQ(lock_server_set_lock_fn(server_, accept_change), VEL_ERR_SUCCESS);
        ASSERT_EQ(lock_server_set_sealing_key(server_, &key_), VEL_ERR_SUCCESS);
        vek_test::OwnNetns::Inside in(netns_);
        ASSERT_EQ(lock_server_init(server_, nullptr, 0), VEL_ERR_SUCCESS);
    }

    // One operation on a worker thread, as the settings application runs
    // it; the server's loop runs here meanwhile (when `serve`).
    Outcome operate(lock_client* client, uint32_t kind, const char* pin = "",
                    const char* confirmation = "", bool serve = true) {
        // The worker blocks in the client while this thread drives the server's loop; without that
        // the server would not answer. With serve false the loop stays idle and the join alone
        // waits for the end.
        Outcome out;
        std::atomic<bool> finished{false};
        const auto begun = std::chrono::steady_clock::now();
        std::thread worker([&] {
            out.result = lock_client_run_operation(client, kind, pin, confirmation, &run_, nullptr,
                                                   &out.stopped);
            out.run = run_;
            // Set after result and run are written, so a loop that sees it ends knowing the
            // outcome is complete.
            finished = true;
        });
        if (serve) {
            // Fifteen seconds leave ample room for the client's own limit of about four. The check
            // must not leave the function, since destroying a thread that has not been joined
            // terminates the program.
            EXPECT_TRUE(loop_.run_until([&] { return finished.load(); }, 15000ms));
        }
        worker.join();
        out.took = std::chrono::steady_clock::now() - begun;
        return out;
    }
    Outcome operate(uint32_t kind, const char* pin = "", const char* confirmation = "",
                    bool serve = true) {
        return operate(client_, kind, pin, confirmation, serve);
    }

    // A lock of PIN 9021 against the independent peer standing in for the
    // server (lock_peer.py server, with `mode` after it when not empty); what
    // the peer printed goes to *transcript.
    Outcome lock_against_peer(const std::string& mode, std::string* transcript) {
        vek_test::TempDir dir;
        const std::string out = dir.at("peer.txt");
        std::vector<std::string> words = {"/usr/bin/python3", VEK_LOCK_PEER, "server",
                                          VEK_LOCK_KEY_DEFAULT};
        if (!mode.empty()) {
            words.push_back(mode);
        }
        pid_t pid = -1;
        {
            vek_test::OwnNetns::Inside in(netns_);
            // The child is started inside the namespace and inherits it, which lets it take the
            // server's port there.
            pid = vek_test::start_program(words, {out, true});
        }
        // Waiting for the peer's "ready" keeps the client's first request from being sent before
        // the peer is listening, which would add a retry to the exchange.
        EXPECT_TRUE(vek_test::wait_until(
            [&] { return read_text(out).find("ready") != std::string::npos; }, 10000ms));
        Outcome o = operate(LOCK_CLIENT_OPERATION_LOCK, "9021", "9021", false);
        // The peer has to exit before its output is read, or the last lines of the transcript
        // could be lacking.
        EXPECT_TRUE(vek_test::wait_program(&pid, 10000ms));
        *transcript = read_text(out);
        return o;
    }

    vek_test::OwnNetns netns_;
    // Server and client log into separate captures, so a count of the server's lines is not
    // inflated by the client's.
    vek_test::LogCapture server_logs_;
    vek_test::LogCapture client_logs_;
    vek_test::LoopEnv loop_;
    lock_key key_{};
    vel_env* client_env_ = nullptr;
    lock_client_run run_;
    lock_client* client_ = nullptr;
    lock_server* server_ = nullptr;
};

TEST_F(LockClient, LocksAndUnlocksThroughTheRealServer) {
    start_server();
    Outcome lock = operate(LOCK_CLIENT_OPERATION_LOCK, "2468", "2468");
    EXPECT_EQ(lock.result, VEL_ERR_SUCCESS);
    EXPECT_EQ(lock.run.done, 1u);
    EXPECT_EQ(lock.run.lock_error, 0u);
    EXPECT_EQ(lock_server_get_lock_status(server_), 1u);
    EXPECT_EQ(lock_client_get_state(client_), 0u);

    // Two levels of outcome: the operation succeeds because the exchange was completed, while the
    // server's refusal, 0x1102 for a device already locked, arrives in lock_error.
    Outcome again = operate(LOCK_CLIENT_OPERATION_LOCK, "1357", "1357");
    EXPECT_EQ(again.result, VEL_ERR_SUCCESS);
    EXPECT_EQ(again.run.lock_error, 0x1102u);
    EXPECT_STREQ(lock_client_get_response_code_string(again.run.lock_error),
                 "The device was already in the requested state.");

    // Unlocking from this computer is a reset: no PIN.
    Outcome unlock = operate(LOCK_CLIENT_OPERATION_UNLOCK);
    EXPECT_EQ(unlock.result, VEL_ERR_SUCCESS);
    EXPECT_EQ(unlock.run.lock_error, 0u);
    EXPECT_EQ(lock_server_get_lock_status(server_), 0u);
    EXPECT_EQ(operate(LOCK_CLIENT_OPERATION_UNLOCK).run.lock_error, 0x1102u);

    // Clear domain reaches the server as its own operation (not enrolled here).
    run_ = lock_client_run{};
    ASSERT_EQ(lock_client_clear_domain(client_, "127.0.0.1"), VEL_ERR_SUCCESS);
    // Here there is no worker: the condition itself processes the client's socket, and run_until
    // turns the server's loop between its calls, so both ends advance on this thread.
    EXPECT_TRUE(loop_.run_until([&] {
        EXPECT_EQ(lock_client_process_socket(client_), VEL_ERR_SUCCESS);
        return run_.done != 0;
    }));
    EXPECT_EQ(run_.lock_error, 0x1102u);
}

TEST_F(LockClient, RefusesABadPinBeforeSendingAnything) {
    // It holds the server's port without answering, so that a datagram sent in spite of a bad PIN
    // would be found in its queue at the end.
    HandServer listener(netns_);
    struct Pin {
        const char* pin;
        const char* confirmation;
        uint32_t code;
    } pins[] = {
        {"12a4", "12a4", 0x1004},
        {"1234", "1235", 0x1001},
        {"123", "123", 0x1003},
        {"12345", "12345", 0x1003},
    };
    for (const Pin& p : pins) {
        SCOPED_TRACE(p.pin);
        EXPECT_EQ(lock_client_validate_pin(p.pin, p.confirmation), p.code);
        // The direct call rejects the PIN through its return value. The run form below returns
        // success and reports the reason as a finished run: "12a4" gives 0x1004 for the letter,
        // "1235" against "1234" gives 0x1001, and three or five digits give 0x1003.
        EXPECT_EQ(lock_client_setlock(client_, "127.0.0.1", p.pin, p.confirmation, 1),
                  VEL_ERR_INVALIDDATA);
        Outcome o = operate(LOCK_CLIENT_OPERATION_LOCK, p.pin, p.confirmation, false);
        EXPECT_EQ(o.result, VEL_ERR_SUCCESS);
        EXPECT_EQ(o.run.done, 1u);
        EXPECT_EQ(o.run.lock_error, p.code);
    }
    vel_sockaddr from{};
    // No waiting is needed: the operations are over, and a datagram sent on the loopback would
    // already be queued.
    EXPECT_TRUE(listener.receive(&from, vel_utime{0, 0}).empty());
    EXPECT_EQ(lock_client_validate_pin("0907", "0907"), 0u);
    // The PIN is a valid one, leading zero included, so what is refused is the host name; the
    // address has to be numeric.
    EXPECT_EQ(lock_client_setlock(client_, "localhost", "0907", "0907", 1),
              VEL_ERR_INVALIDPARAMETER);
    EXPECT_EQ(operate(7, "", "", false).result, VEL_ERR_INVALIDPARAMETER);
}

TEST_F(LockClient,
       WithoutAnAnswerEndsHostUnreachableAfterAboutFourSecondsAndTheNextOperationCanStart) {
    Outcome o = operate(LOCK_CLIENT_OPERATION_LOCK, "1111", "1111", false);
    EXPECT_EQ(o.result, VEL_ERR_HOSTUNREACH);
    // The status callback was not called: no server spoke, so the failure is in the operation's
    // result and not in lock_error.
    EXPECT_EQ(o.run.done, 0u);
    // The lower limit shows that a port with no listener does not end the operation early; the
    // full series of requests is gone through.
    EXPECT_GE(o.took, 3500ms);
    EXPECT_LE(o.took, 8000ms);
    char text[VEL_ERROR_MESSAGE_SIZE];
    EXPECT_NE(std::string(vel_error_message(o.result, text)).find("HOSTUNREACH"), std::string::npos)
        << text;
    // The client has to be idle again after giving up, or the lock below would be refused as a
    // second operation in progress.
    EXPECT_EQ(lock_client_get_state(client_), 0u);

    start_server();
    Outcome next = operate(LOCK_CLIENT_OPERATION_LOCK, "1111", "1111");
    EXPECT_EQ(next.result, VEL_ERR_SUCCESS);
    EXPECT_EQ(next.run.lock_error, 0u);
}

TEST_F(LockClient, AsksForTheNonceFourTimesAndIgnoresWhatIsNotItsAnswer) {
    HandServer hand(netns_);
    std::unique_ptr<UdpPeer> stranger;
    {
        vek_test::OwnNetns::Inside in(netns_);
        stranger = std::make_unique<UdpPeer>();
    }
    ASSERT_EQ(lock_client_setlock(client_, "127.0.0.1", "3579", "3579", 1), VEL_ERR_SUCCESS);
    std::atomic<bool> finished{false};
    vel_error_t result = VEL_ERR_SYSTEM;
    // The wait's result is ignored on purpose: processing the socket after a time-out is what lets
    // the client notice that an answer is overdue and ask again.
    std::thread worker([&] {
        vel_socket_t s = VEL_SOCKET_INVALID;
        EXPECT_EQ(lock_client_get_socket(client_, &s), VEL_ERR_SUCCESS);
        while (!finished) {
            vel_utime wait{0, 100000};
            (void)vel_socket_wait_for_read(s, &wait);
            result = lock_client_process_socket(client_);
            finished = run_.done != 0 || result != VEL_ERR_SUCCESS;
        }
    });

    // The first nonce request is answered "busy": it is asked for again, with a new id.
    vel_sockaddr client_at{};
    Bytes first = hand.receive(&client_at);
    // A nonce request is a 16-byte header followed by two 16-bit words, the first of which is the
    // request id at offset 16.
    ASSERT_EQ(first.size(), 20u);
    const uint16_t id1 = word(first, 16);
    EXPECT_NE(id1, 0);
    // The length field counts what follows the first eight bytes: 8 more header bytes and four
    // 16-bit words make 0x0010. The nonce answer below adds 24 bytes, which gives 0x0028.
    hand.answer(hex("0008 0001 1000 03 00  0010 2FFE 0004 0004") + be16({id1, 0x1103, 0, 0}),
                client_at);
    Bytes second = hand.receive(&client_at);
    ASSERT_EQ(second.size(), 20u);
    const uint16_t id2 = word(second, 16);
    // The sum is an int, so the cast makes the expected id wrap at 16 bits as the client's does:
    // 0xFFFF is followed by 0.
    EXPECT_EQ(id2, static_cast<uint16_t>(id1 + 1));

    Bytes nonce(24);
    for (size_t i = 0; i < nonce.size(); ++i) {
        // A recognisable pattern that fits a byte up to its last value, 23 * 3 = 69. The expected
        // box is computed from it, so a client sealing under another nonce would fail the
        // comparison.
        nonce[i] = static_cast<uint8_t>(i * 3);
    }
    const Bytes nonce_answer =
        hex("0008 0001 1000 03 00  0028 2FFE 0004 0004") + be16({id2, 0, 16, 24}) + nonce;
    // From another port of the server's host: not the server's answer.
    stranger->send_to(vel_sockaddr_port(&client_at), nonce_answer);
    hand.answer(nonce_answer, client_at);
    Bytes setlock = hand.receive(&client_at);
    // Header and words take 28 bytes; the box takes the other 20, a 16-byte authenticator and the
    // four digits of the PIN.
    ASSERT_EQ(setlock.size(), 48u);
    EXPECT_EQ(word(setlock, 16), id2);
    EXPECT_EQ(word(setlock, 20), 1);  // lock
    EXPECT_EQ(Bytes(setlock.begin() + 28, setlock.end()),
              seal(key_, nonce, "3579"));  // the box under our nonce
    EXPECT_TRUE(hand.receive(&client_at, vel_utime{0, 300000})
                    .empty());  // one setlock: the stranger was ignored

    // A stale answer and one from the stranger are ignored; the real one ends it.
    stranger->send_to(vel_sockaddr_port(&client_at),
                      hex("0008 0001 1000 03 00  0010 2FFF 0004 0004") + be16({id2, 0x1101, 0, 3}));
    // This one comes from the right port with the first request's id, while the stranger's had the
    // right id and the wrong port. They carry 0x1102 and 0x1101, so accepting either would show as
    // a non-zero lock_error.
    hand.answer(hex("0008 0001 1000 03 00  0010 2FFF 0004 0004") + be16({id1, 0x1102, 0, 3}),
                client_at);
    hand.answer(hex("0008 0001 1000 03 00  0010 2FFF 0004 0004") + be16({id2, 0, 1, 3}), client_at);
    worker.join();
    EXPECT_EQ(result, VEL_ERR_SUCCESS);
    EXPECT_EQ(run_.done, 1u);
    EXPECT_EQ(run_.lock_error, 0u);

    // Left unanswered, the next operation asks four times and gives up.
    run_ = lock_client_run{};
    Outcome o;
    std::thread second_worker([&] {
        o.result = lock_client_run_operation(client_, LOCK_CLIENT_OPERATION_UNLOCK, "", "", &run_,
                                             nullptr, &o.stopped);
    });
    std::vector<uint16_t> ids;
    // Collects ids until the client falls silent. The bound has to be longer than the pause
    // between two requests, roughly one second, or the loop would stop before the fourth.
    for (Bytes d = hand.receive(&client_at); !d.empty(); d = hand.receive(&client_at, {2, 0})) {
        ids.push_back(word(d, 16));
    }
    second_worker.join();
    EXPECT_EQ(o.result, VEL_ERR_HOSTUNREACH);
    ASSERT_EQ(ids.size(), 4u);
    for (size_t i = 1; i < ids.size(); ++i) {
        EXPECT_EQ(ids[i], static_cast<uint16_t>(ids[i - 1] + 1));
    }
}

TEST_F(LockClient, ANonceAskedFromAnotherPortDoesNotHoldTheClientUp) {
    start_server();
    std::unique_ptr<UdpPeer> other;
    {
        vek_test::OwnNetns::Inside in(netns_);
        other = std::make_unique<UdpPeer>();
    }
    other->send_to(LOCK_SERVER_PORT, nonce_request(40));  // 127.0.0.1 too, left unanswered
    // The server has to have answered the other port before the client starts, so that its nonce
    // is outstanding when the client asks.
    ASSERT_TRUE(loop_.run_until([&] { return !other->poll().empty(); }));
    Outcome o = operate(LOCK_CLIENT_OPERATION_LOCK, "8080", "8080");
    EXPECT_EQ(o.result, VEL_ERR_SUCCESS);
    EXPECT_EQ(o.run.lock_error, 0u);
    // One line is from the other port's request and one from the client's; a client made to ask
    // again would bring the count to three.
    EXPECT_EQ(server_logs_.count("opcode 0x2ffe request_id"), 2u) << "the client asked once";
}

// Descriptors from 1024 up do not fit in the fd_set that select uses, whereas poll has no such
// limit, so a client that went back to select would break here.
TEST_F(LockClient, WatchesASocketAboveDescriptor1023) {
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    if (limit.rlim_max < 2048) {
        GTEST_SKIP() << "the descriptor limit is below 2048";
    }
    // The limit is process-wide, so the old value is kept and restored at the end for the tests
    // that follow.
    const rlimit before = limit;
    limit.rlim_cur = 2048;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
    // Every lower descriptor taken, the client's socket gets a high one.
    std::vector<int> filler;
    // open returns the lowest free descriptor, so once it yields 1100 or more, everything below is
    // taken. The loop also ends if open fails, and the check of the socket's number further down
    // then tells whether enough were filled.
    for (int fd = 0; fd >= 0 && fd < 1100;) {
        fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            filler.push_back(fd);
        }
    }
    lock_client* high = nullptr;
    {
        vek_test::OwnNetns::Inside in(netns_);
        ASSERT_EQ(lock_client_new_polling(&run_, &high, client_env_), VEL_ERR_SUCCESS);
    }
    // Closing the fillers does not renumber the client's socket, which keeps its high descriptor
    // while the rest of the test has low ones to use.
    for (int fd : filler) {
        close(fd);
    }
    ASSERT_EQ(lock_client_set_status_fn(high, on_status), VEL_ERR_SUCCESS);
    ASSERT_EQ(lock_client_set_sealing_key(high, &key_), VEL_ERR_SUCCESS);
    vel_socket_t s = VEL_SOCKET_INVALID;
    ASSERT_EQ(lock_client_get_socket(high, &s), VEL_ERR_SUCCESS);
    EXPECT_GE(s, 1024);

    start_server();
    Outcome o = operate(high, LOCK_CLIENT_OPERATION_LOCK, "6543", "6543");
    EXPECT_EQ(o.result, VEL_ERR_SUCCESS);
    EXPECT_EQ(o.run.lock_error, 0u);
    // Below the roughly one second after which the client asks again, so the answer must have
    // woken the wait.
    EXPECT_LT(o.took, 900ms);  // answered at once, not found by a time-out
    EXPECT_EQ(lock_client_delete(high), VEL_ERR_SUCCESS);
    setrlimit(RLIMIT_NOFILE, &before);
}

// Against the independent peer: its box opens in a standard secret box;
// and when the answer to the first set-lock is lost, the exchange asked
// again finds the device locked by it, which is the operation done, not a
// failure.
TEST_F(LockClient, ItsBoxOpensInAnIndependentSecretBoxAndALostAnswerAskedAgainStillSucceeds) {
    if (!vek_test::run_program({"/usr/bin/python3", "-c", "import nacl.secret"})) {
        GTEST_SKIP() << "python3-nacl is not installed (/usr/bin/python3)";
    }
    // The peer prints the operation and the PIN it opened, so one line stands for one set-lock
    // received. In the "lost" case there are two, and the client still has to report 0 where a
    // fresh lock of a locked device gives 0x1102.
    const struct {
        const char* mode;
        const char* transcript;
    } cases[] = {
        {"", "ready\nop=1 pin=9021\n"},
        {"lost", "ready\nop=1 pin=9021\nop=1 pin=9021\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        std::string transcript;
        const Outcome o = lock_against_peer(c.mode, &transcript);
        EXPECT_EQ(transcript, c.transcript);
        EXPECT_EQ(o.result, VEL_ERR_SUCCESS);
        EXPECT_EQ(o.run.lock_error, 0u);
    }
}

// --- The loop-driven form -----------------------------------------------------------------

TEST_F(LockClient, OnTheServersLoopLocksAndADeleteWaitsForTheExchange) {
    start_server();
    lock_client* looped = nullptr;
    {
        // Client and server share the loop's environment, but the client's socket still has to be
        // opened inside the namespace to reach the server.
        vek_test::OwnNetns::Inside in(netns_);
        ASSERT_EQ(lock_client_new(&run_, &looped, loop_.env()), VEL_ERR_SUCCESS);
    }
    ASSERT_EQ(lock_client_set_status_fn(looped, on_status), VEL_ERR_SUCCESS);
    ASSERT_EQ(lock_client_set_sealing_key(looped, &key_), VEL_ERR_SUCCESS);
    ASSERT_EQ(lock_client_setlock(looped, "127.0.0.1", "1470", "1470", 1), VEL_ERR_SUCCESS);
    // The first exchange cannot advance until the loop runs, so this second request is certain to
    // meet it unfinished.
    EXPECT_EQ(lock_client_setlock(looped, "127.0.0.1", "1470", "1470", 1), VEL_ERR_INVALIDSTATE);
    EXPECT_TRUE(loop_.run_until([&] { return run_.done != 0; }));
    EXPECT_EQ(run_.lock_error, 0u);
    EXPECT_EQ(lock_server_get_lock_status(server_), 1u);

    // Deleted mid-exchange, it still reports the end and then goes.
    run_ = lock_client_run{};
    ASSERT_EQ(lock_client_reset(looped, "127.0.0.1"), VEL_ERR_SUCCESS);
    // After this call the pointer must not be used again, though the client still has the reset to
    // finish. The loop has to keep running until the callback fires, and run_ has to stay alive
    // until then.
    EXPECT_EQ(lock_client_delete(looped), VEL_ERR_SUCCESS);
    EXPECT_TRUE(loop_.run_until([&] { return run_.done != 0; }));
    EXPECT_EQ(run_.lock_error, 0u);
    EXPECT_EQ(lock_server_get_lock_status(server_), 0u);
}

// Uses no fixture, since the lookup needs neither a client nor the namespace, and so it runs where
// the other tests are skipped. The unlisted code 0x7777 falls back to the same text as 0x1109.
TEST(LockClientTexts, GivesEachResultCodeItsText) {
    const std::pair<uint32_t, const char*> texts[] = {
        {0, "The operation was successful."},
        {0x1002, "The PIN was incorrect."},
        {0x1103, "The device was already changing lock states."},
        {0x1106, "Timed out attempting to change the device lock state."},
        {0x1107, "The device could not be reset."},
        {0x1108, "An error occurred while changing the device lock state."},
        {0x1109, "An unknown error occurred while changing the device lock state."},
        {0x7777, "An unknown error occurred while changing the device lock state."},
    };
    for (const auto& [code, text] : texts) {
        EXPECT_STREQ(lock_client_get_response_code_string(code), text) << code;
    }
}

}  // namespace
