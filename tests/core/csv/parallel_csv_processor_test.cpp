// The parallel CSV fold against the sequential reader over generated data
// whose cuts fall inside quoted line breaks, between CR and LF and inside
// records longer than a range; the plan, the boundary scan, failures,
// cancellation and small pools.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <random>

#include <unistd.h>

#include "core/csv/parallel_csv_processor.h"
#include "core/io/array_pool.h"
#include "core/io/errors.h"
#include "core/io/file_stream.h"
#include "core/io/ranged_file_stream.h"
#include "tests/core/csv/csv_test_util.h"
#include "tests/core/parallel/handshake.h"
#include "tests/core/reader/pipeline/fold_util.h"

namespace tabulo {
namespace {

using testing::Counters;
using testing::CountedFold;
using testing::CountedState;
using testing::Hashes;
using testing::HashFold;

// Returns a view, not a copy: the string must outlive the span and whatever reader or source is
// built on it.
std::span<const uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// The process id keeps test processes that run side by side apart, but one name used twice in a
// process overwrites the same file. Callers remove the file themselves.
std::string WriteTemp(const std::string& name, const std::string& bytes) {
  const std::string path = ::testing::TempDir() + "/tabulo_parallel_csv_" +
                           std::to_string(getpid()) + "_" + name;
  // Binary mode keeps CR and LF as they are. The temporary stream closes at the end of this
  // statement, so the file is fully written before its path is returned.
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return path;
}

// Gives the expected result for the parallel runs: one hash per row in file order, after dropping
// header_rows rows. Input with fewer rows than that gives an empty list.
Hashes SequentialTruth(const std::string& bytes, int32_t header_rows) {
  CsvReader reader(Bytes(bytes));
  auto rows = reader.OpenRows();
  Hashes out;
  for (int32_t i = 0; i < header_rows; ++i) {
    if (!rows->Advance()) return out;
  }
  while (rows->Advance()) out.push_back(testing::RowHash(rows->Current()));
  return out;
}

// Runs the fold with a minimum partition size of 0, so that small inputs are not held back by it.
// header_rows means the same count here as in SequentialTruth, which lets the two results be
// compared directly.
template <typename T>
T RunParallel(const CsvReader& reader, const RowAggregation<T>& fold, int32_t header_rows,
              int32_t degree, int64_t chunk, const CancellationToken& token = {},
              WorkerPool* pool = nullptr) {
  SheetParallelOptions options;
  options.DegreeOfParallelism = degree;
  options.HeaderRow = header_rows;
  ParallelCsvProcessor::Tuning tuning;
  tuning.min_partition_bytes = 0;
  tuning.chunk_size = chunk;
  tuning.pool = pool;
  return ParallelCsvProcessor::Run(reader, options, fold, token, tuning);
}

// Builds CSV text from a fixed seed, so a failing case comes back on the next run of the same
// build. Each call advances rng, so adding or reordering calls changes all the data after them.
struct Gen {
  std::mt19937 rng;
  std::string eol = "\n";
  explicit Gen(uint32_t seed) : rng(seed) {}
  std::string Word(int n) {
    std::string w;
    for (int i = 0; i < n; ++i) w += static_cast<char>('a' + rng() % 26);
    return w;
  }
  // A record of a few fields, some quoted with commas, doubled quotes and
  // line breaks of every kind inside.
  std::string Record(int long_every = 0) {
    // A record whose single field is empty comes out as a bare line end, so blank lines are part
    // of the data too.
    std::string r;
    const int fields = 1 + static_cast<int>(rng() % 6);
    for (int f = 0; f < fields; ++f) {
      if (f > 0) r += ',';
      switch (rng() % 6) {
        // Gives text such as "abc,""de""", whose value is abc,"de" with its quotes. The three
        // closing quotes are one doubled quote and the end of the field.
        case 0: r += "\"" + Word(3) + ",\"\"" + Word(2) + "\"\"\""; break;
        case 1: r += "\"" + Word(4) + "\n" + Word(2) + "\r\n" + Word(3) + "\r" + Word(1) + "\""; break;
        case 2: break;  // empty field
        default: r += Word(1 + static_cast<int>(rng() % 12));
      }
    }
    // The test for 0 comes first, so plain records draw no extra random number. Otherwise about
    // one record in long_every gets the long field.
    if (long_every > 0 && rng() % static_cast<uint32_t>(long_every) == 0) {
      r += ",\"";
      // Adds 3000 * 40 letters, 1000 LF and 2000 CRLF, 125,000 bytes in all. That is longer than a
      // 4096 or 65536 byte range, and its quoted line breaks look like record ends to a scan that
      // starts inside it.
      for (int i = 0; i < 3000; ++i) r += Word(40) + (i % 3 == 0 ? "\n" : "\r\n");
      r += "\"";
    }
    return r + eol;
  }
};

struct CsvCase {
  std::string name;
  std::string bytes;
};

std::vector<CsvCase> Cases() {
  std::vector<CsvCase> cases;
  {
    Gen g(1);
    std::string s;
    while (s.size() < 600000) s += g.Record();
    cases.push_back({"quoted line breaks, LF", s});
  }
  {
    Gen g(2);
    g.eol = "\r\n";
    std::string s;
    while (s.size() < 400000) s += g.Record();
    cases.push_back({"quoted line breaks, CRLF", s});
  }
  {
    // Lines of 16 bytes after a first line of 17: every 4 KiB cut falls
    // between a CR and its LF.
    std::string s = "0123456789abcde\r\n";
    while (s.size() < 300000) s += "abcdefg,hijklmn\r\n";
    // The input now ends in a lone CR with no byte after it, so the last record must be closed
    // without waiting for an LF.
    s.erase(s.size() - 1);  // no final LF
    cases.push_back({"cuts between CR and LF", s});
  }
  {
    Gen g(3);
    // Only the record ends become lone CRs; the quoted fields still hold LF, CRLF and CR.
    g.eol = "\r";
    std::string s;
    while (s.size() < 300000) s += g.Record();
    cases.push_back({"lone CR", s});
  }
  {
    // Records longer than whole ranges: ranges with no record start.
    Gen g(4);
    std::string s;
    while (s.size() < 1500000) s += g.Record(40);
    cases.push_back({"records longer than a range", s});
  }
  {
    // A byte-order mark at 0, and the same bytes opening later records,
    // which are text.
    Gen g(5);
    // The letter after the mark in the loop below must not be a hex digit, or it would become part
    // of the \xBF escape.
    std::string s = "\xEF\xBB\xBF";
    while (s.size() < 300000) s += (g.rng() % 3 == 0 ? "\xEF\xBB\xBFz," : "") + g.Record();
    cases.push_back({"byte-order mark", s});
  }
  {
    Gen g(6);
    std::string s;
    while (s.size() < 300000) s += g.Record();
    // Everything after the open quote belongs to one last field, line breaks included. With 70,000
    // letters it outgrows a 65536 byte range, so a range can lie wholly inside it and must add no
    // rows.
    s += "tail,\"never closed\n" + std::string(70000, 'q') + "\r\nmore";
    cases.push_back({"unclosed quote at the end", s});
  }
  return cases;
}

// Compares each case at 4 header counts, 3 degrees and 3 chunk sizes, 36 runs from memory and 36
// from a file. The hashes are an ordered list, so a row that is lost, doubled or combined out of
// order makes the comparison fail.
TEST(ParallelCsvProcessorTest, ParallelFoldEqualsTheSequentialFold) {
  for (const CsvCase& c : Cases()) {
    const std::string path = WriteTemp("diff.csv", c.bytes);
    CsvReader from_memory(Bytes(c.bytes));
    CsvReader from_file(FileStream::Open(path), false);
    CsvParallelSource source;
    // A reader that offers no parallel source can still give the right rows by reading in
    // sequence, so without these two checks the file runs could pass with nothing read in
    // parallel.
    ASSERT_TRUE(from_file.TryGetParallelSource(source));
    ASSERT_NE(source.FileHandle, nullptr);
    for (int32_t h = 0; h <= 3; ++h) {
      const Hashes expected = SequentialTruth(c.bytes, h);
      for (int32_t d : {2, 3, 8}) {
        for (int64_t chunk : {4096, 65536, 262144}) {
          EXPECT_EQ(RunParallel(from_memory, HashFold(), h, d, chunk), expected)
              << c.name << " memory, header " << h << " degree " << d << " chunk " << chunk;
          EXPECT_EQ(RunParallel(from_file, HashFold(), h, d, chunk), expected)
              << c.name << " file, header " << h << " degree " << d << " chunk " << chunk;
        }
      }
    }
    std::remove(path.c_str());
  }
}

TEST(ParallelCsvProcessorTest, DefaultChunkSizeAndLargeInput) {
  // A 1000 byte input still gets 1 MiB and a 1 TiB input stays at 64 MiB. Between them, 64 MiB at
  // degree 2 gives 8 MiB, that is eight chunks or four per worker.
  EXPECT_EQ(ParallelCsvProcessor::DefaultChunkSize(1000, 8), 1048576);
  EXPECT_EQ(ParallelCsvProcessor::DefaultChunkSize(int64_t{64} << 20, 2), 8 << 20);
  EXPECT_EQ(ParallelCsvProcessor::DefaultChunkSize(int64_t{1} << 40, 1), 67108864);
  // The 50 MiB run happens only when the environment variable is set; otherwise the test ends here
  // and passes on the size checks alone.
  if (std::getenv("TABULO_LARGE_TESTS") == nullptr) return;
  Gen g(7);
  std::string s;
  while (s.size() < (50u << 20)) s += g.Record(200);
  const std::string path = WriteTemp("large.csv", s);
  CsvReader reader(FileStream::Open(path), false);
  EXPECT_EQ(RunParallel(reader, HashFold(), 1, 8, 0), SequentialTruth(s, 1));
  std::remove(path.c_str());
}

TEST(ParallelCsvProcessorTest, Utf16FileIsReadSequentially) {
  Gen g(8);
  std::string utf8;
  while (utf8.size() < 300000) utf8 += g.Record();
  // Widens byte by byte, which is right only because Gen writes nothing but ASCII. A byte above
  // 0x7F would turn into a wrong code point.
  std::u32string text(utf8.begin(), utf8.end());
  // FF FE is the little-endian mark. No encoding is passed to the reader, so the check of
  // Options().Encoding() below shows that it was found from the file.
  std::vector<uint8_t> utf16 = {0xFF, 0xFE};
  const std::vector<uint8_t> body = testing_csv::Encode(text, TextEncoding::kUtf16Le);
  utf16.insert(utf16.end(), body.begin(), body.end());
  const std::string path = WriteTemp("utf16.csv", std::string(utf16.begin(), utf16.end()));
  CsvReader reader(FileStream::Open(path), false);
  ASSERT_EQ(reader.Options().Encoding(), TextEncoding::kUtf16Le);
  CsvParallelSource source;
  // Cuts are byte offsets into UTF-8 text, so this file must offer no parallel source, and the run
  // below must still give the rows of the UTF-8 original.
  EXPECT_FALSE(reader.TryGetParallelSource(source));
  EXPECT_FALSE(ParallelCsvProcessor::ShouldPartition(4, 1 << 20, reader.Options()));
  EXPECT_EQ(RunParallel(reader, HashFold(), 1, 4, 4096), SequentialTruth(utf8, 1));
  std::remove(path.c_str());
}

TEST(ParallelCsvProcessorTest, PlanBoundaryAndGateTables) {
  {
    // Empty data still gives one range, [0, 0), so code that walks the plan has an index 0 to work
    // on. A chunk size of 0 lets the plan choose, here 65536.
    CsvChunkPlan p(0, 0, 1, 0);
    EXPECT_EQ(p.ChunkSize(), 65536);
    EXPECT_EQ(p.ChunkCount(), 1);
    EXPECT_EQ(p.GetRange(0), (CsvChunkRange{0, 0, 0}));
  }
  {
    // One byte past a full chunk makes a second range of a single byte, [65536, 65537). TryTake
    // hands ranges out in index order and, once none are left, resets its argument to an empty
    // range.
    CsvChunkPlan p(0, 65537, 1, 65536);
    ASSERT_EQ(p.ChunkCount(), 2);
    EXPECT_EQ(p.GetRange(1), (CsvChunkRange{65536, 65537, 1}));
    CsvChunkRange r;
    EXPECT_TRUE(p.TryTake(r));
    EXPECT_EQ(r.Index, 0);
    EXPECT_TRUE(p.TryTake(r));
    EXPECT_EQ(r.Index, 1);
    EXPECT_FALSE(p.TryTake(r));
    EXPECT_EQ(r, CsvChunkRange{});
  }
  // Each tuple breaks one argument, and the message must name that argument. A constructor that
  // does not throw reaches ADD_FAILURE.
  for (auto [s, n, d, name] : {std::tuple{-1, 0, 1, "dataStart"}, std::tuple{0, -1, 1, "dataLength"},
                               std::tuple{0, 0, 0, "degreeOfParallelism"}}) {
    try {
      CsvChunkPlan p(s, n, d, 0);
      ADD_FAILURE() << name;
    } catch (const ArgumentOutOfRangeError& e) {
      EXPECT_NE(std::string(e.what()).find(name), std::string::npos) << e.what();
    }
  }
  // The LF at offset 4 lies inside quotes and is passed over; the one at 7 ends the record, so the
  // next starts at 8. Cut to 8 bytes, the text ends on that LF and no start is visible, which
  // gives -1.
  const std::string nine = "a,\"x\ny\"\nb";
  EXPECT_EQ(CsvRecordBoundary::NextRecordStart(Bytes(nine), '"', false), 8);
  EXPECT_EQ(CsvRecordBoundary::NextRecordStart(Bytes(nine.substr(0, 8)), '"', false), -1);
  EXPECT_EQ(CsvRecordBoundary::NextRecordStart(Bytes("ab\r\ncd"), '"', false), 4);
  EXPECT_EQ(CsvRecordBoundary::NextRecordStart(Bytes("ab\rcd"), '"', false), 3);
  EXPECT_EQ(CsvRecordBoundary::NextRecordStart(Bytes("ab\r"), '"', false), -1);
  // Against a byte-by-byte walk, over strings of quotes and line ends of
  // every length around the vector width.
  std::mt19937 rng(11);
  for (int t = 0; t < 3000; ++t) {
    std::string b(rng() % 140, 'a');
    // A quarter of the bytes are drawn again from the four characters, so each of quote, CR and LF
    // makes up about one byte in sixteen. Lengths run from 0 to 139.
    for (char& ch : b) ch = "a\"\r\n"[rng() % 4 == 0 ? rng() % 4 : 0];
    const bool inside = rng() % 2 != 0;
    int64_t want = -1;
    bool q = inside;
    for (size_t i = 0; i < b.size(); ++i) {
      if (b[i] == '"') {
        // Flipping at each quote needs no special case for doubled ones: the pair flips twice and
        // leaves the state as it was.
        q = !q;
      } else if (!q && (b[i] == '\r' || b[i] == '\n')) {
        size_t p = i + 1;
        // CRLF counts as one line end, so the start lies after the LF. When no byte follows the
        // line end, the answer is -1.
        if (b[i] == '\r' && p < b.size() && b[p] == '\n') ++p;
        want = p < b.size() ? static_cast<int64_t>(p) : -1;
        break;
      }
    }
    ASSERT_EQ(CsvRecordBoundary::NextRecordStart(Bytes(b), '"', inside), want) << b;
  }
  EXPECT_TRUE(CsvRecordBoundary::EndsLine('\n', 'x'));
  EXPECT_TRUE(CsvRecordBoundary::EndsLine('\r', 'x'));
  // A CR followed by LF is not yet the end of the line; the LF is. A cut between the two therefore
  // does not fall on a record start.
  EXPECT_FALSE(CsvRecordBoundary::EndsLine('\r', '\n'));
  const CsvReaderOptions utf8 = CsvReaderOptions::Default();
  EXPECT_FALSE(ParallelCsvProcessor::ShouldPartition(1, 1 << 20, utf8));
  // 262144 bytes is the smallest size accepted at degree 2 and one byte less is refused. Degree 1
  // and UTF-16 are refused whatever the size here.
  EXPECT_FALSE(ParallelCsvProcessor::ShouldPartition(2, 262143, utf8));
  EXPECT_FALSE(ParallelCsvProcessor::ShouldPartition(2, 262144, utf8.WithEncoding(TextEncoding::kUtf16Le)));
  EXPECT_TRUE(ParallelCsvProcessor::ShouldPartition(2, 262144, utf8));
  EXPECT_TRUE(ParallelCsvProcessor::ShouldPartition(2, 262144, utf8.WithEncoding(TextEncoding::kUtf8)));
}

TEST(ParallelCsvProcessorTest, RecordStartAfterACut) {
  // Offsets: aaa at 0, bbb at 4, ccc at 8, ddd at 13, 17 bytes in all. The CR of the CRLF is at 11
  // and its LF at 12.
  const std::string data = "aaa\nbbb\rccc\r\nddd\n";
  const std::string path = WriteTemp("starts.csv", "PREFIX" + data);
  auto file = FileStream::Open(path);
  // The data begins 6 bytes into the file, after PREFIX. Offsets in ranges and results count from
  // the start of the data, so file and memory must give the same answers.
  CsvParallelSource from_file{file->Handle(), 6, static_cast<int64_t>(data.size()), {}};
  CsvParallelSource from_memory{nullptr, 0, static_cast<int64_t>(data.size()), Bytes(data)};
  struct Case {
    int64_t cut;
    int64_t start;
  };
  // A cut at 4 or 8 is itself a record start, which can be told only from the byte before it. A
  // cut at 12 has a CR before it but an LF on it, so the start moves to 13.
  const Case cases[] = {
      {4, 4},    // right after LF
      {8, 8},    // right after a lone CR
      {12, 13},  // between CR and LF
      {1, 4},
      {14, ParallelCsvProcessor::kNone},  // the last record: none starts in [14, 17)
  };
  for (const CsvParallelSource& s : {from_file, from_memory}) {
    for (const Case& c : cases) {
      EXPECT_EQ(ParallelCsvProcessor::FindRecordStart(s, {c.cut, std::min<int64_t>(c.cut + 4, 17), 1}, '"'),
                c.start)
          << c.cut << (s.FileHandle ? " file" : " memory");
    }
    // Skipping two records, aaa and bbb, leads to ccc at 8. Skipping all four leaves no record,
    // which is kNone and not the data length.
    EXPECT_EQ(ParallelCsvProcessor::RecordStartAfter(s, CsvReaderOptions::Default(), 2), 8);
    EXPECT_EQ(ParallelCsvProcessor::RecordStartAfter(s, CsvReaderOptions::Default(), 4),
              ParallelCsvProcessor::kNone);
    auto reader = ParallelCsvProcessor::OpenReader(s, CsvReaderOptions::Default());
    auto rows = reader->OpenRows();
    ASSERT_TRUE(rows->Advance());
    EXPECT_EQ(testing::FirstCellText(rows->Current()), "aaa");
  }
  std::remove(path.c_str());
}

// Records like most exported files: quoted fields with commas and doubled
// quotes, no line break inside quotes. Roughly a fifth of all cuts fall
// inside quotes.
std::string QuotedRecords(size_t size) {
  std::string s;
  // Each record begins with its own number, so a test can find one by its text. The result runs
  // past size by less than one record.
  for (int i = 0; s.size() < size; ++i) {
    s += std::to_string(i) + ",\"Smith, Wei\",\"say \"\"hi\"\"\"," + std::to_string(i * 7) + "\n";
  }
  return s;
}

TEST(ParallelCsvProcessorTest, ACutInsideQuotesIsFoundFromAFewKiB) {
  const std::string quoted = QuotedRecords(3 << 20);
  // A record of 300 KB without quotes: the window must widen past 64 KiB.
  const std::string long_line = "a,b\n" + std::string(300000, 'x') + "\nnext,1\n" + quoted;
  // data is a reference, so the strings in the table must outlive it; quoted and long_line are
  // locals declared before it.
  struct Case {
    const char* name;
    const std::string& data;
    std::string before_cut;  // the cut falls right after its first occurrence
    std::string start;       // the record the guess must find
    bool within_64k = true;  // the file is read through a window of at most 64 KiB + 1
  };
  // Cut after "Smi", the rest of the line holds seven quotes. Counted from outside quotes, that
  // odd number makes the line end look quoted, so the guess has to work out which state the cut
  // fell in.
  const Case cases[] = {
      {"inside a quoted name", quoted, "1000,\"Smi", "1001,"},
      {"inside doubled quotes", quoted, "2000,\"Smith, Wei\",\"say \"\"h", "2001,"},
      {"on a closing quote", quoted, "3000,\"Smith, Wei", "3001,"},
      {"outside quotes", quoted, "4000,\"Smith, Wei\",", "4001,"},
      {"between doubled quotes", quoted, "5000,\"Smith, Wei\",\"say \"", "5001,"},
      {"in a record longer than 64 KiB", long_line, "a,b\nxx", "next,", false},
  };
  for (const Case& c : cases) {
    const std::string path = WriteTemp("cut.csv", c.data);
    auto file = FileStream::Open(path);
    const int64_t length = static_cast<int64_t>(c.data.size());
    const CsvParallelSource sources[] = {{file->Handle(), 0, length, {}},
                                         {nullptr, 0, length, Bytes(c.data)}};
    const int64_t cut = static_cast<int64_t>(c.data.find(c.before_cut) + c.before_cut.size());
    // Searches from the cut for a line break followed by the wanted number and adds 1 to step past
    // the break.
    const int64_t want = static_cast<int64_t>(c.data.find("\n" + c.start, static_cast<size_t>(cut)) + 1);
    for (const CsvParallelSource& s : sources) {
      // The pool and its statistics are shared by the whole process, so they are reset before each
      // call to make LargestRequest speak of this call alone.
      RawArrayPool::Shared().ResetStats();
      EXPECT_EQ(ParallelCsvProcessor::FindRecordStart(s, {cut, cut + (1 << 20), 1}, '"'), want)
          << c.name << (s.FileHandle ? " file" : " memory");
      if (s.FileHandle != nullptr && c.within_64k) {
        EXPECT_LE(RawArrayPool::Shared().LargestRequest(), 65537u) << c.name;
      }
    }
    std::remove(path.c_str());
  }
  // Whole runs over such records guess every range right: nothing is parsed twice.
  const std::string path = WriteTemp("quoted.csv", quoted);
  CsvReader from_file(FileStream::Open(path), false);
  CsvReader from_memory(Bytes(quoted));
  const Hashes expected = SequentialTruth(quoted, 0);
  for (const CsvReader* reader : {&from_file, &from_memory}) {
    // The counter runs on for the life of the process, so only the difference across a run means
    // anything. No change means that no range had to be parsed again from another start.
    const int64_t reparses = ParallelCsvProcessor::Reparses();
    EXPECT_EQ(RunParallel(*reader, HashFold(), 0, 8, 65536), expected);
    EXPECT_EQ(ParallelCsvProcessor::Reparses(), reparses);
  }
  std::remove(path.c_str());
}

TEST(ParallelCsvProcessorTest, RangedFileStream) {
  const std::string path = WriteTemp("ranged.bin", "0123456789");
  auto file = FileStream::Open(path);
  // Starts at offset 4 of ten bytes: the reads give 4567, then 89, then 0 at the end. The stream
  // only goes forward, so length, position and writing are refused.
  RangedFileStream s(file->Handle(), 4);
  uint8_t buf[4];
  EXPECT_EQ(s.Read(buf), 4u);
  EXPECT_EQ(std::string(buf, buf + 4), "4567");
  EXPECT_EQ(s.Read(buf), 2u);
  EXPECT_EQ(s.Read(buf), 0u);
  EXPECT_FALSE(s.CanSeek());
  EXPECT_THROW(s.Length(), UnsupportedError);
  EXPECT_THROW(s.Position(), UnsupportedError);
  EXPECT_THROW(s.Write(Bytes("x")), UnsupportedError);
  // s is still in scope at the count below, so Dispose itself has to give up the stream's share of
  // the handle; waiting for the destructor would leave the count above 1.
  s.Dispose();
  EXPECT_EQ(file->Handle().use_count(), 1);  // the handle stays with its owner
  EXPECT_THROW(RangedFileStream(nullptr, 0), ArgumentNullError);
  EXPECT_THROW(RangedFileStream(file->Handle(), -1), ArgumentOutOfRangeError);
  std::remove(path.c_str());
}

// Five ranges with failing records in ranges 1 and 3, and a record inside a
// quoted field that only a misguessed range start reads as a record.
std::string FailureData() {
  std::string s = "h1,h2\n";
  for (int range = 0; range < 5; ++range) {
    // The 6 is the length of the header line, so with one header row skipped the cuts fall at 6 +
    // k * 65536 and end is the cut that closes this range.
    const size_t end = 6 + static_cast<size_t>(range + 1) * 65536;
    bool wrote_fail = false;
    // Stops about 200 bytes before the cut, which leaves room for the long field to open before
    // it. The failing record at i == 50 lies near the start of its range.
    for (int i = 0; s.size() < end - 200; ++i) {
      if (!wrote_fail && i == 50 && (range == 1 || range == 3)) {
        s.append("F").append(std::to_string(range)).append(",x\n");
        wrote_fail = true;
      } else if (i % 97 == 0) {
        s += "q,\"quoted\nBOOM,inside\n\"\n";
      } else {
        s.append("r").append(std::to_string(i)).append(",value\n");
      }
    }
    // A quoted field across the cut, holding a line that looks like a record.
    // The cut falls 50 bytes before the line break.
    s.append("long,\"");
    // Fills up to end + 50, so the cut falls among the letters. A reader that takes the cut for
    // unquoted text sees the next line, BOOM,cut, as a record.
    s.append(end + 50 - s.size(), 'z');
    s.append("\nBOOM,cut\nrest\"\n");
  }
  return s;
}

// Ranges finish in no fixed order, so F3 or a false BOOM may fail before F1 does. The caller must
// still get F1, the earliest failure in the file.
TEST(ParallelCsvProcessorTest, FailureInRangeKRaisesTheEarliestAndCombinesNothing) {
  const std::string data = FailureData();
  CsvReader reader(Bytes(data));
  for (int32_t d : {2, 3, 8}) {
    Counters c;
    try {
      RunParallel(reader, CountedFold(c, {"F3", "F1", "BOOM"}), 1, d, 65536);
      FAIL() << "no failure";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "F1");
    }
    // No partial result may be combined once a range has failed. Each state made must also be
    // released, and no worker may still be in the fold when the error arrives.
    EXPECT_EQ(c.combines.load(), 0);
    EXPECT_EQ(c.made.load(), c.released.load());
    EXPECT_EQ(c.accumulating.load(), 0);
  }
}

TEST(ParallelCsvProcessorTest, FailureOfAMisguessedRangeIsNeverRaised) {
  std::string data = FailureData();
  // Without the failing records, only misguessed ranges meet a BOOM record.
  for (const char* f : {"F1,x\n", "F3,x\n"}) data.erase(data.find(f), 5);
  CsvReader reader(Bytes(data));
  const int64_t reparses = ParallelCsvProcessor::Reparses();
  Counters c;
  CountedState s = RunParallel(reader, CountedFold(c, {"BOOM"}), 1, 3, 65536);
  EXPECT_EQ(s.hashes, SequentialTruth(data, 1));
  // Shows that some range really was misguessed and parsed again; without a misguess the test
  // would prove nothing.
  EXPECT_GT(ParallelCsvProcessor::Reparses(), reparses);
  // The one state not released is the result, which s still holds.
  EXPECT_EQ(c.made.load(), c.released.load() + 1);
}

TEST(ParallelCsvProcessorConcurrentTest, CancelJoinsEveryRange) {
  Gen g(9);
  std::string data;
  while (data.size() < 2000000) data += g.Record();
  CsvReader reader(Bytes(data));
  for (int32_t d : {2, 3, 8}) {
    Counters c;
    CancellationSource cancel;
    std::atomic<int64_t> seen{0};
    try {
      RunParallel(reader, CountedFold(c, {}, [&] {
                    // fetch_add returns the old value, so exactly one call, the 5001st, cancels,
                    // from within the fold on whichever thread makes it.
                    if (seen.fetch_add(1) == 5000) cancel.Cancel();
                  }),
                  0, d, 65536, cancel.Token());
      FAIL() << "not cancelled";
    } catch (const OperationCancelledError&) {
    }
    // The hook uses cancel and seen by reference, and both die at the end of this loop pass. Every
    // range must therefore have stopped before the exception leaves Run.
    EXPECT_EQ(c.accumulating.load(), 0);
    EXPECT_EQ(c.made.load(), c.released.load());
    EXPECT_EQ(c.combines.load(), 0);
  }
}

TEST(ParallelCsvProcessorConcurrentTest, SmallPoolsAndCallsFromPoolThreadsComplete) {
  Gen g(10);
  std::string data;
  while (data.size() < 600000) data += g.Record();
  const std::string path = WriteTemp("pool.csv", data);
  CsvReader reader(FileStream::Open(path), false);
  const Hashes expected = SequentialTruth(data, 0);
  {
    // Degree 8 on two threads: the run must finish without waiting for eight workers to exist.
    WorkerPool pool(2);
    EXPECT_EQ(RunParallel(reader, HashFold(), 0, 8, 4096, {}, &pool), expected);
  }
  {
    // The only thread of this pool makes the call itself, so nobody else can take the ranges. Run
    // would hang if it merely waited for posted work.
    WorkerPool pool(1);
    Hashes got;
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    pool.Post([&] {
      Hashes h = RunParallel(reader, HashFold(), 0, 4, 4096, {}, &pool);
      // Notifies while holding the lock, so the waiter cannot return and destroy cv, which dies
      // before the pool does, while the call is still under way.
      std::lock_guard<std::mutex> lock(m);
      got = std::move(h);
      done = true;
      cv.notify_all();
    });
    std::unique_lock<std::mutex> lock(m);
    // The predicate covers a job that finishes before the wait begins, and the time limit reports
    // a deadlock as a failed assertion.
    ASSERT_TRUE(cv.wait_for(lock, testing::kHandshakeLimit, [&] { return done; }));
    EXPECT_EQ(got, expected);
  }
  std::remove(path.c_str());
}

// Work that writes into a place of its own per range (the in-place typed
// road) gets the range with its index, is never run twice at once for one
// range, and the outcome kept for each range is the one from its real start.
TEST(ParallelCsvProcessorConcurrentTest, RangeWalkHandsEachParseItsRange) {
  Gen g(11);
  std::string data;
  while (data.size() < 600000) data += g.Record();
  const std::string path = WriteTemp("walk.csv", data);
  auto file = FileStream::Open(path);
  const auto length = static_cast<int64_t>(data.size());
  const CsvParallelSource sources[] = {{file->Handle(), 0, length, {}},
                                       {nullptr, 0, length, Bytes(data)}};
  const Hashes expected = SequentialTruth(data, 0);
  const RowAggregation<Hashes> fold = HashFold();
  const CsvReaderOptions options;
  for (const CsvParallelSource& source : sources) {
    const CsvChunkPlan plan(0, length, 8, 4096);
    const auto count = static_cast<size_t>(plan.ChunkCount());
    std::vector<std::atomic<int>> running(count);
    std::vector<std::atomic<int>> calls(count);
    // Plain integers written by the workers without a lock. This holds only while no two parses of
    // one range overlap, the rule that running checks; the values are read after ParseRanges
    // returns.
    std::vector<int64_t> last_start(count, -1);
    std::atomic<bool> overlapped{false};
    const int64_t reparses = ParallelCsvProcessor::Reparses();
    const auto outcomes = ParallelCsvProcessor::ParseRanges(
        source, options, plan, 8, [&](const CsvChunkRange& range, int64_t start) {
          const auto k = static_cast<size_t>(range.Index);
          // A count other than 0 means that another parse of this range is still going on, which
          // would let two writers into the same place.
          if (running[k].fetch_add(1) != 0) overlapped = true;
          calls[k].fetch_add(1);
          last_start[k] = start;
          auto o = ParallelCsvProcessor::ParseChunk(source, range, start, options, fold, {});
          running[k].fetch_sub(1);
          return o;
        });
    const char* where = source.FileHandle != nullptr ? "file" : "memory";
    EXPECT_FALSE(overlapped) << where;
    ASSERT_FALSE(outcomes.empty()) << where;
    Hashes got;
    int64_t made = 0;
    for (size_t k = 0; k < outcomes.size(); ++k) {
      // A range may be parsed again from a corrected start, so the outcome kept must belong to the
      // last call made for it, not to the first guess.
      EXPECT_EQ(outcomes[k].Start, last_start[k]) << where << " range " << k;
      // The ranges must form a chain: the first starts at 0 and each next one exactly where the
      // one before says the next record starts. A gap would lose rows and an overlap would double
      // them.
      EXPECT_EQ(outcomes[k].Start, k == 0 ? 0 : outcomes[k - 1].NextRecordStart) << where;
      got.insert(got.end(), outcomes[k].State->begin(), outcomes[k].State->end());
    }
    for (size_t k = 0; k < count; ++k) made += calls[k].load();
    EXPECT_EQ(got, expected) << where;
    EXPECT_EQ(outcomes.back().NextRecordStart, ParallelCsvProcessor::kNone) << where;
    // Cuts inside quotes make some guesses wrong; every parse past the
    // first of each range is a counted re-parse.
    EXPECT_GT(made, static_cast<int64_t>(count)) << where;
    // With 147 ranges and 160 calls, for example, the counter must have risen by 13.
    EXPECT_EQ(made - static_cast<int64_t>(count), ParallelCsvProcessor::Reparses() - reparses)
        << where;
  }
  std::remove(path.c_str());
}

TEST(ParallelCsvProcessorTest, NoDataRecordsGiveTheSeed) {
  const std::string data = "a,b\nc,d\n";
  CsvReader reader(Bytes(data));
  Counters c;
  // Both lines are skipped as headers, so the result is an empty state and only one is ever made.
  EXPECT_TRUE(RunParallel(reader, CountedFold(c, {}), 2, 4, 4096).hashes.empty());
  EXPECT_EQ(c.made.load(), 1);
  // The bytes in data are still there, but a disposed reader must refuse to run over them.
  reader.Dispose();
  EXPECT_THROW(RunParallel(reader, HashFold(), 0, 4, 4096), ObjectDisposedError);
}

}  // namespace
}  // namespace tabulo
