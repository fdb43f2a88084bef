// Files written by other software (../shared/corpus): the host ends on its own
// for every one, and for every file that libtiff reads cleanly the module's
// page descriptions agree with libtiff's.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <mutex>

#include "test_support.h"

namespace oracle {
namespace {

const fs::path kCorpus = fs::path(SOURCE_DIR) / ".." / "shared" / "corpus";

// Files that libtiff reads without an error but where the module, following
// its own rules, reports something else. Each entry says why, and lists the
// differences the comparison must find: exactly these, no more, no fewer.
struct KnownDifference {
  std::string why;
  std::vector<std::string> differences;
};
const std::map<std::string, KnownDifference> kKnownDifferences = {
    // A tag stored twice: the module reads entries in stored order, so the
    // last one counts; libtiff keeps the first.
    {"crash-0da013a13571cc8eb457a39fee8db18f8a3c7127.tif",
     {"BitsPerSample twice (1, then 2)",
      {"page 0 (IFD at 208): pixelKind 3, libtiff 1", "page 0 (IFD at 208): bitCount 8, libtiff 1",
       "page 0 (IFD at 208): coloursUsed 256, libtiff 2", "page 0 (IFD at 208): ITYP 10, libtiff 1",
       "page 0 (IFD at 208): BPS  2, libtiff 1", "page 0 (IFD at 208): BPP  2, libtiff 1"}}},
    {"crash-74d2a78403a5a59db1fb0a2b8735ac068a75f6e3.tif",
     {"ImageWidth twice (88, then 590)", {"page 0 (IFD at 802): width 590, libtiff 88"}}},
    // No SamplesPerPixel: the module takes 1 sample; libtiff takes 3 from the
    // BitsPerSample count. Software is stored twice as well (SHORT, then ASCII).
    {"old-style-jpeg-compression-no-samplesperpixel.tif",
     {"no SamplesPerPixel (libtiff assumes 3 from BitsPerSample), and Software twice (SHORT, then ASCII)",
      {"page 0 (IFD at 8): BPP  8, libtiff 24",
       "page 0 (IFD at 8): TX05 \"Kofax standard Multi-Page TIFF Storage Filter v3.03.000\", libtiff \"\\u0003\""}}},
    // A single-valued tag with a count above 1: libtiff ignores the tag, the
    // module takes the 0xFFFFFFFF of a multi-valued entry (PHOT 65535).
    {"id=000000,sig=06,src=000000,op=havoc,rep=2",
     {"PhotometricInterpretation with count 536870913",
      {"page 0 (IFD at 16): pixelKind 5, libtiff 3", "page 0 (IFD at 16): bitCount 24, libtiff 8",
       "page 0 (IFD at 16): coloursUsed 0, libtiff 256", "page 0 (IFD at 16): ITYP 16, libtiff 10",
       "page 0 (IFD at 16): PHOT 65535, libtiff 0"}}},
};

std::vector<fs::path> CorpusFiles(const char* folder) {
  std::vector<fs::path> files;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(kCorpus / folder, ec))
    if (e.is_regular_file() && e.path().extension() != ".tsv") files.push_back(e.path());
  std::sort(files.begin(), files.end());
  return files;
}

bool IsBigTiff(const fs::path& f) {
  std::vector<uint8_t> b = ReadFile(f);
  if (b.size() < 4) return false;
  uint32_t magic = b[0] == 'M' ? (b[2] << 8 | b[3]) : (b[2] | b[3] << 8);
  return (b[0] == 'I' || b[0] == 'M') && b[0] == b[1] && magic == 43;
}

struct Outcome {
  std::vector<std::string> problems;
  bool compared = false;
};

Outcome Check(const fs::path& f, bool dngFolder) {
  Outcome o;
  HostInfo host = HostInfoJson(f, 30);
  if (auto ok = EndsCleanly(host.run); !ok) o.problems.push_back("info: " + std::string(ok.message()));
  RunResult probeRun = Run({TiffHost(), "probe", f.string()}, 30);
  if (auto ok = EndsCleanly(probeRun); !ok) o.problems.push_back("probe: " + std::string(ok.message()));
  auto [tiff, dng] = Probe(f);
  json walk = WalkJson(f, 30);
  if (IsBigTiff(f)) {
    if (tiff < 3 || dng < 3)
      o.problems.push_back("BigTIFF probed tiff=" + std::to_string(tiff) + " dng=" + std::to_string(dng));
    return o;
  }
  bool firstHasDng =
      walk.is_object() && !walk["directories"].empty() && walk["directories"][0].value("dngVersion", false);
  if (firstHasDng && dng != 1) o.problems.push_back("DNGVersion in the first IFD, but dng=" + std::to_string(dng));
  if (dngFolder && !firstHasDng && walk.is_object() && walk.value("opened", false))
    o.problems.push_back("the DNG file's first IFD has no DNGVersion as libtiff reads it");
  if (!LibtiffClean(walk) || kKnownDifferences.count(f.filename().string())) return o;
  o.compared = true;
  if (host.run.exitCode != 0 || !host.parsed.is_object()) {
    o.problems.push_back("libtiff reads the file, tiffhost info fails: " + host.run.Summary());
    return o;
  }
  for (const std::string& d : Compare(host.parsed, walk)) o.problems.push_back(d);
  return o;
}

void CheckFolder(const char* folder) {
  if (!fs::is_directory(kCorpus / folder))
    GTEST_SKIP() << "corpus folder " << (kCorpus / folder).string() << " is absent; the corpus tests do not run";
  std::vector<fs::path> files = CorpusFiles(folder);
  ASSERT_FALSE(files.empty());
  std::vector<Outcome> outcomes(files.size());
  ParallelFor(files.size(), [&](size_t i) { outcomes[i] = Check(files[i], std::string(folder) == "dng"); });
  size_t compared = 0;
  for (size_t i = 0; i < files.size(); ++i) {
    compared += outcomes[i].compared;
    EXPECT_TRUE(outcomes[i].problems.empty()) << files[i].filename().string() << ":\n" << Join(outcomes[i].problems);
  }
  std::printf("[ corpus   ] %s: %zu files, %zu compared with libtiff\n", folder, files.size(), compared);
}

TEST(Corpus, FilesAgreeWithLibtiffAndNeverCrash) { CheckFolder("files"); }

TEST(Corpus, DngFilesAreIdentifiedAndNeverCrash) { CheckFolder("dng"); }

TEST(Corpus, KnownDifferencesStillExist) {
  // A listed file that starts to agree, or differs in another way, is taken
  // off the list or its entry is corrected; info must still describe it.
  if (!fs::is_directory(kCorpus / "files")) GTEST_SKIP() << "corpus folder is absent";
  for (const auto& [name, known] : kKnownDifferences) {
    SCOPED_TRACE(name + " (" + known.why + ")");
    fs::path f = kCorpus / "files" / name;
    if (!fs::exists(f)) f = kCorpus / "dng" / name;
    ASSERT_TRUE(fs::exists(f));
    HostInfo host = HostInfoJson(f, 30);
    ASSERT_EQ(host.run.exitCode, 0) << host.run.Summary();
    ASSERT_TRUE(host.parsed.is_object()) << host.run.Summary();
    json walk = WalkJson(f, 30);
    ASSERT_TRUE(LibtiffClean(walk)) << "libtiff no longer reads the file cleanly";
    EXPECT_EQ(Compare(host.parsed, walk), known.differences);
  }
}

}  // namespace
}  // namespace oracle
