// A read-only, forward-only stream of the bytes a raw DEFLATE stream
// decompresses to. It owns the decoder, a pooled input buffer and a pooled
// output window, refills the input from its inner stream in requests of up
// to 64 KiB (whole ones while the data lasts) and copies decoded bytes out of
// the window to its reader.
//
// Window layout: [0, 160 KiB) decoding area; then a 320-byte margin the
// decoder's word-wise copies may overrun; then 16 guard bytes that nothing
// may write. The window slides only once the reader has drained it, keeping
// the 32 KiB of history that matches may reach: 128 KiB decoded per slide
// of 32 KiB (with 64 KiB, the slides' copies took half a byte per byte
// decoded).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "core/io/array_pool.h"
#include "core/io/stream.h"
#include "core/zip/deflate_decoder.h"

namespace tabulo {

class InflateStream final : public Stream {
 public:
  static constexpr size_t kInputCapacity = 65536;
  // Room before a refill's 64 KiB for the unread bytes it keeps (the decoder
  // asks for input with under 1024 left), so that every refill can ask its
  // inner stream for a whole 64 KiB: a file stream reads a request that
  // large straight into the buffer instead of copying through its own.
  static constexpr size_t kKeptRoom = 4096;
  static constexpr size_t kInputBufferSize =
      kKeptRoom + kInputCapacity + InflateDecoder::kEndedInputMargin;
  static constexpr size_t kWindowArea = 0x28000;
  static constexpr size_t kHistory = 32768;
  static constexpr size_t kWindowMargin = 320;
  static constexpr size_t kGuardBytes = 16;
  static constexpr uint8_t kGuardValue = 0xA5;
  static constexpr size_t kWindowSize = kWindowArea + kWindowMargin + kGuardBytes;

  // Takes over `inner` (the compressed bytes): Dispose() disposes it too.
  // Throws ArgumentNullError for a null inner stream.
  explicit InflateStream(StreamPtr inner);
  ~InflateStream() override = default;

  bool CanRead() const override { return !disposed_; }
  bool CanSeek() const override { return false; }
  bool CanWrite() const override { return false; }

  // Fills `dest` unless the data ends first; 0 only for an empty destination
  // or at the end. Decoder failures (InvalidDataError) and inner-stream
  // failures pass through; after a decoder failure the stream refuses
  // further reads but still disposes normally.
  size_t Read(std::span<uint8_t> dest) override;

  // Returns both buffers and the decode table to the pool and disposes the
  // inner stream; idempotent.
  void Dispose() override;

 private:
  bool DecodeMore();
  void FillInput();

  StreamPtr inner_;
  InflateDecoder decoder_;
  PooledBytes input_;
  PooledBytes window_;
  size_t in_pos_ = 0;
  size_t in_end_ = 0;
  size_t write_ = 0;
  size_t read_ = 0;
  bool input_ended_ = false;
  bool finished_ = false;
  bool disposed_ = false;
};

}  // namespace tabulo
