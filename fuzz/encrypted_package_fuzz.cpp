// Encrypted packages from any bytes (seeds at spin count 1): detection, the
// memory path and the stream path. When both paths open, the stream must
// read exactly the bytes the memory path decrypted.
#include <cstdint>
#include <vector>

#include "core/crypto/encrypted_package_opener.h"
#include "core/io/errors.h"
#include "core/reader/options.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const tabulo::TabuloOptions options = tabulo::TabuloOptions::Default()
                                                   .WithMaxPasswordSpinCount(1)
                                                   .WithMaxTotalDecompressedBytes(1 << 20)
                                                   .WithPassword(tabulo::ExcelPassword::FromUtf8("tabulo"));
  const std::span<const uint8_t> bytes(data, size);
  try {
    if (!tabulo::EncryptedPackageOpener::IsEncrypted(bytes)) return 0;
  } catch (const tabulo::TabuloError&) {
    return 0;
  }
  std::vector<uint8_t> memory;
  bool memory_ok = false;
  try {
    memory = tabulo::EncryptedPackageOpener::DecryptToMemory(bytes, options);
    memory_ok = true;
  } catch (const tabulo::TabuloError&) {
  }
  try {
    auto stream = std::make_shared<tabulo::MemoryStream>(bytes, nullptr);
    auto plain = tabulo::EncryptedPackageOpener::OpenDecrypted(
        stream, false, options.WithVerifyEncryptedIntegrity(true));
    std::vector<uint8_t> read;
    plain->CopyTo(read);
    if (memory_ok && read != memory) __builtin_trap();
    plain->Dispose();
  } catch (const tabulo::TabuloError&) {
  }
  return 0;
}
