/*
 * Sends the proxy update request and repeats it from a recurring timer until it is acknowledged or
 * the retries run out. Each send takes the proxy's transmit buffer, lets the clients handler fill
 * in the request, adds the addresses and gives the buffer back. A new update refills retries_left,
 * each resend lowers it, and a matching response sets it to zero, which removes the timer.
 * last_request_id ties a response to the latest request sent.
 */
#include "garvel_pdp/device/gp_scheduler.h"

#include <new>

#include "garvel_pdp/device/garvel_proxy_internal.h"
#include "garvel_pdp/device/gp_clients_handler.h"
#include "garvel_pdp/domain/pdp_routing.h"
#include "platform/vel_event_loop.h"
#include "platform/vel_log.h"

struct gp_scheduler {
    vel_env* env = nullptr;
    uint16_t request_id_counter = 1;
    vel_timer_event* retry_timer = nullptr;
    garvel_proxy* proxy = nullptr;
    uint32_t retry_period = SCHED_RETRY_TIMEOUT;
    // 0 until a send succeeds; next_request_id does not hand out 0, so it stands for no request.
    uint16_t last_request_id = 0;
    uint16_t retries_left = 0;

    _vel_log* log() const { return env != nullptr ? env->log : nullptr; }
};

namespace {

void remove_timer(gp_scheduler* s) {
    if (s->retry_timer != nullptr) {
        (void)vel_timer_event_remove(s->retry_timer);  // ours, on a live loop
        s->retry_timer = nullptr;
    }
}

uint16_t next_request_id(gp_scheduler* s) {
    // After 65535 the counter wraps to 0, which is skipped: the ids go 65534, 65535, 1.
    if (s->request_id_counter == 0) {
        s->request_id_counter = 1;
    }
    return s->request_id_counter++;
}

// gp_scheduler_send_now: only a missing transmit buffer is reported; the
// timer retries whatever else went wrong.
vel_error_t send_now(gp_scheduler* s) {
    static const char* const kName = "gp_scheduler_send_now";
    uint8_t* buffer = nullptr;
    uint16_t size = 0;
    vel_error_t err = garvel_proxy_get_tx_packet_buf(s->proxy, &buffer, &size);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    pdp_packet_write_info w{};
    err = pdp_domain_packet_header_init(&w, buffer, size, 0);
    if (err != VEL_ERR_SUCCESS) {
        vel_log(s->log(), VEL_LOGLEVEL_ERROR, "%s: Unable to init request packet header %s\n",
                kName, garvel_error_name(err));
    }
    // The id is used up even when a step fails, so the ids sent may have gaps.
    const uint16_t id = next_request_id(s);
    if (err == VEL_ERR_SUCCESS) {
        err = gp_clients_handler_prepare_proxy_update_request(
            garvel_proxy_get_clients_handler(s->proxy), &w, id);
    }
    if (err == VEL_ERR_SUCCESS) {
        err = pdp_packet_write_add_destination_with_source(
            &w, pdp_routing_address_make(0xFFFFFFFF, 0),
            pdp_routing_address_make(0, PDP_COMPONENT_PROXY_LOCAL));
    }
    if (err == VEL_ERR_SUCCESS) {
        err = garvel_proxy_send_msg_to_psap(s->proxy, buffer, w.used);
    }
    if (err == VEL_ERR_SUCCESS) {
        // Each resend has a new id and a response must carry the latest one; a failed send leaves
        // the earlier id valid.
        s->last_request_id = id;
        vel_log(s->log(), VEL_LOGLEVEL_INFO, "%s: successfully sent msg %d with request id %u\n",
                kName, 0, static_cast<unsigned>(id));
    }
    // Each failed step above falls through to here, so that a buffer once taken is given back.
    garvel_proxy_release_tx_packet_buf(s->proxy);
    return VEL_ERR_SUCCESS;
}

void retry_fired(int cause, vel_timer_event* timer) {
    if (cause != VEL_EVENT_CAUSE_RUN) {
        return;
    }
    auto* s = static_cast<gp_scheduler*>(vel_timer_event_user(timer));
    vel_log(s->log(), VEL_LOGLEVEL_DEBUG, "%s(%p): starting\n", "gp_scheduler_retry_fired",
            static_cast<void*>(s));
    // Tested before sending: with 3 retries the timer resends at 3, 6 and 9 s, and the firing at
    // 12 s finds 0 and gives up.
    if (s->retries_left == 0) {
        vel_log(s->log(), VEL_LOGLEVEL_WARNING, "%s: max retries done with no response\n",
                "gp_scheduler_retry_fired");
        remove_timer(s);
        return;
    }
    vel_error_t err = send_now(s);
    if (err != VEL_ERR_SUCCESS) {
        vel_log(s->log(), VEL_LOGLEVEL_ERROR, "%s: Unable to send message to KVR %d\n",
                "gp_scheduler_retry_fired", static_cast<int>(err));
        remove_timer(s);
        return;
    }
    // Counted even when send_now logged a failure or sent nothing, so a broken connection cannot
    // keep the timer running for ever.
    --s->retries_left;
}

}  // namespace

vel_error_t gp_scheduler_new(vel_env* env, garvel_proxy* proxy, gp_scheduler** out) {
    if (out == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    auto* s = new (std::nothrow) gp_scheduler;
    if (s == nullptr) {
        *out = nullptr;
        return VEL_ERR_NOMEMORY;
    }
    s->env = env;
    s->proxy = proxy;
    *out = s;
    return VEL_ERR_SUCCESS;
}

void gp_scheduler_delete(gp_scheduler* scheduler) {
    if (scheduler == nullptr) {
        return;
    }
    remove_timer(scheduler);
    delete scheduler;
}

vel_error_t gp_scheduler_update_kvr_client_connections(gp_scheduler* scheduler) {
    if (scheduler == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    gp_scheduler* s = scheduler;
    vel_log(s->log(), VEL_LOGLEVEL_INFO, "%s: scheduling msg %d\n", "gp_schedule_message", 0);
    vel_error_t err = send_now(s);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    // A timer already running keeps its phase: an update 2 s into its period gets its first resend
    // after 1 s. retries_left is refilled below all the same.
    if (s->retry_timer == nullptr) {
        // Milliseconds split into seconds and microseconds: 3000 gives {3, 0}, 1500 would give {1,
        // 500000}.
        vel_utime period{s->retry_period / 1000,
                         static_cast<int32_t>((s->retry_period % 1000) * 1000)};
        err = vel_event_loop_timer_add_recurring(s->env->event_loop, retry_fired, nullptr, &period,
                                                 s, &s->retry_timer);
        if (err != VEL_ERR_SUCCESS) {
            s->retry_timer = nullptr;
            return err;
        }
    }
    s->retries_left = GP_SCHEDULER_RETRIES;
    return VEL_ERR_SUCCESS;
}

void gp_scheduler_handle_proxy_update_msg(gp_scheduler* scheduler,
                                          const pdp_message_read_info* response) {
    if (scheduler == nullptr || response == nullptr) {
        return;
    }
    const uint16_t status = pdp_packet_read_response_status(response);
    // A refused update is not an acknowledgement, so the timer goes on resending.
    if (status != 0) {
        vel_log(scheduler->log(), VEL_LOGLEVEL_WARNING,
                "%s: device proxy update response has invalid status %u\n",
                "gp_scheduler_handle_proxy_update_msg", static_cast<unsigned>(status));
        return;
    }
    if (pdp_packet_read_response_request_id(response) == scheduler->last_request_id) {
        scheduler->retries_left = 0;
    }
    // After the last resend the count is already 0, so a response with status 0 to an earlier
    // request also stops the timer here.
    if (scheduler->retries_left == 0) {
        remove_timer(scheduler);
    }
}

uint16_t gp_scheduler_get_retries_left(const gp_scheduler* scheduler) {
    return scheduler != nullptr ? scheduler->retries_left : 0;
}

uint16_t gp_scheduler_get_last_request_id(const gp_scheduler* scheduler) {
    return scheduler != nullptr ? scheduler->last_request_id : 0;
}
