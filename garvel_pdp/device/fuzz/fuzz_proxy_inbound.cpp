// The domain proxy's two receive paths on a run of datagrams: packets from
// the manager (through the secure path, a stand-in transport) and datagrams
// on the local socket from a registered static client (ULKA), a client with
// two dynamic ids, an unknown address, or a user that is not allowed. Each
// datagram is a chunk of the input: a control byte (low two bits: the
// sender, 0 the manager; bit 2: another user), a length byte, then that many
// bytes. The proxy is made afresh for each input, connected and enrolled,
// with both clients registered; nothing the senders do crashes it.
#include <stdlib.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "garvel_pdp/device/garvel_proxy.h"
#include "garvel_pdp/device/gp_clients_handler.h"
#include "lib_pdp/pdp_proxy_messages.h"
#include "platform/vel_event_loop.h"
#include "test_support/garvel/ts_fake_transport.h"

namespace {

struct Folder {
    std::string path;
    Folder() {
        char name[] = "/tmp/vek_fuzz_proxy_XXXXXX";
        if (mkdtemp(name) == nullptr) {
            std::abort();
        }
        path = name;
        std::FILE* f = std::fopen((path + "/enrolment").c_str(), "w");
        if (f == nullptr) {
            std::abort();
        }
        std::fclose(f);
    }
    ~Folder() {
        for (const char* n :
             {"/enrolment", "/garvel_proxy", "/ulka", "/dyn", "/kvr.conf", "/device_data"}) {
            ::unlink((path + n).c_str());
        }
        ::rmdir(path.c_str());
    }
    std::string at(const char* name) const { return path + "/" + name; }
};

struct Client {
    vel_socket_t socket = VEL_SOCKET_INVALID;
    vel_sockaddr address{};
    explicit Client(const std::string& path) {
        if (vel_sockaddr_init_unix(&address, path.c_str()) != VEL_ERR_SUCCESS ||
            vel_socket_bind_datagram(&socket, &address) != VEL_ERR_SUCCESS ||
            vel_socket_set_blocking(socket, 0) != VEL_ERR_SUCCESS) {
            std::abort();
        }
    }
    ~Client() { (void)vel_socket_close(&socket); }
};

vel_error_t prepare(void*, pdp_packet_write_info* w, uint16_t id, uint16_t opcode) {
    if (opcode != 0x2000) {
        return VEL_ERR_DONE;
    }
    pdp_message_write_info m{};
    return pdp_packet_allocate_request(w, &m, opcode, id, 0);
}

void hello(gp_clients_handler* h, const Client& c, const pdp_device_internal_hello_info& info) {
    uint8_t buf[256];
    pdp_packet_write_info w{};
    if (pdp_packet_init_write(&w, buf, sizeof buf) != VEL_ERR_SUCCESS) {
        std::abort();
    }
    pdp_packet_write_set_link_infrastructure(&w);
    if (pdp_add_device_internal_hello_request(&w, 1, &info) != VEL_ERR_SUCCESS ||
        gp_clients_handler_handle_datagram(h, &c.address, 0, buf, w.used) != VEL_ERR_SUCCESS) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Folder folder;
    vel_event_loop* loop = nullptr;
    vel_env* env = nullptr;
    if (vel_event_loop_new(&loop) != VEL_ERR_SUCCESS ||
        vel_env_setup_local_no_log(&env, loop) != VEL_ERR_SUCCESS) {
        std::abort();
    }
    auto transport = std::make_shared<vek_test::FakeTransport>();
    transport->hasDomainUuid = true;
    const std::string socket = folder.at("garvel_proxy"), kvr = folder.at("kvr.conf"),
                      device = folder.at("device_data"), enrol = folder.at("enrolment");
    ::unlink(kvr.c_str());
    garvel_proxy_config config{};
    config.psap_enabled = 1;
    config.interface_name = "lo";
    config.kvr_path_file = kvr.c_str();
    config.device_credential_file = device.c_str();
    config.enrolment_file = enrol.c_str();
    config.socket_path = socket.c_str();
    config.transport = transport;
    garvel_proxy* proxy = nullptr;
    if (garvel_proxy_new(env, &config, &proxy) != VEL_ERR_SUCCESS) {
        std::abort();
    }
    garvel_proxy_set_prepare_message(proxy, prepare, nullptr);
    if (garvel_proxy_set_server_address(proxy, htonl(0x7F000001), 9001, nullptr) !=
            VEL_ERR_SUCCESS ||
        garvel_proxy_run(proxy) != VEL_ERR_SUCCESS) {
        std::abort();
    }
    garvel_proxy_on_network_change(proxy, 1, 1);
    transport->setState(Garvel::Transport::ITransport::State::ActiveEnrolled);

    gp_clients_handler* handler = garvel_proxy_get_clients_handler(proxy);
    {
        Client ulka(folder.at("ulka"));
        Client dyn(folder.at("dyn"));
        hello(handler, ulka, {5, 0, 0, nullptr, 0});
        hello(handler, dyn, {0, 2, 1, "dyn", 0});
        vel_sockaddr stranger{};
        (void)vel_sockaddr_init_unix(&stranger, folder.at("stranger").c_str());

        size_t at = 0;
        while (at + 2 <= size) {
            const uint8_t control = data[at];
            size_t length = data[at + 1];
            at += 2;
            if (length > size - at) {
                length = size - at;
            }
            const uint8_t* chunk = data + at;
            at += length;
            const uint32_t uid = (control & 0x4) != 0 ? 4242 : 0;
            switch (control & 0x3) {
                case 0:
                    transport->deliver(vek_test::FakeTransport::Bytes(chunk, chunk + length));
                    break;
                case 1:
                    (void)gp_clients_handler_handle_datagram(handler, &ulka.address, uid, chunk,
                                                             length);
                    break;
                case 2:
                    (void)gp_clients_handler_handle_datagram(handler, &dyn.address, uid, chunk,
                                                             length);
                    break;
                default:
                    (void)gp_clients_handler_handle_datagram(handler, &stranger, uid, chunk,
                                                             length);
                    break;
            }
            // Deferred restarts run here, as at the end of a loop pass.
            (void)vel_event_loop_postprocess_now(loop, nullptr);
        }
        garvel_proxy_delete(proxy);
    }
    vel_env_release(env);
    vel_event_loop_delete(loop);
    return 0;
}
