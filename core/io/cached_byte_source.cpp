#include "core/io/cached_byte_source.h"

#include <algorithm>
#include <cstring>

#include "core/io/errors.h"

namespace tabulo {

namespace {

int32_t MaxBlocksFor(int32_t block_bytes, int64_t capacity_bytes) {
  if (block_bytes <= 0) {
    throw ArgumentOutOfRangeError(
        "block_bytes", "The block size must be positive; got " + DecimalText(block_bytes) + ".");
  }
  const int64_t blocks = capacity_bytes / block_bytes;
  return static_cast<int32_t>(std::clamp<int64_t>(blocks, 1, INT32_MAX));
}

}  // namespace

uint32_t CachedByteSource::MapLock::Holder() noexcept {
  // 31 bits of the generation; the low bit keeps the word non-zero.
  return static_cast<uint32_t>(ForkOwner::CurrentGeneration() << 1) | 1;
}

bool CachedByteSource::MapLock::Lock() noexcept {
  const uint32_t mine = Holder();
  uint32_t seen = 0;
  while (!word_.compare_exchange_weak(seen, mine, std::memory_order_acquire, std::memory_order_relaxed)) {
    if (seen == 0) continue;
    if (seen != mine) return false;
    word_.wait(seen, std::memory_order_relaxed);
    seen = 0;
  }
  return true;
}

void CachedByteSource::MapLock::Unlock() noexcept {
  // Sequentially consistent, so the notify's look for waiters cannot be
  // ordered before the store a waiter is about to sleep on.
  word_.store(0, std::memory_order_seq_cst);
  word_.notify_all();
}

bool CachedByteSource::MapLock::LeftByAncestor() const noexcept {
  const uint32_t seen = word_.load(std::memory_order_acquire);
  return seen != 0 && seen != Holder();
}

CachedByteSource::MapHeld CachedByteSource::LockMap() const {
  if (lock_.Lock()) return MapHeld{&lock_};
  throw InvalidOperationError(owner_.InheritedMessage("The source cache's block map", "was updating it at the fork",
                                                      "cannot read from it", "Open the workbook again in the child."));
}

CachedByteSource::CachedByteSource(ByteSourcePtr inner, int32_t block_bytes, int64_t capacity_bytes)
    : inner_(std::move(inner)),
      length_(inner_ != nullptr ? inner_->Length() : 0),
      block_bytes_(block_bytes),
      max_blocks_(MaxBlocksFor(block_bytes, capacity_bytes)) {
  if (inner_ == nullptr) throw ArgumentNullError("inner");
}

CachedByteSource::~CachedByteSource() {
  // A map a parent thread was changing at the fork is not taken apart.
  if (lock_.LeftByAncestor()) ForkOwner::Forget(map_);
}

size_t CachedByteSource::ReadAt(int64_t offset, std::span<uint8_t> dest) {
  CheckOffset(offset);
  if (offset >= length_ || dest.empty()) return 0;
  const int64_t index = offset / block_bytes_;
  const std::shared_ptr<Entry> entry = GetBlock(index);
  const size_t within = static_cast<size_t>(offset - index * block_bytes_);
  const size_t n = std::min(entry->bytes.size() - within, dest.size());
  std::memcpy(dest.data(), entry->bytes.data() + within, n);
  return n;
}

std::shared_ptr<CachedByteSource::Entry> CachedByteSource::GetBlock(int64_t index) {
  std::shared_ptr<Entry> entry;
  {
    const MapHeld held = LockMap();
    auto it = map_.find(index);
    if (it != map_.end()) {
      entry = it->second;
    } else {
      entry = std::make_shared<Entry>();
      map_.emplace(index, entry);
      Evict(index);
    }
    entry->last_use = ++use_counter_;
  }
  try {
    entry->loader.Run(*entry, [&](Entry& e) { Load(index, e); }, [](Entry&) {});
  } catch (...) {
    // Readers already holding this entry share its failure; the next reader
    // of the block starts over with a new entry. A load still under way
    // stays in the map: this reader was refused (a callback inside that load,
    // on this thread or another, needs this reader's work), and the load goes
    // on and fills the entry; or a parent thread had it under way at a fork,
    // and it fails every read here alike.
    if (!entry->loader.RunUnderWay() && lock_.Lock()) {
      const MapHeld held{&lock_};
      auto it = map_.find(index);
      if (it != map_.end() && it->second == entry) map_.erase(it);
    }
    throw;
  }
  return entry;
}

void CachedByteSource::Load(int64_t index, Entry& entry) {
  const int64_t start = index * block_bytes_;
  const int64_t size = std::min<int64_t>(length_ - start, block_bytes_);
  std::vector<uint8_t> bytes(static_cast<size_t>(size));
  inner_->ReadExactly(start, bytes);
  entry.bytes = std::move(bytes);
}

void CachedByteSource::Evict(int64_t keep) {
  // Linear: the map holds max_blocks_ + 1 entries at most (16 by default).
  while (map_.size() > static_cast<size_t>(max_blocks_)) {
    auto victim = map_.end();
    for (auto it = map_.begin(); it != map_.end(); ++it) {
      if (it->first == keep) continue;
      if (victim == map_.end() || it->second->last_use < victim->second->last_use ||
          (it->second->last_use == victim->second->last_use && it->first < victim->first)) {
        victim = it;
      }
    }
    if (victim == map_.end()) return;
    map_.erase(victim);
  }
}

void CachedByteSource::Dispose() {
  if (disposed_.exchange(true)) return;
  // In a forked child whose parent's thread held the lock, the map stays
  // as it is, for the destructor to leave behind.
  if (lock_.Lock()) {
    const MapHeld held{&lock_};
    map_.clear();
  }
  inner_->Dispose();
}

std::vector<int64_t> CachedByteSource::CachedBlocksForTesting() const {
  std::vector<int64_t> blocks;
  {
    const MapHeld held = LockMap();
    for (const auto& [index, entry] : map_) blocks.push_back(index);
  }
  std::sort(blocks.begin(), blocks.end());
  return blocks;
}

void CachedByteSource::HoldMapLockForTesting(const std::function<void()>& while_held) {
  const MapHeld held = LockMap();
  while_held();
}

}  // namespace tabulo
