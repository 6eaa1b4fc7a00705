// The encoding of an XML part decided from its first bytes and its
// declaration, and the part read as UTF-8 whole and as a stream, whatever
// the length of the stream's reads.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "core/io/errors.h"
#include "core/reader/xml_part_text.h"
#include "core/reader/xml_prolog.h"
#include "tests/core/reader/encoded_text.h"

namespace tabulo {
namespace {

using namespace std::string_literals;

ByteView View(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

std::string Describe(const XmlPartEncoding& e) {
  if (e.utf8) return "UTF-8";
  return e.name + "/" + std::to_string(static_cast<int>(e.codec));
}

std::string Codec(TextCodec codec, const std::string& name) {
  return name + "/" + std::to_string(static_cast<int>(codec));
}

// Every head, whole, and cut at every byte with more to follow: a cut head
// either waits for more or decides as the whole does, and the head of
// kXmlDeclarationLimit bytes always decides.
TEST(XmlPartTextTest, EncodingFromTheFirstBytesAndTheDeclaration) {
  struct Case {
    std::string head;
    std::string want;
  };
  const Case cases[] = {
      {"<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a/>", Codec(TextCodec::kLatin1, "ISO-8859-1")},
      {"<?xml version='1.0' encoding='latin1'?><a/>", Codec(TextCodec::kLatin1, "latin1")},
      {"<?xml version=\"1.0\"\n\tencoding = \"l1\" standalone=\"yes\"?><a/>", Codec(TextCodec::kLatin1, "l1")},
      {"<?xml version=\"1.0\" encoding=\"iso_8859-1:1987\"?>", Codec(TextCodec::kLatin1, "iso_8859-1:1987")},
      {"<?xml version=\"1.0\" encoding=\"CSISOLATIN1\"?>", Codec(TextCodec::kLatin1, "CSISOLATIN1")},
      {"<?xml version=\"1.0\" encoding=\"iso-ir-100\"?>", Codec(TextCodec::kLatin1, "iso-ir-100")},
      {"<?xml version=\"1.0\" encoding=\"Windows-1252\"?>", Codec(TextCodec::kWindows1252, "Windows-1252")},
      {"<?xml version=\"1.0\" encoding=\"cp1252\"?>", Codec(TextCodec::kWindows1252, "cp1252")},
      {"<?xml version=\"1.0\" encoding=\"US-ASCII\"?>", Codec(TextCodec::kAscii, "US-ASCII")},
      {"<?xml version=\"1.0\" encoding=\"ANSI_X3.4-1968\"?>", Codec(TextCodec::kAscii, "ANSI_X3.4-1968")},
      {"<?xml version=\"1.0\" encoding=\"Shift_JIS\"?>", Codec(TextCodec::kAsciiOnly, "Shift_JIS")},
      // A declaration that names UTF-16 over one-byte text is no UTF-16.
      {"<?xml version=\"1.0\" encoding=\"UTF-16\"?>", Codec(TextCodec::kAsciiOnly, "UTF-16")},
      {"<?xml version=\"1.0\" encoding=\"ISO-8859-1 \"?>", Codec(TextCodec::kAsciiOnly, "ISO-8859-1 ")},
      {"<?xml version=\"1.0\" encoding=\"caf\xC3\xA9\"?>", Codec(TextCodec::kAsciiOnly, "caf??")},
      {"\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"latin1\"?>", Codec(TextCodec::kLatin1, "latin1")},
      // The first bytes decide before any declaration.
      {"\xFF\xFE<\0?\0"s, Codec(TextCodec::kUtf16Le, "UTF-16LE")},
      {"\0<\0?"s, Codec(TextCodec::kUtf16Be, "UTF-16BE")},
      {"\xFF\xFE\0\0<\0\0\0"s, Codec(TextCodec::kUtf32Le, "UTF-32LE")},
      {"\0\0\0<"s, Codec(TextCodec::kUtf32Be, "UTF-32BE")},
      // UTF-8, declared so in any spelling or not at all.
      {"<?xml version=\"1.0\" encoding=\"UTF-8\"?><a/>", "UTF-8"},
      {"<?xml version=\"1.0\" encoding=\"uTf8\"?><a/>", "UTF-8"},
      {"<?xml version=\"1.0\" encoding=\"\"?><a/>", "UTF-8"},
      {"<?xml version=\"1.0\" standalone=\"yes\"?><a encoding=\"latin1\"/>", "UTF-8"},
      {"<?xml-stylesheet encoding=\"latin1\"?><a/>", "UTF-8"},
      {"<a encoding=\"latin1\"/>", "UTF-8"},
      {" <?xml version=\"1.0\" encoding=\"latin1\"?>", "UTF-8"},
      {"<?xml version=\"1.0\" encoding=\"latin1\"", "UTF-8"},  // never closed
      {"<?xml", "UTF-8"},
      {"<?", "UTF-8"},
      {"", "UTF-8"},
      {"\xEF\xBB\xBF", "UTF-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.head));
    XmlPartEncoding whole;
    ASSERT_TRUE(DecideXmlPartEncoding(View(c.head), true, whole));
    EXPECT_EQ(Describe(whole), c.want);
    for (size_t cut = 0; cut < c.head.size(); ++cut) {
      XmlPartEncoding part;
      if (DecideXmlPartEncoding(View(c.head).first(cut), false, part)) {
        EXPECT_EQ(Describe(part), c.want) << "cut at " << cut;
      }
    }
  }
  // A declaration past the limit is not sought further.
  const std::string long_head = "<?xml version=\"1.0\"" + std::string(kXmlDeclarationLimit, ' ') + "encoding=\"latin1\"?>";
  XmlPartEncoding e;
  EXPECT_TRUE(DecideXmlPartEncoding(View(long_head).first(kXmlDeclarationLimit), false, e));
  EXPECT_EQ(Describe(e), "UTF-8");
}

// A stream handing out at most `step` bytes a read.
class Steps final : public Stream {
 public:
  Steps(std::string bytes, size_t step) : bytes_(std::move(bytes)), step_(step) {}
  bool CanRead() const override { return true; }
  bool CanSeek() const override { return false; }
  size_t Read(std::span<uint8_t> dest) override {
    const size_t k = std::min({step_, dest.size(), bytes_.size() - pos_});
    std::memcpy(dest.data(), bytes_.data() + pos_, k);
    pos_ += k;
    return k;
  }
  void Dispose() override { disposed = true; }
  bool disposed = false;

 private:
  std::string bytes_;
  size_t step_;
  size_t pos_ = 0;
};

// The part read through XmlPartStream in reads of `read` bytes; "!" and the
// message once a read fails (and every read after it must fail alike).
std::string Streamed(const std::string& stored, size_t step, size_t read) {
  auto inner = std::make_shared<Steps>(stored, step);
  XmlPartStream stream(inner, "p.xml");
  std::string out;
  std::vector<uint8_t> buffer(read);
  try {
    for (;;) {
      const size_t n = stream.Read(buffer);
      if (n == 0) break;
      out.append(reinterpret_cast<const char*>(buffer.data()), n);
    }
  } catch (const UnsupportedError& e) {
    try {
      stream.Read(buffer);
      ADD_FAILURE() << "read on after a failure";
    } catch (const UnsupportedError& again) {
      EXPECT_STREQ(again.what(), e.what());
    }
    out = std::string("!") + e.what();
  }
  stream.Dispose();
  EXPECT_TRUE(inner->disposed);
  return out;
}

std::string Whole(const std::string& stored) {
  auto array = std::make_shared<std::vector<uint8_t>>(stored.begin(), stored.end());
  try {
    ZipEntryBytes bytes = XmlPartAsUtf8(ZipEntryBytes(*array, PooledBytes()), "p.xml");
    return std::string(reinterpret_cast<const char*>(bytes.Bytes().data()), bytes.Bytes().size());
  } catch (const UnsupportedError& e) {
    return std::string("!") + e.what();
  }
}

// Every form of a part longer than one read of the converter, read whole
// and streamed in 1-, 7- and 64-byte inner reads into 1-, 5- and 64 KiB
// reads, gives the same UTF-8.
TEST(XmlPartTextTest, WholeAndStreamedPartsAgree) {
  std::string body = "<sst><si><t>Série Nº Emissão</t></si>";
  while (body.size() < 70000) body += "<si><t>Relatório " + std::to_string(body.size()) + " ação</t></si>";
  body += "</sst>";
  const std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>" + body;
  struct Case {
    const char* label;
    std::string stored;
    std::string want;
  };
  using testing::EncodeText;
  using testing::Redeclared;
  std::string replaced = text.substr(text.find("?>") + 2);
  for (const char* word : {"é", "º", "ã", "ó", "ç"}) {
    for (size_t at; (at = replaced.find(word)) != std::string::npos;) replaced.replace(at, 2, "\xEF\xBF\xBD");
  }
  const std::string ascii_text = "<?xml version=\"1.0\" encoding=\"Shift_JIS\"?><sst><si><t>plain</t></si></sst>";
  const Case cases[] = {
      {"UTF-8", text, text},
      {"UTF-8 with a mark", "\xEF\xBB\xBF" + text, "\xEF\xBB\xBF" + text},
      {"UTF-16LE with a mark", "\xFF\xFE" + EncodeText(text, 2, false), "\xEF\xBB\xBF" + text},
      {"UTF-16BE", EncodeText(text, 2, true), text},
      {"UTF-32LE", EncodeText(text, 4, false), text},
      {"UTF-32BE with a mark", "\0\0\xFE\xFF"s + EncodeText(text, 4, true), "\xEF\xBB\xBF" + text},
      {"ISO-8859-1", EncodeText(Redeclared(text, "ISO-8859-1"), 1, false), Redeclared(text, "ISO-8859-1")},
      {"windows-1252", EncodeText(Redeclared(text + "€‰", "windows-1252"), 1, false),
       Redeclared(text + "€‰", "windows-1252")},
      {"US-ASCII", EncodeText(Redeclared(text, "US-ASCII"), 1, false),
       "<?xml version=\"1.0\" encoding=\"US-ASCII\"?>" + replaced},
      {"Shift_JIS, ASCII only", ascii_text, ascii_text},
      {"Shift_JIS", EncodeText(Redeclared(text, "Shift_JIS"), 1, false),
       "!The part 'p.xml' is encoded as Shift_JIS, which this library does not read beyond ASCII."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(Whole(c.stored), c.want);
    for (size_t step : {1, 7, 64}) {
      for (size_t read : {1, 5, 65536}) {
        if (step == 1 && read == 1 && c.stored.size() > 100000) continue;
        EXPECT_EQ(Streamed(c.stored, step, read), c.want) << "steps of " << step << ", reads of " << read;
      }
    }
  }
}

// A declaration is honoured only when it ends within the part's first
// kXmlDeclarationLimit bytes. The decision once looked at all it was handed,
// so a part read whole, or streamed in one long inner read, honoured a
// declaration that a stream of short reads, gathering only the limit, read
// as UTF-8.
TEST(XmlPartTextTest, DeclarationEndingPastTheLimitReadsAsUtf8WholeAndStreamed) {
  constexpr size_t kLimit = kXmlDeclarationLimit;
  // A Latin-1 declaration whose '>' is the part's `end`th byte, counting a
  // UTF-8 mark in front of it.
  auto declaration = [](size_t end, bool mark) {
    const std::string lead = mark ? "\xEF\xBB\xBF<?xml version='1.0'" : "<?xml version='1.0'";
    const std::string tail = " encoding='l1'?>";
    return lead + std::string(end - lead.size() - tail.size(), ' ') + tail;
  };
  const std::string body = "<a>\xE9</a>";
  struct Case {
    const char* label;
    size_t end;
    bool mark;
    bool honoured;
  };
  const Case cases[] = {
      {"ends one byte before the limit", kLimit - 1, false, true},
      {"ends at the limit", kLimit, false, true},
      {"ends one past the limit, '?>' split by it", kLimit + 1, false, false},
      {"ends past the limit with its encoding", kLimit + 15, false, false},
      {"with a mark, ends at the limit", kLimit, true, true},
      {"with a mark, ends one past the limit", kLimit + 1, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string decl = declaration(c.end, c.mark);
    ASSERT_EQ(decl.size(), c.end);
    const std::string stored = decl + body;
    XmlPartEncoding encoding;
    ASSERT_TRUE(DecideXmlPartEncoding(View(stored), true, encoding));
    EXPECT_EQ(Describe(encoding), c.honoured ? Codec(TextCodec::kLatin1, "l1") : "UTF-8");
    // Where the declaration is honoured only the body is checked: what a
    // UTF-8 mark in front of a Latin-1 declaration becomes is another matter.
    const std::string want = Whole(stored);
    if (c.honoured) {
      EXPECT_TRUE(want.ends_with("?><a>\xC3\xA9</a>"));
    } else {
      EXPECT_EQ(want, stored);
    }
    // A step of the whole part with 64 KiB reads is one inner read of all of it.
    for (size_t step : {size_t{1}, size_t{7}, size_t{64}, stored.size()}) {
      for (size_t read : {size_t{5}, size_t{65536}}) {
        EXPECT_EQ(Streamed(stored, step, read), want) << "steps of " << step << ", reads of " << read;
      }
    }
  }
}

// A UTF-8 part keeps its own array: nothing is copied.
TEST(XmlPartTextTest, Utf8PartsAreHandedOnAsTheyAre) {
  for (const std::string& text : {"<?xml version=\"1.0\" encoding=\"utf-8\"?><a/>"s, "<a>\xC3\xA9</a>"s, ""s}) {
    const std::vector<uint8_t> array(text.begin(), text.end());
    ZipEntryBytes bytes = XmlPartAsUtf8(ZipEntryBytes(array, PooledBytes()), "p.xml");
    EXPECT_EQ(bytes.Bytes().data(), array.data());
    EXPECT_EQ(bytes.Bytes().size(), array.size());
  }
}

}  // namespace
}  // namespace tabulo
