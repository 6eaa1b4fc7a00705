// The exports of the error store and the caller-owned buffer. None of them
// clears the last error: tb_last_error and tb_last_error_ptr read it, and a
// release must not erase the message of the failure the caller is handling.
#include "native/exports.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "native/last_error.h"

namespace tabulo::native {

void Exports::CopyToNativeBuffer(std::span<const uint8_t> bytes, tb_buffer* out) {
  if (bytes.empty()) return;
  auto* data = static_cast<uint8_t*>(std::malloc(bytes.size()));
  if (data == nullptr) throw std::bad_alloc();
  std::memcpy(data, bytes.data(), bytes.size());
  out->data = data;
  out->length = static_cast<int64_t>(bytes.size());
}

}  // namespace tabulo::native

using tabulo::native::LastError;

extern "C" {

TB_API int32_t tb_abi_version(void) { return TB_ABI_VERSION; }

TB_API int32_t tb_last_error(char* buf, int32_t cap, int32_t* out_len) {
  return LastError::CopyTo(buf, cap, out_len);
}

TB_API const char* tb_last_error_ptr(int32_t* out_len) { return LastError::GetPointer(out_len); }

TB_API void tb_free_buffer(tb_buffer* b) {
  if (b == nullptr || b->data == nullptr) return;
  std::free(b->data);
  b->data = nullptr;
  b->length = 0;
}

}  // extern "C"
