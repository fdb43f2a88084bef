// Editing under faults: delete, move and insert on files libtiff wrote in
// both byte orders, as a host does (the document, the page count, the edit),
// with each stream operation and each allocation failing in turn. A failed
// edit loses no page: every page the edit did not mean to delete still loads
// to its pixels in the module and in libtiff, no page is listed twice, and
// tiffinfo reads every directory.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "fault_support.h"
#include "host/document.h"
#include "host/image_buffer.h"
#include "host/save_preparation.h"
#include "platform/runtime.h"

namespace {

using namespace faults;

enum class Op { kDelete, kMove, kInsert };

// The order list is the expected result and also decides what a failed edit may lose: ids from 0
// up become the pages that must survive. Deleting pages 1 and 2 leaves {0, 3}, so only 0 and 3 are
// demanded after a fault, while 1 and 2 may still be there.
struct EditCase {
  const char* name;
  Op op;
  // For the delete of the last page this is -1: four pages become {0, 1, 2}.
  int32_t first;  // the position for an insert
  // The destination counts in the numbering before the move, and the pages land in front of it:
  // moving page 1 to 3 gives {0, 2, 1, 3}, and 4, one past the last page, means the end. Deletes
  // and inserts leave it unread.
  uint32_t count, destination;
  std::vector<int> order;  // old pages after the edit (-1: the inserted page)
};

const EditCase kCases[] = {
    {"delete pages 1 and 2", Op::kDelete, 1, 2, 0, {0, 3}},
    {"delete page 0", Op::kDelete, 0, 1, 0, {1, 2, 3}},
    {"delete the last page", Op::kDelete, -1, 1, 0, {0, 1, 2}},
    {"move page 3 to the front", Op::kMove, 3, 1, 0, {3, 0, 1, 2}},
    {"move pages 0 and 1 to the end", Op::kMove, 0, 2, 4, {2, 3, 0, 1}},
    {"move page 1 before page 3", Op::kMove, 1, 1, 3, {0, 2, 1, 3}},
    {"insert at the front", Op::kInsert, 0, 1, 0, {-1, 0, 1, 2, 3}},
    {"insert before page 2", Op::kInsert, 2, 1, 0, {0, 1, -1, 2, 3}},
};

// A grey page to insert, 9 x 7, saved with LZW.
bool PreparePage(host::ImageBuffer& page) {
  host::ImageBuffer source;
  if (source.Allocate(pixelkind::kBgr, 9, 7) != 0) return false;
  // Three bytes a pixel make 27 a row. Values fall by 7 a byte and 11 a row and wrap below zero: x
  // = 26, y = 6 gives 200 - 182 - 66 = -48, stored as 208.
  for (uint32_t y = 0; y < 7; ++y)
    for (uint32_t x = 0; x < 27; ++x) source.Row(y)[x] = uint8_t(200 - 7 * x - 11 * y);
  host::SaveOptions o;
  o.imageType = 10;
  o.compression = 5;
  if (!host::FillSaveProperties(page.properties(), o)) return false;
  host::SaveOperations ops;
  return host::PrepareSaveTarget(*Module(), page, ops) == 0 && host::ConvertForSave(source, page, ops.list) == 0;
}

// Each step adds its result code and a failure skips the later steps, so a trial's list of codes
// shows where it left the path of the clean run.
Outcome EditSequence(Harness& h, host::MemoryStream& inner, const EditCase& c) {
  Outcome o;
  // Armed before the page is prepared, so the allocations of the conversion are failed in turn
  // like those of the edit.
  h.Arm();
  host::ImageBuffer page;
  const bool prepared = c.op != Op::kInsert || PreparePage(page);
  o.codes.push_back(prepared ? 0 : 1);
  std::unique_ptr<host::Document> doc;
  ResultCode r = prepared ? host::Document::OpenStream(*Module(), h.stream(), doc) : rc::kOk;
  o.codes.push_back(r);
  if (prepared && doc && !rc::IsFailure(r)) {
    uint32_t count = 0;
    r = doc->PageCount(&count);
    o.codes.push_back(r);
    o.details.push_back(count);
    if (!rc::IsFailure(r)) {
      switch (c.op) {
        case Op::kDelete:
          r = doc->DeletePages(c.first, c.count);
          break;
        case Op::kMove:
          r = doc->MovePages(c.first, c.count, c.destination);
          break;
        case Op::kInsert:
          r = doc->InsertPages(c.first, {&page});
          break;
      }
      o.codes.push_back(r);
    }
  }
  // Closing belongs to the faulted part: the document goes before the harness is disarmed and
  // before the bytes are read.
  doc.reset();
  h.Disarm();
  // Reads the inner bytes directly, past the faulting stream and with allocation faults off, so a
  // fault that stays on cannot disturb this check.
  o.products = ModulePages(inner.bytes());
  return o;
}

// Each "page" word starts another page, so three of them make four pages. Their sizes differ (8 x
// 6, 7 x 5, 6 x 4, 5 x 3), which keeps their bytes apart; the search for lost and doubled pages
// compares contents and rests on that.
std::vector<uint8_t> FourPages(const TempDir& dir, bool big) {
  const fs::path p = dir.Path(big ? "four-mm.tif" : "four-ii.tif");
  std::vector<std::string> argv = {TIFFGEN_PATH};
  if (big) argv.push_back("-B");
  argv.push_back(p.string());
  for (const char* w : {"w=8", "h=6", "spp=3", "photo=2", "page", "w=7", "h=5", "comp=5", "desc=second", "page", "w=6",
                        "h=4", "comp=32773", "page", "w=5", "h=3", "comp=8", "photo=0"})
    argv.push_back(w);
  const Ran r = RunProgram(argv);
  EXPECT_EQ(r.status, 0) << r.output;
  return ReadFile(p);
}

size_t Occurrences(const std::vector<std::vector<uint8_t>>& pages, const std::vector<uint8_t>& page) {
  return size_t(std::count(pages.begin(), pages.end(), page));
}

TEST(EditFaults, EveryStreamCallAndAllocationOfEveryEditLosesNoPage) {
  ASSERT_NE(Module(), nullptr);
  TempDir dir;
  for (bool big : {false, true}) {
    const std::vector<uint8_t> start = FourPages(dir, big);
    // Two baselines, because the module's page bytes include properties while libtiff's hold only
    // decoded data. Each reader is compared with its own earlier answer.
    const auto oldPages = ModulePages(start);
    const LibtiffPages oldLibtiff = ReadWithLibtiff(start);
    ASSERT_EQ(oldPages.size(), 4u);
    ASSERT_EQ(oldLibtiff.pages.size(), 4u) << oldLibtiff.messages;
    for (const EditCase& c : kCases) {
      SCOPED_TRACE(std::string(c.name) + (big ? ", big-endian" : ", little-endian"));
      auto sequence = [&](Harness& h, host::MemoryStream& inner) { return EditSequence(h, inner, c); };
      // The clean edit gives the expected order.
      std::vector<uint8_t> inserted;
      {
        host::MemoryStream inner(start);
        Harness h(inner, Trial{});
        const Outcome clean = sequence(h, inner);
        ASSERT_FALSE(clean.codes.empty());
        for (uint64_t code : clean.codes) ASSERT_EQ(code, 0u);
        ASSERT_EQ(clean.products.size(), c.order.size());
        for (size_t i = 0; i < c.order.size(); ++i) {
          if (c.order[i] < 0) {
            // The inserted page is not in the starting file, so its expected bytes come from the
            // clean run.
            inserted = clean.products[i];
          } else {
            EXPECT_EQ(clean.products[i], oldPages[size_t(c.order[i])]) << "page " << i;
          }
        }
      }
      std::vector<size_t> kept;  // old pages that must stay
      for (int id : c.order)
        if (id >= 0) kept.push_back(size_t(id));
      std::set<std::vector<uint8_t>> checked;
      const Summary s = RunTrials(
          start, sequence, [&](const Trial&, const Outcome&, const Outcome&, const std::vector<uint8_t>& bytes) {
            // Different faults can leave the same file. The checks depend on the bytes alone, so
            // each distinct file goes through libtiff and tiffinfo once per case.
            if (!checked.insert(bytes).second) return;
            // The module: every kept page, none twice, nothing but old pages and
            // the inserted one.
            const auto now = ModulePages(bytes);
            for (size_t id : kept) EXPECT_GE(Occurrences(now, oldPages[id]), 1u) << "page " << id << " lost";
            for (const auto& p : now) {
              const bool old = std::find(oldPages.begin(), oldPages.end(), p) != oldPages.end();
              EXPECT_TRUE(old || p == inserted) << "a page that is neither old nor the inserted one";
              EXPECT_EQ(Occurrences(now, p), 1u) << "a page listed twice";
            }
            // libtiff: the kept pages decode as before.
            const LibtiffPages theirs = ReadWithLibtiff(bytes);
            ASSERT_TRUE(theirs.opened) << theirs.messages;
            EXPECT_EQ(theirs.messages.find("error: "), std::string::npos) << theirs.messages;
            for (size_t id : kept) {
              // Looks for the page anywhere in the file, since a failed edit may leave either the
              // old or the new order.
              EXPECT_NE(std::find(theirs.pages.begin(), theirs.pages.end(), oldLibtiff.pages[id]), theirs.pages.end())
                  << "libtiff lost page " << id;
            }
            const fs::path p = dir.Path("edited.tif");
            WriteFile(p, bytes);
            const Ran info = RunProgram({"tiffinfo", "-D", p.string()});
            EXPECT_EQ(info.status, 0) << info.output;
            // Leaving off the first letter matches both "Error" and "error".
            EXPECT_EQ(info.output.find("rror"), std::string::npos) << info.output;
          });
      std::printf(
          "[ faults   ] %-32s %s writes %3llu, seeks %3llu, reads %3llu, read-ats %2llu, positions %2llu, "
          "sizes %2llu, allocations %3llu: %llu trials, %llu reported\n",
          c.name, big ? "MM" : "II", (unsigned long long)s.counts.calls[2], (unsigned long long)s.counts.calls[3],
          (unsigned long long)s.counts.calls[0], (unsigned long long)s.counts.calls[1],
          (unsigned long long)s.counts.calls[4], (unsigned long long)s.counts.calls[5],
          (unsigned long long)s.counts.allocations, (unsigned long long)s.trials, (unsigned long long)s.reported);
      // Without a write in the clean run there would be no write faults to try, and the case would
      // prove nothing.
      EXPECT_GT(s.counts.calls[2], 0u) << "the edit wrote nothing";
      // The page checks run only for reported failures, so at least one is needed.
      EXPECT_GT(s.reported, 0u);
    }
  }
}

}  // namespace
