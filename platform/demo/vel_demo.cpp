// vel_demo: the platform library's pieces on one thread. An environment with a
// logger that writes to standard error and to a UDP sink on loopback, and an
// event loop that runs a single timer, a recurring timer, a poll event and a
// socket callback that receives a datagram. It ends when all have run, and
// exits non-zero when something did not.
#include <cstdio>
#include <string>

#include "platform/vel_env.h"
#include "platform/vel_event_loop.h"
#include "platform/vel_log.h"
#include "platform/vel_socket.h"

namespace {

// One Demo is the user pointer of every callback and is read back by main. The loop runs its
// callbacks on main's own thread, so plain counters need no lock. It must outlive the
// registrations that point to it.
struct Demo {
    vel_env* env = nullptr;
    vel_socket_t sink = VEL_SOCKET_INVALID;
    vel_socket_t inbox = VEL_SOCKET_INVALID;
    int single = 0;
    int ticks = 0;
    int polls = 0;
    int sink_datagrams = 0;
    size_t sink_bytes = 0;
    std::string received;
};

void on_sink(int, int, vel_socket_event_type, void* user) {
    auto* d = static_cast<Demo*>(user);
    char buf[2048];
    // The length goes in as the buffer's capacity and comes back as the datagram's size, so it is
    // set again on each call. One call takes one datagram.
    size_t len = sizeof buf;
    if (vel_socket_recv(d->sink, buf, &len) == VEL_ERR_SUCCESS) {
        ++d->sink_datagrams;
        d->sink_bytes += len;
    }
}

void on_inbox(int, int, vel_socket_event_type, void* user) {
    auto* d = static_cast<Demo*>(user);
    char buf[256];
    size_t len = sizeof buf;
    if (vel_socket_recv(d->inbox, buf, &len) == VEL_ERR_SUCCESS) {
        // The bytes arrive without a terminator, so they are copied by length before c_str() is
        // used for the log.
        d->received.assign(buf, len);
        vel_log(d->env->log, VEL_LOGLEVEL_INFO, "on_inbox: received \"%s\"", d->received.c_str());
    }
}

void on_single(int, vel_timer_event* t) {
    auto* d = static_cast<Demo*>(vel_timer_event_user(t));
    ++d->single;
    // Long enough to go out over the UDP sink in several segments.
    std::string text(3000, '.');
    // NOTICE meets the network threshold set in main, while the INFO lines of on_tick and on_inbox
    // stay below it. This one message therefore has to supply the three sink datagrams that main
    // waits for.
    vel_log(d->env->log, VEL_LOGLEVEL_NOTICE, "on_single: %zu bytes to the network sink: %s",
            text.size(), text.c_str());
}

void on_tick(int, vel_timer_event* t) {
    auto* d = static_cast<Demo*>(vel_timer_event_user(t));
    vel_log(d->env->log, VEL_LOGLEVEL_INFO, "on_tick: %d", ++d->ticks);
}

void on_poll(int, vel_poll_event* p) {
    ++static_cast<Demo*>(vel_poll_event_user(p))->polls;
}

bool bind_loopback(vel_socket_t* s, vel_sockaddr* bound) {
    vel_sockaddr sa{};
    // Port 0 lets the system pick a free port, so the real address has to be read back from the
    // socket once it is bound.
    vel_sockaddr_init_loopback(&sa, VEL_AF_INET, 0);
    return vel_socket_bind_datagram(s, &sa) == VEL_ERR_SUCCESS &&
           vel_socket_get_name(*s, bound) == VEL_ERR_SUCCESS;
}

}  // namespace

int main() {
    vel_platform_startup();
    Demo d;
    if (vel_env_new(VEL_ENV_OWNS_LOG | VEL_ENV_OWNS_EVENT_LOOP, &d.env) != VEL_ERR_SUCCESS) {
        std::fprintf(stderr, "vel_demo: no environment\n");
        return 1;
    }
    // Both pointers belong to the environment, as the two OWNS flags ask, and are valid until
    // vel_env_delete.
    _vel_log* log = d.env->log;
    vel_event_loop* loop = d.env->event_loop;
    vel_log_set_name(log, "vel_demo");
    vel_log_set_threshold(log, VEL_LOG_SINK_STDERR, VEL_LOGLEVEL_INFO);
    vel_log_set_threshold(log, VEL_LOG_SINK_NETWORK, VEL_LOGLEVEL_NOTICE);

    vel_sockaddr sink_addr{}, inbox_addr{};
    if (!bind_loopback(&d.sink, &sink_addr) || !bind_loopback(&d.inbox, &inbox_addr)) {
        std::fprintf(stderr, "vel_demo: cannot bind loopback sockets\n");
        return 1;
    }
    vel_log_set_sockaddr(log, &sink_addr);
    vel_event_loop_socket_update(loop, d.sink, VEL_SOCKET_EVENT_READ, on_sink, &d,
                                 VEL_EVENT_LOOP_UPDATE_MUST_NOT_EXIST);
    vel_event_loop_socket_update(loop, d.inbox, VEL_SOCKET_EVENT_READ, on_inbox, &d,
                                 VEL_EVENT_LOOP_UPDATE_MUST_NOT_EXIST);

    vel_timer_event* single = nullptr;
    vel_timer_event* tick = nullptr;
    vel_poll_event* poll = nullptr;
    // The values are seconds and microseconds: 100 ms for the single timer and 50 ms for the
    // recurring one, so five ticks take about 250 ms.
    vel_utime delay{0, 100000}, period{0, 50000};
    vel_event_loop_timer_add_single(loop, on_single, nullptr, &delay, &d, &single);
    vel_event_loop_timer_add_recurring(loop, on_tick, nullptr, &period, &d, &tick);
    vel_event_loop_poll_add(loop, on_poll, &d, &poll);

    vel_socket_t tx = VEL_SOCKET_INVALID;
    vel_socket_init_datagram(&tx, VEL_AF_INET);
    size_t len = 5;
    // The datagram waits in the inbox socket's buffer until the loop runs. Its length of 5 leaves
    // out the terminator, so the text received compares equal to "hello".
    vel_socket_sendto(tx, "hello", &len, &inbox_addr);

    vel_utime start{}, now{};
    vel_utime_get_for_timing(&start);
    const vel_utime step{0, 20000}, bound{5, 0};
    // Goes on while something is still missing and fewer than 5 seconds have passed. Running out
    // of time is not reported here; the check after the loop finds what did not happen.
    do {
        vel_event_loop_process(loop, &step, nullptr);
        vel_utime_get_for_timing(&now);
    } while ((d.single == 0 || d.ticks < 5 || d.received.empty() || d.sink_datagrams < 3) &&
             vel_utime_lt(vel_utime_sub(now, start), bound));

    std::printf(
        "vel_demo: single timer %d, recurring timer %d, poll event %d, datagram \"%s\", "
        "network sink %d datagrams (%zu bytes)\n",
        d.single, d.ticks, d.polls, d.received.c_str(), d.sink_datagrams, d.sink_bytes);
    // The loop waits for a non-zero single count, but this asks for exactly 1, so a single timer
    // that fired twice fails. Polls are printed without being judged.
    bool ok = d.single == 1 && d.ticks >= 5 && d.received == "hello" && d.sink_datagrams >= 3;

    vel_timer_event_remove(tick);
    vel_poll_event_remove(poll);
    // The sockets' callbacks are cleared before the sockets are closed, so that the loop is not
    // left watching a closed descriptor.
    vel_event_loop_socket_update(loop, d.sink, VEL_SOCKET_EVENT_READ, nullptr, nullptr,
                                 VEL_EVENT_LOOP_UPDATE_DONT_CARE);
    vel_event_loop_socket_update(loop, d.inbox, VEL_SOCKET_EVENT_READ, nullptr, nullptr,
                                 VEL_EVENT_LOOP_UPDATE_DONT_CARE);
    vel_socket_close(&tx);
    vel_socket_close(&d.sink);
    vel_socket_close(&d.inbox);
    // This comes after the removals above, which still need the loop that goes with the
    // environment.
    vel_env_delete(d.env);
    vel_platform_shutdown();
    return ok ? 0 : 1;
}
