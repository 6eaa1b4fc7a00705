/*
 * Builds the parts of an XLSB package that surround the worksheets. AddSheet hands out one sheet
 * writer at a time, and WriteParts later adds the workbook, styles, shared-strings, relationship
 * and content-type parts. The Build methods are const and only read the state gathered so far in
 * sheets_, styles_ and shared_. A binary part is made record by record: most payloads are
 * assembled in a scratch buffer and then framed into the output. The sheet number ties the parts
 * together, since the same value forms the relationship id, the part name and the content-type
 * override.
 */
#include "core/writer/xlsb/xlsb_workbook_writer.h"

#include <algorithm>
#include <cstring>

#include "core/io/errors.h"
#include "core/io/string_cache.h"
#include "core/io/utf8_text.h"
#include "core/writer/shared_string_binary.h"
#include "core/writer/xlsb/biff12_records.h"

namespace tabulo {

namespace {

using R = Biff12Records;

constexpr std::string_view kDeclaration = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>";
constexpr std::string_view kPackageRelsNs = "http://schemas.openxmlformats.org/package/2006/relationships";
constexpr std::string_view kOfficeRels = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
constexpr std::string_view kBinaryMain = "application/vnd.ms-excel.sheet.binary.macroEnabled.main";

// A string_view cannot be joined to a std::string with +, so the constants are turned into strings
// first.
std::string Str(std::string_view a) { return std::string(a); }

// Opens a collection with its item count as the whole payload. The count comes before the items,
// so it must be known up front, and the caller must then write exactly that many records before
// the matching end record.
void WriteCounted(BiffBuffer& out, uint32_t type, int32_t count) {
  std::span<uint8_t> p = R::BeginRecord(out, type, 4);
  std::memcpy(p.data(), &count, 4);
}

// Writes one 16-byte XF payload. Font, fill and border are fixed at index 0, so XFs differ only in
// parent and number format. The scratch buffer is emptied first, so anything the caller left in it
// is lost.
void WriteXf(BiffBuffer& out, BiffBuffer& scratch, uint16_t parent, uint16_t format) {
  scratch.SetLength(0);
  scratch.WriteUInt16(parent);
  scratch.WriteUInt16(format);
  scratch.WriteUInt16(0);  // font
  scratch.WriteUInt16(0);  // fill
  scratch.WriteUInt16(0);  // border
  scratch.WriteByte(0);    // rotation
  scratch.WriteByte(0);    // indent
  scratch.WriteUInt16(0x1010);  // bottom-aligned, locked
  // The flag marks the number format as set by this XF; format 0 leaves it clear.
  scratch.WriteUInt16(format != 0 ? 1 : 0);
  R::WriteRecord(out, R::kXf, scratch.WrittenSpan());
}

void WriteFill(BiffBuffer& out, BiffBuffer& scratch, int32_t pattern) {
  static constexpr uint8_t kForeground[8] = {0x03, 0x40, 0, 0, 0, 0, 0, 0xFF};
  static constexpr uint8_t kBackground[8] = {0x03, 0x41, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF};
  scratch.SetLength(0);
  scratch.WriteInt32(pattern);
  scratch.Append(std::span<const uint8_t>(kForeground));
  scratch.Append(std::span<const uint8_t>(kBackground));
  scratch.WriteInt32(0);  // no gradient
  // The gradient fields are written even though there is no gradient, because the record has a
  // fixed layout: 4 + 8 + 8 + 4 + 40 + 4 = 68 bytes.
  for (int i = 0; i < 5; ++i) scratch.WriteDouble(0.0);
  scratch.WriteInt32(0);  // no stops
  R::WriteRecord(out, R::kFill, scratch.WrittenSpan());
}

}  // namespace

std::string XlsbWriterOptions::ToString() const {
  return PackageWriterOptionsText("XlsbWriterOptions", Date1904, Compression, UseSharedStrings, PrefetchWrite);
}

namespace {
// The ".bin" suffix has to agree with the worksheet targets in BuildWorkbookRels and the part
// names in BuildContentTypes.
constexpr PackageWriterNames kNames{"XlsbWorkbookWriter", "XlsbSheetWriter", "XlsbRowWriter",
                                    "A workbook must contain at least one sheet.", ".bin"};
}  // namespace

XlsbWorkbookWriter::XlsbWorkbookWriter(StreamPtr output, bool leave_open, XlsbWriterOptions options,
                                       ZipClock clock)
    : PackageWorkbookWriter(std::move(output), leave_open, options.UseSharedStrings, std::move(clock), kNames),
      options_(options) {}

XlsbWorkbookWriter::~XlsbWorkbookWriter() = default;

// OpenSheet comes first, so when it rejects the call no sheet writer has been created and current_
// is untouched. The new writer is owned by current_, so the returned reference is good only while
// current_ holds it; the next AddSheet replaces it.
XlsbSheetWriter& XlsbWorkbookWriter::AddSheet(std::string_view name, ExcelSheetVisibility visibility) {
  std::string clean = OpenSheet(name, visibility);
  auto sheet = std::make_unique<XlsbSheetWriter>(*this, package_, std::move(clean), NextSheetNumber(), visibility,
                                                 options_.Date1904, options_.Compression, options_.PrefetchWrite);
  // Taken before the move, after which `sheet` is null.
  XlsbSheetWriter& added = *sheet;
  current_ = std::move(sheet);
  return added;
}

void XlsbWorkbookWriter::WritePart(std::string_view name, BiffBuffer part) {
  ZipEntryWriter::WriteBytes(package_, name, part.WrittenSpan(), options_.Compression);
}

// These parts come after the worksheets because styles and shared strings are still being
// collected while rows are written. BuildWorkbookPart throws when no sheet is visible, and then
// none of the parts after it are written.
void XlsbWorkbookWriter::WriteParts() {
  const CompressionLevel level = options_.Compression;
  ZipEntryWriter::WriteText(package_, "_rels/.rels",
                            Str(kDeclaration) + "<Relationships xmlns=\"" + Str(kPackageRelsNs) +
                                "\"><Relationship Id=\"app\" Type=\"" + Str(kOfficeRels) +
                                "/extended-properties\" Target=\"docProps/app.xml\"/><Relationship Id=\"wb\" "
                                "Type=\"" +
                                Str(kOfficeRels) + "/officeDocument\" Target=\"xl/workbook.bin\"/></Relationships>",
                            level);
  WritePart("xl/workbook.bin", BuildWorkbookPart());
  ZipEntryWriter::WriteText(package_, "xl/_rels/workbook.bin.rels", BuildWorkbookRels(), level);
  WritePart("xl/styles.bin", BuildStylesPart());
  WritePart("xl/sharedStrings.bin", BuildSharedStringsPart());
  ZipEntryWriter::WriteText(package_, "docProps/app.xml",
                            Str(kDeclaration) +
                                "<Properties xmlns=\"http://schemas.openxmlformats.org/officeDocument/2006/"
                                "extended-properties\"><Application>Tabulo</Application><AppVersion>1.0000"
                                "</AppVersion></Properties>",
                            level);
  ZipEntryWriter::WriteText(package_, "[Content_Types].xml", BuildContentTypes(), level);
}

BiffBuffer XlsbWorkbookWriter::BuildWorkbookPart() const {
  BiffBuffer out(1024);
  BiffBuffer scratch(256);
  R::WriteEmptyRecord(out, R::kBeginBook);
  scratch.WriteInt32(options_.Date1904 ? 1 : 0);
  scratch.WriteInt32(0);  // theme version
  R::WriteWideString(scratch, u"");
  R::WriteRecord(out, R::kWbProp, scratch.WrittenSpan());
  R::WriteEmptyRecord(out, R::kBeginBundleShs);
  bool any_visible = false;
  for (const auto& sh : sheets_) {
    scratch.SetLength(0);
    // The enumerator's numeric value goes into the file unchanged, so renumbering
    // ExcelSheetVisibility would change the output.
    scratch.WriteInt32(static_cast<int32_t>(sh.visibility));
    scratch.WriteInt32(sh.number);
    // Must match the ids in BuildWorkbookRels: sheet number 3 gives "s3", which is mapped there to
    // worksheets/sheet3.bin.
    std::string rel_id = "s";
    rel_id += DecimalText(sh.number);
    R::WriteWideStringUtf8(scratch, rel_id);
    R::WriteWideStringUtf8(scratch, sh.name);
    R::WriteRecord(out, R::kBundleSh, scratch.WrittenSpan());
    any_visible = any_visible || sh.visibility == ExcelSheetVisibility::kVisible;
  }
  WriterGuards::EnsureVisibleSheet(any_visible, "XlsbWorkbookWriter");
  R::WriteEmptyRecord(out, R::kEndBundleShs);
  R::WriteEmptyRecord(out, R::kEndBook);
  return out;
}

// Writes the style collections in a fixed order. Later records refer to earlier ones by position:
// cell XFs name the single cell-style XF as parent, and XFs name font, fill and border 0.
BiffBuffer XlsbWorkbookWriter::BuildStylesPart() const {
  BiffBuffer out(512);
  BiffBuffer scratch(96);
  const auto format_ids = styles_.BuildNumberFormatIds();
  std::vector<std::pair<int32_t, std::string>> formats;
  // The pairs are turned round to (id, code) so that plain pair ordering sorts by id, and the
  // output does not depend on the iteration order of the source.
  for (const auto& [code, id] : format_ids) formats.emplace_back(id, code);
  std::sort(formats.begin(), formats.end());

  R::WriteEmptyRecord(out, R::kBeginStyleSheet);
  WriteCounted(out, R::kBeginFmts, static_cast<int32_t>(formats.size()));
  for (const auto& [id, code] : formats) {
    scratch.SetLength(0);
    scratch.WriteUInt16(static_cast<uint16_t>(id));
    R::WriteWideStringUtf8(scratch, code);
    R::WriteRecord(out, R::kFmt, scratch.WrittenSpan());
  }
  R::WriteEmptyRecord(out, R::kEndFmts);

  WriteCounted(out, R::kBeginFonts, 1);
  scratch.SetLength(0);
  scratch.WriteUInt16(220);  // 11 points in twips
  scratch.WriteUInt16(0);
  scratch.WriteUInt16(400);  // regular weight
  scratch.WriteUInt16(0);
  scratch.WriteByte(0);  // no underline
  scratch.WriteByte(2);  // swiss family
  scratch.WriteByte(0);  // charset
  scratch.WriteByte(0);
  for (int i = 0; i < 8; ++i) scratch.WriteByte(0);  // colour
  scratch.WriteByte(0);                              // font scheme
  R::WriteWideString(scratch, u"Calibri");
  R::WriteRecord(out, R::kFont, scratch.WrittenSpan());
  R::WriteEmptyRecord(out, R::kEndFonts);

  // Excel reserves the first two fills for "none" and the 12.5 % grey pattern, so both are written
  // although each XF uses fill 0.
  WriteCounted(out, R::kBeginFills, 2);
  WriteFill(out, scratch, 0);
  WriteFill(out, scratch, 17);  // the 12.5 % grey pattern
  R::WriteEmptyRecord(out, R::kEndFills);

  WriteCounted(out, R::kBeginBorders, 1);
  scratch.SetLength(0);
  scratch.WriteByte(0);
  static constexpr uint8_t kNoLine[10] = {0, 0, 0x01, 0, 0, 0, 0, 0, 0, 0};
  // Five sides of 10 bytes follow the flag byte, which makes 51 bytes in all.
  for (int i = 0; i < 5; ++i) scratch.Append(std::span<const uint8_t>(kNoLine));
  R::WriteRecord(out, R::kBorder, scratch.WrittenSpan());
  R::WriteEmptyRecord(out, R::kEndBorders);

  WriteCounted(out, R::kBeginCellStyleXfs, 1);
  // 0xFFFF stands for "no parent", as this is itself the cell-style XF that the cell XFs below
  // point to.
  WriteXf(out, scratch, 0xFFFF, 0);
  R::WriteEmptyRecord(out, R::kEndCellStyleXfs);

  const auto& styles = styles_.Styles();
  WriteCounted(out, R::kBeginCellXfs, static_cast<int32_t>(styles.size()));
  // An XF's position is the style id that cells store, so every style gets a record in id order,
  // even one without a number format. Style 0 gets format 0, style 1 the date format, and style 2
  // without a NumberFormat gets 0 again. Skipping or reordering one would shift the look of all
  // cells with later ids.
  for (size_t id = 0; id < styles.size(); ++id) {
    uint16_t format = 0;
    if (id == 1) {
      format = StyleTable::kDateFormatId;
    } else if (id > 1 && styles[id].NumberFormat.has_value()) {
      // Relies on BuildNumberFormatIds having given an id to the format code of each style from 2
      // up.
      format = static_cast<uint16_t>(format_ids.at(*styles[id].NumberFormat));
    }
    WriteXf(out, scratch, 0, format);
  }
  R::WriteEmptyRecord(out, R::kEndCellXfs);

  WriteCounted(out, R::kBeginStyles, 1);
  scratch.SetLength(0);
  scratch.WriteInt32(0);     // the cell-style XF
  scratch.WriteUInt16(1);    // built in
  scratch.WriteByte(0);      // Normal
  scratch.WriteByte(0);      // outline level
  R::WriteWideString(scratch, u"Normal");
  R::WriteRecord(out, R::kStyle, scratch.WrittenSpan());
  R::WriteEmptyRecord(out, R::kEndStyles);
  R::WriteEmptyRecord(out, R::kEndStyleSheet);
  return out;
}

// A null shared_ still yields a part, because the workbook relationships and the content types
// list sharedStrings.bin unconditionally.
BiffBuffer XlsbWorkbookWriter::BuildSharedStringsPart() const {
  return shared_ ? SharedStringBinary::Write(*shared_) : SharedStringBinary::WriteEmpty();
}

// Targets are relative to the xl folder. The ids "s" and "ss" cannot clash with a sheet's id,
// which is "s" followed by digits.
std::string XlsbWorkbookWriter::BuildWorkbookRels() const {
  std::string s = Str(kDeclaration) + "<Relationships xmlns=\"" + Str(kPackageRelsNs) + "\">";
  s += "<Relationship Id=\"s\" Type=\"" + Str(kOfficeRels) + "/styles\" Target=\"styles.bin\"/>";
  s += "<Relationship Id=\"ss\" Type=\"" + Str(kOfficeRels) + "/sharedStrings\" Target=\"sharedStrings.bin\"/>";
  for (const auto& sh : sheets_) {
    const std::string n = DecimalText(sh.number);
    s += "<Relationship Id=\"s" + n + "\" Type=\"" + Str(kOfficeRels) + "/worksheet\" Target=\"worksheets/sheet" +
         n + ".bin\"/>";
  }
  s += "</Relationships>";
  return s;
}

// The default type for "bin" is that of the workbook, so each other .bin part needs its own
// Override. A new binary part added to WriteParts without one would be declared as a second
// workbook.
std::string XlsbWorkbookWriter::BuildContentTypes() const {
  std::string s = Str(kDeclaration) +
                  "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
                  "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
                  "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
                  "<Default Extension=\"bin\" ContentType=\"" +
                  Str(kBinaryMain) +
                  "\"/>"
                  "<Override PartName=\"/xl/workbook.bin\" ContentType=\"" +
                  Str(kBinaryMain) +
                  "\"/>"
                  "<Override PartName=\"/xl/styles.bin\" ContentType=\"application/vnd.ms-excel.styles\"/>"
                  "<Override PartName=\"/xl/sharedStrings.bin\" ContentType=\"application/vnd.ms-excel.sharedStrings\"/>"
                  "<Override PartName=\"/docProps/app.xml\" ContentType=\"application/"
                  "vnd.openxmlformats-officedocument.extended-properties+xml\"/>";
  for (const auto& sh : sheets_) {
    s += "<Override PartName=\"/xl/worksheets/sheet" + DecimalText(sh.number) +
         ".bin\" ContentType=\"application/vnd.ms-excel.worksheet\"/>";
  }
  s += "</Types>";
  return s;
}

}  // namespace tabulo
