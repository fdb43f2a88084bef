// tiffhost info describes every one of 100,000 pages (one instance, one
// page-info call per page into a reused record). Its speed is measured by the
// benchmark program, not here.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "run_tool.h"
#include "tiff_writer.h"

namespace {

TEST(ManyPages, InfoDescribesAHundredThousandPages) {
  constexpr uint32_t kPages = 100000;
  std::string path = testtool::TempPath("many.tif");
  {
    std::vector<uint8_t> bytes = testtiff::ManyPages(kPages);
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  for (bool json : {true, false}) {
    std::vector<std::string> args{"info"};
    if (json) args.push_back("--json");
    args.push_back(path);
    testtool::Run r = testtool::RunProgram(TIFFHOST_EXE, args);
    ASSERT_EQ(r.status, 0) << r.err;
    if (json) {
      EXPECT_EQ(r.out.rfind("{\"pages\": 100000, \"result\": 0, \"pageInfo\": [", 0), 0u) << r.out.substr(0, 200);
      EXPECT_NE(r.out.find("{\"page\": 99999, \"result\": 0, \"pixelKind\": 3"), std::string::npos);
    } else {
      EXPECT_NE(r.out.find("page 99999: pixel kind 3, 1 x 1"), std::string::npos);
    }
  }
  std::filesystem::remove(path);
}

}  // namespace
