// The schema export: column types inferred from a sample of a sheet's rows,
// handed out as a malloc'ed tb_schema.
#include <charconv>
#include <memory>
#include <string>
#include <vector>

#include "core/io/errors.h"
#include "core/reader/schema_inference.h"
#include "native/column_spec.h"
#include "native/export_frame.h"
#include "native/handle_registry.h"
#include "native/workbook_handles.h"
#include "tabulo/tabulo.h"

namespace tabulo::native {
namespace {

constexpr uint32_t kKnownInferFlags = TB_INFER_CLASSIFY_TEXT;

std::string UpperHex(uint32_t value) {
  char buf[8];
  auto res = std::to_chars(buf, buf + sizeof buf, value, 16);
  std::string s(buf, res.ptr);
  for (char& c : s) {
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

// Disposes the enumerator on every way out of the export.
struct DisposeOnExit {
  IExcelRowEnumerator* rows;
  ~DisposeOnExit() {
    if (rows != nullptr) rows->Dispose();
  }
};

}  // namespace
}  // namespace tabulo::native

using namespace tabulo;
using namespace tabulo::native;

extern "C" {

TB_API int32_t tb_infer_schema(uint64_t workbook, int32_t sheet, int32_t header_row,
                               int32_t sample_size, uint32_t flags, tb_schema* out) {
  return ExportFrame(
      "tb_infer_schema",
      [&]() -> int32_t {
        if (out == nullptr) return InvalidArgument("out must not be NULL.");
        *out = tb_schema{nullptr, 0, 0};
        WorkbookCall handle(workbook);
        if (handle.get() == nullptr) return TB_UNKNOWN_HANDLE;
        if ((flags & ~kKnownInferFlags) != 0) {
          return InvalidArgument("flags has unknown bits: 0x" + UpperHex(flags) + ".");
        }
        if (header_row < 0) {
          return InvalidArgument(
              "header_row must be 0 (no header) or a positive row number; got " +
              DecimalText(header_row) + ".");
        }
        if (sample_size <= 0) {
          return InvalidArgument("sample_size must be positive; got " + DecimalText(sample_size) +
                                 ".");
        }
        const IExcelSheet* s = nullptr;
        if (int32_t status = GetSheet(*handle.get(), sheet, s); status != TB_OK) return status;
        std::unique_ptr<IExcelRowEnumerator> rows = s->OpenRowEnumerator();
        DisposeOnExit dispose{rows.get()};
        std::vector<ExcelColumnSchema> columns;
        try {
          columns = SchemaInference::Infer(*rows, handle.get()->workbook->IsDate1904(), header_row,
                                           sample_size, (flags & TB_INFER_CLASSIFY_TEXT) != 0, 0);
        } catch (const ArgumentError& e) {
          // Inference's argument failures (a sheet shorter than header_row)
          // are the caller's argument; the sheet lookup's are not, so the
          // mapping is made here rather than for the whole export.
          throw ArgumentCheckError(e.Message());
        }
        if (handle.Closed()) return WorkbookCall::ClosedFailure("tb_infer_schema");
        *out = ReaderApi::SchemaToNative(columns);
        return TB_OK;
      },
      [&]() noexcept {
        if (out != nullptr) *out = tb_schema{nullptr, 0, 0};
      });
}

TB_API void tb_free_schema(tb_schema* schema) {
  if (schema == nullptr) return;
  ReleaseFrame("tb_free_schema", [&] { ReaderApi::FreeSchema(schema); });
}

}  // extern "C"
