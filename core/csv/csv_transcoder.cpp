#include "core/csv/csv_transcoder.h"

#include <algorithm>
#include <cstring>

#include "core/io/errors.h"

namespace tabulo {

namespace {

constexpr uint32_t kReplacement = 0xFFFD;

inline uint8_t* PutUtf8(uint32_t cp, uint8_t* o) {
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

bool IsUtf16(TextEncoding e) { return e == TextEncoding::kUtf16Le || e == TextEncoding::kUtf16Be; }

}  // namespace

Utf8Transcoder::Utf8Transcoder(TextEncoding encoding)
    : encoding_(encoding), unit_size_(IsUtf16(encoding) ? 2 : 4) {
  if (encoding == TextEncoding::kUtf8) {
    throw ArgumentError("UTF-8 input needs no transcoding.", "encoding");
  }
}

uint32_t Utf8Transcoder::LoadUnit(const uint8_t* p) const {
  switch (encoding_) {
    case TextEncoding::kUtf16Le: return uint32_t(p[0]) | (uint32_t(p[1]) << 8);
    case TextEncoding::kUtf16Be: return uint32_t(p[1]) | (uint32_t(p[0]) << 8);
    case TextEncoding::kUtf32Le:
      return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) |
             (uint32_t(p[3]) << 24);
    default:
      return uint32_t(p[3]) | (uint32_t(p[2]) << 8) | (uint32_t(p[1]) << 16) |
             (uint32_t(p[0]) << 24);
  }
}

// Writes at most 4 + 3 bytes: a pending high surrogate that is not completed
// by this unit costs a U+FFFD before the unit itself.
uint8_t* Utf8Transcoder::EmitUnit(uint32_t unit, uint8_t* out) {
  if (unit_size_ == 4) {
    if (unit > 0x10FFFF || (unit >= 0xD800 && unit <= 0xDFFF)) unit = kReplacement;
    return PutUtf8(unit, out);
  }
  if (high_surrogate_ != 0) {
    const uint32_t high = high_surrogate_;
    high_surrogate_ = 0;
    if (unit >= 0xDC00 && unit <= 0xDFFF) {
      return PutUtf8(0x10000 + ((high - 0xD800) << 10) + (unit - 0xDC00), out);
    }
    out = PutUtf8(kReplacement, out);
  }
  if (unit >= 0xD800 && unit <= 0xDBFF) {
    high_surrogate_ = unit;
    return out;
  }
  if (unit >= 0xDC00 && unit <= 0xDFFF) unit = kReplacement;
  return PutUtf8(unit, out);
}

size_t Utf8Transcoder::Decode(std::span<const uint8_t> in, uint8_t* out) {
  uint8_t* o = out;
  const uint8_t* p = in.data();
  const uint8_t* const end = p + in.size();
  if (carry_len_ > 0) {
    while (carry_len_ < unit_size_ && p < end) carry_[carry_len_++] = *p++;
    if (carry_len_ < unit_size_) return 0;
    o = EmitUnit(LoadUnit(carry_), o);
    carry_len_ = 0;
  }
  const size_t units = static_cast<size_t>(end - p) / unit_size_;
  const uint8_t* const units_end = p + units * unit_size_;
  if (encoding_ == TextEncoding::kUtf16Le) {
    // ASCII runs are the common case of CSV text; they skip the general path.
    while (p < units_end) {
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

size_t Utf8Transcoder::Finish(uint8_t* out) {
  uint8_t* o = out;
  if (high_surrogate_ != 0) {
    o = PutUtf8(kReplacement, o);
    high_surrogate_ = 0;
  }
  if (carry_len_ > 0) {
    o = PutUtf8(kReplacement, o);
    carry_len_ = 0;
  }
  return static_cast<size_t>(o - out);
}

TranscodingStream::TranscodingStream(StreamPtr inner, TextEncoding encoding, bool leave_open)
    : inner_(std::move(inner)), decoder_(encoding), leave_open_(leave_open) {
  if (!inner_) throw ArgumentNullError("stream");
  input_ = PooledBytes(kInputChunk);
  output_ = PooledBytes(Utf8Transcoder::MaxOutput(kInputChunk) + Utf8Transcoder::kMaxFinishBytes);
}

size_t TranscodingStream::Read(std::span<uint8_t> dest) {
  if (disposed_) throw ObjectDisposedError("TranscodingStream");
  if (dest.empty()) return 0;
  // An inner read may deliver only part of a code unit; keep reading until
  // some text comes out or the inner stream ends.
  while (out_start_ == out_end_) {
    if (inner_done_) return 0;
    const size_t n = inner_->Read(std::span<uint8_t>(input_.data(), kInputChunk));
    out_start_ = 0;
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

void TranscodingStream::Dispose() {
  if (disposed_) return;
  disposed_ = true;
  input_.Return();
  output_.Return();
  if (!leave_open_ && inner_) inner_->Dispose();
}

std::vector<uint8_t> TranscodeToUtf8(std::span<const uint8_t> bytes, TextEncoding encoding) {
  Utf8Transcoder decoder(encoding);
  std::vector<uint8_t> out;
  // Converted a slice at a time so the scratch stays bounded whatever the
  // block's size; the result starts with room for the block's length.
  out.reserve(bytes.size());
  constexpr size_t kSlice = 65536;
  std::vector<uint8_t> scratch(Utf8Transcoder::MaxOutput(kSlice) + Utf8Transcoder::kMaxFinishBytes);
  for (size_t pos = 0; pos < bytes.size(); pos += kSlice) {
    const size_t n = std::min(kSlice, bytes.size() - pos);
    const size_t w = decoder.Decode(bytes.subspan(pos, n), scratch.data());
    out.insert(out.end(), scratch.begin(), scratch.begin() + static_cast<ptrdiff_t>(w));
  }
  const size_t w = decoder.Finish(scratch.data());
  out.insert(out.end(), scratch.begin(), scratch.begin() + static_cast<ptrdiff_t>(w));
  return out;
}

}  // namespace tabulo
