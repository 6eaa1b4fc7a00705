/*
 * Pins how buffer growth, counts and sheet dimensions are held to their limits, down to the exact
 * failure text. Most checks run through a helper that turns a call into its failure message, so
 * passing and failing calls fit in one table. Growth is tested for its result, its 64-bit
 * arithmetic and the order of its two checks. The closing tests cover the cell-text failure, which
 * is of another exception type, the valid column range and the error-code texts.
 */
#include "core/io/limits.h"

#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <string>

#include "core/io/errors.h"
#include "core/reader/options.h"

namespace tabulo {
namespace {

// Runs the call at once and returns the limit failure's message, or a fixed text when nothing is
// thrown. Other exception types are not caught, so they fail the test instead of passing for a
// limit failure.
template <typename F>
std::string LimitMessage(F&& f) {
  try {
    f();
  } catch (const ExcelLimitExceededException& e) {
    return e.Message();
  }
  return "no failure";
}

TEST(ReaderLimitsTest, GrowSizeDoublesAndChecks) {
  // Doubling wins over the needed size: max(2 * 10, 11) = 20. The limit of 0 switches the byte
  // check off.
  EXPECT_EQ(ReaderLimits::GrowSize(0, "MaxCellBytes", 10, 11, 32), 20);
  // Doubling an empty buffer gives 0, so the needed size is taken.
  EXPECT_EQ(ReaderLimits::GrowSize(0, "MaxCellBytes", 0, 7, 1), 7);
  // The limit is in bytes and applies to the grown size: max(2 * 2, 3) = 4 elements of 32 bytes
  // make 128.
  EXPECT_EQ(LimitMessage([] { (void)ReaderLimits::GrowSize(100, "MaxCellBytes", 2, 3, 32); }),
            "MaxCellBytes limit exceeded: 128 exceeds 100.");
  // A needed size formed in 64 bits past the largest array never wraps.
  EXPECT_EQ(LimitMessage([] { (void)ReaderLimits::GrowSize(0, "MaxCellBytes", 10, int64_t{2147483647} + 10, 1); }),
            "ArrayMaxLength limit exceeded: 2147483657 exceeds 2147483591.");
}

TEST(ReaderLimitsTest, ChecksAndTexts) {
  EXPECT_NO_THROW(ReaderLimits::Check(11, 0, "X"));
  EXPECT_NO_THROW(ReaderLimits::Check(10, 10, "X"));
  EXPECT_EQ(LimitMessage([] { ReaderLimits::Check(11, 10, "X"); }), "X limit exceeded: 11 exceeds 10.");
  // The argument is a zero-based column index and the message gives a count, hence 16385 for index
  // 16384.
  EXPECT_EQ(LimitMessage([] { ExcelLimits::ThrowColumns(16384); }),
            "Columns limit exceeded: 16385 exceeds 16384.");
  // The cap follows from the second argument: 9 allows one string.
  EXPECT_EQ(LimitMessage([] { ReaderLimits::CheckSharedStringCount(2, 9); }),
            "MaxSharedStringBytes limit exceeded: 2 exceeds 1.");
  EXPECT_NO_THROW(ReaderLimits::CheckSharedStringCount(1, 9));
  EXPECT_EQ(ExcelErrors::Text(255), "#ERR");
  EXPECT_EQ(ExcelErrors::Text(0x2A), "#N/A");
}


// The new count is max(2 * current, needed). Its byte size is checked against the limit first,
// then the count itself against the largest array, 2147483591. A grown size that fails is not cut
// back to the needed one: 4097 would fit in 5000, but the doubled 8192 is refused. Products too
// large for 64 bits stop at INT64_MAX, as with 2^41 elements of 2^30 bytes.
TEST(ReaderLimitsTest, GrowSizeTable) {
  constexpr int64_t kMax = INT64_MAX;
  struct Case {
    const char* name;
    // In bytes; zero or less means no limit.
    int32_t limit;
    int64_t current, needed;
    int32_t element_size;
    int32_t expected;     // when message is empty
    std::string message;  // the failure, else empty
  };
  const Case cases[] = {
      {"doubles", 0, 10, 11, 32, 20, ""},
      {"needed beats doubling", 0, 10, 100, 1, 100, ""},
      {"empty grows straight to needed", 0, 0, 1, 1, 1, ""},
      {"negative limit is off", -5, 4096, 4097, 1, 8192, ""},
      {"byte size at the limit passes", 8192, 4096, 4097, 1, 8192, ""},
      {"byte size over the limit", 100, 2, 3, 32, 0, "MaxCellBytes limit exceeded: 128 exceeds 100."},
      {"cursor window past its limit", 5000, 4096, 4097, 1, 0,
       "MaxCellBytes limit exceeded: 8192 exceeds 5000."},
      {"largest array passes", 0, 1, 2147483591, 1, 2147483591, ""},
      {"one past the largest array", 0, 1, 2147483592, 1, 0,
       "ArrayMaxLength limit exceeded: 2147483592 exceeds 2147483591."},
      {"doubling past the largest array", 0, 1500000000, 1500000001, 1, 0,
       "ArrayMaxLength limit exceeded: 3000000000 exceeds 2147483591."},
      {"limit checked before the array cap", 1000, 1500000000, 1500000001, 1, 0,
       "MaxCellBytes limit exceeded: 3000000000 exceeds 1000."},
      {"records: byte size is 64-bit", 0, 1 << 30, (1 << 30) + 1, 32, 0,
       "ArrayMaxLength limit exceeded: 2147483648 exceeds 2147483591."},
      {"doubling saturates", 0, kMax, 1, 1, 0,
       "ArrayMaxLength limit exceeded: 9223372036854775807 exceeds 2147483591."},
      {"byte size saturates", 10, int64_t{1} << 40, 1, 1 << 30, 0,
       "MaxCellBytes limit exceeded: 9223372036854775807 exceeds 10."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.message.empty()) {
      int32_t n = ReaderLimits::GrowSize(c.limit, "MaxCellBytes", c.current, c.needed, c.element_size);
      EXPECT_EQ(n, c.expected);
      // The guarantee a growing buffer relies on, checked apart from the table's own number.
      EXPECT_GE(n, c.needed);
    } else {
      EXPECT_EQ(LimitMessage([&] {
                  (void)ReaderLimits::GrowSize(c.limit, "MaxCellBytes", c.current, c.needed, c.element_size);
                }),
                c.message);
    }
  }
  // Repeats a failing row to check the exception's fields, which the message comparison does not
  // reach.
  try {
    (void)ReaderLimits::GrowSize(100, "MaxCellBytes", 2, 3, 32);
    // Without this, a call that throws nothing would pass unnoticed.
    FAIL();
  } catch (const ExcelLimitExceededException& e) {
    EXPECT_EQ(e.LimitName(), "MaxCellBytes");
    EXPECT_EQ(e.Limit(), 100);
    EXPECT_EQ(e.Actual(), 128);
  }
}

TEST(ReaderLimitsTest, ChecksTable) {
  struct Case {
    const char* name;
    // Holds lambdas with and without captures in one table. Those that capture refer to the option
    // objects below, which must outlive the loop.
    std::function<void()> act;
    std::string message;  // empty: no failure
  };
  const TabuloOptions three_entries = TabuloOptions().WithMaxZipEntries(3);
  // Zero turns the entry check off. The shared-string count differs: there a cap of 0 is enforced
  // and lets only a count of 0 pass.
  const TabuloOptions no_entry_limit = TabuloOptions().WithMaxZipEntries(0);
  const TabuloOptions small_strings = TabuloOptions().WithMaxSharedStringBytes(100);
  // Index INT32_MAX must be reported as 2147483648, so the step from index to count needs 64 bits.
  // ThrowRows prints its argument unchanged, unlike ThrowColumns.
  const Case cases[] = {
      {"Check limit 0", [] { ReaderLimits::Check(1 << 30, 0, "X"); }, ""},
      {"Check negative limit", [] { ReaderLimits::Check(1 << 30, -1, "X"); }, ""},
      {"Check at limit", [] { ReaderLimits::Check(10, 10, "X"); }, ""},
      {"Check over limit", [] { ReaderLimits::Check(11, 10, "X"); }, "X limit exceeded: 11 exceeds 10."},
      {"columns 16384", [] { ExcelLimits::ThrowColumns(16384); }, "Columns limit exceeded: 16385 exceeds 16384."},
      {"columns -1", [] { ExcelLimits::ThrowColumns(-1); }, "Columns limit exceeded: 0 exceeds 16384."},
      {"columns INT32_MAX", [] { ExcelLimits::ThrowColumns(INT32_MAX); },
       "Columns limit exceeded: 2147483648 exceeds 16384."},
      {"rows", [] { ExcelLimits::ThrowRows(1048577); }, "Rows limit exceeded: 1048577 exceeds 1048576."},
      {"zip entries at limit", [&] { ReaderLimits::CheckZipEntries(3, three_entries); }, ""},
      {"zip entries over limit", [&] { ReaderLimits::CheckZipEntries(4, three_entries); },
       "MaxZipEntries limit exceeded: 4 exceeds 3."},
      {"zip entries off", [&] { ReaderLimits::CheckZipEntries(1 << 30, no_entry_limit); }, ""},
      {"shared-string bytes", [&] { ReaderLimits::CheckSharedStringBytes(small_strings, 101); },
       "MaxSharedStringBytes limit exceeded: 101 exceeds 100."},
      {"string count cap 1 allows 1", [] { ReaderLimits::CheckSharedStringCount(1, 9); }, ""},
      {"string count cap 1 fails 2", [] { ReaderLimits::CheckSharedStringCount(2, 9); },
       "MaxSharedStringBytes limit exceeded: 2 exceeds 1."},
      {"string count cap 0", [] { ReaderLimits::CheckSharedStringCount(1, 4); },
       "MaxSharedStringBytes limit exceeded: 1 exceeds 0."},
      {"string count zero with cap 0", [] { ReaderLimits::CheckSharedStringCount(0, 4); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty message stands for the helper's text for a call that did not throw.
    EXPECT_EQ(LimitMessage(c.act), c.message.empty() ? "no failure" : c.message);
  }
}

// Overlong text counts as a bad argument, so it carries a parameter name and LimitMessage would
// not catch it.
TEST(ExcelLimitsTest, CellTextTooLongIsAnArgumentFailure) {
  try {
    ExcelLimits::ThrowCellTextTooLong(40000, "value");
    FAIL();
  } catch (const ArgumentError& e) {
    EXPECT_EQ(e.Kind(), FailureKind::kArgument);
    EXPECT_EQ(e.ParamName(), "value");
    EXPECT_EQ(e.Message(), "Cell text exceeds Excel's 32767-character limit (40000 chars). (Parameter 'value')");
  }
  // Columns are zero-based, so the 16384 valid ones run from 0 to 16383.
  EXPECT_TRUE(ExcelLimits::IsValidColumn(0));
  EXPECT_TRUE(ExcelLimits::IsValidColumn(16383));
  EXPECT_FALSE(ExcelLimits::IsValidColumn(16384));
  EXPECT_FALSE(ExcelLimits::IsValidColumn(-1));
}

// Codes outside the known set share one fallback, including 43, just past 0x2A.
TEST(ExcelErrorsTest, Texts) {
  const std::pair<int, const char*> cases[] = {
      {0x00, "#NULL!"}, {0x07, "#DIV/0!"}, {0x0F, "#VALUE!"}, {0x17, "#REF!"}, {0x1D, "#NAME?"},
      {0x24, "#NUM!"},  {0x2A, "#N/A"},    {1, "#ERR"},       {43, "#ERR"},   {255, "#ERR"},
  };
  // The code stays an int in the table so that a failure prints a number; a uint8_t would print as
  // a character.
  for (auto [code, text] : cases) EXPECT_EQ(ExcelErrors::Text(static_cast<uint8_t>(code)), text) << code;
}

}  // namespace
}  // namespace tabulo
