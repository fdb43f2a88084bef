// One IFD: its position and links, its entries, the image parameters cached
// from them, the per-page processing stages and a few state bits. A directory
// owns its next and first-sub directories, and through them the rest of the
// tree below and after it.
#pragma once

#include <cstdint>

#include "container/growable_array.h"
#include "container/tiff_entry.h"
#include "pixels/row_converter.h"
#include "platform/host_abi.h"
#include "reading/stages.h"

struct TiffDocument;

struct ChunkRecord {
  uint32_t offset;
  uint32_t byteCount;
  uint32_t x, y, width, height;
};

namespace dirflag {
constexpr uint32_t kHeaderRead = 0x1;
constexpr uint32_t kEntriesLoaded = 0x2;
constexpr uint32_t kParametersLoaded = 0x4;
constexpr uint32_t kSwapRedBlue = 0x8;
constexpr uint32_t kInvertValues = 0x10;
constexpr uint32_t kNextChanged = 0x1000;
constexpr uint32_t kSubChanged = 0x2000;
// In a sub chain of a SubIFDs array of two or more values, or below one. The
// links of these chains and the array itself are never rewritten.
constexpr uint32_t kInSubArray = 0x4000;
// The next directory is the sub-IFD of the owner's following SubIFDs value,
// not a link held in this IFD's next field.
constexpr uint32_t kArrayJoint = 0x8000;
}  // namespace dirflag

// Tags the container itself looks at.
namespace tag {
constexpr uint16_t kNewSubfileType = 254;
constexpr uint16_t kSubfileType = 255;
constexpr uint16_t kImageWidth = 256;
constexpr uint16_t kImageLength = 257;
constexpr uint16_t kBitsPerSample = 258;
constexpr uint16_t kCompression = 259;
constexpr uint16_t kPhotometric = 262;
constexpr uint16_t kFillOrder = 266;
constexpr uint16_t kDocumentName = 269;
constexpr uint16_t kImageDescription = 270;
constexpr uint16_t kMake = 271;
constexpr uint16_t kModel = 272;
constexpr uint16_t kStripOffsets = 273;
constexpr uint16_t kOrientation = 274;
constexpr uint16_t kSamplesPerPixel = 277;
constexpr uint16_t kRowsPerStrip = 278;
constexpr uint16_t kStripByteCounts = 279;
constexpr uint16_t kXResolution = 282;
constexpr uint16_t kYResolution = 283;
constexpr uint16_t kPlanarConfig = 284;
constexpr uint16_t kResolutionUnit = 296;
constexpr uint16_t kSoftware = 305;
constexpr uint16_t kDateTime = 306;
constexpr uint16_t kArtist = 315;
constexpr uint16_t kHostComputer = 316;
constexpr uint16_t kPredictor = 317;
constexpr uint16_t kColorMap = 320;
constexpr uint16_t kTileWidth = 322;
constexpr uint16_t kTileLength = 323;
constexpr uint16_t kTileOffsets = 324;
constexpr uint16_t kTileByteCounts = 325;
constexpr uint16_t kSubIfds = 330;
constexpr uint16_t kInkSet = 332;
constexpr uint16_t kExtraSamples = 338;
constexpr uint16_t kCopyright = 33432;
constexpr uint16_t kLig = 34252;
constexpr uint16_t kDngVersion = 50706;
}  // namespace tag

struct TiffDirectory {
  uint32_t ifdOffset;
  uint32_t nextIfdOffset;
  uint32_t subIfdOffset;
  TiffDirectory* next;
  TiffDirectory* firstSub;
  TiffDirectory* parent;
  GrowableArray<ChunkRecord> chunks;
  EntryList entries;
  uint32_t reducedResolution;
  uint32_t imageWidth;
  uint32_t imageLength;
  uint16_t samplesPerPixel;
  uint16_t bitsPerSample;
  uint16_t extraSampleCount;
  uint16_t bitsPerPixel;
  uint32_t tileWidth;
  uint32_t tileLength;
  uint32_t isTiled;
  uint16_t planarConfig;
  uint16_t compression;
  uint16_t photometric;
  uint16_t fillOrder;
  uint16_t orientation;
  uint16_t alphaIndex;
  uint32_t xDpi;
  uint32_t yDpi;
  uint32_t compressionLevel;
  RowConverter rowConverter;
  FillOrderStage fillOrderStage;
  PredictorStage predictorStage;
  uint32_t progressTotal;
  uint32_t flags;
  uint16_t entryCount;
  TiffDocument* document;
  // A SubIFDs array of two or more values: its count and the file position of
  // the values (0 for none or a single value). Tree reading links the sub-IFD
  // chain of each value after the chain of the one before it, so the chains
  // form one sub chain starting at firstSub.
  uint32_t subIfdCount;
  uint32_t subIfdValues;
  uint32_t subIfdNextIndex;  // tree reading: the next value to read

  ResultCode ReadIfdHeader(uint32_t offset);
  ResultCode LoadEntries();
  // Reads this directory at offset and everything below and after it.
  ResultCode ReadDirectoryTree(uint32_t offset, uint32_t* counter);
  // Byte offset of the next-IFD field: ifdOffset + 2 + 12 x entries.
  uint64_t NextLinkPosition() const;
};

// Allocates a directory of the document with the default parameters (null
// when memory ran out). The parent is stored as given.
TiffDirectory* CreateDirectory(TiffDocument* doc, TiffDirectory* parent);
// Destroys the directory with its sub chain and next chain, and frees it.
void DestroyDirectory(TiffDirectory* dir);
// Stores the default image parameters.
void ResetImageParameters(TiffDirectory* dir);

// Page order over the tree (pre-order: a directory, its sub chain, its next).
TiffDirectory* Successor(TiffDirectory* dir);
TiffDirectory* OwnerOf(TiffDirectory* dir);
