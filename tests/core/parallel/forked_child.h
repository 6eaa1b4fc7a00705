// Runs a check in a forked child under an alarm, so that a child that hangs
// fails its test instead of hanging the run.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <thread>

#include "core/parallel/worker_pool.h"
#include "tests/core/parallel/handshake.h"

namespace tabulo::testing {

// What InForkedChild returns besides the body's own exit code.
constexpr int kChildHung = -SIGALRM;
constexpr int kChildThrew = 99;

// Forks; the child runs `body` and exits with what it returns (kChildThrew
// when it throws). Returns that code, or minus the signal that ended the
// child (kChildHung when the alarm did).
inline int InForkedChild(const std::function<int()>& body, unsigned seconds = 10) {
  const pid_t pid = fork();
  if (pid < 0) return -1000;
  if (pid == 0) {
    alarm(seconds);
    int code = kChildThrew;
    try {
      code = body();
    } catch (...) {
    }
    _exit(code);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1001;
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return WEXITSTATUS(status);
}

// Holds a parent thread at a chosen point (inside a producer's item, a
// claim's round, a chunk's parse) while a child is forked. The thread polls,
// so at the fork it holds neither a lock the child could need nor the
// sanitizer allocator's.
class HeldThread {
 public:
  // On the thread to hold: returns once Release is called.
  void Hold() {
    held_ = true;
    while (!released_.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  void WaitHeld() const {
    while (!held_.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  void Release() { released_ = true; }

 private:
  std::atomic<bool> held_{false};
  std::atomic<bool> released_{false};
};

// Holds every worker of a pool at once, each in a task of its own that
// polls as HeldThread does. Once all are held, every task posted to the pool
// before has ended, none can start until Release, and no thread of the pool
// holds a lock or is inside the allocator: a producer whose consumer reads
// nothing meanwhile has parked, say, and a fork may follow.
class HeldWorkers {
 public:
  explicit HeldWorkers(WorkerPool& pool) : state_(std::make_shared<State>()), workers_(pool.MaxWorkers()) {
    for (size_t i = 0; i < workers_; ++i) {
      pool.Post([s = state_] {
        s->held.fetch_add(1);
        while (!s->released.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      });
    }
  }
  // The tasks keep the state alive should a failing test return first.
  ~HeldWorkers() { Release(); }
  HeldWorkers(const HeldWorkers&) = delete;
  HeldWorkers& operator=(const HeldWorkers&) = delete;

  // False when they were not all held within kHandshakeLimit.
  [[nodiscard]] bool WaitAllHeld() const {
    return AwaitCondition([this] { return state_->held.load() == workers_; });
  }
  void Release() { state_->released = true; }

 private:
  struct State {
    std::atomic<size_t> held{0};
    std::atomic<bool> released{false};
  };
  std::shared_ptr<State> state_;
  const size_t workers_;
};

}  // namespace tabulo::testing
