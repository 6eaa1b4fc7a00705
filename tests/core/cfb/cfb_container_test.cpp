/*
 * Exercises CfbContainer over byte vectors held in memory. Most tests have BuildCfb assemble a
 * small valid compound file, patch chosen header, directory, FAT or mini FAT fields in its bytes,
 * open the result and compare either the data read or the exact failure message. Streams are
 * usually read in two ways, whole through ReadStream and in pieces through the view from
 * OpenStream, because both must agree on data and mostly on errors. Other tests use sample files
 * with golden hashes. TestSource sits below the container to force short reads and to count reads
 * and disposals.
 */
#include "core/cfb/cfb_container.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <numeric>

#include "core/io/endian.h"
#include "core/io/errors.h"
#include "core/reader/options.h"
#include "tests/core/cfb/test_support.h"

namespace tabulo {
namespace {

using testing::Json;
using testing::ReadFileBytes;
using testing::ReadJsonFile;
using testing::Sha256Hex;

const std::string kDataDir = std::string(TABULO_TEST_DATA_DIR) + "/cfb/";

// A source over bytes that may answer in short reads and counts its reads.
class TestSource final : public ByteSource {
 public:
  // With the default max_read a read is limited only by the buffer and the data left. A small
  // value such as 5 or 7 makes callers loop to fill their buffers.
  explicit TestSource(std::vector<uint8_t> bytes, size_t max_read = SIZE_MAX)
      : bytes_(std::move(bytes)), max_read_(max_read) {}
  int64_t Length() const override { return static_cast<int64_t>(bytes_.size()); }
  size_t ReadAt(int64_t offset, std::span<uint8_t> dest) override {
    if (offset < 0) throw ArgumentOutOfRangeError("offset");
    // Counted before the end-of-data check, so a read past the end counts too. The view tests
    // compare this number to prove that consecutive sectors are fetched together.
    ++reads;
    if (static_cast<uint64_t>(offset) >= bytes_.size()) return 0;
    // The smallest of three limits wins: with 100 bytes left, a 4096-byte buffer and max_read 7,
    // the answer is 7 bytes and the caller has to ask again.
    size_t n = std::min({dest.size(), bytes_.size() - static_cast<size_t>(offset), max_read_});
    std::memcpy(dest.data(), bytes_.data() + offset, n);
    return n;
  }
  // Counts instead of refusing a second call, so a test can tell one disposal from two.
  void Dispose() override { ++disposals; }
  int reads = 0;
  int disposals = 0;

 private:
  std::vector<uint8_t> bytes_;
  size_t max_read_;
};

// The container gets its own copy of the bytes and owns the source (the `true` argument). A test
// may therefore go on patching its vector after opening without changing what this container sees.
std::unique_ptr<CfbContainer> OpenBytes(std::vector<uint8_t> bytes, size_t max_read = SIZE_MAX) {
  return CfbContainer::Open(std::make_shared<TestSource>(std::move(bytes), max_read), true,
                            TabuloOptions::Default());
}

// Reads until a read returns 0, so short reads in between are fine. The chunk must be at least 1:
// an empty buffer would yield 0 at once and look like an empty stream.
std::vector<uint8_t> ReadAll(Stream& s, size_t chunk) {
  std::vector<uint8_t> out;
  std::vector<uint8_t> buf(chunk);
  for (;;) {
    size_t n = s.Read(buf);
    if (n == 0) break;
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
  }
  return out;
}

// Passes only if fn throws InvalidDataError with exactly this message. Any other exception type
// leaves this function and fails the test through the framework, so the error type is checked as
// well as the text.
template <typename Fn>
void ExpectInvalidData(Fn&& fn, const std::string& message) {
  try {
    fn();
    ADD_FAILURE() << "expected failure: " << message;
  } catch (const InvalidDataError& e) {
    EXPECT_EQ(e.Message(), message);
  }
}

// Builds a small compound file: sector 0 is the FAT, then the directory, the
// mini FAT, the mini stream and the regular streams, each chain contiguous.
struct BuiltCfb {
  std::vector<uint8_t> bytes;
  int32_t ss = 512;
  // Keyed by stream name and filled only for streams of 4096 bytes or more; the values are sector
  // numbers in reading order. Tests use them to pick which FAT entry to damage.
  std::map<std::string, std::vector<int32_t>> chains;  // regular streams
  // Same idea for streams of 1 to 4095 bytes, but the numbers count 64-byte mini sectors within
  // the mini stream, not sectors of the file.
  std::map<std::string, std::vector<int32_t>> mini_chains;
  // Stays -1 when no stream needs the mini stream. SetMiniFat must not be called then, since it
  // computes its offset from this number.
  int32_t mini_fat_sector = -1;

  // The header takes up one sector's length, so sector s starts at byte (s + 1) * ss. The FAT is
  // sector 0 and begins at ss; with 512-byte sectors, entry 3 lies at byte 524.
  void SetFat(int32_t index, int32_t value) {
    StoreLe<int32_t>(bytes.data() + ss + 4 * index, value);
  }
  // Valid for the first mini FAT sector only, which is the one the header declares.
  void SetMiniFat(int32_t index, int32_t value) {
    StoreLe<int32_t>(bytes.data() + (mini_fat_sector + 1) * ss + 4 * index, value);
  }
  // Directory entry i's field at `field`.
  uint8_t* DirField(int i, int field) { return bytes.data() + 2 * ss + 128 * i + field; }
};

struct StreamSpec {
  std::string name;
  std::vector<uint8_t> data;
  // 2 is a stream, and the default. Other types, such as the storage (1) used by the lookup test,
  // get a directory entry but no sectors.
  uint8_t type = 2;
};

// Works in two passes. Small streams are first packed into one mini stream, then sectors are
// handed out in file order while the FAT is filled in. The directory's sectors are reserved early
// but written late, because its entries need start sectors that are known only after everything
// else is placed. The FAT likewise is copied into sector 0 at the end. Names must be ASCII and
// short enough for the 64-byte name field, terminator included.
BuiltCfb BuildCfb(int shift, const std::vector<StreamSpec>& streams) {
  BuiltCfb b;
  b.ss = 1 << shift;
  const int32_t ss = b.ss;
  // FAT entries are 4 bytes, so one FAT sector describes ss / 4 sectors: 128 for 512-byte sectors,
  // 1024 for 4096-byte ones. The builder writes a single FAT sector, which caps the whole file at
  // that many sectors.
  const int32_t per = ss / 4;
  std::vector<int32_t> fat(static_cast<size_t>(per), -1);
  std::vector<std::vector<uint8_t>> sectors;
  // Appends data as consecutive zero-padded sectors and links them in the FAT, ending with -2. A
  // nonzero marker is written to each entry instead of a link, as needed for the FAT's own sector.
  auto alloc = [&](const std::vector<uint8_t>& data, int32_t marker) {
    std::vector<int32_t> chain;
    // At least one sector is allocated even for empty data, which is how the call with {} reserves
    // sector 0. Otherwise the count rounds up: 5000 bytes in 512-byte sectors take 10.
    size_t count = std::max<size_t>(1, (data.size() + ss - 1) / ss);
    for (size_t i = 0; i < count; ++i) {
      int32_t s = static_cast<int32_t>(sectors.size());
      std::vector<uint8_t> sec(static_cast<size_t>(ss), 0);
      size_t from = i * ss;
      if (from < data.size()) {
        std::memcpy(sec.data(), data.data() + from, std::min<size_t>(ss, data.size() - from));
      }
      sectors.push_back(sec);
      chain.push_back(s);
    }
    for (size_t i = 0; i < chain.size(); ++i) {
      fat[chain[i]] = marker != 0 ? marker : (i + 1 < chain.size() ? chain[i + 1] : -2);
    }
    return chain;
  };
  // Has to be the first allocation, because SetFat and the header's first FAT slot both assume the
  // FAT is sector 0. Its content stays zero until the finished table is copied in.
  alloc({}, -3);  // sector 0: the FAT itself
  // Directory: root + streams.
  std::vector<uint8_t> dir(128 * (streams.size() + 1), 0);
  std::vector<uint8_t> mini_stream;
  std::vector<int32_t> mini_fat;
  std::vector<int32_t> starts(streams.size());
  for (size_t i = 0; i < streams.size(); ++i) {
    const auto& st = streams[i];
    // 4096 is the cutoff also written to the header: 4095 bytes go to the mini stream, 4096 to
    // regular sectors. Empty streams and storages get neither here.
    if (st.data.size() < 4096 && !st.data.empty() && st.type == 2) {
      // Exact only because the mini stream is padded to a multiple of 64 after each stream. After
      // a 100-byte stream it is 128 bytes long, so the next one starts at mini sector 2.
      int32_t first = static_cast<int32_t>(mini_stream.size() / 64);
      size_t count = (st.data.size() + 63) / 64;
      std::vector<int32_t> chain;
      for (size_t k = 0; k < count; ++k) {
        mini_fat.push_back(k + 1 < count ? first + static_cast<int32_t>(k) + 1 : -2);
        chain.push_back(first + static_cast<int32_t>(k));
      }
      mini_stream.insert(mini_stream.end(), st.data.begin(), st.data.end());
      // The outer % 64 adds nothing when the length is already a multiple of 64; without it a
      // whole extra mini sector would appear that no mini FAT entry describes.
      mini_stream.resize(mini_stream.size() + (64 - mini_stream.size() % 64) % 64, 0);
      b.mini_chains[st.name] = chain;
      starts[i] = first;
    }
  }
  const int32_t dir_sectors = static_cast<int32_t>((dir.size() + ss - 1) / ss);
  // Sectors are laid out in order: directory first, then the rest.
  int32_t dir_start = static_cast<int32_t>(sectors.size());
  // Reserves the directory directly after the FAT, so it starts at sector 1. DirField relies on
  // this when it counts from 2 * ss.
  for (int32_t i = 0; i < dir_sectors; ++i) sectors.emplace_back(static_cast<size_t>(ss), 0);
  for (int32_t i = 0; i < dir_sectors; ++i) {
    fat[dir_start + i] = i + 1 < dir_sectors ? dir_start + i + 1 : -2;
  }
  int32_t root_start = -2;
  if (!mini_fat.empty()) {
    std::vector<uint8_t> raw(mini_fat.size() * 4);
    std::memcpy(raw.data(), mini_fat.data(), raw.size());
    // Only the first sector is recorded and the header declares just one, so the mini FAT has to
    // fit into a single sector: at 512 bytes, 128 mini sectors or 8192 bytes of small streams.
    b.mini_fat_sector = alloc(raw, 0)[0];
    // The root entry's start sector and size describe the mini stream, so small streams are found
    // through directory entry 0.
    root_start = alloc(mini_stream, 0)[0];
  }
  for (size_t i = 0; i < streams.size(); ++i) {
    const auto& st = streams[i];
    if (st.type != 2) {
      starts[i] = 0;
    } else if (st.data.size() >= 4096) {
      auto chain = alloc(st.data, 0);
      b.chains[st.name] = chain;
      starts[i] = chain[0];
    } else if (st.data.empty()) {
      // An empty stream has no sector, so its start is the end-of-chain value. Small streams need
      // no branch here, as their mini sector was stored in the first pass.
      starts[i] = -2;
    }
  }
  // Writes one 128-byte entry, widening each ASCII character to two little-endian bytes. The high
  // bytes rely on dir having been zeroed.
  auto put_entry = [&](size_t i, const std::string& name, uint8_t type, int32_t start,
                       int64_t size) {
    uint8_t* e = dir.data() + 128 * i;
    for (size_t k = 0; k < name.size(); ++k) e[2 * k] = static_cast<uint8_t>(name[k]);
    // The length counts bytes and includes the two-byte terminator: "Workbook" has 8 characters
    // and is stored as 18.
    StoreLe<uint16_t>(e + 64, static_cast<uint16_t>(2 * name.size() + 2));
    e[66] = type;
    // The three links to other entries are all set to none, so the entries form no tree. The
    // streams are still found in the tests, which means lookup must not depend on these links.
    StoreLe<int32_t>(e + 68, -1);
    StoreLe<int32_t>(e + 72, -1);
    StoreLe<int32_t>(e + 76, -1);
    StoreLe<int32_t>(e + 116, start);
    StoreLe<int64_t>(e + 120, size);
  };
  put_entry(0, "Root Entry", 5, root_start, static_cast<int64_t>(mini_stream.size()));
  for (size_t i = 0; i < streams.size(); ++i) {
    put_entry(i + 1, streams[i].name, streams[i].type, starts[i],
              static_cast<int64_t>(streams[i].data.size()));
  }
  // Filling the reserved sectors has to wait until here, when put_entry has stored the final start
  // sectors and sizes.
  for (int32_t i = 0; i < dir_sectors; ++i) {
    size_t from = static_cast<size_t>(i) * ss;
    std::memcpy(sectors[dir_start + i].data(), dir.data() + from,
                std::min<size_t>(ss, dir.size() - from));
  }
  // One FAT sector cannot describe more sectors than this. A test that needs a larger file must
  // use a larger shift or less data.
  EXPECT_LE(sectors.size(), static_cast<size_t>(per));
  std::memcpy(sectors[0].data(), fat.data(), static_cast<size_t>(ss));

  // The header fills a whole sector even when sectors are larger than 512 bytes, which keeps the
  // (s + 1) * ss rule true for each supported size.
  std::vector<uint8_t> header(static_cast<size_t>(std::max(512, ss)), 0);
  const uint8_t sig[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
  std::memcpy(header.data(), sig, 8);
  StoreLe<uint16_t>(header.data() + 24, 0x3E);
  StoreLe<uint16_t>(header.data() + 26, shift == 12 ? 4 : 3);
  StoreLe<uint16_t>(header.data() + 28, 0xFFFE);
  StoreLe<uint16_t>(header.data() + 30, static_cast<uint16_t>(shift));
  StoreLe<uint16_t>(header.data() + 32, 6);
  StoreLe<int32_t>(header.data() + 44, 1);
  StoreLe<int32_t>(header.data() + 48, dir_start);
  StoreLe<uint32_t>(header.data() + 56, 4096);
  StoreLe<int32_t>(header.data() + 60, b.mini_fat_sector >= 0 ? b.mini_fat_sector : -2);
  StoreLe<int32_t>(header.data() + 64, b.mini_fat_sector >= 0 ? 1 : 0);
  StoreLe<int32_t>(header.data() + 68, -2);
  StoreLe<int32_t>(header.data() + 72, 0);
  // The first slot names sector 0 as the FAT and the other 108 are unused. With no DIFAT sectors
  // declared just above, this list is the whole record of where the FAT lies.
  for (int i = 0; i < 109; ++i) StoreLe<int32_t>(header.data() + 76 + 4 * i, i == 0 ? 0 : -1);
  b.bytes = header;
  for (const auto& sec : sectors) b.bytes.insert(b.bytes.end(), sec.begin(), sec.end());
  return b;
}

// The same size and seed give the same bytes, so a test can call it again to get the expected data
// instead of keeping a copy. A longer pattern with an equal seed starts with the shorter one. The
// unsigned arithmetic wraps on overflow by definition.
std::vector<uint8_t> Pattern(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) {
    seed = seed * 1103515245u + 12345u;
    v[i] = static_cast<uint8_t>(seed >> 16);
  }
  return v;
}

// ---- Files from other producers, against olefile's goldens ----

void CheckAgainstGolden(const std::string& file, const std::string& golden_file) {
  SCOPED_TRACE(file);
  auto bytes = ReadFileBytes(kDataDir + file);
  Json golden = ReadJsonFile(kDataDir + golden_file);
  // Each file is checked twice, once with reads that are in effect unlimited and once with at most
  // 7 bytes per source read, so results must not depend on how the source splits its answers.
  for (size_t max_read : {size_t{1} << 30, size_t{7}}) {
    auto c = OpenBytes(bytes, max_read);
    for (const Json& s : golden["streams"].items) {
      SCOPED_TRACE(s["name"].text);
      const auto& entries = c->Entries();
      // The golden sid is used directly as an index, so Entries() has to keep each entry at its
      // directory position. Dropping unused entries from that list would shift the rest.
      ASSERT_LT(static_cast<size_t>(s["sid"].number), entries.size());
      const DirectoryEntry& e = entries[static_cast<size_t>(s["sid"].number)];
      EXPECT_EQ(e.Name, s["name"].text);
      EXPECT_EQ(e.ObjectType, 2);
      EXPECT_EQ(e.Size, s["size"].number);
      // Names in these files are unique, so lookup by name finds this entry.
      DirectoryEntry found;
      ASSERT_TRUE(c->TryFindEntry(e.Name, found));
      EXPECT_EQ(found, e);
      auto whole = c->ReadStream(e.Name, 0);
      EXPECT_EQ(Sha256Hex(whole), s["sha256"].text);
      auto view = c->OpenStream(e.Name);
      EXPECT_EQ(view->Length(), e.Size);
      // One-byte and 7-byte chunks stop inside sectors, 4096 and 65536 can span several. A single
      // view is rewound for each size, so this also covers seeking back after reaching the end.
      for (size_t chunk : {size_t{1}, size_t{7}, size_t{4096}, size_t{65536}}) {
        view->SetPosition(0);
        EXPECT_EQ(Sha256Hex(ReadAll(*view, chunk)), s["sha256"].text) << "chunk " << chunk;
      }
      view->Dispose();
    }
  }
}

TEST(CfbContainerTest, ProducerFilesMatchOlefile) {
  for (const char* f : {"libreoffice_small.xls", "libreoffice_multi.xls", "encrypted_agile.xlsx",
                        "encrypted_standard.xlsx"}) {
    CheckAgainstGolden(f, std::string(f) + ".golden.json");
  }
}

TEST(CfbContainerTest, EncryptedPackagesHoldTheirStreams) {
  for (const char* f : {"encrypted_agile.xlsx", "encrypted_standard.xlsx"}) {
    auto c = OpenBytes(ReadFileBytes(kDataDir + f));
    DirectoryEntry e;
    // Spelled in lower case on purpose, to show that lookup ignores case in real files too.
    EXPECT_TRUE(c->TryFindEntry("encryptedpackage", e)) << f;
    EXPECT_TRUE(c->TryFindEntry("EncryptionInfo", e)) << f;
    EXPECT_FALSE(c->TryFindEntry("Workbook", e)) << f;
  }
}

TEST(CfbContainerTest, ScriptedMutationsFailWithTheirMessages) {
  Json manifest = ReadJsonFile(kDataDir + "mutations.json");
  // Guards against a manifest that loads empty or nearly so, since the loop would then pass
  // without testing anything.
  ASSERT_GE(manifest["mutations"].items.size(), 10u);
  for (const Json& m : manifest["mutations"].items) {
    const std::string file = m["file"].text;
    const std::string op = m["op"].text;
    SCOPED_TRACE(file);
    auto bytes = ReadFileBytes(kDataDir + file);
    if (op == "valid") {
      // For a "valid" entry the stream field holds the name of a golden file, not of a stream.
      CheckAgainstGolden(file, m["stream"].text);
      continue;
    }
    // These files must fail while opening. For the remaining operations the open must succeed, and
    // the same message must come from both ReadStream and OpenStream.
    if (op == "open") {
      ExpectInvalidData([&] { OpenBytes(bytes); }, m["error"].text);
      continue;
    }
    auto c = OpenBytes(bytes);
    ExpectInvalidData([&] { c->ReadStream(m["stream"].text, 0); }, m["error"].text);
    ExpectInvalidData([&] { c->OpenStream(m["stream"].text); }, m["error"].text);
  }
}

// ---- Header checks ----

TEST(CfbContainerTest, RejectsShortAndForeignStreams) {
  // 511 bytes is one short of the 512-byte header. The next case is long enough but has the wrong
  // signature, and both give the same message.
  ExpectInvalidData([] { OpenBytes(std::vector<uint8_t>(511, 0)); },
                    "The stream is not an OLE compound document.");
  ExpectInvalidData([] { OpenBytes(std::vector<uint8_t>(512, 0x41)); },
                    "The stream is not an OLE compound document.");
}

TEST(CfbContainerTest, HostileSectorShiftsAreCheckedBeforeShifting) {
  auto base = BuildCfb(9, {{"Workbook", Pattern(5000, 1)}}).bytes;
  struct Case {
    uint16_t shift, mini;
    bool ok;
  };
  // Only shifts 9 to 12 with a mini shift of 6 are supported, so 8 and 13 probe the edges.
  // Shifting a 32-bit 1 by 41 or 65535 is undefined, and by 31 does not give a positive int, so
  // the value has to be checked before it is used.
  for (Case c : {Case{9, 6, true}, Case{8, 6, false}, Case{13, 6, false}, Case{41, 6, false},
                 Case{0xFFFF, 6, false}, Case{31, 6, false}, Case{9, 5, false},
                 Case{9, 7, false}, Case{9, 0xFFFF, false}}) {
    SCOPED_TRACE(std::to_string(c.shift) + "/" + std::to_string(c.mini));
    auto bytes = base;
    StoreLe<uint16_t>(bytes.data() + 30, c.shift);
    StoreLe<uint16_t>(bytes.data() + 32, c.mini);
    if (c.ok) {
      EXPECT_NO_THROW(OpenBytes(bytes));
    } else {
      ExpectInvalidData([&] { OpenBytes(bytes); }, "Unsupported OLE sector size.");
    }
  }
}

TEST(CfbContainerTest, EverySupportedSectorSizeReads) {
  for (int shift : {9, 10, 11, 12}) {
    SCOPED_TRACE(shift);
    // The extra 17 bytes leave the last sector partly filled. At shifts 9 and 10 the sizes are
    // 1553 and 3089, below the cutoff, so this stream lives in the mini stream; at 11 and 12 (6161
    // and 12305) it uses regular sectors.
    auto big = Pattern(3 * (1 << shift) + 17, static_cast<uint32_t>(shift));
    auto small = Pattern(100, 7);
    auto b = BuildCfb(shift, {{"Workbook", big}, {"Small", small}});
    auto c = OpenBytes(b.bytes);
    EXPECT_EQ(c->SectorSize(), 1 << shift);
    EXPECT_EQ(c->ReadStream("Workbook", 0), big);
    EXPECT_EQ(c->ReadStream("Small", 0), small);
    auto view = c->OpenStream("workbook");
    EXPECT_EQ(ReadAll(*view, 333), big);
  }
}

TEST(CfbContainerTest, HeaderFieldFailures) {
  auto base = BuildCfb(9, {{"Workbook", Pattern(5000, 1)}});
  struct Case {
    const char* name;
    // Byte offset in the header of the 32-bit field that is overwritten. The base file has 12
    // sectors and a FAT of 128 entries, which is what makes the values below out of range.
    int offset;
    int32_t value;
    const char* message;
  };
  const Case cases[] = {
      {"cutoff", 56, 4095, "Unsupported OLE mini stream cutoff."},
      {"fat count", 44, 1000, "The OLE FAT sector count is out of range."},
      {"negative fat count", 44, -1, "The OLE FAT sector count is out of range."},
      {"difat count", 72, 1000, "The OLE FAT sector count is out of range."},
      {"mini fat count", 64, -5, "The OLE FAT sector count is out of range."},
      {"fat sector outside", 76, 5000,
       "The OLE compound file references a sector outside the container."},
      {"directory on a free sector", 48, 100, "Invalid OLE FAT sector reference."},
      {"directory beyond the FAT", 48, 128, "OLE FAT chain contains a cycle."},
      {"directory missing", 48, -2, "The OLE directory is empty."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto bytes = base.bytes;
    StoreLe<int32_t>(bytes.data() + c.offset, c.value);
    ExpectInvalidData([&] { OpenBytes(bytes); }, c.message);
  }
}

TEST(CfbContainerTest, FatTooLargeForOneTable) {
  // With 4096-byte sectors each FAT sector holds 1024 entries; 2^21 of them
  // pass 2^31 entries. The count must also be within the file's sectors, so
  // the source claims a length it never delivers.
  auto b = BuildCfb(12, {{"Workbook", Pattern(5000, 1)}});
  // 2^21 FAT sectors of 1024 entries are 2^31 entries, one more than an int32_t can count. The
  // claimed length of 2^40 bytes is 2^28 sectors, so the count passes the check against the file
  // size and the later checks are reached.
  StoreLe<int32_t>(b.bytes.data() + 44, 1 << 21);
  class Huge final : public ByteSource {
   public:
    explicit Huge(std::vector<uint8_t> b) : b_(std::move(b)) {}
    int64_t Length() const override { return int64_t{1} << 40; }
    size_t ReadAt(int64_t offset, std::span<uint8_t> dest) override {
      if (static_cast<uint64_t>(offset) >= b_.size()) return 0;
      size_t n = std::min(dest.size(), b_.size() - static_cast<size_t>(offset));
      std::memcpy(dest.data(), b_.data() + offset, n);
      return n;
    }

   private:
    std::vector<uint8_t> b_;
  };
  ExpectInvalidData(
      [&] { CfbContainer::Open(std::make_shared<Huge>(b.bytes), false, TabuloOptions::Default()); },
      "The OLE DIFAT is incomplete.");
  // Past the header's 109 slots the FAT sectors are listed by DIFAT sectors,
  // which this source makes up on demand (every entry names sector 5, the
  // last links to the next DIFAT sector). The walk collects 2^21 entries, and
  // only then does the table size fail, before anything that large is rented.
  class Generated final : public ByteSource {
   public:
    explicit Generated(std::vector<uint8_t> header) : header_(std::move(header)) {}
    int64_t Length() const override { return int64_t{1} << 40; }
    size_t ReadAt(int64_t offset, std::span<uint8_t> dest) override {
      for (size_t i = 0; i < dest.size(); ++i) {
        int64_t at = offset + static_cast<int64_t>(i);
        if (at < 4096) {
          dest[i] = header_[static_cast<size_t>(at)];
          continue;
        }
        int64_t word = (at % 4096) / 4;
        // Sector n starts at (n + 1) * 4096, so at / 4096 inside it equals n + 1, the number of
        // the next DIFAT sector. The following line picks the one byte of this little-endian value
        // that belongs to the offset.
        int32_t v = word == 1023 ? static_cast<int32_t>(at / 4096) : 5;
        dest[i] = static_cast<uint8_t>(static_cast<uint32_t>(v) >> (8 * (at % 4)));
      }
      return dest.size();
    }

   private:
    std::vector<uint8_t> header_;
  };
  std::vector<uint8_t> header(b.bytes.begin(), b.bytes.begin() + 4096);
  for (int i = 0; i < 109; ++i) StoreLe<int32_t>(header.data() + 76 + 4 * i, 5);
  StoreLe<int32_t>(header.data() + 68, 1);
  // Each DIFAT sector supplies 1023 entries, so the 2^21 - 109 that do not fit in the header take
  // 2050 sectors. 3000 leaves enough room for the walk to finish and reach the table size check.
  StoreLe<int32_t>(header.data() + 72, 3000);
  // The pool is shared with the other tests, so their requests have to be cleared before the
  // largest one is measured.
  RawArrayPool::Shared().ResetStats();
  ExpectInvalidData(
      [&] { CfbContainer::Open(std::make_shared<Generated>(header), false, TabuloOptions::Default()); },
      "The OLE FAT table is too large.");
  // The bound is 16 MiB. The 2^21 collected sector numbers take 8 MiB at 4 bytes each, while the
  // refused table would need 8 GiB.
  EXPECT_LT(RawArrayPool::Shared().LargestRequest(), size_t{1} << 24);
}

// ---- Directory ----

TEST(CfbContainerTest, LookupIgnoresCaseAndSkipsStorages) {
  auto b = BuildCfb(9, {{"Workbook", {}, 1}, {"Book", Pattern(10, 1)}, {"WORKBOOK", Pattern(20, 2)}});
  auto c = OpenBytes(b.bytes);
  DirectoryEntry e;
  ASSERT_TRUE(c->TryFindEntry("workbook", e));
  EXPECT_EQ(e.Name, "WORKBOOK");  // the storage of the same name is skipped
  EXPECT_EQ(e.Size, 20);
  EXPECT_FALSE(c->TryFindEntry("Root Entry", e));
  // A failed lookup must reset the output: e still held the WORKBOOK entry from the successful
  // call above.
  EXPECT_EQ(e, DirectoryEntry{});
  // A prefix of "Book" must not match; names are compared over their full length.
  EXPECT_FALSE(c->TryFindEntry("Boo", e));
  ExpectInvalidData([&] { c->ReadStream("Missing", 0); },
                    "The OLE document does not contain a 'Missing' stream.");
  ExpectInvalidData([&] { c->OpenStream("Missing"); },
                    "The OLE document does not contain a 'Missing' stream.");
}

TEST(CfbContainerTest, DirectoryEntryPrintsAndDecodes) {
  DirectoryEntry e{"Workbook", 2, 3, 4096};
  EXPECT_EQ(e.ToString(), "DirectoryEntry { Name = Workbook, ObjectType = 2, StartSector = 3, Size = 4096 }");
  auto b = BuildCfb(9, {{"Ab", Pattern(10, 1)}});
  // Rewrite the name: U+00E9, a lone high surrogate, U+1F600 as a pair.
  uint8_t* name = b.DirField(1, 0);
  const uint16_t units[] = {0x00E9, 0xD800, 0x0041, 0xD83D, 0xDE00};
  std::memset(name, 0, 64);
  std::memcpy(name, units, sizeof units);
  // Five 16-bit units are 10 bytes, and with the terminator 12. The surrogate pair counts as two
  // units.
  StoreLe<uint16_t>(b.DirField(1, 64), sizeof units + 2);
  auto c = OpenBytes(b.bytes);
  // The unpaired surrogate decodes to U+FFFD, the bytes EF BF BD. The literal is split before "A"
  // because A is a hex digit and would otherwise be taken into the \xBD escape.
  EXPECT_EQ(c->Entries()[1].Name, "\xC3\xA9\xEF\xBF\xBD" "A\xF0\x9F\x98\x80");
  DirectoryEntry found;
  // É finds é, so case is ignored beyond ASCII as well.
  EXPECT_TRUE(c->TryFindEntry("\xC3\x89\xEF\xBF\xBD" "a\xF0\x9F\x98\x80", found));  // É
}

TEST(CfbContainerTest, NameLengthOutOfRange) {
  auto b = BuildCfb(9, {{"Workbook", Pattern(5000, 1)}});
  // The name field is 64 bytes, so 66 would run into the fields behind it. The failure comes at
  // open, before any lookup.
  StoreLe<uint16_t>(b.DirField(1, 64), 66);
  ExpectInvalidData([&] { OpenBytes(b.bytes); },
                    "The OLE directory entry name length is out of range.");
}

// ---- Chains ----

TEST(CfbContainerTest, CollectChainCycleDetection) {
  auto b = BuildCfb(9, {{"Workbook", Pattern(5000, 3)}});
  const auto chain = b.chains["Workbook"];
  ASSERT_EQ(chain.size(), 10u);
  // 5000 bytes need 10 sectors, so the loop closes just behind the last one that is needed.
  b.SetFat(chain.back(), chain[0]);  // last sector points back to the first
  auto c = OpenBytes(b.bytes);
  // The chain is read up to the declared size and never revisited.
  EXPECT_EQ(c->ReadStream("Workbook", 0), Pattern(5000, 3));
  // Walking past the size revisits: a cycle.
  ExpectInvalidData([&] { c->CollectChain(chain[0], 11); }, "OLE FAT chain contains a cycle.");
  // Exactly ten entries is still allowed, since the limit stops the walk before the link back is
  // followed. A count of 0 returns an empty list.
  auto list = c->CollectChain(chain[0], 10);
  EXPECT_TRUE(std::equal(chain.begin(), chain.end(), list.data()));
  EXPECT_TRUE(c->CollectChain(chain[0], 0).empty());
  // A loop inside the declared size fails both ways.
  b.SetFat(chain[4], chain[2]);
  auto c2 = OpenBytes(b.bytes);
  ExpectInvalidData([&] { c2->ReadStream("Workbook", 0); }, "OLE FAT chain contains a cycle.");
  ExpectInvalidData([&] { c2->OpenStream("Workbook"); }, "OLE FAT chain contains a cycle.");
}

TEST(CfbContainerTest, ShortChainsRentValidPoolBlocks) {
  // The fault (found by fuzzing): chains of one to seven sectors rent 16- or
  // 32-byte pool blocks, which the pool allocated with a size that was not a
  // multiple of their 64-byte alignment (rejected by aligned_alloc).
  auto b = BuildCfb(9, {{"Workbook", Pattern(5000, 3)}});
  auto c = OpenBytes(b.bytes);
  const auto chain = b.chains["Workbook"];
  for (int32_t count = 1; count <= 8; ++count) {
    auto list = c->CollectChain(chain[0], count);
    // The returned list may be longer than asked for, so only its first count entries are
    // compared.
    ASSERT_GE(list.size(), static_cast<size_t>(count));
    EXPECT_TRUE(std::equal(chain.begin(), chain.begin() + count, list.data()));
  }
}

TEST(CfbContainerTest, ChainEntryFaults) {
  struct Case {
    const char* name;
    int32_t value;
    const char* whole_message;
    // nullptr means that both ways of reading give the same message.
    const char* view_message;
  };
  // Measuring a chain treats a sector beyond the FAT like a revisit; walking
  // it for a view meets it as a bad FAT index.
  for (Case k : {Case{"free", -1, "Invalid OLE FAT sector reference.", nullptr},
                 Case{"fat marker", -3, "Invalid OLE FAT sector reference.", nullptr},
                 Case{"beyond fat", 1000, "OLE FAT chain contains a cycle.", "Invalid OLE FAT chain."}}) {
    SCOPED_TRACE(k.name);
    auto b = BuildCfb(9, {{"Workbook", Pattern(5000, 3)}});
    // Damages the link after the fourth of ten sectors, so a read of the whole stream has to come
    // across it. The value 1000 lies beyond the 128 entries of the FAT.
    b.SetFat(b.chains["Workbook"][3], k.value);
    auto c = OpenBytes(b.bytes);
    ExpectInvalidData([&] { c->ReadStream("Workbook", 0); }, k.whole_message);
    ExpectInvalidData([&] { c->OpenStream("Workbook"); },
                      k.view_message != nullptr ? k.view_message : k.whole_message);
  }
}

TEST(CfbContainerTest, ReadStreamShortChainFailsLikeOpenStream) {
  // The fault: a regular chain shorter than the stream's size came back as a
  // short stream from ReadStream while OpenStream failed on the same chain.
  auto b = BuildCfb(9, {{"Workbook", Pattern(5000, 3)}});
  // Ends the chain after six sectors, 3072 of the declared 5000 bytes.
  b.SetFat(b.chains["Workbook"][5], -2);
  auto c = OpenBytes(b.bytes);
  ExpectInvalidData([&] { c->ReadStream("Workbook", 0); }, "The OLE Workbook chain ended early.");
  ExpectInvalidData([&] { c->OpenStream("Workbook"); }, "The OLE Workbook chain ended early.");
}

TEST(CfbContainerTest, RegularStreamWithoutSectors) {
  auto b = BuildCfb(9, {{"Workbook", Pattern(5000, 3)}});
  // Sets the start sector to end-of-chain while the size stays at 5000, so the chain is short by
  // all its sectors.
  StoreLe<int32_t>(b.DirField(1, 116), -2);
  auto c = OpenBytes(b.bytes);
  ExpectInvalidData([&] { c->ReadStream("Workbook", 0); }, "The OLE Workbook chain ended early.");
  ExpectInvalidData([&] { c->OpenStream("Workbook"); }, "The OLE Workbook chain ended early.");
}

TEST(CfbContainerTest, StreamSizeChecks) {
  auto b = BuildCfb(9, {{"Workbook", Pattern(5000, 3)}});
  auto c = OpenBytes(b.bytes);
  try {
    // The second argument limits the stream's size in bytes. The limit is inclusive: 4999 refuses
    // a 5000-byte stream, 5000 accepts it, and 0, used in most tests, sets no limit.
    c->ReadStream("Workbook", 4999);
    ADD_FAILURE();
  } catch (const ExcelLimitExceededException& e) {
    EXPECT_EQ(e.LimitName(), "maxBytes");
    EXPECT_EQ(e.Limit(), 4999);
    EXPECT_EQ(e.Actual(), 5000);
  }
  EXPECT_EQ(c->ReadStream("Workbook", 5000).size(), 5000u);
  // Tries a negative size and one a single byte larger than the file. Opening still works in both
  // cases; the size is checked only when the stream is asked for.
  for (int64_t size : {int64_t{-1}, static_cast<int64_t>(b.bytes.size()) + 1}) {
    auto bytes = b.bytes;
    StoreLe<int64_t>(bytes.data() + 2 * 512 + 128 + 120, size);
    auto c2 = OpenBytes(bytes);
    ExpectInvalidData([&] { c2->ReadStream("Workbook", 0); },
                      "The OLE 'Workbook' stream size exceeds the container.");
    ExpectInvalidData([&] { c2->OpenStream("Workbook"); },
                      "The OLE 'Workbook' stream size exceeds the container.");
  }
}

TEST(CfbContainerTest, EmptyStreamReadsEmpty) {
  auto b = BuildCfb(9, {{"Empty", {}}, {"Workbook", Pattern(5000, 3)}});
  // Start at sector 0 rather than end-of-chain: an empty stream still has no
  // sectors to read, and the file has no mini stream at all.
  StoreLe<int32_t>(b.DirField(1, 116), 0);
  auto c = OpenBytes(b.bytes);
  EXPECT_TRUE(c->ReadStream("Empty", 0).empty());
  EXPECT_EQ(c->OpenStream("Empty")->Length(), 0);
}

// ---- Mini stream ----

TEST(CfbContainerTest, MiniStreamBoundary) {
  auto small = Pattern(100, 5);
  auto edge = Pattern(4095, 6);
  auto big = Pattern(4096, 7);
  auto b = BuildCfb(9, {{"Small", small}, {"Edge", edge}, {"Big", big}});
  // Confirms that the builder really put the streams on the intended sides of the cutoff.
  // Otherwise the reads below would pass without testing the boundary.
  EXPECT_EQ(b.mini_chains.count("Small"), 1u);
  EXPECT_EQ(b.mini_chains.count("Edge"), 1u);
  EXPECT_EQ(b.chains.count("Big"), 1u);
  auto c = OpenBytes(b.bytes);
  for (const auto& [name, data] : {std::pair{"Small", small}, {"Edge", edge}, {"Big", big}}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(c->ReadStream(name, 0), data);
    auto v = c->OpenStream(name);
    EXPECT_EQ(ReadAll(*v, 100), data);
  }
}

TEST(CfbContainerTest, MiniChainEndingEarlyIsZeroFilled) {
  auto small = Pattern(300, 5);
  auto b = BuildCfb(9, {{"Small", small}});
  // 300 bytes take five mini sectors. Ending the chain after the second leaves 128 real bytes, and
  // the other 172 read as zeros. A regular chain that ends early fails instead.
  b.SetMiniFat(b.mini_chains["Small"][1], -2);
  auto c = OpenBytes(b.bytes);
  auto expected = small;
  std::fill(expected.begin() + 128, expected.end(), 0);
  EXPECT_EQ(c->ReadStream("Small", 0), expected);
  EXPECT_EQ(ReadAll(*c->OpenStream("Small"), 4096), expected);
}

TEST(CfbContainerTest, MiniStreamFaults) {
  struct Case {
    const char* name;
    void (*mutate)(BuiltCfb&);
    const char* message;
  };
  // Small uses mini sectors 0 to 4. The mini FAT sector holds 128 entries, so 200 points past it,
  // and a root size of 64 leaves room for just the first mini sector.
  const Case cases[] = {
      {"mini fat loop", [](BuiltCfb& b) { b.SetMiniFat(b.mini_chains["Small"][2], b.mini_chains["Small"][0]); },
       "Invalid OLE mini FAT chain."},
      {"mini fat beyond", [](BuiltCfb& b) { b.SetMiniFat(b.mini_chains["Small"][1], 200); },
       "Invalid OLE mini sector chain."},
      {"mini stream shorter", [](BuiltCfb& b) { StoreLe<int64_t>(b.DirField(0, 120), 64); },
       "Invalid OLE mini stream size."},
      {"root too large", [](BuiltCfb& b) { StoreLe<int64_t>(b.DirField(0, 120), int64_t{1} << 31); },
       "The OLE root entry size exceeds the container."},
      {"no root chain", [](BuiltCfb& b) { StoreLe<int32_t>(b.DirField(0, 116), -2); },
       "The OLE mini stream is missing."},
      {"no mini fat", [](BuiltCfb& b) { StoreLe<int32_t>(b.bytes.data() + 64, 0); },
       "The OLE mini stream is missing."},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto b = BuildCfb(9, {{"Small", Pattern(300, 5)}});
    k.mutate(b);
    // Opening has to succeed for each of these cases; the damage to the mini stream shows only
    // when a small stream is requested.
    auto c = OpenBytes(b.bytes);
    ExpectInvalidData([&] { c->ReadStream("Small", 0); }, k.message);
    ExpectInvalidData([&] { c->OpenStream("Small"); }, k.message);
  }
}

// ---- Files that end inside their last sector ----

constexpr const char* kOutside = "The OLE compound file references a sector outside the container.";

// Reads `name` whole and through a view, expecting `data`, or expecting the
// named failure of a byte past the end of the file.
void ExpectStreamOrOutside(CfbContainer& c, const char* name, const std::vector<uint8_t>& data,
                           bool reads) {
  SCOPED_TRACE(name);
  if (reads) {
    EXPECT_EQ(c.ReadStream(name, 0), data);
    EXPECT_EQ(ReadAll(*c.OpenStream(name), 7), data);
  } else {
    ExpectInvalidData([&] { c.ReadStream(name, 0); }, kOutside);
    // For these small streams the failure comes from OpenStream itself, not from a later read.
    // Regular streams behave differently and are checked separately below.
    ExpectInvalidData([&] { c.OpenStream(name); }, kOutside);
  }
}

TEST(CfbContainerTest, MiniStreamOfAFileCutInsideItsLastSector) {
  // The fault: writers pad the mini stream to whole mini sectors, and a file
  // ending inside that padding (its Workbook stream whole) failed as if the
  // stream itself were cut. Only the mini sectors' bytes a stream reads must
  // lie in the file.
  const auto first = Pattern(100, 21);
  const auto second = Pattern(1400, 22);
  // The mini stream: First at bytes 0-99 (mini sectors 0-1), Second at
  // 128-1527 (2-23); its declared size, 1536, ends in padding.
  struct Case {
    const char* name;
    int64_t cut;  // bytes of the mini stream left in the file
    bool first_reads;
    bool second_reads;
  };
  // Second occupies bytes 128 to 1527, so 1528 bytes are just enough and 1527 are one too few.
  // First needs only bytes 0 to 99 and keeps working until the cut drops below 100.
  const Case cases[] = {
      {"at the declared end", 1536, true, true},
      {"inside the padding", 1529, true, true},
      {"just after Second", 1528, true, true},
      {"one byte short of Second", 1527, true, false},
      {"inside an earlier sector of the run", 600, true, false},
      {"just after First", 100, true, false},
      {"one byte short of First", 99, false, false},
      {"at the mini stream's start", 0, false, false},
  };
  for (int shift : {9, 12}) {
    const auto built = BuildCfb(shift, {{"First", first}, {"Second", second}});
    // Reads the start sector from the root entry, which is the first entry in the directory at 2 *
    // ss. The offsets of the cuts are counted from where that sector begins.
    const int64_t root_start = static_cast<int32_t>(LoadLe32(
        std::span<const uint8_t>(built.bytes), static_cast<size_t>(2 * built.ss + 116)));
    const int64_t at = (root_start + 1) * built.ss;
    // The mini stream's chain is the file's last: the cuts fall inside it.
    ASSERT_EQ(static_cast<int64_t>(built.bytes.size()),
              at + (1536 + built.ss - 1) / built.ss * built.ss);
    for (const Case& k : cases) {
      SCOPED_TRACE(std::string(k.name) + ", shift " + std::to_string(shift));
      auto bytes = built.bytes;
      bytes.resize(static_cast<size_t>(at + k.cut));
      // Repeated with 5-byte source reads, so that a short answer in the middle of the data is not
      // mistaken for the end of the file.
      for (size_t max_read : {SIZE_MAX, size_t{5}}) {
        auto c = OpenBytes(bytes, max_read);
        ExpectStreamOrOutside(*c, "First", first, k.first_reads);
        ExpectStreamOrOutside(*c, "Second", second, k.second_reads);
      }
    }
  }
}

TEST(CfbContainerTest, RegularStreamOfAFileCutInsideItsLastSector) {
  const auto small = Pattern(300, 23);
  const auto data = Pattern(5000, 24);
  // The first two cuts remove only padding after the 5000 bytes, the other two remove real data.
  // The declared size still passes the check against the file's length, because the sectors before
  // the chain count towards it.
  const int64_t cuts[] = {5100, 5000, 4999, 4500};  // bytes of the stream's chain left
  for (int shift : {9, 12}) {
    const auto built = BuildCfb(shift, {{"Small", small}, {"Workbook", data}});
    const auto& chain = built.chains.at("Workbook");
    const int64_t at = (static_cast<int64_t>(chain.front()) + 1) * built.ss;
    ASSERT_EQ(static_cast<int64_t>(built.bytes.size()),
              (static_cast<int64_t>(chain.back()) + 2) * built.ss);
    for (int64_t cut : cuts) {
      SCOPED_TRACE("cut " + std::to_string(cut) + ", shift " + std::to_string(shift));
      auto bytes = built.bytes;
      bytes.resize(static_cast<size_t>(at + cut));
      const bool reads = cut >= 5000;
      // Handing over the bytes as well as the source is what allows ContiguousStreamView to return
      // anything. The container refers to the vector, which is declared first and so outlives it.
      auto c = CfbContainer::Open(
          std::make_shared<MemoryByteSource>(std::span<const uint8_t>(bytes), nullptr), true,
          TabuloOptions::Default(), bytes);
      ExpectStreamOrOutside(*c, "Small", small, true);
      // With data missing, the in-place view comes back empty instead of throwing. The failure is
      // left to ReadStream.
      EXPECT_EQ(c->ContiguousStreamView("Workbook", 0).size(), reads ? data.size() : 0u);
      if (reads) {
        ExpectStreamOrOutside(*c, "Workbook", data, true);
        continue;
      }
      ExpectInvalidData([&] { c->ReadStream("Workbook", 0); }, kOutside);
      // A view opens and reads up to the end of the file; the first byte
      // past it fails as a short read.
      auto v = c->OpenStream("Workbook");
      std::vector<uint8_t> buf(static_cast<size_t>(cut));
      // The buffer is exactly as long as what remains, so this read succeeds in full and only the
      // next one reaches the end of the file.
      EXPECT_EQ(v->Read(buf), buf.size());
      EXPECT_TRUE(std::equal(buf.begin(), buf.end(), data.begin()));
      EXPECT_THROW(v->Read(buf), EndOfStreamError);
    }
  }
}

TEST(CfbContainerTest, TablesCutShortAreRefused) {
  // Unlike stream data, a FAT, DIFAT, mini FAT or directory sector must be
  // whole, even when the entries in use all lie inside the file: each is
  // put in a new last sector, and the file is cut 300 bytes into it.
  struct Case {
    const char* name;
    // The FAT, the directory and the DIFAT are read while opening. The mini FAT is read only when
    // a small stream is requested, so its failure comes later.
    bool at_open;
    void (*place)(BuiltCfb& b, int32_t added);
  };
  // Moves the sector that header field `field` names to `added`, whose FAT
  // entry (in the FAT sector `fat_sector`) becomes `marker`.
  static constexpr auto relocate = [](BuiltCfb& b, int field, int32_t added, int32_t fat_sector,
                                  int32_t marker) {
    const int32_t from = static_cast<int32_t>(
        LoadLe32(std::span<const uint8_t>(b.bytes), static_cast<size_t>(field)));
    b.bytes.insert(b.bytes.end(), b.bytes.begin() + (from + 1) * 512,
                   b.bytes.begin() + (from + 2) * 512);
    StoreLe<int32_t>(b.bytes.data() + field, added);
    StoreLe<int32_t>(b.bytes.data() + (fat_sector + 1) * 512 + 4 * added, marker);
  };
  const Case cases[] = {
      {"FAT", true, [](BuiltCfb& b, int32_t added) { relocate(b, 76, added, added, -3); }},
      {"directory", true, [](BuiltCfb& b, int32_t added) { relocate(b, 48, added, 0, -2); }},
      {"mini FAT", false, [](BuiltCfb& b, int32_t added) { relocate(b, 60, added, 0, -2); }},
      {"DIFAT", true,
       [](BuiltCfb& b, int32_t added) {
         // The header lists no FAT sector; one DIFAT sector lists sector 0.
         std::vector<uint8_t> difat(512, 0xFF);
         StoreLe<int32_t>(difat.data(), 0);
         StoreLe<int32_t>(difat.data() + 508, -2);
         b.bytes.insert(b.bytes.end(), difat.begin(), difat.end());
         StoreLe<int32_t>(b.bytes.data() + 76, -1);
         StoreLe<int32_t>(b.bytes.data() + 68, added);
         StoreLe<int32_t>(b.bytes.data() + 72, 1);
         b.SetFat(added, -4);
       }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto b = BuildCfb(9, {{"Small", Pattern(300, 25)}});
    // The header takes the place of one sector, so a file of size / 512 blocks has one sector
    // fewer, and that count is also the number of the next sector to be appended.
    k.place(b, static_cast<int32_t>(b.bytes.size() / 512) - 1);
    {
      // Proves that the rearrangement alone does no harm, so the failure below can come only from
      // the cut.
      auto whole = OpenBytes(b.bytes);  // the rearranged file reads
      EXPECT_EQ(whole->ReadStream("Small", 0), Pattern(300, 25));
    }
    // Removing 212 of the last sector's 512 bytes leaves the 300 mentioned above.
    b.bytes.resize(b.bytes.size() - 212);
    if (k.at_open) {
      ExpectInvalidData([&] { OpenBytes(b.bytes); }, kOutside);
      continue;
    }
    auto c = OpenBytes(b.bytes);
    ExpectInvalidData([&] { c->ReadStream("Small", 0); }, kOutside);
  }
}

// ---- Views ----

TEST(CfbContainerTest, ViewReadsContiguousRunsInOneSourceRead) {
  auto data = Pattern(20000, 9);
  auto b = BuildCfb(9, {{"Workbook", data}});
  auto source = std::make_shared<TestSource>(b.bytes);
  auto c = CfbContainer::Open(source, false, TabuloOptions::Default());
  auto v = c->OpenStream("Workbook");
  std::vector<uint8_t> out(data.size());
  // Reset after opening, so that only the source reads made by the view's Read are counted.
  source->reads = 0;
  EXPECT_EQ(v->Read(out), data.size());
  EXPECT_EQ(source->reads, 1);
  EXPECT_EQ(out, data);
  // A fragmented chain: swap two sectors' contents and links, so the run
  // breaks there; the bytes stay the same.
  auto chain = b.chains["Workbook"];
  auto& bytes = b.bytes;
  const int ss = 512;
  std::swap_ranges(bytes.begin() + (chain[3] + 1) * ss, bytes.begin() + (chain[3] + 2) * ss,
                   bytes.begin() + (chain[20] + 1) * ss);
  // Following the swap, the links now run 2, 20, 4 and 19, 3, 21, where each number is a position
  // in the original chain. Swapping contents and links together keeps the stream's bytes in their
  // old order.
  b.SetFat(chain[2], chain[20]);
  b.SetFat(chain[20], chain[4]);
  b.SetFat(chain[19], chain[3]);
  b.SetFat(chain[3], chain[21]);
  auto source2 = std::make_shared<TestSource>(bytes);
  auto c2 = CfbContainer::Open(source2, false, TabuloOptions::Default());
  EXPECT_EQ(c2->ReadStream("Workbook", 0), data);
  auto v2 = c2->OpenStream("Workbook");
  source2->reads = 0;
  EXPECT_EQ(v2->Read(out), data.size());
  EXPECT_EQ(out, data);
  EXPECT_EQ(source2->reads, 5);  // runs 0-2, 20, 4-19, 3, 21-39
}

TEST(CfbContainerTest, ViewSeekingAndBounds) {
  auto data = Pattern(9000, 11);
  auto b = BuildCfb(9, {{"Workbook", data}});
  auto c = OpenBytes(b.bytes, 5);  // the source answers in 5-byte reads
  auto v = c->OpenStream("Workbook");
  EXPECT_TRUE(v->CanRead());
  EXPECT_TRUE(v->CanSeek());
  EXPECT_FALSE(v->CanWrite());
  EXPECT_EQ(v->Seek(-100, SeekOrigin::kEnd), 8900);
  std::vector<uint8_t> buf(1000);
  // Only 100 bytes remain, so the read is cut to the stream's end. They arrive in one call
  // although the source gives at most 5 at a time.
  EXPECT_EQ(v->Read(buf), 100u);
  EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + 100, data.begin() + 8900));
  EXPECT_EQ(v->Read(buf), 0u);
  // A position past the end is allowed and simply reads nothing; a negative one is refused below.
  v->SetPosition(20000);
  EXPECT_EQ(v->Read(buf), 0u);
  EXPECT_EQ(v->Seek(510, SeekOrigin::kBegin), 510);
  EXPECT_EQ(v->Seek(3, SeekOrigin::kCurrent), 513);
  // Starts one byte into the second sector and covers bytes 513 to 1112, so the read crosses into
  // the third.
  EXPECT_EQ(v->Read(std::span<uint8_t>(buf.data(), 600)), 600u);
  EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + 600, data.begin() + 513));
  try {
    v->Seek(-1, SeekOrigin::kBegin);
    ADD_FAILURE();
  } catch (const IoError& e) {
    EXPECT_EQ(e.Message(), "An attempt was made to move the position before the beginning of the stream.");
  }
  EXPECT_THROW(v->SetPosition(-1), ArgumentOutOfRangeError);
  EXPECT_THROW(v->Seek(0, static_cast<SeekOrigin>(7)), ArgumentOutOfRangeError);
  EXPECT_THROW(v->SetLength(10), UnsupportedError);
  EXPECT_THROW(v->Write(buf), UnsupportedError);
  v->Dispose();
  // Disposing twice has to be harmless, while reading afterwards fails.
  v->Dispose();
  EXPECT_THROW(v->Read(buf), ObjectDisposedError);
}

TEST(CfbContainerTest, ViewOfTruncatedFileFailsAtEnd) {
  auto data = Pattern(9000, 11);
  auto b = BuildCfb(9, {{"Workbook", data}});
  b.bytes.resize(b.bytes.size() - 2000);
  // The cut file is 8752 bytes, so the original size of 9000 would be refused up front. 8000
  // passes that check, yet only 7216 bytes of the chain are left, so the failure happens during
  // the read.
  StoreLe<int64_t>(b.DirField(1, 120), 8000);  // keep size within the container
  auto c = OpenBytes(b.bytes);
  auto v = c->OpenStream("Workbook");
  std::vector<uint8_t> buf(8000);
  EXPECT_THROW(v->Read(buf), EndOfStreamError);
  ExpectInvalidData([&] { c->ReadStream("Workbook", 0); },
                    "The OLE compound file references a sector outside the container.");
}

// ---- Lifetime ----

TEST(CfbContainerTest, DisposeRunsOnceAndReleasesTheFat) {
  auto b = BuildCfb(9, {{"Workbook", Pattern(5000, 3)}});
  auto source = std::make_shared<TestSource>(b.bytes);
  auto c = CfbContainer::Open(source, true, TabuloOptions::Default());
  // One 512-byte FAT sector holds 128 entries. This includes those for sectors the file does not
  // have.
  EXPECT_EQ(c->FatEntryCount(), 128);
  EXPECT_EQ(c->Fat().size(), 128u);
  auto view = c->OpenStream("Workbook");
  // Called twice because a repeated release must do nothing. Walking a chain afterwards is an
  // invalid operation, but the view opened earlier keeps working.
  c->ReleaseFat();
  c->ReleaseFat();
  EXPECT_TRUE(c->Fat().empty());
  EXPECT_THROW(c->CollectChain(3, 2), InvalidOperationError);
  EXPECT_EQ(ReadAll(*view, 4096), Pattern(5000, 3));  // views outlive the FAT
  c->Dispose();
  c->Dispose();
  // Destroying a container that was already disposed must not dispose the source again, which the
  // count of 1 confirms.
  c.reset();
  EXPECT_EQ(source->disposals, 1);
}

TEST(CfbContainerTest, FailedOpenLeavesTheSourceOpen) {
  auto b = BuildCfb(9, {{"Workbook", Pattern(5000, 3)}});
  StoreLe<uint16_t>(b.bytes.data() + 30, 13);
  auto source = std::make_shared<TestSource>(b.bytes);
  EXPECT_THROW(CfbContainer::Open(source, true, TabuloOptions::Default()), InvalidDataError);
  // Although the call passed `true`, a failed Open does not dispose the source. Ownership moves to
  // the container only on success, and the caller stays responsible until then.
  EXPECT_EQ(source->disposals, 0);
}

TEST(CfbContainerTest, OpensOverASeekableStream) {
  auto data = Pattern(7000, 4);
  auto b = BuildCfb(10, {{"Workbook", data}, {"Small", Pattern(50, 1)}});
  auto stream = std::make_shared<MemoryStream>(b.bytes);
  // The cast gives Open a Stream pointer rather than a MemoryStream one. The last argument hands
  // over the same bytes as memory, which MemoryView then reports.
  auto c = CfbContainer::Open(std::static_pointer_cast<Stream>(stream), true, TabuloOptions::Default(),
                              std::span<const uint8_t>(b.bytes));
  EXPECT_EQ(c->MemoryView().size(), b.bytes.size());
  EXPECT_EQ(c->ReadStream("Workbook", 0), data);
  EXPECT_EQ(ReadAll(*c->OpenStream("Workbook"), 999), data);
  c->Dispose();
  EXPECT_FALSE(stream->CanRead());  // owned: disposed with the container
  auto unseekable = std::make_shared<MemoryStream>(b.bytes);
  // A disposed stream serves here as one that cannot seek, which Open must refuse with
  // ArgumentError.
  unseekable->Dispose();
  EXPECT_THROW(CfbContainer::Open(std::static_pointer_cast<Stream>(unseekable), false,
                                  TabuloOptions::Default()),
               ArgumentError);
}

}  // namespace
}  // namespace tabulo

namespace tabulo {
namespace {

// In place only where the sectors follow each other in the caller's memory;
// anywhere else the view is empty and the copy is the answer.
TEST(CfbContainerTest, ContiguousStreamViewOnlyOverConsecutiveSectorsInMemory) {
  auto b = BuildCfb(9, {{"Big", Pattern(9000, 5)}, {"Small", Pattern(100, 1)}});
  // The source and the container both refer to the caller's vector instead of copying it, so the
  // vector must outlive the container and must not be resized meanwhile.
  const auto open_memory = [](const std::vector<uint8_t>& bytes) {
    return CfbContainer::Open(std::make_shared<MemoryByteSource>(std::span<const uint8_t>(bytes), nullptr),
                              true, TabuloOptions::Default(), bytes);
  };
  {
    auto c = open_memory(b.bytes);
    const std::span<const uint8_t> view = c->ContiguousStreamView("Big", 0);
    ASSERT_EQ(view.size(), 9000u);
    EXPECT_EQ(std::vector<uint8_t>(view.begin(), view.end()), c->ReadStream("Big", 0));
    // These two bounds show that the view points into the caller's own memory and is not a copy.
    EXPECT_GE(view.data(), b.bytes.data());
    EXPECT_LE(view.data() + view.size(), b.bytes.data() + b.bytes.size());
    EXPECT_TRUE(c->ContiguousStreamView("Small", 0).empty());  // a mini stream
    EXPECT_THROW((void)c->ContiguousStreamView("Big", 8999), ExcelLimitExceededException);
    EXPECT_THROW((void)c->ContiguousStreamView("Missing", 0), TabuloError);
  }
  // Over a source that is not memory, no view.
  EXPECT_TRUE(OpenBytes(b.bytes)->ContiguousStreamView("Big", 0).empty());
  // A chain that jumps over a sector gives no view; the copy follows it.
  const auto chain = b.chains["Big"];
  ASSERT_GE(chain.size(), 18u);
  // Together with the writes below, the chain becomes 0 to 3, 5 to 17, then 4. It still has 18
  // sectors, enough for 9000 bytes, so nothing but the order rules out the view.
  b.SetFat(chain[3], chain[5]);
  b.SetFat(chain[4], -1);
  b.SetFat(chain.back(), chain[4]);
  b.SetFat(chain[4], -2);
  auto c = open_memory(b.bytes);
  EXPECT_TRUE(c->ContiguousStreamView("Big", 0).empty());
  // Only the size is compared: the links changed but the sector contents did not move, so the
  // bytes come out in a different order from the original pattern.
  EXPECT_EQ(c->ReadStream("Big", 0).size(), 9000u);
}

}  // namespace
}  // namespace tabulo
