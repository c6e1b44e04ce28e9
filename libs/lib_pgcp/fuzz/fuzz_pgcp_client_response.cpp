// The blocking client's check of a received datagram: the input arrives on
// a datagram socket and is checked against a fixed request, with and
// without a request, into buffers of the default and of a small capacity.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "libs/lib_pelix/px_log.h"
#include "libs/lib_pgcp/pgcp_client.h"

namespace {

struct Pair {
    int fds[2] = {-1, -1};
    Pair() { socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Pair pair;
    static const bool quiet = [] {
        px_logto(0);
        return true;
    }();
    (void)quiet;
    if (pair.fds[0] < 0 || size > 4096) {
        return 0;
    }
    const uint8_t request[] = {0x28, 0x0c, 0x00, 0x0a, 0x01, 0x02, 0x10, 0x01, 0x00, 0x00};
    const auto* req = reinterpret_cast<const pgcp_msg_head*>(request);
    pgcp_packet_buf* big = pgcp_packet_buf_alloc(0);
    pgcp_packet_buf* small = pgcp_packet_buf_alloc(16);
    for (int round = 0; round < 3; ++round) {
        if (send(pair.fds[1], size == 0 ? request : data, size, 0) < 0) {
            break;
        }
        pgcp_packet_buf* buf = round == 2 ? small : big;
        pgcp_client_handle_response(pair.fds[0], round == 1 ? nullptr : req, buf, nullptr);
    }
    pgcp_packet_buf_free(big);
    pgcp_packet_buf_free(small);
    return 0;
}
