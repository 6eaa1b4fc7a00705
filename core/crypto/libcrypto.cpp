#include "core/crypto/libcrypto.h"

#include <dlfcn.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

#include "core/io/errors.h"
#include "core/io/once_gate.h"

namespace tabulo::crypto {

namespace {

struct Loader {
  std::string name{kLibCryptoName};
  std::unique_ptr<OnceGate> gate = std::make_unique<OnceGate>();
  LibCrypto library{};
};

Loader& TheLoader() {
  static Loader* loader = new Loader();  // never destroyed: used until exit
  return *loader;
}

[[noreturn]] void FailLoad(const std::string& name, std::string_view reason) {
  throw UnsupportedError("Encrypted workbooks need the cryptographic library " + name +
                         ", which could not be loaded: " + std::string(reason) + ".");
}

template <typename F>
void Bind(void* handle, const std::string& name, const char* symbol, F& out) {
  dlerror();
  void* p = dlsym(handle, symbol);
  if (p == nullptr) {
    const char* why = dlerror();
    FailLoad(name, why != nullptr ? why : std::string(symbol) + " is missing");
  }
  out = reinterpret_cast<F>(p);
}

void Load(Loader& loader) {
  const std::string& name = loader.name;
  // RTLD_LOCAL keeps OpenSSL's symbols out of the global namespace, where
  // they could shadow or be shadowed by a copy the host links.
  void* handle = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = dlerror();
    FailLoad(name, why != nullptr ? why : "unknown reason");
  }
  LibCrypto l{};
  Bind(handle, name, "EVP_MD_fetch", l.EVP_MD_fetch);
  Bind(handle, name, "EVP_MD_CTX_new", l.EVP_MD_CTX_new);
  Bind(handle, name, "EVP_MD_CTX_free", l.EVP_MD_CTX_free);
  Bind(handle, name, "EVP_DigestInit_ex", l.EVP_DigestInit_ex);
  Bind(handle, name, "EVP_DigestUpdate", l.EVP_DigestUpdate);
  Bind(handle, name, "EVP_DigestFinal_ex", l.EVP_DigestFinal_ex);
  Bind(handle, name, "EVP_CIPHER_fetch", l.EVP_CIPHER_fetch);
  Bind(handle, name, "EVP_CIPHER_CTX_new", l.EVP_CIPHER_CTX_new);
  Bind(handle, name, "EVP_CIPHER_CTX_free", l.EVP_CIPHER_CTX_free);
  Bind(handle, name, "EVP_CipherInit_ex", l.EVP_CipherInit_ex);
  Bind(handle, name, "EVP_CipherUpdate", l.EVP_CipherUpdate);
  Bind(handle, name, "EVP_CIPHER_CTX_set_padding", l.EVP_CIPHER_CTX_set_padding);
  Bind(handle, name, "RAND_bytes", l.RAND_bytes);
  Bind(handle, name, "RAND_priv_bytes", l.RAND_priv_bytes);
  // Explicit fetches once: the implicit fetch of EVP_sha512() and friends
  // would repeat a provider lookup on every digest initialisation, which the
  // spin loop makes 100,000 times.
  for (int k = 0; k < 4; ++k) {
    l.digests[k] = l.EVP_MD_fetch(nullptr, std::string(HashName(static_cast<HashKind>(k))).c_str(),
                                  nullptr);
  }
  static constexpr const char* kCbc[3] = {"AES-128-CBC", "AES-192-CBC", "AES-256-CBC"};
  static constexpr const char* kEcb[3] = {"AES-128-ECB", "AES-192-ECB", "AES-256-ECB"};
  for (int k = 0; k < 3; ++k) {
    l.cbc[k] = l.EVP_CIPHER_fetch(nullptr, kCbc[k], nullptr);
    l.ecb[k] = l.EVP_CIPHER_fetch(nullptr, kEcb[k], nullptr);
  }
  loader.library = l;
}

}  // namespace

const LibCrypto& LibCrypto::Get() {
  Loader& loader = TheLoader();
  int unused = 0;
  loader.gate->Run(unused, [&](int&) { Load(loader); }, [](int&) {});
  return loader.library;
}

const EvpMd* LibCrypto::Digest(HashKind kind) const {
  const int k = static_cast<int>(kind);
  if (k < 0 || k > 3 || digests[k] == nullptr) {
    throw UnsupportedError("The cryptographic library does not provide the " +
                           std::string(k >= 0 && k <= 3 ? HashName(kind) : "requested") +
                           " digest.");
  }
  return digests[k];
}

const EvpCipher* LibCrypto::Aes(size_t key_bytes, bool cbc_mode) const {
  const int k = key_bytes == 16 ? 0 : key_bytes == 24 ? 1 : key_bytes == 32 ? 2 : -1;
  if (k < 0) throw InternalError("AES key of " + DecimalText(static_cast<int64_t>(key_bytes)) + " bytes.");
  const EvpCipher* c = cbc_mode ? cbc[k] : ecb[k];
  if (c == nullptr) {
    throw UnsupportedError("The cryptographic library does not provide AES-" +
                           DecimalText(static_cast<int64_t>(key_bytes) * 8) +
                           (cbc_mode ? "-CBC." : "-ECB."));
  }
  return c;
}

void RandomBytes(std::span<uint8_t> out, bool private_generator) {
  const LibCrypto& lib = LibCrypto::Get();
  auto draw = private_generator ? lib.RAND_priv_bytes : lib.RAND_bytes;
  // The int count of the library's interface: draw in pieces that fit it.
  size_t done = 0;
  while (done < out.size()) {
    const int n = static_cast<int>(std::min<size_t>(out.size() - done, 1 << 20));
    if (draw(out.data() + done, n) != 1) {
      throw IoError(std::string("The cryptographic library's random generator failed (") +
                    (private_generator ? "RAND_priv_bytes" : "RAND_bytes") + ").");
    }
    done += static_cast<size_t>(n);
  }
}

void ResetLibCryptoForTesting(std::string_view library_name) {
  Loader& loader = TheLoader();
  // The library stays loaded for the life of the process, and so do the
  // algorithms fetched from it: a reset keeps the earlier load reachable
  // rather than dropping the only pointers to them.
  static std::vector<LibCrypto>* retired = new std::vector<LibCrypto>();
  retired->push_back(loader.library);
  loader.name = std::string(library_name);
  loader.gate = std::make_unique<OnceGate>();
  loader.library = LibCrypto{};
}

}  // namespace tabulo::crypto
