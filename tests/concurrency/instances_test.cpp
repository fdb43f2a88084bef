// Module instances used from several threads at once, each thread with its own
// documents and streams: the module may share nothing mutable between
// instances (its registered error texts aside), so every thread must get the
// pixels a lone thread gets. Built with ThreadSanitizer (scripts/test.sh
// --tsan), which reports any unsynchronised access the threads make, among
// them the first use of tables that are built on demand: the threads start
// together on each codec before any of them has used it.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/document.h"
#include "host/format_module.h"
#include "host/image_buffer.h"
#include "host/memory_stream.h"
#include "host/save_preparation.h"

namespace fs = std::filesystem;

namespace {

constexpr int kThreads = 8;
constexpr int kRounds = 3;
constexpr uint32_t kW = 67, kH = 45;  // odd sizes: partial bytes, partial JPEG blocks

std::unique_ptr<host::FormatModule> module;
fs::path scratch;

// What a thread found; checked on the main thread after the join.
struct Outcome {
  std::vector<std::string> problems;
  // BGRA of every page read, in the order the job reads them.
  std::vector<std::vector<uint8_t>> pages;
  void Fail(const std::string& what) { problems.push_back(what); }
};

std::string Hex(ResultCode r) {
  char b[16];
  std::snprintf(b, sizeof b, "0x%08x", r);
  return b;
}

// A smooth colour pattern that differs per seed, so that no two threads save
// the same pages.
void FillSource(host::ImageBuffer& image, uint32_t seed) {
  image.Allocate(5, kW, kH);
  for (uint32_t y = 0; y < kH; ++y) {
    uint8_t* row = image.Row(y);
    for (uint32_t x = 0; x < kW; ++x) {
      row[3 * x] = uint8_t(4 * x + seed * 7);
      row[3 * x + 1] = uint8_t(6 * y + seed * 13);
      row[3 * x + 2] = uint8_t(2 * x + 3 * y + seed * 29);
    }
  }
}

struct SaveCase {
  const char* name;
  uint32_t imageType, compression;
  bool predictor;
  bool lossy;
};
// LZW colour, Deflate grey with the predictor, JPEG colour, G4 bilevel,
// PackBits colour.
const SaveCase kCases[] = {
    {"LZW colour", 16, 5, false, false},          {"Deflate grey", 10, 8, true, false},
    {"JPEG colour", 16, 7, false, true},          {"G4 bilevel", 1, 4, false, false},
    {"PackBits colour", 16, 32773, false, false},
};

// The page for one case as the module is handed it (options, save
// preparation and the host's conversion), and the BGRA it must load to: the
// source for colour pages (whose conversion may swap red and blue for the
// file), the converted grey or bilevel image otherwise.
bool Prepare(const SaveCase& c, uint32_t seed, host::ImageBuffer& target, std::vector<uint8_t>& expected,
             Outcome& out) {
  host::ImageBuffer source;
  FillSource(source, seed);
  host::SaveOptions options;
  options.imageType = c.imageType;
  options.compression = c.compression;
  options.predictor = c.predictor;
  if (c.lossy) options.quality = 90;
  std::string why;
  if (!host::FillSaveProperties(target.properties(), options, &why)) {
    out.Fail(std::string(c.name) + ": options: " + why);
    return false;
  }
  host::SaveOperations ops;
  ResultCode r = host::PrepareSaveTarget(*module, target, ops);
  if (r != rc::kOk) {
    out.Fail(std::string(c.name) + ": PrepareSave " + Hex(r));
    return false;
  }
  r = host::ConvertForSave(source, target, ops.list);
  if (r != rc::kOk) {
    out.Fail(std::string(c.name) + ": conversion " + Hex(r));
    return false;
  }
  expected = host::ToBgra(c.imageType == 16 ? source : target);
  return true;
}

// Mean absolute difference of two BGRA images of the same size.
double MeanError(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  if (a.size() != b.size() || a.empty()) return 1e9;
  double total = 0;
  for (size_t i = 0; i < a.size(); ++i) total += std::abs(int(a[i]) - int(b[i]));
  return total / double(a.size());
}

// Saves one page into a new in-memory file and loads it back through a fresh
// instance.
void SaveOne(const SaveCase& c, uint32_t seed, Outcome& out) {
  host::ImageBuffer page;
  std::vector<uint8_t> expected;
  if (!Prepare(c, seed, page, expected, out)) return;
  host::MemoryStream stream;
  {
    std::unique_ptr<host::Document> doc;
    ResultCode r = host::Document::CreateOnStream(*module, stream, doc);
    if (r != rc::kOk) return out.Fail("create " + Hex(r));
    if ((r = doc->SavePages({&page})) != rc::kOk) return out.Fail(std::string(c.name) + ": save " + Hex(r));
  }
  host::MemoryStream saved(stream.bytes(), false);
  std::unique_ptr<host::Document> doc;
  ResultCode r = host::Document::OpenStream(*module, saved, doc);
  uint32_t count = 0;
  if (r != rc::kOk || (r = doc->PageCount(&count)) != rc::kOk || count != 1)
    return out.Fail(std::string(c.name) + ": reopen " + Hex(r) + ", " + std::to_string(count) + " pages");
  host::ImageBuffer loaded;
  if ((r = doc->LoadPage(0, loaded)) != rc::kOk) return out.Fail(std::string(c.name) + ": load " + Hex(r));
  std::vector<uint8_t> got = host::ToBgra(loaded);
  if (c.lossy ? MeanError(got, expected) > 6.0 : got != expected)
    out.Fail(std::string(c.name) + " differs from what was saved (mean error " +
             std::to_string(MeanError(got, expected)) + ")");
  out.pages.push_back(std::move(got));
}

// Saves the five pages into a new in-memory file with three saves and an
// insert, moves the first page to the end and deletes one, then reads the
// file back through a fresh instance: every page must be the one saved there.
void SaveAndEdit(uint32_t seed, Outcome& out) {
  host::ImageBuffer pages[5];
  std::vector<uint8_t> expected[5];
  for (int i = 0; i < 5; ++i)
    if (!Prepare(kCases[i], seed, pages[i], expected[i], out)) return;
  host::MemoryStream stream;
  {
    std::unique_ptr<host::Document> doc;
    ResultCode r = host::Document::CreateOnStream(*module, stream, doc);
    if (r != rc::kOk) return out.Fail("create " + Hex(r));
    // Pages: LZW; LZW Deflate JPEG; LZW G4 PackBits Deflate JPEG; G4 PackBits
    // Deflate JPEG LZW; G4 Deflate JPEG LZW.
    if ((r = doc->SavePages({&pages[0]})) != rc::kOk) return out.Fail("save LZW " + Hex(r));
    if ((r = doc->SavePages({&pages[1], &pages[2]})) != rc::kOk) return out.Fail("save Deflate, JPEG " + Hex(r));
    if ((r = doc->InsertPages(1, {&pages[3], &pages[4]})) != rc::kOk) return out.Fail("insert " + Hex(r));
    if ((r = doc->MovePages(0, 1, 5)) != rc::kOk) return out.Fail("move " + Hex(r));
    if ((r = doc->DeletePages(1, 1)) != rc::kOk) return out.Fail("delete " + Hex(r));
  }
  host::MemoryStream saved(stream.bytes(), false);
  std::unique_ptr<host::Document> doc;
  ResultCode r = host::Document::OpenStream(*module, saved, doc);
  if (r != rc::kOk) return out.Fail("reopen " + Hex(r));
  uint32_t count = 0;
  if ((r = doc->PageCount(&count)) != rc::kOk || count != 4)
    return out.Fail("page count " + Hex(r) + ", " + std::to_string(count) + " pages");
  const int order[4] = {3, 1, 2, 0};
  for (int page = 0; page < 4; ++page) {
    const SaveCase& c = kCases[order[page]];
    host::ImageBuffer loaded;
    if ((r = doc->LoadPage(page, loaded)) != rc::kOk) return out.Fail(std::string(c.name) + ": load " + Hex(r));
    std::vector<uint8_t> got = host::ToBgra(loaded);
    const std::vector<uint8_t>& want = expected[order[page]];
    if (c.lossy ? MeanError(got, want) > 6.0 : got != want) {
      out.Fail(std::string(c.name) + ": page " + std::to_string(page) + " differs from what was saved (mean error " +
               std::to_string(MeanError(got, want)) + ")");
      for (int k = 0; k < 5; ++k)
        out.Fail("  vs " + std::to_string(k) + ": " + std::to_string(MeanError(got, host::ToBgra(pages[k]))) +
                 " kind " + std::to_string(loaded.pixelKind()) + " " + std::to_string(pages[k].pixelKind()));
    }
    out.pages.push_back(std::move(got));
  }
}

// Files of other software's making (DNGs from dnggen; L*a*b*, LogL, LogLuv and
// other pages that libtiff encodes), read into memory before the threads
// start; each thread loads every page from a stream over its own copy, so that
// the threads share nothing but the module.
struct ReadFile {
  std::string name;
  std::vector<uint8_t> bytes;
  // BGRA of its first page where it is known exactly, else empty.
  std::vector<uint8_t> firstPage;
};
std::vector<ReadFile> readFiles;

// tiffgen's RGB page of w x h: sample s of pixel (x, y) is 7x + 13y + 29s.
std::vector<uint8_t> TiffgenRgb(uint32_t w, uint32_t h) {
  std::vector<uint8_t> bgra;
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      const uint32_t v = 7 * x + 13 * y;
      bgra.insert(bgra.end(), {uint8_t(v + 58), uint8_t(v + 29), uint8_t(v), 255});
    }
  return bgra;
}

void LoadFile(const ReadFile& file, Outcome& out) {
  host::MemoryStream stream(file.bytes, false);
  std::unique_ptr<host::Document> doc;
  ResultCode r = host::Document::OpenStream(*module, stream, doc);
  if (r != rc::kOk) return out.Fail(file.name + ": open " + Hex(r));
  uint32_t count = 0;
  if ((r = doc->PageCount(&count)) != rc::kOk || count == 0) return out.Fail(file.name + ": page count " + Hex(r));
  for (uint32_t page = 0; page < count; ++page) {
    host::ImageBuffer loaded;
    if ((r = doc->LoadPage(int32_t(page), loaded)) != rc::kOk)
      return out.Fail(file.name + ": load page " + std::to_string(page) + " " + Hex(r));
    out.pages.push_back(host::ToBgra(loaded));
    if (page == 0 && !file.firstPage.empty() && out.pages.back() != file.firstPage)
      out.Fail(file.name + ": page 0 differs from the samples libtiff stored");
  }
}

void LoadFiles(Outcome& out) {
  for (const ReadFile& file : readFiles) LoadFile(file, out);
}

void Everything(uint32_t seed, Outcome& out) {
  for (int round = 0; round < kRounds; ++round) {
    // Half the threads begin with the files of other software, half with
    // saving, so that reading and writing overlap from the first call on.
    if ((seed + round) % 2) {
      LoadFiles(out);
      SaveAndEdit(seed, out);
    } else {
      SaveAndEdit(seed, out);
      LoadFiles(out);
    }
  }
}

// Runs the command, which writes the file name in the scratch folder, and
// keeps the file's bytes.
bool Keep(const std::string& name, const std::string& command) {
  if (std::system(command.c_str()) != 0) return false;
  std::ifstream in(scratch / name, std::ios::binary);
  readFiles.push_back({name, std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {}), {}});
  return !readFiles.back().bytes.empty();
}

std::string Scratch(const std::string& name) { return "'" + (scratch / name).string() + "'"; }

// A tool that takes the output first: TOOL OUT ARGS.
bool Generate(const std::string& tool, const std::string& name, const std::string& args) {
  return Keep(name, tool + " " + Scratch(name) + " " + args);
}

// The module and the files of other software; what went wrong, or empty.
std::string PrepareSuite() {
  std::string why;
  if (host::FormatModule::Load({}, module, &why) != rc::kOk) return "the module did not load: " + why;
  scratch = fs::temp_directory_path() / ("tiffmod-threads-" + std::to_string(::getpid()));
  fs::create_directories(scratch);
  // A CFA page of lossless JPEG tiles, a linear one in strips, and a CFA page
  // in the preview's SubIFD as cameras write them.
  const std::vector<std::pair<std::string, std::string>> dngs = {
      {"cfa-ljpeg.dng", "kind=cfa bps=14 comp=7 tile=16x16 w=40 h=30"},
      {"linear.dng", "kind=linear bps=12 order=MM rps=7 w=33 h=21"},
      {"sub.dng", "kind=cfa bps=16 sub=1 w=36 h=24 black=64 white=60000"},
  };
  for (const auto& [name, args] : dngs)
    if (!Generate(DNGGEN_EXE, name, args)) return "dnggen failed to write " + name;
  for (const std::string kind : {"cielab", "logl", "logluv"})
    if (!Generate(COLOURGEN_EXE, kind + ".tif", kind + " w=30 h=20")) return "colourgen failed to write " + kind;
  // Pages that libtiff encodes: LZW with the predictor in tiles, a G4 page,
  // and an RGB page copied by tiffcp as YCbCr JPEG, ZSTD, LZMA and WebP.
  if (!Generate(TIFFGEN_EXE, "lzw-tiles.tif", "w=37 h=29 spp=3 photo=2 comp=5 pred=2 tile=16x16") ||
      !Generate(TIFFGEN_EXE, "g4.tif", "w=61 h=23 bps=1 photo=0 comp=4") ||
      !Generate(TIFFGEN_EXE, "rgb.tif", "w=41 h=27 spp=3 photo=2"))
    return "tiffgen failed";
  readFiles.pop_back();  // rgb.tif is only the source of the copies
  readFiles[readFiles.size() - 2].firstPage = TiffgenRgb(37, 29);
  for (const std::string c : {"jpeg:75", "zstd", "lzma", "webp"}) {
    const std::string name = "tiffcp-" + c.substr(0, 4) + ".tif";
    if (!Keep(name, "tiffcp -c " + c + " -r 16 " + Scratch("rgb.tif") + " " + Scratch(name)))
      return "tiffcp (Debian package libtiff-tools) failed: -c " + c;
    if (c == "zstd" || c == "lzma") readFiles.back().firstPage = TiffgenRgb(41, 27);  // lossless
  }
  return {};
}

class ConcurrentInstances : public testing::Test {
 protected:
  // A failure in SetUpTestSuite would only skip the tests (gtest skips a suite
  // whose set-up failed), so it is kept for SetUp to fail each test with.
  static void SetUpTestSuite() { setupError = PrepareSuite(); }
  static void TearDownTestSuite() {
    std::error_code ec;
    fs::remove_all(scratch, ec);
    module.reset();
  }
  void SetUp() override { ASSERT_TRUE(setupError.empty()) << setupError; }
  static std::string setupError;
};
std::string ConcurrentInstances::setupError;

// What every thread of a test does, with the thread's seed.
using Job = void (*)(uint32_t seed, Outcome& out);

// Runs the job on every thread at once, then checks what each thread found and
// runs each thread's job again alone: every page must come out the same.
void RunTogether(Job job) {
  std::vector<Outcome> outcomes(kThreads);
  {
    // The threads wait for each other so that they really run together.
    std::mutex m;
    std::condition_variable cv;
    int ready = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        {
          std::unique_lock<std::mutex> lock(m);
          if (++ready == kThreads) cv.notify_all();
          cv.wait(lock, [&] { return ready == kThreads; });
        }
        job(uint32_t(t + 1), outcomes[size_t(t)]);
      });
    for (std::thread& t : threads) t.join();
  }
  for (int t = 0; t < kThreads; ++t) {
    SCOPED_TRACE("thread " + std::to_string(t));
    for (const std::string& p : outcomes[size_t(t)].problems) ADD_FAILURE() << p;
    Outcome alone;
    job(uint32_t(t + 1), alone);
    EXPECT_TRUE(alone.problems.empty()) << alone.problems.front();
    EXPECT_FALSE(alone.pages.empty());
    ASSERT_EQ(outcomes[size_t(t)].pages.size(), alone.pages.size());
    for (size_t i = 0; i < alone.pages.size(); ++i)
      EXPECT_TRUE(outcomes[size_t(t)].pages[i] == alone.pages[i]) << "page " << i << " of the job";
  }
}

// One compression or file at a time, so that all threads start together on a
// codec none of them has used: a first use that is not thread-safe (a table
// built on demand) is not hidden behind another thread's earlier one, which
// ThreadSanitizer would see as ordered before it.
TEST_F(ConcurrentInstances, SavingAndLoadingEachCompression) {
  for (size_t i = 0; i < std::size(kCases); ++i) {
    SCOPED_TRACE(kCases[i].name);
    static size_t current;
    current = i;
    RunTogether([](uint32_t seed, Outcome& out) {
      for (int round = 0; round < kRounds; ++round) SaveOne(kCases[current], seed, out);
    });
  }
}

TEST_F(ConcurrentInstances, LoadingEachFileOfOtherSoftware) {
  for (size_t i = 0; i < readFiles.size(); ++i) {
    SCOPED_TRACE(readFiles[i].name);
    static size_t current;
    current = i;
    RunTogether([](uint32_t, Outcome& out) {
      for (int round = 0; round < kRounds; ++round) LoadFile(readFiles[current], out);
    });
  }
}

TEST_F(ConcurrentInstances, SavingEditingAndLoadingAtOnce) { RunTogether(Everything); }

}  // namespace
