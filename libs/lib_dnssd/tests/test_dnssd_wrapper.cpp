// The wrapper against the fake daemon: handles, service queries and their
// batches, deletes inside callbacks, record queries, the blocking wait and
// the post-processing queue.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <vector>

#include "dnssd_test_env.h"
#include "libs/lib_dnssd/px_dnssd.h"

namespace {

using namespace dnssd_test;

// Both daemon queries of a service query, SRV and TXT, use this one name. The fake tells them
// apart by record type when a test injects an answer.
constexpr const char* kService = "Node._pelix-vrc._udp.local";

// What a query's callback saw, and what it does when called.
struct Seen {
    // Gets one entry per callback, so its size is the number of calls and each value is the event
    // mask of that call.
    std::vector<uint32_t> flags;
    // Left empty, the callback only records. Tests set it to delete or release things while the
    // wrapper is still inside the callback.
    std::function<void(px_dnssd_query*)> action;
};

void on_query(px_dnssd_query* query, void* context, uint32_t flags) {
    auto* seen = static_cast<Seen*>(context);
    // Recorded before the action runs, because the action may delete the query or release its
    // handle. The Seen object belongs to the fixture and outlives both.
    seen->flags.push_back(flags);
    if (seen->action) {
        seen->action(query);
    }
}

// Owns the handle and the query of a test and checks after each one that every daemon reference
// was given back. A test whose query or handle is already gone must set the pointer to null, or
// the destructor would free it a second time.
class DnssdWrapper : public DnssdTest {
  protected:
    ~DnssdWrapper() override {
        // The query goes before the handle it was made on. The reference count is read last, when
        // nothing of the test should be open any more.
        px_dnssd_query_delete(query_);
        px_dnssd_release(handle_);
        EXPECT_EQ(fake_.open_references(), 0u);
    }

    // Sharing depends on the daemon version, so the fake's version is raised before the handle is
    // made. A failed ASSERT in this or the other helpers leaves only the helper, and the test
    // itself goes on.
    void make_handle(bool shared) {
        if (shared) {
            fake_.set_version(PX_DNSSD_SHARED_CONNECTION_VERSION);
        }
        ASSERT_EQ(px_dnssd_new_with_size(loop_.env(), &handle_, shared ? 1 : 0, 0), 0);
    }
    // Opens two daemon queries, one for SRV and one for TXT, so an unshared query accounts for two
    // open references and a shared one for three with its connection.
    void start_query() {
        query_ = px_dnssd_query_service(handle_, kService, on_query, &seen_);
        ASSERT_NE(query_, nullptr);
    }
    bool run_until_called(size_t n) {
        // Waits for at least n calls, so it cannot show that there were no more. Tests that need
        // an exact number drain the loop afterwards and compare the size.
        return loop_.run_until([&] { return seen_.flags.size() >= n; });
    }
    // Runs the loop until nothing is left to read.
    void drain() {
        // The condition is never true, so the 50 ms limit ends the wait. This gives unwanted extra
        // callbacks time to show up before a test counts them.
        loop_.run_until([] { return false; }, std::chrono::milliseconds(50));
    }
    void srv(const Bytes& data, uint32_t interface, uint32_t flags) {
        // The fake returns how many open queries took the answer. Exactly one is expected, and it
        // would be 0 once the query is closed.
        ASSERT_EQ(fake_.answer(kService, PX_DNS_TYPE_SRV, answer(data, interface, flags)), 1u);
    }

    px_dnssd* handle_ = nullptr;
    px_dnssd_query* query_ = nullptr;
    Seen seen_;
};

TEST_F(DnssdWrapper, AnOldDaemonGivesAnUnsharedHandleAndANotice) {
    // One below the lowest version that can share. Creation still succeeds, and the handle ends up
    // with neither a connection nor the share flag.
    fake_.set_version(PX_DNSSD_SHARED_CONNECTION_VERSION - 1);
    ASSERT_EQ(px_dnssd_new_with_size(loop_.env(), &handle_, 1, 0), 0);
    EXPECT_EQ(handle_->connection, nullptr);
    EXPECT_EQ(handle_->flags, 0u);
    EXPECT_TRUE(log_.has(VEL_LOGLEVEL_NOTICE,
                         "dnssd_init_shared: shared mode not supported - initialising as "
                         "non-shared mDNS connection"));
    EXPECT_EQ(fake_.count_calls(Fake::Call::CREATE_CONNECTION), 0u);
    // An unshared handle has no connection to stop, and that counts as success.
    EXPECT_EQ(px_dnssd_stop_processing(handle_), VEL_ERR_SUCCESS);
}

TEST_F(DnssdWrapper, ASharedHandleHoldsOneConnectionUntilStopped) {
    make_handle(true);
    ASSERT_NE(handle_->connection, nullptr);
    EXPECT_EQ(handle_->flags, PX_DNSSD_FLAG_SHARE_CONNECTION);
    start_query();
    for (const Fake::Made& m : fake_.calls()) {
        if (m.call == Fake::Call::QUERY_RECORD) {
            EXPECT_TRUE(m.shared);
            // Each of the two queries carries the share flag because it rides on the handle's
            // connection instead of opening its own.
            EXPECT_EQ(m.flags, PX_DNSSD_FLAG_SHARE_CONNECTION | PX_DNSSD_FLAG_LONG_LIVED_QUERY);
            EXPECT_EQ(m.interface, 0u);
        }
    }
    EXPECT_EQ(fake_.open_references(), 3u);  // the connection and two queries on it
    EXPECT_EQ(px_dnssd_stop_processing(handle_), VEL_ERR_SUCCESS);
    // The connection is cleared on the handle, which lets the second stop below succeed with only
    // a warning. The fixture still deletes the query later, and that must not give its references
    // back again.
    EXPECT_EQ(handle_->connection, nullptr);
    EXPECT_EQ(fake_.open_references(), 0u);  // what rode on it went with it
    EXPECT_EQ(px_dnssd_stop_processing(handle_), VEL_ERR_SUCCESS);
    EXPECT_TRUE(log_.has(VEL_LOGLEVEL_WARNING, "px_dnssd_stop_processing: null SD ref for handle"));
    EXPECT_EQ(px_dnssd_stop_processing(nullptr), VEL_ERR_INVALIDPARAMETER);
}

// Fails creation at three successive points: reading the version, opening the connection, and
// joining the event loop. After the first and the last the handle pointer is checked to be null.
TEST_F(DnssdWrapper, HandleCreationFailuresLeaveNothing) {
    fake_.refuse(Fake::Call::GET_PROPERTY, PX_DNSSD_ERR_UNKNOWN);
    EXPECT_EQ(px_dnssd_new_with_size(loop_.env(), &handle_, 1, 0), PX_DNSSD_ERR_DAEMON);
    EXPECT_EQ(handle_, nullptr);
    EXPECT_TRUE(log_.has(VEL_LOGLEVEL_ERROR, "dnssd_init_shared: failed to get DNS-SD version"));
    // A refusal stays in force until it is replaced by the no-error code, so each one is lifted
    // before the next step is tried.
    fake_.refuse(Fake::Call::GET_PROPERTY, PX_DNSSD_NO_ERROR);
    fake_.set_version(PX_DNSSD_SHARED_CONNECTION_VERSION);
    fake_.refuse(Fake::Call::CREATE_CONNECTION, PX_DNSSD_ERR_NO_MEMORY);
    EXPECT_EQ(px_dnssd_new_with_size(loop_.env(), &handle_, 1, 0), PX_DNSSD_ERR_DAEMON);
    fake_.refuse(Fake::Call::CREATE_CONNECTION, PX_DNSSD_NO_ERROR);
    // An environment without an event loop. A shared handle fails on it at creation, while an
    // unshared one can still be made and fails only when a query is started.
    vel_env no_loop{};
    EXPECT_EQ(px_dnssd_new_with_size(&no_loop, &handle_, 1, 0), PX_DNSSD_ERR_ALLOC);
    EXPECT_EQ(handle_, nullptr);
    // Also covers the last case, where the daemon accepted the connection before the loop could
    // not be joined: the connection has to be closed again.
    EXPECT_EQ(fake_.open_references(), 0u);
}

TEST_F(DnssdWrapper, DomainDefaultsToLocal) {
    make_handle(false);
    // Two readers differ when no domain is set: this one falls back to "local", the other returns
    // the stored value, which is null.
    EXPECT_STREQ(px_dnssd_domain_name(handle_), "local");
    EXPECT_EQ(px_dnssd_set_domain(handle_, "example."), VEL_ERR_SUCCESS);
    EXPECT_STREQ(px_dnssd_domain(handle_), "example.");
    // Null clears the stored domain.
    EXPECT_EQ(px_dnssd_set_domain(handle_, nullptr), VEL_ERR_SUCCESS);
    EXPECT_EQ(px_dnssd_domain(handle_), nullptr);
}

// Runs each test below twice, with the parameter deciding whether the handle is shared. Unshared,
// SRV and TXT have a reference each; shared, their answers come over one connection.
class DnssdBothModes : public DnssdWrapper, public ::testing::WithParamInterface<bool> {};

TEST_P(DnssdBothModes, AnSrvRecordSeenOnTwoInterfacesGoesWithItsLastOne) {
    make_handle(GetParam());
    start_query();
    srv(kSrvVek, 31, kAdd);
    ASSERT_TRUE(run_until_called(1));
    // The in-callback bit is set next to the event bits, so comparisons on the whole mask have to
    // include it.
    EXPECT_EQ(seen_.flags.back(), PX_DNSSD_QUERY_SRV_ADDED | PX_DNSSD_QUERY_IN_CALLBACK);
    // Indices past 30 stay apart from one another.
    srv(kSrvVek, 40, kAdd);
    drain();
    px_dnssd_rdata_list* list = px_dnssd_query_results_srv(query_);
    // The same data from interface 40 joins the existing record, so the list keeps one record with
    // two interfaces.
    ASSERT_EQ(px_dnssd_rdata_list_count(list), 1u);
    px_dnssd_rdata* record = px_dnssd_rdata_list_get(list, 0);
    EXPECT_TRUE(px_dnssd_rdata_on_intf(record, 31));
    EXPECT_TRUE(px_dnssd_rdata_on_intf(record, 40));
    EXPECT_EQ(px_dnssd_srv_port(record), 4440);
    EXPECT_EQ(seen_.flags.size(), 1u) << "a second interface is no new record";

    // Flags without the add bit mean removal. Interface 31 leaves the record, which stays because
    // 40 still has it, and the callback is not called.
    srv(kSrvVek, 31, 0);
    drain();
    ASSERT_EQ(px_dnssd_rdata_list_count(list), 1u);
    EXPECT_FALSE(px_dnssd_rdata_on_intf(px_dnssd_rdata_list_get(list, 0), 31));
    EXPECT_TRUE(px_dnssd_rdata_on_intf(px_dnssd_rdata_list_get(list, 0), 40));
    EXPECT_EQ(seen_.flags.size(), 1u);
    // This takes the last interface away, so the record itself goes and the callback reports it.
    srv(kSrvVek, 40, 0);
    ASSERT_TRUE(run_until_called(2));
    EXPECT_EQ(seen_.flags.back(), PX_DNSSD_QUERY_SRV_REMOVED | PX_DNSSD_QUERY_IN_CALLBACK);
    EXPECT_EQ(px_dnssd_rdata_list_count(list), 0u);
    EXPECT_TRUE(log_.has(VEL_LOGLEVEL_DEBUG, "seen this SRV record on other interface"));
}

TEST_P(DnssdBothModes, ABatchCallsTheCallbackOnceWithAllItsEvents) {
    make_handle(GetParam());
    start_query();
    // The more flag holds the callback back. Two adds and a removal pile up, and the third answer,
    // which lacks the flag, ends the batch.
    srv(kSrvVek, 4, kAdd | kMore);
    srv(kSrvAlt, 4, kAdd | kMore);
    srv(kSrvVek, 4, 0);
    ASSERT_TRUE(run_until_called(1));
    drain();
    ASSERT_EQ(seen_.flags.size(), 1u);
    // The mask gathers what happened, not the net change: added and removed are both set, though
    // only the second record is left in the list.
    EXPECT_EQ(seen_.flags[0],
              PX_DNSSD_QUERY_SRV_ADDED | PX_DNSSD_QUERY_SRV_REMOVED | PX_DNSSD_QUERY_IN_CALLBACK);
    EXPECT_EQ(px_dnssd_rdata_list_count(px_dnssd_query_results_srv(query_)), 1u);
}

TEST_P(DnssdBothModes, AQueryDeletedInItsOwnCallbackIsFreedOnceAfterIt) {
    make_handle(GetParam());
    start_query();
    seen_.action = [&](px_dnssd_query* q) {
        // Inside its own callback a delete only marks the query. The memory is given up after the
        // callback returns, so the pointer stays readable here.
        px_dnssd_query_delete(q);
        // Still readable until the callback returns.
        EXPECT_STREQ(px_dnssd_query_name(q), kService);
        EXPECT_NE(q->flags & PX_DNSSD_QUERY_DELETE_PENDING, 0u);
        // Stops the fixture from deleting the query again.
        query_ = nullptr;
    };
    srv(kSrvVek, 4, kAdd);
    ASSERT_TRUE(run_until_called(1));
    drain();
    // Both daemon queries are closed, not just the one whose answer led to the callback, so the
    // next answer finds no taker.
    EXPECT_EQ(fake_.open_queries(kService, PX_DNS_TYPE_SRV), 0u);
    EXPECT_EQ(fake_.open_queries(kService, PX_DNS_TYPE_TXT), 0u);
    EXPECT_EQ(fake_.answer(kService, PX_DNS_TYPE_SRV, answer(kSrvAlt, 4, kAdd)), 0u);
    EXPECT_EQ(seen_.flags.size(), 1u);
}

TEST_P(DnssdBothModes, DiscoveryMayEndEverythingFromInsideItsCallback) {
    make_handle(GetParam());
    start_query();
    seen_.action = [&](px_dnssd_query* q) {
        px_dnssd_query_delete(q);
        // Stopping comes after the delete and before the release. For a shared handle it closes
        // the connection while the wrapper is still handling an answer from it.
        px_dnssd_stop_processing(handle_);
        px_dnssd_release(handle_);
        query_ = nullptr;
        handle_ = nullptr;
    };
    // Both answers are queued before the loop runs, so there may be unread data when the callback
    // tears everything down. None of it may lead to a second call.
    srv(kSrvVek, 4, kAdd | kMore);
    ASSERT_EQ(fake_.answer(kService, PX_DNS_TYPE_TXT, answer(kTxt, 4, kAdd)), 1u);
    ASSERT_TRUE(run_until_called(1));
    drain();
    EXPECT_EQ(seen_.flags.size(), 1u);
    EXPECT_EQ(fake_.open_references(), 0u);
}

TEST_P(DnssdBothModes, ShortSrvAnswersAreDroppedUnread) {
    make_handle(GetParam());
    start_query();
    srv(hex("0000 0000 1158") /* fixed fields, no target */, 4, kAdd);
    // A good answer follows the short one, so the wait below has something to end on and shows
    // that the query keeps working after a drop.
    srv(kSrvVek, 4, kAdd);
    ASSERT_TRUE(run_until_called(1));
    EXPECT_EQ(px_dnssd_rdata_list_count(px_dnssd_query_results_srv(query_)), 1u);
    EXPECT_TRUE(log_.has(VEL_LOGLEVEL_ERROR, "dropped SRV record of 6 bytes"));
}

INSTANTIATE_TEST_SUITE_P(Modes, DnssdBothModes, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             // The name becomes the last part of the test name, as in
                             // Modes/DnssdBothModes.ShortSrvAnswersAreDroppedUnread/Shared.
                             return info.param ? "Shared" : "Unshared";
                         });

TEST_F(DnssdWrapper, ASharedBatchCallsAQueryOnceForBothItsRecordTypes) {
    make_handle(true);
    start_query();
    // On a shared connection the more flag spans record types: the SRV answer announces more, and
    // the TXT answer without the flag closes the batch for both.
    srv(kSrvVek, 4, kAdd | kMore);
    ASSERT_EQ(fake_.answer(kService, PX_DNS_TYPE_TXT, answer(kTxt, 4, kAdd)), 1u);
    ASSERT_TRUE(run_until_called(1));
    drain();
    ASSERT_EQ(seen_.flags.size(), 1u);
    EXPECT_EQ(seen_.flags[0],
              PX_DNSSD_QUERY_SRV_ADDED | PX_DNSSD_QUERY_TXT_ADDED | PX_DNSSD_QUERY_IN_CALLBACK);
    EXPECT_EQ(px_dnssd_rdata_list_count(px_dnssd_query_results_txt(query_)), 1u);
}

TEST_F(DnssdWrapper, AnOperationWhoseProcessingFailsIsReleasedAlone) {
    make_handle(false);
    start_query();
    // The refusal is set before the answer, so it hits the first attempt to read from the SRV
    // reference.
    fake_.refuse(Fake::Call::PROCESS_RESULT, PX_DNSSD_ERR_SERVICE_NOT_RUNNING);
    srv(kSrvVek, 4, kAdd);
    ASSERT_TRUE(loop_.run_until([&] { return log_.has("px_dns_sd_process_result failed"); }));
    EXPECT_EQ(fake_.open_queries(kService, PX_DNS_TYPE_SRV), 0u);
    // The handle is cleared along with the release, so deleting the query later does not release
    // it twice.
    EXPECT_EQ(query_->srv.handle, nullptr);
    fake_.refuse(Fake::Call::PROCESS_RESULT, PX_DNSSD_NO_ERROR);
    // Without sharing, TXT has a reference of its own and goes on working once the refusal is
    // lifted.
    ASSERT_EQ(fake_.answer(kService, PX_DNS_TYPE_TXT, answer(kTxt, 4, kAdd)), 1u);
    ASSERT_TRUE(run_until_called(1));
    // The event mask strips the in-callback bit, leaving just the TXT event.
    EXPECT_EQ(seen_.flags[0] & PX_DNSSD_QUERY_EVENTS, PX_DNSSD_QUERY_TXT_ADDED);
}

TEST_F(DnssdWrapper, ASharedConnectionWhoseProcessingFailsIsGivenUp) {
    make_handle(true);
    start_query();
    fake_.refuse(Fake::Call::PROCESS_RESULT, PX_DNSSD_ERR_SERVICE_NOT_RUNNING);
    srv(kSrvVek, 4, kAdd);
    // All queries depend on the one connection, so a failure to read it costs the whole
    // connection, unlike the unshared case above. The handle also loses its share flag.
    ASSERT_TRUE(loop_.run_until([&] { return handle_->connection == nullptr; }));
    EXPECT_EQ(handle_->flags, 0u);
    EXPECT_EQ(fake_.open_references(), 0u);
    // The query's references went with the connection: deleting it later
    // gives nothing back twice (the fixture checks).
}

TEST_F(DnssdWrapper, StartFailuresLeaveNoQueryBehind) {
    make_handle(false);
    EXPECT_EQ(px_dnssd_query_service(handle_, "", on_query, &seen_), nullptr);
    EXPECT_EQ(px_dnssd_query_service(handle_, nullptr, on_query, &seen_), nullptr);
    EXPECT_TRUE(log_.has(VEL_LOGLEVEL_ERROR, "px_dnssd_query_service: empty service name"));
    fake_.refuse(Fake::Call::QUERY_RECORD, PX_DNSSD_ERR_NO_MEMORY);
    EXPECT_EQ(px_dnssd_query_service(handle_, kService, on_query, &seen_), nullptr);
    // The logged number is the daemon's no-memory code set just above.
    EXPECT_TRUE(log_.has("failed to create query: -65539"));
    EXPECT_EQ(fake_.open_references(), 0u);
    fake_.refuse(Fake::Call::QUERY_RECORD, PX_DNSSD_NO_ERROR);
    vel_env no_loop{};
    px_dnssd* loopless = nullptr;
    // Making an unshared handle needs no event loop. Only the query does, to watch its references.
    ASSERT_EQ(px_dnssd_new_with_size(&no_loop, &loopless, 0, 0), 0);
    EXPECT_EQ(px_dnssd_query_service(loopless, kService, on_query, &seen_), nullptr);
    EXPECT_TRUE(log_.has("failed to add service as event"));
    // The daemon had already accepted a query when the loop refused the event, so that reference
    // has to be given back on the failure path.
    EXPECT_EQ(fake_.open_references(), 0u);
    // This handle is a local one that the fixture does not know about.
    px_dnssd_release(loopless);
}

TEST_F(DnssdWrapper, RetryMakesBothDaemonQueriesAgain) {
    make_handle(false);
    start_query();
    srv(kSrvVek, 4, kAdd);
    ASSERT_TRUE(run_until_called(1));
    // Forgets the two queries made at the start, so the count below holds only those of the retry.
    fake_.clear_calls();
    EXPECT_EQ(px_dnssd_query_retry(query_), 0);
    EXPECT_EQ(fake_.count_calls(Fake::Call::QUERY_RECORD), 2u);
    // Two and not four: the retry releases the old references. Results found earlier stay in the
    // list.
    EXPECT_EQ(fake_.open_references(), 2u);
    EXPECT_EQ(px_dnssd_rdata_list_count(px_dnssd_query_results_srv(query_)), 1u);
    srv(kSrvAlt, 5, kAdd);
    ASSERT_TRUE(run_until_called(2));
    EXPECT_EQ(px_dnssd_query_reconfirm(query_), VEL_ERR_SUCCESS);
    // Two records on one interface each, 4 and 5, give two requests.
    EXPECT_EQ(fake_.count_calls(Fake::Call::RECONFIRM_RECORD), 2u);

    fake_.refuse(Fake::Call::QUERY_RECORD, PX_DNSSD_ERR_UNKNOWN);
    // A failed retry deletes the query itself, so the caller must not use or delete the pointer
    // afterwards.
    EXPECT_EQ(px_dnssd_query_retry(query_), PX_DNSSD_ERR_DAEMON);
    query_ = nullptr;  // deleted by the failed retry
    EXPECT_EQ(fake_.open_references(), 0u);
}

// --- Record queries --------------------------------------------------------------------------

struct RecordSeen {
    std::vector<px_dnssd_record_result> results;
    // Holds copies of the record bytes. The pointers inside the saved results must not be followed
    // once the callback is over.
    std::vector<Bytes> data;
    std::function<void()> action;
};

void on_record(const px_dnssd_record_result* result, void* context) {
    auto* seen = static_cast<RecordSeen*>(context);
    seen->results.push_back(*result);
    const auto* p = static_cast<const uint8_t*>(result->rdata);
    seen->data.emplace_back(p, p + result->rdlen);
    // Runs last, after result has been read, because the action may delete the query that result
    // belongs to.
    if (seen->action) {
        seen->action();
    }
}

TEST_F(DnssdWrapper, RecordQueriesHandOnEveryAnswerEvenErrors) {
    make_handle(false);
    // The caller provides the storage for a record query, so here it lives on the stack and must
    // outlast the query.
    px_dnssd_record_query rq;
    RecordSeen seen;
    // Asks for interface 7 on purpose: the call that reaches the daemon has interface 0, while the
    // result reports 3, where the answer came from.
    const px_dnssd_record_params params{
        "vek.local", 7, PX_DNS_TYPE_A, PX_DNSSD_FLAG_FORCE_MULTICAST, on_record, &seen};
    ASSERT_EQ(px_dnssd_query_record(handle_, &rq, &params), 0);
    const Fake::Made made = fake_.calls().back();
    EXPECT_EQ(made.interface, 0u) << "record queries cover all interfaces";
    EXPECT_EQ(made.flags, PX_DNSSD_FLAG_FORCE_MULTICAST);
    ASSERT_EQ(fake_.answer("vek.local", PX_DNS_TYPE_A, answer(hex("0a000001"), 3, kAdd)), 1u);
    Fake::Record failed;
    failed.error = PX_DNSSD_ERR_NO_SUCH_RECORD;
    failed.flags = 0;
    ASSERT_EQ(fake_.answer("vek.local", PX_DNS_TYPE_A, failed), 1u);
    ASSERT_TRUE(loop_.run_until([&] { return seen.results.size() == 2; }));
    EXPECT_EQ(seen.results[0].interface, 3u);
    EXPECT_EQ(seen.results[0].flags, kAdd);
    EXPECT_EQ(seen.results[0].rrtype, PX_DNS_TYPE_A);
    EXPECT_EQ(seen.results[0].query, &rq);
    EXPECT_EQ(seen.data[0], hex("0a000001"));
    // An error answer is passed to the callback like any other and is logged as well, so a
    // callback has to check the error field before using the data.
    EXPECT_EQ(seen.results[1].error, PX_DNSSD_ERR_NO_SUCH_RECORD);
    EXPECT_TRUE(log_.has(VEL_LOGLEVEL_WARNING, "record_reply: error -65554"));
    // Deleting closes the daemon query and clears the callback, but the struct stays with the
    // caller. The fixture does not know of it, so the test must do this itself.
    px_dnssd_query_record_delete(&rq);
    EXPECT_EQ(rq.callback, nullptr);
    EXPECT_EQ(fake_.open_references(), 0u);
}

TEST_F(DnssdWrapper, ARecordQueryMayBeDeletedFromItsOwnCallback) {
    make_handle(false);
    px_dnssd_record_query rq;
    RecordSeen seen;
    seen.action = [&] { px_dnssd_query_record_delete(&rq); };
    const px_dnssd_record_params params{"vek.local", 0, PX_DNS_TYPE_A, 0, on_record, &seen};
    ASSERT_EQ(px_dnssd_query_record(handle_, &rq, &params), 0);
    ASSERT_EQ(fake_.answer("vek.local", PX_DNS_TYPE_A, answer(hex("0a000001"), 3, kAdd)), 1u);
    ASSERT_TRUE(loop_.run_until([&] { return seen.results.size() == 1; }));
    // Lets the wrapper finish its work after the callback returns, so a touch on the deleted query
    // would happen within the test.
    drain();
    EXPECT_EQ(fake_.open_references(), 0u);
}

// --- The blocking wait -----------------------------------------------------------------------

struct Replies {
    int n = 0;
};

void count_reply(px_dnssd_sdref, uint32_t, uint32_t, int32_t, const char*, uint16_t, uint16_t,
                 uint16_t, const void*, uint32_t, void* context) {
    ++static_cast<Replies*>(context)->n;
}

TEST_F(DnssdWrapper, TheBlockingWaitGivesUpAfterHalfASecondByDefault) {
    Replies replies;
    px_dnssd_sdref ref = nullptr;
    // Goes straight to the daemon interface without a handle, so no event loop reads this
    // reference and the test has to deallocate it.
    ASSERT_EQ(px_dnssd_api_get()->query_record(&ref, 0, 0, "quiet.local", PX_DNS_TYPE_A,
                                               PX_DNS_CLASS_IN, count_reply, &replies),
              PX_DNSSD_NO_ERROR);
    const auto start = std::chrono::steady_clock::now();
    // A null bound selects the default wait of half a second. With no answer queued, the wait runs
    // its full length.
    EXPECT_EQ(px_dnssd_sdref_process_one(ref, nullptr), PX_DNSSD_ERR_NOT_FOUND);
    const auto waited = std::chrono::steady_clock::now() - start;
    // Allows 10 ms below the nominal 500 for timer rounding, and a full second above it for a busy
    // machine.
    EXPECT_GE(waited, std::chrono::milliseconds(490));
    EXPECT_LT(waited, std::chrono::milliseconds(1500));
    ASSERT_EQ(fake_.answer("quiet.local", PX_DNS_TYPE_A, answer(hex("0a000001"), 1, kAdd)), 1u);
    const vel_utime bound{1, 0};
    // The reference survives the earlier timeout. With an answer waiting, the call handles it and
    // returns 0, and the reply callback has run by then.
    EXPECT_EQ(px_dnssd_sdref_process_one(ref, &bound), 0);
    EXPECT_EQ(replies.n, 1);
    px_dnssd_api_get()->ref_deallocate(ref);
}

// --- The post-processing queue ---------------------------------------------------------------

struct Calls {
    std::vector<int> order;
    px_dnssd_postprocess_queue* queue = nullptr;
};
// Lets the callbacks reach the current test's record, since the context they get holds only an id.
// Set for the length of one test.
Calls* g_calls = nullptr;

void note(void** context) {
    // The queue passes the address of its stored context pointer, hence the two steps: first to
    // the pointer, then to the int behind it.
    g_calls->order.push_back(*static_cast<int*>(*context));
}

void note_and_queue(void** context) {
    note(context);
    // Static because the entry queued here runs only after this function has returned, when a
    // local variable would be gone.
    static int again = 99;
    px_dnssd_postprocess_add_node(g_calls->queue, note, &again, nullptr);
}

TEST(DnssdPostprocess, EntriesRunOnceInOrderAndLaterOnesWaitForTheNextRun) {
    px_dnssd_postprocess_queue queue;
    px_dnssd_postprocess_init(&queue);
    Calls calls;
    calls.queue = &queue;
    g_calls = &calls;
    // Entries keep pointers into this array, so it must live until the queue has run.
    int ids[40];
    px_dnssd_service service{};
    for (int i = 0; i < 40; ++i) {
        ids[i] = i;
        // Entry 0 is the one that queues another, and the even entries belong to the service.
        ASSERT_EQ(px_dnssd_postprocess_add_node(&queue, i == 0 ? note_and_queue : note, &ids[i],
                                                i % 2 == 0 ? &service : nullptr),
                  0);
    }
    // The same function and context are already queued. The call returns 0 but adds nothing, so 5
    // appears only once in the order checked below.
    ASSERT_EQ(px_dnssd_postprocess_add_node(&queue, note, &ids[5], nullptr), 0);  // a duplicate
    ASSERT_NE(queue.pending->next, nullptr) << "more than 32 entries chain a second node";
    // An entry is found by its function and context together. A second removal finds nothing.
    EXPECT_EQ(px_dnssd_postprocess_remove_node(&queue, note, &ids[3]), 0);
    EXPECT_EQ(px_dnssd_postprocess_remove_node(&queue, note, &ids[3]), PX_DNSSD_ERR_NOT_FOUND);
    // Takes out all 20 even entries, in both nodes. Entry 0 is among them, so note_and_queue does
    // not run and no 99 turns up in the first run.
    EXPECT_EQ(px_dnssd_postprocess_remove_service(&queue, &service), 0);  // the even ones
    px_dnssd_postprocess(&queue);
    std::vector<int> odd;
    for (int i = 1; i < 40; i += 2) {
        if (i != 3) {
            odd.push_back(i);
        }
    }
    // The 20 odd numbers from 1 to 39 less the removed 3 leave 19 calls, in the order they were
    // added.
    EXPECT_EQ(calls.order, odd);
    EXPECT_EQ(queue.running, nullptr);
    EXPECT_EQ(queue.pending, nullptr);
    EXPECT_EQ(px_dnssd_postprocess_remove_service(&queue, &service), PX_DNSSD_ERR_NOT_FOUND);

    // An entry queued by a running one waits for the next run.
    calls.order.clear();
    int first = 1;
    ASSERT_EQ(px_dnssd_postprocess_add_node(&queue, note_and_queue, &first, nullptr), 0);
    px_dnssd_postprocess(&queue);
    // The 99 was queued during this run but did not join it, so an entry that queues itself again
    // cannot keep one run going forever.
    EXPECT_EQ(calls.order, std::vector<int>{1});
    px_dnssd_postprocess(&queue);
    EXPECT_EQ(calls.order, (std::vector<int>{1, 99}));
    px_dnssd_postprocess_free(&queue);
    // The record it points to is local to this test and ends here.
    g_calls = nullptr;
}

}  // namespace
