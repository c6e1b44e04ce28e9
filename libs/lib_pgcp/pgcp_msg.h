// Received PGCP messages: a message with the address it came from and the
// time it arrived, and the receive, send and reply helpers for one.
//
// pgcp_msg_recv checks a datagram before the caller sees it: at least a
// head, a size field within both the largest message (1400) and the
// buffer's capacity, and exactly that many bytes (while
// g_pgcp_msg_recv_require_exact_size is set); it answers a bad one with a
// bare 10-byte response naming the fault (0x21, 0x22 or 0x23). A message it
// accepts holds all the bytes its size field says, so the readers of pgcp.h
// may be used on it.
//
// Ownership: the caller owns every message and the socket.
// Threads: any thread, one message at a time.
#pragma once

#include <cstdint>
#include <cstdio>

#include "libs/lib_pgcp/pgcp.h"
#include "platform/vel_socket.h"
#include "platform/vel_time.h"

struct pgcp_msg {
    vel_sockaddr sa;    // the peer
    vel_utime time;     // of reception, monotonic; zero: unset
    pgcp_packet_buf buf;
};

// The message size; 0 at end of file; -1 for a socket error or fewer than
// 10 bytes; -33 for a size field beyond the largest message, -34 for fewer
// bytes than it says (the buffer's capacity counting as what arrived), -35
// for more, a size field below a head among them (each answered with that
// status). Every refusal is logged at Error.
int pgcp_msg_recv(vel_socket_t sock, pgcp_msg* msg);
// What pgcp_msg_recv makes of a datagram of len bytes for a buffer of
// capacity bytes (0: 1400): the size field when it is accepted; -1 under
// a head; -0x21 for a size field beyond the largest message; -0x22 for
// fewer bytes than it says or a size beyond the capacity; -0x23 for a size
// field below a head, and for more bytes than it says while exact sizes
// are required.
int pgcp_msg_check_datagram(const void* data, size_t len, uint64_t capacity);
// Sends the message to its address: the size, -1 for a socket error (or a
// size the buffer does not hold), -2 when only part went out.
[[nodiscard]] int pgcp_msg_send(vel_socket_t sock, const pgcp_msg* msg);
// reply becomes the success response to req, to req's sender; 0, or -1 when
// req is a response itself.
[[nodiscard]] int pgcp_msg_init_reply(const pgcp_msg* req, pgcp_msg* reply);
// A bare 10-byte response with the status to req's sender: pgcp_msg_send's
// result, or 0x40 (nothing sent) when req is a response itself.
[[nodiscard]] int pgcp_msg_send_reply_with_status(vel_socket_t sock, const pgcp_msg* req,
                                                  uint16_t status);

const vel_sockaddr* pgcp_msg_sa(const pgcp_msg* msg);
vel_sockaddr* pgcp_msg_sa_mutable(pgcp_msg* msg);
const vel_utime* pgcp_msg_time(const pgcp_msg* msg);
// The receive time as ctime text; text holds at least 26 bytes.
char* pgcp_msg_time_str(const pgcp_msg* msg, char* text);

// "Address: %s  Port: %u  Time: ..." then the head line, to a stream or to
// the process-wide logger at the given level.
void pgcp_msg_print_verbose(FILE* file, const pgcp_msg* msg);
void pgcp_msg_log_verbose(uint32_t level, const pgcp_msg* msg);
// "Vers: %04x  Size: %d  SeqNum: %08x  Opcode: %04x  Status: %04x".
void pgcp_msg_head_print_verbose(FILE* file, const pgcp_msg_head* head);
void pgcp_msg_head_log_verbose(uint32_t level, const pgcp_msg_head* head);
