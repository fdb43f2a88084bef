#include "host/image_buffer.h"

#include <gtest/gtest.h>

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

}  // namespace
