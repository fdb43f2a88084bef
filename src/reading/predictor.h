// Horizontal differencing (Predictor 2): undone on decoded rows, applied to
// rows before they are encoded. Every variant works in place on one row and
// is a PredictorFunction of the directory's predictor stage.
#pragma once

#include <cstdint>

#include "reading/stages.h"

struct TiffDirectory;

// Stores the directory in the stage and picks the variant for its layout:
// decoding when ifdOffset is not 0, encoding when it is 0. Pages without
// Predictor 2 (or, decoding, 3 on float samples) leave the stage inactive
// (owner null), and so do layouts
// without a variant, except when decoding a page of a compression that is
// coded with a predictor (LZW, Deflate, PixarLog, LZMA, ZSTD): its rows
// cannot be undone, and the set-up fails with 0x82660013. 0x82660001 without
// a directory, else 0.
ResultCode SetUpPredictor(PredictorStage* stage, TiffDirectory* directory);

// Decoding. Contiguous rows of any sample count (unrolled up to 6): 8-bit, 16-bit
// little-endian, 16-bit big-endian (the row stays big-endian); separate planes
// of 8-bit samples, samplesPerPixel planes of pixelCount bytes one after another.
ResultCode AccumulateBytes(uint8_t* destination, const uint8_t* source, uint32_t pixelCount, PredictorStage* stage);
ResultCode AccumulateWords(uint8_t* destination, const uint8_t* source, uint32_t pixelCount, PredictorStage* stage);
ResultCode AccumulateWordsSwapped(uint8_t* destination, const uint8_t* source, uint32_t pixelCount,
                                  PredictorStage* stage);
ResultCode AccumulatePlanarBytes(uint8_t* destination, const uint8_t* source, uint32_t pixelCount,
                                 PredictorStage* stage);
// Contiguous rows of any sample count, samples of W = 4 or 8 bytes, in the
// file's byte order (kBig: "MM"), which the row keeps.
template <uint32_t W, bool kBig>
ResultCode AccumulateSamples(uint8_t* destination, const uint8_t* source, uint32_t pixelCount, PredictorStage* stage);
// Separate planes of samples of W = 2, 4 or 8 bytes: samplesPerPixel planes
// of pixelCount samples one after another, each accumulated on its own.
template <uint32_t W, bool kBig>
ResultCode AccumulatePlanarSamples(uint8_t* destination, const uint8_t* source, uint32_t pixelCount,
                                   PredictorStage* stage);
// Floating-point predictor (3) on float samples of 2, 3, 4 or 8 bytes,
// contiguous or in planes; the row comes out in the file's byte order.
// 0x826603e8 when its work row cannot be allocated.
ResultCode AccumulateFloats(uint8_t* destination, const uint8_t* source, uint32_t pixelCount, PredictorStage* stage);
// Encoding, 8-bit contiguous samples: each sample minus the one to its left.
ResultCode DifferenceBytes(uint8_t* destination, const uint8_t* source, uint32_t pixelCount, PredictorStage* stage);
