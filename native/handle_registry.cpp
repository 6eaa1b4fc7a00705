#include "native/handle_registry.h"

#include <pthread.h>

#include <array>
#include <atomic>
#include <mutex>
#include <unordered_map>

namespace tabulo::native {

namespace {

struct Entry {
  HandleRegistry::KindTag kind;
  std::shared_ptr<void> object;
};

// Sequential ids spread evenly over a power-of-two number of shards.
constexpr size_t kShardCount = 16;

struct Shard {
  std::mutex mutex;
  std::unordered_map<uint64_t, Entry> map;
};

struct Registry {
  std::atomic<uint64_t> counter{0};
  std::array<Shard, kShardCount> shards;

  Shard& ShardOf(uint64_t id) { return shards[id % kShardCount]; }
};

// Atomic although pthread_once orders it: the fork handlers read it on the
// forking thread, through a registration whose ordering the thread
// sanitizer cannot see.
std::atomic<Registry*> g_registry{nullptr};
pthread_once_t g_once = PTHREAD_ONCE_INIT;

void LockAll() {
  for (Shard& s : g_registry.load(std::memory_order_acquire)->shards) s.mutex.lock();
}
void UnlockAll() {
  for (Shard& s : g_registry.load(std::memory_order_acquire)->shards) s.mutex.unlock();
}

void Create() {
  // Leaked on purpose: see the header.
  g_registry.store(new Registry(), std::memory_order_release);
  pthread_atfork(&LockAll, &UnlockAll, &UnlockAll);
}

Registry& Instance() {
  pthread_once(&g_once, &Create);
  return *g_registry.load(std::memory_order_acquire);
}

}  // namespace

uint64_t HandleRegistry::RegisterErased(KindTag kind, std::shared_ptr<void> object) {
  Registry& r = Instance();
  for (;;) {
    // The counter only wraps after 2^64 registrations; even then 0 and live
    // ids are skipped.
    const uint64_t id = r.counter.fetch_add(1, std::memory_order_relaxed) + 1;
    if (id == 0) continue;
    Shard& shard = r.ShardOf(id);
    std::lock_guard lock(shard.mutex);
    // The slot is made first, so neither a clash nor a failed allocation
    // touches `object` (and no object dies under the lock).
    auto [it, inserted] = shard.map.try_emplace(id);
    if (!inserted) continue;
    it->second.kind = kind;
    it->second.object = std::move(object);
    return id;
  }
}

std::shared_ptr<void> HandleRegistry::GetErased(uint64_t id, KindTag kind) {
  if (id == 0) return nullptr;
  Shard& shard = Instance().ShardOf(id);
  std::lock_guard lock(shard.mutex);
  auto it = shard.map.find(id);
  if (it == shard.map.end() || it->second.kind != kind) return nullptr;
  return it->second.object;
}

std::shared_ptr<void> HandleRegistry::RemoveErased(uint64_t id, KindTag kind) {
  if (id == 0) return nullptr;
  Shard& shard = Instance().ShardOf(id);
  std::shared_ptr<void> removed;
  {
    std::lock_guard lock(shard.mutex);
    auto it = shard.map.find(id);
    if (it == shard.map.end() || it->second.kind != kind) return nullptr;
    // Moved out before the erase so the object cannot die under the lock.
    removed = std::move(it->second.object);
    shard.map.erase(it);
  }
  return removed;
}

size_t HandleRegistry::CountForTesting() {
  size_t n = 0;
  for (Shard& s : Instance().shards) {
    std::lock_guard lock(s.mutex);
    n += s.map.size();
  }
  return n;
}

}  // namespace tabulo::native
