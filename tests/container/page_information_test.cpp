/*
 * Builds one-page TIFF files, runs DescribePage on them and checks the three places where its
 * results arrive: the HostImage, the property list and the layout fields of the page's directory.
 * Described runs the whole sequence in its constructor, from building through LoadPageTree to
 * DescribePage, and the tests then inspect its members. Grey supplies a minimal page whose entries
 * the tests replace by index or extend, so its order matters to them. One text test does these
 * steps by hand because it must change the file's bytes before loading.
 */
#include <gtest/gtest.h>

#include <string>

#include "container/property_list.h"
#include "container/tiff_directory.h"
#include "container/tiff_document.h"
#include "platform/runtime.h"
#include "reading/page_information.h"
#include "test_support.h"

namespace {

using E = TiffBuilder::Entry;

// image.properties points at the props member of the same object, so a Described has to stay where
// it was constructed.
struct Described {
  VectorStream stream;
  TiffDocument* doc = CreateDocument(0);
  PropertyList props{};
  HostImage image{};
  ResultCode result = 0;
  TiffDirectory* dir = nullptr;

  // TIFF expects the entries of an IFD in ascending tag order, so tests may append in any order
  // and leave the sorting to this. Passing false keeps the given order.
  Described(TiffBuilder& b, std::vector<E> entries, bool sortEntries = true) {
    if (sortEntries)
      std::sort(entries.begin(), entries.end(), [](const E& x, const E& y) { return x.tag < y.tag; });
    uint32_t ifd = b.AddIfd(entries);
    b.SetFirst(ifd);
    stream.data = b.Bytes();
    doc->stream = &stream;
    uint32_t n = 0;
    EXPECT_EQ(doc->LoadPageTree(&n), 0u);
    image.properties = &props;
    // A page index DescribePage must overwrite; with 0 here, a forgotten assignment would go
    // unnoticed.
    image.pageIndex = -5;
    // The result is stored, not checked, because some tests expect a warning instead of 0.
    result = DescribePage(doc, 0, &image);
    dir = doc->root;
  }
  ~Described() {
    while (props.count) RemoveProperty(&props, props.elements[0].key);
    // The loop above removes the first property until none is left; only then can the array that
    // held them be freed.
    MKfree(props.elements);
    DestroyDocument(doc);
  }
  // The array reference of size 5 accepts only literals of four characters plus the terminating
  // zero, so a key of the wrong length does not compile.
  bool Has(const char (&k)[5]) { return FindProperty(&props, FourCC(k)) != nullptr; }
  int32_t Int(const char (&k)[5]) {
    int32_t v = -1;
    EXPECT_TRUE(GetIntProperty(&props, FourCC(k), &v)) << k;
    return v;
  }
  std::u16string Text(const char (&k)[5]) {
    Property* p = FindProperty(&props, FourCC(k));
    if (!p || p->type != proptype::kText) return u"<none>";
    // A text property stores the address of its DStringW as an integer; going through uintptr_t
    // fits it to the pointer size.
    auto* s = reinterpret_cast<DStringW*>(static_cast<uintptr_t>(p->value));
    return std::u16string(s->GetBuffer(), s->GetLength());
  }
};

// Tests rely on these positions: index 2 is BitsPerSample and index 3 PhotometricInterpretation.
// SamplesPerPixel is left out, so the page has one sample unless a test adds it. The strip is only
// declared, at offset 8 with w * h bytes; no pixels are added for it.
std::vector<E> Grey(TiffBuilder& b, uint32_t w = 10, uint32_t h = 7) {
  return {b.Longs(256, {w}), b.Longs(257, {h}), b.Shorts(258, {8}), b.Shorts(262, {1}), b.Longs(273, {8}),
          b.Longs(279, {w * h})};
}

TEST(PageInformation, GreyPageDefaults) {
  TiffBuilder b;
  Described d(b, Grey(b));
  EXPECT_EQ(d.result, 0u);
  EXPECT_EQ(d.image.pageIndex, 0);
  EXPECT_EQ(d.image.pixelKind, pixelkind::kGray8);
  EXPECT_EQ(d.image.width, 10u);
  EXPECT_EQ(d.image.height, 7u);
  EXPECT_EQ(d.image.planes, 1);
  EXPECT_EQ(d.image.bitCount, 8);
  EXPECT_EQ(d.image.coloursUsed, 256u);
  // The table of an 8-bit grey page is a ramp in which entry i has the level i.
  EXPECT_EQ(d.image.colourTable[200].red, 200);
  EXPECT_EQ(uint32_t(d.Int("FMT ")), kFormatIdTiff);
  EXPECT_EQ(d.Int("ITYP"), 10);
  EXPECT_EQ(d.Int("COMP"), 1);
  EXPECT_EQ(d.Int("PHOT"), 1);
  EXPECT_EQ(d.Int("BPP "), 8);
  EXPECT_EQ(d.Int("BPS "), 8);
  EXPECT_EQ(d.Int("THUM"), 0);
  // Without resolution entries no DPI property is set, yet the directory still holds the default
  // of 96.
  EXPECT_FALSE(d.Has("DPIX"));
  EXPECT_EQ(d.dir->xDpi, 96u);
  // Strips without TileWidth or RowsPerStrip span the page.
  EXPECT_EQ(d.dir->tileWidth, 10u);
  EXPECT_EQ(d.dir->tileLength, 7u);
  EXPECT_EQ(d.dir->isTiled, 0u);
}

TEST(PageInformation, SampleLayouts) {
  {
    // SamplesPerPixel stored after BitsPerSample still counts.
    TiffBuilder b;
    auto e = Grey(b);
    e[2] = b.Shorts(258, {8, 8, 8});
    e[3] = b.Shorts(262, {2});
    e.push_back(b.Shorts(277, {3}));
    // The exchange puts SamplesPerPixel third and BitsPerSample last, out of tag order, and the
    // false below keeps them so. The depth must still come out as 3 x 8 = 24 bits.
    std::swap(e[2], e.back());
    Described d(b, e, false);
    EXPECT_EQ(d.dir->bitsPerSample, 8);
    EXPECT_EQ(d.dir->bitsPerPixel, 24);
    EXPECT_EQ(d.image.pixelKind, pixelkind::kBgr);
    EXPECT_EQ(d.Int("ITYP"), 16);
    EXPECT_EQ(d.image.bitCount, 24);
    EXPECT_EQ(d.image.coloursUsed, 0u);
  }
  {
    // SamplesPerPixel 0 takes the BitsPerSample count; ExtraSamples {0, 2}.
    TiffBuilder b;
    auto e = Grey(b);
    e[2] = b.Shorts(258, {8, 8, 8, 8});
    e[3] = b.Shorts(262, {2});
    e.push_back(b.Shorts(277, {0}));
    e.push_back(b.Shorts(338, {0, 2}));
    e.push_back(b.Shorts(284, {2}));
    Described d(b, e);
    EXPECT_EQ(d.dir->samplesPerPixel, 4);
    EXPECT_EQ(d.dir->extraSampleCount, 2);
    // The value 2 marks unassociated alpha. It belongs to the second extra sample, which is the
    // last of the four samples and so has index 3.
    EXPECT_EQ(d.dir->alphaIndex, 3);
    EXPECT_EQ(d.dir->planarConfig, 2);
    EXPECT_EQ(d.image.pixelKind, pixelkind::kBgra);
    EXPECT_EQ(d.Int("ITYP"), 21);
    EXPECT_EQ(d.Int("BPP "), 32);
  }
  {
    // Separate planes with one sample are contiguous; tiles set the tile size.
    TiffBuilder b;
    auto e = Grey(b, 300, 300);
    e.push_back(b.Shorts(284, {2}));
    e.push_back(b.Shorts(322, {256}));
    e.push_back(b.Shorts(323, {128}));
    e.push_back(b.Shorts(338, {2}));
    e.push_back(b.Shorts(277, {2}));
    e[2] = b.Shorts(258, {16, 16});
    Described d(b, e);
    // With two samples per pixel, separate planes are a real difference, so the 2 is kept.
    EXPECT_EQ(d.dir->planarConfig, 2);
    EXPECT_EQ(d.dir->isTiled, 1u);
    EXPECT_EQ(d.dir->tileWidth, 256u);
    EXPECT_EQ(d.dir->tileLength, 128u);
    EXPECT_EQ(d.image.pixelKind, pixelkind::kGrayAlpha);
    EXPECT_EQ(d.Int("BPS "), 16);
    EXPECT_EQ(d.Int("BPP "), 32);
    EXPECT_EQ(d.Int("ITYP"), 13);
  }
  {
    TiffBuilder b;
    auto e = Grey(b);
    // The same PlanarConfiguration 2, but this page has a single sample, so the directory reports
    // 1, contiguous.
    e.push_back(b.Shorts(284, {2}));
    Described d(b, e);
    EXPECT_EQ(d.dir->planarConfig, 1);
  }
  {
    // One BitsPerSample value for an RGBA page counts for every sample.
    TiffBuilder b;
    auto e = Grey(b);
    e[3] = b.Shorts(262, {2});
    e.push_back(b.Shorts(277, {4}));
    Described d(b, e);
    EXPECT_EQ(d.dir->bitsPerSample, 8);
    EXPECT_EQ(d.dir->bitsPerPixel, 32);
    EXPECT_EQ(d.Int("BPP "), 32);
  }
}

TEST(PageInformation, Resolution) {
  struct Case {
    uint32_t xNum, xDen, yNum, yDen;
    int unit;  // -1: no ResolutionUnit entry
    int32_t dpix, dpiy;
  } cases[] = {
      {300, 1, 300, 1, 2, 300, 300},
      {127, 1, 127, 1, 3, 323, 323},  // 127 x 2.54 = 322.58
      {72, 1, 144, 1, -1, 72, 144},
      {1, 3, 2, 3, 1, 0, 1},          // 0.33 and 0.67 round to 0 and 1
  };
  for (const Case& c : cases) {
    TiffBuilder b;
    auto e = Grey(b);
    e.push_back(b.Rational(282, c.xNum, c.xDen));
    e.push_back(b.Rational(283, c.yNum, c.yDen));
    // Unit 2 is the inch and 3 the centimetre, which multiplies by 2.54. With unit 1 or no entry,
    // the number is used unscaled.
    if (c.unit >= 0) e.push_back(b.Shorts(296, {uint16_t(c.unit)}));
    Described d(b, e);
    EXPECT_EQ(d.Int("DPIX"), c.dpix) << c.xNum;
    EXPECT_EQ(d.Int("DPIY"), c.dpiy) << c.yNum;
  }
  {
    // A resolution of the wrong type counts as 96; a zero one sets nothing.
    TiffBuilder b;
    auto e = Grey(b);
    // XResolution is stored as a SHORT instead of a RATIONAL, so its 300 is not used. YResolution
    // is 0/1: its property is left out and yDpi stays at 96.
    e.push_back(b.Shorts(282, {300}));
    e.push_back(b.Rational(283, 0, 1));
    Described d(b, e);
    EXPECT_EQ(d.Int("DPIX"), 96);
    EXPECT_FALSE(d.Has("DPIY"));
    EXPECT_EQ(d.dir->yDpi, 96u);
  }
  {
    // Huge and infinite resolutions saturate instead of overflowing.
    TiffBuilder b;
    auto e = Grey(b);
    // 0xFFFFFFFF x 2.54 exceeds 32 bits and 5/0 is infinite. Converting such a floating-point
    // value to an integer is undefined in C++, so the limit has to be applied before the
    // conversion.
    e.push_back(b.Rational(282, 0xFFFFFFFF, 1));
    e.push_back(b.Rational(283, 5, 0));
    e.push_back(b.Shorts(296, {3}));
    Described d(b, e);
    EXPECT_EQ(uint32_t(d.Int("DPIX")), 0xFFFFFFFFu);
    EXPECT_EQ(uint32_t(d.Int("DPIY")), 0xFFFFFFFFu);
  }
}

TEST(PageInformation, ColourMaps) {
  {
    // A bilevel page with a colour map: image type 2, the map's colours.
    TiffBuilder b;
    auto e = Grey(b);
    e[2] = b.Shorts(258, {1});
    // A TIFF colour map holds all reds, then all greens, then all blues. Here red is {0, 65535},
    // green {0, 0} and blue {65535, 0}, so entry 0 is blue and entry 1 red.
    e.push_back(b.Shorts(320, {0, 65535, 0, 0, 65535, 0}));
    Described d(b, e);
    EXPECT_EQ(d.image.pixelKind, pixelkind::kBilevel);
    EXPECT_EQ(d.Int("ITYP"), 2);
    EXPECT_EQ(d.image.bitCount, 1);
    EXPECT_EQ(d.image.coloursUsed, 2u);
    EXPECT_EQ(d.image.colourTable[0].blue, 255);
    EXPECT_EQ(d.image.colourTable[0].red, 0);
    EXPECT_EQ(d.image.colourTable[1].red, 255);
    EXPECT_EQ(d.image.colourTable[1].blue, 0);
  }
  {
    TiffBuilder b;
    auto e = Grey(b);
    e[2] = b.Shorts(258, {1});
    // Photometric 0 means that zero is white, but the table still runs from black to white, so it
    // does not express the inversion.
    e[3] = b.Shorts(262, {0});
    Described d(b, e);
    EXPECT_EQ(d.Int("ITYP"), 1);
    EXPECT_EQ(d.image.colourTable[0].red, 0);
    EXPECT_EQ(d.image.colourTable[1].green, 255);
  }
  {
    // A 4-bit palette: 16 entries from 48 values.
    TiffBuilder b;
    auto e = Grey(b);
    e[2] = b.Shorts(258, {4});
    e[3] = b.Shorts(262, {3});
    // 3 x 2^4 = 48 values. Each 16-bit value is reduced to its upper byte: for entry 15, red
    // 0xF000 gives 0xF0, green 0x0F00 gives 0x0F and blue 0xFFFF gives 0xFF.
    std::vector<uint16_t> map(48);
    for (int i = 0; i < 16; ++i) {
      map[i] = uint16_t(i * 0x1000);
      map[16 + i] = uint16_t(0x0100 * i);
      map[32 + i] = 0xFFFF;
    }
    e.push_back(b.Shorts(320, map));
    Described d(b, e);
    EXPECT_EQ(d.result, 0u);
    // Four-bit indices are also reported as the 8-bit palette kind.
    EXPECT_EQ(d.image.pixelKind, pixelkind::kPalette8);
    EXPECT_EQ(d.Int("ITYP"), 9);
    EXPECT_EQ(d.image.colourTable[15].red, 0xF0);
    EXPECT_EQ(d.image.colourTable[15].green, 0x0F);
    EXPECT_EQ(d.image.colourTable[15].blue, 0xFF);
  }
  for (bool withBrokenMap : {false, true}) {
    // A palette page without a usable colour map: warning, type 9, nothing more.
    TiffBuilder b;
    auto e = Grey(b);
    e[3] = b.Shorts(262, {3});
    e.push_back(b.Ascii(305, "Software that comes too late"));
    // The count is right for 8 bits, 3 x 256 = 768, but the offset lies past the end of the file.
    // An unreadable map must end the same way as a missing one.
    if (withBrokenMap) e.push_back(b.Raw(320, 3, 768, 0x7FFFFFF0));
    Described d(b, e);
    EXPECT_EQ(d.result, rc::kWarnPaletteCorrupted);
    EXPECT_EQ(d.Int("ITYP"), 9);
    EXPECT_EQ(d.image.bitCount, 8);
    // The image type and bit count are set before the colour map is needed, while compression and
    // texts come later, so their absence shows where the description stopped.
    EXPECT_FALSE(d.Has("COMP"));
    EXPECT_FALSE(d.Has("TX05"));
  }
}

TEST(PageInformation, TextTags) {
  TiffBuilder b;
  auto e = Grey(b);
  const std::pair<uint16_t, const char*> texts[] = {
      {269, "Title text"}, {270, "A description"}, {271, "Maker"},     {272, "Model X"},  {305, "Writer 1.0"},
      {306, "2026:12:22 10:00:00"}, {315, "Someone"}, {316, "box"}, {33432, "(c) nobody"}};
  for (auto& t : texts) e.push_back(b.Ascii(t.first, t.second));
  Described d(b, e);
  // Each tag has a different text, so two exchanged keys would be caught. The bytes of the file
  // arrive as UTF-16.
  EXPECT_EQ(d.Text("TX00"), u"Title text");
  EXPECT_EQ(d.Text("TX02"), u"A description");
  EXPECT_EQ(d.Text("TT02"), u"Maker");
  EXPECT_EQ(d.Text("TT03"), u"Model X");
  EXPECT_EQ(d.Text("TX05"), u"Writer 1.0");
  EXPECT_EQ(d.Text("TX04"), u"2026:12:22 10:00:00");
  EXPECT_EQ(d.Text("TX01"), u"Someone");
  EXPECT_EQ(d.Text("TT01"), u"box");
  EXPECT_EQ(d.Text("TX03"), u"(c) nobody");
}

TEST(PageInformation, TextLengthIsTheRealText) {
  // Counts larger than the text: an early zero byte, a count beyond the file
  // and a short text kept inside the entry. The property holds the text
  // itself, never bytes beyond it.
  std::string early("abc\0\xFF\xFF\xFF\xFF\xFFxyz", 12);
  // The 0xFF bytes and "xyz" after the zero are there to show up in the property if the count of
  // 12 were trusted as the text length.
  E withZero{270, 2, 12, std::vector<uint8_t>(early.begin(), early.end())};
  // Four bytes fill the value field, so this text lies in the entry itself, with a stray Z after
  // its zero.
  E inEntry{305, 2, 4, {'o', 'k', 0, 'Z'}};
  TiffBuilder c;
  auto f = Grey(c);
  f.push_back(withZero);
  f.push_back(inEntry);
  f.push_back(c.Ascii(269, "Title"));
  f.push_back(c.Raw(315, 2, 50000, 0));
  std::sort(f.begin(), f.end(), [](const E& x, const E& y) { return x.tag < y.tag; });
  uint32_t ifd = c.AddIfd(f);
  c.SetFirst(ifd);
  // Artist's text: the last 5 bytes of the file, "tail" and no zero.
  std::vector<uint8_t> bytes = c.Bytes();
  // The old size of the file is the offset at which the appended text starts.
  uint32_t artistAt = uint32_t(bytes.size());
  for (char ch : std::string("tail!")) bytes.push_back(uint8_t(ch));
  for (uint16_t i = 0; i < c.Get16At(ifd); ++i) {
    // An IFD starts with a 2-byte entry count, followed by entries of 12 bytes each; the value
    // field is at byte 8 of an entry.
    size_t at = ifd + 2 + 12 * i;
    // The offset is copied in host byte order, so the builder's order has to match the host's.
    if (c.Get16At(at) == 315) std::memcpy(&bytes[at + 8], &artistAt, 4);
  }
  VectorStream s(bytes);
  TiffDocument* doc = CreateDocument(0);
  doc->stream = &s;
  uint32_t n;
  ASSERT_EQ(doc->LoadPageTree(&n), 0u);
  PropertyList props{};
  HostImage image{};
  image.properties = &props;
  ASSERT_EQ(DescribePage(doc, 0, &image), 0u);
  auto text = [&](const char(&k)[5]) {
    Property* p = FindProperty(&props, FourCC(k));
    EXPECT_NE(p, nullptr) << k;
    if (!p) return std::u16string();
    auto* w = reinterpret_cast<DStringW*>(static_cast<uintptr_t>(p->value));
    return std::u16string(w->GetBuffer(), w->GetLength());
  };
  EXPECT_EQ(text("TX02"), u"abc");
  EXPECT_EQ(text("TX05"), u"ok");
  EXPECT_EQ(text("TX01"), u"tail!");
  EXPECT_EQ(text("TX00"), u"Title");
  while (props.count) RemoveProperty(&props, props.elements[0].key);
  // The same order as in Described: first the properties, then their array, and the document last.
  MKfree(props.elements);
  DestroyDocument(doc);
}

TEST(PageInformation, WrongTypeTextIsEmpty) {
  TiffBuilder b;
  auto e = Grey(b);
  e.push_back(b.Ascii(269, "Name"));
  // 65 is the code of "A", but a SHORT is not turned into text. The property is still created,
  // with an empty string.
  e.push_back(b.Shorts(315, {65}));
  Described d(b, e);
  EXPECT_EQ(d.Text("TX00"), u"Name");
  EXPECT_EQ(d.Text("TX01"), u"");
}

TEST(PageInformation, SubfileTypesAndLig) {
  struct Case {
    std::vector<int> newSubfile, subfile;  // empty: tag absent
    int32_t thumb;
  } cases[] = {{{1}, {}, 1}, {{2}, {}, 0}, {{}, {2}, 1}, {{}, {3}, 0}, {{0}, {2}, 0}};
  // In NewSubfileType the lowest bit marks a reduced image, so 1 is a thumbnail and 2 is not; in
  // the older SubfileType the value 2 marks one. In the last case both are present, 0 and 2, and
  // the newer tag wins.
  for (const Case& c : cases) {
    TiffBuilder b;
    auto e = Grey(b);
    if (!c.newSubfile.empty()) e.push_back(b.Longs(254, {uint32_t(c.newSubfile[0])}));
    if (!c.subfile.empty()) e.push_back(b.Shorts(255, {uint16_t(c.subfile[0])}));
    // Two LONGs take 8 bytes, so the value field holds their offset, and that offset is what the
    // property copies.
    e.push_back(b.Longs(34252, {0x1234, 0x5678}));
    Described d(b, e);
    EXPECT_EQ(d.Int("THUM"), c.thumb);
    // The two LIG properties copy the entry's value field and count.
    EXPECT_EQ(d.Int("LIG\x02"), 2);
    EXPECT_EQ(uint32_t(d.Int("LIG\x01")), EntryValueField(FindEntry(&d.dir->entries, 34252)));
  }
}

TEST(PageInformation, PageRange) {
  TiffBuilder b;
  Described d(b, Grey(b));
  HostImage other{};
  other.properties = &d.props;
  // The file has one page, so 1 is the first index past the end and -1 the last one before the
  // start.
  EXPECT_EQ(DescribePage(d.doc, 1, &other), rc::kPageOutOfRange);
  EXPECT_EQ(DescribePage(d.doc, -1, &other), rc::kPageOutOfRange);
  EXPECT_EQ(DescribePage(d.doc, 0, nullptr), rc::kInvalidArgument);
}

}  // namespace
