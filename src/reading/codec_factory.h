// Codec objects by TIFF compression number. Compressions 6 and 7 (JPEG) are
// whole-page codecs: CreateCodec answers kIncorrectCodingScheme for them, which
// tells the caller to use the page-codec factory instead.
#pragma once

#include <cstdint>

#include "platform/host_abi.h"

struct TiffDirectory;
class Codec;
class PageCodec;

ResultCode CreateCodec(uint16_t compression, TiffDirectory* directory, Codec** out);
ResultCode CreateDecoder(uint16_t compression, TiffDirectory* directory, Codec** out);
ResultCode CreateEncoder(uint16_t compression, TiffDirectory* directory, Codec** out);
ResultCode CreatePageCodec(uint16_t compression, TiffDirectory* directory, PageCodec** out);
ResultCode CreatePageDecoder(uint16_t compression, TiffDirectory* directory, PageCodec** out);
ResultCode CreatePageEncoder(uint16_t compression, TiffDirectory* directory, PageCodec** out);
