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
