// The image writers read back: PNG through libpng's reader, PNM and PAM
// through a parser of their headers written here.
#include "host/image_writers.h"

#include <gtest/gtest.h>
#include <png.h>

#include <csetjmp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "host/host_errors.h"
#include "netpbm_reader.h"
#include "run_tool.h"

namespace {

using host::ImageBuffer;
using host::ImageFileType;

using testtool::Decoded;
using testtool::ReadNetpbm;

struct PngReadJob {
  std::FILE* file;
  Decoded* out;
};

bool ReadPngRows(PngReadJob* job) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (!png) return false;
  png_infop info = png_create_info_struct(png);
  if (!info || setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
    return false;
  }
  png_init_io(png, job->file);
  png_read_info(png, info);
  png_uint_32 w, h;
  int depth, colourType;
  png_get_IHDR(png, info, &w, &h, &depth, &colourType, nullptr, nullptr, nullptr);
  png_colorp palette = nullptr;
  int entries = 0;
  if (png_get_PLTE(png, info, &palette, &entries))
    for (int i = 0; i < entries; ++i)
      job->out->palette.insert(job->out->palette.end(), {palette[i].red, palette[i].green, palette[i].blue});
  job->out->form = "png/" + std::to_string(colourType) + "/" + std::to_string(depth);
  job->out->width = w;
  job->out->height = h;
  if (depth < 8) png_set_packing(png);  // one index per byte
  png_read_update_info(png, info);
  size_t rowBytes = png_get_rowbytes(png, info);
  std::vector<uint8_t>& s = job->out->samples;
  s.resize(rowBytes * h);
  for (png_uint_32 y = 0; y < h; ++y) png_read_row(png, s.data() + y * rowBytes, nullptr);
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  return true;
}

bool ReadPng(const std::string& path, Decoded& out) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  PngReadJob job{f, &out};
  bool ok = ReadPngRows(&job);
  std::fclose(f);
  return ok;
}

uint8_t Sample(uint32_t x, uint32_t y, uint32_t c) { return uint8_t(x * 37 + y * 101 + c * 59 + 7); }

// A 13 x 5 image of the kind with all-different samples; bilevel pixels in a
// pattern with both values in every row. The colour table has colours that
// tell red, green and blue apart.
void MakeImage(ImageBuffer& image, uint32_t kind, bool bottomUp) {
  ASSERT_EQ(image.Allocate(kind, 13, 5, bottomUp), rc::kOk);
  for (uint32_t y = 0; y < 5; ++y) {
    uint8_t* row = image.Row(y);
    for (uint32_t x = 0; x < 13; ++x) {
      if (kind == pixelkind::kBilevel) {
        if ((x + y) % 3 == 0) row[x / 8] |= uint8_t(0x80 >> (x % 8));
        continue;
      }
      for (uint32_t c = 0; c < host::BitsPerPixel(kind) / 8; ++c)
        row[x * host::BitsPerPixel(kind) / 8 + c] = Sample(x, y, c);
    }
  }
  for (int i = 0; i < 256; ++i) image.record()->colourTable[i] = {uint8_t(i), uint8_t(255 - i), uint8_t(i ^ 0x55), 0};
  image.record()->coloursUsed = kind == pixelkind::kBilevel ? 2 : 256;
}

// What the host image holds, per pixel, in the file's order of samples:
// colour table colours for bilevel and palette, red first for colour.
std::vector<uint8_t> ExpectedTuples(const ImageBuffer& image, bool throughTable) {
  std::vector<uint8_t> out;
  const uint32_t kind = image.pixelKind();
  for (uint32_t y = 0; y < image.height(); ++y) {
    const uint8_t* row = image.Row(y);
    for (uint32_t x = 0; x < image.width(); ++x) {
      if (kind == pixelkind::kBilevel || kind == pixelkind::kPalette8) {
        uint8_t index = kind == pixelkind::kBilevel ? (row[x / 8] >> (7 - x % 8)) & 1 : row[x];
        const ColourEntry& e = image.image().colourTable[index];
        if (throughTable)
          out.insert(out.end(), {e.red, e.green, e.blue});
        else
          out.push_back(index);
      } else if (kind == pixelkind::kGray8) {
        out.push_back(row[x]);
      } else if (kind == pixelkind::kGrayAlpha) {
        out.insert(out.end(), {row[2 * x], row[2 * x + 1]});
      } else if (kind == pixelkind::kBgr) {
        out.insert(out.end(), {row[3 * x + 2], row[3 * x + 1], row[3 * x]});
      } else {
        out.insert(out.end(), {row[4 * x + 2], row[4 * x + 1], row[4 * x], row[4 * x + 3]});
      }
    }
  }
  return out;
}

class ImageWriters : public ::testing::Test {
 protected:
  void TearDown() override {
    for (auto& p : paths_) std::filesystem::remove(p);
  }
  std::string Temp(const std::string& name) {
    paths_.push_back(testtool::TempPath(name));
    return paths_.back();
  }
  std::vector<std::string> paths_;
};

TEST_F(ImageWriters, FileTypeComesFromTheExtension) {
  EXPECT_EQ(host::FileTypeForPath("a/b.PGM"), ImageFileType::kPnm);
  EXPECT_EQ(host::FileTypeForPath("b.ppm"), ImageFileType::kPnm);
  EXPECT_EQ(host::FileTypeForPath("b.pnm"), ImageFileType::kPnm);
  EXPECT_EQ(host::FileTypeForPath("b.pam"), ImageFileType::kPam);
  EXPECT_EQ(host::FileTypeForPath("b.png"), ImageFileType::kPng);
  EXPECT_EQ(host::FileTypeForPath("pam"), ImageFileType::kPng);
}

TEST_F(ImageWriters, EveryKindRoundTripsThroughEachFileType) {
  struct Case {
    uint32_t kind;
    std::string png, pnm, pam;  // forms read back
  };
  // PNG colour types: 0 grey, 2 RGB, 3 palette, 4 grey-alpha, 6 RGBA.
  const Case cases[] = {
      {pixelkind::kBilevel, "png/3/1", "P6", "P7/RGB"},
      {pixelkind::kPalette8, "png/3/8", "P6", "P7/RGB"},
      {pixelkind::kGray8, "png/0/8", "P5", "P7/GRAYSCALE"},
      {pixelkind::kGrayAlpha, "png/4/8", "P7/GRAYSCALE_ALPHA", "P7/GRAYSCALE_ALPHA"},
      {pixelkind::kBgr, "png/2/8", "P6", "P7/RGB"},
      {pixelkind::kBgra, "png/6/8", "P7/RGB_ALPHA", "P7/RGB_ALPHA"},
  };
  for (const Case& c : cases)
    for (bool bottomUp : {false, true}) {
      SCOPED_TRACE("kind " + std::to_string(c.kind) + (bottomUp ? " bottom-up" : ""));
      ImageBuffer image;
      MakeImage(image, c.kind, bottomUp);
      const bool palette = c.kind == pixelkind::kBilevel || c.kind == pixelkind::kPalette8;

      std::string png = Temp("w.png");
      ASSERT_EQ(host::WriteImageFile(image, png, ImageFileType::kPng), rc::kOk);
      Decoded d;
      ASSERT_TRUE(ReadPng(png, d));
      EXPECT_EQ(d.form, c.png);
      EXPECT_EQ(d.width, 13u);
      EXPECT_EQ(d.height, 5u);
      EXPECT_EQ(d.samples, ExpectedTuples(image, false));
      if (palette) {
        size_t entries = c.kind == pixelkind::kBilevel ? 2 : 256;
        ASSERT_EQ(d.palette.size(), entries * 3);
        for (size_t i = 0; i < entries; ++i) {
          const ColourEntry& e = image.image().colourTable[i];
          EXPECT_EQ(d.palette[3 * i], e.red);
          EXPECT_EQ(d.palette[3 * i + 1], e.green);
          EXPECT_EQ(d.palette[3 * i + 2], e.blue);
        }
      }

      for (ImageFileType type : {ImageFileType::kPnm, ImageFileType::kPam}) {
        std::string path = Temp(type == ImageFileType::kPnm ? "w.pnm" : "w.pam");
        ASSERT_EQ(host::WriteImageFile(image, path, type), rc::kOk);
        Decoded n;
        ASSERT_TRUE(ReadNetpbm(path, n)) << testtool::Slurp(path).substr(0, 80);
        EXPECT_EQ(n.form, type == ImageFileType::kPnm ? c.pnm : c.pam);
        EXPECT_EQ(n.width, 13u);
        EXPECT_EQ(n.height, 5u);
        EXPECT_EQ(n.samples, ExpectedTuples(image, true));
      }
    }
}

TEST_F(ImageWriters, PaletteCoversTheColoursUsedAndEveryIndexInThePixels) {
  struct Case {
    uint32_t coloursUsed;
    uint8_t largestIndex;
    size_t entries;
  };
  const Case cases[] = {{16, 3, 16}, {16, 200, 201}, {0, 3, 256}, {256, 0, 256}};
  for (const Case& c : cases) {
    SCOPED_TRACE("colours used " + std::to_string(c.coloursUsed) + ", index " + std::to_string(c.largestIndex));
    ImageBuffer image;
    ASSERT_EQ(image.Allocate(pixelkind::kPalette8, 3, 2), rc::kOk);
    image.record()->coloursUsed = c.coloursUsed;
    image.Row(1)[2] = c.largestIndex;
    std::string png = Temp("p.png");
    ASSERT_EQ(host::WriteImageFile(image, png, ImageFileType::kPng), rc::kOk);
    Decoded d;
    ASSERT_TRUE(ReadPng(png, d));
    EXPECT_EQ(d.palette.size(), c.entries * 3);
    EXPECT_EQ(d.samples[5], c.largestIndex);
  }
}

TEST_F(ImageWriters, FailuresSayWhyAndLeaveNoFile) {
  ImageBuffer image;
  std::string error;
  EXPECT_EQ(host::WriteImageFile(image, Temp("none.png"), ImageFileType::kPng, &error), host::err::kNoPixels);
  EXPECT_FALSE(error.empty());
  ASSERT_EQ(image.Allocate(pixelkind::kGray8, 2, 2), rc::kOk);
  for (ImageFileType type : {ImageFileType::kPng, ImageFileType::kPam}) {
    error.clear();
    std::string path = "/nonexistent-folder/x." + std::string(host::FileTypeExtension(type));
    EXPECT_EQ(host::WriteImageFile(image, path, type, &error), host::err::kImageWriteFailed);
    EXPECT_NE(error.find("No such file"), std::string::npos) << error;
  }
  // A full device: the write fails, and the device, not being a regular
  // file, is not removed as a partial file would be.
  if (std::filesystem::exists("/dev/full")) {
    error.clear();
    EXPECT_EQ(host::WriteImageFile(image, "/dev/full", ImageFileType::kPam, &error), host::err::kImageWriteFailed);
    EXPECT_FALSE(error.empty());
    EXPECT_TRUE(std::filesystem::exists("/dev/full"));
  }
}

}  // namespace
