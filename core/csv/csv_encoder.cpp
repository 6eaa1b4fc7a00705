/*
 * Turns UTF-8 into UTF-16 or UTF-32 piece by piece and, through a stream wrapper, passes the
 * result on to another stream. Encode first completes a sequence carried over from the previous
 * call, then converts the rest of its input and stores an unfinished tail; Finish converts what is
 * still carried. EncodingStream drives one encoder: Write feeds it in bounded pieces and Dispose
 * calls Finish, so the last carried bytes reach the inner stream only on Dispose.
 */
#include "core/csv/csv_encoder.h"

#include <algorithm>

#include "core/io/errors.h"
#include "core/io/utf8_text.h"

namespace tabulo {

namespace {

constexpr uint8_t kBomUtf8[] = {0xEF, 0xBB, 0xBF};
constexpr uint8_t kBomUtf16Le[] = {0xFF, 0xFE};
constexpr uint8_t kBomUtf16Be[] = {0xFE, 0xFF};
constexpr uint8_t kBomUtf32Le[] = {0xFF, 0xFE, 0x00, 0x00};
constexpr uint8_t kBomUtf32Be[] = {0x00, 0x00, 0xFE, 0xFF};

}  // namespace

Utf8Encoder::Utf8Encoder(TextEncoding target) : target_(target) {
  if (target == TextEncoding::kUtf8) throw ArgumentError("UTF-8 is not a target encoding.", "target");
}

std::span<const uint8_t> Utf8Encoder::Preamble(TextEncoding encoding) noexcept {
  switch (encoding) {
    case TextEncoding::kUtf8: return kBomUtf8;
    case TextEncoding::kUtf16Le: return kBomUtf16Le;
    case TextEncoding::kUtf16Be: return kBomUtf16Be;
    case TextEncoding::kUtf32Le: return kBomUtf32Le;
    case TextEncoding::kUtf32Be: return kBomUtf32Be;
  }
  return {};
}

uint8_t* Utf8Encoder::EmitCodePoint(uint32_t c, uint8_t* out) const {
  auto unit16 = [&](uint32_t u) {
    if (target_ == TextEncoding::kUtf16Le) {
      *out++ = static_cast<uint8_t>(u);
      *out++ = static_cast<uint8_t>(u >> 8);
    } else {
      *out++ = static_cast<uint8_t>(u >> 8);
      *out++ = static_cast<uint8_t>(u);
    }
  };
  switch (target_) {
    case TextEncoding::kUtf16Le:
    case TextEncoding::kUtf16Be:
      if (c < 0x10000) {
        unit16(c);
      } else {
        // Above U+FFFF a surrogate pair is needed: U+1F600 leaves 0xF600 after the subtraction,
        // whose top ten bits (0x3D) give 0xD83D and low ten bits (0x200) give 0xDE00.
        unit16(0xD800 + ((c - 0x10000) >> 10));
        unit16(0xDC00 + ((c - 0x10000) & 0x3FF));
      }
      break;
    case TextEncoding::kUtf32Le:
      *out++ = static_cast<uint8_t>(c);
      *out++ = static_cast<uint8_t>(c >> 8);
      *out++ = static_cast<uint8_t>(c >> 16);
      *out++ = 0;
      break;
    case TextEncoding::kUtf32Be:
      *out++ = 0;
      *out++ = static_cast<uint8_t>(c >> 16);
      *out++ = static_cast<uint8_t>(c >> 8);
      *out++ = static_cast<uint8_t>(c);
      break;
    case TextEncoding::kUtf8:
      break;
  }
  return out;
}

size_t Utf8Encoder::EncodeRun(const uint8_t* p, const uint8_t* end, uint8_t*& out, bool at_end) {
  const uint8_t* start = p;
  while (p < end) {
    const uint8_t b0 = *p;
    if (b0 < 0x80) {
      out = EmitCodePoint(b0, out);
      ++p;
      continue;
    }
    size_t bad = 0;
    // Only a sequence that further bytes could still complete stops the run; with at_end set no
    // more bytes come, so it falls through and is decoded as ill-formed.
    if (Utf8Text::SequenceLength(p, end, bad) == 0 && !at_end && Utf8Text::CutShort(p, end, bad)) {
      break;  // unfinished: carried to the next call
    }
    size_t used = 0;
    out = EmitCodePoint(Utf8Text::NextCodePoint({p, static_cast<size_t>(end - p)}, used), out);
    p += used;
  }
  return static_cast<size_t>(p - start);
}

size_t Utf8Encoder::Encode(std::span<const uint8_t> in, uint8_t* out) {
  uint8_t* o = out;
  size_t used = 0;
  if (carry_len_ > 0) {
    // Complete the carried sequence with the first bytes of this input.
    uint8_t joined[8];
    // Four bytes are enough: with at least one carried byte they complete or refute any sequence,
    // and three carried plus four new bytes fit in joined.
    size_t take = std::min<size_t>(in.size(), 4);
    std::copy_n(carry_, carry_len_, joined);
    std::copy_n(in.data(), take, joined + carry_len_);
    const size_t total = carry_len_ + take;
    const size_t consumed = EncodeRun(joined, joined + total, o, false);
    if (consumed < carry_len_) {
      // Still unfinished (the input was shorter than the sequence's rest).
      std::copy_n(joined, total, carry_);
      carry_len_ = static_cast<uint8_t>(total);
      return static_cast<size_t>(o - out);
    }
    // The run may have gone past the carried sequence: with E2 82 carried and AC 41 as input it
    // consumes four bytes, so the main run starts at input byte 2.
    used = consumed - carry_len_;
    carry_len_ = 0;
  }
  const uint8_t* p = in.data() + used;
  const uint8_t* end = in.data() + in.size();
  p += EncodeRun(p, end, o, false);
  carry_len_ = static_cast<uint8_t>(end - p);
  std::copy(p, end, carry_);
  return static_cast<size_t>(o - out);
}

size_t Utf8Encoder::Finish(uint8_t* out) {
  uint8_t* o = out;
  if (carry_len_ > 0) EncodeRun(carry_, carry_ + carry_len_, o, true);
  carry_len_ = 0;
  return static_cast<size_t>(o - out);
}

EncodingStream::EncodingStream(StreamPtr inner, TextEncoding target, bool leave_open)
    : inner_(std::move(inner)), encoder_(target), leave_open_(leave_open) {
  if (inner_ == nullptr) throw ArgumentNullError("stream");
}

size_t EncodingStream::Read(std::span<uint8_t>) {
  throw UnsupportedError("The stream does not support reading.");
}

void EncodingStream::Write(std::span<const uint8_t> src) {
  if (disposed_) throw ObjectDisposedError("EncodingStream");
  constexpr size_t kChunk = 65536;
  while (!src.empty()) {
    const auto part = src.first(std::min(src.size(), kChunk));
    // A piece has at most 65536 bytes, so the scratch buffer stays within 4 * 65539 = 262156 bytes
    // however large the write.
    scratch_.resize(Utf8Encoder::MaxOutput(part.size()));
    const size_t n = encoder_.Encode(part, scratch_.data());
    if (n > 0) inner_->Write({scratch_.data(), n});
    src = src.subspan(part.size());
  }
}

// A carried partial sequence stays in the encoder here, since later writes may complete it.
void EncodingStream::Flush() {
  if (disposed_) throw ObjectDisposedError("EncodingStream");
  inner_->Flush();
}

void EncodingStream::Dispose() {
  if (disposed_) return;
  // Set before the last writes, so a second call does nothing even if those writes throw.
  disposed_ = true;
  uint8_t tail[Utf8Encoder::kMaxFinishBytes];
  const size_t n = encoder_.Finish(tail);
  try {
    if (n > 0) inner_->Write({tail, n});
    inner_->Flush();
  } catch (...) {
    // An owned inner stream is still disposed when the final write or flush fails; a second
    // failure there is swallowed so the caller gets the first one.
    if (!leave_open_) {
      try {
        inner_->Dispose();
      } catch (...) {
      }
    }
    throw;
  }
  if (!leave_open_) inner_->Dispose();
}

}  // namespace tabulo
