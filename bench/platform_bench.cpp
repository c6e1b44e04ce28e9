// Benchmarks of the platform library.
#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "platform/vel_event_loop.h"
#include "platform/vel_log.h"

namespace {

// --- Event loop: timers -----------------------------------------------------------------

constexpr int kTimers = 10000;

void count_timer(int, vel_timer_event* t) {
    ++*static_cast<int64_t*>(vel_timer_event_user(t));
}

// Arming 10,000 one-shot timers, each due later than the last (the usual
// case, a tail insertion), then one pass that fires them all.
void BM_TimerInsertAndFire(benchmark::State& state) {
    vel_event_loop* loop = nullptr;
    if (vel_event_loop_new(&loop) != VEL_ERR_SUCCESS) {
        state.SkipWithError("vel_event_loop_new failed");
        return;
    }
    int64_t fired = 0;
    vel_utime base;
    vel_utime_get_for_timing(&base);
    for (auto _ : state) {
        for (int i = 0; i < kTimers; ++i) {
            vel_utime due = vel_utime_add(base, vel_utime{0, i});
            vel_timer_event* t = nullptr;
            if (vel_event_loop_timer_add_single(loop, count_timer, &due, nullptr, &fired, &t) !=
                VEL_ERR_SUCCESS) {
                state.SkipWithError("a timer could not be added");
                return;
            }
        }
        vel_utime end = vel_utime_add(base, vel_utime{1, 0});
        vel_event_loop_process_timers_and_polls(loop, &end, nullptr);
    }
    if (fired != static_cast<int64_t>(state.iterations()) * kTimers) {
        state.SkipWithError("not every timer fired");
    }
    state.SetItemsProcessed(fired);
    vel_event_loop_delete(loop);
}
BENCHMARK(BM_TimerInsertAndFire)->Unit(benchmark::kMicrosecond);

// Arming in reverse order: every insertion walks the whole list from the tail.
void BM_TimerInsertReverse(benchmark::State& state) {
    vel_event_loop* loop = nullptr;
    if (vel_event_loop_new(&loop) != VEL_ERR_SUCCESS) {
        state.SkipWithError("vel_event_loop_new failed");
        return;
    }
    int64_t fired = 0;
    vel_utime base;
    vel_utime_get_for_timing(&base);
    const int n = static_cast<int>(state.range(0));
    for (auto _ : state) {
        for (int i = n; i > 0; --i) {
            vel_utime due = vel_utime_add(base, vel_utime{0, i});
            vel_timer_event* t = nullptr;
            if (vel_event_loop_timer_add_single(loop, count_timer, &due, nullptr, &fired, &t) !=
                VEL_ERR_SUCCESS) {
                state.SkipWithError("a timer could not be added");
                return;
            }
        }
        vel_utime end = vel_utime_add(base, vel_utime{1, 0});
        vel_event_loop_process_timers_and_polls(loop, &end, nullptr);
    }
    state.SetItemsProcessed(fired);
    vel_event_loop_delete(loop);
}
BENCHMARK(BM_TimerInsertReverse)->Arg(1000)->Unit(benchmark::kMicrosecond);

// --- Event loop: one pass with 64 sockets -----------------------------------------------

constexpr int kSockets = 64;

void count_socket(int, int, vel_socket_event_type, void* user) {
    ++*static_cast<int64_t*>(user);
}

// One iteration with 64 registered datagram sockets, `ready` of which hold a
// datagram that stays unread (so each pass finds them ready again).
void BM_LoopPass64Sockets(benchmark::State& state) {
    const int ready = static_cast<int>(state.range(0));
    vel_event_loop* loop = nullptr;
    if (vel_event_loop_new(&loop) != VEL_ERR_SUCCESS) {
        state.SkipWithError("vel_event_loop_new failed");
        return;
    }
    std::vector<int> fds;
    int64_t calls = 0;
    bool ok = true;
    for (int i = 0; i < kSockets && ok; ++i) {
        int pair[2];
        if (socketpair(AF_UNIX, SOCK_DGRAM, 0, pair) != 0) {
            ok = false;
            break;
        }
        fds.push_back(pair[0]);
        fds.push_back(pair[1]);
        if (i < ready && send(pair[1], "x", 1, 0) != 1) {
            ok = false;
        }
        ok = ok && vel_event_loop_socket_update(loop, pair[0], VEL_SOCKET_EVENT_READ, count_socket,
                                                &calls, VEL_EVENT_LOOP_UPDATE_MUST_NOT_EXIST) ==
                       VEL_ERR_SUCCESS;
    }
    if (!ok) {
        state.SkipWithError("socket set-up failed");
    } else {
        vel_utime zero{0, 0};
        for (auto _ : state) {
            vel_event_loop_process(loop, &zero, nullptr);
        }
        state.counters["callbacks_per_pass"] =
            benchmark::Counter(static_cast<double>(calls), benchmark::Counter::kAvgIterations);
    }
    vel_event_loop_delete(loop);
    for (int fd : fds) {
        close(fd);
    }
}
BENCHMARK(BM_LoopPass64Sockets)->Arg(0)->Arg(1)->Arg(kSockets);

// --- Logging ----------------------------------------------------------------------------
// A log call below every threshold must cost one comparison: this is the
// price of leaving debug logging in the engine's control paths.
void BM_LogBelowThreshold(benchmark::State& state) {
    _vel_log* log = vel_log_new();
    vel_log_set_threshold(log, VEL_LOG_SINK_STDERR, VEL_LOGLEVEL_WARNING);
    int value = 42;
    for (auto _ : state) {
        vel_log(log, VEL_LOGLEVEL_DEBUG, "BM_LogBelowThreshold: value %d", value);
        benchmark::DoNotOptimize(value);
    }
    vel_log_delete(log);
}
BENCHMARK(BM_LogBelowThreshold);

}  // namespace
