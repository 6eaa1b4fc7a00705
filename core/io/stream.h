// The engine's stream abstraction: a sequence of bytes with optional seeking
// and writing. Streams are shared through std::shared_ptr; "disposing" a
// stream (Dispose) releases what it holds and is idempotent, while the object
// itself lives as long as a reference does. Whoever "leaves a stream open"
// simply never calls Dispose on it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace tabulo {

enum class SeekOrigin : int32_t { kBegin = 0, kCurrent = 1, kEnd = 2 };

// How a stream refuses a seek to before its first byte: most report an I/O
// failure, the decrypted package stream an argument failure for "offset",
// and a source stream hands the target to SetPosition, which refuses it.
enum class SeekRefusal : uint8_t { kIoFailure, kArgumentFailure, kLeftToCaller };

[[noreturn]] void ThrowBadSeekOrigin(SeekOrigin origin);
[[noreturn]] void ThrowSeekOverflow(int64_t offset);
[[noreturn]] void ThrowSeekBeforeBeginning(SeekRefusal refusal);

// The position a Seek asks for: the origin's base plus offset, never
// negative unless the refusal is left to the caller. `length` is called only for a seek from the end, since some
// streams pay to learn it (a file's size, a flush). Another origin and a
// target past the largest position are argument failures.
template <typename LengthFn>
int64_t SeekTarget(int64_t offset, SeekOrigin origin, int64_t position, LengthFn&& length,
                   SeekRefusal refusal = SeekRefusal::kIoFailure) {
  int64_t base = 0;
  switch (origin) {
    case SeekOrigin::kBegin: break;
    case SeekOrigin::kCurrent: base = position; break;
    case SeekOrigin::kEnd: base = length(); break;
    default: ThrowBadSeekOrigin(origin);
  }
  int64_t target = 0;
  // The base is never negative, so only a seek forwards can overflow.
  if (__builtin_add_overflow(base, offset, &target)) ThrowSeekOverflow(offset);
  if (target < 0 && refusal != SeekRefusal::kLeftToCaller) ThrowSeekBeforeBeginning(refusal);
  return target;
}

// What kind of stream this is, for the zero-copy choices of byte sources.
enum class StreamKind : uint8_t { kOther, kMemory, kFile, kSource };

class Stream {
 public:
  virtual ~Stream() = default;

  virtual bool CanRead() const = 0;
  virtual bool CanSeek() const = 0;
  virtual bool CanWrite() const { return false; }

  // Unsupported operations throw UnsupportedError.
  virtual int64_t Length();
  virtual int64_t Position();
  virtual void SetPosition(int64_t value);
  virtual int64_t Seek(int64_t offset, SeekOrigin origin);
  virtual void SetLength(int64_t value);

  // Reads up to dest.size() bytes; returns 0 only at the end (or for an empty
  // destination). A positive result may be short.
  virtual size_t Read(std::span<uint8_t> dest) = 0;
  virtual void Write(std::span<const uint8_t> src);
  virtual void Flush() {}
  // Releases resources; idempotent. After it, reads may fail.
  virtual void Dispose() {}

  virtual StreamKind Kind() const { return StreamKind::kOther; }

  // Reads until dest is full or the stream ends; returns the count.
  size_t ReadAtMost(std::span<uint8_t> dest);
  // Copies the rest of the stream into `out` (appending).
  void CopyTo(std::vector<uint8_t>& out);
};

using StreamPtr = std::shared_ptr<Stream>;

// A seekable in-memory stream over either its own growable buffer (writable)
// or a caller-kept read-only view. Its bytes can be exposed without a copy.
class MemoryStream final : public Stream {
 public:
  MemoryStream() = default;  // empty, writable, growable
  explicit MemoryStream(std::vector<uint8_t> bytes, bool writable = false);
  // Read-only view; `keep_alive` (may be null) owns the bytes.
  MemoryStream(std::span<const uint8_t> view, std::shared_ptr<const void> keep_alive);

  bool CanRead() const override { return !disposed_; }
  bool CanSeek() const override { return !disposed_; }
  bool CanWrite() const override { return writable_ && !disposed_; }
  int64_t Length() override;
  int64_t Position() override;
  void SetPosition(int64_t value) override;
  int64_t Seek(int64_t offset, SeekOrigin origin) override;
  void SetLength(int64_t value) override;
  size_t Read(std::span<uint8_t> dest) override;
  void Write(std::span<const uint8_t> src) override;
  void Dispose() override { disposed_ = true; }
  StreamKind Kind() const override { return StreamKind::kMemory; }

  // The whole content (valid while the stream lives and is not written).
  std::span<const uint8_t> Bytes() const;
  // Shares ownership of the bytes (the owned vector or the view's owner).
  std::shared_ptr<const void> Owner() const;
  // Moves the owned bytes out (writable streams).
  std::vector<uint8_t> TakeBytes();

 private:
  void CheckOpen() const;
  std::shared_ptr<std::vector<uint8_t>> owned_ = std::make_shared<std::vector<uint8_t>>();
  std::span<const uint8_t> view_;
  std::shared_ptr<const void> keep_alive_;
  bool use_view_ = false;
  bool writable_ = true;
  bool disposed_ = false;
  int64_t position_ = 0;
};

}  // namespace tabulo
