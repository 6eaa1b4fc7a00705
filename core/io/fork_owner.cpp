#include "core/io/fork_owner.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <new>
#include <utility>

#include "core/io/errors.h"

namespace tabulo {

namespace detail {
std::atomic<uint64_t> g_fork_generation{0};
}  // namespace detail

namespace {

using detail::g_fork_generation;

// The id of the process the current generation runs in, kept so that
// recording an owner costs no system call.
std::atomic<pid_t> g_generation_pid{0};

void OnForkChild() {
  g_generation_pid.store(getpid(), std::memory_order_relaxed);
  g_fork_generation.fetch_add(1, std::memory_order_release);
}

void RegisterForkHandler() {
  static const bool registered = [] {
    g_generation_pid.store(getpid(), std::memory_order_relaxed);
    pthread_atfork(nullptr, nullptr, OnForkChild);
    return true;
  }();
  (void)registered;
}

// A push-only list of what children left behind. Its nodes are never freed
// (hence the bare new below), and pushing takes no lock.
struct AbandonedState {
  std::shared_ptr<void> state;
  AbandonedState* next = nullptr;
};
std::atomic<AbandonedState*> g_abandoned{nullptr};

}  // namespace

ForkOwner::ForkOwner() noexcept
    : generation_(CurrentGeneration()), pid_(g_generation_pid.load(std::memory_order_relaxed)) {}

uint64_t ForkOwner::CurrentGeneration() noexcept {
  RegisterForkHandler();
  return g_fork_generation.load(std::memory_order_acquire);
}

std::string ForkOwner::InheritedMessage(const std::string& work, const std::string& started,
                                        const std::string& cannot, const std::string& advice) const {
  return work + " belongs to process " + DecimalText(static_cast<int64_t>(pid_)) + ", which " + started +
         "; a forked child (process " + DecimalText(static_cast<int64_t>(getpid())) + ") " + cannot + ". " +
         advice;
}

void ForkOwner::Abandon(std::shared_ptr<void> state) noexcept {
  if (state == nullptr) return;
  auto* node = new (std::nothrow) AbandonedState{state, nullptr};
  if (node == nullptr) {
    // No memory for the note: a reference that is never dropped keeps the
    // state alive all the same, only unreachable.
    Forget(state);
    return;
  }
  node->next = g_abandoned.load(std::memory_order_relaxed);
  while (!g_abandoned.compare_exchange_weak(node->next, node, std::memory_order_release,
                                            std::memory_order_relaxed)) {
  }
}

}  // namespace tabulo
