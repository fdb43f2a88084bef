// JPEG pages (compression 7) written by libtiff at test time load to what
// libtiff decodes from them through libjpeg (YCbCr to RGB), within
// kJpegTolerance per sample: tiffcp's variations (quality, RGB JPEG, strip
// heights, tiles cut at the right and bottom edges, big-endian files, grey,
// CMYK), and pages written here through libtiff with each YCbCr subsampling
// that occurs in files.
#include <gtest/gtest.h>
#include <tiffio.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "pixel_check.h"

namespace oracle {
namespace {

struct Variant {
  const char* name;
  const char* source;  // tiffgen words
  const char* tiffcp;  // tiffcp options
};

const Variant kTiffcp[] = {
    {"ycbcr-q75-strips16", "w=101 h=67 spp=3 photo=2", "-c jpeg:75 -r 16"},
    {"ycbcr-q75-one-strip", "w=101 h=67 spp=3 photo=2", "-c jpeg:75 -r 67"},
    {"ycbcr-q90-strips48-big-endian", "w=101 h=67 spp=3 photo=2", "-B -c jpeg:90 -r 48"},
    {"ycbcr-tiles-cut", "w=101 h=67 spp=3 photo=2", "-c jpeg:75 -t -w 32 -l 32"},
    {"ycbcr-tiles-cut-big-endian", "w=70 h=50 spp=3 photo=2", "-B -c jpeg -t -w 48 -l 32"},
    {"rgb-strips32", "w=101 h=67 spp=3 photo=2", "-c jpeg:r -r 32"},
    {"rgb-tiles-cut-big-endian", "w=101 h=67 spp=3 photo=2", "-B -c jpeg:r -t -w 64 -l 16"},
    {"grey-strips16", "w=101 h=67", "-c jpeg -r 16"},
    {"grey-tiles-cut-big-endian", "w=53 h=41", "-B -c jpeg:50 -t -w 32 -l 16"},
    {"cmyk-strips", "w=37 h=23 spp=4 photo=5", "-c jpeg -r 16"},
    {"cmyk-tiles", "w=37 h=23 spp=4 photo=5", "-c jpeg -t -w 16 -l 16"},
};

TEST(JpegPages, TiffcpVariantsLoadToLibtiffsDecoding) {
  TempDir dir;
  for (const Variant& v : kTiffcp) {
    SCOPED_TRACE(v.name);
    fs::path source = dir.Path(std::string(v.name) + "-source.tif");
    fs::path file = dir.Path(std::string(v.name) + ".tif");
    std::vector<std::string> gen = {TiffGen(), source.string()};
    for (const std::string& w : Words(v.source)) gen.push_back(w);
    ASSERT_EQ(RunTool(gen), "");
    std::vector<std::string> cp = {"tiffcp"};
    for (const std::string& w : Words(v.tiffcp)) cp.push_back(w);
    cp.push_back(source.string());
    cp.push_back(file.string());
    ASSERT_EQ(RunTool(cp), "");
    ReferencePage ref = DecodeReference(file);
    ASSERT_EQ(ref.outcome, ReferencePage::Outcome::kPixels) << ref.why;
    EXPECT_EQ(CheckPage(file, 0, ref, dir.Root()), "");
  }
}

// A smooth image with some detail, so that chroma subsampling matters.
std::vector<uint8_t> Picture(uint32_t w, uint32_t h) {
  std::vector<uint8_t> rgb(size_t(w) * h * 3);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      uint8_t* p = &rgb[(size_t(y) * w + x) * 3];
      p[0] = uint8_t(128 + 100 * std::sin(x * 0.15) * std::cos(y * 0.1));
      p[1] = uint8_t((x * 255) / (w - 1));
      p[2] = uint8_t(((x / 8 + y / 8) & 1) ? 200 : 40);
    }
  return rgb;
}

struct Layout {
  uint16_t subH, subV;
  uint32_t tileW, tileL;  // 0: strips
  uint32_t rowsPerStrip;
  bool bigEndian;
};

// Writes RGB pixels as a YCbCr JPEG page with the given subsampling; libjpeg
// does the conversion (JPEGCOLORMODE RGB).
std::string WriteYcbcrJpeg(const fs::path& path, uint32_t w, uint32_t h, const Layout& l) {
  TIFF* t = TIFFOpen(path.c_str(), l.bigEndian ? "wb" : "wl");
  if (!t) return "cannot create " + path.string();
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, w);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, h);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 3);
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_JPEG);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_YCBCR);
  TIFFSetField(t, TIFFTAG_YCBCRSUBSAMPLING, l.subH, l.subV);
  TIFFSetField(t, TIFFTAG_JPEGQUALITY, 80);
  TIFFSetField(t, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
  std::vector<uint8_t> rgb = Picture(w, h);
  bool ok = true;
  if (l.tileW) {
    TIFFSetField(t, TIFFTAG_TILEWIDTH, l.tileW);
    TIFFSetField(t, TIFFTAG_TILELENGTH, l.tileL);
    std::vector<uint8_t> tile(size_t(l.tileW) * l.tileL * 3);
    for (uint32_t ty = 0; ty < h; ty += l.tileL)
      for (uint32_t tx = 0; tx < w; tx += l.tileW) {
        std::fill(tile.begin(), tile.end(), 0);
        for (uint32_t y = ty; y < std::min(h, ty + l.tileL); ++y)
          for (uint32_t x = tx; x < std::min(w, tx + l.tileW); ++x)
            std::memcpy(&tile[(size_t(y - ty) * l.tileW + x - tx) * 3], &rgb[(size_t(y) * w + x) * 3], 3);
        ok = ok && TIFFWriteEncodedTile(t, TIFFComputeTile(t, tx, ty, 0, 0), tile.data(), tmsize_t(tile.size())) >= 0;
      }
  } else {
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, l.rowsPerStrip);
    for (uint32_t y = 0; y < h; y += l.rowsPerStrip) {
      uint32_t rows = std::min(l.rowsPerStrip, h - y);
      ok = ok && TIFFWriteEncodedStrip(t, TIFFComputeStrip(t, y, 0), &rgb[size_t(y) * w * 3],
                                       tmsize_t(size_t(rows) * w * 3)) >= 0;
    }
  }
  TIFFClose(t);
  return ok ? "" : "libtiff could not write " + path.string();
}

TEST(JpegPages, YcbcrSubsamplingsLoadToLibtiffsDecoding) {
  // The subsamplings that occur in files, in strips and in tiles cut at the
  // edges; the tile and strip sizes are multiples of the data unit.
  const Layout layouts[] = {
      {1, 1, 0, 0, 16, false},  {2, 1, 0, 0, 8, true},   {2, 2, 0, 0, 32, false},  {4, 1, 0, 0, 16, true},
      {4, 2, 0, 0, 16, false},  {1, 1, 32, 32, 0, true}, {2, 1, 48, 16, 0, false}, {2, 2, 32, 48, 0, true},
      {4, 1, 64, 16, 0, false}, {4, 2, 64, 32, 0, true},
  };
  TempDir dir;
  for (const Layout& l : layouts) {
    std::string name = "ycc" + std::to_string(l.subH) + "x" + std::to_string(l.subV) +
                       (l.tileW ? "-tiles" + std::to_string(l.tileW) : "-rps" + std::to_string(l.rowsPerStrip)) +
                       (l.bigEndian ? "-be" : "-le");
    SCOPED_TRACE(name);
    fs::path file = dir.Path(name + ".tif");
    ASSERT_EQ(WriteYcbcrJpeg(file, 99, 71, l), "");
    ReferencePage ref = DecodeReference(file);
    ASSERT_EQ(ref.outcome, ReferencePage::Outcome::kPixels) << ref.why;
    EXPECT_EQ(CheckPage(file, 0, ref, dir.Root()), "");
  }
}

}  // namespace
}  // namespace oracle

namespace oracle {
namespace {

// libtiff's RGBA rendering of the first page, as RGB.
bool LibtiffRgb(const fs::path& file, Pam& out) {
  TIFF* t = TIFFOpen(file.c_str(), "r");
  if (!t) return false;
  uint32_t w = 0, h = 0;
  TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &w);
  TIFFGetField(t, TIFFTAG_IMAGELENGTH, &h);
  std::vector<uint32_t> rgba(size_t(w) * h);
  const bool ok = w && h && TIFFReadRGBAImageOriented(t, w, h, rgba.data(), ORIENTATION_TOPLEFT, 0);
  TIFFClose(t);
  if (!ok) return false;
  out.width = w;
  out.height = h;
  out.depth = 3;
  out.maxval = 255;
  out.tupltype = "RGB";
  out.data.resize(size_t(w) * h * 3);
  for (size_t i = 0; i < rgba.size(); ++i) {
    out.data[i * 3] = uint8_t(TIFFGetR(rgba[i]));
    out.data[i * 3 + 1] = uint8_t(TIFFGetG(rgba[i]));
    out.data[i * 3 + 2] = uint8_t(TIFFGetB(rgba[i]));
  }
  return true;
}

TEST(JpegPages, OldStyleCorpusFilesLoadNearLibtiff) {
  // libtiff turns old-style YCbCr into RGB itself (chroma repeated over its
  // data unit, its own conversion), the module through libjpeg (chroma
  // interpolated): the samples agree on average within 2 levels, and all but
  // 2 % within 8; where libjpeg does both, exactly.
  const fs::path files = fs::path(SOURCE_DIR) / ".." / "shared" / "corpus" / "files";
  if (!fs::is_directory(files)) GTEST_SKIP() << files.string() << " is absent";
  struct Case {
    const char* name;
    bool exact;
  } cases[] = {
      {"smallliz.tif", false},                             // JPEGInterchangeFormat with its length
      {"old-style-jpeg-compression.tif", false},           // without its length
      {"ojpeg_chewey_subsamp21_multi_strip.tiff", false},  // tag 32934, 2x1, 24 strips
      {"0002.tif", true},                                  // 4961 x 7016, the stream decoded by libjpeg on both sides
  };
  TIFFSetWarningHandler(nullptr);  // libtiff warns about old-style JPEG itself
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path file = files / c.name;
    Pam expected, ours;
    ASSERT_TRUE(LibtiffRgb(file, expected));
    fs::path out = dir.Path(std::string(c.name) + ".pam");
    RunResult r = oracle::Run({TiffHost(), "convert", file.string(), "-o", out.string()}, 120);
    ASSERT_EQ(r.exitCode, 0) << r.Summary();
    std::string why;
    ASSERT_TRUE(ReadPam(out, ours, &why)) << why;
    if (c.exact) {
      EXPECT_EQ(FirstDifference(ours, expected), "");
      continue;
    }
    ASSERT_EQ(ours.data.size(), expected.data.size());
    uint64_t sum = 0, far = 0;
    for (size_t i = 0; i < ours.data.size(); ++i) {
      const int d = std::abs(int(ours.data[i]) - int(expected.data[i]));
      sum += uint64_t(d);
      far += d > 8;
    }
    const double mean = double(sum) / double(ours.data.size()), farShare = double(far) / double(ours.data.size());
    EXPECT_LE(mean, 2.0);
    EXPECT_LE(farShare, 0.02);
    std::printf("[ ojpeg    ] %s: mean difference %.3f, %.3f %% of samples beyond 8\n", c.name, mean, 100 * farShare);
  }
}

}  // namespace
}  // namespace oracle
