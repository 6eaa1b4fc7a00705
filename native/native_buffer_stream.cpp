/*
 * Keeps written bytes in one malloc block that grows by reallocation and can be given away at the
 * end. Reads, writes, seeks and length changes first check that the stream is not disposed, then
 * share one position; TakeInto skips that check, so it works after Dispose. The size never exceeds
 * the capacity, but the position may lie past the size. Bytes between size and capacity are
 * undefined, so whatever raises the size must zero or overwrite them.
 */
#include "native/native_buffer_stream.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/io/errors.h"

namespace tabulo::native {

NativeBufferStream::NativeBufferStream(int64_t reserve) {
  if (reserve > 0) Reserve(static_cast<size_t>(reserve));
}

NativeBufferStream::~NativeBufferStream() { std::free(data_); }

void NativeBufferStream::CheckOpen() const {
  if (disposed_) throw ObjectDisposedError("NativeBufferStream");
}

// Growth is by half, so many small writes need few reallocations: at capacity 1000, a request for
// 1001 gives 1500 and one for 4000 gives 4000. Very large capacities get just the requested size,
// so the sum cannot wrap.
void NativeBufferStream::Reserve(size_t size) {
  if (size <= capacity_) return;
  const size_t grown = std::max(size, capacity_ < (SIZE_MAX / 4) ? capacity_ + capacity_ / 2 : size);
  void* block = std::realloc(data_, grown);
  // A failed realloc leaves the old block valid and still owned by data_.
  if (block == nullptr) throw std::bad_alloc();
  data_ = static_cast<uint8_t*>(block);
  capacity_ = grown;
}

int64_t NativeBufferStream::Length() {
  CheckOpen();
  return static_cast<int64_t>(size_);
}

int64_t NativeBufferStream::Position() {
  CheckOpen();
  return position_;
}

void NativeBufferStream::SetPosition(int64_t value) {
  CheckOpen();
  if (value < 0) throw ArgumentOutOfRangeError("value");
  position_ = value;
}

int64_t NativeBufferStream::Seek(int64_t offset, SeekOrigin origin) {
  CheckOpen();
  position_ = SeekTarget(offset, origin, position_, [&] { return static_cast<int64_t>(size_); });
  return position_;
}

void NativeBufferStream::SetLength(int64_t value) {
  CheckOpen();
  if (value < 0) throw ArgumentOutOfRangeError("value");
  const auto size = static_cast<size_t>(value);
  if (size > size_) {
    Reserve(size);
    std::memset(data_ + size_, 0, size - size_);
  }
  size_ = size;
  position_ = std::min(position_, value);
}

size_t NativeBufferStream::Read(std::span<uint8_t> dest) {
  CheckOpen();
  // A position past the end must leave here, or the subtraction below would wrap.
  if (position_ >= static_cast<int64_t>(size_) || dest.empty()) return 0;
  const size_t n = std::min(dest.size(), size_ - static_cast<size_t>(position_));
  std::memcpy(dest.data(), data_ + position_, n);
  position_ += static_cast<int64_t>(n);
  return n;
}

void NativeBufferStream::Write(std::span<const uint8_t> src) {
  CheckOpen();
  if (src.empty()) return;
  const auto at = static_cast<size_t>(position_);
  size_t end = 0;
  if (__builtin_add_overflow(at, src.size(), &end)) throw std::bad_alloc();
  // With size 10, position 15 and 5 bytes, end is 20 and bytes 10 to 14 are zeroed.
  Reserve(end);
  // A write past the end (after a seek) leaves zeros in the gap, as a file.
  if (at > size_) std::memset(data_ + size_, 0, at - size_);
  std::memcpy(data_ + at, src.data(), src.size());
  size_ = std::max(size_, end);
  position_ = static_cast<int64_t>(end);
}

void NativeBufferStream::TakeInto(tb_buffer* out) noexcept {
  // Size 0 must not reach realloc, which may then free the block.
  if (size_ == 0) return;
  // Hands the caller what was written, not the spare capacity.
  if (void* fitted = std::realloc(data_, size_); fitted != nullptr) data_ = static_cast<uint8_t*>(fitted);
  out->data = data_;
  out->length = static_cast<int64_t>(size_);
  // Cleared so the destructor cannot free the block the caller now owns.
  data_ = nullptr;
  size_ = 0;
  capacity_ = 0;
  position_ = 0;
}

}  // namespace tabulo::native
