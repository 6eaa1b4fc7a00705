// SST bodies with Continue records over any bytes. The first byte picks how
// many Continue boundaries to cut (at offsets from the next bytes); the
// strings must be well-formed UTF-8 with ordered offsets inside the store,
// and never read outside the sequence.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "core/io/errors.h"
#include "core/io/string_cache.h"
#include "core/reader/xls/xls_workbook.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t cuts = data[0] % 8;
  if (size < 1 + 2 * cuts) return 0;
  std::vector<int64_t> boundaries;
  for (size_t i = 0; i < cuts; ++i) boundaries.push_back(data[1 + 2 * i] | (data[2 + 2 * i] << 8));
  std::sort(boundaries.begin(), boundaries.end());
  // The sequence is copied so that a read past it is caught exactly.
  const std::vector<uint8_t> sequence(data + 1 + 2 * cuts, data + size);
  const auto options = tabulo::TabuloOptions::Default().WithMaxSharedStringBytes(1 << 22);
  try {
    auto sst = tabulo::XlsWorkbook::ParseSstStrings(sequence, boundaries, options);
    if (sst.offsets.empty() || sst.offsets[0] != 0) abort();
    for (size_t i = 0; i + 1 < sst.offsets.size(); ++i) {
      if (sst.offsets[i] > sst.offsets[i + 1]) abort();
    }
    if (static_cast<size_t>(sst.offsets.back()) != sst.bytes.size()) abort();
    if (tabulo::ValidUtf8Prefix(sst.bytes) != sst.bytes.size()) abort();
  } catch (const tabulo::ExcelLimitExceededException&) {
  }
  return 0;
}
