// The engine as the service runs it: the real vek_zaz binary, started with
// the service's command line, and peers written here from the wire formats
// (never through the engine's own codecs): a driver that maps the segment, a
// clock feeder, the clock bridge's sample rate server, a VEVA controller and
// a socket that receives a transmit flow.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <time.h>
#include <unistd.h>
#include <vector>

#include "platform/vel_wire.h"
#include "test_support/ts_temp_dir.h"
#include "test_support/ts_udp_peer.h"
#include "test_support/ts_wait.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// --- Small helpers -------------------------------------------------------------------------

bool waitFor(std::chrono::milliseconds limit, const std::function<bool()>& condition) {
    return vek_test::wait_until(condition, limit, std::chrono::milliseconds(5));
}

template <typename T>
void putHost(uint8_t* p, T v) {
    std::memcpy(p, &v, sizeof(v));
}

// A UDP socket on 127.0.0.1, bound to an ephemeral port.
class Udp {
  public:
    Udp() {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        socklen_t len = sizeof(a);
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~Udp() { close(fd_); }
    Udp(const Udp&) = delete;
    Udp& operator=(const Udp&) = delete;

    uint16_t port() const { return port_; }
    void sendTo(uint16_t port, const uint8_t* data, size_t length) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        sendto(fd_, data, length, 0, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    }
    // One datagram within timeoutMs; its length, or -1. from: its source port.
    ssize_t receive(uint8_t* buffer, size_t size, int timeoutMs, uint16_t* from = nullptr) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, timeoutMs) <= 0) {
            return -1;
        }
        sockaddr_in a{};
        socklen_t len = sizeof(a);
        const ssize_t n = recvfrom(fd_, buffer, size, 0, reinterpret_cast<sockaddr*>(&a), &len);
        if (from != nullptr) {
            *from = ntohs(a.sin_port);
        }
        return n;
    }
    // Drops everything waiting.
    void drain() {
        uint8_t b[2048];
        while (receive(b, sizeof(b), 0) >= 0) {
        }
    }

  private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

// A port for the sockets the engine binds itself.
uint16_t freePort() {
    return vek_test::unassigned_udp_port();
}

// The engine's child process: killed and reaped whatever happens.
class Engine {
  public:
    explicit Engine(const std::vector<std::string>& args) {
        errPath_ = "/tmp/vek_zaz_test_" + std::to_string(getpid()) + "_" +
                   std::to_string(counter_++) + ".err";
        std::vector<std::string> all{VEK_ZAZ_PATH};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : all) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 2, errPath_.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
            pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Engine() {
        if (pid_ > 0 && !exited_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        unlink(errPath_.c_str());
    }
    bool started() const { return pid_ > 0; }
    void signal(int sig) { kill(pid_, sig); }
    // The exit status within limit; -1 while still running, -2 after a signal.
    int waitExit(std::chrono::milliseconds limit) {
        const auto end = Clock::now() + limit;
        while (!exited_) {
            int status = 0;
            const pid_t r = waitpid(pid_, &status, WNOHANG);
            if (r == pid_) {
                exited_ = true;
                status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -2;
                break;
            }
            if (Clock::now() >= end) {
                return -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return status_;
    }
    std::string errors() const {
        std::string text;
        if (FILE* f = std::fopen(errPath_.c_str(), "r")) {
            char b[4096];
            size_t n = 0;
            while ((n = std::fread(b, 1, sizeof(b), f)) > 0) {
                text.append(b, n);
            }
            std::fclose(f);
        }
        return text;
    }

  private:
    static inline int counter_ = 0;
    pid_t pid_ = -1;
    bool exited_ = false;
    int status_ = -1;
    std::string errPath_;
};

// --- The driver's view of the segment -----------------------------------------------------

// Header offsets of the shared segment, host byte order.
constexpr size_t kMagic = 0;            // u32 "TLVB", 'T' most significant
constexpr size_t kHeaderLength = 8;     // u32, 104
constexpr size_t kSequence = 28;        // u32, odd while the reset changes
constexpr size_t kSampleRate = 32;      // u32; 0: not running
constexpr size_t kTxInUse = 48;         // u32
constexpr size_t kRxInUse = 52;         // u32
constexpr size_t kResetSeconds = 64;    // u32
constexpr size_t kResetSamples = 68;    // u32
constexpr size_t kSamplesPerTick = 72;  // u32
constexpr size_t kTickCount = 80;       // u64
constexpr uint32_t kTlvb = 0x544C5642;

class FakeDriver {
  public:
    explicit FakeDriver(std::string name) : name_(std::move(name)) {}
    ~FakeDriver() {
        if (data_ != nullptr) {
            munmap(const_cast<uint8_t*>(data_), size_);
        }
    }
    // Maps the segment once it exists with its magic set.
    bool map() {
        const int fd = shm_open(name_.c_str(), O_RDONLY, 0);
        if (fd < 0) {
            return false;
        }
        struct stat st {};
        if (fstat(fd, &st) != 0 || st.st_size < 104) {
            close(fd);
            return false;
        }
        void* p = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_SHARED, fd, 0);
        close(fd);
        if (p == MAP_FAILED) {
            return false;
        }
        data_ = static_cast<const uint8_t*>(p);
        size_ = static_cast<size_t>(st.st_size);
        if (u32(kMagic) != kTlvb) {
            munmap(p, size_);
            data_ = nullptr;
            return false;
        }
        return true;
    }
    uint32_t u32(size_t offset) const {
        return __atomic_load_n(reinterpret_cast<const uint32_t*>(data_ + offset), __ATOMIC_SEQ_CST);
    }
    uint64_t u64(size_t offset) const {
        return __atomic_load_n(reinterpret_cast<const uint64_t*>(data_ + offset), __ATOMIC_SEQ_CST);
    }
    struct Reset {
        uint32_t seconds, samples, rate, sequence;
    };
    // A consistent copy of the reset fields under the sequence counter.
    Reset reset() const {
        for (;;) {
            const uint32_t s1 = u32(kSequence);
            Reset r{u32(kResetSeconds), u32(kResetSamples), u32(kSampleRate), s1};
            if ((s1 & 1) == 0 && u32(kSequence) == s1) {
                return r;
            }
        }
    }

  private:
    std::string name_;
    const uint8_t* data_ = nullptr;
    size_t size_ = 0;
};

// --- The clock feeder ----------------------------------------------------------------------

uint64_t monotonicRawNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC_RAW, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ULL + static_cast<uint64_t>(ts.tv_nsec);
}

// Timestamp mappings at 1 Hz: the engine's counter (CLOCK_MONOTONIC_RAW in
// nanoseconds) against a PTP time 1e9 s ahead of it, synchronised.
class ClockFeeder {
  public:
    explicit ClockFeeder(uint16_t clockPort) : port_(clockPort) {
        thread_ = std::thread([this] { run(); });
    }
    ~ClockFeeder() {
        stop_ = true;
        thread_.join();
    }
    int sent() const { return sent_.load(); }

  private:
    void run() {
        uint16_t sequence = 0;
        while (!stop_) {
            uint8_t d[48] = {};
            vel_store_be16(d + 0, 0x0102);  // protocol word
            vel_store_be16(d + 2, 48);      // length
            vel_store_be16(d + 4, sequence);
            vel_store_be16(d + 6, 0x8000);  // opcode, not checked
            vel_store_be16(d + 8, 0);       // status
            const uint64_t x = monotonicRawNs();
            const uint64_t y = x + 1000000000ULL * 1000000000ULL;
            putHost<uint32_t>(d + 12, static_cast<uint32_t>(x / 1000000000ULL));  // x0 seconds
            putHost<uint32_t>(d + 16, static_cast<uint32_t>(x % 1000000000ULL));  // x0 ns
            putHost<uint32_t>(d + 20, static_cast<uint32_t>(y / 1000000000ULL));  // y0 seconds
            putHost<uint32_t>(d + 24, static_cast<uint32_t>(y % 1000000000ULL));  // y0 ns
            putHost<int32_t>(d + 28, 0);                                          // ppb
            putHost<int32_t>(d + 32, 0);                                          // calibration ppb
            putHost<int32_t>(d + 36, 0);                                          // pull-up ppb
            putHost<uint32_t>(d + 40, sequence == 0 ? 1 : 0);  // reset on the first
            putHost<uint16_t>(d + 44, sequence);               // mapping sequence
            putHost<uint16_t>(d + 46, 1);                      // sync
            socket_.sendTo(port_, d, sizeof(d));
            sequence++;
            sent_++;
            for (int i = 0; i < 100 && !stop_; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
    }

    uint16_t port_;
    Udp socket_;
    std::atomic<bool> stop_{false};
    std::atomic<int> sent_{0};
    std::thread thread_;
};

// --- The service's keepalive server -------------------------------------------------------

// Answers every valid request with the 24-byte reply while `answering`:
// the request's first 16 bytes with status 0x0001, then the server tag.
class KeepaliveServer {
  public:
    KeepaliveServer(uint16_t version, uint16_t opcode, uint16_t clientTag, uint64_t serverTag)
        : version_(version), opcode_(opcode), clientTag_(clientTag), serverTag_(serverTag) {
        thread_ = std::thread([this] { run(); });
    }
    ~KeepaliveServer() {
        stop_ = true;
        thread_.join();
    }
    uint16_t port() const { return socket_.port(); }
    void setAnswering(bool on) { answering_ = on; }
    int replies() const { return replies_.load(); }
    Clock::time_point lastReply() const {
        return Clock::time_point(Clock::duration(lastReply_.load()));
    }

  private:
    void run() {
        while (!stop_) {
            uint8_t b[1500];
            uint16_t from = 0;
            const ssize_t n = socket_.receive(b, sizeof(b), 50, &from);
            if (n < 24 || !answering_) {
                continue;
            }
            uint64_t tag = 0;
            for (int i = 0; i < 8; ++i) {
                tag = (tag << 8) | b[16 + i];
            }
            if (vel_load_be16(b + 0) < version_ || vel_load_be16(b + 6) != opcode_ || vel_load_be16(b + 10) != clientTag_ ||
                tag != serverTag_) {
                continue;
            }
            uint8_t reply[24];
            std::memcpy(reply, b, 16);
            vel_store_be16(reply + 8, 0x0001);  // status
            for (int i = 0; i < 8; ++i) {
                reply[16 + i] = static_cast<uint8_t>(serverTag_ >> (56 - 8 * i));
            }
            socket_.sendTo(from, reply, sizeof(reply));
            lastReply_ = Clock::now().time_since_epoch().count();
            replies_++;
        }
    }

    uint16_t version_, opcode_, clientTag_;
    uint64_t serverTag_;
    Udp socket_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> answering_{true};
    std::atomic<int> replies_{0};
    std::atomic<Clock::rep> lastReply_{0};
    std::thread thread_;
};

// --- The VEVA controller ------------------------------------------------------------------

class Controller {
  public:
    explicit Controller(uint16_t vevaPort) : port_(vevaPort) {}

    // Sends request (its head's length and sequence filled in here) and
    // returns the response with the same sequence, or an empty vector.
    std::vector<uint8_t> call(uint16_t opcode, std::vector<uint8_t> body = {}) {
        std::vector<uint8_t> request(10 + body.size(), 0);
        vel_store_be16(request.data() + 0, 0x0102);  // the service's protocol word
        vel_store_be16(request.data() + 2, static_cast<uint16_t>(request.size()));
        vel_store_be16(request.data() + 4, ++sequence_);
        vel_store_be16(request.data() + 6, opcode);
        vel_store_be16(request.data() + 8, 0);
        std::copy(body.begin(), body.end(), request.begin() + 10);
        for (int attempt = 0; attempt < 20; ++attempt) {
            socket_.sendTo(port_, request.data(), request.size());
            uint8_t b[1500];
            const auto end = Clock::now() + std::chrono::milliseconds(250);
            while (Clock::now() < end) {
                const ssize_t n = socket_.receive(b, sizeof(b), 50);
                if (n >= 10 && vel_load_be16(b + 4) == sequence_ && vel_load_be16(b + 6) == opcode) {
                    return std::vector<uint8_t>(b, b + n);
                }
            }
        }
        return {};
    }

  private:
    uint16_t port_;
    uint16_t sequence_ = 0;
    Udp socket_;
};

// --- The runs ------------------------------------------------------------------------------

std::string loopbackIndex() {
    return std::to_string(if_nametoindex("lo"));
}

std::string segmentName(const char* what) {
    return std::string("VekTest") + what + std::to_string(getpid());
}

TEST(VekZazProcess, ImpossibleThreadCountEndsStartUpWithNotSupported) {
    Engine engine({"-i", loopbackIndex(), "--veva=" + std::to_string(freePort()), "--vevaEvents=0",
                   "--clock=" + std::to_string(freePort()), "--threads=3", "--timingMode=Poll",
                   "--audioBuffersName=" + segmentName("Threads")});
    ASSERT_TRUE(engine.started());
    EXPECT_EQ(engine.waitExit(std::chrono::seconds(20)), 9);
    EXPECT_NE(engine.errors().find("Error initialising ZAZ: NOTSUPPORTED"), std::string::npos)
        << engine.errors();
}

// What stands at the log's name is never followed, waited on or written
// into unless it is a regular file: another user who may write to the log
// folder could otherwise have the engine, run as root, cut any file.
TEST(VekZazProcess, LogFileInAMissingFolderEndsStartUpWithFive) {
    vek_test::TempDir dir("vek_zaz_log_");
    const std::string target = dir.at("root's file");
    std::ofstream(target) << "kept\n";
    const struct Case {
        const char* what;
        std::string path;
        std::string why;
    } cases[] = {
        {"a missing folder", dir.at("missing/zaz.log"), "NOTFOUND"},
        {"a link", dir.at("link.log"), "it is a symbolic link"},
        {"a FIFO with no reader", dir.at("fifo.log"), "it is a FIFO"},
        {"a folder", dir.at("folder.log"), "it is not a regular file"},
    };
    ASSERT_EQ(symlink(target.c_str(), cases[1].path.c_str()), 0);
    ASSERT_EQ(mkfifo(cases[2].path.c_str(), 0600), 0);
    ASSERT_EQ(mkdir(cases[3].path.c_str(), 0700), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Engine engine({"--lf=" + c.path, "-i", loopbackIndex(), "--timingMode=Poll",
                       "--audioBuffersName=" + segmentName("LogFile")});
        ASSERT_TRUE(engine.started());
        // At once: a FIFO's open does not wait for a reader.
        EXPECT_EQ(engine.waitExit(std::chrono::seconds(10)), 5);
        EXPECT_NE(engine.errors().find("Error opening logfile " + c.path + ": "),
                  std::string::npos)
            << engine.errors();
        EXPECT_NE(engine.errors().find(c.why), std::string::npos) << engine.errors();
    }
    EXPECT_EQ(vek_test::read_file(target), "kept\n");
}

TEST(VekZazProcess, RunsAsTheServiceStartsItAndStopsInOrderOnSigterm) {
    const std::string name = segmentName("Run");
    const uint16_t vevaPort = freePort();
    const uint16_t clockPort = freePort();
    KeepaliveServer keepalive(0x0102, 0x8001, 5, 77);
    Udp events;  // the controller's event port
    Udp bridge;  // the sample rate server
    Udp audio;   // where the transmit flow goes
    Engine engine({"-i",
                   loopbackIndex(),
                   "--veva=" + std::to_string(vevaPort),
                   "--vevaEvents=" + std::to_string(events.port()),
                   "--clock=" + std::to_string(clockPort),
                   "--cores=1",
                   "--threads=2",
                   "--txc=2",
                   "--rxc=2",
                   "--tick=16",
                   "--ticksPerBuffer=3000",
                   "--timingMode=Poll",
                   "--ll=3",
                   "--sharedMemoryMode=Direct",
                   "--txf=2",
                   "--rxf=2",
                   "--currSrate=48000",
                   "--srate=48000",
                   "--srate=44100",
                   "--audioBuffersName=" + name,
                   "--clockBridge",
                   "--clockBridgePort=" + std::to_string(bridge.port()),
                   "--kp=" + std::to_string(keepalive.port()),
                   "--kv=0x0102",
                   "--ko=0x8001",
                   "--kst=77",
                   "--kct=5"});
    ASSERT_TRUE(engine.started());

    // The driver finds the segment, its header laid out and not yet running.
    FakeDriver driver(name);
    ASSERT_TRUE(waitFor(std::chrono::seconds(20), [&] { return driver.map(); })) << engine.errors();
    EXPECT_EQ(driver.u32(kHeaderLength), 104u);
    EXPECT_EQ(driver.u32(kSamplesPerTick), 16u);
    EXPECT_EQ(driver.u32(kTxInUse), 2u);
    EXPECT_EQ(driver.u32(kRxInUse), 2u);

    // Without a clock the buffers do not run.
    EXPECT_TRUE(waitFor(std::chrono::seconds(15), [&] { return driver.reset().rate == 0; }));

    // The second mapping makes the first valid segment, which takes force on
    // a whole second one to two seconds later: then the rate and a fresh reset.
    ClockFeeder feeder(clockPort);
    ASSERT_TRUE(waitFor(std::chrono::seconds(20), [&] {
        const auto r = driver.reset();
        return r.rate == 48000 && r.seconds != 0;
    })) << engine.errors();
    EXPECT_GE(feeder.sent(), 2);

    // Ticks advance at 48000 / 16 = 3000 a second.
    const uint64_t t0 = driver.u64(kTickCount);
    const auto c0 = Clock::now();
    // A measuring window, not a wait for a condition.
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    const uint64_t t1 = driver.u64(kTickCount);
    const double seconds = std::chrono::duration<double>(Clock::now() - c0).count();
    const double rate = static_cast<double>(t1 - t0) / seconds;
    EXPECT_NEAR(rate, 3000.0, 450.0) << t0 << " " << t1;

    // The clock bridge gets the mappings forwarded.
    uint8_t b[2048];
    ssize_t n = 0;
    ASSERT_TRUE(waitFor(std::chrono::seconds(15), [&] {
        n = bridge.receive(b, sizeof(b), 100);
        return n == 688;
    }));
    EXPECT_EQ(vel_load_be16(b + 2), 688);
    EXPECT_EQ(vel_load_be16(b + 6), 0x8000);

    // The controller: limits, properties, and a transmit flow to `audio`.
    Controller veva(vevaPort);
    std::vector<uint8_t> limits = veva.call(0x0110);  // GET_LIMITS
    ASSERT_GE(limits.size(), 88u);
    EXPECT_EQ(vel_load_be16(limits.data() + 8), 0x0001);
    EXPECT_EQ(vel_load_be16(limits.data() + 18), 1);          // networks
    EXPECT_EQ(vel_load_be16(limits.data() + 20), 2);          // receive flows
    EXPECT_EQ(vel_load_be16(limits.data() + 22), 2);          // transmit flows
    EXPECT_EQ(vel_load_be16(limits.data() + 28), 2);          // receive channels
    EXPECT_EQ(vel_load_be16(limits.data() + 30), 2);          // transmit channels
    std::vector<uint8_t> props = veva.call(0x0102);  // GET_PROPS
    ASSERT_GE(props.size(), 36u);
    EXPECT_EQ(vel_load_be16(props.data() + 8), 0x0001);
    EXPECT_EQ(vel_load_be16(props.data() + 14), 1);  // transmit flows - 1

    std::vector<uint8_t> bundle(46, 0);  // body of TX_INIT_BUNDLES, from offset 10
    uint8_t* f = bundle.data() - 10;     // so that f[offset] is the datagram offset
    vel_store_be16(f + 10, 0);                  // flow index
    vel_store_be16(f + 14, (44 + 8) / 2);       // word offset of the slot list
    vel_store_be16(f + 16, 2);                  // slots
    vel_store_be16(f + 18, 1);                  // words per slot
    vel_store_be16(f + 20, 22);                 // word offset of the address list
    vel_store_be16(f + 22, 1);                  // addresses
    vel_store_be16(f + 24, 4);                  // words per address
    vel_store_be16(f + 26, 24);                 // encoding: 24-bit PCM
    vel_store_be16(f + 28, 16);                 // frames per packet
    vel_store_be16(f + 32, 1);                  // transport: VTP
    f[44] = 127;                         // 127.0.0.1
    f[47] = 1;
    vel_store_be16(f + 48, audio.port());
    vel_store_be16(f + 52, 0);  // slot 0: transmit channel 0
    vel_store_be16(f + 54, 1);  // slot 1: transmit channel 1
    std::vector<uint8_t> result = veva.call(0x0385, bundle);
    ASSERT_GE(result.size(), 10u);
    EXPECT_EQ(vel_load_be16(result.data() + 8), 0x0001) << engine.errors();
    bool packets =
        waitFor(std::chrono::seconds(15), [&] { return audio.receive(b, sizeof(b), 100) > 0; });
    EXPECT_TRUE(packets) << engine.errors();

    // A sample-rate change suppresses audio until the bridge confirms.
    bridge.drain();
    std::vector<uint8_t> srate(6, 0);
    vel_store_be16(srate.data(), 2);  // mode DYNAMIC (offset 10)
    vel_store_be32(srate.data() + 2, 44100);
    std::vector<uint8_t> changed = veva.call(0x0180, srate);
    ASSERT_GE(changed.size(), 10u);
    EXPECT_EQ(vel_load_be16(changed.data() + 8), 0x0001);
    ASSERT_TRUE(waitFor(std::chrono::seconds(15), [&] {
        n = bridge.receive(b, sizeof(b), 100);
        return n == 16 && vel_load_be16(b + 6) == 0x8001;
    }));
    EXPECT_EQ(vel_load_be16(b + 4), 1);  // the first message
    uint32_t announced = 0;
    std::memcpy(&announced, b + 12, 4);
    EXPECT_EQ(announced, 44100u);
    EXPECT_TRUE(waitFor(std::chrono::seconds(15), [&] { return driver.reset().rate == 0; }));
    // A dynamic rate change resets the flows; the controller configures
    // them again, but nothing is sent and no tick is published until the
    // bridge confirms.
    std::vector<uint8_t> again = veva.call(0x0385, bundle);
    ASSERT_GE(again.size(), 10u);
    EXPECT_EQ(vel_load_be16(again.data() + 8), 0x0001) << engine.errors();
    audio.drain();
    EXPECT_LT(audio.receive(b, sizeof(b), 300), 0) << "audio while suppressed";
    EXPECT_EQ(driver.u64(kTickCount), 0u);

    // Confirm: answer each message the engine sends (it resends while
    // unconfirmed) at its source until the buffers run again.
    uint8_t reply[10] = {};
    vel_store_be16(reply + 0, 0x0102);
    vel_store_be16(reply + 2, 10);
    vel_store_be16(reply + 6, 0x8001);
    vel_store_be16(reply + 8, 1);  // status: confirmed
    EXPECT_TRUE(waitFor(std::chrono::seconds(20), [&] {
        uint16_t from = 0;
        const ssize_t m = bridge.receive(b, sizeof(b), 50, &from);
        if (m == 16 && vel_load_be16(b + 6) == 0x8001) {
            vel_store_be16(reply + 4, vel_load_be16(b + 4));
            bridge.sendTo(from, reply, sizeof(reply));
        }
        return driver.reset().rate == 44100;
    })) << engine.errors();

    EXPECT_TRUE(
        waitFor(std::chrono::seconds(15), [&] { return audio.receive(b, sizeof(b), 100) > 0; }));

    // SIGTERM: an orderly stop, status 0, the segment's magic cleared.
    engine.signal(SIGTERM);
    EXPECT_EQ(engine.waitExit(std::chrono::seconds(10)), 0) << engine.errors();
    EXPECT_EQ(driver.u32(kMagic), 0u);
    const int gone = shm_open(name.c_str(), O_RDONLY, 0);
    EXPECT_LT(gone, 0) << "the segment outlived the engine";
    if (gone >= 0) {
        close(gone);
    }
}

// A controller reconfiguring a live engine: its transmit flow feeds its own
// receive flow over loopback while the controller turns receive loopback on
// and off, takes the network's address away and gives it back, and
// invalidates and re-creates the receive flow as packets arrive, and turns
// I/O loopback on and off. Each of these writes a word or resets state that
// a processing thread reads in the same moment; the receive loopback copies
// from the transmit rings that the other thread clears behind its silence
// head, and with I/O loopback the transmit thread reads the receive rings
// that the receive thread writes and clears. Under ThreadSanitizer (the test
// command's first run) any unordered access ends the engine with its report
// instead of status 0.
TEST(VekZazProcess, RunsAsAControllerReconfiguresItWhileAudioFlows) {
    const std::string name = segmentName("Live");
    const uint16_t vevaPort = freePort();
    const uint16_t clockPort = freePort();
    const uint16_t rxPort = freePort();
    Engine engine({"-i", loopbackIndex(), "--veva=" + std::to_string(vevaPort), "--vevaEvents=0",
                   "--clock=" + std::to_string(clockPort), "--threads=2", "--txc=2", "--rxc=2",
                   "--txf=2", "--rxf=2", "--timingMode=Poll", "--ll=3",
                   "--sharedMemoryMode=Direct", "--audioBuffersName=" + name});
    ASSERT_TRUE(engine.started());
    FakeDriver driver(name);
    ASSERT_TRUE(waitFor(std::chrono::seconds(20), [&] { return driver.map(); })) << engine.errors();
    ClockFeeder feeder(clockPort);
    ASSERT_TRUE(waitFor(std::chrono::seconds(20), [&] { return driver.reset().rate == 48000; }))
        << engine.errors();

    // Bodies (from offset 10) of the flow bundles: flow 0, two slots of one
    // word, one address of four words at word 22, 24-bit PCM, VTP.
    auto bundle = [&](bool receive) {
        std::vector<uint8_t> body(46, 0);
        uint8_t* f = body.data() - 10;  // so that f[offset] is the datagram offset
        vel_store_be16(f + 14, 26);     // word offset of the slot list
        vel_store_be16(f + 16, 2);      // slots
        vel_store_be16(f + 18, 1);      // words per slot
        vel_store_be16(f + 20, 22);     // word offset of the address list
        vel_store_be16(f + 22, 1);      // addresses
        vel_store_be16(f + 24, 4);      // words per address
        vel_store_be16(f + 26, 24);     // encoding
        if (receive) {
            vel_store_be32(f + 28, 480);  // latency in samples
        } else {
            vel_store_be16(f + 28, 16);  // frames per packet
        }
        vel_store_be16(f + 32, 1);  // transport: VTP
        f[44] = 127;                // 127.0.0.1
        f[47] = 1;
        vel_store_be16(f + 48, rxPort);
        // Transmit slots name a channel; receive slots are channel bitmaps.
        vel_store_be16(f + 52, receive ? 0x0001 : 0);
        vel_store_be16(f + 54, receive ? 0x0002 : 1);
        return body;
    };
    Controller veva(vevaPort);
    auto status = [](const std::vector<uint8_t>& r) {
        return r.size() >= 10 ? vel_load_be16(r.data() + 8) : uint16_t{0};
    };
    auto receiving = [&] {
        const std::vector<uint8_t> sum = veva.call(0x0404);  // GET_RX_STATUS_SUM
        return sum.size() >= 12 && vel_load_be16(sum.data() + 10) == 1;  // flow 0 active
    };
    ASSERT_EQ(status(veva.call(0x0305, bundle(true))), 0x0001) << engine.errors();
    ASSERT_EQ(status(veva.call(0x0385, bundle(false))), 0x0001) << engine.errors();
    ASSERT_TRUE(waitFor(std::chrono::seconds(15), receiving)) << engine.errors();

    const std::vector<uint8_t> rxFlow0 = {0, 0};
    // SET_IPV4_ADDR bodies: network 0, then the address in network order.
    // Without an address the transmit step sends nothing.
    const std::vector<uint8_t> noAddress = {0, 0, 0, 0, 0, 0};
    const std::vector<uint8_t> loopback = {0, 0, 127, 0, 0, 1};
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        ASSERT_EQ(status(veva.call(0x0208, {0, 0, 0, 1})), 0x0001) << engine.errors();  // rx 0 from tx 1
        ASSERT_EQ(status(veva.call(0x0103, noAddress)), 0x0001) << engine.errors();
        ASSERT_EQ(status(veva.call(0x0302, rxFlow0)), 0x0001) << engine.errors();  // RX_INVL_BUNDLE
        ASSERT_EQ(status(veva.call(0x0208, {0, 0, 0xFF, 0xFF})), 0x0001) << engine.errors();
        ASSERT_EQ(status(veva.call(0x0305, bundle(true))), 0x0001) << engine.errors();
        ASSERT_EQ(status(veva.call(0x0103, loopback)), 0x0001) << engine.errors();
        ASSERT_TRUE(waitFor(std::chrono::seconds(15), receiving)) << engine.errors();
        // SET_IO_LOOPBACK on and, after some hundred steps of the transmit
        // thread reading the rings the receive thread writes, off again.
        ASSERT_EQ(status(veva.call(0x010C, {0, 1})), 0x0001) << engine.errors();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ASSERT_EQ(status(veva.call(0x010C, {0, 0})), 0x0001) << engine.errors();
    }

    engine.signal(SIGTERM);
    EXPECT_EQ(engine.waitExit(std::chrono::seconds(10)), 0) << engine.errors();
}

TEST(VekZazProcess, EndsAboutTenSecondsAfterTheKeepaliveServerFallsSilent) {
    KeepaliveServer keepalive(0x0102, 0x8001, 9, 123456789);
    const std::string name = segmentName("Keepalive");
    Engine engine({"-i", loopbackIndex(), "--veva=" + std::to_string(freePort()), "--vevaEvents=0",
                   "--clock=" + std::to_string(freePort()), "--threads=1", "--timingMode=Poll",
                   "--audioBuffersName=" + name, "--kp=" + std::to_string(keepalive.port()),
                   "--kv=0x0102", "--ko=0x8001", "--kst=123456789", "--kct=9"});
    ASSERT_TRUE(engine.started());
    // The first request goes out one send period (3 s) after start-up.
    ASSERT_TRUE(waitFor(std::chrono::seconds(20), [&] { return keepalive.replies() >= 1; }))
        << engine.errors();
    keepalive.setAnswering(false);
    const Clock::time_point silentFrom = keepalive.lastReply();
    EXPECT_EQ(engine.waitExit(std::chrono::seconds(8)), -1) << "ended before the timeout";
    EXPECT_EQ(engine.waitExit(std::chrono::seconds(6)), 0) << engine.errors();
    const double after = std::chrono::duration<double>(Clock::now() - silentFrom).count();
    EXPECT_GT(after, 9.0);
    EXPECT_LT(after, 12.5);
    EXPECT_NE(engine.errors().find("Created keepalive client"), std::string::npos);
}

// One CLKMAP datagram with one segment: at counter x0 the buffer time is
// x0 itself and the network delta is 1e9 s, valid and synchronised.
std::vector<uint8_t> linearMapping(uint64_t x0) {
    std::vector<uint8_t> d(680, 0);
    putHost<uint32_t>(d.data() + 0, 0xAAAAAAAA);              // magic
    std::memcpy(d.data() + 4, "CLKMAP", 6);                     // tag, six zero bytes after
    putHost<uint64_t>(d.data() + 16, 1000000000ULL);            // counter rate
    putHost<uint32_t>(d.data() + 24, 1);                        // count
    putHost<uint32_t>(d.data() + 28, 16);                       // capacity
    putHost<uint32_t>(d.data() + 32, 24);                       // header size
    putHost<uint32_t>(d.data() + 36, 40);                       // segment size
    uint8_t* s = d.data() + 40;
    putHost<uint64_t>(s + 0, x0);                                          // x0
    putHost<uint32_t>(s + 8, static_cast<uint32_t>(x0 / 1000000000ULL));   // buffer seconds
    putHost<uint32_t>(s + 12, static_cast<uint32_t>(x0 % 1000000000ULL));  // buffer ns
    putHost<int64_t>(s + 16, 1000000000LL * 1000000000LL);                 // network delta
    putHost<int32_t>(s + 24, 0);                                           // rate correction
    putHost<uint32_t>(s + 28, 3);                                          // valid, sync
    putHost<uint64_t>(s + 32, 1);                                          // sequence
    return d;
}

size_t occurrences(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

TEST(VekZazProcess, AClockMappingThatLiesAheadSkipsControlStepsAndEndsNothing) {
    const std::string name = segmentName("Ahead");
    const uint16_t vevaPort = freePort();
    const uint16_t clockPort = freePort();
    Engine engine({"-i", loopbackIndex(), "--veva=" + std::to_string(vevaPort), "--vevaEvents=0",
                   "--clock=" + std::to_string(clockPort), "--linearMappings", "--threads=2",
                   "--timingMode=Poll", "--ll=3", "--sharedMemoryMode=Direct",
                   "--audioBuffersName=" + name});
    ASSERT_TRUE(engine.started());
    FakeDriver driver(name);
    ASSERT_TRUE(waitFor(std::chrono::seconds(20), [&] { return driver.map(); })) << engine.errors();

    // A mapping whose only segment begins a minute from now: no step can read the time.
    // Sent until it is read: the clock's port opens after the segment exists.
    Udp clock;
    const std::vector<uint8_t> ahead = linearMapping(monotonicRawNs() + 60000000000ULL);
    const std::string skipped = "no time for the control step";
    ASSERT_TRUE(waitFor(std::chrono::seconds(15), [&] {
        clock.sendTo(clockPort, ahead.data(), ahead.size());
        return engine.errors().find(skipped) != std::string::npos;
    })) << engine.errors();
    // The engine stays up and still answers its controller.
    EXPECT_EQ(engine.waitExit(std::chrono::milliseconds(1500)), -1) << engine.errors();
    Controller veva(vevaPort);
    const std::vector<uint8_t> limits = veva.call(0x0110);  // GET_LIMITS
    ASSERT_GE(limits.size(), 10u);
    EXPECT_EQ(vel_load_be16(limits.data() + 8), 0x0001);

    // A mapping in force brings the steps back: the buffers run.
    const std::vector<uint8_t> now = linearMapping(monotonicRawNs() - 1000000000ULL);
    clock.sendTo(clockPort, now.data(), now.size());
    EXPECT_TRUE(waitFor(std::chrono::seconds(15), [&] { return driver.reset().rate == 48000; }))
        << engine.errors();
    // A run of failed reads is logged once, however many steps it skipped.
    EXPECT_EQ(occurrences(engine.errors(), skipped), 1u) << engine.errors();

    engine.signal(SIGTERM);
    EXPECT_EQ(engine.waitExit(std::chrono::seconds(10)), 0) << engine.errors();
}

}  // namespace
