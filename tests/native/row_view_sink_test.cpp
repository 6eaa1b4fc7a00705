// Row views written as the XLSB walk reads each cell (the road
// tb_rows_next_view takes for XLSB) against the views FillFromRow makes of
// the same rows' records: every cell kind, rows that outgrow the view
// buffers at their first or a later cell, random sheets read from memory and
// in small pieces, and a row whose texts pass the largest array.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/io/errors.h"
#include "core/reader/xlsb/xlsb_rows.h"
#include "native/row_formats.h"
#include "tests/core/reader/xlsb/biff12_builder.h"

namespace tabulo::native {
namespace {

using namespace tabulo::testing;

// An owned copy of one cell view. The buffer is filled again for each row, so rows can be compared
// at the end only if their texts are copied out first.
struct View {
  int32_t column;
  int32_t kind;
  std::string text;
  bool operator==(const View&) const = default;
};
using Rows = std::vector<std::vector<View>>;

// gtest prints a mismatched View through this operator, so a failed comparison shows the column,
// kind and text.
std::ostream& operator<<(std::ostream& os, const View& v) {
  return os << "[" << v.column << "," << v.kind << ",\"" << v.text << "\"]";
}

// Copies the first count views out of the buffer before the next row overwrites them. Texts are
// taken by length, so a zero byte inside one would be kept.
std::vector<View> Collect(const RowViewBuffer& views, int32_t count) {
  std::vector<View> out;
  for (int32_t i = 0; i < count; ++i) {
    const tb_cell_view& c = views.Cells()[i];
    // text_len does not count the terminator, so this reads the byte just after the text. Both
    // roads have to write it.
    EXPECT_EQ(c.text[c.text_len], '\0') << "cell " << i;
    out.push_back({c.column, c.kind, std::string(c.text, static_cast<size_t>(c.text_len))});
  }
  return out;
}

// Shared strings "x", "yz" and one of 600 bytes; styles 0 number, 1 date.
struct Shared {
  std::string bytes = "xyz" + std::string(600, 'L');
  // String i runs from offsets[i] up to offsets[i + 1], so three strings need four offsets: string
  // 1 is bytes 1 to 3, "yz", and string 2 is bytes 3 to 603.
  std::vector<int32_t> offsets = {0, 1, 3, 603};
  std::vector<uint8_t> flags = {0, 1};
  // The result is built from the address and length of bytes, so the Shared must stay alive and
  // unchanged while a reader made from it is in use.
  XlsbSheetData Data() const {
    XlsbSheetData d;
    d.shared_bytes = {reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()};
    d.shared_offsets = offsets;
    d.date_flags = flags;
    return d;
  }
};

// Chunk 0 reads the part straight from memory; another value feeds the same bytes through a stream
// in pieces of that size.
std::unique_ptr<XlsbRowEnumerator> Open(const Shared& shared, const Bytes& part, size_t chunk) {
  if (chunk == 0) return std::make_unique<XlsbRowEnumerator>(shared.Data(), part, 0, false);
  return std::make_unique<XlsbRowEnumerator>(shared.Data(), std::make_shared<ChunkedStream>(part, chunk),
                                             16, 0, false);
}

// Gives the expected rows: each record row is read first and then turned into views. One
// RowViewBuffer serves the whole sheet, so later rows meet the capacity and old contents that
// earlier rows left.
Rows ThroughRecords(const Shared& shared, const Bytes& part, size_t chunk = 0) {
  auto rows = Open(shared, part, chunk);
  RowViewBuffer views;
  Rows out;
  while (rows->Advance()) out.push_back(Collect(views, views.FillFromRow(rows->Current())));
  return out;
}

Rows ThroughSink(const Shared& shared, const Bytes& part, size_t chunk = 0) {
  auto rows = Open(shared, part, chunk);
  RowViewBuffer views;
  Rows out;
  for (;;) {
    // Each row gets a new sink, made before the row is read, because the cells are written while
    // AdvanceInto runs. The buffer behind the sinks stays the same.
    RowViewSink sink(views, rows->Current());
    if (!rows->AdvanceInto(sink)) break;
    out.push_back(Collect(views, sink.Count()));
    // The cells must have gone to the sink alone; a filled record list would mean the row was also
    // built the other way.
    EXPECT_TRUE(rows->Current().Cells.empty());
  }
  return out;
}

// Builds a cell record whose body holds a style and a value but no column, so the reader has to
// work out the column from the cell's place in the row.
Bytes Short(uint32_t type, uint32_t style, const Bytes& value) {
  Bytes body;
  Put32(body, style);
  Append(body, value);
  return Record(type, body);
}

// Like LeDouble and Wide below, this returns the bytes instead of appending them, so that a value
// can be written inside a Short call.
Bytes Le32(uint32_t v) {
  Bytes b;
  Put32(b, v);
  return b;
}

Bytes LeDouble(double d) {
  Bytes b;
  PutDouble(b, d);
  return b;
}

Bytes Wide(const std::u16string& s) {
  Bytes b;
  PutWide(b, s);
  return b;
}

// Columns 0 to 14 are given explicitly, seven cells without a column follow, and the last cell
// jumps to column 30 to leave a gap. Shared string 99 lies past the table, so the roads must also
// agree on an index that names nothing.
Bytes EveryKindRow() {
  return RowHdr() + RkCell(0, 0, 0x8F) + RkCell(1, 1, 6) + RealCell(2, 0, 1e17) +
         RealCell(3, 1, 45000.5, 9) + ByteCell(4, 4, 0, 1) + ByteCell(10, 5, 0, 0) +
         ByteCell(3, 6, 0, 0x2A) + ByteCell(11, 7, 0, 0x07) + StCell(8, 0, u"h\u00e9") +
         StCell(9, 0, u"rich text", 62) + StCell(10, 0, std::u16string(50, u'w')) +
         IsstCell(11, 0, 1) + IsstCell(12, 0, 2) + IsstCell(13, 0, 99) + Record(1, CellHead(14, 0)) +
         Short(12, 0, {}) + Short(13, 1, Le32(0x8F)) + Short(14, 0, {0x0F}) + Short(15, 0, {1}) +
         Short(16, 0, LeDouble(-0.125)) + Short(17, 0, Wide(u"short")) + Short(18, 0, Le32(0)) +
         RealCell(30, 0, 1.0 / 3);
}

TEST(RowViewSinkTest, EqualsTheViewsOfTheRecords) {
  const Shared shared;
  Bytes wide_row = RowHdr();
  // Every third cell names the 600-byte string: 50 of the 150 cells, or 30,000 bytes of text in
  // one row.
  for (uint32_t c = 0; c < 150; ++c) Append(wide_row, c % 3 == 0 ? IsstCell(c, 0, 2) : RkCell(c, 0, c << 2));
  Bytes long_texts = RowHdr();
  // The letter changes from cell to cell, so a text that ended up in its neighbour's view would
  // show.
  for (uint32_t c = 0; c < 40; ++c) Append(long_texts, StCell(c, 0, std::u16string(200, u'a' + c % 26)));
  struct Case {
    const char* name;
    Bytes part;
  };
  const Case cases[] = {
      {"every kind", EveryKindRow() + EndSheetData()},
      {"empty rows", RowHdr() + RowHdr() + EveryKindRow() + RowHdr() + EndSheetData()},
      // The first row finds no view buffers at all; later ones outgrow them
      // at a later cell.
      {"more cells than the first buffers", wide_row + RowHdr() + IsstCell(0, 0, 0) + wide_row + EndSheetData()},
      {"texts past the text area", EveryKindRow() + long_texts + EveryKindRow() + long_texts + EndSheetData()},
      {"no end record", EveryKindRow() + EveryKindRow()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Rows expected = ThroughRecords(shared, c.part);
    // Without this check, two roads that both read nothing would count as equal.
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(ThroughSink(shared, c.part), expected);
    // Pieces of 7 bytes split records: the 12-byte body that Short makes for a double cannot
    // arrive in one piece.
    EXPECT_EQ(ThroughSink(shared, c.part, 7), expected);
  }
}

TEST(RowViewSinkTest, RandomSheetsEqualTheViewsOfTheRecords) {
  const Shared shared;
  // The fixed seed lets a failing round be repeated with the same build.
  std::mt19937 rng(17);
  for (int round = 0; round < 40; ++round) {
    Bytes part;
    const int rows = 1 + static_cast<int>(rng() % 30);
    for (int r = 0; r < rows; ++r) {
      Append(part, RowHdr(static_cast<uint32_t>(r)));
      const int cells = static_cast<int>(rng() % 90);
      for (int k = 0; k < cells; ++k) {
        // Columns are drawn freely, so a row can hold them out of order or twice, and both roads
        // must treat that alike.
        const uint32_t col = rng() % 200;
        // Style 2 has no entry in the two date flags, which covers a style past the table.
        const uint32_t style = rng() % 3;
        switch (rng() % 9) {
          case 0: Append(part, RkCell(col, style, static_cast<uint32_t>(rng()))); break;
          case 1: Append(part, RealCell(col, style, static_cast<double>(static_cast<int32_t>(rng())) / 7)); break;
          case 2: Append(part, ByteCell(4, col, style, static_cast<uint8_t>(rng() % 2))); break;
          case 3: Append(part, ByteCell(3, col, style, static_cast<uint8_t>(rng() % 50))); break;
          // Characters run from 0x41 to 0x810, so texts mix one-, two- and three-byte UTF-8 and
          // can also be empty.
          case 4: Append(part, StCell(col, style, std::u16string(rng() % 80, static_cast<char16_t>(0x41 + rng() % 2000)))); break;
          // Indexes 3 and 4 lie past the three shared strings.
          case 5: Append(part, IsstCell(col, style, rng() % 5)); break;
          case 6: Append(part, Short(13, style, Le32(static_cast<uint32_t>(rng())))); break;
          case 7: Append(part, Short(18, style, Le32(rng() % 4))); break;
          default: Append(part, Short(12, style, {})); break;
        }
      }
    }
    // About half of the sheets stop without an end record.
    if (rng() % 2) Append(part, EndSheetData());
    SCOPED_TRACE(round);
    const Rows expected = ThroughRecords(shared, part);
    EXPECT_EQ(ThroughSink(shared, part), expected);
    // The size is 1 to 13 and never 0, which would choose the reader from memory.
    EXPECT_EQ(ThroughSink(shared, part, 1 + rng() % 13), expected);
  }
}

// A row of 4,000 cells each naming one 600,000-byte shared string needs
// 2.4 GB of text: both roads refuse it before the text area grows, the sink
// after writing the row's first cells into the area an earlier row left.
TEST(RowViewSinkTest, ARowPastTheLargestArrayFailsBeforeGrowing) {
  Shared shared;
  shared.bytes = std::string(600000, 'H');
  shared.offsets = {0, 600000};
  Bytes part = EveryKindRow() + RowHdr() + RkCell(0, 0, 6) + RkCell(1, 0, 10);
  // 3,998 cells of 600,000 bytes make 2,398,800,000 bytes, more than the 2,147,483,647 a signed
  // 32-bit length can hold.
  for (uint32_t c = 2; c < 4000; ++c) Append(part, IsstCell(c, 0, 0));
  Append(part, EndSheetData());
  {
    auto rows = Open(shared, part, 0);
    RowViewBuffer views;
    ASSERT_TRUE(rows->Advance());
    views.FillFromRow(rows->Current());
    // Reading the large row as records succeeds; the refusal comes only when its views are filled.
    ASSERT_TRUE(rows->Advance());
    EXPECT_THROW(views.FillFromRow(rows->Current()), ExcelLimitExceededException);
    // The bound is 1,048,576 bytes, room for one of the long strings but not for two.
    EXPECT_LT(views.TextCapacity(), int64_t{1} << 20);
  }
  // A new reader and buffer, so the sink road starts from its own first row and not from the area
  // used above.
  auto rows = Open(shared, part, 0);
  RowViewBuffer views;
  {
    RowViewSink first(views, rows->Current());
    ASSERT_TRUE(rows->AdvanceInto(first));
  }
  RowViewSink sink(views, rows->Current());
  // Caught by hand instead of with EXPECT_THROW because the message is checked too.
  try {
    rows->AdvanceInto(sink);
    ADD_FAILURE() << "the row was read";
  } catch (const ExcelLimitExceededException& e) {
    EXPECT_NE(std::string(e.what()).find("ArrayMaxLength"), std::string::npos) << e.what();
  }
  EXPECT_LT(views.TextCapacity(), int64_t{1} << 20);
}

}  // namespace
}  // namespace tabulo::native
