// Handshakes between a test's threads: one side says a point was reached,
// the other waits for it (the role Abseil's Notification plays in its
// tests). A test forces the order it means this way, never by sleeping: a
// loaded machine breaks any guess about how far another thread has got.
//
// Every wait is bounded by kHandshakeLimit, and a Watchdog ends a case that
// outlives its limit. Both only catch a hang: they are generous enough for
// TSan and qemu-emulated Arm on a busy machine, and reaching one is always a
// failure, never a result a test expects.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace tabulo::testing {

inline constexpr std::chrono::seconds kHandshakeLimit{120};

// Set once, waited for by any number of threads.
class Notification {
 public:
  void Notify() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      notified_ = true;
    }
    changed_.notify_all();
  }
  bool HasBeenNotified() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return notified_;
  }
  // True once notified; false when `limit` passed first (a hang).
  [[nodiscard]] bool WaitForNotification(std::chrono::seconds limit = kHandshakeLimit) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [this] { return notified_; });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool notified_ = false;
};

// Waits until `done()` holds, looking again after each yield; for a state
// another thread reaches without telling anyone (a counter, a flag the code
// under test sets). False when `limit` passed first (a hang).
template <typename Done>
[[nodiscard]] bool AwaitCondition(Done&& done, std::chrono::seconds limit = kHandshakeLimit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::yield();
  }
  return true;
}

// Ends the process when a case outlives its limit: a wait for ever would
// otherwise hold the test run until ctest's own limit, and say nothing.
class Watchdog {
 public:
  explicit Watchdog(std::string what, std::chrono::seconds limit = kHandshakeLimit)
      : what_(std::move(what)), thread_([this, limit] {
          std::unique_lock<std::mutex> lock(mutex_);
          if (!changed_.wait_for(lock, limit, [this] { return done_; })) {
            std::fprintf(stderr, "Watchdog: %s did not return within %lld s.\n", what_.c_str(),
                         static_cast<long long>(limit.count()));
            std::fflush(stderr);
            std::_Exit(1);
          }
        }) {}
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

 private:
  std::string what_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool done_ = false;
  std::thread thread_;
};

}  // namespace tabulo::testing
