// Interface statistics: interfaces learnt from the control-and-monitoring
// component's networks (the fake server reports them), counters from a
// scripted listing or from the real loopback interface.
#include <gtest/gtest.h>

#include <net/if.h>

#include <chrono>
#include <memory>
#include <vector>

#include "talvern/management/if_stats.h"
#include "talvern/management/tests/halvex_fixture.h"
#include "test_support/ts_halvex_fixtures.h"
#include "test_support/ts_udp_peer.h"

namespace {

using namespace std::chrono_literals;
using Talvern::Management::Components;
using Talvern::Management::IfCounters;
using Talvern::Management::IfCounterSource;
using Talvern::Management::IfStats;
namespace fx = halvex_fixtures;

// What the scripted listing answers; the test changes it between samples.
struct Script {
    // Zero is success for both results; a test sets a negative value to make that step of a sample
    // fail.
    int requestResult = 0;
    int receiveResult = 0;
    std::vector<IfCounters> listing;
    // The clock in milliseconds that the source reports. It moves just when a test sets it, which
    // makes the expected rates exact.
    uint64_t now = 0;
};

class ScriptedCounters : public IfCounterSource {
  public:
    // The script is shared because the source itself is moved into IfStats, out of the test's
    // reach. The test keeps its own pointer and goes on changing the answers through it.
    explicit ScriptedCounters(std::shared_ptr<Script> script) : script_(std::move(script)) {}
    int request() override { return script_->requestResult; }
    int receive() override {
        // The listing is copied here and not in interfaces(), so a change to the script shows
        // after the next receive(). A failed receive leaves an empty listing, not the one before.
        listing_ = script_->receiveResult == 0 ? script_->listing : std::vector<IfCounters>{};
        return script_->receiveResult;
    }
    const std::vector<IfCounters>& interfaces() const override { return listing_; }
    uint64_t nowMs() const override { return script_->now; }

  private:
    std::shared_ptr<Script> script_;
    std::vector<IfCounters> listing_;
};

// A connect response whose networks are the given interface indexes.
halvex_test::Wire connectWith(uint16_t seq, const std::vector<uint32_t>& indexes) {
    // Announces as many networks as there are indexes, then appends one record for each. The
    // running octet makes the records differ even when two have the same index, which the
    // duplicate test relies on.
    halvex_test::Wire w = fx::connect_response(0x1503, seq, static_cast<uint16_t>(indexes.size()), 0);
    uint8_t octet = 1;
    for (uint32_t index : indexes) {
        fx::network_record(w, index, true, octet++);
    }
    return w.ipc_size();
}

class IfStatsTest : public vek_test::HalvexFixture {
  protected:
    // The server reports these interfaces when the client connects.
    void serverReports(std::initializer_list<uint32_t> indexes) {
        // The responder runs long after this call has returned, when the array behind the
        // initializer list is gone, so it captures a vector of its own.
        std::vector<uint32_t> list(indexes);
        server_.responder = [list](halvex_test::FakeServer& s, const halvex_test::Received& r) {
            // Just the connect request gets a special answer. The rest must go to the standard
            // responder, or the client would not get through its registrations and become
            // connected.
            if (r.opcode != 0x0100) {
                halvex_test::FakeServer::standard(s, r);
                return;
            }
            s.send(connectWith(r.seq, list));
        };
    }

    // Call this before startAll() or startConnected(), so that the statistics component is in the
    // set when the set is initialised.
    void useScript() {
        stats_ = std::make_shared<IfStats>(runtime(), std::make_unique<ScriptedCounters>(script_));
        components_.add(stats_);
    }

    // Two interfaces, 10 and 11, with the given transmit bytes.
    static std::vector<IfCounters> listing(uint64_t tx10, uint64_t tx11) {
        return {{10, 0, tx10, 0, 0}, {11, 0, tx11, 0, 0}};
    }

    std::shared_ptr<Script> script_ = std::make_shared<Script>();
    std::shared_ptr<IfStats> stats_;
};

// The set holds no client component, from which IfStats learns its interfaces. The set's
// initialisation reports the failing component by its id.
TEST_F(IfStatsTest, WithoutTheClientComponentInitialiseFails) {
    Components alone;
    auto stats = std::make_shared<IfStats>(runtime(), std::make_unique<ScriptedCounters>(script_));
    alone.add(stats);
    std::string failed;
    EXPECT_EQ(alone.initialiseAll(&failed), VEL_ERR_INVALIDDATA);
    EXPECT_EQ(failed, "IfStats");
}

TEST_F(IfStatsTest, InterfacesComeFromTheFirstNetworksBlockAndCountChangesSwitchSampling) {
    serverReports({10, 11});
    useScript();
    script_->listing = listing(0, 0);
    // Started without waiting for the connection, so that the next lines can sample while no
    // networks are known yet.
    startAll();
    EXPECT_EQ(stats_->updateIfStats(), VEL_ERR_SYSTEM) << "no networks yet";
    EXPECT_TRUE(stats_->getIfStats().empty());

    ASSERT_TRUE(stepUntil([&] { return client_->getConnected(); }));
    ASSERT_EQ(stats_->getIfStats().size(), 2u);
    EXPECT_TRUE(log_.has(VEL_LOGLEVEL_NOTICE, "addInterfaces: Preparing IfStats at index[10]"));
    EXPECT_TRUE(log_.has(VEL_LOGLEVEL_NOTICE, "addInterfaces: Preparing IfStats at index[11]"));
    // First sample of the pair: at 1000 ms the counters stand at 100 and 200. One second later
    // they are at 1100 and 400, which gives 1000 and 200 bytes a second.
    script_->now = 1000;
    script_->listing = listing(100, 200);
    ASSERT_EQ(stats_->updateIfStats(), VEL_ERR_SUCCESS);
    script_->now = 2000;
    script_->listing = listing(1100, 400);
    ASSERT_EQ(stats_->updateIfStats(), VEL_ERR_SUCCESS);
    EXPECT_EQ(stats_->getIfStats()[0]->tx_rate, 1000u) << "block order: interface 10 first";
    EXPECT_EQ(stats_->getIfStats()[1]->tx_rate, 200u);

    // One interface: sampling stops.
    server_.send(fx::networks_changed(0x1503, 1));
    ASSERT_TRUE(stepUntil([&] { return client_->getNetworks().count == 1; }));
    // The listing still holds both interfaces; the changed count alone makes the sample fail.
    EXPECT_EQ(stats_->updateIfStats(), VEL_ERR_SYSTEM);
    EXPECT_TRUE(log_.has(VEL_LOGLEVEL_NOTICE,
                         "addInterfaces: Number of interfaces is changed from [2] to [1], IfStats "
                         "doesn't support this"));
    // Two again: sampling goes on with the first mapping.
    server_.send(fx::networks_changed(0x1503, 2, 50));
    ASSERT_TRUE(stepUntil([&] { return client_->getNetworks().count == 2; }));
    script_->now = 3000;
    EXPECT_EQ(stats_->updateIfStats(), VEL_ERR_SUCCESS);
    EXPECT_EQ(stats_->getIfStats().size(), 2u);
    EXPECT_TRUE(stats_->getExtendedIfStats().empty());
    // Two log lines are one for each interface of the first block. A new mapping after the count
    // came back to 2 would have raised the number.
    EXPECT_EQ(log_.count("Preparing IfStats"), 2u) << "mapped once";
}

// The script sets receive bytes to half the transmit bytes, so each expected receive rate is half
// the transmit rate. The steps build on each other: each one measures from the counters and the
// time the step before it left behind, so their order matters.
TEST_F(IfStatsTest, RatesAreGrowthPerSecondAndErrorsTheLowWords) {
    serverReports({10, 11});
    useScript();
    startConnected();
    struct Step {
        uint64_t now;
        uint64_t tx10;
        uint32_t rate10;
    };
    // The third step has no elapsed time, and its rate is 0 instead of a division by zero. Its
    // counter still becomes the new base: the last step's 40000 is (260000 - 250000) * 1000 / 250.
    // Measured from the older 125000 it would be 540000.
    const Step steps[] = {
        {1000, 0, 0},                // the first sample measures from the epoch
        {2000, 125000, 125000},      // 1000 ms apart, 125,000 bytes more
        {2000, 250000, 0},           // the same millisecond: 0
        {2250, 260000, 40000},       // 10,000 bytes in 250 ms
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.now);
        script_->now = s.now;
        script_->listing = listing(s.tx10, 0);
        script_->listing[0].rxBytes = s.tx10 / 2;
        // Just the low 32 bits of the error counts are published, so 0x100000007 comes out as 7.
        // They are totals, not rates: they stay the same in each step, whatever time has passed.
        script_->listing[0].txErrors = 0x100000007u;
        script_->listing[0].rxErrors = 9;
        ASSERT_EQ(stats_->updateIfStats(), VEL_ERR_SUCCESS);
        EXPECT_EQ(stats_->getIfStats()[0]->tx_rate, s.rate10);
        EXPECT_EQ(stats_->getIfStats()[0]->rx_rate, s.rate10 / 2);
        EXPECT_EQ(stats_->getIfStats()[0]->tx_errors, 7u);
        EXPECT_EQ(stats_->getIfStats()[0]->rx_errors, 9u);
    }
}

// Covers the two ends of the rate's range. A plain unsigned subtraction of 5000000 from 700 would
// wrap to a huge growth, and 5,000,000,000 bytes a second do not fit the 32-bit field.
TEST_F(IfStatsTest, ACounterThatWentBackGivesNoRateAndRatesStopAtThirtyTwoBits) {
    serverReports({10, 11});
    useScript();
    startConnected();
    struct Step {
        const char* what;
        uint64_t now;
        uint64_t tx10;
        uint32_t rate10;
    };
    // The sample after the reset gives 0 but is kept as the base, so the next one is 1700 - 700 =
    // 1000 over one second. In the last step the rate stops at UINT32_MAX, 4294967295, instead of
    // losing its high bits.
    const Step steps[] = {
        {"the first sample", 1000, 0, 0},
        {"a second's growth", 2000, 5000000, 5000000},
        {"the counter was reset", 3000, 700, 0},
        {"growth from the reset value", 4000, 1700, 1000},
        {"more than 32 bits a second", 5000, 1700 + 5000000000u, UINT32_MAX},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        script_->now = s.now;
        script_->listing = listing(s.tx10, 0);
        ASSERT_EQ(stats_->updateIfStats(), VEL_ERR_SUCCESS);
        EXPECT_EQ(stats_->getIfStats()[0]->tx_rate, s.rate10);
    }
}

// The number in brackets tells the steps apart: 1 is request(), 2 is receive(). The log prints the
// result as an unsigned 32-bit value, so -1 reads 4294967295 and -2 reads 4294967294. A line is
// written when a step's result changes, not for each sample.
TEST_F(IfStatsTest, AListingFailureIsLoggedOnceAndItsRecoveryOnce) {
    serverReports({10, 11});
    useScript();
    startConnected();
    script_->now = 1000;
    script_->listing = listing(0, 0);
    ASSERT_EQ(stats_->updateIfStats(), VEL_ERR_SUCCESS);
    script_->now = 2000;
    script_->listing = listing(1000, 0);
    ASSERT_EQ(stats_->updateIfStats(), VEL_ERR_SUCCESS);
    // A rate other than 0 is set up first, so that the 0 after the failure below proves that it
    // was cleared.
    ASSERT_EQ(stats_->getIfStats()[0]->tx_rate, 1000u);

    const char* kAskFailed =
        "updateIfStats: Fail to call sysctl for interface statistics [1], return val [4294967295]";
    script_->requestResult = -1;
    // Three failing samples with the same result, for a single log line.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(stats_->updateIfStats(), VEL_ERR_SYSTEM);
    }
    EXPECT_EQ(log_.count(kAskFailed), 1u);
    EXPECT_EQ(stats_->getIfStats()[0]->tx_rate, 0u) << "a failed sample leaves the rates at 0";
    script_->requestResult = -2;
    EXPECT_EQ(stats_->updateIfStats(), VEL_ERR_SYSTEM);
    EXPECT_EQ(log_.count("return val [4294967294]"), 1u) << "another value is logged again";
    script_->requestResult = 0;
    EXPECT_EQ(stats_->updateIfStats(), VEL_ERR_SUCCESS);
    EXPECT_EQ(log_.count("updateIfStats: sysctl [1] is now back to normal"), 1u);
    // A second good sample adds no further line, since the return to normal was already reported.
    EXPECT_EQ(stats_->updateIfStats(), VEL_ERR_SUCCESS);
    EXPECT_EQ(log_.count("back to normal"), 1u);

    // The request succeeds again, so this failure belongs to the second step and gets its own
    // error and recovery lines.
    script_->receiveResult = -1;
    EXPECT_EQ(stats_->updateIfStats(), VEL_ERR_SYSTEM);
    EXPECT_EQ(stats_->updateIfStats(), VEL_ERR_SYSTEM);
    EXPECT_EQ(log_.count("Fail to call sysctl for interface statistics [2], return val [4294967295]"), 1u);
    EXPECT_TRUE(log_.has(VEL_LOGLEVEL_ERROR, "[2], return val"));
    script_->receiveResult = 0;
    EXPECT_EQ(stats_->updateIfStats(), VEL_ERR_SUCCESS);
    EXPECT_EQ(log_.count("updateIfStats: sysctl [2] is now back to normal"), 1u);
}

// In contrast to a failed listing, a listing that lacks the interfaces is logged anew with each
// sample. Both 10 and 11 are missing, yet a sample adds one line: two samples give 2, and the
// empty listing after them gives 3.
TEST_F(IfStatsTest, AListingWithoutTheInterfacesIsNotFoundEverySample) {
    serverReports({10, 11});
    useScript();
    startConnected();
    script_->listing = {{3, 5, 5, 0, 0}};
    for (int i = 0; i < 2; ++i) {
        script_->now = 1000 + 1000 * i;
        EXPECT_EQ(stats_->updateIfStats(), VEL_ERR_SYSTEM);
    }
    EXPECT_EQ(log_.count("updateIfStats: Fail to find interface"), 2u);
    EXPECT_EQ(stats_->getIfStats()[0]->tx_rate, 0u);
    script_->listing.clear();
    EXPECT_EQ(stats_->updateIfStats(), VEL_ERR_SYSTEM) << "an empty listing alike";
    EXPECT_EQ(log_.count("Fail to find interface"), 3u);
}

// Two networks with index 10 cannot both be mapped. The block counts as failed as a whole:
// sampling stays off although the listing does hold interface 10.
TEST_F(IfStatsTest, ADuplicateIndexInTheFirstBlockKeepsSamplingOff) {
    serverReports({10, 10});
    useScript();
    script_->listing = listing(0, 0);
    startConnected();
    EXPECT_TRUE(log_.has(VEL_LOGLEVEL_ERROR, "addInterfaces: Failed to insert for interface at index[10]"));
    EXPECT_EQ(stats_->updateIfStats(), VEL_ERR_SYSTEM);
}

TEST_F(IfStatsTest, TrafficOverTheRealLoopbackGivesAPositiveRate) {
    // The fake server's standard answer reports the loopback interface.
    stats_ = std::make_shared<IfStats>(runtime());
    components_.add(stats_);
    startConnected();
    // A single interface is sampled as well, as long as the first block had just one. What stops
    // sampling is a count that differs from the first.
    ASSERT_EQ(stats_->getIfStats().size(), 1u);
    ASSERT_EQ(stats_->updateIfStats(), VEL_ERR_SUCCESS);
    // Taken after the first sample, so that waiting 2 ms from here puts the second sample at a
    // later millisecond. Within the same millisecond the rates would be 0.
    const auto first = std::chrono::system_clock::now();

    vek_test::UdpPeer sender;
    vek_test::UdpPeer receiver;
    const vek_test::Bytes payload(1000, 0x5a);
    // Sends 50,000 payload bytes over loopback. Each datagram is received before the next is sent,
    // so the traffic has passed in both directions when the second sample is taken.
    for (int i = 0; i < 50; ++i) {
        sender.send_to(receiver.port(), payload);
        ASSERT_EQ(receiver.receive().size(), payload.size());
    }
    // Rates need the clock to have moved a millisecond at least.
    ASSERT_TRUE(vek_test::wait_until([&] { return std::chrono::system_clock::now() - first >= 2ms; }, 1000ms));
    ASSERT_EQ(stats_->updateIfStats(), VEL_ERR_SUCCESS);
    EXPECT_GT(stats_->getIfStats()[0]->tx_rate, 0u);
    EXPECT_GT(stats_->getIfStats()[0]->rx_rate, 0u);
}

}  // namespace
