/*
 * Tests that build XLS workbooks in memory and check them at three depths: exact record bytes of
 * rows, sheet layouts and globals, the Workbook stream walked by CheckWorkbookStream, and cell
 * values read back by our reader or by external ones. The control path follows the writer's own
 * order: styles are registered, a sheet is added, column styles are set before its first row, each
 * row is closed before the sheet ends, and the sheet ends before the next is added. Refusal tests
 * then check what survives an error: the column, the bytes in the sink, the pooled buffers and the
 * number of times the sink is disposed.
 */
#include "core/writer/xls/xls_workbook_writer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "core/io/date_serial.h"
#include "core/io/errors.h"
#include "core/writer/xls/biff8_records.h"
#include "tests/core/writer/xls/xls_test_support.h"

namespace tabulo {
namespace {

using namespace xls_test;
using B = std::vector<uint8_t>;

// Gives S0, S1 and so on. The names must differ, because AddSheet refuses a name that is already
// taken.
std::string SheetName(int64_t i) {
  std::string s = "S";
  s += std::to_string(i);
  return s;
}

// Copies the cell records the sheet holds so far, so a test can note the size before a row, write
// the row, and cut out just the bytes that row added.
B CellBytes(const XlsSheetWriter& s) {
  const auto c = s.Content().Cells;
  return B(c.begin(), c.end());
}

// Ticks of 100 ns since 0001-01-01, worked out apart from the writer's own date code. The lambda
// counts days from 1970, and subtracting its value for 0001-01-01 cancels that epoch: 2024-01-01
// gives 19723 + 719162 = 738885 days.
int64_t Ticks(int y, int m, int d, int hh = 0, int mm = 0, int ss = 0) {
  auto days_from_civil = [](int64_t yy, unsigned mo, unsigned dd) {
    // January and February count as the end of the year before, which puts the leap day last and
    // keeps it out of the month formula below.
    yy -= mo <= 2;
    const int64_t era = (yy >= 0 ? yy : yy - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(yy - era * 400);
    // Days since 1 March. The fraction yields the uneven month starts: 0 for March, 155 / 5 = 31
    // for April, 308 / 5 = 61 for May and 306 for January.
    const unsigned doy = (153 * (mo > 2 ? mo - 3 : mo + 9) + 2) / 5 + dd - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
  };
  const int64_t days = days_from_civil(y, m, d) - days_from_civil(1, 1, 1);
  // The seconds of one day fit an int, but their ticks do not, so the factor is 64 bits wide.
  return days * DateSerial::kTicksPerDay + ((hh * 60 + mm) * 60 + ss) * int64_t{10000000};
}

// Pins how neighbouring cells become records. Adjacent numbers that an RK can hold share one
// MulRk, here 24 payload bytes: row 2, first column 2, three cells of 6 (XF and RK value), last
// column 2.
TEST(XlsRowWriter, CellRecordsOfARow) {
  XlsWorkbookWriter wb(std::make_shared<SinkStream>(true), true);
  auto& s = wb.AddSheet("S");
  auto& r = s.StartRow();
  r.Write(1.0);
  r.Write(2.0);
  r.Write(3.0);
  r.Close();
  // One MulRk of three cells.
  EXPECT_EQ(CellBytes(s), (B{0xBD, 0, 24, 0, 0, 0, 0, 0, 16, 0, 0, 0, 0xF0, 0x3F, 16, 0, 0, 0, 0, 0x40, 16, 0, 0,
                             0, 0x08, 0x40, 2, 0}));
  const size_t first = CellBytes(s).size();
  // In this row no two RK numbers touch: a text parts the first two and a skipped column the next,
  // so each gets a record of its own. 3.14159 does not fit an RK and becomes a full Number.
  auto& r2 = s.StartRow();
  r2.Write(1.0);
  r2.Write("x");
  r2.Write(2.0);
  r2.Skip(1);
  r2.Write(1.5);
  r2.Write(3.14159);
  r2.Close();
  const B all = CellBytes(s);
  B rest(all.begin() + static_cast<std::ptrdiff_t>(first), all.end());
  const B pi = [] {
    B b(8);
    const double v = 3.14159;
    // Takes the double's bytes as the host stores them, which matches the record only on a
    // little-endian machine.
    std::memcpy(b.data(), &v, 8);
    return b;
  }();
  // The row field is now 1. Columns run 0, 1, 2, 4, 5, so the skipped column 3 shows only as a
  // jump in the column field.
  B want = {0x7E, 0x02, 10, 0, 1, 0, 0, 0, 16, 0, 0, 0, 0xF0, 0x3F,       // RK 1
            0x04, 0x02, 10, 0, 1, 0, 1, 0, 16, 0, 1, 0, 0, 'x',           // Label
            0x7E, 0x02, 10, 0, 1, 0, 2, 0, 16, 0, 0, 0, 0, 0x40,          // RK 2
            0x7E, 0x02, 10, 0, 1, 0, 4, 0, 16, 0, 0, 0, 0xF8, 0x3F,       // RK 1.5 after the gap
            0x03, 0x02, 14, 0, 1, 0, 5, 0, 16, 0};                        // Number
  want.insert(want.end(), pi.begin(), pi.end());
  EXPECT_EQ(rest, want);
  // A row with nothing written gets one Blank at column 0, XF 16.
  const size_t before = CellBytes(s).size();
  auto& r3 = s.StartRow(0);
  // Absent text and skips move the column but leave no record, so the row reaches Close with no
  // cell of its own.
  r3.WriteAbsentText();
  r3.Skip(3);
  r3.Close();
  const B all3 = CellBytes(s);
  B blank(all3.begin() + static_cast<std::ptrdiff_t>(before), all3.end());
  EXPECT_EQ(blank, (B{0x01, 0x02, 6, 0, 2, 0, 0, 0, 16, 0}));
  s.End();
  wb.Close();
}

// Pins how a cell's XF is chosen. 16 is the plain default, 17 the default for dates, and
// registered styles follow from 18 in order of registration, so two is 18 and three is 19.
TEST(XlsRowWriter, StylesAndXfIndexes) {
  XlsWorkbookWriter wb(std::make_shared<SinkStream>(true), true);
  const int32_t two = wb.RegisterStyle({std::string("0.00"), false, false});
  const int32_t three = wb.RegisterStyle({std::string("hh:mm"), false, false});
  auto& s = wb.AddSheet("S");
  s.SetColumnStyle(3, two);
  // Columns run from 0 to 255, so 256 is the first one out of range. The next line uses a style
  // number that was never registered.
  EXPECT_THROW(s.SetColumnStyle(256, two), ArgumentOutOfRangeError);
  EXPECT_THROW(s.SetColumnStyle(0, 9), ArgumentOutOfRangeError);
  auto& r = s.StartRow();
  // Column styles are fixed once the sheet has a row. Set them between AddSheet and the first
  // StartRow.
  EXPECT_THROW(s.SetColumnStyle(1, two), InvalidOperationError);
  r.Write(DateTimeValue{Ticks(2024, 1, 1)});    // XF 17 unstyled
  // An unstyled time span stays a plain number with XF 16, unlike the date before it. It shows as
  // a time only where a style gives it a time format.
  r.Write(TimeSpanValue{DateSerial::kTicksPerDay / 2});  // 0.5, XF 16
  r.Skip(1);
  r.Write(true);  // column 3: XF 18
  r.Close();
  // The row's style takes the place of the date default, so the same date that had XF 17 above now
  // has XF 19.
  auto& r2 = s.StartRow(three);
  r2.Write(DateTimeValue{Ticks(2024, 1, 1)});  // XF 19
  r2.Close();
  const B cells = CellBytes(s);
  const auto c = s.Content();
  ASSERT_EQ(c.ColInfo.size(), 16u);
  // One ColInfo record of 4 + 12 bytes covering columns 3 to 3 with XF 18, the style set before
  // the rows.
  EXPECT_EQ(B(c.ColInfo.begin(), c.ColInfo.end()), (B{0x7D, 0, 12, 0, 3, 0, 3, 0, 0x6E, 0x08, 18, 0, 0, 0, 0, 0}));
  // MulRk of the date (serial 45292) and 0.5, then the BoolErr.
  EXPECT_EQ(xls_test::U16(&cells[0]), 0x00BD);
  // Offsets in the MulRk: header 4, row 2 and first column 2 put the first XF at 8 and its value
  // at 10. The second XF is at 14 and its value at 16, and the last column at 20 ends the record
  // at 22.
  EXPECT_EQ(xls_test::U16(&cells[8]), 17u);
  EXPECT_EQ(xls_test::U16(&cells[14]), 16u);
  // An RK keeps the upper half of the double, and 0.5 is 0x3FE0000000000000.
  EXPECT_EQ(xls_test::U32(&cells[16]), 0x3FE00000u);
  EXPECT_EQ(xls_test::U16(&cells[22 + 4 + 4]), 18u);  // BoolErr ixfe
  // The BoolErr takes 4 + 8 bytes from 22, so the second row's RK starts at 34 and has its XF 8
  // bytes in.
  EXPECT_EQ(xls_test::U16(&cells[34 + 8]), 19u);
  s.End();
  wb.Close();
}

// A refused value must leave the row as it was, with the same column and no partial record, so
// that the caller can go on writing to it.
TEST(XlsRowWriter, RefusedCellsChangeNothing) {
  XlsWorkbookWriter wb(std::make_shared<SinkStream>(true), true);
  auto& s = wb.AddSheet("S");
  auto& r = s.StartRow();
  EXPECT_THROW(r.Write(std::numeric_limits<double>::infinity()), ArgumentError);
  EXPECT_THROW(r.Write(DateTimeValue{Ticks(1899, 1, 1)}), ArgumentOutOfRangeError);
  // One character more than the 32,767 a cell can hold.
  EXPECT_THROW(r.Write(std::string(32768, 'a')), ArgumentError);
  EXPECT_THROW(r.Skip(-1), ArgumentOutOfRangeError);
  EXPECT_EQ(r.Column(), 0);
  EXPECT_TRUE(CellBytes(s).empty());
  // Moves to column 255, the last one. The write there succeeds and leaves the column at 256,
  // where a further value is refused.
  r.Skip(255);
  r.Write(int64_t{7});
  EXPECT_EQ(r.Column(), 256);
  try {
    r.Write(int64_t{8});
    FAIL();
  } catch (const InvalidOperationError& e) {
    EXPECT_STREQ(e.what(), "BIFF8 worksheets are limited to 256 columns.");
  }
  EXPECT_THROW(r.WriteEmpty(), InvalidOperationError);
  // Absent text writes no record, so it may pass the limit, and the column still counts on to 257.
  r.WriteAbsentText();  // never fails
  EXPECT_EQ(r.Column(), 257);
  r.Close();
  EXPECT_THROW(r.Write(1.0), ObjectDisposedError);
  s.End();
  wb.Close();
}

// A large skip count must not wrap the column past the limit check.
TEST(XlsRowWriter, LargeSkipIsRefusedWithoutWrapping) {
  XlsWorkbookWriter wb(std::make_shared<SinkStream>(true), true);
  auto& s = wb.AddSheet("S");
  auto& r = s.StartRow();
  r.Write(1.0);
  // From column 1 a 32-bit sum would wrap to -2147483648, which a plain check against 256 would
  // let through.
  EXPECT_THROW(r.Skip(std::numeric_limits<int32_t>::max()), InvalidOperationError);
  EXPECT_THROW(r.Skip(256), InvalidOperationError);
  EXPECT_EQ(r.Column(), 1);
  // 1 + 255 = 256 is allowed: a skip may end just past the last column, and only a value written
  // there is refused.
  r.Skip(255);
  EXPECT_EQ(r.Column(), 256);
  EXPECT_THROW(r.Write(2.0), InvalidOperationError);
  r.Close();
  s.End();
  wb.Close();
}

// Rows are laid out in blocks of 32, each made of its Row records, its cells and a DBCell. The
// cell bytes stay in the caller's buffer, and the segments tell WriteTo when to take from it and
// when from the layout's own bytes.
TEST(XlsSheetLayout, BlocksIndexAndDbCells) {
  // 33 rows: two blocks, the second of one row.
  BiffBuffer cells;
  std::vector<XlsRowExtent> ext;
  for (int i = 0; i < 33; ++i) {
    // The extent records where the row's cells begin, so it has to be taken before the Blank is
    // written. Each Blank is 10 bytes, so row 32 starts at 320.
    ext.push_back({cells.Length(), 0, 1});
    Biff8Records::WriteBlank(cells, i, 0, 16);
  }
  XlsSheetContent c{cells.WrittenSpan(), ext, {}, 32, 0};
  XlsSheetLayout layout(c, true);
  const auto& seg = layout.Segments();
  // A head, three segments for each of the two blocks, and a tail: 1 + 2 * 3 + 1 = 8.
  ASSERT_EQ(seg.size(), 8u);
  // The first block's 32 Row records of 20 bytes each make 640, right after the head in the
  // layout's own bytes.
  EXPECT_EQ(seg[1], (XlsSheetLayout::Segment{false, seg[0].Length, 640}));
  EXPECT_EQ(seg[2], (XlsSheetLayout::Segment{true, 0, 320}));
  EXPECT_EQ(seg[5], (XlsSheetLayout::Segment{true, 320, 10}));
  EXPECT_EQ(seg[2].ToString(), "Segment { Cells = True, Start = 0, Length = 320 }");
  // The Index holds positions counted from the start of the stream, so the layout must learn where
  // the sheet will stand before it is written.
  layout.Relocate(1000);
  MemoryStream out;
  layout.WriteTo(out);
  B sheet = out.TakeBytes();
  ASSERT_EQ(static_cast<int64_t>(sheet.size()), layout.TotalSize());
  // Put the sheet behind 1,000 bytes of a fake globals whose one BoundSheet
  // points at it, and let the checker walk it.
  B stream(1000, 0);
  // The bytes 0xE8, 0x03 are 1000, the stream position at which the sheet's BOF will stand.
  const B bound = {0x85, 0, 8, 0, 0xE8, 0x03, 0, 0, 0, 0, 0, 0};
  std::copy(bound.begin(), bound.end(), stream.begin());
  const B eof = {0x0A, 0, 0, 0};
  B filler = {0x3C, 0, 0, 0};  // an empty record to pad to offset 1000
  size_t at = bound.size();
  while (at + 4 + 4 < 1000) {
    // Leaves room for this record's own header and the closing EOF, 4 bytes each. From 12 the
    // length is 1000 - 12 - 8 = 980, which brings the position to 996, and the EOF fills 996 to
    // 999.
    const size_t len = std::min<size_t>(1000 - at - 8, 8000);
    stream[at] = 0x12;
    stream[at + 2] = static_cast<uint8_t>(len);
    stream[at + 3] = static_cast<uint8_t>(len >> 8);
    at += 4 + len;
  }
  std::copy(eof.begin(), eof.end(), stream.begin() + static_cast<std::ptrdiff_t>(at));
  stream.insert(stream.end(), sheet.begin(), sheet.end());
  EXPECT_EQ(CheckWorkbookStream(stream), "");
  (void)filler;
  // The second DBCell: W = 20 + 10, first rgdb 0.
  const size_t db2 = 1000 + static_cast<size_t>(layout.TotalSize()) - 26 - 10;
  EXPECT_EQ(U16(&stream[db2]), 0x00D7u);
  EXPECT_EQ(U32(&stream[db2 + 4]), 30u);
  EXPECT_EQ(U16(&stream[db2 + 8]), 0u);
  layout.Dispose();
}

// The two extremes of a layout: a sheet without rows, which has just a head and a tail, and a row
// whose cells overflow the 16-bit offsets of a DBCell.
TEST(XlsSheetLayout, EmptySheetAndLongRows) {
  XlsSheetContent empty;
  XlsSheetLayout a(empty, false);
  ASSERT_EQ(a.Segments().size(), 2u);
  const auto own = a.OwnBytes();
  // BOF 20, Index 4 + 16, settings, DefColWidth 6, Dimensions 18, Window2, EOF.
  EXPECT_EQ(U16(&own[20]), 0x020Bu);
  // With no rows there are no DBCell positions, so the Index keeps only its 16 fixed bytes. The
  // field 8 bytes into it, one past the last row, is 0.
  EXPECT_EQ(U16(&own[22]), 16u);
  EXPECT_EQ(U32(&own[20 + 4 + 8]), 0u);
  EXPECT_EQ(own.size() - 26, a.Segments()[1].Start + 0u);
  // A row of more than 65,535 cell bytes: the next row's rgdb is 0xFFFF.
  BiffBuffer cells;
  std::vector<XlsRowExtent> ext;
  ext.push_back({0, 0, 1});
  // U+0100 does not fit 8 bits, so each Label takes 4 + 6 + 3 + 510 = 523 bytes, and 130 of them
  // make 67,990, more than 16 bits can hold.
  const std::u16string t(255, u'\u0100');
  for (int i = 0; i < 130; ++i) Biff8Records::WriteLabel(cells, 0, 0, 16, t);
  ext.push_back({cells.Length(), 0, 1});
  Biff8Records::WriteBlank(cells, 1, 0, 16);
  XlsSheetLayout b({cells.WrittenSpan(), ext, {}, 1, 0}, true);
  const auto bytes = b.OwnBytes();
  // Own bytes leave out the cells, so the DBCell stands right before the 26-byte tail. With two
  // rows it is 4 + 4 + 2 * 2 = 12 bytes.
  const size_t db = bytes.size() - 26 - 12;
  EXPECT_EQ(U16(&bytes[db]), 0x00D7u);
  // The first offset runs from the end of the first Row record to the first cell, which is the 20
  // bytes of the second Row record.
  EXPECT_EQ(U16(&bytes[db + 8]), 20u);
  EXPECT_EQ(U16(&bytes[db + 10]), 0xFFFFu);
  a.Dispose();
  b.Dispose();
}

// Collects type and payload up to and including the first EOF, where the globals end and the
// sheets begin. Payloads are copied, so the result does not point into the stream.
std::vector<std::pair<uint16_t, B>> GlobalsRecords(const Bytes& stream) {
  std::string e;
  std::vector<std::pair<uint16_t, B>> out;
  for (const Rec& r : Records(stream, &e)) {
    out.push_back({r.type, B(r.payload, r.payload + r.length)});
    if (r.type == 0x000A) break;
  }
  return out;
}

// Pins the full order of the globals records. Two styles that share a number format need two XFs
// but only one Format record.
TEST(XlsWorkbookWriter, GlobalsOfA1904WorkbookWithOneCustomFormat) {
  const Bytes file = WriteXls({true}, [](XlsWorkbookWriter& wb) {
    const int32_t a = wb.RegisterStyle({std::string("0.000"), false, false});
    const int32_t b = wb.RegisterStyle({std::string("0.000"), true, false});
    auto& s = wb.AddSheet("Données");
    auto& r = s.StartRow(a);
    r.Write(1.0);
    r.Close();
    auto& r2 = s.StartRow(b);
    r2.Write(1.0);
    r2.Close();
    s.End();
  });
  const Bytes stream = WorkbookStream(file);
  EXPECT_EQ(CheckWorkbookStream(stream), "");
  const auto g = GlobalsRecords(stream);
  std::vector<uint16_t> types;
  for (const auto& [t, p] : g) types.push_back(t);
  // The order matters to the checks below, which index into it: Date1904 is entry 17, the single
  // Format entry 25, and the XFs start at 26.
  std::vector<uint16_t> want = {0x0809, 0x00E1, 0x00C1, 0x00E2, 0x005C, 0x0042, 0x0161, 0x013D, 0x009C,
                                0x0019, 0x0012, 0x0013, 0x01AF, 0x01BC, 0x003D, 0x0040, 0x008D, 0x0022,
                                0x000E, 0x01B7, 0x00DA, 0x0031, 0x0031, 0x0031, 0x0031, 0x041E};
  // 16 XFs come before the first one cells use, then the General default, the date default and the
  // two registered styles.
  for (int i = 0; i < 16 + 4; ++i) want.push_back(0x00E0);
  want.insert(want.end(), {0x0293, 0x0085, 0x000A});
  EXPECT_EQ(types, want);
  EXPECT_EQ(g[17].second, (B{1, 0}));  // Date1904
  // 164 is the first number for custom formats. A 16-bit length and an 8-bit text flag follow.
  EXPECT_EQ(g[25].second, (B{164, 0, 5, 0, 0, '0', '.', '0', '0', '0'}));
  EXPECT_EQ(U16(&g[26 + 16].second[2]), 0u);   // XF 16 General
  EXPECT_EQ(U16(&g[26 + 17].second[2]), 14u);  // XF 17 the date format
  EXPECT_EQ(U16(&g[26 + 18].second[2]), 164u);
  EXPECT_EQ(U16(&g[26 + 19].second[2]), 164u);
  // BoundSheet8: 8-bit name (é compresses), lbPlyPos at the globals' end.
  const B& bound = g[g.size() - 2].second;
  // The sheet's BOF directly follows the globals, so its position equals the sum of their records,
  // each a 4-byte header and its payload.
  EXPECT_EQ(U32(bound.data()), static_cast<uint32_t>(stream.size() > 0 ? [&] {
              uint32_t end = 0;
              for (const auto& [t, p] : g) end += 4 + static_cast<uint32_t>(p.size());
              return end;
            }()
                                                                        : 0));
  // Seven characters, not the eight bytes of the UTF-8 name. The 0 says one byte per character.
  EXPECT_EQ(B(bound.begin() + 6, bound.end()), (B{7, 0, 'D', 'o', 'n', 'n', 0xE9, 'e', 's'}));
  bool d1904 = false;
  const auto back = ReadBack(file, &d1904);
  EXPECT_TRUE(d1904);
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].name, "Données");
}

// Every value kind, text lengths at the Label/LabelSst edge and the limit,
// 8-bit and UTF-16 texts, empty rows and both date systems, read back by
// our reader.
TEST(XlsWorkbookWriter, ReadBackOfEveryValueKind) {
  for (bool d1904 : {false, true}) {
    SCOPED_TRACE(d1904);
    const std::string t255(255, 'a');
    const std::string t256(256, 'b');
    std::string t32767;
    // The repeating alphabet would reveal a piece lost, doubled or shifted where the text runs
    // over into Continue records.
    for (int i = 0; i < 32767; ++i) t32767 += static_cast<char>('a' + i % 26);
    const Bytes file = WriteXls({d1904}, [&](XlsWorkbookWriter& wb) {
      auto& s = wb.AddSheet("Kinds");
      auto& r = s.StartRow();
      r.Write(int64_t{42});
      r.Write(-2.5);
      r.Write(3.14159);
      r.Write(true);
      r.Write(false);
      // U+0085 is byte 0x85 in an 8-bit text. A reader taking it for Windows-1252 would return an
      // ellipsis.
      r.Write("x\u0085y");
      r.Write("\u00E9t\u00E9");
      r.Write(DateTimeValue{Ticks(2024, 2, 29, 12, 30)});
      // A DateValue counts whole days from 0001-01-01, hence the division.
      r.Write(DateValue{static_cast<int32_t>(Ticks(2000, 1, 1) / DateSerial::kTicksPerDay)});
      r.Close();
      s.StartRow().Close();  // empty row
      auto& r3 = s.StartRow();
      r3.Write(t255);
      r3.Write(t256);
      r3.Write(t32767);
      // The same long text a second time, so that a repeated shared string is read back as well.
      r3.Write(t256);
      r3.Close();
      s.End();
    });
    EXPECT_EQ(CheckWorkbookStream(WorkbookStream(file)), "");
    // Starts as the wrong answer, so the check below fails if ReadBack leaves it unset.
    bool date1904 = !d1904;
    const auto back = ReadBack(file, &date1904);
    EXPECT_EQ(date1904, d1904);
    ASSERT_EQ(back.size(), 1u);
    ASSERT_EQ(back[0].rows.size(), 3u);
    const auto& row = back[0].rows[0];
    ASSERT_EQ(row.size(), 9u);
    EXPECT_EQ(row[0], "n:42");
    EXPECT_EQ(row[1], "n:-2.5");
    EXPECT_EQ(row[2], "n:3.14159");
    // For booleans and dates only the kind is compared, as their text form is not the matter here.
    EXPECT_EQ(row[3].substr(0, 2), "b:");
    EXPECT_EQ(row[5], "s:x\u0085y");
    EXPECT_EQ(row[6], "s:\u00E9t\u00E9");
    EXPECT_EQ(row[7].substr(0, 2), "d:");
    EXPECT_EQ(row[8].substr(0, 2), "d:");
    EXPECT_TRUE(back[0].rows[1].empty());  // the Blank of an empty row reads as no cell
    EXPECT_EQ(back[0].rows[2], (std::vector<std::string>{"s:" + t255, "s:" + t256, "s:" + t32767, "s:" + t256}));
  }
}

// One row more than a sheet's 65,536 makes the writer open a second sheet behind the same sheet
// object, so the caller's loop does not change.
TEST(XlsWorkbookWriter, ContinuationSheetsKeepTheBaseColumnStyles) {
  const Bytes file = WriteXls({}, [](XlsWorkbookWriter& wb) {
    const int32_t time = wb.RegisterStyle({std::string("hh:mm:ss"), false, false});
    auto& s = wb.AddSheet("Data");
    s.SetColumnStyle(1, time);
    for (int i = 0; i < 65537; ++i) {
      auto& r = s.StartRow();
      r.Write(int64_t{i});
      // A quarter day is the bare number 0.25, and it reads back as a date only through the
      // column's time format. That makes it a probe for whether the continuation has the column
      // style.
      r.Write(TimeSpanValue{DateSerial::kTicksPerDay / 4});
      r.Close();
    }
    s.End();
    wb.AddSheet("Other").End();
  });
  const Bytes stream = WorkbookStream(file);
  EXPECT_EQ(CheckWorkbookStream(stream), "");
  const auto back = ReadBack(file);
  ASSERT_EQ(back.size(), 3u);
  EXPECT_EQ(back[0].name, "Data");
  EXPECT_EQ(back[1].name, "Data (2)");
  // The continuation comes right after its base, ahead of sheets added later.
  EXPECT_EQ(back[2].name, "Other");
  EXPECT_EQ(back[0].rows.size(), 65536u);
  ASSERT_EQ(back[1].rows.size(), 1u);
  EXPECT_EQ(back[0].rows[65535][1].substr(0, 2), "d:");
  EXPECT_EQ(back[1].rows[0][0], "n:65536");
  EXPECT_EQ(back[1].rows[0][1].substr(0, 2), "d:") << "the continuation lost the column's time format";
}

// A name has at most 31 UTF-16 units, and the suffix must fit within them. " (2)" takes 4, so 27
// remain for the base name.
TEST(XlsSheetWriter, ContinuationNames) {
  EXPECT_EQ(XlsSheetWriter::ContinuationName("Data", 2), "Data (2)");
  const std::string b31(31, 'n');
  EXPECT_EQ(XlsSheetWriter::ContinuationName(b31, 2), std::string(27, 'n') + " (2)");
  // 26 units and a surrogate pair: the pair would be cut in half, so it goes.
  const std::string pair = std::string(26, 'a') + "\xF0\x9F\x98\x80";
  EXPECT_EQ(XlsSheetWriter::ContinuationName(pair, 2), std::string(26, 'a') + " (2)");
  // 25 units and a pair are exactly 27, so here the pair stays.
  EXPECT_EQ(XlsSheetWriter::ContinuationName(std::string(25, 'a') + "\xF0\x9F\x98\x80", 2),
            std::string(25, 'a') + "\xF0\x9F\x98\x80 (2)");
  // A later sheet cannot take a continuation's name.
  XlsWorkbookWriter wb(std::make_shared<SinkStream>(true), true);
  auto& s = wb.AddSheet("Data");
  for (int i = 0; i < 65537; ++i) s.StartRow().Close();
  auto& r = s.StartRow();
  // Ending a sheet while a row is open is refused but does no damage: after the row is closed, End
  // succeeds.
  EXPECT_THROW(s.End(), InvalidOperationError);
  r.Close();
  s.End();
  // Names are compared without regard to case, so this collides with the "Data (2)" that the rows
  // above created.
  EXPECT_THROW(wb.AddSheet("data (2)"), InvalidOperationError);
  wb.Close();
}

// The limit is checked in AddSheet, not at the end, and the refusal leaves the workbook usable:
// Close still writes a valid file with the 4,112 sheets.
TEST(XlsWorkbookWriter, TheSheetPastTheLimitIsRefusedWhenAdded) {
  auto sink = std::make_shared<SinkStream>(true);
  XlsWorkbookWriter wb(sink, true);
  for (int i = 0; i < XlsWorkbookWriter::kMaxSheets; ++i) wb.AddSheet(SheetName(i)).End();
  try {
    wb.AddSheet("One too many");
    FAIL();
  } catch (const ExcelLimitExceededException& e) {
    EXPECT_EQ(e.LimitName(), "Sheets");
    EXPECT_EQ(e.Limit(), 4112);
  }
  wb.Close();
  const Bytes stream = WorkbookStream(sink->bytes);
  EXPECT_EQ(CheckWorkbookStream(stream), "");
}

// Continuations count towards the limit too. "Last" is sheet 4,112 and its 65,536 rows fill it, so
// the next row would need one sheet too many. No row was opened, so End still works.
TEST(XlsWorkbookWriter, AContinuationPastTheSheetLimitIsRefused) {
  XlsWorkbookWriter wb(std::make_shared<SinkStream>(true), true);
  for (int i = 0; i < XlsWorkbookWriter::kMaxSheets - 1; ++i) wb.AddSheet(SheetName(i)).End();
  auto& s = wb.AddSheet("Last");
  for (int i = 0; i < 65536; ++i) s.StartRow().Close();
  EXPECT_THROW(s.StartRow(), ExcelLimitExceededException);
  s.End();
  wb.Close();
}

TEST(XlsWorkbookWriter, AStreamPastTheCapIsRefusedBeforeAnyByte) {
  // The buffer pool is shared, so the test compares with the amount outstanding at the start
  // rather than with zero.
  const int64_t outstanding = BiffBuffer::Pool().OutstandingBytes();
  auto sink = std::make_shared<SinkStream>(true);
  {
    XlsWorkbookWriter wb(sink, false);
    // A low cap reaches the overflow path cheaply: 2,000 Number records of 18 bytes are 36,000
    // bytes of cells alone.
    wb.SetMaxStreamSizeForTesting(20000);
    auto& s = wb.AddSheet("S");
    for (int i = 0; i < 2000; ++i) {
      auto& r = s.StartRow();
      r.Write(3.14159);
      r.Close();
    }
    s.End();
    EXPECT_THROW(wb.End(), ArithmeticOverflowError);
    EXPECT_TRUE(wb.Failed());
    // Checked while the writer still exists, so it is the failed End that gave the buffers back,
    // not the destructor.
    EXPECT_EQ(BiffBuffer::Pool().OutstandingBytes(), outstanding);
    EXPECT_NO_THROW(wb.Close());
  }
  EXPECT_TRUE(sink->bytes.empty());
  // Passing false hands the sink to the writer, which must dispose it exactly once over the failed
  // End, Close and the destructor.
  EXPECT_EQ(sink->disposals, 1);
}

// The same refusal on a real workbook past 2 GiB (continuation sheets of
// numbers no RK holds), where 32-bit sums would wrap into a wrong container.
// It needs about 2.5 GB of memory and some seconds, so it runs only when
// TABULO_SLOW_TESTS is set.
TEST(XlsWorkbookWriter, AWorkbookPastTwoGibIsRefusedBeforeAnyByte) {
  if (std::getenv("TABULO_SLOW_TESTS") == nullptr) GTEST_SKIP() << "set TABULO_SLOW_TESTS to run";
  const int64_t outstanding = BiffBuffer::Pool().OutstandingBytes();
  auto sink = std::make_shared<SinkStream>(true);
  {
    XlsWorkbookWriter wb(sink, false);
    auto& s = wb.AddSheet("S");
    // 250 Number records of 18 bytes a row: 500,000 rows make about 2.25 GB.
    for (int i = 0; i < 500000; ++i) {
      auto& r = s.StartRow();
      for (int c = 0; c < 250; ++c) r.Write(static_cast<double>(c) + 0.123456789);
      r.Close();
    }
    s.End();
    // 500,000 / 65,536 is about 7.6, so the rows spread over 8 sheets.
    EXPECT_EQ(wb.StartedSheets(), 8);
    EXPECT_THROW(wb.End(), ArithmeticOverflowError);
    EXPECT_TRUE(wb.Failed());
    EXPECT_EQ(BiffBuffer::Pool().OutstandingBytes(), outstanding);
    EXPECT_NO_THROW(wb.Close());
  }
  EXPECT_TRUE(sink->bytes.empty());
  EXPECT_EQ(sink->disposals, 1);
}

// Moves the sink's failure through six positions. At each one End must throw, return its buffers,
// leave Close free of errors and dispose the sink once.
TEST(XlsWorkbookWriter, ASinkFailingMidBody) {
  for (int n = 1; n <= 6; ++n) {
    SCOPED_TRACE(n);
    const int64_t outstanding = BiffBuffer::Pool().OutstandingBytes();
    auto sink = std::make_shared<SinkStream>(true);
    sink->fail_at = n;
    XlsWorkbookWriter wb(sink, false);
    for (int k = 0; k < 2; ++k) {
      auto& s = wb.AddSheet(SheetName(k));
      for (int i = 0; i < 100; ++i) {
        auto& r = s.StartRow();
        r.Write(static_cast<double>(i) + 0.123456789);
        // Past 255 characters the text goes to the shared string table, so the failing workbook
        // has one besides its cells.
        r.Write(std::string(300, 'a'));
        r.Close();
      }
      s.End();
    }
    EXPECT_THROW(wb.End(), IoError);
    EXPECT_EQ(BiffBuffer::Pool().OutstandingBytes(), outstanding);
    EXPECT_NO_THROW(wb.Close());
    EXPECT_EQ(sink->disposals, 1);
  }
}

// Close without a sheet quietly writes nothing, while End without a sheet is an error. That error
// finishes the writer, so later calls get ObjectDisposedError.
TEST(XlsWorkbookWriter, OrderRulesAndEmptyWorkbooks) {
  {
    auto sink = std::make_shared<SinkStream>(true);
    XlsWorkbookWriter wb(sink, false);
    wb.Close();
    EXPECT_TRUE(sink->bytes.empty());
    EXPECT_EQ(sink->disposals, 1);
  }
  {
    auto sink = std::make_shared<SinkStream>(true);
    XlsWorkbookWriter wb(sink, false);
    try {
      wb.End();
      FAIL();
    } catch (const InvalidOperationError& e) {
      EXPECT_STREQ(e.what(), "A workbook must contain at least one sheet.");
    }
    EXPECT_THROW(wb.End(), ObjectDisposedError);
    EXPECT_THROW(wb.AddSheet("S"), ObjectDisposedError);
    wb.Close();
    EXPECT_TRUE(sink->bytes.empty());
  }
  XlsWorkbookWriter wb(std::make_shared<SinkStream>(true), true);
  wb.AddSheet("Sheet1");
  try {
    wb.AddSheet("Sheet2");
    FAIL();
  } catch (const InvalidOperationError& e) {
    EXPECT_STREQ(e.what(), "The previous XlsSheetWriter must be ended before adding a new sheet.");
  }
  EXPECT_EQ(XlsWriterOptions{}.ToString(), "XlsWriterOptions { Date1904 = False }");
  wb.Close();
}

// The stream is filled up to whole 512-byte sectors. Below 4,096 bytes a compound file would keep
// it in the mini stream instead.
TEST(XlsWorkbookWriter, ContainerHoldsOnePaddedWorkbookStream) {
  const Bytes file = WriteXls({}, [](XlsWorkbookWriter& wb) {
    auto& s = wb.AddSheet("S");
    for (int i = 0; i < 500; ++i) {
      auto& r = s.StartRow();
      r.Write(static_cast<double>(i) / 7.0);
      r.Close();
    }
    s.End();
  });
  auto container = CfbContainer::Open(std::make_shared<MemoryStream>(file), true, TabuloOptions::Default());
  DirectoryEntry e;
  ASSERT_TRUE(container->TryFindEntry("Workbook", e));
  EXPECT_EQ(e.Size % 512, 0);
  EXPECT_GE(e.Size, 4096);
}

// Independent readers, each when installed (python3-xlrd; node with the npm
// `xlsx` package), read values, date cells (on the continuation too, through
// the column style it copies from its base) and the sheet order. Both print
// one line form, so one expectation holds them.
TEST(XlsWorkbookWriter, PeersReadWhatWasWritten) {
  const std::string dir = TABULO_TEST_DATA_DIR "/../core/writer/xls/";
  const char* node_path = std::getenv("NODE_PATH");
  const std::string npm = std::string("NODE_PATH='") +
                          (node_path != nullptr && *node_path != 0 ? node_path : "/work/npm-peers/node_modules") +
                          "' node " + dir + "npm_xls_readback.js";
  struct Reader {
    const char* name;
    std::string probe;
    std::string command;
  };
  const Reader readers[] = {
      {"xlrd", "/usr/bin/python3 -c 'import xlrd'", "/usr/bin/python3 " + dir + "xlrd_readback.py"},
      {"npm xlsx", npm.substr(0, npm.find(" node ")) + " node -e 'require(\"xlsx\")'", npm},
  };
  int ran = 0;
  for (const Reader& reader : readers) {
    SCOPED_TRACE(reader.name);
    // A failing probe means the reader is not installed. It is passed over, and the test counts as
    // skipped only if neither reader ran.
    if (std::system((reader.probe + " >/dev/null 2>&1").c_str()) != 0) continue;
    ++ran;
    for (bool d1904 : {false, true}) {
      SCOPED_TRACE(d1904);
      // The 1900 workbook goes on into a continuation; xlrd is slow, so the
      // 1904 one stays small.
      const int rows = d1904 ? 2 : 65537;
      const Bytes file = WriteXls({d1904}, [&](XlsWorkbookWriter& wb) {
        const int32_t time = wb.RegisterStyle({std::string("hh:mm:ss"), false, false});
        auto& s = wb.AddSheet("Data");
        s.SetColumnStyle(2, time);
        for (int i = 0; i < rows; ++i) {
          auto& r = s.StartRow();
          // Only the first row and the last two carry cells. With 65,537 rows these are 0, 65535
          // and 65536: both ends of the base sheet and the first row of the continuation.
          if (i == 0 || i >= rows - 2) {
            r.Write(int64_t{i});
            r.Write("t\u00E9xt\u0085");
            r.Write(TimeSpanValue{DateSerial::kTicksPerDay / 2});
            r.Write(DateTimeValue{Ticks(2024, 3, 1, 6)});
            r.Write(true);
            r.Write(std::string(300, 'L'));
            r.WriteEmpty();
            r.Write(-0.1);
            r.Write(std::string(255, 'K'));
            r.Write(std::string(256, 'N'));
            r.Write(std::string(32767, 'M'));
          }
          r.Close();
        }
        s.End();
      });
      const std::string path = zip_test::TempPath("tabulo-xls") + ".xls";
      {
        // The inner scope closes the file, so its bytes are on disk before the reader starts.
        std::ofstream f(path, std::ios::binary);
        f.write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
      }
      const std::string out_path = path + ".txt";
      const std::string cmd = reader.command + " '" + path + "' > '" + out_path + "'";
      ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
      std::ifstream in(out_path);
      const std::string got((std::istreambuf_iterator<char>(in)), {});
      std::filesystem::remove(path);
      std::filesystem::remove(out_path);
      // The expected line in the form the scripts print. The empty cell does not appear in it, and
      // %d is a marker that the lambda below replaces, not a printf format.
      const std::string row = "|number:%d|text:'t\\xe9xt\\x85'|date:0.5|date:2024-03-01T06:00:00|bool:1|text:300L" +
                              std::string("|number:-0.1|text:'") + std::string(255, 'K') +
                              "'|text:256N|text:32767M\n";
      // Takes the row within the sheet and the number written apart, because they differ on the
      // continuation, where row 0 holds 65536.
      auto line = [&](const char* sheet, int r, int v) {
        std::string s = row;
        s.replace(s.find("%d"), 2, std::to_string(v) + ".0");
        return std::string(sheet) + "|" + std::to_string(r) + s;
      };
      const std::string expected =
          d1904 ? std::string("datemode|1\nsheets|Data\n") + line("Data", 0, 0) + line("Data", 1, 1) + "rows|Data|2\n"
                : std::string("datemode|0\nsheets|Data|Data (2)\n") + line("Data", 0, 0) +
                      line("Data", 65535, 65535) + line("Data (2)", 0, 65536) + "rows|Data|65536\nrows|Data (2)|1\n";
      EXPECT_EQ(got, expected);
    }
  }
  if (ran == 0) GTEST_SKIP() << "neither xlrd nor node with the npm xlsx package is installed";
}

// A text given as runs of one code point, written as UTF-8 and compared in
// the run form that xlrd_text_runs.py prints.
struct CharRun {
  char32_t code;
  int count;
};

// Encodes each code point once, in one to four bytes, and appends it count times. U+00E9 becomes
// C3 A9 and U+1F600 becomes F0 9F 98 80.
std::string Utf8Of(const std::vector<CharRun>& runs) {
  std::string out;
  for (const CharRun& r : runs) {
    char b[4];
    size_t n = 0;
    const char32_t c = r.code;
    if (c < 0x80) {
      b[n++] = static_cast<char>(c);
    } else if (c < 0x800) {
      b[n++] = static_cast<char>(0xC0 | (c >> 6));
      b[n++] = static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      b[n++] = static_cast<char>(0xE0 | (c >> 12));
      b[n++] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      b[n++] = static_cast<char>(0x80 | (c & 0x3F));
    } else {
      b[n++] = static_cast<char>(0xF0 | (c >> 18));
      b[n++] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      b[n++] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      b[n++] = static_cast<char>(0x80 | (c & 0x3F));
    }
    for (int i = 0; i < r.count; ++i) out.append(b, n);
  }
  return out;
}

// Prints hex codes with a count where it is not 1, such as "E9*4105 1F600 E9*5000". Neighbouring
// runs of the same code point are not merged, so the cases must not contain them.
std::string RunsText(const std::vector<CharRun>& runs) {
  std::string out;
  for (const CharRun& r : runs) {
    if (!out.empty()) out += ' ';
    char hex[16];
    std::snprintf(hex, sizeof hex, "%X", static_cast<unsigned>(r.code));
    out += hex;
    if (r.count != 1) out += "*" + std::to_string(r.count);
  }
  return out;
}

// A character outside the BMP is two UTF-16 units; the SST used to end a
// record after the first of them when that was the last unit that fitted,
// and xlrd, which decodes each record's piece on its own, then refused the
// whole workbook. Each case puts a pair's first half at a record's last
// unit: after the SST's counts, inside a Continue (their pieces are an odd
// number of units), and right after a string head.
TEST(XlsWorkbookWriter, SurrogatePairSplitAtAContinueRecord) {
  constexpr char32_t kE = 0xE9;
  constexpr char32_t kSmile = 0x1F600;
  struct Case {
    const char* name;
    std::vector<std::vector<CharRun>> texts;
  } cases[] = {
      {"the SST's last unit", {{{kE, 4105}, {kSmile, 1}, {kE, 5000}}}},
      {"every Continue of a text of pairs", {{{kSmile, 16383}, {kE, 1}}}},
      // 8-bit 'a's leave 5 bytes: a UTF-16 head and one unit.
      {"a head and one unit left", {{{'a', 8208}}, {{kSmile, 200}}}},
      // 6 bytes: a head and one unit, the odd byte unused.
      {"a head and one and a half units left", {{{'a', 8207}}, {{kSmile, 200}}}},
      {"a pair that fits whole", {{{kE, 4104}, {kSmile, 1}, {kE, 5000}}}},
      // An 8-bit text continued (flags 0), then pairs continued (flags 1).
      {"8-bit characters, then pairs", {{{kE, 9000}}, {{kSmile, 5000}}}},
  };
  const std::string script = TABULO_TEST_DATA_DIR "/../core/writer/xls/xlrd_text_runs.py";
  const bool have_xlrd = std::system("/usr/bin/python3 -c 'import xlrd' >/dev/null 2>&1") == 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes file = WriteXls({}, [&](XlsWorkbookWriter& wb) {
      auto& s = wb.AddSheet("S");
      for (const auto& text : c.texts) {
        auto& r = s.StartRow();
        // The string is a temporary that lives until this statement ends, long enough for Write to
        // read the view.
        r.Write(std::string_view(Utf8Of(text)));
        r.Close();
      }
      s.End();
    });
    EXPECT_EQ(CheckWorkbookStream(WorkbookStream(file)), "");
    const auto sheets = ReadBack(file);
    ASSERT_EQ(sheets.size(), 1u);
    ASSERT_EQ(sheets[0].rows.size(), c.texts.size());
    std::string expected;
    for (size_t i = 0; i < c.texts.size(); ++i) {
      EXPECT_EQ(sheets[0].rows[i], std::vector<std::string>{"s:" + Utf8Of(c.texts[i])}) << "row " << i;
      expected += "S|" + std::to_string(i) + "|0|" + RunsText(c.texts[i]) + "\n";
    }
    // Our own reader has already checked this case, so without xlrd only the second opinion is
    // left out.
    if (!have_xlrd) continue;
    const std::string path = zip_test::TempPath("tabulo-xls-pair") + ".xls";
    {
      std::ofstream f(path, std::ios::binary);
      f.write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
    }
    const std::string cmd = "/usr/bin/python3 " + script + " '" + path + "' > '" + path + ".txt'";
    // The status is kept and checked last, so the files are removed even when the command fails.
    const int status = std::system(cmd.c_str());
    std::ifstream in(path + ".txt");
    const std::string got((std::istreambuf_iterator<char>(in)), {});
    std::filesystem::remove(path);
    std::filesystem::remove(path + ".txt");
    EXPECT_EQ(status, 0) << cmd;
    EXPECT_EQ(got, expected);
  }
  if (!have_xlrd) GTEST_SKIP() << "python3-xlrd is not installed; our reader alone read the texts back";
}

}  // namespace
}  // namespace tabulo
