// The control-and-monitoring component against the fake server: the four
// values and one event per change of each, message events, the preparer,
// the remote-control allowance and the configuration setters.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include "talvern/management/halvex_client_component.h"
#include "talvern/management/tests/halvex_fixture.h"
#include "test_support/ts_halvex_fixtures.h"

namespace {

using namespace std::chrono_literals;
using Talvern::Management::HalvexClient;
using Talvern::Management::HalvexClientEvent;
using Talvern::Management::HalvexClientMessageEvent;
using Talvern::Management::HalvexClientMessagePreparer;
namespace fx = halvex_fixtures;
using Type = HalvexClientEvent::Type;

// Copies single values out of each event and not the event itself, so the checks do not depend on
// how long the head and the body stay valid.
class Messages : public Pelix::Listener<HalvexClientMessageEvent> {
  public:
    struct Seen {
        uint16_t channelType;
        uint16_t direction;
        uint32_t sourceType;
        uint16_t messageClass;
        // Filled from e.body[1], the byte at index 1.
        uint8_t firstBodyByte;
        bool withClient;
    };
    void handleEvent(const HalvexClientMessageEvent& e) override {
        seen.push_back({e.channelType, e.direction, e.sourceType,
                        halvex_message_head_get_message_class(e.head), e.body[1], e.client != nullptr});
    }
    std::vector<Seen> seen;
};

// Supplies the body of a scheduled message when the client asks for it. The size of 8 it reports
// determines the length of the request sent, and the index of the message type goes into the
// second byte.
class Preparer : public HalvexClientMessagePreparer {
  public:
    vel_error_t prepareMessage(uint32_t index, uint8_t* body, uint16_t* size) override {
        ++calls;
        body[0] = 0xC0;
        body[1] = static_cast<uint8_t>(index);
        *size = 8;
        return VEL_ERR_SUCCESS;
    }
    int calls = 0;
};

class HalvexClientComponent : public vek_test::HalvexFixture {};

TEST_F(HalvexClientComponent, EachValueFiresOneEventPerChangeFromConnectionToStop) {
    EXPECT_EQ(client_->getId(), "HalvexClient");
    startAll();
    EXPECT_TRUE(events_->types.empty()) << "the refresh at start finds the values of construction";
    EXPECT_FALSE(client_->getConnected());

    ASSERT_TRUE(stepUntil([&] { return client_->getConnected(); }));
    // The counts are taken without another wait. All four values must therefore have changed, with
    // one event each, by the time getConnected() is first seen to be true.
    EXPECT_EQ(events_->count(Type::ConnectedChanged), 1u);
    EXPECT_EQ(events_->count(Type::RemoteReadyChanged), 1u);
    EXPECT_EQ(events_->count(Type::PelixDeviceNameChanged), 1u);
    EXPECT_EQ(events_->count(Type::NetworksChanged), 1u);
    EXPECT_EQ(events_->withClient, events_->types.size()) << "each event names its component";
    EXPECT_TRUE(client_->isRemoteReady());
    EXPECT_EQ(client_->getPelixDeviceName(), "vek-device");
    halvex_networks_t networks = client_->getNetworks();
    ASSERT_EQ(networks.count, 1);
    // The expected index is asked of the system, since the number of the loopback interface may
    // differ from machine to machine.
    vel_interface lo{};
    ASSERT_EQ(vel_interface_get_loopback(&lo), VEL_ERR_SUCCESS);
    EXPECT_EQ(networks.networks[0].interface_index, lo.index);

    // A new name is one event; the same name again is none.
    events_->types.clear();
    server_.send(fx::device_name_response(0x1503, 0, "renamed", 0x0501, 2));
    ASSERT_TRUE(stepUntil([&] { return client_->getPelixDeviceName() == "renamed"; }));
    server_.send(fx::device_name_response(0x1503, 0, "renamed", 0x0501, 2));
    // Two networks: one event; sent twice, still one.
    server_.send(fx::networks_changed(0x1503, 2));
    server_.send(fx::networks_changed(0x1503, 2));
    ASSERT_TRUE(stepUntil([&] { return client_->getNetworks().count == 2; }));
    // A message after them all: once it is through, so are they.
    server_.send(fx::channel_message(0x1503, 0, 1, 0, 0x1111, 8));
    // Added after the message was sent but still in time: the client reads from its connection
    // only while the loop is stepped, and that happens in the next line.
    auto messages = std::make_shared<Messages>();
    client_->addListener(messages);
    ASSERT_TRUE(stepUntil([&] { return !messages->seen.empty(); }));
    // The whole list is compared, so an event for the repeated name or the repeated networks would
    // show up as a third entry.
    EXPECT_EQ(events_->types, (std::vector<Type>{Type::PelixDeviceNameChanged, Type::NetworksChanged}));
    EXPECT_EQ(client_->getNetworks().networks[1].interface_index, 11u);

    // Stopping reports every value the stopped client no longer has: not
    // connected, not ready, no name, no networks.
    events_->types.clear();
    // The events are raised before stopAll() returns, so the checks follow without stepping the
    // loop.
    components_.stopAll();
    EXPECT_FALSE(client_->getConnected());
    EXPECT_EQ(client_->getPelixDeviceName(), "");
    EXPECT_EQ(client_->getNetworks().count, 0);
    EXPECT_EQ(events_->count(Type::ConnectedChanged), 1u);
    EXPECT_EQ(events_->count(Type::PelixDeviceNameChanged), 1u);
    EXPECT_EQ(events_->count(Type::NetworksChanged), 1u);
    EXPECT_FALSE(client_->isRemoteReady());
    EXPECT_EQ(events_->count(Type::RemoteReadyChanged), 1u);
}

TEST_F(HalvexClientComponent, AgainstAServerThatNeverAnswersNothingChanges) {
    // The server still accepts and records requests but answers none of them.
    server_.responder = nullptr;
    startAll();
    // Waiting for the request first makes the silence below mean something: the client did ask,
    // and nothing came of it.
    ASSERT_TRUE(received(0x0100)) << "the client asks to connect";
    EXPECT_FALSE(client_->getConnected());
    EXPECT_TRUE(events_->types.empty());
}

TEST_F(HalvexClientComponent, ControlAndStatusMessagesReachTheMessageListeners) {
    auto messages = std::make_shared<Messages>();
    client_->addListener(messages);
    startConnected();
    // After the first argument come channel type, direction, source type, message class and body
    // length. This one is channel 0, direction 1, source type 2, class 0x1234 with 8 bytes of
    // body.
    server_.send(fx::channel_message(0x1503, 0, 1, 2, 0x1234, 8));  // control, source type 2
    server_.send(fx::channel_message(0x1503, 2, 0, 1, 0x2222, 8));  // status, transmit side
    server_.send(fx::channel_message(0x1503, 4, 0, 0, 0x4444, 8));  // local, transmit side
    ASSERT_TRUE(stepUntil([&] { return messages->seen.size() == 3; }));
    const Messages::Seen& control = messages->seen[0];
    EXPECT_EQ(control.channelType, 0);
    EXPECT_EQ(control.direction, 1);
    EXPECT_EQ(control.sourceType, 2u) << "as the client's callback information gives it";
    EXPECT_EQ(control.messageClass, 0x1234);
    EXPECT_EQ(control.firstBodyByte, 1) << "the body behind the 24-byte head";
    EXPECT_TRUE(control.withClient);
    EXPECT_EQ(messages->seen[1].channelType, 2);
    EXPECT_EQ(messages->seen[1].direction, 0);
    // The message was sent with 1 in the place of the source type but is reported with 0, unlike
    // the control message, whose 2 comes through.
    EXPECT_EQ(messages->seen[1].sourceType, 0u);
    EXPECT_EQ(messages->seen[2].channelType, 4);
    EXPECT_EQ(messages->seen[2].messageClass, 0x4444);
}

TEST_F(HalvexClientComponent, ConfigurationSettersKeepTheirBounds) {
    EXPECT_EQ(client_->setNumMessageTypes(33), VEL_ERR_INVALIDPARAMETER);
    ASSERT_EQ(client_->setNumMessageTypes(30), VEL_ERR_SUCCESS);
    // The index has to be below the number of types, so with 30 types 29 is the last one allowed.
    // Channel 2 is accepted elsewhere, so it is the index that is refused here.
    EXPECT_EQ(client_->setMessageChannel(30, 2), VEL_ERR_INVALIDPARAMETER);
    EXPECT_EQ(client_->setMessageChannel(29, 4), VEL_ERR_SUCCESS);

    // Nothing to send on before the start.
    const uint8_t body[8] = {};
    // Index 0 lies within the 30 types set above, so these calls fail because of the state and not
    // because of their arguments.
    EXPECT_EQ(client_->scheduleSendMessage(0), VEL_ERR_INVALIDSTATE);
    EXPECT_EQ(client_->enqueueMessage(0), VEL_ERR_INVALIDSTATE);
    EXPECT_EQ(client_->sendMonitoringMessage(8, 0xFFFE, HALVEX_VENDOR_ID_VELMORIN, body, 8),
              VEL_ERR_INVALIDSTATE);

    // The name is kept to 31 characters and counts from the next start.
    client_->setClientName("a-client-name-longer-than-thirty-one");
    startAll();
    ASSERT_TRUE(received(0x0100));
    const vek_test::Bytes& connect = server_.last(0x0100)->bytes;
    // The name field starts at offset 10 and takes 32 bytes, 31 characters and the closing zero.
    // The length must be checked before the string is read up to that zero.
    ASSERT_GE(connect.size(), 10u + 32u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(connect.data() + 10)),
              "a-client-name-longer-than-thirt");
}

TEST_F(HalvexClientComponent, ScheduledBodiesComeFromALivePreparerOnly) {
    ASSERT_EQ(client_->setNumMessageTypes(1), VEL_ERR_SUCCESS);
    ASSERT_EQ(client_->setMessageChannel(0, 2), VEL_ERR_SUCCESS);
    startConnected();

    // Without a preparer the preparation fails and the type is dropped.
    ASSERT_EQ(client_->enqueueMessage(0), VEL_ERR_SUCCESS);
    // The condition is never true, so this simply runs the loop for 400 ms, long enough for a
    // message to arrive if one were sent. The result does not matter.
    stepUntil([] { return false; }, 400ms);
    EXPECT_EQ(server_.count(0x0400), 0u);

    auto preparer = std::make_shared<Preparer>();
    client_->setMessagePreparer(preparer);
    // Queued afresh, because the type was dropped when its preparation failed. Setting a preparer
    // does not bring it back.
    ASSERT_EQ(client_->enqueueMessage(0), VEL_ERR_SUCCESS);
    ASSERT_TRUE(received(0x0400));
    EXPECT_EQ(preparer->calls, 1);
    const vek_test::Bytes& sent = server_.last(0x0400)->bytes;
    // The request has 12 bytes of its own, then the 24-byte message head, then the 8 bytes the
    // preparer reported, 44 in all. The body therefore begins at offset 36.
    ASSERT_EQ(sent.size(), 12u + 24u + 8u);
    EXPECT_EQ(sent[10], 2) << "the status channel";
    EXPECT_EQ(sent[36], 0xC0) << "the preparer's body";

    // Held weakly: once it has gone, preparing fails again.
    preparer.reset();
    // Queuing still succeeds without a preparer, since the body is only asked for later. The
    // failure shows in the count, which stays at 1.
    ASSERT_EQ(client_->enqueueMessage(0), VEL_ERR_SUCCESS);
    stepUntil([] { return false; }, 400ms);
    EXPECT_EQ(server_.count(0x0400), 1u);
}

TEST_F(HalvexClientComponent, RemoteControlSendsOnlyAllowedAndForbidden) {
    startConnected();
    // Comes first on purpose: if 2 were sent, the count below would be 3 instead of 2.
    client_->setRemoteControl(2);
    client_->setRemoteControl(1);
    ASSERT_TRUE(received(0x0210));
    client_->setRemoteControl(0);
    ASSERT_TRUE(received(0x0210, 2));
    ASSERT_EQ(server_.count(0x0210), 2u) << "2 sent nothing";
    // Reads the last two requests in the order of arrival: first 1 for allowed, then 0 for
    // forbidden.
    EXPECT_EQ(server_.requests[server_.requests.size() - 2].field16(10), 1);
    EXPECT_EQ(server_.last(0x0210)->field16(10), 0);
}

TEST_F(HalvexClientComponent, MonitoringMessagesGoOutOnTheChannelAsked) {
    startConnected();
    const uint8_t body[12] = {0, 8, 0, 1, 0x10, 0, 0, 0, 1, 2, 3, 4};
    EXPECT_EQ(client_->sendMonitoringMessage(8, 0xFFFE, HALVEX_VENDOR_ID_VELMORIN, body, sizeof body),
              VEL_ERR_SUCCESS);
    ASSERT_TRUE(received(0x0400));
    const halvex_test::Received& r = *server_.last(0x0400);
    EXPECT_EQ(r.field16(10), 8) << "the monitoring channel";
    // The message head starts at offset 12 with its class in big-endian order, so 0xFFFE stands
    // there as the bytes FF and FE.
    EXPECT_EQ(halvex_test::be16_at(r.bytes.data(), 12), 0xFFFE) << "message class";
    EXPECT_EQ(std::memcmp(r.bytes.data() + 28, "Velmorin", 8), 0) << "vendor id";
    // 12 bytes of request and 24 of head come before the body, which makes 48 bytes in all.
    EXPECT_EQ(r.bytes.size(), 36u + sizeof body);
}

// --- Networks equality ----------------------------------------------------------------------

TEST(HalvexNetworksEquality, OnlyTheCountedRecordsFieldsCount) {
    using Talvern::Management::operator==;
    using Talvern::Management::operator!=;
    halvex_networks_t base{};
    base.count = 1;
    base.networks[0].interface_index = 3;
    // Not zero, unlike the other fields of the record except its index, so that the case which
    // sets the address to 0 is a real change.
    base.networks[0].ip_address = 0x0100007f;
    struct Case {
        const char* name;
        // A plain function pointer is enough, because the lambdas in the table capture nothing.
        void (*change)(halvex_networks_t&);
        bool equal;
    };
    // The first two cases must leave the lists equal: a record's name is not compared, and records
    // beyond the count are not looked at. Raising the count makes a difference by itself, although
    // the second record is all zero on both sides.
    const Case cases[] = {
        {"the name of a record", [](halvex_networks_t& n) { std::strcpy(n.networks[0].name, "en0"); }, true},
        {"a record beyond the count", [](halvex_networks_t& n) { n.networks[1].interface_index = 9; }, true},
        {"the count", [](halvex_networks_t& n) { n.count = 2; }, false},
        {"the interface index", [](halvex_networks_t& n) { n.networks[0].interface_index = 4; }, false},
        {"the flags", [](halvex_networks_t& n) { n.networks[0].flags = 1; }, false},
        {"the link state", [](halvex_networks_t& n) { n.networks[0].link_up = 1; }, false},
        {"the hardware address", [](halvex_networks_t& n) { n.networks[0].mac[5] = 1; }, false},
        {"the link speed", [](halvex_networks_t& n) { n.networks[0].link_speed = 1000; }, false},
        {"the address", [](halvex_networks_t& n) { n.networks[0].ip_address = 0; }, false},
        {"the netmask", [](halvex_networks_t& n) { n.networks[0].netmask = 1; }, false},
        {"the gateway", [](halvex_networks_t& n) { n.networks[0].gateway = 1; }, false},
        {"the DNS server", [](halvex_networks_t& n) { n.networks[0].dns_server = 1; }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case starts from a fresh copy of the base, so that changes do not add up from one
        // case to the next.
        halvex_networks_t changed = base;
        c.change(changed);
        // Both operators are called, since != is a function of its own and could disagree with ==.
        // They live in the component's namespace and not beside the struct, hence the using
        // declarations above.
        EXPECT_EQ(changed == base, c.equal);
        EXPECT_EQ(changed != base, !c.equal);
    }
}

}  // namespace
