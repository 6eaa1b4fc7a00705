// Schema inference over a scripted enumerator: the type rules as one table,
// the header and sample bounds, and the argument failures.
#include "core/reader/schema_inference.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/io/errors.h"

namespace tabulo {
namespace {

struct FakeCell {
  int32_t column;
  CellKind kind;
  std::string text;
  std::optional<double> number;
};
using FakeRow = std::vector<FakeCell>;

FakeCell S(int32_t c, std::string t) { return {c, CellKind::kString, std::move(t), std::nullopt}; }
FakeCell N(int32_t c, double v, std::string t = {}) { return {c, CellKind::kNumber, std::move(t), v}; }
FakeCell D(int32_t c, double v) { return {c, CellKind::kDate, "", v}; }
FakeCell B(int32_t c, bool v) { return {c, CellKind::kBool, v ? "1" : "0", std::nullopt}; }
FakeCell E(int32_t c) { return {c, CellKind::kEmpty, "", std::nullopt}; }
FakeCell Err(int32_t c) { return {c, CellKind::kError, "#DIV/0!", std::nullopt}; }

// Serves scripted rows, their text in one buffer as the readers' Text0.
class FakeRows : public IExcelRowEnumerator {
 public:
  explicit FakeRows(std::vector<FakeRow> rows) : rows_(std::move(rows)) {}
  const Row& Current() const override { return row_; }
  bool Advance() override {
    ++advances_;
    if (next_ >= rows_.size()) return false;
    text_.clear();
    cells_.clear();
    for (const FakeCell& c : rows_[next_]) {
      CellDesc d{};
      d.Column = c.column;
      d.Kind = static_cast<uint8_t>(c.kind);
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
    s += DecimalText(c.Index) + ":" + c.Name.value_or("-") + ":" +
         std::string(ColumnTypeName(c.Type)) + (c.IsNullable ? ":null" : "");
  }
  return s;
}

TEST(SchemaInferenceTest, TypeRules) {
  struct Case {
    const char* name;
    std::vector<FakeRow> rows;
    int32_t header_row;
    bool classify;
    const char* expected;
    int32_t first_column = 0;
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
      {"date cells make date", {{D(0, 45000)}, {D(0, 45001.5)}}, 0, false, "0:-:DateColumn"},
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
    FakeRows again(c.rows);
    EXPECT_EQ(SchemaInference::Infer(again, true, c.header_row, c.sample_size, c.classify,
                                     c.first_column),
              columns)
        << "the date system changes nothing";
  }
}

TEST(SchemaInferenceTest, SampleStopsAtSampleSize) {
  FakeRows rows({{N(0, 1)}, {N(0, 2)}, {N(0, 3)}, {N(0, 4)}});
  (void)SchemaInference::Infer(rows, false, 1, 2, false, 0);
  EXPECT_EQ(rows.Advances(), 3);  // the header and two rows, no more
}

TEST(SchemaInferenceTest, ArgumentFailures) {
  {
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
    FakeRows rows({{N(0, 1)}});
    try {
      (void)SchemaInference::Infer(rows, false, -1, 10, false, 0);
      FAIL() << "no failure";
    } catch (const ArgumentOutOfRangeError& e) {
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
  std::string message = "stale";
  EXPECT_TRUE(SchemaInference::SkipToHeaderRow(rows, 1, message));
  EXPECT_EQ(message, "");
  EXPECT_FALSE(SchemaInference::SkipToHeaderRow(rows, 1, message));
  EXPECT_EQ(message, "sheet has fewer than 1 row(s); cannot resolve header_row.");
}

TEST(SchemaInferenceTest, PrintedFormAndEquality) {
  ExcelColumnSchema a{0, "Id", ExcelColumnType::kInt64Column, false};
  ExcelColumnSchema b{2, std::nullopt, ExcelColumnType::kTimestampColumn, true};
  EXPECT_EQ(a.ToString(), "ExcelColumnSchema { Index = 0, Name = Id, Type = Int64Column, IsNullable = False }");
  EXPECT_EQ(b.ToString(),
            "ExcelColumnSchema { Index = 2, Name = , Type = TimestampColumn, IsNullable = True }");
  ExcelColumnSchema a2 = a;
  EXPECT_EQ(a, a2);
  EXPECT_EQ(a.Hash(), a2.Hash());
  a2.Name = "id";
  EXPECT_NE(a, a2);
  ExcelColumnSchema unnamed = a;
  unnamed.Name.reset();
  ExcelColumnSchema empty_name = a;
  empty_name.Name = "";
  EXPECT_NE(unnamed, empty_name);
}

}  // namespace
}  // namespace tabulo
