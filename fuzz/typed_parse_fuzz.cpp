// Typed parsing of any CSV bytes, XLSX or XLSB sheet part, or whole package,
// with any column specs: every road gives the typed reader's table, or the
// same failure with the same message. The roads: CSV cut into small byte
// ranges at degrees 1 and 3 (read from a file or from memory); an XLSX or
// XLSB sheet cut into small chunks by the sheet pipeline at degree 3; the
// typed reader in batches of 1 to 4 rows; and the parallel table moved into
// an Arrow struct array, whose buffers must hold the same values.
//
// Input: a mode byte, then the column count, header row and chunk size
// bytes, one byte per column spec, then the payload. A sheet part is wrapped
// into a small stored package (with styles for dates and times, and shared
// strings) so that the fuzzer works on the sheet's own bytes rather than on
// the ZIP layer; a whole package is opened as it is, its CRC-32 checks off,
// so that a mutated stored entry still reaches its parser.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#include "native/arrow/arrow_array.h"
#include "native/export_frame.h"
#include "native/handle_registry.h"
#include "native/last_error.h"
#include "native/typed/column_builder.h"
#include "native/typed/typed_parse.h"
#include "native/typed/typed_reader.h"
#include "native/workbook_handles.h"
#include "tabulo/tabulo.h"
#include "tests/core/reader/xlsb/biff12_builder.h"

namespace {

using namespace tabulo::native;
namespace tt = tabulo::testing;
using tt::operator+;

enum Source { kCsv = 0, kXlsxSheet = 1, kXlsbSheet = 2, kPackage = 3 };

size_t Width(int32_t type) {
  switch (type) {
    case TB_COLUMN_BOOL: return 1;
    case TB_COLUMN_STRING:
    case TB_COLUMN_DATE: return 4;
    default: return 8;
  }
}

bool Bit(const uint8_t* bitmap, int64_t i) { return ((bitmap[i >> 3] >> (i & 7)) & 1) != 0; }

// The shape every table the library hands out has; anything else is a fault
// (and would make the comparisons below read out of bounds).
void CheckTable(const tb_table& t, size_t spec_count) {
  if (t.column_count != static_cast<int32_t>(spec_count) || t.row_count < 0 || t.columns == nullptr) abort();
  for (int32_t j = 0; j < t.column_count; ++j) {
    const NativeColumn& c = t.columns[j];
    if (c.length != t.row_count || c.values == nullptr || c.data_len < 0) abort();
    if (c.type == TB_COLUMN_STRING) {
      const auto* offsets = static_cast<const int32_t*>(c.values);
      if (offsets[0] != 0 || offsets[c.length] != c.data_len || c.validity != nullptr) abort();
      for (int64_t i = 0; i < c.length; ++i) {
        if (offsets[i + 1] < offsets[i]) abort();
      }
      if (c.data_len > 0 && c.data == nullptr) abort();
    } else if (c.data != nullptr || c.data_len != 0) {
      abort();
    }
    if (c.validity == nullptr) continue;
    for (int64_t i = 0; i < c.length; ++i) {
      if (Bit(c.validity, i)) continue;
      // A null row stores 0.
      const auto* value = static_cast<const uint8_t*>(c.values) + i * Width(c.type);
      for (size_t k = 0; k < Width(c.type); ++k) {
        if (value[k] != 0) abort();
      }
    }
  }
}

bool Present(const NativeColumn& c, int64_t i) { return c.validity == nullptr || Bit(c.validity, i); }

// Rows [a_from, a_from + count) of a equal rows [b_from, b_from + count) of b.
bool SameRows(const tb_table& a, int64_t a_from, const tb_table& b, int64_t b_from, int64_t count) {
  if (a.column_count != b.column_count) return false;
  for (int32_t j = 0; j < a.column_count; ++j) {
    const NativeColumn& x = a.columns[j];
    const NativeColumn& y = b.columns[j];
    if (x.type != y.type) return false;
    for (int64_t k = 0; k < count; ++k) {
      const int64_t i = a_from + k;
      const int64_t r = b_from + k;
      if (Present(x, i) != Present(y, r)) return false;
      if (x.type == TB_COLUMN_STRING) {
        const auto* xo = static_cast<const int32_t*>(x.values);
        const auto* yo = static_cast<const int32_t*>(y.values);
        const int32_t n = xo[i + 1] - xo[i];
        if (n != yo[r + 1] - yo[r]) return false;
        if (n > 0 && std::memcmp(x.data + xo[i], y.data + yo[r], static_cast<size_t>(n)) != 0) return false;
      } else {
        const size_t w = Width(x.type);
        if (std::memcmp(static_cast<const uint8_t*>(x.values) + i * w,
                        static_cast<const uint8_t*>(y.values) + r * w, w) != 0) {
          return false;
        }
      }
    }
  }
  return true;
}

// A whole table equals another, down to which columns carry a bitmap.
bool SameTable(const tb_table& a, const tb_table& b) {
  if (a.column_count != b.column_count || a.row_count != b.row_count) return false;
  for (int32_t j = 0; j < a.column_count; ++j) {
    if ((a.columns[j].validity == nullptr) != (b.columns[j].validity == nullptr)) return false;
  }
  return SameRows(a, 0, b, 0, a.row_count);
}

// The Arrow struct array built from a table equal to `expected` holds
// expected's values: offsets and bytes for strings, packed bits for bools,
// the values themselves otherwise, with the same validity and null counts.
void CheckArrow(const ArrowArray& array, const tb_table& expected) {
  if (array.length != expected.row_count || array.n_children != expected.column_count ||
      array.null_count != 0 || array.release == nullptr) {
    abort();
  }
  for (int32_t j = 0; j < expected.column_count; ++j) {
    const NativeColumn& c = expected.columns[j];
    const ArrowArray& child = *array.children[j];
    const bool is_string = c.type == TB_COLUMN_STRING;
    if (child.length != c.length || child.offset != 0 || child.n_buffers != (is_string ? 3 : 2)) abort();
    const auto* validity = static_cast<const uint8_t*>(child.buffers[0]);
    int64_t nulls = 0;
    for (int64_t i = 0; i < c.length; ++i) {
      const bool present = validity == nullptr || Bit(validity, i);
      if (present != Present(c, i)) abort();
      nulls += present ? 0 : 1;
    }
    if (child.null_count != nulls) abort();
    const auto* values = static_cast<const uint8_t*>(child.buffers[1]);
    if (values == nullptr) abort();
    if (c.type == TB_COLUMN_BOOL) {
      for (int64_t i = 0; i < c.length; ++i) {
        if (Bit(values, i) != (static_cast<const uint8_t*>(c.values)[i] != 0)) abort();
      }
    } else {
      const size_t n = static_cast<size_t>(c.length) + (is_string ? 1 : 0);
      if (std::memcmp(values, c.values, n * Width(c.type)) != 0) abort();
    }
    if (is_string && c.data_len > 0 &&
        std::memcmp(child.buffers[2], c.data, static_cast<size_t>(c.data_len)) != 0) {
      abort();
    }
  }
}

// Styles: general, a date, a date-time and a time format, in that order, so
// that s="1" to s="3" (XLSX) and style 1 to 3 (XLSB) make numbers dates.
// Shared strings: a few that convert to each type, for index cells to hit
// (and indexes past them to miss).
tt::Bytes XlsxPackage(const uint8_t* sheet, size_t size, bool date1904) {
  const std::string rels =
      R"(<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
      R"(<Relationship Id="rId1" Type="x/worksheet" Target="worksheets/sheet1.xml"/></Relationships>)";
  const std::string workbook =
      std::string(R"(<?xml version="1.0"?><workbook xmlns:r="r">)") +
      (date1904 ? R"(<workbookPr date1904="1"/>)" : "") +
      R"(<sheets><sheet name="S" r:id="rId1"/></sheets></workbook>)";
  const std::string styles =
      R"(<styleSheet><numFmts count="1"><numFmt numFmtId="164" formatCode="hh:mm:ss"/></numFmts>)"
      R"(<cellXfs count="4"><xf numFmtId="0"/><xf numFmtId="14"/><xf numFmtId="22"/><xf numFmtId="164"/>)"
      R"(</cellXfs></styleSheet>)";
  const std::string strings =
      R"(<sst count="4" uniqueCount="4"><si><t>a</t></si><si><t>12</t></si>)"
      R"(<si><t>2024-01-01T10:00:00</t></si><si><t>true</t></si></sst>)";
  return tt::StoredZip({{"xl/workbook.xml", workbook},
                        {"xl/_rels/workbook.xml.rels", rels},
                        {"xl/styles.xml", styles},
                        {"xl/sharedStrings.xml", strings},
                        {"xl/worksheets/sheet1.xml",
                         std::string(reinterpret_cast<const char*>(sheet), size)}});
}

tt::Bytes XlsbPackage(const uint8_t* sheet, size_t size, bool date1904) {
  const tt::Bytes extra = date1904 ? tt::WbProp(1) : tt::Bytes{};
  const tt::Bytes styles = tt::Fmt(164, u"hh:mm:ss") + tt::Record(617, {}) + tt::Xf(0) + tt::Xf(14) +
                           tt::Xf(22) + tt::Xf(164) + tt::Record(618, {});
  const tt::Bytes strings = tt::BeginSst(4, 4) + tt::SstItem(u"a") + tt::SstItem(u"12") +
                            tt::SstItem(u"2024-01-01T10:00:00") + tt::SstItem(u"true");
  return tt::XlsbPackage({tt::Bytes(sheet, sheet + size)}, &styles, &strings, &extra);
}

// Names for name-based specs: one the seeds' headers hold, and a pair whose
// first needs trimming and case folding to match.
const std::vector<std::string>& SpecNames(bool pair) {
  static const std::vector<std::string> one{"DATE"};
  static const std::vector<std::string> two{" Int ", "str"};
  return pair ? two : one;
}

struct Outcome {
  int32_t status = 0;
  std::string message;
};

template <typename F>
Outcome Run(F&& body) {
  Outcome o;
  o.status = ExportFrame("fuzz", body);
  o.message = std::string(LastError::View());
  return o;
}

bool Same(const Outcome& a, const Outcome& b) { return a.status == b.status && a.message == b.message; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 5) return 0;
  const uint8_t mode = data[0];
  const Source source = static_cast<Source>(mode & 3);
  const int64_t batch_rows = 1 + ((mode >> 2) & 3);
  const bool arrow = (mode & 0x10) != 0;
  const bool date1904 = (mode & 0x20) != 0;
  const bool csv_in_memory = (mode & 0x40) != 0;
  const int32_t spec_count = 1 + data[1] % 4;
  const int32_t header_row = data[2] % 3;
  if (size < static_cast<size_t>(4 + spec_count)) return 0;
  std::vector<NativeColumnSpec> specs(static_cast<size_t>(spec_count));
  for (int32_t i = 0; i < spec_count; ++i) {
    const uint8_t b = data[4 + i];
    NativeColumnSpec& spec = specs[static_cast<size_t>(i)];
    spec.Type = b % 7;
    spec.Nullable = (b & 8) != 0;
    spec.Index = (b >> 4) % 4;
    if ((b & 0x80) != 0) spec.Names = SpecNames((b & 0x40) != 0);
  }
  const size_t skip = static_cast<size_t>(4 + spec_count);
  const uint8_t* payload = data + skip;
  const size_t payload_size = size - skip;
  // Small enough to cut rows and records apart, but never more than some 32
  // pieces: each piece costs the pipeline a hand-over between threads.
  const int64_t piece_floor = static_cast<int64_t>(payload_size / 32);
  const int64_t csv_chunk = std::max<int64_t>(8 + data[3], piece_floor);
  const int32_t sheet_chunk = static_cast<int32_t>(std::max<int64_t>(16 + 4 * data[3], piece_floor));

  uint64_t wb = 0;
  int32_t opened = TB_ERROR;
  if (source == kCsv) {
    // One byte when the text is empty, so that it still has an address.
    std::string csv(payload_size == 0 ? 1 : payload_size, '\n');
    std::memcpy(csv.data(), payload, payload_size);
    if (csv_in_memory) {
      opened = tb_open_memory(reinterpret_cast<const uint8_t*>(csv.data()),
                              static_cast<int32_t>(csv.size()), TB_FORMAT_CSV, nullptr, &wb);
    } else {
      const int fd = memfd_create("typed_parse_fuzz", 0);
      if (fd < 0) return 0;
      if (write(fd, csv.data(), csv.size()) == static_cast<ssize_t>(csv.size())) {
        const std::string path = "/proc/self/fd/" + std::to_string(fd);
        opened = tb_open_file(path.data(), static_cast<int32_t>(path.size()), TB_FORMAT_CSV,
                              nullptr, &wb);
      }
      close(fd);
    }
  } else if (source == kPackage) {
    tb_open_options options{};
    options.struct_size = TB_OPEN_OPTIONS_SIZE;
    options.verify_zip_checksums = TB_OPT_FALSE;
    // A byte more than the input, so that an empty package has an address.
    std::vector<uint8_t> bytes(payload, payload + payload_size);
    bytes.push_back(0);
    opened = tb_open_memory(bytes.data(), static_cast<int32_t>(payload_size), TB_FORMAT_AUTO,
                            &options, &wb);
  } else {
    const tt::Bytes package = source == kXlsxSheet ? XlsxPackage(payload, payload_size, date1904)
                                                   : XlsbPackage(payload, payload_size, date1904);
    opened = tb_open_memory(package.data(), static_cast<int32_t>(package.size()),
                            source == kXlsxSheet ? TB_FORMAT_XLSX : TB_FORMAT_XLSB, nullptr, &wb);
    // The package is well formed whatever the sheet part holds.
    if (opened != TB_OK) abort();
  }
  if (opened != TB_OK) return 0;
  std::shared_ptr<NativeHandle> handle = HandleRegistry::TryGet<NativeHandle>(wb);

  // The reference: every row on this thread through a typed reader.
  tb_table reference{};
  const Outcome expected = Run([&] {
    std::shared_ptr<TypedParseSession> session;
    int32_t status = TypedParseSession::Create(handle.get(), 0, specs, header_row, 0, session);
    if (status != TB_OK) return status;
    status = session->Next(reference);
    session->Dispose();
    if (status == TB_END) {
      reference = TypedApi::BuildEmptyTable(specs);
      status = TB_OK;
    }
    return status;
  });
  if (expected.status == TB_OK) CheckTable(reference, specs.size());

  // The typed reader in small batches: the reference's rows in order, then
  // the end (again on a further call), or the reference's failure.
  {
    std::shared_ptr<TypedParseSession> session;
    int64_t rows = 0;
    const Outcome batched = Run([&] {
      int32_t status =
          TypedParseSession::Create(handle.get(), 0, specs, header_row, batch_rows, session);
      if (status != TB_OK) return status;
      for (;;) {
        tb_table batch{};
        status = session->Next(batch);
        if (status != TB_OK) break;
        CheckTable(batch, specs.size());
        if (batch.row_count < 1 || batch.row_count > batch_rows) abort();
        if (expected.status == TB_OK &&
            (rows + batch.row_count > reference.row_count ||
             !SameRows(reference, rows, batch, 0, batch.row_count))) {
          abort();
        }
        rows += batch.row_count;
        tb_free_table(&batch);
      }
      tb_table again{};
      if (session->Next(again) != status) abort();
      session->Dispose();
      return status == TB_END ? TB_OK : status;
    });
    if (!Same(batched, expected)) abort();
    if (expected.status == TB_OK && rows != reference.row_count) abort();
  }

  // The ranged and chunked roads, with thresholds low enough that a few
  // bytes already take them.
  TypedParseTuning tuning;
  tuning.min_parallel_bytes = 1;
  tuning.csv_chunk_size = csv_chunk;
  tuning.sheet_chunk_size = sheet_chunk;
  const std::vector<int32_t> degrees = source == kCsv ? std::vector<int32_t>{1, 3} : std::vector<int32_t>{3};
  for (int32_t degree : degrees) {
    tb_table parallel{};
    const Outcome got = Run([&] {
      return TypedApi::ParseTyped(handle.get(), 0, specs, header_row, degree, parallel, tuning);
    });
    if (!Same(got, expected)) abort();
    if (got.status == TB_OK) {
      CheckTable(parallel, specs.size());
      if (!SameTable(reference, parallel)) abort();
      if (arrow && degree == degrees.back()) {
        ArrowArray array{};
        ArrowApi::BuildStructArray(specs, parallel, &array);
        CheckArrow(array, reference);
        array.release(&array);
      }
    }
    tb_free_table(&parallel);
  }
  tb_free_table(&reference);
  handle.reset();
  tb_close(wb);
  return 0;
}
