// PackBits row codec: the packet rules byte for byte, packets that cross
// piece and row boundaries, and strips read and written by libtiff.
#include "codecs/packbits_codec.h"

#include <gtest/gtest.h>
#include <tiffio.h>

#include <algorithm>
#include <random>

#include "codec_support.h"

using namespace codectest;

namespace {

Bytes EncodeRowBytes(const Bytes& row, uint32_t outputSize = 4096) {
  Image img;
  img.width = uint32_t(row.size());
  img.height = 1;
  img.pixels = row;
  DirectoryHolder d;
  PackBitsCodec codec(d.dir);
  EncodeResult e = EncodeLikeWriter(codec, img, outputSize);
  EXPECT_EQ(e.status, 0u);
  EXPECT_EQ(e.flushBytes, 0u);
  return e.strip;
}

Bytes Repeat(uint8_t v, size_t n) { return Bytes(n, v); }

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes NoEqualNeighbours(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(i * 3 + 1);
  return b;
}

// Packets chosen byte by byte from the encoder's rules, one row at a time.
Bytes ReferencePackBits(const Bytes& row) {
  Bytes out;
  const size_t n = row.size();
  size_t i = 0;
  while (i < n) {
    size_t k = 1;
    while (i + k < n && k < 128 && row[i + k] == row[i]) ++k;
    if (k >= 2) {
      out.push_back(uint8_t(257 - k));
      out.push_back(row[i]);
      i += k;
      continue;
    }
    // A literal ends before the first pair of equal neighbours.
    size_t m = 1;
    while (m < 128 && i + m < n && !(i + m + 1 < n && row[i + m] == row[i + m + 1])) ++m;
    out.push_back(uint8_t(m - 1));
    out.insert(out.end(), row.begin() + i, row.begin() + i + m);
    i += m;
  }
  return out;
}

using RowMaker = Bytes (*)(std::mt19937& rng, size_t n);

// Runs of random lengths up to maxRun, values from a small alphabet so that
// neighbouring runs are sometimes equal too.
Bytes Runs(std::mt19937& rng, size_t n, uint32_t maxRun, uint32_t values) {
  Bytes b;
  while (b.size() < n) {
    size_t len = 1 + rng() % maxRun;
    uint8_t v = uint8_t(rng() % values);
    b.insert(b.end(), std::min(len, n - b.size()), v);
  }
  return b;
}

Bytes RandomBytes(std::mt19937& rng, size_t n) {
  Bytes b(n);
  for (auto& v : b) v = uint8_t(rng());
  return b;
}
Bytes FewValues(std::mt19937& rng, size_t n) {
  Bytes b(n);
  for (auto& v : b) v = uint8_t(rng() % 3);
  return b;
}
Bytes LongRuns(std::mt19937& rng, size_t n) { return Runs(rng, n, 300, 4); }
Bytes ShortRuns(std::mt19937& rng, size_t n) { return Runs(rng, n, 4, 200); }
// Literal stretches of up to 200 bytes between runs of up to 40.
Bytes Mixed(std::mt19937& rng, size_t n) {
  Bytes b;
  while (b.size() < n) {
    Bytes part = (rng() & 1) ? Runs(rng, 1 + rng() % 40, 40, 256) : NoEqualNeighbours(1 + rng() % 200);
    for (auto& v : part) v ^= uint8_t(b.size() * 7);
    b.insert(b.end(), part.begin(), part.begin() + std::min(part.size(), n - b.size()));
  }
  return b;
}
Bytes AllEqual(std::mt19937& rng, size_t n) { return Bytes(n, uint8_t(rng())); }
Bytes PairAtTheEnd(std::mt19937& rng, size_t n) {
  Bytes b = NoEqualNeighbours(n);
  for (auto& v : b) v += uint8_t(rng() % 2 * 100);
  if (n >= 2) b[n - 1] = b[n - 2];
  return b;
}
// Pairs every 16 bytes with the offset given by the row length, so that pairs
// sit at every place of a 16-byte block over the lengths.
Bytes PairsEvery16(std::mt19937& rng, size_t n) {
  Bytes b = RandomBytes(rng, n);
  for (size_t j = n % 16; j + 1 < n; j += 16) b[j + 1] = b[j];
  return b;
}

}  // namespace

TEST(PackBitsCodec, EncodesPacketsByteForByte) {
  Bytes lit130 = NoEqualNeighbours(130);
  struct Case {
    const char* name;
    Bytes row, packed;
  };
  std::vector<Case> cases = {
      {"pair inside literals", {1, 2, 2, 3}, {0x00, 1, 0xFF, 2, 0x00, 3}},
      {"run of 200", Repeat(7, 200), {0x81, 7, 0xB9, 7}},
      {"130 literals", lit130,
       Cat({{0x7F}, Bytes(lit130.begin(), lit130.begin() + 128), {0x01}, {lit130[128], lit130[129]}})},
      {"one byte", {9}, {0x00, 9}},
      {"run then single", {5, 5, 5, 6}, {0xFE, 5, 0x00, 6}},
      {"pair at the end", {1, 2, 3, 3}, {0x01, 1, 2, 0xFF, 3}},
      {"run of 129", Repeat(4, 129), {0x81, 4, 0x00, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EncodeRowBytes(c.row), c.packed);
  }
}

TEST(PackBitsCodec, OutputFullAfterARepeatHeader) {
  DirectoryHolder d;
  PackBitsCodec codec(d.dir);
  codec.rowLength = 6;
  codec.bitsPerPixel = 8;
  ASSERT_EQ(codec.BeginEncodeChunk(), 0u);
  Bytes row = {1, 2, 8, 8, 8, 3};
  uint8_t out[4];
  uint32_t produced = 0;
  // 01 1 2, then the header FE fills the buffer.
  EXPECT_EQ(codec.EncodeRow(out, row.data(), 4, &produced), 2u);
  EXPECT_EQ(Bytes(out, out + produced), (Bytes{0x01, 1, 2, 0xFE}));
  EXPECT_EQ(codec.EncodeRow(out, row.data(), 4, &produced), 0u);
  EXPECT_EQ(Bytes(out, out + produced), (Bytes{8, 0x00, 3}));  // value byte first
}

TEST(PackBitsCodec, TinyOutputBuffersGiveTheSameBytes) {
  Image img = MakeImage("photo", Kind::kPhoto, 300, 1);
  Bytes expect = EncodeRowBytes(img.pixels);
  for (uint32_t size : {1u, 2u, 3u, 129u}) {
    SCOPED_TRACE(size);
    EXPECT_EQ(EncodeRowBytes(img.pixels, size), expect);
  }
}

TEST(PackBitsCodec, DecodesPacketBoundaryCases) {
  struct Case {
    const char* name;
    uint32_t rowLength;
    Bytes input;
    Bytes rows;  // all rows, one after another
    uint32_t nrows;
  };
  std::vector<Case> cases = {
      // Header FE (3 times) with 1 byte left in the row: one 05 completes the
      // row, the other two start the next one (as other readers take it).
      {"repeat past row end", 3, {0x01, 1, 2, 0xFE, 5, 0x02, 7, 8, 9}, {1, 2, 5, 5, 5, 7}, 2},
      {"header 128 between packets", 4, {0x80, 0x01, 1, 2, 0x80, 0x80, 0xFF, 3}, {1, 2, 3, 3}, 1},
      // Literal 05 (6 bytes) with 3 bytes left: 3 end the row, 3 start the next.
      {"literal past row end", 4, {0x00, 9, 0x05, 1, 2, 3, 4, 5, 6, 0xFD, 7}, {9, 1, 2, 3, 4, 5, 6, 7}, 2},
      // A writer that packs the whole strip as one sequence.
      {"strip packed as one sequence", 3, {0x05, 1, 2, 3, 4, 5, 6, 0xFB, 9}, {1, 2, 3, 4, 5, 6, 9, 9, 9}, 3},
      {"repeat of 128", 128, {0x81, 0xAA}, Repeat(0xAA, 128), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DirectoryHolder d;
    PackBitsCodec codec(d.dir);
    DecodeResult r = DecodeLikeLoop(codec, c.rowLength, 8, c.nrows, {c.input});
    EXPECT_EQ(r.rows, c.rows);
    EXPECT_EQ(r.last, 0u);
    // Every split of the input into two pieces, and bytes one at a time.
    for (size_t cut = 1; cut < c.input.size(); ++cut) {
      DecodeResult s =
          DecodeLikeLoop(codec, c.rowLength, 8, c.nrows,
                         {Bytes(c.input.begin(), c.input.begin() + cut), Bytes(c.input.begin() + cut, c.input.end())});
      EXPECT_EQ(s.rows, c.rows) << "cut " << cut;
    }
    DecodeResult ones = DecodeLikeLoop(codec, c.rowLength, 8, c.nrows, SplitPieces(c.input, 1));
    EXPECT_EQ(ones.rows, c.rows);
  }
}

// The fast path copies literal packets in fixed blocks and widens short
// repeats: a literal of every length, ending at every distance from the end of
// the row (and of the input), must give its bytes and write nothing past the
// row.
TEST(PackBitsCodec, BlockCopiesStayInsideTheRow) {
  std::mt19937 rng(5);
  for (uint32_t literal = 1; literal <= 128; ++literal) {
    for (uint32_t before : {0u, 1u, 15u, 16u, 31u, 33u, 70u}) {
      for (uint32_t after : {0u, 1u, 2u, 17u, 40u}) {
        // `before` bytes of repeats, the literal, `after` bytes of one repeat.
        Bytes expected, input;
        for (uint32_t left = before; left;) {
          const uint32_t n = std::min(left, 128u);
          if (n == 1) {
            input.insert(input.end(), {0x00, 0x42});
          } else {
            input.insert(input.end(), {uint8_t(257 - n), 0x42});
          }
          expected.insert(expected.end(), n, 0x42);
          left -= n;
        }
        input.push_back(uint8_t(literal - 1));
        for (uint32_t i = 0; i < literal; ++i) {
          const uint8_t b = uint8_t(rng());
          input.push_back(b);
          expected.push_back(b);
        }
        if (after == 1) input.insert(input.end(), {0x00, 0x17});
        if (after > 1) input.insert(input.end(), {uint8_t(257 - after), 0x17});
        expected.insert(expected.end(), after, 0x17);
        for (bool trailing : {false, true}) {
          SCOPED_TRACE("literal " + std::to_string(literal) + " before " + std::to_string(before) + " after " +
                       std::to_string(after) + (trailing ? " with bytes after the row" : ""));
          Bytes in = input;
          if (trailing) in.insert(in.end(), 64, 0x80);
          DirectoryHolder d;
          PackBitsCodec codec(d.dir);
          codec.rowLength = uint32_t(expected.size());
          codec.bitsPerPixel = 8;
          ASSERT_EQ(codec.BeginDecodeChunk(), 0u);
          Bytes row(expected.size() + 64, 0xEE);
          uint32_t consumed = 0;
          ASSERT_EQ(codec.DecodeRow(row.data(), in.data(), uint32_t(in.size()), &consumed), 0u);
          EXPECT_TRUE(std::equal(expected.begin(), expected.end(), row.begin()));
          EXPECT_TRUE(std::all_of(row.begin() + expected.size(), row.end(), [](uint8_t b) { return b == 0xEE; }))
              << "wrote past the row";
          EXPECT_EQ(consumed, uint32_t(input.size()));
        }
      }
    }
  }
}

TEST(PackBitsCodec, InputEndingInsideARowAsksForMore) {
  DirectoryHolder d;
  PackBitsCodec codec(d.dir);
  codec.rowLength = 5;
  codec.bitsPerPixel = 8;
  ASSERT_EQ(codec.BeginDecodeChunk(), 0u);
  uint8_t row[5];
  uint32_t consumed = 0;
  Bytes in = {0xFE};
  EXPECT_EQ(codec.DecodeRow(row, in.data(), 1, &consumed), 1u);
  EXPECT_EQ(consumed, 1u);
  // The loop gives up: the warning of a strip that ended early.
  DecodeResult r = DecodeLikeLoop(codec, 5, 8, 2, {{0x04, 1, 2, 3, 4, 5, 0x01}});
  EXPECT_EQ(r.status, (std::vector<ResultCode>{0, rc::kWarnDataEndedEarly}));
}

TEST(PackBitsCodec, RowLengthFromOneBitPixels) {
  DirectoryHolder d;
  PackBitsCodec codec(d.dir);
  DecodeResult r = DecodeLikeLoop(codec, 9, 1, 2, {{0x01, 0xAB, 0x80, 0xFF, 0x00}});
  EXPECT_EQ(codec.rowLength, 2u);
  EXPECT_EQ(r.rows, (Bytes{0xAB, 0x80, 0, 0}));
}

TEST(PackBitsCodec, RandomInputNeverOverruns) {
  std::mt19937 rng(17);
  for (int i = 0; i < 200; ++i) {
    Bytes in(1 + rng() % 400);
    for (auto& b : in) b = uint8_t(rng());
    DirectoryHolder d;
    PackBitsCodec codec(d.dir);
    uint32_t width = 1 + rng() % 50;
    DecodeResult r = DecodeLikeLoop(codec, width, 8, 20, SplitPieces(in, 1 + rng() % 30));
    for (ResultCode st : r.status) EXPECT_TRUE(st == 0 || st == rc::kWarnDataEndedEarly);
  }
}

TEST(PackBitsCodec, RoundTripsThroughLibtiff) {
  std::vector<Image> images = {
      MakeImage("photoRgb", Kind::kPhoto, 200, 60, 3), MakeImage("noise", Kind::kNoise, 131, 20),
      MakeImage("text", Kind::kText, 640, 50),         MakeImage("bilevel", Kind::kText, 13, 30, 1, 1),
      MakeImage("flat", Kind::kFlat, 1000, 10),        MakeImage("gradient16", Kind::kGradient, 70, 20, 1, 16),
  };
  for (const Image& img : images) {
    SCOPED_TRACE(img.name);
    // Ours read by libtiff.
    DirectoryHolder d;
    PackBitsCodec enc(d.dir);
    EncodeResult e = EncodeLikeWriter(enc, img, 4096);
    ASSERT_EQ(e.status, 0u);
    bool ok = false;
    EXPECT_EQ(LibtiffDecodeRaw(img, COMPRESSION_PACKBITS, e.strip, &ok), img.pixels);
    EXPECT_TRUE(ok);
    // libtiff's read by us, whole and in pieces.
    auto strips = LibtiffStrips(img, COMPRESSION_PACKBITS, 16);
    PackBitsCodec dec(d.dir);
    for (size_t piece : {size_t(0), size_t(1), size_t(5)}) {
      for (const Strip& s : strips) {
        auto pieces = piece ? SplitPieces(s.raw, piece) : std::vector<Bytes>{s.raw};
        DecodeResult r = DecodeLikeLoop(dec, img.width, uint16_t(img.samples * img.bits), s.rows, pieces);
        EXPECT_EQ(r.rows, s.decoded);
        EXPECT_EQ(r.last, 0u);
      }
    }
  }
}

TEST(PackBitsCodec, OutputNoLargerThanLibtiffsForRunsOfPixels) {
  // Images made of runs. (On noise our output can be larger: two equal
  // neighbours always become a repeat packet, where libtiff may keep them
  // inside a literal packet.)
  std::vector<Image> images = {
      MakeImage("text", Kind::kText, 1200, 200),
      MakeImage("bilevel", Kind::kText, 1728, 300, 1, 1),
      MakeImage("flat", Kind::kFlat, 1000, 200),
      MakeImage("gradient", Kind::kGradient, 300, 300),
  };
  for (const Image& img : images) {
    SCOPED_TRACE(img.name);
    auto strips = LibtiffStrips(img, COMPRESSION_PACKBITS, img.height);
    DirectoryHolder d;
    PackBitsCodec codec(d.dir);
    EncodeResult e = EncodeLikeWriter(codec, img, 4096);
    EXPECT_LE(e.strip.size(), strips[0].raw.size());
  }
}

TEST(PackBitsCodec, EncodesLikeTheReferenceForEveryOutputSize) {
  struct Maker {
    const char* name;
    RowMaker make;
  };
  const std::vector<Maker> makers = {
      {"random bytes", RandomBytes},
      {"few values", FewValues},
      {"long runs", LongRuns},
      {"short runs", ShortRuns},
      {"mixed", Mixed},
      {"all equal", AllEqual},
      {"pair at the end", PairAtTheEnd},
      {"pairs every 16", PairsEvery16},
  };
  std::vector<size_t> lengths;
  for (size_t n = 1; n <= 40; ++n) lengths.push_back(n);
  for (size_t n :
       {63, 64, 65, 127, 128, 129, 130, 143, 144, 145, 255, 256, 257, 258, 300, 383, 384, 385, 511, 512, 513, 599, 600})
    lengths.push_back(n);
  std::mt19937 rng(5);
  for (const Maker& maker : makers) {
    for (size_t n : lengths) {
      // Three rows, each coded on its own.
      Image img;
      img.width = uint32_t(n);
      img.height = 3;
      Bytes expect;
      for (int r = 0; r < 3; ++r) {
        Bytes row = maker.make(rng, n);
        ASSERT_EQ(row.size(), n);
        img.pixels.insert(img.pixels.end(), row.begin(), row.end());
        Bytes packed = ReferencePackBits(row);
        expect.insert(expect.end(), packed.begin(), packed.end());
      }
      const uint32_t worst = uint32_t(n + n / 128 + 2);
      for (uint32_t size : {1u, 2u, 3u, 7u, 64u, 129u, 130u, worst - 1, worst, 4096u}) {
        SCOPED_TRACE(::testing::Message() << maker.name << ", length " << n << ", output " << size);
        DirectoryHolder d;
        PackBitsCodec codec(d.dir);
        EncodeResult e = EncodeLikeWriter(codec, img, size);
        ASSERT_EQ(e.status, 0u);
        EXPECT_TRUE(e.producedWasSize);
        ASSERT_EQ(e.strip, expect);
        DecodeResult back = DecodeLikeLoop(codec, img.width, 8, img.height, {e.strip});
        EXPECT_EQ(back.last, 0u);
        EXPECT_EQ(back.rows, img.pixels);
      }
    }
  }
}

TEST(PackBitsCodec, RowsLongerThanTheOutputBuffer) {
  // The page writer's case: 4096-byte buffers for rows that need more.
  std::mt19937 rng(11);
  for (RowMaker make : {RandomBytes, FewValues, ShortRuns, Mixed, PairsEvery16}) {
    for (size_t n : {4096, 5000, 12288}) {
      Bytes row = make(rng, n);
      Image img;
      img.width = uint32_t(n);
      img.height = 1;
      img.pixels = row;
      for (uint32_t size : {4096u, 1000u}) {
        SCOPED_TRACE(::testing::Message() << "length " << n << ", output " << size);
        DirectoryHolder d;
        PackBitsCodec codec(d.dir);
        EncodeResult e = EncodeLikeWriter(codec, img, size);
        ASSERT_EQ(e.status, 0u);
        EXPECT_TRUE(e.producedWasSize);
        EXPECT_EQ(e.strip, ReferencePackBits(row));
      }
    }
  }
}
