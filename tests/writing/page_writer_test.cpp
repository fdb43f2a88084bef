// Pages written by the module, read back by libtiff: every image type with
// every row codec, into a new stream and appended to files libtiff wrote in
// both byte orders; the layout of what one page appends; texts, resolution,
// the thumbnail flag and the colour map.
#include "writing/page_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "container/tiff_document.h"
#include "container/tiff_entry.h"
#include "plugin/operations.h"
#include "writing_support.h"

namespace {

using namespace wtest;

// Saves the images through SavePages into the stream; the document is fresh.
ResultCode Save(VectorStream* stream, std::vector<SaveImage*> images, DCallback* progress = nullptr) {
  void* instance = nullptr;
  CreateInstance(0, &instance);
  std::vector<HostImage*> records;
  std::vector<RowSupplier> suppliers;
  std::vector<uint64_t> data;
  for (SaveImage* i : images) {
    records.push_back(&i->record);
    suppliers.push_back(SaveImage::Supply);
    data.push_back(reinterpret_cast<uint64_t>(i));
  }
  const ResultCode r =
      SavePages(instance, stream, records.data(), suppliers.data(), data.data(), uint32_t(images.size()), progress);
  DestroyInstance(instance);
  return r;
}

// The IFDs of a file as they stand, read byte by byte in its byte order.
struct RawEntry {
  uint16_t tag, type;
  uint32_t count, value, second;  // second: the second SHORT inside the field
  uint8_t field[4];
};
struct RawIfd {
  uint32_t offset;
  std::vector<RawEntry> entries;
  uint32_t next;
};
struct RawFile {
  const std::vector<uint8_t>& b;
  bool big;
  explicit RawFile(const std::vector<uint8_t>& bytes) : b(bytes), big(bytes.size() > 1 && bytes[0] == 'M') {}
  uint32_t U16(size_t at) const { return big ? (b.at(at) << 8 | b.at(at + 1)) : (b.at(at) | b.at(at + 1) << 8); }
  uint32_t U32(size_t at) const { return big ? (U16(at) << 16 | U16(at + 2)) : (U16(at) | U16(at + 2) << 16); }
  std::vector<RawIfd> Chain() const {
    std::vector<RawIfd> out;
    for (uint32_t at = U32(4); at && out.size() < 100;) {
      RawIfd d{at, {}, 0};
      const uint32_t n = U16(at);
      for (uint32_t i = 0; i < n; ++i) {
        const size_t e = at + 2 + 12 * i;
        RawEntry x{uint16_t(U16(e)), uint16_t(U16(e + 2)), U32(e + 4), 0, U16(e + 10), {}};
        std::memcpy(x.field, &b.at(e + 8), 4);
        x.value = (x.type == 3 && x.count <= 2) ? U16(e + 8) : U32(e + 8);
        d.entries.push_back(x);
      }
      d.next = U32(at + 2 + 12 * n);
      out.push_back(d);
      at = d.next;
    }
    return out;
  }
};
const RawEntry* Find(const RawIfd& d, uint16_t t) {
  for (const auto& e : d.entries)
    if (e.tag == t) return &e;
  return nullptr;
}

uint16_t ExpectedPhotometric(Kind k, int32_t phot) {
  switch (k) {
    case Kind::Bilevel:
      return uint16_t(phot);
    case Kind::Palette4:
    case Kind::Palette8:
      return 3;
    case Kind::Grey4:
    case Kind::Grey8:
    case Kind::GreyAlpha:
      return 1;
    default:
      return 2;
  }
}
bool EightBitSamples(Kind k) { return k != Kind::Bilevel && k != Kind::Palette4 && k != Kind::Grey4; }

// The new (last) page of the file is the image, exactly.
void CheckNewPage(const std::vector<uint8_t>& bytes, const LibtiffPage& p, const SaveImage& img, Kind kind,
                  int32_t compression, bool predictorAsked, int32_t phot) {
  EXPECT_EQ(p.width, img.record.width);
  EXPECT_EQ(p.height, img.record.height);
  EXPECT_EQ(p.compression, compression);
  EXPECT_EQ(p.photometric, ExpectedPhotometric(kind, phot));
  EXPECT_EQ(p.data, ExpectedStrip(img, kind));
  if (kind == Kind::Palette4 || kind == Kind::Palette8) {
    ASSERT_EQ(p.red.size(), kind == Kind::Palette4 ? 16u : 256u);
    for (size_t i = 0; i < p.red.size(); ++i) {
      EXPECT_EQ(p.red[i], img.record.colourTable[i].red * 257) << i;
      EXPECT_EQ(p.green[i], img.record.colourTable[i].green * 257) << i;
      EXPECT_EQ(p.blue[i], img.record.colourTable[i].blue * 257) << i;
    }
  }
  if (kind == Kind::Bilevel) {
    // The host's table says what bit 0 is; the photometric must say the same.
    const bool zeroIsWhite = img.record.colourTable[0].red == 255;
    EXPECT_EQ(p.photometric == 0, zeroIsWhite);
  }
  if (kind == Kind::GreyAlpha || kind == Kind::Rgba) {
    EXPECT_EQ(p.extraSamples, std::vector<uint16_t>{2});
  }
  const RawIfd last = RawFile(bytes).Chain().back();
  if (kind == Kind::GreyAlpha) {
    // Two samples: both sizes inside the entry.
    const RawEntry* bps = Find(last, 258);
    EXPECT_EQ(bps->count, 2u);
    EXPECT_EQ(bps->value, 8u);
    EXPECT_EQ(bps->second, 8u);
  }
  if (kind == Kind::Palette4 || kind == Kind::Palette8) {
    EXPECT_EQ(Find(last, 320)->count, kind == Kind::Palette4 ? 48u : 768u);
  }
  // Predictor 2 exactly where the rows are differenced; 1 where the option
  // was given but nothing was differenced; no entry without the option.
  const RawEntry* pred = Find(last, 317);
  const bool differenced =
      predictorAsked && EightBitSamples(kind) && (compression == 5 || compression == 8 || compression == 32946);
  if (!predictorAsked) {
    EXPECT_EQ(pred, nullptr);
  } else {
    ASSERT_NE(pred, nullptr);
    EXPECT_EQ(pred->value, differenced ? 2u : 1u);
  }
}

enum class Target { NewStream, LittleEndianFile, BigEndianFile };

TEST(PageWriter, EveryTypeWithEveryCodecReadsBackInLibtiff) {
  const Kind kinds[] = {Kind::Bilevel, Kind::Palette4,  Kind::Grey4, Kind::Palette8,
                        Kind::Grey8,   Kind::GreyAlpha, Kind::Rgb,   Kind::Rgba};
  const int32_t compressions[] = {1, 5, 8, 32946, 32773};
  const std::vector<uint8_t> oldFiles[2] = {LibtiffTwoPages(false), LibtiffTwoPages(true)};
  LibtiffFile oldRead[2] = {ReadWithLibtiff(oldFiles[0]), ReadWithLibtiff(oldFiles[1])};
  for (auto& o : oldRead) ASSERT_EQ(o.pages.size(), 2u) << o.errors;
  for (size_t ki = 0; ki < std::size(kinds); ++ki) {
    for (size_t ci = 0; ci < std::size(compressions); ++ci) {
      // Every type meets every codec; the predictor alternates so that each
      // codec and each type is seen with and without it.
      const bool predictor = (ki + ci) % 2 == 1;
      const Kind kind = kinds[ki];
      const int32_t comp = compressions[ci];
      for (Target target : {Target::NewStream, Target::LittleEndianFile, Target::BigEndianFile}) {
        const int32_t phot = int32_t((ki + ci + int(target)) % 2);
        SCOPED_TRACE(std::string(KindName(kind)) + " compression " + std::to_string(comp) +
                     (predictor ? " predictor" : "") + " target " + std::to_string(int(target)) + " phot " +
                     std::to_string(phot));
        // Odd sizes: partial bytes at the ends of 1- and 4-bit rows.
        auto img = MakeImage(kind, 37, 23, comp, phot);
        // After PrepareSave, so that the writer's own rule decides the entry.
        if (predictor) img->Int("PRED", 1);
        const int oldIndex = target == Target::BigEndianFile ? 1 : 0;
        FaultStream stream(target == Target::NewStream ? std::vector<uint8_t>{} : oldFiles[oldIndex]);
        const std::vector<uint8_t> before = stream.data;
        ASSERT_EQ(Save(&stream, {img.get()}), 0u);
        EXPECT_EQ(img->calls, 23u);
        EXPECT_TRUE(OldBytesKept(before, stream.data));
        if (target != Target::NewStream) {
          EXPECT_EQ(stream.data[0], oldFiles[oldIndex][0]) << "byte order";
        }
        const LibtiffFile f = ReadWithLibtiff(stream.data);
        ASSERT_TRUE(f.opened);
        EXPECT_EQ(f.errors.find("rror"), std::string::npos) << f.errors;
        const size_t oldPages = target == Target::NewStream ? 0 : 2;
        ASSERT_EQ(f.pages.size(), oldPages + 1) << f.errors;
        for (size_t i = 0; i < oldPages; ++i) EXPECT_EQ(f.pages[i].data, oldRead[oldIndex].pages[i].data);
        CheckNewPage(stream.data, f.pages.back(), *img, kind, comp, predictor, phot);
      }
    }
  }
}

TEST(PageWriter, SeveralPagesInOneSaveAndInLaterSaves) {
  auto a = MakeImage(Kind::Rgb, 20, 10, 5);
  auto b = MakeImage(Kind::Grey8, 9, 31, 8);
  auto c = MakeImage(Kind::Palette4, 64, 64, 32773);
  for (bool big : {false, true}) {
    for (auto* i : {a.get(), b.get(), c.get()}) i->next = 0;
    FaultStream stream(LibtiffTwoPages(big));
    ASSERT_EQ(Save(&stream, {a.get(), b.get()}), 0u);
    ASSERT_EQ(Save(&stream, {c.get()}), 0u);
    const LibtiffFile f = ReadWithLibtiff(stream.data);
    ASSERT_EQ(f.pages.size(), 5u) << f.errors;
    CheckNewPage(stream.data, f.pages[2], *a, Kind::Rgb, 5, false, 0);
    CheckNewPage(stream.data, f.pages[3], *b, Kind::Grey8, 8, false, 0);
    CheckNewPage(stream.data, f.pages[4], *c, Kind::Palette4, 32773, false, 0);
    // The module reads its own pages too: the grey page as it was supplied.
    const auto ours = ReadWithModule(stream.data);
    ASSERT_EQ(ours.size(), 5u);
    EXPECT_EQ(ours[3].result, 0u);
    EXPECT_EQ(ours[3].pixels, ExpectedStrip(*b, Kind::Grey8));
  }
}

TEST(PageWriter, WideRowsEveryCodec) {
  // Rows wider than the 4096-byte output buffer and rows that fit it.
  for (uint32_t width : {2000u, 5000u}) {
    for (int32_t comp : {1, 5, 8, 32773}) {
      SCOPED_TRACE(std::to_string(width) + " " + std::to_string(comp));
      auto img = MakeImage(Kind::Grey8, width, 3, comp);
      FaultStream stream;
      ASSERT_EQ(Save(&stream, {img.get()}), 0u);
      const LibtiffFile f = ReadWithLibtiff(stream.data);
      ASSERT_EQ(f.pages.size(), 1u) << f.errors;
      EXPECT_EQ(f.pages[0].data, ExpectedStrip(*img, Kind::Grey8));
    }
  }
}

TEST(PageWriter, LzwStripEndsWithItsLastCodeWhereverTheBufferStands) {
  // One row of noise codes to about 4 KB: over this range of widths the end
  // of the code stream falls on every place around the end of the 4096-byte
  // output buffer. Every strip must decode to its whole row.
  uint32_t seed = 12345;
  uint32_t shortest = ~0u, longest = 0;
  for (uint32_t width = 2500; width < 3100; ++width) {
    SaveImage img(width, 1);
    img.Int("ITYP", 10);
    img.Int("COMP", 5);
    img.record.bitCount = 8;
    std::vector<uint8_t> row(width);
    for (auto& b : row) {
      seed = seed * 1103515245 + 12345;
      b = uint8_t(seed >> 16);
    }
    img.rows = {row};
    FaultStream stream;
    ASSERT_EQ(Save(&stream, {&img}), 0u);
    const LibtiffFile f = ReadWithLibtiff(stream.data);
    ASSERT_EQ(f.pages.size(), 1u) << width << f.errors;
    ASSERT_EQ(f.pages[0].data, row) << width;
    ASSERT_EQ(f.errors, "") << width;
    const uint32_t bytes = Find(RawFile(stream.data).Chain().at(0), 279)->value;
    shortest = std::min(shortest, bytes);
    longest = std::max(longest, bytes);
  }
  // The sweep really crossed the end of the buffer.
  EXPECT_LT(shortest, 4096u - 16);
  EXPECT_GT(longest, 4096u + 16);
}

TEST(PageWriter, LayoutOfOnePage) {
  // 100 x 10 RGB, no compression, with two texts and a resolution.
  auto img = MakeImage(Kind::Rgb, 100, 10, 1);
  img->Text("TX02", "0123456789");  // 11 bytes out of line
  img->Text("TX05", "abc");         // 4 bytes inside the entry
  img->Text("TX03", "copyright text");
  img->Int("DPIX", 300);
  FaultStream stream;
  ASSERT_EQ(Save(&stream, {img.get()}), 0u);
  const RawFile raw(stream.data);
  const auto chain = raw.Chain();
  ASSERT_EQ(chain.size(), 1u);
  const RawIfd& d = chain[0];
  EXPECT_EQ(stream.data[0], 'I');
  EXPECT_EQ(Find(d, 273)->value, 8u);
  EXPECT_EQ(Find(d, 279)->value, 3000u);
  // Out-of-line values in tag order, each right after the one before.
  uint32_t at = 8 + 3000;
  const RawEntry* bps = Find(d, 258);
  EXPECT_EQ(bps->count, 3u);
  EXPECT_EQ(bps->value, at);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(raw.U16(at + 2 * i), 8u);
  at += 6;
  const RawEntry* desc = Find(d, 270);
  EXPECT_EQ(desc->count, 11u);
  EXPECT_EQ(desc->value, at);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&stream.data[at])), "0123456789");
  at += 11;
  for (uint16_t t : {282, 283}) {
    const RawEntry* res = Find(d, t);
    EXPECT_EQ(res->value, at) << t;
    EXPECT_EQ(raw.U32(at), 300u);
    EXPECT_EQ(raw.U32(at + 4), 1u);
    at += 8;
  }
  const RawEntry* soft = Find(d, 305);
  EXPECT_EQ(soft->count, 4u);
  EXPECT_EQ(std::memcmp(soft->field, "abc", 4), 0);
  const RawEntry* copy = Find(d, 33432);
  EXPECT_EQ(copy->value, at);
  EXPECT_EQ(copy->count, 15u);
  at += 15;
  EXPECT_EQ(d.offset, at) << "the IFD follows the values";
  EXPECT_EQ(stream.data.size(), at + 2 + 12 * d.entries.size() + 4) << "nothing after the IFD";
  EXPECT_EQ(Find(d, 296)->value, 2u);
  EXPECT_EQ(d.next, 0u);
  EXPECT_EQ(raw.U32(4), d.offset);

  const LibtiffFile f = ReadWithLibtiff(stream.data);
  ASSERT_EQ(f.pages.size(), 1u) << f.errors;
  EXPECT_EQ(f.pages[0].description, "0123456789");
  EXPECT_EQ(f.pages[0].software, "abc");
  EXPECT_EQ(f.pages[0].copyright, "copyright text");
  EXPECT_TRUE(f.pages[0].hasResolution);
  EXPECT_FLOAT_EQ(f.pages[0].xRes, 300.f);
  EXPECT_FLOAT_EQ(f.pages[0].yRes, 300.f);
  EXPECT_EQ(f.pages[0].resUnit, 2);
}

TEST(PageWriter, TextsResolutionAndThumbnailInBothByteOrders) {
  for (bool big : {false, true}) {
    auto img = MakeImage(Kind::GreyAlpha, 12, 7, 5);
    img->Text("TX01", "ab");                    // 3 bytes inside
    img->Text("TX02", "a longer description");  // out of line
    img->Text("TX05", "caf\xc3\xa9");           // UTF-8 in the file
    img->Int("DPIX", 72);
    img->Int("DPIY", 144);
    img->Int("THUM", 1);
    FaultStream stream(LibtiffTwoPages(big));
    ASSERT_EQ(Save(&stream, {img.get()}), 0u);
    const LibtiffFile f = ReadWithLibtiff(stream.data);
    ASSERT_EQ(f.pages.size(), 3u) << f.errors;
    const LibtiffPage& p = f.pages[2];
    EXPECT_EQ(p.artist, "ab");
    EXPECT_EQ(p.description, "a longer description");
    EXPECT_EQ(p.software, "caf\xc3\xa9");
    EXPECT_FLOAT_EQ(p.xRes, 72.f);
    EXPECT_FLOAT_EQ(p.yRes, 144.f);
    EXPECT_EQ(p.subfileType, 1u);
    EXPECT_EQ(f.pages[0].subfileType, 0u);
    EXPECT_EQ(p.spp, 2);
    EXPECT_EQ(p.bps, 8);
    EXPECT_EQ(p.data, ExpectedStrip(*img, Kind::GreyAlpha));
  }
}

TEST(PageWriter, PaletteWithoutColoursGetsAGreyRamp) {
  for (Kind kind : {Kind::Palette4, Kind::Palette8}) {
    auto img = MakeImage(kind, 10, 4, 1);
    img->record.coloursUsed = 0;
    FaultStream stream;
    ASSERT_EQ(Save(&stream, {img.get()}), 0u);
    const LibtiffFile f = ReadWithLibtiff(stream.data);
    ASSERT_EQ(f.pages.size(), 1u) << f.errors;
    const size_t n = kind == Kind::Palette4 ? 16 : 256;
    ASSERT_EQ(f.pages[0].red.size(), n);
    for (size_t i = 0; i < n; ++i) {
      const uint16_t v = uint16_t(i * 255 / (n - 1) * 257);
      EXPECT_EQ(f.pages[0].red[i], v);
      EXPECT_EQ(f.pages[0].green[i], v);
      EXPECT_EQ(f.pages[0].blue[i], v);
    }
    EXPECT_EQ(f.pages[0].red[n - 1], 65535);
  }
}

TEST(PageWriter, UnavailableCodecsFailBeforeWriting) {
  // The fax codes take 1-bit pixels only: a page of more bits fails when the
  // encoder begins, before a row is asked for. JPEG codes only 8-bit grey and
  // 24-bit colour: a palette page would come out as grey with a colour map.
  struct Case {
    Kind kind;
    int32_t comp;
  } cases[] = {{Kind::Grey8, 2},   {Kind::Rgb, 3},      {Kind::Grey8, 4},
               {Kind::Rgb, 32771}, {Kind::Palette8, 7}, {Kind::Palette4, 7}};
  for (const Case& c : cases) {
    for (bool existing : {false, true}) {
      SCOPED_TRACE(c.comp);
      auto img = MakeImage(c.kind, 16, 16, c.comp);
      FaultStream stream(existing ? LibtiffTwoPages(false) : std::vector<uint8_t>{});
      const std::vector<uint8_t> before = stream.data;
      EXPECT_EQ(Save(&stream, {img.get()}), rc::kUnsupportedCompression);
      EXPECT_EQ(img->calls, 0u);
      if (existing) {
        EXPECT_EQ(stream.data, before);
      }
    }
  }
}

TEST(PageWriter, ImagesWithoutPixelsAreRefused) {
  for (auto [w, h] : {std::pair<uint32_t, uint32_t>{0, 5}, {5, 0}}) {
    auto img = MakeImage(Kind::Grey8, w, h, 5);
    FaultStream stream(LibtiffTwoPages(true));
    const std::vector<uint8_t> before = stream.data;
    EXPECT_EQ(Save(&stream, {img.get()}), rc::kInvalidArgument);
    EXPECT_EQ(stream.data, before);
    EXPECT_EQ(stream.writes, 0);
  }
}

TEST(PageWriter, ImageTypeWithoutALayoutIsNotWritten) {
  // A 16-bit image of a type outside the layout table: 1 sample of 1 bit
  // cannot hold 16 bits per pixel, so no page is written.
  SaveImage img(8, 8);
  img.record.bitCount = 16;
  img.Int("ITYP", 12);
  img.rows.assign(8, std::vector<uint8_t>(16, 1));
  FaultStream stream(LibtiffTwoPages(false));
  const std::vector<uint8_t> before = stream.data;
  EXPECT_EQ(Save(&stream, {&img}), rc::kUnsupportedLayout);
  EXPECT_EQ(stream.data, before);
}

TEST(PageWriter, ProgressRunsOverTheWholePage) {
  auto img = MakeImage(Kind::Grey8, 8, 20, 5);
  Progress progress;
  FaultStream stream;
  ASSERT_EQ(Save(&stream, {img.get()}, &progress), 0u);
  EXPECT_EQ(progress.starts, 1u);
  EXPECT_EQ(progress.finishes, 1u);
  EXPECT_EQ(progress.Total(), 2u * 20 + 4);
  EXPECT_EQ(progress.Done(), 2u * 20 + 1);
}

TEST(PageWriter, WriteTextValueNeedsATextAndAStream) {
  TiffEntry e{};
  FaultStream stream;
  EXPECT_EQ(WriteTextValue(&e, nullptr, &stream), rc::kInvalidArgument);
  SaveImage img(1, 1);
  img.Text("TX00", "abc");
  const Property* p = FindProperty(&img.props, FourCC("TX00"));
  EXPECT_EQ(WriteTextValue(&e, p, nullptr), rc::kInvalidArgument);
  ASSERT_EQ(WriteTextValue(&e, p, &stream), 0u);
  EXPECT_EQ(e.count, 4u);
  EXPECT_EQ(std::memcmp(e.value, "abc", 4), 0);
  EXPECT_TRUE(stream.data.empty());
}

// The strip bytes of the last page, as StripByteCounts gives them.
uint32_t LastStripBytes(const std::vector<uint8_t>& bytes) {
  const RawIfd last = RawFile(bytes).Chain().back();
  const RawEntry* counts = Find(last, 279);
  return counts ? counts->value : 0;
}

TEST(PageWriter, DeflateStripsCompressedWholeOrRowByRowReadBackTheSame) {
  // A Deflate strip is compressed in one call when its rows can be gathered;
  // when the memory for that is refused, row by row with a flush point per
  // row. libtiff must read both to the same samples, and the whole strip,
  // without the flush points, must be the smaller.
  struct Case {
    Kind kind;
    int32_t compression;
    bool predictor;
  };
  const Case cases[] = {{Kind::Rgb, 8, false},      {Kind::Grey8, 32946, true}, {Kind::Grey4, 8, false},
                        {Kind::Bilevel, 8, false},  {Kind::Rgba, 8, true},      {Kind::Palette8, 32946, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(KindName(c.kind)) + " compression " + std::to_string(c.compression) +
                 (c.predictor ? " predictor" : ""));
    auto img = MakeImage(c.kind, 61, 40, c.compression);
    if (c.predictor) img->Int("PRED", 1);
    VectorStream whole;
    ASSERT_EQ(Save(&whole, {img.get()}), 0u);
    const LibtiffFile f = ReadWithLibtiff(whole.data);
    ASSERT_EQ(f.pages.size(), 1u) << f.errors;
    EXPECT_EQ(f.pages[0].data, ExpectedStrip(*img, c.kind));
    // Allocation n and all after it refused, for growing n: some save in
    // between loses only the gathered strip and goes row by row.
    bool rowByRow = false;
    for (uint64_t n = 1; n < 400 && !rowByRow; ++n) {
      img->next = 0;
      VectorStream s;
      MKFailAfter(n);
      const ResultCode r = Save(&s, {img.get()});
      MKFailAfter(0);
      if (r != 0 || s.data == whole.data) continue;
      rowByRow = true;
      const LibtiffFile g = ReadWithLibtiff(s.data);
      ASSERT_EQ(g.pages.size(), 1u) << g.errors;
      EXPECT_EQ(g.pages[0].data, ExpectedStrip(*img, c.kind));
      EXPECT_LT(LastStripBytes(whole.data), LastStripBytes(s.data));
    }
    EXPECT_TRUE(rowByRow) << "no save went row by row";
  }
}

TEST(PageWriter, WholeDeflateStripTicksEveryUnitAndCanBeCancelled) {
  // The rows' second units are ticked once the gathered strip is
  // compressed: the units still add up, and a cancellation at any of them,
  // the compression's included, cancels the save.
  const uint32_t h = 30;
  auto img = MakeImage(Kind::Rgb, 50, h, 8);
  {
    Progress progress;
    VectorStream stream;
    ASSERT_EQ(Save(&stream, {img.get()}, &progress), 0u);
    EXPECT_EQ(progress.finishes, 1u);
    EXPECT_EQ(progress.Done(), 2u * h + 1);
  }
  for (uint64_t k : {uint64_t(1), uint64_t(h), uint64_t(h + 1), uint64_t(2 * h), uint64_t(2 * h + 1)}) {
    SCOPED_TRACE("cancelled at unit " + std::to_string(k));
    img->next = 0;
    Progress progress;
    progress.cancelAt = k;
    VectorStream stream;
    EXPECT_EQ(Save(&stream, {img.get()}, &progress), rc::kCancelled);
    EXPECT_EQ(progress.finishes, 1u);
  }
}

}  // namespace
