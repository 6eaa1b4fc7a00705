// Any small table through tb_write_typed_to_memory: the leading bytes pick
// the format, the options, the column types and the row count, the rest
// fills values, validity and string lengths (a flag breaks the offsets).
// Whatever the table holds, the call returns 0, -4 or -5, never leaks, and
// a table it accepted opens again and parses back with the same specs.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tabulo/tabulo.h"

namespace {

// Hands out the fuzz data from the front. Once it is used up, Byte gives 0, so even an empty input
// decodes into a complete small table and nothing reads past the end.
struct Input {
  const uint8_t* p;
  size_t n;
  uint8_t Byte() {
    if (n == 0) return 0;
    --n;
    return *p++;
  }
  void Fill(void* out, size_t len) {
    auto* o = static_cast<uint8_t*>(out);
    for (size_t i = 0; i < len; ++i) o[i] = Byte();
  }
};

// Bytes per value in a fixed-width column, used to size its value block. String columns take
// another branch, and type 7 is mapped to a 64-bit integer before the call.
size_t Width(int32_t type) {
  switch (type) {
    case TB_COLUMN_BOOL: return 1;
    case TB_COLUMN_DATE: return 4;
    default: return 8;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in{data, size};
  const int32_t format = 1 + in.Byte() % 4;
  const uint8_t flags = in.Byte();
  const int32_t column_count = 1 + in.Byte() % 4;
  const int64_t rows = in.Byte() % 16;

  std::vector<std::string> names;
  for (int32_t i = 0; i < column_count; ++i) names.push_back(std::string{'c', static_cast<char>('0' + i)});
  std::vector<const char*> name_ptrs(static_cast<size_t>(column_count));
  std::vector<int32_t> name_lens(static_cast<size_t>(column_count));
  std::vector<tb_column_spec> specs(static_cast<size_t>(column_count));
  std::vector<NativeColumn> columns(static_cast<size_t>(column_count));
  std::vector<std::vector<uint8_t>> blocks;
  // A string column takes up to three blocks: offsets, text and validity. The columns hold raw
  // pointers into them, so blocks has to live until the write call returns.
  blocks.reserve(static_cast<size_t>(column_count) * 3);
  const bool header = (flags & 1) != 0;

  for (int32_t i = 0; i < column_count; ++i) {
    const auto u = static_cast<size_t>(i);
    const uint8_t kind = in.Byte();
    NativeColumn& c = columns[u];
    c.type = kind % 8;  // 7: an unknown type
    c.length = rows;
    const int32_t type = c.type == 7 ? TB_COLUMN_INT64 : c.type;
    if (type == TB_COLUMN_STRING) {
      std::vector<int32_t> offsets{0};
      std::vector<uint8_t> text;
      for (int64_t r = 0; r < rows; ++r) {
        const size_t len = in.Byte() % 16;
        for (size_t k = 0; k < len; ++k) text.push_back(in.Byte());
        offsets.push_back(static_cast<int32_t>(text.size()));
      }
      // Moves one offset by one: the masked byte is 0 or 2, so the step is +1 or -1. With offsets
      // 0, 3, 5, a step of -1 at index 0 gives a negative start.
      if ((kind & 0x40) != 0 && rows > 0) offsets[static_cast<size_t>(in.Byte()) % offsets.size()] += 1 - (in.Byte() & 2);
      blocks.emplace_back(offsets.size() * 4);
      std::memcpy(blocks.back().data(), offsets.data(), offsets.size() * 4);
      c.values = blocks.back().data();
      // The spare byte keeps the data pointer non-null for empty text. It is not counted in
      // data_len.
      blocks.emplace_back(text.size() + 1);
      if (!text.empty()) std::memcpy(blocks.back().data(), text.data(), text.size());
      c.data = blocks.back().data();
      c.data_len = static_cast<int64_t>(text.size());
    } else {
      // Three date rows take 3 * 4 + 1 = 13 bytes, of which Fill writes 12. The spare one gives a
      // table without rows a real pointer too.
      blocks.emplace_back(static_cast<size_t>(rows) * Width(type) + 1);
      in.Fill(blocks.back().data(), blocks.back().size() - 1);
      c.values = blocks.back().data();
    }
    if ((kind & 0x80) != 0) {
      // One validity bit per row, rounded up to whole bytes: 9 rows need (9 + 7) / 8 = 2, plus the
      // spare. Without the 0x80 flag the validity pointer stays null.
      blocks.emplace_back(static_cast<size_t>((rows + 7) / 8) + 1);
      in.Fill(blocks.back().data(), blocks.back().size() - 1);
      c.validity = blocks.back().data();
    }
    name_ptrs[u] = names[u].c_str();
    name_lens[u] = static_cast<int32_t>(names[u].size());
    tb_column_spec& s = specs[u];
    if (header) {
      s.names = &name_ptrs[u];
      s.name_lens = &name_lens[u];
      s.name_count = 1;
    }
    s.index = i;
    // The 0x20 flag makes the spec disagree with the column's own type, wrapping from 7 to 0.
    s.type = (kind & 0x20) != 0 ? (c.type + 1) % 8 : c.type;
    s.nullable = 1;
  }
  tb_table table{column_count, 0, rows, columns.data()};
  tb_write_options options{};
  options.struct_size = TB_WRITE_OPTIONS_SIZE;
  options.date1904 = (flags & 2) != 0 ? TB_OPT_TRUE : TB_OPT_FALSE;
  options.use_shared_strings = (flags & 4) != 0 ? TB_OPT_TRUE : TB_OPT_FALSE;

  tb_buffer out{};
  const int32_t rc = tb_write_typed_to_memory(format, specs.data(), &table, &options, &out);
  if (rc != TB_OK && rc != TB_INVALID_ARGUMENT && rc != TB_ERROR) std::abort();
  // A failed call must not hand back a buffer, since the failure path returns without freeing one.
  if (rc != TB_OK && out.data != nullptr) std::abort();
  if (rc != TB_OK || out.data == nullptr) return 0;

  uint64_t wb = 0;
  if (tb_open_memory(out.data, static_cast<int32_t>(out.length), format, nullptr, &wb) != TB_OK) std::abort();
  tb_table back{};
  if (tb_parse_typed(wb, 0, specs.data(), column_count, header ? 1 : 0, 1, &back) != TB_OK) std::abort();
  // Fewer rows than were written are accepted, more are not.
  if (back.row_count > rows) std::abort();
  tb_free_table(&back);
  // The workbook was opened on out.data, so it is closed before that buffer is freed.
  tb_close(wb);
  tb_free_buffer(&out);
  return 0;
}
