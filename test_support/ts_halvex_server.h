// A stand-in for the control-and-monitoring server, which is an outside
// program: a UDP socket bound to 127.0.0.1:0 on the test's event loop. It
// keeps every datagram a client sends, parsed at the IPC head's explicit
// offsets, and hands each to a responder that answers from hand-written
// fixtures (ts_halvex_fixtures.h). The default responder behaves as a working
// server: it accepts the Connect request and answers every other request
// with status 1.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <vector>

#include "test_support/ts_halvex_wire.h"
#include "test_support/ts_halvex_fixtures.h"
#include "platform/vel_event_loop.h"
#include "platform/vel_interface.h"
#include "platform/vel_socket.h"

namespace halvex_test {

namespace fx = halvex_fixtures;

struct Received {
    std::vector<uint8_t> bytes;
    uint16_t version = 0;
    uint16_t size = 0;
    uint16_t seq = 0;
    uint16_t opcode = 0;
    uint16_t status = 0;
    std::chrono::steady_clock::time_point at;
    vel_sockaddr from{};

    uint16_t field16(size_t offset) const { return host16_at(bytes.data(), offset); }
};

// A Connect response naming one network: the loopback interface, so that
// the client's interface look-up succeeds.
inline Wire loopback_connect_response(uint16_t version, uint16_t seq, const char* name = "vek-device") {
    vel_interface lo{};
    vel_interface_get_loopback(&lo);
    Wire w = fx::head(version, 0, seq, 0x0100, 1);
    w.at(10).h16(0x0001)                  // server flags: honours the no-response marker
        .at(12).text(name, 32)            // device name
        .at(44).text("example.org", 256)  // DNS domain name
        .at(300).hex("00a0b0c0d0e0f001")  // device id of the client's instance
        .at(308).h16(0x4321)              // process id
        .at(310).h16(1)                   // one network record
        .at(312).h16(36)                  // of 36 bytes
        .at(314).h16(324)                 // at offset 324
        .at(316).u8(3).u8(1).h16(2)       // server version 3.1.2
        .at(320).h32(77)                  // build
        .at(324).h32(lo.index)            // interface index
        .at(328).h32(0)                   // flags
        .at(332).h16(1)                   // link up
        .at(334).hex("000000000000")      // MAC
        .at(340).h32(0)                   // link speed
        .at(344).ip(127, 0, 0, 1)         // address
        .at(348).ip(255, 0, 0, 0)         // netmask
        .at(352).ip(0, 0, 0, 0)           // gateway
        .at(356).ip(0, 0, 0, 0);          // DNS server
    return w.ipc_size();
}

class FakeServer {
  public:
    using Responder = std::function<void(FakeServer&, const Received&)>;

    explicit FakeServer(vel_event_loop* loop) : loop_(loop) {
        vel_sockaddr any{};
        vel_sockaddr_init_loopback(&any, VEL_AF_INET, 0);
        EXPECT_EQ(vel_socket_bind_datagram(&socket_, &any), VEL_ERR_SUCCESS);
        vel_socket_get_name(socket_, &address_);
        vel_socket_set_blocking(socket_, 0);
        EXPECT_EQ(vel_event_loop_socket_update(loop_, socket_, VEL_SOCKET_EVENT_READ, on_readable, this,
                                               VEL_EVENT_LOOP_UPDATE_MUST_NOT_EXIST),
                  VEL_ERR_SUCCESS);
        responder = standard;
    }
    ~FakeServer() {
        // Closing: nothing to undo.
        (void)vel_event_loop_socket_update(loop_, socket_, VEL_SOCKET_EVENT_READ, nullptr, nullptr,
                                           VEL_EVENT_LOOP_UPDATE_DONT_CARE);
        vel_socket_close(&socket_);
    }
    FakeServer(const FakeServer&) = delete;
    FakeServer& operator=(const FakeServer&) = delete;

    uint16_t port() const { return vel_sockaddr_port(&address_); }

    // Sends to the client (the sender of the last datagram).
    void send(const Wire& w) {
        size_t n = w.size();
        EXPECT_EQ(vel_socket_sendto(socket_, w.data(), &n, &client_), VEL_ERR_SUCCESS);
    }

    size_t count(uint16_t opcode) const {
        size_t n = 0;
        for (const Received& r : requests) {
            n += r.opcode == opcode ? 1 : 0;
        }
        return n;
    }
    const Received* last(uint16_t opcode) const {
        for (auto it = requests.rbegin(); it != requests.rend(); ++it) {
            if (it->opcode == opcode) {
                return &*it;
            }
        }
        return nullptr;
    }

    // Answers as a working server of the request's version.
    static void standard(FakeServer& s, const Received& r) {
        uint16_t version = r.version < 0x1503 ? r.version : 0x1503;
        switch (r.opcode) {
            case 0x0101:  // Disconnect: no answer
                return;
            case 0x0100:
                s.send(loopback_connect_response(version, r.seq));
                return;
            case 0x0300:
            case 0x0301: {
                Wire w = fx::head(version, 0, r.seq, r.opcode, 1);
                w.at(10).h16(r.field16(10)).h16(r.field16(12));
                if (version >= 0x1100) {
                    w.h16(r.field16(14));
                }
                s.send(w.ipc_size());
                return;
            }
            case 0x0200:  // the name the server now uses
                s.send(fx::device_name_response(version, r.seq, reinterpret_cast<const char*>(r.bytes.data() + 10)));
                return;
            case 0x0210: {  // a response of at least 12 bytes
                Wire w = fx::head(version, 0, r.seq, r.opcode, 1);
                w.at(10).h16(r.field16(10));
                s.send(w.ipc_size());
                return;
            }
            default:
                if ((r.status & 0xF000) == 0) {  // a request without the no-response marker
                    s.send(fx::response(version, r.seq, r.opcode));
                }
                return;
        }
    }

    Responder responder;
    std::vector<Received> requests;

  private:
    static void on_readable(int cause, int, vel_socket_event_type, void* user) {
        auto* s = static_cast<FakeServer*>(user);
        if (cause != VEL_EVENT_CAUSE_RUN) {
            return;
        }
        uint8_t buf[8192];
        for (;;) {
            size_t n = sizeof buf;
            vel_sockaddr from{};
            if (vel_socket_recvfrom(s->socket_, buf, &n, &from) != VEL_ERR_SUCCESS) {
                return;
            }
            s->client_ = from;
            Received r;
            r.bytes.assign(buf, buf + n);
            r.at = std::chrono::steady_clock::now();
            r.from = from;
            if (n >= 10) {
                r.version = host16_at(buf, 0);
                r.size = host16_at(buf, 2);
                r.seq = host16_at(buf, 4);
                r.opcode = host16_at(buf, 6);
                r.status = host16_at(buf, 8);
            }
            s->requests.push_back(r);
            if (s->responder) {
                s->responder(*s, s->requests.back());
            }
        }
    }

    vel_event_loop* loop_;
    vel_socket_t socket_ = VEL_SOCKET_INVALID;
    vel_sockaddr address_{};
    vel_sockaddr client_{};
};

}  // namespace halvex_test
