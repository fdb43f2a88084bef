#include <gtest/gtest.h>

#include <vector>

#include "container/tiff_directory.h"
#include "container/tiff_document.h"
#include "platform/runtime.h"
#include "test_support.h"

namespace {

struct Doc {
  VectorStream stream;
  TiffDocument* doc;
  uint32_t count = 0;
  ResultCode result = 0;
  explicit Doc(std::vector<uint8_t> bytes) : stream(std::move(bytes)), doc(CreateDocument(0)) {
    doc->stream = &stream;
    result = doc->LoadPageTree(&count);
  }
  ~Doc() { DestroyDocument(doc); }
  std::vector<uint32_t> Offsets() {
    std::vector<uint32_t> v;
    for (uint32_t i = 0; i < doc->PageCount(); ++i) v.push_back(doc->PageAt(i)->ifdOffset);
    return v;
  }
};

TEST(DirectoryTree, ChainCountedOnceAndKept) {
  for (bool big : {false, true}) {
    TiffBuilder b(big);
    uint32_t a = b.AddPage(2, 2), c = b.AddPage(3, 3), d = b.AddPage(4, 4);
    b.SetFirst(a);
    b.Link(a, c);
    b.Link(c, d);
    Doc t(b.Bytes());
    EXPECT_EQ(t.result, 0u);
    EXPECT_EQ(t.count, 3u);
    EXPECT_EQ(t.Offsets(), (std::vector<uint32_t>{a, c, d}));
    EXPECT_EQ(t.doc->root->entries.count, 9u);
    EXPECT_EQ(t.doc->root->entries[0].tag, 256);  // swapped to host order
    int reads = t.stream.reads;
    uint32_t again = 0;
    EXPECT_EQ(t.doc->LoadPageTree(&again), 0u);
    EXPECT_EQ(again, 3u);
    EXPECT_EQ(t.stream.reads, reads);
  }
}

TEST(DirectoryTree, ChainEnds) {
  struct Case {
    const char* name;
    uint32_t (*link)(TiffBuilder&, uint32_t a, uint32_t c);  // returns c's next
    uint32_t expectedPages;
  };
  const Case cases[] = {
      {"next past the end", [](TiffBuilder&, uint32_t, uint32_t) { return 0x7FFFFFF0u; }, 2},
      {"self loop", [](TiffBuilder&, uint32_t, uint32_t c) { return c; }, 2},
      {"back to the first", [](TiffBuilder&, uint32_t a, uint32_t) { return a; }, 2},
      {"next inside the file but unreadable", [](TiffBuilder& b, uint32_t, uint32_t) {
         // An IFD that claims 65535 entries at the very end of the file.
         uint32_t at = uint32_t(b.bytes.size());
         b.Append16(b.bytes, 0xFFFF);
         b.Append32(b.bytes, 0);
         return at;
       }, 2},
  };
  for (const Case& c : cases) {
    TiffBuilder b;
    uint32_t p0 = b.AddPage(2, 2), p1 = b.AddPage(2, 2);
    b.SetFirst(p0);
    b.Link(p0, p1);
    b.Link(p1, c.link(b, p0, p1));
    Doc t(b.Bytes());
    EXPECT_EQ(t.result, 0u) << c.name;
    EXPECT_EQ(t.count, c.expectedPages) << c.name;
    EXPECT_EQ(t.doc->PageAt(1)->nextIfdOffset, 0u) << c.name;
    EXPECT_EQ(t.doc->PageAt(1)->next, nullptr) << c.name;
  }
}

TEST(DirectoryTree, WarningsOfBrokenBranches) {
  // Read through ReadDirectoryTree itself, which reports what the page count hides.
  TiffBuilder b;
  uint32_t p0 = b.AddPage(2, 2), p1 = b.AddPage(2, 2);
  b.SetFirst(p0);
  b.Link(p0, p1);
  uint32_t broken = uint32_t(b.bytes.size());
  b.Append16(b.bytes, 0x7000);
  b.Append32(b.bytes, 0);
  b.Link(p1, broken);
  VectorStream s(b.Bytes());
  TiffDocument* doc = CreateDocument(0);
  doc->stream = &s;
  ASSERT_EQ(doc->ReadHeader(), 0u);
  TiffDirectory* first = CreateDirectory(doc, nullptr);
  uint32_t counter = 0;
  EXPECT_EQ(first->ReadDirectoryTree(p0, &counter), rc::kWarnDirectoryCorrupted);
  EXPECT_EQ(counter, 2u);
  ASSERT_NE(first->next, nullptr);
  EXPECT_EQ(first->next->next, nullptr);
  EXPECT_EQ(first->next->nextIfdOffset, 0u);
  DestroyDirectory(first);
  // An IFD offset at or past the end fails outright.
  first = CreateDirectory(doc, nullptr);
  counter = 0;
  EXPECT_EQ(first->ReadDirectoryTree(uint32_t(s.data.size()), &counter), rc::kPositionOutOfFile);
  EXPECT_EQ(counter, 0u);
  DestroyDirectory(first);
  DestroyDocument(doc);
}

TEST(DirectoryTree, SubIfdsInPageOrder) {
  for (bool big : {false, true}) {
    TiffBuilder b(big);
    uint32_t s1 = b.AddPage(1, 1), s2 = b.AddPage(1, 1);
    b.Link(s1, s2);
    uint32_t page = b.AddPage(4, 4, {b.Longs(330, {s1}, 13)});
    uint32_t q = b.AddPage(5, 5);
    b.SetFirst(page);
    b.Link(page, q);
    Doc t(b.Bytes());
    EXPECT_EQ(t.count, 4u);
    EXPECT_EQ(t.Offsets(), (std::vector<uint32_t>{page, s1, s2, q}));
    TiffDirectory* p = t.doc->PageAt(0);
    TiffDirectory* sub = t.doc->PageAt(1);
    EXPECT_EQ(OwnerOf(sub), p);
    EXPECT_EQ(OwnerOf(t.doc->PageAt(2)), p);
    EXPECT_EQ(OwnerOf(t.doc->PageAt(3)), nullptr);
    EXPECT_EQ(OwnerOf(p), nullptr);
    // Successor walks the same order.
    std::vector<uint32_t> walked;
    for (TiffDirectory* d = t.doc->root; d; d = Successor(d)) walked.push_back(d->ifdOffset);
    EXPECT_EQ(walked, t.Offsets());
  }
}

TEST(DirectoryTree, SubIfdsArraysReadEveryValueInOrder) {
  // The page P has a SubIFDs array; its values name the chains A (A1 -> A2),
  // B and C, or damaged values. P's next is Q. Expected: the page order as
  // letters and the result of the tree reading.
  struct Case {
    const char* name;
    std::vector<char> values;  // 'A', 'B', 'C', 'P' (the page itself), 'x' past the end, '0'
    std::string order;
    ResultCode result;
  };
  const Case cases[] = {
      {"two values", {'A', 'B'}, "PAaBQ", rc::kOk},
      {"three values", {'A', 'B', 'C'}, "PAaBCQ", rc::kOk},
      {"the order of the array is kept", {'C', 'A'}, "PCAaQ", rc::kOk},
      {"a value repeated and one naming the page", {'B', 'P', 'B', 'A'}, "PBAaQ", rc::kOk},
      {"a value naming a member of an earlier chain", {'A', 'a', 'B'}, "PAaBQ", rc::kOk},
      {"zeros are no sub-IFDs", {'0', 'A', '0'}, "PAaQ", rc::kOk},
      {"the first value past the end", {'x', 'A', 'B'}, "PAaBQ", rc::kWarnSubDirectoryCorrupted},
      {"a middle value past the end", {'A', 'x', 'B'}, "PAaBQ", rc::kWarnSubDirectoryCorrupted},
      {"the last value past the end", {'A', 'B', 'x'}, "PAaBQ", rc::kWarnSubDirectoryCorrupted},
  };
  for (bool big : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (big ? ", big-endian" : ""));
      TiffBuilder b(big);
      uint32_t a2 = b.AddPage(2, 1), a1 = b.AddPage(1, 1), bb = b.AddPage(3, 1), cc = b.AddPage(4, 1);
      b.Link(a1, a2);
      uint32_t q = b.AddPage(6, 1);
      // The page goes last, so its own offset is known only afterwards:
      // its array is patched in place.
      std::vector<uint32_t> placeholder(c.values.size(), 0);
      uint32_t page = b.AddPage(5, 5, {b.Longs(330, placeholder, 13)});
      b.SetFirst(page);
      b.Link(page, q);
      std::vector<uint8_t> bytes = b.Bytes();
      auto u32 = [&](uint32_t at) {
        return big ? uint32_t(bytes[at]) << 24 | bytes[at + 1] << 16 | bytes[at + 2] << 8 | bytes[at + 3]
                   : uint32_t(bytes[at + 3]) << 24 | bytes[at + 2] << 16 | bytes[at + 1] << 8 | bytes[at];
      };
      auto put = [&](uint32_t at, uint32_t v) {
        for (int k = 0; k < 4; ++k) bytes[at + k] = uint8_t(big ? v >> (24 - 8 * k) : v >> (8 * k));
      };
      // Find the page's SubIFDs entry and its values.
      uint32_t n = big ? bytes[page] << 8 | bytes[page + 1] : bytes[page + 1] << 8 | bytes[page];
      uint32_t valuesAt = 0;
      for (uint32_t i = 0; i < n; ++i) {
        uint32_t e = page + 2 + 12 * i;
        uint32_t tagNo = big ? bytes[e] << 8 | bytes[e + 1] : bytes[e + 1] << 8 | bytes[e];
        if (tagNo == 330) valuesAt = c.values.size() == 1 ? e + 8 : u32(e + 8);
      }
      ASSERT_NE(valuesAt, 0u);
      for (size_t i = 0; i < c.values.size(); ++i) {
        const char v = c.values[i];
        put(valuesAt + 4 * uint32_t(i), v == 'A' ? a1 : v == 'a' ? a2 : v == 'B' ? bb : v == 'C' ? cc : v == 'P' ? page
                                        : v == 'x' ? 0x7FFFFFF0u : 0u);
      }
      VectorStream s(bytes);
      TiffDocument* doc = CreateDocument(0);
      doc->stream = &s;
      ASSERT_EQ(doc->ReadHeader(), 0u);
      TiffDirectory* first = CreateDirectory(doc, nullptr);
      uint32_t counter = 0;
      EXPECT_EQ(first->ReadDirectoryTree(page, &counter), c.result);
      doc->root = first;
      std::string order;
      for (uint32_t i = 0; i < doc->PageCount(); ++i) {
        TiffDirectory* d = doc->PageAt(i);
        const uint32_t o = d->ifdOffset;
        const char letter = o == page ? 'P' : o == a1 ? 'A' : o == a2 ? 'a' : o == bb ? 'B' : o == cc ? 'C' : o == q ? 'Q' : '?';
        order += letter;
        // Everything of the array's chains belongs to the page; only they are
        // marked as fixed by the array.
        const bool inArray = letter != 'P' && letter != 'Q';
        EXPECT_EQ(OwnerOf(d), inArray ? first : nullptr) << letter;
        EXPECT_EQ((d->flags & dirflag::kInSubArray) != 0, inArray) << letter;
      }
      EXPECT_EQ(order, c.order);
      EXPECT_EQ(counter, uint32_t(c.order.size()));
      EXPECT_EQ(first->subIfdCount, uint32_t(c.values.size()));
      std::vector<uint32_t> walked;
      for (TiffDirectory* d = first; d; d = Successor(d)) walked.push_back(d->ifdOffset);
      EXPECT_EQ(walked.size(), c.order.size());
      DestroyDocument(doc);  // frees the whole tree
    }
  }
}

TEST(DirectoryTree, SubIfdsArrayOutsideTheFileIsNotFollowed) {
  TiffBuilder b;
  uint32_t s1 = b.AddPage(1, 1), s2 = b.AddPage(1, 1);
  uint32_t page = b.AddPage(4, 4, {b.Longs(330, {s1, s2}, 13)});
  b.SetFirst(page);
  std::vector<uint8_t> bytes = b.Bytes();
  // The count becomes far more values than the file could hold.
  const uint32_t n = bytes[page] | bytes[page + 1] << 8;
  for (uint32_t i = 0; i < n; ++i) {
    uint32_t e = page + 2 + 12 * i;
    if ((bytes[e] | bytes[e + 1] << 8) == 330) bytes[e + 6] = 0x10;  // count 0x100002
  }
  VectorStream s(bytes);
  TiffDocument* doc = CreateDocument(0);
  doc->stream = &s;
  ASSERT_EQ(doc->ReadHeader(), 0u);
  TiffDirectory* first = CreateDirectory(doc, nullptr);
  uint32_t counter = 0;
  EXPECT_EQ(first->ReadDirectoryTree(page, &counter), rc::kWarnSubDirectoryCorrupted);
  EXPECT_EQ(counter, 1u);
  EXPECT_EQ(first->firstSub, nullptr);
  EXPECT_EQ(first->subIfdOffset, 0u);
  DestroyDirectory(first);
  DestroyDocument(doc);
}

TEST(DirectoryTree, SubIfdsArraySharedByManyDirectoriesIsReadInLinearTime) {
  // 3,000 chained pages share one SubIFDs array of 20,000 values past the end
  // of the file: every value read by every page would be 60 million reads.
  TiffBuilder b;
  const uint32_t first = b.AddPage(1, 1, {b.Longs(330, std::vector<uint32_t>(20000, 0x7FFFFFF0u), 13)});
  std::vector<uint8_t> head = b.Bytes();
  uint32_t values = 0;
  const uint32_t n = head[first] | head[first + 1] << 8;
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t e = first + 2 + 12 * i;
    if ((head[e] | head[e + 1] << 8) == 330)
      values = head[e + 8] | head[e + 9] << 8 | head[e + 10] << 16 | uint32_t(head[e + 11]) << 24;
  }
  ASSERT_NE(values, 0u);
  uint32_t prev = first;
  for (int k = 0; k < 3000; ++k) {
    const uint32_t page = b.AddPage(1, 1, {b.Raw(330, 13, 20000, values)});
    b.Link(prev, page);
    prev = page;
  }
  b.SetFirst(first);
  const std::vector<uint8_t> bytes = b.Bytes();
  VectorStream s(bytes);
  TiffDocument* doc = CreateDocument(0);
  doc->stream = &s;
  ASSERT_EQ(doc->ReadHeader(), 0u);
  TiffDirectory* root = CreateDirectory(doc, nullptr);
  uint32_t counter = 0;
  EXPECT_EQ(root->ReadDirectoryTree(first, &counter), rc::kWarnSubDirectoryCorrupted);
  EXPECT_EQ(counter, 3001u);
  EXPECT_LT(s.reads, int(bytes.size()) / 2);
  // The budget of array values runs out, not that of entries: every page
  // keeps its entries.
  for (TiffDirectory* d = root; d; d = d->next) ASSERT_NE(d->flags & dirflag::kEntriesLoaded, 0u);
  DestroyDirectory(root);
  DestroyDocument(doc);
}

TEST(DirectoryTree, SubIfdLoopsAreCut) {
  // Each case: the sub-IFD's own SubIFDs and next links, and the page order.
  struct Case {
    const char* name;
    bool subBackToPage, nextToSelf;
    int expectedPages;
  } cases[] = {
      {"sub back to its parent", true, false, 2},
      {"next to itself", false, true, 2},
      // Only the nearest loop on the path is cut: the next link (to the
      // sub-IFD itself) goes, the link back to the page is read once more and
      // then cut one level down.
      {"both", true, true, 3},
  };
  for (const Case& c : cases) {
    TiffBuilder b;
    uint32_t page = b.AddPage(4, 4, {b.Raw(330, 13, 1, 0)});
    std::vector<TiffBuilder::Entry> extra;
    if (c.subBackToPage) extra.push_back(b.Longs(330, {page}, 13));
    uint32_t sub = b.AddPage(2, 2, extra);
    b.SetFirst(page);
    uint16_t n = b.Get16At(page);
    for (uint16_t i = 0; i < n; ++i) {
      size_t at = page + 2 + 12 * i;
      if (b.Get16At(at) == 330) b.Put32At(at + 8, sub);
    }
    if (c.nextToSelf) b.Link(sub, sub);
    Doc t(b.Bytes());
    EXPECT_EQ(int(t.count), c.expectedPages) << c.name;
    std::vector<uint32_t> expected = {page, sub, page};
    expected.resize(c.expectedPages);
    EXPECT_EQ(t.Offsets(), expected) << c.name;
    EXPECT_EQ(t.doc->PageAt(1)->nextIfdOffset, 0u) << c.name;
  }
}

TEST(DirectoryTree, EmptyIfdStays) {
  TiffBuilder b;
  uint32_t empty = b.AddIfd({});
  uint32_t p = b.AddPage(2, 2);
  b.SetFirst(empty);
  b.Link(empty, p);
  Doc t(b.Bytes());
  EXPECT_EQ(t.count, 2u);
  EXPECT_EQ(t.doc->root->entries.count, 0u);
  EXPECT_FALSE(t.doc->root->flags & dirflag::kEntriesLoaded);
}

TEST(DirectoryTree, HeaderCases) {
  {
    Doc t({});
    EXPECT_TRUE(rc::IsFailure(t.result));  // the header read fails
    EXPECT_EQ(t.count, 0u);
  }
  {
    Doc t({'I', 'I', 42, 0, 0, 0, 0, 0});
    EXPECT_EQ(t.result, 0u);
    EXPECT_EQ(t.count, 0u);
  }
  {
    // Not a TIFF header: read as little-endian; the offset lies past the end.
    Doc t({'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0});
    EXPECT_EQ(t.result, 0u);
    EXPECT_EQ(t.count, 0u);
    EXPECT_EQ(t.doc->header.byteOrder, kByteOrderLittle);
    EXPECT_EQ(t.doc->header.magic, 42);
  }
}

// Writes a chain of n minimal pages straight into a byte vector.
std::vector<uint8_t> LongChain(uint32_t n) {
  TiffBuilder b;
  b.bytes.reserve(size_t(n) * 130);
  uint32_t prev = 0;
  for (uint32_t i = 0; i < n; ++i) {
    uint32_t at = b.AddPage(1, 1);
    if (prev)
      b.Link(prev, at);
    else
      b.SetFirst(at);
    prev = at;
  }
  return b.Bytes();
}

TEST(DirectoryTree, LongChainWithoutRecursion) {
  Doc t(LongChain(100000));
  EXPECT_EQ(t.count, 100000u);
  EXPECT_EQ(t.doc->PageAt(99999)->imageWidth, 0u);  // parameters load lazily
  EXPECT_NE(t.doc->PageAt(99999), nullptr);
  EXPECT_EQ(t.doc->PageAt(100000), nullptr);
  // Destroying the document frees the whole chain without recursion.
}

TEST(DirectoryTree, DeepSubNestingWithoutRecursion) {
  // Every page's only SubIFD is the next page down: a tree 50,000 levels deep.
  const uint32_t n = 50000;
  TiffBuilder b;
  std::vector<uint32_t> at(n);
  for (uint32_t i = 0; i < n; ++i) at[i] = b.AddPage(1, 1, {b.Raw(330, 13, 1, 0)});
  for (uint32_t i = 0; i + 1 < n; ++i) {
    uint16_t cnt = b.Get16At(at[i]);
    for (uint16_t k = 0; k < cnt; ++k)
      if (b.Get16At(at[i] + 2 + 12 * k) == 330) b.Put32At(at[i] + 2 + 12 * k + 8, at[i + 1]);
  }
  b.SetFirst(at[0]);
  Doc t(b.Bytes());
  EXPECT_EQ(t.count, n);
  EXPECT_EQ(t.doc->PageAt(n - 1)->ifdOffset, at[n - 1]);
}

TEST(DirectoryTree, SharedDirectoriesCannotExplode) {
  // Each IFD's SubIFDs and next both point at the following IFD: read as a
  // tree, this doubles with every level (2^40 directories). Reading must end
  // quickly, within what the file can back.
  const uint32_t levels = 40;
  TiffBuilder b;
  std::vector<uint32_t> at(levels);
  for (uint32_t i = 0; i < levels; ++i) at[i] = b.AddIfd({b.Raw(330, 13, 1, 0)});
  for (uint32_t i = 0; i + 1 < levels; ++i) {
    b.Put32At(at[i] + 2 + 8, at[i + 1]);
    b.Link(at[i], at[i + 1]);
  }
  b.SetFirst(at[0]);
  MKResetPeak();
  MKStats before;
  MKGetStats(&before);
  Doc t(b.Bytes());
  MKStats after;
  MKGetStats(&after);
  EXPECT_EQ(t.result, 0u);
  EXPECT_GT(t.count, levels);
  EXPECT_LE(t.count, t.stream.data.size() / 6 + 16);
  EXPECT_LT(after.peakBytes - before.liveBytes, 4u << 20);
}

TEST(DirectoryTree, OverlappingHugeIfdsStayWithinTheFile) {
  // A file of under a megabyte whose 2048 IFDs all claim 65535 entries,
  // chained 4 bytes apart: loading every entry list would take 1.6 GB.
  const uint32_t ifds = 2048;
  const uint32_t size = 8 + 4 * ifds + 2 + 12 * 65535 + 4 + 16;
  std::vector<uint8_t> bytes(size, 0);
  bytes[0] = bytes[1] = 'I';
  bytes[2] = 42;
  bytes[4] = 8;
  for (uint32_t k = 0; k < ifds; ++k) {
    uint32_t ifd = 8 + 4 * k;
    bytes[ifd] = 0xFF;
    bytes[ifd + 1] = 0xFF;
    uint32_t next = k + 1 < ifds ? ifd + 4 : 0;
    std::memcpy(&bytes[ifd + 2 + 12 * 65535], &next, 4);
  }
  MKResetPeak();
  MKStats before;
  MKGetStats(&before);
  Doc t(bytes);
  MKStats after;
  MKGetStats(&after);
  EXPECT_EQ(t.result, 0u);
  EXPECT_EQ(t.count, ifds);
  EXPECT_LT(after.peakBytes - before.liveBytes, uint64_t(8) * size);
}

}  // namespace
