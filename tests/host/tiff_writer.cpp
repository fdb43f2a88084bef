/*
 * Builds small TIFF files in memory, so tests can vary pages without stored samples. Write appends
 * each page's pixels, text and IFD in turn, then patches the IFD's offset into the link field left
 * open by the page before. ManyPages can compute every offset beforehand, so it allocates once and
 * fills in place. Both use the two Put helpers, which overwrite bytes that must already exist and
 * never grow the vector.
 */
#include "tiff_writer.h"

#include <algorithm>

namespace testtiff {
namespace {

void Put16(std::vector<uint8_t>& out, size_t at, uint32_t v) {
  out[at] = uint8_t(v);
  out[at + 1] = uint8_t(v >> 8);
}
void Put32(std::vector<uint8_t>& out, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + i] = uint8_t(v >> (8 * i));
}

struct Entry {
  uint16_t tag, type;
  uint32_t count, value;  // value or offset, already placed
};

}  // namespace

std::vector<uint8_t> Write(const std::vector<PageSpec>& pages) {
  std::vector<uint8_t> out(8, 0);
  out[0] = out[1] = 'I';
  Put16(out, 2, 42);
  size_t linkAt = 4;  // where the offset of the next IFD goes
  for (const PageSpec& p : pages) {
    // Pixels and the out-of-line description first, then the IFD.
    uint32_t pixels = static_cast<uint32_t>(out.size());
    uint32_t bytes = p.width * p.height;
    // 37 is odd, so 256 different bytes come before the pattern repeats; i = 7 gives 259, stored
    // as 3.
    for (uint32_t i = 0; i < bytes; ++i) out.push_back(uint8_t(i * 37));
    uint32_t text = 0, textCount = 0;
    if (!p.description.empty()) {
      text = static_cast<uint32_t>(out.size());
      out.insert(out.end(), p.description.begin(), p.description.end());
      out.push_back(0);
      textCount = static_cast<uint32_t>(p.description.size() + 1);
      if (textCount <= 4) {  // fits the entry: store inline
        uint32_t v = 0;
        for (uint32_t i = 0; i < textCount; ++i)
          v |= uint32_t(uint8_t(i < p.description.size() ? p.description[i] : 0)) << (8 * i);
        // "abc" with its NUL counts 4: v is 0x00636261, which Put32 lays down as 61 62 63 00.
        text = v;
      }
    }
    if (out.size() % 2) out.push_back(0);  // IFDs start on a word boundary
    std::vector<Entry> entries = {
        {256, 4, 1, p.width}, {257, 4, 1, p.height}, {258, 3, 1, 8},        {259, 3, 1, 1},     {262, 3, 1, 1},
        {273, 4, 1, pixels},  {277, 3, 1, 1},        {278, 4, 1, p.height}, {279, 4, 1, bytes},
    };
    if (textCount) entries.push_back({270, 2, textCount, text});
    if (p.dngVersion) entries.push_back({50706, 1, 4, 0x00000401});  // bytes 1, 4, 0, 0
    if (p.tag34252) entries.push_back({34252, 4, 1, p.tag34252});
    // TIFF wants ascending tags: 270, pushed after the fixed entries, must land between 262 and
    // 273.
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.tag < b.tag; });
    uint32_t ifd = static_cast<uint32_t>(out.size());
    Put32(out, linkAt, ifd);
    // The zero fill also ends the chain here unless a later page patches the link. A first page of
    // 3 x 2 without text has pixels at 8 to 13, its IFD at 14 and its link at 124.
    out.resize(out.size() + 2 + 12 * entries.size() + 4, 0);
    Put16(out, ifd, static_cast<uint32_t>(entries.size()));
    for (size_t i = 0; i < entries.size(); ++i) {
      size_t at = ifd + 2 + 12 * i;
      const Entry& e = entries[i];
      Put16(out, at, e.tag);
      Put16(out, at + 2, e.type);
      Put32(out, at + 4, e.count);
      if (e.type == 3 && e.count == 1)
        Put16(out, at + 8, e.value);  // SHORT sits in the first two bytes
      else
        Put32(out, at + 8, e.value);
    }
    linkAt = ifd + 2 + 12 * entries.size();
  }
  return out;
}

std::vector<uint8_t> ManyPages(uint32_t pages) {
  // One shared pixel at offset 8, then the IFDs back to back.
  constexpr uint32_t kEntries = 9;
  constexpr uint32_t kIfdBytes = 2 + 12 * kEntries + 4;
  // Two pages take 10 + 2 * 114 = 238 bytes, with IFDs at 10 and 124; the first links to 124, the
  // second to 0.
  std::vector<uint8_t> out(10 + size_t(pages) * kIfdBytes, 0);
  out[0] = out[1] = 'I';
  Put16(out, 2, 42);
  Put32(out, 4, pages ? 10 : 0);
  out[8] = 0x80;
  const uint32_t entries[kEntries][4] = {
      {256, 4, 1, 1}, {257, 4, 1, 1}, {258, 3, 1, 8}, {259, 3, 1, 1}, {262, 3, 1, 1},
      {273, 4, 1, 8}, {277, 3, 1, 1}, {278, 4, 1, 1}, {279, 4, 1, 1},
  };
  for (uint32_t p = 0; p < pages; ++p) {
    size_t ifd = 10 + size_t(p) * kIfdBytes;
    Put16(out, ifd, kEntries);
    for (uint32_t i = 0; i < kEntries; ++i) {
      size_t at = ifd + 2 + 12 * i;
      Put16(out, at, entries[i][0]);
      Put16(out, at + 2, entries[i][1]);
      Put32(out, at + 4, entries[i][2]);
      Put32(out, at + 8, entries[i][3]);  // little-endian: SHORT values land in the first two bytes
    }
    Put32(out, ifd + 2 + 12 * kEntries, p + 1 < pages ? static_cast<uint32_t>(ifd + kIfdBytes) : 0);
  }
  return out;
}

}  // namespace testtiff
