// Extra statistics for benchmarks run with repetitions on a shared machine,
// where the fastest repetition is the one least disturbed by neighbours.
//
// A statistic applies to every column alike: the fastest repetition is the
// "min" row's time and the "max" row's bytes_per_second (the "min" row's
// rate is the slowest repetition's).
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

namespace tabulo::bench {

inline double MinOf(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }
inline double MaxOf(const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); }

// Adds the "min" and "max" rows.
inline void WithExtremes(benchmark::internal::Benchmark* b) {
  b->ComputeStatistics("min", MinOf)->ComputeStatistics("max", MaxOf);
}

}  // namespace tabulo::bench
