// Pages for the JPEG fuzz target (fuzz_jpeg.cpp says what the input bytes
// choose) and its seeds: real table streams, headers and scans made with
// libjpeg, placed in a small TIFF.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "jpeg_stream.h"

namespace jpegfuzz {

using Bytes = std::vector<uint8_t>;

// The values are the low three bits of input byte 0: BuildPage compares data[0] & 7 with them and
// Seed writes them back, so reordering them changes the page that an existing input builds.
enum Layout { kStripsAfterTables, kWholeStreams, kTiles, kInterchange, kFromTables, kStripsFollow, kInputTables, kBig };

// Uses the same choice as Photometric and must stay in step with it: choices 0 and 1 (values 6 and
// 2) have three components, 2 (value 1) has one and 3 (value 5) has four.
inline int Components(int photometricChoice) { return photometricChoice == 2 ? 1 : photometricChoice == 3 ? 4 : 3; }
inline uint16_t Photometric(int choice) {
  static const uint16_t p[4] = {6, 2, 1, 5};
  return p[choice & 3];
}

// A stream of w x h made by libjpeg, without JFIF or Adobe markers;
// tablesOnly: the table stream.
inline Bytes Stream(int components, uint32_t w, uint32_t h, bool tablesOnly, uint16_t photometric) {
  testjpeg::StreamOptions options;
  options.width = w;
  options.height = h;
  options.components = components;
  options.rgb = components == 3 && photometric == 2;
  options.quality = 75;
  options.markers = false;
  options.tablesOnly = tablesOnly;
  const size_t rowBytes = size_t(w) * components;
  return testjpeg::Encode(options, [rowBytes](uint32_t y, uint8_t* row) {
    // The pattern depends only on position and wraps at 256, so equal arguments give the encoder
    // equal pixels.
    for (size_t i = 0; i < rowBytes; ++i) row[i] = uint8_t(i * 7 + y * 5);
  });
}

// Table bodies of a stream: quantisation (64 bytes), DC and AC (counts and
// values), in stream order.
struct Tables {
  std::vector<Bytes> quant, dc, ac;
};
// Walks the marker segments from just past the two-byte SOI, and stops at EOI, at a scan header,
// at a byte that is not 0xFF or at a segment that would run past the end.
inline Tables Split(const Bytes& s) {
  Tables t;
  size_t i = 2;
  while (i + 4 <= s.size() && s[i] == 0xFF) {
    const uint8_t code = s[i + 1];
    if (code == 0xD9 || code == 0xDA) break;
    // The length counts its own two bytes but not the marker, so the body holds length - 2 bytes
    // and the next marker is at i + 2 + length.
    const size_t length = size_t(s[i + 2]) << 8 | s[i + 3];
    if (i + 2 + length > s.size()) break;
    const uint8_t* body = &s[i + 4];
    // One segment can hold several tables, each an identifier byte and 64 values; the identifier
    // is dropped, so only the order tells the tables apart.
    if (code == 0xDB)
      for (size_t k = 0; k + 65 <= length - 2; k += 65) t.quant.push_back(Bytes(body + k + 1, body + k + 65));
    if (code == 0xC4)
      for (size_t k = 0; k + 17 <= length - 2;) {
        // The 16 counts add up to the number of values that follow. With a sum of 12 the table
        // takes 17 + 12 = 29 bytes, of which the 28 after the class byte are kept.
        size_t n = 0;
        for (int j = 0; j < 16; ++j) n += body[k + 1 + j];
        (body[k] >> 4 ? t.ac : t.dc).push_back(Bytes(body + k + 1, body + k + 17 + n));
        k += 17 + n;
      }
    i += 2 + length;
  }
  return t;
}

// The bytes after a stream's scan header, without EOI.
inline Bytes ScanData(const Bytes& s) {
  for (size_t i = 0; i + 4 <= s.size(); ++i)
    if (s[i] == 0xFF && s[i + 1] == 0xDA) {
      const size_t length = size_t(s[i + 2]) << 8 | s[i + 3];
      // With the scan header at 100 and a length of 12 the data starts at 114; the last two bytes
      // are taken to be EOI and left out.
      const size_t start = i + 2 + length, end = s.size() >= 2 ? s.size() - 2 : s.size();
      return start < end ? Bytes(s.begin() + long(start), s.begin() + long(end)) : Bytes();
    }
  return {};
}

// A minimal classic TIFF writer: one IFD after the blobs.
class Tiff {
 public:
  explicit Tiff(bool big) : big_(big) {
    // Bytes 4 to 7 stay zero until Finish knows where the IFD lies.
    b_ = {uint8_t(big ? 'M' : 'I'), uint8_t(big ? 'M' : 'I'), 0, 0, 0, 0, 0, 0};
    Put16(2, 42);
  }
  // Pads to an even offset first, as TIFF wants for values and IFDs. An empty blob adds no data,
  // so the next blob can get the same offset.
  uint32_t Blob(const Bytes& d) {
    if (b_.size() & 1) b_.push_back(0);
    const uint32_t at = uint32_t(b_.size());
    b_.insert(b_.end(), d.begin(), d.end());
    return at;
  }
  // type 3 SHORT, 4 LONG, 7 UNDEFINED (values are byte offsets then: `raw`)
  void Entry(uint16_t tag, uint16_t type, std::vector<uint32_t> v) { e_.push_back({tag, type, std::move(v), 0, 0}); }
  // For data already placed with Blob: the empty value list tells Finish to write count and offset
  // as given.
  void Raw(uint16_t tag, uint16_t type, uint32_t count, uint32_t offset) {
    e_.push_back({tag, type, {}, count, offset});
  }
  // Call it once, after the last Blob and Entry: it appends the long value arrays and the IFD to
  // the buffer and alters the entries. TIFF wants the entries in ascending tag order, hence the
  // sort.
  Bytes Finish() {
    std::sort(e_.begin(), e_.end(), [](const E& a, const E& b) { return a.tag < b.tag; });
    std::vector<uint32_t> fields;
    for (E& e : e_) {
      if (e.values.empty()) {
        fields.push_back(e.offset);
        continue;
      }
      const uint32_t width = e.type == 3 ? 2 : 4;
      e.count = uint32_t(e.values.size());
      // Two SHORTs take 4 bytes and stay in the entry; three take 6 and go to a blob, with the
      // offset in their place.
      if (e.count * width <= 4) {
        uint8_t f[4] = {0, 0, 0, 0};
        for (size_t k = 0; k < e.values.size(); ++k) Encode(f + k * width, e.values[k], width);
        uint32_t v;
        // Copied as bytes, since the values are already encoded from the left; Put32 would reverse
        // them whenever file and host order differ.
        std::memcpy(&v, f, 4);
        fields.push_back(v);
        e.type |= 0x8000;  // inline, already in file order
      } else {
        Bytes d(e.count * width);
        for (size_t k = 0; k < e.values.size(); ++k) Encode(&d[k * width], e.values[k], width);
        fields.push_back(Blob(d));
      }
    }
    if (b_.size() & 1) b_.push_back(0);
    Put32(4, uint32_t(b_.size()));
    const size_t at = b_.size();
    // Two bytes for the entry count, 12 for each entry and four for the next IFD's offset, left
    // zero because there is no second page.
    b_.resize(at + 2 + 12 * e_.size() + 4, 0);
    Put16(at, uint32_t(e_.size()));
    for (size_t i = 0; i < e_.size(); ++i) {
      const size_t p = at + 2 + 12 * i;
      Put16(p, e_[i].tag);
      Put16(p + 2, e_[i].type & 0x7FFF);
      Put32(p + 4, e_[i].count);
      if (e_[i].type & 0x8000)
        std::memcpy(&b_[p + 8], &fields[i], 4);
      else
        Put32(p + 8, fields[i]);
    }
    return b_;
  }

 private:
  struct E {
    uint16_t tag, type;
    std::vector<uint32_t> values;
    uint32_t count, offset;
  };
  void Encode(uint8_t* p, uint32_t v, uint32_t width) {
    // For 0x0102 in two bytes, big-endian order writes 01 02 and little-endian order 02 01.
    for (uint32_t k = 0; k < width; ++k) p[k] = uint8_t(big_ ? v >> (8 * (width - 1 - k)) : v >> (8 * k));
  }
  void Put16(size_t p, uint32_t v) { Encode(&b_[p], v, 2); }
  void Put32(size_t p, uint32_t v) { Encode(&b_[p], v, 4); }
  bool big_;
  Bytes b_;
  std::vector<E> e_;
};

// The page for the fuzz input (empty when the input is too short).
inline Bytes BuildPage(const uint8_t* data, size_t size) {
  if (size < 4) return {};
  const int layout = data[0] & 7, photoChoice = (data[0] >> 3) & 3;
  const uint32_t w = uint32_t(data[1]) + 1, h = uint32_t(data[2]) + 1;
  uint32_t chunks = uint32_t(data[3] & 7) + 1;
  const uint16_t photometric = Photometric(photoChoice);
  const int n = Components(photoChoice);
  data += 4;
  size -= 4;
  // Indexed by the photometric choice and built on the first call only, so later inputs don't pay
  // for the encoder.
  static Bytes tables[4] = {Stream(3, 16, 16, true, 6), Stream(3, 16, 16, true, 2), Stream(1, 16, 16, true, 1),
                            Stream(4, 16, 16, true, 5)};
  const Bytes& tableStream = tables[photoChoice];
  Tiff t(layout == kBig);
  const bool oldStyle = layout == kInterchange || layout == kFromTables || layout == kStripsFollow;
  const bool tiled = layout == kTiles;
  const uint32_t tileSize = 16;
  // Tiles ignore the chunk count in the input: a 17 x 33 page needs 2 x 3 = 6 tiles.
  if (tiled) chunks = ((w + tileSize - 1) / tileSize) * ((h + tileSize - 1) / tileSize);
  uint32_t rowsPerStrip = tiled ? tileSize : (h + chunks - 1) / chunks;
  // Rounding up can leave fewer strips than asked for: 10 rows in 8 chunks give 2 rows per strip,
  // hence 5 strips.
  if (!tiled) chunks = (h + rowsPerStrip - 1) / rowsPerStrip;
  // JPEGTables from the input takes its first half.
  size_t tablesFromInput = layout == kInputTables ? size / 2 : 0;
  if (layout == kInputTables) t.Raw(347, 7, uint32_t(tablesFromInput), t.Blob(Bytes(data, data + tablesFromInput)));
  if (layout == kStripsAfterTables || layout == kTiles || layout == kBig)
    t.Raw(347, 7, uint32_t(tableStream.size()), t.Blob(tableStream));
  const uint8_t* rest = data + tablesFromInput;
  const size_t restSize = size - tablesFromInput;
  std::vector<uint32_t> offsets, counts;
  uint32_t headerAt = 0, headerLength = 0;
  if (layout == kStripsFollow) {
    // A real header up to the scan header; the strips follow it.
    Bytes header = Stream(n, w, h, false, photometric);
    for (size_t i = 0; i + 4 <= header.size(); ++i)
      if (header[i] == 0xFF && header[i + 1] == 0xDA) {
        // Cuts right after the scan header, so that the input's bytes stand where the
        // entropy-coded data would begin.
        header.resize(i + 2 + (size_t(header[i + 2]) << 8 | header[i + 3]));
        break;
      }
    headerAt = t.Blob(header);
    headerLength = uint32_t(header.size());
  }
  for (uint32_t i = 0; i < chunks; ++i) {
    // The pieces meet without gaps: 10 bytes in 3 chunks split at 0, 3, 6 and 10. With fewer bytes
    // than chunks some are empty, but still get an offset and a count.
    const size_t from = restSize * i / chunks, to = restSize * (i + 1) / chunks;
    offsets.push_back(t.Blob(Bytes(rest + from, rest + to)));
    counts.push_back(uint32_t(to - from));
  }
  t.Entry(256, 4, {w});
  t.Entry(257, 4, {h});
  t.Entry(258, 3, std::vector<uint32_t>(size_t(n), 8));
  t.Entry(259, 3, {oldStyle ? 6u : 7u});
  t.Entry(262, 3, {photometric});
  t.Entry(277, 3, {uint32_t(n)});
  if (tiled) {
    t.Entry(322, 3, {tileSize});
    t.Entry(323, 3, {tileSize});
    t.Entry(324, 4, offsets);
    t.Entry(325, 4, counts);
  } else {
    t.Entry(273, 4, offsets);
    t.Entry(278, 4, {rowsPerStrip});
    t.Entry(279, 4, counts);
  }
  if (photometric == 6) t.Entry(530, 3, {2, 2});
  if (layout == kInterchange) t.Entry(513, 4, {offsets[0]});
  if (layout == kStripsFollow) {
    t.Entry(513, 4, {headerAt});
    t.Entry(514, 4, {headerLength});
    t.Entry(32934, 4, {0});
  }
  if (layout == kFromTables) {
    const Tables parts = Split(tableStream);
    std::vector<uint32_t> q, dc, ac;
    // One offset per component. When there are fewer tables than components the last one is
    // reused: two tables for three components give 0, 1, 1.
    for (int k = 0; k < n && !parts.quant.empty() && !parts.dc.empty() && !parts.ac.empty(); ++k) {
      q.push_back(t.Blob(parts.quant[std::min<size_t>(size_t(k), parts.quant.size() - 1)]));
      dc.push_back(t.Blob(parts.dc[std::min<size_t>(size_t(k), parts.dc.size() - 1)]));
      ac.push_back(t.Blob(parts.ac[std::min<size_t>(size_t(k), parts.ac.size() - 1)]));
    }
    t.Entry(519, 4, q);
    t.Entry(520, 4, dc);
    t.Entry(521, 4, ac);
  }
  return t.Finish();
}

// The seed for a layout and photometric choice: the chunks' bytes come from
// real streams of the page's size (scan data only where the page supplies
// the headers).
inline Bytes Seed(int layout, int photoChoice, uint32_t w, uint32_t h) {
  const uint16_t photometric = Photometric(photoChoice);
  const int n = Components(photoChoice);
  // The zero in byte 3 asks for one chunk, so in the strip layouts the whole stream lands in a
  // single strip. Width and height must be 1 to 256 to fit their bytes.
  Bytes s = {uint8_t(layout | photoChoice << 3), uint8_t(w - 1), uint8_t(h - 1), 0};
  Bytes stream = Stream(n, w, h, false, photometric);
  if (layout == kFromTables || layout == kStripsFollow) stream = ScanData(stream);
  if (layout == kInputTables) {
    Bytes tables = Stream(n, 16, 16, true, photometric);
    s.insert(s.end(), tables.begin(), tables.end());
    // The strips take the second half: pad the stream to the same length.
    while (stream.size() < tables.size()) stream.push_back(0);
    stream.resize(std::max(stream.size(), tables.size()));
    Bytes padded = tables;
    // BuildPage cuts the input in the middle, so both halves need one length: tables of 600 bytes
    // and a stream of 900 become 900 each.
    padded.resize(stream.size(), 0);
    // Drops the unpadded tables added above and keeps the four choice bytes.
    s.resize(4);
    s.insert(s.end(), padded.begin(), padded.end());
  }
  s.insert(s.end(), stream.begin(), stream.end());
  return s;
}

}  // namespace jpegfuzz
