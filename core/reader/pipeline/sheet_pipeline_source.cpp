#include "core/reader/pipeline/sheet_pipeline_source.h"

#include <algorithm>

#include "core/io/array_pool.h"
#include "core/io/errors.h"
#include "core/reader/xlsb/xlsb_rows.h"
#include "core/reader/xlsb/xlsb_workbook.h"
#include "core/reader/xlsx/xlsx_rows.h"
#include "core/reader/xlsx/xlsx_workbook.h"

namespace tabulo {

namespace {

// An XLSX enumerator over one chunk. A row delivered while the input has
// ended is the row the chunk's end cut; it is held back.
class XlsxChunkRows final : public SheetChunkRows {
 public:
  XlsxChunkRows(const XlsxSheetData& data, std::span<const uint8_t> bytes, int32_t max_cell_bytes,
                bool intern, std::span<const uint8_t> prefix)
      : prefix_(prefix.data(), prefix.size()),
        rows_(data, bytes, max_cell_bytes, intern, &prefix_) {}

  bool Next() override { return rows_.Advance() && !rows_.InputEnded(); }
  const Row& Current() const override { return rows_.Current(); }
  bool Complete() const override { return !rows_.InputEnded(); }
  bool SheetDataEnded() const override { return rows_.SheetDataEnded(); }

 private:
  ByteView prefix_;
  XlsxRowEnumerator rows_;
};

// An XLSB enumerator over one chunk. The chunk ends on a record boundary,
// so it is always complete; the producer stops after the chunk holding
// BrtEndSheetData, which is how the end of the sheet data shows.
class XlsbChunkRows final : public SheetChunkRows {
 public:
  XlsbChunkRows(const XlsbSheetData& data, std::span<const uint8_t> bytes, int32_t max_cell_bytes,
                bool intern, bool row_header_pending)
      : rows_(data, bytes, max_cell_bytes, intern, row_header_pending) {}

  bool Next() override { return rows_.Advance(); }
  const Row& Current() const override { return rows_.Current(); }
  bool Complete() const override { return true; }
  bool SheetDataEnded() const override { return false; }

 private:
  XlsbRowEnumerator rows_;
};

}  // namespace

std::unique_ptr<SheetPipelineSource> SheetPipelineSource::For(const IExcelSheet& sheet) {
  if (const auto* xlsx = dynamic_cast<const XlsxSheet*>(&sheet)) {
    if (xlsx->Workbook() == nullptr) {
      throw InvalidOperationError("This sheet was not obtained from a workbook.");
    }
    return std::make_unique<XlsxPipelineSource>(xlsx->Workbook()->shared_from_this(),
                                                xlsx->Index());
  }
  if (const auto* xlsb = dynamic_cast<const XlsbSheet*>(&sheet)) {
    if (xlsb->Workbook() == nullptr) {
      throw InvalidOperationError("This sheet was not obtained from a workbook.");
    }
    return std::make_unique<XlsbPipelineSource>(xlsb->Workbook()->shared_from_this(),
                                                xlsb->Index());
  }
  return nullptr;
}

std::unique_ptr<SheetPipelineSource> SheetPipelineSource::TryCreate(const IExcelSheet& sheet,
                                                                    int32_t degree,
                                                                    int64_t min_part_size) {
  if (degree <= 1) return nullptr;
  std::unique_ptr<SheetPipelineSource> source = For(sheet);
  if (source == nullptr) return nullptr;
  return source->PartSize() >= min_part_size ? std::move(source) : nullptr;
}

void SheetPipelineSource::Skip(Stream& stream, int64_t count) {
  PooledBytes scratch(65536);
  while (count > 0) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(count, 65536));
    const size_t n = stream.Read(scratch.span().first(want));
    if (n == 0) break;  // a shorter part: the producer then sees an empty stream
    count -= static_cast<int64_t>(n);
  }
}

XlsxPipelineSource::XlsxPipelineSource(std::shared_ptr<const XlsxWorkbook> workbook,
                                       int32_t sheet_index)
    : workbook_(std::move(workbook)), sheet_index_(sheet_index) {
  if (workbook_ == nullptr) throw ArgumentNullError("workbook");
}

int32_t XlsxPipelineSource::MaxCellBytes() const { return workbook_->Options().MaxCellBytes(); }

int64_t XlsxPipelineSource::PartSize() const { return workbook_->GetSheetPartSize(sheet_index_); }

ReaderLifetime::Reference XlsxPipelineSource::TakeLifetimeReference() const {
  return workbook_->TakeLifetimeReference();
}

std::optional<PipelineStart> XlsxPipelineSource::Start(int32_t header_rows) {
  int64_t consumed = 0;
  {
    std::unique_ptr<XlsxRowEnumerator> rows = workbook_->OpenRowsNoPrefetch(sheet_index_);
    // The enumerator's own detection: it finds the root past any prolog.
    const ByteView prefix = rows->DetectedPrefix();
    prefix_.assign(prefix.begin(), prefix.end());
    for (int32_t i = 0; i < header_rows; ++i) {
      if (!rows->Advance()) return std::nullopt;
    }
    // With no header rows this is where the prolog ends: the prolog is
    // never cut into chunks.
    consumed = rows->Consumed();
  }
  StreamPtr stream = workbook_->OpenSheetStream(sheet_index_);
  try {
    Skip(*stream, consumed);
    PipelineStart start;
    start.Cutter = std::make_unique<XlsxRowCutter>(prefix_);
    start.Stream = std::move(stream);
    return start;
  } catch (...) {
    stream->Dispose();
    throw;
  }
}

std::unique_ptr<SheetChunkRows> XlsxPipelineSource::OpenChunk(std::span<const uint8_t> bytes,
                                                              bool /*first*/) const {
  XlsxSheetData data;
  data.shared_bytes = workbook_->SharedStringBytes();
  data.shared_offsets = workbook_->SharedStringOffsets();
  data.shared_cache = workbook_->GetSharedStringCache();
  data.date_flags = workbook_->DateStyleFlags();
  data.date1904 = workbook_->IsDate1904();
  return std::make_unique<XlsxChunkRows>(data, bytes, MaxCellBytes(),
                                         workbook_->Options().InternStrings(), prefix_);
}

std::unique_ptr<IExcelRowEnumerator> XlsxPipelineSource::OpenTailRows() const {
  return workbook_->OpenRowsNoPrefetch(sheet_index_);
}

XlsbPipelineSource::XlsbPipelineSource(std::shared_ptr<const XlsbWorkbook> workbook,
                                       int32_t sheet_index)
    : workbook_(std::move(workbook)), sheet_index_(sheet_index) {
  if (workbook_ == nullptr) throw ArgumentNullError("workbook");
}

int32_t XlsbPipelineSource::MaxCellBytes() const { return workbook_->Options().MaxCellBytes(); }

int64_t XlsbPipelineSource::PartSize() const { return workbook_->GetSheetPartSize(sheet_index_); }

ReaderLifetime::Reference XlsbPipelineSource::TakeLifetimeReference() const {
  return workbook_->TakeLifetimeReference();
}

std::optional<PipelineStart> XlsbPipelineSource::Start(int32_t header_rows) {
  int64_t consumed = 0;
  pending_row_header_ = false;
  {
    std::unique_ptr<XlsbRowEnumerator> rows = workbook_->OpenRowsNoPrefetch(sheet_index_);
    for (int32_t i = 0; i < header_rows; ++i) {
      if (!rows->Advance()) return std::nullopt;
    }
    // The last header row ended the sheet data: no data row follows. The
    // Advance that reports it reads the rest of the part, as a sequential
    // read would, so that the entry's checks still run.
    if (rows->Finished()) {
      rows->Advance();
      return std::nullopt;
    }
    pending_row_header_ = rows->RowHeaderPending();
    consumed = rows->Consumed();
    if (pending_row_header_ && consumed >= PartSize()) {
      // The pending BrtRowHdr is the part's last record: one empty data row,
      // which an empty first chunk could not carry. Start at the record.
      pending_row_header_ = false;
      consumed = rows->PendingRowStart();
    }
  }
  StreamPtr stream = workbook_->OpenSheetStream(sheet_index_);
  try {
    Skip(*stream, consumed);
    PipelineStart start;
    start.Cutter = std::make_unique<XlsbRowCutter>();
    start.Stream = std::move(stream);
    return start;
  } catch (...) {
    stream->Dispose();
    throw;
  }
}

std::unique_ptr<SheetChunkRows> XlsbPipelineSource::OpenChunk(std::span<const uint8_t> bytes,
                                                              bool first) const {
  return std::make_unique<XlsbChunkRows>(XlsbSheetData::Of(*workbook_), bytes, MaxCellBytes(),
                                         workbook_->Options().InternStrings(),
                                         first && pending_row_header_);
}

std::unique_ptr<IExcelRowEnumerator> XlsbPipelineSource::OpenTailRows() const {
  throw InternalError("An XLSB chunk always ends on a record boundary.");
}

}  // namespace tabulo
