/*
 * Collects the table parts of a package's sheets and turns them into the workbook's table list in
 * two passes. Load follows each sheet's relationship part to its table parts, charges what it
 * reads to the caller's budget and passes the bytes to the format's parser. BindTables then sorts
 * the records and ties each to its sheet object, so it has to run after the sheets are made.
 */
#include "core/reader/table_parts.h"

#include <algorithm>

#include "core/io/errors.h"
#include "core/reader/package_relationships.h"
#include "core/reader/xml_part_text.h"
#include "core/zip/entry_streams.h"
#include "core/zip/zip_index.h"

namespace tabulo {

ExcelTable::ExcelTable(TablePart part, const IExcelSheet& sheet)
    : TablePart(std::move(part)),
      sheet_(&sheet),
      range_(FormatRange(FirstRow(), FirstColumn(), LastRow(), LastColumn())) {}

ZipEntryRef TablePartLoader::FindPart(const ZipIndex& package, std::string_view part_name) {
  ZipEntryRef entry;
  if (!package.TryGetEntry(part_name, entry)) {
    std::string message = "The table part '";
    message.append(part_name);
    message.append("' is missing from the package.");
    throw InvalidDataError(std::move(message));
  }
  return entry;
}

std::vector<std::string> TablePartLoader::ReadSheetRels(ZipIndex& package, std::string_view sheet_part,
                                                        DecompressedByteCounter* budget) {
  const std::string rels_part = PackageRelationships::PartFor(sheet_part);
  ZipEntryBytes rels = XmlPartAsUtf8(package.TryReadEntry(rels_part, budget), rels_part);
  std::vector<std::string> names;
  if (!rels.HasValue()) return names;
  for (const std::string& target : PackageRelationships::TargetsOfType(rels.Bytes(), AsBytes("/table"))) {
    names.push_back(PackageRelationships::ResolveTarget(sheet_part, target));
  }
  return names;
}

std::vector<TablePart> TablePartLoader::Load(ZipIndex& package, std::span<const SheetEntry> sheets,
                                             DecompressedByteCounter* budget, const TablePartParser& parser,
                                             std::string_view tables_folder, bool xml_parts) {
  std::vector<TablePart> parts;
  if (!package.HasEntryWithPrefix(tables_folder)) return parts;
  for (size_t i = 0; i < sheets.size(); ++i) {
    for (const std::string& name : ReadSheetRels(package, sheets[i].PartName, budget)) {
      ZipEntryRef entry = FindPart(package, name);
      // The empty limit name and 0 mean no per-part limit, so only the budget bounds the read.
      ZipEntryBytes bytes = package.ReadEntry(entry, budget, "", 0);
      if (xml_parts) bytes = XmlPartAsUtf8(std::move(bytes), name);
      // `bytes` lasts for this iteration only, so a parser has to copy whatever its record keeps.
      parts.push_back(parser(static_cast<int32_t>(i), bytes.Bytes()));
    }
  }
  return parts;
}

const ExcelTableList& TableBinder::Empty() {
  // Shared by every workbook without tables, so a table list is an empty vector rather than a null
  // pointer.
  static const ExcelTableList kEmpty = std::make_shared<const std::vector<ExcelTable>>();
  return kEmpty;
}

ExcelTableList TableBinder::BindTables(std::vector<TablePart> parts, int32_t sheet_count,
                                       const std::function<const IExcelSheet&(int32_t)>& sheet_at) {
  if (parts.empty()) return Empty();
  std::sort(parts.begin(), parts.end(), [](const TablePart& a, const TablePart& b) {
    return PackageParts::CompareTableParts(a, b) < 0;
  });
  auto tables = std::make_shared<std::vector<ExcelTable>>();
  tables->reserve(parts.size());
  for (TablePart& part : parts) {
    // Checked before the lookup because `sheet_at` may index its list without a check, as
    // PackageWorkbook's does.
    PackageParts::CheckSheetIndex(part.SheetIndex(), sheet_count);
    const int32_t sheet = part.SheetIndex();
    tables->emplace_back(std::move(part), sheet_at(sheet));
  }
  return tables;
}

}  // namespace tabulo
