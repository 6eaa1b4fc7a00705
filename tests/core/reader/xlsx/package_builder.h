// Builds small ZIP packages in memory for workbook tests: stored or
// deflated entries, optionally with a recorded CRC-32 or size that does not
// match the data, as a damaged file carries them.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/writer/biff_buffer.h"
#include "core/writer/zip/deflate_encoder.h"
#include "core/zip/crc32.h"

namespace tabulo::testing {

struct ZipPart {
  std::string name;
  std::string data;
  bool deflate = false;
  // XORed into the recorded CRC-32.
  uint32_t crc_xor = 0;
  // Added to the recorded uncompressed size (to both sizes of a stored
  // entry, which must agree: its data then runs into the next bytes).
  int32_t size_delta = 0;
};

inline std::vector<uint8_t> Zip(const std::vector<ZipPart>& parts) {
  std::vector<uint8_t> out, central;
  auto put16 = [](std::vector<uint8_t>& v, uint32_t x) { v.push_back(x & 0xFF); v.push_back((x >> 8) & 0xFF); };
  auto put32 = [&](std::vector<uint8_t>& v, uint32_t x) { put16(v, x & 0xFFFF); put16(v, x >> 16); };
  for (const ZipPart& part : parts) {
    const std::span<const uint8_t> data(reinterpret_cast<const uint8_t*>(part.data.data()), part.data.size());
    const uint32_t crc = Crc32::Update(0, data) ^ part.crc_xor;
    std::vector<uint8_t> stored;
    if (part.deflate) {
      DeflateEncoder encoder;
      BiffBuffer buffer;
      encoder.Write(data, buffer);
      encoder.Finish(buffer);
      stored.assign(buffer.Data(), buffer.Data() + buffer.Length());
    } else {
      stored.assign(data.begin(), data.end());
    }
    const uint32_t method = part.deflate ? 8 : 0;
    const uint32_t size = static_cast<uint32_t>(static_cast<int64_t>(data.size()) + part.size_delta);
    const uint32_t compressed = part.deflate ? static_cast<uint32_t>(stored.size()) : size;
    const uint32_t offset = static_cast<uint32_t>(out.size());
    put32(out, 0x04034b50); put16(out, 20); put16(out, 0); put16(out, method); put16(out, 0); put16(out, 0);
    put32(out, crc); put32(out, compressed); put32(out, size);
    put16(out, static_cast<uint32_t>(part.name.size())); put16(out, 0);
    out.insert(out.end(), part.name.begin(), part.name.end());
    out.insert(out.end(), stored.begin(), stored.end());
    put32(central, 0x02014b50); put16(central, 20); put16(central, 20); put16(central, 0); put16(central, method);
    put16(central, 0); put16(central, 0); put32(central, crc); put32(central, compressed);
    put32(central, size); put16(central, static_cast<uint32_t>(part.name.size()));
    put16(central, 0); put16(central, 0); put16(central, 0); put16(central, 0); put32(central, 0);
    put32(central, offset);
    central.insert(central.end(), part.name.begin(), part.name.end());
  }
  const uint32_t cd_offset = static_cast<uint32_t>(out.size());
  out.insert(out.end(), central.begin(), central.end());
  put32(out, 0x06054b50); put16(out, 0); put16(out, 0);
  put16(out, static_cast<uint32_t>(parts.size())); put16(out, static_cast<uint32_t>(parts.size()));
  put32(out, static_cast<uint32_t>(central.size())); put32(out, cd_offset); put16(out, 0);
  return out;
}

inline std::vector<uint8_t> StoredZip(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::vector<ZipPart> parts;
  for (const auto& [name, data] : entries) parts.push_back({name, data});
  return Zip(parts);
}

}  // namespace tabulo::testing
