// The relationship parts of a ZIP workbook package, and the part names their
// targets lead to. XLSX and XLSB packages both keep their relationships in
// XML (the sheet list, the shared strings and styles of an XLSX workbook
// part, a sheet's tables), so every package reader reads them here.
//
// Targets are part names relative to the folder of the part whose
// relationships they are, or to the package root with a leading '/'. A
// workbook part's own targets have always been read by a shorter rule (see
// ResolveWorkbookTarget), which packages written as they usually are rely
// on; everything else is resolved by segments. A backslash in a target is
// read as a slash everywhere, as some Windows tools write them, so "..\"
// climbs as "../" does.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/reader/xml_bytes.h"

namespace tabulo {

struct PackageRelationships {
  // Relationship Id -> Target (case-sensitive keys; a later duplicate Id
  // wins; relationships without an Id are ignored).
  static std::unordered_map<std::string, std::string> Parse(ByteView part);

  // Targets of the relationships whose Type ends with the suffix bytes, in
  // document order.
  static std::vector<std::string> TargetsOfType(ByteView part, ByteView type_suffix);

  // The relationship part of a part: xl/worksheets/sheet1.xml ->
  // xl/worksheets/_rels/sheet1.xml.rels; sheet.xml -> _rels/sheet.xml.rels.
  static std::string PartFor(std::string_view part);

  // A target of xl/workbook.xml's relationships as a part name, backslashes
  // read as slashes: a leading '/' is dropped, "xl/..." stays, anything else
  // gets "xl/" in front. No other normalisation ("..", percent escapes
  // stay).
  static std::string ResolveWorkbookTarget(std::string_view target);

  // A target of a sheet's relationships: relative to the sheet's folder
  // ("..", "." and empty segments resolved; a ".." at the root is dropped),
  // or absolute with a leading '/' (taken as it stands but for backslashes,
  // read as slashes).
  static std::string ResolveTarget(std::string_view source_part, std::string_view target);

  // A target of `source_part` (a part name, or "" for the package's own
  // relationships) as a part name: relative to the source's folder, or to
  // the package root with a leading '/'; "..", "." and empty segments
  // resolved either way. A target that climbs above the package root fails
  // with InvalidDataError "The relationship target '<target>' of '<source>'
  // lies outside the package.".
  static std::string ResolvePartName(std::string_view source_part, std::string_view target);
  // The same without the failure: false (and `part` unspecified) when the
  // target climbs above the package root.
  static bool TryResolvePartName(std::string_view source_part, std::string_view target, std::string& part);
};

// Part names (and extensions) are equal when they differ at most in ASCII
// case, as package part names compare.
bool PartNamesEqual(std::string_view a, std::string_view b) noexcept;

// The content types part ([Content_Types].xml) of a package.
struct PackageContentTypes {
  static constexpr std::string_view kPartName = "[Content_Types].xml";

  // The content type of a part (a part name without the leading '/'): its
  // Override, else the Default of its extension, else "" (names and
  // extensions by PartNamesEqual).
  static std::string Of(ByteView types, std::string_view part_name);
};

}  // namespace tabulo
