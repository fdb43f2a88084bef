/*
 * Builds small TIFF files in memory, loads them through LoadPageTree, and checks the typed value
 * readers, the text reader, the entry list and the swap and write functions. Fixture does the
 * loading: the builder's bytes go into its stream, the document parses them, and Get finds entries
 * by tag in the root directory. The readers return either the number of values stored or a result
 * code in the same integer, so one comparison covers both. Where a test loops over both byte
 * orders, the expected numbers stay the same, so a missed or doubled swap shows up.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "container/tiff_directory.h"
#include "container/tiff_document.h"
#include "platform/runtime.h"
#include "test_support.h"

namespace {

// A document over a file with one IFD holding the given entries; the entries
// are loaded (swapped to host order) as tree reading would.
struct Fixture {
  // The document holds a plain pointer to this stream. The destructor body destroys doc before the
  // members go, so the stream outlives its user.
  VectorStream stream;
  TiffDocument* doc = nullptr;
  TiffDirectory* dir = nullptr;
  Fixture(TiffBuilder& b, const std::vector<TiffBuilder::Entry>& entries) {
    // The IFD must be added and set as the first one before Bytes is taken, because the stream
    // gets its content at that moment.
    uint32_t ifd = b.AddIfd(entries);
    b.SetFirst(ifd);
    stream.data = b.Bytes();
    doc = CreateDocument(0);
    doc->stream = &stream;
    uint32_t n = 0;
    // EXPECT rather than ASSERT: gtest's ASSERT macros return from the function, which a
    // constructor does not allow.
    EXPECT_EQ(doc->LoadPageTree(&n), 0u);
    EXPECT_EQ(n, 1u);
    dir = doc->root;
  }
  ~Fixture() { DestroyDocument(doc); }
  TiffEntry* Get(uint16_t t) { return FindEntry(&dir->entries, t); }
};

TEST(Entry, ShortPairInsideTheEntryBothOrders) {
  for (bool big : {false, true}) {
    TiffBuilder b(big);
    // Two SHORTs take 4 bytes and fill the entry's value field exactly, so no offset is involved.
    // The values differ, so halves exchanged by a 32-bit swap would be noticed.
    Fixture f(b, {b.Shorts(300, {0x1234, 0xABCD})});
    TiffEntry* e = f.Get(300);
    ASSERT_NE(e, nullptr);
    uint32_t v[2] = {};
    EXPECT_EQ(ReadU32s(e, v, 2, f.doc), 2u);
    EXPECT_EQ(v[0], 0x1234u);
    EXPECT_EQ(v[1], 0xABCDu);
    uint16_t w[2] = {};
    EXPECT_EQ(ReadU16s(e, w, 2, nullptr), 2u);  // inside the entry: no document needed
    EXPECT_EQ(w[1], 0xABCD);
    EXPECT_EQ(GetSingleValue(e), 0xFFFFFFFFu);  // count above 1
    EXPECT_EQ(GetFirstValue(e, f.doc), 0x1234u);
  }
}

TEST(Entry, NarrowingConversions) {
  for (bool big : {false, true}) {
    TiffBuilder b(big);
    // Only tag 300 fits in its entry. The others need 12, 6 and 6 bytes, so their value fields are
    // offsets into the file and reading them needs the document.
    Fixture f(b, {b.Longs(300, {0x11223344}), b.Longs(301, {0x01020304, 0xA0B0C0D0, 0x0000FFFF}),
                  b.Shorts(302, {1, 2, 3}), {303, 1, 6, {9, 8, 7, 6, 5, 4}}});
    uint8_t bytes[8] = {};
    uint16_t words[8] = {};
    uint32_t longs[8] = {};
    // Narrowing keeps the low bits: 0x11223344 becomes 0x44 as a byte and 0x3344 as a 16-bit
    // value. The result is the entry's count, not the room of 8 that was offered.
    EXPECT_EQ(ReadBytes(f.Get(300), bytes, 8, f.doc), 1u);
    EXPECT_EQ(bytes[0], 0x44);
    EXPECT_EQ(ReadU16s(f.Get(300), words, 8, f.doc), 1u);
    EXPECT_EQ(words[0], 0x3344);
    EXPECT_EQ(ReadBytes(f.Get(301), bytes, 8, f.doc), 3u);
    EXPECT_EQ(bytes[0], 0x04);
    EXPECT_EQ(bytes[1], 0xD0);
    EXPECT_EQ(bytes[2], 0xFF);
    EXPECT_EQ(ReadU16s(f.Get(301), words, 2, f.doc), 2u);  // the maximum cuts
    EXPECT_EQ(words[1], 0xC0D0);
    EXPECT_EQ(ReadU32s(f.Get(302), longs, 8, f.doc), 3u);
    EXPECT_EQ(longs[2], 3u);
    EXPECT_EQ(ReadU32s(f.Get(303), longs, 8, f.doc), 6u);
    EXPECT_EQ(longs[5], 4u);
    EXPECT_EQ(GetSingleValue(f.Get(302)), 0xFFFFFFFFu);
    EXPECT_EQ(GetFirstValue(f.Get(301), f.doc), 0x01020304u);
    EXPECT_EQ(GetFirstValue(f.Get(302), f.doc), 1u);
    // Strided: every value to its own record.
    uint32_t records[3][2] = {};
    // The stride of 8 bytes is one record of two uint32_t. Starting at records[0][1], value i
    // lands in records[i][1] and the first column keeps its zeros.
    EXPECT_EQ(ReadU32sStrided(f.Get(301), &records[0][1], 3, 8, f.doc), 3u);
    EXPECT_EQ(records[1][1], 0xA0B0C0D0u);
    EXPECT_EQ(records[2][0], 0u);
  }
}

TEST(Entry, EightByteTypesAsIntegers) {
  TiffBuilder b;
  Fixture f(b, {b.Rational(300, 1, 2), b.Raw(301, 12, 0, 0)});
  uint32_t v[2];
  uint8_t c[2];
  // For a RATIONAL the integer readers report zero values stored, not an error. The two functions
  // that return a value directly have no count to report, so they give 0xFFFFFFFF.
  EXPECT_EQ(ReadU32s(f.Get(300), v, 2, f.doc), 0u);
  EXPECT_EQ(ReadBytes(f.Get(300), c, 2, f.doc), 0u);
  EXPECT_EQ(ReadU32s(f.Get(301), v, 2, f.doc), rc::kDirectoryCorrupted);
  EXPECT_EQ(GetSingleValue(f.Get(300)), 0xFFFFFFFFu);
  EXPECT_EQ(GetFirstValue(f.Get(300), f.doc), 0xFFFFFFFFu);
}

TEST(Entry, FloatingPointReaders) {
  for (bool big : {false, true}) {
    TiffBuilder b(big);
    std::vector<uint8_t> dbl;
    double d = -2.25;
    uint64_t bits;
    std::memcpy(&bits, &d, 8);
    // The two halves must be appended in file order, upper half first when big-endian. For -2.25
    // the bits are 0xC002000000000000, so 0xC0020000 leads there and the zero half leads in a
    // little-endian file.
    b.Append32(dbl, big ? uint32_t(bits >> 32) : uint32_t(bits));
    b.Append32(dbl, big ? uint32_t(bits) : uint32_t(bits >> 32));
    float fl = 3.5f;
    uint32_t fbits;
    std::memcpy(&fbits, &fl, 4);
    // Type 10 is a signed rational, so the numerator 0xFFFFFFFF means -1 and the value is -0.5;
    // read as unsigned it would be about 2.1 billion. Type 11 is a FLOAT, passed as the raw bits
    // of 3.5.
    Fixture f(b, {b.Rational(300, 3, 4), b.Rational(301, uint32_t(-1), 2, 10), b.Longs(302, {fbits}, 11),
                  {303, 12, 1, dbl}, b.Rational(304, 1, 0), b.Shorts(305, {1})});
    float x = 0;
    double y = 0;
    EXPECT_EQ(ReadFloats(f.Get(300), &x, 1, f.doc), 1u);
    EXPECT_FLOAT_EQ(x, 0.75f);
    EXPECT_EQ(ReadFloats(f.Get(301), &x, 1, f.doc), 1u);
    EXPECT_FLOAT_EQ(x, -0.5f);
    EXPECT_EQ(ReadDoubles(f.Get(301), &y, 1, f.doc), 1u);
    EXPECT_DOUBLE_EQ(y, -0.5);
    EXPECT_EQ(ReadFloats(f.Get(302), &x, 1, f.doc), 1u);
    EXPECT_FLOAT_EQ(x, 3.5f);
    EXPECT_EQ(ReadDoubles(f.Get(303), &y, 1, f.doc), 1u);
    EXPECT_DOUBLE_EQ(y, -2.25);
    EXPECT_EQ(ReadFloats(f.Get(303), &x, 1, f.doc), 1u);
    EXPECT_FLOAT_EQ(x, -2.25f);
    // A zero denominator still counts as one value read, and the value is infinity.
    EXPECT_EQ(ReadFloats(f.Get(304), &x, 1, f.doc), 1u);
    EXPECT_TRUE(std::isinf(x));
    // The floating-point readers do not convert integer types: a SHORT gives kNotFound and not
    // 1.0.
    EXPECT_EQ(ReadFloats(f.Get(305), &x, 1, f.doc), rc::kNotFound);
    EXPECT_EQ(ReadFloats(f.Get(300), nullptr, 1, f.doc), rc::kInvalidArgument);
    EXPECT_EQ(ReadFloats(f.Get(300), &x, 1, nullptr), rc::kInvalidArgument);
  }
}

TEST(Entry, Text) {
  TiffBuilder b;
  Fixture f(b, {b.Ascii(269, "ABCD", false), b.Ascii(270, "a longer description"), b.Shorts(272, {5}),
                b.Ascii(305, "xy")});
  // One string serves all the calls, so ReadText has to replace the old content: after the 20
  // characters of tag 270, "xy" must leave a length of 2.
  DString s;
  ResultCode r;
  EXPECT_STREQ(ReadText(f.Get(269), &s, f.doc, &r), "ABCD");
  EXPECT_STREQ(ReadText(f.Get(270), &s, f.doc, &r), "a longer description");
  EXPECT_EQ(s.GetLength(), 20u);
  EXPECT_EQ(ReadText(f.Get(272), &s, f.doc, &r), nullptr);
  EXPECT_EQ(r, rc::kNotFound);
  EXPECT_STREQ(ReadText(f.Get(305), &s, f.doc, &r), "xy");
  EXPECT_EQ(s.GetLength(), 2u);
}

TEST(Entry, TextEarlyZeroAndPastTheEnd) {
  TiffBuilder b;
  // The explicit length of 9 keeps the zero and what follows it; built from the literal alone, the
  // string would end at "ab".
  std::string withZero("ab\0cdefgh", 9);
  TiffBuilder::Entry e = b.Ascii(271, withZero);
  Fixture f(b, {e});
  DString s;
  ResultCode r;
  EXPECT_STREQ(ReadText(f.Get(271), &s, f.doc, &r), "ab");
  EXPECT_EQ(s.GetLength(), 2u);
  // A text whose count runs past the end of the file: only what was read.
  TiffBuilder c;
  Fixture g(c, {c.Raw(270, 2, 1000, 0)});
  uint32_t at = uint32_t(g.stream.data.size() - 6);  // the last six bytes of the file
  TiffEntry* t = g.Get(270);
  SetEntryValueField(t, at);
  const char* text = ReadText(t, &s, g.doc, &r);
  ASSERT_NE(text, nullptr);
  // ReadText lowers the count in the entry itself from 1000 to the 6 bytes it got, so the next
  // call starts from the changed entry.
  EXPECT_EQ(t->count, 6u);
  EXPECT_LE(s.GetLength(), 6u);
  SetEntryValueField(t, 0x7FFFFFFF);
  EXPECT_EQ(ReadText(t, &s, g.doc, &r), nullptr);
  EXPECT_EQ(r, rc::kPositionOutOfFile);
}

TEST(Entry, ValuesPastTheEndOfTheStream) {
  TiffBuilder b;
  Fixture f(b, {b.Raw(300, 3, 100, 0), b.Raw(301, 4, 0x40000000, 0x10), b.Ascii(305, std::string(100, 'x'))});
  TiffEntry* e = f.Get(300);
  // Place the array so that only 3 values are complete before the end.
  SetEntryValueField(e, uint32_t(f.stream.data.size() - 7));
  uint16_t w[100];
  EXPECT_EQ(ReadU16s(e, w, 100, f.doc), 3u);
  SetEntryValueField(e, 0x7FFFFFF0);
  EXPECT_EQ(ReadU16s(e, w, 100, f.doc), rc::kPositionOutOfFile);
  // A count far beyond the file never allocates more than the file holds.
  MKStats before;
  // 0x40000000 LONGs are 2^32 bytes, a product that wraps to 0 in 32 bits. The peak is reset just
  // before the read so that largestRequest reflects this call and not the loading.
  MKResetPeak();
  MKGetStats(&before);
  std::vector<uint32_t> dst(16);
  EXPECT_EQ(ReadU32s(f.Get(301), dst.data(), 16, f.doc), 16u);
  MKStats after;
  MKGetStats(&after);
  EXPECT_LE(after.largestRequest, f.stream.data.size());
  // Asking for every value: the reader stops with a failure once the file ends.
  std::vector<uint32_t> all(1 << 20);
  EXPECT_EQ(ReadU32s(f.Get(301), all.data(), uint32_t(all.size()), f.doc), rc::kPositionOutOfFile);
}

TEST(Entry, SetEntryKeepsTagOrder) {
  EntryList list;
  SetEntry(&list, 273, 1, fieldtype::kLong);
  SetEntry(&list, 256, 2, fieldtype::kLong);
  SetEntry(&list, 279, 3, fieldtype::kLong);
  ASSERT_EQ(list.count, 3u);
  EXPECT_EQ(list[0].tag, 256);
  EXPECT_EQ(list[1].tag, 273);
  EXPECT_EQ(list[2].tag, 279);
  // Setting an existing tag overwrites its value and type in place, so the count stays 3.
  TiffEntry* e = SetEntry(&list, 273, 9, fieldtype::kShort);
  ASSERT_EQ(list.count, 3u);
  EXPECT_EQ(e->type, fieldtype::kShort);
  EXPECT_EQ(GetSingleValue(e), 9u);
  list.Clear();
}

TEST(Entry, SwapAndWriteRoundTrip) {
  // Each entry as a big-endian file holds it, and as it must be written back.
  struct Case {
    std::vector<uint8_t> file;
    uint32_t expectedValue;  // GetSingleValue or offset after the swap
  } cases[] = {
      {{0x01, 0x03, 0x00, 0x03, 0x00, 0x00, 0x00, 0x01, 0x12, 0x34, 0xAB, 0xCD}, 0x1234},  // SHORT, count 1
      {{0x01, 0x04, 0x00, 0x04, 0x00, 0x00, 0x00, 0x01, 0x12, 0x34, 0x56, 0x78}, 0x12345678},  // LONG
      {{0x01, 0x05, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x07, 0x09, 0x00, 0x00}, 0x07},  // BYTE
      {{0x01, 0x06, 0x00, 0x05, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x01, 0x00}, 0x100},  // RATIONAL offset
  };
  for (const Case& c : cases) {
    TiffDocument* doc = CreateDocument(0);
    // Declared after doc, but DestroyDocument runs at the end of the loop body, while s still
    // exists.
    VectorStream s;
    doc->stream = &s;
    doc->header = {kByteOrderBig, 42, 0};
    TiffEntry e;
    // The raw copy needs TiffEntry to have the file's layout: tag and type of 2 bytes each, then
    // count and value field of 4 each.
    std::memcpy(&e, c.file.data(), 12);
    EXPECT_EQ(SwapEntry(&e, doc), 1);
    if (ValuesInEntry(&e))
      EXPECT_EQ(GetSingleValue(&e), c.expectedValue);
    else
      EXPECT_EQ(EntryValueField(&e), c.expectedValue);
    ASSERT_EQ(WriteEntry(&e, doc), 0u);
    // The stream began empty, so its whole content is the written entry. The SHORT case also has
    // 0xABCD after its single value, and those unused bytes must survive the swap and the write.
    EXPECT_EQ(s.data, c.file);
    DestroyDocument(doc);
  }
  // A little-endian document converts nothing; no document: 0.
  TiffEntry e{};
  TiffDocument* doc = CreateDocument(0);
  doc->header = {kByteOrderLittle, 42, 0};
  EXPECT_EQ(SwapEntry(&e, doc), 1);
  EXPECT_EQ(SwapEntry(&e, nullptr), 0);
  DestroyDocument(doc);
}

}  // namespace
