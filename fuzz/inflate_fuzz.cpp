// Differential fuzzing of the inflater. Every input is a raw DEFLATE stream,
// decoded three ways:
//  - by InflateDecoder over the whole input (the oracle of the others);
//  - by InflateStream over an inner stream that returns random short reads,
//    read in random sizes: same bytes and same failure message;
//  - by zlib's raw inflate (window bits -15): both accept with the same
//    output or both reject. The few streams our decoder accepts and zlib
//    rejects (symbols 286/287 and offsets 30/31, more than 286/30 lengths,
//    empty or single one-bit codes) must be accepted by libdeflate too, with
//    the same output.
// zlib and libdeflate are loaded with dlopen: the fuzz build does not link
// them, and without them the differential part is skipped.
#include <dlfcn.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/io/errors.h"
#include "core/io/stream.h"
#include "core/zip/deflate_decoder.h"
#include "core/zip/inflate_stream.h"

#if __has_include(<zlib.h>)
#include <zlib.h>
#define TABULO_FUZZ_ZLIB 1
#endif
#if __has_include(<libdeflate.h>)
#include <libdeflate.h>
#define TABULO_FUZZ_LIBDEFLATE 1
#endif

namespace {

using Bytes = std::vector<uint8_t>;
using tabulo::InflateDecoder;
using tabulo::InflateResult;

// Output beyond this is not compared: it keeps each run fast, and a bomb
// proves nothing a smaller output does not.
constexpr size_t kMaxOutput = 1 << 18;

struct Outcome {
  bool accepted = false;
  bool capped = false;  // the output reached kMaxOutput
  std::string error;
  Bytes out;
};

Outcome DecodeWhole(const uint8_t* data, size_t size) {
  Outcome o;
  Bytes input(size + InflateDecoder::kEndedInputMargin, 0);
  if (size > 0) std::memcpy(input.data(), data, size);
  // Reused: zero-filling a fresh window per run would dominate the run.
  static Bytes window(kMaxOutput + InflateDecoder::kOutputMargin);
  InflateDecoder d;
  size_t in_pos = 0, out_pos = 0;
  try {
    InflateResult r = d.Decode(input, in_pos, size, true, window, out_pos, kMaxOutput);
    if (r == InflateResult::kNeedsInput) __builtin_trap();  // the input has ended
    o.accepted = r == InflateResult::kFinished;
    o.capped = r == InflateResult::kOutputFull;
  } catch (const tabulo::InvalidDataError& e) {
    o.error = e.Message();
  }
  o.out.assign(window.begin(), window.begin() + static_cast<ptrdiff_t>(out_pos));
  return o;
}

uint64_t Hash(const uint8_t* data, size_t size) {
  uint64_t h = 1469598103934665603ull;
  for (size_t i = 0; i < size; ++i) h = (h ^ data[i]) * 1099511628211ull;
  return h;
}

struct Rng {
  uint64_t s;
  uint32_t Next() {
    s = s * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<uint32_t>(s >> 33);
  }
  // Mostly small sizes, sometimes large ones.
  size_t Size(size_t max) {
    uint32_t r = Next();
    size_t n = (r & 3) == 0 ? Next() % max : Next() % std::min<size_t>(max, 64);
    return n + 1;
  }
};

class ChunkedStream final : public tabulo::Stream {
 public:
  ChunkedStream(const uint8_t* data, size_t size, uint64_t seed) : data_(data), size_(size), rng_{seed} {}
  bool CanRead() const override { return true; }
  bool CanSeek() const override { return false; }
  size_t Read(std::span<uint8_t> dest) override {
    size_t n = std::min({dest.size(), size_ - pos_, rng_.Size(70000)});
    if (n == 0) return 0;  // data_ may be null for the empty input
    std::memcpy(dest.data(), data_ + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
  Rng rng_;
};

Outcome DecodeStream(const uint8_t* data, size_t size, uint64_t seed) {
  Outcome o;
  tabulo::InflateStream s(std::make_shared<ChunkedStream>(data, size, seed));
  Rng rng{seed ^ 0x9E3779B97F4A7C15ull};
  static Bytes buf(70000);
  try {
    while (o.out.size() < kMaxOutput) {
      size_t want = std::min(rng.Size(70000), kMaxOutput - o.out.size());
      size_t n = s.Read(std::span<uint8_t>(buf.data(), want));
      if (n == 0) {
        o.accepted = true;
        break;
      }
      if (n < want && s.Read(std::span<uint8_t>(buf.data(), 1)) != 0) __builtin_trap();  // short read mid-stream
      o.out.insert(o.out.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(n));
    }
  } catch (const tabulo::InvalidDataError& e) {
    o.error = e.Message();
  }
  s.Dispose();
  return o;
}

#if defined(TABULO_FUZZ_ZLIB)
struct Zlib {
  decltype(&::inflateInit2_) init = nullptr;
  decltype(&::inflate) run = nullptr;
  decltype(&::inflateEnd) end = nullptr;
  decltype(&::zlibVersion) version = nullptr;
};

const Zlib* LoadZlib() {
  static const Zlib z = [] {
    Zlib r;
    if (void* h = dlopen("libz.so.1", RTLD_NOW | RTLD_LOCAL)) {
      r.init = reinterpret_cast<decltype(r.init)>(dlsym(h, "inflateInit2_"));
      r.run = reinterpret_cast<decltype(r.run)>(dlsym(h, "inflate"));
      r.end = reinterpret_cast<decltype(r.end)>(dlsym(h, "inflateEnd"));
      r.version = reinterpret_cast<decltype(r.version)>(dlsym(h, "zlibVersion"));
    }
    return r;
  }();
  return z.init && z.run && z.end && z.version ? &z : nullptr;
}

// zlib's verdict: accepted with its output, rejected, or capped.
Outcome ZlibInflate(const Zlib& z, const uint8_t* data, size_t size) {
  Outcome o;
  static Bytes out(kMaxOutput);
  z_stream s{};
  if (z.init(&s, -15, z.version(), static_cast<int>(sizeof(z_stream))) != Z_OK) abort();
  s.next_in = const_cast<uint8_t*>(data);
  s.avail_in = static_cast<uInt>(size);
  s.next_out = out.data();
  s.avail_out = static_cast<uInt>(kMaxOutput);
  int r = z.run(&s, Z_FINISH);
  o.accepted = r == Z_STREAM_END;
  o.capped = r == Z_BUF_ERROR && s.avail_out == 0;
  o.out.assign(out.begin(), out.begin() + static_cast<ptrdiff_t>(s.total_out));
  z.end(&s);
  return o;
}
#endif

#if defined(TABULO_FUZZ_LIBDEFLATE)
struct Libdeflate {
  decltype(&::libdeflate_alloc_decompressor) alloc = nullptr;
  decltype(&::libdeflate_deflate_decompress_ex) run = nullptr;
  decltype(&::libdeflate_free_decompressor) free = nullptr;
};

const Libdeflate* LoadLibdeflate() {
  static const Libdeflate l = [] {
    Libdeflate r;
    if (void* h = dlopen("libdeflate.so.0", RTLD_NOW | RTLD_LOCAL)) {
      r.alloc = reinterpret_cast<decltype(r.alloc)>(dlsym(h, "libdeflate_alloc_decompressor"));
      r.run = reinterpret_cast<decltype(r.run)>(dlsym(h, "libdeflate_deflate_decompress_ex"));
      r.free = reinterpret_cast<decltype(r.free)>(dlsym(h, "libdeflate_free_decompressor"));
    }
    return r;
  }();
  return l.alloc && l.run && l.free ? &l : nullptr;
}

bool LibdeflateAccepts(const Libdeflate& l, const uint8_t* data, size_t size, const Bytes& want) {
  libdeflate_decompressor* d = l.alloc();
  if (d == nullptr) abort();
  static Bytes out(kMaxOutput);
  size_t in_used = 0, out_used = 0;
  libdeflate_result r = l.run(d, data, size, out.data(), out.size(), &in_used, &out_used);
  l.free(d);
  return r == LIBDEFLATE_SUCCESS && out_used == want.size() && std::equal(want.begin(), want.end(), out.begin());
}
#endif

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1 << 20)) return 0;
  const Outcome whole = DecodeWhole(data, size);

  const Outcome chunked = DecodeStream(data, size, Hash(data, size));
  if (whole.capped || chunked.out.size() >= kMaxOutput) {
    // Only the common prefix is comparable.
    size_t n = std::min(whole.out.size(), chunked.out.size());
    if (!std::equal(whole.out.begin(), whole.out.begin() + static_cast<ptrdiff_t>(n), chunked.out.begin())) {
      __builtin_trap();
    }
    return 0;
  }
  if (whole.accepted != chunked.accepted || whole.error != chunked.error) __builtin_trap();
  if (whole.accepted && whole.out != chunked.out) __builtin_trap();

#if defined(TABULO_FUZZ_ZLIB)
  if (const Zlib* z = LoadZlib()) {
    const Outcome zl = ZlibInflate(*z, data, size);
    if (zl.capped) return 0;
    if (zl.accepted && !whole.accepted) __builtin_trap();  // we reject what zlib decodes
    if (zl.accepted && zl.out != whole.out) __builtin_trap();
    if (!zl.accepted && whole.accepted) {
#if defined(TABULO_FUZZ_LIBDEFLATE)
      if (const Libdeflate* l = LoadLibdeflate()) {
        if (!LibdeflateAccepts(*l, data, size, whole.out)) __builtin_trap();
      }
#endif
    }
  }
#endif
  return 0;
}
