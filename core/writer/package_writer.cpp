/*
 * Runs the lifecycle that the ZIP-package writers share for a workbook and its sheets. OpenSheet
 * reserves a name; the sheet then opens its ZIP entry, passes buffered bytes on directly or
 * through a write-behind stream, completes the entry and lists itself with the workbook.
 * EndWorkbook ends a sheet still open, writes the remaining parts and finishes the package.
 * Failure travels both ways through shared flags: a faulting sheet marks the workbook ended and
 * abandoned, and abandoning the workbook faults its open sheet.
 */
#include "core/writer/package_writer.h"

#include "core/io/errors.h"
#include "core/io/limits.h"
#include "core/io/string_cache.h"
#include "core/io/utf8_text.h"
#include "core/writer/write_offload_stream.h"

namespace tabulo {

namespace {

// What the sheet (or its write-behind stream) writes to. Disposing it
// completes the ZIP entry only once the sheet has written its last bytes;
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
  // Shared with the sheet, whose CompleteEntry sets it and whose Fault clears it, so the outcome
  // can be decided after this stream has been handed over.
  std::shared_ptr<bool> complete_;
};

}  // namespace

std::string PackageWriterOptionsText(std::string_view type, bool date1904, CompressionLevel compression,
                                     bool use_shared_strings, bool prefetch_write) {
  auto b = [](bool v) { return v ? "True" : "False"; };
  return std::string(type) + " { Date1904 = " + b(date1904) + ", Compression = " +
         CompressionLevelName(compression) + ", UseSharedStrings = " + b(use_shared_strings) +
         ", PrefetchWrite = " + b(prefetch_write) + " }";
}

// ---- workbook ----

PackageWorkbookWriter::PackageWorkbookWriter(StreamPtr output, bool leave_open, bool use_shared_strings,
                                             ZipClock clock, const PackageWriterNames& names)
    : output_(output), leave_open_(leave_open), package_(std::move(output), std::move(clock)), names_(names) {
  if (use_shared_strings) shared_ = std::make_unique<SharedStringTable>();
}

PackageWorkbookWriter::~PackageWorkbookWriter() {
  if (disposed_) return;
  disposed_ = true;
  Abandon();
  if (!leave_open_) FailureCleanup::Dispose(output_.get());
}

std::string PackageWorkbookWriter::OpenSheet(std::string_view name, ExcelSheetVisibility visibility) {
  if (ended_) throw ObjectDisposedError(names_.workbook);
  // Ill-formed UTF-8 reads as U+FFFD, once, before any rule looks at it.
  std::string clean = ValidUtf8Prefix(Utf8Text::Bytes(name)) == name.size() ? std::string(name)
                                                                            : DecodeUtf8(Utf8Text::Bytes(name));
  WriterGuards::ValidateSheetName(clean);
  WriterGuards::CheckVisibility(visibility);
  if (sheet_open_) {
    throw InvalidOperationError("The previous " + std::string(names_.sheet) +
                                " must be ended before adding a new sheet.");
  }
  // Registered after the other checks, so a call they reject does not use up the name; if
  // registration throws, no sheet counts as open.
  WriterGuards::RegisterSheetName(sheet_names_, clean);
  sheet_open_ = true;
  return clean;
}

void PackageWorkbookWriter::EndWorkbook() {
  if (ended_) throw ObjectDisposedError(names_.workbook);
  // Set before any work, so a second call throws even when this one fails.
  ended_ = true;
  try {
    if (current_ && !current_->Ended()) current_->End();
    // Tested after the open sheet has ended, because a sheet may enter sheets_ only in its Finish.
    if (sheets_.empty()) throw InvalidOperationError(std::string(names_.no_sheet));
    WriteParts();
    // Set before the call: if Finish throws, Abandon must not dispose the package on top of it.
    package_finished_ = true;
    package_.Finish();
  } catch (...) {
    Abandon();
    throw;
  }
}

void PackageWorkbookWriter::Abandon() noexcept {
  abandoned_ = true;
  if (current_ && !current_->Ended()) current_->Fault();
  ended_ = true;
  if (!package_finished_) {
    package_finished_ = true;
    FailureCleanup::Dispose(&package_);
  }
}

void PackageWorkbookWriter::ReleaseOutput() {
  if (leave_open_) return;
  // After a failure the first error is the one to report; on the normal path a failing Dispose
  // reaches the caller.
  if (abandoned_) {
    FailureCleanup::Dispose(output_.get());
  } else {
    output_->Dispose();
  }
}

void PackageWorkbookWriter::CloseWorkbook() {
  if (disposed_) return;
  disposed_ = true;
  try {
    if (ended_) {
      // A sheet's Fault sets ended_ but leaves the package open, so it is closed here.
      if (!package_finished_) Abandon();
    } else if (!sheets_.empty() || current_) {
      EndWorkbook();
    } else {
      // Without any sheet, Close finishes an empty package, whereas End throws.
      ended_ = true;
      package_finished_ = true;
      package_.Finish();
    }
  } catch (...) {
    // EndWorkbook has already abandoned by now, but the branch for an empty package has not; the
    // flag selects the quiet release, so the caught error is the one rethrown.
    abandoned_ = true;
    ReleaseOutput();
    throw;
  }
  ReleaseOutput();
}

// ---- sheet ----

PackageSheetWriter::PackageSheetWriter(PackageWorkbookWriter& workbook, ZipPackageWriter& package,
                                       std::string name, int32_t number, ExcelSheetVisibility visibility,
                                       bool date1904, CompressionLevel level, bool prefetch_write,
                                       int32_t initial_buffer)
    : workbook_(&workbook),
      package_(&package),
      names_(workbook.names_),
      name_(std::move(name)),
      number_(number),
      visibility_(visibility),
      date1904_(date1904),
      level_(level),
      prefetch_(prefetch_write),
      buffer_(initial_buffer) {}

PackageSheetWriter::~PackageSheetWriter() {
  // The derived part is already destroyed, so the ReleaseBuffers that Fault calls is this class's
  // own. The workbook must still be alive, as Fault writes to its flags.
  if (state_ != kEnded) Fault();
}

void PackageSheetWriter::SetColumnStyleChecked(int32_t column_index, int32_t style_id) {
  if (!ExcelLimits::IsValidColumn(column_index)) throw ArgumentOutOfRangeError("columnIndex");
  CheckStyleId(style_id);
  StyleTable::EnsureColumnSetupAllowed(state_, names_.sheet);
  column_style_map_[column_index] = style_id;
}

void PackageSheetWriter::BuildColumnStyles() {
  if (column_style_map_.empty()) return;
  // The map is sorted, so its last key is the highest column. Styles 7 for column 1 and 3 for
  // column 4 give {0, 7, 0, 0, 3}; ColumnStyle returns 0 past the end.
  column_styles_.assign(static_cast<size_t>(column_style_map_.rbegin()->first) + 1, 0);
  for (const auto& [column, style] : column_style_map_) column_styles_[column] = style;
}

std::string PackageSheetWriter::PartName() const {
  return "xl/worksheets/sheet" + DecimalText(number_) + std::string(names_.part_extension);
}

void PackageSheetWriter::OpenEntry() {
  entry_ = package_->CreateEntry(PartName(), level_);
  complete_ = std::make_shared<bool>(false);
  auto out = std::make_shared<SheetEntryOutput>(entry_, complete_);
  if (prefetch_) {
    offload_ = std::make_shared<WriteOffloadStream>(out);
    output_ = offload_;
  } else {
    output_ = out;
  }
}

void PackageSheetWriter::HandOnBuffer() {
  if (offload_) {
    // The queue takes ownership of the array, so the sheet cannot go on filling it while it waits
    // to be written.
    BiffBuffer::Detached d = buffer_.DetachBuffer();
    offload_->EnqueueOwned(std::move(d.array), d.length);
  } else {
    output_->Write(buffer_.WrittenSpan());
    buffer_.SetLength(0);
  }
}

void PackageSheetWriter::CompleteEntry() {
  // Flushed while the flag is still false, so a failure here leaves the entry to be dropped.
  output_->Flush();
  *complete_ = true;
  // Moved out first: if Dispose throws, a following Fault finds no output to dispose again and
  // abandons the entry through entry_.
  auto out = std::move(output_);
  offload_.reset();
  out->Dispose();
}

void PackageSheetWriter::CheckCanEnd() const {
  if (state_ == kEnded) throw ObjectDisposedError(names_.sheet);
  WriterGuards::EnsureNoActiveRow(row_open_, names_.row);
}

void PackageSheetWriter::List() {
  // Finish calls this too; a second listing would also shift NextSheetNumber, which counts
  // sheets_.
  if (listed_) return;
  listed_ = true;
  workbook_->sheets_.push_back({name_, number_, visibility_});
}

void PackageSheetWriter::Finish() {
  // From here on Fault does nothing, so the destructor leaves the workbook alone.
  state_ = kEnded;
  entry_.reset();
  ReleaseBuffers();
  List();
  workbook_->sheet_open_ = false;
}

void PackageSheetWriter::Fault() noexcept {
  if (state_ == kEnded) return;
  // Cleared before the output is disposed, since CompleteEntry may already have set it and
  // disposal would then complete the entry.
  if (complete_) *complete_ = false;
  FailureCleanup::Dispose(output_.get());
  if (entry_) entry_->Abandon();
  state_ = kEnded;
  output_.reset();
  offload_.reset();
  entry_.reset();
  ReleaseBuffers();
  row_open_ = false;
  // A caller may still hold the row writer, so it is marked unusable.
  if (row_) row_->disposed_ = true;
  workbook_->sheet_open_ = false;
  workbook_->ended_ = true;
  workbook_->abandoned_ = true;
}

}  // namespace tabulo
