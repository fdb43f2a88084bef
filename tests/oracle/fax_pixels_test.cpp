// Fax pages other software wrote load to libtiff's pixels: a text page and a
// dithered photograph (widths that are not multiples of 8), WhiteIsZero and
// BlackIsZero, varied with tiffcp (-c g3, g3:2d, g3:fill, g3:2d:fill, g4;
// strips of one row, of a few rows, the whole page, tiles; FillOrder 2; both
// byte orders). tiffcp writes only compressions 3 and 4: pages of 2 and 32771
// are written here through libtiff's encoder. libtiff's reader loses the
// word alignment of 32771 rows, so those pages are held against the pixels
// of the uncompressed source.
#include <gtest/gtest.h>
#include <tiffio.h>

#include <cmath>
#include <random>

#include "pixel_check.h"

namespace oracle {
namespace {

struct Bilevel {
  uint32_t w, h;
  std::vector<uint8_t> rows;  // 1 bit per pixel, most significant first
  uint32_t RowBytes() const { return (w + 7) / 8; }
  void Set(uint32_t x, uint32_t y) { rows[size_t(y) * RowBytes() + x / 8] |= uint8_t(0x80 >> (x % 8)); }
};

Bilevel TextPage(uint32_t w, uint32_t h) {
  Bilevel b{w, h, std::vector<uint8_t>(size_t((w + 7) / 8) * h, 0)};
  std::mt19937 rng(5);
  for (uint32_t line = 3; line + 12 < h; line += 15)
    for (uint32_t x = 2; x + 9 < w;) {
      uint32_t glyph = rng() % 7 + 2;
      for (uint32_t dy = 0; dy < 10; ++dy)
        for (uint32_t dx = 0; dx < glyph; ++dx)
          if (rng() % 3 == 0 || dx == 0 || dy == 9) b.Set(x + dx, line + dy);
      x += glyph + 2 + (rng() % 5 == 0 ? 9 : 0);
    }
  for (uint32_t x = 0; x < w; ++x) b.Set(x, 0);
  for (uint32_t y = 0; y < h; ++y) b.Set(w - 1, y);
  return b;
}

// A smooth photograph dithered by error diffusion.
Bilevel DitheredPhoto(uint32_t w, uint32_t h) {
  Bilevel b{w, h, std::vector<uint8_t>(size_t((w + 7) / 8) * h, 0)};
  std::vector<double> err(size_t(w + 2) * 2, 0.0);
  for (uint32_t y = 0; y < h; ++y) {
    double* cur = &err[(y % 2) * (w + 2) + 1];
    double* next = &err[((y + 1) % 2) * (w + 2) + 1];
    for (uint32_t x = 0; x < w + 2; ++x) next[int(x) - 1] = 0;
    for (uint32_t x = 0; x < w; ++x) {
      double v = 0.5 + 0.4 * std::sin(x * 0.05 + y * 0.02) * std::cos(y * 0.04 - x * 0.03) + cur[x];
      double out = v < 0.5 ? 0.0 : 1.0;
      if (out == 0.0) b.Set(x, y);
      double e = v - out;
      cur[x + 1] += e * 7 / 16;
      next[int(x) - 1] += e * 3 / 16;
      next[x] += e * 5 / 16;
      next[x + 1] += e / 16;
    }
  }
  return b;
}

// Writes the page through libtiff: uncompressed, or with libtiff's encoder.
bool WritePage(const fs::path& file, const Bilevel& b, uint16_t photometric, uint16_t compression, uint32_t rps,
               uint16_t fillOrder, bool bigEndian) {
  TIFF* t = TIFFOpen(file.c_str(), bigEndian ? "wb" : "wl");
  if (!t) return false;
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, b.w);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, b.h);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 1);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, photometric);
  TIFFSetField(t, TIFFTAG_COMPRESSION, compression);
  TIFFSetField(t, TIFFTAG_FILLORDER, fillOrder);
  TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, rps);
  bool ok = true;
  std::vector<uint8_t> row(b.RowBytes());
  for (uint32_t y = 0; y < b.h && ok; ++y) {
    std::copy_n(b.rows.begin() + size_t(y) * b.RowBytes(), b.RowBytes(), row.begin());
    ok = TIFFWriteScanline(t, row.data(), y, 0) == 1;
  }
  TIFFClose(t);
  return ok;
}

struct Source {
  const char* name;
  Bilevel page;
  uint16_t photometric;
};

std::vector<Source> Sources() {
  return {{"text-white-is-zero", TextPage(203, 97), 0},
          {"text-black-is-zero", TextPage(203, 97), 1},
          {"photo-white-is-zero", DitheredPhoto(150, 64), 0},
          {"photo-black-is-zero", DitheredPhoto(157, 50), 1}};
}

const char* const kTiffcpSchemes[] = {"g3", "g3:2d", "g3:fill", "g3:2d:fill", "g4"};
const char* const kChunks[] = {"", "-r 1", "-r 7", "-t -w 64 -l 32", "-r 16"};

struct Case {
  std::string name;
  size_t sourceIndex = 0;
  fs::path source, file;
  std::vector<std::string> tiffcp;  // empty: written through libtiff's encoder
  uint16_t compression = 0;
  uint32_t rps = 0;
  uint16_t fillOrder = 1;
  bool bigEndian = false;
  std::string problem;
};

TEST(FaxPixels, PagesOtherSoftwareWroteLoadToLibtiffsPixels) {
  TempDir dir;
  std::vector<Source> sources = Sources();
  std::vector<Case> cases;
  for (size_t i = 0; i < sources.size(); ++i) {
    const Source& s = sources[i];
    fs::path source = dir.Path(std::string(s.name) + ".tif");
    ASSERT_TRUE(WritePage(source, s.page, s.photometric, COMPRESSION_NONE, s.page.h, 1, false));
    // tiffcp's schemes: every scheme meets every chunking and both fill
    // orders and byte orders over the sources (pairs, not the product).
    for (size_t j = 0; j < std::size(kTiffcpSchemes); ++j)
      for (int v = 0; v < 2; ++v) {
        Case c;
        c.sourceIndex = i;
        c.source = source;
        std::string chunks = kChunks[(j + i * 2 + v * 3) % std::size(kChunks)];
        bool lsb = (i + j + v) % 2 == 1, big = (i / 2 + j + v) % 2 == 1;
        c.name = std::string(s.name) + "-" + kTiffcpSchemes[j] + "-" + std::to_string(v);
        for (char& ch : c.name)
          if (ch == ':') ch = '-';
        c.file = dir.Path(c.name + ".tif");
        c.tiffcp = {"tiffcp", "-c", kTiffcpSchemes[j]};
        for (const std::string& w : Words(chunks)) c.tiffcp.push_back(w);
        if (lsb) c.tiffcp.insert(c.tiffcp.end(), {"-f", "lsb2msb"});
        c.tiffcp.push_back(big ? "-B" : "-L");
        c.tiffcp.push_back(source.string());
        c.tiffcp.push_back(c.file.string());
        cases.push_back(c);
      }
    // Compressions 2 and 32771 through libtiff's encoder.
    for (uint16_t compression : {uint16_t(COMPRESSION_CCITTRLE), uint16_t(COMPRESSION_CCITTRLEW)})
      for (int v = 0; v < 2; ++v) {
        Case c;
        c.sourceIndex = i;
        c.source = source;
        c.compression = compression;
        c.rps = v == 0 ? s.page.h : 1 + uint32_t(i) * 3;
        c.fillOrder = (i + v) % 2 ? FILLORDER_LSB2MSB : FILLORDER_MSB2LSB;
        c.bigEndian = (i + v) % 2 == 0;
        c.name = std::string(s.name) + "-" + std::to_string(compression) + "-" + std::to_string(v);
        c.file = dir.Path(c.name + ".tif");
        cases.push_back(c);
      }
  }
  ParallelFor(cases.size(), [&](size_t k) {
    Case& c = cases[k];
    const Source& s = sources[c.sourceIndex];
    if (!c.tiffcp.empty()) {
      if (std::string e = RunTool(c.tiffcp); !e.empty()) {
        c.problem = "tiffcp: " + e;
        return;
      }
    } else if (!WritePage(c.file, s.page, s.photometric, c.compression, c.rps, c.fillOrder, c.bigEndian)) {
      c.problem = "libtiff could not write the page";
      return;
    }
    // 32771: the pixels of the source; everything else: libtiff's reading.
    ReferencePage ref = DecodeReference(c.compression == COMPRESSION_CCITTRLEW ? c.source : c.file);
    if (ref.outcome != ReferencePage::Outcome::kPixels) {
      c.problem = "no reference: " + ref.why;
      return;
    }
    fs::path work = dir.Path(c.name);
    fs::create_directories(work);
    c.problem = CheckPage(c.file, 0, ref, work);
  });
  for (const Case& c : cases) EXPECT_EQ(c.problem, "") << c.name;
  std::printf("[ fax      ] %zu pages compared\n", cases.size());
}

}  // namespace
}  // namespace oracle
