/*
 * Checks the option table and the writer of argument elements together. One test compares written
 * lines element by element; the other two walk the table for rules its rows must keep, so a new
 * row is covered without a change here. The last also looks up a few rows by name.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "talvern/zaz/options/zaz_options.h"

using Talvern::kZazOptionCount;
using Talvern::kZazOptions;
using Talvern::zazAppendOption;
using Talvern::zazOption;
using Talvern::ZazOptionKind;

TEST(ZazOptions, WritesEachKindInTheFormTheEngineReads) {
    std::vector<std::string> argv;
    // interface has a short name, so it takes two elements, -i and 4, where veva below becomes the
    // single --veva=4444.
    zazAppendOption(argv, zazOption("interface"), "4");
    zazAppendOption(argv, zazOption("veva"), "4444");
    zazAppendOption(argv, zazOption("defaultSrate"), "44100");  // optional: attached only
    zazAppendOption(argv, zazOption("clockBridge"), "ignored");
    // An empty value still writes the equals sign, which tells it from a flag.
    zazAppendOption(argv, zazOption("audioBuffersName"), "");
    zazAppendOption(argv, zazOption("srate"), "44100");
    zazAppendOption(argv, zazOption("srate"), "48000");
    EXPECT_EQ(argv, (std::vector<std::string>{"-i", "4", "--veva=4444", "--defaultSrate=44100",
                                              "--clockBridge", "--audioBuffersName=",
                                              "--srate=44100", "--srate=48000"}));
    EXPECT_EQ(Talvern::zazOptionArgs({{zazOption("interface"), "7"}, {zazOption("rtp"), ""}}),
              (std::vector<std::string>{"-i", "7", "--rtp"}));
}

TEST(ZazOptions, EveryNameReachesItsOwnRowUnderPrefixMatching) {
    // The reader takes a name for the first row that begins with it, so no
    // row may begin with the whole name of a later one: that later option
    // could never be named.
    for (size_t later = 0; later < kZazOptionCount; ++later) {
        // Only as many characters as the later name has are compared: clock before clockBridge
        // differs at the sixth character and passes, while the reverse order would match all five
        // of clock and fail.
        const size_t length = std::strlen(kZazOptions[later].name);
        for (size_t earlier = 0; earlier < later; ++earlier) {
            EXPECT_NE(std::strncmp(kZazOptions[earlier].name, kZazOptions[later].name, length), 0)
                << kZazOptions[later].name << " is taken by " << kZazOptions[earlier].name;
        }
    }
}

TEST(ZazOptions, FlagsHaveNoDefaultAndLookupFindsTheRow) {
    for (const auto& o : kZazOptions) {
        if (o.kind == ZazOptionKind::Flag) {
            EXPECT_EQ(o.defaultValue, nullptr) << o.name;
        }
    }
    EXPECT_STREQ(Talvern::zazOptionSpec(zazOption("ticksPerBuffer")).name, "ticksPerBuffer");
    EXPECT_STREQ(Talvern::zazOptionSpec(zazOption("srate")).defaultValue, "48000");
    EXPECT_TRUE(Talvern::zazOptionSpec(zazOption("srateLimits")).repeatable);
    EXPECT_EQ(Talvern::zazOptionSpec(zazOption("omf")).kind, ZazOptionKind::OptionalValue);
}
