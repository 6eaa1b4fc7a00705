#include "core/io/utf8_text.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/io/string_cache.h"

namespace tabulo {
namespace {

std::u16string ByCodePoints(const std::string& utf8) {
  const std::span<const uint8_t> bytes = Utf8Text::Bytes(utf8);
  std::u16string units;
  for (size_t i = 0; i < bytes.size();) {
    const size_t before = i;
    const uint32_t c = Utf8Text::NextCodePoint(bytes, i);
    EXPECT_GT(i, before);
    if (c < 0x10000) {
      units += static_cast<char16_t>(c);
    } else {
      units += static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
      units += static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
    }
  }
  return units;
}

// The expected units are Python's bytes.decode("utf-8", "replace"), which
// follows the same maximal-subpart practice.
TEST(Utf8TextTest, EveryRouteReadsIllFormedSubpartsAsOneReplacementEach) {
  struct Case {
    const char* name;
    std::string in;
    std::u16string out;
  };
  const Case cases[] = {
      {"empty", "", u""},
      {"ascii past one word", "abcdefghijklmnopq", u"abcdefghijklmnopq"},
      {"two, three and four bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", u"\u00E9\u20AC\U0001F600"},
      {"largest code point", "\xF4\x8F\xBF\xBF", u"\U0010FFFF"},
      {"truncated three-byte inside", "a\xE2\x82" "b", u"a\uFFFDb"},
      {"truncated two-byte at the end", "x\xC3", u"x\uFFFD"},
      {"truncated four-byte at the end", "\xF0\x9F\x98", u"\uFFFD"},
      {"lone continuations", "\x80\xBF\x80", u"\uFFFD\uFFFD\uFFFD"},
      {"overlong two bytes", "\xC0\xAF\xC1\xBF", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"overlong three bytes", "\xE0\x80\xAF", u"\uFFFD\uFFFD\uFFFD"},
      {"overlong four bytes", "\xF0\x80\x80\xAF", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"encoded surrogate pair", "\xED\xA0\x80\xED\xB0\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"bytes F5 to FF", "\xF5\xF8\xFE\xFF", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"valid then cut short", "\xE2\x82\xAC\xE2\x82", u"\u20AC\uFFFD"},
      {"after eight ascii bytes", "12345678\xF0\x9F", u"12345678\uFFFD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Utf8Text::ToUtf16(c.in), c.out);
    EXPECT_EQ(ByCodePoints(c.in), c.out);
    EXPECT_EQ(Utf8Text::ToUtf16(DecodeUtf8(Utf8Text::Bytes(c.in))), c.out);
  }
}

// Every one- and two-byte input and random short ones: the UTF-16 routes
// agree with the repairing decoder, byte for byte.
TEST(Utf8TextTest, UnitsAgreeWithTheRepairedTextOnEveryShortInput) {
  auto check = [](const std::string& in) {
    const std::u16string expected = Utf8Text::ToUtf16(DecodeUtf8(Utf8Text::Bytes(in)));
    ASSERT_EQ(Utf8Text::ToUtf16(in), expected);
    ASSERT_EQ(ByCodePoints(in), expected);
  };
  for (int a = 0; a < 256; ++a) {
    check(std::string(1, static_cast<char>(a)));
    for (int b = 0; b < 256; ++b) check({static_cast<char>(a), static_cast<char>(b)});
  }
  std::mt19937 rng(7);
  // Bytes drawn mostly from the lead and continuation ranges, where the
  // sequence rules bite.
  const uint8_t pool[] = {0x41, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC2, 0xDF,
                          0xE0, 0xE2, 0xED, 0xEF, 0xF0, 0xF4, 0xF5, 0xFF};
  for (int n = 0; n < 20000; ++n) {
    std::string in(1 + rng() % 9, '\0');
    for (char& ch : in) ch = static_cast<char>(pool[rng() % sizeof pool]);
    SCOPED_TRACE(n);
    check(in);
  }
}


// IsAscii reads words and overlapping tails: a byte of 0x80 or more at any
// position of any length up to three words is seen, and nothing outside
// the text is read (the text sits at the end of its buffer, with a high
// byte just before it). IsWellFormed agrees with the decoder throughout.
TEST(Utf8TextTest, AsciiAndWellFormedChecksSeeEveryPosition) {
  for (size_t length = 0; length <= 40; ++length) {
    for (size_t at = 0; at <= length; ++at) {
      for (uint8_t high : {uint8_t{0x80}, uint8_t{0xC3}, uint8_t{0xFF}}) {
        SCOPED_TRACE(std::to_string(length) + " bytes, " + std::to_string(high) + " at " + std::to_string(at));
        std::vector<uint8_t> buffer(1 + length, 'a');
        buffer[0] = 0xE9;
        if (at < length) buffer[1 + at] = high;
        const std::span<const uint8_t> text(buffer.data() + 1, length);
        ASSERT_EQ(Utf8Text::IsAscii(text), at == length);
        ASSERT_EQ(Utf8Text::IsWellFormed(text), ValidUtf8Prefix(text) == length);
      }
    }
  }
  const std::pair<const char*, bool> cases[] = {
      {"\xC3\xA9", true},           {"abcdefgh\xE2\x82\xAC", true}, {"\xF0\x9F\x98\x80", true},
      {"Jos\xE9", false},           {"a\xE2\x82" "b", false},       {"\xC0\xAF", false},
      {"\xED\xA0\x80", false},      {"12345678\xF0\x9F", false},
  };
  for (const auto& [in, ok] : cases) {
    EXPECT_EQ(Utf8Text::IsWellFormed(Utf8Text::Bytes(in)), ok) << in;
  }
}

}  // namespace
}  // namespace tabulo
