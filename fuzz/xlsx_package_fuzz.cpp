// The whole XLSX reader over any bytes held in memory: open the package and
// read every sheet's rows. Only the library's own failures may escape.
// Its seeds are deflated packages, checked as a workbook is by default, so
// it fuzzes the ZIP container and the inflater in front of the parts; the
// stored-package target (xlsx_stored_fuzz.cpp) reaches into the parts.
#include <cstddef>
#include <cstdint>

#include "xlsx_package_read.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const tabulo::TabuloOptions options = tabulo::fuzz::PackageFuzzOptions();
  tabulo::fuzz::ReadXlsxPackage(data, size, options);
  return 0;
}
