#include "native/native_buffer_stream.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "core/io/errors.h"

namespace tabulo::native {
namespace {

std::span<const uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

std::string Taken(NativeBufferStream& s) {
  tb_buffer out{nullptr, 0};
  s.TakeInto(&out);
  std::string text(reinterpret_cast<const char*>(out.data), static_cast<size_t>(out.length));
  std::free(out.data);
  return text;
}

// Behaves as a file opened for writing and reading: overwrites in place,
// zeros in a gap left by a seek past the end, truncation and reads back.
TEST(NativeBufferStreamTest, WritesSeeksAndHandsOverWhatWasWritten) {
  NativeBufferStream s;
  s.Write(Bytes("hello world"));
  s.SetPosition(6);
  s.Write(Bytes("WORLD!"));
  EXPECT_EQ(s.Length(), 12);
  s.Seek(2, SeekOrigin::kEnd);
  s.Write(Bytes("x"));
  EXPECT_EQ(s.Length(), 15);
  s.SetPosition(0);
  std::vector<uint8_t> back(20);
  ASSERT_EQ(s.Read(back), 15u);
  EXPECT_EQ(std::string(back.begin(), back.begin() + 15), std::string("hello WORLD!\0\0x", 15));
  s.SetLength(5);
  EXPECT_EQ(s.Position(), 5);
  EXPECT_THROW(s.Seek(-6, SeekOrigin::kCurrent), IoError);
  // Growth well past the reservation keeps every byte.
  std::string big(3 << 20, 'a');
  for (size_t i = 0; i < big.size(); i += 4093) big[i] = static_cast<char>('A' + i % 26);
  for (size_t i = 0; i < big.size(); i += 1000) s.Write(Bytes(big.substr(i, 1000)));
  s.Dispose();
  EXPECT_THROW(s.Write(Bytes("late")), ObjectDisposedError);
  EXPECT_EQ(Taken(s), "hello" + big);
  // Taken once: nothing is left, and an empty stream leaves *out alone.
  tb_buffer out{nullptr, 0};
  s.TakeInto(&out);
  EXPECT_EQ(out.data, nullptr);
  EXPECT_EQ(out.length, 0);
  NativeBufferStream reserved(1 << 20);
  reserved.Write(Bytes("ab"));
  EXPECT_EQ(Taken(reserved), "ab");
}

}  // namespace
}  // namespace tabulo::native
