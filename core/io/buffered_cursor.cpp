#include "core/io/buffered_cursor.h"

#include <cstring>
#include <utility>

#include "core/io/errors.h"
#include "core/io/limits.h"

namespace tabulo {

namespace {

// Pooled arrays may be longer than asked for; the window uses what the
// 32-bit positions can address.
int32_t UsableLength(const PooledBytes& lease) noexcept {
  return lease.size() > static_cast<size_t>(ReaderLimits::kArrayMaxLength)
             ? static_cast<int32_t>(ReaderLimits::kArrayMaxLength)
             : static_cast<int32_t>(lease.size());
}

}  // namespace

BufferedStreamCursor::BufferedStreamCursor(int32_t initial_size, int32_t limit,
                                           std::string_view limit_name)
    : limit_name_(limit_name), limit_(limit), pooled_(true), end_of_data_(false) {
  if (initial_size <= 0) throw ArgumentOutOfRangeError("initial_size");
  lease_ = PooledBytes(static_cast<size_t>(initial_size));
  data_ = lease_.data();
  capacity_ = UsableLength(lease_);
}

BufferedStreamCursor BufferedStreamCursor::OverMemory(std::span<const uint8_t> bytes,
                                                      int32_t limit, std::string_view limit_name) {
  if (bytes.size() > static_cast<size_t>(ReaderLimits::kArrayMaxLength)) {
    throw ExcelLimitExceededException("ArrayMaxLength", ReaderLimits::kArrayMaxLength,
                                      static_cast<int64_t>(bytes.size()));
  }
  BufferedStreamCursor cursor;
  cursor.limit_name_ = limit_name;
  cursor.limit_ = limit;
  cursor.data_ = bytes.data();
  cursor.capacity_ = static_cast<int32_t>(bytes.size());
  cursor.end_ = cursor.capacity_;
  return cursor;
}

BufferedStreamCursor& BufferedStreamCursor::operator=(BufferedStreamCursor&& other) noexcept {
  if (this != &other) {
    limit_name_ = std::move(other.limit_name_);
    lease_ = std::move(other.lease_);
    data_ = std::exchange(other.data_, nullptr);
    base_offset_ = other.base_offset_;
    capacity_ = std::exchange(other.capacity_, 0);
    limit_ = other.limit_;
    start_ = std::exchange(other.start_, 0);
    end_ = std::exchange(other.end_, 0);
    pooled_ = std::exchange(other.pooled_, false);
    end_of_data_ = std::exchange(other.end_of_data_, true);
  }
  return *this;
}

void BufferedStreamCursor::Compact() {
  if (!pooled_) return;
  int32_t free = capacity_ - end_;
  // The quarter by an unsigned shift: capacity is never negative.
  if (free > 0 && (start_ == 0 || free >= static_cast<int32_t>(static_cast<uint32_t>(capacity_) >> 2))) {
    return;
  }
  if (start_ > 0) {
    int32_t unread = end_ - start_;
    uint8_t* window = lease_.data();
    if (unread > 0) std::memmove(window, window + start_, static_cast<size_t>(unread));
    base_offset_ += start_;
    end_ = unread;
    start_ = 0;
    return;
  }
  // Full of unread bytes: double. GrowSize throws before anything changes.
  int32_t length = ReaderLimits::GrowSize(limit_, limit_name_, capacity_,
                                          static_cast<int64_t>(capacity_) + 1, 1);
  lease_.Grow(static_cast<size_t>(length), static_cast<size_t>(end_));
  data_ = lease_.data();
  capacity_ = UsableLength(lease_);
}

void BufferedStreamCursor::ReadOnce(Stream& stream) {
  size_t free = static_cast<size_t>(capacity_ - end_);
  size_t n = stream.Read({lease_.data() + end_, free});
  if (n == 0) {
    end_of_data_ = true;
  } else if (n > free) {
    // A stream that claims more than it was given room for has already
    // written past the window; nothing sensible can follow.
    throw InternalError("The stream reported more bytes than the buffer could hold.");
  } else {
    end_ += static_cast<int32_t>(n);
  }
}

size_t BufferedStreamCursor::FillFrom(Stream& stream) {
  if (end_of_data_) return 0;
  Compact();  // leaves a non-empty free tail, so a 0 below is the real end
  int32_t before = end_;
  ReadOnce(stream);
  return static_cast<size_t>(end_ - before);
}

void BufferedStreamCursor::EnsureSlow(Stream& stream, int64_t n) {
  while (Available() < n && !end_of_data_) FillFrom(stream);
}

void BufferedStreamCursor::Refill(Stream& stream, int64_t target) {
  if (end_of_data_) return;
  Compact();
  while (!end_of_data_ && Available() < target && end_ < capacity_) ReadOnce(stream);
}

int64_t BufferedStreamCursor::Drain(Stream& stream) {
  int64_t drained = 0;
  while (!end_of_data_) {
    // Each read takes the whole window: what it held is dropped unread.
    base_offset_ += end_;
    start_ = 0;
    end_ = 0;
    ReadOnce(stream);
    drained += end_;
    start_ = end_;
  }
  return drained;
}

void BufferedStreamCursor::Dispose() noexcept {
  lease_.Return();
  data_ = nullptr;
  capacity_ = 0;
  start_ = 0;
  end_ = 0;
  pooled_ = false;
  end_of_data_ = true;
}

}  // namespace tabulo
