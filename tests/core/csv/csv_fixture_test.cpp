// Files written by Python's csv module, read back against the rows Python's
// csv reader gives (tests/data/csv/make_fixtures.py), through every source
// kind of the reader and through the sniffer.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "core/csv/csv_reader.h"
#include "core/csv/csv_sniffer.h"
#include "core/io/file_stream.h"
#include "tests/core/csv/csv_test_util.h"

namespace tabulo {
namespace {

using Rows = std::vector<std::vector<std::string>>;

// Just enough JSON for the manifest: objects, arrays, strings (with \u
// escapes and surrogate pairs), integers, null.
struct Json {
  // The accessors pick alternatives by number, so this order is fixed: 0 null, 1 integer, 2
  // string, 3 array, 4 object. Asking for the wrong kind throws, as does a missing key, which ends
  // the test with an error instead of a wrong comparison.
  std::variant<std::nullptr_t, int64_t, std::string, std::vector<Json>, std::map<std::string, Json>> v;
  const Json& operator[](const std::string& k) const { return std::get<4>(v).at(k); }
  bool Has(const std::string& k) const { return std::get<4>(v).count(k) > 0; }
  const std::vector<Json>& Array() const { return std::get<3>(v); }
  const std::string& Str() const { return std::get<2>(v); }
  int64_t Int() const { return std::get<1>(v); }
  bool IsNull() const { return v.index() == 0; }
};

// A recursive descent parser with one shared index: each Parse call starts at a value and leaves
// i_ just past it, so nested calls carry on where the inner one stopped.
class JsonParser {
 public:
  explicit JsonParser(const std::string& s) : s_(s) {}
  Json Parse() {
    Skip();
    const char c = s_.at(i_);
    if (c == '{') {
      std::map<std::string, Json> m;
      ++i_;
      for (Skip(); s_[i_] != '}'; Skip()) {
        std::string key = ParseString();
        Skip();
        ++i_;  // ':'
        m[key] = Parse();
        Skip();
        // The comma is optional, and the loop ends at the closing brace alone, so a trailing comma
        // passes too.
        if (s_[i_] == ',') ++i_;
        Skip();
      }
      ++i_;
      return Json{std::move(m)};
    }
    if (c == '[') {
      std::vector<Json> a;
      ++i_;
      for (Skip(); s_[i_] != ']'; Skip()) {
        a.push_back(Parse());
        Skip();
        if (s_[i_] == ',') ++i_;
        Skip();
      }
      ++i_;
      return Json{std::move(a)};
    }
    if (c == '"') return Json{ParseString()};
    // Among JSON values only null starts with n, so its four letters are skipped without comparing
    // them.
    if (c == 'n') {
      i_ += 4;
      return Json{nullptr};
    }
    // Whatever remains is read as an integer. true and false are not supported: no digits are
    // collected and stoll throws.
    size_t end = i_;
    while (end < s_.size() && (isdigit(static_cast<unsigned char>(s_[end])) || s_[end] == '-')) ++end;
    int64_t n = std::stoll(s_.substr(i_, end - i_));
    i_ = end;
    return Json{n};
  }

 private:
  void Skip() {
    while (i_ < s_.size() && isspace(static_cast<unsigned char>(s_[i_]))) ++i_;
  }
  uint32_t Hex4() {
    uint32_t v = static_cast<uint32_t>(std::stoul(s_.substr(i_, 4), nullptr, 16));
    i_ += 4;
    return v;
  }
  std::string ParseString() {
    std::string out;
    ++i_;
    while (s_[i_] != '"') {
      char c = s_[i_++];
      if (c != '\\') {
        out += c;
        continue;
      }
      c = s_[i_++];
      switch (c) {
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'u': {
          uint32_t cp = Hex4();
          if (cp >= 0xD800 && cp < 0xDC00) {
            i_ += 2;  // "\u"
            cp = 0x10000 + ((cp - 0xD800) << 10) + (Hex4() - 0xDC00);
          }
          auto bytes = testing_csv::Utf8Of(std::u32string(1, static_cast<char32_t>(cp)));
          out.append(bytes.begin(), bytes.end());
          break;
        }
        // Quote, backslash and slash stand for themselves after a backslash.
        default: out += c; break;
      }
    }
    ++i_;
    return out;
  }
  // A reference, not a copy, so the text must outlive the parser; the parsed values own their
  // strings.
  const std::string& s_;
  size_t i_ = 0;
};

std::string Dir() { return std::string(TABULO_TEST_DATA_DIR) + "/csv/"; }

// A file that cannot be opened gives an empty vector, not an error, hence the check on the
// manifest bytes.
std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Null in the manifest means that no encoding is set on the reader; a name outside the table
// throws.
std::optional<TextEncoding> EncodingOf(const Json& j) {
  if (j.IsNull()) return std::nullopt;
  static const std::map<std::string, TextEncoding> names = {
      {"utf-16-le", TextEncoding::kUtf16Le}, {"utf-16-be", TextEncoding::kUtf16Be},
      {"utf-32-le", TextEncoding::kUtf32Le}, {"utf-32-be", TextEncoding::kUtf32Be}};
  return names.at(j.Str());
}

Rows ReadAll(const CsvReader& reader) {
  Rows rows;
  auto e = reader.OpenRows();
  while (e->Advance()) {
    const Row& row = e->Current();
    std::vector<std::string> cells;
    for (const CellDesc& c : row.Cells) {
      // The offset counts within whichever of the row's two buffers the cell names. The text is
      // copied before the next Advance, so nothing depends on how long those buffers last.
      auto src = c.TextSource == 0 ? row.Text0 : row.Text1;
      cells.emplace_back(reinterpret_cast<const char*>(src.data()) + c.TextOffset,
                         static_cast<size_t>(c.TextLength));
    }
    rows.push_back(cells);
  }
  return rows;
}

TEST(CsvFixtureTest, FilesReadAsPythonsReaderReadsThem) {
  const auto manifest_bytes = ReadFile(Dir() + "fixtures.json");
  ASSERT_FALSE(manifest_bytes.empty());
  const std::string manifest_text(manifest_bytes.begin(), manifest_bytes.end());
  const Json manifest = JsonParser(manifest_text).Parse();
  ASSERT_GE(manifest.Array().size(), 10u);
  for (const Json& entry : manifest.Array()) {
    const std::string file = entry["file"].Str();
    SCOPED_TRACE(file);
    Rows expected;
    for (const Json& row : entry["rows"].Array()) {
      std::vector<std::string> cells;
      for (const Json& cell : row.Array()) cells.push_back(cell.Str());
      expected.push_back(cells);
    }
    const auto bytes = ReadFile(Dir() + file);
    const std::optional<TextEncoding> encoding = EncodingOf(entry["encoding"]);
    const auto options = CsvReaderOptions::Default()
                             .WithDelimiter(static_cast<uint8_t>(entry["delimiter"].Int()))
                             .WithQuote(static_cast<uint8_t>(entry["quote"].Int()))
                             .WithEncoding(encoding);
    EXPECT_EQ(ReadAll(CsvReader(bytes, &options)), expected) << "memory";
    EXPECT_EQ(ReadAll(CsvReader(FileStream::Open(Dir() + file), false, &options)), expected)
        << "file";
    // One-byte pieces split multi-byte characters, doubled quotes and CR LF pairs across reads, so
    // parser state must survive from one read to the next.
    for (size_t piece : {size_t{1}, size_t{64}}) {
      CsvReader piped(std::make_shared<testing_csv::ChunkedStream>(bytes, std::vector<size_t>{piece}),
                      false, &options);
      EXPECT_EQ(ReadAll(piped), expected) << "pieces of " << piece;
    }
    // A mark names the encoding by itself.
    const CsvByteOrderMark mark = DetectCsvBom(bytes);
    // Needs both a mark and an encoding in the manifest; an entry with a null encoding is skipped
    // here even when its file has a mark.
    if (mark.encoding && encoding) {
      const auto no_encoding = options.WithEncoding(std::nullopt);
      CsvReader detected(bytes, &no_encoding);
      // The options passed in name no encoding, so this value must come from the reader's own
      // detection.
      EXPECT_EQ(detected.Options().Encoding(), encoding);
      EXPECT_EQ(ReadAll(detected), expected) << "encoding from the mark";
    }
    // The key is optional, so the sniffer is judged just on files whose entry states the delimiter
    // it should find.
    if (entry.Has("sniff_delimiter")) {
      const CsvDialect d = CsvSniffer::Detect(std::span<const uint8_t>(bytes));
      EXPECT_EQ(d.Delimiter, entry["sniff_delimiter"].Int());
      if (mark.encoding) {
        EXPECT_EQ(d.Encoding, encoding);
      }
    }
  }
}

}  // namespace
}  // namespace tabulo
