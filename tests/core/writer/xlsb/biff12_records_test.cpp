/*
 * Checks the BIFF12 building blocks at byte level: record framing, wide strings, the shared
 * strings part and RK numbers. Expected bytes are spelled out with the B, Rec and Cat builders,
 * and Written copies a buffer's written span so the two can be compared. The RK test has no
 * expected table and compares each accepted value with its own decoding instead.
 */
#include "core/writer/xlsb/biff12_records.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <random>

#include "core/io/biff_values.h"
#include "core/writer/shared_string_binary.h"
#include "tests/core/writer/xlsb/xlsb_test_support.h"

namespace tabulo {
namespace {

using namespace xlsb_test;

Bytes Written(const BiffBuffer& b) { return Bytes(b.WrittenSpan().begin(), b.WrittenSpan().end()); }

TEST(Biff12Records, FramingTable) {
  struct Case {
    uint32_t value;
    const char* type_hex;  // nullptr: not a type case
    const char* size_hex;
  };
  const Case cases[] = {
      {0, "00", "00"},           {127, "7F", "7F"},     {128, "80 01", "80 01"},
      {16383, "FF 7F", "FF 7F"}, {16384, nullptr, "80 80 01"}, {65546, nullptr, "8A 80 04"},
  };
  // Seven bits per byte, low group first: 65546 is 10 + 4 * 16384, so its groups 0A, 00, 04 become
  // 8A 80 04. Types stop at 16383, the largest value two bytes hold.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    if (c.type_hex != nullptr) {
      BiffBuffer t(16);
      Biff12Records::WriteRecordType(t, c.value);
      EXPECT_EQ(Written(t), B().hex(c.type_hex).b);
    }
    BiffBuffer s(16);
    Biff12Records::WriteRecordSize(s, c.value);
    EXPECT_EQ(Written(s), B().hex(c.size_hex).b);
    EXPECT_EQ(Biff12Records::SizeVarIntLength(c.value), static_cast<int32_t>(B().hex(c.size_hex).b.size()));
  }
  // In place: header, then exactly `size` payload bytes.
  BiffBuffer r(64);
  std::span<uint8_t> p = Biff12Records::BeginRecord(r, Biff12Records::kRowHdr, 25);
  ASSERT_EQ(p.size(), 25u);
  std::memset(p.data(), 0x11, p.size());
  // One type byte, one size byte (25 is 0x19) and 25 payload bytes.
  EXPECT_EQ(r.Length(), 27);
  EXPECT_EQ(r.Data()[0], 0x00);
  EXPECT_EQ(r.Data()[1], 0x19);
  BiffBuffer e(8);
  Biff12Records::WriteEmptyRecord(e, Biff12Records::kBeginCellXfs);
  EXPECT_EQ(Written(e), B().hex("E9 04 00").b);
}

TEST(Biff12Records, WideStrings) {
  BiffBuffer b(16);
  Biff12Records::WriteWideString(b, u"");
  EXPECT_EQ(Written(b), B().zeros(4).b);
  b.SetLength(0);
  // Code units are copied as they are, a lone surrogate too.
  Biff12Records::WriteWideString(b, std::u16string(u"a\xD800"));
  EXPECT_EQ(Written(b), B().hex("02000000 6100 00D8").b);
  b.SetLength(0);
  // The count is in UTF-16 units, so two UTF-8 bytes give a length of 1.
  Biff12Records::WriteWideStringUtf8(b, "\xC3\xA9");
  EXPECT_EQ(Written(b), B().hex("01000000 E900").b);
}

TEST(Biff12Records, SharedStringsPart) {
  SharedStringTable table;
  EXPECT_EQ(table.Add("a"), 0);
  EXPECT_EQ(table.Add("b"), 1);
  EXPECT_EQ(table.Add("a"), 0);
  EXPECT_EQ(table.Add("<&>"), 2);
  EXPECT_EQ(table.Add(""), 3);
  // 5 is every Add, 4 the distinct texts. An item takes 1 + 4 + 2 bytes per unit, so "a" has size
  // 7 and "<&>" 11.
  const Bytes expected = Cat({Rec("9F 01 08", B().u32(5).u32(4).b), Rec("13 07", B().u8(0).ws("a").b),
                              Rec("13 07", B().u8(0).ws("b").b), Rec("13 0B", B().u8(0).ws("<&>").b),
                              Rec("13 05", B().u8(0).u32(0).b), Rec("A0 01 00")});
  EXPECT_EQ(Written(SharedStringBinary::Write(table)), expected);
  EXPECT_EQ(Written(SharedStringBinary::WriteEmpty()), Cat({Rec("9F 01 08", B().zeros(8).b), Rec("A0 01 00")}));
  // 70 characters: size 145 takes two bytes.
  SharedStringTable long_table;
  long_table.Add(std::string(70, 'x'));
  const Bytes part = Written(SharedStringBinary::Write(long_table));
  EXPECT_EQ(Dump(part).at(1).payload.size(), 145u);
  // The first record takes 2 + 1 + 8 bytes, so the item starts at offset 11; 145 is 0x11 + 128,
  // hence 91 01.
  EXPECT_EQ(part[11], 0x13);
  EXPECT_EQ(part[12], 0x91);
  EXPECT_EQ(part[13], 0x01);
}

// Whatever the encoder accepts decodes to the very same bits.
TEST(Biff12Records, RkEncodingIsLossless) {
  std::mt19937_64 rng(20);
  std::uniform_int_distribution<int> pick(0, 3);
  int accepted = 0;
  for (int i = 0; i < 200000; ++i) {
    double x;
    switch (pick(rng)) {
      case 0: x = std::bit_cast<double>(rng()); break;
      case 1: x = static_cast<double>(static_cast<int32_t>(rng())) / 100.0; break;
      case 2: x = static_cast<double>(static_cast<int64_t>(rng() % 2000000000) - 1000000000); break;
      // Clearing the low 34 bits leaves the 30 that an RK stores unscaled.
      default: x = std::bit_cast<double>(rng() & ~uint64_t{0x3FFFFFFFF}); break;
    }
    if (!std::isfinite(x)) continue;
    int32_t rk = 0;
    if (RkNumber::TryEncode(x, rk)) {
      ++accepted;
      // Comparing bits tells -0.0 from 0.0, which == would not.
      ASSERT_EQ(std::bit_cast<uint64_t>(RkNumber::Decode(rk)), std::bit_cast<uint64_t>(x)) << x;
    }
  }
  // Without this an encoder that refuses everything would pass.
  EXPECT_GT(accepted, 50000);
}

}  // namespace
}  // namespace tabulo
