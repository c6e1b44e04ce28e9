// The reporter's fastest times and its warning when wall time and CPU time
// of a benchmark disagree, as they do when another task shares its core.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "bench/fastest_reporter.h"

namespace {

std::string warned(const bench::FastestReporter& reporter, size_t* count) {
    FILE* out = std::tmpfile();
    EXPECT_NE(out, nullptr);
    *count = reporter.warn_disturbed(out);
    std::rewind(out);
    std::string text;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, out) != nullptr) {
        text += buffer;
    }
    std::fclose(out);
    return text;
}

TEST(FastestReporter, KeepsTheFastestCpuAndWallTimeOfEachBenchmarkApart) {
    bench::FastestReporter reporter;
    reporter.note("step/64", 20.0, 40.0, "us");
    reporter.note("step/64", 30.0, 25.0, "us");
    EXPECT_DOUBLE_EQ(reporter.fastest("step/64"), 20.0);
    EXPECT_DOUBLE_EQ(reporter.fastest_wall("step/64"), 25.0);
    EXPECT_DOUBLE_EQ(reporter.fastest("never"), 0.0);
    EXPECT_DOUBLE_EQ(reporter.fastest_wall("never"), 0.0);
}

TEST(FastestReporter, WarnsOfEachBenchmarkWhoseWallAndCpuTimeDifferByMoreThanAQuarter) {
    const struct {
        double cpu;
        double wall;
        bool warns;
    } cases[] = {
        {20.0, 20.4, false},  // alone on its core
        {20.0, 25.0, false},  // a quarter exactly
        {20.0, 39.5, true},   // one busy thread on the same core
        {40.0, 20.0, true},   // CPU time of more threads than the wall clock shows
        {20.0, 14.0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.cpu) + " " + std::to_string(c.wall));
        bench::FastestReporter reporter;
        reporter.note("BM_Calm", 10.0, 10.0, "ns");
        reporter.note("BM_Step/64", c.cpu, c.wall, "us");
        size_t count = 0;
        const std::string text = warned(reporter, &count);
        EXPECT_EQ(count, c.warns ? 1u : 0u) << text;
        EXPECT_EQ(text.find("BM_Calm"), std::string::npos) << text;
        if (c.warns) {
            EXPECT_NE(text.find("WARNING: wall time and CPU time differ by more than a quarter"),
                      std::string::npos)
                << text;
            EXPECT_NE(text.find("(the run was allowed CPUs "), std::string::npos) << text;
            char line[128];
            std::snprintf(line, sizeof line, "  BM_Step/64: wall %.3f us, CPU %.3f us (wall/CPU %.2f)\n",
                          c.wall, c.cpu, c.wall / c.cpu);
            EXPECT_NE(text.find(line), std::string::npos) << text;
        } else {
            EXPECT_EQ(text, "\nWall time and CPU time agree within a quarter for all 2 benchmarks.\n");
        }
    }
}

}  // namespace
