// Row codec for TIFF compressions 8 and 32946 (zlib streams) around the codec
// library's DZip engine.
#pragma once

#include "platform/codec_library.h"
#include "reading/codec.h"

class DeflateCodec : public Codec {
 public:
  explicit DeflateCodec(TiffDirectory* dir);

  ResultCode InitDecode() override;
  ResultCode BeginDecodeChunk() override;
  ResultCode DecodeRow(uint8_t* row, const uint8_t* input, uint32_t inputLength, uint32_t* consumed) override;
  ResultCode FinishDecode() override;
  void Abort() override;
  ResultCode InitEncode() override;
  ResultCode BeginEncodeChunk() override;
  ResultCode EncodeRow(uint8_t* output, const uint8_t* row, uint32_t outputSize, uint32_t* produced) override;
  ResultCode FinishEncode() override;
  // Ends the zlib stream into the last output buffer; returns its byte count.
  ResultCode FlushEncode() override;
  // A complete strip in one block goes straight into the host's rows.
  bool DecodeChunkWhole(uint8_t* destination, uint64_t bytes, const uint8_t* input, uint32_t length) override;
  // A strip whose rows are all at hand is compressed in one call.
  uint64_t WholeChunkRoom(uint64_t bytes) override;
  bool EncodeChunkWhole(const uint8_t* rows, uint64_t bytes, uint8_t* output, uint64_t room,
                        uint64_t* produced) override;

  // Bit 0: hand the caller's input to the engine on the next call; bit 1: hand
  // the row.
  uint32_t state;
  DZip engine;
  uint8_t* lastOutput;
  uint32_t lastOutputSize;
};
