// The fixed parts of a ZIP package's records, shared by the index that reads
// packages and the writer that makes them, so the two can never disagree on
// a signature or a header's size.
#pragma once

#include <cstdint>

namespace tabulo::zip_records {

inline constexpr uint32_t kLocalHeaderSignature = 0x04034B50;
inline constexpr uint32_t kDescriptorSignature = 0x08074B50;
inline constexpr uint32_t kCentralSignature = 0x02014B50;
inline constexpr uint32_t kZip64EndSignature = 0x06064B50;
inline constexpr uint32_t kZip64LocatorSignature = 0x07064B50;
inline constexpr uint32_t kEndSignature = 0x06054B50;

// Sizes of the fixed parts, before any name, extra field or comment.
inline constexpr int64_t kLocalHeaderSize = 30;
inline constexpr int64_t kCentralHeaderSize = 46;
inline constexpr int64_t kEndRecordSize = 22;
inline constexpr int64_t kZip64LocatorSize = 20;
inline constexpr int64_t kZip64EndSize = 56;

// A 32-bit size or offset holding this value is in the ZIP64 extra field.
inline constexpr uint32_t kSaturated32 = 0xFFFFFFFFu;

}  // namespace tabulo::zip_records
