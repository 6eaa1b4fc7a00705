#include "core/reader/pipeline/sheet_pipeline_run.h"

#include <condition_variable>
#include <deque>
#include <mutex>

#include "core/io/errors.h"
#include "core/parallel/bounded_queue.h"
#include "core/parallel/failure_slot.h"

namespace tabulo {

using ChunkPtr = std::shared_ptr<PipelineChunk>;

struct SheetPipelineRun::Shared : std::enable_shared_from_this<Shared> {
  enum class Outcome { kMore, kParked, kFinished };

  Shared(PipelineStart start, int32_t degree, int32_t chunk_size, int32_t max_cell_bytes,
         ParseFn fn, WorkerPool& p)
      : producer(std::move(start.Stream), std::move(start.Cutter), chunk_size, max_cell_bytes),
        parse(std::move(fn)),
        pool(p),
        workers(WorkersFor(degree)),
        chunks(2 * static_cast<size_t>(WorkersFor(degree))) {}

  // Touched only by the holder of the producing claim.
  ChunkProducer producer;
  bool first_chunk = true;

  const ParseFn parse;
  WorkerPool& pool;
  const int32_t workers;
  CancellationSource cancel;
  BoundedQueue<ChunkPtr> chunks;  // made, not yet taken by the caller, in order
  FailureSlot production_failure;

  std::mutex mutex;
  std::condition_variable changed;  // a chunk parsed, a claim released
  std::deque<ChunkPtr> unstarted;   // made, not yet claimed by a parse task
  int32_t parse_tasks = 0;          // posted and not yet ended (at most workers)
  int32_t parsing = 0;              // parse tasks running
  bool producer_pending = false;    // a producer task is posted, not started
  bool producing = false;           // the claim
  bool wanted = false;              // a resume came while the claim was held
  bool finished = false;            // production ended
  bool closed = false;              // the caller stopped the run

  // Parses `chunk` (claimed by the caller) and marks it parsed.
  void ParseClaimed(PipelineChunk& chunk) {
    CancellationToken token = cancel.Token();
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

  // Makes up to `max_chunks` chunks. Requires the claim.
  Outcome Produce(size_t max_chunks) {
    CancellationToken token = cancel.Token();
    try {
      for (size_t made = 0;; ++made) {
        if (made == max_chunks) return Outcome::kMore;
        if (token.IsCancellationRequested()) break;
        // One producer: after this the push below always finds room.
        if (!chunks.HasRoomOrPark()) return Outcome::kParked;
        auto chunk = std::make_shared<PipelineChunk>();
        if (!producer.Next(chunk->Bytes, token)) break;
        chunk->First = first_chunk;
        first_chunk = false;
        ChunkPtr queued = chunk;
        if (!chunks.TryPush(std::move(queued))) {
          throw InternalError("The chunk queue refused a chunk it had room for.");
        }
        std::lock_guard<std::mutex> lock(mutex);
        unstarted.push_back(std::move(chunk));
        MaybePostParserLocked();
      }
    } catch (...) {
      production_failure.CaptureCurrent(token);
    }
    producer.Close();
    chunks.Complete();
    return Outcome::kFinished;
  }

  void RunProducer() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      producer_pending = false;
      if (closed || finished) return;
      if (producing) {
        wanted = true;
        return;
      }
      producing = true;
    }
    for (;;) {
      Outcome outcome = Produce(SIZE_MAX);
      std::unique_lock<std::mutex> lock(mutex);
      if (outcome == Outcome::kFinished) finished = true;
      if (outcome == Outcome::kParked && wanted && !closed) {
        wanted = false;
        continue;
      }
      wanted = false;
      producing = false;
      lock.unlock();
      changed.notify_all();
      return;
    }
  }

  // The caller freed room for a parked producer, or made a chunk itself.
  void ScheduleProducer() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (closed || finished) return;
      if (producing) {
        wanted = true;
        return;
      }
      if (producer_pending) return;
      producer_pending = true;
    }
    try {
      pool.Post([self = shared_from_this()] { self->RunProducer(); });
    } catch (...) {
      // No task: the caller makes the chunks itself when the queue runs dry.
      std::lock_guard<std::mutex> lock(mutex);
      producer_pending = false;
    }
  }

  // Caller side, on an empty queue: makes one chunk itself unless someone
  // is producing or production has ended. Waiting for a producer task that
  // has not started could be forever (the caller may hold the pool's last
  // free thread); making the chunk costs nothing the caller could do instead.
  bool ProduceOne() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (closed || finished || producing) return false;
      producing = true;
    }
    Outcome outcome = Produce(1);
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (outcome == Outcome::kFinished) finished = true;
      producing = false;
      wanted = false;
    }
    changed.notify_all();
    if (outcome != Outcome::kFinished) ScheduleProducer();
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
  link_ = caller.Register([s] { s->cancel.Cancel(); });
  shared_->ScheduleProducer();
}

SheetPipelineRun::~SheetPipelineRun() { Stop(); }

std::shared_ptr<PipelineChunk> SheetPipelineRun::Next() {
  if (stopped_) return nullptr;
  Shared& s = *shared_;
  const CancellationToken token = s.cancel.Token();
  ChunkPtr chunk;
  bool resume = false;
  for (;;) {
    if (token.IsCancellationRequested()) return nullptr;
    if (s.chunks.TryPop(chunk, &resume)) break;
    if (s.ProduceOne()) continue;
    // Someone is producing right now, or production ended.
    if (s.chunks.Pop(chunk, token, &resume) == BoundedQueue<ChunkPtr>::PopStatus::kItem) break;
    if (token.IsCancellationRequested()) return nullptr;
    return nullptr;  // completed and drained
  }
  if (resume) s.ScheduleProducer();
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
  return shared_->production_failure.Take();
}

void SheetPipelineRun::Stop() noexcept {
  if (stopped_) return;
  stopped_ = true;
  Shared& s = *shared_;
  link_.Unregister();
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    s.closed = true;
  }
  s.cancel.Cancel();
  std::deque<ChunkPtr> unstarted;
  {
    std::unique_lock<std::mutex> lock(s.mutex);
    s.changed.wait(lock, [&] { return !s.producing && s.parsing == 0; });
    unstarted.swap(s.unstarted);
  }
  // Released here, on the caller's thread: chunk buffers, parsed states,
  // the part stream and a failure nobody raised.
  unstarted.clear();
  s.chunks.TakeAll();
  s.producer.Close();
  s.production_failure.Take();
}

}  // namespace tabulo
