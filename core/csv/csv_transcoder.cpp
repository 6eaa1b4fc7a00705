/*
 * Turns a CSV encoding into the codec that the shared text transcoder is built with, for block and
 * stream conversion alike.
 */
#include "core/csv/csv_transcoder.h"

#include "core/io/errors.h"

namespace tabulo {

namespace {

TextCodec CodecOf(TextEncoding encoding) {
  switch (encoding) {
    case TextEncoding::kUtf16Le: return TextCodec::kUtf16Le;
    case TextEncoding::kUtf16Be: return TextCodec::kUtf16Be;
    case TextEncoding::kUtf32Le: return TextCodec::kUtf32Le;
    case TextEncoding::kUtf32Be: return TextCodec::kUtf32Be;
    // A value outside the enumeration reaches the throw too.
    case TextEncoding::kUtf8: break;
  }
  throw ArgumentError("UTF-8 input needs no transcoding.", "encoding");
}

}  // namespace

Utf8Transcoder::Utf8Transcoder(TextEncoding encoding) : TextTranscoder(CodecOf(encoding)) {}

std::vector<uint8_t> TranscodeToUtf8(std::span<const uint8_t> bytes, TextEncoding encoding) {
  // Not recursion: a transcoder argument selects another overload, and UTF-8 throws before any
  // conversion.
  return TranscodeToUtf8(bytes, Utf8Transcoder(encoding));
}

}  // namespace tabulo
