#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "platform/vel_wire.h"
#include "software_zaz/sape_vtp.h"
#include "software_zaz/tests/sape_rig.h"
#include "test_support/ts_wait.h"

namespace {

using namespace sape_test;

uint32_t loopback_index() {
    vel_interface lo{};
    return vel_interface_get_loopback(&lo) == VEL_ERR_SUCCESS ? lo.index : 0;
}

// A plain socket on loopback standing in for the other device.
struct Peer {
    vel_socket_t s = VEL_SOCKET_INVALID;
    vel_sockaddr address{};
    Peer() {
        vel_sockaddr any = inet("127.0.0.1", 0);
        EXPECT_EQ(vel_socket_bind_datagram(&s, &any), VEL_ERR_SUCCESS);
        vel_socket_get_name(s, &address);
        vel_socket_set_blocking(s, 0);
    }
    ~Peer() { vel_socket_close(&s); }
    // at: samples since the rings' time reset.
    void send_vtp(const vel_sockaddr& to, uint64_t at, uint32_t frames, uint8_t fill = 0) {
        std::vector<uint8_t> b(SAPE_VTP_HEADER_SIZE + size_t{frames} * 3, fill);
        pelix_sampletime t{static_cast<uint32_t>(kResetSeconds + at / kRate),
                           static_cast<uint32_t>(at % kRate)};
        sape_vtp_set_header(b.data(), SAPE_VTP_VERSION, &t);
        send(to, b);
    }
    void send(const vel_sockaddr& to, const std::vector<uint8_t>& b) {
        size_t len = b.size();
        EXPECT_EQ(vel_socket_sendto(s, b.data(), &len, &to), VEL_ERR_SUCCESS);
    }
    std::vector<std::vector<uint8_t>> drain() {
        std::vector<std::vector<uint8_t>> out;
        for (;;) {
            uint8_t buf[1500];
            size_t len = sizeof buf;
            vel_sockaddr from{};
            if (vel_socket_recvfrom(s, buf, &len, &from) != VEL_ERR_SUCCESS) {
                return out;
            }
            out.emplace_back(buf, buf + len);
        }
    }
};

// Counts the batch and poll calls on their way to the system.
struct CallCounter : SAPE::DefaultSapeEnv {
    int polls = 0;
    int receives = 0;
    int sends = 0;
    uint32_t datagrams_sent = 0;
    vel_error_t socketsPollRead(SapeSocketWrapper* const* sockets, uint32_t count, pollfd* scratch,
                                uint8_t* readable) override {
        ++polls;
        return DefaultSapeEnv::socketsPollRead(sockets, count, scratch, readable);
    }
    vel_error_t socketRecvBatch(SapeSocketWrapper* w, Pelix::Platform::Datagram* batch,
                                uint32_t count, uint32_t* received) override {
        ++receives;
        return DefaultSapeEnv::socketRecvBatch(w, batch, count, received);
    }
    vel_error_t socketSendBatch(SapeSocketWrapper* w, const Pelix::Platform::Datagram* batch,
                                uint32_t count, uint32_t* sent) override {
        ++sends;
        const vel_error_t err = DefaultSapeEnv::socketSendBatch(w, batch, count, sent);
        datagrams_sent += *sent;
        return err;
    }
};

// Installs a call counter for one test.
struct CountedCalls {
    std::shared_ptr<CallCounter> env = std::make_shared<CallCounter>();
    CountedCalls() { SAPE::setSapeEnv(env); }
    ~CountedCalls() { SAPE::setSapeEnv(nullptr); }
};

struct Receiver : ::testing::Test {
    Rig r;
    vel_sockaddr address{};
    void SetUp() override {
        r.settings.rx_keepalives_on_control = 0;
        r.make(loopback_index(), htonl(INADDR_LOOPBACK));
        RxConfig rx(inet("127.0.0.1", 0), {0}, 480);
        ASSERT_EQ(r.configure_rx(0, &rx.c), VEL_ERR_SUCCESS);
        address = inet("127.0.0.1", port_of(sape_device_get_rxflow_socket(r.dev, 0, 0)));
    }
    sape_rxflow* flow() { return sape_rx(r.dev->base.rxflows[0]); }
    void step(uint64_t at) {
        sape_step_time t = step_at(at);
        ASSERT_EQ(sape_device_notify__processing(r.thread, &t, 1, 1), VEL_ERR_SUCCESS);
    }
};

TEST_F(Receiver, TakesEveryWaitingDatagramUpToTheCatchUpWindow) {
    // The window is 10 ms at one frame a packet, and two: 482 datagrams at
    // 48 kHz. A queue that deep needs more room than a socket gets by default.
    const int room = 4 << 20;
    if (setsockopt(sape_device_get_rxflow_socket(r.dev, 0, 0), SOL_SOCKET, SO_RCVBUFFORCE, &room,
                   sizeof room) != 0) {
        GTEST_SKIP() << "a receive queue of 500 datagrams needs CAP_NET_ADMIN";
    }
    Peer p;
    for (uint32_t i = 0; i < 7; ++i) {
        p.send_vtp(address, i * 4, 4);
    }
    step(0);
    EXPECT_EQ(flow()->net[0].accepted_packets, 7u);
    for (uint32_t i = 7; i < 7 + 490; ++i) {
        p.send_vtp(address, i * 4, 4);
    }
    step(48);
    EXPECT_EQ(flow()->net[0].accepted_packets, 7u + 482u);
    step(96);
    EXPECT_EQ(flow()->net[0].accepted_packets, 7u + 490u);
}

TEST_F(Receiver, AnIdleSocketCostsNoReceiveCallAndAShortBatchEndsTheDrain) {
    CountedCalls calls;
    step(0);
    EXPECT_EQ(calls.env->polls, 1);
    EXPECT_EQ(calls.env->receives, 0);
    Peer p;
    for (uint32_t i = 0; i < 3; ++i) {
        p.send_vtp(address, i * 4, 4);
    }
    vel_utime wait{2, 0};
    ASSERT_EQ(vel_socket_wait_for_read(sape_device_get_rxflow_socket(r.dev, 0, 0), &wait),
              VEL_ERR_SUCCESS);
    step(48);
    EXPECT_EQ(calls.env->polls, 2);
    EXPECT_EQ(calls.env->receives, 1) << "three of a batch of sixteen: the socket is empty";
    EXPECT_EQ(flow()->net[0].accepted_packets, 3u);
}

// The receive descriptors are made ready again only where a batch wrote
// them: a long datagram after a short one in the same descriptor still
// arrives whole, and each names its own sender.
TEST_F(Receiver, ADatagramAfterAShortOneArrivesWholeFromItsOwnSender) {
    Peer first;
    Peer second;
    vel_utime wait{2, 0};
    first.send_vtp(address, 0, 4, 0x11);
    ASSERT_EQ(vel_socket_wait_for_read(sape_device_get_rxflow_socket(r.dev, 0, 0), &wait),
              VEL_ERR_SUCCESS);
    step(0);
    second.send_vtp(address, 4, 400, 0x22);
    ASSERT_EQ(vel_socket_wait_for_read(sape_device_get_rxflow_socket(r.dev, 0, 0), &wait),
              VEL_ERR_SUCCESS);
    step(48);
    EXPECT_EQ(flow()->net[0].accepted_packets, 2u);
    EXPECT_EQ(r.rx_ring(1)[480 + 3], 0x11111100u);
    EXPECT_EQ(r.rx_ring(1)[480 + 4], 0x22222200u);
    EXPECT_EQ(r.rx_ring(1)[480 + 403], 0x22222200u) << "the long datagram's last frame";
    EXPECT_EQ(vel_sockaddr_port(&flow()->net[0].peer), vel_sockaddr_port(&second.address));
    EXPECT_EQ(flow()->net[0].peer_word.load(), sape_peer_pack(&second.address));
}

// A datagram longer than the receive buffer arrives cut, and what arrives
// (1500 bytes) reads as a whole packet of 497 frames: it is dropped as a
// bad one, and the next one is taken.
TEST_F(Receiver, ADatagramLongerThanAPacketIsDroppedNotTakenCut) {
    Peer p;
    p.send_vtp(address, 0, 530, 0x33);  // 9 + 1590 bytes
    p.send_vtp(address, 600, 4, 0x44);
    ASSERT_TRUE(vek_test::wait_until(
        [&] {
            step(0);
            return flow()->net[0].accepted_packets + flow()->net[0].dropped_packets >= 2;
        },
        std::chrono::milliseconds(2000)));
    EXPECT_EQ(flow()->net[0].dropped_packets, 1u);
    EXPECT_EQ(flow()->net[0].accepted_packets, 1u);
    EXPECT_EQ(r.rx_ring(1)[480 + 3], 0u);
    EXPECT_EQ(r.rx_ring(1)[480 + 600], 0x44444400u);
}

// The flow's receive state is the processing thread's: it is zeroed when
// that thread takes the invalidation, the control step's copy of the peer
// with it, so that nothing of the old stream outlives the reset.
TEST_F(Receiver, InvalidationForgetsTheSenderAtTheHandOver) {
    Peer p;
    p.send_vtp(address, 0, 4);
    step(0);
    ASSERT_EQ(flow()->net[0].accepted_packets, 1u);
    ASSERT_NE(flow()->net[0].peer_word.load(), 0u);
    zaz_device* b = &r.dev->base;
    ASSERT_EQ(r.control([&] {
        return zaz_device_get_actions(b)->invalidate_flow(b, ZAZ_DIRECTION_RX, 0);
    }),
              VEL_ERR_SUCCESS);
    EXPECT_EQ(flow()->net[0].peer_word.load(), 0u);
    EXPECT_TRUE(vel_sockaddr_is_zero_addr(&flow()->net[0].peer));
    EXPECT_EQ(flow()->net[0].accepted_packets, 0u);
}

TEST_F(Receiver, KeepalivesGoToTheSenderEveryQuarterSecondOnceItIsKnown) {
    Peer p;
    step(0);
    step(kRate);  // no packet yet: nobody to keep alive
    EXPECT_TRUE(p.drain().empty());
    p.send_vtp(address, kRate + 10, 4);
    // One second of steps after the first packet.
    for (uint64_t at = kRate + 48; at <= 2ull * kRate + 48; at += 48) {
        step(at);
    }
    const std::vector<std::vector<uint8_t>> got = p.drain();
    ASSERT_EQ(got.size(), 5u);  // at 0, 0.25, 0.5, 0.75 and 1 s
    const std::vector<uint8_t> keepalive = {0x4B, 0x45, 0x45, 0x50, 0x41,
                                            0x4C, 0x49, 0x56, 0x45, 0x00};
    EXPECT_EQ(got[0], keepalive);
    EXPECT_EQ(flow()->net[0].keepalives_sent, 5u);
}

// A run of datagrams to a receive flow's socket: each from one of two
// senders, at a time in samples since the rings' reset, with its frames of
// one 24-bit slot filled with one byte; a bad one is cut inside its header
// or of another version.
struct Sent {
    enum Kind { kGood, kCut, kForeignVersion };
    int sender;
    uint64_t at;
    uint32_t frames;
    uint8_t fill;
    Kind kind = kGood;
};

struct BatchCase {
    const char* name;
    uint64_t now;  // the time of every poll
    std::vector<Sent> run;
    uint32_t accepted;
    uint32_t dropped;
};

std::ostream& operator<<(std::ostream& o, const BatchCase& c) { return o << c.name; }

// A run from `from` on: n datagrams of 4 frames one after the other.
std::vector<Sent> in_order(uint64_t from, uint32_t n) {
    std::vector<Sent> run;
    for (uint32_t i = 0; i < n; ++i) {
        run.push_back({0, from + 4ull * i, 4, static_cast<uint8_t>(0x10 + i)});
    }
    return run;
}

struct ReceiveBatch : ::testing::TestWithParam<BatchCase> {};

// A socket's datagrams taken in one receive batch leave the flow as they
// leave it taken one at a time: two flows alike, on channels 1 and 2, get the
// same run, the first queued whole before one poll, the second a datagram a
// poll, all polls at the same time. The rings, the statistics, the counts,
// the sender kept, the continuity, the presence probe and the clearing marks
// must agree.
TEST_P(ReceiveBatch, LeavesWhatOneDatagramAtATimeLeaves) {
    const BatchCase& k = GetParam();
    Rig r;
    r.settings.rx_keepalives_on_control = 0;
    r.make(loopback_index(), htonl(INADDR_LOOPBACK));
    constexpr uint32_t kLatency = 480;
    RxConfig batched(inet("127.0.0.1", 0), {0}, kLatency);
    RxConfig alone(inet("127.0.0.1", 0), {1}, kLatency);
    ASSERT_EQ(r.configure_rx(0, &batched.c), VEL_ERR_SUCCESS);
    ASSERT_EQ(r.configure_rx(1, &alone.c), VEL_ERR_SUCCESS);
    Peer senders[2];
    const auto flow = [&](uint16_t f) { return sape_rx(r.dev->base.rxflows[f]); };
    const auto taken = [&](uint16_t f) {
        return flow(f)->net[0].accepted_packets + flow(f)->net[0].dropped_packets;
    };
    const auto send = [&](uint16_t f, const Sent& d) {
        const vel_sockaddr to =
            inet("127.0.0.1", port_of(sape_device_get_rxflow_socket(r.dev, f, 0)));
        std::vector<uint8_t> b(SAPE_VTP_HEADER_SIZE + size_t{d.frames} * 3, d.fill);
        const uint64_t s = uint64_t{kResetSeconds} * kRate + d.at;
        const pelix_sampletime t{static_cast<uint32_t>(s / kRate),
                                 static_cast<uint32_t>(s % kRate)};
        sape_vtp_set_header(b.data(), SAPE_VTP_VERSION, &t);
        if (d.kind == Sent::kCut) {
            b.resize(5);
        } else if (d.kind == Sent::kForeignVersion) {
            b[0] = SAPE_VTP_VERSION + 1;
        }
        senders[d.sender].send(to, b);
    };
    // Polls until the flow has taken `count` datagrams: a loaded machine may
    // deliver a queued run to the socket later than its sends return.
    const sape_step_time now = step_at(k.now);
    const auto poll_until = [&](uint16_t f, uint64_t count) {
        return vek_test::wait_until(
            [&] {
                EXPECT_EQ(sape_device_poll_sockets__processing(r.thread, &now), VEL_ERR_SUCCESS);
                return taken(f) >= count;
            },
            std::chrono::milliseconds(2000));
    };
    for (const Sent& d : k.run) {
        send(0, d);
    }
    ASSERT_TRUE(poll_until(0, k.run.size()));
    for (size_t i = 0; i < k.run.size(); ++i) {
        send(1, k.run[i]);
        ASSERT_TRUE(poll_until(1, i + 1)) << "datagram " << i;
    }

    EXPECT_EQ(flow(0)->net[0].accepted_packets, k.accepted);
    EXPECT_EQ(flow(0)->net[0].dropped_packets, k.dropped);
    EXPECT_EQ(flow(1)->net[0].accepted_packets, k.accepted);
    EXPECT_EQ(flow(1)->net[0].dropped_packets, k.dropped);
    for (uint32_t i = 0; i < kRing; ++i) {
        ASSERT_EQ(r.rx_ring(1)[i], r.rx_ring(2)[i]) << "ring index " << i;
    }
    const auto* a = zaz_rxflow_processing_status_on_network(&r.dev->base, 0, 0);
    const auto* b = zaz_rxflow_processing_status_on_network(&r.dev->base, 1, 0);
    EXPECT_EQ(b->error_flags, a->error_flags);
    EXPECT_EQ(b->packets_seen, a->packets_seen);
    for (uint32_t s = 0; s < ZAZ_RXFLOW_ERROR_COUNT; ++s) {
        EXPECT_EQ(b->current[s], a->current[s]) << "statistic " << s;
    }
    EXPECT_EQ(flow(1)->net[0].peer_word.load(), flow(0)->net[0].peer_word.load());
    EXPECT_EQ(vel_sockaddr_port(&flow(1)->net[0].peer), vel_sockaddr_port(&flow(0)->net[0].peer));
    const auto* ca = static_cast<const sape_vtp_rx_context*>(
        sape_rxcfg(flow(0)->base.config)->transport_context);
    const auto* cb = static_cast<const sape_vtp_rx_context*>(
        sape_rxcfg(flow(1)->base.config)->transport_context);
    EXPECT_EQ(cb->networks[0].write_position, ca->networks[0].write_position);
    EXPECT_EQ(cb->networks[0].expected.seconds, ca->networks[0].expected.seconds);
    EXPECT_EQ(cb->networks[0].expected.samples, ca->networks[0].expected.samples);
    ASSERT_EQ(cb->tracker != nullptr, ca->tracker != nullptr);
    if (ca->tracker != nullptr) {
        EXPECT_EQ(cb->tracker->next, ca->tracker->next);
        EXPECT_EQ(cb->tracker->end, ca->tracker->end);
    }
    EXPECT_EQ(r.dev->base.rx_peaks_processing[1].peak, r.dev->base.rx_peaks_processing[0].peak);
    if (r.dev->rx_unsilenced != nullptr) {
        EXPECT_EQ(r.dev->rx_unsilenced[1], r.dev->rx_unsilenced[0]);
    }
}

std::vector<BatchCase> batch_cases() {
    std::vector<BatchCase> cases;
    // Twenty: more than one receive call's batch of sixteen.
    cases.push_back({"InOrder", 4800, in_order(4600, 20), 20, 0});
    cases.push_back({"Loss",
                     4800,
                     {{0, 4600, 4, 0x21}, {0, 4604, 4, 0x22}, {0, 4616, 4, 0x23},
                      {0, 4620, 4, 0x24}, {0, 4640, 4, 0x25}},
                     5,
                     0});
    cases.push_back({"Duplicates",
                     4800,
                     {{0, 4600, 4, 0x31}, {0, 4604, 4, 0x32}, {0, 4604, 4, 0x33},
                      {0, 4608, 4, 0x34}, {0, 4600, 4, 0x35}, {0, 4612, 4, 0x36}},
                     6,
                     0});
    // Behind the latency, then on time, then ahead of now.
    cases.push_back({"LateAndEarly",
                     4800,
                     {{0, 4000, 4, 0x41}, {0, 4004, 4, 0x42}, {0, 4700, 4, 0x43},
                      {0, 4704, 4, 0x44}, {0, 4900, 4, 0x45}, {0, 4200, 8, 0x46}},
                     6,
                     0});
    // Two senders on one socket; the last datagram, a stray bad one from the
    // first, must not name the sender: the second, last accepted, stays.
    cases.push_back({"SeveralSenders",
                     4800,
                     {{0, 4600, 4, 0x51},
                      {1, 4604, 4, 0x52},
                      {0, 4608, 4, 0x53},
                      {1, 4608, 4, 0x54},
                      {1, 4612, 4, 0x55},
                      {0, 4616, 4, 0x56, Sent::kCut}},
                     5,
                     1});
    cases.push_back({"BadDatagramsAndLengthsBetweenGoodOnes",
                     4800,
                     {{0, 4600, 4, 0x61},
                      {0, 4604, 4, 0x62, Sent::kCut},
                      {0, 4604, 8, 0x63},
                      {0, 4612, 4, 0x64, Sent::kForeignVersion},
                      {0, 4612, 1, 0x65},
                      {0, 4613, 0, 0x66},
                      {0, 4613, 4, 0x67}},
                     5,
                     2});
    // Written from 4780 on: the run goes on at the ring's start.
    cases.push_back({"AcrossTheRingsEnd", 4400, in_order(4300, 12), 12, 0});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Table, ReceiveBatch, ::testing::ValuesIn(batch_cases()),
                         [](const ::testing::TestParamInfo<BatchCase>& i) {
                             return std::string(i.param.name);
                         });

struct Sender : ::testing::Test {
    Rig r;
    Peer nobody;  // a port that never reads
    void SetUp() override { r.make(loopback_index(), htonl(INADDR_LOOPBACK)); }
    sape_txflow* flow() { return sape_tx(r.dev->base.txflows[0]); }
    zaz_flow_status status() {
        return zaz_txflow_processing_status_on_network(&r.dev->base, 0, 0)->status;
    }
    void step(const sape_step_time& t) {
        ASSERT_EQ(sape_device_notify__processing(r.thread, &t, 1, 1), VEL_ERR_SUCCESS);
    }
};

TEST_F(Sender, UnicastFlowWithoutKeepalivesTurnsErrorOneSecondAfterItWasConfigured) {
    TxConfig tx(nobody.address, {0}, 16);
    ASSERT_EQ(r.configure_tx(0, &tx.c), VEL_ERR_SUCCESS);  // at network time 0
    for (uint64_t at = 0; at < kRate - 48; at += 48) {
        step(step_at(at));
    }
    EXPECT_NE(status(), ZAZ_FLOW_STATUS_ERROR_KEEPALIVE);
    step(step_at(kRate + 48));
    EXPECT_EQ(status(), ZAZ_FLOW_STATUS_ERROR_KEEPALIVE);
    EXPECT_EQ(zaz_txflow_processing_status_on_network(&r.dev->base, 0, 0)->encryption_state,
              ZAZ_ENCRYPTION_STATE_NOT_ACTIVE);
    EXPECT_NE(r.thread->collecting_event_flags & ZAZ_DEVICE_EVENT_TXFLOW_STATUSES_CHANGED, 0u);
    EXPECT_EQ(flow()->net[0].sending_enabled, 1u) << "a silent receiver is not a send error";
}

TEST_F(Sender, AStepsDuePacketsOfOneSocketGoOutInOneBatch) {
    Peer p;
    TxConfig tx(p.address, {0}, 4);
    ASSERT_EQ(r.configure_tx(0, &tx.c), VEL_ERR_SUCCESS);
    CountedCalls calls;
    step(step_at(0));  // sets the packet time
    step(step_at(48));
    EXPECT_EQ(calls.env->sends, 1);
    EXPECT_EQ(calls.env->datagrams_sent, 12u);
    EXPECT_EQ(p.drain().size(), 12u);
}

// A packet time's packet is built once and goes out on both networks: each
// peer gets every due packet, with the rings' samples, the same bytes.
TEST(TwoNetworks, BothPeersGetTheSamePacketsFromTheRings) {
    Rig r;
    r.num_networks = 2;
    r.make(loopback_index(), htonl(INADDR_LOOPBACK));
    for (uint32_t i = 0; i < kRing; ++i) {
        r.tx_ring(1)[i] = (i + 1) << 8;
        r.tx_ring(2)[i] = (kRing - i) << 8;
    }
    Peer first;
    Peer second;
    TxConfig tx(first.address, {0, 1}, 4);
    tx.add_network(second.address);
    ASSERT_EQ(r.configure_tx(0, &tx.c), VEL_ERR_SUCCESS);
    for (uint64_t at = 0; at <= 96; at += 48) {
        sape_step_time t = step_at(at);
        ASSERT_EQ(sape_device_notify__processing(r.thread, &t, 1, 1), VEL_ERR_SUCCESS);
    }
    const std::vector<std::vector<uint8_t>> a = first.drain();
    const std::vector<std::vector<uint8_t>> b = second.drain();
    ASSERT_EQ(a.size(), 24u);  // two steps of 48 frames, 4 a packet
    EXPECT_EQ(b, a);
    uint32_t position = 0;
    ASSERT_EQ(sape_channel_buffers_get_network_time_offset_samples__processing(
                  r.view, &sape_tx(r.dev->base.txflows[0])->timing.packet_time, &position),
              VEL_ERR_SUCCESS);
    for (size_t k = 0; k < a.size(); ++k) {
        // The 24-bit samples of both slots, frame by frame, after the header.
        ASSERT_EQ(a[k].size(), SAPE_VTP_HEADER_SIZE + 4u * 6u);
        const uint32_t i = position - uint32_t(a.size() - k) * 4;  // ring index of frame 0
        const uint8_t* f = a[k].data() + SAPE_VTP_HEADER_SIZE;
        EXPECT_EQ(vel_load_be32(f) >> 8, i + 1) << "packet " << k;
        EXPECT_EQ(vel_load_be32(f + 3) >> 8, kRing - i) << "packet " << k;
    }
}

TEST_F(Sender, ClosedPortOfTheReceiverKeepsTheFlowSending) {
    vel_sockaddr closed{};
    {
        Peer gone;
        closed = gone.address;
    }
    TxConfig tx(closed, {0}, 16);
    ASSERT_EQ(r.configure_tx(0, &tx.c), VEL_ERR_SUCCESS);
    // The port-unreachable answers turn later sends into connection refused.
    for (uint64_t at = 0; at <= 480; at += 48) {
        step(step_at(at));
    }
    EXPECT_EQ(flow()->net[0].sending_enabled, 1u);
    // The refusals read back on the socket say the receiver is gone.
    EXPECT_EQ(status(), ZAZ_FLOW_STATUS_ERROR_KEEPALIVE);
}

TEST_F(Sender, StepWithoutNetworkTimeSendsNothingAndClearsTheTiming) {
    TxConfig tx(nobody.address, {0}, 16);
    ASSERT_EQ(r.configure_tx(0, &tx.c), VEL_ERR_SUCCESS);
    step(step_at(0));
    step(step_at(48));
    EXPECT_EQ(nobody.drain().size(), 3u);
    EXPECT_NE(flow()->timing.flags, 0u);
    sape_step_time blind = step_at(96);
    blind.flags &= ~SAPE_STEP_TIME_NETWORK;
    step(blind);
    EXPECT_EQ(flow()->timing.flags, 0u);
    EXPECT_TRUE(nobody.drain().empty());
    // The flow starts again from the time of the next step that has one.
    step(step_at(144));
    step(step_at(192));
    EXPECT_EQ(nobody.drain().size(), 3u);
}

TEST_F(Sender, NetworkTimeResetRestartsTheTimingAtTheNextStep) {
    TxConfig tx(nobody.address, {0}, 16);
    ASSERT_EQ(r.configure_tx(0, &tx.c), VEL_ERR_SUCCESS);
    step(step_at(0));
    step(step_at(48));
    EXPECT_EQ(nobody.drain().size(), 3u);
    sape_device_thread_set_network_time_reset(r.thread);
    step(step_at(96));  // the timing starts afresh here: nothing is due yet
    EXPECT_TRUE(nobody.drain().empty());
    EXPECT_EQ(flow()->timing.packet_time.samples, 96u);
}

}  // namespace

namespace {

using namespace sape_test;

// 2 channels of 24-bit audio at 48 kHz, 16 frames per packet: 3000 packets of
// 96 + 75 bytes a second, 513000 bytes; 5 Mbit/s allow 625000.
struct BandwidthRow {
    uint32_t limit_mbits;
    vel_error_t expected;
};

class TransmitBandwidth : public ::testing::TestWithParam<BandwidthRow> {};

TEST_P(TransmitBandwidth, RefusesAFlowBeyondTheLimit) {
    Rig r;
    r.settings.tx_bandwidth_limit = GetParam().limit_mbits;
    r.make(loopback_index(), htonl(INADDR_LOOPBACK));
    Peer nobody;
    TxConfig tx(nobody.address, {0, 1}, 16);
    EXPECT_EQ(r.configure_tx(0, &tx.c), GetParam().expected);
    EXPECT_TRUE(r.tx_staging_clear());
}

INSTANTIATE_TEST_SUITE_P(Table, TransmitBandwidth,
                         ::testing::Values(BandwidthRow{4, VEL_ERR_BANDWIDTH_EXCEEDED},
                                           BandwidthRow{5, VEL_ERR_SUCCESS},
                                           BandwidthRow{0, VEL_ERR_SUCCESS}));

TEST_F(Sender, NewSlotsKeepTheSocketAndChangeThePacketColumns) {
    TxConfig tx(nobody.address, {0}, 1);
    ASSERT_EQ(r.configure_tx(0, &tx.c), VEL_ERR_SUCCESS);
    const int socket = sape_device_get_txflow_socket(r.dev, 0, 0);
    r.tx_ring(1)[0] = 0x01000000;
    r.tx_ring(2)[0] = 0x02000000;
    TxConfig slots(nobody.address, {1}, 1);
    ASSERT_EQ(r.control([&] {
        return zaz_device_get_actions(&r.dev->base)->set_txflow_slots(&r.dev->base, 0, &slots.c);
    }),
              VEL_ERR_SUCCESS);
    EXPECT_EQ(sape_device_get_txflow_socket(r.dev, 0, 0), socket);
    EXPECT_TRUE(r.tx_staging_clear());
    auto* c = sape_txcfg(r.dev->base.txflows[0]->config);
    uint8_t buf[SAPE_PACKET_CAPACITY];
    sape_packet p{};
    p.data = buf;
    p.length = sizeof buf;
    sape_tx_timing timing{SAPE_TX_TIMING_TIME_SET | SAPE_TX_TIMING_POSITION_VALID, {1000, 0}, 0};
    ASSERT_EQ(c->packet_handler(&p, sape_flow_id(0, 0), &timing, c->transport_context),
              VEL_ERR_SUCCESS);
    ASSERT_EQ(p.length, SAPE_VTP_HEADER_SIZE + 3u);
    EXPECT_EQ(buf[SAPE_VTP_HEADER_SIZE], 0x02) << "the slot now carries channel 2";
}

}  // namespace

namespace {

using namespace sape_test;

TEST(RingServices, SilenceClearsPlayedOutAudioUpToTheHead) {
    Rig r;
    r.settings.silence_enabled = 1;
    r.settings.silence_head_delay = 100;
    r.make(loopback_index(), htonl(INADDR_LOOPBACK));
    for (uint32_t i = 0; i < kRing; ++i) {
        r.tx_ring(1)[i] = 0xAAAAAA00;
        r.rx_ring(2)[i] = 0x55555500;
    }
    sape_step_time t = step_at(480);
    ASSERT_EQ(sape_device_notify__processing(r.thread, &t, 1, 1), VEL_ERR_SUCCESS);
    for (uint32_t i = 0; i < kRing; ++i) {
        const bool cleared = i < 380;
        ASSERT_EQ(r.tx_ring(1)[i], cleared ? 0u : 0xAAAAAA00u) << i;
        ASSERT_EQ(r.rx_ring(2)[i], cleared ? 0u : 0x55555500u) << i;
    }
}

TEST(RingServices, ReceiveLoopbackCopiesTheTransmitChannelBehindItsLatency) {
    Rig r;
    r.settings.rx_loopback_enabled = 1;
    r.settings.rx_loopback_latency = 10;
    r.make(loopback_index(), htonl(INADDR_LOOPBACK));
    r.dev->base.rxchannels[1]->tx_loopback_index = 0;  // receive channel 2 hears transmit 1
    for (uint32_t i = 0; i < kRing; ++i) {
        r.tx_ring(1)[i] = i << 8;
    }
    sape_step_time t = step_at(100);
    ASSERT_EQ(sape_device_notify__processing(r.thread, &t, 1, 1), VEL_ERR_SUCCESS);
    for (uint32_t i = 0; i < 200; ++i) {
        const bool copied = i >= 10 && i < 110;
        ASSERT_EQ(r.rx_ring(2)[i], copied ? (i - 10) << 8 : 0u) << i;
        ASSERT_EQ(r.rx_ring(1)[i], 0u) << i;
    }
}

// With silence on, the copy reads only the newest half of the silence delay:
// the older samples are where another thread clears the transmit rings.
TEST(RingServices, ReceiveLoopbackBehindTheSilenceHeadTakesOnlyTheNewestWindow) {
    Rig r;
    r.settings.rx_loopback_enabled = 1;
    r.settings.rx_loopback_latency = 10;
    r.settings.silence_enabled = 1;
    r.settings.silence_head_delay = 960;  // 20 ms: the window is 480 samples
    r.make(loopback_index(), htonl(INADDR_LOOPBACK));
    r.dev->base.rxchannels[1]->tx_loopback_index = 0;
    for (uint32_t i = 0; i < kRing; ++i) {
        r.tx_ring(1)[i] = i << 8;
    }
    sape_step_time t = step_at(2000);
    ASSERT_EQ(sape_device_notify__processing(r.thread, &t, 1, 1), VEL_ERR_SUCCESS);
    for (uint32_t i = 0; i < 2200; ++i) {
        const bool copied = i >= 1520 + 10 && i < 2000 + 10;
        ASSERT_EQ(r.rx_ring(2)[i], copied ? (i - 10) << 8 : 0u) << i;
    }
}

// The presence of transmit channels that no flow samples: each step looks at
// the samples since the last, at most the newest 64, every 47th, and goes on
// where its stepping stopped; a window that crosses the ring's end reads on
// from its start; a channel a transmit flow sampled in the period is left to
// the flow. One sample of channel 1 holds audio, and its steps either read it
// or not.
struct ProbeRow {
    std::vector<uint64_t> steps;  // sample times
    uint32_t audio_at;            // ring index of the one sample with audio
    bool read;
};

class NonTransmittingPresence : public ::testing::TestWithParam<ProbeRow> {};

TEST_P(NonTransmittingPresence, ReadsEvery47thOfTheNewest64Samples) {
    const ProbeRow& row = GetParam();
    for (const bool flow_sampled : {false, true}) {
        Rig r;
        r.make(loopback_index(), htonl(INADDR_LOOPBACK));
        r.tx_ring(1)[row.audio_at] = 0x12345600;
        zaz_signal_presence_peak* peaks = r.dev->base.tx_peaks_processing;
        if (flow_sampled) {
            peaks[0].encoding = 32;
        }
        for (uint64_t at : row.steps) {
            const sape_step_time t = step_at(at);
            ASSERT_EQ(sape_device_notify__processing(r.thread, &t, 1, 1), VEL_ERR_SUCCESS);
        }
        EXPECT_EQ(peaks[0].peak, row.read && !flow_sampled ? 0x12345600u : 0u)
            << "sample " << row.audio_at << (flow_sampled ? ", sampled by a flow" : "");
        EXPECT_EQ(peaks[0].encoding, flow_sampled ? 32u : 24u);
        EXPECT_EQ(peaks[1].peak, 0u);
    }
}

// From index 0 the first step at 1000 looks at 936 to 999: 936 and 983. The
// next at 1048 goes on at 1030. One at 4790 reads 4726 and 4773 and goes on
// at 20, past the ring's end; the next, at 4838 (ring index 38), again only
// at the newest 64 samples: 4774 and 21.
INSTANTIATE_TEST_SUITE_P(
    Windows, NonTransmittingPresence,
    ::testing::Values(ProbeRow{{1000}, 936, true}, ProbeRow{{1000}, 983, true},
                      ProbeRow{{1000}, 935, false}, ProbeRow{{1000}, 937, false},
                      ProbeRow{{1000}, 999, false}, ProbeRow{{1000, 1048}, 1030, true},
                      ProbeRow{{1000, 1048}, 1031, false}, ProbeRow{{4790, kRing + 38}, 4773, true},
                      ProbeRow{{4790, kRing + 38}, 4774, true},
                      ProbeRow{{4790, kRing + 38}, 21, true},
                      ProbeRow{{4790, kRing + 38}, 20, false},
                      ProbeRow{{4790, kRing + 38}, 22, false}));

// A receive ring that packets stop filling reads back silence at the same
// samples and times whether only its written spans are cleared or every
// ring in every step (the former clearing): two devices take the same
// script of packets, late packets, a stall, a stop and a restart, and their
// receive rings are compared after every step.
TEST(RingServices, ClearingOnlyWrittenSpansReadsBackLikeClearingEveryRing) {
    Rig lazy;
    Rig every;
    every.settings.silence_every_ring = 1;
    vel_sockaddr address[2];
    int n = 0;
    for (Rig* r : {&lazy, &every}) {
        r->settings.silence_enabled = 1;
        r->settings.silence_head_delay = 480;
        r->settings.rx_loopback_enabled = 1;
        r->settings.rx_loopback_latency = 10;
        r->make(loopback_index(), htonl(INADDR_LOOPBACK));
        ASSERT_FALSE(HasFatalFailure());
        RxConfig rx(inet("127.0.0.1", 0), {0, 1}, 480);
        ASSERT_EQ(r->configure_rx(0, &rx.c), VEL_ERR_SUCCESS);
        address[n++] = inet("127.0.0.1", port_of(sape_device_get_rxflow_socket(r->dev, 0, 0)));
        r->dev->base.rxchannels[2]->tx_loopback_index = 0;  // receive 3 hears transmit 1
    }
    Peer peer;
    uint32_t value = 0x10203;
    auto send = [&](uint64_t packet_time, uint32_t frames) {
        std::vector<uint8_t> b(SAPE_VTP_HEADER_SIZE + size_t{frames} * 6);
        pelix_sampletime t{static_cast<uint32_t>(kResetSeconds + packet_time / kRate),
                           static_cast<uint32_t>(packet_time % kRate)};
        sape_vtp_set_header(b.data(), SAPE_VTP_VERSION, &t);
        for (size_t i = SAPE_VTP_HEADER_SIZE; i < b.size(); ++i) {
            value = value * 1103515245u + 12345u;
            b[i] = uint8_t((value >> 16) | 1);  // never a silent sample
        }
        for (const vel_sockaddr& to : address) {
            size_t len = b.size();
            ASSERT_EQ(vel_socket_sendto(peer.s, b.data(), &len, &to), VEL_ERR_SUCCESS);
        }
    };
    auto wait_arrival = [&] {
        for (Rig* r : {&lazy, &every}) {
            vel_utime wait{2, 0};
            ASSERT_EQ(vel_socket_wait_for_read(sape_device_get_rxflow_socket(r->dev, 0, 0), &wait),
                      VEL_ERR_SUCCESS);
        }
    };
    uint64_t silenced = 0;  // samples that held audio and read silence after a step
    std::vector<uint32_t> before(kRing);
    auto step = [&](uint64_t at) {
        for (uint32_t i = 0; i < kRing; ++i) {
            lazy.tx_ring(1)[i] = every.tx_ring(1)[i] = uint32_t(at + i) << 8 | 0x80;
        }
        std::copy(lazy.rx_ring(1), lazy.rx_ring(1) + kRing, before.begin());
        for (Rig* r : {&lazy, &every}) {
            const sape_step_time t = step_at(at);
            ASSERT_EQ(sape_device_notify__processing(r->thread, &t, 1, 1), VEL_ERR_SUCCESS);
        }
        for (uint32_t ch = 1; ch <= 3; ++ch) {
            ASSERT_TRUE(std::equal(lazy.rx_ring(ch), lazy.rx_ring(ch) + kRing, every.rx_ring(ch)))
                << "channel " << ch << " at " << at;
        }
        for (uint32_t i = 0; i < kRing; ++i) {
            silenced += before[i] != 0 && lazy.rx_ring(1)[i] == 0 ? 1 : 0;
        }
    };
    uint64_t at = 0;
    step(at);
    for (int k = 0; k < 150; ++k) {  // a stream of 48-frame packets
        send(at, 48);
        wait_arrival();
        step(at += 48);
    }
    send(at - 960, 48);  // a packet 20 ms late, behind the clearing
    wait_arrival();
    step(at += 48);
    for (int k = 0; k < 40; ++k) {  // a stall: steps a ring length apart
        step(at += kRing + 48);
    }
    for (int k = 0; k < 250; ++k) {  // the stream has stopped
        step(at += 48);
    }
    for (int k = 0; k < 20; ++k) {  // and starts again
        send(at, 48);
        wait_arrival();
        step(at += 48);
    }
    for (int k = 0; k < 150; ++k) {
        step(at += 48);
    }
    EXPECT_GT(silenced, 5000u) << "the script must have cleared audio";
}

// With I/O loopback on two threads the transmit flows read the receive rings
// behind their own play head; the receive thread keeps what it writes the
// read guard (half a millisecond) ahead of its own, and a packet that would
// land closer counts as late.
TEST(ReadGuard, IoLoopbackOnTwoThreadsKeepsTheReceiveThreadsWritesAhead) {
    Rig one;
    one.server.capabilities.flags = ZAZ_CAPABILITY_IO_LOOPBACK;
    one.make(loopback_index(), htonl(INADDR_LOOPBACK));
    zaz_device* b1 = &one.dev->base;
    ASSERT_EQ(zaz_device_get_actions(b1)->set_io_loopback(b1, true), VEL_ERR_SUCCESS);
    EXPECT_EQ(one.dev->rx_rings_read_elsewhere.load(), 0u) << "one thread does it all in turn";

    Rig two;
    two.threads = 2;
    two.server.capabilities.flags = ZAZ_CAPABILITY_IO_LOOPBACK;
    two.make(loopback_index(), htonl(INADDR_LOOPBACK));
    zaz_device* b2 = &two.dev->base;
    ASSERT_EQ(zaz_device_get_actions(b2)->set_io_loopback(b2, true), VEL_ERR_SUCCESS);
    EXPECT_EQ(two.dev->rx_rings_read_elsewhere.load(), 1u);
    ASSERT_EQ(zaz_device_get_actions(b2)->set_io_loopback(b2, false), VEL_ERR_SUCCESS);
    EXPECT_EQ(two.dev->rx_rings_read_elsewhere.load(), 0u);
}

struct GuardRow {
    int64_t lead;  // samples from now to the packet's play time
    bool read_elsewhere;
    uint32_t written;  // of the packet's 48 frames, counted from its end
    bool late;
};

class ReadGuardPackets : public ::testing::TestWithParam<GuardRow> {};

TEST_P(ReadGuardPackets, DropTheFramesThatWouldLandBehindTheGuardAsLate) {
    const GuardRow row = GetParam();
    Rig r;
    r.make(loopback_index(), htonl(INADDR_LOOPBACK));
    RxConfig rx(inet("127.0.0.1", 0), {0}, 480);
    ASSERT_EQ(r.configure_rx(0, &rx.c), VEL_ERR_SUCCESS);
    r.dev->rx_rings_read_elsewhere.store(row.read_elsewhere ? 1 : 0);
    const vel_sockaddr to = inet("127.0.0.1", port_of(sape_device_get_rxflow_socket(r.dev, 0, 0)));
    const uint64_t now = 2000;
    const uint64_t packet_time = now + row.lead - 480;  // plays at packet time + latency
    std::vector<uint8_t> b(SAPE_VTP_HEADER_SIZE + 48 * 3, 0x11);
    pelix_sampletime t{static_cast<uint32_t>(kResetSeconds + packet_time / kRate),
                       static_cast<uint32_t>(packet_time % kRate)};
    sape_vtp_set_header(b.data(), SAPE_VTP_VERSION, &t);
    Peer p;
    size_t len = b.size();
    ASSERT_EQ(vel_socket_sendto(p.s, b.data(), &len, &to), VEL_ERR_SUCCESS);
    vel_utime wait{2, 0};
    ASSERT_EQ(vel_socket_wait_for_read(sape_device_get_rxflow_socket(r.dev, 0, 0), &wait),
              VEL_ERR_SUCCESS);
    const sape_step_time st = step_at(now);
    ASSERT_EQ(sape_device_notify__processing(r.thread, &st, 1, 1), VEL_ERR_SUCCESS);
    const uint32_t play = uint32_t((packet_time + 480) % kRing);
    for (uint32_t i = 0; i < 48; ++i) {
        EXPECT_EQ(r.rx_ring(1)[(play + i) % kRing] != 0, i >= 48 - row.written) << i;
    }
    const zaz_rxflow_status_entry* e = zaz_rxflow_processing_status_on_network(&r.dev->base, 0, 0);
    EXPECT_EQ(e->current[ZAZ_RXFLOW_ERROR_LATE_PACKETS], row.late ? 1u : 0u);
}

// The guard is 24 samples at 48 kHz.
INSTANTIATE_TEST_SUITE_P(
    Leads, ReadGuardPackets,
    ::testing::Values(GuardRow{100, true, 48, false},     // well ahead: whole
                      GuardRow{24, true, 48, false},      // at the guard: whole
                      GuardRow{10, true, 34, true},       // 14 frames too close
                      GuardRow{10, false, 48, false},     // nobody else reads: whole, on time
                      GuardRow{-30, true, 0, true},       // behind now: counted late by its delay
                      GuardRow{-100, false, 48, true}));  // behind now, read by nobody else

TEST(ReadGuard, ReceiveLoopbackCopiesOnlyWhatLandsBeyondTheGuard) {
    for (uint32_t latency : {30u, 10u}) {
        Rig r;
        r.settings.rx_loopback_enabled = 1;
        r.settings.rx_loopback_latency = latency;
        r.make(loopback_index(), htonl(INADDR_LOOPBACK));
        r.dev->base.rxchannels[1]->tx_loopback_index = 0;
        r.dev->rx_rings_read_elsewhere.store(1);
        for (uint32_t i = 0; i < kRing; ++i) {
            r.tx_ring(1)[i] = (i + 1) << 8;
        }
        const sape_step_time t = step_at(100);
        ASSERT_EQ(sape_device_notify__processing(r.thread, &t, 1, 1), VEL_ERR_SUCCESS);
        // Destinations at 100 + 24 and beyond only: with latency 30 the
        // newest 6 samples, with 10 none.
        for (uint32_t i = 0; i < 200; ++i) {
            const bool copied = latency == 30 && i >= 124 && i < 130;
            ASSERT_EQ(r.rx_ring(2)[i], copied ? (i - latency + 1) << 8 : 0u)
                << "latency " << latency << " at " << i;
        }
    }
}

// Two threads: the receive thread copies the receive loopback out of the
// transmit rings, the transmit thread clears them behind its silence head.
// A transmit thread a whole delay ahead must not clear what the lagging
// copy has still to read; it clears that once the copy has moved past it.
TEST(SilenceAndLoopback, ClearingOnAnotherThreadWaitsForTheLaggingCopy) {
    constexpr uint32_t kDelay = 960;    // 20 ms
    constexpr uint32_t kLatency = 240;  // 5 ms
    Rig r;
    r.threads = 2;
    r.settings.silence_enabled = 1;
    r.settings.silence_head_delay = kDelay;
    r.settings.rx_loopback_enabled = 1;
    r.settings.rx_loopback_latency = kLatency;
    r.make(loopback_index(), htonl(INADDR_LOOPBACK));
    r.dev->base.rxchannels[1]->tx_loopback_index = 0;  // receive 2 from transmit 1
    for (uint32_t i = 0; i < kRing; ++i) {
        r.tx_ring(1)[i] = (i + 1) << 8;
    }
    auto step = [&](zaz_thread* thread, uint64_t at) {
        const sape_step_time t = step_at(at);
        ASSERT_EQ(sape_device_notify__processing(thread, &t, 1, 1), VEL_ERR_SUCCESS);
    };
    step(r.rx_thread, 1000);  // copies the newest half delay, up to 1000
    step(r.thread, 2000);     // its silence head is at 1040
    step(r.rx_thread, 1048);  // copies 1000 to 1048
    for (uint32_t i = 1000; i < 1048; ++i) {
        ASSERT_EQ(r.rx_ring(2)[i + kLatency], (i + 1) << 8) << "copied from " << i;
    }
    EXPECT_EQ(r.tx_ring(1)[999], 0u);  // cleared up to where the copy had read
    EXPECT_EQ(r.tx_ring(1)[1000], 1001u << 8);
    step(r.thread, 2048);  // its head at 1088, the copy at 1048
    EXPECT_EQ(r.tx_ring(1)[1047], 0u);
    EXPECT_EQ(r.tx_ring(1)[1048], 1049u << 8);
}

// I/O loopback on two threads: the transmit flow reads receive ring 1 (its
// slot's channel) while the receive thread writes it. Each test sets the
// flow up with 16-frame packets (a catch-up window of 480 samples) and the
// ring holding sample p + 1 (24-bit, in the top bytes) at every position p.
struct IoLoopback : ::testing::Test {
    Rig r;
    Peer wire;
    void make(uint32_t silence_delay = 0) {
        r.threads = 2;
        r.server.capabilities.flags = ZAZ_CAPABILITY_IO_LOOPBACK;
        r.settings.rx_loopback_enabled = 1;
        // The newest copy then lands from the guard to a period beyond it.
        r.settings.rx_loopback_latency = 72;
        if (silence_delay != 0) {
            r.settings.silence_enabled = 1;
            r.settings.silence_head_delay = silence_delay;
            r.settings.silence_every_ring = 1;  // the test, not a flow, fills the ring
        }
        r.make(loopback_index(), htonl(INADDR_LOOPBACK));
        TxConfig tx(wire.address, {0}, 16);
        ASSERT_EQ(r.configure_tx(0, &tx.c), VEL_ERR_SUCCESS);
        zaz_device* b = &r.dev->base;
        ASSERT_EQ(r.control([&] { return zaz_device_get_actions(b)->set_io_loopback(b, true); }),
                  VEL_ERR_SUCCESS);
        ASSERT_EQ(r.dev->rx_rings_read_elsewhere.load(), 1u);
        for (uint32_t i = 0; i < kRing; ++i) {
            r.rx_ring(1)[i] = (i + 1) << 8;
        }
    }
    void step(zaz_thread* thread, uint64_t at) {
        const sape_step_time t = step_at(at);
        ASSERT_EQ(sape_device_notify__processing(thread, &t, 1, 1), VEL_ERR_SUCCESS);
    }
    // A receive step that has published itself and not yet finished.
    void receive_step_busy_at(uint64_t at) {
        r.dev->rx_step.store(sape_time_word(step_at(at).network_time) | SAPE_RX_STEP_BUSY);
    }
    uint32_t held() const { return sape_tx(r.dev->base.txflows[0])->held_packets; }
    // The frames of the packets waiting on the wire (or of those given), one
    // 24-bit sample each.
    std::vector<uint32_t> frames() { return frames_of(wire.drain()); }
    static std::vector<uint32_t> frames_of(const std::vector<std::vector<uint8_t>>& packets) {
        std::vector<uint32_t> out;
        for (const std::vector<uint8_t>& p : packets) {
            EXPECT_EQ(p.size(), SAPE_VTP_HEADER_SIZE + 16u * 3);
            for (size_t k = SAPE_VTP_HEADER_SIZE; k + 3 <= p.size(); k += 3) {
                out.push_back(uint32_t{p[k]} << 16 | uint32_t{p[k + 1]} << 8 | p[k + 2]);
            }
        }
        return out;
    }
    // The frames sent must be the ring's from `from` on, every one of them.
    void expect_ring_from(uint32_t from, size_t count) {
        const std::vector<uint32_t> got = frames();
        ASSERT_EQ(got.size(), count);
        for (uint32_t i = 0; i < count; ++i) {
            EXPECT_EQ(got[i], from + i + 1) << "frame at " << from + i;
        }
    }
};

// Whatever a finished receive step left in the ring goes out, all of it; a
// packet that a receive step still at work may write into waits for a
// later step and then goes out whole: no frame is sent as silence.
TEST_F(IoLoopback, TheTransmitStepSendsWhatIsInTheRingAndHoldsWhatMayStillBeWritten) {
    make();
    step(r.thread, 952);   // the flow's timing starts; nothing due
    step(r.thread, 1000);  // three packets due; no receive step has seen I/O loopback yet
    EXPECT_TRUE(frames().empty());
    EXPECT_EQ(held(), 1u);

    step(r.rx_thread, 1000);  // a whole receive step, done
    step(r.thread, 1048);     // 952 to 1048, though far beyond the receive step's time
    expect_ring_from(952, 96);

    receive_step_busy_at(1090);  // it writes nothing before 1090 + 24 = 1114
    step(r.thread, 1136);        // due to 1136: 1048 to 1112 may be read, not 1112 to 1128
    expect_ring_from(1048, 64);
    EXPECT_EQ(held(), 2u);
    step(r.rx_thread, 1100);  // that step is over, another has come and gone
    step(r.thread, 1152);
    expect_ring_from(1112, 32);
    EXPECT_EQ(held(), 2u);
}

// The receive step keeps clear of what the transmit thread reads: the
// receive loopback, which would land the newest latency less the guard
// (48 samples), writes nothing before the end of the last packet sent.
TEST_F(IoLoopback, AReceiveStepWritesNothingBeforeWhereTheTransmitThreadReads) {
    make();
    r.dev->base.rxchannels[0]->tx_loopback_index = 1;  // receive 1 from transmit 2
    for (uint32_t i = 0; i < kRing; ++i) {
        r.tx_ring(2)[i] = (i + 10001) << 8;
    }
    step(r.rx_thread, 800);  // copies 752 to 800 to 824 to 872
    step(r.thread, 952);
    step(r.thread, 1048);  // sent up to 1048
    expect_ring_from(952, 96);
    step(r.rx_thread, 1010);  // copies 962 to 1010, which would land 1034 to 1082
    for (uint32_t p = 1000; p < 1090; ++p) {
        const uint32_t copied = (p - 72 + 10001) << 8;
        EXPECT_EQ(r.rx_ring(1)[p], p >= 1048 && p < 1082 ? copied : (p + 1) << 8) << "at " << p;
    }
}

// The opposite lag: a receive thread far ahead clears the ring behind its
// silence head (1700 - 600 = 1100) no further than where the transmit
// thread may still read, its time less its catch-up window (952 - 480).
TEST_F(IoLoopback, TheReceiveSilenceStopsWhereALaggingTransmitThreadMayStillRead) {
    make(600);
    step(r.thread, 952);  // the flow's timing starts
    step(r.rx_thread, 1000);
    step(r.rx_thread, 1700);
    step(r.thread, 1000);  // 952 to 1000: 48 samples behind, well within its window
    expect_ring_from(952, 48);
    for (uint32_t p = 0; p < 1100; ++p) {
        EXPECT_EQ(r.rx_ring(1)[p], p < 472 ? 0u : (p + 1) << 8) << "at " << p;
    }
    step(r.thread, 1700);  // it jumps to catch up, and says so
    step(r.rx_thread, 1704);
    EXPECT_EQ(r.rx_ring(1)[1103], 0u);
}

// The same on two real threads, for ThreadSanitizer, with the ring written
// all along: the receive thread, kept a period behind, writes receive ring
// 1 through the receive loopback from transmit ring 2, which holds what
// lands at each position the value of that position, so that every frame
// the transmit thread sends must hold it whoever wrote it last. The two
// stay within two steps of each other, so that neither laps the other round
// the ring and the transmit flow never falls so far behind that it skips.
TEST_F(IoLoopback, TwoThreadsSendEveryFrameWithTheRingsSamples) {
    make();
    r.dev->base.rxchannels[0]->tx_loopback_index = 1;  // receive 1 from transmit 2
    for (uint32_t i = 0; i < kRing; ++i) {
        r.tx_ring(2)[i] = ((i + 72) % kRing + 1) << 8;  // copied 72 samples on
    }
    constexpr uint32_t kSteps = 400;
    constexpr uint64_t kLag = 48;
    std::atomic<uint32_t> done[2]{};
    std::atomic<bool> stuck{false};
    auto run = [&](zaz_thread* thread, uint32_t me, uint64_t lag) {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        for (uint32_t k = 0; k < kSteps && !stuck.load(); ++k) {
            while (done[1 - me].load(std::memory_order_acquire) + 2 < k && !stuck.load()) {
                if (std::chrono::steady_clock::now() > limit) {
                    stuck = true;
                }
                std::this_thread::yield();
            }
            const sape_step_time t = step_at(4800 + uint64_t{k} * 48 - lag);
            sape_device_notify__processing(thread, &t, 1, 1);
            done[me].store(k + 1, std::memory_order_release);
        }
    };
    // The wire is read all along, into a queue that holds the whole run
    // where it may (the default holds a few hundred of its datagrams).
    const int room = 4 << 20;
    if (setsockopt(wire.s, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room) != 0) {
        setsockopt(wire.s, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
    }
    std::vector<std::vector<uint8_t>> packets;
    std::atomic<bool> sent{false};
    std::thread reader([&] {
        const vel_utime poll{0, 10000};
        for (bool last = false; !last;) {
            last = sent.load();
            vel_socket_wait_for_read(wire.s, &poll);
            for (std::vector<uint8_t>& p : wire.drain()) {
                packets.push_back(std::move(p));
            }
        }
    });
    std::thread tx([&] { run(r.thread, 0, 0); });
    std::thread rx([&] { run(r.rx_thread, 1, kLag); });
    tx.join();
    rx.join();
    sent = true;
    reader.join();
    ASSERT_FALSE(stuck.load());
    // From the flow's start at 4800 on, every frame, none silent: 399
    // periods of them less what the last steps held, which is less than
    // the catch-up window (more and the flow would have skipped ahead).
    const std::vector<uint32_t> got = frames_of(packets);
    for (uint32_t i = 0; i < got.size(); ++i) {
        ASSERT_EQ(got[i], (4800 + i) % kRing + 1) << "frame " << i;
    }
    ASSERT_GT(got.size(), 399u * 48 - 480);
}

}  // namespace
