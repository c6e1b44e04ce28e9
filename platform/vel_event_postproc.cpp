// Post-processing: callbacks queued for the end of an iteration. Two arrays
// take turns, so that a callback queued while a batch runs lands in the other
// array and runs in the next iteration, and no entry needs an allocation once
// the arrays have grown.
#include <cstdlib>
#include <cstring>

#include "platform/vel_event_loop_internal.h"

namespace {

// Handles carry the index in 31 bits; stay well below that.
constexpr uint32_t kMaxCapacity = 1u << 30;

bool torn_down(const vel_event_postproc_queue* q) {
    return q->current == nullptr || q->current->capacity == 0;
}

uint32_t handle_for(const vel_event_postproc_queue* q, const vel_postproc_array* array,
                    uint32_t index) {
    return (index + 1) | (array == &q->b ? VEL_POSTPROC_HANDLE_IN_B : 0);
}

vel_error_t make_room(vel_event_postproc_queue* q, vel_postproc_array* array) {
    if (array->entries == nullptr) {
        uint32_t capacity = q->a.capacity > q->b.capacity ? q->a.capacity : q->b.capacity;
        auto* entries =
            static_cast<vel_postproc_entry*>(calloc(capacity, sizeof(vel_postproc_entry)));
        if (entries == nullptr) {
            return VEL_ERR_NOMEMORY;
        }
        array->entries = entries;
        array->capacity = capacity;
        return VEL_ERR_SUCCESS;
    }
    if (array->count < array->capacity) {
        return VEL_ERR_SUCCESS;
    }
    if (array->capacity >= kMaxCapacity) {
        return VEL_ERR_NOMEMORY;
    }
    uint32_t capacity = array->capacity * 2;
    auto* entries = static_cast<vel_postproc_entry*>(
        realloc(array->entries, static_cast<size_t>(capacity) * sizeof(vel_postproc_entry)));
    if (entries == nullptr) {
        return VEL_ERR_NOMEMORY;
    }
    memset(entries + array->capacity, 0,
           static_cast<size_t>(capacity - array->capacity) * sizeof(vel_postproc_entry));
    array->entries = entries;
    array->capacity = capacity;
    return VEL_ERR_SUCCESS;
}

}  // namespace

vel_error_t vel_event_postproc_init(vel_event_postproc_queue* queue, vel_event_loop* loop) {
    if (queue == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    *queue = vel_event_postproc_queue{};
    queue->loop = loop;
    queue->a.capacity = VEL_POSTPROC_INITIAL_CAPACITY;
    queue->b.capacity = VEL_POSTPROC_INITIAL_CAPACITY;
    queue->current = &queue->a;
    queue->other = &queue->b;
    return VEL_ERR_SUCCESS;
}

void vel_event_postproc_uninit(vel_event_postproc_queue* queue) {
    if (queue == nullptr || queue->current == nullptr) {
        return;
    }
    vel_event_postproc_process_with_cause(queue, VEL_EVENT_CAUSE_TEARDOWN, nullptr);
    // Whatever the teardown callbacks queued is dropped with the arrays.
    free(queue->a.entries);
    free(queue->b.entries);
    queue->a = vel_postproc_array{};
    queue->b = vel_postproc_array{};
}

vel_error_t vel_event_postproc_add(vel_event_postproc_queue* queue, uint32_t* out_handle,
                                   vel_postproc_fn fn, void* user) {
    if (out_handle != nullptr) {
        *out_handle = 0;
    }
    if (queue == nullptr || fn == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    if (torn_down(queue)) {
        return VEL_ERR_NOTINITIALISED;
    }
    vel_postproc_array* array = queue->current;
    vel_error_t err = make_room(queue, array);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    uint32_t index = array->count++;
    array->entries[index] = vel_postproc_entry{fn, user};
    if (out_handle != nullptr) {
        *out_handle = handle_for(queue, array, index);
    }
    return VEL_ERR_SUCCESS;
}

vel_error_t vel_event_postproc_remove(vel_event_postproc_queue* queue, uint32_t handle,
                                      vel_postproc_fn fn, void* user) {
    if (queue == nullptr || fn == nullptr || handle == 0) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    if (torn_down(queue)) {
        return VEL_ERR_NOTINITIALISED;
    }
    vel_postproc_array* array = (handle & VEL_POSTPROC_HANDLE_IN_B) ? &queue->b : &queue->a;
    uint32_t index = handle & VEL_POSTPROC_HANDLE_INDEX_MASK;
    if (index == 0 || index - 1 >= array->count) {
        return VEL_ERR_NOTFOUND;
    }
    vel_postproc_entry& e = array->entries[index - 1];
    // A stale handle whose slot now holds another callback must not cancel it.
    if (e.fn != fn || e.user != user) {
        return VEL_ERR_NOTFOUND;
    }
    e.fn = nullptr;
    return VEL_ERR_SUCCESS;
}

vel_error_t vel_event_postproc_process(vel_event_postproc_queue* queue, int32_t* count) {
    return vel_event_postproc_process_with_cause(queue, VEL_EVENT_CAUSE_RUN, count);
}

vel_error_t vel_event_postproc_process_with_cause(vel_event_postproc_queue* queue, int cause,
                                                  int32_t* count) {
    if (count != nullptr) {
        *count = 0;
    }
    if (queue == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    if (queue->current == nullptr) {
        return VEL_ERR_NOTINITIALISED;
    }
    // A callback that ran the queue again would swap the arrays under the
    // running batch and could move its storage.
    if (queue->running) {
        return VEL_ERR_INVALIDSTATE;
    }
    if (queue->current->count == 0) {
        return VEL_ERR_SUCCESS;
    }
    vel_postproc_array* batch = queue->current;
    queue->current = queue->other;
    queue->other = batch;
    queue->current->count = 0;

    queue->running = true;
    int32_t ran = 0;
    // Indexed, not by pointer: additions go to the other array, so this one's
    // storage stays put, but entries may be cancelled while the batch runs.
    for (uint32_t i = 0; i < batch->count; ++i) {
        vel_postproc_entry e = batch->entries[i];
        if (e.fn == nullptr) {
            continue;
        }
        vel_event_loop_enter_callback(queue->loop);
        e.fn(cause, queue->loop, handle_for(queue, batch, i), e.user);
        vel_event_loop_leave_callback(queue->loop);
        batch->entries[i].fn = nullptr;
        ++ran;
    }
    batch->count = 0;
    queue->running = false;
    if (count != nullptr) {
        *count = ran;
    }
    return VEL_ERR_SUCCESS;
}

bool vel_event_postproc_has_queued(const vel_event_postproc_queue* queue) {
    return queue != nullptr && queue->current != nullptr && queue->current->count > 0;
}
