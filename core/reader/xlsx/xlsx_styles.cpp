#include "core/reader/xlsx/xlsx_styles.h"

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

}  // namespace

std::vector<uint8_t> XlsxStyles::ParseDateFlags(ByteView part) {
  std::vector<uint8_t> flags;
  if (part.empty()) return flags;
  const ByteView prefix = RootPrefix(part);
  auto token = [&](std::string_view head, std::string_view name) {
    return XmlBytes::Token(AsBytes(head), prefix, AsBytes(name));
  };
  const std::vector<uint8_t> num_fmt = token("<", "numFmt");
  const std::vector<uint8_t> cell_xfs_open = token("<", "cellXfs");
  const std::vector<uint8_t> cell_xfs_close = token("</", "cellXfs>");
  const std::vector<uint8_t> xf = token("<", "xf");

  std::unordered_map<int32_t, bool> custom;
  custom.reserve(16);
  TagScanner formats(part, num_fmt);
  while (formats.Next()) {
    int32_t id = 0;
    if (!ParseLeadingInt(FindAttributeAnySpace(formats.current, "numFmtId"), id) || id < 0) {
      continue;
    }
    std::string code = XmlBytes::AttributeString(
        FindAttributeAnySpace(formats.current, "formatCode"), false);
    custom[id] = DateFormats::IsDateFormatString(std::string_view(code));
  }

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
