// Integer row functions, byte by byte: the cases are rows whose results are
// worked out by hand; the pickers are also compared with their byte-offset
// rules over many layouts and row lengths (fast paths and loop tails).
#include "pixels/integer_rows.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>

#include "pixel_support.h"

namespace {

// Checks the integer row functions by calling them directly, with the converter's owner and byte
// offset set by hand. RowCase holds one row worked out by hand; RunCase feeds it to its function
// and hands the output back to WorkedCases for comparison. ComparePicker instead rebuilds the
// expected bytes by offset arithmetic over seeded random rows. The last two tests vary plane
// spacing, store kind and destination alignment in one, and run the ink subtraction over 256
// pixels at five black levels in the other. The page layout and the owner are set before a
// function runs, and the page outlives the call.
struct RowCase {
  const char* name;
  RowFunction function;
  // alpha is the index of the alpha sample within a pixel, and 0 means that no alpha is written:
  // {10, 7, 200} with alpha 2 gives {10, 200}, while {10, 200} with alpha 0 gives {10}.
  uint16_t bps, spp, alpha;
  uint16_t bitsPerPixel;  // 0: bps x spp
  // Where the most significant byte lies within a sample: 1 for little-endian 16-bit, 3 for
  // little-endian 32-bit, 0 for big-endian or 8-bit samples.
  uint32_t msbOffset;
  uint32_t count;
  Bytes source;
  Bytes expected;
};

// Returns the row without its guard bytes, so the caller can compare it with the expected bytes as
// a whole.
Bytes RunCase(const RowCase& c) {
  TestPage page;
  page.Layout(1, c.bps, c.spp, c.alpha, 1, c.bitsPerPixel);
  RowConverter* conv = &page.dir->rowConverter;
  conv->owner = page.dir;
  conv->msbOffset = c.msbOffset;
  Bytes source = c.source;  // exactly as long as the case gives it
  // Eight filler bytes follow the row; a function that writes too far changes them and fails the
  // loop below.
  Bytes out(c.expected.size() + 8, 0xEE);
  // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and do not
  // compile in a function that returns Bytes.
  EXPECT_EQ(c.function(out.data(), source.data(), c.count, conv), rc::kOk);
  for (size_t i = c.expected.size(); i < out.size(); ++i) EXPECT_EQ(out[i], 0xEE) << "wrote past the row at " << i;
  out.resize(c.expected.size());
  return out;
}

// Values after the function: bps, spp, alpha, bitsPerPixel, msbOffset, count. The 16-bit CMYK rows
// leave msbOffset at 0 even for little-endian data, as the byte order is chosen there by the
// function, plain or Swapped. CmykClampsAtZero traced: inks 100, 50, 20 with black 200 give blue
// 255 - 20 - 200 = 35, green 5, and red -45, clamped to 0. Cmyk16Cyan: 65535 - 0x1000 = 61439,
// whose high byte is 239.
const RowCase kCases[] = {
    // 4-bit rows.
    {"UnpackIndex4Odd", UnpackIndex4, 4, 1, 0, 0, 0, 3, {0x12, 0x30}, {1, 2, 3}},
    {"UnpackIndex4Even", UnpackIndex4, 4, 1, 0, 0, 0, 4, {0xAB, 0xCD}, {10, 11, 12, 13}},
    {"UnpackIndex4One", UnpackIndex4, 4, 1, 0, 0, 0, 1, {0xF7}, {15}},
    {"ExpandGray4", ExpandGray4, 4, 1, 0, 0, 0, 2, {0xF7}, {240, 112}},
    {"ExpandGray4Odd", ExpandGray4, 4, 1, 0, 0, 0, 3, {0x1F, 0x8C}, {0x10, 0xF0, 0x80}},
    {"PackIndex4Odd", PackIndex4, 4, 1, 0, 0, 0, 3, {1, 2, 3}, {0x12, 0x30}},
    {"PackIndex4KeepsLowNibbles", PackIndex4, 4, 1, 0, 0, 0, 2, {0x1F, 0xF2}, {0xF2}},
    // Copies: (count x bitsPerPixel + 7) / 8 bytes.
    {"CopyBilevel", CopyRow, 1, 1, 0, 0, 0, 9, {0xA5, 0x80}, {0xA5, 0x80}},
    {"CopyRgb", CopyRow, 8, 3, 0, 0, 0, 2, {1, 2, 3, 4, 5, 6}, {1, 2, 3, 4, 5, 6}},
    // Grey.
    {"Gray16II", PickGray, 16, 1, 0, 0, 1, 2, {0x34, 0x12, 0xCD, 0xAB}, {0x12, 0xAB}},
    {"Gray16MM", PickGray, 16, 1, 0, 0, 0, 2, {0x34, 0x12, 0xCD, 0xAB}, {0x34, 0xCD}},
    {"Gray32II", PickGray, 32, 1, 0, 0, 3, 2, {1, 2, 3, 4, 5, 6, 7, 8}, {4, 8}},
    {"Gray8Alpha", PickGray, 8, 2, 1, 0, 0, 2, {10, 200, 20, 201}, {10, 200, 20, 201}},
    {"Gray8AssociatedAlphaSkipped", PickGray, 8, 2, 0, 0, 0, 2, {10, 200, 20, 201}, {10, 20}},
    {"Gray8ExtraThenAlpha", PickGray, 8, 3, 2, 0, 0, 2, {10, 7, 200, 20, 7, 201}, {10, 200, 20, 201}},
    {"Gray16AlphaII",
     PickGray,
     16,
     2,
     1,
     0,
     1,
     2,
     {0x01, 0x11, 0x02, 0x22, 0x03, 0x33, 0x04, 0x44},
     {0x11, 0x22, 0x33, 0x44}},
    // RGB: the file's order, red first.
    {"Rgb8", PickRgb, 8, 3, 0, 0, 0, 2, {1, 2, 3, 4, 5, 6}, {1, 2, 3, 4, 5, 6}},
    {"Rgba8", PickRgb, 8, 4, 3, 0, 0, 2, {1, 2, 3, 9, 4, 5, 6, 8}, {1, 2, 3, 9, 4, 5, 6, 8}},
    {"Rgb8AssociatedAlphaSkipped", PickRgb, 8, 4, 0, 0, 0, 2, {1, 2, 3, 9, 4, 5, 6, 8}, {1, 2, 3, 4, 5, 6}},
    {"Rgb8ExtraThenAlpha", PickRgb, 8, 5, 4, 0, 0, 1, {1, 2, 3, 7, 9}, {1, 2, 3, 9}},
    {"Rgb16II", PickRgb, 16, 3, 0, 0, 1, 1, {0x01, 0xA1, 0x02, 0xB2, 0x03, 0xC3}, {0xA1, 0xB2, 0xC3}},
    {"Rgba16MM",
     PickRgb,
     16,
     4,
     3,
     0,
     0,
     1,
     {0xA1, 0x01, 0xB2, 0x02, 0xC3, 0x03, 0xD4, 0x04},
     {0xA1, 0xB2, 0xC3, 0xD4}},
    {"Rgb32MM", PickRgb, 32, 3, 0, 0, 0, 1, {9, 0, 0, 0, 8, 0, 0, 0, 7, 0, 0, 0}, {9, 8, 7}},
    // Planar: plane k at k x count x b.
    {"PlanarGray8Alpha", PickGrayPlanar, 8, 2, 1, 0, 0, 2, {10, 20, 200, 201}, {10, 200, 20, 201}},
    {"PlanarGray8", PickGrayPlanar, 8, 1, 0, 0, 0, 3, {5, 6, 7}, {5, 6, 7}},
    {"PlanarGray16II", PickGrayPlanar, 16, 1, 0, 0, 1, 2, {0x34, 0x12, 0xCD, 0xAB}, {0x12, 0xAB}},
    {"PlanarGray16AlphaMM",
     PickGrayPlanar,
     16,
     2,
     1,
     0,
     0,
     2,
     {0x10, 0, 0x20, 0, 0xA0, 0, 0xB0, 0},
     {0x10, 0xA0, 0x20, 0xB0}},
    {"PlanarRgb8", PickRgbPlanar, 8, 3, 0, 0, 0, 2, {1, 2, 3, 4, 5, 6}, {1, 3, 5, 2, 4, 6}},
    {"PlanarRgba8", PickRgbPlanar, 8, 4, 3, 0, 0, 2, {1, 2, 3, 4, 5, 6, 7, 8}, {1, 3, 5, 7, 2, 4, 6, 8}},
    {"PlanarRgb16MM",
     PickRgbPlanar,
     16,
     3,
     0,
     0,
     0,
     2,
     {0xA1, 0, 0xA2, 0, 0xB1, 0, 0xB2, 0, 0xC1, 0, 0xC2, 0},
     {0xA1, 0xB1, 0xC1, 0xA2, 0xB2, 0xC2}},
    // CMYK: blue, green, red = max(0, full - ink - black).
    {"CmykWhite", CmykToBgr8, 8, 4, 0, 0, 0, 1, {0, 0, 0, 0}, {255, 255, 255}},
    {"CmykClampsAtZero", CmykToBgr8, 8, 4, 0, 0, 0, 2, {0, 0, 0, 0, 100, 50, 20, 200}, {255, 255, 255, 35, 5, 0}},
    {"CmykAlpha", CmykToBgr8, 8, 5, 4, 0, 0, 1, {10, 20, 30, 0, 77}, {225, 235, 245, 77}},
    {"Cmyk16HalfBlack", CmykToBgr16, 16, 4, 0, 0, 0, 1, {0, 0, 0, 0, 0, 0, 0x00, 0x80}, {127, 127, 127}},
    {"Cmyk16Cyan", CmykToBgr16, 16, 4, 0, 0, 0, 1, {0x00, 0x10, 0, 0, 0, 0, 0, 0}, {255, 255, 239}},
    {"Cmyk16AlphaII", CmykToBgr16, 16, 5, 4, 0, 0, 1, {0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0x11, 0x99}, {255, 255, 0, 0x99}},
    {"Cmyk16MMHalfBlack", CmykToBgr16Swapped, 16, 4, 0, 0, 0, 1, {0, 0, 0, 0, 0, 0, 0x80, 0x00}, {127, 127, 127}},
    {"Cmyk16MMAlpha",
     CmykToBgr16Swapped,
     16,
     5,
     4,
     0,
     0,
     1,
     {0x10, 0x00, 0, 0, 0, 0, 0, 0, 0x99, 0x11},
     {255, 255, 239, 0x99}},
    {"CmykPlanar", CmykPlanarToBgr8, 8, 4, 0, 0, 0, 2, {0, 100, 0, 50, 0, 20, 0, 200}, {255, 255, 255, 35, 5, 0}},
    {"CmykPlanarAlpha", CmykPlanarToBgr8, 8, 5, 4, 0, 0, 1, {10, 20, 30, 0, 77}, {225, 235, 245, 77}},
};

TEST(IntegerRows, WorkedCases) {
  for (const RowCase& c : kCases) {
    // The cases share one loop, so the name in the trace is what tells which row failed.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RunCase(c), c.expected);
  }
}

// The picker rules, byte offsets straight from their definition, over layouts
// that take each fast path and the general loop, for row lengths that end
// inside and after an unrolled group.
struct PickLayout {
  uint16_t bps, spp, alpha;
  bool big;
};

// A nonzero alpha adds a second output byte; alpha 0 with spp above 1 makes the picker step over
// the extra samples.
const PickLayout kGrayLayouts[] = {{8, 1, 0, false},  {8, 2, 1, false}, {8, 2, 0, true},  {8, 3, 2, false},
                                   {16, 1, 0, false}, {16, 1, 0, true}, {16, 2, 1, true}, {32, 1, 0, false},
                                   {32, 2, 1, true},  {8, 5, 0, false}, {16, 3, 2, false}};
const PickLayout kRgbLayouts[] = {{8, 3, 0, false}, {8, 4, 3, false},  {8, 4, 0, true},   {8, 5, 4, false},
                                  {8, 6, 0, false}, {16, 3, 0, false}, {16, 3, 0, true},  {16, 4, 3, false},
                                  {16, 4, 3, true}, {16, 5, 0, true},  {32, 3, 0, false}, {32, 4, 3, true}};

// Derives the converter's msbOffset from the layout; 8-bit samples have a single byte, so their
// offset is 0 in either byte order.
uint32_t Msb(const PickLayout& l) {
  if (l.big) return 0;
  return l.bps == 16 ? 1 : l.bps == 32 ? 3 : 0;
}

// The fixed seed makes a failing row come out the same on the next run.
Bytes Random(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes v(n);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

// colours is the number of leading samples to pick, 1 for grey and 3 for RGB. The function must
// return void, since ASSERT_EQ leaves it early; that ends only this layout, and the calling test
// goes on to the next.
void ComparePicker(RowFunction f, const PickLayout& l, uint32_t colours, bool planar) {
  const uint32_t b = l.bps / 8;
  // Up to 19 pixels, and rows of several 16-pixel blocks with and without a tail.
  std::vector<uint32_t> counts;
  // Starts at 0: an empty row must still return kOk.
  for (uint32_t n = 0; n <= 19; ++n) counts.push_back(n);
  for (uint32_t n : {32u, 47u, 100u}) counts.push_back(n);
  for (uint32_t count : counts) {
    SCOPED_TRACE("bps " + std::to_string(l.bps) + " spp " + std::to_string(l.spp) + " alpha " +
                 std::to_string(l.alpha) + (l.big ? " MM" : " II") + " count " + std::to_string(count));
    TestPage page(l.big);
    page.Layout(planar ? 2 : 1, l.bps, l.spp, l.alpha, planar ? 2 : 1);
    RowConverter* conv = &page.dir->rowConverter;
    conv->owner = page.dir;
    conv->msbOffset = Msb(l);
    // Bytes from one pixel to the next in a chunky row, skipped samples included; the planar
    // branch uses count x b as its plane distance instead.
    const uint32_t stride = b * l.spp;
    const Bytes source = Random(uint64_t(count) * stride, count * 131 + l.spp);
    const uint32_t perPixel = colours + (l.alpha ? 1 : 0);
    Bytes expected;
    // Expected bytes are appended in output order, colours first and then alpha, pixel by pixel.
    // For little-endian 16-bit RGB, green (k 1) of pixel 2 is at 1 + 2 x 6 + 1 x 2 = 15 when
    // chunky; when planar with count 4 it is at 1 + 1 x 4 x 2 + 2 x 2 = 13.
    for (uint32_t i = 0; i < count; ++i) {
      for (uint32_t k = 0; k < colours; ++k)
        expected.push_back(planar ? source[Msb(l) + k * count * b + i * b] : source[Msb(l) + i * stride + k * b]);
      if (l.alpha)
        expected.push_back(planar ? source[Msb(l) + l.alpha * count * b + i * b]
                                  : source[Msb(l) + l.alpha * b + i * stride]);
    }
    Bytes out(uint64_t(count) * perPixel);
    ASSERT_EQ(f(out.data(), source.data(), count, conv), rc::kOk);
    EXPECT_EQ(out, expected);
  }
}

TEST(IntegerRows, PickersFollowTheirByteOffsets) {
  // Each layout is read twice, once as chunky and once as planar data, so both pickers meet the
  // same sample sizes and alpha positions.
  for (const PickLayout& l : kGrayLayouts) {
    ComparePicker(PickGray, l, 1, false);
    ComparePicker(PickGrayPlanar, l, 1, true);
  }
  for (const PickLayout& l : kRgbLayouts) {
    ComparePicker(PickRgb, l, 3, false);
    ComparePicker(PickRgbPlanar, l, 3, true);
  }
}

// The decoding loop may hand the planar functions planes a block apart
// instead of back to back, and have the colour rows of large pages written
// past the cache: every combination, at destinations on and off a 64-byte
// boundary, for rows around the 64-pixel blocks of the wide vector path, must
// give the same pixels and write nothing past the row.
TEST(IntegerRows, PlanarRowsFromPlanesApartWithEitherKindOfStore) {
  struct Case {
    RowFunction function;
    uint16_t photometric, spp, alpha;
    // Output bytes per pixel, alpha included; it sizes the reference and places the guard bytes.
    uint32_t perPixel;
  };
  const Case cases[] = {{PickRgbPlanar, 2, 3, 0, 3},
                        {PickRgbPlanar, 2, 4, 3, 4},
                        {PickGrayPlanar, 1, 2, 1, 2},
                        {CmykPlanarToBgr8, 5, 4, 0, 3}};
  for (const Case& k : cases) {
    for (uint32_t count : {1u, 63u, 64u, 65u, 128u, 191u, 1000u}) {
      for (uint64_t gap : {uint64_t(0), uint64_t(37)}) {
        TestPage page;
        page.Layout(k.photometric, 8, k.spp, k.alpha, 2);
        RowConverter* conv = &page.dir->rowConverter;
        conv->owner = page.dir;
        // Distance between plane starts in the source. For count 63 and gap 37 the planes start at
        // 0, 100 and 200, while the packed copy has them at 0, 63 and 126.
        const uint64_t stride = count + gap;
        const Bytes source = Random(stride * k.spp, count * 7 + k.spp);
        // What the function gives for planes back to back is the reference.
        Bytes packed(uint64_t(count) * k.spp);
        for (uint32_t p = 0; p < k.spp; ++p)
          std::copy_n(source.begin() + p * stride, count, packed.begin() + uint64_t(p) * count);
        Bytes expected(uint64_t(count) * k.perPixel);
        ASSERT_EQ(k.function(expected.data(), packed.data(), count, conv), rc::kOk);
        // Ties the reference to the input, since otherwise a mistake shared by all the calls would
        // go unnoticed: the third byte of a pixel must come from plane 2. For count 64, byte 17 of
        // the output is byte 133 of the packed planes.
        if (k.function == PickRgbPlanar && k.alpha == 0) {
          for (uint32_t i = 0; i < count; ++i) ASSERT_EQ(expected[3 * i + 2], packed[2 * count + i]);
        }
        for (uint32_t streaming : {0u, 1u}) {
          for (uint32_t offset : {0u, 1u, 64u}) {
            SCOPED_TRACE("spp " + std::to_string(k.spp) + " count " + std::to_string(count) + " gap " +
                         std::to_string(gap) + " streaming " + std::to_string(streaming) + " offset " +
                         std::to_string(offset));
            // 0 stands for planes back to back, so it goes with the packed buffer; a real stride
            // goes with the gapped source.
            conv->sourcePlaneStride = gap ? stride : 0;
            conv->streamingStores = streaming;
            // Room for the row, the offset, 64 guard bytes, and up to 63 bytes lost to alignment.
            std::vector<uint8_t> memory(expected.size() + offset + 64 + 63, 0xEE);
            // Moves up to the next 64-byte boundary: an address with remainder 16 moves by 48. The
            // outer % 64 keeps an already aligned address where it is instead of moving it by 64.
            uint8_t* base = memory.data() + (64 - reinterpret_cast<uintptr_t>(memory.data()) % 64) % 64;
            // Offsets 0 and 64 are on a boundary, 1 is just off it.
            uint8_t* out = base + offset;
            ASSERT_EQ(k.function(out, gap ? source.data() : packed.data(), count, conv), rc::kOk);
            EXPECT_TRUE(std::equal(expected.begin(), expected.end(), out));
            EXPECT_TRUE(std::all_of(out + expected.size(), out + expected.size() + 64, [](uint8_t b) {
              return b == 0xEE;
            })) << "wrote past the row";
            conv->sourcePlaneStride = 0;
            conv->streamingStores = 0;
          }
        }
      }
    }
  }
}

// CMYK over every ink value pair against the rule, chunky and planar, 8 and
// 16 bits in both byte orders.
TEST(IntegerRows, CmykFollowsTheInkRule) {
  // 256 pixels let cyan take every byte value once.
  const uint32_t count = 256;
  for (uint32_t black : {0u, 1u, 100u, 128u, 255u}) {
    SCOPED_TRACE("black " + std::to_string(black));
    TestPage page;
    page.Layout(5, 8, 4);
    RowConverter* conv = &page.dir->rowConverter;
    conv->owner = page.dir;
    Bytes chunky, planar(4 * count);
    for (uint32_t i = 0; i < count; ++i) {
      // Magenta falls as cyan rises, and yellow steps by 7 modulo 256, so the three inks differ
      // and a swapped channel shows up.
      const uint8_t c = uint8_t(i), m = uint8_t(255 - i), y = uint8_t(i * 7);
      chunky.insert(chunky.end(), {c, m, y, uint8_t(black)});
      planar[i] = c;
      planar[count + i] = m;
      planar[2 * count + i] = y;
      planar[3 * count + i] = uint8_t(black);
    }
    // Computed in int, so that a sum of inks above 255 goes negative and is clamped rather than
    // wrapping round.
    auto ink = [black](int v) { return uint8_t(std::max(0, 255 - v - int(black))); };
    Bytes expected;
    // Blue comes from yellow, green from magenta, red from cyan. Pixel 10 with black 100 has inks
    // 10, 245, 70 and gives 85, 0, 145.
    for (uint32_t i = 0; i < count; ++i)
      expected.insert(expected.end(), {ink(uint8_t(i * 7)), ink(255 - int(i)), ink(int(i))});
    Bytes out(3 * count);
    ASSERT_EQ(CmykToBgr8(out.data(), chunky.data(), count, conv), rc::kOk);
    EXPECT_EQ(out, expected);
    ASSERT_EQ(CmykPlanarToBgr8(out.data(), planar.data(), count, conv), rc::kOk);
    EXPECT_EQ(out, expected);

    // The same page is laid out again for 16-bit samples. The output stays at one byte per
    // channel, so out keeps its size.
    page.Layout(5, 16, 4);
    for (bool big : {false, true}) {
      Bytes wide;
      // Appends one sample in the chosen byte order: 0x1234 becomes 34 12 for II and 12 34 for MM.
      auto put = [&wide, big](uint32_t v) {
        wide.push_back(uint8_t(big ? v >> 8 : v));
        wide.push_back(uint8_t(big ? v : v >> 8));
      };
      Bytes expected16;
      // Subtracts at full 16-bit precision and only then keeps the high byte; taking high bytes
      // first could lose a borrow. For v 257 and k 12900 the rest is 52378, which gives 204.
      auto ink16 = [](int v, int k) { return uint8_t(std::max(0, 65535 - v - k) >> 8); };
      for (uint32_t i = 0; i < count; ++i) {
        // The factors keep each value within 16 bits: cyan reaches 65535, magenta falls to 14535,
        // black is at most 32895. Yellow would pass 65535 and is masked. Low bytes vary too, so
        // reading the wrong byte order changes the result.
        const uint32_t c = i * 257, m = 65535 - i * 200, y = (i * 4099) & 0xFFFF, k = black * 129;
        put(c);
        put(m);
        put(y);
        put(k);
        expected16.insert(expected16.end(), {ink16(y, k), ink16(m, k), ink16(c, k)});
      }
      // The byte order is carried by the choice of function alone; the page and the converter are
      // the same for both.
      ASSERT_EQ((big ? CmykToBgr16Swapped : CmykToBgr16)(out.data(), wide.data(), count, conv), rc::kOk);
      EXPECT_EQ(out, expected16) << (big ? "MM" : "II");
    }
  }
}

}  // namespace
