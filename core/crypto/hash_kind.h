// The hash algorithms of the encryption descriptors and their digest sizes.
#pragma once

#include <cstdint>
#include <string_view>

namespace tabulo::crypto {

enum class HashKind : int32_t { kSha1 = 0, kSha256 = 1, kSha384 = 2, kSha512 = 3 };

constexpr size_t HashSize(HashKind kind) {
  switch (kind) {
    case HashKind::kSha1: return 20;
    case HashKind::kSha256: return 32;
    case HashKind::kSha384: return 48;
    case HashKind::kSha512: return 64;
  }
  return 0;
}

// The name under which the cryptographic library provides the digest (also
// the descriptor's spelling).
constexpr std::string_view HashName(HashKind kind) {
  switch (kind) {
    case HashKind::kSha1: return "SHA1";
    case HashKind::kSha256: return "SHA256";
    case HashKind::kSha384: return "SHA384";
    case HashKind::kSha512: return "SHA512";
  }
  return "";
}

// HMAC block sizes: 64 bytes for SHA-1 and SHA-256, 128 for SHA-384/512.
constexpr size_t HashBlockSize(HashKind kind) {
  return kind == HashKind::kSha384 || kind == HashKind::kSha512 ? 128 : 64;
}

constexpr size_t kMaxDigestSize = 64;

}  // namespace tabulo::crypto
