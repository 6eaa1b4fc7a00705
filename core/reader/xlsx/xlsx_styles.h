// Which cell formats of an XLSX styles part show a date.
//
// Only the numFmt children of the root's numFmts (the workbook's custom
// format codes) and the xf elements of cellXfs are read; everything else in
// the part is passed over, the numFmt of a differential format included: it
// describes that format alone, never the ids cells use. An xf element
// counts whenever "<xf" is followed by white space, '/' or '>': a bare <xf/>
// or an xf whose attributes start after a tab still takes its index, or
// every later style would silently get the wrong date flag.
#pragma once

#include <cstdint>
#include <vector>

#include "core/reader/xml_bytes.h"

namespace tabulo {

struct XlsxStyles {
  // One flag (0/1) per cellXfs/xf in document order; empty for an empty part
  // or one without a complete cellXfs element. Never fails on markup.
  static std::vector<uint8_t> ParseDateFlags(ByteView part);
};

}  // namespace tabulo
