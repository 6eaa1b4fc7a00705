/*
 * Hands out sheet writers and builds the XML parts that tie their worksheets into one package.
 * AddSheet creates each sheet over the shared ZIP package, and WriteParts later turns the gathered
 * styles, strings and sheet list into the remaining parts. The builders must agree with each
 * other: sheet number n is the part sheetn.xml and the relationship rId(n+1) wherever it is named.
 * A style's position in the style table is the index that rows and columns write, so that order
 * must not change.
 */
#include "core/writer/xlsx/xlsx_workbook_writer.h"

#include <algorithm>

#include "core/io/errors.h"
#include "core/io/string_cache.h"
#include "core/io/utf8_text.h"

namespace tabulo {

namespace {

constexpr std::string_view kDeclaration = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>";
constexpr std::string_view kMainNs = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
// Two similar namespaces: this one belongs to the Relationships element itself, while the office
// one below prefixes the relationship types and is bound to r in the workbook part.
constexpr std::string_view kPackageRelsNs = "http://schemas.openxmlformats.org/package/2006/relationships";
constexpr std::string_view kOfficeRelsNs =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships";

// The five XML special characters as entities; nothing else changes.
std::string EscapeAttribute(std::string_view s) {
  // Working byte by byte is fine for UTF-8, because these five characters are ASCII and never
  // occur inside a multi-byte sequence. The reserved size is only a minimum: the 3 bytes of R&D
  // grow to 7.
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string Str(std::string_view a) { return std::string(a); }

}  // namespace

std::string XlsxWriterOptions::ToString() const {
  return PackageWriterOptionsText("XlsxWriterOptions", Date1904, Compression, UseSharedStrings, PrefetchWrite);
}

namespace {
constexpr PackageWriterNames kNames{"XlsxWorkbookWriter", "XlsxSheetWriter", "XlsxRowWriter",
                                    "An XLSX workbook must contain at least one sheet.", ".xml"};
}  // namespace

// The base is constructed before options_, so the shared-strings flag is read from the parameter,
// not the member.
XlsxWorkbookWriter::XlsxWorkbookWriter(StreamPtr output, bool leave_open, XlsxWriterOptions options,
                                       ZipClock clock)
    : PackageWorkbookWriter(std::move(output), leave_open, options.UseSharedStrings, std::move(clock), kNames),
      options_(options) {}

XlsxWorkbookWriter::~XlsxWorkbookWriter() = default;

XlsxSheetWriter& XlsxWorkbookWriter::AddSheet(std::string_view name, ExcelSheetVisibility visibility) {
  std::string clean = OpenSheet(name, visibility);
  auto sheet = std::make_unique<XlsxSheetWriter>(*this, package_, std::move(clean), NextSheetNumber(), visibility,
                                                 options_.Date1904, options_.Compression, options_.PrefetchWrite);
  // The reference is taken before the move empties the local pointer. current_ holds one sheet at
  // a time, so callers should not keep using a sheet from an earlier call.
  XlsxSheetWriter& added = *sheet;
  current_ = std::move(sheet);
  return added;
}

void XlsxWorkbookWriter::WriteParts() {
  const CompressionLevel level = options_.Compression;
  ZipEntryWriter::WriteText(package_, "_rels/.rels",
                            Str(kDeclaration) + "<Relationships xmlns=\"" + Str(kPackageRelsNs) +
                                "\"><Relationship Id=\"rId1\" Type=\"" + Str(kOfficeRelsNs) +
                                "/officeDocument\" Target=\"xl/workbook.xml\"/></Relationships>",
                            level);
  ZipEntryWriter::WriteText(package_, "xl/styles.xml", BuildStylesXml(), level);
  // This tests the table, while the relationships and content types test
  // options_.UseSharedStrings. The two have to agree, or the package would name a part it does not
  // contain.
  if (shared_) {
    BiffBuffer part = shared_->WriteXml();
    ZipEntryWriter::WriteBytes(package_, "xl/sharedStrings.xml", part.WrittenSpan(), level);
  }
  ZipEntryWriter::WriteText(package_, "xl/workbook.xml", BuildWorkbookXml(), level);
  ZipEntryWriter::WriteText(package_, "xl/_rels/workbook.xml.rels", BuildWorkbookRels(), level);
  ZipEntryWriter::WriteText(package_, "[Content_Types].xml", BuildContentTypes(), level);
}

std::string XlsxWorkbookWriter::BuildStylesXml() const {
  const auto format_ids = styles_.BuildNumberFormatIds();
  const auto font_ids = styles_.BuildFontIds();
  std::vector<std::pair<int32_t, std::string>> formats;
  for (const auto& [code, id] : format_ids) formats.emplace_back(id, code);
  // The map is keyed by format code; swapping to (id, code) and sorting lists the formats by
  // ascending id.
  std::sort(formats.begin(), formats.end());
  std::vector<std::pair<bool, bool>> fonts(font_ids.size());
  // The id is used as an unchecked index, so font ids must run from 0 to size - 1 without gaps.
  // Styles 0 and 1 below name font 0 outright, so the pair without bold or italic has to hold that
  // id.
  for (const auto& [pair, id] : font_ids) fonts[static_cast<size_t>(id)] = pair;

  std::string s = Str(kDeclaration) + "<styleSheet xmlns=\"" + Str(kMainNs) + "\">";
  // One more than the gathered formats, because id 14 is written outright: two gathered formats
  // give a count of 3.
  s += "<numFmts count=\"" + DecimalText(static_cast<int64_t>(formats.size()) + 1) +
       "\"><numFmt numFmtId=\"14\" formatCode=\"mm-dd-yy\"/>";
  for (const auto& [id, code] : formats) {
    s += "<numFmt numFmtId=\"" + DecimalText(id) + "\" formatCode=\"" + EscapeAttribute(code) + "\"/>";
  }
  s += "</numFmts><fonts count=\"" + DecimalText(static_cast<int64_t>(fonts.size())) + "\">";
  for (const auto& [bold, italic] : fonts) {
    if (!bold && !italic) {
      s += "<font/>";
    } else {
      s += "<font>";
      if (bold) s += "<b/>";
      if (italic) s += "<i/>";
      s += "</font>";
    }
  }
  // Spreadsheet readers expect the first two fills to be none and gray125. The single border and
  // cellStyleXfs entry are what borderId 0 and xfId 0 point to in each cell format below.
  s += "</fonts><fills count=\"2\"><fill><patternFill patternType=\"none\"/></fill>"
       "<fill><patternFill patternType=\"gray125\"/></fill></fills>"
       "<borders count=\"1\"><border/></borders>"
       "<cellStyleXfs count=\"1\"><xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\"/></cellStyleXfs>";
  const auto& styles = styles_.Styles();
  s += "<cellXfs count=\"" + DecimalText(static_cast<int64_t>(styles.size())) + "\">";
  // Each pass must append exactly one xf, in id order, since cells refer to a format by its
  // position. Ids 0 and 1 are fixed: the general format and the date format 14.
  for (size_t id = 0; id < styles.size(); ++id) {
    if (id == 0) {
      s += "<xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\"/>";
      continue;
    }
    if (id == 1) {
      s += "<xf numFmtId=\"14\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\" applyNumberFormat=\"1\"/>";
      continue;
    }
    const CellStyle& st = styles[id];
    const bool has_format = st.NumberFormat.has_value();
    // Without a number format the id is 0, which is General. A bold style without one, whose font
    // id is 1, gets numFmtId 0, fontId 1 and applyFont, but no applyNumberFormat.
    const int32_t fmt = has_format ? format_ids.at(*st.NumberFormat) : 0;
    const int32_t font = font_ids.at({st.Bold, st.Italic});
    s += "<xf numFmtId=\"" + DecimalText(fmt) + "\" fontId=\"" + DecimalText(font) +
         "\" fillId=\"0\" borderId=\"0\" xfId=\"0\"";
    if (has_format) s += " applyNumberFormat=\"1\"";
    if (st.Bold || st.Italic) s += " applyFont=\"1\"";
    s += "/>";
  }
  s += "</cellXfs></styleSheet>";
  return s;
}

std::string XlsxWorkbookWriter::BuildWorkbookXml() const {
  std::string s = Str(kDeclaration) + "<workbook xmlns=\"" + Str(kMainNs) + "\" xmlns:r=\"" +
                  Str(kOfficeRelsNs) + "\">";
  if (options_.Date1904) s += "<workbookPr date1904=\"1\"/>";
  s += "<sheets>";
  bool any_visible = false;
  for (const auto& sh : sheets_) {
    s += "<sheet name=\"" + EscapeAttribute(sh.name) + "\" sheetId=\"" + DecimalText(sh.number) + "\"";
    if (sh.visibility == ExcelSheetVisibility::kHidden) s += " state=\"hidden\"";
    if (sh.visibility == ExcelSheetVisibility::kVeryHidden) s += " state=\"veryHidden\"";
    // The id is shifted by one because rId1 is the styles part: sheet 1 is rId2. BuildWorkbookRels
    // uses the same sum.
    s += " r:id=\"rId" + DecimalText(sh.number + 1) + "\"/>";
    any_visible = any_visible || sh.visibility == ExcelSheetVisibility::kVisible;
  }
  // The flag stays false when every sheet is hidden or very hidden, and also when the list is
  // empty.
  WriterGuards::EnsureVisibleSheet(any_visible, "XlsxWorkbookWriter");
  s += "</sheets></workbook>";
  return s;
}

std::string XlsxWorkbookWriter::BuildWorkbookRels() const {
  std::string s = Str(kDeclaration) + "<Relationships xmlns=\"" + Str(kPackageRelsNs) + "\">";
  s += "<Relationship Id=\"rId1\" Type=\"" + Str(kOfficeRelsNs) + "/styles\" Target=\"styles.xml\"/>";
  if (options_.UseSharedStrings) {
    // A name without a number cannot collide with the rId numbers of the sheets.
    s += "<Relationship Id=\"rIdShared\" Type=\"" + Str(kOfficeRelsNs) +
         "/sharedStrings\" Target=\"sharedStrings.xml\"/>";
  }
  for (const auto& sh : sheets_) {
    // Targets are relative to the xl folder, so worksheets/sheet1.xml means
    // xl/worksheets/sheet1.xml.
    s += "<Relationship Id=\"rId" + DecimalText(sh.number + 1) + "\" Type=\"" + Str(kOfficeRelsNs) +
         "/worksheet\" Target=\"worksheets/sheet" + DecimalText(sh.number) + ".xml\"/>";
  }
  s += "</Relationships>";
  return s;
}

std::string XlsxWorkbookWriter::BuildContentTypes() const {
  std::string s = Str(kDeclaration) +
                  "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
                  "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
                  "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
                  "<Override PartName=\"/xl/workbook.xml\" ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml\"/>"
                  "<Override PartName=\"/xl/styles.xml\" ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml\"/>";
  if (options_.UseSharedStrings) {
    s += "<Override PartName=\"/xl/sharedStrings.xml\" ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.sharedStrings+xml\"/>";
  }
  for (const auto& sh : sheets_) {
    // Without an override a sheet would fall under the plain application/xml default. Part names
    // here are absolute, with a leading slash, unlike the ZIP entry names.
    s += "<Override PartName=\"/xl/worksheets/sheet" + DecimalText(sh.number) +
         ".xml\" ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml\"/>";
  }
  s += "</Types>";
  return s;
}

}  // namespace tabulo
