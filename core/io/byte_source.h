// Random-access, read-only sources of bytes with positional reads that share
// no position, and the two stream adapters over them.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>

#include "core/io/array_pool.h"
#include "core/io/stream.h"

namespace tabulo {

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual int64_t Length() const = 0;
  // Copies up to dest.size() bytes from `offset`. Returns 0 only at or past
  // the end or for an empty destination; may return fewer bytes. Negative
  // offsets fail with ArgumentOutOfRangeError("offset").
  virtual size_t ReadAt(int64_t offset, std::span<uint8_t> dest) = 0;
  // Only memory sources expose their bytes.
  virtual bool TryGetMemory(std::span<const uint8_t>& out) {
    out = {};
    return false;
  }
  // Releases what the source owns; idempotent.
  virtual void Dispose() {}

  // Fills all of dest or fails with EndOfStreamError (bytes already copied
  // stay). An empty dest returns at once without checking the offset.
  void ReadExactly(int64_t offset, std::span<uint8_t> dest);

  // The cheapest source over a stream without copying, or null.
  static std::shared_ptr<ByteSource> TryCreate(const StreamPtr& stream, bool leave_open);
  // TryCreate, else a copy of the whole stream in memory. The caller's stream
  // is disposed after a copy (successful or not) unless leave_open.
  static std::shared_ptr<ByteSource> FromStream(const StreamPtr& stream, bool leave_open);
};

using ByteSourcePtr = std::shared_ptr<ByteSource>;

}  // namespace tabulo
