/*
 * Checks the CSV writer byte by byte: which fields it quotes, how it spells values, which options
 * it refuses, when it hands buffered rows to the stream, and how it ends. The tests drive a writer
 * into an in-memory stream and then inspect that stream's bytes and counters. Tables of unusual
 * delimiters, quotes and encodings are built by functions that return the bytes together with the
 * options and the expected cells, so the same outputs go through the project's own reader and
 * through Python's csv. A row must be closed before the next one starts, and the writer must be
 * closed before the complete output can be examined.
 */
#include "core/writer/csv/csv_writer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "core/csv/csv_encoder.h"
#include "core/csv/csv_reader.h"
#include "core/io/errors.h"
#include "core/reader/row_model.h"

namespace tabulo {
namespace {

using Rows = std::vector<std::vector<std::string>>;

// Copies by iterator range, so zero bytes, as in UTF-16 output, are kept instead of ending the
// string.
std::string AsText(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

// A memory stream that counts disposals and can fail its writes.
class Capture final : public Stream {
 public:
  bool CanRead() const override { return false; }
  bool CanSeek() const override { return false; }
  bool CanWrite() const override { return true; }
  size_t Read(std::span<uint8_t>) override { return 0; }
  void Write(std::span<const uint8_t> src) override {
    // Throws before anything is counted or stored, so a failed write leaves both `writes` and
    // `bytes` as they were.
    if (fail_writes) throw IoError("disk full");
    ++writes;
    bytes.insert(bytes.end(), src.begin(), src.end());
  }
  void Flush() override { ++flushes; }
  void Dispose() override { ++disposals; }
  std::vector<uint8_t> bytes;
  int writes = 0;
  int flushes = 0;
  // Stays 0 when the writer was told to leave the stream open, and must be exactly 1 when the
  // writer owns it.
  int disposals = 0;
  bool fail_writes = false;
};

// Writes rows of text cells with the given options; returns the bytes.
std::vector<uint8_t> WriteRows(const CsvWriterOptions& options, const Rows& rows) {
  auto out = std::make_shared<Capture>();
  // The second argument is the leave-open flag: false makes the writer dispose the stream on
  // Close.
  auto writer = CsvWriter::Create(out, false, &options);
  for (const auto& row : rows) {
    CsvRowWriter& r = writer->StartRow();
    for (const auto& cell : row) r.Write(std::string_view(cell));
    r.Close();
  }
  writer->Close();
  // Checked while the writer still exists, so the one disposal comes from Close and not from the
  // destructor.
  EXPECT_EQ(out->disposals, 1);
  return out->bytes;
}

// Parses the bytes with the delimiter and quote they were written with; any other pair would split
// the fields elsewhere. The encoding is passed on only when the options name one, otherwise the
// reader keeps its default.
Rows ReadBack(const std::vector<uint8_t>& bytes, const CsvWriterOptions& o) {
  CsvReaderOptions ro = CsvReaderOptions::Default().WithDelimiter(o.Delimiter).WithQuote(o.Quote);
  if (o.Encoding.has_value()) ro = ro.WithEncoding(o.Encoding);
  CsvReader reader(std::span<const uint8_t>(bytes), &ro);
  auto e = reader.OpenRows();
  Rows rows;
  while (e->Advance()) {
    const Row& row = e->Current();
    std::vector<std::string> cells;
    for (const CellDesc& c : row.Cells) {
      // A cell is an offset and a length into one of two text buffers of the row, and TextSource
      // says which. The text is copied into a string, so the result does not depend on the reader,
      // which ends with this function.
      auto src = c.TextSource == 0 ? row.Text0 : row.Text1;
      cells.emplace_back(reinterpret_cast<const char*>(src.data()) + c.TextOffset,
                         static_cast<size_t>(c.TextLength));
    }
    rows.push_back(cells);
  }
  return rows;
}

// ---- Peer read-back: Python's csv reads every output of these tests. ----

std::string JsonString(std::string_view s) {
  std::string out = "\"";
  // The byte must be unsigned: as a negative char, 0xC3 would pass the `< 0x20` test and be
  // escaped as a control character. Bytes from 0x20 up, UTF-8 sequences included, go through as
  // they are, apart from the quote and the backslash.
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// Files named by the process, so runs side by side never share one; they
// are removed when the cases go.
struct PeerCases {
  std::vector<std::string> entries;
  // Number of the next file and also the count of files made, which is how the destructor knows
  // what to remove.
  int next = 0;

  // Static, so the test can name the manifest with the same prefix that the destructor uses to
  // delete it.
  static std::string Prefix() {
    return ::testing::TempDir() + "/tabulo_csvw_" + std::to_string(getpid()) + "_";
  }
  ~PeerCases() {
    for (int i = 0; i < next; ++i) std::remove((Prefix() + std::to_string(i) + ".csv").c_str());
    std::remove((Prefix() + "manifest.json").c_str());
  }

  // Stores one output as a file and describes it in a JSON object: where it is, how to parse it
  // and which cells must come out. The expected rows become nested arrays, so {{"a","b"},{""}} is
  // written as [["a","b"],[""]].
  void Add(const std::vector<uint8_t>& bytes, const CsvWriterOptions& o, const Rows& expected) {
    const std::string path = Prefix() + std::to_string(next++) + ".csv";
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // script is started.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
    std::string e = "{\"format\":\"csv\",\"path\":";
    e += JsonString(path);
    e += ",\"encoding\":";
    e += o.Encoding ? JsonString(EncodingName(*o.Encoding)) : std::string("null");
    e += ",\"delimiter\":";
    // The byte is promoted to an integer, so a comma appears as 44. A number also carries a
    // delimiter such as 0xE9, which alone would not be valid UTF-8 in the JSON.
    e += std::to_string(o.Delimiter);
    e += ",\"quote\":";
    e += std::to_string(o.Quote);
    e += ",\"expected\":[";
    for (size_t r = 0; r < expected.size(); ++r) {
      e += r ? ",[" : "[";
      for (size_t c = 0; c < expected[r].size(); ++c) {
        if (c > 0) e += ',';
        e += JsonString(expected[r][c]);
      }
      e += "]";
    }
    entries.push_back(e + "]}");
  }
};

struct Output {
  std::string name;
  std::vector<uint8_t> bytes;
  // Kept beside the bytes because a reader needs the same delimiter, quote and encoding to get
  // `expected` back.
  CsvWriterOptions options;
  Rows expected;
};

TEST(CsvWriterTest, QuotingAndValueText) {
  struct Case {
    const char* name;
    CsvWriterOptions options;
    // A callback rather than a list of strings, so each case can reach the Write overload for its
    // own value type.
    std::function<void(CsvRowWriter&)> write;
    std::string line;
  };
  CsvWriterOptions apostrophe;
  apostrophe.Quote = '\'';
  CsvWriterOptions semicolon;
  semicolon.Delimiter = ';';
  CsvWriterOptions lf;
  lf.NewLine = CsvNewLine::kLineFeed;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Each line is the exact output of one row. A field is enclosed only if it holds the delimiter,
  // the quote, CR or LF, and a quote inside it is doubled: with an apostrophe as the quote, it's
  // becomes 'it''s'. The comma needs no quoting once the delimiter is a semicolon.
  const Case cases[] = {
      {"apostrophe quote", apostrophe, [](CsvRowWriter& r) { r.Write("a"); r.Write("b,c"); r.Write("it's"); },
       "a,'b,c','it''s'\r\n"},
      {"default quote", {}, [](CsvRowWriter& r) { r.Write("a"); r.Write("b,c"); r.Write("it\"s"); },
       "a,\"b,c\",\"it\"\"s\"\r\n"},
      {"CR alone", {}, [](CsvRowWriter& r) { r.Write("\r"); }, "\"\r\"\r\n"},
      {"LF alone, LF line end", lf, [](CsvRowWriter& r) { r.Write("\n"); r.Write("x"); }, "\"\n\",x\n"},
      {"comma under semicolon", semicolon, [](CsvRowWriter& r) { r.Write("a,b"); r.Write("c;d"); },
       "a,b;\"c;d\"\r\n"},
      {"values", {}, [](CsvRowWriter& r) {
         r.Write(true);
         r.Write(int64_t{-5});
         r.Write(0.5);
         // Days count from 0001-01-01 as day 0.
         r.Write(DateValue{738944});  // 2024-02-29
         // kEpochTicks stands for 1899-12-30, and 25569 days later is 1970-01-01. The flag `true`
         // gives the trailing Z.
         r.Write(DateTimeValue{DateSerial::kEpochTicks + 25569 * DateSerial::kTicksPerDay, true});
         // A time span is written as a fraction of a day, so twelve hours give 0.5.
         r.Write(TimeSpanValue{DateSerial::kTicksPerDay / 2});
       },
       "true,-5,0.5,2024-02-29,1970-01-01T00:00:00.0000000Z,0.5\r\n"},
      {"local date-time with fraction", {}, [](CsvRowWriter& r) {
         // A tick is 100 ns, so 36000000000 ticks are one hour and 13 of them give 13:00. The
         // remaining 1234567 ticks are the seven fraction digits .1234567, and `false` leaves out
         // the Z.
         r.Write(DateTimeValue{DateSerial::kEpochTicks + 36000000000 * 13 + 1234567, false});
       },
       "1899-12-30T13:00:00.1234567\r\n"},
      {"non-finite numbers as text", {}, [nan](CsvRowWriter& r) {
         r.Write(nan);
         r.Write(-std::numeric_limits<double>::infinity());
         r.Write(1e17);
       },
       "NaN,-Infinity,1E+17\r\n"},
      {"three empty values", {}, [](CsvRowWriter& r) {
         // An optional without a value still takes up a field, just like WriteEmpty: three empty
         // fields leave two commas.
         r.Write(std::optional<int64_t>{});
         r.WriteEmpty();
         r.Write(std::optional<bool>{});
       },
       ",,\r\n"},
      {"optional present", {}, [](CsvRowWriter& r) { r.Write(std::optional<double>{2.5}); r.Write(""); },
       "2.5,\r\n"},
      {"skip", {}, [](CsvRowWriter& r) { r.Write("a"); r.Skip(2); r.Write("b"); }, "a,,,b\r\n"},
      {"empty row", {}, [](CsvRowWriter&) {}, "\r\n"},
      {"ill-formed UTF-8 repaired", {}, [](CsvRowWriter& r) {
         // 0xFF cannot occur in UTF-8 and comes out as U+FFFD, the bytes EF BF BD. The expected
         // literal is split before the b, since b is a hex digit and would otherwise be read as
         // part of the escape.
         const uint8_t bad[] = {'a', 0xFF, 'b'};
         r.Write(std::span<const uint8_t>(bad));
       },
       "a\xEF\xBF\xBD" "b\r\n"},
      {"int64 min", {}, [](CsvRowWriter& r) { r.Write(INT64_MIN); }, "-9223372036854775808\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = std::make_shared<Capture>();
    // The leave-open flag is true here, so Close must write the buffered row without disposing the
    // stream.
    auto writer = CsvWriter::Create(out, true, &c.options);
    CsvRowWriter& r = writer->StartRow();
    c.write(r);
    r.Close();
    writer->Close();
    EXPECT_EQ(AsText(out->bytes), c.line);
    EXPECT_EQ(out->disposals, 0);  // left open
  }
}

// Every day of the range against the standard library's civil calendar,
// through the date and the date-time (at midnight), one row each.
TEST(CsvWriterTest, EveryDateOfTheRangeIsItsCivilDate) {
  auto out = std::make_shared<Capture>();
  auto writer = CsvWriter::Create(out, true);
  constexpr int32_t kLastDay = 3652058;  // 9999-12-31
  for (int32_t day = 0; day <= kLastDay; ++day) {
    CsvRowWriter& r = writer->StartRow();
    r.Write(DateValue{day});
    r.Write(DateTimeValue{int64_t{day} * DateSerial::kTicksPerDay, false});
    r.Close();
  }
  writer->Close();
  // Each row is 40 bytes: 10 for the date, 1 comma, 27 for the date-time and 2 for the line end.
  // The 3652059 rows make about 146 MB held in memory.
  const std::string text = AsText(out->bytes);
  using namespace std::chrono;
  const sys_days first = sys_days(year{1} / January / 1);
  size_t pos = 0;
  int32_t wrong = 0;
  // Stops after five wrong days, so a fault that touches every date does not print millions of
  // failures.
  for (int32_t day = 0; day <= kLastDay && wrong < 5; ++day) {
    const year_month_day ymd(first + days(day));
    char expected[48];
    const int n = std::snprintf(expected, sizeof expected, "%04d-%02u-%02u,%04d-%02u-%02uT00:00:00.0000000\r\n",
                                static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                                static_cast<unsigned>(ymd.day()), static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
    // The expected length sets the slice, so one row of another length shifts all rows after it
    // and shows up as further mismatches.
    const std::string_view got = std::string_view(text).substr(pos, static_cast<size_t>(n));
    if (got != std::string_view(expected, static_cast<size_t>(n))) {
      ADD_FAILURE() << "day " << day << ": got " << got << ", expected " << expected;
      ++wrong;
    }
    pos += static_cast<size_t>(n);
  }
  // Catches output beyond the last expected row, which the loop itself would never look at.
  EXPECT_EQ(pos, text.size());
}

// Delimiters and quotes that used to split fields: bools went out without
// the quoting test, and the test ran on UTF-16 units so a delimiter byte
// inside a multi-byte character went unquoted.
std::vector<Output> OddDelimiterOutputs() {
  struct Case {
    const char* name;
    uint8_t delimiter;
    uint8_t quote;
    std::optional<TextEncoding> encoding;
  };
  // The letters e and a occur in the words for the bools and 5 in the numbers, so values that are
  // not text need the quoting test as well. The UTF-16 and UTF-32 cases keep to ASCII delimiters
  // and quotes, because other bytes are refused with those encodings.
  const Case cases[] = {
      {"delimiter e", 'e', '"', std::nullopt},
      {"delimiter a", 'a', '"', std::nullopt},
      {"quote apostrophe", ',', '\'', std::nullopt},
      {"delimiter 0xE9", 0xE9, '"', std::nullopt},
      {"quote 0xE9", ',', 0xE9, std::nullopt},
      {"tab", '\t', '"', std::nullopt},
      {"digit delimiter", '5', '"', std::nullopt},
      // Each byte the text of a number, a date or a date-time may hold.
      {"delimiter .", '.', '"', std::nullopt},
      {"delimiter -", '-', '"', std::nullopt},
      {"delimiter :", ':', '"', std::nullopt},
      {"delimiter +", '+', '"', std::nullopt},
      {"delimiter T", 'T', '"', std::nullopt},
      {"delimiter E", 'E', '"', std::nullopt},
      {"quote 0", ',', '0', std::nullopt},
      {"quote Z", ',', 'Z', std::nullopt},
      {"tab, UTF-16", '\t', '"', TextEncoding::kUtf16Le},
      {"semicolon, UTF-16BE", ';', '\'', TextEncoding::kUtf16Be},
      {"comma, UTF-32", ',', '"', TextEncoding::kUtf32Le},
      {"comma, UTF-32BE", ',', '"', TextEncoding::kUtf32Be},
  };
  std::vector<Output> outputs;
  for (const Case& c : cases) {
    CsvWriterOptions o;
    o.Delimiter = c.delimiter;
    o.Quote = c.quote;
    o.Encoding = c.encoding;
    auto out = std::make_shared<Capture>();
    auto writer = CsvWriter::Create(out, false, &o);
    CsvRowWriter& r = writer->StartRow();
    r.Write(true);
    r.Write(false);
    r.Write("\xE9\x80\x80");             // U+9000: E9 80 80
    // U+00E9 is the bytes C3 A9 in UTF-8, so this field does not contain the byte 0xE9 although
    // the code point has that number. The last character lies beyond U+FFFF and takes a surrogate
    // pair in UTF-16.
    r.Write("caf\xC3\xA9 \xF0\x9F\x98\x80");
    r.Write(int64_t{-1250});
    r.Write(3.5e-7);
    // Holds both quote characters and a tab, so it needs doubling under either of the usual quotes
    // and quoting under the tab delimiter.
    r.Write("it's \"q\"\ttab");
    r.Write("");
    r.Write(DateValue{738944});  // 2024-02-29
    r.Write(DateTimeValue{DateSerial::kEpochTicks + 25569 * DateSerial::kTicksPerDay, true});
    // The only value here whose text, 1E+17, contains a plus sign, which the plus delimiter case
    // relies on.
    r.Write(1e17);
    r.Close();
    // A row without fields is just a line end, and reads back as a row with one empty field. This
    // is why the expected rows end in {""}.
    writer->StartRow().Close();
    writer->Close();
    outputs.push_back({c.name, out->bytes, o,
                       {{"true", "false", "\xE9\x80\x80", "caf\xC3\xA9 \xF0\x9F\x98\x80", "-1250", "3.5E-07",
                         "it's \"q\"\ttab", "", "2024-02-29", "1970-01-01T00:00:00.0000000Z", "1E+17"},
                        {""}}});
  }
  return outputs;
}

TEST(CsvWriterTest, OddDelimitersAndQuotesReadBackEqual) {
  for (const Output& o : OddDelimiterOutputs()) {
    SCOPED_TRACE(o.name);
    EXPECT_EQ(ReadBack(o.bytes, o.options), o.expected);
  }
}

// Fields on both sides of the short-field test's limit, a special byte, a
// character of two bytes or an ill-formed byte at every position, against
// the quoting rule spelled out here.
TEST(CsvWriterTest, FieldsOfEveryShortLengthAtEveryPosition) {
  // The first four force quoting. The two-byte character, the semicolon and 0x7F must pass
  // unquoted, and 0xFF is replaced by U+FFFD without causing quotes.
  const std::string inserts[] = {",", "\"", "\r", "\n", "\xC3\xA9", "\xFF", ";", "\x7F"};
  for (size_t len = 1; len <= 40; ++len) {
    for (size_t pos = 0; pos < len; ++pos) {
      for (const std::string& insert : inserts) {
        std::string field(len, 'v');
        // One v gives way to the whole insert, so a two-byte character makes the field one byte
        // longer than `len`.
        field.replace(pos, 1, insert);
        std::string expected = field;
        // The repair comes first because the quoting rule is applied to the text that is really
        // written.
        if (insert == "\xFF") expected.replace(pos, 1, "\xEF\xBF\xBD");
        if (expected.find_first_of(",\"\r\n") != std::string::npos) {
          std::string quoted = "\"";
          // With length 3, position 1 and a quote as the insert, the field v"v is expected as
          // "v""v".
          for (char c : expected) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
          expected = quoted + "\"";
        }
        SCOPED_TRACE("length " + std::to_string(len) + " at " + std::to_string(pos));
        // The neighbours a and b show that both separators survive around the field. The assertion
        // is fatal, so the first mismatch ends the run of 6560 combinations.
        ASSERT_EQ(AsText(WriteRows({}, {{"a", field, "b"}})), "a," + expected + ",b\r\n");
      }
    }
  }
}

std::vector<Output> EncodingOutputs() {
  std::vector<Output> outputs;
  // The order matters: the byte-order mark test pairs these outputs with its own table by index.
  for (std::optional<TextEncoding> e :
       {std::optional<TextEncoding>{}, std::optional<TextEncoding>{TextEncoding::kUtf8},
        std::optional<TextEncoding>{TextEncoding::kUtf16Le}, std::optional<TextEncoding>{TextEncoding::kUtf16Be},
        std::optional<TextEncoding>{TextEncoding::kUtf32Le}, std::optional<TextEncoding>{TextEncoding::kUtf32Be}}) {
    CsvWriterOptions o;
    o.Encoding = e;
    o.WriteByteOrderMark = true;
    outputs.push_back({e ? std::string(EncodingName(*e)) : "none", WriteRows(o, {{"a\xC3\xA9"}}), o, {{"a\xC3\xA9"}}});
  }
  return outputs;
}

TEST(CsvWriterTest, ByteOrderMarksAndEncodings) {
  // The row "a" + U+00E9 and its line end, after each byte-order mark.
  const std::vector<uint8_t> bytes[] = {
      {0xEF, 0xBB, 0xBF, 'a', 0xC3, 0xA9, '\r', '\n'},
      {0xEF, 0xBB, 0xBF, 'a', 0xC3, 0xA9, '\r', '\n'},
      {0xFF, 0xFE, 'a', 0, 0xE9, 0, '\r', 0, '\n', 0},
      {0xFE, 0xFF, 0, 'a', 0, 0xE9, 0, '\r', 0, '\n'},
      {0xFF, 0xFE, 0, 0, 'a', 0, 0, 0, 0xE9, 0, 0, 0, '\r', 0, 0, 0, '\n', 0, 0, 0},
      {0, 0, 0xFE, 0xFF, 0, 0, 0, 'a', 0, 0, 0, 0xE9, 0, 0, 0, '\r', 0, 0, 0, '\n'},
  };
  const auto outputs = EncodingOutputs();
  // Both tables hold six entries in the same order, so an encoding added to one must be added to
  // the other. The first two entries are equal: without a named encoding the writer emits UTF-8
  // and, when asked, its mark.
  for (size_t i = 0; i < outputs.size(); ++i) {
    SCOPED_TRACE(outputs[i].name);
    EXPECT_EQ(outputs[i].bytes, bytes[i]);
    // The expected cell has no U+FEFF in front, so this also shows that the reader takes the mark
    // off.
    EXPECT_EQ(ReadBack(outputs[i].bytes, outputs[i].options), outputs[i].expected);
  }
}

TEST(CsvWriterTest, OptionFailuresWriteNoByte) {
  struct Case {
    const char* name;
    CsvWriterOptions options;
    const char* message;
  };
  // Takes the line end as an integer so that a case can pass 2, which is no defined enum value.
  // The mark is switched on because it would be the first output: if it were written before the
  // options are checked, the stream would show it.
  auto make = [](uint8_t d, uint8_t q, int32_t nl, std::optional<TextEncoding> e) {
    CsvWriterOptions o;
    o.Delimiter = d;
    o.Quote = q;
    o.NewLine = static_cast<CsvNewLine>(nl);
    o.Encoding = e;
    o.WriteByteOrderMark = true;
    return o;
  };
  const Case cases[] = {
      {"same bytes", make(',', ',', 0, {}), "Delimiter and Quote must be different bytes. (Parameter 'options')"},
      {"delimiter LF", make(10, '"', 0, {}),
       "Delimiter cannot be a carriage return or line feed. (Parameter 'options')"},
      {"quote CR", make(',', 13, 0, {}), "Quote cannot be a carriage return or line feed. (Parameter 'options')"},
      {"new line 2", make(',', '"', 2, {}),
       "NewLine must be a defined CsvNewLine value; got 2. (Parameter 'options')"},
      {"0xE9 delimiter with UTF-16", make(0xE9, '"', 0, TextEncoding::kUtf16Le),
       "Delimiter and Quote must be ASCII bytes when the encoding is not UTF-8; got 233 and 34. (Parameter 'options')"},
      {"0x80 quote with UTF-32", make(',', 0x80, 0, TextEncoding::kUtf32Be),
       "Delimiter and Quote must be ASCII bytes when the encoding is not UTF-8; got 44 and 128. (Parameter 'options')"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = std::make_shared<Capture>();
    try {
      CsvWriter::Create(out, false, &c.options);
      ADD_FAILURE() << "created";
    } catch (const ArgumentError& e) {
      EXPECT_EQ(e.Message(), c.message);
      EXPECT_EQ(e.ParamName(), "options");
    }
    // Both checks are needed, as a write of zero bytes would raise the counter and leave `bytes`
    // empty.
    EXPECT_TRUE(out->bytes.empty());
    EXPECT_EQ(out->writes, 0);
  }
  // A 0xE9 delimiter is fine for UTF-8 output, also when named as UTF-8.
  auto ok = make(0xE9, '"', 0, TextEncoding::kUtf8);
  EXPECT_NO_THROW(CsvWriter::Create(std::make_shared<Capture>(), false, &ok));
  EXPECT_THROW(CsvWriter::Create(nullptr, false), ArgumentNullError);
}

TEST(CsvWriterTest, WorkbookAndSheetRules) {
  auto out = std::make_shared<Capture>();
  CsvWorkbookWriter wb(CsvWriter::Create(out, false));
  EXPECT_EQ(wb.RegisterStyle(CellStyle{std::string("0.00"), true, false}), 0);
  try {
    wb.AddSheet("a/b");
    ADD_FAILURE();
  } catch (const ArgumentError& e) {
    EXPECT_EQ(e.Message(), "Sheet names cannot contain : \\ / ? * [ or ]. (Parameter 'name')");
  }
  EXPECT_THROW(wb.AddSheet("S", static_cast<ExcelSheetVisibility>(7)), ArgumentOutOfRangeError);
  // Succeeds after two refused calls, so a rejected name or visibility does not use up the single
  // sheet.
  CsvSheetWriter& sheet = wb.AddSheet("Data");
  EXPECT_THROW(sheet.SetColumnStyle(-1, 0), ArgumentOutOfRangeError);
  EXPECT_THROW(sheet.SetColumnStyle(0, -1), ArgumentOutOfRangeError);
  // Accepted although no style 9 was registered: negative ids are refused, but an id is not
  // compared with the registered ones.
  sheet.SetColumnStyle(3, 9);
  CsvRowWriter& row = sheet.StartRow();
  row.Write("x");
  try {
    // The refused call leaves the first row open and intact, so it can still be closed below.
    sheet.StartRow();
    ADD_FAILURE();
  } catch (const InvalidOperationError& e) {
    EXPECT_EQ(e.Message(), "The previous CsvRowWriter must be disposed before starting a new row.");
  }
  row.Close();
  // A second Close does nothing; the final output has one line end after x.
  row.Close();
  EXPECT_THROW(row.Write("late"), ObjectDisposedError);
  EXPECT_THROW(row.Skip(1), ObjectDisposedError);
  {
    // Values outside 0001-01-01 to 9999-12-31 fail before the field starts.
    auto o2 = std::make_shared<Capture>();
    auto w2 = CsvWriter::Create(o2, false);
    CsvRowWriter& r2 = w2->StartRow();
    // A refused value must not leave a separator behind. The output checked below starts with the
    // first accepted date, without a comma before it.
    EXPECT_THROW(r2.Write(DateTimeValue{-1, true}), ArgumentOutOfRangeError);
    EXPECT_THROW(r2.Write(DateValue{3652059}), ArgumentOutOfRangeError);
    r2.Write(DateValue{3652058});
    // The last tick of the range: 3652059 days of 864000000000 ticks, minus one.
    r2.Write(DateTimeValue{3155378975999999999, false});
    r2.Close();
    w2->Close();
    EXPECT_EQ(AsText(o2->bytes), "9999-12-31,9999-12-31T23:59:59.9999999\r\n");
  }
  sheet.End();
  // Unlike Close, End may be called only once on a sheet, and the same holds for the workbook.
  EXPECT_THROW(sheet.End(), ObjectDisposedError);
  EXPECT_THROW(sheet.StartRow(), ObjectDisposedError);
  try {
    // Ending the first sheet does not make room for another. Once the workbook itself has ended,
    // the same call fails with ObjectDisposedError instead.
    wb.AddSheet("Second");
    ADD_FAILURE();
  } catch (const InvalidOperationError& e) {
    EXPECT_EQ(e.Message(), "A CSV file holds a single sheet; only one AddSheet call is supported.");
  }
  wb.End();
  EXPECT_THROW(wb.End(), ObjectDisposedError);
  EXPECT_THROW(wb.AddSheet("Third"), ObjectDisposedError);
  // Closing is still allowed after End and may be repeated; the stream is disposed once.
  wb.Close();
  wb.Close();
  EXPECT_EQ(AsText(out->bytes), "x\r\n");
  EXPECT_EQ(out->disposals, 1);

  // No sheet, no rows: an empty output.
  auto empty = std::make_shared<Capture>();
  CsvWorkbookWriter none(CsvWriter::Create(empty, false));
  none.End();
  none.Close();
  EXPECT_TRUE(empty->bytes.empty());
}

TEST(CsvWriterTest, BufferingAndFailures) {
  // Rows go out once 64 KiB are buffered, each row whole.
  auto out = std::make_shared<Capture>();
  auto writer = CsvWriter::Create(out, false);
  const std::string cell(1000, 'v');
  for (int i = 0; i < 70; ++i) {
    CsvRowWriter& r = writer->StartRow();
    r.Write(std::string_view(cell));
    r.Close();
  }
  EXPECT_EQ(out->writes, 1);
  // A row is 1002 bytes with its line end. After 65 rows 65130 bytes are buffered, below 65536;
  // row 66 brings them to 66132 and sends them off. The last four rows stay buffered until Close.
  EXPECT_EQ(out->bytes.size(), 66u * 1002);
  // An open row is ended by Close.
  writer->StartRow().Write("open");
  writer->Close();
  // The added 6 bytes are "open" and the line end that Close supplied.
  EXPECT_EQ(out->bytes.size(), 70u * 1002 + 6);

  // A failing flush faults the writer; Close then only disposes the stream.
  auto failing = std::make_shared<Capture>();
  auto w2 = CsvWriter::Create(failing, false);
  w2->StartRow().Write("a");
  // Set only after the row was started, so the error can first appear when Complete sends the
  // buffered bytes.
  failing->fail_writes = true;
  EXPECT_THROW(w2->Complete(), IoError);
  EXPECT_THROW(w2->StartRow(), ObjectDisposedError);
  EXPECT_THROW(w2->Complete(), ObjectDisposedError);
  // Writes would still fail at this point, so Close must not try the buffered row again.
  EXPECT_NO_THROW(w2->Close());
  EXPECT_EQ(failing->disposals, 1);

  // A destructor without Close abandons: nothing written, stream disposed.
  auto abandoned = std::make_shared<Capture>();
  {
    // The row is still open and its text only buffered when the scope ends. The test keeps its own
    // reference to the stream and can look at it afterwards.
    auto w3 = CsvWriter::Create(abandoned, false);
    w3->StartRow().Write("lost");
  }
  EXPECT_TRUE(abandoned->bytes.empty());
  EXPECT_EQ(abandoned->disposals, 1);
}

TEST(CsvWriterTest, OptionsPrintAndCompare) {
  CsvWriterOptions a;
  // An encoding that is not set prints as nothing between the equals sign and the comma.
  EXPECT_EQ(a.ToString(),
            "CsvWriterOptions { Delimiter = 44, Quote = 34, Encoding = , WriteByteOrderMark = False, "
            "NewLine = CarriageReturnLineFeed }");
  CsvWriterOptions b;
  b.Encoding = TextEncoding::kUtf16Be;
  b.NewLine = CsvNewLine::kLineFeed;
  b.WriteByteOrderMark = true;
  EXPECT_EQ(b.ToString(),
            "CsvWriterOptions { Delimiter = 44, Quote = 34, Encoding = utf-16BE, WriteByteOrderMark = True, "
            "NewLine = LineFeed }");
  EXPECT_NE(a, b);
  CsvWriterOptions c = b;
  EXPECT_EQ(c, b);
  // Equal options must have equal hashes, or a hashed container would not find them.
  EXPECT_EQ(c.Hash(), b.Hash());
}

TEST(Utf8EncoderTest, EverySplitGivesTheWholeResult) {
  // 14 bytes with characters of one, two, three and four bytes, a byte that is never valid, and a
  // three-byte character cut off after two.
  const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z\xFF\xE2\x82";  // ill-formed tail
  for (TextEncoding enc : {TextEncoding::kUtf16Le, TextEncoding::kUtf16Be, TextEncoding::kUtf32Le,
                           TextEncoding::kUtf32Be}) {
    SCOPED_TRACE(EncodingName(enc));
    // Encodes the text in pieces that end at the given cuts, with one encoder carrying an
    // unfinished character from one piece to the next.
    auto encode = [&](std::vector<size_t> cuts) {
      Utf8Encoder e(enc);
      std::vector<uint8_t> out(Utf8Encoder::MaxOutput(text.size()) * 2 + 8);
      size_t n = 0, pos = 0;
      // The end of the text is the last cut, so no cuts at all means one piece with everything.
      cuts.push_back(text.size());
      for (size_t cut : cuts) {
        n += e.Encode({reinterpret_cast<const uint8_t*>(text.data()) + pos, cut - pos}, out.data() + n);
        pos = cut;
      }
      // Only Finish can settle the cut-off tail E2 82, since until then the missing third byte
      // might still come.
      n += e.Finish(out.data() + n);
      out.resize(n);
      return out;
    };
    const auto whole = encode({});
    for (size_t i = 0; i <= text.size(); ++i) {
      // Two cuts make three pieces, which may be empty when cuts coincide or lie at an end. Cuts
      // at 7 and 8 spread the four-byte character F0 9F 98 80 over all three.
      for (size_t j = i; j <= text.size(); ++j) ASSERT_EQ(encode({i, j}), whole) << i << " " << j;
    }
    // Read back by the reader's decoder: the repaired text.
    CsvReaderOptions ro = CsvReaderOptions::Default().WithEncoding(enc);
    CsvReader reader(std::span<const uint8_t>(whole), &ro);
    auto rows = reader.OpenRows();
    ASSERT_TRUE(rows->Advance());
    const CellDesc& cell = rows->Current().Cells[0];
    auto src = cell.TextSource == 0 ? rows->Current().Text0 : rows->Current().Text1;
    // The encoder's repair of ill-formed bytes must agree with DecodeUtf8 on the same input.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(src.data()) + cell.TextOffset, cell.TextLength),
              DecodeUtf8({reinterpret_cast<const uint8_t*>(text.data()), text.size()}));
  }
}

// Python's csv reads back the outputs of the tables above.
TEST(CsvWriterTest, PythonCsvReadsBackEveryOutput) {
  // Lives until the test returns, so the files are removed after a skip or a fatal failure too.
  PeerCases peers;
  for (const auto& list : {OddDelimiterOutputs(), EncodingOutputs()}) {
    for (const Output& o : list) peers.Add(o.bytes, o.options, o.expected);
  }
  const std::string manifest = PeerCases::Prefix() + "manifest.json";
  {
    // The inner scope closes the manifest, so all of it is on disk before the script reads it.
    std::ofstream m(manifest);
    m << "[";
    for (size_t i = 0; i < peers.entries.size(); ++i) m << (i ? "," : "") << peers.entries[i];
    m << "]";
  }
  const std::string script = std::string(TABULO_TEST_DATA_DIR) + "/../peers/read_back.py";
  // Debian's interpreter when present: a version manager's shim costs seconds.
  const char* python = std::ifstream("/usr/bin/python3").good() ? "/usr/bin/python3" : "python3";
  const int rc = std::system((std::string(python) + " " + script + " " + manifest).c_str());
  // system() returns a wait status, not an exit code. WEXITSTATUS has a meaning only if the
  // process ended normally.
  ASSERT_TRUE(WIFEXITED(rc));
  // 127 is the shell's status for a command it cannot find.
  if (WEXITSTATUS(rc) == 127) GTEST_SKIP() << "python3 absent";
  // The script's status 77 counts as a skip; other nonzero codes fail the check below.
  if (WEXITSTATUS(rc) == 77) GTEST_SKIP() << "peer absent";
  EXPECT_EQ(WEXITSTATUS(rc), 0) << "Python's csv read back different values (see stderr)";
}

}  // namespace
}  // namespace tabulo
