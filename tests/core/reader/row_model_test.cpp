/*
 * Checks how stored cells turn into values: serial numbers into 100 ns ticks and back, invariant
 * number texts into doubles, and a CellDesc with its Row into a CellView that gives strings, UTF-8
 * bytes and dates. A descriptor holds offsets rather than text, so the RowFixture that owns the
 * buffers and the shared string cache has to outlive the views made over it. Expected ticks come
 * from the chrono calendar through Ticks, which keeps the date tables apart from the arithmetic
 * they test. Later tests cover string identity, within one thread and across eight, and the checks
 * made before a sheet is fetched.
 */
#include "core/reader/row_model.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <random>
#include <thread>
#include <vector>

#include "core/io/errors.h"

namespace tabulo {
namespace {

// Ticks of a civil date-time, from the standard calendar (independent of the
// serial arithmetic under test). 719162 days lie between 0001-01-01 and 1970-01-01.
int64_t Ticks(int y, unsigned m, unsigned d, int hh = 0, int mi = 0, int ss = 0, int ms = 0) {
  using namespace std::chrono;
  // The day count is negative before 1970: 1900-01-01 is -25567, which the shift turns into day
  // 693595 from 0001-01-01.
  int64_t days = sys_days{year{y} / month{m} / day{d}}.time_since_epoch().count() + 719162;
  // The sum of seconds fits an int, but the ticks do not: noon alone is 432,000,000,000. The int64
  // factor must therefore come in before the multiplication by 10000.
  return days * DateSerial::kTicksPerDay + ((hh * 3600 + mi * 60 + ss) * int64_t{1000} + ms) * 10000;
}

// Copies nothing: the string behind the view must outlive the span.
std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(DateSerialTest, SerialsToDates) {
  struct Case {
    double serial;
    bool date1904;
    bool ok;
    int64_t ticks;
  };
  // As the rows show, 1900 serials below 60 move up by one before they count from 1899-12-30: 1
  // becomes 2 and gives 1900-01-01, -2.25 becomes -1.25. From 60 on they count as they are. A 1904
  // serial is the 1900 one less 1462 (43890 + 1462 = 45352), so its bounds lie 1462 lower too.
  const Case cases[] = {
      {1, false, true, Ticks(1900, 1, 1)},
      {0, false, true, Ticks(1899, 12, 31)},
      {59, false, true, Ticks(1900, 2, 28)},
      {60, false, true, Ticks(1900, 2, 28)},  // the 29 February 1900 the 1900 system counts
      {61, false, true, Ticks(1900, 3, 1)},
      {59.5, false, true, Ticks(1900, 2, 28, 12)},
      {60.25, false, true, Ticks(1900, 2, 28, 6)},
      {45352, false, true, Ticks(2024, 3, 1)},
      {45352.75, false, true, Ticks(2024, 3, 1, 18)},
      {0, true, true, Ticks(1904, 1, 1)},
      {43890, true, true, Ticks(2024, 3, 1)},
      {-2.25, false, true, Ticks(1899, 12, 29, 6)},  // adjusted -1.25: days back, time forward
      {-1, false, true, Ticks(1899, 12, 30)},
      {-0.5, false, true, Ticks(1899, 12, 30, 12)},
      {-1.5, false, true, Ticks(1899, 12, 30, 12)},  // adjusted -0.5: no whole day back, half a day forward
      {2958465.99999, false, true, Ticks(9999, 12, 31, 23, 59, 59, 136)},
      {2958466, false, false, 0},
      {-657435, false, true, Ticks(100, 1, 1)},  // adjusted to -657434
      {-657436, false, false, 0},
      {2957003.99999, true, true, Ticks(9999, 12, 31, 23, 59, 59, 136)},
      {2957004, true, false, 0},
      {-658896, true, true, Ticks(100, 1, 1)},
      {-658897, true, false, 0},
      // Within half a millisecond of a bound: the milliseconds round onto it.
      {2958465.9999999995, false, false, 0},
      {-657435.9999999995, false, false, 0},
      {2957003.9999999995, true, false, 0},
      {-658896.9999999995, true, false, 0},
      {kNaN, false, false, 0},
      {kNaN, true, false, 0},
      {kInf, false, false, 0},
      {-kInf, true, false, 0},
      {1.0 / 86400000 / 2 + 61, false, true, Ticks(1900, 3, 1, 0, 0, 0, 1)},  // half a millisecond rounds up
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.serial << (c.date1904 ? " (1904)" : " (1900)"));
    // Starts at -1, so that the zeros expected for refused serials show that a failure resets the
    // output and does not leave it alone.
    int64_t ticks = -1;
    EXPECT_EQ(DateSerial::TryToDateTime(c.serial, c.date1904, ticks), c.ok);
    EXPECT_EQ(ticks, c.ticks);
  }
  EXPECT_EQ(DateSerial::kEpochTicks, Ticks(1899, 12, 30));
}

TEST(DateSerialTest, DatesToSerials) {
  struct Case {
    int64_t ticks;
    bool date1904;
    double serial;
  };
  // The last row adds 9999 ticks, one short of a further millisecond, and still expects a single
  // one: the way to a serial drops what is below a millisecond, where the way back rounds.
  const Case cases[] = {
      {Ticks(1900, 1, 1), false, 1},          {Ticks(1900, 2, 28), false, 59},
      {Ticks(1900, 3, 1), false, 61},         {Ticks(2024, 3, 1), false, 45352},
      {Ticks(2024, 3, 1, 18), false, 45352.75}, {Ticks(1904, 1, 1), true, 0},
      {Ticks(2024, 3, 1), true, 43890},       {Ticks(1899, 12, 29, 6), false, -2.25},
      {Ticks(1899, 12, 30), false, -1},       {Ticks(2024, 3, 1, 0, 0, 0, 1) + 9999, false, 45352 + 1.0 / 86400000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.serial);
    EXPECT_DOUBLE_EQ(DateSerial::FromDateTime(c.ticks, c.date1904), c.serial);
  }
  // ToOaDate stays on the plain scale from 1899-12-30, so the date that is serial -2.25 above is
  // -1.25 here: one day back, then a quarter forward.
  EXPECT_DOUBLE_EQ(DateSerial::ToOaDate(Ticks(1899, 12, 29, 6)), -1.25);
  // Round trip at millisecond resolution over the whole range.
  std::mt19937_64 rng(5);
  // The generator has a fixed seed, so a failure repeats. Odd rounds take the 1904 system.
  for (int i = 0; i < 20000; ++i) {
    bool date1904 = (i & 1) != 0;
    // Years 1 to 9999 have 3,652,059 days, or 315,537,897,600,000 ms; the modulus is one less, so
    // a draw cannot leave the range.
    int64_t ms = static_cast<int64_t>(rng() % (uint64_t{315537897599999}));  // 0001..9999
    int64_t ticks = ms * 10000;
    double serial = DateSerial::FromDateTime(ticks, date1904);
    int64_t back = 0;
    if (!DateSerial::TryToDateTime(serial, date1904, back)) {
      // Only dates before the year 100 fall outside the serial range.
      EXPECT_LT(ticks, Ticks(100, 1, 2)) << ticks;
      continue;
    }
    // Exact equality is a fair demand: near 2958465 neighbouring doubles are 2^-31 of a day apart,
    // about 0.04 ms, so rounding to the millisecond finds the original again.
    ASSERT_EQ(back, ticks) << serial;
  }
}

TEST(TryParseInvariantDoubleTest, Forms) {
  struct Case {
    const char* text;
    bool ok;
    double value;
  };
  // White space, the vertical tab included, may surround a number but not split it. A magnitude
  // beyond double, 1e400, is a failure and not infinity, and a comma is neither a decimal nor a
  // group mark.
  const Case cases[] = {
      {"45352", true, 45352}, {" 45352.5\t", true, 45352.5}, {"+1e3", true, 1000},
      {"-2.5E-1", true, -0.25}, {".5", true, 0.5},           {"5.", true, 5},
      {"\r\n12\v", true, 12},   {"", false, 0},              {"  ", false, 0},
      {"abc", false, 0},        {"1e", false, 0},            {"+-1", false, 0},
      {"--1", false, 0},        {"1 2", false, 0},           {"0x10", false, 0},
      {"nan", false, 0},        {"inf", false, 0},           {"1e400", false, 0},
      {"1,5", false, 0},        {"+", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The failing rows expect 0, so a parse that left the output untouched would show as -1.
    double v = -1;
    EXPECT_EQ(TryParseInvariantDouble(Bytes(c.text), v), c.ok);
    EXPECT_EQ(v, c.value);
  }
}

// The row points into the fixture's own strings and cache, so a copied or moved fixture would
// still refer to the old object. Tests build it in place and keep it for as long as their views.
struct RowFixture {
  // Offsets used by the tests: abc at 0, the two-byte letter at 3, 45352 at 5, the ill-formed pair
  // at 10, the ISO date at 12 and the spaced number at 22, 31 bytes in all. The literal is split
  // because a hex escape would otherwise swallow the digits after it.
  std::string text0 = "abc" "\xC3\xA9" "45352" "a\xFF" "2024-03-01" " 45352.5 ";
  std::string text1 = "sharedSecond";
  std::string text2 = "parse buffer";
  // Two slots, for the two strings in text1; an index such as 7 lies beyond them.
  std::shared_ptr<SharedStringCache> shared = SharedStringCache::Create(2);
  Utf8StringCache interned;
  Row row;
  RowFixture() {
    row.SharedStrings = shared.get();
    row.Text0 = Bytes(text0);
    row.Text1 = Bytes(text1);
    row.Text2 = Bytes(text2);
  }
  // The style is 5 rather than 0, so a view that failed to carry it over would be noticed. An sst
  // of -1 marks a cell that is not a shared string.
  static CellDesc Text(int32_t offset, int32_t length, uint8_t source, int32_t sst = -1) {
    return CellDesc{0, 0, offset, length, 5, sst, static_cast<uint8_t>(CellKind::kString), source, false};
  }
  // Has a number and no text, so its string must come from formatting the number.
  static CellDesc Num(double v) {
    return CellDesc{v, 0, 0, 0, 0, -1, static_cast<uint8_t>(CellKind::kNumber), 0, true};
  }
};

TEST(CellViewTest, Texts) {
  RowFixture f;
  struct Case {
    const char* name;
    CellDesc cell;
    std::string text;
    int32_t sst_index;
  };
  const Case cases[] = {
      {"accumulated text", RowFixture::Text(0, 3, 0), "abc", -1},
      {"non-ascii", RowFixture::Text(3, 2, 0), "\xC3\xA9", -1},
      {"shared string", RowFixture::Text(6, 6, 1, 1), "Second", 1},
      {"parse buffer", RowFixture::Text(0, 5, 2), "parse", -1},
      {"unknown source reads Text0", RowFixture::Text(0, 3, 9), "abc", -1},
      {"ill-formed bytes", RowFixture::Text(10, 2, 0), "a\xEF\xBF\xBD", -1},
      {"number without text", RowFixture::Num(0.5), "0.5", -1},
      {"integral number", RowFixture::Num(3), "3", -1},
      {"1e15 in full", RowFixture::Num(1e15), "1000000000000000", -1},
      {"1e17 scientific", RowFixture::Num(1e17), "1E+17", -1},
      {"small scientific", RowFixture::Num(1e-05), "1E-05", -1},
      {"zero", RowFixture::Num(0.0), "0", -1},
      {"negative zero", RowFixture::Num(-0.0), "-0", -1},
      {"NaN", RowFixture::Num(kNaN), "NaN", -1},
      {"infinity", RowFixture::Num(-kInf), "-Infinity", -1},
      {"empty text", RowFixture::Text(0, 0, 0), "", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CellView v(f.row, c.cell);
    EXPECT_EQ(*v.GetString(), c.text);
    EXPECT_EQ(v.SharedStringIndex, c.sst_index);
    // The row carries a cache for all these cells, but a view passes it on only when its text
    // comes from source 1.
    EXPECT_EQ(v.SharedStrings != nullptr, c.cell.TextSource == 1);
    EXPECT_EQ(v.Style, c.cell.Style);
    uint8_t buf[32];
    int32_t written = -1;
    EXPECT_TRUE(v.TryFormatUtf8(buf, written));
    // Compared with the view's Text and not with c.text: for the ill-formed row c.text holds the
    // replacement character, which a plain copy of the bytes would not. Numbers need only fit into
    // the 32 bytes.
    if (!c.cell.HasNumber) {
      EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), static_cast<size_t>(written)),
                std::string(v.Text.begin(), v.Text.end()));
    }
  }
}

TEST(CellViewTest, FormatUtf8TooShortAndRanges) {
  RowFixture f;
  uint8_t buf[3];
  int32_t written = -1;
  CellView text(f.row, RowFixture::Text(0, 3, 0));
  EXPECT_FALSE(text.TryFormatUtf8(std::span<uint8_t>(buf, 2), written));
  // Three bytes do not fit into two, and no partial copy is reported.
  EXPECT_EQ(written, 0);
  EXPECT_TRUE(text.TryFormatUtf8(buf, written));
  EXPECT_EQ(written, 3);
  CellView number(f.row, RowFixture::Num(0.5));
  EXPECT_FALSE(number.TryFormatUtf8(std::span<uint8_t>(buf, 2), written));  // the formatter's result
  EXPECT_TRUE(number.TryFormatUtf8(buf, written));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 3), "0.5");

  // Text0 has 31 bytes, so 31 + 1 is just outside; Text1 has 12, so 10 + 3 is too. In the last one
  // the sum of offset and length overflows int32, so a check that adds them in 32 bits could let
  // it through.
  for (CellDesc bad : {RowFixture::Text(-1, 2, 0), RowFixture::Text(0, -1, 0), RowFixture::Text(31, 1, 0),
                       RowFixture::Text(10, 3, 1), RowFixture::Text(INT32_MAX, INT32_MAX, 2)}) {
    try {
      // The range is checked when the view is made, before anything asks for its text.
      CellView v(f.row, bad);
      ADD_FAILURE() << "offset " << bad.TextOffset << " length " << bad.TextLength;
    } catch (const InternalError& e) {
      EXPECT_EQ(e.Message(), "A cell's text lies outside its row buffer.");
    }
  }

  // A view made without a row: it has no number, no index and no caches, and still gives its text.
  CellView plain(CellKind::kError, Bytes("#N/A"), 4);
  EXPECT_EQ(plain.Number, 0);
  EXPECT_FALSE(plain.HasNumber);
  EXPECT_EQ(plain.SharedStringIndex, -1);
  EXPECT_EQ(plain.SharedStrings, nullptr);
  EXPECT_EQ(plain.StringCache, nullptr);
  EXPECT_EQ(plain.Kind, 6);
  EXPECT_EQ(*plain.GetString(), "#N/A");
}

TEST(CellViewTest, StringIdentity) {
  RowFixture f;
  CellView shared(f.row, RowFixture::Text(0, 6, 1, 0));
  auto s1 = shared.GetString();
  EXPECT_EQ(*s1, "shared");
  // A second view of the same cell must reach the object already in slot 0, hence the comparison
  // of addresses and not of texts.
  EXPECT_EQ(CellView(f.row, RowFixture::Text(0, 6, 1, 0)).GetString().get(), s1.get());
  // An index beyond the cache decodes afresh.
  CellView beyond(f.row, RowFixture::Text(0, 6, 1, 7));
  // Both handles live until the end of the full expression, so the second string cannot reuse the
  // first one's address and pass for the same object.
  EXPECT_NE(beyond.GetString().get(), beyond.GetString().get());
  // Interning when the row carries a cache.
  f.row.StringCache = &f.interned;
  // This cell has no shared string index, so the identity can come only from the interning cache
  // set on the row.
  CellView interned(f.row, RowFixture::Text(0, 3, 0));
  EXPECT_EQ(interned.GetString().get(), interned.GetString().get());
  f.row.StringCache = nullptr;
  CellView fresh(f.row, RowFixture::Text(0, 3, 0));
  EXPECT_NE(fresh.GetString().get(), fresh.GetString().get());
  // Empty and oversized caches.
  EXPECT_EQ(SharedStringCache::Create(0)->Size(), 0);
  // A count above the limit gives a cache without slots, not an error.
  EXPECT_EQ(SharedStringCache::Create(SharedStringCache::kMaxSlots + 1)->Size(), 0);
  // A handle keeps the cache alive after the workbook let it go.
  auto kept = f.shared->GetOrDecode(1, Bytes("Second"));
  // The row holds a plain pointer, so it is cleared before the cache behind it is released.
  f.row.SharedStrings = nullptr;
  f.shared.reset();
  EXPECT_EQ(*kept, "Second");
}

TEST(CellViewTest, TryGetDateTime) {
  RowFixture f;
  struct Case {
    const char* name;
    CellView view;
    bool date1904;
    bool ok;
    int64_t ticks;
  };
  // The date system moves serials, in number cells and number texts alike: 45352 read as 1904
  // falls 1462 days later, on 2028-03-02. An ISO text names its day itself and gives the same
  // ticks in both systems.
  const Case cases[] = {
      {"number 1900", CellView(f.row, RowFixture::Num(45352)), false, true, Ticks(2024, 3, 1)},
      {"number 1904", CellView(f.row, RowFixture::Num(45352)), true, true, Ticks(2028, 3, 2)},
      {"number text 1900", CellView(f.row, RowFixture::Text(5, 5, 0)), false, true, Ticks(2024, 3, 1)},
      {"number text 1904", CellView(f.row, RowFixture::Text(5, 5, 0)), true, true, Ticks(2028, 3, 2)},
      {"plain text", CellView(f.row, RowFixture::Text(0, 3, 0)), false, false, 0},
      {"ISO date 1900", CellView(f.row, RowFixture::Text(12, 10, 0)), false, true, Ticks(2024, 3, 1)},
      {"ISO date 1904", CellView(f.row, RowFixture::Text(12, 10, 0)), true, true, Ticks(2024, 3, 1)},
      {"number text with spaces", CellView(f.row, RowFixture::Text(22, 9, 0)), false, true, Ticks(2024, 3, 1, 12)},
      {"empty text", CellView(f.row, RowFixture::Text(0, 0, 0)), false, false, 0},
      {"out of range", CellView(f.row, RowFixture::Num(2958466)), false, false, 0},
      {"NaN", CellView(f.row, RowFixture::Num(kNaN)), false, false, 0},
      {"negative serial", CellView(f.row, RowFixture::Num(-2.25)), false, true, Ticks(1899, 12, 29, 6)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int64_t ticks = -1;
    EXPECT_EQ(c.view.TryGetDateTime(c.date1904, ticks), c.ok);
    EXPECT_EQ(ticks, c.ticks);
  }
}

TEST(CellViewTest, ConcurrentSharedStringDecodesToOneObject) {
  constexpr int kThreads = 8;
  std::string blob;
  std::vector<int32_t> offsets;
  for (int i = 0; i < 256; ++i) {
    offsets.push_back(static_cast<int32_t>(blob.size()));
    blob += "shared string " + std::to_string(i);
  }
  // Lengths are differences of neighbouring offsets, so 256 strings need a 257th offset to close
  // the last.
  offsets.push_back(static_cast<int32_t>(blob.size()));
  // Each round starts with an empty cache, as only the first decode of a slot can race.
  for (int round = 0; round < 10; ++round) {
    auto cache = SharedStringCache::Create(256);
    Row row;
    row.SharedStrings = cache.get();
    row.Text1 = Bytes(blob);
    // One list per thread, sized before the threads start, so they record what they saw without a
    // lock.
    std::vector<std::vector<const std::string*>> seen(kThreads);
    std::vector<std::thread> threads;
    std::atomic<int> go{0};
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        // Threads wait here until all eight have arrived, so that their decodes overlap instead of
        // running one after another.
        go.fetch_add(1);
        while (go.load() < kThreads) std::this_thread::yield();
        for (int i = 0; i < 256; ++i) {
          CellDesc cell{0, 0, offsets[i], offsets[i + 1] - offsets[i], 0, i, 1, 1, false};
          // Only the address is kept while the handle goes away at once. The read of seen[0][17]
          // below therefore relies on the cache, alive until the round ends, to hold the string.
          seen[t].push_back(CellView(row, cell).GetString().get());
        }
      });
    }
    for (auto& th : threads) th.join();
    for (int t = 1; t < kThreads; ++t) EXPECT_EQ(seen[t], seen[0]);
    EXPECT_EQ(*seen[0][17], "shared string 17");
  }
}

TEST(IExcelWorkbookTest, GetSheetChecks) {
  // The using-declaration makes the check public here, and the call is static, so no workbook has
  // to be built.
  struct Probe : IExcelWorkbook {
    using IExcelWorkbook::CheckGetSheet;
  };
  struct Case {
    const char* name;
    bool disposed;
    int32_t index;
    std::string message;  // empty: passes
  };
  const std::string out_of_range = "Specified argument was out of the range of valid values. (Parameter 'index')";
  // With three sheets the valid indexes are 0 to 2. The last row breaks both rules at once and
  // pins the order: a disposed workbook is reported before a bad index.
  const Case cases[] = {
      {"first", false, 0, ""},
      {"last", false, 2, ""},
      {"-1", false, -1, out_of_range},
      {"count", false, 3, out_of_range},
      {"disposed first", true, -1, "Cannot access a disposed object. Object name: 'XlsxWorkbook'."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got;
    try {
      Probe::CheckGetSheet(c.disposed, "XlsxWorkbook", c.index, 3);
    } catch (const ArgumentOutOfRangeError& e) {
      got = e.Message();
      EXPECT_EQ(e.ParamName(), "index");
    } catch (const ObjectDisposedError& e) {
      got = e.Message();
    }
    EXPECT_EQ(got, c.message);
  }
  // Pins the numeric values, so that reordering or inserting enumerators fails here.
  EXPECT_EQ(static_cast<int>(ExcelFileFormat::kCsv), 5);
  EXPECT_EQ(static_cast<int>(ExcelSheetVisibility::kVeryHidden), 2);
  EXPECT_EQ(static_cast<int>(ExcelColumnType::kTimestampColumn), 6);
}

}  // namespace
}  // namespace tabulo
