// Writes compound files (OLE2 / MS-CFB version 3: 512-byte sectors, 64-byte
// mini sectors, mini-stream cutoff 4096) front to back in one pass. The XLS
// writer stores its "Workbook" stream in one; the package encryptor its
// "EncryptionInfo" and "EncryptedPackage" streams.
//
// Approach: the whole sector plan (header, FAT, DIFAT, directory, MiniFAT and
// the place of every stream) is computed before the first byte is written,
// so the destination is never sought or read back and every validation
// failure leaves it untouched. Stream contents come from body callbacks that
// write straight into the destination; only the metadata is held in memory.
//
// Every stream runs in contiguous sectors. The directory links all streams
// in one right-linked chain of black entries sorted by name length, then by
// case-insensitive name: not a balanced tree, but one that readers accept
// and that needs no rebalancing.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "core/io/stream.h"

namespace tabulo {

// One stream of a container. The body must write exactly Size bytes to the
// stream it is given; the writer counts them and fails the call otherwise.
struct CfbStreamSpec {
  std::string Name;  // UTF-8; at most 31 UTF-16 code units
  int64_t Size = 0;  // at least 1
  std::function<void(Stream&)> WriteBody;

  // "CfbStreamSpec { Name = ..., Size = ..., WriteBody = set }"
  std::string ToString() const;
};

class OleCompoundWriter {
 public:
  static constexpr int32_t kSectorSize = 512;
  static constexpr int32_t kMiniSectorSize = 64;
  static constexpr int64_t kMiniStreamCutoff = 4096;
  static constexpr uint32_t kFreeSect = 0xFFFFFFFFu;
  static constexpr uint32_t kEndOfChain = 0xFFFFFFFEu;
  static constexpr uint32_t kFatSect = 0xFFFFFFFDu;
  static constexpr uint32_t kDifSect = 0xFFFFFFFCu;
  static constexpr uint32_t kNoStream = 0xFFFFFFFFu;
  // The highest regular sector number MS-CFB allows.
  static constexpr int64_t kMaxRegularSector = 0xFFFFFFFA;
  // The largest single-stream size whose padding to whole sectors still fits
  // a signed 32-bit count.
  static constexpr int64_t kMaxSingleStreamSize = 2'147'483'136;

  // The sector plan of a list of streams, complete before anything is
  // written.
  struct Layout {
    std::vector<uint8_t> Header;     // 512 bytes
    std::vector<uint8_t> Fat;        // fat sectors x 512
    std::vector<uint8_t> Difat;      // difat sectors x 512, empty without
    std::vector<uint8_t> Directory;  // directory sectors x 512
    std::vector<uint8_t> MiniFat;    // MiniFAT sectors x 512, empty without
    std::vector<int32_t> MiniStreams;     // indices into the input, in order
    std::vector<int32_t> RegularStreams;  // indices into the input, in order
    std::vector<int64_t> MiniTails;       // zero bytes after each mini stream
    std::vector<int64_t> RegularTails;    // zero bytes after each regular one
    int64_t MiniStreamTail = 0;           // zero bytes ending the mini stream
    int64_t TotalSectors = 0;             // every sector after the header

    // Validates the list and plans it. Failures: "A CFB container needs at
    // least one stream.", "Stream '<name>' must have a positive size.",
    // "CFB stream name '<name>' exceeds 31 characters." (ArgumentError), and
    // "The CFB container would need more sectors than [MS-CFB] can
    // address." (ArgumentOutOfRangeError "n") when a stream's own sector
    // count passes INT32_MAX or the last sector would pass 0xFFFFFFFA.
    static Layout Create(std::span<const CfbStreamSpec> streams);

    // The container's length in bytes.
    int64_t FileLength() const noexcept;
  };

  // Writes the container: metadata, then each mini stream's body and tail,
  // the mini stream's tail, then each regular stream's body and tail. A body
  // that writes more or fewer bytes than its Size fails with
  // InvalidOperationError naming the stream, the bytes written and the bytes
  // declared (a short body is found when it returns). Failures of a body or
  // of the destination propagate; what was written stays. The destination is
  // not flushed or disposed.
  static void Write(Stream& destination, std::span<const CfbStreamSpec> streams);

  // The single-stream form: a "Workbook" stream of max(4096, size rounded up
  // to a multiple of 512) bytes holding what `body` writes (exactly `size`
  // bytes), then zeros. A negative size, or one above kMaxSingleStreamSize,
  // is ArgumentOutOfRangeError "size".
  static void Write(Stream& destination, int64_t size, const std::function<void(Stream&)>& body);

  // `count` zero bytes; nothing for a count below 1.
  static void WritePadding(Stream& destination, int64_t count);
};

}  // namespace tabulo
