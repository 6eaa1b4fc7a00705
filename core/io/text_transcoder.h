// Text stored in another encoding, turned into UTF-8 on the way in: the one
// conversion the CSV reader, the XML parts of a package and the XLS byte
// strings share.
//
// Our own decoder, not the platform's: reads may split a code unit or a
// surrogate pair anywhere, so the decoder keeps up to three bytes of an
// unfinished unit and a pending high surrogate between calls. A byte-order
// mark is decoded like any other character (U+FEFF, so EF BB BF comes out,
// which the readers pass over). Malformed input never fails: a lone
// surrogate, a UTF-32 value above U+10FFFF or in the surrogate range, an
// unfinished unit at the end and a byte from 0x80 of US-ASCII each become
// U+FFFD (EF BF BD). The one codec that fails is kAsciiOnly, for text whose
// encoding this library cannot read: its ASCII reads as itself, and its
// first byte from 0x80 is refused rather than handed on as if it were UTF-8
// (the call that meets it returns the text before it, and every call after
// it fails).
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <span>
#include <string>
#include <vector>

#include "core/io/array_pool.h"
#include "core/io/stream.h"

namespace tabulo {

enum class TextCodec : uint8_t {
  kUtf16Le,
  kUtf16Be,
  kUtf32Le,
  kUtf32Be,
  kLatin1,       // ISO-8859-1: every byte is the code point of its value
  kWindows1252,  // Windows1252Char
  kAscii,        // bytes from 0x80 read as U+FFFD
  kAsciiOnly,    // bytes from 0x80 fail (UnsupportedError)
};

// Windows-1252 for 0x80..0x9F; the five bytes it leaves undefined (0x81,
// 0x8D, 0x8F, 0x90, 0x9D) keep their own value, as does every other byte.
inline constexpr uint16_t kWindows1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

constexpr uint16_t Windows1252Char(uint8_t byte) noexcept {
  return byte >= 0x80 && byte <= 0x9F ? kWindows1252High[byte - 0x80] : byte;
}

// The shortest UTF-8 form of a code point (at most U+10FFFF); returns the
// position after it.
inline uint8_t* WriteUtf8CodePoint(uint32_t cp, uint8_t* o) noexcept {
  if (cp < 0x80) {
    *o++ = static_cast<uint8_t>(cp);
  } else if (cp < 0x800) {
    *o++ = static_cast<uint8_t>(0xC0 | (cp >> 6));
    *o++ = static_cast<uint8_t>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    *o++ = static_cast<uint8_t>(0xE0 | (cp >> 12));
    *o++ = static_cast<uint8_t>(0x80 | ((cp >> 6) & 0x3F));
    *o++ = static_cast<uint8_t>(0x80 | (cp & 0x3F));
  } else {
    *o++ = static_cast<uint8_t>(0xF0 | (cp >> 18));
    *o++ = static_cast<uint8_t>(0x80 | ((cp >> 12) & 0x3F));
    *o++ = static_cast<uint8_t>(0x80 | ((cp >> 6) & 0x3F));
    *o++ = static_cast<uint8_t>(0x80 | (cp & 0x3F));
  }
  return o;
}

class TextTranscoder {
 public:
  // `refusal` is the message kAsciiOnly fails with; the other codecs ignore it.
  explicit TextTranscoder(TextCodec codec, std::string refusal = {});

  // The most bytes Decode can write for `in_bytes` input bytes (with whatever
  // is carried from earlier calls), whatever the codec, and Finish at most
  // kMaxFinishBytes. MaxOutputFor is the bound of this codec.
  static constexpr size_t MaxOutput(size_t in_bytes) { return 3 * in_bytes + 8; }
  static constexpr size_t kMaxFinishBytes = 6;
  size_t MaxOutputFor(size_t in_bytes) const {
    return unit_size_ > 1 ? 2 * in_bytes + 8 : MaxOutput(in_bytes);
  }

  TextCodec Codec() const noexcept { return codec_; }

  // Converts `in`; `out` must have room for MaxOutputFor(in.size()) bytes.
  // Returns the bytes written. Bytes of an unfinished unit are carried.
  size_t Decode(std::span<const uint8_t> in, uint8_t* out);
  // End of input: a carried partial unit or high surrogate becomes U+FFFD.
  size_t Finish(uint8_t* out);

 private:
  uint8_t* EmitUnit(uint32_t unit, uint8_t* out);
  uint32_t LoadUnit(const uint8_t* p) const;
  uint8_t* DecodeBytes(const uint8_t* p, const uint8_t* end, uint8_t* o);

  TextCodec codec_;
  uint8_t unit_size_;
  uint8_t carry_[4] = {};
  uint8_t carry_len_ = 0;
  uint32_t high_surrogate_ = 0;  // 0 when none is pending
  bool refused_ = false;         // kAsciiOnly met a byte from 0x80
  std::string refusal_;
};

// A readable, non-seekable stream of the UTF-8 form of `inner`'s text.
// `lead` holds bytes already taken from the head of `inner` (a caller that
// looked at them to choose the codec): they are decoded first. A read that
// fails (the decoder's refusal, the inner stream's failure) fails every
// read after it the same way: the text never goes on past a hole. Disposing
// it disposes `inner` unless leave_open.
class TextTranscodingStream : public Stream {
 public:
  static constexpr size_t kInputChunk = 65536;

  TextTranscodingStream(StreamPtr inner, TextTranscoder decoder, bool leave_open,
                        std::span<const uint8_t> lead = {});
  ~TextTranscodingStream() override = default;

  bool CanRead() const override { return !disposed_; }
  bool CanSeek() const override { return false; }
  size_t Read(std::span<uint8_t> dest) override;
  void Dispose() override;

 private:
  size_t ReadConverted(std::span<uint8_t> dest);

  StreamPtr inner_;
  TextTranscoder decoder_;
  std::exception_ptr failure_;
  bool leave_open_;
  bool disposed_ = false;
  bool inner_done_ = false;
  PooledBytes input_;
  PooledBytes output_;
  size_t lead_ = 0;  // bytes of input_ still to decode before `inner` is read
  size_t out_start_ = 0;
  size_t out_end_ = 0;
};

// The whole block converted at once.
std::vector<uint8_t> TranscodeToUtf8(std::span<const uint8_t> bytes, TextTranscoder decoder);

}  // namespace tabulo
