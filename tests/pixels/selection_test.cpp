// Row-converter selection: which row function, or inactive, or failure, for
// each sample layout, with the post-load flags and the most-significant-byte
// offset; and that what a selected function writes fits the page's pixel kind.
#include <gtest/gtest.h>

#include <string>

#include "pixel_support.h"
#include "pixels/integer_rows.h"
#include "pixels/lab_logluv.h"
#include "pixels/raw_processor.h"
#include "pixels/row_converter.h"
#include "pixels/scaled_samples.h"
#include "pixels/ycbcr.h"
#include "platform/runtime.h"

namespace {

// Inactive means that Select succeeds and leaves owner null, so the decoded row can serve as the
// host row unchanged. A failure also runs no conversion but keeps owner set, which is how the two
// are told apart.
enum class Outcome { kFunction, kInactive, kFail };

// The tables fill this struct by position. Fields left out at the end take their defaults, so a
// row that gives only SampleFormat must still write the two zeros for bitsPerPixel and yccKey
// before it. A field added in the middle would shift the values of the rows below.
struct SelectionCase {
  const char* name;
  // alpha is the index of the alpha sample within the pixel, and 0 stands for no alpha: RGBA has
  // 3, grey with alpha has 1. Index 0 can't be a real alpha here because a colour or grey sample
  // comes first.
  uint16_t photometric, bps, spp, alpha, planar;
  bool big;
  uint32_t widthDiffers;
  Outcome outcome;
  RowFunction function;  // kFunction only
  // Distance in bytes from the start of a sample to its most significant byte. Little-endian
  // samples of 16, 32 and 64 bits give 1, 3 and 7; big-endian ones, and depths of 8 bits or less,
  // give 0.
  uint32_t msbOffset;
  uint32_t flags;             // expected bits 0x08 | 0x10
  uint16_t bitsPerPixel = 0;  // 0: bps x spp
  // One hex digit per direction: 0x21 is 2 across and 1 down. Without an entry the TIFF default of
  // 2 by 2 applies, which is why YccDefault22 expects the vertical function.
  uint16_t yccKey = 0;        // YCbCrSubSampling as h x 16 + v; 0: no entry
  uint16_t sampleFormat = 0;  // SampleFormat; 0: no entry
};

// When reading, photometric 0 raises the first flag and photometric 2 the second, whatever the
// outcome of the selection. RgbBilevel fails and still expects kSwap.
constexpr uint32_t kInv = dirflag::kInvertValues;
constexpr uint32_t kSwap = dirflag::kSwapRedBlue;
constexpr bool II = false, MM = true;
using O = Outcome;

// Many rows come in pairs that differ only in widthDiffers. Gray8 is inactive at full width, but
// the same layout cut at the image edge needs PickGray, since the decoded row is then longer than
// the host row. When adding a layout that can be inactive, add its cut twin too.
const SelectionCase kReadingCases[] = {
    // Bilevel.
    {"WhiteIsZeroBilevel", 0, 1, 1, 0, 1, II, 0, O::kInactive, nullptr, 0, kInv},
    {"WhiteIsZeroBilevelCut", 0, 1, 1, 0, 1, II, 1, O::kFunction, CopyRow, 0, kInv},
    {"BlackIsZeroBilevel", 1, 1, 1, 0, 1, MM, 0, O::kInactive, nullptr, 0, 0},
    {"PaletteBilevelCut", 3, 1, 1, 0, 1, II, 1, O::kFunction, CopyRow, 0, 0},
    {"MaskBilevel", 4, 1, 1, 0, 1, II, 0, O::kInactive, nullptr, 0, 0},
    {"MaskBilevelCut", 4, 1, 1, 0, 1, II, 1, O::kFunction, CopyRow, 0, 0},
    {"RgbBilevel", 2, 1, 3, 0, 1, II, 0, O::kFail, nullptr, 0, kSwap},
    {"CmykBilevel", 5, 1, 4, 0, 1, II, 0, O::kFail, nullptr, 0, 0},
    {"BilevelThreeSamples", 1, 1, 3, 0, 1, II, 1, O::kFail, nullptr, 0, 0},
    // Grey.
    {"Gray4", 1, 4, 1, 0, 1, II, 0, O::kFunction, ExpandGray4, 0, 0},
    {"WhiteIsZeroGray4", 0, 4, 1, 0, 1, MM, 0, O::kFunction, ExpandGray4, 0, kInv},
    {"Gray4WithAlpha", 1, 4, 2, 1, 1, II, 0, O::kFail, nullptr, 0, 0},
    {"Gray8", 1, 8, 1, 0, 1, II, 0, O::kInactive, nullptr, 0, 0},
    {"Gray8Cut", 1, 8, 1, 0, 1, II, 1, O::kFunction, PickGray, 0, 0},
    {"WhiteIsZeroGray8", 0, 8, 1, 0, 1, II, 0, O::kInactive, nullptr, 0, kInv},
    {"Gray8Alpha", 1, 8, 2, 1, 1, MM, 0, O::kInactive, nullptr, 0, 0},
    {"Gray8AlphaCut", 1, 8, 2, 1, 1, MM, 1, O::kFunction, PickGray, 0, 0},
    {"Gray8AssociatedAlpha", 1, 8, 2, 0, 1, II, 0, O::kFunction, PickGray, 0, 0},
    {"Gray8ExtraThenAlpha", 1, 8, 3, 2, 1, II, 0, O::kFunction, PickGray, 0, 0},
    {"Gray16II", 1, 16, 1, 0, 1, II, 0, O::kFunction, PickGray, 1, 0},
    {"Gray16MM", 1, 16, 1, 0, 1, MM, 0, O::kFunction, PickGray, 0, 0},
    {"Gray32II", 0, 32, 1, 0, 1, II, 0, O::kFunction, PickGray, 3, kInv},
    {"Gray32MM", 1, 32, 1, 0, 1, MM, 0, O::kFunction, PickGray, 0, 0},
    {"Gray16AlphaII", 1, 16, 2, 1, 1, II, 0, O::kFunction, PickGray, 1, 0},
    // Depths of 2, 6, 10, 12, 14 and 24 bits, signed and float samples are
    // scaled; other depths stay refused, and so do floats of other sizes.
    {"Gray2", 1, 2, 1, 0, 1, II, 0, O::kFunction, ScaleGray, 0, 0},
    {"WhiteIsZeroGray12", 0, 12, 1, 0, 1, II, 0, O::kFunction, ScaleGray, 0, kInv},
    {"Gray24AlphaMM", 1, 24, 2, 1, 1, MM, 0, O::kFunction, ScaleGray, 0, 0},
    {"Gray7", 1, 7, 1, 0, 1, II, 0, O::kFail, nullptr, 0, 0},
    {"Gray12TwoSizes", 1, 12, 2, 0, 1, II, 0, O::kFail, nullptr, 0, 0, 20},
    {"Gray8Signed", 1, 8, 1, 0, 1, II, 0, O::kFunction, ScaleGray, 0, 0, 0, 0, 2},
    {"Gray16Float", 1, 16, 1, 0, 1, II, 0, O::kFunction, ScaleGray, 1, 0, 0, 0, 3},
    {"Gray8Float", 1, 8, 1, 0, 1, II, 0, O::kFail, nullptr, 0, 0, 0, 0, 3},
    {"Gray16Void", 1, 16, 1, 0, 1, II, 0, O::kFunction, PickGray, 1, 0, 0, 0, 4},
    {"Rgb10", 2, 10, 3, 0, 1, MM, 0, O::kFunction, ScaleRgb, 0, kSwap},
    {"Rgba64Float", 2, 64, 4, 3, 1, II, 0, O::kFunction, ScaleRgb, 7, kSwap, 0, 0, 3},
    {"Rgb32Signed", 2, 32, 3, 0, 1, MM, 0, O::kFunction, ScaleRgb, 0, kSwap, 0, 0, 2},
    {"Palette6", 3, 6, 1, 0, 1, II, 0, O::kFunction, UnpackIndexBits, 0, 0},
    {"Palette6Signed", 3, 6, 1, 0, 1, II, 0, O::kFail, nullptr, 0, 0, 0, 0, 2},
    {"Palette8Float", 3, 8, 1, 0, 1, II, 0, O::kFail, nullptr, 0, 0, 0, 0, 3},
    {"Cmyk8Float", 5, 8, 4, 0, 1, II, 0, O::kFail, nullptr, 0, 0, 0, 0, 3},
    {"PlanarRgb12", 2, 12, 3, 0, 2, MM, 0, O::kFunction, ScaleRgbPlanar, 0, kSwap},
    {"PlanarGray32Float", 1, 32, 2, 1, 2, II, 0, O::kFunction, ScaleGrayPlanar, 3, 0, 0, 0, 3},
    // BitsPerSample 16, 8 with alpha: the alpha byte lies past the 3-byte pixel.
    {"Gray16Alpha8", 1, 16, 2, 1, 1, II, 0, O::kFail, nullptr, 1, 0, 24},
    // RGB.
    {"Rgb8", 2, 8, 3, 0, 1, II, 0, O::kInactive, nullptr, 0, kSwap},
    {"Rgb8Cut", 2, 8, 3, 0, 1, II, 1, O::kFunction, PickRgb, 0, kSwap},
    {"Rgba8", 2, 8, 4, 3, 1, MM, 0, O::kInactive, nullptr, 0, kSwap},
    // Alpha not last: picked, so that alpha lands after blue.
    {"Rgba8AlphaSecond", 2, 8, 4, 1, 1, II, 0, O::kFunction, PickRgb, 0, kSwap},
    {"Rgb8AssociatedAlpha", 2, 8, 4, 0, 1, II, 0, O::kFunction, PickRgb, 0, kSwap},
    {"Rgb16II", 2, 16, 3, 0, 1, II, 0, O::kFunction, PickRgb, 1, kSwap},
    {"Rgb16MM", 2, 16, 3, 0, 1, MM, 0, O::kFunction, PickRgb, 0, kSwap},
    {"Rgba32II", 2, 32, 4, 3, 1, II, 0, O::kFunction, PickRgb, 3, kSwap},
    {"Rgb4", 2, 4, 3, 0, 1, II, 0, O::kFail, nullptr, 0, kSwap},
    {"RgbOneSample", 2, 8, 1, 0, 1, II, 0, O::kFail, nullptr, 0, kSwap},
    // Palette and mask.
    {"Palette4", 3, 4, 1, 0, 1, II, 0, O::kFunction, UnpackIndex4, 0, 0},
    {"Palette8", 3, 8, 1, 0, 1, MM, 0, O::kInactive, nullptr, 0, 0},
    {"Palette8Cut", 3, 8, 1, 0, 1, MM, 1, O::kFunction, CopyRow, 0, 0},
    {"Palette2", 3, 2, 1, 0, 1, II, 0, O::kFunction, UnpackIndexBits, 0, 0},
    {"Palette16", 3, 16, 1, 0, 1, II, 0, O::kFail, nullptr, 1, 0},
    {"Palette8TwoSamples", 3, 8, 2, 0, 1, II, 0, O::kFail, nullptr, 0, 0},
    {"Mask8", 4, 8, 1, 0, 1, II, 0, O::kFail, nullptr, 0, 0},
    // CMYK.
    {"Cmyk8", 5, 8, 4, 0, 1, II, 0, O::kFunction, CmykToBgr8, 0, 0},
    {"Cmyk8Alpha", 5, 8, 5, 4, 1, MM, 1, O::kFunction, CmykToBgr8, 0, 0},
    {"Cmyk16II", 5, 16, 4, 0, 1, II, 0, O::kFunction, CmykToBgr16, 1, 0},
    {"Cmyk16MM", 5, 16, 5, 4, 1, MM, 0, O::kFunction, CmykToBgr16Swapped, 0, 0},
    {"Cmyk4", 5, 4, 4, 0, 1, II, 0, O::kFail, nullptr, 0, 0},
    {"Cmyk32", 5, 32, 4, 0, 1, II, 0, O::kFail, nullptr, 3, 0},
    {"CmykThreeSamples", 5, 8, 3, 0, 1, II, 0, O::kFail, nullptr, 0, 0},
    // YCbCr (the set-up has its own tests).
    {"Ycc11", 6, 8, 3, 0, 1, II, 0, O::kFunction, YccToBgr, 0, 0, 0, 0x11},
    {"Ycc11Alpha", 6, 8, 4, 3, 1, II, 0, O::kFunction, YccToBgr, 0, 0, 0, 0x11},
    {"Ycc21", 6, 8, 3, 0, 1, MM, 0, O::kFunction, YccSubsampledToBgr, 0, 0, 0, 0x21},
    {"Ycc41", 6, 8, 3, 0, 1, II, 1, O::kFunction, YccSubsampledToBgr, 0, 0, 0, 0x41},
    {"YccDefault22", 6, 8, 3, 0, 1, II, 0, O::kFunction, YccVerticalToBgr, 0, 0},
    {"Ycc16", 6, 16, 3, 0, 1, II, 0, O::kFail, nullptr, 1, 0, 0, 0x11},
    // CIE L*a*b*: three 8-bit samples at least, chunky.
    {"CieLab", 8, 8, 3, 0, 1, II, 0, O::kFunction, LabToBgr, 0, 0},
    {"CieLabAlphaMM", 8, 8, 4, 3, 1, MM, 0, O::kFunction, LabToBgr, 0, 0},
    {"IccLab", 9, 8, 3, 0, 1, II, 0, O::kFunction, LabToBgr, 0, 0},
    {"CieLabOneSample", 8, 8, 1, 0, 1, II, 0, O::kFail, nullptr, 0, 0},
    {"IccLabTwoSamples", 9, 8, 2, 0, 1, II, 0, O::kFail, nullptr, 0, 0},
    {"CieLabThreeSamplesInTwoBytes", 8, 8, 3, 0, 1, II, 0, O::kFail, nullptr, 0, 0, 16},
    {"CieLab16", 8, 16, 3, 0, 1, II, 0, O::kFail, nullptr, 1, 0},
    {"IccLabPlanar", 9, 8, 3, 0, 2, II, 0, O::kFail, nullptr, 0, 0},
    // LogL and LogLuv as the LogLuv codec leaves the directory.
    {"LogL", 32844, 16, 1, 0, 1, II, 0, O::kFunction, LogLToGray, 1, 0},
    {"LogLStoredMM", 32844, 16, 1, 0, 1, MM, 0, O::kFunction, LogLToGraySwapped, 0, 0},
    {"LogL8", 32844, 8, 1, 0, 1, II, 0, O::kFail, nullptr, 0, 0},
    {"LogLuv24", 32845, 8, 3, 0, 1, II, 0, O::kFunction, LogLuv24ToBgr, 0, 0},
    {"LogLuv32", 32845, 8, 3, 0, 1, MM, 0, O::kFunction, LogLuv32ToBgr, 0, 0, 32},
    {"LogLuv48", 32845, 16, 3, 0, 1, II, 0, O::kFail, nullptr, 1, 0},
    {"LogLuvPlanar", 32845, 8, 3, 0, 2, II, 0, O::kFail, nullptr, 0, 0},
    // DNG raw: a CFA page without CFAPattern fails; LinearRaw takes 8 to 16
    // bits (packed) as long as BitsPerSample covers the pixel.
    {"CfaWithoutPattern", 32803, 16, 1, 0, 1, II, 0, O::kFail, nullptr, 1, 0},
    {"LinearRaw", 34892, 16, 3, 0, 1, II, 0, O::kFunction, LinearRawToBgr, 1, 0},
    {"LinearRaw12MM", 34892, 12, 3, 0, 1, MM, 0, O::kFunction, LinearRawToBgr, 0, 0},
    {"LinearRaw32", 34892, 32, 3, 0, 1, II, 0, O::kFail, nullptr, 3, 0},
    {"LinearRaw4", 34892, 4, 3, 0, 1, II, 0, O::kFail, nullptr, 0, 0},
    // Three samples, 16 bits each declared, but a pixel of 16 bits.
    {"LinearRawShortPixel", 34892, 16, 3, 0, 1, II, 0, O::kFail, nullptr, 1, 0, 16},
    // Photometrics without a conversion.
    {"Photometric7", 7, 8, 1, 0, 1, II, 0, O::kFail, nullptr, 0, 0},
    {"ItuLab", 10, 8, 3, 0, 1, II, 0, O::kFail, nullptr, 0, 0},
    {"Photometric12345", 12345, 8, 1, 0, 1, II, 0, O::kFail, nullptr, 0, 0},
    // Separate planes: always a function, never inactive.
    {"PlanarGray8Alpha", 1, 8, 2, 1, 2, II, 0, O::kFunction, PickGrayPlanar, 0, 0},
    {"PlanarGray8AlphaMM", 1, 8, 2, 1, 2, MM, 0, O::kFunction, PickGrayPlanar, 0, 0},
    {"PlanarWhiteIsZero16II", 0, 16, 1, 0, 2, II, 0, O::kFunction, PickGrayPlanar, 1, kInv},
    {"PlanarGray32MM", 1, 32, 2, 0, 2, MM, 0, O::kFunction, PickGrayPlanar, 0, 0},
    {"PlanarGray4", 1, 4, 2, 0, 2, II, 0, O::kFail, nullptr, 0, 0},
    {"PlanarGrayAlphaPastPlanes", 1, 8, 2, 2, 2, II, 0, O::kFail, nullptr, 0, 0},
    {"PlanarRgb8", 2, 8, 3, 0, 2, II, 0, O::kFunction, PickRgbPlanar, 0, kSwap},
    {"PlanarRgba16MM", 2, 16, 4, 3, 2, MM, 0, O::kFunction, PickRgbPlanar, 0, kSwap},
    {"PlanarRgb32II", 2, 32, 3, 0, 2, II, 0, O::kFunction, PickRgbPlanar, 3, kSwap},
    {"PlanarRgb1", 2, 1, 3, 0, 2, II, 0, O::kFail, nullptr, 0, kSwap},
    {"PlanarRgbTwoPlanes", 2, 8, 2, 0, 2, II, 0, O::kFail, nullptr, 0, kSwap},
    {"PlanarCmyk8", 5, 8, 4, 0, 2, II, 0, O::kFunction, CmykPlanarToBgr8, 0, 0},
    {"PlanarCmyk8Alpha", 5, 8, 5, 4, 2, MM, 0, O::kFunction, CmykPlanarToBgr8, 0, 0},
    {"PlanarCmyk16", 5, 16, 4, 0, 2, II, 0, O::kFail, nullptr, 1, 0},
    {"PlanarPalette8", 3, 8, 2, 0, 2, II, 0, O::kFail, nullptr, 0, 0},
    {"PlanarYcc", 6, 8, 3, 0, 2, II, 0, O::kFail, nullptr, 0, 0},
    {"PlanarBilevel", 1, 1, 2, 0, 2, II, 0, O::kFail, nullptr, 0, 0},
};

// Writing accepts far fewer layouts. Rgb16 is inactive here although reading picks single bytes
// from it, 4-bit samples are packed by PackIndex4, and a wider file row turns an inactive layout
// into CopyRow. The flag and offset columns are 0 throughout, even for photometrics 0 and 2 and
// for 16-bit little-endian samples.
const SelectionCase kWritingCases[] = {
    {"WhiteIsZero1", 0, 1, 1, 0, 1, II, 0, O::kInactive, nullptr, 0, 0},
    {"BlackIsZero8", 1, 8, 1, 0, 1, II, 0, O::kInactive, nullptr, 0, 0},
    {"BlackIsZero8Wider", 1, 8, 1, 0, 1, II, 1, O::kFunction, CopyRow, 0, 0},
    {"GrayAlpha8", 1, 8, 2, 1, 1, II, 0, O::kInactive, nullptr, 0, 0},
    {"BlackIsZero4", 1, 4, 1, 0, 1, II, 0, O::kFunction, PackIndex4, 0, 0},
    {"WhiteIsZero2", 0, 2, 1, 0, 1, II, 0, O::kFail, nullptr, 0, 0},
    {"WhiteIsZero16", 0, 16, 1, 0, 1, II, 0, O::kFail, nullptr, 0, 0},
    {"Rgb8", 2, 8, 3, 0, 1, II, 0, O::kInactive, nullptr, 0, 0},
    {"Rgb16", 2, 16, 3, 0, 1, II, 0, O::kInactive, nullptr, 0, 0},
    {"Rgba8Wider", 2, 8, 4, 3, 1, MM, 1, O::kFunction, CopyRow, 0, 0},
    {"Palette4", 3, 4, 1, 0, 1, MM, 0, O::kFunction, PackIndex4, 0, 0},
    {"Palette8", 3, 8, 1, 0, 1, II, 0, O::kInactive, nullptr, 0, 0},
    {"Palette1", 3, 1, 1, 0, 1, II, 0, O::kFail, nullptr, 0, 0},
    {"Cmyk8", 5, 8, 4, 0, 1, II, 0, O::kFail, nullptr, 0, 0},
    {"Ycc8", 6, 8, 3, 0, 1, II, 0, O::kFail, nullptr, 0, 0},
    {"Mask1", 4, 1, 1, 0, 1, II, 0, O::kFail, nullptr, 0, 0},
};

// Shared by the table check and the host-row test, so both select on the same page for a given
// case. A zero yccKey or sampleFormat adds no entry at all, which differs from an entry holding 0.
void Prepare(TestPage& page, const SelectionCase& c) {
  page.Layout(c.photometric, c.bps, c.spp, c.alpha, c.planar, c.bitsPerPixel);
  // The key is split into its two digits: 0x41 gives 4 across and 1 down.
  if (c.yccKey) page.TwoShorts(530, c.yccKey >> 4, c.yccKey & 0xF);
  if (c.sampleFormat) page.Tag(339, c.sampleFormat);
}

void CheckSelection(const SelectionCase& c, bool reading) {
  SCOPED_TRACE(c.name);
  TestPage page(c.big, reading);
  Prepare(page, c);
  RowConverter* conv = &page.dir->rowConverter;
  const ResultCode r = Select(conv, page.dir, c.widthDiffers);
  // The width flag is stored for inactive and failing selections too, so it is checked before the
  // outcomes part.
  EXPECT_EQ(conv->widthDiffers, c.widthDiffers);
  switch (c.outcome) {
    case Outcome::kInactive:
      EXPECT_EQ(r, rc::kOk);
      EXPECT_EQ(conv->owner, nullptr);
      break;
    case Outcome::kFunction:
      EXPECT_EQ(r, rc::kOk);
      EXPECT_EQ(conv->owner, page.dir);
      EXPECT_EQ(conv->rowFunction, c.function);
      break;
    case Outcome::kFail:
      EXPECT_EQ(r, rc::kUnsupportedLayout);
      // A failed converter must not pass for an inactive one, and its row
      // function refuses to run.
      EXPECT_EQ(conv->owner, page.dir);
      // Null pointers and a count of 0 are enough here, because the refusing function has to
      // return its code before it touches a row.
      EXPECT_EQ(conv->rowFunction(nullptr, nullptr, 0, conv), rc::kNotSetUp);
      break;
  }
  // Offset and flags are compared for failures as well: Palette16 is refused but still expects
  // offset 1. Both are therefore settled independently of whether a row function is found.
  EXPECT_EQ(conv->msbOffset, c.msbOffset);
  // The mask leaves other directory flags out of the comparison, so a case states only the two
  // bits that selection decides.
  EXPECT_EQ(page.dir->flags & (kInv | kSwap), c.flags);
  // No case in either table converts two rows at a time. The one CFA case lacks its pattern,
  // fails, and so stays at one row.
  EXPECT_EQ(RowsPerCall(conv), 1u);
}

TEST(Selection, ReadingTable) {
  for (const SelectionCase& c : kReadingCases) CheckSelection(c, true);
}

TEST(Selection, WritingTableSetsNoFlagsAndNoByteOffset) {
  for (const SelectionCase& c : kWritingCases) CheckSelection(c, false);
}

TEST(Selection, NullDirectory) {
  TestPage page;
  RowConverter* conv = &page.dir->rowConverter;
  // The converter is left with a null owner, which looks the same as inactive. A caller has to
  // look at the result code to notice that nothing was selected.
  EXPECT_EQ(Select(conv, nullptr, 0), rc::kInvalidArgument);
  EXPECT_EQ(conv->owner, nullptr);
}

// Bytes the host row of a pixel kind holds for count pixels.
uint64_t HostRowBytes(uint32_t kind, uint32_t count) {
  // Indexed by pixel kind, from 0 to 6: palette and grey take 1 byte, grey with alpha 2, colour 3
  // and colour with alpha 4. The bilevel slot holds 0 because its pixels are counted in bits: 13
  // of them need (13 + 7) / 8 = 2 bytes. A new kind needs a new entry, or the index runs past the
  // table.
  static const uint32_t kBytes[] = {0, 0, 1, 1, 2, 3, 4};
  return kind == pixelkind::kBilevel ? (count + 7) / 8 : uint64_t(count) * kBytes[kind];
}

// Every function the reading table selects writes exactly the host row of the
// page's pixel kind, and reads no more than the decoded row holds (the source
// is exactly that long, so the sanitizer build catches an over-read).
TEST(Selection, SelectedFunctionsWriteTheHostRowOfThePixelKind) {
  for (const SelectionCase& c : kReadingCases) {
    // Inactive and failing cases have no conversion to run, so they are passed over.
    if (c.outcome != Outcome::kFunction || c.function == YccRejectRow) continue;
    // The counts cover both whole and partial bytes: 8 bilevel pixels fill one byte exactly, while
    // 5 or 13 pixels of 4 bits end on half a byte. They also leave subsampled YCbCr rows with an
    // incomplete last unit.
    for (uint32_t count : {1u, 5u, 8u, 13u}) {
      SCOPED_TRACE(std::string(c.name) + " count " + std::to_string(count));
      TestPage page(c.big);
      Prepare(page, c);
      RowConverter* conv = &page.dir->rowConverter;
      ASSERT_EQ(Select(conv, page.dir, c.widthDiffers), rc::kOk);
      // Each plane is rounded up to whole bytes on its own. Five 12-bit pixels take 60 bits, so 8
      // bytes per plane and 24 for three planes; rounding the 180 bits together would give 23 and
      // make a correct function read too far.
      const uint64_t sourceBytes =
          c.planar == 2 ? uint64_t(c.spp) * ((uint64_t(c.bps) * count + 7) / 8) : DecodedRowBytes(page.dir, count);
      Bytes source(sourceBytes);
      // The fill changes from byte to byte and wraps at 256, starting 11, 48, 85, so neighbouring
      // samples differ.
      for (size_t i = 0; i < source.size(); ++i) source[i] = static_cast<uint8_t>(i * 37 + 11);
      const uint64_t expected = HostRowBytes(ClassifyPixelKind(page.dir), count);
      // Bytes that differ between a run over 0x00 and one over 0xFF were not written.
      Bytes low(expected + 16, 0x00), high(expected + 16, 0xFF);
      // Both runs use the same source and converter, so a byte that was written comes out equal in
      // both buffers. The 16 extra bytes at the end leave room to notice a write past the row.
      ASSERT_EQ(conv->rowFunction(low.data(), source.data(), count, conv), rc::kOk);
      ASSERT_EQ(conv->rowFunction(high.data(), source.data(), count, conv), rc::kOk);
      uint64_t written = 0;
      while (written < low.size() && low[written] == high[written]) ++written;
      // The count stops at the first byte that differs. A gap inside the row therefore shows up as
      // a number that is too small, and the loop after it looks for stray writes beyond the
      // expected end.
      EXPECT_EQ(written, expected);
      for (size_t i = expected; i < low.size(); ++i) ASSERT_NE(low[i], high[i]) << "byte " << i;
    }
  }
}

// A strip page read in full width needs no conversion; the right-most tiles
// of a tiled page, cut at the image edge, take the first pixels of a wider row.
TEST(Selection, CutTileTakesTheFirstPixelsOfTheWiderRow) {
  TestPage page;
  page.Layout(1, 8, 1);
  RowConverter* conv = &page.dir->rowConverter;
  ASSERT_EQ(Select(conv, page.dir, 0), rc::kOk);
  EXPECT_EQ(conv->owner, nullptr);
  // The same converter is selected again with only the width flag changed, and this alone moves it
  // from inactive to PickGray.
  ASSERT_EQ(Select(conv, page.dir, 1), rc::kOk);
  ASSERT_EQ(conv->rowFunction, PickGray);
  Bytes tileRow(16);
  for (int i = 0; i < 16; ++i) tileRow[i] = static_cast<uint8_t>(100 + i);
  Bytes host(5);
  // The count is that of the host row, 5, and not the 16 pixels of the tile row. The function
  // takes pixels from the left, so the values from 105 on are dropped.
  ASSERT_EQ(conv->rowFunction(host.data(), tileRow.data(), 5, conv), rc::kOk);
  EXPECT_EQ(host, (Bytes{100, 101, 102, 103, 104}));
}

// The byte order decides which byte of a 16-bit sample reaches the host.
TEST(Selection, SixteenBitGrayTakesTheMostSignificantByte) {
  // Read as little-endian these are 0x1234 and 0xABCD, and the high bytes sit at offset 1 of each
  // pair. Read as big-endian they are 0x3412 and 0xCDAB, with the high bytes at offset 0.
  const Bytes stored = {0x34, 0x12, 0xCD, 0xAB};
  for (bool big : {false, true}) {
    TestPage page(big);
    page.Layout(1, 16, 1);
    RowConverter* conv = &page.dir->rowConverter;
    ASSERT_EQ(Select(conv, page.dir, 0), rc::kOk);
    Bytes host(2);
    ASSERT_EQ(conv->rowFunction(host.data(), stored.data(), 2, conv), rc::kOk);
    EXPECT_EQ(host, big ? (Bytes{0x34, 0xCD}) : (Bytes{0x12, 0xAB})) << (big ? "MM" : "II");
  }
}

TEST(Selection, PlanarEightBitGrayAlphaInEitherByteOrder) {
  // Two pixels: the grey plane 10, 20 is followed by the alpha plane 200, 201. The host row pairs
  // them up again pixel by pixel. Samples of one byte have no byte order, so both runs expect the
  // same row.
  const Bytes planes = {10, 20, 200, 201};
  for (bool big : {false, true}) {
    TestPage page(big);
    page.Layout(1, 8, 2, 1, 2);
    RowConverter* conv = &page.dir->rowConverter;
    ASSERT_EQ(Select(conv, page.dir, 0), rc::kOk);
    Bytes host(4);
    ASSERT_EQ(conv->rowFunction(host.data(), planes.data(), 2, conv), rc::kOk);
    EXPECT_EQ(host, (Bytes{10, 200, 20, 201}));
  }
}

TEST(Selection, InkSet) {
  struct Case {
    const char* name;
    int inkSet;  // -1: no entry
    uint16_t planar;
    ResultCode result;
    uint32_t isCmyk;
  };
  // InkSet 1 and a missing entry both count as CMYK, the latter by the TIFF default; 0 and 2 are
  // refused. The layout is convertible in chunky and planar form alike, so the result depends on
  // the ink set alone.
  const Case cases[] = {
      {"NoEntry", -1, 1, rc::kOk, 1},
      {"Cmyk", 1, 1, rc::kOk, 1},
      {"NotCmyk", 2, 1, rc::kUnsupportedLayout, 0},
      {"Zero", 0, 1, rc::kUnsupportedLayout, 0},
      {"PlanarNoEntry", -1, 2, rc::kOk, 1},
      {"PlanarNotCmyk", 2, 2, rc::kUnsupportedLayout, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestPage page;
    page.Layout(5, 8, 4, 0, c.planar);
    if (c.inkSet >= 0) page.Tag(tag::kInkSet, uint32_t(c.inkSet));
    RowConverter* conv = &page.dir->rowConverter;
    // The field starts with the opposite of the expected value, so a selection that forgot to
    // write it would fail the check below.
    conv->inkSetIsCmyk = 1 - c.isCmyk;  // the check sets it either way
    EXPECT_EQ(Select(conv, page.dir, 0), c.result);
    EXPECT_EQ(conv->inkSetIsCmyk, c.isCmyk);
  }
}

TEST(Selection, RepeatedSelectionKeepsOneTableBlock) {
  TestPage page;
  page.Layout(6, 8, 3);
  page.TwoShorts(530, 2, 1);
  RowConverter* conv = &page.dir->rowConverter;
  // The page may hold blocks of its own, so later counts are compared with this starting value and
  // not with zero.
  const uint64_t before = LiveBlocks();
  ASSERT_EQ(Select(conv, page.dir, 0), rc::kOk);
  ASSERT_NE(conv->yccTables, nullptr);
  EXPECT_EQ(LiveBlocks(), before + 1);
  // One selection per strip, alternating full and differing width. If a selection built new tables
  // without freeing the previous ones, the count would grow by one each time round.
  for (int strip = 0; strip < 50; ++strip) ASSERT_EQ(Select(conv, page.dir, strip & 1), rc::kOk);
  EXPECT_EQ(LiveBlocks(), before + 1);
  // A failing YCbCr selection still builds its tables; the next one frees them.
  page.dir->bitsPerSample = 16;
  // With 16-bit samples the layout is refused, but the count stays one above the start: the old
  // block went and a new one came. A caller that gives up after this failure still has tables to
  // release.
  EXPECT_EQ(Select(conv, page.dir, 0), rc::kUnsupportedLayout);
  EXPECT_EQ(LiveBlocks(), before + 1);
  // Another layout on the same converter frees the tables.
  page.Layout(1, 8, 1);
  // The 8-bit grey layout is inactive and needs no tables, so freeing them can't be left to the
  // YCbCr branch of the selection.
  ASSERT_EQ(Select(conv, page.dir, 0), rc::kOk);
  EXPECT_EQ(conv->yccTables, nullptr);
  EXPECT_EQ(LiveBlocks(), before);
  // Release frees what the last selection built.
  page.Layout(6, 8, 3);
  ASSERT_EQ(Select(conv, page.dir, 0), rc::kOk);
  // The release must also clear the pointer, so that a later selection or release doesn't free the
  // same block again.
  ReleaseRowConverter(conv);
  EXPECT_EQ(conv->yccTables, nullptr);
  EXPECT_EQ(LiveBlocks(), before);
}

TEST(Selection, OutOfMemoryForTables) {
  TestPage page;
  page.Layout(6, 8, 3);
  RowConverter* conv = &page.dir->rowConverter;
  const uint64_t before = LiveBlocks();
  // The simulated failure is in force only around Select and is switched off before the checks, so
  // that it can't disturb other allocations.
  MKFailAfter(1);
  const ResultCode r = Select(conv, page.dir, 0);
  MKFailAfter(0);
  EXPECT_EQ(r, rc::kOutOfMemory);
  // The failed allocation must leave no table pointer behind, and the row function has to refuse
  // to run instead of reading tables that don't exist.
  EXPECT_EQ(conv->yccTables, nullptr);
  EXPECT_EQ(conv->rowFunction(nullptr, nullptr, 0, conv), rc::kNotSetUp);
  EXPECT_EQ(LiveBlocks(), before);
}

TEST(Selection, DecodedRowBytes) {
  struct Case {
    const char* name;
    uint16_t photometric, bps, spp;
    uint16_t yccKey;
    uint32_t width;
    uint64_t bytes;
  };
  // Packed rows round up to whole bytes: 7 pixels of 4 bits are 28 bits, so 4 bytes. Subsampled
  // rows round up to whole units of h x v lumas plus Cb and Cr. A 2 by 1 unit has 4 bytes, so 5
  // pixels take 3 units and 12 bytes; a 4 by 4 unit has 18 bytes, so 5 pixels take 2 units and 36
  // bytes.
  const Case cases[] = {
      {"Bilevel9", 1, 1, 1, 0, 9, 2},
      {"Rgb16", 2, 16, 3, 0, 5, 30},
      {"Palette4Odd", 3, 4, 1, 0, 7, 4},
      {"Ycc11", 6, 8, 3, 0x11, 5, 15},
      {"Ycc21Whole", 6, 8, 3, 0x21, 4, 8},
      {"Ycc21Partial", 6, 8, 3, 0x21, 5, 12},
      {"Ycc21One", 6, 8, 3, 0x21, 1, 4},
      {"Ycc41Whole", 6, 8, 3, 0x41, 8, 12},
      {"Ycc41Partial", 6, 8, 3, 0x41, 5, 12},
      {"Ycc41Short", 6, 8, 3, 0x41, 3, 6},
      // Vertically subsampled: a row of units of 2 x 2 lumas, Cb and Cr.
      {"Ycc22", 6, 8, 3, 0x22, 5, 18},
      {"Ycc44", 6, 8, 3, 0x44, 5, 36},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestPage page;
    page.Layout(c.photometric, c.bps, c.spp);
    if (c.yccKey) page.TwoShorts(530, c.yccKey >> 4, c.yccKey & 0xF);
    // Selection runs before the size is asked for, the same order as in the host-row test, where
    // the size sets the length of the source.
    ASSERT_EQ(Select(&page.dir->rowConverter, page.dir, 0), rc::kOk);
    EXPECT_EQ(DecodedRowBytes(page.dir, c.width), c.bytes);
  }
}

TEST(Selection, ClassifyPixelKind) {
  struct Case {
    const char* name;
    uint16_t photometric, bps, spp, alpha;
    uint32_t kind;
  };
  // The kind describes the host pixel, not the stored one: 16-bit grey is kind 3 like 8-bit grey,
  // and CMYK is kind 5 because it is converted to three colours. Extra samples count only if alpha
  // names one, so GrayAssociatedAlpha stays at 3.
  const Case cases[] = {
      {"Bilevel", 0, 1, 1, 0, 1},
      {"Gray16", 1, 16, 1, 0, 3},
      {"GrayAlpha", 1, 8, 2, 1, 4},
      {"GrayAssociatedAlpha", 1, 8, 2, 0, 3},
      {"PaletteBilevel", 3, 1, 1, 0, 1},
      {"Palette4", 3, 4, 1, 0, 2},
      {"Rgb", 2, 8, 3, 0, 5},
      {"RgbOneSample", 2, 8, 1, 0, 3},
      {"Rgba", 2, 8, 4, 3, 6},
      {"CmykNoAlpha", 5, 8, 4, 0, 5},
      {"YccAlpha", 6, 8, 4, 3, 6},
      {"LogL16", 32844, 16, 1, 0, 3},
      {"LogLOther", 32844, 8, 3, 0, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestPage page;
    page.Layout(c.photometric, c.bps, c.spp, c.alpha);
    // No selection is made here. Classification also answers for layouts that the reading table
    // refuses, such as RGB with a single sample, which comes out as grey.
    EXPECT_EQ(ClassifyPixelKind(page.dir), c.kind);
  }
}

}  // namespace
