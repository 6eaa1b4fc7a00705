#include "core/reader/xml_bytes.h"

#include <cstring>

#include "core/io/array_pool.h"
#include "core/io/errors.h"
#include "core/io/string_cache.h"
#include "core/reader/xml_prolog.h"

namespace tabulo {
namespace {

constexpr ByteSet kTextStops{'&', '<', '\r'};
constexpr uint8_t kCdataOpen[] = {'<', '!', '[', 'C', 'D', 'A', 'T', 'A', '['};
constexpr uint8_t kCdataClose[] = {']', ']', '>'};
constexpr uint8_t kXEscapeStart[] = {'_', 'x'};

[[noreturn]] void ThrowDestinationTooShort() {
  throw ArgumentError("The destination is too short for the decoded text.", "destination");
}

// Writes into the destination. The unchecked form is used when the
// destination is at least as long as the source, which the output can never
// exceed; the checked form serves short destinations and throws before
// writing out of bounds.
template <bool kChecked>
struct Writer {
  uint8_t* out;
  size_t capacity;
  size_t pos = 0;

  void Room(size_t n) const {
    if (kChecked && capacity - pos < n) ThrowDestinationTooShort();
  }
  // memmove: in-place decoding writes behind the read position over the
  // same memory.
  void Copy(const uint8_t* p, size_t n) {
    Room(n);
    if (n != 0 && out + pos != p) std::memmove(out + pos, p, n);
    pos += n;
  }
  void Put(uint8_t b) {
    Room(1);
    out[pos++] = b;
  }
};

int HexValue(uint8_t b) noexcept {
  if (b >= '0' && b <= '9') return b - '0';
  if (b >= 'a' && b <= 'f') return b - 'a' + 10;
  if (b >= 'A' && b <= 'F') return b - 'A' + 10;
  return -1;
}

// UTF-8 of a scalar value (caller checked the range). Returns 1 to 4.
int EncodeUtf8(uint32_t cp, uint8_t* out) noexcept {
  if (cp < 0x80) {
    out[0] = static_cast<uint8_t>(cp);
    return 1;
  }
  if (cp < 0x800) {
    out[0] = static_cast<uint8_t>(0xC0 | (cp >> 6));
    out[1] = static_cast<uint8_t>(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    out[0] = static_cast<uint8_t>(0xE0 | (cp >> 12));
    out[1] = static_cast<uint8_t>(0x80 | ((cp >> 6) & 0x3F));
    out[2] = static_cast<uint8_t>(0x80 | (cp & 0x3F));
    return 3;
  }
  out[0] = static_cast<uint8_t>(0xF0 | (cp >> 18));
  out[1] = static_cast<uint8_t>(0x80 | ((cp >> 12) & 0x3F));
  out[2] = static_cast<uint8_t>(0x80 | ((cp >> 6) & 0x3F));
  out[3] = static_cast<uint8_t>(0x80 | (cp & 0x3F));
  return 4;
}

// The value of a character reference's digits, or -1 when the reference
// must stay as written.
int64_t CharReferenceValue(const uint8_t* d, size_t n) noexcept {
  size_t i = 0;
  uint32_t base = 10;
  if (n > 0 && (d[0] == 'x' || d[0] == 'X')) {
    base = 16;
    i = 1;
  }
  if (i == n) return -1;
  uint32_t v = 0;
  for (; i < n; ++i) {
    // The bound is tested before each digit, so v * 16 + 15 stays far from
    // overflow whatever the digit count.
    if (v > 0x10FFFF) return -1;
    int digit = base == 16 ? HexValue(d[i]) : (d[i] >= '0' && d[i] <= '9' ? d[i] - '0' : -1);
    if (digit < 0) return -1;
    v = v * base + static_cast<uint32_t>(digit);
  }
  if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return -1;
  return v;
}

template <bool kChecked>
void WriteCharReference(Writer<kChecked>& w, const uint8_t* digits, size_t n, const uint8_t* whole,
                        size_t whole_n) {
  int64_t v = CharReferenceValue(digits, n);
  if (v < 0) {
    w.Copy(whole, whole_n);
    return;
  }
  uint8_t tmp[4];
  int len = EncodeUtf8(static_cast<uint32_t>(v), tmp);
  w.Room(static_cast<size_t>(len));
  std::memcpy(w.out + w.pos, tmp, static_cast<size_t>(len));
  w.pos += static_cast<size_t>(len);
}

template <bool kChecked>
size_t DecodeTextImpl(const uint8_t* s, size_t n, uint8_t* out, size_t capacity) {
  Writer<kChecked> w{out, capacity};
  size_t r = 0;
  while (r < n) {
    size_t k = FindAny(s + r, n - r, kTextStops);
    w.Copy(s + r, k);
    r += k;
    if (r == n) break;
    const uint8_t c = s[r];
    if (c == '\r') {
      w.Put('\n');
      r += (r + 1 < n && s[r + 1] == '\n') ? 2 : 1;
    } else if (c == '<') {
      if (n - r >= sizeof kCdataOpen && std::memcmp(s + r, kCdataOpen, sizeof kCdataOpen) == 0) {
        r += sizeof kCdataOpen;
        size_t e = FindSequence(s + r, n - r, kCdataClose, sizeof kCdataClose);
        w.Copy(s + r, e);  // e == n - r when unterminated: the rest, unchanged
        r += e == n - r ? e : e + sizeof kCdataClose;
      } else {
        w.Put('<');
        ++r;
      }
    } else {  // '&'
      size_t semi = FindByte(s + r + 1, n - r - 1, ';');
      if (semi == n - r - 1) {
        // No ';' anywhere after: the rest stays as it is, line ends too.
        w.Copy(s + r, n - r);
        break;
      }
      const uint8_t* name = s + r + 1;
      const size_t whole_n = semi + 2;
      uint8_t out_byte = 0;
      switch (semi) {
        case 2:
          if (name[1] == 't') out_byte = name[0] == 'l' ? '<' : name[0] == 'g' ? '>' : 0;
          break;
        case 3:
          if (std::memcmp(name, "amp", 3) == 0) out_byte = '&';
          break;
        case 4:
          if (std::memcmp(name, "quot", 4) == 0) {
            out_byte = '"';
          } else if (std::memcmp(name, "apos", 4) == 0) {
            out_byte = '\'';
          }
          break;
        default:
          break;
      }
      if (out_byte != 0) {
        w.Put(out_byte);
      } else if (semi >= 2 && name[0] == '#') {
        WriteCharReference(w, name + 1, semi - 1, s + r, whole_n);
      } else {
        w.Copy(s + r, whole_n);
      }
      r += whole_n;
    }
  }
  return w.pos;
}

bool IsHighSurrogate(uint32_t v) noexcept { return v >= 0xD800 && v <= 0xDBFF; }
bool IsLowSurrogate(uint32_t v) noexcept { return v >= 0xDC00 && v <= 0xDFFF; }

// Parses first, writes after, so the destination may trail the source in
// the same buffer.
XEscapeStep XEscapeAt(const uint8_t* s, size_t n, uint8_t out[4]) noexcept {
  uint16_t v = 0;
  if (!XmlBytes::TryParseXEscape({s, n}, v)) return {};
  if (IsHighSurrogate(v)) {
    uint16_t low = 0;
    if (n >= 14 && XmlBytes::TryParseXEscape({s + 7, n - 7}, low) && IsLowSurrogate(low)) {
      uint32_t cp = 0x10000 + (uint32_t{v} - 0xD800) * 0x400 + (uint32_t{low} - 0xDC00);
      return {14, EncodeUtf8(cp, out)};
    }
    return {};
  }
  if (IsLowSurrogate(v)) return {};
  return {7, EncodeUtf8(v, out)};
}

// The offset of the '>' that ends a start tag whose bytes begin at p, or n
// when the tag never ends. XML lets '>' stand unescaped inside an attribute
// value (a sheet named "a>b", a number format "[>=100]0"), so a quoted
// value is stepped over whole; a quote that never closes is taken as a plain
// byte, which gives the first '>' after it, as a search that knows no
// quotes would.
//
// Otherwise tags are short and their values shorter, so the search kernels'
// dispatch would cost more than the bytes: a tag whose values are all in
// double quotes is settled by the first '>' and the parity of the double
// quotes before it, found by memchr; a tag holding an apostrophe takes the
// byte loop.
size_t TagEnd(const uint8_t* p, size_t n) noexcept {
  // '<' cannot stand in an attribute value, so a well-formed tag ends before
  // the next '<': when the first '>' is the only one before it, that '>' is
  // the end, which settles nearly every tag in two searches.
  const size_t first = FindByte(p, n, '>');
  if (first == n) return n;
  const size_t lt = first + 1 + FindByte(p + first + 1, n - first - 1, '<');
  if (FindByte(p + first + 1, lt - first - 1, '>') == lt - first - 1) return first;
  size_t from = 0;
  for (;;) {
    const size_t gt = from + FindByte(p + from, n - from, '>');
    if (gt == n) return n;
    if (std::memchr(p + from, '\'', gt - from) != nullptr) break;
    // Whether the '>' stands inside a double-quoted value.
    bool open = false;
    const uint8_t* q = p + from;
    const uint8_t* const end = p + gt;
    while ((q = static_cast<const uint8_t*>(std::memchr(q, '"', static_cast<size_t>(end - q)))) != nullptr) {
      open = !open;
      ++q;
    }
    if (!open) return gt;
    const void* close = std::memchr(p + gt + 1, '"', n - gt - 1);
    if (close == nullptr) return gt;  // the value never closes
    from = static_cast<size_t>(static_cast<const uint8_t*>(close) - p) + 1;
  }
  // Both kinds of quote: each value is stepped over by its own quote.
  for (size_t i = from; i < n; ++i) {
    const uint8_t b = p[i];
    if (b == '>') return i;
    if (b == '"' || b == '\'') {
      const void* close = std::memchr(p + i + 1, b, n - i - 1);
      if (close == nullptr) return i + 1 + FindByte(p + i + 1, n - i - 1, '>');
      i = static_cast<size_t>(static_cast<const uint8_t*>(close) - p);
    }
  }
  return n;
}

}  // namespace

bool TagScanner::Next() noexcept {
  if (token.empty()) {
    remaining = {};
    return false;
  }
  for (;;) {
    size_t pos = FindSequence(remaining.data(), remaining.size(), token.data(), token.size());
    if (pos == remaining.size()) {
      remaining = {};
      return false;
    }
    const size_t after = pos + token.size();
    if (require_delimiter && (after >= remaining.size() || !IsDelimiter(remaining[after]))) {
      // Resume one byte after the match's '<'. Testing the delimiter before
      // looking for '>' changes nothing: without a later '>' every later
      // match fails too.
      remaining = remaining.subspan(pos + 1);
      continue;
    }
    const size_t gt = quoted_values ? TagEnd(remaining.data() + pos, remaining.size() - pos)
                                    : FindByte(remaining.data() + pos, remaining.size() - pos, '>');
    if (gt == remaining.size() - pos) {
      remaining = {};
      return false;
    }
    current = remaining.subspan(pos, gt + 1);
    remaining = remaining.subspan(pos + gt + 1);
    return true;
  }
}

size_t XmlBytes::StartTagEnd(ByteView tag) noexcept { return TagEnd(tag.data(), tag.size()); }

ByteView XmlBytes::DetectPrefix(ByteView bytes) noexcept {
  const size_t n = bytes.size();
  size_t i = 0;
  for (;;) {
    size_t lt = FindByte(bytes.data() + i, n - i, '<');
    if (lt == n - i) return {};
    i += lt;
    if (i + 1 >= n) return {};
    const uint8_t next = bytes[i + 1];
    if (next != '!' && next != '/' && next != '?') break;
    ++i;  // each skipped '<' alone: the search resumes right after it
  }
  for (size_t j = i + 1; j < n; ++j) {
    const uint8_t b = bytes[j];
    if (b == ':') return bytes.subspan(i + 1, j - i);
    if (TagScanner::IsDelimiter(b)) break;
  }
  return {};
}

std::vector<uint8_t> XmlBytes::Token(ByteView a, ByteView b, ByteView c) {
  std::vector<uint8_t> token;
  token.reserve(a.size() + b.size() + c.size());
  token.insert(token.end(), a.begin(), a.end());
  token.insert(token.end(), b.begin(), b.end());
  token.insert(token.end(), c.begin(), c.end());
  return token;
}

ByteView XmlBytes::FindAttribute(ByteView tag, ByteView key) noexcept {
  if (key.empty()) return {};
  size_t at = FindSequence(tag.data(), tag.size(), key.data(), key.size());
  if (at == tag.size()) return {};
  size_t q = at + key.size();
  if (q >= tag.size()) return {};
  const uint8_t quote = tag[q];
  if (quote != '"' && quote != '\'') return {};
  ++q;
  size_t len = FindByte(tag.data() + q, tag.size() - q, quote);
  if (len == tag.size() - q) return {};
  return tag.subspan(q, len);
}

std::string XmlBytes::AttributeString(ByteView value, bool decode_escapes) {
  if (value.empty()) return {};
  // Attribute values are short; a stack buffer covers nearly all of them and
  // the pool the rest, so decoding allocates only the returned string.
  constexpr size_t kStackBytes = 256;
  uint8_t stack[kStackBytes];
  PooledBytes pooled;
  std::span<uint8_t> scratch(stack, kStackBytes);
  if (value.size() > kStackBytes) {
    pooled = PooledBytes(value.size());
    scratch = pooled.span();
  }
  size_t len = static_cast<size_t>(DecodeText(value, scratch));
  if (decode_escapes) len = static_cast<size_t>(DecodeXEscapes(scratch.first(len)));
  return DecodeUtf8(scratch.first(len));
}

int32_t XmlBytes::DecodeText(ByteView source, std::span<uint8_t> destination) {
  size_t written = destination.size() >= source.size()
                       ? DecodeTextImpl<false>(source.data(), source.size(), destination.data(),
                                               destination.size())
                       : DecodeTextImpl<true>(source.data(), source.size(), destination.data(),
                                              destination.size());
  return static_cast<int32_t>(written);
}

int32_t XmlBytes::DecodeCharReference(ByteView digits, std::span<uint8_t> destination,
                                      ByteView whole_reference) {
  Writer<true> w{destination.data(), destination.size()};
  WriteCharReference(w, digits.data(), digits.size(), whole_reference.data(), whole_reference.size());
  return static_cast<int32_t>(w.pos);
}

bool XmlBytes::TryParseXEscape(ByteView bytes, uint16_t& value) noexcept {
  if (bytes.size() < 7 || bytes[0] != '_' || bytes[1] != 'x' || bytes[6] != '_') return false;
  uint32_t v = 0;
  for (size_t i = 2; i < 6; ++i) {
    int h = HexValue(bytes[i]);
    if (h < 0) return false;
    v = (v << 4) | static_cast<uint32_t>(h);
  }
  value = static_cast<uint16_t>(v);
  return true;
}

XEscapeStep XmlBytes::DecodeXEscapeAt(ByteView source, std::span<uint8_t> destination) {
  uint8_t tmp[4];
  XEscapeStep step = XEscapeAt(source.data(), source.size(), tmp);
  if (step.consumed == 0) return step;
  if (destination.size() < static_cast<size_t>(step.written)) ThrowDestinationTooShort();
  std::memcpy(destination.data(), tmp, static_cast<size_t>(step.written));
  return step;
}

int32_t XmlBytes::DecodeXEscapes(std::span<uint8_t> buffer) noexcept {
  uint8_t* b = buffer.data();
  const size_t n = buffer.size();
  size_t r = FindSequence(b, n, kXEscapeStart, sizeof kXEscapeStart);
  if (r == n) return static_cast<int32_t>(n);
  size_t w = r;
  while (r < n) {
    // b[r] starts "_x". The write position never passes the read position:
    // every escape shrinks (7 bytes -> at most 3, 14 -> 4).
    uint8_t tmp[4];
    XEscapeStep step = XEscapeAt(b + r, n - r, tmp);
    if (step.consumed == 0) {
      b[w++] = '_';
      ++r;
    } else {
      std::memcpy(b + w, tmp, static_cast<size_t>(step.written));
      w += static_cast<size_t>(step.written);
      r += static_cast<size_t>(step.consumed);
    }
    size_t k = FindSequence(b + r, n - r, kXEscapeStart, sizeof kXEscapeStart);
    if (k != 0 && w != r) std::memmove(b + w, b + r, k);
    w += k;
    r += k;
  }
  return static_cast<int32_t>(w);
}

int32_t XmlBytes::JoinTextRuns(ByteView content, std::span<uint8_t> destination, ByteView run_open,
                               ByteView run_close, ByteView phonetic_open, ByteView phonetic_close) {
  // Every token is needed to make progress; empty ones are a caller bug.
  if (run_open.empty() || run_close.empty() || phonetic_open.empty() || phonetic_close.empty()) {
    return 0;
  }
  const uint8_t* s = content.data();
  const size_t n = content.size();
  size_t pos = 0;
  size_t w = 0;
  while (pos < n) {
    size_t ro = pos + FindSequence(s + pos, n - pos, run_open.data(), run_open.size());
    if (ro == n) break;
    size_t po = pos + FindSequence(s + pos, ro - pos, phonetic_open.data(), phonetic_open.size());
    if (po < ro) {
      size_t pc = FindSequence(s + pos, n - pos, phonetic_close.data(), phonetic_close.size());
      if (pc == n - pos) break;
      pos += pc + phonetic_close.size();
      continue;
    }
    size_t gt = ro + FindByte(s + ro, n - ro, '>');
    if (gt == n) break;
    if (gt > ro && s[gt - 1] == '/') {
      pos = gt + 1;
      continue;
    }
    size_t text_start = gt + 1;
    size_t rc = text_start + FindSequence(s + text_start, n - text_start, run_close.data(),
                                          run_close.size());
    if (rc == n) break;
    // The destination may start at the content's own bytes: w <= text_start
    // always, so DecodeText writes behind what it reads.
    if (w > destination.size()) ThrowDestinationTooShort();
    std::span<uint8_t> out = destination.subspan(w);
    size_t len = static_cast<size_t>(DecodeText(content.subspan(text_start, rc - text_start), out));
    len = static_cast<size_t>(DecodeXEscapes(out.first(len)));
    w += len;
    pos = rc + run_close.size();
  }
  return static_cast<int32_t>(w);
}

int32_t XmlBytes::JoinTextRuns(ByteView content, std::span<uint8_t> destination) {
  return JoinTextRuns(content, destination, AsBytes("<t"), AsBytes("</t>"), AsBytes("<rPh"),
                      AsBytes("</rPh>"));
}

namespace {

bool IsXmlSpace(uint8_t b) { return b == ' ' || b == '\t' || b == '\r' || b == '\n'; }

bool Equals(ByteView a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

bool Equals(ByteView a, ByteView b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

// Steps to the next name="value" attribute of a start tag from `pos` (0 skips
// the element name first). False at the tag's end or at malformed markup.
bool NextAttribute(ByteView tag, size_t& pos, ByteView& name, ByteView& value) {
  const size_t n = tag.size();
  size_t i = pos;
  if (i == 0) {
    while (i < n && !TagScanner::IsDelimiter(tag[i])) ++i;
  }
  for (;;) {
    while (i < n && (IsXmlSpace(tag[i]) || tag[i] == '/')) ++i;
    if (i >= n || tag[i] == '>') return false;
    const size_t name_start = i;
    while (i < n && tag[i] != '=' && !IsXmlSpace(tag[i]) && tag[i] != '>') ++i;
    const size_t name_end = i;
    while (i < n && IsXmlSpace(tag[i])) ++i;
    if (i >= n || tag[i] == '>') return false;
    if (tag[i] != '=') continue;  // a name without a value
    ++i;
    while (i < n && IsXmlSpace(tag[i])) ++i;
    if (i >= n || (tag[i] != '"' && tag[i] != '\'')) return false;
    const uint8_t quote = tag[i++];
    const size_t len = FindByte(tag.data() + i, n - i, quote);
    if (len == n - i) return false;
    name = tag.subspan(name_start, name_end - name_start);
    value = tag.subspan(i, len);
    pos = i + len + 1;
    return true;
  }
}

}  // namespace

void RelationshipNamespaces::Declare(ByteView tag) {
  size_t pos = 0;
  ByteView name, value;
  while (NextAttribute(tag, pos, name, value)) {
    constexpr std::string_view kXmlns = "xmlns:";
    if (name.size() <= kXmlns.size() || !Equals(name.first(kXmlns.size()), kXmlns)) continue;
    const ByteView prefix = name.subspan(kXmlns.size());
    const bool relationships = Equals(value, kTransitionalUri) || Equals(value, kStrictUri);
    bool replaced = false;
    for (Binding& b : bindings_) {
      if (Equals(b.prefix, prefix)) {
        b.relationships = relationships;
        replaced = true;
      }
    }
    if (!replaced) bindings_.push_back(Binding{prefix, relationships});
  }
}

ByteView RelationshipNamespaces::FindId(ByteView tag) const {
  bool any = false;
  for (const Binding& b : bindings_) any = any || b.relationships;
  if (!any) return FindAttributeAnySpace(tag, "r:id");
  size_t pos = 0;
  ByteView name, value;
  while (NextAttribute(tag, pos, name, value)) {
    constexpr std::string_view kId = ":id";
    if (name.size() <= kId.size() || !Equals(name.last(kId.size()), kId)) continue;
    const ByteView prefix = name.first(name.size() - kId.size());
    for (const Binding& b : bindings_) {
      if (b.relationships && Equals(b.prefix, prefix)) return value;
    }
  }
  return {};
}

}  // namespace tabulo
