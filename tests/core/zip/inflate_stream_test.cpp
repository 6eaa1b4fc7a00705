/*
 * Checks a raw deflate decoding stream by comparing what it delivers with bytes known beforehand.
 * Input is compressed by zlib from generated data, written bit by bit, or cut out of a recorded
 * ZIP file, then wrapped in a memory stream or in a source that shortens, records and fails reads.
 * ReadAll drains the decoder at a chosen read size, and the result must not depend on that size.
 * Comparisons that need zlib are compiled only where TABULO_HAVE_ZLIB is defined; the remaining
 * tests run in each build.
 */
#include "core/zip/inflate_stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <vector>

#include "core/io/endian.h"
#include "core/io/errors.h"
#include "core/zip/crc32.h"
#include "tests/core/zip/deflate_test_util.h"

#if defined(TABULO_HAVE_ZLIB)
#include <zlib.h>
#endif

namespace tabulo {
namespace {

using namespace deflate_test;
using Bytes = std::vector<uint8_t>;

// Delivers at most `chunk` bytes per read and counts the reads, like a
// socket or a callback source would.
class ShortReadStream final : public Stream {
 public:
  ShortReadStream(Bytes bytes, size_t chunk) : bytes_(std::move(bytes)), chunk_(chunk) {}
  bool CanRead() const override { return true; }
  bool CanSeek() const override { return false; }
  size_t Read(std::span<uint8_t> dest) override {
    ++reads_;
    if (bytes_.size() - pos_ >= 65536) requests_.push_back(dest.size());
    // Tested before any byte is copied, so fail_at_ = 0 makes the very first read throw; SIZE_MAX
    // leaves the failure off.
    if (fail_at_ != SIZE_MAX && pos_ >= fail_at_) throw IoError("The test source failed.");
    size_t n = std::min({dest.size(), chunk_, bytes_.size() - pos_});
    std::memcpy(dest.data(), bytes_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  void Dispose() override { disposed_ = true; }
  size_t reads_ = 0;
  std::vector<size_t> requests_;  // those made while 64 KiB were left
  size_t pos_ = 0;
  size_t fail_at_ = SIZE_MAX;
  bool disposed_ = false;

 private:
  Bytes bytes_;
  size_t chunk_;
};

Bytes ReadAll(InflateStream& s, size_t read_size) {
  Bytes out;
  Bytes buf(read_size);
  for (;;) {
    size_t n = s.Read(buf);
    if (n == 0) break;
    // A full read skips the second Read, which would otherwise swallow data. A short one must be
    // the last: 10000 bytes read by 4096 come as 4096, 4096, 1808, and the extra call must return
    // 0.
    EXPECT_TRUE(n == read_size || s.Read(buf) == 0) << "short read before the end";
    out.insert(out.end(), buf.begin(), buf.begin() + n);
    if (n < read_size) break;
  }
  return out;
}

// Used only by the zlib comparisons, which a build without zlib leaves out.
[[maybe_unused]] Bytes Data(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes out;
  out.reserve(n);
  while (out.size() < n) {
    uint32_t r = rng();
    // About one turn in five adds 40 noise bytes, which hardly compress; the others add repeated
    // XML pieces, so the deflate stream mixes literals and matches.
    if (r % 5 == 0) {
      for (int i = 0; i < 40 && out.size() < n; ++i) out.push_back(static_cast<uint8_t>(rng()));
    } else {
      const char* w = (r % 3 == 0) ? "<c r=\"B7\" t=\"s\"><v>" : (r % 3 == 1) ? "</v></c>" : "3.14159";
      out.insert(out.end(), w, w + std::strlen(w));
    }
  }
  // The noise loop stops at n, but a text piece may run over it by up to 18 bytes, which are cut
  // here.
  out.resize(n);
  return out;
}

#if defined(TABULO_HAVE_ZLIB)
Bytes ZlibRaw(const Bytes& data, int level) {
  z_stream s{};
  // Negative window bits make zlib write bare deflate data with a 32 KiB window and no zlib header
  // or checksum, the form InflateStream reads.
  EXPECT_EQ(deflateInit2(&s, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // deflateBound gives the worst case, so one Z_FINISH call can complete; with less room deflate
  // would return Z_OK and the check below would fail.
  Bytes out(deflateBound(&s, static_cast<uLong>(data.size())) + 64);
  s.next_in = const_cast<uint8_t*>(data.data());
  s.avail_in = static_cast<uInt>(data.size());
  s.next_out = out.data();
  s.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&s, Z_FINISH), Z_STREAM_END);
  out.resize(s.total_out);
  deflateEnd(&s);
  return out;
}

TEST(InflateStreamTest, EveryReadSizeGivesTheSameBytes) {
  const Bytes data = Data(600000, 1);
  for (int level : {0, 1, 6}) {
    const Bytes z = ZlibRaw(data, level);
    for (size_t read_size : {size_t{1}, size_t{4095}, size_t{4096}, size_t{65536}, data.size() + 1}) {
      SCOPED_TRACE(testing::Message() << "level " << level << " read " << read_size);
      InflateStream s(std::make_shared<MemoryStream>(z));
      ASSERT_TRUE(ReadAll(s, read_size) == data);
      Bytes buf(10);
      EXPECT_EQ(s.Read(buf), 0u);
    }
  }
}

TEST(InflateStreamTest, SizesAroundTheWindowReadBack) {
  constexpr size_t kArea = InflateStream::kWindowArea;
  // The first slide comes after kArea bytes and keeps kHistory of them, leaving room for kArea -
  // kHistory new ones. With 98304 and 32768 the second falls at 98304 + 65536 = 163840.
  constexpr size_t kSlid = 2 * kArea - InflateStream::kHistory;  // the second slide
  for (size_t size : {kArea - 1, kArea, kArea + 1, kSlid - 1, kSlid, kSlid + 1}) {
    const Bytes data = Data(size, static_cast<uint32_t>(size));
    const Bytes z = ZlibRaw(data, 6);
    for (size_t read_size : {size_t{1}, size_t{4096}, size}) {
      SCOPED_TRACE(testing::Message() << "size " << size << " read " << read_size);
      InflateStream s(std::make_shared<MemoryStream>(z));
      ASSERT_TRUE(ReadAll(s, read_size) == data);
    }
  }
}

TEST(InflateStreamTest, ShortReadsOfTheInnerStream) {
  const Bytes data = Data(300000, 2);
  const Bytes z = ZlibRaw(data, 6);
  for (size_t chunk : {size_t{1}, size_t{7}, size_t{64}, size_t{4096}}) {
    SCOPED_TRACE(chunk);
    auto inner = std::make_shared<ShortReadStream>(z, chunk);
    InflateStream s(inner);
    Bytes first(1);
    ASSERT_EQ(s.Read(first), 1u);
    // The first fill reads until the 64 KiB input buffer is full (the first
    // decode, which fills the window, may have asked for more since).
    EXPECT_GE(inner->pos_, std::min<size_t>(z.size(), InflateStream::kInputCapacity));
    Bytes rest = ReadAll(s, 5000);
    rest.insert(rest.begin(), first[0]);
    ASSERT_TRUE(rest == data);
  }
}

// A file stream copies a request under 64 KiB through a buffer of its own:
// while the data lasts, every refill asks for a whole 64 KiB, whatever the
// decoder left unread.
TEST(InflateStreamTest, RefillsAskForWhole64KiB) {
  const Bytes data = Data(600000, 4);
  const Bytes z = ZlibRaw(data, 1);
  ASSERT_GT(z.size(), 4 * InflateStream::kInputCapacity);
  auto inner = std::make_shared<ShortReadStream>(z, SIZE_MAX);
  InflateStream s(inner);
  ASSERT_TRUE(ReadAll(s, 65536) == data);
  // Guards the loop below against an empty list: with more than 262144 bytes of input, 64 KiB
  // requests at offsets 0, 65536, 131072 and 196608 each still see over 64 KiB left.
  ASSERT_GE(inner->requests_.size(), 4u);
  for (size_t r : inner->requests_) EXPECT_EQ(r, InflateStream::kInputCapacity);
}

TEST(InflateStreamTest, TrailingBytesAreIgnoredAndTruncationFails) {
  const Bytes data = Data(200000, 3);
  Bytes z = ZlibRaw(data, 6);
  Bytes padded = z;
  // The final block marks the end of deflate data, so the decoder must stop there and not take the
  // padding for another block.
  padded.insert(padded.end(), 5000, 0xEE);
  {
    InflateStream s(std::make_shared<MemoryStream>(padded));
    EXPECT_TRUE(ReadAll(s, 65536) == data);
  }
  for (size_t cut : {z.size() - 1, z.size() / 2, size_t{1}}) {
    SCOPED_TRACE(cut);
    InflateStream s(std::make_shared<MemoryStream>(Bytes(z.begin(), z.begin() + static_cast<ptrdiff_t>(cut))));
    try {
      ReadAll(s, 65536);
      ADD_FAILURE() << "no failure";
    } catch (const InvalidDataError& e) {
      // A cut inside the data ends up reading zero bits; most cuts fail as
      // truncated, a cut right before a block header as a stored block.
      EXPECT_TRUE(e.Message() == "The deflate stream is truncated." ||
                  e.Message() == "A stored deflate block has mismatched length fields.")
          << e.Message();
    }
    Bytes buf(10);
    // A failed decode is permanent: a later read must throw rather than return 0, which would look
    // like a normal end. Dispose must still work.
    EXPECT_THROW(s.Read(buf), InvalidOperationError);
    s.Dispose();
  }
}
#endif

TEST(InflateStreamTest, MatchAtFullDistanceRightAfterTheSlide) {
  // 98304 literals fill the decoding area; the next match, at distance
  // 32768, is decoded only after the window slid its history to the front.
  const Code lit = FixedLitLen();
  const Code off = FixedOffset();
  std::mt19937 rng(4);
  BitWriter w;
  // One bit marks the final block, then two bits with value 1 choose the fixed Huffman codes.
  w.Bits(1, 1);
  w.Bits(1, 2);
  Bytes want;
  for (size_t i = 0; i < InflateStream::kWindowArea; ++i) {
    uint8_t b = static_cast<uint8_t>(rng());
    lit.Put(w, b);
    want.push_back(b);
  }
  PutMatch(w, lit, off, 258, 32768);
  // The first copied byte comes from index 98304 - 32768 = 65536, the oldest byte the match may
  // reach; symbol 256 then ends the block.
  for (int i = 0; i < 258; ++i) want.push_back(want[want.size() - 32768]);
  lit.Put(w, 256);
  const Bytes z = w.Finish();
  for (size_t read_size : {size_t{1}, size_t{4096}, size_t{1} << 20}) {
    InflateStream s(std::make_shared<MemoryStream>(z));
    ASSERT_TRUE(ReadAll(s, read_size) == want) << read_size;
  }
}

// Entries deflated by Info-ZIP's zip (tests/data/inflate/make_infozip.sh):
// each decodes to the size and CRC-32 zip recorded in its local header.
TEST(InflateStreamTest, InfoZipEntriesMatchTheirRecordedCrc) {
  std::ifstream f(std::string(TABULO_TEST_DATA_DIR) + "/inflate/infozip.zip", std::ios::binary);
  ASSERT_TRUE(f.good());
  const Bytes zip((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  size_t pos = 0;
  int entries = 0;
  while (pos + 30 <= zip.size() && LoadLe32(zip, pos) == 0x04034B50u) {
    const uint16_t method = LoadLe16(zip, pos + 8);
    const uint32_t crc = LoadLe32(zip, pos + 14);
    const uint32_t csize = LoadLe32(zip, pos + 18);
    const uint32_t usize = LoadLe32(zip, pos + 22);
    // Name and extra field have their lengths at 26 and 28 and follow the 30 fixed bytes, so a
    // 7-byte name and a 28-byte extra field put the data at pos + 65.
    const size_t data = pos + 30 + LoadLe16(zip, pos + 26) + LoadLe16(zip, pos + 28);
    ASSERT_EQ(method, 8);
    ASSERT_LE(data + csize, zip.size());
    const Bytes raw(zip.begin() + static_cast<ptrdiff_t>(data), zip.begin() + static_cast<ptrdiff_t>(data + csize));
    for (size_t read_size : {size_t{1}, size_t{4096}, size_t{65536}}) {
      InflateStream s(std::make_shared<MemoryStream>(raw));
      const Bytes out = ReadAll(s, read_size);
      EXPECT_EQ(out.size(), usize);
      EXPECT_EQ(Crc32::Update(0, out), crc) << "entry " << entries;
    }
    pos = data + csize;
    ++entries;
  }
  // Without this count, a file whose first signature differs would pass with nothing checked.
  EXPECT_EQ(entries, 3);
}

TEST(InflateStreamTest, LifecycleAndUnsupportedOperations) {
  // A final stored block: header byte 1, length 3, its complement 0xFFFC in little-endian order,
  // then the three bytes.
  const Bytes stored = {0x01, 3, 0, 0xFC, 0xFF, 'a', 'b', 'c'};
  auto inner = std::make_shared<ShortReadStream>(stored, 100);
  InflateStream s(inner);
  EXPECT_TRUE(s.CanRead());
  EXPECT_FALSE(s.CanSeek());
  EXPECT_FALSE(s.CanWrite());
  EXPECT_THROW(s.Length(), UnsupportedError);
  EXPECT_THROW(s.Position(), UnsupportedError);
  EXPECT_THROW(s.Seek(0, SeekOrigin::kBegin), UnsupportedError);
  EXPECT_THROW(s.Write(stored), UnsupportedError);
  // An empty destination touches nothing.
  EXPECT_EQ(s.Read({}), 0u);
  EXPECT_EQ(inner->reads_, 0u);
  Bytes buf(10);
  EXPECT_EQ(s.Read(buf), 3u);
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + 3), "abc");
  EXPECT_EQ(s.Read(buf), 0u);
  // Sampled after reading, when the decoder holds pooled buffers; a lower figure after Dispose
  // shows they went back.
  const int64_t before = RawArrayPool::Shared().OutstandingBytes();
  s.Dispose();
  EXPECT_TRUE(inner->disposed_);
  EXPECT_LT(RawArrayPool::Shared().OutstandingBytes(), before);
  s.Dispose();
  EXPECT_FALSE(s.CanRead());
  EXPECT_THROW(s.Read(buf), ObjectDisposedError);
  EXPECT_THROW(InflateStream(nullptr), ArgumentNullError);
}

TEST(InflateStreamTest, InnerFailurePassesThrough) {
  Bytes z(200000, 0);  // one long stored block would need 65535-byte pieces
  auto inner = std::make_shared<ShortReadStream>(z, 1000);
  // The source throws on its first read, and the IoError must come out as it is, not turned into a
  // data error.
  inner->fail_at_ = 0;
  InflateStream s(inner);
  Bytes buf(10);
  EXPECT_THROW(s.Read(buf), IoError);
}

}  // namespace
}  // namespace tabulo
