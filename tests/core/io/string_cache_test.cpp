/*
 * Tests the UTF-8 decoder and the string cache built around it. The decoder cases compare whole
 * outputs, with U+FFFD standing in for ill-formed bytes, and check that the valid prefix covers
 * the input only when nothing was replaced. The cache tests compare pointers: the same address
 * means a cached string came back, a different one means a new string was made.
 */
#include "core/io/string_cache.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace tabulo {
namespace {

// The span only views the string's bytes, so `s` must outlive its use.
std::span<const uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

#define R "\xEF\xBF\xBD"  // U+FFFD

TEST(Utf8DecodeTest, IllFormedSequencesBecomeReplacementCharacters) {
  struct Case {
    const char* name;
    std::string in, out;
  };
  // One U+FFFD replaces each maximal subpart: E2 82 could begin a character and yields one, while
  // A0 cannot follow ED, so ED A0 80 yields three. A literal is split before "A" because a hex
  // escape would swallow that letter as a digit.
  const Case cases[] = {
      {"empty", "", ""},
      {"ascii past one word", "abcdefghijklmnopq", "abcdefghijklmnopq"},
      {"two, three and four bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"largest code point", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
      {"lone continuation", "a\x80z", "a" R "z"},
      {"overlong two bytes", "\xC0\x80", R R},
      {"overlong three bytes", "\xE0\x80\x80", R R R},
      {"surrogate", "\xED\xA0\x80", R R R},
      {"above U+10FFFF", "\xF4\x90\x80\x80", R R R R},
      {"invalid lead bytes", "\xF5\xFF", R R},
      {"truncated at the end", "ab\xE2\x82", "ab" R},
      {"truncated before ascii", "\xE2\x82" "A", R "A"},
      {"maximal subpart of four", "\xF0\x9F\x98" "x", R "x"},
      {"after eight ascii bytes", "12345678\xC3", "12345678" R},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DecodeUtf8(Bytes(c.in)), c.out);
    // Equality can stand for validity because no input here contains U+FFFD itself.
    bool valid = c.in == c.out;
    EXPECT_EQ(ValidUtf8Prefix(Bytes(c.in)) == c.in.size(), valid);
  }
}

TEST(Utf8StringCacheTest, GetString) {
  Utf8StringCache cache;
  // Empty: the shared empty string.
  EXPECT_EQ(cache.GetString({}).get(), EmptyCachedString().get());
  EXPECT_EQ(*cache.GetString({}), "");
  // 64 bytes are cached, 65 are not.
  std::string s64(64, 'x'), s65(65, 'y');
  auto a = cache.GetString(Bytes(s64));
  EXPECT_EQ(cache.GetString(Bytes(s64)).get(), a.get());
  EXPECT_EQ(*a, s64);
  auto b = cache.GetString(Bytes(s65));
  auto b2 = cache.GetString(Bytes(s65));
  // Both strings are still held, so different addresses prove two separate objects.
  EXPECT_NE(b.get(), b2.get());
  EXPECT_EQ(*b, *b2);
  // One non-ASCII character: 2 bytes, matched by its UTF-8 bytes.
  std::string e = "\xC3\xA9";
  auto c1 = cache.GetString(Bytes(e));
  EXPECT_EQ(cache.GetString(Bytes(e)).get(), c1.get());
  // Ill-formed bytes decode with U+FFFD and never match their cached string.
  std::string bad = "a\xFF";
  auto d1 = cache.GetString(Bytes(bad));
  auto d2 = cache.GetString(Bytes(bad));
  EXPECT_EQ(*d1, "a\xEF\xBF\xBD");
  EXPECT_NE(d1.get(), d2.get());
}

TEST(Utf8StringCacheTest, CollisionReplacesTheSlot) {
  // Two texts in the same slot (found with this process's seed).
  std::vector<std::string> by_slot(Utf8StringCache::kSlots);
  std::string first, second;
  // The mask leaves 1024 slots, so the 1025th text at the latest shares one and ends the loop. An
  // empty entry means an unused slot, as each text starts with 'k'.
  for (int i = 0; second.empty(); ++i) {
    std::string t = std::to_string(i);
    t.insert(t.begin(), 'k');
    uint32_t slot = Utf8StringCache::Hash(Bytes(t)) & 0x3FF;
    if (by_slot[slot].empty()) {
      by_slot[slot] = t;
    } else {
      first = by_slot[slot];
      second = t;
    }
  }
  Utf8StringCache cache;
  auto x = cache.GetString(Bytes(first));
  auto y = cache.GetString(Bytes(second));
  EXPECT_EQ(*y, second);
  // `x` is still held, so the new string cannot reuse its address and be mistaken for a hit.
  auto x2 = cache.GetString(Bytes(first));
  EXPECT_NE(x.get(), x2.get());  // `second` replaced it
  EXPECT_EQ(*x2, first);
  EXPECT_EQ(cache.GetString(Bytes(first)).get(), x2.get());
}

TEST(Utf8StringCacheTest, HashSpreadsOverTheSlots) {
  std::set<uint32_t> slots;
  for (int i = 0; i < 4096; ++i) {
    std::string t = std::to_string(i);
    // Adds 0 to 39 letters, so the hash is tried on lengths from 1 to 43 bytes.
    t.append(static_cast<size_t>(i % 40), 'z');
    EXPECT_EQ(Utf8StringCache::Hash(Bytes(t)), Utf8StringCache::Hash(Bytes(t)));
    slots.insert(Utf8StringCache::Hash(Bytes(t)) & 0x3FF);
  }
  // 4096 random draws cover about 98% of 1024 slots; a broken hash covers few.
  EXPECT_GT(slots.size(), 950u);
}

#undef R

}  // namespace
}  // namespace tabulo
