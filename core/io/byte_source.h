// Random-access, read-only sources of bytes with positional reads that share
// no position. Readers pull every byte through one of these: file and memory
// sources are safe for any number of concurrent readers; a stream source
// serialises its seek-and-read pairs.
//
// Ownership: a source may own a stream (its "owner"), disposed when the
// source is. TryCreate and FromStream with leave_open false make the new
// source own the caller's stream.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>

#include "core/io/array_pool.h"
#include "core/io/file_stream.h"
#include "core/io/stream.h"

namespace tabulo {

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual int64_t Length() const = 0;
  // Copies up to dest.size() bytes from `offset`. Returns 0 only at or past
  // the end or for an empty destination; may return fewer bytes. Negative
  // offsets fail with ArgumentOutOfRangeError("offset").
  virtual size_t ReadAt(int64_t offset, std::span<uint8_t> dest) = 0;
  // Only memory sources expose their bytes. The view lives while the source
  // does (it holds the storage), also after Dispose.
  virtual bool TryGetMemory(std::span<const uint8_t>& out) {
    out = {};
    return false;
  }
  // Releases what the source owns; idempotent.
  virtual void Dispose() {}

  // Fills all of dest or fails with EndOfStreamError (bytes already copied
  // stay). An empty dest returns at once without checking the offset.
  void ReadExactly(int64_t offset, std::span<uint8_t> dest);

  // The cheapest source over a stream without copying, or null when the
  // stream can neither be exposed nor seeked. First match wins:
  //  - leave_open false and a SourceStream still owning its source: that
  //    source itself (the SourceStream keeps reading it but no longer
  //    disposes it);
  //  - a read-only MemoryStream: its bytes in place;
  //  - a seekable FileStream: positional reads on its descriptor (the
  //    stream's position is never moved);
  //  - any other seekable stream: a StreamByteSource.
  // With leave_open false the new source owns (and later disposes) the
  // stream; with leave_open true it never disposes it.
  static std::shared_ptr<ByteSource> TryCreate(const StreamPtr& stream, bool leave_open);
  // TryCreate, else a copy of the whole stream in memory. After a copy,
  // successful or not, the caller's stream is disposed unless leave_open.
  static std::shared_ptr<ByteSource> FromStream(const StreamPtr& stream, bool leave_open);

 protected:
  // Argument check shared by every ReadAt.
  static void CheckOffset(int64_t offset);
};

using ByteSourcePtr = std::shared_ptr<ByteSource>;

// A read-only view of bytes. `keep_alive` holds the storage; `owner` (may be
// null) is disposed with the source.
class MemoryByteSource final : public ByteSource {
 public:
  MemoryByteSource(std::span<const uint8_t> bytes, std::shared_ptr<const void> keep_alive,
                   StreamPtr owner = nullptr);

  int64_t Length() const override { return static_cast<int64_t>(bytes_.size()); }
  size_t ReadAt(int64_t offset, std::span<uint8_t> dest) override;
  bool TryGetMemory(std::span<const uint8_t>& out) override {
    out = bytes_;
    return true;
  }
  void Dispose() override;

 private:
  std::span<const uint8_t> bytes_;
  std::shared_ptr<const void> keep_alive_;
  StreamPtr owner_;
  std::atomic<bool> disposed_{false};
};

// Positional reads (pread, retried on EINTR) on a descriptor: no seek, no
// lock, no shared position, so any number of threads may read at once. The
// length is fixed at creation.
class FileByteSource final : public ByteSource {
 public:
  // Opens `path` read-only; the source owns the file.
  static std::shared_ptr<FileByteSource> Open(std::string_view path);

  // `owner` (may be null) is disposed with the source. The descriptor itself
  // stays open while `handle` is referenced, so disposing a left-open
  // caller's stream never closes it under the source.
  FileByteSource(FileHandlePtr handle, int64_t length, StreamPtr owner);

  int64_t Length() const override { return length_; }
  size_t ReadAt(int64_t offset, std::span<uint8_t> dest) override;
  void Dispose() override;

 private:
  FileHandlePtr handle_;
  int64_t length_;
  StreamPtr owner_;
  std::atomic<bool> disposed_{false};
};

// A seekable stream read under a mutex: each ReadAt is one seek and one read,
// and concurrent callers take turns. The length is read once at creation.
class StreamByteSource final : public ByteSource {
 public:
  StreamByteSource(StreamPtr stream, bool leave_open);

  int64_t Length() const override { return length_; }
  size_t ReadAt(int64_t offset, std::span<uint8_t> dest) override;
  // Disposes the stream unless leave_open.
  void Dispose() override;

 private:
  StreamPtr stream_;
  int64_t length_;
  bool leave_open_;
  std::mutex mutex_;
  std::atomic<bool> disposed_{false};
};

}  // namespace tabulo
