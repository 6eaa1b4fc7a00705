// A typed reader: one sheet read in batches of typed columns, on the calling
// thread. It also serves the sequential road of typed parsing. Spec
// validation and header matching live here because every typed road uses
// them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/reader/row_model.h"
#include "native/column_spec.h"
#include "native/typed/column_builder.h"
#include "native/workbook_handles.h"
#include "tabulo/tabulo.h"

namespace tabulo::native {

namespace TypedApi {

constexpr int32_t kMaxSpecs = 16384;

// The first problem of header_row and the specs, in that order; true when
// there is none.
[[nodiscard]] bool ValidateReadSpecs(const std::vector<NativeColumnSpec>& specs,
                                     int32_t header_row, std::string& message);

// The column of each spec: its index without a header row; else, of the
// header cells equal to its first name (in order) that matches any, the one
// at its index, or else the leftmost. Names and cells compare after
// trimming white space, by simple case folding. `rows` is left on the
// header row.
[[nodiscard]] bool MatchHeaders(IExcelRowEnumerator& rows,
                                const std::vector<NativeColumnSpec>& specs, int32_t header_row,
                                std::vector<int32_t>& columns, std::string& message);

// The C spec array of a reading export: true when usable; else false with
// the message set (NULL specs, a count outside 1..kMaxSpecs).
[[nodiscard]] bool CheckSpecs(const tb_column_spec* specs, int32_t count);
// The specs converted; else false, `out` empty and the message set (a
// malformed spec, named with its field and value).
[[nodiscard]] bool ConvertSpecs(const tb_column_spec* specs, int32_t count,
                                std::vector<NativeColumnSpec>& out);
// Sets "<name> must not be NULL." and returns -4.
int32_t NullOut(const char* name) noexcept;

// Unicode white space removed from both ends.
std::string_view TrimWhiteSpace(std::string_view text) noexcept;

}  // namespace TypedApi

class TypedParseSession {
 public:
  // -3 without a workbook; -4 with a message for max_rows, the specs, a
  // negative sheet or an unmatched header; other failures are thrown.
  static int32_t Create(const NativeHandle* handle, int32_t sheet,
                        std::vector<NativeColumnSpec> specs, int32_t header_row, int64_t max_rows,
                        std::shared_ptr<TypedParseSession>& out);

  TypedParseSession() = default;
  ~TypedParseSession() { Dispose(); }
  TypedParseSession(const TypedParseSession&) = delete;
  TypedParseSession& operator=(const TypedParseSession&) = delete;

  // 0 with a batch, -1 at the end, -5 after a failure (sticky), -3 when
  // closed. *out is zero unless 0 is returned.
  int32_t Next(tb_table& out);
  void Dispose() noexcept;

  // A close from inside a callback of the running Next (on its thread):
  // Next stops at the next row, and its caller disposes the session once
  // Next has returned.
  void CloseAfterCall() noexcept { close_after_call_ = true; }
  bool ClosedDuringCall() const noexcept { return close_after_call_; }

  const std::vector<NativeColumnSpec>& Specs() const noexcept { return specs_; }

 private:
  void Fail(std::string message) noexcept;

  std::vector<NativeColumnSpec> specs_;
  std::vector<int32_t> columns_;
  std::shared_ptr<IExcelWorkbook> workbook_;  // kept alive as a row cursor keeps it
  std::unique_ptr<IExcelRowEnumerator> rows_;
  std::string failure_;
  int64_t max_rows_ = 0;
  bool date1904_ = false;
  bool failed_ = false;
  bool closed_ = false;
  bool close_after_call_ = false;
};

}  // namespace tabulo::native
