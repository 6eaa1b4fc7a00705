// A forward-only stream over a shared file handle from an absolute offset
// on, read with positional reads on the caller's own thread: any number of
// these read one file at once without sharing a file position. It does not
// own the descriptor's lifetime beyond its reference (Dispose drops that
// reference; the handle closes only with its last owner).
#pragma once

#include <cstdint>
#include <span>

#include "core/io/file_stream.h"
#include "core/io/stream.h"

namespace tabulo {

class RangedFileStream final : public Stream {
 public:
  // Null handle: ArgumentNullError("handle"); negative offset:
  // ArgumentOutOfRangeError("start").
  RangedFileStream(FileHandlePtr handle, int64_t offset);

  bool CanRead() const override { return handle_ != nullptr; }
  bool CanSeek() const override { return false; }
  // Length, Position, SetPosition, Seek, SetLength and Write throw
  // UnsupportedError (inherited); Flush does nothing.
  size_t Read(std::span<uint8_t> dest) override;
  void Dispose() override { handle_.reset(); }
  StreamKind Kind() const override { return StreamKind::kOther; }

  int64_t Offset() const noexcept { return offset_; }

 private:
  FileHandlePtr handle_;
  int64_t offset_;
};

}  // namespace tabulo
