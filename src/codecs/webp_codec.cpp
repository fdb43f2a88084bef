// WebP row codec. Each strip or tile holds one complete WebP image (RIFF,
// lossy VP8 or lossless VP8L, alpha optional) whose width is the chunk's row
// width: the image width for strips, the tile width for tiles. Its height is
// the strip's rows (the last strip of a page is shorter) or the whole tile
// length (tiles at the bottom edge are coded whole), so any height from 1 to
// the rows per strip or tile length is taken and the rows the chunk needs are
// handed out. Pages must be 8-bit RGB or RGBA, contiguous, the only kinds
// the TIFF WebP convention has; others are refused with the codec's
// 0x82660006.
//
// The image decodes incrementally as the chunk's pieces arrive, into a buffer
// sized from the image's own header once that header has been checked
// against the chunk, so a chunk holds at most one image of its declared size;
// rows that are complete go out at once, and damaged or cut data ends the
// chunk with the loop's data-ended-early warning after the rows before it.
// Horizontal differencing has no meaning here; the page's Predictor tag is
// not expected with WebP.
#include "codecs/webp_codec.h"

#include <cstring>

#include "container/tiff_directory.h"

namespace {
// WebP's first bytes: the RIFF header, then the chunk that gives the size
// (VP8X, VP8 or VP8L) well within this.
constexpr uint32_t kHeaderLimit = 4096;
// The largest image WebP can code, 16383 x 16383 RGBA, is 1 GiB.
constexpr uint64_t kImageLimit = uint64_t(1) << 30;
}  // namespace

WebPCodec::WebPCodec(TiffDirectory* dir)
    : Codec(dir),
      phase(Phase::kHeader),
      channels(0),
      nextRow(0),
      imageRows(0),
      header(nullptr),
      headerLength(0),
      image(nullptr),
      imageCapacity(0) {}

WebPCodec::~WebPCodec() {
  engine.End();
  MKfree(header);
  MKfree(image);
}

ResultCode WebPCodec::InitDecode() {
  if (!directory) return rc::kInvalidArgument;
  const TiffDirectory& d = *directory;
  if (d.bitsPerSample != 8 || (d.samplesPerPixel != 3 && d.samplesPerPixel != 4) || d.planarConfig == 2)
    return rc::kUnsupportedCompression;
  channels = d.samplesPerPixel;
  return rc::kOk;
}

ResultCode WebPCodec::BeginDecodeChunk() {
  engine.End();
  phase = Phase::kHeader;
  nextRow = 0;
  imageRows = 0;
  headerLength = 0;
  rowFill = 0;
  RowLengthToBytes();
  return rc::kOk;
}

ResultCode WebPCodec::StartImage() {
  uint32_t width = 0, height = 0;
  int r = DWebP::GetSize(header, headerLength, &width, &height);
  if (r == DWebP::kNeedsInput) return headerLength < kHeaderLimit ? rc::kOk : rc::kWarnDataEndedEarly;
  // A strip's image has its rows (never more than the page's); a tile's may
  // run past the page's bottom edge, up to the tile length.
  uint32_t rowsLimit = directory ? directory->tileLength : 0;
  if (directory && !directory->isTiled && directory->imageLength < rowsLimit) rowsLimit = directory->imageLength;
  if (r != DWebP::kComplete || uint64_t(width) * channels != rowLength || height > rowsLimit)
    return rc::kWarnDataEndedEarly;
  const uint64_t bytes = uint64_t(height) * rowLength;
  if (bytes > kImageLimit) return rc::kWarnDataEndedEarly;
  if (bytes > imageCapacity) {
    MKfree(image);
    imageCapacity = 0;
    image = static_cast<uint8_t*>(MKallocI(bytes, 255));
    if (!image) return rc::kOutOfMemory;
    imageCapacity = bytes;
  }
  if (engine.Start(image, bytes, rowLength, int(channels)) != 0) return rc::kOutOfMemory;
  imageRows = height;
  phase = Phase::kDecoding;
  r = engine.Append(header, headerLength);
  if (r == DWebP::kDataError) return rc::kWarnDataEndedEarly;
  if (r == DWebP::kComplete) phase = Phase::kComplete;
  return rc::kOk;
}

ResultCode WebPCodec::Feed(const uint8_t* input, uint32_t length) {
  if (phase == Phase::kHeader) {
    // Only the first bytes are kept here; the whole piece goes to the
    // decoder once the size is known.
    const uint32_t room = kHeaderLimit - headerLength;
    const uint32_t n = length < room ? length : room;
    if (!header) {
      header = static_cast<uint8_t*>(MKallocI(kHeaderLimit, 255));
      if (!header) return rc::kOutOfMemory;
    }
    std::memcpy(header + headerLength, input, n);
    headerLength += n;
    ResultCode r = StartImage();
    if (r != rc::kOk || phase == Phase::kHeader || n == length) return r;
    input += n;
    length -= n;
  }
  if (phase != Phase::kDecoding) return rc::kOk;
  int r = engine.Append(input, length);
  if (r == DWebP::kDataError) return rc::kWarnDataEndedEarly;
  if (r == DWebP::kComplete) phase = Phase::kComplete;
  return rc::kOk;
}

ResultCode WebPCodec::DecodeRow(uint8_t* row, const uint8_t* input, uint32_t inputLength, uint32_t* consumed) {
  *consumed = 0;
  if (phase == Phase::kFailed) return rc::kWarnDataEndedEarly;
  if (nextRow >= engine.RowsDone() && inputLength) {
    // Pieces are taken whole: the decoder keeps what it needs of them.
    *consumed = inputLength;
    if (phase == Phase::kHeader || phase == Phase::kDecoding) {
      ResultCode r = Feed(input, inputLength);
      if (r != rc::kOk) {
        phase = Phase::kFailed;
        return r;
      }
    }
  }
  if (nextRow < engine.RowsDone() && nextRow < imageRows) {
    std::memcpy(row, image + uint64_t(nextRow) * rowLength, rowLength);
    ++nextRow;
    return rc::kOk;
  }
  // More input is needed; an image that is complete has no more rows, and the
  // loop's warning follows when the chunk's data runs out.
  return 1;
}

ResultCode WebPCodec::FinishDecode() {
  engine.End();
  return rc::kOk;
}

void WebPCodec::Abort() { engine.End(); }

ResultCode WebPCodec::InitEncode() { return rc::kUnsupportedCompression; }

bool WebPCodec::DecodeChunkWhole(uint8_t* destination, uint64_t bytes, const uint8_t* input, uint32_t length) {
  uint32_t width = 0, height = 0;
  if (DWebP::GetSize(input, length, &width, &height) != DWebP::kComplete) return false;
  if (uint64_t(width) * channels != rowLength || uint64_t(height) * rowLength != bytes) return false;
  return DWebP::DecodeInto(input, length, destination, bytes, rowLength, int(channels)) == 0;
}
