// Pixels of the files other software wrote (../shared/corpus/files): every
// page stored uncompressed, with LZW, Deflate, PackBits, fax codes, ZSTD, LZMA
// or WebP whose layout the module's rules accept must load to what libtiff
// decodes; a layout the rules
// refuse must fail with 0x82660013; any other failure must be one of the
// module's documented result codes.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <set>

#include "pixel_check.h"

namespace oracle {
namespace {

const fs::path kFiles = fs::path(SOURCE_DIR) / ".." / "shared" / "corpus" / "files";

// Pages whose pixels differ from libtiff's for a reason the module's rules
// give, keyed by file and page. Each says why.
const std::map<std::pair<std::string, uint32_t>, std::string> kKnownDifferences = {};

// The module's failure codes that loading a damaged or unsupported page may
// give. 0x826604b0 (never set up) is not among them: every reading path
// exists, so a page that answers it has met a missing piece.
const std::set<uint32_t> kDocumentedFailures = {0x82660001, 0x82660002, 0x82660004, 0x82660006, 0x82660008, 0x8266000e,
                                                0x82660013, 0x826601f4, 0x826602bc, 0x826603e8, 0x82662710, 0x82662711,
                                                0x82662717, 0x82662718, 0x82662719, 0x8266271b};

bool Compared(int64_t compression) {
  return compression == 1 || compression == 2 || compression == 3 || compression == 4 || compression == 5 ||
         compression == 8 || compression == 32946 || compression == 32773 || compression == 32771 ||
         compression == 34676 || compression == 34677 || compression == 7 || compression == 50000 ||
         compression == 34925 || compression == 50001;
}

struct FileOutcome {
  std::vector<std::string> problems;
  std::vector<std::string> unmodelled;  // pages without a reference, and why
  size_t pagesCompared = 0, pagesRefused = 0, pagesSkipped = 0;
};

// A page the reference cannot speak for: the load must still end on its own,
// and a failure must carry a documented code.
std::string CheckUnmodelled(const fs::path& file, uint32_t page, const fs::path& work) {
  RunResult r = Run(
      {TiffHost(), "convert", "--page", std::to_string(page), file.string(), "-o", (work / "unmodelled.pam").string()},
      60);
  if (auto ok = EndsCleanly(r); !ok) return ok.message();
  if (r.exitCode == 0) return {};
  uint32_t code = PrintedCode(r.err + r.out);
  // The host declines a page larger than its pixel limit before the module loads it.
  if (code == kHostPixelLimit) return {};
  if (!kDocumentedFailures.count(code)) return "failed with an undocumented code: " + r.Summary();
  return {};
}

FileOutcome CheckFile(const fs::path& file, const fs::path& work) {
  FileOutcome o;
  json walk = WalkJson(file, 30);
  if (!walk.is_object() || !walk.value("opened", false) || walk.value("bigtiff", false)) return o;
  const json& dirs = walk["directories"];
  for (uint32_t page = 0; page < dirs.size(); ++page) {
    const json& d = dirs[page];
    int64_t compression = d["compression"].is_null() ? 1 : d["compression"].get<int64_t>();
    if (!Compared(compression)) continue;
    std::string at = "page " + std::to_string(page) + ": ";
    ReferencePage ref = DecodeReference(file, d.value("offset", uint64_t(0)));
    if (ref.outcome == ReferencePage::Outcome::kNotModelled) {
      ++o.pagesSkipped;
      o.unmodelled.push_back(at + ref.why);
      if (std::string e = CheckUnmodelled(file, page, work); !e.empty()) o.problems.push_back(at + e);
      continue;
    }
    bool declined = false;
    std::string problem = CheckPage(file, page, ref, work, 60, &declined);
    if (declined) {
      ++o.pagesSkipped;
      o.unmodelled.push_back(at + "larger than the host's pixel limit");
      continue;
    }
    auto known = kKnownDifferences.find({file.filename().string(), page});
    if (known != kKnownDifferences.end()) {
      if (problem.empty()) o.problems.push_back(at + "now agrees; take it off the list (" + known->second + ")");
      continue;
    }
    if (!problem.empty()) o.problems.push_back(at + problem);
    (ref.outcome == ReferencePage::Outcome::kRefused ? o.pagesRefused : o.pagesCompared)++;
  }
  return o;
}

std::vector<fs::path> Files() {
  std::vector<fs::path> files;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(kFiles, ec))
    if (e.is_regular_file() && e.path().extension() != ".tsv") files.push_back(e.path());
  std::sort(files.begin(), files.end());
  return files;
}

TEST(CorpusPixels, PagesLoadToLibtiffsSamples) {
  if (!fs::is_directory(kFiles)) GTEST_SKIP() << kFiles.string() << " is absent; the corpus pixel tests do not run";
  std::vector<fs::path> files = Files();
  ASSERT_FALSE(files.empty());
  TempDir dir;
  std::vector<FileOutcome> outcomes(files.size());
  ParallelFor(files.size(), [&](size_t i) {
    fs::path work = dir.Path(std::to_string(i));
    fs::create_directories(work);
    outcomes[i] = CheckFile(files[i], work);
  });
  size_t compared = 0, refused = 0, skipped = 0;
  for (size_t i = 0; i < files.size(); ++i) {
    compared += outcomes[i].pagesCompared;
    refused += outcomes[i].pagesRefused;
    skipped += outcomes[i].pagesSkipped;
    for (const std::string& u : outcomes[i].unmodelled)
      std::printf("[ no ref   ] %s %s\n", files[i].filename().string().c_str(), u.c_str());
    EXPECT_TRUE(outcomes[i].problems.empty()) << files[i].filename().string() << ":\n" << Join(outcomes[i].problems);
  }
  std::printf(
      "[ corpus   ] %zu files: %zu pages compared, %zu refused as the rules say, %zu without a reference or too large "
      "for the host\n",
      files.size(), compared, refused, skipped);
  EXPECT_GT(compared, 100u);
}

TEST(CorpusPixels, OldStyleLzwMatches) {
  // LZW as written before TIFF 6.0 (codes change width one code late).
  fs::path file = kFiles / "quad-lzw-compat.tiff";
  if (!fs::exists(file)) GTEST_SKIP() << file.string() << " is absent";
  ReferencePage ref = DecodeReference(file);
  ASSERT_EQ(ref.outcome, ReferencePage::Outcome::kPixels) << ref.why;
  TempDir dir;
  EXPECT_EQ(CheckPage(file, 0, ref, dir.Root()), "");
}

}  // namespace
}  // namespace oracle
