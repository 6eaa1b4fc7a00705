// UTF-8 test text written in another encoding, as other programs store XML
// parts: UTF-16 or UTF-32 of either byte order (with or without a mark), or
// one byte per character (Latin-1 bytes, or Windows-1252 bytes for the
// characters only that code page holds).
#pragma once

#include <cstdint>
#include <string>

#include "core/io/text_transcoder.h"

namespace tabulo::testing {

// The code points of well-formed UTF-8 text.
inline std::u32string CodePoints(const std::string& utf8) {
  std::u32string out;
  for (size_t i = 0; i < utf8.size();) {
    const auto b = static_cast<uint8_t>(utf8[i]);
    const size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    char32_t cp = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
    for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<uint8_t>(utf8[i + k]) & 0x3F);
    out += cp;
    i += n;
  }
  return out;
}

// `width` 1: one byte per character; 2 or 4: code units of that size.
inline std::string EncodeText(const std::string& utf8, int width, bool big_endian) {
  std::string out;
  for (char32_t cp : CodePoints(utf8)) {
    if (width == 1) {
      uint8_t byte = static_cast<uint8_t>(cp);
      if (cp > 0xFF) {
        for (int b = 0x80; b <= 0x9F; ++b) {
          if (Windows1252Char(static_cast<uint8_t>(b)) == cp) byte = static_cast<uint8_t>(b);
        }
      }
      out += static_cast<char>(byte);
      continue;
    }
    std::u32string units;
    if (width == 2 && cp > 0xFFFF) {
      units += static_cast<char32_t>(0xD800 + ((cp - 0x10000) >> 10));
      units += static_cast<char32_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
    } else {
      units += cp;
    }
    for (char32_t unit : units) {
      std::string bytes(static_cast<size_t>(width), '\0');
      for (int k = 0; k < width; ++k) {
        bytes[static_cast<size_t>(big_endian ? width - 1 - k : k)] = static_cast<char>((unit >> (8 * k)) & 0xFF);
      }
      out += bytes;
    }
  }
  return out;
}

// The part's text with its declaration (if any) replaced by one naming
// `encoding`.
inline std::string Redeclared(std::string text, const std::string& encoding) {
  if (text.starts_with("<?xml")) text = text.substr(text.find("?>") + 2);
  return "<?xml version=\"1.0\" encoding=\"" + encoding + "\"?>" + text;
}

}  // namespace tabulo::testing
