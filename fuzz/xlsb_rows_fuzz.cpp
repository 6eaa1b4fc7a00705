// XLSB worksheet rows over any bytes: memory mode and a stream read one
// byte at a time must give the same rows and the same failure; only the
// truncation failure and named limits may occur. The row views written as
// the records are read (the C interface's road) must equal the views of the
// rows' records, failure included.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/io/errors.h"
#include "core/reader/xlsb/xlsb_rows.h"
#include "native/row_formats.h"

namespace {

class OneByte final : public tabulo::Stream {
 public:
  OneByte(const uint8_t* d, size_t n) : d_(d), n_(n) {}
  bool CanRead() const override { return true; }
  bool CanSeek() const override { return false; }
  size_t Read(std::span<uint8_t> dest) override {
    if (pos_ >= n_ || dest.empty()) return 0;
    dest[0] = d_[pos_++];
    return 1;
  }

 private:
  const uint8_t* d_;
  size_t n_;
  size_t pos_ = 0;
};

std::string Dump(tabulo::XlsbRowEnumerator& e, std::string& failure) {
  std::string out;
  try {
    int rows = 0;
    while (e.Advance() && rows++ < 100000) {
      const tabulo::Row& row = e.Current();
      out += '|';
      for (const auto& c : row.Cells) {
        auto span = c.TextSource == 0 ? row.Text0 : row.Text1;
        if (c.TextSource > 1 || c.TextOffset < 0 || c.TextLength < 0 ||
            static_cast<size_t>(c.TextOffset) + static_cast<size_t>(c.TextLength) > span.size()) {
          abort();
        }
        out += std::to_string(c.Column) + ':' + std::to_string(c.Kind) + ':' + std::to_string(c.Style) + ':';
        if (c.HasNumber) out += std::to_string(c.Number);
        out.append(reinterpret_cast<const char*>(span.data()) + c.TextOffset, static_cast<size_t>(c.TextLength));
        out += ';';
      }
    }
  } catch (const tabulo::ExcelLimitExceededException& ex) {
    failure = ex.what();
  } catch (const tabulo::InvalidDataError& ex) {
    failure = ex.what();
  }
  return out;
}

void AppendViews(const tabulo::native::RowViewBuffer& views, int32_t count, std::string& out) {
  out += '|';
  for (int32_t i = 0; i < count; ++i) {
    const tb_cell_view& c = views.Cells()[i];
    if (c.text_len < 0 || c.text[c.text_len] != '\0') abort();
    out += std::to_string(c.column) + ':' + std::to_string(c.kind) + ':';
    out.append(c.text, static_cast<size_t>(c.text_len));
    out += ';';
  }
}

std::string Views(const tabulo::XlsbSheetData& sheet, std::span<const uint8_t> bytes, bool sink,
                  std::string& failure) {
  tabulo::XlsbRowEnumerator e(sheet, bytes, 0, false);
  tabulo::native::RowViewBuffer views;
  std::string out;
  try {
    for (int rows = 0; rows < 100000; ++rows) {
      int32_t count;
      if (sink) {
        tabulo::native::RowViewSink s(views, e.Current());
        if (!e.AdvanceInto(s)) break;
        count = s.Count();
      } else {
        if (!e.Advance()) break;
        count = views.FillFromRow(e.Current());
      }
      AppendViews(views, count, out);
    }
  } catch (const tabulo::ExcelLimitExceededException& ex) {
    failure = ex.what();
  } catch (const tabulo::InvalidDataError& ex) {
    failure = ex.what();
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const char strings[] = "zeroonetwo";
  static const int32_t offsets[] = {0, 4, 7, 10};
  static const uint8_t flags[] = {0, 1, 0, 1};
  tabulo::XlsbSheetData sheet;
  sheet.shared_bytes = {reinterpret_cast<const uint8_t*>(strings), 10};
  sheet.shared_offsets = offsets;
  sheet.date_flags = flags;
  std::string mem_failure, str_failure;
  // No cell-byte limit: a window that may not grow would fail where memory
  // mode holds the record whole.
  tabulo::XlsbRowEnumerator memory(sheet, std::span<const uint8_t>(data, size), 0, false);
  const std::string a = Dump(memory, mem_failure);
  tabulo::XlsbRowEnumerator stream(sheet, std::make_shared<OneByte>(data, size), 16, 0, false);
  const std::string b = Dump(stream, str_failure);
  if (a != b || mem_failure != str_failure) abort();
  std::string records_failure, sink_failure;
  const std::string v = Views(sheet, std::span<const uint8_t>(data, size), false, records_failure);
  const std::string w = Views(sheet, std::span<const uint8_t>(data, size), true, sink_failure);
  if (v != w || records_failure != sink_failure) abort();
  return 0;
}
