#include "core/cfb/cfb_container.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "core/io/endian.h"
#include "core/io/errors.h"
#include "core/io/limits.h"
#include "core/io/utf8_text.h"
#include "core/reader/options.h"

namespace tabulo {

namespace {

constexpr uint8_t kSignature[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
constexpr int kHeaderSize = 512;
constexpr int kHeaderDifatEntries = 109;
constexpr int kDirEntrySize = 128;
constexpr int32_t kFreeSector = -1;
constexpr int32_t kFatSector = -3;
constexpr int64_t kInt32Max = std::numeric_limits<int32_t>::max();
// First reservation for stores whose size comes from a declared count; they
// grow from here as sectors are really read, so a header that lies about its
// counts cannot make us allocate more than the file holds.
constexpr size_t kFirstReservation = 1 << 16;

[[noreturn]] void Fail(const char* message) { throw InvalidDataError(message); }

void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string DecodeUtf16Le(std::span<const uint8_t> bytes) {
  std::string out;
  size_t units = bytes.size() / 2;
  for (size_t i = 0; i < units; ++i) {
    uint32_t u = LoadLe16(bytes, i * 2);
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units) {
      uint32_t low = LoadLe16(bytes, (i + 1) * 2);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        AppendUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
        ++i;
        continue;
      }
    }
    AppendUtf8(out, (u >= 0xD800 && u <= 0xDFFF) ? 0xFFFD : u);
  }
  if (bytes.size() % 2 != 0) AppendUtf8(out, 0xFFFD);
  return out;
}

// Simple upper-case folding of ASCII and Latin-1 letters: the names of the
// streams readers look for are ASCII, and a full Unicode table would buy
// nothing here.
uint32_t FoldCase(uint32_t cp) {
  if (cp >= 'a' && cp <= 'z') return cp - 32;
  if (cp >= 0xE0 && cp <= 0xFE && cp != 0xF7) return cp - 32;
  return cp;
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  const std::span<const uint8_t> x = Utf8Text::Bytes(a), y = Utf8Text::Bytes(b);
  size_t i = 0, j = 0;
  while (i < x.size() && j < y.size()) {
    const uint32_t c = Utf8Text::NextCodePoint(x, i);
    if (FoldCase(c) != FoldCase(Utf8Text::NextCodePoint(y, j))) return false;
  }
  return i == a.size() && j == b.size();
}

// A view over a regular (FAT) stream: reads go to the source on demand, one
// source read per run of consecutive sectors.
class CfbStreamView final : public Stream {
 public:
  CfbStreamView(ByteSourcePtr source, PooledArray<int32_t> sectors, size_t count,
                int64_t length, int32_t sector_size)
      : source_(std::move(source)), sectors_(std::move(sectors)), count_(count),
        length_(length), sector_size_(sector_size) {}

  bool CanRead() const override { return !disposed_; }
  bool CanSeek() const override { return !disposed_; }
  int64_t Length() override {
    CheckOpen();
    return length_;
  }
  int64_t Position() override {
    CheckOpen();
    return position_;
  }
  void SetPosition(int64_t value) override {
    CheckOpen();
    if (value < 0) throw ArgumentOutOfRangeError("value");
    position_ = value;
  }
  int64_t Seek(int64_t offset, SeekOrigin origin) override {
    CheckOpen();
    position_ = SeekTarget(offset, origin, position_, [&] { return length_; });
    return position_;
  }
  void SetLength(int64_t) override {
    throw UnsupportedError("The stream does not support setting its length.");
  }
  void Write(std::span<const uint8_t>) override {
    throw UnsupportedError("The stream does not support writing.");
  }
  void Dispose() override {
    if (disposed_) return;
    disposed_ = true;
    sectors_.Return();
  }

  size_t Read(std::span<uint8_t> dest) override {
    CheckOpen();
    if (position_ >= length_ || dest.empty()) return 0;
    int64_t k = std::min<int64_t>(length_ - position_, static_cast<int64_t>(dest.size()));
    int64_t copied = 0;
    const int64_t ss = sector_size_;
    while (copied < k) {
      int64_t absolute = position_ + copied;
      size_t index = static_cast<size_t>(absolute / ss);
      int64_t within = absolute % ss;
      int64_t want = k - copied;
      int64_t run = ss - within;
      size_t last = index;
      // The list holds ceil(length / sector size) entries, so every byte
      // below length has its sector.
      while (run < want && last + 1 < count_ && sectors_[last + 1] == sectors_[last] + 1) {
        ++last;
        run += ss;
      }
      int64_t take = std::min(run, want);
      int64_t offset = (static_cast<int64_t>(sectors_[index]) + 1) * ss + within;
      source_->ReadExactly(offset,
                dest.subspan(static_cast<size_t>(copied), static_cast<size_t>(take)));
      copied += take;
    }
    position_ += k;
    return static_cast<size_t>(k);
  }

 private:
  void CheckOpen() const {
    if (disposed_) throw ObjectDisposedError("CfbStreamView");
  }

  ByteSourcePtr source_;
  PooledArray<int32_t> sectors_;
  size_t count_;
  int64_t length_;
  int32_t sector_size_;
  int64_t position_ = 0;
  bool disposed_ = false;
};

}  // namespace

std::string DirectoryEntry::ToString() const {
  return "DirectoryEntry { Name = " + Name + ", ObjectType = " + DecimalText(ObjectType) +
         ", StartSector = " + DecimalText(StartSector) + ", Size = " + DecimalText(Size) + " }";
}

std::unique_ptr<CfbContainer> CfbContainer::Open(ByteSourcePtr source, bool owns_source,
                                                 const TabuloOptions& /*options*/,
                                                 std::span<const uint8_t> memory_view) {
  if (source == nullptr) throw ArgumentNullError("source");
  std::unique_ptr<CfbContainer> c(new CfbContainer());
  c->source_ = std::move(source);
  c->memory_view_ = memory_view;
  c->Load();  // on failure c is destroyed without owning, so the source stays open
  c->owns_ = owns_source;
  return c;
}

std::unique_ptr<CfbContainer> CfbContainer::Open(StreamPtr stream, bool owns_stream,
                                                 const TabuloOptions& options,
                                                 std::span<const uint8_t> memory_view) {
  if (stream == nullptr) throw ArgumentNullError("stream");
  if (!stream->CanRead() || !stream->CanSeek()) {
    throw ArgumentError("The stream must be readable and seekable.", "stream");
  }
  // Memory and file streams are read in place; other seekable streams through
  // a locked seek-then-read source. The stream itself is disposed here, not
  // by the source, and only when owned.
  ByteSourcePtr source = ByteSource::TryCreate(stream, /*leave_open=*/true);
  if (source == nullptr) throw ArgumentError("The stream must be readable and seekable.", "stream");
  auto c = Open(std::move(source), false, options, memory_view);
  c->stream_ = std::move(stream);
  c->owns_ = owns_stream;
  return c;
}

CfbContainer::~CfbContainer() { Dispose(); }

void CfbContainer::Dispose() noexcept {
  if (disposed_) return;
  disposed_ = true;
  ReleaseFat();
  if (owns_) {
    if (stream_ != nullptr) stream_->Dispose();
    else if (source_ != nullptr) source_->Dispose();
  }
}

void CfbContainer::ReleaseFat() noexcept {
  if (fat_released_) return;
  fat_released_ = true;
  fat_.Return();
}

std::span<const int32_t> CfbContainer::Fat() const noexcept {
  if (fat_released_) return {};
  return {fat_.data(), static_cast<size_t>(fat_entries_)};
}

void CfbContainer::Load() {
  length_ = source_->Length();
  if (length_ < kHeaderSize) Fail("The stream is not an OLE compound document.");
  uint8_t header_bytes[kHeaderSize];
  source_->ReadExactly(0, header_bytes);
  std::span<const uint8_t> header(header_bytes);
  if (std::memcmp(header_bytes, kSignature, sizeof kSignature) != 0) {
    Fail("The stream is not an OLE compound document.");
  }
  // The shifts are checked as numbers before anything is shifted by them: a
  // hostile shift of 32 or more would make `1 << shift` undefined.
  uint16_t sector_shift = LoadLe16(header, 30);
  uint16_t mini_shift = LoadLe16(header, 32);
  if (sector_shift < 9 || sector_shift > 12 || mini_shift != 6) {
    Fail("Unsupported OLE sector size.");
  }
  sector_size_ = 1 << sector_shift;
  if (LoadLe32(header, 56) != static_cast<uint32_t>(kMiniStreamCutoff)) {
    Fail("Unsupported OLE mini stream cutoff.");
  }
  whole_sectors_ = length_ / sector_size_;
  int32_t fat_sectors = static_cast<int32_t>(LoadLe32(header, 44));
  int32_t first_dir_sector = static_cast<int32_t>(LoadLe32(header, 48));
  first_mini_fat_sector_ = static_cast<int32_t>(LoadLe32(header, 60));
  mini_fat_sectors_ = static_cast<int32_t>(LoadLe32(header, 64));
  int32_t first_difat_sector = static_cast<int32_t>(LoadLe32(header, 68));
  int32_t difat_sectors = static_cast<int32_t>(LoadLe32(header, 72));
  if (fat_sectors < 0 || fat_sectors > whole_sectors_ || difat_sectors < 0 ||
      difat_sectors > whole_sectors_ || mini_fat_sectors_ < 0 ||
      mini_fat_sectors_ > whole_sectors_) {
    Fail("The OLE FAT sector count is out of range.");
  }

  // DIFAT: the FAT's own sector numbers.
  const size_t wanted = static_cast<size_t>(fat_sectors);
  std::vector<int32_t> fat_list;
  fat_list.reserve(std::min(wanted, kFirstReservation));
  for (int i = 0; i < kHeaderDifatEntries && fat_list.size() < wanted; ++i) {
    int32_t s = static_cast<int32_t>(LoadLe32(header, 76 + 4 * i));
    if (s >= 0) fat_list.push_back(s);
  }
  if (fat_list.size() < wanted) {
    const size_t per_sector = static_cast<size_t>(sector_size_ / 4 - 1);
    std::vector<uint8_t> buf(static_cast<size_t>(sector_size_));
    int32_t s = first_difat_sector;
    for (int32_t walked = 0; walked < difat_sectors && s >= 0 && fat_list.size() < wanted;
         ++walked) {
      ReadSector(s, buf);
      for (size_t i = 0; i < per_sector && fat_list.size() < wanted; ++i) {
        int32_t v = static_cast<int32_t>(LoadLe32(buf, 4 * i));
        if (v >= 0) fat_list.push_back(v);
      }
      s = static_cast<int32_t>(LoadLe32(buf, 4 * per_sector));
    }
  }
  if (fat_list.size() < wanted) Fail("The OLE DIFAT is incomplete.");

  // FAT: grown as its sectors are read. Sectors are copied straight into the
  // int32 table: the entries are little-endian like both targets (endian.h
  // asserts it), so this is the same as loading each one.
  const int64_t per_fat_sector = sector_size_ / 4;
  if (static_cast<int64_t>(fat_sectors) * per_fat_sector > kInt32Max) {
    Fail("The OLE FAT table is too large.");
  }
  const size_t total_entries = static_cast<size_t>(fat_sectors * per_fat_sector);
  fat_ = PooledArray<int32_t>(std::min(total_entries, kFirstReservation));
  size_t filled = 0;
  for (int32_t s : fat_list) {
    if (filled + per_fat_sector > fat_.size()) {
      fat_.Grow(std::min(total_entries, std::max(fat_.size() * 2, filled + per_fat_sector)),
                filled);
    }
    ReadSector(s, std::span<uint8_t>(reinterpret_cast<uint8_t*>(fat_.data() + filled),
                                     static_cast<size_t>(sector_size_)));
    filled += static_cast<size_t>(per_fat_sector);
  }
  fat_entries_ = static_cast<int32_t>(total_entries);

  std::vector<uint8_t> dir = ReadChain(first_dir_sector, -1);
  ParseDirectory(dir);
  if (directory_.empty()) Fail("The OLE directory is empty.");
}

int64_t CfbContainer::SectorOffset(int32_t sector) const {
  if (sector < 0) Fail("Invalid OLE sector offset.");
  return (static_cast<int64_t>(sector) + 1) * sector_size_;
}

void CfbContainer::ReadSector(int32_t sector, std::span<uint8_t> dest) const {
  int64_t offset = SectorOffset(sector);
  if (offset > length_ - static_cast<int64_t>(dest.size())) {
    Fail("The OLE compound file references a sector outside the container.");
  }
  source_->ReadExactly(offset, dest);
}

void CfbContainer::CheckFat() const {
  if (fat_released_) {
    throw InvalidOperationError("The compound file's FAT has been released.");
  }
}

int32_t CfbContainer::NextSector(int32_t sector) const {
  if (static_cast<uint32_t>(sector) >= static_cast<uint32_t>(fat_entries_)) {
    Fail("Invalid OLE FAT chain.");
  }
  int32_t next = fat_[static_cast<size_t>(sector)];
  if (next == kFreeSector || next == kFatSector) Fail("Invalid OLE FAT sector reference.");
  return next;
}

int64_t CfbContainer::ChainLength(int32_t start, int64_t limit) const {
  CheckFat();
  std::vector<uint8_t> visited(static_cast<size_t>(fat_entries_), 0);
  int64_t total = 0;
  int64_t count = 0;
  int32_t s = start;
  while (s >= 0 && (limit < 0 || total < limit)) {
    // A chain can hold each sector once, and no more sectors than the file
    // has: anything else loops or points outside.
    if (s >= fat_entries_ || visited[static_cast<size_t>(s)] != 0 || ++count > whole_sectors_) {
      Fail("OLE FAT chain contains a cycle.");
    }
    visited[static_cast<size_t>(s)] = 1;
    int64_t add = limit < 0 ? sector_size_ : std::min<int64_t>(sector_size_, limit - total);
    if (__builtin_add_overflow(total, add, &total)) {
      Fail("Arithmetic operation resulted in an overflow.");
    }
    s = NextSector(s);
  }
  return total;
}

std::vector<uint8_t> CfbContainer::ReadChain(int32_t start, int64_t limit,
                                             int64_t* chain_length) const {
  if (chain_length != nullptr) *chain_length = 0;
  if (start < 0) return {};
  const int64_t total = ChainLength(start, limit);
  if (chain_length != nullptr) *chain_length = total;
  std::vector<uint8_t> out(static_cast<size_t>(total));
  int64_t done = 0;
  int32_t s = start;
  while (done < total) {
    int32_t first = s;
    int64_t run = sector_size_;
    int32_t next = NextSector(s);
    while (run < total - done && next == s + 1) {
      s = next;
      next = NextSector(s);
      run += sector_size_;
    }
    int64_t take = std::min(run, total - done);
    int64_t offset = SectorOffset(first);
    if (offset > length_ - take) {
      if (chain_length == nullptr) {
        Fail("The OLE compound file references a sector outside the container.");
      }
      // The file ends inside this run: keep the bytes it holds and none
      // after, even of later runs that lie inside the file, so that what is
      // returned is always a prefix of the chain.
      const int64_t held = std::max<int64_t>(0, length_ - offset);
      source_->ReadExactly(offset,
                std::span<uint8_t>(out.data() + done, static_cast<size_t>(held)));
      out.resize(static_cast<size_t>(done + held));
      return out;
    }
    source_->ReadExactly(offset,
              std::span<uint8_t>(out.data() + done, static_cast<size_t>(take)));
    done += take;
    s = next;
  }
  return out;
}

void CfbContainer::ParseDirectory(std::span<const uint8_t> bytes) {
  const size_t count = bytes.size() / kDirEntrySize;
  directory_.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    auto e = bytes.subspan(i * kDirEntrySize, kDirEntrySize);
    uint16_t name_len = LoadLe16(e, 64);
    if (name_len > 64) Fail("The OLE directory entry name length is out of range.");
    DirectoryEntry entry;
    if (name_len >= 2) entry.Name = DecodeUtf16Le(e.first(name_len - 2u));
    entry.ObjectType = e[66];
    entry.StartSector = static_cast<int32_t>(LoadLe32(e, 116));
    entry.Size = static_cast<int64_t>(LoadLe64(e, 120));
    directory_.push_back(std::move(entry));
  }
}

bool CfbContainer::TryFindEntry(std::string_view name, DirectoryEntry& out) const {
  for (const auto& e : directory_) {
    if (e.ObjectType == kStreamObject && EqualsIgnoreCase(e.Name, name)) {
      out = e;
      return true;
    }
  }
  out = DirectoryEntry{};
  return false;
}

const DirectoryEntry& CfbContainer::FindStreamEntry(std::string_view name) const {
  for (const auto& e : directory_) {
    if (e.ObjectType == kStreamObject && EqualsIgnoreCase(e.Name, name)) {
      if (e.Size < 0 || e.Size > length_) {
        throw InvalidDataError("The OLE '" + std::string(name) +
                               "' stream size exceeds the container.");
      }
      return e;
    }
  }
  throw InvalidDataError("The OLE document does not contain a '" + std::string(name) +
                         "' stream.");
}

void CfbContainer::LoadMiniStream(std::vector<uint8_t>& mini_stream, int64_t& declared,
                                  std::vector<int32_t>& mini_fat) const {
  mini_fat.clear();
  mini_stream.clear();
  declared = 0;
  if (first_mini_fat_sector_ >= 0 && mini_fat_sectors_ > 0) {
    int64_t bytes = static_cast<int64_t>(mini_fat_sectors_) * sector_size_;
    if (bytes > kInt32Max) Fail("The OLE mini FAT sector count is too large.");
    std::vector<uint8_t> raw = ReadChain(first_mini_fat_sector_, bytes);
    mini_fat.resize(raw.size() / 4);
    std::memcpy(mini_fat.data(), raw.data(), mini_fat.size() * 4);
  }
  const DirectoryEntry& root = directory_[0];
  if (root.Size > kInt32Max) Fail("The OLE root entry size exceeds the container.");
  // Writers pad the container to whole mini sectors and files are found cut
  // inside that padding, so its tail may lie past the end of the file: only
  // the mini sectors' bytes a stream reads must be there (ReadMiniChain).
  if (root.StartSector >= 0 && root.Size > 0) {
    mini_stream = ReadChain(root.StartSector, root.Size, &declared);
  }
  if (mini_fat.empty() || declared == 0) Fail("The OLE mini stream is missing.");
}

namespace {

// `mini_stream` is the part of the container (of `declared` bytes) that lies
// inside the file.
std::vector<uint8_t> ReadMiniChain(const std::vector<uint8_t>& mini_stream, int64_t declared,
                                   const std::vector<int32_t>& mini_fat, int32_t start,
                                   int64_t size) {
  if (declared < size) Fail("Invalid OLE mini stream size.");
  const int64_t held = static_cast<int64_t>(mini_stream.size());
  std::vector<uint8_t> out(static_cast<size_t>(size), 0);
  std::vector<uint8_t> visited(mini_fat.size(), 0);
  int64_t copied = 0;
  int32_t s = start;
  const int64_t ms = CfbContainer::kMiniSectorSize;
  while (s >= 0 && copied < size) {
    int64_t take = std::min(ms, size - copied);
    int64_t at = static_cast<int64_t>(s) * ms;
    if (at > declared - take) Fail("Invalid OLE mini sector chain.");
    if (at > held - take) {
      Fail("The OLE compound file references a sector outside the container.");
    }
    std::memcpy(out.data() + copied, mini_stream.data() + at, static_cast<size_t>(take));
    copied += take;
    if (static_cast<size_t>(s) >= mini_fat.size() || visited[static_cast<size_t>(s)] != 0) {
      Fail("Invalid OLE mini FAT chain.");
    }
    visited[static_cast<size_t>(s)] = 1;
    s = mini_fat[static_cast<size_t>(s)];
  }
  // A mini chain that ends early leaves zeros at the end: writers pad small
  // streams loosely and readers of such files expect the declared size.
  return out;
}

}  // namespace

std::vector<uint8_t> CfbContainer::ReadStream(std::string_view name, int64_t max_bytes) {
  const DirectoryEntry& e = FindStreamEntry(name);
  ReaderLimits::Check(e.Size, max_bytes, "maxBytes");
  // An empty stream has no sectors to read, wherever its start points.
  if (e.Size == 0) return {};
  if (e.Size >= kMiniStreamCutoff || e.StartSector < 0) {
    std::vector<uint8_t> bytes = ReadChain(e.StartSector, e.Size);
    // Same failure as OpenStream on the same chain: a short chain is damage,
    // never a shorter stream.
    if (static_cast<int64_t>(bytes.size()) < e.Size) Fail("The OLE Workbook chain ended early.");
    return bytes;
  }
  std::vector<uint8_t> mini_stream;
  int64_t declared = 0;
  std::vector<int32_t> mini_fat;
  LoadMiniStream(mini_stream, declared, mini_fat);
  return ReadMiniChain(mini_stream, declared, mini_fat, e.StartSector, e.Size);
}

std::span<const uint8_t> CfbContainer::ContiguousStreamView(std::string_view name,
                                                           int64_t max_bytes) {
  const DirectoryEntry& e = FindStreamEntry(name);
  ReaderLimits::Check(e.Size, max_bytes, "maxBytes");
  if (memory_view_.empty() || e.Size < kMiniStreamCutoff || e.StartSector < 0) return {};
  CheckFat();
  const int64_t count = (e.Size + sector_size_ - 1) / sector_size_;
  // Each link must name the next sector up, so the walk can neither loop nor
  // run longer than the stream.
  int32_t s = e.StartSector;
  for (int64_t k = 1; k < count; ++k) {
    const int32_t next = NextSector(s);
    if (next != s + 1) return {};
    s = next;
  }
  const int64_t offset = SectorOffset(e.StartSector);
  if (offset > static_cast<int64_t>(memory_view_.size()) ||
      e.Size > static_cast<int64_t>(memory_view_.size()) - offset) {
    return {};
  }
  return memory_view_.subspan(static_cast<size_t>(offset), static_cast<size_t>(e.Size));
}

StreamPtr CfbContainer::OpenStream(std::string_view name) {
  const DirectoryEntry& e = FindStreamEntry(name);
  if (e.Size == 0) return std::make_shared<MemoryStream>(std::span<const uint8_t>{}, nullptr);
  if (e.Size >= kMiniStreamCutoff || e.StartSector < 0) {
    int64_t count = (e.Size + sector_size_ - 1) / sector_size_;
    if (count > kInt32Max) Fail("Arithmetic operation resulted in an overflow.");
    PooledArray<int32_t> sectors = CollectChain(e.StartSector, static_cast<int32_t>(count));
    return std::make_shared<CfbStreamView>(source_, std::move(sectors),
                                           static_cast<size_t>(count), e.Size, sector_size_);
  }
  std::vector<uint8_t> mini_stream;
  int64_t declared = 0;
  std::vector<int32_t> mini_fat;
  LoadMiniStream(mini_stream, declared, mini_fat);
  auto bytes = std::make_shared<std::vector<uint8_t>>(
      ReadMiniChain(mini_stream, declared, mini_fat, e.StartSector, e.Size));
  std::span<const uint8_t> view(bytes->data(), bytes->size());
  return std::make_shared<MemoryStream>(view, std::move(bytes));
}

PooledArray<int32_t> CfbContainer::CollectChain(int32_t start, int32_t count) {
  if (count <= 0) return {};
  CheckFat();
  const size_t wanted = static_cast<size_t>(count);
  PooledArray<int32_t> list(std::min(wanted, kFirstReservation));
  std::vector<uint8_t> visited(static_cast<size_t>(fat_entries_), 0);
  size_t stored = 0;
  int32_t s = start;
  while (stored < wanted) {
    if (s < 0) Fail("The OLE Workbook chain ended early.");
    if (s >= fat_entries_) Fail("Invalid OLE FAT chain.");
    if (visited[static_cast<size_t>(s)] != 0) Fail("OLE FAT chain contains a cycle.");
    visited[static_cast<size_t>(s)] = 1;
    if (stored == list.size()) list.Grow(std::min(wanted, list.size() * 2), stored);
    list[stored++] = s;
    // The last sector's successor is not needed, so its FAT entry is not
    // judged: a stream ends where its size says.
    if (stored < wanted) s = NextSector(s);
  }
  return list;
}

}  // namespace tabulo
