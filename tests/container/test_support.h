// Test helpers: a memory stream with the host's stream semantics and a small
// byte-level TIFF builder for files no library would write (loops, damage).
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/host_abi.h"

// Keeps pos within 0 to data.size() as long as it is moved through the methods, which Read relies
// on when it subtracts the two. The counters include failed calls, so tests can aim a failure at a
// call by its number.
class VectorStream : public HostStream {
 public:
  explicit VectorStream(std::vector<uint8_t> bytes = {}) : data(std::move(bytes)) {}
  std::vector<uint8_t> data;
  uint64_t pos = 0;
  int seeks = 0, reads = 0, writes = 0;
  // Counted from 0, so -1 matches no write. Only that one write fails; later ones go through
  // again.
  int failWriteAt = -1;  // index of the write that fails

  int64_t Reserved0() override { return 0; }
  int64_t Position() override { return int64_t(pos); }
  int64_t Reserved1() override { return 0; }
  int64_t Size() override { return int64_t(data.size()); }
  int64_t Reserved2() override { return 0; }
  // Origin 0 is the start, 1 the current position, anything else the end. Seeking exactly to the
  // end is allowed, which is how data gets appended; one byte further fails and leaves pos alone.
  int64_t Seek(uint32_t origin, int64_t offset) override {
    ++seeks;
    int64_t base = origin == 0 ? 0 : origin == 1 ? int64_t(pos) : int64_t(data.size());
    int64_t target = base + offset;
    if (target < 0 || uint64_t(target) > data.size()) return StreamFailure(0x820203EB);
    pos = uint64_t(target);
    return target;
  }
  int64_t Read(void* buffer, uint32_t count) override {
    ++reads;
    // A short read copies nothing and does not move, but reports what was available: 20 bytes
    // asked for at 90 of 100 report 10.
    if (pos + count > data.size()) return StreamFailure(rc::kStreamShortRead, uint32_t(data.size() - pos));
    std::memcpy(buffer, data.data() + pos, count);
    pos += count;
    return count;
  }
  int64_t Write(const void* buffer, uint32_t count) override {
    if (writes++ == failWriteAt) return StreamFailure(0x820203EC);
    // Only a write past the end enlarges the data: 4 bytes at position 6 of 8 make it 10 long.
    // Resizing comes before data() is taken, since it may move the buffer.
    if (pos + count > data.size()) data.resize(pos + count);
    std::memcpy(data.data() + pos, buffer, count);
    pos += count;
    return count;
  }
  // Leaves pos and the read counter untouched and ignores the third argument.
  int64_t ReadAt(void* buffer, uint32_t count, uint32_t, int64_t offset) override {
    if (offset < 0 || uint64_t(offset) > data.size()) return StreamFailure(rc::kStreamShortRead, 0);
    uint64_t avail = data.size() - uint64_t(offset);
    if (avail < count) return StreamFailure(rc::kStreamShortRead, uint32_t(avail));
    std::memcpy(buffer, data.data() + offset, count);
    return count;
  }
};

// Builds classic TIFF files byte by byte in either byte order.
class TiffBuilder {
 public:
  // The 8-byte header starts with a first-IFD offset of 0, so the file has no pages until SetFirst
  // is called.
  explicit TiffBuilder(bool bigEndian = false) : big(bigEndian) {
    bytes = {uint8_t(big ? 'M' : 'I'), uint8_t(big ? 'M' : 'I'), 0, 0, 0, 0, 0, 0};
    Put16At(2, 42);
  }
  bool big;
  std::vector<uint8_t> bytes;

  struct Entry {
    uint16_t tag, type;
    uint32_t count;
    std::vector<uint8_t> data;  // values in file order; inline when <= 4 bytes
    uint32_t rawValue = 0;      // used when data is empty: the value field as is
    // This flag alone makes AddIfd write rawValue.
    bool raw = false;
  };

  // Bytes per value for a TIFF field type; types not listed, such as ASCII, count as 1.
  static uint32_t TypeSize(uint16_t t) {
    switch (t) {
      case 3: case 8: return 2;
      case 4: case 9: case 11: case 13: return 4;
      case 5: case 10: case 12: return 8;
      default: return 1;
    }
  }
  // Values are encoded in this builder's byte order, so entries belong in the builder that made
  // them. The count is in values, not bytes: three shorts are count 3 and 6 bytes.
  Entry Shorts(uint16_t tag, std::vector<uint16_t> v) const {
    Entry e{tag, 3, uint32_t(v.size()), {}};
    for (uint16_t x : v) Append16(e.data, x);
    return e;
  }
  // Any other 4-byte type can be passed, such as 13 for IFD offsets.
  Entry Longs(uint16_t tag, std::vector<uint32_t> v, uint16_t type = 4) const {
    Entry e{tag, type, uint32_t(v.size()), {}};
    for (uint32_t x : v) Append32(e.data, x);
    return e;
  }
  Entry Rational(uint16_t tag, uint32_t num, uint32_t den, uint16_t type = 5) const {
    Entry e{tag, type, 1, {}};
    Append32(e.data, num);
    Append32(e.data, den);
    return e;
  }
  // The count includes the terminator: "abc" gives 4 and stays inline, "abcd" gives 5 and is
  // stored outside the entry.
  Entry Ascii(uint16_t tag, const std::string& s, bool terminate = true) const {
    Entry e{tag, 2, uint32_t(s.size() + (terminate ? 1 : 0)), {}};
    e.data.assign(s.begin(), s.end());
    if (terminate) e.data.push_back(0);
    return e;
  }
  // An entry whose value field is given as is (offsets pointing anywhere).
  Entry Raw(uint16_t tag, uint16_t type, uint32_t count, uint32_t valueField) const {
    Entry e{tag, type, count, {}};
    e.rawValue = valueField;
    e.raw = true;
    return e;
  }

  // Appends an IFD (values first, then the IFD) and returns its offset; the
  // next offset is left 0 and set with Link.
  uint32_t AddIfd(std::vector<Entry> entries) {
    // Two passes, because an entry needs the offset of its outside values before it can be
    // written. Entries keep the order given; sorting by tag is up to the caller.
    std::vector<uint32_t> valueOffsets(entries.size(), 0);
    for (size_t i = 0; i < entries.size(); ++i) {
      if (!entries[i].raw && entries[i].data.size() > 4) {
        valueOffsets[i] = uint32_t(bytes.size());
        bytes.insert(bytes.end(), entries[i].data.begin(), entries[i].data.end());
        // Keeps values and the IFD on even offsets, as TIFF asks: 9 bytes stored at 8 end at 17
        // and are padded to 18.
        if (bytes.size() & 1) bytes.push_back(0);
      }
    }
    uint32_t at = uint32_t(bytes.size());
    Append16(bytes, uint16_t(entries.size()));
    for (size_t i = 0; i < entries.size(); ++i) {
      const Entry& e = entries[i];
      Append16(bytes, e.tag);
      Append16(bytes, e.type);
      Append32(bytes, e.count);
      if (e.raw) {
        Append32(bytes, e.rawValue);
      } else if (e.data.size() > 4) {
        Append32(bytes, valueOffsets[i]);
      } else {
        // Short values are left-justified in the field whatever the byte order: a single short 5
        // becomes 05 00 00 00 in II and 00 05 00 00 in MM.
        uint8_t field[4] = {0, 0, 0, 0};
        std::memcpy(field, e.data.data(), e.data.size());
        bytes.insert(bytes.end(), field, field + 4);
      }
    }
    Append32(bytes, 0);
    return at;
  }
  // A plain 1-sample page of the given size with the usual tags.
  uint32_t AddPage(uint32_t width, uint32_t height, std::vector<Entry> extra = {}) {
    uint32_t strip = uint32_t(bytes.size());
    // One byte per pixel, uncompressed and in a single strip, hence width * height bytes. They are
    // stored before the IFD, which needs their offset.
    bytes.resize(bytes.size() + width * height, 0x80);
    if (bytes.size() & 1) bytes.push_back(0);
    std::vector<Entry> e = {Longs(256, {width}), Longs(257, {height}), Shorts(258, {8}), Shorts(259, {1}),
                            Shorts(262, {1}),    Longs(273, {strip}), Shorts(277, {1}), Longs(278, {height}),
                            Longs(279, {width * height})};
    for (auto& x : extra) e.push_back(x);
    // Merges the extra entries into ascending tag order, which TIFF requires. An extra with a
    // usual tag does not replace it; both are written.
    std::sort(e.begin(), e.end(), [](const Entry& a, const Entry& b) { return a.tag < b.tag; });
    return AddIfd(e);
  }
  void SetFirst(uint32_t offset) { Put32At(4, offset); }
  // Sets the next-IFD field of the IFD at ifd.
  void Link(uint32_t ifd, uint32_t next) {
    // The next field follows the 2-byte count and n entries of 12 bytes: for 9 entries at offset 8
    // it lies at 118. Pointing it at an earlier IFD makes a loop.
    uint16_t n = Get16At(ifd);
    Put32At(ifd + 2 + 12 * n, next);
  }
  std::vector<uint8_t> Bytes() const { return bytes; }

  void Append16(std::vector<uint8_t>& v, uint16_t x) const {
    if (big) {
      v.push_back(uint8_t(x >> 8));
      v.push_back(uint8_t(x));
    } else {
      v.push_back(uint8_t(x));
      v.push_back(uint8_t(x >> 8));
    }
  }
  // Built from two 16-bit halves, so 0x01020304 becomes 01 02 03 04 in MM and 04 03 02 01 in II.
  void Append32(std::vector<uint8_t>& v, uint32_t x) const {
    if (big) {
      Append16(v, uint16_t(x >> 16));
      Append16(v, uint16_t(x));
    } else {
      Append16(v, uint16_t(x));
      Append16(v, uint16_t(x >> 16));
    }
  }
  // Overwrites bytes that must already exist; it never extends the file.
  void Put16At(size_t at, uint16_t x) {
    std::vector<uint8_t> t;
    Append16(t, x);
    std::memcpy(&bytes[at], t.data(), 2);
  }
  void Put32At(size_t at, uint32_t x) {
    std::vector<uint8_t> t;
    Append32(t, x);
    std::memcpy(&bytes[at], t.data(), 4);
  }
  uint16_t Get16At(size_t at) const {
    return big ? uint16_t(bytes[at] << 8 | bytes[at + 1]) : uint16_t(bytes[at] | bytes[at + 1] << 8);
  }
};
