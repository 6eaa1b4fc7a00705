#include "core/reader/table_parts.h"

#include <algorithm>

#include "core/io/errors.h"
#include "core/reader/xlsx/xml_bytes.h"
#include "core/zip/entry_streams.h"
#include "core/zip/zip_index.h"

namespace tabulo {

ExcelTable::ExcelTable(const TablePart& part, const IExcelSheet& sheet)
    : name_(part.Name()),
      sheet_(&sheet),
      range_(TablePart::FormatRange(part.FirstRow(), part.FirstColumn(), part.LastRow(), part.LastColumn())),
      column_names_(part.ColumnNames()),
      style_name_(part.StyleName()),
      first_row_(part.FirstRow()),
      first_column_(part.FirstColumn()),
      last_row_(part.LastRow()),
      last_column_(part.LastColumn()),
      header_row_count_(part.HeaderRowCount()),
      totals_row_count_(part.TotalsRowCount()) {}

std::string TablePartLoader::SheetRelsPath(std::string_view sheet_part) {
  size_t slash = sheet_part.rfind('/');
  std::string out;
  if (slash == std::string_view::npos) {
    out = "_rels/";
    out.append(sheet_part);
  } else {
    out.append(sheet_part.substr(0, slash + 1));
    out.append("_rels/");
    out.append(sheet_part.substr(slash + 1));
  }
  out.append(".rels");
  return out;
}

namespace {

// The segments of the folder of `part` (every segment but the file name),
// then those of `target` walked from there: ".." drops the last kept
// segment, "." and empty segments are skipped. False when a ".." finds no
// segment left to drop, that is when the target climbs above the package
// root (the ".." is then ignored).
bool WalkSegments(std::string_view part, std::string_view target,
                  std::vector<std::string_view>& segments) {
  size_t start = 0;
  for (size_t i = 0; i < part.size(); ++i) {
    if (part[i] == '/') {
      segments.push_back(part.substr(start, i - start));
      start = i + 1;
    }
  }
  bool inside = true;
  start = 0;
  for (size_t i = 0; i <= target.size(); ++i) {
    if (i == target.size() || target[i] == '/') {
      std::string_view segment = target.substr(start, i - start);
      start = i + 1;
      if (segment == "..") {
        if (segments.empty()) {
          inside = false;
        } else {
          segments.pop_back();
        }
      } else if (!segment.empty() && segment != ".") {
        segments.push_back(segment);
      }
    }
  }
  return inside;
}

std::string JoinSegments(const std::vector<std::string_view>& segments) {
  std::string out;
  for (size_t i = 0; i < segments.size(); ++i) {
    if (i > 0) out.push_back('/');
    out.append(segments[i]);
  }
  return out;
}

}  // namespace

std::string TablePartLoader::ResolveTarget(std::string_view sheet_part, std::string_view target) {
  if (!target.empty() && target.front() == '/') return std::string(target.substr(1));
  std::vector<std::string_view> segments;
  WalkSegments(sheet_part, target, segments);
  return JoinSegments(segments);
}

bool TablePartLoader::TryResolvePartName(std::string_view source_part, std::string_view target,
                                         std::string& part_name) {
  std::vector<std::string_view> segments;
  const bool absolute = !target.empty() && target.front() == '/';
  if (!WalkSegments(absolute ? std::string_view() : source_part, target, segments)) return false;
  part_name = JoinSegments(segments);
  return true;
}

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
  ZipEntryBytes rels = package.TryReadEntry(SheetRelsPath(sheet_part), budget);
  std::vector<std::string> names;
  if (!rels.HasValue()) return names;
  for (const std::string& target : XmlBytes::RelationshipTargetsOfType(rels.Bytes(), AsBytes("/table"))) {
    names.push_back(ResolveTarget(sheet_part, target));
  }
  return names;
}

std::vector<TablePart> TablePartLoader::Load(ZipIndex& package, std::span<const SheetEntry> sheets,
                                             DecompressedByteCounter* budget, const TablePartParser& parser,
                                             std::string_view tables_folder) {
  std::vector<TablePart> parts;
  if (!package.HasEntryWithPrefix(tables_folder)) return parts;
  for (size_t i = 0; i < sheets.size(); ++i) {
    for (const std::string& name : ReadSheetRels(package, sheets[i].PartName, budget)) {
      ZipEntryRef entry = FindPart(package, name);
      ZipEntryBytes bytes = package.ReadEntry(entry, budget, "", 0);
      parts.push_back(parser(static_cast<int32_t>(i), bytes.Bytes()));
    }
  }
  return parts;
}

const ExcelTableList& TableBinder::Empty() {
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
  for (const TablePart& part : parts) {
    PackageParts::CheckSheetIndex(part.SheetIndex(), sheet_count);
    tables->emplace_back(part, sheet_at(part.SheetIndex()));
  }
  return tables;
}

}  // namespace tabulo
