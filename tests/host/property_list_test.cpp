/*
 * Checks the host's property list, an array of key and value elements kept in ascending key order,
 * by changing it through the host functions and then reading its fields directly. Each fixture
 * test starts with an empty list and ends with a count of the runtime's live blocks, so every test
 * that replaces, removes or clears a value is a leak test as well. Allocation failures are
 * switched on and off through MKFailAfter, which acts on the whole runtime and not on one list.
 * The last two tests need no list and cover key names and UTF-16 conversion.
 */
#include "host/property_list.h"

#include <gtest/gtest.h>

#include "platform/runtime.h"

namespace {

class PropertyListTest : public ::testing::Test {
 protected:
  // The count is taken before the test allocates and compared with the one at the end, so blocks
  // that were live earlier do not matter.
  void SetUp() override { MKGetStats(&before_); }
  void TearDown() override {
    // The list goes first, or its own blocks would count as leaked. A test may have freed it
    // already, so FreeProperties has to accept an emptied list.
    host::FreeProperties(list_);
    // Zero turns failure injection off, so a test that ended early with it on cannot make the next
    // one fail.
    MKFailAfter(0);
    MKStats after;
    MKGetStats(&after);
    EXPECT_EQ(after.liveBlocks, before_.liveBlocks) << "the list leaked runtime memory";
  }
  PropertyList list_{nullptr, 0, 0};
  MKStats before_{};
};

TEST_F(PropertyListTest, KeepsKeysSortedAsUnsignedNumbers) {
  ASSERT_TRUE(host::SetIntProperty(list_, FourCC("ITYP"), 16));
  ASSERT_TRUE(host::SetIntProperty(list_, FourCC("COMP"), 5));
  // Read as a signed number this key would be negative and sort first; it has to come last. FourCC
  // puts the first character in the top byte, so the text keys sort alphabetically.
  ASSERT_TRUE(host::SetIntProperty(list_, 0xF0000000u, 1));  // above every ASCII key as unsigned
  ASSERT_TRUE(host::SetIntProperty(list_, 0x4C494701u, 7));
  ASSERT_TRUE(host::SetIntProperty(list_, FourCC("BPP "), 24));
  ASSERT_EQ(list_.count, 5u);
  EXPECT_EQ(list_.elements[0].key, FourCC("BPP "));
  EXPECT_EQ(list_.elements[1].key, FourCC("COMP"));
  EXPECT_EQ(list_.elements[2].key, FourCC("ITYP"));
  EXPECT_EQ(list_.elements[3].key, 0x4C494701u);
  EXPECT_EQ(list_.elements[4].key, 0xF0000000u);
  EXPECT_TRUE(host::PropertiesWellFormed(list_));
}

TEST_F(PropertyListTest, SettingAnExistingKeyReplacesItsValue) {
  ASSERT_TRUE(host::SetIntProperty(list_, FourCC("DPIX"), 72));
  ASSERT_TRUE(host::SetIntProperty(list_, FourCC("DPIX"), 300));
  ASSERT_EQ(list_.count, 1u);
  const Property* p = host::FindProperty(list_, FourCC("DPIX"));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->type, proptype::kInteger);
  EXPECT_EQ(host::IntValue(*p), 300u);
  // An integer fills only the low 32 bits of the 64-bit value; the upper half has to be zero.
  EXPECT_EQ(p->value >> 32, 0u);
  EXPECT_EQ(host::FindProperty(list_, FourCC("DPIY")), nullptr);
}

TEST_F(PropertyListTest, TextAndIntegerReplaceEachOther) {
  // The literal is split because a hex escape takes in every hex digit that follows, and the
  // letter e would be read as part of \x9F.
  ASSERT_TRUE(host::SetTextPropertyUtf8(list_, FourCC("TX02"),
                                        "Gr\xC3\xBC\xC3\x9F"
                                        "e"));
  Property* p = host::FindProperty(list_, FourCC("TX02"));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->type, proptype::kText);
  EXPECT_EQ(host::TextValue(*p), u"Grüße");
  EXPECT_EQ(host::TextValueUtf8(*p),
            "Gr\xC3\xBC\xC3\x9F"
            "e");
  ASSERT_TRUE(host::SetTextProperty(list_, FourCC("TX02"), u"second"));
  EXPECT_EQ(host::TextValue(*host::FindProperty(list_, FourCC("TX02"))), u"second");
  // An integer on a text key releases the text (the leak check in TearDown).
  ASSERT_TRUE(host::SetIntProperty(list_, FourCC("TX02"), 3));
  p = host::FindProperty(list_, FourCC("TX02"));
  EXPECT_EQ(p->type, proptype::kInteger);
  // Asking an integer property for its text gives an empty view; the number is not taken for a
  // string.
  EXPECT_EQ(host::TextValue(*p), u"");
  // Empty text is still text, so the type has to be checked to tell it from an integer.
  ASSERT_TRUE(host::SetTextProperty(list_, FourCC("TX02"), u""));
  EXPECT_EQ(host::FindProperty(list_, FourCC("TX02"))->type, proptype::kText);
}

TEST_F(PropertyListTest, RemoveAndClearKeepMemoryFreeReleasesIt) {
  // Adding k raises the last character: 5 gives K005, 10 gives "K00:" and 19 gives K00C, so all
  // twenty keys differ and stay printable.
  for (uint32_t k = 0; k < 20; ++k) ASSERT_TRUE(host::SetIntProperty(list_, FourCC("K000") + k, k));
  ASSERT_TRUE(host::SetTextPropertyUtf8(list_, FourCC("TX00"), "title"));
  EXPECT_FALSE(host::RemoveProperty(list_, FourCC("ABSE")));
  EXPECT_EQ(list_.count, 21u);
  EXPECT_TRUE(host::RemoveProperty(list_, FourCC("K005")));
  EXPECT_EQ(host::FindProperty(list_, FourCC("K005")), nullptr);
  // The elements behind the removed one have to keep their own values: K006 still holds 6.
  EXPECT_EQ(host::IntValue(*host::FindProperty(list_, FourCC("K006"))), 6u);
  EXPECT_EQ(list_.count, 20u);
  EXPECT_TRUE(host::PropertiesWellFormed(list_));
  uint64_t capacity = list_.capacity;
  // Clearing empties the list but keeps its array for reuse. The text under TX00 must be released
  // on the way, or the check in TearDown fails.
  host::ClearProperties(list_);
  EXPECT_EQ(list_.count, 0u);
  EXPECT_EQ(list_.capacity, capacity);
  EXPECT_NE(list_.elements, nullptr);
  host::FreeProperties(list_);
  EXPECT_EQ(list_.elements, nullptr);
  EXPECT_EQ(list_.capacity, 0u);
}

TEST_F(PropertyListTest, GrowsByTheModulesRule) {
  ASSERT_TRUE(host::SetIntProperty(list_, 1, 1));
  EXPECT_EQ(list_.capacity, 4u);  // small arrays grow to a multiple of 4
  for (uint32_t k = 2; k <= 16; ++k) ASSERT_TRUE(host::SetIntProperty(list_, k, k));
  EXPECT_EQ(list_.capacity, 16u);
  ASSERT_TRUE(host::SetIntProperty(list_, 17, 17));
  // The 17th element no longer fits in 16, and 16 + 16 / 2 = 24.
  EXPECT_EQ(list_.capacity, 24u);  // by half from 16 on
}

TEST_F(PropertyListTest, FailedGrowthLeavesTheListUnchanged) {
  // Four elements fill the capacity of 4 exactly, so the fifth key below cannot go in without a
  // new allocation.
  for (uint32_t k = 1; k <= 4; ++k) ASSERT_TRUE(host::SetIntProperty(list_, k, k * 10));
  Property* elements = list_.elements;
  MKFailAfter(1);  // every allocation fails from the next one on
  EXPECT_FALSE(host::SetIntProperty(list_, 5, 50));
  // Key 3 exists, so its value changes from 30 to 33 in place, even while every allocation fails.
  EXPECT_TRUE(host::SetIntProperty(list_, 3, 33));  // no growth needed
  MKFailAfter(0);
  EXPECT_EQ(list_.count, 4u);
  EXPECT_EQ(list_.capacity, 4u);
  EXPECT_EQ(list_.elements, elements);
  EXPECT_EQ(host::IntValue(*host::FindProperty(list_, 3)), 33u);
  EXPECT_EQ(host::FindProperty(list_, 5), nullptr);
}

TEST_F(PropertyListTest, RunningOutOfMemoryLeavesTheListUnchanged) {
  ASSERT_TRUE(host::SetIntProperty(list_, 2, 2));
  MKFailAfter(1);
  // One element leaves room in the array, so it is the string that fails. Key 2 must keep its
  // integer, which means the old value may go only once the new text exists.
  EXPECT_FALSE(host::SetTextPropertyUtf8(list_, 2, "x"));  // the string cannot be made
  MKFailAfter(1);
  // For a new key the failure must not leave a half-made element behind; the count stays 1.
  EXPECT_FALSE(host::SetTextPropertyUtf8(list_, 3, "x"));
  MKFailAfter(0);
  EXPECT_EQ(list_.count, 1u);
  EXPECT_EQ(host::FindProperty(list_, 2)->type, proptype::kInteger);
  EXPECT_EQ(host::IntValue(*host::FindProperty(list_, 2)), 2u);
  EXPECT_TRUE(host::PropertiesWellFormed(list_));
}

TEST_F(PropertyListTest, WellFormedDetectsDisorder) {
  ASSERT_TRUE(host::SetIntProperty(list_, 1, 1));
  ASSERT_TRUE(host::SetIntProperty(list_, 2, 2));
  std::swap(list_.elements[0], list_.elements[1]);
  EXPECT_FALSE(host::PropertiesWellFormed(list_));
  // After the swap the keys were 2, 1; this makes them 1, 1. Well-formed means strictly ascending,
  // so equal neighbours fail too.
  list_.elements[0].key = 1;  // a duplicate
  EXPECT_FALSE(host::PropertiesWellFormed(list_));
}

TEST(KeyName, PrintableKeysStandAsTheyAreOthersInHex) {
  EXPECT_EQ(host::KeyName(FourCC("BPP ")), "BPP ");
  EXPECT_EQ(host::KeyName(FourCC("ITYP")), "ITYP");
  // One unprintable byte, here the last, turns the whole name into hex. 0x7F in the next case lies
  // just above the printable range, while the space in "BPP " belongs to it.
  EXPECT_EQ(host::KeyName(0x4C494701u), "0x4C494701");
  EXPECT_EQ(host::KeyName(0x7F414141u), "0x7F414141");
}

TEST(Utf16ToUtf8, EncodesPairsAndReplacesLoneSurrogates) {
  EXPECT_EQ(host::Utf16ToUtf8(u"A\u00e9\u20ac"), "A\xC3\xA9\xE2\x82\xAC");
  EXPECT_EQ(host::Utf16ToUtf8(u"\U0001F600"), "\xF0\x9F\x98\x80");
  // The high surrogate is followed by an ordinary letter. It becomes U+FFFD, the bytes EF BF BD,
  // and the b after it must not be swallowed as its other half.
  const char16_t lone[] = {u'a', char16_t(0xD800), u'b'};
  EXPECT_EQ(host::Utf16ToUtf8(std::u16string_view(lone, 3)),
            "a\xEF\xBF\xBD"
            "b");
}

}  // namespace
