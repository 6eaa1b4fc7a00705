/*
 * Owns the sheets and the shared strings and assembles the Workbook stream when the workbook ends.
 * AddSheet hands out one sheet at a time, and sheets enter started_ when they start. End lays out
 * each started sheet, writes the globals with empty sheet offsets, adds up the sizes to place the
 * sheets, fills the offsets in, and only then sends globals and sheets to the compound file
 * writer. Close calls End if needed and settles the output stream; destruction without Close
 * writes no workbook.
 */
#include "core/writer/xls/xls_workbook_writer.h"

#include <algorithm>

#include "core/cfb/cfb_writer.h"
#include "core/io/errors.h"
#include "core/io/string_cache.h"
#include "core/io/utf8_text.h"
#include "core/writer/xls/biff8_records.h"
#include "core/writer/xls/xls_sheet_layout.h"

namespace tabulo {

std::string XlsWriterOptions::ToString() const {
  return std::string("XlsWriterOptions { Date1904 = ") + (Date1904 ? "True" : "False") + " }";
}

std::vector<int32_t> XlsGlobalsWriter::Write(BiffBuffer& out, std::span<const std::string> names,
                                             std::span<const ExcelSheetVisibility> visibilities,
                                             int32_t active_sheet, bool date1904, const StyleTable& styles,
                                             const XlsSharedStrings& shared) {
  Biff8Records::WriteBof(out, Biff8Records::kGlobalsSubstream);
  Biff8Records::WriteU16Record(out, 0x00E1, 1200);  // InterfaceHdr
  Biff8Records::WriteMms(out);
  Biff8Records::WriteEmptyRecord(out, 0x00E2);  // InterfaceEnd
  Biff8Records::WriteWriteAccess(out);
  Biff8Records::WriteU16Record(out, 0x0042, 1200);  // CodePage
  Biff8Records::WriteU16Record(out, 0x0161, 0);     // DSF
  Biff8Records::WriteTabIds(out, static_cast<int32_t>(names.size()));
  Biff8Records::WriteU16Record(out, 0x009C, 17);  // BuiltInFnGroupCount
  for (uint16_t type : {0x0019, 0x0012, 0x0013, 0x01AF, 0x01BC}) Biff8Records::WriteU16Record(out, type, 0);
  Biff8Records::WriteWindow1(out, active_sheet);
  Biff8Records::WriteU16Record(out, 0x0040, 0);  // Backup
  Biff8Records::WriteU16Record(out, 0x008D, 0);  // HideObj
  Biff8Records::WriteDate1904(out, date1904);
  Biff8Records::WriteU16Record(out, 0x000E, 1);  // CalcPrecision
  Biff8Records::WriteU16Record(out, 0x01B7, 0);  // RefreshAll
  Biff8Records::WriteU16Record(out, 0x00DA, 0);  // BookBool
  for (int i = 0; i < 4; ++i) Biff8Records::WriteFont(out);

  const auto format_ids = styles.BuildNumberFormatIds();
  std::vector<std::pair<int32_t, std::string_view>> formats;
  formats.reserve(format_ids.size());
  for (const auto& [code, id] : format_ids) formats.emplace_back(id, code);
  // The pairs are put in order of id, so the Format records do not depend on the order of the map.
  std::sort(formats.begin(), formats.end());
  for (const auto& [id, code] : formats) Biff8Records::WriteFormat(out, id, Utf8Text::ToUtf16(code));

  // These 16 come before the cell XFs, so the style at list position s gets XF 16 + s, the index
  // the sheet writer stores in cells.
  for (int i = 0; i < 16; ++i) Biff8Records::WriteStyleXf(out, 0);
  const auto& list = styles.Styles();
  for (size_t s = 0; s < list.size(); ++s) {
    int32_t format = 0;
    if (s == static_cast<size_t>(StyleTable::kDateStyleId)) {
      format = StyleTable::kDateFormatId;
    } else if (s >= 2 && list[s].NumberFormat.has_value()) {
      format = format_ids.at(*list[s].NumberFormat);
    }
    Biff8Records::WriteCellXf(out, format);
  }
  Biff8Records::WriteStyle(out);

  std::vector<int32_t> positions;
  positions.reserve(names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    // Keeps where each sheet's offset field lies, in the order of names; End fills the fields once
    // the size of the globals is known.
    positions.push_back(
        Biff8Records::WriteBoundSheet(out, static_cast<int32_t>(visibilities[i]), Utf8Text::ToUtf16(names[i])));
  }
  shared.Write(out);
  Biff8Records::WriteEof(out);
  return positions;
}

XlsWorkbookWriter::XlsWorkbookWriter(StreamPtr output, bool leave_open, XlsWriterOptions options)
    : output_(std::move(output)),
      leave_open_(leave_open),
      options_(options),
      max_stream_size_(OleCompoundWriter::kMaxSingleStreamSize) {}

// Without a Close the workbook is abandoned: buffers are freed, nothing is written, and the output
// is disposed unless the caller keeps it open.
XlsWorkbookWriter::~XlsWorkbookWriter() {
  ReleaseSheetBuffers();
  if (disposed_) return;
  disposed_ = true;
  if (!leave_open_) FailureCleanup::Dispose(output_.get());
}

void XlsWorkbookWriter::CheckSheetLimit() const {
  // Counts started sheets plus the one about to come, continuations included, since they take
  // places in started_ too.
  const int64_t count = static_cast<int64_t>(started_.size()) + 1;
  if (count > kMaxSheets) throw ExcelLimitExceededException("Sheets", kMaxSheets, count);
}

XlsSheetWriter& XlsWorkbookWriter::NewSheet(std::string name, std::string base_name, bool continuation) {
  ReserveOneMore(owned_);
  // Sheets are held by pointer so that their addresses survive growth of owned_; active_,
  // started_, the continuation links and the references given to callers all depend on that.
  owned_.push_back(std::make_unique<XlsSheetWriter>(*this, std::move(name), std::move(base_name),
                                                    ExcelSheetVisibility::kVisible, continuation));
  return *owned_.back();
}

XlsSheetWriter& XlsWorkbookWriter::AddSheet(std::string_view name) {
  if (ended_) throw ObjectDisposedError("XlsWorkbookWriter");
  // Ill-formed UTF-8 reads as U+FFFD, once, before any rule looks at it.
  const std::string clean = ValidUtf8Prefix(Utf8Text::Bytes(name)) == name.size()
                                ? std::string(name)
                                : DecodeUtf8(Utf8Text::Bytes(name));
  WriterGuards::ValidateSheetName(clean);
  // One active sheet at a time keeps started_ in the order of the AddSheet calls. The name is
  // registered after the checks, so a refused call does not use it up.
  if (active_ != nullptr) {
    throw InvalidOperationError("The previous XlsSheetWriter must be ended before adding a new sheet.");
  }
  CheckSheetLimit();
  ReserveOneMore(owned_);
  WriterGuards::RegisterSheetName(names_, clean);
  active_ = &NewSheet(clean, clean, false);
  return *active_;
}

// Runs at the end of End and again in the destructor, so it has to tolerate repeated calls.
void XlsWorkbookWriter::ReleaseSheetBuffers() noexcept {
  for (auto& s : owned_) s->ReleaseBuffers();
  shared_.Dispose();
}

void XlsWorkbookWriter::End() {
  if (ended_) throw ObjectDisposedError("XlsWorkbookWriter");
  // Set before any work, so a failed End cannot be tried again.
  ended_ = true;
  BiffBuffer globals;
  std::vector<XlsSheetLayout> layouts;
  // The layouts read the sheets' cell buffers directly, so these may be released only after the
  // last WriteTo, or on failure.
  auto release = [&]() noexcept {
    globals.Dispose();
    for (auto& l : layouts) l.Dispose();
    ReleaseSheetBuffers();
  };
  try {
    // Ending the active sheet also starts it if it has no rows, so this must come before the test
    // for an empty workbook.
    if (active_ != nullptr && !active_->Ended()) active_->End();
    if (started_.empty()) throw InvalidOperationError("A workbook must contain at least one sheet.");
    std::vector<std::string> names;
    std::vector<ExcelSheetVisibility> visibilities;
    int32_t active_index = -1;
    for (size_t i = 0; i < started_.size(); ++i) {
      names.push_back(started_[i]->Name());
      visibilities.push_back(started_[i]->Visibility());
      // The first visible sheet becomes the selected one; if all are hidden, sheet 0 is used.
      if (active_index < 0 && started_[i]->Visibility() == ExcelSheetVisibility::kVisible) {
        active_index = static_cast<int32_t>(i);
      }
    }
    if (active_index < 0) active_index = 0;
    layouts.reserve(started_.size());
    for (size_t i = 0; i < started_.size(); ++i) {
      layouts.emplace_back(started_[i]->Content(), static_cast<int32_t>(i) == active_index);
    }
    // The shared strings' estimate can pass what one array holds; the
    // buffer then starts smaller and grows by its own checked rule.
    const int64_t capacity = shared_.EstimateSize() + 4096;
    globals = BiffBuffer(static_cast<int32_t>(std::min<int64_t>(capacity, int64_t{1} << 30)));
    const std::vector<int32_t> positions = XlsGlobalsWriter::Write(globals, names, visibilities, active_index,
                                                                   options_.Date1904, styles_, shared_);
    // Every offset in 64 bits; the stream must fit the container's
    // single-stream size before any field is narrowed or byte written.
    std::vector<int64_t> bases;
    bases.reserve(layouts.size());
    int64_t offset = globals.Length();
    for (const auto& l : layouts) {
      // With 5,000 bytes of globals and sheets of 3,000 and 7,000, the bases are 5,000 and 8,000
      // and the total is 15,000.
      bases.push_back(offset);
      offset += l.TotalSize();
    }
    // The narrowing of the bases below depends on this limit.
    if (offset > max_stream_size_) throw ArithmeticOverflowError();
    for (size_t i = 0; i < layouts.size(); ++i) {
      biff8::Put32(globals.Data() + positions[i], static_cast<uint32_t>(bases[i]));
      layouts[i].Relocate(bases[i]);
    }
    OleCompoundWriter::Write(*output_, offset, [&](Stream& out) {
      // The same order as in the sum above; any other would make the stored offsets point at the
      // wrong place.
      out.Write(globals.WrittenSpan());
      for (const auto& l : layouts) l.WriteTo(out);
    });
  } catch (...) {
    failed_ = true;
    release();
    throw;
  }
  release();
}

void XlsWorkbookWriter::CloseOutput() {
  if (leave_open_) return;
  // After a failure the output is disposed through FailureCleanup, as in the destructor.
  if (failed_) {
    FailureCleanup::Dispose(output_.get());
  } else {
    output_->Dispose();
  }
}

void XlsWorkbookWriter::Close() {
  if (disposed_) return;
  // Set first, so that a second Close returns at once and the destructor does not dispose the
  // output again, even if End throws.
  disposed_ = true;
  try {
    if (!ended_) {
      if (!started_.empty() || active_ != nullptr) {
        End();
      } else {
        // Without any sheet End would throw, so closing an unused workbook just marks it ended and
        // writes nothing.
        ended_ = true;
      }
    }
  } catch (...) {
    failed_ = true;
    CloseOutput();
    throw;
  }
  CloseOutput();
}

}  // namespace tabulo
