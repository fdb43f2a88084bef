// tiffhost as scripts and users see it: its output forms and exit statuses.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "platform/host_abi.h"
#include "run_tool.h"
#include "tiff_writer.h"

namespace {

using nlohmann::json;
using testtool::RunProgram;

// Collects the temporary files of one test and deletes them afterwards. GoogleTest runs TearDown
// even when a fatal ASSERT has left the test body early, so the tests need no cleanup of their
// own.
class TiffhostTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // remove only returns false for a path that does not exist, so a test may list an output that
    // it expects never to appear.
    for (auto& p : paths_) std::filesystem::remove(p);
  }
  std::string WriteTemp(const std::string& name, const std::vector<uint8_t>& bytes) {
    // Recorded before the write, so that a partly written file is deleted too.
    paths_.push_back(testtool::TempPath(name));
    // Binary mode keeps the bytes exact. The stream closes when the function returns, so the data
    // is flushed before a child process opens the path.
    std::ofstream f(paths_.back(), std::ios::binary);
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return paths_.back();
  }
  std::vector<std::string> paths_;
};

TEST_F(TiffhostTest, HelpWorksEverywhere) {
  for (auto args : std::vector<std::vector<std::string>>{{"--help"},
                                                         {"probe", "--help"},
                                                         {"info", "--help"},
                                                         {"convert", "--help"},
                                                         {"save", "--help"},
                                                         {"insert", "--help"},
                                                         {"delete", "--help"},
                                                         {"move", "--help"}}) {
    // With --help, a command must succeed without its required arguments: plain convert without an
    // output is refused below.
    auto r = RunProgram(TIFFHOST_EXE, args);
    EXPECT_EQ(r.status, 0) << args[0];
    EXPECT_NE(r.out.find("Usage"), std::string::npos) << args[0];
  }
  // convert needs its output: a usage error.
  EXPECT_EQ(RunProgram(TIFFHOST_EXE, {"convert", "x.tif"}).status, 2);
}

// save of an image that is not there fails as a file that failed (status 1,
// not a usage error), names the image with the open failure and leaves no
// output file behind.
TEST_F(TiffhostTest, SaveOfAMissingImageFailsAndWritesNothing) {
  const std::string output = testtool::TempPath("never-written.tif");
  // Listed although it should not exist: if save does create it, the file will not stay behind to
  // spoil the next run.
  paths_.push_back(output);
  auto r = RunProgram(TIFFHOST_EXE, {"save", "/nonexistent/image.png", "-o", output});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("/nonexistent/image.png"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("0x820203EE"), std::string::npos) << r.err;
  EXPECT_FALSE(std::filesystem::exists(output));
}

TEST_F(TiffhostTest, ProbePrintsOneLinePerFile) {
  testtiff::PageSpec dngPage;
  dngPage.dngVersion = true;
  // The inner braces make one default PageSpec, a 1x1 page without text or DNGVersion.
  std::string tiff = WriteTemp("probe.tif", testtiff::Write({{}}));
  std::string dng = WriteTemp("probe.dng", testtiff::Write({dngPage}));
  std::string text = WriteTemp("probe.txt", {'h', 'e', 'l', 'l', 'o'});
  auto r = RunProgram(TIFFHOST_EXE, {"probe", tiff, dng, text});
  EXPECT_EQ(r.status, 0) << r.err;
  // Comparing the whole output fixes the line order to the argument order and rules out extra
  // lines. The DNG file answers 1 to both questions, the plain TIFF 3 to the second, and the text
  // file 4 to both. Even so the exit status is 0, since every file could be read.
  EXPECT_EQ(r.out, tiff + ": tiff=1 dng=3\n" + dng + ": tiff=1 dng=1\n" + text + ": tiff=4 dng=4\n");
}

TEST_F(TiffhostTest, ProbeOfAMissingFileFailsWithItsCode) {
  std::string tiff = WriteTemp("present.tif", testtiff::Write({{}}));
  // The missing file comes first, so the line for the present one appears only if probing goes on
  // after a failure.
  auto r = RunProgram(TIFFHOST_EXE, {"probe", "/nonexistent.tif", tiff});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.out, tiff + ": tiff=1 dng=3\n");  // the other files are still probed
  EXPECT_NE(r.err.find("0x820203EE"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("File cannot be opened"), std::string::npos) << r.err;
}

TEST_F(TiffhostTest, InfoJsonHasTheDocumentedForm) {
  testtiff::PageSpec a{3, 2, "caf\xE9"};  // Latin-1 in the file
  // The literal is split before the last letter because a hex escape takes in every hex digit that
  // follows: \x9F directly before an e would be read as \x9Fe.
  testtiff::PageSpec b{5, 1,
                       "Gr\xC3\xBC\xC3\x9F"
                       "e"};  // UTF-8 in the file
  b.tag34252 = 9;
  std::string path = WriteTemp("info.tif", testtiff::Write({a, b}));
  auto r = RunProgram(TIFFHOST_EXE, {"info", "--json", path});
  // Fatal, because parsing the output of a failed run would throw and hide the tool's own error
  // text.
  ASSERT_EQ(r.status, 0) << r.err;
  json j = json::parse(r.out);
  EXPECT_EQ(j["pages"], 2);
  EXPECT_EQ(j["result"], 0);
  ASSERT_EQ(j["pageInfo"].size(), 2u);
  const json& p0 = j["pageInfo"][0];
  EXPECT_EQ(p0["page"], 0);
  EXPECT_EQ(p0["result"], 0);
  EXPECT_EQ(p0["pixelKind"], 3);
  EXPECT_EQ(p0["width"], 3);
  EXPECT_EQ(p0["height"], 2);
  EXPECT_EQ(p0["bitCount"], 8);
  EXPECT_EQ(p0["coloursUsed"], 256);
  EXPECT_EQ(p0["properties"]["FMT "], kFormatIdTiff);
  EXPECT_EQ(p0["properties"]["BPP "], 8);  // the trailing blank stays
  // The single Latin-1 byte E9 has to come out as the UTF-8 pair C3 A9, while the text of page 1,
  // already UTF-8, must pass through without being encoded twice.
  EXPECT_EQ(p0["properties"]["TX02"], "caf\xC3\xA9");
  const json& p1 = j["pageInfo"][1];
  EXPECT_EQ(p1["properties"]["TX02"],
            "Gr\xC3\xBC\xC3\x9F"
            "e");
  // The key's last byte is 02, so the whole key is written in hex. The value is 1, although the
  // entry in the file holds 9.
  EXPECT_EQ(p1["properties"]["0x4C494702"], 1);  // keys that are not printable in hex
  // Exactly these members, in this order.
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys.size(), 3u);
  // nlohmann::json sorts object keys, so the parsed value cannot show the order in which they were
  // printed. The raw text is compared instead, here and for the first page, which also fixes the
  // spacing.
  EXPECT_EQ(r.out.substr(0, 11), "{\"pages\": 2");
  EXPECT_NE(r.out.find("{\"page\": 0, \"result\": 0, \"pixelKind\": 3, \"width\": 3, \"height\": 2, \"bitCount\": 8, "
                       "\"coloursUsed\": 256, \"properties\": {"),
            std::string::npos)
      << r.out;
}

TEST_F(TiffhostTest, InfoTextListsPagesAndProperties) {
  std::string path = WriteTemp("text.tif", testtiff::Write({{7, 4, "hello"}}));
  auto r = RunProgram(TIFFHOST_EXE, {"info", path});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("1 page"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("page 0: pixel kind 3, 7 x 4, 8 bits per pixel, 256 colours used"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  TX02 = \"hello\"\n"), std::string::npos) << r.out;
  // Two blanks stand before the equals sign: one belongs to the four-character key, the other is
  // the separator. The newline in the pattern makes sure that nothing follows the value.
  EXPECT_NE(r.out.find("  BPP  = 8\n"), std::string::npos) << r.out;
}

TEST_F(TiffhostTest, InfoOnTheBundledSample) {
  auto r = RunProgram(TIFFHOST_EXE, {"info", "--json", TIFFHOST_SAMPLE});
  ASSERT_EQ(r.status, 0) << r.err;
  json j = json::parse(r.out);
  // Fatal, since the loop below expects one page for each of its nine texts.
  ASSERT_EQ(j["pages"], 9);
  EXPECT_EQ(j["pageInfo"].size(), j["pages"].get<size_t>());
  EXPECT_EQ(j["pageInfo"][0]["pixelKind"], 3);
  // Page 1's SubIFDs array holds the chains 1A, 1B and 1C; 1B1 has a sub chain
  // of its own. Page order: each chain in turn, each directory before its subs.
  const char* const texts[] = {"Sample 0",     "Sample 1",     "Sample 1A0", "Sample 1B0", "Sample 1B1",
                               "Sample 1B1A0", "Sample 1B1A1", "Sample 1C0", "Sample 2"};
  for (size_t i = 0; i < std::size(texts); ++i) EXPECT_EQ(j["pageInfo"][i]["properties"]["TX02"], texts[i]) << i;
}

// Covers three stages of failure: a file that opens but is no TIFF, a file that does not open, and
// a module that cannot be found. Each exits with 1 and is told apart by its message on stderr.
TEST_F(TiffhostTest, InfoFailuresPrintCodeAndTextAndExitNonZero) {
  std::string text = WriteTemp("not.tif", {'n', 'o', 't', ' ', 'a', ' ', 't', 'i', 'f', 'f'});
  auto r = RunProgram(TIFFHOST_EXE, {"info", "--json", text});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("0x820207D6"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Not a TIFF or DNG file"), std::string::npos) << r.err;
  r = RunProgram(TIFFHOST_EXE, {"info", "/nonexistent.tif"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("0x820203EE"), std::string::npos) << r.err;
  // The sample is readable, as the test above shows, so the failure can only come from the module
  // path.
  r = RunProgram(TIFFHOST_EXE, {"--module", "/nonexistent/libformat_tiff.so", "info", TIFFHOST_SAMPLE});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("Format module not found"), std::string::npos) << r.err;
}

TEST_F(TiffhostTest, ModuleOptionAndEnvironmentOverrideTheDefault) {
  std::string tiff = WriteTemp("override.tif", testtiff::Write({{}}));
  // env sets the variable for this child alone, leaving the test process and later runs untouched.
  // The message must name the path, which shows that the variable was used.
  auto r = RunProgram("/usr/bin/env", {"TIFFHOST_MODULE=/nonexistent/module.so", TIFFHOST_EXE, "probe", tiff});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("/nonexistent/module.so"), std::string::npos) << r.err;
  std::string module = std::filesystem::path(TIFFHOST_EXE).parent_path() / "libformat_tiff.so";
  r = RunProgram(TIFFHOST_EXE, {"probe", "--module", module, tiff});  // the option may follow the command
  EXPECT_EQ(r.status, 0) << r.err;
}

// Every file from other software, damaged ones included: tiffhost ends
// normally, and whenever it succeeds its JSON is valid and complete.
TEST_F(TiffhostTest, InfoJsonOnTheCorpusIsAlwaysValid) {
  std::filesystem::path corpus = TIFFHOST_CORPUS;
  // Only the files folder decides whether the test is skipped; a missing dng folder is passed over
  // in the loop.
  if (!std::filesystem::is_directory(corpus / "files")) GTEST_SKIP() << "corpus absent: " << corpus;
  int files = 0, described = 0;
  for (const char* folder : {"files", "dng"}) {
    if (!std::filesystem::is_directory(corpus / folder)) continue;
    for (const auto& entry : std::filesystem::directory_iterator(corpus / folder)) {
      std::string path = entry.path().string();
      if (!entry.is_regular_file() || entry.path().extension() == ".tsv") continue;
      ++files;
      auto r = RunProgram(TIFFHOST_EXE, {"info", "--json", path});
      // Any status but 0 or 1 means that the tool did not end in one of its own ways. The check is
      // fatal, so the first such file stops the whole run.
      ASSERT_TRUE(r.status == 0 || r.status == 1) << path << " ended with " << r.status << "\n" << r.err;
      if (r.status != 0) {
        EXPECT_NE(r.err.find("0x"), std::string::npos) << path << ": a failure prints its code";
        continue;
      }
      // The last argument turns exceptions off: bad JSON gives a discarded value, and the check
      // below can name the file.
      json j = json::parse(r.out, nullptr, false);
      ASSERT_FALSE(j.is_discarded()) << path << " printed invalid JSON";
      EXPECT_EQ(j["pageInfo"].size(), j["pages"].get<size_t>()) << path;
      ++described;
    }
  }
  // Without this, a tool that refused every file with a code would pass. Of 101 files at least 51
  // must be described; with no files at all, 0 > 0 fails too.
  EXPECT_GT(described, files / 2);
}

}  // namespace
