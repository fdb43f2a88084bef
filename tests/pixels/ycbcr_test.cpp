// YCbCr: the set-up (subsampling, coefficients, tables, bitsPerPixel), the
// fixed-point conversion against the same formulas in 64-bit integers and
// against the colour-space definition in double precision, and rows of data
// units, partial ones included.
#include "pixels/ycbcr.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>

#include "pixel_support.h"
#include "pixels/row_converter.h"

namespace {

struct Coefficients {
  double kr, kg, kb;
};
constexpr Coefficients kDefault = {0.299, 0.587, 0.114};
constexpr Coefficients kRec709 = {0.2126, 0.7152, 0.0722};

// The table formulas in 64 bits, FIX = integer part of (x x 65536 + 0.5).
struct Factors {
  int64_t fR, fB, fRG, fBG;
};
int64_t FixRef(double x) { return static_cast<int64_t>(std::trunc(x * 65536.0 + 0.5)); }
Factors FactorsOf(Coefficients c) {
  return {FixRef(2 - 2 * c.kr), FixRef(2 - 2 * c.kb), FixRef((2 - 2 * c.kr) * c.kr / c.kg),
          FixRef((2 - 2 * c.kb) * c.kb / c.kg)};
}
uint8_t Clamp(int64_t v) { return static_cast<uint8_t>(std::clamp<int64_t>(v, 0, 255)); }

// Blue, green, red of one pixel by the fixed-point formulas.
void IntegerPixel(const Factors& f, int y, int cb, int cr, uint8_t* bgr) {
  const int64_t xb = cb - 128, xr = cr - 128;
  bgr[0] = Clamp(y + ((xb * f.fB + 32768) >> 16));
  bgr[1] = Clamp(y + ((-(xb * f.fBG) + 32768 - xr * f.fRG) >> 16));
  bgr[2] = Clamp(y + ((xr * f.fR + 32768) >> 16));
}

// Blue, green, red from the YCbCr definition: R = Y + (2 - 2Kr) Cr',
// B = Y + (2 - 2Kb) Cb', G = (Y - Kr R - Kb B) / Kg.
void DoublePixel(Coefficients c, int y, int cb, int cr, double* bgr) {
  const double xb = cb - 128.0, xr = cr - 128.0;
  const double r = y + (2 - 2 * c.kr) * xr;
  const double b = y + (2 - 2 * c.kb) * xb;
  bgr[0] = b;
  bgr[1] = (y - c.kr * r - c.kb * b) / c.kg;
  bgr[2] = r;
}

const int32_t* Table(const RowConverter* conv, uint32_t offset) {
  return reinterpret_cast<const int32_t*>(conv->yccTables + offset);
}

void ExpectTables(const RowConverter* conv, const Factors& f) {
  const uint8_t* block = conv->yccTables;
  for (int i = 0; i < 256; ++i) {
    ASSERT_EQ(block[i], 0) << i;
    ASSERT_EQ(block[256 + i], i) << i;
    ASSERT_EQ(block[512 + i], 255) << i;
    const int64_t x = i - 128;
    ASSERT_EQ(Table(conv, ycc::kRedFromCr)[i], (x * f.fR + 32768) >> 16) << i;
    ASSERT_EQ(Table(conv, ycc::kBlueFromCb)[i], (x * f.fB + 32768) >> 16) << i;
    ASSERT_EQ(Table(conv, ycc::kGreenFromCr)[i], -(x * f.fRG)) << i;
    ASSERT_EQ(Table(conv, ycc::kGreenFromCb)[i], -(x * f.fBG) + 32768) << i;
  }
}

// A chunky 8-bit YCbCr page with the given subsampling (0: no entry).
struct YccPage : TestPage {
  explicit YccPage(uint16_t key = 0x11, uint16_t spp = 3, uint16_t alpha = 0, bool big = false) : TestPage(big) {
    Layout(6, 8, spp, alpha);
    if (key) TwoShorts(530, key >> 4, key & 0xF);
  }
  RowConverter* conv() { return &dir->rowConverter; }
};

TEST(Ycc, DefaultCoefficientsGiveTheKnownFactors) {
  YccPage page;
  ASSERT_EQ(Select(page.conv(), page.dir, 0), rc::kOk);
  EXPECT_DOUBLE_EQ(page.conv()->lumaRed, 0.299);
  EXPECT_DOUBLE_EQ(page.conv()->lumaGreen, 0.587);
  EXPECT_DOUBLE_EQ(page.conv()->lumaBlue, 0.114);
  ExpectTables(page.conv(), Factors{91881, 116130, 46802, 22553});
}

TEST(Ycc, CoefficientsFromTheFile) {
  struct Case {
    const char* name;
    bool big;
    std::vector<std::pair<uint32_t, uint32_t>> rationals;
    Coefficients expected;
  };
  const Case cases[] = {
      {"Rec709II", false, {{2126, 10000}, {7152, 10000}, {722, 10000}}, kRec709},
      {"Rec709MM", true, {{2126, 10000}, {7152, 10000}, {722, 10000}}, kRec709},
      {"OddValuesMM", true, {{1, 4}, {5, 8}, {1, 8}}, {0.25, 0.625, 0.125}},
      {"TwoValuesOnly", false, {{2126, 10000}, {7152, 10000}}, kDefault},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    YccPage page(0x11, 3, 0, c.big);
    page.Rationals(529, c.rationals);
    ASSERT_EQ(Select(page.conv(), page.dir, 0), rc::kOk);
    EXPECT_DOUBLE_EQ(page.conv()->lumaRed, c.expected.kr);
    EXPECT_DOUBLE_EQ(page.conv()->lumaGreen, c.expected.kg);
    EXPECT_DOUBLE_EQ(page.conv()->lumaBlue, c.expected.kb);
    ExpectTables(page.conv(), FactorsOf(c.expected));
  }
}

TEST(Ycc, CoefficientsOfAnotherTypeAreIgnored) {
  YccPage page;
  page.Tag(529, 3);  // a SHORT: not three real values
  ASSERT_EQ(Select(page.conv(), page.dir, 0), rc::kOk);
  EXPECT_DOUBLE_EQ(page.conv()->lumaRed, 0.299);
  ExpectTables(page.conv(), FactorsOf(kDefault));
}

TEST(Ycc, KnownPixels) {
  struct Case {
    uint8_t y, cb, cr;
    Bytes bgr;
  };
  const Case cases[] = {{100, 128, 128, {100, 100, 100}}, {255, 255, 255, {255, 121, 255}}, {0, 0, 0, {0, 135, 0}}};
  YccPage page;
  ASSERT_EQ(Select(page.conv(), page.dir, 0), rc::kOk);
  for (const Case& c : cases) {
    const Bytes source = {c.y, c.cb, c.cr};
    Bytes out(3);
    ASSERT_EQ(YccToBgr(out.data(), source.data(), 1, page.conv()), rc::kOk);
    EXPECT_EQ(out, c.bgr) << int(c.y) << " " << int(c.cb) << " " << int(c.cr);
  }
}

// Every Y, Cb, Cr: exact against the integer formulas, within 1 of the
// colour-space definition (the 16.16 factors are off by at most 2^-17).
TEST(Ycc, EveryPixelMatchesBothReferences) {
  for (const auto& [name, coefficients, yStep] :
       {std::tuple{"Default", kDefault, 3}, std::tuple{"Rec709", kRec709, 5}}) {
    SCOPED_TRACE(name);
    YccPage page;
    if (std::string(name) != "Default") {
      page.Rationals(529, {{2126, 10000}, {7152, 10000}, {722, 10000}});
    }
    ASSERT_EQ(Select(page.conv(), page.dir, 0), rc::kOk);
    const Factors f = FactorsOf(coefficients);
    Bytes row(3 * 256), out(3 * 256);
    int mismatches = 0, farOff = 0;
    for (int y = 0; y < 256; y += yStep) {
      for (int cb = 0; cb < 256; ++cb) {
        for (int cr = 0; cr < 256; ++cr) {
          row[3 * cr] = uint8_t(y);
          row[3 * cr + 1] = uint8_t(cb);
          row[3 * cr + 2] = uint8_t(cr);
        }
        ASSERT_EQ(YccToBgr(out.data(), row.data(), 256, page.conv()), rc::kOk);
        for (int cr = 0; cr < 256; ++cr) {
          uint8_t exact[3];
          double real[3];
          IntegerPixel(f, y, cb, cr, exact);
          DoublePixel(coefficients, y, cb, cr, real);
          for (int k = 0; k < 3; ++k) {
            mismatches += out[3 * cr + k] != exact[k];
            farOff += std::abs(int(out[3 * cr + k]) - int(Clamp(std::lround(real[k])))) > 1;
          }
        }
      }
    }
    EXPECT_EQ(mismatches, 0);
    EXPECT_EQ(farOff, 0);
  }
}

TEST(Ycc, AlphaAndExtraSamples) {
  // Y, Cb, Cr, alpha: four bytes per pixel; Y, Cb, Cr, extra: three.
  const Bytes source = {100, 128, 128, 7, 255, 255, 255, 9};
  {
    YccPage page(0x11, 4, 3);
    ASSERT_EQ(Select(page.conv(), page.dir, 0), rc::kOk);
    Bytes out(8);
    ASSERT_EQ(page.conv()->rowFunction(out.data(), source.data(), 2, page.conv()), rc::kOk);
    EXPECT_EQ(out, (Bytes{100, 100, 100, 7, 255, 121, 255, 9}));
  }
  {
    YccPage page(0x11, 4, 0);
    ASSERT_EQ(Select(page.conv(), page.dir, 0), rc::kOk);
    Bytes out(6);
    ASSERT_EQ(page.conv()->rowFunction(out.data(), source.data(), 2, page.conv()), rc::kOk);
    EXPECT_EQ(out, (Bytes{100, 100, 100, 255, 121, 255}));
  }
}

TEST(Ycc, SubsamplingSelectsTheRowFunctionAndPixelSize) {
  enum Entry { kNone, kPair, kSingle };
  struct Case {
    const char* name;
    Entry entry;
    uint16_t h, v;  // the entry's values
    uint16_t spp, alpha;
    ResultCode result;
    RowFunction function;
    uint16_t storedH, storedV;
    uint16_t bitsPerPixel;  // afterwards
  };
  const Case cases[] = {
      {"Absent", kNone, 0, 0, 3, 0, rc::kOk, YccVerticalToBgr, 2, 2, 12},
      {"OneByOne", kPair, 1, 1, 3, 0, rc::kOk, YccToBgr, 1, 1, 24},
      {"TwoByOne", kPair, 2, 1, 3, 0, rc::kOk, YccSubsampledToBgr, 2, 1, 16},
      {"FourByOne", kPair, 4, 1, 3, 0, rc::kOk, YccSubsampledToBgr, 4, 1, 12},
      {"TwoByTwo", kPair, 2, 2, 3, 0, rc::kOk, YccVerticalToBgr, 2, 2, 12},
      {"FourByTwo", kPair, 4, 2, 3, 0, rc::kOk, YccVerticalToBgr, 4, 2, 10},
      {"FourByFour", kPair, 4, 4, 3, 0, rc::kOk, YccVerticalToBgr, 4, 4, 9},
      {"OneByTwo", kPair, 1, 2, 3, 0, rc::kUnsupportedLayout, nullptr, 1, 2, 24},
      {"TwoByFour", kPair, 2, 4, 3, 0, rc::kUnsupportedLayout, nullptr, 2, 4, 24},
      {"ThreeIsNotAFactor", kPair, 3, 1, 3, 0, rc::kOk, YccVerticalToBgr, 2, 2, 12},
      {"ZeroIsNotAFactor", kPair, 2, 0, 3, 0, rc::kOk, YccVerticalToBgr, 2, 2, 12},
      {"SingleValue", kSingle, 1, 0, 3, 0, rc::kOk, YccVerticalToBgr, 2, 2, 12},
      // Extra samples have no place in a data unit.
      {"TwoByOneWithAlpha", kPair, 2, 1, 4, 3, rc::kUnsupportedLayout, nullptr, 2, 1, 32},
      {"TwoByOneWithExtra", kPair, 2, 1, 4, 0, rc::kUnsupportedLayout, nullptr, 2, 1, 32},
      {"TwoByTwoWithAlpha", kPair, 2, 2, 4, 3, rc::kUnsupportedLayout, nullptr, 2, 2, 32},
      {"OneByOneWithAlpha", kPair, 1, 1, 4, 3, rc::kOk, YccToBgr, 1, 1, 32},
      // Y, Cb and Cr must fit in a pixel.
      {"OneByOneOneSample", kPair, 1, 1, 1, 0, rc::kUnsupportedLayout, nullptr, 1, 1, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    YccPage page(0, c.spp, c.alpha);
    if (c.entry == kPair) page.TwoShorts(530, c.h, c.v);
    if (c.entry == kSingle) page.Tag(530, c.h);
    const ResultCode r = Select(page.conv(), page.dir, 0);
    EXPECT_EQ(r, c.result);
    if (c.function) {
      EXPECT_EQ(page.conv()->rowFunction, c.function);
    }
    EXPECT_EQ(page.conv()->subsampleHoriz, c.storedH);
    EXPECT_EQ(page.conv()->subsampleVert, c.storedV);
    EXPECT_EQ(page.dir->bitsPerPixel, c.bitsPerPixel);
    // Selecting again (the next strip) gives the same.
    EXPECT_EQ(Select(page.conv(), page.dir, 0), r);
    EXPECT_EQ(page.dir->bitsPerPixel, c.bitsPerPixel);
  }
}

TEST(Ycc, OtherBitDepthsFailDuringSelection) {
  for (uint16_t bps : {1, 4, 16, 32}) {
    YccPage page;
    page.Layout(6, bps, 3);
    EXPECT_EQ(Select(page.conv(), page.dir, 0), rc::kUnsupportedLayout) << bps;
  }
}

TEST(Ycc, VerticalSubsamplingFillsTheRowsOfAUnitRow) {
  YccPage page(0);  // no YCbCrSubSampling: 2 x 2
  ASSERT_EQ(Select(page.conv(), page.dir, 0), rc::kOk);
  ASSERT_EQ(page.conv()->rowFunction, YccVerticalToBgr);
  // Width 3: two units of 2 x 2 lumas (row by row), Cb, Cr; the second
  // unit's right column lies past the image. Grey chroma, then full Cb, Cr.
  EXPECT_EQ(DecodedRowBytes(page.dir, 3), 12u);
  const Bytes source = {10, 20, 30, 40, 128, 128, 100, 0, 200, 0, 255, 255};
  for (uint32_t rows : {2u, 1u}) {
    SCOPED_TRACE(std::to_string(rows) + " rows");
    page.conv()->destinationRows = rows;
    page.conv()->destinationStride = 12;  // 9 bytes of pixels, 3 of padding
    Bytes out(24, 0xEE);
    ASSERT_EQ(page.conv()->rowFunction(out.data(), source.data(), 3, page.conv()), rc::kOk);
    Bytes expected(24, 0xEE);
    const Bytes row0 = {10, 10, 10, 20, 20, 20, 255, 0, 255}, row1 = {30, 30, 30, 40, 40, 40, 255, 66, 255};
    std::copy(row0.begin(), row0.end(), expected.begin());
    if (rows == 2) std::copy(row1.begin(), row1.end(), expected.begin() + 12);
    EXPECT_EQ(out, expected);
  }
}

TEST(Ycc, TwoByOneRowOfTwoUnits) {
  YccPage page(0x21);
  ASSERT_EQ(Select(page.conv(), page.dir, 0), rc::kOk);
  EXPECT_EQ(DecodedRowBytes(page.dir, 4), 8u);
  // Unit 1: grey chroma; unit 2: full Cb and Cr.
  const Bytes source = {100, 50, 128, 128, 255, 0, 255, 255};
  Bytes out(12);
  ASSERT_EQ(page.conv()->rowFunction(out.data(), source.data(), 4, page.conv()), rc::kOk);
  EXPECT_EQ(out, (Bytes{100, 100, 100, 50, 50, 50, 255, 121, 255, 225, 0, 178}));
}

// Rows of every length up to three data units: each pixel takes its unit's
// luma and chroma, the last unit possibly partial; the source is exactly
// DecodedRowBytes long and nothing beyond 3 x width bytes is written.
TEST(Ycc, RowsOfWholeAndPartialUnits) {
  const Factors f = FactorsOf(kDefault);
  for (uint16_t h : {2, 4}) {
    for (uint32_t width = 1; width <= 3u * h; ++width) {
      SCOPED_TRACE("h " + std::to_string(h) + " width " + std::to_string(width));
      YccPage page(uint16_t(h << 4 | 1));
      ASSERT_EQ(Select(page.conv(), page.dir, 0), rc::kOk);
      const uint32_t unit = h + 2u;
      const uint32_t units = (width + h - 1) / h;
      ASSERT_EQ(DecodedRowBytes(page.dir, width), uint64_t(units) * unit);
      std::mt19937 rng(width * 7 + h);
      Bytes source(uint64_t(units) * unit);
      for (auto& b : source) b = uint8_t(rng());
      Bytes expected(3 * width);
      for (uint32_t i = 0; i < width; ++i) {
        const uint8_t* u = &source[(i / h) * unit];
        IntegerPixel(f, u[i % h], u[h], u[h + 1], &expected[3 * i]);
      }
      Bytes out(3 * width + 8, 0xEE);
      ASSERT_EQ(page.conv()->rowFunction(out.data(), source.data(), width, page.conv()), rc::kOk);
      for (size_t i = 3 * width; i < out.size(); ++i) ASSERT_EQ(out[i], 0xEE) << "wrote past the row at " << i;
      out.resize(3 * width);
      EXPECT_EQ(out, expected);
    }
  }
}

// Coefficients far from any colour space (a zero green weight, negative or
// huge weights, 0/0) must not lead a pixel outside the table block.
TEST(Ycc, AbsurdCoefficientsStayInsideTheTables) {
  const std::vector<std::vector<std::pair<uint32_t, uint32_t>>> sets = {
      {{299, 1000}, {0, 1000}, {114, 1000}},
      {{0, 0}, {0, 0}, {0, 0}},
      {{100000, 1}, {1, 100000}, {100000, 1}},
      {{1, 100000}, {1, 100000}, {1, 100000}},
  };
  for (size_t s = 0; s < sets.size(); ++s) {
    SCOPED_TRACE("set " + std::to_string(s));
    YccPage page;
    page.Rationals(529, sets[s]);
    ASSERT_EQ(Select(page.conv(), page.dir, 0), rc::kOk);
    for (int i = 0; i < 256; ++i) {
      ASSERT_LE(std::abs(Table(page.conv(), ycc::kRedFromCr)[i]), 256) << i;
      ASSERT_LE(std::abs(Table(page.conv(), ycc::kBlueFromCb)[i]), 256) << i;
      ASSERT_LE(std::abs(int64_t(Table(page.conv(), ycc::kGreenFromCr)[i])), 128 << 16) << i;
      ASSERT_LE(std::abs(int64_t(Table(page.conv(), ycc::kGreenFromCb)[i])), 128 << 16) << i;
    }
    Bytes row(3 * 256), out(3 * 256);
    for (int cb = 0; cb < 256; cb += 15) {
      for (int cr = 0; cr < 256; ++cr) {
        row[3 * cr] = uint8_t(cr * 3);
        row[3 * cr + 1] = uint8_t(cb);
        row[3 * cr + 2] = uint8_t(cr);
      }
      ASSERT_EQ(YccToBgr(out.data(), row.data(), 256, page.conv()), rc::kOk);
    }
  }
}

}  // namespace
