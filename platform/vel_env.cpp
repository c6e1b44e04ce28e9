/*
 * Keeps one static process-wide environment under a reference count and makes heap-allocated local
 * ones, each carrying a logger, an event loop and a context pointer. The first process-wide set-up
 * runs the platform start-up and fills the static record. Later set-ups only count, and the last
 * release empties it for another cycle. Ownership bits in the flags decide what is deleted, so
 * each path that stores a logger or loop must set or clear the matching bit. Local environments
 * bypass the count and are freed by a single release or delete. Host name, sleep and yield helpers
 * stand apart from this state.
 */
#include "platform/vel_env.h"

#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>

#include "platform/vel_print.h"
#include "platform/vel_util.h"

namespace {

// The process-wide record, never allocated or freed. It must not carry VEL_ENV_LOCAL, since
// vel_env_release would then delete a static object.
vel_env g_env{};
// Nothing sets this back to false, so suppression lasts for the life of the process.
bool g_suppressed = false;
// An empty string means that no override is set.
char g_hostname[VEL_ENV_HOSTNAME_SIZE] = {};

bool is_global(const vel_env* env) {
    return env == &g_env;
}

// The first reference of the process-wide environment: start-up and an owned
// logger. Nothing is left made on failure.
vel_error_t first_reference() {
    // Runs at each first reference, so again after a full release and new set-up. The count is
    // left for the caller to raise.
    vel_platform_startup();
    _vel_log* log = vel_log_new();
    if (log == nullptr) {
        return VEL_ERR_NOMEMORY;
    }
    g_env.log = log;
    g_env.flags |= VEL_ENV_OWNS_LOG;
    return VEL_ERR_SUCCESS;
}

// Deletes what the flags claim and forgets the rest. Both pointers and both bits are cleared in
// any case, so a second call does nothing and a borrowed logger or loop is left to its owner.
void delete_owned(vel_env* env) {
    if ((env->flags & VEL_ENV_OWNS_EVENT_LOOP) && env->event_loop != nullptr) {
        vel_event_loop_delete(env->event_loop);
    }
    env->event_loop = nullptr;
    if ((env->flags & VEL_ENV_OWNS_LOG) && env->log != nullptr) {
        vel_log_delete(env->log);
    }
    env->log = nullptr;
    env->flags &= ~(VEL_ENV_OWNS_LOG | VEL_ENV_OWNS_EVENT_LOOP);
}

// Shared by both local set-ups. A given logger wins over with_log; with neither, the environment
// has no logger. A null loop is replaced by a new one in both cases. *out is written only on
// success, so a failed call leaves the caller's pointer as it was.
vel_error_t make_local(vel_env** out, uint32_t flags, bool with_log, _vel_log* log,
                       vel_event_loop* loop) {
    if (out == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    auto* env = new (std::nothrow) vel_env{};
    if (env == nullptr) {
        return VEL_ERR_NOMEMORY;
    }
    env->flags = flags;
    if (log != nullptr) {
        env->log = log;
    } else if (with_log) {
        env->log = vel_log_new();
        if (env->log == nullptr) {
            delete env;
            return VEL_ERR_NOMEMORY;
        }
        // Set only once the logger exists, so the failure path below deletes a logger made here
        // but not one passed in.
        env->flags |= VEL_ENV_OWNS_LOG;
    }
    if (loop != nullptr) {
        env->event_loop = loop;
    } else {
        vel_error_t err = vel_event_loop_new(&env->event_loop);
        if (err != VEL_ERR_SUCCESS) {
            // Cleared before the clean-up so that nothing the failed call may have left there is
            // kept; delete_owned then only has a logger to free.
            env->event_loop = nullptr;
            delete_owned(env);
            delete env;
            return err;
        }
        env->flags |= VEL_ENV_OWNS_EVENT_LOOP;
    }
    // Informational for a local environment: vel_env_release frees it at once without looking at
    // the count.
    env->refcount = 1;
    *out = env;
    return VEL_ERR_SUCCESS;
}

}  // namespace

// --- The process-wide environment ---------------------------------------------------------

vel_error_t vel_env_suppress_global_env() {
    // Has to come before the first set-up, or after the last release, because live holders would
    // otherwise find vel_env_get returning null.
    if (g_env.refcount > 0) {
        return VEL_ERR_ALREADY;
    }
    g_suppressed = true;
    return VEL_ERR_SUCCESS;
}

// Suppression is tested before the argument, so a null out still gives POLICY then. Each success
// must be paired with one vel_env_release.
vel_error_t vel_env_setup(vel_env** out) {
    if (g_suppressed) {
        return VEL_ERR_POLICY;
    }
    if (out == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    if (g_env.refcount == 0) {
        vel_error_t err = first_reference();
        if (err != VEL_ERR_SUCCESS) {
            return err;
        }
    }
    ++g_env.refcount;
    *out = &g_env;
    return VEL_ERR_SUCCESS;
}

vel_error_t vel_env_setup_papi(vel_env** out) {
    return vel_env_setup(out);
}

// The loop is made only when the count is zero. If vel_env_setup came first, this call just adds a
// reference and event_loop stays as it was, possibly null.
vel_error_t vel_env_setup_all(vel_env** out) {
    if (g_suppressed) {
        return VEL_ERR_POLICY;
    }
    if (out == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    if (g_env.refcount == 0) {
        vel_error_t err = first_reference();
        if (err != VEL_ERR_SUCCESS) {
            return err;
        }
        vel_event_loop* loop = nullptr;
        err = vel_event_loop_new(&loop);
        if (err != VEL_ERR_SUCCESS) {
            // Undoes first_reference. The count is still zero here, so no release would ever come
            // to free the logger.
            vel_log_delete(g_env.log);
            g_env.log = nullptr;
            g_env.flags &= ~VEL_ENV_OWNS_LOG;
            return err;
        }
        g_env.event_loop = loop;
        g_env.flags |= VEL_ENV_OWNS_EVENT_LOOP;
    }
    ++g_env.refcount;
    *out = &g_env;
    return VEL_ERR_SUCCESS;
}

// Unlike the local set-ups, a null loop is not replaced: the environment simply has none. out may
// be null here, as the record can also be reached through vel_env_get.
vel_error_t vel_env_setup_internal(vel_env** out, _vel_log* log, vel_event_loop* loop) {
    if (g_suppressed) {
        return VEL_ERR_POLICY;
    }
    if (g_env.refcount != 0) {
        return VEL_ERR_INVALIDSTATE;
    }
    vel_platform_startup();
    if (log != nullptr) {
        g_env.log = log;
        g_env.flags &= ~VEL_ENV_OWNS_LOG;
    } else {
        g_env.log = vel_log_new();
        if (g_env.log == nullptr) {
            return VEL_ERR_NOMEMORY;
        }
        g_env.flags |= VEL_ENV_OWNS_LOG;
    }
    g_env.event_loop = loop;
    // The loop is borrowed, so the last release must not delete it.
    g_env.flags &= ~VEL_ENV_OWNS_EVENT_LOOP;
    g_env.refcount = 1;
    if (out != nullptr) {
        *out = &g_env;
    }
    return VEL_ERR_SUCCESS;
}

// Adds no reference, so the result must not be released on its own account and is good only while
// some other holder keeps the count above zero.
vel_env* vel_env_get() {
    return g_env.refcount > 0 && !g_suppressed ? &g_env : nullptr;
}

vel_error_t vel_env_set_log(vel_env* env, _vel_log* log) {
    if (g_suppressed) {
        return VEL_ERR_POLICY;
    }
    if (env == nullptr || log == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    // The comparison with log matters: passing the current owned logger must not delete it. Its
    // ownership then moves to the caller, as the flag is cleared below.
    if ((env->flags & VEL_ENV_OWNS_LOG) && env->log != nullptr && env->log != log) {
        vel_log_delete(env->log);
    }
    env->flags &= ~VEL_ENV_OWNS_LOG;
    env->log = log;
    return VEL_ERR_SUCCESS;
}

// --- Any environment ----------------------------------------------------------------------

vel_error_t vel_env_release(vel_env* env) {
    if (env == nullptr) {
        return VEL_ERR_SUCCESS;
    }
    // Must come before the VEL_ENV_LOCAL test, because vel_env_new sets both bits and its
    // environments would otherwise be freed here.
    if (env->flags & VEL_ENV_FROM_NEW) {
        vel_print(VEL_PRINT_STDERR, "Error: This env cannot be cleaned up using vel_env_release!\n");
        return VEL_ERR_INVALIDSTATE;
    }
    if (env->flags & VEL_ENV_LOCAL) {
        // The destructor runs while the logger and loop still exist. It is skipped for a null
        // context.
        if (env->context != nullptr && env->context_destructor != nullptr) {
            env->context_destructor(env->context);
            env->context = nullptr;
            env->context_destructor = nullptr;
        }
        delete_owned(env);
        delete env;
        return VEL_ERR_SUCCESS;
    }
    if (!is_global(env) || env->refcount <= 0) {
        return VEL_ERR_INVALIDSTATE;  // never below zero
    }
    // With a count of 2, the first release leaves 1 and touches nothing else; the second reaches 0
    // and tears the record down.
    if (--env->refcount == 0) {
        if ((env->flags & VEL_ENV_OWNS_LOG) && env->log != nullptr) {
            vel_log_delete(env->log);
        }
        env->log = nullptr;
        env->flags &= ~VEL_ENV_OWNS_LOG;
        // Nobody holds the environment any more, so nobody can still be using
        // the loop it made; keeping it would leak it across set-up cycles.
        if ((env->flags & VEL_ENV_OWNS_EVENT_LOOP) && env->event_loop != nullptr) {
            vel_event_loop_delete(env->event_loop);
        }
        env->event_loop = nullptr;
        env->flags &= ~VEL_ENV_OWNS_EVENT_LOOP;
        vel_platform_shutdown();
    }
    return VEL_ERR_SUCCESS;
}

// A context already stored is overwritten without its destructor being called, so the caller deals
// with the old one first.
vel_error_t vel_env_set_context(vel_env* env, void* context,
                                vel_env_context_destructor destructor) {
    if (env == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    env->context = context;
    env->context_destructor = destructor;
    return VEL_ERR_SUCCESS;
}

void* vel_env_get_context(const vel_env* env) {
    return env != nullptr ? env->context : nullptr;
}

// --- Local environments -------------------------------------------------------------------

vel_error_t vel_env_setup_local(vel_env** out, _vel_log* log, vel_event_loop* loop) {
    return make_local(out, VEL_ENV_LOCAL, true, log, loop);
}

vel_error_t vel_env_setup_local_no_log(vel_env** out, vel_event_loop* loop) {
    return make_local(out, VEL_ENV_LOCAL, false, nullptr, loop);
}

// Builds an environment with only what the flags ask for; without the loop bit event_loop stays
// null. Any failure to make the loop is reported as NOMEMORY, whatever code the loop returned.
vel_error_t vel_env_new(uint32_t flags, vel_env** out) {
    if (out == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    auto* env = new (std::nothrow) vel_env{};
    if (env == nullptr) {
        return VEL_ERR_NOMEMORY;
    }
    env->flags = VEL_ENV_LOCAL | VEL_ENV_FROM_NEW;
    env->refcount = 1;
    if (flags & VEL_ENV_OWNS_LOG) {
        env->log = vel_log_new();
        if (env->log == nullptr) {
            delete env;
            return VEL_ERR_NOMEMORY;
        }
        env->flags |= VEL_ENV_OWNS_LOG;
    }
    if (flags & VEL_ENV_OWNS_EVENT_LOOP) {
        if (vel_event_loop_new(&env->event_loop) != VEL_ERR_SUCCESS) {
            env->event_loop = nullptr;
            delete_owned(env);
            delete env;
            return VEL_ERR_NOMEMORY;
        }
        env->flags |= VEL_ENV_OWNS_EVENT_LOOP;
    }
    *out = env;
    return VEL_ERR_SUCCESS;
}

// Also accepts an environment from vel_env_setup_local, but then its context destructor does not
// run. SUCCESS is returned even when nothing was freed.
vel_error_t vel_env_delete(vel_env* env) {
    if (env == nullptr || !(env->flags & VEL_ENV_LOCAL) || is_global(env)) {
        return VEL_ERR_SUCCESS;
    }
    delete_owned(env);
    delete env;
    return VEL_ERR_SUCCESS;
}

// --- Host name ----------------------------------------------------------------------------

void vel_env_set_hostname(const char* name) {
    vel_strlcpy(g_hostname, name != nullptr ? name : "", sizeof g_hostname);
}

vel_error_t vel_env_get_hostname(char* buf, size_t size) {
    if (buf == nullptr || size == 0) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    if (g_hostname[0] != '\0') {
        // The copy reports the full length of the name, so a 10-character override in a 10-byte
        // buffer gives 10 >= 10: TRUNCATED, with 9 characters kept.
        return vel_strlcpy(buf, g_hostname, size) >= size ? VEL_ERR_TRUNCATED : VEL_ERR_SUCCESS;
    }
    // Leaves an empty string if gethostname fails without writing, since its result is not
    // checked.
    buf[0] = '\0';
    gethostname(buf, size);
    buf[size - 1] = '\0';  // gethostname need not terminate a cut name
    return VEL_ERR_SUCCESS;
}

// --- Platform -----------------------------------------------------------------------------

vel_error_t vel_platform_startup() {
    vel_random32_init();
    return VEL_ERR_SUCCESS;
}

vel_error_t vel_platform_shutdown() {
    return VEL_ERR_SUCCESS;
}

// Splits the time because nanosleep wants fewer than 1,000,000,000 nanoseconds: 2500 ms becomes 2
// s and 500,000,000 ns.
vel_error_t vel_sleep_ms(uint32_t milliseconds) {
    // nanosleep rather than usleep: usleep may refuse a second or more.
    timespec rest{static_cast<time_t>(milliseconds / 1000),
                  static_cast<long>(milliseconds % 1000) * 1000000L};
    // A signal cuts the sleep short and nanosleep writes the time left into rest, so the loop
    // resumes with the remainder instead of starting over.
    while (nanosleep(&rest, &rest) != 0 && errno == EINTR) {
    }
    return VEL_ERR_SUCCESS;
}

// Gives the processor to another runnable thread, if there is one; it promises no minimum pause.
vel_error_t vel_yield() {
    return sched_yield() == 0 ? VEL_ERR_SUCCESS : VEL_ERR_SYSTEM;
}
