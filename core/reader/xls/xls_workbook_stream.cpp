/*
 * Locates the workbook data inside a compound file, works out where its bytes lie, and serves BIFF
 * records from them. Both opening functions end in OpenFromContainer, which picks one of three
 * storage modes and records the sector chain or a copied-out buffer. A BiffCursor copies those
 * settings when it is built and turns stream offsets into spans by way of GetSpan. Each run or
 * chunk it loads also becomes the window that the inline fast path in the header reads, so the
 * slow functions here run when a record is not wholly inside that window. Chained cursors point
 * into the stream's chain and must be finished before the stream is disposed.
 */
#include "core/reader/xls/xls_workbook_stream.h"

#include <algorithm>
#include <cstring>

#include "core/cfb/cfb_container.h"
#include "core/io/endian.h"
#include "core/io/errors.h"
#include "core/io/limits.h"
#include "core/reader/options.h"

namespace tabulo {

namespace {

constexpr int32_t kInt32Max = 0x7FFFFFFF;

// Shared by both chained modes, for an offset whose sector index lies beyond the collected chain.
[[noreturn]] void FailChainIndex() { throw InvalidDataError("Invalid OLE sector chain index."); }

}  // namespace

StreamPtr WorkbookStream::MemoryStreamOver(std::span<const uint8_t> memory,
                                           std::shared_ptr<const void> keep_alive) {
  return std::make_shared<MemoryStream>(memory, std::move(keep_alive));
}

std::unique_ptr<WorkbookStream> WorkbookStream::Open(StreamPtr stream, bool leave_open,
                                                     const TabuloOptions* options) {
  if (stream == nullptr) throw ArgumentNullError("stream");
  const TabuloOptions& o = options != nullptr ? *options : TabuloOptions::Default();
  // Says whether whatever `stream` currently names must be disposed on failure; it changes when
  // the copy below replaces the caller's stream.
  bool owned = !leave_open;
  if (!stream->CanSeek()) {
    // Sector chains need positional reads: a forward-only stream is copied
    // once, and the copy is ours whatever the caller asked.
    std::vector<uint8_t> bytes;
    try {
      stream->CopyTo(bytes);
    } catch (...) {
      if (!leave_open) stream->Dispose();
      throw;
    }
    // The copy holds all the bytes, so the original can go now. From here `stream` names the copy,
    // and the catch below disposes that instead.
    if (!leave_open) stream->Dispose();
    stream = std::make_shared<MemoryStream>(std::move(bytes));
    owned = true;
  }
  try {
    return OpenFromContainer(stream, owned, o, {}, nullptr);
  } catch (...) {
    if (owned) stream->Dispose();
    throw;
  }
}

std::unique_ptr<WorkbookStream> WorkbookStream::OpenMemory(std::span<const uint8_t> memory,
                                                           std::shared_ptr<const void> keep_alive,
                                                           const TabuloOptions* options) {
  const TabuloOptions& o = options != nullptr ? *options : TabuloOptions::Default();
  // `keep_alive` is copied here and moved only in the last call, so the view and the result can
  // both hold the bytes. Closing the view on return is harmless to the chained memory mode, which
  // reads the span directly.
  StreamPtr view = MemoryStreamOver(memory, keep_alive);
  struct Closer {
    StreamPtr& s;
    ~Closer() { s->Dispose(); }
  } closer{view};
  return OpenFromContainer(view, false, o, memory, std::move(keep_alive));
}

std::unique_ptr<WorkbookStream> WorkbookStream::OpenFromContainer(
    StreamPtr stream, bool owns_stream, const TabuloOptions& options,
    std::span<const uint8_t> memory, std::shared_ptr<const void> keep_alive) {
  if (stream == nullptr) throw ArgumentNullError("stream");
  // The container never disposes the stream: which of the container, the
  // workbook stream or nobody releases it is decided here.
  std::unique_ptr<CfbContainer> container = CfbContainer::Open(stream, false, options, memory);
  struct Releaser {
    CfbContainer& c;
    ~Releaser() { c.Dispose(); }
  } releaser{*container};

  DirectoryEntry entry;
  // Older Excel versions name the stream "Book". Finding it does not mean it can be read:
  // ParseGlobals still rejects any version but BIFF8.
  if (!container->TryFindEntry("Workbook", entry) && !container->TryFindEntry("Book", entry)) {
    throw InvalidDataError("The OLE document does not contain a Workbook stream.");
  }
  const int64_t size = entry.Size;
  // The size comes from the file, so it is bounded by the real container length before it
  // determines how long a chain to collect.
  if (size < 0 || size > stream->Length()) {
    throw InvalidDataError("The OLE Workbook stream size exceeds the container.");
  }
  ReaderLimits::Check(size, options.MaxTotalDecompressedBytes(), "MaxTotalDecompressedBytes");

  std::unique_ptr<WorkbookStream> ws(new WorkbookStream());
  ws->length_ = size;
  // Streams below the cutoff live in the mini stream and are copied out further down; the others
  // keep their place in ordinary sectors.
  if (size >= container->MiniStreamCutoff() || entry.StartSector < 0) {
    const int32_t ss = container->SectorSize();
    // Rounds up to whole sectors: 1000 bytes in 512-byte sectors give (1000 + 511) / 512 = 2.
    const int64_t count = (size + ss - 1) / ss;
    if (count > kInt32Max) throw InvalidDataError("Arithmetic operation resulted in an overflow.");
    ws->chain_ = container->CollectChain(entry.StartSector, static_cast<int32_t>(count));
    ws->chain_count_ = static_cast<int32_t>(count);
    ws->sector_size_ = ss;
    if (!memory.empty()) {
      ws->mode_ = kChainedMemory;
      ws->memory_ = memory;
      ws->keep_alive_ = std::move(keep_alive);
    } else {
      ws->mode_ = kChainedSource;
      ws->source_ = ByteSource::FromStream(stream, !owns_stream);
    }
    return ws;
  }
  ws->owned_ = container->ReadStream(entry.Name, options.MaxTotalDecompressedBytes());
  // The bytes now live in `owned_`, so an owned source is released at once and `keep_alive` need
  // not be stored.
  if (owns_stream) stream->Dispose();
  ws->mode_ = kContiguous;
  ws->sector_size_ = 1;
  ws->memory_ = {ws->owned_.data(), ws->owned_.size()};
  return ws;
}

WorkbookStream::~WorkbookStream() { Dispose(); }

// The flag makes the destructor's call a no-op after an explicit one. Zeroing the count makes
// Chain() empty once its buffer is back in the pool, but spans taken earlier by cursors are not
// reset.
void WorkbookStream::Dispose() noexcept {
  if (disposed_) return;
  disposed_ = true;
  chain_.Return();
  chain_count_ = 0;
  if (source_ != nullptr) {
    try {
      source_->Dispose();
    } catch (...) {
      // Closing a descriptor we only read cannot lose data.
    }
  }
}

BiffCursor::BiffCursor(const WorkbookStream& stream)
    : stream_(stream),
      length_(stream.Length()),
      mode_(stream.StreamMode()),
      sector_size_(stream.SectorSize()),
      memory_(stream.Memory()),
      chain_(stream.Chain()) {
  if (mode_ == WorkbookStream::kChainedSource) {
    // With 512-byte sectors a chunk holds up to 65536 / 512 = 128 of them; the lower bound of 1
    // covers sectors larger than a chunk.
    sectors_per_chunk_ = std::max(1, kChunkBytes / sector_size_);
    chunk_ = PooledBytes(static_cast<size_t>(sector_size_) * static_cast<size_t>(sectors_per_chunk_));
  } else if (mode_ == WorkbookStream::kContiguous) {
    // The whole stream becomes the window at once, capped at the bytes really held so the fast
    // path cannot run past them. The chained modes start with an empty window, which sends their
    // first read to the slow path.
    SetWindow(memory_.data(), 0, std::min<int64_t>(length_, static_cast<int64_t>(memory_.size())));
  }
}

void BiffCursor::Dispose() noexcept {
  chunk_.Return();
  scratch_.Return();
  chunk_first_ = -1;
  chunk_count_ = 0;
  chunk_start_ = chunk_end_ = -1;
  // Without this the fast path would go on reading a buffer already returned to the pool.
  SetWindow(nullptr, 0, 0);
}

int32_t BiffCursor::PeekRecordIdSlow() {
  // Subtracting from the length avoids overflow for a huge position. The result -1 cannot clash
  // with a record id, which is 16 bits.
  if (position_ < 0 || length_ - position_ < 4) return -1;
  return LoadLe16(GetSpan(position_, 4), 0);
}

bool BiffCursor::ReadHeader(int32_t& type, int32_t& length) {
  if (position_ < 0 || length_ - position_ < 4) return false;
  std::span<const uint8_t> header = GetSpan(position_, 4);
  type = LoadLe16(header, 0);
  length = LoadLe16(header, 2);
  return length_ - position_ - 4 >= length;
}

bool BiffCursor::TryReadRecordSlow(int32_t& type, std::span<const uint8_t>& body) {
  type = 0;
  body = {};
  int32_t t = 0;
  int32_t n = 0;
  if (!ReadHeader(t, n)) return false;
  // The type and length were already copied out, since this call may overwrite the buffer the
  // header was viewed in. The position moves only afterwards, so a throw leaves the cursor on the
  // same record.
  body = GetSpan(position_ + 4, n);
  position_ += 4 + n;
  type = t;
  return true;
}

bool BiffCursor::TrySkipRecord(int32_t& type, int32_t& length) {
  type = 0;
  length = 0;
  int32_t t = 0;
  int32_t n = 0;
  if (!ReadHeader(t, n)) return false;
  position_ += 4 + n;
  type = t;
  length = n;
  return true;
}

std::span<const uint8_t> BiffCursor::GetSpan(int64_t offset, int32_t length) {
  last_copied_ = false;
  // A record without a body may end exactly at the stream's end. In a 1024-byte stream of 512-byte
  // sectors its body offset would be 1024, sector index 2 of a chain of 2, and looking that up
  // would fail.
  if (length == 0) return {};
  if (offset < 0 || length < 0 || offset > length_ - length) {
    throw InternalError("A workbook stream span was asked for outside the stream.");
  }
  switch (mode_) {
    case WorkbookStream::kContiguous:
      return memory_.subspan(static_cast<size_t>(offset), static_cast<size_t>(length));
    case WorkbookStream::kChainedMemory:
      return SpanFromRun(offset, length);
    default:
      return SpanFromChunk(offset, length);
  }
}

// Growing discards the old contents, and the next straddling span reuses the buffer, so a caller
// asks once per span and fills it completely.
uint8_t* BiffCursor::Scratch(int32_t n) {
  if (scratch_.size() < static_cast<size_t>(n)) {
    scratch_.Return();
    scratch_ = PooledBytes(static_cast<size_t>(n));
  }
  last_copied_ = true;
  return scratch_.data();
}

// Finds the longest stretch of consecutive sectors around `p`, looking both ways. With chain {5,
// 6, 7, 20}, 512-byte sectors and p = 600, the index is 1, the run covers stream bytes 0 to 1536,
// and it starts at file offset (5 + 1) * 512 = 3072. The added 1 skips the header, which fills the
// space before sector 0.
void BiffCursor::LoadRun(int64_t p) {
  const int64_t i = p / sector_size_;
  if (i >= static_cast<int64_t>(chain_.size())) FailChainIndex();
  size_t first = static_cast<size_t>(i);
  size_t last = first;
  while (first > 0 && chain_[first - 1] == chain_[first] - 1) --first;
  while (last + 1 < chain_.size() && chain_[last + 1] == chain_[last] + 1) ++last;
  const int64_t ss = sector_size_;
  const int64_t start = static_cast<int64_t>(first) * ss;
  int64_t end = std::min(static_cast<int64_t>(last + 1) * ss, length_);
  const int64_t file_offset = (static_cast<int64_t>(chain_[first]) + 1) * ss;
  // A run that leaves the buffer is cut where the buffer ends, and only a
  // byte beyond that fails: the file mode reads the same bytes before it
  // fails, so both modes deliver the same records.
  const int64_t available = static_cast<int64_t>(memory_.size()) - file_offset;
  end = std::min(end, start + std::max<int64_t>(available, 0));
  // Sector numbers rise within a run, so testing the first for a negative value covers them all.
  // This must come before the pointer below is formed.
  if (chain_[first] < 0 || p >= end) {
    throw InvalidDataError("The OLE sector chain points past the end of the buffer.");
  }
  run_start_ = start;
  run_end_ = end;
  run_file_offset_ = file_offset;
  SetWindow(memory_.data() + file_offset, start, end);
}

std::span<const uint8_t> BiffCursor::SpanFromRun(int64_t p, int32_t n) {
  auto view = [&](int64_t q, int64_t k) {
    return memory_.subspan(static_cast<size_t>(run_file_offset_ + (q - run_start_)),
                           static_cast<size_t>(k));
  };
  if (p >= run_start_ && p + n <= run_end_) return view(p, n);
  LoadRun(p);
  if (p + n <= run_end_) return view(p, n);
  // The record straddles a break in the chain: copy it piece by piece.
  uint8_t* dest = Scratch(n);
  int64_t done = 0;
  // For example, 100 bytes at p = 500 with chain {5, 9} and 512-byte sectors take 12 bytes from
  // the first run and 88 from the second. Each LoadRun moves the window, so it ends on the run
  // where the next record is likely to start.
  while (done < n) {
    const int64_t q = p + done;
    if (q < run_start_ || q >= run_end_) LoadRun(q);
    const int64_t take = std::min(run_end_ - q, static_cast<int64_t>(n) - done);
    std::memcpy(dest + done, view(q, take).data(), static_cast<size_t>(take));
    done += take;
  }
  return {dest, static_cast<size_t>(n)};
}

// Reads forward from `index` only, unlike LoadRun, stopping at a break in the chain or at a full
// chunk. Returning early means the sector is loaded, not that every byte of it is: callers still
// compare with `chunk_end_`.
void BiffCursor::LoadChunk(int32_t index) {
  if (index >= chunk_first_ && index < chunk_first_ + chunk_count_) return;
  if (index < 0 || static_cast<size_t>(index) >= chain_.size()) FailChainIndex();
  const size_t i = static_cast<size_t>(index);
  int32_t k = 1;
  while (k < sectors_per_chunk_ && i + static_cast<size_t>(k) < chain_.size() &&
         chain_[i + static_cast<size_t>(k)] == chain_[i + static_cast<size_t>(k) - 1] + 1) {
    ++k;
  }
  const int64_t ss = sector_size_;
  const int64_t start = static_cast<int64_t>(index) * ss;
  // The stream's last sector may be cut short by the end of the file; only
  // the stream's own bytes are read, as the in-memory mode does.
  // A chunk that leaves the file is cut where the file ends (as the memory
  // mode cuts its runs); a needed byte beyond it fails.
  const int64_t offset = (static_cast<int64_t>(chain_[i]) + 1) * ss;
  const int64_t bytes = std::min({static_cast<int64_t>(k) * ss, length_ - start,
                                  stream_.Source()->Length() - offset});
  if (bytes <= 0) throw EndOfStreamError();
  // A partly read last sector counts as held: 1300 bytes of 512-byte sectors make 3.
  k = static_cast<int32_t>((bytes + ss - 1) / ss);
  // The old chunk is forgotten before its buffer is overwritten, so a failing read cannot leave
  // partial data passing for a loaded chunk.
  chunk_first_ = -1;
  chunk_count_ = 0;
  chunk_start_ = chunk_end_ = -1;
  SetWindow(nullptr, 0, 0);
  stream_.Source()->ReadExactly(offset, {chunk_.data(), static_cast<size_t>(bytes)});
  chunk_first_ = index;
  chunk_count_ = k;
  chunk_start_ = start;
  chunk_end_ = start + bytes;
  SetWindow(chunk_.data(), start, start + bytes);
}

std::span<const uint8_t> BiffCursor::SpanFromChunk(int64_t p, int32_t n) {
  auto view = [&](int64_t q, int64_t k) {
    return std::span<const uint8_t>(chunk_.data() + (q - chunk_start_), static_cast<size_t>(k));
  };
  if (p >= chunk_start_ && p + n <= chunk_end_) return view(p, n);
  LoadChunk(static_cast<int32_t>(p / sector_size_));
  // The sector may have been cut short by the end of the file before reaching `p`.
  if (p >= chunk_end_) throw EndOfStreamError();
  if (p + n <= chunk_end_) return view(p, n);
  // The pieces need a buffer of their own because each LoadChunk overwrites the chunk the previous
  // piece came from.
  uint8_t* dest = Scratch(n);
  int64_t done = 0;
  while (done < n) {
    const int64_t q = p + done;
    if (q < chunk_start_ || q >= chunk_end_) {
      LoadChunk(static_cast<int32_t>(q / sector_size_));
      if (q >= chunk_end_) throw EndOfStreamError();
    }
    const int64_t take = std::min(chunk_end_ - q, static_cast<int64_t>(n) - done);
    std::memcpy(dest + done, view(q, take).data(), static_cast<size_t>(take));
    done += take;
  }
  return {dest, static_cast<size_t>(n)};
}

}  // namespace tabulo
