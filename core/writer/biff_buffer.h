// The growable byte buffer every writer builds its output in: XML text,
// BIFF12 and BIFF8 records, CSV text, ZIP headers and compressed data.
//
// Its arrays come from a pool of their own (not the shared pool that readers
// and scratch arrays use), so the many short-lived buffers of a workbook reuse
// the same power-of-two arrays: up to 32 MiB are kept, 16 per size class.
// A buffer that starts at a power of two stays on powers of two.
//
// Sizes are 32-bit like the formats' fields, but every needed size is formed
// in 64 bits: a sum that does not fit raises ArithmeticOverflowError before
// anything changes, instead of wrapping into a small size and writing past
// the array (one XLSX row of quote-heavy text escapes to gigabytes).
//
// One thread at a time. DetachBuffer plus ReturnArray is the only way an
// array crosses threads (the write-behind consumer returns it); the lease
// returns it to this pool exactly once.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <utility>

#include "core/io/array_pool.h"
#include "core/io/stream.h"

namespace tabulo {

class BiffBuffer {
 public:
  static constexpr int32_t kMaxRecordPayload = 8224;
  static constexpr size_t kPoolMaxRetainedBytes = size_t{32} << 20;
  static constexpr int kPoolArraysPerClass = 16;

  // The buffers' private pool, created on first use and kept for the process.
  static RawArrayPool& Pool();

  // An array handed out by DetachBuffer and the count of bytes written in it.
  struct Detached {
    PooledBytes array;
    int32_t length = 0;
  };

  explicit BiffBuffer(int32_t initial_capacity = 0);
  // A moved-from buffer is empty (no array, Length 0).
  BiffBuffer(BiffBuffer&& other) noexcept
      : array_(std::move(other.array_)), length_(std::exchange(other.length_, 0)) {}
  BiffBuffer& operator=(BiffBuffer&& other) noexcept {
    if (this != &other) {
      array_ = std::move(other.array_);
      length_ = std::exchange(other.length_, 0);
    }
    return *this;
  }
  BiffBuffer(const BiffBuffer&) = delete;
  BiffBuffer& operator=(const BiffBuffer&) = delete;
  ~BiffBuffer() = default;

  uint8_t* Data() noexcept { return array_.data(); }
  const uint8_t* Data() const noexcept { return array_.data(); }
  // The array's length, at most INT32_MAX (the 2 GiB class reports less).
  int32_t Capacity() const noexcept {
    return array_.size() > size_t{INT32_MAX} ? INT32_MAX : static_cast<int32_t>(array_.size());
  }
  int32_t Length() const noexcept { return length_; }
  // Writers set the length back (0 to reuse the buffer, or to drop a tail);
  // outside 0..Capacity() is ArgumentOutOfRangeError for "value".
  void SetLength(int32_t value);

  // Grows so that `needed` bytes fit; above INT32_MAX fails with
  // ArithmeticOverflowError and changes nothing.
  void EnsureCapacity(int64_t needed) {
    if (needed > static_cast<int64_t>(array_.size())) Grow(needed);
  }

  // Room for `count` more bytes at the end; write them, then Advance(count).
  [[nodiscard]] uint8_t* Reserve(int64_t count) {
    EnsureCapacity(static_cast<int64_t>(length_) + count);
    return array_.data() + length_;
  }
  // Counts `count` bytes written after Reserve (count within what was
  // reserved; not checked again).
  void Advance(int32_t count) noexcept { length_ += count; }

  void Append(std::span<const uint8_t> bytes) {
    if (bytes.empty()) return;
    uint8_t* out = Reserve(static_cast<int64_t>(bytes.size()));
    std::memcpy(out, bytes.data(), bytes.size());
    length_ += static_cast<int32_t>(bytes.size());
  }
  void Append(std::string_view text) {
    Append(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  }
  void WriteByte(uint8_t value) {
    *Reserve(1) = value;
    ++length_;
  }
  void WriteUInt16(uint16_t value) { StoreFixed(value); }
  void WriteInt32(int32_t value) { StoreFixed(value); }
  void WriteDouble(double value) { StoreFixed(value); }

  // UTF-16 text as UTF-8 (a lone surrogate becomes EF BF BD, no byte-order
  // mark). Reserves the worst case once, 3 bytes per unit.
  void WriteUtf8(std::u16string_view text);
  // UTF-16 text as UTF-16LE.
  void WriteUtf16(std::u16string_view text);

  // Stores the payload length of a BIFF8 record whose 2-byte length field
  // sits at `position`: Length() - position - 2. A payload above 8224 bytes
  // is InvalidOperationError and patches nothing; a position outside the
  // written bytes is ArgumentOutOfRangeError for "position".
  void PatchRecordLength(int32_t position);

  std::span<const uint8_t> WrittenSpan() const noexcept {
    return {array_.data(), static_cast<size_t>(length_)};
  }

  // Hands out the array and its length; the buffer goes on with a fresh array
  // of the same length and Length() 0. Nothing changes if renting fails.
  [[nodiscard]] Detached DetachBuffer();
  // Gives a detached array back to the pool (once; an empty lease is ignored).
  static void ReturnArray(PooledBytes& array) noexcept { array.Return(); }

  // Returns the array; the buffer is then empty and may be written again.
  // Idempotent.
  void Dispose() noexcept {
    array_.Return();
    length_ = 0;
  }

 private:
  friend struct BiffBufferTestAccess;

  template <typename T>
  void StoreFixed(T value) {
    std::memcpy(Reserve(sizeof(T)), &value, sizeof(T));  // little-endian host
    length_ += static_cast<int32_t>(sizeof(T));
  }
  void Grow(int64_t needed);

  PooledBytes array_;
  int32_t length_ = 0;
};

// A write-only stream appending to a BiffBuffer it does not own, so that a
// stream-shaped compressor can write into a buffer.
class BufferSink final : public Stream {
 public:
  explicit BufferSink(BiffBuffer& buffer) noexcept : buffer_(&buffer) {}

  bool CanRead() const override { return false; }
  bool CanSeek() const override { return false; }
  bool CanWrite() const override { return true; }
  size_t Read(std::span<uint8_t> dest) override;
  void Write(std::span<const uint8_t> src) override { buffer_->Append(src); }
  void Flush() override {}

 private:
  BiffBuffer* buffer_;
};

}  // namespace tabulo
