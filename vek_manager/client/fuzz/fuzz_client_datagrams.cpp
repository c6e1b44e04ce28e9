// The settings application's receive path: a fresh service client per input,
// connected over real loopback sockets to a stand-in service that sends the
// input's datagrams, each then processed as the window's main thread would.
// The input is records of {u16 length, datagram}; the first Connect the
// client sends has sequence number 1, so a seed that answers it gets the
// client connected, and the records after it reach the event and response
// paths. At the end a connected client with an option set and a state sends
// a Set Config of its state's configuration, and a Clear System Error.
#include <cstdint>
#include <cstring>

#include "platform/vel_env.h"
#include "platform/vel_socket.h"
#include "vek_manager/client/vek_client.h"

namespace {

struct Rig {
    vel_env* env = nullptr;
    vel_socket_t service = VEL_SOCKET_INVALID;
    vel_sockaddr address{};

    Rig() {
        (void)vel_env_new(VEL_ENV_OWNS_LOG | VEL_ENV_OWNS_EVENT_LOOP, &env);
        vel_sockaddr at{};
        (void)vel_sockaddr_init_loopback(&at, VEL_AF_INET, 0);
        (void)vel_socket_bind_datagram(&service, &at);
        (void)vel_socket_set_blocking(service, 0);
        (void)vel_socket_get_name(service, &address);
    }

    void drain() const {
        uint8_t buffer[2048];
        size_t length = sizeof buffer;
        while (vel_socket_recv(service, buffer, &length) == VEL_ERR_SUCCESS) {
            length = sizeof buffer;
        }
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Rig rig;
    if (rig.env == nullptr || !vel_socket_is_valid(rig.service)) {
        return 0;
    }
    vek_client* client = vek_client_new(rig.env, false);
    if (client == nullptr) {
        return 0;
    }
    vel_sockaddr local{};
    if (vek_client_init(client, VEK_API_MAC_OS_X, &rig.address) != VEL_ERR_SUCCESS ||
        vek_client_connect(client) != VEL_ERR_SUCCESS ||
        vel_socket_get_name(vek_client_get_socket(client), &local) != VEL_ERR_SUCCESS) {
        vek_client_delete(client);
        rig.drain();
        return 0;
    }
    size_t at = 0;
    while (at + 2 <= size) {
        size_t length = static_cast<size_t>(data[at]) << 8 | data[at + 1];
        at += 2;
        if (length > size - at) {
            length = size - at;
        }
        size_t sent = length;
        (void)vel_socket_sendto(rig.service, data + at, &sent, &local);
        (void)vek_client_process(client, nullptr);
        at += length;
    }
    if (vek_client_get_connection_state(client) == VEK_CONNECTION_STATE_CONNECTED &&
        vek_client_has_system_options(client) && vek_client_has_system_state(client)) {
        const vek_config config = vek_client_get_system_state(client)->config;
        (void)vek_client_set_system_config(client, &config);
        vek_client_cancel_request(client);
        (void)vek_client_clear_system_error(client);
    }
    vek_client_delete(client);
    rig.drain();
    return 0;
}
