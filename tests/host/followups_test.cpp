// Follow-up operations against plain per-pixel transforms written here, for
// every pixel kind, both row orders and an odd bilevel width; the orientation
// sequences against what TIFF's Orientation values mean.
#include "host/followups.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "host/host_errors.h"
#include "host/progress.h"
#include "platform/runtime.h"

namespace {

using host::ImageBuffer;

// A picture as a grid of pixel values: the pixel's bytes packed little-endian
// (byte 0 in the low bits), or 0/1 for bilevel.
struct Grid {
  uint32_t w = 0, h = 0;
  std::vector<uint32_t> v;
  uint32_t& at(uint32_t x, uint32_t y) { return v[size_t(y) * w + x]; }
  uint32_t at(uint32_t x, uint32_t y) const { return v[size_t(y) * w + x]; }
  bool operator==(const Grid&) const = default;
};

uint32_t PixelBytes(uint32_t kind) { return host::BitsPerPixel(kind) / 8; }

uint32_t GetPixel(const ImageBuffer& image, uint32_t x, uint32_t y) {
  const uint8_t* row = image.Row(y);
  if (image.pixelKind() == pixelkind::kBilevel) return (row[x / 8] >> (7 - x % 8)) & 1;
  uint32_t value = 0;
  for (uint32_t c = 0; c < PixelBytes(image.pixelKind()); ++c)
    value |= uint32_t(row[x * PixelBytes(image.pixelKind()) + c]) << (8 * c);
  return value;
}

void SetPixel(ImageBuffer& image, uint32_t x, uint32_t y, uint32_t value) {
  uint8_t* row = image.Row(y);
  if (image.pixelKind() == pixelkind::kBilevel) {
    if (value) row[x / 8] |= uint8_t(0x80 >> (x % 8));
    return;
  }
  for (uint32_t c = 0; c < PixelBytes(image.pixelKind()); ++c)
    row[x * PixelBytes(image.pixelKind()) + c] = uint8_t(value >> (8 * c));
}

Grid Read(const ImageBuffer& image) {
  Grid g{image.width(), image.height(), {}};
  g.v.resize(size_t(g.w) * g.h);
  for (uint32_t y = 0; y < g.h; ++y)
    for (uint32_t x = 0; x < g.w; ++x) g.at(x, y) = GetPixel(image, x, y);
  return g;
}

void Fill(ImageBuffer& image, const Grid& g) {
  for (uint32_t y = 0; y < g.h; ++y)
    for (uint32_t x = 0; x < g.w; ++x) SetPixel(image, x, y, g.at(x, y));
}

// Pixels that all differ as far as the kind allows.
Grid Pattern(uint32_t kind, uint32_t w, uint32_t h) {
  Grid g{w, h, std::vector<uint32_t>(size_t(w) * h)};
  uint32_t seed = 12345;
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      seed = seed * 1103515245u + 12345u;
      if (kind == pixelkind::kBilevel) {
        g.at(x, y) = (seed >> 16) & 1;
      } else {
        uint32_t value = 0;
        for (uint32_t c = 0; c < PixelBytes(kind); ++c) value |= ((x * 37 + y * 101 + c * 59 + 7) & 0xFF) << (8 * c);
        g.at(x, y) = value;
      }
    }
  return g;
}

// The reference transforms, one pixel at a time.
Grid Mirrored(const Grid& s) {
  Grid d = s;
  for (uint32_t y = 0; y < s.h; ++y)
    for (uint32_t x = 0; x < s.w; ++x) d.at(s.w - 1 - x, y) = s.at(x, y);
  return d;
}
Grid Flipped(const Grid& s) {
  Grid d = s;
  for (uint32_t y = 0; y < s.h; ++y)
    for (uint32_t x = 0; x < s.w; ++x) d.at(x, s.h - 1 - y) = s.at(x, y);
  return d;
}
Grid HalfTurned(const Grid& s) {
  Grid d = s;
  for (uint32_t y = 0; y < s.h; ++y)
    for (uint32_t x = 0; x < s.w; ++x) d.at(s.w - 1 - x, s.h - 1 - y) = s.at(x, y);
  return d;
}
// Clockwise: the top row becomes the right-hand column, read top to bottom.
Grid TurnedClockwise(const Grid& s) {
  Grid d{s.h, s.w, std::vector<uint32_t>(s.v.size())};
  for (uint32_t y = 0; y < s.h; ++y)
    for (uint32_t x = 0; x < s.w; ++x) d.at(s.h - 1 - y, x) = s.at(x, y);
  return d;
}
// Counter-clockwise: the top row becomes the left-hand column, read bottom to top.
Grid TurnedCounterClockwise(const Grid& s) {
  Grid d{s.h, s.w, std::vector<uint32_t>(s.v.size())};
  for (uint32_t y = 0; y < s.h; ++y)
    for (uint32_t x = 0; x < s.w; ++x) d.at(y, s.w - 1 - x) = s.at(x, y);
  return d;
}
Grid Swapped(const Grid& s, uint32_t kind) {
  Grid d = s;
  if (kind != pixelkind::kBgr && kind != pixelkind::kBgra) return d;
  for (uint32_t& p : d.v) p = (p & 0xFF00FF00u) | ((p & 0xFF) << 16) | ((p >> 16) & 0xFF);
  return d;
}
Grid Inverted(const Grid& s, uint32_t kind) {
  Grid d = s;
  for (uint32_t& p : d.v) {
    switch (kind) {
      case pixelkind::kBilevel:
        p ^= 1;
        break;
      case pixelkind::kGray8:
        p ^= 0xFF;
        break;
      case pixelkind::kGrayAlpha:  // grey sample only
        p ^= 0x00FF;
        break;
      case pixelkind::kBgr:
      case pixelkind::kBgra:  // colour, not alpha
        p ^= 0xFFFFFF;
        break;
      default:  // palette: the indices stay, the table is inverted
        break;
    }
  }
  return d;
}

Grid Expected(const Grid& s, uint32_t kind, uint32_t code) {
  switch (code) {
    case followup::kSwapRedBlue:
      return Swapped(s, kind);
    case followup::kInvert:
      return Inverted(s, kind);
    case followup::kMirror:
      return Mirrored(s);
    case followup::kFlip:
      return Flipped(s);
    case followup::kRotate180:
      return HalfTurned(s);
    case followup::kRotate90Cw:
      return TurnedClockwise(s);
    case followup::kRotate90Ccw:
      return TurnedCounterClockwise(s);
  }
  return s;
}

// Bits after the last pixel of each bilevel row stay 0, so that writers and
// comparisons never see stray pixels.
void ExpectCleanBitPadding(const ImageBuffer& image) {
  if (image.pixelKind() != pixelkind::kBilevel || image.width() % 8 == 0) return;
  const uint8_t mask = uint8_t(0xFF >> (image.width() % 8));
  for (uint32_t y = 0; y < image.height(); ++y) ASSERT_EQ(image.Row(y)[image.width() / 8] & mask, 0) << "row " << y;
}

// One list of codes.
struct FollowUpList {
  explicit FollowUpList(std::vector<uint32_t> codes) {
    records.resize(codes.size());
    for (size_t i = 0; i < codes.size(); ++i) records[i] = {codes[i], 0, 0};
    list = {records.data(), records.size(), records.size()};
  }
  std::vector<OperationRecord> records;
  OperationList list;
};

struct Shape {
  uint32_t w, h;
};

TEST(FollowUps, EveryCodeOnEveryKindMatchesThePixelByPixelTransform) {
  const uint32_t codes[] = {followup::kSwapRedBlue, followup::kInvert,     followup::kMirror,     followup::kFlip,
                            followup::kRotate180,   followup::kRotate90Cw, followup::kRotate90Ccw};
  // 13 and 17 pixels: bilevel rows end inside a byte; 8 x 1 and 1 x 9 are the
  // degenerate strips; 70 x 66 crosses the turn's 64-pixel blocks.
  const Shape shapes[] = {{13, 5}, {17, 4}, {8, 1}, {1, 9}, {70, 66}};
  for (uint32_t kind = pixelkind::kBilevel; kind <= pixelkind::kBgra; ++kind)
    for (bool bottomUp : {false, true})
      for (Shape shape : shapes)
        for (uint32_t code : codes) {
          SCOPED_TRACE("kind " + std::to_string(kind) + (bottomUp ? " bottom-up " : " top-down ") +
                       std::to_string(shape.w) + "x" + std::to_string(shape.h) + " code " + std::to_string(code));
          ImageBuffer image;
          ASSERT_EQ(image.Allocate(kind, shape.w, shape.h, bottomUp), rc::kOk);
          const Grid source = Pattern(kind, shape.w, shape.h);
          Fill(image, source);
          FollowUpList ops({code});
          ASSERT_EQ(host::ApplyFollowUps(image, ops.list), rc::kOk);
          const Grid expected = Expected(source, kind, code);
          EXPECT_EQ(Read(image), expected);
          // The record follows the memory (quarter turns swap the size).
          EXPECT_EQ(image.image().width, expected.w);
          EXPECT_EQ(image.image().height, expected.h);
          EXPECT_EQ(image.image().pixelKind, kind);
          EXPECT_EQ(image.bottomUp(), bottomUp);
          ExpectCleanBitPadding(image);
        }
}

TEST(FollowUps, InvertingAPalettePageInvertsItsColourTable) {
  ImageBuffer image;
  ASSERT_EQ(image.Allocate(pixelkind::kPalette8, 3, 1), rc::kOk);
  image.record()->colourTable[0] = {10, 20, 30, 0};
  image.record()->colourTable[255] = {255, 0, 128, 0};
  FollowUpList ops({followup::kInvert});
  ASSERT_EQ(host::ApplyFollowUps(image, ops.list), rc::kOk);
  const ColourEntry& e0 = image.image().colourTable[0];
  const ColourEntry& e255 = image.image().colourTable[255];
  EXPECT_EQ((std::vector<int>{e0.blue, e0.green, e0.red}), (std::vector<int>{245, 235, 225}));
  EXPECT_EQ((std::vector<int>{e255.blue, e255.green, e255.red}), (std::vector<int>{0, 255, 127}));
}

TEST(FollowUps, OrientationSequencesGiveTheTiffMeaning) {
  // Stored 3 x 2, every pixel different:  1 2 3
  //                                       4 5 6
  // What a viewer shows for each Orientation value, and the codes the module
  // lists for it (applied in order).
  struct Case {
    int orientation;
    std::vector<uint32_t> codes;
    uint32_t w, h;
    std::vector<uint32_t> shown;
  };
  const Case cases[] = {
      {2, {7}, 3, 2, {3, 2, 1, 6, 5, 4}},      // row 0 top, column 0 right
      {3, {9}, 3, 2, {6, 5, 4, 3, 2, 1}},      // row 0 bottom, column 0 right
      {4, {8}, 3, 2, {4, 5, 6, 1, 2, 3}},      // row 0 bottom, column 0 left
      {5, {8, 10}, 2, 3, {1, 4, 2, 5, 3, 6}},  // row 0 left, column 0 top
      {6, {10}, 2, 3, {4, 1, 5, 2, 6, 3}},     // row 0 right, column 0 top
      {7, {8, 11}, 2, 3, {6, 3, 5, 2, 4, 1}},  // row 0 right, column 0 bottom
      {8, {11}, 2, 3, {3, 6, 2, 5, 1, 4}},     // row 0 left, column 0 bottom
  };
  for (uint32_t kind : {pixelkind::kGray8, pixelkind::kBgra})
    for (bool bottomUp : {false, true})
      for (const Case& c : cases) {
        SCOPED_TRACE("orientation " + std::to_string(c.orientation) + " kind " + std::to_string(kind) +
                     (bottomUp ? " bottom-up" : ""));
        // BGRA pixels carry the number in every byte, so a byte mix-up shows.
        auto value = [&](uint32_t n) { return kind == pixelkind::kGray8 ? n : n * 0x01010101u; };
        ImageBuffer image;
        ASSERT_EQ(image.Allocate(kind, 3, 2, bottomUp), rc::kOk);
        Grid stored{3, 2, {}};
        for (uint32_t n = 1; n <= 6; ++n) stored.v.push_back(value(n));
        Fill(image, stored);
        FollowUpList ops(c.codes);
        ASSERT_EQ(host::ApplyFollowUps(image, ops.list), rc::kOk);
        Grid shown{c.w, c.h, {}};
        for (uint32_t n : c.shown) shown.v.push_back(value(n));
        EXPECT_EQ(Read(image), shown);
      }
}

TEST(FollowUps, ListIsAppliedInOrderAndUnknownCodesAreSkipped) {
  ImageBuffer image;
  ASSERT_EQ(image.Allocate(pixelkind::kBgr, 5, 3), rc::kOk);
  const Grid source = Pattern(pixelkind::kBgr, 5, 3);
  Fill(image, source);
  // Mirror then a quarter turn differs from the other order.
  FollowUpList ops({followup::kMirror, 99, followup::kRotate90Cw, followup::kMapToColourTable, followup::kSwapRedBlue});
  testing::internal::CaptureStderr();
  EXPECT_EQ(host::ApplyFollowUps(image, ops.list), rc::kOk);
  std::string note = testing::internal::GetCapturedStderr();
  EXPECT_EQ(Read(image), Swapped(TurnedClockwise(Mirrored(source)), pixelkind::kBgr));
  EXPECT_NE(note.find("99"), std::string::npos) << note;
  EXPECT_NE(note.find("13"), std::string::npos) << note;
}

TEST(FollowUps, ProgressIsStartedTickedAndFinishedAndCanCancel) {
  ImageBuffer image;
  ASSERT_EQ(image.Allocate(pixelkind::kGray8, 4, 2), rc::kOk);
  const Grid source = Pattern(pixelkind::kGray8, 4, 2);
  Fill(image, source);
  FollowUpList ops({followup::kMirror, followup::kFlip, followup::kInvert});
  {
    host::CancelAfterTicks progress(0);  // never cancels
    EXPECT_EQ(host::ApplyFollowUps(image, ops.list, &progress), rc::kOk);
    EXPECT_EQ(progress.starts(), 1u);
    EXPECT_EQ(progress.Total(), 3u);
    EXPECT_EQ(progress.ticks(), 3u);
    EXPECT_EQ(progress.finishes(), 1u);
  }
  Fill(image, source);
  {
    // Cancelled after the first operation: the rest is not done, and the
    // progress is still finished.
    host::CancelAfterTicks progress(1);
    EXPECT_EQ(host::ApplyFollowUps(image, ops.list, &progress), rc::kCancelled);
    EXPECT_EQ(progress.ticks(), 1u);
    EXPECT_EQ(progress.finishes(), 1u);
    EXPECT_EQ(Read(image), Mirrored(source));
  }
  {
    // An empty list leaves the progress alone: the module finished it.
    host::CancelAfterTicks progress(0);
    FollowUpList none({});
    EXPECT_EQ(host::ApplyFollowUps(image, none.list, &progress), rc::kOk);
    EXPECT_EQ(progress.starts() + progress.finishes(), 0u);
  }
}

TEST(FollowUps, QuarterTurnRefusesAResultOverTheLimit) {
  // 1 bilevel row of 1024 pixels is 128 bytes; turned it is 1024 rows of 4
  // bytes: the padding of narrow rows makes a turn grow the memory.
  ImageBuffer image;
  ASSERT_EQ(image.Allocate(pixelkind::kBilevel, 1024, 1), rc::kOk);
  EXPECT_EQ(host::ApplyFollowUp(image, followup::kRotate90Cw, nullptr, 1024), host::err::kImageTooLarge);
  EXPECT_EQ(image.width(), 1024u);
  EXPECT_EQ(host::ApplyFollowUp(image, followup::kRotate90Cw, nullptr, 4096), rc::kOk);
  EXPECT_EQ(image.width(), 1u);
  EXPECT_EQ(image.height(), 1024u);
}

TEST(FollowUps, AnImageWithoutPixelsIsRefused) {
  ImageBuffer image;
  FollowUpList ops({followup::kMirror});
  EXPECT_EQ(host::ApplyFollowUps(image, ops.list), host::err::kNoPixels);
}

}  // namespace
