// A VEVA server on a real loopback socket in front of a real device model,
// and a client socket that exchanges datagrams with it while the test drives
// the server's event loop.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/vel_env.h"
#include "platform/vel_event_loop.h"
#include "platform/vel_log.h"
#include "platform/vel_socket.h"
#include "test_support/ts_bytes.h"
#include "veva/wire/zaz_veva.h"
#include "veva/zaz_veva_server.h"
#include "zaz_model/zaz_actions.h"
#include "zaz_model/zaz_device.h"

namespace veva_test {

// What make_device() builds from; a test changes single fields and hands the result to start().
// The limits run networks, transmit channels, receive channels, then flows and slots in pairs, so
// the defaults mean two networks, 8 transmit and 20 receive channels, and four flows and four
// slots each way.
struct DeviceSetup {
    zaz_limits limits{2, 8, 20, 4, 4, 4, 4, 0};
    uint32_t capabilities = 0;
    uint16_t error_flags = 7;
    uint16_t counter_types = 0x0017;
    uint32_t samplerate_mode = ZAZ_SAMPLERATE_MODE_DYNAMIC;
};

// The caller owns the returned device; null means that creation or the closing configuration step
// failed.
inline zaz_device* make_device(vel_env* env, const DeviceSetup& s) {
    zaz_device_record_sizes sizes;
    zaz_device_record_sizes_init(&sizes);
    zaz_device* d = nullptr;
    if (zaz_device_new(env, 0, nullptr, 0, &s.limits, &sizes, &d) != VEL_ERR_SUCCESS) {
        return nullptr;
    }
    zaz_device_initialise(d);
    zaz_capabilities caps{};
    caps.flags = s.capabilities;
    // A bit mask with one bit per transport, at the position its id gives.
    caps.transports = (1u << ZAZ_TRANSPORT_VTP) | (1u << ZAZ_TRANSPORT_RTP);
    zaz_capabilities_set_extra(&caps, s.error_flags, s.counter_types, 1000000);
    zaz_device_set_permanent_capabilities(d, &caps);
    zaz_samplerates rates{};
    zaz_samplerates_add(&rates, 48000);
    zaz_samplerates_add(&rates, 96000);
    zaz_device_set_permanent_samplerates(d, s.samplerate_mode, 48000, &rates);
    zaz_encodings encodings{};
    zaz_encodings_add(&encodings, 24);
    zaz_device_set_permanent_encodings(d, &encodings);
    zaz_flow_format format{};
    format.tx_fpp_min = 1;
    format.tx_fpp_max = 64;
    format.rx_latency_max = 10000;
    // The limits used at creation are also set as the current ones, so the configuration takes up
    // the full capacity.
    if (zaz_device_set_current_configuration(d, &s.limits, &format) != VEL_ERR_SUCCESS) {
        // The caller sees only null and could not free the device itself.
        zaz_device_delete(d);
        return nullptr;
    }
    zaz_device_mark_control_thread(d);
    return d;
}

// A request: head plus body bytes; the length field is the total unless set.
inline std::vector<uint8_t> request(uint16_t opcode, std::vector<uint8_t> body = {},
                                    uint16_t sequence = 0x1234) {
    // The head takes ten bytes, so a 4-byte body makes a 14-byte request with 14 in its length
    // field.
    std::vector<uint8_t> r(10 + body.size());
    zaz_veva_packet p{r.data(), r.size()};
    zaz_veva_packet_write_head(&p, 0x0102, static_cast<uint16_t>(r.size()), sequence, opcode, 0);
    // data() of an empty vector may be null, which memcpy must not be given even for zero bytes.
    if (!body.empty()) {
        std::memcpy(r.data() + 10, body.data(), body.size());
    }
    return r;
}

using vek_test::be16;

// The accessors decode big-endian fields in place without a bounds check: status() needs 10 bytes,
// u16(at) needs at + 2 and u32(at) needs at + 4.
struct Response {
    std::vector<uint8_t> bytes;
    uint16_t status() const { return vel_load_be16(bytes.data() + 8); }
    uint16_t length() const { return vel_load_be16(bytes.data() + 2); }
    uint16_t u16(size_t at) const { return vel_load_be16(bytes.data() + at); }
    uint32_t u32(size_t at) const { return vel_load_be32(bytes.data() + at); }
};

// Server and client share the test's thread, so an answer can only come while exchange() turns the
// loop. The pointers start out null because stop() also runs after a start() that gave up midway.
class ServerFixture : public ::testing::Test {
  protected:
    vel_event_loop* loop = nullptr;
    _vel_log* log = nullptr;
    vel_env env{};
    zaz_device* device = nullptr;
    zaz_actions actions{};  // a copy of the device's table that tests may change
    zaz_veva_server* server = nullptr;
    vel_sockaddr server_address{};
    vel_socket_t client = VEL_SOCKET_INVALID;

    // Builds everything; call from the test body or SetUp.
    void start(const DeviceSetup& setup = DeviceSetup{}) {
        // A failed ASSERT leaves start() but not the test that called it; the body goes on unless
        // it checks HasFatalFailure().
        ASSERT_EQ(vel_event_loop_new(&loop), VEL_ERR_SUCCESS);
        log = vel_log_new();
        vel_log_set_all_thresholds(log, VEL_LOGLEVEL_NONE);
        env.log = log;
        env.event_loop = loop;
        device = make_device(&env, setup);
        ASSERT_NE(device, nullptr);
        // Copied by value, so a test's changes leave the device's own table alone.
        actions = *zaz_device_get_actions(device);
        zaz_veva_server_config config{};
        // Port 0 lets the system pick a free port, so fixtures running side by side do not
        // collide.
        vel_sockaddr_init_loopback(&config.address, VEL_AF_INET, 0);
        ASSERT_EQ(zaz_veva_server_new(&env, &actions, nullptr, &config, &server), VEL_ERR_SUCCESS);
        ASSERT_EQ(zaz_veva_server_initialise(server), VEL_ERR_SUCCESS);
        // The port is known only once the server is bound; exchange() sends to this address.
        ASSERT_EQ(zaz_veva_server_get_address(server, &server_address), VEL_ERR_SUCCESS);
        vel_sockaddr any{};
        vel_sockaddr_init_loopback(&any, VEL_AF_INET, 0);
        ASSERT_EQ(vel_socket_bind_datagram(&client, &any), VEL_ERR_SUCCESS);
    }

    void TearDown() override { stop(); }

    // Frees everything start() made, so that a test may start again.
    void stop() {
        // Users go before what they use: the server before the device behind its actions, and both
        // before the loop and log that env points to.
        vel_socket_close(&client);
        zaz_veva_server_delete(server);
        // Cleared because TearDown() calls stop() again after a test that has already done so.
        server = nullptr;
        zaz_device_delete(device);
        device = nullptr;
        if (loop != nullptr) {
            vel_event_loop_delete(loop);
            loop = nullptr;
        }
        if (log != nullptr) {
            vel_log_delete(log);
            log = nullptr;
        }
        env = vel_env{};
    }

    // Sends from `from` (the client socket unless given) and runs the loop until
    // the answer arrives or a bounded number of passes went by.
    std::optional<Response> exchange(const std::vector<uint8_t>& req,
                                     vel_socket_t from = VEL_SOCKET_INVALID, int passes = 20) {
        vel_socket_t s = vel_socket_is_valid(from) ? from : client;
        size_t len = req.size();
        if (vel_socket_sendto(s, req.data(), &len, &server_address) != VEL_ERR_SUCCESS) {
            ADD_FAILURE() << "send failed";
            return std::nullopt;
        }
        for (int i = 0; i < passes; ++i) {
            // Set afresh on each pass, so nothing the call might write to it carries over.
            vel_utime wait{0, 20000};
            vel_event_loop_process(loop, &wait, nullptr);
            vel_utime none{0, 0};
            // A zero timeout only polls; blocking here would keep the server, on this same thread,
            // from ever answering.
            if (vel_socket_wait_for_read(s, &none) == VEL_ERR_SUCCESS) {
                Response r;
                r.bytes.resize(2000);
                size_t got = r.bytes.size();
                if (vel_socket_recv(s, r.bytes.data(), &got) != VEL_ERR_SUCCESS) {
                    return std::nullopt;
                }
                // Cut to the datagram's real size, which ask() compares with the length field.
                r.bytes.resize(got);
                return r;
            }
        }
        // Silence is no failure here, so a test can expect it; ask() is for requests that must be
        // answered.
        return std::nullopt;
    }

    Response ask(const std::vector<uint8_t>& req) {
        std::optional<Response> r = exchange(req);
        if (!r) {
            ADD_FAILURE() << "no response to opcode 0x" << std::hex << vel_load_be16(&req[6]);
            // Ten zero bytes keep status() and length() within bounds for a caller that carries on
            // after the failure.
            return Response{std::vector<uint8_t>(10, 0)};
        }
        EXPECT_EQ(r->length(), r->bytes.size()) << "length field and datagram differ";
        return *r;
    }
};

}  // namespace veva_test
