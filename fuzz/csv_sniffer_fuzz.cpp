// The dialect sniffer over arbitrary samples: the span and stream forms agree
// and the stream's position comes back; a marked UTF-16LE sample sniffs to
// the same delimiter and quote as the same text in UTF-8.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/csv/csv_sniffer.h"
#include "core/io/stream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tabulo;
  std::vector<uint8_t> sample(data, data + size);
  const CsvDialect a = CsvSniffer::Detect(std::span<const uint8_t>(sample));
  auto stream = std::make_shared<MemoryStream>(sample);
  if (size > 0) stream->SetPosition(1);
  const CsvDialect b = CsvSniffer::Detect(stream);
  if (stream->Position() != (size > 0 ? 1 : 0)) __builtin_trap();
  const CsvDialect c = CsvSniffer::Detect(std::span<const uint8_t>(sample).subspan(size > 0 ? 1 : 0));
  if (!(b == c)) __builtin_trap();
  (void)a;

  // ASCII text as marked UTF-16LE.
  std::vector<uint8_t> wide = {0xFF, 0xFE};
  std::vector<uint8_t> narrow;
  for (size_t i = 0; i < size && wide.size() + 2 <= CsvSniffer::kSampleBytes; ++i) {
    const uint8_t ch = data[i] & 0x7F;
    if (ch == 0) continue;  // keep the mark from reading as UTF-32 (FF FE 00 00)
    wide.push_back(ch);
    wide.push_back(0);
    narrow.push_back(ch);
  }
  const CsvDialect w = CsvSniffer::Detect(std::span<const uint8_t>(wide));
  const CsvDialect n = CsvSniffer::Detect(std::span<const uint8_t>(narrow));
  if (w.Delimiter != n.Delimiter || w.Quote != n.Quote) {
    __builtin_trap();
  }
  return 0;
}
