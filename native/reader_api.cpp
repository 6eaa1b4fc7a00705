// The reading exports: opening workbooks, sheet queries and row cursors.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "core/io/cached_byte_source.h"
#include "core/io/endian.h"
#include "core/io/errors.h"
#include "core/io/large_block.h"
#include "core/io/source_stream.h"
#include "core/io/string_cache.h"
#include "core/parallel/claimed_task.h"
#include "core/reader/excel.h"
#include "core/reader/xlsb/xlsb_rows.h"
#include "native/callback_source.h"
#include "native/export_frame.h"
#include "native/handle_registry.h"
#include "native/open_options.h"
#include "native/row_formats.h"
#include "native/workbook_handles.h"
#include "tabulo/tabulo.h"

namespace tabulo::native {

// A row cursor: the enumerator, the workbook object it reads from (kept
// alive after tb_close), and the buffers of the row formats.
struct NativeRowCursor {
  std::shared_ptr<IExcelWorkbook> workbook;
  std::unique_ptr<IExcelRowEnumerator> rows;
  std::vector<uint8_t> blob = std::vector<uint8_t>(4096);
  int32_t pending_length = 0;
  bool pending = false;
  // Pending all-rows result.
  bool all_pending = false;
  std::vector<std::vector<uint8_t>> all_chunks;
  int64_t all_written = 0;
  int32_t all_count = 0;
  std::unique_ptr<RowViewBuffer> views;
  // `rows` when it reads XLSB: its row views are written as the records are
  // read.
  XlsbRowEnumerator* xlsb = nullptr;
  // The first failed read's status and message, which every later read
  // returns again (RowReadFrame); TB_OK while no read has failed.
  int32_t failed_status = TB_OK;
  std::string failure_text;
  std::string_view failure;  // failure_text, or the out-of-memory sentence
  // tb_rows_close ran inside a callback of a read still using the cursor on
  // this thread: that read releases it (ClosedDuringReadGuard) as it returns.
  bool closed_during_read = false;

  ~NativeRowCursor() {
    if (rows) rows->Dispose();
  }

  // What the close releases at once rather than with the last reference:
  // another thread's borrow cache may keep the closed cursor's shell a
  // while. The workbook goes last, the enumerator's dispose failing or not.
  // A close from a read callback whose wait for the cursor's background
  // decompression would close a ring leaves that round running; what it
  // still reads, the workbook included, goes once it has ended.
  void Release() {
    const LeftoverScope leftovers;
    auto enumerator = std::move(rows);
    xlsb = nullptr;
    views.reset();
    std::vector<uint8_t>().swap(blob);
    std::vector<std::vector<uint8_t>>().swap(all_chunks);
    failure = {};
    std::string().swap(failure_text);
    pending = false;
    all_pending = false;
    struct ReleaseWorkbook {
      NativeRowCursor& cursor;
      ~ReleaseWorkbook() { LeftoverScope::Keep(std::move(cursor.workbook)); }
    } release{*this};
    if (enumerator) enumerator->Dispose();
  }

  // The failure a read met, as the frame stored it.
  void RememberFailure(int32_t status) noexcept {
    try {
      failure_text.assign(LastError::View());
      failure = failure_text;
    } catch (...) {
      // No room to keep the message: this call and every later one tell
      // of the memory instead.
      failure = kOutOfMemoryMessage;
      LastError::Set(failure);
    }
    failed_status = status;
  }

  // TB_OK while no read has failed; else that read's status, with its
  // message stored again.
  int32_t RepeatedFailure() const noexcept {
    if (failed_status != TB_OK) LastError::Set(failure);
    return failed_status;
  }
};

namespace {

constexpr int64_t kMaxAllRowsBytes = 2147483639;

int32_t MapFormat(int32_t code, ExcelFileFormat& format) {
  switch (code) {
    case TB_FORMAT_AUTO: format = ExcelFileFormat::kUnknown; return TB_OK;
    case TB_FORMAT_XLS: format = ExcelFileFormat::kXls; return TB_OK;
    case TB_FORMAT_XLSX: format = ExcelFileFormat::kXlsx; return TB_OK;
    case TB_FORMAT_XLSB: format = ExcelFileFormat::kXlsb; return TB_OK;
    case TB_FORMAT_CSV: format = ExcelFileFormat::kCsv; return TB_OK;
    default:
      return InvalidArgument("format must be one of the TB_FORMAT_* values; got " +
                             DecimalText(code) + ".");
  }
}

TabuloOptions ReaderOptionsFor(const ParsedOpenOptions& parsed) {
  TabuloOptions options = NativeOpenOptionsRaw::ToReaderOptions(parsed);
  return options.WithCsv(
      std::make_shared<const CsvReaderOptions>(NativeOpenOptionsRaw::ToCsvReaderOptions(parsed)));
}

// The frame of the four row reads. A read that fails leaves the enumerator
// wherever the failure found it: an entry whose checks failed at its last
// byte now reads as ended, a decompression budget has been charged for bytes
// never delivered, a row was abandoned at its bad cell with the rest of the
// sheet after it, an all-rows result was dropped with the rows it had taken.
// Reading on would report a clean end, another failure or rows after a gap,
// so the cursor keeps its first failure and every later read returns it
// again, status and message, without touching the enumerator (whose own
// contract ends at its first failure). Kept here, it holds for every format
// and for the row formats' own failures alike. `cursor` is the body's, set
// once it holds the cursor; a failure before that (an unknown id) is not
// the cursor's.
//
// A read's callback may close the cursor it reads (a host tidying up after
// an error of its own). The close then only marks it, and the read, once
// out of the enumerator, releases it and fails with "The row cursor was
// closed during <export>.": `closed` is the body's, set by its
// ClosedDuringReadGuard, after which `cursor` is cleared, as the body's
// lease may have held the last reference.
template <class Body, class OnFailure>
int32_t RowReadFrame(const char* export_name, NativeRowCursor*& cursor, bool& closed, Body&& body,
                     OnFailure&& on_failure) noexcept {
  bool threw = false;
  const int32_t status = ExportFrame(export_name, body, [&]() noexcept {
    if (!closed) on_failure();
    threw = true;
  });
  if (closed) [[unlikely]] {
    on_failure();
    return ClosedDuringCall("row cursor", export_name);
  }
  if (threw && cursor != nullptr) cursor->RememberFailure(status);
  return status;
}

// Declared after the body's lease, so it runs while the lease still keeps
// the cursor alive, whether the body returns or throws.
struct ClosedDuringReadGuard {
  NativeRowCursor& cursor;
  NativeRowCursor*& raw;
  bool& closed;
  ~ClosedDuringReadGuard() {
    if (!cursor.closed_during_read) [[likely]] {
      return;
    }
    closed = true;
    raw = nullptr;
    try {
      cursor.Release();
    } catch (...) {
      // The cursor is gone either way; the read reports the close.
    }
  }
};

// Moves to the next row and encodes it as the pending blob (unless one is
// pending already). -1 at the end.
int32_t NextPendingBlob(NativeRowCursor& c) {
  if (c.pending) return TB_OK;
  if (!c.rows->Advance()) return TB_END;
  c.pending_length = RowBlob::Encode(c.rows->Current(), c.blob);
  c.pending = true;
  return TB_OK;
}

void AppendChunked(NativeRowCursor& c, const uint8_t* bytes, size_t n) {
  while (n > 0) {
    if (c.all_chunks.empty() || c.all_chunks.back().size() == c.all_chunks.back().capacity()) {
      size_t size = static_cast<size_t>(std::clamp<int64_t>(c.all_written, 256, 32768));
      c.all_chunks.emplace_back();
      c.all_chunks.back().reserve(size);
    }
    std::vector<uint8_t>& chunk = c.all_chunks.back();
    size_t k = std::min(n, chunk.capacity() - chunk.size());
    chunk.insert(chunk.end(), bytes, bytes + k);
    bytes += k;
    n -= k;
    c.all_written += static_cast<int64_t>(k);
  }
}

void AppendRowBlob(NativeRowCursor& c, const uint8_t* blob, int32_t m) {
  if (static_cast<int64_t>(m) + 4 + c.all_written > kMaxAllRowsBytes) {
    throw InvalidOperationError(
        "tb_rows_read_all_blob's accumulated result exceeds the 2 GiB int32 limit of this API; "
        "use tb_parse_typed instead, which is columnar, uses int64_t lengths, and is markedly "
        "faster.");
  }
  uint8_t len[4];
  StoreLe<int32_t>(len, m);
  AppendChunked(c, len, 4);
  AppendChunked(c, blob, static_cast<size_t>(m));
  ++c.all_count;
}

void DropAll(NativeRowCursor& c) noexcept {
  c.all_pending = false;
  c.all_chunks.clear();
  c.all_written = 0;
  c.all_count = 0;
}

void CollectAllRows(NativeRowCursor& c) {
  DropAll(c);
  try {
    if (c.pending) {
      AppendRowBlob(c, c.blob.data(), c.pending_length);
      c.pending = false;
    }
    std::vector<uint8_t> scratch(4096);
    // A callback's close stops the collection: its rows would be dropped.
    while (!c.closed_during_read && c.rows->Advance()) {
      int32_t m = RowBlob::Encode(c.rows->Current(), scratch);
      AppendRowBlob(c, scratch.data(), m);
    }
  } catch (...) {
    DropAll(c);
    throw;
  }
  c.all_pending = true;
}

// One decoded row from the pending blob: a single block of views and texts.
NativeRow DecodeRowBlob(NativeRowCursor& c) {
  std::span<const uint8_t> blob(c.blob.data(), static_cast<size_t>(c.pending_length));
  const int32_t count = static_cast<int32_t>(LoadLe32(blob, 0));
  NativeRow row{0, 0, nullptr};
  if (count == 0) {
    c.pending = false;
    return row;
  }
  const size_t size = static_cast<size_t>(c.pending_length) - 4 + 13 * static_cast<size_t>(count);
  auto* block = static_cast<uint8_t*>(std::malloc(size));
  if (block == nullptr) throw std::bad_alloc();
  auto* views = reinterpret_cast<tb_cell_view*>(block);
  char* text = reinterpret_cast<char*>(block + 24 * static_cast<size_t>(count));
  size_t p = 4;
  for (int32_t i = 0; i < count; ++i) {
    const int32_t len = static_cast<int32_t>(LoadLe32(blob, p + 8));
    views[i] = tb_cell_view{static_cast<int32_t>(LoadLe32(blob, p)),
                            static_cast<int32_t>(LoadLe32(blob, p + 4)), len, 0, text};
    if (len > 0) std::memcpy(text, blob.data() + p + 12, static_cast<size_t>(len));
    text[len] = '\0';
    text += len + 1;
    p += 12 + static_cast<size_t>(len);
  }
  row.cell_count = count;
  row.cells = views;
  c.pending = false;
  return row;
}

void FreeRowArray(NativeRow* rows, int32_t count) noexcept {
  for (int32_t i = 0; i < count; ++i) std::free(rows[i].cells);
  std::free(rows);
}

// The workbook's own copy of the caller's bytes, and what keeps it alive: a
// large block, so that a copy of a few megabytes is mapped and populated in
// one call instead of faulting in page by page.
std::shared_ptr<const void> CopyOfCallerBytes(const uint8_t* data, size_t len,
                                              std::span<const uint8_t>& bytes) {
  auto copy = std::make_shared<LargeBlock>(len, len);
  if (len > 0) std::memcpy(copy->data(), data, len);
  bytes = {copy->data(), len};
  return copy;
}

using OpenFn = std::function<std::shared_ptr<IExcelWorkbook>(
    ExcelFileFormat, const TabuloOptions&, const ParsedOpenOptions&)>;

int32_t OpenWith(int32_t format_code, const tb_open_options* options, uint64_t* out_handle,
                 const OpenFn& open) {
  ParsedOpenOptions parsed = ParseOpenOptions(options);
  ExcelFileFormat format;
  if (int32_t status = MapFormat(format_code, format); status != TB_OK) return status;
  const TabuloOptions reader = ReaderOptionsFor(parsed);
  auto handle = std::make_shared<NativeHandle>();
  handle->workbook = open(format, reader, parsed);
  return HandleRegistry::RegisterResult(TB_OK, std::move(handle), out_handle);
}

// OpenWith for a callback the library owns from here on: every failure
// (a -4 of the options or format, a thrown open failure) closes it before the
// export returns; on success the workbook owns it.
template <class Callback>
int32_t OpenOwned(Callback& callback, int32_t format_code, const tb_open_options* options,
                  uint64_t* out_handle, const OpenFn& open) {
  int32_t status;
  try {
    status = OpenWith(format_code, options, out_handle, open);
  } catch (...) {
    callback.Close();
    throw;
  }
  if (status != TB_OK) callback.Close();
  return status;
}

bool StartsWith(std::span<const uint8_t> head, std::initializer_list<uint8_t> signature) {
  return head.size() >= signature.size() &&
         std::equal(signature.begin(), signature.end(), head.begin());
}

// A stream with the format left to detection is CSV unless its first bytes
// carry the ZIP local-header signature (4 bytes) or the compound-file
// signature (all 8): the facade cannot detect on a stream it cannot seek.
bool IsCsvStream(CallbackReadStream& stream, ExcelFileFormat format) {
  if (format == ExcelFileFormat::kCsv) return true;
  if (format != ExcelFileFormat::kUnknown) return false;
  const std::span<const uint8_t> head = stream.Prefill(8);
  return !StartsWith(head, {0x50, 0x4B, 0x03, 0x04}) &&
         !StartsWith(head, {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1});
}

}  // namespace

}  // namespace tabulo::native

using namespace tabulo;
using namespace tabulo::native;

extern "C" {

TB_API int32_t tb_open_file(const char* path, int32_t path_len, int32_t format,
                            const tb_open_options* options, uint64_t* out_handle) {
  if (out_handle != nullptr) *out_handle = 0;
  return OpenExportFrame("tb_open_file", [&]() -> int32_t {
    if (path == nullptr || path_len < 0 || out_handle == nullptr) return TB_INVALID_ARGUMENT;
    return OpenWith(format, options, out_handle,
                    [&](ExcelFileFormat f, const TabuloOptions& o, const ParsedOpenOptions&) {
      std::string_view p(path, static_cast<size_t>(path_len));
      if (p.find('\0') != std::string_view::npos) {
        throw IoError("The path passed to tb_open_file contains a NUL byte; got a path of " +
                      DecimalText(path_len) + " bytes.");
      }
      return Excel::Open(p, f, &o);
    });
  });
}

TB_API int32_t tb_open_memory(const uint8_t* data, int32_t len, int32_t format,
                              const tb_open_options* options, uint64_t* out_handle) {
  if (out_handle != nullptr) *out_handle = 0;
  return OpenExportFrame("tb_open_memory", [&]() -> int32_t {
    if (data == nullptr || len < 0 || out_handle == nullptr) return TB_INVALID_ARGUMENT;
    return OpenWith(format, options, out_handle,
                    [&](ExcelFileFormat f, const TabuloOptions& o, const ParsedOpenOptions&) {
      std::span<const uint8_t> bytes;
      std::shared_ptr<const void> copy = CopyOfCallerBytes(data, static_cast<size_t>(len), bytes);
      return Excel::OpenMemory(bytes, std::move(copy), f, &o);
    });
  });
}

TB_API int32_t tb_open_source(const tb_source* source, int32_t format,
                              const tb_open_options* options, uint64_t* out_handle) {
  if (out_handle != nullptr) *out_handle = 0;
  return OpenExportFrame("tb_open_source", [&]() -> int32_t {
    std::shared_ptr<CallbackByteSource> callback = CallbackByteSource::TryCreate(source, out_handle);
    return OpenOwned(*callback, format, options, out_handle,
                     [&](ExcelFileFormat f, const TabuloOptions& o, const ParsedOpenOptions& parsed) {
      ByteSourcePtr src = callback;
      if (const int32_t block = parsed.SourceCacheBlockBytes(); block >= 0) {
        src = std::make_shared<CachedByteSource>(
            std::move(src), block != 0 ? block : ParsedOpenOptions::kDefaultSourceCacheBlockBytes,
            parsed.SourceCacheBytes());
      }
      // The facade takes the source back out of the stream and reads it at
      // random offsets; the workbook then owns stream, cache and callback.
      auto stream = std::make_shared<SourceStream>(std::move(src));
      return Excel::Open(std::move(stream), f, false, &o);
    });
  });
}

TB_API int32_t tb_open_stream(const tb_stream* stream, int32_t format,
                              const tb_open_options* options, uint64_t* out_handle) {
  if (out_handle != nullptr) *out_handle = 0;
  return OpenExportFrame("tb_open_stream", [&]() -> int32_t {
    std::shared_ptr<CallbackReadStream> callback = CallbackReadStream::TryCreate(stream, out_handle);
    return OpenOwned(*callback, format, options, out_handle,
                     [&](ExcelFileFormat f, const TabuloOptions& o, const ParsedOpenOptions& parsed)
                         -> std::shared_ptr<IExcelWorkbook> {
      if (IsCsvStream(*callback, f)) {
        // Read front to back as rows are asked for; the reader owns the
        // stream. Sniffing needs a seekable stream and fails here.
        return Excel::Open(callback, ExcelFileFormat::kCsv, false, &o);
      }
      auto bytes = std::make_shared<std::vector<uint8_t>>(
          SourceErrors::ReadAllWithLimit(*callback, parsed.MaxBufferedBytes()));
      callback->Close();
      std::span<const uint8_t> view(bytes->data(), bytes->size());
      return Excel::OpenMemory(view, std::move(bytes), f, &o);
    });
  });
}

TB_API int32_t tb_close(uint64_t workbook) {
  return ExportFrame("tb_close", [&]() -> int32_t {
    bool in_call = false;
    auto handle = HandleRegistry::TryRemove<NativeHandle>(workbook, in_call);
    if (!handle) return TB_UNKNOWN_HANDLE;
    if (in_call) {
      // From inside a callback of an export reading this workbook on this
      // thread: that export disposes it as it returns.
      handle->closed_during_call = true;
      return TB_OK;
    }
    auto wb = std::move(handle->workbook);
    handle.reset();
    wb->Dispose();
    return TB_OK;
  });
}

TB_API int32_t tb_sheet_count(uint64_t workbook, int32_t* out) {
  return ExportFrame("tb_sheet_count", [&]() -> int32_t {
    if (out == nullptr) return TB_INVALID_ARGUMENT;
    *out = 0;
    auto handle = HandleRegistry::TryGet<NativeHandle>(workbook);
    if (!handle) return TB_UNKNOWN_HANDLE;
    *out = handle->workbook->SheetCount();
    return TB_OK;
  });
}

TB_API int32_t tb_sheet_name_at(uint64_t workbook, int32_t sheet, char* buf, int32_t cap,
                                int32_t* out_len) {
  return ExportFrame("tb_sheet_name_at", [&]() -> int32_t {
    if (out_len == nullptr) return TB_INVALID_ARGUMENT;
    *out_len = 0;
    if (cap < 0 || (buf == nullptr && cap != 0)) return TB_INVALID_ARGUMENT;
    auto handle = HandleRegistry::TryGet<NativeHandle>(workbook);
    if (!handle) return TB_UNKNOWN_HANDLE;
    const IExcelSheet* s = nullptr;
    if (int32_t status = GetSheet(*handle, sheet, s); status != TB_OK) return status;
    const std::string& name = s->Name();
    *out_len = static_cast<int32_t>(name.size());
    if (cap < static_cast<int32_t>(name.size())) return TB_BUFFER_TOO_SMALL;
    if (!name.empty()) std::memcpy(buf, name.data(), name.size());
    return TB_OK;
  });
}

TB_API int32_t tb_sheet_index(uint64_t workbook, const char* name, int32_t len, int32_t* out) {
  return ExportFrame("tb_sheet_index", [&]() -> int32_t {
    if (out == nullptr) return TB_INVALID_ARGUMENT;
    *out = -1;
    if (len < 0 || (name == nullptr && len != 0)) return TB_INVALID_ARGUMENT;
    auto handle = HandleRegistry::TryGet<NativeHandle>(workbook);
    if (!handle) return TB_UNKNOWN_HANDLE;
    const std::string decoded =
        DecodeUtf8(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(name), static_cast<size_t>(len)));
    const IExcelSheet* s = nullptr;
    if (handle->workbook->TryGetSheet(decoded, s)) *out = s->Index();
    return TB_OK;
  });
}

TB_API int32_t tb_sheet_visibility_at(uint64_t workbook, int32_t sheet, int32_t* out) {
  return ExportFrame("tb_sheet_visibility_at", [&]() -> int32_t {
    if (out == nullptr) return TB_INVALID_ARGUMENT;
    *out = 0;
    auto handle = HandleRegistry::TryGet<NativeHandle>(workbook);
    if (!handle) return TB_UNKNOWN_HANDLE;
    const IExcelSheet* s = nullptr;
    if (int32_t status = GetSheet(*handle, sheet, s); status != TB_OK) return status;
    *out = static_cast<int32_t>(s->Visibility());
    return TB_OK;
  });
}

TB_API int32_t tb_is_date1904(uint64_t workbook, int32_t* out) {
  return ExportFrame("tb_is_date1904", [&]() -> int32_t {
    if (out == nullptr) return TB_INVALID_ARGUMENT;
    *out = 0;
    auto handle = HandleRegistry::TryGet<NativeHandle>(workbook);
    if (!handle) return TB_UNKNOWN_HANDLE;
    *out = handle->workbook->IsDate1904() ? 1 : 0;
    return TB_OK;
  });
}

TB_API int32_t tb_rows_open(uint64_t workbook, int32_t sheet, uint64_t* out_cursor) {
  return ExportFrame("tb_rows_open", [&]() -> int32_t {
    if (out_cursor == nullptr) return TB_INVALID_ARGUMENT;
    *out_cursor = 0;
    WorkbookCall handle(workbook);
    if (handle.get() == nullptr) return TB_UNKNOWN_HANDLE;
    const IExcelSheet* s = nullptr;
    if (int32_t status = GetSheet(*handle.get(), sheet, s); status != TB_OK) return status;
    auto cursor = std::make_shared<NativeRowCursor>();
    cursor->rows = s->OpenRowEnumerator();
    if (handle.Closed()) return WorkbookCall::ClosedFailure("tb_rows_open");
    cursor->xlsb = dynamic_cast<XlsbRowEnumerator*>(cursor->rows.get());
    cursor->workbook = handle.get()->workbook;
    return HandleRegistry::RegisterResult(TB_OK, std::move(cursor), out_cursor);
  });
}

TB_API int32_t tb_rows_close(uint64_t cursor) {
  return ExportFrame("tb_rows_close", [&]() -> int32_t {
    bool in_call = false;
    auto c = HandleRegistry::TryRemove<NativeRowCursor>(cursor, in_call);
    if (!c) return TB_UNKNOWN_HANDLE;
    if (in_call) {
      // From inside a callback of a read on this cursor: the enumerator is
      // under way below us, so the read releases everything as it returns.
      c->closed_during_read = true;
      return TB_OK;
    }
    c->Release();
    return TB_OK;
  });
}

TB_API int32_t tb_rows_next(uint64_t cursor, uint8_t* buf, int32_t cap, int32_t* out_len) {
  NativeRowCursor* raw = nullptr;
  bool closed = false;
  return RowReadFrame(
      "tb_rows_next", raw, closed,
      [&]() -> int32_t {
        if (out_len == nullptr) return TB_INVALID_ARGUMENT;
        *out_len = 0;
        if (cap < 0 || (buf == nullptr && cap != 0)) return TB_INVALID_ARGUMENT;
        auto c = HandleRegistry::Borrow<NativeRowCursor>(cursor);
        if (!c) return TB_UNKNOWN_HANDLE;
        if (HandleRegistry::Reentered(c)) [[unlikely]] {
          return AlreadyInCall("row cursor");
        }
        raw = c.get();
        ClosedDuringReadGuard closing{*c, raw, closed};
        if (int32_t failed = c->RepeatedFailure(); failed != TB_OK) return failed;
        if (int32_t status = NextPendingBlob(*c); status != TB_OK) return status;
        *out_len = c->pending_length;
        if (cap < c->pending_length) return TB_BUFFER_TOO_SMALL;
        std::memcpy(buf, c->blob.data(), static_cast<size_t>(c->pending_length));
        c->pending = false;
        return TB_OK;
      },
      [&]() noexcept {
        *out_len = 0;
        if (raw != nullptr) raw->pending = false;
      });
}

TB_API int32_t tb_rows_next_view(uint64_t cursor, NativeRow* out) {
  NativeRowCursor* raw = nullptr;
  bool closed = false;
  return RowReadFrame(
      "tb_rows_next_view", raw, closed,
      [&]() -> int32_t {
        if (out == nullptr) return TB_INVALID_ARGUMENT;
        *out = NativeRow{0, 0, nullptr};
        auto c = HandleRegistry::Borrow<NativeRowCursor>(cursor);
        if (!c) return TB_UNKNOWN_HANDLE;
        if (HandleRegistry::Reentered(c)) [[unlikely]] {
          return AlreadyInCall("row cursor");
        }
        raw = c.get();
        ClosedDuringReadGuard closing{*c, raw, closed};
        if (int32_t failed = c->RepeatedFailure(); failed != TB_OK) return failed;
        if (!c->views) c->views = std::make_unique<RowViewBuffer>();
        int32_t count;
        if (c->pending) {
          count = c->views->FillFromBlob({c->blob.data(), static_cast<size_t>(c->pending_length)});
          c->pending = false;
        } else if (c->xlsb != nullptr) {
          RowViewSink sink(*c->views, c->xlsb->Current());
          if (!c->xlsb->AdvanceInto(sink)) return TB_END;
          count = sink.Count();
        } else {
          if (!c->rows->Advance()) return TB_END;
          count = c->views->FillFromRow(c->rows->Current());
        }
        out->cell_count = count;
        out->cells = count > 0 ? c->views->Cells() : nullptr;
        return TB_OK;
      },
      [&]() noexcept {
        *out = NativeRow{0, 0, nullptr};
        if (raw != nullptr) raw->pending = false;
      });
}

TB_API int32_t tb_rows_read_all_blob(uint64_t cursor, uint8_t* buf, int32_t cap, int32_t* out_len) {
  NativeRowCursor* raw = nullptr;
  bool closed = false;
  return RowReadFrame(
      "tb_rows_read_all_blob", raw, closed,
      [&]() -> int32_t {
        if (out_len == nullptr) return TB_INVALID_ARGUMENT;
        *out_len = 0;
        if (cap < 0 || (buf == nullptr && cap != 0)) return TB_INVALID_ARGUMENT;
        auto c = HandleRegistry::Borrow<NativeRowCursor>(cursor);
        if (!c) return TB_UNKNOWN_HANDLE;
        if (HandleRegistry::Reentered(c)) [[unlikely]] {
          return AlreadyInCall("row cursor");
        }
        raw = c.get();
        ClosedDuringReadGuard closing{*c, raw, closed};
        if (int32_t failed = c->RepeatedFailure(); failed != TB_OK) return failed;
        if (!c->all_pending) CollectAllRows(*c);
        const int64_t total = c->all_written + 4;
        *out_len = static_cast<int32_t>(total);
        if (cap < total) return TB_BUFFER_TOO_SMALL;
        StoreLe<int32_t>(buf, c->all_count);
        uint8_t* p = buf + 4;
        for (const auto& chunk : c->all_chunks) {
          std::memcpy(p, chunk.data(), chunk.size());
          p += chunk.size();
        }
        DropAll(*c);
        return TB_OK;
      },
      [&]() noexcept {
        *out_len = 0;
        if (raw != nullptr) DropAll(*raw);
      });
}

TB_API int32_t tb_rows_read_all_decoded(uint64_t cursor, tb_rows* out) {
  std::vector<NativeRow> rows;
  NativeRowCursor* raw = nullptr;
  bool closed = false;
  auto free_rows = [&]() noexcept {
    for (NativeRow& r : rows) std::free(r.cells);
    rows.clear();
  };
  return RowReadFrame(
      "tb_rows_read_all_decoded", raw, closed,
      [&]() -> int32_t {
        if (out == nullptr) return TB_INVALID_ARGUMENT;
        *out = tb_rows{0, 0, nullptr};
        auto c = HandleRegistry::Borrow<NativeRowCursor>(cursor);
        if (!c) return TB_UNKNOWN_HANDLE;
        if (HandleRegistry::Reentered(c)) [[unlikely]] {
          return AlreadyInCall("row cursor");
        }
        raw = c.get();
        ClosedDuringReadGuard closing{*c, raw, closed};
        if (int32_t failed = c->RepeatedFailure(); failed != TB_OK) return failed;
        while (!c->closed_during_read) {
          int32_t status = NextPendingBlob(*c);
          if (status == TB_END) break;
          rows.push_back(NativeRow{0, 0, nullptr});
          rows.back() = DecodeRowBlob(*c);
        }
        // Closed from a callback: the frame's on_failure frees the rows.
        if (c->closed_during_read) return TB_ERROR;
        if (rows.empty()) return TB_OK;
        auto* array = static_cast<NativeRow*>(std::malloc(rows.size() * sizeof(NativeRow)));
        if (array == nullptr) throw std::bad_alloc();
        std::memcpy(array, rows.data(), rows.size() * sizeof(NativeRow));
        out->row_count = static_cast<int32_t>(rows.size());
        out->rows = array;
        rows.clear();
        return TB_OK;
      },
      [&]() noexcept {
        free_rows();
        *out = tb_rows{0, 0, nullptr};
        if (raw != nullptr) raw->pending = false;
      });
}

TB_API void tb_free_rows(tb_rows* rows) {
  if (rows == nullptr) return;
  ReleaseFrame("tb_free_rows", [&] {
    if (rows->rows != nullptr) FreeRowArray(rows->rows, rows->row_count);
    rows->rows = nullptr;
    rows->row_count = 0;
  });
}

}  // extern "C"
