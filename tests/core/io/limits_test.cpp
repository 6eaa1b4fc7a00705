#include "core/io/limits.h"

#include <gtest/gtest.h>

#include "core/io/errors.h"

namespace tabulo {
namespace {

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
  EXPECT_EQ(ReaderLimits::GrowSize(0, "MaxCellBytes", 10, 11, 32), 20);
  EXPECT_EQ(ReaderLimits::GrowSize(0, "MaxCellBytes", 0, 7, 1), 7);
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
  EXPECT_EQ(LimitMessage([] { ExcelLimits::ThrowColumns(16384); }),
            "Columns limit exceeded: 16385 exceeds 16384.");
  EXPECT_EQ(LimitMessage([] { ReaderLimits::CheckSharedStringCount(2, 9); }),
            "MaxSharedStringBytes limit exceeded: 2 exceeds 1.");
  EXPECT_NO_THROW(ReaderLimits::CheckSharedStringCount(1, 9));
  EXPECT_EQ(ExcelErrors::Text(255), "#ERR");
  EXPECT_EQ(ExcelErrors::Text(0x2A), "#N/A");
}

}  // namespace
}  // namespace tabulo
