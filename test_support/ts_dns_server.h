// A DNS server for tests: dns_server.py beside this file, built on Debian's
// python3-dnslib, answering from a zone the test sets, reporting every
// question it receives, and sending hand-made bytes on request (from its own
// socket, or from another address or port). Also a private resolv.conf for a
// namespace child, and a fixture that runs its tests in a network and mount
// namespace of their own with the server on 127.0.0.1:53 and the resolver
// pointed at it, for code that asks the system for its DNS servers.
//
// Nothing here reports through gtest (but DnsNamespaceTest::SetUp's skip),
// so a namespace child can use all of it; failures come back as false with
// the reason in why().
//
// Ownership: a DnsServer owns its process and the folder of its event file;
// both go with it. Threads: the test's (or the namespace child's).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "test_support/ts_bytes.h"
#include "test_support/ts_netns.h"

namespace vek_test {

// Why the server cannot run here (python3-dnslib missing), or null.
const char* dns_server_unavailable();

class DnsServer {
  public:
    struct Question {
        uint16_t id = 0;
        std::string name;  // as dnslib prints it: dotted, with the final "."
        uint16_t type = 0;
        uint16_t klass = 0;
        std::string from_address;
        uint16_t from_port = 0;
    };

    // Starts the server on address:port (0: a free port) and waits, bounded,
    // until it listens.
    explicit DnsServer(const std::string& address = "127.0.0.1", uint16_t port = 0);
    ~DnsServer();  // ends the server
    DnsServer(const DnsServer&) = delete;
    DnsServer& operator=(const DnsServer&) = delete;

    bool ok() const { return port_ != 0; }
    const std::string& why() const { return why_; }
    const std::string& address() const { return address_; }
    uint32_t address_netorder() const;
    uint16_t port() const { return port_; }

    // Zone-file lines ("name TTL IN TYPE data"); replaces the records.
    bool set_zone(const std::string& zone);
    // SRV answers carry the A records of their targets as additional records.
    bool set_glue(bool on);
    // Off: questions are reported, never answered.
    bool set_answering(bool on);
    // One datagram of the bytes, from the address and port given (the
    // server's own socket when they are its own).
    bool send(const std::string& from_address, uint16_t from_port, const std::string& to_address,
              uint16_t to_port, const Bytes& bytes);
    // The bytes to whoever asked the question, from the server's socket.
    bool answer(const Question& question, const Bytes& bytes);

    // Every question so far, in the order they came.
    std::vector<Question> questions();
    // Waits until at least count questions came (of that name, ignoring
    // case and the final dot, when one is given).
    bool wait_for_questions(size_t count, std::chrono::milliseconds limit,
                            const std::string& name = "");

  private:
    bool command(const std::string& text);

    std::string dir_;
    std::string events_;
    std::string address_;
    pid_t pid_ = -1;
    uint16_t port_ = 0;
    uint16_t control_port_ = 0;
    std::string why_;
};

// In a namespace child whose mount namespace is its own and private: the
// resolver's /etc/resolv.conf becomes a private file holding text, and
// LOCALDOMAIN is cleared so the file's domain counts. Later calls rewrite
// that file in place.
bool use_private_resolv_conf(const std::string& text, std::string* why);

// Tests whose bodies run in a namespace child with their own network (lo
// up, 127.0.0.0/8) and mount namespaces, resolv_conf() as /etc/resolv.conf,
// and dns_ serving 127.0.0.1:53. Skips without root, iproute2 or dnslib;
// fails when the server does not start.
class DnsNamespaceTest : public ChildNamespace {
  protected:
    void SetUp() override;
    bool enter(Failures* f) override;
    void run_in_namespace(const std::function<void(Failures&)>& body);
    virtual std::string resolv_conf() const {
        return "nameserver 127.0.0.1\nsearch example.test\n";
    }

    std::unique_ptr<DnsServer> dns_;
};

}  // namespace vek_test
