// The lossless JPEG codec collects a tile's stream from the pieces the
// decoding loop hands over; empty pieces (the loop sends one when a chunk's
// data has run out) must add nothing, also before any data has arrived, and
// the rows must not depend on how the stream was cut.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "container/tiff_directory.h"
#include "container/tiff_document.h"
#include "ljpeg_encoder.h"
#include "pixels/raw_processor.h"
#include "reading/codec.h"
#include "reading/codec_factory.h"

namespace {

constexpr uint32_t kWidth = 24, kHeight = 6;

// The tile's rows as 16-bit samples, the stream handed over in the given
// pieces (sizes; 0 an empty piece), each row asked for until it completes.
std::vector<uint16_t> DecodeInPieces(const std::vector<uint8_t>& stream, const std::vector<uint32_t>& pieces) {
  TiffDocument* doc = CreateDocument(0);
  TiffDirectory* dir = CreateDirectory(doc, nullptr);
  dir->ifdOffset = 8;
  dir->photometric = 32803;
  dir->compression = 7;
  dir->samplesPerPixel = 1;
  dir->bitsPerSample = 16;
  dir->bitsPerPixel = 16;
  dir->imageWidth = dir->tileWidth = kWidth;
  dir->imageLength = dir->tileLength = kHeight;
  dir->isTiled = 1;
  dir->rowConverter.chunkHeight = kHeight;
  std::vector<uint16_t> samples;
  Codec* codec = nullptr;
  EXPECT_EQ(CreateDecoder(7, dir, &codec), rc::kOk);
  if (codec) {
    codec->rowLength = kWidth;
    codec->bitsPerPixel = 16;
    EXPECT_EQ(codec->BeginDecodeChunk(), rc::kOk);
    std::vector<uint8_t> row(kWidth * 2);
    std::vector<uint16_t> unpacked(kWidth);
    size_t at = 0, next = 1;
    uint32_t length = pieces[0];
    for (uint32_t y = 0; y < kHeight; ++y) {
      uint32_t consumed = 0;
      ResultCode st = codec->DecodeRow(row.data(), stream.data() + at, length, &consumed);
      while (st == 1 && next < pieces.size()) {
        at += length;
        length = pieces[next++];
        st = codec->DecodeRow(row.data(), stream.data() + at, length, &consumed);
      }
      EXPECT_EQ(st, rc::kOk) << "row " << y;
      if (st != rc::kOk) break;
      at += consumed;
      length -= consumed;
      UnpackSamples(row.data(), kWidth, 16, false, unpacked.data());
      samples.insert(samples.end(), unpacked.begin(), unpacked.end());
    }
    codec->EndDecodeChunk();
    codec->Destroy();
  }
  DestroyDirectory(dir);
  DestroyDocument(doc);
  return samples;
}

TEST(LosslessJpegPieces, EmptyPiecesAndCutsLeaveTheRowsAsTheyAre) {
  std::vector<uint16_t> image(kWidth * kHeight);
  for (uint32_t i = 0; i < image.size(); ++i) image[i] = uint16_t(i * 2654435761u >> 20);
  LjpegFrame frame;
  frame.width = kWidth;
  frame.height = kHeight;
  const std::vector<uint8_t> stream = EncodeLjpeg(frame, image.data());
  const uint32_t n = uint32_t(stream.size());
  ASSERT_GT(n, 10u);
  const std::vector<std::vector<uint32_t>> cuts = {
      {n},                // whole
      {0, n},             // an empty piece before any data
      {0, 0, 5, 0, n - 5},  // empty pieces before and between data
      {n / 2, n - n / 2, 0},
  };
  for (const auto& pieces : cuts)
    EXPECT_EQ(DecodeInPieces(stream, pieces), image) << "first piece " << pieces[0] << " of " << pieces.size();
}

}  // namespace
