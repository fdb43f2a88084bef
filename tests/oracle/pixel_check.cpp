/*
 * Runs the host program on one page and turns the outcome into a message, where an empty string
 * means agreement. CheckPage converts the page to a PAM file, then either looks for the expected
 * refusal code in the printed text or compares the pixels with the reference. RunTool follows the
 * same convention for other programs, so worker threads can store the text for a later check.
 */
#include "pixel_check.h"

#include <cctype>
#include <cstdio>
#include <sstream>

namespace oracle {

uint32_t PrintedCode(const std::string& text) {
  for (size_t i = 0; i + 10 <= text.size(); ++i) {
    if (text[i] != '0' || (text[i + 1] != 'x' && text[i + 1] != 'X')) continue;
    bool hex = true;
    for (size_t k = i + 2; k < i + 10; ++k) hex = hex && std::isxdigit(static_cast<unsigned char>(text[k]));
    // A ninth hex digit disqualifies the match, so 0x123456789 is skipped rather than read as
    // 0x12345678.
    if (hex && (i + 10 == text.size() || !std::isxdigit(static_cast<unsigned char>(text[i + 10]))))
      return static_cast<uint32_t>(std::stoul(text.substr(i + 2, 8), nullptr, 16));
  }
  return 0;
}

std::string CheckPage(const fs::path& file, uint32_t page, const ReferencePage& ref, const fs::path& work,
                      int timeoutSeconds, bool* hostDeclined) {
  if (hostDeclined) *hostDeclined = false;
  fs::path out = work / ("page-" + std::to_string(page) + ".pam");
  std::error_code ec;
  // An output left by an earlier run must not be read as this run's result; the error code
  // swallows the case where no file exists.
  fs::remove(out, ec);
  RunResult r =
      Run({TiffHost(), "convert", "--page", std::to_string(page), file.string(), "-o", out.string()}, timeoutSeconds);
  // Tested before the outcome, so a crash can't pass as an expected refusal.
  if (r.Crashed()) return "convert crashed or hung: " + r.Summary();
  char code[16];
  switch (ref.outcome) {
    case ReferencePage::Outcome::kRefused: {
      std::snprintf(code, sizeof code, "0x%08X", ref.code);
      if (r.exitCode == 0)
        return "loaded, but the layout must be refused with " + std::string(code) + " (" + ref.why + ")";
      uint32_t got = PrintedCode(r.err + r.out);
      // Without the pointer a size refusal falls through and is reported as a wrong code.
      if (got == kHostPixelLimit && hostDeclined) {
        *hostDeclined = true;
        return {};
      }
      if (got != ref.code) {
        char gotText[16] = "no code";
        if (got) std::snprintf(gotText, sizeof gotText, "0x%08X", got);
        return "refused with " + std::string(gotText) + ", expected " + code + " (" + ref.why + "): " + r.Summary();
      }
      return {};
    }
    case ReferencePage::Outcome::kPixels: {
      if (r.exitCode != 0) return "convert failed: " + r.Summary();
      Pam ours;
      std::string why;
      if (!ReadPam(out, ours, &why)) return "output: " + why;
      return FirstDifference(ours, ref.image, ref.tolerance);
    }
    case ReferencePage::Outcome::kNotModelled:
      return "no reference: " + ref.why;
  }
  return "?";
}

std::string RunTool(const std::vector<std::string>& argv, int timeoutSeconds) {
  RunResult r = Run(argv, timeoutSeconds);
  if (r.exitCode == 0) return {};
  std::string cmd;
  for (const std::string& a : argv) cmd += a + " ";
  return cmd + "\n    " + r.Summary();
}

std::vector<std::string> Words(const std::string& s) {
  std::istringstream in(s);
  std::vector<std::string> w;
  std::string x;
  while (in >> x) w.push_back(x);
  return w;
}

}  // namespace oracle
