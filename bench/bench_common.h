// Pieces the benchmark programs share.
//
// Statistics for runs with repetitions on a shared machine, where the
// fastest repetition is the one least disturbed by neighbours. A statistic
// applies to every column alike: the fastest repetition is the "min" row's
// time and the "max" row's bytes_per_second (the "min" row's rate is the
// slowest repetition's).
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <vector>

#if defined(TABULO_HAVE_ZLIB)
#include <zlib.h>
#endif

#include "core/io/stream.h"

namespace tabulo::bench {

inline double MinOf(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }
inline double MaxOf(const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); }

// Adds the "min" and "max" rows.
inline void WithExtremes(benchmark::internal::Benchmark* b) {
  b->ComputeStatistics("min", MinOf)->ComputeStatistics("max", MaxOf);
}

// Reads the stream to its end through `buf`, as a reader would, and returns
// the bytes read.
inline size_t DrainStream(tabulo::Stream& s, std::vector<uint8_t>& buf) {
  size_t total = 0;
  for (size_t n; (n = s.Read(buf)) != 0;) {
    total += n;
    benchmark::DoNotOptimize(buf.data());
  }
  return total;
}

#if defined(TABULO_HAVE_ZLIB)
// Raw DEFLATE (no zlib header) of `data` at `level`, by zlib.
inline std::vector<uint8_t> RawDeflate(std::span<const uint8_t> data, int level) {
  z_stream s{};
  if (deflateInit2(&s, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("zlib deflateInit2 failed");
  }
  std::vector<uint8_t> out(deflateBound(&s, static_cast<uLong>(data.size())));
  s.next_in = const_cast<uint8_t*>(data.data());
  s.avail_in = static_cast<uInt>(data.size());
  s.next_out = out.data();
  s.avail_out = static_cast<uInt>(out.size());
  if (deflate(&s, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("zlib deflate failed");
  out.resize(s.total_out);
  deflateEnd(&s);
  return out;
}
#endif

}  // namespace tabulo::bench
