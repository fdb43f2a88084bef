// Deflate row codec: libtiff's zip strips decode, whole or in pieces;
// truncated and damaged streams end with the loop's warning; our strips
// inflate with zlib (Adler-32 checked) and with libtiff.
#include "codecs/deflate_codec.h"

#include <gtest/gtest.h>
#include <tiffio.h>
#include <zlib.h>

#include <random>

#include "codec_support.h"

using namespace codectest;

namespace {

// The codec is built on the directory, so callers declare the DirectoryHolder first: locals are
// destroyed in reverse order and the codec goes before the directory. The check is an EXPECT
// because gtest's ASSERT macros can't be used in a function that returns a value.
CodecPtr NewDecoder(TiffDirectory* dir) {
  CodecPtr c(NewCodecObject<DeflateCodec>(dir));
  EXPECT_EQ(c->InitDecode(), 0u);
  return c;
}

// The level reaches the codec through the directory, so it has to be stored there before
// InitEncode runs.
CodecPtr NewEncoder(TiffDirectory* dir, uint32_t level) {
  dir->compressionLevel = level;
  CodecPtr c(NewCodecObject<DeflateCodec>(dir));
  EXPECT_EQ(c->InitEncode(), 0u);
  return c;
}

struct Case {
  Image img;
  uint32_t rowsPerStrip;
};

// The shapes cover partial strips and partial bytes: 200 rows in strips of 64 give 64, 64, 64 and
// 8, and 13 bilevel pixels fill 2 bytes a row with 3 bits of padding.
std::vector<Case> Cases() {
  return {
      {MakeImage("photo", Kind::kPhoto, 300, 200), 64},  // last strip shorter
      {MakeImage("noise", Kind::kNoise, 256, 128, 3), 128},
      {MakeImage("flat", Kind::kFlat, 1000, 300), 300},
      {MakeImage("bilevel", Kind::kText, 13, 50, 1, 1), 16},
      {MakeImage("gradient16", Kind::kGradient, 90, 40, 1, 16), 40},
  };
}

// The 16 spare bytes let a stream that holds too much data show up as a longer result instead of a
// full buffer. uncompress writes the real length to n, and the resize trims the vector to it, so
// comparing with the pixels checks the length as well.
Bytes Inflate(const Bytes& z, size_t size, int* result) {
  Bytes out(size + 16);
  uLongf n = uLongf(out.size());
  *result = uncompress(out.data(), &n, z.data(), uLong(z.size()));
  out.resize(n);
  return out;
}

}  // namespace

TEST(DeflateCodec, DecodesLibtiffStripsWholeAndInPieces) {
  for (const Case& c : Cases()) {
    auto strips = LibtiffStrips(c.img, COMPRESSION_ADOBE_DEFLATE, c.rowsPerStrip);
    ASSERT_FALSE(strips.empty());
    // Size 0 stands for the whole strip in one piece. Pieces of 1 byte put a boundary at each
    // position, the inside of the two-byte zlib header included.
    for (size_t piece : {size_t(0), size_t(1), size_t(7), size_t(13), size_t(4096)}) {
      SCOPED_TRACE(c.img.name + " pieces of " + std::to_string(piece));
      DirectoryHolder d;
      d.dir->tileLength = c.rowsPerStrip;
      auto codec = NewDecoder(d.dir);
      // One codec decodes the strips in turn, with FinishDecode only after the last, so state left
      // over from one strip would spoil the next.
      for (const Strip& s : strips) {
        auto pieces = piece ? SplitPieces(s.raw, piece) : std::vector<Bytes>{s.raw};
        DecodeResult r =
            DecodeLikeLoop(*codec, c.img.width, uint16_t(c.img.samples * c.img.bits), s.rows, pieces);
        // A chunk that ends early has fewer status entries than rows, so the count is checked
        // before the values.
        ASSERT_EQ(r.status.size(), s.rows);
        for (ResultCode st : r.status) EXPECT_EQ(st, 0u);
        EXPECT_EQ(r.rows, s.decoded);
      }
      EXPECT_EQ(codec->FinishDecode(), 0u);
    }
  }
}

// The strip is written under libtiff's COMPRESSION_DEFLATE instead of COMPRESSION_ADOBE_DEFLATE.
// The directory is given only the strip height, not the compression number. 24 is 3 samples of 8
// bits.
TEST(DeflateCodec, CompressionNumber8StripsDecode) {
  Image img = MakeImage("photo", Kind::kPhoto, 64, 64, 3);
  auto strips = LibtiffStrips(img, COMPRESSION_DEFLATE, 64);
  DirectoryHolder d;
  d.dir->tileLength = 64;
  auto codec = NewDecoder(d.dir);
  DecodeResult r = DecodeLikeLoop(*codec, 64, 24, 64, {strips[0].raw});
  EXPECT_EQ(r.rows, strips[0].decoded);
}

TEST(DeflateCodec, TruncatedStreamAsksForMoreAndTheLoopWarns) {
  Image img = MakeImage("photo", Kind::kPhoto, 200, 50);
  auto strips = LibtiffStrips(img, COMPRESSION_ADOBE_DEFLATE, 50);
  const Strip& s = strips[0];
  // The cuts fall at three kinds of place: 12 bytes from the end loses the 4-byte Adler-32 and 8
  // bytes before it, the half lies inside the data, and 1 byte splits the zlib header.
  for (size_t cut : {s.raw.size() - 12, s.raw.size() / 2, size_t(1)}) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    Bytes part(s.raw.begin(), s.raw.begin() + cut);
    DirectoryHolder d;
    d.dir->tileLength = 50;
    auto codec = NewDecoder(d.dir);
    DecodeResult r = DecodeLikeLoop(*codec, 200, 8, 50, {part});
    EXPECT_EQ(r.last, rc::kWarnDataEndedEarly);
    // The rows before the cut are those libtiff decodes.
    size_t whole = (r.status.size() - 1) * 200;
    // The last status belongs to the row that was interrupted, so only the rows before it are
    // compared. With one status entry, whole is 0 and nothing is compared.
    EXPECT_TRUE(std::equal(r.rows.begin(), r.rows.begin() + whole, s.decoded.begin()));
    // Handed the rest of the strip, the same row goes on.
    DirectoryHolder d2;
    d2.dir->tileLength = 50;
    auto again = NewDecoder(d2.dir);
    DecodeResult full = DecodeLikeLoop(*again, 200, 8, 50, {part, Bytes(s.raw.begin() + cut, s.raw.end())});
    EXPECT_EQ(full.rows, s.decoded);
  }
}

TEST(DeflateCodec, DamagedStreamResynchronisesWithoutOverrun) {
  // Our strips end every row with a sync flush, so there are points to resume at.
  Image img = MakeImage("noise", Kind::kNoise, 300, 40);
  DirectoryHolder d;
  auto enc = NewEncoder(d.dir, 6);
  EncodeResult e = EncodeLikeWriter(*enc, img, 4096);
  ASSERT_EQ(e.status, 0u);
  // The fixed seed makes the same 30 damaged strips on each run.
  std::mt19937 rng(5);
  int resumed = 0;
  for (int i = 0; i < 30; ++i) {
    Bytes bad = e.strip;
    // The position lies in the middle third of the strip, so the 8 overwritten bytes stay inside
    // it and there are rows both before and after them.
    size_t at = bad.size() / 3 + rng() % (bad.size() / 3);
    for (int k = 0; k < 8; ++k) bad[at + k] = uint8_t(rng());
    DirectoryHolder d2;
    d2.dir->tileLength = 40;
    auto dec = NewDecoder(d2.dir);
    DecodeResult r = DecodeLikeLoop(*dec, 300, 8, 40, SplitPieces(bad, 1000));
    for (ResultCode st : r.status) EXPECT_TRUE(st == 0 || st == rc::kWarnDataEndedEarly) << st;
    // Rows wholly before the damage are intact.
    size_t intactRows = (at / (e.strip.size() / 40.0)) > 2 ? size_t(at / (e.strip.size() / 40.0)) - 2 : 0;
    // The estimate takes the rows as equally long in the strip, which noise comes close to, and
    // gives up two rows as a margin. With 310 bytes a row and damage at 5000, 5000 / 310 is 16.1,
    // so 14 rows must be intact.
    ASSERT_GE(r.rows.size(), intactRows * 300);
    EXPECT_TRUE(std::equal(img.pixels.begin(), img.pixels.begin() + intactRows * 300, r.rows.begin()));
    if (r.status.size() > intactRows + 2) ++resumed;
  }
  EXPECT_GT(resumed, 0);  // decoding went on past the damage at least sometimes
}

TEST(DeflateCodec, AStripWithADamagedHeaderLeavesTheNextStripsAsTheyAre) {
  // No zlib header, then a sync marker: zlib resynchronises after it and takes
  // the rest as raw Deflate. The strips after it, through the same codec, are
  // still zlib streams (the codec keeps its engine across a page's strips).
  const Bytes damaged = {0xFB, 0xFF, 0x7F, 0x68, 0x03, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0x4F, 0x41};
  Image img = MakeImage("photo", Kind::kPhoto, 120, 60);
  auto strips = LibtiffStrips(img, COMPRESSION_ADOBE_DEFLATE, 20);
  ASSERT_EQ(strips.size(), 3u);
  // A truncated strip keeps the rows before its cut; streaming decodes it
  // (the whole-strip inflate refuses it), so the sizes given make no difference.
  const Bytes cut(strips[2].raw.begin(), strips[2].raw.begin() + strips[2].raw.size() * 2 / 3);
  for (uint32_t tileLength : {0u, 20u}) {
    for (size_t piece : {size_t(0), size_t(7)}) {
      SCOPED_TRACE("tile length " + std::to_string(tileLength) + ", pieces of " + std::to_string(piece));
      DirectoryHolder d;
      d.dir->tileLength = tileLength;
      auto codec = NewDecoder(d.dir);
      auto split = [&](const Bytes& b) { return piece ? SplitPieces(b, piece) : std::vector<Bytes>{b}; };
      // The three chunks go through one codec in this order: damaged header, intact strip,
      // truncated strip. Each must give its own result whatever the one before it left behind.
      DecodeResult bad = DecodeLikeLoop(*codec, 120, 8, 20, split(damaged));
      EXPECT_EQ(bad.last, rc::kWarnDataEndedEarly);
      DecodeResult good = DecodeLikeLoop(*codec, 120, 8, 20, split(strips[1].raw));
      ASSERT_EQ(good.status.size(), 20u);
      for (ResultCode st : good.status) EXPECT_EQ(st, 0u);
      EXPECT_EQ(good.rows, strips[1].decoded);
      DecodeResult partial = DecodeLikeLoop(*codec, 120, 8, 20, split(cut));
      EXPECT_EQ(partial.last, rc::kWarnDataEndedEarly);
      // Two entries mean at least one whole row came before the interrupted one, so the comparison
      // below can't be empty.
      ASSERT_GE(partial.status.size(), 2u);
      const size_t whole = (partial.status.size() - 1) * 120;
      EXPECT_TRUE(std::equal(partial.rows.begin(), partial.rows.begin() + whole, strips[2].decoded.begin()));
      // Two of the three chunks ended in a warning, yet finishing still reports success.
      EXPECT_EQ(codec->FinishDecode(), 0u);
    }
  }
}

TEST(DeflateCodec, EncodedStripsInflateWithZlibAndLibtiff) {
  for (const Case& c : Cases()) {
    // With 7 bytes of output, rows have to be spread over several EncodeRow calls; 4096 bytes
    // leave far more room.
    for (uint32_t outSize : {4096u, 64u, 7u}) {
      SCOPED_TRACE(c.img.name + " output " + std::to_string(outSize));
      DirectoryHolder d;
      auto codec = NewEncoder(d.dir, 6);
      EncodeResult e = EncodeLikeWriter(*codec, c.img, outSize);
      ASSERT_EQ(e.status, 0u);
      EXPECT_TRUE(e.producedWasSize);
      // Makes sure the smallest buffer really took the path where EncodeRow returns 2.
      if (outSize == 7) {
        EXPECT_GT(e.fullResults, 10);
      }
      int zr;
      EXPECT_EQ(Inflate(e.strip, c.img.pixels.size(), &zr), c.img.pixels);
      EXPECT_EQ(zr, Z_OK);  // the stream is complete, Adler-32 included
      if (outSize == 4096) {
        bool ok = false;
        EXPECT_EQ(LibtiffDecodeRaw(c.img, COMPRESSION_ADOBE_DEFLATE, e.strip, &ok), c.img.pixels);
        EXPECT_TRUE(ok);
      }
    }
  }
}

TEST(DeflateCodec, EveryEncodedRowEndsOnASyncFlush) {
  Image img = MakeImage("photo", Kind::kPhoto, 120, 5);
  DirectoryHolder d;
  // A plain local object here, not one from NewCodecObject, so no Destroy call is needed. The
  // directory's level is still set before InitEncode.
  DeflateCodec codec(d.dir);
  d.dir->compressionLevel = 6;
  ASSERT_EQ(codec.InitEncode(), 0u);
  // This test drives the codec by hand, so it sets the row geometry itself before the chunk
  // begins.
  codec.rowLength = 120;
  codec.bitsPerPixel = 8;
  ASSERT_EQ(codec.BeginEncodeChunk(), 0u);
  Bytes out(4096), strip;
  for (uint32_t y = 0; y < 5; ++y) {
    uint32_t produced = 0;
    ASSERT_EQ(codec.EncodeRow(out.data(), img.pixels.data() + y * 120, 4096, &produced), 0u);
    strip.insert(strip.end(), out.begin(), out.begin() + produced);
    ASSERT_GE(strip.size(), 4u);
    // A sync flush ends with an empty stored block, whose length 0x0000 and its complement 0xFFFF
    // are these four bytes.
    EXPECT_EQ(Bytes(strip.end() - 4, strip.end()), (Bytes{0, 0, 0xFF, 0xFF}));
    // Everything so far inflates to the rows so far.
    z_stream z{};
    ASSERT_EQ(inflateInit(&z), Z_OK);
    Bytes rows(120 * (y + 1) + 10);
    z.next_in = strip.data();
    z.avail_in = uInt(strip.size());
    z.next_out = rows.data();
    z.avail_out = uInt(rows.size());
    // The stream has no end yet, so the return value says little; total_out is what shows that no
    // row is held back.
    inflate(&z, Z_SYNC_FLUSH);
    EXPECT_EQ(z.total_out, 120u * (y + 1));
    inflateEnd(&z);
  }
  // FlushEncode takes no buffer: its bytes land in out, the buffer of the last EncodeRow call,
  // whose contents were copied to the strip beforehand. The tail can't be empty, since the final
  // block and the Adler-32 are still due.
  uint32_t tail = codec.FlushEncode();
  EXPECT_GT(tail, 0u);
  strip.insert(strip.end(), out.begin(), out.begin() + tail);
  EXPECT_EQ(codec.FinishEncode(), 0u);
  int zr;
  EXPECT_EQ(Inflate(strip, img.pixels.size(), &zr), img.pixels);
  EXPECT_EQ(zr, Z_OK);
}

TEST(DeflateCodec, LevelAboveNineIsTheDefaultLevel) {
  Image img = MakeImage("photo", Kind::kPhoto, 300, 100);
  auto encode = [&](uint32_t level) {
    DirectoryHolder d;
    auto c = NewEncoder(d.dir, level);
    return EncodeLikeWriter(*c, img, 4096).strip;
  };
  Bytes l10 = encode(10), l6 = encode(6), l1 = encode(1), l9 = encode(9);
  EXPECT_EQ(l10, l6);  // zlib's default level is 6
  EXPECT_NE(l1, l9);   // levels up to 9 reach the engine as they are
  // As a signed int this value is -1, zlib's own number for the default level.
  EXPECT_EQ(encode(0xFFFFFFFFu), l6);
}

TEST(DeflateCodec, SmallOutputBufferReturns2WithTheWholeBuffer) {
  Image img = MakeImage("noise", Kind::kNoise, 500, 1);
  DirectoryHolder d;
  auto codec = NewEncoder(d.dir, 6);
  codec->rowLength = 500;
  codec->bitsPerPixel = 8;
  ASSERT_EQ(codec->BeginEncodeChunk(), 0u);
  Bytes out(100), strip;
  uint32_t produced = 0;
  ResultCode r = codec->EncodeRow(out.data(), img.pixels.data(), 100, &produced);
  EXPECT_EQ(r, 2u);
  EXPECT_EQ(produced, 100u);
  int calls = 1;
  strip.insert(strip.end(), out.begin(), out.begin() + produced);
  // Each repeat passes the same row pointer, since the codec remembers how much of the row it has
  // taken. The output has to be copied out before the next call, which writes to the same buffer.
  while (r == 2) {
    r = codec->EncodeRow(out.data(), img.pixels.data(), 100, &produced);
    strip.insert(strip.end(), out.begin(), out.begin() + produced);
    ++calls;
  }
  EXPECT_EQ(r, 0u);
  EXPECT_GE(calls, 5);  // 500 noise bytes need more than four buffers of 100
  uint32_t tail = codec->FlushEncode();
  strip.insert(strip.end(), out.begin(), out.begin() + tail);
  int zr;
  EXPECT_EQ(Inflate(strip, 500, &zr), img.pixels);
}
