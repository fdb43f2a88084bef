/*
 * Checks the decoding framework through its public fields and calls: a row codec made by the
 * factory, and a page codec that moves bytes between compressed input, a row supplier and the host
 * image. The tests share one concern, resuming: data is cut at odd places, and each call must go
 * on where the last one stopped. Small buffers stand in for the host image, the stream and the
 * supplier, so every expected byte can be worked out by hand.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "container/tiff_directory.h"
#include "container/tiff_document.h"
#include "reading/codec.h"
#include "reading/codec_factory.h"
#include "reading/page_codec.h"
#include "test_support.h"

namespace {

// Beginning the chunk turns 13 one-bit pixels into (13 + 7) / 8 = 2 bytes of 8 bits. DecodeRow
// then returns 1 while the row is incomplete and 0 once it is full.
TEST(Codec, UncompressedRowsOfOneBitPixels) {
  Codec* codec = nullptr;
  ASSERT_EQ(CreateDecoder(1, nullptr, &codec), 0u);
  codec->rowLength = 13;
  codec->bitsPerPixel = 1;
  ASSERT_EQ(codec->BeginDecodeChunk(), 0u);
  EXPECT_EQ(codec->rowLength, 2u);
  EXPECT_EQ(codec->bitsPerPixel, 8);
  uint8_t row[2] = {};
  const uint8_t input[4] = {0xAA, 0xBB, 0xCC, 0xDD};
  // Starts at a value no call can report, which proves that empty input still stores a count.
  uint32_t consumed = 99;
  EXPECT_EQ(codec->DecodeRow(row, input, 0, &consumed), 1u);
  EXPECT_EQ(consumed, 0u);
  EXPECT_EQ(codec->DecodeRow(row, input, 1, &consumed), 1u);
  EXPECT_EQ(consumed, 1u);
  // Three bytes are offered but the row lacks only one, so the other two stay with the caller for
  // the next row.
  EXPECT_EQ(codec->DecodeRow(row, input + 1, 3, &consumed), 0u);
  EXPECT_EQ(consumed, 1u);
  EXPECT_EQ(row[0], 0xAA);
  EXPECT_EQ(row[1], 0xBB);
  EXPECT_EQ(codec->rowFill, 0u);
  codec->Destroy();
}

TEST(Codec, Factories) {
  struct Case {
    uint16_t compression;
    ResultCode expected;
  } cases[] = {{1, 0}, {5, 0}, {8, 0}, {32946, 0}, {32773, 0}, {6, rc::kIncorrectCodingScheme},
               {7, rc::kIncorrectCodingScheme}, {99, rc::kUnsupportedCompression},
               {0, rc::kUnsupportedCompression}};
  for (const Case& c : cases) {
    // A non-null start value shows that a failing factory stores null itself; otherwise the
    // Destroy below would run on a bogus pointer.
    Codec* codec = reinterpret_cast<Codec*>(1);
    EXPECT_EQ(CreateCodec(c.compression, nullptr, &codec), c.expected) << c.compression;
    EXPECT_EQ(codec != nullptr, c.expected == 0) << c.compression;
    if (codec) codec->Destroy();
  }
  PageCodec* page = reinterpret_cast<PageCodec*>(1);
  // Scheme 5 has a row codec, as the table above shows, but no page codec.
  EXPECT_EQ(CreatePageCodec(5, nullptr, &page), rc::kUnsupportedCompression);
  EXPECT_EQ(page, nullptr);
}

// A pixel access over a plain buffer that records every lock.
class BufferAccess : public PixelAccess {
 public:
  // pixels is sized from rowBytes, so rowBytes must stay declared before it: members are
  // initialised in declaration order.
  BufferAccess(uint32_t w, uint32_t h, uint32_t bpp) : width(w), height(h), rowBytes((w * bpp + 7) / 8), pixels(rowBytes * h, 0) {}
  uint32_t width, height, rowBytes;
  std::vector<uint8_t> pixels;
  std::vector<PixelRect> locks;
  int64_t Reserved0() override { return 0; }
  int64_t Reserved1() override { return 0; }
  int64_t Reserved2() override { return 0; }
  int64_t Reserved3() override { return 0; }
  int64_t Reserved4() override { return 0; }
  int64_t Reserved5() override { return 0; }
  int64_t Reserved6() override { return 0; }
  int64_t Reserved7() override { return 0; }
  ResultCode Lock(const PixelRect* r, uint32_t, PixelLock* lock) override {
    // x1 and y1 are exclusive. Empty or outlying rectangles fail before being recorded, so locks
    // holds granted ones only.
    if (r->x1 > width || r->y1 > height || r->x0 >= r->x1 || r->y0 >= r->y1) return 0x82020001;
    locks.push_back(*r);
    lock->rowStride = int32_t(rowBytes);
    // x0 is added as a byte count, which suits the 8-bit pixels used here.
    lock->firstRow = pixels.data() + r->y0 * rowBytes + r->x0;
    return 0;
  }
  ResultCode Unlock(PixelLock*) override { return 0; }
};

TEST(PageCodec, PutRowsAcrossRowBoundaries) {
  PageCodec codec(nullptr);
  BufferAccess access(4, 3, 8);
  codec.hostImage = &access;
  codec.hostPixelBytes = 1;
  codec.x0 = 0;
  codec.x1 = 4;
  codec.y0 = 0;
  codec.yLimit = 3;
  const uint8_t bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  codec.PutRows(bytes, 6);  // one and a half rows
  EXPECT_EQ(codec.rowsDone, 1u);
  EXPECT_EQ(codec.rowFill, 2u);
  codec.PutRows(bytes + 6, 2);  // the other half
  EXPECT_EQ(codec.rowsDone, 2u);
  EXPECT_EQ(codec.rowFill, 0u);
  EXPECT_EQ(codec.status, 0u);
  EXPECT_EQ(std::vector<uint8_t>(access.pixels.begin(), access.pixels.begin() + 8),
            std::vector<uint8_t>(bytes, bytes + 8));
  // A whole row locks exactly one row.
  access.locks.clear();
  codec.PutRows(bytes, 4);
  ASSERT_EQ(access.locks.size(), 1u);
  EXPECT_EQ(access.locks[0].y0, 2u);
  EXPECT_EQ(access.locks[0].y1, 3u);
  // Past the region's end everything is dropped.
  access.locks.clear();
  // rowsDone has reached yLimit, so these bytes are dropped without a lock and without an error.
  codec.PutRows(bytes, 8);
  EXPECT_TRUE(access.locks.empty());
  EXPECT_EQ(codec.rowsDone, 3u);
  codec.PutRows(nullptr, 4);
  EXPECT_EQ(codec.status, rc::kInvalidArgument);
}

TEST(PageCodec, PutRowsClipsAtTheLimit) {
  PageCodec codec(nullptr);
  BufferAccess access(2, 4, 8);
  codec.hostImage = &access;
  codec.hostPixelBytes = 1;
  codec.x1 = 2;
  codec.yLimit = 2;
  // Four rows of two bytes, of which yLimit admits two: index 3 ends the second row.
  const uint8_t bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  codec.PutRows(bytes, 8);
  EXPECT_EQ(codec.rowsDone, 2u);
  EXPECT_EQ(access.pixels[3], 4);
  EXPECT_EQ(access.pixels[4], 0);  // the third row stays untouched
}

TEST(PageCodec, ReadInputPiecesAndStream) {
  VectorStream stream(std::vector<uint8_t>{10, 11, 12, 13, 14, 15});
  PageCodec codec(nullptr);
  codec.stream = &stream;
  static const uint8_t marker[2] = {0xFF, 0xD8};
  codec.pieces.Append(InputPiece{0, 2, marker});
  // A null pointer means the bytes come from the stream, here from offset 2, where the value is
  // 12.
  codec.pieces.Append(InputPiece{2, 10, nullptr});  // runs past the stream's end
  uint8_t out[16] = {};
  // A read stops at the end of a piece: 16 bytes are asked for, but the marker piece holds 2.
  EXPECT_EQ(codec.ReadInput(out, 16), 2u);
  EXPECT_EQ(out[1], 0xD8);
  EXPECT_EQ(codec.ReadInput(out, 3), 3u);
  EXPECT_EQ(out[0], 12);
  EXPECT_EQ(codec.ReadInput(out, 16), 1u);  // only one byte is left in the stream
  EXPECT_EQ(out[0], 15);
  EXPECT_EQ(codec.status, 0u);
  // The piece can give nothing more: it is used up, and then reading fails.
  EXPECT_EQ(codec.ReadInput(out, 16), 0u);
  EXPECT_EQ(codec.ReadInput(out, 16), 0u);
  EXPECT_EQ(codec.status, rc::kInvalidArgument);
}

TEST(PageCodec, GetRowsFromTheSupplier) {
  TiffDocument* doc = CreateDocument(0);
  TiffDirectory* dir = CreateDirectory(doc, nullptr);
  // The supplier is a captureless lambda, so its counter must be static, and it is reset because
  // statics outlive a test run.
  static int calls;
  calls = 0;
  doc->rowSupplier = [](uint8_t* row, uint64_t data) -> int32_t {
    // With supplierData 1, call 0 yields 1, 2, 3, call 1 yields 11, 12, 13 and call 2 yields 21,
    // 22, 23.
    for (int i = 0; i < 3; ++i) row[i] = uint8_t(data + 10 * calls + i);
    ++calls;
    return 0;
  };
  doc->supplierData = 1;
  PageCodec codec(dir);
  // One pixel of 24 bits makes a row of 3 bytes, the amount the supplier writes.
  codec.bitsPerPixel = 24;
  codec.x1 = 1;
  uint8_t out[8] = {};
  codec.GetRows(out, 2);
  EXPECT_EQ(codec.rowFill, 2u);
  codec.GetRows(out + 2, 6);  // the rest of row 0, all of row 1, two of row 2
  EXPECT_EQ(codec.rowsDone, 2u);
  EXPECT_EQ(codec.rowFill, 2u);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 8), (std::vector<uint8_t>{1, 2, 3, 11, 12, 13, 21, 22}));
  doc->rowSupplier = [](uint8_t*, uint64_t) -> int32_t { return -5; };
  // Only one byte of row 2 is still unread, so the request needs a new row and meets the failing
  // supplier, whose negative result becomes the status.
  codec.GetRows(out, 8);
  EXPECT_EQ(codec.status, uint32_t(-5));
  DestroyDirectory(dir);
  DestroyDocument(doc);
}

}  // namespace
