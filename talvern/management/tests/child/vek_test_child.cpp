// A child program for the supervision tests: it speaks the keepalive the
// way the engine does (or in a form the test asks for), can fall silent,
// ignore SIGTERM, write to its outputs and end with a chosen code. Tests
// only; never installed.
//
//   --kp=PORT            keepalive server on 127.0.0.1 (0 or absent: none)
//   --kv= --ko=          version and opcode (any base: 0x0100), --kst= and
//   --kct=               server tag and client tag, as the engine reads them
//   --period-ms=N        between keepalives (default 3000)
//   --first-seq=N        sequence number of the first keepalive (default 1)
//   --silent-after=N     send N keepalives, then none (and keep running)
//   --size=N             datagram length: the 24-byte message cut or padded
//                        with zeros (default 24)
//   --status=N           status field of the keepalives (default 0)
//   --report             writes "reply <seq>" on stdout for each reply that
//                        the engine's client would accept
//   --ignore-sigterm     SIGTERM does nothing
//   --start-on-stdin     after "ready", sends nothing until a byte (or the
//                        end) comes on standard input: a test can start the
//                        server's timer for it first
//   --out=TEXT --err=TEXT  one line on standard output / error at start
//   --run-ms=N --exit=C  ends after N ms with exit code C (default: runs
//                        until a signal ends it)
//
// Once set up it writes "ready" on standard output, so that a test knows
// its SIGTERM disposition is in place.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lib_pelix_cpp/keepalive_server/px_keepalive_message.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
    uint16_t port = 0;
    uint16_t version = PX_KEEPALIVE_DEFAULT_VERSION;
    uint16_t opcode = PX_KEEPALIVE_DEFAULT_OPCODE;
    uint64_t serverTag = 0;
    uint16_t clientTag = 0;
    long periodMs = 3000;
    uint16_t firstSeq = 1;
    long silentAfter = -1;
    size_t size = PX_KEEPALIVE_MESSAGE_SIZE;
    uint16_t status = PX_KEEPALIVE_STATUS_REQUEST;
    bool report = false;
    bool ignoreSigterm = false;
    bool startOnStdin = false;
    std::string out, err;
    long runMs = -1;
    int exitCode = 0;
};

void writeLine(int fd, const std::string& text) {
    std::string line = text + "\n";
    const char* p = line.data();
    size_t left = line.size();
    while (left > 0) {
        ssize_t n = write(fd, p, left);
        if (n <= 0) {
            return;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
}

bool value(const char* arg, const char* name, const char** out) {
    size_t n = std::strlen(name);
    if (std::strncmp(arg, name, n) != 0) {
        return false;
    }
    *out = arg + n;
    return true;
}

bool parse(int argc, char** argv, Options* o) {
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        const char* v = nullptr;
        if (value(a, "--kp=", &v)) {
            o->port = static_cast<uint16_t>(std::strtoul(v, nullptr, 10));
        } else if (value(a, "--kv=", &v)) {
            o->version = static_cast<uint16_t>(std::strtoul(v, nullptr, 0));
        } else if (value(a, "--ko=", &v)) {
            o->opcode = static_cast<uint16_t>(std::strtoul(v, nullptr, 0));
        } else if (value(a, "--kst=", &v)) {
            o->serverTag = std::strtoull(v, nullptr, 10);
        } else if (value(a, "--kct=", &v)) {
            o->clientTag = static_cast<uint16_t>(std::strtoul(v, nullptr, 10));
        } else if (value(a, "--period-ms=", &v)) {
            o->periodMs = std::strtol(v, nullptr, 10);
        } else if (value(a, "--first-seq=", &v)) {
            o->firstSeq = static_cast<uint16_t>(std::strtoul(v, nullptr, 10));
        } else if (value(a, "--silent-after=", &v)) {
            o->silentAfter = std::strtol(v, nullptr, 10);
        } else if (value(a, "--size=", &v)) {
            o->size = std::strtoul(v, nullptr, 10);
        } else if (value(a, "--status=", &v)) {
            o->status = static_cast<uint16_t>(std::strtoul(v, nullptr, 0));
        } else if (std::strcmp(a, "--report") == 0) {
            o->report = true;
        } else if (std::strcmp(a, "--ignore-sigterm") == 0) {
            o->ignoreSigterm = true;
        } else if (std::strcmp(a, "--start-on-stdin") == 0) {
            o->startOnStdin = true;
        } else if (value(a, "--out=", &v)) {
            o->out = v;
        } else if (value(a, "--err=", &v)) {
            o->err = v;
        } else if (value(a, "--run-ms=", &v)) {
            o->runMs = std::strtol(v, nullptr, 10);
        } else if (value(a, "--exit=", &v)) {
            o->exitCode = static_cast<int>(std::strtol(v, nullptr, 10));
        } else {
            writeLine(STDERR_FILENO, std::string("vek_test_child: unknown option ") + a);
            return false;
        }
    }
    return o->periodMs > 0 && o->size <= 1496;
}

int openSocket(uint16_t port) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

void sendKeepalive(int fd, const Options& o, uint16_t seq) {
    px_keepalive_message m =
        px_keepalive_message_request(o.version, seq, o.opcode, o.clientTag, o.serverTag);
    m.status = o.status;
    uint8_t whole[PX_KEEPALIVE_MESSAGE_SIZE];
    if (px_keepalive_message_write(&m, whole, sizeof whole) != VEL_ERR_SUCCESS) {
        return;
    }
    std::vector<uint8_t> datagram(o.size, 0);
    std::memcpy(datagram.data(), whole, o.size < sizeof whole ? o.size : sizeof whole);
    // A refused port (no server yet) only costs this keepalive.
    (void)send(fd, datagram.data(), datagram.size(), 0);
}

void readReplies(int fd, const Options& o) {
    uint8_t buf[1496];
    for (;;) {
        ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n < 0) {
            return;
        }
        if (o.report && px_keepalive_message_is_reply(buf, static_cast<size_t>(n), o.version,
                                                      o.opcode, o.clientTag, o.serverTag)) {
            px_keepalive_message reply{};
            px_keepalive_message_read(buf, static_cast<size_t>(n), &reply);
            writeLine(STDOUT_FILENO, "reply " + std::to_string(reply.sequence));
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (!parse(argc, argv, &o)) {
        return 64;
    }
    std::signal(SIGPIPE, SIG_IGN);
    if (o.ignoreSigterm) {
        std::signal(SIGTERM, SIG_IGN);
    }
    int fd = o.port != 0 ? openSocket(o.port) : -1;
    if (o.port != 0 && fd < 0) {
        writeLine(STDERR_FILENO, std::string("vek_test_child: socket: ") + std::strerror(errno));
        return 71;
    }
    if (!o.out.empty()) {
        writeLine(STDOUT_FILENO, o.out);
    }
    if (!o.err.empty()) {
        writeLine(STDERR_FILENO, o.err);
    }
    writeLine(STDOUT_FILENO, "ready");
    if (o.startOnStdin) {
        char go;
        while (read(STDIN_FILENO, &go, 1) < 0 && errno == EINTR) {
        }
    }

    const auto start = Clock::now();
    auto nextSend = start;
    uint16_t seq = o.firstSeq;
    long sent = 0;
    for (;;) {
        auto now = Clock::now();
        if (o.runMs >= 0 && now - start >= std::chrono::milliseconds(o.runMs)) {
            return o.exitCode;
        }
        bool sending = fd >= 0 && (o.silentAfter < 0 || sent < o.silentAfter);
        if (sending && now >= nextSend) {
            sendKeepalive(fd, o, seq);
            ++sent;
            // As the engine's client: after 65535 comes 1, never 0 again.
            seq = static_cast<uint16_t>(seq + 1);
            if (seq == 0) {
                seq = 1;
            }
            nextSend += std::chrono::milliseconds(o.periodMs);
            continue;
        }
        auto wake = now + std::chrono::seconds(1);
        if (sending && nextSend < wake) {
            wake = nextSend;
        }
        if (o.runMs >= 0 && start + std::chrono::milliseconds(o.runMs) < wake) {
            wake = start + std::chrono::milliseconds(o.runMs);
        }
        int waitMs = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(wake - now).count()) + 1;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, fd >= 0 ? 1 : 0, waitMs) > 0) {
            readReplies(fd, o);
        }
    }
}
