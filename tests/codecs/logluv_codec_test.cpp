// LogLuv/LogL row codec: the run-length rules byte by byte, state carried
// across input pieces, the directory rewrite that sizes the decoded rows, and
// strips written by libtiff (SGILOG and SGILOG24) decoded to the same codes
// libtiff reads back raw.
#include "codecs/logluv_codec.h"

#include <gtest/gtest.h>
#include <tiffio.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>

#include "codec_support.h"

using namespace codectest;

namespace {

// The holder is declared before the codec because the codec is constructed from its directory and
// must be destroyed first. The constructor body fills the directory after the codec exists, which
// works because the tests call InitDecode afterwards.
struct LogLuvPage {
  DirectoryHolder holder;
  LogLuvCodec codec;
  LogLuvPage(uint16_t photometric, uint16_t compression, uint16_t spp = 1, uint16_t bps = 16) : codec(holder.dir) {
    holder.dir->photometric = photometric;
    holder.dir->compression = compression;
    holder.dir->samplesPerPixel = spp;
    holder.dir->bitsPerSample = bps;
    holder.dir->bitsPerPixel = uint16_t(bps * spp);
  }
};

// One row of the given width; returns the result and the consumed count.
ResultCode DecodeOne(LogLuvCodec& codec, Bytes& row, const Bytes& input, uint32_t* consumed) {
  // Result 1 means the row needs more input; the same row buffer is then passed again with the
  // following bytes.
  return codec.DecodeRow(row.data(), input.data(), uint32_t(input.size()), consumed);
}

// Needs a successful InitDecode first, since the pixel size comes from planeCount: 2 planes give
// 16 bits, 4 give 32. A failing ASSERT here leaves only this function, not the calling test.
void Begin(LogLuvCodec& codec, uint32_t width) {
  codec.rowLength = width;
  codec.bitsPerPixel = uint16_t(8 * codec.planeCount);
  ASSERT_EQ(codec.BeginDecodeChunk(), rc::kOk);
}

TEST(LogLuvCodec, InitDecodeRewritesTheSampleDescription) {
  struct Case {
    const char* name;
    uint16_t photometric, compression, spp, bps;
    ResultCode result;
    uint32_t mode, planes;
    uint16_t dirBps, dirBpp;
  };
  // Accepted pages get the size of the decoded rows, so LogLuv with 3 samples of 16 bits goes from
  // 48 bits a pixel to 32 or 24. Refused pages keep their description: LogL with 3 samples stays
  // at 16 and 48, RGB at 8 and 24.
  const Case cases[] = {
      {"LogL", 32844, 34676, 1, 16, rc::kOk, 0, 2, 16, 16},
      // BitsPerSample 8 or the default 1: the rows still hold 16 bits a pixel.
      {"LogL 8 bits", 32844, 34676, 1, 8, rc::kOk, 0, 2, 16, 16},
      {"LogL 1 bit", 32844, 34676, 1, 1, rc::kOk, 0, 2, 16, 16},
      {"LogL SGILOG24", 32844, 34677, 1, 16, rc::kOk, 0, 2, 16, 16},
      {"LogL 3 samples", 32844, 34676, 3, 16, rc::kUnsupportedCompression, 0, 1, 16, 48},
      {"LogLuv SGILOG", 32845, 34676, 3, 16, rc::kOk, 2, 4, 8, 32},
      {"LogLuv SGILOG24", 32845, 34677, 3, 16, rc::kOk, 1, 3, 8, 24},
      {"LogLuv 1 sample", 32845, 34676, 1, 16, rc::kUnsupportedCompression, 0, 1, 16, 16},
      {"LogLuv24 1 sample", 32845, 34677, 1, 16, rc::kUnsupportedCompression, 0, 1, 16, 16},
      {"RGB", 2, 34676, 3, 8, rc::kUnsupportedCompression, 0, 1, 8, 24},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogLuvPage p(c.photometric, c.compression, c.spp, c.bps);
    EXPECT_EQ(p.codec.InitDecode(), c.result);
    EXPECT_EQ(p.codec.logLuvMode, c.mode);
    EXPECT_EQ(p.codec.planeCount, c.planes);
    EXPECT_EQ(p.holder.dir->bitsPerSample, c.dirBps);
    EXPECT_EQ(p.holder.dir->bitsPerPixel, c.dirBpp);
    // A refused page has no decoded pixel size to compare, so the codec's own field is checked on
    // success only.
    if (c.result == rc::kOk) {
      EXPECT_EQ(p.codec.bitsPerPixel, c.dirBpp);
    }
  }
}

// A control byte of 0x80 or more is a run of its low seven bits plus 2, so 0x80 repeats the next
// byte twice. A smaller one is the number of literal bytes that follow, so 0x02 takes two.
TEST(LogLuvCodec, RunAndLiteralPlanes) {
  LogLuvPage p(32844, 34676);
  ASSERT_EQ(p.codec.InitDecode(), rc::kOk);
  Begin(p.codec, 2);
  // High plane: a run of two 0x12; low plane: a literal 0x34, 0x56.
  Bytes row(4, 0xEE);
  uint32_t consumed = 0;
  EXPECT_EQ(DecodeOne(p.codec, row, {0x80, 0x12, 0x02, 0x34, 0x56}, &consumed), rc::kOk);
  EXPECT_EQ(consumed, 5u);
  // The high plane comes first in the input but lands in the second byte of each pixel: 0x1234 is
  // stored as 0x34, 0x12.
  EXPECT_EQ(row, (Bytes{0x34, 0x12, 0x56, 0x12}));
  // The same bytes in two pieces: the state carries over.
  Begin(p.codec, 2);
  Bytes split(4, 0xEE);
  // The input stops after the first of two literal bytes. All 4 bytes are consumed, and the codec
  // has to remember the plane, the pixel and the one literal byte still due.
  EXPECT_EQ(DecodeOne(p.codec, split, {0x80, 0x12, 0x02, 0x34}, &consumed), 1u);
  EXPECT_EQ(consumed, 4u);
  EXPECT_EQ(DecodeOne(p.codec, split, {0x56}, &consumed), rc::kOk);
  EXPECT_EQ(consumed, 1u);
  EXPECT_EQ(split, row);
}

TEST(LogLuvCodec, EveryPieceSplitGivesTheSameRows) {
  // Two LogLuv rows of width 3, planes most significant first, with a run cut
  // by a piece boundary inside it and a zero-length literal.
  const Bytes data = {0x00, 0x81, 0x40,        // plane 0: an empty literal, a run of 3 of 0x40
                      0x03, 0x01, 0x02, 0x03,  // plane 1: literal
                      0x80, 0x07, 0x01, 0x08,  // plane 2: run 2, literal 1
                      0x82, 0x09,              // plane 3: run 4 cut to 3
                      0x83, 0x11, 0x83, 0x22, 0x83, 0x33, 0x83, 0x44};
  LogLuvPage p(32845, 34676, 3);
  ASSERT_EQ(p.codec.InitDecode(), rc::kOk);
  // Two rows of 3 pixels with 4 bytes each come to 24 bytes. This result, with the input in one
  // piece, is the reference for the split runs below.
  DecodeResult whole = DecodeLikeLoop(p.codec, 3, 32, 2, {data});
  ASSERT_EQ(whole.last, rc::kOk);
  // Row 0: pixel bytes little-endian: plane 3, 2, 1, 0.
  const Bytes row0 = {0x09, 0x07, 0x01, 0x40, 0x09, 0x07, 0x02, 0x40, 0x09, 0x08, 0x03, 0x40};
  EXPECT_EQ(Bytes(whole.rows.begin(), whole.rows.begin() + 12), row0);
  // 0x83 is a run of 5, cut to the 3 pixels of the row, so each plane holds one value. The first
  // plane read, 0x11, becomes the last byte of each pixel.
  const Bytes row1 = {0x44, 0x33, 0x22, 0x11, 0x44, 0x33, 0x22, 0x11, 0x44, 0x33, 0x22, 0x11};
  EXPECT_EQ(Bytes(whole.rows.begin() + 12, whole.rows.end()), row1);
  // The sizes run from single bytes to the whole input, which puts a boundary after each control
  // byte and inside each literal. The codec is reused throughout, so a chunk must also start
  // without leftovers from the last one.
  for (size_t piece = 1; piece <= data.size(); ++piece) {
    DecodeResult r = DecodeLikeLoop(p.codec, 3, 32, 2, SplitPieces(data, piece));
    EXPECT_EQ(r.last, rc::kOk) << "pieces of " << piece;
    EXPECT_EQ(r.rows, whole.rows) << "pieces of " << piece;
  }
}

TEST(LogLuvCodec, CountsAreCutAtTheEndOfThePlane) {
  LogLuvPage p(32844, 34676);
  ASSERT_EQ(p.codec.InitDecode(), rc::kOk);
  // Width 3. High plane: run of 2 of 0xAA, then a literal of 2 with one pixel
  // left: one byte copied, and 0xCC is read as the low plane's control byte (a
  // run of 78, cut to 3) with 0x11 its value.
  Begin(p.codec, 3);
  Bytes row(6, 0xEE);
  uint32_t consumed = 0;
  // The seventh byte, 0x99, stays unread: the row is complete after six, and the rest of the input
  // belongs to the next row.
  EXPECT_EQ(DecodeOne(p.codec, row, {0x80, 0xAA, 0x02, 0xBB, 0xCC, 0x11, 0x99}, &consumed), rc::kOk);
  EXPECT_EQ(consumed, 6u);
  EXPECT_EQ(row, (Bytes{0x11, 0xAA, 0x11, 0xAA, 0x11, 0xBB}));
  // 0xFF is a run of 129, 0x80 one of 2.
  Begin(p.codec, 129);
  Bytes wide(258, 0xEE);
  // 0xFF and 0x08 fill the whole high plane. In the low plane the run covers 2 pixels and the
  // literal the other 127, but its data has not arrived, so the call asks for more.
  EXPECT_EQ(DecodeOne(p.codec, wide, {0xFF, 0x08, 0x80, 0x01, 0x7F}, &consumed), 1u);
  EXPECT_EQ(consumed, 5u);
  // The literal of 127 (0x7F) takes the next call's bytes and ends the row.
  EXPECT_EQ(DecodeOne(p.codec, wide, Bytes(127, 0x02), &consumed), rc::kOk);
  EXPECT_EQ(consumed, 127u);
  // The low byte of each pixel is at the even offset, the high byte at the odd one.
  for (uint32_t i = 0; i < 129; ++i) {
    EXPECT_EQ(wide[2 * i + 1], 0x08) << i;
    EXPECT_EQ(wide[2 * i], i < 2 ? 0x01 : 0x02) << i;
  }
}

TEST(LogLuvCodec, Packed24CopiesThreeBytesAPixel) {
  LogLuvPage p(32845, 34677, 3);
  ASSERT_EQ(p.codec.InitDecode(), rc::kOk);
  // 24 bytes are two rows of 4 pixels at 3 bytes. They are stored without run lengths, so the
  // decoded rows must equal the input.
  Bytes data(24);
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 11 + 3);
  // Pieces of 1 and 5 bytes split pixels, 12 is exactly one row, and 24 is both rows in one piece.
  for (size_t piece : {1, 5, 12, 24}) {
    DecodeResult r = DecodeLikeLoop(p.codec, 4, 24, 2, SplitPieces(data, piece));
    EXPECT_EQ(r.last, rc::kOk);
    EXPECT_EQ(r.rows, data) << "pieces of " << piece;
  }
  // Ending early: the loop's warning, rows never longer than 12 bytes.
  DecodeResult cut = DecodeLikeLoop(p.codec, 4, 24, 2, {Bytes(data.begin(), data.begin() + 17)});
  EXPECT_EQ(cut.last, rc::kWarnDataEndedEarly);
  // 17 bytes hold row 0 and 5 bytes of row 1. The interrupted row still counts in the result,
  // hence two full rows of 12.
  EXPECT_EQ(cut.rows.size(), 24u);
}

TEST(LogLuvCodec, TruncatedInputEndsTheChunkWithTheLoopsWarning) {
  LogLuvPage p(32845, 34676, 3);
  ASSERT_EQ(p.codec.InitDecode(), rc::kOk);
  const Bytes data = {0x83, 0x11, 0x83, 0x22, 0x83};  // the third plane's value is missing
  // With 5 pixels a row, each 0x83 run fills a plane exactly. Two planes are complete and the
  // third has its control byte but no value.
  DecodeResult r = DecodeLikeLoop(p.codec, 5, 32, 1, {data});
  EXPECT_EQ(r.last, rc::kWarnDataEndedEarly);
}

// Arbitrary bytes and widths: rows are never written past their end and
// every call either uses input or completes the row.
TEST(LogLuvCodec, ArbitraryInputStaysInsideTheRow) {
  // A fixed seed, so a failing round can be repeated.
  std::mt19937 rng(7);
  for (int round = 0; round < 3000; ++round) {
    // Rounds rotate through three layouts: 0 is LogL, 1 is run-length LogLuv, 2 is packed 24-bit
    // LogLuv. Each is a valid page, so InitDecode has to accept it.
    const uint16_t photometric = round % 3 == 0 ? 32844 : 32845;
    const uint16_t compression = round % 3 == 2 ? 34677 : 34676;
    LogLuvPage p(photometric, compression, photometric == 32844 ? 1 : 3);
    ASSERT_EQ(p.codec.InitDecode(), rc::kOk);
    const uint32_t width = 1 + rng() % 40;
    p.codec.rowLength = width;
    p.codec.bitsPerPixel = p.holder.dir->bitsPerPixel;
    ASSERT_EQ(p.codec.BeginDecodeChunk(), rc::kOk);
    const uint32_t rowBytes = width * p.codec.planeCount;
    Bytes input(rng() % 300);
    for (auto& b : input) b = uint8_t(rng());
    // The 16 extra bytes hold a marker value, and a write past the row shows up as a changed
    // marker in the last loop.
    Bytes row(rowBytes + 16, 0x5A);
    size_t at = 0;
    for (int calls = 0; at < input.size(); ++calls) {
      // The input has at most 299 bytes, so 1000 calls are reached only if the codec keeps
      // returning without using any input.
      ASSERT_LT(calls, 1000);
      uint32_t consumed = 0;
      // Pieces are 1 to 64 bytes, capped at what is left, so DecodeRow is not called with empty
      // input here.
      const uint32_t piece = uint32_t(std::min<size_t>(input.size() - at, 1 + rng() % 64));
      const ResultCode r = p.codec.DecodeRow(row.data(), input.data() + at, piece, &consumed);
      ASSERT_LE(consumed, piece);
      // A request for more input must leave nothing of the piece unread, because the decoding loop
      // moves on to the next piece after result 1.
      if (r == 1) {
        ASSERT_EQ(consumed, piece);
      }
      at += consumed;
      if (r == 1 && consumed == 0) break;
    }
    for (uint32_t i = rowBytes; i < row.size(); ++i) ASSERT_EQ(row[i], 0x5A) << "written past the row, width " << width;
  }
}

// libtiff as writer (from linear floats) and as reader of the codes.
std::string TempPath() {
  // The process id keeps test processes that run at the same time apart. Within one process the
  // calls share the path, so one call must be done with the file before the next begins.
  return (std::filesystem::temp_directory_path() / ("logluv-codec-" + std::to_string(getpid()) + ".tif")).string();
}

// raw and codes are indexed by strip and run in parallel.
struct LibtiffPage {
  uint32_t width = 0, height = 0, rowsPerStrip = 0;
  std::vector<Bytes> raw;
  std::vector<std::vector<uint32_t>> codes;  // per strip: libtiff's raw codes, one per pixel
};

// The handler is global to libtiff, so warnings stay off for the rest of the process; errors are
// still reported.
void SilenceLibtiff() { TIFFSetWarningHandler(nullptr); }

// Writes the page from floats, then reads each strip twice, as stored and as libtiff's codes. If
// the file can't be opened, the page comes back with no strips, which the caller's strip count
// check catches.
LibtiffPage WriteAndReadBack(uint16_t photometric, uint16_t compression, uint32_t width, uint32_t height,
                             uint32_t rowsPerStrip, bool bigEndian) {
  SilenceLibtiff();
  LibtiffPage page;
  const std::string path = TempPath();
  const uint16_t spp = photometric == PHOTOMETRIC_LOGL ? 1 : 3;
  {
    // The second letter of the mode sets the file's byte order: b for big-endian, l for
    // little-endian.
    TIFF* t = TIFFOpen(path.c_str(), bigEndian ? "wb" : "wl");
    if (!t) return page;
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, width);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, height);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, spp);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 16);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, photometric);
    TIFFSetField(t, TIFFTAG_COMPRESSION, compression);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    // This is a pseudo-tag that libtiff registers with the SGILOG codec, so it can be set only
    // after the compression.
    TIFFSetField(t, TIFFTAG_SGILOGDATAFMT, SGILOGDATAFMT_FLOAT);
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, rowsPerStrip);
    std::vector<float> row(size_t(width) * spp);
    for (uint32_t y = 0; y < height; ++y) {
      // The exponent runs from -14 to 9 and stays the same over four neighbouring pixels. One
      // pixel in seven is 1.7 times brighter, which breaks the runs. At y 0, pixels 0 to 2 get
      // 2^-14 and pixel 3 gets 1.7 times that.
      for (uint32_t x = 0; x < width; ++x) {
        // Smooth areas (runs) and noise-like ones (literals), bright and dark.
        const float level = std::exp2(float((x / 4 + y) % 24) - 14.0f) * (x % 7 == 3 ? 1.7f : 1.0f);
        // LogL takes one luminance a pixel, LogLuv three floats X, Y, Z. Y is the level, while X
        // varies by row and Z by column so that the colour codes change too.
        if (spp == 1) {
          row[x] = level;
        } else {
          row[3 * x] = level * (0.3f + 0.05f * float(y % 9));
          row[3 * x + 1] = level;
          row[3 * x + 2] = level * (0.2f + 0.1f * float(x % 11));
        }
      }
      TIFFWriteScanline(t, row.data(), y, 0);
    }
    TIFFClose(t);
  }
  TIFF* t = TIFFOpen(path.c_str(), "r");
  if (!t) return page;
  // libtiff's raw codes: 16-bit values for LogL, 32-bit words for LogLuv.
  TIFFSetField(t, TIFFTAG_SGILOGDATAFMT, photometric == PHOTOMETRIC_LOGL ? SGILOGDATAFMT_16BIT : SGILOGDATAFMT_RAW);
  page.width = width;
  page.height = height;
  page.rowsPerStrip = rowsPerStrip;
  // The array belongs to libtiff and is valid while the file is open, so it is not freed here.
  uint64_t* counts = nullptr;
  TIFFGetField(t, TIFFTAG_STRIPBYTECOUNTS, &counts);
  for (uint32_t s = 0; s < TIFFNumberOfStrips(t); ++s) {
    Bytes raw(counts[s]);
    TIFFReadRawStrip(t, s, raw.data(), tmsize_t(raw.size()));
    // The last strip may be shorter: 23 rows in strips of 8 give 8, 8 and 7.
    const uint32_t rows = std::min(rowsPerStrip, height - s * rowsPerStrip);
    // This is the size of a full strip, also for a shorter last one. The buffer can thus be larger
    // than the data, and only rows times width codes are taken from it.
    const size_t bytes = TIFFStripSize(t);
    Bytes decoded(bytes);
    TIFFReadEncodedStrip(t, s, decoded.data(), tmsize_t(decoded.size()));
    std::vector<uint32_t> codes(size_t(rows) * width);
    for (size_t i = 0; i < codes.size(); ++i) {
      if (photometric == PHOTOMETRIC_LOGL) {
        int16_t v;
        std::memcpy(&v, decoded.data() + 2 * i, 2);
        // The cast to uint16_t prevents sign extension: a code with its top bit set, such as
        // 0x8001, must become 0x00008001 to match the value built from two bytes.
        codes[i] = uint16_t(v);
      } else {
        std::memcpy(&codes[i], decoded.data() + 4 * i, 4);
      }
    }
    page.raw.push_back(std::move(raw));
    page.codes.push_back(std::move(codes));
  }
  TIFFClose(t);
  std::filesystem::remove(path);
  return page;
}

TEST(LogLuvCodec, StripsWrittenByLibtiffDecodeToLibtiffsCodes) {
  struct Case {
    const char* name;
    uint16_t photometric, compression;
    bool bigEndian;
  };
  const Case cases[] = {{"LogL II", PHOTOMETRIC_LOGL, COMPRESSION_SGILOG, false},
                        {"LogL MM", PHOTOMETRIC_LOGL, COMPRESSION_SGILOG, true},
                        {"LogLuv32 II", PHOTOMETRIC_LOGLUV, COMPRESSION_SGILOG, false},
                        {"LogLuv32 MM", PHOTOMETRIC_LOGLUV, COMPRESSION_SGILOG, true},
                        {"LogLuv24 II", PHOTOMETRIC_LOGLUV, COMPRESSION_SGILOG24, false},
                        {"LogLuv24 MM", PHOTOMETRIC_LOGLUV, COMPRESSION_SGILOG24, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A plane of 157 pixels is longer than the largest run (129) and the largest literal (127), so
    // it needs at least two control bytes. 23 rows in strips of 8 make the three strips expected
    // below.
    const uint32_t width = 157, height = 23, rps = 8;
    LibtiffPage ref = WriteAndReadBack(c.photometric, c.compression, width, height, rps, c.bigEndian);
    ASSERT_EQ(ref.raw.size(), 3u) << "libtiff wrote no page";
    LogLuvPage p(c.photometric, c.compression, c.photometric == PHOTOMETRIC_LOGL ? 1 : 3);
    ASSERT_EQ(p.codec.InitDecode(), rc::kOk);
    const uint32_t bpp = p.holder.dir->bitsPerPixel;
    for (size_t s = 0; s < ref.raw.size(); ++s) {
      const uint32_t rows = uint32_t(ref.codes[s].size() / width);
      // Each strip is decoded in pieces of 7 bytes and again whole, with one codec for all strips
      // of the page.
      for (size_t piece : {size_t(7), ref.raw[s].size()}) {
        DecodeResult r = DecodeLikeLoop(p.codec, width, uint16_t(bpp), rows, SplitPieces(ref.raw[s], piece));
        ASSERT_EQ(r.last, rc::kOk) << "strip " << s;
        for (size_t i = 0; i < ref.codes[s].size(); ++i) {
          const uint8_t* px = r.rows.data() + i * (bpp / 8);
          uint32_t ours = 0;
          // 16-bit and 32-bit pixels are read low byte first, 24-bit ones high byte first: 0x01,
          // 0x02, 0x03 is 0x010203. The last byte of a 32-bit pixel is widened before the shift,
          // since 0x80 << 24 would not fit in an int.
          if (bpp == 16) ours = uint32_t(px[0] | px[1] << 8);
          if (bpp == 32) ours = uint32_t(px[0] | px[1] << 8 | px[2] << 16 | uint32_t(px[3]) << 24);
          if (bpp == 24) ours = uint32_t(px[0] << 16 | px[1] << 8 | px[2]);
          ASSERT_EQ(ours, ref.codes[s][i]) << "strip " << s << " pixel " << i;
        }
      }
    }
  }
}

// The corpus's LogL and LogLuv pages: every strip decodes to libtiff's codes.
TEST(LogLuvCodec, CorpusStripsMatchLibtiff) {
  const std::string dir = CORPUS_DIR;
  // A missing corpus skips the test, so the suite also runs where these files are not installed.
  if (!std::filesystem::exists(dir)) GTEST_SKIP() << "the corpus is not here (" << dir << ")";
  for (const char* name : {"off_l16.tif", "off_luv24.tif", "off_luv32.tif"}) {
    SCOPED_TRACE(name);
    SilenceLibtiff();
    TIFF* t = TIFFOpen((dir + "/" + name).c_str(), "r");
    ASSERT_NE(t, nullptr);
    uint32_t width = 0, height = 0, rps = 0;
    uint16_t photometric = 0, compression = 0, spp = 1;
    TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(t, TIFFTAG_IMAGELENGTH, &height);
    TIFFGetField(t, TIFFTAG_ROWSPERSTRIP, &rps);
    TIFFGetField(t, TIFFTAG_PHOTOMETRIC, &photometric);
    TIFFGetField(t, TIFFTAG_COMPRESSION, &compression);
    // Reads the default of 1 when the file leaves the tag out.
    TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLESPERPIXEL, &spp);
    // Set before the strip size is asked for and the strips are decoded, because it determines how
    // many bytes libtiff returns for a pixel: 2 for LogL, 4 for LogLuv.
    TIFFSetField(t, TIFFTAG_SGILOGDATAFMT, photometric == PHOTOMETRIC_LOGL ? SGILOGDATAFMT_16BIT : SGILOGDATAFMT_RAW);
    LogLuvPage p(photometric, compression, spp);
    ASSERT_EQ(p.codec.InitDecode(), rc::kOk);
    const uint32_t bpp = p.holder.dir->bitsPerPixel;
    uint64_t* counts = nullptr;
    TIFFGetField(t, TIFFTAG_STRIPBYTECOUNTS, &counts);
    for (uint32_t s = 0; s < TIFFNumberOfStrips(t); ++s) {
      Bytes raw(counts[s]);
      TIFFReadRawStrip(t, s, raw.data(), tmsize_t(raw.size()));
      const uint32_t rows = std::min(rps, height - s * rps);
      Bytes decoded(TIFFStripSize(t));
      // Without this check a failed read would leave the buffer at zeros and the comparison would
      // blame the codec.
      ASSERT_GT(TIFFReadEncodedStrip(t, s, decoded.data(), tmsize_t(decoded.size())), 0);
      DecodeResult r = DecodeLikeLoop(p.codec, width, uint16_t(bpp), rows, {raw});
      ASSERT_EQ(r.last, rc::kOk) << "strip " << s;
      for (size_t i = 0; i < size_t(rows) * width; ++i) {
        const uint8_t* px = r.rows.data() + i * (bpp / 8);
        uint32_t ours = 0, theirs = 0;
        if (bpp == 16) {
          ours = uint32_t(px[0] | px[1] << 8);
          // Unsigned, so that codes with the top bit set are not sign-extended when widened to 32
          // bits.
          uint16_t v;
          std::memcpy(&v, decoded.data() + 2 * i, 2);
          theirs = v;
        } else {
          ours = bpp == 32 ? uint32_t(px[0] | px[1] << 8 | px[2] << 16 | uint32_t(px[3]) << 24)
                           : uint32_t(px[0] << 16 | px[1] << 8 | px[2]);
          // libtiff returns a 32-bit word in host order for both LogLuv layouts; a 24-bit code
          // sits in its low three bytes.
          std::memcpy(&theirs, decoded.data() + 4 * i, 4);
        }
        ASSERT_EQ(ours, theirs) << "strip " << s << " pixel " << i;
      }
    }
    TIFFClose(t);
  }
}

}  // namespace
