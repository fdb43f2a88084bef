// PNG written here with libpng and PNM/PAM written here byte by byte must read
// into the host kinds with the samples they hold.
#include "host/image_readers.h"

#include <gtest/gtest.h>
#include <png.h>

#include <cstdio>
#include <string>
#include <vector>

#include "host/host_errors.h"

namespace {

using host::ImageBuffer;

// The pixel of a 5 x 3 test pattern, as RGBA 8-bit: every pixel distinct.
void Pattern(uint32_t x, uint32_t y, uint8_t rgba[4]) {
  // With x at most 4 and y at most 2 no channel wraps: red reaches 170, green 145, blue falls to
  // 40 and alpha to 55. A wider pattern needs other factors, since x = 6 would already take alpha
  // to -45. Red depends on x alone and green on y alone, so a mismatch tells which way a pixel has
  // moved.
  rgba[0] = uint8_t(40 * x + 10);
  rgba[1] = uint8_t(70 * y + 5);
  rgba[2] = uint8_t(200 - 30 * x - 20 * y);
  rgba[3] = uint8_t(255 - 50 * x);
}
constexpr uint32_t kW = 5, kH = 3;

struct PngCase {
  const char* name;
  int colourType;
  int depth;
  bool interlaced;
  // The kind the reader must produce. For palette images it also steers the writing: kBgra makes
  // WritePng add a tRNS chunk.
  uint32_t kind;
};

// Writes the pattern in the PNG form to memory; samples of 16-bit images are
// v * 257 so that reducing to 8 bits gives v back.
std::vector<uint8_t> WritePng(const PngCase& c) {
  std::vector<uint8_t> bytes;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // libpng hands the address of the vector back through png_get_io_ptr, so the lambda needs no
  // capture and can be passed as a plain function pointer. It may be called many times for one
  // image, hence the append.
  png_set_write_fn(
      png, &bytes,
      [](png_structp p, png_bytep data, size_t n) {
        auto* out = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(p));
        out->insert(out->end(), data, data + n);
      },
      nullptr);
  png_set_IHDR(png, info, kW, kH, c.depth, c.colourType, c.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (c.colourType == PNG_COLOR_TYPE_PALETTE) {
    png_color palette[kW * kH];
    png_byte alpha[kW * kH];
    // Each pixel gets a palette entry of its own, numbered row by row: entry 7 is pixel (2, 1).
    // The index written for a pixel below, y * kW + x, must follow the same numbering.
    for (uint32_t i = 0; i < kW * kH; ++i) {
      uint8_t p[4];
      Pattern(i % kW, i / kW, p);
      palette[i] = {p[0], p[1], p[2]};
      alpha[i] = p[3];
    }
    png_set_PLTE(png, info, palette, kW * kH);
    if (c.kind == pixelkind::kBgra) png_set_tRNS(png, info, alpha, kW * kH, nullptr);
  }
  // The header, palette and transparency must all be set by now, because this call writes the
  // chunks that come before the pixel data.
  png_write_info(png, info);
  const int channels = c.colourType == PNG_COLOR_TYPE_PALETTE ? 1 : png_get_channels(png, info);
  const int bytesPerSample = c.depth == 16 ? 2 : 1;
  // Whole bytes per sample are assumed, so only depths 8 and 16 fit here; a 16-bit grey-alpha row
  // takes 5 * 2 * 2 = 20 bytes. The 2-bit test writes its own file for this reason.
  std::vector<std::vector<uint8_t>> rows(kH, std::vector<uint8_t>(kW * channels * bytesPerSample));
  for (uint32_t y = 0; y < kH; ++y)
    for (uint32_t x = 0; x < kW; ++x) {
      uint8_t p[4];
      Pattern(x, y, p);
      // Grey is simply the red value, not a weighted mix of the colours; Expected relies on the
      // same choice.
      uint8_t grey = p[0];
      std::vector<uint8_t> s;
      switch (c.colourType) {
        case PNG_COLOR_TYPE_PALETTE:
          s = {uint8_t(y * kW + x)};
          break;
        case PNG_COLOR_TYPE_GRAY:
          s = {grey};
          break;
        case PNG_COLOR_TYPE_GRAY_ALPHA:
          s = {grey, p[3]};
          break;
        case PNG_COLOR_TYPE_RGB:
          s = {p[0], p[1], p[2]};
          break;
        default:
          s = {p[0], p[1], p[2], p[3]};
          break;
      }
      // Both bytes of a 16-bit sample get the same value, so their order cannot matter. For 16-bit
      // RGB, channel 1 of pixel 1 lands at offsets (1 * 3 + 1) * 2 = 8 and 9.
      for (int i = 0; i < channels; ++i)
        for (int b = 0; b < bytesPerSample; ++b) rows[y][(x * channels + i) * bytesPerSample + b] = s[i];
    }
  std::vector<png_bytep> pointers;
  for (auto& r : rows) pointers.push_back(r.data());
  // Takes all the rows at once because an Adam7 image is written in several passes over them;
  // png_write_image makes those passes itself.
  png_write_image(png, pointers.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return bytes;
}

// The pattern pixel as the host kind holds it.
std::vector<uint8_t> Expected(uint32_t kind, uint32_t x, uint32_t y) {
  uint8_t p[4];
  Pattern(x, y, p);
  // The colour kinds hold blue first, so red and blue trade places against the order WritePng and
  // WriteNetpbm put in the file.
  switch (kind) {
    case pixelkind::kGray8:
      return {p[0]};
    case pixelkind::kGrayAlpha:
      return {p[0], p[3]};
    case pixelkind::kBgr:
      return {p[2], p[1], p[0]};
    default:
      return {p[2], p[1], p[0], p[3]};
  }
}

void ExpectPattern(const ImageBuffer& image, uint32_t kind) {
  // Kind and size are checked before any pixel, as the loops below index the rows by the expected
  // size. A failed ASSERT leaves only this helper, so the caller goes on to its next case.
  ASSERT_EQ(image.pixelKind(), kind);
  ASSERT_EQ(image.width(), kW);
  ASSERT_EQ(image.height(), kH);
  const uint32_t bytes = host::BitsPerPixel(kind) / 8;
  for (uint32_t y = 0; y < kH; ++y)
    for (uint32_t x = 0; x < kW; ++x) {
      std::vector<uint8_t> got(image.Row(y) + x * bytes, image.Row(y) + (x + 1) * bytes);
      EXPECT_EQ(got, Expected(kind, x, y)) << "pixel " << x << "," << y;
    }
}

TEST(ImageReaders, PngFormsReadToTheirSamples) {
  // The 16-bit forms expect the same 8-bit kinds as their 8-bit counterparts, and both palette
  // forms expect colours rather than indexes.
  const PngCase cases[] = {
      {"grey8", PNG_COLOR_TYPE_GRAY, 8, false, pixelkind::kGray8},
      {"grey16", PNG_COLOR_TYPE_GRAY, 16, false, pixelkind::kGray8},
      {"greyalpha8", PNG_COLOR_TYPE_GRAY_ALPHA, 8, false, pixelkind::kGrayAlpha},
      {"greyalpha16 interlaced", PNG_COLOR_TYPE_GRAY_ALPHA, 16, true, pixelkind::kGrayAlpha},
      {"rgb8", PNG_COLOR_TYPE_RGB, 8, false, pixelkind::kBgr},
      {"rgb8 interlaced", PNG_COLOR_TYPE_RGB, 8, true, pixelkind::kBgr},
      {"rgb16", PNG_COLOR_TYPE_RGB, 16, false, pixelkind::kBgr},
      {"rgba8", PNG_COLOR_TYPE_RGB_ALPHA, 8, false, pixelkind::kBgra},
      {"rgba16 interlaced", PNG_COLOR_TYPE_RGB_ALPHA, 16, true, pixelkind::kBgra},
      {"palette", PNG_COLOR_TYPE_PALETTE, 8, false, pixelkind::kBgr},
      {"palette with tRNS", PNG_COLOR_TYPE_PALETTE, 8, true, pixelkind::kBgra},
  };
  for (const PngCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> bytes = WritePng(c);
    ImageBuffer image;
    std::string why;
    ASSERT_EQ(host::ReadImageBytes(bytes.data(), bytes.size(), image, &why), rc::kOk) << why;
    ExpectPattern(image, c.kind);
  }
}

TEST(ImageReaders, LowBitGreyPngExpandsToFullRange) {
  // 2-bit grey: levels 0..3 become 0, 85, 170, 255.
  std::vector<uint8_t> bytes;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_set_write_fn(
      png, &bytes,
      [](png_structp p, png_bytep data, size_t n) {
        auto* out = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(p));
        out->insert(out->end(), data, data + n);
      },
      nullptr);
  png_set_IHDR(png, info, 4, 1, 2, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  // The leftmost pixel sits in the highest bits: 0x1B is 00 01 10 11, so four 2-bit pixels fill
  // the one byte of the row. Each level is then scaled by 255 / 3 = 85.
  png_byte row[1] = {0x1B};  // 0, 1, 2, 3
  png_write_row(png, row);
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  ImageBuffer image;
  ASSERT_EQ(host::ReadImageBytes(bytes.data(), bytes.size(), image), rc::kOk);
  ASSERT_EQ(image.pixelKind(), pixelkind::kGray8);
  EXPECT_EQ(std::vector<uint8_t>(image.Row(0), image.Row(0) + 4), (std::vector<uint8_t>{0, 85, 170, 255}));
}

// A netpbm file of the pattern: header, then samples (big-endian when 16-bit).
std::vector<uint8_t> WriteNetpbm(const std::string& header, uint32_t kind, uint32_t maxval) {
  // The header is copied as given and not checked against kind and maxval, so the caller must keep
  // the three in agreement.
  std::vector<uint8_t> bytes(header.begin(), header.end());
  for (uint32_t y = 0; y < kH; ++y)
    for (uint32_t x = 0; x < kW; ++x) {
      uint8_t p[4];
      Pattern(x, y, p);
      std::vector<uint8_t> s;
      switch (kind) {
        case pixelkind::kGray8:
          s = {p[0]};
          break;
        case pixelkind::kGrayAlpha:
          s = {p[0], p[3]};
          break;
        case pixelkind::kBgr:
          // Netpbm stores red first, although the kind that names the case holds blue first.
          s = {p[0], p[1], p[2]};
          break;
        default:
          s = {p[0], p[1], p[2], p[3]};
          break;
      }
      for (uint8_t v : s) {
        if (maxval == 65535) {
          bytes.push_back(v);  // v * 257: both bytes v
          bytes.push_back(v);
        } else {
          bytes.push_back(v);
        }
      }
    }
  return bytes;
}

TEST(ImageReaders, NetpbmFormsReadToTheirSamples) {
  struct Case {
    std::string header;
    uint32_t kind;
    uint32_t maxval;
  };
  // The headers vary in white space and in where comments stand. The first sample of the pattern
  // is 10, which is also the newline character, so a reader that skipped more than one white-space
  // byte after the header would lose it.
  const Case cases[] = {
      {"P5\n5 3\n255\n", pixelkind::kGray8, 255},
      {"P5 # comment\n5 3 65535\n", pixelkind::kGray8, 65535},
      {"P6\n5 3\n255\n", pixelkind::kBgr, 255},
      {"P6\n# made here\n5\n3\n65535\n", pixelkind::kBgr, 65535},
      {"P7\nWIDTH 5\nHEIGHT 3\nDEPTH 1\nMAXVAL 255\nTUPLTYPE GRAYSCALE\nENDHDR\n", pixelkind::kGray8, 255},
      {"P7\nWIDTH 5\nHEIGHT 3\nDEPTH 2\nMAXVAL 255\nTUPLTYPE GRAYSCALE_ALPHA\nENDHDR\n", pixelkind::kGrayAlpha, 255},
      {"P7\nWIDTH 5\nHEIGHT 3\nDEPTH 3\nMAXVAL 65535\nTUPLTYPE RGB\nENDHDR\n", pixelkind::kBgr, 65535},
      {"P7\nWIDTH 5\nHEIGHT 3\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n", pixelkind::kBgra, 255},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    std::vector<uint8_t> bytes = WriteNetpbm(c.header, c.kind, c.maxval);
    ImageBuffer image;
    std::string why;
    ASSERT_EQ(host::ReadImageBytes(bytes.data(), bytes.size(), image, &why), rc::kOk) << why;
    ExpectPattern(image, c.kind);
  }
}

TEST(ImageReaders, OddMaxvalAndBlackAndWhiteScaleToFullRange) {
  // maxval 15: 15 -> 255, 5 -> 85, 0 -> 0. BLACKANDWHITE: 0/1 -> 0/255.
  std::string pgm = "P5 3 1 15\n";
  // The string is built from a list of characters because the first sample is a zero byte, which
  // would end a C string literal.
  pgm += std::string{char(0), char(5), char(15)};
  ImageBuffer image;
  ASSERT_EQ(host::ReadImageBytes(reinterpret_cast<const uint8_t*>(pgm.data()), pgm.size(), image), rc::kOk);
  EXPECT_EQ(std::vector<uint8_t>(image.Row(0), image.Row(0) + 3), (std::vector<uint8_t>{0, 85, 255}));
  std::string pam = "P7\nWIDTH 2\nHEIGHT 1\nDEPTH 1\nMAXVAL 1\nTUPLTYPE BLACKANDWHITE\nENDHDR\n";
  pam += std::string{char(1), char(0)};
  // Reads into the buffer that still holds the 3 x 1 image, so this also checks that a second read
  // replaces the first.
  ASSERT_EQ(host::ReadImageBytes(reinterpret_cast<const uint8_t*>(pam.data()), pam.size(), image), rc::kOk);
  ASSERT_EQ(image.pixelKind(), pixelkind::kGray8);
  EXPECT_EQ(std::vector<uint8_t>(image.Row(0), image.Row(0) + 2), (std::vector<uint8_t>{255, 0}));
}

TEST(ImageReaders, P4IsBilevelWithWhiteBlackTable) {
  // 10 x 2: rows padded to 2 bytes in the file, to 4 in the buffer.
  std::string pbm = "P4\n10 2\n";
  // Bits run from the highest down, 1 being black. Row 0 is 1010 0101 11 and row 1 is 0000 1111
  // 01; the low six bits of each second byte are padding.
  pbm += std::string{char(0xA5), char(0xC0), char(0x0F), char(0x40)};
  ImageBuffer image;
  ASSERT_EQ(host::ReadImageBytes(reinterpret_cast<const uint8_t*>(pbm.data()), pbm.size(), image), rc::kOk);
  ASSERT_EQ(image.pixelKind(), pixelkind::kBilevel);
  EXPECT_EQ(image.width(), 10u);
  // The bits arrive uninverted, and the colour table checked below gives them their meaning.
  EXPECT_EQ(image.Row(0)[0], 0xA5);
  EXPECT_EQ(image.Row(0)[1], 0xC0);
  EXPECT_EQ(image.Row(1)[0], 0x0F);
  EXPECT_EQ(image.Row(1)[1], 0x40);
  EXPECT_EQ(image.image().coloursUsed, 2u);
  EXPECT_EQ(image.image().colourTable[0].red, 255);  // 0 is white
  EXPECT_EQ(image.image().colourTable[1].red, 0);
}

TEST(ImageReaders, BadAndAbsurdFilesAreRefused) {
  struct Case {
    std::string bytes;
    ResultCode code;
  };
  // The two oversized P5 files carry no samples, yet must report kImageTooLarge, so the size has
  // to be judged before missing data is noticed. The DEPTH 5 and CMYK files hold all their
  // samples, 10 and 6 bytes, so it is the header that gets them refused.
  const Case cases[] = {
      {"GIF89a", host::err::kImageReadFailed},
      {"P6\n5 3\n255\n" + std::string(10, 'x'), host::err::kImageReadFailed},  // ends early
      {"P5\n5 3\n70000\n" + std::string(15, 'x'), host::err::kImageReadFailed},
      {"P5\n0 3\n255\n", host::err::kImageReadFailed},
      {"P5\n99999999 99999999\n255\n", host::err::kImageTooLarge},
      {"P5\n4000000 4000000\n255\n", host::err::kImageTooLarge},  // 16 TB of pixels
      {"P7\nWIDTH 2\nHEIGHT 1\nDEPTH 5\nMAXVAL 255\nENDHDR\n0123456789", host::err::kImageReadFailed},
      {"P7\nWIDTH 2\nHEIGHT 1\nDEPTH 3\nMAXVAL 255\nTUPLTYPE CMYK\nENDHDR\n012345", host::err::kImageReadFailed},
      {"P7\nWIDTH 2\nHEIGHT 1\n", host::err::kImageReadFailed},
      {std::string("\x89PNG\r\n\x1a\n", 8) + "broken", host::err::kImageReadFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes.substr(0, 20));
    ImageBuffer image;
    std::string why;
    // EXPECT rather than ASSERT, so one wrong code does not hide the cases after it.
    EXPECT_EQ(host::ReadImageBytes(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size(), image, &why),
              c.code);
    EXPECT_FALSE(why.empty());
    EXPECT_FALSE(image.hasPixels());
  }
}

TEST(ImageReaders, PixelLimitIsHonoured) {
  std::vector<uint8_t> bytes = WriteNetpbm("P6\n5 3\n255\n", pixelkind::kBgr, 255);
  ImageBuffer image;
  // The limit counts bytes, not pixels: 15 pixels would fit in 32, but the samples alone take 5 *
  // 3 * 3 = 45 bytes. With rows padded to 4 bytes the image takes 16 * 3 = 48, which the next call
  // must still accept.
  EXPECT_EQ(host::ReadImageBytes(bytes.data(), bytes.size(), image, nullptr, 32), host::err::kImageTooLarge);
  EXPECT_EQ(host::ReadImageBytes(bytes.data(), bytes.size(), image, nullptr, 48), rc::kOk);
}

TEST(ImageReaders, MissingFileFailsToOpen) {
  ImageBuffer image;
  // A file that cannot be opened has its own code, apart from kImageReadFailed for one whose
  // content is bad.
  EXPECT_EQ(host::ReadImageFile("/nonexistent/in.png", image), host::err::kOpenFailed);
}

}  // namespace
