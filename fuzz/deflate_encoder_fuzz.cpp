// The DEFLATE encoder on any input: its output must inflate back to the
// input, through our InflateStream and through zlib. Header bytes pick the
// piece sizes and how often the body repeats (up to about 1.5 MiB, past the
// window slide), so long matches, block limits and slides are all reached.
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "core/io/stream.h"
#include "core/writer/biff_buffer.h"
#include "core/writer/zip/deflate_encoder.h"
#include "core/zip/inflate_stream.h"

using namespace tabulo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const uint32_t piece_seed = data[0];
  const size_t repeats = data[1] < 240 ? 1 : static_cast<size_t>(1) << (data[1] - 240);  // 1..32768
  const std::vector<uint8_t> body(data + 3, data + size);
  std::vector<uint8_t> input;
  const size_t cap = static_cast<size_t>(1536) << 10;
  for (size_t r = 0; r < repeats && input.size() < cap; ++r) {
    input.insert(input.end(), body.begin(), body.end());
    if (data[2] & 1) input.push_back(static_cast<uint8_t>(r));  // breaks exact periods
  }
  if (input.size() > cap) input.resize(cap);

  DeflateEncoder enc;
  BiffBuffer out;
  uint32_t x = piece_seed * 2654435761u + 1;
  for (size_t at = 0; at < input.size();) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    const size_t n = std::min(input.size() - at, static_cast<size_t>(1 + x % (piece_seed & 1 ? 70000 : 300)));
    enc.Write({input.data() + at, n}, out);
    at += n;
  }
  enc.Finish(out);
  const std::vector<uint8_t> compressed(out.WrittenSpan().begin(), out.WrittenSpan().end());

  InflateStream ours(std::make_shared<MemoryStream>(compressed));
  std::vector<uint8_t> back;
  ours.CopyTo(back);
  if (back != input) std::abort();

  std::vector<uint8_t> z(input.size() + 1);
  z_stream s{};
  if (inflateInit2(&s, -15) != Z_OK) std::abort();
  s.next_in = const_cast<Bytef*>(compressed.data());
  s.avail_in = static_cast<uInt>(compressed.size());
  s.next_out = z.data();
  s.avail_out = static_cast<uInt>(z.size());
  const int rc = inflate(&s, Z_FINISH);
  const size_t got = s.total_out;
  inflateEnd(&s);
  if (rc != Z_STREAM_END || got != input.size()) std::abort();
  if (got > 0 && std::memcmp(z.data(), input.data(), got) != 0) std::abort();
  return 0;
}
