// The Linux real-time layer of the processing threads. A port replaces this
// file only.
//
// Absolute time is CLOCK_MONOTONIC in nanoseconds, so the absolute-time unit
// is the nanosecond. The time constraint becomes SCHED_DEADLINE (runtime =
// computation, deadline = period), or SCHED_FIFO where the kernel refuses
// that; the fixed-priority switch has no Linux counterpart.
#include <cerrno>
#include <ctime>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "talvern/zaz/zaz_thread.h"

namespace Talvern {

namespace {

#ifndef SCHED_DEADLINE
#define SCHED_DEADLINE 6
#endif

// The kernel's sched_attr (not in every C library's headers).
struct LinuxSchedAttr {
    uint32_t size;
    uint32_t sched_policy;
    uint64_t sched_flags;
    int32_t sched_nice;
    uint32_t sched_priority;
    uint64_t sched_runtime;
    uint64_t sched_deadline;
    uint64_t sched_period;
};

// Below the kernel's own threads (which run at 99), above everything a
// desktop starts at real-time priority by default.
constexpr int kFifoPriority = 80;

class LinuxRealtimePolicy final : public IRealtimePolicy {
  public:
    vel_error_t setFixedPriority() override { return VEL_ERR_SUCCESS; }

    vel_error_t setTimeConstraint(const RealtimeConstraint& c) override {
#ifdef SYS_sched_setattr
        LinuxSchedAttr attr{};
        attr.size = sizeof(attr);
        attr.sched_policy = SCHED_DEADLINE;
        attr.sched_runtime = c.computation;
        // Not the constraint: the loop paces itself on its own grid, so it
        // often wakes after a shorter kernel deadline but before the kernel's
        // next period, and the kernel then throttles it until that period
        // starts: a second timer and switch in most periods, and a step up to
        // a tenth of the period late. The bandwidth the kernel admits is
        // runtime over period either way.
        attr.sched_deadline = c.period;
        attr.sched_period = c.period;
        if (syscall(SYS_sched_setattr, 0, &attr, 0U) == 0) {
            return VEL_ERR_SUCCESS;
        }
#endif
        sched_param param{};
        param.sched_priority = kFifoPriority;
        const int max = sched_get_priority_max(SCHED_FIFO);
        if (max > 0 && param.sched_priority > max) {
            param.sched_priority = max;
        }
        const int rc = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
        return rc == 0 ? VEL_ERR_SUCCESS : vel_error_from_system_error(rc);
    }

    bool runsWithoutRealtime() const override {
        return true;
    }

    uint64_t nanosecondsToAbsolute(uint64_t nanoseconds) const override {
        return nanoseconds;
    }

    uint64_t now() override {
        timespec ts{};
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return static_cast<uint64_t>(ts.tv_sec) * 1000000000ULL + static_cast<uint64_t>(ts.tv_nsec);
    }

    void waitUntil(uint64_t deadline) override {
        timespec ts{};
        ts.tv_sec = static_cast<time_t>(deadline / 1000000000ULL);
        ts.tv_nsec = static_cast<long>(deadline % 1000000000ULL);
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
        }
    }
};

}  // namespace

IRealtimePolicy& linuxRealtimePolicy() {
    static LinuxRealtimePolicy policy;
    return policy;
}

}  // namespace Talvern
