#include "link_fixture.h"

#include <signal.h>

#include <cctype>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "test_support/ts_child.h"
#include "test_support/ts_wait.h"

namespace link_test {

namespace {

constexpr const char* kPython = "/usr/bin/python3";

// Whole lines only: the server may be writing the next one.
std::vector<std::string> read_lines(const std::string& path) {
    std::ifstream in(path);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> lines;
    size_t begin = 0;
    size_t eol = 0;
    while ((eol = text.find('\n', begin)) != std::string::npos) {
        lines.push_back(text.substr(begin, eol - begin));
        begin = eol + 1;
    }
    return lines;
}

}  // namespace

std::string test_name(const char* what) {
    std::string name;
    for (const char* p = what; *p != '\0'; ++p) {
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
    if (runtime_) {
        runtime_->terminate();
    }
    runtime_.reset();
    vel_env_release(env_);
}

bool LoopWithLog::step_until(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
    return vek_test::step_until([&] { runtime_->step(vel_utime{0, 10000}); }, cond, limit);
}

void LoopWithLog::step_for(std::chrono::milliseconds time) {
    const auto end = Clock::now() + time;
    while (Clock::now() < end) {
        runtime_->step(vel_utime{0, 10000});
    }
}

// --- DriverSide ---------------------------------------------------------------------------

bool DriverSide::available() {
    return vek_test::run_program({kPython, "-c", "import websockets"});
}

DriverSide::DriverSide(const Options& o) : eventsPath_(dir_.at("events")) {
    std::vector<std::string> args{
        kPython,         VEK_DRIVER_SIDE_SERVER,      "--mode", o.mode,
        "--status",      std::to_string(o.status),    "--port", std::to_string(o.port),
        "--delay-first", std::to_string(o.delayFirst)};
    if (!o.errorMsg.empty()) {
        args.insert(args.end(), {"--error-msg", o.errorMsg});
    }
    if (!o.cert.empty()) {
        args.insert(args.end(), {"--cert", o.cert, "--key", o.key});
    }
    if (!o.maxTls.empty()) {
        args.insert(args.end(), {"--max-tls", o.maxTls});
    }
    std::string why;
    pid_ = vek_test::start_program(args, vek_test::ChildOutput{eventsPath_, false}, &why);
    if (pid_ < 0) {
        ADD_FAILURE() << "could not start the driver side's server: " << why;
        return;
    }
    if (!wait_for("PORT ", 1, 10000ms)) {
        ADD_FAILURE() << "the driver side's server did not report its port";
        return;
    }
    port_ = static_cast<uint16_t>(std::stoi(events("PORT ").front().substr(5)));
}

DriverSide::~DriverSide() {
    vek_test::stop_program(&pid_, SIGTERM, 5000ms);
}

void DriverSide::kill() {
    vek_test::stop_program(&pid_, SIGKILL, 5000ms);
}

bool DriverSide::wait_for(const std::string& prefix, size_t count,
                          std::chrono::milliseconds limit) {
    return vek_test::wait_until([&] { return events(prefix).size() >= count; }, limit, 5ms);
}

std::vector<std::string> DriverSide::events(const std::string& prefix) {
    std::vector<std::string> out;
    for (const std::string& e : read_lines(eventsPath_)) {
        if (e.rfind(prefix, 0) == 0) {
            out.push_back(e);
        }
    }
    return out;
}

// --- Certificates -------------------------------------------------------------------------

Certificates::Certificates(const Names& names) {
    if (!dir_.ok()) {
        return;
    }
    const std::string ext = dir_.at("server.ext");
    {
        std::ofstream f(ext);
        f << "basicConstraints=CA:FALSE\n";
        if (!names.serverDnsName.empty()) {
            f << "subjectAltName=DNS:" << names.serverDnsName << "\n";
        }
    }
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
    ok_ = vek_test::run_program(ca) && vek_test::run_program(csr) && vek_test::run_program(sign);
    EXPECT_TRUE(ok_) << "openssl could not make the certificates";
}

}  // namespace link_test
