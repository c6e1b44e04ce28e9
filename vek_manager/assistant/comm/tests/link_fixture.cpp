#include "link_fixture.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include <gtest/gtest.h>

#include "test_support/ts_wait.h"

extern char** environ;

namespace link_test {

namespace {

constexpr const char* kPython = "/usr/bin/python3";

// posix_spawn with the given descriptors as the child's standard input and
// output (-1: /dev/null); -1 when it could not start.
pid_t spawn(const std::vector<std::string>& args, int in, int out) {
    std::vector<char*> argv;
    for (const std::string& a : args) {
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (in >= 0) {
        posix_spawn_file_actions_adddup2(&actions, in, 0);
    } else {
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    }
    if (out >= 0) {
        posix_spawn_file_actions_adddup2(&actions, out, 1);
    } else {
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    }
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
        pid = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// The child's exit status within limit; killed and -1 when it does not end.
int wait_exit(pid_t pid, std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    for (;;) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) {
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        if (Clock::now() >= end) {
            ::kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(5ms);
    }
}

int run(const std::vector<std::string>& args) {
    const pid_t pid = spawn(args, -1, -1);
    return pid < 0 ? -1 : wait_exit(pid, 30000ms);
}

}  // namespace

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
    return run({kPython, "-c", "import websockets"}) == 0;
}

DriverSide::DriverSide(const Options& o) {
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
    int in[2];
    int out[2];
    if (pipe2(in, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe";
        return;
    }
    if (pipe2(out, O_CLOEXEC) != 0) {
        close(in[0]);
        close(in[1]);
        ADD_FAILURE() << "pipe";
        return;
    }
    pid_ = spawn(args, in[0], out[1]);
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
    if (pid_ < 0) {
        ADD_FAILURE() << "could not start " << kPython;
        return;
    }
    reader_ = std::thread([this] { read_events(); });
    if (!wait_for("PORT ", 1, 10000ms)) {
        ADD_FAILURE() << "the driver side's server did not report its port";
        return;
    }
    port_ = static_cast<uint16_t>(std::stoi(events("PORT ").front().substr(5)));
}

DriverSide::~DriverSide() {
    if (stdin_ >= 0) {
        close(stdin_);  // the server's signal to end
    }
    if (pid_ > 0) {
        wait_exit(pid_, 5000ms);
    }
    if (reader_.joinable()) {
        reader_.join();
    }
    if (stdout_ >= 0) {
        close(stdout_);
    }
}

void DriverSide::kill() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        wait_exit(pid_, 5000ms);
        pid_ = -1;
    }
}

void DriverSide::read_events() {
    std::string pending;
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(stdout_, buffer, sizeof(buffer));
        if (n <= 0) {
            return;
        }
        pending.append(buffer, static_cast<size_t>(n));
        size_t eol = 0;
        while ((eol = pending.find('\n')) != std::string::npos) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                events_.push_back(pending.substr(0, eol));
            }
            changed_.notify_all();
            pending.erase(0, eol + 1);
        }
    }
}

bool DriverSide::wait_for(const std::string& prefix, size_t count,
                          std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [&] {
        size_t n = 0;
        for (const std::string& e : events_) {
            n += e.rfind(prefix, 0) == 0 ? 1 : 0;
        }
        return n >= count;
    });
}

std::vector<std::string> DriverSide::events(const std::string& prefix) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> out;
    for (const std::string& e : events_) {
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
    ok_ = run(ca) == 0 && run(csr) == 0 && run(sign) == 0;
    EXPECT_TRUE(ok_) << "openssl could not make the certificates";
}

}  // namespace link_test
