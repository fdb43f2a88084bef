// Fax row codec against libtiff: strips libtiff's encoder wrote (compressions
// 2, 3 with each T4Options, 4 and 32771) decode to the rows it was given, in
// whole strips and in pieces of any size; strips we write are libtiff's
// bytes where the coding is fixed, and decode in libtiff otherwise. Then the
// mode flags, the row-completion rule, damaged streams and uncompressed mode
// on hand-made fixtures.
#include "codecs/ccitt_codec.h"

#include <gtest/gtest.h>
#include <tiffio.h>

#include <cmath>
#include <filesystem>
#include <random>
#include <string>

#include "codec_support.h"
#include "container/tiff_entry.h"

using namespace codectest;

namespace {

CodecPtr NewFax(TiffDirectory* dir) { return CodecPtr(NewCodecObject<CcittCodec>(dir)); }

void SetBit(Image& img, uint32_t x, uint32_t y) {
  img.pixels[size_t(y) * img.RowBytes() + x / 8] |= uint8_t(0x80 >> (x % 8));
}

Image Bilevel(const std::string& name, uint32_t w, uint32_t h) {
  Image img;
  img.name = name;
  img.width = w;
  img.height = h;
  img.bits = 1;
  img.pixels.assign(size_t(img.RowBytes()) * h, 0);
  return img;
}

// Strokes of letters: short black runs, long white ones, rows that repeat.
Image TextPage(uint32_t w, uint32_t h) {
  Image img = Bilevel("text" + std::to_string(w), w, h);
  std::mt19937 rng(7);
  for (uint32_t line = 4; line + 12 < h; line += 16)
    for (uint32_t x = 3; x + 8 < w;) {
      uint32_t glyph = rng() % 6 + 3;
      for (uint32_t dy = 0; dy < 11; ++dy)
        for (uint32_t dx = 0; dx < glyph; ++dx)
          if ((rng() % 3 == 0) || dx == 0 || dy == 10) SetBit(img, x + dx, line + dy);
      x += glyph + 2 + (rng() % 4 == 0 ? 6 : 0);
    }
  // A rule across the page and a black margin at the right.
  for (uint32_t x = 0; x < w; ++x) SetBit(img, x, 1);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = w - 3; x < w; ++x) SetBit(img, x, y);
  return img;
}

// A smooth picture dithered with an ordered matrix: changes everywhere.
Image DitheredPhoto(uint32_t w, uint32_t h) {
  static const int kBayer[4][4] = {{0, 8, 2, 10}, {12, 4, 14, 6}, {3, 11, 1, 9}, {15, 7, 13, 5}};
  Image img = Bilevel("photo" + std::to_string(w), w, h);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      double v = 0.5 + 0.45 * std::sin(x * 0.07 + y * 0.03) * std::cos(y * 0.05 - x * 0.02);
      if (v * 16 < kBayer[y % 4][x % 4] + 0.5) SetBit(img, x, y);
    }
  return img;
}

Image NoisePage(uint32_t w, uint32_t h) {
  Image img = Bilevel("noise" + std::to_string(w), w, h);
  std::mt19937 rng(3);
  for (uint8_t& b : img.pixels) b = uint8_t(rng());
  // Bits past the width stay 0, as a decoder writes them.
  uint32_t rb = img.RowBytes();
  if (w % 8)
    for (uint32_t y = 0; y < h; ++y) img.pixels[size_t(y) * rb + rb - 1] &= uint8_t(0xFF << (8 - w % 8));
  return img;
}

struct Scheme {
  const char* name;
  uint16_t compression;
  uint32_t t4Options;
};
const Scheme kSchemes[] = {
    {"mh", 2, 0},        {"g3", 3, 0},     {"g3-fill", 3, 4}, {"g3-2d", 3, 1},
    {"g3-2d-fill", 3, 5}, {"g4", 4, 0},    {"mh-word", 32771, 0},
};

void Configure(TiffDirectory* dir, const Scheme& s, uint16_t photometric = 1) {
  dir->compression = s.compression;
  dir->photometric = photometric;
  if (s.compression == 3) SetEntry(&dir->entries, 292, s.t4Options, 4);
}

Bytes Rows(const Image& img, uint32_t first, uint32_t count) {
  const size_t rb = img.RowBytes();
  return Bytes(img.pixels.begin() + first * rb, img.pixels.begin() + (first + count) * rb);
}

std::vector<Image> Pages() { return {TextPage(203, 61), DitheredPhoto(150, 40), NoisePage(37, 19), TextPage(64, 20)}; }

TEST(CcittCodec, LibtiffStripsDecodeToTheirRowsInAnyPieces) {
  int checked = 0;
  for (const Image& img : Pages())
    for (const Scheme& s : kSchemes)
      for (uint32_t rps : {1u, 7u, img.height}) {
        SCOPED_TRACE(img.name + " " + s.name + " rps " + std::to_string(rps));
        std::vector<Strip> strips = LibtiffStrips(img, s.compression, rps, s.t4Options);
        ASSERT_EQ(strips.size(), (img.height + rps - 1) / rps);
        for (size_t k = 0; k < strips.size(); ++k) {
          const Bytes want = Rows(img, uint32_t(k * rps), strips[k].rows);
          // libtiff's own reading agrees, except for 32771, where its reader
          // loses the word alignment of rows (it skips what it read ahead).
          if (s.compression != 32771) {
            EXPECT_EQ(strips[k].decoded, want) << "strip " << k;
          }
          for (size_t piece : {size_t(0), size_t(1), size_t(5), size_t(64)}) {
            DirectoryHolder d;
            Configure(d.dir, s);
            CodecPtr c = NewFax(d.dir);
            ASSERT_EQ(c->InitDecode(), rc::kOk);
            auto pieces = piece ? SplitPieces(strips[k].raw, piece) : std::vector<Bytes>{strips[k].raw};
            DecodeResult r = DecodeLikeLoop(*c, img.width, 1, strips[k].rows, pieces);
            EXPECT_EQ(r.rows, want) << "strip " << k << " in pieces of " << piece;
            for (ResultCode st : r.status) EXPECT_EQ(st, rc::kOk);
            ++checked;
          }
        }
      }
  EXPECT_GT(checked, 500);
}

TEST(CcittCodec, WholeChunkDecodingGivesTheRowByRowResult) {
  for (const Image& img : Pages())
    for (const Scheme& s : kSchemes) {
      SCOPED_TRACE(img.name + " " + s.name);
      std::vector<Strip> strips = LibtiffStrips(img, s.compression, img.height, s.t4Options);
      ASSERT_EQ(strips.size(), 1u);
      DirectoryHolder d;
      Configure(d.dir, s);
      CodecPtr c = NewFax(d.dir);
      ASSERT_EQ(c->InitDecode(), rc::kOk);
      c->rowLength = img.width;
      c->bitsPerPixel = 1;
      ASSERT_EQ(c->BeginDecodeChunk(), rc::kOk);
      Bytes out(img.pixels.size(), 0xA5);
      ASSERT_TRUE(c->DecodeChunkWhole(out.data(), out.size(), strips[0].raw.data(), uint32_t(strips[0].raw.size())));
      EXPECT_EQ(out, img.pixels);
      // A cut strip is refused whole, and then decodes row by row from the start.
      Bytes cut(strips[0].raw.begin(), strips[0].raw.begin() + strips[0].raw.size() / 2);
      ASSERT_FALSE(c->DecodeChunkWhole(out.data(), out.size(), cut.data(), uint32_t(cut.size())));
      DecodeResult r = DecodeLikeLoop(*c, img.width, 1, img.height, {strips[0].raw});
      EXPECT_EQ(r.rows, img.pixels);
    }
}

// Our strips: libtiff's bytes where both code the same way (T.4 one-dimensional
// with EOLs before each row, no RTC; T.6 with EOFB; MH byte and word aligned),
// and rows that libtiff decodes exactly for the two-dimensional T.4 rows (the
// K factor is each encoder's choice). Output buffers of any size.
TEST(CcittCodec, StripsWeWriteAreLibtiffsBytesOrDecodeInLibtiff) {
  for (const Image& img : Pages())
    for (const Scheme& s : kSchemes) {
      SCOPED_TRACE(img.name + " " + s.name);
      std::vector<Strip> lib = LibtiffStrips(img, s.compression, img.height, s.t4Options);
      ASSERT_EQ(lib.size(), 1u);
      for (uint32_t outputSize : {1u, 7u, 4096u}) {
        DirectoryHolder d;
        Configure(d.dir, s);
        d.dir->imageLength = img.height;
        CodecPtr c = NewFax(d.dir);
        ASSERT_EQ(c->InitEncode(), rc::kOk);
        EncodeResult e = EncodeLikeWriter(*c, img, outputSize);
        ASSERT_EQ(e.status, rc::kOk);
        EXPECT_TRUE(e.producedWasSize);
        if (s.t4Options & 1) {
          bool ok = false;
          EXPECT_EQ(LibtiffDecodeRaw(img, s.compression, e.strip, &ok, s.t4Options), img.pixels);
          EXPECT_TRUE(ok);
        } else {
          EXPECT_EQ(e.strip, lib[0].raw) << "output buffer " << outputSize;
        }
        // And we read back what we wrote.
        DirectoryHolder rd;
        Configure(rd.dir, s);
        CodecPtr dc = NewFax(rd.dir);
        ASSERT_EQ(dc->InitDecode(), rc::kOk);
        EXPECT_EQ(DecodeLikeLoop(*dc, img.width, 1, img.height, {e.strip}).rows, img.pixels);
      }
    }
}

TEST(CcittCodec, RandomRowsOfEveryWidthComeBack) {
  std::mt19937 rng(11);
  for (const Scheme& s : kSchemes)
    for (uint32_t w : {1u, 2u, 7u, 8u, 9u, 31u, 63u, 64u, 65u, 100u, 2561u, 5000u}) {
      SCOPED_TRACE(std::string(s.name) + " width " + std::to_string(w));
      Image img = Bilevel("random", w, 9);
      // Runs of random lengths, from 1 pixel to whole rows.
      for (uint32_t y = 0; y < img.height; ++y) {
        uint32_t x = 0, colour = rng() % 2;
        while (x < w) {
          uint32_t run = 1 + (rng() % 4 == 0 ? rng() % (w + 1) : rng() % 5);
          for (uint32_t i = 0; i < run && x < w; ++i, ++x)
            if (colour) SetBit(img, x, y);
          colour ^= 1;
        }
      }
      DirectoryHolder d;
      Configure(d.dir, s);
      d.dir->imageLength = img.height;
      CodecPtr c = NewFax(d.dir);
      ASSERT_EQ(c->InitEncode(), rc::kOk);
      EncodeResult e = EncodeLikeWriter(*c, img, 13);
      ASSERT_EQ(e.status, rc::kOk);
      DirectoryHolder rd;
      Configure(rd.dir, s);
      CodecPtr dc = NewFax(rd.dir);
      ASSERT_EQ(dc->InitDecode(), rc::kOk);
      EXPECT_EQ(DecodeLikeLoop(*dc, w, 1, img.height, SplitPieces(e.strip, 3)).rows, img.pixels);
      bool ok = false;
      if (s.compression != 32771) {
        EXPECT_EQ(LibtiffDecodeRaw(img, s.compression, e.strip, &ok, s.t4Options), img.pixels);
        EXPECT_TRUE(ok);
      }
    }
}

TEST(CcittCodec, ModeFlagsFollowTheDirectory) {
  struct Case {
    uint16_t compression;
    int t4Options;  // -1: no T4Options entry
    int t6Options;  // -1: no T6Options entry
    uint16_t photometric;
    bool encode;
    uint32_t flags;
  } const cases[] = {
      {2, -1, -1, 1, false, 0x0A09},      {32771, -1, -1, 1, false, 0x0A0B},  {3, 0, -1, 1, false, 0x0288},
      {3, -1, -1, 1, false, 0x0288},      {3, 5, -1, 1, false, 0x0689},       {3, 1, -1, 1, false, 0x0688},
      {3, 4, -1, 1, false, 0x0289},       {3, 2, -1, 1, false, 0x1288},       {4, 5, -1, 1, false, 0x0C08},
      {4, -1, 2, 1, false, 0x1C08},       {4, -1, 0, 1, false, 0x0C08},       {2, 5, -1, 1, false, 0x0E09},
      {3, 5, -1, 0, false, 0x06C9},       {4, -1, -1, 0, true, 0x2C48},       {3, 0, -1, 1, true, 0x2288},
      {7, -1, -1, 1, false, 0x0008},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE("compression " + std::to_string(k.compression) + " T4 " + std::to_string(k.t4Options) + " T6 " +
                 std::to_string(k.t6Options) + " photometric " + std::to_string(k.photometric) +
                 (k.encode ? " encoding" : " decoding"));
    DirectoryHolder d;
    d.dir->compression = k.compression;
    d.dir->photometric = k.photometric;
    if (k.t4Options >= 0) SetEntry(&d.dir->entries, 292, uint32_t(k.t4Options), 4);
    if (k.t6Options >= 0) SetEntry(&d.dir->entries, 293, uint32_t(k.t6Options), 4);
    CodecPtr c = NewFax(d.dir);
    auto* fax = static_cast<CcittCodec*>(c.get());
    // Bits 3 and 15 to 31 are kept; the others are set afresh.
    fax->engine.modeFlags = 0x80000177;
    ASSERT_EQ(k.encode ? c->InitEncode() : c->InitDecode(), rc::kOk);
    EXPECT_EQ(fax->engine.modeFlags & 0x7FFF, k.flags);
    EXPECT_EQ(fax->engine.modeFlags & 0xFFFF8000u, 0x80000000u);
  }
}

// Codes written as strings of bits, first bit on the left.
Bytes BitString(const std::string& bits) {
  Bytes out;
  uint32_t n = 0, acc = 0;
  for (char ch : bits) {
    if (ch != '0' && ch != '1') continue;
    acc = (acc << 1) | (ch == '1');
    if (++n == 8) {
      out.push_back(uint8_t(acc));
      n = acc = 0;
    }
  }
  if (n) out.push_back(uint8_t(acc << (8 - n)));
  return out;
}

// Some codes of T.4 for the fixtures.
const std::string kEol = "000000000001 ";
const std::string kWhite8 = "10011 ", kWhite4 = "1011 ", kWhite2 = "0111 ", kWhite0 = "00110101 ";
const std::string kBlack4 = "011 ", kBlack2 = "11 ", kBlack8 = "000101 ";

DecodeResult DecodeFixture(uint16_t compression, uint32_t t4Options, uint32_t width, uint32_t rows,
                           const std::vector<Bytes>& pieces) {
  DirectoryHolder d;
  d.dir->compression = compression;
  d.dir->photometric = 0;
  if (compression == 3) SetEntry(&d.dir->entries, 292, t4Options, 4);
  CodecPtr c = NewFax(d.dir);
  EXPECT_EQ(c->InitDecode(), rc::kOk);
  return DecodeLikeLoop(*c, width, 1, rows, pieces);
}

TEST(CcittCodec, RowCompletesAtItsEolWithEolCodesAndAtItsLastPixelWithout) {
  // One white row of 8 pixels whose last code ends the piece exactly.
  struct Case {
    const char* name;
    uint16_t compression;
    std::string row;   // the first piece
    ResultCode first;  // DecodeRow's result for it
  } const cases[] = {
      {"T.4, EOL after the row to come", 3, kEol + kWhite8 + "000", 1},
      {"T.6", 4, "1 0000000", rc::kOk},  // V0 against the white row above
      {"MH", 2, kWhite8 + "000", rc::kOk},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    DirectoryHolder d;
    d.dir->compression = k.compression;
    CodecPtr c = NewFax(d.dir);
    ASSERT_EQ(c->InitDecode(), rc::kOk);
    c->rowLength = 8;
    c->bitsPerPixel = 1;
    ASSERT_EQ(c->BeginDecodeChunk(), rc::kOk);
    Bytes piece = BitString(k.row), row(1, 0xA5);
    uint32_t consumed = 99;
    EXPECT_EQ(c->DecodeRow(row.data(), piece.data(), uint32_t(piece.size()), &consumed), k.first);
    if (k.first == 1) {
      EXPECT_EQ(consumed, piece.size());
      // The EOL in the next piece completes the row and is not counted again.
      Bytes next = BitString(kEol + kWhite4 + kBlack4);
      EXPECT_EQ(c->DecodeRow(row.data(), next.data(), uint32_t(next.size()), &consumed), rc::kOk);
      EXPECT_EQ(consumed, 0u);
      EXPECT_EQ(row[0], 0x00);
      Bytes second(1, 0xA5);
      EXPECT_EQ(c->DecodeRow(second.data(), next.data(), uint32_t(next.size()), &consumed), 1);
      // The strip ends there: the row has its pixels and completes.
      EXPECT_EQ(c->DecodeRow(second.data(), next.data() + next.size(), 0, &consumed), rc::kOk);
      EXPECT_EQ(second[0], 0x0F);
    } else {
      EXPECT_EQ(consumed, 0u);
      EXPECT_EQ(row[0], 0x00);
    }
  }
}

TEST(CcittCodec, NinePixelRowsTakeTwoBytesAndNoMore) {
  // 9 pixels: black 4, white 4, black 1 (code 010) in MH.
  DirectoryHolder d;
  d.dir->compression = 2;
  CodecPtr c = NewFax(d.dir);
  ASSERT_EQ(c->InitDecode(), rc::kOk);
  c->rowLength = 9;
  c->bitsPerPixel = 1;
  ASSERT_EQ(c->BeginDecodeChunk(), rc::kOk);
  Bytes in = BitString(kWhite0 + kBlack4 + kWhite4 + "010");
  Bytes row(3, 0xA5);
  uint32_t consumed = 0;
  EXPECT_EQ(c->DecodeRow(row.data(), in.data(), uint32_t(in.size()), &consumed), rc::kOk);
  EXPECT_EQ(static_cast<CcittCodec*>(c.get())->engine.outputLength, 2u);
  EXPECT_EQ(row, (Bytes{0xF0, 0x80, 0xA5}));
}

TEST(CcittCodec, DamagedRowsResynchroniseAtTheNextEol) {
  const std::string good = kEol + kWhite4 + kBlack4;  // 0x0F
  struct Case {
    const char* name;
    std::string strip;
    Bytes rows;
    std::vector<ResultCode> status;
  } const cases[] = {
      {"invalid code",
       good + kEol + kWhite2 + kBlack2 + "0000000011 " + kWhite2 + good,
       {0x0F, 0x30, 0x0F},
       {0, 0, 0}},
      {"run past the row end", good + kEol + kWhite4 + kBlack8 + good, {0x0F, 0x00, 0x0F}, {0, 0, 0}},
      {"no EOL after a row", good + kWhite8 + good, {0x0F, 0x00, 0x0F}, {0, 0, 0}},
      {"fill bits before EOLs", "0000000" + good + "00000" + good, {0x0F, 0x0F}, {0, 0}},
      {"a row that ends early at an EOL", good + kEol + kWhite2 + kBlack2 + good, {0x0F, 0x30, 0x0F}, {0, 0, 0}},
      {"RTC, then white rows", good + kEol + kEol + kEol, {0x0F, 0x00, 0x00}, {0, 3, 3}},
      {"the strip ends inside a row", good + kEol + kWhite2 + kBlack2, {0x0F, 0x30}, {0, rc::kWarnDataEndedEarly}},
      {"a row that never starts", good, {0x0F, 0x00}, {0, rc::kWarnDataEndedEarly}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    for (size_t piece : {size_t(1), size_t(100)}) {
      DecodeResult r = DecodeFixture(3, 0, 8, uint32_t(k.rows.size()), SplitPieces(BitString(k.strip), piece));
      EXPECT_EQ(r.rows, k.rows) << "pieces of " << piece;
      EXPECT_EQ(r.status, k.status) << "pieces of " << piece;
    }
  }
}

TEST(CcittCodec, DamageWithoutEolsEndsTheChunkWithTheRestWhite) {
  struct Case {
    const char* name;
    uint16_t compression;
    std::string strip;
    Bytes rows;
    std::vector<ResultCode> status;
  } const cases[] = {
      // H, white 2 black 2; then an invalid 2-D code (extension 0000001 000).
      // Row 1: horizontal mode, white 2 and black 2, then V0 to the end.
      {"T.6 invalid code", 4, "001 " + kWhite2 + kBlack2 + "1 " + "0000001000", {0x30, 0x00},
       {0, rc::kWarnDataEndedEarly}},
      {"T.6 EOFB, then white rows", 4, "001 " + kWhite2 + kBlack2 + "1 " + kEol + kEol, {0x30, 0x00, 0x00},
       {0, 3, 3}},
      {"T.6 the strip ends", 4, "001 " + kWhite2 + kBlack2 + "1 " + "001 " + kWhite2, {0x30, 0x00},
       {0, rc::kWarnDataEndedEarly}},
      // MH rows start on a byte.
      {"MH run past the row end", 2, kWhite4 + kBlack4 + "0 " + kWhite4 + kBlack8, {0x0F, 0x00},
       {0, rc::kWarnDataEndedEarly}},
      {"empty strip", 4, "", {0x00}, {rc::kWarnDataEndedEarly}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Bytes data = BitString(k.strip);
    DecodeResult r = DecodeFixture(k.compression, 0, 8, uint32_t(k.rows.size()), {data});
    // The rows that were reached: none keeps the 0xA5 the loop put there.
    EXPECT_EQ(r.rows, k.rows);
    EXPECT_EQ(r.status, k.status);
  }
}

TEST(CcittCodec, TwoDimensionalRowsWithoutARowAboveUseWhite) {
  // T.4 two-dimensional, the first row coded 2-D (tag 0) with no row above:
  // horizontal mode white 2 and black 2, then V0 against the white row's b1
  // at the row end. The second row is 1-D (tag 1): white 4, black 4.
  const std::string strip = kEol + "0 " + "001 " + kWhite2 + kBlack2 + "1 " + kEol + "1 " + kWhite4 + kBlack4;
  DecodeResult r = DecodeFixture(3, 1, 8, 2, {BitString(strip)});
  EXPECT_EQ(r.rows, (Bytes{0x30, 0x0F}));
  EXPECT_EQ(r.status, (std::vector<ResultCode>{0, 0}));
}

TEST(CcittCodec, UncompressedModeDecodesWhereTheOptionsAllowIt) {
  // 1-D row of 8: enter uncompressed mode (000000001111), "1" = one black,
  // "01" = white and black, "000001" = five whites? Too many: use "001" =
  // two whites and a black (4 + 2 = 6 pixels so far: 1 0 1 0 0 1), then exit
  // with one white ("00000001") and the tag bit 0, and a white run of 1.
  const std::string row = "000000001111 1 01 001 00000001 0 " + std::string("000111 ");  // white run 1
  for (bool allowed : {true, false}) {
    SCOPED_TRACE(allowed ? "T4Options bit 1 set" : "not allowed");
    DecodeResult r = DecodeFixture(3, allowed ? 2 : 0, 8, 1, {BitString(kEol + row)});
    if (allowed) {
      EXPECT_EQ(r.rows, (Bytes{0xA4}));
      EXPECT_EQ(r.status, (std::vector<ResultCode>{0}));
    } else {
      // Damaged: the engine looks for an EOL, the strip ends first.
      EXPECT_EQ(r.rows, (Bytes{0x00}));
      EXPECT_EQ(r.status, (std::vector<ResultCode>{rc::kWarnDataEndedEarly}));
    }
  }
}

TEST(CcittCodec, OnlyOneBitPixelsAreCoded) {
  DirectoryHolder d;
  d.dir->compression = 3;
  d.dir->imageLength = 4;
  CodecPtr c = NewFax(d.dir);
  ASSERT_EQ(c->InitEncode(), rc::kOk);
  c->rowLength = 10;
  c->bitsPerPixel = 8;
  EXPECT_EQ(c->BeginEncodeChunk(), rc::kUnsupportedCompression);
  CodecPtr dc = NewFax(d.dir);
  ASSERT_EQ(dc->InitDecode(), rc::kOk);
  dc->rowLength = 10;
  dc->bitsPerPixel = 8;
  EXPECT_EQ(dc->BeginDecodeChunk(), rc::kUnsupportedCompression);
}

TEST(CcittCodec, AnEngineFailureWhileEncodingIsAFailure) {
  // The engine knows the page's rows: a row past them is its failure, which
  // must reach the writer as 0x8266271A, not as a consumed row.
  DirectoryHolder d;
  d.dir->compression = 4;
  d.dir->imageLength = 2;
  CodecPtr c = NewFax(d.dir);
  ASSERT_EQ(c->InitEncode(), rc::kOk);
  c->rowLength = 8;
  c->bitsPerPixel = 1;
  ASSERT_EQ(c->BeginEncodeChunk(), rc::kOk);
  Bytes row{0x0F}, out(64);
  uint32_t produced = 0;
  EXPECT_EQ(c->EncodeRow(out.data(), row.data(), uint32_t(out.size()), &produced), rc::kOk);
  EXPECT_EQ(c->EncodeRow(out.data(), row.data(), uint32_t(out.size()), &produced), 3);  // the last row
  EXPECT_EQ(c->EncodeRow(out.data(), row.data(), uint32_t(out.size()), &produced), rc::kCompressError);
  EXPECT_EQ(produced, 0u);
}

TEST(CcittCodec, CorpusFaxStripsDecodeToLibtiffsRows) {
  namespace fs = std::filesystem;
  const fs::path dir = CORPUS_DIR;
  if (!fs::is_directory(dir)) GTEST_SKIP() << dir.string() << " is absent; the corpus cases do not run";
  int files = 0;
  for (const char* name : {"G31D.TIF", "G31DS.TIF", "G32DS.TIF", "G4.TIF", "G4S.TIF", "fax2d.tif", "g3test.tif",
                           "1pagefax.tif", "CCITT_2.TIF", "testfax4.tiff"}) {
    const fs::path f = dir / name;
    if (!fs::exists(f)) continue;
    SCOPED_TRACE(name);
    TIFF* t = TIFFOpen(f.c_str(), "r");
    ASSERT_NE(t, nullptr);
    uint16_t compression = 1, fill = 1;
    uint32_t t4 = 0;
    TIFFGetFieldDefaulted(t, TIFFTAG_COMPRESSION, &compression);
    TIFFGetFieldDefaulted(t, TIFFTAG_FILLORDER, &fill);
    TIFFGetField(t, TIFFTAG_GROUP3OPTIONS, &t4);
    TIFFClose(t);
    uint32_t rowBytes = 0, width = 0;
    uint16_t bpp = 0;
    std::vector<Strip> strips = FileStrips(f.string(), &rowBytes, &width, &bpp);
    ASSERT_FALSE(strips.empty());
    for (size_t k = 0; k < strips.size(); ++k) {
      Bytes raw = strips[k].raw;
      if (fill == 2)
        for (uint8_t& b : raw) b = uint8_t(((b * 0x0802u & 0x22110u) | (b * 0x8020u & 0x88440u)) * 0x10101u >> 16);
      DirectoryHolder d;
      Configure(d.dir, Scheme{name, compression, t4});
      CodecPtr c = NewFax(d.dir);
      ASSERT_EQ(c->InitDecode(), rc::kOk);
      DecodeResult r = DecodeLikeLoop(*c, width, 1, strips[k].rows, SplitPieces(raw, 4096));
      ASSERT_EQ(r.rows.size(), strips[k].decoded.size());
      EXPECT_TRUE(r.rows == strips[k].decoded) << "strip " << k;
    }
    ++files;
  }
  EXPECT_GT(files, 0);
}

}  // namespace
