// Walks a "Workbook" stream written by the XLS writer and checks the
// offsets our own reader never needs: each BoundSheet8 lbPlyPos at a
// worksheet BOF, Index ibXF at DefColWidth, each rgibRw at a DBCell, the
// DBCell offsets at Row and cell records, ExtSST entries at string heads,
// SST pieces that part no character (nor a surrogate pair), and no record
// payload above 8,224 bytes. Returns what is wrong, one line
// per fault; empty when all holds.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace tabulo::xls_test {

struct Rec {
  uint32_t offset;
  uint16_t type;
  uint16_t length;
  const uint8_t* payload;
};

inline uint32_t U16(const uint8_t* p) { return p[0] | (p[1] << 8); }
inline uint32_t U32(const uint8_t* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

inline std::vector<Rec> Records(const std::vector<uint8_t>& s, std::string* errors) {
  std::vector<Rec> out;
  size_t at = 0;
  while (at + 4 <= s.size()) {
    const uint16_t type = static_cast<uint16_t>(U16(&s[at]));
    const uint16_t len = static_cast<uint16_t>(U16(&s[at + 2]));
    if (type == 0 && len == 0) break;  // padding after the last EOF
    if (len > 8224) *errors += "record at " + std::to_string(at) + " has payload " + std::to_string(len) + "\n";
    if (at + 4 + len > s.size()) {
      *errors += "record at " + std::to_string(at) + " runs past the stream\n";
      break;
    }
    out.push_back({static_cast<uint32_t>(at), type, len, &s[at + 4]});
    at += 4 + len;
  }
  return out;
}

inline bool IsCellRecord(uint16_t type) {
  return type == 0x0203 || type == 0x027E || type == 0x00BD || type == 0x0204 || type == 0x00FD ||
         type == 0x0205 || type == 0x0201;
}

inline std::string CheckWorkbookStream(const std::vector<uint8_t>& stream) {
  std::string e;
  const std::vector<Rec> recs = Records(stream, &e);
  std::map<uint32_t, size_t> by_offset;
  for (size_t i = 0; i < recs.size(); ++i) by_offset[recs[i].offset] = i;
  auto at = [&](uint32_t off) -> const Rec* {
    auto it = by_offset.find(off);
    return it == by_offset.end() ? nullptr : &recs[it->second];
  };

  // Globals: BoundSheet8 targets; SST string heads and ExtSST.
  std::vector<uint32_t> plies;
  std::vector<uint32_t> heads;  // stream offset of each string head
  size_t i = 0;
  for (; i < recs.size() && recs[i].type != 0x000A; ++i) {
    const Rec& r = recs[i];
    if (r.type == 0x0085) plies.push_back(U32(r.payload));
    if (r.type == 0x00FC) {
      // Walk the strings across the Continue records.
      const uint32_t unique = U32(r.payload + 4);
      size_t ri = i;
      uint32_t pos = 8;
      for (uint32_t k = 0; k < unique; ++k) {
        if (pos >= recs[ri].length) {
          ++ri;
          pos = 0;
          if (ri >= recs.size() || recs[ri].type != 0x003C) {
            e += "SST ends early\n";
            break;
          }
        }
        heads.push_back(recs[ri].offset + 4 + pos);
        uint32_t cch = U16(recs[ri].payload + pos);
        bool high = recs[ri].payload[pos + 2] & 1;
        pos += 3;
        while (cch > 0) {
          if (pos >= recs[ri].length) {
            ++ri;
            if (ri >= recs.size() || recs[ri].type != 0x003C) {
              e += "SST string runs out\n";
              return e;
            }
            high = recs[ri].payload[0] & 1;
            pos = 1;
          }
          const uint32_t w = high ? 2 : 1;
          const uint32_t fit = (recs[ri].length - pos) / w;
          const uint32_t take = std::min(fit, cch);
          if (take == 0) {
            e += "SST splits a character\n";
            return e;
          }
          cch -= take;
          pos += take * w;
          // A piece that ends in the first half of a pair while the text
          // goes on leaves both halves unreadable to a reader that decodes
          // each record's piece alone.
          if (high && cch > 0 && (recs[ri].payload[pos - 1] & 0xFC) == 0xD8) {
            e += "SST splits a surrogate pair\n";
            return e;
          }
        }
      }
    }
    if (r.type == 0x00FF) {
      const uint32_t dsst = U16(r.payload);
      const uint32_t n = (r.length - 2) / 8;
      for (uint32_t b = 0; b < n; ++b) {
        const uint32_t ib = U32(r.payload + 2 + 8 * b);
        const uint32_t cb = U16(r.payload + 6 + 8 * b);
        const size_t k = static_cast<size_t>(b) * dsst;
        if (k >= heads.size() || heads[k] != ib) e += "ExtSST bucket " + std::to_string(b) + " misses its head\n";
        // cbOffset counts from the header of the record holding ib.
        auto it = by_offset.upper_bound(ib);
        if (it == by_offset.begin() || ib - std::prev(it)->first != cb) {
          e += "ExtSST bucket " + std::to_string(b) + " has a wrong cbOffset\n";
        }
      }
    }
  }

  for (uint32_t ply : plies) {
    const Rec* bof = at(ply);
    if (bof == nullptr || bof->type != 0x0809 || U16(bof->payload + 2) != 0x0010) {
      e += "lbPlyPos " + std::to_string(ply) + " is no worksheet BOF\n";
      continue;
    }
    size_t k = by_offset[ply] + 1;
    const Rec& index = recs[k];
    if (index.type != 0x020B) {
      e += "sheet at " + std::to_string(ply) + " has no Index\n";
      continue;
    }
    const uint32_t rows = U32(index.payload + 8);
    const Rec* dcw = at(U32(index.payload + 12));
    if (dcw == nullptr || dcw->type != 0x0055) e += "ibXF misses DefColWidth\n";
    const uint32_t blocks = (index.length - 16) / 4;
    if (blocks != (rows + 31) / 32) e += "Index has " + std::to_string(blocks) + " blocks\n";
    for (uint32_t b = 0; b < blocks; ++b) {
      const uint32_t off = U32(index.payload + 16 + 4 * b);
      const Rec* db = at(off);
      if (db == nullptr || db->type != 0x00D7) {
        e += "rgibRw " + std::to_string(b) + " misses its DBCell\n";
        continue;
      }
      const uint32_t first_row = off - U32(db->payload);
      const Rec* row = at(first_row);
      if (row == nullptr || row->type != 0x0208 || U16(row->payload) != b * 32) {
        e += "DBCell " + std::to_string(b) + " misses its first Row\n";
        continue;
      }
      const uint32_t v = (db->length - 4) / 2;
      uint32_t cell = first_row + 20 + U16(db->payload + 4);
      for (uint32_t r = 0; r < v; ++r) {
        if (r > 0) {
          const uint32_t d = U16(db->payload + 4 + 2 * r);
          if (d == 0xFFFF) break;
          cell += d;
        }
        const Rec* c = at(cell);
        if (c == nullptr || !IsCellRecord(c->type) || U16(c->payload) != b * 32 + r) {
          e += "DBCell " + std::to_string(b) + " row " + std::to_string(r) + " misses its first cell\n";
          break;
        }
      }
    }
  }
  return e;
}

}  // namespace tabulo::xls_test
