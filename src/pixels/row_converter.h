// Per-directory row converter: turns one row of file samples into one row of
// host pixels (reading) or back (writing). Inactive (owner null) when the two
// layouts are the same, so rows go straight between codec and host image.
#pragma once

#include <cstdint>

#include "platform/host_abi.h"

struct TiffDirectory;
struct RowConverter;
struct RawProcessor;

using RowFunction = ResultCode (*)(uint8_t* destination, const uint8_t* source, uint32_t count,
                                   RowConverter* converter);

struct RowConverter {
  TiffDirectory* owner;
  RowFunction rowFunction;
  uint32_t widthDiffers;
  uint32_t inkSetIsCmyk;
  RawProcessor* rawProcessor;
  double lumaRed, lumaGreen, lumaBlue;
  uint8_t* yccTables;
  uint16_t subsampleVert, subsampleHoriz;
  uint32_t msbOffset;
  uint32_t labOffsetEncoding;
  double gamma;
};

// Default row function of a converter that was never selected.
ResultCode RowFunctionNotSetUp(uint8_t*, const uint8_t*, uint32_t, RowConverter*);

void ConstructRowConverter(RowConverter* converter);
// Frees what a selection allocated; the directory calls it when destroyed.
void ReleaseRowConverter(RowConverter* converter);

// The host pixel kind (1..6) that loading the page produces.
uint32_t ClassifyPixelKind(const TiffDirectory* directory);
