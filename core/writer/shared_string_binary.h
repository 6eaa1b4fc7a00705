// The BIFF12 shared-strings part of an XLSB package, written from the same
// table as the XML part: BrtBeginSst with the use count (saturated at
// 2,147,483,647) and the distinct count, one BrtSSTItem per text in index
// order (no rich text, no phonetic runs), BrtEndSst. The table keeps UTF-8;
// each text is turned into UTF-16 here, once, as the part is written.
#pragma once

#include "core/writer/biff_buffer.h"
#include "core/writer/shared_string_table.h"

namespace tabulo {

struct SharedStringBinary {
  // The whole part; the caller owns the buffer.
  static BiffBuffer Write(const SharedStringTable& table);
  // The part of a workbook without shared strings: both counts 0.
  static BiffBuffer WriteEmpty();
};

}  // namespace tabulo
