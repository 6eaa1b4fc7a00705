/*
 * Pins down how XmlBytes and TagScanner treat raw XML bytes, mostly by running tables of inputs
 * against exact expected output. Buffers are sized to the input, because decoding must never
 * lengthen the text; that is also what lets the same routines run in place over their own source.
 * Malformed markup is expected to come through as literal text, or to end a scan, rather than to
 * raise an error; ArgumentError is expected where a destination is too small. The last test drops
 * fixed expectations and compares in-place with copying results on generated input.
 */
#include "core/reader/xml_bytes.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/io/errors.h"

namespace tabulo {
namespace {

using namespace std::string_literals;

// Copies the viewed bytes into an owned string, so the result stays usable after the buffer behind
// the view changes, and gtest can print it.
std::string Str(ByteView v) { return std::string(reinterpret_cast<const char*>(v.data()), v.size()); }
std::vector<uint8_t> Bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// Decodes to a copy and in place; both must agree and never grow.
std::string DecodeBothWays(const std::string& in) {
  // Exactly as long as the input, so output that grew would not fit here.
  std::vector<uint8_t> copy(in.size());
  int32_t n_copy = XmlBytes::DecodeText(AsBytes(in), copy);
  std::vector<uint8_t> place = Bytes(in);
  int32_t n_place = XmlBytes::DecodeTextInPlace(place);
  EXPECT_LE(n_copy, static_cast<int32_t>(in.size()));
  EXPECT_EQ(n_copy, n_place);
  std::string a(copy.begin(), copy.begin() + n_copy);
  std::string b(place.begin(), place.begin() + n_place);
  // Equal lengths alone would not show an in-place write that landed on bytes still to be read;
  // comparing the contents does.
  EXPECT_EQ(a, b) << "in place differs from copy";
  return a;
}

// The text fields are std::string because some rows contain a zero byte, written "\0"s, which a
// const char* would cut off. Some expected literals in the tables are split, as in "\xBF" "b",
// because a C++ hex escape takes as many hex digits as follow and would swallow the b.
struct TextCase {
  const char* name;
  std::string input;
  std::string expected;
};

// Decoding is a single pass: "&amp;lt;" becomes "&lt;" and is not decoded again. An unknown or
// invalid reference is copied as it stands, while decoding goes on after it. An ampersand with no
// semicolon anywhere after it is different: the rest is copied raw, so the "\r\n" in "a&amp
// b\r\nc" is not even turned into "\n". Elsewhere "\r\n" and a lone "\r" each give one "\n", so
// "\n\r" gives two. Inside CDATA neither references nor line ends change, and a missing "]]>"
// makes the section run to the end.
TEST(XmlBytesTest, DecodeTextTable) {
  const TextCase cases[] = {
      {"plain", "abc", "abc"},
      {"empty", "", ""},
      {"five entities", "&amp;&lt;&gt;&quot;&apos;", "&<>\"'"},
      {"one level only", "&amp;lt;", "&lt;"},
      {"unknown entity stays", "a&nbsp;b", "a&nbsp;b"},
      {"entities are case-sensitive", "&AMP;&Lt;", "&AMP;&Lt;"},
      {"empty name stays", "&;", "&;"},
      {"lone hash stays", "&#;", "&#;"},
      {"decimal and hex references", "&#65;&#x42;&#X43;", "ABC"},
      {"reference to zero", "&#0;", "\0"s},
      {"two-byte reference", "&#xE9;", "\xC3\xA9"},
      {"three-byte reference", "&#x20AC;", "\xE2\x82\xAC"},
      {"four-byte reference", "&#x1F600;", "\xF0\x9F\x98\x80"},
      {"largest scalar", "&#x10FFFF;", "\xF4\x8F\xBF\xBF"},
      {"surrogate stays", "&#xD800;", "&#xD800;"},
      {"above range stays", "&#x110000;", "&#x110000;"},
      {"huge decimal stays", "&#99999999999999999999;", "&#99999999999999999999;"},
      {"leading zeros", "&#x0000041;", "A"},
      {"non-digit stays", "&#6a;", "&#6a;"},
      {"hex digit in decimal stays", "&#1F;", "&#1F;"},
      {"no digits after x stays", "&#x;", "&#x;"},
      {"no semicolon leaves the rest", "a&amp b\r\nc", "a&amp b\r\nc"},
      {"crlf and lone cr", "a\r\nb\rc\n\rd", "a\nb\nc\n\nd"},
      {"cr at end", "a\r", "a\n"},
      {"cdata kept raw", "x<![CDATA[a&amp;\r\n<b>]]>y&lt;", "xa&amp;\r\n<b>y<"},
      {"cdata unterminated", "x<![CDATA[a&lt;]]", "xa&lt;]]"},
      {"cdata open only", "<![CDATA[", ""},
      {"short cdata prefix is text", "<![CDAT", "<![CDAT"},
      {"stray angle copied", "a<b>c&gt;", "a<b>c>"},
      {"high bytes pass", "\xC3\xA9&amp;\xFF", "\xC3\xA9&\xFF"},
      {"semicolon far away", "&abc def;x", "&abc def;x"},
  };
  for (const auto& c : cases) {
    // Adds the row's name to a failure message, since every row reports from the same source line.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DecodeBothWays(c.input), c.expected);
  }
}

// What counts is the decoded size, not the input size: 13 bytes of entities fit a 3-byte
// destination because they decode to 3 bytes, while the 4 plain bytes of "abcd" do not.
TEST(XmlBytesTest, DecodeTextIntoShortDestinationFailsOnlyWhenOutputDoesNotFit) {
  std::vector<uint8_t> dst(3);
  EXPECT_EQ(XmlBytes::DecodeText(AsBytes("&amp;&lt;&gt;"), dst), 3);
  EXPECT_EQ(Str(ByteView(dst)), "&<>");
  // A try block is used instead of EXPECT_THROW because the exact message is checked too; FAIL
  // catches the case where nothing is thrown.
  try {
    (void)XmlBytes::DecodeText(AsBytes("abcd"), dst);
    FAIL() << "no failure";
  } catch (const ArgumentError& e) {
    EXPECT_EQ(e.Message(), "The destination is too short for the decoded text. (Parameter 'destination')");
  }
  // The character needs three UTF-8 bytes, so a multi-byte character that only partly fits must
  // also throw.
  std::vector<uint8_t> two(2);
  EXPECT_THROW((void)XmlBytes::DecodeText(AsBytes("&#x20AC;"), two), ArgumentError);
}

// An escape is exactly seven bytes: "_x", four hex digits of either case, "_". Two escapes holding
// a surrogate pair join into one character: D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 =
// 0x1F600. A surrogate without its partner stays as text. In "_x005F_x0041_" the first escape uses
// up the underscore that the second would need to start, so "_" followed by the untouched "x0041_"
// remains.
TEST(XmlBytesTest, DecodeXEscapesTable) {
  const TextCase cases[] = {
      {"none", "abc_def", "abc_def"},
      {"letter", "_x0041_", "A"},
      {"mixed case hex", "_x00e9__x00E9_", "\xC3\xA9\xC3\xA9"},
      {"uppercase X is no escape", "_X0041_", "_X0041_"},
      {"three digits", "_x004_", "_x004_"},
      {"non-hex", "_x00G1_", "_x00G1_"},
      {"truncated", "ab_x004", "ab_x004"},
      {"surrogate pair", "_xD83D__xDE00_", "\xF0\x9F\x98\x80"},
      {"lone high surrogate", "_xD83D_x", "_xD83D_x"},
      {"high then non-low", "_xD83D__x0041_", "_xD83D_A"},
      {"lone low surrogate", "_xDE00_", "_xDE00_"},
      {"escaped underscore protects", "_x005F_x0041_", "_x0041_"},
      {"underscore before escape", "__x0041_", "_A"},
      {"escape of zero", "_x0000_", "\0"s},
      {"three-byte", "a_xFFFF_b", "a\xEF\xBF\xBF" "b"},
      {"text around", "one_x0020_two_x000D_", "one two\r"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> buf = Bytes(c.input);
    int32_t n = XmlBytes::DecodeXEscapes(buf);
    // ASSERT rather than EXPECT, because the next line builds an iterator from n and must not run
    // with a length beyond the buffer.
    ASSERT_LE(n, static_cast<int32_t>(c.input.size()));
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + n), c.expected);
  }
}

// Parsing looks at the front of the bytes and tolerates what follows the escape, but "_xBEEF"
// fails for want of the closing underscore. A step reports how far to advance in the input and how
// much was written.
TEST(XmlBytesTest, XEscapePieces) {
  uint16_t v = 0;
  EXPECT_TRUE(XmlBytes::TryParseXEscape(AsBytes("_xBEEF_rest"), v));
  EXPECT_EQ(v, 0xBEEF);
  EXPECT_FALSE(XmlBytes::TryParseXEscape(AsBytes("_xBEEF"), v));
  uint8_t out[4];
  XEscapeStep step = XmlBytes::DecodeXEscapeAt(AsBytes("_xD83D__xDE00_"), out);
  // Two seven-byte escapes are taken as one step, since neither half of the pair is a character
  // alone.
  EXPECT_EQ(step.consumed, 14);
  EXPECT_EQ(step.written, 4);
  step = XmlBytes::DecodeXEscapeAt(AsBytes("_x0041_"), out);
  EXPECT_EQ(step.consumed, 7);
  EXPECT_EQ(step.written, 1);
  EXPECT_EQ(out[0], 'A');
  // Zero consumed means no escape was decoded here, so the caller has to copy the byte itself and
  // move on.
  EXPECT_EQ(XmlBytes::DecodeXEscapeAt(AsBytes("_xD83D_"), out).consumed, 0);
  uint8_t small[2];
  EXPECT_THROW((void)XmlBytes::DecodeXEscapeAt(AsBytes("_x20AC_"), small), ArgumentError);
}

// The first argument is the reference body without "&#" and ";", and the last is the whole
// reference, which is what gets written when the body is not a valid scalar. Room is therefore
// needed for the longer form: "&#xDFFF;" takes 8 bytes, which fit in 16 but not in 3.
TEST(XmlBytesTest, DecodeCharReferenceCopiesInvalidReferenceWhole) {
  uint8_t out[16];
  EXPECT_EQ(XmlBytes::DecodeCharReference(AsBytes("x41"), out, AsBytes("&#x41;")), 1);
  EXPECT_EQ(out[0], 'A');
  EXPECT_EQ(XmlBytes::DecodeCharReference(AsBytes("xDFFF"), out, AsBytes("&#xDFFF;")), 8);
  EXPECT_EQ(Str(ByteView(out, 8)), "&#xDFFF;");
  uint8_t tiny[3];
  EXPECT_THROW((void)XmlBytes::DecodeCharReference(AsBytes("xDFFF"), tiny, AsBytes("&#xDFFF;")),
               ArgumentError);
}

// Text is gathered from the runs in order, and phonetic blocks are skipped together with the runs
// inside them. An unclosed run or phonetic block ends the scan, keeping what was joined before it.
// Escapes are decoded within each run before joining, so "_x00" and "41_" from two runs produce
// the literal "_x0041_", not "A".
TEST(XmlBytesTest, JoinTextRunsTable) {
  const TextCase cases[] = {
      {"plain item", "<t>abc</t>", "abc"},
      {"rich runs", "<r><rPr/><t>ab</t></r><r><t xml:space=\"preserve\"> c&amp;</t></r>", "ab c&"},
      {"phonetic left out", "<r><t>A</t></r><rPh sb=\"0\" eb=\"1\"><t>ph</t></rPh><phoneticPr/>", "A"},
      {"phonetic between runs", "<t>a</t><rPh><t>x</t></rPh><t>b</t>", "ab"},
      {"unclosed phonetic ends", "<t>a</t><rPh><t>x</t>", "a"},
      {"self-closing run", "<t/><t>z</t>", "z"},
      {"unclosed run ends", "<t>a</t><t>b", "a"},
      {"no gt ends", "<t", ""},
      {"escapes per run", "<t>_x0041_</t><t>_x0042_</t>", "AB"},
      {"escape split across runs stays", "<t>_x00</t><t>41_</t>", "_x0041_"},
      {"cdata and line ends", "<t>a\r\n<![CDATA[<&>]]></t>", "a\n<&>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> out(c.input.size());
    int32_t n = XmlBytes::JoinTextRuns(AsBytes(c.input), out);
    ASSERT_LE(n, static_cast<int32_t>(c.input.size()));
    EXPECT_EQ(std::string(out.begin(), out.begin() + n), c.expected);
    // In place over the content's own bytes.
    std::vector<uint8_t> place = Bytes(c.input);
    // Source and destination are the same memory, so each write must stay behind the bytes still
    // to be read.
    int32_t m = XmlBytes::JoinTextRuns(ByteView(place), place);
    EXPECT_EQ(std::string(place.begin(), place.begin() + m), c.expected);
  }
  const std::string prefixed = "<x:r><x:t>a</x:t></x:r><x:rPh><x:t>p</x:t></x:rPh><x:t>b</x:t>";
  std::vector<uint8_t> out(prefixed.size());
  // The opening tokens leave out ">" so that tags carrying attributes match as well; the closing
  // tokens are complete. The text "p" sits in the prefixed phonetic block and must not appear.
  int32_t n = XmlBytes::JoinTextRuns(AsBytes(prefixed), out, AsBytes("<x:t"), AsBytes("</x:t>"),
                                     AsBytes("<x:rPh"), AsBytes("</x:rPh>"));
  EXPECT_EQ(std::string(out.begin(), out.begin() + n), "ab");
}

// The key is matched as plain bytes, including its leading space and "=", so a tab or line end
// before the name, or spaces around "=", hide the attribute. The first match decides: in the row
// where " s=" occurs inside the value of v, the byte after it is not a quote, and the result is
// empty even though s="2" follows. An empty result can thus mean absent, malformed or really
// empty.
TEST(XmlBytesTest, FindAttributeTable) {
  struct Case {
    const char* name;
    const char* tag;
    const char* key;
    const char* expected;
  } cases[] = {
      {"double quotes", "<sheet name=\"S1\" sheetId=\"1\"/>", " name=", "S1"},
      {"single quotes", "<sheet name='S 2'/>", " name=", "S 2"},
      {"later attribute", "<sheet name=\"a\" r:id=\"rId3\"/>", " r:id=", "rId3"},
      {"absent", "<sheet name=\"a\"/>", " state=", ""},
      {"tab before name hides it", "<sheet\tname=\"a\"/>", " name=", ""},
      {"line end before name hides it", "<sheet\nname=\"a\"/>", " name=", ""},
      {"spaces around equals", "<sheet name = \"a\"/>", " name=", ""},
      {"unquoted", "<sheet name=a/>", " name=", ""},
      {"unclosed quote", "<sheet name=\"a/>", " name=", ""},
      {"empty value", "<sheet name=\"\"/>", " name=", ""},
      {"key inside earlier value found first", "<c v=\" s=&quot;\" s=\"2\"/>", " s=", ""},
      {"mismatched quotes", "<c s=\"1'/>", " s=", ""},
      {"key at end", "<c s=", " s=", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Str(XmlBytes::FindAttribute(AsBytes(c.tag), c.key)), c.expected);
  }
}

// The flag turns on decoding of "_xHHHH_" escapes; entities and line ends are handled either way.
// Each ill-formed byte in "\xFF\xC3(" becomes its own U+FFFD, and the "(" after the broken lead
// byte is kept.
TEST(XmlBytesTest, AttributeStringDecodes) {
  EXPECT_EQ(XmlBytes::AttributeString({}, true), "");
  EXPECT_EQ(XmlBytes::AttributeString(AsBytes("a&amp;b_x0041_"), false), "a&b_x0041_");
  EXPECT_EQ(XmlBytes::AttributeString(AsBytes("a&amp;b_x0041_"), true), "a&bA");
  EXPECT_EQ(XmlBytes::AttributeString(AsBytes("tab\tcr\r\nx"), false), "tab\tcr\nx");
  EXPECT_EQ(XmlBytes::AttributeString(AsBytes("bad\xFF\xC3(end"), false), "bad\xEF\xBF\xBD\xEF\xBF\xBD(end");
  // Longer than the stack buffer: decoded in a pooled one.
  std::string long_value(1000, 'q');
  // Placing the entity last shows that decoding reaches the end of the long value.
  long_value += "&lt;";
  EXPECT_EQ(XmlBytes::AttributeString(AsBytes(long_value), false), std::string(1000, 'q') + "<");
}

// Attribute values (sheet names, relationship targets) read ill-formed UTF-8
// as the library's one decoder does.
TEST(XmlBytesTest, AttributeStringsReplaceMaximalSubparts) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"\xC3\xA9", "\xC3\xA9"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xF0\x9F\x98", "\xEF\xBF\xBD"},                          // truncated 4-byte
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"a\x80" "b", "a\xEF\xBF\xBD" "b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(XmlBytes::AttributeString(AsBytes(c.in), false), c.out);
  }
}

// The prefix comes back with its colon, ready to be put into a token. The name ends at the first
// delimiter, so the colon in a later "xmlns:r" does not count. Declarations and comments are
// passed over by their opening bytes, not by finding their end, which is why "<a:b>" inside a
// comment is taken as the element. The bytes may stop in the middle of the name.
TEST(XmlBytesTest, DetectPrefixTable) {
  struct Case {
    const char* name;
    const char* bytes;
    const char* expected;
  } cases[] = {
      {"prefixed root", "<?xml version=\"1.0\"?><x:worksheet xmlns:x=\"u\">", "x:"},
      {"unprefixed root declaring prefixes", "<?xml?><worksheet xmlns:r=\"u\" r:x=\"1\">", ""},
      {"comment skipped", "<!-- c --><ss:workbook>", "ss:"},
      {"lt inside comment taken", "<!-- <a:b> --><x:w>", "a:"},
      {"name to end of bytes", "<x:wor", "x:"},
      {"no colon before delimiter", "<worksheet/>", ""},
      {"lt last byte", "abc<", ""},
      {"no element", "<?xml?>", ""},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Str(XmlBytes::DetectPrefix(AsBytes(c.bytes))), c.expected);
  }
}

// Each successful Next leaves current viewing one tag, from "<" through ">". Quote handling is off
// by default, so the ">" in "c>d" ends that tag early, and the unfinished tag at the end is not
// yielded.
TEST(XmlBytesTest, TagScannerYieldsTagsOfTheToken) {
  const std::string xml =
      "<Relationships><Relationship Id=\"a\"/><RelationshipX Id=\"no\"/>"
      "<Relationship\nId=\"b\"><Relationship Id=\"c>d\"/><Relationship";
  TagScanner scanner(AsBytes(xml), AsBytes("<Relationship"));
  // This token ends in a letter, so the byte after it must be a delimiter; otherwise
  // "<Relationships>" and "<RelationshipX" would match. A line end counts as one.
  EXPECT_TRUE(scanner.require_delimiter);
  std::vector<std::string> tags;
  while (scanner.Next()) tags.push_back(Str(scanner.current));
  EXPECT_EQ(tags, (std::vector<std::string>{"<Relationship Id=\"a\"/>", "<Relationship\nId=\"b\">",
                                            "<Relationship Id=\"c>"}));
  TagScanner spaced(AsBytes("<sheet a/><sheets><sheet b>"), AsBytes("<sheet "));
  // The token already ends in a space, which rules out "<sheets>" without a further check.
  EXPECT_FALSE(spaced.require_delimiter);
  ASSERT_TRUE(spaced.Next());
  EXPECT_EQ(Str(spaced.current), "<sheet a/>");
  ASSERT_TRUE(spaced.Next());
  EXPECT_EQ(Str(spaced.current), "<sheet b>");
  EXPECT_FALSE(spaced.Next());
  // Where values are free text, a '>' inside a quoted one does not end the
  // tag; a quote that never closes is a plain byte.
  struct QuoteCase {
    const char* name;
    std::string xml;
    std::vector<std::string> tags;
  };
  const QuoteCase quote_cases[] = {
      {"double quotes", "<sheet name=\"a>b\" id=\"1\"/><sheet name=\"c\"/>",
       {"<sheet name=\"a>b\" id=\"1\"/>", "<sheet name=\"c\"/>"}},
      {"single quotes", "<sheet name='>>' other='\"'/>", {"<sheet name='>>' other='\"'/>"}},
      {"unclosed quote", "<sheet name=\"a>b/>", {"<sheet name=\"a>"}},
      {"values opening with '>' past a word of bytes",
       "<sheet sheetId=\"12345678\" name=\">\" state=\">>\" r:id=\"rId1\"/>",
       {"<sheet sheetId=\"12345678\" name=\">\" state=\">>\" r:id=\"rId1\"/>"}},
      {"both kinds of quote", "<sheet a=\"it's\" b='say \">\"'/>", {"<sheet a=\"it's\" b='say \">\"'/>"}},
      {"quote after the end", "<sheet a>\"<sheet b>\"", {"<sheet a>", "<sheet b>"}},
  };
  for (const auto& c : quote_cases) {
    SCOPED_TRACE(c.name);
    TagScanner quoted(AsBytes(c.xml), AsBytes("<sheet "));
    // Set before the first Next, so that it applies from the first tag on.
    quoted.quoted_values = true;
    std::vector<std::string> found;
    while (quoted.Next()) found.push_back(Str(quoted.current));
    EXPECT_EQ(found, c.tags);
  }
  TagScanner unclosed(AsBytes("<c r=\"A1\""), AsBytes("<c"));
  EXPECT_FALSE(unclosed.Next());
  // An empty token would match at every position; Next must return false instead, or a loop over
  // it might not end.
  TagScanner empty_token(AsBytes("<c>"), {});
  EXPECT_FALSE(empty_token.Next());
}

// The middle part has the form DetectPrefix returns, colon included, so the parts join without a
// separator.
TEST(XmlBytesTest, TokenConcatenates) {
  auto token = XmlBytes::Token(AsBytes("</"), AsBytes("x:"), AsBytes("cellXfs>"));
  EXPECT_EQ(Str(ByteView(token)), "</x:cellXfs>");
}

// Random markup-ish bytes: decoding never grows, and in place equals copy.
TEST(XmlBytesTest, RandomTextDecodesInPlaceAsToCopy) {
  const char* pieces[] = {"&amp;", "&lt;", "&#x41;", "&#65", ";", "&", "\r", "\n", "<![CDATA[",
                          "]]>", "_x0041_", "_xD83D_", "_xDE00_", "<t>", "</t>", "<rPh>", "</rPh>",
                          "a", "bc", "\xC3\xA9", "_", "x", "#"};
  // A fixed seed makes mt19937 give the same sequence on every run, so a failing round can be
  // repeated.
  std::mt19937 rng(5);
  for (int round = 0; round < 3000; ++round) {
    std::string in;
    // Zero to 29 pieces, so empty input is covered too.
    int count = static_cast<int>(rng() % 30);
    for (int i = 0; i < count; ++i) in += pieces[rng() % std::size(pieces)];
    SCOPED_TRACE(in);
    DecodeBothWays(in);
    std::vector<uint8_t> out(in.size());
    int32_t n = XmlBytes::JoinTextRuns(AsBytes(in), out);
    ASSERT_LE(n, static_cast<int32_t>(in.size()));
    std::vector<uint8_t> place = Bytes(in);
    // Comparing lengths first, with ASSERT, ends the test before the contents are compared over
    // differing ranges.
    ASSERT_EQ(XmlBytes::JoinTextRuns(ByteView(place), place), n);
    ASSERT_EQ(std::vector<uint8_t>(place.begin(), place.begin() + n),
              std::vector<uint8_t>(out.begin(), out.begin() + n));
  }
}

}  // namespace
}  // namespace tabulo
