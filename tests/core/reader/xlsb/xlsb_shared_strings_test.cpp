// The two shared-string parsers: equal results on random record streams
// (the streamed one fed 1-byte and random reads), the items that read as
// empty strings, cut parts, limits, and a table that starts again.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "core/io/errors.h"
#include "core/io/stream.h"
#include "core/reader/options.h"
#include "core/reader/xlsb/xlsb_records.h"
#include "core/reader/xlsb/xlsb_workbook.h"
#include "tests/core/reader/xlsb/biff12_builder.h"

namespace tabulo {
namespace {

using namespace testing;

struct Table {
  std::string bytes;
  std::vector<int32_t> offsets;
  bool operator==(const Table&) const = default;
};

Table Of(const SharedStringStore& s) {
  auto b = s.Bytes();
  return {std::string(b.begin(), b.end()), s.offsets};
}

Table Memory(const Bytes& part, const TabuloOptions& o = TabuloOptions::Default()) {
  return Of(XlsbRecords::ParseSharedStrings(part, o));
}

Table Streamed(const Bytes& part, size_t chunk, const TabuloOptions& o = TabuloOptions::Default()) {
  ChunkedStream stream(part, chunk, 5);
  return Of(XlsbRecords::ParseSharedStringsStream(stream, static_cast<int64_t>(part.size()), o));
}

std::u16string RandomText(std::mt19937& rng) {
  std::u16string s(rng() % 12, u'a');
  for (auto& c : s) {
    switch (rng() % 5) {
      case 0: c = static_cast<char16_t>(0x4E00 + rng() % 200); break;
      case 1: c = static_cast<char16_t>(0xD800 + rng() % 0x800); break;  // surrogates, paired or not
      default: c = static_cast<char16_t>('a' + rng() % 26); break;
    }
  }
  return s;
}

TEST(XlsbSharedStringsTest, ParsersAgreeOnRandomRecordStreams) {
  std::mt19937 rng(20);
  for (int round = 0; round < 300; ++round) {
    Bytes part;
    if (rng() % 2) Append(part, BeginSst(5, static_cast<uint32_t>(rng() % 8)));
    const int items = static_cast<int>(rng() % 20);
    for (int i = 0; i < items; ++i) {
      switch (rng() % 8) {
        case 0: Append(part, Record(19, {0, 1, 0})); break;  // too short: ""
        case 1: Append(part, Record(0x25, Bytes(rng() % 300, 7))); break;  // skipped
        case 2: Append(part, BeginSst(1, 1)); break;
        default: Append(part, SstItem(RandomText(rng))); break;
      }
    }
    if (rng() % 3 == 0 && !part.empty()) part.resize(part.size() - 1 - rng() % std::min<size_t>(part.size(), 5));
    SCOPED_TRACE(round);
    const Table memory = Memory(part);
    ASSERT_EQ(Streamed(part, 1), memory);
    ASSERT_EQ(Streamed(part, 0), memory);
    ASSERT_EQ(memory.offsets.front(), 0);
    ASSERT_EQ(static_cast<size_t>(memory.offsets.back()), memory.bytes.size());
  }
}

TEST(XlsbSharedStringsTest, ItemCases) {
  Bytes null_item{0};
  Put32(null_item, 0xFFFFFFFF);
  Bytes short_chars{0};
  Put32(short_chars, 3);
  Append(short_chars, {0x41, 0, 0x42});
  Bytes part = BeginSst(6, 6);
  Append(part, SstItem(u"one"));
  Append(part, Record(19, null_item));
  Append(part, Record(19, short_chars));
  Append(part, Record(19, {0, 2, 0, 0}));  // a 4-byte body
  Append(part, SstItem(std::u16string{char16_t(0xD800), u'z'}));
  Append(part, SstItem(u"\u65e5\U0001F600"));
  const Table want{"one\xEF\xBF\xBDz\xE6\x97\xA5\xF0\x9F\x98\x80", {0, 3, 3, 3, 3, 7, 14}};
  EXPECT_EQ(Memory(part), want);
  EXPECT_EQ(Streamed(part, 1), want);
  // Cut inside the last item: the strings before it stand.
  Bytes cut(part.begin(), part.end() - 3);
  const Table kept{"one\xEF\xBF\xBDz", {0, 3, 3, 3, 3, 7}};
  EXPECT_EQ(Memory(cut), kept);
  EXPECT_EQ(Streamed(cut, 1), kept);
  EXPECT_EQ(Memory({}), (Table{"", {0}}));
}

// A second BrtBeginSst after items drops their offsets; the text must go
// with them, or string 0 would span every string read before.
TEST(XlsbSharedStringsTest, SecondBeginSstDropsEarlierText) {
  Bytes part = BeginSst(2, 2);
  Append(part, SstItem(u"early"));
  Append(part, SstItem(u"strings"));
  Append(part, BeginSst(1, 1));
  Append(part, SstItem(u"late"));
  const Table want{"late", {0, 4}};
  EXPECT_EQ(Memory(part), want);
  EXPECT_EQ(Streamed(part, 1), want);
  // A count the part cannot hold does not start the table again.
  Bytes keep = BeginSst(1, 1);
  Append(keep, SstItem(u"a"));
  Append(keep, BeginSst(1, 1000));
  Append(keep, SstItem(u"b"));
  EXPECT_EQ(Memory(keep), (Table{"ab", {0, 1, 2}}));
}

TEST(XlsbSharedStringsTest, LimitsNameMaxSharedStringBytes) {
  Bytes part;
  for (int i = 0; i < 20; ++i) Append(part, SstItem(u"0123456789"));
  const auto o = TabuloOptions::Default().WithMaxSharedStringBytes(150);
  for (int mode = 0; mode < 2; ++mode) {
    SCOPED_TRACE(mode);
    try {
      if (mode == 0) {
        Memory(part, o);
      } else {
        Streamed(part, 1, o);
      }
      FAIL() << "no failure";
    } catch (const ExcelLimitExceededException& e) {
      EXPECT_NE(std::string(e.what()).find("MaxSharedStringBytes"), std::string::npos) << e.what();
    }
  }
  // The declared size is tested before any byte is read.
  const Bytes package = XlsbPackage({Bytes{}}, nullptr, &part);
  auto copy = std::make_shared<Bytes>(package);
  const auto strict = TabuloOptions::Default().WithMaxSharedStringBytes(static_cast<int64_t>(part.size()) - 1);
  try {
    XlsbWorkbook::OpenMemory(*copy, copy, strict);
    FAIL() << "no failure";
  } catch (const ExcelLimitExceededException& e) {
    EXPECT_EQ(std::string(e.what()), "MaxSharedStringBytes limit exceeded: " + std::to_string(part.size()) +
                                         " exceeds " + std::to_string(part.size() - 1) + ".");
  }
}

}  // namespace
}  // namespace tabulo
