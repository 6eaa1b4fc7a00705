#include "core/reader/pipeline/sheet_pipeline_run.h"

#include <condition_variable>
#include <deque>
#include <mutex>

#include "core/io/errors.h"
#include "core/parallel/background_producer.h"
#include "core/parallel/caller_only.h"
#include "core/parallel/failure_slot.h"

namespace tabulo {

using ChunkPtr = std::shared_ptr<PipelineChunk>;

struct SheetPipelineRun::Shared : std::enable_shared_from_this<Shared> {
  Shared(PipelineStart start, int32_t degree, int32_t chunk_size, int32_t max_cell_bytes,
         ParseFn fn, WorkerPool& p)
      : cutter(std::move(start.Stream), std::move(start.Cutter), chunk_size, max_cell_bytes),
        parse(std::move(fn)),
        pool(p),
        workers(WorkersFor(degree)),
        producer(
            p, 2 * static_cast<size_t>(WorkersFor(degree)),
            [this](ChunkPtr& chunk, const CancellationToken& token) { return MakeChunk(chunk, token); },
            [this] { cutter.Close(); }, "The parallel sheet read") {}

  // Touched only by the holder of the producing claim.
  ChunkProducer cutter;
  bool first_chunk = true;

  const ParseFn parse;
  WorkerPool& pool;
  const int32_t workers;
  // Under a CallerOnlyScope the caller parses every chunk (and the producer
  // is its own too).
  const bool caller_only = CallerOnlyScope::Active();

  std::mutex mutex;
  std::condition_variable changed;  // a chunk parsed, a parse task ended
  std::deque<ChunkPtr> unstarted;   // made, not yet claimed by a parse task
  int32_t parse_tasks = 0;          // posted and not yet ended (at most workers)
  int32_t parsing = 0;              // parse tasks running
  bool closed = false;              // the caller stopped the run

  // Chunks made, not yet taken by the caller, in order. Last: stopped
  // before the members it reads are gone.
  BackgroundProducer<ChunkPtr> producer;

  // Parses `chunk` (claimed by the caller) and marks it parsed.
  void ParseClaimed(PipelineChunk& chunk) {
    CancellationToken token = producer.Token();
    try {
      parse(chunk, token);
    } catch (...) {
      std::exception_ptr failure = std::current_exception();
      if (token.IsCancellationRequested() && FailureSlot::IsCancellation(failure)) {
        chunk.Cancelled = true;
      } else {
        chunk.Failure = failure;
      }
    }
    chunk.Bytes.Buffer.Return();
    {
      std::lock_guard<std::mutex> lock(mutex);
      chunk.Phase.store(2, std::memory_order_release);
    }
    changed.notify_all();
  }

  // Requires mutex. Starts a parse task when fewer than `workers` exist.
  void MaybePostParserLocked() {
    if (closed || parse_tasks >= workers || unstarted.empty()) return;
    ++parse_tasks;
    try {
      pool.Post([self = shared_from_this()] { self->RunParser(); });
    } catch (...) {
      // No task: the caller parses the chunks it reaches itself.
      --parse_tasks;
    }
  }

  void RunParser() {
    std::unique_lock<std::mutex> lock(mutex);
    if (closed) {
      --parse_tasks;
      return;
    }
    ++parsing;
    for (;;) {
      if (closed || unstarted.empty()) break;
      ChunkPtr chunk = std::move(unstarted.front());
      unstarted.pop_front();
      if (!chunk->TryClaim()) continue;  // the caller took it
      lock.unlock();
      ParseClaimed(*chunk);
      chunk.reset();
      lock.lock();
    }
    --parse_tasks;
    --parsing;
    lock.unlock();
    changed.notify_all();
  }

  // Cuts the next chunk and offers it to the parse tasks; the caller finds
  // it in the queue right after.
  bool MakeChunk(ChunkPtr& chunk, const CancellationToken& token) {
    chunk = std::make_shared<PipelineChunk>();
    if (!cutter.Next(chunk->Bytes, token)) return false;
    chunk->First = first_chunk;
    first_chunk = false;
    if (caller_only) return true;
    std::lock_guard<std::mutex> lock(mutex);
    unstarted.push_back(chunk);
    MaybePostParserLocked();
    return true;
  }
};

SheetPipelineRun::SheetPipelineRun(PipelineStart start, int32_t degree, int32_t chunk_size,
                                   int32_t max_cell_bytes, ParseFn parse,
                                   const CancellationToken& caller, WorkerPool* pool) {
  StreamPtr stream = start.Stream;
  try {
    shared_ = std::make_shared<Shared>(std::move(start), degree, chunk_size, max_cell_bytes,
                                       std::move(parse), pool != nullptr ? *pool : WorkerPool::Shared());
  } catch (...) {
    if (stream != nullptr) stream->Dispose();
    throw;
  }
  Shared* s = shared_.get();
  link_ = caller.Register([s] { s->producer.Cancel(); });
  shared_->producer.Start();
}

SheetPipelineRun::~SheetPipelineRun() { Stop(); }

std::shared_ptr<PipelineChunk> SheetPipelineRun::Next() {
  if (stopped_) return nullptr;
  Shared& s = *shared_;
  if (s.producer.Inherited()) {
    throw InvalidOperationError(s.producer.Owner().InheritedMessage(
        "The parallel sheet read", "started it", "cannot go on with it", "Start the read again in the child."));
  }
  ChunkPtr chunk;
  // Waiting for a producer task that has not started could be forever (the
  // caller may hold the pool's last free thread); making the chunk costs
  // nothing the caller could do instead.
  if (!s.producer.Take(chunk, BackgroundProducer<ChunkPtr>::WhenDry::kMakeOne, s.producer.Token())) {
    return nullptr;  // production ended, or the run was cancelled
  }
  if (chunk->TryClaim()) {
    s.ParseClaimed(*chunk);
  } else {
    // A parse task is on it right now; it ends without waiting for anything.
    std::unique_lock<std::mutex> lock(s.mutex);
    s.changed.wait(lock, [&] { return chunk->Phase.load(std::memory_order_acquire) == 2; });
  }
  return chunk;
}

std::exception_ptr SheetPipelineRun::TakeProductionFailure() {
  return shared_->producer.TakeFailure();
}

void SheetPipelineRun::Stop() noexcept {
  if (stopped_) return;
  stopped_ = true;
  Shared& s = *shared_;
  if (s.producer.Inherited()) {
    // The caller's cancellation may be mid-callback on a parent thread too.
    ForkOwner::Forget(link_);
    ForkOwner::Abandon(shared_);
    return;
  }
  link_.Unregister();
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    s.closed = true;
  }
  s.producer.Stop();
  std::deque<ChunkPtr> unstarted;
  {
    std::unique_lock<std::mutex> lock(s.mutex);
    s.changed.wait(lock, [&] { return s.parsing == 0; });
    unstarted.swap(s.unstarted);
  }
  // Released here, on the caller's thread: chunk buffers, parsed states,
  // the part stream and a failure nobody raised.
  unstarted.clear();
  s.producer.Clear();
  s.cutter.Close();
}

}  // namespace tabulo
