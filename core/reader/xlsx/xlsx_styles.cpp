#include "core/reader/xlsx/xlsx_styles.h"

#include <algorithm>
#include <charconv>
#include <string>
#include <unordered_map>

#include "core/io/byte_scan.h"
#include "core/io/value_text.h"
#include "core/reader/xml_prolog.h"

namespace tabulo {

namespace {

// The attribute's leading signed decimal integer; false when it has none or
// it overflows.
bool ParseLeadingInt(ByteView value, int32_t& out) {
  const char* first = reinterpret_cast<const char*>(value.data());
  const char* last = first + value.size();
  auto res = std::from_chars(first, last, out);
  return res.ec == std::errc() && res.ptr != first;
}

bool StartsWith(ByteView bytes, std::string_view head) noexcept {
  return bytes.size() >= head.size() &&
         std::equal(head.begin(), head.end(), bytes.begin(),
                    [](char a, uint8_t b) { return static_cast<uint8_t>(a) == b; });
}

// Calls visit(content) for every element named `name` that is a child of the
// root, in document order. Each child is stepped over whole by a search for
// its own close tag, so even a part with tens of thousands of styles costs a
// handful of searches. Markup the walk cannot follow (a child that is never
// closed, the root's close tag, the end of the part) ends it.
template <typename Visit>
void ForEachRootChild(ByteView part, ByteView name, Visit&& visit) {
  const PrologScan prolog = ScanProlog(part);
  if (!prolog.found) return;
  const size_t n = part.size();
  // Tags end where they really end: a '>' inside a quoted value taken as the
  // end would make a self-closed child look open, and the search for its
  // close tag would end the walk before the children after it.
  const size_t root_gt = prolog.consumed + XmlBytes::StartTagEnd(part.subspan(prolog.consumed));
  if (root_gt >= n || part[root_gt - 1] == '/') return;
  size_t pos = root_gt + 1;
  // Reused for every child, so a part of many small children costs no
  // allocation each.
  std::vector<uint8_t> close_token;
  while (pos < n) {
    const size_t lt = pos + FindByte(part.subspan(pos), '<');
    if (lt + 1 >= n) return;
    const ByteView rest = part.subspan(lt);
    std::string_view end_mark;
    size_t skip = 0;
    if (StartsWith(rest, "<!--")) {
      end_mark = "-->";
      skip = 4;
    } else if (StartsWith(rest, "<![CDATA[")) {
      end_mark = "]]>";
      skip = 9;
    } else if (rest[1] == '?') {
      end_mark = "?>";
      skip = 2;
    } else if (rest[1] == '!') {
      end_mark = ">";
      skip = 2;
    } else if (rest[1] == '/') {
      return;  // the root's own close tag
    }
    if (!end_mark.empty()) {
      const size_t end = FindSequence(rest.subspan(skip), end_mark);
      if (end == rest.size() - skip) return;
      pos = lt + skip + end + end_mark.size();
      continue;
    }
    const size_t gt = XmlBytes::StartTagEnd(rest);
    if (gt == rest.size()) return;
    size_t name_end = 1;
    while (name_end < gt && !TagScanner::IsDelimiter(rest[name_end])) ++name_end;
    const ByteView element = rest.subspan(1, name_end - 1);
    const size_t content = lt + gt + 1;
    if (rest[gt - 1] == '/') {
      pos = content;
      continue;
    }
    close_token.assign({'<', '/'});
    close_token.insert(close_token.end(), element.begin(), element.end());
    TagScanner closing(part.subspan(content), close_token);
    if (!closing.Next()) return;
    const size_t close_at = static_cast<size_t>(closing.current.data() - part.data());
    if (std::equal(element.begin(), element.end(), name.begin(), name.end())) {
      visit(part.subspan(content, close_at - content));
    }
    pos = close_at + closing.current.size();
  }
}

}  // namespace

std::vector<uint8_t> XlsxStyles::ParseDateFlags(ByteView part) {
  std::vector<uint8_t> flags;
  if (part.empty()) return flags;
  const ByteView prefix = RootPrefix(part);
  auto token = [&](std::string_view head, std::string_view name) {
    return XmlBytes::Token(AsBytes(head), prefix, AsBytes(name));
  };
  const std::vector<uint8_t> num_fmts = token("", "numFmts");
  const std::vector<uint8_t> num_fmt = token("<", "numFmt");
  const std::vector<uint8_t> cell_xfs_open = token("<", "cellXfs");
  const std::vector<uint8_t> cell_xfs_close = token("</", "cellXfs>");
  const std::vector<uint8_t> xf = token("<", "xf");

  std::unordered_map<int32_t, bool> custom;
  custom.reserve(16);
  // Only the formats listed under the root's numFmts are the workbook's. A
  // numFmt elsewhere (inside a dxf of dxfs or of an extension list) belongs
  // to that differential format alone: taking it would let a conditional
  // format's "0.00%" under id 14 turn every m/d/yyyy cell into a number.
  ForEachRootChild(part, num_fmts, [&](ByteView list) {
    TagScanner formats(list, num_fmt);
    formats.quoted_values = true;  // format codes
    while (formats.Next()) {
      int32_t id = 0;
      if (!ParseLeadingInt(FindAttributeAnySpace(formats.current, "numFmtId"), id) || id < 0) {
        continue;
      }
      std::string code = XmlBytes::AttributeString(
          FindAttributeAnySpace(formats.current, "formatCode"), false);
      custom[id] = DateFormats::IsDateFormatString(std::string_view(code));
    }
  });

  size_t open = FindSequence(part, cell_xfs_open);
  if (open == part.size()) return flags;
  size_t gt = open + FindByte(part.subspan(open), '>');
  if (gt >= part.size()) return flags;
  ByteView body = part.subspan(gt + 1);
  size_t close = FindSequence(body, cell_xfs_close);
  if (close == body.size()) return flags;
  body = body.first(close);

  flags.reserve(16);
  // "<xf" ends in a non-delimiter, so the scanner demands white space, '/'
  // or '>' after it.
  TagScanner xfs(body, xf);
  while (xfs.Next()) {
    int32_t id = 0;
    if (!ParseLeadingInt(FindAttributeAnySpace(xfs.current, "numFmtId"), id)) id = 0;
    auto it = custom.find(id);
    bool is_date = it != custom.end() ? it->second : DateFormats::IsBuiltInDateFormat(id);
    flags.push_back(is_date ? 1 : 0);
  }
  return flags;
}

}  // namespace tabulo
