// Standard Base64 (RFC 4648 alphabet and padding) as the encryption
// descriptor stores it: spaces, tabs, CRs and LFs anywhere are skipped; what
// remains must be a multiple of four characters with '=' only as the last one
// or two. Non-zero bits left over in the last character are accepted, since
// stored files have them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tabulo::crypto {

// The decoded bytes, or nothing when the text is not valid Base64.
std::optional<std::vector<uint8_t>> DecodeBase64(std::string_view text);

// Standard Base64 with padding and no line breaks.
std::string EncodeBase64(std::span<const uint8_t> bytes);

}  // namespace tabulo::crypto
