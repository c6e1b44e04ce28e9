// A client on a real event loop, talking over loopback UDP to the fake
// server, with its callbacks recorded.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "halvex/halvex_client.h"
#include "test_support/ts_halvex_server.h"
#include "platform/vel_env.h"
#include "test_support/ts_log_capture.h"
#include "test_support/ts_wait.h"

namespace halvex_test {

using std::chrono::milliseconds;

class ClientTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(vel_env_new(VEL_ENV_OWNS_EVENT_LOOP, &env), VEL_ERR_SUCCESS);
        env->log = log.log();
        server = std::make_unique<FakeServer>(env->event_loop);
        halvex_client_config_init_defaults(&config, "vekd");
        ASSERT_EQ(halvex_client_config_set_server_port(&config, server->port()), VEL_ERR_SUCCESS);
    }

    void TearDown() override {
        if (client != nullptr) {
            halvex_client_delete(client);
        }
        server.reset();
        env->log = nullptr;
        vel_env_delete(env);
    }

    void create() {
        ASSERT_EQ(client, nullptr) << "one client per test";
        ASSERT_EQ(halvex_client_new_config(env, &config, &client), VEL_ERR_SUCCESS);
        halvex_client_set_context(client, this);
        halvex_client_set_connection_state_changed_callback(client, [](halvex_client* c) {
            self(c)->states.push_back(halvex_client_state(c));
        });
        halvex_client_set_event_callback(client, [](const halvex_client_event* e) {
            self(e->client)->events.push_back(e->flags);
        });
    }

    // Creates the client and connects it automatically.
    void connect() {
        create();
        ASSERT_EQ(halvex_client_auto_connect(client), VEL_ERR_SUCCESS);
        ASSERT_TRUE(run_until([&] { return halvex_client_state(client) == HALVEX_CLIENT_STATE_CONNECTED; }));
    }

    bool run_until(const std::function<bool()>& cond, milliseconds limit = milliseconds(2000)) {
        return vek_test::run_loop_until(env->event_loop, cond, limit);
    }

    // Waits until the server has received `n` requests of the opcode.
    bool received(uint16_t opcode, size_t n = 1, milliseconds limit = milliseconds(2000)) {
        return run_until([&] { return server->count(opcode) >= n; }, limit);
    }

    static ClientTest* self(halvex_client* c) {
        return static_cast<ClientTest*>(halvex_client_context(c));
    }

    // A response handler that keeps each result in the fixture.
    static void on_response(halvex_client* c, halvex_client_request*, vel_error_t result) {
        self(c)->results.push_back(result);
    }

  public:
    // What the callbacks record; public so that the tests' callbacks reach it.
    vek_test::LogCapture log;
    vel_env* env = nullptr;
    std::unique_ptr<FakeServer> server;
    halvex_client_config config{};
    halvex_client* client = nullptr;
    std::vector<halvex_client_state_t> states;
    std::vector<uint32_t> events;
    std::vector<vel_error_t> results;
    int network_changes = 0;
    int name_changes = 0;
    int dns_changes = 0;
    uint32_t reported = 0;
    std::vector<halvex_client_subscription*> changed;
};

}  // namespace halvex_test
