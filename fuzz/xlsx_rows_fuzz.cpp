// Worksheet rows over any bytes: memory mode and a stream of random read
// sizes must give the same rows; only named limits may fail.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/io/errors.h"
#include "core/reader/xlsx/xlsx_rows.h"

namespace {

// Forward-only stream over borrowed bytes, so the buffer must outlive it. Each call hands out a
// pseudo-random share, which makes the row reader's buffer end at unpredictable places.
class Pieces final : public tabulo::Stream {
 public:
  // Forcing the low bit makes seeds 6 and 7 give the same run of sizes.
  Pieces(const uint8_t* d, size_t n, uint32_t seed) : d_(d), n_(n), seed_(seed | 1) {}
  bool CanRead() const override { return true; }
  bool CanSeek() const override { return false; }
  size_t Read(std::span<uint8_t> dest) override {
    seed_ = seed_ * 1103515245u + 12345u;
    // The size is 1 to 600, never 0, because a read of 0 bytes means the end of the stream. The
    // high bits are used since the low bits of such a generator repeat quickly.
    size_t want = 1 + (seed_ >> 16) % 600;
    size_t k = std::min({want, dest.size(), n_ - pos_});
    std::memcpy(dest.data(), d_ + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  const uint8_t* d_;
  size_t n_;
  size_t pos_ = 0;
  uint32_t seed_;
};

// Rows read before a failure stay in the result, so both modes must fail after the same rows, not
// merely both fail.
std::string Dump(tabulo::XlsxRowEnumerator& e, bool& failed, std::string& message) {
  std::string out;
  try {
    int rows = 0;
    while (e.Advance() && rows++ < 100000) {
      const tabulo::Row& row = e.Current();
      out += '|';
      for (const auto& c : row.Cells) {
        auto span = c.TextSource == 0 ? row.Text0 : c.TextSource == 1 ? row.Text1 : row.Text2;
        // Signs are tested first, as a negative value cast to size_t would turn huge and could
        // wrap the sum.
        if (c.TextOffset < 0 || c.TextLength < 0 ||
            static_cast<size_t>(c.TextOffset) + static_cast<size_t>(c.TextLength) > span.size()) {
          abort();
        }
        out += std::to_string(c.Column) + ':' + std::to_string(c.Kind) + ':';
        out.append(reinterpret_cast<const char*>(span.data()) + c.TextOffset, static_cast<size_t>(c.TextLength));
        out += ';';
      }
    }
  } catch (const tabulo::ExcelLimitExceededException& ex) {
    failed = true;
    message = ex.what();
  } catch (const tabulo::UnsupportedError& ex) {
    // A part in UTF-16 or UTF-32, refused by its first bytes on both roads.
    failed = true;
    message = ex.what();
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string strings = "zeroonetwo";
  // String i runs from offsets[i] to offsets[i + 1], so three strings need four offsets: 4 to 7 is
  // "one".
  static const int32_t offsets[] = {0, 4, 7, 10};
  static const uint8_t flags[] = {0, 1, 0, 1};
  tabulo::XlsxSheetData sheet;
  sheet.shared_bytes = tabulo::AsBytes(strings);
  sheet.shared_offsets = offsets;
  sheet.date_flags = flags;
  const uint32_t seed = size > 0 ? data[0] : 0;
  bool mem_failed = false, str_failed = false;
  std::string mem_msg, str_msg;
  // A cell-byte limit well above the input keeps memory and stream alike.
  tabulo::XlsxRowEnumerator memory(sheet, std::span<const uint8_t>(data, size), 0, false);
  std::string a = Dump(memory, mem_failed, mem_msg);
  tabulo::XlsxRowEnumerator stream(sheet, std::make_shared<Pieces>(data, size, seed), 64, 0, false);
  std::string b = Dump(stream, str_failed, str_msg);
  // Comparing messages as well catches two modes that stop on different limits.
  if (mem_failed != str_failed || a != b || mem_msg != str_msg) abort();
  return 0;
}
