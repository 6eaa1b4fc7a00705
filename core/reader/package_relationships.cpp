#include "core/reader/package_relationships.h"

#include <algorithm>
#include <cstring>

#include "core/io/errors.h"
#include "core/reader/xml_prolog.h"

namespace tabulo {
namespace {

// Relationship parts are read with the root's prefix ("<pr:Relationship") and
// attributes found after any white space: producers that prefix the root, or
// break a long tag before Target, would otherwise lose every relationship or
// point a sheet at "xl/".
template <typename F>
void ForEachRelationship(ByteView part, F&& f) {
  const std::vector<uint8_t> token =
      XmlBytes::Token(AsBytes("<"), RootPrefix(part), AsBytes("Relationship"));
  TagScanner scanner(part, token);
  while (scanner.Next()) f(scanner.current);
}

// A part name separator: a backslash is read as a slash, as Windows tools
// write names with either.
constexpr bool IsSeparator(char c) noexcept { return c == '/' || c == '\\'; }

// The segments of the folder of `part` (every segment but the file name),
// then those of `target` walked from there: ".." drops the last kept
// segment, "." and empty segments are skipped. False when a ".." finds no
// segment left to drop, that is when the target climbs above the package
// root (the ".." is then ignored).
bool WalkSegments(std::string_view part, std::string_view target,
                  std::vector<std::string_view>& segments) {
  size_t start = 0;
  for (size_t i = 0; i < part.size(); ++i) {
    if (IsSeparator(part[i])) {
      segments.push_back(part.substr(start, i - start));
      start = i + 1;
    }
  }
  bool inside = true;
  start = 0;
  for (size_t i = 0; i <= target.size(); ++i) {
    if (i == target.size() || IsSeparator(target[i])) {
      std::string_view segment = target.substr(start, i - start);
      start = i + 1;
      if (segment == "..") {
        if (segments.empty()) {
          inside = false;
        } else {
          segments.pop_back();
        }
      } else if (!segment.empty() && segment != ".") {
        segments.push_back(segment);
      }
    }
  }
  return inside;
}

std::string JoinSegments(const std::vector<std::string_view>& segments) {
  std::string out;
  for (size_t i = 0; i < segments.size(); ++i) {
    if (i > 0) out.push_back('/');
    out.append(segments[i]);
  }
  return out;
}

}  // namespace

bool PartNamesEqual(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::unordered_map<std::string, std::string> PackageRelationships::Parse(ByteView part) {
  std::unordered_map<std::string, std::string> map;
  if (part.empty()) return map;
  ForEachRelationship(part, [&](ByteView tag) {
    std::string id = XmlBytes::AttributeString(FindAttributeAnySpace(tag, "Id"), false);
    if (id.empty()) return;
    map.insert_or_assign(std::move(id),
                         XmlBytes::AttributeString(FindAttributeAnySpace(tag, "Target"), false));
  });
  return map;
}

std::vector<std::string> PackageRelationships::TargetsOfType(ByteView part, ByteView type_suffix) {
  std::vector<std::string> targets;
  ForEachRelationship(part, [&](ByteView tag) {
    ByteView type = FindAttributeAnySpace(tag, "Type");
    if (type.size() < type_suffix.size()) return;
    if (!type_suffix.empty() &&
        std::memcmp(type.data() + type.size() - type_suffix.size(), type_suffix.data(),
                    type_suffix.size()) != 0) {
      return;
    }
    targets.push_back(XmlBytes::AttributeString(FindAttributeAnySpace(tag, "Target"), false));
  });
  return targets;
}

std::string PackageRelationships::PartFor(std::string_view part) {
  size_t slash = part.rfind('/');
  std::string out;
  if (slash == std::string_view::npos) {
    out = "_rels/";
    out.append(part);
  } else {
    out.append(part.substr(0, slash + 1));
    out.append("_rels/");
    out.append(part.substr(slash + 1));
  }
  out.append(".rels");
  return out;
}

std::string PackageRelationships::ResolveWorkbookTarget(std::string_view target) {
  std::string path;
  if (!target.empty() && IsSeparator(target[0])) {
    path = target.substr(1);
  } else if (target.size() >= 3 && target.substr(0, 2) == "xl" && IsSeparator(target[2])) {
    path = target;
  } else {
    path = "xl/";
    path += target;
  }
  // Most targets hold no backslash: one search instead of a pass that writes.
  if (target.find('\\') != std::string_view::npos) std::replace(path.begin(), path.end(), '\\', '/');
  return path;
}

std::string PackageRelationships::ResolveTarget(std::string_view source_part, std::string_view target) {
  if (!target.empty() && IsSeparator(target.front())) {
    std::string path(target.substr(1));
    std::replace(path.begin(), path.end(), '\\', '/');
    return path;
  }
  std::vector<std::string_view> segments;
  WalkSegments(source_part, target, segments);
  return JoinSegments(segments);
}

bool PackageRelationships::TryResolvePartName(std::string_view source_part, std::string_view target,
                                              std::string& part) {
  std::vector<std::string_view> segments;
  const bool absolute = !target.empty() && IsSeparator(target.front());
  if (!WalkSegments(absolute ? std::string_view() : source_part, target, segments)) return false;
  part = JoinSegments(segments);
  return true;
}

std::string PackageRelationships::ResolvePartName(std::string_view source_part, std::string_view target) {
  std::string part;
  if (!TryResolvePartName(source_part, target, part)) {
    std::string message = "The relationship target '";
    message.append(target);
    message.append("' of '");
    message.append(source_part.empty() ? std::string_view("_rels/.rels") : source_part);
    message.append("' lies outside the package.");
    throw InvalidDataError(std::move(message));
  }
  return part;
}

std::string PackageContentTypes::Of(ByteView types, std::string_view part_name) {
  if (types.empty()) return std::string();
  const ByteView prefix = RootPrefix(types);
  // An Override names the part itself and wins wherever it stands.
  const std::vector<uint8_t> override_token = XmlBytes::Token(AsBytes("<"), prefix, AsBytes("Override"));
  TagScanner overrides(types, override_token);
  while (overrides.Next()) {
    const std::string name = XmlBytes::AttributeString(FindAttributeAnySpace(overrides.current, "PartName"), false);
    if (!name.empty() && name.front() == '/' && PartNamesEqual(std::string_view(name).substr(1), part_name)) {
      return XmlBytes::AttributeString(FindAttributeAnySpace(overrides.current, "ContentType"), false);
    }
  }
  const size_t slash = part_name.rfind('/');
  const std::string_view file = slash == std::string_view::npos ? part_name : part_name.substr(slash + 1);
  const size_t dot = file.rfind('.');
  if (dot == std::string_view::npos) return std::string();
  const std::string_view extension = file.substr(dot + 1);
  const std::vector<uint8_t> default_token = XmlBytes::Token(AsBytes("<"), prefix, AsBytes("Default"));
  TagScanner defaults(types, default_token);
  while (defaults.Next()) {
    const std::string ext = XmlBytes::AttributeString(FindAttributeAnySpace(defaults.current, "Extension"), false);
    if (PartNamesEqual(ext, extension)) {
      return XmlBytes::AttributeString(FindAttributeAnySpace(defaults.current, "ContentType"), false);
    }
  }
  return std::string();
}

}  // namespace tabulo
