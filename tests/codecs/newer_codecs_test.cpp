// ZSTD, LZMA and WebP row codecs against libtiff's strips: whole, in pieces
// of every size, many strips through one codec; cut and damaged streams end
// with the loop's warning after the intact rows and never read or write out
// of bounds; the whole-chunk path takes only complete chunks.
#include <gtest/gtest.h>
#include <tiffio.h>

#include <random>

#include "codec_support.h"
#include "codecs/lzma_codec.h"
#include "codecs/webp_codec.h"
#include "codecs/zstd_codec.h"

using namespace codectest;

namespace {

struct Scheme {
  const char* name;
  uint16_t compression;
  bool lossy;
};

const Scheme kSchemes[] = {
    {"zstd", COMPRESSION_ZSTD, false}, {"lzma", COMPRESSION_LZMA, false}, {"webp", COMPRESSION_WEBP, true}};

CodecPtr NewDecoder(uint16_t compression, TiffDirectory* dir) {
  CodecPtr c;
  if (compression == COMPRESSION_ZSTD) c.reset(NewCodecObject<ZstdCodec>(dir));
  if (compression == COMPRESSION_LZMA) c.reset(NewCodecObject<LzmaCodec>(dir));
  if (compression == COMPRESSION_WEBP) c.reset(NewCodecObject<WebPCodec>(dir));
  EXPECT_EQ(c->InitDecode(), 0u);
  return c;
}

struct Case {
  Image img;
  uint32_t rowsPerStrip;
};

std::vector<Case> Cases(bool webp) {
  std::vector<Case> cases = {
      {MakeImage("photo-rgb", Kind::kPhoto, 120, 70, 3), 16},  // last strip shorter
      {MakeImage("noise-rgba", Kind::kNoise, 64, 40, 4), 40},
  };
  if (!webp) {
    cases.push_back({MakeImage("photo-grey", Kind::kPhoto, 300, 100), 64});
    cases.push_back({MakeImage("gradient16", Kind::kGradient, 90, 40, 1, 16), 7});
    cases.push_back({MakeImage("bilevel", Kind::kText, 13, 50, 1, 1), 16});
  }
  return cases;
}

void SetShape(TiffDirectory* dir, const Image& img, uint32_t rowsPerStrip) {
  dir->tileLength = rowsPerStrip;
  dir->imageWidth = dir->tileWidth = img.width;
  dir->imageLength = img.height;
  dir->samplesPerPixel = img.samples;
  dir->bitsPerSample = img.bits;
  dir->bitsPerPixel = uint16_t(img.samples * img.bits);
  dir->planarConfig = 1;
}

}  // namespace

TEST(NewerCodecs, DecodeLibtiffStripsWholeAndInPieces) {
  for (const Scheme& s : kSchemes)
    for (const Case& c : Cases(s.compression == COMPRESSION_WEBP)) {
      auto strips = LibtiffStrips(c.img, s.compression, c.rowsPerStrip);
      ASSERT_FALSE(strips.empty()) << s.name << " " << c.img.name;
      for (size_t piece : {size_t(0), size_t(1), size_t(7), size_t(13), size_t(4096)}) {
        SCOPED_TRACE(std::string(s.name) + " " + c.img.name + " pieces of " + std::to_string(piece));
        DirectoryHolder d;
        SetShape(d.dir, c.img, c.rowsPerStrip);
        auto codec = NewDecoder(s.compression, d.dir);
        for (const Strip& st : strips) {
          auto pieces = piece ? SplitPieces(st.raw, piece) : std::vector<Bytes>{st.raw};
          DecodeResult r = DecodeLikeLoop(*codec, c.img.width, uint16_t(c.img.samples * c.img.bits), st.rows, pieces);
          ASSERT_EQ(r.status.size(), st.rows);
          for (ResultCode x : r.status) EXPECT_EQ(x, 0u);
          EXPECT_EQ(r.rows, st.decoded);
        }
        EXPECT_EQ(codec->FinishDecode(), 0u);
      }
    }
}

TEST(NewerCodecs, WholeChunkPathTakesOnlyCompleteChunks) {
  for (const Scheme& s : kSchemes) {
    SCOPED_TRACE(s.name);
    Image img = MakeImage("photo", Kind::kPhoto, 80, 30, 3);
    auto strips = LibtiffStrips(img, s.compression, 30);
    ASSERT_EQ(strips.size(), 1u);
    DirectoryHolder d;
    SetShape(d.dir, img, 30);
    auto codec = NewDecoder(s.compression, d.dir);
    const uint32_t rowBytes = img.RowBytes();
    Bytes out(size_t(rowBytes) * 30);
    codec->rowLength = 80;
    codec->bitsPerPixel = 24;
    ASSERT_EQ(codec->BeginDecodeChunk(), 0u);
    const Bytes& raw = strips[0].raw;
    EXPECT_TRUE(codec->DecodeChunkWhole(out.data(), out.size(), raw.data(), uint32_t(raw.size())));
    EXPECT_EQ(out, strips[0].decoded);
    // Fewer rows than the stream holds (a tile cut at the bottom edge), more
    // rows than it holds, or a cut stream: the row path has to do it.
    EXPECT_FALSE(codec->DecodeChunkWhole(out.data(), out.size() - rowBytes, raw.data(), uint32_t(raw.size())));
    Bytes more(out.size() + rowBytes);
    EXPECT_FALSE(codec->DecodeChunkWhole(more.data(), more.size(), raw.data(), uint32_t(raw.size())));
    EXPECT_FALSE(codec->DecodeChunkWhole(out.data(), out.size(), raw.data(), uint32_t(raw.size() / 2)));
    // The streaming state is untouched by the attempts.
    DecodeResult r = DecodeLikeLoop(*codec, 80, 24, 30, {raw});
    EXPECT_EQ(r.rows, strips[0].decoded);
  }
}

TEST(NewerCodecs, CutStreamsAskForMoreAndTheLoopWarns) {
  for (const Scheme& s : kSchemes) {
    Image img = MakeImage("photo", Kind::kPhoto, 200, 50, 3);
    auto strips = LibtiffStrips(img, s.compression, 50);
    const Strip& st = strips[0];
    // (The last bytes of an .xz stream are its index and footer, after the
    // data: cuts inside the data are what matter.)
    for (size_t cut : {st.raw.size() * 3 / 4, st.raw.size() / 2, size_t(20), size_t(1)}) {
      SCOPED_TRACE(std::string(s.name) + " cut at " + std::to_string(cut));
      Bytes part(st.raw.begin(), st.raw.begin() + long(cut));
      DirectoryHolder d;
      SetShape(d.dir, img, 50);
      auto codec = NewDecoder(s.compression, d.dir);
      DecodeResult r = DecodeLikeLoop(*codec, 200, 24, 50, {part});
      EXPECT_EQ(r.last, rc::kWarnDataEndedEarly);
      ASSERT_LT(r.status.size(), 50u + 1);
      // Rows handed out before the cut are libtiff's.
      const size_t whole = (r.status.size() - 1) * 600;
      EXPECT_TRUE(std::equal(r.rows.begin(), r.rows.begin() + long(whole), st.decoded.begin()));
      // Handed the rest of the strip, the same codec goes on with the row.
      DirectoryHolder d2;
      SetShape(d2.dir, img, 50);
      auto again = NewDecoder(s.compression, d2.dir);
      DecodeResult full = DecodeLikeLoop(*again, 200, 24, 50, {part, Bytes(st.raw.begin() + long(cut), st.raw.end())});
      EXPECT_EQ(full.rows, st.decoded);
    }
  }
}

TEST(NewerCodecs, DamagedStreamsEndTheChunkAndTheNextChunkDecodes) {
  // Random damage anywhere in a strip: every row's result is success or the
  // warning, and the next strip through the same codec is intact. Run under
  // the sanitizers, this is also the check that no damage reads or writes out
  // of bounds.
  for (const Scheme& s : kSchemes) {
    Image img = MakeImage("photo", Kind::kPhoto, 96, 32, 3);
    auto strips = LibtiffStrips(img, s.compression, 16);
    ASSERT_EQ(strips.size(), 2u);
    std::mt19937 rng(11);
    int warned = 0;
    for (int i = 0; i < 150; ++i) {
      Bytes bad = strips[0].raw;
      const int hits = 1 + int(rng() % 6);
      for (int k = 0; k < hits; ++k) bad[rng() % bad.size()] = uint8_t(rng());
      if (i % 5 == 0) bad.resize(rng() % bad.size());
      DirectoryHolder d;
      SetShape(d.dir, img, 16);
      auto codec = NewDecoder(s.compression, d.dir);
      DecodeResult r = DecodeLikeLoop(*codec, 96, 24, 16, SplitPieces(bad, 1 + rng() % 300));
      for (ResultCode x : r.status) EXPECT_TRUE(x == 0 || x == rc::kWarnDataEndedEarly) << s.name << " " << x;
      warned += r.last == rc::kWarnDataEndedEarly;
      DecodeResult next = DecodeLikeLoop(*codec, 96, 24, 16, {strips[1].raw});
      EXPECT_EQ(next.rows, strips[1].decoded) << s.name << " damage " << i;
    }
    EXPECT_GT(warned, 20) << s.name;
  }
}

TEST(NewerCodecs, SavingIsRefused) {
  DirectoryHolder d;
  for (const Scheme& s : kSchemes) {
    CodecPtr c;
    if (s.compression == COMPRESSION_ZSTD) c.reset(NewCodecObject<ZstdCodec>(d.dir));
    if (s.compression == COMPRESSION_LZMA) c.reset(NewCodecObject<LzmaCodec>(d.dir));
    if (s.compression == COMPRESSION_WEBP) c.reset(NewCodecObject<WebPCodec>(d.dir));
    EXPECT_EQ(c->InitEncode(), rc::kUnsupportedCompression) << s.name;
  }
}

TEST(NewerCodecs, WebPImageOfAnotherWidthOrTooManyRowsIsRefusedBeforeDecoding) {
  // The image must have the chunk's row width and at most its rows (a
  // strip's never more than the page's): one that claims more would make the
  // decoder allocate past the chunk.
  Image img = MakeImage("photo", Kind::kPhoto, 64, 32, 3);
  auto strips = LibtiffStrips(img, COMPRESSION_WEBP, 32);
  // {width, rows per strip, page rows}: another width, fewer rows per strip,
  // and rows per strip without a bound on a page of fewer rows than the image.
  struct Shape {
    uint32_t width, rowsPerStrip, pageRows;
  };
  for (Shape sh : {Shape{63, 32, 32}, Shape{65, 32, 32}, Shape{64, 31, 32}, Shape{64, 0xFFFFFFFFu, 31}}) {
    Image shape = img;
    shape.width = sh.width;
    shape.height = sh.pageRows;
    DirectoryHolder d;
    SetShape(d.dir, shape, sh.rowsPerStrip);
    auto codec = NewDecoder(COMPRESSION_WEBP, d.dir);
    DecodeResult r = DecodeLikeLoop(*codec, sh.width, 24, 31, {strips[0].raw});
    EXPECT_EQ(r.last, rc::kWarnDataEndedEarly) << sh.width << " " << sh.rowsPerStrip;
    EXPECT_EQ(r.status.size(), 1u) << sh.width << " " << sh.rowsPerStrip;
  }
  // The same strip in a page of its size decodes.
  DirectoryHolder d;
  SetShape(d.dir, img, 0xFFFFFFFFu);
  auto codec = NewDecoder(COMPRESSION_WEBP, d.dir);
  DecodeResult r = DecodeLikeLoop(*codec, 64, 24, 32, {strips[0].raw});
  EXPECT_EQ(r.rows, strips[0].decoded);
}
