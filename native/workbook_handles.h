// The workbook behind a handle, and the sheet lookup every export that takes
// a (workbook, sheet) pair shares.
#pragma once

#include <cstdint>
#include <memory>

#include "core/io/errors.h"
#include "core/reader/row_model.h"
#include "native/export_frame.h"
#include "native/handle_registry.h"
#include "tabulo/tabulo.h"

namespace tabulo::native {

// An open workbook behind a handle.
struct NativeHandle {
  std::shared_ptr<IExcelWorkbook> workbook;
  // tb_close ran inside a callback of an export still reading this workbook
  // on this thread (HandleRegistry::TryRemove tells): that export disposes
  // it as it returns, through its WorkbookCall.
  bool closed_during_call = false;
  ~NativeHandle() {
    if (workbook) workbook->Dispose();
  }
};

// The workbook of an export that reads its rows on the calling thread, and
// so may call back into the host, borrowed for the call. A tb_close from
// inside one of those callbacks leaves the workbook whole; Closed() then
// tells the export to drop what it built and return its failure, and the
// workbook is disposed when the call ends, however it ends.
class WorkbookCall {
 public:
  explicit WorkbookCall(uint64_t id) : lease_(HandleRegistry::Borrow<NativeHandle>(id)) {}
  WorkbookCall(const WorkbookCall&) = delete;
  WorkbookCall& operator=(const WorkbookCall&) = delete;
  ~WorkbookCall() {
    // An export nested inside a callback of another on the same workbook
    // leaves the disposal to the outermost one, which still reads it.
    if (lease_ && lease_->closed_during_call && !HandleRegistry::Reentered(lease_)) [[unlikely]] {
      if (auto workbook = std::move(lease_->workbook)) {
        try {
          workbook->Dispose();
        } catch (...) {
          // The handle is gone either way; the call reports the close.
        }
      }
    }
  }

  // Null for an id that names no workbook.
  NativeHandle* get() const noexcept { return lease_.get(); }
  bool Closed() const noexcept { return lease_ && lease_->closed_during_call; }
  // The failure of an export whose workbook was closed during the call.
  static int32_t ClosedFailure(std::string_view export_name) noexcept {
    return ClosedDuringCall("workbook", export_name);
  }

 private:
  HandleRegistry::Lease<NativeHandle> lease_;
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
