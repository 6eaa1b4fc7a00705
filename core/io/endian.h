// Little-endian field loads. Multi-byte fields of outside bytes are read only
// through these: bounds-checked against the span, memcpy-based (no aliasing
// or alignment hazards). The unchecked forms are for hot loops that have
// already proven the bytes are there.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <span>

#include "core/io/errors.h"

namespace tabulo {

// Both targets (x86-64, aarch64) are little-endian; a big-endian port would
// add byte swaps here.
static_assert(std::endian::native == std::endian::little);

template <typename T>
inline T LoadLeUnchecked(const uint8_t* p) noexcept {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

template <typename T>
inline T LoadLe(std::span<const uint8_t> bytes, size_t pos) {
  if (pos > bytes.size() || bytes.size() - pos < sizeof(T)) {
    throw InternalError("A little-endian field was read past the end of its buffer.");
  }
  return LoadLeUnchecked<T>(bytes.data() + pos);
}

inline uint16_t LoadLe16(std::span<const uint8_t> b, size_t pos) { return LoadLe<uint16_t>(b, pos); }
inline uint32_t LoadLe32(std::span<const uint8_t> b, size_t pos) { return LoadLe<uint32_t>(b, pos); }
inline uint64_t LoadLe64(std::span<const uint8_t> b, size_t pos) { return LoadLe<uint64_t>(b, pos); }

template <typename T>
inline void StoreLe(uint8_t* p, T v) noexcept {
  std::memcpy(p, &v, sizeof v);
}

}  // namespace tabulo
