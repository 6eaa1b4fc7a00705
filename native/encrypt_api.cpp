// The package-encryption exports: a package file to an encrypted file, and a
// package in the caller's memory to an encrypted block.
#include <string>
#include <string_view>

#include "core/crypto/package_encryptor.h"
#include "core/io/errors.h"
#include "core/io/stream.h"
#include "core/reader/excel.h"
#include "core/reader/options.h"
#include "native/export_frame.h"
#include "native/last_error.h"
#include "native/native_buffer_stream.h"
#include "tabulo/tabulo.h"

namespace tabulo::native {
namespace {

// The same limit as the password of the open options, counted in bytes of
// the UTF-8 input.
constexpr int32_t kMaxPasswordBytes = 4096;

int32_t PasswordTooLong(std::string_view export_name, int32_t password_len) noexcept {
  try {
    return InvalidArgument(std::string(export_name) + " password_len must be at most " +
                           DecimalText(kMaxPasswordBytes) + "; got " + DecimalText(password_len) +
                           ".");
  } catch (...) {
    return InvalidArgument(kOutOfMemoryMessage);
  }
}

void CheckNoNul(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) {
    throw IoError("The path passed to tb_encrypt_package contains a NUL byte; got a path of " +
                  DecimalText(static_cast<int64_t>(path.size())) + " bytes.");
  }
}

}  // namespace
}  // namespace tabulo::native

using namespace tabulo;
using namespace tabulo::native;

extern "C" {

TB_API int32_t tb_encrypt_package(const char* in_path, int32_t in_path_len, const char* out_path,
                                  int32_t out_path_len, const char* password,
                                  int32_t password_len) {
  return ExportFrameKeepingError("tb_encrypt_package", [&]() -> int32_t {
    if (in_path == nullptr || out_path == nullptr || password == nullptr || in_path_len <= 0 ||
        out_path_len <= 0 || password_len <= 0) {
      return TB_INVALID_ARGUMENT;
    }
    LastError::Clear();
    if (password_len > kMaxPasswordBytes) return PasswordTooLong("tb_encrypt_package", password_len);
    const std::string_view in(in_path, static_cast<size_t>(in_path_len));
    const std::string_view out(out_path, static_cast<size_t>(out_path_len));
    CheckNoNul(in);
    CheckNoNul(out);
    const PasswordPtr pw = ExcelPassword::FromUtf8(password, static_cast<size_t>(password_len));
    Excel::EncryptPackage(in, out, *pw);
    return TB_OK;
  });
}

TB_API int32_t tb_encrypt_package_to_memory(const uint8_t* data, int32_t len, const char* password,
                                            int32_t password_len, tb_buffer* out) {
  return ExportFrameKeepingError("tb_encrypt_package_to_memory", [&]() -> int32_t {
    if (data == nullptr || password == nullptr || out == nullptr || len <= 0 || password_len <= 0) {
      return TB_INVALID_ARGUMENT;
    }
    *out = tb_buffer{nullptr, 0};
    LastError::Clear();
    if (password_len > kMaxPasswordBytes) {
      return PasswordTooLong("tb_encrypt_package_to_memory", password_len);
    }
    // A view of the caller's bytes: read in place, never copied.
    MemoryStream input(std::span<const uint8_t>(data, static_cast<size_t>(len)), nullptr);
    // The package dominates the container's size: reserving for it up front
    // spares the growth, and the block is handed to the caller as it is.
    NativeBufferStream output(crypto::PackageEncryptor::EncryptedLength(len) + (int64_t{1} << 16));
    const PasswordPtr pw = ExcelPassword::FromUtf8(password, static_cast<size_t>(password_len));
    crypto::PackageEncryptor::Encrypt(input, output, *pw);
    input.Dispose();
    output.Dispose();
    output.TakeInto(out);
    return TB_OK;
  });
}

}  // extern "C"
