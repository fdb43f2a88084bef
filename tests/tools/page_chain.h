// Writes a classic TIFF of `pages` real 1x1 8-bit grey pages directly as bytes
// (libtiff takes minutes for 100,000 directories). Each page has its own pixel
// byte, its own resolution values and the usual tags; IFD k follows its data,
// so the chain runs forward through the file.
#pragma once

#include <cstdint>
#include <vector>

namespace pagechain {

inline std::vector<uint8_t> Make(uint32_t pages, bool bigEndian) {
  constexpr uint32_t kEntries = 12;
  constexpr uint32_t kIfdSize = 2 + 12 * kEntries + 4;
  constexpr uint32_t kDataSize = 2 + 16;  // pixel byte + pad, two rationals
  constexpr uint32_t kBlock = kDataSize + kIfdSize;
  std::vector<uint8_t> b;
  b.reserve(8 + uint64_t(pages) * kBlock);
  auto u16 = [&](uint32_t v) {
    if (bigEndian) {
      b.push_back(uint8_t(v >> 8));
      b.push_back(uint8_t(v));
    } else {
      b.push_back(uint8_t(v));
      b.push_back(uint8_t(v >> 8));
    }
  };
  auto u32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(uint8_t(bigEndian ? v >> (24 - 8 * i) : v >> (8 * i)));
  };
  // An entry with one SHORT value is left-justified in the value field.
  auto shortEntry = [&](uint16_t tag, uint16_t v) {
    u16(tag); u16(3); u32(1); u16(v); u16(0);
  };
  auto longEntry = [&](uint16_t tag, uint16_t type, uint32_t count, uint32_t v) {
    u16(tag); u16(type); u32(count); u32(v);
  };
  b.push_back(bigEndian ? 'M' : 'I');
  b.push_back(bigEndian ? 'M' : 'I');
  u16(42);
  u32(pages ? 8 + kDataSize : 0);
  for (uint32_t k = 0; k < pages; ++k) {
    uint32_t base = static_cast<uint32_t>(b.size());
    b.push_back(uint8_t(k * 37));  // the pixel
    b.push_back(0);
    u32(72 + k % 600); u32(1);       // XResolution
    u32(72 + k % 300); u32(1);       // YResolution
    uint32_t next = k + 1 < pages ? base + kBlock + kDataSize : 0;
    u16(kEntries);
    longEntry(256, 4, 1, 1);         // ImageWidth
    longEntry(257, 4, 1, 1);         // ImageLength
    shortEntry(258, 8);              // BitsPerSample
    shortEntry(259, 1);              // Compression: none
    shortEntry(262, 1);              // BlackIsZero
    longEntry(273, 4, 1, base);      // StripOffsets
    shortEntry(277, 1);              // SamplesPerPixel
    longEntry(278, 4, 1, 1);         // RowsPerStrip
    longEntry(279, 4, 1, 1);         // StripByteCounts
    longEntry(282, 5, 1, base + 2);  // XResolution
    longEntry(283, 5, 1, base + 10); // YResolution
    shortEntry(296, 2);              // ResolutionUnit: inch
    u32(next);
  }
  return b;
}

}  // namespace pagechain
