// Row codec for TIFF compression 50001: every strip or tile is a whole WebP
// image of 8-bit RGB or RGBA, decoded through the codec library's DWebP
// engine. Reading only.
#pragma once

#include "platform/codec_library.h"
#include "reading/codec.h"

class WebPCodec : public Codec {
 public:
  explicit WebPCodec(TiffDirectory* dir);
  ~WebPCodec() override;

  ResultCode InitDecode() override;
  ResultCode BeginDecodeChunk() override;
  ResultCode DecodeRow(uint8_t* row, const uint8_t* input, uint32_t inputLength, uint32_t* consumed) override;
  ResultCode FinishDecode() override;
  void Abort() override;
  ResultCode InitEncode() override;
  // A chunk whose image has exactly the chunk's rows decodes straight into
  // the host's rows.
  bool DecodeChunkWhole(uint8_t* destination, uint64_t bytes, const uint8_t* input, uint32_t length) override;

  enum class Phase : uint8_t { kHeader, kDecoding, kComplete, kFailed };

  DWebP engine;
  Phase phase;
  uint32_t channels;    // 3 or 4: the page's samples per pixel
  uint32_t nextRow;     // the next row of the image to hand out
  uint32_t imageRows;   // rows of the chunk's image
  // The first bytes of a chunk, kept until they hold the image's size.
  uint8_t* header;
  uint32_t headerLength;
  // The chunk's decoded image, imageRows x rowLength bytes.
  uint8_t* image;
  uint64_t imageCapacity;

 private:
  ResultCode Feed(const uint8_t* input, uint32_t length);
  ResultCode StartImage();
};
