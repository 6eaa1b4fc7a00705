#include "core/parallel/worker_pool.h"

#include <sched.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "core/io/errors.h"
#include "core/io/fork_owner.h"

namespace tabulo {

namespace {

// The pool state whose worker the calling thread is, if any.
thread_local const void* t_worker_of = nullptr;

}  // namespace

struct WorkerPool::State {
  explicit State(uint64_t gen) : generation(gen) {}

  // Each worker sleeps on its own condition variable, and Post wakes the
  // most recently idled one (a stack): it is the likeliest to be warm in
  // cache and on its core, and a producer that parks and is re-posted by
  // its consumer keeps running on the same thread.
  struct Worker {
    std::condition_variable wake;
    bool signalled = false;
  };

  const uint64_t generation;
  std::mutex mutex;
  std::deque<std::function<void()>> tasks;
  std::vector<std::thread> threads;
  std::deque<Worker> workers;        // stable addresses
  std::vector<Worker*> idle_stack;   // most recently idled last
  bool stopping = false;

  void WorkerLoop(Worker* self) {
    t_worker_of = this;
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
      if (tasks.empty()) {
        if (stopping) return;
        idle_stack.push_back(self);
        self->wake.wait(lock, [&] { return self->signalled || stopping; });
        if (!self->signalled) {
          // Woken by stopping: leave the stack, then drain what is left.
          for (size_t i = 0; i < idle_stack.size(); ++i) {
            if (idle_stack[i] == self) {
              idle_stack.erase(idle_stack.begin() + static_cast<std::ptrdiff_t>(i));
              break;
            }
          }
        }
        self->signalled = false;  // whoever signalled also took us off the stack
        continue;
      }
      std::function<void()> task = std::move(tasks.front());
      tasks.pop_front();
      lock.unlock();
      try {
        task();
      } catch (...) {
        // Tasks report failures through their own slots; see Post.
      }
      task = nullptr;  // captures are released outside the lock
      lock.lock();
    }
  }

  void StopAll() {
    std::lock_guard<std::mutex> lock(mutex);
    stopping = true;
    for (Worker& w : workers) w.wake.notify_one();
  }
};

WorkerPool::WorkerPool(size_t max_workers)
    : max_workers_(max_workers == 0 ? AvailableCpus() : max_workers) {
  // Installs the fork handler that tells a child's state from its parent's.
  (void)ForkOwner::CurrentGeneration();
}

WorkerPool::~WorkerPool() {
  State* s = state_.load(std::memory_order_acquire);
  if (s == nullptr) return;
  if (s->generation != ForkOwner::CurrentGeneration()) return;  // abandoned
  s->StopAll();
  for (auto& t : s->threads) t.join();
  delete s;
}

WorkerPool& WorkerPool::Shared() {
  static WorkerPool* pool = new WorkerPool(0);
  return *pool;
}

size_t WorkerPool::AvailableCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<size_t>(n);
  }
  unsigned hc = std::thread::hardware_concurrency();
  return hc > 0 ? hc : 1;
}

WorkerPool::State* WorkerPool::CurrentState() {
  uint64_t gen = ForkOwner::CurrentGeneration();
  State* s = state_.load(std::memory_order_acquire);
  while (s == nullptr || s->generation != gen) {
    // A state of an older generation was made before a fork: it is leaked on
    // purpose, never locked, joined or freed here.
    State* fresh = new State(gen);
    if (state_.compare_exchange_strong(s, fresh, std::memory_order_acq_rel)) return fresh;
    delete fresh;
  }
  return s;
}

bool WorkerPool::OnWorkerThread() {
  return t_worker_of != nullptr && t_worker_of == CurrentState();
}

size_t WorkerPool::StartedWorkers() {
  State* s = CurrentState();
  std::lock_guard<std::mutex> lock(s->mutex);
  return s->threads.size();
}

void WorkerPool::Post(std::function<void()> task) {
  State* s = CurrentState();
  std::unique_lock<std::mutex> lock(s->mutex);
  s->tasks.push_back(std::move(task));
  if (!s->idle_stack.empty()) {
    State::Worker* w = s->idle_stack.back();
    s->idle_stack.pop_back();
    w->signalled = true;
    // Notified after unlocking: a woken worker that preempts this thread
    // must not find the lock still held. The worker cannot exit meanwhile
    // (not stopping) and its condition variable lives as long as the state.
    lock.unlock();
    w->wake.notify_one();
    return;
  }
  if (s->threads.size() < max_workers_) {
    try {
      s->workers.emplace_back();
      State::Worker* w = &s->workers.back();
      try {
        s->threads.emplace_back([s, w] { s->WorkerLoop(w); });
      } catch (...) {
        s->workers.pop_back();
        throw;
      }
    } catch (const std::system_error& e) {
      if (s->threads.empty()) {
        s->tasks.pop_back();
        throw IoError(std::string("Could not start a worker thread: ") + e.what() + ".");
      }
      // Fewer workers than asked for: the running ones pick the task up.
    }
  }
}

}  // namespace tabulo
