// UTF-16 inputs for the conversion tests: texts of every length up to 65
// and at every start within a word, with one non-ASCII unit (or a pair, or
// a lone surrogate) at each position or none, then random mixes. Each case
// is little-endian units from `start` to the end of `le`.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace tabulo::testing {

template <typename Check>
void ForEachUtf16Case(Check&& check) {
  std::mt19937 rng(23);
  const uint16_t specials[] = {0x80, 0x7FF, 0x00E9, 0x65E5, 0xD83D, 0xDC00, 0xFFFF, 0x0100};
  auto put16 = [](std::vector<uint8_t>& le, uint16_t u) {
    le.push_back(static_cast<uint8_t>(u));
    le.push_back(static_cast<uint8_t>(u >> 8));
  };
  for (size_t length = 0; length <= 65; ++length) {
    for (size_t special_at = 0; special_at <= length; ++special_at) {
      for (size_t start = 0; start < 8; start += 2) {
        SCOPED_TRACE(std::to_string(length) + " units, special at " + std::to_string(special_at) +
                     ", start " + std::to_string(start));
        std::vector<uint8_t> le(start, 0x41);
        for (size_t i = 0; i < length; ++i) {
          uint16_t u = static_cast<uint16_t>(0x20 + rng() % 0x5F);
          if (i == special_at) u = specials[rng() % std::size(specials)];
          put16(le, u);
        }
        // A pair spans the special unit and the next.
        if (special_at + 1 < length && rng() % 3 == 0) {
          le[start + 2 * special_at] = 0x3D;
          le[start + 2 * special_at + 1] = 0xD8;
          le[start + 2 * special_at + 2] = 0x00;
          le[start + 2 * special_at + 3] = 0xDE;
        }
        check(le, start);
        if (::testing::Test::HasFatalFailure()) return;
      }
    }
  }
  for (int round = 0; round < 3000; ++round) {
    std::vector<uint8_t> le;
    const size_t length = rng() % 80;
    for (size_t i = 0; i < length; ++i) {
      const uint32_t pick = rng() % 10;
      const uint16_t u = pick < 7 ? static_cast<uint16_t>(rng() % 0x80)
                         : pick < 9 ? specials[rng() % std::size(specials)]
                                    : static_cast<uint16_t>(rng());
      put16(le, u);
    }
    SCOPED_TRACE("random round " + std::to_string(round));
    check(le, 0);
    if (::testing::Test::HasFatalFailure()) return;
  }
}

}  // namespace tabulo::testing
