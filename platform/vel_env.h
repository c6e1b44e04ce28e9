// The environment handed to every component: its logger, its event loop and
// a context pointer for its owner; also the platform start-up and shut-down
// hooks, the process-wide host-name override and the system's identity.
//
// Two kinds exist. The process-wide environment is one static record, set up
// by reference counting (vel_env_setup and friends) and released with
// vel_env_release. Local environments are allocated on demand, by
// vel_env_setup_local (freed by vel_env_release) or by vel_env_new (freed only
// by vel_env_delete).
//
// Ownership: an environment deletes only what its flags say it owns (its own
// logger with VEL_ENV_OWNS_LOG, its own loop with VEL_ENV_OWNS_EVENT_LOOP). A
// borrowed logger or loop must outlive the environment; its owner deletes it
// after releasing the environment.
//
// Threads: no locks. The process-wide record is set up and released by the
// program's main thread before and after its other threads run; the logger
// and loop keep the threading rules of their own modules.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/vel_error.h"
#include "platform/vel_event_loop.h"
#include "platform/vel_log.h"

typedef void (*vel_env_context_destructor)(void* context);

enum : uint32_t {
    VEL_ENV_LOCAL = 1,            // allocated; freed on release or delete
    VEL_ENV_OWNS_LOG = 2,         // deletes its logger
    VEL_ENV_OWNS_EVENT_LOOP = 4,  // deletes its event loop
    VEL_ENV_FROM_NEW = 8,         // made by vel_env_new: only vel_env_delete frees it
};

struct vel_env {
    void* context;
    vel_env_context_destructor context_destructor;  // called by release of a local environment
    _vel_log* log;                                  // may be null
    vel_event_loop* event_loop;                     // may be null
    int32_t refcount;
    uint32_t flags;  // VEL_ENV_*
};

// --- The process-wide environment ---------------------------------------------------------

// Forbids the process-wide environment for good; ALREADY once it has references.
vel_error_t vel_env_suppress_global_env();

// First reference: platform start-up and a new owned logger. POLICY when suppressed.
vel_error_t vel_env_setup(vel_env** out);
vel_error_t vel_env_setup_papi(vel_env** out);
// As vel_env_setup, with a new owned event loop on first reference; the last
// release deletes it with the logger.
vel_error_t vel_env_setup_all(vel_env** out);
// First reference only (INVALIDSTATE otherwise): a given logger and loop are
// borrowed; a null logger is replaced by a new owned one.
vel_error_t vel_env_setup_internal(vel_env** out, _vel_log* log, vel_event_loop* loop);
vel_env* vel_env_get();  // null while unset or suppressed
// Replaces the logger of the process-wide environment; the new one is borrowed.
vel_error_t vel_env_set_log(vel_env* env, _vel_log* log);

// --- Any environment ----------------------------------------------------------------------

// Drops a reference of the process-wide environment, or frees a local one with
// what it owns (calling the context destructor first). Refuses, with a line on
// standard error and INVALIDSTATE, an environment made by vel_env_new.
vel_error_t vel_env_release(vel_env* env);
vel_error_t vel_env_set_context(vel_env* env, void* context, vel_env_context_destructor destructor);
void* vel_env_get_context(const vel_env* env);

// --- Local environments -------------------------------------------------------------------

// A null logger or loop is replaced by a new owned one; given ones are borrowed.
vel_error_t vel_env_setup_local(vel_env** out, _vel_log* log, vel_event_loop* loop);
vel_error_t vel_env_setup_local_no_log(vel_env** out, vel_event_loop* loop);
// flags: VEL_ENV_OWNS_LOG and/or VEL_ENV_OWNS_EVENT_LOOP for a new logger and
// loop; other bits are ignored.
vel_error_t vel_env_new(uint32_t flags, vel_env** out);
// Frees a local environment with what it owns, without calling the context
// destructor; does nothing for the process-wide one.
vel_error_t vel_env_delete(vel_env* env);

// --- Host name ----------------------------------------------------------------------------

constexpr size_t VEL_ENV_HOSTNAME_SIZE = 256;

void vel_env_set_hostname(const char* name);  // null or empty clears the override
// The override (TRUNCATED when it did not fit) or the system host name.
vel_error_t vel_env_get_hostname(char* buf, size_t size);

// --- Platform -----------------------------------------------------------------------------

vel_error_t vel_platform_startup();
vel_error_t vel_platform_shutdown();
vel_error_t vel_sleep_ms(uint32_t milliseconds);
vel_error_t vel_yield();

// The running system's identity. INVALIDPARAMETER for a null buffer and
// whenever the text and its terminator do not fit (the text is then cut).
vel_error_t vel_os_get_vendor(char* buf, size_t size);
vel_error_t vel_os_get_name(char* buf, size_t size);
vel_error_t vel_os_get_version(char* buf, size_t size);  // "major.minor.patch"
