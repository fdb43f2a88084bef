// Decodes any bytes with the LogLuv/LogL codec (SGILOG for LogL and LogLuv,
// SGILOG24) and the ThunderScan decoder, driven as the decoding loop drives
// them (input in pieces, the codec's rows one after another), then converts
// every decoded row with the row function the page would get. No codec may
// read or write outside its input and its row, every call must either use
// input or finish the row, and the conversions must stay inside their rows.
//
// Input: byte 0 picks the page kind (mod 4: LogL, LogLuv 32-bit, LogLuv
// 24-bit, ThunderScan), bytes 1-2 the row width in pixels (1 to 2048), byte 3
// the rows (1 to 16), byte 4 the piece size (1 to 256); the rest is the
// compressed data.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "container/tiff_directory.h"
#include "fuzz_codec.h"
#include "pixels/row_converter.h"
#include "reading/codec.h"
#include "reading/codec_factory.h"

using namespace fuzzcodec;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 5) return 0;
  const uint32_t kind = data[0] % 4;
  const uint32_t width = 1 + ((uint32_t(data[1]) << 8 | data[2]) % 2048);
  const uint32_t rows = 1 + data[3] % 16;
  const uint32_t pieceSize = 1 + data[4];
  const uint8_t* input = data + 5;
  const size_t inputSize = size - 5;

  DirectoryPtr dir(CreateDirectory(nullptr, nullptr));
  if (!dir) return 0;
  TiffDirectory* d = dir.get();
  d->ifdOffset = 8;  // read from a file
  d->imageWidth = d->tileWidth = width;
  d->imageLength = d->tileLength = rows;
  static const uint16_t kPhotometric[4] = {32844, 32845, 32845, 1};
  static const uint16_t kCompression[4] = {34676, 34676, 34677, 32809};
  static const uint16_t kSamples[4] = {1, 3, 3, 1};
  static const uint16_t kBits[4] = {16, 16, 16, 4};
  d->photometric = kPhotometric[kind];
  d->compression = kCompression[kind];
  d->samplesPerPixel = kSamples[kind];
  d->bitsPerSample = kBits[kind];
  d->bitsPerPixel = uint16_t(kBits[kind] * kSamples[kind]);

  Codec* raw = nullptr;
  if (CreateDecoder(d->compression, d, &raw) != 0) return 0;
  CodecPtr codec(raw);
  RowConverter* conv = &d->rowConverter;
  Check(Select(conv, d, 0) == 0);
  const uint64_t rowBytes = DecodedRowBytes(d, width);
  codec->rowLength = width;
  codec->bitsPerPixel = d->bitsPerPixel;
  Check(codec->BeginDecodeChunk() == 0);

  size_t at = 0;
  for (uint32_t y = 0; y < rows && at < inputSize; ++y) {
    // Each row in a buffer of its own, so that ASan sees any write past it.
    std::vector<uint8_t> row(rowBytes);
    ResultCode r = 1;
    while (r == 1 && at < inputSize) {
      const uint32_t piece = uint32_t(inputSize - at < pieceSize ? inputSize - at : pieceSize);
      std::vector<uint8_t> block(input + at, input + at + piece);
      uint32_t consumed = 0;
      r = codec->DecodeRow(row.data(), block.data(), piece, &consumed);
      Check(consumed <= piece);
      Check(r != 1 || consumed == piece);
      at += consumed;
    }
    if (conv->owner) {
      std::vector<uint8_t> host(uint64_t(width) * 4);
      Check(conv->rowFunction(host.data(), row.data(), width, conv) == 0);
    }
  }
  return 0;
}
