/*
 * Collects the cells of one sheet as BIFF8 records and keeps the row extents, column bounds and
 * column styles that the layout needs later. A row goes through StartRow, the Write methods and
 * EndRow, which adds its extent; End then closes the sheet together with its continuations.
 * Neighbouring numbers that fit the RK form share one open record at the end of cells_, so every
 * other kind of record has to call CloseRun before it is appended. Checks come before changes,
 * which is what keeps a sheet usable after a refused call.
 */
#include "core/writer/xls/xls_sheet_writer.h"

#include <cmath>

#include "core/io/date_serial.h"
#include "core/io/errors.h"
#include "core/io/limits.h"
#include "core/io/biff_values.h"
#include "core/writer/style_table.h"
#include "core/writer/writer_guards.h"
#include "core/writer/xls/biff8_records.h"
#include "core/writer/xls/xls_sheet_layout.h"
#include "core/writer/xls/xls_workbook_writer.h"
#include "core/writer/xlsx/xlsx_cell_xml.h"

namespace tabulo {

namespace {
constexpr std::string_view kRowWriterType = "XlsRowWriter";
// The globals writer puts 16 style XFs first, so the XF of style id s is 16 + s. The two files
// must agree on this number.
constexpr int32_t kFirstCellXf = 16;
constexpr int32_t kDateXf = 17;
// Enough for any single number or bool cell together with closing a run.
constexpr int64_t kFixedCellRoom = 48;
}  // namespace

XlsSheetWriter::XlsSheetWriter(XlsWorkbookWriter& workbook, std::string name, std::string base_name,
                               ExcelSheetVisibility visibility, bool continuation)
    : workbook_(&workbook),
      name_(std::move(name)),
      base_name_(std::move(base_name)),
      visibility_(visibility),
      continuation_flag_(continuation) {}

void XlsSheetWriter::ThrowColumns() { throw InvalidOperationError("BIFF8 worksheets are limited to 256 columns."); }

std::string XlsSheetWriter::ContinuationName(std::string_view base, int32_t position) {
  std::string suffix = " (";
  suffix += std::to_string(position);
  suffix += ")";
  // The suffix is ASCII, so its bytes equal its UTF-16 units: " (2)" takes 4 and leaves 27 for the
  // base.
  const int64_t room = 31 - static_cast<int64_t>(suffix.size());
  // Whole code points only: one that needs a surrogate pair counts two
  // units and is dropped whole when only one unit is left.
  size_t cut = 0;
  int64_t units = 0;
  while (cut < base.size()) {
    const uint8_t lead = static_cast<uint8_t>(base[cut]);
    const size_t len = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    const int64_t u = len == 4 ? 2 : 1;
    if (units + u > room) break;
    units += u;
    cut += len;
  }
  return std::string(base.substr(0, std::min(cut, base.size()))) + suffix;
}

void XlsSheetWriter::SetColumnStyle(int32_t column_index, int32_t style_id) {
  if (column_index < 0 || column_index >= kMaxColumns) throw ArgumentOutOfRangeError("columnIndex");
  workbook_->styles_.CheckStyleId(style_id);
  StyleTable::EnsureColumnSetupAllowed(state_, "XlsSheetWriter");
  // Takes effect through BuildColumnInfo, which runs once in Start; setting a column again before
  // that replaces its style.
  column_styles_[column_index] = style_id;
}

void XlsSheetWriter::BuildColumnInfo() {
  if (column_styles_.empty()) return;
  col_info_ = BiffBuffer(64);
  dense_styles_.assign(kMaxColumns, 0);
  // The map iterates by column, so the ColInfo records come out in ascending order. Without column
  // styles dense_styles_ stays empty, which CellStyle reads as style 0.
  for (const auto& [column, style] : column_styles_) {
    Biff8Records::WriteColInfo(col_info_, column, Biff8Records::kColumnWidth, style + kFirstCellXf);
    dense_styles_[static_cast<size_t>(column)] = style;
  }
}

void XlsSheetWriter::Start() {
  BuildColumnInfo();
  ReserveOneMore(workbook_->started_);
  state_ = kStarted;
  // The order of started_ is the sheet order of the workbook. A continuation starts while its base
  // is still active, so it lands directly behind the sheet it continues.
  workbook_->started_.push_back(this);
}

XlsSheetWriter& XlsSheetWriter::CreateContinuation() {
  workbook_->CheckSheetLimit();
  // If "Data" is the one sheet started so far, the position is 1 + 1 = 2 and the name "Data (2)".
  // Passing base_name_ on makes the next one "Data (3)" and not "Data (2) (3)".
  const int32_t position = static_cast<int32_t>(workbook_->started_.size()) + 1;
  std::string name = ContinuationName(base_name_, position);
  WriterGuards::RegisterSheetName(workbook_->names_, name);
  XlsSheetWriter& next = workbook_->NewSheet(std::move(name), base_name_, true);
  next.visibility_ = visibility_;
  // The same column styles as the base: a continuation's dates and times
  // keep their formats.
  next.column_styles_ = column_styles_;
  next.Start();
  continuation_ = &next;
  return next;
}

// Once a sheet is full its rows are open on a continuation, so looking at row_open_ of the first
// sheet alone would miss them.
bool XlsSheetWriter::ChainHasOpenRow() const noexcept {
  for (const XlsSheetWriter* s = this; s != nullptr; s = s->continuation_) {
    if (s->row_open_) return true;
  }
  return false;
}

XlsRowWriter& XlsSheetWriter::StartRow(int32_t style_id) {
  workbook_->styles_.CheckStyleId(style_id);
  if (state_ == kEnded) throw ObjectDisposedError("XlsSheetWriter");
  WriterGuards::EnsureNoOpenRow(row_open_, kRowWriterType);
  // row_number_ is the last row's index, from -1. After row 65,535 the test is 65,536 >= 65,536
  // and the call passes down the chain, where numbering begins again at 0.
  if (row_number_ + 1 >= kMaxRows) {
    XlsSheetWriter& next = continuation_ != nullptr ? *continuation_ : CreateContinuation();
    return next.StartRow(style_id);
  }
  if (state_ == kCreated) Start();
  if (cells_.Capacity() == 0) cells_ = BiffBuffer(kInitialCells);
  if (!row_) row_ = std::make_unique<XlsRowWriter>(*this);
  ReserveOneMore(extents_);
  ++row_number_;
  row_style_ = style_id;
  row_open_ = true;
  row_has_cells_ = false;
  row_cell_start_ = cells_.Length();
  row_->Reset(row_number_);
  return *row_;
}

// A row style other than 0 wins over the column's style; 0 in both means the default cell format.
int32_t XlsSheetWriter::CellStyle(int32_t column) const noexcept {
  if (row_style_ != 0) return row_style_;
  return static_cast<size_t>(column) < dense_styles_.size() ? dense_styles_[static_cast<size_t>(column)] : 0;
}

void XlsSheetWriter::CheckCell(int32_t column) const {
  if (column < 0 || column >= kMaxColumns) ThrowColumns();
}

// The first and the latest cell written become the row's bounds, so columns have to arrive in
// ascending order for the extent to be right.
void XlsSheetWriter::Track(int32_t row, int32_t column) noexcept {
  if (!row_has_cells_) row_first_column_ = column;
  row_last_column_ = column;
  row_has_cells_ = true;
  if (row > max_row_) max_row_ = row;
  if (column > max_column_) max_column_ = column;
}

void XlsSheetWriter::CloseRun() {
  if (run_count_ == 0) return;
  Biff8Records::FinishRkRun(cells_, run_start_, run_first_column_, run_count_);
  run_count_ = 0;
}

void XlsSheetWriter::WriteNumberRecord(int32_t row, int32_t column, int32_t xf, double value) {
  if (!std::isfinite(value)) CellValueErrors::ThrowNonFinite("value", value);
  // Room for the cell and for closing a run is made before the run state changes.
  cells_.EnsureCapacity(static_cast<int64_t>(cells_.Length()) + kFixedCellRoom);
  int32_t rk = 0;
  if (RkNumber::TryEncode(value, rk)) {
    // A run continues only with the very next column. After columns 2, 3 and 4 the expected one is
    // 2 + 3 = 5; a value in column 6 closes the run and begins another.
    if (run_count_ > 0 && column != run_first_column_ + run_count_) CloseRun();
    if (run_count_ == 0) {
      run_first_column_ = column;
      run_start_ = Biff8Records::BeginMulRk(cells_, row, column);
    }
    Biff8Records::AppendRk(cells_, xf, rk);
    ++run_count_;
  } else {
    CloseRun();
    (void)Biff8Records::WriteNumber(cells_, row, column, xf, value);
  }
  Track(row, column);
}

void XlsSheetWriter::WriteNumber(int32_t row, int32_t column, double value) {
  CheckCell(column);
  WriteNumberRecord(row, column, CellStyle(column) + kFirstCellXf, value);
}

void XlsSheetWriter::WriteDateTime(int32_t row, int32_t column, int64_t ticks) {
  CheckCell(column);
  const double oadate = DateSerial::ToOaDateForWriting(ticks);
  const double serial = DateSerial::FromOADate(workbook_->options_.Date1904, oadate);
  const int32_t style = CellStyle(column);
  // Style 0 would show the bare serial number, so an unstyled date takes the date XF instead.
  WriteNumberRecord(row, column, style != 0 ? style + kFirstCellXf : kDateXf, serial);
}

void XlsSheetWriter::WriteString(int32_t row, int32_t column, std::u16string_view chars) {
  CheckCell(column);
  const int64_t count = static_cast<int64_t>(chars.size());
  if (count > ExcelLimits::kCellTextChars) ExcelLimits::ThrowCellTextTooLong(static_cast<int32_t>(count), "value");
  const int32_t xf = CellStyle(column) + kFirstCellXf;
  if (count >= 256) {
    // Growing the buffer first means that a failure there leaves no entry in the shared table
    // without a cell.
    cells_.EnsureCapacity(static_cast<int64_t>(cells_.Length()) + kFixedCellRoom);
    const int32_t isst = workbook_->shared_.Add(chars);
    CloseRun();
    (void)Biff8Records::WriteLabelSst(cells_, row, column, xf, isst);
  } else {
    // Two bytes per UTF-16 unit is the most the characters can take: up to 510 for the 255 units
    // allowed here.
    cells_.EnsureCapacity(static_cast<int64_t>(cells_.Length()) + kFixedCellRoom + 2 * count);
    CloseRun();
    (void)Biff8Records::WriteLabel(cells_, row, column, xf, chars);
  }
  Track(row, column);
}

void XlsSheetWriter::WriteBool(int32_t row, int32_t column, bool value) {
  CheckCell(column);
  cells_.EnsureCapacity(static_cast<int64_t>(cells_.Length()) + kFixedCellRoom);
  CloseRun();
  Biff8Records::WriteBoolErr(cells_, row, column, CellStyle(column) + kFirstCellXf, value);
  Track(row, column);
}

void XlsSheetWriter::EndRow() {
  if (!row_open_) return;
  CloseRun();
  // An empty row gets a Blank in column 0, so its extent is 0 to 1 and it owns at least one cell
  // record.
  if (!row_has_cells_) {
    Biff8Records::WriteBlank(cells_, row_number_, 0, kFirstCellXf);
    Track(row_number_, 0);
  }
  // Each ended row adds one extent, so the index in extents_ is the row number, which the layout
  // relies on.
  extents_.push_back({row_cell_start_, row_first_column_, row_last_column_ + 1});
  row_open_ = false;
}

void XlsSheetWriter::End() {
  if (state_ == kEnded) throw ObjectDisposedError("XlsSheetWriter");
  // Checked before the state changes: with a row open the call fails and the sheet can go on.
  WriterGuards::EnsureNoActiveRow(ChainHasOpenRow(), kRowWriterType);
  // A sheet that never had a row is started here, since the workbook writes just the sheets in
  // started_.
  if (state_ == kCreated) Start();
  state_ = kEnded;
  if (continuation_ != nullptr && !continuation_->Ended()) continuation_->End();
  if (!continuation_flag_ && workbook_->active_ == this) workbook_->active_ = nullptr;
}

void XlsSheetWriter::Close() {
  if (state_ != kEnded) End();
}

XlsSheetContent XlsSheetWriter::Content() const noexcept {
  XlsSheetContent c;
  c.Cells = cells_.WrittenSpan();
  c.Extents = extents_;
  c.ColInfo = col_info_.WrittenSpan();
  c.MaxRow = max_row_;
  c.MaxColumn = max_column_;
  return c;
}

// Ending the state and marking the row writer disposed makes later use fail instead of writing
// into released buffers.
void XlsSheetWriter::ReleaseBuffers() noexcept {
  cells_.Dispose();
  col_info_.Dispose();
  std::vector<XlsRowExtent>().swap(extents_);
  if (row_) row_->disposed_ = true;
  row_open_ = false;
  state_ = kEnded;
}

}  // namespace tabulo
