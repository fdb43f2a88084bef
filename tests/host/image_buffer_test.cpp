#include "host/image_buffer.h"

#include <gtest/gtest.h>

#include <vector>

#include "host/host_errors.h"
#include "host/property_list.h"

namespace {

// PixelLock is packed (firstRow at offset 12): read its fields by value, never
// bind a reference to them.
uint8_t* FirstRow(const PixelLock& lock) { return lock.firstRow; }
int32_t Stride(const PixelLock& lock) { return lock.rowStride; }

ResultCode LockRect(host::ImageBuffer& image, PixelRect rect, PixelLock* lock) {
  return image.record()->pixelAccess->Lock(&rect, 2, lock);
}

TEST(ImageBuffer, RecordPointsAtItsListAndAccess) {
  host::ImageBuffer image;
  HostImage* r = image.record();
  EXPECT_EQ(r->properties, &image.properties());
  EXPECT_NE(r->pixelAccess, nullptr);
  EXPECT_EQ(r->width, 0u);
  EXPECT_FALSE(image.hasPixels());
  PixelLock lock{};
  EXPECT_EQ(LockRect(image, {0, 0, 1, 1}, &lock), host::err::kNoPixels);
}

TEST(ImageBuffer, RowsArePaddedToFourBytesPerKind) {
  struct Case {
    uint32_t kind, width;
    uint64_t rowBytes;
    uint16_t bitCount;
  };
  const Case cases[] = {
      {pixelkind::kBilevel, 33, 8, 1},   {pixelkind::kPalette8, 5, 8, 8}, {pixelkind::kGray8, 4, 4, 8},
      {pixelkind::kGrayAlpha, 3, 8, 16}, {pixelkind::kBgr, 5, 16, 24},    {pixelkind::kBgra, 3, 12, 32},
  };
  for (const Case& c : cases) {
    host::ImageBuffer image;
    ASSERT_EQ(image.Allocate(c.kind, c.width, 7), rc::kOk) << c.kind;
    EXPECT_EQ(image.rowBytes(), c.rowBytes) << c.kind;
    EXPECT_EQ(image.record()->bitCount, c.bitCount);
    EXPECT_EQ(image.record()->pixelKind, c.kind);
    EXPECT_EQ(image.record()->height, 7u);
  }
  host::ImageBuffer image;
  EXPECT_EQ(image.Allocate(7, 4, 4), host::err::kBadImageDescription);
  EXPECT_EQ(image.Allocate(pixelkind::kGray8, 0, 4), host::err::kBadImageDescription);
  EXPECT_EQ(image.Allocate(pixelkind::kBgra, 0x20000000, 1), host::err::kBadImageDescription);  // stride > 2^31
}

TEST(ImageBuffer, LockGivesStrideAndFirstPixelTopDown) {
  host::ImageBuffer image;
  ASSERT_EQ(image.Allocate(pixelkind::kBgr, 10, 6), rc::kOk);
  PixelLock lock{};
  ASSERT_EQ(LockRect(image, {2, 3, 10, 6}, &lock), rc::kOk);
  EXPECT_EQ(Stride(lock), 32);
  EXPECT_EQ(FirstRow(lock), image.Row(3) + 6);
  EXPECT_EQ(image.Row(4) - image.Row(3), 32);
  lock.firstRow[0] = 0x11;  // writable
  EXPECT_EQ(image.Row(3)[6], 0x11);
  EXPECT_EQ(image.openLocks(), 1);
  EXPECT_EQ(image.record()->pixelAccess->Unlock(&lock), rc::kOk);
  EXPECT_EQ(image.openLocks(), 0);
}

TEST(ImageBuffer, BottomUpMemoryHasNegativeStride) {
  host::ImageBuffer image;
  ASSERT_EQ(image.Allocate(pixelkind::kGray8, 8, 4, true), rc::kOk);
  PixelLock lock{};
  ASSERT_EQ(LockRect(image, {0, 0, 8, 4}, &lock), rc::kOk);
  EXPECT_EQ(Stride(lock), -8);
  EXPECT_EQ(image.rowStride(), -8);
  // Row 0 is the last row of memory; following the stride walks the image down.
  for (uint32_t y = 0; y < 4; ++y) EXPECT_EQ(FirstRow(lock) + int64_t(y) * Stride(lock), image.Row(y));
  EXPECT_GT(image.Row(0), image.Row(3));
  ASSERT_EQ(LockRect(image, {1, 2, 3, 3}, &lock), rc::kOk);
  EXPECT_EQ(FirstRow(lock), image.Row(2) + 1);
}

TEST(ImageBuffer, LockRefusesRectanglesOutsideTheImage) {
  host::ImageBuffer image;
  ASSERT_EQ(image.Allocate(pixelkind::kBgra, 16, 8), rc::kOk);
  PixelLock lock{};
  EXPECT_EQ(LockRect(image, {0, 0, 16, 8}, &lock), rc::kOk);
  EXPECT_EQ(LockRect(image, {0, 0, 17, 8}, &lock), host::err::kRectOutsideImage);
  EXPECT_EQ(LockRect(image, {0, 0, 16, 9}, &lock), host::err::kRectOutsideImage);
  EXPECT_EQ(LockRect(image, {4, 0, 4, 8}, &lock), host::err::kRectOutsideImage);   // empty
  EXPECT_EQ(LockRect(image, {0, 5, 16, 3}, &lock), host::err::kRectOutsideImage);  // reversed
  EXPECT_EQ(LockRect(image, {0, 0xFFFFFFFF, 16, 8}, &lock), host::err::kRectOutsideImage);
  EXPECT_EQ(image.record()->pixelAccess->Lock(nullptr, 2, &lock), rc::kInvalidArgument);
  // The check is against the memory, not against what the record says later.
  image.record()->width = 1000;
  EXPECT_EQ(LockRect(image, {0, 0, 17, 8}, &lock), host::err::kRectOutsideImage);
}

TEST(ImageBuffer, BilevelLocksStartOnAByte) {
  host::ImageBuffer image;
  ASSERT_EQ(image.Allocate(pixelkind::kBilevel, 40, 2), rc::kOk);
  PixelLock lock{};
  ASSERT_EQ(LockRect(image, {16, 1, 40, 2}, &lock), rc::kOk);
  EXPECT_EQ(FirstRow(lock), image.Row(1) + 2);
  EXPECT_EQ(LockRect(image, {3, 0, 40, 2}, &lock), host::err::kRectOutsideImage);
}

TEST(ImageBuffer, AllocateDescribedAndResetForTheNextPage) {
  host::ImageBuffer image;
  HostImage* r = image.record();
  r->pixelKind = pixelkind::kGrayAlpha;
  r->width = 5;
  r->height = 3;
  ASSERT_TRUE(host::SetIntProperty(image.properties(), FourCC("ITYP"), 13));
  ASSERT_EQ(image.AllocateDescribed(), rc::kOk);
  EXPECT_EQ(image.rowBytes(), 12u);
  EXPECT_EQ(image.width(), 5u);
  image.Reset();
  EXPECT_FALSE(image.hasPixels());
  EXPECT_EQ(r->pixelKind, 0u);
  EXPECT_EQ(image.properties().count, 0u);
  EXPECT_GT(image.properties().capacity, 0u);  // memory kept for the next page
  EXPECT_EQ(r->properties, &image.properties());
  EXPECT_NE(r->pixelAccess, nullptr);
}

// A band's sink that keeps a copy of every row it is handed, in order, and
// can be told to refuse rows.
class RecordingSink final : public host::RowSink {
 public:
  bool Rows(const host::ImageBuffer& image, uint32_t first, uint32_t count) override {
    if (refuse) return false;
    for (uint32_t y = first; y < first + count; ++y) {
      order.push_back(y);
      rows.emplace_back(image.Row(y), image.Row(y) + image.rowBytes());
    }
    return true;
  }
  bool refuse = false;
  std::vector<uint32_t> order;
  std::vector<std::vector<uint8_t>> rows;
};

// A grey page of 64 KiB rows, so that the band's window holds a few rows
// only and moves down the page many times.
constexpr uint32_t kWideWidth = 65536, kBandHeight = 30;

void DescribeWide(host::ImageBuffer& image) {
  image.Reset();
  image.record()->pixelKind = pixelkind::kGray8;
  image.record()->width = kWideWidth;
  image.record()->height = kBandHeight;
}

// Fills the locked rectangle's rows with value(x, y) for each pixel.
template <typename Value>
void Fill(const PixelLock& lock, const PixelRect& rect, Value value) {
  for (uint32_t y = rect.y0; y < rect.y1; ++y) {
    uint8_t* row = FirstRow(lock) + int64_t(y - rect.y0) * Stride(lock);
    for (uint32_t x = rect.x0; x < rect.x1; ++x) row[x - rect.x0] = value(x, y);
  }
}

void ExpectRows(const RecordingSink& sink, const std::vector<std::vector<uint8_t>>& expected) {
  std::vector<uint32_t> order(expected.size());
  for (uint32_t y = 0; y < order.size(); ++y) order[y] = y;
  ASSERT_EQ(sink.order, order);  // every row once, top to bottom
  for (uint32_t y = 0; y < expected.size(); ++y) EXPECT_EQ(sink.rows[y], expected[y]) << "row " << y;
}

// Strips of three rows; one strip never arrives (a chunk that ended early)
// and one has only its first row written: those rows go out as zeroes, also
// where the window's memory held earlier rows.
TEST(ImageBufferBand, StripsGoOutInOrderAndRowsNotWrittenAreZero) {
  host::ImageBuffer image;
  DescribeWide(image);
  RecordingSink sink;
  ASSERT_EQ(image.AllocateBand(&sink), rc::kOk);
  EXPECT_TRUE(image.banded());
  EXPECT_EQ(image.record()->height, kBandHeight);  // the record describes the page
  std::vector<std::vector<uint8_t>> expected(kBandHeight, std::vector<uint8_t>(kWideWidth, 0));
  auto value = [](uint32_t x, uint32_t y) { return uint8_t(y * 7 + x % 251 + 1); };
  for (uint32_t y = 0; y < kBandHeight; y += 3) {
    if (y == 9) continue;
    PixelRect rect{0, y, kWideWidth, y + 3};
    PixelLock lock{};
    ASSERT_EQ(LockRect(image, rect, &lock), rc::kOk) << y;
    if (y == 15) rect.y1 = 16;
    Fill(lock, rect, value);
    for (uint32_t r = rect.y0; r < rect.y1; ++r)
      for (uint32_t x = 0; x < kWideWidth; ++x) expected[r][x] = value(x, r);
    ASSERT_EQ(image.record()->pixelAccess->Unlock(&lock), rc::kOk);
  }
  ASSERT_EQ(image.FinishBand(), rc::kOk);
  ExpectRows(sink, expected);
}

// Tiles a quarter of the page wide and five rows high, each written a row at
// a time, row of tiles by row of tiles: rows go out only when the whole row
// of tiles is done, though the window is smaller than one.
TEST(ImageBufferBand, RowsOfTilesGoOutWhenEveryTileOfTheRowIsDone) {
  host::ImageBuffer image;
  DescribeWide(image);
  RecordingSink sink;
  ASSERT_EQ(image.AllocateBand(&sink), rc::kOk);
  const uint32_t tileWidth = kWideWidth / 4, tileHeight = 5;
  auto value = [](uint32_t x, uint32_t y) { return uint8_t((x / 16384) * 50 + y + 1); };
  for (uint32_t ty = 0; ty < kBandHeight; ty += tileHeight)
    for (uint32_t tx = 0; tx < kWideWidth; tx += tileWidth)
      for (uint32_t y = ty; y < ty + tileHeight; ++y) {
        PixelRect rect{tx, y, tx + tileWidth, y + 1};
        PixelLock lock{};
        ASSERT_EQ(LockRect(image, rect, &lock), rc::kOk) << tx << "," << y;
        Fill(lock, rect, value);
        ASSERT_EQ(image.record()->pixelAccess->Unlock(&lock), rc::kOk);
      }
  ASSERT_EQ(image.FinishBand(), rc::kOk);
  std::vector<std::vector<uint8_t>> expected(kBandHeight, std::vector<uint8_t>(kWideWidth));
  for (uint32_t y = 0; y < kBandHeight; ++y)
    for (uint32_t x = 0; x < kWideWidth; ++x) expected[y][x] = value(x, y);
  ExpectRows(sink, expected);
}

// A lock of the whole page at once grows the window to the page.
TEST(ImageBufferBand, ALockOfTheWholePageGrowsTheWindow) {
  host::ImageBuffer image;
  DescribeWide(image);
  RecordingSink sink;
  ASSERT_EQ(image.AllocateBand(&sink), rc::kOk);
  PixelRect all{0, 0, kWideWidth, kBandHeight};
  PixelLock lock{};
  ASSERT_EQ(LockRect(image, all, &lock), rc::kOk);
  auto value = [](uint32_t x, uint32_t y) { return uint8_t(x ^ y); };
  Fill(lock, all, value);
  ASSERT_EQ(image.record()->pixelAccess->Unlock(&lock), rc::kOk);
  EXPECT_TRUE(sink.order.empty());  // nothing is done before the load ends
  ASSERT_EQ(image.FinishBand(), rc::kOk);
  std::vector<std::vector<uint8_t>> expected(kBandHeight, std::vector<uint8_t>(kWideWidth));
  for (uint32_t y = 0; y < kBandHeight; ++y)
    for (uint32_t x = 0; x < kWideWidth; ++x) expected[y][x] = value(x, y);
  ExpectRows(sink, expected);
}

// What a band cannot serve: rows that already went out, a window move while
// another lock is open (its memory would move away), a sink that refuses
// rows. The lock fails, and so does FinishBand.
TEST(ImageBufferBand, LocksItCannotServeAreRefused) {
  struct Case {
    const char* what;
    std::vector<PixelRect> held;  // locked and left open
    std::vector<PixelRect> done;  // locked and unlocked
    PixelRect refused;
    bool sinkRefuses;
    ResultCode code;
  };
  const uint32_t w = kWideWidth;
  const Case cases[] = {
      {"back to a row written out", {}, {{0, 0, w, 8}, {0, 8, w, 16}}, {0, 3, w, 4}, false, host::err::kRowsWrittenOut},
      {"move with a lock open", {{0, 0, w, 4}}, {}, {0, 6, w, 10}, false, host::err::kRowsWrittenOut},
      {"sink refuses", {}, {{0, 0, w, 8}}, {0, 8, w, 16}, true, host::err::kImageWriteFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    host::ImageBuffer image;
    DescribeWide(image);
    RecordingSink sink;
    sink.refuse = c.sinkRefuses;
    ASSERT_EQ(image.AllocateBand(&sink), rc::kOk);
    std::vector<PixelLock> open(c.held.size());
    for (size_t i = 0; i < c.held.size(); ++i) ASSERT_EQ(LockRect(image, c.held[i], &open[i]), rc::kOk);
    for (const PixelRect& rect : c.done) {
      PixelLock lock{};
      ASSERT_EQ(LockRect(image, rect, &lock), rc::kOk);
      ASSERT_EQ(image.record()->pixelAccess->Unlock(&lock), rc::kOk);
    }
    PixelLock lock{};
    EXPECT_EQ(LockRect(image, c.refused, &lock), c.code);
    EXPECT_EQ(image.bandAbandoned(), c.code == host::err::kRowsWrittenOut);
    for (PixelLock& l : open) image.record()->pixelAccess->Unlock(&l);
    EXPECT_EQ(image.FinishBand(), c.code);
  }
}

}  // namespace
