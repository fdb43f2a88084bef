// ThunderScan decoder: each code kind as a table of bytes and pixels, rows
// that end inside a code, codes and runs past the row, input in pieces, and
// the corpus page against libtiff's decoding.
#include "codecs/thunderscan_codec.h"

#include <gtest/gtest.h>
#include <tiffio.h>

#include <filesystem>
#include <random>
#include <string>

#include "codec_support.h"

using namespace codectest;

namespace {

// Pixels 0..15 packed two to a byte, high nibble first.
Bytes Pack(const std::vector<int>& pixels) {
  Bytes out((pixels.size() + 1) / 2, 0);
  for (size_t i = 0; i < pixels.size(); ++i) out[i / 2] |= uint8_t(i % 2 ? pixels[i] : pixels[i] << 4);
  return out;
}

struct ThunderPage {
  DirectoryHolder holder;
  ThunderScanCodec codec;
  explicit ThunderPage(uint16_t bps = 4) : codec(holder.dir) {
    holder.dir->bitsPerSample = bps;
    holder.dir->bitsPerPixel = bps;
  }
};

TEST(ThunderScanCodec, OnlyFourBitPages) {
  for (uint16_t bps : {1, 2, 8, 16}) EXPECT_EQ(ThunderPage(bps).codec.InitDecode(), rc::kUnsupportedCompression);
  EXPECT_EQ(ThunderPage(4).codec.InitDecode(), rc::kOk);
}

TEST(ThunderScanCodec, CodesAtTheStartOfARow) {
  struct Case {
    const char* name;
    Bytes input;
    std::vector<int> pixels;
    uint32_t consumed;
  };
  const Case cases[] = {
      {"raw then run of five", {0xC3, 0x05}, {3, 3, 3, 3, 3, 3}, 2},
      {"three 2-bit differences", {0x45}, {0, 1, 2}, 1},
      {"2-bit skips around a 0", {0xC9, 0x62}, {9, 9}, 2},
      {"2-bit -1 wraps", {0x4F}, {0, 15, 14}, 1},
      {"3-bit +1 wraps from 15, then a skip", {0xCF, 0x8C}, {15, 0}, 2},
      {"3-bit +3, -3", {0xC6, 0x9D}, {6, 9, 6}, 2},
      {"3-bit -2, +2", {0xC6, 0xB2}, {6, 4, 6}, 2},
      {"run of 0 at an even position", {0x00, 0xC4, 0x01}, {4, 4}, 3},
      {"run of 0 at an odd position", {0xC4, 0x00, 0x02}, {4, 4, 4}, 3},
      {"run at an odd position", {0xC7, 0x04}, {7, 7, 7, 7, 7}, 2},
      {"runs start from 0", {0x03}, {0, 0, 0}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ThunderPage p;
    ASSERT_EQ(p.codec.InitDecode(), rc::kOk);
    DecodeResult r = DecodeLikeLoop(p.codec, uint32_t(c.pixels.size()), 4, 1, {c.input});
    EXPECT_EQ(r.last, rc::kOk);
    EXPECT_EQ(r.rows, Pack(c.pixels));
    // The consumed count: the whole input, a trailing byte left for the next row.
    p.codec.rowLength = uint32_t(c.pixels.size());
    p.codec.BeginDecodeChunk();
    Bytes row(Pack(c.pixels).size());
    uint32_t consumed = 0;
    Bytes extra = c.input;
    extra.push_back(0xCA);
    EXPECT_EQ(p.codec.DecodeRow(row.data(), extra.data(), uint32_t(extra.size()), &consumed), rc::kOk);
    EXPECT_EQ(consumed, c.consumed);
  }
}

TEST(ThunderScanCodec, RowsEndingInsideACodeDropItsOtherFields) {
  ThunderPage p;
  ASSERT_EQ(p.codec.InitDecode(), rc::kOk);
  // Width 2: 0x45 gives 0, 1 and its third field (2) is dropped; the next row
  // starts from 0 again: 0x45 again, then the raw 9 and 8 of row three.
  DecodeResult r = DecodeLikeLoop(p.codec, 2, 4, 3, {{0x45, 0x45, 0xC9, 0xC8}});
  EXPECT_EQ(r.last, rc::kOk);
  EXPECT_EQ(r.rows, (Bytes{0x01, 0x01, 0x98}));
  // Width 1: two 3-bit differences (+1, +1) from 0 on the second row, the
  // second dropped.
  r = DecodeLikeLoop(p.codec, 1, 4, 2, {{0xC5, 0x89, 0xC2}});
  EXPECT_EQ(r.last, rc::kOk);
  EXPECT_EQ(r.rows, (Bytes{0x50, 0x10}));
  // A row ending with 7 does not pass it on: a run at the start of the next row is 0.
  r = DecodeLikeLoop(p.codec, 3, 4, 2, {{0xC7, 0x02, 0x03}});
  EXPECT_EQ(r.last, rc::kOk);
  EXPECT_EQ(r.rows, (Bytes{0x77, 0x70, 0x00, 0x00}));
}

TEST(ThunderScanCodec, CodesPastTheRowStopAtItsEnd) {
  ThunderPage p;
  ASSERT_EQ(p.codec.InitDecode(), rc::kOk);
  // A run of 63 in a row of 5 (odd width: the last low nibble stays 0), then
  // the next row.
  DecodeResult r = DecodeLikeLoop(p.codec, 5, 4, 2, {{0xC5, 0x3F, 0xC1, 0x3F}}, 0xFF);
  EXPECT_EQ(r.last, rc::kOk);
  EXPECT_EQ(r.rows, (Bytes{0x55, 0x55, 0x50, 0x11, 0x11, 0x10}));
  // Runs past the row at even and odd positions, widths 1 to 9: every
  // pixel is the run's, nothing beyond the row.
  for (uint32_t width = 1; width <= 9; ++width)
    for (uint32_t start = 1; start <= width; ++start) {
      Bytes input(start, 0);
      for (uint32_t i = 0; i < start; ++i) input[i] = uint8_t(0xC0 | ((i + 3) & 0xF));
      input.push_back(0x3F);
      std::vector<int> pixels(width);
      for (uint32_t i = 0; i < width; ++i) pixels[i] = i < start ? int((i + 3) & 0xF) : int((start + 2) & 0xF);
      DecodeResult one = DecodeLikeLoop(p.codec, width, 4, 1, {input}, 0xFF);
      EXPECT_EQ(one.last, rc::kOk) << width << " " << start;
      EXPECT_EQ(one.rows, Pack(pixels)) << "width " << width << ", run from " << start;
    }
}

TEST(ThunderScanCodec, PiecesCarryThePreviousPixel) {
  ThunderPage p;
  ASSERT_EQ(p.codec.InitDecode(), rc::kOk);
  const Bytes data = {0xC3, 0x05, 0x45, 0x8B, 0x4C, 0x03, 0xCE, 0x01, 0x9F, 0x06};
  DecodeResult whole = DecodeLikeLoop(p.codec, 7, 4, 3, {data});
  ASSERT_EQ(whole.last, rc::kOk);
  for (size_t piece = 1; piece < data.size(); ++piece) {
    DecodeResult r = DecodeLikeLoop(p.codec, 7, 4, 3, SplitPieces(data, piece));
    EXPECT_EQ(r.last, rc::kOk) << piece;
    EXPECT_EQ(r.rows, whole.rows) << piece;
  }
  // Short input: the loop's warning.
  DecodeResult cut = DecodeLikeLoop(p.codec, 7, 4, 3, {Bytes(data.begin(), data.begin() + 4)});
  EXPECT_EQ(cut.last, rc::kWarnDataEndedEarly);
}

TEST(ThunderScanCodec, ArbitraryInputStaysInsideTheRow) {
  std::mt19937 rng(11);
  for (int round = 0; round < 3000; ++round) {
    ThunderPage p;
    ASSERT_EQ(p.codec.InitDecode(), rc::kOk);
    const uint32_t width = 1 + rng() % 50;
    p.codec.rowLength = width;
    p.codec.bitsPerPixel = 4;
    p.codec.BeginDecodeChunk();
    const uint32_t rowBytes = (width + 1) / 2;
    Bytes input(rng() % 200);
    for (auto& b : input) b = uint8_t(rng());
    Bytes row(rowBytes + 8, 0x5A);
    size_t at = 0;
    for (int calls = 0; at < input.size(); ++calls) {
      ASSERT_LT(calls, 1000);
      uint32_t consumed = 0;
      const uint32_t piece = uint32_t(std::min<size_t>(input.size() - at, 1 + rng() % 16));
      const ResultCode r = p.codec.DecodeRow(row.data(), input.data() + at, piece, &consumed);
      ASSERT_LE(consumed, piece);
      if (r == 1) {
        ASSERT_EQ(consumed, piece);
      }
      ASSERT_GT(consumed, 0u);
      at += consumed;
    }
    for (uint32_t i = rowBytes; i < row.size(); ++i) ASSERT_EQ(row[i], 0x5A) << "written past the row";
  }
}

// The corpus's ThunderScan page (320 of its 359 rows libtiff can decode),
// strip by strip, against libtiff. libtiff
// writes nothing for a run that would pass the end of the row (the rest of its
// row keeps what its buffer held); here such a run fills the row. So a row
// either equals libtiff's, or differs only in a tail that is one run value.
TEST(ThunderScanCodec, CorpusPageMatchesLibtiff) {
  const std::string path = std::string(CORPUS_DIR) + "/text.tif";
  if (!std::filesystem::exists(path)) GTEST_SKIP() << "the corpus is not here (" << path << ")";
  TIFFSetWarningHandler(nullptr);
  TIFFErrorHandler oldError = TIFFSetErrorHandler(nullptr);
  TIFF* t = TIFFOpen(path.c_str(), "r");
  ASSERT_NE(t, nullptr);
  uint32_t width = 0, height = 0, rps = 0;
  TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &width);
  TIFFGetField(t, TIFFTAG_IMAGELENGTH, &height);
  TIFFGetField(t, TIFFTAG_ROWSPERSTRIP, &rps);
  uint64_t* counts = nullptr;
  TIFFGetField(t, TIFFTAG_STRIPBYTECOUNTS, &counts);
  ThunderPage p;
  ASSERT_EQ(p.codec.InitDecode(), rc::kOk);
  const uint32_t rowBytes = (width + 1) / 2;
  uint32_t rowsEqual = 0, rowsWithRunTail = 0, stripsByLibtiff = 0;
  for (uint32_t s = 0; s < TIFFNumberOfStrips(t); ++s) {
    Bytes raw(counts[s]);
    TIFFReadRawStrip(t, s, raw.data(), tmsize_t(raw.size()));
    const uint32_t rows = std::min(rps, height - s * rps);
    // Every strip decodes whole, within its bytes.
    // Every strip decodes within its bytes; the last one is cut short in the
    // file (libtiff refuses it whole): its 36 first rows are complete.
    DecodeResult r = DecodeLikeLoop(p.codec, width, 4, rows, {raw});
    if (s + 1 < TIFFNumberOfStrips(t)) {
      ASSERT_EQ(r.last, rc::kOk) << "strip " << s;
    } else {
      EXPECT_EQ(r.last, rc::kWarnDataEndedEarly);
      EXPECT_EQ(r.status.size(), 37u);
    }
    Bytes theirs(TIFFStripSize(t), 0);
    if (TIFFReadEncodedStrip(t, s, theirs.data(), tmsize_t(theirs.size())) < 0) continue;
    ++stripsByLibtiff;
    for (uint32_t y = 0; y < rows; ++y) {
      auto pixel = [&](const Bytes& b, uint32_t x) {
        const uint8_t v = b[size_t(y) * rowBytes + x / 2];
        return x % 2 ? v & 0xF : v >> 4;
      };
      uint32_t first = width;
      for (uint32_t x = 0; x < width && first == width; ++x)
        if (pixel(r.rows, x) != pixel(theirs, x)) first = x;
      if (first == width) {
        ++rowsEqual;
        continue;
      }
      for (uint32_t x = first; x < width; ++x)
        ASSERT_EQ(pixel(r.rows, x), pixel(r.rows, first)) << "strip " << s << " row " << y << " pixel " << x;
      ++rowsWithRunTail;
    }
  }
  TIFFClose(t);
  TIFFSetErrorHandler(oldError);
  EXPECT_EQ(stripsByLibtiff, 5u);
  EXPECT_EQ(rowsEqual, 276u);
  EXPECT_EQ(rowsWithRunTail, 44u);
  std::printf("[ thunder  ] text.tif: %u rows as libtiff's, %u with a run to the row's end\n", rowsEqual,
              rowsWithRunTail);
}

}  // namespace
