// Byte-level helpers for SpreadsheetML and package relationship parts (the
// relationships themselves are read by PackageRelationships).
//
// The XLSX parsers read markup straight from its UTF-8 bytes: no XML
// library, no tree. A construct is found by searching for fixed byte
// sequences; a "tag" is the run from the '<' of a wanted token up to the next
// '>', and an attribute is found by searching inside that run. This is
// deliberately not a conforming XML parser:
//  - The helpers never fail on malformed markup. What does not match is
//    absent, ends a scan or is copied through unchanged; the calling parser
//    decides what absence means.
//  - Only the five predefined entities and character references are
//    expanded. There is no DTD handling at all, so no entity can expand to
//    more bytes than it occupies: every decoder's output is at most as long
//    as its input, which is what lets callers decode in place or into a
//    buffer sized to the source.
//  - The '>' search knows nothing of quotes unless asked to (a scanner's
//    quoted_values, StartTagEnd); otherwise a '>' inside an attribute value
//    ends the tag there.
//
// Views returned here point into the caller's bytes and live as long as
// those bytes.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/io/byte_scan.h"

namespace tabulo {

using ByteView = std::span<const uint8_t>;

inline ByteView AsBytes(std::string_view text) noexcept {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// Yields, one after another, the tags of the scanned bytes that begin with
// the token. Owned by the caller for one scan.
struct TagScanner {
  // Bytes not yet scanned; shrinks as the scan advances.
  ByteView remaining;
  // For example "<" + prefix + "sheet ".
  ByteView token;
  // The byte after a match must be a delimiter: true unless the token's last
  // byte is one, so "<Relationship" never matches "<Relationships" while
  // "<sheet " needs no further test.
  bool require_delimiter = false;
  // XML lets '>' stand unescaped inside an attribute value. Set where a value
  // read from the tag is free text (a sheet or column name, a format code),
  // so that such a '>' does not end the tag; other tags hold no such values
  // and end at their first '>', which is found faster.
  bool quoted_values = false;
  // From the token's '<' through the '>' that ends the tag inclusive; valid
  // after Next() returned true.
  ByteView current;

  TagScanner(ByteView bytes, ByteView scan_token) noexcept
      : remaining(bytes),
        token(scan_token),
        require_delimiter(scan_token.empty() || !IsDelimiter(scan_token.back())) {}

  // True when a further tag was found; `current` is then set. False ends the
  // scan (also for an empty token).
  bool Next() noexcept;

  // CR, LF, TAB, space, '/' and '>'.
  static constexpr bool IsDelimiter(uint8_t b) noexcept {
    return b == 0x0D || b == 0x0A || b == 0x09 || b == 0x20 || b == 0x2F || b == 0x3E;
  }
};

// Result of decoding one "_xHHHH_" escape (or a surrogate pair of them).
struct XEscapeStep {
  int32_t consumed = 0;  // 0 (no escape here), 7 or 14
  int32_t written = 0;   // UTF-8 bytes written
};

class XmlBytes {
 public:
  // Where plain text stops in a text run: '<', '&', '_' and CR.
  static constexpr ByteSet TextSpecialBytes{'<', '&', '_', '\r'};

  // The element prefix of the part's root element including its colon
  // ("x:"), or an empty view. Give it at least the first 256 bytes of the
  // part, or the whole part.
  static ByteView DetectPrefix(ByteView bytes) noexcept;

  // The concatenation of the three views, e.g. "<" + prefix + "sheet ".
  static std::vector<uint8_t> Token(ByteView a, ByteView b, ByteView c);

  // The value of the attribute written as key + quote + value + quote, the
  // key with one leading space and a trailing '=' (" r:id="). The first
  // occurrence of the key counts. Empty when absent, unquoted or unclosed; an
  // empty value is indistinguishable from an absent one.
  static ByteView FindAttribute(ByteView tag, ByteView key) noexcept;
  static ByteView FindAttribute(ByteView tag, std::string_view key) noexcept {
    return FindAttribute(tag, AsBytes(key));
  }

  // The value decoded (entities, references, line ends; "_xHHHH_" escapes
  // too when decode_escapes) as UTF-8 text, invalid sequences replaced by
  // U+FFFD.
  static std::string AttributeString(ByteView value, bool decode_escapes);

  // Decodes entities, character references, CDATA sections and line ends
  // (CR LF and a lone CR become LF outside CDATA). Returns the bytes written,
  // never more than source.size(). The destination may be the source's own
  // memory as long as it does not start after the source (in-place decoding
  // writes behind the read position). A destination shorter than the output
  // raises ArgumentError; one at least as long as the source always suffices.
  static int32_t DecodeText(ByteView source, std::span<uint8_t> destination);
  // The same, in place; returns the new length.
  static int32_t DecodeTextInPlace(std::span<uint8_t> buffer) { return DecodeText(buffer, buffer); }

  // One numeric character reference: `digits` are the bytes between "&#"
  // and ";", `whole_reference` is "&#...;". Writes the UTF-8 form of a
  // valid scalar value, else the whole reference unchanged. Returns the
  // bytes written; ArgumentError when they do not fit.
  static int32_t DecodeCharReference(ByteView digits, std::span<uint8_t> destination,
                                     ByteView whole_reference);

  // Decodes every "_xHHHH_" escape of the buffer in place; returns the new
  // length (never more than the old one).
  static int32_t DecodeXEscapes(std::span<uint8_t> buffer) noexcept;

  // True when bytes begins with an escape: '_', lowercase 'x', four hex
  // digits of either case, '_'. `value` is its UTF-16 code unit.
  static bool TryParseXEscape(ByteView bytes, uint16_t& value) noexcept;

  // Decodes the escape (or surrogate pair of escapes) at the start of
  // source. A lone surrogate or a malformed escape consumes nothing. The
  // destination needs room for 4 bytes, or ArgumentError.
  static XEscapeStep DecodeXEscapeAt(ByteView source, std::span<uint8_t> destination);

  // Appends the decoded text of every text run of a rich-text item, leaving
  // out phonetic runs. Returns the bytes written, never more than
  // content.size(); the destination may overlap the content as DecodeText
  // allows.
  static int32_t JoinTextRuns(ByteView content, std::span<uint8_t> destination, ByteView run_open,
                              ByteView run_close, ByteView phonetic_open, ByteView phonetic_close);
  // With the unprefixed tokens "<t", "</t>", "<rPh", "</rPh>".
  static int32_t JoinTextRuns(ByteView content, std::span<uint8_t> destination);

  // The offset of the '>' that ends the start tag whose '<' is tag[0],
  // quoted attribute values stepped over (XML lets '>' stand unescaped in
  // them); tag.size() when the tag does not end inside the bytes. For walks
  // that step from element to element, where ending a tag inside a value
  // would lose its place in the markup.
  static size_t StartTagEnd(ByteView tag) noexcept;

};

// Which prefixes name the officeDocument relationships namespace (the
// transitional or the Strict URI) at one element, so that a sheet's
// relationship id is found whatever prefix a producer bound to it: "r:",
// "ns:", or "relationships:" declared on the element itself. Declarations
// are applied outermost first; a later one for the same prefix replaces the
// earlier (the innermost wins). A default namespace never applies to
// attributes, so only "xmlns:P" declarations count.
class RelationshipNamespaces {
 public:
  static constexpr std::string_view kTransitionalUri =
      "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
  static constexpr std::string_view kStrictUri =
      "http://purl.oclc.org/ooxml/officeDocument/relationships";

  // Applies the xmlns:P declarations of one start tag. The views point into
  // the tag's bytes, which must outlive this object.
  void Declare(ByteView tag);

  // The value of the "id" attribute of `tag` in the relationships namespace:
  // the first P:id whose P is bound to it. With no prefix bound to either
  // URI, the attribute "r:id" (the name every producer writes by default).
  // Empty when absent.
  ByteView FindId(ByteView tag) const;

 private:
  struct Binding {
    ByteView prefix;  // without its colon
    bool relationships;
  };
  std::vector<Binding> bindings_;
};

}  // namespace tabulo
