// Shared helpers of the oracle, corpus and damaged-input tests: running the
// programs under a timeout, temporary folders, and the field-by-field
// comparison of `tiffhost info --json` against what libtiff reads (tiffwalk).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace oracle {

namespace fs = std::filesystem;
using nlohmann::json;

struct RunResult {
  int exitCode = -1;     // exit status, or 128 + signal
  bool signalled = false;
  bool timedOut = false;
  std::string out, err;
  // Crashed, hung, or a sanitizer reported a fault.
  bool Crashed() const;
  std::string Summary() const;
};

// Runs argv[0] (searched in PATH) with its arguments under `timeout`.
RunResult Run(const std::vector<std::string>& argv, int timeoutSeconds = 20);

// A fresh folder that is removed with the object.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  fs::path Path(const std::string& name) const { return path_ / name; }
  const fs::path& Root() const { return path_; }

 private:
  fs::path path_;
};

void WriteFile(const fs::path& path, const std::vector<uint8_t>& bytes);
std::vector<uint8_t> ReadFile(const fs::path& path);

const char* TiffHost();
const char* TiffGen();
const char* TiffWalk();

// Runs `tiffhost info --json FILE`; `parsed` is null when the output was not JSON.
struct HostInfo {
  RunResult run;
  json parsed;
};
HostInfo HostInfoJson(const fs::path& file, int timeoutSeconds = 20);

// Runs tiffwalk; the result is null when it failed.
json WalkJson(const fs::path& file, int timeoutSeconds = 20);

// `tiffhost probe FILE` → {tiff, dng}; {-1, -1} when the line cannot be read.
std::pair<int, int> Probe(const fs::path& file);

// Every disagreement between the module's report and libtiff's reading, one
// line each; empty when they agree.
std::vector<std::string> Compare(const json& host, const json& walk);

// Does libtiff read the file cleanly: opened, no errors, every chain complete.
bool LibtiffClean(const json& walk);

std::string Join(const std::vector<std::string>& lines);

// Calls job(i) for every i below count on a few threads.
void ParallelFor(size_t count, const std::function<void(size_t)>& job, unsigned threads = 0);

// The host must end on its own: no crash, no hang, and a failure is printed.
::testing::AssertionResult EndsCleanly(const RunResult& r);

}  // namespace oracle
