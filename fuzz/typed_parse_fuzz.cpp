// Typed parsing of any CSV bytes with any column specs: cut into small
// byte ranges at degrees 1 and 3 it gives the typed reader's table block by
// block, or the same failure with the same message. The bytes are read from
// a file, which is what the ranged road reads.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#include "native/export_frame.h"
#include "native/handle_registry.h"
#include "native/last_error.h"
#include "native/typed/column_builder.h"
#include "native/typed/typed_parse.h"
#include "native/typed/typed_reader.h"
#include "native/workbook_handles.h"
#include "tabulo/tabulo.h"

namespace {

using namespace tabulo::native;

size_t Width(int32_t type) {
  switch (type) {
    case TB_COLUMN_BOOL: return 1;
    case TB_COLUMN_STRING:
    case TB_COLUMN_DATE: return 4;
    default: return 8;
  }
}

bool SameTable(const tb_table& a, const tb_table& b) {
  if (a.column_count != b.column_count || a.row_count != b.row_count) return false;
  for (int32_t j = 0; j < a.column_count; ++j) {
    const NativeColumn& x = a.columns[j];
    const NativeColumn& y = b.columns[j];
    if (x.type != y.type || x.length != y.length || x.data_len != y.data_len) return false;
    const size_t n = static_cast<size_t>(x.length) + (x.type == TB_COLUMN_STRING ? 1 : 0);
    if (std::memcmp(x.values, y.values, n * Width(x.type)) != 0) return false;
    if ((x.validity == nullptr) != (y.validity == nullptr)) return false;
    if (x.validity != nullptr &&
        std::memcmp(x.validity, y.validity, static_cast<size_t>((x.length + 7) / 8)) != 0) {
      return false;
    }
    if (x.data_len > 0 && std::memcmp(x.data, y.data, static_cast<size_t>(x.data_len)) != 0) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const int32_t spec_count = 1 + data[0] % 4;
  const int32_t header_row = data[1] % 2;
  const int64_t chunk = 8 + data[2];
  if (size < static_cast<size_t>(3 + spec_count)) return 0;
  std::vector<NativeColumnSpec> specs(static_cast<size_t>(spec_count));
  for (int32_t i = 0; i < spec_count; ++i) {
    const uint8_t b = data[3 + i];
    specs[static_cast<size_t>(i)].Type = b % 7;
    specs[static_cast<size_t>(i)].Nullable = (b & 8) != 0;
    specs[static_cast<size_t>(i)].Index = (b >> 4) % 4;
  }
  const size_t skip = static_cast<size_t>(3 + spec_count);
  // One byte more than the text, so that an empty text still has an address.
  std::string csv(size - skip + 1, '\n');
  std::memcpy(csv.data(), data + skip, size - skip);
  csv.resize(size - skip == 0 ? 1 : size - skip);

  const int fd = memfd_create("typed_parse_fuzz", 0);
  if (fd < 0) return 0;
  if (write(fd, csv.data(), csv.size()) != static_cast<ssize_t>(csv.size())) {
    close(fd);
    return 0;
  }
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  uint64_t wb = 0;
  const int32_t opened =
      tb_open_file(path.data(), static_cast<int32_t>(path.size()), TB_FORMAT_CSV, nullptr, &wb);
  close(fd);
  if (opened != TB_OK) return 0;
  std::shared_ptr<NativeHandle> handle = HandleRegistry::TryGet<NativeHandle>(wb);
  const auto parse = [&](int32_t degree, tb_table& out, std::string& message) {
    TypedParseTuning tuning;
    tuning.min_parallel_bytes = 1;
    tuning.csv_chunk_size = chunk;
    const int32_t status = ExportFrame("fuzz", [&] {
      return TypedApi::ParseTyped(handle.get(), 0, specs, header_row, degree, out, tuning);
    });
    message = std::string(LastError::View());
    return status;
  };
  // The reference: every row on this thread through a typed reader.
  tb_table sequential{};
  std::string m0;
  int32_t s0 = ExportFrame("fuzz", [&] {
    std::shared_ptr<TypedParseSession> session;
    int32_t status = TypedParseSession::Create(handle.get(), 0, specs, header_row, 0, session);
    if (status != TB_OK) return status;
    status = session->Next(sequential);
    session->Dispose();
    if (status == TB_END) {
      sequential = TypedApi::BuildEmptyTable(specs);
      status = TB_OK;
    }
    return status;
  });
  m0 = std::string(LastError::View());
  for (int32_t degree : {1, 3}) {
    tb_table ranged{};
    std::string message;
    const int32_t status = parse(degree, ranged, message);
    if (status != s0 || message != m0) abort();
    if (status == TB_OK && !SameTable(sequential, ranged)) abort();
    tb_free_table(&ranged);
  }
  tb_free_table(&sequential);
  handle.reset();
  tb_close(wb);
  return 0;
}
