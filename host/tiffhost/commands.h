// The commands of tiffhost. Each returns the process exit status: 0 when
// every file was handled (warnings included), 1 when something failed.
#pragma once

#include <string>
#include <vector>

#include "host/format_module.h"

namespace tiffhost {

int RunProbe(const host::FormatModule& module, const std::vector<std::string>& files);
int RunInfo(const host::FormatModule& module, const std::string& file, bool json);

// "tiffhost: CONTEXT: 0x82662711 (FormatTiff: TIFF Directory Corrupted)" on stderr.
void PrintFailure(const std::string& context, ResultCode code);

}  // namespace tiffhost
