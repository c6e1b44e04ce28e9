// The system's DNS-SD back end on Linux: the DNS-SD compatibility library
// over the avahi daemon (linked as dns_sd).
//
// Each reference is a small record of ours around the library's reference,
// so that replies reach the wrapper through functions of the table's own
// types, and so that a reference given back from inside its own reply is
// only marked: the library's reference is freed once its processing call
// has returned, and no further reply of it is passed on.
#include <dns_sd.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "libs/lib_dnssd/px_dnssd_api.h"

namespace {

struct SystemRef {
    DNSServiceRef ref = nullptr;
    px_dnssd_query_reply_fn query_reply = nullptr;
    px_dnssd_resolve_reply_fn resolve_reply = nullptr;
    void* context = nullptr;
    int processing = 0;
    bool released = false;
};

SystemRef* from_px(px_dnssd_sdref ref) {
    return reinterpret_cast<SystemRef*>(ref);
}

px_dnssd_sdref to_px(SystemRef* ref) {
    return reinterpret_cast<px_dnssd_sdref>(ref);
}

void free_ref(SystemRef* r) {
    if (r->ref != nullptr) {
        DNSServiceRefDeallocate(r->ref);
    }
    delete r;
}

void DNSSD_API query_trampoline(DNSServiceRef, DNSServiceFlags flags, uint32_t interface,
                                DNSServiceErrorType error, const char* fullname, uint16_t rrtype,
                                uint16_t rrclass, uint16_t rdlen, const void* rdata, uint32_t ttl,
                                void* context) {
    auto* r = static_cast<SystemRef*>(context);
    if (!r->released && r->query_reply != nullptr) {
        r->query_reply(to_px(r), flags, interface, error, fullname, rrtype, rrclass, rdlen, rdata,
                       ttl, r->context);
    }
}

void DNSSD_API resolve_trampoline(DNSServiceRef, DNSServiceFlags flags, uint32_t interface,
                                  DNSServiceErrorType error, const char* fullname, const char* host,
                                  uint16_t port, uint16_t txt_len, const unsigned char* txt,
                                  void* context) {
    auto* r = static_cast<SystemRef*>(context);
    if (!r->released && r->resolve_reply != nullptr) {
        r->resolve_reply(to_px(r), flags, interface, error, fullname, host, port, txt_len, txt,
                         r->context);
    }
}

int32_t system_get_property(const char* property, void* result, uint32_t* size) {
    // The library has no property call; its daemon counts as version 0.
    if (property == nullptr || result == nullptr || size == nullptr || *size < sizeof(uint32_t) ||
        std::strcmp(property, PX_DNSSD_PROPERTY_DAEMON_VERSION) != 0) {
        return PX_DNSSD_ERR_BAD_PARAM;
    }
    const uint32_t version = 0;
    std::memcpy(result, &version, sizeof version);
    *size = sizeof version;
    return PX_DNSSD_NO_ERROR;
}

int32_t system_create_connection(px_dnssd_sdref* ref) {
    auto* r = new (std::nothrow) SystemRef;
    if (r == nullptr) {
        return PX_DNSSD_ERR_NO_MEMORY;
    }
    const DNSServiceErrorType err = DNSServiceCreateConnection(&r->ref);
    if (err != kDNSServiceErr_NoError) {
        r->ref = nullptr;
        delete r;
        return err;
    }
    *ref = to_px(r);
    return PX_DNSSD_NO_ERROR;
}

int system_ref_sock_fd(px_dnssd_sdref ref) {
    SystemRef* r = from_px(ref);
    return r == nullptr || r->ref == nullptr ? -1 : DNSServiceRefSockFD(r->ref);
}

int32_t system_process_result(px_dnssd_sdref ref) {
    SystemRef* r = from_px(ref);
    if (r == nullptr || r->ref == nullptr || r->released) {
        return PX_DNSSD_ERR_BAD_REFERENCE;
    }
    ++r->processing;
    const DNSServiceErrorType err = DNSServiceProcessResult(r->ref);
    if (--r->processing == 0 && r->released) {
        free_ref(r);
    }
    return err;
}

void system_ref_deallocate(px_dnssd_sdref ref) {
    SystemRef* r = from_px(ref);
    if (r == nullptr || r->released) {
        return;
    }
    r->released = true;
    if (r->processing == 0) {
        free_ref(r);
    }
}

// The flags the library refuses though it does what they ask anyway: its
// queries are multicast-DNS queries that run until deallocated.
constexpr uint32_t kImpliedFlags = PX_DNSSD_FLAG_LONG_LIVED_QUERY | PX_DNSSD_FLAG_FORCE_MULTICAST;

// The library offers no shared connection, so every reference stands alone
// and a request to ride on a connection is refused here.
int32_t system_query_record(px_dnssd_sdref* ref, uint32_t flags, uint32_t interface,
                            const char* fullname, uint16_t rrtype, uint16_t rrclass,
                            px_dnssd_query_reply_fn reply, void* context) {
    if ((flags & PX_DNSSD_FLAG_SHARE_CONNECTION) != 0) {
        return PX_DNSSD_ERR_UNSUPPORTED;
    }
    auto* r = new (std::nothrow) SystemRef;
    if (r == nullptr) {
        return PX_DNSSD_ERR_NO_MEMORY;
    }
    r->query_reply = reply;
    r->context = context;
    const DNSServiceErrorType err = DNSServiceQueryRecord(
        &r->ref, flags & ~kImpliedFlags, interface, fullname, rrtype, rrclass, query_trampoline, r);
    if (err != kDNSServiceErr_NoError) {
        r->ref = nullptr;
        delete r;
        return err;
    }
    *ref = to_px(r);
    return PX_DNSSD_NO_ERROR;
}

int32_t system_resolve(px_dnssd_sdref* ref, uint32_t flags, uint32_t interface, const char* name,
                       const char* regtype, const char* domain, px_dnssd_resolve_reply_fn reply,
                       void* context) {
    if ((flags & PX_DNSSD_FLAG_SHARE_CONNECTION) != 0) {
        return PX_DNSSD_ERR_UNSUPPORTED;
    }
    auto* r = new (std::nothrow) SystemRef;
    if (r == nullptr) {
        return PX_DNSSD_ERR_NO_MEMORY;
    }
    r->resolve_reply = reply;
    r->context = context;
    const DNSServiceErrorType err = DNSServiceResolve(&r->ref, flags & ~kImpliedFlags, interface,
                                                      name, regtype, domain, resolve_trampoline, r);
    if (err != kDNSServiceErr_NoError) {
        r->ref = nullptr;
        delete r;
        return err;
    }
    *ref = to_px(r);
    return PX_DNSSD_NO_ERROR;
}

int32_t system_reconfirm_record(uint32_t flags, uint32_t interface, const char* fullname,
                                uint16_t rrtype, uint16_t rrclass, uint16_t rdlen,
                                const void* rdata) {
    return DNSServiceReconfirmRecord(flags, interface, fullname, rrtype, rrclass, rdlen, rdata);
}

int system_construct_full_name(char* full, const char* service, const char* regtype,
                               const char* domain) {
    return DNSServiceConstructFullName(full, service, regtype, domain) == 0 ? 0 : -1;
}

const px_dnssd_api k_system_api = {
    "system",
    system_get_property,
    system_create_connection,
    system_ref_sock_fd,
    system_process_result,
    system_ref_deallocate,
    system_query_record,
    system_resolve,
    system_reconfirm_record,
    system_construct_full_name,
};

}  // namespace

const px_dnssd_api* px_dnssd_system_api() {
    return &k_system_api;
}

void px_dnssd_prepare_process() {
    // The compatibility library warns on standard error at its first call
    // in every process unless this is set.
    setenv("AVAHI_COMPAT_NOWARN", "1", 0);
}
