// Whole typed tables written as one sheet: tb_write_typed to a file and
// tb_write_typed_to_memory to a malloc'ed buffer, through the same factory
// and writers as the writer handles, so a table and the same cells written
// one by one give the same workbook.
//
// Everything the caller's structures can get wrong (specs, options, the
// format code, column types, lengths, string offsets) is checked before any
// output exists; a value the format cannot hold (a date before the
// workbook's epoch, a day past 9999-12-31, the row or column limits) is only
// found while writing and fails with -5, the file keeping what was written.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/io/errors.h"
#include "core/io/stream.h"
#include "core/writer/writer_guards.h"
#include "core/writer/writer_interfaces.h"
#include "native/column_spec.h"
#include "native/export_frame.h"
#include "native/exports.h"
#include "native/native_buffer_stream.h"
#include "native/last_error.h"
#include "native/writer/cell_values.h"
#include "native/writer/output_file.h"
#include "native/writer/write_options.h"
#include "native/writer/writer_factory.h"
#include "tabulo/tabulo.h"

namespace tabulo::native {
namespace {

constexpr int32_t kMaxColumns = 16384;

std::string Column(int32_t i) { return "column " + DecimalText(i); }

// The first fault of the specs or the table, as the message the caller
// sees, or none; sets *header from the first spec. Reads every string
// offset once, so writing may index the data without further checks.
std::optional<std::string> ValidateTypedTable(const std::vector<NativeColumnSpec>& specs,
                                              const tb_table& table, bool* header) {
  if (table.row_count < 0 || table.columns == nullptr) {
    return "tb_write_typed needs a non-negative row_count and a non-NULL columns pointer; got " +
           DecimalText(table.row_count) + ".";
  }
  *header = !specs[0].Names.empty();
  const int64_t rows = table.row_count;
  for (int32_t i = 0; i < static_cast<int32_t>(specs.size()); ++i) {
    const NativeColumnSpec& spec = specs[static_cast<size_t>(i)];
    const NativeColumn& c = table.columns[i];
    if (spec.Names.empty() == *header) {
      return std::string(
          "every column spec must have a name, or none may \xE2\x80\x94 tb_write_typed cannot write "
          "a partial header row.");
    }
    if (spec.Names.size() > 1) {
      return Column(i) + " is a write spec and must have exactly one name; got " +
             DecimalText(static_cast<int64_t>(spec.Names.size())) + ".";
    }
    if (static_cast<uint32_t>(c.type) > TB_COLUMN_TIMESTAMP) {
      return Column(i) + " has unknown type " + DecimalText(c.type) + ".";
    }
    if (c.type != spec.Type) {
      return Column(i) + " has type " + DecimalText(c.type) + " but its tb_column_spec declares " +
             DecimalText(spec.Type) + ".";
    }
    if (c.length != rows) {
      return Column(i) + " has length " + DecimalText(c.length) + ", but the table's row_count is " +
             DecimalText(rows) + ".";
    }
    if (rows > 0 && c.values == nullptr) {
      return Column(i) + " has " + DecimalText(rows) + " row(s) but a NULL values pointer.";
    }
    if (c.type != TB_COLUMN_STRING) continue;
    if (c.data_len < 0 || (c.data_len > 0 && c.data == nullptr)) {
      return Column(i) + " has data_len " + DecimalText(c.data_len) + " but a NULL data pointer.";
    }
    if (rows == 0) continue;
    const auto* offsets = static_cast<const int32_t*>(c.values);
    if (offsets[0] != 0) {
      return Column(i) + ": the first string offset must be 0, got " + DecimalText(offsets[0]) + ".";
    }
    for (int64_t k = 0; k < rows; ++k) {
      if (offsets[k + 1] < offsets[k]) {
        return Column(i) + ": string offset " + DecimalText(k + 1) + " (" + DecimalText(offsets[k + 1]) +
               ") is before offset " + DecimalText(k) + " (" + DecimalText(offsets[k]) + ").";
      }
    }
    // With the first at 0, none decreasing and the last at data_len, every
    // offset lies inside the data block.
    if (offsets[rows] != c.data_len) {
      return Column(i) + ": the last string offset is " + DecimalText(offsets[rows]) +
             ", but data_len is " + DecimalText(c.data_len) + ".";
    }
  }
  return std::nullopt;
}

// One cell of one column, calling the format's own row writer directly.
template <class TRow>
void WriteTypedCell(TRow& row, const NativeColumn& c, int64_t r) {
  if (c.validity != nullptr && (c.validity[r >> 3] & (1u << (r & 7))) == 0) {
    CellValues::WriteNullCell(row, c.type);
    return;
  }
  switch (c.type) {
    case TB_COLUMN_STRING: {
      const auto* offsets = static_cast<const int32_t*>(c.values);
      const int32_t from = offsets[r];
      const int32_t to = offsets[r + 1];
      if (to < from) throw ArgumentOutOfRangeError("length");
      row.Write(std::span<const uint8_t>(c.data + from, static_cast<size_t>(to - from)));
      return;
    }
    case TB_COLUMN_INT64: row.Write(static_cast<const int64_t*>(c.values)[r]); return;
    case TB_COLUMN_FLOAT64: row.Write(static_cast<const double*>(c.values)[r]); return;
    case TB_COLUMN_BOOL: row.Write(static_cast<const uint8_t*>(c.values)[r] != 0); return;
    case TB_COLUMN_DATE: row.Write(CellValues::ToDate(static_cast<const int32_t*>(c.values)[r])); return;
    case TB_COLUMN_TIME: row.Write(CellValues::ToTime(static_cast<const int64_t*>(c.values)[r])); return;
    default: row.Write(CellValues::ToTimestamp(static_cast<const int64_t*>(c.values)[r])); return;
  }
}

// Writes one row through `cells`; the row writer is closed also when a
// cell fails, and the cell's failure is the one that propagates.
template <class TRow, class Cells>
void WriteRow(TRow& row, Cells&& cells) {
  try {
    cells(row);
  } catch (...) {
    FailureCleanup::Close(&row);
    throw;
  }
  row.Close();
}

template <class TWorkbook>
void WriteTable(TWorkbook& workbook, const std::vector<NativeColumnSpec>& specs, const tb_table& table,
                std::string_view sheet_name, bool header) {
  auto& sheet = workbook.AddSheet(sheet_name);
  // Each of the two formats is registered at its first column and shared by
  // the later ones, so a wide table adds two styles, not one per column.
  std::optional<int32_t> time_style;
  std::optional<int32_t> timestamp_style;
  for (int32_t i = 0; i < table.column_count; ++i) {
    switch (table.columns[i].type) {
      case TB_COLUMN_DATE: sheet.SetColumnStyle(i, 1); break;
      case TB_COLUMN_TIME:
        if (!time_style) time_style = workbook.RegisterStyle(CellStyle{"hh:mm:ss", false, false});
        sheet.SetColumnStyle(i, *time_style);
        break;
      case TB_COLUMN_TIMESTAMP:
        if (!timestamp_style) {
          timestamp_style = workbook.RegisterStyle(CellStyle{"yyyy-mm-dd hh:mm:ss", false, false});
        }
        sheet.SetColumnStyle(i, *timestamp_style);
        break;
      default: break;
    }
  }
  if (header) {
    WriteRow(sheet.StartRow(), [&](auto& row) {
      for (const NativeColumnSpec& spec : specs) row.Write(std::string_view(spec.Names[0]));
    });
  }
  const NativeColumn* columns = table.columns;
  const int32_t column_count = table.column_count;
  for (int64_t r = 0; r < table.row_count; ++r) {
    WriteRow(sheet.StartRow(), [&](auto& row) {
      for (int32_t i = 0; i < column_count; ++i) WriteTypedCell(row, columns[i], r);
    });
  }
  sheet.End();
  sheet.Close();
  workbook.End();
}

// The workbook writer the factory builds for `format` owns `stream` and is
// closed in every case, which closes the stream.
void WriteTypedTable(StreamPtr stream, int32_t format, const std::vector<NativeColumnSpec>& specs,
                     const tb_table& table, const NativeWriteOptions& options, bool header) {
  WriterFactory::Create(std::move(stream), format, options, [&](auto writer) {
    const std::string_view name = options.SheetName ? std::string_view(*options.SheetName) : "Sheet1";
    try {
      WriteTable(*writer, specs, table, name, header);
    } catch (...) {
      FailureCleanup::Close(writer.get());
      throw;
    }
    writer->Close();
  });
}

struct CheckedCall {
  std::vector<NativeColumnSpec> specs;
  NativeWriteOptions options;
  bool header = false;
};

// The checks both exports share after their bare pointer checks, in order:
// specs, options, format, table (each -4 with its message: the specs' is
// set here, the others are thrown).
[[nodiscard]] bool CheckCall(const char* export_name, int32_t format, const tb_column_spec* specs,
                             const tb_table& table, const tb_write_options* options, CheckedCall& out) {
  std::string spec_message;
  if (!Exports::ConvertColumnSpecs(specs, table.column_count, out.specs, spec_message)) {
    LastError::Set(spec_message);
    return false;
  }
  out.options = ParseWriteOptions(options);
  WriterFactory::CheckFormat(export_name, format);
  if (std::optional<std::string> message = ValidateTypedTable(out.specs, table, &out.header)) {
    throw ArgumentCheckError(*message);
  }
  return true;
}

bool ColumnCountInRange(const tb_table& table) {
  return table.column_count >= 1 && table.column_count <= kMaxColumns;
}

}  // namespace
}  // namespace tabulo::native

using namespace tabulo;
using namespace tabulo::native;

extern "C" {

TB_API int32_t tb_write_typed(const char* path, int32_t path_len, int32_t format,
                              const tb_column_spec* specs, const tb_table* table,
                              const tb_write_options* options) {
  return ExportFrameKeepingError("tb_write_typed", [&]() -> int32_t {
    if (path == nullptr || path_len <= 0 || specs == nullptr || table == nullptr) {
      return TB_INVALID_ARGUMENT;
    }
    if (!ColumnCountInRange(*table)) return TB_INVALID_ARGUMENT;
    CheckedCall call;
    if (!CheckCall("tb_write_typed", format, specs, *table, options, call)) return TB_INVALID_ARGUMENT;
    LastError::Clear();
    WriteTypedTable(CreateOutputFile("tb_write_typed", path, path_len), format, call.specs, *table,
                    call.options, call.header);
    return TB_OK;
  });
}

TB_API int32_t tb_write_typed_to_memory(int32_t format, const tb_column_spec* specs, const tb_table* table,
                                        const tb_write_options* options, tb_buffer* out) {
  return ExportFrameKeepingError("tb_write_typed_to_memory", [&]() -> int32_t {
    if (specs == nullptr || table == nullptr || out == nullptr) return TB_INVALID_ARGUMENT;
    if (!ColumnCountInRange(*table)) return TB_INVALID_ARGUMENT;
    *out = tb_buffer{nullptr, 0};
    CheckedCall call;
    if (!CheckCall("tb_write_typed_to_memory", format, specs, *table, options, call)) {
      return TB_INVALID_ARGUMENT;
    }
    LastError::Clear();
    auto memory = std::make_shared<NativeBufferStream>();
    WriteTypedTable(memory, format, call.specs, *table, call.options, call.header);
    // The writer has closed the stream; its bytes are handed over uncopied.
    memory->TakeInto(out);
    return TB_OK;
  });
}

}  // extern "C"
