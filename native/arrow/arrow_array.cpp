/*
 * Turns column blocks into the release-managed structs of the Arrow C data interface: a struct
 * schema with one child per column spec, and a struct array with one child per column. Blocks
 * change owner by pointer instead of being copied, except boolean values, which are repacked into
 * bits. Release callbacks hand memory back through std::free, so an Allocator must return blocks
 * that std::free accepts. Both struct builders fill a local and assign it to the output only on
 * success; on failure they release the local and zero the output.
 */
#include "native/arrow/arrow_array.h"

#include <bit>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "core/io/errors.h"

#include "native/export_frame.h"

namespace tabulo::native::ArrowApi {
namespace {

void* AllocOrThrow(Allocator allocate, size_t bytes) {
  // A zero-byte request becomes one byte, so a null result can only mean failure.
  void* p = allocate(bytes == 0 ? 1 : bytes);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

void* AllocZeroed(Allocator allocate, size_t bytes) {
  void* p = AllocOrThrow(allocate, bytes);
  std::memset(p, 0, bytes == 0 ? 1 : bytes);
  return p;
}

char* Utf8Dup(Allocator allocate, std::string_view text) {
  auto* p = static_cast<char*>(AllocOrThrow(allocate, text.size() + 1));
  if (!text.empty()) std::memcpy(p, text.data(), text.size());
  p[text.size()] = '\0';
  return p;
}

// Frees what the struct points to, never the struct itself, which belongs to the caller or the
// parent's loop. Clearing release at the end makes a second call a no-op.
void ReleaseSchemaTree(ArrowSchema* schema) noexcept {
  if (schema == nullptr || schema->release == nullptr) return;
  if (schema->n_children > 0 && schema->children != nullptr) {
    for (int64_t i = 0; i < schema->n_children; ++i) {
      ArrowSchema* child = schema->children[i];
      if (child == nullptr) continue;
      // A child the consumer moved out has release NULL here: only its
      // block is ours to free.
      ReleaseSchemaTree(child);
      std::free(child);
    }
  }
  std::free(schema->children);
  std::free(const_cast<char*>(schema->format));
  std::free(const_cast<char*>(schema->name));
  schema->release = nullptr;
}

void ReleaseArrayTree(ArrowArray* array) noexcept {
  if (array == nullptr || array->release == nullptr) return;
  if (array->n_children > 0 && array->children != nullptr) {
    for (int64_t i = 0; i < array->n_children; ++i) {
      ArrowArray* child = array->children[i];
      if (child == nullptr) continue;
      ReleaseArrayTree(child);
      std::free(child);
    }
  }
  std::free(array->children);
  if (array->n_buffers > 0 && array->buffers != nullptr) {
    // Absent buffers, such as a missing validity bitmap, are null entries, which std::free
    // accepts.
    for (int64_t i = 0; i < array->n_buffers; ++i) std::free(const_cast<void*>(array->buffers[i]));
  }
  std::free(static_cast<void*>(array->buffers));
  array->release = nullptr;
}

void SchemaReleaseCallback(ArrowSchema* schema) noexcept {
  ReleaseFrame("ArrowSchema.release", [&] { ReleaseSchemaTree(schema); });
}

void ArrayReleaseCallback(ArrowArray* array) noexcept {
  ReleaseFrame("ArrowArray.release", [&] { ReleaseArrayTree(array); });
}

}  // namespace

const char* FormatString(int32_t type) noexcept {
  switch (type) {
    case TB_COLUMN_STRING: return "u";
    case TB_COLUMN_INT64: return "l";
    case TB_COLUMN_FLOAT64: return "g";
    case TB_COLUMN_BOOL: return "b";
    case TB_COLUMN_DATE: return "tdD";
    case TB_COLUMN_TIME: return "ttu";
    case TB_COLUMN_TIMESTAMP: return "tsu:";
    default: return nullptr;
  }
}

// Set bits mark present rows, so nulls are length minus the popcount. A null bitmap means no
// nulls. For length 70, one 8-byte word covers 64 rows and the 6-bit tail is masked with 0x3F.
int64_t CountNulls(const uint8_t* validity, int64_t length) noexcept {
  if (validity == nullptr || length <= 0) return 0;
  const int64_t full = length / 8;
  int64_t present = 0;
  int64_t i = 0;
  for (; i + 8 <= full; i += 8) {
    uint64_t word;
    std::memcpy(&word, validity + i, 8);
    present += std::popcount(word);
  }
  for (; i < full; ++i) present += std::popcount(static_cast<unsigned>(validity[i]));
  const int tail = static_cast<int>(length % 8);
  // When length is a multiple of 8, validity[full] may lie past the bitmap, so it must not be
  // read.
  if (tail != 0) {
    // Bits past `length` are not rows, whatever they hold.
    present += std::popcount(static_cast<unsigned>(validity[full] & ((1u << tail) - 1u)));
  }
  return length - present;
}

// Packs one byte per value into bits, lowest bit first, with any nonzero byte counting as true.
// Ten values need (10 + 7) / 8 = 2 bytes, and value 9 lands in byte 1, bit 1. The OR relies on the
// block starting zeroed.
uint8_t* PackBools(const uint8_t* bytes, int64_t length, Allocator allocate) {
  const size_t n = length <= 0 ? 1 : static_cast<size_t>((length + 7) / 8);
  auto* bits = static_cast<uint8_t*>(AllocZeroed(allocate, n));
  for (int64_t i = 0; i < length; ++i) {
    bits[i >> 3] |= static_cast<uint8_t>((bytes[i] != 0 ? 1u : 0u) << (i & 7));
  }
  return bits;
}

// Makes both allocations before taking any pointer from blocks, so a throw leaves the column
// whole. Each pointer moved out is nulled in blocks, which keeps one owner per block.
void ExportColumn(int32_t type, ColumnBlocks& blocks, ArrowArray* out, Allocator allocate) {
  const bool is_string = type == TB_COLUMN_STRING;
  const int64_t n_buffers = is_string ? 3 : 2;
  auto** buffers =
      static_cast<const void**>(AllocZeroed(allocate, static_cast<size_t>(n_buffers) * sizeof(void*)));
  void* value_buffer = nullptr;
  // The packed bits are a new block, so the source bytes stay in blocks.values and remain the
  // column's to free.
  if (type == TB_COLUMN_BOOL) {
    try {
      value_buffer = PackBools(static_cast<const uint8_t*>(blocks.values), blocks.length, allocate);
    } catch (...) {
      std::free(static_cast<void*>(buffers));
      throw;
    }
  } else {
    value_buffer = blocks.values;
    blocks.values = nullptr;
  }
  // Nothing below can fail: every moved pointer leaves the column here.
  buffers[1] = value_buffer;
  if (is_string) {
    buffers[2] = blocks.data;
    blocks.data = nullptr;
  }
  buffers[0] = blocks.validity;
  blocks.validity = nullptr;

  out->length = blocks.length;
  // Reads the bitmap through buffers[0] because blocks.validity has just been cleared.
  out->null_count = CountNulls(static_cast<const uint8_t*>(buffers[0]), blocks.length);
  out->offset = 0;
  out->n_buffers = n_buffers;
  out->n_children = 0;
  out->buffers = buffers;
  out->children = nullptr;
  out->dictionary = nullptr;
  out->release = &ArrayReleaseCallback;
  out->private_data = nullptr;
}

void BuildStructSchema(const std::vector<NativeColumnSpec>& specs, ArrowSchema* out,
                       Allocator allocate) {
  // Built in a local whose release is set from the start, so that a failure
  // part way releases exactly what exists (NULL children are skipped).
  ArrowSchema schema{};
  schema.release = &SchemaReleaseCallback;
  try {
    schema.children = static_cast<ArrowSchema**>(AllocZeroed(allocate, specs.size() * sizeof(void*)));
    schema.n_children = static_cast<int64_t>(specs.size());
    for (size_t i = 0; i < specs.size(); ++i) {
      const NativeColumnSpec& spec = specs[i];
      const char* format = FormatString(spec.Type);
      if (format == nullptr) {
        throw InternalError("column spec has unknown type " + std::to_string(spec.Type) + ".");
      }
      auto* child = static_cast<ArrowSchema*>(AllocZeroed(allocate, sizeof(ArrowSchema)));
      // Without release set, ReleaseSchemaTree would return early on this child and leak its
      // strings.
      child->release = &SchemaReleaseCallback;
      // Linked before its strings are allocated, so a failing Utf8Dup still leaves the child
      // reachable for cleanup.
      schema.children[i] = child;
      child->format = Utf8Dup(allocate, format);
      // Only the first name is exported; a spec without names gets its column index, such as "0".
      child->name = spec.Names.empty() ? Utf8Dup(allocate, std::to_string(i))
                                       : Utf8Dup(allocate, spec.Names.front());
      child->flags = spec.Nullable ? ARROW_FLAG_NULLABLE : 0;
    }
    // Copied to the heap because ReleaseSchemaTree frees format; a literal there would break it.
    schema.format = Utf8Dup(allocate, "+s");
  } catch (...) {
    ReleaseSchemaTree(&schema);
    std::memset(out, 0, sizeof(*out));
    throw;
  }
  *out = schema;
}

// If column 2 fails, columns 0 and 1 already belong to the local array and are freed with it,
// their moved pointers null in columns. Column 2 and later keep their blocks.
void BuildStructArray(const std::vector<NativeColumnSpec>& specs, int64_t row_count,
                      std::span<ColumnBlocks> columns, ArrowArray* out, Allocator allocate) {
  ArrowArray array{};
  array.release = &ArrayReleaseCallback;
  array.length = row_count;
  try {
    if (columns.size() != specs.size()) {
      throw InternalError("the table's column count differs from the column-spec count.");
    }
    array.children = static_cast<ArrowArray**>(AllocZeroed(allocate, columns.size() * sizeof(void*)));
    array.n_children = static_cast<int64_t>(columns.size());
    for (size_t i = 0; i < columns.size(); ++i) {
      auto* child = static_cast<ArrowArray*>(AllocZeroed(allocate, sizeof(ArrowArray)));
      // The child is not linked into the array yet, so the outer handler cannot reach it and it
      // must be freed here.
      try {
        ExportColumn(specs[i].Type, columns[i], child, allocate);
      } catch (...) {
        std::free(child);
        throw;
      }
      array.children[i] = child;
    }
    // A struct array has a single buffer, its validity bitmap; the zeroed entry leaves it null,
    // meaning no struct row is null.
    array.buffers = static_cast<const void**>(AllocZeroed(allocate, sizeof(void*)));
    array.n_buffers = 1;
  } catch (...) {
    ReleaseArrayTree(&array);
    std::memset(out, 0, sizeof(*out));
    throw;
  }
  *out = array;
}

void BuildStructArray(const std::vector<NativeColumnSpec>& specs, tb_table& table, ArrowArray* out,
                      Allocator allocate) {
  const size_t count = table.column_count > 0 ? static_cast<size_t>(table.column_count) : 0;
  std::vector<ColumnBlocks> blocks(count);
  for (size_t i = 0; i < count; ++i) {
    const NativeColumn& c = table.columns[i];
    blocks[i] = ColumnBlocks{c.length, c.values, c.validity, c.data};
  }
  // Copies the pointers back so that the table no longer refers to blocks that moved out. Boolean
  // values were not moved and return unchanged.
  auto write_back = [&]() noexcept {
    for (size_t i = 0; i < count; ++i) {
      NativeColumn& c = table.columns[i];
      c.values = blocks[i].values;
      c.validity = blocks[i].validity;
      c.data = blocks[i].data;
    }
  };
  try {
    BuildStructArray(specs, table.row_count, blocks, out, allocate);
  } catch (...) {
    // Needed on failure too: columns exported before the throw have already been freed, and the
    // table would otherwise keep dangling pointers.
    write_back();
    throw;
  }
  write_back();
}

// Takes the same path as a consumer's release call, so a null or already released struct is left
// alone.
void ReleaseSchema(ArrowSchema* schema) noexcept { SchemaReleaseCallback(schema); }
void ReleaseArray(ArrowArray* array) noexcept { ArrayReleaseCallback(array); }

}  // namespace tabulo::native::ArrowApi
