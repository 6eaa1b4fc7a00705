// ASCII letter case, for names that outside bytes spell in any case: part
// names, declared encodings, number words. Only A-Z fold; every other byte,
// UTF-8 included, compares as it is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tabulo {

constexpr uint8_t LowerAscii(uint8_t b) noexcept {
  return b >= 'A' && b <= 'Z' ? static_cast<uint8_t>(b + ('a' - 'A')) : b;
}

constexpr char LowerAscii(char c) noexcept { return static_cast<char>(LowerAscii(static_cast<uint8_t>(c))); }

// Whether the `n` bytes at `p` equal `lower` (written in lower case) once
// their ASCII letters are lowered.
constexpr bool EqualsLowerAscii(const uint8_t* p, size_t n, std::string_view lower) noexcept {
  if (n != lower.size()) return false;
  for (size_t i = 0; i < n; ++i) {
    if (LowerAscii(p[i]) != static_cast<uint8_t>(lower[i])) return false;
  }
  return true;
}

}  // namespace tabulo
