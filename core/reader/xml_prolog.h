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
// Parts are read as UTF-8 (a UTF-8 byte-order mark is passed over as prolog
// text). A part in UTF-16 or UTF-32 would scan as no markup at all and
// leave, say, a workbook without sheets, so its readers refuse it up front
// by its first bytes (CheckXmlPartEncoding), once per part.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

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

// Refuses an XML part whose first bytes show another encoding than UTF-8:
// UnsupportedError "The part '<part_name>' is encoded as UTF-16LE, which
// this library does not read." ("The part is ..." without a name).
void CheckXmlPartEncoding(ByteView head, std::string_view part_name);

// The value of attribute `name` (without '=' or spaces) inside a tag whose
// attributes may be separated by any XML white space (space, tab, CR, LF),
// quoted with ' or ". Empty when absent or unterminated. Values may hold
// '=' or the name itself: matches are taken only at an attribute start.
ByteView FindAttributeAnySpace(ByteView tag, std::string_view name) noexcept;

}  // namespace tabulo
