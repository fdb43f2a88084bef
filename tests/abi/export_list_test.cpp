// The module's dynamic symbol table defines exactly one symbol, the entry.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

TEST(ExportList, OnlyTheEntryIsExported) {
  const std::string command = std::string("nm -D --defined-only '") + TIFFMOD_MODULE_PATH + "' 2>&1";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  ASSERT_TRUE(pipe) << command;
  std::vector<std::string> symbols;
  char line[1024];
  while (fgets(line, sizeof line, pipe.get())) {
    std::istringstream fields(line);
    std::string address, type, name;
    fields >> address >> type >> name;
    // Version definitions ("A") are not symbols of the module's code.
    if (!name.empty() && type != "A") symbols.push_back(name);
  }
  EXPECT_EQ(pclose(pipe.release()), 0) << "nm failed";
  EXPECT_EQ(symbols, std::vector<std::string>{"fmt_GetDllInfo"});
}

}  // namespace
