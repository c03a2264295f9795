// The GM benchmarks' closing table: every run's figures are collected as the
// console prints them, then set against their yardsticks as ratios.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace gm_bench {

class collecting_reporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            auto& f = figures_[run.benchmark_name()];
            for (const auto& [name, counter] : run.counters)
                f[name] = counter.value;
            // Runs per second of wall time, and per second of this process's CPU
            // time (steadier on a shared machine for work within one process).
            if (run.real_accumulated_time > 0)
                f["per_s"] = double(run.iterations) / run.real_accumulated_time;
            if (run.cpu_accumulated_time > 0)
                f["per_cpu_s"] = double(run.iterations) / run.cpu_accumulated_time;
        }
        ConsoleReporter::ReportRuns(runs);
    }

    // The named figure of the first run whose name starts with `bench`; 0 when
    // there is none (the run was filtered out).
    double figure(const std::string& bench, const std::string& name) const {
        for (const auto& [key, f] : figures_) {
            if (key.rfind(bench, 0) != 0)
                continue;
            auto it = f.find(name);
            if (it != f.end())
                return it->second;
        }
        return 0;
    }

private:
    std::map<std::string, std::map<std::string, double>> figures_;
};

inline void print_header() {
    printf("\n%-56s %12s %-6s %12s  %6s\n", "", "ours", "", "yardstick", "ratio");
}

// One line: ours, the yardstick, their ratio, and the goal when there is one
// (0: for information).
inline void print_ratio(const std::string& what, double ours, double yardstick, const char* unit,
                        double goal) {
    const double ratio = yardstick > 0 ? ours / yardstick : 0;
    printf("%-56s %12.1f %-6s %12.1f  %5.2fx", what.c_str(), ours, unit, yardstick, ratio);
    if (goal > 0)
        printf("  goal >= %.2fx: %s", goal, ratio >= goal ? "met" : "NOT met");
    printf("\n");
}

// The same for a goal that caps the ratio (a cost against its yardstick).
inline void print_ratio_at_most(const std::string& what, double ours, double yardstick,
                                const char* unit, double goal) {
    const double ratio = yardstick > 0 ? ours / yardstick : 0;
    printf("%-56s %12.1f %-6s %12.1f  %5.2fx  goal <= %.2fx: %s\n", what.c_str(), ours, unit,
           yardstick, ratio, goal, ratio > 0 && ratio <= goal ? "met" : "NOT met");
}

}  // namespace gm_bench
