/*
 * Lets an outer wait loop drive an environment's event loop in two halves: export what to wait
 * for, then process what became ready. The exports read the loop's registrations and compute a
 * timeout, as fd sets or a merged pollfd list. The processing calls share one shape: enter claims
 * the runtime, ready descriptors are dispatched, socket processing is marked done, and common_tail
 * runs post-processing and timers and releases the claim. One growable descriptor array serves
 * both the pollfd export and pollfd processing, so calls on one runtime must not overlap.
 */
#include "platform/vel_runtime.h"

#include <algorithm>
#include <cstdlib>
#include <new>

struct pelix_runtime {
    vel_env* env;
    vel_event_loop* loop;
    // Nonzero from a successful enter until the pass ends. Each exit after enter has to clear it,
    // or later processing calls would keep returning INVALIDSTATE.
    int processing;
    // Starts at 0 through calloc, so a registered change function stays silent until the event is
    // enabled.
    int change_enabled;
    pelix_runtime_change_fn change_fn;
    void* change_context;
    // Tells pelix_runtime_delete whether the loop still holds a pointer to this runtime.
    bool installed_changed_callback;
    // Counted in descriptors, not bytes. It grows but does not shrink.
    uint64_t cache_capacity;
    // Scratch space, overwritten from its start for each event type; nothing in it is meant to
    // outlast a call.
    int* cache;
};

namespace {

// The index links three parallel arrays: k_types, k_bits and the local sets arrays below.
// Reordering one means reordering the others.
constexpr vel_socket_event_type k_types[VEL_SOCKET_EVENT_TYPE_COUNT] = {
    VEL_SOCKET_EVENT_READ, VEL_SOCKET_EVENT_WRITE, VEL_SOCKET_EVENT_EXCEPTION};
constexpr short k_bits[VEL_SOCKET_EVENT_TYPE_COUNT] = {PELIX_POLL_READ, PELIX_POLL_WRITE,
                                                       PELIX_POLL_EXCEPTION};
// Smallest size used when a call grows the cache by itself: 5 descriptors give max(10, 32) = 32,
// while 40 give 80.
constexpr uint64_t k_min_cache = 32;

// The enabled flag is tested when the change happens. A change that arrives while disabled is
// dropped here and not replayed on enabling.
void on_loop_changed(vel_event_loop*, void* user, uint32_t bits) {
    auto* rt = static_cast<pelix_runtime*>(user);
    if (rt->change_enabled && rt->change_fn != nullptr) {
        rt->change_fn(rt, rt->change_context, bits);
    }
}

vel_error_t grow_cache(pelix_runtime* rt, uint64_t n) {
    if (n <= rt->cache_capacity) {
        return VEL_ERR_SUCCESS;
    }
    // The result goes to a separate pointer because a failed realloc leaves the old block valid;
    // cache and capacity then still match.
    int* bigger = static_cast<int*>(std::realloc(rt->cache, n * sizeof(int)));
    if (bigger == nullptr) {
        return VEL_ERR_NOMEMORY;
    }
    rt->cache = bigger;
    rt->cache_capacity = n;
    return VEL_ERR_SUCCESS;
}

// Starts with a limit of now plus the maximum wait, lets the loop adjust it, and returns the
// distance from now. With now at 100 s, an untouched limit gives 60 s, a limit moved to 103 s
// gives 3 s, and one already past gives zero, so the outer wait does not block.
vel_error_t compute_timeout(vel_event_loop* loop, vel_utime* timeout) {
    vel_utime now;
    vel_error_t err = vel_utime_get_for_timing(&now);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    vel_utime limit = vel_utime_add(now, vel_utime{PELIX_RUNTIME_MAX_TIMEOUT_SECONDS, 0});
    err = vel_event_loop_update_limit(loop, &limit);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    vel_utime left = vel_utime_sub(limit, now);
    *timeout = left.seconds < 0 || vel_utime_is_zero(left) ? vel_utime{0, 0} : left;
    return VEL_ERR_SUCCESS;
}

// Claims the runtime for one processing pass. A processing call made from a loop callback finds
// the flag set and is refused. On failure the flag is left as it was, so callers return at once
// without clearing it.
vel_error_t enter(pelix_runtime* rt) {
    if (rt == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    if (rt->processing || rt->loop == nullptr) {
        return VEL_ERR_INVALIDSTATE;
    }
    rt->processing = 1;
    return VEL_ERR_SUCCESS;
}

vel_error_t common_tail(pelix_runtime* rt) {
    vel_error_t err = vel_event_loop_postprocess_now(rt->loop, nullptr);
    if (err == VEL_ERR_SUCCESS) {
        vel_utime now;
        // The clock is read after the first post-processing round, so timers that came due during
        // it are seen as due.
        err = vel_utime_get_for_timing(&now);
        if (err == VEL_ERR_SUCCESS) {
            err = vel_event_loop_process_timers_and_polls(rt->loop, &now, nullptr);
        }
    }
    if (err == VEL_ERR_SUCCESS) {
        // The second round handles what timers and poll events left for post-processing, without
        // waiting for another pass.
        err = vel_event_loop_postprocess_now(rt->loop, nullptr);
    }
    rt->processing = 0;
    return err;
}

}  // namespace

vel_error_t pelix_runtime_new(vel_env* env, pelix_runtime** out) {
    if (env == nullptr || out == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    *out = nullptr;
    // Zeroed memory is the starting state: no callback, change event off, empty cache. Allocating
    // before the loop is made means that running out of memory here leaves the environment
    // untouched.
    auto* rt = static_cast<pelix_runtime*>(std::calloc(1, sizeof(pelix_runtime)));
    if (rt == nullptr) {
        return VEL_ERR_NOMEMORY;
    }
    if (env->event_loop == nullptr) {
        vel_event_loop* loop = nullptr;
        vel_error_t err = vel_event_loop_new(&loop);
        if (err != VEL_ERR_SUCCESS) {
            std::free(rt);
            return err;
        }
        env->event_loop = loop;
        // Marks the environment as the loop's owner, which is why deleting the runtime leaves the
        // loop alone. A later runtime on the same environment finds this loop and shares it.
        env->flags |= VEL_ENV_OWNS_EVENT_LOOP;
    }
    rt->env = env;
    rt->loop = env->event_loop;
    *out = rt;
    return VEL_ERR_SUCCESS;
}

vel_error_t pelix_runtime_delete(pelix_runtime* runtime) {
    if (runtime == nullptr) {
        return VEL_ERR_NOTINITIALISED;
    }
    // The loop holds this runtime as its callback argument, so the hook has to go before the
    // memory does. The loop must therefore still exist when a runtime with a callback is deleted.
    if (runtime->installed_changed_callback && runtime->loop != nullptr) {
        vel_event_loop_set_changed_callback(runtime->loop, nullptr, nullptr, 0);
    }
    std::free(runtime->cache);
    std::free(runtime);
    return VEL_ERR_SUCCESS;
}

vel_event_loop* pelix_runtime_get_events(const pelix_runtime* runtime) {
    return runtime != nullptr ? runtime->loop : nullptr;
}

vel_error_t pelix_runtime_set_async_change_event(pelix_runtime* runtime, pelix_runtime_change_fn fn,
                                                 void* context) {
    if (runtime == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    // Both are stored before the hook is installed, so a change reported right away finds the
    // matching function and context.
    runtime->change_fn = fn;
    runtime->change_context = context;
    if (fn != nullptr) {
        vel_event_loop_set_changed_callback(
            runtime->loop, on_loop_changed, runtime,
            VEL_EVENT_LOOP_CHANGED_SOCKETS | VEL_EVENT_LOOP_CHANGED_TIMERS);
        runtime->installed_changed_callback = true;
    } else {
        vel_event_loop_set_changed_callback(runtime->loop, nullptr, nullptr, 0);
        runtime->installed_changed_callback = false;
    }
    return VEL_ERR_SUCCESS;
}

vel_error_t pelix_runtime_enable_async_change_event(pelix_runtime* runtime, int on) {
    if (runtime == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    runtime->change_enabled = on != 0;
    return VEL_ERR_SUCCESS;
}

bool pelix_runtime_sockets_have_changed(pelix_runtime* runtime) {
    if (runtime == nullptr || runtime->loop == nullptr) {
        return false;
    }
    return vel_event_loop_sockets_have_changed(runtime->loop) != 0;
}

// Counts registrations, not distinct descriptors: one descriptor registered for read and write
// counts as 2. That makes it a sufficient number of free entries for a pollfd export, which merges
// them.
uint32_t pelix_runtime_num_sockets(pelix_runtime* runtime) {
    if (runtime == nullptr || runtime->loop == nullptr) {
        return 0;
    }
    uint32_t n = 0;
    for (vel_socket_event_type type : k_types) {
        n += vel_event_loop_sockets__num_for_event(runtime->loop, type);
    }
    return n;
}

vel_error_t pelix_runtime_preallocate_socket_cache(pelix_runtime* runtime, uint64_t n) {
    if (runtime == nullptr || n == 0) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    if (runtime->cache_capacity >= n) {
        return VEL_ERR_DONE;
    }
    return grow_cache(runtime, n);
}

vel_error_t pelix_runtime_get_sockets_and_timeout(pelix_runtime* runtime, pelix_sockets* sockets,
                                                  vel_utime* timeout) {
    if (runtime == nullptr || runtime->loop == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    // Keeps the first error but carries on, so the remaining sets and the timeout are still filled
    // in.
    vel_error_t first = VEL_ERR_SUCCESS;
    if (sockets != nullptr) {
        fd_set* sets[VEL_SOCKET_EVENT_TYPE_COUNT] = {&sockets->read, &sockets->write,
                                                     &sockets->exception};
        for (int i = 0; i < VEL_SOCKET_EVENT_TYPE_COUNT; ++i) {
            vel_error_t err = vel_event_loop_sockets_get(runtime->loop, k_types[i],
                                                         vel_fdset_ref{&sockets->count, sets[i]});
            if (first == VEL_ERR_SUCCESS) {
                first = err;
            }
        }
    }
    if (timeout != nullptr) {
        vel_error_t err = compute_timeout(runtime->loop, timeout);
        if (first == VEL_ERR_SUCCESS) {
            first = err;
        }
    }
    return first;
}

vel_error_t pelix_runtime_get_pollfds_and_timeout(pelix_runtime* runtime, pelix_pollfd_list* list,
                                                  vel_utime* timeout) {
    if (runtime == nullptr || runtime->loop == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    if (list != nullptr) {
        uint32_t counts[VEL_SOCKET_EVENT_TYPE_COUNT];
        uint32_t largest = 0;
        for (int i = 0; i < VEL_SOCKET_EVENT_TYPE_COUNT; ++i) {
            counts[i] = vel_event_loop_sockets__num_for_event(runtime->loop, k_types[i]);
            // The cache is reused for each type in turn, so it must hold the largest single type,
            // not the sum of all three.
            largest = std::max(largest, counts[i]);
        }
        if (largest > runtime->cache_capacity &&
            grow_cache(runtime, std::max<uint64_t>(2ull * largest, k_min_cache)) !=
                VEL_ERR_SUCCESS) {
            return VEL_ERR_NOMEMORY;
        }
        for (int i = 0; i < VEL_SOCKET_EVENT_TYPE_COUNT; ++i) {
            if (counts[i] == 0) {
                continue;
            }
            // On input n is the room in the cache; after the call it is the number of descriptors
            // to read.
            uint32_t n =
                static_cast<uint32_t>(std::min<uint64_t>(runtime->cache_capacity, UINT32_MAX));
            vel_error_t err = vel_event_loop_sockets__get_for_event(runtime->loop, k_types[i],
                                                                    runtime->cache, &n);
            // A truncated answer is still usable: the descriptors that fitted are exported.
            if (err != VEL_ERR_SUCCESS && err != VEL_ERR_TRUNCATED) {
                return err;
            }
            n = static_cast<uint32_t>(std::min<uint64_t>(n, runtime->cache_capacity));
            for (uint32_t k = 0; k < n; ++k) {
                int fd = runtime->cache[k];
                bool merged = false;
                // The list is not reset, so entries the caller added earlier stay and are merged
                // into. Descriptor 7 registered for read and write ends as one entry with POLLIN
                // and POLLOUT.
                for (uint64_t e = 0; e < list->count; ++e) {
                    if (list->entries[e].fd == fd) {
                        list->entries[e].events =
                            static_cast<short>(list->entries[e].events | k_bits[i]);
                        merged = true;
                        break;
                    }
                }
                if (!merged && list->count < list->capacity) {
                    list->entries[list->count++] = pollfd{fd, k_bits[i], 0};
                }
            }
        }
    }
    if (timeout != nullptr) {
        return compute_timeout(runtime->loop, timeout);
    }
    return VEL_ERR_SUCCESS;
}

vel_error_t pelix_runtime_process_with_sockets(pelix_runtime* runtime, pelix_sockets* ready) {
    vel_error_t err = enter(runtime);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    if (ready != nullptr) {
        fd_set* sets[VEL_SOCKET_EVENT_TYPE_COUNT] = {&ready->read, &ready->write,
                                                     &ready->exception};
        for (int i = 0; i < VEL_SOCKET_EVENT_TYPE_COUNT && err == VEL_ERR_SUCCESS; ++i) {
            err = vel_event_loop_process_socket_fds(runtime->loop, k_types[i],
                                                    vel_fdset_ref{&ready->count, sets[i]}, nullptr);
        }
    }
    // Runs even when a dispatch failed, so the loop's socket phase is closed in both cases; the
    // earlier error is the one returned.
    vel_error_t done = vel_event_loop_process_sockets_done(runtime->loop);
    if (err == VEL_ERR_SUCCESS) {
        err = done;
    }
    if (err != VEL_ERR_SUCCESS) {
        runtime->processing = 0;
        return err;
    }
    return common_tail(runtime);
}

vel_error_t pelix_runtime_process_pollfds(pelix_runtime* runtime, const pelix_pollfd_list* list) {
    vel_error_t err = enter(runtime);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    // An entry contributes at most one descriptor per type, so room for the whole list is enough
    // for each round below.
    if (list != nullptr && list->count > runtime->cache_capacity &&
        grow_cache(runtime, std::max<uint64_t>(2 * list->count, k_min_cache)) != VEL_ERR_SUCCESS) {
        vel_event_loop_process_sockets_done(runtime->loop);
        runtime->processing = 0;
        return VEL_ERR_NOMEMORY;
    }
    for (int i = 0; i < VEL_SOCKET_EVENT_TYPE_COUNT && err == VEL_ERR_SUCCESS; ++i) {
        short wanted = k_bits[i];
        if (k_types[i] != VEL_SOCKET_EVENT_EXCEPTION) {
            // An entry with just POLLHUP is passed on for read and write but not for exception,
            // while POLLERR reaches all three types.
            wanted = static_cast<short>(wanted | PELIX_POLL_ERROR_CONDITIONS);
        }
        uint32_t n = 0;
        // With a null list n stays 0, and the loop is still called for each type with nothing
        // ready.
        for (uint64_t e = 0; list != nullptr && e < list->count; ++e) {
            if (list->entries[e].revents & wanted) {
                runtime->cache[n++] = list->entries[e].fd;
            }
        }
        err = vel_event_loop_sockets__process_for_sockets(runtime->loop, k_types[i], runtime->cache,
                                                          n, nullptr);
    }
    vel_error_t done = vel_event_loop_process_sockets_done(runtime->loop);
    if (err == VEL_ERR_SUCCESS) {
        err = done;
    }
    if (err != VEL_ERR_SUCCESS) {
        runtime->processing = 0;
        return err;
    }
    return common_tail(runtime);
}

vel_error_t pelix_runtime_process(pelix_runtime* runtime) {
    vel_error_t err = enter(runtime);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    err = vel_event_loop_process_sockets(runtime->loop, nullptr);
    if (err != VEL_ERR_SUCCESS) {
        runtime->processing = 0;
        return err;
    }
    return common_tail(runtime);
}

// Appends without looking for duplicates, unlike the export. A full list is left unchanged and
// gives NOMEMORY.
vel_error_t pelix_pollfd_list_add_socket(pelix_pollfd_list* list, int descriptor, short events) {
    if (list == nullptr || descriptor < 0) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    if (list->count >= list->capacity) {
        return VEL_ERR_NOMEMORY;
    }
    list->entries[list->count++] = pollfd{descriptor, events, 0};
    return VEL_ERR_SUCCESS;
}
