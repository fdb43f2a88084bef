#include <gtest/gtest.h>

#include "container/tiff_document.h"
#include "test_support.h"

namespace {

std::vector<uint8_t> OnePage(bool big, uint16_t extraTag = 0) {
  TiffBuilder b(big);
  std::vector<TiffBuilder::Entry> extra;
  if (extraTag) extra.push_back(b.Shorts(extraTag, {1}));
  uint32_t ifd = b.AddPage(4, 4, extra);
  b.SetFirst(ifd);
  return b.Bytes();
}

uint32_t IdentifyBytes(std::vector<uint8_t> bytes, int32_t* dng = nullptr) {
  VectorStream s(std::move(bytes));
  return Identify(&s, dng);
}

TEST(Identify, Results) {
  // Valid files in both byte orders.
  EXPECT_EQ(IdentifyBytes(OnePage(false)), 1u);
  EXPECT_EQ(IdentifyBytes(OnePage(true)), 1u);
  // First IFD offset 0: certain, with nothing read.
  EXPECT_EQ(IdentifyBytes({'I', 'I', 42, 0, 0, 0, 0, 0}), 1u);
  // Empty and short streams.
  EXPECT_EQ(IdentifyBytes({}), 4u);
  EXPECT_EQ(IdentifyBytes({'I', 'I', 42, 0}), 4u);
  // First IFD beyond the end: the seek fails.
  EXPECT_EQ(IdentifyBytes({'I', 'I', 42, 0, 0xFF, 0, 0, 0}), 4u);
  // IFD whose entries run past the end: the IFD cannot be read.
  {
    auto v = OnePage(false);
    v.resize(v.size() - 4);
    EXPECT_EQ(IdentifyBytes(v), 3u);
  }
  // Next-IFD offset beyond the end: probable.
  {
    TiffBuilder b;
    uint32_t ifd = b.AddPage(2, 2);
    b.SetFirst(ifd);
    b.Link(ifd, 0x7FFFFFF0);
    EXPECT_EQ(IdentifyBytes(b.Bytes()), 2u);
  }
  // Magic 43 (the 64-bit variant) and unknown byte orders are never 1 or 2.
  {
    auto v = OnePage(false);
    v[2] = 43;
    EXPECT_EQ(IdentifyBytes(v), 3u);
    v[0] = v[1] = 'X';
    v[2] = 42;
    EXPECT_EQ(IdentifyBytes(v), 3u);
    EXPECT_EQ(IdentifyBytes({'X', 'X', 42, 0, 0, 0, 0, 0}), 3u);
    EXPECT_EQ(IdentifyBytes({'X', 'X', 42, 0, 0x50, 0, 0, 0}), 4u);
  }
}

TEST(Identify, DngFlag) {
  for (bool big : {false, true}) {
    int32_t dng = 7;
    EXPECT_EQ(IdentifyBytes(OnePage(big), &dng), 1u);
    EXPECT_EQ(dng, 0);
    EXPECT_EQ(IdentifyBytes(OnePage(big, 50706), &dng), 1u);
    EXPECT_EQ(dng, 1) << "big " << big;
  }
  // The DNGVersion tag of a big-endian file reads 0xC6 0x12.
  auto v = OnePage(true, 50706);
  bool found = false;
  for (size_t i = 0; i + 1 < v.size(); ++i) found |= v[i] == 0xC6 && v[i + 1] == 0x12;
  EXPECT_TRUE(found);
}

TiffDocument* NewDoc(VectorStream* s, uint16_t order) {
  TiffDocument* d = CreateDocument(0);
  d->stream = s;
  d->header = {order, 42, 0};
  return d;
}

TEST(HeaderIo, ReadAndWriteBothOrders) {
  for (uint16_t order : {kByteOrderLittle, kByteOrderBig}) {
    VectorStream s;
    TiffDocument* d = NewDoc(&s, order);
    d->header.firstIfdOffset = 0x01020304;
    ASSERT_EQ(d->WriteHeader(), 0u);
    ASSERT_EQ(s.data.size(), 8u);
    if (order == kByteOrderBig) {
      EXPECT_EQ(s.data, (std::vector<uint8_t>{'M', 'M', 0, 42, 1, 2, 3, 4}));
    } else {
      EXPECT_EQ(s.data, (std::vector<uint8_t>{'I', 'I', 42, 0, 4, 3, 2, 1}));
    }
    EXPECT_EQ(d->header.firstIfdOffset, 0x01020304u);  // stays in host order
    d->header = {};
    ASSERT_EQ(d->ReadHeader(), 0u);
    EXPECT_EQ(d->header.byteOrder, order);
    EXPECT_EQ(d->header.magic, 42);
    EXPECT_EQ(d->header.firstIfdOffset, 0x01020304u);
    DestroyDocument(d);
  }
}

TEST(HeaderIo, WritePrimitives) {
  VectorStream s(std::vector<uint8_t>(16, 0));
  TiffDocument* d = NewDoc(&s, kByteOrderBig);
  ASSERT_EQ(d->WriteU32(0xA1B2C3D4, 4), 0u);
  EXPECT_EQ(std::vector<uint8_t>(s.data.begin() + 4, s.data.begin() + 8), (std::vector<uint8_t>{0xA1, 0xB2, 0xC3, 0xD4}));
  // The current position, no seek.
  int seeks = s.seeks;
  ASSERT_EQ(d->WriteU16(0x0102, kCurrentPosition), 0u);
  EXPECT_EQ(s.seeks, seeks);
  EXPECT_EQ(s.data[8], 1);
  EXPECT_EQ(s.data[9], 2);
  // Big-endian arrays go out swapped, 512 values a write, and stop at the
  // first failed write with the stream's code.
  uint16_t values[3] = {0x1122, 0x3344, 0x5566};
  s.writes = 0;
  s.failWriteAt = 0;
  EXPECT_EQ(d->WriteU16Array(values, 3, 10), 0x820203ECu);
  EXPECT_EQ(s.data[10], 0);
  EXPECT_EQ(s.writes, 1);
  s.failWriteAt = -1;
  s.writes = 0;
  ASSERT_EQ(d->WriteU16Array(values, 3, 10), 0u);
  EXPECT_EQ(s.writes, 1);
  EXPECT_EQ(std::vector<uint8_t>(s.data.begin() + 10, s.data.begin() + 16),
            (std::vector<uint8_t>{0x11, 0x22, 0x33, 0x44, 0x55, 0x66}));
  // A 768-value colour map: two writes, every value swapped, the second
  // failing after the first went out.
  std::vector<uint16_t> map(768);
  for (size_t i = 0; i < map.size(); ++i) map[i] = uint16_t(i * 257 + 1);
  s.writes = 0;
  ASSERT_EQ(d->WriteU16Array(map.data(), 768, 16), 0u);
  EXPECT_EQ(s.writes, 2);
  for (size_t i = 0; i < map.size(); ++i) {
    ASSERT_EQ(s.data[16 + 2 * i], map[i] >> 8) << i;
    ASSERT_EQ(s.data[17 + 2 * i], map[i] & 0xFF) << i;
  }
  s.writes = 0;
  s.failWriteAt = 1;
  EXPECT_EQ(d->WriteU16Array(map.data(), 768, 16), 0x820203ECu);
  EXPECT_EQ(s.writes, 2);
  s.failWriteAt = -1;
  // Little-endian arrays are one write.
  d->header.byteOrder = kByteOrderLittle;
  s.writes = 0;
  ASSERT_EQ(d->WriteU16Array(values, 3, 10), 0u);
  EXPECT_EQ(s.writes, 1);
  EXPECT_EQ(s.data[10], 0x22);
  // A failed seek ends the primitive with the stream's code.
  EXPECT_EQ(d->WriteU32(1, 0x100000), 0x820203EBu);
  DestroyDocument(d);
}

}  // namespace
