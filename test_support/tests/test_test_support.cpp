// The shared helpers' own promises where a fault would let other tests pass
// wrongly: a fixture with a stray character or an odd digit fails, a wait
// reports a condition that never holds, a temporary folder goes away with
// its contents, a program that outlives its limit is stopped.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "test_support/test_support.h"

namespace {

using namespace std::chrono_literals;
using vek_test::Bytes;
using vek_test::hex;

TEST(HexFixture, ReadsDigitsInPairsSkippingBlanksAndComments) {
    EXPECT_EQ(hex("01 02\t0A0b // a comment 99\n ff"), (Bytes{0x01, 0x02, 0x0A, 0x0B, 0xFF}));
    EXPECT_EQ(hex({"0102 // protocol", "", "00 10 // length"}), (Bytes{0x01, 0x02, 0x00, 0x10}));
    EXPECT_EQ(hex(std::vector<std::string>{"ab", "cd // x"}), (Bytes{0xAB, 0xCD}));
    EXPECT_EQ(hex(""), Bytes{});
    EXPECT_EQ(hex("00" + vek_test::hex_zeros(3)), Bytes(4, 0));
}

TEST(HexFixture, AStrayCharacterOrAnOddDigitFailsTheTest) {
    EXPECT_NONFATAL_FAILURE(hex("0x123"), "holds 'x'");
    EXPECT_NONFATAL_FAILURE(hex("012"), "odd number of hex digits");
    // A comment that starts with a single slash is not a comment.
    EXPECT_NONFATAL_FAILURE(hex("01 / 02"), "holds '/'");
}

TEST(BytesFixture, BigEndianFieldsAndSums) {
    EXPECT_EQ(vek_test::be16({0x0102, 0xFFFE}), (Bytes{0x01, 0x02, 0xFF, 0xFE}));
    EXPECT_EQ(vek_test::be32({0x01020304}), (Bytes{0x01, 0x02, 0x03, 0x04}));
    EXPECT_EQ(vek_test::text_bytes("ab") + hex("00"), (Bytes{'a', 'b', 0x00}));
    EXPECT_EQ(vek_test::concat({hex("01"), {}, hex("0203")}), (Bytes{0x01, 0x02, 0x03}));
}

TEST(BoundedWait, ReportsWhetherTheConditionHeldWithinTheLimit) {
    std::atomic<bool> set{false};
    std::thread t([&] { set = true; });
    EXPECT_TRUE(vek_test::wait_until([&] { return set.load(); }, 5000ms));
    t.join();
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(vek_test::wait_until([] { return false; }, 20ms));
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 20ms);

    vek_test::Flag flag;
    EXPECT_FALSE(flag.wait(1ms));
    std::thread setter([&] { flag.set(); });
    EXPECT_TRUE(flag.wait());
    setter.join();
    EXPECT_TRUE(flag.is_set());
}

TEST(TempDir, IsRemovedWithWhatItHolds) {
    std::string path;
    {
        vek_test::TempDir dir("ts_selftest_");
        ASSERT_TRUE(dir.ok());
        path = dir.path();
        EXPECT_EQ(path.rfind("/tmp/ts_selftest_", 0), 0u) << path;
        ASSERT_EQ(mkdir(dir.at("sub").c_str(), 0755), 0);
        std::ofstream(dir.at("sub/file")) << "x";
    }
    struct stat st;
    EXPECT_NE(stat(path.c_str(), &st), 0) << path << " is still there";
}

TEST(LogCapture, KeepsLinesWithTheirLevelsUpToTheThreshold) {
    vek_test::LogCapture capture(VEL_LOGLEVEL_WARNING);
    vel_log(capture.log(), VEL_LOGLEVEL_ERROR, "first %d\n", 1);
    vel_log(capture.log(), VEL_LOGLEVEL_INFO, "too detailed\n");
    std::thread other([&] { vel_log(capture.log(), VEL_LOGLEVEL_WARNING, "second\n"); });
    EXPECT_TRUE(capture.wait_for("second", 5000ms));
    other.join();
    EXPECT_EQ(capture.lines(), (std::vector<std::string>{"first 1\n", "second\n"}));
    EXPECT_TRUE(capture.has(VEL_LOGLEVEL_ERROR, "first"));
    EXPECT_FALSE(capture.has(VEL_LOGLEVEL_WARNING, "first"));
    EXPECT_EQ(capture.count("too detailed"), 0u);
    capture.clear();
    EXPECT_TRUE(capture.lines().empty());
}

TEST(RunProgram, ReportsTheExitStatusAndStopsAProgramPastItsLimit) {
    const char* sh = vek_test::find_program({"/bin/sh", "/usr/bin/sh"});
    ASSERT_NE(sh, nullptr);
    EXPECT_TRUE(vek_test::run_program({sh, "-c", "exit 0"}));
    EXPECT_FALSE(vek_test::run_program({sh, "-c", "exit 3"}));
    EXPECT_FALSE(vek_test::run_program({"/nonexistent/program"}));
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(vek_test::run_program({sh, "-c", "exec sleep 30"}, 100ms));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
}

TEST(UdpPeer, ExchangesDatagramsOnLoopback) {
    vek_test::UdpPeer a;
    vek_test::UdpPeer b;
    ASSERT_NE(a.port(), 0);
    EXPECT_TRUE(b.poll().empty());
    a.send_to(b.port(), hex("01 02 03"), 2);
    vel_sockaddr from{};
    EXPECT_EQ(b.wait(vel_utime{2, 0}, &from), hex("0102"));
    EXPECT_EQ(vel_sockaddr_port(&from), a.port());
    a.send_to(b.port(), hex("04"));
    a.send_to(b.port(), hex("05"));
    EXPECT_EQ(b.receive(), hex("04"));
    b.drain();
    EXPECT_TRUE(b.poll().empty());
}

}  // namespace
