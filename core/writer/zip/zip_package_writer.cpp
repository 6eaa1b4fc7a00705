/*
 * Builds a ZIP archive from one open entry at a time and closes it with a central directory.
 * CreateEntry fixes an entry's offset, flags and stamp. The entry's writes update its CRC, pass
 * through the compressor chosen by level into a buffer, and leave for the output in batches.
 * Dispose on the entry settles sizes, repairs or completes the header, and adds the record to the
 * package's list, from which the directory is later written. Entry and package share the
 * open-entry pointer, the failed flag and the running byte count, so an entry must be disposed
 * before the next is created or Finish is called.
 */
#include "core/writer/zip/zip_package_writer.h"

#include <zlib.h>

#include <algorithm>
#include <ctime>
#include <new>

#include "core/io/endian.h"
#include "core/io/errors.h"
#include "core/writer/zip/deflate_encoder.h"
#include "core/zip/crc32.h"
#include "core/zip/zip_records.h"

namespace tabulo {

namespace {

using namespace zip_records;

constexpr uint16_t kVersion20 = 20;
constexpr uint16_t kVersion45 = 45;
// Bit 3 of the flags tells a reader that the CRC and sizes follow the data, so zeros in the local
// header are not to be taken as real values.
constexpr uint16_t kFlagDescriptor = 0x0008;
constexpr uint16_t kFlagUtf8 = 0x0800;

// Bits 1-2 of the general-purpose flags: the compression option a reader may
// show (normal, maximum, super fast).
uint16_t LevelFlags(CompressionLevel level) {
  switch (level) {
    case CompressionLevel::kFastest: return 6;
    case CompressionLevel::kSmallestSize: return 2;
    default: return 0;
  }
}

// The cast matters where char is signed: a UTF-8 byte such as 0xC3 would otherwise compare as
// negative and be missed.
bool HasNonAscii(std::string_view name) {
  return std::any_of(name.begin(), name.end(), [](char c) { return static_cast<uint8_t>(c) >= 0x80; });
}

// The saturated value is also the marker that sends a reader to the ZIP64 field, so a value equal
// to it counts as too large.
uint32_t Clamp32(uint64_t v) { return v >= kSaturated32 ? kSaturated32 : static_cast<uint32_t>(v); }

// Appends fields little-endian into room reserved once.
class FieldWriter {
 public:
  // No bounds are checked here. The caller reserves enough room first, then passes At() minus the
  // start to Advance, which commits just the bytes written.
  explicit FieldWriter(uint8_t* p) : p_(p) {}
  FieldWriter& U16(uint16_t v) { return Put(v); }
  FieldWriter& U32(uint32_t v) { return Put(v); }
  FieldWriter& U64(uint64_t v) { return Put(v); }
  FieldWriter& Bytes(std::string_view s) {
    std::memcpy(p_, s.data(), s.size());
    p_ += s.size();
    return *this;
  }
  uint8_t* At() const { return p_; }

 private:
  template <typename T>
  FieldWriter& Put(T v) {
    StoreLe<T>(p_, v);
    p_ += sizeof(T);
    return *this;
  }
  uint8_t* p_;
};

void AppendDescriptor(BiffBuffer& buffer, const ZipEntryRecord& r) {
  const bool zip64 = r.RequiresZip64();
  // Room for the larger form: signature, CRC and two 8-byte sizes make 24 bytes. With 4-byte sizes
  // only 16 are used and advanced over.
  uint8_t* start = buffer.Reserve(24);
  FieldWriter w(start);
  w.U32(kDescriptorSignature).U32(r.crc32);
  if (zip64) {
    w.U64(r.compressed_size).U64(r.uncompressed_size);
  } else {
    w.U32(static_cast<uint32_t>(r.compressed_size)).U32(static_cast<uint32_t>(r.uncompressed_size));
  }
  buffer.Advance(static_cast<int32_t>(w.At() - start));
}

}  // namespace

const char* CompressionLevelName(CompressionLevel level) noexcept {
  switch (level) {
    case CompressionLevel::kOptimal: return "Optimal";
    case CompressionLevel::kFastest: return "Fastest";
    case CompressionLevel::kNoCompression: return "NoCompression";
    case CompressionLevel::kSmallestSize: return "SmallestSize";
  }
  return "Unknown";
}

ZipLocalTime SystemLocalTime() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  // A failed conversion falls back to the struct's defaults, 1980-01-01 00:00:00, the earliest
  // moment a DOS stamp can hold.
  if (localtime_r(&now, &tm) == nullptr) return {};
  return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
}

DosStamp ToDosStamp(const ZipLocalTime& t) noexcept {
  if (t.year < 1980) return {0, static_cast<uint16_t>(1 + (1 << 5))};
  if (t.year > 2107) {
    return {static_cast<uint16_t>(58 / 2 + (59 << 5) + (23 << 11)),
            static_cast<uint16_t>(31 + (12 << 5) + (127 << 9))};
  }
  // Seconds are halved to fit five bits, so odd seconds round down. For 2024-03-15 13:45:30 the
  // time is 15 + 1440 + 26624 = 28079 and the date is 15 + 96 + 22528 = 22639.
  return {static_cast<uint16_t>(t.second / 2 + (t.minute << 5) + (t.hour << 11)),
          static_cast<uint16_t>(t.day + (t.month << 5) + ((t.year - 1980) << 9))};
}

// zlib's raw DEFLATE stream (window bits -15: no zlib header or trailer).
struct ZipEntryStream::Zlib {
  z_stream z{};
  // Set only once deflateInit2 has succeeded, so the destructor does not end a stream that was
  // never set up.
  bool initialised = false;
  ~Zlib() {
    if (initialised) deflateEnd(&z);
  }
};

ZipEntryStream::ZipEntryStream(ZipPackageWriter& package, ZipEntryRecord record)
    : package_(&package), record_(std::move(record)), buffer_(kBufferCapacity) {
  // The header goes into the buffer before any data, so HandOn and Dispose can rely on it being
  // the first bytes there until the first hand-over. If a later step of this constructor throws,
  // the package is unaffected, because CreateEntry sets open_ only afterwards.
  WriteLocalHeader();
  switch (record_.level) {
    case CompressionLevel::kFastest:
      // Made at the first data: an empty entry then costs no window.
      break;
    case CompressionLevel::kOptimal:
    case CompressionLevel::kSmallestSize: {
      zlib_ = std::make_unique<Zlib>();
      const int level = record_.level == CompressionLevel::kOptimal ? Z_DEFAULT_COMPRESSION : 9;
      const int rc = deflateInit2(&zlib_->z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
      if (rc == Z_MEM_ERROR) throw std::bad_alloc();
      if (rc != Z_OK) throw InternalError("zlib refused the raw DEFLATE settings.");
      zlib_->initialised = true;
      break;
    }
    case CompressionLevel::kNoCompression:
      break;
  }
}

ZipEntryStream::~ZipEntryStream() {
  // An entry dropped without Dispose counts as failed, which also bars the package from taking
  // more entries.
  if (!closed_) Fail();
}

size_t ZipEntryStream::Read(std::span<uint8_t>) {
  throw UnsupportedError("The stream does not support reading.");
}

void ZipEntryStream::WriteLocalHeader() {
  const auto& r = record_;
  uint8_t* start = buffer_.Reserve(kLocalHeaderSize + static_cast<int64_t>(r.name.size()));
  FieldWriter w(start);
  w.U32(kLocalHeaderSignature).U16(kVersion20).U16(r.flags).U16(r.method);
  // The three zeros are CRC, compressed size and uncompressed size, at offsets 14, 18 and 22 of
  // the header. Dispose fills them by those offsets, so the field order here must not change.
  w.U16(r.dos_time).U16(r.dos_date).U32(0).U32(0).U32(0);
  w.U16(static_cast<uint16_t>(r.name.size())).U16(0).Bytes(r.name);
  buffer_.Advance(static_cast<int32_t>(w.At() - start));
}

void ZipEntryStream::Write(std::span<const uint8_t> src) {
  if (closed_) throw ObjectDisposedError("ZipEntryStream");
  try {
    while (!src.empty()) {
      // Cutting the input into pieces of at most 1 MiB bounds how far the buffer grows between
      // hand-overs and keeps each length within zlib's 32-bit avail_in.
      const auto piece = src.first(std::min(src.size(), kMaxPiece));
      // The CRC and uncompressed count cover the plain bytes, so they are taken before
      // compression.
      crc_ = Crc32::Update(crc_, piece);
      uncompressed_ += piece.size();
      Compress(piece);
      if (buffer_.Length() >= kHandOnThreshold) HandOn();
      src = src.subspan(piece.size());
    }
  } catch (...) {
    // Part of the entry may already be in the output, so it cannot be resumed; closing it here
    // also marks the package failed.
    Fail();
    throw;
  }
}

void ZipEntryStream::Compress(std::span<const uint8_t> piece) {
  switch (record_.level) {
    case CompressionLevel::kFastest:
      if (!encoder_) encoder_ = std::make_unique<DeflateEncoder>();
      encoder_->Write(piece, buffer_);
      break;
    case CompressionLevel::kNoCompression:
      buffer_.Append(piece);
      break;
    default:
      // zlib declares next_in without const by default, but deflate only reads through it.
      zlib_->z.next_in = const_cast<Bytef*>(piece.data());
      zlib_->z.avail_in = static_cast<uInt>(piece.size());
      ZlibRun(Z_NO_FLUSH);
      break;
  }
}

// Runs deflate into the buffer until it has taken all input (and, for
// Z_FINISH, ended the stream); the buffer grows while one piece is added.
void ZipEntryStream::ZlibRun(int flush) {
  constexpr int32_t kChunk = 65536;
  z_stream& z = zlib_->z;
  for (;;) {
    z.next_out = buffer_.Reserve(kChunk);
    z.avail_out = kChunk;
    const int rc = deflate(&z, flush);
    if (rc == Z_STREAM_ERROR) throw InternalError("zlib's DEFLATE stream is in an inconsistent state.");
    buffer_.Advance(kChunk - static_cast<int32_t>(z.avail_out));
    // Without Z_FINISH, spare output room proves that all input was taken. A chunk filled exactly
    // proves nothing, so another round runs; if nothing was left, deflate reports Z_BUF_ERROR,
    // which is harmless, and the untouched room ends the loop. With Z_FINISH only the end of the
    // stream counts.
    if (flush == Z_FINISH ? rc == Z_STREAM_END : z.avail_out != 0) break;
  }
}

// A stored entry has neither compressor, so nothing is added for it.
void ZipEntryStream::FinishCompressor() {
  if (encoder_) {
    encoder_->Finish(buffer_);
  } else if (zlib_) {
    zlib_->z.next_in = nullptr;
    zlib_->z.avail_in = 0;
    ZlibRun(Z_FINISH);
  }
}

void ZipEntryStream::HandOn() {
  const auto bytes = buffer_.WrittenSpan();
  package_->WriteRaw(bytes);
  uint64_t data = bytes.size();
  if (!header_handed_on_) {
    // The first batch begins with the local header, which is not compressed data and must stay out
    // of the entry's compressed size.
    data -= kLocalHeaderSize + record_.name.size();
    header_handed_on_ = true;
  }
  handed_on_ += data;
  buffer_.SetLength(0);
}

void ZipEntryStream::Flush() {
  if (closed_) throw ObjectDisposedError("ZipEntryStream");
  try {
    package_->output_->Flush();
  } catch (...) {
    Fail();
    throw;
  }
}

void ZipEntryStream::Dispose() {
  if (closed_) return;
  // Set before any work, so a second call does nothing and the destructor does not fail the entry
  // again; the catch block below therefore clears the package's state itself.
  closed_ = true;
  try {
    auto& r = record_;
    const uint64_t header = kLocalHeaderSize + r.name.size();
    bool size_patch = false;
    bool zip64_patch = false;
    if (uncompressed_ == 0 && !header_handed_on_) {
      // Nothing written: a stored entry without data or descriptor, also on
      // an unseekable stream (the level's flag bits stay).
      r.method = 0;
      r.flags = static_cast<uint16_t>(r.flags & ~kFlagDescriptor);
      // The buffer holds only the header built for the original method, so it is discarded and
      // rebuilt from the changed record.
      buffer_.SetLength(0);
      WriteLocalHeader();
    } else {
      FinishCompressor();
      r.crc32 = crc_;
      r.uncompressed_size = uncompressed_;
      // Taken before a descriptor is appended, which would otherwise be counted as data. With an
      // 11-byte name the header is 41 bytes, so a buffer of 541 bytes not yet handed on gives 500;
      // once the header has left, 70000 bytes handed on and 1000 buffered give 71000.
      r.compressed_size =
          handed_on_ + static_cast<uint64_t>(buffer_.Length()) - (header_handed_on_ ? 0 : header);
      if ((r.flags & kFlagDescriptor) != 0) {
        AppendDescriptor(buffer_, r);
      } else if (header_handed_on_) {
        if (r.RequiresZip64()) {
          // Changes the record too, so the central directory will show the same flag as the
          // patched header.
          r.flags |= kFlagDescriptor;
          zip64_patch = true;
        } else {
          size_patch = true;
        }
      } else {
        FieldWriter(buffer_.Data() + 14)
            .U32(r.crc32)
            .U32(static_cast<uint32_t>(r.compressed_size))
            .U32(static_cast<uint32_t>(r.uncompressed_size));
      }
    }
    // The remaining data must go out before either patch below, since Patch returns to the end of
    // what has been counted as written.
    HandOn();
    if (size_patch) {
      uint8_t fields[12];
      FieldWriter(fields)
          .U32(r.crc32)
          .U32(static_cast<uint32_t>(r.compressed_size))
          .U32(static_cast<uint32_t>(r.uncompressed_size));
      package_->Patch(r.local_header_offset + 14, fields);
    } else if (zip64_patch) {
      uint8_t fields[4];
      FieldWriter(fields).U16(kVersion45).U16(r.flags);
      // Version needed and flags are neighbours at offsets 4 and 6, so one four-byte patch covers
      // both. The descriptor is appended only after this, directly behind the data.
      package_->Patch(r.local_header_offset + 4, fields);
      AppendDescriptor(buffer_, r);
      HandOn();
    }
    // Reached only when every write and patch succeeded, so a half-written entry does not enter
    // the directory. The record is copied, leaving Record() usable on the closed stream.
    package_->entries_.push_back(r);
    package_->open_ = nullptr;
  } catch (...) {
    package_->open_ = nullptr;
    package_->failed_ = true;
    Release();
    throw;
  }
  Release();
}

void ZipEntryStream::Fail() noexcept {
  closed_ = true;
  if (package_ != nullptr && package_->open_ == this) {
    package_->open_ = nullptr;
    package_->failed_ = true;
  }
  Release();
}

// Frees the compressor and buffer on every way of closing. The record is kept.
void ZipEntryStream::Release() noexcept {
  if (encoder_) encoder_->Dispose();
  encoder_.reset();
  zlib_.reset();
  buffer_.Dispose();
}

ZipPackageWriter::ZipPackageWriter(StreamPtr output, ZipClock clock)
    : output_(std::move(output)), clock_(std::move(clock)) {
  if (!output_) throw ArgumentNullError("output");
  can_seek_ = output_->CanSeek();
  // The archive may start in the middle of an existing stream, and patches seek to absolute
  // positions. On an unseekable output the base stays 0, so offsets count from the first byte
  // written here.
  if (can_seek_) base_ = static_cast<uint64_t>(output_->Position());
}

ZipPackageWriter::~ZipPackageWriter() {
  try {
    Dispose();
  } catch (...) {
    // Abandoning: the output's failure has nowhere to go.
  }
}

std::shared_ptr<ZipEntryStream> ZipPackageWriter::CreateEntry(std::string_view name,
                                                             CompressionLevel level) {
  if (finished_) throw ObjectDisposedError("ZipPackageWriter");
  if (static_cast<uint32_t>(level) > 3) {
    throw ArgumentOutOfRangeError("level", "Unknown compression level.");
  }
  // The length is stored in a 16-bit field, so this check is what keeps the casts in both headers
  // from losing bits.
  if (name.size() > kMaxNameBytes) {
    throw ArgumentError("A ZIP entry name must not exceed 65535 bytes; this one has " +
                            DecimalText(static_cast<int64_t>(name.size())) + ".",
                        "entryName");
  }
  if (open_ != nullptr) {
    throw InvalidOperationError("The previous ZIP entry must be closed before another is opened.");
  }
  if (failed_) {
    throw InvalidOperationError("A ZIP entry failed, so the archive cannot take more entries.");
  }
  ZipEntryRecord r;
  r.name = std::string(name);
  r.level = level;
  // The header leaves later, but with a single entry open nothing else can be appended in between,
  // so it will start exactly here.
  r.local_header_offset = base_ + bytes_written_;
  const DosStamp stamp = ToDosStamp(clock_ ? clock_() : SystemLocalTime());
  r.dos_time = stamp.time;
  r.dos_date = stamp.date;
  r.flags = LevelFlags(level);
  if (HasNonAscii(name)) r.flags |= kFlagUtf8;
  if (!can_seek_) r.flags |= kFlagDescriptor;
  r.method = level == CompressionLevel::kNoCompression ? 0 : 8;
  auto entry = std::make_shared<ZipEntryStream>(*this, std::move(r));
  // A plain pointer, while the caller shares ownership of the stream. It does not dangle, because
  // disposing, failing or destroying the entry clears it.
  open_ = entry.get();
  return entry;
}

void ZipPackageWriter::WriteRaw(std::span<const uint8_t> bytes) {
  output_->Write(bytes);
  // Counted only after the write returned, so a failed write leaves the count at the last known
  // good end, where Dispose resumes on a seekable output.
  bytes_written_ += bytes.size();
}

void ZipPackageWriter::Patch(uint64_t position, std::span<const uint8_t> bytes) {
  output_->Seek(static_cast<int64_t>(position), SeekOrigin::kBegin);
  output_->Write(bytes);
  output_->Seek(static_cast<int64_t>(base_ + bytes_written_), SeekOrigin::kBegin);
}

void ZipPackageWriter::Finish() {
  if (finished_) throw ObjectDisposedError("ZipPackageWriter");
  if (open_ != nullptr || failed_) {
    throw InvalidOperationError(
        "Every ZIP entry must be closed successfully before the archive is finished.");
  }
  // Set before writing, so if the directory fails the destructor does not try to write it a second
  // time.
  finished_ = true;
  WriteCentralDirectory();
}

void ZipPackageWriter::Dispose() {
  if (finished_) return;
  finished_ = true;
  if (open_ != nullptr) {
    // Closed directly rather than through Fail. The stream's own later Dispose or destructor then
    // returns without touching the package.
    open_->closed_ = true;
    open_->Release();
    open_ = nullptr;
  }
  // A failed write or patch may have left the position elsewhere; the directory must start where
  // its recorded offset says.
  if (can_seek_) output_->Seek(static_cast<int64_t>(base_ + bytes_written_), SeekOrigin::kBegin);
  WriteCentralDirectory();
}

// Formed in 64 bits: 128 x entries wraps a 32-bit size past about 16.7
// million entries. The first reservation is capped; the buffer grows by its
// checked doubling from there.
int32_t ZipPackageWriter::FirstDirectoryReservation(int64_t entries) noexcept {
  // One entry gives 384 bytes; the 32 MiB cap is reached at 262,142 entries.
  return static_cast<int32_t>(std::min(128 * entries + 256, kMaxFirstDirectoryReservation));
}

void ZipPackageWriter::WriteCentralDirectory() {
  BiffBuffer cd(FirstDirectoryReservation(static_cast<int64_t>(entries_.size())));
  for (const auto& r : entries_) {
    const bool sizes64 = r.RequiresZip64();
    const bool offset64 = r.local_header_offset >= kSaturated32;
    // The two sizes move to ZIP64 together even if only one is too large. The extra field is a
    // 4-byte head plus 8 bytes a value: 12 for an offset alone, 28 for all three.
    const int values = (sizes64 ? 2 : 0) + (offset64 ? 1 : 0);
    const uint16_t extra = values == 0 ? 0 : static_cast<uint16_t>(4 + 8 * values);
    uint8_t* start = cd.Reserve(kCentralHeaderSize + static_cast<int64_t>(r.name.size()) + extra);
    FieldWriter w(start);
    w.U32(kCentralSignature).U16(kVersion20).U16(values > 0 ? kVersion45 : kVersion20);
    w.U16(r.flags).U16(r.method).U16(r.dos_time).U16(r.dos_date).U32(r.crc32);
    w.U32(sizes64 ? kSaturated32 : static_cast<uint32_t>(r.compressed_size));
    w.U32(sizes64 ? kSaturated32 : static_cast<uint32_t>(r.uncompressed_size));
    w.U16(static_cast<uint16_t>(r.name.size())).U16(extra).U16(0).U16(0).U16(0).U32(0);
    w.U32(Clamp32(r.local_header_offset)).Bytes(r.name);
    if (values > 0) {
      w.U16(0x0001).U16(static_cast<uint16_t>(8 * values));
      // The order is fixed by the format, uncompressed size first, the reverse of the 32-bit
      // fields above. Only values whose 32-bit field holds the marker may appear.
      if (sizes64) w.U64(r.uncompressed_size).U64(r.compressed_size);
      if (offset64) w.U64(r.local_header_offset);
    }
    cd.Advance(static_cast<int32_t>(w.At() - start));
  }
  // Offset and size are taken before the end records join the same buffer, so they describe the
  // entry headers alone.
  const uint64_t offset = base_ + bytes_written_;
  const uint64_t size = static_cast<uint64_t>(cd.Length());
  const uint64_t count = entries_.size();
  if (count >= 0xFFFF || offset >= kSaturated32 || size >= kSaturated32) {
    uint8_t* start = cd.Reserve(kZip64EndSize + kZip64LocatorSize);
    FieldWriter w(start);
    // 44 is the length of the record after its signature and this length field: 2 + 2 + 4 + 4 and
    // four 8-byte values.
    w.U32(kZip64EndSignature).U64(44).U16(kVersion45).U16(kVersion45).U32(0).U32(0);
    w.U64(count).U64(count).U64(size).U64(offset);
    // Offset plus size is where the ZIP64 end record itself begins, directly behind the last entry
    // header.
    w.U32(kZip64LocatorSignature).U32(0).U64(offset + size).U32(1);
    cd.Advance(static_cast<int32_t>(w.At() - start));
  }
  uint8_t* start = cd.Reserve(kEndRecordSize);
  // 65535 is itself the marker for a ZIP64 count, so exactly that many entries already take the
  // branch above.
  const uint16_t count16 = count >= 0xFFFF ? 0xFFFF : static_cast<uint16_t>(count);
  FieldWriter w(start);
  w.U32(kEndSignature).U16(0).U16(0).U16(count16).U16(count16).U32(Clamp32(size)).U32(Clamp32(offset));
  w.U16(0);
  cd.Advance(static_cast<int32_t>(w.At() - start));
  WriteRaw(cd.WrittenSpan());
}

namespace ZipEntryWriter {

void WriteBytes(ZipPackageWriter& package, std::string_view name, std::span<const uint8_t> bytes,
                CompressionLevel level) {
  auto entry = package.CreateEntry(name, level);
  entry->Write(bytes);
  // Closing has to be explicit: leaving it to the destructor would abandon the entry and mark the
  // package failed.
  entry->Dispose();
}

void WriteText(ZipPackageWriter& package, std::string_view name, std::string_view text,
               CompressionLevel level) {
  WriteBytes(package, name,
             std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()),
             level);
}

}  // namespace ZipEntryWriter

}  // namespace tabulo
