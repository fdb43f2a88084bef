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

namespace oracle {
namespace {

// Writes the pixels as a binary PNM (P5 grey, P6 colour).
void WritePnm(const fs::path& path, uint32_t w, uint32_t h, int channels, const std::vector<uint8_t>& px) {
  std::string head = (channels == 1 ? "P5\n" : "P6\n") + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
  std::vector<uint8_t> bytes(head.begin(), head.end());
  bytes.insert(bytes.end(), px.begin(), px.end());
  WriteFile(path, bytes);
}

// PSNR of libtiff's decoding of the first page against the pixels (RGB, or
// grey compared with each of libtiff's three samples).
double Psnr(const fs::path& file, const std::vector<uint8_t>& px, int channels, std::string* why) {
  Pam got;
  if (!LibtiffRgb(file, got)) {
    *why = "libtiff cannot decode " + file.string();
    return 0;
  }
  double se = 0;
  const size_t pixels = size_t(got.width) * got.height;
  if (pixels * channels != px.size()) {
    *why = "size differs";
    return 0;
  }
  for (size_t i = 0; i < pixels; ++i)
    for (int c = 0; c < 3; ++c) {
      const double d = double(got.data[i * 3 + c]) - px[i * channels + (channels == 1 ? 0 : c)];
      se += d * d;
    }
  const double mse = se / double(pixels * 3);
  return mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

TEST(JpegPages, SavedPagesDecodeWithLibtiffAsWellAsTiffcps) {
  // Quality 75, colour (YCbCr, 2x2 chroma) and grey: libtiff's decoding of
  // the saved page is no more than 0.5 dB worse than that of tiffcp -c jpeg:75
  // of the same pixels, the tags are the Part's, and tiffinfo -D finds no
  // error.
  const uint32_t w = 157, h = 93;
  TempDir dir;
  for (int channels : {3, 1}) {
    SCOPED_TRACE(channels);
    std::vector<uint8_t> rgb = Picture(w, h), px;
    if (channels == 3) {
      px = rgb;
    } else {
      for (size_t i = 0; i < size_t(w) * h; ++i)
        px.push_back(uint8_t((299 * rgb[i * 3] + 587 * rgb[i * 3 + 1] + 114 * rgb[i * 3 + 2] + 500) / 1000));
    }
    const std::string tag = channels == 3 ? "colour" : "grey";
    fs::path pnm = dir.Path(tag + ".pnm"), plain = dir.Path(tag + "-plain.tif"), ours = dir.Path(tag + "-ours.tif"),
             theirs = dir.Path(tag + "-tiffcp.tif");
    WritePnm(pnm, w, h, channels, px);
    std::vector<std::string> type = {"--type", channels == 3 ? "16" : "10"};
    std::vector<std::string> save = {TiffHost(),      "save", pnm.string(), "-o", ours.string(),
                                     "--compression", "jpeg", "--quality",  "75"};
    save.insert(save.end(), type.begin(), type.end());
    ASSERT_EQ(RunTool(save), "");
    std::vector<std::string> savePlain = {TiffHost(), "save", pnm.string(), "-o", plain.string()};
    savePlain.insert(savePlain.end(), type.begin(), type.end());
    ASSERT_EQ(RunTool(savePlain), "");
    ASSERT_EQ(RunTool({"tiffcp", "-c", "jpeg:75", "-r", std::to_string(h), plain.string(), theirs.string()}), "");
    std::string why;
    const double psnrOurs = Psnr(ours, px, channels, &why), psnrTheirs = Psnr(theirs, px, channels, &why);
    ASSERT_EQ(why, "");
    std::printf("[ jpeg q75 ] %s: PSNR %.2f dB saved by the module, %.2f dB by tiffcp\n", tag.c_str(), psnrOurs,
                psnrTheirs);
    EXPECT_GE(psnrOurs, psnrTheirs - 0.5);
    RunResult info = oracle::Run({"tiffinfo", "-D", ours.string()});
    EXPECT_EQ(info.exitCode, 0) << info.Summary();
    EXPECT_EQ(info.err.find("Error"), std::string::npos) << info.err;
    EXPECT_EQ((info.out + info.err).find("rror"), std::string::npos) << info.out << info.err;
    // One strip right after its table stream; Photometric YCbCr or grey.
    TIFFSetWarningHandler(nullptr);
    TIFF* t = TIFFOpen(ours.c_str(), "r");
    ASSERT_NE(t, nullptr);
    uint16_t photometric = 0, compression = 0;
    uint32_t rows = 0, tablesCount = 0;
    void* tables = nullptr;
    TIFFGetField(t, TIFFTAG_PHOTOMETRIC, &photometric);
    TIFFGetField(t, TIFFTAG_COMPRESSION, &compression);
    TIFFGetField(t, TIFFTAG_ROWSPERSTRIP, &rows);
    EXPECT_EQ(compression, COMPRESSION_JPEG);
    EXPECT_EQ(photometric, channels == 3 ? PHOTOMETRIC_YCBCR : PHOTOMETRIC_MINISBLACK);
    EXPECT_EQ(TIFFNumberOfStrips(t), 1u);
    EXPECT_EQ(rows, h);
    ASSERT_TRUE(TIFFGetField(t, TIFFTAG_JPEGTABLES, &tablesCount, &tables));
    const uint8_t* tb = static_cast<const uint8_t*>(tables);
    ASSERT_GE(tablesCount, 4u);
    EXPECT_TRUE(tb[0] == 0xFF && tb[1] == 0xD8 && tb[tablesCount - 2] == 0xFF && tb[tablesCount - 1] == 0xD9);
    TIFFClose(t);
    // The module reads its own page back to what libtiff decodes.
    ReferencePage ref = DecodeReference(ours);
    ASSERT_EQ(ref.outcome, ReferencePage::Outcome::kPixels) << ref.why;
    EXPECT_EQ(CheckPage(ours, 0, ref, dir.Root()), "");
  }
}

// The raw bytes of strip 0 and the page's JPEGTables.
struct StoredJpeg {
  std::vector<uint8_t> strip, tables;
};
StoredJpeg ReadStoredJpeg(const fs::path& path) {
  StoredJpeg s;
  TIFF* t = TIFFOpen(path.c_str(), "r");
  if (!t) return s;
  const tmsize_t size = TIFFRawStripSize(t, 0);
  if (size > 0) {
    s.strip.resize(size_t(size));
    if (TIFFReadRawStrip(t, 0, s.strip.data(), size) != size) s.strip.clear();
  }
  uint32_t count = 0;
  void* tables = nullptr;
  if (TIFFGetField(t, TIFFTAG_JPEGTABLES, &count, &tables) && tables)
    s.tables.assign(static_cast<const uint8_t*>(tables), static_cast<const uint8_t*>(tables) + count);
  TIFFClose(t);
  return s;
}

TEST(JpegPages, SavedGreyStripIsTheOneTiffcpWrites) {
  // Grey pages whose width and height cut blocks, or are smaller than one:
  // the image stream of the saved strip is byte for byte what tiffcp -c
  // jpeg:75 writes for the same pixels (libtiff's own table stream holds
  // fewer tables, so the strip is compared, and the tables only for being
  // ours: a decodable table stream).
  const struct {
    uint32_t w, h;
  } sizes[] = {{157, 93}, {2, 1}, {8, 8}, {9, 17}, {250, 3}, {7, 64}};
  TempDir dir;
  for (const auto& size : sizes) {
    const std::string tag = std::to_string(size.w) + "x" + std::to_string(size.h);
    SCOPED_TRACE(tag);
    const std::vector<uint8_t> rgb = Picture(size.w, size.h);
    std::vector<uint8_t> px;
    for (size_t i = 0; i < size_t(size.w) * size.h; ++i)
      px.push_back(uint8_t((299 * rgb[i * 3] + 587 * rgb[i * 3 + 1] + 114 * rgb[i * 3 + 2] + 500) / 1000));
    const fs::path pnm = dir.Path(tag + ".pgm"), plain = dir.Path(tag + "-plain.tif"),
                   ours = dir.Path(tag + "-ours.tif"), theirs = dir.Path(tag + "-tiffcp.tif");
    WritePnm(pnm, size.w, size.h, 1, px);
    ASSERT_EQ(RunTool({TiffHost(), "save", pnm.string(), "-o", ours.string(), "--type", "10", "--compression", "jpeg",
                       "--quality", "75"}),
              "");
    ASSERT_EQ(RunTool({TiffHost(), "save", pnm.string(), "-o", plain.string(), "--type", "10"}), "");
    ASSERT_EQ(RunTool({"tiffcp", "-c", "jpeg:75", "-r", std::to_string(size.h), plain.string(), theirs.string()}), "");
    TIFFSetWarningHandler(nullptr);
    const StoredJpeg a = ReadStoredJpeg(ours), b = ReadStoredJpeg(theirs);
    ASSERT_FALSE(a.strip.empty());
    ASSERT_FALSE(b.strip.empty());
    EXPECT_TRUE(a.strip == b.strip) << a.strip.size() << " bytes against tiffcp's " << b.strip.size();
    ASSERT_GE(a.tables.size(), 4u);
    ReferencePage ref = DecodeReference(ours);
    ASSERT_EQ(ref.outcome, ReferencePage::Outcome::kPixels) << ref.why;
    EXPECT_EQ(CheckPage(ours, 0, ref, dir.Root()), "");
  }
}

}  // namespace
}  // namespace oracle
