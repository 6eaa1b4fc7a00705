/*
 * Opens a workbook from a stream, a path or a block of memory, and writes an encrypted copy of a
 * package. The entry points replace null options by the defaults and hand over to OpenFromStream
 * or OpenMemory, which choose a reader by the given format or, for kUnknown, by the first bytes.
 * Encrypted containers are decrypted on the way, and ZIP packages meet in FromIndex, which picks
 * the XLSX or XLSB reader. Ownership of the stream moves along this path, so each step that can
 * fail depends on leave_open and on who holds the stream at that moment.
 */
#include "core/reader/excel.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

#include "core/cfb/cfb_container.h"
#include "core/crypto/package_encryptor.h"
#include "core/csv/csv_reader.h"
#include "core/csv/csv_sniffer.h"
#include "core/io/byte_source.h"
#include "core/io/errors.h"
#include "core/io/file_stream.h"
#include "core/reader/xls/xls_workbook.h"
#include "core/reader/xlsb/xlsb_workbook.h"
#include "core/reader/xlsx/xlsx_workbook.h"
#include "core/zip/zip_index.h"

namespace tabulo {

namespace {

constexpr uint8_t kCfbSignature[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
constexpr uint8_t kZipSignature[4] = {0x50, 0x4B, 0x03, 0x04};
constexpr std::string_view kUnrecognized =
    "Unrecognized file format; expected an XLSX/XLSB (ZIP) or XLS (OLE2) workbook.";

const TabuloOptions& OrDefault(const TabuloOptions* options) {
  return options != nullptr ? *options : TabuloOptions::Default();
}

// Rejects a format before a stream is read or a file is opened. The detection-only value is tested
// first so that it gets its own message instead of the general range error.
void CheckFormat(ExcelFileFormat format) {
  const int32_t value = static_cast<int32_t>(format);
  if (format == ExcelFileFormat::kEncryptedOoxml) {
    throw ArgumentOutOfRangeError(
        "format",
        "EncryptedOoxml is a detection result, not a format to open; pass Unknown, Xlsx or Xlsb "
        "with TabuloOptions.Password set. Actual value was " + DecimalText(value) + ".");
  }
  if (value < 0 || value > 5) {
    throw ArgumentOutOfRangeError(
        "format", "Not a defined ExcelFileFormat value. Actual value was " + DecimalText(value) + ".");
  }
}

bool IsCfb(std::span<const uint8_t> head) {
  // The size test comes first because memcmp would read past the end of a shorter input; such an
  // input is simply not a compound file.
  return head.size() >= 8 && std::memcmp(head.data(), kCfbSignature, 8) == 0;
}
bool IsZip(std::span<const uint8_t> head) {
  return head.size() >= 4 && std::memcmp(head.data(), kZipSignature, 4) == 0;
}

// Reads up to 8 bytes from the current position, repeating short reads, and
// restores the position (also when a read fails).
size_t PeekHead(Stream& stream, uint8_t (&head)[8]) {
  // The signature is looked for where the caller left the stream, which need not be offset 0.
  const int64_t position = stream.Position();
  size_t n = 0;
  try {
    n = stream.ReadAtMost(head);
  } catch (...) {
    stream.SetPosition(position);
    throw;
  }
  stream.SetPosition(position);
  return n;
}

// A workbook over a package index: the reader of the format given, or with
// kUnknown the one its workbook part asks for (XLSB for a BIFF12 part). The
// part is located once, here, and handed to the reader with the budget it
// was charged to.
Excel::WorkbookPtr FromIndex(ZipIndexPtr index, const TabuloOptions& options,
                             ExcelFileFormat format) {
  LocatedWorkbookPart located;
  try {
    located = LocatedWorkbookPart::Locate(*index, options, format);
  } catch (...) {
    index->Dispose();  // the readers take the index over, and dispose it when they fail
    throw;
  }
  // The content of the workbook part decides only for kUnknown; with kXlsx given,
  // located.part.binary is not consulted.
  const bool xlsb = format == ExcelFileFormat::kXlsb ||
                    (format == ExcelFileFormat::kUnknown && located.part.binary);
  if (xlsb) return XlsbWorkbook::Open(std::move(index), options, std::move(located));
  return XlsxWorkbook::Open(std::move(index), options, std::move(located));
}

Excel::WorkbookPtr OpenCsvStream(StreamPtr stream, bool leave_open, const TabuloOptions& options) {
  CsvReaderOptions csv = Excel::ResolveCsvOptions(options);
  try {
    csv = CsvDialectResolver::Resolve(stream, csv);
  } catch (...) {
    // No reader owns the stream yet when resolving fails, so an owned stream has to be disposed
    // here.
    if (!leave_open) stream->Dispose();
    throw;
  }
  return std::make_shared<CsvReader>(std::move(stream), leave_open, &csv);
}

// A CSV reader over memory it does not own, keeping its owner alive.
class OwnedCsvReader final : public IExcelWorkbook {
 public:
  OwnedCsvReader(std::span<const uint8_t> bytes, std::shared_ptr<const void> keep_alive,
                 const CsvReaderOptions& options)
      : keep_alive_(std::move(keep_alive)), reader_(bytes, &options) {}
  bool IsDate1904() const override { return false; }
  int32_t SheetCount() const override { return reader_.SheetCount(); }
  const IExcelSheet& GetSheet(int32_t index) const override { return reader_.GetSheet(index); }
  bool TryGetSheet(std::string_view name, const IExcelSheet*& sheet) const override {
    return reader_.TryGetSheet(name, sheet);
  }
  // Only the reader is disposed; the memory stays referenced until this object is destroyed.
  void Dispose() override { reader_.Dispose(); }
  const CsvReader* AsCsvReader() const override { return &reader_; }

 private:
  // Must be declared before reader_: members are destroyed in reverse order, so the reader goes
  // first, while the bytes it looks at are still held.
  std::shared_ptr<const void> keep_alive_;
  CsvReader reader_;
};

Excel::WorkbookPtr OpenFromStream(StreamPtr stream, ExcelFileFormat format, bool leave_open,
                                  const TabuloOptions& options);

}  // namespace

// A value set in the CSV options wins over the general one: with a general MaxCellBytes of 1000, a
// CSV override of 50 gives 50, and no override gives 1000. InternStrings follows the same rule.
CsvReaderOptions Excel::ResolveCsvOptions(const TabuloOptions& options) {
  const CsvReaderOptions& base = options.Csv() ? *options.Csv() : CsvReaderOptions::Default();
  return base.WithMaxCellBytes(base.MaxCellBytesOverride().value_or(options.MaxCellBytes()))
      .WithInternStrings(base.InternStringsOverride().value_or(options.InternStrings()));
}

ExcelFileFormat Excel::Detect(Stream& stream) {
  uint8_t head[8];
  size_t n = PeekHead(stream, head);
  std::span<const uint8_t> h(head, n);
  if (IsCfb(h)) {
    // An encrypted OOXML package is itself wrapped in a compound file, so the signature alone
    // cannot tell it from an XLS workbook.
    return EncryptedPackageOpener::IsEncrypted(stream) ? ExcelFileFormat::kEncryptedOoxml
                                                       : ExcelFileFormat::kXls;
  }
  if (IsZip(h)) return ExcelFileFormat::kXlsx;  // XLSB is told apart by the index
  return ExcelFileFormat::kUnknown;
}

namespace {

Excel::WorkbookPtr OpenFromStream(StreamPtr stream, ExcelFileFormat format, bool leave_open,
                                  const TabuloOptions& options) {
  if (stream == nullptr) throw ArgumentNullError("stream");
  // Captures by reference, so it acts on the current values of stream and leave_open. It may be
  // called only while stream still holds the object, not after it was moved into a reader.
  auto dispose = [&] {
    if (!leave_open) stream->Dispose();
  };
  switch (format) {
    // CSV has no signature, so it is reached only when asked for; under kUnknown, content with
    // neither known signature is refused.
    case ExcelFileFormat::kCsv:
      return OpenCsvStream(std::move(stream), leave_open, options);
    case ExcelFileFormat::kXls:
      return XlsWorkbook::Open(WorkbookStream::Open(std::move(stream), leave_open, &options), options);
    case ExcelFileFormat::kXlsx:
    case ExcelFileFormat::kXlsb: {
      // Password check: an encrypted package goes to decryption when a
      // password is set; without one it reaches the ZIP reader and fails there.
      if (options.Password() && stream->CanSeek()) {
        // Peeking has to move the stream back, which is why the condition above asks for CanSeek;
        // a forward-only stream goes straight to the ZIP reader.
        uint8_t head[8];
        size_t n = PeekHead(*stream, head);
        if (IsCfb({head, n})) {
          // The decrypted stream takes over the caller's stream unless
          // leave_open, and is itself always owned from here on.
          try {
            // The assignment happens only on success, so in the catch below stream and leave_open
            // are still the caller's.
            stream = EncryptedPackageOpener::OpenDecrypted(stream, leave_open, options);
          } catch (...) {
            dispose();
            throw;
          }
          leave_open = false;
        }
      }
      auto source = ByteSource::FromStream(stream, leave_open);
      return FromIndex(ZipIndex::Open(source, options), options, format);
    }
    default:
      break;
  }
  // Detection.
  if (!stream->CanSeek()) {
    // A forward-only stream could not give back the bytes read for the signature, so it is refused
    // before anything is read.
    dispose();
    throw ArgumentError(
        "Open requires a seekable stream so the format signature can be detected. Buffer the "
        "stream first, or call From/FromXls/FromXlsb directly.",
        "stream");
  }
  // XLS is only noted inside the try and opened after it. Opening it inside would let the catch
  // act on a stream that has already been handed over.
  bool xls = false;
  try {
    uint8_t head[8];
    size_t n = PeekHead(*stream, head);
    std::span<const uint8_t> h(head, n);
    if (IsCfb(h)) {
      if (EncryptedPackageOpener::IsEncrypted(*stream)) {
        // A failure once the container has opened disposes the caller's
        // stream inside OpenDecrypted; before that, the catch below does.
        stream = EncryptedPackageOpener::OpenDecrypted(stream, leave_open, options);
        leave_open = false;
      } else {
        xls = true;
      }
    } else if (!IsZip(h)) {
      // Thrown inside the try so that the catch disposes an owned stream.
      throw InvalidDataError(std::string(kUnrecognized));
    }
  } catch (...) {
    dispose();
    throw;
  }
  // The workbook stream disposes an owned stream itself when it fails.
  if (xls) {
    return XlsWorkbook::Open(WorkbookStream::Open(std::move(stream), leave_open, &options), options);
  }
  // Taken after a possible decryption, so it belongs to the stream that is now read.
  const int64_t position = stream->Position();
  auto source = ByteSource::FromStream(stream, leave_open);
  auto index = ZipIndex::Open(source, options);
  // A decrypted stream has leave_open false by now, so only the caller's own stream is moved back,
  // after the index has been read from it.
  if (leave_open && stream->CanSeek()) stream->SetPosition(position);
  return FromIndex(std::move(index), options, ExcelFileFormat::kUnknown);
}

}  // namespace

Excel::WorkbookPtr Excel::Open(StreamPtr stream, ExcelFileFormat format, bool leave_open,
                               const TabuloOptions* options) {
  CheckFormat(format);
  return OpenFromStream(std::move(stream), format, leave_open, OrDefault(options));
}

Excel::WorkbookPtr Excel::Open(std::string_view path, ExcelFileFormat format,
                               const TabuloOptions* options) {
  // Checked before the file is opened, so a bad format fails without touching the path.
  CheckFormat(format);
  const TabuloOptions& o = OrDefault(options);
  StreamPtr file = FileStream::Open(path);
  // The file was opened here and no caller holds it, so it is passed as owned (leave_open false).
  return OpenFromStream(std::move(file), format, false, o);
}

// The memory counterpart of OpenFromStream: there is no stream to dispose, and keep_alive travels
// with the bytes into whichever reader is chosen, so the block outlives it.
Excel::WorkbookPtr Excel::OpenMemory(std::span<const uint8_t> bytes,
                                     std::shared_ptr<const void> keep_alive,
                                     ExcelFileFormat format, const TabuloOptions* options) {
  CheckFormat(format);
  const TabuloOptions& o = OrDefault(options);
  if (format == ExcelFileFormat::kCsv) {
    CsvReaderOptions csv = CsvDialectResolver::Resolve(bytes, ResolveCsvOptions(o));
    return std::make_shared<OwnedCsvReader>(bytes, std::move(keep_alive), csv);
  }
  if (format == ExcelFileFormat::kXls) {
    return XlsWorkbook::Open(WorkbookStream::OpenMemory(bytes, std::move(keep_alive), &o), o);
  }
  // The head is clamped because span::first with a count above the size is undefined; a 3-byte
  // input gives a 3-byte head that matches neither signature.
  if (IsCfb(bytes.first(std::min<size_t>(bytes.size(), 8)))) {
    // Unlike the stream path for kXlsx and kXlsb, this does not look at whether a password is set
    // before it starts to decrypt.
    if (EncryptedPackageOpener::IsEncrypted(bytes)) {
      // The plain package is a new block the reader keeps alive; only a ZIP
      // package may come out of it.
      auto plain = std::make_shared<std::vector<uint8_t>>(EncryptedPackageOpener::DecryptToMemory(bytes, o));
      // The view has to be taken before plain is moved from, as *plain would then dereference
      // null. The move leaves the vector where it is, so the view stays valid. Replacing
      // keep_alive may free the encrypted block, which bytes no longer points to by then.
      bytes = std::span<const uint8_t>(*plain);
      keep_alive = std::move(plain);
      if (!IsZip(bytes.first(std::min<size_t>(bytes.size(), 8)))) {
        throw InvalidDataError(std::string(kUnrecognized));
      }
    } else if (format == ExcelFileFormat::kUnknown) {
      // Only detection turns an unencrypted compound file into XLS; with kXlsx or kXlsb given it
      // goes on to the ZIP index.
      return XlsWorkbook::Open(WorkbookStream::OpenMemory(bytes, std::move(keep_alive), &o), o);
    }
  } else if (format == ExcelFileFormat::kUnknown && !IsZip(bytes.first(std::min<size_t>(bytes.size(), 8)))) {
    // A given format skips this signature test and leaves the verdict to the ZIP index.
    throw InvalidDataError(std::string(kUnrecognized));
  }
  auto source = std::make_shared<MemoryByteSource>(bytes, std::move(keep_alive));
  return FromIndex(ZipIndex::Open(source, o), o, format);
}

Excel::WorkbookPtr Excel::FromXlsb(StreamPtr stream, bool leave_open, const TabuloOptions* options) {
  // The format is a constant here, so CheckFormat is not needed.
  return OpenFromStream(std::move(stream), ExcelFileFormat::kXlsb, leave_open, OrDefault(options));
}

Excel::WorkbookPtr Excel::FromXlsb(std::span<const uint8_t> bytes, std::shared_ptr<const void> keep_alive,
                                   const TabuloOptions* options) {
  return OpenMemory(bytes, std::move(keep_alive), ExcelFileFormat::kXlsb, options);
}

// Encrypts the package at one path into a file at another. The order matters: the package is
// opened first, the destination is opened without truncation, the two are compared, and only then
// is the destination emptied and written.
void Excel::EncryptPackage(std::string_view package_path, std::string_view destination_path,
                           const ExcelPassword& password) {
  if (package_path.empty()) throw ArgumentError("The path must not be empty.", "packagePath");
  if (destination_path.empty()) throw ArgumentError("The path must not be empty.", "destinationPath");
  const std::string destination(destination_path);
  // c_str() ends at the first NUL, so without this test a path with a NUL inside would create a
  // file under the shortened name.
  if (destination.find('\0') != std::string::npos) {
    throw ArgumentError("The path contains a NUL byte.", "destinationPath");
  }
  std::shared_ptr<FileStream> package = FileStream::Open(package_path);
  // Without O_TRUNC: the destination may be the package itself under
  // another name, and truncating it before the comparison would destroy
  // the workbook that is about to be read.
  int fd;
  // A signal can interrupt open before it has done anything; EINTR means try again, other errors
  // are reported.
  do {
    fd = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    // Saved at once, because building the message may call functions that change errno.
    const int err = errno;
    throw IoError("Could not create the file '" + destination + "': " +
                  std::generic_category().message(err) + ".");
  }
  // From here on the handle owns the descriptor, so the throws below need no close of their own.
  auto handle = std::make_unique<FileHandle>(fd);
  struct stat in_stat;
  struct stat out_stat;
  if (::fstat(package->Handle()->Fd(), &in_stat) != 0 || ::fstat(fd, &out_stat) != 0) {
    const int err = errno;
    throw IoError("Could not query the files: " + std::generic_category().message(err) + ".");
  }
  // Device and inode together identify a file, so this also finds links that a comparison of the
  // paths would miss. Nothing has been written at this point, so the refusal leaves the package
  // intact.
  if (in_stat.st_dev == out_stat.st_dev && in_stat.st_ino == out_stat.st_ino) {
    throw ArgumentError(
        "The destination is the package file itself (the same path, a hard link or a symbolic "
        "link); a package cannot be encrypted in place.",
        "destinationPath");
  }
  // Devices and pipes cannot be truncated and need not be.
  if (S_ISREG(out_stat.st_mode) && ::ftruncate(fd, 0) != 0) {
    const int err = errno;
    throw IoError("Could not truncate the file '" + destination + "': " +
                  std::generic_category().message(err) + ".");
  }
  // The stream takes over the handle; fd must not be used directly after this.
  FileWriteStream out(std::move(handle));
  crypto::PackageEncryptor::Encrypt(*package, out, password);
  out.Close();
  package->Dispose();
}

}  // namespace tabulo
