// A read-only stream over an operating-system file descriptor.
//
// The descriptor lives in a shared FileHandle: the stream holds one reference
// and every FileByteSource taken from it holds another, so the descriptor is
// closed only when the last of them lets go. That matters because a
// descriptor number closed under a live source would be reused by the next
// open() in the process, and the source would then silently read some other
// file. The stream keeps its own position and reads with pread(2), so
// positional readers of the same handle never disturb it (and it never
// disturbs them). Input files are never mapped: a file truncated while mapped
// kills the host with SIGBUS.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "core/io/stream.h"

namespace tabulo {

// Owns one descriptor; closes it on destruction.
class FileHandle {
 public:
  explicit FileHandle(int fd) noexcept : fd_(fd) {}
  ~FileHandle();
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;

  int Fd() const noexcept { return fd_; }
  // Gives up the descriptor without closing it (the handle then holds none).
  int Release() noexcept {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Current size of the file (fstat). Throws IoError.
  int64_t Size() const;
  // One positional read, retried on EINTR; returns the count the system
  // gave (0 at the end). Throws IoError. Safe from any number of threads.
  size_t ReadAt(int64_t offset, std::span<uint8_t> dest) const;

 private:
  int fd_;
};

using FileHandlePtr = std::shared_ptr<const FileHandle>;

class FileStream final : public Stream {
 public:
  // Opens `path` read-only (O_CLOEXEC). The path bytes go to open(2)
  // unchanged; a path holding a NUL byte fails with ArgumentError("path").
  // Missing files, directories and other open failures raise IoError naming
  // the path.
  static std::shared_ptr<FileStream> Open(std::string_view path);
  // Takes ownership of an open descriptor (closed when the last reference to
  // it goes). Reading starts at the descriptor's current offset when it can
  // seek, else at its stream position.
  static std::shared_ptr<FileStream> Adopt(int fd);

  explicit FileStream(FileHandlePtr handle);

  bool CanRead() const override { return handle_ != nullptr; }
  bool CanSeek() const override { return handle_ != nullptr && seekable_; }
  int64_t Length() override;
  int64_t Position() override;
  void SetPosition(int64_t value) override;
  int64_t Seek(int64_t offset, SeekOrigin origin) override;
  size_t Read(std::span<uint8_t> dest) override;
  void Dispose() override { handle_.reset(); }
  StreamKind Kind() const override { return StreamKind::kFile; }

  // The descriptor for positional reads. The stream has no write buffer, so
  // there is nothing to flush before handing it out. Null once disposed.
  const FileHandlePtr& Handle() const noexcept { return handle_; }

 private:
  void CheckOpen() const;
  void CheckSeekable() const;

  FileHandlePtr handle_;
  bool seekable_ = false;
  int64_t position_ = 0;
};

// A write-only stream over a file created or truncated for it, or over an
// already-open descriptor it adopts. Writes gather in a 4096-byte buffer and
// reach the file with pwrite(2) at the stream's own position (write(2) for a
// descriptor that cannot seek), so the descriptor's offset is never relied
// on. Seeking flushes first, which lets the ZIP writer patch a header it
// wrote earlier. Close() writes what is buffered and releases the handle;
// it reports the last write's failure, and a second call does nothing.
// Dispose() is Close(). A stream destroyed without Close() still writes its
// buffer, quietly: what the caller wrote is not dropped.
class FileWriteStream final : public Stream {
 public:
  static constexpr size_t kBufferBytes = 4096;

  // Creates or truncates `path` (O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC,
  // mode 0666 before the umask). The path bytes go to open(2) unchanged; a
  // path holding a NUL byte fails with ArgumentError("path") and creates
  // nothing. Open failures raise IoError naming the path.
  static std::shared_ptr<FileWriteStream> Create(std::string_view path);

  // Writes through `handle`, from the descriptor's current offset when it
  // can seek. The handle stays shared: the descriptor closes when its last
  // holder lets go.
  explicit FileWriteStream(FileHandlePtr handle);
  ~FileWriteStream() override;
  FileWriteStream(const FileWriteStream&) = delete;
  FileWriteStream& operator=(const FileWriteStream&) = delete;

  bool CanRead() const override { return false; }
  bool CanSeek() const override { return handle_ != nullptr && seekable_; }
  bool CanWrite() const override { return handle_ != nullptr; }
  int64_t Length() override;
  int64_t Position() override;
  void SetPosition(int64_t value) override;
  int64_t Seek(int64_t offset, SeekOrigin origin) override;
  size_t Read(std::span<uint8_t> dest) override;
  void Write(std::span<const uint8_t> src) override;
  void Flush() override;
  void Dispose() override { Close(); }
  StreamKind Kind() const override { return StreamKind::kFile; }

  void Close();
  bool Closed() const noexcept { return handle_ == nullptr; }

 private:
  void CheckOpen() const;
  void CheckSeekable() const;
  void WriteOut(const uint8_t* data, size_t size);

  FileHandlePtr handle_;
  bool seekable_ = false;
  int64_t position_ = 0;  // where the buffer's first byte goes
  size_t used_ = 0;
  uint8_t buffer_[kBufferBytes];
};

}  // namespace tabulo
