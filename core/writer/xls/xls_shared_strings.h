// The shared strings of one XLS workbook: only texts of 256 characters or
// more come here (shorter ones are stored inline). Each distinct text is kept
// once, already encoded as its BIFF8 string, in order of first appearance.
// Duplicates are found through a hash of a few sampled words (cheap for long
// texts); a sampling key crowded past eight entries switches its entries to a
// full-content hash. Every match is confirmed byte for byte.
//
// At the end the table writes SST, the Continue records the 8,224-byte
// record limit requires (a string head is never split; a split inside the
// characters repeats the flags byte and never parts a surrogate pair), and
// the ExtSST index.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/writer/biff_buffer.h"

namespace tabulo {

class XlsSharedStrings {
 public:
  static constexpr int32_t kChainLimit = 8;
  static constexpr int32_t kInitialBuffer = 64 * 1024;

  // The entry index of the text (256 to 32,767 characters), added if new.
  int32_t Add(std::u16string_view chars);

  // SST, Continue and ExtSST at the buffer's end; nothing without entries.
  // The buffer's positions are stream offsets (the globals substream starts
  // the Workbook stream).
  void Write(BiffBuffer& out) const;

  // Capacity hint for the globals buffer, in 64 bits.
  int64_t EstimateSize() const noexcept;

  int64_t TotalCount() const noexcept { return total_; }
  int32_t UniqueCount() const noexcept { return static_cast<int32_t>(offsets_.size()); }
  // The encoded entry (cch, flags, characters).
  std::span<const uint8_t> Entry(int32_t index) const noexcept;

  void Dispose() noexcept { entries_.Dispose(); }

  static uint32_t SampleHash(std::span<const uint8_t> entry) noexcept;
  static uint32_t FullHash(std::span<const uint8_t> entry) noexcept;

 private:
  int32_t FindInChain(int32_t head, std::span<const uint8_t> entry, int32_t* walked) const noexcept;
  void MoveChainToFullHash(int32_t head);
  int32_t AppendEntry(int32_t start, int32_t link);

  BiffBuffer entries_;
  bool created_ = false;
  int64_t total_ = 0;
  // End of the last committed entry: bytes past it belong to an entry
  // being added.
  int32_t end_ = 0;
  std::vector<int32_t> offsets_;
  std::vector<int32_t> links_;
  std::unordered_map<uint32_t, int32_t> sample_index_;
  std::unordered_map<uint32_t, int32_t> full_index_;
};

}  // namespace tabulo
