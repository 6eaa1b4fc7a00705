/*
 * Drives CsvRowEnumerator directly and checks that its batch and scalar paths agree. Many inputs
 * run through a list of modes that vary the kernel, batching, read sizes and starting window, and
 * the records must come out alike whichever mode made them. Expected results are written by hand
 * or produced by Reference, a plain byte-by-byte parser. Further tests pin the limits on columns,
 * cell length and window size, the treatment of byte order marks, and the state after Dispose.
 */
#include "core/csv/csv_row_parser.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/io/errors.h"
#include "tests/core/csv/csv_test_util.h"

namespace tabulo {
namespace {

using testing_csv::B;
using testing_csv::ChunkedStream;

struct Record {
  std::vector<std::string> cells;  // "\x01" marks an Empty cell in expectations
  int64_t offset = 0;
  // Takes in the offset, so comparing records also checks where each one starts.
  bool operator==(const Record&) const = default;
};

// Stands for an empty cell in expected lists, so no test input may have a cell whose whole text is
// this byte.
constexpr const char* kE = "\x01";

// The grammar applied byte by byte, written independently of the parser.
std::vector<Record> Reference(const std::string& data, char d, char q) {
  std::vector<Record> out;
  size_t i = 0;
  const size_t n = data.size();
  // Looking for remaining bytes before starting a record means that empty data yields none and
  // that a terminator at the very end adds no empty one.
  while (i < n) {
    Record rec;
    rec.offset = static_cast<int64_t>(i);
    for (;;) {
      std::string text;
      // A quote opens a quoted part at the start of a field and is plain text elsewhere. For
      // 'ab''c',d the loop takes ab, turns the pair into one quote, takes c and stops at the
      // single quote before the comma, giving ab'c.
      if (i < n && data[i] == q) {
        ++i;
        while (i < n) {
          if (data[i] == q) {
            if (i + 1 < n && data[i + 1] == q) {
              text += q;
              i += 2;
              continue;
            }
            ++i;
            break;
          }
          text += data[i++];
        }
      }
      while (i < n && data[i] != d && data[i] != '\r' && data[i] != '\n') text += data[i++];
      rec.cells.push_back(text.empty() ? kE : text);
      if (i >= n) break;
      const char c = data[i++];
      // After a delimiter another field is due even if the data has ended, so "a," makes two
      // cells.
      if (c == d) continue;
      if (c == '\r' && i < n && data[i] == '\n') ++i;
      break;
    }
    out.push_back(rec);
  }
  return out;
}

struct Mode {
  std::string name;
  std::vector<size_t> pieces;  // empty: memory
  CsvParserTuning tuning;
};

std::vector<Mode> Modes() {
  std::vector<Mode> modes;
  for (CsvKernel k : AvailableCsvKernels()) {
    CsvParserTuning t;
    t.kernel = k;
    modes.push_back({std::string("memory/") + CsvKernelName(k), {}, t});
  }
  CsvParserTuning scalar;
  scalar.allow_batch = false;
  modes.push_back({"memory/scalar-only", {}, scalar});
  // 63, 64 and 65 place read boundaries just before, on and just after the edge of a 64-byte
  // block. One byte is the most broken-up case, and 1 MiB can take a short input in a single read.
  for (size_t piece : {size_t{1}, size_t{63}, size_t{64}, size_t{65}, size_t{1} << 20}) {
    modes.push_back({"stream/" + std::to_string(piece), {piece}, {}});
    CsvParserTuning small;
    // A window this small has to grow or be refilled even for fairly short inputs.
    small.initial_window = 64;
    modes.push_back({"stream-window64/" + std::to_string(piece), {piece}, small});
  }
  CsvParserTuning small_scalar = scalar;
  small_scalar.initial_window = 64;
  modes.push_back({"stream-window64-scalar/7", {7}, small_scalar});
  modes.push_back({"stream/irregular", {1, 5, 63, 2, 64, 65, 3}, {}});
  return modes;
}

// Empty pieces select memory input. That path reads the caller's vector through a span, so bytes
// must outlive the enumerator.
std::unique_ptr<CsvRowEnumerator> Open(const std::vector<uint8_t>& bytes, const Mode& mode,
                                       const CsvReaderOptions& options) {
  if (mode.pieces.empty()) {
    return std::make_unique<CsvRowEnumerator>(std::span<const uint8_t>(bytes), options,
                                              ReaderLifetime::Reference{}, mode.tuning);
  }
  auto stream = std::make_shared<ChunkedStream>(bytes, mode.pieces);
  return std::make_unique<CsvRowEnumerator>(stream, options, true, ReaderLifetime::Reference{},
                                            mode.tuning);
}

std::string CellText(const Row& row, const CellDesc& c) {
  std::span<const uint8_t> src = c.TextSource == 0 ? row.Text0 : row.Text1;
  EXPECT_LE(static_cast<size_t>(c.TextOffset) + static_cast<size_t>(c.TextLength), src.size());
  return std::string(reinterpret_cast<const char*>(src.data()) + c.TextOffset,
                     static_cast<size_t>(c.TextLength));
}

// Reads to the end and checks the form of the cells on the way. Columns run 0, 1, 2 without gaps
// because an empty field still gets a cell, and Kind is 0 for an empty cell and 1 for text. The
// extra Advance checks that the end, once reached, is stable.
std::vector<Record> ReadAll(CsvRowEnumerator& e) {
  std::vector<Record> out;
  while (e.Advance()) {
    Record r;
    r.offset = e.RecordOffset();
    const Row& row = e.Current();
    for (size_t i = 0; i < row.Cells.size(); ++i) {
      const CellDesc& c = row.Cells[i];
      EXPECT_EQ(c.Column, static_cast<int32_t>(i));
      EXPECT_EQ(c.SharedStringIndex, -1);
      std::string t = CellText(row, c);
      EXPECT_EQ(c.Kind, t.empty() ? 0 : 1);
      r.cells.push_back(t.empty() ? kE : t);
    }
    out.push_back(r);
  }
  EXPECT_FALSE(e.Advance());
  return out;
}

// The quote defaults to an apostrophe here, not to the double quote the options start with. The
// local bytes live until ReadAll has copied the cells, as the memory modes need.
std::vector<Record> Parse(const std::string& text, const Mode& mode, char d = ',', char q = '\'',
                          bool detect_bom = true) {
  auto options = CsvReaderOptions::Default()
                     .WithDelimiter(static_cast<uint8_t>(d))
                     .WithQuote(static_cast<uint8_t>(q))
                     .WithDetectEncodingFromByteOrderMark(detect_bom);
  auto bytes = B(text);
  auto e = Open(bytes, mode, options);
  return ReadAll(*e);
}

std::vector<std::vector<std::string>> Cells(const std::vector<Record>& records) {
  std::vector<std::vector<std::string>> out;
  for (auto& r : records) out.push_back(r.cells);
  return out;
}

TEST(CsvRowParserTest, GrammarCases) {
  using V = std::vector<std::vector<std::string>>;
  struct Case {
    const char* name;
    std::string input;
    V expected;
    char d = ',';
    char q = '\'';
  };
  // Two rows worked through: in "\r\r\n" the first CR ends a record alone and the second pairs
  // with the LF, so there are two records. In "'a''" the pair is an escaped quote and not a close,
  // so the field stays open to the end and holds a'. The last row has a dialect that Validate
  // rejects; the enumerator is built directly and still parses it.
  const Case cases[] = {
      {"CRLF", "a,b\r\nc,d\r\n", {{"a", "b"}, {"c", "d"}}},
      {"LF", "a,b\nc,d\n", {{"a", "b"}, {"c", "d"}}},
      {"CR", "a,b\rc,d\r", {{"a", "b"}, {"c", "d"}}},
      {"no terminator", "a,b", {{"a", "b"}}},
      {"one record, no empty one after", "a\n", {{"a"}}},
      {"empty lines are one Empty cell", "\n\n", {{kE}, {kE}}},
      {"empty data", "", {}},
      {"trailing delimiter", "a,\n", {{"a", kE}}},
      {"only a delimiter", ",\n", {{kE, kE}}},
      {"quoted delimiter", "'x,y'\n", {{"x,y"}}},
      {"quoted LF", "'x\ny'\n", {{"x\ny"}}},
      {"doubled quote", "'ab''c',d\n", {{"ab'c", "d"}}},
      {"text after closing quote", "'ab'cd,e\n", {{"abcd", "e"}}},
      {"quotes after closing quote are text", "'a'b'c\n", {{"ab'c"}}},
      {"quote inside unquoted field", "ab'c,d\n", {{"ab'c", "d"}}},
      {"irregular then regular", "ab'c,d\ne,f\n'g',h\n", {{"ab'c", "d"}, {"e", "f"}, {"g", "h"}}},
      {"unclosed quote", "'abc", {{"abc"}}},
      {"unclosed with doubled quote", "'a''", {{"a'"}}},
      {"CR at the very end", "a\r", {{"a"}}},
      {"CR CR LF", "\r\r\n", {{kE}, {kE}}},
      {"empty quoted field", "'',x\n", {{kE, "x"}}},
      {"quoted field at end of data", "a,'b''c'", {{"a", "b'c"}}},
      {"quoted CRLF inside", "'a\r\nb'\r\nc", {{"a\r\nb"}, {"c"}}},
      {"semicolon and apostrophe", "'a;b';c\n", {{"a;b", "c"}}, ';', '\''},
      {"double-quote default", "\"x\"\"y\",z\n", {{"x\"y", "z"}}, ',', '"'},
      {"delimiter equals quote: scalar only", "a,b\n", {{"a", "b"}}, ',', ','},
  };
  for (const Mode& mode : Modes()) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " / " + mode.name);
      EXPECT_EQ(Cells(Parse(c.input, mode, c.d, c.q)), c.expected);
    }
  }
}

TEST(CsvRowParserTest, CellsPointIntoTheInputUnlessCopyingIsNeeded) {
  auto bytes = B("'ab''c',d,'e'f,'g'\n");
  CsvRowEnumerator e(std::span<const uint8_t>(bytes),
                     CsvReaderOptions::Default().WithQuote('\''), {});
  ASSERT_TRUE(e.Advance());
  const Row& row = e.Current();
  ASSERT_EQ(row.Cells.size(), 4u);
  EXPECT_EQ(row.Cells[0].TextSource, 1);  // doubled quote: unescaped copy
  EXPECT_EQ(row.Cells[1].TextSource, 0);
  EXPECT_EQ(row.Cells[2].TextSource, 1);  // text after the closing quote
  EXPECT_EQ(row.Cells[3].TextSource, 0);
  // The field's opening quote is byte 15 of the input, and the cell starts just after it.
  EXPECT_EQ(row.Cells[3].TextOffset, 16);
  EXPECT_EQ(CellText(row, row.Cells[2]), "ef");
}

TEST(CsvRowParserTest, SixteenThousandThreeHundredEightyFourFieldsPassOneMoreFails) {
  std::string ok;
  for (int i = 0; i < 16384; ++i) ok += i ? ",x" : "x";
  for (const Mode& mode : Modes()) {
    SCOPED_TRACE(mode.name);
    if (mode.pieces == std::vector<size_t>{1}) continue;  // slow and adds nothing
    for (const std::string& tail : {std::string("\n"), std::string("")}) {
      // The wide record after a short one, ending with a terminator or the data.
      auto recs = Parse("a\n" + ok + tail, mode);
      ASSERT_EQ(recs.size(), 2u);
      EXPECT_EQ(recs[1].cells.size(), 16384u);
      try {
        // One more field makes 16385. With the empty tail the limit has to be noticed at the end
        // of the data, not at a terminator.
        Parse("a\n" + ok + ",y" + tail, mode);
        ADD_FAILURE() << "no failure";
      } catch (const ExcelLimitExceededException& ex) {
        EXPECT_EQ(std::string(ex.what()), "Columns limit exceeded: 16385 exceeds 16384.");
        EXPECT_EQ(ex.LimitName(), "Columns");
      }
    }
  }
}

TEST(CsvRowParserTest, RecordLongerThanTheWindowLimitFails) {
  const std::string record = "'" + std::string(5000, 'x') + "'\n";
  for (bool batch : {true, false}) {
    CsvParserTuning t;
    t.initial_window = 1024;
    t.allow_batch = batch;
    auto opts = CsvReaderOptions::Default().WithQuote('\'').WithMaxCellBytes(4096);
    CsvRowEnumerator e(std::make_shared<ChunkedStream>(B("a\n" + record), std::vector<size_t>{100}),
                       opts, true, {}, t);
    ASSERT_TRUE(e.Advance());
    try {
      e.Advance();
      ADD_FAILURE() << "no failure";
    } catch (const ExcelLimitExceededException& ex) {
      EXPECT_EQ(ex.LimitName(), "MaxCellBytes");
      // 8192 is a window size, eight times the initial 1024, not the 5003 bytes of the record or
      // the 5000 of its cell. The failure comes when the window would have to grow past the limit.
      EXPECT_EQ(std::string(ex.what()), "MaxCellBytes limit exceeded: 8192 exceeds 4096.");
    }
    CsvRowEnumerator unlimited(
        std::make_shared<ChunkedStream>(B(record), std::vector<size_t>{100}),
        opts.WithMaxCellBytes(0), true, {}, t);
    // A limit of 0 means no limit, so the window can grow until the record fits.
    ASSERT_TRUE(unlimited.Advance());
    EXPECT_EQ(unlimited.Current().Cells[0].TextLength, 5000);
  }
}

// The records read before the first failure, and the failure.
struct LimitedRead {
  std::vector<Record> records;
  std::string failure;
  std::string limit_name;
  int64_t actual = 0;
};

// Keeps the records read before the limit exception; other exceptions pass through. Empty cells
// stay empty strings here, while ReadAll turns them into the marker, so the two kinds of result
// cannot be compared with each other.
LimitedRead ReadLimited(const std::string& text, const Mode& mode, int32_t limit, char q = '\'') {
  LimitedRead out;
  auto bytes = B(text);
  auto e = Open(bytes, mode,
                CsvReaderOptions::Default().WithQuote(static_cast<uint8_t>(q)).WithMaxCellBytes(limit));
  try {
    while (e->Advance()) {
      Record r;
      r.offset = e->RecordOffset();
      for (const CellDesc& c : e->Current().Cells) r.cells.push_back(CellText(e->Current(), c));
      out.records.push_back(std::move(r));
    }
  } catch (const ExcelLimitExceededException& ex) {
    out.failure = ex.what();
    out.limit_name = ex.LimitName();
    out.actual = ex.Actual();
  }
  return out;
}

// Memory with every kernel and the scalar path alone, and streams whose
// window (65536 bytes) holds the cells, in pieces that cut them anywhere.
std::vector<Mode> CellLimitModes() {
  std::vector<Mode> modes;
  for (const Mode& m : Modes()) {
    // Starting from a 64-byte window, growth itself could hit the small limit used below and
    // report a window size in place of the cell's length.
    if (m.tuning.initial_window >= 65536) modes.push_back(m);
  }
  for (CsvKernel k : AvailableCsvKernels()) {
    CsvParserTuning t;
    t.kernel = k;
    modes.push_back({std::string("stream/7/") + CsvKernelName(k), {7}, t});
  }
  return modes;
}

std::string Xs(size_t n) { return std::string(n, 'x'); }

TEST(CsvRowParserTest, CellLongerThanMaxCellBytesFailsOnEveryPath) {
  constexpr int32_t kLimit = 100;
  // 21,000 short records put the next cell across the first window refill.
  std::string filler;
  for (int i = 0; i < 21000; ++i) filler += "ab\n";
  std::string wide;  // 301 bytes of 10-byte cells
  for (int i = 0; i < 30; ++i) wide += "123456789,";
  wide += "z\n";
  struct Case {
    const char* name;
    std::string text;
    size_t records_before;  // read before the failure, or all records
    int64_t actual;         // 0: no failure
  };
  // The limit applies to the cell's text after unescaping. With 98 x and five quotes, four of
  // these form two escaped quotes and the fifth closes the field: 102 bytes inside, 98 + 2 = 100
  // in the cell, which passes. Line breaks inside quotes count in full, so 50 + CRLF + 48 is 100
  // as well. In the batch case the four records ahead of the long one must still be delivered
  // before the failure.
  const std::vector<Case> cases = {
      {"unquoted at the limit", "a\n" + Xs(100) + ",b\n", 2, 0},
      {"unquoted over", "a\n" + Xs(101) + ",b\n", 1, 101},
      {"unquoted over, last field", "a\nb," + Xs(101) + "\nc\n", 1, 101},
      {"quoted at the limit (quotes not counted)", "a\n'" + Xs(100) + "',b\n", 2, 0},
      {"quoted over", "a\n'" + Xs(101) + "',b\n", 1, 101},
      {"doubled quotes: 102 bytes inside, 100 in the cell", "a\n'" + Xs(98) + "'''''\n", 2, 0},
      {"doubled quotes: 101 in the cell", "a\n'" + Xs(99) + "'''''\n", 1, 101},
      {"multi-line quoted at the limit", "a\n'" + Xs(50) + "\r\n" + Xs(48) + "'\nz\n", 3, 0},
      {"multi-line quoted over", "a\n'" + Xs(50) + "\n" + Xs(50) + "',b\n", 1, 101},
      {"text after the closing quote", "a\n'" + Xs(50) + "'" + Xs(51) + "\n", 1, 101},
      {"at the end of the data, no terminator", "a\n" + Xs(101), 1, 101},
      {"at the end of the data, at the limit", "a\n" + Xs(100), 2, 0},
      {"quote never closed", "a\n'" + Xs(101), 1, 101},
      {"record longer than the limit, short cells", "a\n" + wide, 2, 0},
      {"fifth record of a batch", "a\nb\nc\nd\n" + Xs(150) + "\ne\n", 4, 150},
      {"across the first refill", filler + Xs(101) + "\n", 21000, 101},
      {"across the first refill, at the limit", filler + "'" + Xs(100) + "'\n", 21001, 0},
  };
  for (const Mode& mode : CellLimitModes()) {
    for (const Case& c : cases) {
      SCOPED_TRACE(mode.name + " / " + c.name);
      const LimitedRead got = ReadLimited(c.text, mode, kLimit);
      EXPECT_EQ(got.records.size(), c.records_before);
      if (c.actual == 0) {
        EXPECT_EQ(got.failure, "");
        // Within the limit nothing changes: the records are the unlimited ones.
        EXPECT_EQ(got.records, ReadLimited(c.text, mode, 0).records);
      } else {
        EXPECT_EQ(got.limit_name, "MaxCellBytes");
        EXPECT_EQ(got.actual, c.actual);
        EXPECT_EQ(got.failure,
                  "MaxCellBytes limit exceeded: " + std::to_string(c.actual) + " exceeds 100.");
        // The same text reads through without a limit, so the failure above is due to the limit
        // alone.
        EXPECT_EQ(ReadLimited(c.text, mode, 0).failure, "");
      }
    }
  }
}

// A record wider than a batch's cells is finished by the scalar path after the
// batch made its first cells: a long cell among those is measured too.
TEST(CsvRowParserTest, LongCellOfAWideRecordFailsWhicheverPathMadeIt) {
  // 600 cells need 1024 cell records (32 KiB) of the budget.
  constexpr int32_t kLimit = 40000;
  // Position 5 falls among the first cells of the record, which a batch can make; 300 and 590 lie
  // beyond 256 cells, where the scalar path has to finish it.
  for (int at : {5, 300, 590}) {
    std::string record;
    for (int i = 0; i < 600; ++i) {
      record += i == at ? "'" + Xs(40001) + "'" : "c";
      record += i + 1 < 600 ? "," : "\n";
    }
    for (const Mode& mode : CellLimitModes()) {
      SCOPED_TRACE(mode.name + " / long cell at " + std::to_string(at));
      const LimitedRead got = ReadLimited("h\n" + record + "t\n", mode, kLimit);
      EXPECT_EQ(got.records.size(), 1u);
      EXPECT_EQ(got.failure, "MaxCellBytes limit exceeded: 40001 exceeds 40000.");
    }
  }
}

// The accumulator's text budget is one record's copied text: a batch of many
// records with doubled quotes used to fail once their texts together passed
// the limit, where the scalar path (one record at a time) read them.
TEST(CsvRowParserTest, CopiedTextOfABatchIsNotHeldToOneRecordsBudget) {
  std::string text;
  // The copied cell of one record is 40 + 1 + 40 = 81 bytes, far below the limit of 4096, while
  // 300 of them come to 24300.
  for (int i = 0; i < 300; ++i) text += "'" + Xs(40) + "''" + Xs(40) + "',x\n";
  for (const Mode& mode : Modes()) {
    SCOPED_TRACE(mode.name);
    const LimitedRead got = ReadLimited(text, mode, 4096);
    EXPECT_EQ(got.failure, "");
    ASSERT_EQ(got.records.size(), 300u);
    EXPECT_EQ(got.records[299].cells[0], Xs(40) + "'" + Xs(40));
  }
}

TEST(CsvRowParserTest, ByteOrderMark) {
  for (const Mode& mode : Modes()) {
    SCOPED_TRACE(mode.name);
    EXPECT_TRUE(Parse("\xEF\xBB\xBF", mode).empty());
    auto recs = Parse("\xEF\xBB\xBF" "a\nb\n", mode);
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[0].cells, std::vector<std::string>{"a"});
    EXPECT_EQ(recs[0].offset, 3);  // the stripped mark counts
    EXPECT_EQ(recs[1].offset, 5);
    EXPECT_EQ(Cells(Parse("\xEF\xBB\xBF" "a\n", mode, ',', '\'', false)),
              (std::vector<std::vector<std::string>>{{"\xEF\xBB\xBF" "a"}}));
    // Two of the mark's three bytes are not a mark and stay as text. So does a whole mark that is
    // not at the start of the data, as the next check shows.
    EXPECT_EQ(Cells(Parse("\xEF\xBB", mode)),
              (std::vector<std::vector<std::string>>{{"\xEF\xBB"}}));
    EXPECT_EQ(Cells(Parse("a\n\xEF\xBB\xBF", mode)),
              (std::vector<std::vector<std::string>>{{"a"}, {"\xEF\xBB\xBF"}}));
  }
}

TEST(CsvRowParserTest, CrAsLastBufferedByteWaitsForTheNextByte) {
  // The CR arrives alone at the end of a read; the LF comes with the next.
  Mode mode{"pieces", {2, 1, 2}, {}};
  // Closing the line at the CR without remembering it would turn the LF into an empty record
  // between a and b.
  auto recs = Parse("a\r\nb\r\n", mode);
  ASSERT_EQ(Cells(recs), (std::vector<std::vector<std::string>>{{"a"}, {"b"}}));
  EXPECT_EQ(recs[1].offset, 3);
}

TEST(CsvRowParserTest, BatchesServeManyShortRecordsWithOffsets) {
  std::string text;
  for (int i = 0; i < 1000; ++i) text += std::to_string(i) + "," + std::string(i % 7, 'x') + "\n";
  const auto expected = Reference(text, ',', '\'');
  for (const Mode& mode : Modes()) {
    SCOPED_TRACE(mode.name);
    EXPECT_EQ(Parse(text, mode), expected);
  }
  // Wide records end batches early (more than 256 cells in total).
  std::string wide;
  // 50 records of 100 cells make 5000 cells, so one batch cannot hold them.
  for (int i = 0; i < 50; ++i) {
    for (int j = 0; j < 100; ++j) wide += j ? ",v" : "v";
    wide += "\n";
  }
  EXPECT_EQ(Parse(wide, Modes()[0]), Reference(wide, ',', '\''));
}

TEST(CsvRowParserTest, DifferentialWholeVersusPiecesVersusScalar) {
  std::mt19937_64 rng(20261216);
  const std::vector<Mode> modes = Modes();
  // The batch loop is compiled apart for the common dialects (comma,
  // semicolon and tab with double quotes) and once for any other.
  struct Dialect {
    char d, q;
    int iterations;
  };
  for (const Dialect& dialect : {Dialect{',', '\'', 400}, Dialect{',', '"', 150},
                                 Dialect{';', '"', 60}, Dialect{'\t', '"', 60}}) {
    // The last letter is the other dialects' delimiter, as text.
    const char other = dialect.d == ',' ? ';' : ',';
    // Delimiter, quote and LF are listed twice, which makes them twice as likely as a plain
    // letter.
    const char alphabet[] = {'a', 'b', dialect.d, dialect.d, dialect.q, dialect.q,
                             '\r', '\n', '\n', 'z', other};
    for (int iter = 0; iter < dialect.iterations; ++iter) {
      // Each tenth iteration may reach 2999 bytes and the rest 299 at most; a length of 0 can
      // occur.
      size_t len = rng() % (iter % 10 == 0 ? 3000 : 300);
      std::string text(len, 'a');
      for (auto& c : text) {
        // On each third iteration about three quarters of the bytes are x, which gives longer runs
        // without delimiters or quotes; the others draw straight from the alphabet.
        c = (iter % 3 == 0 && rng() % 4 != 0) ? 'x' : alphabet[rng() % sizeof alphabet];
      }
      const auto expected = Reference(text, dialect.d, dialect.q);
      for (const Mode& mode : modes) {
        ASSERT_EQ(Parse(text, mode, dialect.d, dialect.q), expected)
            << mode.name << " delimiter " << int{dialect.d} << " iteration " << iter;
      }
    }
  }
}

// The batch loop walks the structural positions of 16 blocks (1 KiB) at a
// time: an escaped quote must still mark its field when the field's end lies
// in a later bulk, several bulks later, or in the same one.
TEST(CsvRowParserTest, EscapedQuoteFarBeforeItsFieldEnd) {
  for (char q : {'\'', '"'}) {
    // Against a bulk of 1024 bytes, 0 keeps the escaped quote next to the field's end, 900 and
    // 1100 lie on either side of one bulk's length, and 5000 spans several.
    for (size_t gap : {size_t{0}, size_t{900}, size_t{1100}, size_t{5000}}) {
      std::string text = "a,b\n";
      text += std::string(1, q) + "x" + q + q + std::string(gap, 'y') + q + ",z\n";
      // This record checks that the escape mark does not carry over to later fields: plain has
      // none. Four quotes in a row are an opening quote, one escaped quote and a close, so that
      // cell is a single quote character.
      text += std::string(1, q) + "plain" + q + "," + q + q + q + q + "\n";
      const auto expected = Reference(text, ',', q);
      for (const Mode& mode : Modes()) {
        SCOPED_TRACE(mode.name + " gap " + std::to_string(gap));
        EXPECT_EQ(Parse(text, mode, ',', q), expected);
      }
    }
  }
}

// Regression: a long quoted record arriving in short reads used to be
// re-parsed from its start after every read (quadratic in its length).
TEST(CsvRowParserTest, LongRecordInShortReadsIsNotReparsedAfterEveryRead) {
  // 8 MiB in 64-byte reads is 131072 reads, and starting over after each would scan about 512 GiB
  // in total. The assertions check the result, so such a slowdown would show in the run time and
  // not as a mismatch.
  const size_t n = size_t{8} << 20;
  std::string text = "h\n'";
  text.append(n, 'q');
  text += "',x\r\nlast";
  for (bool batch : {true, false}) {
    CsvParserTuning t;
    t.allow_batch = batch;
    CsvRowEnumerator e(std::make_shared<ChunkedStream>(B(text), std::vector<size_t>{64}),
                       CsvReaderOptions::Default().WithQuote('\''), true, {}, t);
    auto recs = ReadAll(e);
    ASSERT_EQ(recs.size(), 3u);
    EXPECT_EQ(recs[1].cells[0].size(), n);
    EXPECT_EQ(recs[1].cells[1], "x");
    EXPECT_EQ(recs[2].offset, static_cast<int64_t>(text.size() - 4));
  }
}

TEST(CsvRowParserTest, InternedStringsAndDisposal) {
  auto bytes = B("a,b\n");
  auto stream = std::make_shared<ChunkedStream>(bytes, std::vector<size_t>{});
  CsvRowEnumerator e(stream, CsvReaderOptions::Default().WithInternStrings(true), true, {});
  ASSERT_TRUE(e.Advance());
  EXPECT_NE(e.Current().StringCache, nullptr);
  e.Dispose();
  EXPECT_TRUE(stream->disposed);
  // After Dispose the enumerator reports the end instead of throwing, and the repeated Dispose
  // that follows must do nothing more.
  EXPECT_FALSE(e.Advance());
  e.Dispose();
}

}  // namespace
}  // namespace tabulo
