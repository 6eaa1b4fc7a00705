#include "core/writer/xls/biff8_records.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "core/io/biff_values.h"
#include "core/io/errors.h"
#include "core/writer/xls/xls_shared_strings.h"
#include "tests/core/writer/xls/xls_stream_checker.h"

namespace tabulo {
namespace {

using B = std::vector<uint8_t>;

B Bytes(const BiffBuffer& b) { return B(b.WrittenSpan().begin(), b.WrittenSpan().end()); }

TEST(Biff8Records, RkVectors) {
  struct Case {
    double x;
    bool ok;
    uint32_t rk;
  };
  const Case cases[] = {
      {0.0, true, 0x00000000},       {-0.0, true, 0x80000000},      {1.0, true, 0x3FF00000},
      {-1.0, true, 0xBFF00000},      {123456789.0, true, 0x1D6F3456}, {536870911.0, true, 0x7FFFFFFE},
      {1.23, true, 0x000001EF},      {0.1, true, 0x0000002B},       {0.01, true, 0x00000007},
      {3.14159, false, 0},           {1.0 / 3.0, false, 0},         {1e10, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.x);
    int32_t rk = -1;
    EXPECT_EQ(RkNumber::TryEncode(c.x, rk), c.ok);
    EXPECT_EQ(static_cast<uint32_t>(rk), c.rk);
    if (c.ok) {
      EXPECT_EQ(std::signbit(RkNumber::Decode(rk)), std::signbit(c.x));
    }
  }
}

// Every character up to U+0100 alone in a Label: 8-bit unless it is one of
// U+0080..U+009F or past U+00FF.
TEST(Biff8Records, TextRuleOverTheFirst257Characters) {
  for (char16_t c = 0; c <= 0x100; ++c) {
    SCOPED_TRACE(static_cast<int>(c));
    BiffBuffer b;
    const std::u16string s(2, c);
    Biff8Records::WriteLabel(b, 1, 2, 16, s);
    const bool high = (c >= 0x80 && c <= 0x9F) || c == 0x100;
    const B got = Bytes(b);
    const size_t bytes = high ? 4 : 2;
    B want(13 + bytes);
    const uint8_t head[13] = {0x04, 0x02, static_cast<uint8_t>(9 + bytes), 0, 1, 0, 2, 0, 16, 0, 2, 0,
                              static_cast<uint8_t>(high)};
    std::memcpy(want.data(), head, 13);
    for (size_t i = 0; i < 2; ++i) {
      if (high) {
        want[13 + 2 * i] = static_cast<uint8_t>(c);
        want[14 + 2 * i] = static_cast<uint8_t>(c >> 8);
      } else {
        want[13 + i] = static_cast<uint8_t>(c);
      }
    }
    EXPECT_EQ(got, want);
  }
  // One U+0085 among 8-bit characters makes the whole text UTF-16.
  EXPECT_EQ(Biff8Records::FirstIncompressible(u"ab\u0085c"), 2);
  EXPECT_EQ(Biff8Records::FirstIncompressible(u"\u00E9\u00E9"), -1);
}

TEST(Biff8Records, FixedRecordsByteExact) {
  BiffBuffer b;
  Biff8Records::WriteWriteAccess(b);
  B want(4 + 112, 0x20);
  const uint8_t head[13] = {0x5C, 0x00, 112, 0x00, 6, 0, 0, 'T', 'a', 'b', 'u', 'l', 'o'};
  std::memcpy(want.data(), head, sizeof head);
  EXPECT_EQ(Bytes(b), want);

  b.SetLength(0);
  Biff8Records::WriteBof(b, 0x0010);
  EXPECT_EQ(Bytes(b), (B{0x09, 0x08, 16, 0, 0x00, 0x06, 0x10, 0x00, 0xBB, 0x0D, 0xCC, 0x07, 0, 0, 0, 0, 6, 0, 0, 0}));

  b.SetLength(0);
  Biff8Records::WriteRow(b, 7, 1, 4);
  EXPECT_EQ(Bytes(b), (B{0x08, 0x02, 16, 0, 7, 0, 1, 0, 4, 0, 255, 0, 0, 0, 0, 0, 0x00, 0x01, 0x0F, 0x00}));

  b.SetLength(0);
  Biff8Records::WriteWindow2(b, true);
  Biff8Records::WriteWindow2(b, false);
  EXPECT_EQ(Bytes(b), (B{0x3E, 0x02, 18, 0, 0xB6, 0x06, 0, 0, 0, 0, 0x40, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                         0x3E, 0x02, 18, 0, 0xB6, 0x00, 0, 0, 0, 0, 0x40, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));

  b.SetLength(0);
  Biff8Records::WriteColInfo(b, 3, 2158, 18);
  EXPECT_EQ(Bytes(b), (B{0x7D, 0, 12, 0, 3, 0, 3, 0, 0x6E, 0x08, 18, 0, 0, 0, 0, 0}));

  b.SetLength(0);
  Biff8Records::WriteFont(b);
  EXPECT_EQ(Bytes(b), (B{0x31, 0, 21, 0, 220, 0, 0, 0, 0xFF, 0x7F, 0x90, 0x01, 0, 0, 0, 0, 0, 0, 5, 0, 'A', 'r',
                         'i', 'a', 'l'}));

  b.SetLength(0);
  Biff8Records::WriteCellXf(b, 164);
  EXPECT_EQ(Bytes(b), (B{0xE0, 0, 20, 0, 0, 0, 164, 0, 0x01, 0x00, 0x20, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x02, 0xC0,
                         0x20}));

  b.SetLength(0);
  EXPECT_THROW(Biff8Records::WriteNumber(b, 0, 0, 16, std::numeric_limits<double>::quiet_NaN()), ArgumentError);
  EXPECT_EQ(b.Length(), 0);
}

TEST(Biff8Records, RkRunsInPlace) {
  BiffBuffer b;
  int32_t start = Biff8Records::BeginMulRk(b, 2, 5);
  Biff8Records::AppendRk(b, 16, 0x3FF00000);
  Biff8Records::FinishRkRun(b, start, 5, 1);
  EXPECT_EQ(Bytes(b), (B{0x7E, 0x02, 10, 0, 2, 0, 5, 0, 16, 0, 0x00, 0x00, 0xF0, 0x3F}));

  b.SetLength(0);
  start = Biff8Records::BeginMulRk(b, 0, 0);
  Biff8Records::AppendRk(b, 16, 6);   // 1
  Biff8Records::AppendRk(b, 17, 10);  // 2
  Biff8Records::FinishRkRun(b, start, 0, 2);
  EXPECT_EQ(Bytes(b), (B{0xBD, 0, 18, 0, 0, 0, 0, 0, 16, 0, 6, 0, 0, 0, 17, 0, 10, 0, 0, 0, 1, 0}));
}

std::u16string Repeat(char16_t c, size_t n) { return std::u16string(n, c); }

// SST records from a table, walked by the stream checker and by hand.
struct SstCase {
  const char* what;
  std::vector<std::u16string> texts;
};

TEST(XlsSharedStrings, SplitsAtTheRecordLimit) {
  // 8,224 payload bytes: 8 for the counts, then entries of 3 + cch (8-bit).
  // 8216 - 3 = 8213 characters fill the SST record exactly.
  const std::u16string fill = Repeat(u'a', 8213 - 3 - 300);  // first entry: 303 + 7,913 bytes
  XlsSharedStrings t;
  // Entry 0: 300 chars (303 bytes), entry 1 leaves exactly room for a head
  // plus one character (4 bytes), entry 2 then starts a Continue.
  t.Add(Repeat(u'x', 300));
  t.Add(Repeat(u'y', 8216 - 303 - 4 - 3));  // 7,906 chars: leaves 4 bytes
  t.Add(Repeat(u'z', 400));                 // head + 1 char fits: split with a flags byte
  t.Add(Repeat(u'\u0100', 300));            // UTF-16
  EXPECT_EQ(t.Add(Repeat(u'x', 300)), 0);
  EXPECT_EQ(t.TotalCount(), 5);
  EXPECT_EQ(t.UniqueCount(), 4);
  BiffBuffer b;
  t.Write(b);
  std::vector<uint8_t> s(b.WrittenSpan().begin(), b.WrittenSpan().end());
  s.push_back(0x0A);  // an EOF to end the walk
  s.push_back(0);
  s.push_back(0);
  s.push_back(0);
  EXPECT_EQ(xls_test::CheckWorkbookStream(s), "");
  std::string errors;
  const auto recs = xls_test::Records(s, &errors);
  ASSERT_GE(recs.size(), 3u);
  EXPECT_EQ(recs[0].type, 0x00FC);
  EXPECT_EQ(recs[0].length, 8224);
  EXPECT_EQ(recs[1].type, 0x003C);
  // The Continue starts with z's flags byte (0) and then the 399 other z's.
  EXPECT_EQ(recs[1].payload[0], 0);
  EXPECT_EQ(recs[1].payload[1], 'z');
  EXPECT_EQ(recs[recs.size() - 2].type, 0x00FF);
  EXPECT_EQ(xls_test::U16(recs[recs.size() - 2].payload), 8);
  EXPECT_EQ(xls_test::U32(recs[recs.size() - 2].payload + 2), 12u);  // ib of entry 0
  EXPECT_EQ(xls_test::U16(recs[recs.size() - 2].payload + 6), 12u);  // cbOffset
  (void)fill;
}

TEST(XlsSharedStrings, HeadsAreNeverSplitAndUtf16SplitsOnCharacters) {
  for (int room : {1, 2, 3, 4, 5}) {
    SCOPED_TRACE(room);
    XlsSharedStrings t;
    t.Add(Repeat(u'a', 8216 - 3 - room));  // leaves `room` bytes
    t.Add(Repeat(u'\u0100', 300));
    BiffBuffer b;
    t.Write(b);
    std::vector<uint8_t> s(b.WrittenSpan().begin(), b.WrittenSpan().end());
    s.insert(s.end(), {0x0A, 0, 0, 0});
    EXPECT_EQ(xls_test::CheckWorkbookStream(s), "");
    std::string errors;
    const auto recs = xls_test::Records(s, &errors);
    // A UTF-16 head and one character need 5 bytes.
    if (room < 5) {
      EXPECT_EQ(recs[0].length, 8224 - room);
      EXPECT_EQ(xls_test::U16(recs[1].payload), 300u) << "the head opens the Continue, no flags byte first";
    } else {
      EXPECT_EQ(recs[0].length, 8224);  // head + 1 character; the odd byte left is unused
      EXPECT_EQ(recs[1].payload[0], 1);
    }
  }
}

TEST(XlsSharedStrings, BucketsOf2000Entries) {
  XlsSharedStrings t;
  for (int i = 0; i < 2000; ++i) {
    std::u16string s = Repeat(u'q', 256);
    s[100] = static_cast<char16_t>(u'A' + i % 26);
    s[200] = static_cast<char16_t>(u'A' + i / 26);
    t.Add(s);
  }
  EXPECT_EQ(t.UniqueCount(), 2000);
  BiffBuffer b;
  t.Write(b);
  std::vector<uint8_t> s(b.WrittenSpan().begin(), b.WrittenSpan().end());
  s.insert(s.end(), {0x0A, 0, 0, 0});
  EXPECT_EQ(xls_test::CheckWorkbookStream(s), "");
  std::string errors;
  const auto recs = xls_test::Records(s, &errors);
  EXPECT_EQ(xls_test::U16(recs[recs.size() - 2].payload), 16u);
  EXPECT_EQ((recs[recs.size() - 2].length - 2) / 8, 125);
}

// Many texts that share length, ends and the sampled words crowd one
// sampling key; the full-content index must still find every duplicate.
TEST(XlsSharedStrings, CrowdedSamplingKeysStillDeduplicate) {
  XlsSharedStrings t;
  auto text = [](int i) {
    std::u16string s(400, u'k');
    s[37] = static_cast<char16_t>(u'0' + i % 10);  // outside every sampled word
    s[38] = static_cast<char16_t>(u'0' + i / 10);
    return s;
  };
  for (int i = 0; i < 60; ++i) EXPECT_EQ(t.Add(text(i)), i);
  for (int i = 0; i < 60; ++i) EXPECT_EQ(t.Add(text(i)), i);
  // The newest entry again, straight after it was added.
  const std::u16string last = Repeat(u'w', 300);
  EXPECT_EQ(t.Add(last), 60);
  EXPECT_EQ(t.Add(last), 60);
  EXPECT_EQ(t.UniqueCount(), 61);
  EXPECT_EQ(t.TotalCount(), 122);
  EXPECT_EQ(XlsSharedStrings::SampleHash(t.Entry(0)), XlsSharedStrings::SampleHash(t.Entry(59)));
}

}  // namespace
}  // namespace tabulo
