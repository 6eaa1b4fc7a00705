// One large buffer that a reader fills once and keeps or drops whole: the
// copy of a caller's workbook bytes, a joined record sequence, a decoded
// shared-string table.
//
// A block of kMappedBytes or more is mapped on its own and the part the
// caller will write is populated in one call, with huge pages where the
// kernel has them: where every first touch of a page traps (in virtual
// machines above all) faulting a few megabytes in page by page costs
// several times the copy or the decoding that fills them. Pages past the
// populated part are mapped too and fault in only if they are written.
// Each hint the kernel refuses only costs that speed; a mapping it refuses
// falls back to malloc, as does every smaller block. The memory is not
// zeroed. Move-only; the block is unmapped or freed when its owner goes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

namespace tabulo {

class LargeBlock {
 public:
  // Blocks of at least this size are mapped rather than allocated.
  static constexpr size_t kMappedBytes = size_t{2} << 20;

  LargeBlock() = default;
  // At least `bytes` bytes (none for 0); the first min(populate, bytes) of
  // a mapped block are faulted in now. Throws std::bad_alloc.
  explicit LargeBlock(size_t bytes, size_t populate = 0);
  LargeBlock(LargeBlock&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)),
        size_(std::exchange(other.size_, 0)),
        mapped_(std::exchange(other.mapped_, false)) {}
  LargeBlock& operator=(LargeBlock&& other) noexcept {
    if (this != &other) {
      Release();
      data_ = std::exchange(other.data_, nullptr);
      size_ = std::exchange(other.size_, 0);
      mapped_ = std::exchange(other.mapped_, false);
    }
    return *this;
  }
  LargeBlock(const LargeBlock&) = delete;
  LargeBlock& operator=(const LargeBlock&) = delete;
  ~LargeBlock() { Release(); }

  uint8_t* data() const noexcept { return data_; }
  size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  // Whether the block is a mapping of its own (for tests).
  bool Mapped() const noexcept { return mapped_; }

  // Faults in [offset, offset + length) of a mapped block in one call (the
  // part of it inside the block); nothing for an allocated one.
  void Populate(size_t offset, size_t length) const noexcept;
  // Unmaps or frees the block; it becomes empty.
  void Release() noexcept;

 private:
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
  bool mapped_ = false;
};

}  // namespace tabulo
