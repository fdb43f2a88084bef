// DZip on its own: a stream handed over whole is inflated in one piece; a
// damaged one gives exactly what streaming gives.
#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <vector>

#include "platform/codec_library.h"
#include "platform/runtime.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes Compressed(const Bytes& data) {
  Bytes z(compressBound(uLong(data.size())));
  uLongf n = uLongf(z.size());
  EXPECT_EQ(compress2(z.data(), &n, data.data(), uLong(data.size()), 6), Z_OK);
  z.resize(n);
  return z;
}

struct Outcome {
  Bytes out;
  std::vector<int> results;
};

// Hands the whole input over once and takes the output in chunks of outSize.
Outcome Inflate(const Bytes& z, uint64_t expected, uint32_t outSize) {
  DZip e;
  EXPECT_EQ(e.InitDecompress(15), 0);
  e.SetExpectedOutput(expected);
  e.SetInBuffer(z.data(), uint32_t(z.size()));
  Outcome o;
  Bytes buf(outSize);
  for (int i = 0; i < 100000; ++i) {
    e.SetOutBuffer(buf.data(), outSize);
    int r = e.Decompress(3);
    o.out.insert(o.out.end(), buf.begin(), buf.begin() + (outSize - e.RemainingOutput()));
    o.results.push_back(r);
    if (r == DZip::kDataError) {
      e.DecompressSync();
      continue;
    }
    if (r != DZip::kOk) break;
  }
  e.End();
  return o;
}

TEST(DZipEngine, WholeCompressionIsOneZlibStreamAtEveryLevel) {
  // Text-like bytes with runs and noise; zlib must inflate every level's
  // stream back to them, higher levels must not be larger than level 1, and
  // room below the output refuses without writing past it.
  Bytes data(300000);
  std::mt19937 rng(7);
  for (size_t i = 0; i < data.size(); ++i) data[i] = (i / 97) % 5 == 0 ? uint8_t(rng() % 4) : uint8_t(i % 251);
  DZip e;
  ASSERT_EQ(e.InitCompress(6, 8, 15, 9, 0), 0);
  const uint64_t bound = DZip::CompressBound(data.size());
  ASSERT_GE(bound, data.size());
  uint64_t levelOne = 0;
  for (int level : {1, -1, 0, 6, 9, 1}) {
    SCOPED_TRACE(level);
    Bytes z(bound);
    uint64_t n = 0;
    ASSERT_EQ(e.CompressInto(data.data(), data.size(), z.data(), z.size(), level, &n), 0);
    ASSERT_GT(n, 0u);
    Bytes back(data.size());
    uLongf got = uLongf(back.size());
    ASSERT_EQ(uncompress(back.data(), &got, z.data(), uLong(n)), Z_OK);
    EXPECT_EQ(got, data.size());
    EXPECT_EQ(back, data);
    if (level == 1) levelOne = n;
    if (level == 0) EXPECT_GT(n, data.size());  // stored blocks
    if (level == 9) EXPECT_LE(n, levelOne);
  }
  Bytes small(64, 0xEE);
  uint64_t n = 1;
  EXPECT_NE(e.CompressInto(data.data(), data.size(), small.data(), 60, 6, &n), 0);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(small[60], 0xEE);
}

}  // namespace

TEST(DZipEngine, WholeStreamGoesThroughOneBufferAndMatchesStreaming) {
  Bytes data(300000);
  std::mt19937 rng(2);
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t((i / 100) + (rng() % 4));
  Bytes z = Compressed(data);
  MKResetPeak();
  MKStats before;
  MKGetStats(&before);
  Outcome whole = Inflate(z, data.size(), 1000);
  MKStats after;
  MKGetStats(&after);
  EXPECT_GE(after.largestRequest, data.size());  // the engine's own buffer for the whole strip
  Outcome streamed = Inflate(z, 0, 1000);
  EXPECT_EQ(whole.out, data);
  EXPECT_EQ(streamed.out, data);
  EXPECT_EQ(whole.results, streamed.results);
  EXPECT_EQ(whole.results.back(), DZip::kStreamEnd);
}

TEST(DZipEngine, DamagedOrShortStreamsFallBackToStreaming) {
  Bytes data(50000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 7 / 3);
  Bytes z = Compressed(data);
  std::mt19937 rng(9);
  std::vector<Bytes> inputs;
  inputs.emplace_back(z.begin(), z.begin() + z.size() / 2);  // truncated
  inputs.emplace_back(z.begin(), z.end() - 2);                 // check value cut
  for (int i = 0; i < 10; ++i) {
    Bytes b = z;
    b[2 + rng() % (b.size() - 2)] ^= 0x5A;
    inputs.push_back(b);
  }
  for (const Bytes& in : inputs) {
    // A bound too small for the data as well as a fitting one.
    for (uint64_t expected : {uint64_t(data.size()), uint64_t(1000)}) {
      Outcome a = Inflate(in, expected, 777), b = Inflate(in, 0, 777);
      EXPECT_EQ(a.out, b.out);
      EXPECT_EQ(a.results, b.results);
    }
  }
}

TEST(DZipEngine, TrailingBytesStayUnreadAfterTheStream) {
  Bytes data(1000, 3);
  Bytes z = Compressed(data);
  z.insert(z.end(), {1, 2, 3});
  for (uint64_t expected : {uint64_t(0), uint64_t(1000)}) {
    DZip e;
    ASSERT_EQ(e.InitDecompress(15), 0);
    e.SetExpectedOutput(expected);
    Bytes out(2000);
    e.SetInBuffer(z.data(), uint32_t(z.size()));
    e.SetOutBuffer(out.data(), 2000);
    EXPECT_EQ(e.Decompress(3), DZip::kStreamEnd);
    EXPECT_EQ(e.RemainingInput(), 3u);
    EXPECT_EQ(e.RemainingOutput(), 1000u);
  }
}
