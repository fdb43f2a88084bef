// Decodes any bytes as the lossless JPEG raw data of one DNG tile, driven as
// the decoding loop drives a row codec: input handed over in blocks of any
// size, rows asked for until the tile ends or the codec gives up. Every row
// sits in a buffer of its own, so that ASan sees a write past it.
//
// Input: byte 0 the samples per pixel (1 to 4) and the byte order (bit 7),
// byte 1 the tile width (1 to 256), byte 2 the tile height (1 to 64), byte 3
// the input block size (1 to 256, 0: everything at once), then the stream.
#include <cstdint>
#include <cstring>
#include <vector>

#include "container/tiff_directory.h"
#include "container/tiff_document.h"
#include "reading/codec.h"
#include "reading/codec_factory.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const uint16_t spp = uint16_t(1 + (data[0] & 3));
  const bool big = data[0] & 0x80;
  const uint32_t width = 1 + data[1];
  const uint32_t height = 1 + (data[2] & 63);
  const uint32_t block = data[3];
  const uint8_t* stream = data + 4;
  const size_t length = size - 4;

  TiffDocument* doc = CreateDocument(0);
  doc->header.byteOrder = big ? kByteOrderBig : kByteOrderLittle;
  TiffDirectory* dir = CreateDirectory(doc, nullptr);
  dir->ifdOffset = 8;
  dir->photometric = spp == 1 ? 32803 : 34892;
  dir->compression = 7;
  dir->samplesPerPixel = spp;
  dir->bitsPerSample = 12;
  dir->bitsPerPixel = uint16_t(12 * spp);
  dir->imageWidth = dir->tileWidth = width;
  dir->imageLength = dir->tileLength = height;
  dir->isTiled = 1;
  dir->rowConverter.chunkHeight = height;

  Codec* codec = nullptr;
  if (CreateDecoder(7, dir, &codec) == 0 && codec) {
    if (dir->bitsPerPixel != 16 * spp) __builtin_trap();
    codec->rowLength = width;
    codec->bitsPerPixel = dir->bitsPerPixel;
    if (codec->BeginDecodeChunk() == 0) {
      const uint32_t rowBytes = width * 2 * spp;
      if (codec->rowLength != rowBytes) __builtin_trap();
      size_t at = 0;
      size_t piece = block ? (length - at < block ? length - at : block) : length;
      for (uint32_t y = 0; y < height; ++y) {
        std::vector<uint8_t> row(rowBytes);
        uint32_t consumed = 0;
        ResultCode st = codec->DecodeRow(row.data(), stream + at, uint32_t(piece), &consumed);
        bool stop = false;
        while (st == 1) {
          at += piece;
          if (at >= length) {
            stop = true;  // the loop's data-ended-early warning
            break;
          }
          piece = block ? (length - at < block ? length - at : block) : length - at;
          st = codec->DecodeRow(row.data(), stream + at, uint32_t(piece), &consumed);
        }
        if (stop) break;
        if (consumed > piece) __builtin_trap();
        at += consumed;
        piece -= consumed;
        if (st != 0) break;  // failures and warnings end the chunk
      }
      codec->EndDecodeChunk();
    }
    codec->Destroy();
  }
  DestroyDirectory(dir);
  DestroyDocument(doc);
  return 0;
}
