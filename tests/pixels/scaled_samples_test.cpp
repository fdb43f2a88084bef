// Scaled samples: the byte of every depth, signed value and float size, and
// the rows of the chunky and planar functions, including bit-packed depths.
#include "pixels/scaled_samples.h"

#include <gtest/gtest.h>

#include <cstring>

#include "pixel_support.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct ValueCase {
  const char* name;
  uint64_t raw;
  uint32_t bits, format;
  uint8_t expected;
};

const ValueCase kValues[] = {
    // Unsigned below 8 bits: v x 255 / (2^n - 1); above: the top 8 bits.
    {"Two3", 3, 2, 1, 255},
    {"Two1", 1, 2, 1, 85},
    {"Six62", 62, 6, 1, 250},
    {"Ten1023", 1023, 10, 1, 255},
    {"Twelve0x800", 0x800, 12, 1, 0x80},
    {"Fourteen0x3FFF", 0x3FFF, 14, 1, 255},
    {"TwentyFour0x12ABCD", 0x12ABCD, 24, 1, 0x12},
    // Signed: + 2^(n-1), so the most negative value is black.
    {"Signed8Min", 0x80, 8, 2, 0},
    {"Signed8Max", 0x7F, 8, 2, 255},
    {"Signed8Zero", 0, 8, 2, 128},
    {"Signed16MinusOne", 0xFFFF, 16, 2, 127},
    {"Signed2Min", 2, 2, 2, 0},
    {"Signed12Max", 0x7FF, 12, 2, 255},
    {"Signed64Min", 0x8000000000000000ull, 64, 2, 0},
    // Halves: 1.0 is 0x3C00, 0.5 0x3800, -2 0xC000, infinity 0x7C00, NaN 0x7E00;
    // the smallest subnormal rounds to 0.
    {"HalfOne", 0x3C00, 16, 3, 255},
    {"HalfHalf", 0x3800, 16, 3, 128},
    {"HalfMinusTwo", 0xC000, 16, 3, 0},
    {"HalfInfinity", 0x7C00, 16, 3, 255},
    {"HalfNaN", 0x7E00, 16, 3, 0},
    {"HalfSubnormal", 0x0001, 16, 3, 0},
    // 24-bit floats, exponent bias 64: 1.0 is 0x400000, 0.25 0x3E0000.
    {"Float24One", 0x400000, 24, 3, 255},
    {"Float24Quarter", 0x3E0000, 24, 3, 64},
    {"Float24Negative", 0xBE0000, 24, 3, 0},
    {"Float24NaN", 0x7F0001, 24, 3, 0},
    // Single and double precision 0.2 (51.0 and a hair).
    {"Float32Fifth", 0x3E4CCCCD, 32, 3, 51},
    {"Float64Fifth", 0x3FC999999999999Aull, 64, 3, 51},
    {"Float64Above", 0x4000000000000000ull, 64, 3, 255},
};

TEST(ScaledSamples, ValuesBecomeBytes) {
  for (const ValueCase& c : kValues) EXPECT_EQ(ScaleSample(c.raw, c.bits, c.format), c.expected) << c.name;
}

TEST(ScaledSamples, Layouts) {
  EXPECT_TRUE(ScaledSampleLayout(12, 1));
  EXPECT_FALSE(ScaledSampleLayout(8, 1));  // picked, not scaled
  EXPECT_FALSE(ScaledSampleLayout(4, 1));  // 16 x g, as the 4-bit rule has it
  EXPECT_FALSE(ScaledSampleLayout(7, 1));
  EXPECT_TRUE(ScaledSampleLayout(8, 2));
  EXPECT_FALSE(ScaledSampleLayout(4, 2));
  EXPECT_TRUE(ScaledSampleLayout(24, 3));
  EXPECT_FALSE(ScaledSampleLayout(8, 3));
}

struct RowCase {
  const char* name;
  uint16_t photometric, bps, spp, alpha, planar;
  bool big;
  uint16_t format;
  RowFunction function;
  uint32_t count;
  Bytes row, expected;
};

const RowCase kRows[] = {
    // 12-bit RGB, two pixels packed: 0xFFF 0x800 0x000 | 0x123 0x456 0x789.
    {"Rgb12",
     2,
     12,
     3,
     0,
     1,
     false,
     1,
     ScaleRgb,
     2,
     {0xFF, 0xF8, 0x00, 0x00, 0x01, 0x23, 0x45, 0x67, 0x89},
     {0xFF, 0x80, 0x00, 0x12, 0x45, 0x78}},
    // 2-bit grey and alpha: (3, 0), (1, 2).
    {"GrayAlpha2", 1, 2, 2, 1, 1, false, 1, ScaleGray, 2, {0xC6}, {255, 0, 85, 170}},
    // 16-bit signed RGB, big-endian: -32768, 0, 32767.
    {"Rgb16SignedMM", 2, 16, 3, 0, 1, true, 2, ScaleRgb, 1, {0x80, 0x00, 0x00, 0x00, 0x7F, 0xFF}, {0, 128, 255}},
    // Half floats, little-endian: 1.0 and 0.5.
    {"GrayHalfII", 1, 16, 1, 0, 1, false, 3, ScaleGray, 2, {0x00, 0x3C, 0x00, 0x38}, {255, 128}},
    // 10-bit planes of three pixels, each plane padded to a byte:
    // red 0x3FF 0x000 0x200, green 0x100 0 0, blue 0x004 0 0.
    {"PlanarRgb10",
     2,
     10,
     3,
     0,
     2,
     false,
     1,
     ScaleRgbPlanar,
     3,
     {0xFF, 0xC0, 0x08, 0x00, 0x40, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00},
     {0xFF, 0x40, 0x01, 0x00, 0x00, 0x00, 0x80, 0x00, 0x00}},
    // 24-bit floats in planes, big-endian: grey 1.0, 0.25; alpha 0.25, 1.0.
    {"PlanarGrayAlphaFloat24MM",
     1,
     24,
     2,
     1,
     2,
     true,
     3,
     ScaleGrayPlanar,
     2,
     {0x40, 0, 0, 0x3E, 0, 0, 0x3E, 0, 0, 0x40, 0, 0},
     {255, 64, 64, 255}},
    // 6-bit palette indices 63, 1, 32.
    {"Index6", 3, 6, 1, 0, 1, false, 1, UnpackIndexBits, 3, {0xFC, 0x18, 0x00}, {63, 1, 32}},
};

TEST(ScaledSamples, Rows) {
  for (const RowCase& c : kRows) {
    SCOPED_TRACE(c.name);
    TestPage page(c.big);
    page.Layout(c.photometric, c.bps, c.spp, c.alpha, c.planar);
    page.Tag(339, c.format);
    RowConverter* conv = &page.dir->rowConverter;
    ASSERT_EQ(Select(conv, page.dir, 0), rc::kOk);
    ASSERT_EQ(conv->rowFunction, c.function);
    Bytes out(c.expected.size() + 4, 0xEE);
    ASSERT_EQ(conv->rowFunction(out.data(), c.row.data(), c.count, conv), rc::kOk);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + c.expected.size()), c.expected);
    EXPECT_EQ(out[c.expected.size()], 0xEE) << "wrote past the row";
  }
}

}  // namespace
