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

#include "host/followups.h"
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
  EXPECT_EQ(host::FileTypeForPath("b.pbm"), ImageFileType::kPnm);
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

// A bilevel page whose table is plain black and white goes out as PBM in the
// PNM family (1 black) and as PAM BLACKANDWHITE (1 white), whichever entry is
// black; 13 pixels end the rows inside a byte.
TEST_F(ImageWriters, PlainBlackAndWhitePagesAsPbmAndBlackAndWhitePam) {
  for (int black : {0, 1}) {
    SCOPED_TRACE("black is entry " + std::to_string(black));
    ImageBuffer image;
    MakeImage(image, pixelkind::kBilevel, false);
    image.record()->colourTable[black] = {0, 0, 0, 0};
    image.record()->colourTable[1 - black] = {255, 255, 255, 0};
    std::vector<uint8_t> blacks;  // 1 per black pixel
    for (uint32_t y = 0; y < 5; ++y)
      for (uint32_t x = 0; x < 13; ++x) blacks.push_back(((image.Row(y)[x / 8] >> (7 - x % 8)) & 1) == black);
    std::string pbm = Temp("b.pbm");
    ASSERT_EQ(host::WriteImageFile(image, pbm, host::FileTypeForPath(pbm)), rc::kOk);
    Decoded d;
    ASSERT_TRUE(ReadNetpbm(pbm, d)) << testtool::Slurp(pbm).substr(0, 20);
    EXPECT_EQ(d.form, "P4");
    EXPECT_EQ(d.samples, blacks);
    // The pad bits of the file's rows are 0.
    const std::string bytes = testtool::Slurp(pbm);
    for (uint32_t y = 0; y < 5; ++y) EXPECT_EQ(uint8_t(bytes[bytes.size() - 10 + 2 * y + 1]) & 0x07, 0) << y;

    std::string pam = Temp("b.pam");
    ASSERT_EQ(host::WriteImageFile(image, pam, ImageFileType::kPam), rc::kOk);
    ASSERT_TRUE(ReadNetpbm(pam, d));
    EXPECT_EQ(d.form, "P7/BLACKANDWHITE");
    std::vector<uint8_t> whites;
    for (uint8_t b : blacks) whites.push_back(b ^ 1);
    EXPECT_EQ(d.samples, whites);
  }
}

// One list of follow-up codes.
struct Codes {
  explicit Codes(std::vector<uint32_t> codes) {
    for (uint32_t c : codes) records.push_back({c, 0, 0});
    list = {records.data(), records.size(), records.size()};
  }
  std::vector<OperationRecord> records;
  OperationList list;
};

// The writers carry out the operations a load leaves to them: the file is
// byte for byte the one written after the operations were done in place, for
// every kind, row order, file type and mix of operations (quarter turns
// among them, which are done first), on widths whose rows have padding or
// none, so that every path of the writers is taken.
// Colour rows are turned red first several pixels at a time where the
// processor allows: every width up to a few steps, so that each way a row can
// end (in a step, in the pixels left one by one) is written.
TEST_F(ImageWriters, ColourRowsOfEveryWidthComeOutRedFirst) {
  for (uint32_t kind : {pixelkind::kBgr, pixelkind::kBgra})
    for (uint32_t width = 1; width <= 33; ++width) {
      SCOPED_TRACE("kind " + std::to_string(kind) + " width " + std::to_string(width));
      ImageBuffer image;
      ASSERT_EQ(image.Allocate(kind, width, 2), rc::kOk);
      const uint32_t bytes = host::BitsPerPixel(kind) / 8;
      for (uint32_t y = 0; y < 2; ++y)
        for (uint32_t x = 0; x < width; ++x)
          for (uint32_t c = 0; c < bytes; ++c) image.Row(y)[x * bytes + c] = Sample(x, y, c);
      std::string path = Temp("colour.pam");
      ASSERT_EQ(host::WriteImageFile(image, path, ImageFileType::kPam), rc::kOk);
      Decoded n;
      ASSERT_TRUE(ReadNetpbm(path, n));
      EXPECT_EQ(n.samples, ExpectedTuples(image, true));
    }
}

TEST_F(ImageWriters, DeferredOperationsWriteWhatTheAppliedOnesWould) {
  using namespace followup;
  const std::vector<std::vector<uint32_t>> lists = {
      {},
      {kSwapRedBlue},
      {kInvert},
      {kMirror},
      {kFlip},
      {kRotate180},
      {kSwapRedBlue, kInvert, kMirror, kFlip},
      {kInvert, kInvert, kSwapRedBlue},
      {kFlip, kRotate90Cw},
      {kSwapRedBlue, kRotate90Ccw, kMirror, kInvert},
      {kMirror, kRotate90Cw, kFlip, kRotate90Ccw, kSwapRedBlue},
  };
  struct Shape {
    uint32_t w, h;
  };
  const Shape shapes[] = {{13, 5}, {16, 3}};
  // Bilevel with a colour table, a black-first and a white-first one.
  struct Table {
    uint32_t kind;
    int black;  // -1: the colourful table of MakeImage
  };
  const Table tables[] = {{pixelkind::kBilevel, -1},  {pixelkind::kBilevel, 0}, {pixelkind::kBilevel, 1},
                          {pixelkind::kPalette8, -1}, {pixelkind::kGray8, -1},  {pixelkind::kGrayAlpha, -1},
                          {pixelkind::kBgr, -1},      {pixelkind::kBgra, -1}};
  auto make = [](ImageBuffer& image, const Table& t, Shape shape, bool bottomUp) {
    ASSERT_EQ(image.Allocate(t.kind, shape.w, shape.h, bottomUp), rc::kOk);
    const uint32_t bytes = host::BitsPerPixel(t.kind) / 8;
    for (uint32_t y = 0; y < shape.h; ++y)
      for (uint32_t x = 0; x < shape.w; ++x) {
        if (t.kind == pixelkind::kBilevel) {
          if ((x * 7 + y * 3) % 5 < 2) image.Row(y)[x / 8] |= uint8_t(0x80 >> (x % 8));
          continue;
        }
        for (uint32_t c = 0; c < bytes; ++c) image.Row(y)[x * bytes + c] = Sample(x, y, c);
      }
    for (int i = 0; i < 256; ++i) image.record()->colourTable[i] = {uint8_t(i), uint8_t(255 - i), uint8_t(i ^ 0x55), 0};
    if (t.black >= 0) {
      image.record()->colourTable[t.black] = {0, 0, 0, 0};
      image.record()->colourTable[1 - t.black] = {255, 255, 255, 0};
    }
    image.record()->coloursUsed = t.kind == pixelkind::kBilevel ? 2 : 256;
  };
  for (const Table& t : tables)
    for (Shape shape : shapes)
      for (bool bottomUp : {false, true})
        for (size_t l = 0; l < lists.size(); ++l) {
          SCOPED_TRACE("kind " + std::to_string(t.kind) + " black " + std::to_string(t.black) + " " +
                       std::to_string(shape.w) + "x" + std::to_string(shape.h) + (bottomUp ? " bottom-up" : "") +
                       " list " + std::to_string(l));
          ImageBuffer applied, deferredImage;
          make(applied, t, shape, bottomUp);
          make(deferredImage, t, shape, bottomUp);
          Codes codes(lists[l]);
          ASSERT_EQ(host::ApplyFollowUps(applied, codes.list), rc::kOk);
          host::DeferredOps pending;
          ASSERT_EQ(host::ApplyFollowUps(deferredImage, codes.list, nullptr, host::kDefaultPixelLimit, pending),
                    rc::kOk);
          for (ImageFileType type : {ImageFileType::kPng, ImageFileType::kPnm, ImageFileType::kPam}) {
            const std::string ext = host::FileTypeExtension(type);
            std::string a = Temp("applied." + ext), d = Temp("deferred." + ext);
            ASSERT_EQ(host::WriteImageFile(applied, a, type), rc::kOk);
            ASSERT_EQ(host::WriteImageFile(deferredImage, d, type, nullptr, pending), rc::kOk);
            EXPECT_EQ(testtool::Slurp(a), testtool::Slurp(d)) << ext;
          }
        }
}

}  // namespace
