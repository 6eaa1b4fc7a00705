// The floor of Agile encryption and decryption, measured straight on
// libcrypto (loaded at run time by the library's own loader, as every
// package open loads it): the 100,000-spin SHA-512 password hash, one
// AES-256-CBC pass in 4096-byte segments, one HMAC-SHA-512 pass, and the
// first touch of a fresh buffer of the package's size (every call that
// returns a whole package in new memory pays it once).
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "bench/crypto_summary.h"
#include "core/crypto/libcrypto.h"
#include "core/crypto/primitives.h"

namespace tabulo::bench {

// H0 = SHA-512(salt + password), then 100,000 times H = SHA-512(LE32(i) + H),
// one context reused, the digest fetched once.
inline void BM_EvpSpinLoop(benchmark::State& state) {
  const crypto::LibCrypto& lib = crypto::LibCrypto::Get();
  const crypto::EvpMd* md = lib.Digest(crypto::HashKind::kSha512);
  crypto::EvpMdCtx* ctx = lib.EVP_MD_CTX_new();
  const uint8_t salt[16] = {1, 2, 3};
  const uint8_t pw[] = {'P', 0, 'a', 0, 's', 0, 's', 0, 'w', 0, '0', 0, 'r', 0, 'd', 0, '!', 0};
  uint8_t h[68] = {};
  unsigned int len = 0;
  for (auto _ : state) {
    IterationTimer t("EvpSpinLoop");
    lib.EVP_DigestInit_ex(ctx, md, nullptr);
    lib.EVP_DigestUpdate(ctx, salt, sizeof salt);
    lib.EVP_DigestUpdate(ctx, pw, sizeof pw);
    lib.EVP_DigestFinal_ex(ctx, h + 4, &len);
    for (uint32_t i = 0; i < 100000; ++i) {
      h[0] = static_cast<uint8_t>(i);
      h[1] = static_cast<uint8_t>(i >> 8);
      h[2] = static_cast<uint8_t>(i >> 16);
      h[3] = static_cast<uint8_t>(i >> 24);
      lib.EVP_DigestInit_ex(ctx, md, nullptr);
      lib.EVP_DigestUpdate(ctx, h, sizeof h);
      lib.EVP_DigestFinal_ex(ctx, h + 4, &len);
    }
    benchmark::DoNotOptimize(h);
  }
  lib.EVP_MD_CTX_free(ctx);
}

// One AES-256-CBC pass over `data`'s whole blocks, an IV set per 4096-byte
// segment, into a buffer allocated (and touched) beforehand.
inline void AesCbcPass(benchmark::State& state, std::span<const uint8_t> data, bool encrypt, const char* name) {
  const size_t n = data.size() / 16 * 16;
  std::vector<uint8_t> out(n);
  const uint8_t key[32] = {7}, iv[16] = {9};
  crypto::AesContext aes(key, true, encrypt);
  for (auto _ : state) {
    IterationTimer t(name);
    for (size_t at = 0; at < n; at += 4096) {
      const size_t len = std::min<size_t>(4096, n - at);
      aes.Run(iv, data.subspan(at, len), {out.data() + at, len});
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(n));
}

inline void HmacSha512Pass(benchmark::State& state, std::span<const uint8_t> data) {
  const uint8_t key[64] = {5};
  for (auto _ : state) {
    IterationTimer t("HmacSha512");
    crypto::Hmac mac(crypto::HashKind::kSha512, key);
    mac.Update(data);
    crypto::SecretBytes v = mac.Final();
    benchmark::DoNotOptimize(v.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(data.size()));
}

// A zero-filled vector of `bytes`, allocated and dropped each time: big
// blocks come fresh from the kernel, so this is page-fault cost.
inline void FirstTouch(benchmark::State& state, size_t bytes) {
  for (auto _ : state) {
    IterationTimer t("FirstTouch");
    std::vector<uint8_t> v(bytes);
    benchmark::DoNotOptimize(v.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
}

// The sum of recorded parts, recorded as `name` (nothing when one is
// missing).
inline void RecordSum(const char* name, std::initializer_list<std::pair<const char*, double>> parts) {
  double sum = 0;
  for (const auto& [part, times] : parts) {
    const auto it = Best().find(part);
    if (it == Best().end()) return;
    sum += it->second * times;
  }
  Best()[name] = sum;
}

}  // namespace tabulo::bench
