/*
 * Wraps libcrypto's digest and cipher contexts in objects that own them and turn failed calls into
 * exceptions, next to buffers that wipe themselves. A Digest goes through Init, Update and Final,
 * and can then be started again with Init; Hash runs the whole sequence. Hmac drives two such
 * digests, while an AesContext is keyed at construction and transforms data in Run.
 */
#include "core/crypto/primitives.h"

#include <cstring>
#include <string>

#include "core/io/errors.h"
#include "core/reader/options.h"

namespace tabulo::crypto {

namespace {

[[noreturn]] void FailPrimitive(const char* what) {
  throw IoError(std::string("The cryptographic library failed in ") + what + ".");
}

}  // namespace

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  if (this != &other) {
    // The old bytes are wiped here because the vector's move assignment would release them as they
    // are. The self-check keeps a self-move from zeroing the live data.
    Wipe();
    bytes_ = std::move(other.bytes_);
  }
  return *this;
}

void SecretBytes::Truncate(size_t size) noexcept {
  if (size >= bytes_.size()) return;
  SecureZero(bytes_.data() + size, bytes_.size() - size);
  bytes_.resize(size);  // shrinking never reallocates
}

void SecretBytes::Wipe() noexcept { SecureZero(bytes_.data(), bytes_.size()); }

template <size_t N>
WipedArray<N>::~WipedArray() {
  SecureZero(bytes, N);
}
// The destructor is defined in this file, so a size used elsewhere needs its instantiation here or
// the program does not link.
template struct WipedArray<16>;
template struct WipedArray<64>;
template struct WipedArray<68>;
template struct WipedArray<128>;

bool ConstantTimeEquals(std::span<const uint8_t> a, std::span<const uint8_t> b) noexcept {
  if (a.size() != b.size()) return false;
  // The loop goes through all the bytes instead of stopping at the first difference; `volatile`
  // keeps the compiler from turning it into an early exit.
  volatile uint8_t diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff = static_cast<uint8_t>(diff | (a[i] ^ b[i]));
  return diff == 0;
}

Digest::Digest(HashKind kind)
    : lib_(LibCrypto::Get()), md_(lib_.Digest(kind)), ctx_(lib_.EVP_MD_CTX_new()), kind_(kind) {
  if (ctx_ == nullptr) throw std::bad_alloc();
}

Digest::~Digest() { lib_.EVP_MD_CTX_free(ctx_); }

void Digest::Init() {
  if (lib_.EVP_DigestInit_ex(ctx_, md_, nullptr) != 1) FailPrimitive("a digest initialisation");
}

void Digest::Update(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return;
  if (lib_.EVP_DigestUpdate(ctx_, bytes.data(), bytes.size()) != 1) FailPrimitive("a digest update");
}

void Digest::Final(uint8_t* out) {
  unsigned int n = 0;
  if (lib_.EVP_DigestFinal_ex(ctx_, out, &n) != 1 || n != Size()) FailPrimitive("a digest");
}

void Digest::Hash(std::span<const uint8_t> a, std::span<const uint8_t> b, uint8_t* out) {
  Init();
  Update(a);
  Update(b);
  Final(out);
}

SecretBytes HashOf(HashKind kind, std::span<const uint8_t> a, std::span<const uint8_t> b) {
  Digest d(kind);
  SecretBytes out(d.Size());
  d.Hash(a, b, out.data());
  return out;
}

// A key longer than a block is replaced by its digest; a shorter one is padded by the array's
// initial zeros. With SHA-512 the block is 128 bytes, so a 64-byte key fills the first half and
// the rest of `ipad` is plain 0x36.
Hmac::Hmac(HashKind kind, std::span<const uint8_t> key) : inner_(kind), outer_(kind) {
  const size_t block = HashBlockSize(kind);
  WipedArray<128> k0;
  if (key.size() > block) {
    inner_.Hash(key, {}, k0.data());
  } else if (!key.empty()) {
    std::memcpy(k0.data(), key.data(), key.size());
  }
  WipedArray<128> ipad;
  for (size_t i = 0; i < block; ++i) {
    ipad.bytes[i] = static_cast<uint8_t>(k0.bytes[i] ^ 0x36);
    opad_.bytes[i] = static_cast<uint8_t>(k0.bytes[i] ^ 0x5C);
  }
  inner_.Init();
  inner_.Update({ipad.bytes, block});
}

void Hmac::Update(std::span<const uint8_t> bytes) { inner_.Update(bytes); }

// Computes H(opad + inner digest). Nothing restarts `inner_` afterwards, so one Hmac yields one
// result.
SecretBytes Hmac::Final() {
  WipedArray<64> inner_digest;
  inner_.Final(inner_digest.data());
  SecretBytes out(outer_.Size());
  outer_.Init();
  outer_.Update({opad_.bytes, HashBlockSize(outer_.Kind())});
  outer_.Update({inner_digest.bytes, inner_.Size()});
  outer_.Final(out.data());
  return out;
}

AesContext::AesContext(std::span<const uint8_t> key, bool cbc_mode, bool encrypt)
    : lib_(LibCrypto::Get()), ctx_(nullptr), cbc_(cbc_mode), encrypt_(encrypt) {
  const EvpCipher* cipher = lib_.Aes(key.size(), cbc_mode);
  ctx_ = lib_.EVP_CIPHER_CTX_new();
  if (ctx_ == nullptr) throw std::bad_alloc();
  // The key schedule is set up once; each Run only re-seeds the IV.
  if (lib_.EVP_CipherInit_ex(ctx_, cipher, nullptr, key.data(), nullptr, encrypt ? 1 : 0) != 1 ||
      lib_.EVP_CIPHER_CTX_set_padding(ctx_, 0) != 1) {
    // A constructor that throws gets no destructor call, so the context must be freed by hand.
    lib_.EVP_CIPHER_CTX_free(ctx_);
    FailPrimitive("an AES key setup");
  }
}

AesContext::~AesContext() { lib_.EVP_CIPHER_CTX_free(ctx_); }  // frees wipe the key schedule

void AesContext::Run(std::span<const uint8_t> iv, std::span<const uint8_t> in,
                     std::span<uint8_t> out) {
  // 0x7FFFFFF0 is the largest multiple of 16 that fits the int length passed to EVP_CipherUpdate.
  if (in.size() % 16 != 0 || out.size() < in.size() || in.size() > 0x7FFFFFF0u) {
    throw InternalError("AES input of " + DecimalText(static_cast<int64_t>(in.size())) +
                        " bytes is not whole blocks.");
  }
  if (cbc_ && iv.size() != 16) throw InternalError("AES-CBC needs a 16-byte IV.");
  if (in.empty()) return;
  // Null cipher and key arguments keep the ones set at construction; only the IV changes, so a CBC
  // call does not depend on the calls before it.
  if (cbc_ && lib_.EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, iv.data(),
                                     encrypt_ ? 1 : 0) != 1) {
    FailPrimitive("an AES IV setup");
  }
  int produced = 0;
  const int n = static_cast<int>(in.size());
  if (lib_.EVP_CipherUpdate(ctx_, out.data(), &produced, in.data(), n) != 1) {
    FailPrimitive("AES");
  }
  if (produced != n) {
    throw IoError("The AES transform consumed " + DecimalText(n) + " bytes but produced " +
                  DecimalText(produced) + "; a segment cipher must transform a whole segment.");
  }
}

}  // namespace tabulo::crypto
