// The CSV structural and byte scanners: every kernel against the portable one
// block by block (masks and carries), and the portable one against a
// byte-at-a-time model of the same rules.
//
// Input: byte 0 picks the delimiter, byte 1 the quote, byte 2 the start
// offset; the rest is the data.
#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "core/csv/csv_scanner.h"

namespace {

using tabulo::CsvByteScanner;
using tabulo::CsvFlatCounts;
using tabulo::FlattenCsvBlocks;
using tabulo::CsvKernel;
using tabulo::CsvStructuralScanner;

struct Model {
  std::vector<size_t> structural, escaped;
  bool stopped = false;
};

// The scanner's rules applied one byte at a time: the quote state toggles at
// every quote; a separator outside quotes is structural unless it is the LF of
// a CR LF pair; a quote opening right after a closing one is escaped; text
// after a closing quote or a quote opening mid-field stops the scan there.
Model RunModel(const uint8_t* data, size_t size, size_t start, uint8_t d, uint8_t q) {
  Model m;
  bool in = false, prev_sep = true, prev_close = false, prev_cr = false;
  for (size_t i = start; i < size; ++i) {
    const uint8_t c = data[i];
    const bool is_q = c == q;
    if (is_q) in = !in;
    const bool open_q = is_q && in;
    const bool close_q = is_q && !in;
    const bool sep = (c == d || c == 13 || c == 10) && !in;
    const bool irregular = (prev_close && !(sep || open_q)) || (open_q && !(prev_sep || prev_close));
    if (irregular) {
      m.stopped = true;
      return m;
    }
    if (sep && !(c == 10 && prev_cr)) m.structural.push_back(i);
    if (open_q && prev_close) m.escaped.push_back(i);
    prev_sep = sep;
    prev_close = close_q;
    prev_cr = c == 13 && sep;
  }
  return m;
}

Model RunScanner(const uint8_t* data, size_t size, size_t start, uint8_t d, uint8_t q,
                 CsvKernel k, std::vector<CsvStructuralScanner::State>* states) {
  CsvStructuralScanner s(d, q, k);
  s.Reset({data, size}, start);
  Model m;
  while (s.NextBlock()) {
    states->push_back(s.Snapshot());
    for (uint64_t b = s.Structural(); b; b &= b - 1) m.structural.push_back(s.BlockBase() + std::countr_zero(b));
    for (uint64_t b = s.Escaped(); b; b &= b - 1) m.escaped.push_back(s.BlockBase() + std::countr_zero(b));
  }
  states->push_back(s.Snapshot());
  m.stopped = s.Stopped();
  return m;
}

// The bulk form, a few blocks per call.
Model RunBulk(const uint8_t* data, size_t size, size_t start, uint8_t d, uint8_t q, CsvKernel k,
              size_t per_call) {
  CsvStructuralScanner s(d, q, k);
  s.Reset({data, size}, start);
  Model m;
  CsvStructuralScanner::BlockBits bits[8];
  size_t base = start;
  for (size_t n; (n = s.NextBlocks(bits, per_call)) > 0;) {
    // The cell loop's flat positions must list exactly the bits walked below.
    std::vector<int32_t> flat_s(64 * n), flat_e(64 * n);
    const CsvFlatCounts counts =
        FlattenCsvBlocks(k, bits, n, static_cast<int32_t>(base), flat_s.data(), flat_e.data());
    const size_t s_before = m.structural.size(), e_before = m.escaped.size();
    for (size_t i = 0; i < n; ++i, base += 64) {
      for (uint64_t b = bits[i].structural; b; b &= b - 1) m.structural.push_back(base + std::countr_zero(b));
      for (uint64_t b = bits[i].escaped; b; b &= b - 1) m.escaped.push_back(base + std::countr_zero(b));
    }
    if (counts.structural != m.structural.size() - s_before || counts.escaped != m.escaped.size() - e_before) {
      __builtin_trap();
    }
    for (size_t j = 0; j < counts.structural; ++j) {
      if (static_cast<size_t>(flat_s[j]) != m.structural[s_before + j]) __builtin_trap();
    }
    for (size_t j = 0; j < counts.escaped; ++j) {
      if (static_cast<size_t>(flat_e[j]) != m.escaped[e_before + j]) __builtin_trap();
    }
  }
  m.stopped = s.Stopped();
  return m;
}

std::vector<size_t> ByteScan(const uint8_t* data, size_t size, uint8_t d, uint8_t q, CsvKernel k) {
  CsvByteScanner s({data, size}, d, q, k);
  std::vector<size_t> out;
  uint16_t mask;
  size_t base;
  while (s.NextBlock(mask, base)) {
    for (; mask; mask = static_cast<uint16_t>(mask & (mask - 1))) out.push_back(base + std::countr_zero(mask));
  }
  for (int64_t p; (p = s.NextScalar()) >= 0;) out.push_back(static_cast<size_t>(p));
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t input_size) {
  if (input_size < 3) return 0;
  static const uint8_t kDelims[] = {',', ';', '\t', '|', 0};
  static const uint8_t kQuotes[] = {'"', '\'', 0, '`'};
  const uint8_t d = (input[0] & 0x80) ? input[0] : kDelims[input[0] % sizeof kDelims];
  const uint8_t q = (input[1] & 0x80) ? input[1] : kQuotes[input[1] % sizeof kQuotes];
  // A copy of exactly the data, so ASan catches any read past its end.
  std::vector<uint8_t> buf(input + 3, input + input_size);
  const uint8_t* data = buf.data();
  const size_t size = buf.size();
  const size_t start = size ? input[2] % (size + 1) : 0;

  std::vector<CsvStructuralScanner::State> ref_states;
  const Model ref = RunScanner(data, size, start, d, q, CsvKernel::kScalar, &ref_states);
  if (d != q) {
    const Model model = RunModel(data, size, start, d, q);
    if (model.structural != ref.structural || model.escaped != ref.escaped ||
        model.stopped != ref.stopped) {
      __builtin_trap();
    }
  }
  const std::vector<size_t> ref_bytes = ByteScan(data, size, d, q, CsvKernel::kScalar);
  for (size_t i = 0; i < size; ++i) {
    const uint8_t c = data[i];
    const bool special = c == d || c == q || c == 13 || c == 10;
    if (special != std::binary_search(ref_bytes.begin(), ref_bytes.end(), i)) __builtin_trap();
  }
  for (CsvKernel k : tabulo::AvailableCsvKernels()) {
    std::vector<CsvStructuralScanner::State> states;
    const Model got = RunScanner(data, size, start, d, q, k, &states);
    if (states != ref_states || got.structural != ref.structural) __builtin_trap();
    const Model bulk = RunBulk(data, size, start, d, q, k, 1 + input[2] % 8);
    if (bulk.structural != ref.structural || bulk.escaped != ref.escaped ||
        bulk.stopped != ref.stopped) {
      __builtin_trap();
    }
    if (ByteScan(data, size, d, q, k) != ref_bytes) __builtin_trap();
  }
  return 0;
}
