// A block cache in front of a slow random-access source (a caller's read
// callback over a network store or a host-language call), while the ZIP
// reader asks for many small scattered ranges: the end-record search, local
// headers, entry data through a 64 KiB read-ahead.
//
// Reads are served from fixed-size blocks kept in a small least-recently-used
// map. Each block is fetched by one ReadExactly of the whole block at its
// aligned offset. Concurrent first readers of a block share one inner read
// through the entry's run-once gate, and its failure: a failed entry is then
// dropped from the map, so the next reader retries with a fresh one while
// those already waiting get the same failure. The lock guards only the map
// and the use counter, never an inner read, so different blocks load in
// parallel and cached blocks are served during loads.
//
// A forked child reads the blocks cached before the fork and loads others
// itself, but never waits on its parent's threads: a block whose load a
// parent thread had under way fails (the entry's gate says whose it is), and
// so does every read while a parent thread held the map's lock at the fork
// (the map may be mid-change then); Dispose returns at once either way. The
// lock is a word that names the fork generation of its holder, so that the
// child can tell a lock left held for ever from one of its own threads'.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>
#include <vector>

#include "core/io/byte_source.h"
#include "core/io/once_gate.h"
#include "core/io/fork_owner.h"

namespace tabulo {

class CachedByteSource final : public ByteSource {
 public:
  static constexpr int32_t kDefaultBlockBytes = 4194304;  // 4 MiB
  static constexpr int64_t kDefaultCapacityBytes = 67108864;  // 64 MiB: 16 blocks

  // Owns `inner` (disposed with the cache). block_bytes must be positive;
  // the cache keeps capacity_bytes / block_bytes blocks, at least one.
  CachedByteSource(ByteSourcePtr inner, int32_t block_bytes, int64_t capacity_bytes);
  ~CachedByteSource() override;

  int64_t Length() const override { return length_; }
  // At most the rest of the block that holds `offset`; ReadExactly loops.
  size_t ReadAt(int64_t offset, std::span<uint8_t> dest) override;
  // Clears the map and disposes the inner source, once. Reads in progress
  // keep the blocks they hold; later reads of uncached blocks fail as the
  // disposed inner source does.
  void Dispose() override;

  int32_t BlockBytes() const noexcept { return block_bytes_; }
  int32_t MaxBlocks() const noexcept { return max_blocks_; }
  // Indexes of the cached blocks, ascending; for tests.
  std::vector<int64_t> CachedBlocksForTesting() const;
  // Runs `while_held` holding the map's lock; for tests.
  void HoldMapLockForTesting(const std::function<void()>& while_held);

 private:
  // 0, or the fork generation of the process whose thread holds it.
  class MapLock {
   public:
    // Takes the lock; false, at once, when a thread of an ancestor process
    // held it at a fork: it is never released here.
    bool Lock() noexcept;
    void Unlock() noexcept;
    bool LeftByAncestor() const noexcept;

   private:
    static uint32_t Holder() noexcept;
    std::atomic<uint32_t> word_{0};
  };
  // Releases a lock taken.
  struct MapHeld {
    explicit MapHeld(MapLock* taken) noexcept : lock(taken) {}
    MapHeld(const MapHeld&) = delete;
    MapHeld& operator=(const MapHeld&) = delete;
    ~MapHeld() { lock->Unlock(); }
    MapLock* const lock;
  };
  // The map's lock while the result lives, or the failure of a forked child
  // that cannot have it.
  [[nodiscard]] MapHeld LockMap() const;

  struct Entry {
    OnceGate loader{"The source cache's read of a block"};
    std::vector<uint8_t> bytes;  // written once by the loader's one run
    int64_t last_use = 0;        // guarded by lock_
  };

  std::shared_ptr<Entry> GetBlock(int64_t index);
  void Load(int64_t index, Entry& entry);
  void Evict(int64_t keep);  // lock_ held

  ByteSourcePtr inner_;
  const int64_t length_;
  const int32_t block_bytes_;
  const int32_t max_blocks_;
  const ForkOwner owner_;
  mutable MapLock lock_;
  std::unordered_map<int64_t, std::shared_ptr<Entry>> map_;  // guarded by lock_
  int64_t use_counter_ = 0;                                  // guarded by lock_
  std::atomic<bool> disposed_{false};
};

}  // namespace tabulo
