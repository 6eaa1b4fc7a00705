/*
 * Exercises the compound file writer from three sides: exact bytes and layout tables, read-back
 * through CfbContainer and, where installed, olefile, and refusals. Filled builds a stream spec
 * whose body is a pattern fixed by size and seed; Expected rebuilds that pattern, so a test has to
 * remember only those two values. Bytes run from the specs through W::Write into a memory stream,
 * then go to offset checks or through Reopen and ReadStream. W::Layout::Create is also checked
 * directly, because its tables show the sector numbering without a file. The tests share no state
 * and can run in any order.
 */
#include "core/cfb/cfb_writer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <random>
#include <string>
#include <vector>

#include "core/cfb/cfb_container.h"
#include "core/io/endian.h"
#include "core/io/errors.h"
#include "core/reader/options.h"
#include "tests/core/cfb/test_support.h"

namespace tabulo {
namespace {

using W = OleCompoundWriter;

uint32_t U32(const std::vector<uint8_t>& b, size_t pos) { return LoadLe32(b, pos); }

CfbStreamSpec Filled(std::string name, int64_t size, uint8_t seed) {
  CfbStreamSpec spec;
  spec.Name = std::move(name);
  spec.Size = size;
  // The lambda copies size and seed, so the spec can outlive this call and its body gives the same
  // bytes if it is run again.
  spec.WriteBody = [size, seed](Stream& out) {
    std::vector<uint8_t> bytes(static_cast<size_t>(size));
    // The cast keeps the low eight bits, so the values wrap: seed 1 gives 1, 8, 15 and so on.
    // Expected must keep the same formula, or the read-back comparisons fail.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(seed + i * 7);
    // Odd pieces, so that the writer sees more than one write per body.
    size_t pos = 0;
    size_t piece = 1;
    while (pos < bytes.size()) {
      size_t n = std::min(piece, bytes.size() - pos);
      out.Write({bytes.data() + pos, n});
      pos += n;
      // Pieces grow as 1, 4, 13, 40, 121, so writes start at offsets 0, 1, 5, 18 and 58 and cross
      // 64-byte and 512-byte edges midway. The last piece is cut to what remains, and a size of 0
      // writes nothing.
      piece = piece * 3 + 1;
    }
  };
  return spec;
}

// Recomputes the pattern instead of recording what Filled wrote, so a byte damaged on its way
// through the writer cannot reach the expected value.
std::vector<uint8_t> Expected(int64_t size, uint8_t seed) {
  std::vector<uint8_t> bytes(static_cast<size_t>(size));
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(seed + i * 7);
  return bytes;
}

// Starts from an empty stream, so an offset in the container is also an index into the result.
std::vector<uint8_t> WriteAll(const std::vector<CfbStreamSpec>& specs) {
  MemoryStream out;
  W::Write(out, specs);
  return out.TakeBytes();
}

// The stream is passed as a shared pointer because the local one ends with this call, while the
// container is still to be read.
std::unique_ptr<CfbContainer> Reopen(const std::vector<uint8_t>& bytes) {
  auto stream = std::make_shared<MemoryStream>(bytes);
  return CfbContainer::Open(stream, true, TabuloOptions::Default());
}

// The file is the header, the FAT in sector 0, the directory in sector 1 and the stream in sectors
// 2 to 9. That makes 11 blocks of 512 bytes, or 5632.
TEST(CfbWriterTest, OneRegularWorkbookStreamIsByteExact) {
  std::vector<uint8_t> file = WriteAll({Filled("Workbook", 4096, 1)});
  ASSERT_EQ(file.size(), 5632u);
  static constexpr uint8_t kSignature[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
  EXPECT_EQ(std::memcmp(file.data(), kSignature, 8), 0);
  EXPECT_EQ(LoadLe16(file, 24), 0x003E);
  EXPECT_EQ(LoadLe16(file, 26), 3);
  EXPECT_EQ(LoadLe16(file, 28), 0xFFFE);
  // Sector sizes are stored as shifts: 1 << 9 is the 512-byte sector and 1 << 6 the 64-byte mini
  // sector.
  EXPECT_EQ(LoadLe16(file, 30), 9);
  EXPECT_EQ(LoadLe16(file, 32), 6);
  EXPECT_EQ(U32(file, 40), 0u);
  EXPECT_EQ(U32(file, 44), 1u);  // FAT sectors
  EXPECT_EQ(U32(file, 48), 1u);  // first directory sector
  EXPECT_EQ(U32(file, 56), 4096u);
  EXPECT_EQ(U32(file, 60), W::kEndOfChain);  // no MiniFAT
  EXPECT_EQ(U32(file, 64), 0u);
  EXPECT_EQ(U32(file, 68), W::kEndOfChain);  // no DIFAT
  EXPECT_EQ(U32(file, 72), 0u);
  EXPECT_EQ(U32(file, 76), 0u);
  // The header holds 109 FAT sector numbers, from offset 76 to its end. Slot 0 names sector 0, so
  // the other 108 must be marked free.
  for (size_t i = 1; i < 109; ++i) EXPECT_EQ(U32(file, 76 + 4 * i), W::kFreeSect) << i;
  // FAT in sector 0 (file offset 512).
  const size_t fat = 512;
  EXPECT_EQ(U32(file, fat + 0), W::kFatSect);
  EXPECT_EQ(U32(file, fat + 4), W::kEndOfChain);  // directory
  // FAT entries are four bytes each, indexed by sector number. The stream's entries each name the
  // following sector, and entry 9, at byte 36, ends the chain.
  for (uint32_t s = 2; s < 9; ++s) EXPECT_EQ(U32(file, fat + 4 * s), s + 1) << s;
  EXPECT_EQ(U32(file, fat + 36), W::kEndOfChain);
  for (size_t s = 10; s < 128; ++s) EXPECT_EQ(U32(file, fat + 4 * s), W::kFreeSect) << s;
  // Directory in sector 1 (offset 1024): root, then the stream.
  const size_t root = 1024;
  EXPECT_EQ(LoadLe16(file, root + 0), 'R');
  // The name length is in bytes of UTF-16 and includes the terminator: "Root Entry" gives (10 + 1)
  // * 2 = 22, and "Workbook" below gives (8 + 1) * 2 = 18.
  EXPECT_EQ(LoadLe16(file, root + 64), 22);
  EXPECT_EQ(file[root + 66], 5);
  EXPECT_EQ(file[root + 67], 1);
  EXPECT_EQ(U32(file, root + 68), W::kNoStream);
  EXPECT_EQ(U32(file, root + 72), W::kNoStream);
  EXPECT_EQ(U32(file, root + 76), 1u);
  // The root's start sector and size describe the mini stream. There is none here, because a
  // stream of 4096 bytes is already at the cutoff.
  EXPECT_EQ(U32(file, root + 116), W::kEndOfChain);
  EXPECT_EQ(LoadLe64(file, root + 120), 0u);
  const size_t entry = root + 128;
  EXPECT_EQ(LoadLe16(file, entry + 64), 18);
  EXPECT_EQ(file[entry + 66], 2);
  EXPECT_EQ(U32(file, entry + 72), W::kNoStream);
  EXPECT_EQ(U32(file, entry + 76), W::kNoStream);
  EXPECT_EQ(U32(file, entry + 116), 2u);
  EXPECT_EQ(LoadLe64(file, entry + 120), 4096u);
  // The two unused entries hold only their NOSTREAM links.
  for (size_t e = 2; e < 4; ++e) {
    const size_t base = root + 128 * e;
    for (size_t i = 0; i < 128; ++i) {
      // Bytes 68 to 79 are the left, right and child links, four bytes each.
      bool link = i >= 68 && i < 80;
      EXPECT_EQ(file[base + i], link ? 0xFF : 0x00) << e << ":" << i;
    }
  }
  // Sector 2 starts at (2 + 1) * 512 = 1536. The body fills its eight sectors exactly, so it runs
  // to the end of the file without padding.
  EXPECT_EQ(std::vector<uint8_t>(file.begin() + 1536, file.end()), Expected(4096, 1));
  EXPECT_EQ(Reopen(file)->ReadStream("Workbook", 0), Expected(4096, 1));
}

// One byte decides where a stream lives. At 4095 bytes it takes 64 mini sectors of 64 bytes with
// one byte of padding, chained from 0 to 63; at 4096 it uses regular sectors and no MiniFAT is
// made.
TEST(CfbWriterTest, MiniStreamCutoff) {
  W::Layout mini = W::Layout::Create(std::vector<CfbStreamSpec>{Filled("a", 4095, 0)});
  ASSERT_EQ(mini.MiniStreams.size(), 1u);
  EXPECT_EQ(mini.MiniTails[0], 1);
  EXPECT_EQ(mini.MiniFat.size(), 512u);
  EXPECT_EQ(LoadLe32(mini.MiniFat, 63 * 4), W::kEndOfChain);
  EXPECT_EQ(LoadLe32(mini.MiniFat, 62 * 4), 63u);
  EXPECT_EQ(LoadLe32(mini.MiniFat, 64 * 4), W::kFreeSect);
  // 64 mini sectors make 4096 bytes, a whole number of 512-byte sectors, so the mini stream itself
  // needs no padding.
  EXPECT_EQ(mini.MiniStreamTail, 0);
  W::Layout regular = W::Layout::Create(std::vector<CfbStreamSpec>{Filled("a", 4096, 0)});
  EXPECT_EQ(regular.RegularStreams.size(), 1u);
  EXPECT_TRUE(regular.MiniFat.empty());
}

// Given a size and a callback, Write names the stream "Workbook" and zero-fills it to 4096 bytes
// or, above that, to the next multiple of 512. So 100 becomes 4096 and 4097 becomes 4608, while
// the callback still writes only the size it was given.
TEST(CfbWriterTest, SingleStreamFormPadsTheWorkbook) {
  struct Case {
    int64_t size;
    int64_t declared;
  };
  for (Case c : {Case{100, 4096}, Case{5000, 5120}, Case{0, 4096}, Case{4096, 4096}, Case{4097, 4608}}) {
    SCOPED_TRACE(c.size);
    MemoryStream out;
    W::Write(out, c.size, [&](Stream& s) {
      std::vector<uint8_t> body = Expected(c.size, 9);
      s.Write(body);
    });
    std::vector<uint8_t> file = out.TakeBytes();
    std::vector<uint8_t> stream = Reopen(file)->ReadStream("Workbook", 0);
    ASSERT_EQ(static_cast<int64_t>(stream.size()), c.declared);
    std::vector<uint8_t> expected = Expected(c.size, 9);
    expected.resize(static_cast<size_t>(c.declared), 0);
    EXPECT_EQ(stream, expected);
    // The 1536 bytes are the header, one FAT sector and one directory sector. The padded size is
    // never below the cutoff, so no MiniFAT sector is added.
    EXPECT_EQ(static_cast<int64_t>(file.size()), 1536 + c.declared);
  }
}

// Siblings form a one-way chain: the root's child link at offset 76 names the first entry, and the
// link at offset 72 of each entry names the next. Entries themselves stay in input order, entry n
// at n * 128, so sorting changes only the links. "EncryptionInfo" has 14 letters and precedes
// "EncryptedPackage" with 16.
TEST(CfbWriterTest, SiblingChainSortsByLengthThenFoldedName) {
  W::Layout two = W::Layout::Create(
      std::vector<CfbStreamSpec>{Filled("EncryptionInfo", 200, 0), Filled("EncryptedPackage", 5000, 0)});
  EXPECT_EQ(LoadLe32(two.Directory, 76), 1u);             // root child
  EXPECT_EQ(LoadLe32(two.Directory, 128 + 72), 2u);       // entry 1 -> 2
  EXPECT_EQ(LoadLe32(two.Directory, 256 + 72), W::kNoStream);

  // Case-only differences keep input order; shorter names come first.
  W::Layout names = W::Layout::Create(std::vector<CfbStreamSpec>{
      Filled("bb", 10, 0), Filled("BB", 10, 0), Filled("a", 10, 0), Filled("Ab", 10, 0)});
  // Order: "a"(3), "Ab"(4), "bb"(1), "BB"(2).
  EXPECT_EQ(LoadLe32(names.Directory, 76), 3u);
  EXPECT_EQ(LoadLe32(names.Directory, 3 * 128 + 72), 4u);
  EXPECT_EQ(LoadLe32(names.Directory, 4 * 128 + 72), 1u);
  // "bb" and "BB" are equal once folded, so the earlier input comes first. A compare of the raw
  // letters would put "BB" first.
  EXPECT_EQ(LoadLe32(names.Directory, 1 * 128 + 72), 2u);
  EXPECT_EQ(LoadLe32(names.Directory, 2 * 128 + 72), W::kNoStream);
}

TEST(CfbWriterTest, DifatPastOneHundredNineFatSectors) {
  // 109 FAT sectors map 13,952 sectors; a stream of 13,900 sectors plus the
  // metadata needs 110, and so one DIFAT sector.
  const int64_t size = int64_t{13'900} * 512;
  // With 109 FAT sectors, the stream and one directory sector, the total is 14,010 sectors, too
  // many for 13,952 entries. With 110 FAT sectors and one DIFAT sector it is 14,012, which fits in
  // 110 * 128 = 14,080.
  W::Layout layout = W::Layout::Create(std::vector<CfbStreamSpec>{Filled("Big", size, 3)});
  ASSERT_EQ(layout.Fat.size(), 110u * 512);
  ASSERT_EQ(layout.Difat.size(), 512u);
  EXPECT_EQ(LoadLe32(layout.Header, 44), 110u);
  EXPECT_EQ(LoadLe32(layout.Header, 68), 110u);  // DIFAT sector follows the FAT
  EXPECT_EQ(LoadLe32(layout.Header, 72), 1u);
  // Slot 108 is the last in the header and names FAT sector 108. FAT sector 109 has no slot left
  // there and becomes the first entry of the DIFAT sector.
  EXPECT_EQ(LoadLe32(layout.Header, 76 + 4 * 108), 108u);
  EXPECT_EQ(LoadLe32(layout.Difat, 0), 109u);
  EXPECT_EQ(LoadLe32(layout.Difat, 4), W::kFreeSect);
  // The last four bytes of a DIFAT sector link to the next one, which leaves 127 entries for FAT
  // sector numbers.
  EXPECT_EQ(LoadLe32(layout.Difat, 508), W::kEndOfChain);
  EXPECT_EQ(LoadLe32(layout.Fat, 110 * 4), W::kDifSect);

  MemoryStream out;
  W::Write(out, std::vector<CfbStreamSpec>{Filled("Big", size, 3)});
  std::vector<uint8_t> file = out.TakeBytes();
  EXPECT_EQ(static_cast<int64_t>(file.size()), layout.FileLength());
  EXPECT_EQ(Reopen(file)->ReadStream("Big", 0), Expected(size, 3));
}

// Bad arguments must be reported before the first byte goes out, so each case checks the error and
// then that the output is still empty. The huge specs carry no body, since the failure has to come
// before one is called.
TEST(CfbWriterTest, RefusalsWriteNothing) {
  struct Case {
    const char* name;
    std::vector<CfbStreamSpec> specs;
    FailureKind kind;
    std::string message;
  };
  std::string name31(31, 'x');
  std::string name32(32, 'x');
  // An emoji is two UTF-16 units: 30 letters and one emoji make 32.
  std::string emoji = std::string(30, 'y') + "\xF0\x9F\x98\x80";
  // The single huge stream needs 2^31 sectors, one more than INT32_MAX. The pair needs 2 *
  // INT32_MAX = 0xFFFFFFFE, which is past 0xFFFFFFFA although each half passes alone.
  std::vector<Case> cases = {
      {"empty", {}, FailureKind::kArgument, "A CFB container needs at least one stream. (Parameter 'streams')"},
      {"zero size", {Filled("a", 1, 0), Filled("Zero", 0, 0)}, FailureKind::kArgument,
       "Stream 'Zero' must have a positive size. (Parameter 'streams')"},
      {"32 units", {Filled(name32, 10, 0)}, FailureKind::kArgument,
       "CFB stream name '" + name32 + "' exceeds 31 characters. (Parameter 'name')"},
      {"emoji makes 32 units", {Filled(emoji, 10, 0)}, FailureKind::kArgument,
       "CFB stream name '" + emoji + "' exceeds 31 characters. (Parameter 'name')"},
      {"one stream past 2^31 sectors", {CfbStreamSpec{"Huge", (int64_t{1} << 31) * 512, {}}},
       FailureKind::kArgumentOutOfRange,
       "The CFB container would need more sectors than [MS-CFB] can address. (Parameter 'n')"},
      // Each fits 32 bits alone; together they pass the last sector number.
      {"sum past 0xFFFFFFFA",
       {CfbStreamSpec{"A", int64_t{INT32_MAX} * 512, {}}, CfbStreamSpec{"B", int64_t{INT32_MAX} * 512, {}}},
       FailureKind::kArgumentOutOfRange,
       "The CFB container would need more sectors than [MS-CFB] can address. (Parameter 'n')"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryStream out;
    try {
      W::Write(out, c.specs);
      // This records a failure without throwing, so the handler below is not entered and the
      // length check still runs.
      ADD_FAILURE() << "no failure";
    } catch (const TabuloError& e) {
      EXPECT_EQ(e.Kind(), c.kind);
      EXPECT_EQ(e.Message(), c.message);
    }
    EXPECT_EQ(out.Length(), 0);
  }
  // The longest allowed name must pass, which fixes the limit between 31 and 32 units.
  EXPECT_NO_THROW(W::Layout::Create(std::vector<CfbStreamSpec>{Filled(name31, 10, 0)}));

  // These are the nearest values outside the range at each end; 0 is accepted, as the padding test
  // shows.
  for (int64_t size : {int64_t{-1}, W::kMaxSingleStreamSize + 1}) {
    MemoryStream out;
    EXPECT_THROW(W::Write(out, size, [](Stream&) {}), ArgumentOutOfRangeError);
    EXPECT_EQ(out.Length(), 0);
  }
}

// Covers a body that is one byte short, one byte long and empty. 5000 bytes go to regular sectors
// and 100 to the mini stream, so both paths have to count.
TEST(CfbWriterTest, BodyThatMissesItsSizeFails) {
  auto writer = [](int64_t declared, size_t actual) {
    CfbStreamSpec spec;
    spec.Name = "Workbook";
    spec.Size = declared;
    spec.WriteBody = [actual](Stream& out) {
      std::vector<uint8_t> bytes(actual, 1);
      out.Write(bytes);
    };
    return spec;
  };
  struct Case {
    int64_t declared;
    size_t actual;
    std::string message;
  };
  for (const Case& c : {Case{5000, 4999, "The body of CFB stream 'Workbook' wrote 4999 bytes; its spec declares 5000."},
                        Case{5000, 5001, "The body of CFB stream 'Workbook' wrote 5001 bytes; its spec declares 5000."},
                        Case{100, 0, "The body of CFB stream 'Workbook' wrote 0 bytes; its spec declares 100."}}) {
    SCOPED_TRACE(c.actual);
    MemoryStream out;
    try {
      W::Write(out, std::vector<CfbStreamSpec>{writer(c.declared, c.actual)});
      ADD_FAILURE() << "no failure";
    } catch (const InvalidOperationError& e) {
      EXPECT_EQ(e.Message(), c.message);
    }
  }
  MemoryStream out;
  // Padding does not excuse a short body: 99 bytes against a size of 100 fail, even though this
  // form fills the stream up to 4096.
  EXPECT_THROW(W::Write(out, 100, [](Stream& s) { s.Write(std::vector<uint8_t>(99, 0)); }), InvalidOperationError);
}

// A stream that is not memory: it keeps what it is given, write by write.
class PlainSink final : public Stream {
 public:
  // With seeking and reading refused, the writer can only append here, so the sink shows the plain
  // order of writes.
  bool CanRead() const override { return false; }
  bool CanSeek() const override { return false; }
  bool CanWrite() const override { return true; }
  size_t Read(std::span<uint8_t>) override { return 0; }
  void Write(std::span<const uint8_t> src) override { bytes.insert(bytes.end(), src.begin(), src.end()); }
  std::vector<uint8_t> bytes;
};

// A memory destination is sized for the whole container up front; it must
// still end holding exactly what a write-by-write sink receives, after bytes
// already in it, and be cut back to them when a body fails.
TEST(CfbWriterTest, AMemoryDestinationHoldsWhatWasWritten) {
  auto short_body = [](int64_t declared, size_t actual) {
    CfbStreamSpec spec{"Workbook", declared, {}};
    spec.WriteBody = [actual](Stream& out) { out.Write(std::vector<uint8_t>(actual, 1)); };
    return spec;
  };
  // The prefix moves the container away from offset 0, so sizing or cutting the memory stream from
  // its start instead of its current position would show up as a difference.
  const std::vector<uint8_t> prefix = {9, 8, 7};
  struct Case {
    std::vector<CfbStreamSpec> specs;
    bool fails;
  };
  const Case cases[] = {{{Filled("Workbook", 5000, 1), Filled("Small", 100, 2)}, false},
                        {{short_body(5000, 4999)}, true},
                        {{short_body(5000, 5001)}, true},
                        {{short_body(100, 0)}, true}};
  for (size_t k = 0; k < std::size(cases); ++k) {
    SCOPED_TRACE(k);
    const Case& c = cases[k];
    PlainSink plain;
    plain.bytes = prefix;
    MemoryStream memory;
    memory.Write(prefix);
    for (Stream* out : {static_cast<Stream*>(&plain), static_cast<Stream*>(&memory)}) {
      if (c.fails) {
        EXPECT_THROW(W::Write(*out, c.specs), InvalidOperationError);
      } else {
        W::Write(*out, c.specs);
      }
    }
    // The position must sit at the end, so no room reserved in advance is left over behind the
    // written bytes.
    EXPECT_EQ(memory.Position(), memory.Length());
    const auto got = memory.TakeBytes();
    EXPECT_EQ(got, plain.bytes);
    // Without this, a failing case would also pass if both destinations held nothing but the
    // prefix.
    EXPECT_GT(got.size(), prefix.size());
  }
}

TEST(CfbWriterTest, RandomStreamSetsReadBack) {
  // The seed is fixed and this engine's sequence is set by the standard, so a failing round can be
  // repeated by its number.
  std::mt19937 rng(20261216);
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    int count = 1 + static_cast<int>(rng() % 9);
    std::vector<CfbStreamSpec> specs;
    std::vector<int64_t> sizes;
    for (int i = 0; i < count; ++i) {
      // Mostly around the cutoff and sector edges.
      static constexpr int64_t kSizes[] = {1, 63, 64, 65, 511, 512, 513, 4095, 4096, 4097, 9000, 70000};
      int64_t size = kSizes[rng() % std::size(kSizes)];
      if (rng() % 3 == 0) size = 1 + static_cast<int64_t>(rng() % 20000);
      // The index keeps names distinct, and zero to four extra letters vary their length, so the
      // sibling order often differs from the input order.
      std::string name = "s";
      name.append(std::to_string(i));
      name.append(rng() % 5, 'q');
      specs.push_back(Filled(name, size, static_cast<uint8_t>(i)));
      sizes.push_back(size);
    }
    MemoryStream out;
    W::Write(out, specs);
    std::vector<uint8_t> file = out.TakeBytes();
    EXPECT_EQ(static_cast<int64_t>(file.size()), W::Layout::Create(specs).FileLength());
    auto container = Reopen(file);
    for (int i = 0; i < count; ++i) {
      EXPECT_EQ(container->ReadStream(specs[static_cast<size_t>(i)].Name, 0),
                Expected(sizes[static_cast<size_t>(i)], static_cast<uint8_t>(i)));
    }
  }
}

// olefile, an independent reader, sees the same streams. Skipped where
// Python or olefile is absent.
TEST(CfbWriterTest, OlefileReadsWhatWeWrite) {
  if (std::system("/usr/bin/python3 -c 'import olefile' >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "python3-olefile is not installed";
  }
  // The process id keeps test runs that happen at the same time out of each other's directory.
  std::filesystem::path dir = std::filesystem::temp_directory_path() / ("tabulo-cfb-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::map<std::string, std::string> expected;  // "path name" -> "size sha"
  std::string args;
  const std::vector<std::vector<std::pair<std::string, int64_t>>> sets = {
      {{"Workbook", 4096}},
      {{"EncryptionInfo", 224}, {"EncryptedPackage", 9000}},
      {{"a", 1}, {"bb", 4095}, {"ccc", 4096}, {"dddd", 70000}, {"e", 64}},
      {{"Big", int64_t{13'900} * 512}},
  };
  for (size_t k = 0; k < sets.size(); ++k) {
    std::vector<CfbStreamSpec> specs;
    for (size_t i = 0; i < sets[k].size(); ++i) {
      specs.push_back(Filled(sets[k][i].first, sets[k][i].second, static_cast<uint8_t>(i + k)));
      std::vector<uint8_t> body = Expected(sets[k][i].second, static_cast<uint8_t>(i + k));
      expected[(dir / ("c" + std::to_string(k))).string() + " " + sets[k][i].first] =
          std::to_string(body.size()) + " " + testing::Sha256Hex(body);
    }
    std::vector<uint8_t> file = WriteAll(specs);
    std::string path = (dir / ("c" + std::to_string(k))).string();
    // The temporary stream closes at the end of this statement, so the file is complete before
    // Python opens it.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(file.data()),
                                                static_cast<std::streamsize>(file.size()));
    args += " " + path;
  }
  std::string out_path = (dir / "out.txt").string();
  std::string command = "/usr/bin/python3 " TABULO_TEST_DATA_DIR "/../core/cfb/olefile_check.py" + args + " > " + out_path;
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  std::ifstream in(out_path);
  std::map<std::string, std::string> seen;
  // Fields are split at white space, so neither the paths nor the stream names may contain any.
  std::string path, name, size, sha;
  while (in >> path >> name >> size >> sha) seen[path + " " + name] = size + " " + sha;
  // Comparing whole maps also catches a stream that olefile misses or one it reports in addition.
  EXPECT_EQ(seen, expected);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tabulo
