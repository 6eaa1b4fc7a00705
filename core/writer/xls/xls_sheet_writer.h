// One XLS worksheet: its cell records gather in one buffer, in row order,
// with one extent per row; nothing reaches the output before the workbook
// ends, when the sheet layout puts the worksheet records around the cells.
//
// A BIFF8 sheet holds 65,536 rows. The 65,537th row starts a continuation
// sheet named "<base> (N)", N being its place in the sheet order, which
// takes the base sheet's column styles so its cells are formatted the same
// way; later rows keep going down the chain. A column past 255 is refused.
//
// Failure scope: a refused cell, row or column setting changes nothing and
// leaves the sheet usable; the workbook is abandoned only by its End.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/reader/row_model.h"
#include "core/writer/biff_buffer.h"
#include "core/writer/writer_interfaces.h"
#include "core/writer/xls/xls_row_writer.h"
#include "core/writer/xls/xls_sheet_layout.h"

namespace tabulo {

class XlsWorkbookWriter;

class XlsSheetWriter final : public ISheetWriter<XlsRowWriter> {
 public:
  static constexpr int32_t kMaxRows = 65536;
  static constexpr int32_t kMaxColumns = 256;
  static constexpr int32_t kInitialCells = 256 * 1024;

  // By the workbook writer only.
  XlsSheetWriter(XlsWorkbookWriter& workbook, std::string name, std::string base_name,
                 ExcelSheetVisibility visibility, bool continuation);
  ~XlsSheetWriter() override = default;
  XlsSheetWriter(const XlsSheetWriter&) = delete;
  XlsSheetWriter& operator=(const XlsSheetWriter&) = delete;

  XlsRowWriter& StartRow() override { return StartRow(0); }
  XlsRowWriter& StartRow(int32_t style_id);
  void SetColumnStyle(int32_t column_index, int32_t style_id) override;
  void End() override;
  void Close() override;

  const std::string& Name() const noexcept { return name_; }
  bool Ended() const noexcept { return state_ == kEnded; }
  bool IsContinuation() const noexcept { return continuation_flag_; }
  XlsSheetWriter* Continuation() const noexcept { return continuation_; }
  ExcelSheetVisibility Visibility() const noexcept { return visibility_; }

  // What the layout reads.
  XlsSheetContent Content() const noexcept;

  // "BIFF8 worksheets are limited to 256 columns."
  [[noreturn]] static void ThrowColumns();
  // The name of the continuation at sheet position `position` (from 1):
  // the base cut to fit 31 UTF-16 units with the suffix, never inside a
  // surrogate pair.
  static std::string ContinuationName(std::string_view base, int32_t position);

 private:
  friend class XlsRowWriter;
  friend class XlsWorkbookWriter;
  enum State : int32_t { kCreated = 0, kStarted = 1, kEnded = 2 };

  void Start();
  void BuildColumnInfo();
  XlsSheetWriter& CreateContinuation();
  bool ChainHasOpenRow() const noexcept;
  void EndRow();
  void ReleaseBuffers() noexcept;
  int32_t CellStyle(int32_t column) const noexcept;
  void CheckCell(int32_t column) const;
  void Track(int32_t row, int32_t column) noexcept;
  void CloseRun();

  void WriteNumber(int32_t row, int32_t column, double value);
  void WriteDateTime(int32_t row, int32_t column, int64_t ticks);
  void WriteString(int32_t row, int32_t column, std::u16string_view chars);
  void WriteBool(int32_t row, int32_t column, bool value);
  void WriteNumberRecord(int32_t row, int32_t column, int32_t xf, double value);

  XlsWorkbookWriter* workbook_;
  std::string name_;
  std::string base_name_;
  ExcelSheetVisibility visibility_;
  bool continuation_flag_;
  BiffBuffer cells_;
  std::vector<XlsRowExtent> extents_;
  BiffBuffer col_info_;
  std::map<int32_t, int32_t> column_styles_;
  // Dense form for the cell style rule, built when the sheet starts.
  std::vector<int32_t> dense_styles_;
  std::unique_ptr<XlsRowWriter> row_;
  XlsSheetWriter* continuation_ = nullptr;
  int32_t max_row_ = -1;
  int32_t max_column_ = -1;
  int32_t row_number_ = -1;
  // The open row.
  int32_t row_cell_start_ = 0;
  int32_t row_first_column_ = 0;
  int32_t row_last_column_ = 0;
  int32_t row_style_ = 0;
  bool row_open_ = false;
  bool row_has_cells_ = false;
  // The open RK run (count 0: none).
  int32_t run_start_ = 0;
  int32_t run_count_ = 0;
  int32_t run_first_column_ = 0;
  State state_ = kCreated;
};

}  // namespace tabulo
