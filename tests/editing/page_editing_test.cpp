// Deleting and moving pages: files written by libtiff are edited through the
// entry points, then read back by a fresh document and by libtiff, page by
// page by their pixels. A stream that fails at each write or seek in turn
// checks every state an interrupted edit can leave behind, and that the next
// rewrite finishes the edit.
#include "container/page_editing.h"

#include <gtest/gtest.h>
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "container/tiff_directory.h"
#include "container/tiff_document.h"
#include "libtiff_files.h"
#include "page_chain.h"
#include "platform/runtime.h"
#include "plugin/operations.h"
#include "solid_page.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

// A memory stream that can also fail its n-th seek.
class FaultStream : public VectorStream {
 public:
  using VectorStream::VectorStream;
  int failSeekAt = -1;
  int64_t Seek(uint32_t origin, int64_t offset) override {
    if (seeks == failSeekAt) {
      ++seeks;
      return StreamFailure(0x820203EB);
    }
    return VectorStream::Seek(origin, offset);
  }
};

constexpr int kSubId = 100;
constexpr uint8_t PixelOf(int id) { return id == kSubId ? 250 : uint8_t(10 + 20 * id); }
int IdOfPixel(int v) { return v == 250 ? kSubId : (v - 10) / 20; }

using editing_files::LibtiffCopy;
using editing_files::ReadFile;
fs::path TempPath() { return editing_files::TempTiffPath("editing"); }

// Pages 0 .. pages-1 of 8x8 grey pixels, each its own value; page subAt gets
// one SubIFD (id kSubId) written just after it.
std::vector<uint8_t> MakeFile(int pages, bool bigEndian, int subAt) {
  const fs::path p = TempPath();
  TIFF* t = TIFFOpen(p.c_str(), bigEndian ? "wb" : "wl");
  EXPECT_NE(t, nullptr);
  if (!t) return {};
  auto page = [&](int id, bool withSub) {
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, 8);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, 8);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 8);
    if (withSub) {
      uint64_t zero = 0;
      TIFFSetField(t, TIFFTAG_SUBIFD, 1, &zero);
    }
    std::vector<uint8_t> px(64, PixelOf(id));
    EXPECT_EQ(TIFFWriteEncodedStrip(t, 0, px.data(), 64), 64);
    EXPECT_TRUE(TIFFWriteDirectory(t));
  };
  for (int k = 0; k < pages; ++k) {
    page(k, k == subAt);
    if (k == subAt) page(kSubId, false);
  }
  TIFFClose(t);
  std::vector<uint8_t> bytes = ReadFile(p);
  fs::remove(p);
  return bytes;
}

// Raw reading of the file's bytes, independent of the module.
struct Raw {
  const std::vector<uint8_t>& b;
  bool Big() const { return b[0] == 'M'; }
  uint32_t U16(uint64_t at) const {
    if (at + 2 > b.size()) return 0;
    return Big() ? uint32_t(b[at] << 8 | b[at + 1]) : uint32_t(b[at] | b[at + 1] << 8);
  }
  uint32_t U32(uint64_t at) const { return Big() ? (U16(at) << 16 | U16(at + 2)) : (U16(at) | U16(at + 2) << 16); }
  uint64_t LinkAt(uint32_t ifd) const { return uint64_t(ifd) + 2 + 12 * uint64_t(U16(ifd)); }
  // Id of the page whose IFD is at ifd, from the first byte of its strip.
  int IdAt(uint32_t ifd) const {
    for (uint32_t i = 0, n = U16(ifd); i < n; ++i) {
      const uint64_t e = uint64_t(ifd) + 2 + 12 * i;
      if (U16(e) != 273) continue;
      const uint32_t strip = U16(e + 2) == 3 ? U16(e + 8) : U32(e + 8);
      return strip < b.size() ? IdOfPixel(b[strip]) : -1;
    }
    return -1;
  }
  // The next chain from the header, up to the first IFD seen twice.
  std::vector<uint32_t> Chain(bool* loop) const {
    std::vector<uint32_t> offsets;
    *loop = false;
    for (uint32_t at = U32(4); at != 0 && at < b.size(); at = U32(LinkAt(at))) {
      if (std::find(offsets.begin(), offsets.end(), at) != offsets.end()) {
        *loop = true;
        break;
      }
      offsets.push_back(at);
    }
    return offsets;
  }
};

// Page ids in page order as a fresh document reads the bytes.
std::vector<int> OurOrder(const std::vector<uint8_t>& bytes) {
  VectorStream s(bytes);
  TiffDocument* doc = CreateDocument(0);
  doc->stream = &s;
  uint32_t n = 0;
  EXPECT_EQ(doc->LoadPageTree(&n), 0u);
  std::vector<int> ids;
  for (uint32_t i = 0; i < n; ++i) ids.push_back(Raw{bytes}.IdAt(doc->PageAt(i)->ifdOffset));
  DestroyDocument(doc);
  return ids;
}

std::vector<int> MemoryOrder(TiffDocument* doc, const std::vector<uint8_t>& bytes) {
  std::vector<int> ids;
  for (uint32_t i = 0, n = doc->PageCount(); i < n; ++i) ids.push_back(Raw{bytes}.IdAt(doc->PageAt(i)->ifdOffset));
  return ids;
}

// Page ids of the main chain as libtiff reads it, by the pixels it decodes;
// libtiff's errors go to *errors (warnings, such as loops, do not).
std::vector<int> LibtiffOrder(const std::vector<uint8_t>& bytes, std::string* errors) {
  const LibtiffCopy copy(bytes, "editing");
  std::vector<int> ids;
  if (TIFF* t = TIFFOpen(copy.path.c_str(), "r")) {
    do {
      std::vector<uint8_t> row(size_t(TIFFScanlineSize(t)) + 1);
      if (TIFFReadScanline(t, row.data(), 0, 0) < 0) break;
      ids.push_back(IdOfPixel(row[0]));
    } while (TIFFReadDirectory(t));
    TIFFClose(t);
  }
  *errors = LibtiffCopy::Errors();
  return ids;
}

std::string Text(const std::vector<int>& ids) {
  std::string s;
  for (int id : ids) s += (s.empty() ? "" : ",") + std::to_string(id);
  return "[" + s + "]";
}

// Byte positions an edit may change: the header and every IFD's next link.
std::set<uint64_t> LinkBytes(const std::vector<uint8_t>& bytes) {
  std::set<uint64_t> allowed = {0, 1, 2, 3, 4, 5, 6, 7};
  VectorStream s(bytes);
  TiffDocument* doc = CreateDocument(0);
  doc->stream = &s;
  uint32_t n = 0;
  doc->LoadPageTree(&n);
  for (uint32_t i = 0; i < n; ++i)
    for (uint64_t k = 0; k < 4; ++k) allowed.insert(Raw{bytes}.LinkAt(doc->PageAt(i)->ifdOffset) + k);
  DestroyDocument(doc);
  return allowed;
}

enum class Op { kDelete, kMove };

ResultCode RunEdit(Op op, TiffDocument* doc, HostStream* s, int32_t first, uint32_t count, uint32_t dest) {
  return op == Op::kDelete ? DeletePages(doc, first, count, s, nullptr)
                           : MovePages(doc, first, count, dest, s, nullptr);
}

std::vector<int> Initial(int pages, int subAt) {
  std::vector<int> ids;
  for (int k = 0; k < pages; ++k) {
    ids.push_back(k);
    if (k == subAt) ids.push_back(kSubId);
  }
  return ids;
}

struct EditCase {
  const char* name;
  int pages;
  int subAt;  // page with one SubIFD, or -1
  Op op;
  int32_t first;
  uint32_t count;
  uint32_t destination;
  ResultCode result;
  std::vector<int> order;      // page order afterwards (for a failure: unchanged)
  std::vector<int> mainChain;  // the next chain as libtiff lists it, when it differs
};

const EditCase kEditCases[] = {
    {"delete two from page 1", 4, -1, Op::kDelete, 1, 2, 0, 0, {0, 3}, {}},
    {"delete page 0", 3, -1, Op::kDelete, 0, 1, 0, 0, {1, 2}, {}},
    {"delete the last two with first -1", 4, -1, Op::kDelete, -1, 2, 0, 0, {0, 1}, {}},
    {"delete the last page", 3, -1, Op::kDelete, 2, 1, 0, 0, {0, 1}, {}},
    {"delete a count beyond the end", 4, -1, Op::kDelete, 2, 10, 0, 0, {0, 1}, {}},
    {"delete with first -1 and a count beyond the pages", 3, -1, Op::kDelete, -1, 7, 0, 0, {}, {}},
    {"delete from page T", 4, -1, Op::kDelete, 4, 1, 0, 0x82660004, {}, {}},
    {"delete count 0", 4, -1, Op::kDelete, 1, 0, 0, 0x82660001, {}, {}},
    {"delete a page with a sub-IFD", 4, 1, Op::kDelete, 1, 1, 0, 0, {0, kSubId, 2, 3}, {0, kSubId, 2, 3}},
    {"delete the page before a page with a sub-IFD", 3, 1, Op::kDelete, 0, 1, 0, 0, {1, kSubId, 2}, {1, 2}},
    {"move page 0 to the end", 3, -1, Op::kMove, 0, 1, 3, 0, {1, 2, 0}, {}},
    {"move page 0 to destination first + count", 3, -1, Op::kMove, 0, 1, 1, 0, {0, 1, 2}, {}},
    {"move page 0 to destination 0", 3, -1, Op::kMove, 0, 1, 0, 0x82660001, {}, {}},
    {"move pages 2 and 3 to the front", 4, -1, Op::kMove, 2, 2, 0, 0, {2, 3, 0, 1}, {}},
    {"move page 3 of 5 to the front", 5, -1, Op::kMove, 3, 1, 0, 0, {3, 0, 1, 2, 4}, {}},
    {"move pages 1 and 2 before page 4", 5, -1, Op::kMove, 1, 2, 4, 0, {0, 3, 1, 2, 4}, {}},
    {"move the first two to the end", 5, -1, Op::kMove, 0, 2, 5, 0, {2, 3, 4, 0, 1}, {}},
    {"move the last two to page 1 (first -1)", 5, -1, Op::kMove, -1, 2, 1, 0, {0, 3, 4, 1, 2}, {}},
    {"move the last page to the front", 4, -1, Op::kMove, 3, 1, 0, 0, {3, 0, 1, 2}, {}},
    {"move with a destination beyond the pages", 3, -1, Op::kMove, 0, 1, 99, 0, {1, 2, 0}, {}},
    {"move into the moved range", 5, -1, Op::kMove, 1, 2, 2, 0x82660001, {}, {}},
    {"move from page T", 3, -1, Op::kMove, 3, 1, 0, 0x82660004, {}, {}},
    {"move a page to the end past a page with a sub-IFD", 3, 1, Op::kMove, 0, 1, 4, 0, {1, kSubId, 2, 0}, {1, 2, 0}},
    {"move a page before the page after a sub-IFD", 3, 1, Op::kMove, 0, 1, 3, 0, {1, kSubId, 0, 2}, {1, 0, 2}},
};

class EditTable : public ::testing::TestWithParam<bool> {};

TEST_P(EditTable, ResultsOrderAndBytes) {
  const bool big = GetParam();
  for (const EditCase& c : kEditCases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> before = MakeFile(c.pages, big, c.subAt);
    ASSERT_FALSE(before.empty());
    ASSERT_EQ(OurOrder(before), Initial(c.pages, c.subAt));
    FaultStream s(before);
    TiffDocument* doc = CreateDocument(0);
    EXPECT_EQ(RunEdit(c.op, doc, &s, c.first, c.count, c.destination), c.result);
    if (c.result != 0) {
      EXPECT_EQ(s.data, before) << "a refused edit changed the file";
      EXPECT_EQ(MemoryOrder(doc, before), Initial(c.pages, c.subAt));
      DestroyDocument(doc);
      continue;
    }
    EXPECT_EQ(MemoryOrder(doc, s.data), c.order);
    EXPECT_EQ(OurOrder(s.data), c.order);
    ASSERT_EQ(s.data.size(), before.size());
    const std::set<uint64_t> allowed = LinkBytes(before);
    for (size_t i = 0; i < before.size(); ++i)
      if (before[i] != s.data[i]) {
        EXPECT_TRUE(allowed.count(i)) << "byte " << i << " is not in a link field";
      }
    EXPECT_EQ(s.data[0], big ? 'M' : 'I');
    EXPECT_EQ(s.data[1], big ? 'M' : 'I');
    if (!c.order.empty()) {
      std::string errors;
      EXPECT_EQ(LibtiffOrder(s.data, &errors), c.mainChain.empty() ? c.order : c.mainChain);
      EXPECT_EQ(errors, "");
    } else {
      EXPECT_EQ(Raw{s.data}.U32(4), 0u) << "no pages left: the header names no IFD";
    }
    DestroyDocument(doc);
  }
}

INSTANTIATE_TEST_SUITE_P(ByteOrders, EditTable, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "BigEndian" : "LittleEndian"; });

TEST(PageEditing, DeletePageZeroPointsTheHeaderAtPageOne) {
  for (bool big : {false, true}) {
    const std::vector<uint8_t> before = MakeFile(3, big, -1);
    bool loop = false;
    const std::vector<uint32_t> chain = Raw{before}.Chain(&loop);
    ASSERT_EQ(chain.size(), 3u);
    FaultStream s(before);
    TiffDocument* doc = CreateDocument(0);
    ASSERT_EQ(DeletePages(doc, 0, 1, &s, nullptr), 0u);
    EXPECT_EQ(Raw{s.data}.U32(4), chain[1]);
    EXPECT_EQ(doc->header.firstIfdOffset, chain[1]);
    DestroyDocument(doc);
  }
}

// A move of page 3 to the front of 0..4: the tree edits leave the marks of the
// rules, and the rewrite clears them all.
TEST(PageEditing, MarksOfAMoveAreClearedByTheRewrite) {
  const std::vector<uint8_t> before = MakeFile(5, false, -1);
  FaultStream s(before);
  TiffDocument* doc = CreateDocument(0);
  doc->stream = &s;
  uint32_t n = 0;
  ASSERT_EQ(doc->LoadPageTree(&n), 0u);
  TiffDirectory* p[5];
  for (uint32_t i = 0; i < 5; ++i) p[i] = doc->PageAt(i);
  TiffDirectory* moved = p[3];
  EXPECT_EQ(Unlink(doc, moved), p[4]);
  EXPECT_TRUE(p[2]->flags & dirflag::kNextChanged);
  EXPECT_EQ(p[2]->next, p[4]);
  EXPECT_EQ(p[4]->parent, p[2]);
  InsertBefore(doc, p[0], moved);
  EXPECT_EQ(doc->root, moved);
  EXPECT_EQ(moved->next, p[0]);
  EXPECT_EQ(p[0]->parent, moved);
  EXPECT_EQ(MemoryOrder(doc, before), (std::vector<int>{3, 0, 1, 2, 4}));
  ASSERT_EQ(RewriteLinks(doc), 0u);
  for (uint32_t i = 0; i < 5; ++i) EXPECT_FALSE(p[i]->flags & dirflag::kNextChanged) << i;
  EXPECT_EQ(OurOrder(s.data), (std::vector<int>{3, 0, 1, 2, 4}));
  // Nothing is left to write: a second rewrite does not touch the stream.
  const int writes = s.writes;
  EXPECT_EQ(RewriteLinks(doc), 0u);
  EXPECT_EQ(s.writes, writes);
  DestroyDocument(doc);
}

// Unlinking a page with a sub chain puts the chain in its place, with the
// page's next chain after the chain's last directory.
TEST(PageEditing, UnlinkOfAPageWithASubChain) {
  const std::vector<uint8_t> before = MakeFile(3, true, 1);
  FaultStream s(before);
  TiffDocument* doc = CreateDocument(0);
  doc->stream = &s;
  uint32_t n = 0;
  ASSERT_EQ(doc->LoadPageTree(&n), 0u);
  ASSERT_EQ(n, 4u);
  TiffDirectory* owner = doc->PageAt(1);
  TiffDirectory* sub = doc->PageAt(2);
  TiffDirectory* after = doc->PageAt(3);
  ASSERT_EQ(owner->firstSub, sub);
  EXPECT_EQ(Unlink(doc, owner), sub);
  EXPECT_EQ(doc->PageAt(0)->next, sub);
  EXPECT_EQ(sub->parent, doc->PageAt(0));
  EXPECT_EQ(sub->next, after);
  EXPECT_EQ(after->parent, sub);
  EXPECT_TRUE(sub->flags & dirflag::kNextChanged);
  EXPECT_EQ(owner->flags & (dirflag::kNextChanged | dirflag::kSubChanged),
            dirflag::kNextChanged | dirflag::kSubChanged);
  EXPECT_EQ(owner->next, nullptr);
  EXPECT_EQ(owner->firstSub, nullptr);
  DestroyDirectory(owner);
  EXPECT_EQ(doc->PageCount(), 3u);
  DestroyDocument(doc);
}

// Long chains: a move and a delete deep in 3000 pages, every write failing in
// turn; pages are told apart by their IFD offsets.
std::vector<uint32_t> OurOffsets(const std::vector<uint8_t>& bytes) {
  VectorStream s(bytes);
  TiffDocument* doc = CreateDocument(0);
  doc->stream = &s;
  uint32_t n = 0;
  EXPECT_EQ(doc->LoadPageTree(&n), 0u);
  std::vector<uint32_t> offsets;
  for (uint32_t i = 0; i < n; ++i) offsets.push_back(doc->PageAt(i)->ifdOffset);
  DestroyDocument(doc);
  return offsets;
}

TEST(PageEditing, LongChainsKeepEveryPageThroughInterruptedEdits) {
  constexpr uint32_t kPages = 3000;
  const std::vector<uint8_t> before = pagechain::Make(kPages, true);
  const std::vector<uint32_t> initial = OurOffsets(before);
  ASSERT_EQ(initial.size(), kPages);
  struct Case {
    Op op;
    int32_t first;
    uint32_t count, destination;
  };
  for (const Case& c : {Case{Op::kMove, 2990, 10, 5}, Case{Op::kMove, 7, 3, 2500}, Case{Op::kDelete, 1000, 1500, 0}}) {
    SCOPED_TRACE(c.op == Op::kMove ? "move" : "delete");
    std::vector<uint32_t> expected = initial;
    std::vector<uint32_t> block(expected.begin() + c.first, expected.begin() + c.first + c.count);
    expected.erase(expected.begin() + c.first, expected.begin() + c.first + c.count);
    if (c.op == Op::kMove) {
      const uint32_t at = c.destination < uint32_t(c.first) ? c.destination : c.destination - c.count;
      expected.insert(expected.begin() + at, block.begin(), block.end());
    }
    bool completed = false;
    for (int k = 0; k < 20 && !completed; ++k) {
      SCOPED_TRACE("failing write " + std::to_string(k));
      FaultStream s(before);
      TiffDocument* doc = CreateDocument(0);
      doc->stream = &s;
      uint32_t n = 0;
      ASSERT_EQ(doc->LoadPageTree(&n), 0u);
      s.failWriteAt = s.writes + k;
      const ResultCode r = RunEdit(c.op, doc, &s, c.first, c.count, c.destination);
      if (r == 0) {
        completed = true;
      } else {
        std::vector<uint32_t> ours = OurOffsets(s.data);
        std::sort(ours.begin(), ours.end());
        EXPECT_EQ(std::adjacent_find(ours.begin(), ours.end()), ours.end()) << "a page listed twice";
        for (uint32_t at : expected) EXPECT_TRUE(std::binary_search(ours.begin(), ours.end(), at)) << at;
        s.failWriteAt = -1;
        EXPECT_EQ(RewriteLinks(doc), 0u);
      }
      EXPECT_EQ(OurOffsets(s.data), expected);
      DestroyDocument(doc);
    }
    EXPECT_TRUE(completed);
  }
}

// --- Interrupted edits ------------------------------------------------------

struct FaultCase {
  const char* name;
  int pages;
  int subAt;
  Op op;
  int32_t first;
  uint32_t count;
  uint32_t destination;
  std::vector<int> order;  // final page order
};

const FaultCase kFaultCases[] = {
    {"delete two from page 1", 4, -1, Op::kDelete, 1, 2, 0, {0, 3}},
    {"delete page 0", 3, -1, Op::kDelete, 0, 1, 0, {1, 2}},
    {"delete the last two", 4, -1, Op::kDelete, -1, 2, 0, {0, 1}},
    {"delete pages 0 and 1 of 4", 4, -1, Op::kDelete, 0, 2, 0, {2, 3}},
    {"delete a page with a sub-IFD", 4, 1, Op::kDelete, 1, 1, 0, {0, kSubId, 2, 3}},
    {"delete page 0 with its sub-IFD", 3, 0, Op::kDelete, 0, 1, 0, {kSubId, 1, 2}},
    {"move page 3 of 5 to the front", 5, -1, Op::kMove, 3, 1, 0, {3, 0, 1, 2, 4}},
    {"move page 0 to the end", 3, -1, Op::kMove, 0, 1, 3, {1, 2, 0}},
    {"move pages 2 and 3 to the front", 4, -1, Op::kMove, 2, 2, 0, {2, 3, 0, 1}},
    {"move pages 1 and 2 before page 4", 5, -1, Op::kMove, 1, 2, 4, {0, 3, 1, 2, 4}},
    {"move page 1 before page 3", 5, -1, Op::kMove, 1, 1, 3, {0, 2, 1, 3, 4}},
    {"move the first two to the end", 5, -1, Op::kMove, 0, 2, 5, {2, 3, 4, 0, 1}},
    {"move the last two to page 1", 5, -1, Op::kMove, -1, 2, 1, {0, 3, 4, 1, 2}},
    {"move the last page to the front", 4, -1, Op::kMove, 3, 1, 0, {3, 0, 1, 2}},
    {"move the last page to page 2", 5, -1, Op::kMove, 4, 1, 2, {0, 1, 4, 2, 3}},
    {"move a page to the end past a page with a sub-IFD", 3, 1, Op::kMove, 0, 1, 4, {1, kSubId, 2, 0}},
    {"delete the page after a page with a sub-IFD", 3, 0, Op::kDelete, 2, 1, 0, {0, kSubId, 2}},
};

bool Contains(const std::vector<int>& list, int id) { return std::find(list.begin(), list.end(), id) != list.end(); }

void CheckInterrupted(const FaultCase& c, bool big, bool failSeeks) {
  const std::vector<uint8_t> before = MakeFile(c.pages, big, c.subAt);
  ASSERT_FALSE(before.empty());
  // The same edit without faults gives the bytes every completed edit must give.
  std::vector<uint8_t> expected;
  {
    FaultStream s(before);
    TiffDocument* doc = CreateDocument(0);
    ASSERT_EQ(RunEdit(c.op, doc, &s, c.first, c.count, c.destination), 0u);
    ASSERT_EQ(OurOrder(s.data), c.order);
    expected = s.data;
    DestroyDocument(doc);
  }
  const std::vector<int> initial = Initial(c.pages, c.subAt);
  // Pages that must stay reachable: all of them for a move, those not being
  // deleted for a delete. libtiff lists the next chain only: of those, it must
  // list the ones on the next chain both before and after.
  const std::vector<int>& kept = c.order;
  std::vector<int> mainBoth;
  {
    std::string errors;
    const std::vector<int> mainBefore = LibtiffOrder(before, &errors);
    const std::vector<int> mainAfter = LibtiffOrder(expected, &errors);
    for (int id : mainAfter)
      if (Contains(mainBefore, id)) mainBoth.push_back(id);
  }
  int loops = 0;
  bool completed = false;
  for (int k = 0; k < 40 && !completed; ++k) {
    SCOPED_TRACE((failSeeks ? "failing seek " : "failing write ") + std::to_string(k));
    FaultStream s(before);
    TiffDocument* doc = CreateDocument(0);
    doc->stream = &s;
    uint32_t n = 0;
    ASSERT_EQ(doc->LoadPageTree(&n), 0u);
    if (failSeeks)
      s.failSeekAt = s.seeks + k;
    else
      s.failWriteAt = s.writes + k;
    const ResultCode r = RunEdit(c.op, doc, &s, c.first, c.count, c.destination);
    if (r == 0) {
      completed = true;
      EXPECT_EQ(s.data, expected);
    } else {
      // The stream's failure is passed up unchanged.
      EXPECT_EQ(r, failSeeks ? 0x820203EBu : 0x820203ECu) << std::hex << r;
      const std::vector<int> ours = OurOrder(s.data);
      for (int id : kept) EXPECT_TRUE(Contains(ours, id)) << "page " << id << " lost: " << Text(ours);
      if (c.subAt < 0) {
        std::set<int> distinct(ours.begin(), ours.end());
        EXPECT_EQ(distinct.size(), ours.size()) << "a page listed twice: " << Text(ours);
        bool loop = false;
        Raw{s.data}.Chain(&loop);
        loops += loop;
      }
      std::string errors;
      const std::vector<int> theirs = LibtiffOrder(s.data, &errors);
      EXPECT_EQ(errors, "");
      for (int id : mainBoth) EXPECT_TRUE(Contains(theirs, id)) << "libtiff lost page " << id << ": " << Text(theirs);
      // The next rewrite on the same document finishes the edit.
      s.failSeekAt = -1;
      s.failWriteAt = -1;
      EXPECT_EQ(RewriteLinks(doc), 0u);
      EXPECT_EQ(s.data, expected);
      EXPECT_EQ(MemoryOrder(doc, s.data), c.order);
      EXPECT_EQ(OurOrder(s.data), c.order);
    }
    DestroyDocument(doc);
  }
  EXPECT_TRUE(completed) << "the edit never got through";
  (void)initial;
  if (c.op == Op::kMove && c.subAt < 0 && !failSeeks) {
    // Moves pass through chains that end in a loop back to a page on the
    // path; readers list every page of them once.
    EXPECT_GT(loops, 0) << "no intermediate state made a loop";
  }
}

class Interrupted : public ::testing::TestWithParam<bool> {};

TEST_P(Interrupted, FailedWritesLoseNoPageAndTheNextRewriteCompletes) {
  for (const FaultCase& c : kFaultCases) {
    SCOPED_TRACE(c.name);
    CheckInterrupted(c, GetParam(), false);
  }
}

TEST_P(Interrupted, FailedSeeksLoseNoPageAndTheNextRewriteCompletes) {
  for (const FaultCase& c : kFaultCases) {
    SCOPED_TRACE(c.name);
    CheckInterrupted(c, GetParam(), true);
  }
}

INSTANTIATE_TEST_SUITE_P(ByteOrders, Interrupted, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "BigEndian" : "LittleEndian"; });

// --- Inserting ----------------------------------------------------------------

constexpr int kInsertedId = 7;
// One 8x8 true-colour page whose samples are all PixelOf(kInsertedId).
using NewPage = SolidPage<PixelOf(kInsertedId)>;

// InsertPages saves before it moves: where saving a page fails (0x826604b0
// where it is not set up), the insert tests stop with that result.
ResultCode SaveResult() {
  const std::vector<uint8_t> bytes = MakeFile(1, false, -1);
  FaultStream s(bytes);
  TiffDocument* doc = CreateDocument(0);
  NewPage page;
  const ResultCode r = SavePages(doc, &s, page.images, page.suppliers, page.data, 1, nullptr);
  DestroyDocument(doc);
  return r;
}

// Page ids as a fresh document reads them, the inserted page (its IFD lies
// beyond the old file's end) as kInsertedId.
std::vector<int> OurOrderWithNew(const std::vector<uint8_t>& bytes, size_t oldSize) {
  VectorStream s(bytes);
  TiffDocument* doc = CreateDocument(0);
  doc->stream = &s;
  uint32_t n = 0;
  EXPECT_EQ(doc->LoadPageTree(&n), 0u);
  std::vector<int> ids;
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t at = doc->PageAt(i)->ifdOffset;
    ids.push_back(at >= oldSize ? kInsertedId : Raw{bytes}.IdAt(at));
  }
  DestroyDocument(doc);
  return ids;
}

struct InsertCase {
  int pages;
  int32_t position;
  ResultCode result;
  std::vector<int> order;
};

// Position 2 of 2 pages is the end, where the new page already stands: the
// insert succeeds without a move. Positions beyond the pages are the end too.
const InsertCase kInsertCases[] = {
    {2, 0, 0, {kInsertedId, 0, 1}}, {3, 1, 0, {0, kInsertedId, 1, 2}}, {2, 2, 0, {0, 1, kInsertedId}},
    {2, 9, 0, {0, 1, kInsertedId}}, {2, -1, 0, {0, 1, kInsertedId}},
};

TEST(Inserting, NewPageEndsUpAtItsPosition) {
  ASSERT_EQ(SaveResult(), rc::kOk) << "SavePages cannot save a page; InsertPages is untested";
  for (bool big : {false, true}) {
    for (const InsertCase& c : kInsertCases) {
      SCOPED_TRACE(std::string(big ? "MM " : "II ") + "position " + std::to_string(c.position));
      const std::vector<uint8_t> before = MakeFile(c.pages, big, -1);
      FaultStream s(before);
      TiffDocument* doc = CreateDocument(0);
      NewPage page;
      EXPECT_EQ(InsertPages(doc, c.position, &s, page.images, page.suppliers, page.data, 1, nullptr), c.result);
      EXPECT_EQ(OurOrderWithNew(s.data, before.size()), c.order);
      EXPECT_EQ(s.data[0], big ? 'M' : 'I');
      std::string errors;
      EXPECT_EQ(LibtiffOrder(s.data, &errors), c.order);
      EXPECT_EQ(errors, "");
      DestroyDocument(doc);
    }
  }
}

TEST(Inserting, FailedWritesLoseNoPageAndTheNextRewriteCompletes) {
  ASSERT_EQ(SaveResult(), rc::kOk) << "SavePages cannot save a page; InsertPages is untested";
  for (bool big : {false, true}) {
    const std::vector<uint8_t> before = MakeFile(3, big, -1);
    const std::vector<int> order = {0, kInsertedId, 1, 2};
    // Writes of the save alone, and the bytes of the whole insert.
    int saveWrites = 0;
    std::vector<uint8_t> expected;
    {
      FaultStream s(before);
      TiffDocument* doc = CreateDocument(0);
      NewPage page;
      ASSERT_EQ(SavePages(doc, &s, page.images, page.suppliers, page.data, 1, nullptr), 0u);
      saveWrites = s.writes;
      DestroyDocument(doc);
      FaultStream t(before);
      doc = CreateDocument(0);
      ASSERT_EQ(InsertPages(doc, 1, &t, page.images, page.suppliers, page.data, 1, nullptr), 0u);
      expected = t.data;
      DestroyDocument(doc);
    }
    bool completed = false;
    for (int k = 0; k < saveWrites + 40 && !completed; ++k) {
      SCOPED_TRACE("failing write " + std::to_string(k));
      FaultStream s(before);
      s.failWriteAt = k;
      TiffDocument* doc = CreateDocument(0);
      NewPage page;
      const ResultCode r = InsertPages(doc, 1, &s, page.images, page.suppliers, page.data, 1, nullptr);
      if (r == 0) {
        completed = true;
        EXPECT_EQ(s.data, expected);
        DestroyDocument(doc);
        break;
      }
      EXPECT_EQ(r, 0x820203ECu) << std::hex << r;  // the stream's failure, passed up unchanged
      const std::vector<int> ours = OurOrderWithNew(s.data, before.size());
      std::string errors;
      const std::vector<int> theirs = LibtiffOrder(s.data, &errors);
      EXPECT_EQ(errors, "");
      for (int id : {0, 1, 2}) {
        EXPECT_TRUE(Contains(ours, id)) << "page " << id << " lost: " << Text(ours);
        EXPECT_TRUE(Contains(theirs, id)) << "libtiff lost page " << id << ": " << Text(theirs);
      }
      if (k >= saveWrites) {
        // The page was saved and linked; only the move was cut short.
        EXPECT_TRUE(Contains(ours, kInsertedId)) << Text(ours);
        s.failWriteAt = -1;
        EXPECT_EQ(RewriteLinks(doc), 0u);
        EXPECT_EQ(s.data, expected);
        EXPECT_EQ(OurOrderWithNew(s.data, before.size()), order);
      }
      DestroyDocument(doc);
    }
    EXPECT_TRUE(completed);
  }
}

}  // namespace
