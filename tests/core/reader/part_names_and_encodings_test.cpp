// Every kind of part a package reader reads, stored as producers other than
// the usual ones store it:
//  - under an entry name written with backslashes, which answers for the
//    part's name when no entry has that name exactly;
//  - in another encoding than UTF-8, as its first bytes or its declaration
//    show: every part read as XML reads as the same text, where it would
//    otherwise scan as holding no markup at all or hand on bytes that are
//    no UTF-8; a declared encoding this library cannot read fails at its
//    first byte from 0x80, naming the part and the encoding. BIFF12 parts,
//    which are no XML, are never converted.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/io/byte_source.h"
#include "core/io/errors.h"
#include "core/reader/excel.h"
#include "core/reader/row_model.h"
#include "core/reader/xlsb/xlsb_workbook.h"
#include "core/reader/xlsx/xlsx_workbook.h"
#include "core/io/text_transcoder.h"
#include "core/reader/xml_prolog.h"
#include "tests/core/reader/encoded_text.h"
#include "tests/core/reader/xlsb/biff12_builder.h"
#include "tests/core/reader/xlsx/package_builder.h"

namespace tabulo {
namespace {

using namespace std::string_literals;
using Parts = std::vector<std::pair<std::string, std::string>>;

TEST(PartNamesAndEncodingsTest, ForeignEncodingsByTheirFirstBytes) {
  struct Case {
    std::string head;
    const char* want;
  };
  const Case cases[] = {
      {"\xFF\xFE<\0?\0"s, "UTF-16LE"},
      {"\xFE\xFF\0<\0?"s, "UTF-16BE"},
      {"<\0?\0x\0"s, "UTF-16LE"},
      {"\0<\0?\0x"s, "UTF-16BE"},
      {"\xFF\xFE"s, "UTF-16LE"},
      {"<\0"s, "UTF-16LE"},
      {"\xFF\xFE\0"s, "UTF-16LE"},
      {"\xFF\xFE\0\0<\0\0\0"s, "UTF-32LE"},
      {"<\0\0\0"s, "UTF-32LE"},
      {"\0\0\xFE\xFF\0\0\0<"s, "UTF-32BE"},
      {"\0\0\0<"s, "UTF-32BE"},
      // UTF-8, with its mark or without, and what is no XML at all.
      {"\xEF\xBB\xBF<?xml"s, ""},
      {"<?xml version=\"1.0\"?>"s, ""},
      {"<"s, ""},
      {""s, ""},
      {"\xFE"s, ""},
      {"\0\0"s, ""},
      {"\0\0\0\0"s, ""},
      {"\xFE\xFE"s, ""},
      {"<a"s, ""},
      {" <\0"s, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.head));
    EXPECT_EQ(ForeignXmlEncoding(AsBytes(c.head)), c.want);
  }
}

// One way a part may be stored: the bytes of its text, and how it reads.
struct Form {
  const char* label;
  // The declaration put in front of the text; null keeps the text's own.
  const char* declared;
  std::string mark;
  int width;  // bytes per code unit: 1, 2 or 4
  bool big_endian;
  enum Reads { kSame, kReplaced, kRefused } reads;
  const char* refused_as;  // the encoding the failure names
};
const Form kForms[] = {
    {"UTF-16LE with its mark", nullptr, "\xFF\xFE", 2, false, Form::kSame, nullptr},
    {"UTF-16BE with its mark", nullptr, "\xFE\xFF", 2, true, Form::kSame, nullptr},
    {"UTF-16LE", nullptr, "", 2, false, Form::kSame, nullptr},
    {"UTF-16BE", nullptr, "", 2, true, Form::kSame, nullptr},
    {"UTF-32LE with its mark", nullptr, std::string("\xFF\xFE\0\0", 4), 4, false, Form::kSame, nullptr},
    {"UTF-32BE with its mark", nullptr, std::string("\0\0\xFE\xFF", 4), 4, true, Form::kSame, nullptr},
    {"UTF-32LE", nullptr, "", 4, false, Form::kSame, nullptr},
    {"UTF-32BE", nullptr, "", 4, true, Form::kSame, nullptr},
    {"UTF-16 declared, UTF-16LE stored", "UTF-16", "\xFF\xFE", 2, false, Form::kSame, nullptr},
    {"ISO-8859-1", "ISO-8859-1", "", 1, false, Form::kSame, nullptr},
    {"iso-8859-1", "iso-8859-1", "", 1, false, Form::kSame, nullptr},
    {"latin1", "latin1", "", 1, false, Form::kSame, nullptr},
    {"L1", "L1", "", 1, false, Form::kSame, nullptr},
    {"ISO_8859-1", "ISO_8859-1", "", 1, false, Form::kSame, nullptr},
    {"IBM819", "IBM819", "", 1, false, Form::kSame, nullptr},
    {"cp819", "cp819", "", 1, false, Form::kSame, nullptr},
    {"windows-1252", "windows-1252", "", 1, false, Form::kSame, nullptr},
    {"CP1252", "CP1252", "", 1, false, Form::kSame, nullptr},
    {"US-ASCII", "US-ASCII", "", 1, false, Form::kReplaced, nullptr},
    {"ascii", "ascii", "", 1, false, Form::kReplaced, nullptr},
    {"UTF-8", "UTF-8", "", 1, false, Form::kSame, nullptr},
    {"utf8", "utf8", "", 1, false, Form::kSame, nullptr},
    {"Utf-8 after a mark", "Utf-8", "\xEF\xBB\xBF", 1, false, Form::kSame, nullptr},
    {"Shift_JIS", "Shift_JIS", "", 1, false, Form::kRefused, "Shift_JIS"},
    {"windows-1251", "windows-1251", "", 1, false, Form::kRefused, "windows-1251"},
};

// The text's code points in the form. `text` is UTF-8; a declaration of
// its own is replaced when the form declares one.
std::string Encode(std::string text, const Form& form) {
  if (form.declared != nullptr) text = testing::Redeclared(text, form.declared);
  const std::string declared = form.declared != nullptr ? form.declared : "";
  if (declared == "UTF-8" || declared == "utf8" || declared == "Utf-8") return form.mark + text;
  return form.mark + testing::EncodeText(text, form.width, form.big_endian);
}

std::string Refusal(const std::string& part, const char* encoding) {
  return "The part '" + part + "' is encoded as " + encoding + ", which this library does not read beyond ASCII.";
}

// Each character from U+0080 as U+FFFD.
std::string Replaced(const std::string& utf8) {
  std::string out;
  for (char32_t cp : testing::CodePoints(utf8)) out += cp < 0x80 ? std::string(1, static_cast<char>(cp)) : "\xEF\xBF\xBD";
  return out;
}

// Bytes without exposing them: the package reads its parts as streams.
class PlainSource final : public ByteSource {
 public:
  explicit PlainSource(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}
  int64_t Length() const override { return static_cast<int64_t>(bytes_.size()); }
  size_t ReadAt(int64_t offset, std::span<uint8_t> dest) override {
    if (offset < 0 || static_cast<uint64_t>(offset) >= bytes_.size()) return 0;
    const size_t n = std::min(dest.size(), bytes_.size() - static_cast<size_t>(offset));
    std::memcpy(dest.data(), bytes_.data() + offset, n);
    return n;
  }
  void Dispose() override {}

 private:
  std::vector<uint8_t> bytes_;
};

ZipIndexPtr Package(const Parts& parts, bool memory) {
  std::vector<uint8_t> bytes = testing::StoredZip(parts);
  if (!memory) return ZipIndex::Open(std::make_shared<PlainSource>(std::move(bytes)), TabuloOptions::Default());
  auto keep = std::make_shared<std::vector<uint8_t>>(std::move(bytes));
  return ZipIndex::Open(std::make_shared<MemoryByteSource>(std::span<const uint8_t>(*keep), keep),
                        TabuloOptions::Default());
}

// A cell's text ("" for none).
std::string TextOf(const Row& row, const CellDesc& cell) {
  const CachedString text = CellView(row, cell).GetString();
  return text != nullptr ? *text : std::string();
}

// Every cell of every sheet, then the table count, as "sheet: kind text,
// ...; tables N"; or "!" and the message of the UnsupportedError that
// opening or reading raised ("?" and the message of any other failure).
std::string ReadAll(const std::function<std::shared_ptr<IExcelWorkbook>()>& open,
                    const std::function<size_t(const IExcelWorkbook&)>& tables) {
  try {
    std::shared_ptr<IExcelWorkbook> wb = open();
    std::string out;
    for (int32_t s = 0; s < wb->SheetCount(); ++s) {
      out += wb->GetSheet(s).Name() + ":";
      auto rows = wb->GetSheet(s).OpenRowEnumerator();
      while (rows->Advance()) {
        for (const CellDesc& cell : rows->Current().Cells) {
          out += " " + std::to_string(cell.Kind) + " " + TextOf(rows->Current(), cell);
        }
      }
      rows->Dispose();
      out += "; ";
    }
    out += "tables " + std::to_string(tables(*wb));
    wb->Dispose();
    return out;
  } catch (const UnsupportedError& e) {
    return std::string("!") + e.what();
  } catch (const TabuloError& e) {
    return std::string("?") + e.what();
  }
}

const char* const kRelsHead =
    R"(<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)";

std::string Relationship(const std::string& id, const std::string& type, const std::string& target) {
  return R"(<Relationship Id=")" + id + R"(" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/)" +
         type + R"(" Target=")" + target + R"("/>)";
}

// An XLSX package that reads every kind of XML part: the package's and the
// workbook's relationships, the workbook, its styles (the second format a
// date), its shared strings, a sheet, the sheet's relationships and a table.
Parts XlsxParts() {
  return {
      {"[Content_Types].xml", R"(<?xml version="1.0"?><Types xmlns="t"><Default Extension="xml" ContentType="x"/></Types>)"},
      {"_rels/.rels", kRelsHead + Relationship("rId1", "officeDocument", "xl/workbook.xml") + "</Relationships>"},
      {"xl/workbook.xml",
       R"(<?xml version="1.0" encoding="UTF-8"?><workbook xmlns:r="r"><sheets><sheet name="S" r:id="rId1"/></sheets></workbook>)"},
      {"xl/_rels/workbook.xml.rels", kRelsHead + Relationship("rId1", "worksheet", "worksheets/sheet1.xml") +
                                         Relationship("rId2", "styles", "styles.xml") +
                                         Relationship("rId3", "sharedStrings", "sharedStrings.xml") + "</Relationships>"},
      {"xl/styles.xml",
       R"(<?xml version="1.0"?><styleSheet><cellXfs count="2"><xf numFmtId="0"/><xf numFmtId="14"/></cellXfs></styleSheet>)"},
      {"xl/sharedStrings.xml", R"(<?xml version="1.0"?><sst count="1" uniqueCount="1"><si><t>hello</t></si></sst>)"},
      {"xl/worksheets/sheet1.xml",
       R"(<?xml version="1.0"?><worksheet><sheetData><row r="1"><c r="A1" t="s"><v>0</v></c>)"
       R"(<c r="B1" s="1"><v>45000</v></c></row></sheetData></worksheet>)"},
      {"xl/worksheets/_rels/sheet1.xml.rels", kRelsHead + Relationship("rId1", "table", "../tables/table1.xml") +
                                                  "</Relationships>"},
      {"xl/tables/table1.xml",
       R"(<?xml version="1.0"?><table id="1" displayName="T" ref="A1:B1" headerRowCount="0">)"
       R"(<tableColumns count="2"><tableColumn name="a"/><tableColumn name="b"/></tableColumns></table>)"},
  };
}

size_t XlsxTables(const IExcelWorkbook& wb) {
  return dynamic_cast<const XlsxWorkbook&>(wb).Tables()->size();
}
size_t XlsbTables(const IExcelWorkbook& wb) {
  return dynamic_cast<const XlsbWorkbook&>(wb).Tables()->size();
}

const std::string kXlsxRead = "S: 1 hello 3 45000; tables 1";

// A part rewritten; the others as they were.
Parts With(Parts parts, const std::string& name, const std::function<std::string(const std::string&)>& rewrite) {
  bool found = false;
  for (auto& [part, text] : parts) {
    if (part == name) {
      text = rewrite(text);
      found = true;
    }
  }
  EXPECT_TRUE(found) << name;
  return parts;
}

std::string Backslashed(std::string name) {
  std::replace(name.begin(), name.end(), '/', '\\');
  return name;
}

// Every entry renamed, and each one alone, with the package in memory and
// read through streams (the shared strings are then streamed).
TEST(PartNamesAndEncodingsTest, BackslashNamesForEveryKindOfXlsxPart) {
  const Parts parts = XlsxParts();
  for (bool memory : {true, false}) {
    SCOPED_TRACE(memory ? "memory" : "plain source");
    auto read = [&](const Parts& p) {
      return ReadAll([&] { return std::shared_ptr<IExcelWorkbook>(XlsxWorkbook::Open(Package(p, memory), TabuloOptions::Default())); },
                     XlsxTables);
    };
    Parts all = parts;
    for (auto& part : all) part.first = Backslashed(part.first);
    EXPECT_EQ(read(all), kXlsxRead);
    for (const auto& [name, text] : parts) {
      SCOPED_TRACE(name);
      Parts one = parts;
      for (auto& part : one) {
        if (part.first == name) part.first = Backslashed(part.first);
      }
      EXPECT_EQ(read(one), kXlsxRead);
      if (name.find('/') == std::string::npos) continue;  // no twin of its own
      // Beside its exact twin the renamed entry is never read: an empty
      // twin would leave no sheet, string, style or table.
      Parts twins = parts;
      for (const auto& part : parts) {
        if (part.first == name) twins.emplace(twins.begin(), Backslashed(name), "");
      }
      EXPECT_EQ(read(twins), kXlsxRead);
    }
  }
}

// A name in other letter cases: every ASCII letter upper, lower, and each
// swapped. Some equal the name ("_rels/.rels" has no capital to lower).
std::vector<std::string> CaseVariants(const std::string& name) {
  std::string upper = name, lower = name, swapped = name;
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool is_upper = c >= 'A' && c <= 'Z';
    const bool is_lower = c >= 'a' && c <= 'z';
    if (is_lower) upper[i] = static_cast<char>(c - 32);
    if (is_upper) lower[i] = static_cast<char>(c + 32);
    if (is_upper || is_lower) swapped[i] = static_cast<char>(c ^ 32);
  }
  return {upper, lower, swapped};
}

// Reads `parts` every way a package is read: the reader over the package in
// memory and over a plain source (the shared strings are then streamed),
// and the facade detecting the format. All three must agree.
std::string ReadEveryWay(const Parts& parts, bool xlsb) {
  const auto tables = xlsb ? XlsbTables : XlsxTables;
  std::vector<std::string> got;
  for (bool memory : {true, false}) {
    got.push_back(ReadAll(
        [&]() -> std::shared_ptr<IExcelWorkbook> {
          if (xlsb) return XlsbWorkbook::Open(Package(parts, memory), TabuloOptions::Default());
          return XlsxWorkbook::Open(Package(parts, memory), TabuloOptions::Default());
        },
        tables));
  }
  auto bytes = std::make_shared<std::vector<uint8_t>>(testing::StoredZip(parts));
  got.push_back(ReadAll([&] { return Excel::OpenMemory(*bytes, bytes, ExcelFileFormat::kUnknown); }, tables));
  EXPECT_EQ(got[0], got[1]) << "memory and plain source";
  EXPECT_EQ(got[0], got[2]) << "reader and facade";
  return got[0];
}

// Every entry renamed in another letter case, and each one alone, then the
// same entry beside its exact name or its backslash twin (which win over it
// wherever they stand: the case twin is empty and would leave no sheet,
// string, style or table).
void ExpectCaseTwinsRead(const Parts& parts, bool xlsb, const std::string& want) {
  ASSERT_EQ(ReadEveryWay(parts, xlsb), want);
  for (int v = 0; v < 3; ++v) {
    Parts all = parts;
    for (auto& part : all) part.first = CaseVariants(part.first)[static_cast<size_t>(v)];
    EXPECT_EQ(ReadEveryWay(all, xlsb), want) << "all renamed, variant " << v;
    for (auto& part : all) part.first = Backslashed(part.first);
    EXPECT_EQ(ReadEveryWay(all, xlsb), want) << "all renamed with backslashes, variant " << v;
  }
  for (size_t i = 0; i < parts.size(); ++i) {
    const std::string& name = parts[i].first;
    for (const std::string& variant : CaseVariants(name)) {
      if (variant == name) continue;
      SCOPED_TRACE(variant);
      Parts one = parts;
      one[i].first = variant;
      EXPECT_EQ(ReadEveryWay(one, xlsb), want);
      one[i].first = Backslashed(variant);
      EXPECT_EQ(ReadEveryWay(one, xlsb), want) << "with backslashes";
      // An empty case twin before the exact name and after it.
      Parts before = parts, after = parts;
      before.emplace(before.begin(), variant, "");
      after.emplace_back(variant, "");
      EXPECT_EQ(ReadEveryWay(before, xlsb), want) << "exact after its twin";
      EXPECT_EQ(ReadEveryWay(after, xlsb), want) << "exact before its twin";
      if (name.find('/') == std::string::npos) continue;  // no backslash twin
      // The backslash twin holds the part; an empty case twin stands before
      // it, and one with backslashes after it.
      Parts twins = parts;
      twins[i].first = Backslashed(name);
      twins.emplace(twins.begin(), variant, "");
      twins.emplace_back(Backslashed(variant), "");
      EXPECT_EQ(ReadEveryWay(twins, xlsb), want) << "backslash twin between case twins";
    }
  }
}

// Real packages store xl/SharedStrings.xml, xl/sharedstrings.xml or
// [content_types].xml: part names are compared without ASCII case, so each
// answers for its part, where the shared strings read as empty text and a
// sheet or the workbook was missing.
TEST(PartNamesAndEncodingsTest, CaseTwinsForEveryKindOfXlsxPart) {
  ExpectCaseTwinsRead(XlsxParts(), false, kXlsxRead);
}

// The parts an XLSB package reads: its relationships, the workbook, the
// styles (the second format a date), the shared strings, a sheet, the
// sheet's relationships and a table.
// An XLSB table part: BrtBeginList of A1:B1 (id 1, no header row, named
// "T") and its two BrtBeginListCol, "a" and "b".
testing::Bytes XlsbTablePart() {
  using namespace testing;
  Bytes list;
  for (uint32_t v : {0u, 0u, 0u, 1u, 0u, 1u, 0u, 0u}) Put32(list, v);
  list.resize(64, 0);
  PutWide(list, u"T");
  PutWide(list, u"T");
  Bytes table = Record(343, list);
  for (const char16_t* column : {u"a", u"b"}) {
    Bytes col(24, 0);
    PutWide(col, column);
    PutWide(col, u"");
    Append(table, Record(347, col));
  }
  return table;
}

Parts XlsbParts() {
  using namespace testing;
  const Bytes table = XlsbTablePart();
  const Bytes sheet = RowHdr() + IsstCell(0, 0, 0) + RealCell(1, 1, 45000) + EndSheetData();
  return {
      {"[Content_Types].xml", R"(<?xml version="1.0"?><Types xmlns="t"><Default Extension="bin" ContentType="x"/></Types>)"},
      {"_rels/.rels", kRelsHead + Relationship("rId1", "officeDocument", "xl/workbook.bin") + "</Relationships>"},
      {"xl/workbook.bin", AsString(BundleSh(0, u"rId1", u"S"))},
      {"xl/_rels/workbook.bin.rels", kRelsHead + Relationship("rId1", "worksheet", "worksheets/sheet1.bin") +
                                         "</Relationships>"},
      {"xl/styles.bin", AsString(Record(617, {}) + Xf(0) + Xf(14) + Record(618, {}))},
      {"xl/sharedStrings.bin", AsString(BeginSst(1, 1) + SstItem(u"hello"))},
      {"xl/worksheets/sheet1.bin", AsString(sheet)},
      {"xl/worksheets/_rels/sheet1.bin.rels", kRelsHead + Relationship("rId1", "table", "../tables/table1.bin") +
                                                  "</Relationships>"},
      {"xl/tables/table1.bin", AsString(table)},
  };
}

// XLSB parts too: xl/SharedStrings.bin is one real package's.
TEST(PartNamesAndEncodingsTest, CaseTwinsForEveryKindOfXlsbPart) {
  ExpectCaseTwinsRead(XlsbParts(), true, "S: 1 hello 3 45000; tables 1");
}

// A workbook part the content types alone mark as BIFF12, beside
// [content_types].xml: without it the facade takes it for SpreadsheetML.
// And a relationship naming the workbook part in another case than its
// entry.
TEST(PartNamesAndEncodingsTest, CaseTwinsOfRelocatedWorkbookParts) {
  const std::string want = "S: 1 hello 3 45000; tables 1";
  Parts typed;
  for (const auto& [name, text] : XlsbParts()) {
    if (name == "xl/workbook.bin") {
      typed.emplace_back("book/workbook", text);
    } else if (name == "xl/_rels/workbook.bin.rels") {
      typed.emplace_back("book/_rels/workbook.rels",
                         kRelsHead + Relationship("rId1", "worksheet", "../xl/worksheets/sheet1.bin") +
                             Relationship("rId2", "styles", "../xl/styles.bin") +
                             Relationship("rId3", "sharedStrings", "../xl/sharedStrings.bin") + "</Relationships>");
    } else if (name == "_rels/.rels") {
      typed.emplace_back(name, kRelsHead + Relationship("rId1", "officeDocument", "/book/workbook") + "</Relationships>");
    } else if (name == "[Content_Types].xml") {
      typed.emplace_back(name, R"(<?xml version="1.0"?><Types xmlns="t"><Override PartName="/book/workbook" )"
                               R"(ContentType="application/vnd.ms-excel.sheet.binary.macroEnabled.main"/></Types>)");
    } else {
      typed.emplace_back(name, text);
    }
  }
  auto facade = [](const Parts& p) {
    auto bytes = std::make_shared<std::vector<uint8_t>>(testing::StoredZip(p));
    return ReadAll([&] { return Excel::OpenMemory(*bytes, bytes, ExcelFileFormat::kUnknown); }, XlsbTables);
  };
  ASSERT_EQ(facade(typed), want);
  for (const std::string& types : CaseVariants("[Content_Types].xml")) {
    SCOPED_TRACE(types);
    Parts renamed = typed;
    for (auto& part : renamed) {
      if (part.first == "[Content_Types].xml") part.first = types;
    }
    EXPECT_EQ(facade(renamed), want);
  }
  // Every entry in upper case, the targets as they were; then the targets
  // in upper case, the entries as they were.
  Parts upper = typed;
  for (auto& part : upper) part.first = CaseVariants(part.first)[0];
  EXPECT_EQ(facade(upper), want);
  Parts targets = XlsxParts();
  for (auto& part : targets) {
    if (part.first == "_rels/.rels") {
      part.second = kRelsHead + Relationship("rId1", "officeDocument", "XL/WORKBOOK.XML") + "</Relationships>";
    }
  }
  EXPECT_EQ(ReadEveryWay(targets, false), kXlsxRead);
}

// Still nothing answers for a part whose name differs otherwise: the
// failures name the part asked for.
TEST(PartNamesAndEncodingsTest, NoTwinStillFails) {
  Parts sheet = XlsxParts();
  for (auto& part : sheet) {
    if (part.first == "xl/worksheets/sheet1.xml") part.first = "xl/worksheets/sheet1.xm";
  }
  EXPECT_EQ(ReadEveryWay(sheet, false), "?Worksheet part not found: xl/worksheets/sheet1.xml");
  Parts workbook = XlsxParts();
  for (auto& part : workbook) {
    if (part.first == "xl/workbook.xml") part.first = "xl/work_book.xml";
  }
  EXPECT_EQ(ReadEveryWay(workbook, false), "?The workbook part 'xl/workbook.xml' is missing from the package.");
}

// XlsxParts with text beyond ASCII in every part whose text reaches the
// caller: the sheet name, a shared string and an inline string.
Parts TextParts() {
  Parts parts = XlsxParts();
  parts = With(parts, "xl/workbook.xml", [](std::string t) { return t.replace(t.find("name=\"S\""), 8, "name=\"Série\""); });
  parts = With(parts, "xl/sharedStrings.xml", [](std::string t) { return t.replace(t.find("hello"), 5, "Emissão"); });
  parts = With(parts, "xl/worksheets/sheet1.xml", [](std::string t) {
    return t.replace(t.find("</row>"), 0, R"(<c r="C1" t="inlineStr"><is><t>Nº Nota Fiscal</t></is></c>)");
  });
  return parts;
}

// The words of TextParts, by part.
const std::pair<const char*, const char*> kWords[] = {
    {"xl/workbook.xml", "Série"},
    {"xl/sharedStrings.xml", "Emissão"},
    {"xl/worksheets/sheet1.xml", "Nº Nota Fiscal"},
};
const std::string kTextRead = "Série: 1 Emissão 3 45000 1 Nº Nota Fiscal; tables 1";

// What reading TextParts gives with `name` stored in `form`.
std::string ExpectedRead(const std::string& name, const Form& form, const std::string& read = kTextRead) {
  for (const auto& [part, word] : kWords) {
    if (name != part) continue;
    if (form.reads == Form::kRefused) return "!" + Refusal(name, form.refused_as);
    if (form.reads == Form::kReplaced) {
      std::string out = read;
      return out.replace(out.find(word), std::strlen(word), Replaced(word));
    }
  }
  return read;
}

// Every XML part in every form, with the package in memory (shared strings
// read whole) and read through streams (shared strings streamed).
TEST(PartNamesAndEncodingsTest, EveryXmlPartOfAnXlsxPackageInEveryEncoding) {
  const Parts parts = TextParts();
  for (bool memory : {true, false}) {
    SCOPED_TRACE(memory ? "memory" : "plain source");
    auto open = [&](const Parts& p) {
      return [p, memory] { return std::shared_ptr<IExcelWorkbook>(XlsxWorkbook::Open(Package(p, memory), TabuloOptions::Default())); };
    };
    EXPECT_EQ(ReadAll(open(parts), XlsxTables), kTextRead);
    for (const auto& [name, text] : parts) {
      // Only relocated workbook parts need their content type.
      if (name == "[Content_Types].xml") continue;
      for (const Form& form : kForms) {
        SCOPED_TRACE(name + " as " + form.label);
        const Parts encoded = With(parts, name, [&](const std::string& t) { return Encode(t, form); });
        EXPECT_EQ(ReadAll(open(encoded), XlsxTables), ExpectedRead(name, form));
      }
    }
    // Every part at once in one form.
    for (const Form& form : kForms) {
      if (form.reads != Form::kSame) continue;
      SCOPED_TRACE(std::string("every part as ") + form.label);
      Parts encoded = parts;
      for (auto& part : encoded) part.second = Encode(part.second, form);
      EXPECT_EQ(ReadAll(open(encoded), XlsxTables), kTextRead);
    }
  }
}

// The content types decide a relocated workbook part's format; the shared
// strings, sheets and tables are found through relationships wherever they
// lie, and read in their encoding there too.
TEST(PartNamesAndEncodingsTest, RelocatedXlsxParts) {
  Parts parts;
  for (const auto& [name, text] : TextParts()) {
    std::string moved = name;
    if (moved.starts_with("xl/")) moved = "wb/" + moved.substr(3);
    parts.emplace_back(moved, text);
  }
  parts = With(parts, "_rels/.rels", [](const std::string&) {
    return kRelsHead + Relationship("rId1", "officeDocument", "wb/workbook") + "</Relationships>";
  });
  for (auto& part : parts) {
    if (part.first == "wb/workbook.xml") part.first = "wb/workbook";
    if (part.first == "wb/_rels/workbook.xml.rels") part.first = "wb/_rels/workbook.rels";
  }
  auto open = [](const Parts& p) {
    return [p] { return std::shared_ptr<IExcelWorkbook>(XlsxWorkbook::Open(Package(p, true), TabuloOptions::Default())); };
  };
  ASSERT_EQ(ReadAll(open(parts), XlsxTables), kTextRead);
  const Form& shift_jis = kForms[std::size(kForms) - 2];
  ASSERT_EQ(shift_jis.reads, Form::kRefused);
  for (const char* name : {"[Content_Types].xml", "wb/workbook", "wb/_rels/workbook.rels", "wb/styles.xml",
                           "wb/sharedStrings.xml", "wb/worksheets/sheet1.xml", "wb/worksheets/_rels/sheet1.xml.rels",
                           "wb/tables/table1.xml"}) {
    SCOPED_TRACE(name);
    const Parts utf16 = With(parts, name, [](const std::string& t) { return Encode(t, kForms[0]); });
    EXPECT_EQ(ReadAll(open(utf16), XlsxTables), kTextRead);
    const Parts latin1 = With(parts, name, [](const std::string& t) { return Encode(t, kForms[9]); });
    EXPECT_EQ(ReadAll(open(latin1), XlsxTables), kTextRead);
    const std::string n(name);
    const bool worded = n == "wb/workbook" || n == "wb/sharedStrings.xml" || n == "wb/worksheets/sheet1.xml";
    const Parts refused = With(parts, name, [&](const std::string& t) { return Encode(t, shift_jis); });
    EXPECT_EQ(ReadAll(open(refused), XlsxTables), worded ? "!" + Refusal(name, "Shift_JIS") : kTextRead);
  }
}

// A sheet in an encoding this library cannot read fails when its rows reach
// the first byte from 0x80, row views never seeing the bytes; reading on
// fails the same way rather than going on after the hole.
TEST(PartNamesAndEncodingsTest, RefusedSheetFailsEveryAdvance) {
  const Form& form = kForms[std::size(kForms) - 1];
  ASSERT_EQ(form.reads, Form::kRefused);
  Parts parts = With(TextParts(), "xl/worksheets/sheet1.xml", [&](std::string t) {
    // An ASCII row first, longer than what the reader looks ahead: it is
    // read before the failure.
    t.replace(t.find("<row r=\"1\">"), 0,
              R"(<row r="1"><c r="A1" t="inlineStr"><is><t>)" + std::string(1000, 'k') + "</t></is></c></row>");
    t.replace(t.find("<row r=\"1\"><c r=\"A1\" t=\"s\">"), 11, "<row r=\"2\">");
    return Encode(t, form);
  });
  for (bool memory : {true, false}) {
    auto wb = XlsxWorkbook::Open(Package(parts, memory), TabuloOptions::Default());
    auto rows = wb->OpenRows(0);
    ASSERT_TRUE(rows->Advance());
    ASSERT_EQ(rows->Current().Cells.size(), 1u);
    EXPECT_EQ(TextOf(rows->Current(), rows->Current().Cells[0]), std::string(1000, 'k'));
    for (int i = 0; i < 3; ++i) {
      try {
        rows->Advance();
        ADD_FAILURE() << "read a row";
      } catch (const UnsupportedError& e) {
        EXPECT_EQ(e.Message(), Refusal("xl/worksheets/sheet1.xml", "windows-1251"));
      }
    }
    rows->Dispose();
    wb->Dispose();
  }
}

// A sheet whose root is never found, its first read failing: a CRC-32
// that does not match, found with the part's last byte inside the first
// window (the stream has ended then), or a prolog comment longer than
// MaxCellBytes (bytes are still unread). The first Advance fails; a caller
// that reads on is answered without scanning for rows with no tokens.
TEST(PartNamesAndEncodingsTest, AdvanceAfterAFailedFirstRead) {
  const std::string comment = "<!--" + std::string(300000, 'c') + "-->";
  struct Case {
    const char* name;
    bool wrong_crc;
    std::string prolog;
    int32_t max_cell_bytes;
    std::string first_failure;
  };
  const Case cases[] = {
      {"wrong CRC-32", true, "", 0, "The ZIP entry's data does not match its CRC-32."},
      {"prolog past MaxCellBytes", false, comment, 1024, "MaxCellBytes limit exceeded: "},
  };
  for (const Case& c : cases) {
    std::vector<testing::ZipPart> zip;
    for (const auto& [name, text] : XlsxParts()) {
      const bool sheet = name == "xl/worksheets/sheet1.xml";
      zip.push_back({name, sheet ? c.prolog + text : text, true, sheet && c.wrong_crc ? 1u : 0u});
    }
    const TabuloOptions options =
        c.max_cell_bytes > 0 ? TabuloOptions::Default().WithMaxCellBytes(c.max_cell_bytes) : TabuloOptions::Default();
    for (bool memory : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (memory ? " (memory)" : " (plain source)"));
      auto keep = std::make_shared<std::vector<uint8_t>>(testing::Zip(zip));
      ZipIndexPtr package =
          memory ? ZipIndex::Open(std::make_shared<MemoryByteSource>(std::span<const uint8_t>(*keep), keep), options)
                 : ZipIndex::Open(std::make_shared<PlainSource>(*keep), options);
      auto wb = XlsxWorkbook::Open(package, options);
      auto rows = wb->OpenRows(0);
      try {
        rows->Advance();
        ADD_FAILURE() << "read a row";
      } catch (const TabuloError& e) {
        EXPECT_EQ(e.Message().substr(0, c.first_failure.size()), c.first_failure);
      }
      for (int i = 0; i < 2; ++i) {
        try {
          rows->Advance();
        } catch (const TabuloError&) {
        }
      }
      rows->Dispose();
      wb->Dispose();
    }
  }
}

// An XLSB package: its relationship parts are XML and read in their
// encoding; its BIFF12 parts are not, even when their first record reads as
// "3C 00" (record type 60 with an empty body, which the readers pass over):
// converted as UTF-16 they would lose their records.
TEST(PartNamesAndEncodingsTest, XlsbRelationshipsOnly) {
  using namespace testing;
  const Bytes lead = Record(60, {});
  ASSERT_EQ(AsString(lead), std::string("<\0", 2));
  const Bytes table = XlsbTablePart();
  const Bytes sheet = lead + RowHdr() + StCell(0, 0, u"hello") + EndSheetData();
  const Parts parts = {
      {"_rels/.rels", kRelsHead + Relationship("rId1", "officeDocument", "xl/workbook.bin") + "</Relationships>"},
      {"xl/workbook.bin", AsString(lead + BundleSh(0, u"rId1", u"S"))},
      {"xl/_rels/workbook.bin.rels", kRelsHead + Relationship("rId1", "worksheet", "worksheets/sheet1.bin") +
                                         "</Relationships>"},
      {"xl/styles.bin", AsString(lead)},
      {"xl/worksheets/sheet1.bin", AsString(sheet)},
      {"xl/worksheets/_rels/sheet1.bin.rels", kRelsHead + Relationship("rId1", "table", "../tables/table1.bin") +
                                                  "</Relationships>"},
      {"xl/tables/table1.bin", AsString(lead + table)},
  };
  auto open = [](const Parts& p) {
    return [p] { return std::shared_ptr<IExcelWorkbook>(XlsbWorkbook::Open(Package(p, true), TabuloOptions::Default())); };
  };
  ASSERT_EQ(ReadAll(open(parts), XlsbTables), "S: 1 hello; tables 1");
  for (const char* name : {"_rels/.rels", "xl/_rels/workbook.bin.rels", "xl/worksheets/_rels/sheet1.bin.rels"}) {
    for (const Form& form : kForms) {
      SCOPED_TRACE(std::string(name) + " as " + form.label);
      const Parts encoded = With(parts, name, [&](const std::string& t) { return Encode(t, form); });
      EXPECT_EQ(ReadAll(open(encoded), XlsbTables), "S: 1 hello; tables 1");
    }
  }
}

// Detection reads the package's relationships before choosing a reader;
// both read in their encoding through the facade.
TEST(PartNamesAndEncodingsTest, ConvertedThroughTheFacade) {
  const Parts parts = With(TextParts(), "xl/workbook.xml", [](const std::string& t) { return Encode(t, kForms[0]); });
  auto bytes = std::make_shared<std::vector<uint8_t>>(testing::StoredZip(parts));
  for (ExcelFileFormat format : {ExcelFileFormat::kUnknown, ExcelFileFormat::kXlsx}) {
    EXPECT_EQ(ReadAll([&] { return Excel::OpenMemory(*bytes, bytes, format); }, XlsxTables), kTextRead);
  }
  const Parts rels = With(TextParts(), "_rels/.rels", [](const std::string& t) { return Encode(t, kForms[1]); });
  auto rels_bytes = std::make_shared<std::vector<uint8_t>>(testing::StoredZip(rels));
  for (ExcelFileFormat format : {ExcelFileFormat::kUnknown, ExcelFileFormat::kXlsx}) {
    EXPECT_EQ(ReadAll([&] { return Excel::OpenMemory(*rels_bytes, rels_bytes, format); }, XlsxTables), kTextRead);
  }
}

}  // namespace
}  // namespace tabulo
