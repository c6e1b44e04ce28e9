/*
 * Drives the Zaz facade end to end over loopback, checking its return codes, getters and
 * datagrams. A fixture builds the environments and a base configuration; tests alter that or a
 * copy of it, construct a Zaz from it and call initialise with a list of thread records. The last
 * test also plays two network peers, sending rate requests to the facade's VEVA port and pumping
 * the event loop by hand until a response arrives. The environments must outlive each Zaz, which
 * holds because test locals are destroyed before TearDown runs.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/vel_event_loop.h"
#include "platform/vel_event_loop.h"
#include "platform/vel_socket.h"
#include "talvern/zaz/zaz.h"
#include "test_support/ts_bytes.h"

using Talvern::Zaz;

namespace {

// The facade under test gets env_, the one environment that owns an event loop. The other three
// own only a log, which the thread records point into.
class Facade : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(vel_env_new(VEL_ENV_OWNS_LOG | VEL_ENV_OWNS_EVENT_LOOP, &env_), VEL_ERR_SUCCESS);
        vel_log_set_all_thresholds(env_->log, VEL_LOGLEVEL_NONE);
        for (auto& t : threadEnvs_) {
            ASSERT_EQ(vel_env_new(VEL_ENV_OWNS_LOG, &t), VEL_ERR_SUCCESS);
        }
        config_.localBuffers = 1;
        config_.timingMode = 0;
        config_.watchInterfaces = 0;
        // Port 0 lets the system pick a free port, so a test must ask getVevaPort for the real
        // one.
        vel_sockaddr_init_loopback(&config_.vevaAddress, VEL_AF_INET, 0);
        vel_interface_identifier_t lo{};
        // The flag marks the name as the part of the identifier that is filled in; the rest stays
        // zero.
        lo.flags = VEL_INTERFACE_IDENTIFIER_NAME_VALID;
        std::strcpy(lo.name, "lo");
        config_.interfaces = {lo};
    }
    void TearDown() override {
        for (auto* t : threadEnvs_) {
            vel_env_delete(t);
        }
        vel_env_delete(env_);
    }
    std::vector<Zaz::ProcessingThreadConfig> threads(size_t n) {
        std::vector<Zaz::ProcessingThreadConfig> list(n);
        // The modulo keeps the index inside the three thread environments. Up to three records get
        // a log each; a fourth would share the first one.
        for (size_t i = 0; i < n; ++i) {
            list[i].log = threadEnvs_[i % 3]->log;
        }
        return list;
    }

    vel_env* env_ = nullptr;
    vel_env* threadEnvs_[3] = {};
    Zaz::Config config_;
};

TEST_F(Facade, AcceptsOneOrTwoProcessingThreadsOnly) {
    struct Case {
        size_t threads;
        vel_error_t result;
    };
    // 0 and 3 sit just outside the accepted range of 1 to 2.
    for (const Case tc : {Case{0, VEL_ERR_NOTSUPPORTED}, Case{1, VEL_ERR_SUCCESS},
                          Case{2, VEL_ERR_SUCCESS}, Case{3, VEL_ERR_NOTSUPPORTED}}) {
        Zaz zaz(config_, env_);
        EXPECT_EQ(zaz.initialise(threads(tc.threads)), tc.result) << tc.threads;
        if (tc.result == VEL_ERR_SUCCESS) {
            EXPECT_EQ(zaz.getSamplerate(), 48000u);
            EXPECT_NE(zaz.getVevaPort(), 0);
            // At 48000 samples per second this is one second of audio, which is why 1001 ms of
            // latency is refused further down.
            EXPECT_EQ(zaz.getSamplesPerBuffer(), 48000u);
            EXPECT_EQ(zaz.getBytesPerSample(), 4u);
            // Channels count from 0, so with two activated channels index 1 is the last valid one
            // and index 2 yields null.
            EXPECT_NE(zaz.getTxChannelBufferInt32(1), nullptr);
            EXPECT_EQ(zaz.getTxChannelBufferInt32(2), nullptr);
            EXPECT_EQ(zaz.getActivatedNumTxChannels(), 2u);
        }
        zaz.terminate();
        zaz.terminate();  // twice releases nothing twice
        // These hold after a refused initialise as well as after a successful one.
        EXPECT_EQ(zaz.getSamplerate(), 0u);
        EXPECT_EQ(zaz.getVevaPort(), 0);
    }
}

TEST_F(Facade, AFailedStepTakesDownWhatTheEarlierStepsMade) {
    // The VEVA port is taken, so the server's step fails after the device and
    // its threads' records were made; they go, and a second try succeeds.
    vel_socket_t taken = VEL_SOCKET_INVALID;
    vel_sockaddr any{};
    vel_sockaddr_init_loopback(&any, VEL_AF_INET, 0);
    ASSERT_EQ(vel_socket_bind_datagram(&taken, &any), VEL_ERR_SUCCESS);
    // The bind asked for port 0, so the port to collide with is only known by reading it back from
    // the socket.
    vel_sockaddr bound{};
    ASSERT_EQ(vel_socket_get_name(taken, &bound), VEL_ERR_SUCCESS);
    Zaz::Config config = config_;
    config.vevaAddress = bound;
    Zaz zaz(config, env_);
    EXPECT_EQ(zaz.initialise(threads(2)), VEL_ERR_ADDRINUSE);
    EXPECT_EQ(zaz.getSamplerate(), 0u);
    EXPECT_EQ(zaz.getVevaPort(), 0);
    // Frees the port, so the same object with the same configuration can now succeed.
    vel_socket_close(&taken);
    EXPECT_EQ(zaz.initialise(threads(2)), VEL_ERR_SUCCESS);
    EXPECT_EQ(zaz.getVevaPort(), vel_sockaddr_port(&bound));
}

TEST_F(Facade, RefusesWhatCannotBeServed) {
    struct Case {
        const char* what;
        // A plain function pointer is enough because the lambdas capture nothing.
        void (*change)(Zaz::Config&);
        vel_error_t result;
    };
    const Case cases[] = {
        {"five available encodings",
         [](Zaz::Config& c) {
             c.encodings = {8, 24, 0x1301};
         },
         VEL_ERR_NOTSUPPORTED},
        {"four available encodings",
         [](Zaz::Config& c) {
             c.encodings = {32, 24, 16, 0x1301};
         },
         VEL_ERR_SUCCESS},
        {"no encoding", [](Zaz::Config& c) { c.encodings.clear(); }, VEL_ERR_INVALIDSTATE},
        {"an encoding that is no depth", [](Zaz::Config& c) { c.encodings = {70}; },
         VEL_ERR_NOTSUPPORTED},
        {"a latency beyond the buffer", [](Zaz::Config& c) { c.rxLatencyMaxMs = 1001; },
         VEL_ERR_INVALIDPARAMETER},
        {"too few per-channel encodings",
         [](Zaz::Config& c) {
             // One entry for two transmit channels is refused; a per-channel list needs an entry
             // for each channel, as the next case has.
             c.txChannelEncodings = {24};
             c.rxChannelEncodings = {24, 24};
         },
         VEL_ERR_INVALIDDATA},
        {"per-channel encodings",
         [](Zaz::Config& c) {
             c.txChannelEncodings = {24, 16};
             c.rxChannelEncodings = {24, 24};
         },
         VEL_ERR_SUCCESS},
        {"a silence delay that does not fit",
         [](Zaz::Config& c) {
             // 990 + 20 = 1010 ms, more than the one-second buffer holds.
             c.rxLatencyMaxMs = 990;
             c.silenceDelayMs = 20;
         },
         VEL_ERR_INVALIDPARAMETER},
        {"per-rate limits",
         [](Zaz::Config& c) {
             c.sampleRates = {44100, 48000};
             // Only 48000 has an entry; 44100 is offered without one, and that is accepted.
             c.srateLimits = {Talvern::PerSamplerateLimits{48000, 1, 1, 0, 0, 0, 0}};
         },
         VEL_ERR_SUCCESS},
    };
    for (const auto& tc : cases) {
        // Each case changes a fresh copy, so no change carries over into the next.
        Zaz::Config config = config_;
        tc.change(config);
        Zaz zaz(config, env_);
        EXPECT_EQ(zaz.initialise(threads(1)), tc.result) << tc.what;
    }
}

TEST_F(Facade, PerRateLimitsNarrowTheActivatedChannels) {
    config_.txChannels = 4;
    config_.rxChannels = 4;
    // The limits 2 and 3 differ from each other and from the configured 4, so swapped directions
    // or an ignored limit would show.
    config_.srateLimits = {Talvern::PerSamplerateLimits{48000, 2, 3, 0, 0, 0, 0}};
    Zaz zaz(config_, env_);
    ASSERT_EQ(zaz.initialise(threads(2)), VEL_ERR_SUCCESS);
    EXPECT_EQ(zaz.getActivatedNumTxChannels(), 2u);
    EXPECT_EQ(zaz.getActivatedNumRxChannels(), 3u);
}

// A UDP socket on 127.0.0.1 that stands in for a peer of the facade.
class Peer {
  public:
    Peer() {
        vel_sockaddr a{};
        vel_sockaddr_init_loopback(&a, VEL_AF_INET, 0);
        // EXPECT, because the ASSERT macros return from the function and cannot be used in a
        // constructor.
        EXPECT_EQ(vel_socket_bind_datagram(&fd_, &a), VEL_ERR_SUCCESS);
        // Without this, take would hang when nothing has been sent, which is a result the tests
        // rely on seeing.
        vel_socket_set_blocking(fd_, 0);
        vel_socket_get_name(fd_, &address_);
    }
    ~Peer() { vel_socket_close(&fd_); }
    const vel_sockaddr& address() const { return address_; }
    // One datagram waiting now, or an empty vector.
    std::vector<uint8_t> take() {
        uint8_t b[1500];
        // Goes in as the buffer's capacity and comes back as the number of bytes received.
        size_t n = sizeof b;
        vel_sockaddr from{};
        if (vel_socket_recvfrom(fd_, b, &n, &from) != VEL_ERR_SUCCESS) {
            return {};
        }
        return std::vector<uint8_t>(b, b + n);
    }
    void sendTo(uint16_t port, const std::vector<uint8_t>& bytes) {
        vel_sockaddr to{};
        vel_sockaddr_init_loopback(&to, VEL_AF_INET, port);
        size_t n = bytes.size();
        EXPECT_EQ(vel_socket_sendto(fd_, bytes.data(), &n, &to), VEL_ERR_SUCCESS);
    }

  private:
    vel_socket_t fd_ = VEL_SOCKET_INVALID;
    vel_sockaddr address_{};
};

// SET_SRATE: head (protocol 0x0102, length 16, sequence 1, opcode 0x0180,
// status 0), mode 2 (dynamic), the rate (u32).
std::vector<uint8_t> setSrate(uint32_t rate) {
    // The hex part is 12 bytes and the rate 4, which gives the 16 in the length field.
    return vek_test::hex("0102 0010 0001 0180 0000 0002") + vek_test::be32({rate});
}

TEST_F(Facade, TellsTheClockBridgeOnlyOfARateThatChanged) {
    Peer bridge;
    config_.clockBridge = 1;
    config_.sampleRateServerAddress = bridge.address();
    config_.sampleRates = {44100, 48000};
    Zaz zaz(config_, env_);
    ASSERT_EQ(zaz.initialise(threads(1)), VEL_ERR_SUCCESS);
    Peer controller;
    // The rows share one facade and run in order: the first must leave 48000 in force for the
    // second to repeat it, and the third then really changes the rate.
    struct Case {
        const char* what;
        uint32_t rate;
        uint16_t status;
        bool toldBridge;
        uint32_t rateAfter;
    } cases[] = {
        {"a rate the device does not offer", 96000, 0x030D, false, 48000},
        {"the rate in force", 48000, 0x0001, false, 48000},
        {"another offered rate", 44100, 0x0001, true, 44100},
    };
    for (const Case& c : cases) {
        controller.sendTo(zaz.getVevaPort(), setSrate(c.rate));
        std::vector<uint8_t> response;
        // The facade answers while the loop is being processed, so each pass runs it once and then
        // looks for a response. The bound of 100 passes turns a missing answer into a failure, not
        // a hang.
        for (int pass = 0; pass < 100 && response.empty(); ++pass) {
            const vel_utime wait{0, 20000};
            vel_event_loop_process(env_->event_loop, &wait, nullptr);
            response = controller.take();
        }
        // Must stop the test here, since bytes 8 and 9 are read next.
        ASSERT_GE(response.size(), 10u) << c.what;
        // The status is big-endian: bytes 03 and 0D give 0x030D.
        EXPECT_EQ((response[8] << 8) | response[9], c.status) << c.what;
        EXPECT_EQ(zaz.getSamplerate(), c.rateAfter) << c.what;
        // The message goes out within the request's own handling, so one
        // that is not waiting now was never sent.
        const std::vector<uint8_t> told = bridge.take();
        EXPECT_EQ(!told.empty(), c.toldBridge) << c.what;
        if (!told.empty()) {
            // Guards the read of bytes 12 to 15 below.
            ASSERT_EQ(told.size(), 16u);
            uint32_t announced = 0;
            // The rate is compared in host byte order, unlike the big-endian rate in the request;
            // memcpy also avoids a misaligned read.
            std::memcpy(&announced, told.data() + 12, 4);
            EXPECT_EQ(announced, c.rate) << c.what;
        }
    }
}

}  // namespace
