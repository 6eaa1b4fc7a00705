// A host callback that closes the very handle whose export is reading
// through it (a read_at or read that meets an error of its own and tidies
// up). The close returns as usual and the id is unknown at once, but what
// the running export still uses stays alive until it returns; the export
// then fails with a message naming the handle and itself. Handles whose
// export is not the one running (the workbook under a cursor's read, a
// writer) are closed at once and the read goes on. Each case also checks
// that everything was released in the end: the source's own close runs once
// the workbook and its cursors are closed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tabulo/tabulo.h"

namespace {

std::string LastError() {
  int32_t len = 0;
  const char* p = tb_last_error_ptr(&len);
  return p == nullptr ? std::string() : std::string(p, static_cast<size_t>(len));
}

constexpr int kRows = 3000;
constexpr int kNoise = 4;

// A sheet of kRows rows ("r<i>", i, "t<i*7>", kNoise pseudo-random
// numbers), written by our own writer (CSV built directly). The numbers keep
// a sheet part from compressing below the 64 KiB an inflater takes in at
// once, so that reads happen while rows are read.
const std::vector<uint8_t>& Workbook(int32_t format) {
  static std::map<int32_t, std::vector<uint8_t>> made;
  auto [it, fresh] = made.try_emplace(format);
  if (!fresh) return it->second;
  uint64_t state = 0x9E3779B97F4A7C15ull;
  const auto noise = [&] {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<double>(state >> 11) / 9007199254740992.0;
  };
  if (format == TB_FORMAT_CSV) {
    std::string csv;
    for (int r = 0; r < kRows; ++r) {
      csv += "r" + std::to_string(r) + "," + std::to_string(r) + ",t" + std::to_string(r * 7);
      for (int k = 0; k < kNoise; ++k) csv += "," + std::to_string(noise());
      csv += "\n";
    }
    it->second.assign(csv.begin(), csv.end());
    return it->second;
  }
  uint64_t w = 0;
  EXPECT_EQ(tb_open_write_handle_to_memory(format, nullptr, &w), TB_OK) << LastError();
  EXPECT_EQ(tb_start_sheet(w, "s", 1), TB_OK) << LastError();
  for (int r = 0; r < kRows; ++r) {
    const std::string a = "r" + std::to_string(r), c = "t" + std::to_string(r * 7);
    int32_t status = tb_start_row(w) | tb_write_string(w, a.data(), static_cast<int32_t>(a.size())) |
                     tb_write_int64(w, r) | tb_write_string(w, c.data(), static_cast<int32_t>(c.size()));
    for (int k = 0; k < kNoise; ++k) status |= tb_write_float64(w, noise());
    EXPECT_EQ(status | tb_end_row(w), TB_OK);
  }
  tb_buffer out{};
  EXPECT_EQ(tb_write_handle_bytes(w, &out), TB_OK) << LastError();
  it->second.assign(out.data, out.data + out.length);
  tb_free_buffer(&out);
  EXPECT_EQ(tb_close_write_handle(w), TB_OK);
  return it->second;
}

// The host behind a source or stream: short reads, and a hook run once, on
// the first read after it is armed.
struct Host {
  const std::vector<uint8_t>* bytes = nullptr;
  size_t at = 0;  // the stream's position
  bool armed = false;
  std::function<void()> hook;
  int hooks_run = 0;
  int closed = 0;  // the source's close callback ran

  void RunHook() {
    if (!armed) return;
    armed = false;
    ++hooks_run;
    hook();
  }
};

constexpr int64_t kReadBytes = 512;

int64_t HostReadAt(void* user, int64_t offset, uint8_t* buf, int64_t count) {
  auto& h = *static_cast<Host*>(user);
  h.RunHook();
  const int64_t n = std::min<int64_t>({count, kReadBytes, static_cast<int64_t>(h.bytes->size()) - offset});
  std::memcpy(buf, h.bytes->data() + offset, static_cast<size_t>(n));
  return n;
}

int64_t HostRead(void* user, uint8_t* buf, int64_t count) {
  auto& h = *static_cast<Host*>(user);
  h.RunHook();
  const int64_t n = std::min<int64_t>({count, kReadBytes, static_cast<int64_t>(h.bytes->size() - h.at)});
  std::memcpy(buf, h.bytes->data() + h.at, static_cast<size_t>(n));
  h.at += static_cast<size_t>(n);
  return n;
}

void HostClose(void* user) { ++static_cast<Host*>(user)->closed; }

enum class Road { kSource, kCachedSource, kStream };

const char* RoadName(Road road) {
  switch (road) {
    case Road::kSource: return "source, no cache";
    case Road::kCachedSource: return "source, 4 KiB cache";
    default: return "stream";
  }
}

// Opens `host` over `format` by `road`; the cache holds one 4 KiB block so
// that rows are read through misses.
uint64_t Open(Host& host, int32_t format, Road road) {
  host.bytes = &Workbook(format);
  tb_open_options options{};
  options.struct_size = static_cast<int32_t>(sizeof(tb_open_options));
  options.source_cache_block_bytes = road == Road::kSource ? -1 : 4096;
  options.source_cache_bytes = 4096;
  uint64_t wb = 0;
  if (road == Road::kStream) {
    tb_stream stream{static_cast<int32_t>(sizeof(tb_stream)), 0, &host, &HostRead, &HostClose};
    EXPECT_EQ(tb_open_stream(&stream, format, &options, &wb), TB_OK) << LastError();
  } else {
    tb_source source{static_cast<int32_t>(sizeof(tb_source)), 0, &host,
                     static_cast<int64_t>(host.bytes->size()), &HostReadAt, &HostClose};
    EXPECT_EQ(tb_open_source(&source, format, &options, &wb), TB_OK) << LastError();
  }
  return wb;
}

enum class RowRead { kNextView, kNext, kReadAllBlob, kReadAllDecoded };

const char* ExportName(RowRead read) {
  switch (read) {
    case RowRead::kNextView: return "tb_rows_next_view";
    case RowRead::kNext: return "tb_rows_next";
    case RowRead::kReadAllBlob: return "tb_rows_read_all_blob";
    default: return "tb_rows_read_all_decoded";
  }
}

// One call of the read; -2 of a size query counts as success.
int32_t ReadOnce(RowRead read, uint64_t cursor) {
  switch (read) {
    case RowRead::kNextView: {
      NativeRow row{};
      const int32_t status = tb_rows_next_view(cursor, &row);
      if (status != TB_OK) {
        EXPECT_EQ(row.cells, nullptr);
      }
      return status;
    }
    case RowRead::kNext: {
      uint8_t buf[256];
      int32_t len = -1;
      const int32_t status = tb_rows_next(cursor, buf, sizeof(buf), &len);
      if (status != TB_OK) {
        EXPECT_EQ(len, 0);
      }
      return status;
    }
    case RowRead::kReadAllBlob: {
      int32_t len = -1;
      const int32_t status = tb_rows_read_all_blob(cursor, nullptr, 0, &len);
      if (status == TB_BUFFER_TOO_SMALL) return TB_OK;
      EXPECT_EQ(len, 0);
      return status;
    }
    default: {
      tb_rows rows{};
      const int32_t status = tb_rows_read_all_decoded(cursor, &rows);
      if (status != TB_OK) {
        EXPECT_EQ(rows.rows, nullptr);
      }
      tb_free_rows(&rows);
      return status;
    }
  }
}

struct FormatCase {
  const char* name;
  int32_t format;
};
constexpr FormatCase kFormats[] = {
    {"CSV", TB_FORMAT_CSV}, {"XLSX", TB_FORMAT_XLSX}, {"XLSB", TB_FORMAT_XLSB}, {"XLS", TB_FORMAT_XLS}};

struct RoadCase {
  FormatCase format;
  Road road;
};

std::vector<RoadCase> Roads() {
  std::vector<RoadCase> roads;
  for (const FormatCase& f : kFormats) {
    roads.push_back({f, Road::kSource});
    roads.push_back({f, Road::kCachedSource});
  }
  // Other formats are read whole during the open of a stream.
  roads.push_back({kFormats[0], Road::kStream});
  return roads;
}

TEST(ReentrantCloseConcurrentTest, RowCursorClosedInsideItsOwnRead) {
  for (const RoadCase& c : Roads()) {
    for (RowRead read :
         {RowRead::kNextView, RowRead::kNext, RowRead::kReadAllBlob, RowRead::kReadAllDecoded}) {
      SCOPED_TRACE(std::string(c.format.name) + " over " + RoadName(c.road) + ", " + ExportName(read));
      Host host;
      const uint64_t wb = Open(host, c.format.format, c.road);
      ASSERT_NE(wb, 0u);
      uint64_t cursor = 0;
      ASSERT_EQ(tb_rows_open(wb, 0, &cursor), TB_OK) << LastError();
      if (read == RowRead::kNextView || read == RowRead::kNext) {
        ASSERT_EQ(ReadOnce(read, cursor), TB_OK) << LastError();
      }
      int32_t close_status = -100;
      host.hook = [&] { close_status = tb_rows_close(cursor); };
      host.armed = true;
      int32_t status = TB_OK;
      for (int calls = 0; status == TB_OK && calls <= kRows; ++calls) status = ReadOnce(read, cursor);
      ASSERT_EQ(host.hooks_run, 1) << "no read happened during the row reads";
      EXPECT_EQ(close_status, TB_OK);
      EXPECT_EQ(status, TB_ERROR);
      EXPECT_EQ(LastError(), std::string("The row cursor was closed during ") + ExportName(read) + ".");
      EXPECT_EQ(ReadOnce(read, cursor), TB_UNKNOWN_HANDLE);
      EXPECT_EQ(ReadOnce(RowRead::kNextView, cursor), TB_UNKNOWN_HANDLE);
      EXPECT_EQ(tb_rows_close(cursor), TB_UNKNOWN_HANDLE);
      EXPECT_EQ(host.closed, 0);  // the workbook still holds the source
      EXPECT_EQ(tb_close(wb), TB_OK);
      EXPECT_EQ(host.closed, 1);
    }
  }
}

// The cursor keeps its workbook's data: a tb_close from inside the cursor's
// read removes the workbook handle only, and every row is still read.
TEST(ReentrantCloseConcurrentTest, WorkbookClosedInsideACursorReadKeepsReading) {
  for (const RoadCase& c : Roads()) {
    SCOPED_TRACE(std::string(c.format.name) + " over " + RoadName(c.road));
    Host host;
    const uint64_t wb = Open(host, c.format.format, c.road);
    uint64_t cursor = 0;
    ASSERT_EQ(tb_rows_open(wb, 0, &cursor), TB_OK) << LastError();
    int32_t close_status = -100;
    host.hook = [&] { close_status = tb_close(wb); };
    host.armed = true;
    int rows = 0;
    NativeRow row{};
    int32_t status;
    while ((status = tb_rows_next_view(cursor, &row)) == TB_OK) {
      ASSERT_EQ(row.cell_count, 3 + kNoise);
      ASSERT_EQ(std::string(row.cells[0].text, static_cast<size_t>(row.cells[0].text_len)),
                "r" + std::to_string(rows));
      ++rows;
    }
    EXPECT_EQ(status, TB_END) << LastError();
    EXPECT_EQ(rows, kRows);
    EXPECT_EQ(host.hooks_run, 1);
    EXPECT_EQ(close_status, TB_OK);
    int32_t sheets = -1;
    EXPECT_EQ(tb_sheet_count(wb, &sheets), TB_UNKNOWN_HANDLE);
    EXPECT_EQ(host.closed, 0);
    EXPECT_EQ(tb_rows_close(cursor), TB_OK);
    EXPECT_EQ(host.closed, 1);
  }
}

tb_column_spec TextColumn(int32_t index) { return tb_column_spec{nullptr, nullptr, 0, index, TB_COLUMN_STRING, 1}; }

TEST(ReentrantCloseConcurrentTest, TypedReaderClosedInsideItsOwnRead) {
  for (const RoadCase& c : Roads()) {
    SCOPED_TRACE(std::string(c.format.name) + " over " + RoadName(c.road));
    Host host;
    const uint64_t wb = Open(host, c.format.format, c.road);
    const tb_column_spec specs[] = {TextColumn(0), TextColumn(2)};
    uint64_t reader = 0;
    ASSERT_EQ(tb_typed_reader_open(wb, 0, specs, 2, 0, 100, &reader), TB_OK) << LastError();
    tb_table table{};
    ASSERT_EQ(tb_typed_reader_next(reader, &table), TB_OK) << LastError();
    EXPECT_EQ(table.row_count, 100);
    tb_free_table(&table);
    host.hook = [&] { tb_typed_reader_close(reader); };
    host.armed = true;
    int32_t status = TB_OK;
    for (int calls = 0; status == TB_OK && calls <= kRows; ++calls) {
      status = tb_typed_reader_next(reader, &table);
      tb_free_table(&table);
    }
    ASSERT_EQ(host.hooks_run, 1);
    EXPECT_EQ(status, TB_ERROR);
    EXPECT_EQ(LastError(), "The typed reader was closed during tb_typed_reader_next.");
    EXPECT_EQ(table.columns, nullptr);
    EXPECT_EQ(tb_typed_reader_next(reader, &table), TB_UNKNOWN_HANDLE);
    tb_typed_reader_close(reader);  // ignored
    EXPECT_EQ(tb_close(wb), TB_OK);
    EXPECT_EQ(host.closed, 1);
  }
}

TEST(ReentrantCloseConcurrentTest, ArrowStreamReleasedInsideItsOwnGetNext) {
  for (const RoadCase& c : Roads()) {
    SCOPED_TRACE(std::string(c.format.name) + " over " + RoadName(c.road));
    Host host;
    const uint64_t wb = Open(host, c.format.format, c.road);
    const tb_column_spec specs[] = {TextColumn(0)};
    ArrowArrayStream stream{};
    ASSERT_EQ(tb_parse_arrow_stream(wb, 0, specs, 1, 0, 100, &stream), TB_OK) << LastError();
    ArrowArray batch{};
    ASSERT_EQ(stream.get_next(&stream, &batch), 0) << stream.get_last_error(&stream);
    ASSERT_NE(batch.release, nullptr);
    EXPECT_EQ(batch.length, 100);
    batch.release(&batch);
    ArrowArrayStream* released = &stream;
    host.hook = [&] { released->release(released); };
    host.armed = true;
    int status = 0;
    for (int calls = 0; status == 0 && calls <= kRows; ++calls) {
      status = stream.get_next(&stream, &batch);
      if (batch.release != nullptr) batch.release(&batch);
      if (status == 0 && batch.length == 0) break;  // the end: the release never came
    }
    ASSERT_EQ(host.hooks_run, 1);
    EXPECT_EQ(status, 5);
    EXPECT_EQ(batch.release, nullptr);
    EXPECT_EQ(stream.release, nullptr);
    const char* message = stream.get_last_error(&stream);
    EXPECT_STREQ(message, "The Arrow stream was released during get_next.");
    EXPECT_EQ(stream.get_next(&stream, &batch), 5);
    EXPECT_EQ(tb_close(wb), TB_OK);
    EXPECT_EQ(host.closed, 1);
  }
}

// A writer is no export's handle while a cursor reads: written to and
// closed from inside the cursor's read, the close takes effect at once and
// the cursor reads on.
TEST(ReentrantCloseConcurrentTest, WriterWrittenAndClosedInsideACursorRead) {
  for (const RoadCase& c : Roads()) {
    SCOPED_TRACE(std::string(c.format.name) + " over " + RoadName(c.road));
    Host host;
    const uint64_t wb = Open(host, c.format.format, c.road);
    uint64_t cursor = 0, writer = 0;
    ASSERT_EQ(tb_rows_open(wb, 0, &cursor), TB_OK) << LastError();
    ASSERT_EQ(tb_open_write_handle_to_memory(TB_FORMAT_XLSX, nullptr, &writer), TB_OK);
    ASSERT_EQ(tb_start_sheet(writer, "s", 1), TB_OK);
    int32_t writes = -100, close_status = -100;
    host.hook = [&] {
      writes = tb_start_row(writer) | tb_write_string(writer, "in read", 7) | tb_end_row(writer);
      close_status = tb_close_write_handle(writer);
    };
    host.armed = true;
    int rows = 0;
    NativeRow row{};
    int32_t status;
    while ((status = tb_rows_next_view(cursor, &row)) == TB_OK) ++rows;
    EXPECT_EQ(status, TB_END) << LastError();
    EXPECT_EQ(rows, kRows);
    EXPECT_EQ(host.hooks_run, 1);
    EXPECT_EQ(writes, TB_OK);
    EXPECT_EQ(close_status, TB_OK);
    EXPECT_EQ(tb_start_row(writer), TB_UNKNOWN_HANDLE);
    EXPECT_EQ(tb_close_write_handle(writer), TB_UNKNOWN_HANDLE);
    EXPECT_EQ(tb_rows_close(cursor), TB_OK);
    EXPECT_EQ(tb_close(wb), TB_OK);
    EXPECT_EQ(host.closed, 1);
  }
}

// A read of one cursor from inside another cursor's read takes its own
// reference (the thread's cached lease is busy); closing the inner cursor
// from inside its own read is still seen and deferred, and the outer read
// is unharmed.
TEST(ReentrantCloseConcurrentTest, CursorClosedInsideItsReadNestedInAnotherCursorsRead) {
  for (const FormatCase& f : kFormats) {
    SCOPED_TRACE(f.name);
    Host outer_host, inner_host;
    const uint64_t outer_wb = Open(outer_host, TB_FORMAT_CSV, Road::kSource);
    const uint64_t inner_wb = Open(inner_host, f.format, Road::kSource);
    uint64_t outer = 0, inner = 0;
    ASSERT_EQ(tb_rows_open(outer_wb, 0, &outer), TB_OK);
    ASSERT_EQ(tb_rows_open(inner_wb, 0, &inner), TB_OK);
    NativeRow row{};
    ASSERT_EQ(tb_rows_next_view(outer, &row), TB_OK);
    ASSERT_EQ(tb_rows_next_view(inner, &row), TB_OK);
    int32_t inner_status = TB_OK, close_status = -100;
    std::string inner_message;
    inner_host.hook = [&] { close_status = tb_rows_close(inner); };
    outer_host.hook = [&] {
      inner_host.armed = true;
      for (int calls = 0; inner_status == TB_OK && calls <= kRows; ++calls) {
        NativeRow inner_row{};
        inner_status = tb_rows_next_view(inner, &inner_row);
      }
      inner_message = LastError();
    };
    outer_host.armed = true;
    int rows = 1;
    int32_t status;
    while ((status = tb_rows_next_view(outer, &row)) == TB_OK) ++rows;
    EXPECT_EQ(status, TB_END) << LastError();
    EXPECT_EQ(rows, kRows);
    EXPECT_EQ(inner_host.hooks_run, 1);
    EXPECT_EQ(close_status, TB_OK);
    EXPECT_EQ(inner_status, TB_ERROR);
    EXPECT_EQ(inner_message, "The row cursor was closed during tb_rows_next_view.");
    EXPECT_EQ(tb_rows_next_view(inner, &row), TB_UNKNOWN_HANDLE);
    EXPECT_EQ(tb_rows_close(outer), TB_OK);
    EXPECT_EQ(tb_close(outer_wb), TB_OK);
    EXPECT_EQ(tb_close(inner_wb), TB_OK);
    EXPECT_EQ(outer_host.closed, 1);
    EXPECT_EQ(inner_host.closed, 1);
  }
}

// A read callback that reads the very cursor (or typed reader, or Arrow
// stream) whose read is calling it would enter the enumerator in the middle
// of its refill. That inner call is refused, and the outer one goes on.
TEST(ReentrantCloseConcurrentTest, HandleReadAgainInsideItsOwnReadIsRefused) {
  for (const RoadCase& c : Roads()) {
    SCOPED_TRACE(std::string(c.format.name) + " over " + RoadName(c.road));
    Host host;
    const uint64_t wb = Open(host, c.format.format, c.road);
    uint64_t cursor = 0;
    ASSERT_EQ(tb_rows_open(wb, 0, &cursor), TB_OK) << LastError();
    int32_t inner[3] = {-100, -100, -100};
    std::string inner_message;
    host.hook = [&] {
      NativeRow row{};
      inner[0] = tb_rows_next_view(cursor, &row);
      inner_message = LastError();
      uint8_t buf[64];
      int32_t len = 0;
      inner[1] = tb_rows_next(cursor, buf, sizeof(buf), &len);
      inner[2] = tb_rows_read_all_blob(cursor, nullptr, 0, &len);
    };
    host.armed = true;
    int rows = 0;
    NativeRow row{};
    int32_t status;
    bool in_order = true;
    while ((status = tb_rows_next_view(cursor, &row)) == TB_OK) {
      in_order = in_order && row.cell_count > 0 &&
                 std::string(row.cells[0].text, static_cast<size_t>(row.cells[0].text_len)) ==
                     "r" + std::to_string(rows);
      ++rows;
    }
    EXPECT_TRUE(in_order);
    EXPECT_EQ(status, TB_END) << LastError();
    EXPECT_EQ(rows, kRows);
    ASSERT_EQ(host.hooks_run, 1);
    for (int32_t s : inner) EXPECT_EQ(s, TB_ERROR);
    EXPECT_EQ(inner_message,
              "The row cursor is already in a call on this thread; a callback of that call cannot "
              "use it.");
    EXPECT_EQ(tb_rows_close(cursor), TB_OK);
    EXPECT_EQ(tb_close(wb), TB_OK);
    EXPECT_EQ(host.closed, 1);
  }
}

TEST(ReentrantCloseConcurrentTest, TypedReaderAndArrowStreamReadAgainInsideTheirOwnReadAreRefused) {
  for (const RoadCase& c : Roads()) {
    SCOPED_TRACE(std::string(c.format.name) + " over " + RoadName(c.road));
    Host host;
    const uint64_t wb = Open(host, c.format.format, c.road);
    const tb_column_spec specs[] = {TextColumn(0)};
    uint64_t reader = 0;
    ASSERT_EQ(tb_typed_reader_open(wb, 0, specs, 1, 0, 0, &reader), TB_OK) << LastError();
    ArrowArrayStream stream{};
    int32_t inner_typed = -100, inner_arrow = -100;
    std::string typed_message, arrow_message;
    bool reading_arrow = false;
    host.hook = [&] {
      if (!reading_arrow) {
        tb_table table{};
        inner_typed = tb_typed_reader_next(reader, &table);
        typed_message = LastError();
        EXPECT_EQ(table.columns, nullptr);
      } else {
        ArrowArray batch{};
        inner_arrow = stream.get_next(&stream, &batch);
        EXPECT_EQ(batch.release, nullptr);
        const char* m = stream.get_last_error(&stream);
        arrow_message = m != nullptr ? m : "";
      }
    };
    host.armed = true;
    tb_table table{};
    ASSERT_EQ(tb_typed_reader_next(reader, &table), TB_OK) << LastError();
    EXPECT_EQ(table.row_count, kRows);
    tb_free_table(&table);
    ASSERT_EQ(host.hooks_run, 1);
    tb_typed_reader_close(reader);
    // Opened only now: a CSV stream is enumerated once at a time.
    ASSERT_EQ(tb_parse_arrow_stream(wb, 0, specs, 1, 0, 0, &stream), TB_OK) << LastError();
    reading_arrow = true;
    host.armed = true;
    ArrowArray batch{};
    ASSERT_EQ(stream.get_next(&stream, &batch), 0) << stream.get_last_error(&stream);
    EXPECT_EQ(batch.length, kRows);
    batch.release(&batch);
    ASSERT_EQ(host.hooks_run, 2);
    EXPECT_EQ(inner_typed, TB_ERROR);
    EXPECT_EQ(typed_message,
              "The typed reader is already in a call on this thread; a callback of that call "
              "cannot use it.");
    EXPECT_EQ(inner_arrow, 5);
    EXPECT_EQ(arrow_message,
              "The Arrow stream is already in a get_next call on this thread; a callback of that "
              "call cannot use it.");
    stream.release(&stream);
    EXPECT_EQ(tb_close(wb), TB_OK);
    EXPECT_EQ(host.closed, 1);
  }
}

// The workbook closed from inside a read of an export that reads the
// workbook's rows itself: the export fails with the close's message and
// hands out nothing, and the workbook is released as the export returns.
using WorkbookExport = int32_t (*)(uint64_t wb);

const char* const kHeaderName = "r0";
const int32_t kHeaderNameLen = 2;
const tb_column_spec kNamedSpec{&kHeaderName, &kHeaderNameLen, 1, 0, TB_COLUMN_STRING, 1};

int32_t OpenCursor(uint64_t wb) {
  uint64_t cursor = 1;
  const int32_t status = tb_rows_open(wb, 0, &cursor);
  if (status == TB_OK) {
    EXPECT_EQ(tb_rows_close(cursor), TB_OK);
  } else {
    EXPECT_EQ(cursor, 0u);
  }
  return status;
}

int32_t OpenTypedReader(uint64_t wb) {
  uint64_t reader = 1;
  const int32_t status = tb_typed_reader_open(wb, 0, &kNamedSpec, 1, 1, 10, &reader);
  if (status == TB_OK) {
    tb_typed_reader_close(reader);
  } else {
    EXPECT_EQ(reader, 0u);
  }
  return status;
}

int32_t ParseTyped(uint64_t wb) {
  tb_table table{};
  const int32_t status = tb_parse_typed(wb, 0, &kNamedSpec, 1, 1, 1, &table);
  if (status != TB_OK) {
    EXPECT_EQ(table.columns, nullptr);
  }
  tb_free_table(&table);
  return status;
}

int32_t InferSchema(uint64_t wb) {
  tb_schema schema{};
  const int32_t status = tb_infer_schema(wb, 0, 1, 100, 0, &schema);
  if (status != TB_OK) {
    EXPECT_EQ(schema.columns, nullptr);
  }
  tb_free_schema(&schema);
  return status;
}

int32_t ParseArrow(uint64_t wb) {
  ArrowArray array{};
  ArrowSchema schema{};
  const int32_t status = tb_parse_arrow(wb, 0, &kNamedSpec, 1, 1, 1, &array, &schema);
  if (status != TB_OK) {
    EXPECT_EQ(array.release, nullptr);
  }
  if (array.release != nullptr) array.release(&array);
  if (schema.release != nullptr) schema.release(&schema);
  return status;
}

int32_t ParseArrowStream(uint64_t wb) {
  ArrowArrayStream stream{};
  const int32_t status = tb_parse_arrow_stream(wb, 0, &kNamedSpec, 1, 1, 10, &stream);
  if (status != TB_OK) {
    EXPECT_EQ(stream.release, nullptr);
  }
  if (stream.release != nullptr) stream.release(&stream);
  return status;
}

TEST(ReentrantCloseConcurrentTest, WorkbookClosedInsideAReadOfItsOwnExport) {
  struct ExportCase {
    const char* name;
    WorkbookExport run;
  };
  const ExportCase exports[] = {
      {"tb_rows_open", &OpenCursor},
      {"tb_typed_reader_open", &OpenTypedReader}, {"tb_parse_typed", &ParseTyped},
      {"tb_infer_schema", &InferSchema},          {"tb_parse_arrow", &ParseArrow},
      {"tb_parse_arrow_stream", &ParseArrowStream},
  };
  for (const FormatCase& f : kFormats) {
    for (const ExportCase& e : exports) {
      // A CSV cursor reads nothing until its first row.
      if (f.format == TB_FORMAT_CSV && e.run == &OpenCursor) continue;
      SCOPED_TRACE(std::string(f.name) + ", " + e.name);
      Host host;
      const uint64_t wb = Open(host, f.format, Road::kSource);
      int32_t close_status = -100;
      host.hook = [&] { close_status = tb_close(wb); };
      host.armed = true;
      const int32_t status = e.run(wb);
      ASSERT_EQ(host.hooks_run, 1) << "the export read nothing";
      EXPECT_EQ(close_status, TB_OK);
      EXPECT_EQ(status, TB_ERROR);
      EXPECT_EQ(LastError(), std::string("The workbook was closed during ") + e.name + ".");
      int32_t sheets = -1;
      EXPECT_EQ(tb_sheet_count(wb, &sheets), TB_UNKNOWN_HANDLE);
      EXPECT_EQ(tb_close(wb), TB_UNKNOWN_HANDLE);
      EXPECT_EQ(host.closed, 1);
    }
  }
}

// Workbook exports may nest: a read callback of one runs another on the same
// workbook, whose own read callback closes it. The inner export fails and
// returns, but the outer one still reads the workbook: it is disposed only
// when the outer export returns, which fails by name in turn.
TEST(ReentrantCloseConcurrentTest, WorkbookClosedInsideANestedExportOfItsOwn) {
  for (const FormatCase& f : kFormats) {
    SCOPED_TRACE(f.name);
    Host host;
    const uint64_t wb = Open(host, f.format, Road::kSource);
    int32_t inner_status = -100;
    std::string inner_message;
    int32_t close_status = -100;
    // One hook for both reads: the first runs the inner export, whose read
    // runs it again to close.
    host.hook = [&] {
      if (host.hooks_run == 2) {
        close_status = tb_close(wb);
        return;
      }
      host.armed = true;
      inner_status = InferSchema(wb);
      inner_message = LastError();
    };
    host.armed = true;
    const int32_t status = ParseTyped(wb);
    ASSERT_EQ(host.hooks_run, 2) << "the exports read nothing";
    EXPECT_EQ(close_status, TB_OK);
    EXPECT_EQ(inner_status, TB_ERROR);
    EXPECT_EQ(inner_message, "The workbook was closed during tb_infer_schema.");
    EXPECT_EQ(status, TB_ERROR);
    EXPECT_EQ(LastError(), "The workbook was closed during tb_parse_typed.");
    EXPECT_EQ(tb_close(wb), TB_UNKNOWN_HANDLE);
    EXPECT_EQ(host.closed, 1);
  }
}

}  // namespace
