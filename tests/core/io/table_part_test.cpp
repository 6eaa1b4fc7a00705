/*
 * Tests how TablePart validates a table's range, reads cell references and writes ranges back as
 * text. Rows and columns are zero-based with inclusive ends, so the last valid ones are 1048575
 * and 16383. Parsing and creation share the checking: a column past the sheet is refused by the
 * parser, while a row too large for 32 bits is parsed as INT32_MAX and left for Create to refuse.
 */
#include "core/io/table_part.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tabulo {
namespace {

// Create compares the number of names with the width of the range, so the cases vary only `n`.
std::vector<std::string> Names(int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) {
    std::string name = "c";
    name.append(std::to_string(i));
    out.push_back(std::move(name));
  }
  return out;
}

TEST(TablePartTest, CreateChecksInOrder) {
  struct Case {
    const char* label;
    std::string name;
    int32_t first_row, first_column, last_row, last_column, header, totals, columns;
    std::string message;  // empty: accepted
  };
  const std::string outside = "Table 'T' is malformed: its range lies outside the sheet.";
  const std::string counts = "Table 'T' is malformed: its header and totals row counts do not fit its range.";
  const std::string columns = "Table 'T' is malformed: its column count does not match its range.";
  // Rows that break two rules fix the order of the checks: name, range, row counts, then columns.
  // Range 3 to 3 is one row, so a header plus a totals row (1 + 1 = 2) does not fit. C to E is
  // columns 2 to 4, which needs 4 - 2 + 1 = 3 names.
  const Case cases[] = {
      {"no name", "", 0, 0, 9, 2, 1, 0, 3, "A table has no name."},
      {"no name wins over range", "", -1, 0, 9, 2, 1, 0, 3, "A table has no name."},
      {"accepted", "T", 0, 0, 9, 2, 1, 0, 3, ""},
      {"last row at the end", "T", 0, 0, 1048575, 0, 1, 0, 1, ""},
      {"row past the sheet", "T", 0, 0, 1048576, 0, 1, 0, 1, outside},
      {"column past the sheet", "T", 0, 0, 5, 16384, 1, 0, 16385, outside},
      {"reversed rows", "T", 5, 0, 4, 0, 1, 0, 1, outside},
      {"negative column", "T", 0, -1, 4, 0, 1, 0, 2, outside},
      {"one row, header and totals", "T", 3, 0, 3, 0, 1, 1, 1, counts},
      {"one row, header only", "T", 3, 0, 3, 0, 1, 0, 1, ""},
      {"header count 2", "T", 0, 0, 100, 0, 2, 0, 1, counts},
      {"negative totals", "T", 0, 0, 100, 0, 1, -1, 1, counts},
      {"C to E needs three names", "T", 0, 2, 5, 4, 1, 0, 2, columns},
      {"C to E with three", "T", 0, 2, 5, 4, 1, 0, 3, ""},
      {"counts before columns", "T", 3, 0, 3, 0, 1, 1, 7, counts},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    try {
      TablePart part = TablePart::Create(0, 1, c.name, c.first_row, c.first_column, c.last_row, c.last_column,
                                         c.header, c.totals, Names(c.columns), std::nullopt);
      // Reached only when Create accepts, so a case that expects a message fails here.
      EXPECT_EQ(c.message, "");
      EXPECT_EQ(part.LastRow(), c.last_row);
    } catch (const InvalidDataError& e) {
      EXPECT_EQ(e.Message(), c.message);
    }
  }
}

TEST(TablePartTest, CellReferences) {
  struct Case {
    const char* text;
    bool ok;
    int32_t row, column;
  };
  // Letters count in base 26 with A as 1: AA is 26 + 1 = 27, hence column 26, and XFD is 24 * 676
  // + 6 * 26 + 4 = 16384, hence column 16383. XFE is one past the end.
  const Case cases[] = {
      {"A1", true, 0, 0},          {"B12", true, 11, 1},      {"AA10", true, 9, 26},
      {"XFD1", true, 0, 16383},    {"XFD1048576", true, 1048575, 16383},
      {"XFE1", false, 0, 0},       {"A0", false, 0, 0},       {"A", false, 0, 0},
      {"1A", false, 0, 0},         {"a1", false, 0, 0},       {"$A$1", false, 0, 0},
      {"A1 ", false, 0, 0},        {"", false, 0, 0},         {"A-1", false, 0, 0},
      {"AAAAAAAAAAAAAAAA1", false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // No cell has the value -5, so a parse that reports success without setting its outputs is
    // caught.
    int32_t row = -5, column = -5;
    EXPECT_EQ(TablePart::TryParseCellReference(c.text, row, column), c.ok);
    if (c.ok) {
      EXPECT_EQ(row, c.row);
      EXPECT_EQ(column, c.column);
    }
  }
}

// A row number past 32 bits once wrapped to a small valid row; now it stays
// beyond the sheet, so the record refuses the table.
TEST(TablePartTest, LongRowNumberSaturatesInsteadOfWrapping) {
  int32_t row = 0, column = 0;
  // 4294967297 wraps to 1 in 32 bits, which would read as row 0.
  ASSERT_TRUE(TablePart::TryParseCellReference("A4294967297", row, column));
  EXPECT_EQ(row, INT32_MAX);
  ASSERT_TRUE(TablePart::TryParseCellReference("B99999999999999999999999", row, column));
  EXPECT_EQ(row, INT32_MAX);
  // Two names match columns 0 to 1 and the header fits, so the saturated row is the only reason to
  // refuse.
  EXPECT_THROW(TablePart::Create(0, 0, "T", 0, 0, row, 1, 1, 0, Names(2), std::nullopt), InvalidDataError);
}

TEST(TablePartTest, FormatRange) {
  EXPECT_EQ(TablePart::FormatRange(0, 0, 9, 2), "A1:C10");
  EXPECT_EQ(TablePart::FormatRange(0, 16383, 1048575, 16383), "XFD1:XFD1048576");
  // A single cell is still written with both ends.
  EXPECT_EQ(TablePart::FormatRange(1, 1, 1, 1), "B2:B2");
}

}  // namespace
}  // namespace tabulo
