#include "reading/page_load.h"

#include <cstring>
#include <initializer_list>

#include "container/property_list.h"
#include "container/range_reader.h"
#include "container/tiff_directory.h"
#include "container/tiff_document.h"
#include "pixels/row_converter.h"
#include "platform/runtime.h"
#include "reading/codec.h"
#include "reading/codec_factory.h"
#include "reading/fill_order.h"
#include "reading/page_codec.h"
#include "reading/page_information.h"
#include "reading/predictor.h"

namespace {

// No decoded row of a real image comes near this; a larger one can only come
// from absurd sizes in a damaged file.
constexpr uint64_t kMaxRowBytes = uint64_t(256) << 20;
// Separate planes beyond this many are refused rather than given a codec each.
constexpr uint32_t kMaxPlanes = 256;
// Host pages of this size and more outgrow the processor's caches: their
// rows may be written past the cache.
constexpr uint64_t kStreamingStoresFrom = uint64_t(16) << 20;
// Uncompressed planes are read in blocks of about this size per plane.
constexpr uint64_t kPlaneBlockBytes = uint64_t(64) << 10;

uint64_t RowBytes(uint64_t bitsPerPixel, uint64_t pixels) { return (bitsPerPixel * pixels + 7) / 8; }

// The compressed bytes of a chunk that are read at most: 64 times its rows'
// bytes and 4 KiB. No coding in use comes near it (fax codes of alternating
// pixels take under 5 bits a pixel, LZW 12 bits a byte, the containers of
// ZSTD, LZMA and WebP a few dozen bytes); a damaged file whose chunks all
// claim the same large range then costs time by the pixels it delivers, not
// by the number of chunks times the range.
constexpr uint64_t kInputPerRowByte = 64;
constexpr uint64_t kInputSlack = 4096;
// rowBytes: one stored row of the chunk. The rows are those the chunk stores:
// a tile's whole length also where the page cuts it.
uint32_t ChunkInputBytes(const TiffDirectory* dir, uint32_t byteCount, uint64_t rowBytes) {
  uint64_t rows = dir->tileLength;
  if (!dir->isTiled && dir->imageLength < rows) rows = dir->imageLength;
  const uint64_t stored = rowBytes * rows;  // both below 2^32
  if (stored >= byteCount) return byteCount;
  const uint64_t most = kInputPerRowByte * stored + kInputSlack;
  return most < byteCount ? uint32_t(most) : byteCount;
}

// A buffer of the loop's own, grown as needed, released with the scope.
struct Buffer {
  uint8_t* data = nullptr;
  uint64_t size = 0;
  ~Buffer() { MKfree(data); }
  bool Reserve(uint64_t n) {
    if (n <= size) return true;
    auto* grown = static_cast<uint8_t*>(MKreallocI(data, n, 0));
    if (!grown) return false;
    data = grown;
    size = n;
    return true;
  }
};

// One block of compressed input, bit-reversed into `reversed` when the
// fill-order stage is active.
struct InputCursor {
  const uint8_t* data = nullptr;
  uint32_t length = 0;
};

bool NextInput(RangeReader& reader, const FillOrderStage& fill, Buffer& reversed, InputCursor* in,
               ResultCode* failure) {
  uint32_t length = 0;
  const uint8_t* block = reader.NextBlock(&length, 1);
  if (!block) {
    // No block: the chunk's bytes are used up or lie past the end of the
    // file (a warning of the caller's), or the stream or memory failed,
    // which fails the load: a page cut by an I/O error is not a whole page.
    if (length != 0 && length != rc::kStreamShortRead) *failure = length;
    return false;
  }
  if (fill.owner) {
    if (!reversed.Reserve(length)) {
      *failure = rc::kOutOfMemory;
      return false;
    }
    fill.function(reversed.data, block, length);
    block = reversed.data;
  }
  in->data = block;
  in->length = length;
  return true;
}

// Decodes one row into dest, fetching further blocks while the codec asks.
ResultCode DecodeOneRow(Codec* codec, uint8_t* dest, RangeReader& reader, const FillOrderStage& fill, Buffer& reversed,
                        InputCursor* in) {
  uint32_t consumed = 0;
  ResultCode st = codec->DecodeRow(dest, in->data, in->length, &consumed);
  while (st == 1) {
    ResultCode failure = rc::kOk;
    if (!NextInput(reader, fill, reversed, in, &failure)) {
      if (failure != rc::kOk) return failure;
      // The chunk has no more data: the codec is told with an empty piece,
      // so that a row that only waited for a closing code (a fax EOL) can
      // complete.
      in->data += in->length;
      in->length = 0;
      st = codec->DecodeRow(dest, in->data, 0, &consumed);
      return st == 1 ? rc::kWarnDataEndedEarly : st;
    }
    st = codec->DecodeRow(dest, in->data, in->length, &consumed);
  }
  uint32_t used = consumed < in->length ? consumed : in->length;
  in->data += used;
  in->length -= used;
  return st;
}

// Compressed input is read in blocks that stay in the processor's cache,
// except for Deflate, ZSTD, LZMA and WebP, whose whole-stream paths want each
// strip in one piece, and the fax codes, whose strips are a small part of
// their pixels and decode whole straight into the host rows.
uint32_t InputBlockLimit(const TiffDirectory* dir) {
  switch (dir->compression) {
    case 2:
    case 3:
    case 4:
    case 32771:
    case 8:
    case 32946:
    case 34925:
    case 50000:
    case 50001:
      return 0;
    default:
      return 256u << 10;
  }
}

// Bytes that the codec produces for one stored row of the chunk: whole
// tile rows, sized by the converter's layout.
uint64_t StoredRowBytes(TiffDirectory* dir) { return DecodedRowBytes(dir, dir->tileWidth); }

// A failed stream call while a chunk is read: a short read means the file
// ended (the chunk's data-ended-early warning); anything else fails the load.
ResultCode StreamFailureOf(int64_t result) {
  const ResultCode code = StreamCode(result);
  return code == rc::kStreamShortRead ? rc::kWarnDataEndedEarly : code;
}

// Uncompressed rows that need no stage go from the stream straight into the
// host rows: one copy instead of two, with the rows, progress and results of
// the codec path (a chunk cut short keeps its partial last row and ends with
// the data-ended-early warning).
ResultCode ReadRowsDirect(TiffDirectory* dir, const ChunkRecord* chunk, uint64_t rowBytes, HostImage* image) {
  TiffDocument* doc = dir->document;
  int64_t size = doc->stream->Size();
  if (StreamFailed(size)) return StreamFailureOf(size);
  uint64_t available = 0;
  if (chunk->offset < uint64_t(size)) {
    available = uint64_t(size) - chunk->offset;
    if (available > chunk->byteCount) available = chunk->byteCount;
  }
  if (available == 0) return rc::kWarnDataEndedEarly;
  if (const int64_t at = doc->stream->Seek(0, chunk->offset); StreamFailed(at)) return StreamFailureOf(at);
  // Where the host's rows lie back to back, the chunk's complete rows arrive
  // in one read; the progress still counts them row by row.
  const uint64_t wholeRows = available / rowBytes < chunk->height ? available / rowBytes : chunk->height;
  uint64_t y = chunk->y;
  if (wholeRows > 1) {
    PixelRect rect{chunk->x, uint32_t(y), chunk->x + chunk->width, uint32_t(y + wholeRows)};
    PixelLock lock{};
    ResultCode r = image->pixelAccess->Lock(&rect, 2, &lock);
    if (rc::IsFailure(r)) return r;
    const uint64_t bytes = wholeRows * rowBytes;
    if (lock.rowStride == int64_t(rowBytes) && bytes <= 0xFFFFFFFFull) {
      const int64_t read = doc->stream->Read(lock.firstRow, uint32_t(bytes));
      const bool failed = StreamFailed(read);
      for (uint64_t i = 0; i < wholeRows && !failed; ++i) {
        if (!doc->ProgressTick(1) || !doc->ProgressTick(1)) {
          image->pixelAccess->Unlock(&lock);
          return rc::kCancelled;
        }
      }
      image->pixelAccess->Unlock(&lock);
      if (failed) return StreamFailureOf(read);
      available -= bytes;
      y += wholeRows;
    } else {
      image->pixelAccess->Unlock(&lock);
    }
  }
  const uint64_t chunkEnd = uint64_t(chunk->y) + chunk->height;
  for (; y < chunkEnd; ++y) {
    PixelRect rect{chunk->x, uint32_t(y), chunk->x + chunk->width, uint32_t(y + 1)};
    PixelLock lock{};
    ResultCode r = image->pixelAccess->Lock(&rect, 2, &lock);
    if (rc::IsFailure(r)) return r;
    ResultCode status = rc::kOk;
    const uint64_t n = available < rowBytes ? available : rowBytes;
    const int64_t read = n ? doc->stream->Read(lock.firstRow, uint32_t(n)) : 0;
    if (StreamFailed(read)) {
      status = StreamFailureOf(read);
    } else {
      available -= n;
      if (n < rowBytes) status = rc::kWarnDataEndedEarly;
    }
    if (!doc->ProgressTick(1)) status = rc::kCancelled;
    image->pixelAccess->Unlock(&lock);
    if (status != rc::kOk) return status;
    if (!doc->ProgressTick(1)) return rc::kCancelled;
  }
  return rc::kOk;
}

}  // namespace

uint32_t ContiguousProgressStep(uint32_t total) {
  if (total <= 1024) return 1;
  uint32_t d = total / 1025 + 1;
  return d < 2 ? 2 : d;
}

uint32_t PlanarProgressStep(uint32_t total) {
  if (total <= 1025) return 2;
  uint32_t d = total / 513 + 1;
  return d < 3 ? 3 : d;
}

ResultCode LoadPageOperation(TiffDocument* doc, int32_t page, HostImage* image, OperationList* followUps) {
  if (!image) return rc::kInvalidArgument;
  // Without a list the host could not learn of the swap, inversion or
  // orientation it owes the pixels: refuse rather than deliver them wrong.
  if (!followUps) return rc::kInvalidArgument;
  if (page < 0 || uint32_t(page) >= doc->PageCount()) return rc::kPageOutOfRange;
  TiffDirectory* dir = doc->PageAt(uint32_t(page));
  if (!dir) return rc::kNotFound;
  ResultCode r = LoadPageData(dir, image);
  if (rc::IsFailure(r)) {
    doc->ProgressFinish();
    return r;
  }
  // A follow-up that cannot be listed fails the load: the pixels would
  // reach the user without the swap, inversion or turn they still need.
  int listed = 1;
  if (dir->flags & dirflag::kSwapRedBlue) listed &= AppendOperation(followUps, followup::kSwapRedBlue, 0);
  if (dir->flags & dirflag::kInvertValues) listed &= AppendOperation(followUps, followup::kInvert, 0);
  // Orientation to the host's operations, applied in list order; 10 turns a
  // quarter clockwise, 11 a quarter counter-clockwise.
  switch (dir->orientation) {
    case 2:
      listed &= AppendOperation(followUps, followup::kMirror, 0);
      break;
    case 3:
      listed &= AppendOperation(followUps, followup::kRotate180, 0);
      break;
    case 4:
      listed &= AppendOperation(followUps, followup::kFlip, 0);
      break;
    case 5:  // transpose
      listed &= AppendOperation(followUps, followup::kFlip, 0);
      listed &= AppendOperation(followUps, followup::kRotate90Cw, 0);
      break;
    case 6:  // row 0 on the right, column 0 at the top
      listed &= AppendOperation(followUps, followup::kRotate90Cw, 0);
      break;
    case 7:  // transverse
      listed &= AppendOperation(followUps, followup::kFlip, 0);
      listed &= AppendOperation(followUps, followup::kRotate90Ccw, 0);
      break;
    case 8:  // row 0 on the left, column 0 at the bottom
      listed &= AppendOperation(followUps, followup::kRotate90Ccw, 0);
      break;
    default:
      break;
  }
  if (!listed) {
    doc->ProgressFinish();
    return rc::kOutOfMemory;
  }
  if (followUps->count == 0) doc->ProgressFinish();
  return rc::kOk;
}

ResultCode LoadPageData(TiffDirectory* dir, HostImage* image) {
  if (!image) return rc::kInvalidArgument;
  if (!(dir->flags & dirflag::kParametersLoaded)) {
    const ResultCode r = FillPageInformation(dir, image);
    if (rc::IsFailure(r)) return r;
  }
  if (!image->pixelAccess) return rc::kInvalidArgument;
  ResultCode built = rc::kOk;
  if (dir->chunks.count == 0) built = BuildChunkList(dir);
  if (dir->chunks.count == 0) return built;
  return dir->planarConfig == 2 ? DecodeSeparatePlanes(dir, image) : DecodeContiguous(dir, image);
}

namespace {

// Bytes of one stored row of an uncompressed contiguous page, as the TIFF
// libraries in use count them: YCbCr with subsampling in data units of
// h x v lumas and two chroma bytes, a row of units shared by v rows.
uint64_t ScanlineBytes(const TiffDirectory* dir) {
  if (dir->photometric == 6 && dir->planarConfig != 2) {
    uint32_t h = 2, v = 2;
    if (const TiffEntry* e = FindEntry(&dir->entries, 530); e && e->count >= 2) {
      uint16_t f[2];
      std::memcpy(f, e->value, 4);
      h = f[0];
      v = f[1];
    }
    if (h && v && (h != 1 || v != 1)) {
      const uint64_t units = (uint64_t(dir->imageWidth) + h - 1) / h;
      return (units * (uint64_t(h) * v + 2) * dir->bitsPerSample + 7) / 8 / v;
    }
  }
  return (uint64_t(dir->imageWidth) * dir->bitsPerPixel + 7) / 8;
}

// A known writer fault: StripByteCounts that do not describe uncompressed
// strips the file holds. As the TIFF libraries in use do, the counts are
// estimated from the rows when a single strip's count is smaller than its
// rows, and when more than two contiguous strips have first two counts that
// differ (and are not 0): every strip then gets the rows of the image
// divided by the number of strips. Whether it estimated.
bool EstimateStripBytes(TiffDirectory* dir) {
  const uint64_t n = dir->chunks.count;
  if (dir->compression != 1 || dir->isTiled || n == 0) return false;
  ChunkRecord* c = dir->chunks.elements;
  const uint64_t rowBytes = ScanlineBytes(dir);
  uint64_t estimate;
  if (n == 1) {
    estimate = rowBytes * dir->imageLength;
    if (c[0].offset == 0 || c[0].byteCount == 0 || c[0].byteCount >= estimate) return false;
  } else {
    if (dir->planarConfig == 2 || n <= 2 || c[0].byteCount == c[1].byteCount || c[0].byteCount == 0 ||
        c[1].byteCount == 0)
      return false;
    estimate = rowBytes * (dir->imageLength / n);
  }
  const uint32_t count = estimate > 0xFFFFFFFFull ? 0xFFFFFFFFu : uint32_t(estimate);
  for (uint64_t i = 0; i < n; ++i) c[i].byteCount = count;
  return true;
}

}  // namespace

ResultCode BuildChunkList(TiffDirectory* dir) {
  if (dir->chunks.count) return rc::kOk;
  TiffDocument* doc = dir->document;
  TiffEntry* offsets = FindEntry(&dir->entries, tag::kStripOffsets);
  TiffEntry* counts = nullptr;
  if (offsets) {
    counts = FindEntry(&dir->entries, tag::kStripByteCounts);
  } else {
    offsets = FindEntry(&dir->entries, tag::kTileOffsets);
    counts = FindEntry(&dir->entries, tag::kTileByteCounts);
  }
  if (!offsets) return rc::kWarnDirectoryCorrupted;
  bool toEnd = false;
  if (!counts) {
    if (offsets->count > 1) return rc::kWarnDirectoryCorrupted;
    toEnd = true;
  } else if (counts->count == 1 && GetSingleValue(counts) == 0) {
    toEnd = true;
  }
  const uint32_t countValues = counts ? counts->count : 1;
  uint64_t n = offsets->count < countValues ? offsets->count : countValues;
  const bool differ = counts && counts->count != offsets->count;
  if (n == 0) return rc::kWarnNoImageData;

  // Chunks beyond what the image holds carry no pixels; listing them would
  // only let a damaged count claim memory.
  const uint64_t across = dir->tileWidth ? (uint64_t(dir->imageWidth) + dir->tileWidth - 1) / dir->tileWidth : 1;
  const uint64_t down = dir->tileLength ? (uint64_t(dir->imageLength) + dir->tileLength - 1) / dir->tileLength : 1;
  const uint64_t planes = dir->planarConfig == 2 ? dir->samplesPerPixel : 1;
  const uint64_t needed = across * down * planes;
  if (needed == 0) return rc::kWarnNoImageData;
  if (n > needed) n = needed;

  // Values stored in the file must lie in it, else reading them fails anyway.
  int64_t size = doc ? doc->StreamSize32() : -1;
  const uint64_t streamSize = StreamFailed(size) ? 0 : uint64_t(size);
  for (const TiffEntry* e : {offsets, counts}) {
    if (!e || (e == counts && toEnd) || ValuesInEntry(e)) continue;
    if (uint64_t(EntryValueField(e)) + n * FieldTypeSize(e->type) > streamSize) return rc::kPositionOutOfFile;
  }
  if (!dir->chunks.Grow(n)) return rc::kOutOfMemory;
  dir->chunks.count = n;
  std::memset(dir->chunks.elements, 0, n * sizeof(ChunkRecord));
  const uint32_t got = ReadU32sStrided(offsets, &dir->chunks[0].offset, uint32_t(n), sizeof(ChunkRecord), doc);
  ResultCode failure = got == n ? rc::kOk : (rc::IsFailure(got) ? got : rc::kDirectoryCorrupted);
  if (failure == rc::kOk) {
    if (toEnd) {
      const uint32_t off = dir->chunks[0].offset;
      dir->chunks[0].byteCount = off < streamSize ? uint32_t(streamSize - off) : 0;
    } else {
      const uint32_t gotCounts =
          ReadU32sStrided(counts, &dir->chunks[0].byteCount, uint32_t(n), sizeof(ChunkRecord), doc);
      if (gotCounts != n) failure = rc::IsFailure(gotCounts) ? gotCounts : rc::kDirectoryCorrupted;
    }
  }
  if (failure != rc::kOk) {
    dir->chunks.Empty();
    return failure;
  }
  const bool estimated = !toEnd && offsets->tag == tag::kStripOffsets && n == needed && EstimateStripBytes(dir);
  uint64_t x = 0, y = 0, total = 4;
  for (uint64_t i = 0; i < n; ++i) {
    ChunkRecord& c = dir->chunks[i];
    c.x = uint32_t(x);
    c.y = uint32_t(y);
    c.width = uint32_t(dir->imageWidth - x < dir->tileWidth ? dir->imageWidth - x : dir->tileWidth);
    c.height = uint32_t(dir->imageLength - y < dir->tileLength ? dir->imageLength - y : dir->tileLength);
    total += 2 * uint64_t(c.height) + 2;
    x += dir->tileWidth;
    if (x >= dir->imageWidth) {
      x = 0;
      y += dir->tileLength;
      if (y >= dir->imageLength) y = dir->planarConfig == 2 ? 0 : dir->imageLength;
    }
  }
  dir->progressTotal = total > 0xFFFFFFFFull ? 0xFFFFFFFFu : uint32_t(total);
  return differ || estimated ? rc::kWarnDirectoryCorrupted : rc::kOk;
}

ResultCode DecodeContiguous(TiffDirectory* dir, HostImage* image) {
  TiffDocument* doc = dir->document;
  Codec* codec = nullptr;
  ResultCode r = CreateDecoder(dir->compression, dir, &codec);
  if (r == rc::kIncorrectCodingScheme) return DecodeWithPageCodec(dir, image);
  if (rc::IsFailure(r)) return r;
  doc->ProgressStart(dir->progressTotal, ContiguousProgressStep(dir->progressTotal));
  ResultCode status = rc::kOk;
  bool failed = false;
  for (uint64_t i = 0; i < dir->chunks.count && !failed; ++i) {
    codec->rowLength = dir->tileWidth;
    if (!doc->ProgressTick(1)) {
      status = rc::kCancelled;
      failed = true;
      break;
    }
    r = DecodeChunk(dir, &dir->chunks[i], codec, image);
    if (rc::IsFailure(r)) {
      status = r;
      failed = true;
      break;
    }
    r = codec->EndDecodeChunk();
    if (rc::IsFailure(r)) {
      status = r;
      failed = true;
      break;
    }
    if (!doc->ProgressTick(1)) {
      status = rc::kCancelled;
      failed = true;
    }
  }
  // Rows a converter held back (the CFA demosaic's band) go out, also after
  // a failure: what arrived is kept.
  if (status != rc::kCancelled) {
    const ResultCode finished = FinishRows(&dir->rowConverter);
    if (!failed && rc::IsFailure(finished)) {
      status = finished;
      failed = true;
    }
  }
  if (failed)
    codec->Abort();
  else
    status = codec->FinishDecode();
  codec->Destroy();
  return status;
}

ResultCode DecodeChunk(TiffDirectory* dir, const ChunkRecord* chunk, Codec* codec, HostImage* image) {
  TiffDocument* doc = dir->document;
  if (chunk->width == 0 || chunk->height == 0) return rc::kOk;  // no pixel of the image lies in it
  dir->rowConverter.chunkX = chunk->x;
  dir->rowConverter.chunkY = chunk->y;
  dir->rowConverter.chunkHeight = chunk->height;
  dir->rowConverter.pixelAccess = image->pixelAccess;
  ResultCode r = Select(&dir->rowConverter, dir, chunk->width != dir->tileWidth ? 1 : 0);
  if (rc::IsFailure(r)) return r;
  r = SetUpFillOrder(&dir->fillOrderStage, dir);
  if (rc::IsFailure(r)) return r;
  r = SetUpPredictor(&dir->predictorStage, dir);
  if (rc::IsFailure(r)) return r;
  const RowConverter& conv = dir->rowConverter;
  const uint64_t rowBytes = StoredRowBytes(dir);
  if (rowBytes == 0 || rowBytes > kMaxRowBytes) return rc::kOutOfMemory;
  // The codec produces whole stored rows of the chunk.
  if (rowBytes == RowBytes(dir->bitsPerPixel, dir->tileWidth)) {
    codec->bitsPerPixel = dir->bitsPerPixel;
  } else {
    codec->rowLength = uint32_t(rowBytes);
    codec->bitsPerPixel = 8;
  }
  r = codec->BeginDecodeChunk();
  if (rc::IsFailure(r)) return r;
  const bool active = conv.owner != nullptr;
  // Decoding straight into the host row needs the same row size on both sides.
  if (!active && rowBytes > RowBytes(image->bitCount, chunk->width)) return rc::kUnsupportedLayout;
  uint32_t k = active ? RowsPerCall(&conv) : 1;
  if (k == 0) k = 1;
  // One decoded row may fill several image rows (a row of vertically
  // subsampled data units): a step then decodes that one row.
  const uint32_t rowsPerDecoded = active ? ImageRowsPerDecodedRow(&conv) : 1;
  if (rowsPerDecoded > 1) k = rowsPerDecoded;
  Buffer rows;
  if (active && !rows.Reserve(rowBytes * k)) return rc::kOutOfMemory;

  if (dir->compression == 1 && !active && !dir->fillOrderStage.owner && !dir->predictorStage.owner)
    return ReadRowsDirect(dir, chunk, rowBytes, image);

  const uint32_t inputBytes = ChunkInputBytes(dir, chunk->byteCount, rowBytes);
  RangeReader reader(doc->stream, chunk->offset, inputBytes);
  reader.maxBlock = InputBlockLimit(dir);
  if (inputBytes != 0) doc->stream->Seek(0, chunk->offset);
  Buffer reversed;
  InputCursor in;
  ResultCode failure = rc::kOk;
  if (!NextInput(reader, dir->fillOrderStage, reversed, &in, &failure))
    return failure != rc::kOk ? failure : rc::kWarnDataEndedEarly;

  // Rows that go straight into the host and lie there back to back may be
  // decoded in one call, when the codec can and the chunk is complete; the
  // progress still counts them row by row.
  if (!active && !dir->fillOrderStage.owner && chunk->height > 1 && in.length == inputBytes) {
    PixelRect all{chunk->x, chunk->y, chunk->x + chunk->width, chunk->y + chunk->height};
    PixelLock lock{};
    r = image->pixelAccess->Lock(&all, 2, &lock);
    if (rc::IsFailure(r)) return r;
    if (lock.rowStride == int64_t(rowBytes) &&
        codec->DecodeChunkWhole(lock.firstRow, rowBytes * chunk->height, in.data, in.length)) {
      for (uint32_t i = 0; i < chunk->height; ++i) {
        uint8_t* row = lock.firstRow + uint64_t(i) * rowBytes;
        if (dir->predictorStage.owner) {
          r = dir->predictorStage.rowFunction(row, row, chunk->width, &dir->predictorStage);
          if (rc::IsFailure(r)) {
            image->pixelAccess->Unlock(&lock);
            return r;
          }
        }
        if (!doc->ProgressTick(1) || !doc->ProgressTick(1)) {
          image->pixelAccess->Unlock(&lock);
          return rc::kCancelled;
        }
      }
      image->pixelAccess->Unlock(&lock);
      return rc::kOk;
    }
    image->pixelAccess->Unlock(&lock);
  }

  const uint64_t chunkEnd = uint64_t(chunk->y) + chunk->height;
  ResultCode status = rc::kOk;
  for (uint64_t y = chunk->y; y < chunkEnd;) {
    const uint32_t step = uint32_t(chunkEnd - y < k ? chunkEnd - y : k);
    PixelRect rect{chunk->x, uint32_t(y), chunk->x + chunk->width, uint32_t(y + step)};
    PixelLock lock{};
    r = image->pixelAccess->Lock(&rect, 2, &lock);
    if (rc::IsFailure(r)) return r;
    const uint32_t decodedRows = rowsPerDecoded > 1 ? 1 : step;
    for (uint32_t i = 0; i < decodedRows; ++i) {
      uint8_t* dest = active ? rows.data + i * rowBytes : lock.firstRow;
      status = DecodeOneRow(codec, dest, reader, dir->fillOrderStage, reversed, &in);
      if (dir->predictorStage.owner) {
        r = dir->predictorStage.rowFunction(dest, dest, chunk->width, &dir->predictorStage);
        if (rc::IsFailure(r)) status = r;
      }
      if (rc::IsFailure(status) || rc::IsWarning(status)) break;
    }
    if (!doc->ProgressTick(step)) status = rc::kCancelled;
    if (rc::IsFailure(status) || rc::IsWarning(status)) {
      image->pixelAccess->Unlock(&lock);
      return status;
    }
    if (active) {
      dir->rowConverter.destinationRows = step;
      dir->rowConverter.destinationStride = lock.rowStride;
      r = conv.rowFunction(lock.firstRow, rows.data, chunk->width, &dir->rowConverter);
      if (rc::IsFailure(r)) {
        image->pixelAccess->Unlock(&lock);
        return r;
      }
    }
    y += step;
    image->pixelAccess->Unlock(&lock);
    if (!doc->ProgressTick(1)) return rc::kCancelled;
  }
  return status;
}

namespace {

// One plane's compressed input and where its row goes in the band's buffer.
struct PlaneReader {
  RangeReader reader;
  uint8_t* destination = nullptr;
  InputCursor in;
  Buffer reversed;
  bool started = false;
  PlaneReader(HostStream* s, uint32_t offset, uint32_t count) : reader(s, offset, count) {}
};

ResultCode DecodePlaneRow(PlaneReader* p, Codec* codec, const FillOrderStage& fill) {
  if (p->in.length == 0 && !p->started) {
    ResultCode failure = rc::kOk;
    if (!NextInput(p->reader, fill, p->reversed, &p->in, &failure))
      return failure != rc::kOk ? failure : rc::kWarnDataEndedEarly;
    p->started = true;
  }
  return DecodeOneRow(codec, p->destination, p->reader, fill, p->reversed, &p->in);
}

// Uncompressed planes of a band, without fill order or predictor, whose
// stored rows are the chunk's rows: each plane's rows are read in blocks
// straight into `staging` (plane p's block at p x blockRows rows), and the row
// function gathers a row's samples from there, planes a block apart. The
// stream's copy is the only one before the row function, in reads long enough
// for the processor to fetch ahead. A plane whose data ends early keeps what
// arrived and ends each row from then on with the data-ended-early warning, as
// its codec would; the staging memory starts zeroed, so rows past the data
// never show uninitialised memory.
ResultCode DecodeBandDirect(TiffDirectory* dir, const ChunkRecord& chunk, uint64_t band, uint64_t bands,
                            uint64_t rowBytes, Buffer* staging, HostImage* image) {
  TiffDocument* doc = dir->document;
  HostStream* stream = doc->stream;
  const uint32_t planes = dir->samplesPerPixel;
  uint64_t blockRows = kPlaneBlockBytes / rowBytes;
  if (blockRows == 0) blockRows = 1;
  if (blockRows > chunk.height) blockRows = chunk.height;
  const uint64_t blockBytes = blockRows * rowBytes;
  if (blockBytes > 0xFFFFFFFFull) return rc::kOutOfMemory;
  const uint64_t need = blockBytes * planes;
  if (need > staging->size) {
    const uint64_t had = staging->size;
    if (!staging->Reserve(need)) return rc::kOutOfMemory;
    std::memset(staging->data + had, 0, need - had);
  }
  // Per plane: next byte in the stream, bytes of its range the stream holds,
  // and the bytes of the current block that arrived.
  struct Plane {
    uint64_t position, remaining, arrived;
  };
  auto* state = static_cast<Plane*>(MKallocI(sizeof(Plane) * planes, 255));
  if (!state) return rc::kOutOfMemory;
  const int64_t size = stream->Size();
  for (uint32_t p = 0; p < planes; ++p) {
    const ChunkRecord& c = dir->chunks[p * bands + band];
    state[p].position = c.offset;
    state[p].remaining = 0;
    state[p].arrived = 0;
    if (!StreamFailed(size) && c.offset < uint64_t(size)) {
      state[p].remaining = uint64_t(size) - c.offset;
      if (state[p].remaining > c.byteCount) state[p].remaining = c.byteCount;
    }
  }
  dir->rowConverter.sourcePlaneStride = blockBytes;
  ResultCode status = rc::kOk;
  uint64_t inBlock = blockRows;
  for (uint64_t y = chunk.y; y < uint64_t(chunk.y) + chunk.height; ++y, ++inBlock) {
    if (inBlock == blockRows) {
      inBlock = 0;
      const uint64_t rows =
          uint64_t(chunk.y) + chunk.height - y < blockRows ? uint64_t(chunk.y) + chunk.height - y : blockRows;
      for (uint32_t p = 0; p < planes; ++p) {
        Plane& s = state[p];
        uint64_t n = rows * rowBytes;
        if (n > s.remaining) n = s.remaining;
        s.arrived = 0;
        if (n == 0) continue;
        // The planes take turns, so every read starts with a seek.
        if (StreamFailed(stream->Seek(0, int64_t(s.position))) ||
            StreamFailed(stream->Read(staging->data + p * blockBytes, uint32_t(n)))) {
          s.remaining = 0;
          continue;
        }
        s.position += n;
        s.remaining -= n;
        s.arrived = n;
      }
    }
    PixelRect rect{chunk.x, uint32_t(y), chunk.x + chunk.width, uint32_t(y + 1)};
    PixelLock lock{};
    ResultCode r = image->pixelAccess->Lock(&rect, 2, &lock);
    if (rc::IsFailure(r)) {
      status = r;
      break;
    }
    bool cancelled = false;
    for (uint32_t p = 0; p < planes && !cancelled; ++p) {
      if (state[p].arrived < (inBlock + 1) * rowBytes) status = rc::kWarnDataEndedEarly;
      if (!doc->ProgressTick(1)) {
        status = rc::kCancelled;
        cancelled = true;
      }
    }
    if (cancelled) {
      image->pixelAccess->Unlock(&lock);
      break;
    }
    r = dir->rowConverter.rowFunction(lock.firstRow, staging->data + inBlock * rowBytes, chunk.width,
                                      &dir->rowConverter);
    image->pixelAccess->Unlock(&lock);
    if (rc::IsFailure(r)) {
      status = r;
      break;
    }
    if (!doc->ProgressTick(1)) {
      status = rc::kCancelled;
      break;
    }
  }
  dir->rowConverter.sourcePlaneStride = 0;
  MKfree(state);
  return status;
}

ResultCode DecodeBand(TiffDirectory* dir, uint64_t band, uint64_t bands, Codec** codecs, Buffer* staging,
                      HostImage* image) {
  TiffDocument* doc = dir->document;
  const ChunkRecord chunk = dir->chunks[band];
  if (chunk.width == 0 || chunk.height == 0) return rc::kOk;
  const uint32_t planes = dir->samplesPerPixel;
  ResultCode r = Select(&dir->rowConverter, dir, 0);
  if (rc::IsFailure(r)) return r;
  dir->rowConverter.streamingStores =
      RowBytes(image->bitCount, image->width) * image->height >= kStreamingStoresFrom ? 1 : 0;
  r = SetUpPredictor(&dir->predictorStage, dir);
  if (rc::IsFailure(r)) return r;
  // FillOrder 2 holds for every plane as it does for contiguous data.
  r = SetUpFillOrder(&dir->fillOrderStage, dir);
  if (rc::IsFailure(r)) return r;
  for (uint32_t p = 0; p < planes; ++p) {
    r = codecs[p]->BeginDecodeChunk();
    if (rc::IsFailure(r)) return r;
  }
  // Plane rows are decoded whole (a tile row is tileWidth samples even where
  // the tile is cut at the right edge) and then packed to the chunk's width,
  // the layout the row function reads: plane p at p x width x sample bytes.
  const uint64_t storedPlaneRow = RowBytes(dir->bitsPerSample, dir->tileWidth);
  const uint64_t planeRow = RowBytes(dir->bitsPerSample, chunk.width);
  if (storedPlaneRow == 0 || storedPlaneRow * planes > kMaxRowBytes) return rc::kOutOfMemory;
  if (dir->compression == 1 && !dir->fillOrderStage.owner && !dir->predictorStage.owner && planeRow == storedPlaneRow &&
      codecs[0]->rowLength == storedPlaneRow)
    return DecodeBandDirect(dir, chunk, band, bands, storedPlaneRow, staging, image);
  Buffer row;
  if (!row.Reserve(storedPlaneRow * planes)) return rc::kOutOfMemory;
  // A plane whose data is missing or ends early leaves its part of the row as
  // it was, and the row is converted all the same: zero, not whatever memory
  // the buffer was given.
  std::memset(row.data, 0, storedPlaneRow * planes);
  auto* readers = static_cast<PlaneReader*>(MKallocI(sizeof(PlaneReader) * planes, 255));
  if (!readers) return rc::kOutOfMemory;
  for (uint32_t p = 0; p < planes; ++p) {
    const ChunkRecord& c = dir->chunks[p * bands + band];
    new (&readers[p]) PlaneReader(doc->stream, c.offset, ChunkInputBytes(dir, c.byteCount, storedPlaneRow));
    readers[p].reader.maxBlock = InputBlockLimit(dir);
    readers[p].destination = row.data + p * storedPlaneRow;
  }
  ResultCode status = rc::kOk;
  for (uint64_t y = chunk.y; y < uint64_t(chunk.y) + chunk.height; ++y) {
    PixelRect rect{chunk.x, uint32_t(y), chunk.x + chunk.width, uint32_t(y + 1)};
    PixelLock lock{};
    r = image->pixelAccess->Lock(&rect, 2, &lock);
    if (rc::IsFailure(r)) {
      status = r;
      break;
    }
    bool stop = false;
    for (uint32_t p = 0; p < planes && !stop; ++p) {
      ResultCode st = DecodePlaneRow(&readers[p], codecs[p], dir->fillOrderStage);
      if (st != rc::kOk) status = st;
      if (rc::IsFailure(st)) {
        stop = true;
      } else if (!doc->ProgressTick(1)) {
        status = rc::kCancelled;
        stop = true;
      }
    }
    if (stop) {
      image->pixelAccess->Unlock(&lock);
      break;
    }
    // The predictor works on the stored plane rows (the floating-point one
    // needs them whole), before they are packed to the chunk's width.
    r = dir->predictorStage.owner
            ? dir->predictorStage.rowFunction(row.data, row.data, dir->tileWidth, &dir->predictorStage)
            : rc::kOk;
    if (planeRow < storedPlaneRow)
      for (uint32_t p = 1; p < planes; ++p)
        std::memmove(row.data + p * planeRow, row.data + p * storedPlaneRow, planeRow);
    if (!rc::IsFailure(r)) r = dir->rowConverter.rowFunction(lock.firstRow, row.data, chunk.width, &dir->rowConverter);
    image->pixelAccess->Unlock(&lock);
    if (rc::IsFailure(r)) {
      status = r;
      break;
    }
    if (!doc->ProgressTick(1)) {
      status = rc::kCancelled;
      break;
    }
  }
  for (uint32_t p = 0; p < planes; ++p) readers[p].~PlaneReader();
  MKfree(readers);
  return status;
}

}  // namespace

ResultCode DecodeSeparatePlanes(TiffDirectory* dir, HostImage* image) {
  TiffDocument* doc = dir->document;
  const uint32_t planes = dir->samplesPerPixel;
  if (planes == 0 || planes > kMaxPlanes) return rc::kUnsupportedLayout;
  // A layout no row converter takes fails before a codec is made per plane.
  ResultCode r = Select(&dir->rowConverter, dir, 0);
  if (rc::IsFailure(r)) return r;
  auto* codecs = static_cast<Codec**>(MKallocI(sizeof(Codec*) * planes, 255));
  if (!codecs) return rc::kOutOfMemory;
  uint32_t made = 0;
  for (; made < planes; ++made) {
    r = CreateDecoder(dir->compression, dir, &codecs[made]);
    if (rc::IsFailure(r)) break;
  }
  if (made < planes) {
    for (uint32_t p = 0; p < made; ++p) codecs[p]->Destroy();
    MKfree(codecs);
    return r;
  }
  doc->ProgressStart(dir->progressTotal, PlanarProgressStep(dir->progressTotal));
  const uint64_t bands = dir->chunks.count / planes;
  Buffer staging;
  ResultCode status = rc::kOk;
  bool failed = false;
  for (uint64_t j = 0; j < bands && !failed; ++j) {
    for (uint32_t p = 0; p < planes; ++p) {
      // Whole stored rows: the tile width, also where a tile is cut.
      codecs[p]->rowLength = dir->tileWidth;
      codecs[p]->bitsPerPixel = dir->bitsPerSample;
    }
    if (!doc->ProgressTick(1)) {
      status = rc::kCancelled;
      failed = true;
      break;
    }
    status = DecodeBand(dir, j, bands, codecs, &staging, image);
    for (uint32_t p = 0; p < planes; ++p) {
      ResultCode e = codecs[p]->EndDecodeChunk();
      if (rc::IsFailure(e)) status = e;
    }
    if (rc::IsFailure(status)) failed = true;
    if (!failed && !doc->ProgressTick(1)) {
      status = rc::kCancelled;
      failed = true;
    }
  }
  for (uint32_t p = 0; p < planes; ++p) {
    if (failed) {
      codecs[p]->Abort();
    } else {
      ResultCode f = codecs[p]->FinishDecode();
      if (rc::IsFailure(f)) status = f;
    }
  }
  for (uint32_t p = 0; p < planes; ++p) codecs[p]->Destroy();
  MKfree(codecs);
  return status;
}

ResultCode DecodeWithPageCodec(TiffDirectory* dir, HostImage* image) {
  TiffDocument* doc = dir->document;
  PageCodec* codec = nullptr;
  ResultCode r = CreatePageDecoder(dir->compression, dir, &codec);
  if (rc::IsFailure(r)) return r;
  doc->ProgressStart(dir->progressTotal, ContiguousProgressStep(dir->progressTotal));
  codec->hostImage = image->pixelAccess;
  r = codec->DecodeImage();
  if (rc::IsFailure(r))
    codec->Abort();
  else
    r = codec->FinishDecode();
  codec->Destroy();
  return r;
}
