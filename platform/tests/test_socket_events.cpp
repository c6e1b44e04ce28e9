// The socket-event registry through the loop, the two trackers, and the
// outer-loop dispatch. Readiness comes from real descriptors: socket pairs
// with data waiting, loopback UDP, closed pipe ends.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/vel_event_loop.h"
#include "platform/vel_socket_events.h"

using Pelix::Platform::FdTracker;
using Pelix::Platform::ISocketEventHooks;
using Pelix::Platform::ISocketEvents;
using Pelix::Platform::SocketEventsFactory;
using Pelix::Platform::SocketEventsInterface;
using Pelix::Platform::vel_fdtracker_new_poll;
using Pelix::Platform::vel_fdtracker_new_select;
using Pelix::Platform::vel_fdtracker_poll;

namespace {

// The three types also serve as array indexes and bit positions: count.sockets[R] holds the read
// callbacks run, and the changed mask carries 1u << R. With every type marked the mask reads 7,
// and a type value of 3 is rejected as out of range.
constexpr vel_socket_event_type R = VEL_SOCKET_EVENT_READ;
constexpr vel_socket_event_type W = VEL_SOCKET_EVENT_WRITE;
constexpr vel_socket_event_type X = VEL_SOCKET_EVENT_EXCEPTION;
constexpr vel_event_loop_update DONT_CARE = VEL_EVENT_LOOP_UPDATE_DONT_CARE;
constexpr vel_event_loop_update MUST_EXIST = VEL_EVENT_LOOP_UPDATE_MUST_EXIST;
constexpr vel_event_loop_update MUST_NOT_EXIST = VEL_EVENT_LOOP_UPDATE_MUST_NOT_EXIST;

// A stream pair with a byte waiting at fds[0]: readable and writable.
struct StreamPair {
    // Starting at -1 means that if socketpair fails, the destructor closes -1, which just returns
    // an error, instead of closing some unrelated descriptor.
    int fds[2] = {-1, -1};
    StreamPair() {
        // EXPECT rather than ASSERT, because the fatal gtest macros return from the function and
        // cannot be used in a constructor.
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        // Tests using this pair never read the byte, so fds[0] stays readable and a read
        // registration fires again in every iteration.
        EXPECT_EQ(send(fds[1], "x", 1, 0), 1);
    }
    // A pair local to a test body is closed before TearDown deletes the loop, so the loop may
    // still hold registrations for closed descriptors at that point.
    ~StreamPair() {
        close(fds[0]);
        close(fds[1]);
    }
};

// Records every callback as "<descriptor>:<type>" and runs an optional action.
struct Recorder {
    std::vector<std::string> calls;
    std::function<void(int, vel_socket_event_type)> action;
};

// The user pointer must be a live Recorder. The call is logged before the action runs, so an
// action that removes its own registration still leaves a trace of the callback that did it.
void record(int cause, int fd, vel_socket_event_type type, void* user) {
    EXPECT_EQ(cause, 0);
    auto* r = static_cast<Recorder*>(user);
    r->calls.push_back(std::to_string(fd) + ":" + vel_socket_event_type_to_string(type));
    if (r->action) {
        r->action(fd, type);
    }
}

// The "other " prefix shows which function was live after a replacement. It does not run the
// action, so a test that re-registers with this callback does not trigger its action a second
// time.
void record_other(int, int fd, vel_socket_event_type type, void* user) {
    static_cast<Recorder*>(user)->calls.push_back("other " + std::to_string(fd) + ":" +
                                                  vel_socket_event_type_to_string(type));
}

// Builds the same text that record() logs, so expected lists can be written without knowing the
// descriptor numbers.
std::string call(int fd, vel_socket_event_type type) {
    return std::to_string(fd) + ":" + vel_socket_event_type_to_string(type);
}

class SocketLoopTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(vel_event_loop_new(&loop), VEL_ERR_SUCCESS); }
    void TearDown() override { EXPECT_EQ(vel_event_loop_delete(loop), VEL_ERR_SUCCESS); }

    // Passes the fixture's rec as user data on each call. A null fn removes the registration, and
    // mode decides whether an existing or a missing entry counts as an error.
    vel_error_t update(int fd, vel_socket_event_type type, vel_socket_event_fn fn,
                       vel_event_loop_update mode = DONT_CARE) {
        return vel_event_loop_socket_update(loop, fd, type, fn, &rec, mode);
    }
    // One iteration that waits at most 10 s; registered descriptors are ready
    // at once, so it returns without waiting.
    void iterate(vel_event_loop_count* count = nullptr) {
        vel_utime timeout{10, 0};
        // A fatal failure here leaves only iterate(), not the calling test, so the checks after
        // the call still run.
        ASSERT_EQ(vel_event_loop_process(loop, &timeout, count), VEL_ERR_SUCCESS);
    }

    vel_event_loop* loop = nullptr;
    // As a fixture member it outlives TearDown, so the pointer given to the loop remains valid
    // until the loop has been deleted.
    Recorder rec;
};

TEST_F(SocketLoopTest, UpdateModesGuardRegistrationAndRemoval) {
    StreamPair p;
    int fd = p.fds[0];
    EXPECT_EQ(update(fd, R, record, MUST_NOT_EXIST), 0u);
    EXPECT_EQ(update(fd, R, record, MUST_NOT_EXIST), VEL_ERR_ALREADY);
    // The count must stay at 1 afterwards: a second update for the same descriptor and type swaps
    // the callback instead of adding an entry.
    EXPECT_EQ(update(fd, R, record_other, MUST_EXIST), 0u);  // replaces
    EXPECT_EQ(vel_event_loop_sockets__num_for_event(loop, R), 1u);

    vel_event_loop_sockets__get_for_event(loop, R, nullptr, nullptr);  // clears the changed bits
    uint32_t n = 0;
    // With n at 0 there is no room for the one registered descriptor, hence the truncation result.
    // The changed mask was cleared by the call before and is still 0 after this one.
    ASSERT_EQ(vel_event_loop_sockets__get_for_event(loop, R, nullptr, &n), VEL_ERR_TRUNCATED);
    EXPECT_EQ(vel_event_loop_sockets_have_changed(loop), 0u);
    // Only a read registration exists, so removing the write one fails under MUST_EXIST and is a
    // successful no-op under DONT_CARE. Neither may set a changed bit, or an outer loop would
    // rebuild its sets for nothing.
    EXPECT_EQ(update(fd, W, nullptr, MUST_EXIST), VEL_ERR_NOTFOUND);
    EXPECT_EQ(update(fd, W, nullptr, DONT_CARE), 0u);
    EXPECT_EQ(vel_event_loop_sockets_have_changed(loop), 0u);  // nothing happened

    EXPECT_EQ(update(fd, R, nullptr, MUST_EXIST), 0u);
    EXPECT_EQ(vel_event_loop_sockets_have_changed(loop), 1u << R);
    EXPECT_EQ(vel_event_loop_sockets__num_for_event(loop, R), 0u);

    // One bad argument at a time: a negative descriptor, a type just past the last valid one, and
    // a null loop.
    EXPECT_EQ(update(-1, R, record), VEL_ERR_INVALIDPARAMETER);
    EXPECT_EQ(update(fd, static_cast<vel_socket_event_type>(3), record), VEL_ERR_INVALIDPARAMETER);
    EXPECT_EQ(vel_event_loop_socket_update(nullptr, fd, R, record, nullptr, DONT_CARE),
              VEL_ERR_INVALIDPARAMETER);
}

TEST_F(SocketLoopTest, ReadAndWriteOfOneDescriptorAreIndependentAndReadRunsFirst) {
    StreamPair p;
    int fd = p.fds[0];
    // Write is registered first on purpose, so the read-first order checked below cannot simply
    // come from the order of registration.
    ASSERT_EQ(update(fd, W, record), 0u);
    ASSERT_EQ(update(fd, R, record), 0u);
    vel_event_loop_count count{};
    iterate(&count);
    EXPECT_EQ(rec.calls, (std::vector<std::string>{call(fd, R), call(fd, W)}));
    EXPECT_EQ(count.sockets[R], 1);
    EXPECT_EQ(count.sockets[W], 1);
    EXPECT_EQ(count.sockets[X], 0);
}

TEST_F(SocketLoopTest, ReadCallbackRemovingTheReadyWriteRegistrationPreventsIt) {
    StreamPair p;
    int fd = p.fds[0];
    // Both types are ready when the wait returns, so the write callback is already due when the
    // read callback removes it. The dispatch therefore has to check again that an entry is still
    // registered before calling it.
    rec.action = [&](int d, vel_socket_event_type type) {
        if (type == R) {
            EXPECT_EQ(vel_event_loop_socket_update(loop, d, W, nullptr, nullptr, MUST_EXIST), 0u);
        }
    };
    ASSERT_EQ(update(fd, R, record), 0u);
    ASSERT_EQ(update(fd, W, record), 0u);
    iterate();
    EXPECT_EQ(rec.calls, (std::vector<std::string>{call(fd, R)}));
    EXPECT_EQ(vel_event_loop_sockets__num_for_event(loop, W), 0u);
}

TEST_F(SocketLoopTest, RemoveAndReRegisterInOneDispatchKeepsOneLiveRegistration) {
    StreamPair p;
    int fd = p.fds[0];
    // The action runs once, in the first iteration. It removes the running registration, finds it
    // gone on the second try, then adds a new one for the same descriptor and type while the old
    // entry is still waiting to be swept.
    rec.action = [&](int d, vel_socket_event_type type) {
        EXPECT_EQ(vel_event_loop_socket_update(loop, d, type, nullptr, nullptr, MUST_EXIST), 0u);
        // Removal is pending, so MUST_EXIST no longer sees it.
        EXPECT_EQ(vel_event_loop_socket_update(loop, d, type, nullptr, nullptr, MUST_EXIST),
                  VEL_ERR_NOTFOUND);
        EXPECT_EQ(vel_event_loop_socket_update(loop, d, type, record_other, &rec, DONT_CARE), 0u);
    };
    ASSERT_EQ(update(fd, R, record), 0u);
    iterate();
    // The old entry has been dropped at the end of the dispatch and the new one kept; counting
    // both would give 2.
    EXPECT_EQ(vel_event_loop_sockets__num_for_event(loop, R), 1u);
    iterate();
    EXPECT_EQ(rec.calls, (std::vector<std::string>{call(fd, R), "other " + call(fd, R)}));
}

TEST_F(SocketLoopTest, RegistrationAddedInADispatchWaitsForTheNextOne) {
    StreamPair a, b;
    int late = b.fds[0];
    // The late descriptor already has a byte waiting, so only the rule that new entries wait for
    // the next dispatch keeps it out of the first one.
    rec.action = [&](int d, vel_socket_event_type) {
        if (d != late) {
            EXPECT_EQ(vel_event_loop_socket_update(loop, late, R, record, &rec, MUST_NOT_EXIST),
                      0u);
            // Without this the second iteration would repeat the MUST_NOT_EXIST update and get an
            // error, because the late descriptor is registered by then.
            rec.action = nullptr;
        }
    };
    ASSERT_EQ(update(a.fds[0], R, record), 0u);
    iterate();
    EXPECT_EQ(rec.calls, (std::vector<std::string>{call(a.fds[0], R)}));
    iterate();
    EXPECT_EQ(rec.calls,
              (std::vector<std::string>{call(a.fds[0], R), call(a.fds[0], R), call(late, R)}));
}

TEST_F(SocketLoopTest, RemovalsFromACallbackStopTheRestOfTheDispatch) {
    StreamPair a, b;
    // Whichever descriptor is served first removes both, itself included. The other was ready too,
    // yet its callback must not run, so exactly one call is logged.
    rec.action = [&](int, vel_socket_event_type) {
        EXPECT_EQ(vel_event_loop_socket_update(loop, a.fds[0], R, nullptr, nullptr, DONT_CARE), 0u);
        EXPECT_EQ(vel_event_loop_socket_update(loop, b.fds[0], R, nullptr, nullptr, DONT_CARE), 0u);
    };
    ASSERT_EQ(update(a.fds[0], R, record), 0u);
    ASSERT_EQ(update(b.fds[0], R, record), 0u);
    iterate();
    EXPECT_EQ(rec.calls.size(), 1u);
    EXPECT_EQ(vel_event_loop_sockets__num_for_event(loop, R), 0u);
}

TEST_F(SocketLoopTest, LoopbackDatagramMakesTheReceiverReadable) {
    int rx = socket(AF_INET, SOCK_DGRAM, 0);
    int tx = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(rx, 0);
    ASSERT_GE(tx, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port. getsockname then writes the chosen port back into
    // addr, which becomes the destination for sendto.
    ASSERT_EQ(bind(rx, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ASSERT_EQ(getsockname(rx, reinterpret_cast<sockaddr*>(&addr), &len), 0);

    // Draining the datagram makes the socket unreadable again, so the call counted in the second
    // round can only come from the second datagram.
    rec.action = [&](int d, vel_socket_event_type) {
        char buf[16];
        EXPECT_EQ(recv(d, buf, sizeof buf, 0), 4);
    };
    ASSERT_EQ(update(rx, R, record), 0u);
    // The receiver is registered once, before the loop, so this also checks that a registration
    // survives a change of tracker: one call after the select round, two after the poll round.
    for (int mode = 0; mode < 2; ++mode) {
        ASSERT_EQ(mode == 0 ? vel_event_loop_sockets__use_select(loop)
                            : vel_event_loop_sockets__use_poll(loop),
                  0u);
        ASSERT_EQ(sendto(tx, "ping", 4, 0, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 4);
        iterate();
        EXPECT_EQ(rec.calls.size(), static_cast<size_t>(mode + 1));
    }
    // The loop above ended on poll, which reports -1 for no limit. Select reports 1023, the
    // highest number that fits a set of FD_SETSIZE (1024) bits.
    EXPECT_EQ(vel_event_loop_sockets_feature__max_sockfd(loop), -1);
    ASSERT_EQ(vel_event_loop_sockets__use_select(loop), 0u);
    EXPECT_EQ(vel_event_loop_sockets_feature__max_sockfd(loop), 1023);
    close(rx);
    close(tx);
}

TEST_F(SocketLoopTest, SelectRefusesOutOfRangeDescriptorsOnceAndReportsThem) {
    StreamPair p;
    ASSERT_EQ(update(p.fds[0], R, record), 0u);
    EXPECT_FALSE(vel_event_loop__has_invalid_sockets(loop));

    ASSERT_EQ(update(1500, R, record), 0u);  // kept, never ready
    // Two iterations run inside the capture and one line is expected, so the message is not
    // repeated each time the same descriptor is refused.
    testing::internal::CaptureStderr();
    iterate();
    iterate();
    std::string first = testing::internal::GetCapturedStderr();
    EXPECT_EQ(first, "CRITICAL ERROR: select on socket out of range: 1500 > FD_SETSIZE\n");
    EXPECT_TRUE(vel_event_loop__has_invalid_sockets(loop));

    // Also out of range, but lower than the 1500 already reported. Only a new highest number
    // prints a message, so this one is silent.
    ASSERT_EQ(update(1400, R, record), 0u);
    testing::internal::CaptureStderr();
    iterate();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // One call for each of the three iterations: the refused descriptors do not stop the valid one
    // from being served.
    EXPECT_EQ(rec.calls.size(), 3u);  // only the real descriptor

    // The descriptor-set export leaves them out.
    vel_fdset set{};
    FD_ZERO(&set.set);
    // The set is still filled despite the error code, which only says that some registered
    // descriptors did not fit. The count becomes the highest stored descriptor plus one, the form
    // select takes as its first argument.
    EXPECT_EQ(vel_event_loop_sockets_get(loop, R, vel_fdset_ref{&set.count, &set.set}),
              VEL_ERR_TRUNCATED);
    EXPECT_TRUE(vel_fdset_isset(&set, p.fds[0]));
    EXPECT_EQ(set.count, p.fds[0] + 1);
}

// --- Outer-loop dispatch ----------------------------------------------------------------

TEST_F(SocketLoopTest, OuterLoopDispatchesFromADescriptorSet) {
    StreamPair a, b;
    ASSERT_EQ(update(a.fds[0], R, record), 0u);
    ASSERT_EQ(update(b.fds[0], R, record), 0u);
    EXPECT_NE(vel_event_loop_sockets_have_changed(loop), 0u);

    vel_fdset set{};
    FD_ZERO(&set.set);
    vel_fdset_ref ref{&set.count, &set.set};
    // Exporting the set also clears the changed mask, so an outer loop can check the mask and
    // fetch again only after a later update.
    ASSERT_EQ(vel_event_loop_sockets_get(loop, R, ref), 0u);
    EXPECT_EQ(vel_event_loop_sockets_have_changed(loop), 0u);

    // The outer loop found only b ready; 999 is not registered and stays set.
    vel_fdset ready{};
    FD_ZERO(&ready.set);
    vel_fdset_set(&ready, b.fds[0]);
    vel_fdset_set(&ready, 999);
    rec.action = [&](int, vel_socket_event_type) {
        // A second dispatch while one runs is refused.
        int fds[1] = {a.fds[0]};
        // The refusal leaves the running dispatch intact, and the update that follows is still
        // accepted.
        EXPECT_EQ(vel_event_loop_sockets__process_for_sockets(loop, R, fds, 1, nullptr),
                  VEL_ERR_INVALIDSTATE);
        EXPECT_EQ(vel_event_loop_socket_update(loop, a.fds[0], R, nullptr, nullptr, MUST_EXIST),
                  0u);
    };
    vel_event_loop_count count{};
    ASSERT_EQ(
        vel_event_loop_process_socket_fds(loop, R, vel_fdset_ref{&ready.count, &ready.set}, &count),
        0u);
    EXPECT_EQ(rec.calls, (std::vector<std::string>{call(b.fds[0], R)}));
    EXPECT_EQ(count.sockets[R], 1);
    // A descriptor that was dispatched is cleared from the caller's set, while one the registry
    // does not know is left for its owner to handle.
    EXPECT_FALSE(vel_fdset_isset(&ready, b.fds[0]));
    EXPECT_TRUE(vel_fdset_isset(&ready, 999));

    // The removal made in the callback waits for the end of the dispatch.
    EXPECT_EQ(vel_event_loop_sockets__num_for_event(loop, R), 2u);
    // Ends the dispatch and sweeps pending removals, taking the count from 2 to 1. An outer loop
    // has to call it after its process calls, or removed entries keep being counted.
    ASSERT_EQ(vel_event_loop_process_sockets_done(loop), 0u);
    EXPECT_EQ(vel_event_loop_sockets__num_for_event(loop, R), 1u);

    rec.action = nullptr;
    int fds[2] = {a.fds[0], b.fds[0]};
    // The registration of a is gone, so its descriptor in the array is passed over without an
    // error and only b adds a call, making two in all.
    ASSERT_EQ(vel_event_loop_sockets__process_for_sockets(loop, R, fds, 2, nullptr), 0u);
    ASSERT_EQ(vel_event_loop_process_sockets_done(loop), 0u);
    EXPECT_EQ(rec.calls.size(), 2u);
}

TEST_F(SocketLoopTest, DescriptorCopyReportsTruncation) {
    StreamPair a, b, c;
    for (int fd : {a.fds[0], b.fds[0], c.fds[0]}) {
        ASSERT_EQ(update(fd, W, record), 0u);
    }
    int out[2] = {-1, -1};
    // n carries the capacity in and the number of registered descriptors out: 2 goes in and 3
    // comes back, with the first two entries written. The caller can then retry with a large
    // enough array, as below.
    uint32_t n = 2;
    EXPECT_EQ(vel_event_loop_sockets__get_for_event(loop, W, out, &n), VEL_ERR_TRUNCATED);
    EXPECT_EQ(n, 3u);
    EXPECT_EQ(out[0], a.fds[0]);
    EXPECT_EQ(out[1], b.fds[0]);
    int all[3];
    n = 3;
    EXPECT_EQ(vel_event_loop_sockets__get_for_event(loop, W, all, &n), 0u);
    EXPECT_EQ(all[2], c.fds[0]);
}

TEST_F(SocketLoopTest, ProcessSocketsRunsWithoutWaiting) {
    StreamPair p;
    ASSERT_EQ(update(p.fds[0], R, record), 0u);
    vel_event_loop_count count{};
    // A nonzero value put in beforehand, so that the 0 checked below proves the record was reset
    // and not just added to.
    count.flags = 0xff;
    ASSERT_EQ(vel_event_loop_process_sockets(loop, &count), 0u);
    EXPECT_EQ(count.flags, 0u);  // the whole record is zeroed
    EXPECT_EQ(count.sockets[R], 1);

    // Nothing ready: returns at once with nothing run.
    ASSERT_EQ(update(p.fds[0], R, nullptr), 0u);
    int q[2];
    // Nothing is sent on this pair, so q[0] is open and registered but not readable.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, q), 0);
    ASSERT_EQ(update(q[0], R, record), 0u);
    ASSERT_EQ(vel_event_loop_process_sockets(loop, &count), 0u);
    EXPECT_EQ(count.total, 0);
    close(q[0]);
    close(q[1]);
}

// --- Trackers ---------------------------------------------------------------------------

TEST(SelectTracker, RefusesDescriptorsFromFdSetSizeOn) {
    auto t = vel_fdtracker_new_select();
    testing::internal::CaptureStderr();
    // A refused watch returns 0, and an accepted one returns the descriptor plus one: FD_SETSIZE -
    // 1 gives FD_SETSIZE, and reference 6 maps back to descriptor 5. The offset keeps 0 free to
    // mean no watch, even for descriptor 0.
    EXPECT_EQ(t->watch(FD_SETSIZE, R), 0u);
    EXPECT_EQ(t->watch(FD_SETSIZE - 1, R), static_cast<uint32_t>(FD_SETSIZE));
    EXPECT_EQ(t->watch(FD_SETSIZE, W), 0u);  // not higher: no second message
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "CRITICAL ERROR: select on socket out of range: 1024 > FD_SETSIZE\n");
    EXPECT_EQ(t->num_watches(), 1);
    EXPECT_TRUE(t->status_has_invalid_sockets());
    // Clearing drops the watches but not the record that an invalid descriptor was once seen.
    t->clear();
    EXPECT_EQ(t->num_watches(), 0);
    EXPECT_TRUE(t->status_has_invalid_sockets());
    EXPECT_EQ(t->socket_for_ref(6), 5);
}

TEST(SelectTracker, TimesOutWithNothingReadyAndMapsFailures) {
    int q[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, q), 0);
    auto t = vel_fdtracker_new_select();
    uint32_t ref = t->watch(q[0], R);
    // A zero timeout makes each wait a plain check. It can be passed again and again, since select
    // has no remaining time to write back into it.
    timeval zero{};
    EXPECT_EQ(t->wait_for_fds(&zero), VEL_ERR_TIMEDOUT);
    EXPECT_FALSE(t->fd_is_ready(ref, R));
    ASSERT_EQ(send(q[1], "x", 1, 0), 1);
    EXPECT_EQ(t->wait_for_fds(&zero), VEL_ERR_SUCCESS);
    EXPECT_TRUE(t->fd_is_ready(ref, R));
    EXPECT_EQ(t->num_ready(), 1);
    close(q[0]);
    close(q[1]);
    // A closed descriptor makes select fail; the error is mapped, not "ready".
    EXPECT_EQ(t->wait_for_fds(&zero), VEL_ERR_BADF);
    // The previous wait left one ready descriptor; a failed wait must reset that, or stale
    // readiness would be dispatched.
    EXPECT_EQ(t->num_ready(), 0);
}

TEST(PollTracker, TimeoutIsMillisecondsCutAtOneHour) {
    // Fractions are cut, not rounded: 2500 microseconds give 2 ms. The one-hour limit looks at
    // whole seconds, so 3600.999 s passes as 3600999 ms while 4000 s becomes 3600000.
    struct Case {
        timeval tv;
        int ms;
    } cases[] = {
        {{0, 2500}, 2},
        {{2, 500000}, 2500},
        {{3600, 999000}, 3600999},
        {{4000, 0}, 3600000},
    };
    // A null timeout means wait without limit, which poll expects as -1.
    EXPECT_EQ(vel_fdtracker_poll::timeout_ms(nullptr), -1);
    for (const Case& c : cases) {
        EXPECT_EQ(vel_fdtracker_poll::timeout_ms(&c.tv), c.ms) << c.tv.tv_sec;
    }
}

// poll reports errors whatever was asked for; they must reach a callback.
TEST(PollTracker, ErrorConditionsMakeReadAndWriteWatchesReady) {
    // A full pipe whose reader has gone: POLLERR without POLLOUT or POLLIN.
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    // Without O_NONBLOCK the write that finds the pipe full would block forever; with it the write
    // returns -1 and ends the loop.
    ASSERT_EQ(fcntl(p[1], F_SETFL, O_NONBLOCK), 0);
    char block[4096] = {};
    while (write(p[1], block, sizeof block) > 0) {
    }
    // Must come after the filling: writing to a pipe with no reader raises SIGPIPE, which by
    // default ends the process.
    close(p[0]);
    auto t = vel_fdtracker_new_poll(4);
    uint32_t wref = t->watch(p[1], W);
    uint32_t rref = t->watch(p[1], R);
    timeval zero{};
    ASSERT_EQ(t->wait_for_fds(&zero), VEL_ERR_SUCCESS);
    EXPECT_TRUE(t->fd_is_ready(wref, W));
    EXPECT_TRUE(t->fd_is_ready(rref, R));
    close(p[1]);

    // A descriptor that is not open (POLLNVAL).
    t->clear();
    // p[1] was closed above, so the number is stale. Unlike select, which fails as a whole with
    // EBADF, poll succeeds and flags just this entry.
    uint32_t nref = t->watch(p[1], R);
    ASSERT_EQ(t->wait_for_fds(&zero), VEL_ERR_SUCCESS);
    EXPECT_TRUE(t->fd_is_ready(nref, R));

    // A hung-up peer, through the loop: the read callback sees it and closes.
    int q[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, q), 0);
    close(q[1]);
    vel_event_loop* loop;
    ASSERT_EQ(vel_event_loop_new(&loop), 0u);
    ASSERT_EQ(vel_event_loop_sockets__use_poll(loop), 0u);
    Recorder rec;
    rec.action = [&](int d, vel_socket_event_type type) {
        // The dispatch removes what it reports; the result is checked elsewhere.
        (void)vel_event_loop_socket_update(loop, d, type, nullptr, nullptr, DONT_CARE);
    };
    ASSERT_EQ(vel_event_loop_socket_update(loop, q[0], R, record, &rec, DONT_CARE), 0u);
    vel_utime timeout{10, 0};
    ASSERT_EQ(vel_event_loop_process(loop, &timeout, nullptr), 0u);
    EXPECT_EQ(rec.calls, (std::vector<std::string>{call(q[0], R)}));
    EXPECT_EQ(vel_event_loop_delete(loop), 0u);
    close(q[0]);
}

TEST(PollTracker, OneEntryPerWatchAndUnwatchStopsReporting) {
    StreamPair s;
    // A size of 0 must not limit the tracker, which still takes both watches below.
    auto t = vel_fdtracker_new_poll(0);
    uint32_t r = t->watch(s.fds[0], R);
    uint32_t w = t->watch(s.fds[0], W);
    EXPECT_NE(r, w);
    EXPECT_EQ(t->num_watches(), 2);
    EXPECT_EQ(t->socket_for_ref(w), s.fds[0]);
    // 0 stands for no watch and 99 was never handed out; both give -1 instead of reading outside
    // the table.
    EXPECT_EQ(t->socket_for_ref(0), -1);
    EXPECT_EQ(t->socket_for_ref(99), -1);
    // The descriptor is still writable, so the later false for w comes from the unwatch alone. The
    // reference r must keep working after its neighbour is removed.
    t->unwatch(w, W);
    EXPECT_EQ(t->num_watches(), 1);
    timeval zero{};
    ASSERT_EQ(t->wait_for_fds(&zero), VEL_ERR_SUCCESS);
    EXPECT_TRUE(t->fd_is_ready(r, R));
    EXPECT_FALSE(t->fd_is_ready(w, W));
    EXPECT_EQ(t->num_ready(), 1);
}

// --- Registry without a loop ------------------------------------------------------------

struct CountingHooks final : ISocketEventHooks {
    int pre = 0, post = 0, changed = 0;
    void pre_callback() override { ++pre; }
    void post_callback() override { ++post; }
    void sockets_changed() override { ++changed; }
};

TEST(Registry, FactoryModesAndHooks) {
    // Declared before the registry, which is given its address, so it is destroyed after it.
    CountingHooks hooks;
    SocketEventsFactory factory;
    EXPECT_EQ(factory.mode(), 0);
    auto registry = factory.createWithHooks(&hooks);
    ASSERT_NE(registry, nullptr);
    // The default mode 0 builds on select, which shows in the limit of 1023.
    EXPECT_EQ(registry->feature_max_sockfd(), 1023);

    StreamPair s;
    Recorder rec;
    ASSERT_EQ(registry->updateEvent(s.fds[0], R, record, &rec, DONT_CARE), 0u);
    EXPECT_EQ(hooks.changed, 1);
    vel_utime limit{0, 0};
    ASSERT_EQ(registry->process(&limit, nullptr), 0u);
    EXPECT_EQ(rec.calls.size(), 1u);
    // One callback ran, so each hook fired once around it.
    EXPECT_EQ(hooks.pre, 1);
    EXPECT_EQ(hooks.post, 1);

    ASSERT_EQ(registry->remove_all(), 0u);
    EXPECT_EQ(hooks.changed, 2);
    // remove_all marks all three types as changed, though only a read registration existed, and
    // notifies the hooks once.
    EXPECT_EQ(registry->get_sockets_have_changed(), 7u);
    EXPECT_EQ(registry->num_fds_for_event(R), 0u);

    SocketEventsFactory poll_factory(SocketEventsFactory::kModePoll);
    // Switches the existing registry to poll in place, so its limit becomes -1. An unknown mode
    // creates nothing and refuses to update a registry.
    EXPECT_EQ(poll_factory.updateEvents(registry.get()), 0u);
    EXPECT_EQ(registry->feature_max_sockfd(), -1);
    SocketEventsFactory unknown(7);
    EXPECT_EQ(unknown.create(), nullptr);
    EXPECT_EQ(unknown.updateEvents(registry.get()), VEL_ERR_NOTSUPPORTED);

    registry->set_event_hooks(nullptr);  // back to the empty hooks
    ASSERT_EQ(registry->updateEvent(s.fds[0], R, record, &rec, DONT_CARE), 0u);
    // The update succeeds but the old hooks are no longer told, so their counter stays at 2.
    EXPECT_EQ(hooks.changed, 2);

    auto with_select = SocketEventsInterface::create_with_select();
    ASSERT_NE(with_select, nullptr);
    // Marking a descriptor ready needs a registration for it, and this new registry has none.
    EXPECT_EQ(with_select->ext_set_fd_is_ready(R, s.fds[0]), VEL_ERR_NOTFOUND);
}

}  // namespace
