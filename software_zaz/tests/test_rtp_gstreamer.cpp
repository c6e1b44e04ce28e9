// The RTP transport against GStreamer, the RTP implementation other systems
// use. The engine runs on a test thread that has left the host's network
// namespace; GStreamer runs in a second namespace of its own, a child that
// the engine's namespace reaches through a veth pair. Nothing touches the
// host's interfaces, and everything made goes away with the thread and the
// child. Each gst-launch-1.0 is started here, bounded in time, and stopped
// and reaped before the test ends.
//
// Needs root (namespaces), iproute2 and GStreamer's tools with its good
// plugins; a test says which is missing and skips.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/vel_wire.h"
#include "software_zaz/sape_rtp.h"
#include "software_zaz/tests/sape_loopback_pair.h"
#include "software_zaz/tests/sape_netns_env.h"
#include "software_zaz/tests/sape_rig.h"
#include "test_support/ts_child.h"
#include "test_support/ts_netns.h"
#include "test_support/ts_temp_dir.h"

namespace {

using namespace sape_test;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

using vek_test::find_program;
using vek_test::ip;

const char* ip_path() {
    return vek_test::ip_command();
}
const char* gst_launch_path() {
    return find_program({"/usr/bin/gst-launch-1.0", "/usr/local/bin/gst-launch-1.0"});
}
const char* gst_inspect_path() {
    return find_program({"/usr/bin/gst-inspect-1.0", "/usr/local/bin/gst-inspect-1.0"});
}

// A child process that the test owns: killed and reaped when it goes out of
// scope, whatever happened before.
struct Child {
    pid_t pid = -1;
    int status = 0;

    ~Child() { stop(milliseconds(0)); }

    // Waits at most `limit` for the child to end by itself.
    bool wait_for(milliseconds limit) { return vek_test::wait_program(&pid, limit, &status); }

    // SIGINT first (gst-launch-1.0 -e then ends its streams and flushes its
    // files), SIGKILL when that does not end it within `grace`.
    void stop(milliseconds grace) { vek_test::stop_program(&pid, SIGINT, grace, &status); }

    bool exited_with(int code) const { return WIFEXITED(status) && WEXITSTATUS(status) == code; }
};

std::vector<char*> argv_of(std::vector<std::string>& words) {
    std::vector<char*> argv;
    for (std::string& w : words) {
        argv.push_back(w.data());
    }
    argv.push_back(nullptr);
    return argv;
}

bool run(const std::vector<std::string>& words, milliseconds limit = milliseconds(10000)) {
    return vek_test::run_program(words, limit);
}

std::string why_gstreamer_is_missing() {
    if (gst_launch_path() == nullptr || gst_inspect_path() == nullptr) {
        return "gst-launch-1.0 is not installed (Debian: gstreamer1.0-tools)";
    }
    for (const char* element :
         {"udpsrc", "udpsink", "rtpjitterbuffer", "rtpL24pay", "rtpL24depay", "rtpL16pay",
          "rtpL16depay", "audiotestsrc", "interleave", "filesink"}) {
        if (!run({gst_inspect_path(), "--exists", element}, milliseconds(30000))) {
            return std::string("GStreamer element ") + element +
                   " is missing (Debian: gstreamer1.0-plugins-good)";
        }
    }
    return "";
}

uint32_t addr(const char* dotted) {
    in_addr a{};
    inet_pton(AF_INET, dotted, &a);
    return a.s_addr;
}

// Sample values of the transmit ring, so that every sample names its ring
// position and channel in the bits the wire format keeps: 24 bits as the
// VTP ramp has them, 16 bits as one count over all channels' positions.
uint32_t ring_value(uint32_t position, uint32_t channel, uint16_t bits) {
    return bits == 24 ? ramp(position, channel) : ((channel - 1) * kRing + position) << 16;
}
uint32_t wire_value(uint32_t position, uint32_t channel, uint16_t bits) {
    return ring_value(position, channel, bits) >> (32 - bits);
}

struct Format {
    uint16_t bits;
    uint16_t channels;
};

std::string format_name(const ::testing::TestParamInfo<Format>& i) {
    return "L" + std::to_string(i.param.bits) + "x" + std::to_string(i.param.channels);
}

using vek_test::read_file;

off_t file_size(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_size : 0;
}

// /proc/<pid>/net/udp lists the sockets of that process's namespace; a
// local port there means the peer's udpsrc is bound.
bool udp_port_bound(pid_t pid, uint16_t port) {
    char want[8];
    std::snprintf(want, sizeof want, ":%04X ", port);
    std::ifstream in("/proc/" + std::to_string(pid) + "/net/udp");
    std::string line;
    while (std::getline(in, line)) {
        const size_t local = line.find(':', line.find(':') + 1);
        if (local != std::string::npos && line.compare(local, 6, want) == 0) {
            return true;
        }
    }
    return false;
}

// /proc/<pid>/net/igmp lists the groups joined in that process's namespace,
// each address as the kernel holds it, in hex. udpsrc joins its group after
// it binds, and what is sent to the group before the join never reaches it.
bool multicast_group_joined(pid_t pid, const char* group) {
    in_addr a{};
    if (inet_pton(AF_INET, group, &a) != 1) {
        return false;
    }
    char want[16];
    std::snprintf(want, sizeof want, "%08X", static_cast<unsigned>(a.s_addr));
    std::ifstream in("/proc/" + std::to_string(pid) + "/net/igmp");
    std::string line;
    while (std::getline(in, line)) {
        if (line.find(want) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// The peer's udpsrc is bound to the port and has joined the group.
bool udpsrc_ready(pid_t pid, uint16_t port, const char* group) {
    return udp_port_bound(pid, port) && multicast_group_joined(pid, group);
}

// GStreamer's test source of packets of 48 frames: one sine for mono; for
// several channels one sine of its own frequency per channel, interleaved,
// so that a channel that lands in another one's ring shows.
struct TestSource {
    std::string head;  // ends in the caps of the interleaved stream
    std::string tail;  // the branches that feed the interleaver
    TestSource(const Format& f, uint32_t packets) {
        const std::string caps = "audio/x-raw,format=S" + std::to_string(f.bits) + "BE,rate=48000";
        auto sine = [&](uint32_t freq) {
            return "audiotestsrc wave=sine freq=" + std::to_string(freq) +
                   " samplesperbuffer=48 num-buffers=" + std::to_string(packets) + " ! " + caps +
                   ",channels=1";
        };
        if (f.channels == 1) {
            head = sine(1000);
            return;
        }
        head = "interleave name=mix ! " + caps + ",channels=" + std::to_string(f.channels);
        for (uint32_t c = 1; c <= f.channels; ++c) {
            tail += " " + sine(250 * c) + " ! mix.";
        }
    }
    // The whole pipeline with `rest` after the source.
    std::string then(const std::string& rest) const { return head + " ! " + rest + tail; }
};

class RtpWithGstreamer : public ::testing::TestWithParam<Format> {
  protected:
    static constexpr const char* kEngineAddress = "10.78.0.1";
    static constexpr const char* kPeerAddress = "10.78.0.2";

    std::optional<vek_test::TempDir> temp;
    std::string dir;

    void SetUp() override {
        if (geteuid() != 0) {
            GTEST_SKIP() << "network namespaces need root";
        }
        if (ip_path() == nullptr) {
            GTEST_SKIP() << "iproute2's ip command is not installed";
        }
        const std::string missing = why_gstreamer_is_missing();
        if (!missing.empty()) {
            GTEST_SKIP() << missing;
        }
        temp.emplace("vek-rtp-gst-");
        ASSERT_TRUE(temp->ok());
        dir = temp->path();
    }

    // Runs body on a thread in a network namespace of its own with the
    // engine's end of a veth pair, "rtpa". skip receives the reason when the
    // namespace cannot be made.
    void in_engine_namespace(const std::function<void()>& body) {
        std::string skip;
        std::thread t([&] {
            if (unshare(CLONE_NEWNET) != 0) {
                skip = std::string("cannot make a network namespace: ") + std::strerror(errno);
                return;
            }
            if (!ip({"link", "set", "lo", "up"}) ||
                !ip({"link", "add", "rtpa", "type", "veth", "peer", "name", "rtpb"}) ||
                !ip({"addr", "add", std::string(kEngineAddress) + "/24", "dev", "rtpa"}) ||
                !ip({"link", "set", "rtpa", "up"}) ||
                !ip({"route", "add", "224.0.0.0/4", "dev", "rtpa"})) {
                skip = "cannot make the veth pair in the test's namespace";
                return;
            }
            SAPE::setSapeEnv(std::make_shared<NamespaceEnv>());
            body();
            SAPE::setSapeEnv(std::make_shared<SAPE::DefaultSapeEnv>());
        });
        t.join();
        if (!skip.empty()) {
            GTEST_SKIP() << skip;
        }
    }

    // Starts the GStreamer pipeline in a namespace of its own that holds the
    // veth's other end; call on the engine's namespace thread.
    bool start_peer(Child& peer, const std::string& pipeline) {
        const std::string script =
            std::string(ip_path()) + " link set lo up && " + ip_path() + " addr add " +
            kPeerAddress + "/24 dev rtpb && " + ip_path() + " link set rtpb up && " + ip_path() +
            " route add 224.0.0.0/4 dev rtpb && exec " + gst_launch_path() + " -e " + pipeline;
        std::vector<std::string> words = {"/bin/sh", "-c", script};
        std::vector<char*> argv = argv_of(words);
        const std::string log = dir + "/gst.log";
        int up[2], go[2];
        if (pipe2(up, O_CLOEXEC) != 0) {
            return false;
        }
        if (pipe2(go, O_CLOEXEC) != 0) {
            close(up[0]);
            close(up[1]);
            return false;
        }
        peer.pid = fork();
        if (peer.pid == 0) {
            // Only system calls until exec: the parent has threads.
            char b = 0;
            if (unshare(CLONE_NEWNET) != 0 || write(up[1], &b, 1) != 1 || read(go[0], &b, 1) != 1) {
                _exit(126);
            }
            const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(out, 1);
            dup2(out, 2);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(up[1]);
        close(go[0]);
        bool ok = peer.pid > 0;
        char b = 0;
        pollfd p{up[0], POLLIN, 0};
        ok = ok && poll(&p, 1, 5000) == 1 && read(up[0], &b, 1) == 1;
        ok = ok && ip({"link", "set", "rtpb", "netns", std::to_string(peer.pid)});
        ok = ok && write(go[1], &b, 1) == 1;
        close(up[0]);
        close(go[1]);
        return ok;
    }

    std::string gst_log() { return read_file(dir + "/gst.log"); }

    // Waits, 20 s at most, until the peer's udpsrc is bound to the port and
    // has joined the group.
    static bool wait_for_udpsrc(const Child& peer, uint16_t port, const char* group) {
        const auto deadline = Clock::now() + std::chrono::seconds(20);
        while (peer.pid > 0 && !udpsrc_ready(peer.pid, port, group)) {
            if (Clock::now() >= deadline) {
                return false;
            }
            std::this_thread::sleep_for(milliseconds(10));
        }
        return peer.pid > 0;
    }

    // Makes GStreamer's own rendering of a test-source pipeline head, the
    // reference for what it sends.
    bool reference(const TestSource& source, const std::string& path) {
        std::vector<std::string> words = {gst_launch_path(), "-q"};
        std::istringstream in(source.then("filesink location=" + path));
        for (std::string w; in >> w;) {
            words.push_back(w);
        }
        return run(words, milliseconds(20000));
    }
};

TEST_P(RtpWithGstreamer, GstreamerDepayloadsTheEngineRampSampleForSample) {
    const Format f = GetParam();
    in_engine_namespace([&] {
        Rig r;
        r.channels = 16;
        zaz_encodings_add(&r.server.available_encodings, 16);
        r.make(if_nametoindex("rtpa"), addr(kEngineAddress), (1u << 1) | (1u << 2));
        ASSERT_NE(r.dev, nullptr);
        // Channels 9 to 16 hold what 1 to 8 hold, so that moving the flow's
        // slots onto them halfway changes the flow but not the samples.
        for (uint32_t c = 1; c <= f.channels; ++c) {
            for (uint32_t i = 0; i < kRing; ++i) {
                r.tx_ring(c)[i] = ring_value(i, c, f.bits);
                r.tx_ring(c + 8)[i] = ring_value(i, c, f.bits);
            }
        }
        std::vector<uint16_t> slots, moved;
        for (uint16_t c = 0; c < f.channels; ++c) {
            slots.push_back(c);
            moved.push_back(static_cast<uint16_t>(c + 8));
        }
        constexpr uint16_t kPort = 5004;
        constexpr const char* kGroup = "239.78.1.1";
        TxConfig tx(inet(kGroup, kPort), slots, 48, f.bits);
        tx.c.transport = ZAZ_TRANSPORT_RTP;
        tx.c.rtp_b = 96;
        tx.c.rtp_c = 65000;  // wraps within the run
        tx.c.rtp_d = 0x12345678;
        tx.c.rtp_e = 0xC0FFEE01;
        ASSERT_EQ(r.configure_tx(0, &tx.c), VEL_ERR_SUCCESS);

        const std::string out = dir + "/out.raw";
        const std::string encoding = "L" + std::to_string(f.bits);
        Child peer;
        ASSERT_TRUE(start_peer(
            peer, "udpsrc address=" + std::string(kGroup) + " port=" + std::to_string(kPort) +
                      " buffer-size=4194304 multicast-iface=rtpb "
                      "caps=application/x-rtp,media=audio,clock-rate=48000,"
                      "encoding-name=" +
                      encoding + ",channels=" + std::to_string(f.channels) +
                      ",payload=96 ! rtpjitterbuffer latency=3000 ! rtp" + encoding +
                      "depay ! filesink buffer-mode=unbuffered location=" + out));
        ASSERT_TRUE(wait_for_udpsrc(peer, kPort, kGroup))
            << "udpsrc never bound and joined its group: " << gst_log();

        // 600 ms of packets of 48 frames, one per step. The network time
        // advances by one packet per step and the steps keep to the clock,
        // so a stalled test thread sends late rather than skipping ahead
        // (the jitter buffer absorbs that), as a far-behind engine would.
        // A loaded machine stalls this thread and the receiving pipeline
        // too: the jitter buffer takes a packet that has not come within its
        // latency as lost and drops it when it comes, so it waits three
        // seconds, and its socket holds the whole run.
        // Halfway the slots change: the stream must go on as one, or the
        // jitter buffer drops what follows the jump in sequence numbers.
        TxConfig moved_tx(tx.c.networks[0]->address, moved, 48, f.bits);
        const auto start = Clock::now();
        for (uint32_t n = 0; n <= 600; ++n) {
            sape_step_time t = step_at(uint64_t{n} * 48);
            ASSERT_EQ(sape_device_notify__processing(r.thread, &t, 1, 1), VEL_ERR_SUCCESS);
            if (n == 300) {
                ASSERT_EQ(r.control([&] {
                    return zaz_device_get_actions(&r.dev->base)
                        ->set_txflow_slots(&r.dev->base, 0, &moved_tx.c);
                }),
                          VEL_ERR_SUCCESS);
            }
            std::this_thread::sleep_until(start + milliseconds(n + 1));
        }
        // At least 400 ms of it must come through the jitter buffer.
        const size_t frame_bytes = size_t{f.channels} * f.bits / 8;
        const off_t want = static_cast<off_t>(frame_bytes * kRate * 4 / 10);
        auto deadline = Clock::now() + std::chrono::seconds(15);
        while (file_size(out) < want && Clock::now() < deadline) {
            std::this_thread::sleep_for(milliseconds(10));
        }
        peer.stop(milliseconds(5000));

        const std::string bytes = read_file(out);
        const size_t frames = bytes.size() / frame_bytes;
        const uint32_t bps = f.bits / 8;
        auto sample = [&](size_t frame, uint32_t channel) {
            const auto* p = reinterpret_cast<const uint8_t*>(bytes.data()) + frame * frame_bytes +
                            (channel - 1) * bps;
            uint32_t v = 0;
            for (uint32_t b = 0; b < bps; ++b) {
                v = (v << 8) | p[b];
            }
            return v;
        };
        // Where what came through begins and ends tells a late start from a
        // gap or a lost end.
        ASSERT_GE(bytes.size(), static_cast<size_t>(want))
            << (frames != 0 ? "first sample " + std::to_string(sample(0, 1)) + ", last " +
                                  std::to_string(sample(frames - 1, 1))
                            : std::string("no frame"))
            << "\n"
            << gst_log();
        // The first frame says where in the ring GStreamer's stream begins
        // and which channel each of its positions holds: its depayloader
        // places 8 channels by a default channel order of its own, so a
        // position may hold another channel than its number, as long as
        // every channel turns up once. Every later sample must follow on.
        auto position_of = [&](uint32_t v) { return f.bits == 24 ? v & 0xFFFFF : v % kRing; };
        auto channel_of = [&](uint32_t v) { return f.bits == 24 ? v >> 20 : v / kRing + 1; };
        const uint32_t p0 = position_of(sample(0, 1));
        ASSERT_LT(p0, kRing) << "not a ramp sample: " << sample(0, 1);
        std::vector<uint32_t> carries(f.channels + 1, 0);
        std::vector<bool> seen(f.channels + 1, false);
        std::string order;
        for (uint32_t c = 1; c <= f.channels; ++c) {
            carries[c] = channel_of(sample(0, c));
            ASSERT_TRUE(carries[c] >= 1 && carries[c] <= f.channels && !seen[carries[c]])
                << "position " << c << " holds no channel of its own: " << sample(0, c);
            seen[carries[c]] = true;
            order += std::to_string(carries[c]) + " ";
        }
        for (size_t k = 0; k < frames; ++k) {
            for (uint32_t c = 1; c <= f.channels; ++c) {
                const uint32_t position = static_cast<uint32_t>((p0 + k) % kRing);
                ASSERT_EQ(sample(k, c), wire_value(position, carries[c], f.bits))
                    << "frame " << k << " of " << frames << ", position " << c << " (order "
                    << order << ")";
            }
        }
        if (f.channels == 1) {
            EXPECT_EQ(carries[1], 1u);
        }
        RecordProperty("channel_order", order);
    });
}

TEST_P(RtpWithGstreamer, GstreamerStreamPlaysAtItsTimestampPlusLatency) {
    const Format f = GetParam();
    in_engine_namespace([&] {
        Rig r;
        r.channels = 8;
        zaz_encodings_add(&r.server.available_encodings, 16);
        r.make(if_nametoindex("rtpa"), addr(kEngineAddress), (1u << 1) | (1u << 2));
        ASSERT_NE(r.dev, nullptr);
        zaz_device_set_rtp_mcast_prefix(&r.dev->base, addr("239.78.0.0"));
        zaz_device_set_rtp_mcast_prefix_len(&r.dev->base, 16);

        constexpr uint16_t kPort = 5006;
        constexpr uint32_t kLatency = 480;
        constexpr uint32_t kOffset = 0x01000000;
        constexpr uint32_t kPackets = 40;  // 1920 frames, less than the ring
        std::vector<uint16_t> slots;
        for (uint16_t c = 0; c < f.channels; ++c) {
            slots.push_back(c);
        }
        RxConfig rx(inet("239.78.2.1", kPort), slots, kLatency, f.bits);
        rx.c.transport = ZAZ_TRANSPORT_RTP;
        rx.c.rtp_b = kOffset;
        ASSERT_EQ(r.configure_rx(0, &rx.c), VEL_ERR_SUCCESS);

        // The stream's first sample is 20 ms after the rings' reset time:
        // ring index 960, plus the latency.
        const uint32_t t0 = kResetSeconds * kRate + 960;
        const std::string encoding = "L" + std::to_string(f.bits);
        const TestSource source(f, kPackets);
        const std::string ref = dir + "/ref.raw";
        ASSERT_TRUE(reference(source, ref));

        Child peer;
        ASSERT_TRUE(start_peer(
            peer, source.then("rtp" + encoding + "pay pt=97 max-ptime=1000000 timestamp-offset=" +
                              std::to_string(t0 + kOffset) + " ! udpsink host=239.78.2.1 port=" +
                              std::to_string(kPort) + " multicast-iface=rtpb")));
        sape_rxflow* flow = sape_rx(r.dev->base.rxflows[0]);
        const auto start = Clock::now();
        const auto deadline = start + std::chrono::seconds(20);
        while (flow->net[0].accepted_packets < kPackets && Clock::now() < deadline) {
            const auto us =
                std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
            sape_step_time t = step_at(static_cast<uint64_t>(us) * kRate / 1000000);
            ASSERT_EQ(sape_device_notify__processing(r.thread, &t, 1, 1), VEL_ERR_SUCCESS);
            std::this_thread::sleep_for(milliseconds(1));
        }
        EXPECT_TRUE(peer.wait_for(milliseconds(5000))) << "the sender did not finish";
        EXPECT_TRUE(peer.exited_with(0)) << gst_log();
        ASSERT_EQ(flow->net[0].accepted_packets, kPackets) << gst_log();
        EXPECT_EQ(flow->net[0].dropped_packets, 0u);

        const std::string want = read_file(ref);
        const uint32_t bps = f.bits / 8;
        const size_t frames = want.size() / (bps * f.channels);
        ASSERT_EQ(frames, kPackets * 48u);
        const uint32_t p0 = (960 + kLatency) % kRing;
        for (uint32_t c = 1; c <= f.channels; ++c) {
            const uint32_t* ring = r.rx_ring(c);
            for (uint32_t i = 0; i < kRing; ++i) {
                const uint32_t k = (i + kRing - p0) % kRing;
                uint32_t expected = 0;
                if (k < frames) {
                    const auto* p = reinterpret_cast<const uint8_t*>(want.data()) +
                                    (k * f.channels + (c - 1)) * bps;
                    for (uint32_t b = 0; b < bps; ++b) {
                        expected = (expected << 8) | p[b];
                    }
                    expected <<= 32 - f.bits;
                }
                ASSERT_EQ(ring[i], expected) << "channel " << c << " ring index " << i;
            }
        }
    });
}

// I/O loopback on two processing threads, on the wire: an RTP flow of two
// channels sends from the transmit rings, then for a thousand packets (one
// second) from the receive rings, then from the transmit rings again.
// GStreamer receives every datagram of the flow and writes them, RTP head
// and all, one after the other (each 12 + 48 × 2 × 3 bytes). The two
// processing threads run on threads of their own, each a period a step,
// kept within two steps of each other (as the engine's timer keeps them),
// while this thread configures the flows and switches I/O loopback on and
// off as the service would, through the device's actions.
class IoLoopbackOnTheWire : public RtpWithGstreamer {
  protected:
    static constexpr uint16_t kPort = 5008;
    static constexpr const char* kGroup = "239.78.3.1";
    static constexpr uint32_t kTxOffset = 0x12345678;  // the flow's timestamp offset
    static constexpr uint32_t kRxOffset = 0x01000000;  // the receive flow's
    static constexpr uint32_t kRxLatency = 240;
    static constexpr uint32_t kLoopbackPackets = 1000;
    static constexpr size_t kPacketBytes = 12 + 48 * 2 * 3;

    // 24-bit samples that say where they come from: the test's fill of
    // receive ring c (1, 2), the transmit rings (5, 6), or what the
    // receive flow's sender sent for its channel (3, 4), with the ring
    // position or the sender's sample index in the low 20 bits.
    static uint32_t rx_fill(uint32_t position, uint32_t c) { return ramp(position, c) >> 8; }
    static uint32_t tx_fill(uint32_t position, uint32_t c) { return ramp(position, c + 4) >> 8; }
    static uint32_t sent(uint64_t index, uint32_t c) {
        return ((c + 2) << 20) | static_cast<uint32_t>(index & 0xFFFFF);
    }

    uint64_t loopback_steps_at_most = 0;

    struct Packet {
        uint16_t seq;
        uint64_t at;  // samples since the rings' time reset
        uint32_t samples[96];
    };

    // Runs the whole exchange; with_receive_flow: the receive rings are
    // filled by a receive flow, else by the test before it starts. Returns
    // the packets GStreamer received.
    std::vector<Packet> run(bool with_receive_flow) {
        std::vector<Packet> packets;
        in_engine_namespace([&] { run_in_namespace(with_receive_flow, packets); });
        return packets;
    }

    void run_in_namespace(bool with_receive_flow, std::vector<Packet>& packets) {
        Rig r;
        r.threads = 2;
        r.channels = 2;
        r.server.capabilities.flags = ZAZ_CAPABILITY_IO_LOOPBACK;
        if (with_receive_flow) {
            // The receive thread clears what the flow wrote behind its
            // silence head, while the transmit thread reads ahead of it.
            r.settings.silence_enabled = 1;
            r.settings.silence_head_delay = 960;
        }
        r.make(if_nametoindex("rtpa"), addr(kEngineAddress), (1u << 1) | (1u << 2));
        ASSERT_NE(r.dev, nullptr);
        zaz_device* b = &r.dev->base;
        for (uint32_t c = 1; c <= 2; ++c) {
            for (uint32_t i = 0; i < kRing; ++i) {
                r.tx_ring(c)[i] = tx_fill(i, c) << 8;
                r.rx_ring(c)[i] = with_receive_flow ? 0 : rx_fill(i, c) << 8;
            }
        }

        const std::string out = dir + "/loopback.rtp";
        Child peer;
        ASSERT_TRUE(start_peer(
            peer, "udpsrc address=" + std::string(kGroup) + " port=" + std::to_string(kPort) +
                      " multicast-iface=rtpb buffer-size=4000000 caps=application/x-rtp,"
                      "media=audio,clock-rate=48000,encoding-name=L24,channels=2,payload=96 ! "
                      "filesink buffer-mode=unbuffered location=" +
                      out));
        ASSERT_TRUE(wait_for_udpsrc(peer, kPort, kGroup))
            << "udpsrc never bound and joined its group: " << gst_log();

        // The receive flow's sender, on this side of the veth: each receive
        // step first sends the packet of the period before, as a device
        // whose packets take a period to arrive would.
        vel_socket_t sender = VEL_SOCKET_INVALID;
        vel_sockaddr any = inet(kEngineAddress, 0);
        ASSERT_EQ(vel_socket_bind_datagram(&sender, &any), VEL_ERR_SUCCESS);
        std::atomic<uint16_t> rx_port{0};
        auto send_period = [&](uint64_t k) {
            const uint16_t port = rx_port.load(std::memory_order_acquire);
            if (port == 0 || k == 0) {
                return;
            }
            const uint64_t first = (k - 1) * 48;
            uint8_t d[kPacketBytes];
            vel_wire_writer w(d, sizeof d);
            w.u8(0x80);                        // version 2
            w.u8(97);                          // payload type
            w.be16(static_cast<uint16_t>(k));  // sequence number
            w.be32(static_cast<uint32_t>(uint64_t{kResetSeconds} * kRate + first + kRxOffset));
            w.be32(0x5EED0001);  // SSRC
            for (uint32_t f = 0; f < 48; ++f) {
                for (uint32_t c = 1; c <= 2; ++c) {
                    const uint32_t v = sent(first + f, c);
                    w.u8(static_cast<uint8_t>(v >> 16));
                    w.u8(static_cast<uint8_t>(v >> 8));
                    w.u8(static_cast<uint8_t>(v));
                }
            }
            const vel_sockaddr to = inet(kEngineAddress, port);
            size_t n = sizeof d;
            EXPECT_EQ(vel_socket_sendto(sender, d, &n, &to), VEL_ERR_SUCCESS);
        };

        std::atomic<uint64_t> done[2]{};
        std::atomic<bool> stop{false};
        std::atomic<bool> stuck{false};
        const auto start = Clock::now();
        auto step_loop = [&](zaz_thread* thread, uint32_t me) {
            for (uint64_t k = 0; !stop.load(); ++k) {
                while (done[1 - me].load(std::memory_order_acquire) + 2 < k && !stop.load()) {
                    if (Clock::now() - start > std::chrono::seconds(60)) {
                        stuck = true;
                        stop = true;
                    }
                    std::this_thread::yield();
                }
                std::this_thread::sleep_until(start + milliseconds(k));
                if (me == 1) {
                    send_period(k);
                }
                sape_step_time t = step_at(k * 48);
                sape_device_notify__processing(thread, &t, 1, 1);
                done[me].store(k + 1, std::memory_order_release);
            }
        };
        std::thread tx([&] { step_loop(r.thread, 0); });
        std::thread rx([&] { step_loop(r.rx_thread, 1); });
        auto wait_steps = [&](uint64_t n) {
            const uint64_t until = done[0].load() + n;
            while (done[0].load() < until && !stop.load()) {
                std::this_thread::sleep_for(milliseconds(1));
            }
        };
        auto finish = [&] {
            stop = true;
            tx.join();
            rx.join();
            vel_socket_close(&sender);
        };

        TxConfig txc(inet(kGroup, kPort), {0, 1}, 48, 24);
        txc.c.transport = ZAZ_TRANSPORT_RTP;
        txc.c.rtp_b = 96;
        txc.c.rtp_c = 65000;  // wraps within the run
        txc.c.rtp_d = kTxOffset;
        txc.c.rtp_e = 0xC0FFEE02;
        RxConfig rxc(any, {0, 1}, kRxLatency, 24);
        rxc.c.transport = ZAZ_TRANSPORT_RTP;
        rxc.c.rtp_b = kRxOffset;
        vel_error_t err = zaz_device_get_actions(b)->configure_txflow(b, 0, &txc.c);
        if (err == VEL_ERR_SUCCESS && with_receive_flow) {
            err = zaz_device_get_actions(b)->configure_rxflow(b, 0, &rxc.c);
            rx_port.store(port_of(sape_device_get_rxflow_socket(r.dev, 0, 0)),
                          std::memory_order_release);
        }
        if (err != VEL_ERR_SUCCESS) {
            finish();
            FAIL() << "configuring the flows: " << vel_error_get_name(err);
        }
        wait_steps(300);
        // I/O loopback is on for at least kLoopbackPackets steps, from some
        // step after the first count to some step before the second.
        const uint64_t before_on = done[0].load();
        err = zaz_device_get_actions(b)->set_io_loopback(b, true);
        wait_steps(kLoopbackPackets);
        if (err == VEL_ERR_SUCCESS) {
            err = zaz_device_get_actions(b)->set_io_loopback(b, false);
        }
        loopback_steps_at_most = done[0].load() - before_on;
        wait_steps(200);
        finish();
        ASSERT_FALSE(stuck.load());
        ASSERT_EQ(err, VEL_ERR_SUCCESS) << "switching I/O loopback";
        if (with_receive_flow) {
            EXPECT_EQ(sape_rx(b->rxflows[0])->net[0].dropped_packets, 0u);
        }

        const auto deadline = Clock::now() + std::chrono::seconds(5);
        off_t last = -1;
        while (file_size(out) != last && Clock::now() < deadline) {
            last = file_size(out);
            std::this_thread::sleep_for(milliseconds(100));
        }
        peer.stop(milliseconds(5000));
        const std::string bytes = read_file(out);
        ASSERT_EQ(bytes.size() % kPacketBytes, 0u) << gst_log();
        for (size_t at = 0; at < bytes.size(); at += kPacketBytes) {
            vel_wire_reader rd(bytes.data() + at, kPacketBytes);
            Packet p{};
            EXPECT_EQ(rd.u8(), 0x80);
            EXPECT_EQ(rd.u8(), 96);
            p.seq = rd.be16();
            p.at = rd.be32() - kTxOffset - uint64_t{kResetSeconds} * kRate;
            EXPECT_EQ(rd.be32(), 0xC0FFEE02u);
            for (uint32_t& v : p.samples) {
                v = uint32_t{rd.u8()} << 16;
                v |= uint32_t{rd.u8()} << 8;
                v |= rd.u8();
            }
            packets.push_back(p);
        }
    }

    // Every packet follows the one before; each holds what its source
    // holds at its timestamp, the receive rings' (looped) or the transmit
    // rings'; the looped ones come in one run of the loopback's length.
    void check(const std::vector<Packet>& packets, bool with_receive_flow) const {
        ASSERT_GT(packets.size(), 1200u);
        enum { before, looping, after } phase = before;
        size_t looped = 0;
        for (size_t i = 0; i < packets.size(); ++i) {
            const Packet& p = packets[i];
            if (i != 0) {
                ASSERT_EQ(p.seq, static_cast<uint16_t>(packets[i - 1].seq + 1)) << "packet " << i;
                ASSERT_EQ(p.at, packets[i - 1].at + 48) << "packet " << i;
            }
            auto holds = [&](auto value) {
                for (uint32_t f = 0; f < 48; ++f) {
                    for (uint32_t c = 1; c <= 2; ++c) {
                        if (p.samples[f * 2 + c - 1] != value(p.at + f, c)) {
                            return false;
                        }
                    }
                }
                return true;
            };
            const bool from_rx =
                with_receive_flow
                    ? holds([](uint64_t t, uint32_t c) { return sent(t - kRxLatency, c); })
                    : holds([](uint64_t t, uint32_t c) {
                          return rx_fill(static_cast<uint32_t>(t % kRing), c);
                      });
            if (from_rx) {
                ASSERT_NE(phase, after)
                    << "packet " << i << " at " << p.at << " after the loopback";
                phase = looping;
                ++looped;
                continue;
            }
            // With silence on, the transmit thread clears its own rings
            // behind its silence head: what it sends from them may be silent.
            const bool from_tx = holds([](uint64_t t, uint32_t c) {
                return tx_fill(static_cast<uint32_t>(t % kRing), c);
            });
            const bool silent = with_receive_flow && holds([](uint64_t, uint32_t) { return 0u; });
            ASSERT_TRUE(from_tx || silent) << "packet " << i << " at " << p.at << ": first sample "
                                           << std::hex << p.samples[0];
            phase = phase == looping ? after : phase;
        }
        // One packet a step; a packet held at either switch may go out from
        // the other rings.
        EXPECT_EQ(phase, after);
        EXPECT_GE(looped, kLoopbackPackets - 3);
        EXPECT_LE(looped, loopback_steps_at_most + 3);
    }
};

TEST_P(IoLoopbackOnTheWire, EveryPacketCarriesTheReceiveRingsThatTheTestFilled) {
    const std::vector<Packet> packets = run(false);
    if (HasFatalFailure() || IsSkipped()) {
        return;
    }
    check(packets, false);
}

TEST_P(IoLoopbackOnTheWire, EveryPacketCarriesWhatAReceiveFlowWroteIntoTheRings) {
    const std::vector<Packet> packets = run(true);
    if (HasFatalFailure() || IsSkipped()) {
        return;
    }
    check(packets, true);
}

INSTANTIATE_TEST_SUITE_P(TwoChannels, IoLoopbackOnTheWire, ::testing::Values(Format{24, 2}),
                         format_name);

INSTANTIATE_TEST_SUITE_P(Formats, RtpWithGstreamer,
                         ::testing::Values(Format{24, 1}, Format{24, 8}, Format{16, 1},
                                           Format{16, 8}),
                         format_name);

}  // namespace
