/*
 * Checks how a C caller's tb_open_options struct becomes reader settings, and the exact text given
 * when a field is refused. Most tests start from Zeroed(), change a few fields and take one of two
 * routes: RejectionOf() returns the failure message, while Convert() runs parsing and conversion
 * and returns the parsed, reader and CSV values together. Both routes go through ParseOpenOptions,
 * so a field case is parsed once for its message and, if accepted, again for its values. The
 * remaining tests cover the order of validation, the two struct layouts, and the export helpers
 * that leave their message in LastError.
 */
#include "native/open_options.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <type_traits>
#include <vector>

#include "native/export_frame.h"

namespace tabulo::native {
namespace {

// The C constants and field types are ABI; the header pins the offsets.
static_assert(TB_OK == 0 && TB_END == -1 && TB_BUFFER_TOO_SMALL == -2 && TB_UNKNOWN_HANDLE == -3 &&
              TB_INVALID_ARGUMENT == -4 && TB_ERROR == -5 && TB_PASSWORD_REQUIRED == -6 &&
              TB_WRONG_PASSWORD == -7);
static_assert(TB_FORMAT_AUTO == 0 && TB_FORMAT_XLS == 1 && TB_FORMAT_XLSX == 2 && TB_FORMAT_XLSB == 3 &&
              TB_FORMAT_CSV == 4);
// Zero has to mean "default" and not "false": a caller who zeroes the struct and sets only
// struct_size must get the library's defaults, and checksum verification, for one, defaults to on.
static_assert(TB_OPT_DEFAULT == 0 && TB_OPT_FALSE == 1 && TB_OPT_TRUE == 2);
// The layouts differ by 112 - 88 = 24 bytes at the end of the struct. StructSizeSelectsTheLayout
// below shows what happens to the fields in that tail.
static_assert(TB_OPEN_OPTIONS_SIZE == 112 && TB_OPEN_OPTIONS_SIZE_6_0 == 88);
// Offsets alone would not notice a field changing to another type of the same width, such as
// int64_t to uint64_t. That would turn a negative value, which the parser must refuse, into a huge
// positive one.
static_assert(std::is_same_v<decltype(tb_open_options::max_total_decompressed_bytes), int64_t> &&
              std::is_same_v<decltype(tb_open_options::max_shared_string_bytes), int64_t> &&
              std::is_same_v<decltype(tb_open_options::source_cache_bytes), int64_t> &&
              std::is_same_v<decltype(tb_open_options::max_buffered_bytes), int64_t> &&
              std::is_same_v<decltype(tb_open_options::password), const char*> &&
              std::is_same_v<decltype(tb_open_options::source_cache_block_bytes), int32_t> &&
              std::is_same_v<decltype(tb_buffer::length), int64_t> &&
              std::is_same_v<decltype(tb_buffer::data), uint8_t*>);

// Gives the smallest struct the parser accepts. struct_size has to be filled in after the memset,
// because a declared size of 0 is itself refused.
tb_open_options Zeroed() {
  tb_open_options o;
  std::memset(&o, 0, sizeof o);
  o.struct_size = TB_OPEN_OPTIONS_SIZE;
  return o;
}

// The message ParseOpenOptions fails with, or "" when it accepts.
std::string RejectionOf(const tb_open_options* o) {
  // Only ArgumentCheckError counts as a rejection. Any other exception leaves this helper and
  // fails the calling test, so it cannot be mistaken for an accepted struct.
  try {
    (void)ParseOpenOptions(o);
  } catch (const ArgumentCheckError& e) {
    return e.Message();
  }
  return "";
}

// Keeps all three stages side by side, so a check can tell a field that was left unset in parsed
// from the default that appears later in reader or csv.
struct Result {
  ParsedOpenOptions parsed;
  TabuloOptions reader;
  CsvReaderOptions csv;
};

// Expects options that parse: a rejection is thrown out of here, not returned. Callers expecting a
// refusal use RejectionOf() instead.
Result Convert(const tb_open_options* o) {
  Result r;
  r.parsed = ParseOpenOptions(o);
  r.reader = NativeOpenOptionsRaw::ToReaderOptions(r.parsed);
  // Copies the CSV options out of the reader options. The dereference relies on ToReaderOptions
  // having set them, even when no csv_ field was given.
  r.csv = *r.reader.Csv();
  return r;
}

using Setter = std::function<void(tb_open_options&)>;
using Check = std::function<void(const Result&)>;

// One row of the table below. A row with a rejection leaves check empty as {}, and calling an
// empty std::function throws, so a row with an empty rejection must supply a check.
struct FieldCase {
  const char* name;
  Setter set;
  std::string rejection;  // "" = accepted, then `check` runs
  Check check;
};

// Joins the pieces with no separators of its own, so each rule starts with a space and ends with
// "got ". Msg("csv_delimiter", kByte, "256") gives "tb_open_options.csv_delimiter must be 0
// (default) or a byte value 1-255; got 256."
std::string Msg(const char* field, const char* rule, const char* value) {
  return std::string("tb_open_options.") + field + rule + value + ".";
}
constexpr const char* kByte = " must be 0 (default) or a byte value 1-255; got ";
constexpr const char* kLimit = " must be 0 (default) or a positive value; got ";
constexpr const char* kTri = " must be TB_OPT_DEFAULT/FALSE/TRUE (0/1/2); got ";

// Mixes one-, two- and four-byte UTF-8 sequences: 1 + 2 + 1 + 1 + 4 = 9 bytes. The array also
// holds a terminating NUL, which is why the length passed is sizeof minus 1.
const char kPassword[] = "p\xC3\xA4ss\xF0\x9F\x98\x80";  // "päss😀"

TEST(OpenOptionsTest, EveryFieldAcceptsAndRejectsItsValues) {
  // Declared before the table because the password setters capture it by reference. It is 4097
  // bytes long so that the length one past the limit still describes real memory.
  const std::string long_password(4097, 'k');
  const FieldCase cases[] = {
      // Byte options.
      {"delimiter 0 keeps comma", [](auto& o) { o.csv_delimiter = 0; }, "",
       [](const Result& r) { EXPECT_EQ(r.csv.Delimiter(), 44); EXPECT_FALSE(r.parsed.csv_delimiter); }},
      {"delimiter 59", [](auto& o) { o.csv_delimiter = 59; }, "", [](const Result& r) { EXPECT_EQ(r.csv.Delimiter(), 59); }},
      {"delimiter 255", [](auto& o) { o.csv_delimiter = 255; }, "", [](const Result& r) { EXPECT_EQ(r.csv.Delimiter(), 255); }},
      {"delimiter 256", [](auto& o) { o.csv_delimiter = 256; }, Msg("csv_delimiter", kByte, "256"), {}},
      {"delimiter -1", [](auto& o) { o.csv_delimiter = -1; }, Msg("csv_delimiter", kByte, "-1"), {}},
      {"quote 39", [](auto& o) { o.csv_quote = 39; }, "", [](const Result& r) { EXPECT_EQ(r.csv.Quote(), 39); }},
      {"quote 300", [](auto& o) { o.csv_quote = 300; },
       "tb_open_options.csv_quote must be 0 (default) or a byte value 1-255; got 300.", {}},
      // int32 limits.
      {"csv cell bytes", [](auto& o) { o.csv_max_cell_bytes = 1000; }, "",
       [](const Result& r) {
         // The CSV limit stops at the CSV options: the reader's own cell limit stays at its
         // default of 33554432 (32 MiB).
         EXPECT_EQ(r.csv.MaxCellBytes(), 1000);
         EXPECT_EQ(r.csv.MaxCellBytesOverride(), 1000);
         EXPECT_EQ(r.reader.MaxCellBytes(), 33554432);
       }},
      {"csv cell bytes -1", [](auto& o) { o.csv_max_cell_bytes = -1; }, Msg("csv_max_cell_bytes", kLimit, "-1"), {}},
      {"cell bytes stay out of csv", [](auto& o) { o.max_cell_bytes = 77; }, "",
       [](const Result& r) {
         // The opposite direction: 77 reaches the reader only. The CSV side carries 33554432 as an
         // explicit override, so the workbook limit does not show through there.
         EXPECT_EQ(r.reader.MaxCellBytes(), 77);
         EXPECT_EQ(r.csv.MaxCellBytes(), 33554432);
         EXPECT_EQ(r.csv.MaxCellBytesOverride(), 33554432);
       }},
      {"cell bytes min", [](auto& o) { o.max_cell_bytes = INT32_MIN; }, Msg("max_cell_bytes", kLimit, "-2147483648"), {}},
      {"zip entries", [](auto& o) { o.max_zip_entries = 10; }, "", [](const Result& r) { EXPECT_EQ(r.reader.MaxZipEntries(), 10); }},
      {"zip entries -1", [](auto& o) { o.max_zip_entries = -1; },
       "tb_open_options.max_zip_entries must be 0 (default) or a positive value; got -1.", {}},
      // int64 limits.
      {"total bytes", [](auto& o) { o.max_total_decompressed_bytes = int64_t{1} << 40; }, "",
       [](const Result& r) { EXPECT_EQ(r.reader.MaxTotalDecompressedBytes(), int64_t{1} << 40); }},
      {"total bytes min", [](auto& o) { o.max_total_decompressed_bytes = INT64_MIN; },
       Msg("max_total_decompressed_bytes", kLimit, "-9223372036854775808"), {}},
      {"shared strings", [](auto& o) { o.max_shared_string_bytes = 5; }, "",
       [](const Result& r) { EXPECT_EQ(r.reader.MaxSharedStringBytes(), 5); }},
      {"shared strings -1", [](auto& o) { o.max_shared_string_bytes = -1; }, Msg("max_shared_string_bytes", kLimit, "-1"), {}},
      {"cache bytes", [](auto& o) { o.source_cache_bytes = 1000; }, "",
       [](const Result& r) { EXPECT_EQ(r.parsed.SourceCacheBytes(), 1000); }},
      {"cache bytes -1 fails every open", [](auto& o) { o.source_cache_bytes = -1; }, Msg("source_cache_bytes", kLimit, "-1"), {}},
      {"buffered bytes", [](auto& o) { o.max_buffered_bytes = 10; }, "",
       [](const Result& r) { EXPECT_EQ(r.parsed.MaxBufferedBytes(), 10); }},
      {"buffered bytes -2", [](auto& o) { o.max_buffered_bytes = -2; }, Msg("max_buffered_bytes", kLimit, "-2"), {}},
      // Tri-states.
      {"sniff 0", [](auto& o) { o.csv_sniff_dialect = TB_OPT_DEFAULT; }, "", [](const Result& r) { EXPECT_FALSE(r.csv.SniffDialect()); }},
      {"sniff 1", [](auto& o) { o.csv_sniff_dialect = TB_OPT_FALSE; }, "", [](const Result& r) { EXPECT_FALSE(r.csv.SniffDialect()); }},
      {"sniff 2", [](auto& o) { o.csv_sniff_dialect = TB_OPT_TRUE; }, "", [](const Result& r) { EXPECT_TRUE(r.csv.SniffDialect()); }},
      {"sniff 3", [](auto& o) { o.csv_sniff_dialect = 3; },
       "tb_open_options.csv_sniff_dialect must be TB_OPT_DEFAULT/FALSE/TRUE (0/1/2); got 3.", {}},
      {"sniff -1", [](auto& o) { o.csv_sniff_dialect = -1; }, Msg("csv_sniff_dialect", kTri, "-1"), {}},
      {"bom off", [](auto& o) { o.csv_detect_bom = TB_OPT_FALSE; }, "",
       [](const Result& r) { EXPECT_FALSE(r.csv.DetectEncodingFromByteOrderMark()); }},
      {"bom on", [](auto& o) { o.csv_detect_bom = TB_OPT_TRUE; }, "",
       [](const Result& r) { EXPECT_TRUE(r.csv.DetectEncodingFromByteOrderMark()); }},
      {"bom 9", [](auto& o) { o.csv_detect_bom = 9; }, Msg("csv_detect_bom", kTri, "9"), {}},
      {"csv intern", [](auto& o) { o.csv_intern_strings = TB_OPT_TRUE; }, "",
       [](const Result& r) {
         EXPECT_TRUE(r.csv.InternStrings());
         EXPECT_EQ(r.csv.InternStringsOverride(), true);
         EXPECT_FALSE(r.reader.InternStrings());
       }},
      {"csv intern 3", [](auto& o) { o.csv_intern_strings = 3; }, Msg("csv_intern_strings", kTri, "3"), {}},
      {"prefetch", [](auto& o) { o.prefetch_decompression = TB_OPT_TRUE; }, "",
       [](const Result& r) { EXPECT_TRUE(r.reader.PrefetchDecompression()); }},
      {"prefetch 4", [](auto& o) { o.prefetch_decompression = 4; }, Msg("prefetch_decompression", kTri, "4"), {}},
      {"intern stays out of csv", [](auto& o) { o.intern_strings = TB_OPT_TRUE; }, "",
       [](const Result& r) {
         // As with the cell limits, interning for workbooks must not switch it on for CSV, so the
         // CSV override is pinned to false even though the caller left csv_intern_strings at 0.
         EXPECT_TRUE(r.reader.InternStrings());
         EXPECT_FALSE(r.csv.InternStrings());
         EXPECT_EQ(r.csv.InternStringsOverride(), false);
       }},
      {"intern 5", [](auto& o) { o.intern_strings = 5; }, Msg("intern_strings", kTri, "5"), {}},
      {"checksums off", [](auto& o) { o.verify_zip_checksums = TB_OPT_FALSE; }, "",
       [](const Result& r) { EXPECT_FALSE(r.reader.VerifyZipChecksums()); }},
      {"checksums 7", [](auto& o) { o.verify_zip_checksums = 7; }, Msg("verify_zip_checksums", kTri, "7"), {}},
      // Password.
      {"password utf-8", [](auto& o) { o.password = kPassword; o.password_len = sizeof kPassword - 1; }, "",
       [](const Result& r) {
         // The assertion comes first because the next line dereferences the password. It leaves
         // only this lambda, and the loop goes on to the next case.
         ASSERT_TRUE(r.reader.Password());
         // The 9 UTF-8 bytes become 6 UTF-16 code units: four for the first four characters and a
         // surrogate pair for the last.
         EXPECT_EQ(r.reader.Password()->CodeUnits(), std::u16string(u"p\u00E4ss\U0001F600"));
         EXPECT_EQ(r.reader.Password(), r.parsed.password);
       }},
      {"password empty counts as given", [](auto& o) { o.password = kPassword; o.password_len = 0; }, "",
       [](const Result& r) {
         // The pointer decides whether a password was given, not the length. Non-null with length
         // 0 is an empty password, while null with length 0, tested further down, is none at all.
         ASSERT_TRUE(r.reader.Password());
         EXPECT_TRUE(r.reader.Password()->CodeUnits().empty());
       }},
      {"password 4096", [&](auto& o) { o.password = long_password.data(); o.password_len = 4096; }, "",
       [](const Result& r) { EXPECT_EQ(r.reader.Password()->CodeUnits().size(), 4096u); }},
      {"password 4097", [&](auto& o) { o.password = long_password.data(); o.password_len = 4097; },
       "tb_open_options.password_len must be between 0 and 4096; got 4097.", {}},
      {"password -1", [&](auto& o) { o.password = long_password.data(); o.password_len = -1; },
       "tb_open_options.password_len must be between 0 and 4096; got -1.", {}},
      {"null password with length", [](auto& o) { o.password = nullptr; o.password_len = 5; },
       "tb_open_options.password_len is 5 but password is null.", {}},
      {"null password", [](auto& o) { o.password = nullptr; o.password_len = 0; }, "",
       [](const Result& r) { EXPECT_FALSE(r.reader.Password()); }},
      // Cache block size: taken as given, either sign.
      {"block default", [](auto& o) { o.source_cache_block_bytes = 0; }, "",
       [](const Result& r) {
         // The parsed field stays unset for 0, and the accessor supplies the default of 4194304 (4
         // MiB). This is how 0 remains distinct from -1, which is kept as a real value.
         EXPECT_FALSE(r.parsed.source_cache_block_bytes);
         EXPECT_EQ(r.parsed.SourceCacheBlockBytes(), 4194304);
       }},
      {"block -1 means no cache", [](auto& o) { o.source_cache_block_bytes = -1; }, "",
       [](const Result& r) { EXPECT_EQ(r.parsed.SourceCacheBlockBytes(), -1); }},
      {"block 65536", [](auto& o) { o.source_cache_block_bytes = 65536; }, "",
       [](const Result& r) { EXPECT_EQ(r.parsed.SourceCacheBlockBytes(), 65536); }},
  };
  for (const FieldCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh struct, so a bad value from one row cannot cause the rejection seen
    // in the next.
    tb_open_options o = Zeroed();
    c.set(o);
    EXPECT_EQ(RejectionOf(&o), c.rejection);
    // Rejected rows stop here: Convert() would throw for them, and their check is empty.
    if (c.rejection.empty()) {
      const Result r = Convert(&o);
      c.check(r);
      // Never settable from C.
      EXPECT_FALSE(r.reader.VerifyEncryptedIntegrity());
      EXPECT_EQ(r.reader.MaxPasswordSpinCount(), 100000);
    }
  }
}

TEST(OpenOptionsTest, NullAndZeroedOptionsGiveEveryDefault) {
  // The expected CSV options carry both overrides explicitly, since the conversion pins them even
  // when the caller passes NULL.
  const CsvReaderOptions csv_defaults =
      CsvReaderOptions::Default().WithMaxCellBytesOverride(33554432).WithInternStringsOverride(false);
  // The expected value owns its own CsvReaderOptions object, so the equality test below cannot
  // pass by comparing pointers; the contents have to match.
  const TabuloOptions expected =
      TabuloOptions::Default().WithCsv(std::make_shared<const CsvReaderOptions>(csv_defaults));
  const tb_open_options zeroed = Zeroed();
  // The cast gives both list elements the same type. A bare nullptr beside &zeroed would leave the
  // loop's list with no single type to deduce.
  for (const tb_open_options* o : {static_cast<const tb_open_options*>(nullptr), &zeroed}) {
    SCOPED_TRACE(o == nullptr ? "NULL" : "zeroed");
    const Result r = Convert(o);
    EXPECT_EQ(r.reader, expected);
    // Pins the printed form as well as the values. An unset password prints as nothing after
    // "Password = ", and the CSV part does not show the two overrides, so only the comparison
    // above can cover those.
    EXPECT_EQ(r.reader.ToString(),
              "TabuloOptions { MaxTotalDecompressedBytes = 536870912, MaxCellBytes = 33554432, "
              "MaxSharedStringBytes = 134217728, MaxZipEntries = 65536, PrefetchDecompression = False, "
              "VerifyZipChecksums = True, InternStrings = False, Password = , "
              "VerifyEncryptedIntegrity = False, MaxPasswordSpinCount = 100000, Csv = CsvReaderOptions "
              "{ Delimiter = 44, Quote = 34, Encoding = , DetectEncodingFromByteOrderMark = True, "
              "SniffDialect = False } }");
    EXPECT_EQ(r.parsed.SourceCacheBlockBytes(), 4194304);
    EXPECT_EQ(r.parsed.SourceCacheBytes(), 67108864);
    // This default is 56 below the largest int32 value, 2147483647.
    EXPECT_EQ(r.parsed.MaxBufferedBytes(), 2147483591);
  }
}

// Each entry makes exactly one field bad; listed in validation order.
const std::vector<std::pair<Setter, std::string>>& OrderedBadFields() {
  // Built on the first call and never destroyed, so the returned reference stays valid for the
  // whole run.
  static const auto* list = new std::vector<std::pair<Setter, std::string>>{
      {[](auto& o) { o.csv_delimiter = 256; }, "csv_delimiter"},
      {[](auto& o) { o.csv_quote = -3; }, "csv_quote"},
      {[](auto& o) { o.csv_max_cell_bytes = -1; }, "csv_max_cell_bytes"},
      {[](auto& o) { o.max_cell_bytes = -1; }, "max_cell_bytes"},
      {[](auto& o) { o.max_zip_entries = -1; }, "max_zip_entries"},
      {[](auto& o) { o.max_total_decompressed_bytes = -1; }, "max_total_decompressed_bytes"},
      {[](auto& o) { o.max_shared_string_bytes = -1; }, "max_shared_string_bytes"},
      {[](auto& o) { o.source_cache_bytes = -1; }, "source_cache_bytes"},
      {[](auto& o) { o.max_buffered_bytes = -1; }, "max_buffered_bytes"},
      {[](auto& o) { o.csv_sniff_dialect = 3; }, "csv_sniff_dialect"},
      {[](auto& o) { o.csv_detect_bom = 3; }, "csv_detect_bom"},
      {[](auto& o) { o.csv_intern_strings = 3; }, "csv_intern_strings"},
      {[](auto& o) { o.prefetch_decompression = 3; }, "prefetch_decompression"},
      {[](auto& o) { o.intern_strings = 3; }, "intern_strings"},
      {[](auto& o) { o.verify_zip_checksums = 3; }, "verify_zip_checksums"},
      {[](auto& o) { o.password = nullptr; o.password_len = 1; }, "password_len"},
  };
  return *list;
}

// Starts with all 16 fields bad and drops one from the front each round: round 0 must name
// csv_delimiter, and the last round, with only the password pair bad, must name password_len. A
// new field belongs in the list at the place where the parser checks it.
TEST(OpenOptionsTest, ValidationOrderReportsOnlyTheFirstBadField) {
  const auto& fields = OrderedBadFields();
  for (size_t first = 0; first < fields.size(); ++first) {
    SCOPED_TRACE(fields[first].second);
    tb_open_options o = Zeroed();
    for (size_t k = first; k < fields.size(); ++k) fields[k].first(o);
    const std::string message = RejectionOf(&o);
    // rfind with position 0 matches only at the start of the message. The trailing space makes the
    // whole field name match, not just the beginning of a longer one.
    EXPECT_EQ(message.rfind("tb_open_options." + fields[first].second + " ", 0), 0u) << message;
  }
  // The example of a bad csv_quote together with a bad max_cell_bytes.
  tb_open_options o = Zeroed();
  o.csv_quote = 300;
  o.max_cell_bytes = -1;
  EXPECT_EQ(RejectionOf(&o), "tb_open_options.csv_quote must be 0 (default) or a byte value 1-255; got 300.");
}

TEST(OpenOptionsTest, StructSizeSelectsTheLayout) {
  // Declared sizes other than the two layouts are refused before any field.
  for (int32_t size : {0, 104, 120, -1, 87, 89, 111, 113}) {
    SCOPED_TRACE(size);
    tb_open_options o = Zeroed();
    o.struct_size = size;
    // Adds a second fault that would be reported if fields were examined, so the size message
    // proves that the size check comes first.
    o.csv_quote = 300;
    EXPECT_EQ(RejectionOf(&o), "tb_open_options.struct_size is " + std::to_string(size) +
                                   ", but this library expects 112 (or 88 for the 6.0 layout).");
  }

  // The 6.0 layout: exactly 88 bytes are read (a heap block of that size
  // lets ASan catch any read past it); the later fields take their defaults.
  tb_open_options full = Zeroed();
  full.struct_size = TB_OPEN_OPTIONS_SIZE_6_0;
  full.csv_delimiter = ';';
  full.max_zip_entries = 9;
  void* block = std::malloc(TB_OPEN_OPTIONS_SIZE_6_0);
  std::memcpy(block, &full, TB_OPEN_OPTIONS_SIZE_6_0);
  const Result r = Convert(static_cast<const tb_open_options*>(block));
  // Freed before the results are examined, so nothing in r may still point into the caller's
  // struct.
  std::free(block);
  EXPECT_EQ(r.csv.Delimiter(), ';');
  EXPECT_EQ(r.reader.MaxZipEntries(), 9);
  EXPECT_TRUE(r.reader.VerifyZipChecksums());
  EXPECT_EQ(r.parsed.SourceCacheBlockBytes(), 4194304);
  EXPECT_EQ(r.parsed.SourceCacheBytes(), 67108864);
  EXPECT_EQ(r.parsed.MaxBufferedBytes(), 2147483591);

  // Values that would be rejected beyond offset 88 are never looked at.
  full.source_cache_bytes = -1;
  full.max_buffered_bytes = -1;
  full.verify_zip_checksums = 99;
  // The object really is 112 bytes long, with bad values in its tail. Only the declared size of 88
  // keeps them from being rejected.
  EXPECT_EQ(RejectionOf(&full), "");
  const NativeOpenOptionsRaw raw = NativeOpenOptionsRaw::CopyFromNative(&full);
  // The copy is normalised to the full layout: struct_size becomes 112 and the tail is zero, so
  // later code handles one layout and sees 0, the default, in the fields the caller did not
  // declare.
  EXPECT_EQ(raw.Raw().struct_size, TB_OPEN_OPTIONS_SIZE);
  EXPECT_EQ(raw.Raw().verify_zip_checksums, 0);
  EXPECT_EQ(raw.Raw().source_cache_bytes, 0);

  // The full layout reads them.
  full.struct_size = TB_OPEN_OPTIONS_SIZE;
  // Only struct_size changed, and the same bytes now fail. Three tail fields are bad, and
  // source_cache_bytes is named because it is validated before the other two.
  EXPECT_EQ(RejectionOf(&full), Msg("source_cache_bytes", kLimit, "-1"));
}

TEST(OpenOptionsTest, TryCopyOpenOptionsStoresTheSizeMessage) {
  NativeOpenOptionsRaw raw;
  bool present = true;
  LastError::Set("stale");
  // NULL options are a success, not an error. The present flag, which starts as true here, has to
  // be overwritten to tell the caller that nothing was copied.
  EXPECT_TRUE(Exports::TryCopyOpenOptions(nullptr, &raw, &present));
  EXPECT_FALSE(present);

  tb_open_options o = Zeroed();
  o.csv_delimiter = 9;
  EXPECT_TRUE(Exports::TryCopyOpenOptions(&o, &raw, &present));
  EXPECT_TRUE(present);
  EXPECT_EQ(raw.Raw().csv_delimiter, 9);

  o.struct_size = 16;
  // Cleared first so that the message checked below can only come from this call.
  LastError::Clear();
  EXPECT_FALSE(Exports::TryCopyOpenOptions(&o, &raw, &present));
  // The flag was true after the previous call, so a failed copy must reset it and not leave the
  // old answer standing.
  EXPECT_FALSE(present);
  EXPECT_EQ(LastError::View(),
            "tb_open_options.struct_size is 16, but this library expects 112 (or 88 for the 6.0 layout).");
}

TEST(OpenOptionsTest, SharedParsersTakeTheStructureName) {
  // The return type is spelled out because the two return statements would otherwise deduce
  // different types.
  auto rejection = [](auto&& f) -> std::string {
    try {
      f();
    } catch (const ArgumentCheckError& e) {
      return e.Message();
    }
    return "";
  };
  EXPECT_EQ(rejection([] { (void)NativeOpenOptionsRaw::ParseTriState(3, "tb_write_options", "date1904"); }),
            "tb_write_options.date1904 must be TB_OPT_DEFAULT/FALSE/TRUE (0/1/2); got 3.");
  EXPECT_EQ(rejection([] { (void)NativeOpenOptionsRaw::ParseByteOption(-7, "tb_csv_options", "delimiter"); }),
            "tb_csv_options.delimiter must be 0 (default) or a byte value 1-255; got -7.");
  // 1 is TB_OPT_FALSE, so the tri-state 1 parses to false, unlike the usual C reading of 1 as
  // true.
  EXPECT_EQ(NativeOpenOptionsRaw::ParseTriState(1, "x", "y"), false);
  EXPECT_EQ(NativeOpenOptionsRaw::ParseByteOption(1, "x", "y"), uint8_t{1});
  EXPECT_EQ(NativeOpenOptionsRaw::ParseLimit(int64_t{1}, "y"), int64_t{1});
}

TEST(OpenOptionsTest, ThroughTheFrameARejectionIsInvalidArgumentWithItsMessage) {
  tb_open_options o = Zeroed();
  o.csv_sniff_dialect = 3;
  // The exception must not leave the frame: it is turned into the status code, and its message is
  // stored where LastError can return it. TB_OK is returned only if the bad value was accepted.
  const int32_t status = OpenExportFrame("tb_open_file", [&] {
    (void)ParseOpenOptions(&o);
    return TB_OK;
  });
  EXPECT_EQ(status, TB_INVALID_ARGUMENT);
  EXPECT_EQ(LastError::View(), Msg("csv_sniff_dialect", kTri, "3"));
}

TEST(OpenOptionsTest, PasswordNeverAppearsInMessagesOrPrintedOptions) {
  const char secret[] = "hunter2-Secret";
  tb_open_options o = Zeroed();
  o.password = secret;
  // Far longer than the 15-byte array behind the pointer, so the length has to be refused before
  // the password bytes are read.
  o.password_len = 5000;
  const std::string message = RejectionOf(&o);
  EXPECT_EQ(message, "tb_open_options.password_len must be between 0 and 4096; got 5000.");
  o.password_len = static_cast<int32_t>(sizeof secret - 1);
  const Result r = Convert(&o);
  const std::string printed = r.reader.ToString();
  EXPECT_EQ(printed.find("hunter2"), std::string::npos);
  // The printed form still shows that a password was given, unlike the empty text printed for
  // none.
  EXPECT_NE(printed.find("Password = ExcelPassword(set)"), std::string::npos);
}

}  // namespace
}  // namespace tabulo::native
