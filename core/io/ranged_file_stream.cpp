/*
 * Reads a shared file handle from its own offset, which advances by what each positional read
 * returned.
 */
#include "core/io/ranged_file_stream.h"

#include "core/io/errors.h"

namespace tabulo {

RangedFileStream::RangedFileStream(FileHandlePtr handle, int64_t offset)
    : handle_(std::move(handle)), offset_(offset) {
  if (handle_ == nullptr) throw ArgumentNullError("handle");
  if (offset < 0) {
    throw ArgumentOutOfRangeError(
        "start", "The start offset must not be negative; got " + DecimalText(offset) + ".");
  }
}

size_t RangedFileStream::Read(std::span<uint8_t> dest) {
  if (handle_ == nullptr) throw ObjectDisposedError("RangedFileStream");
  if (dest.empty()) return 0;
  const size_t n = handle_->ReadAt(offset_, dest);
  // A short read moves the offset by the bytes delivered only, so the next call continues without
  // a gap.
  offset_ += static_cast<int64_t>(n);
  return n;
}

}  // namespace tabulo
