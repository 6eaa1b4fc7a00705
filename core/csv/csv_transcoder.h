// Incremental UTF-16 / UTF-32 (either byte order) to UTF-8 conversion for CSV
// input.
//
// Our own decoder, not the platform's: reads may split a code unit or a
// surrogate pair anywhere, so the decoder keeps up to three bytes of an
// unfinished unit and a pending high surrogate between calls. A byte-order
// mark is decoded like any other character (U+FEFF, so EF BB BF reaches the
// row parser, which strips it when asked). Malformed input never fails: a
// lone surrogate, a UTF-32 value above U+10FFFF or in the surrogate range,
// and an unfinished unit at the end each become U+FFFD (EF BF BD).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/csv/csv_options.h"
#include "core/io/array_pool.h"
#include "core/io/stream.h"

namespace tabulo {

// False for none and UTF-8; true for every encoding the reader converts.
inline bool NeedsTranscoding(const std::optional<TextEncoding>& encoding) {
  return encoding.has_value() && CodePage(*encoding) != 65001;
}

class Utf8Transcoder {
 public:
  explicit Utf8Transcoder(TextEncoding encoding);

  // The most bytes Decode can write for `in_bytes` input bytes (with whatever
  // is carried from earlier calls), and Finish at most kMaxFinishBytes.
  static constexpr size_t MaxOutput(size_t in_bytes) { return 2 * in_bytes + 8; }
  static constexpr size_t kMaxFinishBytes = 6;

  // Converts `in`; `out` must have room for MaxOutput(in.size()) bytes.
  // Returns the bytes written. Bytes of an unfinished unit are carried.
  size_t Decode(std::span<const uint8_t> in, uint8_t* out);
  // End of input: a carried partial unit or high surrogate becomes U+FFFD.
  size_t Finish(uint8_t* out);

 private:
  uint8_t* EmitUnit(uint32_t unit, uint8_t* out);
  uint32_t LoadUnit(const uint8_t* p) const;

  TextEncoding encoding_;
  uint8_t unit_size_;
  uint8_t carry_[4] = {};
  uint8_t carry_len_ = 0;
  uint32_t high_surrogate_ = 0;  // 0 when none is pending
};

// A readable, non-seekable stream of the UTF-8 form of `inner`'s text.
// Disposing it disposes `inner` unless leave_open.
class TranscodingStream final : public Stream {
 public:
  static constexpr size_t kInputChunk = 65536;

  TranscodingStream(StreamPtr inner, TextEncoding encoding, bool leave_open);

  bool CanRead() const override { return !disposed_; }
  bool CanSeek() const override { return false; }
  size_t Read(std::span<uint8_t> dest) override;
  void Dispose() override;

 private:
  StreamPtr inner_;
  Utf8Transcoder decoder_;
  bool leave_open_;
  bool disposed_ = false;
  bool inner_done_ = false;
  PooledBytes input_;
  PooledBytes output_;
  size_t out_start_ = 0;
  size_t out_end_ = 0;
};

// The whole block converted at once (the memory form of the reader).
std::vector<uint8_t> TranscodeToUtf8(std::span<const uint8_t> bytes, TextEncoding encoding);

}  // namespace tabulo
