// The proxy's life cycle, its connection and enrolment state, its path and
// the clear-configuration sequence.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "garvel_pdp/device/garvel_domain_policy.h"
#include "garvel_pdp/device/tests/proxy_rig.h"
#include "platform/vel_filesys.h"

using namespace proxy_test;

namespace {

// Gives the whole file as one string, so a test can compare the stored path byte for byte. A file
// that cannot be opened gives an empty string, so this cannot tell a missing file from an empty
// one.
std::string file_text(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// An enrol status request from the manager to the proxy: status only.
Bytes status_only_enrol(uint16_t id) {
    // Component 1 of client 1 is the proxy itself. The caller's id is captured so that the answer
    // can be matched to this request.
    return domain_packet(at(1, 1), at(0xFFFFFFFF, 0), [id](pdp_packet_write_info* w) {
        pdp_message_write_info m{};
        vel_error_t err =
            pdp_packet_allocate_request(w, &m, PDP_OPCODE_PSAP_DEVICE_ENROL_STATUS, id, 8);
        // The payload pointer is set by the allocation, so it is written only when that succeeded;
        // an error is handed back to the packet builder instead.
        if (err == VEL_ERR_SUCCESS) {
            vel_store_be32(m.payload, 0x02);  // status only
        }
        return err;
    });
}

// Only a run on a proxy that is already running is an error. A second stop changes nothing, and a
// run after a stop starts the proxy again.
TEST(ProxyState, RunTwiceIsRefusedAndStopIsIdempotent) {
    ProxyRig rig;
    ASSERT_EQ(rig.make(), VEL_ERR_SUCCESS);
    EXPECT_EQ(garvel_proxy_run(rig.proxy), VEL_ERR_SUCCESS);
    EXPECT_EQ(garvel_proxy_run(rig.proxy), VEL_ERR_INVALIDSTATE);
    garvel_proxy_stop(rig.proxy);
    garvel_proxy_stop(rig.proxy);
    EXPECT_FALSE(garvel_proxy_is_running(rig.proxy));
    EXPECT_EQ(garvel_proxy_run(rig.proxy), VEL_ERR_SUCCESS) << "a stopped proxy runs again";
}

// Three different causes must lead to one and the same state: no path, unenrolled, not connected,
// and path settings refused with NOTSUPPORTED. Only the log tells them apart, and a path switched
// off by option has no line to look for, hence the null.
TEST(ProxyState, WithoutTheSecurePathTheProxyServesLocallyUnenrolled) {
    struct Case {
        const char* what;
        bool psap;
        bool enrol_file;
        vel_error_t initialise;
        const char* logged;  // once
    };
    const Case cases[] = {
        {"the path disabled", false, true, VEL_ERR_SUCCESS, nullptr},
        {"no enrolment file", true, false, VEL_ERR_SUCCESS, "secure path off: no enrolment file"},
        {"an unusable enrolment file", true, true, VEL_ERR_POLICY, "is not usable: POLICY"},
    };
    for (const Case& c : cases) {
        ProxyRig rig{ProxyRig::Options{c.psap, c.enrol_file, {}}};
        // Set before make(), so that the result is in place whichever call initialises the
        // transport.
        rig.transport->initialiseResult = c.initialise;
        ASSERT_EQ(rig.make(), VEL_ERR_SUCCESS) << c.what;
        ASSERT_EQ(garvel_proxy_run(rig.proxy), VEL_ERR_SUCCESS) << c.what;
        EXPECT_FALSE(garvel_proxy_has_psap_path(rig.proxy)) << c.what;
        EXPECT_EQ(garvel_proxy_get_kvr_enrollment_state(rig.proxy), GARVEL_ENROL_UNENROLLED)
            << c.what;
        EXPECT_EQ(garvel_proxy_get_kvr_connection_state(rig.proxy), GARVEL_KVR_NOT_CONNECTED)
            << c.what;
        // The address and port are the same ones that work in the static path test, so the refusal
        // comes from the missing path and not from the values.
        EXPECT_EQ(garvel_proxy_set_server_address(rig.proxy, htonl(0x7F000001), 9001, nullptr),
                  VEL_ERR_NOTSUPPORTED)
            << c.what;
        EXPECT_EQ(garvel_proxy_clear_server_address(rig.proxy), VEL_ERR_NOTSUPPORTED) << c.what;
        // The network state is still recorded without a secure path, but it must not start the
        // transport.
        garvel_proxy_on_network_change(rig.proxy, 1, 1);
        EXPECT_TRUE(garvel_proxy_is_network_up(rig.proxy)) << c.what;
        EXPECT_TRUE(rig.transport->starts.empty()) << c.what;
        // Counted over everything so far, so neither the refused calls nor the network change may
        // raise an event of their own.
        EXPECT_EQ(rig.kvr_events, 1) << c.what << ": one event, to unenrolled";
        if (c.logged != nullptr) {
            EXPECT_EQ(rig.log.count(c.logged), 1u) << c.what;
        }
        // The local side works all the same.
        auto ulka = rig.registered("ulka", PDP_COMPONENT_ULKA);
        EXPECT_NE(gp_clients_handler_get_local_connection_flags(
                      garvel_proxy_get_clients_handler(rig.proxy)),
                  0)
            << c.what;
    }
}

// Drives the transport through connected, enrolled and failed, and reads back what the proxy
// derives from each state. Connection and enrolment are separate facts: the first falls with an
// error, the second stays.
TEST(ProxyState, PathEventsGiveConnectionEnrolmentAndPolicies) {
    ProxyRig rig;
    rig.connect(false);
    EXPECT_TRUE(garvel_proxy_is_connected(rig.proxy));
    EXPECT_FALSE(garvel_proxy_is_enrolled(rig.proxy));
    EXPECT_EQ(garvel_proxy_persist_is_read_only(rig.proxy), 0u) << "unenrolled releases the lock";
    EXPECT_EQ(garvel_proxy_get_tx_routing_tag(rig.proxy), 0xFFFF);
    EXPECT_EQ(garvel_proxy_get_access_policy_local(rig.proxy), 3u);
    // Bit n stands for component n. 0x12 is bits 1 and 4, which are local to the device, and 0x4
    // is bit 2, the manager, which comes and goes with the path: 0x16 here, 0x12 after the error.
    EXPECT_EQ(garvel_proxy_get_component_connections(rig.proxy), 0x12u | 0x4u);

    rig.transport->setState(State::ActiveEnrolled);
    EXPECT_TRUE(garvel_proxy_is_conn_enrolled(rig.proxy));
    // The tag goes from 0xFFFF to 0 on enrolment, and the local access policy from 3 to 2.
    EXPECT_EQ(garvel_proxy_get_tx_routing_tag(rig.proxy), 0);
    EXPECT_EQ(garvel_proxy_get_access_policy_local(rig.proxy), 2u);
    EXPECT_EQ(garvel_proxy_get_access_policy_remote(rig.proxy), 1u);
    EXPECT_EQ(garvel_proxy_get_access_policy_adhoc(rig.proxy), 0u);
    // The same ad hoc value must be visible through the policy object as through the proxy's own
    // getter.
    EXPECT_EQ(garvel_domain_policy__get_adhoc_enabled(garvel_proxy_get_policy(rig.proxy)), 0u);

    rig.transport->setState(State::Error);
    EXPECT_FALSE(garvel_proxy_is_connected(rig.proxy));
    EXPECT_TRUE(garvel_proxy_is_enrolled(rig.proxy)) << "an error keeps the enrolment";
    EXPECT_EQ(garvel_proxy_get_component_connections(rig.proxy), 0x12u);
    // The active id falls to 0 without a connection, while the plain id keeps the number of the
    // last one. It is still 1 because enrolling on an open connection does not count as a new
    // connection.
    EXPECT_EQ(garvel_proxy_get_kvr_connection_id_active(rig.proxy), 0u);
    EXPECT_EQ(garvel_proxy_get_kvr_connection_id(rig.proxy), 1u)
        << "one connection, enrolled on the way";
}

// An active id of 0 means that there is no connection, so the counter has to step over 0 when it
// overflows: after 0xFFFFFFFF comes 1.
TEST(ProxyState, ConnectionIdWrapsTo1) {
    ProxyRig rig;
    rig.connect(true);
    EXPECT_EQ(garvel_proxy_get_kvr_connection_id_active(rig.proxy), 1u);
    // The path has to drop first, since only a new connection takes a new id.
    rig.transport->setState(State::Error);
    // The counter is set directly, as four billion connections cannot be made in a test.
    rig.proxy->kvr_connection_id = 0xFFFFFFFF;
    rig.transport->setState(State::ActiveEnrolled);
    EXPECT_EQ(garvel_proxy_get_kvr_connection_id_active(rig.proxy), 1u);
    EXPECT_TRUE(rig.log.has("KVR connection ID = 1"));
}

// The error state gives the first report and the loop eight more, nine in all. With one line for
// every eight reports, the 1st and the 9th are logged, hence 2.
TEST(ProxyState, EveryEighthErrorReportIsLogged) {
    ProxyRig rig;
    rig.connect(false);
    rig.transport->setState(State::Error);
    for (int i = 0; i < 8; ++i) {
        garvel_proxy_handle_psap_event(rig.proxy, GARVEL_KVR_NOT_CONNECTED, GARVEL_ENROL_UNENROLLED,
                                       true);
    }
    EXPECT_EQ(rig.log.count("enrol 1 (error)"), 2u) << "the 1st and the 9th";
}

// Follows one path through being stored, repeated, refused, replaced and cleared. At each step the
// file and the number of transport starts must agree with what the proxy reports.
TEST(ProxyState, StaticPathIsKeptAndApplyingItAgainChangesNothing) {
    ProxyRig rig;
    rig.bring_up();
    EXPECT_EQ(file_text(rig.kvr_file), "type STATIC\naddr 127.0.0.1\nport 9001\n");
    // Bringing the rig up has started the transport already, so later checks compare with this
    // number.
    const size_t starts = rig.transport->starts.size();
    EXPECT_EQ(garvel_proxy_set_server_address(rig.proxy, htonl(0x7F000001), 9001, nullptr),
              VEL_ERR_SUCCESS);
    EXPECT_EQ(rig.transport->starts.size(), starts) << "the same path again does not restart";

    // The 256-character name comes with a new address and port. If the name were checked after
    // those were taken over, the old address and the old file would not survive the refused call.
    const std::string long_name(256, 'h');
    EXPECT_EQ(
        garvel_proxy_set_server_address(rig.proxy, htonl(0x7F000002), 9002, long_name.c_str()),
        VEL_ERR_INVALIDPARAMETER);
    EXPECT_EQ(garvel_proxy_get_domain_ip_address(rig.proxy), htonl(0x7F000001))
        << "refused before any change";
    EXPECT_EQ(file_text(rig.kvr_file), "type STATIC\naddr 127.0.0.1\nport 9001\n");

    EXPECT_EQ(garvel_proxy_set_server_address(rig.proxy, htonl(0x7F000002), 9002, "kvr"),
              VEL_ERR_SUCCESS);
    // One more start than before, so neither the repeated nor the refused path added one.
    EXPECT_EQ(rig.transport->starts.size(), starts + 1);
    EXPECT_EQ(rig.transport->starts.back().port, 9002);
    EXPECT_EQ(file_text(rig.kvr_file), "type STATIC\naddr 127.0.0.2\nport 9002\nhost kvr\n");
    EXPECT_TRUE(garvel_proxy_is_curr_path_static(rig.proxy));
    EXPECT_EQ(garvel_proxy_get_kvr_dynamic_discovery_type(rig.proxy), 3u);
    EXPECT_STREQ(garvel_proxy_get_domain_hostname(rig.proxy), "kvr");

    EXPECT_EQ(garvel_proxy_clear_server_address(rig.proxy), VEL_ERR_SUCCESS);
    // Existence is asked for directly, because file_text gives an empty string for a missing and
    // for an empty file alike.
    EXPECT_FALSE(vel_filesys_file_exists(rig.kvr_file.c_str()));
    EXPECT_EQ(garvel_proxy_get_domain_ip_address(rig.proxy), 0u);
}

// Enrolment has to survive the proxy object. The second rig gets nothing from the first but the
// text of its path file, and its transport reports a domain of its own.
TEST(ProxyState, StoredPathAndDomainMakeANewProxyStartEnrolled) {
    ProxyRig first;
    first.bring_up();
    garvel_proxy_delete(first.proxy);
    // The pointer is cleared so that the rig does not keep hold of a deleted proxy.
    first.proxy = nullptr;

    ProxyRig second;
    // The same files.
    std::ofstream(second.dir.at("kvr.conf")) << file_text(first.kvr_file);
    // Set before make(), because the proxy decides how it starts, enrolled or not, without waiting
    // for a connection.
    second.transport->hasDomainUuid = true;
    ASSERT_EQ(second.make(), VEL_ERR_SUCCESS);
    ASSERT_EQ(garvel_proxy_run(second.proxy), VEL_ERR_SUCCESS);
    EXPECT_TRUE(garvel_proxy_is_enrolled(second.proxy));
    EXPECT_TRUE(second.log.has("initialising enrolled"));
    EXPECT_EQ(garvel_proxy_get_domain_ip_address(second.proxy), htonl(0x7F000001));
    garvel_proxy_on_network_change(second.proxy, 1, 1);
    // One start in all once the network is up, with the port taken from the file. No server
    // address was set on this proxy.
    ASSERT_EQ(second.transport->starts.size(), 1u);
    EXPECT_EQ(second.transport->starts[0].port, 9001);
}

// A path file the proxy cannot use, whatever the cause, is logged with its
// reason and the proxy runs without a path, so that discovery finds one.
TEST(ProxyState, StoredPathThatCannotBeUsedStartsWithoutOne) {
    // The make function puts the unusable file in place, and line is the text that must follow the
    // file's path in the log.
    struct Case {
        const char* what;
        std::string name;  // the path file, in the rig's folder
        std::function<void(const vek_test::TempDir&)> make;
        const char* line;
    } cases[] = {
        {"malformed", "kvr.conf",
         [](const vek_test::TempDir& d) {
             std::ofstream(d.at("kvr.conf")) << "type STATIC\naddr nowhere\n";
             chmod(d.at("kvr.conf").c_str(), 0600);
         },
         "refused: line 2 holds an address that is not dotted IPv4"},
        {"a link to a valid file", "kvr.conf",
         [](const vek_test::TempDir& d) {
             std::ofstream(d.at("elsewhere")) << "type STATIC\naddr 127.0.0.9\nport 9009\n";
             ASSERT_EQ(symlink(d.at("elsewhere").c_str(), d.at("kvr.conf").c_str()), 0);
         },
         "refused: it is a symbolic link"},
        {"one that cannot be opened", "file/kvr.conf",
         [](const vek_test::TempDir& d) { std::ofstream(d.at("file")) << "not a folder\n"; },
         "cannot be read: SYSTEM"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ProxyRig::Options o;
        o.kvr_file = c.name;
        ProxyRig rig(o);
        // Has to run before the proxy is made, so that the file is there when the proxy looks for
        // it.
        c.make(rig.dir);
        ASSERT_EQ(rig.make(), VEL_ERR_SUCCESS);
        EXPECT_EQ(garvel_proxy_run(rig.proxy), VEL_ERR_SUCCESS);
        EXPECT_EQ(garvel_proxy_get_domain_ip_address(rig.proxy), 0u);
        // Exactly one line names the file over both make and run, so the reason is given once and
        // not repeated at each attempt.
        EXPECT_EQ(rig.log.count(rig.kvr_file), 1u);
        EXPECT_TRUE(rig.log.has(rig.kvr_file + " " + c.line)) << rig.log.lines().size();
        EXPECT_TRUE(rig.log.has("initialising unenrolled"));
    }
}

// There is one transmit buffer for the whole proxy. Whoever gets it must release it, or every
// later request ends in NOBUFS; after the release the next request succeeds.
TEST(ProxyState, TransmitBufferIsRefusedWhileInUse) {
    ProxyRig rig;
    ASSERT_EQ(rig.make(), VEL_ERR_SUCCESS);
    uint8_t* a = nullptr;
    uint8_t* b = nullptr;
    uint16_t size = 0;
    ASSERT_EQ(garvel_proxy_get_tx_packet_buf(rig.proxy, &a, &size), VEL_ERR_SUCCESS);
    EXPECT_EQ(size, GARVEL_PROXY_PACKET_SIZE);
    EXPECT_EQ(garvel_proxy_get_tx_packet_buf(rig.proxy, &b, &size), VEL_ERR_NOBUFS);
    garvel_proxy_release_tx_packet_buf(rig.proxy);
    EXPECT_EQ(garvel_proxy_get_tx_packet_buf(rig.proxy, &b, &size), VEL_ERR_SUCCESS);
    garvel_proxy_release_tx_packet_buf(rig.proxy);
}

// The request arrives inside the transport's receive callback, and restarting the path there would
// tear down the session that is still delivering. The proxy therefore answers at once and leaves
// the restart to its loop, which only turns when run_until runs it.
TEST(ProxyState, RestartAskedInsideThePathsReceiveCallbackWaitsForTheLoop) {
    ProxyRig rig;
    rig.connect(false);
    const size_t starts = rig.transport->starts.size();
    rig.from_kvr(status_only_enrol(7));  // answered, then the path restarts
    // The answer must already have been sent, before the restart closes the path it travels on.
    auto answers = rig.to_kvr(PDP_OPCODE_PSAP_DEVICE_ENROL_STATUS);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].messages[0].status, 0);
    EXPECT_EQ(rig.transport->starts.size(), starts) << "not from inside the session's own callback";
    ASSERT_TRUE(rig.run_until([&] { return rig.transport->starts.size() == starts + 1; }));
    // The restarted path has to connect anew, so the old connection no longer counts.
    EXPECT_FALSE(garvel_proxy_is_connected(rig.proxy));
}

// --- Clear configuration ---------------------------------------------------------------------

TEST(ProxyClearConfig, ModesWithoutClients) {
    // What the proxy must look like after one clear in this mode, starting from an enrolled and
    // connected rig.
    struct Case {
        uint32_t mode;
        bool restarted;
        uint8_t reset_serial;
        uint32_t requires_reboot;
        uint32_t read_only;
        uint32_t enrolment;
    };
    // Modes 0, 2 and 3 restart the path and raise the reset serial to 1. Modes 1, 5 and 6 ask for
    // a reboot instead, so they do neither. Mode 4 raises the serial but does not restart, as it
    // has dropped the path. Modes 4 to 6 end unenrolled, and only 2 and 4 leave the store
    // writable.
    const Case cases[] = {
        {0, true, 1, 0, 1, GARVEL_ENROL_ENROLLED},    {1, false, 0, 1, 1, GARVEL_ENROL_ENROLLED},
        {2, true, 1, 0, 0, GARVEL_ENROL_ENROLLED},    {3, true, 1, 0, 1, GARVEL_ENROL_ENROLLED},
        {4, false, 1, 0, 0, GARVEL_ENROL_UNENROLLED}, {5, false, 0, 1, 1, GARVEL_ENROL_UNENROLLED},
        {6, false, 0, 1, 1, GARVEL_ENROL_UNENROLLED},
    };
    for (const Case& c : cases) {
        // A fresh rig for each mode, since serial, reboot and read-only flags would otherwise
        // carry over to the next row.
        ProxyRig rig;
        rig.connect(true);
        // The store starts out writable, so a read-only flag of 1 further down is the work of the
        // clear.
        ASSERT_EQ(garvel_proxy_persist_is_read_only(rig.proxy), 0u);
        const size_t starts = rig.transport->starts.size();
        // With no client to wait for, both passes end inside this call, which is why the results
        // can be read without running the loop.
        garvel_proxy_process_clear_config(rig.proxy, c.mode);
        EXPECT_EQ(rig.clear_config_modes, std::vector<uint32_t>{c.mode}) << "mode " << c.mode;
        EXPECT_EQ(rig.transport->starts.size(), starts + (c.restarted ? 1 : 0))
            << "mode " << c.mode;
        EXPECT_EQ(garvel_proxy_persist_get_reset_serial(rig.proxy), c.reset_serial)
            << "mode " << c.mode;
        EXPECT_EQ(garvel_proxy_persist_requires_reboot(rig.proxy), c.requires_reboot)
            << "mode " << c.mode;
        EXPECT_EQ(garvel_proxy_persist_is_read_only(rig.proxy), c.read_only) << "mode " << c.mode;
        EXPECT_EQ(garvel_proxy_get_kvr_enrollment_state(rig.proxy), c.enrolment)
            << "mode " << c.mode;
        EXPECT_EQ(garvel_proxy_get_monitoring_type(rig.proxy), GARVEL_MONITORING_NONE)
            << "mode " << c.mode;
        if (c.mode == 4) {
            EXPECT_EQ(garvel_proxy_get_domain_ip_address(rig.proxy), 0u)
                << "mode 4 forgets the path";
        }
    }
}

// The sequence waits for clients twice, once before the configuration is cleared and once after. A
// client that stays silent must only delay it: each timeout moves it one step on, from FIRST to
// SECOND to NONE, and the path opens again at the end.
TEST(ProxyClearConfig, TimedOutPassCarriesOn) {
    ProxyRig rig;
    rig.connect(true);
    auto deaf = rig.client("deaf");  // registered, never answers
    ASSERT_TRUE(deaf->send(LocalClient::static_hello(1, PDP_COMPONENT_ULKA)));
    // Reading the reply makes sure that the proxy has registered the client; otherwise the first
    // pass would have nobody to wait for.
    ASSERT_TRUE(rig.receive(*deaf).has_value());
    const size_t starts = rig.transport->starts.size();
    garvel_proxy_process_clear_config(rig.proxy, 0);
    EXPECT_EQ(garvel_proxy_get_monitoring_type(rig.proxy), GARVEL_MONITORING_FIRST);
    EXPECT_TRUE(rig.clear_config_modes.empty()) << "waits for the client";
    // True reports the pass as timed out. Calling this directly takes the place of the real timer,
    // so the test need not wait for it.
    garvel_proxy_notify_monitoring_update_done(rig.proxy, true);
    EXPECT_EQ(rig.clear_config_modes, std::vector<uint32_t>{0});
    EXPECT_EQ(garvel_proxy_get_monitoring_type(rig.proxy), GARVEL_MONITORING_SECOND);
    garvel_proxy_notify_monitoring_update_done(rig.proxy, true);
    EXPECT_EQ(garvel_proxy_get_monitoring_type(rig.proxy), GARVEL_MONITORING_NONE);
    EXPECT_EQ(rig.transport->starts.size(), starts + 1) << "the path opens again";
    EXPECT_EQ(rig.log.count("timed out clear config mode 0"), 2u);
}

// Setting the OEM flag to 1 reads back as state 2, and setting it again raises no second client
// event. Making the store read-only goes through the clear sequence, so the clear callback is
// called once as well.
TEST(ProxyClearConfig, ReadOnlyAndOemFlags) {
    ProxyRig rig;
    rig.connect(true);
    const int events = rig.client_events;
    garvel_proxy_set_oem_read_only(rig.proxy, 1);
    EXPECT_EQ(garvel_proxy_get_oem_read_only_state(rig.proxy), 2u);
    garvel_proxy_set_oem_read_only(rig.proxy, 1);
    EXPECT_EQ(rig.client_events, events + 1) << "only a change is told";
    garvel_proxy_set_persist_read_only(rig.proxy, 1);  // no client: the first pass ends at once
    EXPECT_EQ(garvel_proxy_persist_is_read_only(rig.proxy), 1u);
    EXPECT_EQ(rig.clear_config_modes.size(), 1u);
}

// The same silent client as in the test above, but here the proxy's own timer has to end the pass,
// so the loop runs for up to 30 s.
TEST(SlowProxyClearConfig, ClientThatNeverAnswersTimesOutAndTheSequenceGoesOn) {
    ProxyRig rig;
    rig.connect(true);
    auto deaf = rig.client("deaf");
    ASSERT_TRUE(deaf->send(LocalClient::static_hello(1, PDP_COMPONENT_ULKA)));
    ASSERT_TRUE(rig.receive(*deaf).has_value());
    garvel_proxy_process_clear_config(rig.proxy, 1);
    ASSERT_TRUE(rig.run_until([&] { return !rig.clear_config_modes.empty(); }, 30s));
    EXPECT_TRUE(rig.log.has("monitoring type 1 timed out clear config mode 1"));
    // Mode 1 asks for a reboot, which shows that the clear went through although the client never
    // answered.
    EXPECT_EQ(garvel_proxy_persist_requires_reboot(rig.proxy), 1u);
}

}  // namespace
