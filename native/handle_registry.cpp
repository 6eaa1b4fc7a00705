#include "native/handle_registry.h"

#include <pthread.h>

#include <array>
#include <atomic>
#include <mutex>
#include <new>
#include <thread>

namespace tabulo::native {

namespace {

// Row exports look their cursor up once per row, so the lookup is the hot
// path: a spin lock (one exchange to take, one store to release) around an
// open-addressing table indexed by id. Ids are issued in sequence and spread
// round-robin over the shards, so id / kShardCount walks each shard's table
// slot by slot and linear probing rarely probes twice.
constexpr uint64_t kShardCount = 16;
constexpr uint64_t kEmpty = 0;           // never issued
constexpr uint64_t kTombstone = ~0ull;   // never issued either (skipped like 0)

class SpinLock {
 public:
  void lock() noexcept {
    for (int spins = 0; locked_.exchange(true, std::memory_order_acquire);) {
      while (locked_.load(std::memory_order_relaxed)) {
        // The holder may have been preempted: stop burning its CPU.
        if (++spins < 64) {
          Pause();
        } else {
          std::this_thread::yield();
        }
      }
    }
  }
  void unlock() noexcept { locked_.store(false, std::memory_order_release); }

 private:
  static void Pause() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
  }
  std::atomic<bool> locked_{false};
};

struct Slot {
  uint64_t id = kEmpty;
  HandleRegistry::KindTag kind = nullptr;
  std::shared_ptr<void> object;
};

class Table {
 public:
  Slot* Find(uint64_t id) noexcept {
    if (capacity_ == 0) return nullptr;
    for (size_t i = Home(id);; i = (i + 1) & (capacity_ - 1)) {
      Slot& s = slots_[i];
      if (s.id == id) return &s;
      if (s.id == kEmpty) return nullptr;
    }
  }

  // False when the id is present. Any allocation happens before `object` is
  // touched, so a failure leaves it with the caller.
  bool Insert(uint64_t id, HandleRegistry::KindTag kind, std::shared_ptr<void>& object) {
    if ((used_ + 1) * 2 > capacity_) Rehash();
    Slot* reuse = nullptr;
    for (size_t i = Home(id);; i = (i + 1) & (capacity_ - 1)) {
      Slot& s = slots_[i];
      if (s.id == id) return false;
      if (s.id == kTombstone && reuse == nullptr) reuse = &s;
      if (s.id == kEmpty) {
        if (reuse == nullptr) {
          reuse = &s;
          ++used_;
        }
        break;
      }
    }
    reuse->id = id;
    reuse->kind = kind;
    reuse->object = std::move(object);
    ++live_;
    return true;
  }

  // The caller has moved the object out already.
  void Erase(Slot* s) noexcept {
    s->id = kTombstone;
    s->kind = nullptr;
    --live_;
  }

  size_t Live() const noexcept { return live_; }

 private:
  size_t Home(uint64_t id) const noexcept { return (id / kShardCount) & (capacity_ - 1); }

  // Rebuilt at a quarter full of live entries, which also drops tombstones.
  void Rehash() {
    size_t capacity = 16;
    while (capacity < live_ * 4) capacity *= 2;
    auto fresh = std::make_unique<Slot[]>(capacity);
    Table next;
    next.slots_ = std::move(fresh);
    next.capacity_ = capacity;
    for (size_t i = 0; i < capacity_; ++i) {
      Slot& s = slots_[i];
      if (s.id == kEmpty || s.id == kTombstone) continue;
      size_t j = next.Home(s.id);
      while (next.slots_[j].id != kEmpty) j = (j + 1) & (capacity - 1);
      next.slots_[j] = std::move(s);  // moves: no object dies here
      ++next.used_;
      ++next.live_;
    }
    *this = std::move(next);
  }

  std::unique_ptr<Slot[]> slots_;
  size_t capacity_ = 0;  // 0 or a power of two
  size_t used_ = 0;      // live entries and tombstones
  size_t live_ = 0;
};

struct alignas(64) Shard {  // one cache line per lock
  SpinLock lock;
  Table table;
};

struct Registry {
  std::atomic<uint64_t> counter{0};
  std::array<Shard, kShardCount> shards;

  Shard& ShardOf(uint64_t id) { return shards[id % kShardCount]; }
};

// Atomic although pthread_once orders it: the fork handlers read it on the
// forking thread, through a registration whose ordering the thread
// sanitizer cannot see; and the lookup's fast path reads it without
// pthread_once.
std::atomic<Registry*> g_registry{nullptr};
pthread_once_t g_once = PTHREAD_ONCE_INIT;

void LockAll() {
  for (Shard& s : g_registry.load(std::memory_order_acquire)->shards) s.lock.lock();
}
void UnlockAll() {
  for (Shard& s : g_registry.load(std::memory_order_acquire)->shards) s.lock.unlock();
}

void Create() {
  // Leaked on purpose: see the header.
  g_registry.store(new Registry(), std::memory_order_release);
  pthread_atfork(&LockAll, &UnlockAll, &UnlockAll);
}

Registry& Instance() {
  Registry* r = g_registry.load(std::memory_order_acquire);
  if (r != nullptr) [[likely]] {
    return *r;
  }
  pthread_once(&g_once, &Create);
  return *g_registry.load(std::memory_order_acquire);
}

using detail::BorrowCache;

std::shared_ptr<void>& ReferenceOf(BorrowCache& c) noexcept {
  return *std::launder(reinterpret_cast<std::shared_ptr<void>*>(c.reference));
}

// Empties the entry. Dropping the reference may run the destructor of a
// handle closed on another thread (a closed object's shell).
void DropEntry(BorrowCache& c) noexcept {
  if (c.object == nullptr) return;
  c.object = nullptr;
  c.id = kEmpty;
  ReferenceOf(c).~shared_ptr();
}

// The head of the thread's list of leases that hold their own reference.
constinit thread_local HandleRegistry::ErasedLease* t_owned_leases = nullptr;

struct BorrowReleaser {
  ~BorrowReleaser() {
    BorrowCache& c = detail::t_borrow;
    c.thread_ended = true;
    if (!c.busy) DropEntry(c);
  }
};

}  // namespace

constinit thread_local detail::BorrowCache detail::t_borrow{};
constinit std::atomic<uint64_t> detail::g_removals{0};

HandleRegistry::ErasedLease::ErasedLease(void* object, std::shared_ptr<void> owned) noexcept
    : object_(object), owned_(std::move(owned)) {
  if (object_ == nullptr) return;
  next_ = t_owned_leases;
  if (next_ != nullptr) next_->prev_ = &next_;
  prev_ = &t_owned_leases;
  t_owned_leases = this;
}

void HandleRegistry::ErasedLease::Unlink() noexcept {
  *prev_ = next_;
  if (next_ != nullptr) next_->prev_ = prev_;
  prev_ = nullptr;
  next_ = nullptr;
}

uint64_t HandleRegistry::RegisterErased(KindTag kind, std::shared_ptr<void> object) {
  Registry& r = Instance();
  for (;;) {
    // The counter only wraps after 2^64 registrations; even then the two
    // reserved values and live ids are skipped.
    const uint64_t id = r.counter.fetch_add(1, std::memory_order_relaxed) + 1;
    if (id == kEmpty || id == kTombstone) continue;
    Shard& shard = r.ShardOf(id);
    std::lock_guard lock(shard.lock);
    if (shard.table.Insert(id, kind, object)) return id;
  }
}

std::shared_ptr<void> HandleRegistry::GetErased(uint64_t id, KindTag kind) {
  if (id == kEmpty || id == kTombstone) return nullptr;
  Shard& shard = Instance().ShardOf(id);
  std::lock_guard lock(shard.lock);
  Slot* s = shard.table.Find(id);
  if (s == nullptr || s->kind != kind) return nullptr;
  return s->object;
}

// Out of line, so that the inlined hit saves and restores no registers.
[[gnu::noinline]] HandleRegistry::ErasedLease HandleRegistry::BorrowMiss(uint64_t id, KindTag kind,
                                                                         uint64_t removals) {
  BorrowCache& c = detail::t_borrow;
  if (!c.busy && !c.thread_ended) {
    DropEntry(c);
    std::shared_ptr<void> found = GetErased(id, kind);
    if (!found) return {};
    if (!c.releaser_armed) {
      static thread_local BorrowReleaser releaser;
      (void)releaser;
      c.releaser_armed = true;
    }
    c.id = id;
    c.kind = kind;
    c.removals = removals;
    c.object = found.get();
    new (c.reference) std::shared_ptr<void>(std::move(found));
    c.busy = true;
    return ErasedLease(c.object, &c.busy);
  }
  std::shared_ptr<void> found = GetErased(id, kind);
  if (!found) return {};
  void* object = found.get();
  return ErasedLease(object, std::move(found));
}

std::shared_ptr<void> HandleRegistry::RemoveErased(uint64_t id, KindTag kind, bool* in_call) {
  if (id == kEmpty || id == kTombstone) return nullptr;
  Registry& r = Instance();
  Shard& shard = r.ShardOf(id);
  std::shared_ptr<void> removed;
  {
    std::lock_guard lock(shard.lock);
    Slot* s = shard.table.Find(id);
    if (s == nullptr || s->kind != kind) return nullptr;
    // Moved out before the slot is freed so the object cannot die under the
    // lock; it dies (if this was the last reference) in the caller.
    removed = std::move(s->object);
    shard.table.Erase(s);
  }
  detail::g_removals.fetch_add(1, std::memory_order_release);
  // This thread's cache lets go at once, so a handle closed where it was
  // read leaves nothing behind.
  BorrowCache& c = detail::t_borrow;
  if (!c.busy && c.id == id && c.object != nullptr) DropEntry(c);
  if (in_call != nullptr) *in_call = LeasedHere(removed.get(), nullptr);
  return removed;
}

bool HandleRegistry::LeasedHere(const void* object, const ErasedLease* except) noexcept {
  // The busy cache entry is the lease of the outermost cached call; the
  // list holds every other lease live on this thread.
  const BorrowCache& c = detail::t_borrow;
  if (c.busy && c.object == object) return true;
  for (const ErasedLease* l = t_owned_leases; l != nullptr; l = l->next_) {
    if (l != except && l->object_ == object) return true;
  }
  return false;
}

bool HandleRegistry::ReenteredErased(const ErasedLease& lease) noexcept {
  return LeasedHere(lease.object_, &lease);
}

size_t HandleRegistry::CountForTesting() {
  size_t n = 0;
  for (Shard& s : Instance().shards) {
    std::lock_guard lock(s.lock);
    n += s.table.Live();
  }
  return n;
}

}  // namespace tabulo::native
