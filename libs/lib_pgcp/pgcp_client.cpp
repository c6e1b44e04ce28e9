/*
 * Turns a peer's name into a UDP socket and runs request and response exchanges over it. The
 * connect variants each work out one socket address and hand it to create_socket_wrap, which opens
 * the socket; the service variant first resolves an instance through DNS-SD and then goes on
 * through the multicast-DNS variant. Sending takes its length from the message's own size field.
 * Receiving goes through handle_response_from, which sorts one datagram into a result code, and
 * wait_from, which repeats it for the codes that mean "not our answer yet". The socket, its
 * receive timeout and the caller's buffer carry what state there is from one call to the next.
 */
#include "libs/lib_pgcp/pgcp_client.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "libs/lib_dnssd/px_dnssd.h"
#include "libs/lib_dnssd/px_dnssd_api.h"
#include "libs/lib_pelix/px_log.h"
#include "libs/lib_pgcp/pgcp_msg.h"
#include "platform/vel_dns.h"
#include "platform/vel_wire.h"

// The header's extern declaration, included above, gives this constant external linkage; a const
// at namespace scope would otherwise be private to this source file. The fields are seconds and
// microseconds.
const vel_utime k_resolve_timeout = {1, 0};

namespace {

// Log prefixes are built with snprintf, so a long host name is cut to fit here and costs log text,
// not correctness.
constexpr size_t kPrefixSize = 256;
// A datagram is received with a byte more room than the buffer's capacity,
// so that one too long for it is noticed.
constexpr size_t kReceiveRoom = 2048;
// Longest host name kept from a resolution, without its terminating null; resolve_reply cuts a
// longer one.
constexpr size_t kHostNameMax = 127;

// Gives a printable name for any error code: the lookup may return null, which must not reach a %s
// in the log calls.
const char* error_name(vel_error_t err) {
    const char* name = vel_error_get_name(err);
    return name != nullptr ? name : "?";
}

// The common end of every connect: the socket, connected unless the caller
// sends with explicit addresses.
pgcp_client_result create_socket_wrap(const char* prefix, const vel_sockaddr* sa,
                                      vel_socket_t* sock, const vel_utime* recv_timeout,
                                      vel_sockaddr* out_addr) {
    // The address family comes from the resolved address, so an IPv6 result gets an IPv6 socket.
    // From here on each failure path has to leave no open socket behind.
    vel_error_t err = vel_socket_init_datagram(sock, sa->family);
    if (err != VEL_ERR_SUCCESS) {
        px_log(PX_LOG_ERROR, "[%s]%s: failed to create client socket: %u (%s)", __func__, prefix,
               err, error_name(err));
        return PGCP_CLIENT_SOCKET_FAILED;
    }
    if (out_addr == nullptr) {
        err = vel_socket_connect(*sock, sa);
        if (err != VEL_ERR_SUCCESS) {
            // The number is saved for the log line first, because the close takes the handle by
            // pointer and may change it.
            const vel_socket_t failed = *sock;
            vel_socket_close(sock);
            px_log(PX_LOG_ERROR, "[%s]%s: failed to connect client socket %d: %u (%s)", __func__,
                   prefix, failed, err, error_name(err));
            return PGCP_CLIENT_CONNECT_FAILED;
        }
    }
    // A timeout that cannot be set is logged but does not fail the connect: the caller still gets
    // the socket and PGCP_CLIENT_SUCCESS. With a null recv_timeout the socket keeps its default
    // blocking behaviour.
    if (recv_timeout != nullptr) {
        err = vel_socket_set_recv_timeout(*sock, recv_timeout);
        if (err != VEL_ERR_SUCCESS) {
            px_log(PX_LOG_WARNING, "[%s]%s: failed to set timeout for client socket %d: %u (%s)",
                   __func__, prefix, *sock, err, error_name(err));
        }
    }
    // Written last, so the caller's address is touched only once the socket exists. A caller that
    // gave out_addr passes this address to the sends, since the socket has no peer of its own.
    if (out_addr != nullptr) {
        *out_addr = *sa;
    }
    return PGCP_CLIENT_SUCCESS;
}

// Prints the whole message to the logger's active stream, if there is one. Lower thresholds let
// more through, so a threshold above Info means that this output is not wanted. The message must
// be complete as far as its size field says, which is why the receive path calls this after its
// size check.
void debug_print(const pgcp_msg_head* msg, const pgcp_print_rules* rules) {
    if (px_log_get_stream_threshold() > PX_LOG_INFO) {
        return;
    }
    if (FILE* stream = px_log_get_stream_active()) {
        pgcp_print(stream, msg, rules, nullptr);
    }
}

// What the resolution of a service instance kept of its first answer.
struct Resolution {
    // Set by the first reply, good or bad; the wait in pgcp_client_connect_to_service_txt watches
    // this flag to know when to stop.
    bool answered = false;
    // Set only when the reply carried a usable host, so answered without found means that the
    // daemon reported an error.
    bool found = false;
    char target[kHostNameMax + 1] = {};
    // In host byte order, converted by resolve_reply.
    uint16_t port = 0;
    uint32_t interface = 0;
    // The caller's record, or null when no TXT copy is wanted.
    pgcp_client_txt* txt = nullptr;
};

// DNS-SD callback that fills the Resolution passed as context. It runs while the service variant
// processes the reference, so the Resolution on that function's stack is still alive.
void resolve_reply(px_dnssd_sdref, uint32_t, uint32_t interface, int32_t error, const char*,
                   const char* host, uint16_t port, uint16_t txt_len, const uint8_t* txt,
                   void* context) {
    auto* r = static_cast<Resolution*>(context);
    if (r->answered) {
        return;  // the first answer counts
    }
    // Set before the error check, so that a failed reply also ends the wait instead of letting it
    // run to its timeout.
    r->answered = true;
    if (error != PX_DNSSD_NO_ERROR || host == nullptr) {
        px_log(PX_LOG_ERROR, "%s: MDNS error: %d", __func__, error);
        return;
    }
    std::snprintf(r->target, sizeof r->target, "%s", host);
    // The port arrives in network byte order. Reading its bytes in memory order works on any host:
    // port 8080 lies in memory as 0x1F 0x90, and the big-endian load gives 0x1F90, which is 8080.
    uint8_t p[2];
    std::memcpy(p, &port, sizeof p);
    r->port = vel_load_be16(p);
    r->interface = interface;
    r->found = true;
    // The record belongs to the DNS-SD call and is copied for use after the callback. If the
    // allocation fails, the caller's record stays at length 0 and null, and the resolution still
    // counts as found.
    if (r->txt != nullptr && txt != nullptr && txt_len > 0) {
        auto* copy = static_cast<uint8_t*>(std::malloc(txt_len));
        if (copy != nullptr) {
            std::memcpy(copy, txt, txt_len);
            r->txt->length = txt_len;
            r->txt->data = copy;
        }
    }
}

// Receives one datagram and checks it; with `from` given, only from there.
pgcp_client_result handle_response_from(vel_socket_t sock, const pgcp_msg_head* req,
                                        pgcp_packet_buf* buf, const pgcp_print_rules* rules,
                                        const vel_sockaddr* from) {
    // Log lines carry the public function's name, although this helper also serves the waits.
    static const char* const kFn = "pgcp_client_handle_response";
    const uint64_t capacity = pgcp_packet_buf_infer_size(buf);
    const unsigned cap = static_cast<unsigned>(capacity);
    const void* r = req;
    const void* b = buf;
    uint8_t datagram[kReceiveRoom];
    // With a capacity of 1000, 1001 bytes are asked for, so a datagram of 1001 bytes or more shows
    // up as len 1001. With a capacity of 2048 or more the local array has no spare byte; the data
    // then goes straight into the buffer and a longer datagram is known by the truncation error
    // alone.
    const bool room_to_spare = capacity < sizeof datagram;
    uint8_t* into = room_to_spare ? datagram : buf->message;
    size_t len = room_to_spare ? static_cast<size_t>(capacity) + 1 : static_cast<size_t>(capacity);
    vel_sockaddr sender{};
    vel_error_t err = vel_socket_recvfrom(sock, into, &len, &sender);
    // Cut to the room: more bytes came than the room (and so the buffer)
    // holds, which the checks below refuse.
    const bool cut = err == VEL_ERR_TRUNCATED;
    // Clearing the error keeps an overlong datagram out of the receive-failed path, which would
    // end a wait even when the datagram came from another sender. It goes through the sender check
    // first and is refused later by its size.
    if (cut) {
        err = VEL_ERR_SUCCESS;
    }
    // A missed answer to a given request is a warning; with no request, silence is ordinary and is
    // logged at Info.
    if (err == VEL_ERR_TIMEDOUT) {
        if (req != nullptr) {
            px_log(PX_LOG_WARNING,
                   "%s(%d,%p,%p,%u): timeout while waiting for response %u (0x%04x)", kFn, sock, r,
                   b, cap, pgcp_seqnum(req), pgcp_seqnum(req));
        } else {
            px_log(PX_LOG_INFO, "%s(%d,%p,%p,%u): timeout while waiting for unspecified message",
                   kFn, sock, r, b, cap);
        }
        return PGCP_CLIENT_TIMEOUT;
    }
    if (err == VEL_ERR_INTERRUPTED) {
        px_log(PX_LOG_WARNING, "%s(%d,%p,%p,%u): interrupted while wating for message", kFn, sock,
               r, b, cap);
        return PGCP_CLIENT_INTERRUPTED;
    }
    if (err != VEL_ERR_SUCCESS) {
        px_log(PX_LOG_WARNING, "%s(%d,%p,%p,%u): failed to receive message: %d (%s)", kFn, sock, r,
               b, cap, static_cast<int>(err), error_name(err));
        return PGCP_CLIENT_RECV_FAILED;
    }
    // Logs only and goes on: the sender check below may still class the datagram as stray, and the
    // size check refuses it otherwise.
    if (len > capacity || cut) {
        px_log(PX_LOG_WARNING, "%s(%d,%p,%p,%u): message too long for buffer: %ld bytes", kFn, sock,
               r, b, cap, static_cast<long>(len));
    }
    // Copies at most capacity bytes. A shorter datagram leaves the rest of the buffer as it was,
    // so bytes past the message's size may be left over from an earlier one.
    if (room_to_spare) {
        vel_wire_writer(buf->message, static_cast<size_t>(capacity))
            .bytes(datagram, len < capacity ? len : static_cast<size_t>(capacity));
    }
    // An unconnected UDP socket hears every sender, so both address and port have to match. The
    // result is stray, not a failure, so that a foreign datagram makes wait_from listen again.
    if (from != nullptr && !(vel_sockaddr_addr_equal(&sender, from) &&
                             vel_sockaddr_port(&sender) == vel_sockaddr_port(from))) {
        char text[64];
        px_log(PX_LOG_WARNING, "%s(%d,%p,%p,%u): discarding message from %s, not the peer", kFn,
               sock, r, b, cap, vel_sockaddr_to_string(&sender, text, sizeof text));
        return PGCP_CLIENT_STRAY;
    }
    // Everything below reads fields of the head, so it has to be complete first.
    if (len < PGCP_HEAD_SIZE) {
        px_log(PX_LOG_WARNING, "%s(%d,%p,%p,%u): discarding short message: %ld bytes (min %lu)",
               kFn, sock, r, b, cap, static_cast<long>(len),
               static_cast<unsigned long>(PGCP_HEAD_SIZE));
        return PGCP_CLIENT_STRAY;
    }
    const pgcp_msg_head* msg = pgcp_packet_buf_head(buf);
    px_log(PX_LOG_INFO, "%s: RESPONSE on fd %d", kFn, sock);
    pgcp_msg_head_log_verbose(PX_LOG_INFO, msg);
    // A datagram longer than the buffer is never taken whole, even when its
    // size field agrees with it: only `capacity` of its bytes are there.
    if (len != pgcp_size(msg) || len > capacity || cut) {
        px_log(PX_LOG_WARNING, "%s(%d,%p,%p,%u): message size does not match header: %ld vs %d",
               kFn, sock, r, b, cap, static_cast<long>(len), pgcp_size(msg));
        return PGCP_CLIENT_MISMATCH;
    }
    debug_print(msg, rules);
    // Status 0 marks a request, so this message is not an answer, even if its sequence number
    // fits. The wait skips it.
    if (pgcp_status(msg) == PGCP_STATUS_REQUEST) {
        px_log(PX_LOG_WARNING, "%s(%d,%p,%p,%u): zero status in response", kFn, sock, r, b, cap);
        return PGCP_CLIENT_ZERO_STATUS;
    }
    if (req == nullptr) {
        return PGCP_CLIENT_SUCCESS;
    }
    // Typically a late answer to an earlier request on the same socket; as a stray it is dropped
    // and the wait goes on.
    if (pgcp_seqnum(msg) != pgcp_seqnum(req)) {
        px_log(PX_LOG_WARNING,
               "%s(%d,%p,%p,%u): sequence number doesn't match: 0x%04x, expected 0x%04x", kFn, sock,
               r, b, cap, pgcp_seqnum(msg), pgcp_seqnum(req));
        return PGCP_CLIENT_STRAY;
    }
    // The sequence number already fits, so another opcode means a wrong answer to this very
    // request, and waiting longer would not help.
    if (pgcp_opcode(msg) != pgcp_opcode(req)) {
        px_log(PX_LOG_WARNING, "%s(%d,%p,%p,%u): opcodes do not match: 0x%04x, expected 0x%04x",
               kFn, sock, r, b, cap, pgcp_opcode(msg), pgcp_opcode(req));
        return PGCP_CLIENT_MISMATCH;
    }
    return PGCP_CLIENT_SUCCESS;
}

// Each pass is a new reception with the socket's full receive timeout, so skipped datagrams can
// stretch the total wait: with a timeout of 1 s, up to 20 receptions may take close to 20 s. A
// timeout itself returns at once and is not repeated here. If two strays come before the answer,
// the third pass returns success.
pgcp_client_result wait_from(vel_socket_t sock, const pgcp_msg_head* req, pgcp_packet_buf* buf,
                             const pgcp_print_rules* rules, const vel_sockaddr* from) {
    for (int i = 0; i < PGCP_CLIENT_MAX_FAILURES; ++i) {
        const pgcp_client_result rc = handle_response_from(sock, req, buf, rules, from);
        if (rc != PGCP_CLIENT_INTERRUPTED && rc != PGCP_CLIENT_STRAY &&
            rc != PGCP_CLIENT_ZERO_STATUS) {
            return rc;
        }
    }
    px_log(PX_LOG_CRITICAL, "%s: Too many failures - aborting", "pgcp_client_wait_for_response");
    return PGCP_CLIENT_TOO_MANY_FAILURES;
}

}  // namespace

// --- Connecting ---------------------------------------------------------------------------------

pgcp_client_result pgcp_client_connect(vel_socket_t* sock, const char* host, const char* service,
                                       const vel_utime* recv_timeout, vel_sockaddr* out_addr) {
    *sock = VEL_SOCKET_INVALID;
    vel_sockaddr sa{};
    // A null host or service skips the lookup and takes the same error path as a failed one, so
    // the caller gets PGCP_CLIENT_NOT_RESOLVED in both cases.
    const vel_error_t err = host != nullptr && service != nullptr
                                ? vel_sockaddr_init_dns_datagram(&sa, VEL_AF_UNSPEC, host, service)
                                : VEL_ERR_INVALIDPARAMETER;
    if (err != VEL_ERR_SUCCESS) {
        px_log(PX_LOG_ERROR,
               "%s: could not resolve %s:%s, error %d (%s)\n - cannot create client socket",
               __func__, host != nullptr ? host : "(null)", service != nullptr ? service : "(null)",
               static_cast<int>(err), error_name(err));
        return PGCP_CLIENT_NOT_RESOLVED;
    }
    char prefix[kPrefixSize];
    std::snprintf(prefix, sizeof prefix, "%s(%s,%s): ", __func__, host, service);
    return create_socket_wrap(prefix, &sa, sock, recv_timeout, out_addr);
}

// Writes the port as decimal text and uses the lookup by service name. The longest text, "65535",
// takes 6 bytes with its null and fits the array of 8.
pgcp_client_result pgcp_client_connect_port(vel_socket_t* sock, const char* host, uint16_t port,
                                            const vel_utime* recv_timeout, vel_sockaddr* out_addr) {
    char service[8];
    std::snprintf(service, sizeof service, "%u", port);
    return pgcp_client_connect(sock, host, service, recv_timeout, out_addr);
}

// Looks up one IPv4 address and connects to it. The port is expected in host byte order, as
// resolve_reply delivers it.
pgcp_client_result pgcp_client_connect_with_mdns(vel_socket_t* sock, const char* name,
                                                 uint16_t port, uint32_t interface,
                                                 const vel_utime* resolve_timeout,
                                                 const vel_utime* recv_timeout,
                                                 vel_sockaddr* out_addr) {
    *sock = VEL_SOCKET_INVALID;
    px_dnssd_hostbyname_request request{};
    request.family = VEL_AF_INET;
    request.name = name;
    // The request holds a pointer to the timeout, not a copy; both candidates outlive the blocking
    // call.
    request.timeout = resolve_timeout != nullptr ? resolve_timeout : &k_resolve_timeout;
    request.interface = interface;
    const vel_error_t err =
        name != nullptr ? px_dnssd_gethostbyname_s(&request) : VEL_ERR_INVALIDPARAMETER;
    if (err != VEL_ERR_SUCCESS) {
        // A name that nobody answered for is kept apart from a lookup that went wrong. A null name
        // counts as the latter and gives PGCP_CLIENT_RESOLVE_FAILED.
        const bool missing = err == VEL_ERR_NOTFOUND;
        px_log(PX_LOG_ERROR, "%s(%s,%u): %s - cannot create client socket", __func__,
               name != nullptr ? name : "(null)", port, missing ? "not found" : "resolution error");
        return missing ? PGCP_CLIENT_NOT_RESOLVED : PGCP_CLIENT_RESOLVE_FAILED;
    }
    uint32_t inaddr = 0;
    // The four address bytes are moved as they lie, with no byte swap; memcpy also avoids any
    // demand on the alignment of request.address.
    std::memcpy(&inaddr, request.address, sizeof inaddr);
    vel_sockaddr sa{};
    vel_sockaddr_init_inet(&sa, inaddr, port);
    char prefix[kPrefixSize];
    std::snprintf(prefix, sizeof prefix, "%s(%s,%u,%u): ", __func__, name, port, interface);
    return create_socket_wrap(prefix, &sa, sock, recv_timeout, out_addr);
}

// Does no lookup: the address comes from what the host object already holds. An index with no
// address behind it gives PGCP_CLIENT_NOT_RESOLVED, so a caller can try index 0, 1, 2 and so on
// until that result.
pgcp_client_result pgcp_client_connect_host(vel_socket_t* sock, px_dnssd_host* host, uint16_t port,
                                            uint32_t index, const vel_utime* recv_timeout,
                                            vel_sockaddr* out_addr) {
    *sock = VEL_SOCKET_INVALID;
    const char* name = px_dnssd_host_name(host);
    px_dnssd_host_addr* address = px_dnssd_host_addr_get(host, VEL_AF_UNSPEC, index);
    if (address == nullptr) {
        px_log(PX_LOG_ERROR, "%s(%s,%u): %s - cannot create client socket", __func__,
               name != nullptr ? name : "(null)", port, "not found");
        return PGCP_CLIENT_NOT_RESOLVED;
    }
    // Works on a copy, so that setting the port leaves the host object's own address unchanged.
    vel_sockaddr sa = *px_dnssd_host_addr_sa(address);
    vel_sockaddr_set_port(&sa, port);
    char prefix[kPrefixSize];
    std::snprintf(prefix, sizeof prefix, "%s(%p{%s},%u,%u): ", __func__, static_cast<void*>(host),
                  name, port, index);
    return create_socket_wrap(prefix, &sa, sock, recv_timeout, out_addr);
}

pgcp_client_result pgcp_client_connect_to_service_txt(vel_socket_t* sock, const char* instance,
                                                      const char* type, const char* domain,
                                                      const vel_utime* resolve_timeout,
                                                      const vel_utime* recv_timeout,
                                                      vel_sockaddr* out_addr,
                                                      pgcp_client_txt* txt) {
    *sock = VEL_SOCKET_INVALID;
    // Emptied before anything can fail, so the caller may free data whatever the result. The copy
    // can be there even when the connect fails, since the record arrives before the host name is
    // looked up.
    if (txt != nullptr) {
        *txt = pgcp_client_txt{0, nullptr};
    }
    const char* in_domain = domain != nullptr ? domain : "local";
    const void* rt = resolve_timeout;
    const void* ct = recv_timeout;
    const char* shown_instance = instance != nullptr ? instance : "(null)";
    const char* shown_type = type != nullptr ? type : "(null)";
    const px_dnssd_api* api = px_dnssd_api_get();
    Resolution resolution;
    resolution.txt = txt;
    px_dnssd_sdref ref = nullptr;
    // Starts the query; replies are delivered to resolve_reply during the processing below. A null
    // instance or type is refused here without asking the daemon, and then there is no reference
    // to release.
    const int32_t refused = instance != nullptr && type != nullptr
                                ? api->resolve(&ref, 0, PX_DNSSD_INTERFACE_ANY, instance, type,
                                               in_domain, resolve_reply, &resolution)
                                : PX_DNSSD_ERR_BAD_PARAM;
    if (refused != PX_DNSSD_NO_ERROR) {
        px_log(PX_LOG_WARNING, "%s('%s','%s','%s',%p,%p): DNS-SD failure: %u", __func__,
               shown_instance, shown_type, in_domain, rt, ct, static_cast<unsigned>(refused));
        return PGCP_CLIENT_RESOLVE_FAILED;
    }
    const vel_utime* wait = resolve_timeout != nullptr ? resolve_timeout : &k_resolve_timeout;
    // Handles the daemon's replies until resolve_reply sets answered or the time is up.
    const int rc = px_dnssd_sdref_process_until(ref, wait, &resolution.answered);
    // Released before the result is looked at, so every path below has given it back. It also has
    // to go before this function returns, because the query holds a pointer to the local
    // resolution.
    api->ref_deallocate(ref);
    if (rc == PX_DNSSD_ERR_NOT_FOUND) {
        px_log(PX_LOG_INFO, "%s('%s','%s','%s',%p,%p): no record found within %ld.%06lu seconds",
               __func__, shown_instance, shown_type, in_domain, rt, ct,
               static_cast<long>(wait->seconds), static_cast<unsigned long>(wait->microseconds));
        return PGCP_CLIENT_NOT_RESOLVED;
    }
    if (rc != 0) {
        return PGCP_CLIENT_RESOLVE_WAIT_FAILED;
    }
    // A reply came, but with an error or without a host; resolve_reply has logged it.
    if (!resolution.found) {
        return PGCP_CLIENT_NOT_RESOLVED;
    }
    // The host is looked up on the interface where the instance was found. The resolution timeout
    // applies anew to this second step, so with the default of 1 s the two steps together may take
    // about 2 s.
    return pgcp_client_connect_with_mdns(sock, resolution.target, resolution.port,
                                         resolution.interface, resolve_timeout, recv_timeout,
                                         out_addr);
}

// --- Talking ------------------------------------------------------------------------------------

pgcp_client_result pgcp_client_send(vel_socket_t sock, const vel_sockaddr* addr,
                                    const pgcp_msg_head* msg, const pgcp_print_rules* rules) {
    vel_sockaddr peer{};
    if (addr != nullptr) {
        peer = *addr;
    } else {
        // The peer is needed for the log line alone, so a failure here is not checked; the address
        // then stays as initialised and the send goes ahead.
        vel_socket_get_peer_name(sock, &peer);
    }
    char host[64];
    px_log(PX_LOG_INFO, "%s: REQUEST to %s.%u on fd %d", __func__,
           vel_sockaddr_host_str(&peer, host, sizeof host), vel_sockaddr_port(&peer), sock);
    pgcp_msg_head_log_verbose(PX_LOG_INFO, msg);
    debug_print(msg, rules);
    // The head's size field decides how many bytes are read from msg, so it must be set, and the
    // memory behind msg must be that long, before the call.
    const uint16_t size = pgcp_size(msg);
    // Goes in as the number of bytes to send and comes back as the number sent, which the
    // comparison below relies on.
    size_t len = size;
    const vel_error_t err = addr != nullptr ? vel_socket_sendto(sock, msg, &len, addr)
                                            : vel_socket_send(sock, msg, &len);
    if (err != VEL_ERR_SUCCESS) {
        px_log(PX_LOG_ERROR, "%s(%d,%p): send failed: %d (%s)", __func__, sock,
               static_cast<const void*>(msg), static_cast<int>(err), error_name(err));
        return PGCP_CLIENT_SEND_FAILED;
    }
    if (len != size) {
        px_log(PX_LOG_WARNING, "%s(%d,%p): failed to send whole message (%ld of %u)", __func__,
               sock, static_cast<const void*>(msg), static_cast<long>(len), size);
        return PGCP_CLIENT_SEND_PARTIAL;
    }
    return PGCP_CLIENT_SUCCESS;
}

// One reception with no check of the sender, as no expected address is passed on; on an
// unconnected socket, the caller judges where the message came from.
pgcp_client_result pgcp_client_handle_response(vel_socket_t sock, const pgcp_msg_head* req,
                                               pgcp_packet_buf* buf,
                                               const pgcp_print_rules* rules) {
    return handle_response_from(sock, req, buf, rules, nullptr);
}

pgcp_client_result pgcp_client_wait_for_response(vel_socket_t sock, const pgcp_msg_head* req,
                                                 pgcp_packet_buf* buf,
                                                 const pgcp_print_rules* rules) {
    return wait_from(sock, req, buf, rules, nullptr);
}

// A failed or partial send returns at once, since no answer is to be expected. The destination is
// handed on as the expected sender; a null addr turns that check off and leaves the filtering to
// the connected socket.
pgcp_client_result pgcp_client_send_blocking(vel_socket_t sock, const vel_sockaddr* addr,
                                             const pgcp_msg_head* req, pgcp_packet_buf* buf,
                                             const pgcp_print_rules* rules) {
    const pgcp_client_result rc = pgcp_client_send(sock, addr, req, rules);
    if (rc != PGCP_CLIENT_SUCCESS) {
        return rc;
    }
    return wait_from(sock, req, buf, rules, addr);
}

pgcp_client_result pgcp_client_send_with_retries(vel_socket_t sock, const vel_sockaddr* addr,
                                                 const pgcp_msg_head* req, pgcp_packet_buf* buf,
                                                 const pgcp_print_rules* rules,
                                                 uint32_t* attempts) {
    // Refused before anything is sent, because the number of attempts is both read from and
    // written to this counter.
    if (attempts == nullptr) {
        return PGCP_CLIENT_NO_COUNTER;
    }
    const uint32_t n = *attempts != 0 ? *attempts : 1;
    pgcp_client_result rc = PGCP_CLIENT_SUCCESS;
    for (uint32_t i = 0; i < n; ++i) {
        // Every attempt sends the same request with the same sequence number, so an answer to the
        // first sending that arrives late is accepted during the second attempt's wait. A failed
        // send skips the wait and goes straight to the next attempt, with no pause between them.
        rc = pgcp_client_send(sock, addr, req, rules);
        if (rc == PGCP_CLIENT_SUCCESS) {
            rc = wait_from(sock, req, buf, rules, addr);
        }
    }
    *attempts = n;
    return rc;
}
