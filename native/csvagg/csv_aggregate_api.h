// tb_csv_aggregate_file and tb_csv_aggregate_memory: the caller's C fold
// (seed, accumulate, combine, free_state) run through the parallel CSV
// processor.
//
// The processor moves its states around freely and may drop one on a worker
// (a range parsed again replaces its first outcome), but a C state may only
// be destroyed by free_state on the calling thread once every other callback
// has returned. So the processor's state is a bare pointer to a
// CsvAggregateState owned by the call's context, which keeps every state
// ever seeded; the context frees them all (but the result) after the run.
//
// A callback's nonzero result travels out of the run as
// CsvAggregateAbortException, which the processor keeps per range like any
// failure, so the earliest range in file order decides the result whatever
// the timing, and nothing is combined after a failure.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <vector>

#include "core/csv/csv_options.h"
#include "core/csv/parallel_csv_processor.h"
#include "core/reader/pipeline/sheet_parallel_options.h"
#include "native/row_formats.h"
#include "tabulo/tabulo.h"

namespace tabulo::native {

// One range's state: the C pointer seed stored and the row view buffer that
// every record of the range reuses. The view's sizes are formed in 64 bits
// and checked before anything is written, so a record whose view would pass
// the largest array length fails ("ArrayMaxLength") instead of wrapping.
class CsvAggregateState {
 public:
  void* c_state = nullptr;

  // The view of `row`, valid until the next call; {0, NULL} without cells.
  NativeRow RowToView(const Row& row);

 private:
  RowViewBuffer view_;
};

// A callback's nonzero result, carried out of the run unchanged.
class CsvAggregateAbortException : public std::exception {
 public:
  explicit CsvAggregateAbortException(int32_t code) noexcept : code_(code) {}
  int32_t Code() const noexcept { return code_; }
  const char* what() const noexcept override { return "A CSV aggregation callback returned nonzero."; }

 private:
  int32_t code_;
};

// One call: the caller's callbacks and every state seeded during it.
class CsvAggregateContext {
 public:
  explicit CsvAggregateContext(const csv_aggregation& aggregation) noexcept
      : callbacks_(aggregation) {}
  CsvAggregateContext(const CsvAggregateContext&) = delete;
  CsvAggregateContext& operator=(const CsvAggregateContext&) = delete;

  // The functions handed to the processor.
  RowAggregation<CsvAggregateState*> CreateCallbacks();

  CsvAggregateState* Seed();
  void Accumulate(CsvAggregateState* state, const Row& row);
  CsvAggregateState* Combine(CsvAggregateState* into, CsvAggregateState* from);

  // Passes every non-NULL C state but `result` (null: all of them) to
  // free_state, once, on the calling thread.
  void FreeStates(const CsvAggregateState* result) noexcept;

  size_t StateCount() const;

 private:
  csv_aggregation callbacks_;
  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<CsvAggregateState>> states_;
};

namespace CsvParallelOptions {
// The reader and parallel options (NULL gives the defaults). The fields are
// checked in a fixed order; the first rejected one throws ArgumentCheckError
// with a message naming it and its value.
void Parse(const csv_parallel_options* options, CsvReaderOptions& reader,
           SheetParallelOptions& parallel);
}  // namespace CsvParallelOptions

namespace Exports {
// TB_OK, or TB_INVALID_ARGUMENT with the message set.
int32_t ValidateAggregation(const csv_aggregation* aggregation);
}  // namespace Exports

namespace CsvAggregateApi {

constexpr std::string_view kAggregationName = "csv_aggregation";
constexpr std::string_view kOptionsName = "csv_parallel_options";

// The bodies behind the exports: they clear the last error first, and
// write *out_state only on success (the frame has set it to NULL).
int32_t AggregateFile(std::string_view path, const csv_aggregation& aggregation,
                      const csv_parallel_options* options, void** out_state);
int32_t AggregateMemory(std::span<const uint8_t> data, const csv_aggregation& aggregation,
                        const csv_parallel_options* options, void** out_state);

// Tests shrink the partition threshold and the chunk size, or pick a pool,
// for the calls made while one of these lives (process-wide).
class ScopedTuning {
 public:
  explicit ScopedTuning(const ParallelCsvTuning& tuning) noexcept;
  ~ScopedTuning();
  ScopedTuning(const ScopedTuning&) = delete;
  ScopedTuning& operator=(const ScopedTuning&) = delete;

 private:
  ParallelCsvTuning tuning_;
  const ParallelCsvTuning* previous_;
};

}  // namespace CsvAggregateApi

}  // namespace tabulo::native
