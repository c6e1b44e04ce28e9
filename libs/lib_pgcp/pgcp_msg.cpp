/*
 * Receives, checks, answers and prints PGCP messages that travel together with their peer's
 * address and a time. pgcp_msg_recv takes a datagram, copies what fits into the message and lets
 * pgcp_msg_check_datagram judge its size field; a bad size is answered with a head carrying the
 * error status. Replies start from the request's head, so that version, sequence number and opcode
 * carry over, and leave through pgcp_msg_send. The global g_pgcp_msg_recv_require_exact_size
 * decides whether bytes beyond the size field are an error. Results are the message size when
 * positive and a failure when negative.
 */
#include "libs/lib_pgcp/pgcp_msg.h"

#include <cerrno>
#include <cstring>

#include "libs/lib_pelix/px_log.h"
#include "platform/vel_wire.h"

namespace {

// Room for the ctime form: 24 characters, a newline and the null. The log formats use %24.24s to
// print the 24 characters without the newline.
constexpr size_t kTimeTextSize = 26;
constexpr size_t kAddressTextSize = 64;
// Room to learn how much longer than the largest message a datagram was.
constexpr size_t kReceiveRoom = 2048;

// Holds a peer's address as text for the log calls. The text lives in the object, so the object
// has to outlast the call that prints it.
struct PeerText {
    explicit PeerText(const vel_sockaddr* sa) {
        vel_sockaddr_host_str(sa, host, sizeof host);
        port = vel_sockaddr_port(sa);
    }
    char host[kAddressTextSize];
    unsigned port;
};

// The clamp bounds the copy into the message's array and makes the cast to 16 bits lossless.
uint16_t capacity_of(pgcp_msg* msg) {
    uint64_t cap = pgcp_packet_buf_infer_size(&msg->buf);
    // A received message lives in the buffer's own array.
    return cap > PGCP_MAX_MESSAGE_SIZE ? PGCP_MAX_MESSAGE_SIZE : static_cast<uint16_t>(cap);
}

void address_line(const pgcp_msg* msg, char* out, size_t size) {
    PeerText peer(&msg->sa);
    // Zero seconds stands for "no time yet", the state in which pgcp_msg_init_reply leaves a
    // reply.
    if (msg->time.seconds == 0) {
        std::snprintf(out, size, "Address: %s  Port: %u  Time: <unset>", peer.host, peer.port);
        return;
    }
    char when[kTimeTextSize];
    std::snprintf(out, size, "Address: %s  Port: %u  Time: %24.24s", peer.host, peer.port,
                  vel_utime_ctime(&msg->time, when));
}

void head_line(const pgcp_msg_head* head, char* out, size_t size) {
    std::snprintf(out, size, "Vers: %04x  Size: %d  SeqNum: %08x  Opcode: %04x  Status: %04x",
                  pgcp_version(head), pgcp_size(head), pgcp_seqnum(head), pgcp_opcode(head),
                  pgcp_status(head));
}

}  // namespace

// Returns the message size, 0 for an empty datagram, -1 for a receive error or a datagram shorter
// than a head, and otherwise a negated status from the size check. The sender's address and the
// time are stored in msg for the failures too.
int pgcp_msg_recv(vel_socket_t sock, pgcp_msg* msg) {
    static const char* const kFn = "pgcp_msg_recv";
    uint16_t room = capacity_of(msg);
    // The datagram lands in a local array first, so that its true length is known even when it
    // exceeds the message's room: with room for 1000 bytes, one of 1200 is reported as 1200.
    uint8_t datagram[kReceiveRoom];
    size_t len = sizeof datagram;
    vel_error_t err = vel_socket_recvfrom(sock, datagram, &len, &msg->sa);
    // A datagram longer than the room is longer than any size field, which
    // the checks below refuse as excess bytes, or ignore when exact sizes
    // are not required.
    if (err == VEL_ERR_TRUNCATED) {
        err = VEL_ERR_SUCCESS;
    }
    // Taken before the error check, because the failure log prints it as well.
    vel_utime_get_for_timing(&msg->time);
    char when[kTimeTextSize];
    vel_utime_ctime(&msg->time, when);
    if (err != VEL_ERR_SUCCESS) {
        px_log(PX_LOG_ERROR,
               "%s: (%24.24s) system error when receiving packet on socket %d: %d (%s)", kFn,
               when, sock, static_cast<int>(err), vel_error_get_name(err));
        return -1;
    }
    // Whatever came goes into the message, as far as it has room: a refusal
    // echoes the head, and the caller may look at the rest.
    vel_wire_writer(msg->buf.message, room).bytes(datagram, len < room ? len : room);
    PeerText peer(&msg->sa);
    if (len == 0) {
        px_log(PX_LOG_ERROR, "%s: (%24.24s) unexpected end of file when receiving packet on socket %d",
               kFn, when, sock);
        return 0;
    }
    if (len < PGCP_HEAD_SIZE) {
        px_log(PX_LOG_ERROR,
               "%s: (%24.24s) received under-sized packet on socket %d from %s %u: %ld bytes, min %u",
               kFn, when, sock, peer.host, peer.port, static_cast<long>(len), PGCP_HEAD_SIZE);
        return -1;
    }
    // Checks the datagram as it was received, not the copy, which may have been cut to the room.
    // The size read next from the copy serves the log lines.
    int checked = pgcp_msg_check_datagram(datagram, len, room);
    uint16_t size = pgcp_size(pgcp_packet_buf_head(&msg->buf));
    switch (checked) {
        case -PGCP_STATUS_SIZE_EXCEEDS_MAX:
            px_log(PX_LOG_ERROR,
                   "%s: (%24.24s) received message size too large on socket %d from %s %u: %d "
                   "bytes specified, max %d, received %ld",
                   kFn, when, sock, peer.host, peer.port, size, PGCP_MAX_MESSAGE_SIZE,
                   static_cast<long>(len));
            break;
        case -PGCP_STATUS_SIZE_PACKET_TOO_SMALL:
            px_log(PX_LOG_ERROR,
                   "%s: (%24.24s) received too few bytes in packet on socket %d from %s %u: %ld "
                   "bytes received, %d specified",
                   kFn, when, sock, peer.host, peer.port,
                   static_cast<long>(len < room ? len : room), size);
            break;
        case -PGCP_STATUS_SIZE_PACKET_TOO_LARGE:
            px_log(PX_LOG_ERROR,
                   "%s: (%24.24s) received excess bytes in packet on socket %d from %s %u: %ld "
                   "bytes received, %d specified",
                   kFn, when, sock, peer.host, peer.port, static_cast<long>(len), size);
            break;
        default:
            // Reached with a valid size. Since size is at most the maximum, len is larger than
            // size here, which passes the check only when exact sizes are not required; the extra
            // bytes are then ignored.
            if (len > PGCP_MAX_MESSAGE_SIZE) {
                px_log(PX_LOG_WARNING,
                       "%s: (%24.24s) received over-sized packet on socket %d from %s %u: %ld "
                       "bytes received, max %d, %d specified - discarding extra bytes",
                       kFn, when, sock, peer.host, peer.port, static_cast<long>(len),
                       PGCP_MAX_MESSAGE_SIZE, size);
            }
            return checked;
    }
    // The error reply is a courtesy to the sender; the caller learns of the
    // bad message from the status returned, whether the reply went out or not.
    (void)pgcp_msg_send_reply_with_status(sock, msg, static_cast<uint16_t>(-checked));
    return checked;
}

// Judges a datagram without touching a socket and returns its size field or a negative value. Take
// a capacity of 1000 and a size field of 100, at least a head long: 100 bytes give 100, 80 bytes
// give the too-small status, and 120 bytes give the too-large status when exact sizes are required
// and 100 otherwise. A capacity of 0 means the largest message.
int pgcp_msg_check_datagram(const void* data, size_t len, uint64_t capacity) {
    if (capacity == 0) {
        capacity = PGCP_MAX_MESSAGE_SIZE;
    }
    vel_wire_reader r(data, len);
    // The reader notes a read past the end instead of making it, so size has no meaning until ok()
    // is checked on the next line.
    uint16_t size = r.be16_at(2);
    if (!r.ok() || len < PGCP_HEAD_SIZE) {
        return -1;
    }
    // Comes before the comparison with the capacity, so an impossible size is reported as such and
    // not as missing bytes.
    if (size > PGCP_MAX_MESSAGE_SIZE) {
        return -PGCP_STATUS_SIZE_EXCEEDS_MAX;
    }
    // A buffer smaller than the size field holds fewer bytes than it says.
    if (size > capacity || len < size) {
        return -PGCP_STATUS_SIZE_PACKET_TOO_SMALL;
    }
    // A size field inside its own head leaves the rest of the head as excess.
    if (size < PGCP_HEAD_SIZE || (len > size && g_pgcp_msg_recv_require_exact_size)) {
        return -PGCP_STATUS_SIZE_PACKET_TOO_LARGE;
    }
    return size;
}

// Sends as many bytes as the head's size field says to the address in msg. Returns that size, -1
// when nothing valid could be sent, or -2 when the socket took only part of it.
int pgcp_msg_send(vel_socket_t sock, const pgcp_msg* msg) {
    static const char* const kFn = "pgcp_msg_send";
    const pgcp_msg_head* head = pgcp_packet_buf_head(&msg->buf);
    size_t size = pgcp_size(head);
    uint64_t cap = msg->buf.capacity == 0 ? PGCP_MAX_MESSAGE_SIZE : msg->buf.capacity;
    // The current time is for the log lines; msg is const and its own time is left alone.
    vel_utime now{};
    vel_utime_get_for_timing(&now);
    char when[kTimeTextSize];
    vel_utime_ctime(&now, when);
    PeerText peer(&msg->sa);
    // The capacity is a field that callers set, so it is checked together with the real array
    // size; otherwise a large capacity would let the send read past the array.
    if (size < PGCP_HEAD_SIZE || size > cap || size > sizeof msg->buf.message) {
        px_log(PX_LOG_ERROR,
               "%s: (%24.24s) message size %zu does not fit its buffer of %llu bytes for %s %u",
               kFn, when, size, static_cast<unsigned long long>(cap), peer.host, peer.port);
        return -1;
    }
    size_t sent = size;
    vel_error_t err = vel_socket_sendto(sock, msg->buf.message, &sent, &msg->sa);
    if (err != VEL_ERR_SUCCESS) {
        px_log(PX_LOG_ERROR,
               "%s: (%24.24s) system error when sending packet on socket %d to %s %u: %d (%s)",
               kFn, when, sock, peer.host, peer.port, static_cast<int>(err),
               vel_error_get_name(err));
        return -1;
    }
    if (sent < size) {
        px_log(PX_LOG_ERROR,
               "%s: (%24.24s) failed to send full packet to %s %u on socket %d: sent %lu bytes of %lu",
               kFn, when, peer.host, peer.port, sock, static_cast<unsigned long>(sent),
               static_cast<unsigned long>(size));
        return -2;
    }
    return static_cast<int>(size);
}

// Prepares a successful reply with an empty body; the caller adds to it and sends it. A message
// that is already a response is refused, and reply is then left untouched.
int pgcp_msg_init_reply(const pgcp_msg* req, pgcp_msg* reply) {
    const pgcp_msg_head* head = pgcp_packet_buf_head(&req->buf);
    if (pgcp_status(head) != PGCP_STATUS_REQUEST) {
        px_log(PX_LOG_ERROR, "%s: input message is already a response, status %04x",
               "pgcp_msg_init_reply", pgcp_status(head));
        return -1;
    }
    reply->sa = req->sa;
    reply->time = vel_utime{0, 0};
    pgcp_packet_buf_infer_size(&reply->buf);
    pgcp_msg_head* out = pgcp_packet_buf_head(&reply->buf);
    // memmove allows reply and req to be the same message.
    std::memmove(out, head, sizeof *out);
    pgcp_set_size(out, 0);  // a size of its own, not req's, so nothing of req's body counts
    pgcp_set_msg_size(&reply->buf, PGCP_HEAD_SIZE);
    pgcp_set_status(out, PGCP_STATUS_SUCCESS);
    return 0;
}

// Sends a bare head with the given status. A response gets no answer, which keeps two peers from
// answering each other's errors without end; that case returns its status unnegated, while the
// others return what pgcp_msg_send gives.
int pgcp_msg_send_reply_with_status(vel_socket_t sock, const pgcp_msg* req, uint16_t status) {
    const pgcp_msg_head* head = pgcp_packet_buf_head(&req->buf);
    if (pgcp_status(head) != PGCP_STATUS_REQUEST) {
        return PGCP_STATUS_STATUS_NOT_REQUEST;
    }
    pgcp_msg reply{};
    reply.sa = req->sa;
    // Exactly the size set below, so the reply passes the capacity check in pgcp_msg_send.
    reply.buf.capacity = PGCP_HEAD_SIZE;
    pgcp_msg_head* out = pgcp_packet_buf_head(&reply.buf);
    std::memcpy(out, head, sizeof *out);
    pgcp_set_size(out, PGCP_HEAD_SIZE);
    pgcp_set_status(out, status);
    return pgcp_msg_send(sock, &reply);
}

const vel_sockaddr* pgcp_msg_sa(const pgcp_msg* msg) {
    return &msg->sa;
}

vel_sockaddr* pgcp_msg_sa_mutable(pgcp_msg* msg) {
    return &msg->sa;
}

const vel_utime* pgcp_msg_time(const pgcp_msg* msg) {
    return &msg->time;
}

// text needs room for 26 characters and is written by the call, so threads with buffers of their
// own do not disturb each other's text.
char* pgcp_msg_time_str(const pgcp_msg* msg, char* text) {
    return vel_utime_ctime(&msg->time, text);
}

void pgcp_msg_print_verbose(FILE* file, const pgcp_msg* msg) {
    // The longest address line is 9 + 63 + 8 + 5 + 8 + 24 = 117 characters: labels, host text, a
    // five-digit port and the time.
    char line[160];
    address_line(msg, line, sizeof line);
    std::fprintf(file, "%s\n", line);
    pgcp_msg_head_print_verbose(file, pgcp_packet_buf_head(&msg->buf));
}

void pgcp_msg_log_verbose(uint32_t level, const pgcp_msg* msg) {
    char line[160];
    address_line(msg, line, sizeof line);
    px_log(level, "%s", line);
    pgcp_msg_head_log_verbose(level, pgcp_packet_buf_head(&msg->buf));
}

void pgcp_msg_head_print_verbose(FILE* file, const pgcp_msg_head* head) {
    char line[128];
    head_line(head, line, sizeof line);
    std::fprintf(file, "%s\n", line);
}

// Takes a bare head, so callers without a pgcp_msg can use it; the head must be complete in
// memory, but the body is not read.
void pgcp_msg_head_log_verbose(uint32_t level, const pgcp_msg_head* head) {
    char line[128];
    head_line(head, line, sizeof line);
    px_log(level, "%s", line);
}
