// The JPEG page codec behind the decoding loop: which pieces of the file the
// engine reads for each kind of new-style page, and how failures of the
// services and ends of input become the page's result.
#include "codecs/jpeg_codec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "container/tiff_directory.h"
#include "container/tiff_document.h"
#include "jpeg_stream.h"
#include "platform/runtime.h"
#include "reading/codec.h"
#include "reading/page_information.h"
#include "reading/page_load.h"
#include "test_image.h"
#include "test_support.h"

namespace {

using E = TiffBuilder::Entry;
using Bytes = std::vector<uint8_t>;

// A grey baseline stream of w x h.
Bytes GreyStream(uint32_t w, uint32_t h) {
  testjpeg::StreamOptions options;
  options.width = w;
  options.height = h;
  options.components = 1;
  options.quality = 75;
  return testjpeg::Encode(options, [w](uint32_t y, uint8_t* row) {
    for (uint32_t x = 0; x < w; ++x) row[x] = uint8_t(x * 4 + y * 2);
  });
}

// A grey JPEG page of one strip holding `strip` (padded in front by `lead`
// bytes), optionally with a JPEGTables entry of `tablesCount` bytes.
Bytes Page(const Bytes& strip, uint32_t w, uint32_t h, Bytes lead = {}, uint32_t tablesCount = 0,
           std::vector<E> extra = {}) {
  TiffBuilder b;
  const uint32_t tables = uint32_t(b.bytes.size());
  if (tablesCount) b.bytes.insert(b.bytes.end(), tablesCount, 0);
  const uint32_t offset = uint32_t(b.bytes.size());
  b.bytes.insert(b.bytes.end(), lead.begin(), lead.end());
  b.bytes.insert(b.bytes.end(), strip.begin(), strip.end());
  std::vector<E> e = {b.Longs(256, {w}),  b.Longs(257, {h}),  b.Shorts(258, {8}),
                      b.Shorts(259, {7}), b.Shorts(262, {1}), b.Longs(273, {offset}),
                      b.Shorts(277, {1}), b.Longs(278, {h}),  b.Longs(279, {uint32_t(lead.size() + strip.size())})};
  if (tablesCount) {
    E t{347, 7, tablesCount, {}};
    t.raw = true;
    t.rawValue = tables;
    e.push_back(t);
  }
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
  b.SetFirst(b.AddIfd(e));
  return b.Bytes();
}

// The codec, noting each piece as the engine begins to read it.
class NotingCodec : public JpegCodec {
 public:
  using JpegCodec::JpegCodec;
  std::vector<InputPiece> seen;
  uint64_t lastIndex = ~uint64_t(0);
  uint32_t ReadInput(uint8_t* destination, uint32_t capacity) override {
    if (pieceIndex < pieces.count && pieceIndex != lastIndex) {
      seen.push_back(pieces[pieceIndex]);
      lastIndex = pieceIndex;
    }
    return JpegCodec::ReadInput(destination, capacity);
  }
};

// A document over the bytes with page 0 described and its chunks listed, and
// a JPEG codec for it, the way the decoding loop sets them up.
struct Fixture {
  VectorStream stream;
  TiffDocument* doc = CreateDocument(0);
  TestImage image;
  NotingCodec* codec = nullptr;
  explicit Fixture(Bytes bytes) : stream(std::move(bytes)) {
    doc->stream = &stream;
    uint32_t n = 0;
    doc->LoadPageTree(&n);
    DescribePage(doc, 0, &image.record);
    image.Allocate();
    BuildChunkList(Dir());
    codec = NewCodecObject<NotingCodec>(Dir());
    codec->stream = &stream;
    codec->hostImage = &image;
  }
  ~Fixture() {
    if (codec) codec->Destroy();
    DestroyDocument(doc);
  }
  TiffDirectory* Dir() { return doc->PageAt(0); }
  // The pieces as the engine found them: {position, length}, memory pieces
  // as {0, length}.
  std::vector<std::pair<uint32_t, uint32_t>> Seen() const {
    std::vector<std::pair<uint32_t, uint32_t>> v;
    for (const InputPiece& p : codec->seen) v.push_back({p.memory ? 0 : p.position, p.remaining});
    return v;
  }
};

TEST(JpegCodec, PiecesOfNewStylePages) {
  using Pieces = std::vector<std::pair<uint32_t, uint32_t>>;
  const Bytes s = GreyStream(16, 8);
  const uint32_t n = uint32_t(s.size()), at = 8;  // the strip follows the header
  const Bytes noSoi(s.begin() + 2, s.end());
  struct Case {
    const char* name;
    Bytes strip, lead;
    uint32_t tables;
    Pieces expected;
  } cases[] = {
      {"strip starts with SOI: read whole", s, {}, 0, {{at, n}}},
      {"two other bytes, then SOI: read from offset + 2", s, {0x00, 0x00}, 0, {{at + 2, n}}},
      {"no SOI at 0 or 2: an SOI piece, then from offset + 2", noSoi, {0x12, 0x34}, 0, {{0, 2}, {at + 2, n - 2}}},
      // The table piece has count - 2 bytes (no EOI); the strip loses its SOI.
      {"JPEGTables of 100 bytes", s, {}, 100, {{at, 98}, {at + 100 + 2, n - 2}}},
      // A count of 1 would wrap to about 4 GB: no table piece at all.
      {"JPEGTables of 1 byte", s, {}, 1, {{at + 1 + 2, n - 2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(Page(c.strip, 16, 8, c.lead, c.tables));
    ASSERT_EQ(f.codec->InitDecode(), rc::kOk);
    EXPECT_EQ(f.codec->DecodeImage(), rc::kOk);
    EXPECT_EQ(f.Seen(), c.expected);
  }
}

TEST(JpegCodec, PiecesAreClampedToTheStream) {
  const Bytes s = GreyStream(16, 8);
  TiffBuilder b;
  struct Case {
    const char* name;
    std::vector<E> extra;
  } cases[] = {
      {"byte count past the end", {b.Longs(279, {0xFFFFFFF0u})}},
      {"JPEGTables past the end", {E{347, 7, 5000, {}, 0x7FFFFFF0u, true}}},
      {"JPEGTables running past the end", {E{347, 7, 0xFFFFFF00u, {}, 8, true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(Page(s, 16, 8, {}, 0, c.extra));
    ASSERT_EQ(f.codec->InitDecode(), rc::kOk);
    f.codec->DecodeImage();
    for (const InputPiece& p : f.codec->seen)
      if (!p.memory) {
        EXPECT_LE(uint64_t(p.position) + p.remaining, f.stream.data.size());
      }
  }
}

TEST(JpegCodec, DecodesAndReportsEndsOfInput) {
  const Bytes s = GreyStream(16, 8);
  {
    Fixture f(Page(s, 16, 8));
    ASSERT_EQ(f.codec->InitDecode(), rc::kOk);
    EXPECT_EQ(f.codec->DecodeImage(), rc::kOk);
    EXPECT_EQ(f.codec->status, rc::kOk);
    EXPECT_NE(f.image.pixels[0], 0xEE);
    EXPECT_NE(f.image.pixels.back(), 0xEE);
  }
  {
    // Half the strip: what was decoded stays, and the chunk reports that its
    // data ended early; no failure.
    const Bytes big = GreyStream(64, 64);
    size_t sos = 0;
    while (sos + 1 < big.size() && !(big[sos] == 0xFF && big[sos + 1] == 0xDA)) ++sos;
    Fixture f(Page(Bytes(big.begin(), big.begin() + long(sos + (big.size() - sos) / 2)), 64, 64));
    ASSERT_EQ(f.codec->InitDecode(), rc::kOk);
    EXPECT_EQ(f.codec->DecodeImage(), rc::kWarnDataEndedEarly);
    EXPECT_EQ(f.codec->status, rc::kOk);
  }
}

TEST(JpegCodec, AFirstStripOutsideTheFileLeavesNothingForTheNext) {
  // The first strip lies past the end (its SOI check fails): its rows keep
  // what the host held, the second strip decodes as it is.
  const Bytes s = GreyStream(16, 8);
  TiffBuilder b;
  const uint32_t second = uint32_t(b.bytes.size());
  b.bytes.insert(b.bytes.end(), s.begin(), s.end());
  std::vector<E> e = {b.Longs(256, {16}), b.Longs(257, {16}), b.Shorts(258, {8}),
                      b.Shorts(259, {7}), b.Shorts(262, {1}), b.Longs(273, {0x7FFFFFF0u, second}),
                      b.Shorts(277, {1}), b.Longs(278, {8}),  b.Longs(279, {uint32_t(s.size()), uint32_t(s.size())})};
  b.SetFirst(b.AddIfd(e));
  Fixture f(b.Bytes());
  ASSERT_EQ(f.codec->InitDecode(), rc::kOk);
  EXPECT_EQ(f.codec->DecodeImage(), rc::kWarnDataEndedEarly);
  EXPECT_EQ(f.codec->status, rc::kOk);
  EXPECT_EQ(f.image.pixels[0], 0xEE);
  EXPECT_EQ(f.image.pixels[7 * 16 + 15], 0xEE);
  EXPECT_NE(f.image.pixels[8 * 16], 0xEE);
  EXPECT_NE(f.image.pixels.back(), 0xEE);
}

TEST(JpegCodec, PiecesOfOldStylePagesWithAnInterchangeFormat) {
  // JPEGInterchangeFormat without its length: one piece from there to the
  // end of the stream (the SOI is there); with a length of 0 the same; with
  // a length, that many bytes.
  using Pieces = std::vector<std::pair<uint32_t, uint32_t>>;
  const Bytes s = GreyStream(16, 8);
  for (int variant = 0; variant < 3; ++variant) {
    SCOPED_TRACE(variant);
    TiffBuilder b;
    const uint32_t at = uint32_t(b.bytes.size());
    b.bytes.insert(b.bytes.end(), s.begin(), s.end());
    std::vector<E> e = {b.Longs(256, {16}), b.Longs(257, {8}),  b.Shorts(258, {8}),
                        b.Shorts(259, {6}), b.Shorts(262, {1}), b.Longs(273, {at}),
                        b.Shorts(277, {1}), b.Longs(278, {8}),  b.Longs(279, {uint32_t(s.size())}),
                        b.Longs(513, {at})};
    if (variant == 1) e.push_back(b.Longs(514, {0}));
    if (variant == 2) e.push_back(b.Longs(514, {uint32_t(s.size())}));
    b.SetFirst(b.AddIfd(e));
    const Bytes file = b.Bytes();
    Fixture f(file);
    ASSERT_EQ(f.codec->InitDecode(), rc::kOk);
    EXPECT_EQ(f.codec->DecodeImage(), rc::kOk);
    const uint32_t expected = variant == 2 ? uint32_t(s.size()) : uint32_t(file.size()) - at;
    EXPECT_EQ(f.Seen(), (Pieces{{at, expected}}));
    EXPECT_NE(f.image.pixels.back(), 0xEE);
  }
}

// A host image whose Lock fails from a given row on.
class FailingImage : public TestImage {
 public:
  uint32_t failFrom = 0;
  ResultCode Lock(const PixelRect* r, uint32_t mode, PixelLock* lock) override {
    if (r->y1 > failFrom) return 0x82020099;
    return TestImage::Lock(r, mode, lock);
  }
};

TEST(JpegCodec, AFailedLockFailsThePage) {
  // The engine would go on; the page must not be reported as loaded.
  const Bytes s = GreyStream(16, 8);
  VectorStream stream(Page(s, 16, 8));
  TiffDocument* doc = CreateDocument(0);
  doc->stream = &stream;
  uint32_t n = 0;
  doc->LoadPageTree(&n);
  FailingImage image;
  DescribePage(doc, 0, &image.record);
  image.Allocate();
  image.failFrom = 3;
  OperationList ops{};
  EXPECT_EQ(LoadPageOperation(doc, 0, &image.record, &ops), 0x82020099u);
  MKfree(ops.elements);
  DestroyDocument(doc);
}

TEST(JpegCodec, PagesWhoseSamplesAreNotEightBitsAreRefused) {
  const Bytes s = GreyStream(16, 8);
  for (uint16_t bits : {uint16_t(16), uint16_t(12), uint16_t(0)}) {
    SCOPED_TRACE(bits);
    TiffBuilder b;
    Fixture f(Page(s, 16, 8, {}, 0, {b.Shorts(258, {bits})}));
    EXPECT_EQ(f.codec->InitDecode(), rc::kUnsupportedCompression);
  }
  // Samples of different sizes: the first is 8 bits, the pixel is not 16.
  for (uint16_t second : {uint16_t(16), uint16_t(16392)}) {
    SCOPED_TRACE(second);
    TiffBuilder b;
    Fixture f(Page(s, 16, 8, {}, 0, {b.Shorts(258, {8, second}), b.Shorts(277, {2}), b.Shorts(338, {1})}));
    EXPECT_EQ(f.codec->InitDecode(), rc::kUnsupportedCompression);
  }
  {
    TiffBuilder b;
    Fixture f(Page(s, 16, 8, {}, 0, {b.Shorts(258, {8, 8}), b.Shorts(277, {2}), b.Shorts(338, {1})}));
    EXPECT_EQ(f.codec->InitDecode(), rc::kOk);
  }
  // A page of width 0 loads nothing and divides by nothing.
  Fixture f(Page(s, 0, 8));
  ASSERT_EQ(f.codec->InitDecode(), rc::kOk);
  const ResultCode r = f.codec->DecodeImage();
  EXPECT_TRUE(rc::IsFailure(r) || r == rc::kWarnDataEndedEarly) << std::hex << r;
}

}  // namespace
