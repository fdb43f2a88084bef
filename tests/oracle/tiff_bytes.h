// Byte-level TIFF writer for damaged files: IFDs, entries and value blocks
// placed where a test wants them, including where no writer would put them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace oracle {

struct RawEntry {
  uint16_t tag = 0;
  uint16_t type = 0;
  uint32_t count = 0;
  // Values in host order; written in the file's order, inline or out of line.
  std::vector<uint32_t> values;
  std::vector<uint8_t> bytes;  // for byte-sized types
  // When set, the value field holds this offset as it stands.
  bool rawOffset = false;
  uint32_t offset = 0;
};

inline RawEntry Short(uint16_t tag, std::vector<uint32_t> v) {
  RawEntry e;
  e.tag = tag;
  e.type = 3;
  e.count = static_cast<uint32_t>(v.size());
  e.values = std::move(v);
  return e;
}
inline RawEntry Long(uint16_t tag, std::vector<uint32_t> v, uint16_t type = 4) {
  RawEntry e = Short(tag, std::move(v));
  e.type = type;
  return e;
}
inline RawEntry Ascii(uint16_t tag, const std::string& s, bool terminate = true) {
  RawEntry e;
  e.tag = tag;
  e.type = 2;
  e.bytes.assign(s.begin(), s.end());
  if (terminate) e.bytes.push_back(0);
  e.count = static_cast<uint32_t>(e.bytes.size());
  return e;
}
inline RawEntry Rational(uint16_t tag, uint32_t num, uint32_t den) {
  RawEntry e;
  e.tag = tag;
  e.type = 5;
  e.count = 1;
  e.values = {num, den};
  return e;
}
// An entry whose values lie at `offset`, wherever that is.
inline RawEntry Pointing(uint16_t tag, uint16_t type, uint32_t count, uint32_t offset) {
  RawEntry e;
  e.tag = tag;
  e.type = type;
  e.count = count;
  e.rawOffset = true;
  e.offset = offset;
  return e;
}

class TiffBytes {
 public:
  explicit TiffBytes(bool bigEndian = false) : be_(bigEndian) {
    b_ = {uint8_t(be_ ? 'M' : 'I'), uint8_t(be_ ? 'M' : 'I')};
    U16(42);
    U32(0);
  }

  uint32_t Size() const { return static_cast<uint32_t>(b_.size()); }
  std::vector<uint8_t>& Bytes() { return b_; }

  uint32_t AddBlob(const std::vector<uint8_t>& data) {
    Align();
    uint32_t at = Size();
    b_.insert(b_.end(), data.begin(), data.end());
    return at;
  }

  // Appends an IFD (its out-of-line values first) and returns its offset.
  uint32_t AddIfd(std::vector<RawEntry> entries, uint32_t next = 0) {
    // Value fields: inline data in file order, or an offset.
    std::vector<std::vector<uint8_t>> inlineData(entries.size());
    std::vector<uint32_t> offsets(entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
      RawEntry& e = entries[i];
      if (e.rawOffset) {
        offsets[i] = e.offset;
        continue;
      }
      std::vector<uint8_t> data = Encode(e);
      if (data.size() <= 4) {
        data.resize(4, 0);
        inlineData[i] = data;
      } else {
        offsets[i] = AddBlob(data);
      }
    }
    Align();
    uint32_t at = Size();
    U16(static_cast<uint32_t>(entries.size()));
    for (size_t i = 0; i < entries.size(); ++i) {
      U16(entries[i].tag);
      U16(entries[i].type);
      U32(entries[i].count);
      if (!inlineData[i].empty())
        b_.insert(b_.end(), inlineData[i].begin(), inlineData[i].end());
      else
        U32(offsets[i]);
    }
    U32(next);
    return at;
  }

  // A plain 8-bit grey page of w x h whose pixels sit in one shared strip.
  uint32_t AddPage(uint32_t w, uint32_t h, std::vector<RawEntry> extra = {}, uint32_t next = 0) {
    if (strip_ == 0) strip_ = AddBlob(std::vector<uint8_t>(64 * 64, 0x80));
    std::vector<RawEntry> e = {Long(256, {w}),     Long(257, {h}),     Short(258, {8}),
                               Short(259, {1}),    Short(262, {1}),    Long(273, {strip_}),
                               Short(277, {1}),    Long(278, {h}),     Long(279, {w * h})};
    for (RawEntry& x : extra) {
      bool replaced = false;
      for (RawEntry& y : e)
        if (y.tag == x.tag) {
          y = x;
          replaced = true;
        }
      if (!replaced) e.push_back(x);
    }
    return AddIfd(e, next);
  }

  void SetFirst(uint32_t offset) { Put32(4, offset); }
  // Position of the next-IFD field of the IFD at `ifd`.
  uint32_t NextField(uint32_t ifd) const { return ifd + 2 + 12 * Get16(ifd); }
  void SetNext(uint32_t ifd, uint32_t target) { Put32(NextField(ifd), target); }
  void Put32(uint32_t pos, uint32_t v) {
    for (int i = 0; i < 4; ++i) b_[pos + i] = uint8_t(be_ ? v >> (24 - 8 * i) : v >> (8 * i));
  }
  void Put16(uint32_t pos, uint32_t v) {
    b_[pos] = uint8_t(be_ ? v >> 8 : v);
    b_[pos + 1] = uint8_t(be_ ? v : v >> 8);
  }
  uint32_t Get16(uint32_t pos) const { return be_ ? (b_[pos] << 8 | b_[pos + 1]) : (b_[pos] | b_[pos + 1] << 8); }
  // Offset of the entry with `tag` in the IFD at `ifd`, 0 when there is none.
  uint32_t EntryAt(uint32_t ifd, uint16_t tag) const {
    for (uint32_t i = 0, n = Get16(ifd); i < n; ++i)
      if (Get16(ifd + 2 + 12 * i) == tag) return ifd + 2 + 12 * i;
    return 0;
  }

 private:
  static uint32_t TypeSize(uint16_t type) {
    switch (type) {
      case 3: case 8: return 2;
      case 4: case 9: case 11: case 13: return 4;
      case 5: case 10: case 12: return 8;
      default: return 1;
    }
  }
  std::vector<uint8_t> Encode(const RawEntry& e) const {
    if (TypeSize(e.type) == 1) return e.bytes;
    std::vector<uint8_t> out;
    uint32_t width = TypeSize(e.type) == 2 ? 2 : 4;
    for (uint32_t v : e.values)
      for (uint32_t i = 0; i < width; ++i)
        out.push_back(uint8_t(be_ ? v >> (8 * (width - 1 - i)) : v >> (8 * i)));
    return out;
  }
  void Align() {
    if (b_.size() & 1) b_.push_back(0);
  }
  void U16(uint32_t v) {
    b_.push_back(uint8_t(be_ ? v >> 8 : v));
    b_.push_back(uint8_t(be_ ? v : v >> 8));
  }
  void U32(uint32_t v) {
    for (int i = 0; i < 4; ++i) b_.push_back(uint8_t(be_ ? v >> (24 - 8 * i) : v >> (8 * i)));
  }

  bool be_;
  std::vector<uint8_t> b_;
  uint32_t strip_ = 0;
};

}  // namespace oracle
