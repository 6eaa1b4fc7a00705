// A writer handle belongs to the process that opened it. A host that forks
// (a pre-fork server, Python's multiprocessing) hands its children copies
// of the writer handles it had open, and a file handle's copy shares the
// parent's descriptor: whatever the child wrote or flushed through it would
// land in the parent's file. So in a forked child every writer export on an
// inherited handle fails with -5 and says why, writes nothing, and its
// close leaves the child's copy behind without finishing anything. The parent's
// file comes out byte for byte as it would without the child.
//
// Every child runs under an alarm, so a hang fails the test instead of
// hanging the run.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "tabulo/tabulo.h"
#include "tests/core/io/temp_path.h"
#include "tests/core/parallel/forked_child.h"

// The children never start a thread, but clang's runtime otherwise refuses
// a child of a process that ever had one.
extern "C" __attribute__((visibility("default"))) const char* __tsan_default_options() {
  return "die_after_fork=0";
}

namespace {

using tabulo::testing::InForkedChild;

// A watchdog on a child that should take well under a second.
constexpr unsigned kChildSeconds = 30;
constexpr int32_t kParentRows = 3000;  // before the last child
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
         ") cannot write on it, so closing it there left the child's copy behind and wrote nothing. "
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

std::string TempPath(const std::string& leaf) { return ::tabulo::testing::TempPath("forked_writer_" + leaf); }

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

// Where in the parent's writing a child is forked, in the order they come.
enum ForkPoint : int {
  kBeforeFirstFlush,  // after 5 rows: all still in the writers' buffers
  kMidRow,            // inside row 1,501, after its text and before its number
  kAfterFlushes,      // after 3,000 rows: much output handed on already
  kForkPoints,
};

const char* const kPointNames[kForkPoints] = {"before the first flush", "mid-row", "after several flushes"};

// A child writing on a handle it inherited as a host would: finishing the
// row it inherited open, then row after row, stopping at the first refused
// call, which must be its first call and fail with -5 and the message. Then
// it closes the handle or leaves it as it is.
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

// One workbook of the parent's: its format, a file or memory, and which of
// the children close their copy of it (bit p: the child forked at point p;
// the others exit with it left open).
struct Output {
  std::string name;
  Format format;
  bool to_file;
  unsigned closed_by;
  uint64_t id = 0;
  std::string path;
};

std::vector<Output> Outputs(const std::string& run, bool with_children) {
  std::vector<Output> out;
  for (size_t f = 0; f < std::size(kFormats); ++f) {
    const Format& format = kFormats[f];
    if (with_children) {
      // Two files, so that at every point one child's copy is closed and
      // one is left: a file is where a child's writes would reach the
      // parent. A memory copy cannot reach it; those alternate.
      out.push_back({std::string(format.name) + " file A", format, true, 0b101, 0, {}});
      out.push_back({std::string(format.name) + " file B", format, true, 0b010, 0, {}});
      out.push_back({std::string(format.name) + " memory", format, false, f % 2 == 0 ? 0b010u : 0b101u, 0, {}});
    } else {
      out.push_back({std::string(format.name) + " file", format, true, 0, 0, {}});
      out.push_back({std::string(format.name) + " memory", format, false, 0, 0, {}});
    }
  }
  for (size_t i = 0; i < out.size(); ++i) {
    Output& o = out[i];
    if (o.to_file) {
      o.path = TempPath(run + std::to_string(i) + "." + o.format.name);
      EXPECT_EQ(tb_open_write_handle(o.path.data(), static_cast<int32_t>(o.path.size()), o.format.code, nullptr, &o.id),
                TB_OK)
          << LastError();
    } else {
      EXPECT_EQ(tb_open_write_handle_to_memory(o.format.code, nullptr, &o.id), TB_OK) << LastError();
    }
    EXPECT_EQ(tb_start_sheet(o.id, "Data", 4), TB_OK) << LastError();
  }
  return out;
}

// Writes the same 3,100 rows to every output in step, calling `at` at each
// fork point.
void WriteRows(std::vector<Output>& outs, const std::function<void(ForkPoint)>& at) {
  for (int32_t r = 1; r <= kParentRows + kLaterRows; ++r) {
    if (r == kParentRows / 2 + 1) {
      const std::string text = RowText(r);
      for (const Output& o : outs) {
        ASSERT_EQ(tb_start_row(o.id), TB_OK) << LastError();
        ASSERT_EQ(tb_write_string(o.id, text.data(), static_cast<int32_t>(text.size())), TB_OK) << LastError();
      }
      at(kMidRow);
      for (const Output& o : outs) {
        ASSERT_EQ(tb_write_int64(o.id, r), TB_OK) << LastError();
        ASSERT_EQ(tb_end_row(o.id), TB_OK) << LastError();
      }
      continue;
    }
    for (const Output& o : outs) ASSERT_EQ(WriteRow(o.id, r), TB_OK) << o.name << ": " << LastError();
    if (r == 5) at(kBeforeFirstFlush);
    if (r == kParentRows) at(kAfterFlushes);
  }
}

// Ends the workbook and returns its bytes (the file's, or the memory
// handle's), ZIP times cleared.
std::vector<uint8_t> Finish(const Output& o) {
  EXPECT_EQ(tb_end_sheet(o.id), TB_OK) << LastError();
  std::vector<uint8_t> bytes;
  if (!o.to_file) {
    tb_buffer out{};
    EXPECT_EQ(tb_write_handle_bytes(o.id, &out), TB_OK) << LastError();
    if (out.data != nullptr) bytes.assign(out.data, out.data + out.length);
    tb_free_buffer(&out);
  }
  EXPECT_EQ(tb_close_write_handle(o.id), TB_OK) << LastError();
  if (o.to_file) {
    bytes = ReadFile(o.path);
    std::filesystem::remove(o.path);
  }
  if (o.format.zip) ClearZipTimes(bytes);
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

// A forking host: sheets of 3,000 rows, a child that writes 20,000 rows on
// each handle and closes it or only exits, the parent waiting for it and
// then writing on, ending the sheets and closing. All four formats, file
// and memory handles, children forked before anything was flushed, inside
// an open row and after much output had reached the files. Each of the
// parent's workbooks must equal the one written without children.
TEST_F(ForkedWriterConcurrentTest, AChildsWritesNeverReachTheParentsWorkbook) {
  std::vector<Output> reference = Outputs("reference", false);
  WriteRows(reference, [](ForkPoint) {});
  std::vector<std::vector<uint8_t>> want;  // [format][0 file, 1 memory]
  for (const Output& o : reference) want.push_back(Finish(o));

  std::vector<Output> outs = Outputs("forked", true);
  const pid_t owner = getpid();
  WriteRows(outs, [&](ForkPoint point) {
    SCOPED_TRACE(std::string("forked ") + kPointNames[point]);
    if (point == kAfterFlushes) {
      for (const Output& o : outs) {
        // The writer has handed on at least 64 KiB: many of the file's
        // 4096-byte writes are in it already (XLS keeps all to the end).
        if (o.to_file && o.format.streams) {
          EXPECT_GE(std::filesystem::file_size(o.path), 65536u) << o.name;
        }
      }
    }
    const int child = InForkedChild(
        [&] {
          int failed = 0;
          for (const Output& o : outs) {
            const int code = ChildWrites(o.id, point == kMidRow, (o.closed_by >> point) & 1, owner);
            if (code != kChildOk) {
              ++failed;
              fprintf(stderr, "child forked %s, %s: exit reason %d\n", kPointNames[point], o.name.c_str(), code);
            }
          }
          return failed;
        },
        kChildSeconds);
    EXPECT_EQ(child, 0) << (child == tabulo::testing::kChildHung ? "the child hung"
                                                                 : "handles the child wrote on (see its lines)");
  });
  for (size_t i = 0; i < outs.size(); ++i) {
    const Output& o = outs[i];
    SCOPED_TRACE(o.name);
    const std::vector<uint8_t>& expected = want[(i / 3) * 2 + (o.to_file ? 0 : 1)];
    ASSERT_GT(expected.size(), 4096u * 4);
    const std::vector<uint8_t> bytes = Finish(o);
    EXPECT_EQ(bytes.size(), expected.size());
    EXPECT_TRUE(bytes == expected) << "the parent's workbook differs from one written without a child";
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
  // Every format on a file and in memory, all in a row at the fork.
  std::vector<Output> outs = Outputs("exports", false);
  for (const Output& o : outs) {
    ASSERT_EQ(WriteRow(o.id, 1), TB_OK) << LastError();
    ASSERT_EQ(tb_start_row(o.id), TB_OK) << LastError();
  }
  const pid_t owner = getpid();
  const int child = InForkedChild(
      [&] {
        int failed = 0;
        auto check = [&](bool ok, const Output& o, const char* what) {
          if (ok) return;
          ++failed;
          fprintf(stderr, "%s: %s answered %s\n", o.name.c_str(), what, LastError().c_str());
        };
        for (const Output& o : outs) {
          for (const Export& e : exports) {
            check(e.call(o.id) == TB_ERROR && LastError() == InheritedMessage(owner), o, e.name);
          }
          // Argument checks before the lookup answer as in any process.
          check(tb_start_sheet(o.id, nullptr, 5) == TB_INVALID_ARGUMENT, o, "tb_start_sheet NULL");
          check(tb_write_string(o.id, "x", -1) == TB_INVALID_ARGUMENT, o, "tb_write_string -1");
          check(tb_write_handle_bytes(o.id, nullptr) == TB_INVALID_ARGUMENT, o, "tb_write_handle_bytes NULL");
          check(tb_close_write_handle(o.id) == TB_ERROR && LastError() == InheritedCloseMessage(owner), o,
                "tb_close_write_handle");
          for (const Export& e : exports) check(e.call(o.id) == TB_UNKNOWN_HANDLE, o, e.name);
          check(tb_close_write_handle(o.id) == TB_UNKNOWN_HANDLE, o, "a second tb_close_write_handle");
        }
        return failed;
      },
      kChildSeconds);
  EXPECT_EQ(child, 0) << "calls that did not answer as they should (see the child's lines; negative: its signal)";
  // The parent's handles are as they were: the rows go on.
  for (const Output& o : outs) {
    SCOPED_TRACE(o.name);
    EXPECT_EQ(tb_write_int64(o.id, 2), TB_OK) << LastError();
    EXPECT_EQ(tb_end_row(o.id), TB_OK) << LastError();
    EXPECT_FALSE(Finish(o).empty());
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
