// Parses one large worksheet with several threads and folds its data rows
// into one state, as a sequential read would.
//
// The sheet part is cut into chunks of whole rows (SheetPipelineRun); each
// chunk gets its own state. The calling thread walks the chunks in sheet
// order: when a chunk turns out to end inside a row, the walk stops and the
// rows after those already read are parsed sequentially (the tail). The
// first failure met in sheet order (a chunk's parse, the producer's read,
// the tail) is raised before anything is combined: Combine is never called
// after a failure, and failures of chunks past the walk's end are never
// seen. Only a clean walk combines the states, in order. Every state made is
// released exactly once, on every path.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <vector>

#include "core/io/errors.h"
#include "core/parallel/cancellation.h"
#include "core/reader/pipeline/sheet_parallel_options.h"
#include "core/reader/pipeline/sheet_pipeline_run.h"
#include "core/reader/pipeline/sheet_pipeline_source.h"

namespace tabulo {

class SheetPipelineRunner {
 public:
  // The chunk size the C interface passes.
  static constexpr int32_t kDefaultChunkSize = 262144;
  // Cancellation is tested once per this many rows.
  static constexpr int64_t kCancelCheckRows = 4096;

  // `header_rows` rows come before the data; `degree` counts the caller.
  // A sheet with no data row gives Seed().
  template <typename T>
  static T Aggregate(SheetPipelineSource& source, const RowAggregation<T>& aggregation,
                     int32_t header_rows, int32_t degree, int32_t chunk_size = kDefaultChunkSize,
                     const CancellationToken& token = {}, WorkerPool* pool = nullptr);

  // How often a sequential tail has been read in this process (tests).
  static int64_t TailRuns() noexcept { return tail_runs_.load(std::memory_order_relaxed); }

 private:
  template <typename T>
  struct State final : PipelineChunkState {
    explicit State(T v) : value(std::move(v)) {}
    T value;
  };

  template <typename T>
  static T ParseTail(const SheetPipelineSource& source, const RowAggregation<T>& aggregation,
                     int64_t skip, const CancellationToken& token);

  static void CountTailRun() noexcept { tail_runs_.fetch_add(1, std::memory_order_relaxed); }
  static std::atomic<int64_t> tail_runs_;
};

template <typename T>
T SheetPipelineRunner::ParseTail(const SheetPipelineSource& source,
                                 const RowAggregation<T>& aggregation, int64_t skip,
                                 const CancellationToken& token) {
  CountTailRun();
  T state = aggregation.Seed();
  std::unique_ptr<IExcelRowEnumerator> rows = source.OpenTailRows();
  struct Disposer {
    IExcelRowEnumerator& rows;
    ~Disposer() { rows.Dispose(); }
  } disposer{*rows};
  for (int64_t i = 0; i < skip; ++i) {
    if (!rows->Advance()) return state;
  }
  for (int64_t n = 1; rows->Advance(); ++n) {
    if (n % kCancelCheckRows == 0) token.ThrowIfCancellationRequested();
    aggregation.Accumulate(state, rows->Current());
  }
  return state;
}

template <typename T>
T SheetPipelineRunner::Aggregate(SheetPipelineSource& source, const RowAggregation<T>& aggregation,
                                 int32_t header_rows, int32_t degree, int32_t chunk_size,
                                 const CancellationToken& token, WorkerPool* pool) {
  if (header_rows < 0) throw ArgumentOutOfRangeError("headerRows");
  ReaderLifetime::Reference lifetime = source.TakeLifetimeReference();
  token.ThrowIfCancellationRequested();
  std::optional<PipelineStart> start = source.Start(header_rows);
  if (!start.has_value()) return aggregation.Seed();

  SheetPipelineRun::ParseFn parse = [&source, &aggregation](PipelineChunk& chunk,
                                                            const CancellationToken& t) {
    auto state = std::make_unique<State<T>>(aggregation.Seed());
    State<T>& s = *state;
    chunk.State = std::move(state);
    std::unique_ptr<SheetChunkRows> rows = source.OpenChunk(
        chunk.Bytes.Buffer.span().first(static_cast<size_t>(chunk.Bytes.Length)), chunk.First);
    while (rows->Next()) {
      if (++chunk.RowCount % kCancelCheckRows == 0) t.ThrowIfCancellationRequested();
      aggregation.Accumulate(s.value, rows->Current());
    }
    chunk.Complete = rows->Complete();
    chunk.SheetDataEnded = rows->SheetDataEnded();
  };

  std::vector<T> states;
  std::exception_ptr failure;
  bool tail = false;
  bool cancelled = false;
  int64_t rows_done = 0;
  {
    SheetPipelineRun run(std::move(*start), degree, chunk_size, source.MaxCellBytes(),
                         std::move(parse), token, pool);
    for (;;) {
      std::shared_ptr<PipelineChunk> chunk = run.Next();
      if (chunk == nullptr) {
        if (token.IsCancellationRequested()) {
          cancelled = true;
        } else {
          failure = run.TakeProductionFailure();
        }
        break;
      }
      if (chunk->Cancelled) {
        cancelled = true;
        break;
      }
      if (chunk->Failure) {
        failure = std::move(chunk->Failure);
        break;
      }
      rows_done += chunk->RowCount;
      states.push_back(std::move(static_cast<State<T>&>(*chunk->State).value));
      if (!chunk->Complete) {
        tail = true;
        break;
      }
      if (chunk->SheetDataEnded) break;
    }
    run.Stop();
  }
  if (failure) std::rethrow_exception(failure);
  if (cancelled) throw OperationCancelledError();
  token.ThrowIfCancellationRequested();
  if (tail) states.push_back(ParseTail(source, aggregation, header_rows + rows_done, token));
  if (states.empty()) return aggregation.Seed();
  T accumulator = std::move(states.front());
  for (size_t i = 1; i < states.size(); ++i) {
    accumulator = aggregation.Combine(std::move(accumulator), std::move(states[i]));
  }
  return accumulator;
}

}  // namespace tabulo
