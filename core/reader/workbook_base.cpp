#include "core/reader/workbook_base.h"

#include "core/io/byte_source.h"
#include "core/io/errors.h"

namespace tabulo {

std::string_view VisibilityName(ExcelSheetVisibility visibility) {
  switch (visibility) {
    case ExcelSheetVisibility::kVisible: return "Visible";
    case ExcelSheetVisibility::kHidden: return "Hidden";
    case ExcelSheetVisibility::kVeryHidden: return "VeryHidden";
  }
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

ZipIndexPtr OpenMemoryPackage(std::span<const uint8_t> bytes,
                              std::shared_ptr<const void> keep_alive,
                              const TabuloOptions& options) {
  auto source = std::make_shared<MemoryByteSource>(bytes, std::move(keep_alive));
  return ZipIndex::Open(source, options);
}

}  // namespace tabulo
