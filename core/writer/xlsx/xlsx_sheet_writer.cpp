#include "core/writer/xlsx/xlsx_sheet_writer.h"

#include <charconv>

#include "core/io/errors.h"
#include "core/io/limits.h"
#include "core/writer/style_table.h"
#include "core/writer/write_offload_stream.h"
#include "core/writer/writer_guards.h"
#include "core/writer/xlsx/xlsx_workbook_writer.h"
#include "core/writer/zip/zip_package_writer.h"

namespace tabulo {

namespace {

constexpr std::string_view kRowWriterType = "XlsxRowWriter";
constexpr std::string_view kSheetHeader =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>"
    "<worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" "
    "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\">";

// What the sheet (or its write-behind stream) writes to. Disposing it
// completes the ZIP entry only once the sheet has written its footer;
// otherwise the half-written entry is dropped, so the package never lists a
// truncated part. The write-behind stream disposes it after draining.
class SheetEntryOutput final : public Stream {
 public:
  SheetEntryOutput(std::shared_ptr<ZipEntryStream> entry, std::shared_ptr<bool> complete)
      : entry_(std::move(entry)), complete_(std::move(complete)) {}
  bool CanRead() const override { return false; }
  bool CanSeek() const override { return false; }
  bool CanWrite() const override { return entry_->CanWrite(); }
  size_t Read(std::span<uint8_t>) override { throw UnsupportedError("The stream does not support reading."); }
  void Write(std::span<const uint8_t> src) override { entry_->Write(src); }
  void Flush() override { entry_->Flush(); }
  void Dispose() override {
    if (*complete_) {
      entry_->Dispose();
    } else {
      entry_->Abandon();
    }
  }

 private:
  std::shared_ptr<ZipEntryStream> entry_;
  std::shared_ptr<bool> complete_;
};

}  // namespace

XlsxSheetWriter::XlsxSheetWriter(XlsxWorkbookWriter& workbook, ZipPackageWriter& package,
                                 std::string name, int32_t number, ExcelSheetVisibility visibility,
                                 CompressionLevel level, bool prefetch_write)
    : workbook_(&workbook),
      package_(&package),
      name_(std::move(name)),
      number_(number),
      visibility_(visibility),
      level_(level),
      prefetch_(prefetch_write),
      buffer_(kInitialBuffer) {}

XlsxSheetWriter::~XlsxSheetWriter() {
  if (state_ != kEnded) Fault();
}

void XlsxSheetWriter::SetColumnStyle(int32_t column_index, int32_t style_id) {
  if (!ExcelLimits::IsValidColumn(column_index)) throw ArgumentOutOfRangeError("columnIndex");
  if (style_id < 0 || style_id >= workbook_->styles_.Count()) throw ArgumentOutOfRangeError("styleId");
  StyleTable::EnsureColumnSetupAllowed(state_, "XlsxSheetWriter");
  column_style_map_[column_index] = style_id;
}

std::string XlsxSheetWriter::BuildCols() const {
  if (column_style_map_.empty()) return {};
  std::string s = "<cols>";
  for (const auto& [column, style] : column_style_map_) {
    const std::string n = DecimalText(column + 1);
    s += "<col min=\"" + n + "\" max=\"" + n + "\" style=\"" + DecimalText(style) + "\"/>";
  }
  s += "</cols>";
  return s;
}

void XlsxSheetWriter::Start() {
  try {
    entry_ = package_->CreateEntry("xl/worksheets/sheet" + DecimalText(number_) + ".xml", level_);
    complete_ = std::make_shared<bool>(false);
    auto out = std::make_shared<SheetEntryOutput>(entry_, complete_);
    if (prefetch_) {
      offload_ = std::make_shared<WriteOffloadStream>(out);
      output_ = offload_;
    } else {
      output_ = out;
    }
    if (!column_style_map_.empty()) {
      column_styles_.assign(static_cast<size_t>(column_style_map_.rbegin()->first) + 1, 0);
      for (const auto& [column, style] : column_style_map_) column_styles_[column] = style;
    }
    buffer_.SetLength(0);
    buffer_.Append(kSheetHeader);
    buffer_.Append(BuildCols());
    buffer_.Append("<sheetData>");
    output_->Write(buffer_.WrittenSpan());
    buffer_.SetLength(0);
    state_ = kStarted;
    workbook_->sheets_.push_back({name_, number_, visibility_});
  } catch (...) {
    Fault();
    throw;
  }
}

XlsxRowWriter& XlsxSheetWriter::StartRow(int32_t style_id) {
  if (state_ == kEnded) throw ObjectDisposedError("XlsxSheetWriter");
  if (state_ == kCreated) Start();
  WriterGuards::EnsureNoOpenRow(row_open_, kRowWriterType);
  if (rows_ >= ExcelLimits::kRows) ExcelLimits::ThrowRows(rows_ + 1);
  ++rows_;
  row_open_ = true;
  if (style_id == 0) {
    buffer_.Append("<row>");
  } else {
    // In pieces: one concatenated string would allocate for every styled row.
    char digits[12];
    const auto end = std::to_chars(digits, digits + sizeof digits, style_id).ptr;
    buffer_.Append("<row s=\"");
    buffer_.Append(std::string_view(digits, static_cast<size_t>(end - digits)));
    buffer_.Append("\" customFormat=\"1\">");
  }
  if (!row_) row_ = std::make_unique<XlsxRowWriter>(*this);
  row_->Reset(&buffer_, style_id);
  return *row_;
}

void XlsxSheetWriter::EndRow() {
  if (state_ == kEnded) {
    row_open_ = false;
    return;
  }
  buffer_.Append("</row>");
  row_open_ = false;
  if (buffer_.Length() >= kFlushThreshold) FlushRowBuffer();
}

void XlsxSheetWriter::FlushRowBuffer() {
  try {
    if (offload_) {
      BiffBuffer::Detached d = buffer_.DetachBuffer();
      offload_->EnqueueOwned(std::move(d.array), d.length);
    } else {
      output_->Write(buffer_.WrittenSpan());
      buffer_.SetLength(0);
    }
  } catch (...) {
    Fault();
    throw;
  }
}

void XlsxSheetWriter::End() {
  if (state_ == kEnded) throw ObjectDisposedError("XlsxSheetWriter");
  WriterGuards::EnsureNoActiveRow(row_open_, kRowWriterType);
  if (state_ == kCreated) Start();
  try {
    buffer_.Append("</sheetData></worksheet>");
    output_->Write(buffer_.WrittenSpan());
    buffer_.SetLength(0);
    output_->Flush();
    *complete_ = true;
    auto out = std::move(output_);
    offload_.reset();
    out->Dispose();
    state_ = kEnded;
    entry_.reset();
    buffer_.Dispose();
    workbook_->sheet_open_ = false;
  } catch (...) {
    Fault();
    throw;
  }
}

void XlsxSheetWriter::Close() {
  if (state_ != kEnded) End();
}

void XlsxSheetWriter::Fault() noexcept {
  if (state_ == kEnded) return;
  if (complete_) *complete_ = false;
  FailureCleanup::Dispose(output_.get());
  if (entry_) entry_->Abandon();
  state_ = kEnded;
  output_.reset();
  offload_.reset();
  entry_.reset();
  buffer_.Dispose();
  row_open_ = false;
  if (row_) row_->disposed_ = true;
  workbook_->sheet_open_ = false;
  workbook_->ended_ = true;
  workbook_->abandoned_ = true;
}

}  // namespace tabulo
