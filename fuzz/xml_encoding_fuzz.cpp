// XML parts in any encoding: the whole-part conversion and the streamed one
// (inner reads of 1, 7 and 64 bytes, outer reads of 5 and 4096) must give the
// same UTF-8 or the same failure; a converted part must be well-formed
// UTF-8, and a part read as UTF-8 must come out byte for byte as stored.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/io/errors.h"
#include "core/io/utf8_text.h"
#include "core/reader/xml_part_text.h"

namespace {

class Steps final : public tabulo::Stream {
 public:
  Steps(const uint8_t* d, size_t n, size_t step) : d_(d), n_(n), step_(step) {}
  bool CanRead() const override { return true; }
  bool CanSeek() const override { return false; }
  size_t Read(std::span<uint8_t> dest) override {
    const size_t k = std::min({step_, dest.size(), n_ - pos_});
    if (k > 0) std::memcpy(dest.data(), d_ + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  const uint8_t* d_;
  size_t n_;
  size_t step_;
  size_t pos_ = 0;
};

struct Outcome {
  std::string text;
  std::string failure;
  bool failed = false;
};

Outcome Whole(const uint8_t* data, size_t size) {
  Outcome out;
  try {
    tabulo::ZipEntryBytes bytes =
        tabulo::XmlPartAsUtf8(tabulo::ZipEntryBytes({data, size}, tabulo::PooledBytes()), "p.xml");
    out.text.assign(reinterpret_cast<const char*>(bytes.Bytes().data()), bytes.Bytes().size());
  } catch (const tabulo::UnsupportedError& e) {
    out.failed = true;
    out.failure = e.what();
  }
  return out;
}

Outcome Streamed(const uint8_t* data, size_t size, size_t step, size_t read) {
  Outcome out;
  tabulo::XmlPartStream stream(std::make_shared<Steps>(data, size, step), "p.xml");
  std::vector<uint8_t> buffer(read);
  try {
    for (;;) {
      const size_t n = stream.Read(buffer);
      if (n == 0) break;
      out.text.append(reinterpret_cast<const char*>(buffer.data()), n);
    }
  } catch (const tabulo::UnsupportedError& e) {
    out.failed = true;
    out.failure = e.what();
    // What came out before the failure is text the whole conversion would
    // not hand out; only the failure is compared.
    out.text.clear();
  }
  stream.Dispose();
  return out;
}

bool WellFormed(const std::string& s) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const uint8_t* end = p + s.size();
  while (p < end) {
    size_t bad = 0;
    const size_t n = tabulo::Utf8Text::SequenceLength(p, end, bad);
    if (n == 0) return false;
    p += n;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1 << 16)) return 0;
  tabulo::XmlPartEncoding encoding;
  if (!tabulo::DecideXmlPartEncoding({data, size}, true, encoding)) abort();
  const Outcome whole = Whole(data, size);
  if (encoding.utf8) {
    if (whole.failed || whole.text != std::string(reinterpret_cast<const char*>(data), size)) abort();
  } else if (!whole.failed && !WellFormed(whole.text)) {
    abort();
  }
  if (whole.failed && encoding.codec != tabulo::TextCodec::kAsciiOnly) abort();
  for (size_t step : {size_t{1}, size_t{7}, size_t{64}}) {
    for (size_t read : {size_t{5}, size_t{4096}}) {
      if (step == 1 && read == 5 && size > 4096) continue;
      const Outcome streamed = Streamed(data, size, step, read);
      if (streamed.failed != whole.failed || streamed.failure != whole.failure) abort();
      if (!whole.failed && streamed.text != whole.text) abort();
    }
  }
  return 0;
}
