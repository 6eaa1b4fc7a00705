/*
 * Turns the tail and central directory of a ZIP package into an array of entry records, then finds
 * entries by name and reads them whole or as streams. Opening runs one chain: locate the end
 * record, obtain the directory's bytes, parse them, refuse duplicates. Each read resolves the data
 * offset from the local header, validates the range and method, and then slices memory or builds a
 * stream. Records hold only offsets into the directory bytes, so names last as long as those bytes
 * do. Sources that expose memory are sliced in place; others are copied through rented buffers.
 */
#include "core/zip/zip_index.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "core/io/ascii_case.h"
#include "core/io/endian.h"
#include "core/io/errors.h"
#include "core/io/limits.h"
#include "core/io/source_stream.h"
#include "core/reader/options.h"
#include "core/zip/crc32.h"
#include "core/zip/inflate_stream.h"
#include "core/zip/zip_records.h"

namespace tabulo {

namespace {

using namespace zip_records;

// Tested against the end record's 16-bit entry count; a field with all bits set says that the real
// value may stand in the ZIP64 record.
constexpr uint16_t kSaturated16 = 0xFFFF;
constexpr uint16_t kStored = 0;
constexpr uint16_t kDeflated = 8;

[[noreturn]] void Fail(const char* message) { throw InvalidDataError(message); }

[[noreturn]] void ThrowArrayMaxLength(int64_t actual) {
  throw ExcelLimitExceededException("ArrayMaxLength", ReaderLimits::kArrayMaxLength, actual);
}

// How an entry's name answers for a wanted name it does not equal byte for
// byte, the better first: read with its backslashes as slashes, it equals
// the name (a backslash twin), or it does so only once ASCII letters are
// compared without case (a case twin). `name` is taken as it stands.
enum class Twin { kNone, kBackslash, kCase };

// Starts from the better answer and drops to kCase for good at the first byte that needs case
// folding. Both foldings map one byte to one byte, so unequal lengths can never match. For example
// "XL\a" against "xl/a" is a case twin because of its first byte, although the backslash alone
// would have made it a backslash twin. Equal names also give kBackslash, which is why the exact
// pass has to run before this one.
Twin TwinOf(std::string_view entry_name, std::string_view name) noexcept {
  if (entry_name.size() != name.size()) return Twin::kNone;
  Twin twin = Twin::kBackslash;
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = entry_name[i];
    const char w = name[i];
    if (c == w || (c == '\\' && w == '/')) continue;
    if (LowerAscii(c) != LowerAscii(w)) return Twin::kNone;
    twin = Twin::kCase;
  }
  return twin;
}

// Whether an entry's byte answers for a wanted one in some twin.
constexpr bool SameFolded(char c, char w) noexcept {
  // Has to accept every byte pair that TwinOf accepts; a narrower test here would make
  // HasEntryWithPrefix skip names that do match.
  return c == w || (c == '\\' && w == '/') || LowerAscii(c) == LowerAscii(w);
}

// Disposes a stream when the scope ends, however it ends.
struct DisposeGuard {
  // A reference to the caller's pointer, so the guard must be declared after the stream: it is
  // then destroyed first and still finds the pointer alive.
  StreamPtr& stream;
  ~DisposeGuard() {
    if (stream != nullptr) stream->Dispose();
  }
};

}  // namespace

std::shared_ptr<ZipIndex> ZipIndex::Open(ByteSourcePtr source, const TabuloOptions& options) {
  if (source == nullptr) throw ArgumentNullError("source");
  // The constructor is private, so std::make_shared could not reach it.
  std::shared_ptr<ZipIndex> index(new ZipIndex(source));
  try {
    index->Load(options);
  } catch (...) {
    index->Dispose();  // returns what was rented and disposes the source
    throw;
  }
  return index;
}

// The order of the steps matters: the end record gives the directory's place, parsing needs both
// central_ and the reserved array, and the duplicate check needs every entry in place.
void ZipIndex::Load(const TabuloOptions& options) {
  verify_checksums_ = options.VerifyZipChecksums();
  length_ = source_->Length();
  has_memory_ = source_->TryGetMemory(memory_);
  // Later slices of memory_ are range-checked against length_ alone, so the two must agree or a
  // slice could run past the bytes.
  if (has_memory_ && static_cast<int64_t>(memory_.size()) != length_) {
    throw InternalError("A memory source's bytes differ from its length.");
  }

  // 1. The tail: where the end record (and a ZIP64 locator) must be.
  const int64_t tail_size = std::min(length_, kTailSize);
  std::span<const uint8_t> tail;
  PooledBytes tail_copy;
  if (has_memory_) {
    tail = memory_.subspan(static_cast<size_t>(length_ - tail_size));
  } else {
    tail_copy = PooledBytes(static_cast<size_t>(tail_size));
    std::span<uint8_t> dest(tail_copy.data(), static_cast<size_t>(tail_size));
    source_->ReadExactly(length_ - tail_size, dest);
    tail = dest;
  }

  // 2. The last end record whose comment fits before the end.
  if (tail_size < kEndRecordSize) Fail("End of central directory record not found.");
  // The search window is the last w bytes of the tail, and base is where it begins. The tail is up
  // to 20 bytes longer, so that a locator in front of the earliest possible end record is still
  // inside it. For a 100,000-byte file the tail is 65,577 bytes, w is 65,557 and base is 20.
  const int64_t w = std::min(tail_size, kEndSearch);
  const int64_t base = tail_size - w;
  int64_t found = -1;
  // Runs backwards so that the last fitting record wins. The first position tried leaves room for
  // a record without a comment.
  for (int64_t i = w - kEndRecordSize; i >= 0; --i) {
    if (LoadLe32(tail, static_cast<size_t>(base + i)) != kEndSignature) continue;
    int64_t comment = LoadLe16(tail, static_cast<size_t>(base + i + 20));
    // Signature bytes can also occur by chance, so the comment length has to fit as well: at i =
    // 65,000 in a full window at most 535 bytes may follow the record. Bytes left over after the
    // comment are accepted.
    if (i + kEndRecordSize + comment <= w) {
      found = base + i;
      break;
    }
    if (i < kEndRecordSize) break;
  }
  if (found < 0) Fail("End of central directory record not found.");

  // 3-4. Its values, or the ZIP64 record's when one is saturated.
  const size_t at = static_cast<size_t>(found);
  uint16_t total16 = LoadLe16(tail, at + 10);
  uint32_t size32 = LoadLe32(tail, at + 12);
  uint32_t offset32 = LoadLe32(tail, at + 16);
  int64_t total_entries = total16;
  int64_t cd_size = size32;
  int64_t cd_offset = offset32;
  // One saturated field is enough to look for the ZIP64 record. Without a locator the values are
  // taken as they stand, so a package of exactly 65,535 entries still opens.
  const bool saturated =
      total16 == kSaturated16 || size32 == kSaturated32 || offset32 == kSaturated32;
  // The test on found comes first, because the locator is read from the bytes just before the end
  // record and must not begin before the tail.
  if (saturated && found >= kZip64LocatorSize &&
      LoadLe32(tail, at - kZip64LocatorSize) == kZip64LocatorSignature) {
    // An unsigned value of 2^63 or more turns negative in the cast and is refused with the others.
    // A file shorter than the record makes the right-hand side negative, which refuses every
    // position.
    int64_t record = static_cast<int64_t>(LoadLe64(tail, at - kZip64LocatorSize + 8));
    if (record < 0 || record > length_ - kZip64EndSize) {
      Fail("The ZIP64 end of central directory record is out of range.");
    }
    uint8_t z64[kZip64EndSize];
    // Read from the source and not from the tail, since the record may lie further back than the
    // tail reaches.
    source_->ReadExactly(record, z64);
    std::span<const uint8_t> zr(z64);
    if (LoadLe32(zr, 0) != kZip64EndSignature) {
      Fail("The ZIP64 end of central directory signature is invalid.");
    }
    // All three values come from the ZIP64 record, including those whose short fields were not
    // saturated.
    total_entries = static_cast<int64_t>(LoadLe64(zr, 32));
    cd_size = static_cast<int64_t>(LoadLe64(zr, 40));
    cd_offset = static_cast<int64_t>(LoadLe64(zr, 48));
  }
  // The end record's values are already copied out, so the array can go back before the
  // directory's own buffer is rented. The tail span must not be used after this.
  tail_copy.Return();

  // 5-6. The central directory's bytes.
  if (cd_offset < 0 || cd_size < 0 || cd_offset > length_ - cd_size) {
    Fail("The ZIP central directory is out of range.");
  }
  if (cd_size > ReaderLimits::kArrayMaxLength) ThrowArrayMaxLength(cd_size);
  if (has_memory_) {
    central_ = memory_.subspan(static_cast<size_t>(cd_offset), static_cast<size_t>(cd_size));
  } else if (cd_size > 0) {
    // Skipped for an empty directory: central_ then stays empty and parsing ends at once with no
    // entries.
    central_copy_ = PooledBytes(static_cast<size_t>(cd_size));
    std::span<uint8_t> dest(central_copy_.data(), static_cast<size_t>(cd_size));
    source_->ReadExactly(cd_offset, dest);
    central_ = dest;
  }

  // 7. The entry array: the declared count only sizes the first reservation.
  const int32_t max_entries = options.MaxZipEntries();
  // The upper bound never falls below 16, because std::clamp requires its low bound not to exceed
  // its high one. With a limit of 5 the bounds are 16 and 16; with a limit of 100 a claimed
  // million entries reserves 100. A negative ZIP64 count reserves 16.
  const int64_t cap_limit = max_entries < 1 ? 65536 : std::max<int64_t>(16, max_entries);
  const int64_t capacity = std::clamp<int64_t>(total_entries, kDefaultEntryCapacity, cap_limit);
  entries_ = PooledArray<ZipEntryRef>(static_cast<size_t>(capacity));

  // 8.
  ParseCentralDirectory(max_entries);
  RejectDuplicates();
}

// Walks the directory by the records' own lengths, not by the declared count. At the top of the
// loop p stands at the start of a record, and the walk succeeds only when the last record ends
// exactly at the directory's end.
void ZipIndex::ParseCentralDirectory(int32_t max_entries) {
  const std::span<const uint8_t> cd = central_;
  const int64_t size = static_cast<int64_t>(cd.size());
  int64_t p = 0;
  while (p < size) {
    const int64_t left = size - p;
    if (left < kCentralHeaderSize) Fail("The ZIP central directory is truncated.");
    const size_t q = static_cast<size_t>(p);
    if (LoadLe32(cd, q) != kCentralSignature) Fail("Invalid ZIP central directory record signature.");
    uint16_t flags = LoadLe16(cd, q + 8);
    if ((flags & 1) != 0) throw UnsupportedError("Encrypted ZIP entries are not supported.");
    const int64_t n = LoadLe16(cd, q + 28);
    const int64_t e = LoadLe16(cd, q + 30);
    const int64_t c = LoadLe16(cd, q + 32);
    // Must come before the name or extra field is touched, as it is what keeps both slices inside
    // the directory. The sum is 64-bit, so three lengths of 65,535 cannot overflow it.
    if (kCentralHeaderSize + n + e + c > left) Fail("The ZIP central directory is truncated.");

    ZipEntryRef entry;
    entry.Flags = flags;
    entry.CompressionMethod = LoadLe16(cd, q + 10);
    entry.Crc32 = LoadLe32(cd, q + 16);
    uint32_t csize = LoadLe32(cd, q + 20);
    uint32_t usize = LoadLe32(cd, q + 24);
    uint32_t offset = LoadLe32(cd, q + 42);
    entry.CompressedSize = csize;
    entry.UncompressedSize = usize;
    entry.LocalHeaderOffset = offset;
    if (csize == kSaturated32 || usize == kSaturated32 || offset == kSaturated32) {
      auto extra = cd.subspan(static_cast<size_t>(p + kCentralHeaderSize + n),
                              static_cast<size_t>(e));
      size_t b = 0;
      for (;;) {
        // The unsigned subtraction cannot wrap: the size check below keeps b from passing the end
        // of the extra data. Running out of fields here means that a saturated value has no 64-bit
        // counterpart, so the entry is refused.
        if (extra.size() - b < 4) Fail("Expected a ZIP64 extra field but none was present.");
        uint16_t id = LoadLe16(extra, b);
        size_t data_size = LoadLe16(extra, b + 2);
        if (extra.size() - b - 4 < data_size) Fail("The ZIP64 extra field is truncated.");
        // Steps over the 4-byte field header and the data; a 32-byte field of another kind moves b
        // on by 36.
        if (id != 1) {
          b += 4 + data_size;
          continue;
        }
        auto data = extra.subspan(b + 4, data_size);
        size_t k = 0;
        // Hands out the next 8 bytes of the field. Only saturated values are stored there, so the
        // calls below must keep the order uncompressed size, compressed size, offset. When the
        // offset alone is saturated, it is the first value in the field.
        auto next = [&]() -> int64_t {
          if (data.size() - k < 8) Fail("The ZIP64 extra field is truncated.");
          int64_t v = static_cast<int64_t>(LoadLe64(data, k));
          k += 8;
          return v;
        };
        if (usize == kSaturated32) entry.UncompressedSize = next();
        if (csize == kSaturated32) entry.CompressedSize = next();
        if (offset == kSaturated32) entry.LocalHeaderOffset = next();
        // Values of 2^63 or more arrive here as negative numbers. Later range checks subtract
        // sizes and offsets from the package length and rely on them not being negative.
        if (entry.UncompressedSize < 0 || entry.CompressedSize < 0 ||
            entry.LocalHeaderOffset < 0) {
          Fail("The ZIP64 extra field holds a negative size or offset.");
        }
        break;
      }
    }
    entry.NameOffset = static_cast<int32_t>(p + kCentralHeaderSize);
    entry.NameLength = static_cast<int32_t>(n);
    if (!has_backslash_ && n > 0 &&
        std::memchr(cd.data() + entry.NameOffset, '\\', static_cast<size_t>(n)) != nullptr) {
      has_backslash_ = true;
    }

    // The array starts with room for at least 16 entries, so doubling always adds space.
    if (static_cast<size_t>(entry_count_) == entries_.size()) {
      entries_.Grow(entries_.size() * 2, static_cast<size_t>(entry_count_));
    }
    entries_[static_cast<size_t>(entry_count_)] = entry;
    ++entry_count_;
    // Checked after counting the entry: a limit of 100 lets 100 entries in and fails on the next
    // one, reporting 101. Zero or less means no limit.
    if (max_entries > 0 && entry_count_ > max_entries) {
      throw ExcelLimitExceededException("MaxZipEntries", max_entries, entry_count_);
    }
    p += kCentralHeaderSize + n + e + c;
  }
}

// Sorts indices, not the entries, so that equal names become neighbours while entries_ keeps its
// directory order, on which "first twin" in TryGetEntry depends.
void ZipIndex::RejectDuplicates() const {
  if (entry_count_ < 2) return;
  PooledArray<int32_t> order(static_cast<size_t>(entry_count_));
  for (int32_t i = 0; i < entry_count_; ++i) order[static_cast<size_t>(i)] = i;
  auto name = [&](int32_t i) { return NameOf(entries_[static_cast<size_t>(i)]); };
  // string_view compares as unsigned bytes (char_traits<char>::compare is
  // memcmp), a proper prefix first.
  std::sort(order.data(), order.data() + entry_count_,
            [&](int32_t a, int32_t b) { return name(a) < name(b); });
  for (int32_t i = 1; i < entry_count_; ++i) {
    if (name(order[static_cast<size_t>(i - 1)]) == name(order[static_cast<size_t>(i)])) {
      Fail("The ZIP central directory contains a duplicate entry name.");
    }
  }
}

// Does no bounds check, so the record must come from this index: its offsets were validated
// against this directory while parsing.
std::string_view ZipIndex::NameOf(const ZipEntryRef& entry) const noexcept {
  return {reinterpret_cast<const char*>(central_.data()) + entry.NameOffset,
          static_cast<size_t>(entry.NameLength)};
}

// Tested once at the start of a call, so callers must keep the index undisposed until the call
// returns.
void ZipIndex::CheckNotDisposed() const {
  if (disposed_.load(std::memory_order_acquire) != 0) throw ObjectDisposedError("ZipIndex");
}

// The exact pass can stop at its first hit because byte-equal names were refused at opening. For
// "xl/a.xml" a package holding "XL/A.xml" and then "xl\a.xml" gives the second, though it stands
// later. The record is copied out, so it outlasts the scan.
bool ZipIndex::TryGetEntry(std::string_view name, ZipEntryRef& out) const {
  CheckNotDisposed();
  for (const ZipEntryRef& e : Entries()) {
    if (NameOf(e) == name) {
      out = e;
      return true;
    }
  }
  // Only once no exact name matched, so an entry named as asked wins over
  // its twins wherever they stand, and a backslash twin over a case twin.
  // A lookup that hits pays nothing for this pass.
  const ZipEntryRef* case_twin = nullptr;
  for (const ZipEntryRef& e : Entries()) {
    const Twin twin = TwinOf(NameOf(e), name);
    if (twin == Twin::kBackslash) {
      out = e;
      return true;
    }
    // Keeps the first case twin only and goes on looking, since a backslash twin further on would
    // still win.
    if (twin == Twin::kCase && case_twin == nullptr) {
      case_twin = &e;
      // Without a backslash in any name, no backslash twin can follow.
      if (!has_backslash_) break;
    }
  }
  if (case_twin != nullptr) {
    out = *case_twin;
    return true;
  }
  out = ZipEntryRef{};
  return false;
}

bool ZipIndex::HasEntryWithPrefix(std::string_view prefix) const {
  CheckNotDisposed();
  // Answered apart because the loop below looks at the prefix's last byte, which an empty prefix
  // does not have.
  if (prefix.empty()) return entry_count_ > 0;
  // One pass for exact names and twins alike, as a yes or no prefers none.
  // Names that differ from the prefix mostly do so at its last byte, tested
  // first: a package without such a name costs what a plain comparison of
  // every name would.
  const size_t n = prefix.size();
  for (const ZipEntryRef& e : Entries()) {
    const std::string_view entry_name = NameOf(e);
    // The length test has to come first, as it makes the index n - 1 valid. For the prefix "xl/",
    // "docProps/app.xml" is passed over on its third byte alone.
    if (entry_name.size() < n || !SameFolded(entry_name[n - 1], prefix[n - 1])) continue;
    if (TwinOf(entry_name.substr(0, n), prefix) != Twin::kNone) return true;
  }
  return false;
}

// Finds the data behind the local header using that header's own lengths, because its extra field
// may differ in size from the central one. A 30-byte header at 1000 with a 15-byte name and 28
// extra bytes puts the data at 1073. The result is not yet checked against the file's end;
// ValidateForRead does that.
int64_t ZipIndex::ResolveDataOffset(const ZipEntryRef& entry) const {
  const int64_t offset = entry.LocalHeaderOffset;
  if (offset < 0 || offset > length_ - kLocalHeaderSize) {
    Fail("The ZIP local file header is out of range.");
  }
  uint8_t header[kLocalHeaderSize];
  source_->ReadExactly(offset, header);
  std::span<const uint8_t> h(header);
  if (LoadLe32(h, 0) != kLocalHeaderSignature) Fail("Invalid ZIP local file header signature.");
  const int64_t n = LoadLe16(h, 26);
  const int64_t e = LoadLe16(h, 28);
  if (length_ - (offset + kLocalHeaderSize) < n) {
    Fail("The ZIP local file header name runs past the end of the file.");
  }
  // Equal lengths are required first, so that comparing n bytes stays within the central name. The
  // comparison is byte for byte: the twins accepted in lookups do not count here.
  if (n != entry.NameLength) Fail("The ZIP local file header name does not match the central directory.");
  std::string_view central_name = NameOf(entry);
  if (has_memory_) {
    auto local = memory_.subspan(static_cast<size_t>(offset + kLocalHeaderSize),
                                 static_cast<size_t>(n));
    if (std::memcmp(local.data(), central_name.data(), static_cast<size_t>(n)) != 0) {
      Fail("The ZIP local file header name does not match the central directory.");
    }
  } else if (n > 0) {
    PooledBytes name_buf(static_cast<size_t>(n));
    std::span<uint8_t> local(name_buf.data(), static_cast<size_t>(n));
    source_->ReadExactly(offset + kLocalHeaderSize, local);
    if (std::memcmp(local.data(), central_name.data(), static_cast<size_t>(n)) != 0) {
      Fail("The ZIP local file header name does not match the central directory.");
    }
  }
  return offset + kLocalHeaderSize + n + e;
}

void ZipIndex::ValidateForRead(const ZipEntryRef& entry, int64_t d) const {
  // The offset is bounded before the subtraction, and the size is compared with what is left, so
  // no sum of two large values can overflow.
  if (d < 0 || d > length_ || entry.CompressedSize < 0 || length_ - d < entry.CompressedSize) {
    Fail("The ZIP entry data runs past the end of the file.");
  }
  if (entry.CompressionMethod != kStored && entry.CompressionMethod != kDeflated) {
    throw UnsupportedError("Unsupported ZIP compression method: " +
                           DecimalText(entry.CompressionMethod) + ".");
  }
  // ReadEntry slices a stored entry by its uncompressed size, while the range check above covered
  // the compressed one; equality makes that check hold for both.
  if (entry.CompressionMethod == kStored && entry.CompressedSize != entry.UncompressedSize) {
    Fail("The stored ZIP entry's compressed and uncompressed sizes differ.");
  }
}

// Expects an offset and record that passed ValidateForRead, as the slice is not checked again. The
// raw stream covers just the entry's compressed bytes, and a deflated entry gets an inflater that
// takes it over.
StreamPtr ZipIndex::DataStream(const ZipEntryRef& entry, int64_t d) const {
  StreamPtr raw;
  if (has_memory_) {
    // The stream shares the source, which keeps the bytes alive.
    raw = std::make_shared<MemoryStream>(
        memory_.subspan(static_cast<size_t>(d), static_cast<size_t>(entry.CompressedSize)),
        source_);
  } else {
    raw = std::make_shared<ByteSourceStream>(source_, d, entry.CompressedSize, true);
  }
  if (entry.CompressionMethod == kStored) return raw;
  return std::make_shared<InflateStream>(std::move(raw));
}

// Limits are tested against the declared size before the local header is read or a buffer is
// rented, so an entry over its limit costs no I/O. Both the view and the copy then pass the same
// checksum test.
ZipEntryBytes ZipIndex::ReadEntry(const ZipEntryRef& entry, DecompressedByteCounter* counter,
                                  std::string_view limit_name, int64_t limit) {
  CheckNotDisposed();
  const int64_t u = entry.UncompressedSize;
  const int64_t remaining = counter != nullptr ? counter->Remaining() : DecompressedByteCounter::kUnlimited;
  if (remaining > 0 && remaining < u) {
    throw ExcelLimitExceededException("MaxTotalDecompressedBytes", remaining, u);
  }
  if (limit > 0 && u > limit) throw ExcelLimitExceededException(std::string(limit_name), limit, u);
  if (u > ReaderLimits::kArrayMaxLength) ThrowArrayMaxLength(u);
  const int64_t d = ResolveDataOffset(entry);
  ValidateForRead(entry, d);

  ZipEntryBytes result;
  if (has_memory_ && entry.CompressionMethod == kStored) {
    result.view_ = memory_.subspan(static_cast<size_t>(d), static_cast<size_t>(u));
  } else {
    if (has_memory_ && entry.CompressedSize > ReaderLimits::kArrayMaxLength) {
      ThrowArrayMaxLength(entry.CompressedSize);
    }
    // The declared size is only a claim: start from what the compressed bytes
    // can produce (and no more than kMaxFirstBuffer), then double as data
    // really arrives, so a tiny entry declaring a huge size costs nothing.
    int64_t first = std::min(u, kMaxFirstBuffer);
    // For 100 compressed bytes the start is at most 100 * 1032 + 1032 = 104,232 bytes, even if the
    // entry declares a gigabyte; one declaring 5,000 starts at 5,000. Capping the compressed size
    // first also keeps the product far from overflow.
    if (entry.CompressionMethod == kDeflated) {
      const int64_t c = std::min(entry.CompressedSize, kMaxFirstBuffer);
      first = std::min(first, c * kDeflateExpansion + kDeflateExpansion);
    }
    PooledBytes buffer(static_cast<size_t>(first));
    StreamPtr stream = DataStream(entry, d);
    DisposeGuard guard{stream};
    int64_t filled = 0;
    while (filled < u) {
      // Reached only when u is above zero, and then the buffer holds at least one byte, so
      // doubling makes progress. An entry of 40 MiB starting at 16 MiB grows to 32 and then to 40.
      if (filled == static_cast<int64_t>(buffer.size())) {
        buffer.Grow(static_cast<size_t>(std::min(u, filled * 2)), static_cast<size_t>(filled));
      }
      // Bounded by u as well as by the buffer, so surplus output stays in the stream for the probe
      // below to find. It is above zero here, so a read of 0 bytes can only mean the end of the
      // data.
      const int64_t room = std::min<int64_t>(static_cast<int64_t>(buffer.size()), u) - filled;
      size_t n = stream->Read(std::span<uint8_t>(buffer.data() + filled, static_cast<size_t>(room)));
      if (n == 0) {
        throw InvalidDataError("The ZIP entry produced less data than its declared uncompressed size.",
                               std::make_exception_ptr(EndOfStreamError()));
      }
      filled += static_cast<int64_t>(n);
    }
    // Asks for one byte beyond the declared size, which must not exist. For an entry declared
    // empty the loop above does not run, and this is the only read.
    uint8_t probe = 0;
    if (stream->Read(std::span<uint8_t>(&probe, 1)) != 0) {
      throw InvalidDataError("The ZIP entry produced more data than its declared uncompressed size.");
    }
    // The view is taken before the move, while buffer still holds the array. It stays right
    // because the move hands over the array itself.
    result.view_ = std::span<const uint8_t>(buffer.data(), static_cast<size_t>(u));
    result.array_ = std::move(buffer);
  }
  if (verify_checksums_ && Crc32::Update(0, result.view_) != entry.Crc32) {
    throw InvalidDataError("The ZIP entry's data does not match its CRC-32.");
  }
  // Charged last, so a read that failed takes nothing from the budget.
  if (counter != nullptr) counter->Add(u);
  return result;
}

ZipEntryBytes ZipIndex::TryReadEntry(std::string_view name, DecompressedByteCounter* counter) {
  ZipEntryRef entry;
  // An absent entry is marked by has_value_, since an entry that exists but is empty also has no
  // bytes.
  if (!TryGetEntry(name, entry)) {
    ZipEntryBytes none;
    none.has_value_ = false;
    return none;
  }
  return ReadEntry(entry, counter, {}, 0);
}

// For callers that already hold an offset from ResolveDataOffset, which spares reading the local
// header again. It does not test for disposal itself.
std::shared_ptr<LimitedReadStream> ZipIndex::OpenEntryStreamAt(const ZipEntryRef& entry,
                                                               int64_t data_offset,
                                                               CounterPtr counter,
                                                               const TabuloOptions& options,
                                                               std::string_view limit_name,
                                                               int64_t limit) const {
  ValidateForRead(entry, data_offset);
  StreamPtr data = DataStream(entry, data_offset);
  std::optional<uint32_t> expected;
  if (verify_checksums_) expected = entry.Crc32;
  try {
    // The stream is passed as a copy of the pointer, not moved, so that the handler below can
    // still dispose it when opening fails.
    return PackageParts::OpenEntryStream(data, std::move(counter), options, limit_name, limit,
                                         entry.UncompressedSize, expected);
  } catch (...) {
    data->Dispose();
    throw;
  }
}

std::shared_ptr<LimitedReadStream> ZipIndex::OpenEntryStream(const ZipEntryRef& entry,
                                                             CounterPtr counter,
                                                             const TabuloOptions& options,
                                                             std::string_view limit_name,
                                                             int64_t limit) const {
  // Has to come first, because resolving the offset uses the names and the source without testing
  // for disposal.
  CheckNotDisposed();
  return OpenEntryStreamAt(entry, ResolveDataOffset(entry), std::move(counter), options,
                           limit_name, limit);
}

void ZipIndex::Dispose() noexcept {
  // The exchange lets a single caller through, so an explicit call followed by the destructor's
  // releases everything once. The flag is set before anything is returned, so that calls starting
  // later are refused.
  if (disposed_.exchange(1, std::memory_order_acq_rel) != 0) return;
  entries_.Return();
  central_copy_.Return();
  central_ = {};
  // Makes Entries() an empty span instead of one over an array already given back.
  entry_count_ = 0;
  if (source_ != nullptr) source_->Dispose();
}

}  // namespace tabulo
