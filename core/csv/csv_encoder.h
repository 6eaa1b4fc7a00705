// Incremental UTF-8 to UTF-16 / UTF-32 (either byte order) conversion for
// CSV output: the twin of Utf8Transcoder, which reads those encodings.
//
// Writes may split a UTF-8 sequence anywhere, so the encoder keeps up to
// three bytes of an unfinished sequence between calls. Ill-formed input
// never fails: each maximal ill-formed subpart, and an unfinished sequence
// at the end, becomes U+FFFD. No byte-order mark is written here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/csv/csv_options.h"
#include "core/io/stream.h"

namespace tabulo {

class Utf8Encoder {
 public:
  // kUtf8 is not a target: the bytes would pass unchanged.
  explicit Utf8Encoder(TextEncoding target);

  // The most bytes Encode can write for `in_bytes` input bytes (with what is
  // carried), and Finish at most kMaxFinishBytes.
  static constexpr size_t MaxOutput(size_t in_bytes) { return 4 * (in_bytes + 3); }
  static constexpr size_t kMaxFinishBytes = 4;

  size_t Encode(std::span<const uint8_t> in, uint8_t* out);
  // End of input: a carried unfinished sequence becomes U+FFFD.
  size_t Finish(uint8_t* out);

  // The encoding's byte-order mark (empty for UTF-8 it is EF BB BF).
  static std::span<const uint8_t> Preamble(TextEncoding encoding) noexcept;

 private:
  uint8_t* EmitCodePoint(uint32_t c, uint8_t* out) const;
  // Decodes what it can of [p, end); returns the bytes consumed.
  size_t EncodeRun(const uint8_t* p, const uint8_t* end, uint8_t*& out, bool at_end);

  TextEncoding target_;
  uint8_t carry_[4] = {};
  uint8_t carry_len_ = 0;
};

// A write-only stream taking UTF-8 and writing the target encoding to
// `inner`. Close() writes what is carried and disposes `inner` unless
// leave_open.
class EncodingStream final : public Stream {
 public:
  EncodingStream(StreamPtr inner, TextEncoding target, bool leave_open);

  bool CanRead() const override { return false; }
  bool CanSeek() const override { return false; }
  bool CanWrite() const override { return true; }
  size_t Read(std::span<uint8_t> dest) override;
  void Write(std::span<const uint8_t> src) override;
  void Flush() override;
  void Dispose() override;

  const StreamPtr& Inner() const noexcept { return inner_; }

 private:
  StreamPtr inner_;
  Utf8Encoder encoder_;
  std::vector<uint8_t> scratch_;
  bool leave_open_;
  bool disposed_ = false;
};

}  // namespace tabulo
