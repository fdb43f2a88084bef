// Edits next to SubIFD chains: a page moved to the head of a sub chain, the
// head of a sub chain deleted, a page with a sub chain moved. The SubIFDs
// value is rewritten with the links, so the file reads back in the order the
// edit made, and no page drops out of it.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "container/page_editing.h"
#include "container/tiff_directory.h"
#include "container/tiff_document.h"
#include "test_support.h"

namespace {

// p0 -> p1 -> p2 in the main chain; the page named by `withSub` has a
// one-page SubIFD chain S. Returns the bytes and the offsets {p0, p1, p2, S}.
std::vector<uint8_t> File(int withSub, std::vector<uint32_t>* at) {
  TiffBuilder b;
  uint32_t s = b.AddPage(1, 1);
  std::vector<uint32_t> pages;
  for (int i = 0; i < 3; ++i) {
    std::vector<TiffBuilder::Entry> extra;
    if (i == withSub) extra.push_back(b.Longs(330, {s}, 13));
    pages.push_back(b.AddPage(uint32_t(2 + i), 2, extra));
  }
  b.SetFirst(pages[0]);
  b.Link(pages[0], pages[1]);
  b.Link(pages[1], pages[2]);
  *at = {pages[0], pages[1], pages[2], s};
  return b.Bytes();
}

std::vector<uint32_t> Order(const std::vector<uint8_t>& bytes) {
  VectorStream s(bytes);
  TiffDocument* doc = CreateDocument(0);
  doc->stream = &s;
  uint32_t n = 0;
  doc->LoadPageTree(&n);
  std::vector<uint32_t> v;
  for (uint32_t i = 0; i < n; ++i) v.push_back(doc->PageAt(i)->ifdOffset);
  DestroyDocument(doc);
  return v;
}

TEST(SubChainEdits, FileFollowsTheTree) {
  enum { P0, P1, P2, S };
  struct Case {
    const char* name;
    int withSub;
    bool move;
    int32_t first;
    uint32_t count, destination;
    std::vector<int> expected;
  } cases[] = {
      // Pages p0, S, p1, p2: p1 moved before S heads p0's sub chain.
      {"move to the head of a sub chain", P0, true, 2, 1, 1, {P0, P1, S, P2}},
      // The head of p0's sub chain deleted: p0 keeps no sub chain.
      {"delete the head of a sub chain", P0, false, 1, 1, 0, {P0, P1, P2}},
      // Pages p0, p1, S, p2: p1 moved to the front; its sub chain S stays in
      // its place, so p1 has no sub chain any more.
      {"move a page with a sub chain", P1, true, 1, 1, 0, {P1, P0, S, P2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint32_t> at;
    VectorStream s(File(c.withSub, &at));
    TiffDocument* doc = CreateDocument(0);
    doc->stream = &s;
    uint32_t n = 0;
    ASSERT_EQ(doc->LoadPageTree(&n), 0u);
    ASSERT_EQ(n, 4u);
    ResultCode r = c.move ? MovePagesOperation(doc, c.first, c.count, c.destination)
                          : DeletePagesOperation(doc, c.first, c.count);
    EXPECT_EQ(r, 0u);
    std::vector<uint32_t> expected;
    for (int i : c.expected) expected.push_back(at[i]);
    std::vector<uint32_t> memory;
    for (uint32_t i = 0; i < doc->PageCount(); ++i) memory.push_back(doc->PageAt(i)->ifdOffset);
    EXPECT_EQ(memory, expected);
    EXPECT_EQ(Order(s.data), expected);  // the file, read afresh
    DestroyDocument(doc);
  }
}

TEST(SubChainEdits, AFailedWriteLosesNoPageAndTheRewriteCompletes) {
  // Moving p1 to the head of p0's sub chain needs the SubIFDs value and next
  // links rewritten; fail each write in turn.
  for (int failAt = 0; failAt < 6; ++failAt) {
    SCOPED_TRACE(failAt);
    std::vector<uint32_t> at;
    VectorStream s(File(0, &at));
    TiffDocument* doc = CreateDocument(0);
    doc->stream = &s;
    uint32_t n = 0;
    ASSERT_EQ(doc->LoadPageTree(&n), 0u);
    s.writes = 0;
    s.failWriteAt = failAt;
    ResultCode r = MovePagesOperation(doc, 2, 1, 1);
    // Between the writes a page may be reached twice (through a sub chain and
    // a next chain); none may be lost.
    std::vector<uint32_t> reached = Order(s.data);
    std::sort(reached.begin(), reached.end());
    reached.erase(std::unique(reached.begin(), reached.end()), reached.end());
    std::vector<uint32_t> all = at;
    std::sort(all.begin(), all.end());
    EXPECT_EQ(reached, all) << "result " << std::hex << r;
    s.failWriteAt = -1;
    EXPECT_EQ(RewriteLinks(doc), 0u);
    EXPECT_EQ(Order(s.data), (std::vector<uint32_t>{at[0], at[1], at[3], at[2]}));
    DestroyDocument(doc);
  }
}

}  // namespace

namespace {

// Damaged files whose links cross: tree reading cuts a link that leads to a
// directory reached before, but the file still holds it. Deleting that
// directory must not let the cut link bring it back.
TEST(SubChainEdits, ADeletedPageReachedByACutLinkStaysDeleted) {
  enum { P0, P1, P2, S, S2 };
  struct Case {
    const char* name;
    int subValues;                // SubIFDs values of p1: 0, 1 (S) or 2 (S, S2)
    int cutFrom;                  // the directory whose next link leads back to p0
    std::vector<int> after;       // pages after deleting p0
    ResultCode result = rc::kOk;  // the delete's
  } cases[] = {
      {"a loop of the main chain", 0, P2, {P1, P2}},
      {"a sub chain leading back to the main chain", 1, S, {P1, S, P2}},
      // The links of an array's chains are never rewritten: refused, unchanged.
      {"a chain of a SubIFDs array", 2, S, {P0, P1, S, S2, P2}, rc::kUnsupportedLayout},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TiffBuilder b;
    std::vector<uint32_t> at(5, 0);
    at[S] = b.AddPage(1, 1);
    at[S2] = b.AddPage(1, 2);
    std::vector<uint32_t> subs(at.begin() + S, at.begin() + S + c.subValues);
    for (int i = 0; i < 3; ++i) {
      std::vector<TiffBuilder::Entry> extra;
      if (i == P1 && !subs.empty()) extra.push_back(b.Longs(330, subs, 13));
      at[i] = b.AddPage(uint32_t(2 + i), 2, extra);
    }
    b.SetFirst(at[P0]);
    b.Link(at[P0], at[P1]);
    b.Link(at[P1], at[P2]);
    b.Link(at[c.cutFrom], at[P0]);
    VectorStream s(b.Bytes());
    const std::vector<uint8_t> original = s.data;
    std::vector<uint32_t> before;
    for (int i : {P0, P1, S, S2, P2})
      if (i < S || i - S < c.subValues) before.push_back(at[i]);
    ASSERT_EQ(Order(s.data), before);

    TiffDocument* doc = CreateDocument(0);
    doc->stream = &s;
    uint32_t n = 0;
    ASSERT_EQ(doc->LoadPageTree(&n), 0u);
    EXPECT_EQ(DeletePagesOperation(doc, 0, 1), c.result);
    std::vector<uint32_t> expected;
    for (int i : c.after) expected.push_back(at[i]);
    EXPECT_EQ(Order(s.data), expected);  // the file, read afresh
    if (c.result != rc::kOk) EXPECT_EQ(s.data, original);
    DestroyDocument(doc);
  }
}

}  // namespace
