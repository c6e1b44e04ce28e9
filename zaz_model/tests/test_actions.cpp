/*
 * Checks the zaz_actions_* wrappers, which forward to the function pointers of a zaz_actions table
 * and log "ACTION: " lines, and the interface tracker, which copies interface state into the
 * networks of a device. The tests judge results by returned codes, captured log text and fields of
 * the device. The tracker tests build on the same device fixture and mostly swap the host for an
 * in-memory interface list, whose notification the test fires by hand. The tracker points at the
 * device, so it is deleted first.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <string>

#include "zaz_model/tests/model_test_support.h"

using namespace zaz_test;

namespace {

struct Actions : ::testing::Test {
    TestEnv env;
    zaz_device* d = nullptr;
    zaz_actions* a = nullptr;
    void SetUp() override {
        d = make_device(&env.env);
        ASSERT_NE(d, nullptr);
        a = zaz_device_get_actions(d);
        zaz_device_mark_control_thread(d);
        // Drops what was logged while the device was built, so the exact counts in the tests see
        // only lines from the test body.
        env.capture.clear();
    }
    void TearDown() override { zaz_device_delete(d); }
    // Start lines and "returned" lines share this prefix, so one action that logs its result adds
    // two.
    size_t action_lines() { return env.capture.count("ACTION: "); }
};

TEST_F(Actions, AnAbsentOperationAnswersNotSupportedAndLogsNothing) {
    // The wrapper looks at the table on each call, so clearing a pointer in the live table takes
    // effect at once.
    a->reset = nullptr;
    EXPECT_EQ(zaz_actions_reset(a), VEL_ERR_NOTSUPPORTED);
    // The base model leaves these two empty.
    pelix_media_flow_key_t key{};
    EXPECT_EQ(zaz_actions_encryption_key_update(a, 7, &key), VEL_ERR_NOTSUPPORTED);
    EXPECT_EQ(zaz_actions_update(a, ZAZ_UPDATE_ADDRESSES, nullptr), VEL_ERR_NOTSUPPORTED);
    // Value-initialised, so each operation pointer is null; only the device is filled in.
    zaz_actions empty{};
    empty.device = d;
    TxConfig t;
    RxConfig r;
    vel_sockaddr sa = inet("10.0.0.1", 1);
    // The lambdas capture by reference, so empty, t, r and sa must outlive the array. They do, as
    // the loop below runs in the same scope.
    const std::function<vel_error_t()> calls[] = {
        [&] { return zaz_actions_configure_txflow(&empty, 0, &t.c); },
        [&] { return zaz_actions_configure_rxflow(&empty, 0, &r.c); },
        [&] { return zaz_actions_set_txflow_slots(&empty, 0, &t.c); },
        [&] { return zaz_actions_set_rxflow_slots(&empty, 0, &r.c); },
        [&] { return zaz_actions_set_txflow_address(&empty, 0, 0, &sa); },
        [&] { return zaz_actions_set_rxflow_address(&empty, 0, 0, &sa); },
        [&] { return zaz_actions_invalidate_flow(&empty, 0, 0); },
        [&] { return zaz_actions_invalidate_flows(&empty, 0); },
        [&] { return zaz_actions_set_interface_ipv4_address(&empty, 0, 0); },
        [&] { return zaz_actions_set_samplerate(&empty, 48000); },
        [&] { return zaz_actions_set_native_encoding(&empty, 24); },
        [&] { return zaz_actions_set_io_loopback(&empty, true); },
        [&] { return zaz_actions_set_rx_loopback(&empty, 0, 0); },
        [&] { return zaz_actions_set_channel_mute(&empty, 0, 0, true); },
    };
    for (const auto& call : calls) {
        EXPECT_EQ(call(), VEL_ERR_NOTSUPPORTED);
    }
    // The three calls on the device's own table and the fourteen on the empty one were refused
    // before a start line was written, not after.
    EXPECT_EQ(action_lines(), 0u);
    EXPECT_EQ(zaz_actions_get_device(a), d);
}

// Guards the byte order of the printed address: a formatter that walked the bytes backwards would
// show 20.1.168.192. The same value must also reach network 1 of the device unchanged.
TEST_F(Actions, InterfaceAddressLineShowsTheAddressFirstByteFirst) {
    EXPECT_EQ(zaz_actions_set_interface_ipv4_address(a, 1, ipv4("192.168.1.20")), VEL_ERR_SUCCESS);
    EXPECT_EQ(env.capture.count("ACTION: SET_INTERFACE_IPV4_ADDRESS 1 192.168.1.20\n"), 1u);
    EXPECT_EQ(zaz_device_ipv4_address_on_network(d, 1), ipv4("192.168.1.20"));
}

// The first argument is the direction: 1 is printed as RX and 0 as TX. One line is written before
// the operation runs and one after it with the numeric result, so a refused call still leaves a
// trace.
TEST_F(Actions, InvalidateFlowLogsTheActionAndItsResult) {
    EXPECT_EQ(zaz_actions_invalidate_flow(a, 1, 3), VEL_ERR_SUCCESS);
    const auto lines = env.capture.lines_with("ACTION: ");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "ACTION: INVALIDATE_FLOW RX 3\n");
    EXPECT_EQ(lines[1], "ACTION: INVALIDATE_FLOW RX 3 returned 0\n");
    EXPECT_EQ(zaz_actions_invalidate_flow(a, 0, 9), VEL_ERR_INVALIDPARAMETER);
    // The 9 is the flow index and the 3 is the numeric value of VEL_ERR_INVALIDPARAMETER.
    EXPECT_EQ(env.capture.count("ACTION: INVALIDATE_FLOW TX 9 returned 3\n"), 1u);
}

TEST_F(Actions, ConfigurationActionsLogTheConfigurationAndTheResult) {
    TxConfig t;
    TxConfig::basic(t);
    EXPECT_EQ(zaz_actions_configure_txflow(a, 0, &t.c), VEL_ERR_SUCCESS);
    // The text after the flow index is transport, encoding, frames per packet, address and slot
    // channels. A receive flow shows its latency in place of the frames per packet, and puts the
    // channels of a slot in angle brackets.
    EXPECT_EQ(env.capture.count("ACTION: CONFIGURE_TXFLOW 0 VTP 24 16 10.0.0.2:4321 0,1\n"), 1u);
    EXPECT_EQ(env.capture.count("ACTION: CONFIGURE_TXFLOW 0 returned 0\n"), 1u);
    // The device does not offer encoding 16, so validation fails with VEL_ERR_INVALIDDATA, logged
    // as 4.
    t.c.encoding = 16;
    EXPECT_EQ(zaz_actions_configure_txflow(a, 1, &t.c), VEL_ERR_INVALIDDATA);
    EXPECT_EQ(env.capture.count("ACTION: CONFIGURE_TXFLOW 1 returned 4\n"), 1u);

    // Only the slot list is filled in. That is enough because flow 0 was configured above, also
    // with two slots; an unconfigured flow or another slot count would be refused.
    TxConfig slots;
    slots.c.num_slots = 2;
    slots.slots[0] = 3;
    slots.slots[1] = ZAZ_NO_CHANNEL;
    EXPECT_EQ(zaz_actions_set_txflow_slots(a, 0, &slots.c), VEL_ERR_SUCCESS);
    // A slot holding ZAZ_NO_CHANNEL is printed as a dash, which keeps the position of the other
    // slots readable.
    EXPECT_EQ(env.capture.count("ACTION: SET_TXFLOW_SLOTS 0 3,-\n"), 1u);
    EXPECT_EQ(env.capture.count("ACTION: SET_TXFLOW_SLOTS 0 returned 0\n"), 1u);

    RxConfig r;
    RxConfig::basic(r);
    EXPECT_EQ(zaz_actions_configure_rxflow(a, 2, &r.c), VEL_ERR_SUCCESS);
    EXPECT_EQ(env.capture.count("ACTION: CONFIGURE_RXFLOW 2 VTP 24 1000 239.1.2.3:5004 <0,17>\n"),
              1u);
    // Reuses the full configuration, but the log line shows just the slots: one slot whose set
    // holds channels 0 and 17.
    EXPECT_EQ(zaz_actions_set_rxflow_slots(a, 2, &r.c), VEL_ERR_SUCCESS);
    EXPECT_EQ(env.capture.count("ACTION: SET_RXFLOW_SLOTS 2 <0,17>\n"), 1u);
    // Address actions have no log lines.
    env.capture.clear();
    const vel_sockaddr sa = inet("239.1.2.9", 5004);
    EXPECT_EQ(zaz_actions_set_rxflow_address(a, 2, 0, &sa), VEL_ERR_SUCCESS);
    EXPECT_EQ(action_lines(), 0u);
}

vel_error_t fake_key_update(zaz_device*, uint32_t, const pelix_media_flow_key_t*) {
    return VEL_ERR_SUCCESS;
}
// Returns VEL_ERR_DONE rather than success, so the test can see that the wrapper hands back the
// operation's own result.
vel_error_t fake_update(zaz_device*, zaz_update_type, void*) {
    return VEL_ERR_DONE;
}

TEST_F(Actions, DeviceActionLinesAtNotice) {
    // Only Notice and above reach the sink: the audit lines must.
    vel_log_set_threshold(env.capture.log(), VEL_LOG_SINK_CUSTOM, VEL_LOGLEVEL_NOTICE);
    // The base model leaves these two pointers null, so without the fakes both calls would be
    // refused and log nothing.
    a->encryption_key_update = fake_key_update;
    a->update = fake_update;
    pelix_media_flow_key_t key{};
    // A marker text that the last check searches for in the captured log.
    std::strcpy(key.id, "secret-key-id");
    EXPECT_EQ(zaz_actions_set_samplerate(a, 96000), VEL_ERR_SUCCESS);
    // Unlike an absent operation, this one has a pointer: the wrapper logs the request first and
    // the device then refuses it. The line is therefore expected below despite the error.
    EXPECT_EQ(zaz_actions_set_native_encoding(a, 24), VEL_ERR_NOTSUPPORTED);
    EXPECT_EQ(zaz_actions_set_io_loopback(a, true), VEL_ERR_SUCCESS);
    EXPECT_EQ(zaz_actions_set_rx_loopback(a, 4, ZAZ_NO_CHANNEL), VEL_ERR_SUCCESS);
    EXPECT_EQ(zaz_actions_set_channel_mute(a, ZAZ_DIRECTION_TX, 2, true), VEL_ERR_DONE);
    EXPECT_EQ(zaz_actions_update(a, ZAZ_UPDATE_ADDRESSES, nullptr), VEL_ERR_DONE);
    EXPECT_EQ(zaz_actions_encryption_key_update(a, 7, &key), VEL_ERR_SUCCESS);
    // No call above asks for RESET or INVALIDATE_FLOWS. They appear as side effects, RESET from
    // the sample rate change. The trailing newline in each text keeps a start line from matching
    // its "returned" line, and ZAZ_NO_CHANNEL shows up as 65535.
    for (const char* line :
         {"ACTION: SET_SAMPLERATE 96000\n", "ACTION: RESET\n", "ACTION: SET_NATIVE_ENCODING 24\n",
          "ACTION: SET_IO_LOOPBACK true\n", "ACTION: SET_RX_LOOPBACK 4 65535\n",
          "ACTION: SET_CHANNEL_MUTE TX 2 true\n", "ACTION: UPDATE ADDRESSES\n",
          "ACTION: ENCRYPTION_KEY_UPDATE for flow handle 7\n", "ACTION: INVALIDATE_FLOWS TX\n",
          "ACTION: INVALIDATE_FLOWS RX returned 0\n"}) {
        EXPECT_EQ(env.capture.count(line), 1u) << line;
    }
    // The audit line names the flow handle only; the key id must stay out of the log.
    EXPECT_EQ(env.capture.count("secret-key-id"), 0u);
}

// --- Interface tracker ---

struct FakeInterfaces {
    // The host's interfaces as the tracker sees them. Tests change this map between updates to
    // play an interface that appears or goes down.
    std::map<std::string, vel_interface> by_name;
    // Any value but success makes add_notify fail before it stores the callback or hands out a
    // handle.
    vel_error_t notify_error = VEL_ERR_SUCCESS;
    // Kept so that a test can fire the notification itself. It stays null until a tracker
    // registers, which shows whether watching was requested.
    zaz_interface_changed_fn fn = nullptr;
    void* user = nullptr;
    int removed = 0;
    // Only its address is used, as a non-null watch handle.
    int watch_token = 0;

    // Adding a name again replaces the earlier entry. A null address leaves the address zeroed,
    // which stands for an interface that has none.
    void add(const char* name, uint32_t index, const char* address, bool up) {
        vel_interface i{};
        // The struct starts zeroed and the last byte is left alone, so a name that is too long is
        // cut but still terminated.
        std::strncpy(i.name, name, sizeof i.name - 1);
        i.index = index;
        if (address != nullptr) {
            vel_sockaddr_init(&i.address, VEL_AF_INET, address, 0);
        }
        i.up = up ? 1 : 0;
        by_name[name] = i;
    }

    zaz_interface_source source() {
        zaz_interface_source s{};
        // The lambdas below capture nothing, so that they convert to plain function pointers; they
        // find the object through this pointer. The object must therefore stay in place while the
        // source is in use.
        s.context = this;
        s.get = [](void* c, const vel_interface_identifier_t* id,
                   vel_interface* out) -> vel_error_t {
            auto* self = static_cast<FakeInterfaces*>(c);
            // Looks up by name alone and does not read the identifier's flags.
            auto it = self->by_name.find(id->name);
            if (it == self->by_name.end()) {
                return VEL_ERR_NOTFOUND;
            }
            *out = it->second;
            return VEL_ERR_SUCCESS;
        };
        s.add_notify = [](void* c, vel_event_loop*, zaz_interface_changed_fn fn, void* user,
                          void** out) -> vel_error_t {
            auto* self = static_cast<FakeInterfaces*>(c);
            if (self->notify_error != VEL_ERR_SUCCESS) {
                return self->notify_error;
            }
            self->fn = fn;
            self->user = user;
            *out = &self->watch_token;
            return VEL_ERR_SUCCESS;
        };
        s.remove_notify = [](void* c, void*) { ++static_cast<FakeInterfaces*>(c)->removed; };
        return s;
    }
};

vel_interface_identifier_t by_name(const char* name) {
    vel_interface_identifier_t id{};
    id.flags = VEL_INTERFACE_IDENTIFIER_NAME_VALID;
    std::snprintf(id.name, sizeof id.name, "%s", name);
    return id;
}

// Global because the event callback receives only the event and no user pointer. Tracker::SetUp
// sets it back to zero for each test.
int g_address_events = 0;
void count_address_events(const zaz_device_event* e) {
    // The comparison yields 0 or 1, so an event counts once if it carries the address flag,
    // whatever other flags are set.
    g_address_events += (zaz_device_event_get_flags(e) & ZAZ_DEVICE_EVENT_ADDRESSES_CHANGED) != 0;
}

struct Tracker : Actions {
    FakeInterfaces host;
    // Must be declared after host, since members are initialised in order and this one calls
    // host.source().
    zaz_interface_source source = host.source();
    // One identifier more than the device has networks, so that a count of three can be tested
    // with a valid array.
    vel_interface_identifier_t ids[3] = {by_name("en0"), by_name("en1"), by_name("en2")};
    zaz_interface_tracker* tracker = nullptr;
    void SetUp() override {
        Actions::SetUp();
        g_address_events = 0;
        zaz_device_set_event_fn(d, count_address_events);
    }
    void TearDown() override {
        zaz_interface_tracker_delete(tracker);
        Actions::TearDown();
    }
};

TEST_F(Tracker, RefusesBadArguments) {
    EXPECT_EQ(zaz_interface_tracker_new_with_source(&source, d, 3, ids, false, &tracker),
              VEL_ERR_INVALIDPARAMETER);
    EXPECT_EQ(zaz_interface_tracker_new_with_source(&source, d, 0, ids, false, &tracker),
              VEL_ERR_INVALIDPARAMETER);
    EXPECT_EQ(zaz_interface_tracker_new_with_source(&source, nullptr, 1, ids, false, &tracker),
              VEL_ERR_INVALIDPARAMETER);
    EXPECT_EQ(zaz_interface_tracker_new_with_source(&source, d, 1, nullptr, false, &tracker),
              VEL_ERR_INVALIDPARAMETER);
    EXPECT_EQ(tracker, nullptr);
}

TEST_F(Tracker, UpdateReportsFoundAndMissingInterfaces) {
    host.add("en0", 4, "10.0.0.5", true);
    ASSERT_EQ(zaz_interface_tracker_new_with_source(&source, d, 2, ids, false, &tracker),
              VEL_ERR_SUCCESS);
    // Creating the tracker without watching looks nothing up; this call does. The missing en1 does
    // not make it fail, but marks network 1 as absent with address zero.
    ASSERT_EQ(zaz_interface_tracker_update(tracker), VEL_ERR_SUCCESS);
    EXPECT_EQ(d->networks[0]->present, 1u);
    EXPECT_EQ(d->networks[0]->interface_index, 4u);
    EXPECT_EQ(d->networks[0]->ipv4_address, ipv4("10.0.0.5"));
    EXPECT_EQ(d->networks[1]->present, 0u);
    EXPECT_EQ(d->networks[1]->ipv4_address, 0u);
    // One event for the whole update: network 0 gained an address, while network 1 had none before
    // or after.
    EXPECT_EQ(g_address_events, 1);
    EXPECT_EQ(env.capture.count("zaz_interface_tracker_update: Updating interfaces\n"), 1u);
    // Nothing changed: no event.
    ASSERT_EQ(zaz_interface_tracker_update(tracker), VEL_ERR_SUCCESS);
    EXPECT_EQ(g_address_events, 1);
}

TEST_F(Tracker, InterfaceThatGoesDownKeepsItsIndexAndLosesItsAddress) {
    host.add("en0", 4, "10.0.0.5", true);
    ASSERT_EQ(zaz_interface_tracker_new_with_source(&source, d, 1, ids, false, &tracker),
              VEL_ERR_SUCCESS);
    ASSERT_EQ(zaz_interface_tracker_update(tracker), VEL_ERR_SUCCESS);
    host.add("en0", 4, "10.0.0.5", false);
    ASSERT_EQ(zaz_interface_tracker_update(tracker), VEL_ERR_SUCCESS);
    EXPECT_EQ(d->networks[0]->present, 1u);
    EXPECT_EQ(d->networks[0]->interface_index, 4u);
    EXPECT_EQ(d->networks[0]->ipv4_address, 0u);
    EXPECT_EQ(g_address_events, 2);
    host.add("en0", 4, nullptr, true);  // up, without an address
    ASSERT_EQ(zaz_interface_tracker_update(tracker), VEL_ERR_SUCCESS);
    EXPECT_EQ(g_address_events, 2);
}

TEST_F(Tracker, ChangeNotificationsRefreshEveryNetwork) {
    ASSERT_EQ(zaz_interface_tracker_new_with_source(&source, d, 2, ids, true, &tracker),
              VEL_ERR_SUCCESS);
    ASSERT_NE(host.fn, nullptr);
    host.add("en1", 9, "192.168.7.7", true);
    // en1 is already in the map, yet a teardown notification must not trigger an update. Only the
    // run cause does.
    host.fn(VEL_EVENT_CAUSE_TEARDOWN, host.user);
    EXPECT_EQ(d->networks[1]->present, 0u);
    host.fn(VEL_EVENT_CAUSE_RUN, host.user);
    EXPECT_EQ(d->networks[1]->present, 1u);
    EXPECT_EQ(d->networks[1]->ipv4_address, ipv4("192.168.7.7"));
    zaz_interface_tracker_delete(tracker);
    // Deleted early to check that the watch was removed; the null keeps TearDown from deleting it
    // a second time.
    tracker = nullptr;
    EXPECT_EQ(host.removed, 1);
}

// Creation with watching fails as a whole when the watch cannot be added: the source's own error
// comes back and the output pointer stays null.
TEST_F(Tracker, AFailedWatchIsReturnedAndNothingIsKept) {
    host.notify_error = VEL_ERR_MFILE;
    EXPECT_EQ(zaz_interface_tracker_new_with_source(&source, d, 1, ids, true, &tracker),
              VEL_ERR_MFILE);
    EXPECT_EQ(tracker, nullptr);
}

// Uses the real host in place of the fake, with watching on. It compares with what the host
// reports, since name and index differ between systems, and is skipped where there is no loopback.
TEST_F(Tracker, FindsTheHostsLoopbackInterface) {
    vel_interface lo{};
    if (vel_interface_get_loopback(&lo) != VEL_ERR_SUCCESS) {
        GTEST_SKIP() << "this host lists no loopback interface";
    }
    vel_interface_identifier_t id = by_name(lo.name);
    ASSERT_EQ(zaz_interface_tracker_new(d, 1, &id, true, &tracker), VEL_ERR_SUCCESS);
    ASSERT_EQ(zaz_interface_tracker_update(tracker), VEL_ERR_SUCCESS);
    EXPECT_EQ(d->networks[0]->present, 1u);
    EXPECT_EQ(d->networks[0]->interface_index, lo.index);
}

}  // namespace
