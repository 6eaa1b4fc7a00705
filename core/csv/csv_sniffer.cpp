#include "core/csv/csv_sniffer.h"

#include <bit>
#include <cstring>
#include <functional>

#include "core/csv/csv_scanner.h"
#include "core/csv/csv_transcoder.h"
#include "core/io/array_pool.h"
#include "core/io/errors.h"

namespace tabulo {

CsvByteOrderMark DetectCsvBom(std::span<const uint8_t> b) {
  const size_t n = b.size();
  if (n >= 3 && b[0] == 0xEF && b[1] == 0xBB && b[2] == 0xBF) return {TextEncoding::kUtf8, 3};
  if (n >= 4 && b[0] == 0xFF && b[1] == 0xFE && b[2] == 0 && b[3] == 0) {
    return {TextEncoding::kUtf32Le, 4};
  }
  if (n >= 4 && b[0] == 0 && b[1] == 0 && b[2] == 0xFE && b[3] == 0xFF) {
    return {TextEncoding::kUtf32Be, 4};
  }
  if (n >= 2 && b[0] == 0xFF && b[1] == 0xFE) return {TextEncoding::kUtf16Le, 2};
  if (n >= 2 && b[0] == 0xFE && b[1] == 0xFF) return {TextEncoding::kUtf16Be, 2};
  return {};
}

// ---------------------------------------------------------------------------
// CsvSnifferOptions

namespace {

CsvSnifferOptions::ByteList List(std::initializer_list<uint8_t> bytes) {
  return std::make_shared<const std::vector<uint8_t>>(bytes);
}

std::string ListText(const CsvSnifferOptions::ByteList& list) {
  if (!list) return "";
  std::string out = "[";
  for (size_t i = 0; i < list->size(); ++i) {
    if (i) out += ", ";
    out += DecimalText((*list)[i]);
  }
  return out + "]";
}

}  // namespace

CsvSnifferOptions::CsvSnifferOptions()
    : delimiters_(Default().delimiters_), quotes_(Default().quotes_), max_sample_lines_(20) {}

CsvSnifferOptions::CsvSnifferOptions(ByteList candidate_delimiters, ByteList candidate_quotes,
                                     int32_t max_sample_lines)
    : delimiters_(std::move(candidate_delimiters)),
      quotes_(std::move(candidate_quotes)),
      max_sample_lines_(max_sample_lines) {}

const CsvSnifferOptions& CsvSnifferOptions::Default() {
  static const CsvSnifferOptions value(List({44, 59, 9, 124}), List({34, 39}), 20);
  return value;
}

std::vector<uint8_t> CsvSnifferOptions::CandidateDelimiters() const {
  return delimiters_ ? *delimiters_ : std::vector<uint8_t>{};
}

std::vector<uint8_t> CsvSnifferOptions::CandidateQuotes() const {
  return quotes_ ? *quotes_ : std::vector<uint8_t>{};
}

size_t CsvSnifferOptions::Hash() const {
  size_t h = std::hash<const void*>()(delimiters_.get());
  h = h * 31 + std::hash<const void*>()(quotes_.get());
  return h * 31 + std::hash<int32_t>()(max_sample_lines_);
}

std::string CsvSnifferOptions::ToString() const {
  return "CsvSnifferOptions { CandidateDelimiters = " + ListText(delimiters_) +
         ", CandidateQuotes = " + ListText(quotes_) +
         ", MaxSampleLines = " + DecimalText(max_sample_lines_) + " }";
}

// ---------------------------------------------------------------------------
// CsvSniffer

std::vector<int32_t> CsvSniffer::CountFieldsPerLine(std::span<const uint8_t> sample, uint8_t d,
                                                    uint8_t q, int32_t max_lines) {
  std::vector<int32_t> counts;
  if (max_lines <= 0) return counts;
  CsvByteScanner scanner(sample, d, q);
  bool in_quote = false;
  int32_t fields = 0;
  size_t skip_lf = SIZE_MAX;  // the LF of a CR LF pair
  uint16_t mask = 0;
  size_t base = 0;
  bool blocks = true;
  while (counts.size() < static_cast<size_t>(max_lines)) {
    size_t pos;
    if (mask != 0) {
      pos = base + static_cast<size_t>(std::countr_zero(mask));
      mask = static_cast<uint16_t>(mask & (mask - 1));
    } else if (blocks && scanner.NextBlock(mask, base)) {
      continue;
    } else {
      blocks = false;
      const int64_t p = scanner.NextScalar();
      if (p < 0) break;
      pos = static_cast<size_t>(p);
    }
    const uint8_t c = sample[pos];
    if (c == q) {
      in_quote = !in_quote;
    } else if (c == d) {
      if (!in_quote) ++fields;
    } else if (!in_quote && pos != skip_lf) {
      // The field counter is bounded by the 64 KiB sample.
      counts.push_back(fields + 1);
      fields = 0;
      if (c == 13 && pos + 1 < sample.size() && sample[pos + 1] == 10) skip_lf = pos + 1;
    }
  }
  return counts;
}

namespace {

// The score of measured counts: none when no line was measured or the mean is
// at most 1 (a delimiter that splits nothing is no candidate).
std::optional<CsvSniffScore> ScoreCounts(const std::vector<int32_t>& counts) {
  if (counts.empty()) return std::nullopt;
  int64_t sum = 0;
  size_t split = 0;
  for (int32_t c : counts) {
    sum += c;
    if (c > 1) ++split;
  }
  const double n = static_cast<double>(counts.size());
  const double mean = static_cast<double>(sum) / n;
  if (mean <= 1) return std::nullopt;
  double acc = 0;
  for (int32_t c : counts) {
    const double diff = c - mean;
    acc += diff * diff;
  }
  return CsvSniffScore{acc / n, 2 * split >= counts.size()};
}

bool Occurs(std::span<const uint8_t> bytes, uint8_t b) {
  return !bytes.empty() && std::memchr(bytes.data(), b, bytes.size()) != nullptr;
}

}  // namespace

std::optional<CsvSniffScore> CsvSniffer::TryScore(std::span<const uint8_t> sample, uint8_t d,
                                                  uint8_t q, int32_t max_lines) {
  return ScoreCounts(CountFieldsPerLine(sample, d, q, max_lines));
}

CsvDialect CsvSniffer::Detect(std::span<const uint8_t> sample, const CsvSnifferOptions* options) {
  const CsvSnifferOptions& opts = options ? *options : CsvSnifferOptions::Default();
  sample = sample.first(std::min(sample.size(), kSampleBytes));
  const CsvByteOrderMark mark = DetectCsvBom(sample);
  CsvDialect result;
  result.Encoding = mark.encoding;
  result.HasByteOrderMark = mark.encoding.has_value();

  std::span<const uint8_t> body = sample.subspan(mark.length);
  std::vector<uint8_t> converted;
  if (NeedsTranscoding(mark.encoding)) {
    // The mark names a UTF-16/32 encoding: measure the text, not its code-unit
    // bytes. No Finish: a unit cut by the sample's end belongs to a line that
    // is not complete and so is not measured anyway.
    Utf8Transcoder decoder(*mark.encoding);
    converted.resize(Utf8Transcoder::MaxOutput(body.size()));
    converted.resize(decoder.Decode(body, converted.data()));
    body = converted;
  }

  // Two groups, each ranked by variance (first strictly smaller wins): pairs
  // that split at least half of the lines, and the rest. A pair that splits
  // one line in twenty is almost constant at one field, so its variance is
  // tiny; ranked together with the real delimiter, whose ragged lines (a note,
  // a short totals line) raise its variance, it would win. It may win only
  // when no pair splits most lines, as in a sample that is mostly preamble.
  struct Best {
    bool have = false;
    double variance = 0;
    uint8_t delimiter = 0, quote = 0;
  } best[2];
  for (uint8_t d : opts.CandidateDelimiters()) {
    for (uint8_t q : opts.CandidateQuotes()) {
      // A quote that the sample holds and that leaves d splitting nothing
      // puts every d of the measured lines inside quoted cells, as in
      // "1"\t"ABBOTT, AMELIA": d is no delimiter there. A later quote, blind
      // to those quotes, would split each such line at the same inner d with
      // variance 0 and win, so for this d the later quotes do not score. A
      // quote absent from the sample shows nothing, and one equal to d is the
      // delimiter itself.
      const std::vector<int32_t> counts = CountFieldsPerLine(body, d, q, opts.MaxSampleLines());
      const std::optional<CsvSniffScore> score = ScoreCounts(counts);
      if (!score) {
        if (!counts.empty() && q != d && Occurs(body, q)) break;
        continue;
      }
      Best& group = best[score->splits_most_lines ? 0 : 1];
      if (!group.have || score->variance < group.variance) {
        group = Best{true, score->variance, d, q};
      }
    }
  }
  for (const Best& group : best) {
    if (group.have) {
      result.Delimiter = group.delimiter;
      result.Quote = group.quote;
      break;
    }
  }
  return result;
}

CsvDialect CsvSniffer::Detect(const StreamPtr& stream, const CsvSnifferOptions* options) {
  if (!stream) throw ArgumentNullError("stream");
  if (!stream->CanSeek()) {
    throw ArgumentError(
        "Detect requires a seekable stream so a sample can be read and the position restored. "
        "Read a sample yourself and pass it as a span for a non-seekable source.",
        "stream");
  }
  const int64_t position = stream->Position();
  PooledBytes buffer(kSampleBytes);
  size_t have = 0;
  while (have < kSampleBytes) {
    const size_t n = stream->Read(std::span<uint8_t>(buffer.data() + have, kSampleBytes - have));
    if (n == 0) break;
    have += n;
  }
  stream->SetPosition(position);
  return Detect(std::span<const uint8_t>(buffer.data(), have), options);
}

// ---------------------------------------------------------------------------
// CsvDialectResolver

CsvReaderOptions CsvDialectResolver::Apply(const CsvReaderOptions& options,
                                           const CsvDialect& dialect) {
  return options
      .WithDialect(dialect.Encoding ? dialect.Encoding : options.Encoding(), dialect.Delimiter,
                   dialect.Quote)
      .WithSniffDialect(false);
}

CsvReaderOptions CsvDialectResolver::Resolve(const StreamPtr& stream,
                                             const CsvReaderOptions& options) {
  if (!options.SniffDialect()) return options;
  return Apply(options, CsvSniffer::Detect(stream));
}

CsvReaderOptions CsvDialectResolver::Resolve(std::span<const uint8_t> memory,
                                             const CsvReaderOptions& options) {
  if (!options.SniffDialect()) return options;
  return Apply(options, CsvSniffer::Detect(memory));
}

}  // namespace tabulo
