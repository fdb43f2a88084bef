/*
 * Exercises the growable array, the sorted property list and the operation list built on the
 * module's own allocator. Properties go in through the setters, then the tests look straight at
 * the elements, count and capacity to check order, replacement and growth. Out-of-memory paths are
 * reached by arming MKFailAfter just before one call and disarming it just after, before anything
 * is checked. Property lists sit in a guard that empties and frees them when a test ends, even
 * early.
 */
#include <gtest/gtest.h>

#include "container/growable_array.h"
#include "container/property_list.h"
#include "platform/runtime.h"

namespace {

// Removing from the back takes the last key each time. The array itself needs its own MKfree,
// because RemoveProperty keeps it even when the list becomes empty, as RemoveKeepsMemory checks.
struct ListGuard {
  PropertyList list{};
  ~ListGuard() {
    while (list.count) RemoveProperty(&list, list.elements[list.count - 1].key);
    MKfree(list.elements);
  }
};

// Valid for kText properties only: their value holds the address of a DStringW, while an integer
// property's value would be taken for a pointer. The result is a copy, so it outlives a later
// change to the property.
std::u16string Text(const Property* p) {
  auto* s = reinterpret_cast<DStringW*>(static_cast<uintptr_t>(p->value));
  return std::u16string(s->GetBuffer(), s->GetLength());
}

TEST(GrowableArray, GrowthRule) {
  // Growth goes past the bare need: 17 elements on a capacity of 16 give 24, and 5 on 4 give 8.
  // The last two cases check that asking for nothing allocates nothing and that a smaller request
  // does not shrink.
  struct Case {
    uint64_t capacity, required, expected;
  } cases[] = {{0, 1, 4}, {16, 17, 24}, {15, 16, 16}, {4, 5, 8}, {24, 25, 36}, {0, 0, 0}, {8, 3, 8}};
  for (const Case& c : cases) {
    GrowableArray<uint32_t> a;
    if (c.capacity) {
      ASSERT_TRUE(a.Grow(c.capacity));
    }
    ASSERT_EQ(a.capacity, c.capacity ? (c.capacity + 3) / 4 * 4 : 0u);
    // Grow(15) ends at 16, so an odd capacity can only be set by hand. Lowering the field is
    // harmless since the block behind it is at least that large.
    a.capacity = c.capacity;  // grown to exactly the case's capacity
    ASSERT_TRUE(a.Grow(c.required));
    EXPECT_EQ(a.capacity, c.expected) << c.capacity << " -> " << c.required;
    a.Clear();
  }
}

TEST(GrowableArray, FailedGrowthChangesNothing) {
  GrowableArray<uint32_t> a;
  ASSERT_TRUE(a.Append(7));
  // The same address after the failed call shows that the old block was neither moved nor
  // released.
  uint32_t* before = a.elements;
  MKFailAfter(1);  // the reallocation and the fallback allocation both fail
  bool grew = a.Grow(1000);
  MKFailAfter(0);
  EXPECT_FALSE(grew);
  EXPECT_EQ(a.elements, before);
  EXPECT_EQ(a.capacity, 4u);
  EXPECT_EQ(a.count, 1u);
  EXPECT_EQ(a[0], 7u);
  a.Clear();
  EXPECT_EQ(a.elements, nullptr);
  EXPECT_EQ(a.capacity, 0u);
}

TEST(PropertyList, SortedInsertAndSearch) {
  ListGuard g;
  ASSERT_EQ(SetIntProperty(&g.list, FourCC("ITYP"), 16), 1);
  ASSERT_EQ(SetIntProperty(&g.list, FourCC("COMP"), 5), 1);
  ASSERT_EQ(g.list.count, 2u);
  EXPECT_EQ(g.list.elements[0].key, FourCC("COMP"));
  EXPECT_EQ(g.list.elements[1].key, FourCC("ITYP"));
  // Keys compare as unsigned numbers: 0xFF... sorts last.
  ASSERT_EQ(SetIntProperty(&g.list, 0xFF000001, 1), 1);
  // The order is now 0x01000001, COMP, ITYP, 0xFF000001. A signed comparison would put the last
  // key first, as a negative number.
  ASSERT_EQ(SetIntProperty(&g.list, 0x01000001, 1), 1);
  EXPECT_EQ(g.list.elements[0].key, 0x01000001u);
  EXPECT_EQ(g.list.elements[3].key, 0xFF000001u);
  for (uint64_t i = 0; i < g.list.count; ++i) EXPECT_EQ(IndexOfProperty(&g.list, g.list.elements[i].key, nullptr), int64_t(i));
  // Setting an existing key replaces its value in place, so the count stays 4.
  SetIntProperty(&g.list, FourCC("COMP"), 8);
  EXPECT_EQ(g.list.count, 4u);
  int32_t v = 0;
  EXPECT_TRUE(GetIntProperty(&g.list, FourCC("COMP"), &v));
  EXPECT_EQ(v, 8);
}

TEST(PropertyList, SearchPositions) {
  ListGuard g;
  // Starts at a value no search here can return, which shows that a miss in an empty list still
  // writes the position.
  uint64_t pos = 99;
  EXPECT_EQ(IndexOfProperty(&g.list, 5, &pos), -1);
  EXPECT_EQ(pos, 0u);
  SetIntProperty(&g.list, 10, 0);
  EXPECT_EQ(IndexOfProperty(&g.list, 10, &pos), 0);
  EXPECT_EQ(pos, 0u);
  EXPECT_EQ(IndexOfProperty(&g.list, 11, &pos), -1);
  EXPECT_EQ(pos, 1u);
  EXPECT_EQ(IndexOfProperty(&g.list, 9, &pos), -1);
  EXPECT_EQ(pos, 0u);
  // With the 10 from above the list holds 10, 20, 40 and so on to 200, eleven keys with gaps
  // between them.
  for (uint32_t k = 20; k <= 200; k += 20) SetIntProperty(&g.list, k, int32_t(k));
  for (uint32_t k = 0; k <= 210; ++k) {
    int64_t i = IndexOfProperty(&g.list, k, &pos);
    // A plain linear scan gives the expected position, the number of smaller keys. For 50 that is
    // 3 with no match, for 60 it is 3 with a match, and above 200 it is 11, one past the last
    // element.
    uint64_t expectedPos = 0;
    while (expectedPos < g.list.count && g.list.elements[expectedPos].key < k) ++expectedPos;
    EXPECT_EQ(pos, expectedPos) << k;
    EXPECT_EQ(i >= 0, expectedPos < g.list.count && g.list.elements[expectedPos].key == k) << k;
  }
}

TEST(PropertyList, TextAndIntegerReplaceEachOther) {
  ListGuard g;
  ASSERT_EQ(SetTextProperty(&g.list, FourCC("TX02"), "hello", 5), 1);
  EXPECT_EQ(g.list.elements[0].type, proptype::kText);
  EXPECT_EQ(Text(&g.list.elements[0]), u"hello");
  // The length argument decides how much is taken, not the terminator: 3 of these 6 characters.
  ASSERT_EQ(SetTextProperty(&g.list, FourCC("TX02"), "abcdef", 3), 1);
  EXPECT_EQ(Text(&g.list.elements[0]), u"abc");
  MKStats before;
  MKGetStats(&before);
  ASSERT_EQ(SetIntProperty(&g.list, FourCC("TX02"), 3), 1);
  MKStats after;
  MKGetStats(&after);
  EXPECT_EQ(g.list.elements[0].type, proptype::kInteger);
  EXPECT_EQ(uint32_t(g.list.elements[0].value), 3u);
  EXPECT_LT(after.liveBlocks, before.liveBlocks);  // the text was released
  // A null text on a new key makes an empty text property.
  ASSERT_EQ(SetTextProperty(&g.list, FourCC("TX00"), nullptr, 0), 1);
  // Looked up by key because TX00 may stand before TX02, so a fixed index would depend on the sort
  // order.
  Property* p = FindProperty(&g.list, FourCC("TX00"));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->type, proptype::kText);
  EXPECT_EQ(Text(p), u"");
}

TEST(PropertyList, RemoveKeepsMemory) {
  ListGuard g;
  RemoveProperty(&g.list, 1);  // absent: nothing happens
  EXPECT_EQ(g.list.count, 0u);
  SetIntProperty(&g.list, 1, 1);
  SetTextProperty(&g.list, 2, "x", 1);
  RemoveProperty(&g.list, 1);
  ASSERT_EQ(g.list.count, 1u);
  EXPECT_EQ(g.list.elements[0].key, 2u);
  RemoveProperty(&g.list, 2);
  EXPECT_EQ(g.list.count, 0u);
  EXPECT_NE(g.list.elements, nullptr);
  EXPECT_EQ(g.list.capacity, 4u);
}

TEST(PropertyList, OutOfMemoryLeavesListIntact) {
  ListGuard g;
  for (uint32_t k = 1; k <= 4; ++k) SetIntProperty(&g.list, k, 0);
  for (uint32_t k = 10; k <= 13; ++k) SetIntProperty(&g.list, k, 0);
  // Growth runs 0, 4, 8, so eight keys fill the array exactly. Without a full array the next
  // insert would need no allocation and the armed failure would not be met.
  ASSERT_EQ(g.list.count, g.list.capacity);
  MKFailAfter(1);  // both the reallocation and the fresh allocation fail
  int r2 = SetIntProperty(&g.list, 20, 1);
  MKFailAfter(0);
  EXPECT_EQ(r2, 0);
  EXPECT_EQ(g.list.count, 8u);
  EXPECT_EQ(FindProperty(&g.list, 20), nullptr);
  MKFailAfter(1);  // the string allocation fails
  int r3 = SetTextProperty(&g.list, 30, "abc", 3);
  MKFailAfter(0);
  EXPECT_EQ(r3, 0);
  EXPECT_EQ(FindProperty(&g.list, 30), nullptr);
}

TEST(OperationList, AppendAndDropOnFailure) {
  OperationList ops{};
  AppendOperation(&ops, 2, 0);
  AppendOperation(&ops, 14, 1);
  ASSERT_EQ(ops.count, 2u);
  EXPECT_EQ(ops.elements[0].code, 2u);
  EXPECT_EQ(ops.elements[1].code, 14u);
  EXPECT_EQ(ops.elements[1].argument, 1u);
  // Four entries fill the first allocation, so the fifth append has to grow the array, fails and
  // is dropped, leaving the count at 4.
  for (int i = 0; i < 2; ++i) AppendOperation(&ops, 7, 0);
  MKFailAfter(1);
  AppendOperation(&ops, 8, 0);
  MKFailAfter(0);
  EXPECT_EQ(ops.count, 4u);
  MKfree(ops.elements);
}

}  // namespace
