// YCbCr to blue, green, red through 16.16 fixed-point tables built once per
// selection. Y, Cb and Cr are taken as full-range bytes, chroma centred on 128
// (ReferenceBlackWhite is not applied).
#pragma once

#include <cstdint>

#include "pixels/row_converter.h"

// Layout of the converter's table block.
namespace ycc {
constexpr uint32_t kBlockBytes = 4864;
constexpr uint32_t kClampOffset = 256;  // clamp(v) = block[256 + v], v in -256..511
constexpr uint32_t kRedFromCr = 768;
constexpr uint32_t kBlueFromCb = 1792;
constexpr uint32_t kGreenFromCr = 2816;
constexpr uint32_t kGreenFromCb = 3840;
}  // namespace ycc

// The YCbCr part of the reading selection (chunky data): subsampling and
// coefficients from the directory, the tables, the row function, and the
// directory's bitsPerPixel rewritten to the size of a pixel inside a data unit.
ResultCode SetUpYcc(RowConverter* converter, TiffDirectory* directory);

// One Y, Cb, Cr (then extra samples) per pixel.
ResultCode YccToBgr(uint8_t* destination, const uint8_t* source, uint32_t count, RowConverter* converter);
// Data units of h lumas, Cb, Cr (h = 2 or 4, no vertical subsampling). A last
// partial unit still holds h lumas and its chroma at bytes h and h + 1.
ResultCode YccSubsampledToBgr(uint8_t* destination, const uint8_t* source, uint32_t count, RowConverter* converter);
// Data units of h x v lumas (row by row), Cb, Cr, with v = 2 or 4: one
// decoded row is a row of units, and fills converter->destinationRows host
// rows (at most v) converter->destinationStride bytes apart.
ResultCode YccVerticalToBgr(uint8_t* destination, const uint8_t* source, uint32_t count, RowConverter* converter);
// Refuses every row with 0x82660013 (no longer selected; kept for callers
// that must fail a row).
ResultCode YccRejectRow(uint8_t* destination, const uint8_t* source, uint32_t count, RowConverter* converter);
