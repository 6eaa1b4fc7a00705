/*
 * Turns raw cell bytes into shared, immutable UTF-8 strings, repairing ill-formed input on the
 * way. GetString hashes a short text to one slot and either returns the string held there or has
 * MakeCachedString decode the bytes and overwrites the slot. Decoding copies the well-formed
 * prefix in one piece and goes sequence by sequence only from the first fault on. The hash seed is
 * drawn on first use and then shared by the whole process, so hash values can differ between runs
 * and must not be stored.
 */
#include "core/io/string_cache.h"

#include <sys/random.h>

#include <chrono>
#include <cstring>

#include "core/io/utf8_text.h"

namespace tabulo {

namespace {

uint32_t DrawSeed() noexcept {
  uint32_t seed = 0;
  // GRND_NONBLOCK makes the call fail instead of waiting, so anything but four full bytes falls
  // through to the mix below.
  if (getrandom(&seed, sizeof seed, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof seed)) return seed;
  // No entropy yet (early boot): the clock and an address still differ per process.
  auto now = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  auto addr = reinterpret_cast<uintptr_t>(&seed);
  // The upper halves are folded in by XOR because the cast keeps only the low 32 bits.
  return static_cast<uint32_t>(now ^ (now >> 32) ^ addr ^ (addr >> 32));
}

uint32_t ProcessSeed() noexcept {
  // A function-local static is initialised once even when threads race here; a seed that changed
  // later would send known texts to other slots.
  static const uint32_t seed = DrawSeed();
  return seed;
}

constexpr uint32_t kPrime1 = 2654435761u;
constexpr uint32_t kPrime2 = 2246822519u;
constexpr uint32_t kPrime3 = 3266489917u;
constexpr uint32_t kPrime4 = 668265263u;
constexpr uint32_t kPrime5 = 374761393u;

inline uint32_t Rotl(uint32_t x, int r) { return (x << r) | (x >> (32 - r)); }
inline uint32_t Load32(const uint8_t* p) {
  uint32_t v;
  // memcpy because p may have any alignment.
  std::memcpy(&v, p, 4);
  return v;  // lanes are little-endian; every target is
}
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "hash lanes assume little-endian loads");
inline uint32_t Round(uint32_t acc, uint32_t lane) { return Rotl(acc + lane * kPrime2, 13) * kPrime1; }

}  // namespace

size_t ValidUtf8Prefix(std::span<const uint8_t> bytes) noexcept {
  const uint8_t* p = bytes.data();
  const uint8_t* end = p + bytes.size();
  const uint8_t* start = p;
  while (p < end) {
    // Eight ASCII bytes at a time: the common case of cell text.
    while (end - p >= 8) {
      uint64_t w;
      std::memcpy(&w, p, 8);
      // A set top bit in any of the eight bytes means non-ASCII. The code below then steps over
      // one sequence, and the outer loop tries the fast path again.
      if (w & 0x8080808080808080ull) break;
      p += 8;
    }
    if (p == end) break;
    size_t bad = 0;
    size_t n = Utf8Text::SequenceLength(p, end, bad);
    if (n == 0) break;
    p += n;
  }
  return static_cast<size_t>(p - start);
}

std::string DecodeUtf8(std::span<const uint8_t> bytes) {
  size_t valid = ValidUtf8Prefix(bytes);
  std::string out(reinterpret_cast<const char*>(bytes.data()), valid);
  if (valid == bytes.size()) return out;
  const uint8_t* p = bytes.data() + valid;
  const uint8_t* end = bytes.data() + bytes.size();
  while (p < end) {
    size_t bad = 0;
    size_t n = Utf8Text::SequenceLength(p, end, bad);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // Skips just the ill-formed subpart, so decoding resumes at the next byte that may start a
      // sequence: 41 FF 42 becomes 41 EF BF BD 42.
      p += bad;
    } else {
      out.append(reinterpret_cast<const char*>(p), n);
      p += n;
    }
  }
  return out;
}

const CachedString& EmptyCachedString() noexcept {
  // Never deleted, so the returned reference stays valid even while other statics are being
  // destroyed.
  static const CachedString* empty = new CachedString(std::make_shared<const std::string>());
  return *empty;
}

CachedString MakeCachedString(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return EmptyCachedString();
  return std::make_shared<const std::string>(DecodeUtf8(bytes));
}

Utf8StringCache::Utf8StringCache() : slots_(new CachedString[kSlots]) {}

uint32_t Utf8StringCache::Hash(std::span<const uint8_t> bytes) noexcept {
  const uint8_t* p = bytes.data();
  size_t len = bytes.size();
  const uint8_t* end = p + len;
  uint32_t seed = ProcessSeed();
  uint32_t h;
  if (len >= 16) {
    uint32_t v1 = seed + kPrime1 + kPrime2, v2 = seed + kPrime2, v3 = seed, v4 = seed - kPrime1;
    // Whole 16-byte stripes feed the four lanes and the rest is mixed in below: 23 bytes take one
    // stripe, one 4-byte step and three single bytes.
    while (end - p >= 16) {
      v1 = Round(v1, Load32(p));
      v2 = Round(v2, Load32(p + 4));
      v3 = Round(v3, Load32(p + 8));
      v4 = Round(v4, Load32(p + 12));
      p += 16;
    }
    h = Rotl(v1, 1) + Rotl(v2, 7) + Rotl(v3, 12) + Rotl(v4, 18);
  } else {
    h = seed + kPrime5;
  }
  h += static_cast<uint32_t>(len);
  while (end - p >= 4) {
    h = Rotl(h + Load32(p) * kPrime3, 17) * kPrime4;
    p += 4;
  }
  while (p < end) {
    h = Rotl(h + *p * kPrime5, 11) * kPrime1;
    ++p;
  }
  h ^= h >> 15;
  h *= kPrime2;
  h ^= h >> 13;
  h *= kPrime3;
  h ^= h >> 16;
  return h;
}

CachedString Utf8StringCache::GetString(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return EmptyCachedString();
  if (bytes.size() > static_cast<size_t>(kMaxCachedBytes)) return MakeCachedString(bytes);
  // The mask is kSlots - 1 and works only while kSlots is 1024; change both together.
  CachedString& slot = slots_[Hash(bytes) & 0x3FFu];
  // A cached string matches when its UTF-8 bytes are these bytes; a string
  // decoded from ill-formed bytes never does, and is decoded afresh.
  if (slot && slot->size() == bytes.size() && std::memcmp(slot->data(), bytes.data(), bytes.size()) == 0) {
    return slot;
  }
  // Replacing the slot drops only the cache's own reference; callers that hold the earlier string
  // keep it alive.
  slot = MakeCachedString(bytes);
  return slot;
}

}  // namespace tabulo
