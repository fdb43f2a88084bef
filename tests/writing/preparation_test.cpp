// Save preparation and the tag set-up of a new page, as tables of option
// sets and what they must give.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <vector>

#include "container/tiff_directory.h"
#include "container/tiff_document.h"
#include "container/tiff_entry.h"
#include "plugin/operations.h"
#include "writing/save_preparation.h"
#include "writing/tag_setup.h"
#include "writing_support.h"

namespace {

using wtest::SaveImage;
using Options = std::map<std::string, int32_t>;

// Only the first four characters of a name make the key, so shorter codes are padded with blanks,
// as in "EOL ". The map hands the options over sorted by name, not in the order a table row lists
// them, so no row can rely on the order of setting.
void Apply(SaveImage& img, const Options& o) {
  for (const auto& [k, v] : o) {
    char key[5] = {k[0], k[1], k[2], k[3], 0};
    SetIntProperty(&img.props, FourCC(key), v);
  }
}

// Copies the code and argument of each operation into a vector, so that one EXPECT_EQ checks
// number, order and content together. The list keeps its own elements, and the caller still has to
// free them.
std::vector<std::pair<uint32_t, uint64_t>> Ops(const OperationList& l) {
  std::vector<std::pair<uint32_t, uint64_t>> v;
  for (uint64_t i = 0; i < l.count; ++i) v.push_back({l.elements[i].code, l.elements[i].argument});
  return v;
}

TEST(SavePreparation, OptionsPixelFormatAndOperations) {
  using OpList = std::vector<std::pair<uint32_t, uint64_t>>;
  // One row: the options set beforehand, then the record fields, operations and options expected
  // after Prepare. The operations must match in order: "bilevel dithered" wants 13 with argument 0
  // first, then 14 with argument 1.
  struct Case {
    const char* name;
    Options in;
    uint32_t kind, bits, colours;
    OpList ops;
    Options settled;                  // options that must hold these values afterwards
    std::vector<std::string> absent;  // options that must be gone
  };
  // Rows without ITYP expect the results of type 16, which the first row also wants written back
  // to the options. The last row expects 77 in all three fields, meaning that Prepare left them
  // alone, although it still settles CLEV and DITH.
  const Case cases[] = {
      {"empty list",
       {},
       5,
       24,
       0,
       {{2, 0}},
       {{"ITYP", 16}, {"DITH", 0}, {"COMP", 1}},
       {"PHOT", "GRAY", "JQLT", "CLEV"}},
      {"true colour JPEG", {{"ITYP", 16}, {"COMP", 7}, {"PRED", 1}}, 5, 24, 0, {}, {{"JQLT", 75}}, {"PRED"}},
      {"bilevel default", {{"ITYP", 1}, {"PRED", 1}, {"COMP", 5}}, 1, 1, 2, {{13, 0}}, {{"PHOT", 0}}, {"PRED"}},
      {"bilevel dithered", {{"ITYP", 1}, {"DITH", 1}}, 1, 1, 2, {{13, 0}, {14, 1}}, {{"PHOT", 0}}, {}},
      {"grey palette", {{"ITYP", 5}, {"GRAY", 1}}, 2, 8, 16, {{13, 0}}, {{"GRAY", 1}}, {}},
      {"4-bit palette", {{"ITYP", 5}}, 2, 8, 16, {}, {{"GRAY", 0}}, {}},
      {"8-bit palette dithered", {{"ITYP", 9}, {"DITH", 1}}, 2, 8, 16, {{14, 1}}, {}, {"GRAY", "PHOT"}},
      {"grey", {{"ITYP", 10}}, 3, 8, 256, {}, {}, {}},
      {"grey alpha, dither ignored", {{"ITYP", 13}, {"DITH", 1}}, 4, 16, 256, {}, {}, {}},
      {"alpha colour", {{"ITYP", 21}, {"COMP", 8}}, 6, 32, 0, {{2, 0}}, {{"CLEV", 7}}, {}},
      {"alpha colour 24", {{"ITYP", 24}, {"COMP", 7}}, 6, 32, 0, {}, {{"JQLT", 75}}, {}},
      {"deflate keeps predictor", {{"COMP", 32946}, {"PRED", 1}}, 5, 24, 0, {{2, 0}}, {{"CLEV", 7}, {"PRED", 1}}, {}},
      {"deflate keeps its level", {{"COMP", 8}, {"CLEV", 3}}, 5, 24, 0, {{2, 0}}, {{"CLEV", 3}}, {}},
      {"lzw keeps predictor", {{"COMP", 5}, {"PRED", 1}}, 5, 24, 0, {{2, 0}}, {{"PRED", 1}}, {"CLEV"}},
      {"packbits drops predictor", {{"COMP", 32773}, {"PRED", 1}}, 5, 24, 0, {{2, 0}}, {}, {"PRED"}},
      {"16-bit grey untouched", {{"ITYP", 12}, {"COMP", 8}}, 77, 77, 77, {}, {{"CLEV", 7}, {"DITH", 0}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SaveImage img(8, 8);
    // 77 is a marker that no other row expects, so a field Prepare forgets to set fails the
    // comparison instead of passing on a leftover zero.
    img.record.pixelKind = img.record.bitCount = img.record.coloursUsed = 77;
    Apply(img, c.in);
    OperationList ops{};
    EXPECT_EQ(Prepare(nullptr, &img.record, &ops), 0u);
    EXPECT_EQ(img.record.pixelKind, c.kind);
    EXPECT_EQ(img.record.bitCount, c.bits);
    EXPECT_EQ(img.record.coloursUsed, c.colours);
    EXPECT_EQ(Ops(ops), c.ops);
    for (const auto& [k, v] : c.settled) {
      char key[5] = {k[0], k[1], k[2], k[3], 0};
      // No row settles an option at -1, so if the read fails and leaves this as it is, the value
      // check below fails too.
      int32_t got = -1;
      EXPECT_TRUE(GetIntProperty(&img.props, FourCC(key), &got)) << k;
      EXPECT_EQ(got, v) << k;
    }
    for (const auto& k : c.absent) {
      char key[5] = {k[0], k[1], k[2], k[3], 0};
      // This looks for the property itself instead of reading an integer from it, so the key must
      // be gone and not merely hold another value.
      EXPECT_EQ(FindProperty(&img.props, FourCC(key)), nullptr) << k;
    }
    // The elements are freed by the caller, once per row, and only after Ops has copied what the
    // checks need.
    MKfree(ops.elements);
  }
}

TEST(SavePreparation, ColourTables) {
  // Bilevel: white first for WhiteIsZero ("PHOT" 0 in its low 16 bits),
  // black first for anything else, as the page's Photometric says.
  for (int32_t phot : {0, 1, 2, 3, 65536}) {
    SCOPED_TRACE(phot);
    SaveImage img(8, 8);
    img.Int("ITYP", 1);
    img.Int("PHOT", phot);
    OperationList ops{};
    Prepare(nullptr, &img.record, &ops);
    // Only the low 16 bits decide: 65536 & 0xFFFF is 0, so it gives white (255) first just like 0,
    // while 1, 2 and 3 give black first.
    const uint8_t first = (phot & 0xFFFF) == 0 ? 255 : 0;
    for (int i = 0; i < 2; ++i) {
      // The second entry is the opposite of the first: 255 - 255 = 0, or 255 - 0 = 255.
      const uint8_t v = i == 0 ? first : uint8_t(255 - first);
      EXPECT_EQ(img.record.colourTable[i].red, v);
      EXPECT_EQ(img.record.colourTable[i].green, v);
      EXPECT_EQ(img.record.colourTable[i].blue, v);
    }
    MKfree(ops.elements);
  }
  SaveImage grey(8, 8);
  grey.Int("ITYP", 5);
  grey.Int("GRAY", 1);
  OperationList ops{};
  Prepare(nullptr, &grey.record, &ops);
  for (int i = 0; i < 16; ++i) {
    // The ramp runs 0, 15, 31 and so on up to 16 * 15 - 1 = 239, so the last grey is not full
    // white. Entry 0 needs its own case, because 16 * 0 - 1 = -1 would wrap to 255 in a uint8_t.
    const uint8_t v = i == 0 ? 0 : uint8_t(16 * i - 1);
    EXPECT_EQ(grey.record.colourTable[i].red, v) << i;
    EXPECT_EQ(grey.record.colourTable[i].blue, v) << i;
  }
  // The loop compares red and blue only; this checks green, with the end of the ramp written out
  // as a plain number.
  EXPECT_EQ(grey.record.colourTable[15].green, 239);
  MKfree(ops.elements);
}

TEST(SavePreparation, EntryResultsAndMissingRecords) {
  SaveImage a(4, 4), b(4, 4), c(4, 4);
  HostImage* targets[3] = {&a.record, &b.record, &c.record};
  OperationList la{}, lb{}, lc{};
  OperationList* lists[3] = {&la, &lb, &lc};
  // -7 is neither success nor the expected error code, so a slot that PrepareSave does not fill is
  // noticed in the check after the first call.
  int32_t results[3] = {-7, -7, -7};
  EXPECT_EQ(PrepareSave(3, nullptr, targets, lists, results), 0u);
  for (int32_t r : results) EXPECT_EQ(r, 0);
  // A missing record fails that item only; the others are still prepared.
  HostImage* withHole[3] = {&a.record, nullptr, &c.record};
  // The call as a whole returns the failure of the one bad item, while the results array tells
  // which item it was.
  EXPECT_EQ(PrepareSave(3, nullptr, withHole, lists, results), rc::kInvalidArgument);
  // Results stay at the index of their image: the hole at index 1 does not move the result of the
  // third image forward.
  EXPECT_EQ(results[0], 0);
  EXPECT_EQ(results[1], int32_t(rc::kInvalidArgument));
  EXPECT_EQ(results[2], 0);
  MKfree(la.elements);
  MKfree(lb.elements);
  MKfree(lc.elements);
}

// --- Tag set-up ---------------------------------------------------------------

struct NewPage {
  // The order of these two members matters: the directory is created from the document, and
  // members are initialised in the order they are declared. The destructor releases them in
  // reverse. A NewPage must not be copied, since both copies would destroy the same pair.
  TiffDocument* doc = CreateDocument(0);
  TiffDirectory* dir = CreateDirectory(doc, nullptr);
  ~NewPage() {
    DestroyDirectory(dir);
    DestroyDocument(doc);
  }
  // A missing entry gives nullopt rather than 0, which lets the tables tell "no tag 320" from "tag
  // 320 reads 0".
  std::optional<uint32_t> Value(uint16_t t) const {
    const TiffEntry* e = FindEntry(&dir->entries, t);
    if (!e) return std::nullopt;
    return GetSingleValue(e);
  }
};

// Checks the complete page set-up for a 24-bit image with no options beyond its type, so each
// value here is either a default or taken from the image size.
TEST(TagSetUp, DefaultTrueColourPage) {
  SaveImage img(40, 30);
  img.record.bitCount = 24;
  img.Int("ITYP", 16);
  NewPage s;
  ASSERT_EQ(SetUpPageTags(s.dir, &img.record), 0u);
  std::vector<uint16_t> tags;
  for (uint64_t i = 0; i < s.dir->entries.count; ++i) tags.push_back(s.dir->entries[i].tag);
  // The exact list proves the ascending order as well as the content. Tags 282 and 283 are missing
  // because no resolution was given, even though the directory's own xDpi and yDpi fall back to
  // 96.
  EXPECT_EQ(tags, (std::vector<uint16_t>{254, 256, 257, 258, 259, 262, 273, 277, 278, 279, 284, 296}));
  EXPECT_EQ(s.Value(254), 0u);
  EXPECT_EQ(s.Value(256), 40u);
  EXPECT_EQ(s.Value(257), 30u);
  // BitsPerSample counts one sample, not the pixel: 8 here, times the 3 samples of tag 277, makes
  // the 24 of bitsPerPixel.
  EXPECT_EQ(s.Value(258), 8u);
  EXPECT_EQ(s.Value(259), 1u);
  EXPECT_EQ(s.Value(262), 2u);
  EXPECT_EQ(s.Value(277), 3u);
  // RowsPerStrip equals the image height of 30, so the whole page is a single strip.
  EXPECT_EQ(s.Value(278), 30u);
  EXPECT_EQ(s.Value(296), 2u);
  EXPECT_EQ(s.dir->bitsPerPixel, 24);
  EXPECT_EQ(s.dir->progressTotal, 64u);
  EXPECT_EQ(s.dir->xDpi, 96u);
  EXPECT_EQ(s.dir->yDpi, 96u);
}

TEST(TagSetUp, OptionTable) {
  using V = std::optional<uint32_t>;
  const V none = std::nullopt;
  const V kRational = 0xFFFFFFFF;  // the single-value reading of an 8-byte entry: present
  // The level column holds whatever the codec takes: the deflate level, the JPEG quality, or 0 for
  // the other compressions.
  struct Case {
    const char* name;
    int32_t type;
    uint16_t bitCount;
    Options options;
    uint16_t compression;
    uint32_t level;
    std::map<uint16_t, V> entries;  // tag: value, or absent
    // Rows that leave these out expect the default of 96. A single given resolution serves both
    // directions: DPIY 300 alone gives 300 and 300.
    uint32_t xDpi = 96, yDpi = 96;
  };
  // JQLT overrides CLEV even for deflate: 90 is no valid level, so the result is the default 7 and
  // not the given 3. For CLEV itself 0 gives 6, but 12 gives 7. The T4 row expects 5 because its
  // two options set bits 0 and 2, 1 + 4.
  const Case cases[] = {
      {"old JPEG becomes none", 16, 24, {{"COMP", 6}}, 1, 0, {{259, 1}}},
      {"ThunderScan becomes none", 16, 24, {{"COMP", 32809}}, 1, 0, {}},
      {"compression 0 becomes none", 16, 24, {{"COMP", 0}}, 1, 0, {}},
      {"deflate default level", 16, 24, {{"COMP", 8}}, 8, 7, {}},
      {"deflate level 0 means 6", 16, 24, {{"COMP", 8}, {"CLEV", 0}}, 8, 6, {}},
      {"deflate level 12 out of range", 16, 24, {{"COMP", 8}, {"CLEV", 12}}, 8, 7, {}},
      {"quality wins and is out of range", 16, 24, {{"COMP", 8}, {"CLEV", 3}, {"JQLT", 90}}, 8, 7, {}},
      {"JPEG quality 0", 16, 24, {{"COMP", 7}, {"JQLT", 0}}, 7, 75, {}},
      {"JPEG quality 101", 16, 24, {{"COMP", 7}, {"JQLT", 101}}, 7, 75, {}},
      {"JPEG quality 40", 16, 24, {{"COMP", 7}, {"JQLT", 40}}, 7, 40, {}},
      {"only DPIY", 16, 24, {{"DPIY", 300}}, 1, 0, {{282, kRational}, {283, kRational}}, 300, 300},
      {"only DPIX", 16, 24, {{"DPIX", 200}}, 1, 0, {{282, kRational}, {283, kRational}}, 200, 200},
      {"both DPI", 16, 24, {{"DPIX", 200}, {"DPIY", 150}}, 1, 0, {}, 200, 150},
      {"no DPI", 16, 24, {}, 1, 0, {{282, none}, {283, none}, {296, 2}}},
      {"T4 options", 1, 1, {{"COMP", 3}, {"G32D", 1}, {"EOL ", 1}}, 3, 0, {{292, 5}}},
      {"no T4 options for G4", 1, 1, {{"COMP", 4}, {"G32D", 1}, {"EOL ", 1}}, 4, 0, {{292, none}}},
      {"PRED 0 gives 1", 10, 8, {{"COMP", 5}, {"PRED", 0}}, 5, 0, {{317, 1}}},
      {"no PRED, no entry", 10, 8, {{"COMP", 5}}, 5, 0, {{317, none}}},
      {"PRED on 8-bit LZW", 10, 8, {{"COMP", 5}, {"PRED", 1}}, 5, 0, {{317, 2}}},
      {"PRED on RGB deflate", 16, 24, {{"COMP", 32946}, {"PRED", 1}}, 32946, 7, {{317, 2}}},
      // Rows that are not differenced never say Predictor 2.
      {"PRED on bilevel", 1, 1, {{"COMP", 5}, {"PRED", 1}}, 5, 0, {{317, 1}}},
      {"PRED on 4-bit", 5, 8, {{"COMP", 8}, {"PRED", 1}}, 8, 7, {{317, 1}}},
      {"PRED without a codec that takes it", 10, 8, {{"COMP", 1}, {"PRED", 1}}, 1, 0, {{317, 1}}},
      {"PRED with PackBits", 16, 24, {{"COMP", 32773}, {"PRED", 1}}, 32773, 0, {{317, 1}}},
      {"4-bit palette", 5, 8, {}, 1, 0, {{262, 3}, {320, 0}, {258, 4}}},
      {"4-bit grey", 5, 8, {{"GRAY", 1}}, 1, 0, {{262, 1}, {320, none}}},
      {"bilevel BlackIsZero by default", 1, 1, {}, 1, 0, {{262, 1}, {258, 1}}},
      {"bilevel PHOT 0", 1, 1, {{"PHOT", 0}}, 1, 0, {{262, 0}}},
      // Any other value is BlackIsZero, as the preparation's colour table.
      {"bilevel PHOT 1", 1, 1, {{"PHOT", 1}}, 1, 0, {{262, 1}}},
      {"bilevel PHOT 2 (RGB) is BlackIsZero", 1, 1, {{"PHOT", 2}}, 1, 0, {{262, 1}}},
      {"bilevel PHOT 3 (palette) is BlackIsZero", 1, 1, {{"PHOT", 3}}, 1, 0, {{262, 1}}},
      {"bilevel PHOT 65536 (low 16 bits 0) is WhiteIsZero", 1, 1, {{"PHOT", 65536}}, 1, 0, {{262, 0}}},
      {"alpha colour", 21, 32, {}, 1, 0, {{338, 2}, {277, 4}, {262, 2}}},
      {"grey alpha", 13, 16, {}, 1, 0, {{338, 2}, {277, 2}, {262, 1}}},
      {"unknown type", 12, 16, {}, 1, 0, {{258, 1}, {262, 0}, {277, 1}}},
      {"thumbnail", 16, 24, {{"THUM", 1}}, 1, 0, {{254, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SaveImage img(16, 8);
    img.record.bitCount = c.bitCount;
    img.Int("ITYP", c.type);
    Apply(img, c.options);
    // A fresh page for each row keeps entries of one row out of the next. Its destructor also runs
    // when the ASSERT below leaves the test early.
    NewPage s;
    ASSERT_EQ(SetUpPageTags(s.dir, &img.record), 0u);
    EXPECT_EQ(s.dir->compression, c.compression);
    EXPECT_EQ(s.dir->compressionLevel, c.level);
    EXPECT_EQ(s.dir->xDpi, c.xDpi);
    EXPECT_EQ(s.dir->yDpi, c.yDpi);
    // Two optionals are compared, so a row with none passes only if the tag is absent; an entry
    // reading 0 would fail it.
    for (const auto& [t, v] : c.entries) EXPECT_EQ(s.Value(t), v) << "tag " << t;
    // TIFF wants the entries of a directory in ascending tag order. The strict comparison also
    // rules out a tag entered twice.
    for (uint64_t i = 1; i < s.dir->entries.count; ++i) EXPECT_LT(s.dir->entries[i - 1].tag, s.dir->entries[i].tag);
  }
  // An image type outside the table keeps the image's bit count.
  SaveImage odd(4, 4);
  // The same type in the table above gets BitsPerSample 1, yet the directory's bitsPerPixel must
  // still be the image's 16.
  odd.record.bitCount = 16;
  odd.Int("ITYP", 12);
  NewPage s;
  SetUpPageTags(s.dir, &odd.record);
  EXPECT_EQ(s.dir->bitsPerPixel, 16);
}

TEST(TagSetUp, TextEntriesOnlyForTextOptions) {
  SaveImage img(4, 4);
  img.record.bitCount = 24;
  img.Text("TX00", "title");
  img.Text("TX03", "(c)");
  img.Text("TT02", "maker");
  img.Int("TX02", 5);  // not a text: no entry
  NewPage s;
  SetUpPageTags(s.dir, &img.record);
  // These test only that the entry exists, not what it reads: TX00 leads to tag 269, TT02 to 271
  // and TX03 to 33432, while the integer TX02 must leave 270 out.
  EXPECT_TRUE(s.Value(269));
  EXPECT_TRUE(s.Value(271));
  EXPECT_TRUE(s.Value(33432));
  EXPECT_FALSE(s.Value(270));
  // Value does not reveal the field type, so the entry itself is looked up to see that the text is
  // stored as ASCII.
  EXPECT_EQ(FindEntry(&s.dir->entries, 269)->type, fieldtype::kAscii);
}

}  // namespace
