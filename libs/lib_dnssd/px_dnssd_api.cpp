/*
 * Keeps the chosen back end in one atomic pointer, where null stands for the system's table.
 */
#include "libs/lib_dnssd/px_dnssd_api.h"

#include <atomic>

namespace {

std::atomic<const px_dnssd_api*> g_api{nullptr};

}  // namespace

const px_dnssd_api* px_dnssd_api_get() {
    const px_dnssd_api* api = g_api.load(std::memory_order_acquire);
    return api != nullptr ? api : px_dnssd_system_api();
}

const px_dnssd_api* px_dnssd_api_set(const px_dnssd_api* api) {
    const px_dnssd_api* previous = g_api.exchange(api, std::memory_order_acq_rel);
    // Never passes on the stored null, so a caller can hand the result back later to restore the
    // earlier choice.
    return previous != nullptr ? previous : px_dnssd_system_api();
}
