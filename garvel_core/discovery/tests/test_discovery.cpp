// Domain-manager discovery as the proxy runs it, each test in a network and
// mount namespace of its own: the system's resolver configuration is a
// private resolv.conf naming a real DNS server on 127.0.0.1:53 (python3-
// dnslib, test_support's ts_dns_server.h) and the domain example.test; the
// multicast side is the in-process DNS-SD daemon (a real avahi daemon in
// test_discovery_avahi.cpp).
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "garvel_core/discovery/kvr_discovery.h"
#include "libs/lib_dnssd/px_dnssd_fake.h"
#include "test_support/ts_bytes.h"
#include "test_support/ts_dns_server.h"
#include "test_support/ts_log_capture.h"
#include "test_support/ts_loop_env.h"

namespace {

using namespace std::chrono_literals;
using vek_test::DnsServer;
using vek_test::Failures;

// The record type numbers of the DNS protocol, compared with the type of each question. 33 is
// 0x21, the "0021" in the answer written out by hand further down.
constexpr uint16_t kTypeA = 1;
constexpr uint16_t kTypeSrv = 33;

// Network byte order, as the reported addresses are, so the two compare as plain integers.
uint32_t addr(const char* dotted) {
    return inet_addr(dotted);
}

// The values copied out of one callback, so that tests can look at them after the callback has
// returned.
struct Report {
    uint32_t kind;
    uint32_t address;
    uint16_t port;
};

// Discovery on a loop of its own, with what it reported and logged.
struct Discovery {
    // The order of these members matters: the loop environment is built with the log, so the log
    // has to come first, and it is then also destroyed last.
    vek_test::LogCapture log;
    vek_test::LoopEnv env{log.log()};
    device_kvr_discovery* d = nullptr;
    std::vector<Report> reports;
    vel_error_t made;

    Discovery() {
        // The object hands its own address to the callback, so it must stay where it is while
        // discovery exists. Tests keep it as a local and neither copy nor move it. The result of
        // the creation is kept in made for the test to check.
        made = device_kvr_discovery_new(
            env.env(), &d,
            [](const device_kvr_discovery_result* r, uint32_t kind, void* owner) {
                static_cast<Discovery*>(owner)->reports.push_back({kind, r->address, r->port});
            },
            this);
    }
    // The body of the destructor runs before the members go, so discovery is deleted while its
    // loop and log are still alive.
    ~Discovery() { (void)device_kvr_discovery_delete(d); }
    // Runs the loop until at least n reports have come in and returns early once they have. It
    // does not look for surplus reports; tests that care check the size themselves.
    bool wait_reports(size_t n, std::chrono::milliseconds limit = 5000ms) {
        return env.run_until([&] { return reports.size() >= n; }, limit);
    }
};

bool same(const Report& r, uint32_t kind, const char* address, uint16_t port) {
    return r.kind == kind && r.address == addr(address) && r.port == port;
}

using DiscoveryNamespace = vek_test::DnsNamespaceTest;

// Zone lines for the fake domain. They end in a newline so that they can be joined into one zone
// text.
constexpr const char* kService =
    "default._pelix-kvr-d._udp.example.test. 60 IN SRV 0 0 4455 kvr.example.test.\n";
constexpr const char* kTarget = "kvr.example.test. 60 IN A 10.1.2.3\n";

// The plain unicast case: the service record and the address of its target come in one answer. The
// report joins the port of the one, 4455, with the address of the other, 10.1.2.3.
TEST_F(DiscoveryNamespace, AServiceRecordWithItsTargetsAddressGivesKind1) {
    run_in_namespace([this](Failures& f) {
        // Created before Discovery and so destroyed after it, which keeps the multicast side in
        // place for as long as discovery may call it.
        Pelix::FakeDnssdDaemon mdns;
        NS_CHECK(f, dns_->set_zone(std::string(kService) + kTarget) && dns_->set_glue(true));
        Discovery disc;
        NS_CHECK_EQ(f, disc.made, VEL_ERR_SUCCESS);
        NS_CHECK_EQ(f, device_kvr_discovery_run_path_discovery(disc.d), VEL_ERR_SUCCESS);
        NS_CHECK(f, device_kvr_discovery_is_running(disc.d));
        NS_CHECK(f, disc.wait_reports(1));
        // Leaves early when nothing was reported, as reports[0] below would read past the end of
        // the vector.
        if (disc.reports.empty()) {
            return;
        }
        NS_CHECK(f, same(disc.reports[0], KVR_DISCOVERY_KIND_DNS, "10.1.2.3", 4455));
        // A result ends the run by itself; no stop is needed before the next one is started.
        NS_CHECK(f, !device_kvr_discovery_is_running(disc.d));
        // Both names were asked, with the resolver's domain, on port 53.
        NS_CHECK(f, dns_->wait_for_questions(1, 2000ms, "default._pelix-kvr-d._udp.example.test."));
        NS_CHECK(f, dns_->wait_for_questions(1, 2000ms, "_pelix-kvr-d._udp.example.test."));
        // With unicast DNS answering, multicast is not asked at all; it is a fallback here, not a
        // parallel search.
        NS_CHECK_EQ(f, mdns.count_calls(Pelix::FakeDnssdDaemon::Call::QUERY_RECORD), size_t{0});

        // A second run after a result reports again.
        NS_CHECK_EQ(f, device_kvr_discovery_run_path_discovery(disc.d), VEL_ERR_SUCCESS);
        NS_CHECK(f, disc.wait_reports(2));
        NS_CHECK(f, disc.reports.size() == 2 &&
                        same(disc.reports[1], KVR_DISCOVERY_KIND_DNS, "10.1.2.3", 4455));
    });
}

// Without the address in the service answer, discovery has to ask a second question. The result is
// the same as with it, so the log line and the server's list of questions are what tell the two
// ways apart.
TEST_F(DiscoveryNamespace, AServiceRecordWithoutItsTargetsAddressAsksForItFromAFreshPort) {
    run_in_namespace([this](Failures& f) {
        Pelix::FakeDnssdDaemon mdns;
        NS_CHECK(f, dns_->set_zone(std::string(kService) + kTarget));  // no glue
        Discovery disc;
        NS_CHECK_EQ(f, device_kvr_discovery_run_path_discovery(disc.d), VEL_ERR_SUCCESS);
        NS_CHECK(f, disc.wait_reports(1));
        if (disc.reports.empty()) {
            return;
        }
        NS_CHECK(f, same(disc.reports[0], KVR_DISCOVERY_KIND_DNS, "10.1.2.3", 4455));
        NS_CHECK(f, disc.log.has("SRV response did not include A record"));
        // 0 stands for "not seen", which no real source port can be, so the check at the end also
        // fails when one of the questions was never asked.
        uint16_t srv_port = 0;
        uint16_t a_port = 0;
        // The name is compared for the address question because the port wanted is that of the
        // lookup of the service's target. If a question was sent more than once, the last one
        // counts.
        for (const DnsServer::Question& q : dns_->questions()) {
            if (q.type == kTypeSrv) {
                srv_port = q.from_port;
            } else if (q.type == kTypeA && q.name == "kvr.example.test.") {
                a_port = q.from_port;
            }
        }
        // Different source ports show that the second question went out from a new socket, not
        // from the one the service question used.
        NS_CHECK(f, srv_port != 0 && a_port != 0 && a_port != srv_port);
    });
}

// The target "10.9.8.7." has the form of a host name but is read as an address, so the report
// needs no second lookup.
TEST_F(DiscoveryNamespace, ADottedAddressAsTargetIsReportedAtOnce) {
    run_in_namespace([this](Failures& f) {
        Pelix::FakeDnssdDaemon mdns;
        NS_CHECK(f, dns_->set_zone(
                        "default._pelix-kvr-d._udp.example.test. 60 IN SRV 0 0 4455 10.9.8.7.\n"));
        Discovery disc;
        NS_CHECK_EQ(f, device_kvr_discovery_run_path_discovery(disc.d), VEL_ERR_SUCCESS);
        NS_CHECK(f, disc.wait_reports(1));
        NS_CHECK(f, !disc.reports.empty() &&
                        same(disc.reports[0], KVR_DISCOVERY_KIND_DNS, "10.9.8.7", 4455));
        for (const DnsServer::Question& q : dns_->questions()) {
            NS_CHECK_EQ(f, q.type, kTypeSrv);  // no address asked
        }
    });
}

// The zone also answers for the bare name "kvr.", with 10.6.6.6. If the label were asked as it
// stands, that wrong address would be reported. Expected is one question, for "kvr.example.test.".
TEST_F(DiscoveryNamespace, AHostNameOfOneLabelIsAskedInTheResolversDomain) {
    run_in_namespace([this](Failures& f) {
        Pelix::FakeDnssdDaemon mdns;
        NS_CHECK(f, dns_->set_zone("kvr.example.test. 60 IN A 10.0.0.9\n"
                                   "kvr. 60 IN A 10.6.6.6\n"));
        Discovery disc;
        NS_CHECK_EQ(f, device_kvr_discovery_run_hostname_discovery(disc.d, "kvr"), VEL_ERR_SUCCESS);
        NS_CHECK(f, disc.wait_reports(1));
        // A host name lookup finds an address but no port, so the report carries port 0.
        NS_CHECK(f, !disc.reports.empty() &&
                        same(disc.reports[0], KVR_DISCOVERY_KIND_HOSTNAME, "10.0.0.9", 0));
        NS_CHECK(f, dns_->questions().size() == 1 &&
                        dns_->questions()[0].name == "kvr.example.test.");
    });
}

// Names under .local belong to multicast DNS. The test checks both sides: the daemon was asked for
// the address, and the DNS server received no question.
TEST_F(DiscoveryNamespace, AHostNameEndingInLocalIsOnlyLookedUpByMulticast) {
    run_in_namespace([this](Failures& f) {
        Pelix::FakeDnssdDaemon mdns;
        Pelix::FakeDnssdDaemon::Record a;
        // The raw data of an address record, four bytes in network order: 10.231.0.5.
        a.rdata = {10, 231, 0, 5};
        mdns.script("x.local", kTypeA, {a});
        Discovery disc;
        NS_CHECK_EQ(f, device_kvr_discovery_run_hostname_discovery(disc.d, "x.local"),
                    VEL_ERR_SUCCESS);
        NS_CHECK(f, disc.wait_reports(1));
        NS_CHECK(f, !disc.reports.empty() &&
                        same(disc.reports[0], KVR_DISCOVERY_KIND_HOSTNAME, "10.231.0.5", 0));
        bool asked = false;
        for (const Pelix::FakeDnssdDaemon::Made& m : mdns.calls()) {
            // Collects over all calls, since the daemon may have recorded others besides the query
            // looked for.
            asked |= m.call == Pelix::FakeDnssdDaemon::Call::QUERY_RECORD && m.name == "x.local" &&
                     m.rrtype == kTypeA;
        }
        NS_CHECK(f, asked);
        NS_CHECK(f, dns_->questions().empty());
        // The lookup answered is given back to the daemon.
        NS_CHECK_EQ(f, mdns.open_queries("x.local", kTypeA), size_t{0});
        NS_CHECK_EQ(f, mdns.misuse(), size_t{0});
    });
}

// The answer to the first name's question, written by hand: its SRV record
// names 10.9.8.7. as target, port 4455.
vek_test::Bytes srv_answer(uint16_t id) {
    // The id has to be that of the question, or the answer would not belong to it. In the record,
    // c00c points back to byte 12, where the question's name begins. The length 0x10 is 6 bytes
    // for priority, weight and port (0x1167 = 4455) plus 10 for the name: 3 + 2 + 2 + 2 and the
    // closing zero.
    return vek_test::be16({id}) +
           vek_test::hex({
               "8180 0001 0001 0000 0000",  // QR RD RA, 1 question, 1 answer
               "07 64656661756c74 0c 5f70656c69782d6b76722d64 04 5f756470",
               "07 6578616d706c65 04 74657374 00 0021 0001",  // ...example.test. SRV IN
               "c00c 0021 0001 0000003c 0010",                 // SRV, IN, TTL, 16 bytes
               "0000 0000 1167 02 3130 01 39 01 38 01 37 00",   // port 4455, "10.9.8.7."
           });
}

// Uses the same handmade answer twice, once while running and once after the stop. The first round
// proves that the answer is a good one, so in the second its absence from the reports can be put
// down to the stop.
TEST_F(DiscoveryNamespace, AnAnswerArrivingAfterTheStopIsNotReported) {
    run_in_namespace([this](Failures& f) {
        Pelix::FakeDnssdDaemon mdns;
        // The server goes on recording questions but does not reply, which leaves the moment of
        // each answer to the test.
        NS_CHECK(f, dns_->set_answering(false));
        Discovery disc;
        const std::string first = "default._pelix-kvr-d._udp.example.test.";
        // Answered while running, it is reported...
        NS_CHECK_EQ(f, device_kvr_discovery_run_path_discovery(disc.d), VEL_ERR_SUCCESS);
        NS_CHECK(f, dns_->wait_for_questions(1, 2000ms, first));
        auto question_for_first = [&] {
            DnsServer::Question q;
            // The list holds the questions of both runs, so the search goes through to the end and
            // keeps the last match; an earlier one would carry the id and port of a finished run.
            for (const DnsServer::Question& each : dns_->questions()) {
                if (each.name == first) {
                    q = each;  // the latest
                }
            }
            return q;
        };
        const DnsServer::Question asked = question_for_first();
        NS_CHECK(f, dns_->answer(asked, srv_answer(asked.id)));
        NS_CHECK(f, disc.wait_reports(1));
        NS_CHECK(f, !disc.reports.empty() &&
                        same(disc.reports[0], KVR_DISCOVERY_KIND_DNS, "10.9.8.7", 4455));

        // ... and after the stop it is not.
        NS_CHECK_EQ(f, device_kvr_discovery_run_path_discovery(disc.d), VEL_ERR_SUCCESS);
        // The count includes the question of the first run, so 2 means that the second run has
        // asked as well.
        NS_CHECK(f, dns_->wait_for_questions(2, 2000ms, first));
        const DnsServer::Question q = question_for_first();
        NS_CHECK_EQ(f, device_kvr_discovery_stop(disc.d), VEL_ERR_SUCCESS);
        NS_CHECK(f, !device_kvr_discovery_is_running(disc.d));
        NS_CHECK(f, disc.log.has("Stopping discovery"));
        // Sent with the id and to the port of the last question, so it is not turned away for
        // being a mismatch. The loop then runs on for 300 ms to give it time to arrive.
        NS_CHECK(f, dns_->answer(q, srv_answer(q.id)));
        (void)disc.env.run_until([] { return false; }, 300ms);
        // The one report is that of the first run.
        NS_CHECK_EQ(f, disc.reports.size(), size_t{1});
    });
}

// A resolver that names only an IPv6 server.
class SlowDiscoveryWithoutIpv4Server : public vek_test::DnsNamespaceTest {
  protected:
    // The one server named has an IPv6 address, which discovery does not use, so it is left
    // without a DNS server to ask.
    std::string resolv_conf() const override { return "nameserver ::1\nsearch example.test\n"; }
};

TEST_F(SlowDiscoveryWithoutIpv4Server, MulticastAloneOnTheTenSecondCycle) {
    run_in_namespace([this](Failures& f) {
        Pelix::FakeDnssdDaemon mdns;
        Discovery disc;
        // Taken before the run is started, so the time measured cannot come out shorter than the
        // cycle.
        const auto start = std::chrono::steady_clock::now();
        NS_CHECK_EQ(f, device_kvr_discovery_run_path_discovery(disc.d), VEL_ERR_SUCCESS);
        // Checked before the loop has run: the message is logged and the multicast query opened
        // within the call that starts discovery.
        NS_CHECK_EQ(f, disc.log.count("No IPv4 DNS servers"), size_t{1});
        NS_CHECK_EQ(f, mdns.open_queries("default._pelix-kvr-d._udp.local", kTypeSrv), size_t{1});
        NS_CHECK(f, device_kvr_discovery_is_running(disc.d));
        // The second message marks the start of the second cycle. The limit of 15 s leaves 5 s of
        // slack over the 10 s that the cycle takes.
        NS_CHECK(f, disc.env.run_until([&] { return disc.log.count("No IPv4 DNS servers") >= 2; },
                                       15000ms));
        NS_CHECK(f, std::chrono::steady_clock::now() - start >= 10000ms);
        // The multicast query that was running goes on, not asked again.
        NS_CHECK(f, disc.log.has("mDNS lookup in progress not restarting"));
        NS_CHECK_EQ(f, mdns.count_calls(Pelix::FakeDnssdDaemon::Call::QUERY_RECORD), size_t{2});
        NS_CHECK(f, dns_->questions().empty());
    });
}

// The same resolver, for tests that do not wait out the cycle.
class DiscoveryMulticastOnly : public vek_test::DnsNamespaceTest {
  protected:
    std::string resolv_conf() const override { return "nameserver ::1\nsearch example.test\n"; }
};

// The service record and the address of its target both come by multicast. The address is scripted
// under the full name, so a lookup under a shortened one would not find it.
TEST_F(DiscoveryMulticastOnly, AServiceTargetOfMoreThan70CharactersIsLookedUpWhole) {
    run_in_namespace([](Failures& f) {
        Pelix::FakeDnssdDaemon mdns;
        // Three labels of 60 and "local.": 189 characters, as a long host
        // name may have. Cut to 70 it would name another host.
        const std::string label(60, 'k');
        const std::string target = label + "." + label + "." + label + ".local.";
        Pelix::FakeDnssdDaemon::Record srv;
        srv.rdata = {0, 0, 0, 0, 0x11, 0x67};  // priority, weight, port 4455
        // In a record a name is written as labels, each after a byte with its length, here 60 (the
        // protocol allows up to 63), and ends with a zero byte. It has no dots, unlike the text
        // form in target.
        for (int i = 0; i < 3; ++i) {
            srv.rdata.push_back(60);
            srv.rdata.insert(srv.rdata.end(), label.begin(), label.end());
        }
        srv.rdata.insert(srv.rdata.end(), {5, 'l', 'o', 'c', 'a', 'l', 0});
        mdns.script("default._pelix-kvr-d._udp.local", kTypeSrv, {srv});
        Pelix::FakeDnssdDaemon::Record a;
        a.rdata = {10, 231, 0, 7};
        mdns.script(target, kTypeA, {a});
        Discovery disc;
        NS_CHECK_EQ(f, device_kvr_discovery_run_path_discovery(disc.d), VEL_ERR_SUCCESS);
        NS_CHECK(f, disc.wait_reports(1));
        // The port comes from the service record and the address from the second lookup; the kind
        // says that multicast found them.
        NS_CHECK(f, !disc.reports.empty() &&
                        same(disc.reports[0], KVR_DISCOVERY_KIND_MDNS, "10.231.0.7", 4455));
        NS_CHECK_EQ(f, mdns.misuse(), size_t{0});
    });
}

// Adds nothing to its base; it gives the test below, which waits for real timers, a suite name of
// its own.
class SlowDiscovery : public vek_test::DnsNamespaceTest {};

// A host name of one label is asked by unicast first, as "kvr.example.test.", and after five
// seconds without an answer also by multicast, as "kvr.local". The multicast answer then becomes
// the result.
TEST_F(SlowDiscovery, AnUnansweredHostNameIsLookedUpByMulticastAfterFiveSeconds) {
    run_in_namespace([this](Failures& f) {
        Pelix::FakeDnssdDaemon mdns;
        NS_CHECK(f, dns_->set_answering(false));
        Discovery disc;
        const auto start = std::chrono::steady_clock::now();
        NS_CHECK_EQ(f, device_kvr_discovery_run_hostname_discovery(disc.d, "kvr"), VEL_ERR_SUCCESS);
        // Waits for the state, not for a fixed time, and the check after it sets the lower bound:
        // the query must be open within 10 s but not before 5 s.
        NS_CHECK(f, disc.env.run_until([&] { return mdns.open_queries("kvr.local", kTypeA) == 1; },
                                       10000ms));
        NS_CHECK(f, std::chrono::steady_clock::now() - start >= 5000ms);
        // The unicast question stays out meanwhile, sent again every 3 s.
        NS_CHECK(f, dns_->wait_for_questions(2, 1000ms, "kvr.example.test."));
        Pelix::FakeDnssdDaemon::Record a;
        a.rdata = {10, 231, 0, 6};
        // The 1 returned says that the answer found the one open query for this name and type.
        NS_CHECK_EQ(f, mdns.answer("kvr.local", kTypeA, a), size_t{1});
        NS_CHECK(f, disc.wait_reports(1));
        NS_CHECK(f, !disc.reports.empty() &&
                        same(disc.reports[0], KVR_DISCOVERY_KIND_HOSTNAME, "10.231.0.6", 0));
    });
}

}  // namespace
