// Searches over a buffered cursor that read on while a token is missing.
//
// A search that runs out of buffered bytes refills until the unread bytes
// have at least doubled (or the window is full, which then grows within its
// limit) and resumes where it stopped, so however short the reads of the
// underlying stream, each byte is scanned a bounded number of times.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <vector>

#include "core/io/buffered_cursor.h"
#include "core/io/byte_scan.h"
#include "core/io/stream.h"
#include "core/reader/xml_bytes.h"
#include "core/reader/xml_prolog.h"

namespace tabulo {

struct CursorWindow {
  BufferedStreamCursor& cursor;
  Stream* stream;  // null in memory mode

  ByteView Unread() const { return cursor.Unread(); }
  bool Ended() const { return stream == nullptr || cursor.EndOfData(); }

  // Reads on until the unread bytes have at least doubled, the window is
  // full or the data ends. False when nothing more can arrive.
  bool More() {
    if (Ended()) return false;
    const int64_t before = cursor.Available();
    cursor.Refill(*stream, std::max<int64_t>(before * 2, before + 1));
    return cursor.Available() > before || !cursor.EndOfData();
  }

  // Offset from the unread start of the first needle at or after `from`,
  // reading more as needed; -1 when the data ends first.
  int64_t Find(ByteView needle, size_t from) {
    size_t scanned = from;
    for (;;) {
      ByteView unread = Unread();
      if (scanned < unread.size()) {
        size_t at = FindSequence(unread.subspan(scanned), needle);
        if (at != unread.size() - scanned) return static_cast<int64_t>(scanned + at);
        // Resume where a match could still begin.
        size_t keep = needle.size() > 1 ? needle.size() - 1 : 0;
        scanned = std::max(from, unread.size() > keep ? unread.size() - keep : size_t{0});
      }
      if (!More()) return -1;
    }
  }

  // Refuses a part handed over unconverted whose first bytes show UTF-16 or
  // UTF-32 (CheckXmlPartEncoding; the workbooks convert their parts before
  // this); called at the part's start, before anything is consumed.
  void CheckEncoding(std::string_view part_name) {
    if (stream != nullptr) cursor.Ensure(*stream, 4);
    CheckXmlPartEncoding(Unread(), part_name);
  }

  // Finds the root element after any amount of prolog and returns its
  // prefix ("x:", or empty). Complete prolog constructs are consumed as they
  // are recognised, so one construct at a time must fit the window; the root
  // tag itself stays unread. `consumed` (may be null) adds the bytes passed.
  std::vector<uint8_t> ConsumePrologFindPrefix(int64_t* consumed = nullptr) {
    for (;;) {
      PrologScan scan = ScanProlog(Unread());
      cursor.Advance(static_cast<int32_t>(scan.consumed));
      if (consumed != nullptr) *consumed += static_cast<int64_t>(scan.consumed);
      if (scan.found) return std::vector<uint8_t>(scan.prefix.begin(), scan.prefix.end());
      if (!More()) return {};
    }
  }

  int64_t FindByteFrom(uint8_t b, size_t from) {
    size_t scanned = from;
    for (;;) {
      ByteView unread = Unread();
      if (scanned < unread.size()) {
        size_t at = FindByte(unread.subspan(scanned), b);
        if (at != unread.size() - scanned) return static_cast<int64_t>(scanned + at);
        scanned = unread.size();
      }
      if (!More()) return -1;
    }
  }
};

}  // namespace tabulo
