// The device model's thread-role record: which thread is the control thread.
//
// The device creates one record and owns it; the record logs to the owning
// device's logger. Marking and unmarking happen on the thread concerned;
// validation answers whether the calling thread is the marked one and may be
// called from any thread.
#pragma once

#include <atomic>
#include <pthread.h>

struct zaz_device;

struct zaz_platform {
    zaz_device* owner;
    // Written by mark and unmark; read by validate on any thread.
    std::atomic<bool> marked;
    std::atomic<pthread_t> control_thread;
};

zaz_platform* zaz_platform_new(zaz_device* owner);  // null when memory runs out
void zaz_platform_delete(zaz_platform* platform);
void zaz_platform_mark_control_thread(zaz_platform* platform);
void zaz_platform_unmark_control_thread(zaz_platform* platform);
bool zaz_platform_validate_control_thread(const zaz_platform* platform);
