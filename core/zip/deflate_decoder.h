// Raw DEFLATE decoder (no zlib or gzip wrapper): the compression method 8 of
// ZIP entries. Table-driven and resumable: it decodes from a caller-owned
// input buffer into a caller-owned output window, stops when it needs more
// input or the window is full, and resumes exactly where it stopped. It keeps
// no history of its own: matches refer back into the window, whose index 0 is
// the oldest byte a match may reach. InflateStream is its one driver.
//
// Speed comes from the margins the caller guarantees, which let the decode
// loop run without bounds tests: 8-byte input loads may run past the valid
// input, and word-wise match copies may overshoot the output limit.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/io/array_pool.h"

namespace tabulo {

enum class InflateResult : int32_t {
  kNeedsInput = 0,  // every whole unconsumed input byte has been handed back
  kOutputFull = 1,  // output position reached the output limit
  kFinished = 2,    // the final block ended; every later call returns this
};

class InflateDecoder {
 public:
  // Readable bytes required after input_end: 8 while more input may follow
  // (whole-word loads), 2048 zero bytes once the input has ended (a
  // truncated stream is decoded a little into them before it is detected).
  static constexpr size_t kInputMargin = 8;
  static constexpr size_t kEndedInputMargin = 2048;
  // Writable bytes required after output_limit: one decode step starts below
  // the limit and writes at most two literals plus a 258-byte match and its
  // copy overshoot (derived in deflate_decoder.cpp), under 300 in all.
  static constexpr size_t kOutputMargin = 300;

  InflateDecoder();
  ~InflateDecoder() = default;
  InflateDecoder(const InflateDecoder&) = delete;
  InflateDecoder& operator=(const InflateDecoder&) = delete;

  // Decodes input[input_position, input_end) into window at output_position
  // until the output limit, the end of the input, or the end of the stream.
  // `input` spans the valid bytes and the margin after them (kInputMargin, or
  // kEndedInputMargin zero bytes when `input_ended`); `window` spans at least
  // output_limit + kOutputMargin bytes. On kNeedsInput the caller may move
  // [input_position, input_end) to the front, append input and call again;
  // on kOutputFull input_position may sit up to 7 bytes past the first
  // unconsumed byte (they are held in the bit buffer), so the caller leaves
  // the input alone and calls again once the window has room. Corrupt input
  // raises InvalidDataError, after which the decoder refuses further calls.
  [[nodiscard]] InflateResult Decode(std::span<const uint8_t> input, size_t& input_position,
                                     size_t input_end, bool input_ended, std::span<uint8_t> window,
                                     size_t& output_position, size_t output_limit);

  // Returns the decode table to the pool; idempotent.
  void Dispose() noexcept;

  // Decode-table sizes: the largest a code of at most 15-bit codewords can
  // need over 288 literal/length symbols with an 11-bit main table, and over
  // 32 offset symbols with an 8-bit main table.
  static constexpr size_t kLitLenTableSize = 2342;
  static constexpr size_t kOffsetTableSize = 402;

 private:
  enum State : int32_t { kHeader = 0, kHuffman = 1, kStored = 2, kDone = 3, kFailed = 4 };

  bool StepHeader(const uint8_t*& in, const uint8_t* in_end, bool ended);
  void ReadDynamicHeader(const uint8_t*& in);
  bool StepStored(const uint8_t*& in, const uint8_t* in_end, bool ended, uint8_t*& out,
                  uint8_t* out_limit);
  bool StepHuffman(const uint8_t*& in, const uint8_t* in_end, bool ended, uint8_t* out_begin,
                   uint8_t*& out, uint8_t* out_limit);
  void LoadFixedCodes();

  PooledArray<uint32_t> table_;
  uint64_t bitbuf_ = 0;
  uint32_t bitsleft_ = 0;
  uint32_t litlen_mask_ = 0;
  int32_t state_ = kHeader;
  uint32_t stored_remaining_ = 0;
  bool fixed_loaded_ = false;
  bool final_block_ = false;
  bool disposed_ = false;
  // Code lengths of one dynamic header (literal/length then offset), kept
  // here so that decoding never allocates.
  std::array<uint8_t, 288 + 32> lens_{};
};

}  // namespace tabulo
