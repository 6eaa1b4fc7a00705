/*
 * Adapts byte sources, which are read at explicit offsets, to streams that keep a position. One
 * adapter covers a whole source, can seek, and settles ownership through a single atomic flag; the
 * other walks a bounded window forwards, serving small reads from a pooled buffer that it refills
 * when drained.
 */
#include "core/io/source_stream.h"

#include <algorithm>
#include <cstring>

#include "core/io/errors.h"

namespace tabulo {

SourceStream::SourceStream(ByteSourcePtr source) : source_(std::move(source)) {
  if (source_ == nullptr) throw ArgumentNullError("source");
}

void SourceStream::SetPosition(int64_t value) {
  if (value < 0) {
    throw ArgumentOutOfRangeError(
        "value", "The position must not be negative; got " + DecimalText(value) + ".");
  }
  position_ = value;
}

int64_t SourceStream::Seek(int64_t offset, SeekOrigin origin) {
  // The target may come back negative here; SetPosition then throws before position_ changes, so a
  // refused seek leaves the stream where it was.
  const int64_t target =
      SeekTarget(offset, origin, position_, [&] { return source_->Length(); }, SeekRefusal::kLeftToCaller);
  SetPosition(target);
  return target;
}

size_t SourceStream::Read(std::span<uint8_t> dest) {
  size_t n = source_->ReadAt(position_, dest);
  position_ += static_cast<int64_t>(n);
  return n;
}

void SourceStream::SetLength(int64_t) {
  throw UnsupportedError("The stream does not support setting its length.");
}

void SourceStream::Write(std::span<const uint8_t>) {
  throw UnsupportedError("The stream does not support writing.");
}

void SourceStream::Dispose() {
  // Goes through the same exchange as a take, so a repeated call, or one after a take, gets null
  // and leaves the source alone.
  if (ByteSourcePtr owned = TakeOwnedSource()) owned->Dispose();
}

ByteSourcePtr SourceStream::TakeOwnedSource() noexcept {
  if (owns_source_.exchange(false, std::memory_order_acq_rel)) return source_;
  return nullptr;
}

ByteSourceStream::ByteSourceStream(ByteSourcePtr source, int64_t start, int64_t length,
                                   bool buffered)
    : source_(std::move(source)), end_(0), position_(start), buffered_(buffered) {
  if (source_ == nullptr) throw ArgumentNullError("source");
  if (start < 0) {
    throw ArgumentOutOfRangeError(
        "start", "The window start must not be negative; got " + DecimalText(start) + ".");
  }
  if (length < 0) {
    throw ArgumentOutOfRangeError(
        "length", "The window length must not be negative; got " + DecimalText(length) + ".");
  }
  // Checked once here so that end_ - position_ in Read needs no overflow check of its own.
  if (__builtin_add_overflow(start, length, &end_)) {
    throw ArgumentOutOfRangeError(
        "length", "The window end overflows a 64-bit offset; got length " + DecimalText(length) +
                      ".");
  }
}

size_t ByteSourceStream::Read(std::span<uint8_t> dest) {
  if (disposed_.load(std::memory_order_relaxed)) throw ObjectDisposedError("ByteSourceStream");
  if (dest.empty()) return 0;
  // The source is touched only when the buffer is drained, so a large request first gets the
  // buffered rest as a short read and bytes stay in order.
  if (read_index_ >= fill_count_) {
    int64_t remaining = end_ - position_;
    if (remaining <= 0) return 0;
    if (!buffered_ || dest.size() >= kReadAheadSize) {
      size_t want = static_cast<size_t>(std::min<uint64_t>(dest.size(), static_cast<uint64_t>(remaining)));
      size_t n = source_->ReadAt(position_, dest.first(want));
      position_ += static_cast<int64_t>(n);
      return n;
    }
    if (buffer_.empty()) buffer_ = PooledBytes(kReadAheadSize);
    size_t want = static_cast<size_t>(std::min<int64_t>(remaining, kReadAheadSize));
    size_t n = source_->ReadAt(position_, buffer_.span().first(want));
    // Set only after ReadAt has returned: if it throws, the buffer still counts as drained and the
    // next call retries at the same offset.
    read_index_ = 0;
    fill_count_ = static_cast<uint32_t>(n);
    // position_ is the next offset to fetch, ahead of what the caller has seen. With start 100 and
    // length 70000, the first fill moves it to 65636 and the second asks for the remaining 4464
    // bytes.
    position_ += static_cast<int64_t>(n);
    if (n == 0) return 0;
  }
  size_t k = std::min<size_t>(fill_count_ - read_index_, dest.size());
  std::memcpy(dest.data(), buffer_.data() + read_index_, k);
  read_index_ += static_cast<uint32_t>(k);
  return k;
}

void ByteSourceStream::Dispose() {
  if (disposed_.exchange(true, std::memory_order_acq_rel)) return;
  buffer_.Return();
  read_index_ = fill_count_ = 0;
}

}  // namespace tabulo
