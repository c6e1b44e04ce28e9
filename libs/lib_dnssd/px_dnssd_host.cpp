/*
 * Finds the IPv4 addresses of names through the DNS-SD layer, either once and blocking or as a
 * reference-counted host whose query keeps its address list current. Query results enter at
 * host_addr_callback, which adds or removes addresses and interfaces, runs the added and removed
 * callbacks at once and gathers event flags; host_notify then hands the flags to the host's own
 * callback. The lists are intrusive, with each node pointing back to its owner. User callbacks may
 * release the host, so code that runs them for a query result asks host_leave afterwards whether
 * it still exists.
 */
#include "libs/lib_dnssd/px_dnssd_host.h"

#include <cstdlib>
#include <cstring>

#include "libs/lib_pelix/px_log.h"
#include "platform/vel_wire.h"

// An A record carries exactly four bytes of address; both reply functions refuse other lengths.
const px_dnssd_answer_info info_inet = {4};

namespace {

// --- Blocking lookup --------------------------------------------------------------------------

struct Lookup {
    enum State { PENDING, DONE, FAILED } state = PENDING;
    // Also set by a reply that carries an error or bad data, so that a failed answer can be told
    // from none at all.
    bool answered = false;
    // The caller's buffer of at least four bytes, written only when the answer has the right
    // length.
    uint8_t* address;
};

void lookup_reply(px_dnssd_sdref, uint32_t, uint32_t, int32_t error, const char*, uint16_t,
                  uint16_t, uint16_t rdlen, const void* rdata, uint32_t, void* context) {
    auto* lookup = static_cast<Lookup*>(context);
    lookup->answered = true;
    if (error != PX_DNSSD_NO_ERROR) {
        px_log(PX_LOG_ERROR, "%s: MDNS error: %d", __func__, error);
        lookup->state = Lookup::FAILED;
        return;
    }
    vel_wire_reader r(rdata, rdlen);
    if (rdlen != info_inet.length || !r.bytes(lookup->address, info_inet.length)) {
        px_log(PX_LOG_ERROR, "%s: bad rdata length %u (expected %u)", __func__, rdlen,
               info_inet.length);
        lookup->state = Lookup::FAILED;
        return;
    }
    lookup->state = Lookup::DONE;
}

vel_error_t dnssd_gethostbyname_body(const char* name, uint32_t interface, uint32_t force_multicast,
                                     const vel_utime* timeout, uint8_t* address) {
    if (name == nullptr || address == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    const px_dnssd_api* api = px_dnssd_api_get();
    Lookup lookup;
    lookup.address = address;
    px_dnssd_sdref ref = nullptr;
    if (api->query_record(&ref, force_multicast != 0 ? uint32_t{PX_DNSSD_FLAG_FORCE_MULTICAST} : 0u,
                          interface, name, PX_DNS_TYPE_A, PX_DNS_CLASS_IN, lookup_reply,
                          &lookup) != PX_DNSSD_NO_ERROR) {
        return VEL_ERR_DNSSDFAIL;
    }
    const int rc = px_dnssd_sdref_process_until(ref, timeout, &lookup.answered);
    if (rc == PX_DNSSD_ERR_NOT_FOUND) {
        px_log(PX_LOG_INFO, "%s(\"%s\"): no record found", __func__, name);
    }
    // Given back whatever the outcome, and before lookup goes out of scope, since the query was
    // given its address as context.
    api->ref_deallocate(ref);
    // The result comes from what the reply stored, not from rc: a good address is success, an
    // unusable answer is VEL_ERR_NOTFOUND, and no reply at all is VEL_ERR_DNSSDFAIL.
    if (lookup.state == Lookup::DONE) {
        return VEL_ERR_SUCCESS;
    }
    return lookup.answered ? VEL_ERR_NOTFOUND : VEL_ERR_DNSSDFAIL;
}

// --- Callback lists ---------------------------------------------------------------------------

px_dnssd_addr_callback* find_callback(vel_list* list, px_dnssd_addr_callback_fn function,
                                      void* context) {
    // Function and context together are the key, so one function can be registered several times
    // with different contexts. Inactive entries are found as well; the callers have to look at
    // active.
    for (vel_list_node* n = list->head; n != nullptr; n = n->next) {
        auto* cb = static_cast<px_dnssd_addr_callback*>(n->owner);
        if (cb->function == function && cb->context == context) {
            return cb;
        }
    }
    return nullptr;
}

vel_error_t add_callback(vel_list* list, px_dnssd_addr_callback_fn function, void* context) {
    // An entry unset during a running loop is still linked but inactive. Setting it again revives
    // it in its old place instead of adding a second one; setting an active pair again changes
    // nothing and succeeds.
    if (px_dnssd_addr_callback* cb = find_callback(list, function, context)) {
        if (cb->active != 0) {
            px_log(PX_LOG_DEBUG, "%s: callback 0x%p with context 0x%p already in list", __func__,
                   reinterpret_cast<void*>(function), context);
        }
        cb->active = 1;
        return VEL_ERR_SUCCESS;
    }
    auto* cb = static_cast<px_dnssd_addr_callback*>(std::calloc(1, sizeof(px_dnssd_addr_callback)));
    if (cb == nullptr) {
        px_log(PX_LOG_CRITICAL, "%s: memory error", __func__);
        return VEL_ERR_NOMEMORY;
    }
    cb->owner = list;
    cb->node.owner = cb;
    cb->active = 1;
    cb->function = function;
    cb->context = context;
    // Added at the tail, so callbacks run in the order they were set.
    vel_list_insert_tail(list, &cb->node);
    return VEL_ERR_SUCCESS;
}

vel_error_t free_callback(vel_list* list, uint32_t calling, px_dnssd_addr_callback_fn function,
                          void* context) {
    px_dnssd_addr_callback* cb = find_callback(list, function, context);
    if (cb == nullptr || cb->active == 0) {
        px_log(PX_LOG_DEBUG, "%s: callback 0x%p with context 0x%p not in list", __func__,
               reinterpret_cast<void*>(function), context);
        return VEL_ERR_NOTFOUND;
    }
    // The entry may be the one the loop stands on, and the loop still needs its next pointer, so
    // it is only marked here.
    if (calling != 0) {
        cb->active = 0;  // the loop that calls the list frees it
        return VEL_ERR_SUCCESS;
    }
    vel_list_remove(&cb->node);
    std::free(cb);
    return VEL_ERR_SUCCESS;
}

// With inactive_only this sweeps up what free_callback marked during a loop; without it the whole
// list is emptied. It must not run while a loop still stands on the list.
void free_callbacks(vel_list* list, bool inactive_only) {
    vel_list_node* n = list->head;
    while (n != nullptr) {
        // Has to be read before the entry that holds it is freed.
        vel_list_node* next = n->next;
        auto* cb = static_cast<px_dnssd_addr_callback*>(n->owner);
        if (!inactive_only || cb->active == 0) {
            vel_list_remove(n);
            std::free(cb);
        }
        n = next;
    }
}

// Entries set during the loop are appended and called in it too; entries
// unset during it are only made inactive.
void call_callbacks(vel_list* list, uint32_t* calling, px_dnssd_host* host,
                    px_dnssd_host_addr* address) {
    *calling = 1;
    // next is read after the callback returns, which is how appended entries are reached; the
    // entry being called has to stay linked until then.
    for (vel_list_node* n = list->head; n != nullptr; n = n->next) {
        auto* cb = static_cast<px_dnssd_addr_callback*>(n->owner);
        if (cb->active != 0) {
            cb->function(host, address, cb->context);
        }
    }
    *calling = 0;
}

// --- Hosts and addresses ----------------------------------------------------------------------

void host_notify(void** context);
void host_free(px_dnssd_host* host);

// User code of a host runs between these two; a release that reached 0
// meanwhile completes at the outermost end, which then reports the host
// gone.
uint32_t host_enter(px_dnssd_host* host) {
    // Tells nested sections apart: the outermost one gets 0, an inner one gets the flag that was
    // already set. The value must be handed to the matching host_leave.
    const uint32_t outer = host->state & PX_DNSSD_HOST_IN_CALLBACK;
    host->state |= PX_DNSSD_HOST_IN_CALLBACK;
    return outer;
}

// Puts the flag back as host_enter found it, so in an inner section it stays set and a pending
// release goes on waiting. False means that the host has been freed and must not be touched again.
bool host_leave(px_dnssd_host* host, uint32_t outer) {
    host->state = (host->state & ~PX_DNSSD_HOST_IN_CALLBACK) | outer;
    if (outer == 0 && (host->state & PX_DNSSD_HOST_RELEASE_PENDING) != 0 &&
        (host->state & PX_DNSSD_HOST_FREEING) == 0) {
        // The count is already 0 and the callback flag is cleared by now, so this call goes on to
        // host_free instead of postponing once more.
        px_dnssd_host_release(host);
        return false;
    }
    return true;
}

const char* address_text(const vel_sockaddr* sa, char* buf, size_t size) {
    return vel_sockaddr_host_str(sa, buf, size);
}

// An address's interfaces: the set, and index 0 apart, which the set
// leaves out but which an answer tied to no interface names.
bool addr_add_intf(px_dnssd_host_addr* address, uint32_t interface) {
    // Setting the flag cannot fail, and setting it twice changes nothing. A false result from the
    // set is taken by host_addr_callback as lack of memory.
    if (interface == PX_DNSSD_INTERFACE_ANY) {
        address->unscoped = 1;
        return true;
    }
    return px_dnssd_intf_set_add(&address->interfaces, interface) == 0;
}

bool addr_remove_intf(px_dnssd_host_addr* address, uint32_t interface) {
    if (interface == PX_DNSSD_INTERFACE_ANY) {
        // Reports whether the flag was set, so that removing it twice does not count as losing an
        // interface again.
        const bool was = address->unscoped != 0;
        address->unscoped = 0;
        return was;
    }
    return px_dnssd_intf_set_remove(&address->interfaces, interface);
}

uint32_t addr_nintf(const px_dnssd_host_addr* address) {
    // unscoped is 0 or 1 and counts as one interface: two in the set plus the flag give 3.
    return address->interfaces.count + address->unscoped;
}

void host_remove_address(px_dnssd_host* host, px_dnssd_host_addr* address) {
    // The callbacks run while the address is still linked and has its parent, so they can look at
    // both. They run once, as the list is emptied right after.
    call_callbacks(&address->removed_callbacks, &address->removed_calling, host, address);
    free_callbacks(&address->removed_callbacks, false);
    // Unlinked before the release, because px_dnssd_host_addr_release does not free an address
    // that is still in a list. If user code has retained it, it lives on without parent or
    // interfaces until the last release.
    vel_list_remove(&address->node);
    address->parent = nullptr;
    px_dnssd_intf_set_free(&address->interfaces);
    address->unscoped = 0;
    px_dnssd_host_addr_release(address);
}

px_dnssd_host_addr* host_find(px_dnssd_host* host, const vel_sockaddr* sa) {
    for (vel_list_node* n = host->addresses.head; n != nullptr; n = n->next) {
        auto* address = static_cast<px_dnssd_host_addr*>(n->owner);
        if (vel_sockaddr_addr_equal(&address->address, sa)) {
            return address;
        }
    }
    return nullptr;
}

void host_addr_callback(const px_dnssd_record_result* result, void* context) {
    auto* host = static_cast<px_dnssd_host*>(context);
    const char* fullname = result->fullname != nullptr ? result->fullname : "";
    if (host == nullptr) {
        px_log(PX_LOG_ERROR, "%s: no host in callback for '%s', type %u", __func__, fullname,
               result->rrtype);
        return;
    }
    if (result->rrtype != PX_DNS_TYPE_A) {
        px_log(PX_LOG_CRITICAL, "%s: Unexpected RR type %u while resolving address for '%s'",
               __func__, result->rrtype, host->name);
        return;
    }
    vel_wire_reader r(result->rdata, result->rdlen);
    uint32_t inaddr = 0;
    if (result->rdlen != info_inet.length || !r.bytes(&inaddr, sizeof inaddr)) {
        px_log(PX_LOG_ERROR, "%s: Invalid rdlen = %u for A record", __func__, result->rdlen);
        return;
    }
    vel_sockaddr sa{};
    vel_sockaddr_init_inet(&sa, inaddr, 0);
    const bool add = (result->flags & PX_DNSSD_FLAG_ADD) != 0;
    const uint32_t interface = result->interface;
    char text[32];
    px_log(PX_LOG_DEBUG, "%s: '%s': address '%s' %s on interface %u", __func__, fullname,
           address_text(&sa, text, sizeof text), add ? "added" : "removed", interface);
    // A host keeps one entry for an address, however many interfaces announce it. Announced on 2
    // and 3, it has one entry with two interfaces; losing 2 only shortens the set, and losing 3 as
    // well removes the entry.
    px_dnssd_host_addr* address = host_find(host, &sa);
    if (add) {
        if (address != nullptr) {
            if (addr_nintf(address) == 0) {
                px_dnssd_host_addr_retain(address);
            }
            addr_add_intf(address, interface);
            // A further interface for a known address raises the event but does not run the added
            // callbacks, which are for new entries.
            host->events |= PX_DNSSD_HOST_ADDR_ADDED;
        } else {
            address = static_cast<px_dnssd_host_addr*>(std::calloc(1, sizeof(px_dnssd_host_addr)));
            if (address == nullptr || !addr_add_intf(address, interface)) {
                std::free(address);
                px_log(PX_LOG_CRITICAL, "%s: memory error", __func__);
            } else {
                address->node.owner = address;
                address->parent = host;
                address->address = sa;
                // The count starts at 0 from calloc, so this first reference is the list's own;
                // host_remove_address gives it back.
                px_dnssd_host_addr_retain(address);
                // Newest first, so the indexes that px_dnssd_host_addr_get takes shift when an
                // address is added.
                vel_list_insert_head(&host->addresses, &address->node);
                const uint32_t outer = host_enter(host);
                call_callbacks(&host->added_callbacks, &host->added_calling, host, address);
                // Frees the entries that were unset while the loop ran.
                free_callbacks(&host->added_callbacks, true);
                // A callback may have dropped the last reference. The host and the query inside it
                // are then gone, so neither the events nor the notification below may be touched.
                if (!host_leave(host, outer)) {
                    return;
                }
                host->events |= PX_DNSSD_HOST_ADDR_ADDED;
            }
        }
    } else if (address != nullptr) {
        if (addr_remove_intf(address, interface) && addr_nintf(address) == 0) {
            const uint32_t outer = host_enter(host);
            host_remove_address(host, address);
            if (!host_leave(host, outer)) {
                return;
            }
        }
        // Set for a known address even if it stays on other interfaces, so the user's callback has
        // to look at the addresses to learn what changed.
        host->events |= PX_DNSSD_HOST_ADDR_REMOVED;
    }
    // The flags are combined in events, so several results before host_notify runs lead to one
    // call of the user's callback that carries them all.
    px_dnssd_set_notify_when_done(&host->query.service, host_notify, host);
}

void host_notify(void** context) {
    auto* host = context != nullptr ? static_cast<px_dnssd_host*>(*context) : nullptr;
    if (host == nullptr) {
        return;
    }
    // Without a callback the flags are dropped below, so a callback set later does not hear of
    // earlier changes.
    if (host->events != 0 && host->user_callback != nullptr) {
        px_log(PX_LOG_NOTICE, "%s: '%s' firing (callback=%p flags=0x%0x)", __func__, host->name,
               reinterpret_cast<void*>(host->user_callback), host->events);
        const uint32_t outer = host_enter(host);
        host->user_callback(host, host->events);
        // The callback may have released the host, in which case the reset of events below has to
        // be skipped.
        if (!host_leave(host, outer)) {
            return;
        }
    } else {
        px_log(PX_LOG_NOTICE, "%s: '%s' no callback / flags (callback=%p flags=0x%0x)", __func__,
               host->name, reinterpret_cast<void*>(host->user_callback), host->events);
    }
    host->events = 0;
}

void host_free(px_dnssd_host* host) {
    // Set first: callbacks run below may call px_dnssd_host_release on this host, and the flag
    // makes that call return at once instead of freeing a second time.
    host->state |= PX_DNSSD_HOST_FREEING;
    // Also reached for hosts that are in no list, such as those made directly with
    // px_dnssd_host_new.
    vel_list_remove(&host->node);
    if (host->query_running != 0) {
        // The query is stopped before the addresses go, so that no result or notification reaches
        // a host that is half taken down.
        px_dnssd_clear_notify_when_done(&host->query.service, host_notify, host);
        px_dnssd_query_record_delete(&host->query);
        host->query_running = 0;
    }
    while (host->addresses.head != nullptr) {
        // Each pass unlinks the head, which is what ends the loop. The removed callbacks run with
        // the host still readable.
        host_remove_address(host, static_cast<px_dnssd_host_addr*>(host->addresses.head->owner));
    }
    // A null address tells the added callbacks that the host is going away. The host's memory is
    // freed right after, so they must not keep the pointer.
    call_callbacks(&host->added_callbacks, &host->added_calling, host, nullptr);
    free_callbacks(&host->added_callbacks, false);
    std::free(host->name);
    std::free(host);
}

bool host_matches(const px_dnssd_host* host, const char* name, uint32_t interface) {
    // Interface 0 and a null name are wildcards of the search, not of the host: a search for 0
    // finds a host on interface 2, but a search for 2 does not find a host made with 0. Names are
    // compared with case.
    return (interface == 0 || host->interface == interface) &&
           (name == nullptr || std::strcmp(host->name, name) == 0);
}

px_dnssd_host* host_of(vel_list_node* node) {
    return node != nullptr ? static_cast<px_dnssd_host*>(node->owner) : nullptr;
}

}  // namespace

// --- Blocking lookup --------------------------------------------------------------------------

vel_error_t px_dnssd_gethostbyname_s(px_dnssd_hostbyname_request* request) {
    if (request == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    // Other families stop here, since the body asks for A records only and writes four bytes.
    if (request->family != VEL_AF_INET) {
        return VEL_ERR_PROTONOSUPPORT;
    }
    return dnssd_gethostbyname_body(request->name, request->interface, request->force_multicast,
                                    request->timeout, request->address);
}

vel_error_t px_dnssd_gethostbyname_inet(const char* name, uint8_t address[4],
                                        const vel_utime* timeout, uint32_t force_multicast) {
    return dnssd_gethostbyname_body(name, PX_DNSSD_INTERFACE_ANY, force_multicast, timeout,
                                    address);
}

// --- Host collection --------------------------------------------------------------------------

vel_error_t px_dnssd_hosts_new(px_dnssd_hosts** out, px_dnssd* handle) {
    if (out == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    auto* hosts = static_cast<px_dnssd_hosts*>(std::calloc(1, sizeof(px_dnssd_hosts)));
    if (hosts == nullptr) {
        return VEL_ERR_NOMEMORY;
    }
    // Kept to be passed to new hosts; px_dnssd_hosts_release does not give it back.
    hosts->handle = handle;
    *out = hosts;
    return VEL_ERR_SUCCESS;
}

void px_dnssd_hosts_release(px_dnssd_hosts* hosts) {
    if (hosts == nullptr) {
        return;
    }
    while (px_dnssd_host* host = host_of(hosts->hosts.head)) {
        // Unlinked before the release, because a host with further references survives it; left in
        // the list, it would be met again by this loop. Each host loses one reference here.
        vel_list_remove(&host->node);
        px_dnssd_host_release(host);
    }
    std::free(hosts);
}

vel_error_t px_dnssd_hosts_new_host(px_dnssd_hosts* hosts, px_dnssd_host** out, const char* name,
                                    uint32_t interface) {
    if (hosts == nullptr || out == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    // A host that is found is shared: asking twice for one name gives the same pointer with a
    // count of 2, so each call needs its own release.
    if (px_dnssd_host* found = px_dnssd_hosts_lookup(hosts, name, interface)) {
        *out = px_dnssd_host_retain(found);
        return VEL_ERR_SUCCESS;
    }
    px_dnssd_host* host = nullptr;
    const vel_error_t err = px_dnssd_host_new(&host, hosts->handle, name, interface);
    if (err != VEL_ERR_SUCCESS) {
        return err;
    }
    // The list takes no reference of its own. The count of 1 is the one the caller gets, and the
    // host unlinks itself when it is freed. Once px_dnssd_hosts_release has dropped that
    // reference, the caller must not release it again.
    vel_list_insert_tail(&hosts->hosts, &host->node);
    *out = host;
    return VEL_ERR_SUCCESS;
}

px_dnssd_host* px_dnssd_hosts_lookup(px_dnssd_hosts* hosts, const char* name, uint32_t interface) {
    for (vel_list_node* n = hosts != nullptr ? hosts->hosts.head : nullptr; n != nullptr;
         n = n->next) {
        if (host_matches(host_of(n), name, interface)) {
            return host_of(n);
        }
    }
    return nullptr;
}

// --- Host -------------------------------------------------------------------------------------

vel_error_t px_dnssd_host_new(px_dnssd_host** out, px_dnssd* handle, const char* name,
                              uint32_t interface) {
    if (out == nullptr || name == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    auto* host = static_cast<px_dnssd_host*>(std::calloc(1, sizeof(px_dnssd_host)));
    // One test covers both allocations: without a host no copy is tried, and if the copy fails the
    // host is freed. free accepts null.
    char* copy = host != nullptr ? strdup(name) : nullptr;
    if (copy == nullptr) {
        std::free(host);
        return VEL_ERR_NOMEMORY;
    }
    host->handle = handle;
    host->name = copy;
    host->interface = interface;
    host->refcount = 1;
    host->node.owner = host;
    const px_dnssd_record_params params{copy, interface,          PX_DNS_TYPE_A,
                                        0,    host_addr_callback, host};
    // A query that cannot be created is not an error for the caller, who gets a host without
    // addresses. query_running then stays 0, so host_free does not delete a query that was not
    // started.
    if (px_dnssd_query_record(handle, &host->query, &params) != 0) {
        px_log(PX_LOG_WARNING, "%s: failed to create query for '%s', intf '%u', type '%u'",
               "create_name_query", copy, interface, PX_DNS_TYPE_A);
    } else {
        host->query_running = 1;
    }
    *out = host;
    return VEL_ERR_SUCCESS;
}

px_dnssd_host* px_dnssd_host_retain(px_dnssd_host* host) {
    if (host != nullptr) {
        ++host->refcount;
        // Taking a reference during a callback cancels a release that had already reached 0, so
        // the host outlives the callback.
        host->state &= ~PX_DNSSD_HOST_RELEASE_PENDING;
        px_log(PX_LOG_DEBUG, "%s: retain for '%s' is %u", __func__, host->name, host->refcount);
    }
    return host;
}

void px_dnssd_host_release(px_dnssd_host* host) {
    if (host == nullptr || (host->state & PX_DNSSD_HOST_FREEING) != 0) {
        return;
    }
    if (host->refcount > 0) {
        --host->refcount;
        px_log(PX_LOG_DEBUG, "%s: release for '%s' is %u", __func__, host->name, host->refcount);
        if (host->refcount > 0) {
            return;
        }
    } else if ((host->state & PX_DNSSD_HOST_RELEASE_PENDING) != 0) {
        px_log(PX_LOG_DEBUG, "%s: post-callback cleanup of '%s'", __func__, host->name);
    } else {
        px_log(PX_LOG_ERROR, "%s: release for '%s' already 0", __func__, host->name);
    }
    // Code further up the stack still uses the host, so freeing it is left to the outermost
    // host_leave, which calls this function again with the count at 0.
    if ((host->state & PX_DNSSD_HOST_IN_CALLBACK) != 0) {
        host->state |= PX_DNSSD_HOST_RELEASE_PENDING;
        return;
    }
    host_free(host);
}

const char* px_dnssd_host_name(const px_dnssd_host* host) {
    return host != nullptr ? host->name : nullptr;
}

void px_dnssd_host_set_callback(px_dnssd_host* host, px_dnssd_host_callback callback) {
    if (host != nullptr) {
        // Null is allowed and turns the reports off.
        host->user_callback = callback;
    }
}

void px_dnssd_host_set_context(px_dnssd_host* host, void* context) {
    if (host != nullptr) {
        // Only stored: the host's callback receives the host and fetches this with
        // px_dnssd_host_context. It is not freed with the host.
        host->user_context = context;
    }
}

void* px_dnssd_host_context(const px_dnssd_host* host) {
    return host != nullptr ? host->user_context : nullptr;
}

px_dnssd_host* px_dnssd_host_next(px_dnssd_host* host) {
    // A host in no collection has no neighbours. The result is not retained for the caller.
    return host != nullptr && host->node.list != nullptr ? host_of(host->node.next) : nullptr;
}

px_dnssd_host* px_dnssd_host_prev(px_dnssd_host* host) {
    return host != nullptr && host->node.list != nullptr ? host_of(host->node.previous) : nullptr;
}

uint32_t px_dnssd_host_addrs_count(const px_dnssd_host* host, vel_af_t family) {
    uint32_t n = 0;
    for (vel_list_node* p = host != nullptr ? host->addresses.head : nullptr; p != nullptr;
         p = p->next) {
        const auto* address = static_cast<const px_dnssd_host_addr*>(p->owner);
        // The comparison adds 0 or 1; VEL_AF_UNSPEC counts every address.
        n += family == VEL_AF_UNSPEC || address->address.family == family;
    }
    return n;
}

px_dnssd_host_addr* px_dnssd_host_addr_get(px_dnssd_host* host, vel_af_t family, uint32_t n) {
    for (vel_list_node* p = host != nullptr ? host->addresses.head : nullptr; p != nullptr;
         p = p->next) {
        auto* address = static_cast<px_dnssd_host_addr*>(p->owner);
        if (family != VEL_AF_UNSPEC && address->address.family != family) {
            continue;
        }
        // n counts only addresses of the wanted family, from 0: with n = 1 the first match lowers
        // it to 0 and the second is returned. No reference is taken, so a caller that keeps the
        // address has to retain it.
        if (n-- == 0) {
            return address;
        }
    }
    return nullptr;
}

px_dnssd_host_addr* px_dnssd_host_has_addr(px_dnssd_host* host, const vel_sockaddr* address) {
    return host != nullptr && address != nullptr ? host_find(host, address) : nullptr;
}

vel_error_t px_dnssd_host_addr_set_added_callback(px_dnssd_host* host,
                                                  px_dnssd_addr_callback_fn function,
                                                  void* context) {
    if (host == nullptr || function == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    // Addresses the host already has are not replayed, so a caller that needs them has to list
    // them itself.
    return add_callback(&host->added_callbacks, function, context);
}

vel_error_t px_dnssd_host_addr_unset_added_callback(px_dnssd_host* host,
                                                    px_dnssd_addr_callback_fn function,
                                                    void* context) {
    if (host == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    // With added_calling set, as when a callback unsets itself, the entry is only marked and stays
    // until the loop is over.
    return free_callback(&host->added_callbacks, host->added_calling, function, context);
}

// --- Address ----------------------------------------------------------------------------------

px_dnssd_host_addr* px_dnssd_host_addr_retain(px_dnssd_host_addr* address) {
    if (address != nullptr) {
        ++address->refcount;
        px_log(PX_LOG_DEBUG, "%s: retain for '%s' (0x%p) is %u", __func__,
               address->parent != nullptr ? address->parent->name : "", static_cast<void*>(address),
               address->refcount);
    }
    return address;
}

void px_dnssd_host_addr_release(px_dnssd_host_addr* address) {
    if (address == nullptr) {
        return;
    }
    if (address->refcount > 0) {
        --address->refcount;
    }
    char text[32];
    address_text(&address->address, text, sizeof text);
    if (address->parent != nullptr) {
        px_log(PX_LOG_DEBUG, "%s: release for %s for '%s' (0x%p) is %u", __func__, text,
               address->parent->name, static_cast<void*>(address), address->refcount);
    } else {
        px_log(PX_LOG_DEBUG, "%s: release for %s [no parent] (0x%p) is %u", __func__, text,
               static_cast<void*>(address), address->refcount);
    }
    if (address->refcount > 0) {
        return;
    }
    // The list's own reference has been released by someone else. The count goes back to 1 and the
    // address stays; host_remove_address unlinks before it releases and so does not end up here.
    if (address->node.list != nullptr) {
        address->refcount = 1;
        px_log(PX_LOG_CRITICAL, "%s: release while still in list - too many 'release' calls?",
               __func__);
        return;
    }
    // A retained address can still be given callbacks after it left its host; they are freed here
    // without being called.
    free_callbacks(&address->removed_callbacks, false);
    px_dnssd_intf_set_free(&address->interfaces);
    std::free(address);
}

bool px_dnssd_host_addr_valid(const px_dnssd_host_addr* address) {
    // A retained address turns invalid once host_remove_address has unlinked it. While its removed
    // callbacks run it still counts as valid.
    return address != nullptr && address->node.list != nullptr;
}

const vel_sockaddr* px_dnssd_host_addr_sa(const px_dnssd_host_addr* address) {
    return address != nullptr ? &address->address : nullptr;
}

uint32_t px_dnssd_host_addr_nintf(const px_dnssd_host_addr* address) {
    return address != nullptr ? addr_nintf(address) : 0;
}

bool px_dnssd_host_addr_has_intf(const px_dnssd_host_addr* address, uint32_t interface) {
    if (address == nullptr) {
        return false;
    }
    // Index 0 is asked of the flag, as the set does not hold it. It does not stand for a wildcard
    // here: an address known only on interface 2 gives false for 0.
    return interface == PX_DNSSD_INTERFACE_ANY ? address->unscoped != 0
                                               : px_dnssd_intf_set_has(&address->interfaces, interface);
}

uint32_t px_dnssd_host_addr_intf(const px_dnssd_host_addr* address, uint32_t n) {
    // The flag, if set, comes first and shifts the set by one: with the flag and two interfaces, n
    // = 1 reads the set at 0 and n = 2 at 1. A result of 0 can also mean a null address.
    if (address == nullptr || (address->unscoped != 0 && n == 0)) {
        return 0;
    }
    return px_dnssd_intf_set_nth(&address->interfaces, n - address->unscoped);
}

vel_error_t px_dnssd_host_addr_set_removed_callback(px_dnssd_host_addr* address,
                                                    px_dnssd_addr_callback_fn function,
                                                    void* context) {
    if (address == nullptr || function == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    // Bound to this entry: if the address is removed and announced again later, the new entry
    // starts without these callbacks.
    return add_callback(&address->removed_callbacks, function, context);
}

vel_error_t px_dnssd_host_addr_unset_removed_callback(px_dnssd_host_addr* address,
                                                      px_dnssd_addr_callback_fn function,
                                                      void* context) {
    if (address == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    return free_callback(&address->removed_callbacks, address->removed_calling, function, context);
}
