// Row functions for bilevel, grey, palette, RGB and CMYK samples of 1 to 32
// bits, and the 4-bit packing used when writing. Samples wider than 8 bits are
// reduced to their most significant byte (RowConverter::msbOffset says where
// it lies inside a sample). Unassociated alpha, when the directory has an
// alpha index, follows the colour bytes of each pixel. The functions trust the
// layout: the selection only installs them where the row holds what they read.
#pragma once

#include <cstdint>

#include "pixels/row_converter.h"

// (count x bitsPerPixel + 7) / 8 bytes unchanged; reading and writing.
ResultCode CopyRow(uint8_t* destination, const uint8_t* source, uint32_t count, RowConverter* converter);
// 4-bit palette indices, high nibble first, to one index per byte.
ResultCode UnpackIndex4(uint8_t* destination, const uint8_t* source, uint32_t count, RowConverter* converter);
// 4-bit grey, high nibble first, to 8-bit grey as 16 x g (15 becomes 240).
ResultCode ExpandGray4(uint8_t* destination, const uint8_t* source, uint32_t count, RowConverter* converter);
// Chunky grey (then alpha) of 8, 16 or 32 bits to 8-bit grey (, alpha).
ResultCode PickGray(uint8_t* destination, const uint8_t* source, uint32_t count, RowConverter* converter);
// Chunky RGB (then alpha) to red, green, blue (, alpha) bytes, the file's order.
ResultCode PickRgb(uint8_t* destination, const uint8_t* source, uint32_t count, RowConverter* converter);
// Planar rows: plane k of count samples of b bytes at k x count x b.
ResultCode PickGrayPlanar(uint8_t* destination, const uint8_t* source, uint32_t count, RowConverter* converter);
ResultCode PickRgbPlanar(uint8_t* destination, const uint8_t* source, uint32_t count, RowConverter* converter);
// CMYK to blue, green, red (, alpha): each colour is max(0, full - ink - black).
ResultCode CmykToBgr8(uint8_t* destination, const uint8_t* source, uint32_t count, RowConverter* converter);
ResultCode CmykToBgr16(uint8_t* destination, const uint8_t* source, uint32_t count, RowConverter* converter);
ResultCode CmykToBgr16Swapped(uint8_t* destination, const uint8_t* source, uint32_t count, RowConverter* converter);
ResultCode CmykPlanarToBgr8(uint8_t* destination, const uint8_t* source, uint32_t count, RowConverter* converter);
// Writing: one 4-bit value per byte (low nibble) to two per byte.
ResultCode PackIndex4(uint8_t* destination, const uint8_t* source, uint32_t count, RowConverter* converter);
