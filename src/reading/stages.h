// Per-directory processing stages that have the shape {owner, function}:
// owner is null while the stage is inactive, and callers call the function
// only when it is not null.
#pragma once

#include <cstdint>

#include "platform/host_abi.h"

struct TiffDirectory;
struct PredictorStage;

// Bit-order reversal of compressed bytes (FillOrder 2).
using FillOrderFunction = void (*)(uint8_t* destination, const uint8_t* source, uint64_t length);
struct FillOrderStage {
  TiffDirectory* owner;
  FillOrderFunction function;
};

// Horizontal differencing (Predictor 2), undone after decoding or applied
// before encoding, in place.
using PredictorFunction = ResultCode (*)(uint8_t* destination, const uint8_t* source, uint32_t pixelCount,
                                         PredictorStage* stage);
struct PredictorStage {
  TiffDirectory* owner;
  PredictorFunction rowFunction;
};

ResultCode PredictorNotSetUp(uint8_t*, const uint8_t*, uint32_t, PredictorStage*);

inline void ConstructFillOrderStage(FillOrderStage* s) {
  s->owner = nullptr;
  s->function = nullptr;
}
inline void ConstructPredictorStage(PredictorStage* s) {
  s->owner = nullptr;
  s->rowFunction = PredictorNotSetUp;
}
