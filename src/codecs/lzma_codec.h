// Row codec for TIFF compression 34925 (one .xz stream of LZMA2 data per strip
// or tile), reading only, around the codec library's DLzma engine.
#pragma once

#include "codecs/stream_codec.h"
#include "platform/codec_library.h"

class LzmaCodec : public StreamRowCodec<DLzma> {
 public:
  explicit LzmaCodec(TiffDirectory* dir) : StreamRowCodec<DLzma>(dir) {}
  ResultCode InitDecode() override;
};
