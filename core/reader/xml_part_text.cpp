#include "core/reader/xml_part_text.h"

#include <algorithm>
#include <cstring>

#include "core/io/array_pool.h"
#include "core/io/errors.h"
#include "core/io/limits.h"

namespace tabulo {

ZipEntryBytes XmlPartAsUtf8(ZipEntryBytes stored, std::string_view part_name) {
  if (!stored.HasValue()) return stored;
  const ByteView bytes = stored.Bytes();
  XmlPartEncoding encoding;
  DecideXmlPartEncoding(bytes, true, encoding);
  if (encoding.utf8) return stored;
  TextTranscoder decoder = encoding.Transcoder(part_name);
  // Converted a slice at a time into an array that grows as the text does,
  // so a part that shrinks (UTF-16 of ASCII) never holds the worst case.
  constexpr size_t kSlice = 65536;
  const size_t slice_room = decoder.MaxOutputFor(kSlice) + TextTranscoder::kMaxFinishBytes;
  PooledBytes out(std::max(bytes.size(), size_t{64}) + slice_room);
  size_t used = 0;
  auto room_for = [&](size_t n) {
    if (out.size() - used >= n) return;
    const size_t wanted = std::max(used + n, out.size() * 2);
    if (used + n > static_cast<size_t>(ReaderLimits::kArrayMaxLength)) {
      throw ExcelLimitExceededException("ArrayMaxLength", ReaderLimits::kArrayMaxLength,
                                        static_cast<int64_t>(used + n));
    }
    out.Grow(std::min(wanted, static_cast<size_t>(ReaderLimits::kArrayMaxLength)), used);
  };
  for (size_t pos = 0; pos < bytes.size(); pos += kSlice) {
    const size_t n = std::min(kSlice, bytes.size() - pos);
    room_for(decoder.MaxOutputFor(n));
    used += decoder.Decode(bytes.subspan(pos, n), out.data() + used);
  }
  room_for(TextTranscoder::kMaxFinishBytes);
  used += decoder.Finish(out.data() + used);
  stored.Dispose();
  const std::span<const uint8_t> view(out.data(), used);
  return ZipEntryBytes(view, std::move(out));
}

XmlPartStream::XmlPartStream(StreamPtr inner, std::string_view part_name)
    : inner_(std::move(inner)), part_name_(part_name) {
  if (inner_ == nullptr) throw ArgumentNullError("stream");
}

XmlPartStream::~XmlPartStream() {
  try {
    Dispose();
  } catch (...) {
    // Closing a part stream is best effort; its failures were seen by reads.
  }
}

void XmlPartStream::StartConverting(std::span<const uint8_t> lead) {
  // The transcoder takes the head as its first input and reads on from
  // `inner`, which this stream keeps owning.
  converted_ = std::make_unique<TextTranscodingStream>(inner_, encoding_.Transcoder(part_name_), true, lead);
  part_name_ = {};
}

size_t XmlPartStream::ReadFirst(std::span<uint8_t> dest) {
  // The usual road: the first read lands in the caller's buffer and
  // decides, so a UTF-8 part is handed on without a copy.
  const size_t n = inner_->Read(dest);
  if (n == 0) inner_ended_ = true;
  if (DecideXmlPartEncoding(ByteView(dest.data(), n), inner_ended_, encoding_)) {
    decided_ = true;
    if (encoding_.utf8) return n;
    StartConverting(dest.first(n));
    return converted_->Read(dest);
  }
  // Reads too short to tell (the decision needs at most
  // kXmlDeclarationLimit bytes, so these fit): gather the head.
  head_.assign(dest.begin(), dest.begin() + static_cast<ptrdiff_t>(n));
  head_.resize(kXmlDeclarationLimit);
  size_t have = n;
  for (;;) {
    const size_t more = inner_->Read(std::span<uint8_t>(head_.data() + have, head_.size() - have));
    if (more == 0) inner_ended_ = true;
    have += more;
    if (DecideXmlPartEncoding(ByteView(head_.data(), have), inner_ended_, encoding_)) break;
  }
  head_.resize(have);
  decided_ = true;
  if (!encoding_.utf8) {
    StartConverting(head_);
    head_.clear();
    head_.shrink_to_fit();
    return converted_->Read(dest);
  }
  return ReadDecided(dest);
}

size_t XmlPartStream::Read(std::span<uint8_t> dest) {
  if (disposed_) throw ObjectDisposedError("XmlPartStream");
  if (failure_) std::rethrow_exception(failure_);
  if (dest.empty()) return 0;
  try {
    return decided_ ? ReadDecided(dest) : ReadFirst(dest);
  } catch (...) {
    failure_ = std::current_exception();
    throw;
  }
}

size_t XmlPartStream::ReadDecided(std::span<uint8_t> dest) {
  if (converted_ != nullptr) return converted_->Read(dest);
  size_t k = 0;
  if (head_pos_ < head_.size()) {
    k = std::min(dest.size(), head_.size() - head_pos_);
    std::memcpy(dest.data(), head_.data() + head_pos_, k);
    head_pos_ += k;
    if (head_pos_ == head_.size()) {
      head_.clear();
      head_.shrink_to_fit();
      head_pos_ = 0;
    }
    if (k == dest.size()) return k;
  }
  if (inner_ended_) return k;
  const size_t n = inner_->Read(dest.subspan(k));
  if (n == 0) inner_ended_ = true;
  return k + n;
}

void XmlPartStream::Dispose() {
  if (disposed_) return;
  disposed_ = true;
  head_.clear();
  head_.shrink_to_fit();
  if (converted_ != nullptr) converted_->Dispose();
  if (inner_ != nullptr) inner_->Dispose();
}

}  // namespace tabulo
