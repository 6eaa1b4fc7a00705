// Typed columns as Arrow C-data structures: struct schemas from column
// specs, struct arrays from typed columns, and the release callbacks.
//
// Ownership model. Every string, structure, pointer array and buffer is its
// own malloc block, and both release callbacks work only from the members of
// the structure they are given. private_data stays NULL: the usual design
// keeps one owner object there, but a consumer may move a child out of its
// parent (copy it, set the source's release to NULL), after which the child
// must free its own buffers and the parent only the child's block. An owner
// shared by the whole tree cannot serve both, so the tree carries no owner
// and no structure points at itself.
//
// Column export is zero copy: values, offsets, string data and validity
// blocks move into the Arrow buffers and the column's pointers are set to
// NULL, so whatever frees the rest of the table afterwards cannot free a
// moved block a second time. Only bool columns are repacked (bytes to bits);
// the table keeps its byte values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "native/column_spec.h"
#include "tabulo/tabulo.h"

namespace tabulo::native::ArrowApi {

// Every block the builders allocate comes through this (malloc; injectable
// so tests can refuse the n-th allocation). The callbacks release with free.
using Allocator = void* (*)(size_t);

// The Arrow format string of a column type code; NULL for an unknown code.
const char* FormatString(int32_t type) noexcept;

// Rows whose validity bit is 0 among the first `length` bits; 0 for NULL.
int64_t CountNulls(const uint8_t* validity, int64_t length) noexcept;

// A bit-packed copy of one byte per row (non-zero = true): max(1, ceil(n/8))
// bytes, bits past `length` zero. Throws std::bad_alloc.
uint8_t* PackBools(const uint8_t* bytes, int64_t length, Allocator allocate = &std::malloc);

// The blocks of one typed column. ExportColumn sets each one it moved into
// the Arrow array to NULL; what is left stays the caller's to free.
struct ColumnBlocks {
  int64_t length = 0;
  void* values = nullptr;
  uint8_t* validity = nullptr;
  uint8_t* data = nullptr;
};

// Fills *out (zeroed by the caller) with the child array of one column. On
// a failure nothing was moved, *out is untouched and the failure propagates.
void ExportColumn(int32_t type, ColumnBlocks& blocks, ArrowArray* out,
                  Allocator allocate = &std::malloc);

// The struct schema of `specs` into *out (zeroed by the caller). On a
// failure everything built is freed, *out is zeroed and it propagates.
void BuildStructSchema(const std::vector<NativeColumnSpec>& specs, ArrowSchema* out,
                       Allocator allocate = &std::malloc);

// The struct array over `columns` (one per column spec, the type taken from the
// spec) into *out (zeroed by the caller). On a failure the children already
// built are released (their moved blocks with them: those pointers are
// already NULL in `columns`), *out is zeroed and it propagates.
void BuildStructArray(const std::vector<NativeColumnSpec>& specs, int64_t row_count,
                      std::span<ColumnBlocks> columns, ArrowArray* out,
                      Allocator allocate = &std::malloc);

// The same over a typed table: every block moved into the array is set to
// NULL in `table`, on success and on failure, so freeing the rest of the
// table afterwards (TypedApi::FreeTable) never frees a moved block again.
void BuildStructArray(const std::vector<NativeColumnSpec>& specs, tb_table& table, ArrowArray* out,
                      Allocator allocate = &std::malloc);

// The release callbacks (also called by the builders on their failure
// paths). NULL, or a structure whose release is already NULL, is a no-op.
void ReleaseSchema(ArrowSchema* schema) noexcept;
void ReleaseArray(ArrowArray* array) noexcept;

}  // namespace tabulo::native::ArrowApi
