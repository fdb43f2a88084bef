// Row codec for the bilevel fax compressions 2 (Modified Huffman, rows on a
// byte), 3 (T.4), 4 (T.6) and 32771 (Modified Huffman, rows on a 16-bit word)
// around the codec library's fax engine. Rows stay in pixels: rowLength and
// rowFill count pixels, not bytes.
#pragma once

#include "platform/codec_library.h"
#include "reading/codec.h"

class CcittCodec : public Codec {
 public:
  explicit CcittCodec(TiffDirectory* dir);

  ResultCode InitDecode() override;
  ResultCode BeginDecodeChunk() override;
  ResultCode DecodeRow(uint8_t* row, const uint8_t* input, uint32_t inputLength, uint32_t* consumed) override;
  ResultCode InitEncode() override;
  ResultCode BeginEncodeChunk() override;
  ResultCode EncodeRow(uint8_t* output, const uint8_t* row, uint32_t outputSize, uint32_t* produced) override;
  // The bytes of the last output buffer: the page's codes end there.
  ResultCode FlushEncode() override;
  bool DecodeChunkWhole(uint8_t* destination, uint64_t bytes, const uint8_t* input, uint32_t length) override;

  // The engine's mode flags from the directory's compression, T4Options and
  // T6Options (bits 3 and 15 to 31 of the flags are kept).
  void ConfigureFlags();

  // Bit 0: hand the caller's input to the engine on the next call; bit 1: hand
  // the caller's output (row or buffer).
  uint32_t state;
  DSCCITTCodec engine;
};
