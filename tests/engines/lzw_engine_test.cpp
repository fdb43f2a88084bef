// LZW engine on its own: any split of input and output gives the same bytes,
// the encoder always leaves room for its final codes.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "platform/codec_library.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes Encode(const Bytes& data, uint32_t outSize, size_t inPiece) {
  LZWControl e;
  EXPECT_EQ(e.StartCompress(), 0);
  Bytes out(outSize), strip;
  e.output = out.data();
  e.outputLength = outSize;
  e.outputPosition = 0;
  for (size_t at = 0; at < data.size(); at += inPiece) {
    e.input = data.data() + at;
    e.inputLength = uint32_t(std::min(inPiece, data.size() - at));
    e.inputPosition = 0;
    for (;;) {
      int r = e.Compress();
      if (r == LZWControl::kInputConsumed) {
        EXPECT_EQ(e.inputPosition, e.inputLength);
        EXPECT_GE(e.outputLength - e.outputPosition, 4u);  // room for the final codes
        break;
      }
      EXPECT_TRUE(r == LZWControl::kEncodeOutputFull || r == LZWControl::kEncodeOutputFullPending) << r;
      if (r != LZWControl::kEncodeOutputFull && r != LZWControl::kEncodeOutputFullPending) return {};
      EXPECT_EQ(e.outputPosition, outSize);
      strip.insert(strip.end(), out.begin(), out.end());
      e.outputPosition = 0;
    }
  }
  EXPECT_EQ(e.FinishCompress(), 0);
  strip.insert(strip.end(), out.begin(), out.begin() + e.outputPosition);
  EXPECT_EQ(e.FinishCompress(), 0);  // a second call adds nothing
  return strip;
}

// Decodes with the given input piece and output buffer sizes; *end is the
// last result.
Bytes Decode(const Bytes& stream, size_t inPiece, uint32_t outSize, int* end) {
  LZWControl d;
  EXPECT_EQ(d.StartDecompress(1), 0);
  Bytes out(outSize), result;
  size_t at = 0;
  d.input = stream.data();
  d.inputLength = uint32_t(std::min(inPiece, stream.size()));
  d.inputPosition = 0;
  at = d.inputLength;
  d.output = out.data();
  d.outputLength = outSize;
  d.outputPosition = 0;
  for (int guard = 0; guard < 10000000; ++guard) {
    int r = d.Decompress();
    bool full = d.outputPosition == outSize;
    if (r == LZWControl::kOutputFull || r == LZWControl::kProgress || (r == LZWControl::kInputUsedUp && full)) {
      result.insert(result.end(), out.begin(), out.begin() + d.outputPosition);
      d.outputPosition = 0;
      if (r != LZWControl::kInputUsedUp) continue;
    }
    if (r == LZWControl::kInputUsedUp) {
      // With a full buffer the engine may still hold whole codes.
      if (at >= stream.size() && full) continue;
      if (at >= stream.size()) {
        *end = r;
        break;
      }
      d.input = stream.data() + at;
      d.inputLength = uint32_t(std::min(inPiece, stream.size() - at));
      d.inputPosition = 0;
      at += d.inputLength;
      continue;
    }
    *end = r;
    break;
  }
  result.insert(result.end(), out.begin(), out.begin() + d.outputPosition);
  return result;
}

Bytes Sample(size_t n, int kind) {
  std::mt19937 rng(kind + 1);
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) {
    switch (kind) {
      case 0: b[i] = uint8_t(rng()); break;                       // noise
      case 1: b[i] = 7; break;                                     // one value: the longest strings
      case 2: b[i] = uint8_t((i / 13) % 5 + (rng() % 3 == 0)); break;  // few values
      default: b[i] = uint8_t(i * i >> 7); break;
    }
  }
  return b;
}

}  // namespace

TEST(LzwEngine, AnySplitOfInputAndOutputGivesTheSameBytes) {
  for (int kind = 0; kind < 4; ++kind) {
    Bytes data = Sample(kind == 1 ? 200000 : 30000, kind);
    Bytes ref = Encode(data, 4096, data.size());
    for (auto [outSize, piece] : {std::pair<uint32_t, size_t>{16, 1}, {17, 333}, {23, 4096}, {5000, 7}}) {
      SCOPED_TRACE("kind " + std::to_string(kind) + " out " + std::to_string(outSize));
      Bytes strip = Encode(data, outSize, piece);
      int end = 0;
      Bytes back = Decode(strip, 4096, 65536, &end);
      EXPECT_EQ(end, LZWControl::kEndOfInformation);
      EXPECT_EQ(back, data);
      // Where the buffers fall changes the codes only where a buffer had to
      // be filled before the input ended; with whole rows the size stays close.
      if (outSize >= 4096) {
        EXPECT_LE(strip.size(), ref.size() + ref.size() / 20 + 16);
      }
    }
    for (auto [piece, outSize] : {std::pair<size_t, uint32_t>{1, 1}, {3, 2}, {13, 7}, {100000, 3}, {5, 100000}}) {
      SCOPED_TRACE("kind " + std::to_string(kind) + " decode piece " + std::to_string(piece));
      int end = 0;
      EXPECT_EQ(Decode(ref, piece, outSize, &end), data);
      EXPECT_EQ(end, LZWControl::kEndOfInformation);
    }
  }
}

TEST(LzwEngine, StartRefusesUnknownModesAndBadBuffers) {
  LZWControl d;
  EXPECT_NE(d.StartDecompress(0), 0);
  EXPECT_EQ(d.StartDecompress(1), 0);
  d.input = nullptr;
  d.inputLength = 5;
  uint8_t out[4];
  d.output = out;
  d.outputLength = 4;
  EXPECT_LT(d.Decompress(), 0);  // null input with a length
  LZWControl e;
  EXPECT_EQ(e.StartCompress(), 0);
  uint8_t small[8];
  uint8_t in[3] = {1, 2, 3};
  e.input = in;
  e.inputLength = 3;
  e.output = small;
  e.outputLength = 8;  // too small for a code and the final reserve
  EXPECT_LT(e.Compress(), 0);
}

TEST(LzwEngine, FirstBytesSplitAcrossPiecesStillChooseTheStyle) {
  // Old-style Clear is 00 01...; with the 0x00 alone the engine must wait.
  Bytes oldStyle = {0x00, 0x01, 0x82};
  LZWControl d;
  ASSERT_EQ(d.StartDecompress(1), 0);
  uint8_t out[4] = {0, 0, 0, 0};
  d.output = out;
  d.outputLength = 4;
  d.outputPosition = 0;
  d.input = oldStyle.data();
  d.inputLength = 1;
  d.inputPosition = 0;
  EXPECT_EQ(d.Decompress(), LZWControl::kInputUsedUp);
  EXPECT_EQ(d.outputPosition, 0u);
}
