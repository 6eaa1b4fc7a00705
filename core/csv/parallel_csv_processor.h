// Folds every data record of a CSV file or memory block into one state,
// with several threads when the data is large.
//
// The data after the header records is split into byte ranges of equal
// size, parsed at once by a parallel loop; each range starts at the first
// record that begins after its cut and owns every record that starts before
// its end. The start is a guess (a quote-aware scan for a line end cannot
// know whether the cut fell inside a quoted field), so the merge on the
// calling thread walks the ranges in order and compares each guess with
// where the previous range really stopped; a wrong guess costs that range
// parsed again there. The result always equals a sequential fold.
//
// Ranges whose guess disagrees with where the range before them stopped are
// parsed again in parallel before the walk, which then rarely has any left.
//
// Failures: the first failure met in that walk is raised before anything is
// combined; Combine is never called after a failure, and a failure of a
// range whose guess was wrong, or past the end of the data, is never seen.
// The other ranges are still parsed to the end while the loop runs. Only a
// cancellation ends the loop early. Every state made is released once.
//
// Small data, data that is not plain UTF-8 (a reader that transcodes gives
// no parallel source, and its options carry the encoding a byte-order mark
// chose) and a degree below 2 are folded sequentially.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/csv/csv_chunk_plan.h"
#include "core/csv/csv_reader.h"
#include "core/io/errors.h"
#include "core/parallel/cancellation.h"
#include "core/parallel/failure_slot.h"
#include "core/parallel/parallel_for.h"
#include "core/reader/pipeline/sheet_parallel_options.h"

namespace tabulo {

// Knobs for tests and benchmarks.
struct ParallelCsvTuning {
  static constexpr int64_t kMinPartitionBytes = 262144;
  int64_t min_partition_bytes = kMinPartitionBytes;
  int64_t chunk_size = 0;      // below 1: the default chunk size
  WorkerPool* pool = nullptr;  // null: the shared pool
};

class ParallelCsvProcessor {
 public:
  // A position that does not exist.
  static constexpr int64_t kNone = INT64_MAX;
  static constexpr int64_t kMinPartitionBytes = ParallelCsvTuning::kMinPartitionBytes;
  static constexpr int64_t kMinChunkSize = 1048576;
  static constexpr int64_t kMaxChunkSize = 67108864;
  static constexpr int64_t kCancelCheckRecords = 4096;
  // FindRecordStart's first window, and the one from which a window with no
  // line end outside quotes is taken to start inside a quoted field.
  static constexpr int64_t kFirstScanWindow = 4096;
  static constexpr int64_t kQuoteGuessWindow = 65536;

  using Tuning = ParallelCsvTuning;

  template <typename T>
  struct ChunkOutcome {
    std::optional<T> State;
    std::exception_ptr Failure;
    int64_t Start = kNone;            // where the parse began
    int64_t NextRecordStart = kNone;  // first record at or after the range's end
    int64_t RowCount = 0;
  };

  static bool ShouldPartition(int32_t degree, int64_t length, const CsvReaderOptions& options,
                              int64_t min_length = kMinPartitionBytes);
  // clamp((length) / (4 x degree), 1 MiB, 64 MiB).
  static int64_t DefaultChunkSize(int64_t data_length, int32_t degree);
  // A reader over the source's data alone (typed parsing reads the header
  // row with it). Sniffing a file source fails: its stream cannot seek.
  static std::unique_ptr<CsvReader> OpenReader(const CsvParallelSource& source,
                                               const CsvReaderOptions& options);

  // The whole run over a reader; `options` already resolved.
  template <typename T>
  static T Run(const CsvReader& reader, const SheetParallelOptions& options,
               const RowAggregation<T>& aggregation, const CancellationToken& token = {},
               const Tuning& tuning = {});
  template <typename T>
  static T Sequential(const CsvReader& reader, const RowAggregation<T>& aggregation,
                      int32_t header_rows, const CancellationToken& token = {});
  template <typename T>
  static T Partitioned(const CsvParallelSource& source, const CsvReaderOptions& options,
                       const RowAggregation<T>& aggregation, int32_t header_rows,
                       int64_t chunk_size, int32_t degree, const CancellationToken& token = {},
                       WorkerPool* pool = nullptr);

  // The ranges of `plan` that the data really runs through, in order, each
  // parsed from where the range before it stopped: the find-start, parse,
  // parse-again and walk every partitioned road shares. `parse(range, start)`
  // parses one range from `start` and gives its ChunkOutcome (ParseChunk, or
  // work around it that needs `range.Index`). It runs on pool threads, never
  // twice at once for one range, and again for a range only when its start
  // was wrong; the outcome it last gave is the range's. The first failure in
  // that order is raised, with every outcome released; ranges past the
  // data's last record are released before the outcomes are returned.
  template <typename Parse>
  static auto ParseRanges(const CsvParallelSource& source, const CsvReaderOptions& options,
                          const CsvChunkPlan& plan, int32_t degree, const Parse& parse,
                          const CancellationToken& token = {}, WorkerPool* pool = nullptr)
      -> std::vector<std::invoke_result_t<const Parse&, const CsvChunkRange&, int64_t>>;

  // The byte ranges of the data after `header_rows` records, `chunk_size`
  // bytes each (below 1: DefaultChunkSize); nullopt when no data record
  // follows the header.
  static std::optional<CsvChunkPlan> PlanRanges(const CsvParallelSource& source,
                                                const CsvReaderOptions& options,
                                                int32_t header_rows, int64_t chunk_size,
                                                int32_t degree, const CancellationToken& token = {});
  // Position of the first data record after `header_rows` records, or kNone.
  static int64_t RecordStartAfter(const CsvParallelSource& source, const CsvReaderOptions& options,
                                  int32_t header_rows, const CancellationToken& token = {});
  // The guessed first record start inside `range`, or kNone. Reads a few
  // KiB from the cut for ordinary records, whether or not the cut fell
  // inside quotes; only records longer than 64 KiB make it read more.
  static int64_t FindRecordStart(const CsvParallelSource& source, const CsvChunkRange& range,
                                 uint8_t quote);
  static bool IsRecordStart(const CsvParallelSource& source, int64_t position);
  template <typename T>
  static ChunkOutcome<T> ParseChunk(const CsvParallelSource& source, const CsvChunkRange& range,
                                    int64_t record_start, const CsvReaderOptions& options,
                                    const RowAggregation<T>& aggregation,
                                    const CancellationToken& token);
  // The records from `start` on; a byte-order mark is looked for only at 0.
  static std::unique_ptr<CsvRowEnumerator> OpenRange(const CsvParallelSource& source,
                                                     int64_t start,
                                                     const CsvReaderOptions& options);

  // Ranges parsed again by the merge in this process (tests).
  static int64_t Reparses() noexcept { return reparses_.load(std::memory_order_relaxed); }

 private:
  struct Disposer {
    IExcelRowEnumerator& rows;
    ~Disposer() { rows.Dispose(); }
  };
  static std::atomic<int64_t> reparses_;
};

template <typename T>
T ParallelCsvProcessor::Run(const CsvReader& reader, const SheetParallelOptions& options,
                            const RowAggregation<T>& aggregation, const CancellationToken& token,
                            const Tuning& tuning) {
  ReaderLifetime::Reference lifetime = reader.TakeLifetimeReference();
  const int32_t degree = options.ResolvedDegree();
  CsvParallelSource source;
  if (reader.TryGetParallelSource(source) &&
      ShouldPartition(degree, source.Length, reader.Options(), tuning.min_partition_bytes)) {
    return Partitioned(source, reader.Options(), aggregation, options.HeaderRow, tuning.chunk_size,
                       degree, token, tuning.pool);
  }
  return Sequential(reader, aggregation, options.HeaderRow, token);
}

template <typename T>
T ParallelCsvProcessor::Sequential(const CsvReader& reader, const RowAggregation<T>& aggregation,
                                   int32_t header_rows, const CancellationToken& token) {
  std::unique_ptr<CsvRowEnumerator> rows = reader.OpenRows();
  Disposer disposer{*rows};
  T state = aggregation.Seed();
  for (int32_t i = 0; i < header_rows; ++i) {
    if (!rows->Advance()) return state;
  }
  for (int64_t n = 1; rows->Advance(); ++n) {
    if (n % kCancelCheckRecords == 0) token.ThrowIfCancellationRequested();
    aggregation.Accumulate(state, rows->Current());
  }
  return state;
}

template <typename T>
ParallelCsvProcessor::ChunkOutcome<T> ParallelCsvProcessor::ParseChunk(
    const CsvParallelSource& source, const CsvChunkRange& range, int64_t record_start,
    const CsvReaderOptions& options, const RowAggregation<T>& aggregation,
    const CancellationToken& token) {
  ChunkOutcome<T> o;
  o.Start = record_start;
  try {
    o.State.emplace(aggregation.Seed());
    if (record_start >= source.Length) return o;
    std::unique_ptr<CsvRowEnumerator> rows = OpenRange(source, record_start, options);
    Disposer disposer{*rows};
    while (rows->Advance()) {
      const int64_t p = record_start + rows->RecordOffset();
      if (p >= range.End) {
        o.NextRecordStart = p;
        break;
      }
      if (++o.RowCount % kCancelCheckRecords == 0) token.ThrowIfCancellationRequested();
      aggregation.Accumulate(*o.State, rows->Current());
    }
  } catch (...) {
    std::exception_ptr failure = std::current_exception();
    if (token.IsCancellationRequested() && FailureSlot::IsCancellation(failure)) throw;
    o.Failure = std::move(failure);
  }
  return o;
}

template <typename T>
T ParallelCsvProcessor::Partitioned(const CsvParallelSource& source,
                                    const CsvReaderOptions& options,
                                    const RowAggregation<T>& aggregation, int32_t header_rows,
                                    int64_t chunk_size, int32_t degree,
                                    const CancellationToken& token, WorkerPool* pool) {
  if (header_rows < 0) throw ArgumentOutOfRangeError("headerRows");
  const std::optional<CsvChunkPlan> plan =
      PlanRanges(source, options, header_rows, chunk_size, degree, token);
  if (!plan) return aggregation.Seed();
  std::vector<ChunkOutcome<T>> results = ParseRanges(
      source, options, *plan, degree,
      [&](const CsvChunkRange& range, int64_t start) {
        return ParseChunk(source, range, start, options, aggregation, token);
      },
      token, pool);
  T accumulator = std::move(*results.front().State);
  for (size_t i = 1; i < results.size(); ++i) {
    accumulator = aggregation.Combine(std::move(accumulator), std::move(*results[i].State));
  }
  return accumulator;
}

template <typename Parse>
auto ParallelCsvProcessor::ParseRanges(const CsvParallelSource& source,
                                       const CsvReaderOptions& options, const CsvChunkPlan& plan,
                                       int32_t degree, const Parse& parse,
                                       const CancellationToken& token, WorkerPool* pool)
    -> std::vector<std::invoke_result_t<const Parse&, const CsvChunkRange&, int64_t>> {
  using Outcome = std::invoke_result_t<const Parse&, const CsvChunkRange&, int64_t>;
  WorkerPool& workers = pool != nullptr ? *pool : WorkerPool::Shared();
  const int64_t first = plan.DataStart();
  std::vector<Outcome> results(static_cast<size_t>(plan.ChunkCount()));
  ParallelFor(
      workers, plan.ChunkCount(), degree,
      [&](int64_t i) {
        const CsvChunkRange range = plan.GetRange(static_cast<int32_t>(i));
        Outcome& slot = results[static_cast<size_t>(i)];
        int64_t start = first;
        if (i > 0) {
          try {
            start = FindRecordStart(source, range, options.Quote());
          } catch (...) {
            // Kept, not raised: an earlier range's failure comes first, and
            // a start that matches nothing makes the walk parse this range
            // again from where the previous one stopped.
            slot.Failure = std::current_exception();
            slot.Start = -1;
            return;
          }
        }
        slot = parse(range, start);
      },
      token);

  // A guess that disagrees with where the range before it stopped is
  // usually a cut inside a quoted field (the scan then sees the quotes the
  // wrong way round and finds no start, or a wrong one). Such ranges are
  // parsed again from there, together, before the walk; the walk below
  // still checks every start, so a later pass only saves it work.
  for (int pass = 0; pass < 2; ++pass) {
    std::vector<std::pair<int32_t, int64_t>> redo;
    for (int32_t n = 1; n < plan.ChunkCount(); ++n) {
      const Outcome& before = results[static_cast<size_t>(n - 1)];
      const int64_t next = before.NextRecordStart;
      if (!before.Failure && next != kNone && results[static_cast<size_t>(n)].Start != next) {
        redo.emplace_back(n, next);
      }
    }
    if (redo.empty()) break;
    reparses_.fetch_add(static_cast<int64_t>(redo.size()), std::memory_order_relaxed);
    ParallelFor(
        workers, static_cast<int64_t>(redo.size()), degree,
        [&](int64_t i) {
          const auto [n, start] = redo[static_cast<size_t>(i)];
          results[static_cast<size_t>(n)] = parse(plan.GetRange(n), start);
        },
        token);
  }

  // The walk: each range from where the previous one stopped.
  size_t used = 0;
  int64_t expected = first;
  for (int32_t n = 0; n < plan.ChunkCount() && expected != kNone; ++n) {
    Outcome& o = results[static_cast<size_t>(n)];
    if (o.Start != expected) {
      reparses_.fetch_add(1, std::memory_order_relaxed);
      o = parse(plan.GetRange(n), expected);
    }
    if (o.Failure) std::rethrow_exception(o.Failure);
    expected = o.NextRecordStart;
    used = static_cast<size_t>(n) + 1;
  }
  results.erase(results.begin() + static_cast<std::ptrdiff_t>(used), results.end());
  return results;
}

}  // namespace tabulo
