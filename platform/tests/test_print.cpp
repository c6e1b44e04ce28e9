/*
 * Checks, with gtest's stream capture, that vel_print writes formatted text to the chosen stream
 * and that lines printed by several threads at once do not mix.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/vel_print.h"

TEST(Print, WritesTheFormattedTextToTheStreamItNames) {
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    vel_print(VEL_PRINT_STDERR, "%s is an Invalid value for %s\n", "poll", "timingMode");
    vel_print(VEL_PRINT_STDOUT, "ticks=%u\n", 3000u);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "ticks=3000\n");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "poll is an Invalid value for timingMode\n");
}

TEST(Print, LinesFromManyThreadsArriveWhole) {
    const std::string text(300, 'x');
    testing::internal::CaptureStderr();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&text, t] {
            for (int i = 0; i < 50; ++i) {
                vel_print(VEL_PRINT_STDERR, "%d:%s\n", t, text.c_str());
            }
        });
    }
    // All writers must finish before the capture ends, or late lines would be missing from the 4 *
    // 50 = 200 expected.
    for (auto& t : threads) {
        t.join();
    }
    const std::string out = testing::internal::GetCapturedStderr();
    size_t lines = 0;
    for (size_t at = 0; at < out.size();) {
        const size_t end = out.find('\n', at);
        ASSERT_NE(end, std::string::npos);
        // Thread numbers are 0 to 3, a single digit, so the prefix is always two bytes. Text from
        // another thread inside a line would break the comparison.
        EXPECT_EQ(out.substr(at + 2, end - at - 2), text);  // "t:" then the text, uncut
        at = end + 1;
        ++lines;
    }
    EXPECT_EQ(lines, 200u);
}
