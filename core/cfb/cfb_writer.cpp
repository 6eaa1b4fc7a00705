/*
 * Plans a compound file completely in memory, then emits it front to back. Layout::Create assigns
 * sector numbers in the order FAT, DIFAT, directory, MiniFAT, mini stream, regular streams, and
 * builds the metadata blocks from those numbers. The multi-stream Write must emit the parts in
 * that same order, since nothing but position ties a sector number to its bytes. Stream bodies
 * pass through a counting wrapper and are followed by the tails the plan computed, so each stream
 * begins on its planned sector. The single-stream Write pads its content to a size kept in regular
 * sectors and hands it to the multi-stream form.
 */
#include "core/cfb/cfb_writer.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>

#include "core/io/endian.h"
#include "core/io/errors.h"
#include "core/io/utf8_text.h"

namespace tabulo {
namespace {

// Four entries fill a 512-byte sector, which is the 4 in the directory arithmetic of Create.
constexpr int32_t kDirEntrySize = 128;
constexpr int32_t kEntriesPerSector = OleCompoundWriter::kSectorSize / 4;  // 128
constexpr int32_t kHeaderDifatEntries = 109;
// A DIFAT sector has 128 slots, but the last one links to the next DIFAT sector.
constexpr int32_t kDifatEntriesPerSector = 127;
constexpr int32_t kMaxNameUnits = 31;

// Rounds up for a >= 0 and b > 0; zero gives zero, so an absent part takes no sectors.
int64_t CeilDiv(int64_t a, int64_t b) { return (a + b - 1) / b; }

// Upper case of the letters readers fold when they look a name up (ASCII and
// Latin-1); other units compare as they are.
uint16_t FoldUnit(uint16_t u) {
  if (u >= 'a' && u <= 'z') return static_cast<uint16_t>(u - 32);
  // 0xF7 is the division sign, which has no upper case; subtracting 32 would make it equal to the
  // multiplication sign 0xD7. 0xFF stays too, since its upper case lies outside Latin-1.
  if (u >= 0xE0 && u <= 0xFE && u != 0xF7) return static_cast<uint16_t>(u - 32);
  return u;
}

// Length decides first, so "B" sorts before "aa". Names that differ only in case compare false
// both ways, which keeps this the strict ordering std::stable_sort requires.
bool SortsBefore(const std::u16string& a, const std::u16string& b) {
  if (a.size() != b.size()) return a.size() < b.size();
  for (size_t i = 0; i < a.size(); ++i) {
    uint16_t x = FoldUnit(a[i]);
    uint16_t y = FoldUnit(b[i]);
    if (x != y) return x < y;
  }
  return false;
}

void Put32(std::vector<uint8_t>& block, size_t offset, uint32_t value) {
  StoreLe<uint32_t>(block.data() + offset, value);
}

// Links `count` consecutive entries and ends the chain: start 5, count 3 writes 5->6, 6->7,
// 7->end. It serves both the FAT and the MiniFAT, so `start` is a sector number in one and a mini
// sector number in the other. A count of zero writes nothing. The table must already be large
// enough, as no bounds are checked here.
void Chain(std::vector<uint8_t>& fat, int64_t start, int64_t count) {
  for (int64_t i = 0; i < count; ++i) {
    uint32_t next = i + 1 < count ? static_cast<uint32_t>(start + i + 1) : OleCompoundWriter::kEndOfChain;
    Put32(fat, static_cast<size_t>((start + i) * 4), next);
  }
}

[[noreturn]] void ThrowTooManySectors() {
  throw ArgumentOutOfRangeError("n", "The CFB container would need more sectors than [MS-CFB] can address.");
}

// Applied to each stream's own count; the sum over all streams is checked separately once the FAT
// size is known.
int64_t CheckedSectors(int64_t count) {
  if (count > INT32_MAX) ThrowTooManySectors();
  return count;
}

// Fills one 128-byte entry of a directory that is already zeroed: the fields not written here, and
// the null after the name, rely on those zeros. The left link is unset for each entry because
// siblings are chained through `right` alone.
void WriteEntry(std::vector<uint8_t>& dir, int64_t index, const std::u16string& name, uint8_t type,
                uint32_t right, uint32_t child, uint32_t start, uint64_t size) {
  size_t base = static_cast<size_t>(index * kDirEntrySize);
  for (size_t i = 0; i < name.size(); ++i) StoreLe<uint16_t>(dir.data() + base + 2 * i, name[i]);
  // The length is in bytes and includes the terminating null: "Root Entry" gives (10 + 1) * 2 =
  // 22. The 31-unit limit gives 64, exactly the room before offset 64.
  StoreLe<uint16_t>(dir.data() + base + 64, static_cast<uint16_t>((name.size() + 1) * 2));
  dir[base + 66] = type;
  dir[base + 67] = 1;  // black
  Put32(dir, base + 68, OleCompoundWriter::kNoStream);
  Put32(dir, base + 72, right);
  Put32(dir, base + 76, child);
  Put32(dir, base + 116, start);
  StoreLe<uint64_t>(dir.data() + base + 120, size);
}

// Counts what a body writes, so that a body that keeps not to its declared
// size fails the call instead of misplacing every later stream.
class CountingStream final : public Stream {
 public:
  CountingStream(Stream& inner, const CfbStreamSpec& spec) : inner_(inner), spec_(spec) {}
  bool CanRead() const override { return false; }
  bool CanSeek() const override { return false; }
  bool CanWrite() const override { return true; }
  size_t Read(std::span<uint8_t>) override { throw UnsupportedError("Stream does not support reading."); }
  void Write(std::span<const uint8_t> src) override {
    // Checked before forwarding, so no byte of an oversized write reaches the destination.
    // written_ never exceeds Size, so the subtraction cannot go negative, and comparing with the
    // remainder avoids overflowing a sum.
    if (static_cast<int64_t>(src.size()) > spec_.Size - written_) {
      Fail(written_ + static_cast<int64_t>(src.size()));
    }
    inner_.Write(src);
    written_ += static_cast<int64_t>(src.size());
  }
  // Catches a short body, which only shows once the body has returned; it must be called before
  // any padding is written.
  void Finish() const {
    if (written_ != spec_.Size) Fail(written_);
  }

 private:
  [[noreturn]] void Fail(int64_t written) const {
    char a[24];
    char b[24];
    auto ea = std::to_chars(a, a + sizeof a, written).ptr;
    auto eb = std::to_chars(b, b + sizeof b, spec_.Size).ptr;
    throw InvalidOperationError("The body of CFB stream '" + spec_.Name + "' wrote " + std::string(a, ea) +
                                " bytes; its spec declares " + std::string(b, eb) + ".");
  }
  Stream& inner_;
  // Held by reference, so the spec must outlive this wrapper.
  const CfbStreamSpec& spec_;
  int64_t written_ = 0;
};

}  // namespace

std::string CfbStreamSpec::ToString() const {
  char size[24];
  auto end = std::to_chars(size, size + sizeof size, Size).ptr;
  return "CfbStreamSpec { Name = " + Name + ", Size = " + std::string(size, end) +
         ", WriteBody = " + (WriteBody ? "set" : "unset") + " }";
}

OleCompoundWriter::Layout OleCompoundWriter::Layout::Create(std::span<const CfbStreamSpec> streams) {
  if (streams.empty()) throw ArgumentError("A CFB container needs at least one stream.", "streams");
  for (const CfbStreamSpec& s : streams) {
    if (s.Size < 1) throw ArgumentError("Stream '" + s.Name + "' must have a positive size.", "streams");
  }
  const int64_t count = static_cast<int64_t>(streams.size());
  std::vector<std::u16string> names;
  names.reserve(streams.size());
  for (const CfbStreamSpec& s : streams) {
    // An invalid byte sequence counts as the U+FFFD it becomes.
    names.push_back(Utf8Text::ToUtf16(s.Name));
    // Counted in UTF-16 units, not bytes or characters: a character outside the basic plane uses
    // two of the 31.
    if (names.back().size() > static_cast<size_t>(kMaxNameUnits)) {
      throw ArgumentError("CFB stream name '" + s.Name + "' exceeds 31 characters.", "name");
    }
  }

  Layout layout;
  // Sector and mini-sector counts, all in 64 bits: a sum of per-stream
  // counts that each fit 32 bits may not.
  std::vector<int64_t> first(streams.size(), 0);
  int64_t mini_sectors = 0;
  int64_t regular_sectors = 0;
  for (int64_t i = 0; i < count; ++i) {
    const int64_t size = streams[static_cast<size_t>(i)].Size;
    // A stream of exactly 4096 bytes is regular. Mini streams of 100 and 248 bytes take 2 and 4
    // mini sectors, start at mini sectors 0 and 2, and get tails of 28 and 8 bytes.
    if (size < kMiniStreamCutoff) {
      int64_t c = CheckedSectors(CeilDiv(size, kMiniSectorSize));
      layout.MiniStreams.push_back(static_cast<int32_t>(i));
      layout.MiniTails.push_back(c * kMiniSectorSize - size);
      first[static_cast<size_t>(i)] = mini_sectors;
      mini_sectors += c;
    } else {
      int64_t c = CheckedSectors(CeilDiv(size, kSectorSize));
      layout.RegularStreams.push_back(static_cast<int32_t>(i));
      layout.RegularTails.push_back(c * kSectorSize - size);
      first[static_cast<size_t>(i)] = regular_sectors;
      regular_sectors += c;
    }
  }
  // Mini streams are packed together into ordinary sectors: 6 mini sectors are 384 bytes, so one
  // container sector with a 128-byte tail.
  const int64_t mini_container = CeilDiv(mini_sectors * kMiniSectorSize, kSectorSize);
  layout.MiniStreamTail = mini_container * kSectorSize - mini_sectors * kMiniSectorSize;
  const int64_t mini_fat = CeilDiv(mini_sectors, kEntriesPerSector);
  // Rounds up count + 1 entries, the extra one being the root: 3 streams fit one sector, 4 need
  // two.
  const int64_t dir_sectors = (count + 4) / 4;

  const int64_t n = dir_sectors + mini_fat + mini_container + regular_sectors;
  auto difat_for = [](int64_t fat) {
    return fat > kHeaderDifatEntries ? CeilDiv(fat - kHeaderDifatEntries, kDifatEntriesPerSector) : 0;
  };
  // This first estimate leaves out the FAT and DIFAT themselves. With n = 13952 it gives 109 and
  // no DIFAT; the first pass below raises that to 110 FAT sectors and 1 DIFAT sector, and the next
  // pass changes nothing.
  int64_t fat = CeilDiv(n, kEntriesPerSector);
  int64_t difat = difat_for(fat);
  // Four passes settle the count for every size a container can have: each
  // pass adds the FAT's and DIFAT's own sectors to what the FAT must map.
  for (int pass = 0; pass < 4; ++pass) {
    fat = CeilDiv(n + fat + difat, kEntriesPerSector);
    difat = difat_for(fat);
  }
  const int64_t total = n + fat + difat;
  // Sectors are numbered from 0 after the header, so the last one is total - 1. The second test
  // refuses a plan whose FAT cannot map every sector.
  if (total - 1 > kMaxRegularSector || fat * kEntriesPerSector < total) ThrowTooManySectors();

  layout.TotalSectors = total;
  const int64_t d0 = fat + difat;
  const int64_t f0 = d0 + dir_sectors;
  const int64_t ms0 = f0 + mini_fat;
  const int64_t r0 = ms0 + mini_container;

  // Header.
  layout.Header.assign(kSectorSize, 0);
  auto& h = layout.Header;
  static constexpr uint8_t kSignature[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
  std::memcpy(h.data(), kSignature, sizeof kSignature);
  StoreLe<uint16_t>(h.data() + 24, 0x003E);
  StoreLe<uint16_t>(h.data() + 26, 3);
  StoreLe<uint16_t>(h.data() + 28, 0xFFFE);
  // Sector sizes are stored as shifts: 9 for 512 bytes here, 6 for 64-byte mini sectors below.
  // They must agree with kSectorSize and kMiniSectorSize.
  StoreLe<uint16_t>(h.data() + 30, 9);
  StoreLe<uint16_t>(h.data() + 32, 6);
  Put32(h, 44, static_cast<uint32_t>(fat));
  Put32(h, 48, static_cast<uint32_t>(d0));
  Put32(h, 56, static_cast<uint32_t>(kMiniStreamCutoff));
  Put32(h, 60, mini_fat > 0 ? static_cast<uint32_t>(f0) : kEndOfChain);
  Put32(h, 64, static_cast<uint32_t>(mini_fat));
  Put32(h, 68, difat > 0 ? static_cast<uint32_t>(fat) : kEndOfChain);
  Put32(h, 72, static_cast<uint32_t>(difat));
  for (int32_t i = 0; i < kHeaderDifatEntries; ++i) {
    // The FAT occupies the first sectors, so FAT sector i is simply sector number i.
    Put32(h, 76 + 4 * static_cast<size_t>(i), i < fat ? static_cast<uint32_t>(i) : kFreeSect);
  }

  // FAT.
  layout.Fat.assign(static_cast<size_t>(fat * kSectorSize), 0xFF);
  for (int64_t i = 0; i < fat; ++i) Put32(layout.Fat, static_cast<size_t>(i * 4), kFatSect);
  for (int64_t i = fat; i < fat + difat; ++i) Put32(layout.Fat, static_cast<size_t>(i * 4), kDifSect);
  Chain(layout.Fat, d0, dir_sectors);
  Chain(layout.Fat, f0, mini_fat);
  Chain(layout.Fat, ms0, mini_container);
  for (int32_t index : layout.RegularStreams) {
    const int64_t size = streams[static_cast<size_t>(index)].Size;
    Chain(layout.Fat, r0 + first[static_cast<size_t>(index)], CeilDiv(size, kSectorSize));
  }

  // DIFAT sectors, for FAT sectors past the header's 109.
  layout.Difat.assign(static_cast<size_t>(difat * kSectorSize), 0xFF);
  for (int64_t i = 0; i < difat; ++i) {
    for (int64_t j = 0; j < kDifatEntriesPerSector; ++j) {
      // Continues where the header's list stops: with 110 FAT sectors, slot 0 of the first DIFAT
      // sector holds 109 and the other FAT slots stay free.
      int64_t sector = kHeaderDifatEntries + kDifatEntriesPerSector * i + j;
      if (sector < fat) Put32(layout.Difat, static_cast<size_t>(i * kSectorSize + j * 4), static_cast<uint32_t>(sector));
    }
    Put32(layout.Difat, static_cast<size_t>(i * kSectorSize + 508),
          i + 1 < difat ? static_cast<uint32_t>(fat + i + 1) : kEndOfChain);
  }

  // MiniFAT.
  layout.MiniFat.assign(static_cast<size_t>(mini_fat * kSectorSize), 0xFF);
  for (int32_t index : layout.MiniStreams) {
    const int64_t size = streams[static_cast<size_t>(index)].Size;
    Chain(layout.MiniFat, first[static_cast<size_t>(index)], CeilDiv(size, kMiniSectorSize));
  }

  // Directory: the entries keep input order; only the sibling links follow
  // the sort.
  std::vector<int64_t> order(streams.size());
  for (int64_t i = 0; i < count; ++i) order[static_cast<size_t>(i)] = i;
  std::stable_sort(order.begin(), order.end(), [&](int64_t a, int64_t b) {
    return SortsBefore(names[static_cast<size_t>(a)], names[static_cast<size_t>(b)]);
  });
  std::vector<uint32_t> right(streams.size(), kNoStream);
  for (size_t k = 0; k + 1 < order.size(); ++k) {
    // Links use directory entry numbers, one above the input index because the root is entry 0.
    // For "EncryptedPackage" then "EncryptionInfo", the shorter second name sorts first: the
    // root's child is 2, entry 2 links right to 1, and entry 1 ends the chain.
    right[static_cast<size_t>(order[k])] = static_cast<uint32_t>(order[k + 1] + 1);
  }
  layout.Directory.assign(static_cast<size_t>(dir_sectors * kSectorSize), 0);
  // Covers the unused entries that fill up the last sector as well; a zero link there would name
  // the root entry instead of no entry.
  for (int64_t e = 0; e < dir_sectors * 4; ++e) {
    size_t base = static_cast<size_t>(e * kDirEntrySize);
    Put32(layout.Directory, base + 68, kNoStream);
    Put32(layout.Directory, base + 72, kNoStream);
    Put32(layout.Directory, base + 76, kNoStream);
  }
  static const std::u16string kRootName = u"Root Entry";
  // The root entry locates the mini stream. Its size counts whole mini sectors, including each
  // stream's tail but not MiniStreamTail.
  WriteEntry(layout.Directory, 0, kRootName, 5, kNoStream, static_cast<uint32_t>(order[0] + 1),
             mini_sectors > 0 ? static_cast<uint32_t>(ms0) : kEndOfChain,
             static_cast<uint64_t>(mini_sectors * kMiniSectorSize));
  for (int64_t i = 0; i < count; ++i) {
    const CfbStreamSpec& s = streams[static_cast<size_t>(i)];
    // A mini stream's start is relative to the mini stream, while a regular stream's is an
    // absolute sector number.
    uint32_t start = s.Size < kMiniStreamCutoff ? static_cast<uint32_t>(first[static_cast<size_t>(i)])
                                                : static_cast<uint32_t>(r0 + first[static_cast<size_t>(i)]);
    WriteEntry(layout.Directory, i + 1, names[static_cast<size_t>(i)], 2, right[static_cast<size_t>(i)], kNoStream,
               start, static_cast<uint64_t>(s.Size));
  }
  return layout;
}

// The added 1 is the header, which takes a sector's space but has no number: 10 sectors give 5632
// bytes.
int64_t OleCompoundWriter::Layout::FileLength() const noexcept { return (1 + TotalSectors) * kSectorSize; }

void OleCompoundWriter::WritePadding(Stream& destination, int64_t count) {
  static constexpr std::array<uint8_t, 4096> kZeros{};
  while (count > 0) {
    size_t chunk = static_cast<size_t>(std::min<int64_t>(count, static_cast<int64_t>(kZeros.size())));
    destination.Write({kZeros.data(), chunk});
    count -= static_cast<int64_t>(chunk);
  }
}

namespace {

// A growable memory destination takes the whole container's length at once:
// growing it write by write copies every byte again at each doubling and
// touches twice the memory. A failure truncates it back to what was
// written, as if it had grown write by write.
class MemoryPresize {
 public:
  MemoryPresize(Stream& destination, int64_t length) {
    if (destination.Kind() != StreamKind::kMemory || !destination.CanSeek() || !destination.CanWrite()) return;
    const int64_t at = destination.Position();
    // A destination that is already long enough is left alone, so a failure does not truncate it
    // either.
    if (destination.Length() >= at + length) return;
    destination.SetLength(at + length);
    destination_ = &destination;
  }
  ~MemoryPresize() {
    if (destination_ == nullptr) return;
    // Destructors are noexcept by default, so an exception escaping here would end the program.
    try {
      destination_->SetLength(destination_->Position());
    } catch (...) {
      // The failure already on its way is the one to report.
    }
  }
  void Keep() noexcept { destination_ = nullptr; }
  MemoryPresize(const MemoryPresize&) = delete;
  MemoryPresize& operator=(const MemoryPresize&) = delete;

 private:
  Stream* destination_ = nullptr;
};

}  // namespace

void OleCompoundWriter::Write(Stream& destination, std::span<const CfbStreamSpec> streams) {
  Layout layout = Layout::Create(streams);
  // Created after the plan has been validated, so a rejected list does not resize the destination.
  MemoryPresize presize(destination, layout.FileLength());
  destination.Write(layout.Header);
  destination.Write(layout.Fat);
  if (!layout.Difat.empty()) destination.Write(layout.Difat);
  destination.Write(layout.Directory);
  if (!layout.MiniFat.empty()) destination.Write(layout.MiniFat);
  auto body = [&](int32_t index) {
    const CfbStreamSpec& spec = streams[static_cast<size_t>(index)];
    if (!spec.WriteBody) throw ArgumentNullError("WriteBody");
    CountingStream counted(destination, spec);
    spec.WriteBody(counted);
    counted.Finish();
  };
  for (size_t k = 0; k < layout.MiniStreams.size(); ++k) {
    body(layout.MiniStreams[k]);
    WritePadding(destination, layout.MiniTails[k]);
  }
  // Completes the last mini stream sector so that the first regular stream starts on a sector
  // boundary; zero when there are no mini streams.
  WritePadding(destination, layout.MiniStreamTail);
  for (size_t k = 0; k < layout.RegularStreams.size(); ++k) {
    body(layout.RegularStreams[k]);
    WritePadding(destination, layout.RegularTails[k]);
  }
  // Reached only when everything was written; an exception before this leaves the truncation
  // armed.
  presize.Keep();
}

void OleCompoundWriter::Write(Stream& destination, int64_t size, const std::function<void(Stream&)>& body) {
  if (size < 0 || size > kMaxSingleStreamSize) throw ArgumentOutOfRangeError("size");
  // At least 4096 keeps the stream out of the mini stream, even for size 0. A size of 5000 becomes
  // 5120, with 120 zero bytes after the content.
  const int64_t declared = std::max<int64_t>(kMiniStreamCutoff, CeilDiv(size, kSectorSize) * kSectorSize);
  CfbStreamSpec spec;
  spec.Name = "Workbook";
  spec.Size = declared;
  spec.WriteBody = [&](Stream& out) {
    // The caller's own count is checked as strictly as the padded one.
    CfbStreamSpec inner{"Workbook", size, {}};
    // Two counters are nested: this one holds the caller to `size`, while `out` counts the content
    // plus the padding against `declared`.
    CountingStream counted(out, inner);
    body(counted);
    counted.Finish();
    WritePadding(out, declared - size);
  };
  Write(destination, std::span<const CfbStreamSpec>(&spec, 1));
}

}  // namespace tabulo
