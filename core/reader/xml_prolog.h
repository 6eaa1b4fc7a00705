// Finding a part's root element, and with it the namespace prefix every
// element of the part is written with.
//
// A part may open with any amount of prolog: a byte-order mark, the XML
// declaration, processing instructions, comments, a doctype, white space.
// The root is the first start tag after all of it, however far in; looking
// only at a fixed-size head would read a prefixed part as unprefixed and
// silently yield nothing. A stream reader scans what it has, consumes the
// complete prolog constructs and reads on while the scan is incomplete, so
// only one construct at a time needs to fit in its window.
//
// The scanners read UTF-8 (a UTF-8 byte-order mark is passed over as prolog
// text). A part stored in another encoding is converted before any scanning
// by whoever opens it (core/reader/xml_part_text.h), which decides the
// encoding once per part from its first bytes and its declaration
// (DecideXmlPartEncoding).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/io/text_transcoder.h"
#include "core/reader/xml_bytes.h"

namespace tabulo {

struct PrologScan {
  // True when the root start tag's name is complete in the scanned bytes.
  bool found = false;
  // Offset of the root's '<' when found; otherwise the end of the last
  // complete prolog construct (bytes before it can be dropped).
  size_t consumed = 0;
  // The root name's prefix including its colon ("x:"), or empty.
  ByteView prefix;
};

PrologScan ScanProlog(ByteView bytes) noexcept;

// For parts held whole: the root's prefix, empty when there is none or no
// root at all.
inline ByteView RootPrefix(ByteView whole) noexcept {
  PrologScan scan = ScanProlog(whole);
  return scan.found ? scan.prefix : ByteView{};
}

// The encoding a part's first bytes show when it is not UTF-8: "UTF-16LE"
// or "UTF-16BE" for a UTF-16 byte-order mark or a first '<' of two bytes
// (3C 00, 00 3C), "UTF-32LE" or "UTF-32BE" for those of four bytes; empty
// for anything else. `head` is the part's first 4 bytes or more (or the
// whole of a shorter part).
std::string_view ForeignXmlEncoding(ByteView head) noexcept;

// A part's text as it is stored.
struct XmlPartEncoding {
  // UTF-8 (declared so or not at all): the bytes are read as they are.
  bool utf8 = true;
  // Otherwise the codec that converts them, and the encoding as failures
  // name it (the first bytes' "UTF-16LE" ..., or the declared name).
  TextCodec codec = TextCodec::kAscii;
  std::string name;

  // The converter of a part that is not UTF-8. A declared encoding this
  // library cannot read converts its ASCII and fails at its first byte from
  // 0x80 with UnsupportedError "The part '<part_name>' is encoded as
  // <name>, which this library does not read beyond ASCII."
  TextTranscoder Transcoder(std::string_view part_name) const;
};

// How far into a part its declaration is sought, counted from the part's
// first byte (a UTF-8 mark included): one that does not end within this
// many bytes reads as UTF-8.
inline constexpr size_t kXmlDeclarationLimit = 4096;

// Decides a part's encoding from its first bytes: UTF-16 and UTF-32 as
// ForeignXmlEncoding shows them (a declaration then says nothing more);
// otherwise the `encoding` of the XML declaration, if the part opens with
// one (after an optional UTF-8 mark), compared without regard to case:
// UTF-8 or utf8; ISO-8859-1 and its registered aliases; windows-1252 or
// cp1252; US-ASCII and its registered aliases. Any other name reads its
// ASCII only (TextCodec::kAsciiOnly). False, and `encoding` untouched, while
// `head` is too short to tell and more of the part follows (`complete`
// false); with the part's first kXmlDeclarationLimit bytes it always
// decides, and it never looks past them, so a part decides alike whole and
// streamed at any read size.
bool DecideXmlPartEncoding(ByteView head, bool complete, XmlPartEncoding& encoding);

// Refuses a part handed to a scanner unconverted whose first bytes show
// UTF-16 or UTF-32: UnsupportedError "The part '<part_name>' is encoded as
// UTF-16LE, which this library does not read." ("The part is ..." without
// a name). The package readers convert their parts first, so only a caller
// of a scanner on raw bytes meets it.
void CheckXmlPartEncoding(ByteView head, std::string_view part_name);

// The value of attribute `name` (without '=' or spaces) inside a tag whose
// attributes may be separated by any XML white space (space, tab, CR, LF),
// quoted with ' or ". Empty when absent or unterminated. Values may hold
// '=' or the name itself: matches are taken only at an attribute start.
ByteView FindAttributeAnySpace(ByteView tag, std::string_view name) noexcept;

}  // namespace tabulo
