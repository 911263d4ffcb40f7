// What the benchmark programs share: failures as exceptions, times in
// milliseconds, percentiles of the samples they keep, and benchmarks timed
// by hand for a fixed number of iterations.
#pragma once

#include "base/result.h"
#include "store/schema.h"
#include "store/sqlite.h"
#include "store/store.h"
#include "support/temp_dir.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace ledora::bench {

using Clock_ = std::chrono::steady_clock;

inline void check(const Status& rc, const char* what) {
    if (!rc) throw std::runtime_error(std::string(what) + ": " + rc.error());
}

template <class T>
T must(Result<T> r, const char* what) {
    if (!r) throw std::runtime_error(std::string(what) + ": " + r.error());
    return std::move(*r);
}

inline store::Connection connect(const std::filesystem::path& path) {
    return must(store::open_store_at(path), "open");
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

// The samples' p50 and p99 as counters named after `prefix`.
inline void report(benchmark::State& state, const std::string& prefix, const std::vector<double>& v) {
    state.counters[prefix + "p50"] = percentile(v, 0.5);
    state.counters[prefix + "p99"] = percentile(v, 0.99);
}

// A database with the full schema and nothing in it, made as the engine
// makes its own (WAL, synchronous FULL).
struct BareStore {
    test::TempDir dir;
    std::filesystem::path path = dir / "continuity.sqlite3";
    BareStore() {
        auto db = connect(path);
        check(store::apply_schema(db), "schema");
    }
};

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
