// Read-only compound files (OLE2 / MS-CFB): XLS workbooks and the containers
// of password-protected OOXML packages.
//
// Approach: every read is a positional read of a ByteSource, so a container
// and its stream views share no file position. Open loads the header, the
// DIFAT, the FAT and the directory; streams are read whole (ReadStream) or
// through a seekable view (OpenStream) that reads contiguous sector runs in
// one source read.
//
// Traps of hostile files, all checked before use: sector shifts (a shift is
// validated as a number before anything is shifted by it), declared sector
// counts (bounded by the sectors the file really has, and stores sized from
// them start small and grow as bytes arrive), and chains (a revisited sector
// or a chain longer than the file's sectors is a cycle). Files are also found
// cut inside their last sector: a stream reads when the bytes it needs lie in
// the file (a regular stream's declared size; for one in the mini stream, the
// mini sectors' bytes it uses, though the container's padded tail is gone),
// while the FAT, DIFAT, mini FAT and directory sectors must be whole.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/io/array_pool.h"
#include "core/io/byte_source.h"
#include "core/io/stream.h"

namespace tabulo {

class TabuloOptions;

// One directory entry as the reader keeps it. Name is UTF-8 (decoded from the
// entry's UTF-16LE; invalid code units become U+FFFD).
struct DirectoryEntry {
  std::string Name;
  uint8_t ObjectType = 0;
  int32_t StartSector = 0;
  int64_t Size = 0;

  bool operator==(const DirectoryEntry&) const = default;
  // "DirectoryEntry { Name = ..., ObjectType = ..., StartSector = ..., Size = ... }"
  std::string ToString() const;
};

class CfbContainer {
 public:
  static constexpr int32_t kMiniSectorSize = 64;
  static constexpr int32_t kMiniStreamCutoff = 4096;
  static constexpr uint8_t kStreamObject = 2;

  // Opens a compound file over positional reads of `source`. With `owns_source`
  // the container disposes the source on Dispose; a failed Open leaves the
  // source to its caller either way. `memory_view` (may be empty) is a
  // read-only view of the whole file that the container keeps for its users
  // and never reads itself; it must outlive the container.
  static std::unique_ptr<CfbContainer> Open(ByteSourcePtr source, bool owns_source,
                                            const TabuloOptions& options,
                                            std::span<const uint8_t> memory_view = {});
  // The same over a seekable, readable stream, adapted to positional reads
  // (ByteSource::TryCreate: memory and file streams in place, others by a
  // locked seek-then-read, so the stream's position is not kept).
  static std::unique_ptr<CfbContainer> Open(StreamPtr stream, bool owns_stream,
                                            const TabuloOptions& options,
                                            std::span<const uint8_t> memory_view = {});

  ~CfbContainer();
  CfbContainer(const CfbContainer&) = delete;
  CfbContainer& operator=(const CfbContainer&) = delete;

  // The first stream entry (object type 2) whose name equals `name` ignoring
  // case (ASCII and Latin-1 letters). Storages and the root are never found.
  bool TryFindEntry(std::string_view name, DirectoryEntry& out) const;

  // The whole stream. A positive max_bytes below the stream's size fails with
  // ExcelLimitExceededException "maxBytes".
  std::vector<uint8_t> ReadStream(std::string_view name, int64_t max_bytes);

  // The stream's bytes in place, when the container was opened over memory
  // and the stream's regular sectors follow each other there; otherwise an
  // empty span, and ReadStream gives the bytes. Fails as ReadStream does for
  // a missing stream or one over max_bytes.
  std::span<const uint8_t> ContiguousStreamView(std::string_view name, int64_t max_bytes);

  // A readable, seekable view. Regular streams read the container's source on
  // demand; mini streams are copied into a read-only memory stream. The view
  // does not own the source: it must not be read after the container has
  // disposed it.
  StreamPtr OpenStream(std::string_view name);

  // For the XLS workbook stream, which walks its own chain.
  int32_t SectorSize() const noexcept { return sector_size_; }
  int32_t MiniStreamCutoff() const noexcept { return kMiniStreamCutoff; }
  std::span<const int32_t> Fat() const noexcept;
  int32_t FatEntryCount() const noexcept { return fat_entries_; }
  // The chain's first `count` sector numbers (count <= 0 gives an empty
  // array). A chain that ends first fails with "The OLE Workbook chain ended
  // early."; a revisited sector fails as a cycle.
  PooledArray<int32_t> CollectChain(int32_t start, int32_t count);
  // Returns the FAT to its pool once; no chain may be walked afterwards.
  void ReleaseFat() noexcept;

  // Directory entries in file order.
  const std::vector<DirectoryEntry>& Entries() const noexcept { return directory_; }
  std::span<const uint8_t> MemoryView() const noexcept { return memory_view_; }

  // Runs once: releases the FAT and disposes an owned source or stream.
  void Dispose() noexcept;

 private:
  CfbContainer() = default;
  void Load();
  int64_t SectorOffset(int32_t sector) const;
  int32_t NextSector(int32_t sector) const;
  int64_t ChainLength(int32_t start, int64_t limit) const;
  // The chain's bytes up to `limit` (-1: the whole chain); every byte must lie
  // inside the file. With `chain_length`, a chain the file ends inside is
  // read up to the end of the file instead: *chain_length receives the
  // chain's length, and the result holds only its bytes before that end.
  std::vector<uint8_t> ReadChain(int32_t start, int64_t limit,
                                 int64_t* chain_length = nullptr) const;
  void ReadSector(int32_t sector, std::span<uint8_t> dest) const;
  void ParseDirectory(std::span<const uint8_t> bytes);
  const DirectoryEntry& FindStreamEntry(std::string_view name) const;
  // `mini_stream` holds the container's bytes that lie inside the file, and
  // `declared` is the container's length (its chain capped at the root size).
  void LoadMiniStream(std::vector<uint8_t>& mini_stream, int64_t& declared,
                      std::vector<int32_t>& mini_fat) const;
  void CheckFat() const;

  ByteSourcePtr source_;
  StreamPtr stream_;  // set when opened over a stream, to dispose it
  bool owns_ = false;
  int64_t length_ = 0;
  int32_t sector_size_ = 0;
  int64_t whole_sectors_ = 0;
  PooledArray<int32_t> fat_;
  int32_t fat_entries_ = 0;
  std::vector<DirectoryEntry> directory_;
  int32_t first_mini_fat_sector_ = -1;
  int32_t mini_fat_sectors_ = 0;
  std::span<const uint8_t> memory_view_;
  bool fat_released_ = false;
  bool disposed_ = false;
};

}  // namespace tabulo
