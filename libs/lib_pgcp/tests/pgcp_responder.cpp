/*
 * Binds a datagram socket and hands it to a thread that records what arrives and sends back the
 * scripted replies. The number of datagrams received so far is the index into the script, read and
 * advanced under one lock so that record and reply stay in step. Destruction raises the stop flag,
 * joins the thread and only then closes the socket the thread was using.
 */
#include "pgcp_responder.h"

#include <gtest/gtest.h>

namespace pgcp_test {

Responder::Responder(std::vector<std::vector<Bytes>> script, const char* address)
    : script_(std::move(script)) {
    vel_sockaddr at{};
    if (address != nullptr) {
        vel_sockaddr_init(&at, VEL_AF_INET, address, 0);
    } else {
        vel_sockaddr_init_loopback(&at, VEL_AF_INET, 0);
    }
    bound_ = vel_socket_bind_datagram(&socket_, &at) == VEL_ERR_SUCCESS;
    EXPECT_TRUE(bound_);
    // Port 0 lets the system choose, so the real port is known only after the bind.
    vel_socket_get_name(socket_, &address_);
    thread_ = std::thread([this] { run(); });
}

Responder::~Responder() {
    stop_ = true;
    thread_.join();
    vel_socket_close(&socket_);
}

std::vector<Bytes> Responder::received() {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
}

void Responder::run() {
    // A wait of at most 10 ms lets the loop notice stop_ while no datagram comes.
    const vel_utime poll{0, 10000};
    while (!stop_) {
        if (vel_socket_wait_for_read(socket_, &poll) != VEL_ERR_SUCCESS) {
            continue;
        }
        uint8_t data[2048];
        size_t len = sizeof data;
        vel_sockaddr from{};
        if (vel_socket_recvfrom(socket_, data, &len, &from) != VEL_ERR_SUCCESS) {
            continue;
        }
        size_t index = 0;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            index = received_.size();
            received_.emplace_back(data, data + len);
        }
        // Requests past the script's end are recorded but get no answer.
        if (index >= script_.size()) {
            continue;
        }
        for (const Bytes& reply : script_[index]) {
            size_t n = reply.size();
            EXPECT_EQ(vel_socket_sendto(socket_, reply.data(), &n, &from), VEL_ERR_SUCCESS);
        }
    }
}

}  // namespace pgcp_test
