// Every committed workbook and CSV fixture read through a callback source
// (cache off, default, 4 KiB blocks with room for one; whole or 7-byte
// reads) and a callback stream (whole or 7-byte reads) gives exactly the
// cells, or the failure, of tb_open_file. The fixture folders are walked, so
// a new fixture or format folder joins by itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "tabulo/tabulo.h"
#include "tests/core/reader/xlsx/golden_json.h"

namespace {

// Holds the ways of opening a workbook to one another by reducing each open to an Outcome and
// testing outcomes for equality. Read turns an open's status and handle into that Outcome and
// closes the workbook, so it is called once for each open, directly after it, while the library's
// last error still belongs to that open. Memory serves the same bytes by offset to a source and by
// an advancing position to a stream, and counts the close callbacks. The path open is the usual
// reference; the sniffing test compares with golden rows instead.
const std::string kData = TABULO_TEST_DATA_DIR;

std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Copies the message by its length, so the result needs no terminator and no longer depends on the
// library's buffer. A null pointer gives an empty string.
std::string Error() {
  int32_t n = 0;
  const char* p = tb_last_error_ptr(&n);
  return p == nullptr ? std::string() : std::string(p, static_cast<size_t>(n));
}

// An open's outcome: its status and message, or every sheet's name and
// cells flattened into one string.
struct Outcome {
  int32_t status = 0;
  std::string text;
  // Both members take part, so two failures are equal only when the status and the message agree.
  bool operator==(const Outcome&) const = default;
};

// gtest prints outcomes through this when a comparison fails. The text can hold a whole workbook,
// so it is cut at 300 bytes.
std::ostream& operator<<(std::ostream& os, const Outcome& o) {
  return os << "status " << o.status << ": " << o.text.substr(0, 300);
}

// A failed open returns early with its message and leaves the handle alone. After a good open the
// sheets are drained in index order and the workbook is closed here, so the handle is dead once
// this returns.
Outcome Read(int32_t status, uint64_t wb) {
  Outcome out{status, status == TB_OK ? "" : Error()};
  if (status != TB_OK) return out;
  int32_t sheets = 0;
  EXPECT_EQ(tb_sheet_count(wb, &sheets), TB_OK);
  for (int32_t s = 0; s < sheets; ++s) {
    char name[1024];
    int32_t n = 0;
    EXPECT_EQ(tb_sheet_name_at(wb, s, name, sizeof(name), &n), TB_OK);
    out.text.append("== ").append(name, static_cast<size_t>(n)).append("\n");
    uint64_t cursor = 0;
    const int32_t opened = tb_rows_open(wb, s, &cursor);
    if (opened != TB_OK) {
      // A sheet whose rows cannot be opened leaves its status and message in the text and the loop
      // moves on, so such sheets are compared as well.
      out.text += "rows_open " + std::to_string(opened) + " " + Error() + "\n";
      continue;
    }
    NativeRow row;
    int32_t r;
    while ((r = tb_rows_next_view(cursor, &row)) == TB_OK) {
      for (int32_t i = 0; i < row.cell_count; ++i) {
        const tb_cell_view& c = row.cells[i];
        out.text += std::to_string(c.column) + ":" + std::to_string(c.kind) + ":";
        // The separator ends each cell, so the texts "ab", "c" and "a", "bc" flatten to different
        // strings although their bytes are the same.
        out.text.append(c.text, static_cast<size_t>(c.text_len)).push_back('\x1F');
      }
      out.text.push_back('\n');
    }
    // TB_END is the normal way out of the loop. Another status is written after the rows already
    // read, so two outcomes must fail after the same rows.
    if (r != TB_END) out.text += "next " + std::to_string(r) + " " + Error() + "\n";
    EXPECT_EQ(tb_rows_close(cursor), TB_OK);
  }
  EXPECT_EQ(tb_close(wb), TB_OK);
  return out;
}

// The bytes are borrowed and must outlive the open. Each open gets an object of its own, because
// position and closes have to start at zero.
struct Memory {
  const std::vector<uint8_t>* bytes;
  int64_t max_read;
  size_t position = 0;
  int closes = 0;
};

// Gives a short read when more than max_read is asked for: a request for 4096 bytes with a limit
// of 7 returns 7, and the reader has to ask again further on. It relies on requests staying inside
// the length set in tb_source.
int64_t ReadAt(void* user, int64_t offset, uint8_t* buf, int64_t count) {
  auto* m = static_cast<Memory*>(user);
  const int64_t n = std::min(count, m->max_read);
  std::memcpy(buf, m->bytes->data() + offset, static_cast<size_t>(n));
  return n;
}

// Ten bytes read with a limit of 7 come as 7, then 3, then 0; the 0 is the end of the stream.
int64_t ReadNext(void* user, uint8_t* buf, int64_t count) {
  auto* m = static_cast<Memory*>(user);
  const int64_t n = std::min({count, m->max_read, static_cast<int64_t>(m->bytes->size() - m->position)});
  std::memcpy(buf, m->bytes->data() + m->position, static_cast<size_t>(n));
  m->position += static_cast<size_t>(n);
  return n;
}

// Counts instead of freeing, so a test can tell one close from none and from two.
void Close(void* user) { ++static_cast<Memory*>(user)->closes; }

std::vector<std::pair<std::string, int32_t>> Fixtures() {
  std::vector<std::pair<std::string, int32_t>> files;
  const std::pair<const char*, int32_t> folders[] = {
      {"xlsx", TB_FORMAT_AUTO}, {"xlsb", TB_FORMAT_AUTO}, {"xls", TB_FORMAT_AUTO},
      {"csv", TB_FORMAT_CSV},   {"sample", TB_FORMAT_AUTO}};
  for (const auto& [folder, format] : folders) {
    const std::filesystem::path dir = kData + "/" + folder;
    // A missing folder is passed over here; the minimum count in the test keeps an empty walk from
    // passing.
    if (!std::filesystem::is_directory(dir)) continue;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
      const std::string ext = e.path().extension().string();
      // Files with these extensions lie beside the fixtures without being workbooks;
      // csv/fixtures.json, for one, is the manifest of expected rows.
      if (!e.is_regular_file() || ext == ".json" || ext == ".py" || ext == ".sh" || ext == ".js") continue;
      files.emplace_back(e.path().string(), format);
    }
  }
  // directory_iterator visits entries in an unspecified order, so sorting gives each run the same
  // sequence.
  std::sort(files.begin(), files.end());
  return files;
}

// Each fixture is opened once by path for the reference and then eight times through callbacks:
// two read sizes, each with three cache settings and one stream. A fixture that fails by path must
// fail alike on the others.
TEST(SourceFixturesTest, CallbackSourcesAndStreamsReadAsTheFile) {
  const auto files = Fixtures();
  ASSERT_GE(files.size(), 20u);
  for (const auto& [path, format] : files) {
    SCOPED_TRACE(path);
    const std::vector<uint8_t> bytes = ReadFile(path);
    uint64_t wb = 0;
    int32_t status = tb_open_file(path.data(), static_cast<int32_t>(path.size()), format, nullptr, &wb);
    const Outcome want = Read(status, wb);
    // The first limit is larger than the requests, so they are met whole; 7 splits them at places
    // that fit no block or record size.
    for (int64_t max_read : {int64_t{1} << 40, int64_t{7}}) {
      struct Cache {
        const char* name;
        int32_t block;
        int64_t capacity;
      };
      for (const Cache& cache : {Cache{"no cache", -1, 0}, Cache{"default cache", 0, 0},
                                 Cache{"one 4 KiB block", 4096, 4096}}) {
        SCOPED_TRACE(std::string(cache.name) + ", reads of at most " + std::to_string(max_read));
        Memory m{&bytes, max_read};
        tb_source s{};
        s.struct_size = sizeof(s);
        s.user = &m;
        s.length = static_cast<int64_t>(bytes.size());
        s.read_at = ReadAt;
        s.close = Close;
        tb_open_options o{};
        o.struct_size = sizeof(o);
        o.source_cache_block_bytes = cache.block;
        o.source_cache_bytes = cache.capacity;
        // The open stands in its own statement because the evaluation order of function arguments
        // is unspecified: nested inside the call to Read, the old value of wb could be passed.
        status = tb_open_source(&s, format, &o, &wb);
        EXPECT_EQ(Read(status, wb), want);
        // Checked after Read has closed the workbook. The count must be one for a failed open too.
        EXPECT_EQ(m.closes, 1);
      }
      SCOPED_TRACE("stream, reads of at most " + std::to_string(max_read));
      Memory m{&bytes, max_read};
      tb_stream st{};
      st.struct_size = sizeof(st);
      st.user = &m;
      st.read = ReadNext;
      st.close = Close;
      status = tb_open_stream(&st, format, nullptr, &wb);
      EXPECT_EQ(Read(status, wb), want);
      EXPECT_EQ(m.closes, 1);
    }
  }
}

// A sniffed fixture opened by path gives the rows Python's csv reader read
// with the fixture's real dialect.
TEST(SourceFixturesTest, SniffedFixtureGivesItsGoldenRows) {
  const auto manifest_bytes = ReadFile(kData + "/csv/fixtures.json");
  const tabulo::testing::Json manifest =
      tabulo::testing::Json::Parse(std::string(manifest_bytes.begin(), manifest_bytes.end()));
  // The checks sit inside the loop, so without this flag a manifest that does not list the file
  // would pass untested.
  bool seen = false;
  for (const tabulo::testing::Json& entry : manifest.array) {
    if (!entry.Has("sniff_delimiter") || entry["file"].string != "decimal_comma.csv") continue;
    seen = true;
    std::string want;
    for (const tabulo::testing::Json& row : entry["rows"].array) {
      // Both sides are joined alike, with a separator after each cell and a line break after each
      // row; column and kind are left out because the manifest holds text only.
      for (size_t i = 0; i < row.size(); ++i) want += row[i].string + "\x1F";
      want += "\n";
    }
    const std::string path = kData + "/csv/decimal_comma.csv";
    tb_open_options o{};
    o.struct_size = sizeof(o);
    o.csv_sniff_dialect = TB_OPT_TRUE;
    uint64_t wb = 0;
    ASSERT_EQ(tb_open_file(path.data(), static_cast<int32_t>(path.size()), TB_FORMAT_CSV, &o, &wb), TB_OK);
    uint64_t cursor = 0;
    ASSERT_EQ(tb_rows_open(wb, 0, &cursor), TB_OK);
    std::string got;
    NativeRow row;
    while (tb_rows_next_view(cursor, &row) == TB_OK) {
      for (int32_t i = 0; i < row.cell_count; ++i) {
        got.append(row.cells[i].text, static_cast<size_t>(row.cells[i].text_len)).push_back('\x1F');
      }
      got += "\n";
    }
    EXPECT_EQ(got, want);
    EXPECT_EQ(tb_rows_close(cursor), TB_OK);
    EXPECT_EQ(tb_close(wb), TB_OK);
  }
  EXPECT_TRUE(seen);
}

}  // namespace

namespace {

// Every encrypted fixture, its format detected or named, through a callback
// source (whole reads, and 7 bytes at a time) and a callback stream gives
// what the path gives, which is the plain twin's cells; a wrong password is -7 on each road. Tampered
// packages: the roads that hold the whole package (memory, stream) check
// its integrity, the random-access ones (path, source) open as the options
// leave them.
TEST(SourceFixturesTest, EncryptedFixturesReadAsTheirPlainTwinsOnEveryRoad) {
  struct Case {
    const char* file;
    const char* plain;  // empty: fails integrity on the whole-package roads
  };
  const Case cases[] = {
      {"crypto/agile_sha1_aes128_pw_sha1.xlsx", "crypto/plain.xlsx"},
      {"crypto/agile_sha256_aes192_pw_sha256.xlsx", "crypto/plain.xlsx"},
      {"crypto/agile_sha384_aes256_pw_sha384.xlsx", "crypto/plain.xlsx"},
      {"crypto/agile_sha512_aes128_pw_sha1.xlsx", "crypto/plain.xlsx"},
      {"crypto/agile_sha512_aes256_pw_sha512.xlsx", "crypto/plain.xlsx"},
      {"crypto/encrypted.xlsb", "crypto/encrypted_xlsb.plain"},
      {"encrypted_agile.xlsx", "crypto/encrypted_agile.plain"},
      {"encrypted_standard.xlsx", "crypto/encrypted_standard.plain"},
      {"crypto/mut_flipped_bit.xlsx", ""},
      {"crypto/mut_hmac_value.xlsx", ""},
  };
  // The status is taken before the handle is read.
  const auto open = [](auto&& call) {
    uint64_t wb = 0;
    const int32_t status = call(&wb);
    return Read(status, wb);
  };
  const std::string integrity =
      "The encrypted package failed its integrity check: it is corrupt or has been modified.";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string path = kData + "/cfb/" + c.file;
    const std::vector<uint8_t> bytes = ReadFile(path);
    // The format taken from the file name must lead to the same outcome as detection, for both
    // passwords.
    const int32_t named = path.ends_with(".xlsb") ? TB_FORMAT_XLSB : TB_FORMAT_XLSX;
    // The second password differs only in the case of its first letter. Both are six bytes long,
    // which password_len below depends on.
    for (const char* password : {"tabulo", "Tabulo"}) {
      SCOPED_TRACE(password);
      tb_open_options o{};
      o.struct_size = sizeof(o);
      o.password = password;
      o.password_len = 6;
      const bool right = password[0] == 't';
      const Outcome by_path = open([&](uint64_t* wb) {
        return tb_open_file(path.data(), static_cast<int32_t>(path.size()), TB_FORMAT_AUTO, &o, wb);
      });
      EXPECT_EQ(open([&](uint64_t* wb) {
                  return tb_open_file(path.data(), static_cast<int32_t>(path.size()), named, &o, wb);
                }),
                by_path);
      if (!right) {
        EXPECT_EQ(by_path.status, TB_WRONG_PASSWORD);
      } else if (*c.plain != '\0') {
        const std::vector<uint8_t> plain = ReadFile(kData + "/cfb/" + c.plain);
        EXPECT_EQ(by_path, open([&](uint64_t* wb) {
                    return tb_open_memory(plain.data(), static_cast<int32_t>(plain.size()), TB_FORMAT_AUTO,
                                          nullptr, wb);
                  }));
      } else {
        // A tampered package has no plain twin, so only the status is checked here; its cells then
        // become the reference for the source road.
        EXPECT_EQ(by_path.status, TB_OK) << by_path;
      }
      // With a wrong password even a tampered package must give the path's outcome, so the
      // integrity message is expected only for the right one.
      const bool whole_fails = right && *c.plain == '\0';
      const Outcome whole = whole_fails ? Outcome{TB_ERROR, integrity} : by_path;
      EXPECT_EQ(open([&](uint64_t* wb) {
                  return tb_open_memory(bytes.data(), static_cast<int32_t>(bytes.size()), TB_FORMAT_AUTO, &o, wb);
                }),
                whole);
      EXPECT_EQ(open([&](uint64_t* wb) {
                  return tb_open_memory(bytes.data(), static_cast<int32_t>(bytes.size()), named, &o, wb);
                }),
                whole);
      // Two pairs cover both formats and both read sizes: detection with whole reads, and the
      // named format with 7-byte reads.
      for (const std::pair<int32_t, int64_t>& road :
           {std::pair<int32_t, int64_t>{TB_FORMAT_AUTO, int64_t{1} << 40}, std::pair<int32_t, int64_t>{named, 7}}) {
        const int32_t format = road.first;
        const int64_t max_read = road.second;
        SCOPED_TRACE(format);
        Memory m{&bytes, max_read};
        tb_source s{};
        s.struct_size = sizeof(s);
        s.user = &m;
        s.length = static_cast<int64_t>(bytes.size());
        s.read_at = ReadAt;
        s.close = Close;
        EXPECT_EQ(open([&](uint64_t* wb) { return tb_open_source(&s, format, &o, wb); }), by_path);
        EXPECT_EQ(m.closes, 1);
        // A second object keeps the closes of the stream apart from those of the source.
        Memory ms{&bytes, max_read};
        tb_stream st{};
        st.struct_size = sizeof(st);
        st.user = &ms;
        st.read = ReadNext;
        st.close = Close;
        EXPECT_EQ(open([&](uint64_t* wb) { return tb_open_stream(&st, format, &o, wb); }), whole);
        EXPECT_EQ(ms.closes, 1);
      }
    }
  }
}

}  // namespace
