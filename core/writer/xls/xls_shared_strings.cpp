/*
 * Collects the distinct texts of a workbook and writes them as SST, Continue and ExtSST records.
 * Add encodes a text straight into one buffer in its final file form, compares it there with
 * earlier entries and cuts it off again when it is a duplicate. Lookup starts with a cheap hash of
 * sampled bytes; a chain that grows to the limit without a match is moved to an index over the
 * full bytes. Chains run through links_ from newest to oldest and end at -1. An entry's index is
 * its order of first appearance, which is also its place in the SST.
 */
#include "core/writer/xls/xls_shared_strings.h"

#include <algorithm>
#include <cstring>

#include "core/writer/xls/biff8_records.h"
#include "core/writer/xls/xls_sheet_layout.h"

namespace tabulo {

namespace {

// Uses the block step and final mix of MurmurHash3's 32-bit form. Hashes only pick a chain and the
// bytes are compared afterwards, so a collision costs time, not correctness.
struct Mixer {
  uint32_t h = 0x9E3779B9u;
  void Add(uint32_t v) noexcept {
    v *= 0xCC9E2D51u;
    v = (v << 15) | (v >> 17);
    v *= 0x1B873593u;
    h ^= v;
    h = (h << 13) | (h >> 19);
    h = h * 5 + 0xE6546B64u;
  }
  uint32_t Finish() const noexcept {
    uint32_t x = h;
    x ^= x >> 16;
    x *= 0x85EBCA6Bu;
    x ^= x >> 13;
    x *= 0xC2B2AE35u;
    x ^= x >> 16;
    return x;
  }
};

// Whether the last UTF-16LE unit of `units` is the first half of a pair.
bool EndsInHighSurrogate(std::span<const uint8_t> units) noexcept {
  // In little-endian order the last byte is the unit's upper half, and D8 to DB mark a high
  // surrogate. U+1F600 is 3D D8 00 DE, so a cut after two bytes answers true.
  return units.size() >= 2 && (units[units.size() - 1] & 0xFC) == 0xD8;
}

uint64_t Load64(const uint8_t* p) noexcept {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

// Reads a bounded number of bytes however long the entry is: 32 at each end and 8 at each quarter
// point, at 100, 200 and 300 for 400 bytes. Entries that differ only elsewhere collide, which is
// why Add can fall back to FullHash. At 64 bytes the two ends just meet; below that they would
// overlap.
uint32_t XlsSharedStrings::SampleHash(std::span<const uint8_t> entry) noexcept {
  const size_t n = entry.size();
  Mixer m;
  m.Add(static_cast<uint32_t>(n));
  if (n < 64) return FullHash(entry);  // entries are at least 259 bytes
  const uint8_t* p = entry.data();
  for (size_t i = 0; i < 4; ++i) {
    const uint64_t d = Load64(p + 8 * i);
    const uint64_t e = Load64(p + n - 32 + 8 * i);
    m.Add(static_cast<uint32_t>(d ^ e ^ (d >> 32) ^ (e >> 32)));
  }
  for (size_t at : {n / 4, n / 2, (3 * n) / 4}) {
    at = std::min(at, n - 8);
    const uint64_t w = Load64(p + at);
    m.Add(static_cast<uint32_t>(w));
    m.Add(static_cast<uint32_t>(w >> 32));
  }
  return m.Finish();
}

uint32_t XlsSharedStrings::FullHash(std::span<const uint8_t> entry) noexcept {
  Mixer m;
  m.Add(static_cast<uint32_t>(entry.size()));
  size_t i = 0;
  for (; i + 4 <= entry.size(); i += 4) m.Add(biff8::Get32(entry.data() + i));
  uint32_t tail = 0;
  // The last one to three bytes are packed into one word; with none left, a zero word is still
  // mixed in.
  for (size_t k = 0; i < entry.size(); ++i, ++k) tail |= static_cast<uint32_t>(entry[i]) << (8 * k);
  m.Add(tail);
  return m.Finish();
}

std::span<const uint8_t> XlsSharedStrings::Entry(int32_t index) const noexcept {
  const size_t i = static_cast<size_t>(index);
  const int32_t start = offsets_[i];
  // The last entry ends at end_, not at the buffer's length, because during Add an undecided
  // candidate lies beyond it.
  const int32_t end = i + 1 < offsets_.size() ? offsets_[i + 1] : end_;
  return {entries_.Data() + start, static_cast<size_t>(end - start)};
}

// `walked` is set only on a miss, to the length of the chain, and may be null.
int32_t XlsSharedStrings::FindInChain(int32_t head, std::span<const uint8_t> entry,
                                      int32_t* walked) const noexcept {
  int32_t n = 0;
  for (int32_t at = head; at >= 0; at = links_[static_cast<size_t>(at)]) {
    const std::span<const uint8_t> e = Entry(at);
    if (e.size() == entry.size() && std::memcmp(e.data(), entry.data(), e.size()) == 0) return at;
    ++n;
  }
  if (walked != nullptr) *walked = n;
  return -1;
}

// The entry's bytes must already be the last in the buffer, since its end is taken from the
// buffer's length.
int32_t XlsSharedStrings::AppendEntry(int32_t start, int32_t link) {
  offsets_.push_back(start);
  links_.push_back(link);
  end_ = entries_.Length();
  return static_cast<int32_t>(offsets_.size()) - 1;
}

void XlsSharedStrings::MoveChainToFullHash(int32_t head) {
  for (int32_t at = head; at >= 0;) {
    // The successor is read first because relinking the entry overwrites its link.
    const int32_t next = links_[static_cast<size_t>(at)];
    const uint32_t key = FullHash(Entry(at));
    auto [it, inserted] = full_index_.try_emplace(key, -1);
    links_[static_cast<size_t>(at)] = it->second;
    it->second = at;
    at = next;
  }
}

int32_t XlsSharedStrings::Add(std::u16string_view chars) {
  if (!created_) {
    entries_ = BiffBuffer(kInitialBuffer);
    created_ = true;
  }
  // Until AppendEntry accepts it, the new text is only a candidate, and cutting the buffer back to
  // `start` removes it. Adding "a", "b", "a" returns 0, 1, 0 and leaves a total of 3 over two
  // entries.
  const int32_t start = entries_.Length();
  Biff8Records::WriteUnicodeString(entries_, chars);
  // The entry spans [start, length): a view of it stays valid while only
  // offsets and links change.
  const std::span<const uint8_t> entry{entries_.Data() + start, static_cast<size_t>(entries_.Length() - start)};
  try {
    // Room in both lists is secured before any index changes, since offsets_ and links_ must keep
    // the same length.
    ReserveOneMore(offsets_);
    ReserveOneMore(links_);
    auto [it, inserted] = sample_index_.try_emplace(SampleHash(entry), -1);
    if (inserted) {
      const int32_t index = AppendEntry(start, -1);
      it->second = index;
      ++total_;
      return index;
    }
    if (it->second >= 0) {
      // The new entry is not in the offsets list yet, so Entry() of the
      // chain never sees it.
      int32_t walked = 0;
      const int32_t found = FindInChain(it->second, entry, &walked);
      if (found >= 0) {
        entries_.SetLength(start);
        ++total_;
        return found;
      }
      if (walked < kChainLimit) {
        const int32_t index = AppendEntry(start, it->second);
        it->second = index;
        ++total_;
        return index;
      }
      MoveChainToFullHash(it->second);
      // From now on -1 sends every text with this sample hash to the full index; a fresh key is
      // told apart by `inserted`.
      it->second = -1;
    }
    auto [fit, finserted] = full_index_.try_emplace(FullHash(entry), -1);
    if (!finserted) {
      const int32_t found = FindInChain(fit->second, entry, nullptr);
      if (found >= 0) {
        entries_.SetLength(start);
        ++total_;
        return found;
      }
    }
    const int32_t index = AppendEntry(start, fit->second);
    fit->second = index;
    ++total_;
    return index;
  } catch (...) {
    entries_.SetLength(start);
    throw;
  }
}

int64_t XlsSharedStrings::EstimateSize() const noexcept {
  if (!created_) return 0;
  const int64_t b = end_;
  const int64_t n = static_cast<int64_t>(offsets_.size());
  // Adds five bytes per Continue, its header and repeated flags byte, and eight per ExtSST bucket
  // of eight texts. For 100,000 bytes and 1,000 texts that is 60 + 100,000 + 1,000 + 30 = 101,090.
  return b / 8221 * 5 + b + n / 8 * 8 + 30;
}

void XlsSharedStrings::Write(BiffBuffer& out) const {
  const int64_t n = static_cast<int64_t>(offsets_.size());
  if (n == 0) return;
  // The bucket size grows with the table so that ExtSST holds at most 128 buckets: 1,000 texts
  // give buckets of 8 and 125 of them, 10,000 give buckets of 79 and 127 of them.
  int64_t bucket = (n + 127) / 128;
  if (bucket < 9) bucket = 8;
  struct Bucket {
    uint32_t ib;
    uint16_t cb_offset;
  };
  std::vector<Bucket> buckets;
  buckets.reserve(static_cast<size_t>((n + bucket - 1) / bucket));

  int32_t header = out.Length();  // start of the current record's header
  int32_t placeholder = Biff8Records::BeginRecord(out, Biff8Records::kSst);
  out.WriteInt32(static_cast<int32_t>(std::min<int64_t>(total_, INT32_MAX)));
  out.WriteInt32(static_cast<int32_t>(n));
  auto free_space = [&] { return BiffBuffer::kMaxRecordPayload - (out.Length() - header - 4); };
  auto next_record = [&] {
    out.PatchRecordLength(placeholder);
    header = out.Length();
    placeholder = Biff8Records::BeginRecord(out, Biff8Records::kContinue);
  };
  for (int64_t i = 0; i < n; ++i) {
    const std::span<const uint8_t> e = Entry(static_cast<int32_t>(i));
    const uint8_t flags = e[2];
    const int32_t w = flags == 1 ? 2 : 1;
    // A text's three-byte prefix and its first character must share a record, so 16-bit text needs
    // five free bytes. This runs before the bucket is noted, so the noted position is where the
    // text really starts.
    if (free_space() < 3 + w) next_record();
    if (i % bucket == 0) {
      buckets.push_back({static_cast<uint32_t>(out.Length()), static_cast<uint16_t>(out.Length() - header)});
    }
    out.Append(e.first(3));
    std::span<const uint8_t> rest = e.subspan(3);
    while (!rest.empty()) {
      // Rounds down to whole characters: 7 free bytes hold 6 bytes of 16-bit text.
      const int32_t room = free_space() / w * w;
      size_t take = std::min(rest.size(), static_cast<size_t>(room));
      if (w == 2 && take < rest.size() && EndsInHighSurrogate(rest.first(take))) {
        // The Continue takes the whole pair: readers that decode each
        // record's piece of UTF-16 on its own (xlrd) refuse the workbook
        // over half a character.
        take -= 2;
      }
      // Nothing more fits, so the text goes on in a Continue record, which must open with the
      // flags byte again. Its 8,223 remaining bytes ensure that the next pass makes progress.
      if (take == 0) {
        next_record();
        out.WriteByte(flags);
        continue;
      }
      out.Append(rest.first(take));
      rest = rest.subspan(take);
    }
  }
  out.PatchRecordLength(placeholder);

  const int32_t ext = Biff8Records::BeginRecord(out, Biff8Records::kExtSst);
  out.WriteUInt16(static_cast<uint16_t>(bucket));
  for (const Bucket& b : buckets) {
    out.WriteInt32(static_cast<int32_t>(b.ib));
    out.WriteUInt16(b.cb_offset);
    out.WriteUInt16(0);
  }
  out.PatchRecordLength(ext);
}

}  // namespace tabulo
