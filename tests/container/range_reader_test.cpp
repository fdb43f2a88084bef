/*
 * Reads byte ranges from a memory stream whose contents reveal their own position, and counts the
 * seeks and reads this takes. A null block ends the reading, and the length then tells why: 0 for
 * the end of the range, otherwise the stream's error code.
 */
#include <gtest/gtest.h>

#include "container/range_reader.h"
#include "test_support.h"

namespace {

// Byte i holds i modulo 256, so offset 299 reads as 43.
std::vector<uint8_t> Ramp(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = uint8_t(i);
  return v;
}

TEST(RangeReader, WholeRangeInOneBlock) {
  VectorStream s(Ramp(1000));
  RangeReader r(&s, 200, 100);
  uint32_t len = 1;
  const uint8_t* p = r.NextBlock(&len, 1);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(len, 100u);
  EXPECT_EQ(p[0], 200);
  EXPECT_EQ(p[99], uint8_t(299));
  EXPECT_EQ(s.reads, 1);
  EXPECT_EQ(r.NextBlock(&len, 1), nullptr);
  EXPECT_EQ(len, 0u);
}

TEST(RangeReader, RangePastTheEndDeliversWholeValues) {
  VectorStream s(Ramp(1000));
  RangeReader r(&s, 990, 100);
  uint32_t len = 0;
  const uint8_t* p = r.NextBlock(&len, 4);
  ASSERT_NE(p, nullptr);
  // Ten bytes remain from 990; with values of 4 bytes only 8 of them form whole values.
  EXPECT_EQ(len, 8u);
  EXPECT_EQ(p[0], uint8_t(990));
  EXPECT_EQ(r.NextBlock(&len, 4), nullptr);
  EXPECT_EQ(len, 0u);
}

TEST(RangeReader, StartAtOrPastTheEnd) {
  // The last start plus the length of 16 wraps to 0 in 32 bits, which must not pass for a range
  // inside the stream.
  for (uint32_t start : {1000u, 1001u, 0xFFFFFFF0u}) {
    VectorStream s(Ramp(1000));
    RangeReader r(&s, start, 16);
    uint32_t len = 5;
    EXPECT_EQ(r.NextBlock(&len, 1), nullptr) << start;
    EXPECT_EQ(len, 0u) << start;
  }
}

TEST(RangeReader, NoSeekWhenAlreadyPositioned) {
  VectorStream s(Ramp(100));
  // Set directly, so that the seek counter stays at 0.
  s.pos = 10;
  RangeReader r(&s, 10, 20);
  uint32_t len;
  ASSERT_NE(r.NextBlock(&len, 1), nullptr);
  EXPECT_EQ(s.seeks, 0);
  VectorStream t(Ramp(100));
  RangeReader q(&t, 10, 20);
  ASSERT_NE(q.NextBlock(&len, 1), nullptr);
  EXPECT_EQ(t.seeks, 1);
}

TEST(RangeReader, StreamFailureComesBackInLength) {
  struct FailingRead : VectorStream {
    using VectorStream::VectorStream;
    int64_t Read(void*, uint32_t) override { return StreamFailure(0x820203ED); }
  } s(Ramp(100));
  RangeReader r(&s, 0, 50);
  uint32_t len = 0;
  EXPECT_EQ(r.NextBlock(&len, 1), nullptr);
  EXPECT_EQ(len, 0x820203EDu);
}

}  // namespace
