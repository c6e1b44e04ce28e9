// The proxy speaking for the device: device basic, the manager's requests to
// the proxy (domain info, policy, enrol status), and the proxy update.
#include <fstream>
#include <iterator>
#include <string>

#include "garvel_pdp/device/garvel_domain_policy.h"
#include "garvel_pdp/device/garvel_proxy_local.h"
#include "garvel_pdp/device/gp_scheduler.h"
#include "garvel_pdp/device/tests/proxy_rig.h"
#include "garvel_pdp/domain/pdp_domain_events.h"
#include "test_support/ts_domain_manager.h"

using namespace proxy_test;

namespace {

// From the manager to the proxy (component 1).
Bytes to_proxy(const std::function<vel_error_t(pdp_packet_write_info*)>& add) {
    // The second address, client 0xFFFFFFFF and component 0, stands for the manager; it is the
    // same one that the proxy's device basic is expected to be sent to.
    return domain_packet(at(1, 1), at(0xFFFFFFFF, 0), add);
}

// Builds a request that carries a domain name. The length is not checked here, so a name that is
// too long still reaches the proxy, which has to refuse it itself.
Bytes domain_info(uint16_t id, const std::string& name) {
    return to_proxy([&](pdp_packet_write_info* w) {
        pdp_message_write_info m{};
        pdp_current_domain_info event{PDP_CURRENT_DOMAIN_INFO_NAME, name.c_str(), {}};
        vel_error_t err = pdp_packet_allocate_request_head(
            w, &m, PDP_OPCODE_CURRENT_DOMAIN_INFO_UPDATE_EVENT, id);
        return err != VEL_ERR_SUCCESS ? err
                                      : pdp_current_domain_info_update_event_write(&m, &event);
    });
}

// Works as domain_info does: the payload is written only once the message head has been allocated,
// and the first error is what the builder returns.
Bytes policy_update(uint16_t id, const pdp_domain_policy_event& event) {
    return to_proxy([&](pdp_packet_write_info* w) {
        pdp_message_write_info m{};
        vel_error_t err =
            pdp_packet_allocate_request_head(w, &m, PDP_OPCODE_DOMAIN_POLICY_UPDATE_EVENT, id);
        return err != VEL_ERR_SUCCESS ? err
                                      : pdp_domain_policy_update_event_write_payload(&m, &event);
    });
}

struct EnrolRequest {
    uint32_t flags = 0;  // 0x01 enrol
    Bytes key;
    // The mask and value are sent only when this is set; otherwise both are ignored and the
    // payload stays at its short form.
    bool pair = false;
    uint16_t mask = 0;
    uint16_t value = 0;
};

// The enrol status request: [0] flags, [4] key length, [6] key offset,
// [8] extended flags (bit 0: the pair follows), [12] mask, [14] value.
Bytes enrol_status(uint16_t id, const EnrolRequest& r) {
    return to_proxy([&](pdp_packet_write_info* w) -> vel_error_t {
        pdp_message_write_info m{};
        // The pair lies in bytes 8 to 15, so it needs the 16-byte payload; writing it into the
        // 8-byte form would run past the fixed part.
        const uint16_t payload = r.pair ? 16 : 8;
        vel_error_t err =
            pdp_packet_allocate_request(w, &m, PDP_OPCODE_PSAP_DEVICE_ENROL_STATUS, id, payload);
        if (err != VEL_ERR_SUCCESS) {
            return err;
        }
        // Bit 0x08 tells the proxy that the extended part is there: an enrol request with a pair
        // goes out with flags 0x09, without one with 0x01.
        vel_store_be32(m.payload, r.flags | (r.pair ? 0x08u : 0u));
        if (r.pair) {
            vel_store_be32(m.payload + 8, 0x01);
            vel_store_be16(m.payload + 12, r.mask);
            vel_store_be16(m.payload + 14, r.value);
        }
        // Without a key neither length nor data is added, which is how the "enrol without key"
        // case is made.
        if (!r.key.empty()) {
            vel_store_be16(m.payload + 4, static_cast<uint16_t>(r.key.size()));
            if (pdp_message_allocate_data(&m, m.payload + 6, static_cast<uint16_t>(r.key.size()),
                                          r.key.data()) == nullptr) {
                return VEL_ERR_NOMEMORY;
            }
        }
        return VEL_ERR_SUCCESS;
    });
}

// The status of the proxy's answer to a request of the opcode, or -1.
int answer_status(const ProxyRig& rig, uint16_t opcode, uint16_t id) {
    // Takes the first response with this id. The -1 lies outside the range of a uint16_t status,
    // so a missing answer cannot be mistaken for an expected one.
    for (const Packet& p : rig.to_kvr(opcode)) {
        if (p.direction == PDP_DIRECTION_RESPONSES && p.messages[0].request_id == id) {
            return p.messages[0].status;
        }
    }
    return -1;
}

// A file that cannot be opened gives an empty result, not an error, so the fixture checks the size
// of the good record after loading it.
Bytes file_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// --- Device basic ------------------------------------------------------------------------------

TEST(ProxyDeviceBasic, SentAtOnceOnEachConnectionWithIdsThatWrap) {
    ProxyRig rig;
    ASSERT_EQ(rig.make(), VEL_ERR_SUCCESS);
    // With a proxy made but no connection up, the call reports VEL_ERR_DONE.
    EXPECT_EQ(garvel_proxy_local_schedule_device_basic(rig.proxy, 1), VEL_ERR_DONE)
        << "not connected";
    garvel_proxy_delete(rig.proxy);
    // The rig has to be without a proxy again before connect(), which sets up one of its own, as
    // the other tests show.
    rig.proxy = nullptr;

    rig.connect(true);
    auto sent = rig.to_kvr(PDP_OPCODE_PSAP_DEVICE_BASIC);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].direction, PDP_DIRECTION_REQUESTS);
    EXPECT_EQ(sent[0].messages[0].request_id, 1);
    EXPECT_EQ(sent[0].destination_client, 0xFFFFFFFFu);
    EXPECT_EQ(sent[0].destination_component, 0);
    EXPECT_EQ(sent[0].source_component, PDP_COMPONENT_PROXY_LOCAL);
    // The id stays pending until it is acknowledged, and 0 stands for nothing pending. That is why
    // ids start at 1 and must skip 0 when they wrap.
    EXPECT_EQ(garvel_proxy_local_get_pending_request_id(rig.proxy), 1);

    // Acknowledged, then the next connection sends the next id; after 0xFFFF comes 1.
    const uint16_t expected[] = {2, 1};
    // First round: id 1 is acknowledged, pending falls to 0, and the new connection sends 2.
    // Second round: 2 is acknowledged, the counter is put at 0xFFFF, and the next id is 1, not 0.
    for (uint16_t next : expected) {
        rig.from_kvr(to_proxy(response_of(PDP_OPCODE_PSAP_DEVICE_BASIC,
                                          garvel_proxy_local_get_pending_request_id(rig.proxy))));
        EXPECT_EQ(garvel_proxy_local_get_pending_request_id(rig.proxy), 0);
        if (next == 1) {
            // Setting the counter directly reaches the wrap without tens of thousands of
            // reconnections.
            rig.proxy->local->last_request_id = 0xFFFF;
        }
        // Leaving the active state and entering it again counts as a new connection, which is what
        // triggers the send. The list of sent packets keeps growing, so the newest one is at the
        // back.
        rig.transport->setState(State::Error);
        rig.transport->setState(State::ActiveEnrolled);
        sent = rig.to_kvr(PDP_OPCODE_PSAP_DEVICE_BASIC);
        EXPECT_EQ(sent.back().messages[0].request_id, next);
    }
}

TEST(ProxyDeviceBasic, AnAcknowledgementOfAnotherIdChangesNothing) {
    ProxyRig rig;
    rig.connect(false);
    // The pending id is 1, so an answer for 9 must leave it pending.
    rig.from_kvr(to_proxy(response_of(PDP_OPCODE_PSAP_DEVICE_BASIC, 9)));
    EXPECT_EQ(garvel_proxy_local_get_pending_request_id(rig.proxy), 1);
}

TEST(SlowProxyDeviceBasic, RepeatedEvery6sUntilAcknowledged) {
    ProxyRig rig;
    rig.connect(true);
    const auto t0 = std::chrono::steady_clock::now();
    // connect() has already caused the first send, so a size of 2 means the first repeat. The 9s
    // limit lies beyond the accepted window of 5.5s to 7.5s, so a repeat that is somewhat late
    // fails on its timing and not on the wait.
    ASSERT_TRUE(
        rig.run_until([&] { return rig.to_kvr(PDP_OPCODE_PSAP_DEVICE_BASIC).size() == 2; }, 9s));
    const auto waited = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(waited, 5500ms);
    EXPECT_LE(waited, 7500ms);
    auto sent = rig.to_kvr(PDP_OPCODE_PSAP_DEVICE_BASIC);
    EXPECT_EQ(sent[1].messages[0].request_id, 1) << "the same request again";
    rig.from_kvr(to_proxy(response_of(PDP_OPCODE_PSAP_DEVICE_BASIC, 1)));
    // Longer than one 6s period, so a repeat that was still scheduled would show up here.
    rig.run_for(7s);
    EXPECT_EQ(rig.to_kvr(PDP_OPCODE_PSAP_DEVICE_BASIC).size(), 2u)
        << "resent after its acknowledgement";
}

TEST(SlowProxyDeviceBasic, ChangeSendsItAfter2s) {
    ProxyRig rig;
    rig.connect(true);
    // Acknowledging the first request ends its repeats, so the second packet can only come from
    // the change. Its new id, 2, confirms this, since a repeat would carry 1 again.
    rig.from_kvr(to_proxy(response_of(PDP_OPCODE_PSAP_DEVICE_BASIC, 1)));
    const auto t0 = std::chrono::steady_clock::now();
    garvel_proxy_set_device_basic_dirty(rig.proxy);
    ASSERT_TRUE(
        rig.run_until([&] { return rig.to_kvr(PDP_OPCODE_PSAP_DEVICE_BASIC).size() == 2; }, 5s));
    const auto waited = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(waited, 1500ms);
    EXPECT_LE(waited, 3500ms);
    EXPECT_EQ(rig.to_kvr(PDP_OPCODE_PSAP_DEVICE_BASIC)[1].messages[0].request_id, 2);
}

// --- The manager's requests ----------------------------------------------------------------

TEST(ProxyRequests, DomainNameUpTo127Characters) {
    ProxyRig rig;
    rig.connect(true);
    const std::string name127(127, 'd');
    const std::string name128(128, 'e');
    rig.from_kvr(domain_info(1, name127));
    EXPECT_EQ(answer_status(rig, PDP_OPCODE_CURRENT_DOMAIN_INFO_UPDATE_EVENT, 1), 0);
    // Must hold before the comparison below, which reads the returned characters as a string and
    // may not be given null.
    ASSERT_NE(garvel_proxy_get_domain_name(rig.proxy), nullptr);
    EXPECT_EQ(garvel_proxy_get_domain_name(rig.proxy), name127);
    // One character over the limit. The refusal must be answered and must leave the earlier name
    // whole, neither cleared nor cut short.
    rig.from_kvr(domain_info(2, name128));
    EXPECT_EQ(answer_status(rig, PDP_OPCODE_CURRENT_DOMAIN_INFO_UPDATE_EVENT, 2),
              GARVEL_PROXY_STATUS_INVALID);
    EXPECT_EQ(garvel_proxy_get_domain_name(rig.proxy), name127) << "a name of 128 is not taken";
}

TEST(ProxyRequests, PolicyUpdates) {
    struct Case {
        const char* what;
        pdp_domain_policy_event event;
        // Whether the rig's client_events counter has to rise for this row.
        bool clients_told;
    };
    // The rows share one proxy and their order matters: "local again" is silent only because the
    // row before it stored the same value. The ad hoc policy is silent even on its first change,
    // though its value is kept.
    const Case cases[] = {
        {"local", {PDP_DOMAIN_POLICY_LOCAL, 1, 0, 0, 0, 0, 0}, true},
        {"local again", {PDP_DOMAIN_POLICY_LOCAL, 1, 0, 0, 0, 0, 0}, false},
        {"adhoc alone", {PDP_DOMAIN_POLICY_ADHOC, 0, 1, 0, 0, 0, 0}, false},
        {"remote", {PDP_DOMAIN_POLICY_REMOTE_OUT, 0, 0, 2, 0, 0, 0}, true},
        {"legacy adverts", {PDP_DOMAIN_POLICY_LEGACY_ADVERTS, 0, 0, 0, 1, 0, 0}, true},
        {"tx routing tag", {PDP_DOMAIN_POLICY_TX_ROUTING_TAG, 0, 0, 0, 0, 7, 0}, true},
        {"media encryption", {PDP_DOMAIN_POLICY_MEDIA_ENCRYPTION, 0, 0, 0, 0, 0, 1}, true},
        {"media encryption again", {PDP_DOMAIN_POLICY_MEDIA_ENCRYPTION, 0, 0, 0, 0, 0, 1}, false},
    };
    ProxyRig rig;
    rig.connect(true);
    uint16_t id = 1;
    for (const Case& c : cases) {
        const int before = rig.client_events;
        rig.from_kvr(policy_update(id, c.event));
        EXPECT_EQ(answer_status(rig, PDP_OPCODE_DOMAIN_POLICY_UPDATE_EVENT, id), 0) << c.what;
        // Only a rise is checked, not by how much. The proxy's answer to the manager is status 0
        // whether or not clients are told.
        EXPECT_EQ(rig.client_events > before, c.clients_told) << c.what;
        ++id;
    }
    EXPECT_EQ(garvel_proxy_get_access_policy_local(rig.proxy), 1u);
    EXPECT_EQ(garvel_proxy_get_access_policy_remote(rig.proxy), 2u);
    EXPECT_EQ(rig.proxy->local_data.access_policy_adhoc, 1u) << "stored all the same";
    EXPECT_EQ(garvel_proxy_get_tx_routing_tag(rig.proxy), 7);
    garvel_domain_policy* policy = garvel_proxy_get_policy(rig.proxy);
    EXPECT_EQ(garvel_domain_policy__get_tx_adverts_enabled(policy), 1u);
    EXPECT_EQ(garvel_domain_policy__get_media_encryption_enabled(policy), 1u);
    pdp_device_internal_update_info u{};
    garvel_proxy_populate_pdp_update_request(rig.proxy, &u, 5);
    // Just the two flags set by the rows above are expected. The local, remote and routing tag
    // values, although stored by now, add nothing to this field.
    EXPECT_EQ(u.interface_policy_value,
              PDP_INTERFACE_POLICY_TX_ADVERTS | PDP_INTERFACE_POLICY_MEDIA_ENCRYPTION);
}

TEST(ProxyRequests, UnknownOpcodeForTheProxyIsNotAnswered) {
    ProxyRig rig;
    rig.connect(true);
    // Connecting has already sent a device basic, so the list is emptied to leave only what the
    // unknown request might cause.
    rig.transport->sent.clear();
    rig.from_kvr(to_proxy(request_of(0x7123, 4)));
    EXPECT_TRUE(rig.transport->sent.empty());
}

// --- Enrol status ----------------------------------------------------------------------------

class ProxyEnrol : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!vek_test::DomainManager::available()) {
            GTEST_SKIP() << "python3-nacl is not installed (/usr/bin/python3)";
        }
        ASSERT_TRUE(manager_.ok());
        // The manager only issues the records here; the requests themselves go through the rig's
        // transport. Both kinds are made up front so that the cases can compare saved bytes with
        // good_.
        ASSERT_TRUE(manager_.deviceRecord(files_.at("good"), "good"));
        ASSERT_TRUE(manager_.deviceRecord(files_.at("crc"), "crc"));
        good_ = file_bytes(files_.at("good"));
        crc_ = file_bytes(files_.at("crc"));
        ASSERT_EQ(good_.size(), 1208u);
    }
    vek_test::DomainManager manager_;
    vek_test::TempDir files_{"vek_proxy_records_"};
    Bytes good_;
    Bytes crc_;
};

TEST_F(ProxyEnrol, RequestsAndWhatTheyDo) {
    struct Case {
        const char* what;
        bool enrolled;  // the link when the request comes
        EnrolRequest request;
        uint16_t status;
        int saved;
        int deleted;
        // Whether the transport is started again after the request, beyond the start that came
        // with connecting.
        bool restarted;
        int clear_mode;  // -1: none
    };
    // A refused enrolment (status 5) saves nothing but still restarts the path. Pair value 0x1
    // adds a clear to an ordinary enrol or unenrol, and 0x8 deletes the key without a restart. 0x2
    // and 0x6 only clear: the key is neither saved nor deleted, even though the request says enrol
    // and carries a good record.
    const Case cases[] = {
        {"enrol with a record", false, {0x01, good_}, 0, 1, 0, true, -1},
        {"enrol with a record that does not check out", false, {0x01, crc_}, 5, 0, 0, true, -1},
        {"enrol without key", false, {0x01, {}}, 5, 0, 0, true, -1},
        {"enrol with an action bit", false, {0x01, good_, true, 0x1, 0x1}, 0, 1, 0, true, 3},
        {"unenrol", true, {0x00, {}}, 0, 0, 1, true, -1},
        {"unenrol while unenrolled", false, {0x00, {}}, 0, 0, 0, true, -1},
        {"unenrol clearing the domain", true, {0x00, {}, true, 0x8, 0x8}, 0, 0, 1, false, 4},
        {"unenrol with another action bit", true, {0x00, {}, true, 0x1, 0x1}, 0, 0, 1, true, 2},
        {"a clear without touching the key",
         true,
         {0x01, good_, true, 0x2, 0x2},
         0,
         0,
         0,
         false,
         5},
        {"a full clear", true, {0x01, good_, true, 0x6, 0x6}, 0, 0, 0, false, 6},
        {"status only", true, {0x02, {}}, 0, 0, 0, true, -1},
    };
    for (const Case& c : cases) {
        // A new rig for each row, so that saved keys, deletes and clear modes count from zero.
        ProxyRig rig;
        rig.connect(c.enrolled);
        rig.from_kvr(domain_info(1, "studio"));
        // Taken after connecting, which has starts of its own, so that only later ones count as a
        // restart.
        const size_t starts = rig.transport->starts.size();
        rig.from_kvr(enrol_status(0x55, c.request));
        EXPECT_EQ(answer_status(rig, PDP_OPCODE_PSAP_DEVICE_ENROL_STATUS, 0x55), c.status)
            << c.what;
        EXPECT_EQ(static_cast<int>(rig.transport->savedKeys.size()), c.saved) << c.what;
        if (c.saved == 1) {
            EXPECT_EQ(rig.transport->savedKeys[0], good_) << c.what;
        }
        EXPECT_EQ(rig.transport->deletes, c.deleted) << c.what;
        // Gives a restart left to the loop time to happen, and gives one that should not happen
        // time to show itself.
        rig.run_for(30ms);
        EXPECT_EQ(rig.transport->starts.size() > starts, c.restarted) << c.what;
        // A mode of 0 or more must be reported exactly once; -1 demands that the clear callback
        // was not called at all.
        if (c.clear_mode >= 0) {
            ASSERT_EQ(rig.clear_config_modes.size(), 1u) << c.what;
            EXPECT_EQ(rig.clear_config_modes[0], static_cast<uint32_t>(c.clear_mode)) << c.what;
        } else {
            EXPECT_TRUE(rig.clear_config_modes.empty()) << c.what;
        }
    }
}

TEST_F(ProxyEnrol, EnrolmentForgetsTheDomainName) {
    ProxyRig rig;
    rig.connect(true);
    rig.from_kvr(domain_info(1, "studio"));
    // Shows that a name was really held, so that the null after enrolment is a change and not the
    // starting state.
    ASSERT_NE(garvel_proxy_get_domain_name(rig.proxy), nullptr);
    rig.from_kvr(enrol_status(2, {0x01, good_}));
    EXPECT_EQ(garvel_proxy_get_domain_name(rig.proxy), nullptr);
}

// --- Proxy update --------------------------------------------------------------------------------

TEST(ProxyUpdate, SentWhenADynamicClientComesAndStoppedByItsAcknowledgement) {
    ProxyRig rig;
    rig.connect(true);
    auto c = rig.client("dyn");
    ASSERT_TRUE(c->send(LocalClient::dynamic_hello(1, 3, "dyn")));
    // Waiting for the reply to the hello makes sure the proxy has handled it before the sent
    // packets are read.
    ASSERT_TRUE(rig.receive(*c).has_value());
    auto sent = rig.to_kvr(PDP_OPCODE_DEVICE_PROXY_UPDATE);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].destination_client, 0xFFFFFFFFu);
    EXPECT_EQ(sent[0].source_component, PDP_COMPONENT_PROXY_LOCAL);
    gp_scheduler* s = garvel_proxy_get_scheduler(rig.proxy);
    // Three repeats remain after the first send, which gives the four sends in all that the slow
    // test counts.
    EXPECT_EQ(gp_scheduler_get_retries_left(s), 3);
    // The last argument is a non-zero status. The id matches, but such an answer must not end the
    // repeats; only the one with status 0 below does.
    rig.from_kvr(
        to_proxy(response_of(PDP_OPCODE_DEVICE_PROXY_UPDATE, sent[0].messages[0].request_id, 1)));
    EXPECT_EQ(gp_scheduler_get_retries_left(s), 3) << "an answer with a status changes nothing";
    rig.from_kvr(
        to_proxy(response_of(PDP_OPCODE_DEVICE_PROXY_UPDATE, sent[0].messages[0].request_id)));
    EXPECT_EQ(gp_scheduler_get_retries_left(s), 0);
}

TEST(SlowProxyUpdate, UnacknowledgedIsSentFourTimesInAll) {
    ProxyRig rig;
    rig.connect(true);
    auto c = rig.client("dyn");
    ASSERT_TRUE(c->send(LocalClient::dynamic_hello(1, 3, "dyn")));
    ASSERT_TRUE(rig.receive(*c).has_value());
    // The first send plus three repeats, reached with nobody answering.
    ASSERT_TRUE(
        rig.run_until([&] { return rig.to_kvr(PDP_OPCODE_DEVICE_PROXY_UPDATE).size() == 4; }, 12s));
    // Keeps the loop going after the last repeat, so that a fifth send would be noticed and the
    // proxy can log that it has given up.
    rig.run_for(4s);
    EXPECT_EQ(rig.to_kvr(PDP_OPCODE_DEVICE_PROXY_UPDATE).size(), 4u);
    EXPECT_TRUE(rig.log.has("max retries done with no response"));
}

}  // namespace
