// The cell exports borrow their writer through the thread's lease, as the
// row exports borrow their cursor: a writer closed on another thread, a
// writer used from inside a caller's callback while a row cursor's lease is
// held, and a thread switching between a cursor and a writer every row.
#include <gtest/gtest.h>

#include <algorithm>
#include <barrier>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/io/stream.h"
#include "native/handle_registry.h"
#include "native/writer/native_writer_handle.h"
#include "native/writer/write_options.h"
#include "tabulo/tabulo.h"

namespace tabulo::native {
namespace {

std::string LastError() {
  int32_t len = 0;
  const char* p = tb_last_error_ptr(&len);
  return p == nullptr ? std::string() : std::string(p, static_cast<size_t>(len));
}

int32_t Write(uint64_t id, const std::string& s) {
  return tb_write_string(id, s.data(), static_cast<int32_t>(s.size()));
}

std::string Bytes(uint64_t id) {
  tb_buffer out{};
  EXPECT_EQ(tb_write_handle_bytes(id, &out), TB_OK) << LastError();
  std::string text(reinterpret_cast<const char*>(out.data), static_cast<size_t>(out.length));
  tb_free_buffer(&out);
  return text;
}

// Closed on the main thread while a writing thread still has the handle in
// its lease: the writer's next call is -3, and the close let go of the
// workbook writer and its memory at once, though the writing thread still
// holds the handle's shell.
TEST(WriterHandleLeaseTest, ConcurrentCloseLeavesTheWriterUnknownAndReleasesTheOutput) {
  auto memory = std::make_shared<MemoryStream>();
  std::weak_ptr<MemoryStream> watch = memory;
  const uint64_t id =
      HandleRegistry::Register(NativeWriterHandle::Create(memory, TB_FORMAT_CSV, NativeWriteOptions{}, memory));
  memory.reset();
  ASSERT_EQ(tb_start_sheet(id, "s", 1), TB_OK);
  std::barrier step(2);
  int32_t before = -100, after_close = -100, end_after_close = -100;
  std::thread writer([&] {
    before = tb_start_row(id) | Write(id, "a") | Write(id, "b") | tb_end_row(id) | tb_start_row(id) |
             Write(id, "c");
    step.arrive_and_wait();  // closed on the main thread now
    step.arrive_and_wait();
    after_close = Write(id, "d");
    end_after_close = tb_end_row(id);
  });
  step.arrive_and_wait();
  EXPECT_EQ(Bytes(id), "a,b\r\nc\r\n");  // finishing ends the open row
  EXPECT_EQ(tb_close_write_handle(id), TB_OK) << LastError();
  EXPECT_TRUE(watch.expired());
  step.arrive_and_wait();
  writer.join();
  EXPECT_EQ(before, TB_OK);
  EXPECT_EQ(after_close, TB_UNKNOWN_HANDLE);
  EXPECT_EQ(end_after_close, TB_UNKNOWN_HANDLE);
}

// A CSV stream is read while rows are read, so its read callback runs with
// the row cursor's lease held. Writer calls from there take their own
// reference; a close from there makes the writer unknown on return, and the
// cursor goes on reading.
struct CallbackState {
  std::string csv;
  size_t at = 0;
  uint64_t writer = 0;
  int reads = 0;
  int32_t status = TB_OK;
  std::string bytes;
};

int64_t ReadAndWrite(void* user, uint8_t* buf, int64_t count) {
  auto& s = *static_cast<CallbackState*>(user);
  ++s.reads;
  if (s.writer != 0) {
    s.status |= tb_start_row(s.writer) | Write(s.writer, "read " + std::to_string(s.reads)) |
                tb_write_int64(s.writer, count > 0) | tb_end_row(s.writer);
    if (s.reads == 2) {
      s.status |= tb_end_sheet(s.writer);
      s.bytes = Bytes(s.writer);
      s.status |= tb_close_write_handle(s.writer);
      s.writer = 0;
    }
  }
  const int64_t n = std::min<int64_t>({count, 4, static_cast<int64_t>(s.csv.size() - s.at)});
  std::copy_n(s.csv.data() + s.at, n, buf);
  s.at += static_cast<size_t>(n);
  return n;
}

TEST(WriterHandleLeaseTest, WritesFromACallbackUnderARowLease) {
  CallbackState state;
  for (int r = 0; r < 200; ++r) state.csv += "x" + std::to_string(r) + ",y\n";
  uint64_t writer = 0;
  ASSERT_EQ(tb_open_write_handle_to_memory(TB_FORMAT_CSV, nullptr, &writer), TB_OK);
  ASSERT_EQ(tb_start_sheet(writer, "s", 1), TB_OK);
  state.writer = writer;
  tb_stream stream{static_cast<int32_t>(sizeof(tb_stream)), 0, &state, &ReadAndWrite, nullptr};
  uint64_t wb = 0;
  ASSERT_EQ(tb_open_stream(&stream, TB_FORMAT_CSV, nullptr, &wb), TB_OK) << LastError();
  uint64_t cursor = 0;
  ASSERT_EQ(tb_rows_open(wb, 0, &cursor), TB_OK) << LastError();
  int rows = 0;
  for (NativeRow row{}; tb_rows_next_view(cursor, &row) == TB_OK; ++rows) {
    ASSERT_EQ(row.cell_count, 2);
    EXPECT_EQ(std::string(row.cells[0].text, static_cast<size_t>(row.cells[0].text_len)),
              "x" + std::to_string(rows));
  }
  EXPECT_EQ(rows, 200);
  EXPECT_GE(state.reads, 2);
  EXPECT_EQ(state.status, TB_OK) << LastError();
  EXPECT_EQ(state.bytes, "read 1,1\r\nread 2,1\r\n");
  EXPECT_EQ(Write(writer, "late"), TB_UNKNOWN_HANDLE);
  EXPECT_EQ(tb_close_write_handle(writer), TB_UNKNOWN_HANDLE);
  EXPECT_EQ(tb_rows_close(cursor), TB_OK);
  EXPECT_EQ(tb_close(wb), TB_OK);
}

// One thread copying rows from a cursor into a writer swaps its lease
// between the two handles every call or two; each call still finds its
// own handle, and handles of the wrong kind stay unknown.
TEST(WriterHandleLeaseTest, AlternatingCursorAndWriterKeepTheirOwnHandles) {
  std::string csv;
  for (int r = 0; r < 50; ++r) csv += std::to_string(r) + ",v" + std::to_string(r) + "\n";
  uint64_t wb = 0, cursor = 0, writer = 0;
  ASSERT_EQ(tb_open_memory(reinterpret_cast<const uint8_t*>(csv.data()), static_cast<int32_t>(csv.size()),
                           TB_FORMAT_CSV, nullptr, &wb),
            TB_OK);
  ASSERT_EQ(tb_rows_open(wb, 0, &cursor), TB_OK);
  ASSERT_EQ(tb_open_write_handle_to_memory(TB_FORMAT_CSV, nullptr, &writer), TB_OK);
  ASSERT_EQ(tb_start_sheet(writer, "s", 1), TB_OK);
  for (NativeRow row{}; tb_rows_next_view(cursor, &row) == TB_OK;) {
    ASSERT_EQ(tb_start_row(writer), TB_OK);
    for (int32_t c = row.cell_count - 1; c >= 0; --c) {
      ASSERT_EQ(tb_write_string(writer, row.cells[c].text, row.cells[c].text_len), TB_OK);
    }
    ASSERT_EQ(tb_end_row(cursor), TB_UNKNOWN_HANDLE);
    ASSERT_EQ(tb_end_row(writer), TB_OK);
    NativeRow wrong{};
    ASSERT_EQ(tb_rows_next_view(writer, &wrong), TB_UNKNOWN_HANDLE);
  }
  std::string expected;
  for (int r = 0; r < 50; ++r) expected += "v" + std::to_string(r) + "," + std::to_string(r) + "\r\n";
  EXPECT_EQ(Bytes(writer), expected);
  EXPECT_EQ(tb_close_write_handle(writer), TB_OK);
  EXPECT_EQ(tb_rows_close(cursor), TB_OK);
  EXPECT_EQ(tb_close(wb), TB_OK);
}

}  // namespace
}  // namespace tabulo::native
