/*
 * Checks how the export frames turn the outcome of a callable body into a status code and a stored
 * last-error message. Each test runs small lambdas through ExportFrame, OpenExportFrame or
 * ReleaseFrame and then reads the message back through LastError. That message is state shared by
 * the calls, so the tests set or clear it themselves before relying on it. A table covers thrown
 * failures under three mappings; the remaining tests cover returned statuses, the failure
 * callback, release calls and the direct mapping of encryption errors.
 */
#include "native/export_frame.h"

#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <stdexcept>
#include <string>

#include "core/io/errors.h"

namespace tabulo::native {
namespace {

std::string Message() { return std::string(LastError::View()); }

// One thrown failure with the code expected from each of three mappings. The message has a single
// field because the mapping may change the code but must not change the text.
struct MappingCase {
  const char* name;
  std::function<void()> fail;
  int32_t plain;      // ordinary export
  int32_t open;       // tb_open_* exports
  int32_t argument;   // tb_infer_schema
  std::string message;
};

// Builds the text from the reason, so reason 1 must come back as "reason 1" and a mix-up between
// rows shows in the message too.
[[noreturn]] void ThrowEncryption(int32_t reason) {
  throw ExcelEncryptionException(reason, "reason " + std::to_string(reason));
}

// The columns differ in two places only. The argument error family gives -5 except under
// kArgumentIsInvalid, where it gives -4. Encryption reasons 0 and 1 give -6 and -7 from the open
// frame and -5 elsewhere, while reasons 2 and 3 stay at -5 throughout.
TEST(ExportFrameTest, EveryFailureTypeMapsToItsCodeAndMessage) {
  const MappingCase cases[] = {
      {"check with message", [] { throw ArgumentCheckError("format must be one of the TB_FORMAT_* values; got 5."); },
       -4, -4, -4, "format must be one of the TB_FORMAT_* values; got 5."},
      {"argument", [] { throw ArgumentError("Bad.", "x"); }, -5, -5, -4, "Bad. (Parameter 'x')"},
      {"argument null", [] { throw ArgumentNullError("names"); }, -5, -5, -4,
       "Value cannot be null. (Parameter 'names')"},
      {"argument out of range", [] { throw ArgumentOutOfRangeError("index"); }, -5, -5, -4,
       "Specified argument was out of the range of valid values. (Parameter 'index')"},
      {"invalid data", [] { throw InvalidDataError("The ZIP end record is missing."); }, -5, -5, -5,
       "The ZIP end record is missing."},
      {"unsupported", [] { throw UnsupportedError("Not here."); }, -5, -5, -5, "Not here."},
      {"invalid operation", [] { throw InvalidOperationError("Busy."); }, -5, -5, -5, "Busy."},
      {"disposed", [] { throw ObjectDisposedError("Workbook"); }, -5, -5, -5,
       "Cannot access a disposed object. Object name: 'Workbook'."},
      {"io", [] { throw IoError("No such file."); }, -5, -5, -5, "No such file."},
      {"end of stream", [] { throw EndOfStreamError(); }, -5, -5, -5,
       "Unable to read beyond the end of the stream."},
      {"cancelled", [] { throw OperationCancelledError(); }, -5, -5, -5, "The operation was canceled."},
      {"internal", [] { throw InternalError("Unreachable state."); }, -5, -5, -5, "Unreachable state."},
      {"limit", [] { throw ExcelLimitExceededException("Rows", 1048576, 1048577); }, -5, -5, -5,
       "Rows limit exceeded: 1048577 exceeds 1048576."},
      {"overflow", [] { throw ArithmeticOverflowError(); }, -5, -5, -5,
       "Arithmetic operation resulted in an overflow."},
      {"encryption 0", [] { ThrowEncryption(0); }, -5, -6, -5, "reason 0"},
      {"encryption 1", [] { ThrowEncryption(1); }, -5, -7, -5, "reason 1"},
      {"encryption 2", [] { ThrowEncryption(2); }, -5, -5, -5, "reason 2"},
      {"encryption 3", [] { ThrowEncryption(3); }, -5, -5, -5, "reason 3"},
      {"bad_alloc", [] { throw std::bad_alloc(); }, -5, -5, -5, std::string(kOutOfMemoryMessage)},
      {"std exception", [] { throw std::runtime_error("platform says no"); }, -5, -5, -5,
       "platform says no"},
      {"unknown", [] { throw 42; }, -5, -5, -5, "An unknown failure occurred in tb_test."},
  };
  for (const MappingCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Set again before each of the three calls: they expect the same message, so text left by the
    // previous call would otherwise hide a frame that stored nothing.
    LastError::Set("stale");
    // The return is reached only if fail does not throw, and TB_OK then fails the comparison.
    EXPECT_EQ(ExportFrame("tb_test", [&]() -> int32_t { c.fail(); return TB_OK; }), c.plain);
    EXPECT_EQ(Message(), c.message);
    LastError::Set("stale");
    EXPECT_EQ(OpenExportFrame("tb_test", [&]() -> int32_t { c.fail(); return TB_OK; }), c.open);
    EXPECT_EQ(Message(), c.message);
    LastError::Set("stale");
    EXPECT_EQ(ExportFrame<FailureMapping::kArgumentIsInvalid>(
                  "tb_test", [&]() -> int32_t { c.fail(); return TB_OK; }),
              c.argument);
    EXPECT_EQ(Message(), c.message);
  }
}

TEST(ExportFrameTest, ReturnedStatusesPassThroughAndSuccessLeavesNoMessage) {
  for (int32_t status : {TB_OK, TB_END, TB_BUFFER_TOO_SMALL, TB_UNKNOWN_HANDLE, TB_INVALID_ARGUMENT}) {
    SCOPED_TRACE(status);
    LastError::Set("stale message from an earlier call");
    EXPECT_EQ(ExportFrame("tb_test", [&] { return status; }), status);
    EXPECT_EQ(Message(), "");  // cleared at entry; a bare -4 sets none
  }
  LastError::Set("stale");
  EXPECT_EQ(ExportFrame("tb_test", [] {}), TB_OK);  // void body: success
  EXPECT_EQ(Message(), "");

  // The body stores this message after the frame's clearing at entry, so it survives a normal
  // return.
  EXPECT_EQ(ExportFrame("tb_test", [] { return InvalidArgument("sheet must be a zero-based index; got -1."); }),
            TB_INVALID_ARGUMENT);
  EXPECT_EQ(Message(), "sheet must be a zero-based index; got -1.");
}

TEST(ExportFrameTest, OnFailureRunsOnlyAfterAThrownFailure) {
  uint64_t out = 0;
  int resets = 0;
  auto reset = [&]() noexcept { out = 0; ++resets; };
  EXPECT_EQ(ExportFrame("tb_test", [&] { out = 7; return TB_OK; }, reset), TB_OK);
  EXPECT_EQ(out, 7u);
  // TB_END is a returned status, not a thrown failure, so the callback must not run and out keeps
  // its 8.
  EXPECT_EQ(ExportFrame("tb_test", [&] { out = 8; return TB_END; }, reset), TB_END);
  EXPECT_EQ(resets, 0);
  // The explicit return type is needed because the body only throws; it would otherwise be deduced
  // as void. The callback then takes out from 9 to 0.
  EXPECT_EQ(ExportFrame("tb_test", [&]() -> int32_t { out = 9; throw IoError("gone"); }, reset), TB_ERROR);
  EXPECT_EQ(out, 0u);
  EXPECT_EQ(resets, 1);
  EXPECT_EQ(Message(), "gone");
}

// Unlike ExportFrame, ReleaseFrame must not clear the message at entry, so a caller can free
// resources while still handling an earlier error.
TEST(ExportFrameTest, ReleaseFrameKeepsTheLastErrorUnlessTheReleaseFails) {
  LastError::Set("the failure being handled");
  ReleaseFrame("tb_free_rows", [] {});
  EXPECT_EQ(Message(), "the failure being handled");
  ReleaseFrame("tb_free_rows", [] { throw IoError("close callback failed"); });
  EXPECT_EQ(Message(), "close callback failed");
}

TEST(ExportFrameTest, MapEncryptionErrorStoresTheMessage) {
  LastError::Clear();
  const ExcelEncryptionException e(1, "The supplied password does not match this workbook.");
  EXPECT_EQ(ReaderApi::MapEncryptionError(e), TB_WRONG_PASSWORD);
  EXPECT_EQ(Message(), "The supplied password does not match this workbook.");
  // A reason outside the known ones, here -1, falls back to the general error code.
  EXPECT_EQ(ReaderApi::MapEncryptionError(ExcelEncryptionException(-1, "odd")), TB_ERROR);
  EXPECT_EQ(ReaderApi::MapEncryptionError(ExcelEncryptionException(0, "need")), TB_PASSWORD_REQUIRED);
}

}  // namespace
}  // namespace tabulo::native
