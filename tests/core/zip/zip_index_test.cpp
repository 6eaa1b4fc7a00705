/*
 * Exercises a ZIP package index end to end: opening, name lookup, whole-entry reads, streamed
 * reads, budgets and disposal. Packages are recorded files with JSON expectations, or are
 * assembled in memory from the little-endian writers and record builders below. OpenWith wraps the
 * bytes either in a memory source or in a source that only copies; a test then looks up a
 * ZipEntryRef and passes it to ReadEntry or OpenEntryStream. Results are compared by hash, message
 * or counted bytes. RawArrayPool::Shared is state common to the process, so tests that reset or
 * sample its figures assume no other pool user runs meanwhile.
 */
#include "core/zip/zip_index.h"

#include <gtest/gtest.h>

#include <cstring>
#include <atomic>
#include <map>
#include <thread>

#include "core/io/byte_source.h"
#include "core/io/endian.h"
#include "core/io/errors.h"
#include "core/io/limits.h"
#include "core/reader/options.h"
#include "core/zip/crc32.h"
#include "core/zip/entry_streams.h"
#include "core/zip/prefetch_stream.h"
#include "tests/core/cfb/test_support.h"

namespace tabulo {
namespace {

using testing::Json;
using testing::ReadFileBytes;
using testing::ReadJsonFile;
using testing::Sha256Hex;

const std::string kDataDir = std::string(TABULO_TEST_DATA_DIR) + "/zip/";

// Bytes without exposing them, so the index takes its copying paths; counts
// disposals.
class PlainSource final : public ByteSource {
 public:
  explicit PlainSource(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}
  int64_t Length() const override { return static_cast<int64_t>(bytes_.size()); }
  size_t ReadAt(int64_t offset, std::span<uint8_t> dest) override {
    if (offset < 0) throw ArgumentOutOfRangeError("offset");
    // Compared as 64-bit values before any narrowing; a read at or past the end returns 0 instead
    // of throwing.
    if (static_cast<uint64_t>(offset) >= bytes_.size()) return 0;
    size_t n = std::min(dest.size(), bytes_.size() - static_cast<size_t>(offset));
    std::memcpy(dest.data(), bytes_.data() + offset, n);
    return n;
  }
  void Dispose() override { ++disposals; }
  // A count rather than a flag, so that a second disposal would show as 2.
  int disposals = 0;

 private:
  std::vector<uint8_t> bytes_;
};

// A huge package that is mostly zeros: a few regions of real bytes.
class SparseSource final : public ByteSource {
 public:
  explicit SparseSource(int64_t length) : length_(length) {}
  // A second Put at the same offset replaces the first region. Parts beyond length_ are never
  // delivered, because ReadAt cuts the read at length_ first.
  void Put(int64_t offset, std::vector<uint8_t> bytes) { regions_[offset] = std::move(bytes); }
  int64_t Length() const override { return length_; }
  size_t ReadAt(int64_t offset, std::span<uint8_t> dest) override {
    if (offset < 0) throw ArgumentOutOfRangeError("offset");
    if (offset >= length_) return 0;
    size_t n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(dest.size()), length_ - offset));
    // Zeros go in first and the regions are laid over them, so gaps read as zero even when dest
    // held old data. The order cannot be swapped without wiping the regions.
    std::memset(dest.data(), 0, n);
    for (const auto& [at, bytes] : regions_) {
      // Overlap of the region with the read, in absolute offsets. A 10-byte region at 100 and a
      // 20-byte read at 105 give lo 105 and hi 110: five bytes go to the start of dest, taken from
      // index 5 of the region. When lo >= hi there is no overlap.
      int64_t lo = std::max(at, offset);
      int64_t hi = std::min(at + static_cast<int64_t>(bytes.size()), offset + static_cast<int64_t>(n));
      if (lo < hi) std::memcpy(dest.data() + (lo - offset), bytes.data() + (lo - at), static_cast<size_t>(hi - lo));
    }
    return n;
  }

 private:
  int64_t length_;
  std::map<int64_t, std::vector<uint8_t>> regions_;
};

ByteSourcePtr MemorySource(const std::vector<uint8_t>& bytes) {
  // The vector is copied to shared storage and handed over with the span as its owner, so the view
  // does not depend on the caller's vector staying alive.
  auto keep = std::make_shared<std::vector<uint8_t>>(bytes);
  return std::make_shared<MemoryByteSource>(std::span<const uint8_t>(*keep), keep);
}

// Unsigned bytes matter here: with a signed char, 0xC3 would shift to a negative index. As written
// it gives "c3".
std::string Hex(std::string_view s) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

// Accepts short reads and stops only at 0, so it says nothing about how full each read was. chunk
// must not be zero, since a read into an empty buffer would end the loop at once.
std::vector<uint8_t> ReadAll(Stream& s, size_t chunk) {
  std::vector<uint8_t> out, buf(chunk);
  for (;;) {
    size_t n = s.Read(buf);
    if (n == 0) break;
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
  }
  return out;
}

void Put16(std::vector<uint8_t>& v, uint16_t x) { v.push_back(x & 0xFF); v.push_back(x >> 8); }
// Low byte first, as ZIP requires: 0x04034B50 becomes 50 4B 03 04.
void Put32(std::vector<uint8_t>& v, uint32_t x) { for (int i = 0; i < 4; ++i) v.push_back(static_cast<uint8_t>(x >> (8 * i))); }
void Put64(std::vector<uint8_t>& v, uint64_t x) { for (int i = 0; i < 8; ++i) v.push_back(static_cast<uint8_t>(x >> (8 * i))); }

// Central-directory record of a stored entry; ZIP64 fields when offset or
// size need them.
void PutCentral(std::vector<uint8_t>& cd, std::string_view name, uint32_t crc, int64_t size,
                int64_t local_offset) {
  // 0xFFFFFFFF itself is the marker for a value held in the ZIP64 field, so it cannot be stored as
  // a plain value and the test is >=. One large value moves both sizes and the offset to the extra
  // field.
  const bool z64 = local_offset >= 0xFFFFFFFF || size >= 0xFFFFFFFF;
  Put32(cd, 0x02014B50);
  // Versions, flags, method, time and date. Method 0 means stored, which is why both size fields
  // below carry the same value.
  Put16(cd, 45); Put16(cd, 45); Put16(cd, 0); Put16(cd, 0); Put16(cd, 0); Put16(cd, 0);
  Put32(cd, crc);
  Put32(cd, z64 ? 0xFFFFFFFF : static_cast<uint32_t>(size));
  Put32(cd, z64 ? 0xFFFFFFFF : static_cast<uint32_t>(size));
  Put16(cd, static_cast<uint16_t>(name.size()));
  // Extra field length: 4 bytes of tag and length plus three 8-byte values make 28.
  Put16(cd, z64 ? 28 : 0);
  Put16(cd, 0); Put16(cd, 0); Put16(cd, 0); Put32(cd, 0);
  Put32(cd, z64 ? 0xFFFFFFFF : static_cast<uint32_t>(local_offset));
  cd.insert(cd.end(), name.begin(), name.end());
  if (z64) {
    Put16(cd, 1); Put16(cd, 24);
    // The ZIP64 field has a fixed order: uncompressed size, compressed size, then local header
    // offset.
    Put64(cd, static_cast<uint64_t>(size)); Put64(cd, static_cast<uint64_t>(size));
    Put64(cd, static_cast<uint64_t>(local_offset));
  }
}

// Writes 30 fixed bytes and the name, with no extra field, so an entry's data starts at its header
// offset + 30 + name length. size serves as both sizes, which holds for stored data.
std::vector<uint8_t> LocalHeader(std::string_view name, uint32_t crc, uint32_t size) {
  std::vector<uint8_t> v;
  Put32(v, 0x04034B50);
  Put16(v, 20); Put16(v, 0); Put16(v, 0); Put16(v, 0); Put16(v, 0);
  Put32(v, crc); Put32(v, size); Put32(v, size);
  Put16(v, static_cast<uint16_t>(name.size())); Put16(v, 0);
  v.insert(v.end(), name.begin(), name.end());
  return v;
}

// Writes 22 bytes, the shortest end record, as the comment length is 0. Callers that place it at
// length - 22 depend on that.
void PutEnd(std::vector<uint8_t>& v, uint16_t total, uint32_t cd_size, uint32_t cd_offset) {
  Put32(v, 0x06054B50);
  Put16(v, 0); Put16(v, 0); Put16(v, total); Put16(v, total);
  Put32(v, cd_size); Put32(v, cd_offset); Put16(v, 0);
}

// A stored package of `count` one-byte entries named e0, e1, ...
std::vector<uint8_t> ManyEntries(int count) {
  // The directory grows in its own buffer because it must follow all local entries, while each of
  // its records needs an offset known as soon as the local header is placed.
  std::vector<uint8_t> out, cd;
  const uint8_t byte = 'x';
  const uint32_t crc = Crc32::Update(0, std::span<const uint8_t>(&byte, 1));
  for (int i = 0; i < count; ++i) {
    std::string name(1, 'e');
    name.append(std::to_string(i));
    int64_t at = static_cast<int64_t>(out.size());
    auto h = LocalHeader(name, crc, 1);
    out.insert(out.end(), h.begin(), h.end());
    out.push_back(byte);
    PutCentral(cd, name, crc, 1, at);
  }
  uint32_t cd_offset = static_cast<uint32_t>(out.size());
  out.insert(out.end(), cd.begin(), cd.end());
  // The count field has 16 bits, so 70000 entries are written as 65535 with no ZIP64 record beside
  // it. Opening such a package must still give 70000, so the field cannot serve as the true count.
  PutEnd(out, static_cast<uint16_t>(std::min(count, 0xFFFF)), static_cast<uint32_t>(cd.size()), cd_offset);
  return out;
}

// Requires an E, or a type derived from it, with exactly this message. Another TabuloError is
// reported as the wrong type; an exception outside that family leaves the helper and is left to
// the test framework.
template <typename E, typename Fn>
void ExpectFailure(Fn&& fn, const std::string& message) {
  try {
    fn();
    ADD_FAILURE() << "expected failure: " << message;
  } catch (const E& e) {
    EXPECT_EQ(e.Message(), message);
  } catch (const TabuloError& e) {
    ADD_FAILURE() << "wrong failure type: " << e.Message();
  }
}

// Checks the limit's name, its value and the amount that broke it. Other exception types are not
// caught here, so they end the calling test.
template <typename Fn>
void ExpectLimit(Fn&& fn, const std::string& name, int64_t limit, int64_t actual) {
  try {
    fn();
    ADD_FAILURE() << "expected limit " << name;
  } catch (const ExcelLimitExceededException& e) {
    EXPECT_EQ(e.LimitName(), name);
    EXPECT_EQ(e.Limit(), limit);
    EXPECT_EQ(e.Actual(), actual);
  }
}

ZipIndexPtr OpenWith(const std::vector<uint8_t>& bytes, bool memory,
                     const TabuloOptions& options = TabuloOptions::Default()) {
  return ZipIndex::Open(memory ? MemorySource(bytes) : std::make_shared<PlainSource>(bytes), options);
}

// ---- Packages from other producers against zipfile's goldens ----

void CheckGolden(const std::string& file, const std::string& golden_file) {
  auto bytes = ReadFileBytes(kDataDir + file);
  Json golden = ReadJsonFile(kDataDir + golden_file);
  for (bool memory : {true, false}) {
    SCOPED_TRACE(file + (memory ? " (memory)" : " (plain source)"));
    auto index = OpenWith(bytes, memory);
    const auto& want = golden["entries"].items;
    // Must hold before the loop, which indexes Entries() by the golden's positions and so also
    // checks that the directory order is kept.
    ASSERT_EQ(index->EntryCount(), static_cast<int32_t>(want.size()));
    // Shared by the whole-entry reads below; charged mirrors it. Each entry must add exactly its
    // uncompressed size: entries of 100 and 50 bytes must leave totals of 100 and 150.
    auto counter = std::make_shared<DecompressedByteCounter>("MaxTotalDecompressedBytes", 536870912);
    int64_t charged = 0;
    for (size_t i = 0; i < want.size(); ++i) {
      const ZipEntryRef& e = index->Entries()[i];
      const Json& g = want[i];
      std::string name(index->NameOf(e));
      SCOPED_TRACE(name);
      EXPECT_EQ(Hex(name), g["name_hex"].text);
      EXPECT_EQ(e.UncompressedSize, g["size"].number);
      EXPECT_EQ(e.CompressedSize, g["compressed_size"].number);
      EXPECT_EQ(e.Crc32, static_cast<uint32_t>(g["crc"].number));
      EXPECT_EQ(e.CompressionMethod, g["method"].number);
      EXPECT_EQ(e.Flags, g["flags"].number);
      ZipEntryRef found;
      ASSERT_TRUE(index->TryGetEntry(name, found));
      EXPECT_EQ(found, e);
      // The empty name and 0 ask for no limit on this single entry.
      auto whole = index->ReadEntry(e, counter.get(), "", 0);
      EXPECT_EQ(Sha256Hex(whole.Bytes()), g["sha256"].text);
      // Stored entries of a memory source are slices, never copies.
      EXPECT_EQ(whole.HasArray(), !(memory && e.CompressionMethod == 0) && e.UncompressedSize > 0);
      charged += e.UncompressedSize;
      EXPECT_EQ(counter->Total(), charged);
      // The streamed reads pass no counter, which keeps them out of charged. Their content must be
      // the same at each chunk size.
      for (size_t chunk : {size_t{7}, size_t{4096}, size_t{65536}}) {
        auto stream = index->OpenEntryStream(e, nullptr, TabuloOptions::Default(), "", 0);
        EXPECT_EQ(Sha256Hex(ReadAll(*stream, chunk)), g["sha256"].text) << chunk;
        stream->Dispose();
      }
    }
  }
}

TEST(ZipIndexTest, ProducerPackagesReadLikeZipfile) {
  for (const char* f : {"openpyxl.xlsx", "pyzip_stored.zip", "pyzip_deflated.zip", "pyzip_small.zip",
                        "pyzip_empty.zip", "pyzip_bomb.zip", "infozip_descriptors.zip",
                        "infozip_stream.zip", "infozip_zip64.zip"}) {
    CheckGolden(f, std::string(f) + ".golden.json");
  }
}

TEST(ZipIndexTest, EveryScriptedMutationFailsWithItsMessage) {
  Json manifest = ReadJsonFile(kDataDir + "mutations.json");
  // A floor on the manifest size, so a shortened list cannot let the test pass with little
  // checked.
  ASSERT_GE(manifest["mutations"].items.size(), 28u);
  for (const Json& m : manifest["mutations"].items) {
    const std::string file = m["file"].text;
    const std::string op = m["op"].text;
    const std::string msg = m["error"].text;
    const bool unsupported = m["kind"].text == "unsupported";
    // op names the stage: valid must match its golden, open must throw while opening, and the rest
    // must open, then fail on the named entry, both whole and streamed, with the same message.
    if (op == "valid") {
      CheckGolden(file, m["golden"].text);
      continue;
    }
    auto bytes = ReadFileBytes(kDataDir + file);
    for (bool memory : {true, false}) {
      SCOPED_TRACE(file + (memory ? " (memory)" : " (plain source)"));
      auto expect = [&](auto&& fn) {
        if (unsupported) ExpectFailure<UnsupportedError>(fn, msg);
        else ExpectFailure<InvalidDataError>(fn, msg);
      };
      if (op == "open") {
        expect([&] { OpenWith(bytes, memory); });
        continue;
      }
      auto index = OpenWith(bytes, memory);
      ZipEntryRef e;
      ASSERT_TRUE(index->TryGetEntry(m["entry"].text, e));
      // Clears the largest request seen so far, so the bound below measures the two reads and not
      // the opening.
      RawArrayPool::Shared().ResetStats();
      expect([&] { index->ReadEntry(e, nullptr, "", 0); });
      // Opening and draining share one lambda because the fault may surface in either.
      expect([&] {
        auto s = index->OpenEntryStream(e, nullptr, TabuloOptions::Default(), "", 0);
        ReadAll(*s, 4096);
      });
      // The 200-byte entry declaring 500 MB never gets a buffer near that.
      EXPECT_LT(RawArrayPool::Shared().LargestRequest(), size_t{16} << 20);
    }
  }
}

TEST(ZipIndexTest, ReadEntryReservesFromCompressedSizeNotDeclaredSize) {
  // The fault: the whole-entry read rented the declared size up front, so a
  // 200-byte entry could force an allocation as large as the budget.
  auto bytes = ReadFileBytes(kDataDir + "mut_declared_500mb.zip");
  // Neither budget stops the read up front: 536870912 exceeds the declared 500000000, and 0 is
  // expected not to refuse it. The read then has to fail on the missing data instead.
  for (int64_t budget : {int64_t{0}, int64_t{536870912}}) {
    auto index = OpenWith(bytes, true);
    ZipEntryRef e;
    ASSERT_TRUE(index->TryGetEntry("tiny.bin", e));
    EXPECT_EQ(e.UncompressedSize, 500000000);
    EXPECT_LT(e.CompressedSize, 256);
    auto counter = std::make_shared<DecompressedByteCounter>("MaxTotalDecompressedBytes", budget);
    RawArrayPool::Shared().ResetStats();
    ExpectFailure<InvalidDataError>([&] { index->ReadEntry(e, counter.get(), "", 0); },
                                    "The ZIP entry produced less data than its declared uncompressed size.");
    // The bound grows with the compressed size alone: with 255 compressed bytes it is 256 *
    // kDeflateExpansion, whatever size the entry declares.
    EXPECT_LE(RawArrayPool::Shared().LargestRequest(),
              static_cast<size_t>(ZipIndex::kDeflateExpansion * (e.CompressedSize + 1)));
    EXPECT_EQ(counter->Total(), 0);
  }
}

TEST(ZipIndexTest, LessDataCarriesTheEndOfStreamCause) {
  auto index = OpenWith(ReadFileBytes(kDataDir + "mut_less_data.zip"), false);
  ZipEntryRef e;
  ASSERT_TRUE(index->TryGetEntry("small.txt", e));
  try {
    index->ReadEntry(e, nullptr, "", 0);
    FAIL();
  } catch (const InvalidDataError& err) {
    // Checked first because rethrow_exception must not be given a null pointer. The original
    // EndOfStreamError stays reachable behind the InvalidDataError.
    ASSERT_NE(err.Cause(), nullptr);
    EXPECT_THROW(std::rethrow_exception(err.Cause()), EndOfStreamError);
  }
}

TEST(ZipIndexTest, ChecksumsCanBeSwitchedOff) {
  // With the test off, entries with a wrong CRC are delivered at full size. Whole reads take the
  // setting from the index, streams from the options passed to them, so both get it.
  auto options = TabuloOptions::Default().WithVerifyZipChecksums(false);
  for (const char* f : {"mut_crc.zip", "mut_stored_crc.zip"}) {
    SCOPED_TRACE(f);
    auto index = OpenWith(ReadFileBytes(kDataDir + f), true, options);
    for (const ZipEntryRef& e : index->Entries()) {
      EXPECT_EQ(index->ReadEntry(e, nullptr, "", 0).Bytes().size(), static_cast<size_t>(e.UncompressedSize));
      auto s = index->OpenEntryStream(e, nullptr, options, "", 0);
      EXPECT_EQ(ReadAll(*s, 100).size(), static_cast<size_t>(e.UncompressedSize));
    }
  }
}

// ---- End record search and sizes ----

TEST(ZipIndexTest, TinyPackages) {
  // One byte short of the 22-byte end record.
  ExpectFailure<InvalidDataError>([] { OpenWith(std::vector<uint8_t>(21, 0), true); },
                                  "End of central directory record not found.");
  ExpectFailure<InvalidDataError>([] { OpenWith({}, false); }, "End of central directory record not found.");
  auto empty = ReadFileBytes(kDataDir + "pyzip_empty.zip");
  ASSERT_EQ(empty.size(), 22u);
  EXPECT_EQ(OpenWith(empty, false)->EntryCount(), 0);
  ExpectFailure<InvalidDataError>([&] { OpenWith(std::vector<uint8_t>(empty.begin() + 1, empty.end()), true); },
                                  "End of central directory record not found.");
}

TEST(ZipIndexTest, EndRecordWithOverlongCommentFallsBackToAnEarlierOne) {
  auto bytes = ReadFileBytes(kDataDir + "pyzip_small.zip");
  const size_t n = bytes.size();
  // A stray end record after the real one whose comment claims more bytes
  // than follow: it is skipped for the real one.
  std::vector<uint8_t> stray(bytes.end() - 22, bytes.end());
  // Offset 20 is the comment length; 100 bytes are claimed and 0 follow.
  StoreLe<uint16_t>(stray.data() + 20, 100);
  auto with_stray = bytes;
  with_stray.insert(with_stray.end(), stray.begin(), stray.end());
  EXPECT_EQ(OpenWith(with_stray, true)->EntryCount(), 4);
  // Trailing bytes after a complete record are fine too.
  auto trailing = bytes;
  // The comment length is the record's last two bytes when there is no comment. At 0 it leaves the
  // ten added bytes unclaimed, and the search must go past them.
  StoreLe<uint16_t>(trailing.data() + n - 2, 0);
  trailing.insert(trailing.end(), 10, 'z');
  EXPECT_EQ(OpenWith(trailing, true)->EntryCount(), 4);
}

TEST(ZipIndexTest, MaxZipEntries) {
  auto bytes = ManyEntries(70000);
  // The reported amount is 65537, not 70000: the refusal comes at the first entry over the limit.
  ExpectLimit([&] { OpenWith(bytes, true); }, "MaxZipEntries", 65536, 65537);
  // 0 switches the limit off. The last entry is then looked up to show that entries past the
  // 16-bit count are indexed too.
  auto opened = OpenWith(bytes, false, TabuloOptions::Default().WithMaxZipEntries(0));
  EXPECT_EQ(opened->EntryCount(), 70000);
  ZipEntryRef e;
  ASSERT_TRUE(opened->TryGetEntry("e69999", e));
  EXPECT_EQ(opened->ReadEntry(e, nullptr, "", 0).Bytes()[0], 'x');
  ExpectLimit([&] { OpenWith(bytes, true, TabuloOptions::Default().WithMaxZipEntries(10)); },
              "MaxZipEntries", 10, 11);
  EXPECT_EQ(OpenWith(ManyEntries(65536), true)->EntryCount(), 65536);
}

TEST(ZipIndexTest, CentralDirectoryLargerThanAnyArray) {
  const int64_t length = int64_t{3} << 30;
  auto source = std::make_shared<SparseSource>(length);
  std::vector<uint8_t> end;
  // The record claims a 2 GiB directory at offset 0, which fits inside the 3 GiB source; so the
  // array limit is what trips, with 2147483648 as the amount, not a range check.
  PutEnd(end, 1, 0x80000000u, 0);
  source->Put(length - 22, end);
  ExpectLimit([&] { ZipIndex::Open(source, TabuloOptions::Default()); }, "ArrayMaxLength",
              ReaderLimits::kArrayMaxLength, 0x80000000);
}

TEST(ZipIndexTest, Zip64OffsetsPastFourGigabytesNeverWrap) {
  // A stored entry at 5 GiB, its central directory at 6 GiB, ZIP64 end
  // records after it: the package exists only as a sparse source.
  const int64_t entry_at = int64_t{5} << 30;
  const int64_t cd_at = int64_t{6} << 30;
  const std::string data = "far away bytes";
  const std::span<const uint8_t> data_bytes(reinterpret_cast<const uint8_t*>(data.data()), data.size());
  const uint32_t crc = Crc32::Update(0, data_bytes);
  std::vector<uint8_t> local = LocalHeader("far.txt", crc, static_cast<uint32_t>(data.size()));
  local.insert(local.end(), data.begin(), data.end());
  std::vector<uint8_t> tail;
  PutCentral(tail, "far.txt", crc, static_cast<int64_t>(data.size()), entry_at);
  // Measured while tail holds just the directory. The record has 46 fixed bytes, 7 of name and 28
  // of extra field, 81 in all, so the ZIP64 end record stands at 6442450944 + 81 = 6442451025.
  const int64_t cd_size = static_cast<int64_t>(tail.size());
  const int64_t z64_at = cd_at + cd_size;
  // 44 counts what follows the signature and this length field itself: the record has 56 bytes,
  // minus 12.
  Put32(tail, 0x06064B50); Put64(tail, 44); Put16(tail, 45); Put16(tail, 45); Put32(tail, 0); Put32(tail, 0);
  Put64(tail, 1); Put64(tail, 1); Put64(tail, static_cast<uint64_t>(cd_size)); Put64(tail, static_cast<uint64_t>(cd_at));
  // The locator holds the absolute offset of the ZIP64 end record, for which the classic end
  // record has no field.
  Put32(tail, 0x07064B50); Put32(tail, 0); Put64(tail, static_cast<uint64_t>(z64_at)); Put32(tail, 1);
  // Values with all bits set send the reader to the ZIP64 record for count, size and offset.
  PutEnd(tail, 0xFFFF, 0xFFFFFFFF, 0xFFFFFFFF);
  auto source = std::make_shared<SparseSource>(cd_at + static_cast<int64_t>(tail.size()));
  source->Put(entry_at, local);
  source->Put(cd_at, tail);
  auto index = ZipIndex::Open(source, TabuloOptions::Default());
  ZipEntryRef e;
  ASSERT_TRUE(index->TryGetEntry("far.txt", e));
  EXPECT_EQ(e.LocalHeaderOffset, entry_at);
  // 30 fixed header bytes and the 7 of far.txt: 5368709120 + 37 = 5368709157, a value that 32 bits
  // would cut.
  EXPECT_EQ(index->ResolveDataOffset(e), entry_at + 30 + 7);
  auto bytes = index->ReadEntry(e, nullptr, "", 0);
  EXPECT_EQ(std::string(bytes.Bytes().begin(), bytes.Bytes().end()), data);
  auto s = index->OpenEntryStream(e, nullptr, TabuloOptions::Default(), "", 0);
  auto streamed = ReadAll(*s, 3);
  EXPECT_EQ(std::string(streamed.begin(), streamed.end()), data);
}

TEST(ZipIndexTest, WholeEntryLargerThanAnyArray) {
  // A stored entry declaring 3 GiB (ZIP64 sizes) in a package of a few bytes:
  // the size tests come before anything is read or rented.
  std::vector<uint8_t> pkg = LocalHeader("huge", 0, 0xFFFFFFFF);
  std::vector<uint8_t> cd;
  PutCentral(cd, "huge", 0, int64_t{3} << 30, 0);
  const uint32_t cd_at = static_cast<uint32_t>(pkg.size());
  pkg.insert(pkg.end(), cd.begin(), cd.end());
  PutEnd(pkg, 1, static_cast<uint32_t>(cd.size()), cd_at);
  auto index = OpenWith(pkg, true);
  ZipEntryRef e;
  ASSERT_TRUE(index->TryGetEntry("huge", e));
  EXPECT_EQ(e.UncompressedSize, int64_t{3} << 30);
  // Without a counter the array limit answers; with one, the budget is tested first and names
  // itself for the same size. A stream needs no such array, so there the range check answers.
  ExpectLimit([&] { index->ReadEntry(e, nullptr, "", 0); }, "ArrayMaxLength", ReaderLimits::kArrayMaxLength,
              int64_t{3} << 30);
  DecompressedByteCounter workbook("MaxTotalDecompressedBytes", 536870912);
  ExpectLimit([&] { index->ReadEntry(e, &workbook, "", 0); }, "MaxTotalDecompressedBytes", 536870912,
              int64_t{3} << 30);
  ExpectFailure<InvalidDataError>([&] { index->OpenEntryStream(e, nullptr, TabuloOptions::Default(), "", 0); },
                                  "The ZIP entry data runs past the end of the file.");
}

// ---- Lookups ----

TEST(ZipIndexTest, NamesAreExactBytes) {
  auto index = OpenWith(ReadFileBytes(kDataDir + "pyzip_stored.zip"), true);
  ZipEntryRef lower, upper, none;
  ASSERT_TRUE(index->TryGetEntry("a.txt", lower));
  ASSERT_TRUE(index->TryGetEntry("A.txt", upper));
  EXPECT_NE(lower.LocalHeaderOffset, upper.LocalHeaderOffset);
  EXPECT_TRUE(index->TryGetEntry("d\xC3\xBCr/\xC3\xBCml\xC3\xA4ut.xml", none));
  EXPECT_FALSE(index->TryGetEntry("a.tx", none));
  // none still held the entry found by the earlier lookup, so this shows that a failed lookup
  // resets its output.
  EXPECT_EQ(none, ZipEntryRef{});
  EXPECT_TRUE(index->HasEntryWithPrefix("xl/tables/"));
  EXPECT_FALSE(index->HasEntryWithPrefix("xl/worksheets/"));
  auto empty = index->TryReadEntry("empty.bin", nullptr);
  // An entry of zero bytes has a value, an absent one has none; empty content alone cannot tell
  // the two apart.
  EXPECT_TRUE(empty.HasValue());
  EXPECT_TRUE(empty.Bytes().empty());
  auto absent = index->TryReadEntry("absent", nullptr);
  EXPECT_FALSE(absent.HasValue());
  EXPECT_FALSE(absent.HasArray());
  EXPECT_EQ(PackageParts::FindWorksheetEntry(*index, "a.txt"), lower);
  ExpectFailure<InvalidDataError>([&] { PackageParts::FindWorksheetEntry(*index, "xl/worksheets/sheet9.xml"); },
                                  "Worksheet part not found: xl/worksheets/sheet9.xml");
}

// A stored package of entries with the given names, each holding its own
// position in the list as text ("0", "1", ...).
std::vector<uint8_t> NamedEntries(const std::vector<std::string>& names) {
  std::vector<uint8_t> out, cd;
  for (size_t i = 0; i < names.size(); ++i) {
    // The content is the list position, so a test can tell which of several similar names was
    // read. Names are written as given, which lets tests build backslash names and duplicates.
    const std::string data = std::to_string(i);
    const auto bytes = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size());
    const uint32_t crc = Crc32::Update(0, bytes);
    const int64_t at = static_cast<int64_t>(out.size());
    auto h = LocalHeader(names[i], crc, static_cast<uint32_t>(data.size()));
    out.insert(out.end(), h.begin(), h.end());
    out.insert(out.end(), bytes.begin(), bytes.end());
    PutCentral(cd, names[i], crc, static_cast<int64_t>(data.size()), at);
  }
  const uint32_t cd_offset = static_cast<uint32_t>(out.size());
  out.insert(out.end(), cd.begin(), cd.end());
  PutEnd(out, static_cast<uint16_t>(names.size()), static_cast<uint32_t>(cd.size()), cd_offset);
  return out;
}

// A lookup of `name` among entries named `entries` (each holding its own
// number as text), in memory and through a plain source: it finds entry
// `want`, or nothing when `want` is -1.
struct LookupCase {
  const char* name;
  std::vector<std::string> entries;
  std::string lookup;
  int want;
};

void ExpectLookups(std::span<const LookupCase> cases) {
  for (const LookupCase& c : cases) {
    const std::vector<uint8_t> bytes = NamedEntries(c.entries);
    for (bool memory : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (memory ? " (memory)" : " (plain source)"));
      auto index = OpenWith(bytes, memory);
      ZipEntryRef found;
      ASSERT_EQ(index->TryGetEntry(c.lookup, found), c.want >= 0);
      if (c.want < 0) {
        EXPECT_EQ(found, ZipEntryRef{});
        EXPECT_FALSE(index->TryReadEntry(c.lookup, nullptr).HasValue());
        continue;
      }
      EXPECT_EQ(found, index->Entries()[static_cast<size_t>(c.want)]);
      // The entry reads under the name asked for; its local header still
      // carries the stored name.
      auto whole = index->TryReadEntry(c.lookup, nullptr);
      ASSERT_TRUE(whole.HasValue());
      EXPECT_EQ(std::string(whole.Bytes().begin(), whole.Bytes().end()), std::to_string(c.want));
      // The worksheet helper must follow the same matching rules as the index.
      EXPECT_EQ(PackageParts::FindWorksheetEntry(*index, c.lookup), found);
    }
  }
}

// Windows tools that write "xl\workbook.xml": a name not found exactly is
// the first entry whose name reads as it with backslashes for slashes.
TEST(ZipIndexTest, BackslashNamesAnswerForSlashedNames) {
  // Looking up xl/w/a.xml finds no exact name; xl\w\a.xml and xl/w\a.xml both read as it, so the
  // one listed first, 0, answers. The rule runs one way: a backslash in the lookup does not match
  // a stored slash.
  const LookupCase cases[] = {
      {"every separator a backslash", {"[Content_Types].xml", "xl\\workbook.xml"}, "xl/workbook.xml", 1},
      {"mixed separators", {"xl\\worksheets/sheet1.xml"}, "xl/worksheets/sheet1.xml", 0},
      {"the exact name wins over a twin after it", {"xl/a.xml", "xl\\a.xml"}, "xl/a.xml", 0},
      {"the exact name wins over a twin before it", {"xl\\a.xml", "xl/a.xml"}, "xl/a.xml", 1},
      {"a backslash name found exactly", {"xl/a.xml", "xl\\a.xml"}, "xl\\a.xml", 1},
      {"a slash is never read as a backslash", {"xl/a.xml"}, "xl\\a.xml", -1},
      {"of two twins the first", {"xl\\w\\a.xml", "xl/w\\a.xml"}, "xl/w/a.xml", 0},
      {"a twin in another case too", {"XL\\workbook.xml"}, "xl/workbook.xml", 0},
      {"the whole name must match", {"xl\\workbook.xml\\"}, "xl/workbook.xml", -1},
      {"a longer lookup", {"xl\\a"}, "xl/a.xml", -1},
      {"parent segments are read, not resolved", {"xl\\..\\secret.xml"}, "secret.xml", -1},
      {"a parent segment answers as its slashed form", {"xl\\..\\secret.xml"}, "xl/../secret.xml", 0},
  };
  ExpectLookups(cases);
}

// Part names are compared without ASCII case: real packages store
// "xl/SharedStrings.xml", "xl/sharedstrings.xml" or "[content_types].xml".
// The exact name wins wherever it stands, then a backslash twin, then the
// first case twin.
TEST(ZipIndexTest, CaseTwinsAnswerForNames) {
  // With all three kinds present, the exact name at 2 wins over the backslash twin at 0 and the
  // case twin at 1. Several -1 rows pair bytes 32 apart, such as '@' 0x40 and '`' 0x60: ASCII
  // letters differ by the same 32, so folding by that bit without checking for letters would match
  // them.
  const LookupCase cases[] = {
      {"a capital", {"xl/workbook.xml", "xl/SharedStrings.xml"}, "xl/sharedStrings.xml", 1},
      {"all lower", {"xl/sharedstrings.xml"}, "xl/sharedStrings.xml", 0},
      {"all upper", {"_rels/.rels", "XL/WORKBOOK.XML"}, "xl/workbook.xml", 1},
      {"the content types", {"[content_types].xml"}, "[Content_Types].xml", 0},
      {"a case twin with backslashes", {"xl\\sharedstrings.xml"}, "xl/sharedStrings.xml", 0},
      {"the lookup in another case than the entry", {"xl/worksheets/sheet1.xml"}, "XL/Worksheets/Sheet1.XML", 0},
      {"the exact name wins over a case twin before it", {"xl/SharedStrings.xml", "xl/sharedStrings.xml"},
       "xl/sharedStrings.xml", 1},
      {"the exact name wins over a case twin after it", {"xl/sharedStrings.xml", "xl/SharedStrings.xml"},
       "xl/sharedStrings.xml", 0},
      {"a backslash twin wins over a case twin before it", {"xl/SharedStrings.xml", "xl\\sharedStrings.xml"},
       "xl/sharedStrings.xml", 1},
      {"a backslash twin wins over a case twin after it", {"xl\\sharedStrings.xml", "xl/SharedStrings.xml"},
       "xl/sharedStrings.xml", 0},
      {"the exact name wins over both twins",
       {"xl\\sharedStrings.xml", "xl/SharedStrings.xml", "xl/sharedStrings.xml", "xl\\SHAREDSTRINGS.XML"},
       "xl/sharedStrings.xml", 2},
      {"of two case twins the first", {"a.xml", "xl/SharedStrings.xml", "XL/sharedstrings.xml"},
       "xl/sharedStrings.xml", 1},
      {"of two case twins the first, backslashes elsewhere",
       {"a\\b.xml", "xl/SharedStrings.xml", "XL/sharedstrings.xml"}, "xl/sharedStrings.xml", 1},
      {"a case twin before a backslash-and-case twin", {"xl/SharedStrings.xml", "xl\\SHAREDSTRINGS.XML"},
       "xl/sharedStrings.xml", 0},
      {"a backslash-and-case twin before a case twin", {"xl\\SHAREDSTRINGS.XML", "xl/SharedStrings.xml"},
       "xl/sharedStrings.xml", 0},
      // Only ASCII letters fold: other bytes still count.
      {"'@' is no '`'", {"xl/a@.xml"}, "xl/a`.xml", -1},
      {"the bytes 32 apart beside the letters", {"xl/[a].xml"}, "xl/{a}.xml", -1},
      {"a backslash is no '|'", {"xl\\a.xml"}, "xl|a.xml", -1},
      {"a non-ASCII letter keeps its case", {"xl/\xC3\xA9t\xC3\xA9.xml"}, "xl/\xC3\x89T\xC3\x89.xml", -1},
      {"a non-ASCII name in another ASCII case", {"xl/\xC3\xA9T\xC3\xA9.xml"}, "XL/\xC3\xA9t\xC3\xA9.XML", 0},
      {"a case twin of another length", {"xl/SharedStrings.xml2"}, "xl/sharedStrings.xml", -1},
  };
  ExpectLookups(cases);
}

TEST(ZipIndexTest, BackslashNamesAnswerForSlashedPrefixes) {
  struct Case {
    std::vector<std::string> entries;
    std::string prefix;
    bool want;
  };
  // A name must cover the whole prefix: xl\tables has 9 bytes and xl/tables/ has 10, so it cannot
  // match. An empty prefix matches when there is an entry at all.
  const Case cases[] = {
      {{"xl\\tables\\table1.xml"}, "xl/tables/", true},
      {{"xl/tables\\table1.xml"}, "xl/tables/", true},
      {{"xl\\tables"}, "xl/tables/", false},
      {{"xl\\tablesX\\t.xml"}, "xl/tables/", false},
      {{"XL\\tables\\t.xml"}, "xl/tables/", true},
      {{"xl/tables/t.xml"}, "xl\\tables\\", false},
      {{"a.xml", "xl\\tables\\t.xml"}, "xl/tables/", true},
      // Without case too.
      {{"xl/Tables/table1.xml"}, "xl/tables/", true},
      {{"a.xml", "XL/TABLES/T.XML"}, "xl/tables/", true},
      {{"xl/worksheets/sheet1.xml"}, "XL/Worksheets/", true},
      {{"XL/TABLES"}, "xl/tables/", false},
      {{"xl/tables_/t.xml"}, "xl/tables/", false},
      {{"xl/tableS/t.xml", "xl/tables/t.xml"}, "xl/tables/", true},
      // The last byte agrees, an earlier one does not.
      {{"xl/tablez/t.xml"}, "xl/tables/", false},
      {{"ab/tables/t.xml", "xl/tables"}, "xl/tables/", false},
      {{"a.xml"}, "", true},
      {{}, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE((c.entries.empty() ? std::string("no entries") : c.entries.back()) + " " + c.prefix);
    EXPECT_EQ(OpenWith(NamedEntries(c.entries), true)->HasEntryWithPrefix(c.prefix), c.want);
  }
}

// Lookups never fold the names the index refuses as duplicates: names that
// differ in case are distinct entries, each found exactly.
TEST(ZipIndexTest, NamesInAnotherCaseAreDistinctEntries) {
  const std::vector<std::string> names = {"xl/sharedStrings.xml", "xl/SharedStrings.xml", "XL/SHAREDSTRINGS.XML",
                                          "xl\\sharedStrings.xml"};
  auto index = OpenWith(NamedEntries(names), true);
  ASSERT_EQ(index->EntryCount(), 4);
  for (size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i]);
    ZipEntryRef found;
    ASSERT_TRUE(index->TryGetEntry(names[i], found));
    EXPECT_EQ(found, index->Entries()[i]);
  }
  // The third name repeats the first byte for byte, and that is what is refused; XL/A.XML beside
  // them is allowed, as the four names above show.
  ExpectFailure<InvalidDataError>([] { OpenWith(NamedEntries({"xl/a.xml", "XL/A.XML", "xl/a.xml"}), true); },
                                  "The ZIP central directory contains a duplicate entry name.");
}

// ---- Budgets ----

TEST(ZipIndexTest, WholeEntryBudgets) {
  auto index = OpenWith(ReadFileBytes(kDataDir + "pyzip_small.zip"), true);
  ZipEntryRef e;
  ASSERT_TRUE(index->TryGetEntry("random.bin", e));
  ASSERT_EQ(e.UncompressedSize, 3000);
  auto counter = std::make_shared<DecompressedByteCounter>("MaxTotalDecompressedBytes", 5000);
  index->ReadEntry(e, counter.get(), "", 0);
  // 5000 - 3000. The next read is refused with this remaining 2000 as its limit, not the original
  // 5000.
  EXPECT_EQ(counter->Remaining(), 2000);
  // Up front: the remaining budget is below the declared size.
  ExpectLimit([&] { index->ReadEntry(e, counter.get(), "", 0); }, "MaxTotalDecompressedBytes", 2000, 3000);
  EXPECT_EQ(counter->Total(), 3000);
  ExpectLimit([&] { index->ReadEntry(e, nullptr, "MaxSharedStringBytes", 2999); }, "MaxSharedStringBytes",
              2999, 3000);
  // A limit equal to the size passes; 2999 above is one too few.
  EXPECT_EQ(index->ReadEntry(e, nullptr, "MaxSharedStringBytes", 3000).Bytes().size(), 3000u);
  // The up-front test lets an exhausted counter through; the charge fails.
  auto spent = std::make_shared<DecompressedByteCounter>("MaxTotalDecompressedBytes", 10);
  // Add(10) reaches the limit of 10 without failing, as only going over it does. The read's charge
  // then makes 10 + 3000 = 3010, so the last Add is not reached.
  ExpectLimit([&] { spent->Add(10); index->ReadEntry(e, spent.get(), "", 0); spent->Add(1); },
              "MaxTotalDecompressedBytes", 10, 3010);
}

TEST(ZipIndexTest, RatioThousandBombStopsAtTheBudget) {
  auto bytes = ReadFileBytes(kDataDir + "pyzip_bomb.zip");
  for (bool memory : {true, false}) {
    auto index = OpenWith(bytes, memory);
    ZipEntryRef e;
    ASSERT_TRUE(index->TryGetEntry("xl/worksheets/sheet1.xml", e));
    EXPECT_GT(e.UncompressedSize / e.CompressedSize, 900);
    const int64_t budget = 1 << 20;
    auto counter = std::make_shared<DecompressedByteCounter>("MaxTotalDecompressedBytes", budget);
    // The declared size is tested before decoding, so the amount reported is the full declared
    // size.
    ExpectLimit([&] { index->ReadEntry(e, counter.get(), "", 0); }, "MaxTotalDecompressedBytes", budget,
                e.UncompressedSize);
    auto fork = counter->Fork();
    // Opened outside the try: a stream for an entry larger than the budget must open, and the
    // failure has to come while reading.
    auto s = index->OpenEntryStream(e, fork, TabuloOptions::Default(), "", 0);
    std::vector<uint8_t> buf(65536);
    int64_t delivered = 0;
    try {
      for (;;) {
        size_t n = s->Read(buf);
        if (n == 0) break;
        delivered += static_cast<int64_t>(n);
      }
      ADD_FAILURE() << "the bomb was read whole";
    } catch (const ExcelLimitExceededException& err) {
      EXPECT_EQ(err.LimitName(), "MaxTotalDecompressedBytes");
      EXPECT_EQ(err.Limit(), budget);
      // Overshoot is at most one 64 KiB read: 1048576 + 65536 = 1114112. The bytes of the read
      // that crosses the budget are not handed out, hence the stricter bound on delivered.
      EXPECT_LE(err.Actual(), budget + 65536);
    }
    EXPECT_LE(delivered, budget);
  }
}

// ---- Lifetime ----

TEST(ZipIndexTest, DisposeOnceAndFailedOpenDisposesTheSource) {
  auto bytes = ReadFileBytes(kDataDir + "pyzip_small.zip");
  auto source = std::make_shared<PlainSource>(bytes);
  auto index = ZipIndex::Open(source, TabuloOptions::Default());
  ZipEntryRef e;
  ASSERT_TRUE(index->TryGetEntry("small.txt", e));
  auto stream = index->OpenEntryStream(e, nullptr, TabuloOptions::Default(), "", 0);
  // The second call must do nothing: disposals stays at 1.
  index->Dispose();
  index->Dispose();
  EXPECT_EQ(source->disposals, 1);
  EXPECT_THROW(index->TryGetEntry("small.txt", e), ObjectDisposedError);
  EXPECT_THROW(index->HasEntryWithPrefix("x"), ObjectDisposedError);
  EXPECT_THROW(index->ReadEntry(e, nullptr, "", 0), ObjectDisposedError);
  EXPECT_THROW(index->TryReadEntry("small.txt", nullptr), ObjectDisposedError);
  EXPECT_THROW(index->OpenEntryStream(e, nullptr, TabuloOptions::Default(), "", 0), ObjectDisposedError);

  auto bad = std::make_shared<PlainSource>(ReadFileBytes(kDataDir + "mut_cd_truncated.zip"));
  // A failed Open returns no index that could dispose the source later, so Open has to do it.
  EXPECT_THROW(ZipIndex::Open(bad, TabuloOptions::Default()), InvalidDataError);
  EXPECT_EQ(bad->disposals, 1);
}

TEST(ZipIndexTest, PooledArraysAreReturned) {
  auto bytes = ReadFileBytes(kDataDir + "pyzip_deflated.zip");
  auto run = [&] {
    auto index = OpenWith(bytes, false);
    // b and s are left to their destructors, so this also checks that rented arrays go back
    // without a call to Dispose.
    for (const ZipEntryRef& e : index->Entries()) {
      auto b = index->ReadEntry(e, nullptr, "", 0);
      auto s = index->OpenEntryStream(e, nullptr, TabuloOptions::Default(), "", 0);
      ReadAll(*s, 10000);
    }
    // Failures must not keep arrays either; the last of these files already fails in Open.
    for (const char* f : {"mut_crc.zip", "mut_more_data.zip", "mut_cd_truncated.zip"}) {
      try {
        auto bad = OpenWith(ReadFileBytes(kDataDir + f), false);
        for (const ZipEntryRef& e : bad->Entries()) bad->ReadEntry(e, nullptr, "", 0);
      } catch (const InvalidDataError&) {
      }
    }
  };
  run();  // warms whatever the decoder keeps for the process
  const int64_t before = RawArrayPool::Shared().OutstandingBytes();
  run();
  EXPECT_EQ(RawArrayPool::Shared().OutstandingBytes(), before);
}

TEST(ZipIndexTest, PrefetchStartsAboveTheThreshold) {
  auto bytes = ReadFileBytes(kDataDir + "pyzip_deflated.zip");
  Json golden = ReadJsonFile(kDataDir + "pyzip_deflated.zip.golden.json");
  const auto on = TabuloOptions::Default().WithPrefetchDecompression(true);
  for (bool memory : {true, false}) {
    auto index = OpenWith(bytes, memory);
    for (size_t i = 0; i < golden["entries"].items.size(); ++i) {
      const ZipEntryRef& e = index->Entries()[i];
      SCOPED_TRACE(std::string(index->NameOf(e)));
      auto counter = std::make_shared<DecompressedByteCounter>("MaxTotalDecompressedBytes", 1 << 30);
      auto s = index->OpenEntryStream(e, counter, on, "", 0);
      // The prefetching layer shows itself as the direct inner stream of the returned one.
      const bool prefetching = dynamic_cast<PrefetchStream*>(&s->Inner()) != nullptr;
      // 0x3FFFF is 262143, so 262144 is the first size that prefetches. The checks at the end make
      // sure the package holds an entry of either size.
      EXPECT_EQ(prefetching, e.UncompressedSize > 0x3FFFF) << e.UncompressedSize;
      EXPECT_EQ(Sha256Hex(ReadAll(*s, 5000)), golden["entries"].items[i]["sha256"].text);
      // Reading ahead must not change what is charged: the total is the entry's size, once.
      EXPECT_EQ(counter->Total(), e.UncompressedSize);
    }
  }
  ZipEntryRef e;
  auto index = OpenWith(bytes, true);
  ASSERT_TRUE(index->TryGetEntry("xl/worksheets/sheet2.xml", e));
  EXPECT_EQ(e.UncompressedSize, 262143);
  ASSERT_TRUE(index->TryGetEntry("xl/worksheets/sheet3.xml", e));
  EXPECT_EQ(e.UncompressedSize, 262144);
}

TEST(ZipIndexTest, PrefetchedEntriesKeepTheirChecks) {
  // A large entry with a bad CRC, too much or too little data: the producer
  // tests the CRC, the limited stream the sizes and budgets.
  auto base = ReadFileBytes(kDataDir + "pyzip_deflated.zip");
  auto index = OpenWith(base, true);
  ZipEntryRef good;
  ASSERT_TRUE(index->TryGetEntry("xl/worksheets/sheet1.xml", good));
  const auto on = TabuloOptions::Default().WithPrefetchDecompression(true);
  struct Case {
    const char* name;
    ZipEntryRef entry;
    const char* message;
  };
  // The references are altered copies, and the package itself stays intact. Declaring one byte
  // less makes the real data too long, one byte more makes it too short; flipping one CRC bit
  // guarantees a mismatch.
  ZipEntryRef bad_crc = good, more = good, less = good;
  bad_crc.Crc32 ^= 1;
  more.UncompressedSize -= 1;
  less.UncompressedSize += 1;
  for (const Case& c : {Case{"crc", bad_crc, "The ZIP entry's data does not match its CRC-32."},
                        Case{"more", more, "The ZIP entry produced more data than its declared uncompressed size."},
                        Case{"less", less, "The ZIP entry produced less data than its declared uncompressed size."}}) {
    SCOPED_TRACE(c.name);
    ExpectFailure<InvalidDataError>([&] {
      auto s = index->OpenEntryStream(c.entry, nullptr, on, "", 0);
      // Makes sure the case really runs with a prefetching producer, not on the plain path.
      ASSERT_NE(dynamic_cast<PrefetchStream*>(&s->Inner()), nullptr);
      ReadAll(*s, 4096);
    }, c.message);
  }
  auto counter = std::make_shared<DecompressedByteCounter>("MaxTotalDecompressedBytes", 100000);
  // Reads of 65536 bytes charge 65536, then 131072; the second is over 100000 and is the amount
  // reported.
  ExpectLimit([&] {
    auto s = index->OpenEntryStream(good, counter, on, "", 0);
    ReadAll(*s, 65536);
  }, "MaxTotalDecompressedBytes", 100000, 131072);
  // Closing mid-stream joins the producer and returns its chunks.
  const int64_t before = RawArrayPool::Shared().OutstandingBytes();
  {
    auto s = index->OpenEntryStream(good, nullptr, on, "", 0);
    std::vector<uint8_t> buf(1000);
    EXPECT_EQ(s->Read(buf), 1000u);
    s->Dispose();
  }
  EXPECT_EQ(RawArrayPool::Shared().OutstandingBytes(), before);
}

TEST(ZipIndexTest, ConcurrentReadersOfOneIndex) {
  auto bytes = ReadFileBytes(kDataDir + "pyzip_deflated.zip");
  Json golden = ReadJsonFile(kDataDir + "pyzip_deflated.zip.golden.json");
  for (bool memory : {true, false}) {
    auto index = OpenWith(bytes, memory);
    auto workbook = std::make_shared<DecompressedByteCounter>("MaxTotalDecompressedBytes", int64_t{1} << 40);
    std::vector<std::thread> threads;
    // Threads only count mismatches; the one check is made after the join.
    std::atomic<int> mismatches{0};
    for (int t = 0; t < 4; ++t) {
      // t is copied because the loop changes it; the other captures are references, valid since
      // the threads are joined before these locals end.
      threads.emplace_back([&, t] {
        for (int round = 0; round < 3; ++round) {
          for (size_t i = 0; i < golden["entries"].items.size(); ++i) {
            // The starting entry is shifted by t and wraps round: thread 1 begins at entry 1.
            // Threads can thereby read different entries from one source at the same time.
            const ZipEntryRef& e = index->Entries()[(i + static_cast<size_t>(t)) % index->Entries().size()];
            const std::string& want =
                golden["entries"].items[(i + static_cast<size_t>(t)) % index->Entries().size()]["sha256"].text;
            if (Sha256Hex(index->ReadEntry(e, workbook.get(), "", 0).Bytes()) != want) ++mismatches;
            // Odd threads prefetch, so producers run beside plain readers.
            auto s = index->OpenEntryStream(
                e, workbook->Fork(), TabuloOptions::Default().WithPrefetchDecompression(t % 2 == 1), "", 0);
            if (Sha256Hex(ReadAll(*s, 8192)) != want) ++mismatches;
          }
        }
      });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(mismatches.load(), 0);
  }
}

}  // namespace
}  // namespace tabulo
