// The engine's processing threads: the thread wrapper with its real-time
// policy, the paced loop that runs one engine step per period, and the
// real-time layer the wrapper talks to.
//
// The real-time layer (IRealtimePolicy) is the one place that knows the
// operating system's scheduling and clocks: absolute time, absolute-time
// waits, the fixed-priority switch and the time-constraint policy. The Linux
// layer (zaz_realtime_linux.cpp) reads CLOCK_MONOTONIC in nanoseconds, waits
// with clock_nanosleep(TIMER_ABSTIME) and maps the time constraint onto
// SCHED_DEADLINE, or SCHED_FIFO where that is refused. Tests hand a Thread
// their own layer.
//
// Ownership: a Thread is owned by its creator and must outlive the body it
// runs: stopAndWait before destroying it. The policy object is borrowed.
//
// Threads: spawn, stopAndWait and waitUntilStarted are called by the thread
// that owns the wrapper (the control thread); stopRequested, context and the
// pacing helpers by the body on the new thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <pthread.h>
#include <vector>

#include "platform/vel_env.h"
#include "platform/vel_error.h"

namespace Talvern {

// A time constraint in absolute-time units.
struct RealtimeConstraint {
    uint64_t period;
    uint64_t computation;
    uint64_t constraint;
    bool preemptible;
};

class IRealtimePolicy {
  public:
    virtual ~IRealtimePolicy() = default;
    // Time-sharing off (fixed priority); a no-op where there is no such switch.
    virtual vel_error_t setFixedPriority() = 0;
    // For the calling thread; an error when the system refuses it.
    virtual vel_error_t setTimeConstraint(const RealtimeConstraint& constraint) = 0;
    // Whether a thread whose every time constraint was refused runs its body
    // at normal priority instead of ending.
    virtual bool runsWithoutRealtime() const = 0;
    virtual uint64_t nanosecondsToAbsolute(uint64_t nanoseconds) const = 0;
    virtual uint64_t now() = 0;
    virtual void waitUntil(uint64_t deadline) = 0;
};

// The Linux layer, one for the process.
IRealtimePolicy& linuxRealtimePolicy();

// The outcome of applying a period's time constraint.
enum class RealtimeOutcome { Applied, Refused, TooShort };

// Applies the constraint of a period of periodUs microseconds (computation
// 80 %, constraint 90 %), lowering the computation by 5 % of the period after
// each refusal until it is no longer above that step or falls under 10 µs.
// Logs to log (may be null). tried (optional) receives each computation tried,
// in microseconds.
RealtimeOutcome applyTimeConstraint(IRealtimePolicy& policy, uint32_t periodUs, _vel_log* log,
                                    std::vector<uint32_t>* tried = nullptr);

class Thread {
  public:
    typedef uint32_t (*Body)(Thread& thread);

    explicit Thread(IRealtimePolicy* policy = nullptr);  // null: the Linux layer
    ~Thread() = default;
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    // 0: no real-time policy. Set before spawn.
    void setPeriodUs(uint32_t periodUs) { m_period = periodUs; }
    uint32_t periodUs() const { return m_period; }

    vel_error_t spawn(vel_env* env, Body body, void* context);
    // The core is not used: binding threads is not supported on this platform.
    vel_error_t spawn(vel_env* env, Body body, void* context, int core);
    // INVALIDSTATE when never spawned; else waits, 100 ms at a time, for the
    // thread to finish.
    vel_error_t stopAndWait();
    // SUCCESS once the body runs; the reason when the thread ended without
    // running it; TIMEDOUT when neither happened within timeoutMs.
    vel_error_t waitUntilStarted(uint32_t timeoutMs);

    // NOTSUPPORTED on this platform (logged as a warning).
    vel_error_t setAffinity(int core);
    vel_error_t getAffinity(std::vector<int>* cores);

    bool stopRequested() const { return m_stopRequested.load(std::memory_order_acquire); }
    bool isRunning() const { return m_running.load(std::memory_order_acquire); }
    void* context() const { return m_context; }
    vel_env* env() const { return m_env; }
    IRealtimePolicy& policy() const { return *m_policy; }
    uint32_t result() const { return m_result; }

  private:
    enum StartState : uint32_t { kNotStarted = 0, kBodyRunning = 1, kEndedWithoutBody = 2 };

    static void* sRun(void* self);
    void run();

    IRealtimePolicy* m_policy;
    vel_env* m_env = nullptr;
    Body m_body = nullptr;
    void* m_context = nullptr;
    bool m_spawned = false;  // owner's thread only
    // Written by the new thread (release), read by the owner (acquire).
    std::atomic<bool> m_running{false};
    std::atomic<uint32_t> m_startState{kNotStarted};
    std::atomic<vel_error_t> m_startError{VEL_ERR_SUCCESS};
    // Written by the owner, polled by the body.
    std::atomic<bool> m_stopRequested{false};
    uint32_t m_result = 0;  // read by the owner only after running went false
    uint32_t m_period = 0;
    pthread_t m_handle{};
};

// What a paced loop runs once per period.
class IPacedStep {
  public:
    virtual ~IPacedStep() = default;
    // Read again before every deadline, so a change takes effect at once.
    virtual uint32_t intervalUs() = 0;
    virtual void step() = 0;
};

// Runs step once per interval on a grid of absolute deadlines starting now,
// until a stop is requested; an overrunning step is followed by a gap of a
// tenth of the interval instead of a burst of catch-up steps. Allocates
// nothing.
void runPacedLoop(Thread& thread, IPacedStep& step);

}  // namespace Talvern
