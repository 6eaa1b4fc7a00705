// XLSB shared strings over any bytes: the whole-part parser and the
// streamed one (one byte per read) must give the same bytes, offsets and
// failure; offsets start at 0, never decrease and end at the byte count.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/io/errors.h"
#include "core/reader/options.h"
#include "core/reader/xlsb/xlsb_records.h"

namespace {

class OneByte final : public tabulo::Stream {
 public:
  OneByte(const uint8_t* d, size_t n) : d_(d), n_(n) {}
  bool CanRead() const override { return true; }
  bool CanSeek() const override { return false; }
  size_t Read(std::span<uint8_t> dest) override {
    if (pos_ >= n_ || dest.empty()) return 0;
    dest[0] = d_[pos_++];
    return 1;
  }

 private:
  const uint8_t* d_;
  size_t n_;
  size_t pos_ = 0;
};

std::string Dump(const tabulo::SharedStringStore& s) {
  auto bytes = s.Bytes();
  if (s.offsets.empty() || s.offsets.front() != 0) abort();
  for (size_t i = 1; i < s.offsets.size(); ++i) {
    if (s.offsets[i] < s.offsets[i - 1]) abort();
  }
  if (static_cast<size_t>(s.offsets.back()) != bytes.size()) abort();
  std::string out(bytes.begin(), bytes.end());
  for (int32_t o : s.offsets) out += '|' + std::to_string(o);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A small limit so that the limit paths are reached too.
  const auto options = tabulo::TabuloOptions::Default().WithMaxSharedStringBytes(
      size > 0 && (data[0] & 1) ? 64 : 0);
  std::string a, b, fa, fb;
  try {
    a = Dump(tabulo::XlsbRecords::ParseSharedStrings({data, size}, options));
  } catch (const tabulo::ExcelLimitExceededException& e) {
    fa = e.LimitName();
  }
  try {
    OneByte stream(data, size);
    b = Dump(tabulo::XlsbRecords::ParseSharedStringsStream(stream, static_cast<int64_t>(size), options));
  } catch (const tabulo::ExcelLimitExceededException& e) {
    fb = e.LimitName();
  }
  // The whole-part parser refuses a part above the limit before parsing; the
  // streamed one fails only once the strings or a record pass it.
  if (fa.empty() && (a != b || !fb.empty())) abort();
  if (!fb.empty() && fa.empty()) abort();
  return 0;
}
