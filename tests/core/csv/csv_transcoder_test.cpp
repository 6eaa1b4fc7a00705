/*
 * Feeds UTF-16 and UTF-32 bytes to TranscodingStream and TranscodeToUtf8 and compares the UTF-8
 * that comes out. Input built by Encode or written as literal bytes passes through a ChunkedStream
 * that limits each read, and ReadAll drains the result into one vector. Both roads must give the
 * same bytes, so a unit or surrogate pair cut by a read has to be carried into the next one. The
 * last tests cover the byte-order mark, ownership of the inner stream and which encodings need
 * transcoding.
 */
#include "core/csv/csv_transcoder.h"

#include <gtest/gtest.h>

#include <memory>

#include "core/io/errors.h"
#include "tests/core/csv/csv_test_util.h"

namespace tabulo {
namespace {

using testing_csv::ChunkedStream;
using testing_csv::Encode;
using testing_csv::Utf8Of;

constexpr TextEncoding kEncodings[] = {TextEncoding::kUtf16Le, TextEncoding::kUtf16Be,
                                       TextEncoding::kUtf32Le, TextEncoding::kUtf32Be};

// Takes a read of 0 bytes as the end, so a stream that returned 0 with a character still pending
// would lose its tail here. dest_size must be above 0.
std::vector<uint8_t> ReadAll(Stream& s, size_t dest_size = 4096) {
  std::vector<uint8_t> out, buf(dest_size);
  for (size_t n; (n = s.Read(buf)) > 0;) out.insert(out.end(), buf.begin(), buf.begin() + n);
  return out;
}

// Mixes characters of one to four UTF-8 bytes. U+10000 and U+10FFFF are the two ends of the
// surrogate range: D800 DC00 and DBFF DFFF.
const std::u32string kText =
    U"\uFEFFid\tимя\n1,\"Тест; л\"\r\n\U0001F600x\u20AC\U00010000\U0010FFFF\u00E9\n";

TEST(CsvTranscoderTest, SplitUnitsAndSurrogatePairsAcrossEveryReadBoundary) {
  const std::vector<uint8_t> expected = Utf8Of(kText);
  for (TextEncoding e : kEncodings) {
    SCOPED_TRACE(EncodingName(e));
    const std::vector<uint8_t> encoded = Encode(kText, e);
    // One split at every position, then the rest in one read.
    for (size_t split = 0; split <= encoded.size(); ++split) {
      // A limit of 0 would make the first read look like the end of the input, so split 0 uses 1
      // instead.
      auto inner = std::make_shared<ChunkedStream>(encoded, std::vector<size_t>{split ? split : 1,
                                                                                 encoded.size()});
      TranscodingStream t(inner, e, true);
      ASSERT_EQ(ReadAll(t), expected) << "split at " << split;
    }
    // Every read size from 1 to 9, and tiny destinations.
    for (size_t chunk = 1; chunk <= 9; ++chunk) {
      auto inner = std::make_shared<ChunkedStream>(encoded, std::vector<size_t>{chunk});
      TranscodingStream t(inner, e, true);
      // With a one-byte destination, a four-byte character has to leave over four reads.
      ASSERT_EQ(ReadAll(t, chunk), expected) << "chunk " << chunk;
    }
    EXPECT_EQ(TranscodeToUtf8(encoded, e), expected);
  }
}

TEST(CsvTranscoderTest, MalformedInputBecomesReplacementCharacters) {
  const std::vector<uint8_t> fffd = {0xEF, 0xBF, 0xBD};
  auto cat = [](std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  struct Case {
    const char* name;
    TextEncoding encoding;
    std::vector<uint8_t> input;
    std::vector<uint8_t> expected;
  };
  // A broken unit must not swallow its neighbour: in D83D D83D DE00 the first unit is replaced and
  // the second still pairs, 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
  const Case cases[] = {
      {"lone low surrogate", TextEncoding::kUtf16Le, {0x00, 0xDC, 'a', 0}, cat({fffd, {'a'}})},
      {"high surrogate then letter", TextEncoding::kUtf16Le, {0x3D, 0xD8, 'a', 0},
       cat({fffd, {'a'}})},
      {"two high surrogates then low", TextEncoding::kUtf16Be, {0xD8, 0x3D, 0xD8, 0x3D, 0xDE, 0x00},
       cat({fffd, Utf8Of(U"\U0001F600")})},
      {"high surrogate at the end", TextEncoding::kUtf16Le, {'a', 0, 0x3D, 0xD8}, cat({{'a'}, fffd})},
      {"odd trailing byte", TextEncoding::kUtf16Le, {'a', 0, 'b'}, cat({{'a'}, fffd})},
      {"utf-32 above U+10FFFF", TextEncoding::kUtf32Le, {0, 0, 0x11, 0, 'a', 0, 0, 0},
       cat({fffd, {'a'}})},
      {"utf-32 surrogate value", TextEncoding::kUtf32Be, {0, 0, 0xD8, 0x00}, fffd},
      {"utf-32 three trailing bytes", TextEncoding::kUtf32Be, {0, 0, 0, 'a', 0, 0, 0},
       cat({{'a'}, fffd})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TranscodeToUtf8(c.input, c.encoding), c.expected);
    auto inner = std::make_shared<ChunkedStream>(c.input, std::vector<size_t>{1});
    TranscodingStream t(inner, c.encoding, true);
    EXPECT_EQ(ReadAll(t, 1), c.expected);
  }
}

TEST(CsvTranscoderTest, ByteOrderMarkReachesTheParserAsUtf8Mark) {
  // The mark is kept, not stripped: FF FE reads as U+FEFF and leaves as EF BB BF.
  EXPECT_EQ(TranscodeToUtf8(std::vector<uint8_t>{0xFF, 0xFE, 'a', 0}, TextEncoding::kUtf16Le),
            (std::vector<uint8_t>{0xEF, 0xBB, 0xBF, 'a'}));
  EXPECT_EQ(TranscodeToUtf8(std::vector<uint8_t>{0, 0, 0xFE, 0xFF, 0, 0, 0, 'a'}, TextEncoding::kUtf32Be),
            (std::vector<uint8_t>{0xEF, 0xBB, 0xBF, 'a'}));
}

TEST(CsvTranscoderTest, DisposeHonoursLeaveOpen) {
  for (bool leave_open : {true, false}) {
    auto inner = std::make_shared<ChunkedStream>(std::vector<uint8_t>{'a', 0}, std::vector<size_t>{});
    TranscodingStream t(inner, TextEncoding::kUtf16Le, leave_open);
    t.Dispose();
    // A second Dispose must do no harm, and reads must throw even when the inner stream was left
    // open.
    t.Dispose();
    EXPECT_EQ(inner->disposed, !leave_open);
    uint8_t b[4];
    EXPECT_THROW(t.Read(b), ObjectDisposedError);
  }
  EXPECT_FALSE(NeedsTranscoding(std::nullopt));
  EXPECT_FALSE(NeedsTranscoding(TextEncoding::kUtf8));
  EXPECT_TRUE(NeedsTranscoding(TextEncoding::kUtf32Be));
}

}  // namespace
}  // namespace tabulo
