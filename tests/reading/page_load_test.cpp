#include "reading/page_load.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "container/property_list.h"
#include "container/tiff_directory.h"
#include "container/tiff_document.h"
#include "platform/runtime.h"
#include "reading/page_information.h"
#include "test_image.h"
#include "test_support.h"

namespace {

using E = TiffBuilder::Entry;

class Progress : public DCallback {
 public:
  uint32_t starts = 0, finishes = 0;
  uint64_t cancelAt = 0;  // cancel when this many units are done (0: never)
  void Start(uint32_t total, uint32_t step) override {
    DCallback::Start(total, step);
    ++starts;
  }
  uint32_t Tick(uint32_t units) override {
    DCallback::Tick(units);
    return cancelAt && done_ >= cancelAt ? 0 : 1;
  }
  void Finish() override { ++finishes; }
};

using Image = TestImage;

struct Loaded {
  VectorStream stream;
  TiffDocument* doc = CreateDocument(0);
  Image image;
  OperationList ops{};
  Progress progress;
  ResultCode info = 0, result = 0;
  explicit Loaded(std::vector<uint8_t> bytes, int32_t page = 0, uint64_t cancelAt = 0) : stream(std::move(bytes)) {
    doc->stream = &stream;
    doc->progress = &progress;
    progress.cancelAt = cancelAt;
    uint32_t n;
    doc->LoadPageTree(&n);
    info = DescribePage(doc, 0, &image.record);
    image.Allocate();
    result = LoadPageOperation(doc, page, &image.record, &ops);
  }
  ~Loaded() {
    MKfree(ops.elements);
    DestroyDocument(doc);
  }
  std::vector<uint32_t> Codes() const {
    std::vector<uint32_t> v;
    for (uint64_t i = 0; i < ops.count; ++i) v.push_back(ops.elements[i].code);
    return v;
  }
  TiffDirectory* Dir() { return doc->PageAt(0); }
};

// An 8-bit page (grey or RGB) whose pixel (x, y, sample s) is x + 3y + 50s,
// in strips of rowsPerStrip rows, with the extra entries given.
std::vector<uint8_t> Page(uint32_t w, uint32_t h, uint32_t rowsPerStrip, uint16_t spp, std::vector<E> extra = {},
                          bool big = false) {
  TiffBuilder b(big);
  std::vector<uint32_t> offsets, counts;
  for (uint32_t y0 = 0; y0 < h; y0 += rowsPerStrip) {
    offsets.push_back(uint32_t(b.bytes.size()));
    uint32_t rows = std::min(rowsPerStrip, h - y0);
    for (uint32_t y = y0; y < y0 + rows; ++y)
      for (uint32_t x = 0; x < w; ++x)
        for (uint16_t s = 0; s < spp; ++s) b.bytes.push_back(uint8_t(x + 3 * y + 50 * s));
    counts.push_back(rows * w * spp);
  }
  std::vector<uint16_t> bps(spp, 8);
  std::vector<E> e = {b.Longs(256, {w}),
                      b.Longs(257, {h}),
                      b.Shorts(258, bps),
                      b.Shorts(259, {1}),
                      b.Shorts(262, {uint16_t(spp == 3 ? 2 : 1)}),
                      b.Longs(273, offsets),
                      b.Shorts(277, {spp}),
                      b.Longs(278, {rowsPerStrip}),
                      b.Longs(279, counts)};
  for (auto& x : extra) {
    bool replaced = false;
    for (auto& y : e)
      if (y.tag == x.tag) {
        y = x;
        replaced = true;
      }
    if (!replaced) e.push_back(x);
  }
  std::sort(e.begin(), e.end(), [](const E& x, const E& y) { return x.tag < y.tag; });
  uint32_t ifd = b.AddIfd(e);
  b.SetFirst(ifd);
  return b.Bytes();
}

uint8_t Expected(uint32_t x, uint32_t y, uint16_t s = 0) { return uint8_t(x + 3 * y + 50 * s); }

TEST(PageLoad, GreyStripsStraightIntoTheHost) {
  for (bool big : {false, true}) {
    Loaded t(Page(7, 10, 3, 1, {}, big));
    ASSERT_EQ(t.result, 0u);
    EXPECT_EQ(t.Dir()->chunks.count, 4u);
    for (uint32_t y = 0; y < 10; ++y)
      for (uint32_t x = 0; x < 7; ++x) ASSERT_EQ(t.image.pixels[y * 7 + x], Expected(x, y)) << x << "," << y;
    EXPECT_TRUE(t.Codes().empty());
    EXPECT_EQ(t.progress.finishes, 1u);  // no follow-ups: the load finishes the progress
    // Progress: 4 + per strip 2 x height + 2, and exactly those units ticked.
    EXPECT_EQ(t.Dir()->progressTotal, 4u + (2 * 3 + 2) * 3 + (2 * 1 + 2));
    EXPECT_EQ(t.progress.Done(), uint64_t(2 * 10 + 2 * 4));
    EXPECT_EQ(t.progress.Total(), t.Dir()->progressTotal);
  }
}

TEST(PageLoad, RgbAsksForTheSwapAndKeepsTheProgressOpen) {
  Loaded t(Page(5, 4, 4, 3));
  ASSERT_EQ(t.result, 0u);
  EXPECT_EQ(t.Codes(), (std::vector<uint32_t>{followup::kSwapRedBlue}));
  EXPECT_EQ(t.progress.finishes, 0u);
  // Rows hold red, green, blue: the file's order.
  EXPECT_EQ(t.image.pixels[3 * 2 + 0], Expected(2, 0, 0));
  EXPECT_EQ(t.image.pixels[3 * 2 + 2], Expected(2, 0, 2));
}

TEST(PageLoad, OrientationFollowUps) {
  const std::vector<std::vector<uint32_t>> expected = {{}, {}, {7}, {9}, {8}, {8, 10}, {10}, {8, 11}, {11}, {}};
  for (uint16_t o = 0; o <= 9; ++o) {
    TiffBuilder b;
    Loaded t(Page(3, 2, 2, 1, {b.Shorts(274, {o})}));
    ASSERT_EQ(t.result, 0u) << o;
    EXPECT_EQ(t.Codes(), expected[o]) << "orientation " << o;
  }
  TiffBuilder b;
  Loaded white(Page(3, 2, 2, 1, {b.Shorts(262, {0}), b.Shorts(274, {3})}));
  EXPECT_EQ(white.Codes(), (std::vector<uint32_t>{6, 9}));
}

TEST(PageLoad, PageRangeAndArguments) {
  Loaded t(Page(3, 2, 2, 1), 1);
  EXPECT_EQ(t.result, rc::kPageOutOfRange);
  EXPECT_EQ(t.progress.finishes, 0u);
  EXPECT_EQ(LoadPageOperation(t.doc, 0, nullptr, &t.ops), rc::kInvalidArgument);
  EXPECT_EQ(LoadPageOperation(t.doc, 0, &t.image.record, nullptr), rc::kInvalidArgument);
  EXPECT_EQ(LoadPageOperation(t.doc, -1, &t.image.record, &t.ops), rc::kPageOutOfRange);
}

// A grey page of two Deflate strips; the first strip's stream is cut or
// damaged as given. Rows decode straight into the host image.
std::vector<uint8_t> DeflatePage(uint32_t w, uint32_t h, uint32_t rps, int damage) {
  TiffBuilder b;
  std::vector<uint32_t> offsets, counts;
  for (uint32_t y0 = 0; y0 < h; y0 += rps) {
    std::vector<uint8_t> raw;
    for (uint32_t y = y0; y < std::min(h, y0 + rps); ++y)
      for (uint32_t x = 0; x < w; ++x) raw.push_back(Expected(x, y));
    uLongf n = compressBound(uLong(raw.size()));
    std::vector<uint8_t> z(n);
    compress2(z.data(), &n, raw.data(), uLong(raw.size()), 6);
    z.resize(n);
    if (y0 == 0 && damage == 1) z.resize(z.size() / 2);   // cut in the middle
    if (y0 == 0 && damage == 2) z[z.size() / 2] ^= 0x5A;  // one damaged byte
    offsets.push_back(uint32_t(b.bytes.size()));
    counts.push_back(uint32_t(z.size()));
    b.bytes.insert(b.bytes.end(), z.begin(), z.end());
  }
  std::vector<E> e = {b.Longs(256, {w}),  b.Longs(257, {h}),   b.Shorts(258, {8}),
                      b.Shorts(259, {8}), b.Shorts(262, {1}),  b.Longs(273, offsets),
                      b.Shorts(277, {1}), b.Longs(278, {rps}), b.Longs(279, counts)};
  b.SetFirst(b.AddIfd(e));
  return b.Bytes();
}

TEST(PageLoad, DeflateStripsWholeAndDamaged) {
  // Intact: every row; cut: the rows before the cut, then the next strip;
  // damaged: no crash, the second strip intact.
  for (int damage : {0, 1, 2}) {
    SCOPED_TRACE(damage);
    Loaded t(DeflatePage(40, 20, 10, damage));
    ASSERT_EQ(t.result, 0u);
    for (uint32_t y = 10; y < 20; ++y)
      for (uint32_t x = 0; x < 40; ++x) ASSERT_EQ(t.image.pixels[y * 40 + x], Expected(x, y));
    if (damage == 0) {
      for (uint32_t y = 0; y < 10; ++y)
        for (uint32_t x = 0; x < 40; ++x) ASSERT_EQ(t.image.pixels[y * 40 + x], Expected(x, y));
      EXPECT_EQ(t.progress.Done(), uint64_t(2 * 20 + 2 * 2));
    }
    if (damage == 1) {
      EXPECT_EQ(t.image.pixels[0], Expected(0, 0));
      EXPECT_EQ(t.image.pixels[9 * 40 + 39], 0xEE);  // past the cut: what the host held
    }
  }
}

TEST(PageLoad, CompressedPlaneMissingGivesZeroNotUninitialisedMemory) {
  // Deflate in three planes; green's strips lie past the end of the file (or
  // its second strip does). Its samples are converted with what its row
  // holds: zero where nothing arrived, never memory the loop did not write.
  for (bool firstToo : {true, false}) {
    SCOPED_TRACE(firstToo ? "both green strips missing" : "second green strip missing");
    const uint32_t w = 64, h = 8, rows = 4;
    TiffBuilder b;
    std::vector<uint32_t> offsets, counts;
    for (uint16_t s = 0; s < 3; ++s)
      for (uint32_t y0 = 0; y0 < h; y0 += rows) {
        std::vector<uint8_t> raw;
        for (uint32_t y = y0; y < y0 + rows; ++y)
          for (uint32_t x = 0; x < w; ++x) raw.push_back(Expected(x, y, s));
        uLongf size = compressBound(uLong(raw.size()));
        std::vector<uint8_t> packed(size);
        ASSERT_EQ(compress2(packed.data(), &size, raw.data(), uLong(raw.size()), 6), Z_OK);
        const bool missing = s == 1 && (firstToo || y0 > 0);
        offsets.push_back(missing ? 0x7FFFFF00u : uint32_t(b.bytes.size()));
        counts.push_back(uint32_t(size));
        if (!missing) b.bytes.insert(b.bytes.end(), packed.begin(), packed.begin() + size);
      }
    std::vector<E> e = {b.Longs(256, {w}),    b.Longs(257, {h}),     b.Shorts(258, {8, 8, 8}), b.Shorts(259, {8}),
                        b.Shorts(262, {2}),   b.Longs(273, offsets), b.Shorts(277, {3}),       b.Longs(278, {rows}),
                        b.Longs(279, counts), b.Shorts(284, {2})};
    b.SetFirst(b.AddIfd(e));
    // Memory the row buffer may be given again: freed blocks full of 0xA5.
    for (int i = 0; i < 16; ++i) {
      void* p = MKallocI(3 * w, 255);
      ASSERT_NE(p, nullptr);
      std::memset(p, 0xA5, 3 * w);
      MKfree(p);
    }
    Loaded t(b.Bytes());
    EXPECT_EQ(t.result, 0u);
    uint64_t wrong = 0;
    for (uint32_t y = 0; y < h; ++y)
      for (uint32_t x = 0; x < w; ++x) {
        const uint8_t* px = &t.image.pixels[(y * w + x) * 3];
        wrong += px[0] != Expected(x, y, 0);
        wrong += px[2] != Expected(x, y, 2);
        const bool arrived = !firstToo && y < rows;
        wrong += px[1] != (arrived ? Expected(x, y, 1) : 0);
      }
    EXPECT_EQ(wrong, 0u);
  }
}

TEST(PageLoad, CancelStopsTheLoad) {
  Loaded t(Page(4, 20, 5, 1), 0, 9);
  EXPECT_EQ(t.result, rc::kCancelled);
  EXPECT_EQ(t.progress.finishes, 1u);
  EXPECT_EQ(t.image.pixels.back(), 0xEE);  // the last rows were never written
}

TEST(PageLoad, StripPastTheEndOfTheStream) {
  // The first strip's byte count runs past the end of the file: its rows up
  // to the end arrive, the load goes on with the next strip.
  std::vector<uint8_t> bytes = Page(4, 6, 3, 1);
  VectorStream probe(bytes);
  TiffDocument* d = CreateDocument(0);
  d->stream = &probe;
  uint32_t n;
  d->LoadPageTree(&n);
  TiffEntry* counts = FindEntry(&d->root->entries, 279);
  TiffEntry* offs = FindEntry(&d->root->entries, 273);
  ASSERT_NE(counts, nullptr);
  uint32_t o[2];
  ReadU32s(offs, o, 2, d);
  DestroyDocument(d);
  // Move strip 0 to the end of the file, keeping only 6 of its 12 bytes.
  std::vector<uint8_t> strip0(bytes.begin() + o[0], bytes.begin() + o[0] + 6);
  uint32_t newOffset = uint32_t(bytes.size());
  bytes.insert(bytes.end(), strip0.begin(), strip0.end());
  // Point the first StripOffsets value (the array lies out of line) there.
  uint32_t ifd = bytes[4] | bytes[5] << 8 | bytes[6] << 16 | bytes[7] << 24;
  uint16_t entries = uint16_t(bytes[ifd] | bytes[ifd + 1] << 8);
  for (uint16_t i = 0; i < entries; ++i) {
    size_t at = ifd + 2 + 12 * i;
    if ((bytes[at] | bytes[at + 1] << 8) == 273) {
      uint32_t arrayAt = bytes[at + 8] | bytes[at + 9] << 8 | bytes[at + 10] << 16 | bytes[at + 11] << 24;
      std::memcpy(&bytes[arrayAt], &newOffset, 4);
    }
  }
  Loaded t(bytes);
  EXPECT_EQ(t.result, 0u);
  for (uint32_t x = 0; x < 4; ++x) EXPECT_EQ(t.image.pixels[x], Expected(x, 0));
  EXPECT_EQ(t.image.pixels[4 + 1], Expected(1, 1));
  EXPECT_EQ(t.image.pixels[2 * 4], 0xEE);  // the row past the data keeps what the host held
  for (uint32_t x = 0; x < 4; ++x) EXPECT_EQ(t.image.pixels[3 * 4 + x], Expected(x, 3));
}

TEST(PageLoad, UncompressedSeparatePlanes) {
  // RGB in three planes of one strip each. Green's byte count: whole (with
  // bytes to spare), ending after one row and two samples, or starting past
  // the end of the file. Whole planes come through exactly; a plane whose
  // data ends early is exact up to there; the load goes on and succeeds.
  enum Green { kWhole, kEndsEarly, kPastTheEnd };
  for (Green green : {kWhole, kEndsEarly, kPastTheEnd}) {
    SCOPED_TRACE(green == kWhole ? "whole" : green == kEndsEarly ? "ends early" : "past the end");
    const uint32_t w = 5, h = 4;
    TiffBuilder b;
    std::vector<uint32_t> offsets, counts;
    for (uint16_t s = 0; s < 3; ++s) {
      offsets.push_back(uint32_t(b.bytes.size()));
      for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) b.bytes.push_back(Expected(x, y, s));
      counts.push_back(s != 1 ? w * h : green == kEndsEarly ? w + 2 : w * h + 3);
    }
    if (green == kPastTheEnd) offsets[1] = 0x7FFFFFF0;
    std::vector<E> e = {b.Longs(256, {w}),    b.Longs(257, {h}),     b.Shorts(258, {8, 8, 8}), b.Shorts(259, {1}),
                        b.Shorts(262, {2}),   b.Longs(273, offsets), b.Shorts(277, {3}),       b.Longs(278, {h}),
                        b.Longs(279, counts), b.Shorts(284, {2})};
    b.SetFirst(b.AddIfd(e));
    Loaded t(b.Bytes());
    EXPECT_EQ(t.result, 0u);
    for (uint32_t y = 0; y < h; ++y) {
      for (uint32_t x = 0; x < w; ++x) {
        const uint8_t* px = &t.image.pixels[(y * w + x) * 3];
        EXPECT_EQ(px[0], Expected(x, y, 0)) << x << "," << y;
        EXPECT_EQ(px[2], Expected(x, y, 2)) << x << "," << y;
        if (green == kWhole || (green == kEndsEarly && (y == 0 || (y == 1 && x < 2)))) {
          EXPECT_EQ(px[1], Expected(x, y, 1)) << x << "," << y;
        }
      }
    }
  }
}

TEST(PageLoad, UncompressedSeparatePlanesReadInBlocks) {
  // Rows so wide that a strip's plane is read in several blocks (3 rows of
  // 20000 bytes each), two strips per plane. Green's first strip ends in its
  // second block, five samples into row 4: everything before is exact, red
  // and blue are exact everywhere, and the second strip is whole again.
  const uint32_t w = 20000, h = 11, rowsPerStrip = 8;
  auto value = [](uint32_t x, uint32_t y, uint16_t s) { return uint8_t(x * 7 + y * 13 + s * 101 + (x >> 8)); };
  TiffBuilder b;
  std::vector<uint32_t> offsets, counts;
  for (uint16_t s = 0; s < 3; ++s) {
    for (uint32_t y0 = 0; y0 < h; y0 += rowsPerStrip) {
      const uint32_t rows = std::min(rowsPerStrip, h - y0);
      offsets.push_back(uint32_t(b.bytes.size()));
      for (uint32_t y = y0; y < y0 + rows; ++y)
        for (uint32_t x = 0; x < w; ++x) b.bytes.push_back(value(x, y, s));
      counts.push_back(s == 1 && y0 == 0 ? 4 * w + 5 : rows * w);
    }
  }
  std::vector<E> e = {
      b.Longs(256, {w}),    b.Longs(257, {h}),     b.Shorts(258, {8, 8, 8}), b.Shorts(259, {1}),
      b.Shorts(262, {2}),   b.Longs(273, offsets), b.Shorts(277, {3}),       b.Longs(278, {rowsPerStrip}),
      b.Longs(279, counts), b.Shorts(284, {2})};
  b.SetFirst(b.AddIfd(e));
  Loaded t(b.Bytes());
  EXPECT_EQ(t.result, 0u);
  uint64_t wrong = 0;
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      const uint8_t* px = &t.image.pixels[(uint64_t(y) * w + x) * 3];
      wrong += px[0] != value(x, y, 0);
      wrong += px[2] != value(x, y, 2);
      if (y < 4 || (y == 4 && x < 5) || y >= rowsPerStrip) wrong += px[1] != value(x, y, 1);
    }
  }
  EXPECT_EQ(wrong, 0u);
}

TEST(PageLoad, UncompressedSeparatePlanesAgreeWithTheCodecPath) {
  // Uncompressed planes without a fill-order stage are read straight into a
  // staging buffer; with FillOrder 2 (and the bytes bit-reversed to match)
  // the same pixels come through the uncompressed codec row by row. Random
  // layouts, strips and tiles (also cut at the edges), 8- and 16-bit RGB,
  // RGBA and CMYK, some chunks cut short or placed past the end of the file:
  // both loads give the same result, and the same pixels wherever every
  // plane's chunk is whole.
  std::mt19937 rng(29);
  auto reversed = [](uint8_t v) {
    uint8_t r = 0;
    for (int i = 0; i < 8; ++i) r = uint8_t(r | ((v >> i) & 1) << (7 - i));
    return r;
  };
  for (int round = 0; round < 60; ++round) {
    const uint32_t kind = rng() % 3;  // RGB, RGBA, CMYK
    const uint16_t spp = kind == 0 ? 3 : 4, photometric = kind == 2 ? 5 : 2;
    const uint16_t bps = kind != 2 && rng() % 3 == 0 ? 16 : 8;
    const bool tiled = rng() % 3 == 0;
    const uint32_t w = 1 + rng() % 90, h = 1 + rng() % 40;
    const uint32_t cw = tiled ? 16 * (1 + rng() % 3) : w, ch = tiled ? 16 * (1 + rng() % 2) : 1 + rng() % h;
    const uint32_t across = (w + cw - 1) / cw, down = (h + ch - 1) / ch, bands = across * down;
    const uint32_t bytesPerSample = bps / 8;
    SCOPED_TRACE("round " + std::to_string(round) + ": " + std::to_string(w) + " x " + std::to_string(h) +
                 (tiled ? " tiles " : " strips ") + std::to_string(cw) + " x " + std::to_string(ch) + ", spp " +
                 std::to_string(spp) + ", bps " + std::to_string(bps));
    // Per chunk: its samples, and how many of its bytes the file holds.
    std::vector<std::vector<uint8_t>> data(bands * spp);
    std::vector<uint32_t> kept(bands * spp);
    std::vector<bool> pastTheEnd(bands * spp), whole(bands, true);
    for (uint32_t c = 0; c < bands * spp; ++c) {
      const uint32_t band = c % bands;
      const uint32_t rows = tiled ? ch : std::min(ch, h - band * ch);
      data[c].resize(size_t(rows) * (tiled ? cw : w) * bytesPerSample);
      for (auto& b : data[c]) b = uint8_t(rng());
      kept[c] = uint32_t(data[c].size());
      const uint32_t fate = rng() % 12;
      if (fate == 0) kept[c] = uint32_t(rng() % (data[c].size() + 1));
      if (fate == 1) pastTheEnd[c] = true;
      if (kept[c] < data[c].size() || pastTheEnd[c]) whole[band] = false;
    }
    auto build = [&](bool fillOrder2) {
      TiffBuilder b;
      std::vector<uint32_t> offsets, counts;
      for (uint32_t c = 0; c < bands * spp; ++c) {
        offsets.push_back(pastTheEnd[c] ? 0x7FFFFF00u : uint32_t(b.bytes.size()));
        counts.push_back(uint32_t(data[c].size()));
        if (pastTheEnd[c]) continue;
        for (uint32_t i = 0; i < kept[c]; ++i) b.bytes.push_back(fillOrder2 ? reversed(data[c][i]) : data[c][i]);
      }
      // Cut chunks end where the file ends: the last chunk in the file is
      // the only one whose count may run past it, so the others keep their
      // full count only when they are whole.
      for (uint32_t c = 0; c < bands * spp; ++c)
        if (!pastTheEnd[c] && kept[c] < data[c].size()) counts[c] = kept[c];
      std::vector<E> e = {b.Longs(256, {w}),
                          b.Longs(257, {h}),
                          b.Shorts(258, std::vector<uint16_t>(spp, bps)),
                          b.Shorts(259, {1}),
                          b.Shorts(262, {photometric}),
                          b.Shorts(277, {spp}),
                          b.Shorts(284, {2})};
      if (fillOrder2) e.push_back(b.Shorts(266, {2}));
      if (kind == 1) e.push_back(b.Shorts(338, {2}));
      if (tiled) {
        e.push_back(b.Longs(322, {cw}));
        e.push_back(b.Longs(323, {ch}));
        e.push_back(b.Longs(324, offsets));
        e.push_back(b.Longs(325, counts));
      } else {
        e.push_back(b.Longs(273, offsets));
        e.push_back(b.Longs(278, {ch}));
        e.push_back(b.Longs(279, counts));
      }
      std::sort(e.begin(), e.end(), [](const E& x, const E& y) { return x.tag < y.tag; });
      b.SetFirst(b.AddIfd(e));
      return b.Bytes();
    };
    Loaded direct(build(false)), viaCodec(build(true));
    ASSERT_EQ(direct.result, viaCodec.result);
    if (rc::IsFailure(direct.result)) continue;
    ASSERT_EQ(direct.image.pixels.size(), viaCodec.image.pixels.size());
    const uint32_t pixelBytes = direct.image.record.bitCount / 8;
    uint64_t compared = 0, differing = 0;
    for (uint32_t y = 0; y < h; ++y)
      for (uint32_t x = 0; x < w; ++x) {
        if (!whole[(y / ch) * across + x / cw]) continue;
        const size_t at = (size_t(y) * w + x) * pixelBytes;
        ++compared;
        differing += !std::equal(direct.image.pixels.begin() + at, direct.image.pixels.begin() + at + pixelBytes,
                                 viaCodec.image.pixels.begin() + at);
      }
    EXPECT_EQ(differing, 0u) << "of " << compared;
  }
}

struct ChunkCase {
  const char* name;
  uint32_t width, height, tileWidth, tileLength, planar, spp;
  bool tiled;
  std::vector<std::array<uint32_t, 4>> rects;  // x, y, width, height
};

TEST(ChunkList, PlacesStripsAndTiles) {
  const ChunkCase cases[] = {
      {"strips 30 of 100", 8, 100, 8, 30, 1, 1, false, {{0, 0, 8, 30}, {0, 30, 8, 30}, {0, 60, 8, 30}, {0, 90, 8, 10}}},
      {"tiles 256 on 300",
       300,
       300,
       256,
       256,
       1,
       1,
       true,
       {{0, 0, 256, 256}, {256, 0, 44, 256}, {0, 256, 256, 44}, {256, 256, 44, 44}}},
      {"planes of one strip", 4, 100, 4, 100, 2, 3, false, {{0, 0, 4, 100}, {0, 0, 4, 100}, {0, 0, 4, 100}}},
  };
  for (const ChunkCase& c : cases) {
    TiffBuilder b;
    uint32_t n = uint32_t(c.rects.size());
    std::vector<uint32_t> offs(n, 8), counts(n, 1);
    std::vector<E> e = {b.Longs(256, {c.width}), b.Longs(257, {c.height}), b.Shorts(277, {uint16_t(c.spp)}),
                        b.Shorts(284, {uint16_t(c.planar)})};
    if (c.tiled) {
      e.push_back(b.Longs(322, {c.tileWidth}));
      e.push_back(b.Longs(323, {c.tileLength}));
      e.push_back(b.Longs(324, offs));
      e.push_back(b.Longs(325, counts));
    } else {
      e.push_back(b.Longs(273, offs));
      e.push_back(b.Longs(278, {c.tileLength}));
      e.push_back(b.Longs(279, counts));
    }
    std::sort(e.begin(), e.end(), [](const E& x, const E& y) { return x.tag < y.tag; });
    b.SetFirst(b.AddIfd(e));
    VectorStream s(b.Bytes());
    TiffDocument* doc = CreateDocument(0);
    doc->stream = &s;
    uint32_t pages;
    doc->LoadPageTree(&pages);
    TiffDirectory* d = doc->root;
    LoadImageParameters(d);
    EXPECT_EQ(BuildChunkList(d), 0u) << c.name;
    ASSERT_EQ(d->chunks.count, n) << c.name;
    for (uint32_t i = 0; i < n; ++i) {
      const ChunkRecord& r = d->chunks[i];
      EXPECT_EQ((std::array<uint32_t, 4>{r.x, r.y, r.width, r.height}), c.rects[i]) << c.name << " chunk " << i;
    }
    DestroyDocument(doc);
  }
}

TEST(ChunkList, DamagedLocationTags) {
  struct Case {
    const char* name;
    std::vector<uint32_t> offsets;
    std::vector<uint32_t> counts;  // empty: no StripByteCounts
    bool countsAsRaw = false;      // counts entry with a huge count, values past the end
    ResultCode expected;
    uint64_t chunks;
  } cases[] = {
      {"ten offsets, nine counts",
       {8, 8, 8, 8, 8, 8, 8, 8, 8, 8},
       {1, 1, 1, 1, 1, 1, 1, 1, 1},
       false,
       rc::kWarnDirectoryCorrupted,
       9},
      {"one offset without counts", {8}, {}, false, 0, 1},
      {"two offsets without counts", {8, 9}, {}, false, rc::kWarnDirectoryCorrupted, 0},
      {"counts past the file", {8, 8}, {}, true, rc::kPositionOutOfFile, 0},
  };
  for (const Case& c : cases) {
    TiffBuilder b;
    std::vector<E> e = {b.Longs(256, {4}), b.Longs(257, {100}), b.Longs(273, c.offsets), b.Longs(278, {10})};
    if (!c.counts.empty()) e.push_back(b.Longs(279, c.counts));
    if (c.countsAsRaw) e.push_back(b.Raw(279, 4, 0x10000000, 0x7FFFFFF0));
    std::sort(e.begin(), e.end(), [](const E& x, const E& y) { return x.tag < y.tag; });
    b.SetFirst(b.AddIfd(e));
    VectorStream s(b.Bytes());
    TiffDocument* doc = CreateDocument(0);
    doc->stream = &s;
    uint32_t pages;
    doc->LoadPageTree(&pages);
    LoadImageParameters(doc->root);
    MKResetPeak();
    EXPECT_EQ(BuildChunkList(doc->root), c.expected) << c.name;
    MKStats st;
    MKGetStats(&st);
    EXPECT_LT(st.largestRequest, 4096u) << c.name;
    EXPECT_EQ(doc->root->chunks.count, c.chunks) << c.name;
    if (c.offsets.size() == 1 && c.counts.empty() && !c.countsAsRaw) {
      EXPECT_EQ(doc->root->chunks[0].byteCount, s.data.size() - 8) << c.name;
    }
    DestroyDocument(doc);
  }
}

TEST(ChunkList, ProgressSteps) {
  EXPECT_EQ(ContiguousProgressStep(1024), 1u);
  EXPECT_EQ(ContiguousProgressStep(1025), 2u);
  EXPECT_EQ(ContiguousProgressStep(2050), 3u);
  for (uint32_t total : {1025u, 5000u, 100000u, 0xFFFFFFFFu}) {
    uint32_t d = ContiguousProgressStep(total);
    EXPECT_LE(total / d, 1024u);
    EXPECT_GT(total / (d - 1), 1024u) << total;
  }
  EXPECT_EQ(PlanarProgressStep(1025), 2u);
  for (uint32_t total : {1026u, 9000u, 0xFFFFFFFFu}) {
    uint32_t d = PlanarProgressStep(total);
    EXPECT_GE(d, 3u);
    EXPECT_LE(total / d, 512u);
    if (d > 3) {
      EXPECT_GT(total / (d - 1), 512u) << total;
    }
  }
}

}  // namespace
