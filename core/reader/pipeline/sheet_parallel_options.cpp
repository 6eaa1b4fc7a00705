/*
 * Validates the settings of a parallel read and works out its thread count. A degree of 0 passes
 * through Resolve unchanged and becomes a CPU count only in ResolvedDegree.
 */
#include "core/reader/pipeline/sheet_parallel_options.h"

#include <algorithm>

#include "core/io/errors.h"
#include "core/parallel/worker_pool.h"

namespace tabulo {

SheetParallelOptions SheetParallelOptions::Resolve(const SheetParallelOptions* options) {
  if (options == nullptr) return SheetParallelOptions{};
  if (options->DegreeOfParallelism < 0) {
    throw ArgumentOutOfRangeError(
        "options", "The degree of parallelism must be 0 (processor count) or positive; got " +
                       DecimalText(options->DegreeOfParallelism) + ".");
  }
  // With both settings negative, the degree error above is the one thrown.
  if (options->HeaderRow < 0) {
    throw ArgumentOutOfRangeError("options", "The header row must be 0 (none) or positive; got " +
                                                 DecimalText(options->HeaderRow) + ".");
  }
  return *options;
}

int32_t SheetParallelOptions::ResolvedDegree() const {
  if (DegreeOfParallelism > 0) return DegreeOfParallelism;
  // Capped while still a size_t, so the cast cannot yield a negative degree.
  return static_cast<int32_t>(std::min<size_t>(WorkerPool::AvailableCpus(), INT32_MAX));
}

}  // namespace tabulo
