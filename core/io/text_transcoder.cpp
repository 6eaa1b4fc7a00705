/*
 * Converts text of several encodings to UTF-8, piece by piece, through a decoder that remembers
 * what a piece left unfinished. Decode sends one-byte codecs to DecodeBytes; for the others it
 * completes the carried unit, converts the whole units through EmitUnit and carries the remaining
 * bytes. Finish must follow the last Decode, since only then is an incomplete unit or pair known
 * to be broken. TextTranscodingStream drives this from an inner stream through two pooled buffers,
 * and TranscodeToUtf8 does the same for a block in memory.
 */
#include "core/io/text_transcoder.h"

#include <algorithm>
#include <cstring>

#include "core/io/errors.h"

namespace tabulo {

namespace {

constexpr uint32_t kReplacement = 0xFFFD;

uint8_t UnitSize(TextCodec codec) {
  switch (codec) {
    case TextCodec::kUtf16Le:
    case TextCodec::kUtf16Be: return 2;
    case TextCodec::kUtf32Le:
    case TextCodec::kUtf32Be: return 4;
    default: return 1;
  }
}

}  // namespace

TextTranscoder::TextTranscoder(TextCodec codec, std::string refusal)
    : codec_(codec), unit_size_(UnitSize(codec)), refusal_(std::move(refusal)) {}

uint32_t TextTranscoder::LoadUnit(const uint8_t* p) const {
  switch (codec_) {
    case TextCodec::kUtf16Le: return uint32_t(p[0]) | (uint32_t(p[1]) << 8);
    case TextCodec::kUtf16Be: return uint32_t(p[1]) | (uint32_t(p[0]) << 8);
    case TextCodec::kUtf32Le:
      return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
    // Only big-endian UTF-32 gets here, as Decode handles the one-byte codecs before any unit is
    // loaded.
    default:
      return uint32_t(p[3]) | (uint32_t(p[2]) << 8) | (uint32_t(p[1]) << 16) | (uint32_t(p[0]) << 24);
  }
}

// Writes at most 4 + 3 bytes: a pending high surrogate that is not completed
// by this unit costs a U+FFFD before the unit itself.
uint8_t* TextTranscoder::EmitUnit(uint32_t unit, uint8_t* out) {
  // UTF-32 has no surrogate pairs, so a surrogate value is an error at once and high_surrogate_
  // stays 0.
  if (unit_size_ == 4) {
    if (unit > 0x10FFFF || (unit >= 0xD800 && unit <= 0xDFFF)) unit = kReplacement;
    return WriteUtf8CodePoint(unit, out);
  }
  if (high_surrogate_ != 0) {
    const uint32_t high = high_surrogate_;
    high_surrogate_ = 0;
    if (unit >= 0xDC00 && unit <= 0xDFFF) {
      // Each half carries ten bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600.
      return WriteUtf8CodePoint(0x10000 + ((high - 0xD800) << 10) + (unit - 0xDC00), out);
    }
    // The unit that broke the pair is not consumed here. It goes through the checks below and may
    // itself be a high surrogate that starts a new pair.
    out = WriteUtf8CodePoint(kReplacement, out);
  }
  if (unit >= 0xD800 && unit <= 0xDBFF) {
    // Nothing is written yet; the low half may come only in the next Decode call.
    high_surrogate_ = unit;
    return out;
  }
  if (unit >= 0xDC00 && unit <= 0xDFFF) unit = kReplacement;
  return WriteUtf8CodePoint(unit, out);
}

// The one-byte codecs: ASCII is copied as it is, the rest looked up.
uint8_t* TextTranscoder::DecodeBytes(const uint8_t* p, const uint8_t* end, uint8_t* o) {
  // Tested before the loop, so a refused decoder fails even on empty input.
  if (refused_) throw UnsupportedError(refusal_);
  for (; p < end; ++p) {
    const uint8_t b = *p;
    if (b < 0x80) {
      *o++ = b;
      continue;
    }
    switch (codec_) {
      case TextCodec::kLatin1: o = WriteUtf8CodePoint(b, o); break;
      case TextCodec::kWindows1252: o = WriteUtf8CodePoint(Windows1252Char(b), o); break;
      case TextCodec::kAscii: o = WriteUtf8CodePoint(kReplacement, o); break;
      // kAsciiOnly is the one codec left for this branch.
      default:
        // The text before the byte is handed out; the next call fails.
        refused_ = true;
        return o;
    }
  }
  return o;
}

size_t TextTranscoder::Decode(std::span<const uint8_t> in, uint8_t* out) {
  uint8_t* o = out;
  const uint8_t* p = in.data();
  const uint8_t* const end = p + in.size();
  if (unit_size_ == 1) return static_cast<size_t>(DecodeBytes(p, end, o) - out);
  if (carry_len_ > 0) {
    while (carry_len_ < unit_size_ && p < end) carry_[carry_len_++] = *p++;
    // The input ended inside the unit. All its bytes are now in carry_, so there is nothing more
    // to convert.
    if (carry_len_ < unit_size_) return 0;
    // For little-endian UTF-16 split as 41 | 00, the first call carries 41 and the second
    // completes the unit here and writes "A".
    o = EmitUnit(LoadUnit(carry_), o);
    carry_len_ = 0;
  }
  const size_t units = static_cast<size_t>(end - p) / unit_size_;
  // What lies past units_end is shorter than one unit, and carry_ is empty by now, so the copy at
  // the end of the method always fits.
  const uint8_t* const units_end = p + units * unit_size_;
  if (codec_ == TextCodec::kUtf16Le) {
    // ASCII runs are the common case of text; they skip the general path.
    while (p < units_end) {
      // A pending high surrogate rules out the shortcut: EmitUnit must first write its U+FFFD, or
      // the ASCII character would come out ahead of it.
      if (p[1] == 0 && p[0] < 0x80 && high_surrogate_ == 0) {
        *o++ = p[0];
      } else {
        o = EmitUnit(uint32_t(p[0]) | (uint32_t(p[1]) << 8), o);
      }
      p += 2;
    }
  } else {
    for (; p < units_end; p += unit_size_) o = EmitUnit(LoadUnit(p), o);
  }
  while (p < end) carry_[carry_len_++] = *p++;
  return static_cast<size_t>(o - out);
}

size_t TextTranscoder::Finish(uint8_t* out) {
  if (refused_) throw UnsupportedError(refusal_);
  uint8_t* o = out;
  // The surrogate precedes the partial unit in the text, so it is written first. Both can be
  // pending, which makes the 6 bytes of kMaxFinishBytes.
  if (high_surrogate_ != 0) {
    o = WriteUtf8CodePoint(kReplacement, o);
    high_surrogate_ = 0;
  }
  if (carry_len_ > 0) {
    o = WriteUtf8CodePoint(kReplacement, o);
    carry_len_ = 0;
  }
  return static_cast<size_t>(o - out);
}

TextTranscodingStream::TextTranscodingStream(StreamPtr inner, TextTranscoder decoder, bool leave_open,
                                             std::span<const uint8_t> lead)
    : inner_(std::move(inner)), decoder_(std::move(decoder)), leave_open_(leave_open) {
  if (!inner_) throw ArgumentNullError("stream");
  input_ = PooledBytes(std::max(kInputChunk, lead.size()));
  // Sized from the actual input buffer, so a long lead decoded in one call fits as well. The lead
  // is copied, so the caller's span need not outlive the constructor.
  output_ = PooledBytes(decoder_.MaxOutputFor(input_.size()) + TextTranscoder::kMaxFinishBytes);
  if (!lead.empty()) std::memcpy(input_.data(), lead.data(), lead.size());
  lead_ = lead.size();
}

size_t TextTranscodingStream::Read(std::span<uint8_t> dest) {
  if (disposed_) throw ObjectDisposedError("TranscodingStream");
  // Comes before the empty-destination test, so a failed stream reports its failure even to a read
  // of zero bytes.
  if (failure_) std::rethrow_exception(failure_);
  if (dest.empty()) return 0;
  try {
    return ReadConverted(dest);
  } catch (...) {
    failure_ = std::current_exception();
    throw;
  }
}

size_t TextTranscodingStream::ReadConverted(std::span<uint8_t> dest) {
  // An inner read may deliver only part of a code unit; keep reading until
  // some text comes out or the inner stream ends.
  while (out_start_ == out_end_) {
    out_start_ = 0;
    out_end_ = 0;
    if (lead_ > 0) {
      const size_t n = lead_;
      lead_ = 0;
      out_end_ = decoder_.Decode({input_.data(), n}, output_.data());
      continue;
    }
    // Reached only with the output drained, so the bytes from Finish are delivered before the end
    // is reported, and Finish runs once.
    if (inner_done_) return 0;
    const size_t n = inner_->Read(std::span<uint8_t>(input_.data(), kInputChunk));
    if (n == 0) {
      inner_done_ = true;
      out_end_ = decoder_.Finish(output_.data());
    } else {
      out_end_ = decoder_.Decode({input_.data(), n}, output_.data());
    }
  }
  const size_t k = std::min(dest.size(), out_end_ - out_start_);
  std::memcpy(dest.data(), output_.data() + out_start_, k);
  out_start_ += k;
  return k;
}

void TextTranscodingStream::Dispose() {
  if (disposed_) return;
  // Set first, so a repeated call does nothing and Read refuses before it could touch the returned
  // buffers.
  disposed_ = true;
  input_.Return();
  output_.Return();
  if (!leave_open_ && inner_) inner_->Dispose();
}

std::vector<uint8_t> TranscodeToUtf8(std::span<const uint8_t> bytes, TextTranscoder decoder) {
  std::vector<uint8_t> out;
  // Converted a slice at a time so the scratch stays bounded whatever the
  // block's size; the result starts with room for the block's length.
  out.reserve(bytes.size());
  constexpr size_t kSlice = 65536;
  std::vector<uint8_t> scratch(decoder.MaxOutputFor(kSlice) + TextTranscoder::kMaxFinishBytes);
  // A slice may end between the halves of a surrogate pair; the decoder keeps the first half for
  // the next slice.
  for (size_t pos = 0; pos < bytes.size(); pos += kSlice) {
    const size_t n = std::min(kSlice, bytes.size() - pos);
    const size_t w = decoder.Decode(bytes.subspan(pos, n), scratch.data());
    out.insert(out.end(), scratch.begin(), scratch.begin() + static_cast<ptrdiff_t>(w));
  }
  // A kAsciiOnly refusal met in the last slice surfaces here: that Decode returned normally, and
  // Finish throws.
  const size_t w = decoder.Finish(scratch.data());
  out.insert(out.end(), scratch.begin(), scratch.begin() + static_cast<ptrdiff_t>(w));
  return out;
}

}  // namespace tabulo
