// Row codec for the LogLuv encoding: TIFF compression 34676 (SGILOG, byte
// planes in a run-length code) and 34677 (SGILOG24, packed 24-bit pixels), for
// LogL (photometric 32844) and LogLuv (32845) pages. Decoding only. Opening it
// rewrites the directory's sample description to the rows it produces:
//   LogL:                16-bit little-endian signed log luminance
//   LogLuv, SGILOG:      32-bit little-endian values (luminance high, u, v)
//   LogLuv, SGILOG24:    the stored three bytes per pixel
#pragma once

#include "reading/codec.h"

class LogLuvCodec : public Codec {
 public:
  explicit LogLuvCodec(TiffDirectory* dir);

  ResultCode InitDecode() override;
  ResultCode BeginDecodeChunk() override;
  ResultCode DecodeRow(uint8_t* row, const uint8_t* input, uint32_t inputLength, uint32_t* consumed) override;

  static constexpr uint32_t kRunLengthLogL = 0;
  static constexpr uint32_t kPacked24 = 1;
  static constexpr uint32_t kRunLengthLogLuv = 2;
  // Run-length states: the next byte is a control byte, the value of a run,
  // or one of a literal sequence.
  static constexpr uint32_t kControl = 0;
  static constexpr uint32_t kRunValue = 1;
  static constexpr uint32_t kLiteral = 2;

  uint32_t planeCount;  // bytes per decoded pixel
  uint32_t logLuvMode;
  uint32_t currentPlane;
  uint32_t runState;
  uint32_t remaining;  // pixels left in the current run or literal sequence
};
