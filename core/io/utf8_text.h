// UTF-8 facts the writers need without converting text: its length in UTF-16
// code units (the unit in which the formats state their limits), its UTF-16
// form when a format wants one, and simple case folding for names that must
// differ in more than letter case.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tabulo {

struct Utf8Text {
  static std::span<const uint8_t> Bytes(std::string_view text) noexcept {
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
  }

  // UTF-16 code units of well-formed UTF-8: one per sequence, two for a
  // 4-byte one. (Every byte that does not continue a sequence starts one.)
  static int64_t Utf16Length(std::span<const uint8_t> utf8) noexcept;
  static int64_t Utf16Length(std::string_view utf8) noexcept { return Utf16Length(Bytes(utf8)); }

  // UTF-16 form of UTF-8, each ill-formed subpart read as U+FFFD. `out` has
  // room for utf8.size() units (never more are written); returns the count.
  static size_t ToUtf16(std::span<const uint8_t> utf8, char16_t* out);

  // Simple case folding (one code point to one, Unicode's C and S mappings).
  static uint32_t FoldCodePoint(uint32_t code_point) noexcept;
  // Well-formed UTF-8 with every code point folded.
  static std::string CaseFold(std::string_view utf8);
};

}  // namespace tabulo
