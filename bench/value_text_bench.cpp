// The fast decimal parse against std::from_chars (libstdc++'s, itself an
// Eisel-Lemire implementation) on texts as spreadsheet cells hold them:
// 1 to 15 significant digits, integers, amounts with a few decimals and
// shortest forms of arbitrary values, some negative, a few with exponents.
#include <benchmark/benchmark.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "core/io/value_text.h"
#include "core/io/double_text.h"

namespace {

// All the texts lie end to end in one buffer, without separators or terminators; each span is an
// offset and a length. The parsers therefore have to stop at the given length, as the next number
// follows at once.
struct Texts {
  std::string bytes;
  std::vector<std::pair<uint32_t, uint32_t>> spans;
};

// Makes 20000 texts whose digit count is drawn from digits_from to digits_to, both included. The
// seed is fixed, so benchmarks run with the same range parse the same texts.
Texts CellNumbers(int digits_from, int digits_to) {
  Texts t;
  std::mt19937_64 rng(11);
  for (int i = 0; i < 20000; ++i) {
    int digits = digits_from + static_cast<int>(rng() % (digits_to - digits_from + 1));
    std::string s;
    if (rng() % 5 == 0) s += '-';
    // The first digit is 1 to 9, so the number has exactly the drawn count of digits. A uint64_t
    // holds any 19-digit number, which bounds digits_to.
    uint64_t m = 1 + rng() % 9;
    for (int k = 1; k < digits; ++k) m = m * 10 + rng() % 10;
    std::string d = std::to_string(m);
    switch (rng() % 4) {
      case 0:  // integer
        s += d;
        break;
      case 1:  // amount: two decimals
      case 2: {  // some decimals
        // Both cases share this block, and a fresh draw picks the decimals: two for one draw in
        // four or when there are fewer than three digits, otherwise from one up to all of them.
        // "12345" with two decimals becomes "123.45", and "7" with one becomes "0.7".
        size_t dec = (rng() % 4 == 1 || d.size() < 3) ? std::min<size_t>(2, d.size()) : 1 + rng() % d.size();
        if (dec >= d.size()) {
          s += "0." + std::string(dec - d.size(), '0') + d;
        } else {
          s += d.substr(0, d.size() - dec) + "." + d.substr(d.size() - dec);
        }
        break;
      }
      default: {  // shortest text of a value with that many digits
        char buf[40];
        // The power of ten runs from -20 to 9. With m = 123 and -20 the text is "1.23e-18".
        double v = static_cast<double>(m) * std::pow(10.0, static_cast<int>(rng() % 30) - 20);
        // General format with a precision switches to an exponent when the decimal exponent is
        // below -4 or not below the precision, so only some of these texts carry one. to_chars
        // writes no terminator, hence the append up to r.ptr.
        auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general, digits);
        s.append(buf, r.ptr);
        break;
      }
    }
    // The span is recorded before the append, while the buffer's size is still the offset of this
    // text.
    t.spans.emplace_back(static_cast<uint32_t>(t.bytes.size()), static_cast<uint32_t>(s.size()));
    t.bytes += s;
  }
  return t;
}

void BM_FromChars(benchmark::State& state) {
  Texts t = CellNumbers(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  for (auto _ : state) {
    double sum = 0;
    for (auto [off, len] : t.spans) {
      double v;
      std::from_chars(t.bytes.data() + off, t.bytes.data() + off + len, v);
      // Summing uses each result, so the compiler cannot drop the parses.
      sum += v;
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * t.spans.size()));
}

void BM_TryParseDecimal(benchmark::State& state) {
  Texts t = CellNumbers(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  int64_t declined = 0;
  for (auto _ : state) {
    double sum = 0;
    for (auto [off, len] : t.spans) {
      double v;
      if (!tabulo::NumberText::TryParseDecimal(
              reinterpret_cast<const uint8_t*>(t.bytes.data()) + off, len, tabulo::NumberText::kXlsxCap, v)) {
        // A declined text costs no second parse here and adds 0 to the sum, so the time has to be
        // read together with the declined counter. BM_TryParseDecimalVsFromChars includes the
        // fallback.
        ++declined;
        v = 0;
      }
      sum += v;
    }
    benchmark::DoNotOptimize(sum);
  }
  // The texts are the same in each pass, so this is the number declined in one pass, out of 20000.
  state.counters["declined"] = static_cast<double>(declined) / static_cast<double>(state.iterations());
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * t.spans.size()));
}

// Both parsers alternated in one iteration: the ratio is robust against a
// shared machine's drifting clock.
void BM_TryParseDecimalVsFromChars(benchmark::State& state) {
  Texts t = CellNumbers(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  using Clock = std::chrono::steady_clock;
  Clock::duration ours{}, peer{};
  for (auto _ : state) {
    auto t0 = Clock::now();
    double a = 0;
    for (auto [off, len] : t.spans) {
      double v;
      std::from_chars(t.bytes.data() + off, t.bytes.data() + off + len, v);
      a += v;
    }
    benchmark::DoNotOptimize(a);
    // One clock reading ends the from_chars pass and starts the other. The sum is consumed before
    // it, which keeps the work inside its own interval.
    auto t1 = Clock::now();
    double b = 0;
    for (auto [off, len] : t.spans) {
      double v;
      if (!tabulo::NumberText::TryParseDecimal(
              reinterpret_cast<const uint8_t*>(t.bytes.data()) + off, len, tabulo::NumberText::kXlsxCap, v)) {
        std::from_chars(t.bytes.data() + off, t.bytes.data() + off + len, v);  // the caller's fallback
      }
      b += v;
    }
    benchmark::DoNotOptimize(b);
    auto t2 = Clock::now();
    peer += t1 - t0;
    ours += t2 - t1;
  }
  // Above 1 means TryParseDecimal with its fallback is the faster: 30 ms against 20 ms gives 1.5.
  state.counters["ratio_vs_from_chars"] = static_cast<double>(peer.count()) / static_cast<double>(ours.count());
  // Each text is parsed twice per iteration, once by each side, so the item rate is a blend of the
  // two.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * t.spans.size() * 2));
}

// range(0): 1 = the public entry (27-byte texts take the word path),
// 0 = the byte-by-byte twin for every text.
void BM_IsoDateTime(benchmark::State& state) {
  const bool dispatch = state.range(0) != 0;
  std::vector<std::string> texts;
  std::mt19937 rng(3);
  // Writes exactly width digits from the right, padded with zeros: 7 at width 2 gives "07". It
  // touches neither the separators nor the terminator.
  auto put = [](char* p, uint32_t v, int width) {
    for (int k = width - 1; k >= 0; --k, v /= 10) p[k] = static_cast<char>('0' + v % 10);
  };
  for (int i = 0; i < 10000; ++i) {
    char buf[28] = "0000-00-00T00:00:00.0000000";
    put(buf, 1900 + rng() % 200, 4);
    put(buf + 5, 1 + rng() % 12, 2);
    // Days stop at 28, so the date exists in every month.
    put(buf + 8, 1 + rng() % 28, 2);
    put(buf + 11, rng() % 24, 2);
    put(buf + 14, rng() % 60, 2);
    put(buf + 17, rng() % 60, 2);
    put(buf + 20, rng() % 10000000, 7);
    // Odd texts keep the seven-digit fraction; even ones are cut after the seconds, at 19
    // characters.
    texts.emplace_back(buf, i % 2 ? 27 : 19);
  }
  for (auto _ : state) {
    int64_t sum = 0;
    for (const auto& s : texts) {
      int64_t ticks;
      const auto* p = reinterpret_cast<const uint8_t*>(s.data());
      if (dispatch) {
        tabulo::IsoDateTime::TryParse(p, s.size(), ticks);
      } else {
        tabulo::IsoDateTime::TryParseScalar(p, s.size(), ticks);
      }
      sum += ticks;
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * texts.size()));
}
BENCHMARK(BM_IsoDateTime)->Arg(1)->Arg(0);

// Number text of cell values against plain std::to_chars (shortest form,
// no layout rule): range(0) 0 = amounts with up to four decimals (the fast
// path), 1 = arbitrary doubles (digit generation plus layout), 2 = zeros and
// integers from 10^9 to 2^53 (identifiers, cents), 3 = a sheet's mix: small
// integers, prices, dates with and without a time, thirds, zeros, and
// large and small magnitudes.
std::vector<double> CellValues(int64_t set) {
  // The seed is fixed, so BM_ToChars and BM_TryFormatDouble format the same values for a given
  // set.
  std::vector<double> values;
  std::mt19937_64 rng(5);
  for (int i = 0; i < 20000; ++i) {
    if (set == 1) {
      values.push_back(static_cast<double>(static_cast<int64_t>(rng())) / static_cast<double>(1 + rng() % 1000000));
    } else if (set == 2) {
      // The random part is below 2^30 up to 2^52 as i % 23 goes from 0 to 22. The sum stays under
      // 2^53, so each integer is exact as a double.
      values.push_back(i % 8 == 0 ? 0.0
                                  : static_cast<double>(1000000000 + static_cast<int64_t>(
                                                                         rng() % (uint64_t{1} << (30 + i % 23)))));
    } else if (set == 3) {
      switch (i % 8) {
        case 0: values.push_back(static_cast<double>(rng() % 100000)); break;
        case 1: values.push_back(static_cast<double>(rng() % 100000) / 100.0); break;
        case 2: values.push_back(static_cast<double>(36526 + rng() % 20000)); break;
        // The time is a whole number of seconds as a fraction of a day: 43200 adds 0.5.
        case 3: values.push_back(static_cast<double>(36526 + rng() % 20000) + static_cast<double>(rng() % 86400) / 86400.0); break;
        case 4: values.push_back(-static_cast<double>(1 + rng() % 65000) / 3.0); break;
        case 5: values.push_back(0.0); break;
        case 6: values.push_back(static_cast<double>(1 + rng() % 1000) * 1e20); break;
        default: values.push_back(static_cast<double>(1 + rng() % 1000) * 1e-7); break;
      }
    } else {
      // The remainder is made signed before the subtraction, which would otherwise wrap for values
      // below 100000000. 12345678 divided by 10^2 gives 123456.78.
      values.push_back(static_cast<double>(static_cast<int64_t>(rng() % 200000000) - 100000000) /
                       std::pow(10.0, static_cast<double>(rng() % 5)));
    }
  }
  return values;
}

void BM_ToChars(benchmark::State& state) {
  auto values = CellValues(state.range(0));
  char buf[32];
  for (auto _ : state) {
    size_t total = 0;
    // The end pointer minus the start is the length of the text; the shortest form of a double is
    // at most 24 characters, so 32 bytes suffice.
    for (double v : values) total += static_cast<size_t>(std::to_chars(buf, buf + sizeof buf, v).ptr - buf);
    benchmark::DoNotOptimize(total);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * values.size()));
}

void BM_TryFormatDouble(benchmark::State& state) {
  auto values = CellValues(state.range(0));
  uint8_t buf[32];
  for (auto _ : state) {
    size_t total = 0;
    for (double v : values) {
      int32_t n = 0;
      // A value the formatter turns down adds nothing to the total, and no fallback is timed for
      // it.
      if (tabulo::DoubleText::TryFormatDouble(v, buf, n)) total += static_cast<size_t>(n);
    }
    benchmark::DoNotOptimize(total);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * values.size()));
}

}  // namespace

// DenseRange includes both ends, so all four sets of CellValues run, and the two formatters can be
// compared set by set.
BENCHMARK(BM_ToChars)->DenseRange(0, 3);
BENCHMARK(BM_TryFormatDouble)->DenseRange(0, 3);
// The arguments are the smallest and largest digit count. The three parser benchmarks use the same
// pairs, so their lines match up.
BENCHMARK(BM_FromChars)->Args({1, 15})->Args({1, 5})->Args({10, 15});
BENCHMARK(BM_TryParseDecimal)->Args({1, 15})->Args({1, 5})->Args({10, 15});
BENCHMARK(BM_TryParseDecimalVsFromChars)->Args({1, 15})->Args({1, 5})->Args({10, 15});

BENCHMARK_MAIN();
