#include "native/column_spec.h"

#include <cstring>
#include <new>

#include "core/io/errors.h"
#include "core/io/string_cache.h"

namespace tabulo::native {

bool Exports::ConvertColumnSpecs(const tb_column_spec* specs, int32_t count,
                                 std::vector<NativeColumnSpec>& out) {
  out.clear();
  if (count < 0 || (specs == nullptr && count != 0)) return false;
  std::vector<NativeColumnSpec> converted;
  converted.reserve(static_cast<size_t>(count));
  for (int32_t i = 0; i < count; ++i) {
    const tb_column_spec& spec = specs[i];
    if (spec.name_count < 0 || spec.name_count > kMaxSpecNames) return false;
    if (spec.name_count > 0 && (spec.names == nullptr || spec.name_lens == nullptr)) return false;
    NativeColumnSpec native;
    native.Names.reserve(static_cast<size_t>(spec.name_count));
    for (int32_t j = 0; j < spec.name_count; ++j) {
      const int32_t len = spec.name_lens[j];
      if (len < 0 || len > kMaxSpecNameBytes) return false;
      if (spec.names[j] == nullptr) {
        throw ArgumentNullError("specs[" + DecimalText(i) + "].names[" + DecimalText(j) + "]");
      }
      native.Names.push_back(DecodeUtf8(
          {reinterpret_cast<const uint8_t*>(spec.names[j]), static_cast<size_t>(len)}));
    }
    native.Index = spec.index;
    native.Type = spec.type;
    native.Nullable = spec.nullable != 0;
    converted.push_back(std::move(native));
  }
  out = std::move(converted);
  return true;
}

tb_schema ReaderApi::SchemaToNative(const std::vector<ExcelColumnSchema>& columns,
                                    Allocator allocate) {
  tb_schema schema{nullptr, 0, 0};
  if (columns.empty()) return schema;
  const size_t count = columns.size();
  auto* specs = static_cast<tb_column_spec*>(allocate(count * sizeof(tb_column_spec)));
  if (specs == nullptr) throw std::bad_alloc();
  // Zeroed first, so that a failure part-way can free the specs built so far
  // with FreeSchema, which skips unnamed (zeroed) specs.
  std::memset(specs, 0, count * sizeof(tb_column_spec));
  schema.columns = specs;
  schema.count = static_cast<int32_t>(count);
  const auto fail = [&schema]() {
    FreeSchema(&schema);
    throw std::bad_alloc();
  };
  for (size_t i = 0; i < count; ++i) {
    const ExcelColumnSchema& column = columns[i];
    tb_column_spec& spec = specs[i];
    spec.index = column.Index;
    spec.type = static_cast<int32_t>(column.Type);
    spec.nullable = column.IsNullable ? 1 : 0;
    if (!column.Name) continue;
    const std::string& name = *column.Name;
    auto* text = static_cast<char*>(allocate(name.empty() ? 1 : name.size()));
    if (text == nullptr) fail();
    if (!name.empty()) std::memcpy(text, name.data(), name.size());
    auto* names = static_cast<const char**>(allocate(sizeof(const char*)));
    if (names == nullptr) {
      std::free(text);
      fail();
    }
    names[0] = text;
    spec.names = names;
    spec.name_count = 1;
    auto* lens = static_cast<int32_t*>(allocate(sizeof(int32_t)));
    if (lens == nullptr) fail();
    lens[0] = static_cast<int32_t>(name.size());
    spec.name_lens = lens;
  }
  return schema;
}

void ReaderApi::FreeSchema(tb_schema* schema) noexcept {
  if (schema == nullptr) return;
  if (schema->columns != nullptr) {
    for (int32_t i = 0; i < schema->count; ++i) {
      tb_column_spec& spec = schema->columns[i];
      if (spec.name_count > 0 && spec.names != nullptr) {
        // The names array is ours, so its const-qualified entry is too.
        std::free(const_cast<char*>(spec.names[0]));
        std::free(const_cast<const char**>(spec.names));
        std::free(const_cast<int32_t*>(spec.name_lens));
      }
    }
    std::free(schema->columns);
  }
  schema->columns = nullptr;
  schema->count = 0;
}

}  // namespace tabulo::native
