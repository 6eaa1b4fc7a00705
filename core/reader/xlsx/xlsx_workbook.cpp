/*
 * Turns an XLSX package into a list of sheets and opens row enumerators over them. Load comes
 * first: one pass over the workbook part and its relationships yields the sheet entries, the 1904
 * flag and the names of the styles and shared-string parts, after which styles, sheets and tables
 * follow. Shared strings are put off until OpenRowsWith, which passes through a gate before it
 * creates an enumerator. Both phases meet in entries_, whose order is the sheet index that
 * OpenRowsWith takes.
 */
#include "core/reader/xlsx/xlsx_workbook.h"

#include <algorithm>

#include "core/io/byte_source.h"
#include "core/io/errors.h"
#include "core/reader/package_relationships.h"
#include "core/reader/xlsx/xlsx_rows.h"
#include "core/reader/xlsx/xlsx_styles.h"
#include "core/reader/xml_bytes.h"
#include "core/reader/xml_prolog.h"

namespace tabulo {

namespace {

constexpr std::string_view kOwner = "XlsxWorkbook";

// Compares exactly, so "True" does not equal "true".
bool BytesEqual(ByteView a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

// The sheets of a workbook part, their targets resolved as `part` says.
std::vector<SheetEntry> ParseSheetEntries(ByteView workbook, ByteView relationships, const WorkbookPart& part) {
  std::vector<SheetEntry> entries;
  if (workbook.empty()) return entries;
  auto rels = PackageRelationships::Parse(relationships);
  const ByteView prefix = RootPrefix(workbook);
  // The relationships namespace may be bound on the root, on <sheets> or on
  // each <sheet>, to any prefix.
  RelationshipNamespaces outer;
  const PrologScan root = ScanProlog(workbook);
  if (root.found) {
    const ByteView from_root = workbook.subspan(root.consumed);
    // FindByte returns the size when there is no '>', and adding 1 would then pass the end; the
    // min keeps the view within the part.
    outer.Declare(from_root.first(std::min(from_root.size(), FindByte(from_root, '>') + 1)));
  }
  const std::vector<uint8_t> sheets_token =
      XmlBytes::Token(AsBytes("<"), prefix, AsBytes("sheets"));
  TagScanner sheets(workbook, sheets_token);
  // Declarations on <sheets> are added to the root's, so `outer` holds what every sheet inherits.
  if (sheets.Next()) outer.Declare(sheets.current);
  const std::vector<uint8_t> token = XmlBytes::Token(AsBytes("<"), prefix, AsBytes("sheet"));
  TagScanner scanner(workbook, token);
  scanner.quoted_values = true;  // names
  while (scanner.Next()) {
    const ByteView tag = scanner.current;
    // A fresh copy for each tag, so a prefix bound on one <sheet> does not leak to its siblings.
    RelationshipNamespaces scope = outer;
    scope.Declare(tag);
    std::string rid = XmlBytes::AttributeString(scope.FindId(tag), false);
    // A sheet without a relationship id, or whose id has no relationship, is left out, and later
    // sheets move up: if the second of three is dropped, the third gets index 1.
    if (rid.empty()) continue;
    auto it = rels.find(rid);
    if (it == rels.end()) continue;
    SheetEntry entry;
    entry.Name = XmlBytes::AttributeString(FindAttributeAnySpace(tag, "name"), false);
    entry.PartName = part.ResolveTarget(it->second);
    // Any other state, or none, keeps the entry's default visibility.
    ByteView state = FindAttributeAnySpace(tag, "state");
    if (BytesEqual(state, "hidden")) {
      entry.Visibility = ExcelSheetVisibility::kHidden;
    } else if (BytesEqual(state, "veryHidden")) {
      entry.Visibility = ExcelSheetVisibility::kVeryHidden;
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

// Only "1" and "true" switch the date system; a missing element, attribute or '>' gives false.
bool ParseDate1904(ByteView workbook) {
  if (workbook.empty()) return false;
  const ByteView prefix = RootPrefix(workbook);
  const std::vector<uint8_t> token =
      XmlBytes::Token(AsBytes("<"), prefix, AsBytes("workbookPr"));
  size_t at = FindSequence(workbook, token);
  if (at == workbook.size()) return false;
  size_t gt = FindByte(workbook.subspan(at), '>');
  // `gt` counts from `at`, so "not found" is the length of that tail and not of the whole part.
  if (gt == workbook.size() - at) return false;
  ByteView value = FindAttributeAnySpace(workbook.subspan(at, gt + 1), "date1904");
  return BytesEqual(value, "1") || BytesEqual(value, "true");
}

}  // namespace

std::vector<uint8_t> XlsxWorkbook::ParseStyles(ByteView part) {
  return XlsxStyles::ParseDateFlags(part);
}

XlsxWorkbook::XlsxWorkbook(ZipIndexPtr package, const TabuloOptions& options)
    : PackageWorkbook(kOwner, std::move(package), options) {}

// The order matters: the callback finds the styles part's name, which ReadStyles needs, and table
// parts are bound only after MakeSheets.
void XlsxWorkbook::Load() {
  const WorkbookPart& part = LocatedPart(ExcelFileFormat::kXlsx);
  // Declared outside the callback because the name found there is used after it returns.
  std::string styles;
  ReadSheetList(part.name, part.RelationshipsPart(), [&](ByteView workbook, ByteView rels) {
    entries_ = ParseSheetEntries(workbook, rels, part);
    styles = part.RelatedPart(rels, "/styles", "xl/styles.xml");
    // Only the name is kept here; LoadShared reads the part later.
    shared_part_ = part.RelatedPart(rels, "/sharedStrings", "xl/sharedStrings.xml");
    date1904_ = ParseDate1904(workbook);
  });
  ReadStyles(styles, &XlsxStyles::ParseDateFlags);
  MakeSheets();
  BindTables(LoadTableParts(part, &XlsxWorkbook::ParseTablePart));
}

// Const because opening rows is const, though the first call fills shared state; hence the cast.
// The gate receives one action that loads the strings and one that releases them.
void XlsxWorkbook::EnsureSharedStrings() const {
  auto* self = const_cast<XlsxWorkbook*>(this);
  shared_gate_.Run(
      *self, [](XlsxWorkbook& wb) { wb.LoadShared(); },
      [](XlsxWorkbook& wb) { wb.shared_.Release(); });
}

void XlsxWorkbook::LoadShared() {
  // Under the gate, so every enumerator (which opens only after the gate,
  // whose acquire orders these writes before their reads) sees the same
  // strings and cache.
  LoadSharedStrings(
      shared_part_,
      [this](ByteView bytes, int64_t size) { return ParseSharedStrings(bytes, size, options_, shared_part_); },
      [this](Stream& stream, int64_t size) { return ParseSharedStrings(stream, size, options_, shared_part_); });
}

std::unique_ptr<XlsxRowEnumerator> XlsxWorkbook::OpenRowsWith(int32_t index,
                                                             const TabuloOptions& options) const {
  // Taken before the strings load and then moved into the enumerator, so the reference is held
  // without a gap.
  ReaderLifetime::Reference reference = TakeLifetimeReference();
  EnsureSharedStrings();
  // Must precede the cast of `index` below, which would turn a negative value into a huge one.
  if (index < 0 || index >= SheetCount()) {
    throw ArgumentOutOfRangeError("index", "Index was out of range. Must be non-negative and less than the size of the collection.");
  }
  SheetPart part = OpenSheetPart(index, options);
  // The enumerator shares ownership of the workbook, which keeps the PartName it views alive.
  // Moving the stream does not touch part.entry, so the order in which the arguments are evaluated
  // is irrelevant.
  return std::make_unique<XlsxRowEnumerator>(shared_from_this(), std::move(part.stream),
                                             part.entry.UncompressedSize, std::move(reference),
                                             entries_[static_cast<size_t>(index)].PartName);
}

}  // namespace tabulo
