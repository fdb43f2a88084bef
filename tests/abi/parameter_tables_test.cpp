// The four parameter tables, fetched through each descriptor's GetParameters
// (offset 88) into a host list and walked as raw bytes: 36-byte parameters,
// 12-byte choices (kind 8) and 24-byte choices with nested tables (kind 10).
// The expected tables below are written out independently of the module.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "abi_support.h"
#include "platform/runtime.h"

namespace {

using abitest::Ptr;
using abitest::U32;
using abitest::Wide;

// Compares the module's parameter tables, record by record, with expected trees built from Param
// and Choice. ExpectTable fetches a table into a HostList and hands each 36-byte record to
// CheckParam, which checks the common fields and then those of its kind. Kinds with choices go on
// to CheckChoices, which calls CheckParam again for nested tables, so the walk follows the
// expected tree to its leaves. Comparison is by position, so the order of entries in the expected
// tables matters. The path string grows with each level and names the failing spot.
struct Param;

// The nested vector names Param before it is complete, which std::vector allows as long as Param
// is defined before the vector's members are used.
struct Choice {
  uint32_t value;
  std::u16string name;
  std::vector<Param> nested;  // kind 10 only
  bool ownName = false;       // wording is the module's: only checked to be a real name
};

struct Param {
  std::string key;
  // Selects which of the fields below count: 2 is text, 4 a number, 6 a range, 8 a flat choice and
  // 10 a choice with nested tables. CheckParam fails on any other value.
  uint32_t kind;
  std::u16string name;
  std::vector<Choice> choices;   // kinds 8 and 10
  std::optional<uint32_t> def;   // default choice value (8, 10) or default number (6)
  std::vector<uint32_t> values;  // kind 4: allowed values, empty for any
  uint32_t min = 0, max = 0;     // kind 6
};

Param Text(const char* key, std::u16string name) { return {key, 2, std::move(name), {}, {}, {}}; }
// An empty value list means that any number is allowed, and the module's record must then carry
// count 0 and a null list.
Param Number(const char* key, std::u16string name, std::vector<uint32_t> values = {}) {
  return {key, 4, std::move(name), {}, {}, std::move(values)};
}
// The default is a required argument because CheckParam dereferences it for kind 6 without testing
// the optional.
Param Range(const char* key, std::u16string name, uint32_t def, uint32_t min, uint32_t max) {
  Param p{key, 6, std::move(name), {}, def, {}};
  p.min = min;
  p.max = max;
  return p;
}
// Without a default, CheckChoices accepts a null pointer or one to any record of the list. The
// information sets use this for ITYP, COMP and PHOT.
Param Pick(const char* key, std::u16string name, std::vector<Choice> choices, std::optional<uint32_t> def = {}) {
  return {key, 8, std::move(name), std::move(choices), def, {}};
}
Param Tree(const char* key, std::u16string name, std::vector<Choice> choices, uint32_t def) {
  return {key, 10, std::move(name), std::move(choices), def, {}};
}
Param YesNo(const char* key, std::u16string name, uint32_t def) {
  return Pick(key, std::move(name), {{0, u"No", {}}, {1, u"Yes", {}}}, def);
}

// --- Expected tables -------------------------------------------------------

std::vector<Param> InformationTexts(bool withHostComputer) {
  // The keys are not in numeric order (00, 02, 05, 04, 01, 03). This is the order expected from
  // the module, so sorting them would break the comparison.
  std::vector<Param> t = {Text("TX00", u"Title"),         Text("TX02", u"Description"), Text("TX05", u"Software"),
                          Text("TX04", u"Creation Time"), Text("TX01", u"Author"),      Text("TX03", u"Copyright")};
  // HostComputer goes in before Make and Model, which gives nine entries with it and eight
  // without.
  if (withHostComputer) t.push_back(Text("TT01", u"HostComputer"));
  t.push_back(Text("TT02", u"Make"));
  t.push_back(Text("TT03", u"Model"));
  return t;
}

// Eight entries of its own and nine information texts make the 17 that the count checks further
// down expect.
std::vector<Param> TiffInformation() {
  std::vector<Param> t = {
      YesNo("THUM", u"Thumbnail", 0),
      Pick("ITYP", u"Image Type",
           {{1, u"1 (Black & White)", {}},
            {5, u"4 (Indexed)", {}},
            {9, u"8 (Indexed)", {}},
            {10, u"8 (GrayScale)", {}},
            {13, u"16 (Gray with Alpha)", {}},
            {16, u"24 (True-Color)", {}},
            {21, u"32 (True-Color with Alpha)", {}}}),
      Pick("COMP", u"Compression",
           {{1, u"No Compression", {}},
            {2, u"CCITT modified Huffman RLE", {}},
            {3, u"CCITT Group 3 fax", {}},
            {4, u"CCITT Group 4 fax", {}},
            {5, u"Lempel-Ziv  & Welch", {}},  // two blanks, as hosts have always shown it
            {6, u"JPEG (Old style 6.0 spec.)", {}},
            {7, u"JPEG DCT", {}},
            {32771, u"CCITT RLE with word alignment", {}},
            {32773, u"Macintosh PackBits RLE", {}},
            {32809, u"ThunderScan RLE", {}},
            {8, u"Deflate compression, 6.0 spec.", {}},
            {32946, u"Deflate compression", {}},
            {34676, u"SGI Log Luminance RLE", {}},
            {34677, u"SGI Log 24-bit packed", {}}}),
      Pick("PHOT", u"Photometric Interpretation",
           {{0, u"Min value is white", {}},
            {1, u"Min value is black", {}},
            {2, u"RGB color model", {}},
            {3, u"color map indexed", {}},
            {4, u"holdout mask", {}},
            {5, u"color separations usually CMYK", {}},
            {6, u"YCbCr CCIR 601", {}},
            {8, u"1976 CIE L*a*b*", {}},
            {9, u"ICC L*a*b* [Adobe TIFF Technote 4]", {}},
            {10, u"ITU L*a*b*", {}},
            {32844, u"CIE Log2(L)", {}},
            {32845, u"CIE Log2(L) (u',v')", {}}}),
      Number("DPIX", u"Horizontal DPI"),
      Number("DPIY", u"Vertical DPI"),
      Number("BPP ", u"Bits Per Pixel", {1, 4, 8, 16, 24, 32, 48, 64}),
      Number("BPS ", u"Bits Per Sample", {1, 4, 8, 16, 32}),
  };
  for (Param& p : InformationTexts(true)) t.push_back(std::move(p));
  return t;
}

Param Level() { return Range("CLEV", u"Compression Level", 7, 1, 10); }
// The default depends on the parent choice: the tables below pass 1 under LZW and 0 under Deflate.
Param Predictor(uint32_t def) { return YesNo("PRED", u"Use Predictor", def); }

// The last argument of Tree is a choice value, not an index. Here 4 is found at index 3, so the
// default pointer must be 72 bytes into the list of 24-byte choices.
Param BilevelCompression() {
  return Tree("COMP", u"Compression",
              {{1, u"No Compression", {}},
               {2, u"CCITT modified Huffman RLE", {}},
               {3, u"CCITT Group 3 fax", {YesNo("G32D", u"2D Encoding", 1), YesNo("EOL ", u"Byte Align EOL", 0)}},
               {4, u"CCITT Group 4 fax", {}},
               {5, u"LZW (Lempel-Ziv & Welch)", {}},
               {32771, u"CCITT RLE with word alignment", {}},
               {32773, u"Macintosh PackBits RLE", {}},
               {8, u"Deflate compression", {Level()}}},
              4);
}
Param FourBitCompression() {
  return Tree("COMP", u"Compression",
              {{1, u"No Compression", {}},
               {5, u"LZW (Lempel-Ziv & Welch)", {}},
               {32773, u"Macintosh PackBits RLE", {}},
               {8, u"Deflate compression", {Level()}}},
              8);
}
Param GeneralCompression() {
  return Tree("COMP", u"Compression",
              {{1, u"No Compression", {}},
               {5, u"LZW (Lempel-Ziv & Welch)", {Predictor(1)}},
               {32773, u"Macintosh PackBits RLE", {}},
               {8, u"Deflate compression", {Level(), Predictor(0)}}},
              8);
}
// The default differs from the other compression lists. Value 32773 is at index 3 because the JPEG
// choice comes before it.
Param JpegCompression() {
  return Tree("COMP", u"Compression",
              {{1, u"No Compression", {}},
               {5, u"LZW (Lempel-Ziv & Welch)", {Predictor(1)}},
               {7, u"JPEG DCT", {Range("JQLT", u"JPEG Quality", 75, 1, 100)}},
               {32773, u"Macintosh PackBits RLE", {}},
               {8, u"Deflate compression", {Level(), Predictor(0)}}},
              32773);
}

// Twelve entries: two DPI ranges, the thumbnail switch and nine texts. Both save tables end with
// them.
std::vector<Param> SaveTail() {
  std::vector<Param> t = {Range("DPIX", u"X-DPI", 96, 50, 9600), Range("DPIY", u"Y-DPI", 96, 50, 9600),
                          YesNo("THUM", u"Thumbnail", 0)};
  for (Param& p : InformationTexts(true)) t.push_back(std::move(p));
  return t;
}

// One tree with everything that depends on the image type, then the shared tail: 13 entries at the
// top level. Nested parameters are not part of that count.
std::vector<Param> TiffSaveOptions() {
  std::vector<Param> t = {Tree(
      "ITYP", u"Image type",
      {{1,
        u"1 (Black & White)",
        {Pick("PHOT", u"Photometric", {{0, u"Min value is White", {}}, {1, u"Min value is Black", {}}}, 0),
         YesNo("DITH", u"Dither", 1), BilevelCompression()}},
       {5, u"4 (Indexed)", {FourBitCompression(), YesNo("DITH", u"Dither", 1), YesNo("GRAY", u"Grayscale Palette", 1)}},
       {9, u"8 (Indexed)", {GeneralCompression(), YesNo("DITH", u"Dither", 1)}},
       {10, u"8 (GrayScale)", {JpegCompression()}},
       {13, u"16 (Gray with Alpha)", {GeneralCompression()}},
       {16, u"24 (True-Color)", {JpegCompression()}},
       {21, u"32 (True-Color with Alpha)", {GeneralCompression()}}},
      16)};
  for (Param& p : SaveTail()) t.push_back(std::move(p));
  return t;
}

// Eight entries, eight texts without HostComputer and four of DNG's own give 20.
std::vector<Param> DngInformation() {
  std::vector<Param> t = {
      YesNo("THUM", u"Thumbnail", 0),
      Pick("ITYP", u"Image Type",
           {{10, u"8 (GrayScale)", {}},
            {12, u"16 (GrayScale)", {}},
            {16, u"24 (True-Color)", {}},
            {18, u"48 (True-Color)", {}}}),
      Pick("COMP", u"Compression", {{1, u"No Compression", {}}, {7, u"JPEG DCT", {}}}),
      Pick("PHOT", u"Photometric Interpretation",
           {{0, u"Min value is white", {}},
            {1, u"Min value is black", {}},
            {2, u"RGB color model", {}},
            {32803, u"", {}, true},    // colour filter array
            {34892, u"", {}, true}}),  // linear raw
      Number("DPIX", u"Horizontal DPI"),
      Number("DPIY", u"Vertical DPI"),
      Number("BPP ", u"Bits Per Pixel", {8, 16, 24, 32, 48, 96}),
      Number("BPS ", u"Bits Per Sample", {8, 16, 32}),
  };
  for (Param& p : InformationTexts(false)) t.push_back(std::move(p));
  t.push_back(Text("DVer", u"DNG Version"));
  t.push_back(Text("DCam", u"Camera Model"));
  t.push_back(Text("SVum", u"Camera Serial Number"));
  t.push_back(Text("Lens", u"Camera Lens Info"));
  return t;
}

std::vector<Param> DngSaveOptions() {
  std::vector<Param> t = {Tree("BPP ", u"Bits Per Pixel",
                               {{16, u"16 Bits Per Pixel (Grayscale with Alpha)", {GeneralCompression()}},
                                {32, u"32 Bits Per Pixel (True Color with Alpha)", {GeneralCompression()}}},
                               16)};
  // The tail brings HostComputer along, so the DNG save options have that entry although the DNG
  // information set does not.
  for (Param& p : SaveTail()) t.push_back(std::move(p));
  return t;
}

// --- Raw walk --------------------------------------------------------------

std::string KeyText(uint32_t key) {
  std::string s;
  // The highest byte comes first, so 0x42505020 gives "BPP " with its trailing blank. Expected
  // keys therefore need all four characters.
  for (int shift = 24; shift >= 0; shift -= 8) s.push_back(char((key >> shift) & 0xFF));
  return s;
}

// Every pointer a parameter carries leads into the module's read-only data.
void ExpectStatic(const abitest::Module& module, const void* p, const std::string& what) {
  EXPECT_TRUE(module.Contains(p)) << what << " lies outside the module";
  EXPECT_TRUE(abitest::InReadOnlyMemory(p)) << what << " is writable";
}

// Declared ahead because CheckChoices and CheckParam call each other.
void CheckParam(const abitest::Module& module, const uint8_t* rec, const Param& e, const std::string& path);

// The ASSERT macros return from this function only. A failure ends the checks of this choice list,
// while the caller goes on with its next record.
void CheckChoices(const abitest::Module& module, const uint8_t* rec, const Param& e, const std::string& path) {
  // A kind 8 choice is a value and a name pointer at 4. Kind 10 puts a nested count at 4 and a
  // nested table pointer at 8, which moves the name to 16.
  const size_t stride = e.kind == 8 ? 12 : 24;
  const size_t nameOff = e.kind == 8 ? 4 : 16;
  // Has to be fatal: the loop below runs over the expected count and would read past a shorter
  // list.
  ASSERT_EQ(U32(rec, 4), e.choices.size()) << path << ": choice count";
  const auto* list = static_cast<const uint8_t*>(Ptr(rec, 20));
  ASSERT_NE(list, nullptr) << path;
  ExpectStatic(module, list, path + " choice list");
  for (size_t i = 0; i < e.choices.size(); ++i) {
    const Choice& c = e.choices[i];
    const uint8_t* choice = list + stride * i;
    // Labels use the choice value, so a nested failure reads like "TIFF save
    // options/ITYP[1]/COMP[3]/G32D".
    const std::string at = path + "[" + std::to_string(c.value) + "]";
    EXPECT_EQ(U32(choice, 0), c.value) << path << " choice " << i;
    const void* name = Ptr(choice, nameOff);
    ASSERT_NE(name, nullptr) << at;
    ExpectStatic(module, name, at + " name");
    if (c.ownName) {
      EXPECT_GE(Wide(name).size(), 8u) << at << ": needs a name a user understands";
    } else {
      EXPECT_EQ(Wide(name), c.name) << at << ": \"" << abitest::Narrow(Wide(name)) << "\"";
    }
    // Kind 8 records have no nested fields. Their bytes from 4 on are the name pointer and would
    // be misread as a count.
    if (e.kind != 10) continue;
    const uint32_t nestedCount = U32(choice, 4);
    const auto* nested = static_cast<const uint8_t*>(Ptr(choice, 8));
    ASSERT_EQ(nestedCount, c.nested.size()) << at << ": nested count";
    if (c.nested.empty()) {
      EXPECT_EQ(nested, nullptr) << at << ": no nested table, null pointer";
      continue;
    }
    ASSERT_NE(nested, nullptr) << at;
    ExpectStatic(module, nested, at + " nested table");
    for (size_t j = 0; j < c.nested.size(); ++j) CheckParam(module, nested + 36 * j, c.nested[j], at);
  }
  // The default is the record of the default value inside the list itself.
  const auto* def = static_cast<const uint8_t*>(Ptr(rec, 12));
  if (e.def) {
    // Finds the index of the default value in the expected list. For value 8 in FourBitCompression
    // this is 3.
    size_t index = 0;
    while (index < e.choices.size() && e.choices[index].value != *e.def) ++index;
    // A failure here means that the expected default is missing from the expected choices, so the
    // fault is in the test data. It also keeps the pointer below inside the list.
    ASSERT_LT(index, e.choices.size()) << path << ": test table broken";
    // Compares addresses, not values: a separate copy of the right choice outside the list would
    // fail.
    EXPECT_EQ(def, list + stride * index)
        << path << ": default should be choice " << index << " (value " << *e.def << ")";
  } else if (def) {
    // No default is named: a host may still read what is there.
    EXPECT_TRUE(def >= list && def < list + stride * e.choices.size() && (def - list) % stride == 0)
        << path << ": default points outside its choices";
  }
}

// Offsets in a record: key 0, count 4, kind 8, default pointer 12, list pointer 20, name pointer
// 28. The pointers are not 8-byte aligned within the record, so they are read through Ptr.
void CheckParam(const abitest::Module& module, const uint8_t* rec, const Param& e, const std::string& parent) {
  const std::string path = parent + "/" + e.key;
  // Key and kind are fatal because the remaining fields mean something else in a record of another
  // kind.
  ASSERT_EQ(KeyText(U32(rec, 0)), e.key) << parent;
  ASSERT_EQ(U32(rec, 8), e.kind) << path << ": kind";
  const void* name = Ptr(rec, 28);
  ASSERT_NE(name, nullptr) << path;
  ExpectStatic(module, name, path + " name");
  EXPECT_EQ(Wide(name), e.name) << path << ": \"" << abitest::Narrow(Wide(name)) << "\"";
  switch (e.kind) {
    case 2:
      EXPECT_EQ(U32(rec, 4), 0u) << path;
      EXPECT_EQ(Ptr(rec, 12), nullptr) << path;
      EXPECT_EQ(Ptr(rec, 20), nullptr) << path;
      break;
    case 4: {
      EXPECT_EQ(Ptr(rec, 12), nullptr) << path;
      // Checked before the list is read, as the values are compared by the expected count.
      ASSERT_EQ(U32(rec, 4), e.values.size()) << path << ": value count";
      const void* list = Ptr(rec, 20);
      if (e.values.empty()) {
        EXPECT_EQ(list, nullptr) << path << ": any number has no list";
        break;
      }
      ASSERT_NE(list, nullptr) << path;
      ExpectStatic(module, list, path + " values");
      for (size_t i = 0; i < e.values.size(); ++i) EXPECT_EQ(U32(list, 4 * i), e.values[i]) << path << " " << i;
      break;
    }
    case 6: {
      // The count is 1 although the range holds two numbers, minimum and maximum. The compression
      // level, for instance, has 7 behind the default pointer and 1, 10 behind the range pointer.
      EXPECT_EQ(U32(rec, 4), 1u) << path;
      const void* def = Ptr(rec, 12);
      const void* range = Ptr(rec, 20);
      ASSERT_NE(def, nullptr) << path;
      ASSERT_NE(range, nullptr) << path;
      ExpectStatic(module, def, path + " default");
      ExpectStatic(module, range, path + " range");
      EXPECT_EQ(U32(def, 0), *e.def) << path << ": default";
      EXPECT_EQ(U32(range, 0), e.min) << path << ": minimum";
      EXPECT_EQ(U32(range, 4), e.max) << path << ": maximum";
      break;
    }
    case 8:
    case 10:
      CheckChoices(module, rec, e, path);
      break;
    default:
      // The kind was already found equal to the expected one, so getting here points at the
      // expected table.
      FAIL() << path << ": test table has kind " << e.kind;
  }
}

// A host-owned list; whatever the module put there goes back to the runtime.
struct HostList {
  // Element pointer at 0, count at 8, capacity at 16. All zero is an empty list, the state a first
  // call starts from.
  alignas(8) uint8_t bytes[24] = {};
  // The elements come from the runtime library, so they must be released with MKfree. Copying a
  // HostList would free the same block twice, which is why the tests pass only its bytes.
  ~HostList() { MKfree(const_cast<void*>(Ptr(bytes, 0))); }
  const uint8_t* elements() const { return static_cast<const uint8_t*>(Ptr(bytes, 0)); }
  uint64_t count() const { return abitest::At<uint64_t>(bytes, 8); }
  uint64_t capacity() const { return abitest::At<uint64_t>(bytes, 16); }
};

using GetParametersFn = uint32_t (*)(void* list, uint32_t flags, int32_t full);

class ParameterTables : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(module.ok()) << abitest::ModulePath() << ": " << module.error(); }
  GetParametersFn Entry(uint32_t format) const {
    return reinterpret_cast<GetParametersFn>(const_cast<void*>(module.GetParameters(format)));
  }
  // Format is the descriptor index; full selects the information set when non-zero and the save
  // options when 0.
  void ExpectTable(uint32_t format, int32_t full, const std::vector<Param>& expected, const char* what) {
    SCOPED_TRACE(what);
    GetParametersFn get = Entry(format);
    ASSERT_NE(get, nullptr);
    HostList list;
    ASSERT_EQ(get(list.bytes, 0, full), 0u);
    // Fatal so that the walk below never steps past the elements the module delivered.
    ASSERT_EQ(list.count(), expected.size());
    ASSERT_GE(list.capacity(), list.count());
    ASSERT_NE(list.elements(), nullptr);
    for (size_t i = 0; i < expected.size(); ++i) CheckParam(module, list.elements() + 36 * i, expected[i], what);
  }
  abitest::Module module;
};

TEST_F(ParameterTables, TiffInformationSet) { ExpectTable(1, 1, TiffInformation(), "TIFF information"); }
TEST_F(ParameterTables, TiffSaveOptions) { ExpectTable(1, 0, TiffSaveOptions(), "TIFF save options"); }
TEST_F(ParameterTables, DngInformationSet) { ExpectTable(0, 1, DngInformation(), "DNG information"); }
TEST_F(ParameterTables, DngSaveOptions) { ExpectTable(0, 0, DngSaveOptions(), "DNG save options"); }

TEST_F(ParameterTables, AnyNonZeroChoiceGivesInformationSet) {
  // -1 and the largest positive value rule out tests such as "equals 1" or "greater than 0".
  for (int32_t full : {1, -1, 0x7FFFFFFF}) {
    HostList list;
    ASSERT_EQ(Entry(1)(list.bytes, 0, full), 0u);
    EXPECT_EQ(list.count(), 17u) << full;
    HostList dng;
    // All flag bits are set here and the count must still be 20, the same as with no flags.
    ASSERT_EQ(Entry(0)(dng.bytes, 0xFFFFFFFF, full), 0u);
    EXPECT_EQ(dng.count(), 20u) << full;
  }
}

TEST_F(ParameterTables, ListContentsAreReplaced) {
  // The host reuses one list: each call replaces what the previous one left.
  HostList list;
  ASSERT_EQ(Entry(0)(list.bytes, 0, 1), 0u);
  ASSERT_EQ(list.count(), 20u);
  ASSERT_EQ(Entry(1)(list.bytes, 0, 0), 0u);
  // Going from 20 entries to 13 shows that the count is reset and not added to; the later call for
  // 17 grows the list again.
  ASSERT_EQ(list.count(), 13u);
  EXPECT_EQ(U32(list.elements(), 0), abitest::Key("ITYP"));
  // Index 12 is the last of the 13 records, at byte 432.
  EXPECT_EQ(U32(list.elements(), 36 * 12), abitest::Key("TT03"));
  ASSERT_EQ(Entry(1)(list.bytes, 0, 1), 0u);
  ASSERT_EQ(list.count(), 17u);
  EXPECT_EQ(U32(list.elements(), 0), abitest::Key("THUM"));
}

TEST_F(ParameterTables, FailuresOfTheFillArePassedOn) {
  for (uint32_t format : {0u, 1u}) {
    EXPECT_EQ(Entry(format)(nullptr, 0, 1), 0x82660001u) << format;
    EXPECT_EQ(Entry(format)(nullptr, 0, 0), 0x82660001u) << format;
    HostList list;
    // Armed after the null checks and right before the call that has to fail. The list is new,
    // with capacity 0, so the fill needs memory for its entries.
    MKFailAfter(1);
    const uint32_t r = Entry(format)(list.bytes, 0, 1);
    // Switched off before the expectations run, so that neither they nor the next format are
    // affected.
    MKFailAfter(0);
    EXPECT_EQ(r, 0x826603e8u) << format;
    // After a failed fill the list must still be empty, which leaves its destructor no block to
    // give back.
    EXPECT_EQ(list.count(), 0u);
    EXPECT_EQ(list.elements(), nullptr);
  }
}

}  // namespace
