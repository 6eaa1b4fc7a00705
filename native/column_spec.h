// Column specs across the C boundary: the validated form of a caller's
// tb_column_spec array (shared by every export that takes specs), and the
// malloc'ed tb_schema that schema inference hands out.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/reader/schema_inference.h"
#include "tabulo/tabulo.h"

namespace tabulo::native {

struct NativeColumnSpec {
  std::vector<std::string> Names;  // UTF-8, ill-formed sequences as U+FFFD
  int32_t Index = 0;
  int32_t Type = 0;  // as the caller gave it: the exports validate it
  bool Nullable = false;
};

namespace Exports {

constexpr int32_t kMaxSpecNames = 32;
constexpr int32_t kMaxSpecNameBytes = 131068;

// Converts `count` specs in order; the first malformed one (name_count
// outside 0..32, names or name_lens NULL with names to read, a name length
// outside 0..131068) stops it with false, `out` empty and `message` naming
// the field and its value ("specs[2].name_count must be 0 to 32; got 33.").
// A NULL name pointer throws ArgumentNullError naming it. Index, type and
// nullable are copied unchecked.
[[nodiscard]] bool ConvertColumnSpecs(const tb_column_spec* specs, int32_t count,
                                      std::vector<NativeColumnSpec>& out, std::string& message);
// The same without the message.
[[nodiscard]] bool ConvertColumnSpecs(const tb_column_spec* specs, int32_t count,
                                      std::vector<NativeColumnSpec>& out);

// The tb_column_spec array as the reading exports take it: false with a
// message for a NULL array or a count outside 1..max_count.
[[nodiscard]] bool CheckSpecArray(const tb_column_spec* specs, int32_t count, int32_t max_count,
                                  std::string& message);

}  // namespace Exports

namespace ReaderApi {

using Allocator = void* (*)(size_t);

// The inferred columns as a tb_schema whose every block comes from
// `allocate` (malloc; injectable for tests of refused allocations): one
// spec per column, a named column owning a one-entry names array, its text
// block (max(n, 1) bytes, no NUL) and a one-entry name_lens array. A name
// longer than a tb_column_spec name may be (kMaxSpecNameBytes) is left out, so the
// column is read by its index: a schema handed out is one every export
// that takes specs accepts. No columns give {NULL, 0}. A refused
// allocation frees what was built and throws std::bad_alloc.
tb_schema SchemaToNative(const std::vector<ExcelColumnSchema>& columns,
                         Allocator allocate = &std::malloc);

// Frees exactly what SchemaToNative built and sets *schema to {NULL, 0}.
void FreeSchema(tb_schema* schema) noexcept;

}  // namespace ReaderApi

}  // namespace tabulo::native
