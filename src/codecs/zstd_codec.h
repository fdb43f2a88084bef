// Row codec for TIFF compression 50000 (one Zstandard frame per strip or
// tile), reading only, around the codec library's DZstd engine.
#pragma once

#include "codecs/stream_codec.h"
#include "platform/codec_library.h"

class ZstdCodec : public StreamRowCodec<DZstd> {
 public:
  explicit ZstdCodec(TiffDirectory* dir) : StreamRowCodec<DZstd>(dir) {}
  ResultCode InitDecode() override;

 protected:
  void FirstInput(uint32_t length) override;
};
