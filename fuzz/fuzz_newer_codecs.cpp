// Decodes any bytes with the ZSTD, LZMA and WebP row codecs, driven as the
// decoding loop drives them (input in pieces, the chunk's rows one after
// another, a second chunk through the same codec), and through their
// whole-chunk path. No codec may read or write outside its input and its
// row, every call must either use input or finish the row, and a row's result
// is success, "more input" or the data-ended-early warning.
//
// Input: byte 0 picks the codec (mod 3: ZSTD, LZMA, WebP) and the sample
// layout (/3 mod 4), bytes 1-2 the row width in pixels (1 to 1024), byte 3
// the rows (1 to 32), byte 4 the piece size (1 to 256, 0: the whole chunk
// and the whole-chunk path first); the rest is the chunk's bytes.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "container/tiff_directory.h"
#include "fuzz_codec.h"
#include "reading/codec.h"
#include "reading/codec_factory.h"

using namespace fuzzcodec;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 5) return 0;
  static const uint16_t kCompression[3] = {50000, 34925, 50001};
  const uint16_t compression = kCompression[data[0] % 3];
  const uint32_t layout = (data[0] / 3) % 4;
  const uint32_t width = 1 + ((uint32_t(data[1]) << 8 | data[2]) % 1024);
  const uint32_t rows = 1 + data[3] % 32;
  const uint32_t pieceSize = data[4];
  const uint8_t* input = data + 5;
  const size_t inputSize = size - 5;

  DirectoryPtr dir(CreateDirectory(nullptr, nullptr));
  if (!dir) return 0;
  TiffDirectory* d = dir.get();
  d->ifdOffset = 8;  // read from a file
  d->imageWidth = d->tileWidth = width;
  d->imageLength = d->tileLength = rows;
  d->compression = compression;
  d->planarConfig = 1;
  // WebP takes RGB and RGBA only; the others also grey of 8 and 16 bits.
  static const uint16_t kSamples[4] = {3, 4, 1, 1};
  static const uint16_t kBits[4] = {8, 8, 8, 16};
  d->samplesPerPixel = kSamples[compression == 50001 ? layout % 2 : layout];
  d->bitsPerSample = kBits[compression == 50001 ? layout % 2 : layout];
  d->bitsPerPixel = uint16_t(d->samplesPerPixel * d->bitsPerSample);
  d->photometric = d->samplesPerPixel == 1 ? 1 : 2;

  Codec* raw = nullptr;
  if (CreateDecoder(compression, d, &raw) != 0) return 0;
  CodecPtr codec(raw);
  const uint64_t rowBytes = (uint64_t(width) * d->bitsPerPixel + 7) / 8;

  for (int chunk = 0; chunk < 2; ++chunk) {
    codec->rowLength = width;
    codec->bitsPerPixel = d->bitsPerPixel;
    Check(codec->BeginDecodeChunk() == 0);
    Check(codec->rowLength == rowBytes);
    if (pieceSize == 0 && chunk == 0) {
      std::vector<uint8_t> all(rowBytes * rows);
      std::vector<uint8_t> block(input, input + inputSize);
      codec->DecodeChunkWhole(all.data(), all.size(), block.data(), uint32_t(block.size()));
    }
    // As the loop does: the current piece stays alive while the codec works
    // on it (an engine keeps its place in it), the next one is fetched only
    // after result 1, and an empty piece tells the codec the data ended.
    const uint32_t piece = pieceSize ? pieceSize : uint32_t(inputSize ? inputSize : 1);
    size_t at = 0, used = 0;
    std::vector<uint8_t> block;
    auto next = [&]() {
      const size_t n = inputSize - at < piece ? inputSize - at : piece;
      block.assign(input + at, input + at + n);
      at += n;
      used = 0;
      return n > 0;
    };
    next();
    bool ended = false;
    for (uint32_t y = 0; y < rows && !ended; ++y) {
      // Each row in a buffer of its own, so that ASan sees any write past it.
      std::vector<uint8_t> row(rowBytes);
      uint32_t consumed = 0;
      uint32_t left = uint32_t(block.size() - used);
      ResultCode r = codec->DecodeRow(row.data(), block.data() + used, left, &consumed);
      while (r == 1) {
        Check(consumed == left);
        if (!next()) {
          r = codec->DecodeRow(row.data(), block.data(), 0, &consumed);
          Check(consumed == 0);
          if (r == 1) r = rc::kWarnDataEndedEarly;
          break;
        }
        left = uint32_t(block.size());
        r = codec->DecodeRow(row.data(), block.data(), left, &consumed);
      }
      Check(consumed <= left);
      used += consumed;
      Check(r == 0 || r == rc::kWarnDataEndedEarly);
      ended = r != 0;
    }
    Check(codec->EndDecodeChunk() == 0);
  }
  codec->FinishDecode();
  return 0;
}
