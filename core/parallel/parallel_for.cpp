/*
 * Runs a loop body over a range of indexes on the calling thread and on helper tasks posted to the
 * pool. They draw indexes from one shared atomic counter, so a fast thread simply takes more of
 * them. The caller then closes the loop, waits for the registered helpers and reports a failure or
 * a cancellation.
 */
#include "core/parallel/parallel_for.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "core/io/errors.h"
#include "core/parallel/caller_only.h"
#include "core/parallel/failure_slot.h"

namespace tabulo {

namespace {

// Shared with the helper tasks, which may start (and find the loop closed)
// after ParallelFor has returned; they touch `body` only while registered
// as running, and the caller waits for every running helper.
struct LoopState {
  LoopState(int64_t n, const std::function<void(int64_t)>& b, CancellationToken t)
      : count(n), body(&b), token(std::move(t)) {}

  const int64_t count;
  const std::function<void(int64_t)>* body;
  const CancellationToken token;
  std::atomic<int64_t> next{0};
  std::atomic<bool> stop{false};
  FailureSlot failure;

  std::mutex mutex;
  std::condition_variable idle;
  int running = 0;
  bool closed = false;

  void RunIndexes() {
    while (!stop.load(std::memory_order_relaxed)) {
      if (token.IsCancellationRequested()) {
        stop.store(true, std::memory_order_relaxed);
        return;
      }
      // The counter may run past count, once for each thread that finds the range used up; such a
      // value is discarded.
      int64_t i = next.fetch_add(1, std::memory_order_relaxed);
      if (i >= count) return;
      try {
        (*body)(i);
      } catch (...) {
        failure.CaptureCurrent(token);
        stop.store(true, std::memory_order_relaxed);
      }
    }
  }

  void RunHelper() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      // Tested under the mutex that guards running, so a helper is either counted before the
      // caller waits or never touches body.
      if (closed) return;
      ++running;
    }
    RunIndexes();
    std::lock_guard<std::mutex> lock(mutex);
    if (--running == 0) idle.notify_all();
  }
};

}  // namespace

void ParallelFor(WorkerPool& pool, int64_t count, int32_t max_degree,
                 const std::function<void(int64_t)>& body, const CancellationToken& token) {
  if (count <= 0) return;
  token.ThrowIfCancellationRequested();
  int64_t degree = max_degree > 0 ? max_degree : static_cast<int64_t>(pool.MaxWorkers());
  // With 4 workers, max_degree 8 and count 100 this is min(8, 100, 5) = 5: the caller and 4
  // helpers.
  degree = std::min<int64_t>({degree, count, static_cast<int64_t>(pool.MaxWorkers()) + 1});
  if (CallerOnlyScope::Active()) degree = 1;
  auto state = std::make_shared<LoopState>(count, body, token);
  for (int64_t h = 1; h < degree; ++h) {
    try {
      pool.Post([state] { state->RunHelper(); });
    } catch (...) {
      break;  // fewer helpers; the caller still runs every index
    }
  }
  state->RunIndexes();
  {
    std::unique_lock<std::mutex> lock(state->mutex);
    state->closed = true;
    state->idle.wait(lock, [&] { return state->running == 0; });
  }
  if (std::exception_ptr failure = state->failure.Take()) std::rethrow_exception(failure);
  // If stop is not set, every index was handed out, so a cancellation that came too late to be
  // noticed is not reported.
  if (state->stop.load(std::memory_order_relaxed)) token.ThrowIfCancellationRequested();
}

}  // namespace tabulo
