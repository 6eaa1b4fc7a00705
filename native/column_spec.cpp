/*
 * Carries column specs across the C boundary in both directions. Inbound, a caller's array is
 * checked field by field and decoded into owned C++ values, which are published only when the
 * whole array is good. Outbound, inferred columns become one array of specs with separately
 * allocated names; FreeSchema releases it, and also cleans up when an allocation is refused
 * half-way. Both directions use the same limit on name length.
 */
#include "native/column_spec.h"

#include <cstring>
#include <new>

#include "core/io/errors.h"
#include "core/io/string_cache.h"

namespace tabulo::native {

bool Exports::ConvertColumnSpecs(const tb_column_spec* specs, int32_t count,
                                 std::vector<NativeColumnSpec>& out) {
  std::string message;
  return ConvertColumnSpecs(specs, count, out, message);
}

// Stricter than ConvertColumnSpecs, which takes NULL with a count of 0: here an empty array is
// refused too. With max_count 10, a count of 0 gives "spec_count must be 1 to 10; got 0."
bool Exports::CheckSpecArray(const tb_column_spec* specs, int32_t count, int32_t max_count,
                             std::string& message) {
  if (specs == nullptr) {
    message = "specs must not be NULL.";
    return false;
  }
  if (count < 1 || count > max_count) {
    message = "spec_count must be 1 to " + DecimalText(max_count) + "; got " + DecimalText(count) + ".";
    return false;
  }
  return true;
}

bool Exports::ConvertColumnSpecs(const tb_column_spec* specs, int32_t count,
                                 std::vector<NativeColumnSpec>& out, std::string& message) {
  // Cleared before any check, so a false return and a throw alike leave no specs from an earlier
  // call.
  out.clear();
  message.clear();
  // NULL is reported first: NULL with a count of -1 gets the NULL message, while NULL with 0 is an
  // empty array and succeeds.
  if (count < 0 || (specs == nullptr && count != 0)) {
    message = specs == nullptr ? "specs must not be NULL."
                               : "spec_count must not be negative; got " + DecimalText(count) + ".";
    return false;
  }
  std::vector<NativeColumnSpec> converted;
  converted.reserve(static_cast<size_t>(count));
  for (int32_t i = 0; i < count; ++i) {
    const tb_column_spec& spec = specs[i];
    const auto field = [i](const char* name) { return "specs[" + DecimalText(i) + "]." + name; };
    if (spec.name_count < 0 || spec.name_count > kMaxSpecNames) {
      message = field("name_count") + " must be 0 to " + DecimalText(kMaxSpecNames) + "; got " +
                DecimalText(spec.name_count) + ".";
      return false;
    }
    if (spec.name_count > 0 && (spec.names == nullptr || spec.name_lens == nullptr)) {
      message = field(spec.names == nullptr ? "names" : "name_lens") +
                " must not be NULL when name_count is " + DecimalText(spec.name_count) + ".";
      return false;
    }
    NativeColumnSpec native;
    native.Names.reserve(static_cast<size_t>(spec.name_count));
    for (int32_t j = 0; j < spec.name_count; ++j) {
      // The length is judged before the pointer, so a NULL name with a length of -1 returns false,
      // while one with a length of 0 still throws.
      const int32_t len = spec.name_lens[j];
      if (len < 0 || len > kMaxSpecNameBytes) {
        message = field("name_lens") + "[" + DecimalText(j) + "] must be 0 to " +
                  DecimalText(kMaxSpecNameBytes) + "; got " + DecimalText(len) + ".";
        return false;
      }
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
  // Handed over only now: a bad specs[2] discards the two specs already converted.
  out = std::move(converted);
  return true;
}

tb_schema ReaderApi::SchemaToNative(const std::vector<ExcelColumnSchema>& columns,
                                    Allocator allocate) {
  tb_schema schema{nullptr, 0, 0};
  // Returning here also avoids a request for 0 bytes, which malloc may answer with NULL, as if
  // refused.
  if (columns.empty()) return schema;
  const size_t count = columns.size();
  auto* specs = static_cast<tb_column_spec*>(allocate(count * sizeof(tb_column_spec)));
  if (specs == nullptr) throw std::bad_alloc();
  // Zeroed first, so that a failure part-way can free the specs built so far
  // with FreeSchema, which skips unnamed (zeroed) specs.
  std::memset(specs, 0, count * sizeof(tb_column_spec));
  schema.columns = specs;
  schema.count = static_cast<int32_t>(count);
  // Never returns, so the lines after a fail() call may use the pointer just tested.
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
    // A name no spec may carry would make every export refuse the schema.
    if (!column.Name || column.Name->size() > static_cast<size_t>(Exports::kMaxSpecNameBytes)) continue;
    const std::string& name = *column.Name;
    auto* text = static_cast<char*>(allocate(name.empty() ? 1 : name.size()));
    if (text == nullptr) fail();
    if (!name.empty()) std::memcpy(text, name.data(), name.size());
    auto* names = static_cast<const char**>(allocate(sizeof(const char*)));
    if (names == nullptr) {
      // No spec points at text yet, so FreeSchema could not reach it.
      std::free(text);
      fail();
    }
    names[0] = text;
    // Stored before the lengths are requested: if that allocation is refused, FreeSchema finds
    // text and names through the spec, and freeing its still-NULL name_lens does nothing.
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
