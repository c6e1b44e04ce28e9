// A component of the device on the domain proxy's unix socket, standing in
// for the engine controller or the PTP program: it registers with a static
// hello, acknowledges every update the proxy sends it, keeps the lock
// requests it is sent and answers them when the test says so.
//
// Ownership: the component owns its socket and its socket file. Threads: the
// test's; poll() is called between the loop steps that serve the proxy.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "garvel_pdp/domain/pdp_routing.h"
#include "lib_pdp/pdp_lock.h"
#include "lib_pdp/pdp_proxy_messages.h"
#include "platform/vel_socket.h"

namespace vek_manager_test {

class GarvelComponent {
  public:
    struct LockRequest {
        uint16_t request_id = 0;
        uint32_t locked = 0;
        pdp_routing_address from = 0;  // the request's source, where the answer goes
        pdp_routing_address to = 0;
    };

    GarvelComponent(const std::string& path, const std::string& proxy_path, uint16_t component)
        : path_(path), component_(component) {
        ::unlink(path.c_str());
        vel_sockaddr self{};
        ok_ = vel_sockaddr_init_unix(&self, path.c_str()) == VEL_ERR_SUCCESS &&
              vel_sockaddr_init_unix(&proxy_, proxy_path.c_str()) == VEL_ERR_SUCCESS &&
              vel_socket_bind_datagram(&socket_, &self) == VEL_ERR_SUCCESS &&
              vel_socket_set_blocking(socket_, 0) == VEL_ERR_SUCCESS;
    }
    ~GarvelComponent() { (void)vel_socket_close(&socket_); }  // its file goes with it
    GarvelComponent(const GarvelComponent&) = delete;
    GarvelComponent& operator=(const GarvelComponent&) = delete;

    bool ok() const { return ok_; }
    bool registered() const { return registered_; }
    const std::vector<LockRequest>& lock_requests() const { return requests_; }

    bool hello() {
        const pdp_device_internal_hello_info info{component_, 0, 0, nullptr, 0};
        return send_internal([&](pdp_packet_write_info* w) {
            return pdp_add_device_internal_hello_request(w, 1, &info);
        });
    }

    // Takes what waits on the socket.
    void poll() {
        uint8_t buf[2048];
        for (;;) {
            size_t n = sizeof buf;
            if (vel_socket_recvfrom(socket_, buf, &n, nullptr) != VEL_ERR_SUCCESS) {
                return;
            }
            take(buf, n);
        }
    }

    // Answers a lock request along its routing, with the status.
    bool answer(const LockRequest& r, uint16_t status = 0) {
        uint8_t buf[256];
        pdp_packet_write_info w{};
        if (pdp_domain_packet_header_init(&w, buf, sizeof buf, 0) != VEL_ERR_SUCCESS ||
            pdp_packet_write_add_destination_with_source(&w, r.from, r.to) != VEL_ERR_SUCCESS ||
            pdp_add_device_internal_lock_response(&w, r.request_id, status) != VEL_ERR_SUCCESS) {
            return false;
        }
        return send(buf, w.used);
    }

  private:
    template <typename Add>
    bool send_internal(Add add) {
        uint8_t buf[256];
        pdp_packet_write_info w{};
        if (pdp_packet_init_write(&w, buf, sizeof buf) != VEL_ERR_SUCCESS) {
            return false;
        }
        pdp_packet_write_set_link_infrastructure(&w);
        return add(&w) == VEL_ERR_SUCCESS && send(buf, w.used);
    }
    bool send(const uint8_t* bytes, size_t length) {
        size_t n = length;
        return vel_socket_sendto(socket_, bytes, &n, &proxy_) == VEL_ERR_SUCCESS;
    }

    void take(uint8_t* bytes, size_t length) {
        pdp_packet_read_info reader{};
        if (pdp_packet_init_read(&reader, bytes, static_cast<uint16_t>(length)) !=
            VEL_ERR_SUCCESS) {
            return;
        }
        const bool internal = (bytes[PDP_PACKET_OFFSET_FLAGS] & PDP_FLAG_LINK_INFRASTRUCTURE) != 0;
        pdp_routing_headers routing{};
        if (!internal &&
            pdp_domain_packet_read_routing_headers(&reader, &routing) != VEL_ERR_SUCCESS) {
            return;
        }
        uint16_t offset = 0;
        uint16_t next = 0;
        while (pdp_packet_next_message_offset(&reader, &next, offset) == VEL_ERR_SUCCESS) {
            offset = next;
            pdp_message_read_info m{};
            if (pdp_packet_read_message(&reader, &m, next) != VEL_ERR_SUCCESS) {
                return;
            }
            if (internal && m.opcode == PDP_OPCODE_DEVICE_INTERNAL_HELLO) {
                pdp_device_internal_hello_response_info info{};
                registered_ =
                    pdp_read_device_internal_hello_response(&m, &info) == VEL_ERR_SUCCESS &&
                    info.status == 0;
            } else if (internal && m.opcode == PDP_OPCODE_DEVICE_INTERNAL_UPDATE) {
                uint16_t id = 0;
                pdp_device_internal_update_info info{};
                if (pdp_read_device_internal_update_request(&m, &id, &info) == VEL_ERR_SUCCESS) {
                    (void)send_internal([&](pdp_packet_write_info* w) {
                        return pdp_add_device_internal_update_response(w, id, 0);
                    });  // a lost acknowledgement is sent again with the next update
                }
            } else if (!internal && m.opcode == PDP_OPCODE_DEVICE_INTERNAL_LOCK) {
                LockRequest r;
                if (pdp_read_device_internal_lock_request(&m, &r.request_id, &r.locked) ==
                    VEL_ERR_SUCCESS) {
                    r.from = pdp_routing_address_make(routing.source_client_id,
                                                      routing.source_component_id);
                    r.to = pdp_routing_address_make(routing.destination_client_id,
                                                    routing.destination_component_id);
                    requests_.push_back(r);
                }
            }
        }
    }

    std::string path_;
    uint16_t component_;
    vel_sockaddr proxy_{};
    vel_socket_t socket_ = VEL_SOCKET_INVALID;
    bool ok_ = false;
    bool registered_ = false;
    std::vector<LockRequest> requests_;
};

}  // namespace vek_manager_test
