/*
 * Checks that log records pushed into a fixed-size ring come out in order on a later drain, and
 * that records which found no room are reported as a count. The tests go from the bare ring,
 * through a logger attached to it, to a device whose processing thread logs through one. Attaching
 * diverts a logger from its own sinks, a drain passes the stored records to another logger, and
 * detaching gives the sinks back. A LogCapture stands at the receiving end, so the tests can
 * compare levels and texts.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "software_zaz/sape_log_ring.h"
#include "software_zaz/tests/sape_loopback_pair.h"
#include "test_support/ts_log_capture.h"

namespace {

using vek_test::LogCapture;

TEST(LogRing, KeepsOrderAndCountsWhatDidNotFit) {
    auto ring = std::make_unique<sape_log_ring>();
    for (int i = 0; i < 70; ++i) {
        const std::string text = "line " + std::to_string(i) + "\n";
        // The ring has room for 64 records: pushes 0 to 63 succeed, while 64 to 69 return false
        // and only raise the drop count.
        EXPECT_EQ(sape_log_ring_push(ring.get(), VEL_LOGLEVEL_ERROR, text.data(), text.size()),
                  i < 64)
            << i;
    }
    LogCapture into;
    EXPECT_EQ(sape_log_ring_drain(ring.get(), into.log(), "thread 3"), 64u);
    const std::vector<LogCapture::Line> got = into.entries();
    // The drain returned 64 because it counts stored records only; the drop warning it adds at the
    // end makes the 65th captured line.
    ASSERT_EQ(got.size(), 65u);
    for (int i = 0; i < 64; ++i) {
        EXPECT_EQ(got[i].first, VEL_LOGLEVEL_ERROR);
        EXPECT_EQ(got[i].second, "line " + std::to_string(i) + "\n");
    }
    EXPECT_EQ(got[64].first, VEL_LOGLEVEL_WARNING);
    // 70 pushes less 64 stored leaves 6 dropped, reported under the name given to the drain.
    EXPECT_NE(got[64].second.find("thread 3: 6 log records dropped"), std::string::npos)
        << got[64].second;
    // Room again, and the drop is not told twice.
    into.clear();
    EXPECT_TRUE(sape_log_ring_push(ring.get(), VEL_LOGLEVEL_INFO, "again", 5));
    EXPECT_EQ(sape_log_ring_drain(ring.get(), into.log(), "thread 3"), 1u);
    EXPECT_EQ(into.lines(), std::vector<std::string>{"again"});
}

TEST(LogRing, AnAttachedLoggerWritesOnlyIntoTheRingUntilDetached) {
    auto ring = std::make_unique<sape_log_ring>();
    _vel_log* log = vel_log_new();
    ASSERT_NE(log, nullptr);
    FILE* stream = std::tmpfile();
    ASSERT_NE(stream, nullptr);
    vel_log_set_stream(log, stream);
    vel_log_set_threshold(log, VEL_LOG_SINK_STREAM, VEL_LOGLEVEL_INFO);
    ASSERT_EQ(sape_log_ring_attach(ring.get(), log), VEL_ERR_SUCCESS);
    vel_log(log, VEL_LOGLEVEL_WARNING, "tx flow %d fell behind\n", 2);
    vel_log(log, VEL_LOGLEVEL_DEBUG, "above the logger's threshold\n");
    // The stream position moves even for buffered output, so zero proves that nothing was written,
    // flushed or not.
    EXPECT_EQ(std::ftell(stream), 0) << "the logger wrote to its stream";
    LogCapture into;
    // Only the warning was stored, since the debug line fails the logger's INFO threshold before
    // it can reach the ring.
    EXPECT_EQ(sape_log_ring_drain(ring.get(), into.log(), "t"), 1u);
    EXPECT_TRUE(into.has(VEL_LOGLEVEL_WARNING, "tx flow 2 fell behind"));

    sape_log_ring_detach(ring.get(), log);
    vel_log(log, VEL_LOGLEVEL_WARNING, "after\n");
    EXPECT_GT(std::ftell(stream), 0);
    EXPECT_EQ(sape_log_ring_drain(ring.get(), into.log(), "t"), 0u);
    // The logger must let go of the stream before fclose, or it would hold a dangling pointer.
    vel_log_set_stream(log, nullptr);
    std::fclose(stream);
    vel_log_delete(log);
}

// One thread floods its logger while another drains: every line comes out
// whole and in order, or is counted as dropped.
TEST(StressLogRing, FloodFromAProcessingThreadLosesNothingUncounted) {
    auto ring = std::make_unique<sape_log_ring>();
    _vel_log* log = vel_log_new();
    ASSERT_NE(log, nullptr);
    vel_log_set_threshold(log, VEL_LOG_SINK_STDERR, VEL_LOGLEVEL_INFO);
    ASSERT_EQ(sape_log_ring_attach(ring.get(), log), VEL_ERR_SUCCESS);
    constexpr int kLines = 20000;
    std::atomic<bool> done{false};
    std::thread processing([&] {
        for (int i = 0; i < kLines; ++i) {
            vel_log(log, VEL_LOGLEVEL_INFO, "record %d of the flood, %s\n", i,
                    "padded so that every record carries a few dozen bytes");
        }
        // Set after the last record is logged, so the draining loop cannot end while records are
        // still to come.
        done = true;
    });
    LogCapture into;
    uint32_t drained = 0;
    while (!done.load()) {
        drained += sape_log_ring_drain(ring.get(), into.log(), "flood");
        std::this_thread::yield();
    }
    processing.join();
    // Picks up what was logged between the loop's last drain and the end of the thread, along with
    // any drops not yet reported.
    drained += sape_log_ring_drain(ring.get(), into.log(), "flood");

    int last = -1;
    uint32_t dropped = 0;
    for (const std::string& line : into.lines()) {
        int i = 0;
        unsigned n = 0;
        if (std::sscanf(line.c_str(), "record %d of the flood", &i) == 1) {
            // Drops leave gaps, so numbers need only rise: 5 followed by 9 passes, 9 followed by 9
            // or 8 fails.
            EXPECT_GT(i, last) << line;
            // The sscanf match covers only the start of the line, so the full comparison is what
            // catches a cut or mixed tail.
            EXPECT_EQ(line, "record " + std::to_string(i) +
                                " of the flood, padded so that every record carries a few dozen "
                                "bytes\n");
            last = i;
        } else if (std::sscanf(line.c_str(), "flood: %u log records dropped", &n) == 1) {
            // Several drains may each report drops, and each report covers only those since the
            // one before, so they are summed.
            dropped += n;
        } else {
            ADD_FAILURE() << "a torn record: " << line;
        }
    }
    EXPECT_EQ(drained + dropped, static_cast<uint32_t>(kLines));
    sape_log_ring_detach(ring.get(), log);
    vel_log_delete(log);
}

// The device's side: a processing thread's line reaches the device's
// logger in the control step, and never the thread's own sinks.
TEST(ProcessingThreadLog, LinesReachTheDeviceLoggerThroughTheControlStep) {
    using namespace sape_test;
    LogCapture device_log;
    vel_env env{};
    env.log = device_log.log();
    _vel_log* thread_log = vel_log_new();
    ASSERT_NE(thread_log, nullptr);
    vel_log_set_threshold(thread_log, VEL_LOG_SINK_STDERR, VEL_LOGLEVEL_WARNING);
    {
        // The inner scope destroys the rig while the thread's logger, the environment and the
        // capture still exist, so the restored threshold can be checked afterwards.
        Rig r;
        r.env = &env;
        r.thread_log = thread_log;
        r.make(loopback_index(), htonl(INADDR_LOOPBACK));
        EXPECT_EQ(vel_log_threshold(thread_log, VEL_LOG_SINK_STDERR), VEL_LOGLEVEL_NONE);
        TxConfig tx(inet("127.0.0.1", 9), {0}, 16);
        ASSERT_EQ(r.configure_tx(0, &tx.c), VEL_ERR_SUCCESS);
        // A step far behind the flow's packet time: the catch-up warning.
        for (uint64_t at : {uint64_t{0}, uint64_t{48}, uint64_t{48000}}) {
            // The last step jumps from 48 to 48000, which is 47952 or 999 times the step before
            // it.
            sape_step_time t = step_at(at);
            ASSERT_EQ(sape_device_notify__processing(r.thread, &t, 1, 1), VEL_ERR_SUCCESS);
        }
        const std::string behind = "tx flow 0 fell behind";
        // Until the control step runs, the warning must not have reached the device's logger.
        EXPECT_FALSE(device_log.has(behind));
        sape_step_time t = step_at(48000);
        ASSERT_EQ(r.control([&] { return sape_device_notify__control(r.dev, &t, nullptr); }),
                  VEL_ERR_SUCCESS);
        EXPECT_TRUE(device_log.has(VEL_LOGLEVEL_WARNING, behind));
    }
    // The device gave the logger its own sinks back.
    EXPECT_EQ(vel_log_threshold(thread_log, VEL_LOG_SINK_STDERR), VEL_LOGLEVEL_WARNING);
    vel_log_delete(thread_log);
}

}  // namespace
