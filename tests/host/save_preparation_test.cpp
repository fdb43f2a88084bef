// The host's side of saving: palettes, dithering, conversion into the target
// that save preparation describes, and the row supplier. Targets are filled
// here as the module's save preparation fills them for each image type.
#include "host/save_preparation.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <set>
#include <vector>

#include "host/host_errors.h"
#include "host/property_list.h"

namespace {

using host::ImageBuffer;
namespace pk = pixelkind;

std::vector<uint8_t> Bgra(std::initializer_list<std::array<uint8_t, 3>> rgb) {
  std::vector<uint8_t> out;
  for (const auto& c : rgb) out.insert(out.end(), {c[2], c[1], c[0], 255});
  return out;
}

// A colour image whose every pixel differs: 64 x 64 over a cube of 4096 colours.
void FillCube(ImageBuffer& image) {
  ASSERT_EQ(image.Allocate(pk::kBgr, 64, 64), rc::kOk);
  for (uint32_t y = 0; y < 64; ++y)
    for (uint32_t x = 0; x < 64; ++x) {
      const uint32_t i = y * 64 + x;
      uint8_t* p = image.Row(y) + 3 * x;
      p[0] = uint8_t((i & 15) * 17), p[1] = uint8_t((i >> 4 & 15) * 17), p[2] = uint8_t((i >> 8) * 17);
    }
}

TEST(Palette, FewColoursAreKeptExactly) {
  std::vector<uint8_t> pixels = Bgra({{10, 20, 30}, {10, 20, 30}, {200, 0, 5}, {0, 0, 0}, {255, 255, 255}});
  std::vector<ColourEntry> palette = host::BuildPalette(pixels, 256);
  ASSERT_EQ(palette.size(), 4u);
  for (size_t i = 0; i < pixels.size(); i += 4) {
    uint32_t n = host::NearestEntry(palette.data(), 4, pixels[i], pixels[i + 1], pixels[i + 2], false);
    EXPECT_EQ(palette[n].blue, pixels[i]);
    EXPECT_EQ(palette[n].green, pixels[i + 1]);
    EXPECT_EQ(palette[n].red, pixels[i + 2]);
  }
  // Exactly 256 colours still fit.
  std::vector<uint8_t> grey;
  for (int v = 0; v < 256; ++v) grey.insert(grey.end(), {uint8_t(v), uint8_t(v), uint8_t(v), 255});
  EXPECT_EQ(host::BuildPalette(grey, 256).size(), 256u);
}

TEST(Palette, MedianCutBoundsTheError) {
  ImageBuffer cube;
  FillCube(cube);
  std::vector<uint8_t> pixels = host::ToBgra(cube);
  for (uint32_t colours : {256u, 16u}) {
    SCOPED_TRACE(colours);
    std::vector<ColourEntry> palette = host::BuildPalette(pixels, colours);
    ASSERT_EQ(palette.size(), colours);
    std::vector<uint8_t> idx = host::MapToTable(pixels, 64, 64, palette.data(), colours, false);
    // 4096 evenly spread colours in n boxes: a box spans about 256 / n^(1/3)
    // per channel, so no channel is off by more than that.
    const double bound = 256.0 / std::cbrt(double(colours));
    double worst = 0, total = 0;  // total: absolute channel differences
    for (size_t i = 0; i < idx.size(); ++i) {
      ASSERT_LT(idx[i], colours);
      const ColourEntry& e = palette[idx[i]];
      const int d[3] = {e.blue - pixels[4 * i], e.green - pixels[4 * i + 1], e.red - pixels[4 * i + 2]};
      for (int c : d) worst = std::max(worst, std::abs(double(c)));
      for (int c : d) total += std::abs(double(c));
    }
    EXPECT_LE(worst, bound);
    // Evenly filled boxes of side s are off by s / 4 on average per channel;
    // on this 16-level grid the boxes cannot all be even, hence s / 3.
    EXPECT_LE(total / (3.0 * idx.size()), bound / 3);
  }
}

TEST(Dithering, GreyRampToBilevelKeepsTheMeanDensity) {
  // Every column of a 256 x 64 ramp keeps its grey as the share of white dots.
  const uint32_t w = 256, h = 64;
  std::vector<uint8_t> pixels;
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) pixels.insert(pixels.end(), {uint8_t(x), uint8_t(x), uint8_t(x), 255});
  const ColourEntry table[2] = {{0, 0, 0, 0}, {255, 255, 255, 0}};
  std::vector<uint8_t> dithered = host::MapToTable(pixels, w, h, table, 2, true);
  std::vector<uint8_t> plain = host::MapToTable(pixels, w, h, table, 2, false);
  double whole = 0;
  for (uint32_t band = 0; band < w; band += 32) {
    double white = 0;
    for (uint32_t y = 0; y < h; ++y)
      for (uint32_t x = band; x < band + 32; ++x) white += dithered[y * w + x];
    const double mean = 255.0 * white / (32.0 * h);
    EXPECT_NEAR(mean, band + 15.5, 6.0) << "band at " << band;
    whole += white;
  }
  EXPECT_NEAR(255.0 * whole / (w * h), 127.5, 1.5);
  // Without dithering the ramp is cut at the middle.
  for (uint32_t x = 0; x < w; ++x) EXPECT_EQ(plain[x], x >= 128 ? 1 : 0) << x;
}

TEST(Dithering, ColourDitherToPaletteKeepsTheMeanColour) {
  // A flat colour between palette entries comes out as a mix whose mean is it.
  const uint32_t w = 32, h = 32;
  std::vector<uint8_t> pixels;
  for (uint32_t i = 0; i < w * h; ++i) pixels.insert(pixels.end(), {40, 100, 200, 255});  // b g r
  // The eight corners of the colour cube: every colour is a mix of them.
  ColourEntry table[8];
  for (int i = 0; i < 8; ++i)
    table[i] = {uint8_t(i & 1 ? 255 : 0), uint8_t(i & 2 ? 255 : 0), uint8_t(i & 4 ? 255 : 0), 0};
  std::vector<uint8_t> idx = host::MapToTable(pixels, w, h, table, 8, true);
  double sum[3] = {0, 0, 0};
  for (uint8_t i : idx) sum[0] += table[i].blue, sum[1] += table[i].green, sum[2] += table[i].red;
  EXPECT_NEAR(sum[0] / idx.size(), 40, 4);
  EXPECT_NEAR(sum[1] / idx.size(), 100, 4);
  EXPECT_NEAR(sum[2] / idx.size(), 200, 4);
}

// A target as save preparation leaves it for an image type.
struct Target {
  uint32_t type;
  uint32_t kind;
  uint16_t bits;
  uint32_t colours;
  std::vector<uint32_t> codes;
  bool greyTable = false, whiteFirst = false;
};

void Describe(ImageBuffer& target, const Target& t, host::SaveOperations& ops) {
  ASSERT_TRUE(host::SetIntProperty(target.properties(), host::savekey::kImageType, t.type));
  HostImage* r = target.record();
  r->pixelKind = t.kind;
  r->bitCount = t.bits;
  r->coloursUsed = t.colours;
  if (t.whiteFirst) r->colourTable[0] = {255, 255, 255, 0}, r->colourTable[1] = {0, 0, 0, 0};
  if (t.greyTable)
    for (int i = 0; i < 16; ++i) {
      uint8_t v = uint8_t(i ? 16 * i - 1 : 0);
      r->colourTable[i] = {v, v, v, 0};
    }
  for (uint32_t c : t.codes) ASSERT_TRUE(ops.Append(c, c == host::savecode::kDither ? 1 : 0));
}

// A 6 x 2 RGBA source: black, white, red, green, blue, mid grey; half
// transparent in the second row.
void Source(ImageBuffer& s) {
  ASSERT_EQ(s.Allocate(pk::kBgra, 6, 2), rc::kOk);
  const uint8_t rgb[6][3] = {{0, 0, 0}, {255, 255, 255}, {255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {128, 128, 128}};
  for (uint32_t y = 0; y < 2; ++y)
    for (uint32_t x = 0; x < 6; ++x) {
      uint8_t* p = s.Row(y) + 4 * x;
      p[0] = rgb[x][2], p[1] = rgb[x][1], p[2] = rgb[x][0], p[3] = y ? 128 : 255;
    }
}

TEST(ConvertForSave, EachImageTypeGetsTheLayoutItsTargetAsks) {
  ImageBuffer source;
  Source(source);
  struct Case {
    const char* name;
    Target target;
    std::vector<uint8_t> row0;  // first row of the converted image, bytes as the supplier hands them
  };
  const Case cases[] = {
      // White is 0, black 1 (WhiteIsZero).
      {"bilevel", {1, pk::kBilevel, 1, 2, {13}, false, true}, {0xA8}},  // 1 0 1 0 1 0 (grey 128 -> white)
      {"grey", {10, pk::kGray8, 8, 256, {}}, {0, 255, 76, 150, 29, 128}},
      {"grey alpha", {13, pk::kGrayAlpha, 16, 256, {}}, {0, 255, 255, 255, 76, 255, 150, 255, 29, 255, 128, 255}},
      {"rgb swapped",
       {16, pk::kBgr, 24, 0, {2}},
       {0, 0, 0, 255, 255, 255, 255, 0, 0, 0, 255, 0, 0, 0, 255, 128, 128, 128}},
      {"bgr for jpeg",
       {16, pk::kBgr, 24, 0, {}},
       {0, 0, 0, 255, 255, 255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 128, 128, 128}},
      {"rgba swapped", {21, pk::kBgra, 32, 0, {2}}, {0, 0,   0, 255, 255, 255, 255, 255, 255, 0,   0,   255,
                                                     0, 255, 0, 255, 0,   0,   255, 255, 128, 128, 128, 255}},
      // 4-bit grey: index i is grey 16 i - 1; 128 is nearest 127 (index 8), red's luma 76 nearest 79 (5).
      {"4-bit grey", {5, pk::kPalette8, 8, 16, {13}, true}, {0, 15, 5, 9, 2, 8}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ImageBuffer target;
    host::SaveOperations ops;
    Describe(target, c.target, ops);
    ASSERT_EQ(host::ConvertForSave(source, target, ops.list), rc::kOk);
    EXPECT_EQ(target.pixelKind(), c.target.kind);
    EXPECT_EQ(target.width(), 6u);
    host::RowCursor cursor{&target, 0};
    std::vector<uint8_t> row(c.row0.size() + 4, 0xEE);
    ASSERT_EQ(host::SupplyRow(row.data(), reinterpret_cast<uint64_t>(&cursor)), 0);
    EXPECT_EQ(std::vector<uint8_t>(row.begin(), row.begin() + c.row0.size()), c.row0);
    EXPECT_EQ(row[c.row0.size()], 0xEE) << "the supplier wrote past the row";
  }
}

// Every source kind into every target kind, by ConvertForSave and by
// ConvertForSaveTakingSource, against the pixel-by-pixel rules: the source as
// BGRA, alpha over white where the target has none, then luma, the colour
// order asked for or the mapping to the table (dithered or not). The row by
// row paths, the pixel memory taken over and the bilevel bits kept or
// inverted must all give what the rules give.
TEST(ConvertForSave, EveryPathGivesThePixelByPixelResult) {
  const uint32_t w = 13, h = 3;
  struct SourceCase {
    const char* name;
    uint32_t kind;
    int table;  // bilevel: 0 black first, 1 white first, 2 none (1 is white), 3 two greys
  };
  const SourceCase sources[] = {{"bilevel black first", pk::kBilevel, 0}, {"bilevel white first", pk::kBilevel, 1},
                                {"bilevel no table", pk::kBilevel, 2},    {"bilevel greys", pk::kBilevel, 3},
                                {"palette", pk::kPalette8, 0},            {"grey", pk::kGray8, 0},
                                {"grey alpha", pk::kGrayAlpha, 0},        {"bgr", pk::kBgr, 0},
                                {"bgra", pk::kBgra, 0}};
  auto make = [&](ImageBuffer& image, const SourceCase& c) {
    ASSERT_EQ(image.Allocate(c.kind, w, h), rc::kOk);
    const uint32_t bytes = host::BitsPerPixel(c.kind) / 8;
    for (uint32_t y = 0; y < h; ++y)
      for (uint32_t x = 0; x < w; ++x) {
        if (c.kind == pk::kBilevel) {
          if ((x + 2 * y) % 3 == 0) image.Row(y)[x / 8] |= uint8_t(0x80 >> (x % 8));
          continue;
        }
        for (uint32_t k = 0; k < bytes; ++k) image.Row(y)[x * bytes + k] = uint8_t(x * 41 + y * 97 + k * 67 + 3);
      }
    HostImage* r = image.record();
    for (int i = 0; i < 256; ++i) r->colourTable[i] = {uint8_t(i * 3), uint8_t(255 - i), uint8_t(i ^ 0xA5), 0};
    r->coloursUsed = c.kind == pk::kBilevel ? 2 : 256;
    if (c.kind == pk::kBilevel) {
      const uint8_t a = c.table == 3 ? 60 : c.table == 1 ? 255 : 0, b = c.table == 3 ? 200 : 255 - a;
      r->colourTable[0] = {a, a, a, 0}, r->colourTable[1] = {b, b, b, 0};
      if (c.table == 2) r->coloursUsed = 0;
    }
  };
  const Target targets[] = {{10, pk::kGray8, 8, 256, {}},
                            {13, pk::kGrayAlpha, 16, 256, {}},
                            {16, pk::kBgr, 24, 0, {2}},
                            {16, pk::kBgr, 24, 0, {}},
                            {21, pk::kBgra, 32, 0, {2}},
                            {21, pk::kBgra, 32, 0, {}},
                            {1, pk::kBilevel, 1, 2, {13}, false, true},
                            {1, pk::kBilevel, 1, 2, {13, 14}, false, true},
                            {1, pk::kBilevel, 1, 2, {13}, false, false}};
  for (const SourceCase& sc : sources)
    for (size_t t = 0; t < std::size(targets); ++t) {
      const Target& tc = targets[t];
      SCOPED_TRACE(std::string(sc.name) + ", target " + std::to_string(t));
      ImageBuffer source;
      make(source, sc);
      // The rules.
      std::vector<uint8_t> bgra = host::ToBgra(source);
      const bool alpha = tc.kind == pk::kGrayAlpha || tc.kind == pk::kBgra;
      if (!alpha)
        for (size_t i = 0; i < bgra.size(); i += 4) {
          const int a = bgra[i + 3];
          for (int k = 0; k < 3; ++k) bgra[i + k] = uint8_t((bgra[i + k] * a + 255 * (255 - a) + 127) / 255);
          bgra[i + 3] = 255;
        }
      const bool swap = !tc.codes.empty() && tc.codes[0] == 2;
      ImageBuffer probe;
      host::SaveOperations probeOps;
      Describe(probe, tc, probeOps);
      std::vector<uint8_t> indices;
      if (tc.kind == pk::kBilevel)
        indices = host::MapToTable(bgra, w, h, probe.image().colourTable, 2, tc.codes.size() == 2);
      std::vector<uint8_t> expected;
      for (uint32_t y = 0; y < h; ++y) {
        std::vector<uint8_t> row((tc.bits * w + 7) / 8, 0);
        for (uint32_t x = 0; x < w; ++x) {
          const uint8_t* p = &bgra[(size_t(y) * w + x) * 4];
          const uint8_t luma = host::Luma(p[2], p[1], p[0]);
          switch (tc.kind) {
            case pk::kBilevel:
              if (indices[size_t(y) * w + x]) row[x / 8] |= uint8_t(0x80 >> (x % 8));
              break;
            case pk::kGray8:
              row[x] = luma;
              break;
            case pk::kGrayAlpha:
              row[2 * x] = luma, row[2 * x + 1] = p[3];
              break;
            default: {
              const uint32_t n = tc.kind == pk::kBgr ? 3 : 4;
              row[n * x] = p[swap ? 2 : 0], row[n * x + 1] = p[1], row[n * x + 2] = p[swap ? 0 : 2];
              if (n == 4) row[n * x + 3] = p[3];
            }
          }
        }
        expected.insert(expected.end(), row.begin(), row.end());
      }
      for (bool take : {false, true}) {
        SCOPED_TRACE(take ? "taking the source" : "copying");
        ImageBuffer from;
        make(from, sc);
        ImageBuffer target;
        host::SaveOperations ops;
        Describe(target, tc, ops);
        ASSERT_EQ(take ? host::ConvertForSaveTakingSource(from, target, ops.list)
                       : host::ConvertForSave(from, target, ops.list),
                  rc::kOk);
        ASSERT_EQ(target.pixelKind(), tc.kind);
        ASSERT_EQ(target.image().bitCount, tc.bits);
        std::vector<uint8_t> got;
        host::RowCursor cursor{&target, 0};
        std::vector<uint8_t> row((tc.bits * w + 7) / 8);
        while (host::SupplyRow(row.data(), reinterpret_cast<uint64_t>(&cursor)) == 0)
          got.insert(got.end(), row.begin(), row.end());
        EXPECT_EQ(got, expected);
        // The source is left alone unless its memory was taken over.
        if (!take || from.hasPixels()) {
          ImageBuffer again;
          make(again, sc);
          for (uint32_t y = 0; y < h; ++y)
            EXPECT_EQ(std::memcmp(from.Row(y), again.Row(y), from.rowBytes()), 0) << "source row " << y;
        }
      }
    }
}

TEST(ConvertForSave, AlphaIsFlattenedOverWhiteWhereTheTargetHasNone) {
  ImageBuffer source;
  Source(source);
  ImageBuffer target;
  host::SaveOperations ops;
  Describe(target, {10, pk::kGray8, 8, 256, {}}, ops);
  ASSERT_EQ(host::ConvertForSave(source, target, ops.list), rc::kOk);
  EXPECT_EQ(target.Row(1)[0], 127);  // black at alpha 128 over white
  EXPECT_EQ(target.Row(1)[1], 255);
}

TEST(ConvertForSave, EightBitPaletteOfTheImagesOwnColours) {
  ImageBuffer source;
  Source(source);
  ImageBuffer target;
  host::SaveOperations ops;
  Describe(target, {9, pk::kPalette8, 8, 16, {}}, ops);
  ASSERT_EQ(host::ConvertForSave(source, target, ops.list), rc::kOk);
  const HostImage& h = target.image();
  ASSERT_GE(h.coloursUsed, 1u);
  ASSERT_LE(h.coloursUsed, 256u);
  std::vector<uint8_t> expected = host::ToBgra(source);
  // Row 0 is opaque and exact; row 1 flattened, and still exact since the
  // palette holds every colour the flattened image has.
  for (uint32_t y = 0; y < 2; ++y)
    for (uint32_t x = 0; x < 6; ++x) {
      const uint8_t i = target.Row(y)[x];
      ASSERT_LT(i, h.coloursUsed);
      if (y == 0) {
        EXPECT_EQ(h.colourTable[i].blue, expected[4 * x]);
        EXPECT_EQ(h.colourTable[i].green, expected[4 * x + 1]);
        EXPECT_EQ(h.colourTable[i].red, expected[4 * x + 2]);
      }
    }
  EXPECT_EQ(h.coloursUsed, 11u);  // six colours opaque, five more flattened (white stays white)
}

TEST(ConvertForSave, FourBitColourPaletteHasAtMostSixteenEntries) {
  ImageBuffer cube;
  FillCube(cube);
  for (bool dither : {false, true}) {
    SCOPED_TRACE(dither);
    ImageBuffer target;
    host::SaveOperations ops;
    Describe(target, {5, pk::kPalette8, 8, 16, dither ? std::vector<uint32_t>{14} : std::vector<uint32_t>{}}, ops);
    ASSERT_EQ(host::ConvertForSave(cube, target, ops.list), rc::kOk);
    EXPECT_EQ(target.image().coloursUsed, 16u);
    std::set<uint8_t> used;
    for (uint32_t y = 0; y < 64; ++y)
      for (uint32_t x = 0; x < 64; ++x) used.insert(target.Row(y)[x]);
    EXPECT_LE(*used.rbegin(), 15);
    EXPECT_GT(used.size(), 8u);
  }
}

TEST(ConvertForSave, BilevelDitherFollowsTheCode) {
  // Mid grey: with code 14 about half the dots are black, without none.
  ImageBuffer grey;
  ASSERT_EQ(grey.Allocate(pk::kGray8, 32, 32), rc::kOk);
  for (uint32_t y = 0; y < 32; ++y) std::memset(grey.Row(y), 160, 32);
  for (bool dither : {false, true}) {
    ImageBuffer target;
    host::SaveOperations ops;
    Describe(target,
             {1, pk::kBilevel, 1, 2, dither ? std::vector<uint32_t>{13, 14} : std::vector<uint32_t>{13}, false, true},
             ops);
    ASSERT_EQ(host::ConvertForSave(grey, target, ops.list), rc::kOk);
    uint32_t black = 0;
    for (uint32_t y = 0; y < 32; ++y)
      for (uint32_t x = 0; x < 32; ++x) black += (target.Row(y)[x >> 3] >> (7 - (x & 7))) & 1;
    if (dither) {
      EXPECT_NEAR(black / 1024.0, 1 - 160 / 255.0, 0.03);
    } else {
      EXPECT_EQ(black, 0u);
    }
  }
}

TEST(ConvertForSave, UnknownCodesAreNotedAndUnusableTargetsRefused) {
  ImageBuffer source;
  Source(source);
  ImageBuffer target;
  host::SaveOperations ops;
  Describe(target, {16, pk::kBgr, 24, 0, {2, 99}}, ops);
  std::vector<std::string> notes;
  ASSERT_EQ(host::ConvertForSave(source, target, ops.list, &notes), rc::kOk);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_NE(notes[0].find("99"), std::string::npos);

  // Image type 12: save preparation leaves the record alone.
  ImageBuffer untouched;
  host::SaveOperations none;
  Describe(untouched, {12, 0, 0, 0, {}}, none);
  EXPECT_EQ(host::ConvertForSave(source, untouched, none.list), host::err::kCannotSaveType);
  // A bit count that does not belong to the kind.
  ImageBuffer odd;
  Describe(odd, {16, pk::kBgr, 16, 0, {}}, none);
  EXPECT_EQ(host::ConvertForSave(source, odd, none.list), host::err::kCannotSaveType);
}

TEST(RowSupplier, HandsOutEveryRowOnceThenFails) {
  ImageBuffer image;
  ASSERT_EQ(image.Allocate(pk::kGray8, 3, 3, /*bottomUp=*/true), rc::kOk);
  for (uint32_t y = 0; y < 3; ++y) std::memset(image.Row(y), int(y + 1), 3);
  host::RowCursor cursor{&image, 0};
  uint8_t row[3];
  for (uint8_t y = 0; y < 3; ++y) {
    ASSERT_EQ(host::SupplyRow(row, reinterpret_cast<uint64_t>(&cursor)), 0);
    EXPECT_EQ(row[0], y + 1);
  }
  EXPECT_EQ(host::SupplyRow(row, reinterpret_cast<uint64_t>(&cursor)), int32_t(host::err::kNoMoreRows));
  EXPECT_LT(host::SupplyRow(row, 0), 0);
}

TEST(SaveOptions, CommandLineValuesBecomeProperties) {
  host::SaveOptions o;
  o.imageType = 1;
  o.compression = 4;
  o.dpiX = 300;
  o.dpiY = 200;
  o.dither = true;
  o.texts = {{"TX02", "a page"}, {"TT03", "model"}};
  PropertyList list{nullptr, 0, 0};
  ASSERT_TRUE(host::FillSaveProperties(list, o));
  auto intOf = [&](uint32_t key) {
    const Property* p = host::FindProperty(list, key);
    return p ? int64_t(host::IntValue(*p)) : -1;
  };
  EXPECT_EQ(intOf(host::savekey::kImageType), 1);
  EXPECT_EQ(intOf(host::savekey::kCompression), 4);
  EXPECT_EQ(intOf(host::savekey::kDpiX), 300);
  EXPECT_EQ(intOf(host::savekey::kDpiY), 200);
  EXPECT_EQ(intOf(host::savekey::kDither), 1);
  EXPECT_EQ(intOf(host::savekey::kPredictor), -1);  // not asked: left to the module's defaults
  EXPECT_EQ(intOf(host::savekey::kQuality), -1);
  const Property* text = host::FindProperty(list, host::savekey::Key("TX02"));
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(host::TextValueUtf8(*text), "a page");
  EXPECT_TRUE(host::PropertiesWellFormed(list));
  o.texts = {{"TX99", "x"}};
  std::string why;
  EXPECT_FALSE(host::FillSaveProperties(list, o, &why));
  EXPECT_NE(why.find("TX99"), std::string::npos);
  host::FreeProperties(list);

  uint32_t v = 0;
  struct Name {
    const char* text;
    bool ok;
    uint32_t value;
  };
  for (const Name& n : {Name{"none", true, 1}, Name{"lzw", true, 5}, Name{"deflate", true, 8},
                        Name{"packbits", true, 32773}, Name{"jpeg", true, 7}, Name{"g3", true, 3}, Name{"g4", true, 4},
                        Name{"mh", true, 2}, Name{"32946", true, 32946}, Name{"zip", false, 0}, Name{"0", false, 0},
                        Name{"70000", false, 0}, Name{"", false, 0}}) {
    v = 0;
    EXPECT_EQ(host::ParseCompression(n.text, v), n.ok) << n.text;
    if (n.ok) {
      EXPECT_EQ(v, n.value) << n.text;
    }
  }
}

}  // namespace
