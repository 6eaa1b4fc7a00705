#include "core/reader/xml_prolog.h"

#include <algorithm>

#include "core/io/byte_scan.h"
#include "core/io/errors.h"

namespace tabulo {

std::string_view ForeignXmlEncoding(ByteView head) noexcept {
  if (head.size() < 2) return {};
  const uint8_t b0 = head[0];
  const uint8_t b1 = head[1];
  // The four-byte forms first: FF FE 00 00 also begins like UTF-16LE's mark.
  if (head.size() >= 4) {
    const uint8_t b2 = head[2];
    const uint8_t b3 = head[3];
    if (b2 == 0 && b3 == 0 && ((b0 == 0xFF && b1 == 0xFE) || (b0 == '<' && b1 == 0))) return "UTF-32LE";
    if (b0 == 0 && b1 == 0 && ((b2 == 0xFE && b3 == 0xFF) || (b2 == 0 && b3 == '<'))) return "UTF-32BE";
  }
  if ((b0 == 0xFF && b1 == 0xFE) || (b0 == '<' && b1 == 0)) return "UTF-16LE";
  if ((b0 == 0xFE && b1 == 0xFF) || (b0 == 0 && b1 == '<')) return "UTF-16BE";
  return {};
}

void CheckXmlPartEncoding(ByteView head, std::string_view part_name) {
  const std::string_view encoding = ForeignXmlEncoding(head);
  if (encoding.empty()) return;
  std::string message = "The part ";
  if (!part_name.empty()) {
    message += '\'';
    message.append(part_name);
    message += "' ";
  }
  message += "is encoded as ";
  message.append(encoding);
  message += ", which this library does not read.";
  throw UnsupportedError(std::move(message));
}

PrologScan ScanProlog(ByteView bytes) noexcept {
  PrologScan result;
  const size_t n = bytes.size();
  const uint8_t* p = bytes.data();
  size_t i = 0;
  for (;;) {
    size_t lt = FindByte(p + i, n - i, '<');
    if (lt == n - i) {
      // Only text so far (white space, a mark): all of it is consumed.
      result.consumed = n;
      return result;
    }
    i += lt;
    result.consumed = i;
    if (i + 1 >= n) return result;
    const uint8_t next = p[i + 1];
    size_t end;
    if (next == '?') {
      end = FindSequence(p + i + 2, n - i - 2, reinterpret_cast<const uint8_t*>("?>"), 2);
      if (end == n - i - 2) return result;
      i += 2 + end + 2;
    } else if (next == '!') {
      if (n - i < 4) return result;
      if (p[i + 2] == '-' && p[i + 3] == '-') {
        end = FindSequence(p + i + 4, n - i - 4, reinterpret_cast<const uint8_t*>("-->"), 3);
        if (end == n - i - 4) return result;
        i += 4 + end + 3;
      } else {
        // A doctype or stray declaration; internal subsets are not expected
        // in package parts and are not parsed.
        end = FindByte(p + i + 2, n - i - 2, '>');
        if (end == n - i - 2) return result;
        i += 2 + end + 1;
      }
    } else if (next == '/') {
      end = FindByte(p + i + 2, n - i - 2, '>');
      if (end == n - i - 2) return result;
      i += 2 + end + 1;
    } else {
      for (size_t j = i + 1; j < n; ++j) {
        const uint8_t b = p[j];
        if (b == ':') {
          result.found = true;
          result.prefix = bytes.subspan(i + 1, j - i);
          return result;
        }
        if (TagScanner::IsDelimiter(b)) {
          result.found = true;
          return result;
        }
      }
      return result;  // the name runs to the end of what was scanned
    }
    result.consumed = i;
  }
}

ByteView FindAttributeAnySpace(ByteView tag, std::string_view name) noexcept {
  // Walk attribute by attribute so that a quoted value is never searched.
  const size_t n = tag.size();
  size_t i = 0;
  // Skip the element name.
  while (i < n && !TagScanner::IsDelimiter(tag[i])) ++i;
  for (;;) {
    while (i < n && (tag[i] == ' ' || tag[i] == '\t' || tag[i] == '\r' || tag[i] == '\n')) ++i;
    if (i >= n || tag[i] == '>' || tag[i] == '/') {
      if (i < n && tag[i] == '/') { ++i; continue; }
      return {};
    }
    size_t name_start = i;
    while (i < n && tag[i] != '=' && tag[i] != ' ' && tag[i] != '\t' && tag[i] != '\r' &&
           tag[i] != '\n' && tag[i] != '>') {
      ++i;
    }
    size_t name_end = i;
    while (i < n && (tag[i] == ' ' || tag[i] == '\t' || tag[i] == '\r' || tag[i] == '\n')) ++i;
    if (i >= n || tag[i] != '=') {
      if (i < n && tag[i] == '>') return {};
      continue;  // a name without a value; move on
    }
    ++i;
    while (i < n && (tag[i] == ' ' || tag[i] == '\t' || tag[i] == '\r' || tag[i] == '\n')) ++i;
    if (i >= n || (tag[i] != '"' && tag[i] != '\'')) return {};
    const uint8_t quote = tag[i++];
    size_t len = FindByte(tag.data() + i, n - i, quote);
    if (len == n - i) return {};
    if (name_end - name_start == name.size() &&
        std::equal(name.begin(), name.end(), tag.begin() + static_cast<ptrdiff_t>(name_start))) {
      return tag.subspan(i, len);
    }
    i += len + 1;
  }
}

}  // namespace tabulo
