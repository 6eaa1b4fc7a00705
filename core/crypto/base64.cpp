/*
 * Converts between bytes and Base64 text. Decoding walks the text twice: the first pass validates
 * and counts, so the second can shift six-bit values through an accumulator without any error
 * path. Encoding takes three bytes at a time and pads what is left.
 */
#include "core/crypto/base64.h"

namespace tabulo::crypto {

namespace {

constexpr int8_t Value(char c) {
  if (c >= 'A' && c <= 'Z') return static_cast<int8_t>(c - 'A');
  if (c >= 'a' && c <= 'z') return static_cast<int8_t>(c - 'a' + 26);
  if (c >= '0' && c <= '9') return static_cast<int8_t>(c - '0' + 52);
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

constexpr bool IsSkipped(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

std::optional<std::vector<uint8_t>> DecodeBase64(std::string_view text) {
  size_t count = 0;
  size_t pads = 0;
  for (char c : text) {
    if (IsSkipped(c)) continue;
    if (c == '=') {
      ++pads;
    } else if (pads > 0 || Value(c) < 0) {
      return std::nullopt;  // a character after padding, or outside the alphabet
    }
    ++count;
  }
  // Padding is part of count, so "QQ==" passes with four characters and "Q===" fails on its third
  // pad. Empty text passes too and gives an empty vector, not nullopt.
  if (count % 4 != 0 || pads > 2) return std::nullopt;
  std::vector<uint8_t> out;
  out.reserve(count / 4 * 3);
  uint32_t acc = 0;
  int held = 0;
  for (char c : text) {
    if (IsSkipped(c) || c == '=') continue;
    // Old bits simply shift out at the top; the lowest held bits are the ones still unused. For
    // "TWE=", T is 19 and W is 22, so acc is 1238 with 12 bits held, and 1238 >> 4 gives the first
    // byte, 77.
    acc = (acc << 6) | static_cast<uint32_t>(Value(c));
    held += 6;
    if (held >= 8) {
      held -= 8;
      out.push_back(static_cast<uint8_t>(acc >> held));
    }
  }
  return out;
}

std::string EncodeBase64(std::span<const uint8_t> bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t v = (uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (const size_t rest = bytes.size() - i; rest > 0) {
    uint32_t v = uint32_t{bytes[i]} << 16;
    if (rest == 2) v |= uint32_t{bytes[i + 1]} << 8;
    // A single left-over byte 0x4D gives indexes 19 and 16, hence "TQ==".
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

}  // namespace tabulo::crypto
