/*
 * Reads one sheet into typed columns a batch at a time, and supplies the spec validation and
 * header matching this needs. Create checks the arguments, opens a row cursor, maps each spec to a
 * column and leaves the cursor just before the data. Next appends rows through that map to a fresh
 * partition and builds a table from it; the cursor keeps its place between calls, so batches
 * follow in row order. A failure or a close releases the cursor and ends the session for good.
 */
#include "native/typed/typed_reader.h"

#include <algorithm>
#include <utility>

#include "core/io/errors.h"
#include "core/io/utf8_text.h"
#include "core/parallel/claimed_task.h"
#include "core/reader/schema_inference.h"
#include "native/export_frame.h"
#include "native/last_error.h"

namespace tabulo::native {

namespace {

// The length of the white-space character starting at p (ASCII controls
// 9-13, space and the Unicode spaces), or 0.
size_t WhiteAt(std::string_view s, size_t p) noexcept {
  // Bytes are compared unsigned: where char is signed, 0xC2 would read as a negative number and
  // match none of the tests below.
  const auto b = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
  // The caller guarantees p < s.size(). Each longer pattern tests left first, so a sequence cut
  // off at the end of the text is not read past it.
  const size_t left = s.size() - p;
  const uint8_t c = b(p);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  // U+0085 and U+00A0.
  if (c == 0xC2 && left >= 2 && (b(p + 1) == 0x85 || b(p + 1) == 0xA0)) return 2;
  if (c == 0xE1 && left >= 3 && b(p + 1) == 0x9A && b(p + 2) == 0x80) return 3;
  if (c == 0xE2 && left >= 3) {
    const uint8_t c1 = b(p + 1), c2 = b(p + 2);
    // U+2000 to U+200A, then U+2028, U+2029 and U+202F.
    if (c1 == 0x80 && (c2 <= 0x8A || c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF)) return 3;
    if (c1 == 0x81 && c2 == 0x9F) return 3;
  }
  if (c == 0xE3 && left >= 3 && b(p + 1) == 0x80 && b(p + 2) == 0x80) return 3;
  return 0;
}

// The form in which header cells and spec names are compared: " Total " and "TOTAL" give the same
// text.
std::string FoldedTrim(std::string_view text) {
  return Utf8Text::CaseFold(TypedApi::TrimWhiteSpace(text));
}

// Releases the cursor on every early return or exception of Create, unless keep is set. It holds a
// reference to the owner's pointer, so the owner sees it reset and does not dispose the cursor
// twice.
struct DisposeOnExit {
  std::unique_ptr<IExcelRowEnumerator>& rows;
  bool keep = false;
  ~DisposeOnExit() {
    if (!keep && rows) {
      rows->Dispose();
      rows.reset();
    }
  }
};

}  // namespace

namespace TypedApi {

std::string_view TrimWhiteSpace(std::string_view text) noexcept {
  size_t begin = 0, end = text.size();
  for (size_t w; begin < end && (w = WhiteAt(text, begin)) != 0;) begin += w;
  // A character's start is unknown from its end, so widths 1 to 3 are tried and one counts only if
  // the character starting there is exactly that wide. For "a" followed by C2 A0, width 1 sees A0
  // and fails, width 2 sees the pair and end drops from 3 to 1. Bounding width by end - begin
  // keeps end - width from passing begin.
  while (begin < end) {
    size_t cut = end;
    for (size_t width = 1; width <= 3 && width <= end - begin; ++width) {
      if (WhiteAt(text.substr(0, end), end - width) == width) {
        cut = end - width;
        break;
      }
    }
    if (cut == end) break;
    end = cut;
  }
  return text.substr(begin, end - begin);
}

bool CheckSpecs(const tb_column_spec* specs, int32_t count) {
  std::string message;
  if (Exports::CheckSpecArray(specs, count, kMaxSpecs, message)) return true;
  LastError::Set(message);
  return false;
}

bool ConvertSpecs(const tb_column_spec* specs, int32_t count, std::vector<NativeColumnSpec>& out) {
  std::string message;
  if (Exports::ConvertColumnSpecs(specs, count, out, message)) return true;
  LastError::Set(message);
  return false;
}

int32_t NullOut(const char* name) noexcept {
  try {
    // Building the text can throw, which noexcept would turn into termination; the fallback needs
    // no concatenation.
    return InvalidArgument(std::string(name) + " must not be NULL.");
  } catch (...) {
    return InvalidArgument("an output pointer must not be NULL.");
  }
}

bool ValidateReadSpecs(const std::vector<NativeColumnSpec>& specs, int32_t header_row,
                       std::string& message) {
  if (header_row < 0) {
    message = "header_row must be 0 (no header) or a positive row number; got " +
              DecimalText(header_row) + ".";
    return false;
  }
  for (const NativeColumnSpec& spec : specs) {
    if (!spec.Names.empty() && header_row == 0) {
      message = "column \"" + spec.Names[0] +
                "\" is name-based, but header_row is 0 (no header row to match it against).";
      return false;
    }
    // Only a nameless spec needs a usable index. For a named one the index is just a preference
    // among matching cells, so a negative value passes.
    if (spec.Names.empty() && spec.Index < 0) {
      message = "a column spec with no name must have a non-negative index.";
      return false;
    }
    for (const std::string& name : spec.Names) {
      // After trimming, a blank name would equal any blank header cell and silently pick its
      // column.
      if (TrimWhiteSpace(name).empty()) {
        message = "a name-based column spec cannot have a blank name.";
        return false;
      }
    }
    if (spec.Type < 0 || spec.Type > 6) {
      message = "column spec has unknown type " + DecimalText(spec.Type) + ".";
      return false;
    }
  }
  return true;
}

bool MatchHeaders(IExcelRowEnumerator& rows, const std::vector<NativeColumnSpec>& specs,
                  int32_t header_row, std::vector<int32_t>& columns, std::string& message) {
  columns.assign(specs.size(), 0);
  if (header_row == 0) {
    // No row is consumed here, so the first Advance of the caller yields the first data row.
    for (size_t i = 0; i < specs.size(); ++i) columns[i] = specs[i].Index;
    return true;
  }
  if (!SchemaInference::SkipToHeaderRow(rows, header_row, message)) return false;
  const Row& row = rows.Current();
  std::vector<std::pair<int32_t, std::string>> header;
  header.reserve(row.Cells.size());
  for (const CellDesc& cell : row.Cells) {
    header.emplace_back(cell.Column, FoldedTrim(*CellView(row, cell).GetString()));
  }
  // A name matches its leftmost cell, whatever order the row was stored in;
  // stable, so of two cells in one column the one stored first is met first.
  const auto by_column = [](const auto& a, const auto& b) { return a.first < b.first; };
  // The binary search below also depends on this order by column.
  if (!row.CellsInOrder) std::stable_sort(header.begin(), header.end(), by_column);
  for (size_t i = 0; i < specs.size(); ++i) {
    const NativeColumnSpec& spec = specs[i];
    if (spec.Names.empty()) {
      columns[i] = spec.Index;
      continue;
    }
    // The first name that matches anywhere decides. Of the cells carrying
    // it, the one at the column's own index stands, so that where a header
    // name repeats an inferred schema reads each column from its own cell;
    // else the leftmost.
    bool found = false;
    // The header cells at the spec's own index; empty if there are none, and then the leftmost
    // match stands.
    const auto own = std::equal_range(header.begin(), header.end(),
                                      std::pair<int32_t, std::string>(spec.Index, {}), by_column);
    for (size_t k = 0; !found && k < spec.Names.size(); ++k) {
      const std::string wanted = FoldedTrim(spec.Names[k]);
      for (const auto& [column, text] : header) {
        if (text == wanted) {
          columns[i] = column;
          found = true;
          break;
        }
      }
      // With headers Name, Amount, Amount in columns 0, 1 and 2 and a spec "amount" at index 2,
      // the scan stops at column 1; the cell at column 2 carries the same name, so the spec gets
      // 2.
      if (found && columns[i] != spec.Index &&
          std::any_of(own.first, own.second, [&](const auto& cell) { return cell.second == wanted; })) {
        columns[i] = spec.Index;
      }
    }
    if (!found) {
      message = "no column header matches any of ";
      for (size_t k = 0; k < spec.Names.size(); ++k) {
        if (k > 0) message += ", ";
        message += "\"" + spec.Names[k] + "\"";
      }
      message += ".";
      return false;
    }
  }
  return true;
}

}  // namespace TypedApi

int32_t TypedParseSession::Create(const NativeHandle* handle, int32_t sheet,
                                  std::vector<NativeColumnSpec> specs, int32_t header_row,
                                  int64_t max_rows, std::shared_ptr<TypedParseSession>& out) {
  // Cleared first and set only at the very end, so a failure or exception leaves the caller
  // without a session.
  out.reset();
  if (handle == nullptr) return TB_UNKNOWN_HANDLE;
  if (max_rows < 0) {
    return InvalidArgument("max_rows must be 0 (unbounded) or positive; got " +
                           DecimalText(max_rows) + ".");
  }
  std::string message;
  if (!TypedApi::ValidateReadSpecs(specs, header_row, message)) return InvalidArgument(message);
  LastError::Clear();
  const IExcelSheet* s = nullptr;
  if (int32_t status = GetSheet(*handle, sheet, s); status != TB_OK) return status;
  auto session = std::make_shared<TypedParseSession>();
  session->rows_ = s->OpenRowEnumerator();
  DisposeOnExit guard{session->rows_};
  if (!TypedApi::MatchHeaders(*session->rows_, specs, header_row, session->columns_, message)) {
    return InvalidArgument(message);
  }
  session->date1904_ = handle->workbook->IsDate1904();
  session->workbook_ = handle->workbook;
  // Moved only now, because header matching above still reads the specs.
  session->specs_ = std::move(specs);
  session->max_rows_ = max_rows;
  guard.keep = true;
  out = std::move(session);
  return TB_OK;
}

// Makes the failure sticky: the message is kept so that later calls of Next repeat it, and the
// cursor is released at once since no more rows will be read.
void TypedParseSession::Fail(std::string message) noexcept {
  failed_ = true;
  failure_ = std::move(message);
  if (rows_) {
    rows_->Dispose();
    rows_.reset();
  }
  LastError::Set(failure_);
}

int32_t TypedParseSession::Next(tb_table& out) {
  out = tb_table{};
  if (closed_) {
    LastError::Set("this typed reader has been closed.");
    return TB_UNKNOWN_HANDLE;
  }
  if (failed_) {
    LastError::Set(failure_);
    return TB_ERROR;
  }
  // Fail and Dispose reset the cursor, but the checks above have caught both, so this meets just a
  // session that Create did not set up.
  if (!rows_) return TB_END;
  LastError::Clear();
  try {
    PartitionTable partition(specs_);
    std::vector<ColumnBuilder>& builders = partition.Current();
    int64_t read = 0;
    // The limit and the close flag are tested before Advance, so no row is taken from the cursor
    // and then lost. Five rows with max_rows 2 come as batches of 2, 2 and 1, then TB_END.
    while ((max_rows_ == 0 || read < max_rows_) && !close_after_call_ && rows_->Advance()) {
      const int32_t failed = TypedApi::AppendRow(builders, rows_->Current(), columns_, date1904_);
      // Rows already appended to this batch are dropped with the partition; the caller gets no
      // partial table.
      if (failed >= 0) {
        Fail(TypedApi::ConversionErrorMessage(specs_, failed));
        return TB_ERROR;
      }
      ++read;
    }
    // An empty batch means the end, not a table without rows. A close before the first row also
    // lands here, which tb_typed_reader_next detects by the close flag.
    if (read == 0) return TB_END;
    out = TypedApi::BuildTable(partition.Arrays(), 1);
    return TB_OK;
  } catch (...) {
    out = tb_table{};
    (void)detail::MapCurrentFailure("tb_typed_reader_next", FailureMapping::kPlain);
    // The mapping left its text in LastError; it is copied because Fail stores it and then sets
    // LastError again.
    Fail(std::string(LastError::View()));
    return TB_ERROR;
  }
}

void TypedParseSession::Dispose() noexcept {
  // Makes repeated calls harmless: the destructor runs this again after an explicit close.
  if (closed_) return;
  closed_ = true;
  if (rows_) {
    // As a row cursor's close: a background decompression left running
    // still reads the workbook, which stays until that round has ended.
    const LeftoverScope leftovers;
    rows_->Dispose();
    rows_.reset();
    if (LeftoverScope::Detached()) LeftoverScope::Keep(workbook_);
  }
}

}  // namespace tabulo::native
