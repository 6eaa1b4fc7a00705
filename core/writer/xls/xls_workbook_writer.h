// A legacy Excel workbook: one compound file with one "Workbook" stream of
// BIFF8 records. Sheets collect their cell records in memory; End lays out
// the globals substream and one worksheet substream per sheet, computes
// every offset, and hands the exact stream length and a body writer to the
// compound-file writer, which plans the container and streams the body once.
// Nothing reaches the output before End.
//
// Failure scope: argument, order and limit failures of AddSheet, a row or a
// cell change nothing. Any failure inside End (layout, size, I/O) ends the
// workbook as failed; every pooled buffer is returned either way, and Close
// then disposes the output quietly. A workbook that never had a sheet
// writes nothing at all.
//
// Limits: 4,112 sheets, continuations included (RRTabId holds two bytes per
// sheet in one record), refused when the sheet is added; a Workbook stream
// of at most 2,147,483,136 bytes, refused before anything is written.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/io/stream.h"
#include "core/reader/row_model.h"
#include "core/writer/biff_buffer.h"
#include "core/writer/style_table.h"
#include "core/writer/writer_guards.h"
#include "core/writer/writer_interfaces.h"
#include "core/writer/xls/xls_shared_strings.h"
#include "core/writer/xls/xls_sheet_layout.h"
#include "core/writer/xls/xls_sheet_writer.h"

namespace tabulo {

struct XlsWriterOptions {
  bool Date1904 = false;
  friend bool operator==(const XlsWriterOptions&, const XlsWriterOptions&) = default;
  // "XlsWriterOptions { Date1904 = False }"
  std::string ToString() const;
  size_t Hash() const noexcept { return Date1904 ? 1 : 0; }
};

struct XlsGlobalsWriter {
  // The globals substream at the buffer's end; returns the buffer positions
  // of the BoundSheet8 lbPlyPos fields, one per sheet.
  static std::vector<int32_t> Write(BiffBuffer& out, std::span<const std::string> names,
                                    std::span<const ExcelSheetVisibility> visibilities, int32_t active_sheet,
                                    bool date1904, const StyleTable& styles, const XlsSharedStrings& shared);
};

class XlsWorkbookWriter final : public IWorkbookWriter<XlsSheetWriter> {
 public:
  static constexpr int32_t kMaxSheets = 4112;

  // `output` is disposed by Close() unless `leave_open`.
  XlsWorkbookWriter(StreamPtr output, bool leave_open, XlsWriterOptions options = {});
  ~XlsWorkbookWriter() override;
  XlsWorkbookWriter(const XlsWorkbookWriter&) = delete;
  XlsWorkbookWriter& operator=(const XlsWorkbookWriter&) = delete;

  XlsSheetWriter& AddSheet(std::string_view name) override;
  void End() override;
  int32_t RegisterStyle(const CellStyle& style) override { return styles_.Add(style); }
  void Close() override;

  const XlsWriterOptions& Options() const noexcept { return options_; }
  bool Ended() const noexcept { return ended_; }
  bool Failed() const noexcept { return failed_; }
  const StyleTable& Styles() const noexcept { return styles_; }
  const XlsSharedStrings& SharedStrings() const noexcept { return shared_; }
  int32_t StartedSheets() const noexcept { return static_cast<int32_t>(started_.size()); }

  // Tests lower the largest Workbook stream accepted.
  void SetMaxStreamSizeForTesting(int64_t bytes) noexcept { max_stream_size_ = bytes; }

 private:
  friend class XlsSheetWriter;
  friend class XlsRowWriter;

  // A new sheet would pass the sheet limit: ExcelLimitExceededException.
  void CheckSheetLimit() const;
  XlsSheetWriter& NewSheet(std::string name, std::string base_name, bool continuation);
  void ReleaseSheetBuffers() noexcept;
  void CloseOutput();

  StreamPtr output_;
  bool leave_open_;
  XlsWriterOptions options_;
  StyleTable styles_;
  XlsSharedStrings shared_;
  std::vector<std::unique_ptr<XlsSheetWriter>> owned_;
  std::vector<XlsSheetWriter*> started_;
  XlsSheetWriter* active_ = nullptr;
  SheetNameSet names_;
  int64_t max_stream_size_;
  bool ended_ = false;
  bool failed_ = false;
  bool disposed_ = false;
};

}  // namespace tabulo
