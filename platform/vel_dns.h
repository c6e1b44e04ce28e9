// DNS helpers: a host and service resolved into a UDP socket address, the
// system resolver's name servers and default domain, DNS names split at
// their unescaped dots, and the names of DNS record types.
//
// Ownership: nothing here keeps state or allocates beyond a call; every
// buffer belongs to the caller. The resolver queries read the system's
// resolver configuration afresh into a private state and release it.
//
// Threads: every function may be called on any thread. None of them logs.
// The resolver queries live in the Linux layer (vel_dns_linux.cpp).
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/vel_error.h"
#include "platform/vel_socket.h"
#include "platform/vel_util.h"

// DNS resource-record types by value ("A", "SRV", ...), ended by a null name.
extern const vel_string_table k_vel_dns_rr_table[];

// Resolves host and service for a UDP socket of the family (VEL_AF_INET, or
// VEL_AF_UNSPEC for the first IPv4 result of any family). The resolver's
// errors map to codes (unknown name or service NOTFOUND, temporary failure
// TRYAGAIN, ...); NODATA when the name has no IPv4 address.
vel_error_t vel_sockaddr_init_dns_datagram(vel_sockaddr* out, vel_af_t family, const char* host,
                                           const char* service);
// The code for a getaddrinfo result (0 for 0).
vel_error_t vel_dns_error_from_gai(int gai_error);

// *count on entry bounds what is written to servers (null: nothing); on
// return it is the number of name servers the resolver has. Each is written
// as an IPv4 address with port 0; a server of another family (IPv6) is
// written as a zeroed record.
vel_error_t vel_inet_get_dns_servers(uint32_t* count, vel_sockaddr* servers);
// The resolver's default domain. NOTFOUND when it has none; TRUNCATED when
// the name was cut to fit (terminated all the same).
vel_error_t vel_inet_get_dns_domain_name(char* buffer, size_t size);

// The first dot that no backslash escapes; null when there is none.
const char* vel_dns_name_find_separator(const char* name);
char* vel_dns_name_find_separator(char* name);
// Cuts name at its first unescaped dot and returns it (its first label);
// *rest (when given) receives the text after the dot, or null.
char* vel_dns_name_first_label(char* name, char** rest);
