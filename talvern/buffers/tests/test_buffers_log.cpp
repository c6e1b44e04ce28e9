/*
 * Checks that connecting buffers writes exactly one line to the environment's log: the computed
 * layout on success, the reason on refusal. The fixture points the environment at a capture first.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/vel_env.h"
#include "platform/vel_log.h"
#include "talvern/buffers/talvern_buffers.h"
#include "test_support/ts_log_capture.h"

namespace {

class BuffersLog : public testing::Test {
  protected:
    void SetUp() override {
        // A fatal failure in SetUp also skips the test body, so no test runs with a null log.
        ASSERT_NE(capture.log(), nullptr);
        env.log = capture.log();
    }
    vek_test::LogCapture capture;
    vel_env env = {};
};

TEST_F(BuffersLog, ConfigureNamesTheLayoutAtNotice) {
    Talvern::AudioBuffersConfig c;
    c.name = "local";
    c.encoding = 32;
    c.txChannelCount = 2;
    c.rxChannelCount = 2;
    c.ringLength = 48000;
    c.alignment = 4;
    auto b = Talvern::createLocalBuffers(&env);
    ASSERT_EQ(b->connect(c), VEL_ERR_SUCCESS);
    const auto lines = capture.entries();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].first, 4u);
    // One ring is 48000 samples x 4 bytes = 192000; four rings plus the 104-byte header and
    // 264-byte sub-header give 768368.
    EXPECT_EQ(lines[0].second,
              "configure: TalvernBuffers: HDR=104 TX=2*192000 RX=2*192000 BUFFER=768368\n");
}

TEST_F(BuffersLog, MappedFileBuffersSayWhyAtError) {
    auto b = Talvern::createMappedFileBuffers(&env);
    EXPECT_EQ(b->connect(Talvern::AudioBuffersConfig()), VEL_ERR_NOTSUPPORTED);
    const auto lines = capture.entries();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].first, 2u);
    EXPECT_EQ(lines[0].second, "connect: Mapped file buffers not supported on this platform.\n");
}

}  // namespace
