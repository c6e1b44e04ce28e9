// A small blocking PGCP client over UDP: a client socket for a peer named
// by host and service, by a multicast-DNS host name, by a resolved DNS-SD
// host, or by a DNS-SD service instance; a send with a log line; and a wait
// on the socket for the response that carries the request's sequence number
// and opcode. Every call blocks its thread, bounded by the socket's receive
// timeout and the resolution timeouts, and gives one pgcp_client_result.
//
// When the socket is left unconnected (out_addr given), the sends that wait
// take only responses from the address they sent to; a connected socket
// hears only its peer anyway.
//
// Ownership: the socket and the TXT copy belong to the caller, who closes
// and frees them. Threads: no state is kept between calls; different
// threads may use different sockets.
#pragma once

#include <cstdint>

#include "libs/lib_dnssd/px_dnssd_host.h"
#include "libs/lib_pgcp/pgcp.h"
#include "libs/lib_pgcp/pgcp_print.h"
#include "platform/vel_socket.h"
#include "platform/vel_time.h"

enum : int {
    PGCP_CLIENT_SUCCESS = 0,
    PGCP_CLIENT_NO_COUNTER = 1,         // no attempt counter given
    PGCP_CLIENT_TOO_MANY_FAILURES = 2,  // 20 receptions in a row gave 8, 9 or 10
    PGCP_CLIENT_SEND_FAILED = 3,
    PGCP_CLIENT_SEND_PARTIAL = 4,
    PGCP_CLIENT_TIMEOUT = 5,  // no datagram in time
    PGCP_CLIENT_RECV_FAILED = 6,
    PGCP_CLIENT_MISMATCH = 7,  // length differs from the size field, or another opcode
    PGCP_CLIENT_INTERRUPTED = 8,
    PGCP_CLIENT_STRAY = 9,            // shorter than a head, or another sequence number
    PGCP_CLIENT_ZERO_STATUS = 10,     // a response with status 0
    PGCP_CLIENT_NOT_RESOLVED = 12,    // no such name, address or record
    PGCP_CLIENT_RESOLVE_FAILED = 13,  // the daemon refused, or the lookup failed otherwise
    PGCP_CLIENT_RESOLVE_WAIT_FAILED = 14,
    PGCP_CLIENT_SOCKET_FAILED = 15,
    PGCP_CLIENT_CONNECT_FAILED = 16,
};
typedef int pgcp_client_result;

// Receptions that a wait skips before it gives up.
constexpr int PGCP_CLIENT_MAX_FAILURES = 20;

// The TXT record of a resolved service: a heap copy the caller frees.
struct pgcp_client_txt {
    uint32_t length;
    uint8_t* data;
};

// Bounds each DNS-SD resolution when the caller gives none: 1 s.
extern const vel_utime k_resolve_timeout;

// --- Connecting ---------------------------------------------------------------------------------
// sock is set to -1 first and receives the new socket; recv_timeout (may be
// null) becomes its receive timeout. With out_addr the socket stays
// unconnected and the peer's address is copied there.

pgcp_client_result pgcp_client_connect(vel_socket_t* sock, const char* host, const char* service,
                                       const vel_utime* recv_timeout, vel_sockaddr* out_addr);
pgcp_client_result pgcp_client_connect_port(vel_socket_t* sock, const char* host, uint16_t port,
                                            const vel_utime* recv_timeout, vel_sockaddr* out_addr);
// The IPv4 address of a multicast-DNS host name, on an interface (0 any).
pgcp_client_result pgcp_client_connect_with_mdns(vel_socket_t* sock, const char* name,
                                                 uint16_t port, uint32_t interface,
                                                 const vel_utime* resolve_timeout,
                                                 const vel_utime* recv_timeout,
                                                 vel_sockaddr* out_addr);
// The index-th address (any family) of a DNS-SD host.
pgcp_client_result pgcp_client_connect_host(vel_socket_t* sock, px_dnssd_host* host, uint16_t port,
                                            uint32_t index, const vel_utime* recv_timeout,
                                            vel_sockaddr* out_addr);
// A DNS-SD service instance (domain null: "local"), resolved to its host,
// port and interface; txt (may be null) receives its TXT record.
pgcp_client_result pgcp_client_connect_to_service_txt(vel_socket_t* sock, const char* instance,
                                                      const char* type, const char* domain,
                                                      const vel_utime* resolve_timeout,
                                                      const vel_utime* recv_timeout,
                                                      vel_sockaddr* out_addr, pgcp_client_txt* txt);

// --- Talking ------------------------------------------------------------------------------------
// rules go to the debug printer (null: its built-in rules), which prints
// every message when the utility logger's stream threshold is Info or lower.

// The message's size field's worth of bytes, to addr (null: the connected peer).
pgcp_client_result pgcp_client_send(vel_socket_t sock, const vel_sockaddr* addr,
                                    const pgcp_msg_head* msg, const pgcp_print_rules* rules);
// One datagram into buf, checked against req (null: any response).
pgcp_client_result pgcp_client_handle_response(vel_socket_t sock, const pgcp_msg_head* req,
                                               pgcp_packet_buf* buf, const pgcp_print_rules* rules);
// Receives again after 8, 9 or 10, at most 20 times.
pgcp_client_result pgcp_client_wait_for_response(vel_socket_t sock, const pgcp_msg_head* req,
                                                 pgcp_packet_buf* buf,
                                                 const pgcp_print_rules* rules);
pgcp_client_result pgcp_client_send_blocking(vel_socket_t sock, const vel_sockaddr* addr,
                                             const pgcp_msg_head* req, pgcp_packet_buf* buf,
                                             const pgcp_print_rules* rules);
// Sends and waits as many times as *attempts says (0: once), whatever each
// attempt gave; the last attempt's result. *attempts is set to the number
// made.
pgcp_client_result pgcp_client_send_with_retries(vel_socket_t sock, const vel_sockaddr* addr,
                                                 const pgcp_msg_head* req, pgcp_packet_buf* buf,
                                                 const pgcp_print_rules* rules, uint32_t* attempts);
