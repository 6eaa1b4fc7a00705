/*
 * Writes ZIP packages into in-memory sinks and checks them from two sides: raw header fields at
 * fixed offsets in the sink's bytes, and the entries that readers get back. A package grows in a
 * fixed order: create an entry, write to it, dispose it, then finish the writer, which adds the
 * central directory. One entry can be open at a time. The sink decides much of the layout, since a
 * seekable one lets the writer go back and patch a local header, while an unseekable one forces a
 * data descriptor after the data. The sinks also count writes, seeks and disposals, so tests can
 * pin how the bytes left the writer and make a chosen write fail.
 */
#include "core/writer/zip/zip_package_writer.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "core/io/endian.h"
#include "core/io/errors.h"
#include "core/zip/crc32.h"
#include "tests/core/writer/zip/zip_test_support.h"

namespace tabulo {
namespace {

using namespace zip_test;

// A constant time keeps the stamps in the headers the same on each run. The seconds are even
// because DOS times count in steps of two seconds.
ZipClock FixedClock() {
  return [] { return ZipLocalTime{2024, 5, 6, 7, 8, 10}; };
}

Bytes Text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Noise that DEFLATE cannot shrink, so a large part stays large at any level. The seed fixes the
// sequence, which std::mt19937 defines identically on every platform.
Bytes Random(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

// Repetitive markup that compresses well but not trivially, because the cell values jump about:
// row 1 holds 7919 and row 13 holds 102947 % 100003 = 2944. The final resize gives exactly n bytes
// and may cut the last row inside a tag, so the text is not well-formed XML.
Bytes SheetLike(size_t n) {
  std::string s;
  for (int r = 1; s.size() < n; ++r) s += "<row><c><v>" + std::to_string(r * 7919 % 100003) + "</v></c></row>";
  s.resize(n);
  return Text(s);
}

constexpr CompressionLevel kLevels[] = {CompressionLevel::kOptimal, CompressionLevel::kFastest,
                                        CompressionLevel::kNoCompression,
                                        CompressionLevel::kSmallestSize};

// The flags follow the 4-byte signature and the 2-byte version in a local header, hence offset 6.
uint16_t LocalFlags(const Bytes& zip, uint64_t offset) { return LoadLe16(zip, offset + 6); }

// One package per output kind holding every part at every level, so that
// each outside reader runs once per kind.
TEST(ZipPackageWriter, EveryLevelSeekableOrNotReadsBackEverywhere) {
  const std::vector<std::pair<std::string, Bytes>> parts = {
      {"empty.bin", {}},
      {"small.txt", Text("hello, zip")},
      {"sheet1.xml", SheetLike(300000)},
      {"random.bin", Random(1 << 20, 7)},
      {"tail.txt", Text("the end")},
  };
  for (bool seekable : {true, false}) {
    SCOPED_TRACE(seekable ? "seekable" : "unseekable");
    auto sink = std::make_shared<SinkStream>(seekable);
    // Filled in creation order. ReadBack lists entries in directory order, so the comparison at
    // the end checks the order of entries as well as their names and bytes.
    std::vector<std::pair<std::string, Bytes>> expected;
    {
      ZipPackageWriter zip(sink, FixedClock());
      for (CompressionLevel level : kLevels) {
        for (const auto& [part, bytes] : parts) {
          const std::string name = std::string(CompressionLevelName(level)) + "/" + part;
          expected.emplace_back(name, bytes);
          auto e = zip.CreateEntry(name, level);
          // Odd piece sizes: the entry cuts and buffers on its own.
          for (size_t at = 0; at < bytes.size();) {
            // The size depends on the position: at 0 it is 77,778, and at 77,778 it would be
            // 988,896, so the 1 MiB part goes in as 77,778 and then the remaining 970,798 bytes.
            // The leading 1 keeps the step above zero, or the loop could stall. An empty part gets
            // no Write call at all.
            const size_t n = std::min<size_t>(bytes.size() - at, 1 + (at * 31 + 77777) % 1500000);
            e->Write({bytes.data() + at, n});
            at += n;
          }
          // The entry has to be closed here, since the next CreateEntry is refused while one is
          // open.
          e->Dispose();
          e->Dispose();  // no further effect
        }
      }
      zip.Finish();
      for (const auto& r : zip.Entries()) {
        SCOPED_TRACE(r.name);
        const bool empty = r.uncompressed_size == 0;
        const CompressionLevel level = r.level;
        // Method 8 is DEFLATE and 0 is stored. An empty entry is stored whatever level was asked
        // for.
        EXPECT_EQ(r.method, empty || level == CompressionLevel::kNoCompression ? 0 : 8);
        // Bits 1 and 2 record the compression option: 6 for fastest, 2 for smallest, 0 otherwise.
        // They follow the requested level even for an empty entry, which is stored.
        EXPECT_EQ(r.flags & 6, level == CompressionLevel::kFastest        ? 6
                               : level == CompressionLevel::kSmallestSize ? 2
                                                                          : 0);
        // Bit 3 announces a descriptor. An empty entry needs none even when the sink cannot seek,
        // as its zero CRC and sizes are already right in the header.
        EXPECT_EQ((r.flags & 8) != 0, !seekable && !empty);
        EXPECT_EQ(LocalFlags(sink->bytes, r.local_header_offset), r.flags);
        if (!seekable && !empty) {
          // Zero CRC and sizes in the header; a 16-byte descriptor after the data.
          EXPECT_EQ(LoadLe32(sink->bytes, r.local_header_offset + 14), 0u);
          // The data starts after 30 fixed header bytes and the name, with no extra field between
          // them, and the descriptor follows the data directly. Its four 4-byte fields are
          // signature, CRC, compressed size and uncompressed size, so the last one sits at 12.
          const uint64_t desc = r.local_header_offset + 30 + r.name.size() + r.compressed_size;
          EXPECT_EQ(LoadLe32(sink->bytes, desc), 0x08074B50u);
          EXPECT_EQ(LoadLe32(sink->bytes, desc + 4), r.crc32);
          EXPECT_EQ(LoadLe32(sink->bytes, desc + 12), r.uncompressed_size);
        } else {
          EXPECT_EQ(LoadLe32(sink->bytes, r.local_header_offset + 14), r.crc32);
          EXPECT_EQ(LoadLe32(sink->bytes, r.local_header_offset + 18), r.compressed_size);
        }
      }
    }
    // The writer's destructor has already run at the end of the block above, so this covers its
    // cleanup too.
    EXPECT_EQ(sink->disposals, 0) << "the output is not the writer's to dispose";
    EXPECT_EQ(ReadBack(sink->bytes), expected);
    EXPECT_EQ(ExternalZipCheck(sink->bytes), "");
  }
}

TEST(ZipPackageWriter, EmptyPackageIsOnlyTheEndRecordAtTheStreamPosition) {
  auto sink = std::make_shared<SinkStream>(true);
  sink->Write(Text("lead"));
  ZipPackageWriter zip(sink, FixedClock());
  zip.Finish();
  ASSERT_EQ(sink->bytes.size(), 4u + 22u);
  // The 4 after the twelve zeros is the directory offset. It counts from the start of the stream,
  // so the bytes of "lead" are included; an offset relative to the package would be 0.
  const Bytes expected = {0x50, 0x4B, 0x05, 0x06, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0, 0, 0};
  EXPECT_EQ(Bytes(sink->bytes.begin() + 4, sink->bytes.end()), expected);
  EXPECT_THROW(zip.Finish(), ObjectDisposedError);
  EXPECT_THROW(zip.CreateEntry("a", CompressionLevel::kFastest), ObjectDisposedError);
}

TEST(ZipPackageWriter, SmallEntryLeavesInOneWriteLargeOneIsPatched) {
  auto sink = std::make_shared<SinkStream>(true);
  ZipPackageWriter zip(sink, FixedClock());
  ZipEntryWriter::WriteText(zip, "small.xml", "<a/>", CompressionLevel::kFastest);
  // Header and data of a small entry are held back until its size and CRC are known, then leave
  // together, so nothing has to be patched.
  EXPECT_EQ(sink->writes, 1);
  EXPECT_EQ(sink->seeks, 0);
  // Too large to be held back whole: the header goes out before the CRC and sizes are known and is
  // corrected when the entry closes.
  const Bytes big = Random(200000, 3);
  ZipEntryWriter::WriteBytes(zip, "big.bin", big, CompressionLevel::kNoCompression);
  EXPECT_EQ(sink->seeks, 2) << "to offset 14 and back to the end";
  // After patching, the position must be back at the end, or the next entry would overwrite this
  // one's data.
  EXPECT_EQ(static_cast<size_t>(sink->Position()), sink->bytes.size());
  const auto& r = zip.Entries()[1];
  EXPECT_EQ(LoadLe32(sink->bytes, r.local_header_offset + 14), Crc32::Update(0, big));
  // The uncompressed size is at 22, after the CRC at 14 and the compressed size at 18.
  EXPECT_EQ(LoadLe32(sink->bytes, r.local_header_offset + 22), big.size());
  zip.Finish();
  EXPECT_EQ(ReadBack(sink->bytes)[1].second, big);
}

// A DOS time packs seconds / 2, minutes << 5 and hours << 11; a date packs day, month << 5 and
// (year - 1980) << 9. Dates before the range become 1 January 1980, which is 1 + (1 << 5) = 33.
// Dates past it become 31 December 2107, 23:59:58, since 127 is the largest year field and 29
// stands for 58 seconds. Odd seconds round down, so 11 gives 5.
TEST(ZipPackageWriter, DosStampsClampToTheirRange) {
  struct Case {
    ZipLocalTime t;
    uint16_t time, date;
  } cases[] = {
      {{1975, 6, 1, 12, 0, 0}, 0, 33},
      {{2150, 1, 1, 0, 0, 0}, 29 + (59 << 5) + (23 << 11), 31 + (12 << 5) + (127 << 9)},
      {{2024, 5, 6, 7, 8, 11}, 5 + (8 << 5) + (7 << 11), 6 + (5 << 5) + (44 << 9)},
      {{1980, 1, 1, 0, 0, 1}, 0, 33},
  };
  for (const auto& c : cases) {
    const DosStamp s = ToDosStamp(c.t);
    EXPECT_EQ(s.time, c.time) << c.t.year;
    EXPECT_EQ(s.date, c.date) << c.t.year;
  }
  auto sink = std::make_shared<SinkStream>(true);
  // The same clamping seen through the writer: its clock returns 1975, and the local header
  // carries time 0 at offset 10 and date 33 at 12.
  ZipPackageWriter zip(sink, [] { return ZipLocalTime{1975, 1, 1, 0, 0, 0}; });
  ZipEntryWriter::WriteText(zip, "a", "x", CompressionLevel::kFastest);
  EXPECT_EQ(LoadLe16(sink->bytes, 10), 0);
  EXPECT_EQ(LoadLe16(sink->bytes, 12), 33);
}

TEST(ZipPackageWriter, NameBytesDecideTheUtf8FlagAndTheirLimit) {
  auto sink = std::make_shared<SinkStream>(true);
  ZipPackageWriter zip(sink, FixedClock());
  ZipEntryWriter::WriteText(zip, "caf\xC3\xA9.xml", "x", CompressionLevel::kFastest);
  ZipEntryWriter::WriteText(zip, "plain.xml", "x", CompressionLevel::kFastest);
  // Bit 11 marks a name as UTF-8. It is set for the two-byte character in the first name and left
  // clear for the pure ASCII one.
  EXPECT_EQ(zip.Entries()[0].flags & 0x0800, 0x0800);
  EXPECT_EQ(zip.Entries()[1].flags & 0x0800, 0);
  // The 16-bit length field's limit: 65,535 bytes pass, one more is refused
  // before anything is written and the package stays usable.
  ZipEntryWriter::WriteText(zip, std::string(65535, 'n'), "x", CompressionLevel::kFastest);
  const size_t before = sink->bytes.size();
  try {
    zip.CreateEntry(std::string(65536, 'n'), CompressionLevel::kFastest);
    FAIL() << "a 65,536-byte name was accepted";
  } catch (const ArgumentError& e) {
    EXPECT_EQ(e.ParamName(), "entryName");
    EXPECT_NE(e.Message().find("65536"), std::string::npos) << e.Message();
  }
  EXPECT_EQ(sink->bytes.size(), before);
  ZipEntryWriter::WriteText(zip, "after.xml", "x", CompressionLevel::kFastest);
  zip.Finish();
  const auto names = Names(sink->bytes);
  // Two short names, the 65,535-byte one and the one added after the refusal; the refused name
  // leaves no entry behind.
  ASSERT_EQ(names.size(), 4u);
  EXPECT_EQ(names[0], "caf\xC3\xA9.xml");
  EXPECT_EQ(names[2].size(), 65535u);
  EXPECT_EQ(ExternalZipCheck(sink->bytes, false), "");
}

TEST(ZipPackageWriter, CallOrderFailures) {
  auto sink = std::make_shared<SinkStream>(true);
  ZipPackageWriter zip(sink, FixedClock());
  try {
    // A value outside the enumeration is refused before an entry is opened, which is why creating
    // "a" succeeds right after it.
    zip.CreateEntry("a", static_cast<CompressionLevel>(7));
    FAIL();
  } catch (const ArgumentOutOfRangeError& e) {
    EXPECT_EQ(e.ParamName(), "level");
    EXPECT_EQ(e.Message(), "Unknown compression level. (Parameter 'level')");
  }
  // Stays open across the next two refusals. Neither one harms it or the package: it can still be
  // disposed and the archive finished below.
  auto open = zip.CreateEntry("a", CompressionLevel::kFastest);
  try {
    zip.CreateEntry("b", CompressionLevel::kFastest);
    FAIL();
  } catch (const InvalidOperationError& e) {
    EXPECT_EQ(e.Message(), "The previous ZIP entry must be closed before another is opened.");
  }
  try {
    zip.Finish();
    FAIL();
  } catch (const InvalidOperationError& e) {
    EXPECT_EQ(e.Message(), "Every ZIP entry must be closed successfully before the archive is finished.");
  }
  // The entry is write-only and forward-only, even though the sink beneath it can seek.
  EXPECT_THROW(open->Position(), UnsupportedError);
  EXPECT_THROW(open->Seek(0, SeekOrigin::kBegin), UnsupportedError);
  EXPECT_THROW(open->Length(), UnsupportedError);
  uint8_t buf[1];
  EXPECT_THROW(open->Read(buf), UnsupportedError);
  open->Dispose();
  EXPECT_FALSE(open->CanWrite());
  EXPECT_THROW(open->Write(Text("late")), ObjectDisposedError);
  zip.Finish();
  zip.Dispose();
  zip.Dispose();
  EXPECT_EQ(Names(sink->bytes), std::vector<std::string>{"a"});
}

// The sink fails its n-th write, for every n the package makes: the failure
// reaches the caller, later entries and Finish are refused, and Dispose
// leaves a ZIP that lists exactly the entries completed before it.
TEST(ZipPackageWriter, FailedWriteLeavesAZipOfTheCompleteEntries) {
  const std::vector<std::pair<std::string, Bytes>> parts = {
      {"one.xml", Text("<one/>")}, {"two.bin", Random(300000, 1)}, {"three.xml", SheetLike(200000)}};
  for (bool seekable : {true, false}) {
    // Twelve is an upper bound, not the exact number of writes. Where the package makes fewer than
    // n writes, nothing fails and the run must produce the complete package.
    for (int n = 1; n <= 12; ++n) {
      SCOPED_TRACE(std::string(seekable ? "seekable" : "unseekable") + " n=" + std::to_string(n));
      auto sink = std::make_shared<SinkStream>(seekable);
      // The sink throws before storing anything and fails just this one write, so a later Dispose
      // can still write the directory.
      sink->fail_at = n;
      size_t completed = 0;
      bool failed = false;
      {
        ZipPackageWriter zip(sink, FixedClock());
        for (const auto& [name, bytes] : parts) {
          try {
            ZipEntryWriter::WriteBytes(zip, name, bytes, CompressionLevel::kFastest);
            ++completed;
          } catch (const IoError&) {
            failed = true;
            break;
          }
        }
        if (failed) {
          EXPECT_TRUE(zip.Failed());
          try {
            zip.CreateEntry("more", CompressionLevel::kFastest);
            FAIL();
          } catch (const InvalidOperationError& e) {
            EXPECT_EQ(e.Message(), "A ZIP entry failed, so the archive cannot take more entries.");
          }
          EXPECT_THROW(zip.Finish(), InvalidOperationError);
          // Finish has been refused, so it is Dispose that writes the directory here, for the
          // completed entries alone.
          zip.Dispose();
        } else {
          try {
            zip.Finish();
          } catch (const IoError&) {
            failed = true;  // the central directory itself was the n-th write
          }
        }
      }
      if (!failed) {
        EXPECT_EQ(ReadBack(sink->bytes), parts);
        continue;
      }
      if (completed == parts.size()) continue;  // nothing after the failed directory
      const auto back = ReadBack(sink->bytes);
      // With n = 1 the very first entry fails, completed is 0, and the result must still open as a
      // ZIP with no entries.
      ASSERT_EQ(back.size(), completed);
      for (size_t i = 0; i < completed; ++i) EXPECT_EQ(back[i], parts[i]);
    }
  }
}

TEST(ZipPackageWriter, DisposingWithAnOpenEntryDropsIt) {
  auto sink = std::make_shared<SinkStream>(true);
  std::shared_ptr<ZipEntryStream> open;
  {
    ZipPackageWriter zip(sink, FixedClock());
    ZipEntryWriter::WriteText(zip, "kept.xml", "<k/>", CompressionLevel::kFastest);
    // Kept outside the block so that the stream outlives its writer.
    open = zip.CreateEntry("dropped.xml", CompressionLevel::kFastest);
    open->Write(SheetLike(500000));
  }  // destructor: Dispose
  // The writer closes the stream as it goes away. Later calls on the stream must therefore fail or
  // do nothing, and not reach a writer that no longer exists.
  EXPECT_TRUE(open->Closed());
  EXPECT_THROW(open->Write(Text("x")), ObjectDisposedError);
  open->Dispose();
  EXPECT_EQ(Names(sink->bytes), std::vector<std::string>{"kept.xml"});
  EXPECT_EQ(ExternalZipCheck(sink->bytes), "");
}

// The reservation is 128 bytes per entry plus 256, capped at 32 MiB: 1000 entries give 128,000 +
// 256 = 128,256.
TEST(ZipPackageWriter, DirectoryReservationIsFormedIn64Bits) {
  EXPECT_EQ(ZipPackageWriter::FirstDirectoryReservation(0), 256);
  EXPECT_EQ(ZipPackageWriter::FirstDirectoryReservation(1000), 128256);
  // 128 x 16,777,216 + 256 wraps a signed 32-bit product negative.
  EXPECT_EQ(ZipPackageWriter::FirstDirectoryReservation(16777216), 32 << 20);
  EXPECT_EQ(ZipPackageWriter::FirstDirectoryReservation(int64_t{1} << 40), 32 << 20);
}

// The 16-bit entry count can hold 65,535, but 0xFFFF there means "see the ZIP64 record", so this
// is the smallest count that needs one.
TEST(ZipPackageWriter, SixtyFiveThousandFiveHundredThirtyFiveEntriesUseZip64EndRecords) {
  auto sink = std::make_shared<SinkStream>(true);
  ZipPackageWriter zip(sink, FixedClock());
  for (int i = 0; i < 65535; ++i) {
    ZipEntryWriter::WriteText(zip, std::to_string(i) + ".e", "", CompressionLevel::kNoCompression);
  }
  zip.Finish();
  const Bytes& z = sink->bytes;
  // The end record is 22 bytes when it has no comment. The 20-byte ZIP64 locator stands directly
  // before it and holds, at offset 8, the position of the ZIP64 end record, whose total entry
  // count is at 32.
  const size_t eocd = z.size() - 22;
  EXPECT_EQ(LoadLe32(z, eocd), 0x06054B50u);
  EXPECT_EQ(LoadLe16(z, eocd + 8), 0xFFFF);
  EXPECT_EQ(LoadLe16(z, eocd + 10), 0xFFFF);
  EXPECT_EQ(LoadLe32(z, eocd - 20), 0x07064B50u);
  const uint64_t record = LoadLe64(z, eocd - 20 + 8);
  EXPECT_EQ(LoadLe32(z, record), 0x06064B50u);
  EXPECT_EQ(LoadLe64(z, record + 32), 65535u);
  // The reader's entry limit is set above the 65,535 entries of this package.
  auto index = ZipIndex::Open(MemorySource(z), TabuloOptions::Default().WithMaxZipEntries(70000));
  EXPECT_EQ(index->EntryCount(), 65535);
  EXPECT_EQ(ExternalZipCheck(z, false, false), "");
}

// More than 4 GiB of data through a sink that keeps only headers: the entry
// needs ZIP64 sizes, the entry after it a ZIP64 offset, the directory a
// ZIP64 end record. Seekable: patched to version 45 with flag 8 and a
// 24-byte descriptor; unseekable: the descriptor alone.
TEST(ZipPackageWriter, EntryPast4GiBGetsZip64Fields) {
#if defined(TABULO_TESTS_EMULATED)
  GTEST_SKIP() << "8 GiB of CRC and copies take minutes under an emulator";
#endif
  // 4,296,015,872 bytes, just too many for a 32-bit size field. It is a whole number of 1 MiB
  // pieces, 4097 of them, so the loops that add piece.size() end exactly on it.
  const uint64_t kBig = (uint64_t{4} << 30) + (uint64_t{1} << 20);
  const Bytes piece = Random(1 << 20, 9);
  uint32_t crc = 0;
  // The expected CRC is chained piece by piece, so the full data never has to be in memory.
  for (uint64_t i = 0; i < kBig; i += piece.size()) crc = Crc32::Update(crc, piece);
  for (bool seekable : {true, false}) {
    SCOPED_TRACE(seekable ? "seekable" : "unseekable");
    auto sparse = std::make_shared<SparseSink>();
    std::shared_ptr<Stream> out = sparse;
    if (!seekable) {
      // The same sink behind a view that refuses to seek.
      struct NoSeek final : Stream {
        explicit NoSeek(std::shared_ptr<SparseSink> s) : s_(std::move(s)) {}
        bool CanRead() const override { return false; }
        // This answer makes the writer fall back on descriptors. Only Write is passed on, and the
        // bytes still land in the sparse sink for inspection.
        bool CanSeek() const override { return false; }
        bool CanWrite() const override { return true; }
        size_t Read(std::span<uint8_t>) override { return 0; }
        void Write(std::span<const uint8_t> b) override { s_->Write(b); }
        std::shared_ptr<SparseSink> s_;
      };
      out = std::make_shared<NoSeek>(sparse);
    }
    ZipPackageWriter zip(out, FixedClock());
    // Stored, so that the compressed size equals kBig and the offset of the descriptor can be
    // computed.
    auto e = zip.CreateEntry("huge.bin", CompressionLevel::kNoCompression);
    for (uint64_t i = 0; i < kBig; i += piece.size()) e->Write(piece);
    e->Dispose();
    ZipEntryWriter::WriteText(zip, "after.txt", "after", CompressionLevel::kFastest);
    zip.Finish();

    const Bytes head = sparse->Get(0, 38);
    // The unseekable header has already left with version 20 when the size passes the limit; the
    // seekable one can be raised to 45 afterwards.
    EXPECT_EQ(LoadLe16(head, 4), seekable ? 45 : 20);
    EXPECT_EQ(LoadLe16(head, 6) & 8, 8);
    EXPECT_EQ(LoadLe32(head, 14), 0u);
    // Eight-byte sizes make this descriptor 24 bytes: signature, CRC, then compressed size at 8
    // and uncompressed size at 16.
    const Bytes desc = sparse->Get(static_cast<int64_t>(30 + 8 + kBig), 24);
    EXPECT_EQ(LoadLe32(desc, 0), 0x08074B50u);
    EXPECT_EQ(LoadLe32(desc, 4), crc);
    EXPECT_EQ(LoadLe64(desc, 8), kBig);
    EXPECT_EQ(LoadLe64(desc, 16), kBig);
    const auto& huge = zip.Entries()[0];
    const auto& after = zip.Entries()[1];
    EXPECT_EQ(after.local_header_offset, 30 + 8 + kBig + 24);

    auto index = ZipIndex::Open(std::make_shared<SparseSink::Source>(*sparse), TabuloOptions::Default());
    ASSERT_EQ(index->EntryCount(), 2);
    const auto& h = index->Entries()[0];
    EXPECT_EQ(static_cast<uint64_t>(h.UncompressedSize), kBig);
    EXPECT_EQ(static_cast<uint64_t>(h.CompressedSize), kBig);
    EXPECT_EQ(h.Crc32, crc);
    EXPECT_EQ(h.Flags, huge.flags);
    EXPECT_EQ(static_cast<uint64_t>(index->Entries()[1].LocalHeaderOffset), after.local_header_offset);
    // The small entry alone is read in full. The sink drops the middle of large writes, so the
    // huge entry is checked through its directory fields instead.
    auto small = index->ReadEntry(index->Entries()[1], nullptr, "", 0);
    EXPECT_EQ(Bytes(small.Bytes().begin(), small.Bytes().end()), Text("after"));
    // The central header of the huge entry: saturated sizes, a 20-byte
    // ZIP64 extra field (the offset 0 fits); of the one after it: a 12-byte
    // field for the offset alone.
    const uint64_t cd_end = static_cast<uint64_t>(sparse->Length()) - 22 - 20 - 56;
    // Each central header is 46 fixed bytes, the name and the extra field: 46 + 8 + 20 = 74 for
    // "huge.bin" and 46 + 9 + 12 = 67 for "after.txt". An extra field is a 4-byte heading plus 8
    // bytes per value, so two sizes take 20 and one offset takes 12.
    const uint64_t cd_size = 46 + 8 + 20 + 46 + 9 + 12;
    const Bytes cd = sparse->Get(static_cast<int64_t>(cd_end - cd_size), cd_size);
    EXPECT_EQ(LoadLe32(cd, 20), 0xFFFFFFFFu);
    EXPECT_EQ(LoadLe16(cd, 30), 20);
    // The directory is written last, so it states version 45 for both kinds of sink, even where
    // the local header still says 20.
    EXPECT_EQ(LoadLe16(cd, 6), 45);
    EXPECT_EQ(LoadLe16(cd, 46 + 8 + 20 + 30), 12);
    // Offset 42 of the second header is its local header offset, saturated because the real one
    // lies past 4 GiB and is kept in the extra field.
    EXPECT_EQ(LoadLe32(cd, 46 + 8 + 20 + 42), 0xFFFFFFFFu);
  }
}

}  // namespace
}  // namespace tabulo
