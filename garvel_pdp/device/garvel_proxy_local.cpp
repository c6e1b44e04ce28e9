// The proxy's own messages: device basic, and the manager's requests to it.
#include "garvel_pdp/device/garvel_proxy_local.h"

#include <sodium.h>

#include <cstring>
#include <new>

#include "garvel_crypto/crypto_credentials.h"
#include "garvel_pdp/device/garvel_domain_policy.h"
#include "garvel_pdp/device/garvel_proxy_internal.h"
#include "garvel_pdp/device/gp_scheduler.h"
#include "garvel_pdp/domain/pdp_domain_events.h"
#include "lib_pdp/pdp_psap.h"
#include "platform/vel_event_loop.h"
#include "platform/vel_log.h"

namespace {

// Bits of the enrol status request's mask and value pair.
constexpr uint16_t kPairFirst = 0x1;
// Handled before any key work: when it ends up in the action, decide_enrol leaves with mode 5 or
// 6.
constexpr uint16_t kPairClear = 0x2;
// Not an action by itself. It is stripped from the action and only selects mode 6 over mode 5 when
// kPairClear is also set.
constexpr uint16_t kPairFull = 0x4;
// Tells mode 4 from mode 2 when unenrolling; when enrolling it only counts as a non-zero action,
// which gives mode 3.
constexpr uint16_t kPairDomain = 0x8;

// Leaves a running timer alone, so its phase is kept: a countdown set between two firings loses
// its first step at the next firing, which may come sooner than a full period.
void start_timer(garvel_proxy* proxy) {
    garvel_proxy_local* l = proxy->local;
    if (!vel_timer_event_is_active(l->timer)) {
        // Whole units only: the integer division drops a remainder below 1000, and the second
        // field is zero.
        vel_utime period{GARVEL_PROXY_LOCAL_PERIOD / 1000, 0};
        (void)vel_timer_event_update_recurring(l->timer, nullptr,
                                               &period);  // a live reusable timer
    }
}

// Ids run from 1 to 0xFFFF and wrap to 1, for example 0xFFFE, 0xFFFF, 1. Zero is skipped because a
// zero pending_request_id means that nothing awaits an acknowledgement.
uint16_t next_request_id(garvel_proxy_local* l) {
    l->last_request_id =
        l->last_request_id == 0xFFFF ? 1 : static_cast<uint16_t>(l->last_request_id + 1);
    return l->last_request_id;
}

// garvel_proxy_local_send_message
vel_error_t send_device_basic(garvel_proxy* proxy, uint16_t id) {
    static const char* const kName = "garvel_proxy_local_send_message";
    garvel_proxy_local* l = proxy->local;
    uint8_t* buffer = nullptr;
    uint16_t size = 0;
    // Fails while another packet holds the buffer; the pending id and the countdown then stay as
    // they were.
    vel_error_t err = garvel_proxy_get_tx_packet_buf(proxy, &buffer, &size);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    pdp_packet_write_info w{};
    err = pdp_domain_packet_header_init(&w, buffer, size, 0);
    if (err == VEL_ERR_SUCCESS) {
        err = pdp_packet_write_add_destination_with_source(
            &w, pdp_routing_address_make(0xFFFFFFFF, 0), pdp_routing_address_make(0, 0));
    }
    if (err == VEL_ERR_SUCCESS) {
        err = garvel_proxy_prepare_device_basic_message(proxy, &w, id);
    }
    pdp_packet_read_info reader{};
    if (err == VEL_ERR_SUCCESS) {
        // The router takes a reader, so the packet just written is reopened for reading. The
        // buffer therefore has to stay held until routing has returned.
        err = pdp_packet_init_read_from_write(&reader, &w);
    }
    if (err == VEL_ERR_SUCCESS) {
        err = garvel_proxy_route_inbound_packet(proxy, &reader, PDP_COMPONENT_PROXY_LOCAL);
    }
    // Only a packet the router accepted is tracked. Its id becomes the pending one and the
    // countdown is set for a resend, which runs unless process_response_msg sees the matching
    // answer first.
    if (err == VEL_ERR_SUCCESS) {
        vel_log(proxy->log(), VEL_LOGLEVEL_NOTICE, "%s: sent", kName);
        l->pending_request_id = id;
        l->countdown = GARVEL_PROXY_LOCAL_RESEND_PERIODS;
        start_timer(proxy);
    }
    // Reached on success and on failure alike; a path that skipped it would leave the one transmit
    // buffer marked in use and block later packets.
    garvel_proxy_release_tx_packet_buf(proxy);
    return err;
}

// garvel_proxy_local_message_timer_fired
void timer_fired(int cause, vel_timer_event* timer) {
    // With another cause the callback leaves before it reads the proxy's record.
    if (cause != VEL_EVENT_CAUSE_RUN) {
        return;
    }
    auto* proxy = static_cast<garvel_proxy*>(vel_timer_event_user(timer));
    garvel_proxy_local* l = proxy->local;
    // Zero means nothing is due. Code that cancels a send only has to zero the countdown: the
    // recurring timer stops itself here at its next firing.
    if (l->countdown == 0) {
        (void)vel_timer_event_stop(l->timer);  // a reusable timer
        return;
    }
    // A countdown of 3 goes to 2, then 1, and the third firing sends.
    if (--l->countdown == 0) {
        // A non-zero pending id means an unacknowledged message, repeated under the same id so
        // that an answer to either copy matches. Zero means a send queued by
        // garvel_proxy_local_schedule_device_basic, which takes a fresh id.
        const uint16_t id = l->pending_request_id != 0 ? l->pending_request_id : next_request_id(l);
        (void)send_device_basic(proxy, id);  // a failed send is not repeated: the countdown stays 0
    }
}

// A failed acknowledgement is only logged, so the calling handler still applies the change it was
// asked for.
void ack(garvel_proxy* proxy, const pdp_message_read_info* message,
         const pdp_routing_headers* routing, uint16_t status) {
    vel_error_t err = garvel_proxy_local_send_ack_with_status(proxy, message, routing, status);
    if (err != VEL_ERR_SUCCESS) {
        vel_log(proxy->log(), VEL_LOGLEVEL_WARNING, "%s: Failed to send ack: %s (%d)",
                "garvel_proxy_local_ack", garvel_error_name(err), static_cast<int>(err));
    }
}

// An unreadable event is returned as an error without an acknowledgement. A readable one without a
// name is acknowledged as OK and changes nothing.
vel_error_t handle_domain_info(garvel_proxy* proxy, const pdp_message_read_info* message,
                               const pdp_routing_headers* routing) {
    static const char* const kName = "garvel_proxy_local_handle_domain_info";
    pdp_current_domain_info info{};
    vel_error_t err = pdp_current_domain_info_update_event_read(message, &info);
    if (err != VEL_ERR_SUCCESS) {
        vel_log(proxy->log(), VEL_LOGLEVEL_WARNING, "%s: failed to read: %s (%d)", kName,
                garvel_error_name(err), static_cast<int>(err));
        return err;
    }
    const bool named = (info.flags & PDP_CURRENT_DOMAIN_INFO_NAME) != 0 && info.name != nullptr;
    // The terminator needs a place in the 128-byte field: a name of 127 characters fits, one of
    // 128 is answered as invalid and the old name stays.
    const bool too_long = named && std::strlen(info.name) >= GARVEL_PROXY_DOMAIN_NAME_SIZE;
    // Acknowledged before the name is stored, so the acknowledgement has already given back the
    // transmit buffer when the change takes effect.
    ack(proxy, message, routing, too_long ? GARVEL_PROXY_STATUS_INVALID : GARVEL_PROXY_STATUS_OK);
    if (named && !too_long) {
        garvel_proxy_internal_set_domain_name(proxy, info.name);
    }
    return VEL_ERR_SUCCESS;
}

// Applies just the fields whose valid bit is set and whose value differs. The changes are gathered
// in one flag, so an event that alters several fields causes one client update, and a repeated
// event causes none.
vel_error_t handle_policy_update(garvel_proxy* proxy, const pdp_message_read_info* message,
                                 const pdp_routing_headers* routing) {
    static const char* const kName = "garvel_proxy_local_handle_policy_update_msg";
    _vel_log* log = proxy->log();
    pdp_domain_policy_event event{};
    vel_error_t err = pdp_domain_policy_update_event_read(message, &event);
    if (err != VEL_ERR_SUCCESS) {
        vel_log(log, VEL_LOGLEVEL_WARNING, "%s: failed to read: %s (%d)", kName,
                garvel_error_name(err), static_cast<int>(err));
        return err;
    }
    garvel_proxy_local_data& d = proxy->local_data;
    bool changed = false;
    if ((event.valid & PDP_DOMAIN_POLICY_LOCAL) != 0 && event.local != d.access_policy_local) {
        vel_log(log, VEL_LOGLEVEL_NOTICE, "%s: local %u -> %u", kName, d.access_policy_local,
                event.local);
        d.access_policy_local = event.local;
        changed = true;
    }
    if ((event.valid & PDP_DOMAIN_POLICY_ADHOC) != 0 && event.adhoc != d.access_policy_adhoc) {
        vel_log(log, VEL_LOGLEVEL_NOTICE, "%s: adhoc %u -> %u", kName, d.access_policy_adhoc,
                event.adhoc);
        d.access_policy_adhoc = event.adhoc;  // kept, but no client is told of it
    }
    if ((event.valid & PDP_DOMAIN_POLICY_REMOTE_OUT) != 0 &&
        event.remote_out != d.access_policy_remote) {
        vel_log(log, VEL_LOGLEVEL_NOTICE, "%s: remote_out %u -> %u", kName, d.access_policy_remote,
                event.remote_out);
        d.access_policy_remote = event.remote_out;
        changed = true;
    }
    // The setter runs only when the valid bit is set, by short-circuit, and its non-zero result is
    // what counts as a change.
    if ((event.valid & PDP_DOMAIN_POLICY_LEGACY_ADVERTS) != 0 &&
        garvel_domain_policy__set_tx_adverts(proxy->policy, event.legacy_adverts) != 0) {
        vel_log(log, VEL_LOGLEVEL_NOTICE, "%s: legacy adverts -> %u", kName, event.legacy_adverts);
        changed = true;
    }
    // The tag is stored signed, so the received value is converted before comparing. A received
    // 0xFFFF is kept as -1; compared unconverted, 65535 and -1 would differ on every event and the
    // clients would be updated each time.
    if ((event.valid & PDP_DOMAIN_POLICY_TX_ROUTING_TAG) != 0 &&
        static_cast<int16_t>(event.tx_routing_tag) != d.tx_routing_tag) {
        vel_log(log, VEL_LOGLEVEL_NOTICE, "%s: tx routing tag %u -> %u", kName,
                static_cast<unsigned>(static_cast<uint16_t>(d.tx_routing_tag)),
                static_cast<unsigned>(event.tx_routing_tag));
        d.tx_routing_tag = static_cast<int16_t>(event.tx_routing_tag);
        changed = true;
    }
    if ((event.valid & PDP_DOMAIN_POLICY_MEDIA_ENCRYPTION) != 0 &&
        garvel_domain_policy__set_media_encryption(proxy->policy, event.media_encryption) != 0) {
        vel_log(log, VEL_LOGLEVEL_NOTICE, "%s: media encryption enable -> %u", kName,
                event.media_encryption);
        changed = true;
    }
    // The acknowledgement goes out, and its buffer is released, before the clients are updated.
    ack(proxy, message, routing, GARVEL_PROXY_STATUS_OK);
    if (changed) {
        garvel_proxy_update_clients(proxy, GARVEL_UPDATE_ALL);
    }
    return VEL_ERR_SUCCESS;
}

// What an enrol status request asks for.
struct enrol_outcome {
    // Reports whether the request was acceptable. A key that could not be saved or deleted leaves
    // this at OK and shows in the value instead.
    uint16_t status = GARVEL_PROXY_STATUS_OK;
    // The low 16 bits of the error from saving or deleting the key; 0 when that worked or was not
    // attempted.
    uint16_t value = 0;
    // Zero makes handle_enrol restart the path; another value makes it close the path and start
    // the clear-configuration sequence in that mode.
    uint32_t mode = 0;
    bool clear_domain_name = false;
};

// The record is checked before anything is stored, so a bad one leaves the
// credentials the device has.
bool record_holds_up(garvel_proxy* proxy, const uint8_t* key, uint16_t length) {
    crypto_device_credentials creds{};
    crypto_record_fault fault = CRYPTO_RECORD_OK;
    vel_error_t err = crypto_device_record_read(key, length, &creds, &fault);
    // Only the verdict is needed, so the parsed key material is wiped before the result is looked
    // at, which covers the refused record too. sodium_memzero is used because a plain memset of a
    // dying local may be optimised away.
    sodium_memzero(&creds, sizeof creds);
    if (err != VEL_ERR_SUCCESS) {
        vel_log(proxy->log(), VEL_LOGLEVEL_ERROR, "%s: enrol record of %u bytes refused: %s\n",
                "garvel_proxy_local_handle_enrol_msg", static_cast<unsigned>(length),
                crypto_record_fault_to_string(fault));
        return false;
    }
    return true;
}

// Decides the answer and carries out the key change itself, but sends nothing and leaves the path
// running. handle_enrol sends the answer first and then acts on the mode and the domain name flag.
enrol_outcome decide_enrol(garvel_proxy* proxy, const pdp_psap_enrol_status_request& request) {
    static const char* const kName = "garvel_proxy_local_handle_enrol_msg";
    _vel_log* log = proxy->log();
    enrol_outcome out;
    vel_log(log, VEL_LOGLEVEL_NOTICE, "%s: %s\n", kName,
            request.enrol != 0 ? "Enrolling" : "Unenrolling");
    uint16_t action = 0;
    uint16_t both = 0;
    // Without the extended values the action stays 0, so a key change leads to a plain restart of
    // the path.
    if ((request.extended_flags & PDP_PSAP_ENROL_EXTENDED_VALUES) != 0) {
        const uint16_t mask = request.value0;
        const uint16_t value = request.value1;
        both = mask & value;
        // With a zero value only the first bit of the mask counts: mask 0xB and value 0 give
        // action 1.
        if (value == 0) {
            action = mask & kPairFirst;
        } else {
            // Bits count when set in both mask and value, less kPairFull. Mask 5 and value 5 give
            // action 1; mask 0xC and value 0xC give action 8.
            action = (both & kPairFull) != 0 ? (both & 0xB) : (both & 0xF);
        }
        // Tested before the change and enrol fields, which are then ignored. Mask 2 and value 2
        // give mode 5; mask 6 and value 6 give action 2 and mode 6.
        if ((action & kPairClear) != 0) {
            out.mode = (both & kPairFull) != 0 ? 6 : 5;
            return out;  // answered at once, the key left alone
        }
    }
    // Nothing to change: the answer is OK with value 0, and the mode stays 0 even if the action is
    // set.
    if (request.change == 0) {
        return out;
    }
    garvel_proxy_psap_path* path = proxy->psap;
    if (request.enrol != 0) {
        // A request without a key is answered as invalid and the stored key stays.
        if (request.key == nullptr || request.key_length == 0) {
            vel_log(log, VEL_LOGLEVEL_ERROR, "%s: enrol request without a valid key\n", kName);
            out.status = GARVEL_PROXY_STATUS_INVALID;
            return out;
        }
        if (!record_holds_up(proxy, request.key, request.key_length)) {
            out.status = GARVEL_PROXY_STATUS_INVALID;
            return out;
        }
        vel_error_t err =
            garvel_proxy_psap_path_save_crypto_key(path, request.key, request.key_length);
        if (err != VEL_ERR_SUCCESS) {
            vel_log(log, VEL_LOGLEVEL_ERROR, "%s: enrol save key failed %x\n", kName,
                    static_cast<unsigned>(err));
        }
        out.value = static_cast<uint16_t>(err);
        // A non-zero action of whatever bits gives mode 3 here, unlike unenrolling, where the bits
        // matter.
        out.mode = action != 0 ? 3 : 0;
        out.clear_domain_name = true;
        return out;
    }
    // Unenrolling a device that is already unenrolled succeeds at once: no key is deleted, no
    // configuration cleared, and the domain name stays.
    if (garvel_proxy_psap_path_get_state_is_active_unenrolled(path)) {
        return out;
    }
    vel_error_t err = garvel_proxy_psap_path_delete_crypto_key(path);
    if (err != VEL_ERR_SUCCESS) {
        vel_log(log, VEL_LOGLEVEL_ERROR, "%s: enrol delete key failed %x\n", kName,
                static_cast<unsigned>(err));
    }
    out.value = static_cast<uint16_t>(err);
    // Action 8 or 9 gives mode 4, action 1 gives mode 2, and action 0 gives mode 0.
    out.mode = (action & kPairDomain) != 0 ? 4 : (action != 0 ? 2 : 0);
    out.clear_domain_name = true;
    return out;
}

// Runs in a fixed order: reserve the buffer, prepare the response header, read the request, change
// the key, answer, and only then touch the path. The answer travels over that same path, so
// closing or restarting it has to come last.
vel_error_t handle_enrol(garvel_proxy* proxy, const pdp_message_read_info* message,
                         const pdp_routing_headers* routing) {
    static const char* const kName = "garvel_proxy_local_handle_enrol_msg";
    _vel_log* log = proxy->log();
    uint8_t* buffer = nullptr;
    uint16_t size = 0;
    // Taken before the request is acted on, so a busy buffer ends the request with the credentials
    // unchanged.
    vel_error_t err = garvel_proxy_get_tx_packet_buf(proxy, &buffer, &size);
    if (err != VEL_ERR_SUCCESS) {
        vel_log(log, VEL_LOGLEVEL_ERROR, "%s: Unable to init response packet header %x\n", kName,
                static_cast<unsigned>(err));
        return err;
    }
    pdp_packet_write_info w{};
    err = pdp_domain_packet_header_init_response(&w, buffer, size, 0, routing);
    if (err != VEL_ERR_SUCCESS) {
        vel_log(log, VEL_LOGLEVEL_ERROR, "%s: Unable to init response packet header %x\n", kName,
                static_cast<unsigned>(err));
        garvel_proxy_release_tx_packet_buf(proxy);
        return err;
    }
    uint16_t request_id = 0;
    pdp_psap_enrol_status_request request{};
    // An unreadable request gets no response and changes nothing.
    err = pdp_read_psap_device_enrol_status_request(message, &request_id, &request);
    if (err != VEL_ERR_SUCCESS) {
        vel_log(log, VEL_LOGLEVEL_ERROR, "%s: pdp psap enrol status Read failed %x\n", kName,
                static_cast<unsigned>(err));
        garvel_proxy_release_tx_packet_buf(proxy);
        return err;
    }
    // From here on the stored key may have changed, so a later failure no longer means that
    // nothing happened.
    const enrol_outcome out = decide_enrol(proxy, request);
    err = pdp_add_psap_device_enrol_status_response(&w, request_id, out.status, out.value);
    // If the response cannot be built, the path is still restarted, since the key may already be a
    // different one.
    if (err != VEL_ERR_SUCCESS) {
        vel_log(log, VEL_LOGLEVEL_ERROR, "%s: Unable to add enrol resp%x\n", kName,
                static_cast<unsigned>(err));
        garvel_proxy_release_tx_packet_buf(proxy);
        (void)garvel_proxy_restart_psap_path(proxy);  // logged by the path
        return err;
    }
    // Handed straight to the secure path, not through the router as the other acknowledgements
    // are. Just the bytes written so far, w.used, are sent.
    err = garvel_proxy_send_msg_to_psap(proxy, buffer, w.used);
    garvel_proxy_release_tx_packet_buf(proxy);
    if (err != VEL_ERR_SUCCESS) {
        vel_log(log, VEL_LOGLEVEL_ERROR, "%s: Error sending response to PSAP %x\n", kName,
                static_cast<unsigned>(err));
        return err;
    }
    // The name is dropped only if the proxy still counts as enrolled at this point, after the
    // answer has been handed over.
    if (out.clear_domain_name && garvel_proxy_is_enrolled(proxy)) {
        garvel_proxy_internal_set_domain_name(proxy, nullptr);
    }
    if (out.mode != 0) {
        garvel_proxy_psap_path_close(proxy->psap);
        garvel_proxy_process_clear_config(proxy, out.mode);
    } else {
        (void)garvel_proxy_restart_psap_path(
            proxy);  // logged by the path; the new credentials take effect
    }
    return VEL_ERR_SUCCESS;
}

}  // namespace

// Allocates the timer without starting it; start_timer does that at the first send or schedule.
// The caller must store the result in proxy->local before then, because the callback reaches the
// state through the proxy. On failure *out is not written.
vel_error_t garvel_proxy_local_messages_init(garvel_proxy* proxy, garvel_proxy_local** out) {
    if (proxy == nullptr || out == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    auto* l = new (std::nothrow) garvel_proxy_local;
    if (l == nullptr) {
        return VEL_ERR_NOMEMORY;
    }
    vel_error_t err = vel_event_loop_timer_alloc(proxy->loop(), timer_fired, proxy, &l->timer);
    if (err != VEL_ERR_SUCCESS) {
        delete l;
        return err;
    }
    *out = l;
    return VEL_ERR_SUCCESS;
}

// The timer goes before the record, since its callback reads proxy->local. The pointer is then
// cleared, so a second call does nothing and the id getters return 0.
void garvel_proxy_local_messages_release(garvel_proxy* proxy) {
    if (proxy == nullptr || proxy->local == nullptr) {
        return;
    }
    (void)vel_timer_event_remove(proxy->local->timer);  // ours, on a live loop
    delete proxy->local;
    proxy->local = nullptr;
}

// Sends at once only when the call is urgent and nothing awaits an answer; otherwise the send
// waits for the next timer firing, and calls made until then merge into it. Without a connection
// it returns DONE and queues nothing.
vel_error_t garvel_proxy_local_schedule_device_basic(garvel_proxy* proxy, uint32_t urgent) {
    if (proxy == nullptr || proxy->local == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    if (!garvel_proxy_is_connected(proxy)) {
        return VEL_ERR_DONE;
    }
    garvel_proxy_local* l = proxy->local;
    if (l->pending_request_id != 0 || urgent == 0) {
        // Dropping the old id makes the next send a new message and not a repeat. With id 7
        // pending, the next firing sends id 8, and a late answer to 7 no longer matches.
        l->pending_request_id = 0;
        l->countdown = 1;
        start_timer(proxy);
        return VEL_ERR_SUCCESS;
    }
    // A success also replaces a send that was still queued, because the countdown is reset to the
    // resend interval. A failure goes back to the caller, and the drawn id is not reused.
    return send_device_basic(proxy, next_request_id(l));
}

// Each handler sends its own reply. For an opcode not listed here nothing is sent, and the caller
// gets NOTSUPPORTED.
vel_error_t garvel_proxy_local_process_request_msg(garvel_proxy* proxy,
                                                   const pdp_message_read_info* message,
                                                   const pdp_routing_headers* routing) {
    if (proxy == nullptr || message == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    vel_log(proxy->log(), VEL_LOGLEVEL_INFO, "%s: received 0x%04x",
            "garvel_proxy_local_process_request_msg", static_cast<unsigned>(message->opcode));
    switch (message->opcode) {
        case PDP_OPCODE_CURRENT_DOMAIN_INFO_UPDATE_EVENT:
            return handle_domain_info(proxy, message, routing);
        case PDP_OPCODE_DOMAIN_POLICY_UPDATE_EVENT:
            return handle_policy_update(proxy, message, routing);
        case PDP_OPCODE_PSAP_DEVICE_ENROL_STATUS:
            return handle_enrol(proxy, message, routing);
        default:
            return VEL_ERR_NOTSUPPORTED;
    }
}

vel_error_t garvel_proxy_local_process_response_msg(garvel_proxy* proxy,
                                                    const pdp_message_read_info* message) {
    if (proxy == nullptr || message == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    vel_log(proxy->log(), VEL_LOGLEVEL_INFO, "%s: received 0x%04x",
            "garvel_proxy_local_process_response_msg", static_cast<unsigned>(message->opcode));
    switch (message->opcode) {
        case PDP_OPCODE_DEVICE_PROXY_UPDATE:
            gp_scheduler_handle_proxy_update_msg(proxy->scheduler, message);
            return VEL_ERR_SUCCESS;
        case PDP_OPCODE_PSAP_DEVICE_BASIC:
            // Zero is ruled out first, as an answer carrying id 0 would otherwise match the idle
            // state. An answer to an older id is accepted but leaves the resend running.
            if (proxy->local != nullptr && proxy->local->pending_request_id != 0 &&
                pdp_packet_read_response_request_id(message) == proxy->local->pending_request_id) {
                proxy->local->pending_request_id = 0;
                // Cancels the resend; the timer itself stops at its next firing.
                proxy->local->countdown = 0;
            }
            return VEL_ERR_SUCCESS;
        default:
            return VEL_ERR_NOTSUPPORTED;
    }
}

// Builds an answer without a body of its own from the request's routing headers, opcode and
// request id, and passes it through the router. It needs the one transmit buffer, so a caller that
// holds the buffer must release it first or the call fails.
vel_error_t garvel_proxy_local_send_ack_with_status(garvel_proxy* proxy,
                                                    const pdp_message_read_info* request,
                                                    const pdp_routing_headers* routing,
                                                    uint16_t status) {
    if (proxy == nullptr || request == nullptr || routing == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    uint8_t* buffer = nullptr;
    uint16_t size = 0;
    vel_error_t err = garvel_proxy_get_tx_packet_buf(proxy, &buffer, &size);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    pdp_packet_write_info w{};
    pdp_message_write_info m{};
    pdp_packet_read_info reader{};
    err = pdp_domain_packet_header_init_response(&w, buffer, size, 0, routing);
    if (err == VEL_ERR_SUCCESS) {
        err = pdp_packet_allocate_response(&w, &m, request->opcode,
                                           pdp_packet_read_response_request_id(request), status, 0);
    }
    if (err == VEL_ERR_SUCCESS) {
        err = pdp_packet_init_read_from_write(&reader, &w);
    }
    if (err == VEL_ERR_SUCCESS) {
        err = garvel_proxy_route_inbound_packet(proxy, &reader, PDP_COMPONENT_PROXY_LOCAL);
    }
    garvel_proxy_release_tx_packet_buf(proxy);
    return err;
}

// Zero stands both for nothing awaiting an answer and for a proxy without local state.
uint16_t garvel_proxy_local_get_pending_request_id(const garvel_proxy* proxy) {
    return proxy != nullptr && proxy->local != nullptr ? proxy->local->pending_request_id : 0;
}

// Keeps its value after the answer has arrived; zero means that no id has been drawn yet or that
// there is no local state.
uint16_t garvel_proxy_local_get_last_request_id(const garvel_proxy* proxy) {
    return proxy != nullptr && proxy->local != nullptr ? proxy->local->last_request_id : 0;
}
