// LZW engine on its own: any split of input and output gives the same bytes,
// the encoder always leaves room for its final codes.
#include <gtest/gtest.h>

#include <map>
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
      case 0:
        b[i] = uint8_t(rng());
        break;  // noise
      case 1:
        b[i] = 7;
        break;  // one value: the longest strings
      case 2:
        b[i] = uint8_t((i / 13) % 5 + (rng() % 3 == 0));
        break;  // few values
      default:
        b[i] = uint8_t(i * i >> 7);
        break;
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

// Greedy LZW written plainly from the format: the longest string in the table
// at each step, Clear first and when the next free code reaches 4094, widths
// growing one code early, the final code and EndOfInformation.
Bytes GreedyReference(const Bytes& data) {
  Bytes out;
  uint64_t bits = 0;
  int count = 0;
  auto put = [&](uint32_t code, int width) {
    bits = bits << width | code;
    count += width;
    while (count >= 8) out.push_back(uint8_t(bits >> (count -= 8)));
  };
  std::map<uint32_t, uint32_t> table;
  uint32_t next = 258;
  int width = 9;
  put(256, 9);
  int64_t prefix = -1;
  for (uint8_t c : data) {
    if (prefix < 0) {
      prefix = c;
      continue;
    }
    const uint32_t key = uint32_t(prefix) << 8 | c;
    auto found = table.find(key);
    if (found != table.end()) {
      prefix = found->second;
      continue;
    }
    put(uint32_t(prefix), width);
    table[key] = next++;
    if (next == 4094) {
      put(256, width);
      table.clear();
      next = 258;
      width = 9;
    } else if (next == (1u << width) && width < 12) {
      ++width;
    }
    prefix = c;
  }
  if (prefix >= 0) {
    put(uint32_t(prefix), width);
    // The reader makes one more entry on reading that code.
    if (next + 1 == (1u << width) && width < 12) ++width;
  }
  put(257, width);
  if (count) put(0, 8 - count);
  return out;
}

TEST(LzwEngine, EncoderFindsEveryLongestMatch) {
  // Any string the table holds but the encoder's lookup misses, or holds
  // twice, changes the codes: the streams must equal the plain greedy coder's
  // byte for byte, over many Clears.
  std::mt19937 rng(11);
  Bytes differences(300000), mostlyZero(300000);
  for (auto& b : differences) b = uint8_t(int(rng() % 7) - 3);  // predictor output: near 0 and 255
  for (size_t i = 0; i < mostlyZero.size(); ++i) mostlyZero[i] = i % 620 < 500 || rng() % 4 ? 0 : uint8_t(rng());
  std::vector<Bytes> inputs = {Sample(300000, 0), Sample(400000, 1), Sample(300000, 2),
                               Sample(300000, 3), differences,       mostlyZero};
  for (size_t i = 0; i < inputs.size(); ++i) {
    SCOPED_TRACE("input " + std::to_string(i));
    EXPECT_EQ(Encode(inputs[i], 1u << 20, inputs[i].size()), GreedyReference(inputs[i]));
    EXPECT_EQ(Encode(inputs[i], 4096, 4096), GreedyReference(inputs[i]));  // rows of 4096 bytes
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

// --- decoding into the engine's own buffer -----------------------------------
//
// With an expected size the engine decodes through its own buffer; every call
// must give the same result, positions and bytes as the streaming decoder.

namespace {

struct Step {
  int result;
  uint32_t inputPosition, outputPosition;
  bool operator==(const Step&) const = default;
};

struct Trace {
  std::vector<Step> steps;
  Bytes out;
};

std::ostream& operator<<(std::ostream& os, const Step& s) {
  return os << "{" << s.result << ", in " << s.inputPosition << ", out " << s.outputPosition << "}";
}

// Drives the engine as the codec adapter does: output in buffers of outSize,
// input in pieces of inPiece handed over only after result 1, until the end,
// a failure or the input runs out.
Trace Drive(const Bytes& stream, uint64_t expected, size_t inPiece, uint32_t outSize) {
  LZWControl d;
  d.SetExpectedOutput(expected);
  EXPECT_EQ(d.StartDecompress(1), 0);
  Trace t;
  Bytes out(outSize);
  size_t at = 0;
  auto nextPiece = [&] {
    d.input = stream.data() + at;
    d.inputLength = uint32_t(std::min(inPiece, stream.size() - at));
    d.inputPosition = 0;
    at += d.inputLength;
  };
  nextPiece();
  d.output = out.data();
  d.outputLength = outSize;
  d.outputPosition = 0;
  for (int guard = 0; guard < 10000000; ++guard) {
    int r = d.Decompress();
    t.steps.push_back({r, d.inputPosition, d.outputPosition});
    bool full = d.outputPosition == outSize;
    if (full) {
      t.out.insert(t.out.end(), out.begin(), out.end());
      d.outputPosition = 0;
    }
    if (r == LZWControl::kOutputFull || r == LZWControl::kProgress) continue;
    if (r == LZWControl::kInputUsedUp) {
      if (full) continue;  // the engine may still hold codes
      if (at >= stream.size()) break;
      nextPiece();
      continue;
    }
    break;
  }
  t.out.insert(t.out.end(), out.begin(), out.begin() + d.outputPosition);
  return t;
}

void ExpectSameAsStreaming(const Bytes& stream, uint64_t expected, size_t inPiece, uint32_t outSize) {
  SCOPED_TRACE("expected " + std::to_string(expected) + " piece " + std::to_string(inPiece) + " out " +
               std::to_string(outSize));
  Trace ref = Drive(stream, 0, inPiece, outSize);
  Trace fast = Drive(stream, expected, inPiece, outSize);
  EXPECT_EQ(fast.out, ref.out);
  ASSERT_EQ(fast.steps.size(), ref.steps.size());
  for (size_t i = 0; i < ref.steps.size(); ++i) ASSERT_EQ(fast.steps[i], ref.steps[i]) << "call " << i;
}

// Codes written MSB-first with the early change, widths following the table.
Bytes PackCodes(const std::vector<uint32_t>& codes) {
  Bytes out;
  uint64_t acc = 0;
  uint32_t n = 0, width = 9, next = 258;
  bool first = true;
  for (uint32_t c : codes) {
    acc = (acc << width) | c;
    n += width;
    while (n >= 8) {
      n -= 8;
      out.push_back(uint8_t(acc >> n));
    }
    if (c == 256) {
      width = 9;
      next = 258;
      first = true;
    } else if (c != 257) {
      if (!first && next < 4096 && ++next == (1u << width) - 1 && width < 12) ++width;
      first = false;
    }
  }
  if (n) out.push_back(uint8_t(acc << (8 - n)));
  return out;
}

}  // namespace

TEST(LzwEngine, OwnBufferGivesTheStreamingResultsForAnySplit) {
  for (int kind = 0; kind < 4; ++kind) {
    Bytes data = Sample(kind == 1 ? 200000 : 30000, kind);
    Bytes stream = Encode(data, 4096, data.size());
    for (auto [piece, outSize] : {std::pair<size_t, uint32_t>{1, 1},
                                  {3, 2},
                                  {13, 7},
                                  {977, 300},
                                  {100000, 3},
                                  {5, 100000},
                                  {stream.size(), 4096},
                                  {stream.size(), 1000000}}) {
      SCOPED_TRACE("kind " + std::to_string(kind));
      ExpectSameAsStreaming(stream, data.size(), piece, outSize);
      // A size that is too small only costs the engine a larger buffer.
      ExpectSameAsStreaming(stream, 100, piece, outSize);
    }
    Trace t = Drive(stream, data.size(), 4096, 65536);
    EXPECT_EQ(t.out, data);
    EXPECT_EQ(t.steps.back().result, LZWControl::kEndOfInformation);
  }
}

TEST(LzwEngine, OwnBufferOverManyClearsAndAFullTable) {
  // Several MiB through one stream: the engine drops handed-out bytes at each
  // Clear. Then a table that fills without Clear and goes on for long, so the
  // strings refer back across everything decoded since.
  Bytes noise = Sample(3 << 20, 0);
  Bytes stream = Encode(noise, 4096, noise.size());
  ExpectSameAsStreaming(stream, noise.size(), 262144, 12288);
  ExpectSameAsStreaming(stream, noise.size(), 4096, 999);

  std::vector<uint32_t> codes = {256};
  std::mt19937 rng(5);
  for (int i = 0; i < 5000; ++i) codes.push_back(rng() & 0xFF);
  for (int i = 0; i < 200000; ++i) codes.push_back(258 + rng() % (4096 - 258));
  codes.push_back(257);
  Bytes full = PackCodes(codes);
  for (uint32_t outSize : {4096u, 65537u, 1u << 20}) ExpectSameAsStreaming(full, 16384, 262144, outSize);
}

TEST(LzwEngine, OwnBufferStopsAtTheSameCorruptCodeAndKwKwK) {
  std::vector<std::vector<uint32_t>> cases = {
      {256, 65, 66, 258, 259, 260, 261, 257},            // KwKwK chains
      {256, 7, 258, 259, 260, 261, 262, 263, 264, 265},  // KwKwK growing each time, no EOI
      {256, 65, 66, 300, 1, 2, 3},                       // past the next free code
      {256, 258, 1, 2},                                  // KwKwK right after Clear
      {256, 65, 66, 256, 259, 1},                        // string right after Clear
      {256, 65, 256, 256, 66, 258, 257},                 // Clear twice
      {257},                                             // EOI first
      {65, 66, 67, 258},                                 // no Clear at the start
  };
  for (const auto& c : cases) {
    Bytes stream = PackCodes(c);
    for (size_t piece : {size_t(1), size_t(2), stream.size()})
      for (uint32_t outSize : {1u, 2u, 3u, 5u, 64u}) ExpectSameAsStreaming(stream, 64, piece, outSize);
  }
  // Random bytes: every result and position as the streaming decoder gives.
  std::mt19937 rng(17);
  for (int i = 0; i < 300; ++i) {
    Bytes b(1 + rng() % 4000);
    for (auto& x : b) x = uint8_t(rng());
    if (i % 3 == 0) b[0] = 0x80;
    if (i % 3 == 1 && b.size() > 1) b[0] = 0, b[1] = 1;
    ExpectSameAsStreaming(b, 5000, i % 2 ? 977 : b.size(), i % 4 ? 333 : 4096);
  }
}
