#include "core/reader/xml_prolog.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <string>

#include "core/io/ascii_case.h"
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

namespace {

bool AnyOf(ByteView name, std::initializer_list<std::string_view> lowers) noexcept {
  for (std::string_view lower : lowers) {
    if (EqualsLowerAscii(name.data(), name.size(), lower)) return true;
  }
  return false;
}

bool IsXmlSpace(uint8_t b) noexcept { return b == ' ' || b == '\t' || b == '\r' || b == '\n'; }

// The declared name as a message may show it: printable ASCII, at most 64
// characters, anything else as '?'.
std::string ShownName(ByteView name) {
  std::string shown;
  for (size_t i = 0; i < name.size() && i < 64; ++i) {
    const uint8_t b = name[i];
    shown += b >= 0x20 && b < 0x7F ? static_cast<char>(b) : '?';
  }
  if (name.size() > 64) shown += "...";
  return shown;
}

void SetDeclared(ByteView name, XmlPartEncoding& encoding) {
  encoding = XmlPartEncoding{};
  if (name.empty() || AnyOf(name, {"utf-8", "utf8"})) return;
  encoding.utf8 = false;
  encoding.name = ShownName(name);
  if (AnyOf(name, {"iso-8859-1", "iso_8859-1", "iso_8859-1:1987", "iso-ir-100", "latin1", "l1", "ibm819",
                   "cp819", "csisolatin1"})) {
    encoding.codec = TextCodec::kLatin1;
  } else if (AnyOf(name, {"windows-1252", "cp1252"})) {
    encoding.codec = TextCodec::kWindows1252;
  } else if (AnyOf(name, {"us-ascii", "ascii", "iso-ir-6", "ansi_x3.4-1968", "ansi_x3.4-1986",
                          "iso_646.irv:1991", "iso646-us", "us", "ibm367", "cp367", "csascii"})) {
    encoding.codec = TextCodec::kAscii;
  } else {
    encoding.codec = TextCodec::kAsciiOnly;
  }
}

}  // namespace

TextTranscoder XmlPartEncoding::Transcoder(std::string_view part_name) const {
  if (codec != TextCodec::kAsciiOnly) return TextTranscoder(codec);
  std::string message = "The part ";
  if (!part_name.empty()) {
    message += '\'';
    message.append(part_name);
    message += "' ";
  }
  message += "is encoded as " + name + ", which this library does not read beyond ASCII.";
  return TextTranscoder(codec, std::move(message));
}

bool DecideXmlPartEncoding(ByteView head, bool complete, XmlPartEncoding& encoding) {
  // Only the first kXmlDeclarationLimit bytes count, however many a caller
  // holds: a stream gathers no more than that while its reads are short, and
  // a part read whole or in one long read must get the same answer.
  if (head.size() >= kXmlDeclarationLimit) {
    head = head.first(kXmlDeclarationLimit);
    complete = true;
  }
  // Nearly every part opens with markup that is no declaration, or with the
  // declaration applications write; they are UTF-8 at a glance.
  static constexpr std::string_view kUsual = "<?xml version=\"1.0\" encoding=\"UTF-8\"";
  if (head.size() >= 2 && head[0] == '<' && head[1] != '?' && head[1] != 0) {
    encoding.utf8 = true;
    encoding.name.clear();
    return true;
  }
  if (head.size() >= kUsual.size() && std::memcmp(head.data(), kUsual.data(), kUsual.size()) == 0) {
    encoding.utf8 = true;
    encoding.name.clear();
    return true;
  }
  if (head.size() < 4 && !complete) return false;
  const std::string_view foreign = ForeignXmlEncoding(head);
  if (!foreign.empty()) {
    encoding = XmlPartEncoding{};
    encoding.utf8 = false;
    encoding.name = std::string(foreign);
    encoding.codec = foreign == "UTF-16LE"   ? TextCodec::kUtf16Le
                     : foreign == "UTF-16BE" ? TextCodec::kUtf16Be
                     : foreign == "UTF-32LE" ? TextCodec::kUtf32Le
                                             : TextCodec::kUtf32Be;
    return true;
  }
  ByteView rest = head;
  if (rest.size() >= 3 && rest[0] == 0xEF && rest[1] == 0xBB && rest[2] == 0xBF) rest = rest.subspan(3);
  static constexpr std::string_view kOpen = "<?xml";
  const size_t common = std::min(rest.size(), kOpen.size());
  if (!std::equal(rest.begin(), rest.begin() + static_cast<ptrdiff_t>(common), kOpen.begin())) {
    encoding = XmlPartEncoding{};  // no declaration: UTF-8
    return true;
  }
  if (rest.size() <= kOpen.size()) {
    if (!complete) return false;
    encoding = XmlPartEncoding{};
    return true;
  }
  if (!IsXmlSpace(rest[kOpen.size()])) {
    encoding = XmlPartEncoding{};  // a processing instruction such as <?xml-stylesheet
    return true;
  }
  const size_t end = FindSequence(rest.data(), rest.size(), reinterpret_cast<const uint8_t*>("?>"), 2);
  if (end == rest.size()) {
    if (!complete) return false;
    encoding = XmlPartEncoding{};  // a declaration never closed, or too long: read as UTF-8
    return true;
  }
  SetDeclared(FindAttributeAnySpace(rest.first(end + 2), "encoding"), encoding);
  return true;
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
