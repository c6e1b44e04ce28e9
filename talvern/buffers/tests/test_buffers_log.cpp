#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/vel_env.h"
#include "platform/vel_log.h"
#include "talvern/buffers/talvern_buffers.h"

namespace {

std::vector<std::pair<vel_loglevel, std::string>>* g_lines = nullptr;

void collect(_vel_log*, const char*, vel_loglevel level, const char* text, size_t length) {
    g_lines->emplace_back(level, std::string(text, length));
}

class BuffersLog : public testing::Test {
  protected:
    void SetUp() override {
        g_lines = &lines;
        log = vel_log_new();
        ASSERT_NE(log, nullptr);
        vel_log_set_custom_fn(log, collect);
        vel_log_set_threshold(log, VEL_LOG_SINK_CUSTOM, VEL_LOGLEVEL_VERBOSE);
        env.log = log;
    }
    void TearDown() override {
        vel_log_delete(log);
        g_lines = nullptr;
    }
    std::vector<std::pair<vel_loglevel, std::string>> lines;
    _vel_log* log = nullptr;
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
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].first, 4u);
    EXPECT_EQ(lines[0].second,
              "configure: TalvernBuffers: HDR=104 TX=2*192000 RX=2*192000 BUFFER=768368\n");
}

TEST_F(BuffersLog, MappedFileBuffersSayWhyAtError) {
    auto b = Talvern::createMappedFileBuffers(&env);
    EXPECT_EQ(b->connect(Talvern::AudioBuffersConfig()), VEL_ERR_NOTSUPPORTED);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].first, 2u);
    EXPECT_EQ(lines[0].second, "connect: Mapped file buffers not supported on this platform.\n");
}

}  // namespace
