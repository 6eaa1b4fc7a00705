// EncryptionInfo streams from any bytes: the Standard and Agile parsers must
// either give a descriptor or raise one of the engine's failures. The spin
// limit is small so a parsed descriptor's count stays cheap to print.
#include <cstdint>

#include "core/crypto/encryption_descriptor.h"
#include "core/io/errors.h"
#include "core/reader/options.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const tabulo::TabuloOptions options =
      tabulo::TabuloOptions::Default().WithMaxPasswordSpinCount(10);
  try {
    auto d = tabulo::crypto::EncryptionDescriptor::Parse({data, size}, options);
    if (d->ToString().empty()) __builtin_trap();
    if (auto* a = dynamic_cast<const tabulo::crypto::AgileDescriptor*>(d.get())) {
      if (a->KeyData.BlockSize != 16 || a->PasswordEncryptor.SpinCount > 10 ||
          a->KeyData.SaltValue->size() != static_cast<size_t>(a->KeyData.SaltSize)) {
        __builtin_trap();
      }
    }
  } catch (const tabulo::TabuloError&) {
  }
  return 0;
}
