/*
 * Maps a TIFF compression number to a codec object and prepares it for use. Row codecs and
 * whole-page codecs have separate factories, each with a plain create step and decoder and encoder
 * variants that also run the codec's initialization. On success the caller owns the object and
 * releases it with Destroy.
 */
#include "reading/codec_factory.h"

#include "codecs/ccitt_codec.h"
#include "codecs/deflate_codec.h"
#include "codecs/logluv_codec.h"
#include "codecs/lossless_jpeg_codec.h"
#include "codecs/jpeg_codec.h"
#include "codecs/lzma_codec.h"
#include "codecs/lzw_codec.h"
#include "codecs/packbits_codec.h"
#include "codecs/thunderscan_codec.h"
#include "codecs/webp_codec.h"
#include "codecs/zstd_codec.h"
#include "container/tiff_directory.h"
#include "container/tiff_document.h"
#include "reading/codec.h"
#include "reading/page_codec.h"

namespace {
// Allocates one codec of the given type. When memory runs out, *out is null and the result says
// so, so callers need not test the pointer separately.
template <typename T>
ResultCode Make(TiffDirectory* directory, Codec** out) {
  *out = NewCodecObject<T>(directory);
  return *out ? rc::kOk : rc::kOutOfMemory;
}
}  // namespace

ResultCode CreateCodec(uint16_t compression, TiffDirectory* directory, Codec** out) {
  if (!out) return rc::kInvalidArgument;
  *out = nullptr;
  // Numbers that share a codec class still differ in the data they describe, so the directory is
  // passed along to each codec.
  switch (compression) {
    case 1:
      return Make<Codec>(directory, out);
    case 2:
    case 3:
    case 4:
    case 32771:
      return Make<CcittCodec>(directory, out);
    case 5:
      return Make<LzwCodec>(directory, out);
    // The photometric is read at this moment, so the directory must already hold it. Without a
    // directory, 7 is answered like an ordinary JPEG page.
    case 7:
      // DNG raw data (CFA, LinearRaw) is lossless JPEG, decoded row by row.
      if (directory && (directory->photometric == 32803 || directory->photometric == 34892))
        return Make<LosslessJpegCodec>(directory, out);
      // Other JPEG pages are coded whole by the page codec (CreatePageCodec).
      return rc::kIncorrectCodingScheme;
    case 6:
      return rc::kIncorrectCodingScheme;
    case 8:
    case 32946:
      return Make<DeflateCodec>(directory, out);
    case 32773:
      return Make<PackBitsCodec>(directory, out);
    case 32809:
      return Make<ThunderScanCodec>(directory, out);
    case 34676:
    case 34677:
      return Make<LogLuvCodec>(directory, out);
    case 34925:
      return Make<LzmaCodec>(directory, out);
    case 50000:
      return Make<ZstdCodec>(directory, out);
    case 50001:
      return Make<WebPCodec>(directory, out);
    default:
      return rc::kUnsupportedCompression;
  }
}

namespace {
ResultCode CreateAndInit(uint16_t compression, TiffDirectory* directory, Codec** out, bool decode) {
  ResultCode r = CreateCodec(compression, directory, out);
  // Nothing needs releasing here: when creation fails, no object exists.
  if (r != rc::kOk) return r;
  r = decode ? (*out)->InitDecode() : (*out)->InitEncode();
  // Only a failure destroys the codec. A warning from initialization leaves it in *out and is
  // returned, so callers should test with IsFailure instead of comparing with kOk, or they would
  // lose a live object.
  if (rc::IsFailure(r)) {
    (*out)->Destroy();
    *out = nullptr;
  }
  return r;
}

// Works like CreateAndInit, then gives the codec the document's stream, or null without a
// directory or document. The stream is set after initialization, so InitDecode and InitEncode
// cannot rely on this field.
ResultCode CreateAndInitPage(uint16_t compression, TiffDirectory* directory, PageCodec** out, bool decode) {
  ResultCode r = CreatePageCodec(compression, directory, out);
  if (r != rc::kOk) return r;
  r = decode ? (*out)->InitDecode() : (*out)->InitEncode();
  if (rc::IsFailure(r)) {
    (*out)->Destroy();
    *out = nullptr;
    return r;
  }
  (*out)->stream = directory && directory->document ? directory->document->stream : nullptr;
  return r;
}
}  // namespace

ResultCode CreateDecoder(uint16_t compression, TiffDirectory* directory, Codec** out) {
  return CreateAndInit(compression, directory, out, true);
}

ResultCode CreateEncoder(uint16_t compression, TiffDirectory* directory, Codec** out) {
  return CreateAndInit(compression, directory, out, false);
}

// Accepts exactly the two numbers that CreateCodec can answer with kIncorrectCodingScheme. It does
// not look at the photometric, so raw DNG data with compression 7 must go through CreateCodec
// first to reach the lossless codec.
ResultCode CreatePageCodec(uint16_t compression, TiffDirectory* directory, PageCodec** out) {
  if (!out) return rc::kInvalidArgument;
  *out = nullptr;
  switch (compression) {
    case 6:
    case 7:
      *out = NewCodecObject<JpegCodec>(directory);
      return *out ? rc::kOk : rc::kOutOfMemory;
    default:
      return rc::kUnsupportedCompression;
  }
}

ResultCode CreatePageDecoder(uint16_t compression, TiffDirectory* directory, PageCodec** out) {
  return CreateAndInitPage(compression, directory, out, true);
}

ResultCode CreatePageEncoder(uint16_t compression, TiffDirectory* directory, PageCodec** out) {
  return CreateAndInitPage(compression, directory, out, false);
}
