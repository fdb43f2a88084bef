// Row codec for TIFF compression 5 (LZW) around the codec library's engine.
#pragma once

#include "platform/codec_library.h"
#include "reading/codec.h"

class LzwCodec : public Codec {
 public:
  explicit LzwCodec(TiffDirectory* dir);

  ResultCode BeginDecodeChunk() override;
  ResultCode DecodeRow(uint8_t* row, const uint8_t* input, uint32_t inputLength, uint32_t* consumed) override;
  ResultCode BeginEncodeChunk() override;
  ResultCode EncodeRow(uint8_t* output, const uint8_t* row, uint32_t outputSize, uint32_t* produced) override;
  ResultCode FinishEncode() override;
  // Ends the code stream into the current output buffer and returns the
  // bytes of that buffer still to be written.
  ResultCode FlushEncode() override;

  // Bit 0: hand the caller's input to the engine on the next call; bit 1: hand
  // the caller's output (row or buffer).
  uint32_t state;
  LZWControl engine;
};
