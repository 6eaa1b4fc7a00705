/*
 * Fills the pooled byte array that writers build output in and replaces it when it runs full. A
 * write first reserves room, stores its bytes, and only then moves length_, so a failed
 * reservation leaves the content as it was. Reserving may swap the array, so a pointer into it
 * holds only until the next write that grows.
 */
#include "core/writer/biff_buffer.h"

#include <algorithm>
#include <string>

#include "core/io/biff_values.h"
#include "core/io/errors.h"

namespace tabulo {

RawArrayPool& BiffBuffer::Pool() {
  // Never destroyed: arrays may come back from threads still running at exit.
  static RawArrayPool* pool =
      new RawArrayPool(RawArrayPool::Policy{kPoolMaxRetainedBytes, kPoolArraysPerClass});
  return *pool;
}

BiffBuffer::BiffBuffer(int32_t initial_capacity) {
  if (initial_capacity < 0) throw ArgumentOutOfRangeError("initialCapacity");
  if (initial_capacity > 0) array_ = PooledBytes(static_cast<size_t>(initial_capacity), Pool());
}

void BiffBuffer::SetLength(int32_t value) {
  if (value < 0 || value > Capacity()) throw ArgumentOutOfRangeError("value");
  length_ = value;
}

// Replaces the array by one of twice its size, or of `needed` if that is more: 256 bytes asked for
// 300 become 512, asked for 5000 become 5000.
void BiffBuffer::Grow(int64_t needed) {
  if (needed > INT32_MAX) throw ArithmeticOverflowError();
  // Doubling the array (not Length) keeps power-of-two buffers on powers of
  // two; the double is formed in 64 bits and capped, so it never wraps.
  int64_t size = std::min<int64_t>(2 * static_cast<int64_t>(array_.size()), INT32_MAX);
  if (size < needed) size = needed;
  // The new array is rented before the old one is let go, so a failed rent leaves the buffer
  // intact.
  PooledBytes next(static_cast<size_t>(size), Pool());
  if (length_ > 0) std::memcpy(next.data(), array_.data(), static_cast<size_t>(length_));
  array_ = std::move(next);
}

void BiffBuffer::WriteUtf8(std::u16string_view text) {
  const size_t units = text.size();
  if (units > size_t{INT32_MAX}) throw ArithmeticOverflowError();
  uint8_t* out = Reserve(static_cast<int64_t>(Utf16Text::MaxUtf8Bytes(units)));
  // char16_t units are stored in the host's order, which is little-endian.
  const size_t written =
      Utf16Text::AppendUtf8(reinterpret_cast<const uint8_t*>(text.data()), units, out);
  length_ += static_cast<int32_t>(written);
}

void BiffBuffer::WriteUtf16(std::u16string_view text) {
  const size_t units = text.size();
  if (units > size_t{INT32_MAX}) throw ArithmeticOverflowError();
  if (units == 0) return;
  uint8_t* out = Reserve(2 * static_cast<int64_t>(units));
  std::memcpy(out, text.data(), 2 * units);
  length_ += static_cast<int32_t>(2 * units);
}

void BiffBuffer::PatchRecordLength(int32_t position) {
  if (position < 0 || static_cast<int64_t>(position) + 2 > length_) {
    throw ArgumentOutOfRangeError("position");
  }
  // The two bytes of the field itself do not count: Length 10 and position 2 give a payload of 6.
  const int32_t payload = length_ - position - 2;
  if (payload > kMaxRecordPayload) {
    throw InvalidOperationError("BIFF record payload " + DecimalText(payload) + " exceeds the " +
                                DecimalText(kMaxRecordPayload) + "-byte limit.");
  }
  const uint16_t value = static_cast<uint16_t>(payload);
  // Copied bytewise because `position` may be odd.
  std::memcpy(array_.data() + position, &value, 2);
}

BiffBuffer::Detached BiffBuffer::DetachBuffer() {
  PooledBytes fresh;
  // Rented before array_ is moved out, so a throw here loses nothing.
  if (!array_.empty()) fresh = PooledBytes(array_.size(), Pool());
  Detached out{std::move(array_), length_};
  array_ = std::move(fresh);
  length_ = 0;
  return out;
}

size_t BufferSink::Read(std::span<uint8_t>) {
  throw UnsupportedError("The stream does not support reading.");
}

}  // namespace tabulo
