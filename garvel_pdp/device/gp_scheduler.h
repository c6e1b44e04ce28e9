// The proxy's device proxy update: tells the domain manager which dynamic
// local clients (and their ids) the proxy serves. Sent when a dynamic
// client comes or goes while the manager connection is enrolled, and resent
// every 3 s, three times at most, until the manager acknowledges it.
//
// Ownership: the proxy owns the scheduler; the scheduler owns its retry
// timer (made when needed, removed when done). Threads: the event loop's.
#pragma once

#include <cstdint>

#include "lib_pdp/pdp_packet.h"
#include "platform/vel_env.h"
#include "platform/vel_error.h"

struct garvel_proxy;
struct gp_scheduler;

constexpr uint32_t SCHED_RETRY_TIMEOUT = 3000;  // ms
constexpr uint16_t GP_SCHEDULER_RETRIES = 3;

[[nodiscard]] vel_error_t gp_scheduler_new(vel_env* env, garvel_proxy* proxy, gp_scheduler** out);
void gp_scheduler_delete(gp_scheduler* scheduler);  // null ignored

// Sends the update now and arranges its retries; NOBUFS when the transmit
// buffer is taken, or the retry timer's error.
[[nodiscard]] vel_error_t gp_scheduler_update_kvr_client_connections(gp_scheduler* scheduler);
void gp_scheduler_handle_proxy_update_msg(gp_scheduler* scheduler,
                                          const pdp_message_read_info* response);

uint16_t gp_scheduler_get_retries_left(const gp_scheduler* scheduler);
uint16_t gp_scheduler_get_last_request_id(const gp_scheduler* scheduler);
