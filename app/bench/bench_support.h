// What the benchmark programs share: failures as exceptions, times in
// milliseconds, percentiles of the samples they keep, and benchmarks timed
// by hand for a fixed number of iterations.
#pragma once

#include "base/result.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace ledora::bench {

using Clock_ = std::chrono::steady_clock;

inline void check(const Status& rc, const char* what) {
    if (!rc) throw std::runtime_error(std::string(what) + ": " + rc.error());
}

inline double ms_since(Clock_::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock_::now() - t).count();
}

// The sample at fraction p of the sorted samples (nearest rank); 0 when none.
inline double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    auto at = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(at, v.size() - 1)];
}

// A benchmark whose iterations set their own time, reported in
// milliseconds, run exactly `iterations` times.
template <class Fn, class... Args>
void register_timed(const std::string& name, int iterations, Fn fn, Args&&... args) {
    benchmark::RegisterBenchmark(name.c_str(), fn, std::forward<Args>(args)...)
        ->Iterations(iterations)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
}

// Runs what was registered, with the command line's options.
inline int run_registered(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

}  // namespace ledora::bench
