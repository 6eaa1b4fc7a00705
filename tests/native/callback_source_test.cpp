// tb_open_source and tb_open_stream as a C caller uses them: the structure
// checks, the close that runs exactly once on every path, each callback
// result's exact message, the stream's read-ahead and replay, buffering
// limits, CSV over a stream, and close racing a read on a worker.
#include "native/callback_source.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "core/io/errors.h"
#include "tabulo/tabulo.h"
#include "tests/core/parallel/handshake.h"

namespace tabulo::native {
namespace {

const std::string kData = TABULO_TEST_DATA_DIR;

std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string Error() {
  int32_t n = 0;
  const char* p = tb_last_error_ptr(&n);
  return p == nullptr ? std::string() : std::string(p, static_cast<size_t>(n));
}

// A memory-backed caller: bytes, a cap on each read, scripted results, and
// counters for reads and closes.
struct Caller {
  std::vector<uint8_t> bytes;
  size_t position = 0;      // streams only
  int64_t max_read = 1 << 30;
  // When set, the read at this offset (source) or the n-th read (stream)
  // returns `result` instead, after leaving `message` when not empty.
  int64_t fail_offset = -1;
  int fail_call = -1;
  int64_t result = -1;
  std::string message;
  std::atomic<int> reads{0};
  std::atomic<int> closes{0};

  tb_source Source() {
    tb_source s{};
    s.struct_size = sizeof(tb_source);
    s.user = this;
    s.length = static_cast<int64_t>(bytes.size());
    s.read_at = [](void* u, int64_t offset, uint8_t* buf, int64_t count) -> int64_t {
      auto* c = static_cast<Caller*>(u);
      c->reads.fetch_add(1);
      if (offset == c->fail_offset) {
        if (!c->message.empty()) tb_set_source_error(c->message.data(), static_cast<int32_t>(c->message.size()));
        return c->result;
      }
      const int64_t n = std::min({count, c->max_read, static_cast<int64_t>(c->bytes.size()) - offset});
      std::memcpy(buf, c->bytes.data() + offset, static_cast<size_t>(n));
      return n;
    };
    s.close = [](void* u) { static_cast<Caller*>(u)->closes.fetch_add(1); };
    return s;
  }

  tb_stream Stream() {
    tb_stream s{};
    s.struct_size = sizeof(tb_stream);
    s.user = this;
    s.read = [](void* u, uint8_t* buf, int64_t count) -> int64_t {
      auto* c = static_cast<Caller*>(u);
      const int call = c->reads.fetch_add(1);
      if (call == c->fail_call) {
        if (!c->message.empty()) tb_set_source_error(c->message.data(), static_cast<int32_t>(c->message.size()));
        return c->result;
      }
      const int64_t n = std::min({count, c->max_read, static_cast<int64_t>(c->bytes.size() - c->position)});
      std::memcpy(buf, c->bytes.data() + c->position, static_cast<size_t>(n));
      c->position += static_cast<size_t>(n);
      return n;
    };
    s.close = [](void* u) { static_cast<Caller*>(u)->closes.fetch_add(1); };
    return s;
  }
};

tb_open_options Options() {
  tb_open_options o{};
  o.struct_size = sizeof(o);
  return o;
}

std::vector<std::string> FirstColumn(uint64_t wb) {
  std::vector<std::string> out;
  uint64_t cursor = 0;
  EXPECT_EQ(tb_rows_open(wb, 0, &cursor), TB_OK) << Error();
  NativeRow row;
  int32_t status;
  while ((status = tb_rows_next_view(cursor, &row)) == TB_OK) {
    std::string line;
    for (int32_t i = 0; i < row.cell_count; ++i) {
      if (i != 0) line.push_back('|');
      line.append(row.cells[i].text, static_cast<size_t>(row.cells[i].text_len));
    }
    out.push_back(line);
  }
  EXPECT_EQ(status, TB_END) << Error();
  EXPECT_EQ(tb_rows_close(cursor), TB_OK);
  return out;
}

TEST(CallbackSourceTest, RefusedStructuresAreNeverClosed) {
  Caller c;
  c.bytes = ReadFile(kData + "/sample/sample.xlsx");
  uint64_t h = 7;
  struct Case {
    const char* name;
    void (*edit)(tb_source&);
    bool null_out;
  };
  const Case cases[] = {
      {"struct_size 32", [](tb_source& s) { s.struct_size = 32; }, false},
      {"read_at NULL", [](tb_source& s) { s.read_at = nullptr; }, false},
      {"length -1", [](tb_source& s) { s.length = -1; }, false},
      {"out_handle NULL", [](tb_source&) {}, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    tb_source s = c.Source();
    k.edit(s);
    EXPECT_EQ(tb_open_source(&s, TB_FORMAT_AUTO, nullptr, k.null_out ? nullptr : &h), TB_INVALID_ARGUMENT);
    EXPECT_EQ(Error(), CallbackByteSource::kInvalidMessage);
    EXPECT_EQ(h, 0u);
  }
  EXPECT_EQ(tb_open_source(nullptr, TB_FORMAT_AUTO, nullptr, &h), TB_INVALID_ARGUMENT);
  tb_stream st = c.Stream();
  st.struct_size = 40;
  EXPECT_EQ(tb_open_stream(&st, TB_FORMAT_AUTO, nullptr, &h), TB_INVALID_ARGUMENT);
  EXPECT_EQ(Error(), CallbackReadStream::kInvalidMessage);
  st = c.Stream();
  st.read = nullptr;
  EXPECT_EQ(tb_open_stream(&st, TB_FORMAT_AUTO, nullptr, &h), TB_INVALID_ARGUMENT);
  EXPECT_EQ(tb_open_stream(nullptr, TB_FORMAT_AUTO, nullptr, &h), TB_INVALID_ARGUMENT);
  EXPECT_EQ(c.closes.load(), 0);
  EXPECT_EQ(c.reads.load(), 0);
}

TEST(CallbackSourceTest, AcceptedStructuresCloseOnceOnEveryFailurePath) {
  const auto xlsx = ReadFile(kData + "/sample/sample.xlsx");
  struct Case {
    const char* name;
    int32_t format;
    int32_t options_size;  // 0: NULL options
    int32_t status;
    const char* message;   // nullptr: not checked
  };
  const Case cases[] = {
      {"bad options", TB_FORMAT_AUTO, 100, TB_INVALID_ARGUMENT,
       "tb_open_options.struct_size is 100, but this library expects 112 (or 88 for the 6.0 layout)."},
      {"bad format", 9, 0, TB_INVALID_ARGUMENT, "format must be one of the TB_FORMAT_* values; got 9."},
      {"open failure", TB_FORMAT_AUTO, 0, TB_ERROR, nullptr},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    tb_open_options o = Options();
    o.struct_size = k.options_size;
    for (int kind = 0; kind < 2; ++kind) {
      Caller c;
      c.bytes = xlsx;
      if (k.status == TB_ERROR) c.bytes.resize(100);  // a cut package
      uint64_t h = 0;
      tb_source s = c.Source();
      tb_stream st = c.Stream();
      const int32_t status =
          kind == 0 ? tb_open_source(&s, k.format, k.options_size ? &o : nullptr, &h)
                    : tb_open_stream(&st, k.format, k.options_size ? &o : nullptr, &h);
      EXPECT_EQ(status, k.status) << Error();
      if (k.message != nullptr) {
        EXPECT_EQ(Error(), k.message);
      }
      EXPECT_EQ(h, 0u);
      EXPECT_EQ(c.closes.load(), 1) << (kind == 0 ? "source" : "stream");
    }
  }
}

TEST(CallbackSourceTest, CloseRunsWithTheLastOfWorkbookAndCursor) {
  Caller c;
  c.bytes = ReadFile(kData + "/sample/sample.xlsx");
  tb_source s = c.Source();
  uint64_t wb = 0, cursor = 0;
  ASSERT_EQ(tb_open_source(&s, TB_FORMAT_AUTO, nullptr, &wb), TB_OK) << Error();
  ASSERT_EQ(tb_rows_open(wb, 0, &cursor), TB_OK);
  EXPECT_EQ(tb_close(wb), TB_OK);
  EXPECT_EQ(c.closes.load(), 0);
  NativeRow row;
  EXPECT_EQ(tb_rows_next_view(cursor, &row), TB_OK);
  EXPECT_EQ(tb_rows_close(cursor), TB_OK);
  EXPECT_EQ(c.closes.load(), 1);
  // With the cache, the whole 5 KiB package is one block: one read_at.
  EXPECT_EQ(c.reads.load(), 1);
  tb_source null_close = c.Source();
  null_close.close = nullptr;
  ASSERT_EQ(tb_open_source(&null_close, TB_FORMAT_AUTO, nullptr, &wb), TB_OK);
  EXPECT_EQ(tb_close(wb), TB_OK);
  EXPECT_EQ(c.closes.load(), 1);
}

TEST(CallbackSourceTest, LengthZeroGetsNoRead) {
  Caller c;
  tb_source s = c.Source();
  uint64_t h = 0;
  tb_open_options o = Options();
  for (int32_t block : {0, -1}) {
    o.source_cache_block_bytes = block;
    EXPECT_EQ(tb_open_source(&s, TB_FORMAT_AUTO, &o, &h), TB_ERROR);
    EXPECT_EQ(Error(), "Unrecognized file format; expected an XLSX/XLSB (ZIP) or XLS (OLE2) workbook.");
  }
  ASSERT_EQ(tb_open_source(&s, TB_FORMAT_CSV, nullptr, &h), TB_OK) << Error();
  EXPECT_TRUE(FirstColumn(h).empty());
  EXPECT_EQ(tb_close(h), TB_OK);
  EXPECT_EQ(c.reads.load(), 0);
  EXPECT_EQ(c.closes.load(), 3);
}

TEST(CallbackSourceTest, EveryCallbackResultHasItsExactMessage) {
  const auto xlsx = ReadFile(kData + "/sample/sample.xlsx");
  const int64_t len = static_cast<int64_t>(xlsx.size());
  struct Case {
    const char* name;
    int64_t result;
    const char* message;  // left with tb_set_source_error
    std::string want;
  };
  const Case cases[] = {
      {"-1 with a message", -1, "bucket gone \xFF", "bucket gone \xEF\xBF\xBD"},
      {"-1 without one", -1, "", "tb_source.read_at at offset 0 failed."},
      {"-2", -2, "", "tb_source.read_at at offset 0 returned -2 for a request of " + DecimalText(len) +
                         " bytes, which is not a valid result."},
      {"above the request, message discarded", len + 1, "ignored",
       "tb_source.read_at at offset 0 returned " + DecimalText(len + 1) + " for a request of " +
           DecimalText(len) + " bytes, which is not a valid result."},
      {"0 before the end", 0, "", "The source ended at offset 0, before its declared length of " +
                                      DecimalText(len) + " bytes."},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Caller c;
    c.bytes = xlsx;
    c.fail_offset = 0;
    c.result = k.result;
    c.message = k.message;
    tb_source s = c.Source();
    uint64_t h = 0;
    EXPECT_EQ(tb_open_source(&s, TB_FORMAT_AUTO, nullptr, &h), TB_ERROR);
    EXPECT_EQ(Error(), k.want);
    EXPECT_EQ(c.closes.load(), 1);
  }
  // A stale message never reaches a later failure: the read clears it first.
  {
    tb_set_source_error("stale", 5);
    Caller c;
    c.bytes = xlsx;
    c.fail_offset = 0;
    tb_source s = c.Source();
    uint64_t h = 0;
    EXPECT_EQ(tb_open_source(&s, TB_FORMAT_AUTO, nullptr, &h), TB_ERROR);
    EXPECT_EQ(Error(), "tb_source.read_at at offset 0 failed.");
  }
  // Streams: -1 with and without a message, -2, more than requested.
  struct StreamCase {
    int64_t result;
    const char* message;
    const char* want;
  };
  for (const StreamCase& k : {StreamCase{-1, "pipe broke", "pipe broke"},
                              StreamCase{-1, "", "tb_stream.read failed."},
                              StreamCase{-2, "", "tb_stream.read returned -2 for a request of 8 bytes, which is not a valid result."},
                              StreamCase{9, "", "tb_stream.read returned 9 for a request of 8 bytes, which is not a valid result."}}) {
    SCOPED_TRACE(k.want);
    Caller c;
    c.bytes = xlsx;
    c.fail_call = 0;
    c.result = k.result;
    c.message = k.message;
    tb_stream st = c.Stream();
    uint64_t h = 0;
    EXPECT_EQ(tb_open_stream(&st, TB_FORMAT_AUTO, nullptr, &h), TB_ERROR);
    EXPECT_EQ(Error(), k.want);
    EXPECT_EQ(c.closes.load(), 1);
  }
}

TEST(CallbackSourceTest, MessageLeftOnAnotherThreadIsNotUsed) {
  Caller c;
  c.bytes = ReadFile(kData + "/sample/sample.xlsx");
  c.fail_offset = 0;
  tb_source s = c.Source();
  s.read_at = [](void* u, int64_t, uint8_t*, int64_t) -> int64_t {
    static_cast<Caller*>(u)->reads.fetch_add(1);
    std::thread([] { tb_set_source_error("elsewhere", 9); }).join();
    return -1;
  };
  uint64_t h = 0;
  EXPECT_EQ(tb_open_source(&s, TB_FORMAT_AUTO, nullptr, &h), TB_ERROR);
  EXPECT_EQ(Error(), "tb_source.read_at at offset 0 failed.");
}

TEST(CallbackSourceTest, StreamDetectionNeedsWholeSignatures) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    int32_t status;
    std::string error;
    std::vector<std::string> rows;  // when it opens as CSV
  };
  const std::vector<uint8_t> zip = {0x50, 0x4B, 0x03, 0x04};
  const std::vector<uint8_t> cfb = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
  const Case cases[] = {
      {"3 bytes are CSV", {'a', ',', 'b'}, TB_OK, "", {"a|b"}},
      {"3 bytes of the ZIP signature are CSV", {0x50, 0x4B, 0x03}, TB_OK, "", {"PK\x03"}},
      {"the ZIP signature alone is a package", zip, TB_ERROR, "", {}},
      {"7 bytes of the compound-file signature are CSV",
       std::vector<uint8_t>(cfb.begin(), cfb.begin() + 7), TB_OK, "",
       {std::string(cfb.begin(), cfb.begin() + 7)}},
      {"the compound-file signature is a compound file", cfb, TB_ERROR, "", {}},
      {"text is CSV, its first bytes replayed", {'x', 'y', 'z', ',', '1', '2', '3', '4', '5', '\n', 'q', '\n'},
       TB_OK, "", {"xyz|12345", "q"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    for (int64_t piece : {int64_t{1}, int64_t{1} << 30}) {
      Caller c;
      c.bytes = k.bytes;
      c.max_read = piece;
      tb_stream st = c.Stream();
      uint64_t h = 0;
      EXPECT_EQ(tb_open_stream(&st, TB_FORMAT_AUTO, nullptr, &h), k.status) << Error();
      if (k.status == TB_OK) {
        EXPECT_EQ(FirstColumn(h), k.rows);
        EXPECT_EQ(c.closes.load(), 0);
        EXPECT_EQ(tb_close(h), TB_OK);
      }
      EXPECT_EQ(c.closes.load(), 1);
    }
  }
}

TEST(CallbackSourceTest, StreamBuffersNonCsvUnderMaxBufferedBytes) {
  const auto xlsx = ReadFile(kData + "/xlsx/openpyxl_basic.xlsx");
  ASSERT_GT(xlsx.size(), 5000u);
  for (int32_t format : {TB_FORMAT_AUTO, TB_FORMAT_XLSX}) {
    SCOPED_TRACE(format);
    Caller c;
    c.bytes = xlsx;
    c.max_read = 1000;
    tb_stream st = c.Stream();
    tb_open_options o = Options();
    o.max_buffered_bytes = 1000;
    uint64_t h = 0;
    EXPECT_EQ(tb_open_stream(&st, format, &o, &h), TB_ERROR);
    // The auto path read 8 bytes ahead, so the read that crosses 1000 ends
    // at 1008 (8 replayed + 1000 read); the XLSX path reads 1000 then 1000.
    EXPECT_EQ(Error(), format == TB_FORMAT_AUTO ? "MaxBufferedBytes limit exceeded: 1008 exceeds 1000."
                                                : "MaxBufferedBytes limit exceeded: 2000 exceeds 1000.");
    EXPECT_EQ(c.closes.load(), 1);
    // Within the limit the whole package arrives and the stream is closed
    // during the open.
    Caller ok;
    ok.bytes = xlsx;
    ok.max_read = 7;
    tb_stream good = ok.Stream();
    ASSERT_EQ(tb_open_stream(&good, format, nullptr, &h), TB_OK) << Error();
    EXPECT_EQ(ok.closes.load(), 1);
    int32_t sheets = 0;
    EXPECT_EQ(tb_sheet_count(h, &sheets), TB_OK);
    EXPECT_EQ(sheets, 14);
    EXPECT_EQ(tb_close(h), TB_OK);
    EXPECT_EQ(ok.closes.load(), 1);
  }
}

TEST(CallbackSourceTest, CsvOverAStreamReadsFrontToBackAndCannotBeSniffed) {
  Caller c;
  c.bytes = ReadFile(kData + "/csv/semicolon.csv");
  tb_stream st = c.Stream();
  tb_open_options o = Options();
  o.csv_sniff_dialect = TB_OPT_TRUE;
  uint64_t h = 0;
  EXPECT_EQ(tb_open_stream(&st, TB_FORMAT_CSV, &o, &h), TB_ERROR);
  EXPECT_EQ(Error(), "Detect requires a seekable stream so a sample can be read and the position restored. "
                     "Read a sample yourself and pass it as a span for a non-seekable source. (Parameter 'stream')");
  EXPECT_EQ(c.closes.load(), 1);
  // The same options sniff through a source.
  Caller src;
  src.bytes = c.bytes;
  tb_source s = src.Source();
  ASSERT_EQ(tb_open_source(&s, TB_FORMAT_CSV, &o, &h), TB_OK) << Error();
  EXPECT_EQ(FirstColumn(h).front(), "id|name|note");
  EXPECT_EQ(tb_close(h), TB_OK);
  // Unsniffed, with the delimiter given, in pieces of 3 bytes.
  Caller piped;
  piped.bytes = c.bytes;
  piped.max_read = 3;
  tb_stream st2 = piped.Stream();
  o.csv_sniff_dialect = TB_OPT_DEFAULT;
  o.csv_delimiter = ';';
  ASSERT_EQ(tb_open_stream(&st2, TB_FORMAT_AUTO, &o, &h), TB_OK) << Error();
  const auto rows = FirstColumn(h);
  ASSERT_EQ(rows.size(), 7u);
  EXPECT_EQ(rows[0], "id|name|note");
  EXPECT_EQ(tb_close(h), TB_OK);
  EXPECT_EQ(piped.closes.load(), 1);
}

TEST(CallbackSourceTest, ReadAllWithLimitReplaysPrefillAndSpansChunks) {
  // 3 MiB + 5 bytes in odd pieces: the 1 MiB and 2 MiB chunks fill, the
  // 4 MiB one holds the rest; the result is the stream byte for byte.
  Caller c;
  c.bytes.resize((size_t{3} << 20) + 5);
  for (size_t i = 0; i < c.bytes.size(); ++i) c.bytes[i] = static_cast<uint8_t>(i * 31 + (i >> 9));
  c.max_read = 65537;
  CallbackReadStream stream(c.Stream());
  const auto head = stream.Prefill(8);
  EXPECT_EQ(std::vector<uint8_t>(head.begin(), head.end()),
            std::vector<uint8_t>(c.bytes.begin(), c.bytes.begin() + 8));
  EXPECT_EQ(SourceErrors::ReadAllWithLimit(stream, INT64_MAX), c.bytes);
  stream.Close();
  stream.Close();
  EXPECT_EQ(c.closes.load(), 1);
  uint8_t b[4];
  EXPECT_THROW(stream.Read(b), ObjectDisposedError);
}

// A read blocked in read_at on a worker while the last cursor closes: close
// runs only after that read has returned, and never twice. The read is let
// go only once this thread is about to close, so it is still blocked then;
// whether the close has begun to wait for it by the time it returns is not
// ours to see, and either way the close must come after the return.
TEST(CallbackSourceConcurrentTest, CloseWaitsForTheReadInFlight) {
  struct Blocking {
    std::vector<uint8_t> bytes;
    std::thread::id main;
    std::atomic<bool> arm{false}, blocked{false}, release{false}, returned{false};
    std::atomic<int> closes{0};
    std::atomic<bool> closed_after_return{false};
  } b;
  b.bytes = ReadFile(kData + "/xlsx/xlsxwriter_70000_rows.xlsx");
  b.main = std::this_thread::get_id();
  tb_source s{};
  s.struct_size = sizeof(s);
  s.user = &b;
  s.length = static_cast<int64_t>(b.bytes.size());
  s.read_at = [](void* u, int64_t offset, uint8_t* buf, int64_t count) -> int64_t {
    auto* x = static_cast<Blocking*>(u);
    if (x->arm.load() && std::this_thread::get_id() != x->main && !x->blocked.exchange(true)) {
      // Waits for ever if need be: the case's watchdog ends a hang.
      while (!x->release.load()) std::this_thread::yield();
      x->returned.store(true);
    }
    const int64_t n = std::min<int64_t>(count, static_cast<int64_t>(x->bytes.size()) - offset);
    std::memcpy(buf, x->bytes.data() + offset, static_cast<size_t>(n));
    return n;
  };
  s.close = [](void* u) {
    auto* x = static_cast<Blocking*>(u);
    x->closes.fetch_add(1);
    x->closed_after_return.store(!x->blocked.load() || x->returned.load());
  };
  const testing::Watchdog watchdog("a close racing a blocked read");
  tb_open_options o = Options();
  o.source_cache_block_bytes = -1;
  o.prefetch_decompression = TB_OPT_TRUE;
  uint64_t wb = 0, cursor = 0;
  ASSERT_EQ(tb_open_source(&s, TB_FORMAT_AUTO, &o, &wb), TB_OK) << Error();
  // The producer reads ahead as soon as the cursor's entry stream opens; its
  // first read blocks until the releaser lets it go.
  b.arm.store(true);
  ASSERT_EQ(tb_rows_open(wb, 0, &cursor), TB_OK) << Error();
  EXPECT_EQ(tb_close(wb), TB_OK);
  ASSERT_TRUE(testing::AwaitCondition([&] { return b.blocked.load(); })) << "the producer never read from the source";
  EXPECT_FALSE(b.returned.load());
  std::atomic<bool> closing{false};
  std::thread releaser([&] {
    EXPECT_TRUE(testing::AwaitCondition([&] { return closing.load(); }));
    b.release.store(true);
  });
  closing.store(true);
  EXPECT_EQ(tb_rows_close(cursor), TB_OK);
  releaser.join();
  EXPECT_TRUE(b.returned.load());
  EXPECT_EQ(b.closes.load(), 1);
  EXPECT_TRUE(b.closed_after_return.load());
}

// The same rule on the callback object alone, without any reader around it:
// a close that races a blocked read waits for it; reads after the close fail
// as disposed without calling back. A read refused that way shows the close
// has begun, and it cannot end while the blocked read is in flight.
TEST(CallbackSourceConcurrentTest, DirectCloseDuringARead) {
  struct State {
    std::atomic<bool> in_read{false}, release{false}, returned{false};
    std::atomic<int> calls{0}, closes{0};
    std::atomic<bool> order_ok{false};
  } st;
  tb_source s{};
  s.struct_size = sizeof(s);
  s.user = &st;
  s.length = 100;
  // The first read blocks until released; later ones (the probes below)
  // return at once.
  s.read_at = [](void* u, int64_t, uint8_t* buf, int64_t count) -> int64_t {
    auto* x = static_cast<State*>(u);
    if (x->calls.fetch_add(1) == 0) {
      x->in_read.store(true);
      while (!x->release.load()) std::this_thread::yield();
      x->returned.store(true);
    }
    std::memset(buf, 1, static_cast<size_t>(count));
    return count;
  };
  s.close = [](void* u) {
    auto* x = static_cast<State*>(u);
    x->closes.fetch_add(1);
    x->order_ok.store(x->returned.load());
  };
  const testing::Watchdog watchdog("a direct close racing a blocked read");
  CallbackByteSource source(s);
  std::thread reader([&] {
    uint8_t buf[10];
    EXPECT_EQ(source.ReadAt(0, buf), 10u);
  });
  ASSERT_TRUE(testing::AwaitCondition([&] { return st.in_read.load(); }));
  std::thread closer([&] { source.Close(); });
  int probes_read = 0;
  const bool refused = testing::AwaitCondition([&] {
    uint8_t probe[2];
    try {
      EXPECT_EQ(source.ReadAt(0, probe), 2u);
      ++probes_read;
      return false;
    } catch (const ObjectDisposedError&) {
      return true;
    }
  });
  EXPECT_TRUE(refused);
  EXPECT_EQ(st.closes.load(), 0);
  EXPECT_FALSE(st.returned.load());
  st.release.store(true);
  reader.join();
  closer.join();
  EXPECT_EQ(st.closes.load(), 1);
  EXPECT_TRUE(st.order_ok.load());
  uint8_t buf[4];
  EXPECT_THROW(source.ReadAt(0, buf), ObjectDisposedError);
  EXPECT_EQ(st.calls.load(), 1 + probes_read);
}

}  // namespace
}  // namespace tabulo::native
