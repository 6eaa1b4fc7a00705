/*
 * Inflates on demand. Read hands out the decoded bytes between read_ and write_; once they run out
 * it calls DecodeMore, and FillInput follows only when the decoder reports that it needs input.
 * The decoder moves in_pos_ and write_ itself through references, so both buffers must keep their
 * contents between calls.
 */
#include "core/zip/inflate_stream.h"

#include <algorithm>
#include <cstring>

#include "core/io/errors.h"

namespace tabulo {

InflateStream::InflateStream(StreamPtr inner)
    : inner_(std::move(inner)), input_(kInputBufferSize), window_(kWindowSize) {
  if (!inner_) throw ArgumentNullError("inner");
  std::memset(window_.data() + kWindowArea + kWindowMargin, kGuardValue, kGuardBytes);
}

void InflateStream::Dispose() {
  if (disposed_) return;
  disposed_ = true;
  decoder_.Dispose();
  input_.Return();
  window_.Return();
  if (inner_) inner_->Dispose();
}

size_t InflateStream::Read(std::span<uint8_t> dest) {
  if (disposed_) throw ObjectDisposedError("InflateStream");
  size_t copied = 0;
  while (copied < dest.size()) {
    const size_t avail = write_ - read_;
    if (avail > 0) {
      const size_t n = std::min(avail, dest.size() - copied);
      std::memcpy(dest.data() + copied, window_.data() + read_, n);
      read_ += n;
      copied += n;
      continue;
    }
    if (finished_) break;
    if (!DecodeMore()) FillInput();
  }
  return copied;
}

bool InflateStream::DecodeMore() {
  uint8_t* window = window_.data();
  // Decoding can pass the area's end by part of the margin, so the history is measured back from
  // write_: at 163850, bytes 131082 to 163849 move to the front.
  if (write_ >= kWindowArea) {
    // Only reached once the reader has taken everything (read_ == write_).
    std::memmove(window, window + write_ - kHistory, kHistory);
    write_ = kHistory;
    read_ = kHistory;
  }
  const InflateResult r =
      decoder_.Decode(std::span<const uint8_t>(input_.data(), kInputBufferSize), in_pos_, in_end_,
                      input_ended_, std::span<uint8_t>(window, kWindowArea + kWindowMargin), write_,
                      kWindowArea);
  const uint8_t* guard = window + kWindowArea + kWindowMargin;
  for (size_t i = 0; i < kGuardBytes; ++i) {
    if (guard[i] != kGuardValue) throw InternalError("The inflate decoder wrote past its output window.");
  }
  if (r == InflateResult::kFinished) finished_ = true;
  return r != InflateResult::kNeedsInput;
}

void InflateStream::FillInput() {
  uint8_t* input = input_.data();
  const size_t keep = in_end_ - in_pos_;
  if (keep > 0 && in_pos_ > 0) std::memmove(input, input + in_pos_, keep);
  in_pos_ = 0;
  in_end_ = keep;
  const size_t before = in_end_;
  // Keeping 1000 bytes gives a target of 66536, a full 64 KiB request. The cap holds the target to
  // 69632 at most, which leaves the 2048 zero bytes room at the buffer's end.
  const size_t target = std::min(keep, kKeptRoom) + kInputCapacity;
  while (in_end_ < target) {
    const size_t n = inner_->Read(std::span<uint8_t>(input + in_end_, target - in_end_));
    if (n == 0) {
      input_ended_ = true;
      // Clears stale bytes of earlier fills, since the decoder may read into this margin.
      std::memset(input + in_end_, 0, InflateDecoder::kEndedInputMargin);
      return;
    }
    in_end_ += n;
  }
  // The decoder asks for input only with under 1024 bytes left, so a full
  // buffer here means it stalled: fail rather than spin.
  if (in_end_ == before) throw InternalError("The inflate decoder asked for input it already had.");
}

}  // namespace tabulo
