// The machinery of one parallel sheet read, independent of the caller's
// state type: a chunk producer, chunk parses on the worker pool, and the
// caller's thread taking the parsed chunks in sheet order.
//
// No pool task ever waits for another task or for room in a queue:
// - the producer runs as a pool task under an exclusive claim; it asks the
//   chunk queue for room before making each chunk and, when it is full,
//   parks (its task ends); the caller's pop that drains the queue re-posts
//   it. A caller finding the queue empty while nobody produces makes the
//   next chunk itself.
// - every chunk is parsed once, by whoever claims it first: one of at most
//   W = max(degree - 1, 1) parse tasks, or the caller, who never waits for a
//   chunk that no one has started. It waits only for a chunk being parsed
//   right now, so a call from a pool thread, or with every worker busy,
//   cannot deadlock: at worst the caller does all the work.
// At most 2 x W chunks are made and not yet taken by the caller.
// A run made under a CallerOnlyScope posts nothing: the caller makes and
// parses every chunk, as with one thread.
//
// Stop (also run by the destructor) cancels the run's linked cancellation,
// waits for the producer and every parse task that has started, and drops
// what is left (buffers go back to the pool, states are released) on the
// calling thread. Tasks that start later find the run closed and return.
//
// A run is made and ended within one call, so a forked child meets one only
// when the fork came from inside that call (a callback of the caller's).
// Its producer and parse tasks are the parent's then: Next fails with an
// InvalidOperationError saying so, and Stop returns at once, leaving the
// run's state behind untouched (ForkOwner).
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>

#include "core/io/array_pool.h"
#include "core/parallel/cancellation.h"
#include "core/parallel/worker_pool.h"
#include "core/reader/pipeline/chunk_producer.h"
#include "core/reader/pipeline/sheet_pipeline_source.h"

namespace tabulo {

// The caller's state of one chunk, type-erased; released with the chunk.
struct PipelineChunkState {
  virtual ~PipelineChunkState() = default;
};

struct PipelineChunk {
  SheetChunk Bytes;
  bool First = false;

  // The outcome, written by whoever parsed the chunk.
  std::unique_ptr<PipelineChunkState> State;
  std::exception_ptr Failure;
  bool Cancelled = false;
  int64_t RowCount = 0;
  bool Complete = true;
  bool SheetDataEnded = false;

  // 0 not started, 1 being parsed, 2 parsed.
  std::atomic<int32_t> Phase{0};
  bool TryClaim() noexcept {
    int32_t expected = 0;
    return Phase.compare_exchange_strong(expected, 1, std::memory_order_acq_rel);
  }
};

class SheetPipelineRun {
 public:
  // Parses one chunk into its outcome fields (State, RowCount, Complete,
  // SheetDataEnded); failures escape and are kept by the run.
  using ParseFn = std::function<void(PipelineChunk&, const CancellationToken&)>;

  SheetPipelineRun(PipelineStart start, int32_t degree, int32_t chunk_size,
                   int32_t max_cell_bytes, ParseFn parse, const CancellationToken& caller,
                   WorkerPool* pool = nullptr);
  ~SheetPipelineRun();
  SheetPipelineRun(const SheetPipelineRun&) = delete;
  SheetPipelineRun& operator=(const SheetPipelineRun&) = delete;

  // The next chunk in sheet order, parsed; null when production has ended
  // (see ProductionFailure) or the run was cancelled.
  std::shared_ptr<PipelineChunk> Next();
  // After Next returned null: the producer's failure, if any (moved out).
  std::exception_ptr TakeProductionFailure();
  void Stop() noexcept;

  static int32_t WorkersFor(int32_t degree) noexcept { return degree > 2 ? degree - 1 : 1; }

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
  CancellationRegistration link_;
  bool stopped_ = false;
};

}  // namespace tabulo
