#include "codecs/jpeg_codec.h"

#include <cstring>

#include "container/tiff_directory.h"
#include "container/tiff_document.h"
#include "container/tiff_entry.h"
#include "pixels/row_converter.h"
#include "platform/runtime.h"
#include "reading/codec.h"

namespace {

constexpr uint16_t kJpegTables = 347;
constexpr uint16_t kJpegProc = 512;
constexpr uint16_t kJpegInterchangeFormat = 513;
constexpr uint16_t kJpegInterchangeFormatLength = 514;
constexpr uint16_t kJpegRestartInterval = 515;
constexpr uint16_t kJpegQTables = 519;
constexpr uint16_t kJpegDcTables = 520;
constexpr uint16_t kJpegAcTables = 521;
constexpr uint16_t kYCbCrSubSampling = 530;
// Written by some old-style writers beside JPEGInterchangeFormat: the strips
// continue the stream that the interchange format begins.
constexpr uint16_t kOldStyleStripsFollow = 32934;

const uint8_t kSoi[2] = {0xFF, 0xD8};
const uint8_t kEoi[2] = {0xFF, 0xD9};

uint32_t HostPixelBytes(uint32_t kind) {
  switch (kind) {
    case pixelkind::kGray8:
    case pixelkind::kPalette8:
      return 1;
    case pixelkind::kGrayAlpha:
      return 2;
    case pixelkind::kBgr:
      return 3;
    case pixelkind::kBgra:
      return 4;
    default:
      return 0;
  }
}

uint16_t PhotometricOf(TiffDirectory* d) {
  const TiffEntry* e = FindEntry(&d->entries, tag::kPhotometric);
  return e ? uint16_t(GetSingleValue(e)) : d->photometric;
}

}  // namespace

JpegCodec::JpegCodec(TiffDirectory* dir)
    : PageCodec(dir),
      header(nullptr),
      streamSize(0),
      ranOut(0),
      convertedRow(nullptr),
      rawComponents(0),
      targetLock{},
      targetLocked(0) {
  sampleBits = 8;
  decoder = nullptr;
  encoder = nullptr;
}

JpegCodec::~JpegCodec() {
  MKfree(header);
  MKfree(convertedRow);
}

void JpegCodec::Destroy() { DeleteCodecObject(this); }

ResultCode JpegCodec::InitDecode() {
  if (!directory || (directory->compression != 6 && directory->compression != 7)) return rc::kInvalidArgument;
  const TiffEntry* proc = FindEntry(&directory->entries, kJpegProc);
  if (proc && GetSingleValue(proc) != 1) return rc::kUnsupportedCompression;
  // Host rows hold 8-bit samples; 12-bit JPEG is another coding process. Every
  // sample must be 8 bits: the engine's rows hold one byte a sample, and the
  // row converter steps by the page's bits per pixel.
  if (directory->bitsPerSample != 8 || directory->bitsPerPixel != 8u * directory->samplesPerPixel)
    return rc::kUnsupportedCompression;
  return rc::kOk;
}

ResultCode JpegCodec::FinishDecode() { return rc::kOk; }
void JpegCodec::Abort() {}

ResultCode JpegCodec::InitEncode() {
  if (!directory || directory->compression != 7) return rc::kUnsupportedCompression;
  // Grey or colour only: a palette page would come out as grey with a
  // colour map, anything else as garbage.
  const uint32_t bpp = directory->bitsPerPixel;
  const uint16_t photometric = directory->photometric;
  const bool grey = bpp == 8 && directory->samplesPerPixel == 1 && (photometric == 0 || photometric == 1);
  const bool colour = bpp == 24 && directory->samplesPerPixel == 3 && (photometric == 2 || photometric == 6);
  if (!grey && !colour) return rc::kUnsupportedCompression;
  return rc::kOk;
}

ResultCode JpegCodec::FinishEncode() { return rc::kOk; }

void JpegCodec::WriteOutput(const uint8_t* bytes, uint32_t length) {
  PageCodec::WriteOutput(bytes, length);
  if (rc::IsFailure(status)) hookFailed = 1;
}

void JpegCodec::GetRows(uint8_t* destination, uint32_t length) {
  PageCodec::GetRows(destination, length);
  if (rc::IsFailure(status)) hookFailed = 1;
}

uint32_t JpegCodec::ReadInput(uint8_t* destination, uint32_t capacity) {
  if (pieceIndex >= pieces.count) ranOut = 1;
  return PageCodec::ReadInput(destination, capacity);
}

void JpegCodec::PutRows(const uint8_t* bytes, uint32_t length) {
  if (convertedRow && rawComponents) {
    // The engine hands whole rows of the chunk's width.
    const uint32_t width = x1 - x0;
    const uint32_t rawRow = width * rawComponents;
    while (length >= rawRow && rawRow) {
      const ResultCode r = directory->rowConverter.rowFunction(convertedRow, bytes, width, &directory->rowConverter);
      if (rc::IsFailure(r)) {
        status = r;
        hookFailed = 1;
        return;
      }
      PageCodec::PutRows(convertedRow, width * hostPixelBytes);
      if (rc::IsFailure(status)) {
        hookFailed = 1;
        return;
      }
      bytes += rawRow;
      length -= rawRow;
    }
    return;
  }
  PageCodec::PutRows(bytes, length);
  if (rc::IsFailure(status)) hookFailed = 1;
}

uint8_t* JpegCodec::RowTarget(uint32_t count, int32_t* stride) {
  if (rawComponents || !hostImage || count == 0 || rowFill != 0 || hostPixelBytes == 0) return nullptr;
  const uint64_t first = uint64_t(y0) + rowsDone;
  if (first + count > yLimit) return nullptr;
  PixelRect rect{x0, uint32_t(first), x1, uint32_t(first + count)};
  targetLock = PixelLock{};
  const ResultCode r = hostImage->Lock(&rect, 2, &targetLock);
  if (rc::IsFailure(r)) {
    status = r;
    hookFailed = 1;
    return nullptr;
  }
  targetLocked = 1;
  *stride = targetLock.rowStride;
  return targetLock.firstRow;
}

void JpegCodec::RowsPlaced(uint32_t count) {
  if (!targetLocked) return;
  targetLocked = 0;
  rowsDone += count;
  const ResultCode r = hostImage->Unlock(&targetLock);
  if (rc::IsFailure(r)) {
    status = r;
    hookFailed = 1;
  }
}

bool JpegCodec::AddStreamPiece(uint64_t position, uint64_t length) {
  // Lengths computed from the file may have wrapped or run past the end.
  if (position >= streamSize || length == 0) return false;
  if (length > streamSize - position) length = streamSize - position;
  if (length > 0xFFFFFFFFull) length = 0xFFFFFFFFull;
  return pieces.Append(InputPiece{uint32_t(position), uint32_t(length), nullptr});
}

bool JpegCodec::AddMemoryPiece(const uint8_t* bytes, uint32_t length) {
  return pieces.Append(InputPiece{0, length, bytes});
}

bool JpegCodec::TakeRanOut() {
  const bool out = ranOut != 0;
  ranOut = 0;
  if (out && status == rc::kInvalidArgument) status = rc::kOk;
  return out;
}

ResultCode JpegCodec::PrepareOutput() {
  TiffDirectory* d = directory;
  hostPixelBytes = HostPixelBytes(ClassifyPixelKind(d));
  if (hostPixelBytes == 0 || d->bitsPerSample != 8 || d->samplesPerPixel == 0) return rc::kUnsupportedCompression;
  expectedComponents = d->samplesPerPixel;
  const uint16_t photometric = PhotometricOf(d);
  // Grey, YCbCr and RGB come out of the engine as host pixels; other sample
  // sets come out as stored and go through the converter that an
  // uncompressed page with the same samples selects.
  const bool direct = (d->samplesPerPixel == 1 && photometric == 1 && hostPixelBytes == 1) ||
                      (d->samplesPerPixel == 3 && (photometric == 2 || photometric == 6) && hostPixelBytes == 3);
  rawComponents = 0;
  if (direct) return rc::kOk;
  const ResultCode r = Select(&d->rowConverter, d, 0);
  if (rc::IsFailure(r)) return r;
  if (!d->rowConverter.owner) return rc::kOk;  // the stored samples are host pixels
  rawComponents = d->samplesPerPixel;
  const uint64_t bytes = uint64_t(d->imageWidth > d->tileWidth ? d->imageWidth : d->tileWidth) * hostPixelBytes;
  convertedRow = static_cast<uint8_t*>(MKallocI(bytes ? bytes : 1, 255));
  return convertedRow ? rc::kOk : rc::kOutOfMemory;
}

ResultCode JpegCodec::DecodeImage() {
  sampleBits = 8;
  TiffDirectory* d = directory;
  if (!d || !d->document || !stream) return rc::kInvalidArgument;
  bitsPerPixel = d->bitsPerPixel;
  const int rgb = PhotometricOf(d) == 2 ? 1 : 0;
  const int64_t size = stream->Size();
  if (StreamFailed(size)) return StreamCode(size);
  streamSize = uint64_t(size);
  ResultCode r = PrepareOutput();
  if (rc::IsFailure(r)) return r;
  return d->compression == 6 ? DecodeOldStyle(rgb) : DecodeNewStyle(rgb);
}

ResultCode JpegCodec::DecodeNewStyle(int rgb) {
  TiffDirectory* d = directory;
  const TiffEntry* tables = FindEntry(&d->entries, kJpegTables);
  if (tables && !ValuesInEntry(tables) && tables->count > 2)
    AddStreamPiece(EntryValueField(tables), uint64_t(tables->count) - 2);  // without its EOI
  ResultCode r = ReadCommonTables();
  TakeRanOut();  // a table stream has no EOI: its end is the end of the tables
  if (rc::IsFailure(status)) return status;
  if (rc::IsFailure(r)) return r;
  bool damaged = false;
  uint32_t skip = 2;
  maxFrameWidth = d->tileWidth;
  maxFrameHeight = d->tileLength;
  for (uint64_t i = 0; i < d->chunks.count; ++i) {
    const ChunkRecord& c = d->chunks[i];
    if (uint64_t(c.offset) + skip >= streamSize || c.byteCount <= skip) {
      // Nothing of the chunk is in the file: its rectangle keeps what the
      // host image held (and no SOI piece is left for the next chunk).
      damaged = true;
      skip = 0;
      continue;
    }
    if (skip && !tables) {
      uint8_t b[2] = {0, 0};
      const int64_t got = stream->ReadAt(b, 2, 0, int64_t(c.offset));
      if (!StreamFailed(got) && b[1] == 0xD8) {
        skip = 0;
      } else {
        b[1] = 0;
        const int64_t again = stream->ReadAt(b, 2, 0, int64_t(c.offset) + 2);
        if ((StreamFailed(again) || b[1] != 0xD8) && !AddMemoryPiece(kSoi, 2)) return rc::kOutOfMemory;
      }
    }
    const uint64_t length = uint64_t(c.byteCount) - skip;
    if (!AddStreamPiece(uint64_t(c.offset) + skip, length)) return rc::kOutOfMemory;
    skip = 0;
    x0 = c.x;
    y0 = c.y;
    x1 = c.x + c.width;
    yLimit = c.y + c.height;
    rowFill = 0;
    rowsDone = 0;
    inputBytesHint = length;
    r = DecodeChunck(c.width, c.height, rgb);
    if (TakeRanOut()) damaged = true;
    if (rc::IsFailure(status)) return status;
    if (rc::IsFailure(r)) return r;
    if (r != rc::kOk) damaged = true;
  }
  FinishDecompress();
  return damaged ? rc::kWarnDataEndedEarly : rc::kOk;
}

ResultCode JpegCodec::DecodeOldStyle(int rgb) {
  TiffDirectory* d = directory;
  // The frame is the whole page; a stream's frame may be padded to whole
  // data units, never more.
  maxFrameWidth = d->imageWidth + 32 > d->imageWidth ? d->imageWidth + 32 : d->imageWidth;
  maxFrameHeight = d->imageLength + 32 > d->imageLength ? d->imageLength + 32 : d->imageLength;
  const TiffEntry* interchange = FindEntry(&d->entries, kJpegInterchangeFormat);
  ResultCode r = rc::kOk;
  bool damaged = false;
  x0 = 0;
  y0 = 0;
  x1 = d->imageWidth;
  yLimit = d->imageLength;
  rowFill = 0;
  rowsDone = 0;
  SetFrame(d->imageWidth, d->imageLength, rgb);
  if (interchange) {
    const uint64_t start = GetSingleValue(interchange);
    const TiffEntry* lengthEntry = FindEntry(&d->entries, kJpegInterchangeFormatLength);
    uint64_t length = lengthEntry ? GetSingleValue(lengthEntry) : 0;
    if (length == 0) length = start < streamSize ? streamSize - start : 0;
    uint8_t b[2] = {0, 0};
    const int64_t got = stream->ReadAt(b, 2, 0, int64_t(start));
    if (StreamFailed(got) || b[1] != 0xD8) AddMemoryPiece(kSoi, 2);
    AddStreamPiece(start, length);
    inputBytesHint = length;
    if (FindEntry(&d->entries, kOldStyleStripsFollow) && d->chunks.count) {
      // The strips continue the stream as one span; its end is the furthest
      // chunk end, so that offsets out of order cannot wrap the length.
      const uint64_t first = d->chunks[0].offset;
      uint64_t end = first;
      for (uint64_t i = 0; i < d->chunks.count; ++i) {
        const uint64_t e = uint64_t(d->chunks[i].offset) + d->chunks[i].byteCount;
        if (e > end) end = e;
      }
      if (!AddStripsWithRestarts(start + length)) {
        AddStreamPiece(first, end - first);
        AddMemoryPiece(kEoi, 2);
      }
      inputBytesHint += end - first;
      for (uint64_t i = 0; i + 1 < d->chunks.count; ++i) {
        r = Decode(1, d->chunks[i].height);
        if (TakeRanOut()) damaged = true;
        if (rc::IsFailure(status)) return status;
        if (rc::IsFailure(r)) return r;
        if (r != rc::kOk) damaged = true;
      }
    }
  } else {
    r = BuildHeader();
    if (rc::IsFailure(r)) return r;
  }
  r = Decode(1, 0xFFFFFFFFu);
  if (TakeRanOut()) damaged = true;
  FinishDecompress();
  if (rc::IsFailure(status)) return status;
  if (rc::IsFailure(r)) return r;
  return damaged || r != rc::kOk ? rc::kWarnDataEndedEarly : rc::kOk;
}

bool JpegCodec::AddStripsWithRestarts(uint64_t headerEnd) {
  // Writers of this variant code every strip as an entropy-coded segment of
  // its own after a stream that ends before the strips: where the strips
  // hold whole rows of data units and carry no restart markers, a restart
  // interval of one strip and a restart marker after each strip make them
  // one scan again.
  TiffDirectory* d = directory;
  if (d->chunks.count < 2 || headerEnd > d->chunks[0].offset) return false;
  if (const TiffEntry* restart = FindEntry(&d->entries, kJpegRestartInterval))
    if (GetSingleValue(restart) != 0) return false;
  uint32_t unitWidth = 8, unitHeight = 8;
  if (PhotometricOf(d) == 6 && d->samplesPerPixel == 3) {
    uint16_t f[2] = {2, 2};
    if (const TiffEntry* sub = FindEntry(&d->entries, kYCbCrSubSampling)) ReadU16s(sub, f, 2, d->document);
    if ((f[0] != 1 && f[0] != 2 && f[0] != 4) || (f[1] != 1 && f[1] != 2 && f[1] != 4)) return false;
    unitWidth = 8u * f[0];
    unitHeight = 8u * f[1];
  }
  if (d->tileLength == 0 || d->tileLength % unitHeight != 0) return false;
  const uint64_t interval =
      (uint64_t(d->imageWidth) + unitWidth - 1) / unitWidth * (uint64_t(d->tileLength) / unitHeight);
  if (interval == 0 || interval > 0xFFFF) return false;
  MKfree(header);
  header = static_cast<uint8_t*>(MKallocI(6 + 16, 255));
  if (!header) return false;
  const uint8_t dri[6] = {0xFF, 0xDD, 0x00, 0x04, uint8_t(interval >> 8), uint8_t(interval)};
  std::memcpy(header, dri, 6);
  for (uint32_t k = 0; k < 8; ++k) {
    header[6 + 2 * k] = 0xFF;
    header[7 + 2 * k] = uint8_t(0xD0 + k);
  }
  AddMemoryPiece(header, 6);
  for (uint64_t i = 0; i < d->chunks.count; ++i) {
    AddStreamPiece(d->chunks[i].offset, d->chunks[i].byteCount);
    if (i + 1 < d->chunks.count) AddMemoryPiece(header + 6 + 2 * (i & 7), 2);
  }
  AddMemoryPiece(kEoi, 2);
  return true;
}

ResultCode JpegCodec::BuildHeader() {
  TiffDirectory* d = directory;
  const uint32_t n = d->samplesPerPixel & 0xFF;
  // Four tables of each kind at most: more components have no stream to
  // assemble.
  if (n < 1 || n > 4) return rc::kUnsupportedCompression;
  const TiffEntry* qEntry = FindEntry(&d->entries, kJpegQTables);
  const TiffEntry* dcEntry = FindEntry(&d->entries, kJpegDcTables);
  const TiffEntry* acEntry = FindEntry(&d->entries, kJpegAcTables);
  if (!qEntry || !dcEntry || !acEntry) return rc::kRecordTooSmall;
  uint32_t q[4], dc[4], ac[4];
  TiffDocument* doc = d->document;
  // Each entry must hold an offset for every component.
  if (ReadU32s(qEntry, q, n, doc) != n || ReadU32s(dcEntry, dc, n, doc) != n || ReadU32s(acEntry, ac, n, doc) != n)
    return rc::kRecordTooSmall;
  // SOI and JFIF 20, per component two Huffman tables of at most 5 + 16 +
  // 256 and a quantisation table of 69, restart interval 6, frame 10 + 3n,
  // scan 8 + 2n.
  const uint32_t capacity = 20 + n * (2 * (5 + 16 + 256) + 69) + 6 + 10 + 3 * n + 8 + 2 * n;
  MKfree(header);
  header = static_cast<uint8_t*>(MKallocI(capacity, 255));
  if (!header) return rc::kOutOfMemory;
  uint8_t* p = header;
  auto put16 = [&](uint32_t v) {
    *p++ = uint8_t(v >> 8);
    *p++ = uint8_t(v);
  };
  const uint16_t photometric = PhotometricOf(d);
  *p++ = 0xFF;
  *p++ = 0xD8;
  if (photometric != 2) {
    // RGB pages get no JFIF segment: it would declare YCbCr.
    const uint8_t jfif[] = {0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I', 'F', 0x00, 0x01, 0x01, 0x01};
    std::memcpy(p, jfif, sizeof jfif);
    p += sizeof jfif;
    put16(d->xDpi & 0xFFFF);
    put16(d->yDpi & 0xFFFF);
    *p++ = 0;
    *p++ = 0;
  }
  // TIFF 6.0's Huffman tables are 16 counts followed by as many values as
  // the counts add up to (162 and 12 only for the standard tables).
  auto huffman = [&](uint32_t offset, uint8_t classAndId) -> ResultCode {
    uint8_t counts[16];
    int64_t got = stream->ReadAt(counts, 16, 0, offset);
    if (StreamFailed(got)) return rc::kRecordTooSmall;
    uint32_t sum = 0;
    for (uint8_t c : counts) sum += c;
    if (sum == 0 || sum > 256) return rc::kRecordTooSmall;
    *p++ = 0xFF;
    *p++ = 0xC4;
    put16(2 + 1 + 16 + sum);
    *p++ = classAndId;
    std::memcpy(p, counts, 16);
    p += 16;
    got = stream->ReadAt(p, sum, 0, int64_t(offset) + 16);
    if (StreamFailed(got)) return rc::kRecordTooSmall;
    p += sum;
    return rc::kOk;
  };
  for (uint32_t k = 0; k < n; ++k)
    if (ResultCode r = huffman(ac[k], uint8_t(0x10 + k)); r != rc::kOk) return r;
  for (uint32_t k = 0; k < n; ++k)
    if (ResultCode r = huffman(dc[k], uint8_t(k)); r != rc::kOk) return r;
  for (uint32_t k = 0; k < n; ++k) {
    const uint8_t dqt[] = {0xFF, 0xDB, 0x00, 0x43, uint8_t(k)};
    std::memcpy(p, dqt, sizeof dqt);
    p += sizeof dqt;
    if (StreamFailed(stream->ReadAt(p, 64, 0, q[k]))) return rc::kRecordTooSmall;
    p += 64;
  }
  if (const TiffEntry* restart = FindEntry(&d->entries, kJpegRestartInterval)) {
    const uint32_t interval = GetSingleValue(restart);
    if (interval && interval <= 0xFFFF) {
      const uint8_t dri[] = {0xFF, 0xDD, 0x00, 0x04};
      std::memcpy(p, dri, sizeof dri);
      p += sizeof dri;
      put16(interval);
    }
  }
  // Chroma subsampling belongs to YCbCr only; its default is 2 x 2.
  uint8_t sampling = 0x11;
  if (photometric == 6) {
    sampling = 0x22;
    if (const TiffEntry* sub = FindEntry(&d->entries, kYCbCrSubSampling)) {
      uint16_t f[2] = {2, 2};
      if (ReadU16s(sub, f, 2, doc) == 2) sampling = uint8_t(((f[0] & 0xFF) << 4) | (f[1] & 0x0F));
    }
  }
  *p++ = 0xFF;
  *p++ = 0xC0;
  put16(3 * n + 8);
  *p++ = 8;
  put16(d->imageLength & 0xFFFF);
  put16(d->imageWidth & 0xFFFF);
  *p++ = uint8_t(n);
  for (uint32_t k = 1; k <= n; ++k) {
    *p++ = uint8_t(k);
    *p++ = k == 1 ? sampling : 0x11;
    *p++ = uint8_t(k - 1);
  }
  *p++ = 0xFF;
  *p++ = 0xDA;
  put16(2 * n + 6);
  *p++ = uint8_t(n);
  for (uint32_t k = 1; k <= n; ++k) {
    *p++ = uint8_t(k);
    *p++ = uint8_t((k - 1) * 0x11);
  }
  *p++ = 0x00;
  *p++ = 0x3F;
  *p++ = 0x00;
  if (!AddMemoryPiece(header, uint32_t(p - header))) return rc::kOutOfMemory;
  uint64_t total = 0;
  for (uint64_t i = 0; i < d->chunks.count; ++i) {
    AddStreamPiece(d->chunks[i].offset, d->chunks[i].byteCount);
    total += d->chunks[i].byteCount;
  }
  if (!AddMemoryPiece(kEoi, 2)) return rc::kOutOfMemory;
  inputBytesHint = total;
  return rc::kOk;
}

ResultCode JpegCodec::EncodeImage() {
  TiffDirectory* d = directory;
  if (!d || !d->document || !stream) return rc::kInvalidArgument;
  bitsPerPixel = d->bitsPerPixel;
  x0 = 0;
  y0 = 0;
  x1 = d->imageWidth;
  yLimit = d->imageLength;
  rowFill = 0;
  rowsDone = 0;
  const int colour = bitsPerPixel == 24 ? 1 : 0;
  int64_t p = stream->Position();
  if (StreamFailed(p)) return StreamCode(p);
  if (p > 0xFFFFFFFFll) return rc::kCompressInitError;
  const uint32_t tablesStart = uint32_t(p);
  if (!SetEntry(&d->entries, tag::kPhotometric, colour ? 6 : 1, fieldtype::kShort) ||
      !SetEntry(&d->entries, kJpegProc, 1, fieldtype::kShort) ||
      !SetEntry(&d->entries, kJpegTables, tablesStart, fieldtype::kUndefined))
    return rc::kOutOfMemory;
  d->photometric = colour ? 6 : 1;
  ResultCode r = EncodeTables(colour, d->imageWidth, d->imageLength, int(d->compressionLevel & 0xFF));
  if (rc::IsFailure(status)) return status;
  if (rc::IsFailure(r)) return r;
  p = stream->Position();
  if (StreamFailed(p)) return StreamCode(p);
  if (p > 0xFFFFFFFFll || uint64_t(p) < tablesStart) return rc::kCompressError;
  const uint32_t dataStart = uint32_t(p);
  FindEntry(&d->entries, kJpegTables)->count = dataStart - tablesStart;
  if (!SetEntry(&d->entries, tag::kStripOffsets, dataStart, fieldtype::kLong)) return rc::kOutOfMemory;
  r = EncodeData();
  if (rc::IsFailure(status)) return status;
  if (rc::IsFailure(r)) return r;
  p = stream->Position();
  if (StreamFailed(p)) return StreamCode(p);
  if (p > 0xFFFFFFFFll || uint64_t(p) < dataStart) return rc::kCompressError;
  if (!SetEntry(&d->entries, tag::kStripByteCounts, uint32_t(p) - dataStart, fieldtype::kLong)) return rc::kOutOfMemory;
  return rc::kOk;
}
