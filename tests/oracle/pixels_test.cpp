// Every pixel a page loads to must equal what libtiff decodes from the file,
// after the module's conversion rules. Source images of each layout are made
// with tiffgen (or, for YCbCr, written here through libtiff), then varied with
// tiffcp (compression, predictor, strips, tiles cut at the edges, separate
// planes, byte order, fill order) and tiffset (Orientation). The variations
// form a table of pairs: every option value meets every layout, not the full
// product. Layouts without a row function must fail with 0x82660013.
#include <gtest/gtest.h>
#include <tiffio.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <random>

#include "pixel_check.h"
#include "tiff_bytes.h"

namespace oracle {
namespace {

struct Source {
  const char* name;
  const char* words;  // tiffgen's description; "ycc ..." for the YCbCr writer below
};

// Layouts that load. Odd sizes put partial bytes, strips and tiles at the edges.
const Source kLoading[] = {
    {"bilevel-black-is-zero", "w=37 h=23 bps=1 photo=1"},
    {"bilevel-white-is-zero", "noise w=64 h=64 bps=1 photo=0"},
    {"bilevel-palette", "noise w=37 h=23 bps=1 photo=3"},
    {"bilevel-colour-map", "w=37 h=23 bps=1 photo=1 cmap=bw"},
    {"bilevel-white-is-zero-colour-map", "w=37 h=23 bps=1 photo=0 cmap=bw"},
    {"grey4", "w=37 h=23 bps=4 photo=1"},
    {"grey4-white-is-zero", "noise w=64 h=64 bps=4 photo=0"},
    {"grey8", "w=37 h=23"},
    {"grey8-white-is-zero", "w=64 h=64 photo=0"},
    {"grey16", "w=37 h=23 bps=16"},
    {"grey32", "w=64 h=64 bps=32"},
    {"grey64", "w=37 h=23 bps=64"},
    {"grey2", "w=37 h=23 bps=2"},
    {"grey2-white-is-zero", "w=64 h=64 bps=2 photo=0"},
    {"grey6", "w=37 h=23 bps=6"},
    {"grey10", "w=64 h=64 bps=10"},
    {"grey12", "w=37 h=23 bps=12"},
    {"grey14-alpha", "w=37 h=23 bps=14 spp=2 extra=2"},
    {"grey24", "w=64 h=64 bps=24"},
    {"grey8-signed", "w=37 h=23 sf=2"},
    {"grey12-signed", "w=64 h=64 bps=12 sf=2"},
    {"grey32-signed", "w=37 h=23 bps=32 sf=2"},
    {"grey64-float", "float w=37 h=23 bps=64"},
    {"grey16-float", "float w=37 h=23 bps=16"},
    {"grey24-float", "float w=64 h=64 bps=24"},
    {"rgb32-float", "float w=37 h=23 bps=32 spp=3 photo=2"},
    {"rgba16-float", "float w=64 h=64 bps=16 spp=4 photo=2 extra=2"},
    {"palette2", "w=37 h=23 bps=2 photo=3"},
    {"palette6", "w=64 h=64 bps=6 photo=3"},
    {"rgb2", "w=37 h=23 bps=2 spp=3 photo=2"},
    {"rgb10", "w=64 h=64 bps=10 spp=3 photo=2"},
    {"rgba12", "w=37 h=23 bps=12 spp=4 photo=2 extra=2"},
    {"rgb14", "w=37 h=23 bps=14 spp=3 photo=2"},
    {"rgb24", "w=64 h=64 bps=24 spp=3 photo=2"},
    {"rgb16-signed", "w=37 h=23 bps=16 spp=3 photo=2 sf=2"},
    {"grey-seven-samples", "w=37 h=23 spp=7 extra=0,0,0,0,0,2"},
    {"grey16-signed", "w=37 h=23 bps=16 sf=2"},
    {"grey32-float", "w=37 h=23 bps=32 sf=3"},
    {"grey-two-others", "w=37 h=23 spp=3 extra=0,0"},
    {"grey-alpha", "w=37 h=23 spp=2 extra=2"},
    {"grey-alpha-white-is-zero", "w=64 h=64 spp=2 extra=2 photo=0"},
    {"grey16-alpha", "w=64 h=64 bps=16 spp=2 extra=2"},
    {"grey-associated-alpha", "w=37 h=23 spp=2 extra=1"},
    {"palette4", "noise w=37 h=23 bps=4 photo=3"},
    {"palette8-random-map", "noise w=37 h=23 bps=8 photo=3"},
    {"palette8", "w=64 h=64 photo=3"},
    {"rgb8", "w=37 h=23 spp=3 photo=2"},
    {"rgb16", "w=64 h=64 bps=16 spp=3 photo=2"},
    {"rgb32", "w=37 h=23 bps=32 spp=3 photo=2"},
    {"rgba64", "w=64 h=64 bps=64 spp=4 photo=2 extra=2"},
    {"rgb16-eight-samples", "w=37 h=23 bps=16 spp=8 photo=2 extra=0,0,0,0,0"},
    {"rgba", "w=64 h=64 spp=4 photo=2 extra=2"},
    {"rgba-associated", "w=37 h=23 spp=4 photo=2 extra=1"},
    {"rgb-other-then-alpha", "w=37 h=23 spp=5 photo=2 extra=0,2"},
    {"rgb-alpha-then-other", "w=64 h=64 spp=5 photo=2 extra=2,0"},
    {"rgba16", "w=37 h=23 bps=16 spp=4 photo=2 extra=2"},
    {"cmyk8", "w=37 h=23 spp=4 photo=5"},
    {"cmyk8-inkset1", "w=64 h=64 spp=4 photo=5 inkset=1"},
    {"cmyk16", "w=64 h=64 bps=16 spp=4 photo=5"},
    {"cmyk-alpha", "w=37 h=23 spp=5 photo=5 extra=2"},
    {"ycbcr-1x1", "ycc w=37 h=23 sub=1x1"},
    {"ycbcr-2x1", "ycc w=64 h=64 sub=2x1"},
    {"ycbcr-4x1", "ycc w=64 h=64 sub=4x1"},
    {"ycbcr-2x2", "ycc w=64 h=64 sub=2x2"},
    {"ycbcr-2x2-odd", "ycc w=37 h=23 sub=2x2"},
    {"ycbcr-4x2", "ycc w=37 h=23 sub=4x2"},
    {"ycbcr-4x4", "ycc w=64 h=64 sub=4x4"},
    {"ycbcr-4x4-odd", "ycc w=37 h=23 sub=4x4"},
    {"ycbcr-no-subsampling-tag", "ycc w=64 h=64 sub=none"},
};

// Layouts without a row function: the load fails with 0x82660013. "inkset=2" is set
// with tiffset after writing.
const Source kRefused[] = {
    {"palette16", "w=37 h=23 bps=16 photo=3"},
    {"rgb4", "w=37 h=23 bps=4 spp=3 photo=2"},
    {"rgb-bilevel", "w=37 h=23 bps=1 spp=3 photo=2"},
    {"mask8", "w=37 h=23 photo=4"},
    {"photometric7", "w=37 h=23 photo=7"},
    {"itulab", "w=37 h=23 spp=3 photo=10"},
    {"cmyk-inkset2", "w=37 h=23 spp=4 photo=5 inkset=2"},
    {"cmyk32", "w=37 h=23 bps=32 spp=4 photo=5"},
    {"cmyk16-planar", "w=37 h=23 bps=16 spp=4 photo=5 planar=2"},
    {"grey4-float", "w=37 h=23 bps=4 sf=3"},
    {"grey8-float", "w=37 h=23 sf=3"},
    {"grey7", "w=37 h=23 bps=7"},
    {"palette8-float", "w=37 h=23 photo=3 sf=3"},
    {"palette6-signed", "w=37 h=23 bps=6 photo=3 sf=2"},
    {"palette12", "w=37 h=23 bps=12 photo=3"},
    {"cmyk8-float", "w=37 h=23 spp=4 photo=5 sf=3"},
    {"ycbcr-16bit", "ycc w=37 h=23 sub=1x1 bps=16"},
    {"ycbcr-1x2", "ycc w=37 h=23 sub=1x2"},
};

// One variation of a source: tiffcp's options and an Orientation value.
struct Variant {
  std::string comp;    // none, lzw, zip, packbits; ":2" adds Predictor 2
  std::string chunks;  // "" (tiffcp's strips), "-r N", or "-t -w W -l L"
  bool separate = false, bigEndian = false, lsbFirst = false;
  int orientation = 1;
  std::string Options() const {
    return "-c " + comp + (chunks.empty() ? "" : " " + chunks) + (separate ? " -p separate" : " -p contig") +
           (bigEndian ? " -B" : " -L") + (lsbFirst ? " -f lsb2msb" : "");
  }
};

// PackBits with every row coded on its own: repeat packets for runs of 2 to
// 128 equal bytes, literal packets of up to 128 bytes otherwise.
std::vector<uint8_t> PackBitsRows(const std::vector<uint8_t>& data, uint32_t rowBytes) {
  std::vector<uint8_t> out;
  for (size_t start = 0; start < data.size(); start += rowBytes) {
    size_t end = std::min(data.size(), start + rowBytes), i = start;
    while (i < end) {
      size_t run = 1;
      while (i + run < end && run < 128 && data[i + run] == data[i]) ++run;
      if (run >= 2) {
        out.push_back(static_cast<uint8_t>(257 - run));
        out.push_back(data[i]);
        i += run;
        continue;
      }
      size_t n = 1;
      while (i + n < end && n < 128 && !(i + n + 1 < end && data[i + n] == data[i + n + 1])) ++n;
      out.push_back(static_cast<uint8_t>(n - 1));
      out.insert(out.end(), data.begin() + static_cast<long>(i), data.begin() + static_cast<long>(i + n));
      i += n;
    }
  }
  return out;
}

// Writes a YCbCr file through libtiff (tiffcp does not copy subsampled
// pages): strips or tiles of random bytes, laid out as libtiff sizes them
// (data units for subsampled pages), so that chroma takes every value,
// clamping included. Words: w h sub=HxV|none bps spp rps.
std::string WriteYcc(const fs::path& out, const std::string& words, const Variant& v, uint32_t seed) {
  uint32_t w = 8, h = 8, bps = 8, spp = 3, rps = 0, sh = 1, sv = 1, tw = 0, tl = 0;
  bool subTag = true;
  for (const std::string& word : Words(words)) {
    auto eq = word.find('=');
    if (eq == std::string::npos) continue;
    std::string k = word.substr(0, eq), val = word.substr(eq + 1);
    if (k == "w")
      w = std::stoul(val);
    else if (k == "h")
      h = std::stoul(val);
    else if (k == "bps")
      bps = std::stoul(val);
    else if (k == "spp")
      spp = std::stoul(val);
    else if (k == "rps")
      rps = std::stoul(val);
    else if (k == "sub" && val == "none")
      subTag = false;
    else if (k == "sub") {
      sh = std::stoul(val.substr(0, val.find('x')));
      sv = std::stoul(val.substr(val.find('x') + 1));
    }
  }
  std::vector<std::string> chunkWords = Words(v.chunks);
  if (chunkWords.size() == 2) rps = std::stoul(chunkWords[1]);
  if (chunkWords.size() == 5) {
    tw = std::stoul(chunkWords[2]);
    tl = std::stoul(chunkWords[4]);
  }
  std::string comp = v.comp.substr(0, v.comp.find(':'));
  uint16_t compression = comp == "lzw"             ? COMPRESSION_LZW
                         : comp == "zip"           ? COMPRESSION_ADOBE_DEFLATE
                         : comp == "packbits"      ? COMPRESSION_PACKBITS
                         : comp == "packbits-rows" ? COMPRESSION_PACKBITS
                                                   : COMPRESSION_NONE;
  TIFF* tif = TIFFOpen(out.c_str(), v.bigEndian ? "wb" : "wl");
  if (!tif) return "cannot create " + out.string();
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, w);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, h);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, bps);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, spp);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_YCBCR);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tif, TIFFTAG_COMPRESSION, compression);
  if (v.comp.find(":2") != std::string::npos) TIFFSetField(tif, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL);
  if (v.lsbFirst) TIFFSetField(tif, TIFFTAG_FILLORDER, FILLORDER_LSB2MSB);
  if (v.orientation != 1) TIFFSetField(tif, TIFFTAG_ORIENTATION, static_cast<uint16_t>(v.orientation));
  if (spp == 4) {
    uint16_t extra = EXTRASAMPLE_UNASSALPHA;
    TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, &extra);
  }
  if (subTag) TIFFSetField(tif, TIFFTAG_YCBCRSUBSAMPLING, static_cast<uint16_t>(sh), static_cast<uint16_t>(sv));
  std::mt19937 random(seed);
  // "packbits-rows": PackBits coded here, row by row of the page's own rows.
  // Rows of data units: sh x sv lumas, Cb and Cr each, shared by sv rows.
  const uint32_t rowBytes = ((tw ? tw : w) + sh - 1) / sh * (sh * sv + 2);
  auto write = [&](uint32_t index, tmsize_t size) {
    std::vector<uint8_t> bytes(static_cast<size_t>(size));
    for (size_t k = 0; k < bytes.size(); ++k)  // runs of equal bytes now and then, for repeat packets
      bytes[k] = k && random() % 4 == 0 ? bytes[k - 1] : static_cast<uint8_t>(random());
    if (comp == "packbits-rows") {
      std::vector<uint8_t> coded = PackBitsRows(bytes, rowBytes);
      return (tw ? TIFFWriteRawTile(tif, index, coded.data(), static_cast<tmsize_t>(coded.size()))
                 : TIFFWriteRawStrip(tif, index, coded.data(), static_cast<tmsize_t>(coded.size()))) >= 0;
    }
    return (tw ? TIFFWriteEncodedTile(tif, index, bytes.data(), size)
               : TIFFWriteEncodedStrip(tif, index, bytes.data(), size)) >= 0;
  };
  bool ok = true;
  if (tw) {
    TIFFSetField(tif, TIFFTAG_TILEWIDTH, tw);
    TIFFSetField(tif, TIFFTAG_TILELENGTH, tl);
    for (uint32_t t = 0; t < TIFFNumberOfTiles(tif) && ok; ++t) ok = write(t, TIFFTileSize(tif));
  } else {
    if (rps == 0) rps = std::max<uint32_t>(sv, 8192 / std::max<uint32_t>(1, w * spp) / sv * sv);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, rps);
    for (uint32_t y = 0, strip = 0; y < h && ok; y += rps, ++strip)
      ok = write(strip, TIFFVStripSize(tif, std::min(rps, h - y)));
  }
  TIFFClose(tif);
  return ok ? std::string() : "chunk write failed";
}

bool IsYcc(const Source& s) { return std::string(s.words).rfind("ycc ", 0) == 0; }
// Writes one uncompressed single-strip page of the given bytes.
void WritePage(const fs::path& out, uint32_t w, uint32_t h, uint16_t bps, uint16_t spp, uint16_t photo,
               const std::vector<uint8_t>& bytes, bool bigEndian = false) {
  TIFF* tif = TIFFOpen(out.c_str(), bigEndian ? "wb" : "wl");
  ASSERT_NE(tif, nullptr);
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, w);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, h);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, bps);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, spp);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, photo);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, h);
  if (photo == PHOTOMETRIC_YCBCR) TIFFSetField(tif, TIFFTAG_YCBCRSUBSAMPLING, uint16_t(1), uint16_t(1));
  std::vector<uint8_t> copy = bytes;  // libtiff swaps 16-bit samples in place for big-endian files
  ASSERT_GE(TIFFWriteEncodedStrip(tif, 0, copy.data(), static_cast<tmsize_t>(copy.size())), 0);
  TIFFClose(tif);
}

// Writes one uncompressed strip of random single-sample pixels, with a random
// colour map for palettes: tiffgen's pattern is a checkerboard at one bit,
// which mirrors and turns leave alike. Words: w h bps photo.
std::string WriteNoise(const fs::path& out, const std::string& words, bool separate, uint32_t seed) {
  uint32_t w = 8, h = 8, bps = 1, photo = 1;
  for (const std::string& word : Words(words)) {
    std::string k = word.substr(0, word.find('=')), val = word.substr(word.find('=') + 1);
    if (k == "w")
      w = std::stoul(val);
    else if (k == "h")
      h = std::stoul(val);
    else if (k == "bps")
      bps = std::stoul(val);
    else if (k == "photo")
      photo = std::stoul(val);
  }
  TIFF* tif = TIFFOpen(out.c_str(), "w");
  if (!tif) return "cannot create " + out.string();
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, w);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, h);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, bps);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, photo);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, separate ? PLANARCONFIG_SEPARATE : PLANARCONFIG_CONTIG);
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, h);
  std::mt19937 random(seed);
  std::vector<uint16_t> map(3u << bps);
  for (uint16_t& m : map) m = static_cast<uint16_t>(random());
  if (photo == PHOTOMETRIC_PALETTE)
    TIFFSetField(tif, TIFFTAG_COLORMAP, map.data(), map.data() + (1u << bps), map.data() + (2u << bps));
  std::vector<uint8_t> bytes(static_cast<size_t>(TIFFStripSize(tif)));
  for (uint8_t& b : bytes) b = static_cast<uint8_t>(random());
  bool ok = TIFFWriteEncodedStrip(tif, 0, bytes.data(), static_cast<tmsize_t>(bytes.size())) >= 0;
  TIFFClose(tif);
  return ok ? std::string() : "strip write failed";
}

// Writes one strip of float samples through libtiff: values from -0.1 to
// 1.1, so that both clamps and the whole range occur, as halves (16 bits),
// 24-bit floats (1 sign, 7 exponent bits biased by 64, 16 fraction bits),
// floats or doubles. Words: w h bps spp photo extra.
std::string WriteFloats(const fs::path& out, const std::string& words, bool separate) {
  uint32_t w = 8, h = 8, bps = 32, spp = 1, photo = 1, extra = 0;
  for (const std::string& word : Words(words)) {
    std::string k = word.substr(0, word.find('=')), val = word.substr(word.find('=') + 1);
    if (k == "w") w = std::stoul(val);
    if (k == "h") h = std::stoul(val);
    if (k == "bps") bps = std::stoul(val);
    if (k == "spp") spp = std::stoul(val);
    if (k == "photo") photo = std::stoul(val);
    if (k == "extra") extra = std::stoul(val);
  }
  TIFF* tif = TIFFOpen(out.c_str(), "w");
  if (!tif) return "cannot create " + out.string();
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, w);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, h);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, bps);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, spp);
  TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_IEEEFP);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, photo);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, separate ? PLANARCONFIG_SEPARATE : PLANARCONFIG_CONTIG);
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, h);
  if (extra) {
    uint16_t e = static_cast<uint16_t>(extra);
    TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, &e);
  }
  auto encode = [&](double x, uint8_t* p) {
    if (bps == 64) std::memcpy(p, &x, 8);
    if (bps == 32) {
      float f = static_cast<float>(x);
      std::memcpy(p, &f, 4);
    }
    if (bps == 16 || bps == 24) {
      // Sign, exponent and a truncated fraction of a normal number (0 as 0).
      const int fractionBits = bps == 16 ? 10 : 16, bias = bps == 16 ? 15 : 64;
      uint32_t v = 0;
      if (x != 0) {
        int e = 0;
        double m = std::frexp(std::fabs(x), &e);  // x = m x 2^e, m in [0.5, 1)
        v = uint32_t(e - 1 + bias) << fractionBits | uint32_t((m * 2 - 1) * (1 << fractionBits));
        if (x < 0) v |= 1u << (bps - 1);
      }
      for (uint32_t b = 0; b < bps / 8; ++b) p[b] = static_cast<uint8_t>(v >> (8 * b));  // host order
    }
  };
  const uint32_t bytes = bps / 8, planes = separate ? spp : 1, perChunk = separate ? 1 : spp;
  bool ok = true;
  for (uint32_t plane = 0; plane < planes && ok; ++plane) {
    std::vector<uint8_t> strip(size_t(w) * h * perChunk * bytes);
    for (uint32_t y = 0; y < h; ++y)
      for (uint32_t x = 0; x < w; ++x)
        for (uint32_t k = 0; k < perChunk; ++k) {
          const uint32_t sample = separate ? plane : k;
          const double value = ((x * 7 + y * 13 + sample * 29) % 97) / 80.0 - 0.1;
          encode(value, &strip[((size_t(y) * w + x) * perChunk + k) * bytes]);
        }
    ok = TIFFWriteEncodedStrip(tif, plane, strip.data(), static_cast<tmsize_t>(strip.size())) >= 0;
  }
  TIFFClose(tif);
  return ok ? std::string() : "strip write failed";
}

// Makes a source file of a layout with tiffgen (or the noise writer), with
// separate planes when asked (tiffcp turns only 8-bit samples into planes);
// an error message on failure.
std::string MakeSource(const Source& s, const fs::path& out, bool separate) {
  if (std::string(s.words).rfind("noise ", 0) == 0)
    return WriteNoise(out, std::string(s.words).substr(6), separate,
                      static_cast<uint32_t>(std::hash<std::string>{}(s.name)));
  if (std::string(s.words).rfind("float ", 0) == 0) return WriteFloats(out, std::string(s.words).substr(6), separate);
  std::vector<std::string> argv = {TiffGen(), out.string()};
  std::string inkSet;
  for (const std::string& w : Words(s.words)) {
    if (w.rfind("inkset=", 0) == 0)
      inkSet = w.substr(7);
    else
      argv.push_back(w);
  }
  if (separate) argv.push_back("planar=2");
  std::string e = RunTool(argv);
  if (e.empty() && !inkSet.empty()) e = RunTool({"tiffset", "-s", "332", inkSet, out.string()});
  return e;
}

const char* const kCompressions[] = {"none", "lzw", "zip", "packbits", "lzw:2", "zip:2"};
// tiffcp's default strips, strips of a few rows, and tiles, which 37x23 pages
// cut at both edges, and 48x48 tiles cut 64x64 pages too.
const char* const kChunks[] = {
    "", "-r 1", "-r 5", "-r 7", "-t -w 16 -l 16", "-t -w 32 -l 16", "-t -w 16 -l 32", "-t -w 48 -l 48"};
constexpr int kVariantsPerSource = 8;

int Number(const std::string& words, const char* key, int def) {
  std::string prefix = std::string(key) + "=";
  for (const std::string& w : Words(words))
    if (w.rfind(prefix, 0) == 0) return std::atoi(w.c_str() + prefix.size());
  return def;
}

// Variant j of source i. The indices step through each option's values with a
// stride prime to their count, so the eight variants of a source take every
// value of every option, and neighbouring sources pair them differently.
Variant MakeVariant(const Source& s, size_t i, int j, bool refusal) {
  std::string words = s.words;
  bool ycc = IsYcc(s);
  int bps = Number(words, "bps", 8), spp = Number(words, "spp", ycc ? 3 : 1);
  bool subsampled = ycc && words.find("sub=1x1") == std::string::npos;
  // libtiff has horizontal differencing for 8, 16, 32 and 64 bits only.
  bool predictorPossible = (bps == 8 || bps == 16 || bps == 32 || bps == 64) && !subsampled;
  // Separate planes where the planar rules have a row function: grey and RGB
  // of 8, 16, 32 or 64 bits, 8-bit CMYK; and any single-sample page, which is
  // read as chunky data. Refused layouts keep the planes their words give.
  int photo = Number(words, "photo", 1);
  bool wide = bps == 8 || bps == 16 || bps == 32 || bps == 64;
  // Depths that the planar rules scale.
  if (photo <= 2 && (bps == 2 || bps == 6 || bps == 10 || bps == 12 || bps == 14 || bps == 24)) wide = true;
  bool separatePossible = !ycc && !refusal && (spp == 1 || (photo <= 2 && wide) || (photo == 5 && bps == 8));
  Variant v;
  v.comp = kCompressions[(j + i) % 6];
  if (!predictorPossible && v.comp.find(":2") != std::string::npos) v.comp.resize(v.comp.size() - 2);
  v.chunks = kChunks[(j * 3 + i) % 8];
  v.separate = (separatePossible && (j + i) % 2 == 1) || Number(words, "planar", 1) == 2;
  // tiffcp writes tiles of separate planes for whole-byte samples only.
  if (v.separate && bps % 8 && v.chunks.rfind("-t", 0) == 0) v.separate = Number(words, "planar", 1) == 2;
  if (v.separate && bps % 8 && v.chunks.rfind("-t", 0) == 0) v.chunks = "-r 5";
  v.bigEndian = (j / 2 + i) % 2 == 1;
  // Fill order 2 with separate planes is the implementation's choice; not mixed here.
  v.lsbFirst = !v.separate && (j / 4 + i / 2) % 2 == 1;
  v.orientation = static_cast<int>((j * 3 + i) % 8) + 1;
  return v;
}
struct Case {
  std::string name;
  const Source* source = nullptr;
  fs::path sourceFile;  // tiffgen's file; empty for YCbCr, written per case
  Variant variant;
  uint32_t seed = 0;
  std::string problem;
};

// Writes the variant, builds the reference from libtiff's reading of it, loads
// it through the host and compares. The problem is left in c.problem.
void RunCase(Case& c, const fs::path& folder, bool expectRefusal) {
  fs::path file = folder / (c.name + ".tif");
  if (IsYcc(*c.source)) {
    if (std::string e = WriteYcc(file, std::string(c.source->words).substr(4), c.variant, c.seed); !e.empty()) {
      c.problem = "writing: " + e;
      return;
    }
  } else {
    std::vector<std::string> argv = {"tiffcp"};
    for (const std::string& w : Words(c.variant.Options())) argv.push_back(w);
    argv.push_back(c.sourceFile.string());
    argv.push_back(file.string());
    if (std::string e = RunTool(argv); !e.empty()) {
      c.problem = "tiffcp: " + e;
      return;
    }
    if (c.variant.orientation != 1)
      if (std::string e = RunTool({"tiffset", "-s", "274", std::to_string(c.variant.orientation), file.string()});
          !e.empty()) {
        c.problem = "tiffset: " + e;
        return;
      }
  }
  ReferencePage ref = DecodeReference(file);
  auto expected = expectRefusal ? ReferencePage::Outcome::kRefused : ReferencePage::Outcome::kPixels;
  if (ref.outcome != expected) {
    c.problem = "the test's reference does not apply: " + ref.why;
    return;
  }
  fs::path work = folder / c.name;
  fs::create_directories(work);
  c.problem = CheckPage(file, 0, ref, work);
}

void RunTable(const Source* sources, size_t count, int variantsPerSource, bool expectRefusal) {
  TempDir dir;
  std::vector<Case> cases;
  for (size_t i = 0; i < count; ++i)
    for (int j = 0; j < variantsPerSource; ++j) {
      Case c;
      c.source = &sources[i];
      c.variant = MakeVariant(sources[i], i, j, expectRefusal);
      c.name = std::string(sources[i].name) + "-" + std::to_string(j);
      c.seed = static_cast<uint32_t>(i * 100 + j);
      if (!IsYcc(sources[i]))
        c.sourceFile = dir.Path(std::string(sources[i].name) + (c.variant.separate ? "-planar" : "-chunky") + ".tif");
      cases.push_back(c);
    }
  // Each distinct source file once.
  std::vector<const Case*> makers;
  for (const Case& c : cases)
    if (!c.sourceFile.empty() &&
        std::none_of(makers.begin(), makers.end(), [&](const Case* m) { return m->sourceFile == c.sourceFile; }))
      makers.push_back(&c);
  std::vector<std::string> made(makers.size());
  ParallelFor(makers.size(), [&](size_t k) {
    made[k] = MakeSource(*makers[k]->source, makers[k]->sourceFile, makers[k]->variant.separate);
  });
  for (size_t k = 0; k < makers.size(); ++k) ASSERT_TRUE(made[k].empty()) << makers[k]->source->name << ": " << made[k];

  ParallelFor(cases.size(), [&](size_t k) { RunCase(cases[k], dir.Root(), expectRefusal); });
  size_t failed = 0;
  for (const Case& c : cases) {
    failed += !c.problem.empty();
    EXPECT_TRUE(c.problem.empty()) << c.name << " (" << (IsYcc(*c.source) ? "written with " : "tiffcp ")
                                   << c.variant.Options() << ", orientation " << c.variant.orientation
                                   << "): " << c.problem;
  }
  std::printf("[ pixels   ] %zu cases, %zu differ\n", cases.size(), failed);
}

TEST(Pixels, EveryLayoutLoadsToLibtiffsSamples) { RunTable(kLoading, std::size(kLoading), kVariantsPerSource, false); }

TEST(Pixels, LayoutsWithoutRowFunctionAreRefused) {
  // Two variations each: the refusal must not depend on compression or chunking.
  RunTable(kRefused, std::size(kRefused), 2, true);
}

TEST(Pixels, SubsampledYCbCrRowsEndingInPartialDataUnits) {
  // 37 columns leave a last data unit of 1 (2x1) or 1 (4x1) pixels; libtiff
  // decodes its lumas with the unit's chroma.
  const Source odd[] = {{"ycbcr-2x1-odd", "ycc w=37 h=23 sub=2x1 rps=5"}, {"ycbcr-4x1-odd", "ycc w=37 h=23 sub=4x1"}};
  RunTable(odd, std::size(odd), 2, false);
}

TEST(Pixels, SubsampledYCbCrWithEveryCompressionInStripsAndTiles) {
  // Data units make a row shorter than three bytes a pixel; every codec must
  // size its rows from them, in strips and in tiles cut at both edges.
  const Source sources[] = {{"ycbcr-2x1-64x40", "ycc w=64 h=40 sub=2x1"},
                            {"ycbcr-4x1-64x40", "ycc w=64 h=40 sub=4x1"},
                            {"ycbcr-2x2-61x40", "ycc w=61 h=40 sub=2x2"},
                            {"ycbcr-4x4-61x40", "ycc w=61 h=40 sub=4x4"}};
  TempDir dir;
  std::vector<Case> cases;
  for (const Source& source : sources)
    for (const char* comp : {"none", "lzw", "zip", "packbits", "packbits-rows"})
      for (const char* chunks : {"-r 7", "-t -w 48 -l 32"}) {
        Case c;
        c.source = &source;
        c.variant.comp = comp;
        c.variant.chunks = chunks;
        c.name = std::string(source.name) + "-" + comp + (chunks[1] == 't' ? "-tiles" : "-strips");
        c.seed = static_cast<uint32_t>(cases.size());
        cases.push_back(c);
      }
  ParallelFor(cases.size(), [&](size_t k) { RunCase(cases[k], dir.Root(), false); });
  for (const Case& c : cases) EXPECT_TRUE(c.problem.empty()) << c.name << ": " << c.problem;
}

TEST(Pixels, EveryPageOfATreeLoadsItsOwnPixels) {
  // Pages of different layouts in the main chain and in SubIFD chains, in
  // both byte orders: page N must load directory N of the module's page order
  // (tiffwalk's), whatever was loaded before it. The second tree has SubIFDs
  // arrays (one value per sub-IFD), the layout of camera raw files.
  const struct {
    const char* words;
    size_t pages;
  } trees[] = {
      {"page w=37 h=23 spp=3 photo=2 comp=5 rps=4 "
       "sub w=20 h=10 bps=1 photo=0 comp=32773 "
       "sub w=19 h=11 bps=16 tile=16x16 comp=8 pred=2 "
       "page w=17 h=9 bps=4 photo=3 "
       "page w=33 h=21 spp=4 photo=5 tile=16x16 comp=5 "
       "sub w=8 h=8 spp=2 extra=2 planar=2 comp=8 "
       "page w=64 h=3 bps=32 spp=3 photo=2 planar=2 rps=1",
       7},
      {"page w=9 h=7 spp=3 photo=2 subs=array "
       "sub w=31 h=17 bps=16 spp=3 photo=2 comp=8 pred=2 "
       "sub w=12 h=6 comp=5 "
       "sub w=5 h=4 bps=1 photo=0 comp=32773 "
       "page w=11 h=3 bps=4 photo=3 subs=array "
       "sub w=16 h=16 tile=16x16 comp=8 "
       "sub w=7 h=2 spp=4 photo=5 "
       "page w=6 h=6",
       8},
  };
  TempDir dir;
  for (size_t t = 0; t < std::size(trees); ++t)
  for (bool bigEndian : {false, true}) {
    const char* tree = trees[t].words;
    SCOPED_TRACE(std::string(bigEndian ? "MM" : "II") + " tree " + std::to_string(t));
    fs::path file = dir.Path(std::string(bigEndian ? "tree-be" : "tree") + std::to_string(t) + ".tif");
    std::vector<std::string> argv = {TiffGen()};
    if (bigEndian) argv.push_back("-B");
    argv.push_back(file.string());
    for (const std::string& w : Words(tree)) argv.push_back(w);
    ASSERT_EQ(RunTool(argv), "");
    json walk = WalkJson(file);
    ASSERT_TRUE(LibtiffClean(walk)) << walk.dump();
    const json& dirs = walk["directories"];
    ASSERT_EQ(dirs.size(), trees[t].pages);
    fs::path out = dir.Path(std::string(bigEndian ? "pages-be" : "pages") + std::to_string(t));
    fs::create_directories(out);
    RunResult r =
        oracle::Run({TiffHost(), "convert", "--all", "--format", "pam", file.string(), "-o", out.string()}, 60);
    ASSERT_EQ(r.exitCode, 0) << r.Summary();
    for (size_t page = 0; page < dirs.size(); ++page) {
      ReferencePage ref = DecodeReference(file, dirs[page]["offset"].get<uint64_t>());
      ASSERT_EQ(ref.outcome, ReferencePage::Outcome::kPixels) << "page " << page << ": " << ref.why;
      Pam ours;
      std::string why;
      fs::path pam = out / (file.stem().string() + "-" + std::to_string(page) + ".pam");
      ASSERT_TRUE(ReadPam(pam, ours, &why)) << "page " << page << ": " << why;
      EXPECT_EQ(FirstDifference(ours, ref.image), "") << "page " << page;
    }
  }
}

// The load of one small page; its pixels after the host's follow-ups.
Pam Load(const fs::path& file, const fs::path& folder) {
  Pam out;
  RunResult r = oracle::Run({TiffHost(), "convert", file.string(), "-o", (folder / "out.pam").string()});
  EXPECT_EQ(r.exitCode, 0) << r.Summary();
  std::string why;
  EXPECT_TRUE(ReadPam(folder / "out.pam", out, &why)) << why;
  return out;
}

TEST(Pixels, ColourFormulasGiveTheirDocumentedValues) {
  TempDir dir;
  {
    // Y, Cb, Cr with the default coefficients.
    fs::path f = dir.Path("ycc.tif");
    WritePage(f, 3, 1, 8, 3, PHOTOMETRIC_YCBCR, {100, 128, 128, 255, 255, 255, 0, 128, 128});
    Pam p = Load(f, dir.Root());
    ASSERT_EQ(p.data.size(), 9u);
    EXPECT_EQ(std::vector<uint8_t>(p.data.begin(), p.data.end()),
              (std::vector<uint8_t>{100, 100, 100, 255, 121, 255, 0, 0, 0}));
  }
  {
    // C, M, Y, K: white, and blue 35, green 5, red 0.
    fs::path f = dir.Path("cmyk8.tif");
    WritePage(f, 2, 1, 8, 4, PHOTOMETRIC_SEPARATED, {0, 0, 0, 0, 100, 50, 20, 200});
    Pam p = Load(f, dir.Root());
    EXPECT_EQ(p.data, (std::vector<uint8_t>{255, 255, 255, 0, 5, 35}));
  }
  for (bool bigEndian : {false, true}) {
    // 16-bit black of 32768: (65535 - 32768) >> 8 = 127, in either byte order.
    fs::path f = dir.Path(bigEndian ? "cmyk16-be.tif" : "cmyk16.tif");
    uint16_t s[4] = {0, 0, 0, 32768};
    std::vector<uint8_t> bytes(8);
    std::memcpy(bytes.data(), s, 8);
    WritePage(f, 1, 1, 16, 4, PHOTOMETRIC_SEPARATED, bytes, bigEndian);
    Pam p = Load(f, dir.Root());
    EXPECT_EQ(p.data, (std::vector<uint8_t>{127, 127, 127})) << (bigEndian ? "MM" : "II");
  }
  {
    // 4-bit grey: g becomes 16 x g, so 15 is 240.
    fs::path f = dir.Path("grey4.tif");
    WritePage(f, 3, 1, 4, 1, PHOTOMETRIC_MINISBLACK, {0xF7, 0x10});
    Pam p = Load(f, dir.Root());
    EXPECT_EQ(p.data, (std::vector<uint8_t>{240, 112, 16}));
  }
}

TEST(Pixels, PredictorIsUndoneForEveryIntegerSampleSize) {
  // Pages that libtiff itself wrote with Predictor 2 (its differencing before
  // LZW or Deflate coding): every sample size it differences, contiguous and
  // separate, one to nine samples, both byte orders; strips and tiles cut at
  // the edges.
  TempDir dir;
  struct Case {
    std::string name, problem;
    std::vector<std::string> argv;
  };
  std::vector<Case> cases;
  int k = 0;
  for (int bps : {8, 16, 32, 64})
    for (int planar : {1, 2})
      for (const char* samples : {"spp=1", "spp=3 photo=2", "spp=4 photo=2 extra=2", "spp=9 photo=2 extra=0,0,0,0,2,0"})
        for (bool big : {false, true}) {
          Case c;
          c.name = "pred-" + std::to_string(bps) + "-" + std::to_string(planar) + "-" + std::to_string(k) +
                   (big ? "-mm" : "-ii");
          const fs::path file = dir.Path(c.name + ".tif");
          c.argv = {TiffGen()};
          if (big) c.argv.push_back("-B");
          c.argv.push_back(file.string());
          for (const std::string& w : Words(std::string("w=19 h=11 pred=2 ") + samples)) c.argv.push_back(w);
          c.argv.push_back("bps=" + std::to_string(bps));
          c.argv.push_back("planar=" + std::to_string(planar));
          c.argv.push_back(k % 2 ? "comp=5" : "comp=8");
          c.argv.push_back(k % 3 == 0 ? "tile=16x16" : "rps=" + std::to_string(1 + k % 5));
          cases.push_back(c);
          ++k;
        }
  ParallelFor(cases.size(), [&](size_t i) {
    Case& c = cases[i];
    if (std::string e = RunTool(c.argv); !e.empty()) {
      c.problem = "tiffgen: " + e;
      return;
    }
    const fs::path file = c.argv[c.argv[1] == "-B" ? 2 : 1];
    ReferencePage ref = DecodeReference(file);
    if (ref.outcome != ReferencePage::Outcome::kPixels) {
      c.problem = "no reference: " + ref.why;
      return;
    }
    fs::path work = dir.Path(c.name);
    fs::create_directories(work);
    c.problem = CheckPage(file, 0, ref, work);
  });
  for (const Case& c : cases) EXPECT_EQ(c.problem, "") << c.name << ": " << Join(c.argv);
}

TEST(Pixels, FloatingPointPredictorIsUndone) {
  // Float pages that libtiff codes with Predictor 3 (tiffcp -c lzw:3, zip:3):
  // every float size, contiguous and separate, both byte orders, strips and
  // tiles cut at both edges.
  TempDir dir;
  struct Case {
    std::string name, problem;
    std::string words;
    bool separate;
    std::vector<std::string> tiffcp;
  };
  std::vector<Case> cases;
  int k = 0;
  for (int bps : {16, 24, 32, 64})
    for (const char* samples : {"spp=1", "spp=3 photo=2", "spp=4 photo=2 extra=2"})
      for (bool separate : {false, true}) {
        Case c;
        c.name = "fp-" + std::to_string(k);
        c.words = "w=37 h=23 bps=" + std::to_string(bps) + " " + samples;
        c.separate = separate && std::string(samples) != "spp=1";
        c.tiffcp = {"tiffcp", "-c", k % 2 ? "lzw:3" : "zip:3", k % 3 ? "-B" : "-L"};
        for (const std::string& w : Words(k % 4 < 2 ? "-t -w 16 -l 16" : "-r 5")) c.tiffcp.push_back(w);
        cases.push_back(c);
        ++k;
      }
  ParallelFor(cases.size(), [&](size_t i) {
    Case& c = cases[i];
    const fs::path source = dir.Path(c.name + "-source.tif"), file = dir.Path(c.name + ".tif");
    if (std::string e = WriteFloats(source, c.words, c.separate); !e.empty()) {
      c.problem = "writing: " + e;
      return;
    }
    std::vector<std::string> argv = c.tiffcp;
    argv.push_back(source.string());
    argv.push_back(file.string());
    if (std::string e = RunTool(argv); !e.empty()) {
      c.problem = "tiffcp: " + e;
      return;
    }
    ReferencePage ref = DecodeReference(file);
    if (ref.outcome != ReferencePage::Outcome::kPixels) {
      c.problem = "no reference: " + ref.why;
      return;
    }
    fs::path work = dir.Path(c.name);
    fs::create_directories(work);
    c.problem = CheckPage(file, 0, ref, work);
  });
  for (const Case& c : cases)
    EXPECT_EQ(c.problem, "") << c.name << " " << c.words << (c.separate ? " separate" : "") << ": " << Join(c.tiffcp);
}

TEST(Pixels, ScaledSamplesGiveTheirDocumentedValues) {
  // 2-bit grey 3 is white; signed 8-bit -128 is black and 127 white; floats
  // clamp outside 0..1 and round to the nearest byte; 6-bit palette indices
  // pick their colours as they are.
  TempDir dir;
  const float floats[4] = {-0.5f, 0.5f, 2.0f, 0.1f};
  std::vector<uint8_t> floatBytes(16);
  std::memcpy(floatBytes.data(), floats, 16);
  struct Page {
    const char* name;
    uint32_t width, bps, format;
    std::vector<uint8_t> strip, expected;
  };
  const Page pages[] = {
      {"grey2", 4, 2, 1, {0x1B}, {0, 85, 170, 255}},
      {"grey6", 2, 6, 1, {0xFC, 0x10}, {255, 4}},  // 63, then 1: 255 x 1 / 63 = 4
      {"signed8", 3, 8, 2, {0x80, 0x7F, 0x00}, {0, 255, 128}},
      {"float32", 4, 32, 3, floatBytes, {0, 128, 255, 26}},
  };
  for (const Page& page : pages) {
    SCOPED_TRACE(page.name);
    TiffBytes t(false);
    uint32_t strip = t.AddBlob(page.strip);
    t.SetFirst(t.AddIfd({Long(256, {page.width}), Long(257, {1}), Short(258, {page.bps}), Short(259, {1}),
                         Short(262, {1}), Long(273, {strip}), Short(277, {1}), Long(278, {1}),
                         Long(279, {static_cast<uint32_t>(page.strip.size())}), Short(339, {page.format})}));
    fs::path f = dir.Path(std::string(page.name) + ".tif");
    WriteFile(f, t.Bytes());
    EXPECT_EQ(Load(f, dir.Root()).data, page.expected);
  }
}

TEST(Pixels, StripByteCountsTooSmallForUncompressedStripsAreEstimated) {
  // A writer fault: counts that do not cover the uncompressed rows the file
  // holds. A single strip whose count is below its rows, and more than two
  // strips whose first two counts differ, are read from estimated counts, as
  // libtiff reads them; two strips, or a compressed strip, keep their counts.
  TempDir dir;
  struct Page {
    const char* name;
    bool bigEndian;
    uint32_t spp, rowsPerStrip;
    std::vector<uint32_t> counts;
    uint16_t compression;
    bool estimated;
  };
  const Page pages[] = {
      {"single-grey", false, 1, 6, {10}, 1, true},
      {"single-rgb-mm", true, 3, 6, {100}, 1, true},
      {"three-strips", false, 1, 2, {24, 5, 24}, 1, true},
      {"three-strips-wrong-counts", true, 3, 2, {8, 80, 152}, 1, true},
      {"two-strips", false, 1, 3, {36, 5}, 1, false},
  };
  const uint32_t width = 12, height = 6;
  for (const Page& page : pages) {
    SCOPED_TRACE(page.name);
    std::vector<uint8_t> pixels(size_t(width) * height * page.spp);
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<uint8_t>(i * 7 + 3);
    TiffBytes t(page.bigEndian);
    const uint32_t strips = (height + page.rowsPerStrip - 1) / page.rowsPerStrip;
    const uint32_t stripBytes = width * page.spp * page.rowsPerStrip;
    std::vector<uint32_t> offsets;
    for (uint32_t k = 0; k < strips; ++k) {
      const size_t from = size_t(k) * stripBytes, to = std::min(pixels.size(), from + stripBytes);
      offsets.push_back(t.AddBlob(std::vector<uint8_t>(pixels.begin() + long(from), pixels.begin() + long(to))));
    }
    std::vector<RawEntry> entries = {Long(256, {width}), Long(257, {height}), Short(258, std::vector<uint32_t>(page.spp, 8)),
                                  Short(259, {page.compression}), Short(262, {page.spp == 3 ? 2u : 1u}),
                                  Long(273, offsets), Short(277, {page.spp}), Long(278, {page.rowsPerStrip}),
                                  Long(279, page.counts)};
    t.SetFirst(t.AddIfd(entries));
    fs::path f = dir.Path(std::string(page.name) + ".tif");
    WriteFile(f, t.Bytes());
    if (page.estimated) {
      ReferencePage ref = DecodeReference(f);
      ASSERT_EQ(ref.outcome, ReferencePage::Outcome::kPixels) << ref.why;
      fs::path work = dir.Path(page.name);
      fs::create_directories(work);
      EXPECT_EQ(CheckPage(f, 0, ref, work), "");
    } else {
      // Strip 1 holds 5 of its 36 bytes: the rest of its rows stays empty.
      Pam p = Load(f, dir.Root());
      ASSERT_EQ(p.data.size(), pixels.size());
      std::vector<uint8_t> expected(pixels.begin(), pixels.begin() + 36 + 5);
      expected.resize(pixels.size(), 0);
      EXPECT_EQ(p.data, expected);
    }
  }
}

// A zlib stream of one stored (uncompressed) Deflate block.
std::vector<uint8_t> DeflateBytes(const std::vector<uint8_t>& data) {
  std::vector<uint8_t> out = {0x78, 0x01, 0x01};
  const uint16_t n = static_cast<uint16_t>(data.size());
  for (uint16_t v : {n, static_cast<uint16_t>(~n)}) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
  }
  out.insert(out.end(), data.begin(), data.end());
  uint32_t a = 1, b = 0;  // Adler-32, most significant byte first
  for (uint8_t c : data) {
    a = (a + c) % 65521;
    b = (b + a) % 65521;
  }
  const uint32_t adler = b << 16 | a;
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(adler >> shift));
  return out;
}

TEST(Pixels, PredictorOutsideTheSampleSizesFailsWhereRowsWereCoded) {
  // Predictor 2 on 4- and 12-bit samples, which no row is differenced for:
  // a Deflate page fails instead of delivering the differences; an
  // uncompressed one keeps its rows as stored.
  TempDir dir;
  for (const auto& [bps, compression, fails] :
       {std::tuple{4u, 8u, true}, std::tuple{12u, 8u, true}, std::tuple{4u, 1u, false}}) {
    SCOPED_TRACE(std::to_string(bps) + " bits, compression " + std::to_string(compression));
    // 4 x 1 pixels; the Deflate stream of the two or six row bytes.
    std::vector<uint8_t> row(bps == 4 ? 2 : 6, 0x11);
    std::vector<uint8_t> strip = row;
    if (compression == 8) strip = DeflateBytes(row);
    TiffBytes t(false);
    uint32_t at = t.AddBlob(strip);
    t.SetFirst(t.AddIfd({Long(256, {4}), Long(257, {1}), Short(258, {bps}), Short(259, {compression}), Short(262, {1}),
                         Long(273, {at}), Short(277, {1}), Long(278, {1}),
                         Long(279, {static_cast<uint32_t>(strip.size())}), Short(317, {2})}));
    fs::path f = dir.Path("pred-" + std::to_string(bps) + "-" + std::to_string(compression) + ".tif");
    WriteFile(f, t.Bytes());
    RunResult r = oracle::Run({TiffHost(), "convert", f.string(), "-o", dir.Path("out.pam").string()});
    if (fails) {
      EXPECT_NE(r.exitCode, 0) << r.Summary();
      EXPECT_EQ(PrintedCode(r.err + r.out), kLayoutRefused) << r.Summary();
    } else {
      EXPECT_EQ(r.exitCode, 0) << r.Summary();
    }
  }
}

TEST(Pixels, PredictorIsUndoneWhateverTheCompression) {
  // Predictor 2 belongs to the page, not to a codec: it is undone on
  // uncompressed and PackBits pages too, where libtiff does not look at it.
  TempDir dir;
  struct Page {
    const char* name;
    bool bigEndian;
    uint32_t bps, compression;
    std::vector<uint8_t> strip;
    std::vector<uint8_t> expected;
  };
  const Page pages[] = {
      {"grey8-none", false, 8, 1, {10, 1, 1, 254}, {10, 11, 12, 10}},
      {"grey8-packbits", false, 8, 32773, {3, 10, 1, 1, 254}, {10, 11, 12, 10}},
      // 0xFFFF, then a difference of 2: 0x0001, whose high byte is 0.
      {"grey16-none-mm", true, 16, 1, {0xFF, 0xFF, 0x00, 0x02}, {255, 0}},
      {"grey16-none-ii", false, 16, 1, {0xFF, 0xFF, 0x02, 0x00}, {255, 0}},
  };
  for (const Page& page : pages) {
    SCOPED_TRACE(page.name);
    TiffBytes t(page.bigEndian);
    uint32_t width = static_cast<uint32_t>(page.expected.size());
    uint32_t strip = t.AddBlob(page.strip);
    t.SetFirst(t.AddIfd({Long(256, {width}), Long(257, {1}), Short(258, {page.bps}), Short(259, {page.compression}),
                         Short(262, {1}), Long(273, {strip}), Short(277, {1}), Long(278, {1}),
                         Long(279, {static_cast<uint32_t>(page.strip.size())}), Short(317, {2})}));
    fs::path f = dir.Path(std::string(page.name) + ".tif");
    WriteFile(f, t.Bytes());
    Pam p = Load(f, dir.Root());
    EXPECT_EQ(p.data, page.expected);
  }
}

}  // namespace
}  // namespace oracle
