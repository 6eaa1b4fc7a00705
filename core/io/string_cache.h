// Turning cell bytes into strings. Strings handed out are immutable and
// shared (CachedString), so a cache can give the same object again and
// callers may keep it past the row.
//
// Utf8StringCache interns short texts for one row enumerator (one thread):
// 1024 slots chosen by a seeded 32-bit hash, texts of at most 64 bytes; a
// collision simply replaces the slot. The seed is drawn once per process so
// that a hostile file cannot aim its texts at one slot.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace tabulo {

using CachedString = std::shared_ptr<const std::string>;

// UTF-8 with every ill-formed sequence replaced by U+FFFD (one per maximal
// ill-formed subpart, as the Unicode standard recommends); well-formed input
// comes back unchanged.
std::string DecodeUtf8(std::span<const uint8_t> bytes);
// The length of the longest well-formed prefix.
size_t ValidUtf8Prefix(std::span<const uint8_t> bytes) noexcept;
// One shared empty string (no allocation per call).
const CachedString& EmptyCachedString() noexcept;
CachedString MakeCachedString(std::span<const uint8_t> bytes);

class Utf8StringCache {
 public:
  static constexpr int32_t kSlots = 1024;
  static constexpr int32_t kMaxCachedBytes = 64;

  Utf8StringCache();
  Utf8StringCache(const Utf8StringCache&) = delete;
  Utf8StringCache& operator=(const Utf8StringCache&) = delete;

  // The string for these bytes: empty for none, a new string above 64 bytes,
  // else the slot's string when its bytes match, or a new one stored there.
  CachedString GetString(std::span<const uint8_t> bytes);

  // xxHash32 of the bytes with this process's seed.
  static uint32_t Hash(std::span<const uint8_t> bytes) noexcept;

 private:
  std::unique_ptr<CachedString[]> slots_;
};

}  // namespace tabulo
