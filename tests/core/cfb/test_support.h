// Helpers for container tests: reading fixture files, SHA-256 of bytes (to
// compare with the goldens written by the fixture scripts) and a minimal JSON
// reader for those goldens (objects, arrays, strings, integers, booleans).
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace tabulo::testing {

// Reads in blocks of up to 64 KiB until fread returns 0. A file that cannot be opened throws, so a
// missing fixture is not mistaken for an empty one.
inline std::vector<uint8_t> ReadFileBytes(const std::string& path) {
  std::vector<uint8_t> out;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) throw std::runtime_error("cannot open " + path);
  uint8_t buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + n);
  std::fclose(f);
  return out;
}

// Computes SHA-256 over a padded copy of the input and returns 64 lower-case hex digits. Empty
// input is valid, as the padding alone fills one block.
inline std::string Sha256Hex(std::span<const uint8_t> data) {
  static const uint32_t k[64] = {
      0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4,
      0xab1c5ed5, 0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe,
      0x9bdc06a7, 0xc19bf174, 0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f,
      0x4a7484aa, 0x5cb0a9dc, 0x76f988da, 0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7,
      0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967, 0x27b70a85, 0x2e1b2138, 0x4d2c6dfc,
      0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85, 0xa2bfe8a1, 0xa81a664b,
      0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070, 0x19a4c116,
      0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
      0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7,
      0xc67178f2};
  uint32_t h[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                   0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  std::vector<uint8_t> m(data.begin(), data.end());
  uint64_t bits = static_cast<uint64_t>(data.size()) * 8;
  // Padding is one 0x80 byte, zeros up to 56 modulo 64, then the bit length in eight big-endian
  // bytes. Three bytes of input grow to 56 and then 64, one block; 56 bytes of input no longer fit
  // and take two.
  m.push_back(0x80);
  while (m.size() % 64 != 56) m.push_back(0);
  for (int i = 7; i >= 0; --i) m.push_back(static_cast<uint8_t>(bits >> (i * 8)));
  // The count must lie between 1 and 31, since a shift by 32 is undefined; the calls below use 2
  // to 25.
  auto rotr = [](uint32_t x, int n) { return (x >> n) | (x << (32 - n)); };
  for (size_t blk = 0; blk < m.size(); blk += 64) {
    uint32_t w[64];
    for (int i = 0; i < 16; ++i) {
      // Words are big-endian. Each byte is widened to uint32_t first, so that the shift by 24
      // cannot run into a sign bit.
      w[i] = (uint32_t{m[blk + 4 * i]} << 24) | (uint32_t{m[blk + 4 * i + 1]} << 16) |
             (uint32_t{m[blk + 4 * i + 2]} << 8) | m[blk + 4 * i + 3];
    }
    for (int i = 16; i < 64; ++i) {
      uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
      uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
      w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], hh = h[7];
    for (int i = 0; i < 64; ++i) {
      uint32_t t1 = hh + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + k[i] + w[i];
      uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
      // The order matters: each variable takes its neighbour's old value before that neighbour is
      // overwritten, and t1 and t2 were computed from the old values.
      hh = g; g = f; f = e; e = d + t1; d = c; c = b; b = a; a = t1 + t2;
    }
    h[0] += a; h[1] += b; h[2] += c; h[3] += d; h[4] += e; h[5] += f; h[6] += g; h[7] += hh;
  }
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (uint32_t v : h) {
    // Going from the top four bits down keeps leading zeros, so each word always gives eight
    // digits.
    for (int i = 28; i >= 0; i -= 4) out += hex[(v >> i) & 0xF];
  }
  return out;
}

// One JSON value of any kind; type tells which of the other members carries its content, and the
// rest keep their defaults.
struct Json {
  enum class Type { kNull, kBool, kNumber, kString, kArray, kObject } type = Type::kNull;
  bool boolean = false;
  int64_t number = 0;
  std::string text;
  std::vector<Json> items;
  std::map<std::string, Json> fields;

  // Throws on an absent key instead of inserting one as std::map would. A value that is not an
  // object has no fields and so throws too; use Has for optional keys.
  const Json& operator[](const std::string& key) const {
    auto it = fields.find(key);
    if (it == fields.end()) throw std::runtime_error("missing JSON key " + key);
    return it->second;
  }
  bool Has(const std::string& key) const { return fields.count(key) != 0; }

  // The helpers share the index i by reference, and each moves it past the text it has consumed.
  static Json Parse(const std::string& s) {
    size_t i = 0;
    Json j = ParseValue(s, i);
    return j;
  }

 private:
  static void Skip(const std::string& s, size_t& i) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\n' || s[i] == '\r' || s[i] == '\t')) ++i;
  }
  // Splits a code point into six-bit groups behind a lead byte that gives the length: 0xE9 becomes
  // C3 A9, and 0x20AC becomes E2 82 AC.
  static void AppendUtf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  // Expects i on the opening quote and leaves it after the closing one. The at() calls make an
  // unterminated string throw std::out_of_range.
  static std::string ParseString(const std::string& s, size_t& i) {
    std::string out;
    ++i;  // opening quote
    while (s.at(i) != '"') {
      char c = s[i++];
      if (c != '\\') {
        out += c;
        continue;
      }
      char e = s.at(i++);
      switch (e) {
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case 'r': out += '\r'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'u': {
          uint32_t cp = static_cast<uint32_t>(std::stoul(s.substr(i, 4), nullptr, 16));
          i += 4;
          // Code points above 0xFFFF arrive as two escapes, each half carrying ten bits. For D83D
          // DE00 this gives 0x10000 + 0xF400 + 0x200 = 0x1F600. The index then skips six
          // characters, the second escape.
          if (cp >= 0xD800 && cp <= 0xDBFF && s.compare(i, 2, "\\u") == 0) {
            uint32_t lo = static_cast<uint32_t>(std::stoul(s.substr(i + 2, 4), nullptr, 16));
            i += 6;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          }
          AppendUtf8(out, cp);
          break;
        }
        // Quote, backslash and slash stand for themselves after a backslash.
        default: out += e;
      }
    }
    ++i;
    return out;
  }
  // Picks the kind from the first character and recurses for containers. On return i is just past
  // the value but not past following white space, so callers skip that themselves.
  static Json ParseValue(const std::string& s, size_t& i) {
    Skip(s, i);
    Json j;
    char c = s.at(i);
    if (c == '{') {
      j.type = Type::kObject;
      ++i;
      Skip(s, i);
      // An empty object must be handled here, because the loop starts by reading a key.
      if (s[i] == '}') { ++i; return j; }
      for (;;) {
        Skip(s, i);
        std::string key = ParseString(s, i);
        Skip(s, i);
        ++i;  // colon
        // If a key appears twice, the later value replaces the earlier one.
        j.fields[key] = ParseValue(s, i);
        Skip(s, i);
        // Takes one character, the closing brace or the comma before the next member.
        if (s.at(i++) == '}') return j;
      }
    }
    if (c == '[') {
      j.type = Type::kArray;
      ++i;
      Skip(s, i);
      // Without this check the loop would try to parse the closing bracket as a value.
      if (s[i] == ']') { ++i; return j; }
      for (;;) {
        j.items.push_back(ParseValue(s, i));
        Skip(s, i);
        if (s.at(i++) == ']') return j;
      }
    }
    if (c == '"') {
      j.type = Type::kString;
      j.text = ParseString(s, i);
      return j;
    }
    if (s.compare(i, 4, "true") == 0) { j.type = Type::kBool; j.boolean = true; i += 4; return j; }
    if (s.compare(i, 5, "false") == 0) { j.type = Type::kBool; i += 5; return j; }
    // The type already defaults to kNull, so only the index has to move.
    if (s.compare(i, 4, "null") == 0) { i += 4; return j; }
    j.type = Type::kNumber;
    size_t used = 0;
    // The 32-character window is ample for a 64-bit integer and avoids copying the rest of the
    // text. stoll stops at the first non-digit, so "-12," gives -12 with used = 3; text with no
    // number at its start throws.
    j.number = std::stoll(s.substr(i, 32), &used);
    i += used;
    return j;
  }
};

inline Json ReadJsonFile(const std::string& path) {
  auto bytes = ReadFileBytes(path);
  return Json::Parse(std::string(bytes.begin(), bytes.end()));
}

}  // namespace tabulo::testing
