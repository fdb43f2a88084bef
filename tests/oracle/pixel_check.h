// Loading one page through `tiffhost convert` and holding it against the
// reference that libtiff's decoding gives (pixel_reference.h).
#pragma once

#include <string>
#include <vector>

#include "pixel_reference.h"
#include "test_support.h"

namespace oracle {

// The first result code (0x followed by eight hex digits) printed in `text`; 0 when none.
uint32_t PrintedCode(const std::string& text);

// The host's own refusal of a page whose pixels exceed its memory limit; the
// module is then not asked to load it.
constexpr uint32_t kHostPixelLimit = 0x820207DCu;

// Converts `page` of `file` to a PAM in `work` and compares it with `ref`:
// pixels must be equal, a refused layout must fail with the reference's code.
// Empty when the module agrees, else what went wrong. A refused layout that
// the host declines for its size sets *hostDeclined (when given) and passes.
std::string CheckPage(const fs::path& file, uint32_t page, const ReferencePage& ref, const fs::path& work,
                      int timeoutSeconds = 60, bool* hostDeclined = nullptr);

// Runs a program; a non-zero exit is an error message, empty on success.
std::string RunTool(const std::vector<std::string>& argv, int timeoutSeconds = 60);

// Splits a string at blanks.
std::vector<std::string> Words(const std::string& s);

}  // namespace oracle
