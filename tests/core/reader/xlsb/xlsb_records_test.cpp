// Record framing, wide strings, RK numbers and UTF-16 conversion as one
// table each, plus the fast header path held to the general rule.
#include "core/reader/xlsb/xlsb_records.h"

#include <gtest/gtest.h>

#include <bit>
#include <random>
#include <string>

#include "tests/core/reader/xlsb/biff12_builder.h"
#include "tests/core/io/utf16_cases.h"

namespace tabulo {
namespace {

using testing::Bytes;

TEST(XlsbRecordsTest, FramingTable) {
  struct Case {
    const char* name;
    Bytes bytes;
    bool complete;
    uint32_t type;
    size_t body_size;
    // Offset just past the body, so the body starts at next - body_size. For 0x05 0x02 0xAA 0xBB
    // that is 4 - 2 = 2.
    size_t next;
  };
  Bytes size127(2 + 127, 0);
  size127[0] = 0x02;
  size127[1] = 0x7F;
  // A first type byte with its high bit set gives its low seven bits, and a second byte is added
  // shifted left by 7: 0x92 0x01 is 18 + 128 = 146. The second byte counts with all eight bits, so
  // 0x80 0x80 is 0x4000 and no third type byte is looked for.
  const Case cases[] = {
      {"one-byte type and size", {0x05, 0x02, 0xAA, 0xBB}, true, 5, 2, 4},
      {"size 0 is an empty body", {0x01, 0x00}, true, 1, 0, 2},
      {"BrtEndSheetData", {0x92, 0x01, 0x00}, true, 146, 0, 3},
      {"BrtBundleSh", {0x9C, 0x01, 0x00}, true, 156, 0, 3},
      {"BrtBeginList", {0xD7, 0x02, 0x00}, true, 343, 0, 3},
      {"BrtBeginCellXFs", {0xE9, 0x04, 0x00}, true, 617, 0, 3},
      {"second type byte taken whole", {0x80, 0x80, 0x00}, true, 0x4000, 0, 3},
      {"size 127", size127, true, 2, 127, 129},
      {"two-byte type, end of view", {0x80}, false, 0, 0, 0},
      {"empty view", {}, false, 0, 0, 0},
      {"no size byte", {0x05}, false, 0, 0, 0},
      {"body runs past the view", {0x05, 0x03, 0x01, 0x02}, false, 0, 0, 0},
      {"size needs a fifth byte", {0x05, 0x80, 0x80, 0x80, 0x80, 0x01}, false, 0, 0, 0},
      {"size field cut", {0x05, 0x80, 0x80}, false, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    XlsbRecord r;
    ASSERT_EQ(XlsbRecords::TryReadRecord(c.bytes, 0, r), c.complete);
    XlsbRecord g;
    ASSERT_EQ(XlsbRecords::TryReadRecordGeneral(c.bytes, 0, g), c.complete);
    // After a refusal the record's fields carry no promise, so they are compared only for complete
    // records.
    if (!c.complete) continue;
    EXPECT_EQ(r.type, c.type);
    EXPECT_EQ(r.body.size(), c.body_size);
    EXPECT_EQ(r.next, c.next);
    // Comparing addresses shows that the body is a view into the input at the right place, not a
    // copy of it.
    EXPECT_EQ(r.body.data(), c.bytes.data() + (c.next - c.body_size));
  }
}

TEST(XlsbRecordsTest, VarintTable) {
  struct Case {
    Bytes bytes;
    bool ok;
    uint32_t value;
    size_t end;
  };
  // Each byte carries seven bits, lowest first, and a set high bit asks for another byte: 0x80
  // 0x01 is 0 + (1 << 7) = 128. Four bytes reach 28 bits, 0x0FFFFFFF; a value that asks for a
  // fifth is refused.
  const Case cases[] = {
      {{0x7F}, true, 127, 1},
      {{0x80, 0x01}, true, 128, 2},
      {{0xFF, 0xFF, 0xFF, 0x7F}, true, 0x0FFFFFFF, 4},
      {{0x80, 0x80, 0x80, 0x80, 0x01}, false, 0, 0},
      {{0x80}, false, 0, 0},
      {{}, false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes.size());
    size_t pos = 0;
    // Starts at a value no row expects, so the failing rows also show that the output is set to 0
    // while the position stays where it was.
    uint32_t value = 77;
    EXPECT_EQ(XlsbRecords::ReadVarint(c.bytes, pos, value), c.ok);
    EXPECT_EQ(value, c.value);
    EXPECT_EQ(pos, c.end);
  }
}

TEST(XlsbRecordsTest, WideStringTable) {
  struct Case {
    const char* name;
    Bytes body;
    size_t offset;
    bool ok;
    size_t units;
    // Counted from the offset and not from the start of the body: four count bytes plus two per
    // unit, so one unit read at offset 2 consumes 6.
    size_t consumed;
    bool is_null;
  };
  // Writes the count little-endian over the first four bytes, independent of how many character
  // bytes follow, so that a case can declare more text than it holds.
  auto with_count = [](uint32_t cch, size_t char_bytes) {
    Bytes b(4 + char_bytes, 0x41);
    for (int i = 0; i < 4; ++i) b[static_cast<size_t>(i)] = static_cast<uint8_t>(cch >> (8 * i));
    return b;
  };
  const Case cases[] = {
      {"empty string", with_count(0, 0), 0, true, 0, 4, false},
      {"null string", with_count(0xFFFFFFFF, 0), 0, true, 0, 4, true},
      {"three units fit", with_count(3, 6), 0, true, 3, 10, false},
      {"three units, five bytes", with_count(3, 5), 0, false, 0, 0, false},
      {"fewer than 4 bytes", Bytes{1, 0, 0}, 0, false, 0, 0, false},
      {"offset past the body", with_count(0, 0), 9, false, 0, 0, false},
      {"at an offset", Bytes{9, 9, 1, 0, 0, 0, 0x41, 0}, 2, true, 1, 6, false},
      // In 32 bits 2 x 2^31 wraps to 0 and would pass.
      {"count 2^31", with_count(0x80000000u, 8), 0, false, 0, 0, false},
      {"count 2^32 - 2", with_count(0xFFFFFFFEu, 8), 0, false, 0, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    XlsbWideString s;
    ASSERT_EQ(XlsbRecords::ReadWideString(c.body, c.offset, s), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(s.Units(), c.units);
    EXPECT_EQ(s.consumed, c.consumed);
    EXPECT_EQ(s.is_null, c.is_null);
  }
}

TEST(XlsbRecordsTest, RkTable) {
  struct Case {
    uint32_t raw;
    double value;
  };
  // Bit 0 divides by 100. Bit 1 makes the upper 30 bits a signed integer; without it they are the
  // top bits of a double. So 0x8F, which is 35 << 2 with both bits set, gives 35 / 100 = 0.35, and
  // 0x405EC001 is 123.0 / 100.
  const Case cases[] = {
      {0x00000007, 0.01},          {0x00000006, 1.0},     {0xFFFFFFFF, -0.01},
      {0x80000002, -536870912.0},  {0x3FF00001, 0.01},    {0x405EC001, 1.23},
      {0x3FF00000, 1.0},           {0x405EC000, 123.0},   {0xFFFFFFFE, -1.0},
      {0x7FFFFFFE, 536870911.0},   {0x8F, 0.35},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    // Bit-exact: 35 x 0.01 would give 0.35000000000000003.
    EXPECT_EQ(std::bit_cast<uint64_t>(XlsbRecords::DecodeRk(c.raw)), std::bit_cast<uint64_t>(c.value));
  }
}

TEST(XlsbRecordsTest, Utf16ToUtf8Table) {
  struct Case {
    const char* name;
    std::u16string units;
    std::string utf8;
  };
  const Case cases[] = {
      {"ASCII", u"abc", "abc"},
      {"two-byte", u"\u00e9", "\xC3\xA9"},
      {"three-byte CJK", u"\u65e5\u672c", "\xE6\x97\xA5\xE6\x9C\xAC"},
      {"surrogate pair", u"\U0001F600", "\xF0\x9F\x98\x80"},
      {"lone high then A", std::u16string{char16_t(0xD83D), u'A'}, "\xEF\xBF\xBD" "A"},
      {"lone low", std::u16string{char16_t(0xDC00)}, "\xEF\xBF\xBD"},
      {"high at the end", std::u16string{u'x', char16_t(0xD800)}, "x\xEF\xBF\xBD"},
      {"empty", u"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes le;
    for (char16_t u : c.units) testing::Put16(le, static_cast<uint16_t>(u));
    // Room for the longest conversion plus the byte in front of it and one spare.
    std::vector<uint8_t> out(Utf16Text::MaxUtf8Bytes(c.units.size()) + 2, 0xEE);
    out[0] = 'Z';
    // Writes from index 1 and returns the number of bytes written, not the end position: "abc"
    // gives 3.
    const size_t n = XlsbRecords::AppendUtf8(le, out, 1);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.data()) + 1, n), c.utf8);
    EXPECT_EQ(XlsbRecords::Utf8Length(le), n);
    EXPECT_EQ(out[0], 'Z');
  }
}

TEST(XlsbRecordsTest, FastPathEqualsGeneralRuleOnRandomBytes) {
  // A fixed seed repeats the same inputs on every run, so the round and position in a failure
  // message lead back to the case.
  std::mt19937 rng(11);
  for (int round = 0; round < 2000; ++round) {
    Bytes bytes(rng() % 40);
    // Mostly small values so that both paths see complete records.
    for (auto& b : bytes) b = static_cast<uint8_t>(rng() % 4 == 0 ? rng() : rng() % 12);
    // Goes one past the end of the view, where both paths must still agree.
    for (size_t pos = 0; pos <= bytes.size() + 1; ++pos) {
      XlsbRecord fast, general;
      const bool a = XlsbRecords::TryReadRecord(bytes, pos, fast);
      const bool b = XlsbRecords::TryReadRecordGeneral(bytes, pos, general);
      ASSERT_EQ(a, b) << "round " << round << " pos " << pos;
      if (!a) continue;
      ASSERT_EQ(fast.type, general.type);
      ASSERT_EQ(fast.body.data(), general.body.data());
      ASSERT_EQ(fast.body.size(), general.body.size());
      ASSERT_EQ(fast.next, general.next);
    }
  }
}

}  // namespace
}  // namespace tabulo

namespace tabulo {
namespace {

// Utf8Length counts what the conversion writes: texts of every length up
// to 65 and at every start within a word, with one non-ASCII unit (or a
// pair, or a lone surrogate) at each position or none, and random mixes.
TEST(XlsbRecordsTest, Utf8LengthCountsWhatIsWritten) {
  testing::ForEachUtf16Case([](const std::vector<uint8_t>& le, size_t start) {
    // The bytes before start only shift the text in memory and are not part of it.
    const size_t units = (le.size() - start) / 2;
    const uint8_t* p = le.data() + start;
    // No slack here: the conversion has to stay within MaxUtf8Bytes for every case.
    std::vector<uint8_t> out(Utf16Text::MaxUtf8Bytes(units));
    const size_t n = Utf16Text::AppendUtf8(p, units, out.data());
    // The length function takes a span of bytes, hence 2 * units, while the conversion above
    // counts in units. A failed assertion leaves only this lambda call, so the walk over the cases
    // goes on.
    ASSERT_EQ(XlsbRecords::Utf8Length(std::span<const uint8_t>(p, 2 * units)), n);
  });
}

}  // namespace
}  // namespace tabulo
