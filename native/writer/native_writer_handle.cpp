/*
 * Ties the handle interface to whichever workbook writer the factory builds for a format, and
 * enforces the order of calls: a sheet before a row, a row before a cell. The open sheet and row
 * are tracked as two pointers, where null means not open, beside the workbook that the handle
 * owns. Finish ends what is still open and then the workbook; Dispose closes and releases it. In a
 * forked child the workbook is abandoned instead of closed.
 */
#include "native/writer/native_writer_handle.h"

#include <exception>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "core/io/errors.h"
#include "native/export_frame.h"
#include "native/writer/cell_values.h"
#include "native/writer/writer_factory.h"

namespace tabulo::native {

namespace {

// The sheet and row types are whatever AddSheet and StartRow return for this workbook type, so one
// template fits writers that share no base class.
template <class TWorkbook>
class WriterHandleOf final : public NativeWriterHandle {
  using TSheet = std::remove_reference_t<decltype(std::declval<TWorkbook&>().AddSheet(std::string_view()))>;
  using TRow = std::remove_reference_t<decltype(std::declval<TSheet&>().StartRow())>;

 public:
  WriterHandleOf(std::unique_ptr<TWorkbook> workbook, std::shared_ptr<MemoryStream> memory)
      : NativeWriterHandle(std::move(memory)), workbook_(std::move(workbook)) {}

  void StartSheet(std::string_view name) override {
    if (sheet_ != nullptr) {
      throw InvalidOperationError("A sheet is already open; call tb_end_sheet before starting another.");
    }
    // After Finish the ended workbook writer refuses the sheet itself.
    sheet_ = &workbook_->AddSheet(name);
  }

  void StartRow() override {
    if (sheet_ == nullptr) throw InvalidOperationError("Cannot start a row before starting a sheet.");
    if (row_ != nullptr) {
      throw InvalidOperationError("A row is already open; call tb_end_row before starting another.");
    }
    // Assigned only after StartRow returns, so a throw there leaves row_ null and the handle still
    // between rows.
    row_ = &sheet_->StartRow();
  }

  void WriteString(std::span<const uint8_t> utf8) override { Row().Write(utf8); }
  void WriteAbsentString() override { CellValues::WriteAbsentText(Row()); }
  void WriteInt64(int64_t value) override { Row().Write(value); }
  void WriteFloat64(double value) override { Row().Write(value); }
  void WriteBool(bool value) override { Row().Write(value); }
  void WriteDate(int32_t days) override {
    // Row() runs before the conversion, so with no open row the caller hears about the row even
    // when the date is out of range too.
    TRow& row = Row();
    row.Write(CellValues::ToDate(days));
  }
  void WriteTime(int64_t micros) override {
    TRow& row = Row();
    row.Write(CellValues::ToTime(micros));
  }
  void WriteTimestamp(int64_t micros) override {
    TRow& row = Row();
    row.Write(CellValues::ToTimestamp(micros));
  }
  void WriteNull(int32_t column_type) override { CellValues::WriteNullCell(Row(), column_type); }

  void EndRow() override {
    if (row_ == nullptr) throw InvalidOperationError("Cannot end a row before starting one.");
    // If Close throws, row_ stays set, and Finish or Dispose will still try to close this row.
    row_->Close();
    row_ = nullptr;
  }

  void EndSheet() override {
    if (sheet_ == nullptr) throw InvalidOperationError("Cannot end a sheet before starting one.");
    if (row_ != nullptr) {
      throw InvalidOperationError("Cannot end a sheet with an open row; call tb_end_row first.");
    }
    sheet_->End();
    sheet_->Close();
    sheet_ = nullptr;
  }

  void Finish() override {
    // Tested before finished_, because that flag is also true after a failed run and would turn
    // the second call into a silent success.
    if (finish_failure_) std::rethrow_exception(finish_failure_);
    if (finished_) return;
    // Set before the work starts, so a failure part-way can never lead to a second attempt at
    // ending the workbook.
    finished_ = true;
    try {
      if (row_ != nullptr) {
        row_->Close();
        row_ = nullptr;
      }
      if (sheet_ != nullptr) {
        sheet_->End();
        sheet_->Close();
        sheet_ = nullptr;
      }
      workbook_->End();
    } catch (...) {
      finish_failure_ = std::current_exception();
      throw;
    }
  }

  void Dispose() override {
    std::exception_ptr failure;
    // Runs one close and holds back its exception, keeping the first, so a failing row does not
    // stop the sheet and workbook from being closed.
    auto attempt = [&](auto&& step) {
      try {
        step();
      } catch (...) {
        if (!failure) failure = std::current_exception();
      }
    };
    // After a successful Finish both pointers are null and only the workbook is closed here. After
    // a failed one, a row or sheet still open is closed as well, without End.
    if (row_ != nullptr) attempt([&] { row_->Close(); });
    if (sheet_ != nullptr) attempt([&] { sheet_->Close(); });
    if (workbook_ != nullptr) attempt([&] { workbook_->Close(); });
    // Cleared before the workbook goes, so neither pointer can dangle. A second Dispose then finds
    // nothing to close.
    row_ = nullptr;
    sheet_ = nullptr;
    workbook_.reset();
    ReleaseMemory();
    if (failure) std::rethrow_exception(failure);
  }

 protected:
  void LeaveBehind() noexcept override {
    row_ = nullptr;
    sheet_ = nullptr;
    if (workbook_ == nullptr) return;
    try {
      // Building the shared owner allocates. If that fails, the shared_ptr constructor leaves
      // workbook_ untouched, so the handler below still has the writer to forget.
      ForkOwner::Abandon(std::shared_ptr<TWorkbook>(std::move(workbook_)));
    } catch (...) {
      // No memory for the shared owner: the writer is left unreachable.
      ForkOwner::Forget(workbook_);
    }
  }

 private:
  // Cell methods reach the row through this check. row_ is null before StartRow, after EndRow and
  // after a successful Finish, so a misplaced cell throws instead of dereferencing null.
  TRow& Row() {
    if (row_ == nullptr) throw InvalidOperationError("Cannot write a cell before starting a row.");
    return *row_;
  }

  std::unique_ptr<TWorkbook> workbook_;
  TSheet* sheet_ = nullptr;
  TRow* row_ = nullptr;
  bool finished_ = false;
  std::exception_ptr finish_failure_;
};

}  // namespace

std::shared_ptr<NativeWriterHandle> NativeWriterHandle::Create(StreamPtr stream, int32_t format,
                                                               const NativeWriteOptions& options,
                                                               std::shared_ptr<MemoryStream> memory) {
  // The type of the writer passed to the lambda selects the WriterHandleOf instantiation. The
  // lambda moves `memory` out, so it may run only once per call.
  return WriterFactory::Create(
      std::move(stream), format, options,
      [&](auto writer) -> std::shared_ptr<NativeWriterHandle> {
        using W = typename decltype(writer)::element_type;
        return std::make_shared<WriterHandleOf<W>>(std::move(writer), std::move(memory));
      });
}

namespace {

const char* const kInheritedWork = "The writer handle";
const char* const kInheritedAdvice = "Open a new writer handle in the child.";

}  // namespace

void NativeWriterHandle::ThrowInherited() const {
  throw InvalidOperationError(owner_.InheritedMessage(kInheritedWork, "opened it", "cannot write on it",
                                                      kInheritedAdvice));
}

void NativeWriterHandle::ReleaseInherited() {
  LeaveBehind();
  if (memory_ != nullptr) {
    ForkOwner::Abandon(memory_);
    memory_.reset();
  }
  // tb_close_write_handle relies on this throw: returning would let it go on to Finish and Dispose
  // in the child.
  throw InvalidOperationError(owner_.InheritedMessage(
      kInheritedWork, "opened it",
      "cannot write on it, so closing it there left the child's copy behind and wrote nothing",
      kInheritedAdvice));
}

namespace WriterFactory {

// Assumes the format codes form one unbroken run from XLS to CSV. The exports call this before
// creating any output, so a bad code leaves no file behind.
void CheckFormat(std::string_view export_name, int32_t format) {
  if (format < TB_FORMAT_XLS || format > TB_FORMAT_CSV) {
    throw ArgumentCheckError(std::string(export_name) +
                             " needs an explicit format (XLS/XLSX/XLSB/CSV); got format " +
                             DecimalText(format) + ".");
  }
}

}  // namespace WriterFactory

}  // namespace tabulo::native
