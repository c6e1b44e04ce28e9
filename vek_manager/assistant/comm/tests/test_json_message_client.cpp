/*
 * Drives the JSON message client against a server in a child process and checks request ids,
 * verdicts, log lines and connection statuses. The fixture owns the loop and the status recorder;
 * a typical test starts a server, gets a client from connected(), sends a request and compares the
 * outcome with the captured log and with the events the server reports. Waits on the link step the
 * loop until the recorder has seen the wanted status.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "libs/lib_json_utils/json_cpp_parser.h"
#include "link_fixture.h"
#include "recording_client.h"
#include "vek_manager/assistant/comm/json_message_client.h"

namespace {

using namespace link_test;
using Vek::Assistant::JsonMessageClient;
using Vek::Assistant::MessageClientConnectionStatus;
using Status = MessageClientConnectionStatus;

// Sample rate, latency and start indexes keep the description's own defaults, since no test here
// looks at them.
Vek::Assistant::StartAudioDevicesRequest start_request() {
    Vek::Assistant::AudioDeviceDescription d;
    d.name = "Vek";
    d.uid = "vek-device";
    d.numTxChannels = 2;
    d.numRxChannels = 2;
    d.samplesPerBuffer = 48;
    d.isDefault = true;
    Vek::Assistant::StartAudioDevicesRequest r;
    r.addAudioDeviceDescription(d);
    return r;
}

Vek::Assistant::StopAudioDevicesRequest stop_request() {
    Vek::Assistant::StopAudioDevicesRequest r;
    r.addDeviceName("Vek");
    return r;
}

// The statuses the callback saw, from the I/O thread.
class StatusRecorder {
  public:
    // The callback captures this, so the recorder has to outlive every client that still holds the
    // function.
    std::shared_ptr<Vek::Assistant::ConnectionStatusChangedFn> fn() {
        return std::make_shared<Vek::Assistant::ConnectionStatusChangedFn>([this](Status s) {
            std::lock_guard<std::mutex> lock(mutex_);
            seen_.push_back(s);
        });
    }
    size_t count(Status s) {
        std::lock_guard<std::mutex> lock(mutex_);
        return static_cast<size_t>(std::count(seen_.begin(), seen_.end(), s));
    }
    size_t total() {
        std::lock_guard<std::mutex> lock(mutex_);
        return seen_.size();
    }

  private:
    std::mutex mutex_;
    std::vector<Status> seen_;
};

class MessageClientTest : public ::testing::Test {
  protected:
    // A skip in SetUp keeps the test body from running. It covers the whole fixture, so the tests
    // that start no server are skipped along with the others.
    void SetUp() override {
        if (!DriverSide::available()) {
            GTEST_SKIP() << "python3-websockets is not installed (/usr/bin/python3)";
        }
    }

    // A started client connected to server.
    std::unique_ptr<JsonMessageClient> connected(const DriverSide& server) {
        auto client =
            std::make_unique<JsonMessageClient>(loop.runtime(), local_target(server.port()));
        // Set before start(), so that the first status change cannot slip by unrecorded.
        client->setConnectionStatusChangedFn(status.fn());
        // Clients of one test share the recorder, so the count so far is the baseline. With one
        // OPENED already seen from an earlier client, the wait below ends only when the count
        // reaches 2.
        const size_t opened = status.count(Status::OPENED);
        EXPECT_EQ(client->initialise(), 0u);
        EXPECT_EQ(client->start(), 0u);
        EXPECT_TRUE(loop.step_until([&] { return status.count(Status::OPENED) > opened; }));
        return client;
    }

    // The ids of the requests the server received, in order.
    static std::vector<std::string> request_ids(DriverSide& server) {
        std::vector<std::string> ids;
        for (const std::string& e : server.events("RECV ")) {
            Json::Value v;
            // An event is the prefix "RECV ", five characters long, followed by the message as the
            // server got it; substr(5) leaves the JSON.
            EXPECT_TRUE(JsonUtils::JsonCppParser::JsonParse(e.substr(5), v)) << e;
            ids.push_back(v["id"].asString());
        }
        return ids;
    }

    // Fixture members outlive the locals of a test body, so a client made there is gone before the
    // runtime and the recorder it was given.
    LoopWithLog loop;
    StatusRecorder status;
};

TEST_F(MessageClientTest, AcceptedRequestsCarryConsecutiveIdsAcrossOperationsAndClients) {
    DriverSide server(DriverSide::Options{});
    ASSERT_TRUE(server.ok());
    {
        // The scope ends the first client before the second one connects, so the third id shows
        // whether numbering goes on across clients.
        auto client = connected(server);
        EXPECT_TRUE(client->sendStartRequest(start_request()));
        EXPECT_TRUE(client->sendStopRequest(stop_request()));
    }
    auto other = connected(server);
    EXPECT_TRUE(other->sendStartRequest(start_request()));

    // The server reports what it received on its own pipe, maybe after its answer.
    ASSERT_TRUE(server.wait_for("RECV ", 3, 5000ms));
    const std::vector<std::string> ids = request_ids(server);
    ASSERT_EQ(ids.size(), 3u);
    // The first id is not fixed at 1, because the numbering is not tied to one client and earlier
    // tests in the same process may have used some. If it is 7, the others must be 8 and 9.
    const unsigned long first = std::stoul(ids[0]);
    EXPECT_GE(first, 1u);
    EXPECT_EQ(ids[1], std::to_string(first + 1));
    EXPECT_EQ(ids[2], std::to_string(first + 2));

    // The start request as it went over the link.
    Json::Value sent;
    ASSERT_TRUE(JsonUtils::JsonCppParser::JsonParse(server.events("RECV ")[0].substr(5), sent));
    EXPECT_EQ(sent["type"], "REQUEST");
    EXPECT_EQ(sent["operation"], "START");
    EXPECT_EQ(sent["data"]["devices"][0]["uid"], "vek-device");
    EXPECT_EQ(sent["data"]["devices"][0]["numTxChannels"], 2);
}

struct AnswerCase {
    const char* what;
    DriverSide::Options server;
    bool stop;  // a stop request, else a start request
    bool accepted;
    std::string line;  // the error line the client logs, empty: none
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// AnswerCase. Failures then show the description instead of the raw bytes of the struct.
void PrintTo(const AnswerCase& c, std::ostream* os) {
    *os << c.what;
}

DriverSide::Options answering(const std::string& mode, int status = 0,
                              const std::string& errorMsg = "") {
    DriverSide::Options o;
    o.mode = mode;
    o.status = status;
    o.errorMsg = errorMsg;
    return o;
}

class MessageClientAnswers : public MessageClientTest,
                             public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(MessageClientAnswers, GivesTheDriverSidesVerdictOrNamesWhatWasWrong) {
    const AnswerCase& c = GetParam();
    DriverSide server(c.server);
    ASSERT_TRUE(server.ok());
    auto client = connected(server);
    const bool accepted = c.stop ? client->sendStopRequest(stop_request())
                                 : client->sendStartRequest(start_request());
    EXPECT_EQ(accepted, c.accepted);
    if (c.line.empty()) {
        // The word is common to sendMessage, sendStartRequest and sendStopRequest, so one count
        // covers the log lines of all three.
        EXPECT_EQ(loop.count("send"), 0u);
    } else {
        EXPECT_TRUE(loop.has(VEL_LOGLEVEL_ERROR, c.line)) << c.line;
    }
}

// An expected refusal is a fixed beginning plus the server's errorMsg: "Failed to start " and "no
// device". With an empty errorMsg the space before the line end remains. Status 0 accepts the
// request even when an errorMsg comes with it, as the second case shows. The last argument builds
// each test's name from its description, which therefore has to stay unique once reduced to
// letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Cases, MessageClientAnswers,
    ::testing::Values(
        AnswerCase{"start accepted without errorMsg", answering("right"), false, true, ""},
        AnswerCase{"stop accepted", answering("right", 0, "ignored"), true, true, ""},
        AnswerCase{"start refused with its reason", answering("right", 4, "no device"), false,
                   false, "sendStartRequest: Failed to start no device\n"},
        AnswerCase{"stop refused with its reason", answering("right", 6, "unknown"), true, false,
                   "sendStopRequest: Failed to stop unknown\n"},
        AnswerCase{"refused without a reason", answering("right", 4), false, false,
                   "sendStartRequest: Failed to start \n"},
        AnswerCase{"the answer to another operation", answering("wrong-op"), false, false,
                   "sendStartRequest: Received an unexpected message operation\n"},
        // A REQUEST-type message and broken JSON with the request's id come
        // first; if either counted, the request would pass.
        AnswerCase{"noise before the answer is ignored", answering("noise", 4, "busy"), false,
                   false, "sendStartRequest: Failed to start busy\n"}),
    [](const auto& info) { return test_name(info.param.what); });

// These wait out the 3 s that a request waits for its answer.
using SlowMessageClientTest = MessageClientTest;

TEST_F(SlowMessageClientTest, AnswerWithAnotherIdIsNeverTakenForTheRequests) {
    DriverSide server(answering("wrong-id"));
    ASSERT_TRUE(server.ok());
    auto client = connected(server);
    EXPECT_FALSE(client->sendStartRequest(start_request()));
    // The server did answer, but with a foreign id, so for this request it counts as no answer at
    // all and the wait runs out.
    EXPECT_TRUE(loop.has(VEL_LOGLEVEL_ERROR, "sendMessage: not received any response\n"));
}

// The late answer comes by order, not by time: the server holds it until the
// next request arrives and sends it just before that one's answer, so it
// arrives after its request gave up and while the next one waits, however
// slowly a loaded machine runs either side.
TEST_F(SlowMessageClientTest, LateAnswerFailsItsRequestAndLeavesTheNextOneAlone) {
    DriverSide::Options o;
    o.holdFirst = true;
    DriverSide server(o);
    ASSERT_TRUE(server.ok());
    auto client = connected(server);

    const auto begin = Clock::now();
    EXPECT_FALSE(client->sendStartRequest(start_request()));
    // The whole wait, not an early failure; load may only make it longer.
    EXPECT_GE(Clock::now() - begin, 2900ms);
    // Both layers report the same event: sendMessage that no answer came, and sendStartRequest
    // that it was handed an empty response.
    EXPECT_TRUE(loop.has(VEL_LOGLEVEL_ERROR, "sendMessage: not received any response"));
    EXPECT_TRUE(loop.has(VEL_LOGLEVEL_ERROR, "sendStartRequest: empty response"));

    // Drops the start's lines, so that what is counted below can only come from the stop request.
    loop.clear();
    EXPECT_TRUE(client->sendStopRequest(stop_request()));
    EXPECT_EQ(loop.count("sendStopRequest"), 0u);
    // The start's answer did go out, ahead of the stop's.
    ASSERT_TRUE(server.wait_for("SENT ", 2, 5000ms));
    const std::vector<std::string> ids = request_ids(server);
    ASSERT_EQ(ids.size(), 2u);
    // The ids are in order of arrival, so ids[0] belongs to the start and ids[1] to the stop. The
    // held answer must come first, otherwise the stop was never exposed to a stale one.
    EXPECT_EQ(server.events("SENT "),
              (std::vector<std::string>{"SENT " + ids[0], "SENT " + ids[1]}));
}

TEST_F(MessageClientTest, RequestWhileTheLinkIsDownFailsAtTheSend) {
    auto client = std::make_unique<JsonMessageClient>(loop.runtime(), local_target(unused_port()));
    client->setConnectionStatusChangedFn(status.fn());
    ASSERT_EQ(client->start(), 0u);
    // Waiting for a recorded failure makes sure that an attempt to connect has already ended badly
    // when the request is sent.
    ASSERT_TRUE(loop.step_until([&] { return status.count(Status::FAILED) > 0; }));
    EXPECT_FALSE(client->sendStartRequest(start_request()));
    EXPECT_TRUE(loop.has(VEL_LOGLEVEL_ERROR, "sendMessage: Failed to send a message {"));
    EXPECT_TRUE(loop.has(VEL_LOGLEVEL_ERROR, "sendStartRequest: empty response"));
}

TEST_F(MessageClientTest, StatusCallbackSeesOpenCloseAndFailureUntilRemoved) {
    auto server = std::make_unique<DriverSide>(DriverSide::Options{});
    ASSERT_TRUE(server->ok());
    auto client = connected(*server);
    server->kill();
    // A second FAILED shows that the client keeps trying after a first attempt fails. The OPENED
    // and CLOSED counts must stay at 1 through all of these attempts.
    ASSERT_TRUE(loop.step_until([&] { return status.count(Status::FAILED) >= 2; }, 10000ms));
    EXPECT_EQ(status.count(Status::OPENED), 1u);
    EXPECT_EQ(status.count(Status::CLOSED), 1u);

    client->setConnectionStatusChangedFn(nullptr);
    const size_t seen = status.total();
    // Attempts go on every 200 ms; none of them reaches the removed callback.
    loop.step_for(600ms);
    EXPECT_EQ(status.total(), seen);
    client->stop();
    client->terminate();
}

TEST_F(MessageClientTest, StartThatCannotBePreparedIsNotConnected) {
    Vek::Assistant::WebSocketTarget bad = local_target(4778);
    // A lone bracket begins an IPv6 literal that is never closed, so no valid address can be
    // formed from it. The error therefore comes straight from start(), without a step of the loop.
    bad.host = "[";
    JsonMessageClient client(loop.runtime(), bad);
    EXPECT_EQ(client.start(), 42u);
    EXPECT_TRUE(loop.has(VEL_LOGLEVEL_ERROR, "start: Error starting WebSocketClient\n"));
}

// A plain TEST outside the fixture, so it also runs where the server's Python module is not
// installed.
TEST(MessageClientDefaults, DefaultTargetIsTheLocalDriverSide) {
    const Vek::Assistant::WebSocketTarget t =
        Vek::Assistant::DefaultCommSettings::WebSocket::getTarget();
    EXPECT_EQ(t.host, "127.0.0.1");
    EXPECT_EQ(t.port, 4778);
    EXPECT_FALSE(t.secured);
    EXPECT_EQ(t.resource, "");
}

}  // namespace
