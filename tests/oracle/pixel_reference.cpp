/*
 * Works out with libtiff which pixels the module should deliver for a page, and compares two
 * images. DecodeReference gathers the tags into a Page, lets SelectRule choose a conversion or a
 * refusal, reads the stored values through ReadSamples or ReadLinear, converts them pixel by pixel
 * and turns the result for display last. Settings that change libtiff's decoding must be made
 * before the first chunk is read. A per-thread error counter links libtiff's error handler to the
 * readers, which clear it before each chunk.
 */
#include "pixel_reference.h"

#include <tiffio.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

namespace oracle {

namespace fs = std::filesystem;

// Reads the text header up to ENDHDR and then the samples as one binary block. On failure `out`
// may already hold header values, so callers must look at the return value first.
bool ReadPam(const fs::path& path, Pam& out, std::string* why) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (why) *why = "cannot open " + path.string();
    return false;
  }
  std::string line;
  if (!std::getline(in, line) || line != "P7") {
    if (why) *why = "not a PAM file";
    return false;
  }
  out = Pam{};
  bool ended = false;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream s(line);
    std::string key;
    s >> key;
    if (key == "ENDHDR") {
      ended = true;
      break;
    }
    if (key == "WIDTH")
      s >> out.width;
    else if (key == "HEIGHT")
      s >> out.height;
    else if (key == "DEPTH")
      s >> out.depth;
    else if (key == "MAXVAL")
      s >> out.maxval;
    else if (key == "TUPLTYPE")
      s >> out.tupltype;
  }
  // Samples other than 0 to 255 are accepted in one case only, the one-channel black and white
  // form with a maximum of 1.
  const bool blackAndWhite = out.tupltype == "BLACKANDWHITE" && out.depth == 1 && out.maxval == 1;
  if (!ended || (out.maxval != 255 && !blackAndWhite) || out.depth == 0 || out.depth > 4) {
    if (why) *why = "PAM header not understood (8-bit samples, or BLACKANDWHITE, expected)";
    return false;
  }
  // The first factor is widened so that the product is formed in size_t and not in 32 bits.
  size_t size = size_t(out.width) * out.height * out.depth;
  out.data.resize(size);
  in.read(reinterpret_cast<char*>(out.data.data()), static_cast<std::streamsize>(size));
  if (static_cast<size_t>(in.gcount()) != size) {
    if (why) *why = "PAM data shorter than its header says";
    return false;
  }
  return true;
}

// Size and tuple type are compared before any sample, because the loop below indexes both images
// with the same width and depth. A tolerance of 0 demands equal samples.
std::string FirstDifference(const Pam& ours, const Pam& expected, int tolerance) {
  std::ostringstream s;
  if (ours.width != expected.width || ours.height != expected.height) {
    s << "size " << ours.width << "x" << ours.height << ", expected " << expected.width << "x" << expected.height;
    return s.str();
  }
  if (ours.tupltype != expected.tupltype || ours.depth != expected.depth) {
    s << "tuple type " << ours.tupltype << " (depth " << ours.depth << "), expected " << expected.tupltype << " (depth "
      << expected.depth << ")";
    return s.str();
  }
  uint32_t d = ours.depth;
  size_t pixels = size_t(ours.width) * ours.height;
  // Setting `first` to the pixel count stands for "none found yet", since no real index reaches
  // it.
  size_t differing = 0, first = pixels;
  int largest = 0;
  for (size_t i = 0; i < pixels; ++i) {
    // A pixel is judged by its worst channel, so it counts once however many of its channels
    // differ.
    int worst = 0;
    for (uint32_t k = 0; k < d; ++k) worst = std::max(worst, std::abs(int(ours.data[i * d + k]) - int(expected.data[i * d + k])));
    // This maximum also covers pixels within the tolerance; it can't understate the worst
    // deviation.
    largest = std::max(largest, worst);
    if (worst > tolerance) {
      if (first == pixels) first = i;
      ++differing;
    }
  }
  if (!differing) return {};
  auto tuple = [&](const Pam& p) {
    std::string t = "{";
    for (uint32_t k = 0; k < d; ++k) t += (k ? "," : "") + std::to_string(p.data[first * d + k]);
    return t + "}";
  };
  // The index turns back into coordinates: pixel 70 of a page 64 wide is reported as (6, 1).
  s << differing << " of " << pixels << " pixels differ by more than " << tolerance << " (at most " << largest
    << "); first at (" << first % ours.width << ", " << first / ours.width
    << "): ours " << tuple(ours) << ", expected " << tuple(expected);
  return s.str();
}

namespace {

// libtiff's messages are not wanted on the console; an error during a decode
// makes the reference unusable, so they are counted per thread.
thread_local int tLibtiffErrors = 0;
void CountError(const char*, const char*, va_list) { ++tLibtiffErrors; }
void IgnoreWarning(const char*, const char*, va_list) {}

// The handlers are global to the process while references are decoded on several threads at once,
// so they are installed exactly once.
void InstallHandlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    TIFFSetErrorHandler(CountError);
    TIFFSetWarningHandler(IgnoreWarning);
  });
}

// The tags of one page as the rules need them, with initial values that stand in for absent tags.
// The colour map pointers belong to libtiff and hold only while the file stays open on this
// directory.
struct Page {
  uint32_t w = 0, h = 0;
  uint16_t bps = 1, spp = 1, photo = 0, planar = 1, orientation = 1, predictor = 1;
  uint16_t sampleFormat = SAMPLEFORMAT_UINT;
  bool tiled = false;
  uint32_t chunkWidth = 0, chunkRows = 0;  // tile size, or image width and rows per strip
  uint32_t alpha = 0;                      // index of the unassociated alpha sample, 0: none
  bool hasInkSet = false;
  uint16_t inkSet = 1;
  bool hasSubsampling = false;
  uint16_t subH = 1, subV = 1;
  bool hasCoefficients = false;
  double coeff[3] = {0.299, 0.587, 0.114};
  bool hasMap = false;
  const uint16_t* map[3] = {nullptr, nullptr, nullptr};

  // The subsampling the module uses: absent or unusable factors count as 2x2.
  uint16_t ModuleSubH() const { return UsableSubsampling() ? subH : 2; }
  uint16_t ModuleSubV() const { return UsableSubsampling() ? subV : 2; }
  // Factors other than 1, 2 and 4 make the pair unusable as a whole: a stored 3x1 is treated as
  // 2x2, not as 2x1.
  bool UsableSubsampling() const {
    auto ok = [](uint16_t f) { return f == 1 || f == 2 || f == 4; };
    return hasSubsampling && ok(subH) && ok(subV);
  }
  // Depends on the photometric value, so a JPEG page that is switched to RGB stops being
  // subsampled and is read as plain chunky samples.
  bool Subsampled() const { return photo == 6 && planar != 2 && (ModuleSubH() != 1 || ModuleSubV() != 1); }
  // A page without the InkSet tag counts as CMYK.
  bool InkSetIsCmyk() const { return !hasInkSet || inkSet == 1; }
  bool sgiLog = false;  // compression 34676 or 34677
};

// One entry per way of turning samples into bytes. The last two are not conversions: kRefused
// means that the module must reject the page, kNotModelled that this reference has no answer for
// it.
enum class Conv {
  kBilevel,
  kGray4,
  kGray,
  kScaledGray,
  kScaledRgb,
  kRgb,
  kIndex,
  kCmyk,
  kYcc,
  kYccSubsampled,
  kLab,
  kLogL,
  kLogLuv,
  kRefused,
  kNotModelled
};

// The text explains a refusal or a missing model and stays empty when a conversion was found.
struct Rule {
  Conv conv;
  std::string why;
};

bool Wide(uint16_t bps) { return bps == 8 || bps == 16 || bps == 32 || bps == 64; }

// Which row conversion the module's rules give the layout, or its refusal.
// WhiteIsZero is inverted by the host afterwards: the bits of a bilevel page
// (its colour table stays), the grey of grey with alpha (alpha stays).
// Depths and sample formats whose samples the module scales to bytes.
bool ScaledLayout(uint16_t bps, uint16_t format) {
  // Unsigned 8, 16, 32 and 64 bits are left out because their top byte is taken directly by Msb.
  // The signed ones are listed because their range has to be shifted first.
  switch (format) {
    case SAMPLEFORMAT_UINT:
      return bps == 2 || bps == 6 || bps == 10 || bps == 12 || bps == 14 || bps == 24;
    case SAMPLEFORMAT_INT:
      return bps == 2 || bps == 6 || bps == 10 || bps == 12 || bps == 14 || bps == 24 || Wide(bps);
    case SAMPLEFORMAT_IEEEFP:
      return bps == 16 || bps == 24 || bps == 32 || bps == 64;
    default:
      return false;
  }
}

// The first matching test decides, so the order counts: float refusals, scaled depths, narrow
// palettes, separate planes, bilevel, and then the photometric value. Moving a test changes the
// answer for layouts that fit several of them.
Rule SelectRule(const Page& p) {
  auto refused = [](const std::string& why) { return Rule{Conv::kRefused, why}; };
  auto notModelled = [](const std::string& why) { return Rule{Conv::kNotModelled, why}; };
  std::string layout = "photometric " + std::to_string(p.photo) + ", " + std::to_string(p.bps) + " bits";
  const bool isFloat = p.sampleFormat == SAMPLEFORMAT_IEEEFP;
  if (isFloat && (p.photo == 3 || p.photo == 5)) return refused("float samples, " + layout);
  if (p.photo <= 2 && p.bps != 1) {
    // Placed before the test for separate planes, so scaled depths are accepted in both
    // arrangements. Unsigned 12-bit grey gives kScaledGray here, whereas unsigned 16-bit grey goes
    // on to the rules below.
    if (ScaledLayout(p.bps, p.sampleFormat)) {
      if (p.photo == 2) return p.spp >= 3 ? Rule{Conv::kScaledRgb, ""} : notModelled("RGB with fewer than 3 samples");
      return {Conv::kScaledGray, ""};
    }
    // Float samples of a depth that isn't scaled, 8 bits for example, must not reach the integer
    // rules.
    if (isFloat) return refused("float samples, " + layout);
  }
  // Palettes of 2 and 6 bits are taken only when chunky and not signed; the other arrangements run
  // into a refusal further down.
  if (p.photo == 3 && p.planar != 2 && (p.bps == 2 || p.bps == 6) && p.sampleFormat != SAMPLEFORMAT_INT) {
    if (p.spp != 1) return refused(layout + ", " + std::to_string(p.spp) + " samples");
    return p.hasMap ? Rule{Conv::kIndex, ""} : notModelled("palette without a colour map");
  }
  // One-sample pages never get here, because ReadPage has already made them chunky. CMYK is
  // accepted in planes at 8 bits only, while the chunky rule also takes 16.
  if (p.planar == 2) {
    if ((p.photo == 0 || p.photo == 1) && Wide(p.bps)) return {Conv::kGray, ""};
    if (p.photo == 2 && Wide(p.bps))
      return p.spp >= 3 ? Rule{Conv::kRgb, ""} : notModelled("RGB with fewer than 3 samples");
    if (p.photo == 5 && p.InkSetIsCmyk() && p.bps == 8)
      return p.spp >= 4 ? Rule{Conv::kCmyk, ""} : notModelled("CMYK with fewer than 4 samples");
    return refused("separate planes, " + layout);
  }
  if (p.bps == 1) {
    // A transparency mask (4) is accepted at one bit and handled like bilevel; at greater depths
    // the switch below refuses it.
    if (p.photo != 0 && p.photo != 1 && p.photo != 3 && p.photo != 4) return refused(layout);
    if (p.spp != 1) return notModelled("bilevel with several samples");
    if (p.photo == 3 && !p.hasMap) return notModelled("palette without a colour map");
    return {Conv::kBilevel, ""};
  }
  switch (p.photo) {
    case 0:
    case 1:
      if (p.bps == 4) return p.spp == 1 ? Rule{Conv::kGray4, ""} : notModelled("4-bit grey with extra samples");
      if (Wide(p.bps)) return {Conv::kGray, ""};
      return refused(layout);
    case 2:
      if (!Wide(p.bps)) return refused(layout);
      return p.spp >= 3 ? Rule{Conv::kRgb, ""} : notModelled("RGB with fewer than 3 samples");
    case 3:
      if ((p.bps == 4 || p.bps == 8) && p.spp == 1)
        return p.hasMap ? Rule{Conv::kIndex, ""} : notModelled("palette without a colour map");
      return refused(layout + ", " + std::to_string(p.spp) + " samples");
    case 4:
      return refused(layout);
    case 5:
      if (!p.InkSetIsCmyk()) return refused("InkSet " + std::to_string(p.inkSet));
      if (p.bps != 8 && p.bps != 16) return refused(layout);
      return p.spp >= 4 ? Rule{Conv::kCmyk, ""} : notModelled("CMYK with fewer than 4 samples");
    case 6: {
      uint16_t sh = p.ModuleSubH(), sv = p.ModuleSubV();
      if (p.bps != 8) return refused(layout);
      // Both factors must exceed 1 for this refusal: four samples with 2x2 stop here, whereas four
      // samples with 2x1 go on and end as not modelled.
      if (p.spp != 3 && sh != 1 && sv != 1)
        return refused("subsampled YCbCr with " + std::to_string(p.spp) + " samples");
      // The two factors become the hex digits of the key, so 2x1 gives 2 * 16 + 1 = 0x21. Pairs
      // with more vertical than horizontal subsampling, such as 1x2 (0x12), match no entry and are
      // refused.
      int key = sh * 16 + sv;
      if (key == 0x11) return p.spp >= 3 ? Rule{Conv::kYcc, ""} : notModelled("YCbCr with fewer than 3 samples");
      if (key == 0x21 || key == 0x41 || key == 0x22 || key == 0x42 || key == 0x44)
        return p.spp == 3 ? Rule{Conv::kYccSubsampled, ""} : notModelled("subsampled YCbCr with extra samples");
      return refused("YCbCr subsampling " + std::to_string(sh) + "x" + std::to_string(sv));
    }
    case 8:
    case 9:
      if (p.bps != 8) return refused(layout);
      if (p.spp < 3) return refused("L*a*b* with " + std::to_string(p.spp) + " samples");
      return {Conv::kLab, ""};
    case 32803:
    case 34892:
      return notModelled("DNG raw data");
    case 32844:
      if (!p.sgiLog || p.spp != 1) return notModelled("LogL without the LogLuv codec or with several samples");
      return {Conv::kLogL, ""};
    case 32845:
      if (!p.sgiLog || p.spp != 3) return notModelled("LogLuv without the LogLuv codec or without three samples");
      return {Conv::kLogLuv, ""};
    default:
      return refused(layout);
  }
}

// Whether the module undoes the page's predictor: Predictor 2 on samples of
// 8, 16, 32 or 64 bits, in any layout. Where it does not, the stored
// differences stay, and libtiff is told to leave them too.
// Predictor 3 on float samples of 16, 24, 32 or 64 bits.
bool ModuleUndoesPredictor(const Page& p) {
  if (p.predictor == 3)
    return p.sampleFormat == SAMPLEFORMAT_IEEEFP && (p.bps == 16 || p.bps == 24 || p.bps == 32 || p.bps == 64);
  // Subsampled YCbCr is the exception to "any layout": Predictor 2 never counts as undone there,
  // whatever the depth.
  return p.predictor == 2 && Wide(p.bps) && !p.Subsampled();
}

// Predictor 2 that the module cannot undo on a page whose rows were coded
// with it (the reference reads the tag of LZW and Deflate pages only): the
// load fails rather than deliver the differences.
bool ModuleRefusesPredictor(const Page& p) {
  return (p.predictor == 2 || p.predictor == 3) && !ModuleUndoesPredictor(p);
}

// Bits are numbered from the top of each byte. In the byte 0xB4 (10110100), three bits from
// position 2 are 1, 1, 0 and give 6. At most 32 bits fit the result.
uint32_t Bits(const uint8_t* row, uint64_t bit, uint32_t n) {
  uint32_t v = 0;
  for (uint32_t k = 0; k < n; ++k, ++bit) v = v << 1 | ((row[bit >> 3] >> (7 - (bit & 7))) & 1);
  return v;
}

// The index counts samples from the start of the row, not pixels. Whole-byte depths are copied out
// with memcpy, as the row need not be aligned for them.
uint64_t Sample(const uint8_t* row, uint64_t index, uint16_t bps) {
  switch (bps) {
    case 8:
      return row[index];
    case 16: {
      uint16_t v;
      std::memcpy(&v, row + 2 * index, 2);
      return v;
    }
    case 32: {
      uint32_t v;
      std::memcpy(&v, row + 4 * index, 4);
      return v;
    }
    case 24:  // host order, as libtiff delivers it
      return uint64_t(row[3 * index]) | uint64_t(row[3 * index + 1]) << 8 | uint64_t(row[3 * index + 2]) << 16;
    case 64: {
      uint64_t v;
      std::memcpy(&v, row + 8 * index, 8);
      return v;
    }
    default:
      // Packed samples may begin inside a byte: the second 12-bit sample starts at bit 12, in the
      // middle of byte 1.
      return Bits(row, index * bps, bps);
  }
}

// Every sample of every pixel as libtiff delivers it (host order), spp per
// pixel; for subsampled YCbCr three per pixel: its Y and its data unit's Cb, Cr.
bool ReadSamples(TIFF* tif, const Page& p, std::vector<uint64_t>& v, std::string& why) {
  // Walks the page chunk by chunk, and plane by plane when the samples are separated, unpacks each
  // row into `row` and then spreads it into `v`. The caller must step through `v` with the same
  // number of values per pixel as is chosen here.
  const bool subsampled = p.Subsampled();
  const uint32_t perPixel = subsampled ? 3 : p.spp;
  const uint32_t planes = p.planar == 2 ? p.spp : 1;
  const uint32_t chunkSamples = p.planar == 2 ? 1 : p.spp;
  const uint16_t sh = subsampled ? p.ModuleSubH() : 1;
  // Subsampled data comes in rows of data units of sh x sv lumas, Cb and Cr,
  // each row of units shared by sv image rows.
  const uint16_t sv = subsampled ? p.ModuleSubV() : 1;
  // A 2x2 unit holds four lumas, one Cb and one Cr, so it takes 6 bytes.
  const uint32_t unitBytes = uint32_t(sh) * sv + 2;
  // Partial units and partial bytes are rounded up. A width of 37 with 2x2 units needs 19 units or
  // 114 bytes for two image rows, and 63 grey samples of 4 bits need 32 bytes.
  uint64_t rowBytes = subsampled ? uint64_t((p.chunkWidth + sh - 1) / sh) * unitBytes
                                 : (uint64_t(p.chunkWidth) * chunkSamples * p.bps + 7) / 8;
  tmsize_t bufferSize = p.tiled ? TIFFTileSize(tif) : TIFFStripSize(tif);
  if (bufferSize <= 0) {
    why = "libtiff gives no chunk size";
    return false;
  }
  std::vector<uint8_t> buffer(static_cast<size_t>(bufferSize));
  v.assign(size_t(p.w) * p.h * perPixel, 0);
  std::vector<uint64_t> row;
  for (uint32_t plane = 0; plane < planes; ++plane)
    for (uint32_t cy = 0; cy < p.h; cy += p.chunkRows)
      for (uint32_t cx = 0; cx < p.w; cx += p.chunkWidth) {
        // Cleared per chunk, so an error counted earlier on this thread isn't charged to this one.
        tLibtiffErrors = 0;
        tmsize_t n;
        if (p.tiled) {
          uint32_t tile = TIFFComputeTile(tif, cx, cy, 0, static_cast<uint16_t>(plane));
          n = TIFFReadEncodedTile(tif, tile, buffer.data(), bufferSize);
        } else {
          uint32_t strip = TIFFComputeStrip(tif, cy, static_cast<uint16_t>(plane));
          n = TIFFReadEncodedStrip(tif, strip, buffer.data(), bufferSize);
        }
        // Chunks at the right and bottom edges are clipped to the page. On a page 40 wide with
        // tiles of 16, the third tile contributes 8 columns.
        uint32_t rows = std::min(p.chunkRows, p.h - cy), cols = std::min(p.chunkWidth, p.w - cx);
        // Tiles are stored at full height even at the bottom edge, while the last strip holds just
        // the remaining rows. Rows of units are rounded up: 5 image rows with sv = 2 need 3 of
        // them.
        uint64_t needed = ((p.tiled ? p.chunkRows : rows) + sv - 1) / sv * rowBytes;
        // Any counted error rejects the chunk even when bytes came back, because partly decoded
        // data would make a wrong reference.
        if (n < 0 || tLibtiffErrors || static_cast<uint64_t>(n) < needed) {
          why = "libtiff cannot decode the chunk at (" + std::to_string(cx) + ", " + std::to_string(cy) +
                ") of plane " + std::to_string(plane);
          return false;
        }
        for (uint32_t r = 0; r < rows; ++r) {
          const uint8_t* src = buffer.data() + r / sv * rowBytes;
          row.assign(size_t(cols) * (subsampled ? 3 : chunkSamples), 0);
          for (uint32_t c = 0; c < cols; ++c) {
            if (subsampled) {
              const uint8_t* unit = src + uint64_t(c / sh) * unitBytes;
              // Lumas lie row by row inside the unit, followed by Cb and Cr. With 2x2 units, row 3
              // and column 5 use the second row of units, its unit 2 and luma 1 * 2 + 1 = 3;
              // neighbouring pixels share the chroma pair.
              row[c * 3] = unit[r % sv * sh + c % sh];
              row[c * 3 + 1] = unit[sh * sv];
              row[c * 3 + 2] = unit[sh * sv + 1];
            } else {
              for (uint32_t s = 0; s < chunkSamples; ++s)
                row[c * chunkSamples + s] = Sample(src, uint64_t(c) * chunkSamples + s, p.bps);
            }
          }
          for (uint32_t c = 0; c < cols; ++c) {
            // Positions refer to the whole page, not to the chunk. With separate planes each pass
            // fills one sample of the pixel and leaves the others alone.
            uint64_t* dst = &v[(size_t(cy + r) * p.w + cx + c) * perPixel];
            if (p.planar == 2)
              dst[plane] = row[c];
            else
              for (uint32_t s = 0; s < perPixel; ++s) dst[s] = row[c * perPixel + s];
          }
        }
      }
  return true;
}

// Keeps the top byte without rounding, so the 16-bit value 0xABCD becomes 0xAB. Eight-bit values
// pass unchanged.
uint8_t Msb(uint64_t v, uint16_t bps) {
  return static_cast<uint8_t>(bps == 64 ? v >> 56 : bps == 32 ? v >> 24 : bps == 16 ? v >> 8 : v);
}

// The module's rule for samples it scales rather than picks (other depths,
// signed, float), from the value libtiff delivers.
double HalfValue(uint64_t v) {
  // Five exponent bits with a bias of 15 and ten fraction bits: 0x3800 has exponent 14 and
  // fraction 0, which gives 0.5. Exponent 0 marks zero and the subnormal values, 31 infinity and
  // NaN.
  const int e = int(v >> 10 & 31), m = int(v & 1023);
  const double x = e == 0 ? m / 1024.0 * std::pow(2.0, -14)
                   : e == 31 ? (m ? NAN : INFINITY)
                             : (1 + m / 1024.0) * std::pow(2.0, e - 15);
  return v >> 15 & 1 ? -x : x;
}
double Float24Value(uint64_t v) {
  // Seven exponent bits and sixteen fraction bits, with 64 as the exponent of 1.0: 0x3F0000 has
  // exponent 63 and gives 0.5.
  const int e = int(v >> 16 & 127), m = int(v & 65535);
  const double x = e == 0 ? m / 65536.0 * std::pow(2.0, -63)
                   : e == 127 ? (m ? NAN : INFINITY)
                              : (1 + m / 65536.0) * std::pow(2.0, e - 64);
  return v >> 23 & 1 ? -x : x;
}
// Brings a sample of any handled depth to one byte: floats from the range 0 to 1, signed integers
// after a shift to unsigned, and unsigned integers directly.
uint8_t Scaled(uint64_t v, uint16_t bps, uint16_t format) {
  if (format == SAMPLEFORMAT_IEEEFP) {
    double x = 0;
    if (bps == 16) x = HalfValue(v);
    if (bps == 24) x = Float24Value(v);
    if (bps == 32) {
      float f;
      uint32_t u = uint32_t(v);
      std::memcpy(&f, &u, 4);
      x = f;
    }
    if (bps == 64) std::memcpy(&x, &v, 8);
    // NaN is tested before the cast, as converting it to an integer would be undefined. Values
    // outside 0 to 1 are clamped, and 0.5 becomes floor(128.0) = 128.
    if (std::isnan(x) || x <= 0) return 0;
    return x >= 1 ? 255 : uint8_t(std::floor(x * 255 + 0.5));
  }
  // Adding half the range modulo its size maps the lowest signed value to 0: at 8 bits, -128
  // becomes 0, 0 becomes 128 and 127 becomes 255. Depth 64 has its own mask because shifting by 64
  // is undefined.
  if (format == SAMPLEFORMAT_INT) v = (v + (uint64_t(1) << (bps - 1))) & (bps == 64 ? ~uint64_t(0) : (uint64_t(1) << bps) - 1);
  // Depths below 8 are stretched over the whole byte, so 2-bit samples become 0, 85, 170 and 255.
  // Greater depths keep their top eight bits: the 12-bit 0xABC gives 0xAB.
  if (bps < 8) return uint8_t(v * 255 / ((1u << bps) - 1));
  return uint8_t(v >> (bps - 8));
}

// The module's 16.16 fixed-point YCbCr tables.
struct YccTables {
  // Red and blue entries are already whole steps, while the two green tables keep 16 fraction
  // bits, so that their sum is shifted down only once in ToRgb.
  int32_t redFromCr[256], blueFromCb[256], greenFromCr[256], greenFromCb[256];
  explicit YccTables(const double k[3]) {
    // Rounds to the nearest step for positive factors. With the default coefficients the red
    // factor 1.402 becomes 91881.
    auto fix = [](double x) { return static_cast<int32_t>(x * 65536.0 + 0.5); };
    int32_t fR = fix(2 - 2 * k[0]), fB = fix(2 - 2 * k[2]);
    int32_t fRG = fix((2 - 2 * k[0]) * k[0] / k[1]), fBG = fix((2 - 2 * k[2]) * k[2] / k[1]);
    for (int i = 0; i < 256; ++i) {
      int32_t x = i - 128;
      redFromCr[i] = (x * fR + 32768) >> 16;
      blueFromCb[i] = (x * fB + 32768) >> 16;
      greenFromCr[i] = -(x * fRG);
      // The rounding half is added in this table alone; putting it in both green tables would
      // count it twice.
      greenFromCb[i] = -(x * fBG) + 32768;
    }
  }
  // Chroma 128 adds nothing, so such a pixel stays grey. With Y 100, Cr 228 and the default
  // coefficients, red gains (100 * 91881 + 32768) >> 16 = 140 and becomes 240. Sums outside a byte
  // are clamped.
  void ToRgb(uint32_t y, uint32_t cb, uint32_t cr, uint8_t* rgb) const {
    auto clamp = [](int32_t v) { return static_cast<uint8_t>(std::clamp(v, 0, 255)); };
    int32_t Y = static_cast<int32_t>(y);
    rgb[0] = clamp(Y + redFromCr[cr]);
    rgb[1] = clamp(Y + ((greenFromCb[cb] + greenFromCr[cr]) >> 16));
    rgb[2] = clamp(Y + blueFromCb[cb]);
  }
};

// Moves the stored pixels to where Orientation (274) puts them on display.
Pam Orient(const Pam& s, uint16_t orientation) {
  // Values outside 2 to 8, 1 included, leave the image as it is stored.
  if (orientation < 2 || orientation > 8) return s;
  const uint32_t w = s.width, h = s.height, d = s.depth;
  Pam out = s;
  // Orientations 5 to 8 exchange rows and columns, so the result has the page's height as its
  // width.
  bool swap = orientation >= 5;
  out.width = swap ? h : w;
  out.height = swap ? w : h;
  // Goes through the output and looks up the source of each pixel, so every output pixel is
  // written once. With orientation 6 the top left output pixel comes from column 0 of the last
  // stored row, a clockwise quarter turn.
  for (uint32_t y = 0; y < out.height; ++y)
    for (uint32_t x = 0; x < out.width; ++x) {
      uint32_t sx = 0, sy = 0;
      switch (orientation) {
        case 2:
          sx = w - 1 - x;
          sy = y;
          break;
        case 3:
          sx = w - 1 - x;
          sy = h - 1 - y;
          break;
        case 4:
          sx = x;
          sy = h - 1 - y;
          break;
        case 5:
          sx = y;
          sy = x;
          break;
        case 6:
          sx = y;
          sy = h - 1 - x;
          break;
        case 7:
          sx = w - 1 - y;
          sy = h - 1 - x;
          break;
        case 8:
          sx = w - 1 - y;
          sy = x;
          break;
      }
      std::memcpy(&out.data[(size_t(y) * out.width + x) * d], &s.data[(size_t(sy) * w + sx) * d], d);
    }
  return out;
}

// L*a*b* by the module's rules: the formulas of CIE 1976 with its constants
// 0.008856, 903.3 and 7.787, the D65 white, the sRGB matrix, and the linear
// values scaled straight to bytes (no transfer curve).
void LabRgb(uint8_t l, uint8_t a, uint8_t b, bool icc, uint8_t* rgb) {
  const double lStar = l * 100.0 / 255.0;
  // The two encodings differ in where zero lies: byte 0xFF means 127 in the offset form and -1 in
  // the two's complement form.
  const double aStar = icc ? a - 128.0 : double(int8_t(a));
  const double bStar = icc ? b - 128.0 : double(int8_t(b));
  double fy = (lStar + 16.0) / 116.0;
  double y = std::pow(fy, 3.0);
  if (y < 0.008856) y = lStar / 903.3;
  // For dark values the linear branch replaces fy as well, so that x and z below start from the
  // same lightness as y. At l = 255 neither branch applies, and fy and y are both 1.
  if (y <= 0.008856) fy = 7.787 * y + 16.0 / 116.0;
  auto inverse = [](double f) { return f > 0.206893 ? std::pow(f, 3.0) : (f - 16.0 / 116.0) / 7.787; };
  const double x = inverse(aStar / 500.0 + fy) * 0.950456;
  const double z = inverse(fy - bStar / 200.0) * 1.088754;
  const double linear[3] = {3.240479 * x - 1.53715 * y - 0.498535 * z, -0.969256 * x + 1.875992 * y + 0.041556 * z,
                            0.055648 * x - 0.204043 * y + 1.057311 * z};
  // Adds a half and truncates, after cutting off values that the matrix pushed outside the byte
  // range.
  for (int k = 0; k < 3; ++k) {
    const double c = linear[k] * 255.0 + 0.5;
    rgb[k] = c <= 0 ? 0 : c >= 255 ? 255 : uint8_t(c);
  }
}

// Shared by the LogL and the LogLuv conversion, so a change here shifts both.
constexpr double kGamma = 2.2;

// Luminance through 1 / gamma, in 256 steps.
uint8_t LogLGrey(float luminance) {
  // The negated test also catches NaN, which a plain "<= 0" would let through.
  if (!(luminance > 0)) return 0;
  const double x = std::pow(double(luminance), 1.0 / kGamma);
  // Truncates instead of rounding: a luminance of 0.25 gives about 0.5325, times 256 is 136.3, and
  // the result is 136. From 1.0 on the value is held at 255.
  return x >= 1.0 ? 255 : uint8_t(x * 256.0);
}

// XYZ through the LogLuv encoding's matrix, each linear channel clamped to
// 0..1, then raised to 1 / gamma.
void LogLuvRgb(const float* xyz, uint8_t* rgb) {
  const double x = xyz[0], y = xyz[1], z = xyz[2];
  const double linear[3] = {2.69 * x - 1.276 * y - 0.414 * z, -1.022 * x + 1.978 * y + 0.044 * z,
                            0.061 * x - 0.224 * y + 1.163 * z};
  for (int k = 0; k < 3; ++k) {
    // Clamping comes before the power, since a negative channel raised to a fraction would give
    // NaN.
    const double c = std::clamp(linear[k], 0.0, 1.0);
    rgb[k] = uint8_t(std::pow(c, 1.0 / kGamma) * 255.0 + 0.5);
  }
}

// libtiff's linear values of a LogL (Y) or LogLuv (X, Y, Z) page, per pixel.
bool ReadLinear(TIFF* tif, const Page& p, std::vector<float>& out, std::string& why) {
  // Must come before the size queries and the first read, because libtiff derives its decoded
  // chunk size from this setting.
  if (!TIFFSetField(tif, TIFFTAG_SGILOGDATAFMT, SGILOGDATAFMT_FLOAT)) {
    why = "libtiff gives no linear values";
    return false;
  }
  const uint32_t perPixel = p.photo == 32844 ? 1 : 3;
  const tmsize_t bufferSize = p.tiled ? TIFFTileSize(tif) : TIFFStripSize(tif);
  if (bufferSize <= 0) {
    why = "libtiff gives no chunk size";
    return false;
  }
  // The extra element covers a byte size that is not a multiple of a float's size. A float buffer
  // also gives the values the alignment they need.
  std::vector<float> buffer(size_t(bufferSize) / sizeof(float) + 1);
  out.assign(size_t(p.w) * p.h * perPixel, 0.0f);
  for (uint32_t cy = 0; cy < p.h; cy += p.chunkRows)
    for (uint32_t cx = 0; cx < p.w; cx += p.chunkWidth) {
      tLibtiffErrors = 0;
      const tmsize_t n = p.tiled
                             ? TIFFReadEncodedTile(tif, TIFFComputeTile(tif, cx, cy, 0, 0), buffer.data(), bufferSize)
                             : TIFFReadEncodedStrip(tif, TIFFComputeStrip(tif, cy, 0), buffer.data(), bufferSize);
      const uint32_t rows = std::min(p.chunkRows, p.h - cy), cols = std::min(p.chunkWidth, p.w - cx);
      if (n < 0 || tLibtiffErrors) {
        why = "libtiff cannot decode the chunk at (" + std::to_string(cx) + ", " + std::to_string(cy) + ")";
        return false;
      }
      // Source rows are a full chunk width apart even where the page clips the chunk, so columns
      // beyond the edge are skipped rather than copied.
      for (uint32_t r = 0; r < rows; ++r)
        for (uint32_t c = 0; c < cols; ++c)
          for (uint32_t k = 0; k < perPixel; ++k)
            out[(size_t(cy + r) * p.w + cx + c) * perPixel + k] = buffer[(size_t(r) * p.chunkWidth + c) * perPixel + k];
    }
  return true;
}

// Collects the tags before any pixel is read and leaves the initial values of Page where a tag is
// absent. It fails when the page or its chunks have no size, which the reading loops rely on.
bool ReadPage(TIFF* tif, Page& p, std::string& why) {
  if (!TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &p.w) || !TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &p.h) || !p.w || !p.h) {
    why = "no image size";
    return false;
  }
  // Without PhotometricInterpretation the module takes 0 (WhiteIsZero).
  if (!TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &p.photo)) p.photo = 0;
  // The Defaulted calls supply the TIFF default for a missing tag. Where absence itself matters,
  // as for InkSet and the subsampling, the plain TIFFGetField is used below.
  TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &p.bps);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &p.spp);
  TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &p.planar);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &p.sampleFormat);
  TIFFGetFieldDefaulted(tif, TIFFTAG_ORIENTATION, &p.orientation);
  // libtiff knows Predictor only for the codecs that use it; elsewhere the tag
  // is not read here (see ReferencePage for what that leaves out).
  uint16_t compression = 1;
  TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
  p.sgiLog = compression == COMPRESSION_SGILOG || compression == COMPRESSION_SGILOG24;
  if (compression == COMPRESSION_LZW || compression == COMPRESSION_ADOBE_DEFLATE || compression == COMPRESSION_DEFLATE ||
      compression == COMPRESSION_ZSTD || compression == COMPRESSION_LZMA)
    if (!TIFFGetField(tif, TIFFTAG_PREDICTOR, &p.predictor)) p.predictor = 1;
  // One sample in separate planes is read as chunky data.
  if (p.spp == 1) p.planar = 1;
  uint16_t extraCount = 0;
  uint16_t* extra = nullptr;
  // Extra samples are the last ones of the pixel. Five samples with extras 0 and 2 put the alpha
  // at 5 - 2 + 1 = 4. If several are marked as unassociated alpha, the last one wins; associated
  // alpha is not recorded.
  if (TIFFGetField(tif, TIFFTAG_EXTRASAMPLES, &extraCount, &extra))
    for (uint16_t j = 0; j < extraCount && j < p.spp; ++j)
      if (extra[j] == EXTRASAMPLE_UNASSALPHA) p.alpha = p.spp - extraCount + j;
  p.hasInkSet = TIFFGetField(tif, TIFFTAG_INKSET, &p.inkSet) != 0;
  p.hasSubsampling = TIFFGetField(tif, TIFFTAG_YCBCRSUBSAMPLING, &p.subH, &p.subV) != 0;
  float* coefficients = nullptr;
  if (p.photo == 6 && TIFFGetField(tif, TIFFTAG_YCBCRCOEFFICIENTS, &coefficients) && coefficients) {
    p.hasCoefficients = true;
    for (int k = 0; k < 3; ++k) p.coeff[k] = coefficients[k];
  }
  uint16_t *r = nullptr, *g = nullptr, *b = nullptr;
  // Asked for up to 8 bits only. The map has one entry per possible sample value, so a sample can
  // index it without a range check.
  if (p.bps <= 8 && TIFFGetField(tif, TIFFTAG_COLORMAP, &r, &g, &b) && r && g && b) {
    p.hasMap = true;
    p.map[0] = r;
    p.map[1] = g;
    p.map[2] = b;
  }
  p.tiled = TIFFIsTiled(tif) != 0;
  if (p.tiled) {
    TIFFGetField(tif, TIFFTAG_TILEWIDTH, &p.chunkWidth);
    TIFFGetField(tif, TIFFTAG_TILELENGTH, &p.chunkRows);
  } else {
    p.chunkWidth = p.w;
    uint32_t rps = 0;
    TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &rps);
    // Zero or a value beyond the page height means one strip for the whole page. The cap also
    // keeps the row counter of the reading loops from wrapping round.
    p.chunkRows = rps == 0 || rps > p.h ? p.h : rps;
  }
  // A zero step would keep the chunk loops from ever advancing.
  if (!p.chunkWidth || !p.chunkRows) {
    why = "no chunk size";
    return false;
  }
  return true;
}

}  // namespace

// Early returns that set only `why` leave the outcome at its initial value; a refusal sets the
// outcome and the expected code as well, and kPixels is set at the very end. An ifdOffset of 0
// stays on the directory that libtiff opened.
ReferencePage DecodeReference(const fs::path& file, uint64_t ifdOffset) {
  InstallHandlers();
  ReferencePage ref;
  tLibtiffErrors = 0;
  // "c": strips as stored, not the chopped strips libtiff makes by default.
  TIFF* tif = TIFFOpen(file.c_str(), "rc");
  if (!tif) {
    ref.why = "libtiff cannot open the file";
    return ref;
  }
  // Closes the file on every return path. The object lives until the function ends, which keeps
  // the colour map pointers in `p` usable during the conversion.
  struct Closer {
    TIFF* t;
    ~Closer() { TIFFClose(t); }
  } closer{tif};
  if (ifdOffset && !TIFFSetSubDirectory(tif, ifdOffset)) {
    ref.why = "libtiff cannot read the directory";
    return ref;
  }
  uint16_t compression = 1;
  TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
  // Other codecs are turned away by name here, before their tags are looked at, so they neither
  // pass nor fail the comparison.
  if (compression != COMPRESSION_NONE && compression != COMPRESSION_LZW && compression != COMPRESSION_ADOBE_DEFLATE &&
      compression != COMPRESSION_DEFLATE && compression != COMPRESSION_PACKBITS && compression != COMPRESSION_SGILOG &&
      compression != COMPRESSION_SGILOG24 && compression != COMPRESSION_JPEG && compression != COMPRESSION_CCITTRLE &&
      compression != COMPRESSION_CCITTFAX3 && compression != COMPRESSION_CCITTFAX4 &&
      compression != COMPRESSION_CCITTRLEW && compression != COMPRESSION_ZSTD && compression != COMPRESSION_LZMA &&
      compression != COMPRESSION_WEBP) {
    ref.why = "compression " + std::to_string(compression) + " is not compared here";
    return ref;
  }
  Page p;
  if (!ReadPage(tif, p, ref.why)) return ref;
  // The LogLuv codec opens only LogL pages of one sample and LogLuv pages of three.
  if (p.sgiLog && !(p.photo == 32844 && p.spp == 1) && !(p.photo == 32845 && p.spp == 3)) {
    ref.outcome = ReferencePage::Outcome::kRefused;
    ref.code = kCodecRefused;
    ref.why =
        "the LogLuv codec with photometric " + std::to_string(p.photo) + ", " + std::to_string(p.spp) + " samples";
    return ref;
  }
  // Raw pages of DNG files (lossless JPEG and others) go through the raw
  // processing, which this reference does not model.
  if (p.photo == 32803 || p.photo == 34892) {
    ref.why = "DNG raw data";
    return ref;
  }
  if (compression == COMPRESSION_JPEG) {
    // libjpeg turns YCbCr into RGB (upsampling the chroma its own way), as the
    // module's JPEG decoding does; other sample sets come out as stored.
    if (p.bps != 8) {
      ref.outcome = ReferencePage::Outcome::kRefused;
      ref.code = 0x82660006u;
      ref.why = "JPEG with " + std::to_string(p.bps) + "-bit samples";
      return ref;
    }
    if (p.planar == 2) {
      ref.why = "JPEG in separate planes";
      return ref;
    }
    if (p.photo == 6) {
      if (!TIFFSetField(tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB)) {
        ref.why = "libtiff cannot decode the JPEG page to RGB";
        return ref;
      }
      // libtiff now delivers RGB, so the layout rules must see RGB too. This also ends the
      // subsampled reading, which expects data units.
      p.photo = 2;
    }
    // Set for every JPEG page that gets this far, whether or not its colours were converted.
    ref.tolerance = kJpegTolerance;
  }
  // Chosen from the tags alone, so a layout that must be refused is reported without decoding any
  // of its data.
  Rule rule = SelectRule(p);
  if (rule.conv == Conv::kRefused) {
    ref.outcome = ReferencePage::Outcome::kRefused;
    ref.code = kLayoutRefused;
    ref.why = rule.why;
    return ref;
  }
  if (rule.conv == Conv::kNotModelled) {
    ref.why = rule.why;
    return ref;
  }
  // Comes after the layout rules, so a page that breaks both is reported with the layout as the
  // reason; the expected code is the same.
  if (ModuleRefusesPredictor(p)) {
    ref.outcome = ReferencePage::Outcome::kRefused;
    ref.code = kLayoutRefused;
    ref.why = "Predictor " + std::to_string(p.predictor) + " on " + std::to_string(p.bps) + "-bit samples" +
              (p.Subsampled() ? " of subsampled YCbCr" : "");
    return ref;
  }
  // Set before the first chunk is read, when libtiff sets up its decoder.
  if (p.predictor != 1 && !ModuleUndoesPredictor(p) && !TIFFSetField(tif, TIFFTAG_PREDICTOR, PREDICTOR_NONE)) {
    ref.why = "libtiff cannot leave Predictor " + std::to_string(p.predictor) + " in place";
    return ref;
  }
  // Predictors 2 and 3 on subsampled data were already refused above, so only other predictor
  // values end here.
  if (p.predictor != 1 && p.Subsampled()) {
    ref.why = "a predictor on subsampled YCbCr";
    return ref;
  }
  // The limit is 67,108,864 samples. At eight bytes each in `v`, that keeps the sample array
  // within 512 MiB.
  if (uint64_t(p.w) * p.h * p.spp > (uint64_t(1) << 26)) {
    ref.why = "too large for the reference";
    return ref;
  }
  std::vector<uint64_t> v;
  std::vector<float> linear;
  if (rule.conv == Conv::kLogL || rule.conv == Conv::kLogLuv) {
    if (!ReadLinear(tif, p, linear, ref.why)) return ref;
    // The linear values pass through floating-point powers, and one step of difference per channel
    // is allowed for them.
    ref.tolerance = 1;
  } else if (!ReadSamples(tif, p, v, ref.why)) {
    return ref;
  }

  Pam img;
  img.width = p.w;
  img.height = p.h;
  img.maxval = 255;
  const bool alpha = p.alpha != 0;
  // tiffhost writes a bilevel page whose two colours are plain black and
  // white as PAM BLACKANDWHITE (0 black, 1 white), any other as RGB.
  auto bilevelColour = [&](uint32_t bit, int k) {
    // Map entries have 16 bits, of which the top byte is kept. Without a map, bit 0 is black and
    // bit 1 white.
    return p.hasMap ? static_cast<uint8_t>(p.map[k][bit] >> 8) : bit ? uint8_t(255) : uint8_t(0);
  };
  bool blackAndWhite = rule.conv == Conv::kBilevel;
  // Requires each of the two colours to be a pure 0 or 255 in all three channels and the two to
  // differ. A map with white first still qualifies, but one with two black entries is written as
  // RGB.
  for (uint32_t bit = 0; bit < 2 && blackAndWhite; ++bit)
    for (int k = 0; k < 3; ++k)
      blackAndWhite = blackAndWhite && bilevelColour(bit, k) == bilevelColour(bit, 0) &&
                      (bilevelColour(bit, 0) == 0 || bilevelColour(bit, 0) == 255) &&
                      bilevelColour(bit, 0) != bilevelColour(bit ^ 1, 0);
  switch (rule.conv) {
    case Conv::kBilevel:
      if (blackAndWhite) {
        img.tupltype = "BLACKANDWHITE";
        img.depth = 1;
        break;
      }
      // A bilevel page with other colours needs three channels, just like a palette page.
      [[fallthrough]];
    case Conv::kIndex:
      img.tupltype = "RGB";
      img.depth = 3;
      break;
    case Conv::kGray4:
    case Conv::kGray:
    case Conv::kScaledGray:
    case Conv::kLogL:
      img.tupltype = alpha ? "GRAYSCALE_ALPHA" : "GRAYSCALE";
      img.depth = alpha ? 2 : 1;
      break;
    default:
      img.tupltype = alpha ? "RGB_ALPHA" : "RGB";
      img.depth = alpha ? 4 : 3;
      break;
  }
  img.data.resize(size_t(p.w) * p.h * img.depth);
  // Has to match the number of values per pixel that ReadSamples stored, or every pixel after the
  // first would be read from the wrong place.
  const uint32_t perPixel = p.Subsampled() ? 3 : p.spp;
  const bool invert = p.photo == 0;
  YccTables ycc(p.coeff);
  for (size_t i = 0; i < size_t(p.w) * p.h; ++i) {
    uint8_t* d = &img.data[i * img.depth];
    // The logarithmic pages fill `linear` and leave `v` empty, so they must be finished before `v`
    // is indexed below.
    if (rule.conv == Conv::kLogL) {
      d[0] = LogLGrey(linear[i]);
      continue;
    }
    if (rule.conv == Conv::kLogLuv) {
      LogLuvRgb(&linear[3 * i], d);
      continue;
    }
    const uint64_t* s = &v[i * perPixel];
    switch (rule.conv) {
      case Conv::kLab:
        LabRgb(uint8_t(s[0]), uint8_t(s[1]), uint8_t(s[2]), p.photo == 9, d);
        if (alpha) d[3] = uint8_t(s[p.alpha]);
        break;
      case Conv::kBilevel: {
        // WhiteIsZero flips the bit, not the colour: a stored 0 becomes 1 and, without a map,
        // comes out white.
        uint32_t bit = invert ? s[0] ^ 1 : s[0];
        if (blackAndWhite)
          d[0] = bilevelColour(bit, 0) ? 1 : 0;
        else
          for (int k = 0; k < 3; ++k) d[k] = bilevelColour(bit, k);
        break;
      }
      case Conv::kIndex:
        for (int k = 0; k < 3; ++k) d[k] = static_cast<uint8_t>(p.map[k][s[0]] >> 8);
        break;
      case Conv::kGray4:
        // The factor is 16, so the brightest sample 15 gives 240. Inverted, a stored 0 becomes 255
        // and 15 becomes 15.
        d[0] = static_cast<uint8_t>(invert ? 255 - 16 * s[0] : 16 * s[0]);
        break;
      case Conv::kGray:
        // Only the grey is inverted for WhiteIsZero; the alpha below is copied as it stands.
        d[0] = invert ? 255 - Msb(s[0], p.bps) : Msb(s[0], p.bps);
        if (alpha) d[1] = Msb(s[p.alpha], p.bps);
        break;
      case Conv::kScaledGray:
        d[0] = Scaled(s[0], p.bps, p.sampleFormat);
        // Inversion follows the scaling, on the finished byte, and again leaves alpha alone.
        if (invert) d[0] = 255 - d[0];
        if (alpha) d[1] = Scaled(s[p.alpha], p.bps, p.sampleFormat);
        break;
      case Conv::kScaledRgb:
        for (int k = 0; k < 3; ++k) d[k] = Scaled(s[k], p.bps, p.sampleFormat);
        if (alpha) d[3] = Scaled(s[p.alpha], p.bps, p.sampleFormat);
        break;
      case Conv::kRgb:
        for (int k = 0; k < 3; ++k) d[k] = Msb(s[k], p.bps);
        if (alpha) d[3] = Msb(s[p.alpha], p.bps);
        break;
      case Conv::kCmyk: {
        // red from cyan, green from magenta, blue from yellow, all less black
        int64_t full = p.bps == 16 ? 65535 : 255;
        for (int k = 0; k < 3; ++k) {
          // Ink and black are subtracted together and held at zero: at 8 bits, cyan 100 with black
          // 50 leaves red 105, and 200 with 100 leaves 0. At 16 bits the top byte is taken after
          // the subtraction, not before.
          int64_t c = std::max<int64_t>(0, full - int64_t(s[k]) - int64_t(s[3]));
          d[k] = static_cast<uint8_t>(p.bps == 16 ? c >> 8 : c);
        }
        if (alpha) d[3] = Msb(s[p.alpha], p.bps);
        break;
      }
      case Conv::kYcc:
      case Conv::kYccSubsampled:
        ycc.ToRgb(s[0], s[1], s[2], d);
        // Subsampled pixels have just three values in `v`, so an alpha can be read only for the
        // full-chroma form.
        if (alpha && rule.conv == Conv::kYcc) d[3] = static_cast<uint8_t>(s[p.alpha]);
        break;
      default:
        break;
    }
  }
  // Turning comes last because the loop above fills the image in stored order. For orientations 5
  // to 8 the width and height that get compared are the exchanged ones.
  ref.image = Orient(img, p.orientation);
  ref.outcome = ReferencePage::Outcome::kPixels;
  return ref;
}

}  // namespace oracle
