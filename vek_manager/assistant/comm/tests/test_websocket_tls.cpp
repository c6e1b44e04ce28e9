/*
 * Runs the secured client against a DriverSide server whose certificates are made for each case,
 * and checks both the outcome and the log line that explains it. A connection has to pass the
 * chain check against the CA file, the expected name on the server's certificate, the same name on
 * its issuer, and the minimum of TLS 1.2. The table at the end varies these one by one. A refusal
 * shows up as a failed attempt that the client repeats, not as a failed start.
 */
#include <gtest/gtest.h>

#include <openssl/conf.h>
#include <openssl/ssl.h>

#include <fstream>
#include <memory>
#include <string>

#include "link_fixture.h"
#include "recording_client.h"
#include "test_support/ts_temp_dir.h"

namespace {

using namespace link_test;

constexpr const char* kName = "vek-assistant";  // the client's default expected name

struct TlsCase {
    const char* what;
    // In order: the CA's name, the server certificate's common name and its alternative name,
    // where an empty string means none.
    Certificates::Names names;
    bool trustCa;        // the client is given the CA file
    std::string maxTls;  // the server's highest version, empty: its default
    bool accepted;
    vel_loglevel level;  // the line that shows why
    std::string line;
    // The rows fill these fields by position, so a row that sets lenientSystem has to pass an
    // empty string here, which keeps the default name.
    std::string hostname = "";  // the expected name if not the default
    // This process's TLS policy admits TLS 1.0 and weak parameters, as a
    // system's may: only the client's own minimum refuses then.
    bool lenientSystem = false;
};

// The process-wide defaults that every new TLS context takes, replaced for
// the guard's life by a policy that admits TLS 1.0, then the system's again.
class LenientTlsPolicy {
  public:
    LenientTlsPolicy() {
        // Initialising first gets OpenSSL's own load of the system configuration over with, so
        // that it cannot come later and replace this policy.
        OPENSSL_init_ssl(0, nullptr);
        const std::string path = dir_.at("openssl.cnf");
        // The stream is a temporary, closed at the end of this statement, so the file is complete
        // before it is loaded. Each section names the next one, down to system_default, which
        // OpenSSL applies to new contexts. Security level 0 is needed as well, since higher levels
        // can rule out the old versions by their weak signatures.
        std::ofstream(path) << "openssl_conf = vek_test_conf\n"
                               "[vek_test_conf]\nssl_conf = vek_test_ssl\n"
                               "[vek_test_ssl]\nsystem_default = vek_test_defaults\n"
                               "[vek_test_defaults]\nMinProtocol = TLSv1\n"
                               "CipherString = DEFAULT:@SECLEVEL=0\n";
        ok_ = CONF_modules_load_file(path.c_str(), nullptr, 0) == 1;
    }
    // A null file name makes OpenSSL read its default configuration file again.
    ~LenientTlsPolicy() { CONF_modules_load_file(nullptr, nullptr, 0); }
    bool ok() const { return ok_; }

  private:
    vek_test::TempDir dir_{"vek_link_policy_"};
    bool ok_ = false;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's description instead of
// the raw bytes of the struct.
void PrintTo(const TlsCase& c, std::ostream* os) {
    *os << c.what;
}

class WebSocketTlsTest : public ::testing::TestWithParam<TlsCase> {
  protected:
    void SetUp() override {
        if (!DriverSide::available()) {
            GTEST_SKIP() << "python3-websockets is not installed (/usr/bin/python3)";
        }
    }
    LoopWithLog loop;
};

TEST_P(WebSocketTlsTest, VerifiesTheChainTheServerNameAndTheVersion) {
    const TlsCase& c = GetParam();
    Certificates certs(c.names);
    ASSERT_TRUE(certs.ok());
    DriverSide::Options o;
    o.cert = certs.cert();
    o.key = certs.key();
    o.maxTls = c.maxTls;
    DriverSide server(o);
    ASSERT_TRUE(server.ok());

    // Declared outside the condition and before the client, so that it outlives the client: every
    // attempt builds a new TLS context, and the retries must meet the same policy as the first.
    std::unique_ptr<LenientTlsPolicy> policy;
    if (c.lenientSystem) {
        policy = std::make_unique<LenientTlsPolicy>();
        ASSERT_TRUE(policy->ok());
    }
    RecordingClient client(loop.runtime(), local_target(server.port(), true));
    // Each attempt reads the CA file and the name when it builds its context, so they are set
    // before start to hold from the first attempt on.
    if (c.trustCa) {
        client.setCaCertificateFile(certs.ca());
    }
    if (!c.hostname.empty()) {
        client.setCertificateHostname(c.hostname);
    }
    // True even for the cases that are refused, because the handshake takes place later on the I/O
    // thread.
    ASSERT_TRUE(client.start());
    if (c.accepted) {
        ASSERT_TRUE(loop.step_until([&] { return client.isConnected(); }, 10000ms));
        EXPECT_TRUE(server.wait_for("OPEN /", 1, 1000ms));
    } else {
        // Refused, and tried again: every attempt fails its handshake.
        ASSERT_TRUE(loop.step_until([&] { return client.failures().size() >= 2; }, 10000ms));
        EXPECT_EQ(client.opens(), 0u);
        EXPECT_TRUE(server.events("OPEN").empty());
    }
    loop.step_for(50ms);
    // Holds for refused cases too: the context is ready before the handshake in which the server
    // is turned down.
    EXPECT_TRUE(loop.has(VEL_LOGLEVEL_INFO, "onInitTls: Secured websocket initialised"));
    EXPECT_TRUE(loop.has(c.level, c.line)) << c.line;
}

// This line is about the issuer: the client's callback compares names at depth 1, while OpenSSL
// checks the server's own certificate against the expected name.
const std::string kMatch = std::string("verifyCertificate: Match a common name for ") + kName;
const std::string kNoMatch = std::string("verifyCertificate: No matching names for ") + kName;
// Logged whenever OpenSSL itself objects, so an untrusted chain and a wrong name on the server's
// certificate give the same line.
const std::string kRefused = "verifyCertificate: Failed to verify the server certificate";

// In the first row the common name "server" does no harm, as OpenSSL looks at it only when there
// is no DNS alternative name; the second row relies on that fallback. "Vek-Assistant" passes
// OpenSSL's checks but fails the client's exact comparison with the issuer's name. For
// "driver.local" the CA must carry the new name too. In the TLS 1.1 row the two sides share no
// version, so no certificate is looked at and only the general failure line appears.
INSTANTIATE_TEST_SUITE_P(
    Cases, WebSocketTlsTest,
    ::testing::Values(TlsCase{"server name in the alternative name, issued by the named CA",
                              {kName, "server", kName},
                              true,
                              "",
                              true,
                              VEL_LOGLEVEL_INFO,
                              kMatch},
                      TlsCase{"server name as the common name only",
                              {kName, kName, ""},
                              true,
                              "",
                              true,
                              VEL_LOGLEVEL_INFO,
                              kMatch},
                      TlsCase{"a certificate of the trusted CA for another name",
                              {kName, "someone-else", "someone-else"},
                              true,
                              "",
                              false,
                              VEL_LOGLEVEL_ERROR,
                              kRefused},
                      TlsCase{"the CA's name differs in letter case",
                              {"Vek-Assistant", kName, kName},
                              true,
                              "",
                              false,
                              VEL_LOGLEVEL_ERROR,
                              kNoMatch},
                      TlsCase{"no CA file: nothing is trusted",
                              {kName, kName, kName},
                              false,
                              "",
                              false,
                              VEL_LOGLEVEL_ERROR,
                              kRefused},
                      TlsCase{"another expected name, set by the owner",
                              {"driver.local", "driver.local", "driver.local"},
                              true,
                              "",
                              true,
                              VEL_LOGLEVEL_INFO,
                              "verifyCertificate: Match a common name for driver.local",
                              "driver.local"},
                      TlsCase{"a server that offers TLS 1.2 at most",
                              {kName, kName, kName},
                              true,
                              "1.2",
                              true,
                              VEL_LOGLEVEL_INFO,
                              kMatch},
                      TlsCase{"a server that offers TLS 1.1 at most",
                              {kName, kName, kName},
                              true,
                              "1.1",
                              false,
                              VEL_LOGLEVEL_WARNING,
                              "operator(): websocket failed",
                              "",
                              true}),
    [](const auto& info) { return test_name(info.param.what); });

}  // namespace
