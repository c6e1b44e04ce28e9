/*
 * Runs a caller's body on a detached thread, after trying to give that thread a real-time time
 * constraint through an exchangeable policy. The owner calls spawn, may call waitUntilStarted to
 * learn whether the body was reached, and ends with stopAndWait; atomics carry the stop request,
 * the start state and the running flag between the two threads. A body can hand itself to
 * runPacedLoop, which repeats a step on a time grid until a stop is requested.
 */
#include "talvern/zaz/zaz_thread.h"

#include <algorithm>
#include <cstdarg>
#include <cstring>

#include "platform/vel_log.h"
#include "platform/vel_time.h"

namespace Talvern {

namespace {

constexpr uint64_t kNsPerUs = 1000;

// Declared apart from the definition to carry the attribute that makes the compiler check the
// arguments against the format.
void logTo(vel_env* env, vel_loglevel level, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void logTo(vel_env* env, vel_loglevel level, const char* format, ...) {
    if (env == nullptr || env->log == nullptr) {
        return;
    }
    va_list args;
    va_start(args, format);
    vel_vlog(env->log, level, format, args);
    va_end(args);
}

// The fall-back to normal priority is said once for the whole process.
std::atomic<bool> g_saidNormalPriority{false};

}  // namespace

// Asks for 80% of the period as computation time and lowers the request by a twentieth of the
// period after each refusal. For 1000 us the constraint stays at 900 while computation goes 800,
// 750 and so on down to 50, after which the result is Refused.
RealtimeOutcome applyTimeConstraint(IRealtimePolicy& policy, uint32_t periodUs, _vel_log* log,
                                    std::vector<uint32_t>* tried) {
    // Refuses periods under 13 us, where 80% would be less than 10 us: 12 * 8 is 96, 13 * 8 is
    // 104.
    if (uint64_t{periodUs} * 8 < 100) {
        if (log != nullptr) {
            vel_log(log, VEL_LOGLEVEL_ERROR, "Error setting audio time constraint\n");
        }
        return RealtimeOutcome::TooShort;
    }
    const uint32_t step = periodUs / 20;
    uint32_t computation = static_cast<uint32_t>(uint64_t{periodUs} * 8 / 10);
    const uint32_t constraint = static_cast<uint32_t>(uint64_t{periodUs} * 9 / 10);
    RealtimeConstraint rc{};
    rc.period = policy.nanosecondsToAbsolute(uint64_t{periodUs} * kNsPerUs);
    rc.constraint = policy.nanosecondsToAbsolute(uint64_t{constraint} * kNsPerUs);
    rc.preemptible = true;
    for (;;) {
        rc.computation = policy.nanosecondsToAbsolute(uint64_t{computation} * kNsPerUs);
        // Recorded in microseconds and before the attempt, so the list holds refused values as
        // well as the accepted one.
        if (tried != nullptr) {
            tried->push_back(computation);
        }
        if (policy.setTimeConstraint(rc) == VEL_ERR_SUCCESS) {
            if (log != nullptr) {
                vel_log(log, VEL_LOGLEVEL_NOTICE,
                        "%s: Time constraint: period=%u, computation=%u, constraint=%u", "run",
                        static_cast<unsigned>(rc.period), static_cast<unsigned>(rc.computation),
                        static_cast<unsigned>(rc.constraint));
            }
            return RealtimeOutcome::Applied;
        }
        if (computation <= step || computation - step < 10) {
            if (log != nullptr) {
                vel_log(log, VEL_LOGLEVEL_ERROR, "Error setting audio time constraint\n");
            }
            return RealtimeOutcome::Refused;
        }
        computation -= step;
    }
}

Thread::Thread(IRealtimePolicy* policy)
    : m_policy(policy != nullptr ? policy : &linuxRealtimePolicy()) {}

vel_error_t Thread::spawn(vel_env* env, Body body, void* context) {
    if (body == nullptr || isRunning()) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    m_env = env;
    m_body = body;
    m_context = context;
    // The state of an earlier run is cleared before the new thread exists; a leftover stop request
    // would otherwise end the new body's loop at once.
    m_stopRequested.store(false, std::memory_order_release);
    m_startState.store(kNotStarted, std::memory_order_release);
    m_startError.store(VEL_ERR_SUCCESS, std::memory_order_release);
    // Set before the thread exists, so a thread that ends at once cannot
    // leave it set.
    m_running.store(true, std::memory_order_release);

    pthread_attr_t attr;
    int rc = pthread_attr_init(&attr);
    if (rc != 0) {
        logTo(env, VEL_LOGLEVEL_ERROR, "pthread_attr_init() failed: error %u\n",
              static_cast<unsigned>(rc));
        m_running.store(false, std::memory_order_release);
        return vel_error_from_system_error(rc);
    }
    vel_error_t result = VEL_ERR_SUCCESS;
    // A detached thread is never joined and frees its own resources; its end is seen through
    // m_running alone.
    rc = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    if (rc != 0) {
        logTo(env, VEL_LOGLEVEL_ERROR, "pthread_attr_setdetachstate() failed: error %u\n",
              static_cast<unsigned>(rc));
        result = vel_error_from_system_error(rc);
    } else {
        rc = pthread_create(&m_handle, &attr, &Thread::sRun, this);
        if (rc != 0) {
            logTo(env, VEL_LOGLEVEL_ERROR, "pthread_create() failed: error %u\n",
                  static_cast<unsigned>(rc));
            result = vel_error_from_system_error(rc);
        }
    }
    // Reached whether or not the thread was created. A failure here is only a warning, since the
    // thread may already be running.
    const int destroyed = pthread_attr_destroy(&attr);
    if (destroyed != 0) {
        logTo(env, VEL_LOGLEVEL_WARNING, "pthread_attr_destroy() failed: error %u\n",
              static_cast<unsigned>(destroyed));
    }
    // No thread exists on this path, so the flag set earlier must be taken back here or the object
    // would count as running for good.
    if (result != VEL_ERR_SUCCESS) {
        m_running.store(false, std::memory_order_release);
        return result;
    }
    m_spawned = true;
    return VEL_ERR_SUCCESS;
}

vel_error_t Thread::spawn(vel_env* env, Body body, void* context, int /*core*/) {
    return spawn(env, body, context);
}

vel_error_t Thread::stopAndWait() {
    if (!m_spawned) {
        return VEL_ERR_INVALIDSTATE;
    }
    // This is only a request: the body has to watch stopRequested(), or the loop below does not
    // end. For the same reason the thread must not call this on itself.
    m_stopRequested.store(true, std::memory_order_release);
    while (isRunning()) {
        // The flag is polled, so the return can come about 100 ms after the thread has finished.
        vel_sleep_ms(100);
    }
    m_spawned = false;
    // Cleared only after the thread has ended, because run() reads m_env.
    m_env = nullptr;
    return VEL_ERR_SUCCESS;
}

// Success means the body was entered; it may have finished since, as the state stays at
// kBodyRunning. A timeout of 0 looks once without sleeping, and the timeout counts 1 ms sleeps, so
// the real wait can be somewhat longer.
vel_error_t Thread::waitUntilStarted(uint32_t timeoutMs) {
    if (!m_spawned) {
        return VEL_ERR_INVALIDSTATE;
    }
    for (uint32_t waited = 0;; waited += 1) {
        const uint32_t state = m_startState.load(std::memory_order_acquire);
        if (state == kBodyRunning) {
            return VEL_ERR_SUCCESS;
        }
        if (state == kEndedWithoutBody) {
            // The error is stored before this state is published with release order, so the
            // acquire load above guarantees that it is visible here.
            return m_startError.load(std::memory_order_acquire);
        }
        if (waited >= timeoutMs) {
            return VEL_ERR_TIMEDOUT;
        }
        vel_sleep_ms(1);
    }
}

vel_error_t Thread::setAffinity(int /*core*/) {
    logTo(m_env, VEL_LOGLEVEL_WARNING, "Binding threads to a CPU not currently supported\n");
    return VEL_ERR_NOTSUPPORTED;
}

vel_error_t Thread::getAffinity(std::vector<int>* /*cores*/) {
    logTo(m_env, VEL_LOGLEVEL_WARNING, "Binding threads to a CPU not currently supported\n");
    return VEL_ERR_NOTSUPPORTED;
}

void* Thread::sRun(void* self) {
    static_cast<Thread*>(self)->run();
    return nullptr;
}

void Thread::run() {
    // The wrapper's messages go to the thread's own logger: one thread per logger.
    _vel_log* log = m_env != nullptr ? m_env->log : nullptr;
    // Failing to set the fixed priority is not fatal; the time constraint is still tried.
    const vel_error_t fixed = m_policy->setFixedPriority();
    if (fixed != VEL_ERR_SUCCESS && log != nullptr) {
        vel_log(log, VEL_LOGLEVEL_WARNING, "Error setting audio timeshare: %d\n",
                static_cast<int>(fixed));
    }
    bool runBody = true;
    // A period of zero means no time constraint is requested, and the body runs at once.
    if (m_period != 0) {
        switch (applyTimeConstraint(*m_policy, m_period, log)) {
            case RealtimeOutcome::Applied:
                break;
            case RealtimeOutcome::TooShort:
                m_startError.store(VEL_ERR_INVALIDPARAMETER, std::memory_order_release);
                runBody = false;
                break;
            case RealtimeOutcome::Refused:
                // The policy decides what a refusal means: either the body runs at normal
                // priority, or the start fails with VEL_ERR_POLICY and the body is not called.
                if (m_policy->runsWithoutRealtime()) {
                    if (!g_saidNormalPriority.exchange(true) && log != nullptr) {
                        vel_log(log, VEL_LOGLEVEL_WARNING,
                                "%s: the system refuses every real-time policy: processing "
                                "threads run at normal priority\n",
                                "run");
                    }
                } else {
                    m_startError.store(VEL_ERR_POLICY, std::memory_order_release);
                    runBody = false;
                }
                break;
        }
    }
    if (runBody) {
        m_startState.store(kBodyRunning, std::memory_order_release);
        // The result is stored before m_running is cleared, so it is in place by the time the
        // owner sees the thread as stopped.
        m_result = m_body(*this);
    } else {
        m_startState.store(kEndedWithoutBody, std::memory_order_release);
    }
    // Last touch of this object: the owner may destroy it once it sees this.
    m_running.store(false, std::memory_order_release);
}

// The first step runs at once, and the stop request is looked at only between waits, so a stop can
// take about one interval plus a step to be noticed.
void runPacedLoop(Thread& thread, IPacedStep& step) {
    IRealtimePolicy& rt = thread.policy();
    // A tenth of the interval at entry, the least pause after each step; it is not recomputed if
    // the interval changes later.
    const uint64_t gap = rt.nanosecondsToAbsolute(uint64_t{step.intervalUs()} / 10 * kNsPerUs);
    uint64_t deadline = rt.now();
    while (!thread.stopRequested()) {
        step.step();
        const uint64_t interval = rt.nanosecondsToAbsolute(uint64_t{step.intervalUs()} * kNsPerUs);
        // Normally the next grid point wins: with a 1000 us interval and a grid point at 0, a step
        // ending at 300 waits until 1000. One ending at 2500 waits until 2600, and the grid
        // continues from there, so missed periods are dropped instead of being run in a burst.
        deadline = std::max(deadline + interval, rt.now() + gap);
        rt.waitUntil(deadline);
    }
}

}  // namespace Talvern
