/*
 * Holds the checks that writers run before changing their output, along with the text form and
 * hash of CellStyle. The guards keep no state of their own: the caller passes in its flags or its
 * SheetNameSet, and a broken rule becomes an exception whose message uses the type name or sheet
 * name supplied. ValidateSheetName judges a name by itself, while RegisterSheetName judges it
 * against the names already taken.
 */
#include "core/writer/writer_guards.h"

#include <functional>

#include "core/io/errors.h"
#include "core/reader/row_model.h"
#include "core/writer/writer_interfaces.h"

namespace tabulo {

std::string CellStyle::ToString() const {
  std::string out = "CellStyle { NumberFormat = ";
  if (NumberFormat.has_value()) out += *NumberFormat;
  out += Bold ? ", Bold = True" : ", Bold = False";
  out += Italic ? ", Italic = True }" : ", Italic = False }";
  return out;
}

// Bold and Italic form a two-bit number (bold alone 2, italic alone 1), mixed into the format's
// hash. An absent format uses a fixed seed.
size_t CellStyle::Hash() const noexcept {
  size_t h = NumberFormat.has_value() ? std::hash<std::string>{}(*NumberFormat) : 0x9E3779B9u;
  h ^= (static_cast<size_t>(Bold) << 1 | static_cast<size_t>(Italic)) + 0x9E3779B97F4A7C15u +
       (h << 6) + (h >> 2);
  return h;
}

// Only the case-folded form is stored, so "Data" and "DATA" collide. The result is false when the
// name was already present.
bool SheetNameSet::Add(std::string_view name) { return folded_.insert(Utf8Text::CaseFold(name)).second; }

bool SheetNameSet::Contains(std::string_view name) const {
  return folded_.count(Utf8Text::CaseFold(name)) != 0;
}

void WriterGuards::EnsureNoOpenRow(bool row_open, std::string_view row_writer_type) {
  if (row_open) {
    throw InvalidOperationError("The previous " + std::string(row_writer_type) +
                                " must be disposed before starting a new row.");
  }
}

void WriterGuards::EnsureNoActiveRow(bool row_open, std::string_view row_writer_type) {
  if (row_open) {
    throw InvalidOperationError("The active " + std::string(row_writer_type) +
                                " must be disposed before ending the sheet.");
  }
}

// Checks and records in one step: a name that passes is taken from then on.
void WriterGuards::RegisterSheetName(SheetNameSet& names, std::string_view name) {
  if (!names.Add(name)) {
    throw InvalidOperationError("A sheet named '" + std::string(name) +
                                "' already exists in this workbook.");
  }
}

void WriterGuards::EnsureVisibleSheet(bool any_visible, std::string_view workbook_type) {
  if (!any_visible) {
    throw InvalidOperationError(std::string(workbook_type) +
                                " must contain at least one visible sheet; Excel rejects a "
                                "workbook whose sheets are all hidden.");
  }
}

// Length is counted in UTF-16 units, so 16 characters beyond U+FFFF make 32 and are refused. This
// test must stay first, because front() and back() below need a non-empty name.
void WriterGuards::ValidateSheetName(std::string_view name) {
  const int64_t units = Utf8Text::Utf16Length(name);
  if (units < 1 || units > kMaxSheetNameUnits) {
    throw ArgumentError("Sheet names must be 1 to 31 characters.", "name");
  }
  if (name.find_first_of(":\\/?*[]") != std::string_view::npos) {
    throw ArgumentError("Sheet names cannot contain : \\ / ? * [ or ].", "name");
  }
  if (name.front() == '\'' || name.back() == '\'') {
    throw ArgumentError("Sheet names cannot begin or end with an apostrophe.", "name");
  }
  if (HasInvalidChars(name)) {
    throw ArgumentError("Sheet names cannot contain control characters, U+FFFE or U+FFFF.", "name");
  }
}

// Scanning bytes is enough, since every byte of a multi-byte UTF-8 sequence is 0x80 or more and
// cannot look like a control character. Tab and line breaks are refused too, while U+FFFD (EF BF
// BD) passes.
bool WriterGuards::HasInvalidChars(std::string_view utf8) noexcept {
  for (size_t i = 0; i < utf8.size(); ++i) {
    const auto b = static_cast<uint8_t>(utf8[i]);
    if (b < 0x20) return true;
    // U+FFFE and U+FFFF are EF BF BE and EF BF BF.
    if (b == 0xEF && i + 2 < utf8.size() && static_cast<uint8_t>(utf8[i + 1]) == 0xBF &&
        static_cast<uint8_t>(utf8[i + 2]) >= 0xBE) {
      return true;
    }
  }
  return false;
}

ExcelSheetVisibility WriterGuards::CheckVisibility(ExcelSheetVisibility visibility) {
  // The unsigned cast lets one comparison cover both ends: -1 would become 4,294,967,295.
  if (static_cast<uint32_t>(visibility) > 2u) {
    throw ArgumentOutOfRangeError("visibility", "Not a defined ExcelSheetVisibility value.");
  }
  return visibility;
}

}  // namespace tabulo
