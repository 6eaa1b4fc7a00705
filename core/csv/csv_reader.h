// CSV as a one-sheet workbook (the sheet's name is empty).
//
// Where each enumeration's bytes come from:
// - a seekable stream: a window [data start, end) of a ByteSource over it,
//   read positionally by every enumeration (several may run at once);
// - the caller's memory block: parsed in place (or transcoded once, whole);
// - a non-seekable stream: a ReplayStream that records the first 16 MiB read
//   so the data can be enumerated again, one enumeration at a time.
// Input in UTF-16 or UTF-32 is transcoded to UTF-8 on the way in.
//
// Byte-order marks: with DetectEncodingFromByteOrderMark on (the default) and
// no Encoding set, a UTF-32 or UTF-16 mark at the start of the data selects
// that encoding, checked in the sniffer's order (EF BB BF, FF FE 00 00,
// 00 00 FE FF, FF FE, FE FF; a UTF-8 mark selects nothing). The mark is
// stripped, and the encoding it names is the reader's encoding everywhere:
// Options().Encoding(), transcoding, TryGetParallelSource. Data without such
// a mark reads exactly as without detection. With an Encoding set, marks
// select nothing (a mark decodes to U+FEFF, which the parser strips).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/csv/csv_options.h"
#include "core/csv/csv_row_parser.h"
#include "core/io/byte_source.h"
#include "core/io/file_stream.h"
#include "core/io/reader_lifetime.h"
#include "core/io/stream.h"
#include "core/reader/row_model.h"

namespace tabulo {

// What the parallel processor needs: a file range, or the whole UTF-8 data.
struct CsvParallelSource {
  FileHandlePtr FileHandle;  // null unless a plain file
  int64_t Start = 0;
  int64_t Length = 0;
  std::span<const uint8_t> Memory;  // valid while the reader's resources live
};

// Records what it reads from a non-seekable stream (up to `limit` bytes) so
// that a later enumeration can replay it. Not seekable, not writable.
// Dispose reopens the gate (the enumerator that owned it is done); Close
// drops the recording and disposes the inner stream unless leave open.
class ReplayStream final : public Stream {
 public:
  static constexpr int32_t kDefaultLimit = 16777216;

  ReplayStream(StreamPtr inner, bool leave_open, int32_t limit = kDefaultLimit);

  bool CanRead() const override { return true; }
  bool CanSeek() const override { return false; }
  size_t Read(std::span<uint8_t> dest) override;
  // Takes the gate (0 -> 1) and rewinds; false when an enumeration is open
  // or the recording was dropped.
  bool TryRewind();
  void Dispose() override { gate_.store(0, std::memory_order_release); }
  void Close();

 private:
  StreamPtr inner_;
  std::vector<uint8_t> recording_;
  bool recording_kept_ = true;
  int32_t limit_;
  int64_t replay_position_ = 0;
  std::atomic<int32_t> gate_{0};
  bool leave_open_;
  bool closed_ = false;
};

class CsvReader;

class CsvSheet final : public IExcelSheetOf<CsvRowEnumerator> {
 public:
  explicit CsvSheet(const CsvReader* reader) : reader_(reader) {}
  int32_t Index() const override { return 0; }
  const std::string& Name() const override;
  ExcelSheetVisibility Visibility() const override { return ExcelSheetVisibility::kVisible; }
  bool IsDate1904() const { return false; }
  std::unique_ptr<CsvRowEnumerator> OpenRows() const override;

  bool operator==(const CsvSheet& other) const { return reader_ == other.reader_; }
  size_t Hash() const;
  // "CsvSheet { Index = 0, Name = , Visibility = Visible, IsDate1904 = False }"
  std::string ToString() const;

 private:
  const CsvReader* reader_;
};

class CsvReader final : public IExcelWorkbook {
 public:
  using Enumerator = CsvRowEnumerator;
  static constexpr int32_t kReplayLimit = ReplayStream::kDefaultLimit;

  // Over a stream (null fails for "stream"); options null means Default.
  // Invalid options fail for "options".
  CsvReader(StreamPtr stream, bool leave_open, const CsvReaderOptions* options = nullptr);
  // Over UTF-8 (or the options' encoding) bytes the caller keeps alive.
  explicit CsvReader(std::span<const uint8_t> memory, const CsvReaderOptions* options = nullptr);
  ~CsvReader() override;
  CsvReader(const CsvReader&) = delete;
  CsvReader& operator=(const CsvReader&) = delete;

  bool IsDate1904() const override { return false; }
  int32_t SheetCount() const override { return 1; }
  const IExcelSheet& GetSheet(int32_t index) const override;
  bool TryGetSheet(std::string_view name, const IExcelSheet*& sheet) const override;
  // Closes the reader's own reference; idempotent. Open enumerators keep
  // reading; resources go when the last of them is disposed.
  void Dispose() override;
  const CsvReader* AsCsvReader() const override { return this; }

  // A new enumeration (ObjectDisposedError once closed; for a non-seekable
  // input, InvalidOperationError while one is open or after more than 16 MiB
  // was read).
  std::unique_ptr<CsvRowEnumerator> OpenRows(const CsvParserTuning& tuning = {}) const;
  const CsvReaderOptions& Options() const { return options_; }
  [[nodiscard]] bool TryGetParallelSource(CsvParallelSource& source) const;
  // Keeps the reader's resources (file handle, memory) alive for a run that
  // reads them without an enumerator; ObjectDisposedError once closed.
  ReaderLifetime::Reference TakeLifetimeReference() const;

 private:
  struct Resources {
    ByteSourcePtr source;
    std::shared_ptr<ReplayStream> replay;
    std::vector<uint8_t> transcoded;
  };
  static void ReleaseResources(Resources& r) noexcept;
  void DetectMarkEncoding(std::span<const uint8_t> head);

  CsvReaderOptions options_;
  std::shared_ptr<Resources> resources_;
  std::shared_ptr<ReaderLifetime> lifetime_;
  std::shared_ptr<FileStream> file_stream_;
  int64_t data_start_ = 0;
  std::span<const uint8_t> memory_;
  bool memory_mode_ = false;
  CsvSheet sheet_{this};
};

}  // namespace tabulo
