// What the proxy's tests share: a proxy on the test's loop with its files and
// socket in a folder of its own, a stand-in secure transport the test drives
// (test_support/garvel), the in-process hooks counted, and local clients on
// real unix datagram sockets beside it.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "garvel_pdp/device/garvel_proxy.h"
#include "garvel_pdp/device/garvel_proxy_internal.h"
#include "garvel_pdp/device/gp_clients_handler.h"
#include "garvel_pdp/domain/pdp_routing.h"
#include "lib_pdp/pdp_proxy_messages.h"
#include "lib_pdp/pdp_psap.h"
#include "test_support/garvel/ts_fake_transport.h"
#include "test_support/ts_bytes.h"
#include "test_support/ts_log_capture.h"
#include "test_support/ts_loop_env.h"
#include "test_support/ts_temp_dir.h"

namespace proxy_test {

using namespace std::chrono_literals;
using vek_test::Bytes;
using State = Garvel::Transport::ITransport::State;

// --- Reading what the proxy sent -------------------------------------------------------------

struct Message {
    uint16_t opcode = 0;
    uint16_t request_id = 0;
    // Read the same way from every message, so it has a meaning only in a packet whose direction
    // is responses.
    uint16_t status = 0;
    Bytes bytes;  // the whole message
};

// A packet taken apart for comparison. With ok false the head could not be read and the other
// fields keep their zeros; with has_routing false the four ids are zeros that nothing was read
// into.
struct Packet {
    bool ok = false;
    uint8_t flags = 0;
    uint8_t direction = 0;
    bool has_routing = false;
    uint32_t destination_client = 0;
    uint16_t destination_component = 0;
    uint32_t source_client = 0;
    uint16_t source_component = 0;
    std::vector<Message> messages;
};

// Reads head, routing and messages in that order. The messages are copied out of the argument, so
// the result stays valid after the datagram is gone.
inline Packet parse(Bytes bytes) {
    Packet out;
    pdp_packet_read_info reader{};
    if (bytes.size() < PDP_PACKET_HEAD_SIZE ||
        pdp_packet_init_read(&reader, bytes.data(), static_cast<uint16_t>(bytes.size())) !=
            VEL_ERR_SUCCESS) {
        return out;
    }
    out.ok = true;
    out.flags = bytes[PDP_PACKET_OFFSET_FLAGS];
    out.direction = out.flags & PDP_DIRECTION_MASK;
    pdp_routing_headers routing{};
    // Missing routing is no error here: the proxy's internal packets are parsed by the same
    // function and simply leave has_routing false.
    if (pdp_domain_packet_read_routing_headers(&reader, &routing) == VEL_ERR_SUCCESS) {
        out.has_routing = true;
        out.destination_client = routing.destination_client_id;
        out.destination_component = routing.destination_component_id;
        out.source_client = routing.source_client_id;
        out.source_component = routing.source_component_id;
    }
    uint16_t offset = 0;
    uint16_t next = 0;
    // Each round passes the offset of the message before and gets the next one; offset 0 asks for
    // the first. The first failure, which is also how the end shows, stops the walk.
    while (pdp_packet_next_message_offset(&reader, &next, offset) == VEL_ERR_SUCCESS) {
        offset = next;
        pdp_message_read_info m{};
        // A message that cannot be read ends the list but keeps those before it, and ok stays
        // true. Tests that care therefore check messages.size().
        if (pdp_packet_read_message(&reader, &m, next) != VEL_ERR_SUCCESS) {
            break;
        }
        out.messages.push_back({m.opcode, pdp_packet_read_response_request_id(&m),
                                pdp_packet_read_response_status(&m),
                                Bytes(m.head, m.head + m.length)});
    }
    return out;
}

// A domain packet of one message, with routing (destination, source).
inline Bytes domain_packet(pdp_routing_address destination, pdp_routing_address source,
                           const std::function<vel_error_t(pdp_packet_write_info*)>& add) {
    // One buffer serves all calls; the returned Bytes is a copy, so a later packet does not change
    // an earlier one.
    static uint8_t buf[GARVEL_PROXY_PACKET_SIZE];
    pdp_packet_write_info w{};
    // The order is that of the bytes in the packet: head, then routing, then the message from add.
    // The short circuit stops at the first step that fails.
    if (pdp_domain_packet_header_init(&w, buf, sizeof buf, 0) != VEL_ERR_SUCCESS ||
        pdp_packet_write_add_destination_with_source(&w, destination, source) != VEL_ERR_SUCCESS ||
        add(&w) != VEL_ERR_SUCCESS) {
        ADD_FAILURE() << "the test's domain packet does not build";
        return {};
    }
    return Bytes(buf, buf + w.used);
}

inline pdp_routing_address at(uint32_t client, uint16_t component) {
    return pdp_routing_address_make(client, component);
}

// An empty request or response of an opcode.
inline std::function<vel_error_t(pdp_packet_write_info*)> request_of(uint16_t opcode, uint16_t id) {
    // Captured by value, because the function returned here is called later, inside domain_packet,
    // when the arguments no longer exist.
    return [=](pdp_packet_write_info* w) {
        pdp_message_write_info m{};
        return pdp_packet_allocate_request(w, &m, opcode, id, 0);
    };
}
inline std::function<vel_error_t(pdp_packet_write_info*)> response_of(uint16_t opcode, uint16_t id,
                                                                      uint16_t status = 0) {
    return [=](pdp_packet_write_info* w) {
        pdp_message_write_info m{};
        return pdp_packet_allocate_response(w, &m, opcode, id, status, 0);
    };
}

// --- A local client on the socket -------------------------------------------------------------

class LocalClient {
  public:
    // The unlink lets a test use a name again, since bind fails on a path that exists. The socket
    // does not block: client and proxy share one thread, and a blocking read would hold up the
    // very loop that has to produce the answer.
    LocalClient(const std::string& path, const vel_sockaddr& proxy) : path_(path), proxy_(proxy) {
        ::unlink(path.c_str());
        vel_sockaddr self{};
        if (vel_sockaddr_init_unix(&self, path.c_str()) != VEL_ERR_SUCCESS ||
            vel_socket_bind_datagram(&socket_, &self) != VEL_ERR_SUCCESS ||
            vel_socket_set_blocking(socket_, 0) != VEL_ERR_SUCCESS) {
            ADD_FAILURE() << "no client socket at " << path;
        }
    }
    ~LocalClient() { close(); }
    LocalClient(const LocalClient&) = delete;
    LocalClient& operator=(const LocalClient&) = delete;

    // The client goes away: its socket file with it.
    void close() { (void)vel_socket_close(&socket_); }
    const std::string& path() const { return path_; }
    vel_socket_t socket() const { return socket_; }

    // False also when the proxy's queue is full, since the socket does not wait. Tests that send
    // many datagrams call this again from run_until, so that the proxy can read between attempts.
    bool send(const Bytes& bytes) {
        size_t n = bytes.size();
        return vel_socket_sendto(socket_, bytes.data(), &n, &proxy_) == VEL_ERR_SUCCESS;
    }
    std::optional<Bytes> poll() {
        // Datagrams given back come before those still in the socket, which keeps the order in
        // which they arrived.
        if (!held_.empty()) {
            Bytes first = std::move(held_.front());
            held_.pop_front();
            return first;
        }
        uint8_t buf[2048];
        size_t n = sizeof buf;
        // Any failure reads as no datagram, the empty queue among them; callers poll again until
        // their time limit.
        if (vel_socket_recvfrom(socket_, buf, &n, nullptr) != VEL_ERR_SUCCESS) {
            return std::nullopt;
        }
        return Bytes(buf, buf + n);
    }

    static Bytes hello(uint16_t request_id, const pdp_device_internal_hello_info& info) {
        // Capturing by reference is enough here: build_internal calls the function before it
        // returns.
        return build_internal([&](pdp_packet_write_info* w) {
            return pdp_add_device_internal_hello_request(w, request_id, &info);
        });
    }
    static Bytes static_hello(uint16_t request_id, uint16_t component) {
        return hello(request_id, {component, 0, 0, nullptr, 0});
    }
    static Bytes dynamic_hello(uint16_t request_id, uint16_t count, const char* name,
                               uint16_t keepalive_id = 0) {
        // Without keepalive_id this asks for count new ids. With it the hello names the first id
        // already held and sets the keep-alive flag: (7, 4, "keeper", 32) gives {32, 4, 1,
        // "keeper", 1}.
        return hello(request_id, {keepalive_id, count, 1, name, keepalive_id != 0 ? 1u : 0u});
    }
    static Bytes update_ack(uint16_t request_id, uint16_t status = 0) {
        return build_internal([&](pdp_packet_write_info* w) {
            return pdp_add_device_internal_update_response(w, request_id, status);
        });
    }

    // A datagram taken early, given back by the next poll.
    void hold_front(Bytes bytes) { held_.push_front(std::move(bytes)); }

  private:
    static Bytes build_internal(const std::function<vel_error_t(pdp_packet_write_info*)>& add) {
        uint8_t buf[256];
        pdp_packet_write_info w{};
        if (pdp_packet_init_write(&w, buf, sizeof buf) != VEL_ERR_SUCCESS) {
            return {};
        }
        // This flag marks the packet as one between client and proxy; receive_domain uses the same
        // flag to tell such packets from domain packets.
        pdp_packet_write_set_link_infrastructure(&w);
        if (add(&w) != VEL_ERR_SUCCESS) {
            ADD_FAILURE() << "the client's message does not build";
            return {};
        }
        return Bytes(buf, buf + w.used);
    }

    std::string path_;
    // Given with every send, as the socket is bound but not connected.
    vel_sockaddr proxy_;
    vel_socket_t socket_ = VEL_SOCKET_INVALID;
    std::deque<Bytes> held_;
};

inline pdp_device_internal_hello_response_info hello_response(const Bytes& bytes) {
    pdp_device_internal_hello_response_info info{};
    // Set before reading, so that a datagram that is not a single readable hello response cannot
    // pass for status 0, success.
    info.status = 0xFFFF;
    Packet p = parse(bytes);
    if (p.messages.size() == 1) {
        pdp_message_read_info m{};
        if (pdp_message_init_read(&m, p.messages[0].bytes.data(), p.messages[0].bytes.size()) ==
            VEL_ERR_SUCCESS) {
            (void)pdp_read_device_internal_hello_response(&m,
                                                          &info);  // a failure leaves status 0xFFFF
        }
    }
    return info;
}

// The update request in a datagram, or nothing.
inline std::optional<std::pair<uint16_t, pdp_device_internal_update_info>> update_of(
    const Bytes& bytes) {
    Packet p = parse(bytes);
    // A hello answer fails this test by its opcode and direction, so callers can use the function
    // to sort a client's datagrams.
    if (p.messages.size() != 1 || p.messages[0].opcode != PDP_OPCODE_DEVICE_INTERNAL_UPDATE ||
        p.direction != PDP_DIRECTION_REQUESTS) {
        return std::nullopt;
    }
    static Bytes keep;  // the record points into the message
    // The next call overwrites keep, and pointers in an earlier result then point at the new
    // message. The request id and the numbers are copies and stay valid.
    keep = p.messages[0].bytes;
    pdp_message_read_info m{};
    pdp_device_internal_update_info info{};
    uint16_t id = 0;
    if (pdp_message_init_read(&m, keep.data(), keep.size()) != VEL_ERR_SUCCESS ||
        pdp_read_device_internal_update_request(&m, &id, &info) != VEL_ERR_SUCCESS) {
        return std::nullopt;
    }
    return std::make_pair(id, info);
}

// --- The proxy ---------------------------------------------------------------------------------

class ProxyRig {
  public:
    struct Options {
        bool psap = true;
        // Only decides whether the file is written; its path goes into the configuration either
        // way.
        bool enrol_file = true;
        std::vector<uint32_t> uids;  // empty: the defaults
        std::string kvr_file = "kvr.conf";  // the path file, inside the rig's folder
    };

    ProxyRig() : ProxyRig(Options{}) {}
    explicit ProxyRig(const Options& o) : options_(o) {}
    // Runs before the members are destroyed, so the proxy goes while its loop, log, folder and
    // transport still exist.
    ~ProxyRig() { garvel_proxy_delete(proxy); }
    // The hooks hold the address of this rig as their context, so it must stay where it was made.
    ProxyRig(const ProxyRig&) = delete;
    ProxyRig& operator=(const ProxyRig&) = delete;

    // Returns the proxy's own error instead of failing the test, so that a test can also expect a
    // refusal. The other methods that use the proxy need this one to have succeeded first.
    vel_error_t make() {
        if (options_.enrol_file) {
            std::ofstream(dir.at("enrolment")) << "# the transport is a stand-in: never read\n";
        }
        // The paths are kept in members because the configuration carries only pointers to their
        // characters.
        socket_path = dir.at("run/garvel_proxy");
        kvr_file = dir.at(options_.kvr_file);
        device_file = dir.at("device_data");
        enrol_file = dir.at("enrolment");
        garvel_proxy_config c{};
        c.psap_enabled = options_.psap ? 1 : 0;
        c.interface_name = "lo";
        c.kvr_path_file = kvr_file.c_str();
        c.device_credential_file = device_file.c_str();
        c.enrolment_file = enrol_file.c_str();
        c.socket_path = socket_path.c_str();
        // A null list with count 0 selects the default users. Otherwise the pointer leads into
        // options_, which lives as long as the rig.
        c.allowed_uids = options_.uids.empty() ? nullptr : options_.uids.data();
        c.allowed_uid_count = static_cast<uint32_t>(options_.uids.size());
        c.transport = transport;
        vel_error_t err = garvel_proxy_new(env.env(), &c, &proxy);
        if (err == VEL_ERR_SUCCESS) {
            garvel_proxy_set_context(proxy, this);
            garvel_proxy_set_prepare_message(proxy, prepare, this);
            garvel_proxy_set_on_kvr_event(proxy, on_kvr_event);
            garvel_proxy_set_on_clear_config_cb(proxy, on_clear_config);
            garvel_proxy_local_client_set_context(proxy, this);
            garvel_proxy_local_client_set_receive_cbs(proxy, on_request, on_response);
            garvel_proxy_local_client_set_event_cb(proxy, on_event);
        }
        return err;
    }

    // Made, run, pointed at a static manager and the interface up: the path is started.
    void bring_up() {
        // The ASSERT macros need a void function and leave only this one; the caller goes on after
        // a failure.
        ASSERT_EQ(make(), VEL_ERR_SUCCESS);
        ASSERT_EQ(garvel_proxy_set_server_address(proxy, htonl(0x7F000001), 9001, nullptr),
                  VEL_ERR_SUCCESS);
        ASSERT_EQ(garvel_proxy_run(proxy), VEL_ERR_SUCCESS);
        // The interface comes up last, with the address set and the proxy running; the fake
        // transport must have recorded a start as soon as this call returns.
        garvel_proxy_on_network_change(proxy, 1, 1);
        ASSERT_FALSE(transport->starts.empty()) << "the path did not start";
    }
    // ... and the session active, enrolled or not.
    void connect(bool enrolled) {
        bring_up();
        // The test plays the session's part: no handshake takes place, the fake transport just
        // announces the state.
        transport->setState(enrolled ? State::ActiveEnrolled : State::ActiveUnenrolled);
        ASSERT_EQ(garvel_proxy_is_conn_enrolled(proxy), enrolled);
    }

    bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 3000ms) {
        return env.run_until(done, limit);
    }
    // Runs the loop for a while (a test that checks that nothing happens).
    void run_for(std::chrono::milliseconds span) {
        (void)env.run_until([] { return false; }, span);
    }

    vel_sockaddr socket_address() const {
        vel_sockaddr a{};
        (void)vel_sockaddr_init_unix(&a, socket_path.c_str());  // a path of the rig's folder
        return a;
    }
    std::unique_ptr<LocalClient> client(const std::string& name) {
        return std::make_unique<LocalClient>(dir.at(name), socket_address());
    }
    // The next datagram to the client while the loop runs.
    std::optional<Bytes> receive(LocalClient& c, std::chrono::milliseconds limit = 2000ms) {
        // The condition itself takes the datagram, so the loop stops at the first one and any
        // later ones stay queued for the next call.
        std::optional<Bytes> got;
        (void)run_until([&] { return (got = c.poll()).has_value(); }, limit);
        return got;
    }
    // The next domain packet to the client; updates that come first are
    // acknowledged on the way.
    std::optional<Bytes> receive_domain(LocalClient& c, std::chrono::milliseconds limit = 2000ms) {
        std::optional<Bytes> got;
        (void)run_until(
            [&] {
                while (auto d = c.poll()) {
                    // Without the flag it is a domain packet and ends the wait. With it, an update
                    // is acknowledged and anything else, such as a hello answer, is dropped.
                    if ((parse(*d).flags & PDP_FLAG_LINK_INFRASTRUCTURE) == 0) {
                        got = d;
                        return true;
                    }
                    if (auto u = update_of(*d)) {
                        EXPECT_TRUE(c.send(LocalClient::update_ack(u->first)));
                    }
                }
                return false;
            },
            limit);
        return got;
    }
    // A static client registered and its first update acknowledged.
    std::unique_ptr<LocalClient> registered(const std::string& name, uint16_t component) {
        auto c = client(name);
        // The proxy answers the hello first and then sends an update. Acknowledging that update
        // here leaves nothing pending for the client, so the test starts from a quiet state.
        EXPECT_TRUE(c->send(LocalClient::static_hello(1, component)));
        auto answer = receive(*c);
        EXPECT_TRUE(answer.has_value() && hello_response(*answer).status == 0) << name;
        acknowledge(*c);
        return c;
    }
    // Answers the client's next update. A component's message may come
    // before it (a shim that waited for the client sends as soon as it is
    // there): it is kept for the client's next receive.
    void acknowledge(LocalClient& c) {
        std::optional<std::pair<uint16_t, pdp_device_internal_update_info>> u;
        std::vector<Bytes> before;
        (void)run_until(
            [&] {
                while (auto d = c.poll()) {
                    if ((u = update_of(*d))) {
                        return true;
                    }
                    before.push_back(std::move(*d));
                }
                return false;
            },
            2000ms);
        // Given back from last to first, because hold_front puts each one at the front: of A and
        // B, B goes in first and then A, and poll returns A, B again.
        for (auto it = before.rbegin(); it != before.rend(); ++it) {
            c.hold_front(std::move(*it));
        }
        ASSERT_TRUE(u.has_value()) << "no update came";
        ASSERT_TRUE(c.send(LocalClient::update_ack(u->first)));
        // The proxy reads the acknowledgement only while the loop runs; these 20 ms let it do so
        // before the test continues.
        run_until([&] { return false; }, 20ms);
    }

    // What went to the manager, parsed.
    std::vector<Packet> to_kvr(uint16_t opcode) const {
        // Parses everything sent so far on each call, in the order of sending, so back() is the
        // latest. Only the first message of a packet decides whether it matches.
        std::vector<Packet> out;
        for (const Bytes& b : transport->sent) {
            Packet p = parse(b);
            if (!p.messages.empty() && p.messages[0].opcode == opcode) {
                out.push_back(p);
            }
        }
        return out;
    }
    // A packet from the manager, as the session hands it over.
    void from_kvr(const Bytes& packet) { transport->deliver(packet); }

    // The order of these members matters: env is built on the log, and destruction runs the other
    // way round.
    vek_test::LogCapture log{VEL_LOGLEVEL_DEBUG};
    vek_test::LoopEnv env{log.log()};
    vek_test::TempDir dir{"vek_proxy_"};
    // Shared with the proxy through the configuration, so the test can drive the session and read
    // what was sent from the same object.
    std::shared_ptr<vek_test::FakeTransport> transport =
        std::make_shared<vek_test::FakeTransport>();
    // Null until make() has succeeded; owned by the rig and deleted in its destructor.
    garvel_proxy* proxy = nullptr;
    std::string socket_path, kvr_file, device_file, enrol_file;

    // The hooks' record.
    int kvr_events = 0;
    int client_events = 0;
    std::vector<uint32_t> clear_config_modes;
    std::vector<Packet> in_process_requests;
    std::vector<Packet> in_process_responses;

  private:
    static vel_error_t prepare(void* user, pdp_packet_write_info* w, uint16_t id, uint16_t opcode) {
        (void)user;
        // Only this one message is written by the hook; for every other opcode it adds nothing to
        // the packet and answers DONE.
        if (opcode != PDP_OPCODE_PSAP_DEVICE_BASIC) {
            return VEL_ERR_DONE;
        }
        pdp_psap_device_basic_info info{};
        info.friendly_name = "vek";
        return pdp_add_psap_device_basic_request(w, id, &info, false, nullptr);
    }
    static void on_kvr_event(void* c) { ++static_cast<ProxyRig*>(c)->kvr_events; }
    static void on_clear_config(void* c, uint32_t mode) {
        static_cast<ProxyRig*>(c)->clear_config_modes.push_back(mode);
    }
    static void on_event(void* c) { ++static_cast<ProxyRig*>(c)->client_events; }
    static vel_error_t on_request(void* c, pdp_packet_read_info* packet, pdp_routing_headers*,
                                  uint16_t) {
        // parse works on a copy of the packet's bytes, so the record does not depend on the buffer
        // the proxy passes in.
        static_cast<ProxyRig*>(c)->in_process_requests.push_back(
            parse(Bytes(packet->packet, packet->packet + packet->length)));
        return VEL_ERR_SUCCESS;
    }
    static vel_error_t on_response(void* c, pdp_packet_read_info* packet) {
        static_cast<ProxyRig*>(c)->in_process_responses.push_back(
            parse(Bytes(packet->packet, packet->packet + packet->length)));
        return VEL_ERR_SUCCESS;
    }

    // Kept for the rig's whole life, since the configuration's user list points into it.
    Options options_;
};

}  // namespace proxy_test
