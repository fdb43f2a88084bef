// Decoder for TIFF compression 32809, the ThunderScan 4-bit coding: runs of
// the previous pixel, two or three small differences to it, or raw values.
// Rows hold two pixels to a byte, the first in the high nibble.
#pragma once

#include "reading/codec.h"

class ThunderScanCodec : public Codec {
 public:
  explicit ThunderScanCodec(TiffDirectory* dir) : Codec(dir), lastPixel(0) {}

  ResultCode InitDecode() override;
  ResultCode BeginDecodeChunk() override;
  ResultCode DecodeRow(uint8_t* row, const uint8_t* input, uint32_t inputLength, uint32_t* consumed) override;

  uint8_t lastPixel;  // 0 at the start of every row
};
