// Runs a check in a forked child under an alarm, so that a child that hangs
// fails its test instead of hanging the run.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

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

}  // namespace tabulo::testing
