// The "Workbook" stream of an XLS compound file, and a record cursor over it.
//
// Approach: the stream is never assembled when it need not be. A workbook in
// memory is read in place through its sector chain (records inside a run of
// physically contiguous sectors are views into the caller's bytes); a file or
// stream is read in chunks of up to 64 KiB of contiguous sectors, one
// positional read each; only a stream small enough to live in the mini
// stream is copied out whole.
//
// Traps: every chain index and sector offset is tested before use (a hostile
// chain may point anywhere), and the last sector of a stream may be short in
// the file, so reads stop at the stream's length in both file and memory
// modes. A record cut off by the end of the stream ends the reading quietly.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "core/io/array_pool.h"
#include "core/io/byte_source.h"
#include "core/io/endian.h"
#include "core/io/stream.h"

namespace tabulo {

class TabuloOptions;

class WorkbookStream {
 public:
  enum Mode : int32_t {
    kChainedSource = 0,  // sector chain read through a byte source
    kContiguous = 1,     // the stream's own bytes in memory
    kChainedMemory = 2,  // sector chain inside a compound file in memory
  };

  // A file or stream. A stream that cannot seek is copied into memory first.
  // With leave_open false the workbook stream owns `stream` (also when the
  // opening fails: it is disposed then).
  static std::unique_ptr<WorkbookStream> Open(StreamPtr stream, bool leave_open,
                                              const TabuloOptions* options);
  // A compound file held in memory; `keep_alive` (may be null) owns the bytes,
  // which must otherwise outlive the workbook stream.
  static std::unique_ptr<WorkbookStream> OpenMemory(std::span<const uint8_t> memory,
                                                    std::shared_ptr<const void> keep_alive,
                                                    const TabuloOptions* options);
  // The common part: `memory` non-empty selects the in-memory chained mode.
  static std::unique_ptr<WorkbookStream> OpenFromContainer(StreamPtr stream, bool owns_stream,
                                                           const TabuloOptions& options,
                                                           std::span<const uint8_t> memory,
                                                           std::shared_ptr<const void> keep_alive);
  // A read-only seekable stream over the block, without a copy.
  static StreamPtr MemoryStreamOver(std::span<const uint8_t> memory,
                                    std::shared_ptr<const void> keep_alive);

  ~WorkbookStream();
  WorkbookStream(const WorkbookStream&) = delete;
  WorkbookStream& operator=(const WorkbookStream&) = delete;

  int32_t StreamMode() const noexcept { return mode_; }
  int64_t Length() const noexcept { return length_; }
  int32_t SectorSize() const noexcept { return sector_size_; }
  std::span<const int32_t> Chain() const noexcept {
    return {chain_.data(), static_cast<size_t>(chain_count_)};
  }
  // Mode 1: the stream's bytes; mode 2: the whole compound file; mode 0 empty.
  std::span<const uint8_t> Memory() const noexcept { return memory_; }
  ByteSource* Source() const noexcept { return source_.get(); }

  // Disposes the source and returns the chain, once.
  void Dispose() noexcept;

 private:
  WorkbookStream() = default;

  int32_t mode_ = kContiguous;
  ByteSourcePtr source_;
  PooledArray<int32_t> chain_;
  int32_t chain_count_ = 0;
  std::span<const uint8_t> memory_;
  std::shared_ptr<const void> keep_alive_;
  std::vector<uint8_t> owned_;  // mode 1
  int32_t sector_size_ = 1;
  int64_t length_ = 0;
  bool disposed_ = false;
};

// Reads one workbook stream record by record. A body view stays valid only
// until the next call on the cursor. One cursor belongs to one thread;
// several cursors may read the same workbook stream at once.
class BiffCursor {
 public:
  static constexpr int32_t kChunkBytes = 65536;

  explicit BiffCursor(const WorkbookStream& stream);
  BiffCursor(const BiffCursor&) = delete;
  BiffCursor& operator=(const BiffCursor&) = delete;

  int64_t Position() const noexcept { return position_; }
  void SetPosition(int64_t position) noexcept { position_ = position; }
  int64_t Length() const noexcept { return length_; }

  // The type of the record at the position, or -1 when fewer than 4 bytes
  // remain. The position does not move.
  int32_t PeekRecordId() {
    if (position_ >= window_start_ && window_end_ - position_ >= 4) {
      return LoadLeUnchecked<uint16_t>(window_ + (position_ - window_start_));
    }
    return PeekRecordIdSlow();
  }
  // False at the end of the stream, or for a record cut off by it (the
  // position then stays).
  [[nodiscard]] bool TryReadRecord(int32_t& type, std::span<const uint8_t>& body) {
    // Nearly every record lies whole in the bytes the cursor already has:
    // read it there without the general span logic. The window never ends
    // past the stream, so a record inside it is never cut off.
    const int64_t p = position_;
    if (p >= window_start_ && window_end_ - p >= 4) {
      const uint8_t* header = window_ + (p - window_start_);
      const int32_t n = LoadLeUnchecked<uint16_t>(header + 2);
      if (window_end_ - p - 4 >= n) {
        type = LoadLeUnchecked<uint16_t>(header);
        body = {header + 4, static_cast<size_t>(n)};
        position_ = p + 4 + n;
        last_copied_ = false;
        return true;
      }
    }
    return TryReadRecordSlow(type, body);
  }
  // TryReadRecord without the body: its length instead, its bytes unread.
  [[nodiscard]] bool TrySkipRecord(int32_t& type, int32_t& length);
  // The stream's bytes [offset, offset + length); the caller keeps the range
  // inside the stream.
  std::span<const uint8_t> GetSpan(int64_t offset, int32_t length);

  // Returns the chunk and scratch buffers to the pool (once each).
  void Dispose() noexcept;

  // For tests: the chain indexes the mode-0 chunk holds.
  int32_t ChunkFirstIndex() const noexcept { return chunk_first_; }
  int32_t ChunkSectorCount() const noexcept { return chunk_count_; }
  // True when the last span came from the scratch buffer (a copy).
  bool LastSpanCopied() const noexcept { return last_copied_; }

 private:
  int32_t PeekRecordIdSlow();
  bool TryReadRecordSlow(int32_t& type, std::span<const uint8_t>& body);
  // The header at the position, and whether the body fits in the stream.
  bool ReadHeader(int32_t& type, int32_t& length);
  // The stream's bytes [start, end) are at `data` (the whole stream, the
  // current run or the current chunk); empty before any is loaded.
  void SetWindow(const uint8_t* data, int64_t start, int64_t end) noexcept {
    window_ = data;
    window_start_ = start;
    window_end_ = end;
  }
  std::span<const uint8_t> SpanFromRun(int64_t p, int32_t n);
  std::span<const uint8_t> SpanFromChunk(int64_t p, int32_t n);
  void LoadRun(int64_t p);
  void LoadChunk(int32_t index);
  uint8_t* Scratch(int32_t n);

  const WorkbookStream& stream_;
  int64_t position_ = 0;
  int64_t length_ = 0;
  int32_t mode_ = 0;
  int32_t sector_size_ = 1;
  std::span<const uint8_t> memory_;
  std::span<const int32_t> chain_;
  int32_t sectors_per_chunk_ = 1;
  PooledBytes chunk_;
  int32_t chunk_first_ = -1;
  int32_t chunk_count_ = 0;
  int64_t chunk_start_ = -1;
  int64_t chunk_end_ = -1;
  int64_t run_start_ = -1;
  int64_t run_end_ = -1;
  int64_t run_file_offset_ = 0;
  PooledBytes scratch_;
  bool last_copied_ = false;
  const uint8_t* window_ = nullptr;
  int64_t window_start_ = 0;
  int64_t window_end_ = 0;
};

}  // namespace tabulo
