// The platform pieces on one thread, the way a program uses them: an
// environment whose logger writes to standard error and to a UDP sink, and
// whose event loop runs timers, a poll event and socket callbacks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/vel_env.h"
#include "platform/vel_event_loop.h"
#include "platform/vel_log.h"
#include "platform/vel_socket.h"

namespace {

// Every callback gets this object as its user pointer and reports its result here. It lives on the
// test's stack, so nothing may run the loop after it is gone while callbacks are still registered.
// The callbacks run inside vel_event_loop_process on the test's own thread, so the fields need no
// lock.
struct Scenario {
    vel_env* env = nullptr;
    vel_socket_t log_rx = VEL_SOCKET_INVALID;   // receives the logger's network sink
    vel_socket_t data_rx = VEL_SOCKET_INVALID;  // the socket whose callback we test
    std::vector<std::string> log_datagrams;
    std::string data;
    int single_fired = 0;
    int recurring_fired = 0;
    int polls = 0;
    std::string long_message;

    // The single timer must have fired exactly once: a second firing would keep this false until
    // the time bound. Polls are left out because they are compared with the number of passes
    // instead.
    bool done() const {
        return single_fired == 1 && recurring_fired >= 3 && !data.empty() &&
               log_datagrams.size() >= 3;
    }
};

// Passes the buffer's capacity in through len and gets the datagram's size back in it. 2048 bytes
// hold the largest datagram expected here, 1458. A failed ASSERT returns from this helper only, so
// the calling callback goes on with an unchanged string.
void receive_into(vel_socket_t s, std::string* out) {
    char buf[2048];
    size_t len = sizeof buf;
    ASSERT_EQ(vel_socket_recv(s, buf, &len), VEL_ERR_SUCCESS);
    out->assign(buf, len);
}

// Takes one datagram per call and appends it in order of arrival, which the joining of the
// segments at the end relies on.
void on_log_datagram(int, int, vel_socket_event_type, void* user) {
    auto* sc = static_cast<Scenario*>(user);
    std::string d;
    receive_into(sc->log_rx, &d);
    sc->log_datagrams.push_back(d);
}

void on_data(int, int, vel_socket_event_type, void* user) {
    auto* sc = static_cast<Scenario*>(user);
    receive_into(sc->data_rx, &sc->data);
}

void on_single(int, vel_timer_event* timer) {
    auto* sc = static_cast<Scenario*>(vel_timer_event_user(timer));
    ++sc->single_fired;
    // Logging from inside a timer callback sends datagrams to log_rx, which this same loop later
    // reads.
    vel_log(sc->env->log, VEL_LOGLEVEL_NOTICE, "%s", sc->long_message.c_str());
}

void on_recurring(int, vel_timer_event* timer) {
    auto* sc = static_cast<Scenario*>(vel_timer_event_user(timer));
    // Equality rather than >= logs the line once, however many ticks follow.
    if (++sc->recurring_fired == 3) {
        vel_log(sc->env->log, VEL_LOGLEVEL_INFO, "on_recurring: third tick");
    }
}

void on_poll(int, vel_poll_event* poll) {
    ++static_cast<Scenario*>(vel_poll_event_user(poll))->polls;
}

// Port 0 lets the system pick a free port, so the real address must be read back for the senders.
// EXPECT is used because ASSERT cannot stand in a function that returns a value.
vel_socket_t bind_loopback(vel_sockaddr* bound) {
    vel_sockaddr sa{};
    vel_sockaddr_init_loopback(&sa, VEL_AF_INET, 0);
    vel_socket_t s = VEL_SOCKET_INVALID;
    EXPECT_EQ(vel_socket_bind_datagram(&s, &sa), VEL_ERR_SUCCESS);
    EXPECT_EQ(vel_socket_get_name(s, bound), VEL_ERR_SUCCESS);
    return s;
}

TEST(PlatformTogether, LoggerTimersPollsAndSocketsShareOneLoop) {
    Scenario sc;
    sc.long_message.assign(3000, 'x');
    for (size_t i = 0; i < sc.long_message.size(); ++i) {
        // The repeating alphabet makes a lost or swapped segment show. The second segment starts
        // at index 1455, a 'z', and the third at 2913, a 'b'.
        sc.long_message[i] = static_cast<char>('a' + i % 26);
    }

    // The environment owns both the log and the loop, so the two pointers taken from it below are
    // valid only until vel_env_delete.
    ASSERT_EQ(vel_env_new(VEL_ENV_OWNS_LOG | VEL_ENV_OWNS_EVENT_LOOP, &sc.env), VEL_ERR_SUCCESS);
    _vel_log* log = sc.env->log;
    vel_event_loop* loop = sc.env->event_loop;

    vel_sockaddr log_addr{}, data_addr{};
    sc.log_rx = bind_loopback(&log_addr);
    sc.data_rx = bind_loopback(&data_addr);

    vel_log_set_threshold(log, VEL_LOG_SINK_STDERR, VEL_LOGLEVEL_INFO);
    // Stricter than standard error, so the Info line from on_recurring stays off the network and
    // does not disturb the datagram count.
    vel_log_set_threshold(log, VEL_LOG_SINK_NETWORK, VEL_LOGLEVEL_NOTICE);
    // A timestamp would add to the first datagram's prefix and break the exact sizes checked
    // below.
    vel_log_set_timestamping(log, VEL_LOG_SINK_NETWORK, 0);
    ASSERT_EQ(vel_log_set_sockaddr(log, &log_addr), VEL_ERR_SUCCESS);

    ASSERT_EQ(vel_event_loop_socket_update(loop, sc.log_rx, VEL_SOCKET_EVENT_READ, on_log_datagram,
                                           &sc, VEL_EVENT_LOOP_UPDATE_MUST_NOT_EXIST),
              VEL_ERR_SUCCESS);
    ASSERT_EQ(vel_event_loop_socket_update(loop, sc.data_rx, VEL_SOCKET_EVENT_READ, on_data, &sc,
                                           VEL_EVENT_LOOP_UPDATE_MUST_NOT_EXIST),
              VEL_ERR_SUCCESS);

    vel_timer_event* single = nullptr;
    vel_timer_event* recurring = nullptr;
    vel_poll_event* poll = nullptr;
    // 20 ms and 5 ms: three recurring ticks are normally due by the time the single timer fires,
    // but done() does not depend on that order.
    vel_utime delay{0, 20000}, period{0, 5000};
    ASSERT_EQ(vel_event_loop_timer_add_single(loop, on_single, nullptr, &delay, &sc, &single),
              VEL_ERR_SUCCESS);
    ASSERT_EQ(
        vel_event_loop_timer_add_recurring(loop, on_recurring, nullptr, &period, &sc, &recurring),
        VEL_ERR_SUCCESS);
    ASSERT_EQ(vel_event_loop_poll_add(loop, on_poll, &sc, &poll), VEL_ERR_SUCCESS);

    vel_socket_t tx = VEL_SOCKET_INVALID;
    ASSERT_EQ(vel_socket_init_datagram(&tx, VEL_AF_INET), VEL_ERR_SUCCESS);
    size_t len = 5;
    // Sent before the loop first runs: data_rx is already bound, so the datagram waits in its
    // receive buffer. The length of 5 leaves out the terminating zero.
    ASSERT_EQ(vel_socket_sendto(tx, "hello", &len, &data_addr), VEL_ERR_SUCCESS);

    testing::internal::CaptureStderr();
    vel_utime start{}, now{};
    vel_utime_get_for_timing(&start);
    const vel_utime bound{5, 0};
    const vel_utime step{0, 50000};
    int iterations = 0;
    do {
        ASSERT_EQ(vel_event_loop_process(loop, &step, nullptr), VEL_ERR_SUCCESS);
        ++iterations;
        vel_utime_get_for_timing(&now);
    } while (!sc.done() && vel_utime_lt(vel_utime_sub(now, start), bound));
    std::string err = testing::internal::GetCapturedStderr();

    EXPECT_EQ(sc.single_fired, 1);
    EXPECT_GE(sc.recurring_fired, 3);
    EXPECT_EQ(sc.polls, iterations);  // a poll event runs in every iteration
    EXPECT_EQ(sc.data, "hello");

    // Standard error: level name, a blank, the text (timestamp first by default).
    EXPECT_NE(err.find("Info on_recurring: third tick\n"), std::string::npos) << err;
    EXPECT_NE(err.find("Notice " + sc.long_message + "\n"), std::string::npos);

    // The network sink took only the Notice line, in three segments: a blank, the
    // level's letter and a blank before the first 1455 bytes, then raw text.
    ASSERT_EQ(sc.log_datagrams.size(), 3u);
    // The first datagram is 3 + 1455 = 1458 bytes, the second 1458 bytes of text, and the last the
    // remaining 3000 - 1455 - 1458 = 87.
    EXPECT_EQ(sc.log_datagrams[0].size(), 1458u);
    EXPECT_EQ(sc.log_datagrams[1].size(), 1458u);
    EXPECT_EQ(sc.log_datagrams[2].size(), 87u);
    EXPECT_EQ(sc.log_datagrams[0].substr(0, 3), " N ");
    EXPECT_EQ(sc.log_datagrams[0].substr(3) + sc.log_datagrams[1] + sc.log_datagrams[2],
              sc.long_message);

    vel_timer_event_remove(recurring);
    vel_poll_event_remove(poll);
    vel_socket_close(&tx);
    // Cleaning up after the test.
    (void)vel_event_loop_socket_update(loop, sc.log_rx, VEL_SOCKET_EVENT_READ, nullptr, nullptr,
                                       VEL_EVENT_LOOP_UPDATE_MUST_EXIST);
    (void)vel_event_loop_socket_update(loop, sc.data_rx, VEL_SOCKET_EVENT_READ, nullptr, nullptr,
                                       VEL_EVENT_LOOP_UPDATE_MUST_EXIST);
    // The sockets are closed only after the loop has dropped them, and the environment goes last
    // because it owns the loop.
    vel_socket_close(&sc.log_rx);
    vel_socket_close(&sc.data_rx);
    EXPECT_EQ(vel_env_delete(sc.env), VEL_ERR_SUCCESS);
}

}  // namespace
