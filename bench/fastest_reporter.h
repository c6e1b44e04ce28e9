// A console reporter that keeps each benchmark's fastest repetition for a
// summary printed after the runs: on a busy machine the fastest is the one
// the rest of the machine disturbed least.
#pragma once

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <map>
#include <string>
#include <vector>

namespace bench {

class FastestReporter : public benchmark::ConsoleReporter {
  public:
    // Colours only on a terminal: a summary piped to a file stays readable.
    FastestReporter() : ConsoleReporter(isatty(STDOUT_FILENO) != 0 ? OO_Defaults : OO_Tabular) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            if (r.run_type != Run::RT_Iteration || r.error_occurred) {
                continue;
            }
            const double t = r.GetAdjustedCPUTime();
            auto [it, fresh] = fastest_.emplace(name_of(r), t);
            if (!fresh && t < it->second) {
                it->second = t;
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }

    // The fastest time of the benchmark of that name (its arguments after a
    // slash, as the console shows them) in the reported unit, or 0 when it
    // did not run.
    double fastest(const std::string& name) const {
        const auto it = fastest_.find(name);
        return it != fastest_.end() ? it->second : 0.0;
    }

  private:
    static std::string name_of(const Run& r) {
        return r.run_name.args.empty() ? r.run_name.function_name
                                       : r.run_name.function_name + "/" + r.run_name.args;
    }

    std::map<std::string, double> fastest_;
};

// A benchmark program's main: registers its benchmarks, runs them through
// the reporter and prints the reporter's summary (its Summarise()).
template <typename Reporter>
int run_with_summary(int argc, char** argv, void (*register_all)()) {
    register_all();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    Reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.Summarise();
    benchmark::Shutdown();
    return 0;
}

}  // namespace bench
