/*
 * Opens a workbook whose parts are BIFF12 records and hands out row enumerators over its sheets.
 * Load drives the static parsers: the workbook part gives the sheet list and the 1904 flag, then
 * come styles, tables and shared strings, and only after these are the sheets made and the tables
 * bound. The parsers here touch no members: each walks its part through one shared record loop and
 * returns its result. They tolerate records too short for their fields instead of throwing.
 */
#include "core/reader/xlsb/xlsb_workbook.h"

#include <unordered_map>

#include "core/io/byte_source.h"
#include "core/io/double_text.h"
#include "core/io/endian.h"
#include "core/io/errors.h"
#include "core/io/value_text.h"
#include "core/reader/package_relationships.h"

namespace tabulo {

namespace {

constexpr std::string_view kOwner = "XlsbWorkbook";

std::string Utf8Of(const XlsbWideString& text) {
  std::string out;
  if (text.characters.empty()) return out;
  out.resize(Utf16Text::MaxUtf8Bytes(text.Units()));
  const size_t n = Utf16Text::AppendUtf8(text.characters.data(), text.Units(),
                                         reinterpret_cast<uint8_t*>(out.data()));
  out.resize(n);
  return out;
}

// Walks the complete records of a whole part; the first incomplete one ends
// the walk (a cut part keeps what came before).
template <typename F>
void ForEachRecord(std::span<const uint8_t> part, F&& f) {
  // The callback returns true to go on and false to stop early, so a parser that skips a record
  // must still return true.
  XlsbRecord record;
  size_t pos = 0;
  while (XlsbRecords::TryReadRecord(part, pos, record)) {
    if (!f(record)) return;
    pos = record.next;
  }
}

}  // namespace

// Joins each sheet record to its relationship by id and keeps the record order. A record that is
// too short, has an unreadable string or names an unknown id is left out, so a position in the
// result can differ from the record's position in the part.
std::vector<SheetEntry> XlsbWorkbook::ParseSheets(std::span<const uint8_t> workbook,
                                                  std::span<const uint8_t> relationships,
                                                  const WorkbookPart& part) {
  std::vector<SheetEntry> entries;
  if (workbook.empty()) return entries;
  const auto rels = PackageRelationships::Parse(relationships);
  ForEachRecord(workbook, [&](const XlsbRecord& record) {
    if (record.type != XlsbRecordType::kBundleSh) return true;
    const std::span<const uint8_t> body = record.body;
    // The strings start at byte 8, and the first needs at least its 4-byte count, hence 12. The
    // state load from byte 0 relies on this check as well.
    if (body.size() < 12) return true;
    // The relationship id is binary here: no namespace or prefix is involved.
    XlsbWideString id;
    if (!XlsbRecords::ReadWideString(body, 8, id)) return true;
    XlsbWideString name;
    if (!XlsbRecords::ReadWideString(body, 8 + id.consumed, name)) return true;
    auto it = rels.find(Utf8Of(id));
    if (it == rels.end()) return true;
    SheetEntry entry;
    entry.Name = Utf8Of(name);
    entry.PartName = part.ResolveTarget(it->second);
    const uint32_t state = LoadLeUnchecked<uint32_t>(body.data());
    // Any state other than 1 or 2 counts as visible.
    entry.Visibility = state == 1   ? ExcelSheetVisibility::kHidden
                       : state == 2 ? ExcelSheetVisibility::kVeryHidden
                                    : ExcelSheetVisibility::kVisible;
    entries.push_back(std::move(entry));
    return true;
  });
  return entries;
}

// The first properties record with at least 4 bytes decides, and the walk stops there. Without one
// the answer is false, the 1900 date system.
bool XlsbWorkbook::ReadDate1904(std::span<const uint8_t> workbook) {
  bool date1904 = false;
  ForEachRecord(workbook, [&](const XlsbRecord& record) {
    if (record.type != XlsbRecordType::kWbProp || record.body.size() < 4) return true;
    date1904 = (record.body[0] & 1) != 0;
    return false;
  });
  return date1904;
}

// Returns one byte per cell format, in record order: 1 for a date format, 0 otherwise. Each format
// id is looked up when its cell format is met, so a number format defined after that point has no
// effect on it.
std::vector<uint8_t> XlsbWorkbook::ParseStyles(std::span<const uint8_t> styles) {
  std::vector<uint8_t> flags;
  if (styles.empty()) return flags;
  std::unordered_map<uint16_t, bool> formats(16);
  // True only between the begin and end records of the cell formats. Format records elsewhere must
  // not add flags, or every later index would shift.
  bool inside = false;
  // How many differential-format or future-record containers are open. A
  // BrtFmt inside one is not the workbook's: a BrtDXF carries its own number
  // format as a property, and letting a stray BrtFmt there redefine an id
  // would change the date status of every cell format using it.
  uint32_t differential = 0;
  ForEachRecord(styles, [&](const XlsbRecord& record) {
    const std::span<const uint8_t> body = record.body;
    switch (record.type) {
      case XlsbRecordType::kBeginDxfs:
      case XlsbRecordType::kBeginDxf14s:
      case XlsbRecordType::kBeginDxfs15:
      case XlsbRecordType::kFrtBegin:
        ++differential;
        break;
      case XlsbRecordType::kEndDxfs:
      case XlsbRecordType::kEndDxf14s:
      case XlsbRecordType::kEndDxfs15:
      case XlsbRecordType::kFrtEnd:
        // A stray end record closes nothing.
        if (differential > 0) --differential;
        break;
      case XlsbRecordType::kFmt: {
        // 6 is the 2-byte id plus the 4-byte count of the format string.
        if (differential > 0 || body.size() < 6) break;
        const uint16_t id = LoadLeUnchecked<uint16_t>(body.data());
        XlsbWideString code;
        if (!XlsbRecords::ReadWideString(body, 2, code)) break;
        // The characters are raw little-endian bytes in the part, perhaps at an odd address, so
        // they are loaded unit by unit rather than viewed as char16_t.
        std::u16string units(code.Units(), u'\0');
        for (size_t i = 0; i < units.size(); ++i) {
          units[i] = static_cast<char16_t>(LoadLeUnchecked<uint16_t>(code.characters.data() + 2 * i));
        }
        // A later format with the same id replaces the earlier one.
        formats[id] = DateFormats::IsDateFormatString(std::u16string_view(units));
        break;
      }
      case XlsbRecordType::kBeginCellXfs:
        inside = true;
        break;
      case XlsbRecordType::kEndCellXfs:
        inside = false;
        break;
      case XlsbRecordType::kXf: {
        if (!inside) break;
        // A short record still takes its index, so flags stay aligned with styles.
        bool flag = false;
        if (body.size() >= 4) {
          const uint16_t id = LoadLeUnchecked<uint16_t>(body.data() + 2);
          auto it = formats.find(id);
          // A format defined in the part wins over the built-in meaning of its id: if id 14, a
          // built-in date, is redefined as "0.00", its cells are plain numbers.
          flag = it != formats.end() ? it->second : DateFormats::IsBuiltInDateFormat(id);
        }
        flags.push_back(flag ? 1 : 0);
        break;
      }
      default:
        break;
    }
    return true;
  });
  return flags;
}

XlsbWorkbook::XlsbWorkbook(ZipIndexPtr package, const TabuloOptions& options)
    : PackageWorkbook(kOwner, std::move(package), options) {}

// The part names are copied into local strings inside the callback because they are needed after
// it returns. Binding the tables comes last, once the sheets exist.
void XlsbWorkbook::Load() {
  const WorkbookPart& part = LocatedPart(ExcelFileFormat::kXlsb);
  std::string styles;
  std::string shared;
  ReadSheetList(part.name, part.RelationshipsPart(), [&](ByteView workbook, ByteView rels) {
    entries_ = ParseSheets(workbook, rels, part);
    styles = part.RelatedPart(rels, "/styles", "xl/styles.bin");
    shared = part.RelatedPart(rels, "/sharedStrings", "xl/sharedStrings.bin");
    date1904_ = ReadDate1904(workbook);
  });
  ReadStyles(styles, &ParseStyles);
  std::vector<TablePart> tables = LoadTableParts(part, &ParseTablePart);
  // One parser takes the part as bytes in memory, the other as a stream. The stream form also
  // needs the declared size, which picks its buffer and bounds the presizing, while the memory
  // form uses the length of its bytes.
  LoadSharedStrings(
      shared,
      [this](ByteView bytes, int64_t) { return XlsbRecords::ParseSharedStrings(bytes, options_); },
      [this](Stream& stream, int64_t size) {
        return XlsbRecords::ParseSharedStringsStream(stream, size, options_);
      });
  MakeSheets();
  BindTables(std::move(tables));
}

// Takes the lifetime reference before opening the part and moves it into the enumerator, so the
// hold has no gap. The cell limit and string interning come from the options passed in, not from
// the workbook's own. shared_from_this needs the workbook to be owned by a shared_ptr and throws
// otherwise.
std::unique_ptr<XlsbRowEnumerator> XlsbWorkbook::OpenRowsWith(int32_t index,
                                                             const TabuloOptions& options) const {
  ReaderLifetime::Reference reference = TakeLifetimeReference();
  SheetPart part = OpenSheetPart(index, options);
  return std::make_unique<XlsbRowEnumerator>(shared_from_this(), std::move(part.stream),
                                             part.entry.UncompressedSize, options.MaxCellBytes(),
                                             options.InternStrings(), std::move(reference));
}

}  // namespace tabulo
