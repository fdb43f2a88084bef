// tiffbench: times page counting and page description through the module's
// operation tables, against libtiff on the same bytes in the same run.
//
//   tiffbench [--module PATH] [--runs N] [--target SECONDS] FILE...
//
// Each file is read into memory once. Counting = CreateInstance, GetPageCount,
// DestroyInstance; libtiff's counterpart is TIFFClientOpen over the same memory
// and TIFFNumberOfDirectories. Describing = counting plus GetPageInfo for every
// page; libtiff's counterpart reads every directory and fetches the same
// fields. The two sides alternate run by run; medians are printed.
#include <tiffio.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "host/format_module.h"
#include "host/image_buffer.h"
#include "bench_support.h"
#include "host/memory_stream.h"
#include "platform/runtime.h"

namespace {

using namespace bench;

// TIFFNumberOfDirectories follows the chain of directories to its end, so the time grows with the
// number of pages. A file libtiff cannot open counts as 0 pages.
uint32_t LibtiffCount(const std::vector<uint8_t>& bytes) {
  MemFile m{&bytes};
  TIFF* tif = OpenLibtiff(m);
  if (!tif) return 0;
  uint32_t n = TIFFNumberOfDirectories(tif);
  TIFFClose(tif);
  return n;
}

uint32_t LibtiffDescribe(const std::vector<uint8_t>& bytes) {
  MemFile m{&bytes};
  TIFF* tif = OpenLibtiff(m);
  if (!tif) return 0;
  uint32_t n = 0;
  // Opening for reading has already loaded the first directory, so the fields are fetched before
  // TIFFReadDirectory moves on. A loop that advanced first would skip page one.
  do {
    uint32_t w = 0, h = 0;
    uint16_t bps = 0, spp = 0, comp = 0, phot = 0, unit = 0;
    float xr = 0, yr = 0;
    // Points into memory the TIFF owns, so it is not freed here and is not used after the
    // directory changes.
    char* text = nullptr;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
    TIFFGetField(tif, TIFFTAG_BITSPERSAMPLE, &bps);
    TIFFGetField(tif, TIFFTAG_SAMPLESPERPIXEL, &spp);
    TIFFGetField(tif, TIFFTAG_COMPRESSION, &comp);
    TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &phot);
    TIFFGetField(tif, TIFFTAG_XRESOLUTION, &xr);
    TIFFGetField(tif, TIFFTAG_YRESOLUTION, &yr);
    TIFFGetField(tif, TIFFTAG_RESOLUTIONUNIT, &unit);
    TIFFGetField(tif, TIFFTAG_IMAGEDESCRIPTION, &text);
    ++n;
  } while (TIFFReadDirectory(tif));
  TIFFClose(tif);
  return n;
}

// ---- the module ----
struct Module {
  const FormatOperations* ops;
};

// The null check on instance, not createInstance's result, decides whether counting goes ahead.
// Without an instance the count stays 0 and rcOut receives kOutOfMemory.
uint32_t ModuleCount(const Module& m, const std::vector<uint8_t>& bytes, ResultCode* rcOut) {
  host::MemoryStream stream(bytes, false);
  void* instance = nullptr;
  m.ops->createInstance(0, &instance);
  uint32_t count = 0;
  *rcOut = instance ? m.ops->getPageCount(instance, &stream, &count) : rc::kOutOfMemory;
  if (instance) m.ops->destroyInstance(instance);
  return count;
}

// Counts the pages first, then asks for each page's record on the same instance and stream.
// failures starts again at 0 in each run, so main prints the last run's figure and not a sum over
// the runs.
uint32_t ModuleDescribe(const Module& m, const std::vector<uint8_t>& bytes, uint32_t* failures) {
  host::MemoryStream stream(bytes, false);
  void* instance = nullptr;
  m.ops->createInstance(0, &instance);
  if (!instance) return 0;
  uint32_t count = 0;
  m.ops->getPageCount(instance, &stream, &count);
  host::ImageBuffer image;
  *failures = 0;
  for (uint32_t i = 0; i < count; ++i) {
    // One ImageBuffer serves all pages, so it is reset before each page's record is filled in.
    image.Reset();
    // A page that fails is counted and the loop goes on, so one bad page does not cut the timed
    // work short.
    if (rc::IsFailure(m.ops->getPageInfo(instance, static_cast<int32_t>(i), &stream, image.record())))
      ++*failures;
  }
  m.ops->destroyInstance(instance);
  return count;
}

// A file that cannot be opened gives an empty vector, just as an empty file does; main reports
// both as unreadable.
std::vector<uint8_t> Slurp(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

// Exit status: 0 when every file meets the target, 1 when the module or a file cannot be read, 2
// when no file is named, 3 when at least one count median misses the target.
int main(int argc, char** argv) {
  std::string modulePath;
  int runs = 9;
  double target = 0.2;
  std::vector<const char*> files;
  for (int i = 1; i < argc; ++i) {
    // The i + 1 < argc test keeps argv[++i] in range; an option that comes last without its value
    // falls through to the file list.
    if (!std::strcmp(argv[i], "--module") && i + 1 < argc) modulePath = argv[++i];
    else if (!std::strcmp(argv[i], "--runs") && i + 1 < argc) runs = std::max(1, std::atoi(argv[++i]));
    else if (!std::strcmp(argv[i], "--target") && i + 1 < argc) target = std::atof(argv[++i]);
    else if (!std::strcmp(argv[i], "--help")) {
      std::printf("usage: tiffbench [--module PATH] [--runs N] [--target SECONDS] FILE...\n");
      return 0;
    } else files.push_back(argv[i]);
  }
  if (files.empty()) {
    std::fprintf(stderr, "usage: tiffbench [--module PATH] [--runs N] [--target SECONDS] FILE...\n");
    return 2;
  }
  std::unique_ptr<host::FormatModule> loaded;
  std::string error;
  if (rc::IsFailure(host::FormatModule::Load(modulePath, loaded, &error)) || !loaded) {
    std::fprintf(stderr, "tiffbench: cannot load the module: %s\n", error.c_str());
    return 1;
  }
  // Holds a bare pointer to the operation table, so loaded has to live as long as mod does.
  Module mod{&loaded->operations(host::format::kTiff)};
  // Silences libtiff's messages, which would otherwise clutter the results and add printing time
  // to its side of the comparison.
  TIFFSetErrorHandler(Quiet);
  TIFFSetWarningHandler(Quiet);

  bool allPass = true;
  for (const char* path : files) {
    std::vector<uint8_t> bytes = Slurp(path);
    if (bytes.empty()) {
      std::fprintf(stderr, "tiffbench: cannot read %s\n", path);
      return 1;
    }
    std::printf("%s (%.1f MB)\n", path, bytes.size() / 1e6);

    std::vector<double> ours, theirs;
    uint32_t ourCount = 0, theirCount = 0;
    ResultCode countResult = 0;
    // Reset for each file, and read back before the describe runs begin, so the printed peak
    // belongs to this file's counting alone.
    MKResetPeak();
    for (int r = 0; r < runs; ++r) {
      auto t0 = Clock::now();
      ourCount = ModuleCount(mod, bytes, &countResult);
      // t1 both ends the module's interval and starts libtiff's; the results are stored only after
      // t2, outside both intervals.
      auto t1 = Clock::now();
      theirCount = LibtiffCount(bytes);
      auto t2 = Clock::now();
      ours.push_back(Seconds(t0, t1));
      theirs.push_back(Seconds(t1, t2));
    }
    MKStats stats{};
    MKGetStats(&stats);
    double o = Median(ours), t = Median(theirs);
    // Only the module's count median is held against the target, and strictly: with the default
    // 0.2, a median of exactly 0.2 is a MISS. The ratio to libtiff is just printed.
    bool pass = o < target;
    allPass = allPass && pass;
    std::printf("  count pages     module %8.4f s  libtiff %8.4f s  ratio %.2f  pages %u (libtiff %u)%s\n", o, t,
                t > 0 ? o / t : 0.0, ourCount, theirCount, countResult ? "  result not 0" : "");
    std::printf("                  target %.3f s: %s   module peak heap %.1f MB\n", target, pass ? "PASS" : "MISS",
                stats.peakBytes / 1e6);

    std::vector<double> ourDescribe, theirDescribe;
    uint32_t failures = 0, described = 0, theirDescribed = 0;
    // Describing gets a third of the runs, but at least one: 9 runs give 3, and 2 runs give 0,
    // raised to 1, so the medians have a value.
    int describeRuns = std::max(1, runs / 3);
    for (int r = 0; r < describeRuns; ++r) {
      auto t0 = Clock::now();
      described = ModuleDescribe(mod, bytes, &failures);
      auto t1 = Clock::now();
      theirDescribed = LibtiffDescribe(bytes);
      auto t2 = Clock::now();
      ourDescribe.push_back(Seconds(t0, t1));
      theirDescribe.push_back(Seconds(t1, t2));
    }
    // These medians and the failure count are informative only; they do not touch allPass or the
    // exit status.
    double od = Median(ourDescribe), td = Median(theirDescribe);
    std::printf("  describe pages  module %8.4f s  libtiff %8.4f s  ratio %.2f  pages %u (libtiff %u), %u failed\n", od,
                td, td > 0 ? od / td : 0.0, described, theirDescribed, failures);
  }
  return allPass ? 0 : 3;
}
