// Schema inference over a scripted enumerator: the type rules as one table,
// the header and sample bounds, and the argument failures.
#include "core/reader/schema_inference.h"

#include <gtest/gtest.h>

#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/io/errors.h"

namespace tabulo {
namespace {

// Text and number are independent, so a row can script a number without text, a number known only
// by its text, or both.
struct FakeCell {
  int32_t column;
  CellKind kind;
  std::string text;
  std::optional<double> number;
};
using FakeRow = std::vector<FakeCell>;

// The makers take the column first, so a row can leave columns out, repeat them or give them in
// any order.
FakeCell S(int32_t c, std::string t) { return {c, CellKind::kString, std::move(t), std::nullopt}; }
// The text is empty unless given, which matters to the rules: with classification on, a number
// cell counts as zero-one by its text, not its value.
FakeCell N(int32_t c, double v, std::string t = {}) { return {c, CellKind::kNumber, std::move(t), v}; }
FakeCell D(int32_t c, double v) { return {c, CellKind::kDate, "", v}; }
// The value sits in the text, as 1 or 0; the cell has no number.
FakeCell B(int32_t c, bool v) { return {c, CellKind::kBool, v ? "1" : "0", std::nullopt}; }
// A cell that is present but empty. Leaving the cell out of the row is a different input, though
// both make the column nullable.
FakeCell E(int32_t c) { return {c, CellKind::kEmpty, "", std::nullopt}; }
FakeCell Err(int32_t c) { return {c, CellKind::kError, "#DIV/0!", std::nullopt}; }

// Serves scripted rows, their text in one buffer as the readers' Text0.
class FakeRows : public IExcelRowEnumerator {
 public:
  explicit FakeRows(std::vector<FakeRow> rows) : rows_(std::move(rows)) {}
  const Row& Current() const override { return row_; }
  // Builds the next row in buffers that are reused, so what Current gives holds only until the
  // following Advance.
  bool Advance() override {
    // Counted before the end check, so a call that finds no more rows counts too; tests use this
    // to see how far inference read.
    ++advances_;
    if (next_ >= rows_.size()) return false;
    text_.clear();
    cells_.clear();
    for (const FakeCell& c : rows_[next_]) {
      // Zeroed first, which leaves TextSource at 0 and so points the cell at Text0.
      CellDesc d{};
      d.Column = c.column;
      d.Kind = static_cast<uint8_t>(c.kind);
      // An offset rather than a pointer, as text_ may move while later cells add to it.
      d.TextOffset = static_cast<int32_t>(text_.size());
      d.TextLength = static_cast<int32_t>(c.text.size());
      d.SharedStringIndex = -1;
      d.HasNumber = c.number.has_value();
      d.Number = c.number.value_or(0);
      text_.insert(text_.end(), c.text.begin(), c.text.end());
      cells_.push_back(d);
    }
    ++next_;
    row_ = Row{};
    // The spans are taken only now, once both vectors have stopped growing; taken earlier, they
    // could point at storage already given up.
    row_.Cells = cells_;
    row_.Text0 = text_;
    return true;
  }
  void Dispose() override {}
  int32_t Advances() const { return advances_; }

 private:
  std::vector<FakeRow> rows_;
  size_t next_ = 0;
  int32_t advances_ = 0;
  std::vector<uint8_t> text_;
  std::vector<CellDesc> cells_;
  Row row_;
};

// One column as "index:name:type:nullable", the name "-" when there is none.
std::string Brief(const std::vector<ExcelColumnSchema>& columns) {
  std::string s;
  for (const auto& c : columns) {
    if (!s.empty()) s += ' ';
    // The dash lets the tables tell a column without a name from a named one. In the first case
    // below a blank header cell comes out this way.
    s += DecimalText(c.Index) + ":" + c.Name.value_or("-") + ":" +
         std::string(ColumnTypeName(c.Type)) + (c.IsNullable ? ":null" : "");
  }
  return s;
}

// Each row scripts a small sheet and gives the schema as Brief prints it. The rows are grouped by
// rule: headers, numbers, bools, dates, classified texts, then nullability and bounds.
TEST(SchemaInferenceTest, TypeRules) {
  struct Case {
    const char* name;
    // Whether a date cell has a time of day is judged after rounding to the millisecond:
    // 45000.9999999999 is about 0.009 ms short of midnight and still counts as a whole day, while
    // 45000 + 1/86400000 is one millisecond past and makes a timestamp.
    std::vector<FakeRow> rows;
    // 0 means no header, so the sample starts at the first row. A value of 1 or more picks the row
    // that gives the names; rows above it are skipped and the sample starts below it.
    int32_t header_row;
    // Lets texts count as the values they spell: 1, 0 and true make a bool column with it and a
    // string column without.
    bool classify;
    const char* expected;
    // Columns before this one are left out, but the rest keep their own index: with 1, the first
    // entry printed is column 1.
    int32_t first_column = 0;
    // Rows after the header that are read at most; text in a third row cannot change the type when
    // this is 2.
    int32_t sample_size = 100;
  } cases[] = {
      {"header names, trimmed; a header-only column is nullable",
       {{S(0, "Id"), S(1, "  Name "), S(2, "")}, {N(0, 1), S(1, "Bob")}},
       1, false, "0:Id:Int64Column 1:Name:StringColumn 2:-:StringColumn:null"},
      {"header with Unicode spaces and a number cell",
       {{S(0, "\xC2\xA0Price\xE3\x80\x80"), N(1, 2.5)}, {N(0, 1), N(1, 2)}},
       1, false, "0:Price:Int64Column 1:2.5:Int64Column"},
      {"a later header cell of the same column wins",
       {{S(0, "a"), S(0, "b")}, {N(0, 1)}}, 1, false, "0:b:Int64Column"},
      {"cells stored out of column order count in their columns",
       {{S(2, "c"), S(0, "a"), S(1, "b")}, {N(1, 2.5), N(2, 3), N(0, 1)}, {N(2, 4), N(0, 5)}},
       1, false, "0:a:Int64Column 1:b:Float64Column:null 2:c:Int64Column"},
      {"rows above the header row are skipped",
       {{S(0, "title")}, {S(0, "x")}, {N(0, 1)}}, 2, false, "0:x:Int64Column"},
      {"a fraction makes float64", {{N(0, 1)}, {N(0, 2)}, {N(0, 3.5)}}, 0, false, "0:-:Float64Column"},
      {"whole numbers make int64", {{N(0, 1)}, {N(0, 2)}, {N(0, 3)}}, 0, false, "0:-:Int64Column"},
      {"an empty cell makes it nullable", {{N(0, 1)}, {E(0)}, {N(0, 3)}}, 0, false,
       "0:-:Int64Column:null"},
      {"a number beyond int64 is non-integral", {{N(0, 1)}, {N(0, 1e19)}}, 0, false,
       "0:-:Float64Column"},
      {"number texts as integers", {{N(0, 0, "12")}, {{0, CellKind::kNumber, "34", std::nullopt}}},
       0, false, "0:-:Int64Column"},
      {"1, 0 and true classified are bool", {{S(0, "1")}, {S(0, "0")}, {S(0, "true")}}, 0, true,
       "0:-:BoolColumn"},
      {"the same unclassified are text", {{S(0, "1")}, {S(0, "0")}, {S(0, "true")}}, 0, false,
       "0:-:StringColumn"},
      {"2 with true is two groups", {{S(0, "2")}, {S(0, "true")}}, 0, true, "0:-:StringColumn"},
      {"number cells 0 and 1 with bool cells", {{N(0, 0, "0")}, {N(0, 1, "1")}, {B(0, true)}}, 0, true,
       "0:-:BoolColumn"},
      {"the same without classification", {{N(0, 0, "0")}, {N(0, 1, "1")}, {B(0, true)}}, 0, false,
       "0:-:StringColumn"},
      {"a number without text is not zero-one", {{N(0, 1)}, {B(0, true)}}, 0, true, "0:-:StringColumn"},
      {"bool cells", {{B(0, true)}, {B(0, false)}}, 0, false, "0:-:BoolColumn"},
      {"date and date-time texts make timestamp", {{S(0, "2024-01-02")}, {S(0, "2024-01-02 10:00:00")}},
       0, true, "0:-:TimestampColumn"},
      {"date texts alone make date", {{S(0, "2024-01-02")}, {S(0, "2024-02-29")}}, 0, true,
       "0:-:DateColumn"},
      {"date cells of whole days make date", {{D(0, 45000)}, {D(0, 45001)}, {D(0, -1)}}, 0, false,
       "0:-:DateColumn"},
      {"a date cell with a time of day makes timestamp", {{D(0, 45000)}, {D(0, 45001.5)}}, 0, false,
       "0:-:TimestampColumn"},
      {"times of day alone make timestamp", {{D(0, 0.25)}, {D(0, 0.999988425925926)}}, 0, false,
       "0:-:TimestampColumn"},
      {"a time before the epoch", {{D(0, 45000)}, {D(0, -1.25)}}, 0, false, "0:-:TimestampColumn"},
      {"one millisecond past midnight", {{D(0, 45000)}, {D(0, 45000 + 1 / 86400000.0)}}, 0, false,
       "0:-:TimestampColumn"},
      {"a fraction that rounds to midnight is a whole day", {{D(0, 45000)}, {D(0, 45000 + 1e-12)}, {D(0, 45000.9999999999)}},
       0, false, "0:-:DateColumn"},
      {"a date cell's time in its text", {{D(0, 45000)}, {{0, CellKind::kDate, "45000.5", std::nullopt}}}, 0,
       false, "0:-:TimestampColumn"},
      {"a serial that is no date stays a date", {{D(0, 45000)}, {D(0, 1e9 + 0.5)}}, 0, false,
       "0:-:DateColumn"},
      {"a date cell with a time among dates and other kinds", {{D(0, 45000.5)}, {N(0, 3)}}, 0, false,
       "0:-:StringColumn"},
      {"date cells with a timestamp text", {{D(0, 45000)}, {S(0, "2024-01-02T10:00:00")}}, 0, true,
       "0:-:TimestampColumn"},
      {"dates with numbers", {{D(0, 45000)}, {N(0, 3)}}, 0, false, "0:-:StringColumn"},
      {"an error cell makes string", {{N(0, 1)}, {Err(0)}, {N(0, 2)}}, 0, true, "0:-:StringColumn"},
      {"classified integers", {{S(0, "12")}, {S(0, "-0")}, {S(0, "+7")}}, 0, true, "0:-:Int64Column"},
      {"classified decimal", {{S(0, "12")}, {S(0, "2.0")}}, 0, true, "0:-:Float64Column"},
      {"leading zero stays text", {{S(0, "12")}, {S(0, "007")}}, 0, true, "0:-:StringColumn"},
      {"leading zero decimal stays text", {{S(0, "1.5")}, {S(0, "01.5")}}, 0, true, "0:-:StringColumn"},
      {"zero point five is a number", {{S(0, "0.5")}, {S(0, "-0.25")}}, 0, true, "0:-:Float64Column"},
      {"exponent stays text", {{S(0, "1.5")}, {S(0, "1e5")}}, 0, true, "0:-:StringColumn"},
      {"white space stays text", {{S(0, "1")}, {S(0, " 12")}}, 0, true, "0:-:StringColumn"},
      {"capitals stay text", {{S(0, "true")}, {S(0, "TRUE")}}, 0, true, "0:-:StringColumn"},
      {"too large an integer stays text", {{S(0, "1")}, {S(0, "99999999999999999999")}}, 0, true,
       "0:-:StringColumn"},
      {"text first, then an empty cell and a number", {{S(0, "a")}, {E(0)}, {N(0, 1)}}, 0, true,
       "0:-:StringColumn:null"},
      {"an error first, then a row without the column", {{Err(0), N(1, 1)}, {N(1, 2)}}, 0, true,
       "0:-:StringColumn:null 1:-:Int64Column"},
      {"a dash at position 4 that is no date", {{S(0, "2024-01-02")}, {S(0, "1234-56789")}}, 0, true,
       "0:-:StringColumn"},
      {"only empty cells", {{E(0)}, {E(0)}}, 0, false, "0:-:StringColumn:null"},
      {"an empty row makes every column nullable", {{N(0, 1), S(1, "a")}, {}, {N(0, 2), S(1, "b")}}, 0,
       false, "0:-:Int64Column:null 1:-:StringColumn:null"},
      {"fewer cells than rows", {{N(0, 1), N(2, 1)}, {N(0, 2)}}, 0, false,
       "0:-:Int64Column 1:-:StringColumn:null 2:-:Int64Column:null"},
      {"the first column skips those before it", {{N(0, 1), S(1, "a"), N(2, 1)}}, 0, false,
       "1:-:StringColumn 2:-:Int64Column", 1},
      {"a first column past the last gives none", {{N(0, 1)}}, 0, false, "", 1},
      {"rows past the sample are not read", {{N(0, 1)}, {N(0, 2)}, {S(0, "x")}}, 0, false,
       "0:-:Int64Column", 0, 2},
      {"no rows", {}, 0, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRows rows(c.rows);
    const auto columns =
        SchemaInference::Infer(rows, false, c.header_row, c.sample_size, c.classify, c.first_column);
    EXPECT_EQ(Brief(columns), c.expected);
    // The enumerator runs forward only and the first call has used it up, so the second needs its
    // own.
    FakeRows again(c.rows);
    EXPECT_EQ(SchemaInference::Infer(again, true, c.header_row, c.sample_size, c.classify,
                                     c.first_column),
              columns)
        << "the date system changes nothing";
  }
}

TEST(SchemaInferenceTest, SampleStopsAtSampleSize) {
  // Four rows for a header and a sample of two, so that one is left over and a read too many would
  // show as a fourth advance.
  FakeRows rows({{N(0, 1)}, {N(0, 2)}, {N(0, 3)}, {N(0, 4)}});
  (void)SchemaInference::Infer(rows, false, 1, 2, false, 0);
  EXPECT_EQ(rows.Advances(), 3);  // the header and two rows, no more
}

TEST(SchemaInferenceTest, ArgumentFailures) {
  {
    // Three rows against header row 5: the shortage comes to light only by reading, unlike the bad
    // arguments below.
    FakeRows rows({{N(0, 1)}, {N(0, 2)}, {N(0, 3)}});
    try {
      (void)SchemaInference::Infer(rows, false, 5, 10, false, 0);
      FAIL() << "no failure";
    } catch (const ArgumentError& e) {
      EXPECT_EQ(e.Kind(), FailureKind::kArgument);
      EXPECT_EQ(e.Message(), "sheet has fewer than 5 row(s); cannot resolve header_row.");
    }
  }
  {
    // One enumerator serves both bad calls, so the count of advances at the end covers them
    // together.
    FakeRows rows({{N(0, 1)}});
    try {
      (void)SchemaInference::Infer(rows, false, -1, 10, false, 0);
      FAIL() << "no failure";
    } catch (const ArgumentOutOfRangeError& e) {
      // The exception names the parameter headerRow, while the message for a short sheet says
      // header_row; both spellings are pinned.
      EXPECT_EQ(e.ParamName(), "headerRow");
    }
    try {
      (void)SchemaInference::Infer(rows, false, 0, 0, false, 0);
      FAIL() << "no failure";
    } catch (const ArgumentOutOfRangeError& e) {
      EXPECT_EQ(e.ParamName(), "sampleSize");
    }
    EXPECT_EQ(rows.Advances(), 0) << "nothing is read for bad arguments";
  }
  FakeRows rows({{N(0, 1)}});
  // Filled beforehand, so that the empty string expected after a success proves that the call
  // clears it.
  std::string message = "stale";
  EXPECT_TRUE(SchemaInference::SkipToHeaderRow(rows, 1, message));
  EXPECT_EQ(message, "");
  // The first call has consumed the only row, so the same request on the same enumerator now runs
  // out.
  EXPECT_FALSE(SchemaInference::SkipToHeaderRow(rows, 1, message));
  EXPECT_EQ(message, "sheet has fewer than 1 row(s); cannot resolve header_row.");
}

// A view only, so the text must outlive it. Unlike a plain C string, a std::string passed here
// keeps its embedded zero bytes.
std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Turns a class into a word, so a mismatch reads as integer against text and not as two numbers.
const char* ClassName(SchemaInference::TextClass c) {
  using C = SchemaInference::TextClass;
  switch (c) {
    case C::kText: return "text";
    case C::kZeroOrOne: return "zero-one";
    case C::kInteger: return "integer";
    case C::kDecimal: return "decimal";
    case C::kBool: return "bool";
    case C::kDate: return "date";
    case C::kTimestamp: return "timestamp";
  }
  // Reached only by a value outside the enumeration; it equals no expected word, so such a result
  // fails.
  return "?";
}

// The fast classifier's edges: each text's class, which the classifier
// built on the general parsers must give too.
TEST(SchemaInferenceTest, ClassifyTextEdges) {
  struct Case {
    // A std::string and not a char pointer, because some rows hold a zero byte that a C string
    // would end at: true followed by a zero is five bytes and must be text.
    std::string text;
    const char* expected;
  } cases[] = {
      {"", "text"}, {"+", "text"}, {"-", "text"}, {".", "text"}, {"+.", "text"},
      {"0", "zero-one"}, {"1", "zero-one"}, {"2", "integer"}, {"+1", "integer"}, {"-0", "integer"},
      {"10", "integer"}, {"00", "text"}, {"007", "text"}, {"-01", "text"},
      {"123456789012345678", "integer"},
      {"9223372036854775807", "integer"}, {"-9223372036854775808", "integer"},
      {"9223372036854775808", "text"}, {"99999999999999999999", "text"},
      {"0.5", "decimal"}, {".5", "decimal"}, {"5.", "decimal"}, {"-.5", "decimal"},
      {"+0.25", "decimal"}, {"01.5", "text"}, {"1..5", "text"}, {"1.5.", "text"},
      {"1234567890.123456789", "decimal"},                  // 19 digits
      {"0.0000000000000000001", "decimal"},                 // 20 digits, 1 significant
      {"12345678901.234567890", "text"},                    // 20 significant digits
      {"0.0000000000000000000000000001", "decimal"},        // 10^-28
      {"1." + std::string(70, '0'), "text"},                // 10^-70 steps: no fast result
      {"1e5", "text"}, {"1.5e3", "text"}, {"1.5E3", "text"}, {"-2E-3", "text"},
      {"1,5", "text"}, {" 1", "text"}, {"1 ", "text"}, {"\xEF\xBC\x91", "text"},
      {"true", "bool"}, {"false", "bool"}, {"TRUE", "text"}, {"True", "text"}, {"tru", "text"},
      {"truex", "text"}, {"falsey", "text"}, {"+true", "text"},
      {std::string("true\0", 5), "text"}, {std::string("false\0", 6), "text"},
      {std::string("1\0", 2), "text"}, {std::string("1.5\0", 4), "text"},
      {"2024-02-29", "date"}, {"2023-02-29", "text"}, {"1900-02-29", "text"},
      {"2000-02-29", "date"}, {"0000-01-01", "text"}, {"0001-01-01", "date"},
      {"9999-12-31", "date"}, {"2024-13-01", "text"}, {"2024-00-10", "text"},
      {"2024-01-00", "text"}, {"2024-04-31", "text"},
      {"2024-02-30", "text"}, {"2024-12-31", "date"}, {"2024-11-31", "text"}, {"2400-02-29", "date"},
      {"2024/01/02", "text"},
      {"2024-01-0x", "text"}, {"2024-01-0\xFF", "text"}, {"20a4-01-02", "text"},
      {"1234-56789", "text"}, {"2024-01-023", "text"},
      {"2024-01-02T10:00:00", "timestamp"}, {"2024-01-02 23:59:59", "timestamp"},
      {"2024-01-02 24:00:00", "text"}, {"2024-01-02 23:60:00", "text"},
      {"2024-01-02 23:00:60", "text"}, {"2024-01-02x10:00:00", "text"},
      {"2024-01-02T10-00:00", "text"}, {"2024-01-02T10:00:0a", "text"},
      {"2024-01-02T10:00:00.", "text"}, {"2024-01-02T10:00:00.1", "timestamp"},
      {"2024-01-02T10:00:00.1234567", "timestamp"}, {"2024-01-02T10:00:00.12345678", "text"},
      {"2024-01-02T10:00:00,123", "text"}, {"2024-01-02T10:00:00.12a", "text"},
      {"2024-01-02T10:00:00Z", "text"}, {"2024-01-02T10:00", "text"},
  };
  // Each text goes through five calls: the fast classifier alone and inside a buffer, the scalar
  // one both ways, and the reference. One expected word serves them all, so an edge handled by a
  // single path stands out.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_STREQ(ClassName(SchemaInference::ClassifyText(Bytes(c.text))), c.expected);
    // Within a longer buffer of digits, so that whole words can be read.
    const std::string padded = c.text + std::string(40, '9');
    // The first span is the text, the second the buffer it lies in. Bytes past the text may be
    // read but must not count: with the nines taken in, 1 would turn from zero-one into an
    // integer.
    EXPECT_STREQ(ClassName(SchemaInference::ClassifyText(Bytes(padded).first(c.text.size()), Bytes(padded))),
                 c.expected);
    EXPECT_STREQ(
        ClassName(SchemaInference::ClassifyTextScalar(Bytes(padded).first(c.text.size()), Bytes(padded))),
        c.expected);
    // Here the buffer ends with the text, so there is nothing beyond it to read and the short tail
    // has to be handled on its own.
    EXPECT_STREQ(ClassName(SchemaInference::ClassifyTextScalar(Bytes(c.text), Bytes(c.text))), c.expected);
    EXPECT_STREQ(ClassName(SchemaInference::ClassifyTextReference(Bytes(c.text))), c.expected);
  }
}

// Random texts near every shape the classifier knows: mutated dates,
// timestamps, decimals and words, over an alphabet of the bytes that
// matter. The fast classifier, with vectors and without, and the reference
// agree on all of them.
TEST(SchemaInferenceTest, ClassifyTextAgreesWithTheReference) {
  static const char* const kSeeds[] = {
      "2024-02-29", "2023-12-31 23:59:59", "1999-01-01T00:00:00.1234567", "123456",
      "-98765.4321", "0.12345678901234567", "true", "false", "1", "0", ".5",
      "1234567890123456789", "0.000000000000000000000000000012345", "0.89076602278798067",
      "-1234567890.1234567890123456", "2024-01-02T10:00:00.1234567"};
  // With a zero byte, which a word compared whole could mistake for its end.
  static const char kAlphabet[] = "0123456789+-.eE:T tfalsru/\xFF\0";
  // Any fixed value makes the run repeatable, but it must not be zero: shifts and xors would keep
  // a zero state at zero.
  uint64_t s = 0x9E3779B97F4A7C15ull;
  const auto next = [&s] {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  };
  int disagreements = 0;
  // Gives up after ten disagreements to keep the output readable. The count is looked at between
  // rounds, so the variants of the current text are still all compared.
  for (int round = 0; round < 200000 && disagreements < 10; ++round) {
    std::string text;
    // Separate bit ranges of one draw serve separate choices: the low two pick the branch, those
    // from bit 8 the length or the seed, those from bit 16 the number of edits.
    const uint64_t r = next();
    if (r % 4 == 0) {
      // Any text of up to 30 bytes.
      const size_t n = (r >> 8) % 31;
      // The size less one drops the terminator that the compiler adds, but keeps the zero byte
      // written at the end of the alphabet.
      for (size_t i = 0; i < n; ++i) text.push_back(kAlphabet[next() % (sizeof kAlphabet - 1)]);
    } else {
      // A seed with one to three bytes changed, dropped or added.
      text = kSeeds[(r >> 8) % std::size(kSeeds)];
      for (uint64_t edits = 1 + (r >> 16) % 3; edits > 0; --edits) {
        const uint64_t e = next();
        // An edit may empty the text, as when the seed 1 loses its only character. Position 0 then
        // avoids a remainder by zero, and of the three edits only the insertion still acts.
        const size_t at = text.empty() ? 0 : e % text.size();
        const char b = kAlphabet[(e >> 20) % (sizeof kAlphabet - 1)];
        switch ((e >> 40) % 3) {
          case 0: if (!text.empty()) text[at] = b; break;
          case 1: if (!text.empty()) text.erase(at, 1); break;
          default: text.insert(at, 1, b); break;
        }
      }
    }
    // Taken from the text alone, once; whatever follows it in a buffer must not change the answer.
    const auto reference = SchemaInference::ClassifyTextReference(Bytes(text));
    // Alone, and at the start of a buffer that runs on with up to 40 bytes
    // of digits, dots or anything else, so that the word path reads past
    // the text.
    std::string buffer = text;
    // One draw sets the whole tail: its length, 0 to 40, and by bits 8 and 9 its kind. Half of the
    // tails are sevens, a quarter dots and a quarter random bytes, so digits and points often
    // carry on where the text ends.
    const uint64_t tail = next();
    for (uint64_t i = 0, len = tail % 41; i < len; ++i) {
      buffer.push_back(tail & (1u << 8)   ? '7'
                       : tail & (1u << 9) ? '.'
                                          : kAlphabet[next() % (sizeof kAlphabet - 1)]);
    }
    // Viewed only after the buffer is complete, since a push_back may move its bytes.
    const auto whole = Bytes(buffer);
    for (const auto fast : {SchemaInference::ClassifyText(Bytes(text)),
                            SchemaInference::ClassifyText(whole.first(text.size()), whole),
                            SchemaInference::ClassifyTextScalar(Bytes(text), Bytes(text)),
                            SchemaInference::ClassifyTextScalar(whole.first(text.size()), whole)}) {
      if (fast != reference) {
        ++disagreements;
        ADD_FAILURE() << "\"" << text << "\" (buffer of " << buffer.size() << "): " << ClassName(fast)
                      << " against " << ClassName(reference);
      }
    }
  }
}

// Random sheets against inference done cell by cell with Observe and
// ResolveType: rows of varied width, cells out of column order, repeated
// and negative columns, empty cells, and columns whose texts keep one shape
// for a while before something else turns up. Types and nullability must
// match whatever order and coverage the cells come in.
TEST(SchemaInferenceTest, InferAgreesWithCellByCellObservation) {
  // Samples of the classes that matter, with near misses: a 29 February that does not exist, a
  // leading zero, an exponent and an empty text.
  static const char* const kTexts[] = {"12", "-7", "0", "1", "3.25", "-0.5", "2024-02-29",
                                       "2023-02-29", "2024-01-02 10:00:00", "true", "false",
                                       "abc", "007", "1e5", ""};
  uint64_t s = 0x243F6A8885A308D3ull;
  const auto next = [&s] {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  };
  for (int sheet = 0; sheet < 400; ++sheet) {
    // One to six columns, a small number so that irregular cells often meet in the same one.
    const int32_t width = 1 + static_cast<int32_t>(next() % 6);
    // Each column mostly holds one text, now and then another.
    std::vector<size_t> usual(static_cast<size_t>(width));
    // A column keeps to its usual text in most rows, so inference sees a run of one shape before
    // something else breaks it.
    for (auto& u : usual) u = next() % std::size(kTexts);
    // Bits of this draw switch the sheet's irregularities on. With a value of 5, bits 0 and 2 are
    // set: cells go missing and negative columns appear, nothing is repeated, swapped or past the
    // width, classification is on, the first column is 0 and the sample is one row.
    const uint64_t shape = next();
    std::vector<FakeRow> rows;
    for (int r = 0, n = 1 + static_cast<int>(next() % 12); r < n; ++r) {
      FakeRow row;
      for (int32_t c = 0; c < width; ++c) {
        const uint64_t e = next();
        if ((shape & 1) && e % 7 == 0) continue;  // a missing cell
        // One draw in five picks from all the texts, and may hit the usual one again.
        const size_t which = e % 5 == 0 ? (e >> 8) % std::size(kTexts) : usual[static_cast<size_t>(c)];
        // About one cell in eleven is present but empty, whatever text was picked for it.
        row.push_back((e >> 16) % 11 == 0 ? E(c) : S(c, kTexts[which]));
      }
      // The copy goes right behind the original, so the same column turns up twice in one row.
      if ((shape & 2) && !row.empty() && next() % 3 == 0) row.push_back(row.back());  // repeated
      if ((shape & 4) && next() % 4 == 0) row.insert(row.begin(), S(-1, "9"));         // negative
      // Swaps the outer cells, so columns no longer rise from left to right and a reader that
      // relies on their order is caught out.
      if ((shape & 8) && row.size() > 1 && next() % 3 == 0) std::swap(row.front(), row.back());
      // Skips one column: at width 2 the cell lands in column 3, and column 2 appears in the
      // schema with no cell of its own.
      if ((shape & 16) && next() % 5 == 0) row.push_back(S(width + 1, "5"));  // past the width
      rows.push_back(std::move(row));
    }
    const bool classify = (shape & 32) == 0;
    const int32_t first_column = static_cast<int32_t>((shape >> 8) % 2);
    // 1 to 14 against sheets of 1 to 12 rows, so a sample may end inside the sheet or ask for more
    // than it has.
    const auto sample = static_cast<int32_t>(1 + (shape >> 16) % 14);

    // The plain version of inference: one stat per column, fed one cell at a time in the order
    // given.
    std::vector<SchemaInference::ColumnStat> stats;
    int32_t sampled = 0;
    for (const FakeRow& row : rows) {
      if (sampled == sample) break;
      // Rows count even when they have no cells, as a row without a cell for a column makes that
      // column nullable.
      ++sampled;
      for (const FakeCell& c : row) {
        // Negative columns belong to no stat, and the cast to size_t below would turn them into
        // huge indexes.
        if (c.column < 0) continue;
        // Grows to the highest column seen; columns skipped on the way get an untouched stat and
        // still appear in the result.
        if (stats.size() <= static_cast<size_t>(c.column)) stats.resize(static_cast<size_t>(c.column) + 1);
        SchemaInference::Observe(stats[static_cast<size_t>(c.column)],
                                 CellView(c.kind, Bytes(c.text), 0), classify);
      }
    }
    std::vector<ExcelColumnSchema> expected;
    // When the first column lies past the last one seen, the loop does not run and the expected
    // schema is empty.
    for (size_t c = static_cast<size_t>(first_column); c < stats.size(); ++c) {
      // A column is nullable if it held an empty cell or was seen fewer times than there are
      // sampled rows: two sightings in three rows are enough to make it so.
      expected.push_back({static_cast<int32_t>(c), std::nullopt, SchemaInference::ResolveType(stats[c], classify),
                          stats[c].saw_empty || stats[c].count < sampled});
    }
    FakeRows fake(rows);
    const auto got = SchemaInference::Infer(fake, false, 0, sample, classify, first_column);
    // Compared in printed form, so a failure shows both schemas; it stops at the first sheet,
    // whose number is enough to find it again.
    ASSERT_EQ(Brief(got), Brief(expected)) << "sheet " << sheet;
  }
}

// Cells whose text lies in each of the row's three spans are classified
// from that span; a text outside its span is our bug and says so.
TEST(SchemaInferenceTest, ClassifiesTextFromEachSpan) {
  // Serves a single row whose texts sit in different spans, each behind filler, so that a wrong
  // span or a lost offset reads other bytes: offset 2 and length 2 give 12 in Text0 but tr in
  // Text1.
  class SpanRows : public IExcelRowEnumerator {
   public:
    // A negative offset means that there is no bad cell.
    explicit SpanRows(int32_t bad_offset) : bad_offset_(bad_offset) {}
    const Row& Current() const override { return row_; }
    bool Advance() override {
      if (done_) return false;
      done_ = true;
      // Static, as the row's spans point at these bytes after Advance has returned.
      static constexpr std::string_view k0 = "xx12", k1 = "yytrue", k2 = "zzz2024-01-02";
      cells_[0] = Cell(0, 2, 2, 0);
      cells_[1] = Cell(1, 2, 4, 1);
      cells_[2] = Cell(2, 3, 10, 2);
      cells_[3] = Cell(3, bad_offset_, 2, 0);
      // The fourth cell is filled in either way but handed out only when a bad offset was asked
      // for.
      row_.Cells = std::span<const CellDesc>(cells_, bad_offset_ < 0 ? 3 : 4);
      row_.Text0 = Bytes(k0);
      row_.Text1 = Bytes(k1);
      row_.Text2 = Bytes(k2);
      return true;
    }
    void Dispose() override {}

   private:
    static CellDesc Cell(int32_t column, int32_t offset, int32_t length, uint8_t source) {
      CellDesc d{};
      d.Column = column;
      d.Kind = static_cast<uint8_t>(CellKind::kString);
      d.TextOffset = offset;
      d.TextLength = length;
      d.TextSource = source;
      d.SharedStringIndex = -1;
      return d;
    }
    int32_t bad_offset_;
    bool done_ = false;
    CellDesc cells_[4];
    Row row_;
  };
  SpanRows good(-1);
  EXPECT_EQ(Brief(SchemaInference::Infer(good, false, 0, 10, true, 0)),
            "0:-:Int64Column 1:-:BoolColumn 2:-:DateColumn");
  SpanRows bad(3);  // two bytes at 3 of the four in Text0
  // 3 + 2 is 5, one past the end of Text0. The failure must be an InternalError and not a text
  // class made up from bytes outside the span.
  EXPECT_THROW((void)SchemaInference::Infer(bad, false, 0, 10, true, 0), InternalError);
}

TEST(SchemaInferenceTest, PrintedFormAndEquality) {
  ExcelColumnSchema a{0, "Id", ExcelColumnType::kInt64Column, false};
  ExcelColumnSchema b{2, std::nullopt, ExcelColumnType::kTimestampColumn, true};
  // Booleans print with a capital, and a missing name leaves its place empty, as the second text
  // shows.
  EXPECT_EQ(a.ToString(), "ExcelColumnSchema { Index = 0, Name = Id, Type = Int64Column, IsNullable = False }");
  EXPECT_EQ(b.ToString(),
            "ExcelColumnSchema { Index = 2, Name = , Type = TimestampColumn, IsNullable = True }");
  ExcelColumnSchema a2 = a;
  EXPECT_EQ(a, a2);
  // Equal schemas must hash alike; nothing is asked of the hashes of unequal ones.
  EXPECT_EQ(a.Hash(), a2.Hash());
  // Names compare by exact case, so Id and id make different schemas.
  a2.Name = "id";
  EXPECT_NE(a, a2);
  ExcelColumnSchema unnamed = a;
  unnamed.Name.reset();
  ExcelColumnSchema empty_name = a;
  empty_name.Name = "";
  // No name and an empty name are two different values, so equality must look at whether a name is
  // present and not only at its characters.
  EXPECT_NE(unnamed, empty_name);
}

}  // namespace
}  // namespace tabulo
