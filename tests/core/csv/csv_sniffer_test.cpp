#include "core/csv/csv_sniffer.h"

#include <gtest/gtest.h>

#include "core/io/errors.h"
#include "tests/core/csv/csv_test_util.h"

namespace tabulo {
namespace {

using testing_csv::B;
using testing_csv::ChunkedStream;
using testing_csv::Encode;

CsvDialect Sniff(const std::vector<uint8_t>& bytes, const CsvSnifferOptions* o = nullptr) {
  return CsvSniffer::Detect(std::span<const uint8_t>(bytes), o);
}

std::string Lines(int n, const std::string& line) {
  std::string s;
  for (int i = 0; i < n; ++i) s += line;
  return s;
}

TEST(CsvSnifferTest, Examples) {
  struct Case {
    const char* name;
    std::vector<uint8_t> sample;
    uint8_t delimiter, quote;
    std::optional<TextEncoding> encoding;
    bool has_mark;
  };
  const Case cases[] = {
      {"semicolons, earlier quote wins the tie", B("a;b;c\nd;e;f\n"), ';', '"', {}, false},
      {"tabs", B("a\tb\nc\td\n"), '\t', '"', {}, false},
      {"comma and semicolon tie: comma first", B("a,b;c\nd,e;f\n"), ',', '"', {}, false},
      {"uneven commas still score", B("a,b\nc,d,e\n"), ',', '"', {}, false},
      {"no terminator: fallback", B("a;b;c"), ',', '"', {}, false},
      {"empty: fallback", {}, ',', '"', {}, false},
      {"apostrophe quote wins", B("'a,b',c\nd,e\nf,g\n"), ',', '\'', {}, false},
      {"CR LF is one line end", B("a|b\r\nc|d\r\n"), '|', '"', {}, false},
      {"quoted line ends are ignored", B("\"x\ny\";b\nc;d\n"), ';', '"', {}, false},
      {"utf-8 mark", B("\xEF\xBB\xBF" "a;b\nc;d\n"), ';', '"', TextEncoding::kUtf8, true},
      {"FF FE 00 00 is UTF-32LE", {0xFF, 0xFE, 0, 0}, ',', '"', TextEncoding::kUtf32Le, true},
      {"00 00 FE FF is UTF-32BE", {0, 0, 0xFE, 0xFF}, ',', '"', TextEncoding::kUtf32Be, true},
      {"FF FE 00 is UTF-16LE", {0xFF, 0xFE, 0}, ',', '"', TextEncoding::kUtf16Le, true},
      {"FE FF is UTF-16BE", {0xFE, 0xFF}, ',', '"', TextEncoding::kUtf16Be, true},
      {"EF BB alone is no mark", {0xEF, 0xBB}, ',', '"', {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CsvDialect d = Sniff(c.sample);
    EXPECT_EQ(d.Delimiter, c.delimiter);
    EXPECT_EQ(d.Quote, c.quote);
    EXPECT_EQ(d.Encoding, c.encoding);
    EXPECT_EQ(d.HasByteOrderMark, c.has_mark);
  }
}

TEST(CsvSnifferTest, MeasuresAtMostMaxSampleLines) {
  // 20 lines of two fields, then ten of five: only the first 20 count.
  std::vector<uint8_t> sample = B(Lines(20, "a,b\n") + Lines(10, "a,b,c,d,e\n"));
  EXPECT_EQ(CsvSniffer::CountFieldsPerLine(sample, ',', '"', 20).size(), 20u);
  EXPECT_EQ(CsvSniffer::TryScore(sample, ',', '"', 20), 0.0);
  EXPECT_NE(CsvSniffer::TryScore(sample, ',', '"', 30), 0.0);
  auto delims = std::make_shared<const std::vector<uint8_t>>(std::vector<uint8_t>{';'});
  auto quotes = std::make_shared<const std::vector<uint8_t>>(std::vector<uint8_t>{'\''});
  for (int lines : {0, -1}) {
    CsvSnifferOptions none(delims, quotes, lines);
    CsvDialect d = Sniff(B("a;b\nc;d\n"), &none);
    EXPECT_EQ(d.Delimiter, ',');
    EXPECT_EQ(d.Quote, '"');
  }
  CsvSnifferOptions custom(delims, quotes, 5);
  CsvDialect d = Sniff(B("a;b\nc;d\n"), &custom);
  EXPECT_EQ(d.Delimiter, ';');
  EXPECT_EQ(d.Quote, '\'');
  EXPECT_EQ(CsvSniffer::TryScore(B("a,b\nc,d,e\n"), ',', '"', 20), 0.25);
}

TEST(CsvSnifferTest, OptionsValueSemantics) {
  const CsvSnifferOptions& def = CsvSnifferOptions::Default();
  EXPECT_EQ(def.CandidateDelimiters(), (std::vector<uint8_t>{44, 59, 9, 124}));
  EXPECT_EQ(def.CandidateQuotes(), (std::vector<uint8_t>{34, 39}));
  EXPECT_EQ(def.MaxSampleLines(), 20);
  EXPECT_EQ(def.ToString(),
            "CsvSnifferOptions { CandidateDelimiters = [44, 59, 9, 124], CandidateQuotes = [34, "
            "39], MaxSampleLines = 20 }");
  EXPECT_EQ(CsvSnifferOptions(), def);
  EXPECT_EQ(CsvSnifferOptions().Hash(), def.Hash());
  // Same content, different lists: not equal (identity).
  auto d = std::make_shared<const std::vector<uint8_t>>(def.CandidateDelimiters());
  auto q = std::make_shared<const std::vector<uint8_t>>(def.CandidateQuotes());
  EXPECT_FALSE(CsvSnifferOptions(d, q, 20) == def);
  EXPECT_EQ(CsvSnifferOptions(d, q, 20), CsvSnifferOptions(d, q, 20));
}

// A UTF-16LE "Unicode text" export: tab-separated Cyrillic with a mark. Raw,
// every "л" (3B 04) is a ';' and every "Т" (22 04) a '"'; each line holds two
// of "л", so ';' scores variance 0 ahead of the tab.
TEST(CsvSnifferTest, MarkedUtf16SampleScoredOnRawCodeUnits) {
  const std::u32string text =
      U"\uFEFFФамилия\tГород\tлюбимый цвет\n"
      U"Алла\tТверь\tсиний\n"
      U"Павел\tТула\tсиний\n"
      U"Лола\tТомск\tбелый\n";
  for (TextEncoding e : {TextEncoding::kUtf16Le, TextEncoding::kUtf16Be, TextEncoding::kUtf32Le,
                         TextEncoding::kUtf32Be}) {
    SCOPED_TRACE(EncodingName(e));
    std::vector<uint8_t> bytes = Encode(text, e);
    CsvDialect d = Sniff(bytes);
    EXPECT_EQ(d.Delimiter, '\t');
    EXPECT_EQ(d.Encoding, e);
    EXPECT_TRUE(d.HasByteOrderMark);
  }
  // Regression for the raw scoring fault: what the bytes after the mark give
  // when measured as they are.
  std::vector<uint8_t> le = Encode(text, TextEncoding::kUtf16Le);
  EXPECT_EQ(Sniff(std::vector<uint8_t>(le.begin() + 2, le.end())).Delimiter, ';');
  // ASCII text measures the same raw or converted.
  std::vector<uint8_t> ascii = Encode(U"\uFEFFa;b;c\nd;e;f\n", TextEncoding::kUtf16Le);
  EXPECT_EQ(Sniff(ascii).Delimiter, ';');
}

TEST(CsvSnifferTest, StreamFormRestoresPositionAndNeedsSeeking) {
  auto bytes = B("skip\na;b\nc;d\n");
  auto ms = std::make_shared<MemoryStream>(bytes);
  ms->SetPosition(5);
  CsvDialect d = CsvSniffer::Detect(ms);
  EXPECT_EQ(d.Delimiter, ';');
  EXPECT_EQ(ms->Position(), 5);

  auto chunked = std::make_shared<ChunkedStream>(bytes, std::vector<size_t>{});
  try {
    CsvSniffer::Detect(chunked);
    FAIL();
  } catch (const ArgumentError& e) {
    EXPECT_EQ(e.Kind(), FailureKind::kArgument);
    EXPECT_EQ(e.ParamName(), "stream");
    EXPECT_EQ(std::string(e.what()),
              "Detect requires a seekable stream so a sample can be read and the position "
              "restored. Read a sample yourself and pass it as a span for a non-seekable source. "
              "(Parameter 'stream')");
  }
  EXPECT_THROW(CsvSniffer::Detect(StreamPtr{}), ArgumentNullError);
}

TEST(CsvSnifferTest, ResolverAppliesTheDialect) {
  const CsvReaderOptions base = CsvReaderOptions::Default().WithEncoding(TextEncoding::kUtf16Be);
  EXPECT_EQ(CsvDialectResolver::Resolve(B("a;b\n"), base), base);
  const CsvReaderOptions sniff = base.WithSniffDialect(true).WithDetectEncodingFromByteOrderMark(false);
  CsvReaderOptions r = CsvDialectResolver::Resolve(B("a;b\nc;d\n"), sniff);
  EXPECT_EQ(r.Delimiter(), ';');
  EXPECT_FALSE(r.SniffDialect());
  EXPECT_EQ(r.Encoding(), TextEncoding::kUtf16Be);  // a dialect without encoding keeps it
  EXPECT_FALSE(r.DetectEncodingFromByteOrderMark());
  CsvDialect marked{'\t', '\'', TextEncoding::kUtf32Le, true};
  CsvReaderOptions a = CsvDialectResolver::Apply(sniff, marked);
  EXPECT_EQ(a.Encoding(), TextEncoding::kUtf32Le);
  EXPECT_EQ(a.Quote(), '\'');
  auto ms = std::make_shared<MemoryStream>(B("a|b\nc|d\n"));
  EXPECT_EQ(CsvDialectResolver::Resolve(ms, sniff).Delimiter(), '|');
  EXPECT_EQ(ms->Position(), 0);
}

}  // namespace
}  // namespace tabulo
