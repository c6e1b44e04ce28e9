// The client shims on the in-process client of a real proxy, configured as
// the service configures them (two producers, two request slots, one
// message: the lock request), towards socket clients that register as the
// device's other components and answer, or do not, or cannot take it.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "garvel_pdp/device/garvel_client.h"
#include "garvel_pdp/device/garvel_client_local.h"
#include "garvel_pdp/device/glc_shims.h"
#include "garvel_pdp/device/tests/proxy_rig.h"
#include "lib_pdp/pdp_lock.h"

using namespace proxy_test;

namespace {

using Clock = std::chrono::steady_clock;

const glc_tx_shim_producer_config kProducers[] = {
    {nullptr, nullptr, "garvel_shim"},
    {glc_tx_message_handler_on_prepare_msg_cb, glc_tx_message_handler_on_garvel_events_cb,
     "message handler"},
};
const glc_tx_shim_response_handler_config kResponseHandlers[] = {
    {nullptr, "null"},
    {glc_tx_message_handler_on_response_cb, "message_handler_response"},
};
const glc_tx_shim_client_config kTxClients{2, 2, kProducers, kResponseHandlers};

// The wrapper is given this object's address as its owner, and prepare_lock and the event callback
// cast that pointer straight back, so the type here and the address passed in SetUp have to change
// together.
struct Owner {
    uint32_t locked = 1;
    std::vector<glc_tx_message_request> prepared;
    std::vector<uint32_t> events;
};

// Builds the lock request for one destination and tells the sender whether to expect an answer.
// The host gets request id 0 and an untracked send; other destinations carry the id of their slot
// and are tracked until they answer.
int prepare_lock(void* owner, const glc_tx_message_request* request, pdp_packet_write_info* packet) {
    auto* o = static_cast<Owner*>(owner);
    // The request is recorded before the packet is written, so prepared counts attempts: one that
    // ends in GLC_TX_SEND_NOTHING would still leave an entry.
    o->prepared.push_back(*request);
    const bool host = request->destination == PDP_COMPONENT_HOST;
    if (pdp_add_device_internal_lock_request(packet, host ? 0 : request->request_id, o->locked) !=
        VEL_ERR_SUCCESS) {
        return GLC_TX_SEND_NOTHING;
    }
    return host ? GLC_TX_SEND_UNTRACKED : GLC_TX_SEND_TRACKED;
}

const glc_tx_message kMessages[] = {{prepare_lock, nullptr, PDP_OPCODE_DEVICE_INTERNAL_LOCK}};

const glc_packet_shim_callbacks kCallbacks = {
    nullptr,
    nullptr,
    [](glc_packet_shim*, void* owner, uint32_t flags) {
        static_cast<Owner*>(owner)->events.push_back(flags);
    },
    glc_tx_shim_on_response_msg_cb,
    glc_tx_shim_on_connection_cb,
    glc_tx_shim_on_garvel_event_cb,
};

class GlcShims : public ::testing::Test {
  protected:
    // The order matters: the client is built on the rig's proxy, the wrapper is then set up around
    // that client, and only after that does the proxy run, so the shims' callbacks are in place
    // when the connection notice comes.
    void SetUp() override {
        ASSERT_EQ(rig_.make(), VEL_ERR_SUCCESS);
        garvel_client_config* config = garvel_client_config_new(PDP_COMPONENT_CONFIGD);
        ASSERT_EQ(garvel_client_config_set_local_context(config, rig_.proxy), VEL_ERR_SUCCESS);
        ASSERT_EQ(garvel_client_local_new(rig_.env.env(), config, &wrapper_.client),
                  VEL_ERR_SUCCESS);
        garvel_client_config_delete(config);
        const glc_wrapper_config wrapper{PDP_COMPONENT_CONFIGD, &kCallbacks, 0x202, &kTxClients,
                                         kMessages, 0x0008, 1, 1, 0};
        ASSERT_EQ(glc_wrapper_init_config(&wrapper_, &owner_, rig_.env.env(), &wrapper),
                  VEL_ERR_SUCCESS);
        ASSERT_EQ(garvel_proxy_run(rig_.proxy), VEL_ERR_SUCCESS);
        rig_.run_for(20ms);  // the connection notice
        ASSERT_TRUE(glc_packet_shim__is_connected(wrapper_.packet_shim));
    }
    // Takes things down in reverse: the shims, then the proxy they talk to, then the client. The
    // rig outlives this method, so its proxy pointer is cleared. The client may be null here when
    // SetUp stopped early.
    void TearDown() override {
        glc_wrapper_free_components(&wrapper_);
        garvel_proxy_delete(rig_.proxy);
        rig_.proxy = nullptr;
        if (wrapper_.client != nullptr) {
            (void)garvel_client_local_delete(wrapper_.client);
        }
    }

    // Index 0 is the sole entry of kMessages. Destinations are a mask with one bit per component:
    // 0x20 is ULKA, 0x40 PTP and 0x80 HALVEX, so 0x60 asks for the first two.
    vel_error_t schedule(uint16_t destinations) {
        return glc_tx_message_handler__schedule_message(wrapper_.message_handler, 0, destinations);
    }
    // The lock request the client gets next, or a message of opcode 0.
    Message next_lock(LocalClient& c, std::chrono::milliseconds limit = 2000ms) {
        std::optional<Bytes> got = rig_.receive_domain(c, limit);
        if (!got) {
            return {};
        }
        Packet p = parse(*got);
        // answer() takes its addresses from here, and each packet received overwrites it. A test
        // that reads from a second client before answering the first has to save this value and
        // put it back.
        last_ = p;
        return p.messages.size() == 1 ? p.messages[0] : Message{};
    }
    // The client answers the last request it got.
    void answer(LocalClient& c, uint16_t request_id) {
        // The two ends are swapped: the answer's source is the request's destination, and it goes
        // back to the component that asked.
        ASSERT_TRUE(c.send(domain_packet(at(last_.source_client, last_.source_component),
                                         at(last_.destination_client, last_.destination_component),
                                         response_of(PDP_OPCODE_DEVICE_INTERNAL_LOCK, request_id))));
    }
    // A destination moves from the pending mask to the awaiting mask when its tracked request
    // leaves, and drops out of the latter when the answer is processed.
    uint16_t awaiting() const { return glc_tx_message_handler__awaiting(wrapper_.message_handler, 0); }
    uint16_t pending() const { return glc_tx_message_handler__pending(wrapper_.message_handler, 0); }

    // Declared before the rig: the client goes after the proxy.
    glc_wrapper wrapper_{};
    Owner owner_;
    ProxyRig rig_{ProxyRig::Options{false, true, {}}};
    Packet last_;
};

TEST_F(GlcShims, TheLockMessageWaitsUntilEachComponentIsPresent) {
    ASSERT_EQ(schedule(0x60), VEL_ERR_SUCCESS);
    rig_.run_for(150ms);
    EXPECT_TRUE(owner_.prepared.empty()) << "neither ULKA nor PTP is there";
    EXPECT_EQ(pending(), 0x60);

    auto ulka = rig_.registered("ulka", PDP_COMPONENT_ULKA);
    Message m = next_lock(*ulka);
    ASSERT_EQ(m.opcode, PDP_OPCODE_DEVICE_INTERNAL_LOCK);
    // The high byte of a request id is the slot and the low byte counts that slot's requests, so
    // 0x0101 is slot 1, request 1.
    EXPECT_EQ(m.request_id, 0x0101) << "slot 1, its first request";
    EXPECT_EQ(last_.source_component, PDP_COMPONENT_CONFIGD);
    EXPECT_EQ(awaiting(), 0x20);
    answer(*ulka, m.request_id);
    // Sending the answer does not complete anything by itself; the rig's loop has to run until the
    // shim has taken it in.
    ASSERT_TRUE(rig_.run_until([&] { return awaiting() == 0; }));
    EXPECT_EQ(pending(), 0x40) << "PTP still to serve";

    auto ptp = rig_.registered("ptp", PDP_COMPONENT_PTP);
    m = next_lock(*ptp);
    ASSERT_EQ(m.opcode, PDP_OPCODE_DEVICE_INTERNAL_LOCK);
    EXPECT_EQ(m.request_id, 0x0201) << "slot 2: slot 1 went to the back of the free list";
    answer(*ptp, m.request_id);
    ASSERT_TRUE(rig_.run_until([&] { return awaiting() == 0 && pending() == 0; }));

    // Served: nothing more goes out, and the same message again is a new round.
    EXPECT_FALSE(next_lock(*ulka, 200ms).opcode);
    // Two entries also show that the message was not prepared for a component while it was absent.
    // The assertion guards the indexing below.
    ASSERT_EQ(owner_.prepared.size(), 2u);
    EXPECT_EQ(owner_.prepared[0].destination, PDP_COMPONENT_ULKA);
    EXPECT_EQ(owner_.prepared[1].destination, PDP_COMPONENT_PTP);
    ASSERT_EQ(schedule(0x20), VEL_ERR_SUCCESS);
    const uint16_t id = next_lock(*ulka).request_id;
    // Both slots are free by now, so either may serve. Each has already used request 1, hence a
    // low byte above 1.
    EXPECT_TRUE(id >> 8 == 1 || id >> 8 == 2) << id;
    EXPECT_GT(id & 0xFF, 1) << "a later request of its slot";
    EXPECT_EQ(glc_tx_message_handler__schedule_message(wrapper_.message_handler, 1, 0x20),
              VEL_ERR_NOTFOUND);
}

TEST_F(GlcShims, WithTwoSlotsAThirdTrackedDestinationWaitsForAFreeSlot) {
    auto ulka = rig_.registered("ulka", PDP_COMPONENT_ULKA);
    auto ptp = rig_.registered("ptp", PDP_COMPONENT_PTP);
    auto halvex = rig_.registered("halvex", PDP_COMPONENT_HALVEX);
    ASSERT_EQ(schedule(0xE0), VEL_ERR_SUCCESS);
    const Message to_ulka = next_lock(*ulka);
    ASSERT_EQ(to_ulka.request_id, 0x0101);
    // Reading PTP's request replaces last_, so ULKA's packet is kept for the answer further down.
    const Packet ulka_request = last_;
    EXPECT_EQ(next_lock(*ptp).request_id, 0x0201);
    EXPECT_FALSE(next_lock(*halvex, 300ms).opcode) << "both slots await their answers";
    // Of the 0xE0 scheduled, 0x60 has been sent and awaits answers, which leaves 0x80 pending.
    EXPECT_EQ(pending(), 0x80);

    last_ = ulka_request;
    answer(*ulka, to_ulka.request_id);
    EXPECT_EQ(next_lock(*halvex).request_id, 0x0102) << "slot 1 again, its second request";
    // ULKA has answered; PTP (0x40) still holds slot 2 and HALVEX (0x80) now holds slot 1, which
    // makes 0xC0.
    EXPECT_EQ(awaiting(), 0xC0);
}

TEST_F(GlcShims, TheOwnerHearsTheProxysEvents) {
    // SetUp already produced a connection and may have left events behind, so the test looks for
    // growth instead of a fixed count.
    const size_t before = owner_.events.size();
    auto ulka = rig_.registered("ulka", PDP_COMPONENT_ULKA);
    ASSERT_GT(owner_.events.size(), before);
    EXPECT_NE(owner_.events.back() & GARVEL_CLIENT_EVENT_STATE, 0u);
    EXPECT_EQ(glc_tx_shim_get_destination_flags(wrapper_.tx_shim), 0x12 | 0x20);
    EXPECT_FALSE(glc_tx_shim_has_active_kvr(wrapper_.tx_shim));
}

using SlowGlcShims = GlcShims;

// The alias gives the tests that wait for real seconds a suite name of their own on the same
// fixture, so a name filter can select or leave them out.
TEST_F(SlowGlcShims, AnUnansweredRequestIsSentAgainAfterTwoSeconds) {
    auto ulka = rig_.registered("ulka", PDP_COMPONENT_ULKA);
    ASSERT_EQ(schedule(0x20), VEL_ERR_SUCCESS);
    const Message first = next_lock(*ulka);
    ASSERT_EQ(first.request_id, 0x0101);
    const auto sent = Clock::now();
    const Message again = next_lock(*ulka, 4000ms);
    ASSERT_EQ(again.opcode, PDP_OPCODE_DEVICE_INTERNAL_LOCK) << "not sent again";
    // The clock was read after the first request arrived, a little later than it was sent, so the
    // measured gap can fall slightly short of two seconds.
    EXPECT_GE(Clock::now() - sent, 1900ms);
    EXPECT_NE(again.request_id, first.request_id) << "a new request";
    answer(*ulka, again.request_id);
    ASSERT_TRUE(rig_.run_until([&] { return awaiting() == 0; }));
    // The wait is longer than the two-second resend time, so a request still being tracked would
    // show up within it.
    EXPECT_FALSE(next_lock(*ulka, 2500ms).opcode) << "answered: not sent a third time";
    // A late answer to the first one finds nothing to complete.
    answer(*ulka, first.request_id);
    rig_.run_for(50ms);
    EXPECT_EQ(pending(), 0);
}

// Sends to a client whose queue is full fail without the client being
// taken for gone: the message is tried again 500 ms, then 1000 ms later,
// and goes once the client reads again.
TEST_F(SlowGlcShims, AFailedSendIsRetriedWithTheBackOffThenSentAndAnswered) {
    auto ulka = rig_.registered("ulka", PDP_COMPONENT_ULKA);
    sockaddr_un to{};
    to.sun_family = AF_UNIX;
    std::snprintf(to.sun_path, sizeof to.sun_path, "%s", ulka->path().c_str());
    std::vector<int> fillers;
    // One sender can be stopped by its own send buffer before the receiver's queue is full, so new
    // sockets are added until one cannot place even a single datagram. The bound keeps the loop
    // finite.
    for (int round = 0; round < 256; ++round) {
        const int s = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        ASSERT_GE(s, 0);
        fillers.push_back(s);
        int sent = 0;
        while (sendto(s, "x", 1, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 1) {
            ++sent;
        }
        // EAGAIN means a full queue or buffer; another errno would mean the client's socket could
        // not be reached, which is a different case from the one under test.
        ASSERT_EQ(errno, EAGAIN);
        if (sent == 0) {
            break;  // even a fresh sender waits: the client's queue is full
        }
    }
    const std::string failed = "Error routing packet to 5";
    ASSERT_EQ(schedule(0x20), VEL_ERR_SUCCESS);
    std::vector<Clock::time_point> attempts;
    for (size_t n = 1; n <= 3; ++n) {
        // The proxy's log line marks each failed attempt. The count is cumulative, so waiting for
        // n of them steps through the attempts one at a time.
        ASSERT_TRUE(rig_.run_until([&] { return rig_.log.count(failed) >= n; }, 3000ms)) << n;
        attempts.push_back(Clock::now());
        // Failures at about 0, 500 and 1500 ms: the first sets a wait of 500, the second 1000, and
        // the third leaves it at 1000.
        EXPECT_EQ(glc_tx_shim_get_backoff_ms(wrapper_.tx_shim), n == 1 ? 500 : 1000);
    }
    // The times are taken when the loop notices the log line, so 50 ms are allowed for a late
    // reading of the earlier attempt.
    EXPECT_GE(attempts[1] - attempts[0], 450ms);
    EXPECT_GE(attempts[2] - attempts[1], 950ms);
    EXPECT_EQ(awaiting(), 0) << "a request that never left awaits nothing";
    EXPECT_NE(glc_packet_shim__get_destination_flags(wrapper_.packet_shim) & 0x20, 0)
        << "the client is still there";

    // It reads again: the next try goes, and the answer ends it.
    while (ulka->poll()) {
    }
    for (int s : fillers) {
        close(s);
    }
    const Message m = next_lock(*ulka, 3000ms);
    ASSERT_EQ(m.opcode, PDP_OPCODE_DEVICE_INTERNAL_LOCK);
    EXPECT_EQ(glc_tx_shim_get_backoff_ms(wrapper_.tx_shim), 0) << "a good send clears it";
    answer(*ulka, m.request_id);
    ASSERT_TRUE(rig_.run_until([&] { return awaiting() == 0 && pending() == 0; }));
    // Longer than the largest back-off seen here, so a retry left armed after the good send would
    // be caught.
    EXPECT_FALSE(next_lock(*ulka, 1200ms).opcode);
}

}  // namespace
