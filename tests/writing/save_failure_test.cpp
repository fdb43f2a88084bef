// Saves that fail part-way: at every write, at every seek, by cancellation
// and by the row supplier. The old pages must load exactly as before (with
// libtiff and with the module), the old bytes must stay as they were, the
// failure must be returned, and the failed page must never be linked: a
// later save through the same instance gives a clean file.
#include <gtest/gtest.h>

#include <functional>

#include "container/tiff_document.h"
#include "plugin/operations.h"
#include "writing_support.h"

namespace {

using namespace wtest;

// One instance on one stream, as a host keeps it between calls.
struct Session {
  FaultStream stream;
  void* instance = nullptr;
  explicit Session(std::vector<uint8_t> bytes) : stream(std::move(bytes)) { CreateInstance(0, &instance); }
  ~Session() { DestroyInstance(instance); }
  uint32_t Count() {
    uint32_t n = 0;
    GetPageCount(instance, &stream, &n);
    return n;
  }
  ResultCode Save(std::vector<SaveImage*> images, DCallback* progress = nullptr) {
    std::vector<HostImage*> records;
    std::vector<RowSupplier> suppliers;
    std::vector<uint64_t> data;
    for (SaveImage* i : images) {
      i->next = 0;
      records.push_back(&i->record);
      suppliers.push_back(SaveImage::Supply);
      data.push_back(reinterpret_cast<uint64_t>(i));
    }
    return SavePages(instance, &stream, records.data(), suppliers.data(), data.data(), uint32_t(images.size()),
                     progress);
  }
};

// The pages to save: an RGB page with texts and a resolution (out-of-line
// BitsPerSample, texts, rationals) and a palette page (colour map).
struct Pages {
  std::unique_ptr<SaveImage> rgb = MakeImage(Kind::Rgb, 30, 12, 5);
  std::unique_ptr<SaveImage> palette = MakeImage(Kind::Palette8, 21, 9, 8);
  Pages() {
    rgb->Text("TX02", "a description longer than four bytes");
    rgb->Text("TX01", "me");
    rgb->Int("DPIX", 300);
    rgb->Int("PRED", 1);
  }
  std::vector<SaveImage*> Both() { return {rgb.get(), palette.get()}; }
};

// The state of a file that must not change: libtiff's pages, the module's
// pages, the bytes.
struct Snapshot {
  std::vector<uint8_t> bytes;
  LibtiffFile libtiff;
  std::vector<OurPage> ours;
  explicit Snapshot(const std::vector<uint8_t>& b) : bytes(b), libtiff(ReadWithLibtiff(b)), ours(ReadWithModule(b)) {}
};

// The old pages still read as before; the new pages that made it are whole.
void CheckOldPagesKept(const Snapshot& old, const std::vector<uint8_t>& now, size_t maxNewPages) {
  EXPECT_TRUE(OldBytesKept(old.bytes, now));
  const LibtiffFile f = ReadWithLibtiff(now);
  // A new stream that got no page before the failure is no TIFF yet.
  if (old.libtiff.opened) {
    ASSERT_TRUE(f.opened);
  }
  ASSERT_GE(f.pages.size(), old.libtiff.pages.size()) << f.errors;
  ASSERT_LE(f.pages.size(), old.libtiff.pages.size() + maxNewPages) << f.errors;
  EXPECT_EQ(f.errors.find("rror"), std::string::npos) << f.errors;
  for (size_t i = 0; i < old.libtiff.pages.size(); ++i) EXPECT_EQ(f.pages[i].data, old.libtiff.pages[i].data) << i;
  const auto ours = ReadWithModule(now);
  ASSERT_GE(ours.size(), old.ours.size());
  for (size_t i = 0; i < old.ours.size(); ++i) EXPECT_TRUE(ours[i] == old.ours[i]) << "module page " << i;
}

// After a failed save the same instance saves again cleanly: old pages, the
// pages that were linked before the failure, then the new ones.
void CheckRetry(Session& s, Pages& pages, const Snapshot& old) {
  const uint32_t before = s.Count();
  ASSERT_EQ(s.Save(pages.Both()), 0u);
  const LibtiffFile f = ReadWithLibtiff(s.stream.data);
  ASSERT_EQ(f.pages.size(), size_t(before) + 2) << f.errors;
  ASSERT_GE(f.pages.size(), old.libtiff.pages.size() + 2);
  for (size_t i = 0; i < old.libtiff.pages.size(); ++i) EXPECT_EQ(f.pages[i].data, old.libtiff.pages[i].data);
  EXPECT_EQ(f.pages[f.pages.size() - 2].data, ExpectedStrip(*pages.rgb, Kind::Rgb));
  EXPECT_EQ(f.pages.back().data, ExpectedStrip(*pages.palette, Kind::Palette8));
  EXPECT_EQ(f.errors.find("rror"), std::string::npos) << f.errors;
}

std::vector<std::vector<uint8_t>> StartingFiles() { return {{}, LibtiffTwoPages(false), LibtiffTwoPages(true)}; }

TEST(SaveFailure, AFailingWriteAtEveryIndex) {
  for (const auto& start : StartingFiles()) {
    SCOPED_TRACE(start.empty() ? "new stream" : start[0] == 'M' ? "big-endian file" : "little-endian file");
    const Snapshot old(start);
    Pages pages;
    int writes = 0;
    {
      Session s(start);
      ASSERT_EQ(s.Save(pages.Both()), 0u);
      writes = s.stream.writes;
    }
    ASSERT_GT(writes, 20);
    for (int k = 0; k < writes; ++k) {
      SCOPED_TRACE("write " + std::to_string(k));
      Session s(start);
      s.stream.failWriteAt = k;
      ASSERT_EQ(s.Save(pages.Both()), kWriteFailure);
      CheckOldPagesKept(old, s.stream.data, 1);
      s.stream.failWriteAt = -1;
      CheckRetry(s, pages, old);
    }
  }
}

TEST(SaveFailure, AFailingWriteAtEveryIndexOfJpegPages) {
  // The engine writes the table stream and the image stream through the
  // codec: any failed write fails the page, and the page is not linked.
  for (Kind kind : {Kind::Rgb, Kind::Grey8}) {
    SCOPED_TRACE(KindName(kind));
    const auto start = LibtiffTwoPages(false);
    const Snapshot old(start);
    auto img = MakeImage(kind, 40, 24, 7);
    int writes = 0;
    {
      Session s(start);
      ASSERT_EQ(s.Save({img.get()}), 0u);
      writes = s.stream.writes;
    }
    ASSERT_GT(writes, 3);
    for (int k = 0; k < writes; ++k) {
      SCOPED_TRACE("write " + std::to_string(k));
      Session s(start);
      s.stream.failWriteAt = k;
      ASSERT_EQ(s.Save({img.get()}), kWriteFailure);
      CheckOldPagesKept(old, s.stream.data, 0);
      EXPECT_EQ(s.Count(), old.libtiff.pages.size());
    }
  }
}

TEST(SaveFailure, AFailingSeekAtEveryIndexOnceThePagesAreKnown) {
  for (const auto& start : StartingFiles()) {
    SCOPED_TRACE(start.empty() ? "new stream" : start[0] == 'M' ? "big-endian file" : "little-endian file");
    const Snapshot old(start);
    Pages pages;
    int seeks = 0;
    {
      Session s(start);
      s.Count();
      const int before = s.stream.seeks;
      ASSERT_EQ(s.Save(pages.Both()), 0u);
      seeks = s.stream.seeks - before;
    }
    ASSERT_GE(seeks, 4);  // end and link of each page
    for (int k = 0; k < seeks; ++k) {
      SCOPED_TRACE("seek " + std::to_string(k));
      Session s(start);
      s.Count();
      s.stream.failSeekAt = s.stream.seeks + k;
      ASSERT_EQ(s.Save(pages.Both()), kSeekFailure);
      CheckOldPagesKept(old, s.stream.data, 1);
      CheckRetry(s, pages, old);
    }
  }
}

TEST(SaveFailure, AFailingSeekWhileThePagesAreRead) {
  // The tree is read by the save itself: a seek that fails there must not
  // make the save cut off pages it did not read.
  for (const auto& start : StartingFiles()) {
    SCOPED_TRACE(start.empty() ? "new stream" : start[0] == 'M' ? "big-endian file" : "little-endian file");
    const Snapshot old(start);
    Pages pages;
    int seeks = 0;
    {
      Session s(start);
      ASSERT_EQ(s.Save(pages.Both()), 0u);
      seeks = s.stream.seeks;
    }
    for (int k = 0; k < seeks; ++k) {
      SCOPED_TRACE("seek " + std::to_string(k));
      Session s(start);
      s.stream.failSeekAt = k;
      const ResultCode r = s.Save(pages.Both());
      if (r == 0) {
        // A seek whose failure only cost the module an old page's entries.
        const LibtiffFile f = ReadWithLibtiff(s.stream.data);
        EXPECT_EQ(f.pages.size(), old.libtiff.pages.size() + 2) << f.errors;
        CheckOldPagesKept(old, s.stream.data, 2);
      } else {
        EXPECT_TRUE(rc::IsFailure(r)) << std::hex << r;
        CheckOldPagesKept(old, s.stream.data, 1);
      }
    }
  }
}

TEST(SaveFailure, CancelledAtEveryTick) {
  for (const auto& start : StartingFiles()) {
    const Snapshot old(start);
    Pages pages;
    const uint64_t ticks = 2 * pages.rgb->record.height + 1;
    for (uint64_t k = 1; k <= ticks; ++k) {
      SCOPED_TRACE("tick " + std::to_string(k));
      Session s(start);
      Progress progress;
      progress.cancelAt = k;
      ASSERT_EQ(s.Save({pages.rgb.get()}, &progress), rc::kCancelled);
      EXPECT_EQ(progress.finishes, 1u);
      CheckOldPagesKept(old, s.stream.data, 0);
      CheckRetry(s, pages, old);
    }
  }
}

TEST(SaveFailure, SupplierFailingAtRowFive) {
  for (const auto& start : StartingFiles()) {
    for (int32_t comp : {1, 5, 7, 8, 32773}) {
      SCOPED_TRACE(comp);
      const Snapshot old(start);
      Pages pages;
      auto img = MakeImage(Kind::Grey8, 16, 12, comp);
      img->failAtRow = 5;
      Session s(start);
      ASSERT_EQ(s.Save({img.get()}), SaveImage::kSupplierFailure);
      EXPECT_EQ(img->calls, 6u);
      CheckOldPagesKept(old, s.stream.data, 0);
      EXPECT_EQ(s.Count(), old.libtiff.pages.size());
      CheckRetry(s, pages, old);
    }
  }
}

TEST(SaveFailure, OutOfMemoryAtEveryAllocation) {
  // Allocation n and every one after it fail, for each n until the save
  // succeeds: the save fails (or succeeds), the old pages stay, and nothing
  // of the save stays allocated.
  for (const auto& start : StartingFiles()) {
    const Snapshot old(start);
    Pages pages;
    bool succeeded = false;
    int failures = 0;
    for (uint64_t n = 1; n < 400 && !succeeded; ++n) {
      SCOPED_TRACE("allocation " + std::to_string(n));
      MKStats before{}, after{};
      MKGetStats(&before);
      ResultCode r;
      std::vector<uint8_t> bytes;
      {
        Session s(start);
        MKFailAfter(n);
        r = s.Save(pages.Both());
        MKFailAfter(0);
        bytes = s.stream.data;
      }
      MKGetStats(&after);
      EXPECT_EQ(after.liveBlocks, before.liveBlocks) << "blocks left allocated";
      succeeded = r == 0;
      if (!succeeded) {
        ++failures;
        EXPECT_TRUE(rc::IsFailure(r)) << std::hex << r;
        CheckOldPagesKept(old, bytes, 1);
      }
    }
    EXPECT_TRUE(succeeded);
    // Directories, entry lists, codecs and row buffers of two pages.
    EXPECT_GE(failures, 8) << "the save allocated less than it must";
  }
}

TEST(SaveFailure, SecondPageFailingKeepsTheFirst) {
  // SavePages stops at the first failing page; the pages before it stay.
  const std::vector<uint8_t> start = LibtiffTwoPages(false);
  Pages pages;
  pages.palette->failAtRow = 0;
  Session s(start);
  ASSERT_EQ(s.Save(pages.Both()), SaveImage::kSupplierFailure);
  EXPECT_EQ(s.Count(), 3u);
  const LibtiffFile f = ReadWithLibtiff(s.stream.data);
  ASSERT_EQ(f.pages.size(), 3u) << f.errors;
  EXPECT_EQ(f.pages[2].data, ExpectedStrip(*pages.rgb, Kind::Rgb));
}

TEST(SaveFailure, APageLinkedOnInTheFileBeyondTheTreeIsNotCutOff) {
  // The module's tree holds one page, but the file links on to a second IFD
  // that this document never read (the file was shorter when it read the
  // tree, and grew since): the new page must not replace that link. A seek
  // that fails while the tree is read fails the count instead.
  for (bool big : {false, true}) {
    const std::vector<uint8_t> start = LibtiffTwoPages(big);
    bool found = false;
    for (size_t cut = start.size() - 1; cut > 8 && !found; --cut) {
      Session s(std::vector<uint8_t>(start.begin(), start.begin() + cut));
      if (s.Count() != 1) continue;
      found = true;
      s.stream.data = start;
      Pages pages;
      EXPECT_EQ(s.Save({pages.rgb.get()}), rc::kDirectoryCorrupted);
      EXPECT_EQ(s.stream.data, start);
    }
    EXPECT_TRUE(found) << "no shorter file left the tree with one page";
  }
}

TEST(SaveFailure, BrokenLinksOfTheOldFileAreReplaced) {
  // Links that lead to no page: past the end, into an IFD cut off by the end
  // of the file, back to the first page. The new page takes their place, and
  // every page the file had stays.
  struct Case {
    const char* name;
    bool firstLinkBroken;  // the header's link, else the last page's
    uint32_t target;       // 0: past the end; 1: a cut IFD; 2: the first page
  };
  const Case cases[] = {{"header past the end", true, 0},
                        {"header to a cut IFD", true, 1},
                        {"last page past the end", false, 0},
                        {"last page to a cut IFD", false, 1},
                        {"loop to the first page", false, 2}};
  for (bool big : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (big ? " MM" : " II"));
      TiffBuilder b(big);
      uint32_t first = b.AddPage(6, 4);
      uint32_t second = b.AddPage(5, 3);
      // A cut IFD: a count of 10 entries with the file ending after 6 bytes.
      const uint32_t cut = uint32_t(b.bytes.size());
      b.Append16(b.bytes, 10);
      b.bytes.resize(b.bytes.size() + 6, 0);
      const uint32_t target = c.target == 0 ? 0x7FFFFFF0u : c.target == 1 ? cut : first;
      b.SetFirst(c.firstLinkBroken ? target : first);
      if (!c.firstLinkBroken) {
        b.Link(first, second);
        b.Link(second, target);
      }
      const std::vector<uint8_t> start = b.Bytes();
      const size_t oldPages = c.firstLinkBroken ? 0 : 2;
      Session s(start);
      EXPECT_EQ(s.Count(), oldPages);
      Pages pages;
      ASSERT_EQ(s.Save({pages.rgb.get()}), 0u);
      const LibtiffFile f = ReadWithLibtiff(s.stream.data);
      ASSERT_EQ(f.pages.size(), oldPages + 1) << f.errors;
      EXPECT_EQ(f.pages.back().data, ExpectedStrip(*pages.rgb, Kind::Rgb));
      if (oldPages) {
        EXPECT_EQ(f.pages[0].width, 6u);
        EXPECT_EQ(f.pages[1].width, 5u);
      }
    }
  }
}

// A damaged file whose second directory starts inside the first's entries:
// the first's last entry value is the second's entry count and link, the
// first's own link ends the second's. Any link an edit or an append writes
// would change the other page, so each is refused, the file unchanged.
TEST(SaveFailure, EditsOfOverlappingDirectoriesAreRefusedUnwritten) {
  std::vector<uint8_t> bytes = {'M', 'M', 0, 42, 0, 0, 0, 8};
  auto u16 = [&](uint32_t v) {
    bytes.push_back(uint8_t(v >> 8));
    bytes.push_back(uint8_t(v));
  };
  auto u32 = [&](uint32_t v) {
    u16(v >> 16);
    u16(v & 0xFFFF);
  };
  const uint32_t second = 8 + 2 + 12 * 7 + 8;  // the last entry's value
  const uint32_t strip = 8 + 2 + 12 * 8 + 4;
  u16(8);
  for (uint32_t tag : {256u, 257u, 258u, 259u, 262u}) {
    u16(tag), u16(3), u32(1);
    u16(tag == 258 ? 8 : tag == 256 || tag == 257 ? 2 : 1), u16(0);
  }
  u16(273), u16(4), u32(1), u32(strip);
  u16(279), u16(4), u32(1), u32(4);
  u16(65000), u16(4), u32(1), u32(0);
  u32(second);
  u32(0x11223344);  // the pixels
  ASSERT_EQ(bytes.size(), strip + 4);

  const std::unique_ptr<SaveImage> page = MakeImage(Kind::Grey8, 3, 2, 1);
  const std::pair<const char*, std::function<ResultCode(Session&)>> edits[] = {
      {"delete the first", [](Session& s) { return DeletePages(s.instance, 0, 1, &s.stream, nullptr); }},
      {"delete the second", [](Session& s) { return DeletePages(s.instance, 1, 1, &s.stream, nullptr); }},
      {"move", [](Session& s) { return MovePages(s.instance, 1, 1, 0, &s.stream, nullptr); }},
      {"insert", [&](Session& s) {
         HostImage* record = &page->record;
         RowSupplier supplier = SaveImage::Supply;
         uint64_t datum = reinterpret_cast<uint64_t>(page.get());
         page->next = 0;
         return InsertPages(s.instance, 0, &s.stream, &record, &supplier, &datum, 1, nullptr);
       }},
      {"append", [&](Session& s) { return s.Save({page.get()}); }},
  };
  for (const auto& [name, edit] : edits) {
    SCOPED_TRACE(name);
    Session s(bytes);
    ASSERT_EQ(s.Count(), 2u);
    EXPECT_EQ(edit(s), rc::kDirectoryCorrupted);
    EXPECT_EQ(s.stream.data, bytes);
  }
}

// A directory that starts inside the header (first link 2): the header's link
// lies in its entries, so inserting before it or deleting it would rewrite them.
TEST(SaveFailure, EditsOfADirectoryInsideTheHeaderAreRefusedUnwritten) {
  std::vector<uint8_t> bytes = {'I', 'I', 42, 0, 2, 0, 0, 0};  // 42 entries at 2
  auto u16 = [&](uint32_t v) {
    bytes.push_back(uint8_t(v));
    bytes.push_back(uint8_t(v >> 8));
  };
  auto u32 = [&](uint32_t v) {
    u16(v & 0xFFFF);
    u16(v >> 16);
  };
  const uint32_t strip = 4 + 42 * 12 + 4;
  // The first entry is the header's link (tag 2, type 0) and 8 more bytes.
  u32(0), u32(0);
  for (uint32_t tag : {256u, 257u, 258u, 259u, 262u}) {
    u16(tag), u16(3), u32(1);
    u16(tag == 258 ? 8 : tag == 256 || tag == 257 ? 2 : 1), u16(0);
  }
  u16(273), u16(4), u32(1), u32(strip);
  u16(279), u16(4), u32(1), u32(4);
  for (uint32_t tag = 65000; bytes.size() < strip - 4; ++tag) u16(tag), u16(4), u32(1), u32(0);
  u32(0);
  u32(0x11223344);  // the pixels
  ASSERT_EQ(bytes.size(), strip + 4);

  const std::unique_ptr<SaveImage> page = MakeImage(Kind::Grey8, 3, 2, 1);
  const std::pair<const char*, std::function<ResultCode(Session&)>> edits[] = {
      {"delete", [](Session& s) { return DeletePages(s.instance, 0, 1, &s.stream, nullptr); }},
      {"insert before it", [&](Session& s) {
         HostImage* record = &page->record;
         RowSupplier supplier = SaveImage::Supply;
         uint64_t datum = reinterpret_cast<uint64_t>(page.get());
         page->next = 0;
         return InsertPages(s.instance, 0, &s.stream, &record, &supplier, &datum, 1, nullptr);
       }},
  };
  for (const auto& [name, edit] : edits) {
    SCOPED_TRACE(name);
    Session s(bytes);
    ASSERT_EQ(s.Count(), 1u);
    EXPECT_EQ(edit(s), rc::kDirectoryCorrupted);
    EXPECT_EQ(s.stream.data, bytes);
  }
}

}  // namespace
