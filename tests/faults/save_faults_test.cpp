// Saving under faults: two pages of each compression the module writes are
// prepared and appended as a host does (save preparation, the document, the
// page count, SavePages) to a new stream and to files libtiff wrote in both
// byte orders, with each stream operation and each allocation failing in
// turn. A failed save leaves every old page as it was, for the module and
// for libtiff (its library, tiffinfo and tiffcmp); at most the first new
// page, whole, may have been linked before the failure.
#include <gtest/gtest.h>

#include <optional>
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

struct SaveCase {
  const char* name;
  host::SaveOptions options;
};

host::SaveOptions Options(std::optional<uint32_t> type, uint32_t compression) {
  host::SaveOptions o;
  o.imageType = type;
  o.compression = compression;
  return o;
}

std::vector<SaveCase> Cases() {
  std::vector<SaveCase> cases = {
      {"none, true colour", Options(std::nullopt, 1)},
      {"LZW, 4-bit palette", Options(5, 5)},
      {"Deflate, 8-bit palette", Options(9, 8)},
      {"PackBits, grey", Options(10, 32773)},
      {"JPEG, true colour", Options(std::nullopt, 7)},
      {"JPEG, grey", Options(10, 7)},
      {"CCITT modified Huffman", Options(1, 2)},
      {"CCITT G3 2-D with EOLs on a byte", Options(1, 3)},
      {"CCITT G4", Options(1, 4)},
      {"CCITT RLE with word alignment", Options(1, 32771)},
  };
  // Predictor, resolution and texts: values out of line of the IFD.
  cases[0].options.predictor = true;
  cases[0].options.dpiX = 300;
  cases[0].options.dpiY = 150;
  cases[0].options.texts = {{"TX02", "a description longer than four bytes"}, {"TX01", "me"}};
  cases[2].options.level = 9;
  cases[4].options.quality = 60;
  cases[7].options.twoDimensional = 1;
  cases[7].options.byteAlignedEol = 1;
  return cases;
}

// A source picture: colourful, with runs for the fax and PackBits coders.
void FillSource(host::ImageBuffer& source, uint8_t seed) {
  for (uint32_t y = 0; y < source.height(); ++y)
    for (uint32_t x = 0; x < source.width(); ++x) {
      uint8_t* p = source.Row(y) + 3 * x;
      const bool dark = ((x / 3 + y / 2 + seed) & 1) != 0;
      p[0] = dark ? uint8_t(x * 9 + seed) : 250;
      p[1] = dark ? uint8_t(y * 17) : 245;
      p[2] = dark ? uint8_t(x * y + seed) : 240;
    }
}

// Marks an outcome whose last code is that of SavePages.
constexpr uint64_t kSaveCalled = 0x5A7E;

// tiffcmp's output without the directories it names and libtiff's warnings
// (the module's JPEG pages carry a JPEGProc tag libtiff does not know): for
// files whose common pages are equal, the end of the shorter file.
std::string WithoutDirectoryLines(const std::string& output) {
  std::string kept, line;
  for (char c : output) {
    line += c;
    if (c != '\n') continue;
    if (line.rfind("Directory ", 0) != 0 && line.find(": Warning, ") == std::string::npos) kept += line;
    line.clear();
  }
  return kept + line;
}

struct Start {
  const char* name;
  std::vector<uint8_t> bytes;  // empty: a new stream
};

// A black square on white, from (2, 2) to (8, 8).
void FillSquare(host::ImageBuffer& source, uint8_t) {
  for (uint32_t y = 0; y < source.height(); ++y)
    for (uint32_t x = 0; x < source.width(); ++x) {
      const uint8_t v = x >= 2 && x <= 8 && y >= 2 && y <= 8 ? 0 : 255;
      for (int c = 0; c < 3; ++c) source.Row(y)[3 * x + c] = v;
    }
}

// Prepares two pages, opens (or creates) the document, counts, saves both.
// What it produced is the file's pages as the module reads them, not its
// bytes: a coder may fall back to another way of coding when memory is short.
Outcome SaveSequence(Harness& h, host::MemoryStream& inner, const host::SaveOptions& options,
                     void (*fill)(host::ImageBuffer&, uint8_t) = FillSource) {
  Outcome o;
  host::ImageBuffer sources[2], pages[2];
  for (int i = 0; i < 2; ++i) {
    if (sources[i].Allocate(pixelkind::kBgr, 21 - 4 * i, 13 - 2 * i) != 0) return o;
    fill(sources[i], uint8_t(40 * i));
  }
  const bool existing = inner.Size() > 0;
  h.Arm();
  std::vector<host::ImageBuffer*> toSave;
  for (int i = 0; i < 2; ++i) {
    if (!host::FillSaveProperties(pages[i].properties(), options)) {
      o.codes.push_back(0xF111);  // the host's own property list refused
      break;
    }
    host::SaveOperations ops;
    ResultCode r = host::PrepareSaveTarget(*Module(), pages[i], ops);
    o.codes.push_back(r);
    if (rc::IsFailure(r)) break;
    r = host::ConvertForSave(sources[i], pages[i], ops.list);
    o.codes.push_back(r);
    if (rc::IsFailure(r)) break;
    toSave.push_back(&pages[i]);
  }
  if (toSave.size() == 2) {
    std::unique_ptr<host::Document> doc;
    ResultCode r = existing ? host::Document::OpenStream(*Module(), h.stream(), doc)
                            : host::Document::CreateOnStream(*Module(), h.stream(), doc);
    o.codes.push_back(r);
    if (doc && !rc::IsFailure(r)) {
      uint32_t count = 0;
      if (existing) {
        r = doc->PageCount(&count);
        o.codes.push_back(r);
        o.details.push_back(count);
      }
      if (!rc::IsFailure(r)) {
        o.codes.push_back(doc->SavePages(toSave));
        o.details.push_back(kSaveCalled);
      }
    }
    doc.reset();
  }
  h.Disarm();
  o.products = ModulePages(inner.bytes());
  return o;
}

std::vector<Start> Starts(const TempDir& dir) {
  std::vector<Start> starts = {{"a new stream", {}}};
  for (bool big : {false, true}) {
    const fs::path p = dir.Path(big ? "start-mm.tif" : "start-ii.tif");
    std::vector<std::string> argv = {TIFFGEN_PATH};
    if (big) argv.push_back("-B");
    for (const char* w : {"w=8", "h=6", "spp=3", "photo=2", "page", "w=5", "h=4", "comp=5", "desc=old page"})
      argv.push_back(w);
    argv.insert(argv.begin() + (big ? 2 : 1), p.string());
    const Ran r = RunProgram(argv);
    EXPECT_EQ(r.status, 0) << r.output;
    starts.push_back({big ? "a big-endian file" : "a little-endian file", ReadFile(p)});
  }
  return starts;
}

// One test per starting file, so that the three run side by side.
class SaveFaults : public ::testing::TestWithParam<int> {};

TEST_P(SaveFaults, EveryStreamCallAndAllocationOfEveryCompressionKeepsTheOldPages) {
  ASSERT_NE(Module(), nullptr);
  TempDir dir;
  const std::vector<Start> starts = Starts(dir);
  const Start& start = starts[size_t(GetParam())];
  for (const SaveCase& c : Cases()) {
    {
      SCOPED_TRACE(std::string(c.name) + ", " + start.name);
      const auto oldPages = ModulePages(start.bytes);
      const LibtiffPages oldLibtiff = ReadWithLibtiff(start.bytes);
      if (!start.bytes.empty()) {
        ASSERT_EQ(oldPages.size(), 2u);
        ASSERT_EQ(oldLibtiff.pages.size(), 2u) << oldLibtiff.messages;
      }
      const fs::path startPath = dir.Path("start.tif");
      WriteFile(startPath, start.bytes);
      auto sequence = [&](Harness& h, host::MemoryStream& inner) { return SaveSequence(h, inner, c.options); };
      // The clean save: both pages follow the old ones.
      std::vector<std::vector<uint8_t>> cleanPages;
      {
        host::MemoryStream inner(start.bytes);
        Harness h(inner, Trial{});
        const Outcome clean = sequence(h, inner);
        ASSERT_FALSE(clean.codes.empty());
        for (uint64_t code : clean.codes) ASSERT_FALSE(rc::IsFailure(ResultCode(code)));
        ASSERT_EQ(clean.codes.back(), 0u) << "the clean save failed";
        cleanPages = clean.products;
        ASSERT_EQ(cleanPages.size(), oldPages.size() + 2);
      }
      // Many trials leave the same bytes: each result is checked once.
      std::set<std::pair<bool, std::vector<uint8_t>>> checked;
      const Summary s = RunTrials(
          start.bytes, sequence,
          [&](const Trial& t, const Outcome&, const Outcome& o, const std::vector<uint8_t>& bytes) {
            ASSERT_FALSE(o.codes.empty());
            // The module: the old pages, then (when the save failed) at most the
            // first new page, whole, or (when it succeeded after an earlier step
            // reported the fault) both. A torn write of the last link can leave
            // the second page linked (the half that reached the file was all
            // the link needed): the save cannot know, and nothing is lost.
            const bool saved = !o.details.empty() && o.details.back() == kSaveCalled && o.codes.back() == 0;
            if (!checked.insert({saved || t.torn, bytes}).second) return;
            const auto now = ModulePages(bytes);
            ASSERT_GE(now.size(), oldPages.size() + (saved ? 2 : 0));
            ASSERT_LE(now.size(), oldPages.size() + (saved || t.torn ? 2 : 1));
            for (size_t i = 0; i < now.size(); ++i) EXPECT_EQ(now[i], cleanPages[i]) << "module page " << i;
            if (start.bytes.empty()) return;
            // The old bytes are there; only a link may have changed.
            ASSERT_GE(bytes.size(), start.bytes.size());
            size_t changed = 0;
            for (size_t i = 0; i < start.bytes.size(); ++i) changed += bytes[i] != start.bytes[i];
            EXPECT_LE(changed, 4u) << "more of the old file changed than one link";
            EXPECT_EQ(changed != 0, now.size() > oldPages.size()) << "a link changed without a page, or the reverse";
            // libtiff's library: the old pages decode as before (the new ones are
            // the module's own test; libtiff's reader of RLE with word alignment
            // loses the alignment of some rows).
            const LibtiffPages theirs = ReadWithLibtiff(bytes, oldLibtiff.pages.size());
            ASSERT_TRUE(theirs.opened) << theirs.messages;
            EXPECT_EQ(theirs.messages.find("error: "), std::string::npos) << theirs.messages;
            ASSERT_GE(theirs.pages.size(), oldLibtiff.pages.size());
            for (size_t i = 0; i < oldLibtiff.pages.size(); ++i) EXPECT_EQ(theirs.pages[i], oldLibtiff.pages[i]) << i;
            // libtiff's tools: every directory reads, and tiffcmp finds the old
            // pages' tags and pixels as they were.
            const fs::path p = dir.Path("failed.tif");
            WriteFile(p, bytes);
            const Ran info = RunProgram({"tiffinfo", p.string()});
            EXPECT_EQ(info.status, 0) << info.output;
            EXPECT_EQ(info.output.find("rror"), std::string::npos) << info.output;
            const Ran cmp = RunProgram({"tiffcmp", startPath.string(), p.string()});
            // Equal, or equal up to the new page linked after the old ones.
            if (now.size() == oldPages.size()) {
              EXPECT_EQ(cmp.status, 0) << cmp.output;
            } else {
              EXPECT_EQ(WithoutDirectoryLines(cmp.output), "No more directories for " + startPath.string() + "\n")
                  << cmp.output;
            }
          });
      std::printf(
          "[ faults   ] %-34s to %-20s writes %3llu, seeks %3llu, reads %3llu, read-ats %2llu, "
          "positions %3llu, sizes %2llu, allocations %3llu: %llu trials, %llu reported\n",
          c.name, start.name, (unsigned long long)s.counts.calls[2], (unsigned long long)s.counts.calls[3],
          (unsigned long long)s.counts.calls[0], (unsigned long long)s.counts.calls[1],
          (unsigned long long)s.counts.calls[4], (unsigned long long)s.counts.calls[5],
          (unsigned long long)s.counts.allocations, (unsigned long long)s.trials, (unsigned long long)s.reported);
      EXPECT_GT(s.counts.calls[2], 2u) << "the save wrote nothing";
      EXPECT_GT(s.reported, 0u);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Starts, SaveFaults, ::testing::Values(0, 1, 2), [](const auto& info) {
  return std::string(info.param == 0 ? "NewStream" : info.param == 1 ? "LittleEndianFile" : "BigEndianFile");
});

TEST(SaveFaultsRunLength, PagesWithWordAlignmentStartOnAnEvenOffset) {
  // libtiff aligns the rows of such a strip from the file's start when it
  // maps the file (as its tools do), and from the strip's start when it does
  // not: a strip at an odd offset reads differently the two ways. Appended
  // after a file of odd length, the strip starts one byte later, and both
  // ways read the same.
  ASSERT_NE(Module(), nullptr);
  TempDir dir;
  const std::vector<Start> starts = Starts(dir);
  for (size_t i = 1; i < starts.size(); ++i) {
    SCOPED_TRACE(starts[i].name);
    std::vector<uint8_t> start = starts[i].bytes;
    if (start.size() % 2 == 0) start.push_back(0);  // bytes after the last IFD: still the same file
    host::MemoryStream inner(start);
    Harness h(inner, Trial{});
    const Outcome o = SaveSequence(h, inner, Options(1, 32771), FillSquare);
    ASSERT_FALSE(o.codes.empty());
    ASSERT_EQ(o.codes.back(), 0u);
    const std::vector<uint8_t> file = inner.bytes();
    const LibtiffPages mapped = ReadWithLibtiff(file);
    const LibtiffPages unmapped = ReadWithLibtiff(file, SIZE_MAX, false);
    ASSERT_EQ(mapped.pages.size(), 4u) << mapped.messages;
    EXPECT_EQ(mapped.pages, unmapped.pages);
    EXPECT_EQ(mapped.messages, unmapped.messages);
    EXPECT_EQ(o.products.size(), 4u);
  }
}

}  // namespace
