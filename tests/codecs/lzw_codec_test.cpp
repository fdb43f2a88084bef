// LZW row codec against libtiff: strips libtiff wrote decode to libtiff's
// pixels, strips we write decode in libtiff, in whole strips and in pieces;
// old-style streams from other software; damaged streams end with a warning.
#include "codecs/lzw_codec.h"

#include <gtest/gtest.h>
#include <tiffio.h>

#include <filesystem>
#include <random>

#include "codec_support.h"

using namespace codectest;

namespace {

CodecPtr NewLzw(TiffDirectory* dir) { return CodecPtr(NewCodecObject<LzwCodec>(dir)); }

// Writes codes the way a TIFF LZW reader takes them, following the reader's
// table to choose each width: new-style (MSB first, early change) or
// old-style (LSB first, late change). For streams no encoder would write.
class CodeWriter {
 public:
  explicit CodeWriter(bool oldStyle = false) : old_(oldStyle) {}
  CodeWriter& Put(uint32_t code) {
    for (uint32_t i = 0; i < width_; ++i) {
      uint32_t bit = old_ ? (code >> i) & 1 : (code >> (width_ - 1 - i)) & 1;
      if (old_)
        acc_ |= bit << nbits_;
      else
        acc_ = (acc_ << 1) | bit;
      if (++nbits_ == 8) {
        out_.push_back(uint8_t(acc_));
        acc_ = 0;
        nbits_ = 0;
      }
    }
    if (code == 256) {
      next_ = 258;
      width_ = 9;
      first_ = true;
    } else if (code != 257) {
      if (!first_ && next_ < 4096) {
        ++next_;
        uint32_t limit = old_ ? (1u << width_) : (1u << width_) - 1;
        if (next_ == limit && width_ < 12) ++width_;
      }
      first_ = false;
    }
    return *this;
  }
  Bytes Finish() {
    Bytes b = out_;
    if (nbits_) b.push_back(uint8_t(old_ ? acc_ : acc_ << (8 - nbits_)));
    return b;
  }
  uint32_t Width() const { return width_; }

 private:
  bool old_;
  Bytes out_;
  uint32_t acc_ = 0, nbits_ = 0, width_ = 9, next_ = 258;
  bool first_ = true;
};

struct Case {
  Image img;
  uint32_t rowsPerStrip;
};

std::vector<Case> LibtiffCases() {
  return {
      // 256 KiB of noise in one strip: 12-bit codes, the table cleared dozens of times.
      {MakeImage("noise512", Kind::kNoise, 512, 512), 512},
      // Strings thousands of bytes long.
      {MakeImage("flat1024", Kind::kFlat, 1024, 1024), 1024},
      {MakeImage("photoRgb", Kind::kPhoto, 300, 200, 3), 64},
      {MakeImage("gradient16", Kind::kGradient, 97, 61, 1, 16), 61},
      {MakeImage("bilevel13", Kind::kText, 13, 40, 1, 1), 7},
      {MakeImage("text", Kind::kText, 640, 120), 120},
  };
}

}  // namespace

TEST(LzwCodec, DecodesLibtiffStripsWhole) {
  for (const Case& c : LibtiffCases()) {
    SCOPED_TRACE(c.img.name);
    auto strips = LibtiffStrips(c.img, COMPRESSION_LZW, c.rowsPerStrip);
    ASSERT_FALSE(strips.empty());
    DirectoryHolder d;
    auto codec = NewLzw(d.dir);
    for (size_t s = 0; s < strips.size(); ++s) {
      DecodeResult r =
          DecodeLikeLoop(*codec, c.img.width, uint16_t(c.img.samples * c.img.bits), strips[s].rows, {strips[s].raw});
      ASSERT_EQ(r.status.size(), strips[s].rows) << "strip " << s;
      for (ResultCode st : r.status) EXPECT_EQ(st, 0u);
      EXPECT_EQ(r.rows, strips[s].decoded) << "strip " << s;
    }
  }
}

TEST(LzwCodec, InputInPiecesGivesTheSameRows) {
  for (const Case& c : LibtiffCases()) {
    if (c.img.pixels.size() > 100000) continue;  // 1-byte pieces of the big ones add nothing
    auto strips = LibtiffStrips(c.img, COMPRESSION_LZW, c.rowsPerStrip);
    for (size_t piece : {1, 7, 13}) {
      SCOPED_TRACE(c.img.name + " pieces of " + std::to_string(piece));
      DirectoryHolder d;
      auto codec = NewLzw(d.dir);
      for (const Strip& s : strips) {
        DecodeResult r = DecodeLikeLoop(*codec, c.img.width, uint16_t(c.img.samples * c.img.bits), s.rows,
                                        SplitPieces(s.raw, piece));
        EXPECT_EQ(r.rows, s.decoded);
        EXPECT_EQ(r.last, 0u);
      }
    }
  }
}

TEST(LzwCodec, RowEndingWithItsPieceConsumesThePiece) {
  // Clear and seven 9-bit literals are exactly 9 bytes: the 7-byte row ends
  // where the piece ends.
  CodeWriter w;
  w.Put(256);
  for (uint32_t i = 0; i < 14; ++i) w.Put(i + 1);
  Bytes stream = w.Finish();
  DirectoryHolder d;
  LzwCodec codec(d.dir);
  codec.rowLength = 7;
  codec.bitsPerPixel = 8;
  ASSERT_EQ(codec.BeginDecodeChunk(), 0u);
  uint8_t row[7];
  uint32_t consumed = 99;
  EXPECT_EQ(codec.DecodeRow(row, stream.data(), 9, &consumed), 0u);
  EXPECT_EQ(consumed, 9u);
  EXPECT_EQ(Bytes(row, row + 7), (Bytes{1, 2, 3, 4, 5, 6, 7}));
  // The next row needs the next piece.
  EXPECT_EQ(codec.DecodeRow(row, stream.data() + 9, 0, &consumed), 1u);
  EXPECT_EQ(codec.DecodeRow(row, stream.data() + 9, uint32_t(stream.size() - 9), &consumed), 0u);
  EXPECT_EQ(Bytes(row, row + 7), (Bytes{8, 9, 10, 11, 12, 13, 14}));
}

TEST(LzwCodec, StripWithoutEndOfInformationDecodesEveryRow) {
  // Literals and strings over several width changes, no EOI at the end.
  CodeWriter w;
  w.Put(256);
  Bytes expect;
  std::mt19937 rng(3);
  for (int i = 0; i < 1500; ++i) {
    uint32_t v = rng() & 0xFF;
    w.Put(v);
    expect.push_back(uint8_t(v));
  }
  Bytes stream = w.Finish();
  DirectoryHolder d;
  auto codec = NewLzw(d.dir);
  DecodeResult r = DecodeLikeLoop(*codec, 100, 8, 15, {stream});
  ASSERT_EQ(r.status.size(), 15u);
  for (ResultCode st : r.status) EXPECT_EQ(st, 0u);
  EXPECT_EQ(r.rows, expect);
  // A 16th row has no data left: the loop reports that the data ended.
  r = DecodeLikeLoop(*codec, 100, 8, 16, {stream});
  EXPECT_EQ(r.last, rc::kWarnDataEndedEarly);
}

TEST(LzwCodec, EndOfInformationInsideARowZeroFillsTheRest) {
  CodeWriter w;
  w.Put(256);
  for (uint32_t i = 1; i <= 15; ++i) w.Put(i);
  w.Put(257);
  Bytes stream = w.Finish();
  DirectoryHolder d;
  auto codec = NewLzw(d.dir);
  DecodeResult r = DecodeLikeLoop(*codec, 10, 8, 3, {stream}, 0xEE);
  ASSERT_EQ(r.status, (std::vector<ResultCode>{0, 3, 3}));
  Bytes expect = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 0, 0, 0, 0, 0};
  expect.resize(30, 0);
  EXPECT_EQ(r.rows, expect);
}

TEST(LzwCodec, RowLengthFromOneBitPixels) {
  CodeWriter w;
  w.Put(256).Put(0xAB).Put(0x80).Put(0x12).Put(0x40).Put(257);
  DirectoryHolder d;
  auto codec = NewLzw(d.dir);
  DecodeResult r = DecodeLikeLoop(*codec, 9, 1, 2, {w.Finish()});
  EXPECT_EQ(codec->rowLength, 2u);
  EXPECT_EQ(r.rows, (Bytes{0xAB, 0x80, 0x12, 0x40}));
}

TEST(LzwCodec, OldStyleStreamsDecode) {
  // Hand-made: past 512 table entries, where the old style widens one code
  // later than the new one.
  CodeWriter w(true);
  w.Put(256);
  Bytes expect;
  for (int i = 0; i < 700; ++i) {
    w.Put(uint32_t(i * 37) & 0xFF);
    expect.push_back(uint8_t(i * 37));
  }
  // A string code, then the code being made (KwKwK), in old-style packing.
  w.Put(258);
  expect.push_back(0);
  expect.push_back(37);
  w.Put(258 + 700);
  for (uint8_t v : {0, 37, 0}) expect.push_back(v);
  w.Put(257);
  Bytes stream = w.Finish();
  ASSERT_EQ(stream[0], 0x00);
  ASSERT_EQ(stream[1] & 1, 1);
  DirectoryHolder d;
  auto codec = NewLzw(d.dir);
  for (size_t piece : {size_t(1), stream.size()}) {
    DecodeResult r = DecodeLikeLoop(*codec, uint32_t(expect.size()), 8, 1, SplitPieces(stream, piece));
    EXPECT_EQ(r.last, 0u);
    EXPECT_EQ(r.rows, expect);
  }
}

TEST(LzwCodec, OldStyleCorpusFileMatchesLibtiff) {
  std::string path = std::string(CORPUS_DIR) + "/quad-lzw-compat.tiff";
  if (!std::filesystem::exists(path)) GTEST_SKIP() << "corpus not present: " << path;
  uint32_t rowBytes = 0, width = 0;
  uint16_t bpp = 0;
  auto strips = FileStrips(path, &rowBytes, &width, &bpp);
  ASSERT_FALSE(strips.empty());
  ASSERT_EQ(strips[0].raw[0], 0x00);  // old-style: Clear written LSB-first
  DirectoryHolder d;
  auto codec = NewLzw(d.dir);
  for (size_t s = 0; s < strips.size(); ++s) {
    DecodeResult r = DecodeLikeLoop(*codec, width, bpp, strips[s].rows, {strips[s].raw});
    EXPECT_EQ(r.last, 0u) << "strip " << s;
    EXPECT_EQ(r.rows, strips[s].decoded) << "strip " << s;
  }
}

TEST(LzwCodec, InvalidCodesGiveAWarningThatStays) {
  struct Bad {
    const char* name;
    std::vector<uint32_t> codes;
  };
  std::vector<Bad> cases = {
      {"code past the next free one", {256, 65, 66, 300}},
      {"KwKwK right after Clear", {256, 258}},
      {"string code right after Clear", {256, 65, 66, 256, 259}},
  };
  for (const Bad& b : cases) {
    SCOPED_TRACE(b.name);
    CodeWriter w;
    for (uint32_t c : b.codes) w.Put(c);
    for (int i = 0; i < 20; ++i) w.Put(1);
    Bytes stream = w.Finish();
    DirectoryHolder d;
    auto codec = NewLzw(d.dir);
    DecodeResult r = DecodeLikeLoop(*codec, 64, 8, 4, {stream});
    EXPECT_EQ(r.last, rc::kWarnDataEndedEarly);
    // Called again, the engine does not go on decoding garbage.
    uint8_t row[64];
    uint32_t consumed;
    EXPECT_EQ(codec->DecodeRow(row, stream.data(), uint32_t(stream.size()), &consumed), rc::kWarnDataEndedEarly);
  }
}

TEST(LzwCodec, FullTableWithoutClearKeepsDecoding) {
  // Writers that miss the Clear at a full table: later codes add nothing.
  CodeWriter w;
  w.Put(256);
  Bytes expect;
  for (int i = 0; i < 4000; ++i) {
    w.Put(uint32_t(i) & 0x7F);
    expect.push_back(uint8_t(i & 0x7F));
  }
  ASSERT_EQ(w.Width(), 12u);
  w.Put(4000);  // an entry made long ago: 2 bytes, (4000-258)&0x7F and the next
  expect.push_back(uint8_t((4000 - 258) & 0x7F));
  expect.push_back(uint8_t((4000 - 258 + 1) & 0x7F));
  w.Put(5).Put(257);
  expect.push_back(5);
  DirectoryHolder d;
  auto codec = NewLzw(d.dir);
  DecodeResult r = DecodeLikeLoop(*codec, uint32_t(expect.size()), 8, 1, {w.Finish()});
  EXPECT_EQ(r.last, 0u);
  EXPECT_EQ(r.rows, expect);
}

TEST(LzwCodec, DamagedStreamsNeverOverrun) {
  // Random bytes, and libtiff strips cut short or with flipped bytes. Each
  // chunk ends: rows complete, EOI, or the warning; nothing else.
  Image img = MakeImage("photo", Kind::kPhoto, 120, 40);
  auto strips = LibtiffStrips(img, COMPRESSION_LZW, 40);
  const Bytes& good = strips[0].raw;
  std::mt19937 rng(11);
  std::vector<Bytes> inputs;
  for (int i = 0; i < 40; ++i) {
    Bytes b(1 + rng() % 3000);
    for (auto& x : b) x = uint8_t(rng());
    if (i % 2) b[0] = 0x80;  // new-style start
    if (i % 4 == 1 && b.size() > 1) b[0] = 0, b[1] = 1;  // old-style start
    inputs.push_back(b);
  }
  for (size_t cut = 0; cut < good.size(); cut += 1 + good.size() / 50)
    inputs.emplace_back(good.begin(), good.begin() + cut);
  for (int i = 0; i < 40; ++i) {
    Bytes b = good;
    b[rng() % b.size()] ^= uint8_t(1 + rng() % 255);
    inputs.push_back(b);
  }
  int warnings = 0;
  for (const Bytes& in : inputs) {
    DirectoryHolder d;
    auto codec = NewLzw(d.dir);
    DecodeResult r = DecodeLikeLoop(*codec, img.width, 8, img.height, SplitPieces(in, 977));
    for (ResultCode st : r.status) EXPECT_TRUE(st == 0 || st == 3 || st == rc::kWarnDataEndedEarly) << st;
    if (r.last == rc::kWarnDataEndedEarly) ++warnings;
  }
  EXPECT_GT(warnings, 60);
}

// --- encoding ---------------------------------------------------------------

TEST(LzwCodec, EncodedStripsDecodeInLibtiff) {
  std::vector<Image> images = {
      MakeImage("noise", Kind::kNoise, 256, 256),     MakeImage("flat", Kind::kFlat, 700, 300),
      MakeImage("photoRgb", Kind::kPhoto, 200, 120, 3), MakeImage("gradient16", Kind::kGradient, 50, 70, 1, 16),
      MakeImage("bilevel", Kind::kText, 13, 33, 1, 1),  MakeImage("text", Kind::kText, 640, 100),
      MakeImage("tiny", Kind::kNoise, 1, 1),
  };
  for (const Image& img : images) {
    for (uint32_t outSize : {4096u, 16u, 17u, 19u, 100u}) {
      SCOPED_TRACE(img.name + " output " + std::to_string(outSize));
      DirectoryHolder d;
      auto codec = NewLzw(d.dir);
      EncodeResult e = EncodeLikeWriter(*codec, img, outSize);
      ASSERT_EQ(e.status, 0u);
      EXPECT_TRUE(e.producedWasSize);
      bool ok = false;
      Bytes back = LibtiffDecodeRaw(img, COMPRESSION_LZW, e.strip, &ok);
      EXPECT_TRUE(ok);
      EXPECT_EQ(back, img.pixels);
      // And through our own decoder, as one piece.
      auto dec = NewLzw(d.dir);
      DecodeResult r = DecodeLikeLoop(*dec, img.width, uint16_t(img.samples * img.bits), img.height, {e.strip});
      EXPECT_EQ(r.rows, img.pixels);
      if (outSize <= 100 && img.pixels.size() > 10000) {
        EXPECT_GT(e.fullInsideRow, 0);
      }
    }
  }
}

TEST(LzwCodec, OutputFullInsideARowReturns2WithTheWholeBuffer) {
  Image img = MakeImage("noise", Kind::kNoise, 400, 1);
  DirectoryHolder d;
  LzwCodec codec(d.dir);
  codec.rowLength = 400;
  codec.bitsPerPixel = 8;
  ASSERT_EQ(codec.BeginEncodeChunk(), 0u);
  Bytes out(64), strip;
  uint32_t produced = 0;
  ResultCode r = codec.EncodeRow(out.data(), img.pixels.data(), 64, &produced);
  EXPECT_EQ(r, 2u);
  EXPECT_EQ(produced, 64u);
  EXPECT_GT(codec.rowFill, 0u);
  EXPECT_LT(codec.rowFill, 400u);
  strip.insert(strip.end(), out.begin(), out.end());
  while ((r = codec.EncodeRow(out.data(), img.pixels.data(), 64, &produced)) == 2)
    strip.insert(strip.end(), out.begin(), out.end());
  EXPECT_EQ(r, 0u);
  strip.insert(strip.end(), out.begin(), out.begin() + produced);
  uint32_t tail = codec.FlushEncode();
  EXPECT_GT(tail, 0u);  // the last codes and EOI
  strip.insert(strip.end(), out.begin(), out.begin() + tail);
  EXPECT_EQ(codec.FinishEncode(), 0u);
  bool ok = false;
  EXPECT_EQ(LibtiffDecodeRaw(img, COMPRESSION_LZW, strip, &ok), img.pixels);
  EXPECT_TRUE(ok);
}

TEST(LzwCodec, OutputNoLargerThanLibtiffs) {
  std::vector<Image> images = {
      MakeImage("noise", Kind::kNoise, 512, 256),      MakeImage("flat", Kind::kFlat, 1000, 200),
      MakeImage("photoRgb", Kind::kPhoto, 640, 200, 3), MakeImage("gradient", Kind::kGradient, 300, 300),
      MakeImage("text", Kind::kText, 1200, 200),       MakeImage("bilevel", Kind::kText, 1728, 300, 1, 1),
  };
  for (const Image& img : images) {
    SCOPED_TRACE(img.name);
    auto strips = LibtiffStrips(img, COMPRESSION_LZW, img.height);
    DirectoryHolder d;
    auto codec = NewLzw(d.dir);
    EncodeResult e = EncodeLikeWriter(*codec, img, 4096);
    ASSERT_EQ(e.status, 0u);
    EXPECT_LE(e.strip.size(), strips[0].raw.size());
  }
}

// --- rows handed out of the engine's own buffer ---------------------------
//
// With the directory's rows per strip known, the engine decodes a chunk into
// its own buffer; the rows, their results and the warnings stay the same.

TEST(LzwCodec, KnownChunkSizeGivesTheSameRowsWholeAndInPieces) {
  for (const Case& c : LibtiffCases()) {
    auto strips = LibtiffStrips(c.img, COMPRESSION_LZW, c.rowsPerStrip);
    ASSERT_FALSE(strips.empty());
    for (size_t piece : {size_t(0), size_t(1), size_t(13), size_t(977)}) {
      if (piece == 1 && c.img.pixels.size() > 100000) continue;
      SCOPED_TRACE(c.img.name + " pieces of " + std::to_string(piece));
      DirectoryHolder d;
      d.dir->tileLength = c.rowsPerStrip;
      auto codec = NewLzw(d.dir);
      for (size_t s = 0; s < strips.size(); ++s) {
        auto pieces = piece ? SplitPieces(strips[s].raw, piece) : std::vector<Bytes>{strips[s].raw};
        DecodeResult r =
            DecodeLikeLoop(*codec, c.img.width, uint16_t(c.img.samples * c.img.bits), strips[s].rows, pieces);
        ASSERT_EQ(r.status.size(), strips[s].rows) << "strip " << s;
        for (ResultCode st : r.status) EXPECT_EQ(st, 0u);
        EXPECT_EQ(r.rows, strips[s].decoded) << "strip " << s;
      }
    }
  }
}

TEST(LzwCodec, KnownChunkSizeKeepsTheResultsOfDamagedStreams) {
  Image img = MakeImage("photo", Kind::kPhoto, 120, 40);
  auto strips = LibtiffStrips(img, COMPRESSION_LZW, 40);
  const Bytes& good = strips[0].raw;
  std::mt19937 rng(23);
  std::vector<Bytes> inputs;
  for (int i = 0; i < 60; ++i) {
    Bytes b(1 + rng() % 6000);
    for (auto& x : b) x = uint8_t(rng());
    if (i % 2) b[0] = 0x80;
    if (i % 4 == 1 && b.size() > 1) b[0] = 0, b[1] = 1;
    inputs.push_back(b);
  }
  for (size_t cut = 0; cut < good.size(); cut += 1 + good.size() / 50) inputs.emplace_back(good.begin(), good.begin() + cut);
  for (int i = 0; i < 60; ++i) {
    Bytes b = good;
    b[rng() % b.size()] ^= uint8_t(1 + rng() % 255);
    inputs.push_back(b);
  }
  // Too few rows per strip in the directory as well: the engine grows its buffer.
  for (uint32_t rowsPerStrip : {40u, 3u}) {
    for (const Bytes& in : inputs) {
      for (size_t piece : {size_t(977), in.size()}) {
        DirectoryHolder streaming, known;
        known.dir->tileLength = rowsPerStrip;
        auto a = NewLzw(streaming.dir);
        auto b = NewLzw(known.dir);
        DecodeResult ra = DecodeLikeLoop(*a, img.width, 8, img.height, SplitPieces(in, piece));
        DecodeResult rb = DecodeLikeLoop(*b, img.width, 8, img.height, SplitPieces(in, piece));
        EXPECT_EQ(rb.status, ra.status);
        EXPECT_EQ(rb.last, ra.last);
        ASSERT_EQ(rb.rows.size(), ra.rows.size());
        // A row cut short holds the bytes decoded before the damage; the
        // streaming decoder may have written a few bytes past them.
        size_t compare = ra.rows.size();
        if (rc::IsWarning(ra.last) && !ra.rows.empty()) {
          uint32_t produced = static_cast<LzwCodec&>(*a).engine.outputPosition;
          EXPECT_EQ(static_cast<LzwCodec&>(*b).engine.outputPosition, produced);
          compare -= img.width - produced;
        }
        EXPECT_TRUE(std::equal(ra.rows.begin(), ra.rows.begin() + compare, rb.rows.begin()));
      }
    }
  }
}

TEST(LzwCodec, RowsChangedInPlaceAfterDecodingDoNotChangeLaterRows) {
  // The decoding loop runs the predictor in the destination row after each
  // row; strings that cross rows must come from the engine, not from there.
  for (Kind kind : {Kind::kFlat, Kind::kPhoto, Kind::kText}) {
    Image img = MakeImage("inplace", kind, 333, 64, 3);
    auto strips = LibtiffStrips(img, COMPRESSION_LZW, 64);
    ASSERT_EQ(strips.size(), 1u);
    for (uint32_t rowsPerStrip : {0u, 64u}) {
      DirectoryHolder d;
      d.dir->tileLength = rowsPerStrip;
      LzwCodec codec(d.dir);
      codec.rowLength = img.width;
      codec.bitsPerPixel = 24;
      ASSERT_EQ(codec.BeginDecodeChunk(), 0u);
      Bytes row(codec.rowLength), rows;
      const Bytes& raw = strips[0].raw;
      for (uint32_t r = 0; r < img.height; ++r) {
        uint32_t consumed = 0;
        ASSERT_EQ(codec.DecodeRow(row.data(), raw.data(), uint32_t(raw.size()), &consumed), 0u) << r;
        rows.insert(rows.end(), row.begin(), row.end());
        for (auto& x : row) x = uint8_t(~x);
      }
      EXPECT_EQ(rows, strips[0].decoded) << "rows per strip " << rowsPerStrip;
    }
  }
}
