/*
 * Interprets DNS and multicast answers and turns them into calls of the result callback. A run
 * call resets the answer state through start_run and then starts a lookup in kvr_discovery, whose
 * answers come back to handle_nslookup_result and handle_mdns_result with the device_kvr_discovery
 * as context. Mode and progress decide what an incoming record means. A service record that
 * arrives without its target's address leads to a second lookup within the same run. Results leave
 * through report, which ends the lower run first.
 */
#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>

#include "garvel_core/discovery/kvr_discovery.h"
#include "platform/vel_log.h"
#include "platform/vel_util.h"

namespace {

_vel_log* log_of(const device_kvr_discovery* d) {
    return d->env != nullptr ? d->env->log : nullptr;
}

// The lower run is finished before the callback, because the callback may start a new run:
// finishing afterwards would stop that run's timer and mark it stopped. The result lives on the
// stack, so its pointer is good only during the call.
void report(device_kvr_discovery* d, uint32_t kind, uint32_t address, uint16_t port) {
    kvr_discovery_finish(d->discovery);
    const device_kvr_discovery_result result{address, port};
    d->result(&result, kind, d->owner);
}

// The target as dotted IPv4 text (with or without its final dot).
bool dotted_address(const char* target, uint32_t* address) {
    in_addr a{};
    // inet_pton writes network order, so the value is stored as it is, unlike record->ip in
    // on_address_record. It rejects a final dot, which the caller has removed.
    if (inet_pton(AF_INET, target, &a) != 1) {
        return false;
    }
    *address = a.s_addr;
    return true;
}

// Starts multicast at once when unicast has nothing more to offer, rather than waiting for the
// unicast timer to run out.
void on_error_answer(device_kvr_discovery* d, struct px_nslookup_query* query) {
    kvr_discovery* k = d->discovery;
    if (query == &k->queries[0]) {
        k->first_failed = 1;
    } else if (query == &k->queries[1]) {
        k->second_failed = 1;
    }
    // A question that was never sent counts as failed. With both service names sent, a failure of
    // the first alone leaves all_failed false; in the lookup of a target only the first question
    // exists, so its one failure is enough.
    const bool all_failed =
        (k->first_failed != 0 || k->first_status == KVR_DISCOVERY_QUERY_NONE) &&
        (k->second_failed != 0 || k->second_status == KVR_DISCOVERY_QUERY_NONE);
    if (d->mode == DEVICE_KVR_DISCOVERY_MODE_HOSTNAME || all_failed) {
        (void)kvr_discovery_start_mdns(k);  // logged; the timer cycle tries again
    }
}

void on_service_record(device_kvr_discovery* d, struct px_nslookup_query* query,
                       const px_nsrecord* record) {
    kvr_discovery* k = d->discovery;
    d->port = record->port;
    vel_strlcpy(d->target, record->target != nullptr ? record->target : "", sizeof d->target);
    const size_t n = std::strlen(d->target);
    // "vcm.example.com." is kept as "vcm.example.com", the form address records are compared with,
    // and "192.0.2.7." becomes text that dotted_address can parse.
    if (n > 0 && d->target[n - 1] == '.') {
        d->target[n - 1] = '\0';
    }
    uint32_t address = 0;
    if (dotted_address(d->target, &address)) {
        report(d, KVR_DISCOVERY_KIND_DNS, address, d->port);
        return;
    }
    if (d->progress == DEVICE_KVR_DISCOVERY_ADDRESS_FIRST) {
        report(d, KVR_DISCOVERY_KIND_DNS, d->address, d->port);
    } else if (d->progress == DEVICE_KVR_DISCOVERY_NOTHING_YET) {
        // From now on an address record for the target completes the result. The status set below
        // is what lets on_end_of_message ask for that address if the answer ends without it.
        d->progress = DEVICE_KVR_DISCOVERY_SERVICE_SEEN;
        if (query == &k->queries[0]) {
            k->first_status = KVR_DISCOVERY_QUERY_SERVICE_ANSWERED;
        } else if (query == &k->queries[1]) {
            k->second_status = KVR_DISCOVERY_QUERY_SERVICE_ANSWERED;
        }
    }
}

void on_address_record(device_kvr_discovery* d, const px_nsrecord* record) {
    // A path run matches against the service record's target, a host-name run against the full
    // name that was asked by unicast.
    const char* expected = d->mode == DEVICE_KVR_DISCOVERY_MODE_PATH
                               ? d->target
                               : kvr_discovery_expected_host(d->discovery);
    // An empty expected name matches nothing, so an address cannot be taken before there is a name
    // to check it against.
    if (expected[0] == '\0' || !px_ns_name_equal(record->name, expected)) {
        return;
    }
    const uint32_t address = htonl(record->ip);
    if (d->mode == DEVICE_KVR_DISCOVERY_MODE_HOSTNAME) {
        // DONE is set before report: a new run started inside the callback puts the progress back
        // to NOTHING_YET, and setting DONE afterwards would make that run ignore its answers.
        d->progress = DEVICE_KVR_DISCOVERY_DONE;
        report(d, KVR_DISCOVERY_KIND_HOSTNAME, address, 0);
    } else if (d->progress == DEVICE_KVR_DISCOVERY_SERVICE_SEEN) {
        d->progress = DEVICE_KVR_DISCOVERY_DONE;
        report(d, KVR_DISCOVERY_KIND_DNS, address, d->port);
    } else if (d->progress == DEVICE_KVR_DISCOVERY_NOTHING_YET) {
        d->address = address;
        d->progress = DEVICE_KVR_DISCOVERY_ADDRESS_FIRST;
    }
}

// The end of an answer: a service record whose target's address did not
// come with it has that address asked for next.
void on_end_of_message(device_kvr_discovery* d) {
    kvr_discovery* k = d->discovery;
    // The status test keeps this from repeating itself: the lookup started below resets both
    // statuses, so the end of the address answer finds neither at SERVICE_ANSWERED and returns.
    if (d->progress != DEVICE_KVR_DISCOVERY_SERVICE_SEEN || d->target[0] == '\0' ||
        (k->first_status != KVR_DISCOVERY_QUERY_SERVICE_ANSWERED &&
         k->second_status != KVR_DISCOVERY_QUERY_SERVICE_ANSWERED)) {
        return;
    }
    vel_log(log_of(d), VEL_LOGLEVEL_DEBUG, "%s: SRV response did not include A record\n",
            __func__);
    char host[PX_NS_NAME_SIZE];
    vel_strlcpy(host, d->target, sizeof host);
    // Goes straight to kvr_discovery_run and not through start_run, which would erase the target
    // and port that the coming address record has to be joined with. The mode stays PATH for the
    // same reason.
    if (kvr_discovery_run(k, host, nullptr, PX_NS_TYPE_A) != VEL_ERR_SUCCESS) {
        vel_log(log_of(d), VEL_LOGLEVEL_WARNING, "%s: cannot look up %s\n", __func__, host);
    }
}

void handle_nslookup_result(px_nslookup* client, struct px_nslookup_query* query, uint32_t error,
                            const px_nsrecord* record) {
    // A record that belongs to no question comes with a null query; the object is then found
    // through the client's default context, set in point_client_at.
    auto* d = static_cast<device_kvr_discovery*>(query != nullptr
                                                     ? query->context
                                                     : px_nslookup_get_default_context(client));
    // Finishing a run leaves its questions with the client, so late answers can still arrive here
    // after the result.
    if (d == nullptr || d->progress == DEVICE_KVR_DISCOVERY_DONE) {
        return;
    }
    // The order matters: the error is tested first, and a null record means end of message only
    // when there was no error.
    if (error != 0) {
        on_error_answer(d, query);
    } else if (record == nullptr) {
        on_end_of_message(d);
    } else if (record->type == PX_NS_TYPE_SRV) {
        // Only the records of the names asked: another service's in the
        // additional section is not the domain manager's.
        if (query != nullptr) {
            on_service_record(d, query, record);
        }
    } else if (record->type == PX_NS_TYPE_A) {
        // Address records are taken without a query too, since a target's address may come under a
        // name nobody asked for; on_address_record filters by name.
        on_address_record(d, record);
    }
}

// A zero address, or in path mode a zero port, is no result: nothing is reported and the run goes
// on. A host-name result has port 0 whatever port came in.
void handle_mdns_result(void* owner, uint32_t address, uint16_t port) {
    auto* d = static_cast<device_kvr_discovery*>(owner);
    if (d->mode == DEVICE_KVR_DISCOVERY_MODE_PATH) {
        if (address != 0 && port != 0) {
            report(d, KVR_DISCOVERY_KIND_MDNS, address, port);
        }
    } else if (address != 0) {
        report(d, KVR_DISCOVERY_KIND_HOSTNAME, address, 0);
    }
}

// Has to run before the lookup starts, because the answer handlers read these fields.
void start_run(device_kvr_discovery* d, uint32_t mode) {
    d->mode = mode;
    d->progress = DEVICE_KVR_DISCOVERY_NOTHING_YET;
    // Nothing of the run before may match this one's answers.
    d->target[0] = '\0';
    d->port = 0;
    d->address = 0;
}

}  // namespace

// *out is written only on success. A null env is not refused here but by kvr_discovery_new, whose
// INVALIDPARAMETER is passed on.
vel_error_t device_kvr_discovery_new(vel_env* env, device_kvr_discovery** out,
                                     device_kvr_discovery_result_fn result, void* owner) {
    _vel_log* log = env != nullptr ? env->log : nullptr;
    if (out == nullptr || result == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    auto* d = static_cast<device_kvr_discovery*>(std::calloc(1, sizeof(device_kvr_discovery)));
    if (d == nullptr) {
        vel_log(log, VEL_LOGLEVEL_ERROR, "%s: Cannot allocate device kvr discovery\n", __func__);
        return VEL_ERR_NOMEMORY;
    }
    d->env = env;
    d->owner = owner;
    d->result = result;
    // The object is its own context for both handlers, so it must stay at this address as long as
    // the lower part exists.
    const vel_error_t err = kvr_discovery_new(env, &d->discovery, d, handle_nslookup_result,
                                              handle_mdns_result, KVR_DISCOVERY_MDNS_RESOLVE_TARGET);
    if (err != VEL_ERR_SUCCESS) {
        vel_log(log, VEL_LOGLEVEL_ERROR, "%s: Cannot allocate kvr discovery: %s\n", __func__,
                vel_error_get_name(err));
        std::free(d);
        return err;
    }
    *out = d;
    return VEL_ERR_SUCCESS;
}

vel_error_t device_kvr_discovery_run_path_discovery(device_kvr_discovery* d) {
    if (d == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    start_run(d, DEVICE_KVR_DISCOVERY_MODE_PATH);
    // Asks two names at once; in the domain example.com they are
    // "default._pelix-kvr-d._udp.example.com" and "_pelix-kvr-d._udp.example.com".
    return kvr_discovery_run(d->discovery, KVR_DISCOVERY_FIRST_NAME, KVR_DISCOVERY_SERVICE_TYPE,
                             PX_NS_TYPE_SRV);
}

vel_error_t device_kvr_discovery_run_hostname_discovery(device_kvr_discovery* d,
                                                        const char* host_name) {
    if (d == nullptr || host_name == nullptr || host_name[0] == '\0') {
        return VEL_ERR_INVALIDPARAMETER;
    }
    start_run(d, DEVICE_KVR_DISCOVERY_MODE_HOSTNAME);
    // One address question and no second name, so a single error answer is enough to bring in
    // multicast.
    return kvr_discovery_run(d->discovery, host_name, nullptr, PX_NS_TYPE_A);
}

bool device_kvr_discovery_is_running(const device_kvr_discovery* d) {
    return d != nullptr && kvr_discovery_is_running(d->discovery);
}

vel_error_t device_kvr_discovery_stop(device_kvr_discovery* d) {
    if (d == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    kvr_discovery_stop(d->discovery);
    return VEL_ERR_SUCCESS;
}

vel_error_t device_kvr_discovery_delete(device_kvr_discovery* d) {
    if (d == nullptr) {
        return VEL_ERR_SUCCESS;
    }
    const vel_error_t err = kvr_discovery_delete(d->discovery);
    if (err != VEL_ERR_SUCCESS) {
        vel_log(log_of(d), VEL_LOGLEVEL_ERROR, "%s: Cannot delete kvr discovery: %s\n", __func__,
                vel_error_get_name(err));
        // The lower part still exists and holds this object as its context, so it must not be
        // freed here.
        return err;
    }
    std::free(d);
    return VEL_ERR_SUCCESS;
}
