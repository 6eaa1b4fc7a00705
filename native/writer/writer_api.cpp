// The writer-handle exports. None of them clears the last error on entry:
// the bare checks (-4 without a message) and an unknown id (-3) leave an
// earlier message in place, the open exports clear it once their checks
// passed, tb_write_handle_bytes once the bytes are taken, the close once
// the workbook finished, and the sheet, row and cell exports never.
#include <exception>
#include <memory>
#include <string>
#include <string_view>

#include "core/io/errors.h"
#include "core/io/file_stream.h"
#include "core/io/stream.h"
#include "native/export_frame.h"
#include "native/exports.h"
#include "native/handle_registry.h"
#include "native/last_error.h"
#include "native/writer/native_writer_handle.h"
#include "native/writer/output_file.h"
#include "native/writer/write_options.h"
#include "native/writer/writer_factory.h"
#include "tabulo/tabulo.h"

namespace tabulo::native {
namespace {

constexpr int32_t kMaxTextBytes = 131068;

// One lookup, then one handle operation; -3 when the id names no writer.
// The cell exports run once per cell, so the handle is borrowed through the
// thread's lease like a row cursor: a handle closed on another thread is
// unknown to the next call here, and the close lets go of the workbook
// writer and its output at once, so a lease kept by this thread pins only
// the handle's shell.
template <class Op>
int32_t WithHandle(const char* export_name, uint64_t writer, Op&& op) noexcept {
  return ExportFrameKeepingError(export_name, [&]() -> int32_t {
    auto handle = HandleRegistry::Borrow<NativeWriterHandle>(writer);
    if (!handle) return TB_UNKNOWN_HANDLE;
    handle->FailIfInherited();
    op(*handle);
    return TB_OK;
  });
}

}  // namespace

StreamPtr CreateOutputFile(std::string_view export_name, const char* path, int32_t path_len) {
  std::string_view p(path, static_cast<size_t>(path_len));
  if (p.find('\0') != std::string_view::npos) {
    throw IoError("The path passed to " + std::string(export_name) +
                  " contains a NUL byte; got a path of " + DecimalText(path_len) + " bytes.");
  }
  return FileWriteStream::Create(p);
}

}  // namespace tabulo::native

using namespace tabulo;
using namespace tabulo::native;

extern "C" {

TB_API int32_t tb_open_write_handle(const char* path, int32_t path_len, int32_t format,
                                    const tb_write_options* options, uint64_t* out) {
  return ExportFrameKeepingError("tb_open_write_handle", [&]() -> int32_t {
    if (path == nullptr || path_len < 0 || out == nullptr) return TB_INVALID_ARGUMENT;
    *out = 0;
    const NativeWriteOptions parsed = ParseWriteOptions(options);
    if (path_len == 0) throw ArgumentCheckError("tb_open_write_handle needs a non-empty path.");
    WriterFactory::CheckFormat("tb_open_write_handle", format);
    LastError::Clear();
    StreamPtr file = CreateOutputFile("tb_open_write_handle", path, path_len);
    *out = HandleRegistry::Register(NativeWriterHandle::Create(std::move(file), format, parsed, nullptr));
    return TB_OK;
  });
}

TB_API int32_t tb_open_write_handle_to_memory(int32_t format, const tb_write_options* options,
                                              uint64_t* out) {
  return ExportFrameKeepingError("tb_open_write_handle_to_memory", [&]() -> int32_t {
    if (out == nullptr) return TB_INVALID_ARGUMENT;
    *out = 0;
    const NativeWriteOptions parsed = ParseWriteOptions(options);
    WriterFactory::CheckFormat("tb_open_write_handle_to_memory", format);
    LastError::Clear();
    auto memory = std::make_shared<MemoryStream>();
    *out = HandleRegistry::Register(NativeWriterHandle::Create(memory, format, parsed, memory));
    return TB_OK;
  });
}

TB_API int32_t tb_start_sheet(uint64_t writer, const char* name, int32_t name_len) {
  if (name == nullptr || name_len < 0 || name_len > kMaxTextBytes) {
    return InvalidArgument("tb_start_sheet's name_len is out of range; got " +
                           DecimalText(name_len) + ".");
  }
  return WithHandle("tb_start_sheet", writer, [&](NativeWriterHandle& h) {
    h.StartSheet(std::string_view(name, static_cast<size_t>(name_len)));
  });
}

TB_API int32_t tb_start_row(uint64_t writer) {
  return WithHandle("tb_start_row", writer, [](NativeWriterHandle& h) { h.StartRow(); });
}

TB_API int32_t tb_write_string(uint64_t writer, const char* value, int32_t value_len) {
  if (value != nullptr && (value_len < 0 || value_len > kMaxTextBytes)) {
    return InvalidArgument("tb_write_string's value_len is out of range; got " +
                           DecimalText(value_len) + ".");
  }
  return WithHandle("tb_write_string", writer, [&](NativeWriterHandle& h) {
    if (value == nullptr) {
      h.WriteAbsentString();
    } else {
      h.WriteString(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(value),
                                             static_cast<size_t>(value_len)));
    }
  });
}

TB_API int32_t tb_write_int64(uint64_t writer, int64_t value) {
  return WithHandle("tb_write_int64", writer, [&](NativeWriterHandle& h) { h.WriteInt64(value); });
}

TB_API int32_t tb_write_float64(uint64_t writer, double value) {
  return WithHandle("tb_write_float64", writer, [&](NativeWriterHandle& h) { h.WriteFloat64(value); });
}

TB_API int32_t tb_write_bool(uint64_t writer, int32_t value) {
  return WithHandle("tb_write_bool", writer, [&](NativeWriterHandle& h) { h.WriteBool(value != 0); });
}

TB_API int32_t tb_write_date(uint64_t writer, int32_t days) {
  return WithHandle("tb_write_date", writer, [&](NativeWriterHandle& h) { h.WriteDate(days); });
}

TB_API int32_t tb_write_time(uint64_t writer, int64_t micros) {
  return WithHandle("tb_write_time", writer, [&](NativeWriterHandle& h) { h.WriteTime(micros); });
}

TB_API int32_t tb_write_timestamp(uint64_t writer, int64_t micros) {
  return WithHandle("tb_write_timestamp", writer,
                    [&](NativeWriterHandle& h) { h.WriteTimestamp(micros); });
}

TB_API int32_t tb_write_null(uint64_t writer, int32_t column_type) {
  return WithHandle("tb_write_null", writer, [&](NativeWriterHandle& h) { h.WriteNull(column_type); });
}

TB_API int32_t tb_end_row(uint64_t writer) {
  return WithHandle("tb_end_row", writer, [](NativeWriterHandle& h) { h.EndRow(); });
}

TB_API int32_t tb_end_sheet(uint64_t writer) {
  return WithHandle("tb_end_sheet", writer, [](NativeWriterHandle& h) { h.EndSheet(); });
}

TB_API int32_t tb_write_handle_bytes(uint64_t writer, tb_buffer* out) {
  return ExportFrameKeepingError("tb_write_handle_bytes", [&]() -> int32_t {
    if (out == nullptr) return TB_INVALID_ARGUMENT;
    *out = tb_buffer{nullptr, 0};
    std::shared_ptr<NativeWriterHandle> handle = HandleRegistry::TryGet<NativeWriterHandle>(writer);
    if (!handle) return TB_UNKNOWN_HANDLE;
    handle->FailIfInherited();
    const std::shared_ptr<MemoryStream>& memory = handle->Memory();
    if (!memory) {
      throw ArgumentCheckError(
          "tb_write_handle_bytes needs a handle opened by tb_open_write_handle_to_memory.");
    }
    handle->Finish();
    // The stream is not written after Finish, so its bytes can be copied
    // straight into the caller's buffer.
    LastError::Clear();
    Exports::CopyToNativeBuffer(memory->Bytes(), out);
    return TB_OK;
  });
}

TB_API int32_t tb_close_write_handle(uint64_t writer) {
  return ExportFrameKeepingError("tb_close_write_handle", [&]() -> int32_t {
    // Out of the registry first: whatever finishing does, the id is spent.
    std::shared_ptr<NativeWriterHandle> handle = HandleRegistry::TryRemove<NativeWriterHandle>(writer);
    if (!handle) return TB_UNKNOWN_HANDLE;
    // A forked child's copy: finishing it would write into the parent's file.
    if (handle->Inherited()) handle->ReleaseInherited();
    std::exception_ptr failure;
    try {
      handle->Finish();
      LastError::Clear();
    } catch (...) {
      failure = std::current_exception();
    }
    try {
      handle->Dispose();
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
    if (failure) std::rethrow_exception(failure);
    return TB_OK;
  });
}

}  // extern "C"
