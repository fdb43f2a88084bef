// CIE L*a*b*, LogL and LogLuv conversions: the published examples of the
// encodings as tables, the chroma table against its source, the transfer
// curve after the linear product, and values that would overflow or turn into
// NaN before being clamped.
#include "pixels/lab_logluv.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "pixel_support.h"
#include "pixels/row_converter.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Runs a row function over the given source for a page of the layout.
Bytes Convert(RowFunction f, uint16_t photometric, uint16_t spp, uint16_t alpha, const Bytes& source, uint32_t count,
              uint32_t outPerPixel) {
  TestPage page;
  page.Layout(photometric, photometric == 32844 ? 16 : 8, spp, alpha);
  if (photometric == 32845) page.dir->bitsPerPixel = uint16_t(source.size() / count * 8);
  RowConverter* conv = &page.dir->rowConverter;
  EXPECT_EQ(Select(conv, page.dir, 0), rc::kOk);
  EXPECT_EQ(conv->rowFunction, f);
  Bytes out(size_t(count) * outPerPixel + 4, 0xEE);
  EXPECT_EQ(conv->rowFunction(out.data(), source.data(), count, conv), rc::kOk);
  for (size_t i = size_t(count) * outPerPixel; i < out.size(); ++i) EXPECT_EQ(out[i], 0xEE) << "written past the row";
  out.resize(size_t(count) * outPerPixel);
  return out;
}

TEST(LabToBgr, PublishedExamplesAndOffsetForms) {
  struct Case {
    const char* name;
    uint16_t photometric;
    uint8_t l, a, b;
    uint8_t blue, green, red;
  };
  const Case cases[] = {
      {"white", 8, 255, 0, 0, 255, 255, 255},
      {"black", 8, 0, 0, 0, 0, 0, 0},
      // L* is scaled straight, without the sRGB transfer curve.
      {"mid grey", 8, 128, 0, 0, 47, 47, 47},
      {"ICC white", 9, 255, 128, 128, 255, 255, 255},
      {"ICC mid grey", 9, 128, 128, 128, 47, 47, 47},
      // CIELab a* 0x80 is -128 (far toward green); in ICCLab 0x80 is 0.
      {"CIELab a* -128", 8, 128, 0x80, 0, 45, 84, 0},
      {"ICCLab a* 0", 9, 128, 0x80, 0x80, 47, 47, 47},
      // The corpus's lab-red page: L 128, a* +100, b* 0.
      {"CIELab red", 8, 128, 100, 0, 51, 0, 255},
      {"ICCLab red", 9, 128, 228, 128, 51, 0, 255},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes out = Convert(LabToBgr, c.photometric, 3, 0, {c.l, c.a, c.b}, 1, 3);
    EXPECT_EQ(out, (Bytes{c.blue, c.green, c.red}));
  }
}

TEST(LabToBgr, AlphaIsCopiedAndPixelsAdvanceByTheirStride) {
  // Three pixels of L, a, b, alpha; then L, a, b with an associated alpha the
  // host does not receive (stride 4, three bytes out).
  const Bytes withAlpha = {255, 0, 0, 17, 0, 0, 0, 200, 128, 0, 0, 99};
  EXPECT_EQ(Convert(LabToBgr, 8, 4, 3, withAlpha, 3, 4), (Bytes{255, 255, 255, 17, 0, 0, 0, 200, 47, 47, 47, 99}));
  EXPECT_EQ(Convert(LabToBgr, 8, 4, 0, withAlpha, 3, 3), (Bytes{255, 255, 255, 0, 0, 0, 47, 47, 47}));
}

TEST(LabToBgr, FewerThanThreeSamplesAreRefused) {
  for (uint16_t spp : {1, 2}) {
    for (uint16_t photometric : {8, 9}) {
      TestPage page;
      page.Layout(photometric, 8, spp);
      EXPECT_EQ(Select(&page.dir->rowConverter, page.dir, 0), rc::kUnsupportedLayout) << spp << " samples";
    }
  }
}

TEST(LogLToGray, PublishedExamples) {
  struct Case {
    int16_t l;
    uint8_t grey;
  };
  const Case cases[] = {{0, 0},       {-5, 0},      {-32768, 0},  {12000, 1},  {15000, 46},
                        {16000, 159}, {16383, 255}, {16384, 255}, {32767, 255}};
  Bytes source;
  Bytes expected;
  for (const Case& c : cases) {
    source.push_back(uint8_t(uint16_t(c.l) & 0xFF));
    source.push_back(uint8_t(uint16_t(c.l) >> 8));
    expected.push_back(c.grey);
  }
  EXPECT_EQ(Convert(LogLToGray, 32844, 1, 0, source, uint32_t(expected.size()), 1), expected);
}

TEST(LogLToGray, StoredValuesFollowTheFilesByteOrder) {
  struct Case {
    bool big;
    uint16_t compression;
    RowFunction function;
  };
  // The codec's rows are little-endian whatever the file; stored rows are not.
  const Case cases[] = {{false, 1, LogLToGray},
                        {true, 1, LogLToGraySwapped},
                        {true, 34676, LogLToGray},
                        {true, 34677, LogLToGray},
                        {false, 34676, LogLToGray}};
  for (const Case& c : cases) {
    TestPage page(c.big);
    page.Layout(32844, 16, 1);
    page.dir->compression = c.compression;
    RowConverter* conv = &page.dir->rowConverter;
    ASSERT_EQ(Select(conv, page.dir, 0), rc::kOk);
    EXPECT_EQ(conv->rowFunction, c.function) << c.big << " " << c.compression;
  }
  TestPage page(true);
  page.Layout(32844, 16, 1);
  RowConverter* conv = &page.dir->rowConverter;
  ASSERT_EQ(Select(conv, page.dir, 0), rc::kOk);
  // 15000 and 16000 stored big-endian: 46 and 159.
  const Bytes source = {0x3A, 0x98, 0x3E, 0x80};
  Bytes out(2);
  ASSERT_EQ(conv->rowFunction(out.data(), source.data(), 2, conv), rc::kOk);
  EXPECT_EQ(out, (Bytes{46, 159}));
}

Bytes Code24(uint32_t le, uint32_t ce) {
  const uint32_t code = le << 14 | ce;
  return {uint8_t(code >> 16), uint8_t(code >> 8), uint8_t(code)};
}

TEST(LogLuv24ToBgr, PublishedExamples) {
  struct Case {
    const char* name;
    uint32_t le, ce;
    uint8_t blue, green, red;
  };
  const Case cases[] = {
      {"no luminance, neutral", 0, 16300, 0, 0, 0},
      {"no luminance, a chroma code", 0, 1234, 0, 0, 0},
      {"no luminance, last code", 0, 16383, 0, 0, 0},
      {"white", 768, 16300, 255, 255, 255},
      {"grey", 640, 16300, 136, 136, 136},
      // Every code past the table is the neutral point.
      {"first code past the table", 640, 16289, 136, 136, 136},
      {"last 14-bit code", 640, 16383, 136, 136, 136},
      // The brightest luminance stays finite and clamps.
      {"brightest neutral", 1023, 16300, 255, 255, 255},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Convert(LogLuv24ToBgr, 32845, 3, 0, Code24(c.le, c.ce), 1, 3), (Bytes{c.blue, c.green, c.red}));
  }
}

Bytes Value32(int16_t l, uint8_t u, uint8_t v) {
  const uint16_t lu = uint16_t(l);
  return {v, u, uint8_t(lu & 0xFF), uint8_t(lu >> 8)};
}

TEST(LogLuv32ToBgr, PublishedExampleAndExtremes) {
  EXPECT_EQ(Convert(LogLuv32ToBgr, 32845, 3, 0, Value32(16384, 86, 194), 1, 3), (Bytes{254, 255, 255}));
  EXPECT_EQ(Convert(LogLuv32ToBgr, 32845, 3, 0, Value32(0, 86, 194), 1, 3), (Bytes{0, 0, 0}));
  EXPECT_EQ(Convert(LogLuv32ToBgr, 32845, 3, 0, Value32(-100, 86, 194), 1, 3), (Bytes{0, 0, 0}));
  // L 32767 is a luminance of about 2^64: far beyond any integer conversion
  // before the clamp; neutral chroma comes out white.
  EXPECT_EQ(Convert(LogLuv32ToBgr, 32845, 3, 0, Value32(32767, 86, 194), 1, 3), (Bytes{255, 255, 255}));
  // u' and v' far outside the spectrum locus: x + y > 1, so Z is negative,
  // and a small luminance. Red is the only positive channel here.
  double xyz[3];
  LogLuv32ToXyz(uint32_t(12000) << 16 | 254 << 8 | 254, xyz);
  ASSERT_LT(xyz[2], 0.0);
  const Bytes odd = Convert(LogLuv32ToBgr, 32845, 3, 0, Value32(12000, 254, 254), 1, 3);
  EXPECT_EQ(odd[0], 0);
  EXPECT_EQ(odd[1], 0);
  // Bright: every channel is clamped, none is NaN (u', v' near 0 put almost all of
  // the light in Z: blue and green).
  EXPECT_EQ(Convert(LogLuv32ToBgr, 32845, 3, 0, Value32(32767, 254, 254), 1, 3), (Bytes{0, 0, 255}));
  EXPECT_EQ(Convert(LogLuv32ToBgr, 32845, 3, 0, Value32(32767, 0, 0), 1, 3), (Bytes{255, 255, 0}));
}

// The LogLuv matrix inverted, to make XYZ from chosen linear RGB.
void RgbToXyz(const double rgb[3], double xyz[3]) {
  const auto& m = kLogLuvRgbFromXyz.m;
  const double det = m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) -
                     m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
                     m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
  double inv[3][3];
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) {
      const int r0 = (j + 1) % 3, r1 = (j + 2) % 3, c0 = (i + 1) % 3, c1 = (i + 2) % 3;
      inv[i][j] = (m[r0][c0] * m[r1][c1] - m[r0][c1] * m[r1][c0]) / det;
    }
  for (int i = 0; i < 3; ++i) xyz[i] = inv[i][0] * rgb[0] + inv[i][1] * rgb[1] + inv[i][2] * rgb[2];
}

TEST(XyzToBgrGamma, TransferCurveFollowsTheLinearProduct) {
  struct Case {
    double r, g, b;
    uint8_t blue, green, red;
  };
  const Case cases[] = {
      // Saturated: the curve applied to X, Y and Z first gives 46, 70, 215.
      {0.5, 0.02, 0.02, 43, 43, 186},
      {0.02, 0.5, 0.02, 43, 186, 43},
      {0.25, 0.25, 0.25, 136, 136, 136},
      {1.0, 0.0, 0.0, 0, 0, 255},
      // Out of gamut: negative channels clamp to 0 before the curve.
      {0.5, -0.1, 0.2, 123, 0, 186},
      {4.0, 0.5, -3.0, 0, 186, 255},
  };
  for (const Case& c : cases) {
    const double rgb[3] = {c.r, c.g, c.b};
    double xyz[3];
    RgbToXyz(rgb, xyz);
    uint8_t bgr[3];
    XyzToBgrGamma(kLogLuvRgbFromXyz, xyz, 2.2, bgr);
    EXPECT_EQ((Bytes{bgr[0], bgr[1], bgr[2]}), (Bytes{c.blue, c.green, c.red})) << c.r << ", " << c.g << ", " << c.b;
  }
  const double nan3[3] = {NAN, NAN, NAN};
  const double inf3[3] = {INFINITY, 1.0, -INFINITY};
  uint8_t bgr[3] = {1, 1, 1};
  XyzToBgrGamma(kLogLuvRgbFromXyz, nan3, 2.2, bgr);
  EXPECT_EQ((Bytes{bgr[0], bgr[1], bgr[2]}), (Bytes{0, 0, 0}));
  XyzToBgrGamma(kLogLuvRgbFromXyz, inf3, 2.2, bgr);
  EXPECT_EQ((Bytes{bgr[0], bgr[1], bgr[2]}), (Bytes{0, 0, 0}));
}

TEST(UvRows, FirstAndLastRowsAndCounts) {
  EXPECT_FLOAT_EQ(kUvRows[0].uStart, 0.247663f);
  EXPECT_EQ(kUvRows[0].uSteps, 4);
  EXPECT_EQ(kUvRows[0].codesBefore, 0);
  EXPECT_FLOAT_EQ(kUvRows[kUvRowCount - 1].uStart, 0.023659f);
  EXPECT_EQ(kUvRows[kUvRowCount - 1].uSteps, 21);
  EXPECT_EQ(kUvRows[kUvRowCount - 1].codesBefore, 16268);
  uint32_t total = 0;
  for (uint32_t i = 0; i < kUvRowCount; ++i) {
    EXPECT_EQ(kUvRows[i].codesBefore, total) << "row " << i;
    total += kUvRows[i].uSteps;
  }
  EXPECT_EQ(total, kUvCodeCount);
}

TEST(UvRows, MatchThePublishedTable) {
  std::ifstream in(std::string(SOURCE_DIR) + "/../shared/data/uv_rows.csv");
  if (!in) GTEST_SKIP() << "../shared/data/uv_rows.csv is not here";
  std::string line;
  std::getline(in, line);
  uint32_t n = 0;
  while (std::getline(in, line)) {
    std::istringstream s(line);
    std::string row, u, steps, before;
    std::getline(s, row, ',');
    std::getline(s, u, ',');
    std::getline(s, steps, ',');
    std::getline(s, before, ',');
    ASSERT_LT(n, kUvRowCount);
    EXPECT_EQ(std::stoul(row), n);
    EXPECT_EQ(kUvRows[n].uStart, std::stof(u)) << "row " << n;
    EXPECT_EQ(kUvRows[n].uSteps, std::stoul(steps)) << "row " << n;
    EXPECT_EQ(kUvRows[n].codesBefore, std::stoul(before)) << "row " << n;
    ++n;
  }
  EXPECT_EQ(n, kUvRowCount);
}

TEST(ChromaCodeToUv, CodesFindTheirRowAndColumn) {
  const double step = double(0.0035f), vStart = double(0.01694f);
  struct Case {
    uint32_t code, row, column;
  };
  // The first and last code of rows, the first row, the last row.
  const Case cases[] = {{0, 0, 0},  {3, 0, 3},        {4, 1, 0},       {9, 1, 5},
                        {10, 2, 0}, {16267, 161, 30}, {16268, 162, 0}, {16288, 162, 20}};
  for (const Case& c : cases) {
    double u, v;
    ChromaCodeToUv(c.code, &u, &v);
    EXPECT_DOUBLE_EQ(u, double(kUvRows[c.row].uStart) + (c.column + 0.5) * step) << "code " << c.code;
    EXPECT_DOUBLE_EQ(v, vStart + (c.row + 0.5) * step) << "code " << c.code;
  }
  // Every code lands in the row whose range holds it.
  for (uint32_t code = 0; code < kUvCodeCount; ++code) {
    double u, v;
    ChromaCodeToUv(code, &u, &v);
    const uint32_t row = uint32_t(std::lround((v - vStart) / step - 0.5));
    ASSERT_LT(row, kUvRowCount);
    ASSERT_GE(code, kUvRows[row].codesBefore);
    ASSERT_LT(code, uint32_t(kUvRows[row].codesBefore) + kUvRows[row].uSteps);
  }
}

// The tables the conversions use instead of powers and searches give what the
// formulas give.
TEST(GammaToByte, TableAgreesWithThePower) {
  std::mt19937_64 rng(5);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  auto reference = [](double c, double gamma) {
    if (!(c > 0.0) || !std::isfinite(c)) return uint8_t(0);
    return UnitToByte(std::pow(std::min(c, 1.0), 1.0 / gamma));
  };
  for (int i = 0; i < 1000000; ++i) {
    const double c = i < 500000 ? unit(rng) : std::pow(unit(rng), 8.0);  // many dark values too
    ASSERT_EQ(GammaToByte(c, 2.2), reference(c, 2.2)) << c;
  }
  // Just below and above every step between two bytes.
  for (int k = 1; k < 256; ++k) {
    const double step = std::pow((k - 0.5) / 255.0, 2.2);
    for (double c : {step * (1 - 1e-9), step * (1 + 1e-9)}) ASSERT_EQ(GammaToByte(c, 2.2), reference(c, 2.2)) << k;
  }
  for (double c : {0.0, -1.0, 1.0, 1.5, 1e300, double(NAN), double(INFINITY), -double(INFINITY), 4.9e-324}) {
    EXPECT_EQ(GammaToByte(c, 2.2), reference(c, 2.2)) << c;
    EXPECT_EQ(GammaToByte(c, 1.8), reference(c, 1.8)) << c;
  }
  for (int i = 0; i < 1000; ++i) {
    const double c = unit(rng);
    ASSERT_EQ(GammaToByte(c, 1.8), reference(c, 1.8)) << c;
  }
}

TEST(LogLToGray, EveryCodeAsTheFormulaGives) {
  Bytes source;
  Bytes expected;
  for (uint32_t l = 0; l < 65536; ++l) {
    source.push_back(uint8_t(l));
    source.push_back(uint8_t(l >> 8));
    const int32_t s = int16_t(uint16_t(l));
    const double x = std::exp2(((s + 0.5) / 256.0 - 64.0) / 2.2);
    expected.push_back(s <= 0 ? 0 : x >= 1.0 ? 255 : uint8_t(x * 256.0));
  }
  EXPECT_EQ(Convert(LogLToGray, 32844, 1, 0, source, 65536, 1), expected);
}

// The encoding's own steps: the row search over the table, then x, y, X, Z.
void ReferenceXyz(double u, double v, double y, double xyz[3]) {
  const double s = 1.0 / (6.0 * u - 16.0 * v + 12.0);
  const double x = 9.0 * u * s, yc = 4.0 * v * s;
  xyz[0] = x / yc * y;
  xyz[1] = y;
  xyz[2] = (1.0 - x - yc) / yc * y;
}

// Relative: the reference's 1 - x - y cancels where u', v' are small.
void ExpectClose(const double a[3], const double b[3], uint32_t code) {
  for (int k = 0; k < 3; ++k) ASSERT_NEAR(a[k], b[k], 1e-10 * std::max(1.0, std::fabs(b[k]))) << code << " " << k;
}

TEST(LogLuvToXyz, BothFormsAsTheEncodingsStepsGive) {
  const double step = double(0.0035f), vStart = double(0.01694f);
  for (uint32_t ce = 0; ce < 16384; ++ce) {
    for (uint32_t le : {1u, 300u, 640u, 768u, 1023u}) {
      double u = 0.210526316, v = 0.473684211;
      if (ce <= 16288) {
        uint32_t lower = 0, upper = kUvRowCount;
        while (upper - lower > 1) {
          const uint32_t mid = (lower + upper) >> 1;
          const int32_t d = int32_t(ce) - int32_t(kUvRows[mid].codesBefore);
          if (d > 0) {
            lower = mid;
          } else if (d < 0) {
            upper = mid;
          } else {
            lower = mid;
            break;
          }
        }
        u = double(kUvRows[lower].uStart) + (ce - kUvRows[lower].codesBefore + 0.5) * step;
        v = vStart + (lower + 0.5) * step;
      }
      double expected[3], ours[3];
      ReferenceXyz(u, v, std::exp2((le + 0.5) / 64.0 - 12.0), expected);
      LogLuv24ToXyz(le << 14 | ce, ours);
      ExpectClose(ours, expected, le << 14 | ce);
    }
  }
  for (uint32_t l : {1u, 4000u, 12000u, 16384u, 20000u, 32767u})
    for (uint32_t uc = 0; uc < 256; ++uc)
      for (uint32_t vc = 0; vc < 256; vc += 3) {
        double expected[3], ours[3];
        ReferenceXyz((uc + 0.5) / 410.0, (vc + 0.5) / 410.0, std::exp2((l + 0.5) / 256.0 - 64.0), expected);
        LogLuv32ToXyz(l << 16 | uc << 8 | vc, ours);
        ExpectClose(ours, expected, l << 16 | uc << 8 | vc);
      }
}

}  // namespace
