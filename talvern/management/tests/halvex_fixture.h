// The control-and-monitoring component on the test's runtime, talking over
// loopback UDP to the fake control-and-monitoring server on the same event
// loop, with every event it fires recorded.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "talvern/management/halvex_client_component.h"
#include "talvern/management/tests/runtime_fixture.h"
#include "test_support/ts_halvex_server.h"

namespace vek_test {

class HalvexEvents : public Pelix::Listener<Talvern::Management::HalvexClientEvent> {
  public:
    using Type = Talvern::Management::HalvexClientEvent::Type;
    void handleEvent(const Talvern::Management::HalvexClientEvent& event) override {
        types.push_back(event.type);
        withClient += event.client != nullptr ? 1 : 0;
    }
    size_t count(Type type) const {
        size_t n = 0;
        for (Type t : types) {
            n += t == type ? 1 : 0;
        }
        return n;
    }
    std::vector<Type> types;
    size_t withClient = 0;
};

class HalvexFixture : public RuntimeFixture {
  protected:
    HalvexFixture() {
        EXPECT_EQ(client_->setServerPort(server_.port()), VEL_ERR_SUCCESS);
        client_->addListener(events_);
        components_.add(client_);
    }
    ~HalvexFixture() override { components_.terminateAll(); }

    // Initialises and starts every component of the set.
    void startAll() {
        ASSERT_EQ(components_.initialiseAll(), VEL_ERR_SUCCESS);
        ASSERT_EQ(components_.startAll(), VEL_ERR_SUCCESS);
    }
    // Until the shim is active.
    void startConnected() {
        startAll();
        ASSERT_TRUE(stepUntil([&] { return client_->getConnected(); })) << "the shim never became active";
    }
    // Until the server has received n requests of the opcode.
    bool received(uint16_t opcode, size_t n = 1) {
        return stepUntil([&] { return server_.count(opcode) >= n; });
    }

    halvex_test::FakeServer server_{loopEnv_.loop()};
    std::shared_ptr<Talvern::Management::HalvexClient> client_ =
        std::make_shared<Talvern::Management::HalvexClient>(runtime());
    std::shared_ptr<HalvexEvents> events_ = std::make_shared<HalvexEvents>();
    Talvern::Management::Components components_;
};

}  // namespace vek_test
