/*
 * Remembers one thread as the control thread and tells a caller whether it is running on it.
 * Marking stores the calling thread's id and then raises a flag; validation reads the flag first
 * and compares ids after that. The two atomics work as a pair without a lock, so their order and
 * memory ordering matter.
 */
#include "zaz_model/zaz_platform.h"

#include <new>

#include "platform/vel_log.h"
#include "zaz_model/zaz_device.h"

namespace {

_vel_log* owner_log(const zaz_platform* platform) {
    return platform->owner != nullptr ? platform->owner->log : nullptr;
}

const void* thread_id_ptr(pthread_t id) {
    return reinterpret_cast<const void*>(id);
}

}  // namespace

zaz_platform* zaz_platform_new(zaz_device* owner) {
    zaz_platform* platform = new (std::nothrow) zaz_platform;
    if (platform == nullptr) {
        return nullptr;
    }
    platform->owner = owner;
    platform->marked.store(false, std::memory_order_relaxed);
    // A placeholder id that validation does not look at while marked is false.
    platform->control_thread.store(pthread_t{}, std::memory_order_relaxed);
    return platform;
}

void zaz_platform_delete(zaz_platform* platform) {
    delete platform;
}

void zaz_platform_mark_control_thread(zaz_platform* platform) {
    if (platform == nullptr) {
        return;
    }
    pthread_t self = pthread_self();
    vel_log(owner_log(platform), VEL_LOGLEVEL_DEBUG, "%s: Marking thread %p as control\n",
            "zaz_platform_mark_control_thread", thread_id_ptr(self));
    // The id must be stored before the flag: the release store below publishes it to a validator
    // that sees marked as true.
    platform->control_thread.store(self, std::memory_order_relaxed);
    platform->marked.store(true, std::memory_order_release);
}

void zaz_platform_unmark_control_thread(zaz_platform* platform) {
    if (platform == nullptr) {
        return;
    }
    vel_log(owner_log(platform), VEL_LOGLEVEL_DEBUG, "%s: Unmarking thread %p as control\n",
            "zaz_platform_unmark_control_thread", thread_id_ptr(pthread_self()));
    // The old id stays in place; clearing the flag is enough to make validation fail.
    platform->marked.store(false, std::memory_order_release);
}

bool zaz_platform_validate_control_thread(const zaz_platform* platform) {
    if (platform == nullptr || !platform->marked.load(std::memory_order_acquire)) {
        return false;
    }
    return pthread_equal(platform->control_thread.load(std::memory_order_relaxed),
                         pthread_self()) != 0;
}
