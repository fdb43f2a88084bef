// Reads back what the host wrote: binary PNM (P4, P5, P6) and PAM (P7),
// maxval 255 (1 for BLACKANDWHITE).
#pragma once

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "run_tool.h"

namespace testtool {

// A decoded file: its form and its samples, row after row.
struct Decoded {
  std::string form;  // PNG: "png/COLOURTYPE/DEPTH"; netpbm: "P4", "P5", "P6", "P7/TUPLTYPE"
  uint32_t width = 0, height = 0;
  uint32_t depth = 0;            // samples per pixel (netpbm)
  std::vector<uint8_t> palette;  // PNG palette, r g b per entry
  std::vector<uint8_t> samples;  // palette PNGs: one index per pixel; P4: 1 (black) or 0 per pixel
};

// P4; P5, P6 and P7 with maxval 255; P7 BLACKANDWHITE with maxval 1.
inline bool ReadNetpbm(const std::string& path, Decoded& out) {
  std::string bytes = testtool::Slurp(path);
  std::istringstream in(bytes);
  std::string magic;
  in >> magic;
  uint32_t depth = 0;
  if (magic == "P4") {
    in >> out.width >> out.height;
    if (!in) return false;
    in.get();
    out.form = magic;
    out.depth = 1;
    const size_t start = static_cast<size_t>(in.tellg()), rowBytes = (out.width + 7) / 8;
    if (bytes.size() != start + rowBytes * out.height) return false;
    for (uint32_t y = 0; y < out.height; ++y)
      for (uint32_t x = 0; x < out.width; ++x)
        out.samples.push_back((uint8_t(bytes[start + y * rowBytes + x / 8]) >> (7 - x % 8)) & 1);
    return true;
  }
  if (magic == "P5" || magic == "P6") {
    unsigned maxval = 0;
    in >> out.width >> out.height >> maxval;
    if (!in || maxval != 255) return false;
    in.get();  // the one whitespace before the samples
    out.form = magic;
    depth = magic == "P5" ? 1 : 3;
  } else if (magic == "P7") {
    std::string key, tupleType;
    unsigned maxval = 0;
    while (in >> key && key != "ENDHDR") {
      if (key == "WIDTH")
        in >> out.width;
      else if (key == "HEIGHT")
        in >> out.height;
      else if (key == "DEPTH")
        in >> depth;
      else if (key == "MAXVAL")
        in >> maxval;
      else if (key == "TUPLTYPE")
        in >> tupleType;
      else
        return false;
    }
    if (key != "ENDHDR" || maxval != (tupleType == "BLACKANDWHITE" ? 1u : 255u)) return false;
    in.get();  // the newline after ENDHDR
    out.form = "P7/" + tupleType;
  } else {
    return false;
  }
  out.depth = depth;
  size_t start = static_cast<size_t>(in.tellg());
  size_t expected = size_t(out.width) * out.height * depth;
  if (bytes.size() != start + expected) return false;
  out.samples.assign(bytes.begin() + static_cast<std::ptrdiff_t>(start), bytes.end());
  return true;
}

}  // namespace testtool
