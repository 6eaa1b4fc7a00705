/*
 * Recognises encrypted packages and opens them along two paths. Both open the compound file,
 * insist on a password, parse EncryptionInfo into a descriptor and derive a cipher from it.
 * DecryptToMemory then checks the size and integrity and decrypts all segments into a vector.
 * OpenDecrypted leaves those steps to DecryptedPackageStream and wraps the result together with
 * its container, since the stream goes on reading from it. IsEncrypted needs no password and just
 * looks up the directory entry.
 */
#include "core/crypto/encrypted_package_opener.h"

#include <algorithm>
#include <cstring>

#include "core/cfb/cfb_container.h"
#include "core/crypto/decrypted_package_stream.h"
#include "core/crypto/encryption_descriptor.h"
#include "core/crypto/package_cipher.h"
#include "core/io/errors.h"
#include "core/reader/options.h"

namespace tabulo {

namespace {

using crypto::kSegmentSize;

constexpr std::string_view kPasswordRequired =
    "This workbook is encrypted. Supply TabuloOptions.Password to open it.";

bool HasEncryptedPackage(CfbContainer& container) {
  DirectoryEntry entry;
  return container.TryFindEntry("EncryptedPackage", entry);
}

// CreateCipher's callers dereference options.Password() without testing it, so both opening paths
// must call this first. It also runs before the descriptor is read, so a missing password is
// reported ahead of an unsupported cipher.
void RequirePassword(const TabuloOptions& options) {
  if (!options.Password()) throw ExcelEncryptionException(0, std::string(kPasswordRequired));
}

std::shared_ptr<const crypto::EncryptionDescriptor> ReadDescriptor(CfbContainer& container,
                                                                   const TabuloOptions& options) {
  // This buffer dies on return; the descriptor holds its own copies of the salts and wrapped
  // values.
  std::vector<uint8_t> info =
      container.ReadStream("EncryptionInfo", EncryptedPackageOpener::kMaxEncryptionInfoBytes);
  return crypto::EncryptionDescriptor::Parse(info, options);
}

// The stream that owns the container its decrypted stream reads from.
class OwnedDecryptedStream final : public Stream {
 public:
  OwnedDecryptedStream(std::unique_ptr<CfbContainer> container,
                       std::shared_ptr<crypto::DecryptedPackageStream> inner)
      : container_(std::move(container)), inner_(std::move(inner)) {}
  ~OwnedDecryptedStream() override { Dispose(); }

  bool CanRead() const override { return !disposed_; }
  bool CanSeek() const override { return !disposed_; }
  int64_t Length() override { return Inner().Length(); }
  int64_t Position() override { return Inner().Position(); }
  void SetPosition(int64_t value) override { Inner().SetPosition(value); }
  int64_t Seek(int64_t offset, SeekOrigin origin) override { return Inner().Seek(offset, origin); }
  // Refused without going through Inner(), so the answer is the same after Dispose.
  void SetLength(int64_t) override {
    throw UnsupportedError("The decrypted package stream does not support setting its length.");
  }
  size_t Read(std::span<uint8_t> dest) override { return Inner().Read(dest); }
  void Write(std::span<const uint8_t>) override {
    throw UnsupportedError("The decrypted package stream does not support writing.");
  }
  void Dispose() override {
    if (disposed_) return;
    disposed_ = true;
    // The decrypted stream reads from the container, so it is closed first.
    inner_->Dispose();
    container_->Dispose();
  }

 private:
  // The reading and seeking calls pass through here, which gives a disposed stream one error under
  // this class's name.
  crypto::DecryptedPackageStream& Inner() {
    if (disposed_) throw ObjectDisposedError("OwnedDecryptedStream");
    return *inner_;
  }
  // Declared before inner_ and therefore destroyed after it, matching the order in Dispose.
  std::unique_ptr<CfbContainer> container_;
  std::shared_ptr<crypto::DecryptedPackageStream> inner_;
  bool disposed_ = false;
};

}  // namespace

bool EncryptedPackageOpener::IsEncrypted(Stream& stream) {
  const int64_t position = stream.Position();
  // Restores the position on each way out, exceptions included. It is declared before the
  // container, so it runs after the container is gone and cannot be undone by it. A failing
  // SetPosition is swallowed because an exception leaving a destructor would end the process.
  struct Restore {
    Stream& s;
    int64_t p;
    ~Restore() {
      try {
        s.SetPosition(p);
      } catch (...) {
      }
    }
  } restore{stream, position};
  // Borrowed: the container never disposes the caller's stream.
  std::shared_ptr<Stream> borrowed(&stream, [](Stream*) {});
  try {
    auto container = CfbContainer::Open(borrowed, false, TabuloOptions::Default());
    const bool found = HasEncryptedPackage(*container);
    container->Dispose();
    return found;
  } catch (const InvalidDataError&) {
    return false;
  }
}

bool EncryptedPackageOpener::IsEncrypted(std::span<const uint8_t> bytes) {
  auto source = std::make_shared<MemoryByteSource>(bytes, nullptr);
  try {
    auto container = CfbContainer::Open(source, true, TabuloOptions::Default(), bytes);
    const bool found = HasEncryptedPackage(*container);
    container->Dispose();
    return found;
  } catch (const InvalidDataError&) {
    return false;
  }
}

std::vector<uint8_t> EncryptedPackageOpener::DecryptToMemory(std::span<const uint8_t> bytes,
                                                             const TabuloOptions& options) {
  auto source = std::make_shared<MemoryByteSource>(bytes, nullptr);
  std::unique_ptr<CfbContainer> container = CfbContainer::Open(source, true, options, bytes);
  // Declared after container, so the dispose runs while the unique_ptr still holds the object,
  // also when a later step throws.
  struct DisposeAtEnd {
    CfbContainer& c;
    ~DisposeAtEnd() { c.Dispose(); }
  } at_end{*container};
  RequirePassword(options);
  auto descriptor = ReadDescriptor(*container, options);
  // Read in place where the sectors allow: a copy of a large package costs
  // more in fresh pages than its decryption.
  std::vector<uint8_t> copy;
  // The view points into existing memory instead of owning any, so the container has to stay open
  // until the last segment is decrypted. An empty view leads to the copying read below, and copy
  // is declared out here because package refers to it until the end.
  std::span<const uint8_t> package =
      container->ContiguousStreamView("EncryptedPackage", options.MaxTotalDecompressedBytes());
  if (package.empty()) {
    copy = container->ReadStream("EncryptedPackage", options.MaxTotalDecompressedBytes());
    package = copy;
  }
  const int64_t l = static_cast<int64_t>(package.size());
  // Taking first(8) of a shorter span would be undefined, so the head is cut to what exists and
  // CheckDeclaredSize reports the truncation.
  const int64_t size = crypto::CheckDeclaredSize(
      package.first(std::min<size_t>(package.size(), 8)), l,
      options.MaxTotalDecompressedBytes());
  std::unique_ptr<crypto::PackageCipher> cipher =
      crypto::CreateCipher(descriptor, options.Password()->CodeUnits());
  // Runs ahead of the segment loop, so a failed check throws before any plaintext has been
  // produced.
  if (auto* agile = dynamic_cast<crypto::AgilePackageCipher*>(cipher.get());
      agile != nullptr && agile->Descriptor().HasDataIntegrity()) {
    MemoryStream view(package, nullptr);
    crypto::VerifyIntegrity(view, agile->Descriptor(), agile->IntermediateKey());
  }
  std::vector<uint8_t> result(static_cast<size_t>(size));
  PooledBytes work(kSegmentSize);
  // Declared after work, so the plaintext is wiped before the buffer is released, also when a
  // segment fails to decrypt.
  struct WipeWork {
    PooledBytes& w;
    ~WipeWork() { SecureZero(w.data(), w.size()); }
  } wipe{work};
  // Every segment is decrypted, those wholly past the declared size too, so
  // the work per package does not depend on a size field an attacker picks.
  for (int64_t b = 0, i = 0; b < l - 8; b += kSegmentSize, ++i) {
    const size_t c = static_cast<size_t>(std::min<int64_t>(kSegmentSize, l - 8 - b));
    cipher->DecryptSegment(i, package.subspan(static_cast<size_t>(8 + b), c),
                           work.span().first(c));
    // With 10000 bytes of ciphertext and a declared size of 5000, the three segments keep 4096,
    // 904 and nothing: the last has size - b = -3192. Without the test below, that negative count
    // would become a huge memcpy length.
    const int64_t keep = std::min<int64_t>(static_cast<int64_t>(c), size - b);
    if (keep > 0) std::memcpy(result.data() + b, work.data(), static_cast<size_t>(keep));
  }
  return result;
}

StreamPtr EncryptedPackageOpener::OpenDecrypted(StreamPtr stream, bool leave_open,
                                                const TabuloOptions& options) {
  if (stream == nullptr) throw ArgumentNullError("stream");
  // A failed open leaves the caller's stream alone.
  std::unique_ptr<CfbContainer> container = CfbContainer::Open(stream, !leave_open, options);
  try {
    RequirePassword(options);
    auto descriptor = ReadDescriptor(*container, options);
    auto decrypted = crypto::DecryptedPackageStream::Open(*container, descriptor, options);
    // The container is handed over in this last step, so a failure in the steps before it leaves
    // the handler below a container to dispose.
    return std::make_shared<OwnedDecryptedStream>(std::move(container), std::move(decrypted));
  } catch (...) {
    container->Dispose();
    throw;
  }
}

}  // namespace tabulo
