// A growable, seekable output stream whose storage comes from malloc, so the
// exports that return bytes (tb_buffer, released with free) hand the block
// over instead of copying it. For output of tens of megabytes the copy and
// its fresh pages cost more than producing the bytes; realloc moves a large
// block by remapping its pages, so growth copies nothing either.
#pragma once

#include <cstdint>
#include <span>

#include "core/io/stream.h"
#include "tabulo/tabulo.h"

namespace tabulo::native {

class NativeBufferStream final : public Stream {
 public:
  // `reserve`: bytes to allocate up front when the output size is known.
  explicit NativeBufferStream(int64_t reserve = 0);
  ~NativeBufferStream() override;
  NativeBufferStream(const NativeBufferStream&) = delete;
  NativeBufferStream& operator=(const NativeBufferStream&) = delete;

  bool CanRead() const override { return !disposed_; }
  bool CanSeek() const override { return !disposed_; }
  bool CanWrite() const override { return !disposed_; }
  int64_t Length() override;
  int64_t Position() override;
  void SetPosition(int64_t value) override;
  int64_t Seek(int64_t offset, SeekOrigin origin) override;
  void SetLength(int64_t value) override;
  size_t Read(std::span<uint8_t> dest) override;
  void Write(std::span<const uint8_t> src) override;
  // Ends reading and writing; the bytes stay for TakeInto.
  void Dispose() override { disposed_ = true; }

  // Moves the bytes into *out (which the caller has set to {NULL, 0}); no
  // bytes leave it untouched. The stream is empty afterwards.
  void TakeInto(tb_buffer* out) noexcept;

 private:
  void CheckOpen() const;
  // Grows the block to at least `size` bytes; throws std::bad_alloc.
  void Reserve(size_t size);

  uint8_t* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
  int64_t position_ = 0;
  bool disposed_ = false;
};

}  // namespace tabulo::native
