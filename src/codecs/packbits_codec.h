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

  // Decoding states; count is what the packet still yields.
  static constexpr uint32_t kHeader = 0;
  static constexpr uint32_t kRepeatValue = 1;  // the value byte of a repeat comes next
  static constexpr uint32_t kLiteral = 2;      // literal bytes follow
  static constexpr uint32_t kRepeat = 4;       // runByte still repeats count times
  // Encoding: 0 new packet, 1 value of a repeat packet still to write, 2
  // literal bytes being copied.
  uint32_t state;
  uint32_t count;
  uint8_t runByte;

 private:
  // Codes whole packets from rowFill on while the next one fits in the
  // output; returns the bytes written and leaves rowFill at the first byte
  // not coded.
  uint32_t EncodePackets(uint8_t* output, const uint8_t* row, uint32_t outputSize);
};
