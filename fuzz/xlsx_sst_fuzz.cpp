// Shared-string parts over any bytes: the memory and streamed loads must
// give the same store, and every offset must lie inside it.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/io/errors.h"
#include "core/reader/xlsx/xlsx_workbook.h"

namespace {

// Gives at most 13 bytes a call, so any tag or text longer than that spans several reads: 30 bytes
// arrive as 13, 13 and 4 when the destination has room.
class Pieces final : public tabulo::Stream {
 public:
  Pieces(const uint8_t* d, size_t n) : d_(d), n_(n) {}
  bool CanRead() const override { return true; }
  bool CanSeek() const override { return false; }
  size_t Read(std::span<uint8_t> dest) override {
    size_t k = std::min({size_t{13}, dest.size(), n_ - pos_});
    std::memcpy(dest.data(), d_ + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  const uint8_t* d_;
  size_t n_;
  size_t pos_ = 0;
};

// Turns a store into one comparable string, checking the offsets on the way.
std::string Flatten(const tabulo::SharedStringStore& s) {
  std::string out;
  // Written as i + 1 < size() because size() - 1 would wrap on an empty offset list.
  for (size_t i = 0; i + 1 < s.offsets.size(); ++i) {
    // Must come before the append, whose length would wrap to a huge size_t if the offsets fell.
    if (s.offsets[i] > s.offsets[i + 1] || static_cast<size_t>(s.offsets[i + 1]) > s.used) abort();
    out.append(reinterpret_cast<const char*>(s.Bytes().data()) + s.offsets[i],
               static_cast<size_t>(s.offsets[i + 1] - s.offsets[i]));
    // The separator keeps string boundaries in the comparison: "ab", "c" and "a", "bc" would
    // otherwise both give "abc".
    out += '\0';
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto options = tabulo::TabuloOptions::Default().WithMaxSharedStringBytes(1 << 20);
  std::string a, b;
  bool fa = false, fb = false;
  try {
    a = Flatten(tabulo::XlsxWorkbook::ParseSharedStrings(std::span<const uint8_t>(data, size),
                                                         static_cast<int64_t>(size), options));
  } catch (const tabulo::ExcelLimitExceededException&) {
    fa = true;
  } catch (const tabulo::UnsupportedError&) {
    // A part in UTF-16 or UTF-32, refused by its first bytes on both roads.
    fa = true;
  }
  try {
    Pieces p(data, size);
    b = Flatten(tabulo::XlsxWorkbook::ParseSharedStrings(p, static_cast<int64_t>(size), options));
  } catch (const tabulo::ExcelLimitExceededException&) {
    fb = true;
  } catch (const tabulo::UnsupportedError&) {
    fb = true;
  }
  // A load that throws leaves its string empty, so two failed loads compare equal whatever they
  // had parsed before.
  if (fa != fb || a != b) abort();
  return 0;
}
