// Dialect sniffing: which candidate delimiter and quote split the first lines
// of a sample most evenly (smallest variance of fields per line, earlier
// candidates winning ties, a pair that splits at least half of the lines
// before one that does not, and no quote scoring with a delimiter that an
// earlier quote found in the sample confines to quoted cells), and which
// encoding a byte-order mark names.
//
// A sample whose mark names UTF-16 or UTF-32 is converted to UTF-8 after the
// mark before it is measured: measured raw, the code-unit bytes of non-ASCII
// text pose as delimiters and quotes (Cyrillic U+043B is 3B 04 in UTF-16LE,
// and 3B is ';'), which gives such files the wrong dialect. An ASCII sample
// measures the same either way, and a UTF-16 sample without a mark is still
// measured raw: nothing says it is UTF-16.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/csv/csv_options.h"
#include "core/io/stream.h"

namespace tabulo {

struct CsvByteOrderMark {
  std::optional<TextEncoding> encoding;  // none when there is no mark
  size_t length = 0;
};

// The mark at the start of `bytes`, first match wins: EF BB BF (UTF-8),
// FF FE 00 00 (UTF-32LE), 00 00 FE FF (UTF-32BE), FF FE (UTF-16LE), FE FF
// (UTF-16BE). Shared by the sniffer and the reader's mark detection.
CsvByteOrderMark DetectCsvBom(std::span<const uint8_t> bytes);

class CsvSnifferOptions {
 public:
  using ByteList = std::shared_ptr<const std::vector<uint8_t>>;

  // Delimiters 44 59 9 124, quotes 34 39, 20 lines.
  CsvSnifferOptions();
  CsvSnifferOptions(ByteList candidate_delimiters, ByteList candidate_quotes,
                    int32_t max_sample_lines);
  static const CsvSnifferOptions& Default();

  // Copies of the stored lists (empty when a list is absent).
  std::vector<uint8_t> CandidateDelimiters() const;
  std::vector<uint8_t> CandidateQuotes() const;
  int32_t MaxSampleLines() const { return max_sample_lines_; }

  // Lists compare by identity (the same stored list), not by content.
  bool operator==(const CsvSnifferOptions& other) const {
    return delimiters_ == other.delimiters_ && quotes_ == other.quotes_ &&
           max_sample_lines_ == other.max_sample_lines_;
  }
  size_t Hash() const;
  // "CsvSnifferOptions { CandidateDelimiters = [44, 59, 9, 124], ... }"
  std::string ToString() const;

 private:
  ByteList delimiters_;
  ByteList quotes_;
  int32_t max_sample_lines_;
};

// How evenly one candidate pair splits the sampled lines.
struct CsvSniffScore {
  double variance = 0;             // of the fields per line; smaller is better
  bool splits_most_lines = false;  // more than one field on at least half of them
  bool operator==(const CsvSniffScore&) const = default;
};

class CsvSniffer {
 public:
  static constexpr size_t kSampleBytes = 65536;

  // Sniffs a seekable stream's next 64 KiB and puts its position back.
  static CsvDialect Detect(const StreamPtr& stream, const CsvSnifferOptions* options = nullptr);
  // Sniffs a sample the caller holds (only its first 64 KiB count).
  static CsvDialect Detect(std::span<const uint8_t> sample,
                           const CsvSnifferOptions* options = nullptr);

  // Fields per complete line for delimiter d and quote q, at most max_lines.
  static std::vector<int32_t> CountFieldsPerLine(std::span<const uint8_t> sample, uint8_t d,
                                                 uint8_t q, int32_t max_lines);
  // The variance of those counts and whether the pair splits at least half
  // of the lines, or none when no line was measured or the mean is at most 1
  // (a delimiter that splits nothing is no candidate). Pairs that split most
  // lines outrank the others whatever their variance. This scores one pair
  // alone: Detect also passes over a pair whose delimiter an earlier quote,
  // found in the sample, leaves splitting nothing.
  static std::optional<CsvSniffScore> TryScore(std::span<const uint8_t> sample, uint8_t d, uint8_t q,
                                        int32_t max_lines);
};

class CsvDialectResolver {
 public:
  // The options unchanged when SniffDialect is false, else Apply(options,
  // Detect(...)) with the default sniffer options.
  static CsvReaderOptions Resolve(const StreamPtr& stream, const CsvReaderOptions& options);
  static CsvReaderOptions Resolve(std::span<const uint8_t> memory,
                                  const CsvReaderOptions& options);
  // Delimiter and quote from the dialect, its encoding when it has one (else
  // the options' own), SniffDialect false; everything else kept.
  static CsvReaderOptions Apply(const CsvReaderOptions& options, const CsvDialect& dialect);
};

}  // namespace tabulo
