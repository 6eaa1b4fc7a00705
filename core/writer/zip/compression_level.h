// The compression level of a ZIP entry and of the XLSX and XLSB writer
// options. The values are part of the writer options' contract.
#pragma once

#include <cstdint>

namespace tabulo {

enum class CompressionLevel : int32_t {
  kOptimal = 0,        // zlib at its default level
  kFastest = 1,        // our own fixed-Huffman encoder; what the C interface uses
  kNoCompression = 2,  // stored
  kSmallestSize = 3,   // zlib at level 9
};

// "Optimal", "Fastest", "NoCompression", "SmallestSize"; "Unknown" otherwise.
const char* CompressionLevelName(CompressionLevel level) noexcept;

}  // namespace tabulo
