// Streams a ZIP package (PKWARE APPNOTE with ZIP64 extensions) onto any
// writable stream, seekable or not, one entry at a time, never holding a
// whole entry in memory. The XLSX and XLSB writers write every part through
// it: sheets as entry streams fed row by row, small parts in one call.
//
// Approach: an entry's compressed bytes collect in a 128 KiB buffer that goes
// to the output whenever 64 KiB have gathered; the local header rides with
// the first hand-over, so a small entry leaves in one write with its CRC and
// sizes filled in. A larger entry on a seekable stream is patched in place
// after its data; on an unseekable stream a data descriptor follows the data.
// ZIP64 fields appear only where a size, an offset or the count needs them.
//
// Traps: a ZIP64 entry whose header already left keeps zero CRC and sizes in
// it and carries 8-byte sizes in a data descriptor (central-directory readers
// take them from the central directory). A failure of the output ends the
// package: no more entries, but Dispose still writes a central directory of
// the entries completed before it, so the output is a readable ZIP of whole
// parts. Entry streams hold a plain pointer back to their package, which must
// outlive them; disposing the package closes an open entry unregistered.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/io/stream.h"
#include "core/writer/biff_buffer.h"
#include "core/writer/zip/compression_level.h"

namespace tabulo {

class DeflateEncoder;
class ZipPackageWriter;

// A local civil time, as the wall clock gives it.
struct ZipLocalTime {
  int year = 1980;
  int month = 1;
  int day = 1;
  int hour = 0;
  int minute = 0;
  int second = 0;
};

// The clock entries are stamped with; tests inject a fixed one.
using ZipClock = std::function<ZipLocalTime()>;

// The local wall-clock time now.
ZipLocalTime SystemLocalTime();

struct DosStamp {
  uint16_t time = 0;
  uint16_t date = 0;
};

// MS-DOS time and date of `t`, clamped to what they can hold: before 1980 is
// 1980-01-01 00:00:00, after 2107 is 2107-12-31 23:59:58.
DosStamp ToDosStamp(const ZipLocalTime& t) noexcept;

struct ZipEntryRecord {
  std::string name;  // UTF-8 bytes
  uint64_t local_header_offset = 0;
  uint64_t compressed_size = 0;  // after the local header, without a descriptor
  uint64_t uncompressed_size = 0;
  CompressionLevel level = CompressionLevel::kFastest;
  uint32_t crc32 = 0;
  uint16_t dos_time = 0;
  uint16_t dos_date = 0;
  uint16_t flags = 0;
  uint16_t method = 0;

  bool RequiresZip64() const noexcept {
    return compressed_size >= 0xFFFFFFFFu || uncompressed_size >= 0xFFFFFFFFu;
  }
};

// A write-only stream over one entry. Dispose() closes the entry and
// registers it with the package (it can fail: the final hand-over and patch
// write to the output); the destructor only abandons an open entry.
class ZipEntryStream final : public Stream {
 public:
  static constexpr int32_t kBufferCapacity = 131072;
  static constexpr int32_t kHandOnThreshold = 65536;
  static constexpr size_t kMaxPiece = 1048576;

  ~ZipEntryStream() override;

  bool CanRead() const override { return false; }
  bool CanSeek() const override { return false; }
  bool CanWrite() const override { return !closed_; }
  // Length, position and seeking fail as unsupported (the Stream defaults).
  size_t Read(std::span<uint8_t> dest) override;
  void Write(std::span<const uint8_t> src) override;
  // Flushes the package's output; the entry's buffered bytes stay buffered.
  void Flush() override;
  void Dispose() override;

  // Closes the entry unregistered (a sheet abandoned half-written must not
  // be listed as a complete part); the package takes no more entries.
  void Abandon() noexcept {
    if (!closed_) Fail();
  }

  bool Closed() const noexcept { return closed_; }
  const ZipEntryRecord& Record() const noexcept { return record_; }

  // Construction is the package's (CreateEntry).
  ZipEntryStream(ZipPackageWriter& package, ZipEntryRecord record);

 private:
  friend class ZipPackageWriter;

  void Compress(std::span<const uint8_t> piece);
  void FinishCompressor();
  void ZlibRun(int flush);
  void HandOn();
  void WriteLocalHeader();
  void Fail() noexcept;
  void Release() noexcept;

  ZipPackageWriter* package_;
  ZipEntryRecord record_;
  BiffBuffer buffer_;
  std::unique_ptr<DeflateEncoder> encoder_;
  struct Zlib;
  std::unique_ptr<Zlib> zlib_;
  uint64_t uncompressed_ = 0;
  uint64_t handed_on_ = 0;
  uint32_t crc_ = 0;
  bool header_handed_on_ = false;
  bool closed_ = false;
};

class ZipPackageWriter {
 public:
  static constexpr size_t kMaxNameBytes = 65535;
  // The first central-directory reservation: 128 bytes per entry plus the end
  // records, capped so a huge package grows instead of reserving at once.
  static constexpr int64_t kMaxFirstDirectoryReservation = int64_t{32} << 20;

  // `output` is not owned: the writer never closes it and flushes it only
  // through an entry's Flush(). A null clock means the system's local time.
  explicit ZipPackageWriter(StreamPtr output, ZipClock clock = {});
  // Abandons quietly: Dispose() with its failures swallowed.
  ~ZipPackageWriter();
  ZipPackageWriter(const ZipPackageWriter&) = delete;
  ZipPackageWriter& operator=(const ZipPackageWriter&) = delete;

  // Opens the next entry. Failures: ObjectDisposedError once finished;
  // ArgumentOutOfRangeError ("level") for an unknown level; ArgumentError
  // ("entryName") for a name over 65,535 bytes; InvalidOperationError while
  // an entry is open or after an entry failed. A name with any byte above
  // 0x7F sets the UTF-8 flag.
  std::shared_ptr<ZipEntryStream> CreateEntry(std::string_view name, CompressionLevel level);

  // Writes the central directory and the end records. Refused once finished
  // (ObjectDisposedError), with an entry open or after a failure
  // (InvalidOperationError).
  void Finish();

  // Ends the package whatever its state: drops an open entry and writes the
  // central directory of the completed entries, unless already finished.
  // Output failures propagate; a second call does nothing.
  void Dispose();

  // The central directory's first reservation for `entries` entries.
  static int32_t FirstDirectoryReservation(int64_t entries) noexcept;

  bool Finished() const noexcept { return finished_; }
  bool Failed() const noexcept { return failed_; }
  bool CanSeek() const noexcept { return can_seek_; }
  const std::vector<ZipEntryRecord>& Entries() const noexcept { return entries_; }
  // Bytes this writer has appended (patches do not count).
  uint64_t BytesWritten() const noexcept { return bytes_written_; }

 private:
  friend class ZipEntryStream;

  void WriteRaw(std::span<const uint8_t> bytes);
  void Patch(uint64_t position, std::span<const uint8_t> bytes);
  void WriteCentralDirectory();

  StreamPtr output_;
  ZipClock clock_;
  std::vector<ZipEntryRecord> entries_;
  ZipEntryStream* open_ = nullptr;
  uint64_t base_ = 0;
  uint64_t bytes_written_ = 0;
  bool finished_ = false;
  bool failed_ = false;
  bool can_seek_ = false;
};

// Parts written in one call: create the entry, write, close. On failure the
// entry is already closed as failed and the failure propagates.
namespace ZipEntryWriter {
void WriteBytes(ZipPackageWriter& package, std::string_view name, std::span<const uint8_t> bytes,
                CompressionLevel level);
// UTF-8 text without a byte-order mark.
void WriteText(ZipPackageWriter& package, std::string_view name, std::string_view text,
               CompressionLevel level);
}  // namespace ZipEntryWriter

}  // namespace tabulo
