// The XLSX reader over packages whose entries are stored, with the ZIP
// checksums off, so that a mutation inside a part reaches the XML readers
// (workbook, relationships, styles, shared strings, table parts, rows)
// instead of failing the CRC-32 or the inflater. The reading is the package
// target's own (xlsx_package_read.h).
//
// A byte mutation that inserts or erases bytes inside a part would shift
// every later offset of the package and break its central directory, so the
// custom mutator takes the package apart, mutates one entry's data (or,
// now and then, its name) with libFuzzer's own mutator and writes the
// package anew, entries stored, offsets and CRC-32s right. One mutation in
// sixteen, and every input that is not such a package, is mutated as plain
// bytes, which keeps the container fuzzed too. The crossover moves whole
// entries between two packages.
//
// Seeds: fuzz/corpus/xlsx_stored/, made by fuzz/make_xlsx_stored_seeds.py.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <random>
#include <span>
#include <vector>

#include "core/io/endian.h"
#include "core/zip/crc32.h"
#include "xlsx_package_read.h"

// libFuzzer's own mutator. Weak, so that the replay build, which never calls
// the custom mutator, links without libFuzzer.
extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t max_size) __attribute__((weak));

namespace {

using tabulo::LoadLe16;
using tabulo::LoadLe32;

constexpr uint32_t kLocalSignature = 0x04034b50;
constexpr uint32_t kCentralSignature = 0x02014b50;
constexpr uint32_t kEndSignature = 0x06054b50;
constexpr size_t kLocalSize = 30;
constexpr size_t kCentralSize = 46;
constexpr size_t kEndSize = 22;
constexpr size_t kMaxComment = 0xFFFF;
// Keeps a package's entry count in its 16-bit field and each mutation cheap.
constexpr size_t kMaxEntries = 64;

struct Entry {
  std::vector<uint8_t> name;
  std::vector<uint8_t> data;
};

// The entries of a package whose every entry is stored, read through its
// central directory; false for anything else (a deflated entry, a ZIP64
// package, bytes out of place), which the caller then mutates as bytes.
bool Unpack(std::span<const uint8_t> in, std::vector<Entry>& entries) {
  if (in.size() < kEndSize) return false;
  size_t end = in.size() - kEndSize;
  while (LoadLe32(in, end) != kEndSignature) {
    if (end == 0 || in.size() - end >= kEndSize + kMaxComment) return false;
    --end;
  }
  const size_t count = LoadLe16(in, end + 10);
  const size_t dir_size = LoadLe32(in, end + 12);
  const size_t dir = LoadLe32(in, end + 16);
  if (count == 0 || count > kMaxEntries || dir > end || dir_size > end - dir) return false;
  const std::span<const uint8_t> central = in.subspan(dir, dir_size);
  size_t p = 0;
  for (size_t i = 0; i < count; ++i) {
    if (central.size() - p < kCentralSize || LoadLe32(central, p) != kCentralSignature) return false;
    const uint32_t method = LoadLe16(central, p + 10);
    const size_t packed = LoadLe32(central, p + 20);
    const size_t unpacked = LoadLe32(central, p + 24);
    const size_t name_len = LoadLe16(central, p + 28);
    const size_t rest = name_len + LoadLe16(central, p + 30) + LoadLe16(central, p + 32);
    const size_t local = LoadLe32(central, p + 42);
    if (method != 0 || packed != unpacked || central.size() - p - kCentralSize < rest) return false;
    if (local > in.size() || in.size() - local < kLocalSize || LoadLe32(in, local) != kLocalSignature) return false;
    const size_t start = local + kLocalSize + LoadLe16(in, local + 26) + LoadLe16(in, local + 28);
    if (start > in.size() || in.size() - start < packed) return false;
    const uint8_t* name = central.data() + p + kCentralSize;
    entries.push_back(Entry{{name, name + name_len}, {in.data() + start, in.data() + start + packed}});
    p += kCentralSize + rest;
  }
  return true;
}

size_t PackedSize(const std::vector<Entry>& entries) {
  size_t size = kEndSize;
  for (const Entry& e : entries) size += kLocalSize + kCentralSize + 2 * e.name.size() + e.data.size();
  return size;
}

void Put16(uint8_t*& p, size_t v) {
  tabulo::StoreLe(p, static_cast<uint16_t>(v));
  p += 2;
}

void Put32(uint8_t*& p, size_t v) {
  tabulo::StoreLe(p, static_cast<uint32_t>(v));
  p += 4;
}

void PutBytes(uint8_t*& p, const std::vector<uint8_t>& bytes) {
  if (!bytes.empty()) std::memcpy(p, bytes.data(), bytes.size());
  p += bytes.size();
}

// Writes the entries, stored, as a whole package into out (which holds
// PackedSize(entries) bytes) and returns its size. The DOS date is
// 1980-01-01, the earliest there is.
size_t Pack(const std::vector<Entry>& entries, uint8_t* out) {
  std::vector<size_t> offsets;
  std::vector<uint32_t> crcs;
  uint8_t* p = out;
  for (const Entry& e : entries) {
    offsets.push_back(static_cast<size_t>(p - out));
    crcs.push_back(tabulo::Crc32::Update(0, e.data));
    Put32(p, kLocalSignature);
    for (size_t v : {10, 0, 0, 0, 0x21}) Put16(p, v);  // version, flags, method, time, date
    for (size_t v : {size_t{crcs.back()}, e.data.size(), e.data.size()}) Put32(p, v);
    for (size_t v : {e.name.size(), size_t{0}}) Put16(p, v);
    PutBytes(p, e.name);
    PutBytes(p, e.data);
  }
  const size_t dir = static_cast<size_t>(p - out);
  for (size_t i = 0; i < entries.size(); ++i) {
    const Entry& e = entries[i];
    Put32(p, kCentralSignature);
    for (size_t v : {10, 10, 0, 0, 0, 0x21}) Put16(p, v);  // made by, needed, flags, method, time, date
    for (size_t v : {size_t{crcs[i]}, e.data.size(), e.data.size()}) Put32(p, v);
    for (size_t v : {e.name.size(), size_t{0}, size_t{0}, size_t{0}, size_t{0}}) Put16(p, v);
    Put32(p, 0);  // external attributes
    Put32(p, offsets[i]);
    PutBytes(p, e.name);
  }
  const size_t dir_size = static_cast<size_t>(p - out) - dir;
  Put32(p, kEndSignature);
  for (size_t v : {size_t{0}, size_t{0}, entries.size(), entries.size()}) Put16(p, v);
  Put32(p, dir_size);
  Put32(p, dir);
  Put16(p, 0);  // comment length
  return static_cast<size_t>(p - out);
}

// Packs into out when the package fits max_size; 0 otherwise.
size_t PackInto(const std::vector<Entry>& entries, uint8_t* out, size_t max_size) {
  if (entries.empty() || entries.size() > kMaxEntries || PackedSize(entries) > max_size) return 0;
  return Pack(entries, out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const tabulo::TabuloOptions options =
      tabulo::fuzz::PackageFuzzOptions().WithVerifyZipChecksums(false);
  tabulo::fuzz::ReadXlsxPackage(data, size, options);
  return 0;
}

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t max_size, unsigned int seed) {
  std::minstd_rand rng(seed);
  std::vector<Entry> entries;
  if (rng() % 16 == 0 || !Unpack({data, size}, entries)) return LLVMFuzzerMutate(data, size, max_size);
  Entry& entry = entries[rng() % entries.size()];
  // A name is written twice (local header and central directory) and its
  // length is a 16-bit field. Renaming tries the lookups of parts by name.
  const bool rename = rng() % 8 == 0;
  std::vector<uint8_t>& bytes = rename ? entry.name : entry.data;
  const size_t copies = rename ? 2 : 1;
  const size_t others = PackedSize(entries) - copies * bytes.size();
  if (others >= max_size) return LLVMFuzzerMutate(data, size, max_size);
  size_t room = (max_size - others) / copies;
  if (rename && room > 0xFFFF) room = 0xFFFF;
  if (room == 0 || room < bytes.size()) return LLVMFuzzerMutate(data, size, max_size);
  const size_t old = bytes.size();
  bytes.resize(room);
  bytes.resize(LLVMFuzzerMutate(bytes.data(), old, room));
  const size_t packed = PackInto(entries, data, max_size);
  return packed != 0 ? packed : LLVMFuzzerMutate(data, size, max_size);
}

extern "C" size_t LLVMFuzzerCustomCrossOver(const uint8_t* data1, size_t size1, const uint8_t* data2,
                                            size_t size2, uint8_t* out, size_t max_out, unsigned int seed) {
  std::minstd_rand rng(seed);
  std::vector<Entry> first, second;
  if (!Unpack({data1, size1}, first) || !Unpack({data2, size2}, second)) return 0;
  // An entry of the second package replaces the first's entry of the same
  // name, or joins it: a styles or table part of one workbook in another.
  Entry& moved = second[rng() % second.size()];
  bool replaced = false;
  for (Entry& e : first) {
    if (e.name == moved.name) {
      e.data = std::move(moved.data);
      replaced = true;
      break;
    }
  }
  if (!replaced) first.push_back(std::move(moved));
  return PackInto(first, out, max_out);
}
