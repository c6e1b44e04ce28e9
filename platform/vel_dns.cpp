/*
 * Resolves a host and service through getaddrinfo into the caller's address record, and splits DNS
 * names in place. A lookup turns the family into hints, picks one result, copies it out and frees
 * the list before returning. Resolver failures go through the error mapping, whose fallback reads
 * the last system error, so errno must be cleared before the call. Both the mutable search and the
 * label cutter rely on the const separator search for escapes.
 */
#include "platform/vel_dns.h"

#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>

// The first entry also has value 0, so only the null name marks the end.
const vel_string_table k_vel_dns_rr_table[] = {
    {0, "INVALID", nullptr}, {1, "A", nullptr},     {2, "NS", nullptr},   {5, "CNAME", nullptr},
    {6, "SOA", nullptr},     {10, "NULL", nullptr}, {12, "PTR", nullptr}, {16, "TXT", nullptr},
    {28, "AAAA", nullptr},   {33, "SRV", nullptr},  {41, "OPT", nullptr}, {47, "NSEC", nullptr},
    {255, "ANY", nullptr},   {0, nullptr, nullptr},
};

vel_error_t vel_dns_error_from_gai(int gai_error) {
    switch (gai_error) {
        case 0:
            return VEL_ERR_SUCCESS;
#ifdef EAI_ADDRFAMILY
        case EAI_ADDRFAMILY:
            return VEL_ERR_NODATA;
#endif
        case EAI_AGAIN:
            return VEL_ERR_TRYAGAIN;
        case EAI_BADFLAGS:
            return VEL_ERR_INVALIDPARAMETER;
        case EAI_FAIL:
            return VEL_ERR_FAULT;
        case EAI_FAMILY:
            return VEL_ERR_NOTSUPPORTED;
        case EAI_MEMORY:
            return VEL_ERR_NOMEMORY;
#if defined(EAI_NODATA) && EAI_NODATA != EAI_NONAME
        // Compiled only where the value differs from EAI_NONAME, since two equal case labels would
        // not compile.
        case EAI_NODATA:
            return VEL_ERR_NODATA;
#endif
        case EAI_NONAME:
        case EAI_SERVICE:
            return VEL_ERR_NOTFOUND;
        case EAI_SOCKTYPE:
            return VEL_ERR_NOTSUPPORTED;
        default: {
            // EAI_SYSTEM lands here, with its cause in errno. If errno holds nothing, the generic
            // code keeps a failure from being returned as success.
            vel_error_t err = vel_error_from_last_system_error();
            return err != VEL_ERR_SUCCESS ? err : VEL_ERR_SYSTEM;
        }
    }
}

vel_error_t vel_sockaddr_init_dns_datagram(vel_sockaddr* out, vel_af_t family, const char* host,
                                           const char* service) {
    if (out == nullptr) {
        return VEL_ERR_INVALIDPARAMETER;
    }
    addrinfo hints{};
    switch (family) {
        case VEL_AF_UNSPEC:
            hints.ai_family = AF_UNSPEC;
            break;
        case VEL_AF_INET:
            hints.ai_family = AF_INET;
            break;
        default:
            return VEL_ERR_NOTSUPPORTED;  // the resolver knows no local paths
    }
    // Without a socket type, getaddrinfo may list the same address once per type.
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_protocol = IPPROTO_UDP;
    addrinfo* results = nullptr;
    errno = 0;
    int rc = getaddrinfo(host, service, &hints, &results);
    if (rc != 0) {
        return vel_dns_error_from_gai(rc);
    }
    const addrinfo* chosen = nullptr;
    for (const addrinfo* ai = results; ai != nullptr; ai = ai->ai_next) {
        // An unspecified family may list IPv6 results first, which are passed over until an IPv4
        // one. For VEL_AF_INET the hints have already limited the list, so the first entry is
        // taken.
        if (family != VEL_AF_UNSPEC || ai->ai_family == AF_INET) {
            chosen = ai;
            break;
        }
    }
    vel_error_t err = VEL_ERR_NODATA;
    if (chosen != nullptr && chosen->ai_addr != nullptr) {
        // Bounded by the result's own length and by the record.
        err = vel_sockaddr_init_struct_sockaddr(out, chosen->ai_addr, chosen->ai_addrlen);
    }
    // The chosen entry points into this list, so the copy has to come first.
    freeaddrinfo(results);
    return err;
}

const char* vel_dns_name_find_separator(const char* name) {
    if (name == nullptr) {
        return nullptr;
    }
    for (const char* p = name; *p != '\0'; ++p) {
        if (*p == '\\') {
            // A backslash at the very end escapes nothing; stopping here keeps the skip below from
            // stepping past the terminator.
            if (p[1] == '\0') {
                return nullptr;
            }
            // Skips the escaped character: in a\.b.c the dot at index 2 is passed and the one at
            // index 4 returned.
            ++p;
        } else if (*p == '.') {
            return p;
        }
    }
    return nullptr;
}

char* vel_dns_name_find_separator(char* name) {
    return const_cast<char*>(vel_dns_name_find_separator(static_cast<const char*>(name)));
}

char* vel_dns_name_first_label(char* name, char** rest) {
    char* dot = vel_dns_name_find_separator(name);
    if (dot != nullptr) {
        *dot = '\0';
    }
    // A trailing dot leaves an empty rest, while a name without a separator gives null.
    if (rest != nullptr) {
        *rest = dot != nullptr ? dot + 1 : nullptr;
    }
    return name;
}
