// Horizontal differencing (Predictor 2): undone on decoded rows, applied to
// rows before they are encoded. Every variant works in place on one row and
// is a PredictorFunction of the directory's predictor stage.
#pragma once

#include <cstdint>

#include "reading/stages.h"

struct TiffDirectory;

// Stores the directory in the stage and picks the variant for its layout:
// decoding when ifdOffset is not 0, encoding when it is 0. Layouts without a
// variant, and pages without Predictor 2, leave the stage inactive (owner
// null). 0x82660001 without a directory, else 0.
ResultCode SetUpPredictor(PredictorStage* stage, TiffDirectory* directory);

// Decoding. Contiguous rows of 1 to 6 samples per pixel: 8-bit, 16-bit
// little-endian, 16-bit big-endian (the row stays big-endian); separate planes
// of 8-bit samples, samplesPerPixel planes of pixelCount bytes one after another.
ResultCode AccumulateBytes(uint8_t* destination, const uint8_t* source, uint32_t pixelCount, PredictorStage* stage);
ResultCode AccumulateWords(uint8_t* destination, const uint8_t* source, uint32_t pixelCount, PredictorStage* stage);
ResultCode AccumulateWordsSwapped(uint8_t* destination, const uint8_t* source, uint32_t pixelCount,
                                  PredictorStage* stage);
ResultCode AccumulatePlanarBytes(uint8_t* destination, const uint8_t* source, uint32_t pixelCount,
                                 PredictorStage* stage);
// Encoding, 8-bit contiguous samples: each sample minus the one to its left.
ResultCode DifferenceBytes(uint8_t* destination, const uint8_t* source, uint32_t pixelCount, PredictorStage* stage);
