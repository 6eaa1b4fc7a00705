// The ZIP index over any bytes. The first byte picks the options (budgets,
// checksums, entry limit); the rest is the package. It is opened twice, over
// a memory source (zero-copy slices) and over a source that hides its bytes
// (pooled copies, windowed streams): every entry, read whole and streamed in
// small chunks under small budgets, must give the same outcome both ways.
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
