// Writer handles through the C interface only: every export, each state of
// the handle, the option checks in their order, the value bounds, and the
// finished workbooks read back through the reading exports.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tabulo/tabulo.h"
#include "tests/core/io/temp_path.h"

namespace {

using ::testing::HasSubstr;

// Copies the text by its reported length instead of reading to a NUL. A null pointer becomes an
// empty string, so a test that expects "" accepts both no message and an empty one.
std::string LastError() {
  int32_t len = 0;
  const char* p = tb_last_error_ptr(&len);
  return p == nullptr ? std::string() : std::string(p, static_cast<size_t>(len));
}

// Leaves a known message as the thread's last error.
void SetMarker() {
  // Format 0 is refused, and that refusal writes the known text. The ASSERTs in here only return
  // from this helper, so the calling test goes on after a failure.
  uint64_t id = 0;
  ASSERT_EQ(tb_open_write_handle_to_memory(0, nullptr, &id), TB_INVALID_ARGUMENT);
  ASSERT_THAT(LastError(), HasSubstr("got format 0."));
}

// Fetches the finished output and hands it back as an owned vector. The buffer starts as junk
// (address 1, length 7), so a TB_OK call that left its fields alone could not pass for an empty
// result.
std::vector<uint8_t> TakeBytes(uint64_t id) {
  tb_buffer buf{reinterpret_cast<uint8_t*>(1), 7};
  EXPECT_EQ(tb_write_handle_bytes(id, &buf), TB_OK) << LastError();
  std::vector<uint8_t> out;
  // Empty output arrives as null data with length 0, which leaves the vector empty.
  if (buf.data != nullptr) out.assign(buf.data, buf.data + buf.length);
  // The copy has to come first, as the bytes belong to the library's buffer until this call gives
  // them back.
  tb_free_buffer(&buf);
  return out;
}

using Rows = std::vector<std::vector<std::string>>;

// Every row of the first sheet, each cell as "kind:text".
Rows ReadBack(const std::vector<uint8_t>& bytes, int32_t format) {
  // Opens the bytes as a workbook, walks a row cursor over sheet 0 and closes both again. The
  // checks are EXPECTs because GoogleTest allows ASSERT only in functions that return void.
  uint64_t wb = 0;
  EXPECT_EQ(tb_open_memory(bytes.data(), static_cast<int32_t>(bytes.size()), format, nullptr, &wb),
            TB_OK)
      << LastError();
  uint64_t cursor = 0;
  EXPECT_EQ(tb_rows_open(wb, 0, &cursor), TB_OK) << LastError();
  Rows rows;
  // TB_END is the normal way out. An error code is reported and also ends the loop, since a cursor
  // that kept failing would otherwise never let it finish.
  for (;;) {
    NativeRow row{};
    const int32_t rc = tb_rows_next_view(cursor, &row);
    if (rc == TB_END) break;
    EXPECT_EQ(rc, TB_OK) << LastError();
    if (rc != TB_OK) break;
    std::vector<std::string> cells;
    for (int32_t i = 0; i < row.cell_count; ++i) {
      // Each string is column, kind and text joined by colons: -42 written as the second cell
      // reads "1:2:-42". Keeping the column makes skipped empty cells show up as gaps instead of
      // shifting later values.
      const tb_cell_view& c = row.cells[i];
      cells.push_back(std::to_string(c.column) + ":" + std::to_string(c.kind) + ":" +
                      std::string(c.text, static_cast<size_t>(c.text_len)));
    }
    rows.push_back(cells);
  }
  EXPECT_EQ(tb_rows_close(cursor), TB_OK);
  EXPECT_EQ(tb_close(wb), TB_OK);
  return rows;
}

std::string Text(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Opens a handle that must succeed. After a failed open the caller goes on with whatever id came
// back, and an id of 0 makes its later calls answer TB_UNKNOWN_HANDLE.
uint64_t OpenMemory(int32_t format, const tb_write_options* options = nullptr) {
  uint64_t id = 0;
  EXPECT_EQ(tb_open_write_handle_to_memory(format, options, &id), TB_OK) << LastError();
  EXPECT_NE(id, 0u);
  return id;
}

// Passes the name as counted bytes and returns the raw code unchecked, so tests can use it for
// calls that must fail as well.
int32_t StartSheet(uint64_t id, const std::string& name) {
  return tb_start_sheet(id, name.data(), static_cast<int32_t>(name.size()));
}
int32_t WriteString(uint64_t id, const std::string& s) {
  return tb_write_string(id, s.data(), static_cast<int32_t>(s.size()));
}

// The prefix keeps these files apart from those of other tests that share the temp path helper.
std::string TempPath(const std::string& leaf) { return ::tabulo::testing::TempPath("whandles_" + leaf); }

// True for whatever kind of entry stat finds, directories included; a stat that fails for any
// reason counts as absent.
bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// A file that cannot be opened gives the same empty vector as an empty file. Where that difference
// matters, pair it with Exists.
std::vector<uint8_t> ReadFile(const std::string& path) {
  std::vector<uint8_t> out;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return out;
  // Must be an int: in a char, the byte 0xFF could compare equal to EOF and cut a binary workbook
  // short.
  int c;
  while ((c = std::fgetc(f)) != EOF) out.push_back(static_cast<uint8_t>(c));
  std::fclose(f);
  return out;
}

// The formats the looping tests run through. One added here enters all those loops, and unless it
// is TB_FORMAT_CSV it meets the expectations written for the Excel formats, such as typed cells
// and the 1900 epoch.
const std::vector<int32_t>& Formats() {
  static const std::vector<int32_t> formats = {TB_FORMAT_XLS, TB_FORMAT_XLSX, TB_FORMAT_XLSB,
                                               TB_FORMAT_CSV};
  return formats;
}

// Shared by the refused cell writes and by the successful steps after them, where it is still the
// thread's last error.
const char* const kCellFirst = "Cannot write a cell before starting a row.";

// One call and what must hold right after it. The handle is passed in rather than captured, so one
// table can run against a memory handle and a file handle.
struct Step {
  const char* what;
  std::function<int32_t(uint64_t)> call;
  int32_t rc;
  const char* message;  // the last error after the call (a stale one included)
};

// One walk through every state of a handle; the same table for every format.
std::vector<Step> StateTable() {
  // The order is part of the test, as each step starts from the state the one before it left.
  // Successful calls do not clear the last error, so a refusal's text is expected again until the
  // next refusal: "end_sheet in row" sets the message that eleven later steps still see. Adding a
  // failing step means updating the messages after it. The walk leaves two rows, the first with
  // five writes and the second with two, and an ended sheet.
  return {
      {"end_row in Ready", [](uint64_t h) { return tb_end_row(h); }, TB_ERROR,
       "Cannot end a row before starting one."},
      {"end_sheet in Ready", [](uint64_t h) { return tb_end_sheet(h); }, TB_ERROR,
       "Cannot end a sheet before starting one."},
      {"start_row in Ready", [](uint64_t h) { return tb_start_row(h); }, TB_ERROR,
       "Cannot start a row before starting a sheet."},
      {"cell in Ready", [](uint64_t h) { return tb_write_int64(h, 1); }, TB_ERROR, kCellFirst},
      {"start_sheet", [](uint64_t h) { return StartSheet(h, "Data"); }, TB_OK, kCellFirst},
      {"start_sheet twice", [](uint64_t h) { return StartSheet(h, "Other"); }, TB_ERROR,
       "A sheet is already open; call tb_end_sheet before starting another."},
      {"end_row in sheet", [](uint64_t h) { return tb_end_row(h); }, TB_ERROR,
       "Cannot end a row before starting one."},
      {"cell in sheet", [](uint64_t h) { return tb_write_null(h, 0); }, TB_ERROR, kCellFirst},
      {"start_row keeps the stale message", [](uint64_t h) { return tb_start_row(h); }, TB_OK,
       kCellFirst},
      {"start_row twice", [](uint64_t h) { return tb_start_row(h); }, TB_ERROR,
       "A row is already open; call tb_end_row before starting another."},
      {"end_sheet in row", [](uint64_t h) { return tb_end_sheet(h); }, TB_ERROR,
       "Cannot end a sheet with an open row; call tb_end_row first."},
      {"string", [](uint64_t h) { return WriteString(h, "a,b"); }, TB_OK,
       "Cannot end a sheet with an open row; call tb_end_row first."},
      {"int64", [](uint64_t h) { return tb_write_int64(h, -42); }, TB_OK,
       "Cannot end a sheet with an open row; call tb_end_row first."},
      {"float64", [](uint64_t h) { return tb_write_float64(h, 1.5); }, TB_OK,
       "Cannot end a sheet with an open row; call tb_end_row first."},
      {"bool 2", [](uint64_t h) { return tb_write_bool(h, 2); }, TB_OK,
       "Cannot end a sheet with an open row; call tb_end_row first."},
      {"null string", [](uint64_t h) { return tb_write_string(h, nullptr, -1); }, TB_OK,
       "Cannot end a sheet with an open row; call tb_end_row first."},
      {"end_row", [](uint64_t h) { return tb_end_row(h); }, TB_OK,
       "Cannot end a sheet with an open row; call tb_end_row first."},
      {"second row", [](uint64_t h) { return tb_start_row(h); }, TB_OK,
       "Cannot end a sheet with an open row; call tb_end_row first."},
      {"empty string", [](uint64_t h) { return tb_write_string(h, "", 0); }, TB_OK,
       "Cannot end a sheet with an open row; call tb_end_row first."},
      {"bool 0", [](uint64_t h) { return tb_write_bool(h, 0); }, TB_OK,
       "Cannot end a sheet with an open row; call tb_end_row first."},
      {"end_row", [](uint64_t h) { return tb_end_row(h); }, TB_OK,
       "Cannot end a sheet with an open row; call tb_end_row first."},
      {"end_sheet", [](uint64_t h) { return tb_end_sheet(h); }, TB_OK,
       "Cannot end a sheet with an open row; call tb_end_row first."},
      {"end_sheet twice", [](uint64_t h) { return tb_end_sheet(h); }, TB_ERROR,
       "Cannot end a sheet before starting one."},
  };
}

// Uses EXPECT so that one mismatch does not hide later ones, though a wrong state early on can
// make the following steps fail too. The message is read straight after the call, on the same
// thread, before another call can replace it.
void RunSteps(uint64_t id, const std::vector<Step>& steps, int32_t format) {
  for (const Step& step : steps) {
    EXPECT_EQ(step.call(id), step.rc) << step.what << " (format " << format << "): " << LastError();
    EXPECT_EQ(LastError(), step.message) << step.what << " (format " << format << ")";
  }
}

TEST(WriterHandles, StateTableToMemoryEveryFormat) {
  ASSERT_FALSE(Formats().empty());
  for (int32_t format : Formats()) {
    // Plants a message first; without it, the empty last error after the open would prove nothing.
    SetMarker();
    const uint64_t id = OpenMemory(format);
    EXPECT_EQ(LastError(), "") << "the open clears the last error once its checks passed";
    RunSteps(id, StateTable(), format);

    // Finished: the bytes, twice the same copy; no more rows or sheets.
    const std::vector<uint8_t> first = TakeBytes(id);
    // The walk ended on a refused tb_end_sheet, so an empty message here shows that a successful
    // fetch clears it.
    EXPECT_EQ(LastError(), "");
    // The first buffer has already been freed by now, so equal bytes also show that the handle
    // keeps its output after handing out a copy.
    const std::vector<uint8_t> second = TakeBytes(id);
    EXPECT_EQ(first, second);
    ASSERT_FALSE(first.empty());
    // After the finish the handle answers as in its first state, with no sheet open, so the row is
    // refused for want of a sheet.
    EXPECT_EQ(tb_start_row(id), TB_ERROR);
    EXPECT_EQ(LastError(), "Cannot start a row before starting a sheet.");
    EXPECT_EQ(StartSheet(id, "Late"), TB_ERROR) << "the ended workbook writer refuses a new sheet";

    // The refused row and sheet just above do not count as a failed finish, so the close still
    // succeeds and clears their message.
    EXPECT_EQ(tb_close_write_handle(id), TB_OK) << LastError();
    EXPECT_EQ(LastError(), "");
    EXPECT_EQ(tb_close_write_handle(id), TB_UNKNOWN_HANDLE);
    tb_buffer buf{};
    EXPECT_EQ(tb_write_handle_bytes(id, &buf), TB_UNKNOWN_HANDLE);
    EXPECT_EQ(buf.data, nullptr);

    const Rows rows = ReadBack(first, format);
    ASSERT_EQ(rows.size(), 2u) << format;
    if (format == TB_FORMAT_CSV) {
      // "a,b" is quoted because it holds the delimiter, bool 2 is written as true, and the null
      // string is an empty field, hence the trailing comma. In the second row the empty string is
      // the nothing before ",false".
      EXPECT_EQ(Text(first), "\"a,b\",-42,1.5,true,\r\n,false\r\n");
    } else {
      // Five cells were written but four come back: the null string in column 4 leaves no cell to
      // read. The kinds seen here are 1 for the string, 2 for both numbers and 4 for the bool, and
      // bool 2 reads back as 1.
      EXPECT_EQ(rows[0], (std::vector<std::string>{"0:1:a,b", "1:2:-42", "2:2:1.5", "3:4:1"}));
      ASSERT_FALSE(rows[1].empty());
      // Only the last cell is checked, which leaves open whether the empty string before it reads
      // back as a cell. Column 1 shows that it took up its place either way.
      EXPECT_EQ(rows[1].back(), "1:4:0");
    }
  }
}

TEST(WriterHandles, StateTableToFileEveryFormat) {
  for (int32_t format : Formats()) {
    // The format number in the name gives each pass its own file.
    const std::string path = TempPath("state_" + std::to_string(format));
    uint64_t id = 0;
    ASSERT_EQ(tb_open_write_handle(path.data(), static_cast<int32_t>(path.size()), format, nullptr, &id),
              TB_OK)
        << LastError();
    EXPECT_TRUE(Exists(path)) << "created at open";
    RunSteps(id, StateTable(), format);
    tb_buffer buf{};
    // A handle that writes to a file has no bytes to hand out. The call is refused with a message,
    // and the handle can still be closed normally.
    EXPECT_EQ(tb_write_handle_bytes(id, &buf), TB_INVALID_ARGUMENT);
    EXPECT_EQ(LastError(), "tb_write_handle_bytes needs a handle opened by tb_open_write_handle_to_memory.");
    EXPECT_EQ(buf.data, nullptr);
    EXPECT_EQ(tb_close_write_handle(id), TB_OK) << LastError();
    // Read only after the close, because the close is what finishes the workbook. The row count is
    // enough here, as the memory test compares the cells themselves.
    const std::vector<uint8_t> bytes = ReadFile(path);
    EXPECT_EQ(ReadBack(bytes, format).size(), 2u) << format;
    std::remove(path.c_str());
  }
}

TEST(WriterHandles, UnknownAndWrongKindIdsAreMinusThreeAndKeepTheMessage) {
  // A workbook id of the reading exports is not a writer.
  const std::string csv = "a,b\r\n";
  uint64_t wb = 0;
  ASSERT_EQ(tb_open_memory(reinterpret_cast<const uint8_t*>(csv.data()), static_cast<int32_t>(csv.size()),
                           TB_FORMAT_CSV, nullptr, &wb),
            TB_OK);
  // A handle that did exist and was closed, to show that its id stays dead.
  const uint64_t closed = OpenMemory(TB_FORMAT_CSV);
  ASSERT_EQ(tb_close_write_handle(closed), TB_OK);
  // Four ways for an id not to be a writer: zero, a closed writer, a live workbook, and a large
  // number that no open here returned. The marker is set anew for each, since the message must
  // survive that id's whole round of calls.
  for (uint64_t id : {uint64_t{0}, closed, wb, uint64_t{0xFFFFFFFFFFFFull}}) {
    SetMarker();
    const std::string marker = LastError();
    // A braced list is evaluated from left to right, so the calls run in the order written and the
    // close comes last. All of them run before the first check, so the message comparison below
    // covers the whole round.
    const std::vector<std::pair<const char*, int32_t>> results = {
        {"start_sheet", StartSheet(id, "S")},
        {"start_row", tb_start_row(id)},
        {"string", WriteString(id, "x")},
        {"int64", tb_write_int64(id, 1)},
        {"float64", tb_write_float64(id, 1)},
        {"bool", tb_write_bool(id, 1)},
        {"date", tb_write_date(id, 0)},
        {"time", tb_write_time(id, 0)},
        {"timestamp", tb_write_timestamp(id, 0)},
        {"null", tb_write_null(id, 0)},
        {"end_row", tb_end_row(id)},
        {"end_sheet", tb_end_sheet(id)},
        {"bytes", [&] { tb_buffer b{}; return tb_write_handle_bytes(id, &b); }()},
        {"close", tb_close_write_handle(id)},
    };
    for (const auto& [what, rc] : results) {
      EXPECT_EQ(rc, TB_UNKNOWN_HANDLE) << what << " id " << id;
    }
    EXPECT_EQ(LastError(), marker);
  }
  // Starts at -1 so that the expected 1 can only come from the call. It proves that
  // tb_close_write_handle on a workbook id did not close the workbook.
  int32_t count = -1;
  EXPECT_EQ(tb_sheet_count(wb, &count), TB_OK) << "the workbook survives a writer close of its id";
  EXPECT_EQ(count, 1);
  EXPECT_EQ(tb_close(wb), TB_OK);
}

TEST(WriterHandles, BareChecksLeaveTheEarlierMessage) {
  SetMarker();
  const std::string marker = LastError();
  const std::string path = TempPath("bare");
  // Null path and null result pointer together; the calls after it take the bad arguments one at a
  // time.
  EXPECT_EQ(tb_open_write_handle(nullptr, 3, TB_FORMAT_CSV, nullptr, nullptr), TB_INVALID_ARGUMENT);
  uint64_t id = 5;
  EXPECT_EQ(tb_open_write_handle(nullptr, 3, TB_FORMAT_CSV, nullptr, &id), TB_INVALID_ARGUMENT);
  EXPECT_EQ(tb_open_write_handle(path.data(), -1, TB_FORMAT_CSV, nullptr, &id), TB_INVALID_ARGUMENT);
  EXPECT_EQ(tb_open_write_handle(path.data(), 3, TB_FORMAT_CSV, nullptr, nullptr), TB_INVALID_ARGUMENT);
  EXPECT_EQ(tb_open_write_handle_to_memory(TB_FORMAT_CSV, nullptr, nullptr), TB_INVALID_ARGUMENT);
  const uint64_t h = OpenMemory(TB_FORMAT_CSV);
  // The successful open just above cleared the last error, so the marker is needed again. It has
  // the same text each time, which is why comparing with the earlier copy works.
  SetMarker();
  EXPECT_EQ(tb_write_handle_bytes(h, nullptr), TB_INVALID_ARGUMENT);
  EXPECT_EQ(LastError(), marker);
  EXPECT_FALSE(Exists(path));

  // Length checks with a message.
  EXPECT_EQ(tb_start_sheet(h, nullptr, 5), TB_INVALID_ARGUMENT);
  EXPECT_EQ(LastError(), "tb_start_sheet's name_len is out of range; got 5.");
  // The literal has only four bytes, so the length must be refused before the name is read. The
  // same holds for the long value below.
  EXPECT_EQ(tb_start_sheet(h, "abc", 131069), TB_INVALID_ARGUMENT);
  EXPECT_EQ(LastError(), "tb_start_sheet's name_len is out of range; got 131069.");
  // The two refused names left the handle without a sheet, so a proper one can still be started.
  ASSERT_EQ(StartSheet(h, "S"), TB_OK);
  ASSERT_EQ(tb_start_row(h), TB_OK);
  EXPECT_EQ(tb_write_string(h, "abc", -1), TB_INVALID_ARGUMENT);
  EXPECT_EQ(LastError(), "tb_write_string's value_len is out of range; got -1.");
  EXPECT_EQ(tb_write_string(h, "abc", 131069), TB_INVALID_ARGUMENT);
  EXPECT_EQ(LastError(), "tb_write_string's value_len is out of range; got 131069.");
  // A null pointer decides before the length does: it means an empty cell, and the -1 that was
  // refused with "abc" is ignored.
  EXPECT_EQ(tb_write_string(h, nullptr, -1), TB_OK);
  EXPECT_EQ(tb_close_write_handle(h), TB_OK);
}

// The finish runs once and its outcome sticks. An XLSX handle with no sheet cannot be finished, so
// fetching and closing must both report that same failure, while the close still removes the id.
TEST(WriterHandles, FailedFinishIsKeptForLaterBytesAndTheClose) {
  const std::string sentence = "An XLSX workbook must contain at least one sheet.";
  const uint64_t id = OpenMemory(TB_FORMAT_XLSX);
  tb_buffer buf{};
  EXPECT_EQ(tb_write_handle_bytes(id, &buf), TB_ERROR);
  EXPECT_EQ(LastError(), sentence);
  EXPECT_EQ(buf.data, nullptr);
  // Replaces the sentence in the last error, so finding it again below shows that the second fetch
  // set it anew and did not just leave it standing.
  SetMarker();
  EXPECT_EQ(tb_write_handle_bytes(id, &buf), TB_ERROR) << "no abandoned package handed out";
  EXPECT_EQ(LastError(), sentence);
  EXPECT_EQ(buf.data, nullptr);
  EXPECT_EQ(tb_close_write_handle(id), TB_ERROR);
  EXPECT_EQ(LastError(), sentence);
  EXPECT_EQ(tb_close_write_handle(id), TB_UNKNOWN_HANDLE) << "the id is gone all the same";

  // Closing without fetching fails the same way.
  const uint64_t other = OpenMemory(TB_FORMAT_XLSX);
  EXPECT_EQ(tb_close_write_handle(other), TB_ERROR);
  EXPECT_EQ(LastError(), sentence);
  EXPECT_EQ(tb_close_write_handle(other), TB_UNKNOWN_HANDLE);

  // A CSV handle without a sheet is an empty file.
  const uint64_t csv = OpenMemory(TB_FORMAT_CSV);
  // Junk values again, so null and 0 can only have been written by the call. There is nothing to
  // free afterwards, as the data is null.
  buf = tb_buffer{reinterpret_cast<uint8_t*>(1), 3};
  EXPECT_EQ(tb_write_handle_bytes(csv, &buf), TB_OK);
  EXPECT_EQ(buf.data, nullptr);
  EXPECT_EQ(buf.length, 0);
  EXPECT_EQ(tb_close_write_handle(csv), TB_OK);
}

TEST(WriterHandles, CloseFinishesAnOpenRowAndSheetAndUnfetchedBytesCloseWithZero) {
  for (int32_t format : Formats()) {
    // This handle is closed without its bytes being fetched, with the row and sheet still open.
    // The second handle below stops at the same point but fetches, so the row completed by the
    // finish can be read back.
    const uint64_t id = OpenMemory(format);
    ASSERT_EQ(StartSheet(id, "S"), TB_OK);
    ASSERT_EQ(tb_start_row(id), TB_OK);
    ASSERT_EQ(tb_write_int64(id, 3), TB_OK);
    EXPECT_EQ(tb_close_write_handle(id), TB_OK) << format << ": " << LastError();

    const uint64_t again = OpenMemory(format);
    ASSERT_EQ(StartSheet(again, "S"), TB_OK);
    ASSERT_EQ(tb_start_row(again), TB_OK);
    ASSERT_EQ(tb_write_int64(again, 3), TB_OK);
    const std::vector<uint8_t> bytes = TakeBytes(again);
    const Rows rows = ReadBack(bytes, format);
    ASSERT_EQ(rows.size(), 1u);
    // CSV carries no types, so 3 comes back as text (kind 1); the other formats return it as a
    // number (kind 2).
    EXPECT_EQ(rows[0], (std::vector<std::string>{format == TB_FORMAT_CSV ? "0:1:3" : "0:2:3"}));
    EXPECT_EQ(tb_close_write_handle(again), TB_OK);
  }
}

TEST(WriterHandles, EmptyCellPastTheColumnLimitIsPerFormat) {
  // XLS drops an empty cell past its last column; XLSB refuses it.
  struct Case {
    int32_t format;
    int32_t columns;
    int32_t rc;
  };
  // The column counts are the formats' widths, 256 for XLS and 16384 for XLSB, so the loop below
  // fills the row exactly and the next cell is the first one past the end.
  for (const Case& c : {Case{TB_FORMAT_XLS, 256, TB_OK}, Case{TB_FORMAT_XLSB, 16384, TB_ERROR}}) {
    const uint64_t id = OpenMemory(c.format);
    ASSERT_EQ(StartSheet(id, "S"), TB_OK);
    ASSERT_EQ(tb_start_row(id), TB_OK);
    for (int32_t i = 0; i < c.columns; ++i) ASSERT_EQ(tb_write_null(id, 1), TB_OK) << i;
    // A null string with length 0 is an empty cell, so this tries the limit without a value, and
    // the next line tries it with one.
    EXPECT_EQ(tb_write_string(id, nullptr, 0), c.rc) << c.format << ": " << LastError();
    EXPECT_EQ(tb_write_int64(id, 1), TB_ERROR) << c.format << ": a value past the limit always fails";
    (void)tb_close_write_handle(id);
  }
}

TEST(WriterHandles, SecondCsvSheetIsRefused) {
  const uint64_t id = OpenMemory(TB_FORMAT_CSV);
  ASSERT_EQ(StartSheet(id, "A"), TB_OK);
  ASSERT_EQ(tb_end_sheet(id), TB_OK);
  // With the first sheet ended, the handle's own state would allow a new one; the refusal is the
  // CSV format's. It does not spoil the finish, so the close returns TB_OK.
  EXPECT_EQ(StartSheet(id, "B"), TB_ERROR);
  EXPECT_EQ(LastError(), "A CSV file holds a single sheet; only one AddSheet call is supported.");
  EXPECT_EQ(tb_close_write_handle(id), TB_OK);
}

// Writes one row of `cells` on a fresh handle and returns the output.
struct Written {
  // The codes and messages run parallel to the cells passed in. The message after a successful
  // cell may be a stale one from an earlier refusal, so look at it only where the code is an
  // error.
  std::vector<int32_t> rcs;
  std::vector<std::string> messages;
  std::vector<uint8_t> bytes;
};
// Runs all the cells even when some are refused, then requires the row, the fetch and the close to
// succeed. Callers rely on this to show that a refused value leaves the handle usable.
Written WriteRow(int32_t format, const std::vector<std::function<int32_t(uint64_t)>>& cells,
                 const tb_write_options* options = nullptr) {
  Written w;
  const uint64_t id = OpenMemory(format, options);
  EXPECT_EQ(StartSheet(id, "S"), TB_OK);
  EXPECT_EQ(tb_start_row(id), TB_OK);
  for (const auto& cell : cells) {
    w.rcs.push_back(cell(id));
    // Taken before the next cell, whose own failure would replace it.
    w.messages.push_back(LastError());
  }
  EXPECT_EQ(tb_end_row(id), TB_OK);
  w.bytes = TakeBytes(id);
  EXPECT_EQ(tb_close_write_handle(id), TB_OK);
  return w;
}

TEST(WriterHandles, ConversionsAtTheirBounds) {
  struct Case {
    const char* what;
    std::function<int32_t(uint64_t)> call;
    int32_t rc;
    const char* csv;  // the field CSV writes (when rc is 0)
  };
  // Microseconds from 1970-01-01: the first date's day number gives -719162 * 86400000000 =
  // -62135596800000000. The upper bound is one microsecond before the day after the last date,
  // 2932897 * 86400000000 - 1.
  const int64_t kMinTs = -62135596800000000;
  const int64_t kMaxTs = 253402300799999999;
  // Dates are days from 1970-01-01, and times are microseconds within one day. CSV writes a time
  // as a fraction of a day: 86399999999 / 86400000000 gives 0.9999999999884259. Timestamps print
  // seven decimals, so the last microsecond ends in .9999990. INT64_MAX / 10 can still be
  // multiplied by ten without overflow and must be refused all the same, for its range.
  const std::vector<Case> cases = {
      {"first date", [](uint64_t h) { return tb_write_date(h, -719162); }, TB_OK, "0001-01-01"},
      {"last date", [](uint64_t h) { return tb_write_date(h, 2932896); }, TB_OK, "9999-12-31"},
      {"date before", [](uint64_t h) { return tb_write_date(h, -719163); }, TB_ERROR, nullptr},
      {"date after", [](uint64_t h) { return tb_write_date(h, 2932897); }, TB_ERROR, nullptr},
      {"date INT_MIN", [](uint64_t h) { return tb_write_date(h, INT32_MIN); }, TB_ERROR, nullptr},
      {"midnight", [](uint64_t h) { return tb_write_time(h, 0); }, TB_OK, "0"},
      {"last time", [](uint64_t h) { return tb_write_time(h, 86399999999); }, TB_OK,
       "0.9999999999884259"},
      {"time -1", [](uint64_t h) { return tb_write_time(h, -1); }, TB_ERROR, nullptr},
      {"time a day", [](uint64_t h) { return tb_write_time(h, 86400000000); }, TB_ERROR, nullptr},
      {"time overflow", [](uint64_t h) { return tb_write_time(h, INT64_MAX); }, TB_ERROR, nullptr},
      {"epoch", [](uint64_t h) { return tb_write_timestamp(h, 0); }, TB_OK, "1970-01-01T00:00:00.0000000Z"},
      {"first ts", [=](uint64_t h) { return tb_write_timestamp(h, kMinTs); }, TB_OK,
       "0001-01-01T00:00:00.0000000Z"},
      {"last ts", [=](uint64_t h) { return tb_write_timestamp(h, kMaxTs); }, TB_OK,
       "9999-12-31T23:59:59.9999990Z"},
      {"ts before", [=](uint64_t h) { return tb_write_timestamp(h, kMinTs - 1); }, TB_ERROR, nullptr},
      {"ts after", [=](uint64_t h) { return tb_write_timestamp(h, kMaxTs + 1); }, TB_ERROR, nullptr},
      {"ts INT64_MIN", [](uint64_t h) { return tb_write_timestamp(h, INT64_MIN); }, TB_ERROR, nullptr},
      {"ts near overflow", [](uint64_t h) { return tb_write_timestamp(h, INT64_MAX / 10); }, TB_ERROR,
       nullptr},
  };
  std::vector<std::function<int32_t(uint64_t)>> calls;
  // All cases share one row, so the accepted values also have to come out right with refused ones
  // between them.
  for (const Case& c : cases) calls.push_back(c.call);
  const Written w = WriteRow(TB_FORMAT_CSV, calls);
  std::string expected;
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(w.rcs[i], cases[i].rc) << cases[i].what << ": " << w.messages[i];
    if (cases[i].rc == TB_OK) {
      // A refused value adds no field and no comma, so only accepted ones are joined. Testing for
      // an empty string works as the separator rule because the first accepted field, 0001-01-01,
      // is not empty.
      if (!expected.empty()) expected += ",";
      expected += cases[i].csv;
    } else {
      EXPECT_FALSE(w.messages[i].empty()) << cases[i].what;
    }
  }
  EXPECT_EQ(Text(w.bytes), expected + "\r\n");

  // The workbook epoch of the 1900 date system.
  for (int32_t format : Formats()) {
    if (format == TB_FORMAT_CSV) continue;
    // 1900-01-01 is day -25567 and has serial 1 in this date system, so -25568 is serial 0, the
    // lowest accepted, and -25569 would be serial -1.
    const Written x = WriteRow(format, {[](uint64_t h) { return tb_write_date(h, -25568); },
                                        [](uint64_t h) { return tb_write_date(h, -25569); }});
    EXPECT_EQ(x.rcs[0], TB_OK) << format << ": " << x.messages[0];
    EXPECT_EQ(x.rcs[1], TB_ERROR) << format;
    EXPECT_EQ(x.messages[1], "Dates before the workbook epoch cannot be written to Excel. (Parameter 'oadate')")
        << format;
    const Rows rows = ReadBack(x.bytes, format);
    ASSERT_EQ(rows.size(), 1u);
    // One cell, not two: the refused date left nothing behind in the row.
    ASSERT_EQ(rows[0].size(), 1u);
    EXPECT_THAT(rows[0][0], HasSubstr("0:")) << "serial 0 is written";
  }
}

TEST(WriterHandles, NullOfEveryTypeIsTheSameEmptyCell) {
  for (int32_t format : Formats()) {
    std::vector<std::function<int32_t(uint64_t)>> calls;
    // The last two are not meaningful types; they are accepted like the rest, which shows that the
    // type argument is neither checked nor reflected in the output.
    for (int32_t type : {0, 1, 2, 3, 4, 5, 6, 99, -1}) {
      calls.push_back([type](uint64_t h) { return tb_write_null(h, type); });
    }
    // A value after the nine nulls makes their width visible. It must land in column 9, so each
    // null moved the position on by one.
    calls.push_back([](uint64_t h) { return tb_write_int64(h, 9); });
    const Written w = WriteRow(format, calls);
    for (size_t i = 0; i < w.rcs.size(); ++i) {
      EXPECT_EQ(w.rcs[i], TB_OK) << format << " " << i;
    }
    if (format == TB_FORMAT_CSV) {
      EXPECT_EQ(Text(w.bytes), ",,,,,,,,,9\r\n");
    } else {
      const Rows rows = ReadBack(w.bytes, format);
      ASSERT_EQ(rows.size(), 1u);
      EXPECT_EQ(rows[0].back(), "9:2:9") << format;
    }
  }
}

TEST(WriterHandles, DefaultAndFalseTriStatesGiveTheSameWorkbook) {
  for (int32_t format : Formats()) {
    // Zero initialisation leaves the tri-state fields at TB_OPT_DEFAULT. The size has to be filled
    // in by hand, as the open compares it with what the library expects.
    tb_write_options def{};
    def.struct_size = TB_WRITE_OPTIONS_SIZE;
    tb_write_options off = def;
    off.date1904 = TB_OPT_FALSE;
    off.use_shared_strings = TB_OPT_FALSE;
    tb_write_options on = def;
    // Both switches are turned on together, so a changed size below may come from either of them.
    on.use_shared_strings = TB_OPT_TRUE;
    on.date1904 = TB_OPT_TRUE;
    const std::vector<std::function<int32_t(uint64_t)>> cells = {
        [](uint64_t h) { return WriteString(h, "text"); },
        [](uint64_t h) { return tb_write_date(h, 0); }};
    const Written a = WriteRow(format, cells, &def);
    const Written b = WriteRow(format, cells, &off);
    const Written c = WriteRow(format, cells, &on);
    // Sameness is judged by the output's size and the cells read back, not byte by byte.
    EXPECT_EQ(a.bytes.size(), b.bytes.size()) << format;
    EXPECT_EQ(ReadBack(a.bytes, format), ReadBack(b.bytes, format)) << format;
    if (format == TB_FORMAT_XLSX || format == TB_FORMAT_XLSB) {
      EXPECT_NE(a.bytes.size(), c.bytes.size()) << format << ": shared strings and 1904 change the package";
    }
  }
}

TEST(WriterHandles, CsvDelimiterAndQuoteOptions) {
  tb_write_options o{};
  o.struct_size = TB_WRITE_OPTIONS_SIZE;
  o.csv_delimiter = ';';
  o.csv_quote = '\'';
  const Written w = WriteRow(TB_FORMAT_CSV, {[](uint64_t h) { return WriteString(h, "a;b"); },
                                             [](uint64_t h) { return WriteString(h, "c\"d"); }},
                             &o);
  // Only the first value holds the delimiter, so only it is quoted, and with the chosen character.
  // The double quote in the second is an ordinary character here and stays bare.
  EXPECT_EQ(Text(w.bytes), "'a;b';c\"d\r\n");

  // Equal bytes fail when the writer is built: the file is created, stays
  // empty, and no handle is made.
  o.csv_quote = ';';
  const std::string path = TempPath("same_bytes.csv");
  uint64_t id = 7;
  // The code is TB_ERROR, not TB_INVALID_ARGUMENT: each byte passes the option checks alone, and
  // the clash shows up only after the file has been created. Id starts at 7 so that the 0 below
  // must come from the call.
  EXPECT_EQ(tb_open_write_handle(path.data(), static_cast<int32_t>(path.size()), TB_FORMAT_CSV, &o, &id),
            TB_ERROR);
  EXPECT_EQ(LastError(), "Delimiter and Quote must be different bytes. (Parameter 'options')");
  EXPECT_EQ(id, 0u);
  EXPECT_TRUE(Exists(path));
  EXPECT_TRUE(ReadFile(path).empty());
  std::remove(path.c_str());
  EXPECT_EQ(tb_open_write_handle_to_memory(TB_FORMAT_CSV, &o, &id), TB_ERROR);
  EXPECT_EQ(id, 0u);
}

TEST(WriterHandles, OptionAndFormatChecksInOrder) {
  const std::string name32(32, 'n');
  // The limit of 31 counts UTF-16 units, not bytes or code points. This emoji is four bytes and
  // two units: 29 + 2 = 31 passes although the name has 33 bytes, and 30 + 2 = 32 fails.
  const std::string emoji31 = std::string(29, 'e') + "\xF0\x9F\x98\x80";  // 29 + 2 units
  const std::string emoji32 = std::string(30, 'e') + "\xF0\x9F\x98\x80";
  struct Case {
    // Applied to options that are otherwise all defaults, so a case spells out only what it
    // breaks.
    std::function<void(tb_write_options&)> edit;
    int32_t format;
    const char* message;  // nullptr: accepted
  };
  // The options hold just a pointer, so the name must outlive the edit. The static string is
  // shared by all the edits made here and lasts until the next one overwrites it, which is after
  // both opens of the current case.
  auto name = [](const std::string& s) {
    return [s](tb_write_options& o) {
      static thread_local std::string keep;
      keep = s;
      o.sheet_name = keep.data();
      o.sheet_name_len = static_cast<int32_t>(keep.size());
    };
  };
  // Cases with two faults pin the order, as only the first may be reported: struct_size comes
  // before the rest, then the delimiter, the quote, date1904, use_shared_strings and last the
  // format. A null sheet_name means none was given, so its length of -5 is ignored, whereas a
  // non-null empty name is refused.
  const std::vector<Case> cases = {
      {[](tb_write_options& o) { o.struct_size = 24; }, TB_FORMAT_CSV,
       "tb_write_options.struct_size is 24, but this library expects 32."},
      {[](tb_write_options& o) { o.struct_size = 48; o.csv_quote = -9; }, 0,
       "tb_write_options.struct_size is 48, but this library expects 32."},
      {[](tb_write_options& o) { o.sheet_name = "x"; o.sheet_name_len = -1; }, TB_FORMAT_CSV,
       "tb_write_options.sheet_name_len is out of range; got -1."},
      {[](tb_write_options& o) { o.sheet_name = "x"; o.sheet_name_len = 131069; }, TB_FORMAT_CSV,
       "tb_write_options.sheet_name_len is out of range; got 131069."},
      {[](tb_write_options& o) { o.sheet_name = nullptr; o.sheet_name_len = -5; }, TB_FORMAT_CSV, nullptr},
      {name(""), TB_FORMAT_CSV, "tb_write_options.sheet_name must be 1-31 characters; got 0."},
      {name(name32), TB_FORMAT_XLSX, "tb_write_options.sheet_name must be 1-31 characters; got 32."},
      {name(emoji32), TB_FORMAT_XLSX, "tb_write_options.sheet_name must be 1-31 characters; got 32."},
      {name(emoji31), TB_FORMAT_CSV, nullptr},
      {name("a/b"), TB_FORMAT_CSV,
       "tb_write_options.sheet_name must not contain any of : \\ / ? * [ ] ; got \"a/b\"."},
      {name("[x"), TB_FORMAT_CSV,
       "tb_write_options.sheet_name must not contain any of : \\ / ? * [ ] ; got \"[x\"."},
      {name("'x"), TB_FORMAT_CSV, nullptr},
      {[](tb_write_options& o) { o.csv_delimiter = 256; o.csv_quote = 300; }, TB_FORMAT_CSV,
       "tb_write_options.csv_delimiter must be 0 (default) or a byte value 1-255; got 256."},
      {[](tb_write_options& o) { o.csv_quote = -1; o.date1904 = 3; }, TB_FORMAT_CSV,
       "tb_write_options.csv_quote must be 0 (default) or a byte value 1-255; got -1."},
      {[](tb_write_options& o) { o.date1904 = 3; o.use_shared_strings = 3; }, TB_FORMAT_CSV,
       "tb_write_options.date1904 must be TB_OPT_DEFAULT/FALSE/TRUE (0/1/2); got 3."},
      {[](tb_write_options& o) { o.use_shared_strings = -1; }, 0,
       "tb_write_options.use_shared_strings must be TB_OPT_DEFAULT/FALSE/TRUE (0/1/2); got -1."},
      {[](tb_write_options&) {}, 0, "needs an explicit format (XLS/XLSX/XLSB/CSV); got format 0."},
      {[](tb_write_options&) {}, 5, "needs an explicit format (XLS/XLSX/XLSB/CSV); got format 5."},
      {[](tb_write_options&) {}, -1, "needs an explicit format (XLS/XLSX/XLSB/CSV); got format -1."},
  };
  // Shared by all cases. An accepted case therefore has to remove its file, or the next refused
  // one would find it and fail the check that nothing was created.
  const std::string path = TempPath("options");
  for (size_t i = 0; i < cases.size(); ++i) {
    tb_write_options o{};
    o.struct_size = TB_WRITE_OPTIONS_SIZE;
    cases[i].edit(o);
    // Not zero, so that a refused open is seen to reset it. The reset also tells the code below
    // whether there is a handle to close.
    uint64_t id = 99;
    const int32_t rc_mem = tb_open_write_handle_to_memory(cases[i].format, &o, &id);
    const std::string mem_message = LastError();
    if (id != 0) {
      EXPECT_EQ(tb_close_write_handle(id), TB_OK);
    }
    id = 99;
    const int32_t rc_file =
        tb_open_write_handle(path.data(), static_cast<int32_t>(path.size()), cases[i].format, &o, &id);
    const std::string file_message = LastError();
    if (cases[i].message == nullptr) {
      EXPECT_EQ(rc_mem, TB_OK) << i << ": " << mem_message;
      EXPECT_EQ(rc_file, TB_OK) << i << ": " << file_message;
      EXPECT_EQ(tb_close_write_handle(id), TB_OK);
      std::remove(path.c_str());
      continue;
    }
    EXPECT_EQ(rc_mem, TB_INVALID_ARGUMENT) << i;
    EXPECT_EQ(rc_file, TB_INVALID_ARGUMENT) << i;
    EXPECT_EQ(id, 0u) << i;
    EXPECT_FALSE(Exists(path)) << i << ": nothing is created on -4";
    const std::string expected = cases[i].message;
    // True when the text begins with "needs". Only the format message opens with the name of the
    // export that was called, so the two opens differ there and agree in the other cases.
    if (expected.rfind("needs", 0) == 0) {
      EXPECT_EQ(mem_message, "tb_open_write_handle_to_memory " + expected);
      EXPECT_EQ(file_message, "tb_open_write_handle " + expected);
    } else {
      EXPECT_EQ(mem_message, expected) << i;
      EXPECT_EQ(file_message, expected) << i;
    }
  }
  // The options come before the empty path, which comes before the format.
  tb_write_options bad{};
  // The next call is wrong in three ways: the struct size, the empty path and format 0. Dropping
  // the options in the call after it uncovers the path error, with the format still bad.
  bad.struct_size = 24;
  uint64_t id = 0;
  EXPECT_EQ(tb_open_write_handle("", 0, 0, &bad, &id), TB_INVALID_ARGUMENT);
  EXPECT_EQ(LastError(), "tb_write_options.struct_size is 24, but this library expects 32.");
  EXPECT_EQ(tb_open_write_handle("", 0, 0, nullptr, &id), TB_INVALID_ARGUMENT);
  EXPECT_EQ(LastError(), "tb_open_write_handle needs a non-empty path.");
}

TEST(WriterHandles, PathBytesGoToTheSystemUnchanged) {
  // Not UTF-8: created under exactly these bytes.
  const std::string odd = TempPath("caf\xE9.csv");
  uint64_t id = 0;
  ASSERT_EQ(tb_open_write_handle(odd.data(), static_cast<int32_t>(odd.size()), TB_FORMAT_CSV, nullptr, &id),
            TB_OK)
      << LastError();
  ASSERT_EQ(StartSheet(id, "S"), TB_OK);
  ASSERT_EQ(tb_start_row(id), TB_OK);
  ASSERT_EQ(WriteString(id, "v"), TB_OK);
  ASSERT_EQ(tb_close_write_handle(id), TB_OK);
  EXPECT_EQ(Text(ReadFile(odd)), "v\r\n");
  std::remove(odd.c_str());

  // A NUL inside the counted bytes: -5, and neither name is created.
  const std::string base = TempPath("nul");
  // The NUL is added as a counted string because a literal would end at it. A system call would
  // also stop there and create the shorter name, so that is the one checked below.
  const std::string with_nul = base + std::string(1, '\0') + "tail";
  EXPECT_EQ(tb_open_write_handle(with_nul.data(), static_cast<int32_t>(with_nul.size()), TB_FORMAT_CSV,
                                 nullptr, &id),
            TB_ERROR);
  EXPECT_EQ(id, 0u);
  EXPECT_EQ(LastError(), "The path passed to tb_open_write_handle contains a NUL byte; got a path of " +
                             std::to_string(with_nul.size()) + " bytes.");
  EXPECT_FALSE(Exists(base));

  // A directory that does not exist: -5 with the system's reason.
  const std::string missing = TempPath("no_such_dir/x.csv");
  EXPECT_EQ(tb_open_write_handle(missing.data(), static_cast<int32_t>(missing.size()), TB_FORMAT_CSV,
                                 nullptr, &id),
            TB_ERROR);
  // Matches only the system's part of the message, not the wording around it.
  EXPECT_THAT(LastError(), HasSubstr("No such file or directory"));

  // An existing file is truncated.
  const std::string existing = TempPath("existing.csv");
  FILE* f = std::fopen(existing.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fputs("old content that is longer", f);
  std::fclose(f);
  ASSERT_EQ(tb_open_write_handle(existing.data(), static_cast<int32_t>(existing.size()), TB_FORMAT_CSV,
                                 nullptr, &id),
            TB_OK);
  // A CSV handle closed without a sheet writes nothing, so an empty file afterwards means that the
  // open dropped the old content.
  ASSERT_EQ(tb_close_write_handle(id), TB_OK);
  EXPECT_TRUE(ReadFile(existing).empty());
  std::remove(existing.c_str());
}

TEST(WriterHandles, LargeFileOutputCrossesTheWriteBuffer) {
  for (int32_t format : Formats()) {
    const std::string path = TempPath("large_" + std::to_string(format));
    uint64_t id = 0;
    ASSERT_EQ(tb_open_write_handle(path.data(), static_cast<int32_t>(path.size()), format, nullptr, &id),
              TB_OK);
    ASSERT_EQ(StartSheet(id, "S"), TB_OK);
    // Each row carries its own number and text, so rows lost or repeated on the way to the file
    // would change the count or the last row checked below.
    for (int r = 0; r < 3000; ++r) {
      ASSERT_EQ(tb_start_row(id), TB_OK);
      ASSERT_EQ(tb_write_int64(id, r), TB_OK);
      ASSERT_EQ(WriteString(id, "row " + std::to_string(r)), TB_OK);
      ASSERT_EQ(tb_end_row(id), TB_OK);
    }
    // The last of the output may reach the file only here, so the close must succeed before the
    // file is read.
    ASSERT_EQ(tb_close_write_handle(id), TB_OK) << LastError();
    const Rows rows = ReadBack(ReadFile(path), format);
    ASSERT_EQ(rows.size(), 3000u) << format;
    EXPECT_THAT(rows[2999][1], HasSubstr("row 2999"));
    std::remove(path.c_str());
  }
}

}  // namespace
