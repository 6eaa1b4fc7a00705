// The read-only index of a ZIP package (XLSX/XLSB workbooks, decrypted
// packages) held in a ByteSource.
//
// Approach: find the end-of-central-directory record in the last 65,557
// bytes (ZIP64 record when a field is saturated), parse the whole central
// directory once into plain ZipEntryRef values whose names stay inside the
// central-directory bytes, and refuse what cannot be read: encryption,
// methods other than stored and deflated, duplicate names, more entries than
// MaxZipEntries. Sizes, CRC-32 and method always come from the central
// directory; local headers are checked only for their name.
//
// Traps: every offset and size is 64-bit and compared by subtraction against
// the package length, so ZIP64 values never wrap; declared counts only size
// a first reservation; a whole-entry read never reserves its declared size up
// front (see ReadEntry).
//
// Part names are compared without ASCII case in packages, and some Windows
// tools write entry names with backslashes ("xl\workbook.xml"), so real
// packages hold "xl/SharedStrings.xml" or "XL\WORKBOOK.XML" where a reader
// asks for "xl/sharedStrings.xml". A lookup that finds no entry of the exact
// name takes the first entry whose name, each backslash read as a slash,
// equals it; failing that, the first that equals it once ASCII letters are
// compared without case. An exact name always wins wherever it stands, then
// a backslash twin. The second pass runs only after the exact one missed, so
// a package whose lookups all hit pays nothing for it; whether any name holds
// a backslash is noted once while indexing, and without one the second pass
// stops at the first case twin. Duplicates are still refused byte for byte:
// names that differ in case are distinct entries.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "core/io/array_pool.h"
#include "core/io/byte_source.h"
#include "core/zip/entry_streams.h"

namespace tabulo {

class TabuloOptions;

// One central-directory entry.
struct ZipEntryRef {
  int64_t LocalHeaderOffset = 0;
  int64_t CompressedSize = 0;
  int64_t UncompressedSize = 0;
  int32_t NameOffset = 0;  // into the index's central-directory bytes
  int32_t NameLength = 0;
  uint32_t Crc32 = 0;
  uint16_t CompressionMethod = 0;
  uint16_t Flags = 0;
  bool operator==(const ZipEntryRef&) const = default;
};

// A whole entry's bytes: a view, and the pooled array behind it when the
// bytes were copied (none when the view is a slice of the source's memory,
// which is then valid only while the index is). Move-only; returns its array
// once, on Dispose or destruction.
class ZipEntryBytes {
 public:
  ZipEntryBytes() = default;
  ZipEntryBytes(std::span<const uint8_t> view, PooledBytes array)
      : view_(view), array_(std::move(array)) {}
  ZipEntryBytes(ZipEntryBytes&&) noexcept = default;
  ZipEntryBytes& operator=(ZipEntryBytes&&) noexcept = default;

  std::span<const uint8_t> Bytes() const noexcept { return view_; }
  bool HasArray() const noexcept { return !array_.empty(); }
  // False for the empty result of an absent entry.
  bool HasValue() const noexcept { return has_value_; }
  void Dispose() noexcept {
    array_.Return();
    view_ = {};
  }

 private:
  friend class ZipIndex;
  std::span<const uint8_t> view_;
  PooledBytes array_;
  bool has_value_ = true;
};

class ZipIndex {
 public:
  static constexpr int32_t kDefaultEntryCapacity = 16;
  static constexpr int64_t kTailSize = 65577;  // 65535 + 22 + 20
  static constexpr int64_t kEndSearch = 65557;  // 65535 + 22

  // Takes ownership of `source`: it is disposed with the index, and also when
  // opening fails.
  static std::shared_ptr<ZipIndex> Open(ByteSourcePtr source, const TabuloOptions& options);

  ~ZipIndex() { Dispose(); }
  ZipIndex(const ZipIndex&) = delete;
  ZipIndex& operator=(const ZipIndex&) = delete;

  int32_t EntryCount() const noexcept { return entry_count_; }
  std::span<const ZipEntryRef> Entries() const noexcept {
    return {entries_.data(), static_cast<size_t>(entry_count_)};
  }
  // The entry's raw name bytes (valid while the index is).
  std::string_view NameOf(const ZipEntryRef& entry) const noexcept;
  int64_t SourceLength() const noexcept { return length_; }
  // True when the source exposes its bytes as memory (whole-entry reads of
  // stored entries are then views, and parsers may work in place).
  bool HasMemory() const noexcept { return has_memory_; }

  // Exact byte match, else the first entry whose name matches with its
  // backslashes read as slashes, else the first that matches so and
  // ignoring ASCII case; not found gives false and an all-zero record.
  bool TryGetEntry(std::string_view name, ZipEntryRef& out) const;
  // Whether a name begins with the prefix, its backslashes read as slashes
  // and ASCII letters compared without case.
  bool HasEntryWithPrefix(std::string_view prefix) const;

  // The entry's uncompressed bytes. `counter` (may be null) is the workbook
  // budget; `limit_name`/`limit` an optional per-part limit ("" and 0 for
  // none). The buffer starts at what DEFLATE can produce from the compressed
  // size (never the declared size alone) and grows as data arrives.
  ZipEntryBytes ReadEntry(const ZipEntryRef& entry, DecompressedByteCounter* counter,
                          std::string_view limit_name, int64_t limit);
  // TryGetEntry then ReadEntry; an absent entry gives a result without value.
  ZipEntryBytes TryReadEntry(std::string_view name, DecompressedByteCounter* counter);

  // The offset of the entry's data after checking its local header. Does not
  // test disposal: callers keep the index alive.
  int64_t ResolveDataOffset(const ZipEntryRef& entry) const;

  std::shared_ptr<LimitedReadStream> OpenEntryStreamAt(const ZipEntryRef& entry,
                                                       int64_t data_offset, CounterPtr counter,
                                                       const TabuloOptions& options,
                                                       std::string_view limit_name,
                                                       int64_t limit) const;
  std::shared_ptr<LimitedReadStream> OpenEntryStream(const ZipEntryRef& entry, CounterPtr counter,
                                                     const TabuloOptions& options,
                                                     std::string_view limit_name,
                                                     int64_t limit) const;

  // Runs once: returns the pooled arrays and disposes the source.
  void Dispose() noexcept;

  // Whole-entry reads start with a buffer of at most this many bytes beyond
  // what the compressed size can produce, and double from there.
  static constexpr int64_t kMaxFirstBuffer = int64_t{16} << 20;
  // The most a DEFLATE stream can expand: 258 bytes per 2-bit match code
  // gives 1032 per input byte, plus a last block's worth.
  static constexpr int64_t kDeflateExpansion = 1032;

 private:
  explicit ZipIndex(ByteSourcePtr source) : source_(std::move(source)) {}
  void Load(const TabuloOptions& options);
  void ParseCentralDirectory(int32_t max_entries);
  void RejectDuplicates() const;
  void CheckNotDisposed() const;
  void ValidateForRead(const ZipEntryRef& entry, int64_t data_offset) const;
  StreamPtr DataStream(const ZipEntryRef& entry, int64_t data_offset) const;

  ByteSourcePtr source_;
  int64_t length_ = 0;
  bool has_memory_ = false;
  std::span<const uint8_t> memory_;
  std::span<const uint8_t> central_;
  PooledBytes central_copy_;
  PooledArray<ZipEntryRef> entries_;
  int32_t entry_count_ = 0;
  bool verify_checksums_ = true;
  // Some entry's name holds a backslash; set while indexing.
  bool has_backslash_ = false;
  std::atomic<int32_t> disposed_{0};
};

using ZipIndexPtr = std::shared_ptr<ZipIndex>;

}  // namespace tabulo
