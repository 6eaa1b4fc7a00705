// UTF-16 / UTF-32 (either byte order) to UTF-8 conversion for CSV input, on
// the library's one text transcoder (core/io/text_transcoder.h): a byte-order
// mark is decoded like any other character (U+FEFF, so EF BB BF reaches the
// row parser, which strips it when asked), and malformed input becomes
// U+FFFD without failing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/csv/csv_options.h"
#include "core/io/stream.h"
#include "core/io/text_transcoder.h"

namespace tabulo {

// False for none and UTF-8; true for every encoding the reader converts.
inline bool NeedsTranscoding(const std::optional<TextEncoding>& encoding) {
  return encoding.has_value() && CodePage(*encoding) != 65001;
}

// The transcoder of a CSV encoding; ArgumentError for UTF-8, which needs none.
class Utf8Transcoder : public TextTranscoder {
 public:
  explicit Utf8Transcoder(TextEncoding encoding);

  // The most bytes Decode can write for `in_bytes` input bytes of these
  // encodings (with whatever is carried from earlier calls).
  static constexpr size_t MaxOutput(size_t in_bytes) { return 2 * in_bytes + 8; }
};

// A readable, non-seekable stream of the UTF-8 form of `inner`'s text.
// Disposing it disposes `inner` unless leave_open.
class TranscodingStream final : public TextTranscodingStream {
 public:
  TranscodingStream(StreamPtr inner, TextEncoding encoding, bool leave_open)
      : TextTranscodingStream(std::move(inner), Utf8Transcoder(encoding), leave_open) {}
};

// The whole block converted at once (the memory form of the reader).
std::vector<uint8_t> TranscodeToUtf8(std::span<const uint8_t> bytes, TextEncoding encoding);

}  // namespace tabulo
