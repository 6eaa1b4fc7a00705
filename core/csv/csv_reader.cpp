/*
 * Opens CSV bytes from a stream or a memory block as a one-sheet workbook and hands out row
 * enumerators over them. The constructors validate the options, let a byte-order mark pick the
 * encoding and set up one of three inputs: a positional source, a replay stream or a span.
 * OpenRows builds an enumerator on that input and gives it a lifetime reference, so the shared
 * Resources stay until the reader and its enumerators have let go. Detection comes before any
 * choice about transcoding, because it can change the encoding.
 */
#include "core/csv/csv_reader.h"

#include <algorithm>
#include <cstring>
#include <functional>

#include "core/csv/csv_sniffer.h"
#include "core/csv/csv_transcoder.h"
#include "core/io/errors.h"
#include "core/io/source_stream.h"

namespace tabulo {

namespace {

constexpr std::string_view kOwner = "CsvReader";

// Hands out a few bytes already read from `inner` before reading on: the
// look at a non-seekable stream's mark must not lose them.
class PeekedStream final : public Stream {
 public:
  PeekedStream(StreamPtr inner, std::vector<uint8_t> head, bool leave_open)
      : inner_(std::move(inner)), head_(std::move(head)), leave_open_(leave_open) {}
  bool CanRead() const override { return true; }
  bool CanSeek() const override { return false; }
  size_t Read(std::span<uint8_t> dest) override {
    if (dest.empty()) return 0;
    if (head_pos_ < head_.size()) {
      // Returns only head bytes, even if dest has room for more: a four-byte head read with room
      // for three gives three, then one, then the inner stream's data.
      const size_t k = std::min(dest.size(), head_.size() - head_pos_);
      std::memcpy(dest.data(), head_.data() + head_pos_, k);
      head_pos_ += k;
      return k;
    }
    return inner_->Read(dest);
  }
  void Dispose() override {
    if (!leave_open_ && inner_) inner_->Dispose();
  }

 private:
  StreamPtr inner_;
  std::vector<uint8_t> head_;
  size_t head_pos_ = 0;
  bool leave_open_;
};

}  // namespace

// ---------------------------------------------------------------------------
// ReplayStream

ReplayStream::ReplayStream(StreamPtr inner, bool leave_open, int32_t limit)
    : inner_(std::move(inner)), limit_(limit), leave_open_(leave_open) {
  if (!inner_) throw ArgumentNullError("stream");
}

size_t ReplayStream::Read(std::span<uint8_t> dest) {
  if (closed_) throw ObjectDisposedError("ReplayStream");
  const int64_t recorded = static_cast<int64_t>(recording_.size());
  // While the recording is kept, reaching the inner stream with a non-empty dest means
  // replay_position_ equals the recorded size, so advancing both by the same count below keeps
  // them level.
  if (recording_kept_ && replay_position_ < recorded && !dest.empty()) {
    const size_t k = static_cast<size_t>(std::min<int64_t>(recorded - replay_position_,
                                                           static_cast<int64_t>(dest.size())));
    std::memcpy(dest.data(), recording_.data() + replay_position_, k);
    replay_position_ += static_cast<int64_t>(k);
    return k;
  }
  const size_t c = inner_->Read(dest);
  if (c > 0 && recording_kept_) {
    // With a limit of 16777216 and 16777210 bytes recorded, a read of 6 is kept and a read of 7
    // drops the recording.
    if (recorded + static_cast<int64_t>(c) > limit_) {
      // Past the bound the data can still be read once; only rewinds fail.
      recording_kept_ = false;
      std::vector<uint8_t>().swap(recording_);
    } else {
      recording_.insert(recording_.end(), dest.begin(), dest.begin() + static_cast<ptrdiff_t>(c));
      replay_position_ += static_cast<int64_t>(c);
    }
  }
  return c;
}

bool ReplayStream::TryRewind() {
  int32_t expected = 0;
  // Acquire here pairs with the release store in Dispose, so a new enumeration sees the position
  // and recording the last one left.
  if (!gate_.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) return false;
  if (recording_kept_ && !closed_) {
    replay_position_ = 0;
    return true;
  }
  // The gate was taken above, so a refused rewind has to give it back.
  gate_.store(0, std::memory_order_release);
  return false;
}

void ReplayStream::Close() {
  if (closed_) return;
  closed_ = true;
  recording_kept_ = false;
  std::vector<uint8_t>().swap(recording_);
  if (!leave_open_) inner_->Dispose();
}

// ---------------------------------------------------------------------------
// CsvSheet

const std::string& CsvSheet::Name() const {
  static const std::string kEmpty;
  return kEmpty;
}

std::unique_ptr<CsvRowEnumerator> CsvSheet::OpenRows() const {
  if (!reader_) throw ObjectDisposedError(kOwner);
  return reader_->OpenRows();
}

// Built on the reader's address, which operator== compares, so equal sheets hash equally.
size_t CsvSheet::Hash() const { return reader_ ? std::hash<const void*>()(reader_) : 0; }

std::string CsvSheet::ToString() const {
  return "CsvSheet { Index = 0, Name = , Visibility = Visible, IsDate1904 = False }";
}

// ---------------------------------------------------------------------------
// CsvReader

void CsvReader::ReleaseResources(Resources& r) noexcept {
  try {
    if (r.source) r.source->Dispose();
    if (r.replay) r.replay->Close();
  } catch (...) {
    // Closing is best effort: the close action runs on whichever thread drops
    // the last reference and must not throw there.
  }
  // The reader's memory_ may point into this buffer, so it can be freed only once no enumerator
  // reads it, which the lifetime references ensure.
  std::vector<uint8_t>().swap(r.transcoded);
}

void CsvReader::DetectMarkEncoding(std::span<const uint8_t> head) {
  if (!options_.DetectEncodingFromByteOrderMark() || options_.Encoding().has_value()) return;
  const CsvByteOrderMark mark = DetectCsvBom(head);
  // A UTF-8 mark selects nothing: the parser strips it.
  if (NeedsTranscoding(mark.encoding)) options_ = options_.WithEncoding(mark.encoding);
}

CsvReader::CsvReader(StreamPtr stream, bool leave_open, const CsvReaderOptions* options)
    : options_(options ? *options : CsvReaderOptions::Default()),
      resources_(std::make_shared<Resources>()) {
  if (!stream) throw ArgumentNullError("stream");
  options_.Validate();
  // The action captures the resources rather than the reader, so it can run after the reader is
  // gone, when an enumerator drops the last reference.
  lifetime_ = std::make_shared<ReaderLifetime>(
      [r = resources_]() noexcept { ReleaseResources(*r); });
  const bool may_detect =
      options_.DetectEncodingFromByteOrderMark() && !options_.Encoding().has_value();
  if (stream->CanSeek()) {
    // The data begins where the caller left the stream, not at offset 0.
    data_start_ = stream->Position();
    if (stream->Kind() == StreamKind::kFile) {
      file_stream_ = std::dynamic_pointer_cast<FileStream>(stream);
    }
    resources_->source = ByteSource::FromStream(stream, leave_open);
    if (may_detect) {
      uint8_t head[4];
      size_t have = 0;
      // One read may return fewer bytes than asked, so the loop goes on until four are read or a
      // read returns 0; shorter data gives a shorter head.
      while (have < sizeof head) {
        const size_t n = resources_->source->ReadAt(data_start_ + static_cast<int64_t>(have),
                                                    {head + have, sizeof head - have});
        if (n == 0) break;
        have += n;
      }
      DetectMarkEncoding({head, have});
    }
  } else {
    StreamPtr inner = stream;
    // The first wrapper gets the caller's flag and later ones get false, so closing the outermost
    // runs down the chain and leave_open is applied once, next to the caller's stream.
    bool inner_leave_open = leave_open;
    if (may_detect) {
      std::vector<uint8_t> head(4);
      const size_t have = stream->ReadAtMost(head);
      head.resize(have);
      DetectMarkEncoding(head);
      inner = std::make_shared<PeekedStream>(stream, std::move(head), leave_open);
      inner_leave_open = false;
    }
    if (NeedsTranscoding(options_.Encoding())) {
      // Placed below the replay stream, so the recording holds UTF-8 and kReplayLimit counts
      // transcoded bytes, not the input's.
      inner = std::make_shared<TranscodingStream>(inner, *options_.Encoding(), inner_leave_open);
      inner_leave_open = false;
    }
    resources_->replay = std::make_shared<ReplayStream>(inner, inner_leave_open, kReplayLimit);
  }
}

CsvReader::CsvReader(std::span<const uint8_t> memory, const CsvReaderOptions* options)
    : options_(options ? *options : CsvReaderOptions::Default()),
      resources_(std::make_shared<Resources>()),
      memory_mode_(true) {
  options_.Validate();
  lifetime_ = std::make_shared<ReaderLifetime>(
      [r = resources_]() noexcept { ReleaseResources(*r); });
  DetectMarkEncoding(memory.first(std::min<size_t>(memory.size(), 4)));
  if (NeedsTranscoding(options_.Encoding())) {
    resources_->transcoded = TranscodeToUtf8(memory, *options_.Encoding());
    memory_ = resources_->transcoded;
  } else {
    memory_ = memory;
  }
}

CsvReader::~CsvReader() { Dispose(); }

void CsvReader::Dispose() {
  if (lifetime_) lifetime_->Close();
}

const IExcelSheet& CsvReader::GetSheet(int32_t index) const {
  CheckGetSheet(lifetime_->IsClosed(), kOwner, index, 1);
  return sheet_;
}

bool CsvReader::TryGetSheet(std::string_view name, const IExcelSheet*& sheet) const {
  if (lifetime_->IsClosed()) throw ObjectDisposedError(kOwner);
  if (!name.empty()) {
    sheet = nullptr;
    return false;
  }
  sheet = &sheet_;
  return true;
}

std::unique_ptr<CsvRowEnumerator> CsvReader::OpenRows(const CsvParserTuning& tuning) const {
  // Taken first: it fails when the reader is closed and otherwise holds the resources through the
  // set-up until the enumerator owns it.
  ReaderLifetime::Reference ref = ReaderLifetime::Reference::Take(lifetime_, kOwner);
  if (memory_mode_) {
    return std::make_unique<CsvRowEnumerator>(memory_, options_, std::move(ref), tuning);
  }
  if (resources_->source) {
    const bool transcode = NeedsTranscoding(options_.Encoding());
    // The start can lie past the end of the data: with a start of 100 and a source length of 80
    // the window becomes 0 bytes at offset 80.
    const int64_t length = std::max<int64_t>(resources_->source->Length() - data_start_, 0);
    // The read-ahead serves the transcoder's reads; the parser's own reads
    // fill its window directly.
    StreamPtr stream =
        std::make_shared<ByteSourceStream>(resources_->source, std::min(data_start_, resources_->source->Length()), length, transcode);
    if (transcode) stream = std::make_shared<TranscodingStream>(stream, *options_.Encoding(), false);
    return std::make_unique<CsvRowEnumerator>(stream, options_, true, std::move(ref), tuning);
  }
  const std::shared_ptr<ReplayStream>& replay = resources_->replay;
  if (!replay->TryRewind()) {
    throw InvalidOperationError(
        "This CsvReader is over a non-seekable stream and cannot be enumerated again: an "
        "enumeration is still open, or one has read past the first " +
        DecimalText(kReplayLimit) + " bytes.");
  }
  // If construction throws, no enumerator exists to dispose the replay stream, and without the
  // handler the gate would stay shut for good.
  try {
    return std::make_unique<CsvRowEnumerator>(replay, options_, true, std::move(ref), tuning);
  } catch (...) {
    replay->Dispose();  // reopens the gate
    throw;
  }
}

ReaderLifetime::Reference CsvReader::TakeLifetimeReference() const {
  return ReaderLifetime::Reference::Take(lifetime_, kOwner);
}

// Takes no lifetime reference, so a caller has to hold one from TakeLifetimeReference while it
// reads the range. A false result leaves source at its defaults.
bool CsvReader::TryGetParallelSource(CsvParallelSource& source) const {
  source = CsvParallelSource{};
  if (memory_mode_) {
    source.Length = static_cast<int64_t>(memory_.size());
    source.Memory = memory_;
    return true;
  }
  // Bytes that need transcoding are not UTF-8 in the file, so their range cannot be handed out.
  if (!file_stream_ || NeedsTranscoding(options_.Encoding())) return false;
  const FileHandlePtr& handle = file_stream_->Handle();
  if (!handle) return false;
  const int64_t length = handle->Size();
  source.FileHandle = handle;
  source.Start = data_start_;
  source.Length = std::max<int64_t>(length - data_start_, 0);
  return true;
}

}  // namespace tabulo
