/*
 * Supplies the defaults of the stream base class, the failures shared by seeking code, and the
 * in-memory stream. The base class refuses optional operations and builds its bulk helpers on the
 * virtual Read alone. The in-memory stream works either on a vector it owns or on a view of
 * foreign bytes; reads go through Bytes() to cover both, while writes reach the vector directly
 * and so must first pass the CanWrite check.
 */
#include "core/io/stream.h"

#include <algorithm>
#include <cstring>

#include "core/io/errors.h"

namespace tabulo {

void ThrowBadSeekOrigin(SeekOrigin origin) {
  throw ArgumentOutOfRangeError("origin", "The seek origin is not one of Begin, Current or End; got " +
                                              DecimalText(static_cast<int32_t>(origin)) + ".");
}

void ThrowSeekOverflow(int64_t offset) {
  throw ArgumentOutOfRangeError("offset", "The seek offset overflows the position; got " + DecimalText(offset) + ".");
}

// SeekTarget does not call this for kLeftToCaller, so anything but kArgumentFailure becomes an
// IoError.
void ThrowSeekBeforeBeginning(SeekRefusal refusal) {
  constexpr const char* kMessage = "An attempt was made to move the position before the beginning of the stream.";
  if (refusal == SeekRefusal::kArgumentFailure) throw ArgumentOutOfRangeError("offset", kMessage);
  throw IoError(kMessage);
}

int64_t Stream::Length() { throw UnsupportedError("The stream does not support seeking."); }
int64_t Stream::Position() { throw UnsupportedError("The stream does not support seeking."); }
void Stream::SetPosition(int64_t) { throw UnsupportedError("The stream does not support seeking."); }
int64_t Stream::Seek(int64_t, SeekOrigin) {
  throw UnsupportedError("The stream does not support seeking.");
}
void Stream::SetLength(int64_t) {
  throw UnsupportedError("The stream does not support setting its length.");
}
void Stream::Write(std::span<const uint8_t>) {
  throw UnsupportedError("The stream does not support writing.");
}

size_t Stream::ReadAtMost(std::span<uint8_t> dest) {
  size_t total = 0;
  // A positive result may be short, so only 0 ends the loop early. For 10 bytes wanted and reads
  // of 4, 4 and 0, the result is 8.
  while (total < dest.size()) {
    size_t n = Read(dest.subspan(total));
    if (n == 0) break;
    total += n;
  }
  return total;
}

void Stream::CopyTo(std::vector<uint8_t>& out) {
  uint8_t buf[81920];
  for (;;) {
    size_t n = Read(buf);
    if (n == 0) break;
    out.insert(out.end(), buf, buf + n);
  }
}

MemoryStream::MemoryStream(std::vector<uint8_t> bytes, bool writable)
    : owned_(std::make_shared<std::vector<uint8_t>>(std::move(bytes))), writable_(writable) {}

// owned_ is null in this mode. writable_ stays false with it, which keeps SetLength and Write from
// dereferencing the null pointer.
MemoryStream::MemoryStream(std::span<const uint8_t> view, std::shared_ptr<const void> keep_alive)
    : owned_(nullptr), view_(view), keep_alive_(std::move(keep_alive)), use_view_(true),
      writable_(false) {}

void MemoryStream::CheckOpen() const {
  if (disposed_) throw ObjectDisposedError("MemoryStream");
}

std::span<const uint8_t> MemoryStream::Bytes() const {
  if (use_view_) return view_;
  return {owned_->data(), owned_->size()};
}

std::shared_ptr<const void> MemoryStream::Owner() const {
  if (use_view_) return keep_alive_;
  return owned_;
}

// A view is copied, since its bytes belong to someone else; an owned vector is moved out and the
// stream continues empty from position 0.
std::vector<uint8_t> MemoryStream::TakeBytes() {
  if (use_view_) return std::vector<uint8_t>(view_.begin(), view_.end());
  std::vector<uint8_t> out = std::move(*owned_);
  // A moved-from vector has an unspecified content, so it is cleared to make the length 0 for
  // certain.
  owned_->clear();
  position_ = 0;
  return out;
}

int64_t MemoryStream::Length() {
  CheckOpen();
  return static_cast<int64_t>(Bytes().size());
}

int64_t MemoryStream::Position() {
  CheckOpen();
  return position_;
}

void MemoryStream::SetPosition(int64_t value) {
  CheckOpen();
  if (value < 0) throw ArgumentOutOfRangeError("value");
  position_ = value;
}

int64_t MemoryStream::Seek(int64_t offset, SeekOrigin origin) {
  CheckOpen();
  // SeekTarget throws before the assignment, so a refused seek keeps the old position. A target
  // past the end is accepted.
  position_ = SeekTarget(offset, origin, position_, [&] { return static_cast<int64_t>(Bytes().size()); });
  return position_;
}

void MemoryStream::SetLength(int64_t value) {
  CheckOpen();
  if (!CanWrite()) throw UnsupportedError("The stream does not support writing.");
  if (value < 0) throw ArgumentOutOfRangeError("value");
  owned_->resize(static_cast<size_t>(value));
  // Shrinking pulls a position beyond the new end back to it: from 10, a length of 4 gives 4,
  // while a length of 20 leaves 10.
  position_ = std::min(position_, value);
}

size_t MemoryStream::Read(std::span<uint8_t> dest) {
  CheckOpen();
  auto bytes = Bytes();
  // The position may lie past the end; returning here also keeps the unsigned subtraction below
  // from wrapping.
  if (position_ >= static_cast<int64_t>(bytes.size()) || dest.empty()) return 0;
  size_t n = std::min(dest.size(), bytes.size() - static_cast<size_t>(position_));
  std::memcpy(dest.data(), bytes.data() + position_, n);
  position_ += static_cast<int64_t>(n);
  return n;
}

void MemoryStream::Write(std::span<const uint8_t> src) {
  CheckOpen();
  if (!CanWrite()) throw UnsupportedError("The stream does not support writing.");
  if (src.empty()) return;
  size_t end = static_cast<size_t>(position_) + src.size();
  // Grows only when the write passes the end, and resize zero-fills any gap: 3 bytes written at
  // position 10 of a 4-byte stream give 13 bytes, with 4 to 9 zero. An overwrite inside the
  // content keeps the length.
  if (end > owned_->size()) owned_->resize(end);
  std::memcpy(owned_->data() + position_, src.data(), src.size());
  position_ = static_cast<int64_t>(end);
}

}  // namespace tabulo
