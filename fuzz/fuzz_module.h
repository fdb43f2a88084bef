// What the host-driven fuzz targets share: the module (a copy linked into the
// target and built for coverage) taken through its entry as the host takes a
// loaded file, so that every call goes through its operation tables; a check
// that stops the run; and the pixels of a page as BGRA for comparisons.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "host/document.h"
#include "host/format_module.h"
#include "host/image_buffer.h"
#include "host/property_list.h"
#include "host/save_preparation.h"
#include "platform/host_abi.h"

extern "C" ResultCode fmt_GetDllInfo(ModuleInfo* info);

namespace fuzzmodule {

inline const host::FormatModule& Module() {
  static std::unique_ptr<host::FormatModule> module = [] {
    std::unique_ptr<host::FormatModule> m;
    std::string why;
    if (rc::IsFailure(host::FormatModule::FromEntry(fmt_GetDllInfo, "linked module", m, &why))) {
      std::fprintf(stderr, "fuzz: %s\n", why.c_str());
      std::abort();
    }
    return m;
  }();
  return *module;
}

// A broken promise of the module: print what and stop, so that the fuzzer
// keeps the input.
[[noreturn]] inline void Fail(const char* what, uint64_t a = 0, uint64_t b = 0) {
  std::fprintf(stderr, "fuzz: %s (%llu, %llu)\n", what, (unsigned long long)a, (unsigned long long)b);
  std::abort();
}
inline void Check(bool condition, const char* what, uint64_t a = 0, uint64_t b = 0) {
  if (!condition) Fail(what, a, b);
}

// Pixel memory a page may take in the targets: bigger pages are skipped, so
// that the runs stay fast.
constexpr uint64_t kPixelLimit = uint64_t(8) << 20;

// A loaded page as the comparisons see it: kind, size and every pixel as BGRA
// through the page's colour table.
struct PageImage {
  uint32_t kind = 0, width = 0, height = 0;
  std::vector<uint8_t> bgra;
  bool operator==(const PageImage&) const = default;
};

inline PageImage Snapshot(const host::ImageBuffer& image) {
  PageImage p;
  p.kind = image.pixelKind();
  p.width = image.width();
  p.height = image.height();
  p.bgra = host::ToBgra(image);
  return p;
}

// Loads a page with the host's follow-ups; the result code of the load.
// Checks what holds for any page: the property list keeps its invariant and
// every pixel lock the module took is released.
inline ResultCode LoadChecked(host::Document& doc, int32_t page, host::ImageBuffer& image, bool bottomUp = false) {
  host::LoadOptions options;
  options.maxPixelBytes = kPixelLimit;
  options.bottomUp = bottomUp;
  const ResultCode r = doc.LoadPage(page, image, nullptr, options);
  Check(host::PropertiesWellFormed(image.properties()), "property list broken after a load", uint32_t(page));
  Check(image.openLocks() == 0, "pixel lock left open after a load", uint32_t(page), uint64_t(image.openLocks()));
  return r;
}

}  // namespace fuzzmodule
