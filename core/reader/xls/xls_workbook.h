// The reader of a legacy XLS workbook: BIFF8 records in the "Workbook"
// stream of a compound file.
//
// Construction reads the workbook globals (the first substream) once: the
// BIFF version, FilePass, the 1904 flag, the sheet list with each sheet's
// substream offset, one date flag per cell format (XF) and the whole
// shared-string table. Row enumerators then read a sheet's substream from
// its offset with their own record cursor, so sheets on different threads
// share only read-only data.
//
// Traps: every XF counts, short ones too, so that the flags stay indexed like
// the cells' XF numbers; strings of 1-byte characters are Windows-1252 (the
// CodePage record is not consulted); SST strings run on into Continue
// records, where a flags byte restates the character width.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/io/large_block.h"
#include "core/io/reader_lifetime.h"
#include "core/reader/options.h"
#include "core/reader/row_model.h"
#include "core/reader/workbook_base.h"
#include "core/reader/xls/xls_rows.h"
#include "core/reader/xls/xls_workbook_stream.h"

namespace tabulo {

class XlsWorkbook;
class XlsRowEnumerator;

struct XlsSheetEntry {
  std::string Name;
  int32_t SubstreamOffset = 0;
  ExcelSheetVisibility Visibility = ExcelSheetVisibility::kVisible;
  bool operator==(const XlsSheetEntry&) const = default;
};

class XlsSheet final : public WorkbookSheet<XlsWorkbook, XlsRowEnumerator> {
 public:
  using WorkbookSheet::WorkbookSheet;
  std::string ToString() const { return Describe("XlsSheet"); }
};

class XlsWorkbook final : public WorkbookBase<XlsSheet, XlsSheetEntry>,
                          public std::enable_shared_from_this<XlsWorkbook> {
 public:
  // Takes the stream over: it is disposed with the workbook, and at once when
  // construction fails.
  static std::shared_ptr<XlsWorkbook> Open(std::unique_ptr<WorkbookStream> stream,
                                           const TabuloOptions& options);
  ~XlsWorkbook() override;

  std::unique_ptr<XlsRowEnumerator> OpenRows(int32_t index) const;

  std::span<const uint8_t> SharedStringBytes() const { return shared_.bytes; }
  std::span<const int32_t> SharedStringOffsets() const { return shared_.offsets; }
  const SharedStringCache* GetSharedStringCache() const { return cache_.get(); }
  const WorkbookStream& Stream() const { return *stream_; }

  // The shared-string table: UTF-8 strings back to back and the offsets of
  // their starts, with one more entry for the end of the last. Both live
  // in `block`, which they point into (room past them is never filled);
  // without a table, no bytes and the single offset 0.
  struct SharedStrings {
    static constexpr int32_t kNoStrings[1] = {0};
    LargeBlock block;
    std::span<const uint8_t> bytes;
    std::span<const int32_t> offsets{kNoStrings};
  };
  // What the globals substream holds.
  struct Globals {
    std::vector<XlsSheetEntry> entries;
    std::vector<uint8_t> date_flags;
    bool date1904 = false;
    SharedStrings shared;
  };
  static Globals ParseGlobals(BiffCursor& cursor, const TabuloOptions& options);

  // Reads the Continue records that follow the SST body from the cursor.
  static SharedStrings ReadSst(BiffCursor& cursor, std::span<const uint8_t> body,
                               const TabuloOptions& options);
  // `boundaries`: where each Continue's bytes begin in the joined sequence;
  // `count_hint`: how many strings the SST announces (only a hint: room
  // for them is made ready at once).
  static SharedStrings ParseSstStrings(std::span<const uint8_t> data,
                                       std::span<const int64_t> boundaries,
                                       const TabuloOptions& options, int64_t count_hint = 0);
  // Reads up to `count` characters as UTF-16 code units into `destination`
  // (room for `count`), from `position` in the joined sequence, honouring the
  // flags byte that opens each Continue met inside the characters (also one
  // inside a 2-byte character). Position, boundary index and width carry
  // over. Returns the characters read; `truncated` when the data ended first.
  static int32_t ReadSstChars(std::span<const uint8_t> data, std::span<const int64_t> boundaries,
                              int32_t count, uint16_t* destination, int64_t& position,
                              size_t& boundary_index, bool& high_byte, bool& truncated);
  // 1-byte characters as Windows-1252 (the five bytes it leaves undefined
  // keep their own value), as UTF-8.
  static std::string DecodeByteString(std::span<const uint8_t> bytes);
  // Appends `count` characters from `bytes` (which hold them) as UTF-8 at
  // `destination` (room for 3 per character plus 3); returns bytes written.
  static size_t TranscodeChars(const uint8_t* bytes, size_t count, bool high_byte,
                               uint8_t* destination) noexcept;
  // The Windows-1252 character of a byte.
  static uint16_t Cp1252(uint8_t byte) noexcept;

 private:
  // Takes the stream by reference so that a constructor that fails leaves it
  // with the caller, who disposes it.
  XlsWorkbook(std::unique_ptr<WorkbookStream>&& stream, const TabuloOptions& options);
  void Load() override;
  void CloseAction() noexcept override;

  SharedStrings shared_;
  std::shared_ptr<SharedStringCache> cache_;
  // Last, so that nothing the constructor does after taking it can throw.
  std::unique_ptr<WorkbookStream> stream_;
};

}  // namespace tabulo
