// Keeps the parallel machinery started on a thread off the worker pool.
//
// A host callback that runs inside a run-once gate (a read callback inside a
// block load of a source cache, or inside the shared-string load) may call
// back into the library with work it would hand to workers: a parallel
// sheet or CSV read, a CSV aggregation, background decompression. A worker
// that then needs the very block or strings the calling thread is loading
// waits on the gate, while the calling thread waits for the worker: neither
// ever returns, and the gate's own check sees only waits on the thread that
// runs it. With a CallerOnlyScope active, that work stays on the calling
// thread instead, as with one degree of parallelism, where the gate refuses
// such a read at once:
// - ParallelFor runs every index on the caller;
// - a BackgroundProducer made in the scope never posts its producer: its
//   consumer makes every item (for its whole life, also after the scope);
// - a parallel sheet read posts no parse task.
// The C exports open one when called on a thread inside a gate run; nothing
// changes anywhere else.
#pragma once

#include <cstdint>

namespace tabulo {

namespace detail {
extern constinit thread_local int32_t t_caller_only_depth;
}  // namespace detail

class CallerOnlyScope {
 public:
  explicit CallerOnlyScope(bool active) noexcept : active_(active) {
    if (active_) ++detail::t_caller_only_depth;
  }
  ~CallerOnlyScope() {
    if (active_) --detail::t_caller_only_depth;
  }
  CallerOnlyScope(const CallerOnlyScope&) = delete;
  CallerOnlyScope& operator=(const CallerOnlyScope&) = delete;

  // True while a scope is active on the calling thread.
  static bool Active() noexcept { return detail::t_caller_only_depth > 0; }

 private:
  const bool active_;
};

}  // namespace tabulo
