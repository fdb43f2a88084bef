// Horizontal predictor: which variant a layout gets, the worked rows, and
// every variant against the running-sum rule for 1 to 6 samples.
#include "reading/predictor.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "pixel_support.h"

namespace {

struct SetUpCase {
  const char* name;
  int predictor;  // -1: no entry
  bool reading;
  uint16_t planar, bps, spp;
  bool big;
  PredictorFunction variant;  // null: inactive
  uint16_t bitsPerPixel = 0;  // 0: bps x spp
  uint16_t compression = 1;
  ResultCode result = rc::kOk;
};

const SetUpCase kSetUpCases[] = {
    {"NoEntry", -1, true, 1, 8, 1, false, nullptr},
    {"Predictor1", 1, true, 1, 8, 1, false, nullptr},
    {"FloatingPoint", 3, true, 1, 8, 1, false, nullptr},
    {"Gray8", 2, true, 1, 8, 1, false, AccumulateBytes},
    {"Rgb8MM", 2, true, 1, 8, 3, true, AccumulateBytes},
    {"SixSamples", 2, true, 1, 8, 6, false, AccumulateBytes},
    {"SevenSamples", 2, true, 1, 8, 7, false, AccumulateBytes},
    {"NoSamples", 2, true, 1, 8, 0, false, nullptr},
    {"Gray16II", 2, true, 1, 16, 1, false, AccumulateWords},
    {"Rgba16MM", 2, true, 1, 16, 4, true, AccumulateWordsSwapped},
    {"NineSamples16MM", 2, true, 1, 16, 9, true, AccumulateWordsSwapped},
    {"Gray32II", 2, true, 1, 32, 1, false, AccumulateSamples<4, false>},
    {"Rgb32MM", 2, true, 1, 32, 3, true, AccumulateSamples<4, true>},
    {"Gray64II", 2, true, 1, 64, 1, false, AccumulateSamples<8, false>},
    {"Rgba64MM", 2, true, 1, 64, 4, true, AccumulateSamples<8, true>},
    {"Planar8", 2, true, 2, 8, 3, false, AccumulatePlanarBytes},
    {"Planar8SevenPlanes", 2, true, 2, 8, 7, false, AccumulatePlanarBytes},
    {"Planar16II", 2, true, 2, 16, 3, false, AccumulatePlanarSamples<2, false>},
    {"Planar16MM", 2, true, 2, 16, 3, true, AccumulatePlanarSamples<2, true>},
    {"Planar32MM", 2, true, 2, 32, 4, true, AccumulatePlanarSamples<4, true>},
    {"Planar64II", 2, true, 2, 64, 2, false, AccumulatePlanarSamples<8, false>},
    // Layouts without a variant: inactive where the compression codes rows
    // without a predictor (the tag is then a mistake of the writer), a
    // failure where the rows were differenced before LZW, Deflate, LZMA or
    // ZSTD coding and would reach the host as noise.
    {"Gray4", 2, true, 1, 4, 1, false, nullptr},
    {"Gray4Lzw", 2, true, 1, 4, 1, false, nullptr, 0, 5, rc::kUnsupportedLayout},
    {"Gray12Deflate", 2, true, 1, 12, 1, false, nullptr, 0, 8, rc::kUnsupportedLayout},
    {"Planar12AdobeDeflate", 2, true, 2, 12, 3, false, nullptr, 0, 32946, rc::kUnsupportedLayout},
    {"Bilevel1Zstd", 2, true, 1, 1, 1, false, nullptr, 0, 50000, rc::kUnsupportedLayout},
    {"Gray4PackBits", 2, true, 1, 4, 1, false, nullptr, 0, 32773},
    // Rows that are not runs of equal pixels: differing sample sizes, and
    // subsampled YCbCr (3 samples, 16 bits per pixel after its selection).
    {"DifferingSampleSizes", 2, true, 1, 8, 2, false, nullptr, 24},
    {"DifferingSampleSizesLzma", 2, true, 1, 8, 2, false, nullptr, 24, 34925, rc::kUnsupportedLayout},
    {"SubsampledYcc", 2, true, 1, 8, 3, false, nullptr, 16},
    {"SubsampledYccLzw", 2, true, 1, 8, 3, false, nullptr, 16, 5, rc::kUnsupportedLayout},
    // Other predictor values stay inactive whatever the compression.
    {"Predictor1Lzw", 1, true, 1, 4, 1, false, nullptr, 0, 5},
    {"Predictor7Lzw", 7, true, 1, 8, 1, false, nullptr, 0, 5},
    // Encoding of a layout without a variant is not refused here.
    {"Encode12Lzw", 2, false, 1, 12, 1, false, nullptr, 0, 5},
    // Encoding: 8-bit samples only.
    {"Encode8", 2, false, 1, 8, 1, false, DifferenceBytes},
    {"Encode8Rgba", 2, false, 1, 8, 4, true, DifferenceBytes},
    {"Encode16", 2, false, 1, 16, 1, false, nullptr},
    {"Encode4", 2, false, 1, 4, 1, false, nullptr},
    {"EncodePredictor1", 1, false, 1, 8, 3, false, nullptr},
    {"EncodeNoEntry", -1, false, 1, 8, 3, false, nullptr},
};

TEST(Predictor, SetUp) {
  for (const SetUpCase& c : kSetUpCases) {
    SCOPED_TRACE(c.name);
    TestPage page(c.big, c.reading);
    page.Layout(1, c.bps, c.spp, 0, c.planar, c.bitsPerPixel);
    page.dir->compression = c.compression;
    if (c.predictor >= 0) page.Tag(tag::kPredictor, uint32_t(c.predictor));
    PredictorStage* stage = &page.dir->predictorStage;
    EXPECT_EQ(SetUpPredictor(stage, page.dir), c.result);
    if (c.variant) {
      EXPECT_EQ(stage->owner, page.dir);
      EXPECT_EQ(stage->rowFunction, c.variant);
    } else {
      EXPECT_EQ(stage->owner, nullptr);
    }
  }
}

TEST(Predictor, FloatingPointSetUp) {
  struct Case {
    const char* name;
    uint16_t planar, bps, spp, format, compression;
    PredictorFunction variant;
    ResultCode result;
  };
  const Case cases[] = {
      {"Float32", 1, 32, 1, 3, 5, AccumulateFloats, rc::kOk},
      {"Half", 1, 16, 3, 3, 8, AccumulateFloats, rc::kOk},
      {"Float24Planar", 2, 24, 3, 3, 8, AccumulateFloats, rc::kOk},
      {"Double", 1, 64, 1, 3, 1, AccumulateFloats, rc::kOk},
      // Integer samples or odd float sizes: the rows cannot be undone.
      {"IntegerLzw", 1, 16, 1, 1, 5, nullptr, rc::kUnsupportedLayout},
      {"NoFormatDeflate", 1, 32, 1, 0, 8, nullptr, rc::kUnsupportedLayout},
      {"Float8Zstd", 1, 8, 1, 3, 50000, nullptr, rc::kUnsupportedLayout},
      {"IntegerPackBits", 1, 16, 1, 1, 32773, nullptr, rc::kOk},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestPage page;
    page.Layout(1, c.bps, c.spp, 0, c.planar);
    page.dir->compression = c.compression;
    page.Tag(tag::kPredictor, 3);
    if (c.format) page.Tag(339, c.format);
    PredictorStage* stage = &page.dir->predictorStage;
    EXPECT_EQ(SetUpPredictor(stage, page.dir), c.result);
    EXPECT_EQ(stage->owner, c.variant ? page.dir : nullptr);
    if (c.variant) {
      EXPECT_EQ(stage->rowFunction, c.variant);
    }
  }
}

TEST(Predictor, FloatingPointRows) {
  // 1.0f and 2.0f (3F800000, 40000000) split into byte planes, most
  // significant first (3F 40 | 80 00 | 00 00 | 00 00), then differenced
  // byte by byte: 3F 01 40 80 00 00 00 00.
  for (bool big : {false, true}) {
    SCOPED_TRACE(big ? "MM" : "II");
    TestPage page(big);
    page.Layout(1, 32, 1);
    page.Tag(tag::kPredictor, 3);
    page.Tag(339, 3);
    PredictorStage* stage = &page.dir->predictorStage;
    ASSERT_EQ(SetUpPredictor(stage, page.dir), rc::kOk);
    Bytes row = {0x3F, 0x01, 0x40, 0x80, 0, 0, 0, 0};
    ASSERT_EQ(stage->rowFunction(row.data(), row.data(), 2, stage), rc::kOk);
    EXPECT_EQ(row, big ? Bytes({0x3F, 0x80, 0, 0, 0x40, 0, 0, 0}) : Bytes({0, 0, 0x80, 0x3F, 0, 0, 0, 0x40}));
  }
  // Two planes of one half each: every plane is undone on its own.
  TestPage page;
  page.Layout(1, 16, 2, 0, 2);
  page.Tag(tag::kPredictor, 3);
  page.Tag(339, 3);
  PredictorStage* stage = &page.dir->predictorStage;
  ASSERT_EQ(SetUpPredictor(stage, page.dir), rc::kOk);
  // 1.0 (3C00) and 0.5 plus one unit (3801): byte planes 3C 00 and 38 01,
  // differenced within their plane: 3C C4 and 38 C9.
  Bytes row = {0x3C, 0xC4, 0x38, 0xC9};
  ASSERT_EQ(stage->rowFunction(row.data(), row.data(), 1, stage), rc::kOk);
  EXPECT_EQ(row, Bytes({0x00, 0x3C, 0x01, 0x38}));
}

TEST(Predictor, SetUpWithoutDirectory) {
  TestPage page;
  EXPECT_EQ(SetUpPredictor(&page.dir->predictorStage, nullptr), rc::kInvalidArgument);
  EXPECT_EQ(page.dir->predictorStage.owner, nullptr);
}

// A Predictor entry with more than one value has no single value.
TEST(Predictor, PredictorWithTwoValuesIsInactive) {
  TestPage page;
  page.Layout(1, 8, 1);
  page.TwoShorts(tag::kPredictor, 2, 2);
  ASSERT_EQ(SetUpPredictor(&page.dir->predictorStage, page.dir), rc::kOk);
  EXPECT_EQ(page.dir->predictorStage.owner, nullptr);
}

struct RowCase {
  const char* name;
  bool reading;
  uint16_t planar, bps, spp;
  bool big;
  uint32_t pixels;
  Bytes row, expected;
};

const RowCase kRowCases[] = {
    {"Gray8", true, 1, 8, 1, false, 4, {10, 1, 1, 254}, {10, 11, 12, 10}},
    {"Rgb8", true, 1, 8, 3, false, 2, {10, 20, 30, 1, 2, 3}, {10, 20, 30, 11, 22, 33}},
    {"Gray16II", true, 1, 16, 1, false, 2, {0xFF, 0xFF, 0x02, 0x00}, {0xFF, 0xFF, 0x01, 0x00}},
    {"Gray16MM", true, 1, 16, 1, true, 2, {0xFF, 0xFF, 0x00, 0x02}, {0xFF, 0xFF, 0x00, 0x01}},
    {"Gray16CarryII", true, 1, 16, 1, false, 2, {0xFF, 0x00, 0x01, 0x00}, {0xFF, 0x00, 0x00, 0x01}},
    {"Gray16CarryMM", true, 1, 16, 1, true, 2, {0x00, 0xFF, 0x00, 0x01}, {0x00, 0xFF, 0x01, 0x00}},
    {"Planar8", true, 2, 8, 2, false, 3, {1, 1, 1, 5, 0, 250}, {1, 2, 3, 5, 5, 255}},
    // Wider samples carry across their bytes and wrap at their own size.
    {"Gray32MM", true, 1, 32, 1, true, 2, {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 2}, {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 1}},
    {"Gray32CarryII", true, 1, 32, 1, false, 2, {0xFF, 0xFF, 0, 0, 1, 0, 0, 0}, {0xFF, 0xFF, 0, 0, 0, 0, 1, 0}},
    {"Gray64II",
     true,
     1,
     64,
     1,
     false,
     2,
     {0, 0, 0, 0, 0, 0, 0, 0x80, 0, 0, 0, 0, 0, 0, 0, 0x80},
     {0, 0, 0, 0, 0, 0, 0, 0x80, 0, 0, 0, 0, 0, 0, 0, 0}},
    {"Planar16MM", true, 2, 16, 2, true, 2, {0, 1, 0, 2, 0x12, 0x34, 0, 0xFF}, {0, 1, 0, 3, 0x12, 0x34, 0x13, 0x33}},
    {"Encode8", false, 1, 8, 1, false, 4, {10, 11, 12, 10}, {10, 1, 1, 254}},
    {"Encode8Rgb", false, 1, 8, 3, false, 2, {10, 20, 30, 11, 22, 33}, {10, 20, 30, 1, 2, 3}},
    {"OnePixel", true, 1, 8, 3, false, 1, {7, 8, 9}, {7, 8, 9}},
};

TEST(Predictor, WorkedRows) {
  for (const RowCase& c : kRowCases) {
    SCOPED_TRACE(c.name);
    TestPage page(c.big, c.reading);
    page.Layout(1, c.bps, c.spp, 0, c.planar);
    page.Tag(tag::kPredictor, 2);
    PredictorStage* stage = &page.dir->predictorStage;
    ASSERT_EQ(SetUpPredictor(stage, page.dir), rc::kOk);
    ASSERT_NE(stage->owner, nullptr);
    Bytes row = c.row;
    ASSERT_EQ(stage->rowFunction(row.data(), row.data(), c.pixels, stage), rc::kOk);
    EXPECT_EQ(row, c.expected);
  }
}

// Sample k of pixel i is the sum of the stored samples k of pixels 0..i,
// modulo 2^(8 x bytesPerSample), each sample in the given byte order.
Bytes RunningSums(const Bytes& row, uint32_t samples, uint32_t bytesPerSample, bool big) {
  Bytes out = row;
  const uint32_t stride = samples * bytesPerSample;
  const size_t pixels = row.size() / stride;
  for (uint32_t k = 0; k < samples; ++k) {
    uint64_t sum = 0;
    for (size_t i = 0; i < pixels; ++i) {
      uint8_t* p = &out[i * stride + k * bytesPerSample];
      uint64_t v = 0;
      for (uint32_t b = 0; b < bytesPerSample; ++b) v |= uint64_t(p[big ? bytesPerSample - 1 - b : b]) << (8 * b);
      sum += v;  // wraps at 2^64; the bytes below keep the sum modulo 2^(8 x bytesPerSample)
      for (uint32_t b = 0; b < bytesPerSample; ++b) p[big ? bytesPerSample - 1 - b : b] = uint8_t(sum >> (8 * b));
    }
  }
  return out;
}

TEST(Predictor, EveryVariantFollowsTheRunningSum) {
  for (uint16_t spp = 1; spp <= 9; ++spp) {
    for (uint32_t pixels : {0u, 1u, 2u, 7u, 33u, 47u, 100u}) {
      for (const auto& [bps, big] :
           {std::pair{8, false}, std::pair{16, false}, std::pair{16, true}, std::pair{32, false}, std::pair{32, true},
            std::pair{64, false}, std::pair{64, true}}) {
        SCOPED_TRACE("spp " + std::to_string(spp) + " pixels " + std::to_string(pixels) + " bps " +
                     std::to_string(bps) + (big ? " MM" : " II"));
        TestPage page(big);
        page.Layout(1, uint16_t(bps), spp);
        page.Tag(tag::kPredictor, 2);
        PredictorStage* stage = &page.dir->predictorStage;
        ASSERT_EQ(SetUpPredictor(stage, page.dir), rc::kOk);
        ASSERT_NE(stage->owner, nullptr);
        std::mt19937 rng(spp * 1000 + pixels + bps);
        Bytes row(uint64_t(pixels) * spp * (bps / 8));
        for (auto& b : row) b = uint8_t(rng());
        const Bytes expected = RunningSums(row, spp, bps / 8, big);
        ASSERT_EQ(stage->rowFunction(row.data(), row.data(), pixels, stage), rc::kOk);
        EXPECT_EQ(row, expected);
      }
    }
  }
}

TEST(Predictor, PlanarPlanesAccumulateSeparately) {
  for (uint16_t bps : {8, 16, 32, 64})
    for (bool big : {false, true})
      for (uint16_t planes : {1, 3, 7}) {
        SCOPED_TRACE(std::to_string(bps) + " bits, " + std::to_string(planes) + " planes" + (big ? " MM" : " II"));
        TestPage page(big);
        page.Layout(1, bps, planes, 0, 2);
        page.Tag(tag::kPredictor, 2);
        PredictorStage* stage = &page.dir->predictorStage;
        ASSERT_EQ(SetUpPredictor(stage, page.dir), rc::kOk);
        ASSERT_NE(stage->owner, nullptr);
        const uint32_t pixels = 9, b = bps / 8;
        std::mt19937 rng(planes * 100 + bps + big);
        Bytes row(uint64_t(pixels) * planes * b);
        for (auto& v : row) v = uint8_t(rng());
        Bytes expected;
        for (uint32_t p = 0; p < planes; ++p) {
          const Bytes plane(row.begin() + p * pixels * b, row.begin() + (p + 1) * pixels * b);
          const Bytes sums = RunningSums(plane, 1, b, big);
          expected.insert(expected.end(), sums.begin(), sums.end());
        }
        ASSERT_EQ(stage->rowFunction(row.data(), row.data(), pixels, stage), rc::kOk);
        EXPECT_EQ(row, expected);
      }
}

// Encoding then decoding gives the row back, for any sample count the
// encoder accepts (more than six takes its general loop).
TEST(Predictor, DifferencingIsUndoneByAccumulating) {
  for (uint16_t spp = 1; spp <= 8; ++spp) {
    SCOPED_TRACE("spp " + std::to_string(spp));
    TestPage writing(false, false), reading;
    writing.Layout(1, 8, spp);
    reading.Layout(1, 8, spp);
    writing.Tag(tag::kPredictor, 2);
    reading.Tag(tag::kPredictor, 2);
    PredictorStage* encode = &writing.dir->predictorStage;
    PredictorStage* decode = &reading.dir->predictorStage;
    ASSERT_EQ(SetUpPredictor(encode, writing.dir), rc::kOk);
    ASSERT_EQ(SetUpPredictor(decode, reading.dir), rc::kOk);
    ASSERT_EQ(encode->rowFunction, DifferenceBytes);
    const uint32_t pixels = 21;
    std::mt19937 rng(spp);
    Bytes original(uint64_t(pixels) * spp);
    for (auto& b : original) b = uint8_t(rng());
    Bytes row = original;
    ASSERT_EQ(encode->rowFunction(row.data(), row.data(), pixels, encode), rc::kOk);
    EXPECT_TRUE(std::equal(row.begin(), row.begin() + spp, original.begin())) << "first pixel stays";
    if (spp <= 6) {
      ASSERT_EQ(decode->rowFunction(row.data(), row.data(), pixels, decode), rc::kOk);
    } else {
      row = RunningSums(row, spp, 1, false);
    }
    EXPECT_EQ(row, original);
  }
}

}  // namespace
