// The process's shared worker pool, and private pools for tests that need a
// fixed number of workers.
//
// Workers start lazily, one per posted task that finds no idle worker, up to
// the pool's size (by default the CPUs this process may run on). Tasks must
// never block waiting for other work of the pool: a task that waits holds a
// worker, and enough of them starve or deadlock the pool. Producers that
// would wait end their task instead and are re-posted by their consumer.
//
// Fork: a child process never touches the parent's threads or locks. The
// pool's state belongs to one fork generation; in a child the parent's state
// is abandoned (its threads do not exist there and its lock may be held
// forever) and the next Post starts a fresh one. Tasks queued or running in
// the parent at the fork do not exist in the child.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>

namespace tabulo {

class WorkerPool {
 public:
  // `max_workers` 0 means AvailableCpus().
  explicit WorkerPool(size_t max_workers = 0);
  // Runs every queued task, then joins the workers.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // The shared pool (never destroyed: tasks may still run at exit).
  static WorkerPool& Shared();
  // CPUs in this process's affinity mask (at least 1).
  static size_t AvailableCpus();

  size_t MaxWorkers() const noexcept { return max_workers_; }
  // True when the calling thread is one of this pool's workers (code that
  // would wait for a task of the pool must then do the work itself).
  bool OnWorkerThread();
  // Workers started so far in this process's current generation.
  size_t StartedWorkers();

  // Queues `task`. A task should catch its own failures (into a
  // FailureSlot); anything escaping is discarded so the worker survives.
  // Throws IoError when not even one worker thread can be started.
  void Post(std::function<void()> task);

 private:
  struct State;
  State* CurrentState();

  size_t max_workers_;
  std::atomic<State*> state_{nullptr};
};

}  // namespace tabulo
