#include "core/io/byte_source.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "core/io/errors.h"
#include "core/io/source_stream.h"

namespace tabulo {

void ByteSource::CheckOffset(int64_t offset) {
  if (offset < 0) {
    throw ArgumentOutOfRangeError(
        "offset", "The offset must not be negative; got " + DecimalText(offset) + ".");
  }
}

void ByteSource::ReadExactly(int64_t offset, std::span<uint8_t> dest) {
  if (dest.empty()) return;
  size_t total = 0;
  while (total < dest.size()) {
    int64_t at;
    if (__builtin_add_overflow(offset, static_cast<int64_t>(total), &at)) {
      throw EndOfStreamError();
    }
    size_t n = ReadAt(at, dest.subspan(total));
    if (n == 0) throw EndOfStreamError();
    total += n;
  }
}

std::shared_ptr<ByteSource> ByteSource::TryCreate(const StreamPtr& stream, bool leave_open) {
  if (stream == nullptr) throw ArgumentNullError("stream");
  if (!leave_open && stream->Kind() == StreamKind::kSource) {
    // A SourceStream that gives back its source saves a locked stream layer
    // over a source that is already random-access.
    if (ByteSourcePtr owned = static_cast<SourceStream&>(*stream).TakeOwnedSource()) return owned;
  }
  StreamPtr owner = leave_open ? nullptr : stream;
  switch (stream->Kind()) {
    case StreamKind::kMemory: {
      // A writable memory stream may reallocate its buffer on the next write
      // and free the bytes under the view, so only read-only ones are read in
      // place; writable ones go through the locked stream source.
      auto& memory = static_cast<MemoryStream&>(*stream);
      if (memory.CanRead() && !memory.CanWrite()) {
        return std::make_shared<MemoryByteSource>(memory.Bytes(), memory.Owner(), std::move(owner));
      }
      break;
    }
    case StreamKind::kFile: {
      auto& file = static_cast<FileStream&>(*stream);
      if (file.CanSeek()) {
        return std::make_shared<FileByteSource>(file.Handle(), file.Length(), std::move(owner));
      }
      break;
    }
    default:
      break;
  }
  if (stream->CanSeek()) return std::make_shared<StreamByteSource>(stream, leave_open);
  return nullptr;
}

std::shared_ptr<ByteSource> ByteSource::FromStream(const StreamPtr& stream, bool leave_open) {
  if (ByteSourcePtr source = TryCreate(stream, leave_open)) return source;
  auto bytes = std::make_shared<std::vector<uint8_t>>();
  try {
    stream->CopyTo(*bytes);
  } catch (...) {
    if (!leave_open) stream->Dispose();
    throw;
  }
  if (!leave_open) stream->Dispose();
  bytes->shrink_to_fit();
  std::span<const uint8_t> view(bytes->data(), bytes->size());
  return std::make_shared<MemoryByteSource>(view, std::move(bytes));
}

MemoryByteSource::MemoryByteSource(std::span<const uint8_t> bytes,
                                   std::shared_ptr<const void> keep_alive, StreamPtr owner)
    : bytes_(bytes), keep_alive_(std::move(keep_alive)), owner_(std::move(owner)) {}

size_t MemoryByteSource::ReadAt(int64_t offset, std::span<uint8_t> dest) {
  CheckOffset(offset);
  if (offset >= Length() || dest.empty()) return 0;
  size_t n = std::min(dest.size(), bytes_.size() - static_cast<size_t>(offset));
  std::memcpy(dest.data(), bytes_.data() + offset, n);
  return n;
}

void MemoryByteSource::Dispose() {
  if (disposed_.exchange(true)) return;
  // The bytes stay readable: views handed out by TryGetMemory may outlive
  // the owner's disposal, and the storage is held by keep_alive_.
  if (owner_ != nullptr) owner_->Dispose();
}

std::shared_ptr<FileByteSource> FileByteSource::Open(std::string_view path) {
  auto stream = FileStream::Open(path);
  return std::make_shared<FileByteSource>(stream->Handle(), stream->Length(), stream);
}

FileByteSource::FileByteSource(FileHandlePtr handle, int64_t length, StreamPtr owner)
    : handle_(std::move(handle)), length_(length), owner_(std::move(owner)) {
  if (handle_ == nullptr) throw ArgumentNullError("handle");
  if (length_ < 0) throw ArgumentOutOfRangeError("length");
}

size_t FileByteSource::ReadAt(int64_t offset, std::span<uint8_t> dest) {
  CheckOffset(offset);
  if (offset >= length_ || dest.empty()) return 0;
  // The file may have grown since creation; the source's length is fixed.
  size_t want = static_cast<size_t>(std::min<int64_t>(
      static_cast<int64_t>(std::min<size_t>(dest.size(), INT64_MAX)), length_ - offset));
  return handle_->ReadAt(offset, dest.first(want));
}

void FileByteSource::Dispose() {
  if (disposed_.exchange(true)) return;
  // The handle stays referenced so a reader racing the disposal reads a valid
  // descriptor; the descriptor closes with the last reference.
  if (owner_ != nullptr) owner_->Dispose();
}

StreamByteSource::StreamByteSource(StreamPtr stream, bool leave_open)
    : stream_(std::move(stream)), length_(0), leave_open_(leave_open) {
  if (stream_ == nullptr) throw ArgumentNullError("stream");
  if (!stream_->CanSeek()) {
    throw ArgumentError("The stream must be seekable.", "stream");
  }
  length_ = stream_->Length();
}

size_t StreamByteSource::ReadAt(int64_t offset, std::span<uint8_t> dest) {
  CheckOffset(offset);
  if (offset >= length_ || dest.empty()) return 0;
  std::lock_guard<std::mutex> lock(mutex_);
  stream_->SetPosition(offset);
  return stream_->Read(dest);
}

void StreamByteSource::Dispose() {
  if (disposed_.exchange(true)) return;
  if (!leave_open_) stream_->Dispose();
}

}  // namespace tabulo
