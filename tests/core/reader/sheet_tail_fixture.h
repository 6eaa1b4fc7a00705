// One-sheet XLSX and XLSB packages whose sheet part goes on after the end of
// its sheet data (merged ranges, the closing records), with the sheet
// entry's recorded CRC-32 or size damaged on request. The rows end before
// the entry does, so only reading on to its last byte can find the damage.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/io/errors.h"
#include "core/reader/excel.h"
#include "core/reader/options.h"
#include "tests/core/reader/xlsb/biff12_builder.h"
#include "tests/core/reader/xlsx/package_builder.h"

namespace tabulo::testing {

enum class SheetFormat { kXlsx, kXlsb };
enum class EntryDamage { kNone, kCrc, kSizeOver, kSizeUnder };

struct TailSheet {
  SheetFormat format = SheetFormat::kXlsx;
  int32_t rows = 20000;
  // Past every buffer of the read (cursor window, inflate window, prefetch
  // chunks and queue), or a few bytes that the last read of the rows takes.
  bool big_tail = false;
  bool deflate = false;
  EntryDamage damage = EntryDamage::kNone;

  static TailSheet Of(SheetFormat format, EntryDamage damage = EntryDamage::kNone,
                      bool big_tail = true, bool deflate = true) {
    TailSheet s;
    s.format = format;
    s.damage = damage;
    s.big_tail = big_tail;
    s.deflate = deflate;
    return s;
  }
};

constexpr size_t kBigTailBytes = 300000;

// Rows 1..rows, each one number cell in column A holding its row number;
// then the tail.
inline std::string TailSheetXml(const TailSheet& s) {
  std::string x = "<?xml version=\"1.0\"?><worksheet><sheetData>";
  for (int32_t r = 1; r <= s.rows; ++r) {
    const std::string n = std::to_string(r);
    x += "<row r=\"" + n + "\"><c r=\"A" + n + "\"><v>" + n + "</v></c></row>";
  }
  x += "</sheetData>";
  if (s.big_tail) {
    std::string merges = "<mergeCells>";
    for (int32_t i = 1; merges.size() < kBigTailBytes; ++i) {
      merges += "<mergeCell ref=\"B" + std::to_string(i) + ":C" + std::to_string(i) + "\"/>";
    }
    x += merges + "</mergeCells></worksheet>";
  } else {
    x += "</worksheet>\r\n";
  }
  return x;
}

inline Bytes TailSheetBin(const TailSheet& s) {
  Bytes b = Record(129, {});  // BrtBeginSheet
  Append(b, Record(145, {}));  // BrtBeginSheetData
  for (int32_t r = 1; r <= s.rows; ++r) {
    Append(b, RowHdr(static_cast<uint32_t>(r - 1)));
    // An RK integer: the value shifted past the two flag bits.
    Append(b, RkCell(0, 0, (static_cast<uint32_t>(r) << 2) | 2));
  }
  Append(b, EndSheetData());
  if (s.big_tail) {
    Append(b, Record(177, Bytes(4, 0)));  // BrtBeginMergeCells
    Bytes merge(16, 0);
    const size_t end = b.size() + kBigTailBytes;
    while (b.size() < end) {
      Append(b, Record(176, merge));  // BrtMergeCell
    }
    Append(b, Record(178, {}));  // BrtEndMergeCells
  }
  Append(b, Record(130, {}));  // BrtEndSheet
  return b;
}

inline std::vector<uint8_t> TailPackage(const TailSheet& s) {
  ZipPart sheet;
  sheet.deflate = s.deflate;
  if (s.damage == EntryDamage::kCrc) sheet.crc_xor = 1;
  if (s.damage == EntryDamage::kSizeOver) sheet.size_delta = 1;
  if (s.damage == EntryDamage::kSizeUnder) sheet.size_delta = -1;
  std::vector<ZipPart> parts;
  if (s.format == SheetFormat::kXlsx) {
    parts.push_back({"xl/workbook.xml",
                     R"(<?xml version="1.0"?><workbook xmlns:r="r"><sheets><sheet name="S" r:id="rId1"/></sheets></workbook>)"});
    parts.push_back({"xl/_rels/workbook.xml.rels",
                     R"(<?xml version="1.0"?><Relationships><Relationship Id="rId1" Type="x/worksheet" Target="worksheets/sheet1.xml"/></Relationships>)"});
    sheet.name = "xl/worksheets/sheet1.xml";
    sheet.data = TailSheetXml(s);
  } else {
    parts.push_back({"xl/workbook.bin", AsString(BundleSh(0, u"rId1", u"S"))});
    parts.push_back({"xl/_rels/workbook.bin.rels", WorkbookRels(1)});
    sheet.name = "xl/worksheets/sheet1.bin";
    sheet.data = AsString(TailSheetBin(s));
  }
  parts.push_back(sheet);
  return Zip(parts);
}

inline const char* DamageName(EntryDamage d) {
  switch (d) {
    case EntryDamage::kNone: return "sound";
    case EntryDamage::kCrc: return "crc";
    case EntryDamage::kSizeOver: return "size+1";
    case EntryDamage::kSizeUnder: return "size-1";
  }
  return "?";
}

inline std::string TailName(const TailSheet& s, bool prefetch) {
  return std::string(s.format == SheetFormat::kXlsx ? "xlsx" : "xlsb") + " " + DamageName(s.damage) +
         (s.big_tail ? " big-tail" : " small-tail") + (s.deflate ? " deflated" : " stored") +
         (prefetch ? " prefetch" : "");
}

constexpr char kCrcMessage[] = "The ZIP entry's data does not match its CRC-32.";
constexpr char kLessMessage[] = "The ZIP entry produced less data than its declared uncompressed size.";
constexpr char kMoreMessage[] = "The ZIP entry produced more data than its declared uncompressed size.";

// The failure the entry stream gives. A stored entry's data is bounded by
// its recorded size, so a wrong size there shows as a wrong CRC-32.
inline const char* ExpectedFailure(const TailSheet& s) {
  switch (s.damage) {
    case EntryDamage::kNone: return nullptr;
    case EntryDamage::kCrc: return kCrcMessage;
    case EntryDamage::kSizeOver: return s.deflate ? kLessMessage : kCrcMessage;
    case EntryDamage::kSizeUnder: return s.deflate ? kMoreMessage : kCrcMessage;
  }
  return nullptr;
}

// Every damaged combination of the table: format x damage x tail x method.
inline std::vector<TailSheet> DamagedTailSheets() {
  std::vector<TailSheet> out;
  for (SheetFormat f : {SheetFormat::kXlsx, SheetFormat::kXlsb}) {
    for (EntryDamage d : {EntryDamage::kCrc, EntryDamage::kSizeOver, EntryDamage::kSizeUnder}) {
      for (bool big : {false, true}) {
        for (bool deflate : {false, true}) out.push_back(TailSheet::Of(f, d, big, deflate));
      }
    }
  }
  return out;
}

// What a row enumerator delivered before it ended or failed.
struct TailRead {
  int32_t rows = 0;
  double last = 0;        // the last row's number
  std::string failure;    // an InvalidDataError's message, or empty
};

inline TailRead ReadTailRows(const std::vector<uint8_t>& package, const TabuloOptions& options) {
  auto bytes = std::make_shared<std::vector<uint8_t>>(package);
  Excel::WorkbookPtr workbook = Excel::OpenMemory(*bytes, bytes, ExcelFileFormat::kUnknown, &options);
  std::unique_ptr<IExcelRowEnumerator> rows = workbook->GetSheet(0).OpenRowEnumerator();
  TailRead read;
  try {
    while (rows->Advance()) {
      ++read.rows;
      read.last = rows->Current().Cells.empty() ? -1 : rows->Current().Cells[0].Number;
    }
  } catch (const InvalidDataError& e) {
    read.failure = e.Message();
  }
  rows->Dispose();
  workbook->Dispose();
  return read;
}

}  // namespace tabulo::testing
