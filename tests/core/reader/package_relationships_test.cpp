// Relationship parts and the part names their targets lead to.
#include "core/reader/package_relationships.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/io/errors.h"

namespace tabulo {
namespace {

// Follows a package's relationship XML to the entry names its targets lead to. Parse and
// TargetsOfType take raw bytes and give targets as written; a resolver then joins a target to a
// folder. The resolvers differ on "..": ResolveWorkbookTarget leaves it in place, ResolveTarget
// drops a climb past the root, and the part-name pair reports one as a failure. The last test
// looks up content types by part name. The inputs are literals, so the tests share no state and
// need no order.
TEST(PackageRelationshipsTest, ParseAndTargetsOfType) {
  const std::string part =
      "<?xml version=\"1.0\"?><Relationships xmlns=\"u\">"
      "<Relationship Id=\"rId1\" Type=\"http://x/worksheet\" Target=\"worksheets/sheet1.xml\"/>"
      "<Relationship Id=\"rId2\" Type=\"http://x/table\" Target=\"../tables/table1.xml\"/>"
      "<Relationship Id=\"rId1\" Type=\"http://x/styles\" Target=\"styles.xml\"/>"
      "<Relationship Type=\"http://x/table\" Target=\"/xl/tables/t2.xml\"/>"
      "<Relationship Id=\"rId3\" Type=\"t\"/>"
      "<Relationship Id=\"rId&amp;4\" Target=\"a&amp;b_x0041_\"/>"
      "</Relationships>";
  auto map = PackageRelationships::Parse(AsBytes(part));
  // Six elements leave four keys: the second rId1 replaces the first, and the element without an
  // Id gets no entry.
  EXPECT_EQ(map.size(), 4u);
  EXPECT_EQ(map["rId1"], "styles.xml");  // later duplicate wins
  EXPECT_EQ(map["rId2"], "../tables/table1.xml");
  // An element without a Target keeps its entry, with empty text; the count of four includes it.
  EXPECT_EQ(map["rId3"], "");
  // XML entities are decoded in both Id and Target, but the _x0041_ escape stays as written and
  // does not become "A".
  EXPECT_EQ(map["rId&4"], "a&b_x0041_");
  EXPECT_TRUE(PackageRelationships::Parse({}).empty());
  auto tables = PackageRelationships::TargetsOfType(AsBytes(part), AsBytes("/table"));
  EXPECT_EQ(tables, (std::vector<std::string>{"../tables/table1.xml", "/xl/tables/t2.xml"}));
  // The wanted text is one character longer than the type, 15 against 14, so it must not match
  // although it ends with the whole type.
  EXPECT_TRUE(PackageRelationships::TargetsOfType(AsBytes(part), AsBytes("xhttp://x/table")).empty());
}

TEST(PackageRelationshipsTest, WorkbookTargets) {
  EXPECT_EQ(PackageRelationships::ResolveWorkbookTarget("/xl/worksheets/sheet1.xml"), "xl/worksheets/sheet1.xml");
  EXPECT_EQ(PackageRelationships::ResolveWorkbookTarget("worksheets/sheet1.xml"), "xl/worksheets/sheet1.xml");
  EXPECT_EQ(PackageRelationships::ResolveWorkbookTarget("xl/styles.xml"), "xl/styles.xml");
  // Dot segments are not collapsed here, so the result still holds "..".
  EXPECT_EQ(PackageRelationships::ResolveWorkbookTarget("../customXml/item1.xml"), "xl/../customXml/item1.xml");
  // Only "xl/" with its slash counts as already rooted; a bare "xl" is a relative name and gets
  // the prefix.
  EXPECT_EQ(PackageRelationships::ResolveWorkbookTarget("xl"), "xl/xl");
  EXPECT_EQ(PackageRelationships::ResolveWorkbookTarget(""), "xl/");
  // Backslashes are read as slashes, before the rule: "..\" stays as "../" does.
  struct Case {
    const char* target;
    const char* want;
  };
  // Order matters for "xl\styles.xml": tested for "xl/" before its backslash is converted, it
  // would be prefixed again, giving "xl/xl/styles.xml".
  for (const Case& c : {Case{"worksheets\\sheet1.xml", "xl/worksheets/sheet1.xml"},
                        Case{"\\xl\\worksheets\\sheet1.xml", "xl/worksheets/sheet1.xml"},
                        Case{"xl\\styles.xml", "xl/styles.xml"},
                        Case{"..\\customXml\\item1.xml", "xl/../customXml/item1.xml"},
                        Case{"worksheets/sub\\sheet1.xml", "xl/worksheets/sub/sheet1.xml"}}) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(PackageRelationships::ResolveWorkbookTarget(c.target), c.want);
  }
}

TEST(PackageRelationshipsTest, SheetTargets) {
  // "_rels/" goes in before the last segment and ".rels" after it; a name without a folder gets no
  // leading slash.
  EXPECT_EQ(PackageRelationships::PartFor("xl/worksheets/sheet1.xml"), "xl/worksheets/_rels/sheet1.xml.rels");
  EXPECT_EQ(PackageRelationships::PartFor("sheet.xml"), "_rels/sheet.xml.rels");
  const char* sheet = "xl/worksheets/sheet1.xml";
  // From the folder xl/worksheets, ".." leaves xl, while "." and the empty segment of "//" change
  // nothing, so all four spellings meet at one part.
  for (const char* target : {"/xl/tables/table1.xml", "../tables/table1.xml", "./../tables/table1.xml",
                             ".././/tables/table1.xml"}) {
    SCOPED_TRACE(target);
    EXPECT_EQ(PackageRelationships::ResolveTarget(sheet, target), "xl/tables/table1.xml");
  }
  EXPECT_EQ(PackageRelationships::ResolveTarget(sheet, "/"), "");
  // The sheet lies two folders deep, so the third climb has nothing left to remove and is ignored.
  EXPECT_EQ(PackageRelationships::ResolveTarget(sheet, "../../../t.xml"), "t.xml");
  EXPECT_EQ(PackageRelationships::ResolveTarget(sheet, "t.xml"), "xl/worksheets/t.xml");
  // Backslashes are separators as slashes are, in the target and in the
  // sheet's own name.
  for (const char* target : {"\\xl\\tables\\table1.xml", "..\\tables\\table1.xml", ".\\..\\tables\\table1.xml",
                             "..\\.\\\\tables/table1.xml"}) {
    SCOPED_TRACE(target);
    EXPECT_EQ(PackageRelationships::ResolveTarget(sheet, target), "xl/tables/table1.xml");
    // If the sheet's name were not split at its backslashes, it would have no folder, and
    // "..\tables\table1.xml" would lose its "xl/".
    EXPECT_EQ(PackageRelationships::ResolveTarget("xl\\worksheets\\sheet1.xml", target), "xl/tables/table1.xml");
  }
  EXPECT_EQ(PackageRelationships::ResolveTarget(sheet, "..\\..\\..\\t.xml"), "t.xml");
}

TEST(PackageRelationshipsTest, PartNamesOfTargets) {
  struct Case {
    // An empty source stands for the package itself, so targets start at the root.
    const char* source;
    const char* target;
    const char* want;  // null: climbs above the package root
  };
  // Depth is checked at each segment, not at the end: "wb/../../book.xml" enters wb, returns to
  // the root, then fails on the second climb. A leading slash discards the source's folder, so
  // "/../s.xml" fails at once. "/" succeeds with an empty name, which is why success is reported
  // apart from the name.
  for (const Case& c : {Case{"", "wb/book.xml", "wb/book.xml"}, Case{"", "/wb/book.xml", "wb/book.xml"},
                        Case{"", "wb/x/../book.xml", "wb/book.xml"}, Case{"", "../book.xml", nullptr},
                        Case{"", "wb/../../book.xml", nullptr}, Case{"wb/book.xml", "s.xml", "wb/s.xml"},
                        Case{"wb/book.xml", "../s.xml", "s.xml"}, Case{"wb/book.xml", "../../s.xml", nullptr},
                        Case{"wb/book.xml", "/../s.xml", nullptr}, Case{"wb/book.xml", "/a/./b//c.xml", "a/b/c.xml"},
                        Case{"book.xml", "s.xml", "s.xml"}, Case{"book.xml", "/", ""},
                        // Backslashes climb and fail as slashes do.
                        Case{"", "wb\\x\\..\\book.xml", "wb/book.xml"}, Case{"", "\\wb\\book.xml", "wb/book.xml"},
                        Case{"", "..\\book.xml", nullptr}, Case{"", "wb\\..\\..\\book.xml", nullptr},
                        Case{"wb/book.xml", "sub\\s.xml", "wb/sub/s.xml"}, Case{"wb/book.xml", "..\\s.xml", "s.xml"},
                        Case{"wb/book.xml", "..\\..\\s.xml", nullptr}, Case{"wb/book.xml", "\\..\\s.xml", nullptr},
                        Case{"wb\\book.xml", "../../s.xml", nullptr}}) {
    SCOPED_TRACE(std::string(c.source) + " " + c.target);
    std::string part;
    EXPECT_EQ(PackageRelationships::TryResolvePartName(c.source, c.target, part), c.want != nullptr);
    if (c.want != nullptr) {
      EXPECT_EQ(part, c.want);
      EXPECT_EQ(PackageRelationships::ResolvePartName(c.source, c.target), c.want);
      continue;
    }
    try {
      PackageRelationships::ResolvePartName(c.source, c.target);
      // FAIL returns from the whole test, so the remaining cases are skipped if nothing is thrown.
      FAIL();
    } catch (const InvalidDataError& e) {
      // The message quotes the target as given, backslashes included, and names "_rels/.rels" when
      // the source is empty.
      EXPECT_EQ(e.what(), "The relationship target '" + std::string(c.target) + "' of '" +
                              (*c.source != 0 ? c.source : "_rels/.rels") + "' lies outside the package.");
    }
  }
}

TEST(PackageContentTypesTest, OverrideThenDefault) {
  const std::string types =
      R"(<?xml version="1.0"?><ct:Types xmlns:ct="u"><ct:Default Extension="bin" ContentType="d/bin"/>)"
      R"(<ct:Default Extension="XML" ContentType="d/xml"/><ct:Override PartName="/wb/Book.bin" ContentType="o/book"/>)"
      R"(<ct:Override PartName="wb/bare.xml" ContentType="o/bare"/><ct:Override PartName="/a&amp;b.xml" ContentType="o/amp"/>)"
      R"(<Override PartName="/wb/unprefixed.xml" ContentType="o/unprefixed"/></ct:Types>)";
  struct Case {
    const char* part;
    const char* want;
  };
  // An Override for the full name beats the extension's Default, and both match without regard to
  // letter case. The extension comes from the last segment only: "wb.bin/part" has none, despite
  // the dot in its folder.
  for (const Case& c : {Case{"wb/book.bin", "o/book"}, Case{"WB/BOOK.BIN", "o/book"}, Case{"wb/other.bin", "d/bin"},
                        Case{"wb/other.xml", "d/xml"}, Case{"wb/bare.xml", "d/xml"},  // a PartName needs its '/'
                        Case{"a&b.xml", "o/amp"}, Case{"wb/unprefixed.xml", "d/xml"},  // the root's prefix only
                        Case{"wb/no_extension", ""}, Case{"wb.bin/part", ""}, Case{"wb/dot.", ""}}) {
    SCOPED_TRACE(c.part);
    EXPECT_EQ(PackageContentTypes::Of(AsBytes(types), c.part), c.want);
  }
  // Without any content types the answer is empty text, the same as for a part nothing matches.
  EXPECT_EQ(PackageContentTypes::Of({}, "wb/book.bin"), "");
}

}  // namespace
}  // namespace tabulo
