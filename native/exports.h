// Helpers shared by the exports that hand memory to the caller.
#pragma once

#include <cstdint>
#include <span>

#include "tabulo/tabulo.h"

namespace tabulo::native::Exports {

// Fills *out (which the caller has set to {NULL, 0}) with a malloc'ed copy of
// `bytes`; empty bytes leave it untouched. Throws std::bad_alloc when the
// allocation is refused, leaving *out untouched.
void CopyToNativeBuffer(std::span<const uint8_t> bytes, tb_buffer* out);

}  // namespace tabulo::native::Exports
