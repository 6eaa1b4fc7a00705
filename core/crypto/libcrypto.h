// OpenSSL's libcrypto 3, loaded at run time. The library is never linked:
// a host without it still opens every plain workbook, and only the first key
// derivation of an encrypted package looks for it (dlopen once behind a
// gate, so concurrent first opens load it once and a failure is remembered).
// The symbols land in typed pointers; the OpenSSL types stay opaque, so no
// OpenSSL header is needed to build. Nothing is ever unloaded or cleaned up:
// OpenSSL's global state belongs to the process, which may share it with the
// host.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/crypto/hash_kind.h"

extern "C" {
struct evp_md_st;
struct evp_md_ctx_st;
struct evp_cipher_st;
struct evp_cipher_ctx_st;
struct ossl_lib_ctx_st;
struct engine_st;
}

namespace tabulo::crypto {

using EvpMd = evp_md_st;
using EvpMdCtx = evp_md_ctx_st;
using EvpCipher = evp_cipher_st;
using EvpCipherCtx = evp_cipher_ctx_st;

// The entry points used, with the signatures of OpenSSL 3's headers.
struct LibCrypto {
  EvpMd* (*EVP_MD_fetch)(ossl_lib_ctx_st*, const char*, const char*);
  EvpMdCtx* (*EVP_MD_CTX_new)();
  void (*EVP_MD_CTX_free)(EvpMdCtx*);
  int (*EVP_DigestInit_ex)(EvpMdCtx*, const EvpMd*, engine_st*);
  int (*EVP_DigestUpdate)(EvpMdCtx*, const void*, size_t);
  int (*EVP_DigestFinal_ex)(EvpMdCtx*, unsigned char*, unsigned int*);
  EvpCipher* (*EVP_CIPHER_fetch)(ossl_lib_ctx_st*, const char*, const char*);
  EvpCipherCtx* (*EVP_CIPHER_CTX_new)();
  void (*EVP_CIPHER_CTX_free)(EvpCipherCtx*);
  int (*EVP_CipherInit_ex)(EvpCipherCtx*, const EvpCipher*, engine_st*, const unsigned char*,
                           const unsigned char*, int);
  int (*EVP_CipherUpdate)(EvpCipherCtx*, unsigned char*, int*, const unsigned char*, int);
  int (*EVP_CIPHER_CTX_set_padding)(EvpCipherCtx*, int);
  int (*RAND_bytes)(unsigned char*, int);
  int (*RAND_priv_bytes)(unsigned char*, int);

  // Algorithms fetched once at load; null when the library's providers lack
  // one (a FIPS-only configuration without SHA-1, say).
  const EvpMd* digests[4];
  const EvpCipher* cbc[3];  // AES-128/192/256-CBC
  const EvpCipher* ecb[3];  // AES-128/192/256-ECB

  // The library, loading it on first use. A library that cannot be loaded
  // fails this and every later call with an UnsupportedError naming it and
  // the loader's reason.
  static const LibCrypto& Get();

  // The digest of a kind, or an UnsupportedError when the library lacks it.
  const EvpMd* Digest(HashKind kind) const;
  // AES of 16, 24 or 32 key bytes in CBC or ECB mode.
  const EvpCipher* Aes(size_t key_bytes, bool cbc_mode) const;
};

// Fills `out` from the library's cryptographically secure generator: the
// private generator (`RAND_priv_bytes`) for key material, the public one for
// salts. A generator that reports anything but success raises IoError; the
// bytes are then never used.
void RandomBytes(std::span<uint8_t> out, bool private_generator);

// Tests only: forget the loaded library (never unloading it) and look for
// `library_name` on the next use. Not safe while another thread opens a
// package.
void ResetLibCryptoForTesting(std::string_view library_name);

inline constexpr std::string_view kLibCryptoName = "libcrypto.so.3";

}  // namespace tabulo::crypto
