// A writer handle belongs to the process that opened it. A host that forks
// (a pre-fork server, Python's multiprocessing) hands its children copies
// of the writer handles it had open, and a file handle's copy shares the
// parent's descriptor: whatever the child wrote or flushed through it would
// land in the parent's file. So in a forked child every writer export on an
// inherited handle fails with -5 and says why, writes nothing, and its
// close releases the child's copy without finishing anything. The parent's
// file comes out byte for byte as it would without the child.
//
// Every child runs under an alarm, so a hang fails the test instead of
// hanging the run.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "tabulo/tabulo.h"
#include "tests/core/parallel/forked_child.h"

// The children never start a thread, but clang's runtime otherwise refuses
// a child of a process that ever had one.
extern "C" __attribute__((visibility("default"))) const char* __tsan_default_options() {
  return "die_after_fork=0";
}

namespace {

using tabulo::testing::InForkedChild;

constexpr unsigned kChildSeconds = 5;
constexpr int32_t kParentRows = 3000;  // before the child
constexpr int32_t kLaterRows = 100;    // after it
constexpr int32_t kChildRows = 20000;  // what a child tries to write

enum ChildExit : int {
  kChildOk = 0,
  kChildWrote = 10,         // a write on the inherited handle succeeded
  kChildWrongStatus = 11,   // it failed, but not with -5
  kChildWrongMessage = 12,  // -5 without the message
  kChildCloseWrong = 13,    // the close did not return -5 with its message
  kChildIdNotGone = 14,     // the id still names a handle after the close
};

std::string LastError() {
  int32_t n = 0;
  const char* p = tb_last_error_ptr(&n);
  return p == nullptr ? std::string() : std::string(p, static_cast<size_t>(n));
}

std::string InheritedMessage(pid_t owner) {
  return "The writer handle belongs to process " + std::to_string(owner) +
         ", which opened it; a forked child (process " + std::to_string(getpid()) +
         ") cannot write on it. Open a new writer handle in the child.";
}

std::string InheritedCloseMessage(pid_t owner) {
  return "The writer handle belongs to process " + std::to_string(owner) +
         ", which opened it; a forked child (process " + std::to_string(getpid()) +
         ") cannot write on it, so closing it there released the child's copy and wrote nothing. "
         "Open a new writer handle in the child.";
}

struct Format {
  const char* name;
  int32_t code;
  bool zip;      // a ZIP package: its entries carry the time they were written
  bool streams;  // hands its output on while rows come (XLS keeps it all to the end)
};

constexpr Format kFormats[] = {
    {"csv", TB_FORMAT_CSV, false, true},
    {"xlsx", TB_FORMAT_XLSX, true, true},
    {"xlsb", TB_FORMAT_XLSB, true, true},
    {"xls", TB_FORMAT_XLS, false, false},
};

std::string TempPath(const std::string& leaf) {
  return (std::filesystem::path(::testing::TempDir()) /
          ("tabulo_forked_writer_" + std::to_string(getpid()) + "_" + leaf))
      .string();
}

std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

uint32_t Le(const std::vector<uint8_t>& b, size_t at, int bytes) {
  uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | b[at + static_cast<size_t>(i)];
  return v;
}

// Zeroes the DOS time and date of every entry of a ZIP package (central
// directory and local headers), so that two packages written a second apart
// compare equal. A package whose directory cannot be walked is left as it
// is and so compares unequal to a good one.
void ClearZipTimes(std::vector<uint8_t>& b) {
  if (b.size() < 22) return;
  const size_t eocd = b.size() - 22;  // the writer adds no archive comment
  if (Le(b, eocd, 4) != 0x06054b50) return;
  const uint32_t entries = Le(b, eocd + 10, 2);
  size_t at = Le(b, eocd + 16, 4);
  for (uint32_t i = 0; i < entries; ++i) {
    if (at + 46 > b.size() || Le(b, at, 4) != 0x02014b50) return;
    const size_t local = Le(b, at + 42, 4);
    if (local + 30 > b.size() || Le(b, local, 4) != 0x04034b50) return;
    std::memset(&b[at + 12], 0, 4);
    std::memset(&b[local + 10], 0, 4);
    at += 46 + Le(b, at + 28, 2) + Le(b, at + 30, 2) + Le(b, at + 32, 2);
  }
}

// Row r's text: "row r" and 48 hex digits that differ from row to row, so
// that the compressed packages grow nearly as fast as the CSV text and
// 3,000 rows reach the file before the workbook ends.
std::string RowText(int32_t r) {
  std::string text = "row " + std::to_string(r) + " ";
  uint64_t x = static_cast<uint64_t>(r) + 1;
  for (int i = 0; i < 3; ++i) {
    x *= 0x9E3779B97F4A7C15ull;
    x ^= x >> 29;
    for (int k = 0; k < 16; ++k) text += "0123456789abcdef"[(x >> (4 * k)) & 15];
  }
  return text;
}

// The parent's rows: row r holds RowText(r) and r.
int32_t WriteRow(uint64_t id, int32_t r) {
  const std::string text = RowText(r);
  int32_t s = tb_start_row(id);
  if (s == TB_OK) s = tb_write_string(id, text.data(), static_cast<int32_t>(text.size()));
  if (s == TB_OK) s = tb_write_int64(id, r);
  if (s == TB_OK) s = tb_end_row(id);
  return s;
}

// Where in the parent's writing the child is forked.
enum class ForkPoint {
  kBeforeFirstFlush,  // 5 rows: all still in the writer's buffers
  kAfterFlushes,      // all 3,000 rows: many buffers already in the output
  kMidRow,            // inside row 1,500, after its text and before its number
};

const char* Name(ForkPoint p) {
  switch (p) {
    case ForkPoint::kBeforeFirstFlush: return "before the first flush";
    case ForkPoint::kAfterFlushes: return "after several flushes";
    case ForkPoint::kMidRow: return "mid-row";
  }
  return "?";
}

// A child writing on the handle it inherited as a host would: finishing
// the row it inherited open, then row after row, stopping at the first
// refused call, which must be its first call and fail with -5 and the
// message. Then it closes the handle or only exits.
int ChildWrites(uint64_t id, bool mid_row, bool closes, pid_t owner) {
  int32_t status = TB_OK;
  if (mid_row) {
    status = tb_write_int64(id, -1);
    if (status == TB_OK) status = tb_end_row(id);
  }
  int32_t rows = 0;
  while (status == TB_OK && rows < kChildRows) status = WriteRow(id, 1000000 + rows++);
  if (status == TB_OK) {
    status = tb_end_sheet(id);
    if (status == TB_OK) return closes ? (tb_close_write_handle(id), kChildWrote) : kChildWrote;
  }
  if (rows > 1) return kChildWrote;
  if (status != TB_ERROR) return kChildWrongStatus;
  if (LastError() != InheritedMessage(owner)) return kChildWrongMessage;
  if (!closes) return kChildOk;
  if (tb_close_write_handle(id) != TB_ERROR || LastError() != InheritedCloseMessage(owner)) {
    return kChildCloseWrong;
  }
  if (tb_close_write_handle(id) != TB_UNKNOWN_HANDLE || tb_start_row(id) != TB_UNKNOWN_HANDLE) {
    return kChildIdNotGone;
  }
  return kChildOk;
}

struct WriteRun {
  Format format;
  bool to_file;
  ForkPoint point;
  bool child_closes;  // else the child only exits
};

// Writes the parent's workbook, forking a child at the run's point when
// `fork_child`; returns the finished bytes (the file's, or the memory
// handle's) and the child's exit code.
std::vector<uint8_t> WriteWorkbook(const WriteRun& run, const std::string& path, bool fork_child, int& child_code) {
  uint64_t id = 0;
  const int32_t opened = run.to_file ? tb_open_write_handle(path.data(), static_cast<int32_t>(path.size()),
                                                            run.format.code, nullptr, &id)
                                     : tb_open_write_handle_to_memory(run.format.code, nullptr, &id);
  EXPECT_EQ(opened, TB_OK) << LastError();
  EXPECT_EQ(tb_start_sheet(id, "Data", 4), TB_OK) << LastError();
  const int32_t fork_after = run.point == ForkPoint::kBeforeFirstFlush ? 5
                             : run.point == ForkPoint::kMidRow         ? kParentRows / 2
                                                                       : kParentRows;
  const pid_t owner = getpid();
  auto fork_here = [&](bool mid_row) {
    if (!fork_child) return;
    if (run.to_file && run.point == ForkPoint::kAfterFlushes && run.format.streams) {
      // The writer has handed on at least 64 KiB: many of the file's
      // 4096-byte writes are in it already.
      EXPECT_GE(std::filesystem::file_size(path), 65536u);
    }
    child_code = InForkedChild([&] { return ChildWrites(id, mid_row, run.child_closes, owner); }, kChildSeconds);
  };
  [&] {
    for (int32_t r = 1; r <= kParentRows + kLaterRows; ++r) {
      if (run.point == ForkPoint::kMidRow && r == fork_after + 1) {
        const std::string text = RowText(r);
        ASSERT_EQ(tb_start_row(id), TB_OK) << LastError();
        ASSERT_EQ(tb_write_string(id, text.data(), static_cast<int32_t>(text.size())), TB_OK) << LastError();
        fork_here(true);
        ASSERT_EQ(tb_write_int64(id, r), TB_OK) << LastError();
        ASSERT_EQ(tb_end_row(id), TB_OK) << LastError();
        continue;
      }
      ASSERT_EQ(WriteRow(id, r), TB_OK) << LastError();
      if (run.point != ForkPoint::kMidRow && r == fork_after) fork_here(false);
    }
  }();
  EXPECT_EQ(tb_end_sheet(id), TB_OK) << LastError();
  std::vector<uint8_t> bytes;
  if (!run.to_file) {
    tb_buffer out{};
    EXPECT_EQ(tb_write_handle_bytes(id, &out), TB_OK) << LastError();
    if (out.data != nullptr) bytes.assign(out.data, out.data + out.length);
    tb_free_buffer(&out);
  }
  EXPECT_EQ(tb_close_write_handle(id), TB_OK) << LastError();
  if (run.to_file) bytes = ReadFile(path);
  if (run.format.zip) ClearZipTimes(bytes);
  return bytes;
}

class ForkedWriterConcurrentTest : public ::testing::Test {
 protected:
  void SetUp() override {
#if defined(TABULO_TESTS_EMULATED)
    // qemu-user does not carry a threaded process across fork reliably (an
    // emulator limit, not ours); native runs cover these tests.
    GTEST_SKIP() << "fork of a threaded process is not emulated";
#endif
  }
};

// A forking host: a sheet of 3,000 rows, a child that writes 20,000 rows on
// the same handle and closes it or only exits, the parent waiting for it
// and then writing 100 more rows, ending the sheet and closing. All four
// formats, file and memory handles, the child forked before anything was
// flushed, after many flushes and inside an open row. A file handle is
// where a child's writes would reach the parent, so it meets every point
// with both endings; a memory handle's copy cannot reach the parent, and
// its children alternate between the endings.
TEST_F(ForkedWriterConcurrentTest, AChildsWritesNeverReachTheParentsWorkbook) {
  for (const Format& format : kFormats) {
    for (bool to_file : {true, false}) {
      const std::string path = TempPath(std::string("reference.") + format.name);
      int unused = 0;
      const std::vector<uint8_t> reference =
          WriteWorkbook(WriteRun{format, to_file, ForkPoint::kAfterFlushes, false}, path, false, unused);
      std::filesystem::remove(path);
      ASSERT_GT(reference.size(), 4096u * 4) << format.name;
      for (ForkPoint point : {ForkPoint::kBeforeFirstFlush, ForkPoint::kAfterFlushes, ForkPoint::kMidRow}) {
        for (bool child_closes : {true, false}) {
          if (!to_file && child_closes != (point != ForkPoint::kAfterFlushes)) continue;
          const WriteRun run{format, to_file, point, child_closes};
          SCOPED_TRACE(std::string(format.name) + (to_file ? " file" : " memory") + ", forked " + Name(point) +
                       (child_closes ? ", the child closes" : ", the child exits"));
          const std::string forked_path = TempPath(std::string("forked.") + format.name);
          int child = -1000;
          const std::vector<uint8_t> bytes = WriteWorkbook(run, forked_path, true, child);
          std::filesystem::remove(forked_path);
          EXPECT_EQ(child, kChildOk) << (child == tabulo::testing::kChildHung ? "the child hung" : "");
          EXPECT_EQ(bytes.size(), reference.size());
          EXPECT_TRUE(bytes == reference) << "the parent's workbook differs from one written without a child";
        }
      }
    }
  }
}

// Every writer export on an inherited handle, in the child, with the handle
// in a row (where each cell write, tb_end_row and a memory handle's bytes
// would otherwise succeed): -5 with the message, and the handle's state
// untouched, so each export meets the same refusal. The argument checks
// that need no handle still come first, and the close releases the id.
TEST_F(ForkedWriterConcurrentTest, EveryWriterExportRefusesAnInheritedHandle) {
  struct Export {
    const char* name;
    std::function<int32_t(uint64_t)> call;
  };
  const Export exports[] = {
      {"tb_start_sheet", [](uint64_t id) { return tb_start_sheet(id, "Other", 5); }},
      {"tb_start_row", [](uint64_t id) { return tb_start_row(id); }},
      {"tb_write_string", [](uint64_t id) { return tb_write_string(id, "abc", 3); }},
      {"tb_write_string NULL", [](uint64_t id) { return tb_write_string(id, nullptr, 0); }},
      {"tb_write_int64", [](uint64_t id) { return tb_write_int64(id, 7); }},
      {"tb_write_float64", [](uint64_t id) { return tb_write_float64(id, 0.5); }},
      {"tb_write_bool", [](uint64_t id) { return tb_write_bool(id, 1); }},
      {"tb_write_date", [](uint64_t id) { return tb_write_date(id, 20000); }},
      {"tb_write_time", [](uint64_t id) { return tb_write_time(id, 1000000); }},
      {"tb_write_timestamp", [](uint64_t id) { return tb_write_timestamp(id, 0); }},
      {"tb_write_null", [](uint64_t id) { return tb_write_null(id, TB_COLUMN_INT64); }},
      {"tb_end_row", [](uint64_t id) { return tb_end_row(id); }},
      {"tb_end_sheet", [](uint64_t id) { return tb_end_sheet(id); }},
      {"tb_write_handle_bytes",
       [](uint64_t id) {
         tb_buffer out{reinterpret_cast<uint8_t*>(1), 1};
         const int32_t s = tb_write_handle_bytes(id, &out);
         return out.data == nullptr && out.length == 0 ? s : 1000;
       }},
  };
  for (const Format& format : kFormats) {
    for (bool to_file : {true, false}) {
      SCOPED_TRACE(std::string(format.name) + (to_file ? " file" : " memory"));
      const std::string path = TempPath(std::string("exports.") + format.name);
      uint64_t id = 0;
      ASSERT_EQ(to_file ? tb_open_write_handle(path.data(), static_cast<int32_t>(path.size()), format.code,
                                               nullptr, &id)
                        : tb_open_write_handle_to_memory(format.code, nullptr, &id),
                TB_OK)
          << LastError();
      ASSERT_EQ(tb_start_sheet(id, "Data", 4), TB_OK);
      ASSERT_EQ(WriteRow(id, 1), TB_OK);
      ASSERT_EQ(tb_start_row(id), TB_OK);
      const pid_t owner = getpid();
      const int child = InForkedChild(
          [&] {
            int failed = 0;
            for (const Export& e : exports) {
              if (e.call(id) != TB_ERROR || LastError() != InheritedMessage(owner)) ++failed;
            }
            // Argument checks before the lookup answer as in any process.
            if (tb_start_sheet(id, nullptr, 5) != TB_INVALID_ARGUMENT) ++failed;
            if (tb_write_string(id, "x", -1) != TB_INVALID_ARGUMENT) ++failed;
            if (tb_write_handle_bytes(id, nullptr) != TB_INVALID_ARGUMENT) ++failed;
            if (tb_close_write_handle(id) != TB_ERROR || LastError() != InheritedCloseMessage(owner)) ++failed;
            for (const Export& e : exports) {
              if (e.call(id) != TB_UNKNOWN_HANDLE) ++failed;
            }
            if (tb_close_write_handle(id) != TB_UNKNOWN_HANDLE) ++failed;
            return failed;
          },
          kChildSeconds);
      EXPECT_EQ(child, 0) << "exports that did not refuse the inherited handle (negative: the child's signal)";
      // The parent's handle is as it was: the row goes on.
      EXPECT_EQ(tb_write_int64(id, 2), TB_OK) << LastError();
      EXPECT_EQ(tb_end_row(id), TB_OK) << LastError();
      EXPECT_EQ(tb_end_sheet(id), TB_OK) << LastError();
      EXPECT_EQ(tb_close_write_handle(id), TB_OK) << LastError();
      std::filesystem::remove(path);
    }
  }
}

// The rule is the handle's, not the process's: a child writes through a
// handle of its own as any process does, and what its inherited handle
// refuses does not stand in the way.
TEST_F(ForkedWriterConcurrentTest, AChildWritesThroughAHandleItOpenedItself) {
  uint64_t inherited = 0;
  ASSERT_EQ(tb_open_write_handle_to_memory(TB_FORMAT_CSV, nullptr, &inherited), TB_OK);
  ASSERT_EQ(tb_start_sheet(inherited, "Data", 4), TB_OK);
  const int child = InForkedChild(
      [&] {
        if (tb_start_row(inherited) != TB_ERROR) return 1;
        uint64_t own = 0;
        if (tb_open_write_handle_to_memory(TB_FORMAT_CSV, nullptr, &own) != TB_OK) return 2;
        if (tb_start_sheet(own, "Mine", 4) != TB_OK || WriteRow(own, 7) != TB_OK || tb_end_sheet(own) != TB_OK) {
          return 3;
        }
        tb_buffer out{};
        if (tb_write_handle_bytes(own, &out) != TB_OK) return 4;
        const std::string text(reinterpret_cast<const char*>(out.data), static_cast<size_t>(out.length));
        tb_free_buffer(&out);
        if (text != RowText(7) + ",7\r\n") return 5;
        if (tb_close_write_handle(own) != TB_OK) return 6;
        return 0;
      },
      kChildSeconds);
  EXPECT_EQ(child, 0);
  EXPECT_EQ(tb_close_write_handle(inherited), TB_OK) << LastError();
}

}  // namespace
