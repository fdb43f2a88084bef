// A tiny test-side writer of classic little-endian TIFF files: N pages of
// grey 8-bit pixels, uncompressed, one strip each, optionally with an
// ImageDescription and a DNGVersion entry. Enough to drive the host through
// the module without fixtures.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace testtiff {

struct PageSpec {
  uint32_t width = 1;
  uint32_t height = 1;
  std::string description;  // ImageDescription when not empty
  bool dngVersion = false;  // DNGVersion 1.4.0.0
  uint32_t tag34252 = 0;    // a LONG entry of tag 34252 when not 0
};

std::vector<uint8_t> Write(const std::vector<PageSpec>& pages);
// pages copies of one 1x1 page, sharing one pixel byte.
std::vector<uint8_t> ManyPages(uint32_t pages);

}  // namespace testtiff
