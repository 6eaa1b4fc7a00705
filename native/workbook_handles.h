// The workbook behind a handle, and the sheet lookup every export that takes
// a (workbook, sheet) pair shares.
#pragma once

#include <cstdint>
#include <memory>

#include "core/io/errors.h"
#include "core/reader/row_model.h"
#include "native/export_frame.h"
#include "tabulo/tabulo.h"

namespace tabulo::native {

// An open workbook behind a handle.
struct NativeHandle {
  std::shared_ptr<IExcelWorkbook> workbook;
  ~NativeHandle() {
    if (workbook) workbook->Dispose();
  }
};

// The sheet by index: -4 with a message for a negative index; the workbook's
// own failure (an index past the end, a disposed workbook) is thrown (-5).
inline int32_t GetSheet(const NativeHandle& handle, int32_t sheet, const IExcelSheet*& out) {
  if (sheet < 0) {
    return InvalidArgument("sheet must be a zero-based index; got " + DecimalText(sheet) + ".");
  }
  out = &handle.workbook->GetSheet(sheet);
  return TB_OK;
}

}  // namespace tabulo::native
