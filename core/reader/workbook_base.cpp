/*
 * Decides which part of a ZIP package is the workbook and how the parts it leads to are named,
 * next to small helpers the workbook readers share. Locate tries the part named by the package's
 * root relationships, then the usual names for the requested format, and raises a relationship's
 * failure only once both have yielded nothing. The `conventional` flag it sets steers the later
 * lookups: fixed names for a usual part, the workbook's own relationships for another.
 */
#include "core/reader/workbook_base.h"

#include "core/io/byte_source.h"
#include "core/io/errors.h"
#include "core/reader/package_relationships.h"
#include "core/reader/xml_part_text.h"

namespace tabulo {

std::string_view VisibilityName(ExcelSheetVisibility visibility) {
  switch (visibility) {
    case ExcelSheetVisibility::kVisible: return "Visible";
    case ExcelSheetVisibility::kHidden: return "Hidden";
    case ExcelSheetVisibility::kVeryHidden: return "VeryHidden";
  }
  // Reached only by a value outside the enumerators; without a default case, a compiler can warn
  // when a new enumerator is not handled.
  return "Visible";
}

std::string DescribeSheet(std::string_view kind, int32_t index, const std::string& name,
                          ExcelSheetVisibility visibility, bool date1904) {
  std::string s(kind);
  s += " { Index = " + DecimalText(index) + ", Name = " + name + ", Visibility = ";
  s += VisibilityName(visibility);
  s += ", IsDate1904 = ";
  s += date1904 ? "True" : "False";
  s += " }";
  return s;
}

void ThrowSheetWithoutWorkbook() {
  throw InvalidOperationError("This sheet was not obtained from a workbook.");
}

namespace {

constexpr std::string_view kBinaryWorkbookType = "application/vnd.ms-excel.sheet.binary.macroEnabled.main";

bool EndsWithBin(std::string_view name) {
  // The size test comes first because size() - 4 would wrap around for a shorter name and make
  // substr throw.
  return name.size() >= 4 && PartNamesEqual(name.substr(name.size() - 4), ".bin");
}

// The usual workbook parts a reader of `format` falls back on, in order.
std::span<const std::string_view> UsualWorkbookParts(ExcelFileFormat format) {
  // Static because the returned span points into it. The order matters twice: detection prefers
  // the binary part, and the two slices below pick XML as element 1 and binary as element 0.
  static constexpr std::string_view kDetect[] = {WorkbookPart::kBinary, WorkbookPart::kXml};
  switch (format) {
    case ExcelFileFormat::kXlsx: return std::span(kDetect).subspan(1);
    case ExcelFileFormat::kXlsb: return std::span(kDetect).first(1);
    default: return kDetect;
  }
}

}  // namespace

WorkbookPart WorkbookPart::Locate(ZipIndex& package, DecompressedByteCounter* budget, ExcelFileFormat format) {
  std::string target;
  bool related = false;
  {
    constexpr std::string_view kPackageRelationships = "_rels/.rels";
    const ZipEntryBytes rels = XmlPartAsUtf8(package.TryReadEntry(kPackageRelationships, budget), kPackageRelationships);
    if (rels.HasValue()) {
      std::vector<std::string> targets =
          PackageRelationships::TargetsOfType(rels.Bytes(), AsBytes("/officeDocument"));
      if (!targets.empty()) {
        // Only the first officeDocument relationship counts; later ones are ignored.
        target = std::move(targets.front());
        related = true;
      }
    }
  }
  std::string named;
  bool inside = false;
  ZipEntryRef entry;
  // The non-throwing form keeps the fallback open when the target climbs above the package root.
  if (related) inside = PackageRelationships::TryResolvePartName("", target, named);
  const bool present = inside && package.TryGetEntry(named, entry);
  if (present) {
    WorkbookPart part;
    part.conventional = named == kXml || named == kBinary;
    if (part.conventional || EndsWithBin(named)) {
      // Here the name is one of the two usual ones or ends in ".bin", so anything but kXml is
      // binary.
      part.binary = named != kXml;
    } else {
      const ZipEntryBytes types =
          XmlPartAsUtf8(package.TryReadEntry(PackageContentTypes::kPartName, budget), PackageContentTypes::kPartName);
      part.binary = PartNamesEqual(PackageContentTypes::Of(types.Bytes(), named), kBinaryWorkbookType);
    }
    part.name = std::move(named);
    // The reader of one format never parses the other's records as its
    // own: it falls back on its usual part.
    if (format == ExcelFileFormat::kUnknown || part.binary == (format == ExcelFileFormat::kXlsb)) return part;
  }
  // For example, a kXlsx reader given a package whose relationship names xl/workbook.bin did not
  // return above, and looks here for xl/workbook.xml alone.
  for (const std::string_view usual : UsualWorkbookParts(format)) {
    if (package.TryGetEntry(usual, entry)) return WorkbookPart{std::string(usual), usual == kBinary, true};
  }
  // Must precede the missing-part check: a target outside the package is also not present, and
  // `named` holds no resolved name for that message.
  if (related && !inside) PackageRelationships::ResolvePartName("", target);  // throws
  if (related && !present) {
    throw InvalidDataError("The workbook part '" + named + "' is missing from the package.");
  }
  // Also the result when the related part exists but is of the other format and no usual part is
  // found; the caller then gets an empty name, not an error.
  return WorkbookPart{};
}

std::string WorkbookPart::RelationshipsPart() const {
  return name.empty() ? std::string() : PackageRelationships::PartFor(name);
}

std::string WorkbookPart::ResolveTarget(std::string_view target) const {
  return conventional ? PackageRelationships::ResolveWorkbookTarget(target)
                      : PackageRelationships::ResolvePartName(name, target);
}

std::string WorkbookPart::RelatedPart(std::span<const uint8_t> relationships, std::string_view type,
                                      std::string_view usual) const {
  // Returned without looking at the relationships or checking that the package holds the part;
  // PackageWorkbook's readers treat an absent part and an empty name alike.
  if (conventional) return std::string(usual);
  const std::vector<std::string> targets = PackageRelationships::TargetsOfType(relationships, AsBytes(type));
  return targets.empty() ? std::string() : ResolveTarget(targets.front());
}

std::string_view WorkbookPart::TablesFolder() const {
  // Beside a workbook part of its own choosing a package may keep its
  // tables anywhere, so every sheet's relationships are read.
  return conventional ? TablePartLoader::kTablesFolder : std::string_view();
}

CounterPtr NewPackageBudget(const TabuloOptions& options) {
  // Shared ownership lets the opener pass this counter on to the workbook, so bytes spent on
  // locating the part still count towards the limit.
  return std::make_shared<DecompressedByteCounter>("MaxTotalDecompressedBytes",
                                                   options.MaxTotalDecompressedBytes());
}

ZipIndexPtr OpenMemoryPackage(std::span<const uint8_t> bytes,
                              std::shared_ptr<const void> keep_alive,
                              const TabuloOptions& options) {
  auto source = std::make_shared<MemoryByteSource>(bytes, std::move(keep_alive));
  return ZipIndex::Open(source, options);
}

}  // namespace tabulo
