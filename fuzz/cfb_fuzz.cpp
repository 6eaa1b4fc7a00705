// Compound files from any bytes: open, then read every stream whole and
// through a view in small chunks; when both succeed they must agree.
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "core/cfb/cfb_container.h"
#include "core/io/errors.h"
#include "core/reader/options.h"

namespace {

// Borrows the fuzzer's bytes without copying, which holds because the container that shares this
// source dies before the entry point returns.
class FuzzSource final : public tabulo::ByteSource {
 public:
  FuzzSource(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  int64_t Length() const override { return static_cast<int64_t>(size_); }
  size_t ReadAt(int64_t offset, std::span<uint8_t> dest) override {
    if (offset < 0) throw tabulo::ArgumentOutOfRangeError("offset");
    // Must come before the subtraction below, which would wrap for an offset past the end.
    if (static_cast<uint64_t>(offset) >= size_) return 0;
    // A read across the end comes back short: with 10 bytes, offset 8 and a 4-byte destination, 2
    // are copied.
    size_t n = std::min(dest.size(), size_ - static_cast<size_t>(offset));
    std::memcpy(dest.data(), data_ + offset, n);
    return n;
  }

 private:
  const uint8_t* data_;
  size_t size_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::unique_ptr<tabulo::CfbContainer> c;
  try {
    c = tabulo::CfbContainer::Open(std::make_shared<FuzzSource>(data, size), true,
                                   tabulo::TabuloOptions::Default());
  } catch (const tabulo::TabuloError&) {
    // Refusing a malformed file is a valid outcome; an exception of another type escapes and fails
    // the run.
    return 0;
  }
  int streams = 0;
  for (const auto& e : c->Entries()) {
    // The short circuit lets only stream objects raise the count, so storages don't use up the 64.
    if (e.ObjectType != tabulo::CfbContainer::kStreamObject || ++streams > 64) continue;
    std::vector<uint8_t> whole;
    bool whole_ok = false;
    try {
      whole = c->ReadStream(e.Name, int64_t{1} << 26);
      whole_ok = true;
    } catch (const tabulo::TabuloError&) {
    }
    try {
      auto view = c->OpenStream(e.Name);
      std::vector<uint8_t> got;
      // Larger than a 512-byte sector, so a full read has to cross a sector edge.
      uint8_t buf[777];
      for (;;) {
        size_t n = view->Read(buf);
        if (n == 0) break;
        got.insert(got.end(), buf, buf + n);
      }
      // Checked even when the whole read failed, since the view must deliver exactly the length it
      // reports.
      if (static_cast<int64_t>(got.size()) != view->Length()) __builtin_trap();
      if (whole_ok && got != whole) __builtin_trap();
    } catch (const tabulo::TabuloError&) {
    }
  }
  c->ReleaseFat();
  return 0;
}
