/*
 * Runs a Python DNS server as a child process and talks to it over two channels: its output lands
 * in an event file that is read again for each query, and commands go as UDP datagrams to a
 * control port on loopback. The constructor waits for the READY line, which carries both ports, so
 * commands work only after that. The private resolv.conf is a bind mount made once per process and
 * rewritten later. The fixture joins these parts: it checks the requirements, enters new
 * namespaces, points the resolver at the server and keeps the server alive around each test body.
 */
#include "test_support/ts_dns_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <strings.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "test_support/ts_child.h"
#include "test_support/ts_wait.h"

namespace vek_test {

namespace {

using namespace std::chrono_literals;

constexpr const char* kPython = "/usr/bin/python3";
constexpr const char* kResolvConf = "/etc/resolv.conf";

// Reads errno, so it must be called before anything else can change it.
std::string errno_text(const char* what) {
    return std::string(what) + ": " + std::strerror(errno);
}

// Whole lines only: the server may be writing the next one.
std::vector<std::string> read_lines(const std::string& path) {
    // A file that cannot be opened reads as empty, so a caller may poll before it exists.
    std::ifstream in(path);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> lines;
    size_t begin = 0;
    size_t eol = 0;
    // "Q 1\nQ 2" yields only "Q 1"; the rest shows up in a later read, once its newline is
    // written.
    while ((eol = text.find('\n', begin)) != std::string::npos) {
        lines.push_back(text.substr(begin, eol - begin));
        begin = eol + 1;
    }
    return lines;
}

std::string hex_text(const Bytes& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (uint8_t b : bytes) {
        // High half first and always two digits, so 0x0a gives "0a" and the receiver needs no
        // separators.
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// DNS names ignore case, and the final dot only marks a full name: "Example.Test." and
// "example.test" are equal. The sizes are compared first, so a name never matches one it merely
// begins.
bool same_name(const std::string& a, const std::string& b) {
    auto bare = [](std::string s) {
        if (!s.empty() && s.back() == '.') {
            s.pop_back();
        }
        return s;
    };
    const std::string x = bare(a);
    const std::string y = bare(b);
    return x.size() == y.size() && strncasecmp(x.c_str(), y.c_str(), x.size()) == 0;
}

// Set once the bind mount is in place. A forked child changes its own copy, so the parent and
// later children still see false.
bool g_private_resolv_conf = false;

}  // namespace

const char* dns_server_unavailable() {
    // A static local, so Python is started once per process and its result is reused for every
    // later test.
    static const bool have = run_program({kPython, "-c", "import dnslib"});
    return have ? nullptr : "python3-dnslib is not installed";
}

DnsServer::DnsServer(const std::string& address, uint16_t port) : address_(address) {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array.
    char pattern[] = "/tmp/vek_dns_server_XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        why_ = errno_text("mkdtemp");
        return;
    }
    dir_ = pattern;
    events_ = dir_ + "/events";
    pid_ = start_program({kPython, VEK_DNS_SERVER, "--addr", address, "--port",
                          std::to_string(port)},
                         ChildOutput{events_, false}, &why_);
    if (pid_ < 0) {
        why_ = "could not start the DNS server: " + why_;
        return;
    }
    std::string ready;
    const bool up = wait_until(
        [&] {
            for (const std::string& line : read_lines(events_)) {
                if (line.rfind("READY ", 0) == 0) {
                    ready = line;
                    return true;
                }
            }
            return false;
        },
        10000ms, 5ms);
    // Returning here leaves port_ at 0, which is what ok() tests; the process is still ended by
    // the destructor.
    if (!up) {
        why_ = "the DNS server did not report that it listens";
        return;
    }
    // Skips the six characters of "READY ". From "READY 5353 40001" port_ becomes 5353 and
    // control_port_ 40001. When port 0 was asked for, this line is how the real port becomes
    // known.
    std::istringstream words(ready.substr(6));
    unsigned dns = 0;
    unsigned control = 0;
    words >> dns >> control;
    control_port_ = static_cast<uint16_t>(control);
    port_ = static_cast<uint16_t>(dns);
}

DnsServer::~DnsServer() {
    // The process goes first, since its output is written to the folder removed next. The error
    // code form keeps remove_all from throwing out of a destructor.
    stop_program(&pid_, SIGTERM, 5000ms);
    if (!dir_.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
}

uint32_t DnsServer::address_netorder() const {
    in_addr a{};
    inet_pton(AF_INET, address_.c_str(), &a);
    return a.s_addr;
}

// Sends one command and waits up to five seconds for its reply. Each call opens its own socket, so
// a late reply to an earlier command goes to a closed one. The target is loopback whatever
// address_ is, and loopback belongs to one network namespace, so the caller must be in the
// server's.
bool DnsServer::command(const std::string& text) {
    if (control_port_ == 0) {
        why_ = "the DNS server is not running";
        return false;
    }
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        why_ = errno_text("socket");
        return false;
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(control_port_);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = sendto(s, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to),
                     sizeof to) == static_cast<ssize_t>(text.size());
    std::string reply;
    if (ok) {
        pollfd p{s, POLLIN, 0};
        char buf[512];
        // Stays -1 when poll runs out of time, which then counts as no reply.
        ssize_t n = -1;
        if (poll(&p, 1, 5000) == 1) {
            n = recv(s, buf, sizeof buf, 0);
        }
        ok = n > 0;
        if (ok) {
            reply.assign(buf, static_cast<size_t>(n));
        }
    }
    close(s);
    // Only the exact text "OK" is success. The command is cut to 40 characters in the message
    // because a zone or a hex dump can be very long.
    if (!ok || reply != "OK") {
        why_ = "the DNS server refused \"" + text.substr(0, 40) + "\": " +
               (reply.empty() ? "no reply" : reply);
        return false;
    }
    return true;
}

bool DnsServer::set_zone(const std::string& zone) {
    // The whole zone travels in one datagram, line breaks included, so it has to fit in one.
    return command("zone " + zone);
}

bool DnsServer::set_glue(bool on) {
    return command(on ? "glue on" : "glue off");
}

bool DnsServer::set_answering(bool on) {
    return command(on ? "answer on" : "answer off");
}

bool DnsServer::send(const std::string& from_address, uint16_t from_port,
                     const std::string& to_address, uint16_t to_port, const Bytes& bytes) {
    return command("send " + from_address + " " + std::to_string(from_port) + " " + to_address +
                   " " + std::to_string(to_port) + " " + hex_text(bytes));
}

bool DnsServer::answer(const Question& question, const Bytes& bytes) {
    // Uses the server's own address and port as the source, because resolvers drop replies from
    // elsewhere. The bytes are passed on as given: question.id is not filled in here, so the
    // caller puts the id into them.
    return send(address_, port_, question.from_address, question.from_port, bytes);
}

std::vector<DnsServer::Question> DnsServer::questions() {
    std::vector<Question> out;
    for (const std::string& line : read_lines(events_)) {
        if (line.rfind("Q ", 0) != 0) {
            continue;
        }
        std::istringstream words(line.substr(2));
        Question q;
        unsigned id = 0;
        unsigned type = 0;
        unsigned klass = 0;
        unsigned port = 0;
        words >> id >> q.name >> type >> klass >> q.from_address >> port;
        q.id = static_cast<uint16_t>(id);
        q.type = static_cast<uint16_t>(type);
        q.klass = static_cast<uint16_t>(klass);
        q.from_port = static_cast<uint16_t>(port);
        out.push_back(q);
    }
    return out;
}

// Counts from the server's start, not from this call: after one question has been seen, waiting
// for the next takes a count of 2.
bool DnsServer::wait_for_questions(size_t count, std::chrono::milliseconds limit,
                                   const std::string& name) {
    return wait_until(
        [&] {
            size_t n = 0;
            for (const Question& q : questions()) {
                n += name.empty() || same_name(q.name, name);
            }
            return n >= count;
        },
        limit, 2ms);
}

bool use_private_resolv_conf(const std::string& text, std::string* why) {
    // The mount is made once; a second one would stack on the first. Later calls go straight to
    // rewriting the text.
    if (!g_private_resolv_conf) {
        char pattern[] = "/tmp/vek_resolv_XXXXXX";
        const int fd = mkstemp(pattern);
        if (fd < 0) {
            *why = errno_text("mkstemp");
            return false;
        }
        close(fd);
        const bool bound = mount(pattern, kResolvConf, nullptr, MS_BIND, nullptr) == 0;
        // The reason is composed before unlink, which could change errno.
        if (!bound) {
            *why = errno_text("bind-mounting a private resolv.conf");
        }
        // The mount holds the file; its name is not needed any more.
        unlink(pattern);
        if (!bound) {
            return false;
        }
        g_private_resolv_conf = true;
        // Both variables would override the file: LOCALDOMAIN its search list and RES_OPTIONS its
        // options.
        unsetenv("LOCALDOMAIN");
        unsetenv("RES_OPTIONS");
    }
    // Truncated in place, because the mount is tied to this very file; renaming a new one over a
    // mount point fails.
    std::ofstream out(kResolvConf, std::ios::trunc);
    out << text;
    // Closing flushes the buffer, so a failed write shows in the check that follows.
    out.close();
    if (!out) {
        *why = "cannot write the private resolv.conf";
        return false;
    }
    return true;
}

void DnsNamespaceTest::SetUp() {
    // Creating namespaces, mounting and binding port 53 all need privileges. The checks sit here
    // because this runs in the gtest process, where a skip is recorded.
    if (geteuid() != 0) {
        GTEST_SKIP() << "a network namespace with a DNS server on port 53 needs root";
    }
    if (ip_command() == nullptr) {
        GTEST_SKIP() << "iproute2's ip command is not installed";
    }
    if (const char* why = dns_server_unavailable()) {
        GTEST_SKIP() << why;
    }
}

bool DnsNamespaceTest::enter(Failures* f) {
    if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) {
        f->text = errno_text("cannot create namespaces");
        return false;
    }
    // A new mount namespace inherits the sharing of the old one. Without this step the bind mount
    // over resolv.conf could spread to the host, so it must come before use_private_resolv_conf.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        f->text = errno_text("cannot make mounts private");
        return false;
    }
    // A new network namespace starts with its loopback interface down, and neither the server nor
    // its control port could be reached.
    if (!ip({"link", "set", "lo", "up"})) {
        f->text = "cannot bring lo up";
        return false;
    }
    return use_private_resolv_conf(resolv_conf(), &f->text);
}

void DnsNamespaceTest::run_in_namespace(const std::function<void(Failures&)>& body) {
    ChildNamespace::run_in_namespace([&](Failures& f) {
        // A server that does not start fails the test: only what the system
        // refuses skips it.
        dns_ = std::make_unique<DnsServer>("127.0.0.1", 53);
        if (dns_->ok()) {
            body(f);
        } else {
            f.add(__LINE__, dns_->why());
        }
        // The child ends with _exit: the server and its folder go here.
        dns_.reset();
    });
}

}  // namespace vek_test
