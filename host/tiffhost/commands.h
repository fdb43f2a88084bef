// The commands of tiffhost. Each returns the process exit status: 0 when
// every file was handled (warnings included), 1 when something failed.
#pragma once

#include <string>
#include <vector>

#include "host/format_module.h"
#include "host/image_buffer.h"

namespace tiffhost {

int RunProbe(const host::FormatModule& module, const std::vector<std::string>& files);
int RunInfo(const host::FormatModule& module, const std::string& file, bool json);

struct ConvertOptions {
  std::vector<std::string> files;
  std::string out;
  int32_t page = 0;
  bool all = false;
  uint32_t jobs = 1;
  std::string format;  // "png", "pam" or empty
  uint64_t maxPixelBytes = host::kDefaultPixelLimit;
};
// Page N (or every page) of each file to PNG, PNM or PAM. OUT is a folder
// with --all, with several files or when it is one; files are then named
// BASE-PAGE.png (or .pam with --format pam).
int RunConvert(const host::FormatModule& module, const ConvertOptions& options);

// "tiffhost: CONTEXT: 0x82662711 (FormatTiff: TIFF Directory Corrupted)" on stderr.
void PrintFailure(const std::string& context, ResultCode code);

}  // namespace tiffhost
