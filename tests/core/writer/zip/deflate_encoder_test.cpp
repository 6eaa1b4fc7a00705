/*
 * Tests a raw DEFLATE encoder by compressing edge-case, repetitive, XML-like and random inputs.
 * Some results are compared with golden text from an independent model, as whole hex output or as
 * lengths plus a CRC. Others are inflated again and compared with the input, through InflateStream
 * and, where TABULO_HAVE_ZLIB is defined, through zlib too. The remaining tests cover when output
 * appears, the state after Dispose, and input longer than 2^32 bytes.
 */
#include "core/writer/zip/deflate_encoder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "core/io/errors.h"
#include "core/io/stream.h"
#include "core/zip/crc32.h"
#include "core/zip/inflate_stream.h"
#include "tests/core/writer/zip/deflate_encoder_test_util.h"

#if defined(TABULO_HAVE_ZLIB)
#include <zlib.h>
#endif

namespace tabulo {
namespace {

using Bytes = std::vector<uint8_t>;
using namespace deflate_encoder_test;

Bytes ReadFile(const std::string& name) {
  std::ifstream f(std::string(TABULO_TEST_DATA_DIR) + "/writer/" + name, std::ios::binary);
  // EXPECT does not stop the test, so a missing file yields an empty vector and the comparisons
  // that follow fail as well.
  EXPECT_TRUE(f.good()) << name;
  return Bytes(std::istreambuf_iterator<char>(f), {});
}

Bytes InflateOurs(const Bytes& compressed) {
  auto inner = std::make_shared<MemoryStream>(compressed);
  InflateStream s(inner);
  Bytes out;
  s.CopyTo(out);
  return out;
}

#if defined(TABULO_HAVE_ZLIB)
Bytes InflateZlib(const Bytes& compressed, size_t expected) {
  // The spare byte exposes output that is one byte too long as a size mismatch, and leaves inflate
  // some output room when expected is 0.
  Bytes out(expected + 1);
  z_stream z{};
  // Negative window bits select raw DEFLATE with a 32 KiB window, without zlib header or checksum
  // trailer.
  EXPECT_EQ(inflateInit2(&z, -15), Z_OK);
  z.next_in = const_cast<Bytef*>(compressed.data());
  z.avail_in = static_cast<uInt>(compressed.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = inflate(&z, Z_FINISH);
  EXPECT_EQ(rc, Z_STREAM_END);
  EXPECT_EQ(z.avail_in, 0u) << "bytes after the final block";
  out.resize(z.total_out);
  inflateEnd(&z);
  return out;
}
#endif

Bytes RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

Bytes Runs(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes b;
  // The lengths surround DEFLATE's match limits of 3 and 258: 1 and 2 are too short to match,
  // while 259 is one literal plus a full match.
  static const size_t kLens[] = {1, 2, 3, 4, 7, 258, 259, 600, 5000};
  while (b.size() < n) b.insert(b.end(), kLens[rng() % 9], static_cast<uint8_t>(rng()));
  b.resize(n);
  return b;
}

Bytes SheetXml(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s = "<sheetData>";
  for (int r = 1; s.size() < n; ++r) {
    s += "<row><c><v>" + std::to_string(r) + "</v></c><c t=\"inlineStr\"><is><t>item " +
         std::to_string(rng() % 1000) + "</t></is></c><c><v>" + std::to_string(rng() % 100000) +
         ".25</v></c></row>";
  }
  // The loop ends at n or beyond, so this only cuts, often in the middle of a tag. The encoder
  // sees plain bytes, so the XML need not be well formed.
  s.resize(n);
  return Bytes(s.begin(), s.end());
}

// Golden lines of the independent model: "bytes NAME HEX" and
// "blocks NAME SIZE L1,L2,... TOTAL CRC".
std::map<std::string, std::string> Golden(const std::string& kind) {
  // A file that fails to open gives an empty map; callers catch that through their ASSERTs on size
  // or count.
  std::ifstream f(std::string(TABULO_TEST_DATA_DIR) + "/writer/deflate_golden.txt");
  std::map<std::string, std::string> m;
  std::string line;
  while (std::getline(f, line)) {
    std::istringstream ls(line);
    std::string k, name, rest;
    ls >> k >> name;
    std::getline(ls, rest);
    // rest still begins with the space after the name, which substr(1) drops. A matching line must
    // have that space, because substr(1) throws on an empty string.
    if (k == kind) m[name] = rest.substr(1);
  }
  return m;
}

std::string Hex(const Bytes& b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t x : b) {
    s += d[x >> 4];
    s += d[x & 15];
  }
  return s.empty() ? "-" : s;
}

// Uses only 32-bit unsigned shifts and XORs, so a seed gives the same bytes everywhere. The seed
// must not be zero, since a zero state stays zero.
Bytes XorshiftBytes(uint32_t x, size_t n) {
  Bytes out(n);
  for (auto& b : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<uint8_t>(x);
  }
  return out;
}

TEST(DeflateEncoder, EdgeCasesMatchTheModelByteForByte) {
  Bytes tie;
  // Fixed codes take 9 bits for values 144 to 255 and 8 bits below that. Here 30*9 + 10*8 = 350,
  // plus 3 header and 7 end-of-block bits, is 360. Stored costs 8 bits of header and padding, 32
  // of lengths and 320 of data, also 360.
  for (int i = 144; i < 174; ++i) tie.push_back(static_cast<uint8_t>(i));
  for (int i = 0; i < 10; ++i) tie.push_back(static_cast<uint8_t>(i));
  Bytes stored;
  // One more 9-bit literal than in tie, in place of an 8-bit one: 31*9 + 9*8 + 10 = 361 bits for
  // fixed against 360 for stored.
  for (int i = 144; i < 175; ++i) stored.push_back(static_cast<uint8_t>(i));
  for (int i = 0; i < 9; ++i) stored.push_back(static_cast<uint8_t>(i));
  const std::string abcd = "abcdXabcd";
  struct Case {
    const char* name;
    Bytes input;
  } cases[] = {
      {"empty", {}},
      // One literal, then distance 1 with length 258 as symbol 285.
      {"literal_then_258", Bytes(259, 'a')},
      {"run_1000", Bytes(1000, 'z')},
      // Stored and fixed both cost 360 bits: the fixed block stays.
      {"tie_stays_fixed", tie},
      {"one_bit_less_is_stored", stored},
      {"repeat_of_first_bytes", Bytes(abcd.begin(), abcd.end())},
      // One whole non-final block during Write, then an empty final block.
      {"exact_block", Bytes(DeflateEncoder::kBlockSize, 'x')},
  };
  const auto golden = Golden("bytes");
  // Together with the lookup of each name below, equal counts ensure that no golden line is left
  // without a case.
  ASSERT_EQ(golden.size(), std::size(cases));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(golden.count(c.name));
    const Bytes out = CompressInPieces(c.input, {DeflateEncoder::kBlockSize});
    EXPECT_EQ(Hex(out), golden.at(c.name));
    EXPECT_EQ(InflateOurs(out), c.input);
  }
  // An empty final fixed block: final bit 1, type 01 and seven zero bits for end-of-block make 10
  // bits, padded to 03 00.
  EXPECT_EQ(Hex(CompressInPieces({}, {1})), "0300");
}

TEST(DeflateEncoder, ExactBlockIsEmittedDuringWrite) {
  DeflateEncoder enc;
  EncoderOut out;
  // One byte short of a block, so the single byte written next is exactly what completes it.
  const Bytes in(DeflateEncoder::kBlockSize - 1, 'q');
  enc.Write(in, out);
  EXPECT_EQ(OutLength(out), 0u) << "a partial block stays pending";
  const uint8_t one = 'q';
  enc.Write({&one, 1}, out);
  EXPECT_GT(OutLength(out), 0u);
  enc.Finish(out);
}

TEST(DeflateEncoder, BlockSizesMatchTheModelOnCommittedInputs) {
  const auto golden = Golden("blocks");
  struct Case {
    const char* name;
    Bytes input;
  } cases[] = {
      {"sheet", ReadFile("deflate_sheet.bin")},
      {"runs", ReadFile("deflate_runs.bin")},
      // Incompressible: stored blocks of 65,535 bytes (65,540 bytes each).
      {"random", ReadFile("deflate_random.bin")},
      {"slide", [] {
         // The period is shorter than DEFLATE's maximum distance of 32768 and has little
         // repetition inside it, so savings depend on matches reaching back 30000 bytes, across
         // block boundaries too.
         const Bytes period = XorshiftBytes(2463534242u, 30000);
         Bytes b;
         while (b.size() < 1200000) b.insert(b.end(), period.begin(), period.end());
         b.resize(1200000);
         return b;
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(golden.count(c.name));
    DeflateEncoder enc;
    EncoderOut out;
    std::string lengths;
    // Each Write gets one block's worth of input, and out is carried along without ClearOut, so
    // the recorded lengths run on. A short last piece stays pending until Finish.
    for (size_t i = 0; i < c.input.size(); i += DeflateEncoder::kBlockSize) {
      const size_t n = std::min<size_t>(DeflateEncoder::kBlockSize, c.input.size() - i);
      enc.Write({c.input.data() + i, n}, out);
      if (!lengths.empty()) lengths += ',';
      lengths += std::to_string(OutLength(out));
    }
    enc.Finish(out);
    const Bytes bytes = OutBytes(out);
    char crc[16];
    // The CRC covers the whole compressed output, so the golden line can detect changed bytes even
    // where all the lengths agree.
    std::snprintf(crc, sizeof crc, "%08x", Crc32::Update(0, bytes));
    EXPECT_EQ(std::to_string(c.input.size()) + " " + lengths + " " + std::to_string(bytes.size()) +
                  " " + crc,
              golden.at(c.name));
    EXPECT_EQ(InflateOurs(bytes), c.input);
  }
}

TEST(DeflateEncoder, RoundTripsInRandomPieceSizes) {
  std::mt19937 rng(104);
  struct Input {
    const char* name;
    Bytes bytes;
  } inputs[] = {
      {"empty", {}},
      {"one", {7}},
      {"three", {1, 2, 3}},
      {"four", {1, 1, 1, 1}},
      {"random_block_minus_one", RandomBytes(65534, 1)},
      {"random_block_plus_one", RandomBytes(65536, 2)},
      {"runs_window_plus_one", Runs(DeflateEncoder::kWindowSize + 1, 3)},
      {"sheet_3mib", SheetXml(3 << 20, 4)},
      {"random_3mib", RandomBytes(3 << 20, 5)},
      {"runs_3mib", Runs(3 << 20, 6)},
  };
  for (const auto& in : inputs) {
    SCOPED_TRACE(in.name);
    std::vector<size_t> pieces;
    for (int i = 0; i < 64; ++i) {
      const uint32_t r = rng();
      // A quarter of the draws give 1 to 7 bytes, a quarter 1 MiB and the rest up to 200000. For
      // example, r = 8 gives 2, r = 5 gives 1 MiB and r = 6 gives 7.
      pieces.push_back(r % 4 == 0 ? 1 + r % 7 : r % 4 == 1 ? 1 << 20 : 1 + r % 200000);
    }
    const Bytes out = CompressInPieces(in.bytes, pieces);
    EXPECT_EQ(InflateOurs(out), in.bytes);
#if defined(TABULO_HAVE_ZLIB)
    // A second, independent decoder catches a misreading of the format that the encoder and
    // InflateStream might share.
    EXPECT_EQ(InflateZlib(out, in.bytes.size()), in.bytes);
#endif
    // Piece sizes never change the output.
    EXPECT_EQ(out, CompressInPieces(in.bytes, {1 << 20}));
  }
}

TEST(DeflateEncoder, SheetXmlBeatsStoredByFar) {
  const Bytes in = SheetXml(1 << 20, 9);
  const Bytes out = CompressInPieces(in, {1 << 20});
  EXPECT_LT(out.size() * 3, in.size());
}

TEST(DeflateEncoder, DisposedEncoderRefusesWork) {
  DeflateEncoder enc;
  enc.Dispose();
  // Disposing twice must be harmless.
  enc.Dispose();
  EncoderOut out;
  const uint8_t b = 1;
  try {
    enc.Write({&b, 1}, out);
    // FAIL returns from the test, so the Finish check below runs only if Write threw.
    FAIL() << "Write after Dispose succeeded";
  } catch (const ObjectDisposedError& e) {
    EXPECT_NE(e.Message().find("DeflateEncoder"), std::string::npos);
  }
  EXPECT_THROW(enc.Finish(out), ObjectDisposedError);
}

#if defined(TABULO_HAVE_ZLIB)
// Opt-in (several seconds): past 2^32 input bytes the absolute positions
// wrap; every candidate is verified, so the output still inflates to the
// input. TABULO_DEFLATE_PAST_4GIB=1 runs it.
TEST(DeflateEncoder, InputPast4GiBInflatesToTheInput) {
  // Only the variable's presence counts; even a value of 0 runs the test.
  if (std::getenv("TABULO_DEFLATE_PAST_4GIB") == nullptr) GTEST_SKIP() << "opt-in";
  // 4096 pieces of 1 MiB reach 2^32; three more and a partial one of 12345 bytes follow, so
  // matching continues well after the wrap.
  const uint64_t total = (uint64_t{1} << 32) + (uint64_t{3} << 20) + 12345;
  const Bytes a = SheetXml(1 << 20, 11);
  const Bytes b = RandomBytes(1 << 20, 12);
  // Maps an absolute position to its 1 MiB source piece, so expected bytes can be looked up
  // without holding 4 GiB. Pieces 3, 8, 13 and so on are random; piece 4098, after the wrap, is
  // one of them.
  auto piece_at = [&](uint64_t i) -> const Bytes& { return (i / (1 << 20)) % 5 == 3 ? b : a; };
  DeflateEncoder enc;
  z_stream z{};
  ASSERT_EQ(inflateInit2(&z, -15), Z_OK);
  Bytes inflated(4 << 20);
  uint64_t produced = 0;
  uint64_t checked = 0;
  bool mismatch = false;
  // Inflates and checks what the encoder has emitted so far, then forgets it, which keeps memory
  // bounded. A failed ASSERT in here leaves only the lambda, not the test.
  auto drain = [&](EncoderOut& out, bool last) {
    Bytes chunk = OutBytes(out);
    ClearOut(out);
    z.next_in = chunk.data();
    z.avail_in = static_cast<uInt>(chunk.size());
    // A full output buffer may mean that more is waiting, so inflate is called again. If nothing
    // was left, that call reports Z_BUF_ERROR, which is therefore accepted.
    do {
      z.next_out = inflated.data();
      z.avail_out = static_cast<uInt>(inflated.size());
      const int rc = inflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
      ASSERT_TRUE(rc == Z_OK || rc == Z_STREAM_END || rc == Z_BUF_ERROR) << rc;
      const size_t got = inflated.size() - z.avail_out;
      for (size_t i = 0; i < got && !mismatch;) {
        const uint64_t at = checked + i;
        const size_t off = static_cast<size_t>(at % (1 << 20));
        // Stops each comparison at a piece boundary, where the expected source may change: at
        // position 1048570 only 6 bytes are compared before moving on.
        const size_t n = std::min<size_t>(got - i, (1 << 20) - off);
        mismatch = std::memcmp(inflated.data() + i, piece_at(at).data() + off, n) != 0;
        i += n;
      }
      checked += got;
    } while (z.avail_out == 0);
  };
  EncoderOut out;
  while (produced < total) {
    const Bytes& src = piece_at(produced);
    const size_t n = static_cast<size_t>(std::min<uint64_t>(src.size(), total - produced));
    enc.Write({src.data(), n}, out);
    produced += n;
    drain(out, false);
  }
  enc.Finish(out);
  drain(out, true);
  inflateEnd(&z);
  EXPECT_FALSE(mismatch);
  // Since mismatch covers only bytes that arrived, the count is needed to notice missing or extra
  // output.
  EXPECT_EQ(checked, total);
}
#endif

}  // namespace
}  // namespace tabulo
