// The XLSX row writer allocates nothing per cell once warm: rows of every
// cell kind written after a warm-up (past several 64 KiB flushes into the
// ZIP entry) must not reach operator new. Its own executable, because the
// counting operator new below replaces the global one for the whole program.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>

#include "core/io/date_serial.h"
#include "core/io/stream.h"
#include "core/writer/xlsx/xlsx_workbook_writer.h"

namespace {
// Counted only on the thread that sets it, so GoogleTest's own bookkeeping
// and other threads stay out of the figure.
thread_local bool t_counting = false;
std::atomic<int64_t> g_news{0};
}  // namespace

// malloc/free behind a replaced operator new/delete pair is well defined;
// GCC cannot see that the pair is replaced as a whole.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t size) {
  if (t_counting) g_news.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t size) { return operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace tabulo {
namespace {

// Keeps only the byte count: growth of a memory sink would be counted.
class DiscardSink final : public Stream {
 public:
  bool CanRead() const override { return false; }
  bool CanSeek() const override { return false; }
  bool CanWrite() const override { return true; }
  size_t Read(std::span<uint8_t>) override { return 0; }
  void Write(std::span<const uint8_t> src) override { bytes += static_cast<int64_t>(src.size()); }
  int64_t bytes = 0;
};

void WriteRow(XlsxSheetWriter& ws, int64_t r, int32_t row_style) {
  static const char* const kWords[] = {"north", "south & east", "<west>", "caf\xC3\xA9"};
  char name[32];
  const int n = std::snprintf(name, sizeof name, "item-%lld", static_cast<long long>(r));
  auto& row = ws.StartRow(r % 7 == 0 ? row_style : 0);
  row.Write(r);
  row.Write(static_cast<double>(r) / 3.0);
  row.Write(std::string_view(name, static_cast<size_t>(n)));
  row.Write(kWords[r % 4]);
  row.Write(DateValue{static_cast<int32_t>(DateSerial::kEpochTicks / DateSerial::kTicksPerDay) + 45000 +
                      static_cast<int32_t>(r % 3000)});
  row.Write(DateTimeValue{DateSerial::kEpochTicks + 2 * DateSerial::kTicksPerDay + r * 10000000LL});
  row.Write(TimeSpanValue{r * 10000LL});
  row.Write(r % 2 == 0);
  row.WriteEmpty();
  row.Close();
}

struct Case {
  const char* name;
  CompressionLevel level;
};

TEST(XlsxWriteAllocations, NonePerCellOnceWarm) {
  const Case cases[] = {{"fastest", CompressionLevel::kFastest}, {"optimal", CompressionLevel::kOptimal}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto sink = std::make_shared<DiscardSink>();
    XlsxWriterOptions options;
    options.Compression = c.level;
    XlsxWorkbookWriter wb(sink, true, options, [] { return ZipLocalTime{2024, 1, 1, 0, 0, 0}; });
    const int32_t date_style = wb.RegisterStyle({std::string("yyyy-mm-dd"), false, false});
    const int32_t bold = wb.RegisterStyle({std::string("0.00"), true, false});
    auto& ws = wb.AddSheet("data");
    ws.SetColumnStyle(4, date_style);
    int64_t r = 1;
    for (; r <= 5000; ++r) WriteRow(ws, r, bold);
    const int64_t before = sink->bytes;
    g_news = 0;
    t_counting = true;
    for (; r <= 45000; ++r) WriteRow(ws, r, bold);
    t_counting = false;
    // Enough rows that the sheet buffer flushed many times in between.
    ASSERT_GT(sink->bytes - before, 0);
    EXPECT_EQ(g_news.load(), 0);
    wb.Close();
  }
}

}  // namespace
}  // namespace tabulo
