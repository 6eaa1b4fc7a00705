/*
 * Checks the DEFLATE decoder from three sides: malformed streams must fail with an exact message,
 * hand-built edge cases must decode to known bytes, and the output of real compressors must
 * round-trip. Hand-built streams come from the bit writer and code tables of the test utilities,
 * the others from zlib, libdeflate or ISA-L when the build has them. Most tests go through
 * Inflate, which pads the input, owns the window and calls Decode until it finishes. Tests of the
 * calling contract call Decode directly and carry positions and window from one call to the next.
 */
#include "core/zip/deflate_decoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/io/errors.h"
#include "tests/core/zip/deflate_test_util.h"

#if defined(TABULO_HAVE_ZLIB)
#include <zlib.h>
#endif
#if defined(TABULO_HAVE_LIBDEFLATE)
#include <libdeflate.h>
#endif
#if defined(TABULO_HAVE_ISAL)
#include <isa-l/igzip_lib.h>
#endif

namespace tabulo {
namespace {

using namespace deflate_test;
using Bytes = std::vector<uint8_t>;

// Decodes a whole stream with the input ended and padded as the decoder
// requires. The output limit grows by `step` bytes per call, so small steps
// stop and resume the decoder at every kind of position.
Bytes Inflate(const Bytes& stream, size_t step = SIZE_MAX, size_t max_out = 1 << 24) {
  // The copy makes room for a zeroed margin behind the stream. Decode still gets stream.size() as
  // the end of input, so the margin is readable padding and not data.
  Bytes input(stream);
  input.resize(stream.size() + InflateDecoder::kEndedInputMargin, 0);
  // The window exceeds the largest output limit by kOutputMargin, since Decode rejects a window
  // without that spare room.
  Bytes window(max_out + InflateDecoder::kOutputMargin);
  InflateDecoder d;
  // Decode advances both positions. They live outside the loop with the window and the decoder, so
  // each call resumes where the last one stopped and matches can reach back into earlier output.
  size_t in_pos = 0;
  size_t out_pos = 0;
  for (;;) {
    // Comparing step with the room left keeps out_pos + step from overflowing: the default
    // SIZE_MAX yields max_out, while step 7 at out_pos 14 yields a limit of 21.
    size_t limit = std::min(max_out, step > max_out - out_pos ? max_out : out_pos + step);
    InflateResult r = d.Decode(input, in_pos, stream.size(), true, window, out_pos, limit);
    if (r == InflateResult::kFinished) break;
    if (r == InflateResult::kNeedsInput) ADD_FAILURE() << "needs input after the end";
    // Once max_out is full the limit cannot grow, so an unfinished stream has to end here with an
    // exception.
    if (out_pos >= max_out) throw std::runtime_error("output too large");
  }
  // Cuts off the margin, including whatever the decoder may have written beyond the real output.
  window.resize(out_pos);
  return window;
}

// Passes only if decoding throws InvalidDataError with exactly this message. Any other exception
// type leaves the function and fails the test in GoogleTest.
void ExpectInvalid(const Bytes& stream, const std::string& message) {
  try {
    Inflate(stream);
    ADD_FAILURE() << "no failure, expected: " << message;
  } catch (const InvalidDataError& e) {
    EXPECT_EQ(e.Message(), message);
  }
}

// Builds compressible, worksheet-like bytes from ten fixed fragments, with a random byte after
// about one fragment in seven. The same seed gives the same bytes, because std::mt19937 has a
// sequence fixed by the standard.
Bytes Text(size_t n, uint32_t seed) {
  static const char* words[] = {"<row r=\"", "\"><c r=\"A", "\" t=\"s\"><v>", "</v></c>", "alpha ", "beta ",
                                "12345", "0.5", "</row>", "gamma"};
  std::mt19937 rng(seed);
  Bytes out;
  while (out.size() < n) {
    const char* w = words[rng() % 10];
    out.insert(out.end(), w, w + std::strlen(w));
    if (rng() % 7 == 0) out.push_back(static_cast<uint8_t>(rng()));
  }
  // The last fragment may run past n, so the surplus is cut to give exactly n bytes.
  out.resize(n);
  return out;
}

// Uniform random bytes hold almost no repeats, so a compressor gains nothing on them.
Bytes Random(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes out(n);
  for (auto& b : out) b = static_cast<uint8_t>(rng());
  return out;
}

// Text, random bytes and long runs: every block type and distance range.
// Used only by the zlib comparisons, which a build without zlib leaves out.
[[maybe_unused]] Bytes Mixed(uint32_t seed) {
  // The parts add up to 280000 bytes, far more than DEFLATE's 32768-byte window, so the history
  // has to slide. The derived seeds keep the two text parts different from each other.
  Bytes out = Text(150000, seed);
  Bytes r = Random(40000, seed + 1);
  out.insert(out.end(), r.begin(), r.end());
  out.insert(out.end(), 30000, 'x');
  Bytes t = Text(60000, seed + 2);
  out.insert(out.end(), t.begin(), t.end());
  return out;
}

// Each row is a stream broken in one way, paired with the message it must produce. All rows are
// built first and decoded in the loop at the end, where the row's name is attached to any failure.
TEST(InflateDecoderTest, FailureRowsHaveTheirMessages) {
  const Code lit = FixedLitLen();
  const Code off = FixedOffset();
  struct Case {
    const char* name;
    Bytes stream;
    const char* message;
  };
  std::vector<Case> cases;
  {
    BitWriter w;  // fixed block, one literal, then the input ends
    w.Bits(1, 1);
    w.Bits(1, 2);
    lit.Put(w, 'a');
    cases.push_back({"truncated Huffman data", w.Finish(), "The deflate stream is truncated."});
  }
  {
    BitWriter w;  // stored block promising 10 bytes, holding 5
    w.Bits(1, 1);
    w.Bits(0, 2);
    w.AlignToByte();
    // The length field is 10 and its complement 0xFFF5, so the header is valid and only the
    // missing five data bytes can cause the failure.
    for (uint8_t b : {10, 0, 0xF5, 0xFF, 1, 2, 3, 4, 5}) w.Byte(b);
    cases.push_back({"truncated stored data", w.Finish(), "The deflate stream is truncated."});
  }
  {
    BitWriter w;  // non-final fixed block ends, the input ends with it
    w.Bits(0, 1);
    w.Bits(1, 2);
    lit.Put(w, 'a');
    lit.Put(w, 256);
    // The stream is 1 + 2 + 8 + 7 = 18 bits, padded to 24. The next header is read from the zero
    // padding as a non-final stored block; its length and complement then come from the zeroed
    // margin, and 0 is not the complement of 0.
    Bytes s = w.Finish();
    // The push and the pop cancel out, so the row uses the stream exactly as written.
    s.push_back(0xFF);  // next header: BFINAL 1, BTYPE 3... no: truncate below
    s.pop_back();
    cases.push_back({"header read from zero bits", s, "A stored deflate block has mismatched length fields."});
  }
  // 0x07 is the bits 1, 1, 1: a final block of type 3, which DEFLATE reserves.
  cases.push_back({"reserved block type", {0x07}, "The deflate stream uses a reserved block type."});
  // A length of 5 needs the complement 0xFFFA, but the field holds 0.
  cases.push_back({"stored length mismatch", {0x01, 5, 0, 0, 0, 1, 2, 3, 4, 5},
                   "A stored deflate block has mismatched length fields."});
  {
    BitWriter w;  // precode: 16, 17, 18 and 0 all at one bit: over-subscribed
    w.Bits(1, 1);
    w.Bits(2, 2);
    w.Bits(0, 5);
    w.Bits(0, 5);
    w.Bits(0, 4);
    // The count field of 0 means four precode lengths, in the order 16, 17, 18, 0. Four one-bit
    // codewords fill 4 * 1/2 = 2 times the code space.
    for (int i = 0; i < 4; ++i) w.Bits(1, 3);
    cases.push_back({"precode over-subscribed", w.Finish(), "A deflate block has an invalid code-length code."});
  }
  {
    BitWriter w;  // precode: 7 only, at 2 bits: incomplete
    w.Bits(1, 1);
    w.Bits(2, 2);
    w.Bits(0, 5);
    w.Bits(0, 5);
    w.Bits(1, 4);  // 5 precode lengths: 16 17 18 0 8
    // The 2 sits in the fourth slot, which belongs to symbol 0. A single two-bit codeword covers
    // only a quarter of the code space.
    for (int l : {0, 0, 0, 2, 0}) w.Bits(l, 3);
    cases.push_back({"precode incomplete", w.Finish(), "A deflate block has an invalid code-length code."});
  }
  {
    BitWriter w;  // precode {0: 1 bit, 16: 1 bit}; first symbol is 16
    w.Bits(1, 1);
    w.Bits(2, 2);
    w.Bits(0, 5);
    w.Bits(0, 5);
    w.Bits(0, 4);
    for (int l : {1, 0, 0, 1}) w.Bits(l, 3);
    w.Code(1, 1);  // symbol 16 (canonical: 0 -> "0", 16 -> "1")
    // Two zero bits ask for the smallest repeat, three copies, but no earlier length exists to
    // copy.
    w.Bits(0, 2);
    cases.push_back({"repeat first", w.Finish(), "A deflate block repeats a code length before defining one."});
  }
  {
    BitWriter w;  // precode {0, 18}; 138 + 138 zeros > 257 + 1 lengths
    w.Bits(1, 1);
    w.Bits(2, 2);
    w.Bits(0, 5);
    w.Bits(0, 5);
    w.Bits(0, 4);
    for (int l : {0, 0, 1, 1}) w.Bits(l, 3);
    w.Code(1, 1);
    // Symbol 18 writes 11 + 127 = 138 zero lengths. Two of them make 276, while the header
    // announced 257 + 1 = 258.
    w.Bits(127, 7);
    w.Code(1, 1);
    w.Bits(127, 7);
    cases.push_back({"lengths overrun", w.Finish(), "A deflate block's code lengths overrun its header."});
  }
  {
    BitWriter w;  // valid literal/length code, offset code {2, 2}: incomplete
    std::vector<int> ll(257, 0);
    ll['a'] = 1;
    ll[256] = 1;
    // Two two-bit codewords cover 1/4 + 1/4 = 1/2 of the code space. Only a lone one-bit codeword
    // may leave an offset code incomplete, as EdgeStreams shows.
    PutDynamicHeader(w, true, ll, {2, 2});
    cases.push_back({"offset code incomplete", w.Finish(), "A deflate block has an invalid offset code."});
  }
  {
    BitWriter w;  // offset code over-subscribed
    std::vector<int> ll(257, 0);
    ll['a'] = 1;
    ll[256] = 1;
    // Three one-bit codewords need 3/2 of the code space.
    PutDynamicHeader(w, true, ll, {1, 1, 1});
    cases.push_back({"offset code over-subscribed", w.Finish(), "A deflate block has an invalid offset code."});
  }
  {
    BitWriter w;  // literal/length code: three codewords of one bit
    std::vector<int> ll(257, 0);
    ll['a'] = 1;
    ll['b'] = 1;
    ll[256] = 1;
    // The offset code {1} is acceptable, which leaves the literal/length code as the only fault in
    // this row and the next.
    PutDynamicHeader(w, true, ll, {1});
    cases.push_back({"litlen over-subscribed", w.Finish(), "A deflate block has an invalid literal/length code."});
  }
  {
    BitWriter w;  // literal/length code: 'a' and 256 at two bits: incomplete
    std::vector<int> ll(257, 0);
    ll['a'] = 2;
    ll[256] = 2;
    PutDynamicHeader(w, true, ll, {1});
    cases.push_back({"litlen incomplete", w.Finish(), "A deflate block has an invalid literal/length code."});
  }
  {
    BitWriter w;  // one literal, then a match at distance 2
    w.Bits(1, 1);
    w.Bits(1, 2);
    lit.Put(w, 'a');
    // Only one byte has been written when the match asks for distance 2, so its source would begin
    // one byte before the output.
    PutMatch(w, lit, off, 3, 2);
    lit.Put(w, 256);
    cases.push_back({"match before start", w.Finish(), "A deflate match reaches before the start of the output."});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectInvalid(c.stream, c.message);
  }
}

// A failure is remembered: the same call first reports the bad data and then refuses to run at
// all. Disposal may be repeated, and afterwards the disposed error takes precedence over the
// remembered failure.
TEST(InflateDecoderTest, DecoderRefusesToContinueAfterAFailure) {
  Bytes input = {0x07};
  input.resize(1 + InflateDecoder::kEndedInputMargin);
  Bytes window(1000);
  InflateDecoder d;
  size_t in_pos = 0, out_pos = 0;
  EXPECT_THROW((void)d.Decode(input, in_pos, 1, true, window, out_pos, 500), InvalidDataError);
  EXPECT_THROW((void)d.Decode(input, in_pos, 1, true, window, out_pos, 500), InvalidOperationError);
  d.Dispose();
  d.Dispose();
  EXPECT_THROW((void)d.Decode(input, in_pos, 1, true, window, out_pos, 500), ObjectDisposedError);
}

TEST(InflateDecoderTest, MarginsAreChecked) {
  InflateDecoder d;
  Bytes input(100), window(1000);
  size_t in_pos = 0, out_pos = 0;
  // An ended input needs 2048 bytes of margin; the window 300 after the limit.
  EXPECT_THROW((void)d.Decode(input, in_pos, 10, true, window, out_pos, 500), ArgumentError);
  // Input that has not ended needs spare bytes too, and 100 - 93 = 7 are too few.
  EXPECT_THROW((void)d.Decode(input, in_pos, 93, false, window, out_pos, 500), ArgumentError);
  // The input is fine here, with 90 bytes to spare; the window is one byte short, since 701 + 300
  // = 1001.
  EXPECT_THROW((void)d.Decode(input, in_pos, 10, false, window, out_pos, 701), ArgumentError);
}

TEST(InflateDecoderTest, EdgeStreams) {
  const Code lit = FixedLitLen();
  const Code off = FixedOffset();
  // One empty final stored block.
  EXPECT_TRUE(Inflate({0x01, 0, 0, 0xFF, 0xFF}).empty());
  // Bytes after the final block are never read.
  EXPECT_EQ(Inflate({0x01, 2, 0, 0xFD, 0xFF, 'h', 'i', 0xDE, 0xAD, 0xBE, 0xEF}), (Bytes{'h', 'i'}));
  {
    // Dynamic block without any offset code, literals only.
    BitWriter w;
    std::vector<int> ll(257, 0);
    ll['a'] = 1;
    ll[256] = 1;
    // The single offset length is 0, so no distance can be coded. Such a block is valid as long as
    // it holds no match.
    PutDynamicHeader(w, true, ll, {0});
    Code c = MakeCode(ll);
    for (int i = 0; i < 5; ++i) c.Put(w, 'a');
    c.Put(w, 256);
    EXPECT_EQ(Inflate(w.Finish()), Bytes(5, 'a'));
  }
  {
    // An offset code of one one-bit codeword decodes for either bit value.
    BitWriter w;
    std::vector<int> ll(258, 0);
    ll['A'] = 2;
    ll[257] = 2;  // length 3
    ll[256] = 1;
    // The literal/length code is complete (1/4 + 1/4 + 1/2), while the offset code has one
    // codeword for symbol 0, distance 1.
    PutDynamicHeader(w, true, ll, {1});
    Code c = MakeCode(ll);
    c.Put(w, 'A');
    c.Put(w, 257);
    // The offset bit is written directly because Put knows only the assigned codeword 0; the
    // second match uses the unassigned bit 1. Both must mean distance 1, giving 1 + 3 + 3 = 7
    // bytes.
    w.Code(0, 1);
    c.Put(w, 257);
    w.Code(1, 1);
    c.Put(w, 256);
    EXPECT_EQ(Inflate(w.Finish()), Bytes(7, 'A'));
  }
  {
    // Symbols 286/287 decode as length 258, offset 30/31 as 24577 + 13 bits.
    BitWriter w;
    std::vector<int> ll(288, 0);
    ll['z'] = 2;
    ll[287] = 2;
    ll[256] = 1;
    std::vector<int> dl(32, 0);
    dl[0] = 1;
    // Offset symbol 31 completes the code but is not used by the match, which takes symbol 0 for
    // distance 1. The output is one literal plus 258 copies, 259 bytes.
    dl[31] = 1;
    PutDynamicHeader(w, true, ll, dl);
    Code c = MakeCode(ll);
    Code dc = MakeCode(dl);
    c.Put(w, 'z');
    c.Put(w, 287);
    dc.Put(w, 0);
    c.Put(w, 256);
    EXPECT_EQ(Inflate(w.Finish()), Bytes(259, 'z'));
  }
  {
    // Fixed, fixed, dynamic, fixed: the fixed tables are rebuilt after the
    // dynamic block overwrote them.
    BitWriter w;
    Bytes want;
    // Two fixed blocks in a row cover the case where the tables are already in place. Each yields
    // a literal and ten copies of it, 11 bytes.
    for (int b = 0; b < 2; ++b) {
      w.Bits(0, 1);
      w.Bits(1, 2);
      lit.Put(w, 'p' + b);
      PutMatch(w, lit, off, 10, 1);
      lit.Put(w, 256);
      want.insert(want.end(), 11, static_cast<uint8_t>('p' + b));
    }
    std::vector<int> ll(257, 0);
    ll['d'] = 1;
    ll[256] = 1;
    PutDynamicHeader(w, false, ll, {0});
    Code c = MakeCode(ll);
    c.Put(w, 'd');
    c.Put(w, 256);
    want.push_back('d');
    w.Bits(1, 1);
    w.Bits(1, 2);
    lit.Put(w, 'q');
    PutMatch(w, lit, off, 258, 1);
    lit.Put(w, 256);
    want.insert(want.end(), 259, 'q');
    Bytes s = w.Finish();
    EXPECT_EQ(Inflate(s), want);
    // The small steps force many stops across the block changes and the 258-byte match, so table
    // state has to survive between calls.
    for (size_t step : {1, 2, 7}) EXPECT_EQ(Inflate(s, step), want) << step;
  }
}

// Every distance 1..40 with every length 3..258, each after `distance`
// fresh literals and followed by one: the copy must equal a byte-by-byte
// copy, and its overshoot must not survive.
TEST(InflateDecoderTest, EveryShortDistanceAndLength) {
  const Code lit = FixedLitLen();
  const Code off = FixedOffset();
  std::mt19937 rng(5);
  for (int dist = 1; dist <= 40; ++dist) {
    BitWriter w;
    w.Bits(1, 1);
    w.Bits(1, 2);
    Bytes want;
    for (int len = 3; len <= 258; ++len) {
      for (int i = 0; i < dist; ++i) {
        uint8_t b = static_cast<uint8_t>(rng());
        lit.Put(w, b);
        want.push_back(b);
      }
      PutMatch(w, lit, off, len, dist);
      // The source index is computed anew for each byte, so a match longer than its distance
      // repeats its own output: distance 2 after "ab" with length 5 appends "ababa".
      for (int i = 0; i < len; ++i) want.push_back(want[want.size() - dist]);
      // This literal lands directly behind the copy, where a decoder that copies in wide chunks
      // has already scribbled; a wrong byte here reveals leftover overshoot.
      uint8_t b = static_cast<uint8_t>(rng());
      lit.Put(w, b);
      want.push_back(b);
    }
    lit.Put(w, 256);
    Bytes s = w.Finish();
    Bytes got = Inflate(s);
    ASSERT_EQ(got.size(), want.size()) << "distance " << dist;
    for (size_t i = 0; i < want.size(); ++i) ASSERT_EQ(got[i], want[i]) << "distance " << dist << " at " << i;
    // A step of 97 is shorter than the long matches, so output limits can fall inside them.
    ASSERT_EQ(Inflate(s, 97), want) << "distance " << dist;
  }
}

TEST(InflateDecoderTest, NeedsInputHandsBackWholeBytes) {
#if defined(TABULO_HAVE_ZLIB)
  // Feed a zlib stream in arbitrary pieces through the not-ended contract:
  // on kNeedsInput the unconsumed tail moves to the front and more follows.
  Bytes data = Mixed(9);
  Bytes z(compressBound(static_cast<uLong>(data.size())) + 64);
  z_stream s{};
  // Negative window bits make zlib write raw DEFLATE, without the zlib header and checksum that
  // this decoder does not expect.
  ASSERT_EQ(deflateInit2(&s, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
  s.next_in = data.data();
  s.avail_in = static_cast<uInt>(data.size());
  s.next_out = z.data();
  s.avail_out = static_cast<uInt>(z.size());
  ASSERT_EQ(deflate(&s, Z_FINISH), Z_STREAM_END);
  z.resize(s.total_out);
  deflateEnd(&s);

  for (size_t piece : {1500, 5000, 70000}) {
    SCOPED_TRACE(piece);
    InflateDecoder d;
    // Room for the new piece, up to 1100 unconsumed bytes kept in front of it, and the margin
    // behind the end.
    Bytes buf(piece + 1100 + InflateDecoder::kEndedInputMargin);
    Bytes window(data.size() + 1 + InflateDecoder::kOutputMargin);
    size_t fed = 0, in_pos = 0, in_end = 0, out_pos = 0;
    bool ended = false;
    for (;;) {
      // The limit is one byte above the real size, so output space never runs out and each stop
      // before the end must be a request for input. The first call has no input at all.
      InflateResult r = d.Decode(buf, in_pos, in_end, ended, window, out_pos, data.size() + 1);
      if (r == InflateResult::kFinished) break;
      ASSERT_EQ(r, InflateResult::kNeedsInput);
      // Source and destination can overlap, hence memmove. The tail must stay in front of the new
      // piece, because Decode has not consumed those bytes.
      std::memmove(buf.data(), buf.data() + in_pos, in_end - in_pos);
      in_end -= in_pos;
      in_pos = 0;
      size_t n = std::min(piece, z.size() - fed);
      std::memcpy(buf.data() + in_end, z.data() + fed, n);
      fed += n;
      in_end += n;
      if (fed == z.size()) {
        ended = true;
        // The buffer still holds bytes of earlier pieces, so the margin is cleared once the last
        // piece is in.
        std::memset(buf.data() + in_end, 0, InflateDecoder::kEndedInputMargin);
      }
    }
    window.resize(out_pos);
    EXPECT_TRUE(window == data);
  }
#else
  GTEST_SKIP() << "zlib not available";
#endif
}

#if defined(TABULO_HAVE_ZLIB)
Bytes ZlibRaw(const Bytes& data, int level, int strategy) {
  z_stream s{};
  if (deflateInit2(&s, level, Z_DEFLATED, -15, level == 0 ? 7 : 8, strategy) != Z_OK) throw std::runtime_error("init");
  // The bound covers the worst case, so a single deflate call with Z_FINISH must reach
  // Z_STREAM_END; anything else is treated as an error.
  Bytes out(deflateBound(&s, static_cast<uLong>(data.size())) + 64);
  s.next_in = const_cast<uint8_t*>(data.data());
  s.avail_in = static_cast<uInt>(data.size());
  s.next_out = out.data();
  s.avail_out = static_cast<uInt>(out.size());
  if (deflate(&s, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate");
  out.resize(s.total_out);
  deflateEnd(&s);
  return out;
}

// Runs 5 strategies at 10 levels each, so stored, fixed and dynamic blocks from a real encoder all
// reach the decoder.
TEST(InflateDecoderTest, MatchesZlibAtEveryLevelAndStrategy) {
  const Bytes data = Mixed(1);
  struct Strategy {
    const char* name;
    int value;
  };
  const Strategy strategies[] = {{"default", Z_DEFAULT_STRATEGY}, {"filtered", Z_FILTERED},
                                 {"huffman-only", Z_HUFFMAN_ONLY}, {"rle", Z_RLE}, {"fixed", Z_FIXED}};
  for (const Strategy& st : strategies) {
    for (int level = 0; level <= 9; ++level) {
      SCOPED_TRACE(std::string(st.name) + " level " + std::to_string(level));
      Bytes z = ZlibRaw(data, level, st.value);
      ASSERT_TRUE(Inflate(z) == data);
    }
  }
  // Stopping and resuming at small output steps.
  Bytes z = ZlibRaw(data, 6, Z_DEFAULT_STRATEGY);
  for (size_t step : {1, 13, 300, 4096}) EXPECT_TRUE(Inflate(z, step) == data) << step;
}
#endif

#if defined(TABULO_HAVE_LIBDEFLATE)
TEST(InflateDecoderTest, MatchesLibdeflateAtEveryLevel) {
  const Bytes data = Mixed(2);
  for (int level = 0; level <= 12; ++level) {
    SCOPED_TRACE(level);
    libdeflate_compressor* c = libdeflate_alloc_compressor(level);
    ASSERT_NE(c, nullptr);
    Bytes z(libdeflate_deflate_compress_bound(c, data.size()));
    // The compressor returns 0 when the output does not fit, which leaves z empty and trips the
    // check below.
    z.resize(libdeflate_deflate_compress(c, data.data(), data.size(), z.data(), z.size()));
    libdeflate_free_compressor(c);
    ASSERT_FALSE(z.empty());
    ASSERT_TRUE(Inflate(z) == data);
  }
}
#endif

#if defined(TABULO_HAVE_ISAL)
TEST(InflateDecoderTest, MatchesIsal) {
  const Bytes data = Mixed(3);
  for (int level = 0; level <= 3; ++level) {
    if (level == 2) continue;  // ISA-L has levels 0, 1 and 3
    SCOPED_TRACE(level);
    isal_zstream s;
    isal_deflate_init(&s);
    // Level 0 works without a level buffer and gets a null pointer; the higher levels need one of
    // their own size. It must outlive the isal_deflate call.
    Bytes level_buf(level == 0 ? 0 : level == 1 ? ISAL_DEF_LVL1_DEFAULT : ISAL_DEF_LVL3_DEFAULT);
    s.level = static_cast<uint32_t>(level);
    s.level_buf = level_buf.empty() ? nullptr : level_buf.data();
    s.level_buf_size = static_cast<uint32_t>(level_buf.size());
    s.end_of_stream = 1;
    s.flush = NO_FLUSH;
    Bytes z(data.size() * 2 + 1024);
    s.next_in = const_cast<uint8_t*>(data.data());
    s.avail_in = static_cast<uint32_t>(data.size());
    s.next_out = z.data();
    s.avail_out = static_cast<uint32_t>(z.size());
    ASSERT_EQ(isal_deflate(&s), COMP_OK);
    // COMP_OK alone does not prove that the stream was completed, since the call also returns it
    // when output space runs out. The end state does.
    ASSERT_EQ(s.internal_state.state, ZSTATE_END);
    z.resize(s.total_out);
    ASSERT_TRUE(Inflate(z) == data);
  }
}
#endif

}  // namespace
}  // namespace tabulo
