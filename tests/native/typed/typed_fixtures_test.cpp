// Every conversion of every format against files of other producers: the
// expected values in typed.json were computed by the fixture script from
// the written cells with Python's datetime, not by this library.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <string>

#include "tabulo/tabulo.h"
#include "tests/core/reader/xlsx/golden_json.h"

namespace tabulo::native {
namespace {

using testing::Json;

// Parses every file listed in typed.json through the C ABI and compares the returned columns cell
// by cell with the golden values. One array of column specs, built from the golden's own column
// list, serves all the files, so each format has to give the same types under the same names. The
// specs point into vectors local to the test, which must outlive the last parse and keep their
// size.
const std::string kTyped = std::string(TABULO_TEST_DATA_DIR) + "/typed/";

// Copies the message by its reported length, so no terminator is relied on; a null pointer gives
// an empty string.
std::string LastError() {
  int32_t n = 0;
  const char* p = tb_last_error_ptr(&n);
  return p == nullptr ? std::string() : std::string(p, static_cast<size_t>(n));
}

TEST(TypedFixtures, EveryTypeOfEveryFormatMatchesTheGolden) {
  std::ifstream in(kTyped + "typed.json", std::ios::binary);
  const Json golden = Json::Parse(std::string(std::istreambuf_iterator<char>(in), {}));
  const Json& columns = golden["columns"];
  std::vector<std::string> names;
  for (size_t j = 0; j < columns.size(); ++j) names.push_back(columns[j]["name"].string);
  std::vector<const char*> ptrs;
  std::vector<int32_t> lens;
  // A second pass, because growing names could move its strings and leave earlier c_str() pointers
  // dangling.
  for (const std::string& n : names) {
    ptrs.push_back(n.c_str());
    lens.push_back(static_cast<int32_t>(n.size()));
  }
  std::vector<tb_column_spec> specs;
  for (size_t j = 0; j < columns.size(); ++j) {
    // Takes addresses of elements, so ptrs and lens must already be complete.
    specs.push_back(tb_column_spec{&ptrs[j], &lens[j], 1, 0,
                                   static_cast<int32_t>(columns[j]["type"].number), 1});
  }
  for (const auto& [file, expected] : golden["files"].object) {
    SCOPED_TRACE(file);
    const std::string path = kTyped + file;
    uint64_t wb = 0;
    const int32_t format = path.ends_with(".csv") ? TB_FORMAT_CSV : TB_FORMAT_AUTO;
    ASSERT_EQ(tb_open_file(path.data(), static_cast<int32_t>(path.size()), format, nullptr, &wb),
              TB_OK)
        << LastError();
    tb_table t{};
    ASSERT_EQ(tb_parse_typed(wb, 0, specs.data(), static_cast<int32_t>(specs.size()), 1, 1, &t), TB_OK)
        << LastError();
    ASSERT_EQ(t.column_count, static_cast<int32_t>(specs.size()));
    for (size_t j = 0; j < specs.size(); ++j) {
      const NativeColumn& c = t.columns[j];
      const Json& want = expected[j];
      // Stops here on a mismatch, since the loop below indexes both sides by the golden's row
      // count.
      ASSERT_EQ(c.length, static_cast<int64_t>(want.size())) << names[j];
      for (size_t r = 0; r < want.size(); ++r) {
        SCOPED_TRACE(names[j] + " row " + std::to_string(r));
        // One bit per row, lowest bit first: row 10 is bit 2 of byte 1. Without a bitmap every row
        // counts as present.
        const bool present = c.validity == nullptr || ((c.validity[r / 8] >> (r % 8)) & 1) != 0;
        ASSERT_EQ(present, want[r].type != Json::kNull);
        switch (c.type) {
          case TB_COLUMN_STRING: {
            // Row r spans off[r] to off[r + 1], so the offsets hold one entry more than there are
            // rows.
            const auto* off = static_cast<const int32_t*>(c.values);
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(c.data) + off[r],
                                  static_cast<size_t>(off[r + 1] - off[r])),
                      want[r].string);
            break;
          }
          case TB_COLUMN_FLOAT64:
            // Compared exactly, without a tolerance; a null row's slot must hold zero.
            EXPECT_EQ(static_cast<const double*>(c.values)[r], present ? want[r].number : 0.0);
            break;
          case TB_COLUMN_BOOL:
            EXPECT_EQ(static_cast<const uint8_t*>(c.values)[r], present && want[r].boolean ? 1 : 0);
            break;
          case TB_COLUMN_DATE:
            EXPECT_EQ(static_cast<const int32_t*>(c.values)[r],
                      present ? static_cast<int32_t>(want[r].number) : 0);
            break;
          // Every other type is read as 64-bit slots, so a column type of another width needs its
          // own case.
          default:
            EXPECT_EQ(static_cast<const int64_t*>(c.values)[r],
                      present ? static_cast<int64_t>(want[r].number) : 0);
            break;
        }
      }
    }
    // Only now, as c points into the table's memory during the checks.
    tb_free_table(&t);
    tb_close(wb);
  }
}

}  // namespace
}  // namespace tabulo::native
