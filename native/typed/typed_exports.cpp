// The typed-table exports: whole-sheet parsing, batched typed readers and
// the release of their tables.
#include <memory>
#include <vector>

#include "native/column_spec.h"
#include "native/export_frame.h"
#include "native/handle_registry.h"
#include "native/last_error.h"
#include "native/typed/column_builder.h"
#include "native/typed/typed_parse.h"
#include "native/typed/typed_reader.h"
#include "native/workbook_handles.h"
#include "tabulo/tabulo.h"

using namespace tabulo;
using namespace tabulo::native;

extern "C" {

// Frees what the table holds; the struct itself stays the caller's, as tb_parse_typed fills one
// the caller supplies. NULL is accepted and does nothing.
TB_API void tb_free_table(tb_table* table) {
  if (table == nullptr) return;
  ReleaseFrame("tb_free_table", [&] { TypedApi::FreeTable(*table); });
}

TB_API int32_t tb_parse_typed(uint64_t workbook, int32_t sheet, const tb_column_spec* specs,
                              int32_t spec_count, int32_t header_row,
                              int32_t degree_of_parallelism, tb_table* out) {
  // Tells the last lambda whether *out was reached. Until the out and spec-array checks have
  // passed it stays false, so out is not dereferenced while it may be NULL and a rejected spec
  // array leaves the caller's struct as it was.
  bool touched = false;
  return ExportFrame(
      "tb_parse_typed",
      [&]() -> int32_t {
        if (out == nullptr) return TypedApi::NullOut("out");
        if (!TypedApi::CheckSpecs(specs, spec_count)) return TB_INVALID_ARGUMENT;
        touched = true;
        *out = tb_table{};
        std::vector<NativeColumnSpec> converted;
        if (!TypedApi::ConvertSpecs(specs, spec_count, converted)) return TB_INVALID_ARGUMENT;
        WorkbookCall handle(workbook);
        // The parse fills a local table, so *out stays zero until both the status and a possible
        // close of the workbook are known.
        tb_table table{};
        const int32_t status = TypedApi::ParseTyped(handle.get(), sheet, converted, header_row,
                                                    degree_of_parallelism, table);
        // A callback during the parse may have closed the workbook. That outranks the parse's own
        // status: even a finished table is freed and the close is reported.
        if (handle.Closed()) {
          TypedApi::FreeTable(table);
          return WorkbookCall::ClosedFailure("tb_parse_typed");
        }
        if (status == TB_OK) *out = table;
        return status;
      },
      [&]() noexcept {
        if (touched) *out = tb_table{};
      });
}

TB_API int32_t tb_typed_reader_open(uint64_t workbook, int32_t sheet, const tb_column_spec* specs,
                                    int32_t spec_count, int32_t header_row, int64_t max_rows,
                                    uint64_t* out) {
  return ExportFrame(
      "tb_typed_reader_open",
      [&]() -> int32_t {
        // Checked before the next line writes through it. Unlike tb_parse_typed, this export then
        // zeroes *out before looking at the specs, so a rejected spec array also leaves reader id
        // 0.
        if (out == nullptr) return TypedApi::NullOut("out");
        *out = 0;
        if (!TypedApi::CheckSpecs(specs, spec_count)) return TB_INVALID_ARGUMENT;
        std::vector<NativeColumnSpec> converted;
        if (!TypedApi::ConvertSpecs(specs, spec_count, converted)) return TB_INVALID_ARGUMENT;
        // Declared before session, so it is destroyed after it: when the workbook was closed
        // during the call, the session lets go of its row cursor before this destructor disposes
        // the workbook.
        WorkbookCall handle(workbook);
        std::shared_ptr<TypedParseSession> session;
        const int32_t status = TypedParseSession::Create(handle.get(), sheet, std::move(converted),
                                                         header_row, max_rows, session);
        if (handle.Closed()) return WorkbookCall::ClosedFailure("tb_typed_reader_open");
        // A failed Create leaves session empty, so there is nothing to register or release.
        if (status != TB_OK) return status;
        *out = HandleRegistry::Register(std::move(session));
        return TB_OK;
      },
      [&]() noexcept {
        if (out != nullptr) *out = 0;
      });
}

TB_API int32_t tb_typed_reader_next(uint64_t reader, tb_table* out) {
  return ExportFrame(
      "tb_typed_reader_next",
      [&]() -> int32_t {
        if (out == nullptr) return TypedApi::NullOut("out");
        *out = tb_table{};
        // The lease keeps the session alive until this call returns, even if a callback closes the
        // reader and its id leaves the registry meanwhile.
        auto session = HandleRegistry::Borrow<TypedParseSession>(reader);
        if (!session) {
          LastError::Set("the typed reader id is not a live reader.");
          return TB_UNKNOWN_HANDLE;
        }
        // A callback of a running Next may call back with the same reader. A second Next would
        // advance the cursor in the middle of the first one's row, so the nested call is refused.
        if (HandleRegistry::Reentered(session)) [[unlikely]] {
          return AlreadyInCall("typed reader");
        }
        const int32_t status = session->Next(*out);
        if (session->ClosedDuringCall()) [[unlikely]] {
          // Closed from inside one of this call's reads: the batch goes
          // with the reader.
          if (status == TB_OK) TypedApi::FreeTable(*out);
          *out = tb_table{};
          // The closing call only set a flag, because the cursor was in use. Next has returned by
          // now, so the cursor can be released here.
          session->Dispose();
          return ClosedDuringCall("typed reader", "tb_typed_reader_next");
        }
        return status;
      },
      [&]() noexcept {
        if (out != nullptr) *out = tb_table{};
      });
}

TB_API void tb_typed_reader_close(uint64_t reader) {
  ReleaseFrame("tb_typed_reader_close", [&] {
    bool in_call = false;
    // Removing the id comes first, so later calls with it find no reader. An id that is unknown or
    // already closed gives a null session, and nothing happens.
    if (std::shared_ptr<TypedParseSession> session =
            HandleRegistry::TryRemove<TypedParseSession>(reader, in_call)) {
      // From inside a callback of tb_typed_reader_next on this reader, the
      // rows are still being read below us: that call disposes it.
      if (in_call) {
        session->CloseAfterCall();
      } else {
        session->Dispose();
      }
    }
  });
}

}  // extern "C"
