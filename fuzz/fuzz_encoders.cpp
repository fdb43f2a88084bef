// Saves any rows with the PackBits, LZW and Deflate row codecs, driven as the
// page writer drives them (output buffers of any size, the codec's rows one
// after another, or the whole strip in one call where the codec offers it),
// and decodes the strip with the same codec: the rows must come back exactly,
// and no encoder may read or write outside its row and its buffer. Deflate
// strips are also decoded through the whole-chunk path.
//
// Input: byte 0 picks the codec (mod 3: PackBits, LZW, Deflate) and the
// Deflate level (/3 mod 11: 0 to 9, 10 the library's default), bytes 1-2 the
// row length (1 to 4096 bytes), bytes 3-4 the output buffer size, byte 5 the
// rows (bits 0-2: 1 to 8), the whole-strip path (bit 3) and less room for it
// than the codec asks for (bit 4: byte 4 / 256 of it); the rest describes the
// pixels as (value, run length) pairs, so that runs of every length are easy
// to reach.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "container/tiff_directory.h"
#include "reading/codec.h"
#include "reading/codec_factory.h"

namespace {

struct CodecDeleter {
  void operator()(Codec* c) const { c->Destroy(); }
};

// The codec as the page writer or the decoding loop makes it, initialised.
std::unique_ptr<Codec, CodecDeleter> MakeCodec(uint16_t compression, TiffDirectory* dir, bool decoder) {
  Codec* c = nullptr;
  const ResultCode r = decoder ? CreateDecoder(compression, dir, &c) : CreateEncoder(compression, dir, &c);
  if (r != 0) c = nullptr;
  return std::unique_ptr<Codec, CodecDeleter>(c);
}

void Check(bool condition) {
  if (!condition) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 6) return 0;
  static constexpr uint16_t kCompressions[3] = {32773, 5, 8};
  const uint16_t compression = kCompressions[data[0] % 3];
  const bool lzw = compression == 5;
  const uint32_t rowBytes = 1 + ((uint32_t(data[1]) << 8 | data[2]) % 4096);
  uint32_t outputSize = 1 + ((uint32_t(data[3]) << 8 | data[4]) % 8192);
  if (lzw && outputSize < 16) outputSize = 16;  // the LZW engine asks for at least 16 bytes
  // Deflate too: zlib repeats a flush marker that did not fit for ever when
  // the buffer has no room for one (6 bytes), and the final block with the
  // Adler-32 value (up to 9 bytes) must fit in the last buffer. The page
  // writer's buffers hold 4096 bytes and more.
  if (compression == 8 && outputSize < 16) outputSize = 16;
  const uint32_t rows = 1 + data[5] % 8;
  const bool wholeStrip = data[5] & 8;
  const bool shortRoom = data[5] & 16;

  // Each row in a buffer of its own, so that ASan sees any read past it.
  std::vector<std::vector<uint8_t>> image(rows);
  size_t at = 6;
  for (uint32_t y = 0; y < rows; ++y) {
    image[y].resize(rowBytes);
    for (uint32_t x = 0; x < rowBytes;) {
      uint8_t value = 0;
      uint32_t run = rowBytes - x;
      if (at + 1 < size) {
        value = data[at];
        run = 1 + data[at + 1] % 200;
        at += 2;
      }
      for (uint32_t k = 0; k < run && x < rowBytes; ++k) image[y][x++] = value;
    }
  }

  TiffDirectory* dir = CreateDirectory(nullptr, nullptr);
  if (!dir) return 0;
  dir->compressionLevel = (data[0] / 3) % 11;
  // The strip's rows, as the page gives them to a decoder.
  dir->tileLength = rows;
  std::vector<uint8_t> strip;
  {
    auto codec = MakeCodec(compression, dir, false);
    Check(codec != nullptr);
    codec->rowLength = rowBytes;
    codec->bitsPerPixel = 8;
    Check(codec->BeginEncodeChunk() == 0);
    // The whole-strip path where the codec offers it, as the page writer
    // takes it; given less room than asked for, it must leave the codec
    // ready for the same rows one by one.
    bool complete = false;
    const uint64_t stripBytes = uint64_t(rows) * rowBytes;
    const uint64_t room = wholeStrip ? codec->WholeChunkRoom(stripBytes) : 0;
    if (room) {
      std::vector<uint8_t> all;
      for (const auto& row : image) all.insert(all.end(), row.begin(), row.end());
      const uint64_t given = shortRoom ? room * data[4] / 256 : room;
      std::vector<uint8_t> output(given ? given : 1);
      uint64_t produced = 0;
      complete = codec->EncodeChunkWhole(all.data(), stripBytes, output.data(), given, &produced);
      Check(complete || shortRoom);
      if (complete) {
        Check(produced <= given);
        strip.assign(output.begin(), output.begin() + produced);
      }
    }
    std::vector<uint8_t> out(outputSize);
    for (uint32_t y = 0; y < rows && !complete; ++y) {
      ResultCode r;
      uint32_t calls = 0;
      do {
        uint32_t produced = 0;
        r = codec->EncodeRow(out.data(), image[y].data(), outputSize, &produced);
        Check(produced <= outputSize);
        Check(r != 2 || produced == outputSize);  // a full buffer is counted whole
        strip.insert(strip.end(), out.begin(), out.begin() + produced);
        Check(++calls < 10000000);
      } while (r == 2);
      Check(r == 0);
    }
    if (!complete) {
      const ResultCode tail = codec->FlushEncode();
      Check(tail <= outputSize);
      strip.insert(strip.end(), out.begin(), out.begin() + tail);
    }
    Check(codec->FinishEncode() == 0);
  }
  {
    auto codec = MakeCodec(compression, dir, true);
    Check(codec != nullptr);
    codec->rowLength = rowBytes;
    codec->bitsPerPixel = 8;
    Check(codec->BeginDecodeChunk() == 0);
    const uint8_t* in = strip.data();
    uint32_t left = uint32_t(strip.size());
    for (uint32_t y = 0; y < rows; ++y) {
      std::vector<uint8_t> row(rowBytes, 0xA5);
      uint32_t consumed = 0;
      const ResultCode r = codec->DecodeRow(row.data(), in, left, &consumed);
      Check(r == 0);
      Check(row == image[y]);
      consumed = consumed < left ? consumed : left;
      in += consumed;
      left -= consumed;
    }
    codec->EndDecodeChunk();
    Check(codec->FinishDecode() == 0);
  }
  if (compression == 8) {
    // A whole strip straight into rows that lie back to back.
    auto codec = MakeCodec(compression, dir, true);
    Check(codec != nullptr);
    codec->rowLength = rowBytes;
    codec->bitsPerPixel = 8;
    Check(codec->BeginDecodeChunk() == 0);
    std::vector<uint8_t> rowsBack(uint64_t(rows) * rowBytes);
    Check(codec->DecodeChunkWhole(rowsBack.data(), rowsBack.size(), strip.data(), uint32_t(strip.size())));
    for (uint32_t y = 0; y < rows; ++y)
      Check(std::equal(image[y].begin(), image[y].end(), rowsBack.begin() + uint64_t(y) * rowBytes));
    codec->EndDecodeChunk();
    Check(codec->FinishDecode() == 0);
  }
  DestroyDirectory(dir);
  return 0;
}
