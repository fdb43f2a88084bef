// Per-directory row converter: turns one row of file samples into one row of
// host pixels (reading) or back (writing). Inactive (owner null) when the two
// layouts are the same, so rows go straight between codec and host image.
#pragma once

#include <cstdint>

#include "platform/host_abi.h"

struct TiffDirectory;
struct RowConverter;
struct RawProcessor;

using RowFunction = ResultCode (*)(uint8_t* destination, const uint8_t* source, uint32_t count,
                                   RowConverter* converter);

struct RowConverter {
  TiffDirectory* owner;
  RowFunction rowFunction;
  uint32_t widthDiffers;
  uint32_t inkSetIsCmyk;
  RawProcessor* rawProcessor;
  double lumaRed, lumaGreen, lumaBlue;
  uint8_t* yccTables;
  uint16_t subsampleVert, subsampleHoriz;
  uint32_t msbOffset;
  uint32_t labOffsetEncoding;
  double gamma;
  // Set by the decoding loop before each Select: the strip's or tile's place
  // in the image and the host's pixels. DNG raw rows take their pattern phase
  // from them, and the CFA demosaic writes its rows through `pixelAccess`
  // once the rows around them have arrived.
  uint32_t chunkX, chunkY, chunkHeight;
  PixelAccess* pixelAccess;
  // The page's SampleFormat (first value; 1, unsigned, without the tag), set
  // by the reading selection.
  uint32_t sampleFormat;
  // Set by the decoding loop before a row function that fills several host
  // rows from one decoded row (vertically subsampled YCbCr): the rows it
  // fills and the bytes from one to the next.
  uint32_t destinationRows;
  int64_t destinationStride;
  // Set by the decoding loop: the host's page is larger than the processor's
  // caches hold, so row functions that can may write it with stores that
  // bypass the cache.
  uint32_t streamingStores;
  // Set by the decoding loop for the planar row functions: bytes from one
  // plane's row to the next in the source; 0 when the planes of a row follow
  // each other (count samples each).
  uint64_t sourcePlaneStride;
};

// Bytes from one plane's row to the next in a planar source row whose planes
// would otherwise follow each other at `packed` bytes.
inline uint64_t SourcePlaneStride(const RowConverter* c, uint64_t packed) {
  return c->sourcePlaneStride ? c->sourcePlaneStride : packed;
}

// Default row function of a converter that was never selected.
ResultCode RowFunctionNotSetUp(uint8_t*, const uint8_t*, uint32_t, RowConverter*);

void ConstructRowConverter(RowConverter* converter);
// Frees what a selection allocated; the directory calls it when destroyed.
void ReleaseRowConverter(RowConverter* converter);

// The host pixel kind (1..6) that loading the page produces.
uint32_t ClassifyPixelKind(const TiffDirectory* directory);

// Sets the converter up for the directory: reading (ifdOffset not 0, chunky or
// planar by planarConfig) or writing (ifdOffset 0). Releases what an earlier
// selection allocated first. Leaves the converter inactive (owner null), or
// with a row function, or fails (0x82660001 without a directory, 0x82660013
// for a layout without a row function, 0x826603e8 out of memory); after a
// failure owner stays set and the row function only fails, so that a caller
// never takes the failed converter for an inactive one.
// widthDiffers: the decoded row is wider than the destination row.
ResultCode Select(RowConverter* converter, TiffDirectory* directory, uint32_t widthDiffers);

// Ends a page load: the CFA demosaic writes the rows it still holds. Called by
// the decoding loop after the last strip or tile, also after a failure.
ResultCode FinishRows(RowConverter* converter);

// Rows the decoding loop decodes before it calls the row function once.
uint32_t RowsPerCall(const RowConverter* converter);
// Image rows that one decoded row holds: v for YCbCr subsampled v times
// vertically (a row of data units), else 1. The loop then decodes one row per
// v image rows and has the row function fill them all.
uint32_t ImageRowsPerDecodedRow(const RowConverter* converter);

// Bytes of one decoded row of the given width in pixels, for the directory as
// its converter was last selected: ceil(width / h) x (h x v + 2) for
// subsampled YCbCr (the last data unit of a row may be partial, its chroma
// still follows its h x v lumas), else (bitsPerPixel x width + 7) / 8.
uint64_t DecodedRowBytes(const TiffDirectory* directory, uint32_t width);
