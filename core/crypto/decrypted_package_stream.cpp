/*
 * Serves plaintext from an encrypted package by keeping one decrypted run of segments in a buffer.
 * Open checks the declared size, builds the cipher and optionally verifies integrity before a
 * stream object exists. Read then asks EnsureSegment for the segment under the current position
 * and copies out of the run it left behind. Seeking just moves the position, so the cost of a jump
 * falls on the next read. Dispose wipes the plaintext and closes the inner stream.
 */
#include "core/crypto/decrypted_package_stream.h"

#include <algorithm>
#include <cstring>

#include "core/cfb/cfb_container.h"
#include "core/io/endian.h"
#include "core/io/errors.h"
#include "core/io/limits.h"
#include "core/reader/options.h"

namespace tabulo::crypto {

int64_t CheckDeclaredSize(std::span<const uint8_t> head8, int64_t stream_length, int64_t max_total) {
  if (stream_length < 8 || head8.size() < 8) {
    throw InvalidDataError("The EncryptedPackage stream is truncated.");
  }
  const int64_t size = static_cast<int64_t>(LoadLe64(head8, 0));
  // The size is stored unsigned, so values from 2^63 up turn negative in the cast and are refused
  // here. With a stream of 4104 bytes there are 4096 of ciphertext: a size of 4090 passes, 4097
  // does not.
  if (size < 0 || size > stream_length - 8) {
    throw InvalidDataError("The encrypted package's declared size exceeds its ciphertext.");
  }
  if ((stream_length - 8) % 16 != 0) {
    throw InvalidDataError(
        "The encrypted package's ciphertext length is not a multiple of the cipher block size.");
  }
  ReaderLimits::Check(size, max_total, "MaxTotalDecompressedBytes");
  return size;
}

std::shared_ptr<DecryptedPackageStream> DecryptedPackageStream::Open(
    CfbContainer& container, const std::shared_ptr<const EncryptionDescriptor>& descriptor,
    const TabuloOptions& options) {
  StreamPtr inner = container.OpenStream("EncryptedPackage");
  try {
    const int64_t stream_length = inner->Length();
    uint8_t head[8] = {};
    size_t got = 0;
    // A shorter stream leaves got at 0, so CheckDeclaredSize reports it as truncated instead of
    // this block raising an end-of-stream error.
    if (stream_length >= 8) {
      inner->SetPosition(0);
      got = inner->ReadAtMost(head);
      if (got < 8) throw EndOfStreamError();
    }
    const int64_t size =
        CheckDeclaredSize({head, got}, stream_length, options.MaxTotalDecompressedBytes());
    std::unique_ptr<PackageCipher> cipher = CreateCipher(descriptor, options.Password()->CodeUnits());
    if (options.VerifyEncryptedIntegrity()) {
      // The cast gives null for a cipher of another kind, which then opens without an integrity
      // check.
      if (auto* agile = dynamic_cast<AgilePackageCipher*>(cipher.get());
          agile != nullptr && agile->Descriptor().HasDataIntegrity()) {
        VerifyIntegrity(*inner, agile->Descriptor(), agile->IntermediateKey());
      }
    }
    return std::make_shared<DecryptedPackageStream>(inner, std::move(cipher), size);
  } catch (...) {
    // The constructor receives a copy of the pointer, so inner is still set here whichever step
    // failed.
    inner->Dispose();
    throw;
  }
}

DecryptedPackageStream::DecryptedPackageStream(StreamPtr inner, std::unique_ptr<PackageCipher> cipher,
                                               int64_t length)
    : inner_(std::move(inner)), cipher_(std::move(cipher)), length_(length) {
  inner_length_ = inner_->Length();
  plain_ = PooledBytes(kSegmentSize * kRunSegments);
  cipher_text_ = PooledBytes(kSegmentSize * kRunSegments);
}

DecryptedPackageStream::~DecryptedPackageStream() { Dispose(); }

void DecryptedPackageStream::CheckOpen() const {
  if (disposed_) throw ObjectDisposedError("DecryptedPackageStream");
}

int64_t DecryptedPackageStream::Length() {
  CheckOpen();
  return length_;
}

int64_t DecryptedPackageStream::Position() {
  CheckOpen();
  return position_;
}

void DecryptedPackageStream::SetPosition(int64_t value) {
  CheckOpen();
  if (value < 0) throw ArgumentOutOfRangeError("value");
  // A position past the end is accepted; Read then returns 0.
  position_ = value;
}

int64_t DecryptedPackageStream::Seek(int64_t offset, SeekOrigin origin) {
  CheckOpen();
  position_ = SeekTarget(offset, origin, position_, [&] { return length_; }, SeekRefusal::kArgumentFailure);
  return position_;
}

void DecryptedPackageStream::SetLength(int64_t) {
  throw UnsupportedError("The decrypted package stream does not support setting its length.");
}

void DecryptedPackageStream::Write(std::span<const uint8_t>) {
  throw UnsupportedError("The decrypted package stream does not support writing.");
}

void DecryptedPackageStream::EnsureSegment(int64_t index, int64_t wanted_end) {
  // A hit needs the segment to start inside the run. With current_ 4 and run_bytes_ 8192, segments
  // 4 and 5 are hits and 6 is a miss.
  if (current_ >= 0 && index >= current_ && (index - current_) * kSegmentSize < run_bytes_) return;
  const int64_t offset = 8 + kSegmentSize * index;
  const int64_t available = inner_length_ - offset;
  if (available <= 0) throw EndOfStreamError();
  // Rounds the wanted end down to the segment of its last byte: index 1 and wanted_end 10000 give
  // last 2, so two segments are fetched. The max keeps last from falling below index, and the
  // clamp keeps the run within the buffers.
  const int64_t last = std::max(wanted_end - 1, index * kSegmentSize) / kSegmentSize;
  const int64_t segments = std::clamp<int64_t>(last - index + 1, 1, kRunSegments);
  const size_t length = static_cast<size_t>(std::min(segments * kSegmentSize, available));
  const std::span<uint8_t> text = cipher_text_.span().first(length);
  // The ciphertext lands in its own buffer, so a failed read keeps the
  // current run as it was.
  inner_->SetPosition(offset);
  if (inner_->ReadAtMost(text) < length) throw EndOfStreamError();
  current_ = -1;
  for (size_t at = 0; at < length; at += static_cast<size_t>(kSegmentSize)) {
    const size_t n = std::min(length - at, static_cast<size_t>(kSegmentSize));
    // The index counts from the start of the package, not of the run, so a segment decrypts the
    // same way whichever run brings it in.
    cipher_->DecryptSegment(index + static_cast<int64_t>(at) / kSegmentSize, text.subspan(at, n),
                            plain_.span().subspan(at, n));
  }
  current_ = index;
  run_bytes_ = static_cast<int64_t>(length);
}

size_t DecryptedPackageStream::Read(std::span<uint8_t> dest) {
  CheckOpen();
  size_t total = 0;
  // Loops across runs until dest is full or the declared end is reached, so a short count means
  // the end of the package.
  while (total < dest.size() && position_ < length_) {
    EnsureSegment(position_ / kSegmentSize,
                  std::min(length_, position_ + static_cast<int64_t>(dest.size() - total)));
    // The run may begin before the wanted segment: at position 21000 with current_ 4, off is 21000
    // - 16384 = 4616.
    const int64_t off = position_ - current_ * kSegmentSize;
    // The bound by length_ is what holds back the padding that was decrypted along with the last
    // segment.
    const size_t n = static_cast<size_t>(std::min<int64_t>(
        {run_bytes_ - off, static_cast<int64_t>(dest.size() - total), length_ - position_}));
    std::memcpy(dest.data() + total, plain_.data() + off, n);
    total += n;
    position_ += static_cast<int64_t>(n);
  }
  return total;
}

void DecryptedPackageStream::Dispose() {
  if (disposed_) return;
  disposed_ = true;
  // The wipe has to come before Return, after which the buffer no longer belongs to this stream.
  SecureZero(plain_.data(), plain_.size());
  plain_.Return();
  cipher_text_.Return();
  current_ = -1;
  cipher_.reset();  // wipes its keys
  if (inner_ != nullptr) inner_->Dispose();
}

}  // namespace tabulo::crypto
