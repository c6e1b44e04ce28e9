// Host resolution against the fake daemon: the blocking lookup and the
// host objects with their address lists and callbacks.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "dnssd_test_env.h"
#include "libs/lib_dnssd/px_dnssd_host.h"

namespace {

using namespace dnssd_test;

// Resolves host names against a scripted daemon, both as a blocking call and through host objects
// that live on the event loop. The blocking tests set up the daemon's answer first, then look at
// the result and at references left open. The host tests feed answers to a query that is already
// open and run the loop until enough callbacks have come. One HostSeen per test carries what the
// callbacks saw and what they are to do from inside.
constexpr const char* kHost = "vek.local";
const Bytes kAddr = hex("0a 00 00 07");   // 10.0.0.7
const Bytes kAddr2 = hex("0a 00 00 08");  // 10.0.0.8

// --- Blocking lookup -------------------------------------------------------------------------

class DnssdLookup : public DnssdTest {
  protected:
    // Interface 9 and forced multicast are there to be recognised in the daemon's record of the
    // call. The timeout is only pointed at, so it has to outlive the lookup.
    px_dnssd_hostbyname_request request(const vel_utime* timeout = nullptr) {
        px_dnssd_hostbyname_request r{};
        r.family = VEL_AF_INET;
        r.name = kHost;
        r.timeout = timeout;
        r.interface = 9;
        r.force_multicast = 1;
        return r;
    }
};

TEST_F(DnssdLookup, TheFirstARecordGivesTheAddress) {
    fake_.script(kHost, PX_DNS_TYPE_A, {answer(kAddr, 9, kAdd)});
    px_dnssd_hostbyname_request r = request();
    EXPECT_EQ(px_dnssd_gethostbyname_s(&r), VEL_ERR_SUCCESS);
    EXPECT_EQ(Bytes(r.address, r.address + 4), kAddr);
    const Fake::Made made = fake_.calls().front();
    EXPECT_EQ(made.call, Fake::Call::QUERY_RECORD);
    EXPECT_EQ(made.flags, PX_DNSSD_FLAG_FORCE_MULTICAST);
    EXPECT_EQ(made.interface, 9u);
    EXPECT_EQ(made.rrtype, PX_DNS_TYPE_A);
    EXPECT_EQ(fake_.open_references(), 0u);

    uint8_t address[4] = {};
    EXPECT_EQ(px_dnssd_gethostbyname_inet(kHost, address, nullptr, 0), VEL_ERR_SUCCESS);
    EXPECT_EQ(fake_.calls().back().flags, 0u);
}

TEST_F(DnssdLookup, FailuresMapToTheirCodes) {
    px_dnssd_hostbyname_request r = request();
    r.family = 10;
    EXPECT_EQ(px_dnssd_gethostbyname_s(&r), VEL_ERR_PROTONOSUPPORT);
    EXPECT_TRUE(fake_.calls().empty()) << "the daemon is not asked";

    // An answer came but gave no address: 16 bytes are no A record.
    fake_.script("v6.local", PX_DNS_TYPE_A, {answer(Bytes(16, 1), 9, kAdd)});
    r = request();
    r.name = "v6.local";
    EXPECT_EQ(px_dnssd_gethostbyname_s(&r), VEL_ERR_NOTFOUND);
    EXPECT_TRUE(log_.has(VEL_LOGLEVEL_ERROR, "bad rdata length 16 (expected 4)"));
    Fake::Record failed;
    failed.error = PX_DNSSD_ERR_NO_SUCH_RECORD;
    fake_.script("gone.local", PX_DNS_TYPE_A, {failed});
    r.name = "gone.local";
    EXPECT_EQ(px_dnssd_gethostbyname_s(&r), VEL_ERR_NOTFOUND);
    EXPECT_TRUE(log_.has(VEL_LOGLEVEL_ERROR, "MDNS error: -65554"));

    // No answer in time.
    const vel_utime bound{0, 50000};
    // No record is scripted for silent.local, so the lookup runs into its bound. That gives
    // VEL_ERR_DNSSDFAIL, while the replies above that came without a usable address gave
    // VEL_ERR_NOTFOUND.
    r = request(&bound);
    r.name = "silent.local";
    EXPECT_EQ(px_dnssd_gethostbyname_s(&r), VEL_ERR_DNSSDFAIL);
    EXPECT_TRUE(
        log_.has(VEL_LOGLEVEL_INFO, "dnssd_gethostbyname_body(\"silent.local\"): no record found"));

    fake_.refuse(Fake::Call::QUERY_RECORD, PX_DNSSD_ERR_SERVICE_NOT_RUNNING);
    r = request();
    EXPECT_EQ(px_dnssd_gethostbyname_s(&r), VEL_ERR_DNSSDFAIL);
    EXPECT_EQ(fake_.open_references(), 0u);
}

// --- Host objects ----------------------------------------------------------------------------

struct HostSeen {
    // One entry per host callback, so the size counts callbacks and not addresses.
    std::vector<uint32_t> events;
    std::function<void(px_dnssd_host*)> action;
    // Gets a null entry from the call that says the host went away.
    std::vector<px_dnssd_host_addr*> added;
    std::vector<px_dnssd_host_addr*> removed;
    std::function<void(px_dnssd_host*, px_dnssd_host_addr*)> on_added;
};

// The event is noted before the action, and the host is not touched after it, as the action may
// have released the host.
void on_host(px_dnssd_host* host, uint32_t events) {
    auto* seen = static_cast<HostSeen*>(px_dnssd_host_context(host));
    seen->events.push_back(events);
    if (seen->action) {
        seen->action(host);
    }
}

void on_added(px_dnssd_host* host, px_dnssd_host_addr* address, void* context) {
    auto* seen = static_cast<HostSeen*>(context);
    seen->added.push_back(address);
    if (seen->on_added) {
        seen->on_added(host, address);
    }
}

void on_removed(px_dnssd_host*, px_dnssd_host_addr* address, void* context) {
    static_cast<HostSeen*>(context)->removed.push_back(address);
}

class DnssdHosts : public DnssdTest {
  protected:
    DnssdHosts() {
        EXPECT_EQ(px_dnssd_new_with_size(loop_.env(), &handle_, 0, 0), 0);
        EXPECT_EQ(px_dnssd_hosts_new(&hosts_, handle_), VEL_ERR_SUCCESS);
    }
    // The collection goes first because its hosts hold queries made through the handle. Only after
    // both are gone can the count of open references be zero; the base class then checks for
    // misuse.
    ~DnssdHosts() override {
        px_dnssd_hosts_release(hosts_);
        px_dnssd_release(handle_);
        EXPECT_EQ(fake_.open_references(), 0u);
    }

    // The host comes back with one reference, which the collection's release gives up, so a test
    // releases only what it retained itself. The context is set before the callback so that
    // on_host never runs without its HostSeen.
    px_dnssd_host* make_host() {
        px_dnssd_host* host = nullptr;
        EXPECT_EQ(px_dnssd_hosts_new_host(hosts_, &host, kHost, 0), VEL_ERR_SUCCESS);
        px_dnssd_host_set_context(host, &seen_);
        px_dnssd_host_set_callback(host, on_host);
        return host;
    }
    // Feeds one answer to the open query: kAdd announces the address, flags without it withdraw
    // it. Exactly one query must take it. The assertion leaves only this helper, so a failure is
    // recorded but the test runs on.
    void a(const Bytes& address, uint32_t interface, uint32_t flags) {
        ASSERT_EQ(fake_.answer(kHost, PX_DNS_TYPE_A, answer(address, interface, flags)), 1u);
    }
    bool run_until_events(size_t n) {
        return loop_.run_until([&] { return seen_.events.size() >= n; });
    }
    // The condition is never true, so the loop runs its full 50 ms. Used where no callback is
    // expected, or to let work put off until after a callback finish.
    void drain() {
        loop_.run_until([] { return false; }, std::chrono::milliseconds(50));
    }

    px_dnssd* handle_ = nullptr;
    px_dnssd_hosts* hosts_ = nullptr;
    // Outlives the destructor's body, so callbacks made while the hosts are released still find
    // it.
    HostSeen seen_;
};

TEST_F(DnssdHosts, AnAddressFollowsTheInterfacesItIsAnnouncedOn) {
    px_dnssd_host* host = make_host();
    a(kAddr, 4, kAdd | kMore);
    a(kAddr, 36, kAdd);  // apart from 4, though 36 and 4 agree modulo 32
    ASSERT_TRUE(run_until_events(1));
    EXPECT_EQ(seen_.events[0], PX_DNSSD_HOST_ADDR_ADDED);
    ASSERT_EQ(px_dnssd_host_addrs_count(host, VEL_AF_INET), 1u);
    px_dnssd_host_addr* address = px_dnssd_host_addr_get(host, VEL_AF_UNSPEC, 0);
    ASSERT_NE(address, nullptr);
    EXPECT_EQ(px_dnssd_host_addr_nintf(address), 2u);
    EXPECT_EQ(px_dnssd_host_addr_intf(address, 0), 4u);
    EXPECT_EQ(px_dnssd_host_addr_intf(address, 1), 36u);
    // Past the end gives 0, which is also a real interface number in the next test, so the count
    // has to bound the index.
    EXPECT_EQ(px_dnssd_host_addr_intf(address, 2), 0u);
    char text[32];
    EXPECT_STREQ(vel_sockaddr_host_str(px_dnssd_host_addr_sa(address), text, sizeof text),
                 "10.0.0.7");
    EXPECT_EQ(px_dnssd_host_has_addr(host, px_dnssd_host_addr_sa(address)), address);
    ASSERT_EQ(px_dnssd_host_addr_set_removed_callback(address, on_removed, &seen_),
              VEL_ERR_SUCCESS);
    px_dnssd_host_addr_retain(address);  // held past its removal

    a(kAddr, 4, 0);
    ASSERT_TRUE(run_until_events(2));
    // Losing one of two interfaces is reported as a removal, though the address stays valid and
    // listed; its own removed callback waits for the last interface.
    EXPECT_EQ(seen_.events[1], PX_DNSSD_HOST_ADDR_REMOVED);
    EXPECT_TRUE(px_dnssd_host_addr_valid(address));
    EXPECT_EQ(px_dnssd_host_addr_nintf(address), 1u);
    EXPECT_TRUE(px_dnssd_host_addr_has_intf(address, 36));
    EXPECT_TRUE(seen_.removed.empty());

    a(kAddr, 36, 0);
    ASSERT_TRUE(run_until_events(3));
    EXPECT_EQ(seen_.events[2], PX_DNSSD_HOST_ADDR_REMOVED);
    EXPECT_EQ(seen_.removed, std::vector<px_dnssd_host_addr*>{address});
    EXPECT_FALSE(px_dnssd_host_addr_valid(address));
    EXPECT_EQ(px_dnssd_host_addrs_count(host, VEL_AF_UNSPEC), 0u);
    EXPECT_EQ(px_dnssd_host_addr_nintf(address), 0u);
    px_dnssd_host_addr_release(address);
}

TEST_F(DnssdHosts, AnAddressOnNoParticularInterfaceIsWithdrawnThereToo) {
    // A daemon names interface 0 for answers it does not tie to one (a
    // unicast one, say): the address counts it like any other.
    px_dnssd_host* host = make_host();
    a(kAddr, 0, kAdd | kMore);
    a(kAddr, 0, kAdd | kMore);  // announced again
    a(kAddr, 5, kAdd);
    ASSERT_TRUE(run_until_events(1));
    px_dnssd_host_addr* address = px_dnssd_host_addr_get(host, VEL_AF_INET, 0);
    ASSERT_NE(address, nullptr);
    // Interfaces 0 and 5: the repeated announcement on 0 adds neither an interface nor, as checked
    // below, a reference.
    EXPECT_EQ(px_dnssd_host_addr_nintf(address), 2u);
    EXPECT_TRUE(px_dnssd_host_addr_has_intf(address, 0));
    EXPECT_EQ(px_dnssd_host_addr_intf(address, 1), 5u);
    EXPECT_EQ(address->refcount, 1u) << "held by the list alone";
    a(kAddr, 5, 0);
    ASSERT_TRUE(run_until_events(2));
    EXPECT_EQ(px_dnssd_host_addr_nintf(address), 1u);
    // One withdrawal undoes both announcements on interface 0.
    a(kAddr, 0, 0);
    ASSERT_TRUE(run_until_events(3));
    EXPECT_EQ(px_dnssd_host_addrs_count(host, VEL_AF_UNSPEC), 0u);
}

TEST_F(DnssdHosts, NewestAddressesComeFirstAndAddedCallbacksSeeEach) {
    px_dnssd_host* host = make_host();
    ASSERT_EQ(px_dnssd_host_addr_set_added_callback(host, on_added, &seen_), VEL_ERR_SUCCESS);
    // The same function and context again succeeds but adds no entry: two addresses make two
    // calls, not four.
    ASSERT_EQ(px_dnssd_host_addr_set_added_callback(host, on_added, &seen_), VEL_ERR_SUCCESS);
    a(kAddr, 4, kAdd | kMore);
    a(kAddr2, 4, kAdd);
    ASSERT_TRUE(run_until_events(1));
    ASSERT_EQ(seen_.added.size(), 2u) << "one entry per function and context";
    EXPECT_EQ(px_dnssd_host_addr_get(host, VEL_AF_INET, 0), seen_.added[1]);
    EXPECT_EQ(px_dnssd_host_addr_get(host, VEL_AF_INET, 1), seen_.added[0]);
    EXPECT_EQ(px_dnssd_host_addr_get(host, VEL_AF_INET, 2), nullptr);
    EXPECT_EQ(px_dnssd_host_addr_get(host, VEL_AF_LOCAL, 0), nullptr);
}

TEST_F(DnssdHosts, UnsettingAnAddedCallbackInsideItStopsLaterCalls) {
    px_dnssd_host* host = make_host();
    ASSERT_EQ(px_dnssd_host_addr_set_added_callback(host, on_added, &seen_), VEL_ERR_SUCCESS);
    seen_.on_added = [&](px_dnssd_host* h, px_dnssd_host_addr*) {
        EXPECT_EQ(px_dnssd_host_addr_unset_added_callback(h, on_added, &seen_), VEL_ERR_SUCCESS);
        // Only made inactive while the list is being called.
        EXPECT_EQ(h->added_callbacks.count, 1u);
    };
    a(kAddr, 4, kAdd);
    ASSERT_TRUE(run_until_events(1));
    EXPECT_EQ(host->added_callbacks.count, 0u) << "freed after the loop";
    a(kAddr2, 4, kAdd);
    ASSERT_TRUE(run_until_events(2));
    EXPECT_EQ(seen_.added.size(), 1u);
    EXPECT_EQ(px_dnssd_host_addr_unset_added_callback(host, on_added, &seen_), VEL_ERR_NOTFOUND);
}

TEST_F(DnssdHosts, ReleasingAHostInsideItsCallbackWaitsForTheCallbackToReturn) {
    px_dnssd_host* host = make_host();
    px_dnssd_host_retain(host);  // the user's own reference
    ASSERT_EQ(px_dnssd_host_addr_set_added_callback(host, on_added, &seen_), VEL_ERR_SUCCESS);
    // The host enters this callback with two references, the collection's and the test's. Dropping
    // both takes the count to 0, yet the object must last until the callback returns. It is
    // unlinked first, or the fixture's release of the collection would come upon a host already
    // freed.
    seen_.action = [&](px_dnssd_host* h) {
        vel_list_remove(&h->node);  // let the collection forget it, as its owner may
        px_dnssd_host_release(h);
        px_dnssd_host_release(h);
        EXPECT_STREQ(px_dnssd_host_name(h), kHost) << "not freed inside its callback";
    };
    a(kAddr, 4, kAdd);
    ASSERT_TRUE(run_until_events(1));
    drain();
    EXPECT_EQ(fake_.open_queries(kHost, PX_DNS_TYPE_A), 0u);
    // The added-callbacks heard that the host went away.
    ASSERT_EQ(seen_.added.size(), 2u);
    // The null address marks the end of the host; a callback that uses its address has to check
    // for it.
    EXPECT_EQ(seen_.added[1], nullptr);
    EXPECT_TRUE(log_.has(VEL_LOGLEVEL_DEBUG, "post-callback cleanup of 'vek.local'"));
}

TEST_F(DnssdHosts, RetainingInsideTheCallbackCancelsTheRelease) {
    px_dnssd_host* host = make_host();
    // The count goes from 1 to 0 and back to 1, so when the callback returns there is nothing to
    // clean up: the address and the query stay.
    seen_.action = [&](px_dnssd_host* h) {
        px_dnssd_host_release(h);
        px_dnssd_host_retain(h);
    };
    a(kAddr, 4, kAdd);
    ASSERT_TRUE(run_until_events(1));
    drain();
    EXPECT_EQ(host->refcount, 1u);
    EXPECT_EQ(px_dnssd_host_addrs_count(host, VEL_AF_UNSPEC), 1u);
    EXPECT_EQ(fake_.open_queries(kHost, PX_DNS_TYPE_A), 1u);
}

TEST_F(DnssdHosts, ASecondRequestForTheSameHostSharesIt) {
    px_dnssd_host* first = make_host();
    px_dnssd_host* second = nullptr;
    ASSERT_EQ(px_dnssd_hosts_new_host(hosts_, &second, kHost, 0), VEL_ERR_SUCCESS);
    EXPECT_EQ(second, first);
    EXPECT_EQ(first->refcount, 2u);
    px_dnssd_host* other = nullptr;
    ASSERT_EQ(px_dnssd_hosts_new_host(hosts_, &other, "alt.local", 3), VEL_ERR_SUCCESS);
    EXPECT_NE(other, first);
    // Lookup takes interface 0 and a null name as wildcards; 4 fails because the host is on 3.
    // Creating a host is stricter and needs the name, as the last request shows.
    EXPECT_EQ(px_dnssd_hosts_lookup(hosts_, "alt.local", 0), other);
    EXPECT_EQ(px_dnssd_hosts_lookup(hosts_, nullptr, 3), other);
    EXPECT_EQ(px_dnssd_hosts_lookup(hosts_, "alt.local", 4), nullptr);
    EXPECT_EQ(px_dnssd_host_next(first), other);
    EXPECT_EQ(px_dnssd_host_prev(other), first);
    EXPECT_EQ(px_dnssd_host_next(other), nullptr);
    px_dnssd_host* none = nullptr;
    EXPECT_EQ(px_dnssd_hosts_new_host(hosts_, &none, nullptr, 5), VEL_ERR_INVALIDPARAMETER);
    px_dnssd_host_release(second);
}

TEST_F(DnssdHosts, AnswersThatAreNoIPv4AddressAreRefused) {
    px_dnssd_host* host = make_host();
    a(Bytes(16, 0x20), 4, kAdd);
    Fake::Record wrong = answer(kAddr, 4, kAdd);
    wrong.rrtype = PX_DNS_TYPE_TXT;
    ASSERT_EQ(fake_.answer(kHost, PX_DNS_TYPE_A, wrong), 1u);
    drain();
    EXPECT_EQ(px_dnssd_host_addrs_count(host, VEL_AF_UNSPEC), 0u);
    EXPECT_TRUE(seen_.events.empty());
    EXPECT_TRUE(
        log_.has(VEL_LOGLEVEL_ERROR, "host_addr_callback: Invalid rdlen = 16 for A record"));
    // This 16 is the type number of TXT; the 16 above is a byte count.
    EXPECT_TRUE(log_.has(VEL_LOGLEVEL_CRITICAL, "Unexpected RR type 16"));
}

TEST_F(DnssdHosts, AHostWhoseQueryCannotStartStaysUsableAndEmpty) {
    // The query starts while the host is made, so the refusal has to be set up before make_host,
    // which still reports success.
    fake_.refuse(Fake::Call::QUERY_RECORD, PX_DNSSD_ERR_UNKNOWN);
    px_dnssd_host* host = make_host();
    ASSERT_NE(host, nullptr);
    EXPECT_EQ(host->query_running, 0u);
    EXPECT_TRUE(log_.has(VEL_LOGLEVEL_WARNING,
                         "create_name_query: failed to create query for 'vek.local', intf '0', "
                         "type '1'"));
    EXPECT_EQ(px_dnssd_host_addrs_count(host, VEL_AF_UNSPEC), 0u);
}

TEST_F(DnssdHosts, AnAddressReleasedTooOftenStaysWhileListed) {
    px_dnssd_host* host = make_host();
    a(kAddr, 4, kAdd);
    ASSERT_TRUE(run_until_events(1));
    px_dnssd_host_addr* address = px_dnssd_host_addr_get(host, VEL_AF_INET, 0);
    // The test holds no reference of its own, so this gives back the list's: 1 would become 0. The
    // address stays listed with its count at 1 instead of being freed under the list.
    px_dnssd_host_addr_release(address);
    EXPECT_TRUE(log_.has(VEL_LOGLEVEL_CRITICAL, "release while still in list"));
    EXPECT_TRUE(px_dnssd_host_addr_valid(address));
    EXPECT_EQ(address->refcount, 1u);
}

}  // namespace
