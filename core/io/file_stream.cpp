/*
 * Reads and writes files through POSIX descriptors held by shared handles, turning failed system
 * calls into IoError. Both streams decide at construction whether the descriptor is a seekable
 * regular file; if so they keep their own position and use pread or pwrite, otherwise they call
 * read or write in order. The writer also gathers small writes in a buffer, so its logical
 * position is position_ plus used_, and whatever moves position_ elsewhere has to flush first.
 * Once the handle is dropped, the open checks make further reads, writes and seeks throw.
 */
#include "core/io/file_stream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <limits>
#include <string>
#include <system_error>

#include "core/io/errors.h"

namespace tabulo {

namespace {

std::string ErrnoText(int err) { return std::generic_category().message(err); }

// read(2)/pread(2) never transfer more than this in one call on Linux; asking
// for less keeps the result inside ssize_t on every platform.
constexpr size_t kMaxIo = 0x7ffff000;

}  // namespace

FileHandle::~FileHandle() {
  if (fd_ >= 0) {
    // EINTR on close must not be retried on Linux: the descriptor is already
    // gone and the number may belong to another thread's file by now.
    ::close(fd_);
  }
}

int64_t FileHandle::Size() const {
  struct stat st;
  if (::fstat(fd_, &st) != 0) {
    // Copied at once, because building the message may allocate and overwrite errno.
    int err = errno;
    throw IoError("Could not query the size of the file: " + ErrnoText(err) + ".");
  }
  return static_cast<int64_t>(st.st_size);
}

// A short count is a normal result, so callers that need all of dest must call again with an
// advanced offset; only EINTR is retried here. The descriptor's own offset does not move.
size_t FileHandle::ReadAt(int64_t offset, std::span<uint8_t> dest) const {
  size_t want = std::min(dest.size(), kMaxIo);
  for (;;) {
    ssize_t n = ::pread(fd_, dest.data(), want, static_cast<off_t>(offset));
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    int err = errno;
    throw IoError("Could not read the file at offset " + DecimalText(offset) + ": " +
                  ErrnoText(err) + ".");
  }
}

std::shared_ptr<FileStream> FileStream::Open(std::string_view path) {
  std::string c_path(path);
  // open(2) stops at the first NUL, so a path of "a", NUL, "b" would otherwise open the file "a".
  if (c_path.find('\0') != std::string::npos) {
    throw ArgumentError("The path contains a NUL byte.", "path");
  }
  int fd;
  do {
    fd = ::open(c_path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    int err = errno;
    throw IoError("Could not open the file '" + c_path + "': " + ErrnoText(err) + ".");
  }
  // The handle owns the descriptor from here on, so both throws below close it on the way out.
  auto handle = std::make_shared<const FileHandle>(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    throw IoError("Could not query the file '" + c_path + "': " + ErrnoText(err) + ".");
  }
  // open(2) with O_RDONLY succeeds on a directory, so this case has to be caught after the open.
  if (S_ISDIR(st.st_mode)) {
    throw IoError("Could not open the file '" + c_path + "': it is a directory.");
  }
  return std::make_shared<FileStream>(std::move(handle));
}

std::shared_ptr<FileStream> FileStream::Adopt(int fd) {
  if (fd < 0) throw ArgumentOutOfRangeError("fd");
  return std::make_shared<FileStream>(std::make_shared<const FileHandle>(fd));
}

FileStream::FileStream(FileHandlePtr handle) : handle_(std::move(handle)) {
  if (handle_ == nullptr) throw ArgumentNullError("handle");
  // Pipes, sockets and terminals cannot seek; they are read in order with
  // read(2) and their sources are made by copying.
  off_t at = ::lseek(handle_->Fd(), 0, SEEK_CUR);
  struct stat st;
  // A successful lseek is not enough: anything other than a regular file is also treated as a
  // sequential stream, with position_ left at 0.
  seekable_ = at >= 0 && ::fstat(handle_->Fd(), &st) == 0 && S_ISREG(st.st_mode);
  position_ = seekable_ ? static_cast<int64_t>(at) : 0;
}

void FileStream::CheckOpen() const {
  if (handle_ == nullptr) throw ObjectDisposedError("FileStream");
}

void FileStream::CheckSeekable() const {
  CheckOpen();
  if (!seekable_) throw UnsupportedError("The stream does not support seeking.");
}

int64_t FileStream::Length() {
  CheckSeekable();
  return handle_->Size();
}

int64_t FileStream::Position() {
  CheckSeekable();
  return position_;
}

// The value is not compared with the file's length; reading from a position past the end returns
// 0.
void FileStream::SetPosition(int64_t value) {
  CheckSeekable();
  if (value < 0) throw ArgumentOutOfRangeError("value");
  position_ = value;
}

int64_t FileStream::Seek(int64_t offset, SeekOrigin origin) {
  CheckSeekable();
  position_ = SeekTarget(offset, origin, position_, [&] { return handle_->Size(); });
  return position_;
}

size_t FileStream::Read(std::span<uint8_t> dest) {
  CheckOpen();
  if (dest.empty()) return 0;
  if (seekable_) {
    size_t n = handle_->ReadAt(position_, dest);
    // Advances by what was actually read, so a short read resumes at the right byte and a throwing
    // read leaves the position unchanged.
    position_ += static_cast<int64_t>(n);
    return n;
  }
  size_t want = std::min(dest.size(), kMaxIo);
  for (;;) {
    ssize_t n = ::read(handle_->Fd(), dest.data(), want);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    int err = errno;
    throw IoError("Could not read the file: " + ErrnoText(err) + ".");
  }
}

std::shared_ptr<FileWriteStream> FileWriteStream::Create(std::string_view path) {
  std::string c_path(path);
  if (c_path.find('\0') != std::string::npos) {
    throw ArgumentError("The path contains a NUL byte.", "path");
  }
  int fd;
  do {
    fd = ::open(c_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    int err = errno;
    throw IoError("Could not create the file '" + c_path + "': " + ErrnoText(err) + ".");
  }
  return std::make_shared<FileWriteStream>(std::make_shared<const FileHandle>(fd));
}

FileWriteStream::FileWriteStream(FileHandlePtr handle) : handle_(std::move(handle)) {
  if (handle_ == nullptr) throw ArgumentNullError("handle");
  off_t at = ::lseek(handle_->Fd(), 0, SEEK_CUR);
  struct stat st;
  seekable_ = at >= 0 && ::fstat(handle_->Fd(), &st) == 0 && S_ISREG(st.st_mode);
  position_ = seekable_ ? static_cast<int64_t>(at) : 0;
}

FileWriteStream::~FileWriteStream() {
  // A closed stream has nothing to write, and Flush would throw on it.
  if (handle_ == nullptr) return;
  try {
    Flush();
  } catch (...) {
  }
}

void FileWriteStream::CheckOpen() const {
  if (handle_ == nullptr) throw ObjectDisposedError("FileWriteStream");
}

void FileWriteStream::CheckSeekable() const {
  CheckOpen();
  if (!seekable_) throw UnsupportedError("The stream does not support seeking.");
}

// Repeats until the system has taken all the bytes, since one call may accept only some: if 4096
// are asked for and 1000 accepted, the next turn writes the other 3096 at position_ + 1000. When a
// later turn fails, position_ stands just after the bytes already accepted.
void FileWriteStream::WriteOut(const uint8_t* data, size_t size) {
  while (size > 0) {
    const size_t want = std::min(size, kMaxIo);
    ssize_t n = seekable_ ? ::pwrite(handle_->Fd(), data, want, static_cast<off_t>(position_))
                          : ::write(handle_->Fd(), data, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      throw IoError("Could not write the file at offset " + DecimalText(position_) + ": " +
                    ErrnoText(err) + ".");
    }
    // Without this a call that accepts nothing would repeat for ever, since size would not shrink.
    if (n == 0) throw IoError("Could not write the file: the system accepted no bytes.");
    data += n;
    size -= static_cast<size_t>(n);
    position_ += n;
  }
}

void FileWriteStream::Flush() {
  CheckOpen();
  if (used_ == 0) return;
  // The buffer is emptied before the write so that a failing write is not
  // repeated by a later flush or by the destructor.
  const size_t n = used_;
  used_ = 0;
  WriteOut(buffer_, n);
}

void FileWriteStream::Write(std::span<const uint8_t> src) {
  CheckOpen();
  // used_ never exceeds kBufferBytes, so the subtraction cannot wrap. With 4000 bytes buffered, 96
  // more still fit and leave the buffer full until a later call flushes it; 97 do not fit and
  // flush it first.
  if (src.size() <= kBufferBytes - used_) {
    if (!src.empty()) std::memcpy(buffer_ + used_, src.data(), src.size());
    used_ += src.size();
    return;
  }
  Flush();
  // The buffer is empty by now, so a large block goes straight to the file without a copy and
  // still lands after the earlier bytes.
  if (src.size() >= kBufferBytes) {
    WriteOut(src.data(), src.size());
  } else {
    std::memcpy(buffer_, src.data(), src.size());
    used_ = src.size();
  }
}

int64_t FileWriteStream::Length() {
  CheckSeekable();
  // Buffered bytes may reach past the end the system knows of: with 10000 bytes on disk, position_
  // 10000 and 50 buffered, the length is 10050. When patching earlier in the file, the size on
  // disk wins.
  return std::max(handle_->Size(), position_ + static_cast<int64_t>(used_));
}

int64_t FileWriteStream::Position() {
  CheckSeekable();
  return position_ + static_cast<int64_t>(used_);
}

void FileWriteStream::SetPosition(int64_t value) {
  CheckSeekable();
  if (value < 0) throw ArgumentOutOfRangeError("value");
  // Must come before position_ changes, because the buffered bytes belong at the old position. If
  // it throws, the new position is not set.
  Flush();
  position_ = value;
}

int64_t FileWriteStream::Seek(int64_t offset, SeekOrigin origin) {
  CheckSeekable();
  // Position() and Length() count the buffered bytes, so relative seeks start from what the caller
  // has written: position_ 100 with 50 buffered counts from 150. The target stays right after the
  // flush, which only moves those 50 bytes into position_.
  const int64_t target = SeekTarget(offset, origin, Position(), [&] { return Length(); });
  Flush();
  position_ = target;
  return target;
}

size_t FileWriteStream::Read(std::span<uint8_t>) {
  throw UnsupportedError("The stream does not support reading.");
}

void FileWriteStream::Close() {
  if (handle_ == nullptr) return;
  // The handle goes whether or not the last write succeeds.
  struct Release {
    FileWriteStream* self;
    ~Release() { self->handle_.reset(); }
  } release{this};
  // Runs while the handle is still set, as Flush requires; release drops it afterwards, on a
  // normal return and on a throw alike.
  Flush();
}


}  // namespace tabulo
