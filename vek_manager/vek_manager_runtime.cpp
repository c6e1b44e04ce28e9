/*
 * Null-checked functions around a C++ event-loop runtime held in a plain handle. Creation fills
 * the handle before giving it out, so a caller that gets one can step it at once, and on failure
 * the output pointer is left untouched.
 */
#include "vek_manager/vek_manager_runtime.h"

#include <memory>
#include <new>

struct vek_manager_runtime {
    vel_env* env = nullptr;
    std::shared_ptr<Pelix::EventLoopRuntime> runtime;
};

vel_error_t vek_manager_runtime_new(vel_env* env, vek_manager_runtime** out) {
    if (env == nullptr || out == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    std::unique_ptr<vek_manager_runtime> handle(new (std::nothrow) vek_manager_runtime());
    if (!handle) {
        return VEL_ERR_NOMEMORY;
    }
    auto [err, runtime] = Pelix::createEventLoopRuntime(env, false);
    // A success code with an empty runtime becomes NOMEMORY, so success here means the handle
    // holds a runtime.
    if (err != VEL_ERR_SUCCESS || !runtime) {
        return err != VEL_ERR_SUCCESS ? err : VEL_ERR_NOMEMORY;
    }
    handle->env = env;
    handle->runtime = std::move(runtime);
    *out = handle.release();
    return VEL_ERR_SUCCESS;
}

vel_error_t vek_manager_runtime_step(vek_manager_runtime* runtime, const vel_utime* wait) {
    if (runtime == nullptr || !runtime->runtime) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    const vel_utime one_second{1, 0};
    return runtime->runtime->step(wait != nullptr ? *wait : one_second);
}

Pelix::Runtime* vek_manager_runtime_get_runtime(vek_manager_runtime* runtime) {
    return runtime != nullptr ? runtime->runtime.get() : nullptr;
}

void vek_manager_runtime_delete(vek_manager_runtime* runtime) {
    if (runtime != nullptr && runtime->runtime) {
        // Deleting the handle only drops its shared reference, so the runtime is told to terminate
        // first.
        runtime->runtime->terminate();
    }
    delete runtime;
}
