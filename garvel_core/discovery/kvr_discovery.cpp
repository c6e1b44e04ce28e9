/*
 * Drives a lookup through unicast DNS, multicast DNS and the timer that alternates between them.
 * kvr_discovery_run prepares the names and calls lookup_dns, which tries start_unicast and falls
 * back to multicast; retry_dns_lookup then moves the state on each time the timer expires. Answers
 * do not pass through this code: the DNS client and the multicast part call the owner directly,
 * and the owner ends the run with kvr_discovery_finish. The state says what the armed timer stands
 * for, so it is set to UNICAST or WAITING only after the timer has been armed.
 */
#include "garvel_core/discovery/kvr_discovery.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/vel_dns.h"
#include "platform/vel_log.h"
#include "platform/vel_util.h"

namespace {

_vel_log* log_of(const kvr_discovery* k) {
    return k->env != nullptr ? k->env->log : nullptr;
}

// The division keeps whole seconds only: 5000 gives 5, but 5500 would give 5 as well. A constant
// that is not a multiple of 1000 needs the second field filled in too.
const vel_utime kUnicast{KVR_DISCOVERY_UNICAST_MS / 1000, 0};
const vel_utime kWait{KVR_DISCOVERY_WAIT_MS / 1000, 0};

const char* type_name(uint16_t type) {
    const char* name = vel_string_table_get_string_for_value(k_vel_dns_rr_table, type);
    // The result goes into a %s, so a type missing from the table must not yield null.
    return name != nullptr ? name : "?";
}

// The query structures lie inside kvr_discovery and the client hands back pointers to them, so
// they are withdrawn before they are refilled or freed. Both are withdrawn, whether or not they
// were asked.
void withdraw_queries(kvr_discovery* k) {
    for (struct px_nslookup_query& q : k->queries) {
        (void)px_nslookup_query_done(k->dns, &q);  // only fails for null arguments
    }
}

vel_error_t start_wait_timer(kvr_discovery* k) {
    const vel_error_t err = vel_timer_event_update_single(k->timer, nullptr, &kWait);
    if (err != VEL_ERR_SUCCESS) {
        vel_log(log_of(k), VEL_LOGLEVEL_ERROR,
                "%s: Unable to set KVR discovery DNS lookup timeout: %s\n", __func__,
                vel_error_get_name(err));
        return err;
    }
    // Reached only with the timer armed; after a failure the old state stays.
    k->state = KVR_DISCOVERY_WAITING;
    vel_log(log_of(k), VEL_LOGLEVEL_DEBUG, "%s: KVR discovery DNS lookup wait for 10s\n",
            __func__);
    return VEL_ERR_SUCCESS;
}

// The first IPv4 name server of the system's resolver.
vel_error_t first_ipv4_server(kvr_discovery* k, uint32_t* address) {
    vel_sockaddr servers[KVR_DISCOVERY_MAX_DNS_SERVERS];
    // Goes in as the room in the array and comes back as the number of servers. The loop checks
    // both bounds, so it stays inside the array whatever count is returned.
    uint32_t count = KVR_DISCOVERY_MAX_DNS_SERVERS;
    const vel_error_t err = vel_inet_get_dns_servers(&count, servers);
    if (err != VEL_ERR_SUCCESS) {
        vel_log(log_of(k), VEL_LOGLEVEL_INFO, "%s: Unable to get DNS servers: %s\n", __func__,
                vel_error_get_name(err));
        return err;
    }
    for (uint32_t i = 0; i < count && i < KVR_DISCOVERY_MAX_DNS_SERVERS; ++i) {
        if (servers[i].family == VEL_AF_INET && servers[i].in.addr != 0) {
            *address = servers[i].in.addr;
            return VEL_ERR_SUCCESS;
        }
    }
    vel_log(log_of(k), VEL_LOGLEVEL_INFO, "%s: No IPv4 DNS servers\n", __func__);
    return VEL_ERR_NOTFOUND;
}

// The name asked by unicast: the name, and unless it is qualified the
// system's DNS domain after it.
vel_error_t query_name(kvr_discovery* k, const char* name, char* out) {
    if (k->qualified != 0) {
        // The copy returns the length it wanted to write, so a result equal to PX_NS_NAME_SIZE
        // already means the name was cut, as the terminator needs one place.
        return vel_strlcpy(out, name, PX_NS_NAME_SIZE) < PX_NS_NAME_SIZE ? VEL_ERR_SUCCESS
                                                                        : VEL_ERR_TRUNCATED;
    }
    char domain[PX_NS_NAME_SIZE];
    const vel_error_t err = vel_inet_get_dns_domain_name(domain, sizeof domain);
    if (err != VEL_ERR_SUCCESS) {
        vel_log(log_of(k), VEL_LOGLEVEL_INFO, "%s: Unable to get DNS domain name: %s\n",
                __func__, vel_error_get_name(err));
        return err;
    }
    // No separator is added, because kvr_discovery_run has already put a "." at the end of the
    // name: "vcm." and "example.com" give "vcm.example.com".
    const size_t n = vel_strl_concat(out, PX_NS_NAME_SIZE, name, domain, nullptr);
    return n < PX_NS_NAME_SIZE && px_ns_name_is_valid(out) ? VEL_ERR_SUCCESS : VEL_ERR_TRUNCATED;
}

vel_error_t point_client_at(kvr_discovery* k, uint32_t server) {
    vel_error_t err = VEL_ERR_SUCCESS;
    // The first lookup of a run initialises the client anew; later cycles of the same run keep the
    // socket and only change the server address if the system's resolver has changed.
    if (!px_nslookup_is_initialised(k->dns) || k->fresh_socket != 0) {
        vel_log(log_of(k), VEL_LOGLEVEL_INFO, "%s: Setting DNS address to %x\n", __func__, server);
        err = px_nslookup_init_with_port(k->dns, server, PX_NSLOOKUP_DNS_PORT);
        if (err != VEL_ERR_SUCCESS) {
            vel_log(log_of(k), VEL_LOGLEVEL_ERROR, "%s: Unable to initialize nslookup: %s\n",
                    __func__, vel_error_get_name(err));
            return err;
        }
        // Cleared only after success, so a failed initialisation is attempted again by the next
        // lookup.
        k->fresh_socket = 0;
    } else if (px_nslookup_get_dns_addr(k->dns)->in.addr != server) {
        vel_log(log_of(k), VEL_LOGLEVEL_INFO, "%s: Updating DNS address to %x\n", __func__,
                server);
        err = px_nslookup_set_dns_addr(k->dns, server);
        if (err != VEL_ERR_SUCCESS) {
            vel_log(log_of(k), VEL_LOGLEVEL_ERROR, "%s: Unable to set DNS server address: %s\n",
                    __func__, vel_error_get_name(err));
            return err;
        }
    }
    // Records that match no question, such as a target's address sent along with a service record,
    // reach the owner through this default callback.
    px_nslookup_set_default_callback(k->dns, k->dns_result, k->owner);
    return VEL_ERR_SUCCESS;
}

// The unicast questions of the run; false (logged) where they cannot be
// asked, so multicast takes over. Failures of the client itself are in *err.
bool start_unicast(kvr_discovery* k, vel_error_t* err) {
    // The caller tells two kinds of false apart: with *err still at success it goes on to
    // multicast, with an error it gives up and returns that error.
    uint32_t server = 0;
    if (first_ipv4_server(k, &server) != VEL_ERR_SUCCESS) {
        return false;
    }
    *err = point_client_at(k, server);
    if (*err != VEL_ERR_SUCCESS) {
        return false;
    }
    // Emptied first so that a failure below does not leave the full names of an earlier lookup,
    // which kvr_discovery_expected_host would hand out.
    k->first_name[0] = '\0';
    k->second_query_name[0] = '\0';
    if (query_name(k, k->prefix, k->first_name) != VEL_ERR_SUCCESS ||
        (k->second_name[0] != '\0' &&
         query_name(k, k->second_name, k->second_query_name) != VEL_ERR_SUCCESS)) {
        return false;
    }
    k->state = KVR_DISCOVERY_IDLE;
    const char* names[2] = {k->first_name, k->second_query_name};
    uint32_t* statuses[2] = {&k->first_status, &k->second_status};
    for (int i = 0; i < 2; ++i) {
        // The second name is empty for address lookups; its status then stays QUERY_NONE, which
        // the owner counts as having no answer to wait for.
        if (names[i][0] == '\0') {
            continue;
        }
        vel_log(log_of(k), VEL_LOGLEVEL_DEBUG, "%s: Searching for DNS %s %s\n", __func__,
                type_name(k->record_type), names[i]);
        struct px_nslookup_query& q = k->queries[i];
        // The slot must be complete before px_nslookup_query gets it. Its context is the owner,
        // not this object, so answers go directly to the owner's handler.
        vel_strlcpy(q.name, names[i], sizeof q.name);
        q.type = k->record_type;
        q.callback = k->dns_result;
        q.context = k->owner;
        const vel_error_t added = px_nslookup_query(k->dns, &q);
        if (added != VEL_ERR_SUCCESS) {
            vel_log(log_of(k),
                    added == VEL_ERR_ADDRNOTAVAIL ? VEL_LOGLEVEL_INFO : VEL_LOGLEVEL_WARNING,
                    "%s: Unable to add DNS query: %s\n", __func__, vel_error_get_name(added));
            // *err is still success here, so the caller turns to multicast. A first question that
            // was already accepted stays with the client and may still be answered.
            return false;
        }
        *statuses[i] = KVR_DISCOVERY_QUERY_SENT;
    }
    *err = vel_timer_event_update_single(k->timer, nullptr, &kUnicast);
    if (*err != VEL_ERR_SUCCESS) {
        vel_log(log_of(k), VEL_LOGLEVEL_ERROR, "%s: Unable to set DNS lookup timeout: %s\n",
                __func__, vel_error_get_name(*err));
        return false;
    }
    k->state = KVR_DISCOVERY_UNICAST;
    return true;
}

// Entry point both for a new run and for each later cycle. It returns success once unicast
// questions are out, or once multicast has taken their place.
vel_error_t lookup_dns(kvr_discovery* k) {
    // Only a run started over another one gets here with these states, because the timer path sets
    // IDLE before it calls.
    if (k->state == KVR_DISCOVERY_UNICAST || k->state == KVR_DISCOVERY_WAITING) {
        vel_log(log_of(k), VEL_LOGLEVEL_NOTICE,
                "%s: KVR lookup query in progress (state %u), restarting\n", __func__, k->state);
        (void)vel_timer_event_stop(k->timer);  // a reusable timer always stops
    }
    // Must precede start_unicast, which overwrites the same two query slots.
    withdraw_queries(k);
    // Unicast is skipped only for a name like "kvr.local", which is both qualified and local.
    if (!(k->qualified != 0 && k->local != 0)) {
        vel_error_t err = VEL_ERR_SUCCESS;
        if (start_unicast(k, &err)) {
            return VEL_ERR_SUCCESS;
        }
        if (err != VEL_ERR_SUCCESS) {
            return err;
        }
    }
    const vel_error_t err = kvr_discovery_start_mdns(k);
    // For a qualified name multicast is started without a wait timer, so no expiry leads back
    // here. Other names get the 10 s wait and then another unicast attempt.
    if (err != VEL_ERR_SUCCESS || k->qualified != 0) {
        return err;
    }
    const vel_error_t timer = start_wait_timer(k);
    if (timer != VEL_ERR_SUCCESS) {
        vel_log(log_of(k), VEL_LOGLEVEL_ERROR,
                "%s: Unable to start KVR discovery DNS wait timer: %s\n", __func__,
                vel_error_get_name(timer));
    }
    return timer;
}

// Traced from the start of a run without answers: unicast questions at 0 s, multicast added at 5
// s, and lookup_dns again at 15 s. An expiry in the IDLE or STOPPED state does nothing.
void retry_dns_lookup(int cause, vel_timer_event* timer) {
    if (cause != VEL_EVENT_CAUSE_RUN) {
        return;
    }
    auto* k = static_cast<kvr_discovery*>(vel_timer_event_user(timer));
    vel_log(log_of(k), VEL_LOGLEVEL_DEBUG, "%s: KVR discovery DNS lookup timer expired\n",
            __func__);
    if (k->state == KVR_DISCOVERY_WAITING) {
        // Set to IDLE so that lookup_dns does not take the expired wait for a run in progress.
        k->state = KVR_DISCOVERY_IDLE;
        const vel_error_t err = lookup_dns(k);
        if (err != VEL_ERR_SUCCESS) {
            vel_log(log_of(k), VEL_LOGLEVEL_ERROR,
                    "%s: Unable to re-start KVR discovery DNS SRV lookup: %s\n", __func__,
                    vel_error_get_name(err));
        }
    } else if (k->state == KVR_DISCOVERY_UNICAST) {
        // The unicast questions stay with the client, which keeps asking.
        if (start_wait_timer(k) == VEL_ERR_SUCCESS) {
            (void)kvr_discovery_start_mdns(k);  // logged; the next cycle tries again
        }
    }
}

}  // namespace

// Builds the DNS client, the timer and the multicast part in that order and undoes what exists
// when a later step fails; *out is written only when all three are there.
vel_error_t kvr_discovery_new(vel_env* env, kvr_discovery** out, void* owner,
                              px_nslookup_fn dns_result, kvr_discovery_mdns_result_fn mdns_result,
                              uint32_t mdns_flags) {
    _vel_log* log = env != nullptr ? env->log : nullptr;
    if (out == nullptr || env == nullptr || env->event_loop == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    auto* k = static_cast<kvr_discovery*>(std::calloc(1, sizeof(kvr_discovery)));
    if (k == nullptr) {
        vel_log(log, VEL_LOGLEVEL_ERROR, "%s: Error creating proxy lookup\n", __func__);
        return VEL_ERR_NOMEMORY;
    }
    k->env = env;
    k->owner = owner;
    k->dns_result = dns_result;
    k->state = KVR_DISCOVERY_IDLE;
    k->dns = px_nslookup_alloc(env, nullptr, 4);
    if (k->dns == nullptr) {
        vel_log(log, VEL_LOGLEVEL_ERROR, "%s: failed to allocate nslookup\n", __func__);
        std::free(k);
        return VEL_ERR_NOMEMORY;
    }
    // The timer carries this object as its user pointer, so it has to be removed before the object
    // is freed, here and in kvr_discovery_delete.
    vel_error_t err = vel_event_loop_timer_alloc(env->event_loop, retry_dns_lookup, k, &k->timer);
    if (err != VEL_ERR_SUCCESS) {
        vel_log(log, VEL_LOGLEVEL_ERROR, "%s: failed to allocate DNS lookup timer: %s\n",
                __func__, vel_error_get_name(err));
    } else {
        err = kvr_discovery_mdns_new(&k->mdns, mdns_result, mdns_flags, owner, env);
        if (err != VEL_ERR_SUCCESS) {
            vel_log(log, VEL_LOGLEVEL_ERROR, "%s: failed to allocate mDNS discovery: %s\n",
                    __func__, vel_error_get_name(err));
            (void)vel_timer_event_remove(k->timer);  // never armed
        }
    }
    // Whatever error the timer or the multicast part gave, the caller sees NOMEMORY; the real one
    // is only in the log.
    if (err != VEL_ERR_SUCCESS) {
        px_nslookup_free(k->dns);
        std::free(k);
        return VEL_ERR_NOMEMORY;
    }
    *out = k;
    return VEL_ERR_SUCCESS;
}

vel_error_t kvr_discovery_run(kvr_discovery* k, const char* name, const char* second_name,
                              uint16_t record_type) {
    if (k == nullptr || name == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    // Makes the client report the end of an answer, which the owner needs to notice a missing
    // target address. A later address lookup does not switch it off, so the owner must also expect
    // that report then.
    if (record_type == PX_NS_TYPE_SRV) {
        px_nslookup_set_notify_end_of_packet(k->dns, true);
    }
    // Clears what the previous run left. The owner relies on the statuses being reset here when it
    // starts the address lookup from inside an answer.
    k->prefix[0] = '\0';
    k->second_name[0] = '\0';
    k->first_status = KVR_DISCOVERY_QUERY_NONE;
    k->second_status = KVR_DISCOVERY_QUERY_NONE;
    k->first_failed = 0;
    k->second_failed = 0;
    k->qualified = 0;
    k->local = 0;
    // Room for the "." that may be added.
    if (vel_strlcpy(k->prefix, name, sizeof k->prefix - 1) >= sizeof k->prefix - 1 ||
        (second_name != nullptr &&
         vel_strlcpy(k->second_name, second_name, sizeof k->second_name - 1) >=
             sizeof k->second_name - 1)) {
        // A name that does not fit is refused, not asked in its cut form, so both buffers are
        // emptied.
        k->prefix[0] = '\0';
        k->second_name[0] = '\0';
        return VEL_ERR_INVALIDPARAMETER;
    }
    const size_t n = std::strlen(k->prefix);
    // Only address lookups can be qualified: "vcm.example.com" is asked as it stands, while "vcm"
    // becomes "vcm." and gets the domain later. Service names contain dots too, but always need
    // the domain.
    if (record_type == PX_NS_TYPE_A && std::strchr(k->prefix, '.') != nullptr) {
        k->qualified = 1;
        // Compares the last five characters without regard to case: for "kvr.local" n is 9 and the
        // comparison starts at offset 4. A final dot would shift this, so callers pass the name
        // without one.
        k->local = n > 5 && strcasecmp(k->prefix + n - 5, "local") == 0 ? 1 : 0;
    } else {
        std::strcat(k->prefix, ".");
        if (k->second_name[0] != '\0') {
            std::strcat(k->second_name, ".");
        }
    }
    k->record_type = record_type;
    k->fresh_socket = 1;
    return lookup_dns(k);
}

// Stops the timer, the questions and multicast but keeps every part allocated, so
// kvr_discovery_run may follow.
void kvr_discovery_stop(kvr_discovery* k) {
    if (k == nullptr) {
        return;
    }
    vel_log(log_of(k), VEL_LOGLEVEL_INFO, "%s: Stopping discovery\n", __func__);
    (void)vel_timer_event_stop(k->timer);  // a reusable timer always stops
    k->state = KVR_DISCOVERY_STOPPED;
    withdraw_queries(k);
    kvr_discovery_mdns_stop(k->mdns);
}

void kvr_discovery_stop_processing(kvr_discovery* k) {
    if (k == nullptr) {
        return;
    }
    kvr_discovery_stop(k);
    // A later run can still follow, since it sets fresh_socket and so initialises the client
    // again.
    px_nslookup_stop_processing(k->dns);
    kvr_discovery_mdns_stop_processing(k->mdns);
}

vel_error_t kvr_discovery_delete(kvr_discovery* k) {
    if (k == nullptr) {
        return VEL_ERR_SUCCESS;
    }
    kvr_discovery_stop(k);
    px_nslookup_free(k->dns);
    // If deleting the multicast part fails below, the object lives on, and this pointer would
    // refer to freed memory.
    k->dns = nullptr;
    if (kvr_discovery_mdns_delete(k->mdns) != VEL_ERR_SUCCESS) {
        vel_log(log_of(k), VEL_LOGLEVEL_ERROR, "%s: Unable to delete mDNS discovery\n", __func__);
        // The object and its timer are kept, because the multicast part that could not be deleted
        // still belongs to it.
        return VEL_ERR_INVALIDSTATE;
    }
    (void)vel_timer_event_remove(k->timer);  // the loop frees it
    std::free(k);
    return VEL_ERR_SUCCESS;
}

bool kvr_discovery_is_running(const kvr_discovery* k) {
    return k != nullptr && (k->state == KVR_DISCOVERY_UNICAST || k->state == KVR_DISCOVERY_WAITING);
}

// Leaves questions and multicast as they are; the next lookup_dns or kvr_discovery_stop withdraws
// the questions. It is called just before the owner's result callback, which may start a new run.
void kvr_discovery_finish(kvr_discovery* k) {
    (void)vel_timer_event_stop(k->timer);  // a reusable timer always stops
    k->state = KVR_DISCOVERY_STOPPED;
}

vel_error_t kvr_discovery_start_mdns(kvr_discovery* k) {
    // Sends the name without the DNS domain, for example "default._pelix-kvr-d._udp."; the second
    // name is not asked by multicast. The last argument tells the multicast part whether the name
    // was already complete.
    const vel_error_t err = kvr_discovery_mdns_run(k->mdns, k->prefix,
                                                   k->record_type == PX_NS_TYPE_A,
                                                   k->qualified != 0);
    if (err != VEL_ERR_SUCCESS) {
        vel_log(log_of(k), VEL_LOGLEVEL_ERROR, "%s: Unable to start mDNS SRV lookup: %s\n",
                __func__, vel_error_get_name(err));
    }
    return err;
}

// Points into the object, and start_unicast rewrites the text on each lookup, so it is for
// immediate comparison and not for keeping.
const char* kvr_discovery_expected_host(const kvr_discovery* k) {
    return k->first_name;
}
