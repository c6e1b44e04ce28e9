// The proxy speaking for the device itself (component 1) to the domain
// manager: the device basic message that describes the device, repeated
// every 6 s until the manager acknowledges it, and the requests the manager
// addresses to the proxy: the current domain info, the domain policy update
// and the enrol status (enrol, unenrol, and the clear-configuration modes).
//
// An enrol carries a device credential record; it is checked whole (the
// credential check of garvel_crypto) before it is saved, and a record that
// does not hold up is answered with status 5, the stored one kept.
//
// Ownership: the proxy owns the record and its timer. Threads: the event
// loop's thread only.
#pragma once

#include <cstdint>

#include "garvel_pdp/domain/pdp_routing.h"
#include "lib_pdp/pdp_packet.h"
#include "platform/vel_error.h"

struct garvel_proxy;
struct garvel_proxy_local;

constexpr uint32_t GARVEL_PROXY_LOCAL_PERIOD = 2000;  // ms
constexpr uint8_t GARVEL_PROXY_LOCAL_RESEND_PERIODS = 3;

// Statuses of the proxy's answers.
enum : uint16_t {
    GARVEL_PROXY_STATUS_OK = 0,
    GARVEL_PROXY_STATUS_INVALID = 5,
};

[[nodiscard]] vel_error_t garvel_proxy_local_messages_init(garvel_proxy* proxy,
                                                           garvel_proxy_local** out);
void garvel_proxy_local_messages_release(garvel_proxy* proxy);

// 1 (DONE) when the manager is not connected (nothing done); else 0 or the send's result.
vel_error_t garvel_proxy_local_schedule_device_basic(garvel_proxy* proxy, uint32_t urgent);
// NOTSUPPORTED for an opcode the proxy does not take.
vel_error_t garvel_proxy_local_process_request_msg(garvel_proxy* proxy,
                                                   const pdp_message_read_info* message,
                                                   const pdp_routing_headers* routing);
vel_error_t garvel_proxy_local_process_response_msg(garvel_proxy* proxy,
                                                    const pdp_message_read_info* message);
// An empty response of the request's opcode and id, routed back from component 1.
[[nodiscard]] vel_error_t garvel_proxy_local_send_ack_with_status(
    garvel_proxy* proxy, const pdp_message_read_info* request, const pdp_routing_headers* routing,
    uint16_t status);

uint16_t garvel_proxy_local_get_pending_request_id(const garvel_proxy* proxy);
uint16_t garvel_proxy_local_get_last_request_id(const garvel_proxy* proxy);
