#include "core/reader/pipeline/row_cutter.h"

#include <cstring>

#include "core/io/byte_scan.h"
#include "core/reader/xlsb/xlsb_records.h"
#include "core/reader/xml_bytes.h"

namespace tabulo {

namespace {

std::vector<uint8_t> Token(std::string_view head, std::span<const uint8_t> prefix,
                           std::string_view name) {
  std::vector<uint8_t> t(head.begin(), head.end());
  t.insert(t.end(), prefix.begin(), prefix.end());
  t.insert(t.end(), name.begin(), name.end());
  return t;
}

}  // namespace

XlsxRowCutter::XlsxRowCutter(std::span<const uint8_t> prefix)
    : row_token_(Token("<", prefix, "row")), end_token_(Token("</", prefix, "sheetData")) {}

int64_t XlsxRowCutter::LastRowStart(std::span<const uint8_t> bytes) const {
  const size_t n = row_token_.size();
  size_t limit = bytes.size();
  // Backwards from the end: the cut costs about one row's worth of bytes.
  while (limit > 0) {
    const void* hit = memrchr(bytes.data(), '<', limit);
    if (hit == nullptr) return -1;
    const size_t p = static_cast<size_t>(static_cast<const uint8_t*>(hit) - bytes.data());
    // A row start at 0 is never a cut: no chunk may be empty.
    if (p == 0) return -1;
    if (p + n < bytes.size() && std::memcmp(bytes.data() + p, row_token_.data(), n) == 0 &&
        TagScanner::IsDelimiter(bytes[p + n])) {
      return static_cast<int64_t>(p);
    }
    limit = p;
  }
  return -1;
}

int64_t XlsxRowCutter::FindCut(std::span<const uint8_t> bytes, bool& ended) {
  const int64_t r = LastRowStart(bytes);
  const size_t from = r > 0 ? static_cast<size_t>(r) : 0;
  const std::span<const uint8_t> rest = bytes.subspan(from);
  const size_t at = FindSequence(rest, std::span<const uint8_t>(end_token_));
  if (at < rest.size()) {
    ended = true;
    return static_cast<int64_t>(from + at + end_token_.size());
  }
  ended = false;
  return r;
}

int64_t XlsbRowCutter::FindCut(std::span<const uint8_t> bytes, bool& ended) {
  // The walk is the producer's own work on top of inflating, and every
  // chunk waits on it, so the common record (a one-byte type and a size
  // below 128) takes a loop that touches only its two header bytes: while
  // 129 bytes remain, such a record lies whole in the buffer. BrtRowHdr has
  // a one-byte type; BrtEndSheetData (146) has two and takes the checked
  // step below, as does every record of a longer header.
  constexpr size_t kShortRecordMax = 2 + 127;
  const uint8_t* const data = bytes.data();
  const size_t n = bytes.size();
  size_t pos = static_cast<size_t>(resume_);
  int64_t last_row = last_row_;
  XlsbRecord record;
  for (;;) {
    while (pos <= n && n - pos >= kShortRecordMax) {
      const uint8_t type = data[pos];
      const uint8_t size = data[pos + 1];
      if (((type | size) & 0x80) != 0) break;
      if (type == XlsbRecordType::kRowHdr) last_row = static_cast<int64_t>(pos);
      pos += 2 + size;
    }
    if (!XlsbRecords::TryReadRecord(bytes, pos, record)) break;
    if (record.type == XlsbRecordType::kRowHdr) {
      last_row = static_cast<int64_t>(pos);
    } else if (record.type == XlsbRecordType::kEndSheetData) {
      last_row_ = last_row;
      resume_ = static_cast<int64_t>(record.next);
      ended = true;
      return resume_;
    }
    pos = record.next;
  }
  // The record at `pos` has not fully arrived: walk it again with more bytes.
  last_row_ = last_row;
  resume_ = static_cast<int64_t>(pos);
  ended = false;
  // A row start at 0 is never a cut: no chunk may be empty.
  return last_row_ > 0 ? last_row_ : -1;
}

void XlsbRowCutter::Consumed(int64_t count) {
  // The cut is the last row start, which the walk has passed.
  resume_ -= count;
  last_row_ = -1;
}

}  // namespace tabulo
