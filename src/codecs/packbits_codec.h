// Row codec for TIFF compression 32773 (PackBits run-length packets).
#pragma once

#include "reading/codec.h"

class PackBitsCodec : public Codec {
 public:
  explicit PackBitsCodec(TiffDirectory* dir);

  ResultCode BeginDecodeChunk() override;
  ResultCode DecodeRow(uint8_t* row, const uint8_t* input, uint32_t inputLength, uint32_t* consumed) override;
  ResultCode BeginEncodeChunk() override;
  ResultCode EncodeRow(uint8_t* output, const uint8_t* row, uint32_t outputSize, uint32_t* produced) override;

  // Decoding: 0 header next, 1 value of a repeat packet next, 2 literal bytes
  // follow, 3 bytes of a literal packet that ran past its row are skipped.
  // Encoding: 0 new packet, 1 value of a repeat packet still to write, 2
  // literal bytes being copied.
  uint32_t state;
  uint32_t count;
  uint8_t runByte;
};
