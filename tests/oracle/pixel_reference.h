// The pixels a page must load to, built from libtiff's decoding of the file:
// libtiff reads every strip or tile into raw samples, and the module's
// conversion rules (most significant byte, 16 x g for 4-bit grey, CMYK and
// YCbCr formulas, colour maps, inversion, orientation) are applied here, in
// the test's own code. Also a reader of the PAM files `tiffhost convert`
// writes, and the comparison of two such images.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace oracle {

struct Pam {
  uint32_t width = 0, height = 0, depth = 0, maxval = 0;
  std::string tupltype;  // BLACKANDWHITE (samples 0 and 1), GRAYSCALE, GRAYSCALE_ALPHA, RGB or RGB_ALPHA
  std::vector<uint8_t> data;
};

// Reads a binary PAM (P7) with 8-bit samples, or BLACKANDWHITE with maxval 1.
bool ReadPam(const std::filesystem::path& path, Pam& out, std::string* why);

// The first differing pixel ("pixel (x, y): ours {..}, expected {..}") or a
// size or tuple-type mismatch; empty when the images are equal.
// Samples that differ by no more than `tolerance` count as equal.
std::string FirstDifference(const Pam& ours, const Pam& expected, int tolerance = 0);

// How far a JPEG page's samples may lie from libtiff's decoding of it: both
// sit on the same libjpeg, so they agree exactly.
constexpr int kJpegTolerance = 0;

// The module's refusal of a layout it has no row function for.
constexpr uint32_t kLayoutRefused = 0x82660013u;
// A codec's refusal of a page it cannot decode.
constexpr uint32_t kCodecRefused = 0x82660006u;

struct ReferencePage {
  enum class Outcome {
    kPixels,      // `image` holds what the page loads to
    kRefused,     // the load must fail with `code`
    kNotModelled  // libtiff cannot decode it or the rules here do not cover it; `why` says which
  };
  Outcome outcome = Outcome::kNotModelled;
  uint32_t code = 0;
  std::string why;
  Pam image;
  // The largest difference of a sample that still agrees: 1 for LogL and
  // LogLuv pages, whose reference starts from libtiff's single-precision
  // linear values while the module computes from the codes in double;
  // kJpegTolerance for JPEG pages.
  int tolerance = 0;
};

// The reference for the directory at `ifdOffset` (0: the first directory).
// CIE L*a*b* pages are converted from libtiff's samples by the L*a*b* rules;
// LogL and LogLuv pages (SGILOG, SGILOG24) from libtiff's linear Y or XYZ.
// Predictor is taken from LZW, Deflate, ZSTD and LZMA pages only: libtiff does not read
// the tag for other compressions, so such files are not covered.
ReferencePage DecodeReference(const std::filesystem::path& file, uint64_t ifdOffset = 0);

}  // namespace oracle
