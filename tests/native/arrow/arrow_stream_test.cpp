// The Arrow stream's callback contract over a scripted batch source: batches
// then the end forever, sticky failures, NULL outputs, two independent
// schemas, and every callback on a released, moved-from or garbage stream.
#include "native/arrow/arrow_stream.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/io/errors.h"
#include "native/arrow/arrow_array.h"
#include "native/handle_registry.h"

namespace tabulo::native {
namespace {

// Yields int64 batches of the given sizes, then the end; a size of -5 fails
// with a message, and failing stays sticky as a typed reader's does.
class ScriptedSource : public IArrowBatchSource {
 public:
  // The counter is borrowed and may be null; when given, it has to outlive the stream, because
  // Dispose writes to it.
  explicit ScriptedSource(std::vector<int64_t> batches, int* disposed = nullptr)
      : batches_(std::move(batches)), disposed_(disposed) {}
  // Returns 0 with a batch in out, -1 at the end and -5 on failure. The failed state is tested
  // before the script, so in {2, -5, 3} the batch of 3 is never delivered. At the end next_ stays
  // put, so later calls keep returning -1.
  int32_t Next(ArrowArray* out, std::string& message) override {
    ++calls;
    if (failed_) {
      message = "column 0 (\"x\") has a value that failed to convert and is not nullable.";
      return -5;
    }
    if (next_ == batches_.size()) return -1;
    const int64_t rows = batches_[next_++];
    if (rows == -5) {
      failed_ = true;
      message = "column 0 (\"x\") has a value that failed to convert and is not nullable.";
      return -5;
    }
    // This entry and the next advance the script without setting failed_, so the source itself
    // does not stay failed after them.
    if (rows == -6) return -5;  // a failure without a message
    if (rows == -7) throw InvalidDataError("the sheet part is truncated.");
    ArrowApi::ColumnBlocks col;
    col.length = rows;
    // The extra byte keeps the request above zero for an empty batch, since malloc(0) may return
    // null.
    auto* values = static_cast<int64_t*>(std::malloc(static_cast<size_t>(rows) * 8 + 1));
    for (int64_t i = 0; i < rows; ++i) values[i] = i;
    col.values = values;
    // Nothing here frees the values; the block is handed over with col, and its lifetime is that
    // of the built array.
    ArrowApi::BuildStructArray(Specs(), rows, std::span<ArrowApi::ColumnBlocks>(&col, 1), out);
    return 0;
  }
  // Counts instead of freeing, so the tests can check that releasing a stream disposes its source
  // exactly once.
  void Dispose() noexcept override {
    if (disposed_ != nullptr) ++*disposed_;
  }
  // Used both for the session's schema and for building the batches, so the two describe the same
  // column.
  static std::vector<NativeColumnSpec> Specs() {
    NativeColumnSpec s;
    s.Names = {"x"};
    s.Type = TB_COLUMN_INT64;
    return {s};
  }
  int calls = 0;

 private:
  std::vector<int64_t> batches_;
  size_t next_ = 0;
  bool failed_ = false;
  int* disposed_;
};

ArrowArrayStream MakeStream(std::vector<int64_t> batches, int* disposed = nullptr,
                            ScriptedSource** source_out = nullptr) {
  auto source = std::make_unique<ScriptedSource>(std::move(batches), disposed);
  // The raw pointer has to be taken before the source is moved into the session. It is only
  // borrowed and is valid no longer than the session that owns the source.
  if (source_out != nullptr) *source_out = source.get();
  auto session = std::make_shared<ArrowStreamSession>(ScriptedSource::Specs(), std::move(source));
  ArrowArrayStream stream{};
  ArrowApi::InitStream(std::move(session), &stream);
  // Returning the struct by value works because the callbacks find their state through
  // private_data and not through the address of the struct.
  return stream;
}

bool IsZero(const ArrowArray& a) {
  static const ArrowArray kZero{};
  return std::memcmp(&a, &kZero, sizeof a) == 0;
}

TEST(ArrowStreamTest, BatchesThenTheEndOnEveryLaterCall) {
  int disposed = 0;
  ArrowArrayStream stream = MakeStream({1000, 1000, 500}, &disposed);
  std::vector<ArrowArray> arrays;
  for (int64_t expected : {1000, 1000, 500}) {
    ArrowArray a;
    std::memset(&a, 0xAB, sizeof a);
    ASSERT_EQ(stream.get_next(&stream, &a), 0);
    EXPECT_EQ(a.length, expected);
    EXPECT_EQ(a.children[0]->length, expected);
    // The plain copy takes over the ownership, so the local a is not released; releasing both
    // would free one batch twice.
    arrays.push_back(a);
  }
  for (int i = 0; i < 3; ++i) {
    ArrowArray end;
    std::memset(&end, 0xAB, sizeof end);
    ASSERT_EQ(stream.get_next(&stream, &end), 0);
    EXPECT_TRUE(IsZero(end));
  }
  EXPECT_EQ(stream.get_last_error(&stream), nullptr);
  stream.release(&stream);
  EXPECT_EQ(disposed, 1);
  // Arrays outlive the stream.
  EXPECT_EQ(static_cast<const int64_t*>(arrays[2].children[0]->buffers[1])[499], 499);
  for (auto& a : arrays) a.release(&a);
}

TEST(ArrowStreamTest, FailureIsStickyAndEarlierArraysStayValid) {
  // The batch after the failure must never arrive; it is there to show that the stream does not
  // resume.
  ArrowArrayStream stream = MakeStream({2, -5, 3});
  ArrowArray first{};
  ASSERT_EQ(stream.get_next(&stream, &first), 0);
  const std::string expected =
      "column 0 (\"x\") has a value that failed to convert and is not nullable.";
  for (int i = 0; i < 3; ++i) {
    ArrowArray a;
    std::memset(&a, 0xAB, sizeof a);
    EXPECT_EQ(stream.get_next(&stream, &a), 5);
    EXPECT_TRUE(IsZero(a));
    ASSERT_NE(stream.get_last_error(&stream), nullptr);
    EXPECT_EQ(std::string(stream.get_last_error(&stream)), expected);
  }
  // A schema still comes after a failure; a success never clears the text.
  ArrowSchema schema{};
  EXPECT_EQ(stream.get_schema(&stream, &schema), 0);
  schema.release(&schema);
  EXPECT_EQ(std::string(stream.get_last_error(&stream)), expected);
  stream.release(&stream);
  EXPECT_EQ(static_cast<const int64_t*>(first.children[0]->buffers[1])[1], 1);
  first.release(&first);
}

TEST(ArrowStreamTest, FailuresWithoutMessageOrThrownReportTheirText) {
  struct Case {
    const char* name;
    int64_t batch;
    const char* message;
  } const cases[] = {
      {"no message", -6, "the Arrow stream's underlying read has faulted."},
      {"thrown", -7, "the sheet part is truncated."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a stream of its own, so the error text of one cannot show up in the other. A
    // thrown exception must come out as a return code and text, because the caller is a C
    // interface.
    ArrowArrayStream stream = MakeStream({c.batch});
    ArrowArray a{};
    EXPECT_EQ(stream.get_next(&stream, &a), 5);
    EXPECT_TRUE(IsZero(a));
    EXPECT_STREQ(stream.get_last_error(&stream), c.message);
    stream.release(&stream);
  }
}

TEST(ArrowStreamTest, EmptySourceEndsAtOnce) {
  ArrowArrayStream stream = MakeStream({});
  ArrowArray a{};
  EXPECT_EQ(stream.get_next(&stream, &a), 0);
  EXPECT_TRUE(IsZero(a));
  stream.release(&stream);
}

TEST(ArrowStreamTest, TwoSchemasAreIndependent) {
  ArrowArrayStream stream = MakeStream({});
  ArrowSchema a{}, b{};
  ASSERT_EQ(stream.get_schema(&stream, &a), 0);
  ASSERT_EQ(stream.get_schema(&stream, &b), 0);
  // Different child pointers mean separate allocations, which is why b can still be read after
  // both the stream and a have been released.
  EXPECT_NE(a.children, b.children);
  stream.release(&stream);
  a.release(&a);
  EXPECT_STREQ(b.children[0]->name, "x");
  EXPECT_STREQ(b.children[0]->format, "l");
  b.release(&b);
}

TEST(ArrowStreamTest, NullOutputsReturn5AndReadNothing) {
  ScriptedSource* source = nullptr;
  ArrowArrayStream stream = MakeStream({4}, nullptr, &source);
  EXPECT_EQ(stream.get_next(&stream, nullptr), 5);
  EXPECT_EQ(stream.get_schema(&stream, nullptr), 5);
  // The null check has to come before the source is asked; otherwise a batch would be taken and
  // lost. The following call still gets all four rows.
  EXPECT_EQ(source->calls, 0);
  EXPECT_EQ(stream.get_last_error(&stream), nullptr);
  ArrowArray a{};
  ASSERT_EQ(stream.get_next(&stream, &a), 0);
  EXPECT_EQ(a.length, 4);
  a.release(&a);
  stream.release(&stream);
}

// A dead stream fails without writing to its outputs, whereas a live stream that fails zeroes
// them. The pattern in the first byte tells the two apart. The struct must still hold its
// callbacks other than release.
void ExpectDead(ArrowArrayStream* s) {
  ArrowArray a;
  std::memset(&a, 0xAB, sizeof a);
  ArrowSchema sc;
  std::memset(&sc, 0xAB, sizeof sc);
  EXPECT_EQ(s->get_next(s, &a), 5);
  EXPECT_EQ(s->get_schema(s, &sc), 5);
  EXPECT_EQ(s->get_last_error(s), nullptr);
  // Nothing was touched.
  EXPECT_EQ(reinterpret_cast<const uint8_t*>(&a)[0], 0xAB);
  EXPECT_EQ(reinterpret_cast<const uint8_t*>(&sc)[0], 0xAB);
}

TEST(ArrowStreamTest, ReleasedStreamAnswersEveryCallbackWithFailure) {
  int disposed = 0;
  ArrowArrayStream stream = MakeStream({3}, &disposed);
  // Saved first, because release clears this field in the struct and the later calls need the
  // function itself.
  auto* release = stream.release;
  stream.release(&stream);
  EXPECT_EQ(stream.release, nullptr);
  EXPECT_EQ(stream.private_data, nullptr);
  EXPECT_NE(stream.get_next, nullptr);  // the other callbacks stay callable
  ExpectDead(&stream);
  release(&stream);  // a second release does nothing
  release(nullptr);
  EXPECT_EQ(disposed, 1);
}

TEST(ArrowStreamTest, MovedFromCopyIsDeadAndMovedToKeepsWorking) {
  int disposed = 0;
  ArrowArrayStream source = MakeStream({3, 2}, &disposed);
  ArrowArrayStream moved = source;
  source.release = nullptr;  // the interface's move; private_data stays set
  ASSERT_NE(source.private_data, nullptr);
  // private_data still names the live state that moved now uses, so the null release callback
  // alone has to mark this copy as dead.
  ExpectDead(&source);
  ArrowArray a{};
  ASSERT_EQ(moved.get_next(&moved, &a), 0);
  EXPECT_EQ(a.length, 3);
  a.release(&a);
  // After the moved-to stream is released, a stale copy that still claims a
  // release callback finds no live state either.
  ArrowArrayStream stale = moved;
  moved.release(&moved);
  EXPECT_EQ(disposed, 1);
  ExpectDead(&stale);
  stale.release(&stale);  // the id is gone: nothing happens
  EXPECT_EQ(disposed, 1);
}

TEST(ArrowStreamTest, GarbageOrForeignPrivateDataFindsNoState) {
  ArrowArrayStream stream = MakeStream({});
  ArrowArrayStream garbage = stream;
  // private_data is looked up as an id and not followed as a pointer, so an arbitrary value merely
  // finds nothing.
  garbage.private_data = reinterpret_cast<void*>(uintptr_t{0xDEADBEEF});
  ExpectDead(&garbage);
  // The id of a live handle of another kind is not a stream.
  const uint64_t other = HandleRegistry::Register(std::make_shared<int>(7));
  ArrowArrayStream foreign = stream;
  foreign.private_data = reinterpret_cast<void*>(static_cast<uintptr_t>(other));
  ExpectDead(&foreign);
  foreign.release(&foreign);
  // Getting the int back shows that the foreign release did not remove a handle of another type;
  // it also takes the handle out of the registry.
  EXPECT_NE(HandleRegistry::TryRemove<int>(other), nullptr);
  stream.release(&stream);
  EXPECT_EQ(stream.get_next(nullptr, nullptr), 5);
  EXPECT_EQ(stream.get_last_error(nullptr), nullptr);
}

}  // namespace
}  // namespace tabulo::native
