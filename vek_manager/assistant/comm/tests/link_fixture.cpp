/*
 * Sets up and takes down what the link tests stand on: an environment with a capturing logger, a
 * runtime stepped by hand, and a short-lived certificate chain from three openssl runs. A test
 * waits by stepping the runtime rather than by sleeping, so queued work gets its turn during the
 * wait. Setup errors are reported as test failures, and the certificates also leave their outcome
 * in ok().
 */
#include "link_fixture.h"

#include <cctype>
#include <fstream>

#include <gtest/gtest.h>

#include "test_support/ts_child.h"
#include "test_support/ts_wait.h"

namespace link_test {

std::string test_name(const char* what) {
    std::string name;
    for (const char* p = what; *p != '\0'; ++p) {
        // The cast matters because isalnum is undefined for a negative char. "stop accepted"
        // becomes "stopaccepted", so descriptions that differ only in spaces or punctuation end up
        // with the same name.
        if (std::isalnum(static_cast<unsigned char>(*p))) {
            name += *p;
        }
    }
    return name;
}

// --- LoopWithLog --------------------------------------------------------------------------

LoopWithLog::LoopWithLog() {
    EXPECT_EQ(vel_env_setup_local(&env_, log_.log(), nullptr), 0u);
    auto [err, runtime] = Pelix::createEventLoopRuntime(env_, false);
    EXPECT_EQ(err, 0u);
    runtime_ = runtime;
}

LoopWithLog::~LoopWithLog() {
    // The runtime goes before the environment it was created on. The log is checked last, so lines
    // written during the teardown count too.
    if (runtime_) {
        runtime_->terminate();
    }
    runtime_.reset();
    vel_env_release(env_);
    for (const std::string& line : log_.lines_written_off(owner_)) {
        ADD_FAILURE() << "logged on another thread than the stepping one: " << line;
    }
}

bool LoopWithLog::step_until(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
    return vek_test::step_until([&] { runtime_->step(vel_utime{0, 10000}); }, cond, limit);
}

void LoopWithLog::step_for(std::chrono::milliseconds time) {
    const auto end = Clock::now() + time;
    // The time is checked between passes only, so the last pass may run beyond the end.
    while (Clock::now() < end) {
        runtime_->step(vel_utime{0, 10000});
    }
}

// --- Certificates -------------------------------------------------------------------------

Certificates::Certificates(const Names& names) {
    if (!dir_.ok()) {
        return;
    }
    const std::string ext = dir_.at("server.ext");
    {
        // The inner scope closes the stream, so the text is written out before openssl reads the
        // file.
        std::ofstream f(ext);
        f << "basicConstraints=CA:FALSE\n";
        if (!names.serverDnsName.empty()) {
            f << "subjectAltName=DNS:" << names.serverDnsName << "\n";
        }
    }
    // With -nodes the keys are written without a passphrase, so no run stops to ask for one.
    const std::vector<std::string> key{"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                                       "-nodes"};
    std::vector<std::string> ca{"/usr/bin/openssl", "req", "-x509"};
    ca.insert(ca.end(), key.begin(), key.end());
    ca.insert(ca.end(),
              {"-keyout", dir_.at("ca.key"), "-out", this->ca(), "-days", "2", "-subj",
               "/CN=" + names.caCommonName, "-addext", "basicConstraints=critical,CA:TRUE",
               "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
    std::vector<std::string> csr{"/usr/bin/openssl", "req"};
    csr.insert(csr.end(), key.begin(), key.end());
    csr.insert(csr.end(), {"-keyout", this->key(), "-out", dir_.at("server.csr"), "-subj",
                           "/CN=" + names.serverCommonName});
    const std::vector<std::string> sign{"/usr/bin/openssl",
                                        "x509",
                                        "-req",
                                        "-in",
                                        dir_.at("server.csr"),
                                        "-CA",
                                        this->ca(),
                                        "-CAkey",
                                        dir_.at("ca.key"),
                                        "-CAcreateserial",
                                        "-out",
                                        cert(),
                                        "-days",
                                        "2",
                                        "-extfile",
                                        ext};
    // The order is fixed: signing reads the CA's files and the request that the first two runs
    // write. The first failure skips the rest.
    ok_ = vek_test::run_program(ca) && vek_test::run_program(csr) && vek_test::run_program(sign);
    EXPECT_TRUE(ok_) << "openssl could not make the certificates";
}

}  // namespace link_test
