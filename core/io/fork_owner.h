// Background work belongs to the process that started it.
//
// fork() copies the parent's memory into the child, but only the thread that
// called it. The threads that fill a queue, hold a claim or wait on a
// condition variable do not exist in the child: a lock one of them held at
// the fork stays held for ever, a flag saying "a task is posted" stays set
// for a task that will never run, and even destroying a condition variable a
// parent thread waited on blocks in glibc. So an object that starts
// background work records the process it was made in, and tests it before
// it touches any of that shared state: in a process forked since, it takes
// no lock, waits for nothing and destroys nothing of it; the state is left
// behind (Abandon).
//
// The test is one atomic load: a fork handler bumps a generation counter in
// the child before any of the child's own code runs.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <utility>

namespace tabulo {

namespace detail {
// Bumped in the child by the fork handler. Declared here so that Inherited,
// which writer handles test on every cell, is one inline load: any owner was
// made through CurrentGeneration, which installed the handler first.
extern std::atomic<uint64_t> g_fork_generation;
}  // namespace detail

class ForkOwner {
 public:
  // Owned by the calling process.
  ForkOwner() noexcept;

  // True in a process forked (directly or not) after this was made.
  bool Inherited() const noexcept {
    return generation_ != detail::g_fork_generation.load(std::memory_order_acquire);
  }
  // The process that made it.
  pid_t OwnerPid() const noexcept { return pid_; }

  // "<work> belongs to process <owner>, which <started>; a forked child
  // (process <this one>) <cannot>. <advice>"
  std::string InheritedMessage(const std::string& work, const std::string& started,
                               const std::string& cannot, const std::string& advice) const;

  // The fork generation of the calling process; installs the fork handler on
  // first use.
  static uint64_t CurrentGeneration() noexcept;

  // Keeps `state` for the rest of the process, reachable (so leak checkers
  // do not report it) and never destroyed: what a child inherited from its
  // parent's background work goes here. Takes none of the library's locks
  // (a parent thread may hold one); safe to call from any thread.
  static void Abandon(std::shared_ptr<void> state) noexcept;
  // Leaves `object` behind unreachable, without allocating: its destructor
  // never runs. `object` is left moved-from.
  template <typename T>
  static void Forget(T& object) noexcept {
    union Kept {
      Kept() {}
      ~Kept() {}
      T value;
    } kept;
    new (&kept.value) T(std::move(object));
  }

 private:
  uint64_t generation_;
  pid_t pid_;
};

}  // namespace tabulo
