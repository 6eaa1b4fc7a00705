#include "core/reader/xlsb/xlsb_workbook.h"

#include <unordered_map>

#include "core/io/byte_source.h"
#include "core/io/double_text.h"
#include "core/io/endian.h"
#include "core/io/errors.h"
#include "core/io/value_text.h"
#include "core/reader/package_relationships.h"

namespace tabulo {

namespace {

constexpr std::string_view kOwner = "XlsbWorkbook";

std::string Utf8Of(const XlsbWideString& text) {
  std::string out;
  if (text.characters.empty()) return out;
  out.resize(Utf16Text::MaxUtf8Bytes(text.Units()));
  const size_t n = Utf16Text::AppendUtf8(text.characters.data(), text.Units(),
                                         reinterpret_cast<uint8_t*>(out.data()));
  out.resize(n);
  return out;
}

// Walks the complete records of a whole part; the first incomplete one ends
// the walk (a cut part keeps what came before).
template <typename F>
void ForEachRecord(std::span<const uint8_t> part, F&& f) {
  XlsbRecord record;
  size_t pos = 0;
  while (XlsbRecords::TryReadRecord(part, pos, record)) {
    if (!f(record)) return;
    pos = record.next;
  }
}

}  // namespace

std::vector<SheetEntry> XlsbWorkbook::ParseSheets(std::span<const uint8_t> workbook,
                                                  std::span<const uint8_t> relationships) {
  std::vector<SheetEntry> entries;
  if (workbook.empty()) return entries;
  const auto rels = PackageRelationships::Parse(relationships);
  ForEachRecord(workbook, [&](const XlsbRecord& record) {
    if (record.type != XlsbRecordType::kBundleSh) return true;
    const std::span<const uint8_t> body = record.body;
    if (body.size() < 12) return true;
    // The relationship id is binary here: no namespace or prefix is involved.
    XlsbWideString id;
    if (!XlsbRecords::ReadWideString(body, 8, id)) return true;
    XlsbWideString name;
    if (!XlsbRecords::ReadWideString(body, 8 + id.consumed, name)) return true;
    auto it = rels.find(Utf8Of(id));
    if (it == rels.end()) return true;
    SheetEntry entry;
    entry.Name = Utf8Of(name);
    entry.PartName = PackageRelationships::ResolveWorkbookTarget(it->second);
    const uint32_t state = LoadLeUnchecked<uint32_t>(body.data());
    entry.Visibility = state == 1   ? ExcelSheetVisibility::kHidden
                       : state == 2 ? ExcelSheetVisibility::kVeryHidden
                                    : ExcelSheetVisibility::kVisible;
    entries.push_back(std::move(entry));
    return true;
  });
  return entries;
}

bool XlsbWorkbook::ReadDate1904(std::span<const uint8_t> workbook) {
  bool date1904 = false;
  ForEachRecord(workbook, [&](const XlsbRecord& record) {
    if (record.type != XlsbRecordType::kWbProp || record.body.size() < 4) return true;
    date1904 = (record.body[0] & 1) != 0;
    return false;
  });
  return date1904;
}

std::vector<uint8_t> XlsbWorkbook::ParseStyles(std::span<const uint8_t> styles) {
  std::vector<uint8_t> flags;
  if (styles.empty()) return flags;
  std::unordered_map<uint16_t, bool> formats(16);
  bool inside = false;
  ForEachRecord(styles, [&](const XlsbRecord& record) {
    const std::span<const uint8_t> body = record.body;
    switch (record.type) {
      case XlsbRecordType::kFmt: {
        if (body.size() < 6) break;
        const uint16_t id = LoadLeUnchecked<uint16_t>(body.data());
        XlsbWideString code;
        if (!XlsbRecords::ReadWideString(body, 2, code)) break;
        std::u16string units(code.Units(), u'\0');
        for (size_t i = 0; i < units.size(); ++i) {
          units[i] = static_cast<char16_t>(LoadLeUnchecked<uint16_t>(code.characters.data() + 2 * i));
        }
        // A later format with the same id replaces the earlier one.
        formats[id] = DateFormats::IsDateFormatString(std::u16string_view(units));
        break;
      }
      case XlsbRecordType::kBeginCellXfs:
        inside = true;
        break;
      case XlsbRecordType::kEndCellXfs:
        inside = false;
        break;
      case XlsbRecordType::kXf: {
        if (!inside) break;
        // A short record still takes its index, so flags stay aligned with styles.
        bool flag = false;
        if (body.size() >= 4) {
          const uint16_t id = LoadLeUnchecked<uint16_t>(body.data() + 2);
          auto it = formats.find(id);
          flag = it != formats.end() ? it->second : DateFormats::IsBuiltInDateFormat(id);
        }
        flags.push_back(flag ? 1 : 0);
        break;
      }
      default:
        break;
    }
    return true;
  });
  return flags;
}

XlsbSharedStrings XlsbWorkbook::LoadShared(ZipIndex& package, const CounterPtr& budget,
                                           const TabuloOptions& options) {
  ZipEntryRef entry;
  if (!package.TryGetEntry("xl/sharedStrings.bin", entry)) return {};
  const int64_t size = entry.UncompressedSize;
  CheckDecompressedBytes(size, budget.get(), options);
  const int64_t part_limit = options.MaxSharedStringBytes() > 0 ? options.MaxSharedStringBytes() : 0;
  if (package.HasMemory()) {
    ZipEntryBytes bytes = package.ReadEntry(entry, budget.get(), "MaxSharedStringBytes", part_limit);
    return XlsbRecords::ParseSharedStrings(bytes.Bytes(), options);
  }
  const int64_t offset = package.ResolveDataOffset(entry);
  auto stream = package.OpenEntryStreamAt(entry, offset, budget, options, "MaxSharedStringBytes",
                                          part_limit);
  struct Closer {
    std::shared_ptr<LimitedReadStream>& s;
    ~Closer() { s->Dispose(); }
  } closer{stream};
  return XlsbRecords::ParseSharedStringsStream(*stream, size, options);
}

XlsbWorkbook::XlsbWorkbook(ZipIndexPtr package, const TabuloOptions& options)
    : PackageWorkbook(kOwner, std::move(package), options) {}

XlsbWorkbook::~XlsbWorkbook() { CloseForDestruction(); }

void XlsbWorkbook::Load() {
  // Whole parts go back to the pool as soon as they are parsed, on failure
  // too (ZipEntryBytes owns its array).
  {
    ZipEntryBytes workbook = package_->TryReadEntry("xl/workbook.bin", budget_.get());
    ZipEntryBytes rels = package_->TryReadEntry("xl/_rels/workbook.bin.rels", budget_.get());
    entries_ = ParseSheets(workbook.Bytes(), rels.Bytes());
    if (entries_.empty()) throw InvalidDataError("The workbook contains no sheets.");
    date1904_ = ReadDate1904(workbook.Bytes());
  }
  {
    ZipEntryBytes styles = package_->TryReadEntry("xl/styles.bin", budget_.get());
    date_flags_ = ParseStyles(styles.Bytes());
  }
  std::vector<TablePart> tables = TablePartLoader::Load(*package_, entries_, budget_.get(), &ParseTablePart);
  shared_ = LoadShared(*package_, budget_, options_);
  cache_ = SharedStringCache::Create(shared_.Count());
  MakeSheets();
  tables_ = TableBinder::BindTables(std::move(tables), SheetCount(), [this](int32_t index) -> const IExcelSheet& {
    return sheets_[static_cast<size_t>(index)];
  });
}

void XlsbWorkbook::CloseAction() noexcept {
  shared_.pooled.Return();
  shared_.owned = {};
  shared_.used = 0;
  shared_.offsets.assign(1, 0);
  if (package_ != nullptr) package_->Dispose();
}

std::unique_ptr<XlsbRowEnumerator> XlsbWorkbook::OpenRows(int32_t index) const {
  return OpenRowsWith(index, options_);
}

std::unique_ptr<XlsbRowEnumerator> XlsbWorkbook::OpenRowsNoPrefetch(int32_t index) const {
  return OpenRowsWith(index, OptionsWithoutPrefetch());
}

std::unique_ptr<XlsbRowEnumerator> XlsbWorkbook::OpenRowsWith(int32_t index,
                                                             const TabuloOptions& options) const {
  ReaderLifetime::Reference reference = TakeLifetimeReference();
  const ZipEntryRef entry = SheetEntryRef(index);
  const int64_t offset = package_->ResolveDataOffset(entry);
  auto stream = package_->OpenEntryStreamAt(entry, offset, budget_->Fork(), options, "", 0);
  return std::make_unique<XlsbRowEnumerator>(shared_from_this(), std::move(stream),
                                             entry.UncompressedSize, options.MaxCellBytes(),
                                             options.InternStrings(), std::move(reference));
}

StreamPtr XlsbWorkbook::OpenSheetStream(int32_t index) const {
  const ZipEntryRef entry = SheetEntryRef(index);
  const int64_t offset = package_->ResolveDataOffset(entry);
  return package_->OpenEntryStreamAt(entry, offset, budget_->Fork(), OptionsWithoutPrefetch(), "",
                                     0);
}

}  // namespace tabulo
