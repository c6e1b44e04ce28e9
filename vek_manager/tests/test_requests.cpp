// Requests and events that change the manager from outside its state
// machine: configuration changes (checked against the option set, applied in
// place while running, refused where the lock forbids), errors, credentials,
// the domain shim's reports and the monitoring tick.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

#include "platform/vel_filesys.h"
#include "test_support/ts_bytes.h"
#include "test_support/ts_syscall_fault.h"
#include "test_support/ts_udp_peer.h"
#include "vek_manager/base/vekp_codec.h"
#include "vek_manager/tests/manager_fixture.h"

namespace {

using namespace vek_manager_test;
using namespace std::chrono_literals;

// The tests use this address only as an identity to compare with the requester of a recorded
// change. Nothing is stored behind it, so code they reach may pass it on and compare it but would
// crash on reading through it. A null requester is the other case: the tests expect it where every
// window is told, the asking one too.
vek_server_client* const kWindow = reinterpret_cast<vek_server_client*>(0x1);

class ManagerRequests : public ManagerFixture {
  protected:
    // Started with the card off (wanted: on) on eth0.
    void start_with(uint32_t want) {
        // The document has to be on disk before the manager starts, since the start is what reads
        // it. With want 1 and eth0 present the card is already running when this returns, so the
        // tests that need it running can go straight on to their request.
        store(config_on(kMacA, want));
        make();
        start();
    }
    // The copy starts from the configuration the manager holds now, so a request differs from it
    // only in the fields that change sets. It has to be built after earlier requests have taken
    // effect, or it would undo them. A plain function pointer is taken, so the lambda passed may
    // capture nothing.
    vek_config with(void (*change)(vek_config&)) {
        vek_config c = current();
        change(c);
        return c;
    }
    // A preferences folder writable by others is refused by reads and saves
    // alike (ACCES): a save fails while it is so.
    static void folder_mode(mode_t mode) {
        // A fatal assertion leaves only this helper, not the test that called it. Tests that go on
        // to read the document or expect a save put the mode back to 0700 first.
        ASSERT_EQ(chmod(vek_manager_get_preferences_path(), mode), 0);
    }
    // A folder in the credential file's place: removing it as a file fails,
    // even for root. Its path.
    std::string stick_the_credential_file() {
        const std::string stuck =
            std::string(vek_manager_get_preferences_path()) + "/com.velmorin.pelix.vek.device_data";
        // EXPECT is used here because a fatal assertion needs a function that returns nothing, and
        // this one returns the path.
        EXPECT_EQ(::mkdir(stuck.c_str(), 0700), 0);
        // The file inside keeps the folder from being empty, so removing it as an empty folder
        // fails as well. Whoever wants it gone must remove x first and the folder after it.
        std::FILE* inside = std::fopen((stuck + "/x").c_str(), "w");
        EXPECT_NE(inside, nullptr);
        if (inside != nullptr) {
            std::fclose(inside);
        }
        return stuck;
    }
};

TEST_F(ManagerRequests, AnUnchangedConfigurationTellsNobody) {
    start_with(0);
    // The start reports changes of its own. They are dropped here so that an empty list afterwards
    // speaks of the request alone.
    server_->changes.clear();
    const vek_config same = current();
    EXPECT_EQ(vek_manager_set_system_config(manager_, &same, kWindow), VEL_ERR_SUCCESS);
    EXPECT_TRUE(server_->changes.empty());
    EXPECT_TRUE(publisher_->config_masks.empty());
}

// Asked again once the disk is mended, the change that memory holds but its
// save did not is saved, and nothing else of a change runs: the card runs on
// untouched and the publisher hears nothing.
TEST_F(ManagerRequests, TheSameChangeAskedAgainAfterAFailedSaveIsSavedAndNothingElse) {
    start_with(1);
    ASSERT_EQ(state(), VEK_RUNNING);
    folder_mode(0777);
    const vek_config next = with([](vek_config& c) { c.sample_rate = 96000; });
    // The failed save does not fail the request: the new rate holds in memory and the answer is
    // success, and settings_not_saved alone tells that the disk does not have it. The rest of the
    // test builds on that gap between memory and store.
    ASSERT_EQ(vek_manager_set_system_config(manager_, &next, kWindow), VEL_ERR_SUCCESS);
    ASSERT_EQ(system().settings_not_saved, 1u);
    // Taken after the first change, so the update that the new rate caused is already in the list.
    // Anything added from here on would mean that a repeated request touched the running card.
    const std::vector<std::string> calls = platform_->calls;
    publisher_->config_masks.clear();
    server_->changes.clear();

    // Still failing: it stays not saved, and nobody hears of a change.
    EXPECT_EQ(vek_manager_set_system_config(manager_, &next, kWindow), VEL_ERR_SUCCESS);
    EXPECT_EQ(system().settings_not_saved, 1u);
    EXPECT_TRUE(server_->changes.empty());

    folder_mode(0700);
    EXPECT_EQ(vek_manager_set_system_config(manager_, &next, kWindow), VEL_ERR_SUCCESS);
    EXPECT_EQ(system().settings_not_saved, 0u);
    EXPECT_EQ(stored().sample_rate, 96000u) << "saved";
    // The list was cleared before the second request and that one added nothing, so the single
    // entry, at index 0, belongs to the third request, whose save went through.
    ASSERT_EQ(server_->count(VEK_SERVER_MESSAGE_STATE), 1u);
    EXPECT_EQ(server_->changes[0].requester, kWindow) << "its reply carries the state";
    EXPECT_EQ(platform_->calls, calls) << "the running path is not touched";
    EXPECT_EQ(state(), VEK_RUNNING);
    EXPECT_TRUE(publisher_->config_masks.empty());
}

// A full disk: the store's line has the cause, and the manager's says only
// that the settings are not saved, with no code's name beside it.
TEST_F(ManagerRequests, AFailedSaveLogsItsCauseAndNoCodesName) {
    if (!vek_test::syscall_faults_supported()) {
        GTEST_SKIP() << "the system calls of this machine are not changed here";
    }
    start_with(0);
    const std::string document =
        std::string(vek_manager_get_preferences_path()) + "/com.velmorin.pelix.vek.json";
    logs_.clear();
    // The lambda answers with a number instead of asserting: 0 when everything held, otherwise the
    // code of the first step that did not, which the message on the status check spells out. The
    // other tests that inject faults report in the same way.
    const vek_test::FaultRun run = vek_test::run_with_faults(
        [&] {
            const vek_config next = with([](vek_config& c) { c.channel_count = 64; });
            if (vek_manager_set_system_config(manager_, &next, kWindow) != VEL_ERR_SUCCESS ||
                system().settings_not_saved != 1) {
                return 10;
            }
            // The whole line is matched, up to its newline, so it has to name the document, the
            // step that failed and the system's own text for ENOSPC, with nothing after them.
            if (!logs_.has(VEL_LOGLEVEL_ERROR, "vek_prefs: cannot write " + document +
                                                   ": renaming the new file over it failed: "
                                                   "No space left on device\n")) {
                return 11;
            }
            if (!logs_.has(VEL_LOGLEVEL_ERROR, "vek_manager: the settings are not saved\n")) {
                return 12;
            }
            return logs_.has("NOTFOUND") || logs_.has("SYSTEM") ? 13 : 0;
        },
        {{"rename", "/com.velmorin.pelix.vek.json$", ENOSPC}});
    ASSERT_TRUE(run.ok);
    EXPECT_EQ(run.status, 0)
        << "10: the change or its state, 11: the cause, 12: the manager's line, 13: a code's name";
    // The count shows that the failure came from the injected rename, and that the request tried
    // the save once and did not repeat it.
    EXPECT_EQ(run.injected, 1);
}

TEST_F(ManagerRequests, AChangeWhileOffIsStoredSavedAndShown) {
    start_with(0);
    server_->changes.clear();
    // Two fields change in one request, to show that they are reported together: the publisher
    // gets one call whose mask is the two flags joined, not a call for each field.
    const vek_config next = with([](vek_config& c) {
        c.channel_count = 64;
        vek_config_set_latency(&c, "Low");
    });
    ASSERT_EQ(vek_manager_set_system_config(manager_, &next, kWindow), VEL_ERR_SUCCESS);
    // Memory and disk are checked apart: current() is what the manager holds, stored() is what the
    // document says. A change that reached only one of them would pass half of these checks.
    EXPECT_EQ(current().channel_count, 64);
    EXPECT_EQ(stored().channel_count, 64);
    EXPECT_STREQ(stored().latency, "Low");
    ASSERT_EQ(server_->count(VEK_SERVER_MESSAGE_STATE), 1u);
    EXPECT_EQ(server_->changes[0].requester, kWindow);
    ASSERT_EQ(publisher_->config_masks.size(), 1u);
    EXPECT_EQ(publisher_->config_masks[0], VEK_CONFIG_CHANNEL_COUNT | VEK_CONFIG_LATENCY);
}

TEST_F(ManagerRequests, SwitchingOnStartsTheCardInsideTheRequest) {
    start_with(0);
    const vek_config on = with([](vek_config& c) { c.want_to_run = 1; });
    ASSERT_EQ(vek_manager_set_system_config(manager_, &on, kWindow), VEL_ERR_SUCCESS);
    // The event loop is not run between the request and this check, so the card must have reached
    // RUNNING before the call returned. A start that were put off to the loop would still show an
    // earlier state here.
    EXPECT_EQ(state(), VEK_RUNNING);
    EXPECT_TRUE(platform_->lock_held);
    EXPECT_EQ(stored().want_to_run, 1u);
}

TEST_F(ManagerRequests, WhileRunningOnlyDynamicChangesAreTaken) {
    start_with(1);
    ASSERT_EQ(state(), VEK_RUNNING);
    // The second interface is made known first, so that it is one of the options offered. The
    // interface case is then refused because the card runs, with INVALIDSTATE. Without this step
    // the MAC would be unknown to the machine, and the refusal would be INVALIDDATA for another
    // reason.
    interfaces_->interfaces.push_back(make_interface("eth1", 3, kMacB));
    vek_manager_on_networks_changed(manager_);

    struct Case {
        const char* what;
        void (*change)(vek_config&);
        vel_error_t result;
    } cases[] = {
        {"latency", [](vek_config& c) { vek_config_set_latency(&c, "Low"); },
         VEL_ERR_INVALIDSTATE},
        {"interface",
         [](vek_config& c) {
             std::memcpy(c.interface.mac_address, kMacB, 6);
             std::wcscpy(c.interface.name, L"eth1");
         },
         VEL_ERR_INVALIDSTATE},
        {"sample rate", [](vek_config& c) { c.sample_rate = 96000; }, VEL_ERR_SUCCESS},
        {"channels and format",
         [](vek_config& c) {
             c.channel_count = 32;
             c.sample_format = 32;
         },
         VEL_ERR_SUCCESS},
        {"pull-up", [](vek_config& c) { c.pullup = 2; }, VEL_ERR_SUCCESS},
    };
    // Counts the accepted cases, which are the rate, the channels with the format, and the
    // pull-up, so 3 at the end. Each must have caused one update of the running path, and the two
    // refused cases none.
    int updates = 0;
    for (const Case& c : cases) {
        // Taken anew for each case because the accepted ones stay in force: once the sample rate
        // case has run, the next request is built on 96000, not on 48000. A refused case must
        // leave exactly this copy behind.
        const vek_config before = current();
        const vek_config next = with(c.change);
        EXPECT_EQ(vek_manager_set_system_config(manager_, &next, kWindow), c.result) << c.what;
        EXPECT_EQ(state(), VEK_RUNNING) << c.what;
        if (c.result == VEL_ERR_SUCCESS) {
            ++updates;
            EXPECT_EQ(vek_config_compare(&current(), &next), 0) << c.what;
        } else {
            EXPECT_EQ(vek_config_compare(&current(), &before), 0) << c.what;
        }
    }
    EXPECT_EQ(platform_->count("update"), updates);
    EXPECT_EQ(platform_->count("start"), 1);  // applied in place, not restarted
    // The platform's record grows on an update as well as on a start, so its last entry is the
    // path after the pull-up case. It still has the 96000 and the 32 channels of the two cases
    // before, which shows that an update hands over the whole configuration and not just the
    // changed field.
    EXPECT_EQ(platform_->started_with.back().sample_rate, 96000u);
    // The configuration has one channel count, and the path takes it for both directions: 32
    // becomes 32 to send and 32 to receive.
    EXPECT_EQ(platform_->started_with.back().tx_channels, 32);
    EXPECT_EQ(platform_->started_with.back().rx_channels, 32);
}

TEST_F(ManagerRequests, TheAudioPathIsGivenTheConfigurationItRunsWith) {
    start_with(1);
    // The size is asserted before the reference is taken, as element 0 of an empty list must not
    // be touched. Exactly one entry also means that the start gave the path its configuration
    // once.
    ASSERT_EQ(platform_->started_with.size(), 1u);
    const vek_audio_path_config& path = platform_->started_with[0];
    EXPECT_EQ(path.tx_channels, 8);
    EXPECT_EQ(path.rx_channels, 8);
    EXPECT_EQ(path.sample_rate, 48000u);
    EXPECT_EQ(path.sample_format, 24);
    EXPECT_TRUE(path.latency_known);
    EXPECT_EQ(path.latency_us, 10000u);  // "High"
    EXPECT_EQ(std::wcscmp(path.interface.name, L"eth0"), 0);
    EXPECT_EQ(path.engine_interface.flags,
              VEL_INTERFACE_IDENTIFIER_NAME_VALID | VEL_INTERFACE_IDENTIFIER_INDEX_VALID);
    EXPECT_STREQ(path.engine_interface.name, "eth0");
    EXPECT_EQ(path.engine_interface.index, 2u);
    EXPECT_FALSE(path.locked);

    // The machine renames the interface while the card runs: the running
    // path is told the machine's interface as it is now, without a restart.
    interfaces_->interfaces = {make_interface("lan0", 2, kMacA)};
    vek_manager_on_networks_changed(manager_);
    EXPECT_EQ(state(), VEK_RUNNING);
    EXPECT_EQ(platform_->count("start"), 1);
    // A fatal check, because back() on an empty list is undefined. The same guard stands before
    // the other uses of back() on path_changes in this file.
    ASSERT_FALSE(platform_->path_changes.empty());
    EXPECT_STREQ(platform_->path_changes.back().engine_interface.name, "lan0");
}

TEST_F(ManagerRequests, AFailedChangeInPlaceLeavesTheCardOffAndTheStateFollows) {
    start_with(1);
    // The platform will fail the update in place. The rate is a change that a running card
    // accepts, so the request gets past the option set and the lock, and fails only when it is
    // applied.
    platform_->update_result = VEL_ERR_NOTCONN;
    const vek_config next = with([](vek_config& c) { c.sample_rate = 44100; });
    EXPECT_EQ(vek_manager_set_system_config(manager_, &next, kWindow), VEL_ERR_NOTCONN);
    EXPECT_EQ(state(), VEK_READY);
    EXPECT_EQ(current().sample_rate, 44100u);  // the new configuration is kept
    // The switch goes off in memory and in the store. Were it left on in the document, the next
    // start of the service would switch on a card that has just failed.
    EXPECT_EQ(current().want_to_run, 0u);
    EXPECT_EQ(stored().want_to_run, 0u);
    EXPECT_EQ(system().system_error, VEK_SYSTEM_ERROR_ZAZ);
    EXPECT_EQ(system().error_latched, 1u);
    // No lock flag is left behind, so once the card is back in READY the user can change
    // everything again, and the process lock is free for another program.
    EXPECT_EQ(system().config_lock_flags, 0);
    EXPECT_FALSE(platform_->lock_held);
}

TEST_F(ManagerRequests, SwitchingOffWhileRunningStopsInsideTheRequest) {
    start_with(1);
    // Makes the platform's stop wait for finish_stop(), so that STOPPING can be looked at. Without
    // it the stop completes inside the request, as other tests here rely on when they switch off
    // and go straight on.
    platform_->stop_holds = true;
    const vek_config off = with([](vek_config& c) { c.want_to_run = 0; });
    ASSERT_EQ(vek_manager_set_system_config(manager_, &off, kWindow), VEL_ERR_SUCCESS);
    EXPECT_EQ(state(), VEK_STOPPING);
    // The process lock is given up as soon as stopping begins, while the configuration stays
    // locked until the stop has finished: the flag below is still set here and gone once READY is
    // reached.
    EXPECT_FALSE(platform_->lock_held);
    EXPECT_NE(system().config_lock_flags & VEK_CONFIG_LOCK_STARTING, 0);
    platform_->finish_stop();
    EXPECT_EQ(state(), VEK_READY);
    EXPECT_EQ(system().config_lock_flags, 0);
}

TEST_F(ManagerRequests, SwitchingOnWhileAnotherProgramHoldsTheLock) {
    start_with(0);
    // The platform answers that the process lock is taken. It is asked for before the audio path
    // is started, which is why the count of starts stays 0 at the end.
    platform_->lock_result = VEL_ERR_TRYAGAIN;
    const vek_config on = with([](vek_config& c) {
        c.want_to_run = 1;
        c.channel_count = 16;
    });
    // The request is answered as done although the card does not run, because the configuration
    // part of it was taken. The requester learns of the failed start from the state: the switch is
    // off again and system_error names the cause.
    EXPECT_EQ(vek_manager_set_system_config(manager_, &on, kWindow), VEL_ERR_SUCCESS);
    EXPECT_EQ(state(), VEK_READY);
    EXPECT_EQ(current().want_to_run, 0u);
    EXPECT_EQ(current().channel_count, 16);  // the other changes are kept
    EXPECT_EQ(system().system_error, VEK_SYSTEM_ERROR_OTHER_PELIX_RUNNING);
    EXPECT_EQ(system().error_latched, 1u);
    EXPECT_EQ(stored().channel_count, 16);
    EXPECT_EQ(stored().want_to_run, 0u);
    EXPECT_EQ(platform_->count("start"), 0);
}

TEST_F(ManagerRequests, AConfigurationTheServiceDoesNotOfferIsRefused) {
    start_with(0);
    const vek_config before = current();
    struct Case {
        const char* what;
        void (*change)(vek_config&);
    } cases[] = {
        {"rate not offered", [](vek_config& c) { c.sample_rate = 22050; }},
        {"channel count not offered", [](vek_config& c) { c.channel_count = 6; }},
        {"format not offered", [](vek_config& c) { c.sample_format = 20; }},
        {"latency unknown", [](vek_config& c) { vek_config_set_latency(&c, "Huge"); }},
        {"pull-up beyond the names", [](vek_config& c) { c.pullup = 9; }},
        {"interface the machine lacks",
         [](vek_config& c) { std::memcpy(c.interface.mac_address, kMacB, 6); }},
    };
    for (const Case& c : cases) {
        // Each case is built on the same accepted configuration and spoils one field, so a refusal
        // can come from that field only. In the last case the name still says eth0 and just the
        // MAC is foreign, which shows that the interface is looked up by its MAC.
        vek_config next = before;
        c.change(next);
        // Every refused request also asks for the card to be switched on. The check must therefore
        // come before anything is applied: a refusal halfway would show as a start or as a changed
        // switch.
        next.want_to_run = 1;
        EXPECT_EQ(vek_manager_set_system_config(manager_, &next, kWindow), VEL_ERR_INVALIDDATA)
            << c.what;
        EXPECT_EQ(vek_config_compare(&current(), &before), 0) << c.what;
    }
    EXPECT_EQ(platform_->count("start"), 0);
    const vek_config saved = stored();
    EXPECT_EQ(vek_config_compare(&saved, &before), 0);

    // Too many channels for the rate is lowered to its limit, not refused.
    vek_config many = before;
    // Both values are offered on their own, but not together. At 192000 the limit is 32, so the
    // request for 256 is taken and 32 is what the manager holds. A caller must therefore read the
    // configuration back, as success does not mean it was taken word for word.
    many.sample_rate = 192000;
    many.channel_count = 256;
    ASSERT_EQ(vek_manager_set_system_config(manager_, &many, kWindow), VEL_ERR_SUCCESS);
    EXPECT_EQ(current().channel_count, 32);
}

// The settings link answers with vekp_status_from_vel_error, so the service
// and the settings application read a refusal alike: a configuration the
// service does not offer and a name that is no label are invalid data, a
// change the lock forbids is an invalid state.
TEST_F(ManagerRequests, RefusalsReachTheSettingsLinkAsItsStatuses) {
    // The card has to run here, since latency changes and the clearing of credentials are refused
    // only by the lock of a running card. The bad rate is refused as data even so, although a rate
    // that is offered could be changed while running.
    start_with(1);
    vek_config rate = current();
    rate.sample_rate = 22050;
    EXPECT_EQ(vekp_status_from_vel_error(vek_manager_set_system_config(manager_, &rate, kWindow)),
              VEKP_STATUS_INVALID_DATA);
    vek_config latency = current();
    vek_config_set_latency(&latency, "Low");
    EXPECT_EQ(
        vekp_status_from_vel_error(vek_manager_set_system_config(manager_, &latency, kWindow)),
        VEKP_STATUS_INVALID_STATE);
    // A bad name is refused with INVALIDPARAMETER elsewhere in these tests, and a configuration
    // that is not offered with INVALIDDATA. The link has one status for both, so the mapping has
    // to bring the two error values together.
    EXPECT_EQ(vekp_status_from_vel_error(vek_manager_set_device_name(manager_, "a@b")),
              VEKP_STATUS_INVALID_DATA);
    EXPECT_EQ(vekp_status_from_vel_error(vek_manager_clear_domain_credentials(manager_)),
              VEKP_STATUS_INVALID_STATE);
}

TEST_F(ManagerRequests, TheInterfaceNameComesFromTheOptionRowNotTheRequest) {
    start_with(0);
    vek_config next = current();
    // The MAC is left as it was, so the request still finds the row of eth0. The name is text from
    // outside, and what the manager holds afterwards must be the row's own name, so that nothing a
    // requester writes there gets into the configuration.
    std::wcscpy(next.interface.name, L"eth0 -X; rm");
    // A second, real change, so that the request cannot be passed over as one that changes
    // nothing.
    next.channel_count = 4;
    ASSERT_EQ(vek_manager_set_system_config(manager_, &next, kWindow), VEL_ERR_SUCCESS);
    EXPECT_EQ(std::wcscmp(current().interface.name, L"eth0"), 0);
    ASSERT_NE(vek_manager_get_configured_interface(manager_), nullptr);
    EXPECT_EQ(std::wcscmp(vek_manager_get_configured_interface(manager_)->name, L"eth0"), 0);
}

TEST_F(ManagerRequests, NoConfigurationMeansTheDefaults) {
    start_with(0);
    const vek_config next = with([](vek_config& c) { c.channel_count = 64; });
    ASSERT_EQ(vek_manager_set_system_config(manager_, &next, kWindow), VEL_ERR_SUCCESS);
    // A null configuration is a request for the defaults, not an error. The 64 channels set before
    // make the effect visible: they go back to 8, in memory and in the document.
    ASSERT_EQ(vek_manager_set_system_config(manager_, nullptr, kWindow), VEL_ERR_SUCCESS);
    EXPECT_EQ(current().channel_count, 8);
    EXPECT_EQ(current().sample_rate, 48000u);
    EXPECT_STREQ(current().latency, "High");
    // The interface is reset with the rest. This differs from clearing the domain configuration,
    // which a later test expects to keep the interface's MAC.
    EXPECT_EQ(current().interface.mac_address[5], 0);
    EXPECT_EQ(stored().channel_count, 8);
}

TEST_F(ManagerRequests, ClearingCredentialsIsRefusedWhileRunning) {
    const char* const files[] = {"com.velmorin.pelix.vek.kvr.conf",
                                 "com.velmorin.pelix.vek.device_data",
                                 "com.velmorin.pelix.vek.ptp.conf",
                                 // the name the PTP program's command line gives it
                                 "com.velmorin.pelix.ptp.conf"};
    const auto make_files = [&] {
        for (const char* name : files) {
            std::FILE* f = std::fopen((std::string(vek_manager_get_preferences_path()) + "/" + name).c_str(), "w");
            ASSERT_NE(f, nullptr);
            std::fclose(f);
        }
    };
    const auto count_files = [&] {
        int n = 0;
        for (const char* name : files) {
            n += vel_filesys_file_exists((std::string(vek_manager_get_preferences_path()) + "/" + name).c_str()) ? 1 : 0;
        }
        return n;
    };
    start_with(1);
    // The files are made after the start, so nothing that a start does with files of these names
    // can affect the count.
    make_files();
    EXPECT_EQ(vek_manager_clear_domain_credentials(manager_), VEL_ERR_INVALIDSTATE);
    // All four are still there, so the refusal comes before the first removal and not partway
    // through the list.
    EXPECT_EQ(count_files(), 4);
    const vek_config off = with([](vek_config& c) { c.want_to_run = 0; });
    // The stop is not held here, so the card is off when this returns and the next call is no
    // longer refused.
    ASSERT_EQ(vek_manager_set_system_config(manager_, &off, kWindow), VEL_ERR_SUCCESS);
    EXPECT_EQ(vek_manager_clear_domain_credentials(manager_), VEL_ERR_SUCCESS);
    EXPECT_EQ(count_files(), 0);
    EXPECT_EQ(vek_manager_clear_domain_credentials(manager_), VEL_ERR_SUCCESS);  // none left: fine
}

// A save of the credential record that a crash cut short holds a copy of
// the device's secret key: the clear takes it with the record, and leaves
// every file of another name.
TEST_F(ManagerRequests, ClearingCredentialsRemovesTheUnfinishedSavesOfTheRecord) {
    start_with(0);
    const std::string record =
        std::string(vek_manager_get_preferences_path()) + "/com.velmorin.pelix.vek.device_data";
    // The record itself and two saves of it that were cut short. There are two with different
    // endings because each interrupted save leaves a file of its own, and the clear must not stop
    // at the first one it finds.
    const std::string go[] = {record, record + ".saving-Ab12Cd", record + ".saving-Zz99Yy"};
    const std::string stay[] = {record + ".backup", record + ".Ab12Cd"};
    for (const std::string& file : go) {
        // The temporary stream closes at the end of the statement, so the text is written out
        // before the clear looks at the folder.
        std::ofstream(file) << "key";
    }
    for (const std::string& file : stay) {
        std::ofstream(file) << "mine";
    }
    EXPECT_EQ(vek_manager_clear_domain_credentials(manager_), VEL_ERR_SUCCESS);
    for (const std::string& file : go) {
        EXPECT_FALSE(vel_filesys_file_exists(file.c_str())) << file;
    }
    for (const std::string& file : stay) {
        EXPECT_TRUE(vel_filesys_file_exists(file.c_str())) << file;
    }
    EXPECT_TRUE(logs_.has(VEL_LOGLEVEL_WARNING, "removed " + record + ".saving-Zz99Yy"));
    // ".backup" has six letters too: the older form, which a copy of one's
    // own may have. Each is named, and kept.
    for (const std::string& file : stay) {
        EXPECT_TRUE(logs_.has(VEL_LOGLEVEL_WARNING,
                              file + " may be a copy of the device's secret key"))
            << file;
    }
    // The two kept files are mentioned in the log only. They are no failure of the clear, so
    // neither the answer nor the system error shows them.
    EXPECT_EQ(system().system_error, 0u);

    // The folder's flush after the removals fails: said at Warning, and
    // the clear is answered as done all the same.
    if (!vek_test::syscall_faults_supported()) {
        return;
    }
    // The first clear removed the record, so a new one is needed: the check at the end can then
    // tell a removal that was done from a file that was never there.
    std::ofstream(record) << "key";
    logs_.clear();
    // The fsync pattern is tied to the end of the folder's path, so only the flush of the folder
    // itself fails and not that of a file in it. The removals are done by then, which is why the
    // answer remains success.
    const vek_test::FaultRun run = vek_test::run_with_faults(
        [&] {
            if (vek_manager_clear_domain_credentials(manager_) != VEL_ERR_SUCCESS ||
                system().system_error != 0) {
                return 10;
            }
            return logs_.has(VEL_LOGLEVEL_WARNING, "the credentials are removed, but " +
                                                       std::string(vek_manager_get_preferences_path()) +
                                                       " could not be flushed to disk")
                       ? 0
                       : 11;
        },
        {{"fsync", std::string(vek_manager_get_preferences_path()) + "$", EIO}});
    ASSERT_TRUE(run.ok);
    EXPECT_EQ(run.status, 0) << "10: not answered as done, 11: not logged";
    EXPECT_EQ(run.injected, 1);
    EXPECT_FALSE(vel_filesys_file_exists(record.c_str()));
}

// A removal that fails with the flush: the Warning claims no removal it
// cannot stand by, and names each file that still holds the key. A walk
// for the record's saves cut short is a failure of the clear, and says why.
TEST_F(ManagerRequests, AFailedFlushAfterAFailedRemovalNamesWhatStillHoldsTheKey) {
    if (!vek_test::syscall_faults_supported()) {
        GTEST_SKIP() << "the system calls of this machine are not changed here";
    }
    start_with(0);
    const std::string folder = vek_manager_get_preferences_path();
    const std::string record = folder + "/com.velmorin.pelix.vek.device_data";
    const std::string save = record + ".saving-Ab12Cd";
    const vek_test::SyscallFault flush{"fsync", folder + "$", EIO};
    // Each row pairs one failure of the removal with what the log must say of it. The flush is
    // failed in every row on top, so the Warning has to join two facts: that the removal may not
    // last, and which file still has the key.
    const struct {
        const char* what;
        vek_test::SyscallFault fault;
        std::string error;  // in an Error line
        std::string left;   // named as still holding the key; empty: none
        bool walked = true;  // false: said that a save may hold it unseen
    } cases[] = {
        {"the record stays", {"unlink", "/com.velmorin.pelix.vek.device_data$", EIO},
         "cannot remove com.velmorin.pelix.vek.device_data from " + folder +
             ": Input/output error",
         record},
        {"its save stays", {"unlink", ".saving-Ab12Cd", EPERM},
         save + ", a save that did not finish, cannot be removed: Operation not permitted", save},
        {"the walk for its saves is cut short", {"getdents64", folder + "$", EIO, 0, 1},
         "cannot be looked for: folder " + folder + " cannot be read: Input/output error", "",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Every row starts with a full set of files, as the row before may have left or removed
        // some of them. The third file has nothing to do with the injected failures and must go in
        // every row.
        std::ofstream(record) << "key";
        std::ofstream(save) << "key";
        std::ofstream(folder + "/com.velmorin.pelix.vek.kvr.conf") << "kvr";
        logs_.clear();
        const vek_test::FaultRun run = vek_test::run_with_faults(
            [&] {
                if (vek_manager_clear_domain_credentials(manager_) == VEL_ERR_SUCCESS ||
                    system().system_error != VEK_SYSTEM_ERROR_GARVEL_CREDENTIALS) {
                    return 10;
                }
                if (!logs_.has(VEL_LOGLEVEL_ERROR, c.error)) {
                    return 11;
                }
                // The start of the Warning is the same for all rows, and the pieces below are
                // added to it. For the first row the text runs: folder, flush failure, the key is
                // still in the record, newline. In the third row no file is named, and the clause
                // about the unread folder follows at once.
                const std::string told = folder +
                                         " could not be flushed to disk (Input/output error): "
                                         "after a power loss what was removed may come back";
                const std::string unseen =
                    c.walked ? "\n"
                             : ", and as the folder could not be read to its end, a save of the "
                               "record may still hold the device's secret key\n";
                // Both forms end in the newline that the unseen part carries, so the match fixes
                // the end of the line too. A further file named after the expected one would make
                // it fail.
                const std::string named =
                    c.left.empty() ? told + unseen
                                   : told + ", and the device's secret key is still in " + c.left +
                                         unseen;
                // The ordinary wording for a failed flush says that the credentials are removed,
                // which would be untrue here. It must be absent from the log, not just accompanied
                // by the right line.
                if (logs_.has("the credentials are removed") ||
                    !logs_.has(VEL_LOGLEVEL_WARNING, named)) {
                    return 12;
                }
                return 0;
            },
            {c.fault, flush});
        ASSERT_TRUE(run.ok);
        EXPECT_EQ(run.status, 0)
            << "10: answered as done, 11: the failure not said, 12: the Warning untrue";
        // One for the row's own failure and one for the folder's flush. The flush was thus still
        // tried after a removal had failed, so what did get removed is pushed to disk.
        EXPECT_EQ(run.injected, 2);
        if (!c.left.empty()) {
            EXPECT_TRUE(vel_filesys_file_exists(c.left.c_str()));
        }
        // Holds for every row: neither a file that cannot be removed nor a walk that is cut short
        // stops the removal of the other credential files.
        EXPECT_FALSE(vel_filesys_file_exists((folder + "/com.velmorin.pelix.vek.kvr.conf").c_str()));
        // Removes what the row left behind, so that the next one is not handed an old record or
        // save.
        std::remove(record.c_str());
        std::remove(save.c_str());
    }
}

// A read-only file system refuses to remove even a name it does not have:
// only a file that is there is named as kept. A walk for the older form's
// copies that alone fails is said, as a copy of the key may then be left
// unnamed; naming them is only advice, so the answer stays.
TEST_F(ManagerRequests, AClearNamesOnlyTheFilesThereAndAWalkThatFailedUnseen) {
    if (!vek_test::syscall_faults_supported()) {
        GTEST_SKIP() << "the system calls of this machine are not changed here";
    }
    start_with(0);
    const std::string folder = vek_manager_get_preferences_path();
    const std::string record = folder + "/com.velmorin.pelix.vek.device_data";
    // The rows differ in what the failure means. A record that cannot be removed fails the clear,
    // while a failed search for older copies only costs a warning. The flag done therefore also
    // settles whether the record should be gone at the end.
    const struct {
        const char* what;
        vek_test::SyscallFault fault;
        int injected;
        bool done;         // the answer
        std::string told;  // in a line at that level
        vel_loglevel level;
    } cases[] = {
        {"a read-only folder", {"unlink", folder, EROFS}, 4, false,
         "cannot remove com.velmorin.pelix.vek.device_data from " + folder +
             ": Read-only file system",
         VEL_LOGLEVEL_ERROR},
        // The walk for its saves reads the folder at least twice: its
        // names, then its end.
        {"the walk for the older copies cut short", {"getdents64", folder + "$", EIO, 2, 1}, 1,
         true,
         "the copies of " + record +
             " that an older version's save may have left cannot be looked for: folder " +
             folder +
             " cannot be read: Input/output error: a copy of the device's secret key may be "
             "left there unnamed",
         VEL_LOGLEVEL_WARNING},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::ofstream(record) << "key";  // alone: the other credential files are not there
        logs_.clear();
        const vek_test::FaultRun run = vek_test::run_with_faults(
            [&] {
                const vel_error_t err = vek_manager_clear_domain_credentials(manager_);
                if ((err == VEL_ERR_SUCCESS) != c.done) {
                    return 10;
                }
                if (!logs_.has(c.level, c.told)) {
                    return 11;
                }
                // In the read-only row the removal is refused for these names as well, although no
                // such files exist. A line for each refusal would send the reader after files that
                // are not there, so none of the names may appear in the log.
                for (const char* absent : {"com.velmorin.pelix.vek.kvr.conf",
                                           "com.velmorin.pelix.ptp.conf",
                                           "com.velmorin.pelix.vek.ptp.conf"}) {
                    if (logs_.has(absent)) {
                        return 12;
                    }
                }
                return 0;
            },
            {c.fault});
        ASSERT_TRUE(run.ok);
        EXPECT_EQ(run.status, 0) << "10: the answer, 11: not said, 12: an absent file named";
        // The read-only row expects 4: each of the four credential names is tried, the three
        // absent ones included, and each attempt is refused. The clear does not give up after the
        // first refusal.
        EXPECT_EQ(run.injected, c.injected);
        // The record must be gone exactly when the clear was answered as done. Here that is the
        // second row, where just the search for older copies failed.
        EXPECT_EQ(vel_filesys_file_exists(record.c_str()), !c.done);
        std::remove(record.c_str());
    }
}

// A preferences folder that is a link, or no folder, has nothing removed:
// unlink by path would follow the link to the record, and leave its save.
// The line says what stands at the folder's path.
TEST_F(ManagerRequests, AClearThatCannotWalkTheFolderNamesItAndWhy) {
    start_with(0);
    const std::string folder = vek_manager_get_preferences_path();
    const std::string moved = folder + ".real";
    // The real folder is moved aside after the start, so that each case can put something else at
    // its path. The record and its save are written at the new place, where a path followed
    // through the link would find them.
    ASSERT_EQ(rename(folder.c_str(), moved.c_str()), 0);
    const std::string record = moved + "/com.velmorin.pelix.vek.device_data";
    const std::string kept[] = {record, record + ".saving-Ab12Cd"};
    for (const std::string& file : kept) {
        std::ofstream(file) << "key";
    }
    const struct {
        const char* why;
        void (*put)(const std::string& folder, const std::string& moved);
    } cases[] = {
        {"is a symbolic link",
         [](const std::string& f, const std::string& m) {
             // The link leads to the folder that holds the record, so this is the case where
             // removing by path would work and take the record. The clear has to refuse because of
             // the link itself, not because it finds nothing behind it.
             ASSERT_EQ(symlink(m.c_str(), f.c_str()), 0);
         }},
        {"is not a folder", [](const std::string& f, const std::string&) { std::ofstream(f) << ""; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        c.put(folder, moved);
        logs_.clear();
        // Nothing in the folder has failed here, yet the answer is an error, so the requester does
        // not take the key for deleted. Both files are looked for under the moved folder and must
        // be untouched.
        const vel_error_t err = vek_manager_clear_domain_credentials(manager_);
        EXPECT_EQ(vekp_status_from_vel_error(err), VEKP_STATUS_SYSTEM_ERROR);
        EXPECT_TRUE(logs_.has(VEL_LOGLEVEL_ERROR, "nothing is removed: the preferences folder " +
                                                      folder + " " + c.why));
        for (const std::string& file : kept) {
            EXPECT_TRUE(vel_filesys_file_exists(file.c_str())) << file;
        }
        // Takes away what the case put there, link or plain file, without touching the moved
        // folder. The next case needs the path free, and so does the rename that brings the real
        // folder back.
        ASSERT_EQ(unlink(folder.c_str()), 0);
    }
    ASSERT_EQ(rename(moved.c_str(), folder.c_str()), 0);
}

// A folder others may write to is cleared all the same, through the
// descriptor, and the line says what that leaves open.
TEST_F(ManagerRequests, AClearInAFolderNotTheServicesOwnSaysACopyMayRemain) {
    start_with(0);
    const std::string folder = vek_manager_get_preferences_path();
    const std::string record = folder + "/com.velmorin.pelix.vek.device_data";
    std::ofstream(record) << "key";
    std::ofstream(record + ".saving-Ab12Cd") << "key";
    // Reads and saves of the settings are refused in this mode, but a clear must not be: refusing
    // it would leave the key lying in a folder that others can write to. The removal is therefore
    // done and answered as success.
    folder_mode(0777);
    EXPECT_EQ(vek_manager_clear_domain_credentials(manager_), VEL_ERR_SUCCESS);
    folder_mode(0700);
    EXPECT_FALSE(vel_filesys_file_exists(record.c_str()));
    EXPECT_FALSE(vel_filesys_file_exists((record + ".saving-Ab12Cd").c_str()));
    // The owner in the line is the user this test runs as, so the folder counts as not the
    // service's own because of its mode alone. The line gives both, so the reader can see which of
    // them to put right.
    EXPECT_TRUE(logs_.has(VEL_LOGLEVEL_WARNING,
                          "the preferences folder " + folder +
                              " is not the service's own (owner " + std::to_string(geteuid()) +
                              ", mode 0777): the credential files are removed from it by name, "
                              "but as others may write to it a copy of the device's secret key "
                              "may remain in it under another name"));
}

TEST_F(ManagerRequests, ACredentialFileThatStaysFailsTheClearAndEveryWindowIsTold) {
    start_with(0);
    const std::string folder = vek_manager_get_preferences_path();
    const char* const files[] = {"com.velmorin.pelix.vek.kvr.conf",
                                 "com.velmorin.pelix.vek.ptp.conf", "com.velmorin.pelix.ptp.conf"};
    for (const char* name : files) {
        std::FILE* f = std::fopen((folder + "/" + name).c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fclose(f);
    }
    const std::string stuck = stick_the_credential_file();
    // Drops what the start reported, so the count of one state message below is the clear's own.
    server_->changes.clear();

    const vel_error_t err = vek_manager_clear_domain_credentials(manager_);
    EXPECT_NE(err, VEL_ERR_SUCCESS);
    EXPECT_EQ(vekp_status_from_vel_error(err), VEKP_STATUS_SYSTEM_ERROR);
    // The stuck record fails the clear as a whole, but the three other files still have to go. A
    // clear that returned at the first failure could leave them, depending on the order in which
    // it works.
    for (const char* name : files) {
        EXPECT_FALSE(vel_filesys_file_exists((folder + "/" + name).c_str()))
            << name << ": the others still go";
    }
    EXPECT_EQ(system().system_error, VEK_SYSTEM_ERROR_GARVEL_CREDENTIALS);
    ASSERT_EQ(server_->count(VEK_SERVER_MESSAGE_STATE), 1u);
    // A configuration change carries the window that asked, as the reply to it. Here the requester
    // is null, because the call for clearing takes no window and the error concerns all of them
    // alike.
    EXPECT_EQ(server_->changes.back().requester, nullptr) << "the asking window too";
    EXPECT_TRUE(logs_.has(VEL_LOGLEVEL_ERROR, "cannot remove com.velmorin.pelix.vek.device_data"));

    // The inner file goes first, since rmdir refuses a folder that is not empty.
    std::remove((stuck + "/x").c_str());
    ::rmdir(stuck.c_str());
}

// The failure is told, not acted on: a card that waits for its interface
// keeps its switch on, in memory and in the store, and starts when the
// interface comes.
TEST_F(ManagerRequests, AFailedClearLeavesACardWaitingForItsInterfaceSwitchedOn) {
    // Emptied before the start, so the manager finds the configured interface missing. The card
    // then waits in READY with its switch still on, unlike a card that failed, whose switch is
    // turned off.
    interfaces_->interfaces.clear();
    start_with(1);
    ASSERT_EQ(state(), VEK_READY);
    ASSERT_EQ(current().want_to_run, 1u);
    stick_the_credential_file();
    server_->changes.clear();

    EXPECT_NE(vek_manager_clear_domain_credentials(manager_), VEL_ERR_SUCCESS);
    EXPECT_EQ(system().system_error, VEK_SYSTEM_ERROR_GARVEL_CREDENTIALS);
    EXPECT_EQ(server_->count(VEK_SERVER_MESSAGE_STATE), 1u);
    ASSERT_FALSE(server_->changes.empty());
    EXPECT_EQ(server_->changes.back().requester, nullptr) << "every window";
    EXPECT_EQ(current().want_to_run, 1u);
    // The store is checked as well as memory. A switch that were saved as off here would show only
    // after the next start of the service, when the card would no longer come on by itself.
    EXPECT_EQ(stored().want_to_run, 1u);
    EXPECT_EQ(state(), VEK_READY);

    // The interface comes back with the MAC of the stored configuration. The manager learns of it
    // only through the call below, and that call is what starts the card, with no further request
    // from a window.
    interfaces_->interfaces.push_back(make_interface("eth0", 2, kMacA));
    vek_manager_on_networks_changed(manager_);
    EXPECT_EQ(state(), VEK_RUNNING);
    EXPECT_EQ(system().system_error, 0u) << "the start clears what was reported";
}

TEST_F(ManagerRequests, TheDomainShimsReportsReachTheState) {
    // Set before the start, because the manager takes the shim's first report while it starts. Set
    // afterwards, they would need an event to reach the state.
    shim_.enrolled = 1;
    shim_.connected = 1;
    shim_.lock = 1;
    start_with(1);
    EXPECT_EQ(system().garvel_lock_status, 1u);
    EXPECT_EQ(system().kvr_enrolled_status, 1u);
    EXPECT_EQ(system().kvr_connected_status, 1u);
    EXPECT_STREQ(system().kvr_hostname, "kvr.example");
    EXPECT_STREQ(system().kvr_domain_name, "studio");
    EXPECT_EQ(system().kvr_ip_address, 0x0A000001u);
    EXPECT_EQ(vek_manager_get_garvel_shim_proxy(manager_), &shim_);

    // The manager has hung its handler on the shim by now, and from here the test plays the shim
    // by calling it. Each call is handled before it returns, so the state can be checked right
    // after it.
    ASSERT_TRUE(shim_.on_event);
    vek_domain_event event;
    event.kind = VEK_DOMAIN_EVENT_LOCK;
    event.locked = 0;
    EXPECT_EQ(shim_.on_event(event), VEL_ERR_SUCCESS);
    EXPECT_EQ(system().garvel_lock_status, 0u);
    EXPECT_EQ(publisher_->lock_changes, 1);

    // The same event object is used again, so it still carries the fields of the earlier report.
    // The kind decides which of them the manager reads.
    event.kind = VEK_DOMAIN_EVENT_ACCESS_POLICY;
    // The policy is a number, the state a yes or no: 3 gives 1 for configuration allowed, and 1,
    // sent next, gives 0.
    event.local_access_policy = 3;
    EXPECT_EQ(shim_.on_event(event), VEL_ERR_SUCCESS);
    EXPECT_EQ(system().kvr_allow_config_status, 1u);
    event.local_access_policy = 1;
    EXPECT_EQ(shim_.on_event(event), VEL_ERR_SUCCESS);
    EXPECT_EQ(system().kvr_allow_config_status, 0u);

    event.kind = VEK_DOMAIN_EVENT_ENROLMENT;
    // The event says only that the device is no longer enrolled. The host name, the domain name
    // and the address in the state are cleared as a consequence, so the windows do not go on
    // showing a manager the device has left.
    event.enrolled = 0;
    event.connected = 0;
    EXPECT_EQ(shim_.on_event(event), VEL_ERR_SUCCESS);
    EXPECT_EQ(system().kvr_enrolled_status, 0u);
    EXPECT_STREQ(system().kvr_hostname, "");
    EXPECT_STREQ(system().kvr_domain_name, "");
    EXPECT_EQ(system().kvr_ip_address, 0u);

    // The new name is put at the publisher, and the call below makes the manager fetch it from
    // there. It goes on to the windows as a name message and to the shim as the friendly name,
    // once each.
    publisher_->name = "Studio-Left";
    server_->changes.clear();
    vek_manager_update_device_name_change(manager_, nullptr);
    EXPECT_EQ(server_->count(VEK_SERVER_MESSAGE_NAME), 1u);
    ASSERT_EQ(shim_.friendly_names.size(), 1u);
    EXPECT_EQ(shim_.friendly_names[0], "Studio-Left");
}

TEST_F(ManagerRequests, ThePublishersRequestsReachTheConfigurationAndTheDomainShim) {
    start_with(1);
    ASSERT_EQ(state(), VEK_RUNNING);
    // The context it was given.
    EXPECT_EQ(publisher_->context.env, loop_.env());
    EXPECT_EQ(publisher_->context.info.dynamic_config_flags, 0x006D);
    EXPECT_EQ(publisher_->context.manufacturer_queries, 1u);
    EXPECT_EQ(publisher_->context.preferences_folder, vek_manager_get_preferences_path());

    // A request that comes through the publisher is held to the same rules as one from a window.
    // The card runs, so the test uses the sample rate, which may be changed in place.
    vek_config next = current();
    next.sample_rate = 44100;
    vek_publisher_event event{VEK_PUBLISHER_CONFIG_REQUESTED};
    event.config = &next;
    publisher_->events(event);
    EXPECT_EQ(current().sample_rate, 44100u);

    const vek_domain_manager_address address{0x0708090A, 5000, "kvr.example.org", true};
    // A fresh event replaces the old one, so the pointer to the configuration above is not carried
    // into a report of another kind.
    event = vek_publisher_event{VEK_PUBLISHER_DOMAIN_MANAGER_ADDRESS};
    event.domain_manager = &address;
    publisher_->events(event);
    // The lowest byte of the address is its first part: 0x0708090A gives 0x0A, 0x09, 0x08, 0x07,
    // written 10.9.8.7. The port and the host name follow in the text the shim is given.
    EXPECT_EQ(shim_.server_addresses, (std::vector<std::string>{"10.9.8.7:5000 kvr.example.org"}));
}

TEST_F(ManagerRequests, APinRecordIsSavedAndLoadedWithTheConfiguration) {
    start_with(0);
    uint8_t record[44];
    for (size_t i = 0; i < sizeof record; ++i) {
        // The product is cut to one byte, so the last one is 43 * 7 = 301, less 256, which is 45.
        // The bytes are all different, begin with a zero and go above 127, so a record handled as
        // text or cut at a zero would not compare equal.
        record[i] = static_cast<uint8_t>(i * 7);
    }
    ASSERT_EQ(vek_manager_save_pin(manager_, 1, record, sizeof record), VEL_ERR_SUCCESS);

    // A second manager is made on the same folder. Nothing in memory passes from the first to the
    // second, so the record can have come only from the disk.
    vek_manager_delete(manager_);
    manager_ = nullptr;
    make();
    start();
    uint32_t locked = 0;
    const uint8_t* read = nullptr;
    uint32_t length = 0;
    vek_manager_load_pin(manager_, &locked, &read, &length);
    EXPECT_EQ(locked, 1u);
    ASSERT_EQ(length, sizeof record);
    EXPECT_EQ(std::memcmp(read, record, sizeof record), 0);

    // Unlocking is saved with no record, and that must remove the old one: the load afterwards
    // gives a null pointer and length 0, not the bytes of the earlier lock.
    ASSERT_EQ(vek_manager_save_pin(manager_, 0, nullptr, 0), VEL_ERR_SUCCESS);
    vek_manager_load_pin(manager_, &locked, &read, &length);
    EXPECT_EQ(locked, 0u);
    EXPECT_EQ(read, nullptr);
    EXPECT_EQ(length, 0u);
}

TEST_F(ManagerRequests, ALockChangeCountsOnceStoredAndTheNextShimStartsFromIt) {
    start_with(1);
    // The first shim is started from an empty store: unlocked and without a record. This is what
    // the last part of the test is compared with, where the second shim starts from the stored
    // lock.
    EXPECT_EQ(shim_.started_with.locked, 0u);
    EXPECT_EQ(shim_.started_with.pin_record, nullptr);
    uint8_t record[44];
    for (size_t i = 0; i < sizeof record; ++i) {
        record[i] = static_cast<uint8_t>(0x30 + i);
    }
    vek_domain_event lock;
    lock.kind = VEK_DOMAIN_EVENT_LOCK;
    lock.locked = 1;
    lock.pin_record = record;
    lock.pin_record_length = sizeof record;
    server_->changes.clear();
    // The answer to the shim stands for the save: success means that the lock and its record are
    // stored. Only then does the change count for the state, the running path, the windows and the
    // publisher.
    ASSERT_EQ(shim_.on_event(lock), VEL_ERR_SUCCESS);
    EXPECT_EQ(system().garvel_lock_status, 1u);
    // The running path takes the lock for what it launches again.
    ASSERT_FALSE(platform_->path_changes.empty());
    EXPECT_TRUE(platform_->path_changes.back().locked);
    EXPECT_EQ(server_->count(VEK_SERVER_MESSAGE_STATE), 1u);
    EXPECT_EQ(publisher_->lock_changes, 1);
    EXPECT_EQ(shim_.on_event(lock), VEL_ERR_SUCCESS);  // saved again, nobody told twice
    EXPECT_EQ(server_->count(VEK_SERVER_MESSAGE_STATE), 1u);

    // A store that refuses the change refuses it to the shim, and what was
    // stored stays, in memory as on disk.
    const std::string prefs = vek_manager_get_preferences_path();
    ASSERT_EQ(chmod(prefs.c_str(), 0777), 0);
    vek_domain_event unlock;
    unlock.kind = VEK_DOMAIN_EVENT_LOCK;
    unlock.locked = 0;
    // The error goes back to the shim, so it knows that the unlock did not take hold. The checks
    // below look for any trace of it: the state, the last change given to the path and the loaded
    // record must all still say locked.
    EXPECT_NE(shim_.on_event(unlock), VEL_ERR_SUCCESS);
    ASSERT_EQ(chmod(prefs.c_str(), 0700), 0);
    EXPECT_EQ(system().garvel_lock_status, 1u);
    EXPECT_TRUE(platform_->path_changes.back().locked);
    uint32_t locked = 0;
    const uint8_t* read = nullptr;
    uint32_t length = 0;
    vek_manager_load_pin(manager_, &locked, &read, &length);
    EXPECT_EQ(locked, 1u);
    ASSERT_EQ(length, sizeof record);

    // Off and on again: the new shim is handed the stored record.
    const vek_config off = with([](vek_config& c) { c.want_to_run = 0; });
    ASSERT_EQ(vek_manager_set_system_config(manager_, &off, kWindow), VEL_ERR_SUCCESS);
    const vek_config on = with([](vek_config& c) { c.want_to_run = 1; });
    ASSERT_EQ(vek_manager_set_system_config(manager_, &on, kWindow), VEL_ERR_SUCCESS);
    // Switching the card off and on makes a new shim, so 2 have been made by now. The second one
    // knows nothing of the first, which is why it must be handed the lock and the record at its
    // start.
    EXPECT_EQ(shim_.made, 2);
    EXPECT_EQ(shim_.started_with.locked, 1u);
    ASSERT_EQ(shim_.started_with.pin_record_length, sizeof record);
    EXPECT_EQ(std::memcmp(shim_.started_with.pin_record, record, sizeof record), 0);
}

TEST_F(ManagerRequests, ClearingTheDomainConfigurationResetsAndUpdates) {
    start_with(0);
    const vek_config next = with([](vek_config& c) {
        c.channel_count = 64;
        c.sample_rate = 96000;
    });
    ASSERT_EQ(vek_manager_set_system_config(manager_, &next, kWindow), VEL_ERR_SUCCESS);
    // The call returns nothing, so its effect is read from the platform and the configuration. The
    // card is off here, and still the update runs once and the defaults are saved.
    vek_manager_set_garvel_clear_config(manager_);
    EXPECT_EQ(platform_->count("stop ulka"), 1);
    EXPECT_EQ(platform_->count("update"), 1);
    EXPECT_EQ(current().channel_count, 8);
    EXPECT_EQ(current().sample_rate, 48000u);
    EXPECT_EQ(std::memcmp(current().interface.mac_address, kMacA, 6), 0);  // kept
    EXPECT_EQ(stored().channel_count, 8);
}

TEST_F(ManagerRequests, ARenameIsOneRelabelRequestToTheRoutingListener) {
    vek_test::UdpPeer listener;
    // The port has to be set before the manager is made, since it is built with the settings that
    // name this service. The listener is bound first so that there is a port to name.
    relabel_service_ = std::to_string(listener.port());
    start_with(0);
    const std::string before = vek_manager_get_device_name(manager_);
    ASSERT_EQ(vek_manager_set_device_name(manager_, "Studio-2"), VEL_ERR_SUCCESS);
    // The size counts the whole message: a head of 10 bytes, then the 8 letters of the name and
    // its closing zero byte, which makes 19, or 00 13.
    EXPECT_EQ(listener.receive(), vek_test::hex({
                                      "28 0C  // version 2.8.12",
                                      "00 13  // size: the head and the label with its NUL",
                                      "00 00  // sequence number",
                                      "10 01  // relabel",
                                      "00 00  // status",
                                      "53 74 75 64 69 6F 2D 32 00  // \"Studio-2\"",
                                  }));
    EXPECT_EQ(vek_manager_get_device_name(manager_), before);  // until the network says so

    ASSERT_EQ(vek_manager_set_device_name(manager_, nullptr), VEL_ERR_SUCCESS);
    // Null and the empty string send the same message: the head and a lone zero byte, 10 + 1 = 11,
    // or 00 0B. Neither is refused as a missing name.
    EXPECT_EQ(listener.receive(), vek_test::hex("28 0C 00 0B 00 00 10 01 00 00 00"));
    ASSERT_EQ(vek_manager_set_device_name(manager_, ""), VEL_ERR_SUCCESS);
    EXPECT_EQ(listener.receive(), vek_test::hex("28 0C 00 0B 00 00 10 01 00 00 00"));

    // A dot and a name of 32 letters are both refused before anything is sent. The wait at the end
    // gives a wrongly sent message time to arrive, so that its absence means something.
    EXPECT_EQ(vek_manager_set_device_name(manager_, "a.b"), VEL_ERR_INVALIDPARAMETER);
    EXPECT_EQ(vek_manager_set_device_name(manager_, std::string(32, 'n').c_str()),
              VEL_ERR_INVALIDPARAMETER);
    EXPECT_TRUE(listener.wait(vel_utime{0, 100000}).empty());
}

TEST_F(ManagerRequests, ARenameThatCannotBeSentIsAFault) {
    // No port can be found for this service name, so the request cannot leave. The device name
    // itself is a valid one, and the answer therefore differs from the INVALIDPARAMETER that a bad
    // name gets.
    relabel_service_ = "no-such-service";
    start_with(0);
    EXPECT_EQ(vek_manager_set_device_name(manager_, "Studio"), VEL_ERR_FAULT);
}

TEST_F(ManagerRequests, TheMonitoringTickSamplesAndPublishesWhileRunning) {
    store(config_on(kMacA, 1));
    vek_manager_config s = settings();
    // Monitoring is part of the settings a manager is made with and has to be set before make().
    // That is why this test stores, makes and starts by hand rather than through start_with().
    s.monitoring = 1;
    make(s);
    start();
    // The tick comes from a timer, so the loop has to run for it. The wait ends with the first
    // sending and gives up after 2.5 seconds. At least one sample must have been taken by then, as
    // the samples are what is published.
    ASSERT_TRUE(run_until([&] { return publisher_->monitoring_sends > 0; }, 2500ms));
    EXPECT_GE(platform_->count("stats"), 1);
}

// --- Settings not saved, and a stored configuration that could not be read -------------
//
// A preferences folder writable by others is refused by reads and saves alike
// (ACCES), which is no refusal of the document: made so before the start,
// the read there fails and the manager holds the defaults; made the
// service's own again, the document reads.
class ManagerUnreadStore : public ManagerRequests {
  protected:
    // The text of the document as it lies on disk, read without the manager. Comparing it before
    // and after shows that a refused change wrote nothing at all, not even the same settings in
    // another form.
    static std::string document() {
        return vek_test::read_file(std::string(vek_manager_get_preferences_path()) +
                                   "/com.velmorin.pelix.vek.json");
    }
    // 16 channels at 96 kHz, latency Low, on eth0, off unless wanted on.
    static vek_config stored_config(uint32_t want = 0) {
        vek_config c = config_on(kMacA, want);
        c.channel_count = 16;
        c.sample_rate = 96000;
        vek_config_set_latency(&c, "Low");
        return c;
    }
    // A new manager started while the stored configuration cannot be read;
    // it stays so until the folder is the service's own again.
    void start_unread() {
        // The old manager goes first, while the folder is still in order, and the mode changes
        // between the two. Only the new manager's read then meets the refusal. The document must
        // be stored before this is called, since a save is refused afterwards too.
        vek_manager_delete(manager_);
        manager_ = nullptr;
        folder_mode(0777);
        make();
        start();
    }
    // The pointer leads into the configuration the manager holds, so its bytes can change with the
    // next request. A test that wants to compare an earlier value has to copy it first.
    const uint8_t* uuid() {
        return vek_garvel_config_get_uuid(vek_manager_get_garvel_config(manager_));
    }
};

// The windows showed the defaults, the card off: a request's want-to-run
// goes over the stored one whatever else it changes, even where it equals
// the defaults, so a card stored on is never switched on by a request that
// did not ask for it.
TEST_F(ManagerUnreadStore, AChangeGoesOverTheStoredConfigurationReadAgain) {
    struct Case {
        const char* what;
        uint32_t stored_on;
        void (*change)(vek_config&);  // of what the window saw: the defaults
        void (*expect)(vek_config&);  // of the stored configuration
    } cases[] = {
        {"the channel count", 0, [](vek_config& c) { c.channel_count = 64; },
         [](vek_config& c) { c.channel_count = 64; }},
        {"the latency", 0, [](vek_config& c) { vek_config_set_latency(&c, "Medium"); },
         [](vek_config& c) { vek_config_set_latency(&c, "Medium"); }},
        {"switched on: the card runs on the stored interface", 0,
         [](vek_config& c) { c.want_to_run = 1; }, [](vek_config& c) { c.want_to_run = 1; }},
        {"a channel count the stored rate cannot carry is normalised", 0,
         [](vek_config& c) { c.channel_count = 256; },
         [](vek_config& c) { c.channel_count = 128; }},
        {"the channel count over a card stored on: it is stored off", 1,
         [](vek_config& c) { c.channel_count = 64; },
         [](vek_config& c) {
             c.channel_count = 64;
             c.want_to_run = 0;
         }},
        {"the defaults shown, over a card stored on: it is stored off", 1, [](vek_config&) {},
         [](vek_config& c) { c.want_to_run = 0; }},
        {"the defaults shown, over a card stored off: the stored one is told", 0,
         [](vek_config&) {}, [](vek_config&) {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        store(stored_config(c.stored_on));
        start_unread();
        folder_mode(0700);
        // Already set before any request: a document that could not be read counts as settings not
        // saved, as what the manager holds is not what the disk has.
        ASSERT_EQ(system().settings_not_saved, 1u);
        ASSERT_EQ(current().channel_count, 8);  // the defaults
        // The request is what a window would send: the defaults with one change. With 64 channels
        // it carries 48000 and High, yet the result must be 64 at 96000 and Low. Only the fields
        // that differ from the defaults count as asked for, and the rest comes from the document.
        const vek_config next = with(c.change);
        server_->changes.clear();
        ASSERT_EQ(vek_manager_set_system_config(manager_, &next, kWindow), VEL_ERR_SUCCESS);
        // Built from the stored configuration and not from the request, so each row says only how
        // the two are joined. In the row with 256 channels the stored 96000 decides the limit, and
        // 128 is kept.
        vek_config expected = stored_config(c.stored_on);
        c.expect(expected);
        EXPECT_EQ(vek_config_compare(&current(), &expected), 0) << "changed fields";
        const vek_config saved = stored();
        EXPECT_EQ(vek_config_compare(&saved, &expected), 0) << "saved";
        EXPECT_EQ(system().settings_not_saved, 0u);
        EXPECT_GE(server_->count(VEK_SERVER_MESSAGE_STATE), 1u) << "the windows were told";
        // The card runs only in the row that asked for it. Where the stored switch was on and the
        // window showed it off, it ends in READY, with no start made in between.
        EXPECT_EQ(state(), expected.want_to_run != 0 ? VEK_RUNNING : VEK_READY);
        EXPECT_EQ(platform_->count("start"), expected.want_to_run != 0 ? 1 : 0);
    }
}

// Asked for the defaults, the service sets them over what is stored, not
// over the defaults a failed read left (equal to them, so nothing would be
// done and the answer say done): refused while it cannot be read, saved once
// it can.
TEST_F(ManagerUnreadStore, TheDefaultsAskedForGoOverTheStoredConfiguration) {
    store(stored_config());
    const std::string before = document();
    start_unread();
    // The defaults are what the manager holds already, so comparing with memory would find nothing
    // to do. The request has to be measured against the document, and while that cannot be read it
    // is refused.
    EXPECT_NE(vek_manager_set_system_config(manager_, nullptr, kWindow), VEL_ERR_SUCCESS);
    EXPECT_EQ(system().settings_not_saved, 1u);
    folder_mode(0700);
    EXPECT_EQ(document(), before);

    ASSERT_EQ(vek_manager_set_system_config(manager_, nullptr, kWindow), VEL_ERR_SUCCESS);
    EXPECT_EQ(system().settings_not_saved, 0u);
    const vek_config saved = stored();
    EXPECT_EQ(vek_config_compare(&saved, &current()), 0) << "saved";
    const vek_config was = stored_config();
    // Equality with memory alone would also hold if the stored configuration had been taken over.
    // The difference from the old one shows that the defaults were really written.
    EXPECT_NE(vek_config_compare(&saved, &was), 0) << "the defaults, not what was stored";
}

TEST_F(ManagerUnreadStore, WhileItCannotBeReadEveryChangeIsRefusedBeforeItHolds) {
    uint8_t record[44];
    for (size_t i = 0; i < sizeof record; ++i) {
        record[i] = static_cast<uint8_t>(i + 1);
    }
    // The document is stored with a record, so the lock in it is on. The last part of the test
    // looks for both, to show that a change of another kind does not lose them.
    store(stored_config(), record, sizeof record);
    const std::string before = document();
    start_unread();
    EXPECT_EQ(system().settings_not_saved, 1u);
    // A store that cannot be read is reported through settings_not_saved alone, not as a system
    // error.
    EXPECT_EQ(system().system_error, 0u);

    const vek_config on = with([](vek_config& c) {
        c.channel_count = 64;
        c.want_to_run = 1;
    });
    const vel_error_t refused = vek_manager_set_system_config(manager_, &on, kWindow);
    EXPECT_EQ(vekp_status_from_vel_error(refused), VEKP_STATUS_SYSTEM_ERROR)
        << vel_error_get_name(refused);
    // Equal to what the windows see, it would otherwise be answered as done.
    const vek_config shown = current();
    const vel_error_t equal = vek_manager_set_system_config(manager_, &shown, kWindow);
    EXPECT_EQ(vekp_status_from_vel_error(equal), VEKP_STATUS_SYSTEM_ERROR)
        << vel_error_get_name(equal);
    EXPECT_EQ(current().channel_count, 8);
    EXPECT_EQ(state(), VEK_READY);
    EXPECT_EQ(platform_->count("start"), 0);
    // A lock change is held to the same rule: saving it would write a document around settings
    // that were never read. The clear of the domain configuration next gives no answer, so the
    // missing update shows that it stopped.
    EXPECT_NE(vek_manager_save_pin(manager_, 0, nullptr, 0), VEL_ERR_SUCCESS);
    vek_manager_set_garvel_clear_config(manager_);
    EXPECT_EQ(platform_->count("update"), 0);
    // Clearing the errors succeeds but leaves the flag, since it describes the store and not an
    // event that a user can dismiss.
    EXPECT_EQ(vek_manager_clear_system_error(manager_, kWindow), VEL_ERR_SUCCESS);
    EXPECT_EQ(system().settings_not_saved, 1u);
    folder_mode(0700);
    EXPECT_EQ(document(), before);

    // Readable again, the lock is the stored one until the change.
    uint32_t locked = 0;
    const uint8_t* read = nullptr;
    uint32_t length = 0;
    // The folder is readable again, but that alone brings nothing back: the manager still has no
    // record here. It reads the document again when the next change is asked for.
    vek_manager_load_pin(manager_, &locked, &read, &length);
    EXPECT_EQ(length, 0u) << "unread: locked without a record";
    const vek_config change = with([](vek_config& c) { c.channel_count = 64; });
    ASSERT_EQ(vek_manager_set_system_config(manager_, &change, kWindow), VEL_ERR_SUCCESS);
    vek_manager_load_pin(manager_, &locked, &read, &length);
    EXPECT_EQ(locked, 1u);
    ASSERT_EQ(length, sizeof record);
    EXPECT_EQ(std::memcmp(read, record, sizeof record), 0);
    // The call writes the document's own lock into locked, so the check below speaks of the disk,
    // where the one above spoke of memory.
    EXPECT_EQ(stored(&locked).channel_count, 64);
    EXPECT_EQ(locked, 1u);
}

TEST_F(ManagerUnreadStore, TheDomainUuidIsTheDocumentsWhereItHoldsOne) {
    struct Case {
        const char* what;
        bool stored;  // the document holds kStoredUuid
        bool drawn;   // the device drew one while the document was unread
    } cases[] = {
        {"stored", true, false},
        {"stored, one drawn", true, true},
        {"none stored, one drawn", false, true},
        {"none at all", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        store(stored_config());
        // store() puts an identifier into the document, so the rows that want none take it out
        // again and write the document back. This has to happen before start_unread(), while the
        // folder still accepts a save.
        if (!c.stored) {
            std::unique_ptr<vek_prefs_domain> domain;
            ASSERT_EQ(vek_prefs_domain::synchronize(VEK_PREFS_DOMAIN, nullptr, &domain),
                      VEL_ERR_SUCCESS);
            domain->remove("garvelUuid");
            ASSERT_EQ(domain->write(nullptr), VEL_ERR_SUCCESS);
        }
        start_unread();
        folder_mode(0700);
        uint8_t drawn[16] = {};
        if (c.drawn) {
            // An answer of 1 means that an identifier was drawn: the manager had none, as the one
            // in the document could not be read. The bytes are copied, because the change below
            // may replace them.
            ASSERT_EQ(vek_manager_init_uuid_if_unset(manager_), 1);
            std::memcpy(drawn, uuid(), sizeof drawn);
        }
        const vek_config next = with([](vek_config& n) { n.channel_count = 64; });
        // This change makes the manager read the document again, and there the two identifiers
        // meet. A stored one wins over the drawn one, and a drawn one stays where the document has
        // none. With neither, the device still has one set after the change.
        ASSERT_EQ(vek_manager_set_system_config(manager_, &next, kWindow), VEL_ERR_SUCCESS);
        if (c.stored) {
            EXPECT_EQ(std::memcmp(uuid(), kStoredUuid, 16), 0);
        } else if (c.drawn) {
            EXPECT_EQ(std::memcmp(uuid(), drawn, 16), 0);
        } else {
            EXPECT_EQ(vek_garvel_config_uuid_is_unset(vek_manager_get_garvel_config(manager_)), 0);
        }
    }
}

TEST_F(ManagerUnreadStore, AFailedSaveIsShownUntilASaveSucceedsWhateverClearsTheErrors) {
    store(config_on(kMacA, 0));
    // The value serves as the setting and as the expected flag. With saving on, a failed save
    // shows as 1. With saving off nothing is written, so a folder that refuses saves leaves the
    // flag at 0.
    for (const uint32_t save : {1u, 0u}) {
        SCOPED_TRACE(save != 0 ? "saved settings" : "--save=false");
        vek_manager_delete(manager_);
        manager_ = nullptr;
        vek_manager_config s = settings();
        s.save_settings = save;
        make(s);
        start();
        EXPECT_EQ(system().settings_not_saved, 0u);
        // The mode changes after the start, so the read succeeded and only the save of the next
        // request fails. This keeps the case apart from that of a document that could not be read.
        folder_mode(0777);
        const vek_config on = config_on(kMacA, 1);
        ASSERT_EQ(vek_manager_set_system_config(manager_, &on, kWindow), VEL_ERR_SUCCESS);
        ASSERT_EQ(state(), VEK_RUNNING);  // its entry cleared the errors
        EXPECT_EQ(system().settings_not_saved, save);
        EXPECT_EQ(vek_manager_clear_system_error(manager_, kWindow), VEL_ERR_SUCCESS);
        EXPECT_EQ(system().settings_not_saved, save);
        folder_mode(0700);
        // A different rate, so that the request is a real change and brings a save of its own.
        // With the folder in order again, that save is what takes the flag back to 0.
        const vek_config next = with([](vek_config& c) { c.sample_rate = 96000; });
        ASSERT_EQ(vek_manager_set_system_config(manager_, &next, kWindow), VEL_ERR_SUCCESS);
        EXPECT_EQ(system().settings_not_saved, 0u);
    }
}

}  // namespace
