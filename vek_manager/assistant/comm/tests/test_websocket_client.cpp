/*
 * Runs the plain websocket client against a port where nothing listens and against a DriverSide
 * server that can be killed, brought back on its port or told to close what it accepts. The client
 * connects and retries on its own I/O thread, and the lines it logs there reach LoopWithLog only
 * while a test steps the loop. The tests therefore wait in step_until for the client's own
 * counters, then step 50 ms more where they count such lines. Lines logged by calls on the test's
 * thread are there at once.
 */
#include <gtest/gtest.h>

#include <pthread.h>

#include <string>
#include <vector>

#include "link_fixture.h"
#include "recording_client.h"

namespace {

using namespace link_test;

class WebSocketClientTest : public ::testing::Test {
  protected:
    // A skip here keeps the test body from running, so the tests that use no server are skipped as
    // well.
    void SetUp() override {
        if (!DriverSide::available()) {
            GTEST_SKIP() << "python3-websockets is not installed (/usr/bin/python3)";
        }
    }
    LoopWithLog loop;
};

// Every gap between two failed attempts is the retry delay or more, and the
// attempts go on.
void expect_retries_every_200ms(const std::vector<Clock::time_point>& failures) {
    // ASSERT leaves only this helper, and the calling test goes on after it. Three failures give
    // two gaps to compare.
    ASSERT_GE(failures.size(), 3u);
    for (size_t i = 1; i < failures.size(); ++i) {
        // Allows 5 ms less than the client's 200 ms delay and sets no upper limit, so a slow
        // machine cannot fail it: failures at 0, 201 and 397 ms give gaps of 201 and 196 ms, and
        // both pass.
        EXPECT_GE(failures[i] - failures[i - 1], 195ms) << "attempt " << i;
    }
}

TEST_F(WebSocketClientTest, WithoutServerRetriesEvery200msAndLogsTheFailureOnce) {
    const uint16_t port = unused_port();
    RecordingClient client(loop.runtime(), local_target(port));
    // Before start there is no connection handle, so send gives up before it touches an endpoint.
    EXPECT_FALSE(client.send("early"));
    EXPECT_TRUE(loop.has(VEL_LOGLEVEL_ERROR, "send: No websocket connection available"));

    ASSERT_TRUE(client.start());
    ASSERT_TRUE(loop.step_until([&] { return client.failures().size() >= 5; }, 10000ms));
    loop.step_for(50ms);  // the I/O thread's lines reach the log through the loop
    expect_retries_every_200ms(client.failures());
    // Five or more failures leave one line, because the client's flag for a logged failure is
    // cleared only by an open or a close, and neither happens here.
    EXPECT_EQ(loop.count("websocket failed"), 1u);
    EXPECT_TRUE(loop.has(VEL_LOGLEVEL_WARNING, "operator(): websocket failed"));
    EXPECT_TRUE(loop.has(VEL_LOGLEVEL_INFO, "start: Started a websocket client"));
    // The line shows the resource as the target holds it, here empty, although the request itself
    // asks for a slash.
    EXPECT_TRUE(
        loop.has(VEL_LOGLEVEL_INFO, "startWebsocket: Websocket Secure: 0, Host: 127.0.0.1, Port: " +
                                        std::to_string(port) + ", Resource: \n"));
    EXPECT_FALSE(client.isConnected());
    EXPECT_EQ(client.opens(), 0u);
}

TEST_F(WebSocketClientTest, ServerGoneAndBackIsReconnectedByItself) {
    auto server = std::make_unique<DriverSide>(DriverSide::Options{});
    ASSERT_TRUE(server->ok());
    const uint16_t port = server->port();
    RecordingClient client(loop.runtime(), local_target(port));
    ASSERT_TRUE(client.start());
    // The I/O thread holds the connection before it calls onOpen: waiting
    // for the connection alone could look before the open is counted.
    ASSERT_TRUE(loop.step_until([&] { return client.opens() >= 1; }));
    EXPECT_EQ(client.opens(), 1u);
    EXPECT_TRUE(client.isConnected());

    server->kill();
    ASSERT_TRUE(loop.step_until([&] { return client.failures().size() >= 3; }, 10000ms));
    // Later attempts never open, so they end in the fail handler and the count of closes stays at
    // one.
    EXPECT_EQ(client.closes(), 1u);
    EXPECT_FALSE(client.isConnected());
    EXPECT_FALSE(client.send("{}"));
    expect_retries_every_200ms(client.failures());

    DriverSide::Options again;
    // The client's target is fixed when it is made, so the new server must listen on the same port
    // to be found.
    again.port = port;
    server = std::make_unique<DriverSide>(again);
    ASSERT_TRUE(server->ok());
    ASSERT_TRUE(loop.step_until([&] { return client.opens() >= 2; }, 10000ms));
    EXPECT_EQ(client.opens(), 2u);
    EXPECT_TRUE(client.isConnected());
    EXPECT_TRUE(client.send(R"({"type":"REQUEST","operation":"STOP","id":"a7"})"));
    ASSERT_TRUE(loop.step_until([&] { return !client.messages().empty(); }));
    // The request was sent without a space after the colon. Finding one shows that the server
    // wrote this text itself and did not just echo the request.
    EXPECT_NE(client.messages()[0].find(R"("id": "a7")"), std::string::npos);

    // A new run of failures is logged again.
    server->kill();
    // Read after the kill: if a failure has already been counted by then, the wait below simply
    // takes the next retry.
    const size_t before = client.failures().size();
    ASSERT_TRUE(loop.step_until([&] { return client.failures().size() > before; }, 10000ms));
    loop.step_for(50ms);
    // One line for each run of failures, before and after the second open. The open and the close
    // between them cleared the flag.
    EXPECT_EQ(loop.count("websocket failed"), 2u);
    EXPECT_EQ(loop.count("operator(): websocket opened"), 2u);
    EXPECT_TRUE(loop.has(VEL_LOGLEVEL_ERROR, "operator(): websocket closed"));
}

TEST_F(WebSocketClientTest, AcceptThenCloseIsRetriedAfterEachClose) {
    DriverSide::Options o;
    o.mode = "close";
    DriverSide server(o);
    ASSERT_TRUE(server.ok());
    RecordingClient client(loop.runtime(), local_target(server.port()));
    ASSERT_TRUE(client.start());
    // The close handler drops the connection handle before it calls onClose. Otherwise the retry
    // would find the client still connected and schedule nothing.
    ASSERT_TRUE(loop.step_until([&] { return client.closes() >= 3; }, 10000ms));
    EXPECT_TRUE(server.wait_for("OPEN /", 3, 1000ms));
    loop.step_for(50ms);
    EXPECT_GE(loop.count("operator(): websocket closed"), 3u);
    // Each handshake succeeds before the server closes, so the fail handler has no part in these
    // retries.
    EXPECT_EQ(loop.count("websocket failed"), 0u);
}

TEST_F(WebSocketClientTest, StopClosesWithCode1000AndMakesNoFurtherAttempt) {
    DriverSide server(DriverSide::Options{});
    ASSERT_TRUE(server.ok());
    RecordingClient client(loop.runtime(), local_target(server.port()));
    ASSERT_TRUE(client.start());
    // The refusal comes from the state alone and leaves the first start's attempt running, which
    // the wait for a connection below confirms.
    EXPECT_FALSE(client.start());
    EXPECT_TRUE(loop.has(VEL_LOGLEVEL_ERROR, "start: A websocket instance already started"));
    ASSERT_TRUE(loop.step_until([&] { return client.isConnected(); }));

    // Blocks until the close handler has run or one second has passed, then ends and joins the I/O
    // thread.
    client.stop();
    EXPECT_FALSE(client.isConnected());
    EXPECT_TRUE(server.wait_for("CLOSED 1000 Connection closed by client", 1, 5000ms));
    EXPECT_TRUE(loop.has(VEL_LOGLEVEL_INFO, "stop: Stopped a websocket client"));
    // Expected to wait out its full 600 ms, three retry delays, so that an attempt scheduled in
    // spite of the stop would show up as a second open.
    EXPECT_FALSE(server.wait_for("OPEN", 2, 600ms)) << "an attempt after stop";
    EXPECT_FALSE(client.send("{}"));
}

TEST_F(WebSocketClientTest, StopOfAClientThatNeverStartedOnlyLogs) {
    {
        RecordingClient client(loop.runtime(), local_target(unused_port()));
        // With no I/O thread to join, stop only sets the state and logs.
        client.stop();
        EXPECT_EQ(loop.lines(), std::vector<std::string>{"stop: Stopped a websocket client\n"});
    }
    // Destroying it stops it again, which logs the same line and nothing else.
    for (const std::string& line : loop.lines()) {
        EXPECT_EQ(line, "stop: Stopped a websocket client\n");
    }
}

TEST_F(WebSocketClientTest, EmptyResourceIsRequestedAsSlashAnyOtherUnchanged) {
    DriverSide server(DriverSide::Options{});
    ASSERT_TRUE(server.ok());
    // Each client is destroyed, and so stopped, at the end of its pass. The two opens therefore
    // reach the server in the order of this list.
    for (const std::string resource : {"", "/assistant/v2"}) {
        RecordingClient client(loop.runtime(), local_target(server.port(), false, resource));
        ASSERT_TRUE(client.start());
        ASSERT_TRUE(loop.step_until([&] { return client.isConnected(); }));
    }
    ASSERT_TRUE(server.wait_for("OPEN", 2, 1000ms));
    EXPECT_EQ(server.events("OPEN"), (std::vector<std::string>{"OPEN /", "OPEN /assistant/v2"}));
}

TEST_F(WebSocketClientTest, TargetThatCannotBePreparedFailsTheStart) {
    Vek::Assistant::WebSocketTarget bad = local_target(4778);
    // The lone bracket makes a URI that websocketpp cannot parse, so the attempt fails before any
    // connection is tried and the port does not matter.
    bad.host = "[";
    RecordingClient client(loop.runtime(), bad);
    EXPECT_FALSE(client.start());
    EXPECT_TRUE(loop.has(VEL_LOGLEVEL_ERROR,
                         "startWebsocket: Failed to prepare to connect to websocket server at uri "
                         "[:4778 - error "));
    EXPECT_EQ(loop.count("Started a websocket client"), 0u);
}

// A process that cannot make another thread gets false from start, not an
// exception that ends it. The client is stopped then: what the first
// attempt left in its I/O service must never run.
TEST_F(WebSocketClientTest, AThreadThatCannotBeMadeFailsTheStartAndStopsTheClient) {
    // Every new thread asks for a stack larger than the address space,
    // until the guard goes.
    struct NoNewThreads {
        pthread_attr_t usual{};
        bool set = false;
        // std::thread takes no stack size, so the process-wide default is the way to reach the
        // threads that the client and asio make.
        NoNewThreads() {
            pthread_attr_t huge;
            if (pthread_getattr_default_np(&usual) != 0 || pthread_attr_init(&huge) != 0) {
                return;
            }
            // The shift gives 2^47 bytes, or 128 TiB. The flag is set only if the new default took
            // hold, and only then does the destructor put the old one back.
            set = pthread_attr_setstacksize(&huge, size_t{1} << 47) == 0 &&
                  pthread_setattr_default_np(&huge) == 0;
            pthread_attr_destroy(&huge);
        }
        ~NoNewThreads() {
            if (set) {
                pthread_setattr_default_np(&usual);
            }
            pthread_attr_destroy(&usual);
        }
    };
    RecordingClient client(loop.runtime(), local_target(unused_port()));
    {
        NoNewThreads guard;
        // If the default could not be changed, start might succeed and the test would prove
        // nothing.
        ASSERT_TRUE(guard.set);
        EXPECT_FALSE(client.start());
    }
    EXPECT_TRUE(loop.has(VEL_LOGLEVEL_ERROR, "start: Failed to start a thread: "));
    EXPECT_EQ(loop.count("Started a websocket client"), 0u);
    // Threads can be made again by now, so this refusal comes from the stopped state that the
    // failed start left behind.
    EXPECT_FALSE(client.start());
    EXPECT_TRUE(loop.has(VEL_LOGLEVEL_ERROR, "start: A stopped websocket client cannot start again"));
    client.stop();
    EXPECT_TRUE(loop.has(VEL_LOGLEVEL_INFO, "stop: Stopped a websocket client"));
}

}  // namespace
