// What a parallel read is asked for, and the caller's fold over rows.
//
// A fold is three callbacks: Seed makes an empty state, Accumulate adds one
// row to a state, Combine joins two states (the first always covers the
// earlier rows). Seed and Accumulate run concurrently on worker threads for
// different states; Combine runs on the calling thread only, in sheet (or
// file) order, and only once every part has been read without a failure.
#pragma once

#include <cstdint>
#include <functional>

#include "core/reader/row_model.h"

namespace tabulo {

struct SheetParallelOptions {
  // How many threads to use, the caller's included; 0: the processor count.
  int32_t DegreeOfParallelism = 0;
  // 0: no header; n: rows (records) 1 to n come before the data rows.
  int32_t HeaderRow = 0;

  // Null gives the defaults; a negative setting fails for "options".
  static SheetParallelOptions Resolve(const SheetParallelOptions* options);
  // The degree with 0 replaced by the processor count.
  int32_t ResolvedDegree() const;

  bool operator==(const SheetParallelOptions&) const = default;
};

template <typename T>
struct RowAggregation {
  std::function<T()> Seed;
  // The row is valid only during the call.
  std::function<void(T&, const Row&)> Accumulate;
  std::function<T(T earlier, T later)> Combine;
};

}  // namespace tabulo
