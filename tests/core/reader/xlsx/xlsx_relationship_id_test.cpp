// How a sheet's relationship id and the workbook's relationship part are
// found: the relationships namespace under any prefix, declared on the root,
// on <sheets> or on <sheet>; relationship parts with a prefixed root and
// attributes after line breaks.
#include <gtest/gtest.h>

#include "core/io/errors.h"
#include "core/reader/package_relationships.h"
#include "core/reader/xlsx/xlsx_workbook.h"
#include "tests/core/reader/xlsx/package_builder.h"

namespace tabulo {
namespace {

using testing::StoredZip;

// Checks how a sheet's relationship id leads to a part name, by opening tiny packages built in
// memory. PartsOf zips a workbook part with a relationship part, opens the result and joins the
// part names of the listed sheets into one string, so a case needs only its XML and the expected
// string. The first test varies where and under which prefix the namespace is bound and keeps
// kRels; the second keeps the workbook and varies the relationship part. A last check calls the
// relationship lookup directly, without a package.
constexpr const char* kT = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
// The Strict form of the same namespace; an id bound to it has to resolve just as one bound to kT.
constexpr const char* kS = "http://purl.oclc.org/ooxml/officeDocument/relationships";

// The two ids lead to different targets, so the resulting part name shows which id was followed.
const std::string kRels =
    R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
    R"(<Relationship Id="rId1" Type="x/worksheet" Target="worksheets/sheet1.xml"/>)"
    R"(<Relationship Id="rId2" Type="x/worksheet" Target="worksheets/sheet2.xml"/></Relationships>)";

// The leading space lets the result follow an element name or another attribute directly.
std::string Ns(const char* prefix, const char* uri) {
  return std::string(" xmlns:") + prefix + "=\"" + uri + "\"";
}

// The part names of the sheets a workbook part lists, in order; "" when the
// open fails because no sheet resolved.
std::string PartsOf(const std::string& workbook, const std::string& rels = kRels) {
  // The package holds no worksheet parts, so these cases rely on opening and listing sheets
  // without reading them.
  auto bytes = std::make_shared<std::vector<uint8_t>>(
      StoredZip({{"xl/workbook.xml", workbook}, {"xl/_rels/workbook.xml.rels", rels}}));
  try {
    auto wb = XlsxWorkbook::OpenMemory(*bytes, bytes, TabuloOptions::Default());
    std::string parts;
    for (const SheetEntry& e : wb->Entries()) parts += (parts.empty() ? "" : " ") + e.PartName;
    wb->Dispose();
    return parts;
  } catch (const InvalidDataError& e) {
    // Checks the message so that "" stands for this one failure and not for other invalid data.
    EXPECT_STREQ(e.what(), "The workbook contains no sheets.");
    return "";
  }
}

// Where a sheet carries two ids, the wrong one leads to the other part. With r bound to
// "urn:other", sheet A must give sheet2.xml through ns:id, and sheet B, which has only r:id, must
// add nothing.
TEST(XlsxRelationshipIdTest, SheetIdUnderAnyPrefixBoundToTheRelationshipsNamespace) {
  struct Case {
    const char* name;
    std::string workbook;
    const char* parts;
  };
  // Default namespace for the elements. Some cases leave it out and must still resolve their
  // sheets.
  const std::string main = R"( xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main")";
  // With the namespace bound nowhere, a literal r:id is still followed but ns:id is not. In the
  // default namespace case sheet A's plain id is therefore passed over, while sheet B's r:id
  // resolves to sheet2.xml.
  const Case cases[] = {
      {"r on the root, the usual form",
       "<workbook" + main + Ns("r", kT) + R"(><sheets><sheet name="A" r:id="rId1"/></sheets></workbook>)",
       "xl/worksheets/sheet1.xml"},
      {"ns on the root",
       "<workbook" + main + Ns("ns", kT) + R"(><sheets><sheet name="A" ns:id="rId2"/></sheets></workbook>)",
       "xl/worksheets/sheet2.xml"},
      {"declared on <sheets>",
       "<workbook" + main + "><sheets" + Ns("q", kT) + R"(><sheet name="A" q:id="rId1"/></sheets></workbook>)",
       "xl/worksheets/sheet1.xml"},
      {"relationships on each <sheet>",
       "<workbook" + main + "><sheets><sheet" + Ns("relationships", kT) +
           R"( name="A" relationships:id="rId2"/><sheet name="B")" + Ns("relationships", kT) +
           R"( relationships:id="rId1"/></sheets></workbook>)",
       "xl/worksheets/sheet2.xml xl/worksheets/sheet1.xml"},
      {"the Strict URI",
       "<workbook" + main + Ns("s", kS) + R"(><sheets><sheet name="A" s:id="rId1"/></sheets></workbook>)",
       "xl/worksheets/sheet1.xml"},
      {"r bound elsewhere beside a bound ns: only ns:id counts",
       "<workbook" + main + Ns("r", "urn:other") + Ns("ns", kT) +
           R"(><sheets><sheet name="A" r:id="rId1" ns:id="rId2"/><sheet name="B" r:id="rId1"/></sheets></workbook>)",
       "xl/worksheets/sheet2.xml"},
      {"the innermost declaration wins: ns rebound on <sheet>",
       "<workbook" + main + Ns("ns", kT) + "><sheets><sheet" + Ns("ns", "urn:other") + Ns("x", kT) +
           R"( name="A" ns:id="rId1" x:id="rId2"/></sheets></workbook>)",
       "xl/worksheets/sheet2.xml"},
      {"no binding at all: r:id as written",
       R"(<workbook><sheets><sheet name="A" r:id="rId1"/></sheets></workbook>)",
       "xl/worksheets/sheet1.xml"},
      {"no binding, another prefix: not followed",
       R"(<workbook><sheets><sheet name="A" ns:id="rId1"/></sheets></workbook>)", ""},
      {"a default namespace does not apply to attributes",
       "<workbook" + main + R"(><sheets><sheet xmlns=")" + kT +
           R"(" name="A" id="rId1"/><sheet name="B" r:id="rId2"/></sheets></workbook>)",
       "xl/worksheets/sheet2.xml"},
      {"prefixed elements, relationships under rel",
       std::string("<x:workbook") + Ns("x", "urn:main") + Ns("rel", kT) +
           R"(><x:sheets><x:sheet name="A" rel:id="rId1"/></x:sheets></x:workbook>)",
       "xl/worksheets/sheet1.xml"},
      {"id after a line break",
       "<workbook" + Ns("ns", kT) + ">\n<sheets><sheet\n name=\"A\"\n\tns:id=\"rId2\"/></sheets></workbook>",
       "xl/worksheets/sheet2.xml"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PartsOf(c.workbook), c.parts);
  }
}

TEST(XlsxRelationshipIdTest, RelationshipPartsWithPrefixAndLineBreaks) {
  // Only rId1 is asked for, so the outcome depends on the relationship part alone.
  const std::string workbook = "<workbook" + Ns("r", kT) +
                               R"(><sheets><sheet name="A" r:id="rId1"/></sheets></workbook>)";
  struct Case {
    const char* name;
    std::string rels;
    const char* parts;
  };
  // A relative target is resolved against xl/, so b.xml becomes xl/b.xml, while /xl/a.xml starts
  // at the package root and only loses its slash. In the last case the unprefixed element does not
  // match the prefixed root, no sheet resolves and the result is "".
  const Case cases[] = {
      {"Target after a line break",
       "<Relationships><Relationship Id=\"rId1\"\n Target=\"worksheets/sheet9.xml\"/></Relationships>",
       "xl/worksheets/sheet9.xml"},
      {"every attribute after a tab or CR LF",
       "<Relationships><Relationship\tType=\"t\"\r\nTarget=\"/xl/a.xml\"\r\n\tId=\"rId1\"/></Relationships>",
       "xl/a.xml"},
      {"a prefixed root",
       "<pr:Relationships xmlns:pr=\"urn:rels\"><pr:Relationship Id=\"rId1\" Target=\"b.xml\"/>"
       "</pr:Relationships>",
       "xl/b.xml"},
      {"a prefixed root ignores unprefixed look-alikes",
       "<pr:Relationships xmlns:pr=\"urn:rels\"><Relationship Id=\"rId1\" Target=\"no.xml\"/>"
       "</pr:Relationships>",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PartsOf(workbook, c.rels), c.parts);
  }
  const std::string tables =
      "<p:Relationships xmlns:p=\"u\"><p:Relationship Id=\"a\"\nType=\"http://x/table\"\n"
      "Target=\"../tables/table1.xml\"/><p:Relationship Id=\"b\" Type=\"http://x/drawing\" "
      "Target=\"d.xml\"/></p:Relationships>";
  EXPECT_EQ(PackageRelationships::TargetsOfType(AsBytes(tables), AsBytes("/table")),
            (std::vector<std::string>{"../tables/table1.xml"}));
}

}  // namespace
}  // namespace tabulo
