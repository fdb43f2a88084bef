// tiffhost's command-line conventions: standard input and output in place of
// files, info over several files, the exit statuses, the explained result
// codes, --version and the manual page.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>

#include "run_tool.h"

namespace {

using nlohmann::json;
using testtool::RunProgram;
using testtool::Slurp;
namespace fs = std::filesystem;

class TiffhostCliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testtool::TempPath(::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Path(const std::string& name) const { return (fs::path(dir_) / name).string(); }
  // A file written by libtiff through tiffgen.
  std::string Generate(const std::string& name, const std::vector<std::string>& words) {
    std::vector<std::string> args{Path(name)};
    args.insert(args.end(), words.begin(), words.end());
    auto r = RunProgram(TIFFGEN_EXE, args);
    EXPECT_EQ(r.status, 0) << r.err;
    return Path(name);
  }
  static void Put(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
  }
  std::string dir_;
};

// Every form a file can take on standard input or output gives the same bytes
// as the form with named files.
TEST_F(TiffhostCliTest, StandardInputAndOutputGiveWhatTheFileFormsGive) {
  const std::string sample = TIFFHOST_SAMPLE;
  for (const char* page : {"0", "2"}) {
    SCOPED_TRACE(page);
    ASSERT_EQ(RunProgram(TIFFHOST_EXE, {"convert", "--page", page, sample, "-o", Path("file.png")}).status, 0);
    ASSERT_EQ(RunProgram(TIFFHOST_EXE, {"convert", "--page", page, sample, "-o", Path("file.pam")}).status, 0);
    auto png = RunProgram(TIFFHOST_EXE, {"convert", "--page", page, "-", "-o", "-"}, sample);
    ASSERT_EQ(png.status, 0) << png.err;
    EXPECT_EQ(png.out, Slurp(Path("file.png")));
    EXPECT_EQ(png.out.substr(1, 3), "PNG");
    auto pam = RunProgram(TIFFHOST_EXE, {"convert", "--page", page, sample, "-o", "-", "--format", "pam"});
    ASSERT_EQ(pam.status, 0) << pam.err;
    EXPECT_EQ(pam.out, Slurp(Path("file.pam")));
    EXPECT_EQ(pam.out.substr(0, 3), "P7\n");
  }

  // Into a folder, standard input is named "stdin".
  ASSERT_EQ(RunProgram(TIFFHOST_EXE, {"convert", "--all", "-", "-o", Path("pages/")}, sample).status, 0);
  EXPECT_EQ(Slurp(Path("pages/stdin-2.png")), Slurp(Path("file.png")));
  EXPECT_TRUE(fs::exists(Path("pages/stdin-0.png")));

  // info and probe name standard input "-" (probe) or "standard input" (info);
  // the rest of what they print is the file's.
  auto infoFile = RunProgram(TIFFHOST_EXE, {"info", "--json", sample});
  auto infoStdin = RunProgram(TIFFHOST_EXE, {"info", "--json", "-"}, sample);
  ASSERT_EQ(infoStdin.status, 0) << infoStdin.err;
  EXPECT_EQ(infoStdin.out, infoFile.out);
  auto textStdin = RunProgram(TIFFHOST_EXE, {"info", "-"}, sample);
  auto textFile = RunProgram(TIFFHOST_EXE, {"info", sample});
  EXPECT_EQ(textStdin.out.substr(0, 16), "standard input: ");
  EXPECT_EQ(textStdin.out.substr(textStdin.out.find('\n')), textFile.out.substr(textFile.out.find('\n')));
  auto probe = RunProgram(TIFFHOST_EXE, {"probe", "-"}, sample);
  EXPECT_EQ(probe.out, "-: tiff=1 dng=3\n");

  // save reads its image from standard input: the same TIFF as from the file.
  ASSERT_EQ(RunProgram(TIFFHOST_EXE, {"save", Path("file.png"), "-o", Path("a.tif"), "--compression", "lzw"}).status, 0);
  auto save = RunProgram(TIFFHOST_EXE, {"save", "-", "-o", Path("b.tif"), "--compression", "lzw"}, Path("file.png"));
  ASSERT_EQ(save.status, 0) << save.err;
  EXPECT_EQ(Slurp(Path("b.tif")), Slurp(Path("a.tif")));
  auto pamSave = RunProgram(TIFFHOST_EXE, {"save", "-", "-o", Path("c.tif"), "--compression", "lzw"}, Path("file.pam"));
  ASSERT_EQ(pamSave.status, 0) << pamSave.err;

  // Empty standard input and text are refused like files of that content.
  Put(Path("empty"), "");
  auto empty = RunProgram(TIFFHOST_EXE, {"convert", "-", "-o", "-"}, Path("empty"));
  EXPECT_EQ(empty.status, 1);
  EXPECT_TRUE(empty.out.empty());
  EXPECT_NE(empty.err.find("standard input: 0x820207D6 (TiffHost: Not a TIFF or DNG file)"), std::string::npos)
      << empty.err;
}

TEST_F(TiffhostCliTest, InfoDescribesSeveralFilesAndGoesOnAfterAFailure) {
  const std::string sample = TIFFHOST_SAMPLE;
  const std::string grey = Generate("grey.tif", {"w=5", "h=3"});
  auto r = RunProgram(TIFFHOST_EXE, {"info", "--json", sample, Path("missing.tif"), grey});
  EXPECT_EQ(r.status, 1);
  json j = json::parse(r.out);
  ASSERT_TRUE(j.is_array());
  ASSERT_EQ(j.size(), 3u);
  EXPECT_EQ(j[0]["file"], sample);
  EXPECT_EQ(j[1]["file"], Path("missing.tif"));
  EXPECT_EQ(j[1]["result"], 0x820203EEu);
  EXPECT_EQ(j[1]["pages"], 0);
  EXPECT_EQ(j[2]["file"], grey);
  EXPECT_EQ(j[2]["pageInfo"][0]["width"], 5);
  // Each object is what info prints for its file alone, with the name added.
  for (size_t i : {0u, 2u}) {
    json alone = json::parse(RunProgram(TIFFHOST_EXE, {"info", "--json", j[i]["file"]}).out);
    json named = j[i];
    named.erase("file");
    EXPECT_EQ(named, alone);
  }
  EXPECT_NE(r.err.find("missing.tif: 0x820203EE"), std::string::npos) << r.err;

  auto text = RunProgram(TIFFHOST_EXE, {"info", sample, grey});
  EXPECT_EQ(text.status, 0) << text.err;
  EXPECT_EQ(text.out.find(sample + ": "), 0u);
  EXPECT_NE(text.out.find("\n" + grey + ": "), std::string::npos);
  EXPECT_NE(text.out.find("5 x 3"), std::string::npos);
}

// 0 success, 1 a file or page failed, 2 a usage error (CLI11's own included).
TEST_F(TiffhostCliTest, ExitStatusesAreZeroOneOrTwo) {
  const std::string sample = TIFFHOST_SAMPLE;
  const std::string png = Path("in.png");
  ASSERT_EQ(RunProgram(TIFFHOST_EXE, {"convert", sample, "-o", png}).status, 0);
  const std::string bad = Generate("bad.tif", {"bps=5"});
  const struct {
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {{"--help"}, 0},
      {{"convert", "--help"}, 0},
      {{"--version"}, 0},
      {{"info", sample}, 0},
      {{"info", Path("missing.tif")}, 1},
      {{"convert", bad, "-o", Path("bad.png")}, 1},
      {{"convert", "--page", "9", sample, "-o", Path("x.png")}, 1},
      {{"--module", Path("nothing.so"), "info", sample}, 1},
      {{}, 2},
      {{"frobnicate", sample}, 2},
      {{"info"}, 2},
      {{"info", "--colour", sample}, 2},
      {{"convert", sample}, 2},
      {{"convert", "--page", "two", sample, "-o", Path("x.png")}, 2},
      {{"convert", "--jobs", "0", sample, "-o", Path("x.png")}, 2},
      {{"convert", "--format", "gif", sample, "-o", "-"}, 2},
      {{"convert", "--all", sample, "-o", "-"}, 2},
      {{"convert", sample, sample, "-o", "-"}, 2},
      {{"convert", "-", "-", "-o", Path("out/")}, 2},
      {{"info", "-", sample, "-"}, 2},
      {{"probe", "-", "-"}, 2},
      {{"convert", "--format", "pam", sample, "-o", Path("x.png")}, 2},
      {{"convert", sample, Path("sub/") + fs::path(sample).filename().string(), "-o", Path("out/")}, 2},
      {{"save", png, "-o", Path("x.tif"), "--type", "7"}, 2},
      {{"save", png, "-o", Path("x.tif"), "--dpi", "many"}, 2},
      {{"save", png, "-o", Path("x.tif"), "--compression", "zstd"}, 2},
      {{"save", png, "-o", Path("x.tif"), "--text", "NOPE=1"}, 2},
      {{"save", png, "-o", "-"}, 2},
      {{"delete", "-", "0"}, 2},
      {{"move", "-", "0", "1", "2"}, 2},
      {{"insert", "--at", "0", png, "-"}, 2},
      {{"delete", sample}, 2},
  };
  for (const auto& c : cases) {
    std::string line;
    for (const auto& a : c.args) line += a + " ";
    auto r = RunProgram(TIFFHOST_EXE, c.args);
    EXPECT_EQ(r.status, c.status) << line << "\n" << r.err;
    if (c.status == 2) {
      EXPECT_FALSE(r.err.empty()) << line;  // a usage error says what was wrong
    }
  }
  EXPECT_FALSE(fs::exists(Path("x.tif")));  // usage errors write nothing
  EXPECT_FALSE(fs::exists(Path("out")));

  // --help states the statuses.
  auto help = RunProgram(TIFFHOST_EXE, {"--help"});
  EXPECT_NE(help.out.find("0 success"), std::string::npos);
  EXPECT_NE(help.out.find("1 a file or page failed"), std::string::npos);
  EXPECT_NE(help.out.find("2 a usage error"), std::string::npos);
}

// Refused pages and warnings name the code, the facility and what it means.
TEST_F(TiffhostCliTest, RefusalsAndWarningsAreExplained) {
  const std::string layout = Generate("layout.tif", {"bps=5"});
  // A compression the module does not know: libtiff writes the page
  // uncompressed, the tag is changed afterwards.
  const std::string compression = Generate("compression.tif", {"w=4", "h=4"});
  ASSERT_EQ(std::system(("tiffset -s 259 34712 " + testtool::Quote(compression) + " >/dev/null 2>&1").c_str()), 0)
      << "tiffset (libtiff-tools) is needed";
  const std::string noColourMap = Generate("nomap.tif", {"w=4", "h=4", "photo=3", "cmap=none"});
  const struct {
    std::vector<std::string> args;
    int status;
    std::string message;
  } cases[] = {
      {{"convert", layout, "-o", Path("a.png")}, 1,
       layout + ": page 0: 0x82660013 (FormatTiff: sample layout not supported)"},
      {{"convert", compression, "-o", Path("b.png")}, 1,
       compression + ": page 0: 0x82660006 (FormatTiff: compression not supported)"},
      {{"convert", "--page", "9", TIFFHOST_SAMPLE, "-o", Path("c.png")}, 1,
       "page 9: 0x82660004 (FormatTiff: page index out of range)"},
      {{"convert", noColourMap, "-o", Path("d.png")}, 0,
       noColourMap + ": page 0: warning 0x42662713 (FormatTiff: Palette Corrupted; colour map missing or unreadable)"},
      {{"convert", "-", "-o", Path("e.png")}, 1, "standard input: page 0: 0x82660013 (FormatTiff: sample layout not supported)"},
  };
  for (const auto& c : cases) {
    auto r = RunProgram(TIFFHOST_EXE, c.args, c.args[1] == "-" ? layout : "/dev/null");
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
  EXPECT_TRUE(fs::exists(Path("d.png")));  // the page with a warning is still written
}

TEST_F(TiffhostCliTest, VersionAndManualPage) {
  auto version = RunProgram(TIFFHOST_EXE, {"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, std::string("tiffhost ") + TIFFHOST_VERSION + "\n");

  const std::string manual = Slurp(TIFFHOST_MANUAL);
  ASSERT_FALSE(manual.empty());
  EXPECT_NE(manual.find(std::string("\"tiffhost ") + TIFFHOST_VERSION + "\""), std::string::npos)
      << "the manual page's header names another version";
  // Every command and every long option the help texts offer is in the manual
  // page (where roff writes a minus as \-).
  std::regex optionPattern("--[a-z][a-z-]*");
  std::set<std::string> missing;
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {}, {"probe"}, {"info"}, {"convert"}, {"save"}, {"insert"}, {"delete"}, {"move"}}) {
    // A command stands in bold at the head of its entry.
    if (!args.empty() && manual.find(".BI \"" + args[0] + " ") == std::string::npos &&
        manual.find(".BR \"" + args[0] + " ") == std::string::npos &&
        manual.find("\n\\fB" + args[0] + "\\fR") == std::string::npos)
      missing.insert(args[0]);
    args.push_back("--help");
    auto help = RunProgram(TIFFHOST_EXE, args);
    ASSERT_EQ(help.status, 0);
    for (std::sregex_iterator it(help.out.begin(), help.out.end(), optionPattern), end; it != end; ++it) {
      std::string roff = std::regex_replace(it->str(), std::regex("-"), "\\-");
      if (manual.find(roff) == std::string::npos) missing.insert(it->str());
    }
  }
  EXPECT_TRUE(missing.empty()) << "not in the manual page: " << ::testing::PrintToString(missing);
  // The page renders without warnings where groff is present.
  if (std::system("command -v groff >/dev/null 2>&1") != 0) GTEST_SKIP() << "groff is not installed";
  auto render = RunProgram("/bin/sh", {"-c", "groff -man -ww -z -Tutf8 " + testtool::Quote(TIFFHOST_MANUAL) + " 2>&1"});
  EXPECT_EQ(render.status, 0);
  EXPECT_EQ(render.out, "");
}

}  // namespace
