// The DNS client against a real DNS server (test_support's dns_server.py on
// python3-dnslib) on the loopback interface: answers from its zone, and
// hand-made answers it sends on the test's word, from its own socket or from
// another address or port.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "libs/lib_nslookup/px_nslookup.h"
#include "platform/vel_event_loop.h"
#include "test_support/ts_bytes.h"
#include "test_support/ts_dns_server.h"
#include "test_support/ts_loop_env.h"
#include "test_support/ts_wait.h"

namespace {

using namespace std::chrono_literals;
using vek_test::Bytes;
using vek_test::DnsServer;
using vek_test::hex;

constexpr const char* kZone =
    "default._pelix-kvr-d._udp.example.test. 60 IN SRV 0 0 4455 kvr.example.test.\n"
    "kvr.example.test. 60 IN A 10.1.2.3\n"
    "host.example.test. 60 IN A 10.0.0.7\n";

// One callback call, copied out field by field with its strings, so a test can look at it after
// the callback has returned.
struct Seen {
    struct px_nslookup_query* query;
    // 0 for a record that arrived normally; otherwise the response code from the DNS answer, such
    // as 3 for an unknown name.
    uint32_t error;
    bool has_record;
    std::string name;
    uint16_t type;
    uint32_t ip;
    uint16_t port;
    std::string target;
};

// Queries and the default callback hold a bare pointer to a Log as their context, so it has to
// stay alive as long as a callback may come.
struct Log {
    std::vector<Seen> seen;
    size_t count_for(const struct px_nslookup_query* q) const {
        size_t n = 0;
        for (const Seen& s : seen) {
            n += s.query == q;
        }
        return n;
    }
};

// Serves both as a query's own callback and as the client's default one. A null query marks the
// default case, where the Log comes from the client's default context instead of the query's.
void record_cb(px_nslookup* client, struct px_nslookup_query* query, uint32_t error,
               const px_nsrecord* r) {
    Log* log = static_cast<Log*>(query != nullptr ? query->context
                                                  : px_nslookup_get_default_context(client));
    // These values stay when no record is passed, as for an error or the end of a message.
    // has_record tells that apart from a record whose fields happen to be zero.
    Seen s{query, error, r != nullptr, "", 0, 0, 0, ""};
    if (r != nullptr) {
        s.name = r->name;
        s.type = r->type;
        s.ip = r->ip;
        s.port = r->port;
        // A std::string must not be built from a null pointer, so a record without a target name
        // is kept as an empty string.
        s.target = r->target != nullptr ? r->target : "";
    }
    log->seen.push_back(s);
}

// Returns the query by value, before it is in use. Once passed to px_nslookup_query it has to stay
// where it is, because the client reports and recognises it by its address.
struct px_nslookup_query make_query(const char* name, uint16_t type, Log* log) {
    struct px_nslookup_query q{};
    std::snprintf(q.name, sizeof q.name, "%s", name);
    q.type = type;
    q.callback = record_cb;
    q.context = log;
    return q;
}

// A client with four slots, bound to a DNS server of its own for each test. TearDown frees the
// client before the members go, and these are destroyed in reverse order, so the server goes first
// and the loop last.
class Nslookup : public ::testing::Test {
  protected:
    void SetUp() override {
        if (const char* why = vek_test::dns_server_unavailable()) {
            GTEST_SKIP() << why;
        }
        server_ = std::make_unique<DnsServer>();
        ASSERT_TRUE(server_->ok()) << server_->why();
        ASSERT_TRUE(server_->set_zone(kZone)) << server_->why();
        // Four slots: the test of the fifth query depends on this number.
        client_ = px_nslookup_alloc(env_.env(), nullptr, 4);
        ASSERT_NE(client_, nullptr);
        ASSERT_EQ(px_nslookup_init_with_port(client_, server_->address_netorder(),
                                             server_->port()),
                  VEL_ERR_SUCCESS);
        // Records that match no question land in default_log_, so a test can tell them from those
        // delivered to a query's own Log.
        px_nslookup_set_default_callback(client_, record_cb, &default_log_);
    }
    void TearDown() override { px_nslookup_free(client_); }

    uint16_t client_port() {
        vel_sockaddr own{};
        // EXPECT and not ASSERT, since a gtest ASSERT returns without a value and cannot be used
        // in a function that returns one.
        EXPECT_EQ(px_nslookup_get_local_addr(client_, &own), VEL_ERR_SUCCESS);
        return vel_sockaddr_port(&own);
    }

    vek_test::LoopEnv env_;
    std::unique_ptr<DnsServer> server_;
    px_nslookup* client_ = nullptr;
    Log default_log_;
};

TEST_F(Nslookup, RecordsReachTheirQuestionAndTheRestTheDefaultCallback) {
    // Asks for one more call, without a record, after the last record of a message; it is the
    // second entry checked in default_log_ below.
    px_nslookup_set_notify_end_of_packet(client_, true);
    ASSERT_TRUE(server_->set_glue(true));
    Log log;
    // Letter case and the missing final dot do not keep the records from it.
    struct px_nslookup_query q = make_query("DEFAULT._pelix-kvr-d._UDP.example.test", PX_NS_TYPE_SRV, &log);
    ASSERT_EQ(px_nslookup_query(client_, &q), VEL_ERR_SUCCESS);
    // The wait ends at the first entry in default_log_, while two are expected below. This counts
    // on the whole message being handed on before the condition is looked at again.
    ASSERT_TRUE(env_.run_until([&] { return !default_log_.seen.empty(); }, 5000ms));

    ASSERT_EQ(log.seen.size(), 1u);
    EXPECT_EQ(log.seen[0].error, 0u);
    EXPECT_EQ(log.seen[0].type, PX_NS_TYPE_SRV);
    EXPECT_EQ(log.seen[0].port, 4455);
    EXPECT_EQ(log.seen[0].target, "kvr.example.test.");
    // The target's address matched no question; then the end of the message.
    ASSERT_EQ(default_log_.seen.size(), 2u);
    EXPECT_EQ(default_log_.seen[0].name, "kvr.example.test.");
    EXPECT_EQ(default_log_.seen[0].ip, 0x0a010203u);
    EXPECT_FALSE(default_log_.seen[1].has_record);
    // An answered query still has its state to read, but no longer counts as active.
    EXPECT_EQ(px_nslookup_query_state(&q), PX_NSLOOKUP_SLOT_ANSWERED);
    EXPECT_EQ(px_nslookup_num_active_queries(client_), 0u);
}

// The name has no line in kZone, so the refusal is the server's own. It must come through the
// query's callback as a code without a record, not be left for the retry timer.
TEST_F(Nslookup, AnErrorAnswerReachesTheQuestionWithItsCode) {
    Log log;
    struct px_nslookup_query q = make_query("nobody.example.test.", PX_NS_TYPE_A, &log);
    ASSERT_EQ(px_nslookup_query(client_, &q), VEL_ERR_SUCCESS);
    ASSERT_TRUE(env_.run_until([&] { return !log.seen.empty(); }, 5000ms));
    EXPECT_EQ(log.seen[0].error, 3u);  // NXDOMAIN
    EXPECT_FALSE(log.seen[0].has_record);
    EXPECT_EQ(px_nslookup_query_state(&q), PX_NSLOOKUP_SLOT_ERROR);
}

TEST_F(Nslookup, AFifthQueryOnFourSlotsIsRefusedUntilOneIsDone) {
    // With the server silent, the queries placed below keep their slots until the test gives one
    // back.
    ASSERT_TRUE(server_->set_answering(false));
    Log log;
    // Sized once and never grown: the client knows a query by its address, and a reallocation
    // would move them.
    std::vector<struct px_nslookup_query> q(5, make_query("host.example.test.", PX_NS_TYPE_A, &log));
    for (int i = 0; i < 4; ++i) {
        ASSERT_EQ(px_nslookup_query(client_, &q[i]), VEL_ERR_SUCCESS);
    }
    EXPECT_EQ(px_nslookup_query(client_, &q[4]), VEL_ERR_NOMEMORY);
    // Asked while all four slots are taken, so the check for a query already in progress has to
    // come before the search for a free slot; otherwise this too would report VEL_ERR_NOMEMORY.
    EXPECT_EQ(px_nslookup_query(client_, &q[0]), VEL_ERR_ALREADY);
    EXPECT_EQ(px_nslookup_num_active_queries(client_), 4u);
    EXPECT_EQ(px_nslookup_query_done(client_, &q[2]), VEL_ERR_SUCCESS);
    EXPECT_EQ(px_nslookup_query(client_, &q[4]), VEL_ERR_SUCCESS);

    // Each question went out under an id of its own.
    ASSERT_TRUE(server_->wait_for_questions(5, 5000ms));
    std::vector<uint16_t> ids;
    for (const DnsServer::Question& question : server_->questions()) {
        EXPECT_EQ(std::count(ids.begin(), ids.end(), question.id), 0) << question.id;
        ids.push_back(question.id);
    }
}

TEST_F(Nslookup, AServerChangeSendsTheWaitingQuestionsToTheNewOneAtOnce) {
    ASSERT_TRUE(server_->set_answering(false));
    DnsServer second("127.0.0.2");
    ASSERT_TRUE(second.ok()) << second.why();
    // The new server stays silent too, so both questions are still waiting when the same address
    // is set a second time.
    ASSERT_TRUE(second.set_answering(false));
    Log log;
    struct px_nslookup_query a = make_query("host.example.test.", PX_NS_TYPE_A, &log);
    struct px_nslookup_query b = make_query("kvr.example.test.", PX_NS_TYPE_A, &log);
    ASSERT_EQ(px_nslookup_query(client_, &a), VEL_ERR_SUCCESS);
    ASSERT_EQ(px_nslookup_query(client_, &b), VEL_ERR_SUCCESS);
    // Both questions must have reached the first server before the change, so that what the second
    // one receives is a repeat and not a first sending.
    ASSERT_TRUE(server_->wait_for_questions(2, 5000ms));

    const auto changed = std::chrono::steady_clock::now();
    ASSERT_EQ(px_nslookup_set_dns_addr_port(client_, second.address_netorder(), second.port()),
              VEL_ERR_SUCCESS);
    ASSERT_TRUE(second.wait_for_questions(1, 5000ms, "host.example.test."));
    ASSERT_TRUE(second.wait_for_questions(1, 5000ms, "kvr.example.test."));
    // Well before the 3 s retry: sent by the change itself, not the timer.
    EXPECT_LT(std::chrono::steady_clock::now() - changed, 2500ms);
    // The same server again changes nothing.
    EXPECT_EQ(px_nslookup_set_dns_addr_port(client_, second.address_netorder(), second.port()),
              VEL_ERR_SUCCESS);
    // One repeat for each of the two waiting questions. Had the second call sent them again, there
    // would be up to four.
    EXPECT_EQ(second.questions().size(), 2u);
}

// Initialises a client that is already set up. The local port must differ afterwards, and the
// query that follows shows that the new socket both sends and receives.
TEST_F(Nslookup, EachInitialisationAsksFromAFreshPort) {
    const uint16_t before = client_port();
    ASSERT_EQ(px_nslookup_init_with_port(client_, server_->address_netorder(), server_->port()),
              VEL_ERR_SUCCESS);
    EXPECT_NE(client_port(), before);
    Log log;
    struct px_nslookup_query q = make_query("host.example.test.", PX_NS_TYPE_A, &log);
    ASSERT_EQ(px_nslookup_query(client_, &q), VEL_ERR_SUCCESS);
    ASSERT_TRUE(env_.run_until([&] { return !log.seen.empty(); }, 5000ms));
    EXPECT_EQ(log.seen[0].ip, 0x0a000007u);
}

// The answer to host.example.test. (A, IN) that the client would accept,
// with the id given; the hostile answers below each change one part.
Bytes good_answer(uint16_t id) {
    // Offsets count from the id: a 12-byte header, 19 bytes of name (5 + 8 + 5 + 1) and 4 of type
    // and class put the answer at 35. Its name c00c points to offset 12, the name in the question.
    return vek_test::be16({id}) + hex({
                                      "8180 0001 0001 0000 0000",  // QR RD RA, 1 question, 1 answer
                                      "04 686f7374 07 6578616d706c65 04 74657374 00",  // @12
                                      "0001 0001",                                      // A, IN
                                      "c00c 0001 0001 0000003c 0004 0a000007",  // @35 10.0.0.7
                                  });
}

// Keeps the header and question of good_answer and takes the record as hex, so a case can spoil
// the record alone. The record starts at offset 35, which is 0x23.
Bytes answer_with(uint16_t id, const std::string& answer_record) {
    return vek_test::be16({id}) + hex({
                                      "8180 0001 0001 0000 0000",
                                      "04 686f7374 07 6578616d706c65 04 74657374 00 0001 0001",
                                  }) +
           hex(answer_record);
}

// For each case a fresh question is asked, one bad answer is sent, and the question must still be
// waiting afterwards. The right answer is then sent to show that the bad one did not use up the
// question.
TEST_F(Nslookup, HostileAnswersAreDroppedWhileTheLoopKeepsRunning) {
    ASSERT_TRUE(server_->set_answering(false));
    enum class From { server, other_address, other_port };
    struct Case {
        const char* what;
        // A function and not ready bytes, because the id is known only after the question has
        // reached the server.
        std::function<Bytes(uint16_t id)> packet;
        From from = From::server;
        bool stale_id = false;
    };
    // In the first rows c023 points to offset 35, the record's own start; c0ff points to 255 in a
    // packet of 51 bytes; length 0010 claims 16 bytes where 4 follow. The SRV row has its 6 fixed
    // bytes, with port 4455, and no target.
    const Case cases[] = {
        {"a name pointing to itself",
         [](uint16_t id) { return answer_with(id, "c023 0001 0001 0000003c 0004 0a000007"); }},
        {"a pointer past the end",
         [](uint16_t id) { return answer_with(id, "c0ff 0001 0001 0000003c 0004 0a000007"); }},
        {"record data past the packet",
         [](uint16_t id) { return answer_with(id, "c00c 0001 0001 0000003c 0010 0a000007"); }},
        {"an A record of 2 bytes",
         [](uint16_t id) { return answer_with(id, "c00c 0001 0001 0000003c 0002 0a00"); }},
        {"an SRV record too short for its target",
         [](uint16_t id) { return answer_with(id, "c00c 0021 0001 0000003c 0006 000000001167"); }},
        {"the right answer from another address", good_answer, From::other_address},
        {"the right answer from another port", good_answer, From::other_port},
        {"another id", [](uint16_t id) { return good_answer(static_cast<uint16_t>(id + 1)); }},
        {"the id of the slot's question before", good_answer, From::server, true},
        {"a question that is not the one asked",
         [](uint16_t id) {
             // The packet is well formed and c00c leads to the name in its own question. Just the
             // comparison with the question that was asked can turn it away.
             return vek_test::be16({id}) +
                    hex({"8180 0001 0001 0000 0000",
                         "04 686f7374 07 6578616d706c65 03 636f6d 00 0001 0001",  // .com.
                         "c00c 0001 0001 0000003c 0004 0a000007"});
         }},
        {"the question with another type",
         [](uint16_t id) {
             // Id and name are right, so this row depends on the type being compared as well.
             return vek_test::be16({id}) +
                    hex({"8180 0001 0001 0000 0000",
                         "04 686f7374 07 6578616d706c65 04 74657374 00 0010 0001",  // TXT
                         "c00c 0001 0001 0000003c 0004 0a000007"});
         }},
        {"no question", [](uint16_t id) {
             // With a question count of 0 the record follows the header directly and spells out
             // its name. It would fit the query, but nothing in the packet repeats the question.
             return vek_test::be16({id}) +
                    hex({"8180 0000 0001 0000 0000",
                         "04 686f7374 07 6578616d706c65 04 74657374 00 0001 0001 0000003c "
                         "0004 0a000007"});
         }},
        {"a question rather than an answer",
         [](uint16_t id) {
             Bytes b = good_answer(id);
             // Byte 2 is the high byte of the flags, after the two of the id: 0x81 becomes 0x01,
             // which keeps RD.
             b[2] = 0x01;  // QR clear
             return b;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Log log;
        struct px_nslookup_query q = make_query("host.example.test.", PX_NS_TYPE_A, &log);
        uint16_t stale = 0;
        // The server's list of questions grows from case to case, so the waits below count on from
        // its present length.
        size_t asked = server_->questions().size();
        // Asks once and finishes, so that an id which was valid a moment ago can be sent in answer
        // to the second asking.
        if (c.stale_id) {
            ASSERT_EQ(px_nslookup_query(client_, &q), VEL_ERR_SUCCESS);
            ASSERT_TRUE(server_->wait_for_questions(++asked, 5000ms));
            stale = server_->questions().back().id;
            ASSERT_EQ(px_nslookup_query_done(client_, &q), VEL_ERR_SUCCESS);
        }
        ASSERT_EQ(px_nslookup_query(client_, &q), VEL_ERR_SUCCESS);
        ASSERT_TRUE(server_->wait_for_questions(++asked, 5000ms));
        const DnsServer::Question question = server_->questions().back();
        // The forged answers below are aimed at this port, so it has to be the client's own.
        ASSERT_EQ(question.from_port, client_port());

        const Bytes packet = c.packet(c.stale_id ? stale : question.id);
        switch (c.from) {
            case From::server:
                ASSERT_TRUE(server_->answer(question, packet)) << server_->why();
                break;
            case From::other_address:
                // The port is the server's, so the address alone gives this sender away.
                ASSERT_TRUE(server_->send("127.0.0.2", server_->port(), "127.0.0.1",
                                          question.from_port, packet))
                    << server_->why();
                break;
            case From::other_port:
                // The address is the server's, with 0 given in place of its port, so just the port
                // can differ.
                ASSERT_TRUE(server_->send("127.0.0.1", 0, "127.0.0.1", question.from_port,
                                          packet))
                    << server_->why();
                break;
        }
        // A timer on the same loop keeps firing while the answer is dealt with.
        int fired = 0;
        vel_timer_event* timer = nullptr;
        const vel_utime period{0, 100000};
        ASSERT_EQ(vel_event_loop_timer_add_recurring(
                      env_.loop(), [](int, vel_timer_event* t) { ++*static_cast<int*>(vel_timer_event_user(t)); },
                      nullptr, &period, &fired, &timer),
                  VEL_ERR_SUCCESS);
        // Five firings show that the loop is not stuck in the packet, and give the client time to
        // read it before the checks that nothing happened.
        EXPECT_TRUE(env_.run_until([&] { return fired >= 5; }, 5000ms));
        // A dropped answer must not be reported as an error either: no callback at all, and the
        // query goes on waiting.
        EXPECT_TRUE(log.seen.empty());
        EXPECT_EQ(px_nslookup_query_state(&q), PX_NSLOOKUP_SLOT_WAITING);

        // The same question still takes the right answer.
        ASSERT_TRUE(server_->answer(question, good_answer(question.id)));
        EXPECT_TRUE(env_.run_until([&] { return !log.seen.empty(); }, 5000ms));
        // Exactly one call for the whole case, the one for the right answer.
        EXPECT_EQ(log.count_for(&q), 1u);
        // The timer holds a pointer to fired, so it must go before fired leaves scope at the end
        // of this pass.
        ASSERT_EQ(vel_timer_event_remove(timer), VEL_ERR_SUCCESS);
        ASSERT_EQ(px_nslookup_query_done(client_, &q), VEL_ERR_SUCCESS);
    }
    // Checked once for the whole table: records from the bad packets must not come out through the
    // default callback as unmatched ones.
    EXPECT_TRUE(default_log_.seen.empty());
}

// Measures the real number of slots by filling them, as a count that was quietly reduced would
// still give a client. 128 must yield no client, not one with 127 slots.
TEST(NslookupSlots, ASlotCountOutsideOneTo127IsRefusedNotCutDown) {
    vek_test::LoopEnv env;
    const struct {
        uint32_t asked;
        uint32_t slots;  // 0: refused
    } cases[] = {{0, 0}, {1, 1}, {127, 127}, {128, 0}, {200, 0}, {0xFFFFFFFF, 0}};
    for (const auto& c : cases) {
        px_nslookup* client = px_nslookup_alloc(env.env(), nullptr, c.asked);
        EXPECT_EQ(client != nullptr, c.slots != 0) << c.asked;
        if (client == nullptr) {
            continue;
        }
        // Queries placed until none is free; without a server each send
        // fails, but the slot stays taken.
        std::vector<struct px_nslookup_query> queries(c.slots + 1);
        Log log;
        uint32_t placed = 0;
        for (struct px_nslookup_query& q : queries) {
            q = make_query("host.example.test.", PX_NS_TYPE_A, &log);
            if (px_nslookup_query(client, &q) == VEL_ERR_NOMEMORY) {
                break;
            }
            ++placed;
        }
        EXPECT_EQ(placed, c.slots) << c.asked;
        for (struct px_nslookup_query& q : queries) {
            // The last query was refused and holds no slot, yet finishing it must succeed as well.
            EXPECT_EQ(px_nslookup_query_done(client, &q), VEL_ERR_SUCCESS);
        }
        px_nslookup_free(client);
    }
}

// Takes about six seconds, the first sending and two repeats, and builds its own loop and client
// instead of using the fixture.
TEST(SlowNslookup, UnansweredQuestionsGoAgainEveryThreeSecondsUnderTheirId) {
    if (const char* why = vek_test::dns_server_unavailable()) {
        GTEST_SKIP() << why;
    }
    DnsServer server;
    ASSERT_TRUE(server.ok()) << server.why();
    ASSERT_TRUE(server.set_answering(false));
    vek_test::LoopEnv env;
    px_nslookup* client = px_nslookup_alloc(env.env(), nullptr, 4);
    ASSERT_NE(client, nullptr);
    ASSERT_EQ(px_nslookup_init_with_port(client, server.address_netorder(), server.port()),
              VEL_ERR_SUCCESS);
    Log log;
    struct px_nslookup_query q = make_query("host.example.test.", PX_NS_TYPE_A, &log);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(px_nslookup_query(client, &q), VEL_ERR_SUCCESS);
    std::vector<std::chrono::steady_clock::duration> when;
    EXPECT_TRUE(env.run_until(
        [&] {
            const size_t n = server.questions().size();
            // Several questions may have come in since the last look; each gets the present time.
            // A late look can only make a time larger, so the lower bounds below still hold.
            while (when.size() < n) {
                when.push_back(std::chrono::steady_clock::now() - start);
            }
            return n >= 3;
        },
        15000ms));
    // Stops here if the wait ran out, since when[1] and when[2] are read next.
    ASSERT_GE(when.size(), 3u);
    // A timer fires no earlier than it was set for.
    EXPECT_GE(when[1], 3000ms);
    EXPECT_GE(when[2], 6000ms);
    const std::vector<DnsServer::Question> asked = server.questions();
    // A repeat keeps the id, so an answer to an earlier sending still fits the question.
    EXPECT_EQ(asked[1].id, asked[0].id);
    EXPECT_EQ(asked[2].id, asked[0].id);
    EXPECT_EQ(px_nslookup_query_state(&q), PX_NSLOOKUP_SLOT_WAITING);
    px_nslookup_free(client);
}

}  // namespace
