// tb_parse_arrow and tb_parse_arrow_stream: a sheet as one Arrow struct
// array, or as an Arrow stream of struct-array batches from a typed reader.
#include <cstring>
#include <memory>
#include <vector>

#include "native/arrow/arrow_array.h"
#include "native/arrow/arrow_stream.h"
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

namespace {

// The typed reader behind a stream. It is the stream's own: never
// registered as a typed reader, so no id reaches it except the stream's.
class TypedBatchSource final : public IArrowBatchSource {
 public:
  explicit TypedBatchSource(std::shared_ptr<TypedParseSession> session)
      : session_(std::move(session)) {}

  // Status codes pass through unchanged, so TB_OK and TB_END must carry the 0 and -1 that
  // ArrowStreamSession::GetNext tests for. A throw out of here is also allowed: GetNext catches it
  // and keeps its text.
  int32_t Next(ArrowArray* out, std::string& message) override {
    tb_table table{};
    const int32_t status = session_->Next(table);
    if (status != TB_OK) {
      // The table starts zeroed and is freed on this path too, whatever the session left in it.
      TypedApi::FreeTable(table);
      // A failed reader stores its message as the thread's last error.
      if (status != TB_END) message = std::string(LastError::View());
      return status;
    }
    try {
      ArrowApi::BuildStructArray(session_->Specs(), table, out);
    } catch (...) {
      // BuildStructArray has released the blocks it moved and set their pointers in the table to
      // NULL, so this frees only what was never moved.
      TypedApi::FreeTable(table);
      throw;
    }
    TypedApi::FreeTable(table);
    return TB_OK;
  }

  void Dispose() noexcept override { session_->Dispose(); }
  // Runs while Next is still on the stack of the same thread, so the session may only be told to
  // stop here; ArrowStreamSession disposes it once Next has returned.
  void StopAfterCall() noexcept override { session_->CloseAfterCall(); }

 private:
  std::shared_ptr<TypedParseSession> session_;
};

}  // namespace

extern "C" {

// Parses the sheet into a typed table, builds schema and array in locals, and hands both over by
// plain struct copy at the very end, after the last step that can throw. The caller then owns both
// and releases each through its own callback.
TB_API int32_t tb_parse_arrow(uint64_t workbook, int32_t sheet, const tb_column_spec* specs,
                              int32_t spec_count, int32_t header_row,
                              int32_t degree_of_parallelism, struct ArrowArray* out_array,
                              struct ArrowSchema* out_schema) {
  // Stays false until both output pointers and the specs have passed their checks. Until then
  // zero_outputs does nothing, so it never writes through a NULL pointer, and a call refused by
  // CheckSpecs leaves both structures as they were.
  bool touched = false;
  auto zero_outputs = [&]() noexcept {
    if (!touched) return;
    std::memset(out_array, 0, sizeof(*out_array));
    std::memset(out_schema, 0, sizeof(*out_schema));
  };
  return ExportFrame(
      "tb_parse_arrow",
      [&]() -> int32_t {
        if (out_array == nullptr) return TypedApi::NullOut("out_array");
        if (out_schema == nullptr) return TypedApi::NullOut("out_schema");
        if (!TypedApi::CheckSpecs(specs, spec_count)) return TB_INVALID_ARGUMENT;
        touched = true;
        zero_outputs();
        std::vector<NativeColumnSpec> converted;
        if (!TypedApi::ConvertSpecs(specs, spec_count, converted)) return TB_INVALID_ARGUMENT;
        WorkbookCall handle(workbook);
        tb_table table{};
        const int32_t status = TypedApi::ParseTyped(handle.get(), sheet, converted, header_row,
                                                    degree_of_parallelism, table);
        // Tested before the status: once the handle reports closed, the call fails as closed even
        // if the parse succeeded, and the finished table has to be freed here.
        if (handle.Closed()) {
          TypedApi::FreeTable(table);
          return WorkbookCall::ClosedFailure("tb_parse_arrow");
        }
        if (status != TB_OK) return status;
        ArrowSchema schema{};
        ArrowArray array{};
        try {
          ArrowApi::BuildStructSchema(converted, &schema);
          ArrowApi::BuildStructArray(converted, table, &array);
        } catch (...) {
          // If the schema build itself failed, the schema is zeroed and this is a no-op; if the
          // array build failed, it frees the finished schema. The array needs no release, because
          // BuildStructArray cleans up after itself.
          ArrowApi::ReleaseSchema(&schema);
          TypedApi::FreeTable(table);
          throw;
        }
        // What is left: the column array and the bool byte values.
        TypedApi::FreeTable(table);
        *out_schema = schema;
        *out_array = array;
        return TB_OK;
      },
      zero_outputs);
}

TB_API int32_t tb_parse_arrow_stream(uint64_t workbook, int32_t sheet, const tb_column_spec* specs,
                                     int32_t spec_count, int32_t header_row, int64_t max_rows,
                                     struct ArrowArrayStream* out) {
  return ExportFrame(
      "tb_parse_arrow_stream",
      [&]() -> int32_t {
        if (out == nullptr) return TypedApi::NullOut("out");
        // Zeroed before the specs are checked, so a refused call leaves release NULL, and
        // InitStream gets the zeroed structure it requires.
        std::memset(out, 0, sizeof(*out));
        if (!TypedApi::CheckSpecs(specs, spec_count)) return TB_INVALID_ARGUMENT;
        std::vector<NativeColumnSpec> converted;
        if (!TypedApi::ConvertSpecs(specs, spec_count, converted)) return TB_INVALID_ARGUMENT;
        WorkbookCall handle(workbook);
        std::shared_ptr<TypedParseSession> reader;
        const int32_t status = TypedParseSession::Create(handle.get(), sheet, converted,
                                                         header_row, max_rows, reader);
        if (handle.Closed()) return WorkbookCall::ClosedFailure("tb_parse_arrow_stream");
        if (status != TB_OK) return status;
        try {
          // The specs are moved only now, after Create has used them. The batch source gets a copy
          // of the reader pointer, which keeps reader usable in the catch block.
          auto session = std::make_shared<ArrowStreamSession>(
              std::move(converted), std::make_unique<TypedBatchSource>(reader));
          ArrowApi::InitStream(std::move(session), out);
        } catch (...) {
          // If the session was already built, its destructor has disposed the reader during
          // unwinding and this is a second call; if an allocation failed earlier, it is the only
          // one.
          reader->Dispose();
          throw;
        }
        return TB_OK;
      },
      [&]() noexcept {
        // Tests the pointer itself, since the body may have stopped at its own NULL check.
        if (out != nullptr) std::memset(out, 0, sizeof(*out));
      });
}

}  // extern "C"
