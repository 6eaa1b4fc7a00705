/*
 * Runs CsvReader end to end over bytes in memory, files, seekable memory streams and streams that
 * cannot seek. A reader hands out row enumerators, and the helpers drain these into vectors of
 * strings to compare with the expected rows. Reader and enumerators share the input, so several
 * tests turn on who still holds it and how many enumerations may be open together. Others follow
 * the bytes on their way to the parser: the start position, byte order marks, and conversion from
 * UTF-16 and UTF-32 to UTF-8.
 */
#include "core/csv/csv_reader.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <thread>
#include <string>
#include <vector>

#include "core/io/errors.h"
#include "core/io/file_stream.h"
#include "tests/core/csv/csv_test_util.h"
#include "tests/core/io/temp_path.h"

namespace tabulo {
namespace {

using testing_csv::B;
using testing_csv::ChunkedStream;
using testing_csv::Encode;
using Rows = std::vector<std::vector<std::string>>;

// Drains what is left in the enumerator, so rows already advanced past are missing from the
// result. A cell is an offset and a length into one of the row's two text spans, chosen by
// TextSource. The bytes are copied into strings, so the result does not depend on the enumerator
// afterwards.
Rows ReadRows(CsvRowEnumerator& e) {
  Rows rows;
  while (e.Advance()) {
    const Row& row = e.Current();
    std::vector<std::string> cells;
    for (const CellDesc& c : row.Cells) {
      auto src = c.TextSource == 0 ? row.Text0 : row.Text1;
      cells.emplace_back(reinterpret_cast<const char*>(src.data()) + c.TextOffset,
                         static_cast<size_t>(c.TextLength));
    }
    rows.push_back(cells);
  }
  return rows;
}

// Opens a new enumeration and closes it on return, when the enumerator is destroyed. Repeated
// calls on a non-seekable reader depend on that, since an enumeration left open blocks the next
// one.
Rows ReadAll(const CsvReader& reader) {
  auto e = reader.OpenRows();
  return ReadRows(*e);
}

std::string TempPath(const std::string& name) { return ::tabulo::testing::TempPath("csv_reader_" + name); }

void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

TEST(CsvReaderTest, WorkbookShape) {
  auto bytes = B("a,b\n");
  CsvReader reader(bytes);
  EXPECT_EQ(reader.SheetCount(), 1);
  EXPECT_FALSE(reader.IsDate1904());
  const IExcelSheet& sheet = reader.GetSheet(0);
  EXPECT_EQ(sheet.Name(), "");
  EXPECT_EQ(sheet.Index(), 0);
  EXPECT_EQ(static_cast<const CsvSheet&>(sheet).ToString(),
            "CsvSheet { Index = 0, Name = , Visibility = Visible, IsDate1904 = False }");
  const IExcelSheet* found = nullptr;
  EXPECT_TRUE(reader.TryGetSheet("", found));
  EXPECT_EQ(found, &sheet);
  // found still holds the sheet from the lookup above, so the null afterwards shows that a miss
  // overwrites it.
  EXPECT_FALSE(reader.TryGetSheet("Sheet1", found));
  EXPECT_EQ(found, nullptr);
  try {
    reader.GetSheet(1);
    FAIL();
  } catch (const ArgumentOutOfRangeError& e) {
    EXPECT_EQ(e.ParamName(), "index");
  }
  auto rows = sheet.OpenRowEnumerator();
  ASSERT_TRUE(rows->Advance());
  EXPECT_EQ(rows->Current().Cells.size(), 2u);
}

TEST(CsvReaderTest, InvalidOptionsAndMissingStream) {
  auto bad = CsvReaderOptions::Default().WithQuote(',');
  try {
    CsvReader reader(B("a"), &bad);
    FAIL();
  } catch (const ArgumentError& e) {
    EXPECT_EQ(e.ParamName(), "options");
    EXPECT_EQ(std::string(e.what()), "Delimiter and Quote must be different bytes. (Parameter 'options')");
  }
  EXPECT_THROW(CsvReader(StreamPtr{}, false), ArgumentNullError);
}

// The input stays open while the reader or an enumerator still holds it. Disposing the reader
// stops new work through it, but the enumerator opened earlier goes on from its second row.
TEST(CsvReaderTest, DisposeKeepsOpenEnumeratorsReading) {
  auto bytes = B("a\nb\nc\n");
  auto stream = std::make_shared<ChunkedStream>(bytes, std::vector<size_t>{1});
  CsvReader reader(stream, false);
  auto e = reader.OpenRows();
  ASSERT_TRUE(e->Advance());
  reader.Dispose();
  // A second Dispose must not give up the reader's hold twice, or the stream would close under the
  // open enumerator.
  reader.Dispose();
  EXPECT_THROW(reader.OpenRows(), ObjectDisposedError);
  EXPECT_THROW(reader.GetSheet(0), ObjectDisposedError);
  const IExcelSheet* s;
  EXPECT_THROW(reader.TryGetSheet("", s), ObjectDisposedError);
  EXPECT_FALSE(stream->disposed);
  EXPECT_EQ(ReadRows(*e), (Rows{{"b"}, {"c"}}));
  e->Dispose();
  EXPECT_TRUE(stream->disposed);  // the last reference closed the input
}

TEST(CsvReaderTest, SeekableStreamStartsAtItsPositionAndInterleaves) {
  std::string text(100, 'z');
  text += "a,b\nc,d\n";
  const std::string path = TempPath("start.csv");
  WriteFile(path, B(text));
  auto file = FileStream::Open(path);
  file->SetPosition(100);
  CsvReader reader(file, false);
  auto e1 = reader.OpenRows();
  auto e2 = reader.OpenRows();
  // e2 runs ahead of e1 here, so the two cannot depend on one shared read position.
  ASSERT_TRUE(e1->Advance());
  ASSERT_TRUE(e2->Advance());
  ASSERT_TRUE(e2->Advance());
  ASSERT_TRUE(e1->Advance());
  // Offsets count from the start position: the first record takes 4 bytes, so the second is at 4
  // and not at 104.
  EXPECT_EQ(e1->RecordOffset(), 4);
  EXPECT_EQ(ReadAll(reader), (Rows{{"a", "b"}, {"c", "d"}}));
  CsvParallelSource ps;
  ASSERT_TRUE(reader.TryGetParallelSource(ps));
  EXPECT_NE(ps.FileHandle, nullptr);
  EXPECT_EQ(ps.Start, 100);
  EXPECT_EQ(ps.Length, static_cast<int64_t>(text.size()) - 100);
  // Letting go of both enumerators and then the reader releases the file before the same path is
  // written again below.
  e1.reset();
  e2.reset();
  reader.Dispose();

  // A file read with a UTF-16 encoding has no parallel source.
  WriteFile(path, Encode(U"a,b\n", TextEncoding::kUtf16Le));
  auto opts = CsvReaderOptions::Default().WithEncoding(TextEncoding::kUtf16Le);
  CsvReader utf16(FileStream::Open(path), false, &opts);
  EXPECT_EQ(ReadAll(utf16), (Rows{{"a", "b"}}));
  EXPECT_FALSE(utf16.TryGetParallelSource(ps));
  EXPECT_EQ(ps.FileHandle, nullptr);
  std::remove(path.c_str());
}

TEST(CsvReaderTest, ParallelSourceOnlyForFilesAndMemory) {
  CsvParallelSource ps;
  auto ms = std::make_shared<MemoryStream>(B("a,b\n"));
  CsvReader seekable_memory(ms, false);
  EXPECT_FALSE(seekable_memory.TryGetParallelSource(ps));
  CsvReader non_seekable(std::make_shared<ChunkedStream>(B("a\n"), std::vector<size_t>{}), false);
  EXPECT_FALSE(non_seekable.TryGetParallelSource(ps));
  // Memory input is offered in converted form: the 8 bytes of UTF-16 become 4 bytes of UTF-8, and
  // the source describes those. A UTF-16 file, as tested above, offers no source.
  auto utf16 = Encode(U"a,b\n", TextEncoding::kUtf16Be);
  auto opts = CsvReaderOptions::Default().WithEncoding(TextEncoding::kUtf16Be);
  CsvReader memory(utf16, &opts);
  ASSERT_TRUE(memory.TryGetParallelSource(ps));
  EXPECT_EQ(std::string(ps.Memory.begin(), ps.Memory.end()), "a,b\n");
  EXPECT_EQ(ps.Length, 4);
  EXPECT_EQ(ps.Start, 0);
}

TEST(CsvReaderTest, NonSeekableReplaysOneEnumerationAtATime) {
  auto stream = std::make_shared<ChunkedStream>(B("a,b\nc,d\n\n"), std::vector<size_t>{3});
  CsvReader reader(stream, true);
  // One pass must end before the next starts, which ReadAll ensures by destroying its enumerator.
  // The last LF closes an empty line, which reads as a row with one empty cell.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(ReadAll(reader), (Rows{{"a", "b"}, {"c", "d"}, {""}}));
  auto open = reader.OpenRows();
  try {
    reader.OpenRows();
    FAIL();
  } catch (const InvalidOperationError& e) {
    EXPECT_EQ(std::string(e.what()),
              "This CsvReader is over a non-seekable stream and cannot be enumerated again: an "
              "enumeration is still open, or one has read past the first 16777216 bytes.");
  }
  // A partly read enumeration: the next one replays and then reads on.
  ASSERT_TRUE(open->Advance());
  open.reset();
  EXPECT_EQ(ReadAll(reader), (Rows{{"a", "b"}, {"c", "d"}, {""}}));
  reader.Dispose();
  EXPECT_FALSE(stream->disposed);  // left open
}

TEST(CsvReaderTest, ReplayBoundaryIsExactlySixteenMebibytes) {
  for (size_t size : {size_t{16777216}, size_t{16777217}}) {
    SCOPED_TRACE(size);
    std::vector<uint8_t> bytes(size, 'x');
    // An LF at every hundredth byte gives 167772 full lines and a tail of 16 or 17 bytes. Both
    // sizes therefore hold 167773 records, which is size / 100 rounded up.
    for (size_t i = 99; i < size; i += 100) bytes[i] = '\n';
    auto stream = std::make_shared<ChunkedStream>(std::move(bytes), std::vector<size_t>{1 << 20});
    CsvReader reader(stream, false);
    {
      // The scope closes this enumeration, so a refusal further down comes from the number of
      // bytes read and not from one still open.
      auto e = reader.OpenRows();
      size_t n = 0;
      while (e->Advance()) ++n;
      EXPECT_EQ(n, (size + 99) / 100);
    }
    if (size == 16777216) {
      auto e = reader.OpenRows();
      EXPECT_TRUE(e->Advance());
    } else {
      EXPECT_THROW(reader.OpenRows(), InvalidOperationError);
    }
  }
}

TEST(CsvReaderTest, Utf16MemoryWithAndWithoutMarkStripping) {
  const std::vector<uint8_t> bytes = {0xFF, 0xFE, 0x61, 0, 0x2C, 0, 0x62, 0};
  auto on = CsvReaderOptions::Default().WithEncoding(TextEncoding::kUtf16Le);
  EXPECT_EQ(ReadAll(CsvReader(bytes, &on)), (Rows{{"a", "b"}}));
  auto off = on.WithDetectEncodingFromByteOrderMark(false);
  // With detection off the mark is kept as the character U+FEFF, which becomes EF BB BF in UTF-8
  // at the front of the first cell.
  EXPECT_EQ(ReadAll(CsvReader(bytes, &off)), (Rows{{"\xEF\xBB\xBF" "a", "b"}}));
}

TEST(CsvReaderTest, EncodingsWithAndWithoutMarksOverEverySource) {
  const std::u32string text = U"id,имя\n1,\"Тест, \U0001F600\"\r\n";
  const Rows expected = {{"id", "имя"}, {"1", "Тест, \xF0\x9F\x98\x80"}};
  const std::string path = TempPath("enc.csv");
  for (TextEncoding e : {TextEncoding::kUtf16Le, TextEncoding::kUtf16Be, TextEncoding::kUtf32Le,
                         TextEncoding::kUtf32Be}) {
    for (bool mark : {false, true}) {
      SCOPED_TRACE(std::string(EncodingName(e)) + (mark ? " with mark" : ""));
      const auto bytes = Encode(mark ? U"\uFEFF" + text : text, e);
      auto opts = CsvReaderOptions::Default().WithEncoding(e);
      EXPECT_EQ(ReadAll(CsvReader(bytes, &opts)), expected);
      // Odd sizes cut through two-byte and four-byte code units, so a partial unit has to be
      // carried from one read to the next.
      for (size_t piece : {size_t{1}, size_t{3}, size_t{5}}) {
        CsvReader r(std::make_shared<ChunkedStream>(bytes, std::vector<size_t>{piece}), false, &opts);
        EXPECT_EQ(ReadAll(r), expected);
      }
      WriteFile(path, bytes);
      EXPECT_EQ(ReadAll(CsvReader(FileStream::Open(path), false, &opts)), expected);
    }
  }
  std::remove(path.c_str());
}

// Regression: with no encoding set, a UTF-16/32 file with a mark used to be
// read as its raw code-unit bytes (NUL-riddled text), silently.
TEST(CsvReaderTest, MarkedUtf16InputWithoutEncodingWasReadAsRawBytes) {
  const std::string path = TempPath("bom.csv");
  const Rows expected = {{"a", "ж"}, {"c", "d"}};
  // The UTF-32 little-endian mark FF FE 00 00 begins with the UTF-16 little-endian mark FF FE, so
  // detection has to look past two bytes to tell them apart.
  for (TextEncoding e : {TextEncoding::kUtf16Le, TextEncoding::kUtf16Be, TextEncoding::kUtf32Le,
                         TextEncoding::kUtf32Be}) {
    SCOPED_TRACE(EncodingName(e));
    const auto bytes = Encode(U"\uFEFFa,ж\nc,d\n", e);
    CsvReader memory(bytes);
    EXPECT_EQ(ReadAll(memory), expected);
    EXPECT_EQ(memory.Options().Encoding(), e);
    CsvReader piped(std::make_shared<ChunkedStream>(bytes, std::vector<size_t>{1}), false);
    EXPECT_EQ(ReadAll(piped), expected);
    EXPECT_EQ(ReadAll(piped), expected);  // replayed after transcoding
    WriteFile(path, bytes);
    CsvReader file(FileStream::Open(path), false);
    EXPECT_EQ(ReadAll(file), expected);
    CsvParallelSource ps;
    EXPECT_FALSE(file.TryGetParallelSource(ps));
    // Detection off: the bytes are read as they are.
    auto off = CsvReaderOptions::Default().WithDetectEncodingFromByteOrderMark(false);
    CsvReader raw(bytes, &off);
    EXPECT_FALSE(raw.Options().Encoding().has_value());
    EXPECT_NE(ReadAll(raw), expected);
  }
  // A UTF-8 mark or no mark selects nothing; short inputs are fine.
  for (const std::string& s : {std::string("\xEF\xBB\xBF" "a\n"), std::string("a\n"),
                               std::string("\xFF"), std::string("")}) {
    const auto bytes = B(s);  // the reader parses the caller's bytes in place
    CsvReader r(bytes);
    EXPECT_FALSE(r.Options().Encoding().has_value());
    // Two of the samples end before even a two-byte mark could be complete; read byte by byte, the
    // stream must still agree with memory.
    CsvReader p(std::make_shared<ChunkedStream>(B(s), std::vector<size_t>{1}), false);
    EXPECT_EQ(ReadAll(p), ReadAll(r));
  }
  std::remove(path.c_str());
}

TEST(CsvReaderTest, ConcurrentEnumerationsOfOneSeekableReader) {
  std::string text;
  // Record 14 is 14,"q""1" and reads as the cells 14 and q"1. The doubled quote needs an unescaped
  // copy of the text, which concurrent enumerations must not share.
  for (int i = 0; i < 20000; ++i) text += std::to_string(i) + ",\"q\"\"" + std::to_string(i % 13) + "\"\n";
  const std::string path = TempPath("concurrent.csv");
  WriteFile(path, B(text));
  CsvReader file(FileStream::Open(path), false);
  const auto bytes = B(text);
  CsvReader memory(bytes);
  const Rows expected = ReadAll(memory);
  ASSERT_EQ(expected.size(), 20000u);
  // Sized before the threads start: each thread writes its own element, so the vector needs no
  // lock and is not reallocated.
  std::vector<Rows> got(8);
  {
    std::vector<std::thread> threads;
    for (size_t t = 0; t < got.size(); ++t) {
      // Odd threads share the file reader and even ones the memory reader, four on each.
      threads.emplace_back([&, t] { got[t] = ReadAll(t % 2 ? file : memory); });
    }
    for (auto& th : threads) th.join();
  }
  for (const Rows& rows : got) EXPECT_EQ(rows, expected);
  std::remove(path.c_str());
}

}  // namespace
}  // namespace tabulo
