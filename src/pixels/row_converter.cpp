/*
 * Gives a row converter its starting state, frees what it owns, and derives the host pixel kind
 * from a directory's fields alone. Construction must come before the first Select, which already
 * reads the pointers set here. FinishRows must run before release, which destroys the raw
 * processor holding the CFA band.
 */
#include "pixels/row_converter.h"

#include "container/tiff_directory.h"
#include "pixels/raw_processor.h"
#include "platform/runtime.h"

ResultCode RowFunctionNotSetUp(uint8_t*, const uint8_t*, uint32_t, RowConverter*) { return rc::kNotSetUp; }

// Overwrites the pointers without freeing them, so it suits only a converter that owns nothing
// yet.
void ConstructRowConverter(RowConverter* c) {
  c->owner = nullptr;
  c->rowFunction = RowFunctionNotSetUp;
  c->widthDiffers = 0;
  c->inkSetIsCmyk = 1;
  c->rawProcessor = nullptr;
  c->lumaRed = c->lumaGreen = c->lumaBlue = 0.0;
  c->yccTables = nullptr;
  c->subsampleVert = c->subsampleHoriz = 0;
  c->msbOffset = 0;
  c->labOffsetEncoding = 0;
  c->gamma = 2.2;
  c->chunkX = c->chunkY = c->chunkHeight = 0;
  c->pixelAccess = nullptr;
  c->sampleFormat = 1;
  c->destinationRows = 1;
  c->destinationStride = 0;
  c->streamingStores = 0;
  c->sourcePlaneStride = 0;
}

void ReleaseRowConverter(RowConverter* c) {
  MKfree(c->yccTables);
  c->yccTables = nullptr;
  DestroyRawProcessor(c->rawProcessor);
  c->rawProcessor = nullptr;
  c->owner = nullptr;
}

uint32_t ClassifyPixelKind(const TiffDirectory* d) {
  // Index 0 means no alpha: sample 0 is always a colour sample.
  const bool alpha = d->alphaIndex != 0;
  switch (d->photometric) {
    case 0:
    case 1:
    case 4:
      if (d->bitsPerSample == 1) return pixelkind::kBilevel;
      return alpha ? pixelkind::kGrayAlpha : pixelkind::kGray8;
    case 3:
      return d->bitsPerSample == 1 ? pixelkind::kBilevel : pixelkind::kPalette8;
    case 32844:
      // The LogLuv codec delivers 16 bits per pixel whatever BitsPerSample says.
      if (d->bitsPerSample == 16) return pixelkind::kGray8;
      if (d->samplesPerPixel == 1 && (d->compression == 34676 || d->compression == 34677)) return pixelkind::kGray8;
      [[fallthrough]];
    case 2:
      // An 8-bit, three-sample 32844 page without alpha passes through here and ends as kBgr.
      if (d->samplesPerPixel == 1) return pixelkind::kGray8;
      [[fallthrough]];
    default:
      return alpha ? pixelkind::kBgra : pixelkind::kBgr;
  }
}

// Nothing here tests for a raw page, so FinishRaw also receives converters whose rawProcessor is
// null.
ResultCode FinishRows(RowConverter* c) { return FinishRaw(c); }
