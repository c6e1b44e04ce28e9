// A console reporter that keeps each benchmark's fastest repetition for a
// summary printed after the runs: on a busy machine the fastest is the one
// the rest of the machine disturbed least.
//
// It keeps the fastest CPU time and the fastest wall time apart. The
// summaries' figures are CPU times, which another task on the same core
// hardly changes; the wall time beside them shows whether the core was the
// benchmark's own. Where the two differ by more than a quarter, the run
// ends with a warning that names the benchmarks and the cores the run was
// allowed: its wall times (and every figure a reader takes from the
// console's Time column) are not what the code costs.
#pragma once

#include <benchmark/benchmark.h>

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace bench {

class FastestReporter : public benchmark::ConsoleReporter {
  public:
    // Wall and CPU time may differ by this share of the CPU time.
    static constexpr double kAgreement = 0.25;

    // Colours only on a terminal: a summary piped to a file stays readable.
    FastestReporter() : ConsoleReporter(isatty(STDOUT_FILENO) != 0 ? OO_Defaults : OO_Tabular) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            if (r.run_type != Run::RT_Iteration || r.error_occurred) {
                continue;
            }
            note(name_of(r), r.GetAdjustedCPUTime(), r.GetAdjustedRealTime(),
                 benchmark::GetTimeUnitString(r.time_unit));
        }
        ConsoleReporter::ReportRuns(runs);
    }

    // The fastest CPU time of the benchmark of that name (its arguments after
    // a slash, as the console shows them) in the reported unit, or 0 when it
    // did not run.
    double fastest(const std::string& name) const { return find(name).cpu; }
    // The fastest wall time, the same way.
    double fastest_wall(const std::string& name) const { return find(name).wall; }

    // Records one repetition (what ReportRuns does for each).
    void note(const std::string& name, double cpu, double wall, const char* unit) {
        auto [it, fresh] = fastest_.emplace(name, Fastest{cpu, wall, unit});
        if (!fresh) {
            it->second.cpu = std::min(it->second.cpu, cpu);
            it->second.wall = std::min(it->second.wall, wall);
        }
    }

    // After the summary: the benchmarks whose wall time and CPU time differ
    // by more than a quarter, with the cores the run was allowed, or one line
    // that they all agree. The number of benchmarks it warned of.
    size_t warn_disturbed(FILE* out = stdout) const {
        size_t warned = 0;
        for (const auto& [name, f] : fastest_) {
            if (!differ(f)) {
                continue;
            }
            if (warned++ == 0) {
                std::fprintf(out,
                             "\nWARNING: wall time and CPU time differ by more than a quarter: "
                             "the core was not the benchmark's own (the run was allowed "
                             "CPUs %s). Take the CPU times, or run it again on an idle core "
                             "(README, \"Benchmarks\").\n",
                             allowed_cpus().c_str());
            }
            std::fprintf(out, "  %s: wall %.3f %s, CPU %.3f %s (wall/CPU %.2f)\n", name.c_str(),
                         f.wall, f.unit, f.cpu, f.unit, f.cpu > 0 ? f.wall / f.cpu : 0.0);
        }
        if (warned == 0 && !fastest_.empty()) {
            std::fprintf(out, "\nWall time and CPU time agree within a quarter for all %zu "
                              "benchmarks.\n",
                         fastest_.size());
        }
        return warned;
    }

  private:
    struct Fastest {
        double cpu;
        double wall;
        const char* unit;
    };

    static bool differ(const Fastest& f) {
        return f.cpu > 0 && std::fabs(f.wall - f.cpu) > kAgreement * f.cpu;
    }

    // "3" or "0-3,8": the CPUs of the process's affinity mask.
    static std::string allowed_cpus() {
        cpu_set_t set;
        CPU_ZERO(&set);
        if (sched_getaffinity(0, sizeof set, &set) != 0) {
            return "?";
        }
        std::string text;
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
            if (!CPU_ISSET(cpu, &set)) {
                continue;
            }
            int last = cpu;
            while (last + 1 < CPU_SETSIZE && CPU_ISSET(last + 1, &set)) {
                ++last;
            }
            text += (text.empty() ? "" : ",") + std::to_string(cpu);
            if (last > cpu) {
                text += "-" + std::to_string(last);
            }
            cpu = last;
        }
        return text;
    }

    const Fastest& find(const std::string& name) const {
        static const Fastest none{0.0, 0.0, ""};
        const auto it = fastest_.find(name);
        return it != fastest_.end() ? it->second : none;
    }

    static std::string name_of(const Run& r) {
        return r.run_name.args.empty() ? r.run_name.function_name
                                       : r.run_name.function_name + "/" + r.run_name.args;
    }

    std::map<std::string, Fastest> fastest_;
};

// A benchmark program's main: registers its benchmarks, runs them through
// the reporter and prints the reporter's summary (its Summarise()), then the
// warning on wall and CPU times that disagree.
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
    reporter.warn_disturbed();
    benchmark::Shutdown();
    return 0;
}

}  // namespace bench
