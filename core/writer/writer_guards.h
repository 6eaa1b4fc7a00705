// Guards and helpers every workbook writer shares: calling-order checks,
// sheet-name rules, disposal on failure paths and scratch UTF-16 decoding.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "core/io/array_pool.h"
#include "core/io/utf8_text.h"

namespace tabulo {

enum class ExcelSheetVisibility : int32_t;

// The sheet names of one workbook; names that differ only in letter case
// (simple Unicode case folding: "Ä" meets "ä") are the same name.
class SheetNameSet {
 public:
  // False when the name is present already; else adds it.
  bool Add(std::string_view name);
  bool Contains(std::string_view name) const;
  size_t Size() const noexcept { return folded_.size(); }

 private:
  std::unordered_set<std::string> folded_;
};

struct WriterGuards {
  static constexpr int32_t kMaxSheetNameUnits = 31;

  // InvalidOperationError "The previous <type> must be disposed before
  // starting a new row." when a row is open.
  static void EnsureNoOpenRow(bool row_open, std::string_view row_writer_type);
  // "The active <type> must be disposed before ending the sheet."
  static void EnsureNoActiveRow(bool row_open, std::string_view row_writer_type);
  // "A sheet named '<name>' already exists in this workbook."
  static void RegisterSheetName(SheetNameSet& names, std::string_view name);
  // "<type> must contain at least one visible sheet; Excel rejects a
  // workbook whose sheets are all hidden."
  static void EnsureVisibleSheet(bool any_visible, std::string_view workbook_type);
  // ArgumentError for "name", in this order: 1 to 31 UTF-16 units; none of
  // : \ / ? * [ ]; no apostrophe first or last; no control characters,
  // U+FFFE or U+FFFF. The name is well-formed UTF-8 (sanitised once by the
  // writer).
  static void ValidateSheetName(std::string_view name);
  // A unit below U+0020, or U+FFFE or U+FFFF.
  static bool HasInvalidChars(std::string_view utf8) noexcept;
  // ArgumentOutOfRangeError for "visibility" outside 0..2.
  static ExcelSheetVisibility CheckVisibility(ExcelSheetVisibility visibility);
};

struct FailureCleanup {
  // Closes the object on a failure path, swallowing what closing raises so
  // the first failure is the one reported.
  template <typename T>
  static void Close(T* object) noexcept {
    if (object == nullptr) return;
    try {
      object->Close();
    } catch (...) {
    }
  }
  template <typename T>
  static void Dispose(T* object) noexcept {
    if (object == nullptr) return;
    try {
      object->Dispose();
    } catch (...) {
    }
  }
};

struct Utf8Scratch {
  static constexpr size_t kStackUnits = 256;

  // Decodes UTF-8 to UTF-16 (ill-formed subparts as U+FFFD) and calls
  // callback(std::u16string_view, state). Up to 255 bytes decode into a
  // buffer on the stack; longer texts rent from the shared pool, returned
  // when the callback returns or throws.
  template <typename TState, typename F>
  static decltype(auto) WithChars(std::span<const uint8_t> utf8, TState&& state, F&& callback) {
    if (utf8.size() + 1 <= kStackUnits) {
      char16_t units[kStackUnits];
      const size_t n = Utf8Text::ToUtf16(utf8, units);
      return callback(std::u16string_view(units, n), std::forward<TState>(state));
    }
    PooledArray<char16_t> rented(utf8.size() + 1);
    const size_t n = Utf8Text::ToUtf16(utf8, rented.data());
    return callback(std::u16string_view(rented.data(), n), std::forward<TState>(state));
  }
};

}  // namespace tabulo
