// The server's datagram path: a fresh server per input takes a run of
// datagrams, as its socket callback would after the receive, and answers over
// a real loopback socket. Byte 0 picks the head type and the client limit;
// then records of {flags, u16 length, datagram}: flag 1 sends from
// 127.0.0.2 instead of 127.0.0.1, flag 2 toggles sleeping, flag 4 toggles
// remote access, flag 8 makes the host refuse the next Connect.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "libs/lib_pgcp2/pgcp2_heap.h"
#include "libs/lib_pgcp2/pgcp2_server_internal.h"
#include "platform/vel_env.h"

namespace {

struct Rig {
    vel_env* env = nullptr;
    vel_socket_t server_socket = VEL_SOCKET_INVALID;
    vel_socket_t sinks[2] = {VEL_SOCKET_INVALID, VEL_SOCKET_INVALID};
    vel_sockaddr sources[2]{};

    Rig() {
        vel_env_new(VEL_ENV_OWNS_LOG | VEL_ENV_OWNS_EVENT_LOOP, &env);
        bind("127.0.0.1", &server_socket, nullptr);
        bind("127.0.0.1", &sinks[0], &sources[0]);
        bind("127.0.0.2", &sinks[1], &sources[1]);
    }

    static void bind(const char* dotted, vel_socket_t* s, vel_sockaddr* name) {
        vel_sockaddr address{};
        vel_sockaddr_init(&address, VEL_AF_INET, dotted, 0);
        if (vel_socket_bind_datagram(s, &address) != VEL_ERR_SUCCESS) {
            std::abort();
        }
        vel_socket_set_blocking(*s, 0);
        if (name != nullptr) {
            vel_socket_get_name(*s, name);
        }
    }

    void drain() {
        uint8_t buffer[2048];
        for (vel_socket_t s : sinks) {
            size_t length = sizeof buffer;
            while (vel_socket_recv(s, buffer, &length) == VEL_ERR_SUCCESS) {
                length = sizeof buffer;
            }
        }
    }
};

struct Host {
    bool refuse_next = false;
};

void on_event(pgcp2_server* server, pgcp2_server_event* event) {
    auto* host = static_cast<Host*>(pgcp2_server_get_context(server));
    switch (event->type) {
        case PGCP2_SERVER_EVENT_CLIENT_CONNECTING:
            if (host->refuse_next) {
                host->refuse_next = false;
                pgcp2_head_set_status(pgcp2_message_get_head(event->response), 0x100);
            }
            // A response without room stays as it is: the server's reply path is fuzzed.
            (void)pgcp2_heap_write_str(event->response, "info", nullptr);
            break;
        case PGCP2_SERVER_EVENT_CLIENT_REQUEST: {
            uint16_t count = 0;
            if (pgcp2_heap_read_array16(event->request, 0, &count, nullptr) != VEL_ERR_SUCCESS) {
                pgcp2_head_set_status(pgcp2_message_get_head(event->response), 0x101);
            }
            (void)pgcp2_heap_write_array16(event->response, 2, nullptr,
                                           nullptr);  // refused: no values
            if (count == 1) {
                event->response = nullptr;
            }
            break;
        }
        case PGCP2_SERVER_EVENT_REQUEST:
            pgcp2_head_set_status(pgcp2_message_get_head(event->response), 129);
            break;
        default:
            break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Rig rig;
    if (size < 1 || rig.env == nullptr) {
        return 0;
    }
    uint16_t head_type = (data[0] & 1) != 0 ? PGCP2_HEAD_TYPE_1 : PGCP2_HEAD_TYPE_2;
    uint32_t limit = 1 + ((data[0] >> 1) & 3);
    pgcp2_server* server = pgcp2_server_new(rig.env, head_type, limit);
    if (server == nullptr) {
        return 0;
    }
    Host host;
    pgcp2_server_set_context(server, &host);
    for (uint32_t t = 0; t < PGCP2_SERVER_EVENT_TYPE_COUNT; ++t) {
        pgcp2_server_set_event_cb(server, static_cast<pgcp2_server_event_type>(t), on_event);
    }
    const pgcp2_version_range range{0x1400, 0x1400};
    vel_utime keepalive{30, 0};
    if (pgcp2_server_init(server, (data[0] & 8) != 0 ? &range : nullptr, rig.server_socket,
                          &keepalive) != VEL_ERR_SUCCESS) {
        pgcp2_server_delete(server);
        return 0;
    }
    size_t at = 1;
    bool sleeping = false;
    bool remote = false;
    while (at + 3 <= size) {
        uint8_t flags = data[at];
        size_t length = static_cast<size_t>(data[at + 1]) << 8 | data[at + 2];
        at += 3;
        if (length > size - at) {
            length = size - at;
        }
        if (length > sizeof server->receive.packet) {
            length = sizeof server->receive.packet;
        }
        if ((flags & 2) != 0) {
            sleeping = !sleeping;
            pgcp2_server_set_sleeping(server, sleeping);
        }
        if ((flags & 4) != 0) {
            remote = !remote;
            pgcp2_server_set_remote_access_enabled(server, remote);
        }
        host.refuse_next = (flags & 8) != 0;
        // What a receive leaves in the buffer: the datagram, then stale bytes.
        std::memset(server->receive.packet, 0xA5, sizeof server->receive.packet);
        if (length > 0) {
            std::memcpy(server->receive.packet, data + at, length);
        }
        pgcp2_server_handle_datagram(server, length, &rig.sources[flags & 1]);
        at += length;
    }
    pgcp2_server_delete(server);
    rig.drain();
    return 0;
}
