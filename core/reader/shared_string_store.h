// A package workbook's shared-string table as the row model reads it: every
// string's UTF-8 back to back, and count + 1 offsets (string k runs from
// offsets[k] to offsets[k + 1]). The XLSX and XLSB loaders both build it.
//
// The bytes are either an exact-length copy (`owned`) or the pooled working
// array itself (`pooled`, whose first `used` bytes hold the strings), so that
// a streamed part needs no final copy. The views it hands out live until
// Release or the store's end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/io/array_pool.h"

namespace tabulo {

struct SharedStringStore {
  std::vector<uint8_t> owned;
  PooledBytes pooled;
  size_t used = 0;
  std::vector<int32_t> offsets{0};

  std::span<const uint8_t> Bytes() const noexcept {
    return pooled.empty() ? std::span<const uint8_t>(owned.data(), used)
                          : std::span<const uint8_t>(pooled.data(), used);
  }
  int32_t Count() const noexcept { return static_cast<int32_t>(offsets.size()) - 1; }

  // Back to the empty table; the pooled array goes back to the pool.
  void Release() noexcept {
    pooled.Return();
    owned = {};
    used = 0;
    offsets.assign(1, 0);
  }
};

}  // namespace tabulo
