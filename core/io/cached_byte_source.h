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
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "core/io/byte_source.h"
#include "core/io/once_gate.h"

namespace tabulo {

class CachedByteSource final : public ByteSource {
 public:
  static constexpr int32_t kDefaultBlockBytes = 4194304;  // 4 MiB
  static constexpr int64_t kDefaultCapacityBytes = 67108864;  // 64 MiB: 16 blocks

  // Owns `inner` (disposed with the cache). block_bytes must be positive;
  // the cache keeps capacity_bytes / block_bytes blocks, at least one.
  CachedByteSource(ByteSourcePtr inner, int32_t block_bytes, int64_t capacity_bytes);
  ~CachedByteSource() override = default;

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

 private:
  struct Entry {
    OnceGate loader;
    std::vector<uint8_t> bytes;  // written once by the loader's one run
    int64_t last_use = 0;        // guarded by mutex_
  };

  std::shared_ptr<Entry> GetBlock(int64_t index);
  void Load(int64_t index, Entry& entry);
  void Evict(int64_t keep);  // mutex_ held

  ByteSourcePtr inner_;
  const int64_t length_;
  const int32_t block_bytes_;
  const int32_t max_blocks_;
  mutable std::mutex mutex_;
  std::unordered_map<int64_t, std::shared_ptr<Entry>> map_;  // guarded by mutex_
  int64_t use_counter_ = 0;                                  // guarded by mutex_
  std::atomic<bool> disposed_{false};
};

}  // namespace tabulo
