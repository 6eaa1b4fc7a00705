// The output file of the writing exports (writer handles, whole tables).
#pragma once

#include <cstdint>
#include <string_view>

#include "core/io/stream.h"

namespace tabulo::native {

// Creates or truncates the file at the path's bytes, unchanged, once an
// export's checks have passed. A path holding a NUL byte would name another
// file, so it fails with an I/O failure (-5) naming the export and the
// path's length, before anything is created.
StreamPtr CreateOutputFile(std::string_view export_name, const char* path, int32_t path_len);

}  // namespace tabulo::native
