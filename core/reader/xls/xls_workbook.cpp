#include "core/reader/xls/xls_workbook.h"

#include <unordered_map>

#include "core/io/biff_values.h"
#include "core/io/endian.h"
#include "core/io/errors.h"
#include "core/io/value_text.h"
#include "core/reader/xls/xls_rows.h"
#include "core/zip/entry_streams.h"

namespace tabulo {

namespace {

constexpr std::string_view kOwner = "XlsWorkbook";

enum GlobalsRecord : int32_t {
  kEof = 0x000A,
  kDate1904 = 0x0022,
  kFilePass = 0x002F,
  kBoundSheet8 = 0x0085,
  kXf = 0x00E0,
  kSst = 0x00FC,
  kFormat = 0x041E,
  kBof = 0x0809,
};

// The dt of a BOF that opens a worksheet (or dialog sheet) substream.
constexpr uint16_t kWorksheetBof = 0x0010;

// `count` characters of 1 or 2 bytes at `bytes` (which hold them) as UTF-8.
std::string DecodeChars(std::span<const uint8_t> bytes, size_t count, bool high_byte) {
  if (!high_byte) return XlsWorkbook::DecodeByteString(bytes.first(count));
  std::string out(Utf16Text::MaxUtf8Bytes(count), '\0');
  out.resize(Utf16Text::AppendUtf8(bytes.data(), count, reinterpret_cast<uint8_t*>(out.data())));
  return out;
}

// A listed sheet, or false for a chart or macro sheet or a damaged record.
bool ReadBoundSheet(std::span<const uint8_t> body, XlsSheetEntry& entry) {
  if (body.size() < 8 || body[5] != 0) return false;
  const size_t cch = body[6];
  const bool high_byte = (body[7] & 1) != 0;
  if (cch * (high_byte ? 2 : 1) > body.size() - 8) return false;
  entry.Name = DecodeChars(body.subspan(8), cch, high_byte);
  entry.SubstreamOffset = static_cast<int32_t>(LoadLe32(body, 0));
  switch (body[4] & 3) {
    case 1: entry.Visibility = ExcelSheetVisibility::kHidden; break;
    case 2: entry.Visibility = ExcelSheetVisibility::kVeryHidden; break;
    default: entry.Visibility = ExcelSheetVisibility::kVisible; break;
  }
  return true;
}

// A sheet's offset must land on its own worksheet BOF: from any other byte
// the records read misframed, or the sheet's BOF is taken for a nested
// substream and skipped with everything after it, and either reads as a
// sound sheet. Tested when the rows are opened, so that one bad offset
// leaves the workbook's other sheets readable and the open reads nothing
// more. A worksheet BOF of another BIFF version passes here and fails at
// the first row with the message of every unsupported substream.
void CheckSheetStart(const WorkbookStream& stream, const XlsSheetEntry& entry) {
  BiffCursor cursor(stream);
  struct Closer {
    BiffCursor& c;
    ~Closer() { c.Dispose(); }
  } closer{cursor};
  cursor.SetPosition(entry.SubstreamOffset);
  int32_t type = 0;
  std::span<const uint8_t> body;
  if (cursor.TryReadRecord(type, body) && type == kBof &&
      (body.size() < 4 || LoadLe16(body, 2) == kWorksheetBof)) {
    return;
  }
  throw InvalidDataError("The sheet '" + entry.Name +
                         "' does not start with a worksheet BOF record at its BoundSheet8 offset " +
                         DecimalText(entry.SubstreamOffset) + ".");
}

}  // namespace

XlsWorkbook::XlsWorkbook(std::unique_ptr<WorkbookStream>&& stream, const TabuloOptions& options)
    : WorkbookBase(kOwner, options), stream_(std::move(stream)) {}

std::shared_ptr<XlsWorkbook> XlsWorkbook::Open(std::unique_ptr<WorkbookStream> stream,
                                               const TabuloOptions& options) {
  if (stream == nullptr) throw ArgumentNullError("stream");
  // Valid on both failure paths: a failed constructor leaves the stream in
  // `stream`, and a failed load happens while the workbook still holds it.
  WorkbookStream* raw = stream.get();
  return OpenWith<XlsWorkbook>([&] { return new XlsWorkbook(std::move(stream), options); },
                               [raw] { raw->Dispose(); });
}

XlsWorkbook::~XlsWorkbook() { CloseForDestruction(); }

void XlsWorkbook::Load() {
  BiffCursor cursor(*stream_);
  struct Closer {
    BiffCursor& c;
    ~Closer() { c.Dispose(); }
  } closer{cursor};
  Globals globals = ParseGlobals(cursor, options_);
  if (globals.entries.empty()) throw InvalidDataError("The workbook contains no sheets.");
  entries_ = std::move(globals.entries);
  date_flags_ = std::move(globals.date_flags);
  date1904_ = globals.date1904;
  shared_ = std::move(globals.shared);
  cache_ = SharedStringCache::Create(static_cast<int32_t>(shared_.offsets.size()) - 1);
  MakeSheets();
}

XlsWorkbook::Globals XlsWorkbook::ParseGlobals(BiffCursor& cursor, const TabuloOptions& options) {
  Globals g;
  std::unordered_map<uint16_t, bool> formats(16);
  bool in_globals = false;
  int32_t type = 0;
  std::span<const uint8_t> body;
  while (cursor.TryReadRecord(type, body)) {
    switch (type) {
      case kBof:
        if (body.size() < 4 || LoadLe16(body, 0) != 0x0600) {
          throw UnsupportedError("Only BIFF8 .xls workbooks are supported.");
        }
        in_globals = LoadLe16(body, 2) == 0x0005;
        break;
      case kEof:
        if (in_globals) return g;
        break;
      case kDate1904:
        g.date1904 = body.size() >= 2 && LoadLe16(body, 0) != 0;
        break;
      case kFilePass:
        throw UnsupportedError(
            "This .xls workbook is encrypted, which is not supported. Encrypted .xlsx and .xlsb "
            "workbooks are supported via TabuloOptions.Password; the legacy .xls encryption "
            "schemes are not. Re-save the file as .xlsx to read it.");
      case kBoundSheet8: {
        XlsSheetEntry entry;
        if (!ReadBoundSheet(body, entry)) break;
        if (entry.SubstreamOffset < 0 || entry.SubstreamOffset > cursor.Length()) {
          throw InvalidDataError("The OLE BoundSheet8 offset is out of range.");
        }
        g.entries.push_back(std::move(entry));
        break;
      }
      case kXf: {
        // A short XF still takes its index, so later cells keep their own
        // format's flag.
        bool flag = false;
        if (body.size() >= 4) {
          const uint16_t ifmt = LoadLe16(body, 2);
          auto it = formats.find(ifmt);
          flag = it != formats.end() ? it->second : DateFormats::IsBuiltInDateFormat(ifmt);
        }
        g.date_flags.push_back(flag ? 1 : 0);
        break;
      }
      case kFormat: {
        if (body.size() < 5) break;
        const size_t cch = LoadLe16(body, 2);
        const bool high_byte = (body[4] & 1) != 0;
        if (cch * (high_byte ? 2 : 1) > body.size() - 5) break;
        const std::string code = DecodeChars(body.subspan(5), cch, high_byte);
        formats[LoadLe16(body, 0)] = DateFormats::IsDateFormatString(std::string_view(code));
        break;
      }
      case kSst: {
        g.shared = ReadSst(cursor, body, options);
        break;
      }
      default:
        break;
    }
  }
  return g;
}

void XlsWorkbook::CloseAction() noexcept {
  if (stream_ != nullptr) stream_->Dispose();
  shared_ = {};
}

std::unique_ptr<XlsRowEnumerator> XlsWorkbook::OpenRows(int32_t index) const {
  ReaderLifetime::Reference reference = TakeLifetimeReference();
  PackageParts::CheckSheetIndex(index, SheetCount());
  const XlsSheetEntry& entry = entries_[static_cast<size_t>(index)];
  CheckSheetStart(*stream_, entry);
  return std::make_unique<XlsRowEnumerator>(shared_from_this(), entry.SubstreamOffset,
                                            std::move(reference));
}

}  // namespace tabulo
