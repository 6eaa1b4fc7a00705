// Its own executable because it replaces the global allocation functions:
// every block freed while a scan is on is searched for the password's bytes,
// so any copy the library left unzeroed on the heap (the holder's units, a
// temporary during conversion, the holder object with its inline short-
// string buffer) is found.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "core/reader/options.h"
#include "native/open_options.h"

namespace {

constexpr size_t kHeader = 16;  // keeps the 16-byte alignment of malloc

std::atomic<bool> g_scanning{false};
std::atomic<int> g_freed{0};
std::atomic<int> g_residues{0};
const void* g_patterns[2];
size_t g_pattern_sizes[2];

bool Contains(const unsigned char* block, size_t size, const void* pattern, size_t n) {
  if (n == 0 || size < n) return false;
  for (size_t i = 0; i + n <= size; ++i) {
    if (std::memcmp(block + i, pattern, n) == 0) return true;
  }
  return false;
}

void Release(void* p) noexcept {
  if (p == nullptr) return;
  auto* base = static_cast<unsigned char*>(p) - kHeader;
  size_t size;
  std::memcpy(&size, base, sizeof size);
  if (g_scanning.load(std::memory_order_relaxed)) {
    g_freed.fetch_add(1, std::memory_order_relaxed);
    for (int k = 0; k < 2; ++k) {
      if (Contains(static_cast<unsigned char*>(p), size, g_patterns[k], g_pattern_sizes[k])) {
        g_residues.fetch_add(1, std::memory_order_relaxed);
      }
    }
  }
  std::free(base);
}

void* Allocate(size_t size) {
  auto* base = static_cast<unsigned char*>(std::malloc(size + kHeader));
  if (base == nullptr) throw std::bad_alloc();
  std::memcpy(base, &size, sizeof size);
  return base + kHeader;
}

}  // namespace

void* operator new(size_t size) { return Allocate(size); }
void* operator new[](size_t size) { return Allocate(size); }
void operator delete(void* p) noexcept { Release(p); }
void operator delete[](void* p) noexcept { Release(p); }
void operator delete(void* p, size_t) noexcept { Release(p); }
void operator delete[](void* p, size_t) noexcept { Release(p); }

namespace tabulo::native {
namespace {

class PasswordZeroingTest : public ::testing::Test {
 protected:
  // Scans for both the UTF-8 bytes and the UTF-16 code units of `utf8`;
  // of the bytes only the ASCII head, so that a copy is found whether it is
  // raw or repaired (U+FFFD in place of ill-formed bytes). Raw pointers:
  // temporaries built here would be freed (unzeroed) while the scan is on.
  void Watch(const char* utf8, const char16_t* units) {
    utf8_ = utf8;
    utf8_.resize(std::find_if(utf8_.begin(), utf8_.end(), [](char b) { return (b & 0x80) != 0; }) -
                 utf8_.begin());
    units_ = units;
    g_patterns[0] = utf8_.data();
    g_pattern_sizes[0] = utf8_.size();
    g_patterns[1] = units_.data();
    g_pattern_sizes[1] = units_.size() * sizeof(char16_t);
    g_freed = 0;
    g_residues = 0;
    g_scanning = true;
  }
  void TearDown() override { g_scanning = false; }

  std::string utf8_;
  std::u16string units_;
};

struct Case {
  const char* name;
  const char* utf8;
  const char16_t* units;
};
// A short password lives inside the holder (inline string buffer), a long
// one in its own heap block; an ill-formed one takes the decoder's repairing
// route, which must not stage the text anywhere else.
const Case kCases[] = {
    {"short", "Zq7#x", u"Zq7#x"},
    {"long", "Zq7#xY-long-password-\xC3\xA4\xC3\xA4", u"Zq7#xY-long-password-\u00E4\u00E4"},
    {"ill-formed", "Zq7#xY-\xE2\x82-ill-formed-\xFF-password", u"Zq7#xY-\uFFFD-ill-formed-\uFFFD-password"},
};

TEST_F(PasswordZeroingTest, HolderLeavesNoCopyBehindOnRelease) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Watch(c.utf8, c.units);
    {
      PasswordPtr a = ExcelPassword::FromUtf8(c.utf8);
      PasswordPtr b = ExcelPassword::FromUtf16(std::u16string_view(c.units));
      ASSERT_EQ(a->CodeUnits(), std::u16string_view(c.units));
      ASSERT_EQ(b->CodeUnits(), std::u16string_view(c.units));
    }
    EXPECT_GT(g_freed.load(), 0);
    EXPECT_EQ(g_residues.load(), 0);
    g_scanning = false;
  }
}

TEST_F(PasswordZeroingTest, OpenOptionsPathLeavesNoCopyBehind) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Watch(c.utf8, c.units);
    {
      tb_open_options o{};
      o.struct_size = TB_OPEN_OPTIONS_SIZE;
      o.password = c.utf8;
      o.password_len = static_cast<int32_t>(std::strlen(c.utf8));
      TabuloOptions options = NativeOpenOptionsRaw::ToReaderOptions(ParseOpenOptions(&o));
      ASSERT_EQ(options.Password()->CodeUnits(), std::u16string_view(c.units));
      EXPECT_EQ(options.ToString().find("Zq7"), std::string::npos);
    }
    EXPECT_GT(g_freed.load(), 0);
    EXPECT_EQ(g_residues.load(), 0);
    g_scanning = false;
  }
}

// The detector itself: a plain string copy freed without zeroing is found.
TEST_F(PasswordZeroingTest, DetectorFindsAnUnzeroedCopy) {
  Watch(kCases[1].utf8, kCases[1].units);
  { std::u16string leak(kCases[1].units); }
  EXPECT_EQ(g_residues.load(), 1);
}

}  // namespace
}  // namespace tabulo::native
