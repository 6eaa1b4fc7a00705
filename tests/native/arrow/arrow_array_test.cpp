// Arrow schema and array trees built from column specs and hand-built column
// blocks: formats, flags, names, buffers and null counts per type, the bool
// repacking, ownership through the release callbacks (including children
// moved out of their parent), and refused allocations at every step.
#include "native/arrow/arrow_array.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace tabulo::native::ArrowApi {
namespace {

// With `names` left empty the built field is named after its column position, which kThreeSpecs
// and the ownership tests rely on.
NativeColumnSpec Spec(int32_t type, bool nullable, std::vector<std::string> names = {}) {
  NativeColumnSpec s;
  s.Names = std::move(names);
  s.Type = type;
  s.Nullable = nullable;
  return s;
}

// The copy comes from malloc because the blocks are later released with std::free, either by
// FreeBlocks or by whoever takes them over.
template <class T>
T* MallocCopy(const std::vector<T>& v) {
  // An empty vector still asks for one byte, since malloc(0) may return NULL and the tests need a
  // real pointer to compare.
  auto* p = static_cast<T*>(std::malloc(v.empty() ? 1 : v.size() * sizeof(T)));
  // data() of an empty vector may be null, and memcpy must not be given a null pointer even for
  // zero bytes.
  if (!v.empty()) std::memcpy(p, v.data(), v.size() * sizeof(T));
  return p;
}

uint8_t* MallocBytes(std::vector<uint8_t> v) { return MallocCopy(v); }

// Compares raw bytes, padding included, so the object has to be cleared with memset beforehand for
// the result to mean anything.
bool AllZero(const void* p, size_t n) {
  const auto* b = static_cast<const uint8_t*>(p);
  for (size_t i = 0; i < n; ++i) {
    if (b[i] != 0) return false;
  }
  return true;
}

// Refuses the allocation numbered `g_fail_at` (0-based) and counts calls.
int g_calls = 0;
// -1 matches no call number, because g_calls counts up from 0, so nothing is refused.
int g_fail_at = -1;
void* CountingAlloc(size_t n) {
  // The counter advances on a refused call too, so exactly one call fails: with g_fail_at = 2,
  // calls 0 and 1 succeed, call 2 returns NULL and call 3 succeeds again. g_calls must be reset to
  // 0 before each run.
  if (g_calls++ == g_fail_at) return nullptr;
  return std::malloc(n);
}

// Works on a column whose blocks were partly or wholly moved out, because free(NULL) does nothing.
// Resetting the struct afterwards makes a second call harmless.
void FreeBlocks(ColumnBlocks& c) {
  std::free(c.values);
  std::free(c.validity);
  std::free(c.data);
  c = {};
}

TEST(ArrowSchemaTest, ChildFieldPerTypeWithFormatFlagsAndName) {
  struct Case {
    int32_t type;
    bool nullable;
    const char* format;
  } const cases[] = {
      {TB_COLUMN_STRING, false, "u"},   {TB_COLUMN_INT64, true, "l"},  {TB_COLUMN_FLOAT64, false, "g"},
      {TB_COLUMN_BOOL, true, "b"},      {TB_COLUMN_DATE, false, "tdD"}, {TB_COLUMN_TIME, true, "ttu"},
      {TB_COLUMN_TIMESTAMP, false, "tsu:"},
  };
  std::vector<NativeColumnSpec> specs;
  // The type number goes into the name, so the check below ties each child's name to the same spec
  // as its format.
  for (const auto& c : cases) specs.push_back(Spec(c.type, c.nullable, {"col" + std::to_string(c.type)}));
  ArrowSchema schema{};
  BuildStructSchema(specs, &schema);
  EXPECT_STREQ(schema.format, "+s");
  EXPECT_EQ(schema.name, nullptr);
  EXPECT_EQ(schema.metadata, nullptr);
  EXPECT_EQ(schema.flags, 0);
  EXPECT_EQ(schema.dictionary, nullptr);
  EXPECT_EQ(schema.private_data, nullptr);
  ASSERT_NE(schema.release, nullptr);
  // Fatal on mismatch, because the loop below indexes `children` once per case.
  ASSERT_EQ(schema.n_children, 7);
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].format);
    const ArrowSchema* child = schema.children[i];
    EXPECT_STREQ(child->format, cases[i].format);
    EXPECT_EQ(std::string(child->name), "col" + std::to_string(cases[i].type));
    EXPECT_EQ(child->flags, cases[i].nullable ? ARROW_FLAG_NULLABLE : 0);
    EXPECT_EQ(child->n_children, 0);
    EXPECT_EQ(child->children, nullptr);
    EXPECT_EQ(child->metadata, nullptr);
    EXPECT_EQ(child->dictionary, nullptr);
    EXPECT_EQ(child->private_data, nullptr);
    EXPECT_NE(child->release, nullptr);
  }
  schema.release(&schema);
  EXPECT_EQ(schema.release, nullptr);
}

// The position is zero-based and counts all columns, so the third is "2" although the second has a
// name of its own. Of several names only the first is used: "Cost" is ignored.
TEST(ArrowSchemaTest, FieldNamesFromFirstNameOrPosition) {
  const std::vector<NativeColumnSpec> specs = {
      Spec(TB_COLUMN_INT64, false), Spec(TB_COLUMN_FLOAT64, false, {"Price", "Cost"}),
      Spec(TB_COLUMN_STRING, false)};
  ArrowSchema schema{};
  BuildStructSchema(specs, &schema);
  EXPECT_STREQ(schema.children[0]->name, "0");
  EXPECT_STREQ(schema.children[1]->name, "Price");
  EXPECT_STREQ(schema.children[2]->name, "2");
  schema.release(&schema);
}

// A set bit means present, lowest bit first. 0xF5 is 11110101, so with length 3 only 101 counts
// and one row is null. In the nine-row case bit 8 is the lowest bit of 0xFE, which is clear; its
// set bits lie past the end. In the 65-row case 0x7F clears bit 63, the last bit of the first
// 64-bit word, and row 64 sits alone in the ninth byte.
TEST(ArrowBitsTest, CountNullsLooksOnlyAtTheFirstLengthBits) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bits;
    int64_t length;
    int64_t nulls;
  } const cases[] = {
      {"0b101 of 3", {0x05}, 3, 1},
      {"garbage past length", {0xF5}, 3, 1},
      {"all present 8", {0xFF}, 8, 0},
      {"all null 9", {0x00, 0xFE}, 9, 9},
      {"word path 70", std::vector<uint8_t>(9, 0xFF), 70, 0},
      {"word path one null", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 0x01}, 65, 1},
      {"zero length", {0x00}, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CountNulls(c.bits.data(), c.length), c.nulls);
  }
  // No bitmap at all means that every row is present, whatever the length.
  EXPECT_EQ(CountNulls(nullptr, 100), 0);
}

// Row i goes to bit i % 8 of byte i / 8. For the nine rows, rows 0, 2 and 3 give 1 + 4 + 8 = 0x0D
// and row 8 becomes bit 0 of the second byte.
TEST(ArrowBitsTest, PackBoolsLsbFirstWithAtLeastOneByte) {
  struct Case {
    const char* name;
    std::vector<uint8_t> values;
    std::vector<uint8_t> bits;
  } const cases[] = {
      {"nine rows", {1, 0, 1, 1, 0, 0, 0, 0, 1}, {0x0D, 0x01}},
      {"zero rows", {}, {0x00}},
      {"eight rows", {1, 1, 1, 1, 1, 1, 1, 1}, {0xFF}},
      {"any non-zero byte is true", {2, 0, 0xFF}, {0x05}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    uint8_t* bits = PackBools(c.values.data(), static_cast<int64_t>(c.values.size()));
    // Reads as many bytes as expected, so the zero-row case needs one readable zero byte and not
    // merely a non-null pointer.
    EXPECT_EQ(std::vector<uint8_t>(bits, bits + c.bits.size()), c.bits);
    std::free(bits);
  }
}

// One column of each type, with and without nulls; the Arrow buffers must be
// the very blocks of the column, and the column must no longer hold them.
TEST(ArrowExportColumnTest, BuffersMoveAndColumnPointersBecomeNull) {
  struct Case {
    const char* name;
    int32_t type;
    int64_t length;
    std::vector<uint8_t> validity;  // empty: NULL
    int64_t nulls;
  } const cases[] = {
      {"string", TB_COLUMN_STRING, 3, {}, 0},      {"int64 1,null,3", TB_COLUMN_INT64, 3, {0x05}, 1},
      {"float64", TB_COLUMN_FLOAT64, 3, {}, 0},    {"bool", TB_COLUMN_BOOL, 3, {0x03}, 1},
      {"date", TB_COLUMN_DATE, 3, {0x06}, 1},      {"time", TB_COLUMN_TIME, 3, {0x00}, 3},
      {"timestamp", TB_COLUMN_TIMESTAMP, 3, {}, 0}, {"zero-row int64", TB_COLUMN_INT64, 0, {}, 0},
      {"zero-row string", TB_COLUMN_STRING, 0, {}, 0}, {"zero-row bool", TB_COLUMN_BOOL, 0, {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ColumnBlocks col;
    col.length = c.length;
    switch (c.type) {
      case TB_COLUMN_STRING:
        // Strings take one more offset than rows: 0, 1, 3, 3 over "abc" gives "a", "bc" and "". A
        // column without rows still has the single offset 0.
        col.values = c.length == 0 ? MallocCopy<int32_t>({0}) : MallocCopy<int32_t>({0, 1, 3, 3});
        col.data = MallocBytes({'a', 'b', 'c'});
        break;
      case TB_COLUMN_BOOL: col.values = MallocBytes({1, 0, 1}); break;
      case TB_COLUMN_DATE: col.values = MallocCopy<int32_t>({0, 1, -1}); break;
      case TB_COLUMN_FLOAT64: col.values = MallocCopy<double>({0.5, 1, 2}); break;
      // Int64, time and timestamp columns all hold 8-byte integers.
      default: col.values = MallocCopy<int64_t>({1, 0, 3}); break;
    }
    if (!c.validity.empty()) col.validity = MallocBytes(c.validity);
    // Copies only the pointers, for comparison after the export. It owns nothing and must not be
    // freed.
    const ColumnBlocks before = col;

    ArrowArray a{};
    ExportColumn(c.type, col, &a);
    EXPECT_EQ(a.length, c.length);
    EXPECT_EQ(a.null_count, c.nulls);
    EXPECT_EQ(a.offset, 0);
    EXPECT_EQ(a.n_children, 0);
    EXPECT_EQ(a.children, nullptr);
    EXPECT_EQ(a.dictionary, nullptr);
    EXPECT_EQ(a.private_data, nullptr);
    ASSERT_NE(a.release, nullptr);
    EXPECT_EQ(a.buffers[0], before.validity);
    EXPECT_EQ(col.validity, nullptr);
    // Fatal when null, because the bool branch reads through this pointer.
    ASSERT_NE(a.buffers[1], nullptr);
    if (c.type == TB_COLUMN_STRING) {
      EXPECT_EQ(a.n_buffers, 3);
      EXPECT_EQ(a.buffers[1], before.values);
      EXPECT_EQ(a.buffers[2], before.data);
      EXPECT_EQ(col.values, nullptr);
      EXPECT_EQ(col.data, nullptr);
    } else if (c.type == TB_COLUMN_BOOL) {
      EXPECT_EQ(a.n_buffers, 2);
      // Repacked: the table keeps (and later frees) its byte values.
      EXPECT_EQ(col.values, before.values);
      EXPECT_NE(a.buffers[1], before.values);
      // Rows 1, 0, 1 pack to binary 101, which is 0x05; without rows the buffer still holds one
      // zero byte.
      EXPECT_EQ(*static_cast<const uint8_t*>(a.buffers[1]), c.length == 0 ? 0x00 : 0x05);
    } else {
      EXPECT_EQ(a.n_buffers, 2);
      EXPECT_EQ(a.buffers[1], before.values);
      EXPECT_EQ(col.values, nullptr);
    }
    // Frees the blocks that moved into the array, so only blocks the column still points to may be
    // freed afterwards.
    a.release(&a);
    EXPECT_EQ(a.release, nullptr);
    FreeBlocks(col);  // what is left of the column: only the bool bytes
  }
}

// `rows` sets only the length; the blocks always hold three rows, so it must not exceed 3. Types
// and order have to match kThreeSpecs, and the caller frees whatever an export leaves behind.
std::vector<ColumnBlocks> ThreeColumns(int64_t rows) {
  std::vector<ColumnBlocks> cols(3);
  for (auto& c : cols) c.length = rows;
  cols[0].values = MallocCopy<int64_t>({1, 0, 3});
  cols[0].validity = MallocBytes({0x05});
  cols[1].values = MallocBytes({1, 0, 1});
  cols[2].values = MallocCopy<int32_t>({0, 1, 3, 3});
  cols[2].data = MallocBytes({'a', 'b', 'c'});
  return cols;
}

const std::vector<NativeColumnSpec> kThreeSpecs = {
    Spec(TB_COLUMN_INT64, true), Spec(TB_COLUMN_BOOL, false), Spec(TB_COLUMN_STRING, false)};

TEST(ArrowStructArrayTest, TopLevelHasOneNullBufferAndAChildPerColumn) {
  auto cols = ThreeColumns(3);
  ArrowArray a{};
  BuildStructArray(kThreeSpecs, 3, cols, &a);
  EXPECT_EQ(a.length, 3);
  EXPECT_EQ(a.null_count, 0);
  EXPECT_EQ(a.n_buffers, 1);
  // The struct level has no validity bitmap of its own; nulls are recorded in the children, such
  // as the one in column 0.
  EXPECT_EQ(a.buffers[0], nullptr);
  ASSERT_EQ(a.n_children, 3);
  EXPECT_EQ(a.children[0]->null_count, 1);
  EXPECT_EQ(a.children[2]->n_buffers, 3);
  EXPECT_EQ(a.private_data, nullptr);
  a.release(&a);
  for (auto& c : cols) FreeBlocks(c);
}

TEST(ArrowOwnershipTest, ReleaseTwiceOrNullDoesNothing) {
  auto cols = ThreeColumns(3);
  ArrowArray a{};
  BuildStructArray(kThreeSpecs, 3, cols, &a);
  ArrowSchema s{};
  BuildStructSchema(kThreeSpecs, &s);
  // The callbacks are saved first because releasing sets the member to NULL, so a second call
  // could not go through the struct.
  auto* array_release = a.release;
  auto* schema_release = s.release;
  array_release(&a);
  array_release(&a);
  array_release(nullptr);
  schema_release(&s);
  schema_release(&s);
  schema_release(nullptr);
  EXPECT_EQ(a.release, nullptr);
  EXPECT_EQ(s.release, nullptr);
  for (auto& c : cols) FreeBlocks(c);
}

// Every child is moved out in turn (the interface's move: copy, then NULL
// the source's release); the parent's release must leave the moved child's
// buffers alone, and the child's own release frees them later (ASan checks
// both directions).
TEST(ArrowOwnershipTest, MovedOutChildSurvivesItsParent) {
  for (int64_t moved = 0; moved < 3; ++moved) {
    SCOPED_TRACE(moved);
    auto cols = ThreeColumns(3);
    ArrowArray a{};
    BuildStructArray(kThreeSpecs, 3, cols, &a);
    ArrowSchema s{};
    BuildStructSchema(kThreeSpecs, &s);

    // This copies pointers, not buffers. It has to happen before the parent is released, and
    // clearing the source's release is what hands over ownership; otherwise parent and copy would
    // both free the same blocks.
    ArrowArray child = *a.children[moved];
    a.children[moved]->release = nullptr;
    ArrowSchema field = *s.children[moved];
    s.children[moved]->release = nullptr;
    a.release(&a);
    s.release(&s);

    ASSERT_NE(child.release, nullptr);
    EXPECT_EQ(child.length, 3);
    if (moved == 0) {
      // Reading after the parent's release shows that both the `buffers` pointer list and the
      // block behind it outlived the parent.
      EXPECT_EQ(static_cast<const int64_t*>(child.buffers[1])[2], 3);
    } else if (moved == 1) {
      EXPECT_EQ(*static_cast<const uint8_t*>(child.buffers[1]), 0x05);
    } else {
      EXPECT_EQ(std::memcmp(child.buffers[2], "abc", 3), 0);
    }
    // The specs have no names, so the field name is the position, and its text must also survive
    // the parent schema.
    EXPECT_STREQ(field.name, std::to_string(moved).c_str());
    child.release(&child);
    field.release(&field);
    EXPECT_EQ(child.release, nullptr);
    for (auto& c : cols) FreeBlocks(c);
  }
}

// Each allocation of the builders is refused in turn: the output is all zero,
// nothing leaks (LSan), and every block is freed exactly once between the
// builder and what is left of the columns.
TEST(ArrowOwnershipTest, RefusedAllocationAtEveryStepLeavesZeroOutputAndNoLeak) {
  // The loop has no upper bound: it ends at the first run in which `fail` exceeds the last
  // allocation's number, so nothing is refused and the build succeeds.
  for (int fail = 0;; ++fail) {
    SCOPED_TRACE(fail);
    g_calls = 0;
    g_fail_at = fail;
    auto cols = ThreeColumns(3);
    ArrowArray a;
    // memset also clears the padding that AllZero reads, which an initializer need not do.
    std::memset(&a, 0, sizeof a);
    bool threw = false;
    try {
      BuildStructArray(kThreeSpecs, 3, cols, &a, &CountingAlloc);
    } catch (const std::bad_alloc&) {
      threw = true;
    }
    // Runs after success and failure alike, and before the output is released: it frees just what
    // the columns still point to, so a block that was both moved and left in its column would be
    // freed twice.
    for (auto& c : cols) FreeBlocks(c);
    if (!threw) {
      a.release(&a);
      // Here `fail` equals the number of allocations made, so at least four are required. A
      // builder that bypassed the given allocator would succeed at 0 and be caught.
      EXPECT_GT(fail, 3);
      break;
    }
    EXPECT_TRUE(AllZero(&a, sizeof a));
  }
  // The same walk for the schema, where no column blocks are involved and the output alone has to
  // be cleaned up.
  for (int fail = 0;; ++fail) {
    SCOPED_TRACE(fail);
    g_calls = 0;
    g_fail_at = fail;
    ArrowSchema s;
    std::memset(&s, 0, sizeof s);
    bool threw = false;
    try {
      BuildStructSchema(kThreeSpecs, &s, &CountingAlloc);
    } catch (const std::bad_alloc&) {
      threw = true;
    }
    if (!threw) {
      s.release(&s);
      EXPECT_GT(fail, 3);
      break;
    }
    EXPECT_TRUE(AllZero(&s, sizeof s));
  }
  g_fail_at = -1;
}

}  // namespace
}  // namespace tabulo::native::ArrowApi
