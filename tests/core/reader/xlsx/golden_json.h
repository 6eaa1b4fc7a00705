// A minimal JSON reader for the golden files of the reader tests (objects,
// arrays, strings with escapes, numbers, booleans, null). Test-only.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace tabulo::testing {

// Holds one JSON value as a tagged struct and builds it by recursive descent: Parse starts an
// index at zero and ParseValue picks a form from the next character, calling itself for members
// and elements. Ws, ParseString and ParseValue share that index by reference and leave it just
// past what they consumed, which is where the next step carries on. Only the field that matches
// type is filled, the others keep their defaults. The text must be well formed, because separators
// are stepped over rather than compared.
struct Json {
  enum Type { kNull, kBool, kNumber, kString, kArray, kObject } type = kNull;
  bool boolean = false;
  double number = 0;
  std::string string;
  std::vector<Json> array;
  std::map<std::string, Json> object;

  const Json& operator[](const std::string& key) const {
    auto it = object.find(key);
    if (it == object.end()) throw std::runtime_error("missing key " + key);
    return it->second;
  }
  const Json& operator[](size_t i) const { return array.at(i); }
  bool Has(const std::string& key) const { return object.count(key) != 0; }
  size_t size() const { return type == kArray ? array.size() : object.size(); }

  static Json Parse(const std::string& text) {
    size_t i = 0;
    Json j = ParseValue(text, i);
    return j;
  }

 private:
  static void Ws(const std::string& s, size_t& i) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\n' || s[i] == '\r' || s[i] == '\t')) ++i;
  }
  // The lead byte carries the high bits and each following byte six more: 0xE9 becomes C3 A9.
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
  static std::string ParseString(const std::string& s, size_t& i) {
    std::string out;
    ++i;  // opening quote
    while (i < s.size() && s[i] != '"') {
      char c = s[i++];
      if (c != '\\') {
        out += c;
        continue;
      }
      char e = s[i++];
      switch (e) {
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case 'r': out += '\r'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'u': {
          uint32_t cp = std::stoul(s.substr(i, 4), nullptr, 16);
          i += 4;
          // A character above 0xFFFF is written as two escapes. For D83D DE00, 0x3D << 10 is
          // 0xF400, plus 0x200 and 0x10000 gives 0x1F600. The index then skips the second escape's
          // six characters.
          if (cp >= 0xD800 && cp < 0xDC00 && s.compare(i, 2, "\\u") == 0) {
            uint32_t lo = std::stoul(s.substr(i + 2, 4), nullptr, 16);
            i += 6;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          }
          AppendUtf8(out, cp);
          break;
        }
        // A quote, backslash or slash stands for itself.
        default: out += e; break;
      }
    }
    ++i;
    return out;
  }
  static Json ParseValue(const std::string& s, size_t& i) {
    Ws(s, i);
    Json j;
    if (s[i] == '{') {
      j.type = kObject;
      ++i;
      Ws(s, i);
      // The loop below reads a key first, so an empty object has to return here.
      if (s[i] == '}') { ++i; return j; }
      for (;;) {
        Ws(s, i);
        std::string key = ParseString(s, i);
        Ws(s, i);
        ++i;  // ':'
        j.object[key] = ParseValue(s, i);
        Ws(s, i);
        // Consumes either the comma or the closing brace; only the brace ends the object.
        if (s[i++] == '}') return j;
      }
    }
    if (s[i] == '[') {
      j.type = kArray;
      ++i;
      Ws(s, i);
      if (s[i] == ']') { ++i; return j; }
      for (;;) {
        j.array.push_back(ParseValue(s, i));
        Ws(s, i);
        if (s[i++] == ']') return j;
      }
    }
    if (s[i] == '"') {
      j.type = kString;
      j.string = ParseString(s, i);
      return j;
    }
    if (s.compare(i, 4, "true") == 0) { j.type = kBool; j.boolean = true; i += 4; return j; }
    if (s.compare(i, 5, "false") == 0) { j.type = kBool; i += 5; return j; }
    if (s.compare(i, 4, "null") == 0) { i += 4; return j; }
    j.type = kNumber;
    size_t used = 0;
    // Copies at most 32 characters instead of the whole rest of the text; used then tells how far
    // the number reached, 2 for "12,3".
    j.number = std::stod(s.substr(i, 32), &used);
    i += used;
    return j;
  }
};

}  // namespace tabulo::testing
