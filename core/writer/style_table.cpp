/*
 * Assigns ids to distinct cell styles and derives the format and font numbering from them. Add
 * repairs, looks up, validates and then appends, keeping styles_ (by id) and ids_ (by value) in
 * step, while formats_ serves only to count distinct formats against the limit. The two Build
 * methods recompute their maps from styles_ on each call, so they belong after the last Add.
 */
#include "core/writer/style_table.h"

#include "core/io/errors.h"
#include "core/io/string_cache.h"
#include "core/io/utf8_text.h"
#include "core/writer/writer_guards.h"

namespace tabulo {

// Allocated once and not freed, so the reference stays valid even during static destruction.
const CellStyle& StyleTable::DateStyle() {
  static const CellStyle* style = new CellStyle{std::string("mm-dd-yy"), false, false};
  return *style;
}

// The positions here must match kDefaultStyle and kDateStyleId. The date format is not put into
// formats_, so it uses up none of the 200.
StyleTable::StyleTable() {
  styles_.push_back(CellStyle{});
  styles_.push_back(DateStyle());
  ids_.emplace(styles_[0], kDefaultStyle);
  ids_.emplace(styles_[1], kDateStyleId);
}

int32_t StyleTable::Add(const CellStyle& given) {
  // Text is sanitised once, here: an ill-formed format is kept repaired.
  CellStyle repaired;
  const bool ill_formed =
      given.NumberFormat.has_value() &&
      ValidUtf8Prefix(Utf8Text::Bytes(*given.NumberFormat)) != given.NumberFormat->size();
  if (ill_formed) {
    repaired = given;
    repaired.NumberFormat = DecodeUtf8(Utf8Text::Bytes(*given.NumberFormat));
  }
  const CellStyle& style = ill_formed ? repaired : given;
  if (auto it = ids_.find(style); it != ids_.end()) return it->second;
  bool new_format = false;
  if (style.NumberFormat.has_value()) {
    const std::string& format = *style.NumberFormat;
    const int64_t units = Utf8Text::Utf16Length(format);
    if (units > kMaxNumberFormatUnits) {
      throw ArgumentError("A number format cannot be longer than " + DecimalText(kMaxNumberFormatUnits) +
                              " characters (" + DecimalText(units) + " chars).",
                          "style");
    }
    if (WriterGuards::HasInvalidChars(format)) {
      throw ArgumentError("A number format cannot contain control characters, U+FFFE or U+FFFF.",
                          "style");
    }
    // Only a format not seen before counts towards the limit; a bold variant of a known format
    // still passes when 200 are registered.
    if (formats_.count(format) == 0) {
      if (static_cast<int32_t>(formats_.size()) >= kMaxNumberFormats) {
        throw ExcelLimitExceededException("NumberFormats", kMaxNumberFormats, kMaxNumberFormats + 1);
      }
      new_format = true;
    }
  }
  const auto id = static_cast<int32_t>(styles_.size());
  // Every container grows before any is changed for good, so a failed
  // allocation leaves the table as it was.
  styles_.push_back(style);
  // Erasing is harmless if the emplace itself failed. The insert into formats_ comes last, so it
  // needs no undo.
  try {
    ids_.emplace(style, id);
    if (new_format) formats_.insert(*style.NumberFormat);
  } catch (...) {
    ids_.erase(style);
    styles_.pop_back();
    throw;
  }
  return id;
}

std::unordered_map<std::string, int32_t> StyleTable::BuildNumberFormatIds() const {
  std::unordered_map<std::string, int32_t> ids;
  int32_t next = kFirstCustomFormatId;
  // Starts after the two built-in styles. A repeated format does not advance the number: "0.00",
  // "0.00" in bold and "0%" get 164, 164 and 165. With 200 formats the last id is 363.
  for (size_t i = 2; i < styles_.size(); ++i) {
    const auto& format = styles_[i].NumberFormat;
    if (format.has_value() && ids.emplace(*format, next).second) ++next;
  }
  return ids;
}

std::map<std::pair<bool, bool>, int32_t> StyleTable::BuildFontIds() const {
  std::map<std::pair<bool, bool>, int32_t> ids;
  // Seeded so that the plain font is 0 whatever the styles hold; other pairs are numbered from 1
  // in style order.
  ids.emplace(std::make_pair(false, false), 0);
  int32_t next = 1;
  for (const CellStyle& s : styles_) {
    if (ids.emplace(std::make_pair(s.Bold, s.Italic), next).second) ++next;
  }
  return ids;
}

void StyleTable::CheckStyleId(int32_t style_id) const {
  if (style_id < 0 || style_id >= Count()) throw ArgumentOutOfRangeError("styleId");
}

void StyleTable::EnsureColumnSetupAllowed(int32_t state, std::string_view sheet_type) {
  if (state == 0) return;
  if (state == 1) {
    throw InvalidOperationError(
        "SetColumnStyle/SetColumnWidth must be called before the first row is started.");
  }
  throw ObjectDisposedError(sheet_type);
}

}  // namespace tabulo
