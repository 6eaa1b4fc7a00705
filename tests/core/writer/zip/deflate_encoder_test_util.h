// Drives the DEFLATE encoder over whole inputs for the tests of the encoder
// and of the ZIP writer.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "core/writer/biff_buffer.h"
#include "core/writer/zip/deflate_encoder.h"

namespace tabulo::deflate_encoder_test {

using EncoderOut = BiffBuffer;

inline size_t OutLength(const EncoderOut& out) { return static_cast<size_t>(out.Length()); }
inline std::vector<uint8_t> OutBytes(const EncoderOut& out) {
  return {out.WrittenSpan().begin(), out.WrittenSpan().end()};
}
inline void ClearOut(EncoderOut& out) { out.SetLength(0); }

// Compresses `input` in pieces whose sizes cycle through `pieces`.
inline std::vector<uint8_t> CompressInPieces(const std::vector<uint8_t>& input,
                                             const std::vector<size_t>& pieces) {
  DeflateEncoder enc;
  EncoderOut out;
  size_t at = 0;
  for (size_t k = 0; at < input.size(); ++k) {
    const size_t n = std::min(pieces[k % pieces.size()], input.size() - at);
    enc.Write({input.data() + at, n}, out);
    at += n;
  }
  enc.Finish(out);
  return OutBytes(out);
}

}  // namespace tabulo::deflate_encoder_test
