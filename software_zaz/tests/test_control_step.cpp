// The packet engine's control step, between two devices on loopback: a
// transmitter (a) and a receiver (b), both with their keepalives handled by
// the control step as the engine runs them. The step time is driven
// directly; nothing sleeps.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "software_zaz/tests/sape_rig.h"

namespace {

using namespace sape_test;

// The closing zero byte is part of the message: a keepalive is accepted at exactly ten bytes, as
// the malformed cases below show.
constexpr uint8_t kKeepalive[10] = {'K', 'E', 'E', 'P', 'A', 'L', 'I', 'V', 'E', 0};

// Index 0 stands for a failed lookup.
uint32_t loopback_index() {
    vel_interface lo{};
    return vel_interface_get_loopback(&lo) == VEL_ERR_SUCCESS ? lo.index : 0;
}

// Every datagram waiting on a descriptor, without waiting for more.
std::vector<std::string> drain(vel_socket_t fd) {
    std::vector<std::string> out;
    char buf[2048];
    for (;;) {
        // A negative result, which includes an empty queue, ends the loop. A result of 0 is an
        // empty datagram and is kept as an empty string.
        const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n < 0) {
            return out;
        }
        out.emplace_back(buf, static_cast<size_t>(n));
    }
}

// Other traffic, such as keepalives, can share the socket, so callers count by prefix instead of
// by number of datagrams. A datagram shorter than the prefix does not match.
size_t count_starting(const std::vector<std::string>& datagrams, const std::string& prefix) {
    size_t n = 0;
    for (const auto& d : datagrams) {
        n += d.compare(0, prefix.size(), prefix) == 0 ? 1 : 0;
    }
    return n;
}

// The destination is the address that the target socket is bound to, and the source is that of the
// sending socket. A connected target takes the datagram only when that source is its peer.
void send_to_local_name_of(vel_socket_t from, vel_socket_t to, const std::string& bytes) {
    sockaddr_in dest{};
    socklen_t len = sizeof dest;
    ASSERT_EQ(::getsockname(to, reinterpret_cast<sockaddr*>(&dest), &len), 0);
    ASSERT_EQ(::sendto(from, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&dest),
                       sizeof dest),
              static_cast<ssize_t>(bytes.size()));
}

// The event context is the vector that start() registered for the device. Flags are stored per
// event, so tests can check the number of events as well as their content.
void record_event(const zaz_device_event* e) {
    static_cast<std::vector<uint32_t>*>(zaz_device_get_event_context(e->device))
        ->push_back(e->flags);
}

// Test builders standing in for a transport's control-thread hooks.
vel_error_t build_notification(encryption_session*, sape_packet* p, void*) {
    // Four bytes that no keepalive or query starts with, so the receiver's queue can be searched
    // for them.
    std::memcpy(p->data, "SKN1", 4);
    p->length = 4;
    return VEL_ERR_SUCCESS;
}
// Its error differs from the SYSTEM error of a failed send, so a test can tell which stage the
// control step reports.
vel_error_t fail_notification(encryption_session*, sape_packet*, void*) {
    return VEL_ERR_NOMEMORY;
}
vel_error_t build_query(sape_packet* p, void*) {
    // Queries arrive on the same transmitter socket as keepalives; this prefix tells them apart.
    std::memcpy(p->data, "QRY!", 4);
    p->length = 4;
    return VEL_ERR_SUCCESS;
}

// Tests call start() themselves instead of relying on SetUp, because the encryption scheme has to
// be chosen before the devices are made.
struct ControlPair : ::testing::Test {
    Rig a;  // transmits
    Rig b;  // receives
    uint16_t port = 0;
    std::vector<uint32_t> a_events;
    std::vector<uint32_t> b_events;

    // scheme: the devices' encryption scheme; with one they get a session
    // manager over the engine's own key provider.
    void start(uint32_t scheme = 0) {
        const uint32_t lo = loopback_index();
        ASSERT_NE(lo, 0u);
        for (Rig* r : {&a, &b}) {
            // The settings, including the session manager, have to be in place before make() sets
            // the device up.
            r->settings.tx_keepalives_on_control = 1;
            r->settings.rx_keepalives_on_control = 1;
            if (scheme != 0) {
                r->settings.session_manager = Pelix::Encryption::create_standard_session_manager(
                    Pelix::createStandardKmsCrypto());
                ASSERT_NE(r->settings.session_manager, nullptr);
            }
            r->make(lo, htonl(INADDR_LOOPBACK), 1u << ZAZ_TRANSPORT_VTP, scheme);
        }
        zaz_device_set_event_context(&a.dev->base, &a_events);
        zaz_device_set_event_fn(&a.dev->base, record_event);
        zaz_device_set_event_context(&b.dev->base, &b_events);
        zaz_device_set_event_fn(&b.dev->base, record_event);
        // Port 0 lets the system choose a free port. The receiver is therefore configured first,
        // and the transmitter is then pointed at the port that was learned.
        RxConfig rx(inet("127.0.0.1", 0), {0, 1}, 480);
        ASSERT_EQ(b.configure_rx(0, &rx.c), VEL_ERR_SUCCESS);
        port = port_of(rx_fd());
        ASSERT_NE(port, 0);
        TxConfig tx(inet("127.0.0.1", port), {0, 1}, 16);
        ASSERT_EQ(a.configure_tx(0, &tx.c), VEL_ERR_SUCCESS);
    }

    vel_socket_t rx_fd() const { return sape_device_get_rxflow_socket(b.dev, 0, 0); }
    vel_socket_t tx_fd() const { return sape_device_get_txflow_socket(a.dev, 0, 0); }
    sape_txflow* txflow() const { return sape_tx(a.dev->base.txflows[0]); }
    sape_rxflow* rxflow() const { return sape_rx(b.dev->base.rxflows[0]); }

    void processing(uint64_t at) {
        sape_step_time t = step_at(at);
        // The transmitter steps first, so its datagrams are already queued on loopback when the
        // receiver reads its socket at the same time.
        ASSERT_EQ(sape_device_notify__processing(a.thread, &t, 1, 1), VEL_ERR_SUCCESS);
        ASSERT_EQ(sape_device_notify__processing(b.thread, &t, 1, 1), VEL_ERR_SUCCESS);
    }

    // The control step, with a stand-in processing thread taking the
    // transfers' interlocked actions.
    static vel_error_t control(Rig& r, const sape_step_time& t, uint32_t* updated = nullptr) {
        return r.control([&] { return sape_device_notify__control(r.dev, &t, updated); });
    }
    static vel_error_t control(Rig& r, uint64_t at, uint32_t* updated = nullptr) {
        return control(r, step_at(at), updated);
    }
};

TEST_F(ControlPair, ReceiverKeepalivesReachTheTransmitterAndKeepItActive) {
    start();
    // Two seconds in 5 ms passes; the receiver asks for a keepalive every
    // quarter second once it knows its sender.
    for (uint64_t at = 0; at <= 2 * kRate; at += 240) {
        processing(at);
        // The receiver's control step comes before the transmitter's, so a keepalive sent in this
        // pass is also read in it. That is why the two counters can be compared for equality after
        // the loop.
        ASSERT_EQ(control(b, at), VEL_ERR_SUCCESS);
        ASSERT_EQ(control(a, at), VEL_ERR_SUCCESS);
    }
    const uint32_t sent = rxflow()->net[0].keepalives_sent;
    // Two seconds hold eight quarter seconds; the bound leaves room for one fewer.
    EXPECT_GE(sent, 7u);
    EXPECT_EQ(txflow()->net[0].keepalives_received.load(), sent);
    EXPECT_EQ(txflow()->net[0].keepalives_dropped, 0u);
    EXPECT_EQ(zaz_txflow_status_on_network(a.dev->base.txflows[0], 0), ZAZ_FLOW_STATUS_ACTIVE);
    EXPECT_EQ(zaz_rxflow_status_on_network(b.dev->base.rxflows[0], 0), ZAZ_FLOW_STATUS_ACTIVE);
}

TEST_F(ControlPair, TransmitterWithoutKeepalivesReportsItAtTheNextTransfer) {
    start();
    processing(0);
    // The first control step makes the first transfer, which gives the control side its ACTIVE
    // status to start from.
    ASSERT_EQ(control(a, 0), VEL_ERR_SUCCESS);
    ASSERT_EQ(zaz_txflow_status_on_network(a.dev->base.txflows[0], 0), ZAZ_FLOW_STATUS_ACTIVE);
    a_events.clear();
    // The receiver's control step never runs: its requests go nowhere.
    for (uint64_t at = 240; at <= 2 * kRate; at += 240) {
        processing(at);
    }
    EXPECT_EQ(txflow()->net[0].keepalives_received.load(), 0u);
    EXPECT_EQ(zaz_txflow_status_on_network(a.dev->base.txflows[0], 0), ZAZ_FLOW_STATUS_ACTIVE)
        << "the control side learns it only from a transfer";
    uint32_t updated = 0;
    // This step falls into a new second, so it fetches the statuses, and the missing keepalives
    // show up as a changed status with a single event.
    ASSERT_EQ(control(a, 2 * kRate, &updated), VEL_ERR_SUCCESS);
    EXPECT_EQ(updated, 1u);
    EXPECT_EQ(zaz_txflow_status_on_network(a.dev->base.txflows[0], 0),
              ZAZ_FLOW_STATUS_ERROR_KEEPALIVE);
    ASSERT_EQ(a_events.size(), 1u);
    EXPECT_NE(a_events[0] & ZAZ_DEVICE_EVENT_TXFLOW_STATUSES_CHANGED, 0u);
}

TEST_F(ControlPair, PiledUpRequestsGiveOneKeepalive) {
    start();
    // Three quarters of a second without the receiver's control step: it
    // learns its sender at once and asks every quarter second.
    for (uint64_t at = 0; at <= 3 * kRate / 4; at += 240) {
        processing(at);
    }
    // The processing thread only counts requests. The control step compares this counter with its
    // own keepalives_handled, and one packet settles the whole difference.
    const uint32_t requested = rxflow()->net[0].keepalives_requested.load();
    ASSERT_GE(requested, 3u);
    ASSERT_EQ(control(b, 3 * kRate / 4), VEL_ERR_SUCCESS);
    EXPECT_EQ(rxflow()->net[0].keepalives_sent, 1u);
    EXPECT_EQ(rxflow()->net[0].keepalives_handled, requested);
    ASSERT_EQ(control(a, 3 * kRate / 4), VEL_ERR_SUCCESS);
    // The second step would pick up a further keepalive if more than one had been sent.
    ASSERT_EQ(control(a, 3 * kRate / 4), VEL_ERR_SUCCESS);
    EXPECT_EQ(txflow()->net[0].keepalives_received.load(), 1u);
}

TEST_F(ControlPair, ReceiverThatKnowsNoSenderConsumesRequestsWithoutSending) {
    start();
    // Requests as a processing thread would count them, before any packet.
    rxflow()->net[0].keepalives_requested.fetch_add(2);
    ASSERT_EQ(control(b, 0), VEL_ERR_SUCCESS);
    // Requests without a known sender are used up, not saved, so they cause no late keepalive once
    // a sender appears.
    EXPECT_EQ(rxflow()->net[0].keepalives_handled, 2u);
    EXPECT_EQ(rxflow()->net[0].keepalives_sent, 0u);
    EXPECT_TRUE(drain(tx_fd()).empty());
}

TEST_F(ControlPair, MalformedKeepalivesAreDroppedAndTheSocketKeepsBeingDrained) {
    start();
    // Built with an explicit length, because a plain C string would lose the closing zero byte.
    const std::string good(reinterpret_cast<const char*>(kKeepalive), sizeof kKeepalive);
    // From the receiver's own socket: the transmitter's socket is connected
    // to it and takes datagrams from nobody else.
    const std::vector<std::string> junk = {
        std::string(),                // empty
        good.substr(0, 9),            // "KEEPALIVE" without its zero byte
        good.substr(0, 9) + "X",      // wrong last byte
        good + std::string(1, '\0'),  // one byte too many
        std::string(1600, 'K'),       // more than a datagram may hold
    };
    for (const auto& j : junk) {
        send_to_local_name_of(rx_fd(), tx_fd(), j);
    }
    send_to_local_name_of(rx_fd(), tx_fd(), good);
    ASSERT_EQ(control(a, 0), VEL_ERR_SUCCESS);
    // Five bad datagrams and one good one are taken in a single step, six in all. The good one is
    // last, so it counts only if none of the bad ones stopped the reading.
    EXPECT_EQ(txflow()->net[0].keepalives_dropped, junk.size());
    EXPECT_EQ(txflow()->net[0].keepalives_received.load(), 1u);

    // More junk than one step looks at: the good one behind it is taken in
    // the next step.
    for (int i = 0; i < 7; ++i) {
        send_to_local_name_of(rx_fd(), tx_fd(), "junk");
    }
    send_to_local_name_of(rx_fd(), tx_fd(), good);
    ASSERT_EQ(control(a, 0), VEL_ERR_SUCCESS);
    // Again six datagrams are looked at, all of them junk this time. The seventh and the good one
    // behind it stay queued for the next step.
    EXPECT_EQ(txflow()->net[0].keepalives_dropped, junk.size() + 6);
    EXPECT_EQ(txflow()->net[0].keepalives_received.load(), 1u);
    ASSERT_EQ(control(a, 0), VEL_ERR_SUCCESS);
    EXPECT_EQ(txflow()->net[0].keepalives_dropped, junk.size() + 7);
    EXPECT_EQ(txflow()->net[0].keepalives_received.load(), 2u);
}

TEST_F(ControlPair, MulticastTransmitFlowSocketIsNeverRead) {
    start();
    TxConfig tx(inet("239.255.77.1", port), {0, 1}, 16);
    ASSERT_EQ(a.configure_tx(1, &tx.c), VEL_ERR_SUCCESS);
    const vel_socket_t fd = sape_device_get_txflow_socket(a.dev, 1, 0);
    ASSERT_GE(fd, 0);
    // A multicast transmit socket is not connected to one peer: a datagram
    // sent to its local name waits there.
    send_to_local_name_of(rx_fd(), fd, std::string(reinterpret_cast<const char*>(kKeepalive), 10));
    ASSERT_EQ(control(a, 0), VEL_ERR_SUCCESS);
    EXPECT_EQ(sape_tx(a.dev->base.txflows[1])->net[0].keepalives_received.load(), 0u);
    EXPECT_EQ(sape_tx(a.dev->base.txflows[1])->net[0].keepalives_dropped, 0u);
    // The counters alone would not prove this, since a datagram could be read and thrown away
    // uncounted. Finding it still in the queue does.
    EXPECT_EQ(drain(fd).size(), 1u) << "the keepalive is still waiting";
}

TEST_F(ControlPair, StatusesReachTheControlSideOncePerSecond) {
    start();
    for (uint64_t at = 0; at <= 4800; at += 480) {
        processing(at);
    }
    auto status_events = [&] {
        size_t n = 0;
        for (uint32_t e : b_events) {
            n += (e & ZAZ_DEVICE_EVENT_RXFLOW_STATUSES_CHANGED) != 0 ? 1 : 0;
        }
        return n;
    };
    b_events.clear();
    // Neither 0 nor 1, so the check shows that the control step wrote the value.
    uint32_t updated = 7;
    ASSERT_EQ(control(b, 4800, &updated), VEL_ERR_SUCCESS);
    EXPECT_EQ(updated, 1u);
    EXPECT_EQ(zaz_rxflow_status_on_network(b.dev->base.rxflows[0], 0), ZAZ_FLOW_STATUS_ACTIVE);
    EXPECT_EQ(status_events(), 1u);

    // Same second: nothing is fetched, even with packets in between.
    for (uint64_t at = 5280; at <= 9600; at += 480) {
        processing(at);
    }
    // 9600 samples are a fifth of a second, still the second of the transfer made at 4800.
    ASSERT_EQ(control(b, 9600, &updated), VEL_ERR_SUCCESS);
    EXPECT_EQ(updated, 0u);
    EXPECT_EQ(status_events(), 1u);

    // The next second: the packets seen since make no change; a second with
    // none makes the flow inactive again.
    ASSERT_EQ(control(b, kRate, &updated), VEL_ERR_SUCCESS);
    // updated reports that a transfer took place, not that a status changed: here it is 1 while
    // the number of status events stays the same.
    EXPECT_EQ(updated, 1u);
    EXPECT_EQ(zaz_rxflow_status_on_network(b.dev->base.rxflows[0], 0), ZAZ_FLOW_STATUS_ACTIVE);
    EXPECT_EQ(status_events(), 1u);
    // No packet was processed since the previous transfer, which turns the flow INACTIVE and
    // raises the second event.
    ASSERT_EQ(control(b, 2 * kRate, &updated), VEL_ERR_SUCCESS);
    EXPECT_EQ(updated, 1u);
    EXPECT_EQ(zaz_rxflow_status_on_network(b.dev->base.rxflows[0], 0), ZAZ_FLOW_STATUS_INACTIVE);
    EXPECT_EQ(status_events(), 2u);
}

TEST_F(ControlPair, PresenceAndTimerStatisticsComeWithTheTransfer) {
    start();
    for (uint32_t i = 0; i < kRing; ++i) {
        // The whole ring holds one value, so the peak is the same wherever the packets are read
        // from.
        a.tx_ring(1)[i] = 0x10000;
    }
    for (uint64_t at = 0; at <= 4800; at += 480) {
        processing(at);
    }
    zaz_device_add_timer_stat__processing(a.thread, 1234, 56);
    uint32_t updated = 0;
    // Peaks and timer statistics collect on the processing side; the control copies checked below
    // are filled by this step's transfer.
    ASSERT_EQ(control(a, 4800, &updated), VEL_ERR_SUCCESS);
    EXPECT_EQ(updated, 1u);
    EXPECT_EQ(a.dev->base.tx_peaks_control[0].encoding, 32);
    EXPECT_EQ(a.dev->base.tx_peaks_control[0].peak, 0x10000u);
    zaz_timer_stat gap{ZAZ_TIMER_STAT_THREAD_PROCESSING, ZAZ_TIMER_STAT_MAX_GAP, 0};
    ASSERT_EQ(zaz_device_get_timer_stat(&a.dev->base, &gap), VEL_ERR_SUCCESS);
    EXPECT_EQ(gap.value, 1234u);
}

TEST_F(ControlPair, WithoutAnyValidTimeTheTransferHappensOnceOnly) {
    start();
    const sape_step_time none{};
    std::vector<uint32_t> updates;
    for (int i = 0; i < 3; ++i) {
        uint32_t updated = 7;
        ASSERT_EQ(control(b, none, &updated), VEL_ERR_SUCCESS);
        updates.push_back(updated);
    }
    // The first step transfers because none has been made yet. After that no new second can be
    // recognised, so the later steps report 0.
    EXPECT_EQ(updates, (std::vector<uint32_t>{1, 0, 0}));
}

TEST(ControlStep, AudioSuppressionFollowsTheSyncFlagAndTheSetting) {
    Rig r;
    // Has to be set before make(), because the device already starts suppressed because of it.
    r.settings.suppression_follows_clock = 1;
    r.make(loopback_index(), htonl(INADDR_LOOPBACK));
    EXPECT_EQ(r.dev->audio_suppressed.load(), 1u) << "suppressed until the clock is in sync";
    struct Case {
        uint32_t setting;
        bool sync;
        uint32_t suppressed;
    };
    // Audio is suppressed when the setting is 1 or the clock is out of sync. The last row repeats
    // the first one to show that suppression also ends again.
    for (const Case& c : {Case{0, true, 0}, Case{0, false, 1}, Case{1, true, 1}, Case{1, false, 1},
                          Case{0, true, 0}}) {
        // Stores the setting; the state is checked after the control step that combines it with
        // the sync flag.
        sape_device_set_suppress_audio(r.dev, c.setting);
        sape_step_time t = step_at(0);
        if (c.sync) {
            t.flags |= SAPE_STEP_TIME_SYNC;
        }
        ASSERT_EQ(r.control([&] { return sape_device_notify__control(r.dev, &t, nullptr); }),
                  VEL_ERR_SUCCESS);
        EXPECT_EQ(r.dev->audio_suppressed.load(), c.suppressed)
            << "setting " << c.setting << " sync " << c.sync;
    }
}

TEST(ControlStep, WithoutSuppressionFollowingTheClockTheStateIsLeftAlone) {
    Rig r;
    r.make(loopback_index(), htonl(INADDR_LOOPBACK));
    sape_device_set_suppress_audio(r.dev, 1);
    sape_step_time t = step_at(0);
    ASSERT_EQ(r.control([&] { return sape_device_notify__control(r.dev, &t, nullptr); }),
              VEL_ERR_SUCCESS);
    // Even a setting of 1 leaves the state at 0 here, because suppression_follows_clock was not
    // switched on.
    EXPECT_EQ(r.dev->audio_suppressed.load(), 0u);
}

// --- Encryption --------------------------------------------------------------------------

struct EncryptedPair : ControlPair {
    // A session on the transmit flow, its block already in the flow, a
    // notification builder in place: as a transport that encrypts would
    // leave it after configuring.
    void tx_session(sape_tx_skey_notification_fn builder) {
        sape_txflow* f = txflow();
        // Needs the session manager that start() creates for a scheme other than 0.
        f->session = encryption_session_manager__create_tx_session(a.settings.session_manager, 0);
        ASSERT_NE(f->session, nullptr);
        sape_txflow_config* c = sape_txcfg(f->base.config);
        // The flow's block has to match the session. The control step compares the two and
        // re-applies the flow when they differ, which would disturb tests of other behaviour.
        encryption_session__get_session_data(f->session, c->base.encryption.slots);
        encryption_session__get_active_slot(f->session, &c->base.encryption.active_slot);
        // The field is an untyped pointer, so the compiler cannot check the builder's signature.
        // The typed parameter of tx_session does that instead.
        c->session_key_builder = reinterpret_cast<void*>(builder);
    }
    void rx_session() {
        sape_rxflow* f = rxflow();
        f->session = encryption_session_manager__create_rx_session(b.settings.session_manager, 0);
        ASSERT_NE(f->session, nullptr);
        // As on the transmit side, the block is filled from the session so that the control step
        // finds nothing to re-apply.
        sape_rxflow_config* c = sape_rxcfg(f->base.config);
        encryption_session__get_session_data(f->session, c->base.encryption.slots);
        encryption_session__get_active_slot(f->session, &c->base.encryption.active_slot);
        c->session_key_builder = reinterpret_cast<void*>(&build_query);
    }
    bool needs_advert() {
        // Starts as false, so a failed query of the session reads as no advert needed.
        bool needs = false;
        encryption_session__needs_advert(txflow()->session, &needs);
        return needs;
    }
};

TEST_F(EncryptedPair, AdvertGoesOutInExactlyThreeConsecutiveSteps) {
    start(1);
    tx_session(&build_notification);
    encryption_session__set_needs_advert(txflow()->session, true);
    std::vector<size_t> per_step;
    for (int i = 0; i < 5; ++i) {
        // All five steps run at the same time: the repeats are counted in control steps, not in
        // seconds. The receiver's queue is emptied after each one, which gives a count per step.
        ASSERT_EQ(control(a, 0), VEL_ERR_SUCCESS);
        per_step.push_back(count_starting(drain(rx_fd()), "SKN1"));
    }
    EXPECT_EQ(per_step, (std::vector<size_t>{1, 1, 1, 0, 0}));
    EXPECT_FALSE(needs_advert());
    // The repeat counter is back at its start, ready for the next advert.
    EXPECT_EQ(txflow()->skey_repeat, 0u);
}

TEST_F(EncryptedPair, AdvertThatCannotBeBuiltIsReportedEveryStepWithoutStoppingTheStatuses) {
    start(1);
    tx_session(&fail_notification);
    encryption_session__set_needs_advert(txflow()->session, true);
    // Times 0 and 480 share a second and kRate begins the next, so transfers are due in the first
    // and the last step.
    for (uint64_t at : {uint64_t{0}, uint64_t{480}, uint64_t{kRate}}) {
        uint32_t updated = 7;
        EXPECT_EQ(control(a, at, &updated), VEL_ERR_NOMEMORY);
        // The once-per-second transfer still ran in each new second.
        EXPECT_EQ(updated, at == 480 ? 7u : 1u) << at;
        EXPECT_TRUE(needs_advert());
    }
    // The failing advert did not hold back the record of the last second handled.
    EXPECT_EQ(a.dev->last_control_second, kResetSeconds + 1);
}

// Sends on connected sockets fail while it is installed.
struct RefusingSends : SAPE::DefaultSapeEnv {
    // Only this call is replaced; the other socket operations keep their default behaviour.
    vel_error_t socketSend(SapeSocketWrapper*, const void*, size_t*) override {
        return VEL_ERR_SYSTEM;
    }
};

TEST_F(EncryptedPair, AdvertThatCannotBeSentIsTriedAgainInEveryStep) {
    start(1);
    tx_session(&build_notification);
    encryption_session__set_needs_advert(txflow()->session, true);
    {
        // The environment applies to sockets in general, not to one device. Restore puts the
        // default back at the end of the block, so the steps after it send normally.
        SAPE::setSapeEnv(std::make_shared<RefusingSends>());
        struct Restore {
            ~Restore() { SAPE::setSapeEnv(nullptr); }
        } restore;
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(control(a, 0), VEL_ERR_SYSTEM);
            EXPECT_TRUE(needs_advert());
            // A failed send does not use up one of the three repeats. Once sending works again the
            // full three go out, as the last check shows.
            EXPECT_EQ(txflow()->skey_repeat, 0u);
        }
    }
    std::vector<size_t> per_step;
    for (int i = 0; i < 4; ++i) {
        ASSERT_EQ(control(a, 0), VEL_ERR_SUCCESS);
        per_step.push_back(count_starting(drain(rx_fd()), "SKN1"));
    }
    EXPECT_EQ(per_step, (std::vector<size_t>{1, 1, 1, 0}));
}

TEST_F(EncryptedPair, SessionKeysThatChangedAreHandedToTheFlow) {
    start(1);
    tx_session(&build_notification);
    // Without a pending advert this step has just the stale key block to deal with.
    encryption_session__set_needs_advert(txflow()->session, false);
    // The flow's block is stale: the session moved to its other slot.
    txflow()->base.config->encryption.active_slot = 1;
    const vel_socket_t before = tx_fd();
    ASSERT_EQ(control(a, 0), VEL_ERR_SUCCESS);
    // The expected block is read from the session itself, so the test does not depend on key
    // contents. A comparison result of 0 means no difference.
    zaz_flow_encryption now{};
    encryption_session__get_session_data(txflow()->session, now.slots);
    encryption_session__get_active_slot(txflow()->session, &now.active_slot);
    EXPECT_EQ(zaz_txflow_encryption_compare(&txflow()->base.config->encryption, &now), 0u);
    EXPECT_EQ(tx_fd(), before) << "the re-applied flow keeps its socket";
}

TEST_F(EncryptedPair, KeyQueryGoesOutAtMostOncePerSecond) {
    start(1);
    processing(0);
    processing(240);  // the receiver learns its sender
    // Empties the transmitter's socket so that the counts below start from nothing.
    drain(tx_fd());
    rx_session();
    // Waiting for its key, as the processing side would report it.
    auto step = [&](uint64_t at) {
        // Written again before every step, since a transfer in an earlier step may have replaced
        // it.
        b.dev->base.status_control->rx[0].encryption_state = ZAZ_ENCRYPTION_STATE_WAITING_KEY;
        EXPECT_EQ(control(b, at), VEL_ERR_SUCCESS);
        return count_starting(drain(tx_fd()), "QRY!");
    };
    const uint64_t t = 480;
    EXPECT_EQ(step(t), 1u) << "the first query goes at once";
    EXPECT_EQ(step(t + 480), 0u);
    // The second is measured from the last query, not from the clock's seconds. This step at 480 +
    // 48000 - 48 = 48432 already lies in the next clock second, which began at 48000, and still
    // sends nothing.
    EXPECT_EQ(step(t + kRate - 48), 0u);
    EXPECT_EQ(step(t + kRate), 1u) << "one second after the last";
    EXPECT_EQ(step(t + kRate + 48), 0u);
}

TEST_F(EncryptedPair, NoQueryWithoutASenderOrWhileTheKeyIsInPlace) {
    start(1);
    rx_session();
    b.dev->base.status_control->rx[0].encryption_state = ZAZ_ENCRYPTION_STATE_WAITING_KEY;
    ASSERT_EQ(control(b, 480), VEL_ERR_SUCCESS);  // no packet yet: no peer
    // These passes give the receiver its sender, so in the next control step the key state alone
    // holds the query back.
    processing(0);
    processing(240);
    drain(tx_fd());
    b.dev->base.status_control->rx[0].encryption_state = ZAZ_ENCRYPTION_STATE_READY;
    ASSERT_EQ(control(b, 960), VEL_ERR_SUCCESS);
    EXPECT_EQ(count_starting(drain(tx_fd()), "QRY!"), 0u);
}

TEST_F(EncryptedPair, ReceiveFlowWithoutAQueryBuilderIsReported) {
    start(1);
    rx_session();
    // A flow that has a session must also have a builder; the control step reports this even
    // though no key state was set to waiting.
    sape_rxcfg(rxflow()->base.config)->session_key_builder = nullptr;
    uint32_t updated = 7;
    EXPECT_EQ(control(b, 0, &updated), VEL_ERR_INVALIDSTATE);
    // The transfer is made before the error is returned, so the statuses stay current.
    EXPECT_EQ(updated, 1u);
}

// --- Mode-3 signal presence -------------------------------------------------------------

TEST(ControlStep, SubsampledPresenceKeepsEachChannelsLargestMagnitude) {
    Rig r;
    r.make(loopback_index(), htonl(INADDR_LOOPBACK));
    zaz_device* b = &r.dev->base;
    // Rings are filled from end to end, so the result does not depend on which positions are
    // sampled.
    for (uint32_t i = 0; i < kRing; ++i) {
        r.tx_ring(1)[i] = static_cast<uint32_t>(-1000);  // magnitude 1000
        r.tx_ring(2)[i] = 5;
        // Its magnitude, 2^31, does not fit a signed 32-bit value, but it does fit the unsigned
        // peak.
        r.rx_ring(1)[i] = 0x80000000u;  // the most negative sample keeps its bits
    }
    // Receive channel 4 has a silent ring. The old entry has to be replaced by a peak of 0 with
    // the ring's encoding, not kept as the larger value.
    b->rx_peaks_control[3] = zaz_signal_presence_peak{7, 0xFFFF};  // stale
    ASSERT_EQ(sape_device_update_signal_presence_subsample__control(r.dev), VEL_ERR_SUCCESS);
    EXPECT_EQ(b->tx_peaks_control[0].encoding, 32);
    EXPECT_EQ(b->tx_peaks_control[0].peak, 1000u);
    EXPECT_EQ(b->tx_peaks_control[1].peak, 5u);
    EXPECT_EQ(b->rx_peaks_control[0].peak, 0x80000000u);
    EXPECT_EQ(b->rx_peaks_control[3].encoding, 32);
    EXPECT_EQ(b->rx_peaks_control[3].peak, 0u);
}

}  // namespace

// --- With a real processing thread (also run under ThreadSanitizer) --------------------

TEST(StressControlStep, KeepalivesAndTransfersAgainstARunningProcessingThread) {
    Rig a;
    Rig b;
    for (Rig* r : {&a, &b}) {
        r->settings.tx_keepalives_on_control = 1;
        r->settings.rx_keepalives_on_control = 1;
        r->make(loopback_index(), htonl(INADDR_LOOPBACK));
    }
    RxConfig rx(inet("127.0.0.1", 0), {0, 1}, 480);
    ASSERT_EQ(b.configure_rx(0, &rx.c), VEL_ERR_SUCCESS);
    TxConfig tx(inet("127.0.0.1", port_of(sape_device_get_rxflow_socket(b.dev, 0, 0))), {0, 1}, 16);
    ASSERT_EQ(a.configure_tx(0, &tx.c), VEL_ERR_SUCCESS);

    // One thread owns both devices' flows and steps them at whatever time
    // the control side last published; it also takes every transfer.
    std::atomic<uint64_t> clock{0};
    // No simulated time has this value, so the first wait, for time 0, cannot pass before the
    // thread has really stepped.
    std::atomic<uint64_t> stepped{UINT64_MAX};  // the last time both devices were stepped at
    std::atomic<bool> stop{false};
    std::thread processing([&] {
        while (!stop.load(std::memory_order_acquire)) {
            // Read once per round, so both devices step at the same time and stepped reports
            // exactly that time.
            const uint64_t at = clock.load(std::memory_order_acquire);
            const sape_step_time t = step_at(at);
            sape_device_notify__processing(a.thread, &t, 1, 1);
            sape_device_notify__processing(b.thread, &t, 1, 1);
            // Stored after both devices have stepped. The release pairs with the acquire in the
            // waiting loop, so the control side sees the effects of those steps.
            stepped.store(at, std::memory_order_release);
            std::this_thread::yield();
        }
    });
    // A failed ASSERT leaves the test early, and destroying a joinable thread would end the
    // process. Being declared after the thread and the rigs, this object is destroyed first, so
    // the thread has finished before the devices go away.
    struct Join {
        std::atomic<bool>& stop;
        std::thread& thread;
        ~Join() {
            stop.store(true, std::memory_order_release);
            thread.join();
        }
    } join{stop, processing};

    uint32_t transfers = 0;
    for (uint64_t at = 0; at <= 3 * kRate; at += 240) {
        clock.store(at, std::memory_order_release);
        // The processing thread goes on stepping while the control steps
        // run; waiting for its first step at this time only keeps the
        // simulated clock from outrunning it.
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // The deadline is in real time and turns a stalled thread into a failure instead of an
        // endless wait.
        while (stepped.load(std::memory_order_acquire) != at) {
            ASSERT_LT(std::chrono::steady_clock::now(), limit) << "processing thread stalled";
            std::this_thread::yield();
        }
        const sape_step_time t = step_at(at);
        uint32_t updated = 0;
        ASSERT_EQ(sape_device_notify__control(b.dev, &t, nullptr), VEL_ERR_SUCCESS);
        ASSERT_EQ(sape_device_notify__control(a.dev, &t, &updated), VEL_ERR_SUCCESS);
        transfers += updated;
    }
    EXPECT_EQ(transfers, 4u) << "one per second: 1000, 1001, 1002, 1003";
    const uint32_t sent = sape_rx(b.dev->base.rxflows[0])->net[0].keepalives_sent;
    EXPECT_GE(sent, 8u);
    // Allows for one keepalive that was sent but not yet counted when the loop ended.
    EXPECT_GE(sape_tx(a.dev->base.txflows[0])->net[0].keepalives_received.load(), sent - 1);
    EXPECT_EQ(zaz_txflow_status_on_network(a.dev->base.txflows[0], 0), ZAZ_FLOW_STATUS_ACTIVE);
}
