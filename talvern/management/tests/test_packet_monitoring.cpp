// Packet monitoring on the real engine control client and the real
// control-and-monitoring component: the engine is a scripted VEVA peer
// (or the real engine), the server the fake one, and each packet sent is
// read back from the server's Send Message requests.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "talvern/management/if_stats.h"
#include "talvern/management/packet_monitoring.h"
#include "talvern/management/process_executor.h"
#include "talvern/management/rar_ovavar.h"
#include "talvern/management/tests/halvex_fixture.h"
#include "talvern/management/tests/scripted_engine.h"
#include "talvern/management/tests/test_programs.h"
#include "talvern/management/zid_ederuv.h"

namespace {

using namespace std::chrono_literals;
using Talvern::Management::Components;
using Talvern::Management::IfCounters;
using Talvern::Management::IfCounterSource;
using Talvern::Management::IfStats;
using Talvern::Management::PacketMonitoring;
using Talvern::Management::ZidEderuv;
using vek_test::Answer;
using vek_test::be16;
using vek_test::be32;
using vek_test::Bytes;
using vek_test::opcodeOf;
using vek_test::reply;
using vek_test::ScriptedEngine;

// The engine's opcodes, in the order packet monitoring asks.
constexpr uint16_t kSignalPresence = 0x0580;
// The constants are query opcodes of the engine. The messages that go to the server have numbers
// of their own, from 0x8000 up; for example the answer to kEarly leaves as 0x8009.
constexpr uint16_t kMaxLatency = 0x0520;
constexpr uint16_t kMaxInterval = 0x0521;
constexpr uint16_t kEarly = 0x0510;
constexpr uint16_t kLate = 0x0511;
constexpr uint16_t kOutOfOrder = 0x0513;
constexpr uint16_t kTimers = 0x0582;

// The scripted engine's answers: for each opcode how many values (bytes
// each way for signal presence, records for timers); an opcode that is not
// listed is refused as not served.
using Counts = std::map<uint16_t, uint16_t>;

// Builds the reply for one query from the configured count alone. An opcode missing from the map
// gets result 3 and no body, while a count of 0 is a successful answer with no values. The tests
// depend on that difference: the first leaves the kind out, the second still gives a packet.
Bytes answer(const Bytes& q, const Counts& counts) {
    auto it = counts.find(opcodeOf(q));
    if (it == counts.end()) {
        return reply(q, 3, {});
    }
    const uint16_t n = it->second;
    Bytes body(10, 0);  // 10-19: timestamp
    if (it->first == kSignalPresence) {
        // The count is written twice, once for each direction, and n bytes for each follow. With n
        // = 2 the body is 10 + 4 + 4 = 18 bytes.
        body = body + be16({n, n});  // 20: transmit and receive counts
        body.insert(body.end(), 2u * n, 1);
    } else if (it->first == kTimers) {
        // Each record takes 8 bytes after the value and the count, so two records make a body of
        // 10 + 4 + 4 + 16 = 34 bytes.
        body = body + be32({0xbb80}) + be16({n, 0});  // 20: value, 24: count
        for (uint16_t i = 0; i < n; ++i) {
            body = body + be16({2, 1}) + be32({i});  // processing thread, gap, value
        }
    } else {
        // A value equal to its index lets a test check that a chunk starting at 256 begins with
        // value 256, and so that no value was shifted or repeated.
        for (uint32_t i = 0; i < n; ++i) {
            body = body + be32({i});  // 20: each value its own index
        }
    }
    return reply(q, 1, body);
}

// The counts the scripted engine answers with; the test changes them
// between cycles while the engine's thread reads them.
class EngineCounts {
  public:
    explicit EngineCounts(Counts counts = {}) : counts_(std::move(counts)) {}
    // Takes effect with the next query. Call it between cycles, or one cycle could mix answers
    // from the old and the new counts.
    void set(Counts counts) {
        std::lock_guard<std::mutex> lock(mutex_);
        counts_ = std::move(counts);
    }
    // Holds the lock until the answer is built, because answer() reads the map throughout.
    std::vector<Answer> operator()(const Bytes& q) {
        std::lock_guard<std::mutex> lock(mutex_);
        return {{answer(q, counts_)}};
    }

  private:
    // The mutex makes the class impossible to copy, so the tests hand it over with std::ref. A
    // copy would not see later calls of set() anyway. The object has to outlive the engine, which
    // is why the tests declare it first.
    std::mutex mutex_;
    Counts counts_;
};

// One monitoring message of a packet, read from the wire layout: message
// head (length, opcode, header size, payload size), header block
// (sequence, 0), then the payload's leading words.
struct Message {
    uint16_t opcode;
    uint16_t sequence;
    // Count and start are the payload's first two words, read for all kinds. The table test
    // compares them just for the receive-flow kinds, where they give the chunk's size and the
    // index of its first value.
    uint16_t count;
    uint16_t start;
    uint32_t firstValue;  // receive-flow kinds: the first value
    uint32_t rate;        // maximum latency: the sample rate
};

struct Packet {
    size_t bytes;
    std::vector<Message> messages;
};

// The kinds that carry one value per receive flow and are split into chunks: maximum latency,
// maximum interval, early, late and out-of-order packets.
bool isRxFlow(uint16_t opcode) {
    return opcode == 0x8003 || opcode == 0x8004 || opcode == 0x8007 || opcode == 0x8009 ||
           opcode == 0x800A;
}

// The packets of the monitoring messages the server received, in order.
std::vector<Packet> packetsAt(const halvex_test::FakeServer& server) {
    // Goes through all requests from the beginning on each call, so the result grows over a test.
    // Callers compare totals, or remember how many packets they had already seen.
    std::vector<Packet> out;
    for (const halvex_test::Received& r : server.requests) {
        // Other traffic on the connection is passed over: requests that are not Send Message, and
        // those whose word at 10 is not 8.
        if (r.opcode != 0x0400 || r.field16(10) != 8) {
            continue;
        }
        const uint8_t* m = r.bytes.data();
        EXPECT_EQ(halvex_test::be16_at(m, 12), 0xFFFE) << "message class";
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(m + 28), 8), "Velmorin");
        // The packet starts after the 8-byte string at 28, at 36, and the rest of the request
        // counts as its size.
        const uint8_t* p = m + 36;
        Packet packet{r.bytes.size() - 36, {}};
        size_t at = halvex_test::be16_at(p, 0);  // the packet head's length
        // Needs 16 bytes because count and start are read from offsets 12 to 15 of a message. A
        // packet of just its 8-byte head fails the test at once and gives an empty message list.
        while (at + 16 <= packet.bytes) {
            const uint16_t length = halvex_test::be16_at(p, at);
            Message msg{};
            msg.opcode = halvex_test::be16_at(p, at + 2);
            msg.sequence = halvex_test::be16_at(p, at + 8);
            msg.count = halvex_test::be16_at(p, at + 12);
            msg.start = halvex_test::be16_at(p, at + 14);
            // With a count of 0 there is no first value to read, so the two fields stay 0.
            if (isRxFlow(msg.opcode) && msg.count > 0) {
                // Message head and header block take 12 bytes. The values then follow 8 bytes into
                // the payload, or 12 for maximum latency, which has the sample rate in between, at
                // offset 20 of the message.
                const size_t values = at + 12 + (msg.opcode == 0x8003 ? 12 : 8);
                msg.firstValue = halvex_test::be32_at(p, values);
                msg.rate = msg.opcode == 0x8003 ? halvex_test::be32_at(p, at + 20) : 0;
            }
            packet.messages.push_back(msg);
            // A length of 0 would leave the position where it is and the loop would not end.
            if (length == 0) {
                break;
            }
            at += length;
        }
        out.push_back(packet);
    }
    return out;
}

// A listing in which the server's interfaces 10 and 11 exist.
class TwoInterfaces : public IfCounterSource {
  public:
    int request() override {
        // Counts the samples taken, so a test can tell that the statistics were updated even when
        // no packet was sent.
        ++requests;
        return 0;
    }
    int receive() override { return 0; }
    const std::vector<IfCounters>& interfaces() const override { return listing_; }
    int requests = 0;

  private:
    std::vector<IfCounters> listing_{{10, 0, 0, 0, 0}, {11, 0, 0, 0, 0}};
};

class PacketMonitoringTest : public vek_test::HalvexFixture {
  protected:
    PacketMonitoringTest() {
        auto source = std::make_unique<TwoInterfaces>();
        // The plain pointer is taken before the source is moved away. IfStats owns the object, so
        // the pointer is good for as long as ifStats_ lives.
        listing_ = source.get();
        ifStats_ = std::make_shared<IfStats>(runtime(), std::move(source));
        monitoring_->setSamplerate(48000);
        components_.add(ifStats_);
        // The monitoring component is added before the engine client it looks up. That works
        // because it needs its peers to be in the set, not to be initialised.
        components_.add(monitoring_);
        components_.add(engineClient_);
        // The server reports the interfaces 10 and 11.
        server_.responder = [](halvex_test::FakeServer& s, const halvex_test::Received& r) {
            if (r.opcode == 0x0100) {
                s.send(halvex_fixtures::connect_response(0x1503, r.seq, 2, 2));
            } else {
                halvex_test::FakeServer::standard(s, r);
            }
        };
    }

    // A cycle now; true when `packets` packets have arrived in all.
    bool cycle(size_t packets) {
        monitoring_->processMonitoring();
        return stepUntil([&] { return packetsAt(server_).size() >= packets; });
    }

    // The scripted engine answers every query, from a thread a loaded
    // machine may not run within the 110 ms budget: it gets more.
    void useScript(ScriptedEngine& engine) {
        engineClient_->setPort(engine.port());
        engineClient_->setReplyTimeout(5000000);
    }

    TwoInterfaces* listing_ = nullptr;
    std::shared_ptr<IfStats> ifStats_;
    std::shared_ptr<PacketMonitoring> monitoring_ = std::make_shared<PacketMonitoring>(runtime());
    std::shared_ptr<ZidEderuv> engineClient_ = std::make_shared<ZidEderuv>(runtime());
};

// Waits out the one-second period.
class SlowPacketMonitoringTest : public PacketMonitoringTest {};

// Setting all bits shows the known ones: 0x6DF. The initial 0x65F lacks just bit 0x080 of these,
// and unknown bits such as 0x020 and 0x100 are dropped without an error.
TEST(PacketMonitoringFlags, KeepOnlyTheKnownBits) {
    vek_test::LoopEnv loop;
    auto [err, runtime] = Pelix::createEventLoopRuntime(loop.env(), false);
    ASSERT_EQ(err, VEL_ERR_SUCCESS);
    PacketMonitoring m(*runtime);
    EXPECT_EQ(m.getId(), "PacketMonitoring");
    EXPECT_EQ(m.getSupportedPdpMonitoringFlags(), 0x65Fu);
    m.setSupportedPdpMonitoringFlags(0xFFFF);
    EXPECT_EQ(m.getSupportedPdpMonitoringFlags(), 0x6DFu);
    // What the service sets: the initial flags without the mask 0x10F.
    m.setSupportedPdpMonitoringFlags(0x65F & ~0x10Fu);
    EXPECT_EQ(m.getSupportedPdpMonitoringFlags(), 0x650u);
}

TEST_F(PacketMonitoringTest, InitialiseNeedsEachOfItsThreePeers) {
    const std::vector<std::shared_ptr<Talvern::Management::Component>> peers = {client_, ifStats_,
                                                                              engineClient_};
    // Each round builds a set without one of the peers. The failed initialisation must leave the
    // component Allocated, because the same object is tried again in the next round and succeeds
    // at the end.
    for (const auto& missing : peers) {
        SCOPED_TRACE(missing->getId());
        Components set;
        for (const auto& peer : peers) {
            if (peer != missing) {
                set.add(peer);
            }
        }
        EXPECT_EQ(monitoring_->initialise(set), VEL_ERR_INVALIDDATA);
        EXPECT_EQ(monitoring_->getState(), Talvern::Management::Component::Allocated);
    }
    Components all;
    for (const auto& peer : peers) {
        all.add(peer);
    }
    EXPECT_EQ(monitoring_->initialise(all), VEL_ERR_SUCCESS) << "peers found, initialised or not";
    // Initialisation starts the one-second timer. This test initialised the component by hand,
    // outside components_, so it also ends it by hand.
    monitoring_->terminate();
}

// Seven queries lead to eight messages: the last one, 0x8000, has no engine query behind it. The
// order of the messages follows the order of the queries, not their own numbers.
TEST_F(PacketMonitoringTest, KindsAreAskedForInOrderAndOneCycleSharesOneSequenceNumber) {
    EngineCounts counts({{kSignalPresence, 2}, {kMaxLatency, 2}, {kMaxInterval, 2}, {kEarly, 2},
                         {kLate, 2}, {kOutOfOrder, 2}, {kTimers, 2}});
    // Passes a reference, so the engine's thread and the test share one set of counts.
    ScriptedEngine engine(std::ref(counts));
    useScript(engine);
    monitoring_->setSupportedPdpMonitoringFlags(0xFFFF);
    startConnected();

    ASSERT_TRUE(cycle(1));
    std::vector<uint16_t> asked;
    for (const Bytes& q : engine.requests()) {
        asked.push_back(opcodeOf(q));
    }
    EXPECT_EQ(asked, (std::vector<uint16_t>{kSignalPresence, kMaxLatency, kMaxInterval, kEarly,
                                            kLate, kOutOfOrder, kTimers}));
    std::vector<Packet> packets = packetsAt(server_);
    ASSERT_EQ(packets.size(), 1u) << "everything fits one packet";
    std::vector<uint16_t> opcodes;
    for (const Message& m : packets[0].messages) {
        opcodes.push_back(m.opcode);
        // The number belongs to the cycle: all eight messages carry 0, and those of the next cycle
        // 1.
        EXPECT_EQ(m.sequence, 0);
    }
    EXPECT_EQ(opcodes, (std::vector<uint16_t>{0x8002, 0x8003, 0x8007, 0x8009, 0x8004, 0x800A,
                                              0x8006, 0x8000}));
    EXPECT_EQ(packets[0].messages[1].rate, 48000u) << "maximum latency carries the sample rate";
    EXPECT_EQ(packets[0].messages[6].count, 2) << "two timer records";
    EXPECT_EQ(packets[0].messages[7].opcode, 0x8000);

    ASSERT_TRUE(cycle(2));
    packets = packetsAt(server_);
    for (const Message& m : packets.at(1).messages) {
        EXPECT_EQ(m.sequence, 1) << "the next cycle, the next number";
    }
}

// A receive-flow message of the kinds used here takes 20 + 4n bytes, behind a packet head of 8.
// Values are cut into chunks of at most 256, and just the first 512 are sent. The cases run on one
// connection, so the packets and the sequence number carry on from one to the next.
TEST_F(PacketMonitoringTest, ReceiveFlowValuesArePackedBelow1448BytesTable) {
    struct Chunk {
        uint16_t opcode;
        uint16_t start;
        uint16_t count;
    };
    struct Case {
        const char* name;
        uint32_t flags;
        Counts counts;
        std::vector<std::vector<Chunk>> packets;
    };
    // The limit in numbers: 256 early values fill 8 + 20 + 1024 = 1052 bytes. 94 late values need
    // 20 + 376 = 396, together exactly 1448, and go to a new packet. 93 values end at 1444 and
    // stay. A full chunk goes into a packet that holds no message yet, even where an earlier one
    // has room. A rest of 44 does fill an earlier packet, so value 256 may be sent before value 0
    // and a reader has to go by the start index.
    const std::vector<Case> cases = {
        {"600 values: two chunks of 256, nothing beyond 512", 0x200, {{kEarly, 600}},
         {{{0x8009, 0, 256}}, {{0x8009, 256, 256}}}},
        {"300 values: 256 in a fresh packet, 44 placed behind them", 0x200, {{kEarly, 300}},
         {{{0x8009, 0, 256}, {0x8009, 256, 44}}}},
        {"300 values after signal presence: the 44 go into the earlier packet", 0x204,
         {{kSignalPresence, 2}, {kEarly, 300}},
         {{{0x8002, 0, 2}, {0x8009, 256, 44}}, {{0x8009, 0, 256}}}},
        {"0 values: no message, the packet holds its head alone", 0x200, {{kEarly, 0}}, {{}}},
        {"written bytes plus the message exactly 1448: a new packet", 0x210,
         {{kEarly, 256}, {kLate, 94}}, {{{0x8009, 0, 256}}, {{0x8004, 0, 94}}}},
        {"four bytes less: the same packet", 0x210, {{kEarly, 256}, {kLate, 93}},
         {{{0x8009, 0, 256}, {0x8004, 0, 93}}}},
        {"a refused query leaves its kind out", 0x210, {{kLate, 3}}, {{{0x8004, 0, 3}}}},
    };
    EngineCounts counts;
    ScriptedEngine engine(std::ref(counts));
    useScript(engine);
    startConnected();
    size_t seen = 0;
    uint16_t sequence = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both the counts and the flags are set before the cycle starts, since the cycle asks for
        // the kinds named in the flags.
        counts.set(c.counts);
        monitoring_->setSupportedPdpMonitoringFlags(c.flags);
        ASSERT_TRUE(cycle(seen + c.packets.size()));
        const std::vector<Packet> all = packetsAt(server_);
        // The wait also ends with too many packets, so the exact total is checked here before the
        // new ones are looked up by index.
        ASSERT_EQ(all.size(), seen + c.packets.size()) << "only the packets this cycle filled";
        for (size_t i = 0; i < c.packets.size(); ++i) {
            const Packet& p = all[seen + i];
            EXPECT_LT(p.bytes, 1448u);
            ASSERT_EQ(p.messages.size(), c.packets[i].size()) << "packet " << i;
            for (size_t j = 0; j < p.messages.size(); ++j) {
                const Message& m = p.messages[j];
                const Chunk& want = c.packets[i][j];
                EXPECT_EQ(m.opcode, want.opcode);
                EXPECT_EQ(m.sequence, sequence);
                // Signal presence is compared by opcode and sequence alone; the start and count in
                // its row of the table are not checked.
                if (isRxFlow(m.opcode)) {
                    EXPECT_EQ(m.start, want.start);
                    EXPECT_EQ(m.count, want.count);
                    EXPECT_EQ(m.firstValue, want.start) << "values in the engine's order";
                }
            }
            if (c.packets[i].empty()) {
                EXPECT_EQ(p.bytes, 8u);
            }
        }
        seen = all.size();
        // Goes up by one per cycle, however many packets the cycle filled, and also for the cycle
        // whose packet held no message.
        ++sequence;
    }
}

// The shim becomes active after its registrations are answered, and the monitoring messages travel
// through it. Sampling the interfaces does not depend on it and goes on.
TEST_F(PacketMonitoringTest, WhileTheShimIsNotActiveNothingIsAskedOrSent) {
    EngineCounts counts({{kLate, 1}});
    ScriptedEngine engine(std::ref(counts));
    useScript(engine);
    // The server takes the connection but never answers the registrations:
    // the client has the networks, the shim stays configuring.
    server_.responder = [](halvex_test::FakeServer& s, const halvex_test::Received& r) {
        if (r.opcode == 0x0100) {
            s.send(halvex_fixtures::connect_response(0x1503, r.seq, 2, 2));
        }
    };
    startAll();
    ASSERT_TRUE(received(0x0300)) << "the shim registers its handlers";
    // The two checks pin down the state in between: the networks are known, so IfStats can sample,
    // but the client is not connected.
    ASSERT_EQ(client_->getNetworks().count, 2);
    ASSERT_FALSE(client_->getConnected());
    monitoring_->processMonitoring();
    monitoring_->processMonitoring();
    // One request for each of the two calls above.
    EXPECT_EQ(listing_->requests, 2) << "the interface statistics are sampled all the same";
    EXPECT_TRUE(engine.requests().empty());
    EXPECT_EQ(server_.count(0x0400), 0u);
}

// A cycle with no flags set ends before it uses a number, so the first packet that is sent still
// has sequence 0.
TEST_F(PacketMonitoringTest, WithoutFlagsNothingIsSentAndTheSequenceStays) {
    EngineCounts counts({{kLate, 1}});
    ScriptedEngine engine(std::ref(counts));
    useScript(engine);
    startConnected();
    monitoring_->setSupportedPdpMonitoringFlags(0);
    monitoring_->processMonitoring();
    EXPECT_TRUE(engine.requests().empty());
    monitoring_->setSupportedPdpMonitoringFlags(0x010);
    ASSERT_TRUE(cycle(1));
    // One packet in all, so the cycle without flags sent none that could have arrived late.
    ASSERT_EQ(packetsAt(server_).size(), 1u);
    EXPECT_EQ(packetsAt(server_)[0].messages.at(0).sequence, 0);
}

TEST_F(SlowPacketMonitoringTest, TheTimerRunsACycleEverySecondFromInitialisation) {
    EngineCounts counts({{kLate, 1}});
    ScriptedEngine engine(std::ref(counts));
    useScript(engine);
    monitoring_->setSupportedPdpMonitoringFlags(0x010);
    startConnected();
    // Taken once the connection stands. The first packet may follow at any time, but the second is
    // a period later, so both cannot be there before about a second has passed; 900 ms leaves room
    // for an early timer.
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(stepUntil([&] { return packetsAt(server_).size() >= 2; }, 3500ms));
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 900ms) << "a second apart, not at once";
    EXPECT_EQ(packetsAt(server_)[1].messages.at(0).sequence, 1);

    // Terminated, the component's timer is gone: the set stops it with the rest.
    monitoring_->terminate();
    const size_t sent = packetsAt(server_).size();
    // The condition never holds, so this just runs the loop for 1200 ms. That is longer than the
    // period, and a timer still alive would have sent another packet.
    stepUntil([] { return false; }, 1200ms);
    EXPECT_EQ(packetsAt(server_).size(), sent);
}

TEST_F(PacketMonitoringTest, TheServicesFlagsAgainstTheRealEngine) {
    using namespace Talvern::Management;
    auto executor = std::make_shared<ProcessExecutor>(runtime());
    components_.add(executor);
    std::vector<ProcessEvent> ended;
    executor->addListenerFn([&](const ProcessEvent& e) { ended.push_back(e); });
    RarOvavar c = vek_test::runnableEngine("monitoring");
    // Sets the number of values to expect: each receive-flow message below must count 4.
    c.setMaxRxFlows(4);
    engineClient_->setPort(c.getVevaPort());
    // Gives 0x650. The table above uses 0x200 for early and 0x010 for late packets; the other two
    // bits, 0x040 and 0x400, bring the out-of-order and timer messages.
    monitoring_->setSupportedPdpMonitoringFlags(0x65F & ~0x10Fu);
    startConnected();
    const uint32_t pid = vek_test::spawnEngine(*executor, c);
    ASSERT_NE(pid, 0u);
    uint32_t values[8];
    uint16_t count = 0;
    // Also ends when the process has exited, so a failed start is reported at once instead of
    // after 20 seconds.
    ASSERT_TRUE(stepUntil(
        [&] { return !ended.empty() || vek_test::engineAnswers(*engineClient_, values, 8, &count); }, 20s));
    ASSERT_TRUE(ended.empty()) << "the engine did not start";
    // Up now: each query of the cycle gets the time a loaded machine may
    // need, or the cycle would lose the message of one that timed out.
    engineClient_->setReplyTimeout(5000000);

    // The one-second timer has been running while the engine started and may have sent packets
    // already. The test looks at the first packet after this point.
    const size_t before = packetsAt(server_).size();
    ASSERT_TRUE(cycle(before + 1));
    const std::vector<Packet> packets = packetsAt(server_);
    const Packet& p = packets.at(before);
    std::vector<uint16_t> opcodes;
    for (const Message& m : p.messages) {
        opcodes.push_back(m.opcode);
        // Compared with the packet's own first message and not with a fixed number, because
        // earlier cycles may have used some up.
        EXPECT_EQ(m.sequence, p.messages[0].sequence);
        if (isRxFlow(m.opcode)) {
            EXPECT_EQ(m.count, 4) << "one value per receive flow";
        }
    }
    EXPECT_EQ(opcodes, (std::vector<uint16_t>{0x8009, 0x8004, 0x800A, 0x8006}))
        << "early, late and out-of-order packets, then the timer statistics";

    executor->terminateProcess(pid);
    // The listener writes into the local vector, so the test waits for the exit to be reported
    // while that vector still exists.
    ASSERT_TRUE(stepUntil([&] { return !ended.empty(); }, 15s));
}

}  // namespace
