// Helpers shared by the device model's source files; not part of its interface.
#pragma once

#include <cstring>

#include "zaz_model/zaz_device.h"

namespace zaz_internal {

inline bool has_capability(const zaz_device* d, uint32_t capability) {
    return (d->capabilities.flags & capability) != 0;
}

inline bool is_tx(uint32_t direction) {
    return direction == ZAZ_DIRECTION_TX;
}

inline const char* dir_name(uint32_t direction) {
    return is_tx(direction) ? "TX" : "RX";
}

inline const char* bool_name(bool value) {
    return value ? "true" : "false";
}

// Entries of a status record: flow + network * current flow count.
inline zaz_txflow_status_entry* tx_entry(const zaz_device* d, zaz_status_record* r, uint32_t flow,
                                         uint32_t network) {
    return &r->tx[flow + network * zaz_device_num_txflows(d)];
}

inline zaz_rxflow_status_entry* rx_entry(const zaz_device* d, zaz_status_record* r, uint32_t flow,
                                         uint32_t network) {
    return &r->rx[flow + network * zaz_device_num_rxflows(d)];
}

// The end of a thread's share, held to the current flow count.
inline uint32_t share_end(const zaz_thread_share& share, uint16_t num_flows) {
    return share.end < num_flows ? share.end : num_flows;
}

// Overwrites key bytes in a way the compiler may not drop.
inline void wipe(void* bytes, size_t size) {
    std::memset(bytes, 0, size);
    __asm__ __volatile__("" : : "r"(bytes) : "memory");
}

// Carries out the owner's part of a flow action on the processing-side
// records; used by the processing thread and, without processing threads, by
// the control thread itself.
void carry_out_flow_action(zaz_device* device, zaz_thread* thread, uint32_t type,
                           uint32_t direction, uint16_t flow);

}  // namespace zaz_internal
