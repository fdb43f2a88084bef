// Row functions for samples that are not reduced by picking one byte: depths
// of 2, 6, 10, 12, 14 and 24 bits, signed integers (SampleFormat 2) and IEEE
// floats (SampleFormat 3) of 16, 24, 32 and 64 bits, chunky or in separate
// planes. Every sample becomes one byte:
//   unsigned, n < 8 bits:  v x 255 / (2^n - 1)  (2-bit 3 is 255)
//   unsigned, n >= 8 bits: its most significant 8 bits
//   signed:   v + 2^(n-1) (-2^(n-1) is black, 2^(n-1) - 1 white), then as unsigned
//   float:    0..1 to 0..255, rounded; below 0 (and NaN) 0, above 1 255
// Samples of whole bytes are stored in the file's byte order; other depths
// are packed most significant bit first, each row starting on a byte.
// Palette indices of 2 and 6 bits are unpacked as they are.
#pragma once

#include <cstdint>

#include "pixels/row_converter.h"

// SampleFormat values.
namespace sampleformat {
constexpr uint32_t kUnsigned = 1;
constexpr uint32_t kSigned = 2;
constexpr uint32_t kFloat = 3;
}  // namespace sampleformat

// Whether the scaled functions take samples of this depth and format.
bool ScaledSampleLayout(uint32_t bitsPerSample, uint32_t sampleFormat);

// The byte of one sample value as the rules above give it (raw: the stored
// bits, in the low bits of the value).
uint8_t ScaleSample(uint64_t raw, uint32_t bitsPerSample, uint32_t sampleFormat);

// Chunky rows: grey (, alpha) and red, green, blue (, alpha) bytes.
ResultCode ScaleGray(uint8_t* destination, const uint8_t* source, uint32_t count, RowConverter* converter);
ResultCode ScaleRgb(uint8_t* destination, const uint8_t* source, uint32_t count, RowConverter* converter);
// Separate planes: plane k of a row starts at k x ((count x bitsPerSample + 7) / 8).
ResultCode ScaleGrayPlanar(uint8_t* destination, const uint8_t* source, uint32_t count, RowConverter* converter);
ResultCode ScaleRgbPlanar(uint8_t* destination, const uint8_t* source, uint32_t count, RowConverter* converter);
// Palette indices of fewer than 8 bits (one sample per pixel), one per byte.
ResultCode UnpackIndexBits(uint8_t* destination, const uint8_t* source, uint32_t count, RowConverter* converter);
