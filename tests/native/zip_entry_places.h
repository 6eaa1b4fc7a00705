// For the C-ABI tests that aim a source's read callback at the bytes of one
// part: a workbook our writer made, and where each entry of its ZIP lies.
// The places come from the central directory: a local header of a streamed
// entry may leave its sizes to the data descriptor.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "tabulo/tabulo.h"

namespace tabulo::testing {

// Little-endian, `width` bytes at `at`; 0 past the end.
inline uint32_t LoadLe(const std::vector<uint8_t>& bytes, size_t at, int width) {
  uint32_t v = 0;
  if (at + static_cast<size_t>(width) > bytes.size()) return 0;
  for (int i = 0; i < width; ++i) v |= static_cast<uint32_t>(bytes[at + static_cast<size_t>(i)]) << (8 * i);
  return v;
}

// The bytes of a finished writer handle, which is closed.
inline std::vector<uint8_t> TakeWrittenBytes(uint64_t writer) {
  tb_buffer out{};
  EXPECT_EQ(tb_write_handle_bytes(writer, &out), TB_OK);
  std::vector<uint8_t> bytes(out.data, out.data + out.length);
  tb_free_buffer(&out);
  EXPECT_EQ(tb_close_write_handle(writer), TB_OK);
  return bytes;
}

struct ZipEntryPlace {
  std::string name;
  int64_t local = 0;       // its local header
  int64_t data_begin = 0;  // its compressed data
  int64_t compressed = 0;
  int64_t uncompressed = 0;
  bool descriptor = false;  // a data descriptor follows the data
  // Past the entry's last byte, the descriptor and its signature included.
  int64_t End() const { return data_begin + compressed + (descriptor ? 16 : 0); }
};

inline std::vector<ZipEntryPlace> ZipEntryPlaces(const std::vector<uint8_t>& b) {
  std::vector<ZipEntryPlace> places;
  size_t end_record = b.size() >= 22 ? b.size() - 22 : 0;
  while (end_record > 0 && LoadLe(b, end_record, 4) != 0x06054b50u) --end_record;
  EXPECT_EQ(LoadLe(b, end_record, 4), 0x06054b50u);
  const uint32_t entries = LoadLe(b, end_record + 10, 2);
  size_t at = LoadLe(b, end_record + 16, 4);
  for (uint32_t e = 0; e < entries && LoadLe(b, at, 4) == 0x02014b50u; ++e) {
    ZipEntryPlace place;
    const uint32_t name_len = LoadLe(b, at + 28, 2);
    place.name.assign(reinterpret_cast<const char*>(b.data()) + std::min(b.size(), at + 46),
                      std::min<size_t>(name_len, b.size() - std::min(b.size(), at + 46)));
    place.descriptor = (LoadLe(b, at + 8, 2) & 8) != 0;
    place.compressed = LoadLe(b, at + 20, 4);
    place.uncompressed = LoadLe(b, at + 24, 4);
    place.local = LoadLe(b, at + 42, 4);
    const size_t local = static_cast<size_t>(place.local);
    place.data_begin = place.local + 30 + LoadLe(b, local + 26, 2) + LoadLe(b, local + 28, 2);
    places.push_back(std::move(place));
    at += 46 + name_len + LoadLe(b, at + 30, 2) + LoadLe(b, at + 32, 2);
  }
  return places;
}

}  // namespace tabulo::testing
