// Package encryption round trip: the first bytes pick a password, the rest
// (behind a ZIP signature) is the package. Encrypted in memory at spin count
// 1 and decrypted by the package stream with the integrity check, the bytes
// must come back exactly.
#include <cstdint>
#include <string>
#include <vector>

#include "core/crypto/encrypted_package_opener.h"
#include "core/crypto/package_encryptor.h"
#include "core/io/errors.h"
#include "core/reader/options.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t password_len = 1 + data[0] % 24;
  if (size < 1 + password_len) return 0;
  const std::string password(reinterpret_cast<const char*>(data + 1), password_len);
  std::vector<uint8_t> package = {'P', 'K', 3, 4};
  package.insert(package.end(), data + 1 + password_len, data + size);

  auto pw = tabulo::ExcelPassword::FromUtf8(password);
  tabulo::MemoryStream in(std::span<const uint8_t>(package), nullptr);
  tabulo::MemoryStream out;
  tabulo::crypto::PackageEncryptor::Encrypt(in, out, *pw, 1);
  auto file = std::make_shared<tabulo::MemoryStream>(out.TakeBytes());
  const tabulo::TabuloOptions options = tabulo::TabuloOptions::Default()
                                            .WithPassword(pw)
                                            .WithVerifyEncryptedIntegrity(true);
  auto plain = tabulo::EncryptedPackageOpener::OpenDecrypted(file, false, options);
  std::vector<uint8_t> read;
  plain->CopyTo(read);
  if (read != package) __builtin_trap();
  return 0;
}
