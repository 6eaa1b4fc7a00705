// Inline cell text: any bytes (ill-formed UTF-8 too) written as inline
// string cells must give well-formed XML, as an independent parser (expat)
// reads it, whose text, with the _xHHHH_ escapes decoded, is the repaired
// input. The first byte picks the style id; 0xFE bytes split the rest into
// cells, so that runs of escapes meet cell boundaries too.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#if defined(TABULO_HAVE_EXPAT)
#include <expat.h>
#endif

#include "core/io/string_cache.h"
#include "core/reader/xml_bytes.h"
#include "core/writer/biff_buffer.h"
#include "core/writer/xlsx/xlsx_cell_xml.h"

namespace {

struct Collected {
  std::vector<std::string> texts;
  bool in_t = false;
};

#if defined(TABULO_HAVE_EXPAT)
void XMLCALL OnStart(void* user, const XML_Char* name, const XML_Char**) {
  auto* c = static_cast<Collected*>(user);
  if (std::strcmp(name, "t") == 0) {
    c->in_t = true;
    c->texts.emplace_back();
  }
}

void XMLCALL OnEnd(void* user, const XML_Char* name) {
  if (std::strcmp(name, "t") == 0) static_cast<Collected*>(user)->in_t = false;
}

void XMLCALL OnText(void* user, const XML_Char* s, int len) {
  auto* c = static_cast<Collected*>(user);
  if (c->in_t) c->texts.back().append(s, static_cast<size_t>(len));
}
#endif

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const int32_t style = data[0];
  std::vector<std::span<const uint8_t>> cells;
  size_t start = 1;
  for (size_t i = 1; i <= size; ++i) {
    if (i == size || data[i] == 0xFE) {
      cells.emplace_back(data + start, i - start);
      start = i + 1;
    }
  }
  tabulo::BiffBuffer out(64);
  out.Append(std::string_view("<row>"));
  for (auto cell : cells) {
    const int32_t before = out.Length();
    tabulo::XlsxCellXml::WriteInlineText(out, cell, style);
    if (tabulo::XlsxCellXml::CanCopyUtf8Verbatim(cell)) {
      // A copied cell holds the input bytes unchanged.
      std::string_view xml(reinterpret_cast<const char*>(out.Data() + before),
                           static_cast<size_t>(out.Length() - before));
      std::string_view text(reinterpret_cast<const char*>(cell.data()), cell.size());
      if (xml.find(text) == std::string_view::npos) std::abort();
    }
  }
  out.Append(std::string_view("</row>"));

#if defined(TABULO_HAVE_EXPAT)
  Collected collected;
  XML_Parser parser = XML_ParserCreate("UTF-8");
  XML_SetUserData(parser, &collected);
  XML_SetElementHandler(parser, OnStart, OnEnd);
  XML_SetCharacterDataHandler(parser, OnText);
  const bool ok = XML_Parse(parser, reinterpret_cast<const char*>(out.Data()), out.Length(), 1) ==
                  XML_STATUS_OK;
  XML_ParserFree(parser);
  if (!ok) std::abort();
  if (collected.texts.size() != cells.size()) std::abort();
  for (size_t i = 0; i < cells.size(); ++i) {
    std::string& text = collected.texts[i];
    std::span<uint8_t> bytes(reinterpret_cast<uint8_t*>(text.data()), text.size());
    text.resize(static_cast<size_t>(tabulo::XmlBytes::DecodeXEscapes(bytes)));
    if (text != tabulo::DecodeUtf8(cells[i])) std::abort();
  }
#endif
  return 0;
}
