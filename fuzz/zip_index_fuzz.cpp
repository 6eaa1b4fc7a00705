// The ZIP index over any bytes. The first byte picks the options (budgets,
// checksums, entry limit); the rest is the package. It is opened twice, over
// a memory source (zero-copy slices) and over a source that hides its bytes
// (pooled copies, windowed streams): every entry, read whole and streamed in
// small chunks under small budgets, must give the same outcome both ways.
//
// Name lookups are checked against a plain model: each entry's own name,
// its name with slashes for backslashes, and both in capitals, in small
// letters and with every letter's case swapped, whole and cut after each
// separator as prefixes. An exact name always finds itself; any hit's name
// equals the wanted one once ASCII case is folded and backslashes read as
// slashes; and for a wanted name without backslashes the hit is the first
// exact name, else the first backslash twin, else the first case twin.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/io/byte_source.h"
#include "core/io/errors.h"
#include "core/reader/options.h"
#include "core/zip/entry_streams.h"
#include "core/zip/zip_index.h"

namespace {

class HiddenSource final : public tabulo::ByteSource {
 public:
  HiddenSource(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  int64_t Length() const override { return static_cast<int64_t>(size_); }
  size_t ReadAt(int64_t offset, std::span<uint8_t> dest) override {
    if (offset < 0) throw tabulo::ArgumentOutOfRangeError("offset");
    if (static_cast<uint64_t>(offset) >= size_) return 0;
    // Short reads on purpose: callers must loop.
    size_t n = std::min({dest.size(), size_ - static_cast<size_t>(offset), size_t{4099}});
    std::memcpy(dest.data(), data_ + offset, n);
    return n;
  }

 private:
  const uint8_t* data_;
  size_t size_;
};

std::string Digest(std::span<const uint8_t> bytes) {
  // Length and a cheap rolling hash: enough to tell two outcomes apart.
  uint64_t h = 1469598103934665603ull;
  for (uint8_t b : bytes) h = (h ^ b) * 1099511628211ull;
  return std::to_string(bytes.size()) + ":" + std::to_string(h);
}

char Fold(char c) { return c == '\\' ? '/' : (c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c); }

std::string Folded(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = Fold(c);
  return out;
}

std::string Slashed(std::string_view s) {
  std::string out(s);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

// A name in capitals (0), small letters (1) or with every ASCII letter's
// case swapped (2).
std::string Cased(std::string_view s, int how) {
  std::string out(s);
  for (char& c : out) {
    const bool upper = c >= 'A' && c <= 'Z';
    const bool lower = c >= 'a' && c <= 'z';
    if ((how == 0 && lower) || (how == 1 && upper) || (how == 2 && (upper || lower))) c ^= 32;
  }
  return out;
}

// The entry the model says a lookup of `wanted` finds, -1 for none, for a
// wanted name without backslashes: the first exact name, else the first
// whose backslashes read as slashes give it, else the first equal to it
// once case is folded too.
int ModelHit(const tabulo::ZipIndex& index, std::string_view wanted) {
  const auto entries = index.Entries();
  for (int pass = 0; pass < 3; ++pass) {
    for (size_t i = 0; i < entries.size(); ++i) {
      const std::string_view name = index.NameOf(entries[i]);
      const bool hit = pass == 0 ? name == wanted : pass == 1 ? Slashed(name) == wanted : Folded(name) == Folded(wanted);
      if (hit) return static_cast<int>(i);
    }
  }
  return -1;
}

// Whether the model finds an entry whose name begins with `prefix` (without
// backslashes), with backslashes read as slashes and case folded.
bool ModelPrefix(const tabulo::ZipIndex& index, std::string_view prefix) {
  for (const tabulo::ZipEntryRef& e : index.Entries()) {
    const std::string_view name = index.NameOf(e);
    if (name.size() >= prefix.size() && Folded(name.substr(0, prefix.size())) == Folded(prefix)) return true;
  }
  return false;
}

// Checks the lookups of the first entries' names and twins; returns what
// they found, for the two sources to compare.
std::string CheckLookups(const tabulo::ZipIndex& index) {
  std::string found;
  const auto entries = index.Entries();
  const size_t count = std::min<size_t>(entries.size(), 48);
  for (size_t i = 0; i < count; ++i) {
    const std::string name(index.NameOf(entries[i]));
    tabulo::ZipEntryRef hit;
    if (!index.TryGetEntry(name, hit) || !(hit == entries[i])) __builtin_trap();
    if (!index.HasEntryWithPrefix(name)) __builtin_trap();
    std::vector<std::string> wanted = {Slashed(name)};
    for (int how = 0; how < 3; ++how) {
      wanted.push_back(Cased(name, how));
      wanted.push_back(Cased(Slashed(name), how));
    }
    for (const std::string& w : wanted) {
      // The entry itself answers for each of these, so something must.
      if (!index.TryGetEntry(w, hit)) __builtin_trap();
      const std::string_view hit_name = index.NameOf(hit);
      if (Folded(hit_name) != Folded(w)) __builtin_trap();
      size_t at = 0;
      while (at < entries.size() && !(entries[at] == hit)) ++at;
      if (at == entries.size()) __builtin_trap();
      if (w.find('\\') == std::string::npos) {
        if (static_cast<int>(at) != ModelHit(index, w)) __builtin_trap();
      } else {
        // Taken as it stands, a backslash in the wanted name is no slash:
        // only an exact name is sure to win.
        for (size_t j = 0; j < entries.size(); ++j) {
          if (index.NameOf(entries[j]) == w && j != at) __builtin_trap();
        }
      }
      found += std::to_string(at) + ",";
      if (!index.HasEntryWithPrefix(w)) __builtin_trap();
      for (size_t cut = 0; cut < w.size(); ++cut) {
        if (w[cut] != '/' && w[cut] != '\\') continue;
        const std::string_view prefix = std::string_view(w).substr(0, cut + 1);
        if (!index.HasEntryWithPrefix(prefix)) __builtin_trap();
        const std::string longer = std::string(prefix) + "a";
        if (w.find('\\') == std::string::npos &&
            index.HasEntryWithPrefix(longer) != ModelPrefix(index, longer)) {
          __builtin_trap();
        }
      }
    }
  }
  return found;
}

std::vector<std::string> Outcomes(tabulo::ByteSourcePtr source, const tabulo::TabuloOptions& options,
                                  int64_t budget) {
  std::vector<std::string> out;
  std::shared_ptr<tabulo::ZipIndex> index;
  try {
    index = tabulo::ZipIndex::Open(std::move(source), options);
  } catch (const tabulo::TabuloError& e) {
    out.push_back(std::string("open: ") + e.what());
    return out;
  }
  out.push_back(CheckLookups(*index));
  auto workbook = std::make_shared<tabulo::DecompressedByteCounter>("MaxTotalDecompressedBytes", budget);
  int count = 0;
  for (const tabulo::ZipEntryRef& e : index->Entries()) {
    if (++count > 32) break;
    try {
      auto bytes = index->ReadEntry(e, workbook.get(), "MaxSharedStringBytes", budget / 2);
      out.push_back(Digest(bytes.Bytes()));
    } catch (const tabulo::TabuloError& err) {
      out.push_back(std::string("read: ") + err.what());
    }
    std::vector<uint8_t> got;
    try {
      auto stream = index->OpenEntryStream(e, workbook->Fork(), options, "Part", budget);
      uint8_t buf[1000];
      for (size_t n; (n = stream->Read(buf)) > 0;) {
        got.insert(got.end(), buf, buf + n);
        if (static_cast<int64_t>(got.size()) > e.UncompressedSize) __builtin_trap();
      }
      if (static_cast<int64_t>(got.size()) != e.UncompressedSize) __builtin_trap();
      out.push_back(Digest(got));
    } catch (const tabulo::TabuloError& err) {
      out.push_back(std::string("stream: ") + err.what());
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t mode = data[0];
  const uint8_t* pkg = data + 1;
  const size_t len = size - 1;
  const int64_t budget = int64_t{1} << (12 + (mode & 7));  // 4 KiB to 512 KiB
  auto options = tabulo::TabuloOptions::Default()
                     .WithVerifyZipChecksums((mode & 8) == 0)
                     .WithMaxZipEntries((mode & 16) != 0 ? 3 : 0)
                     .WithMaxTotalDecompressedBytes(budget);
  auto memory = std::make_shared<tabulo::MemoryByteSource>(std::span<const uint8_t>(pkg, len), nullptr);
  auto a = Outcomes(memory, options, budget);
  auto b = Outcomes(std::make_shared<HiddenSource>(pkg, len), options, budget);
  if (a != b) __builtin_trap();
  return 0;
}
