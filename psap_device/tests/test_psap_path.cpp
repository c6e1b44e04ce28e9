/*
 * Drives a PSAP path over a fake transport and checks what its owner hears. The fixture builds the
 * path with a callback table pointing at an Owner, gives it an interface and an endpoint, and
 * starts it, so a test begins with a started session and cleared records. Tests push link states
 * or packets in through the transport, or call the path directly. Results are read back from the
 * Owner's records, the transport's records and the captured log.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <tuple>
#include <vector>

#include "psap_device/garvel_proxy_psap_path.h"
#include "test_support/garvel/ts_fake_transport.h"
#include "test_support/ts_bytes.h"
#include "test_support/ts_log_capture.h"
#include "test_support/ts_loop_env.h"

using State = Garvel::Transport::ITransport::State;
using vek_test::hex;

namespace {

// The path's owner, keeping what it hears.
struct Owner {
    struct Event {
        uint16_t connection;
        uint32_t enrolment;
        bool error;
        bool operator==(const Event&) const = default;
    };
    std::vector<Event> events;
    std::vector<std::vector<uint8_t>> packets;
    bool inCallbackDuringPacket = false;
    garvel_proxy_local_id id{};
    garvel_proxy_psap_path* path = nullptr;

    static void onEvent(void* c, uint16_t connection, uint32_t enrolment, bool error) {
        static_cast<Owner*>(c)->events.push_back({connection, enrolment, error});
    }
    static vel_error_t onPacket(void* c, pdp_packet_read_info* reader) {
        auto* o = static_cast<Owner*>(c);
        o->packets.emplace_back(reader->packet, reader->packet + reader->length);
        // Asked from within the callback, so it needs the path member, which SetUp fills in as
        // soon as the path exists.
        o->inCallbackDuringPacket = garvel_proxy_psap_path_in_callback(o->path);
        return VEL_ERR_SUCCESS;
    }
    // Hands out the live record, so a test that edits id changes what the next start carries.
    static const garvel_proxy_local_id* localId(void* c) { return &static_cast<Owner*>(c)->id; }
};

class PsapPath : public ::testing::Test {
  protected:
    void SetUp() override {
        const garvel_proxy_psap_path_owner table{&owner_, Owner::onEvent, Owner::onPacket,
                                                 Owner::localId};
        ASSERT_EQ(garvel_proxy_psap_path_new(env_.env(), &table, &path_, transport_),
                  VEL_ERR_SUCCESS);
        owner_.path = path_;
        ASSERT_EQ(garvel_proxy_psap_path_set_iface(path_, "lo"), VEL_ERR_SUCCESS);
        // The session reports to the path once started.
        setEndpoint(htonl(0x7F000001), 9001);
        ASSERT_EQ(garvel_proxy_psap_path_restart(path_), VEL_ERR_SUCCESS);
        // The restart above has already left its marks in the records; clearing them lets tests
        // count from zero, as with the single stop expected after a refused restart.
        transport_->starts.clear();
        transport_->stops = 0;
        owner_.events.clear();
    }
    // Runs before the fixture's members are destroyed, so the transport, loop and owner still
    // exist while the path is deleted.
    void TearDown() override { garvel_proxy_psap_path_delete(path_); }

    // The address is in network byte order, hence the htonl at the callers. A failed assertion
    // here ends only this helper, not the calling test.
    void setEndpoint(uint32_t address, uint16_t port) {
        garvel_kvr_path kvr{};
        kvr.address = address;
        kvr.port = port;
        kvr.type = GARVEL_KVR_PATH_TYPE_STATIC;
        ASSERT_EQ(garvel_proxy_psap_path_set_curr_address(path_, &kvr, false), VEL_ERR_SUCCESS);
    }

    vek_test::LogCapture log_;
    // Takes its logger from log_, so log_ has to be declared first.
    vek_test::LoopEnv env_{log_.log()};
    std::shared_ptr<vek_test::FakeTransport> transport_ =
        std::make_shared<vek_test::FakeTransport>();
    Owner owner_;
    garvel_proxy_psap_path* path_ = nullptr;
};

// The rows share one path and must stay in order. ActiveEnrolled sets the enrolment to 2, so Error
// reports 2 with connection 0; ActiveUnenrolled sets it to 1, so Aborted and None report 1.
TEST_F(PsapPath, LinkStatesBecomeConnectionAndEnrolmentEvents) {
    struct Case {
        State state;
        Owner::Event event;  // connection, enrolment, error
        bool heard;
    };
    // In order: each row's enrolment belief is what the rows before left.
    const Case cases[] = {
        {State::Connecting, {}, false},        {State::ActiveEnrolled, {2, 2, false}, true},
        {State::Error, {0, 2, true}, true},  // still believed enrolled
        {State::Enrolling, {}, false},         {State::ActiveUnenrolled, {1, 1, false}, true},
        {State::Aborted, {0, 1, false}, true}, {State::None, {0, 1, false}, true},
    };
    for (const Case& c : cases) {
        owner_.events.clear();
        transport_->setState(c.state);
        if (c.heard) {
            ASSERT_EQ(owner_.events.size(), 1u) << Garvel::Transport::toString(c.state);
            EXPECT_EQ(owner_.events[0], c.event) << Garvel::Transport::toString(c.state);
        } else {
            EXPECT_TRUE(owner_.events.empty()) << Garvel::Transport::toString(c.state);
        }
    }
    EXPECT_TRUE(log_.has("Crypto client state is UNSUPPORTED 7"));
}

// Connecting makes no event but still replaces the last state, so the second ActiveUnenrolled
// counts as a change: two events from four calls.
TEST_F(PsapPath, RepeatedStateIsOneEventUntilAClose) {
    transport_->setState(State::ActiveUnenrolled);
    transport_->setState(State::Connecting);
    transport_->setState(State::ActiveUnenrolled);
    transport_->setState(State::ActiveUnenrolled);
    EXPECT_EQ(owner_.events.size(), 2u);
    // The crypto client reports only changes; a repeat reaching the path is dropped.
    owner_.events.clear();
    // The count of 1 below covers this call too, as the records were cleared just before it.
    garvel_proxy_psap_path_close(path_);
    transport_->setState(State::ActiveUnenrolled);
    EXPECT_EQ(owner_.events.size(), 1u) << "a close forgets the last state";
}

TEST_F(PsapPath, RestartRefusesAnIncompleteEndpoint) {
    setEndpoint(htonl(0x7F000001), 0);
    EXPECT_EQ(garvel_proxy_psap_path_restart(path_), VEL_ERR_INVALIDDATA);
    EXPECT_TRUE(transport_->starts.empty());
    EXPECT_EQ(transport_->stops, 1) << "the running session was closed first";
    // The address is logged as the raw integer: on a little-endian host the bytes 7f 00 00 01 read
    // as 0x0100007f.
    EXPECT_TRUE(log_.has("invalid server address 0x0100007f:0"));
    EXPECT_TRUE(log_.has("failed to open PSAP connection: INVALIDDATA"));
    EXPECT_FALSE(garvel_proxy_psap_path_is_opened(path_));
    // The restart told the owner the link is down, with the believed enrolment.
    ASSERT_FALSE(owner_.events.empty());
    // This test sets no link state, so enrolment 1 is the belief held before any enrolment was
    // heard.
    EXPECT_EQ(owner_.events.back(), (Owner::Event{0, 1, false}));
}

// Restarts twice with a different kind of identity and checks that the field for the other kind is
// zero each time.
TEST_F(PsapPath, StartCarriesOneIdentityAndTheEndpoint) {
    const pelix_instance_id instance{{{1, 2, 3, 4, 5, 6, 7, 8}}, 3};
    owner_.id.kind = GARVEL_PROXY_IDENTITY_INSTANCE_ID;
    std::memcpy(owner_.id.id, &instance, sizeof instance);
    ASSERT_EQ(garvel_proxy_psap_path_restart(path_), VEL_ERR_SUCCESS);

    owner_.id = {};
    owner_.id.kind = GARVEL_PROXY_IDENTITY_UUID;
    std::memset(owner_.id.id, 0xAB, sizeof owner_.id.id);
    ASSERT_EQ(garvel_proxy_psap_path_restart(path_), VEL_ERR_SUCCESS);

    ASSERT_EQ(transport_->starts.size(), 2u);
    const auto& first = transport_->starts[0];
    EXPECT_EQ(first.serverAddress, "127.0.0.1");
    EXPECT_EQ(first.port, 9001);
    EXPECT_EQ(first.interfaceName, "lo");
    EXPECT_EQ(first.instanceId.instance, 3);
    EXPECT_EQ(first.instanceId.device_id.data[7], 8);
    EXPECT_EQ(first.subjectId, (std::array<uint8_t, 16>{}));
    const auto& second = transport_->starts[1];
    EXPECT_EQ(second.subjectId[0], 0xAB);
    EXPECT_EQ(second.instanceId.instance, 0);
    EXPECT_EQ(second.instanceId.device_id.data[0], 0);
    EXPECT_TRUE(garvel_proxy_psap_path_is_opened(path_));
}

TEST_F(PsapPath, SendsOnlyOverAStartedHealthyLink) {
    const uint8_t byte = 7;
    EXPECT_EQ(garvel_proxy_psap_path_send_msg(path_, &byte, 1),
              VEL_ERR_NOTCONN);  // started, no state yet
    transport_->setState(State::ActiveEnrolled);
    EXPECT_EQ(garvel_proxy_psap_path_send_msg(path_, &byte, 1), VEL_ERR_SUCCESS);
    transport_->setState(State::Error);
    EXPECT_EQ(garvel_proxy_psap_path_send_msg(path_, &byte, 1), VEL_ERR_NOTCONN);
    // Only the send made while enrolled got through; the two refused ones never reached the
    // transport.
    EXPECT_EQ(transport_->sent.size(), 1u);
}

TEST_F(PsapPath, ReceivedPacketsReachTheOwnerInsideTheCallback) {
    // Eight bytes, and the first two hold 8; the short packet below likewise starts with its own
    // size, 4.
    const auto packet = hex("0008 0001 1000 02 00");
    transport_->deliver(packet);
    ASSERT_EQ(owner_.packets.size(), 1u);
    EXPECT_EQ(owner_.packets[0], packet);
    EXPECT_TRUE(owner_.inCallbackDuringPacket);
    EXPECT_FALSE(garvel_proxy_psap_path_in_callback(path_));

    transport_->deliver(hex("0004 0001"));  // shorter than a packet head
    EXPECT_EQ(owner_.packets.size(), 1u);
    EXPECT_TRUE(log_.has("Error reading rx PSAP packet"));
}

}  // namespace
