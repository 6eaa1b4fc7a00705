// The pipeline's view of one large worksheet: whether it qualifies, how to
// reach the first data row (header rows are read by the ordinary enumerator,
// then the part is reopened and the bytes they used are skipped), which row
// cutter fits its format, and how to read the rows of one chunk.
//
// A format plugs in by deriving a source: Start gives the positioned part
// stream and its cutter; OpenChunk reads the rows of one chunk of whole rows
// (thread-safe: chunks are read concurrently); OpenTailRows gives a fresh
// sequential enumerator from the part's start, for the rows after a chunk
// that turned out to end inside a row.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "core/io/reader_lifetime.h"
#include "core/io/stream.h"
#include "core/reader/pipeline/row_cutter.h"
#include "core/reader/row_model.h"

namespace tabulo {

class XlsxWorkbook;
class XlsxRowEnumerator;
class XlsbWorkbook;

struct PipelineStart {
  StreamPtr Stream;  // positioned just after the header rows
  std::unique_ptr<RowCutter> Cutter;
};

// The rows of one chunk. Next() gives only whole rows: a row cut by the end
// of the chunk is not delivered, and Complete() is then false.
class SheetChunkRows {
 public:
  virtual ~SheetChunkRows() = default;
  virtual bool Next() = 0;
  virtual const Row& Current() const = 0;
  // After Next returned false: false when the chunk ended inside a row, a
  // tag or skipped markup, so the rows after it must be read sequentially.
  virtual bool Complete() const = 0;
  // The chunk held the end of the sheet data.
  virtual bool SheetDataEnded() const = 0;
};

class SheetPipelineSource {
 public:
  // Smaller parts are cheaper to parse sequentially.
  static constexpr int64_t kMinPartSize = 262144;

  virtual ~SheetPipelineSource() = default;

  // A source for an XLSX or XLSB sheet; null for other sheets. A sheet not obtained
  // from a workbook fails (InvalidOperationError).
  static std::unique_ptr<SheetPipelineSource> For(const IExcelSheet& sheet);
  // For(sheet) when the degree is 2 or more and the sheet part holds at
  // least `min_part_size` bytes; else null.
  static std::unique_ptr<SheetPipelineSource> TryCreate(const IExcelSheet& sheet, int32_t degree,
                                                        int64_t min_part_size = kMinPartSize);

  virtual int32_t MaxCellBytes() const = 0;
  // Uncompressed size of the sheet part.
  virtual int64_t PartSize() const = 0;
  virtual ReaderLifetime::Reference TakeLifetimeReference() const = 0;
  // Reads `header_rows` rows; none when the sheet has no row after them.
  virtual std::optional<PipelineStart> Start(int32_t header_rows) = 0;
  // `bytes` outlive the result. `first`: the sheet's first chunk.
  virtual std::unique_ptr<SheetChunkRows> OpenChunk(std::span<const uint8_t> bytes,
                                                    bool first) const = 0;
  virtual std::unique_ptr<IExcelRowEnumerator> OpenTailRows() const = 0;

  // Reads and drops `count` bytes (fewer when the stream ends first).
  static void Skip(Stream& stream, int64_t count);
};

class XlsxPipelineSource final : public SheetPipelineSource {
 public:
  XlsxPipelineSource(std::shared_ptr<const XlsxWorkbook> workbook, int32_t sheet_index);

  int32_t MaxCellBytes() const override;
  int64_t PartSize() const override;
  ReaderLifetime::Reference TakeLifetimeReference() const override;
  std::optional<PipelineStart> Start(int32_t header_rows) override;
  std::unique_ptr<SheetChunkRows> OpenChunk(std::span<const uint8_t> bytes,
                                            bool first) const override;
  std::unique_ptr<IExcelRowEnumerator> OpenTailRows() const override;

 private:
  std::shared_ptr<const XlsxWorkbook> workbook_;
  int32_t sheet_index_;
  std::vector<uint8_t> prefix_;  // recorded by Start ("x:" or empty)
};

// XLSB chunks always end on a record boundary (the cutter walks records),
// so a chunk is never cut inside a row and the sequential tail is never
// needed. With header rows, the first chunk begins with the first data
// row's cells: its BrtRowHdr ended the last header row.
class XlsbPipelineSource final : public SheetPipelineSource {
 public:
  XlsbPipelineSource(std::shared_ptr<const XlsbWorkbook> workbook, int32_t sheet_index);

  int32_t MaxCellBytes() const override;
  int64_t PartSize() const override;
  ReaderLifetime::Reference TakeLifetimeReference() const override;
  std::optional<PipelineStart> Start(int32_t header_rows) override;
  std::unique_ptr<SheetChunkRows> OpenChunk(std::span<const uint8_t> bytes,
                                            bool first) const override;
  // Unreachable: fails with InternalError.
  std::unique_ptr<IExcelRowEnumerator> OpenTailRows() const override;

  // Recorded by Start: the first chunk begins after a consumed BrtRowHdr.
  bool PendingRowHeader() const noexcept { return pending_row_header_; }

 private:
  std::shared_ptr<const XlsbWorkbook> workbook_;
  int32_t sheet_index_;
  bool pending_row_header_ = false;
};

}  // namespace tabulo
