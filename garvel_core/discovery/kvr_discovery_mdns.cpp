/*
 * Finds a service or a host name over multicast DNS and hands address and port to the owner's
 * result callback. A run starts one of two paths: on_service takes the SRV record of a service
 * query and, when the flag asks for it, starts an address lookup of its target, while a host name
 * goes straight to that lookup. Both paths share the single host_query slot, and host_for_service
 * tells on_host_answer which one it is finishing. The state field decides whether a new run starts
 * and whether service answers are still heard. Results are reported last, after state and queries
 * are settled, because the callback may stop or rerun the record.
 */
#include "garvel_core/discovery/kvr_discovery_mdns.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "libs/lib_dnssd/px_dnssd_api.h"
#include "platform/vel_log.h"
#include "platform/vel_util.h"

namespace {

// DNS record type A (IPv4 address), used both to ask the question and to check the answer.
constexpr uint16_t kTypeA = 1;

_vel_log* log_of(const kvr_discovery_mdns* mdns) {
    return mdns->env != nullptr ? mdns->env->log : nullptr;
}

// The query is a member of the record, not a pointer, so host_query_running alone tells whether
// there is one to delete. Clearing it makes a second call harmless.
void stop_host_query(kvr_discovery_mdns* mdns) {
    if (mdns->host_query_running != 0) {
        // May run inside the query's own callback: the wrapper frees after it.
        px_dnssd_query_record_delete(&mdns->host_query);
        mdns->host_query_running = 0;
    }
}

// An error, a removal or a record of another type leaves the lookup running, so a later answer can
// still finish it. The running flag drops an answer that comes after a stop.
void on_host_answer(const px_dnssd_record_result* result, void* context) {
    auto* mdns = static_cast<kvr_discovery_mdns*>(context);
    uint32_t address = 0;
    if (mdns->host_query_running == 0 || result->error != PX_DNSSD_NO_ERROR ||
        kvr_discovery_mdns_parse_host_results(result, result->flags, &address) !=
            VEL_ERR_SUCCESS) {
        return;
    }
    stop_host_query(mdns);
    // A plain host lookup ends STOPPED, so the callback may call run at once. A service lookup
    // becomes ANSWERED: its service query stays open and run declines to restart it.
    const uint16_t port = mdns->host_for_service != 0 ? mdns->port : 0;
    mdns->state = mdns->host_for_service != 0 ? KVR_DISCOVERY_MDNS_ANSWERED
                                              : KVR_DISCOVERY_MDNS_STOPPED;
    vel_log(log_of(mdns), VEL_LOGLEVEL_DEBUG, "%s: %s is at %08x\n", __func__, mdns->host,
            ntohl(address));
    mdns->result(mdns->owner, address, port);
}

// Starts the address lookup of mdns->host; the answer arrives on the loop.
vel_error_t start_host_query(kvr_discovery_mdns* mdns, bool for_service) {
    // There is one slot for an address lookup, so the old one must go before the slot is filled
    // again.
    stop_host_query(mdns);
    const px_dnssd_record_params params{mdns->host, 0, kTypeA, PX_DNSSD_FLAG_FORCE_MULTICAST,
                                        on_host_answer, mdns};
    if (px_dnssd_query_record(mdns->dnssd, &mdns->host_query, &params) != 0) {
        return VEL_ERR_DNSSDFAIL;
    }
    // Set only after a successful start, so that a failed one leaves nothing for stop_host_query
    // to delete.
    mdns->host_query_running = 1;
    mdns->host_for_service = for_service ? 1 : 0;
    return VEL_ERR_SUCCESS;
}

void on_service(px_dnssd_query* query, void* context, uint32_t flags) {
    auto* mdns = static_cast<kvr_discovery_mdns*>(context);
    if (mdns->state == KVR_DISCOVERY_MDNS_STOPPED || (flags & PX_DNSSD_QUERY_SRV_ADDED) == 0) {
        return;
    }
    // Only the first SRV record in the results is used.
    uint32_t index = 0;
    const px_dnssd_rdata* srv = px_dnssd_rdata_list_get_next(px_dnssd_query_results_srv(query),
                                                             &index);
    char target[KVR_DISCOVERY_MDNS_HOST_SIZE];
    if (srv == nullptr ||
        px_dnssd_srv_host(srv, target, static_cast<int>(sizeof target) - 1) <= 0) {
        return;
    }
    const uint16_t port = px_dnssd_srv_port(srv);
    vel_log(log_of(mdns), VEL_LOGLEVEL_DEBUG, "%s: %s gives %s port %u\n", __func__, mdns->name,
            target, port);
    // Without the flag the owner gets address 0 and the port, and is called again for each later
    // addition.
    if ((mdns->flags & KVR_DISCOVERY_MDNS_RESOLVE_TARGET) == 0) {
        mdns->state = KVR_DISCOVERY_MDNS_ANSWERED;
        mdns->result(mdns->owner, 0, port);
        return;
    }
    // A later change of the record asks again, unless it names the target
    // already being looked up.
    const bool same = mdns->host_query_running != 0 && mdns->host_for_service != 0 &&
                      std::strcmp(mdns->host, target) == 0;
    // Stored before the early return: if the port changes from 8080 to 8081 while the same target
    // is being looked up, the pending answer reports 8081.
    mdns->port = port;
    if (same) {
        return;
    }
    vel_strlcpy(mdns->host, target, sizeof mdns->host);
    if (start_host_query(mdns, true) != VEL_ERR_SUCCESS) {
        vel_log(log_of(mdns), VEL_LOGLEVEL_WARNING, "%s: cannot look up %s\n", __func__, target);
    }
}

}  // namespace

vel_error_t kvr_discovery_mdns_new(kvr_discovery_mdns** out, kvr_discovery_mdns_result_fn result,
                                   uint32_t flags, void* owner, vel_env* env) {
    if (out == nullptr || result == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    // Zeroed memory means state IDLE, no service query and no address lookup, which is what stop
    // expects of a record that never ran.
    auto* mdns = static_cast<kvr_discovery_mdns*>(std::calloc(1, sizeof(kvr_discovery_mdns)));
    if (mdns == nullptr) {
        return VEL_ERR_NOMEMORY;
    }
    mdns->env = env;
    mdns->result = result;
    mdns->flags = flags;
    mdns->owner = owner;
    const int err = px_dnssd_new_with_size(env, &mdns->dnssd, 0, 0);
    if (err != 0) {
        vel_log(env != nullptr ? env->log : nullptr, VEL_LOGLEVEL_ERROR,
                "%s: Failed to initialise dnssd: %d\n", __func__, err);
        std::free(mdns);
        return VEL_ERR_NOMEMORY;
    }
    *out = mdns;
    return VEL_ERR_SUCCESS;
}

vel_error_t kvr_discovery_mdns_run(kvr_discovery_mdns* mdns, const char* name, bool is_address,
                                   bool qualified) {
    if (mdns == nullptr || name == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    // ANSWERED counts as in progress because the service query is still open; a caller who wants a
    // fresh lookup calls stop first.
    if (mdns->state == KVR_DISCOVERY_MDNS_RUNNING || mdns->state == KVR_DISCOVERY_MDNS_ANSWERED) {
        vel_log(log_of(mdns), VEL_LOGLEVEL_INFO, "%s: mDNS lookup in progress not restarting\n",
                __func__);
        return VEL_ERR_SUCCESS;
    }
    kvr_discovery_mdns_stop(mdns);  // what a finished lookup left open
    // RUNNING is set only at the end, so a failure below leaves IDLE and run can be tried again.
    mdns->state = KVR_DISCOVERY_MDNS_IDLE;
    std::string full = name;
    // "printer." becomes "printer.local". A service query gets the suffix even when qualified is
    // true.
    if (!(is_address && qualified)) {
        full += "local";
    }
    if (full.size() >= sizeof mdns->name) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    vel_strlcpy(mdns->name, full.c_str(), sizeof mdns->name);
    vel_log(log_of(mdns), VEL_LOGLEVEL_INFO, "%s: Searching for mDNS record %s\n", __func__,
            mdns->name);
    if (is_address) {
        // The host buffer is smaller than the name buffer: a name of 300 characters passes the
        // check above but is turned down here rather than cut to another host's name.
        if (full.size() >= sizeof mdns->host) {
            return VEL_ERR_DNSSDFAIL;
        }
        vel_strlcpy(mdns->host, mdns->name, sizeof mdns->host);
        const vel_error_t err = start_host_query(mdns, false);
        if (err != VEL_ERR_SUCCESS) {
            return err;
        }
    } else {
        mdns->query = px_dnssd_query_service(mdns->dnssd, mdns->name, on_service, mdns);
        if (mdns->query == nullptr) {
            vel_log(log_of(mdns), VEL_LOGLEVEL_ERROR, "%s: Failed to initialise dnssd query\n",
                    __func__);
            return VEL_ERR_NOMEMORY;
        }
    }
    mdns->state = KVR_DISCOVERY_MDNS_RUNNING;
    return VEL_ERR_SUCCESS;
}

// Keeps the DNS-SD handle, so run may follow. Clearing the query pointer lets stop be called
// repeatedly, as run and delete do.
void kvr_discovery_mdns_stop(kvr_discovery_mdns* mdns) {
    if (mdns == nullptr) {
        return;
    }
    mdns->state = KVR_DISCOVERY_MDNS_STOPPED;
    stop_host_query(mdns);
    if (mdns->query != nullptr) {
        px_dnssd_query_delete(mdns->query);  // inside its callback only marked
        mdns->query = nullptr;
    }
}

void kvr_discovery_mdns_stop_processing(kvr_discovery_mdns* mdns) {
    if (mdns == nullptr) {
        return;
    }
    kvr_discovery_mdns_stop(mdns);
    (void)px_dnssd_stop_processing(mdns->dnssd);  // an unshared handle has nothing to close
}

// The order matters: queries are deleted while their handle exists, then the handle is released,
// then the memory that held both.
vel_error_t kvr_discovery_mdns_delete(kvr_discovery_mdns* mdns) {
    if (mdns == nullptr) {
        return VEL_ERR_SUCCESS;
    }
    kvr_discovery_mdns_stop(mdns);
    px_dnssd_release(mdns->dnssd);
    std::free(mdns);
    return VEL_ERR_SUCCESS;
}

vel_error_t kvr_discovery_mdns_parse_host_results(const px_dnssd_record_result* result,
                                                  uint32_t flags, uint32_t* address) {
    if (result == nullptr || address == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    if ((flags & PX_DNSSD_FLAG_ADD) == 0) {
        return VEL_ERR_INVALIDSTATE;
    }
    // The length test also guards the copy below, which reads exactly four bytes.
    if (result->rrtype != kTypeA || result->rdlen != 4 || result->rdata == nullptr) {
        return VEL_ERR_NODATA;
    }
    std::memcpy(address, result->rdata, 4);  // network order, as it came
    return VEL_ERR_SUCCESS;
}
