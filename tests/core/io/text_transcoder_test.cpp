// The one-byte codecs of the shared transcoder (the UTF-16 and UTF-32 ones
// are tested through the CSV reader's transcoder): every byte of each, and
// the refusal of kAsciiOnly, whole and split at every byte.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/io/errors.h"
#include "core/io/text_transcoder.h"
#include "core/reader/xls/xls_workbook.h"

namespace tabulo {
namespace {

std::string Convert(TextCodec codec, const std::string& in, size_t split) {
  TextTranscoder t(codec, "refused");
  std::vector<uint8_t> out(TextTranscoder::MaxOutput(in.size()) + TextTranscoder::kMaxFinishBytes);
  const auto* p = reinterpret_cast<const uint8_t*>(in.data());
  size_t n = t.Decode({p, split}, out.data());
  n += t.Decode({p + split, in.size() - split}, out.data() + n);
  n += t.Finish(out.data() + n);
  return std::string(reinterpret_cast<const char*>(out.data()), n);
}

TEST(TextTranscoderTest, OneByteCodecs) {
  struct Case {
    TextCodec codec;
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {TextCodec::kLatin1, "S\xE9rie N\xBA \x80\x9F\xFF", "Série Nº \xC2\x80\xC2\x9F\xC3\xBF"},
      {TextCodec::kWindows1252, "\x80 \x85 \x91x\x92 \x99 \x9F \xE9", "€ … ‘x’ ™ Ÿ é"},
      // The five bytes Windows-1252 leaves undefined keep their value.
      {TextCodec::kWindows1252, "\x81\x8D\x8F\x90\x9D", "\xC2\x81\xC2\x8D\xC2\x8F\xC2\x90\xC2\x9D"},
      {TextCodec::kAscii, "a\xE9z\x80", "a\xEF\xBF\xBDz\xEF\xBF\xBD"},
      {TextCodec::kAsciiOnly, "plain <t>text</t>", "plain <t>text</t>"},
      {TextCodec::kLatin1, std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    for (size_t split = 0; split <= c.in.size(); ++split) EXPECT_EQ(Convert(c.codec, c.in, split), c.want);
  }
  // Every byte of Latin-1 is its code point; Windows-1252 differs only in
  // 0x80..0x9F, where it is the XLS byte strings' table.
  for (int b = 0; b < 256; ++b) {
    const std::string one(1, static_cast<char>(b));
    const std::u8string latin1 = b < 0x80 ? std::u8string(1, static_cast<char8_t>(b))
                                          : std::u8string{static_cast<char8_t>(0xC0 | (b >> 6)),
                                                          static_cast<char8_t>(0x80 | (b & 0x3F))};
    EXPECT_EQ(Convert(TextCodec::kLatin1, one, 0), std::string(latin1.begin(), latin1.end())) << b;
    if (b < 0x80 || b > 0x9F) {
      EXPECT_EQ(Convert(TextCodec::kWindows1252, one, 1), Convert(TextCodec::kLatin1, one, 1));
    }
    EXPECT_EQ(XlsWorkbook::Cp1252(static_cast<uint8_t>(b)), Windows1252Char(static_cast<uint8_t>(b)));
  }
}

// kAsciiOnly hands out the text before its first byte from 0x80 and fails
// from then on, Finish included; nothing after the byte comes out.
TEST(TextTranscoderTest, AsciiOnlyRefusesItsFirstHighByte) {
  TextTranscoder t(TextCodec::kAsciiOnly, "The part 'p' is encoded as x, which this library does not read beyond ASCII.");
  std::vector<uint8_t> out(64);
  const std::string in = "abc\xE9more";
  const size_t n = t.Decode({reinterpret_cast<const uint8_t*>(in.data()), in.size()}, out.data());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.data()), n), "abc");
  for (int i = 0; i < 2; ++i) {
    try {
      t.Decode({reinterpret_cast<const uint8_t*>("z"), 1}, out.data());
      ADD_FAILURE() << "decoded after the refusal";
    } catch (const UnsupportedError& e) {
      EXPECT_EQ(e.Message(), "The part 'p' is encoded as x, which this library does not read beyond ASCII.");
    }
  }
  EXPECT_THROW(t.Finish(out.data()), UnsupportedError);
}

}  // namespace
}  // namespace tabulo
