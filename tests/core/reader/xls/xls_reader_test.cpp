// The XLS reader over BIFF8 streams built here: the record cursor in its
// file and memory modes, the SST parser, the globals and the row rules.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/io/endian.h"
#include "core/io/errors.h"
#include "core/io/large_block.h"
#include "core/reader/options.h"
#include "core/reader/xls/xls_workbook.h"

namespace tabulo {
namespace {

using Bytes = std::vector<uint8_t>;

void Put16(Bytes& b, uint32_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}
void Put32(Bytes& b, uint32_t v) {
  Put16(b, v & 0xFFFF);
  Put16(b, v >> 16);
}
void PutDouble(Bytes& b, double d) {
  uint64_t u;
  std::memcpy(&u, &d, 8);
  Put32(b, static_cast<uint32_t>(u));
  Put32(b, static_cast<uint32_t>(u >> 32));
}
Bytes Rec(uint16_t type, const Bytes& body) {
  Bytes r;
  Put16(r, type);
  Put16(r, static_cast<uint32_t>(body.size()));
  r.insert(r.end(), body.begin(), body.end());
  return r;
}
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Bytes Fields(std::initializer_list<uint32_t> u16s) {
  Bytes b;
  for (uint32_t v : u16s) Put16(b, v);
  return b;
}
Bytes Bof(uint16_t dt, uint16_t vers = 0x0600) { return Rec(0x0809, Cat({Fields({vers, dt, 0, 0}), Bytes(8, 0)})); }
const Bytes kEof = Rec(0x000A, {});
Bytes Number(uint16_t rw, uint16_t col, uint16_t xf, double v) {
  Bytes b = Fields({rw, col, xf});
  PutDouble(b, v);
  return Rec(0x0203, b);
}
Bytes RowRec(uint16_t rw) { return Rec(0x0208, Cat({Fields({rw, 0, 1, 0xFF, 0, 0}), Bytes(4, 0)})); }
Bytes Label(uint16_t rw, uint16_t col, const std::string& ascii) {
  Bytes b = Fields({rw, col, 0, static_cast<uint32_t>(ascii.size())});
  b.push_back(0);
  b.insert(b.end(), ascii.begin(), ascii.end());
  return Rec(0x0204, b);
}

// A directory sector at `sector`: the root entry and one stream.
void PutDirectory(uint8_t* sector, const std::string& name, uint32_t start, uint32_t size) {
  auto entry = [&](size_t at, const std::string& n, uint8_t type, uint32_t first, uint32_t bytes, uint32_t child) {
    uint8_t* e = sector + at * 128;
    for (size_t i = 0; i < n.size(); ++i) e[2 * i] = static_cast<uint8_t>(n[i]);
    Bytes f = Fields({static_cast<uint32_t>(2 * (n.size() + 1))});
    f.push_back(type);
    f.push_back(1);
    Put32(f, 0xFFFFFFFF);
    Put32(f, 0xFFFFFFFF);
    Put32(f, child);
    std::memcpy(e + 64, f.data(), f.size());
    Bytes g;
    Put32(g, first);
    Put32(g, bytes);
    std::memcpy(e + 116, g.data(), g.size());
  };
  entry(0, "Root Entry", 5, 0xFFFFFFFE, 0, 1);
  entry(1, name, 2, start, size, 0xFFFFFFFF);
}

// A compound file of 512-byte sectors: FAT in sector 0, the stream in the
// given sectors (default 1, 2, ...), the directory in the first free sector
// after them. The stream is padded to the 4096 bytes that keep it out of
// the mini stream.
Bytes Cfb(Bytes stream, std::vector<int32_t> chain = {}, const std::string& name = "Workbook") {
  while (stream.size() < 4096) {
    Bytes pad = Rec(0x00EF, Bytes(std::min<size_t>(1000, 4096 - stream.size()), 0));
    stream.insert(stream.end(), pad.begin(), pad.end());
  }
  const size_t count = (stream.size() + 511) / 512;
  if (chain.empty()) {
    for (size_t i = 0; i < count; ++i) chain.push_back(static_cast<int32_t>(i + 1));
  }
  int32_t max_sector = 0;
  for (int32_t s : chain) max_sector = std::max(max_sector, s);
  const int32_t dir = max_sector + 1;
  std::vector<uint32_t> fat(128, 0xFFFFFFFF);
  fat[0] = 0xFFFFFFFD;
  fat[static_cast<size_t>(dir)] = 0xFFFFFFFE;
  for (size_t i = 0; i + 1 < chain.size(); ++i) fat[static_cast<size_t>(chain[i])] = static_cast<uint32_t>(chain[i + 1]);
  fat[static_cast<size_t>(chain.back())] = 0xFFFFFFFE;
  Bytes file(static_cast<size_t>(dir + 2) * 512, 0);
  const uint8_t sig[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
  std::memcpy(file.data(), sig, 8);
  Bytes h = Fields({0x3E, 3, 0xFFFE, 9, 6, 0, 0, 0});
  std::memcpy(file.data() + 24, h.data(), h.size());
  Bytes h2;
  for (uint32_t v : {0u, 1u, static_cast<uint32_t>(dir), 0u, 4096u, 0xFFFFFFFEu, 0u, 0xFFFFFFFEu, 0u}) Put32(h2, v);
  std::memcpy(file.data() + 40, h2.data(), h2.size());
  std::memset(file.data() + 80, 0xFF, 512 - 80);
  std::memset(file.data() + 76, 0, 4);  // DIFAT[0] = sector 0
  std::memcpy(file.data() + 512, fat.data(), 512);
  for (size_t i = 0; i < chain.size(); ++i) {
    size_t n = std::min<size_t>(512, stream.size() - i * 512);
    std::memcpy(file.data() + (static_cast<size_t>(chain[i]) + 1) * 512, stream.data() + i * 512, n);
  }
  PutDirectory(file.data() + (static_cast<size_t>(dir) + 1) * 512, name, static_cast<uint32_t>(chain[0]),
               static_cast<uint32_t>(stream.size()));
  return file;
}

std::string SheetName(size_t i) {
  std::string name(1, 'S');
  name.push_back(static_cast<char>('0' + i % 10));
  return name;
}

// Globals with the given XF formats and SST body, one sheet per substream.
Bytes Workbook(const std::vector<Bytes>& sheets, const std::vector<uint16_t>& xf_formats = {0},
               const Bytes& extra = {}) {
  Bytes head = Cat({Bof(0x0005), extra});
  for (uint16_t f : xf_formats) head = Cat({head, Rec(0x00E0, Cat({Fields({0, f}), Bytes(16, 0)}))});
  auto sheet_rec = [](uint32_t offset, const std::string& name) {
    Bytes b;
    Put32(b, offset);
    b.push_back(0);
    b.push_back(0);
    b.push_back(static_cast<uint8_t>(name.size()));
    b.push_back(0);
    b.insert(b.end(), name.begin(), name.end());
    return Rec(0x0085, b);
  };
  size_t pos = head.size() + kEof.size();
  for (size_t i = 0; i < sheets.size(); ++i) pos += sheet_rec(0, SheetName(i)).size();
  Bytes out = head;
  for (size_t i = 0; i < sheets.size(); ++i) {
    out = Cat({out, sheet_rec(static_cast<uint32_t>(pos), SheetName(i))});
    pos += sheets[i].size();
  }
  out = Cat({out, kEof});
  for (const Bytes& s : sheets) out = Cat({out, s});
  return out;
}

std::shared_ptr<XlsWorkbook> OpenBytes(const std::shared_ptr<Bytes>& file, const TabuloOptions& options = TabuloOptions::Default()) {
  return XlsWorkbook::Open(WorkbookStream::OpenMemory(*file, file, &options), options);
}

// Rows as "col:kind:text" joined by spaces; an empty row is "".
std::vector<std::string> Rows(XlsWorkbook& wb, int32_t sheet, std::string* error = nullptr) {
  std::vector<std::string> out;
  auto rows = wb.OpenRows(sheet);
  try {
    while (rows->Advance()) {
      std::string s;
      for (const CellDesc& c : rows->Current().Cells) {
        if (!s.empty()) s += ' ';
        s.append(std::to_string(c.Column));
        s.push_back(':');
        s.append(std::to_string(c.Kind));
        s.push_back(':');
        s.append(*CellView(rows->Current(), c).GetString());
      }
      out.push_back(s);
    }
  } catch (const TabuloError& e) {
    if (error == nullptr) throw;
    *error = e.what();
  }
  rows->Dispose();
  return out;
}

std::vector<std::string> SheetRows(const Bytes& records, std::string* error = nullptr) {
  auto file = std::make_shared<Bytes>(Cfb(Workbook({Cat({Bof(0x0010), records, kEof})}, {0, 14})));
  auto wb = OpenBytes(file);
  auto rows = Rows(*wb, 0, error);
  wb->Dispose();
  return rows;
}

// Opens a workbook over its bytes in memory or through the byte-source road,
// which reads the compound file's sectors as a stream would.
std::shared_ptr<XlsWorkbook> OpenXls(const std::shared_ptr<Bytes>& file, bool from_source,
                                     const TabuloOptions& options = TabuloOptions::Default()) {
  return XlsWorkbook::Open(from_source ? WorkbookStream::Open(WorkbookStream::MemoryStreamOver(*file, file), false, &options)
                                       : WorkbookStream::OpenMemory(*file, file, &options),
                           options);
}

TEST(XlsRows, RowRules) {
  auto rk = [](uint16_t rw, uint16_t col, int32_t v) {
    Bytes b = Fields({rw, col, 0});
    Put32(b, static_cast<uint32_t>(v << 2) | 2u);
    return Rec(0x027E, b);
  };
  Bytes mulrk24 = Fields({4, 1});
  Bytes mulrk22;
  for (int i = 0; i < 3; ++i) {
    Put16(mulrk24, 1);
    Put32(mulrk24, static_cast<uint32_t>((i + 1) << 2) | 2u);
  }
  Put16(mulrk24, 3);
  mulrk22.assign(mulrk24.begin(), mulrk24.end() - 2);
  // A MulRk of n integers 1..n (style 0) from column `first` of row rw.
  auto mulrk = [](uint16_t rw, uint16_t first, int n) {
    Bytes b = Fields({rw, first});
    for (int i = 0; i < n; ++i) {
      Put16(b, 0);
      Put32(b, static_cast<uint32_t>((i + 1) << 2) | 2u);
    }
    Put16(b, static_cast<uint16_t>(first + n - 1));
    return Rec(0x00BD, b);
  };
  auto integers = [](int first, int n, int value = 1) {
    std::string row;
    for (int i = 0; i < n; ++i) {
      row += (i ? " " : "") + std::to_string(first + i) + ":2:" + std::to_string(value + i);
    }
    return row;
  };
  auto formula = [](uint16_t rw, std::initializer_list<uint8_t> value) {
    Bytes b = Fields({rw, 0, 0});
    b.insert(b.end(), value);
    b.resize(20, 0);
    return Rec(0x0006, b);
  };
  Bytes string_rec = Cat({Fields({2}), Bytes{0, 'h', 'i'}});
  struct Case {
    const char* name;
    Bytes records;
    std::vector<std::string> want;
  } cases[] = {
      {"announced row between cell rows", Cat({RowRec(0), RowRec(1), RowRec(2), rk(0, 0, 1), rk(2, 0, 3)}), {"0:2:1", "", "0:2:3"}},
      {"announced rows after the last cells", Cat({RowRec(0), RowRec(1), RowRec(2), RowRec(3), RowRec(4), rk(0, 0, 1), rk(1, 0, 2)}),
       {"0:2:1", "0:2:2", "", "", ""}},
      {"cells without Row records", Cat({rk(5, 0, 1), rk(9, 0, 2)}), {"0:2:1", "0:2:2"}},
      {"rows out of order", Cat({rk(3, 0, 1), rk(1, 0, 2), rk(3, 0, 3)}), {"0:2:1", "0:2:2", "0:2:3"}},
      {"columns sorted, ties kept", Cat({rk(0, 5, 1), rk(0, 2, 2), rk(0, 4, 3), rk(0, 4, 4)}), {"2:2:2 4:2:3 4:2:4 5:2:1"}},
      {"blank-only row", Cat({Rec(0x0201, Fields({0, 0, 0})), Rec(0x00BE, Fields({0, 1, 0, 0, 2})), rk(1, 0, 1)}), {"", "0:2:1"}},
      {"MulRk of 24 bytes", Rec(0x00BD, mulrk24), {"1:3:1 2:3:2 3:3:3"}},
      {"MulRk of 22 bytes", Rec(0x00BD, mulrk22), {"1:3:1 2:3:2"}},
      {"MulRk before a cell of the row", Cat({rk(0, 5, 9), mulrk(0, 1, 3)}), {"1:2:1 2:2:2 3:2:3 5:2:9"}},
      // Past the record array's first 32 records, in one record and after
      // other cells.
      {"MulRk of 40 cells", mulrk(0, 0, 40), {integers(0, 40)}},
      {"MulRk after 30 cells", Cat({mulrk(0, 0, 30), mulrk(0, 30, 5)}), {integers(0, 30) + " " + integers(30, 5)}},
      {"BoolErr", Cat({Rec(0x0205, Cat({Fields({0, 0, 0}), Bytes{7, 1}})), Rec(0x0205, Cat({Fields({0, 1, 0}), Bytes{1, 0}}))}),
       {"0:6:#DIV/0! 1:4:1"}},
      {"Formula string after ShrFmla", Cat({formula(0, {0, 0, 0, 0, 0, 0, 0xFF, 0xFF}), Rec(0x04BC, Bytes(10, 0)), Rec(0x0207, string_rec)}),
       {"0:1:hi"}},
      {"Formula empty string", Cat({formula(0, {3, 0, 0, 0, 0, 0, 0xFF, 0xFF}), rk(1, 0, 1)}), {"", "0:2:1"}},
      {"Formula without its String", Cat({formula(0, {0, 0, 0, 0, 0, 0, 0xFF, 0xFF}), rk(0, 1, 1)}), {"1:2:1"}},
      {"Formula bool and error", Cat({formula(0, {1, 0, 1, 0, 0, 0, 0xFF, 0xFF}), formula(1, {2, 0, 0x2A, 0, 0, 0, 0xFF, 0xFF})}),
       {"0:4:1", "0:6:#N/A"}},
      {"Formula double", formula(0, {0, 0, 0, 0, 0, 0, 0xF8, 0x3F}), {"0:2:1.5"}},
      {"LabelSst beyond the table", Rec(0x00FD, Cat({Fields({0, 0, 0}), Fields({7, 0})})), {"0:1:"}},
      {"short cell records", Cat({Rec(0x0203, Fields({0, 0})), Rec(0x0204, Fields({1, 0, 0})), Rec(0x0203, Bytes{1})}), {"", ""}},
      {"chart substream skipped",
       Cat({rk(0, 0, 1), Bof(0x0020), Number(0, 0, 0, 9), Label(1, 0, "series"), Bof(0x0020), kEof, Number(2, 2, 0, 8), kEof, rk(3, 0, 2)}),
       {"0:2:1", "0:2:2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SheetRows(c.records), c.want);
  }
}

// FORMULA under its BIFF3 (0x0206) and BIFF4 (0x0406) numbers, with the BIFF8
// body, reads as 0x0006 does: every kind of cached result, the String after a
// string result (also past a ShrFmla), rows grouped across the numbers. The
// cell records of BIFF2 (0x0001..0x0005, 0x007E) make no cell in a BIFF8
// sheet, as xlrd reads them.
TEST(XlsRows, FormulaUnderItsOlderNumbers) {
  auto formula = [](uint16_t type, uint16_t rw, uint16_t col, uint16_t xf, const Bytes& value) {
    Bytes b = Cat({Fields({rw, col, xf}), value});
    b.resize(20, 0);
    return Rec(type, b);
  };
  auto result = [](uint8_t type, uint8_t value) { return Bytes{type, 0, value, 0, 0, 0, 0xFF, 0xFF}; };
  auto number = [](double v) {
    Bytes b;
    PutDouble(b, v);
    return b;
  };
  const Bytes hi = Rec(0x0207, Cat({Fields({2}), Bytes{0, 'h', 'i'}}));
  for (uint16_t type : {0x0006, 0x0206, 0x0406}) {
    SCOPED_TRACE(type);
    // XF 1 is a date format.
    const Bytes records = Cat({formula(type, 0, 0, 0, number(3)), formula(type, 0, 1, 1, number(43832)),
                               formula(type, 0, 2, 0, result(0, 0)), hi,
                               formula(type, 0, 3, 0, result(0, 0)), Rec(0x04BC, Bytes(10, 0)), hi,
                               formula(type, 0, 4, 0, result(1, 1)), formula(type, 0, 5, 0, result(2, 7)),
                               formula(type, 0, 6, 0, result(3, 0)), formula(type, 1, 0, 0, number(2)),
                               Rec(type, Fields({2, 0, 0}))});
    EXPECT_EQ(SheetRows(records), (std::vector<std::string>{"0:2:3 1:3:43832 2:1:hi 3:1:hi 4:4:1 5:6:#DIV/0!", "0:2:2", ""}));
  }
  EXPECT_EQ(SheetRows(Cat({formula(0x0406, 0, 2, 0, number(3)), formula(0x0006, 0, 0, 0, number(1)),
                           formula(0x0206, 0, 1, 0, result(0, 0)), hi, formula(0x0206, 1, 0, 0, number(4))})),
            (std::vector<std::string>{"0:2:1 1:1:hi 2:2:3", "0:2:4"}));
  Bytes biff2_cells;
  for (uint16_t type : {0x0001, 0x0002, 0x0003, 0x0004, 0x0005, 0x007E}) {
    biff2_cells = Cat({biff2_cells, Rec(type, Cat({Fields({0, type, 0}), Bytes{3, 0, 'a', 'b', 'c', 0, 0, 0}}))});
  }
  EXPECT_EQ(SheetRows(Cat({biff2_cells, Number(1, 0, 0, 5)})), std::vector<std::string>{"0:2:5"});
}

TEST(XlsRows, ContinuedTexts) {
  // 300 characters: 100 of 1 byte, then a Continue switching to UTF-16LE.
  Bytes first = Fields({0, 0, 0, 300});
  first.push_back(0);
  first.insert(first.end(), 100, 'a');
  Bytes cont{1};
  for (int i = 0; i < 200; ++i) Put16(cont, 0x03A9);
  std::string omegas;
  for (int i = 0; i < 200; ++i) omegas += "\xCE\xA9";
  // A 2-byte Label split inside its second character.
  Bytes split = Fields({1, 0, 0, 3});
  split.push_back(1);
  split.insert(split.end(), {'x', 0, 0xE9});
  // A 2-byte Label whose surrogate pair another producer parted: both halves
  // still make one character.
  Bytes pair = Fields({2, 0, 0, 2});
  pair.insert(pair.end(), {1, 0x3D, 0xD8});
  EXPECT_EQ(SheetRows(Cat({Rec(0x0204, first), Rec(0x003C, cont), Rec(0x0204, split), Rec(0x003C, Bytes{1, 0, 'z', 0}),
                           Rec(0x0204, pair), Rec(0x003C, Bytes{1, 0x00, 0xDE})})),
            (std::vector<std::string>{"0:1:" + std::string(100, 'a') + omegas, "0:1:x\xC3\xA9z", "0:1:\xF0\x9F\x98\x80"}));
  // An RString reads as a Label; its runs are skipped.
  Bytes rich = Fields({0, 0, 0, 4});
  rich.push_back(0);
  rich.insert(rich.end(), {'r', 'i', 'c', 'h', 1, 0, 0, 0, 0, 0});
  EXPECT_EQ(SheetRows(Rec(0x00D6, rich)), std::vector<std::string>{"0:1:rich"});
}

TEST(XlsRows, Failures) {
  std::string error;
  auto rows = SheetRows(Cat({Number(0, 0, 0, 1), Number(1, 16384, 0, 1)}), &error);
  EXPECT_EQ(rows, std::vector<std::string>{"0:2:1"});
  EXPECT_NE(error.find("16385"), std::string::npos) << error;
  EXPECT_NE(error.find("Columns"), std::string::npos) << error;
  // A MulRk whose run leaves the sheet fails at its first column outside.
  error.clear();
  Bytes run = Fields({0, 16382});
  for (int i = 0; i < 3; ++i) {
    Put16(run, 0);
    Put32(run, 6u);
  }
  Put16(run, 16384);
  EXPECT_TRUE(SheetRows(Rec(0x00BD, run), &error).empty());
  EXPECT_NE(error.find("16385"), std::string::npos) << error;
  EXPECT_NE(error.find("Columns"), std::string::npos) << error;

  auto file = std::make_shared<Bytes>(Cfb(Workbook({Cat({Bof(0x0010, 0x0500), Number(0, 0, 0, 1), kEof})})));
  auto wb = OpenBytes(file);
  error.clear();
  EXPECT_TRUE(Rows(*wb, 0, &error).empty());
  EXPECT_EQ(error, "Only BIFF8 worksheet streams are supported.");
}

TEST(XlsGlobals, Records) {
  auto sheet = [](uint32_t offset, uint8_t hs, uint8_t dt, const std::string& name) {
    Bytes b;
    Put32(b, offset);
    b.insert(b.end(), {hs, dt, static_cast<uint8_t>(name.size()), 0});
    b.insert(b.end(), name.begin(), name.end());
    return Rec(0x0085, b);
  };
  const Bytes body = Cat({Bof(0x0010), Number(0, 0, 0, 1), Number(0, 1, 1, 2), Number(0, 2, 2, 3), kEof});
  Bytes format = Fields({164, 10});
  format.push_back(0);
  for (char ch : std::string("dd/mm/yyyy")) format.push_back(static_cast<uint8_t>(ch));
  Bytes globals = Cat({Bof(0x0005), Rec(0x0022, Bytes{1}), Rec(0x041E, format), Rec(0x00E0, Fields({0, 164})),
                       Rec(0x00E0, Fields({0})), Rec(0x00E0, Fields({0, 14}))});
  const size_t sheets_size = sheet(0, 0, 0, "Chart").size() + sheet(0, 0, 0, "Vis\x80").size() * 2 + kEof.size();
  const uint32_t at = static_cast<uint32_t>(globals.size() + sheets_size);
  globals = Cat({globals, sheet(at, 0, 2, "Chart"), sheet(at, 0x41, 0, "Vis\x80"), sheet(at, 3, 0, "Vis\x80"), kEof, body});
  auto wb = OpenBytes(std::make_shared<Bytes>(Cfb(globals)));
  EXPECT_FALSE(wb->IsDate1904());  // a 1-byte Date1904 body
  ASSERT_EQ(wb->SheetCount(), 2);
  EXPECT_EQ(wb->GetSheet(0).Name(), "Vis\xE2\x82\xAC");
  EXPECT_EQ(wb->GetSheet(0).Visibility(), ExcelSheetVisibility::kHidden);
  EXPECT_EQ(wb->GetSheet(1).Visibility(), ExcelSheetVisibility::kVisible);
  // XF 0: Format 164 (a date); XF 1 is short but keeps its index; XF 2: built-in 14.
  EXPECT_EQ(Rows(*wb, 0), std::vector<std::string>{"0:3:1 1:2:2 2:3:3"});
  wb->Dispose();
  EXPECT_THROW(wb->OpenRows(0), ObjectDisposedError);
}

TEST(XlsGlobals, Failures) {
  struct Case {
    const char* name;
    Bytes stream;
    std::string message;
  } cases[] = {
      {"BIFF5", Cat({Bof(0x0005, 0x0500), kEof}), "Only BIFF8 .xls workbooks are supported."},
      {"2-byte BOF", Cat({Rec(0x0809, Fields({0x0600})), kEof}), "Only BIFF8 .xls workbooks are supported."},
      {"FilePass", Workbook({Cat({Bof(0x0010), kEof})}, {0}, Rec(0x002F, Bytes(6, 0))),
       "This .xls workbook is encrypted, which is not supported. Encrypted .xlsx and .xlsb workbooks are supported via "
       "TabuloOptions.Password; the legacy .xls encryption schemes are not. Re-save the file as .xlsx to read it."},
      {"no sheets", Cat({Bof(0x0005), kEof}), "The workbook contains no sheets."},
      {"sheet offset beyond", Cat({Bof(0x0005), Rec(0x0085, Bytes{0, 0, 1, 0, 0, 0, 1, 0, 'x'}), kEof}),
       "The OLE BoundSheet8 offset is out of range."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      OpenBytes(std::make_shared<Bytes>(Cfb(c.stream)));
      ADD_FAILURE() << "opened";
    } catch (const TabuloError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  try {
    OpenBytes(std::make_shared<Bytes>(Cfb(Workbook({Cat({Bof(0x0010), kEof})}), {}, "Other")));
    ADD_FAILURE() << "opened";
  } catch (const InvalidDataError& e) {
    EXPECT_EQ(std::string(e.what()), "The OLE document does not contain a Workbook stream.");
  }
  // "Book" is found too, ignoring case.
  auto wb = OpenBytes(std::make_shared<Bytes>(Cfb(Workbook({Cat({Bof(0x0010), Label(0, 0, "b"), kEof})}), {}, "BOOK")));
  EXPECT_EQ(Rows(*wb, 0), std::vector<std::string>{"0:1:b"});
}

// The first sheet's BoundSheet8 offset in an xlwt workbook moved off its
// BOF record (xlrd refuses each of these with "Expected BOF record" or "BOF
// not workbook/worksheet"): the workbook opens, opening that sheet's rows
// fails by the sheet's name and the offset, and the other sheet reads as in
// the sound file; read in place and through a byte source.
TEST(XlsGlobals, SheetOffsetOffItsBof) {
  std::ifstream in(std::string(TABULO_TEST_DATA_DIR) + "/xls/xlwt_mixed.xls", std::ios::binary);
  const Bytes sound((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The globals are read in place, so the BoundSheet8 bodies are views into
  // the file: their offsets there are where to patch.
  std::vector<size_t> at;
  int64_t length = 0;
  {
    auto ws = WorkbookStream::OpenMemory(sound, nullptr, nullptr);
    BiffCursor c(*ws);
    int32_t type = 0;
    std::span<const uint8_t> body;
    while (c.TryReadRecord(type, body) && type != 0x000A) {
      if (type != 0x0085) continue;
      ASSERT_FALSE(c.LastSpanCopied());
      at.push_back(static_cast<size_t>(body.data() - sound.data()));
    }
    length = ws->Length();
    c.Dispose();
  }
  ASSERT_EQ(at.size(), 2u);
  const int64_t first = LoadLe32(sound, at[0]);
  auto patched = [&](int64_t offset) {
    auto file = std::make_shared<Bytes>(sound);
    for (int i = 0; i < 4; ++i) (*file)[at[0] + static_cast<size_t>(i)] = static_cast<uint8_t>(offset >> (8 * i));
    return file;
  };
  auto reference = OpenXls(patched(first), false);
  const std::vector<std::string> mixed = Rows(*reference, 0);
  const std::vector<std::string> hidden = Rows(*reference, 1);
  reference->Dispose();
  ASSERT_FALSE(mixed.empty());
  ASSERT_EQ(hidden.size(), 2u);
  auto message = [](int64_t offset) {
    return "The sheet 'Mixed' does not start with a worksheet BOF record at its BoundSheet8 offset " +
           std::to_string(offset) + ".";
  };
  struct Case {
    const char* name;
    int64_t offset;
    bool sound;
  } cases[] = {
      {"sound", first, true},
      {"2 bytes before the BOF", first - 2, false},
      {"20 bytes into the sheet", first + 20, false},
      {"the globals BOF", 0, false},
      {"the end of the stream", length, false},
  };
  for (bool from_source : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (from_source ? ", byte source" : ", memory"));
      auto wb = OpenXls(patched(c.offset), from_source);
      if (c.sound) {
        EXPECT_EQ(Rows(*wb, 0), mixed);
      } else {
        try {
          wb->OpenRows(0);
          ADD_FAILURE() << "opened";
        } catch (const InvalidDataError& e) {
          EXPECT_EQ(std::string(e.what()), message(c.offset));
        }
      }
      EXPECT_EQ(Rows(*wb, 1), hidden);
      wb->Dispose();
    }
  }
  // Past the end the offset is refused when the workbook opens.
  try {
    OpenXls(patched(length + 1), false);
    ADD_FAILURE() << "opened";
  } catch (const InvalidDataError& e) {
    EXPECT_EQ(std::string(e.what()), "The OLE BoundSheet8 offset is out of range.");
  }
}

// A SheetJS workbook whose Workbook stream lies in the mini stream, cut just
// after the stream's last byte (xlrd reads it): the rest of the mini stream's
// last sector, padding only, is gone. It reads in place and through a byte
// source; one byte shorter, opening fails naming the missing sector.
TEST(XlsGlobals, MiniStreamWorkbookOfAFileCutInItsPadding) {
  std::ifstream in(std::string(TABULO_TEST_DATA_DIR) + "/xls/sheetjs_cut_mini.xls", std::ios::binary);
  const Bytes cut((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_EQ(cut.size(), 3799u);
  for (bool from_source : {false, true}) {
    SCOPED_TRACE(from_source ? "byte source" : "memory");
    auto wb = OpenXls(std::make_shared<Bytes>(cut), from_source);
    ASSERT_EQ(wb->SheetCount(), 1);
    const std::vector<std::string> rows = Rows(*wb, 0);
    ASSERT_EQ(rows.size(), 11u);
    EXPECT_EQ(rows[0], "0:1:name 1:1:qty 2:1:ok");
    EXPECT_EQ(rows[10], "0:1:item 10 \xC3\xA9 1:2:15 2:4:0");
    wb->Dispose();
    try {
      OpenXls(std::make_shared<Bytes>(cut.begin(), cut.end() - 1), from_source);
      ADD_FAILURE() << "opened";
    } catch (const InvalidDataError& e) {
      EXPECT_EQ(std::string(e.what()), "The OLE compound file references a sector outside the container.");
    }
  }
}

// The stream in sectors 5, 6, 7, 20, ...: records inside the first run are
// views in memory mode, a record across the break is a copy; the file mode's
// first chunk holds three sectors.
TEST(XlsCursor, ChainRunsAndChunks) {
  Bytes stream = Cat({Rec(0x1111, Bytes(1000, 0x11)), Rec(0x2222, Bytes(1100, 0x22))});
  while (stream.size() < 4096) stream = Cat({stream, Rec(0x3333, Bytes(500, 0x33))});
  std::vector<int32_t> chain{5, 6, 7, 20, 21, 22, 23, 24, 25};
  stream.resize(std::min(stream.size(), chain.size() * 512));
  chain.resize((stream.size() + 511) / 512);
  auto file = std::make_shared<Bytes>(Cfb(stream, chain));
  auto memory = WorkbookStream::OpenMemory(*file, file, nullptr);
  auto source = WorkbookStream::Open(WorkbookStream::MemoryStreamOver(*file, file), false, nullptr);
  ASSERT_EQ(memory->StreamMode(), WorkbookStream::kChainedMemory);
  ASSERT_EQ(source->StreamMode(), WorkbookStream::kChainedSource);
  BiffCursor m(*memory);
  BiffCursor s(*source);
  int32_t type = 0;
  std::span<const uint8_t> body, body2;
  ASSERT_TRUE(m.TryReadRecord(type, body));
  EXPECT_FALSE(m.LastSpanCopied());
  EXPECT_GE(body.data(), file->data());
  EXPECT_LT(body.data(), file->data() + file->size());
  ASSERT_TRUE(s.TryReadRecord(type, body2));
  EXPECT_EQ(s.ChunkFirstIndex(), 0);
  EXPECT_EQ(s.ChunkSectorCount(), 3);
  EXPECT_TRUE(std::equal(body.begin(), body.end(), body2.begin(), body2.end()));
  ASSERT_TRUE(m.TryReadRecord(type, body));
  EXPECT_TRUE(m.LastSpanCopied());
  EXPECT_EQ(type, 0x2222);
  ASSERT_TRUE(s.TryReadRecord(type, body2));
  EXPECT_TRUE(std::equal(body.begin(), body.end(), body2.begin(), body2.end()));
  EXPECT_EQ(body.size(), 1100u);
  EXPECT_EQ(std::count(body.begin(), body.end(), 0x22), 1100);

  // Every record from the start, in both modes and after a jump back: the
  // same types, bodies and peeks, inside a run or chunk and across a break.
  for (int pass = 0; pass < 2; ++pass) {
    m.SetPosition(0);
    s.SetPosition(0);
    int records = 0;
    for (;;) {
      const int32_t peek = m.PeekRecordId();
      EXPECT_EQ(s.PeekRecordId(), peek);
      int32_t type2 = 0;
      const bool more = m.TryReadRecord(type, body);
      std::vector<uint8_t> copy(body.begin(), body.end());
      EXPECT_EQ(s.TryReadRecord(type2, body2), more);
      if (!more) break;
      EXPECT_EQ(type, peek);
      EXPECT_EQ(type2, type);
      EXPECT_TRUE(std::equal(copy.begin(), copy.end(), body2.begin(), body2.end())) << "record " << records;
      EXPECT_EQ(m.Position(), s.Position());
      ++records;
    }
    EXPECT_EQ(records, 2 + static_cast<int>((stream.size() - 2108 + 503) / 504));
  }

  // The end of the stream: 3 bytes left, or a body one byte short.
  for (BiffCursor* c : {&m, &s}) {
    c->SetPosition(c->Length() - 3);
    EXPECT_EQ(c->PeekRecordId(), -1);
    EXPECT_FALSE(c->TryReadRecord(type, body));
  }
  m.Dispose();
  s.Dispose();
}

TEST(XlsSst, Strings) {
  auto parse = [](const Bytes& data, std::vector<int64_t> boundaries, const TabuloOptions& options = TabuloOptions::Default()) {
    auto sst = XlsWorkbook::ParseSstStrings(data, boundaries, options);
    std::vector<std::string> out;
    for (size_t i = 0; i + 1 < sst.offsets.size(); ++i) {
      out.emplace_back(reinterpret_cast<const char*>(sst.bytes.data()) + sst.offsets[i],
                       static_cast<size_t>(sst.offsets[i + 1] - sst.offsets[i]));
    }
    return out;
  };
  using V = std::vector<std::string>;
  // Windows-1252 bytes, and a cut-off string keeping what was read.
  EXPECT_EQ(parse({3, 0, 0, 0x81, 0xE9, 0x80, 5, 0, 0, 'a', 'b'}, {}), (V{"\xC2\x81\xC3\xA9\xE2\x82\xAC", "ab"}));
  // 1-byte characters continued as UTF-16LE after a flags byte.
  EXPECT_EQ(parse({3, 0, 0, 'a', 1, 'b', 0, 'c', 0}, {4}), (V{"abc"}));
  // A 2-byte character split by the Continue: low byte, flags, high byte.
  EXPECT_EQ(parse({2, 0, 1, 'x', 0, 0xE9, 1, 0}, {6}), (V{"x\xC3\xA9"}));
  // A surrogate pair parted by a Continue, between its halves or inside the
  // first half, is one character again.
  EXPECT_EQ(parse({2, 0, 1, 0x3D, 0xD8, 1, 0x00, 0xDE}, {5}), (V{"\xF0\x9F\x98\x80"}));
  EXPECT_EQ(parse({2, 0, 1, 0x3D, 1, 0xD8, 0x00, 0xDE}, {4}), (V{"\xF0\x9F\x98\x80"}));
  // A boundary just after a string's characters, or at the first character
  // of an empty string, opens the next header: no flags byte there.
  EXPECT_EQ(parse({1, 0, 0, 'a', 1, 0, 0, 'b'}, {4}), (V{"a", "b"}));
  EXPECT_EQ(parse({0, 0, 0, 1, 0, 0, 'b'}, {3}), (V{"", "b"}));
  // An unpaired surrogate becomes U+FFFD, inside one record or across two.
  EXPECT_EQ(parse({1, 0, 1, 0x3D, 0xD8, 1, 0, 1, 0x00, 0xDC}, {}), (V{"\xEF\xBF\xBD", "\xEF\xBF\xBD"}));
  EXPECT_EQ(parse({2, 0, 1, 0x3D, 0xD8, 0, 'x'}, {5}), (V{"\xEF\xBF\xBDx"}));
  // Runs and ExtRst skipped, also across a boundary (no flags byte there).
  EXPECT_EQ(parse({1, 0, 0x0C, 1, 0, 2, 0, 0, 0, 'q', 0, 0, 0, 0, 9, 9, 1, 0, 0, 'z'}, {12}), (V{"q", "z"}));
  // A boundary at 0 (an SST body of 8 bytes): the first byte is a header byte.
  EXPECT_EQ(parse({1, 0, 0, 'k'}, {0}), (V{"k"}));
  // cbExtRst that would wrap a 32-bit sum, and a negative one: the table ends.
  EXPECT_EQ(parse({1, 0, 4, 0xF0, 0xFF, 0xFF, 0x7F, 'a', 1, 0, 0, 'b'}, {}), (V{"a"}));
  EXPECT_EQ(parse({1, 0, 4, 0xFF, 0xFF, 0xFF, 0xFF, 'a', 1, 0, 0, 'b'}, {}), (V{"a"}));
  EXPECT_EQ(parse({1, 0, 8, 0xFF, 0xFF, 'a', 1, 0, 0, 'b'}, {}), (V{"a"}));
  EXPECT_EQ(parse({1, 0, 8, 1, 0, 'a', 0, 0, 0, 0, 1, 0, 0, 'b'}, {}), (V{"a", "b"}));
  try {
    parse(Bytes(1001, 0), {}, TabuloOptions::Default().WithMaxSharedStringBytes(1000));
    ADD_FAILURE() << "parsed";
  } catch (const ExcelLimitExceededException& e) {
    EXPECT_EQ(e.LimitName(), "MaxSharedStringBytes");
    EXPECT_EQ(e.Actual(), 1001);
  }
}

// The SST and four Continue records, read from memory (views) and through
// a byte source whose chunks end at every break of a chain broken each nine
// sectors: the Continues are measured before they are copied, each string
// kind crosses a boundary, and the globals go on after the last Continue.
TEST(XlsSst, ContinuedTableInBothModes) {
  auto text = [](size_t count, char c) { return Bytes(count, static_cast<uint8_t>(c)); };
  auto head = [](uint32_t cch, uint8_t flags) {
    Bytes b = Fields({cch});
    b.push_back(flags);
    return b;
  };
  Bytes counts;
  Put32(counts, 4);
  Put32(counts, 4);
  const Bytes records = Cat({
      Rec(0x00FC, Cat({counts, head(300, 0), text(100, 'a')})),
      // 1-byte characters go on; then a pair parted between its halves.
      Rec(0x003C, Cat({Bytes{0}, text(200, 'a'), head(2, 1), Bytes{0x3D, 0xD8}})),
      Rec(0x003C, Cat({Bytes{1, 0x00, 0xDE}, head(3, 0), text(3, 'x'), head(20000, 0), text(8212, 'q')})),
      Rec(0x003C, Cat({Bytes{0}, text(8223, 'q')})),
      Rec(0x003C, Cat({Bytes{0}, text(20000 - 8212 - 8223, 'q')})),
      Rec(0x0022, Fields({1})),
  });
  const Bytes sheet = Cat({Bof(0x0010), Rec(0x00FD, Cat({Fields({0, 0, 0}), Fields({1, 0})})), kEof});
  const Bytes stream = Workbook({sheet}, {0}, records);
  std::vector<int32_t> chain;
  for (int32_t i = 0; i < static_cast<int32_t>((stream.size() + 511) / 512); ++i) chain.push_back(1 + i + i / 9);
  auto file = std::make_shared<Bytes>(Cfb(stream, chain));
  const std::string want = std::string(300, 'a') + "\xF0\x9F\x98\x80" + "xxx" + std::string(20000, 'q');
  const TabuloOptions options = TabuloOptions::Default();
  for (bool from_source : {false, true}) {
    SCOPED_TRACE(from_source ? "byte source" : "memory");
    auto wb = OpenXls(file, from_source, options);
    EXPECT_EQ(wb->Stream().StreamMode(), from_source ? WorkbookStream::kChainedSource : WorkbookStream::kChainedMemory);
    const auto bytes = wb->SharedStringBytes();
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), want);
    const auto offsets = wb->SharedStringOffsets();
    EXPECT_EQ(std::vector<int32_t>(offsets.begin(), offsets.end()), (std::vector<int32_t>{0, 300, 304, 307, 20307}));
    EXPECT_TRUE(wb->IsDate1904());
    EXPECT_EQ(Rows(*wb, 0), std::vector<std::string>{"0:1:\xF0\x9F\x98\x80"});
    wb->Dispose();
  }
}

// A compound file of 512-byte sectors large enough for a stream of some
// megabytes: FAT sectors first, then the stream's sectors in order, then
// the directory.
Bytes LargeCfb(Bytes stream) {
  const size_t count = (stream.size() + 511) / 512;
  size_t fat_sectors = 1;
  while (fat_sectors * 128 < fat_sectors + count + 1) ++fat_sectors;
  EXPECT_LE(fat_sectors, 109u);
  const size_t dir = fat_sectors + count;
  std::vector<uint32_t> fat(fat_sectors * 128, 0xFFFFFFFF);
  for (size_t i = 0; i < fat_sectors; ++i) fat[i] = 0xFFFFFFFD;
  for (size_t i = 0; i < count; ++i) fat[fat_sectors + i] = i + 1 < count ? static_cast<uint32_t>(fat_sectors + i + 1) : 0xFFFFFFFE;
  fat[dir] = 0xFFFFFFFE;
  Bytes file((dir + 2) * 512, 0);
  const uint8_t sig[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
  std::memcpy(file.data(), sig, 8);
  Bytes h = Fields({0x3E, 3, 0xFFFE, 9, 6, 0, 0, 0});
  std::memcpy(file.data() + 24, h.data(), h.size());
  Bytes h2;
  for (uint32_t v : {static_cast<uint32_t>(fat_sectors), static_cast<uint32_t>(dir), 0u, 4096u, 0xFFFFFFFEu, 0u, 0xFFFFFFFEu, 0u}) Put32(h2, v);
  std::memcpy(file.data() + 44, h2.data(), h2.size());
  std::memset(file.data() + 76, 0xFF, 512 - 76);
  for (size_t i = 0; i < fat_sectors; ++i) {
    Bytes d;
    Put32(d, static_cast<uint32_t>(i));
    std::memcpy(file.data() + 76 + 4 * i, d.data(), 4);
  }
  std::memcpy(file.data() + 512, fat.data(), fat.size() * 4);
  std::memcpy(file.data() + (fat_sectors + 1) * 512, stream.data(), stream.size());
  PutDirectory(file.data() + (dir + 1) * 512, "Workbook", static_cast<uint32_t>(fat_sectors),
               static_cast<uint32_t>(stream.size()));
  return file;
}

// A table of some megabytes, whose joined records and decoded bytes are
// large blocks, reads the same from memory and through a byte source, and
// whatever count of strings the SST announces (the count only says how
// many offsets to make ready): none, the true one, or far more than the
// records can hold.
TEST(XlsSst, LargeTableWhateverCountItAnnounces) {
  std::string want;
  std::vector<int32_t> want_offsets{0};
  std::vector<Bytes> bodies(1);
  bodies[0].resize(8);
  uint32_t count = 0;
  for (uint32_t i = 0; want.size() < (size_t{5} << 20) / 2; ++i, ++count) {
    // Strings of 1-byte characters, and every seventh of 2-byte ones.
    const std::string text = "string " + std::to_string(i * 7919u);
    const bool wide = i % 7 == 0;
    Bytes s = Fields({static_cast<uint32_t>(text.size())});
    s.push_back(wide ? 1 : 0);
    for (char ch : text) {
      s.push_back(static_cast<uint8_t>(ch));
      if (wide) s.push_back(0);
    }
    if (bodies.back().size() + s.size() > 8224) bodies.emplace_back();
    bodies.back().insert(bodies.back().end(), s.begin(), s.end());
    want += text;
    want_offsets.push_back(static_cast<int32_t>(want.size()));
  }
  ASSERT_GE(want.size() + 3 * count, LargeBlock::kMappedBytes);
  const Bytes sheet = Cat({Bof(0x0010), Rec(0x00FD, Cat({Fields({0, 0, 0}), Fields({1, 0})})), kEof});
  for (uint32_t announced : {0u, count, 0xFFFFFFFFu}) {
    SCOPED_TRACE("announced " + std::to_string(announced));
    Bytes records;
    for (size_t i = 0; i < bodies.size(); ++i) {
      Bytes body = bodies[i];
      if (i == 0) {
        Bytes counts;
        Put32(counts, count);
        Put32(counts, announced);
        std::memcpy(body.data(), counts.data(), 8);
      }
      const Bytes record = Rec(i == 0 ? 0x00FC : 0x003C, body);
      records.insert(records.end(), record.begin(), record.end());
    }
    auto file = std::make_shared<Bytes>(LargeCfb(Workbook({sheet}, {0}, records)));
    const TabuloOptions options = TabuloOptions::Default();
    for (bool from_source : {false, true}) {
      SCOPED_TRACE(from_source ? "byte source" : "memory");
      auto wb = OpenXls(file, from_source, options);
      const auto bytes = wb->SharedStringBytes();
      EXPECT_TRUE(std::string(bytes.begin(), bytes.end()) == want);
      const auto offsets = wb->SharedStringOffsets();
      EXPECT_TRUE(std::vector<int32_t>(offsets.begin(), offsets.end()) == want_offsets);
      EXPECT_EQ(Rows(*wb, 0), std::vector<std::string>{"0:1:string 7919"});
      wb->Dispose();
      EXPECT_TRUE(wb->SharedStringBytes().empty());
      EXPECT_EQ(wb->SharedStringOffsets().size(), 1u);
    }
  }
}

// The shared-string limit over the SST and its Continue records: the SST's
// own strings first, then four bytes per Continue, then the joined length
// at each total where a buffer doubling from the SST's size (256 bytes at
// least, in powers of two) would grow, and last the whole length.
TEST(XlsSst, LimitOfTheJoinedRecords) {
  struct Case {
    const char* name;
    size_t sst;  // bytes of strings in the SST record
    std::vector<size_t> continues;
    int64_t limit;
    int64_t actual;  // 0: opens
  } cases[] = {
      {"the SST's own strings", 1001, {}, 1000, 1001},
      {"four bytes per Continue", 0, {1, 1}, 7, 8},
      {"past the limit where the buffer would grow", 200, {80, 100, 200, 100}, 300, 580},
      {"past the limit within the buffer", 200, {80, 100}, 300, 380},
      {"at the limit", 200, {80, 100}, 380, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Zero bytes read as empty strings, each header whole in its record.
    Bytes records = Rec(0x00FC, Bytes(8 + c.sst, 0));
    for (size_t n : c.continues) records = Cat({records, Rec(0x003C, Bytes(n, 0))});
    auto file = std::make_shared<Bytes>(Cfb(Workbook({Cat({Bof(0x0010), kEof})}, {0}, records)));
    try {
      auto wb = OpenBytes(file, TabuloOptions::Default().WithMaxSharedStringBytes(c.limit));
      EXPECT_EQ(c.actual, 0) << "opened";
      wb->Dispose();
    } catch (const ExcelLimitExceededException& e) {
      EXPECT_EQ(e.LimitName(), "MaxSharedStringBytes");
      EXPECT_EQ(e.Limit(), c.limit);
      EXPECT_EQ(e.Actual(), c.actual);
    }
  }
}

}  // namespace
}  // namespace tabulo
