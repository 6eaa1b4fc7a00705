#include "core/csv/csv_sniffer.h"

#include <gtest/gtest.h>

#include "core/io/errors.h"
#include "tabulo/tabulo.h"
#include "tests/core/csv/csv_test_util.h"

namespace tabulo {
namespace {

using testing_csv::B;
using testing_csv::ChunkedStream;
using testing_csv::Encode;
using testing_csv::Utf8Of;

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
  EXPECT_EQ(CsvSniffer::TryScore(sample, ',', '"', 20)->variance, 0.0);
  EXPECT_NE(CsvSniffer::TryScore(sample, ',', '"', 30)->variance, 0.0);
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
  EXPECT_EQ(CsvSniffer::TryScore(B("a,b\nc,d,e\n"), ',', '"', 20), (CsvSniffScore{0.25, true}));
}

// Exports whose decimal mark is a comma: one "€1,00" among 20 lines gives the
// comma a variance near 0.05, while a note line and a short line give the real
// delimiter a variance above 2. The delimiter that splits most lines wins.
std::string RaggedSample(char d) {
  std::string header, row, priced;
  for (int f = 0; f < 12; ++f) {
    const std::string sep = f ? std::string(1, d) : "";
    header += sep + "h" + std::to_string(f);
    row += sep + std::to_string(f);
    priced += sep + (f == 5 ? "\xE2\x82\xAC" "1,00" : std::to_string(f));
  }
  std::string s = header + "\n";
  for (int i = 0; i < 17; ++i) s += (i == 5 ? priced : row) + "\n";
  s += "a note without any delimiter\n";
  s += std::string("x") + d + "y" + d + "z\n";
  return s;
}

TEST(CsvSnifferTest, DelimiterThatSplitsFewLinesLosesToOneThatSplitsMost) {
  for (char d : {';', '\t', '|'}) {
    SCOPED_TRACE(static_cast<int>(d));
    const std::vector<uint8_t> sample = B(RaggedSample(d));
    const auto comma = CsvSniffer::TryScore(sample, ',', '"', 20);
    const auto real = CsvSniffer::TryScore(sample, static_cast<uint8_t>(d), '"', 20);
    ASSERT_TRUE(comma && real);
    EXPECT_FALSE(comma->splits_most_lines);
    EXPECT_TRUE(real->splits_most_lines);
    EXPECT_LT(comma->variance, 0.1);
    EXPECT_GT(real->variance, 2.0);
    EXPECT_EQ(Sniff(sample).Delimiter, static_cast<uint8_t>(d));
  }
}

TEST(CsvSnifferTest, WithNoPairSplittingHalfTheLinesTheSmallestVarianceStillWins) {
  // 12 preamble lines, then 8 records: ';' splits 8 of 20 lines, and so do
  // the others no better; the variance decides as before.
  const std::vector<uint8_t> sample = B(Lines(12, "Report generated by the system\n") +
                                        Lines(8, "a;b;c\n"));
  const auto semi = CsvSniffer::TryScore(sample, ';', '"', 20);
  ASSERT_TRUE(semi);
  EXPECT_FALSE(semi->splits_most_lines);
  EXPECT_EQ(Sniff(sample).Delimiter, ';');
  // A weak pair with a smaller variance than the strong one still loses.
  const std::vector<uint8_t> mixed = B("a;b;c\nd;e\nf;g;h;i\nj,k\nl\nm\n");
  EXPECT_FALSE(CsvSniffer::TryScore(mixed, ',', '"', 20)->splits_most_lines);
  EXPECT_EQ(Sniff(mixed).Delimiter, ';');
}

// Files that are not comma-separated, whose double-quoted cells hold commas.
// The comma with the double quote splits nothing there; the comma with the
// apostrophe, blind to the double quotes, splits every line at the same inner
// comma and so used to win, cutting the cells. Each case as UTF-8 and as
// UTF-16LE with a mark; the fixtures are Python's csv writer's.
struct QuotedCommaCase {
  const char* name;
  const char* fixture;  // under tests/data/csv, the UTF-8 form
  std::string text;
  uint8_t delimiter, quote;
  std::vector<std::vector<std::string>> rows;
};

const std::vector<QuotedCommaCase>& QuotedCommaCases() {
  static const std::vector<QuotedCommaCase> cases = {
      {"tab file, every cell quoted", "quoted_tab.csv",
       "\"1\"\t\"ABBOTT, AMELIA\"\t\"MEBANE\"\n\"2\"\t\"BAKER, JO\"\t\"DURHAM\"\n", '\t', '"',
       {{"1", "ABBOTT, AMELIA", "MEBANE"}, {"2", "BAKER, JO", "DURHAM"}}},
      {"one column of quoted dates", "quoted_one_column.csv",
       "\"Dec 8, 2022\"\n\"Sep 26, 2022\"\n\"Aug 31, 2022\"\n", ',', '"',
       {{"Dec 8, 2022"}, {"Sep 26, 2022"}, {"Aug 31, 2022"}}},
  };
  return cases;
}

std::u32string Widen(const std::string& ascii) { return {ascii.begin(), ascii.end()}; }

struct Variant {
  const char* name;
  std::vector<uint8_t> bytes;
  std::optional<TextEncoding> encoding;
};

std::vector<Variant> Variants(const std::string& text) {
  return {{"utf-8", B(text), {}},
          {"utf-16le with mark", Encode(U"\uFEFF" + Widen(text), TextEncoding::kUtf16Le),
           TextEncoding::kUtf16Le}};
}

using Rows = std::vector<std::vector<std::string>>;

// Every row of a workbook handle, read through the C interface.
Rows ReadRows(uint64_t wb) {
  Rows rows;
  uint64_t cursor = 0;
  EXPECT_EQ(tb_rows_open(wb, 0, &cursor), TB_OK);
  NativeRow row{};
  while (tb_rows_next_view(cursor, &row) == TB_OK) {
    std::vector<std::string> cells;
    for (int32_t i = 0; i < row.cell_count; ++i) {
      cells.emplace_back(row.cells[i].text, static_cast<size_t>(row.cells[i].text_len));
    }
    rows.push_back(std::move(cells));
  }
  EXPECT_EQ(tb_rows_close(cursor), TB_OK);
  return rows;
}

TEST(CsvSnifferTest, QuotedCommasDoNotMakeTheApostropheTheQuote) {
  for (const QuotedCommaCase& c : QuotedCommaCases()) {
    for (const Variant& v : Variants(c.text)) {
      SCOPED_TRACE(std::string(c.name) + ", " + v.name);
      const CsvDialect d = Sniff(v.bytes);
      EXPECT_EQ(d.Delimiter, c.delimiter);
      EXPECT_EQ(d.Quote, c.quote);
      EXPECT_EQ(d.Encoding, v.encoding);
    }
  }
}

TEST(CsvSnifferTest, QuotedCommaFilesReadWholeCellsWhenSniffed) {
  tb_open_options o{};
  o.struct_size = TB_OPEN_OPTIONS_SIZE;
  o.csv_sniff_dialect = TB_OPT_TRUE;
  for (const QuotedCommaCase& c : QuotedCommaCases()) {
    for (const Variant& v : Variants(c.text)) {
      SCOPED_TRACE(std::string(c.name) + ", " + v.name);
      uint64_t wb = 0;
      ASSERT_EQ(tb_open_memory(v.bytes.data(), static_cast<int32_t>(v.bytes.size()), TB_FORMAT_CSV,
                               &o, &wb),
                TB_OK);
      EXPECT_EQ(ReadRows(wb), c.rows);
      EXPECT_EQ(tb_close(wb), TB_OK);
    }
    SCOPED_TRACE(c.fixture);
    const std::string path = std::string(TABULO_TEST_DATA_DIR) + "/csv/" + c.fixture;
    uint64_t wb = 0;
    ASSERT_EQ(tb_open_file(path.data(), static_cast<int32_t>(path.size()), TB_FORMAT_CSV, &o, &wb),
              TB_OK);
    EXPECT_EQ(ReadRows(wb), c.rows);
    EXPECT_EQ(tb_close(wb), TB_OK);
  }
}

// A first cell in apostrophes that spans more lines than are measured: with
// the double quote every measured line lies inside it and splits nothing, yet
// that says nothing unless the sample holds a double quote.
TEST(CsvSnifferTest, LaterQuoteScoresUnlessAnEarlierOneInTheSampleSplitsNothing) {
  const auto sample = [](const std::u32string& last_note_line) {
    return U"'" + Widen(Lines(20, "a note line\n")) + last_note_line + U"'\n" +
           Widen(Lines(5, "a,b\n"));
  };
  auto delims = std::make_shared<const std::vector<uint8_t>>(std::vector<uint8_t>{';'});
  auto quotes = std::make_shared<const std::vector<uint8_t>>(std::vector<uint8_t>{';', '"'});
  const CsvSnifferOptions quote_is_delimiter(delims, quotes, 20);
  struct Case {
    const char* name;
    std::vector<uint8_t> sample;
    const CsvSnifferOptions* options;
    uint8_t delimiter, quote;
  };
  const Case cases[] = {
      {"no double quote: the apostrophe wins", Utf8Of(sample(U"end")), nullptr, ',', '\''},
      // U+0222 is the bytes 22 02 in UTF-16LE: a double-quote byte, but no
      // double quote in the text.
      {"utf-16le: a code unit's 22 byte is no double quote",
       Encode(U"\uFEFF" + sample(U"\u0222nd"), TextEncoding::kUtf16Le), nullptr, ',', '\''},
      // Past the measured lines, but in the sample: the apostrophe does not
      // score, and nothing else does.
      {"a double quote anywhere in the sample", Utf8Of(sample(U"say \"end\"")), nullptr, ',', '"'},
      {"a quote equal to the delimiter is no quote", B("a;b\nc;d\n"), &quote_is_delimiter, ';',
       '"'},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CsvDialect d = Sniff(c.sample, c.options);
    EXPECT_EQ(d.Delimiter, c.delimiter);
    EXPECT_EQ(d.Quote, c.quote);
  }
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
