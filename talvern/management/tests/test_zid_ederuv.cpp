// The engine control client against a scripted peer (a thread that answers
// each request the way a test says, from the engine's port or from
// another one) and against the real engine.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "talvern/management/process_executor.h"
#include "talvern/management/rar_ovavar.h"
#include "talvern/management/tests/runtime_fixture.h"
#include "talvern/management/tests/scripted_engine.h"
#include "talvern/management/zid_ederuv.h"
#include "talvern/management/tests/test_programs.h"
#include "test_support/ts_bytes.h"
#include "test_support/ts_udp_peer.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Talvern::Management::Components;
using Talvern::Management::IZidEderuv;
using Talvern::Management::ZidEderuv;
using vek_test::be16;
using vek_test::be32;
using vek_test::Bytes;
using vek_test::hex;
using vek_test::Answer;
using vek_test::opcodeOf;
using vek_test::reply;
using vek_test::ScriptedEngine;
using vek_test::sequenceOf;

// Each test gets one client, made before its body runs but initialised only through use(), once
// the port of a peer is known. The destructor ends it, so a test never terminates the client
// itself.
class ZidEderuvTest : public vek_test::RuntimeFixture {
  protected:
    void use(ScriptedEngine& engine) { use(engine.port()); }
    // The port is set before the client is initialised. The assertion returns from this helper
    // alone, so after a failed initialisation the test body still goes on, with the failure
    // recorded.
    void use(uint16_t port) {
        client_->setPort(port);
        Components set;
        set.add(client_);
        ASSERT_EQ(set.initialiseAll(), VEL_ERR_SUCCESS);
    }
    // This body runs before the members and the base are destroyed, so the client is terminated
    // while the fixture whose runtime it was built with still exists.
    ~ZidEderuvTest() override { client_->terminate(); }

    // A scripted peer answers from a thread of its own, which a loaded
    // machine may not run within the 110 ms budget: the tests whose peer
    // answers give it more, the tests of the budget itself set it back.
    std::shared_ptr<ZidEderuv> client_ = [this] {
        // The base class is constructed before this initialiser runs, so runtime() can already be
        // used here.
        auto c = std::make_shared<ZidEderuv>(runtime());
        // The value is in microseconds: 5000000 is 5 s, against the client's own 110 ms.
        c->setReplyTimeout(5000000);
        return c;
    }();
};

// --- Requests -------------------------------------------------------------------------------

TEST_F(ZidEderuvTest, EveryQuerySendsItsRequestLayoutWithARisingSequence) {
    // An empty list of answers means the peer records the request and sends nothing back, so the
    // client has to run out its budget on each query.
    ScriptedEngine engine([](const Bytes&) { return std::vector<Answer>{}; });
    EXPECT_EQ(client_->getPort(), 0) << "no port before setPort";
    // Puts back the client's own budget. With the fixture's 5 s the nine unanswered queries would
    // take 45 s, and the upper bound on the timed one would fail.
    client_->setReplyTimeout(ZidEderuv::kReplyTimeoutUs);
    use(engine);
    // Reading the next number does not use it up: it is 0 here, and the first request below still
    // carries 0000.
    EXPECT_EQ(client_->nextSequence(), 0);
    uint32_t values[4];
    uint16_t count = 4;
    uint8_t tx[4], rx[4];
    uint16_t txCount = 4, rxCount = 4;
    uint32_t value = 0;
    pelix_timer_stat_t records[4];
    std::vector<uint16_t> lost;
    std::vector<IZidEderuv::DetailedLatency> latencies;
    // No answers: each query times out after its 110 ms.
    EXPECT_EQ(client_->getRxFlowEarlyPacketsRaw(values, &count), VEL_ERR_TIMEDOUT);
    // count is not set again between the calls. A timeout leaves it at 4, which the check after
    // the last query relies on.
    EXPECT_EQ(client_->getRxFlowLatePacketsRaw(values, &count), VEL_ERR_TIMEDOUT);
    EXPECT_EQ(client_->getRxFlowOutOfOrderPacketsRaw(values, &count), VEL_ERR_TIMEDOUT);
    EXPECT_EQ(client_->getRxFlowMaxLatenciesRaw(values, &count), VEL_ERR_TIMEDOUT);
    EXPECT_EQ(client_->getRxFlowMaxIntervalsRaw(values, &count), VEL_ERR_TIMEDOUT);
    EXPECT_EQ(client_->getSignalPresence(tx, &txCount, rx, &rxCount), VEL_ERR_TIMEDOUT);
    EXPECT_EQ(client_->getTimerStats(&value, records, &count), VEL_ERR_TIMEDOUT);
    // The four bytes of the two selectors all differ, so a swap of the selectors or of their byte
    // order would show in the recorded request.
    EXPECT_EQ(client_->getDetailedLostPackets(0x0102, 0x0304, lost), VEL_ERR_TIMEDOUT);
    const auto t0 = Clock::now();
    EXPECT_EQ(client_->getDetailedLatencies(5, 6, latencies), VEL_ERR_TIMEDOUT);
    const auto waited = Clock::now() - t0;
    // The lower bound sits 5 ms under the 110 ms budget to allow for timer rounding; the upper one
    // is wide because a loaded machine may wake the client late.
    EXPECT_GE(waited, 105ms);
    EXPECT_LT(waited, 1500ms) << "the budget is a tenth of a second, not seconds";
    EXPECT_EQ(count, 4) << "outputs untouched";

    // The peer records requests on its own thread, so the ninth may not be in the list yet when
    // the client gives up. Without this wait the indexing below could reach past the end.
    ASSERT_TRUE(vek_test::wait_until([&] { return engine.requests().size() == 9; }, 2000ms));
    const std::vector<Bytes> got = engine.requests();
    // protocol, length, sequence, opcode, status, then the arguments
    EXPECT_EQ(got[0], hex("0102 000c 0000 0510 0000  0000"));  // early packets, not cleared
    // The length field counts the whole datagram: 0x000c is 12, the ten bytes of the head and one
    // 16-bit argument.
    EXPECT_EQ(got[1], hex("0102 000c 0001 0511 0000  0000"));  // late packets
    EXPECT_EQ(got[2], hex("0102 000c 0002 0513 0000  0000"));  // out of order
    EXPECT_EQ(got[3], hex("0102 000c 0003 0520 0000  0001"));  // max latency, cleared
    EXPECT_EQ(got[4], hex("0102 000c 0004 0521 0000  0001"));  // max interval, cleared
    // A query without arguments is the head alone, five 16-bit fields, hence the length 0x000a,
    // which is 10.
    EXPECT_EQ(got[5], hex("0102 000a 0005 0580 0000"));        // signal presence
    EXPECT_EQ(got[6], hex("0102 000a 0006 0582 0000"));        // timers
    // Three 16-bit arguments follow the head here: 10 + 6 = 16, which is 0x0010.
    EXPECT_EQ(got[7], hex("0102 0010 0007 0530 0000  0000 0102 0304"));  // reserved, selectors
    EXPECT_EQ(got[8], hex("0102 0010 0008 0531 0000  0000 0005 0006"));
    // The requests carried 0 to 8. A query that times out uses up its number too, so a reply to it
    // that comes later cannot match the next one.
    EXPECT_EQ(client_->nextSequence(), 9);
}

// The outputs are checked before a sequence number is taken and before anything is sent, so a
// refused call leaves no gap in the numbering the engine sees.
TEST_F(ZidEderuvTest, ANullOutputSendsNothingAndUsesNoSequence) {
    ScriptedEngine engine([](const Bytes&) { return std::vector<Answer>{}; });
    use(engine);
    uint32_t values[1];
    uint16_t count = 1;
    uint8_t bytes[1];
    uint32_t value = 0;
    pelix_timer_stat_t records[1];
    EXPECT_EQ(client_->getRxFlowLatePacketsRaw(nullptr, &count), VEL_ERR_INVALIDPARAMETER);
    EXPECT_EQ(client_->getRxFlowLatePacketsRaw(values, nullptr), VEL_ERR_INVALIDPARAMETER);
    // One null among otherwise good outputs is enough: the transmit side is complete here and the
    // call is still refused as a whole.
    EXPECT_EQ(client_->getSignalPresence(bytes, &count, nullptr, &count), VEL_ERR_INVALIDPARAMETER);
    EXPECT_EQ(client_->getTimerStats(&value, records, nullptr), VEL_ERR_INVALIDPARAMETER);
    EXPECT_EQ(client_->getTimerStats(nullptr, records, &count), VEL_ERR_INVALIDPARAMETER);
    EXPECT_EQ(client_->nextSequence(), 0);
    EXPECT_TRUE(engine.requests().empty());
}

// --- Replies --------------------------------------------------------------------------------

TEST_F(ZidEderuvTest, ReceiveFlowValuesArriveRawAndTheReportedCountMayExceedTheRoom) {
    // The values start at byte 20 of the datagram, behind the ten-byte head and ten more bytes.
    // This reply is 10 + 10 + 12 = 32 bytes long, so it holds (32 - 20) / 4 = 3 values.
    ScriptedEngine engine([](const Bytes& q) {
        return std::vector<Answer>{{reply(q, 1, hex({
                                                    "0000 0000 0000 0000 0000",  // 10-19: timestamp
                                                    "00000001 00000203 0a0b0c0d",  // three values
                                                }))}};
    });
    use(engine);
    uint32_t values[2] = {0, 0};
    // Goes in as the room and comes out as the number reported. With room for 2 and 3 reported
    // only two values are written, so a caller must read no more than the smaller of the two
    // numbers.
    uint16_t count = 2;
    ASSERT_EQ(client_->getRxFlowEarlyPacketsRaw(values, &count), VEL_ERR_SUCCESS);
    EXPECT_EQ(count, 3) << "the number reported";
    EXPECT_EQ(values[0], htonl(1)) << "network order, as sent";
    EXPECT_EQ(values[1], htonl(0x203));
}

TEST_F(ZidEderuvTest, SixHundredValuesFillAFiveHundredTwelveRoom) {
    // Each value equals its own index, so a shifted copy would show. The datagram is 20 + 600 * 4
    // = 2420 bytes, and the client's receive buffer has to take all of it for the count to come
    // out as 600.
    ScriptedEngine engine([](const Bytes& q) {
        Bytes body(10, 0);
        for (uint32_t i = 0; i < 600; ++i) {
            body = body + be32({i});
        }
        return std::vector<Answer>{{reply(q, 1, body)}};
    });
    use(engine);
    // One element more than the room given to the client. The last one, at index 512, keeps its
    // marker unless the copy runs over.
    std::vector<uint32_t> values(513, 0xdeadbeef);
    uint16_t count = 512;
    ASSERT_EQ(client_->getRxFlowMaxLatenciesRaw(values.data(), &count), VEL_ERR_SUCCESS);
    EXPECT_EQ(count, 600);
    EXPECT_EQ(values[511], htonl(511));
    EXPECT_EQ(values[512], 0xdeadbeefu) << "nothing past the room";
}

// Two kinds of failure are told apart by the count: a reply whose status is a refusal leaves it
// alone, while one accepted by status but too short sets it to 0.
TEST_F(ZidEderuvTest, ShortAndRefusedRepliesTable) {
    struct Case {
        const char* name;
        uint16_t status;
        Bytes body;
        vel_error_t expected;
        // count goes in as 7, so 7 here means untouched and 0 means that the client wrote it.
        uint16_t countAfter;
    };
    // A reply needs 20 bytes before any value counts. In the last row 10 + 13 = 23 bytes leave 3
    // over, less than one 4-byte value, so the result is success with none. The row with status 4
    // has a body long enough for one value, which shows that the status decides before the body is
    // read.
    const Case cases[] = {
        {"exactly 20 bytes: no values", 1, Bytes(10, 0), VEL_ERR_SUCCESS, 0},
        {"19 bytes", 1, Bytes(9, 0), VEL_ERR_INVALIDDATA, 0},
        {"a head alone", 1, {}, VEL_ERR_INVALIDDATA, 0},
        {"not served (3)", 3, {}, VEL_ERR_SYSTEM, 7},
        {"malformed request (4)", 4, Bytes(14, 0), VEL_ERR_SYSTEM, 7},
        {"a trailing partial value is not one", 1, Bytes(13, 0), VEL_ERR_SUCCESS, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedEngine engine(
            [&](const Bytes& q) { return std::vector<Answer>{{reply(q, c.status, c.body)}}; });
        // Each row has a peer of its own on a new port, but the client is initialised only in the
        // first round. Later rounds just point it at the new port, which takes effect without
        // initialising it again.
        client_->setPort(engine.port());
        if (client_->getState() != Talvern::Management::Component::Initialised) {
            use(engine);
        }
        uint32_t values[2] = {0, 0};
        uint16_t count = 7;
        EXPECT_EQ(client_->getRxFlowOutOfOrderPacketsRaw(values, &count), c.expected);
        EXPECT_EQ(count, c.countAfter);
    }
}

TEST_F(ZidEderuvTest, SignalPresenceAndTimerStatistics) {
    // One peer serves both queries and picks the reply by opcode: signal presence for 0x0580,
    // timer statistics for anything else.
    ScriptedEngine engine([](const Bytes& q) {
        if (opcodeOf(q) == 0x0580) {
            return std::vector<Answer>{{reply(q, 1, hex({
                                                        "0000 00000001 00000002",  // 10-19
                                                        "0003 0002",  // tx and rx counts
                                                        "01 00 01",   // tx presence
                                                        "00 01",      // rx presence
                                                    }))}};
        }
        return std::vector<Answer>{{reply(q, 1, hex({
                                                    "0000 0000 0000 0000 0000",  // 10-19 zero
                                                    "0000bb80",   // 20: the device's value
                                                    "0002 0000",  // 24: two records
                                                    "0001 0001 00000010",  // control, gap, 16
                                                    "0002 0002 0000ffff",  // processing, duration
                                                }))}};
    });
    use(engine);
    // The transmit room of 2 is smaller than the 3 bytes the reply carries, while the receive room
    // is larger than needed.
    uint8_t tx[2] = {9, 9}, rx[8] = {};
    uint16_t txCount = 2, rxCount = 8;
    ASSERT_EQ(client_->getSignalPresence(tx, &txCount, rx, &rxCount), VEL_ERR_SUCCESS);
    EXPECT_EQ(txCount, 3);
    EXPECT_EQ(rxCount, 2);
    EXPECT_EQ(tx[0], 1);
    EXPECT_EQ(tx[1], 0);
    // The counts are at bytes 20 and 22 and the presence bytes start at 24, so receive begins at
    // 24 + 3 = 27. Had the client skipped only the 2 bytes it had room for, it would read byte 26
    // and find 1 here.
    EXPECT_EQ(rx[0], 0) << "receive bytes start behind all three transmit bytes";
    EXPECT_EQ(rx[1], 1);

    uint32_t value = 0;
    pelix_timer_stat_t records[4] = {};
    uint16_t count = 4;
    ASSERT_EQ(client_->getTimerStats(&value, records, &count), VEL_ERR_SUCCESS);
    // 0x0000bb80 is 48000: the timer reply is converted to host order, unlike the receive flow
    // counters, which stay as they were sent.
    EXPECT_EQ(value, 48000u);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(records[0].thread_kind, 1);
    EXPECT_EQ(records[0].statistic, 1);
    EXPECT_EQ(records[0].value, 16u);
    EXPECT_EQ(records[1].thread_kind, 2);
    EXPECT_EQ(records[1].value, 0xffffu);
}

TEST_F(ZidEderuvTest, CountsThatReachPastTheReplyAreRefused) {
    // Each reply has a good head and status and a count that promises more than the datagram
    // holds, so only a check of the count against the received length can refuse it.
    ScriptedEngine engine([](const Bytes& q) {
        if (opcodeOf(q) == 0x0580) {
            // Claims 5 transmit and 5 receive bytes, carries 4.
            return std::vector<Answer>{{reply(q, 1, Bytes(10, 0) + be16({5, 5}) + hex("01010101"))}};
        }
        if (opcodeOf(q) == 0x0582) {
            // Claims three records, carries one.
            return std::vector<Answer>{
                {reply(q, 1, Bytes(10, 0) + be32({0}) + be16({3, 0}) + hex("0001 0001 00000001"))}};
        }
        // Lost packets: 4 values at offset 20 in a 24-byte reply.
        return std::vector<Answer>{{reply(q, 1, hex("0000 0001 0002 0004 0014 00000000"))}};
    });
    use(engine);
    uint8_t tx[8], rx[8];
    uint16_t txCount = 8, rxCount = 8;
    EXPECT_EQ(client_->getSignalPresence(tx, &txCount, rx, &rxCount), VEL_ERR_INVALIDDATA);
    // Both counts are cleared although either side alone would fit: the presence bytes would end
    // at 24 + 5 + 5 = 34, and the reply is 28 bytes long.
    EXPECT_EQ(txCount, 0);
    EXPECT_EQ(rxCount, 0);
    uint32_t value = 7;
    pelix_timer_stat_t records[4];
    uint16_t count = 4;
    EXPECT_EQ(client_->getTimerStats(&value, records, &count), VEL_ERR_INVALIDDATA);
    // Three records of 8 bytes from byte 28 would end at 52, and the reply ends at 36.
    EXPECT_EQ(count, 0);
    std::vector<uint16_t> lost{42};
    // The reply echoes 1 and 2, the selectors asked for, so the refusal comes from the count
    // alone: 4 values of 2 bytes from offset 20 would end at 28, past the 24 bytes received.
    EXPECT_EQ(client_->getDetailedLostPackets(1, 2, lost), VEL_ERR_INVALIDDATA);
    EXPECT_EQ(lost, std::vector<uint16_t>{42}) << "left as it was";
}

TEST_F(ZidEderuvTest, TimerRecordsStopAtWhatOneMonitoringPacketHolds) {
    ScriptedEngine engine([](const Bytes& q) {
        // The statistic and the value of each record are its own index, so a record can be
        // recognised by where it lands.
        Bytes body = Bytes(10, 0) + be32({1}) + be16({300, 0});
        for (uint16_t i = 0; i < 300; ++i) {
            body = body + be16({1, i}) + be32({i});
        }
        return std::vector<Answer>{{reply(q, 1, body)}};
    });
    use(engine);
    static_assert(IZidEderuv::kMaxTimerStatRecords == 176);
    // Filled with 9 so that an untouched record can be told from a copied one: the record at index
    // 176 would hold 176 if the cap were passed.
    std::vector<pelix_timer_stat_t> records(375, pelix_timer_stat_t{9, 9, 9});
    uint16_t count = 375;  // what packet monitoring offers
    uint32_t value = 0;
    ASSERT_EQ(client_->getTimerStats(&value, records.data(), &count), VEL_ERR_SUCCESS);
    EXPECT_EQ(count, 176);
    EXPECT_EQ(records[175].statistic, 175);
    EXPECT_EQ(records[176].statistic, 9) << "nothing past the cap";
    // A smaller room is filled, and the count still says how many there are.
    count = 2;
    ASSERT_EQ(client_->getTimerStats(&value, records.data(), &count), VEL_ERR_SUCCESS);
    // Neither the room of 2 nor the 300 records sent: the count is what the reply reports, cut to
    // the cap, so here too it can exceed the room.
    EXPECT_EQ(count, 176);
}

TEST_F(ZidEderuvTest, DetailedRepliesEchoTheirSelectorsAtTheirOwnOffsets) {
    // The test thread writes this while the peer's thread reads it, hence the atomic. It is
    // declared before the engine so that it outlives the thread that uses it.
    std::atomic<bool> wrongEcho{false};
    ScriptedEngine engine([&](const Bytes& q) {
        const uint16_t first = wrongEcho ? 9 : 0x0102;
        if (opcodeOf(q) == 0x0530) {
            return std::vector<Answer>{{reply(q, 1, hex({
                                                        "0000",       // 10
                                                        "0000 0000",  // 12, 14: echoed below
                                                        "0002 0014",  // 16: two values at 20
                                                        "0007 ffff",  // the values
                                                    }))}};
        }
        // This reply is laid out two bytes earlier than the one for lost packets: the echo at 10
        // and 12, the count at 14, the offset of the values at 16. The count is in pairs, so one
        // entry takes the four bytes from 18 on.
        return std::vector<Answer>{{reply(q, 1, be16({first, 0x0304}) + hex({
                                                                            "0001 0012",  // one at 18
                                                                            "0010 0020",
                                                                        }))}};
    });
    use(engine);
    std::vector<uint16_t> lost;
    // Lost packets echo at 12 and 14; here they echo zeros for 1 and 2.
    EXPECT_EQ(client_->getDetailedLostPackets(1, 2, lost), VEL_ERR_INVALIDDATA);
    // The same reply is accepted once the selectors asked for are the zeros it echoes, so the
    // refusal just before came from the echo alone.
    EXPECT_EQ(client_->getDetailedLostPackets(0, 0, lost), VEL_ERR_SUCCESS);
    EXPECT_EQ(lost, (std::vector<uint16_t>{7, 0xffff}));

    std::vector<IZidEderuv::DetailedLatency> latencies;
    ASSERT_EQ(client_->getDetailedLatencies(0x0102, 0x0304, latencies), VEL_ERR_SUCCESS);
    ASSERT_EQ(latencies.size(), 1u);
    EXPECT_EQ(latencies[0].first, 0x10);
    EXPECT_EQ(latencies[0].second, 0x20);
    wrongEcho = true;
    EXPECT_EQ(client_->getDetailedLatencies(0x0102, 0x0304, latencies), VEL_ERR_INVALIDDATA);
    // The refused reply leaves the entry from the earlier success in place; an output vector is
    // replaced only when the whole reply is accepted.
    EXPECT_EQ(latencies.size(), 1u);
}

// --- What is dropped ------------------------------------------------------------------------

TEST_F(ZidEderuvTest, StrayShortForeignAndMismatchedDatagramsAreDroppedBeforeTheReply) {
    ScriptedEngine engine([](const Bytes& q) {
        const Bytes good = reply(q, 1, Bytes(10, 0) + be32({77}));
        Bytes lyingLength = good;
        // Byte 3 is the low half of the big-endian length field. The datagram is 10 + 14 = 24
        // bytes, 0x0018, and now claims 0x0020, which is 32.
        lyingLength[3] = 0x20;
        // The order matters: the good reply comes last, so a single query has to drop the five
        // before it and go on waiting rather than fail on the first bad one.
        return std::vector<Answer>{
            {hex("0102 0005")},                               // shorter than a head
            {good, true},                                     // from another port
            {reply(q, 1, Bytes(10, 0) + be32({1}), -1)},      // another sequence
            {be16({0x0102, 18, sequenceOf(q), 0x0511, 1}) + Bytes(8, 0)},  // another opcode
            {lyingLength},                                    // length field is not the length
            {good},
        };
    });
    use(engine);
    uint32_t values[1] = {0};
    uint16_t count = 1;
    ASSERT_EQ(client_->getRxFlowEarlyPacketsRaw(values, &count), VEL_ERR_SUCCESS);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(values[0], htonl(77));
}

// Both queries have the same opcode, so the opcode cannot tell the stale reply from the right one.
// The first reply carries sequence 0, and the second query waits for 1.
TEST_F(ZidEderuvTest, AReplyThatComesLateIsNotTakenForTheNextQuery) {
    std::atomic<int> served{0};
    ScriptedEngine engine([&](const Bytes& q) {
        const int n = served++;
        // The marker shows which reply was taken: 111 belongs to the query that timed out, 222 to
        // the one that follows.
        const uint32_t marker = n == 0 ? 111 : 222;
        // The first reply comes long after the client has given up.
        return std::vector<Answer>{{reply(q, 1, Bytes(10, 0) + be32({marker})), false,
                                    n == 0 ? 1000 : 0}};
    });
    client_->setReplyTimeout(ZidEderuv::kReplyTimeoutUs);
    use(engine);
    uint32_t values[1] = {0};
    uint16_t count = 1;
    EXPECT_EQ(client_->getRxFlowLatePacketsRaw(values, &count), VEL_ERR_TIMEDOUT);
    // The late reply is waiting in the client's socket before the next query.
    ASSERT_TRUE(vek_test::wait_until([&] { return engine.sent() == 1; }, 5000ms));
    // Only the first query had to time out. The second gets the long budget again, so that a slow
    // peer thread does not fail it.
    client_->setReplyTimeout(5000000);
    count = 1;
    ASSERT_EQ(client_->getRxFlowLatePacketsRaw(values, &count), VEL_ERR_SUCCESS);
    EXPECT_EQ(values[0], htonl(222)) << "the stale reply was taken";
}

// --- The real engine ------------------------------------------------------------------------

TEST_F(ZidEderuvTest, ReadsCountersPresenceAndTimersFromTheRealEngine) {
    using namespace Talvern::Management;
    auto executor = std::make_shared<ProcessExecutor>(runtime());
    Components set;
    set.add(executor);
    ASSERT_EQ(set.initialiseAll(), VEL_ERR_SUCCESS);
    std::vector<ProcessEvent> ended;
    // Added before the engine is started, so that one that ends at once is recorded too.
    executor->addListenerFn([&](const ProcessEvent& e) { ended.push_back(e); });

    RarOvavar c = vek_test::runnableEngine("zid");
    const uint16_t vevaPort = c.getVevaPort();
    // The two channel counts differ from each other and from the 2 and 2 of the default
    // configuration, so swapped or ignored settings would show in the presence counts below.
    c.setNumTxChannels(3);
    c.setNumRxChannels(5);
    c.setMaxRxFlows(4);
    const uint32_t pid = vek_test::spawnEngine(*executor, c);
    ASSERT_NE(pid, 0u);
    // The engine may not have bound its port yet. That does not matter here, since the client is
    // only pointed at it and the loop below repeats the query until it is answered.
    use(vevaPort);

    // Asked again and again until it is up, each time for the budget alone;
    // once up it has all the time a loaded machine may need.
    client_->setReplyTimeout(ZidEderuv::kReplyTimeoutUs);
    uint32_t values[64];
    uint16_t count = 64;
    // The end of the engine is looked at first, so a failed start stops the wait at once instead
    // of after 20 s. The next assertion then tells which of the two conditions ended it.
    ASSERT_TRUE(stepUntil(
        [&] { return !ended.empty() || vek_test::engineAnswers(*client_, values, 64, &count); }, 20s));
    ASSERT_TRUE(ended.empty()) << "the engine did not start";
    client_->setReplyTimeout(5000000);
    EXPECT_EQ(count, 4) << "one network, four receive flows";
    for (auto query : {&ZidEderuv::getRxFlowLatePacketsRaw, &ZidEderuv::getRxFlowOutOfOrderPacketsRaw,
                       &ZidEderuv::getRxFlowMaxLatenciesRaw}) {
        count = 64;
        EXPECT_EQ(((*client_).*query)(values, &count), VEL_ERR_SUCCESS);
        EXPECT_EQ(count, 4);
        // The values are in network order, but zero reads the same in either order and needs no
        // conversion.
        EXPECT_EQ(values[0], 0u) << "nothing received yet";
    }
    count = 64;
    // The engine does answer, with a refusing status: silence would give VEL_ERR_TIMEDOUT instead.
    // As with any refusal, the count keeps the 64 it went in with.
    EXPECT_EQ(client_->getRxFlowMaxIntervalsRaw(values, &count), VEL_ERR_SYSTEM)
        << "a counter this engine does not keep";
    EXPECT_EQ(count, 64);

    uint8_t tx[16], rx[16];
    uint16_t txCount = 16, rxCount = 16;
    EXPECT_EQ(client_->getSignalPresence(tx, &txCount, rx, &rxCount), VEL_ERR_SUCCESS);
    EXPECT_EQ(txCount, 3);
    EXPECT_EQ(rxCount, 5);

    uint32_t value = 0;
    pelix_timer_stat_t records[8];
    uint16_t recordCount = 8;
    EXPECT_EQ(client_->getTimerStats(&value, records, &recordCount), VEL_ERR_SUCCESS);
    EXPECT_LE(recordCount, 4);

    std::vector<uint16_t> lost;
    std::vector<IZidEderuv::DetailedLatency> latencies;
    EXPECT_EQ(client_->getDetailedLostPackets(0, 0, lost), VEL_ERR_SYSTEM);
    EXPECT_EQ(client_->getDetailedLatencies(0, 0, latencies), VEL_ERR_SYSTEM);

    uint8_t raw[ZidEderuv::kReplyBufferSize];
    size_t length = 0;
    EXPECT_EQ(client_->sendVevaQuery(0x0110, nullptr, raw, sizeof raw, &length), VEL_ERR_SUCCESS);
    EXPECT_GE(length, 88u) << "GET_LIMITS";
    // An opcode the engine does not know is refused by status as well, not left unanswered. The
    // length output can be left out.
    EXPECT_EQ(client_->sendVevaQuery(0x7777, nullptr, raw, sizeof raw), VEL_ERR_SYSTEM);

    // This only asks the engine to end. Its exit reaches the listener while the runtime is
    // stepped, so the test waits for the event and does not leave the process behind.
    executor->terminateProcess(pid);
    ASSERT_TRUE(stepUntil([&] { return !ended.empty(); }, 15s));
}

}  // namespace
