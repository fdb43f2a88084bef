// tiffdecodebench: times page decoding through the module's operation tables
// against libtiff on the same bytes in the same run.
//
//   tiffdecodebench [--module PATH] [--runs N] [--assemble] FILE...
//
// Each file is read into memory once. One timed module iteration is
// CreateInstance, GetPageCount, then per page GetPageInfo and LoadPage into a
// host image, DestroyInstance; libtiff's is TIFFClientOpen over the same memory
// and, per directory, TIFFReadEncodedStrip or TIFFReadEncodedTile of every
// chunk into a page buffer. Both sides keep their pixel memory between
// iterations and alternate, the side that goes first changing every run.
// MB/s counts the file's decoded sample bytes for both. After the timing, one
// more load (follow-ups applied) is held against libtiff's pixels; a
// difference makes the exit status 1. Peak module heap of that load is printed
// next to the host image size. --assemble has libtiff's side place the rows
// of chunky tiles into the page's rows, as the module's host image holds them
// (the comp column then says "+pg" for such pages).
#include <tiffio.h>

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench_support.h"
#include "host/followups.h"
#include "host/format_module.h"
#include "host/image_buffer.h"
#include "host/memory_stream.h"
#include "platform/runtime.h"

namespace {

using namespace bench;

struct LibtiffPage {
  uint32_t w = 0, h = 0, chunkWidth = 0, chunkRows = 0;
  uint16_t bps = 1, spp = 1, photo = 1, planar = 1, compression = 1;
  bool tiled = false;
  // L*a*b* and LogL/LogLuv pages: libtiff converts them to 8-bit colour by
  // its own rules (TIFFReadRGBA* for L*a*b*, SGILOGDATAFMT_8BIT for LogLuv),
  // which are not the module's; their pixels are not compared.
  bool ownConversion = false, rgba = false;
  // With --assemble: the tiles' rows were placed into rows of the whole page
  // (as the module delivers it), not left one tile after another.
  bool assembled = false;
  uint64_t chunkBytes = 0;  // decoded bytes of one chunk as libtiff sizes it
  uint32_t chunks = 0;
  uint64_t SampleBytes() const {
    uint64_t row = planar == 2 ? uint64_t(spp) * ((uint64_t(w) * bps + 7) / 8) : (uint64_t(w) * spp * bps + 7) / 8;
    return row * h;
  }
};

// Reads the current directory's layout; JPEG pages are asked for RGB, as the
// module delivers them.
LibtiffPage Describe(TIFF* tif) {
  LibtiffPage p;
  TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &p.w);
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &p.h);
  TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &p.bps);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &p.spp);
  TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &p.planar);
  TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &p.compression);
  TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &p.photo);
  if (p.compression == COMPRESSION_JPEG && p.photo == PHOTOMETRIC_YCBCR)
    TIFFSetField(tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
  if (p.compression == COMPRESSION_SGILOG || p.compression == COMPRESSION_SGILOG24) {
    TIFFSetField(tif, TIFFTAG_SGILOGDATAFMT, SGILOGDATAFMT_8BIT);
    p.ownConversion = true;
  }
  p.rgba = p.photo == PHOTOMETRIC_CIELAB || p.photo == PHOTOMETRIC_ICCLAB;
  p.ownConversion = p.ownConversion || p.rgba;
  p.tiled = TIFFIsTiled(tif) != 0;
  if (p.tiled) {
    TIFFGetField(tif, TIFFTAG_TILEWIDTH, &p.chunkWidth);
    TIFFGetField(tif, TIFFTAG_TILELENGTH, &p.chunkRows);
    p.chunkBytes = static_cast<uint64_t>(TIFFTileSize(tif));
    p.chunks = TIFFNumberOfTiles(tif);
  } else {
    uint32_t rps = 0;
    TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &rps);
    p.chunkWidth = p.w;
    p.chunkRows = std::min(rps, p.h);
    p.chunkBytes = static_cast<uint64_t>(TIFFStripSize(tif));
    p.chunks = TIFFNumberOfStrips(tif);
  }
  if (p.rgba) p.chunkBytes = uint64_t(p.chunkWidth) * p.chunkRows * 4;
  return p;
}

// One timed libtiff iteration: open, then per directory decode every chunk
// into that page's buffer. Returns the number of pages, 0 on failure.
// With `assemble`, chunky tiled pages of whole-byte pixels are decoded tile by
// tile into one reused tile buffer whose rows are then copied into the page's
// rows: what a caller of libtiff does to get the page the module fills.
uint32_t LibtiffDecode(const std::vector<uint8_t>& bytes, std::vector<std::vector<uint8_t>>& pages,
                       std::vector<LibtiffPage>* layouts = nullptr, bool assemble = false) {
  MemFile m{&bytes};
  TIFF* tif = OpenLibtiff(m);
  if (!tif) return 0;
  uint32_t n = 0;
  bool ok = true;
  static std::vector<uint8_t> tile;
  do {
    LibtiffPage p = Describe(tif);
    p.assembled = assemble && p.tiled && !p.rgba && p.planar == 1 && (uint64_t(p.spp) * p.bps) % 8 == 0;
    if (layouts) layouts->push_back(p);
    if (pages.size() <= n) pages.emplace_back();
    std::vector<uint8_t>& buf = pages[n];
    if (p.assembled) {
      const uint64_t pixelBytes = uint64_t(p.spp) * p.bps / 8, pageRow = pixelBytes * p.w;
      const uint64_t tileRow = pixelBytes * p.chunkWidth;
      if (buf.size() < pageRow * p.h) buf.resize(pageRow * p.h);
      if (tile.size() < p.chunkBytes) tile.resize(p.chunkBytes);
      const uint32_t across = (p.w + p.chunkWidth - 1) / p.chunkWidth;
      for (uint32_t c = 0; c < p.chunks; ++c) {
        tmsize_t r = TIFFReadEncodedTile(tif, c, tile.data(), static_cast<tmsize_t>(p.chunkBytes));
        ok = ok && r >= 0;
        const uint32_t x0 = c % across * p.chunkWidth, y0 = c / across * p.chunkRows;
        if (y0 >= p.h) continue;
        const uint64_t bytes = pixelBytes * std::min(p.chunkWidth, p.w - x0);
        for (uint32_t y = 0; y < p.chunkRows && y0 + y < p.h; ++y)
          std::memcpy(buf.data() + (y0 + y) * pageRow + x0 * pixelBytes, tile.data() + y * tileRow, bytes);
      }
      ++n;
      continue;
    }
    if (buf.size() < p.chunkBytes * p.chunks) buf.resize(p.chunkBytes * p.chunks);
    for (uint32_t c = 0; c < p.chunks; ++c) {
      uint8_t* at = buf.data() + c * p.chunkBytes;
      if (p.rgba) {
        uint32_t* rgba = reinterpret_cast<uint32_t*>(at);
        const uint32_t across = (p.w + p.chunkWidth - 1) / p.chunkWidth;
        ok = ok && (p.tiled ? TIFFReadRGBATile(tif, c % across * p.chunkWidth, c / across * p.chunkRows, rgba)
                            : TIFFReadRGBAStrip(tif, c * p.chunkRows, rgba));
        continue;
      }
      tmsize_t r = p.tiled ? TIFFReadEncodedTile(tif, c, at, static_cast<tmsize_t>(p.chunkBytes))
                           : TIFFReadEncodedStrip(tif, c, at, static_cast<tmsize_t>(p.chunkBytes));
      ok = ok && r >= 0;
    }
    ++n;
  } while (TIFFReadDirectory(tif));
  TIFFClose(tif);
  return ok ? n : 0;
}

// ---- the module ----
class NoProgress final : public DCallback {};

struct FollowUpList {
  OperationList list{nullptr, 0, 0};
  void Clear() {
    MKfree(list.elements);
    list = {nullptr, 0, 0};
  }
  ~FollowUpList() { MKfree(list.elements); }
};

struct ModulePages {
  std::vector<std::unique_ptr<host::ImageBuffer>> images;  // one per page, kept between iterations
  std::vector<std::vector<uint32_t>> followUps;
  host::ImageBuffer info;
};

// One timed module iteration over the stream; the first result that is a
// failure, else 0.
ResultCode ModuleDecode(const FormatOperations& ops, host::MemoryStream& stream, ModulePages& pages,
                        uint32_t* pageCount) {
  stream.Seek(0, 0);
  void* instance = nullptr;
  ResultCode r = ops.createInstance(0, &instance);
  if (rc::IsFailure(r) || !instance) return rc::IsFailure(r) ? r : rc::kOutOfMemory;
  uint32_t count = 0;
  r = ops.getPageCount(instance, &stream, &count);
  NoProgress progress;
  FollowUpList list;
  for (uint32_t i = 0; i < count && !rc::IsFailure(r); ++i) {
    pages.info.Reset();
    r = ops.getPageInfo(instance, static_cast<int32_t>(i), &stream, pages.info.record());
    if (rc::IsFailure(r)) break;
    if (pages.images.size() <= i) pages.images.push_back(std::make_unique<host::ImageBuffer>());
    host::ImageBuffer& image = *pages.images[i];
    const HostImage& d = pages.info.image();
    if (!image.hasPixels() || image.pixelKind() != d.pixelKind || image.width() != d.width ||
        image.height() != d.height) {
      image.Reset();
      r = image.Allocate(d.pixelKind, d.width, d.height);
      if (rc::IsFailure(r)) break;
    }
    list.Clear();
    r = ops.loadPage(instance, static_cast<int32_t>(i), &stream, image.record(), &list.list, &progress);
    if (pages.followUps.size() <= i) pages.followUps.emplace_back();
    pages.followUps[i].clear();
    for (uint64_t k = 0; k < list.list.count; ++k) pages.followUps[i].push_back(list.list.elements[k].code);
  }
  ops.destroyInstance(instance);
  *pageCount = count;
  return rc::IsFailure(r) ? r : 0;
}

// ---- pixel comparison after the conversion rules ----
// The displayed value of libtiff's sample s of pixel (x, y) on a page whose
// chunks lie one after another in `buf` (8-bit samples; bits for bilevel).
struct Reference {
  const LibtiffPage& p;
  const std::vector<uint8_t>& buf;
  uint32_t Sample(uint32_t x, uint32_t y, uint32_t s) const {
    if (p.assembled) return buf[(uint64_t(y) * p.w + x) * p.spp * (p.bps / 8) + uint64_t(s) * (p.bps / 8)];
    uint32_t across = (p.w + p.chunkWidth - 1) / p.chunkWidth;
    uint32_t chunk = (y / p.chunkRows) * across + x / p.chunkWidth;
    uint32_t cx = x % p.chunkWidth, cy = y % p.chunkRows;
    uint32_t perPixel = p.planar == 2 ? 1 : p.spp;
    if (p.planar == 2) chunk += s * (p.chunks / p.spp);
    uint64_t rowBytes = (uint64_t(p.chunkWidth) * perPixel * p.bps + 7) / 8;
    const uint8_t* row = buf.data() + chunk * p.chunkBytes + cy * rowBytes;
    uint32_t index = cx * perPixel + (p.planar == 2 ? 0 : s);
    if (p.bps == 1) return (row[index >> 3] >> (7 - (index & 7))) & 1;
    return row[index];
  }
};

// Counts pixels of the host image (after its follow-ups) that differ from
// libtiff's; JPEG is allowed `tolerance` per sample.
uint64_t ComparePage(const host::ImageBuffer& image, const LibtiffPage& p, const std::vector<uint8_t>& buf,
                     int tolerance, int* maxDiff, std::string* first) {
  Reference ref{p, buf};
  uint64_t differing = 0;
  *maxDiff = 0;
  if (image.width() != p.w || image.height() != p.h) {
    *first = "size differs";
    return uint64_t(p.w) * p.h;
  }
  if (p.bps != 1 && p.bps != 8) {
    *first = "only 1- and 8-bit pages are compared";
    return 1;
  }
  for (uint32_t y = 0; y < p.h; ++y) {
    const uint8_t* row = image.Row(y);
    for (uint32_t x = 0; x < p.w; ++x) {
      int diff = 0;
      switch (image.pixelKind()) {
        case pixelkind::kBilevel: {
          uint32_t ours = (row[x >> 3] >> (7 - (x & 7))) & 1;  // 1 is white in the host's table
          uint32_t white = p.photo == PHOTOMETRIC_MINISWHITE ? ref.Sample(x, y, 0) ^ 1 : ref.Sample(x, y, 0);
          diff = ours != white ? 255 : 0;
          break;
        }
        case pixelkind::kGray8: {
          int v = static_cast<int>(ref.Sample(x, y, 0));
          if (p.photo == PHOTOMETRIC_MINISWHITE) v = 255 - v;
          diff = std::abs(row[x] - v);
          break;
        }
        case pixelkind::kBgr:
          for (int k = 0; k < 3; ++k)
            diff = std::max(diff, std::abs(row[3 * x + 2 - k] - static_cast<int>(ref.Sample(x, y, k))));
          break;
        default:
          *first = "pixel kind " + std::to_string(image.pixelKind()) + " is not compared";
          return 1;
      }
      *maxDiff = std::max(*maxDiff, diff);
      if (diff > tolerance) {
        if (!differing) *first = "first at (" + std::to_string(x) + ", " + std::to_string(y) + ")";
        ++differing;
      }
    }
  }
  return differing;
}

const char* CompressionName(uint16_t c) {
  switch (c) {
    case 1:
      return "none";
    case 2:
      return "CCITT RLE";
    case 3:
      return "G3";
    case 4:
      return "G4";
    case 5:
      return "LZW";
    case 7:
      return "JPEG";
    case 8:
    case 32946:
      return "Deflate";
    case 32773:
      return "PackBits";
    case 34676:
      return "SGILOG";
    case 34677:
      return "SGILOG24";
    case 34925:
      return "LZMA";
    case 50000:
      return "ZSTD";
    case 50001:
      return "WebP";
    default:
      return "other";
  }
}

// Target ratio (module MB/s over libtiff MB/s), 0 when there is none.
double Target(uint16_t c) {
  switch (c) {
    case 1:
    case 8:
    case 32946:
    case 32773:
    case 34676:
    case 34677:
    case 7:
    case 34925:
    case 50000:
      return 1.0;
    case 5:
    case 2:
    case 3:
    case 4:
    case 32771:
      return 1.5;
    default:
      return 0;
  }
}

std::vector<uint8_t> Slurp(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

constexpr int kJpegTolerance = 2;

}  // namespace

int main(int argc, char** argv) {
  std::string modulePath;
  int runs = 7;
  bool assemble = false;
  std::vector<const char*> files;
  const char* usage = "usage: tiffdecodebench [--module PATH] [--runs N] [--assemble] FILE...\n";
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--module") && i + 1 < argc)
      modulePath = argv[++i];
    else if (!std::strcmp(argv[i], "--runs") && i + 1 < argc)
      runs = std::max(1, std::atoi(argv[++i]));
    else if (!std::strcmp(argv[i], "--assemble"))
      assemble = true;
    else if (!std::strcmp(argv[i], "--help")) {
      std::printf("%s", usage);
      return 0;
    } else
      files.push_back(argv[i]);
  }
  if (files.empty()) {
    std::fprintf(stderr, "%s", usage);
    return 2;
  }
  std::unique_ptr<host::FormatModule> loaded;
  std::string error;
  if (rc::IsFailure(host::FormatModule::Load(modulePath, loaded, &error)) || !loaded) {
    std::fprintf(stderr, "tiffdecodebench: cannot load the module: %s\n", error.c_str());
    return 1;
  }
  const FormatOperations& ops = loaded->operations(host::format::kTiff);
  if (!ops.loadPage) {
    std::fprintf(stderr, "tiffdecodebench: the module has no LoadPage\n");
    return 1;
  }
  TIFFSetErrorHandler(Quiet);
  TIFFSetWarningHandler(Quiet);

  bool allEqual = true;
  std::printf("%-28s %-8s %9s %9s %9s %6s %-11s %s\n", "file", "comp", "MB", "module", "libtiff", "ratio", "target",
              "peak heap / host image, pixels");
  for (const char* path : files) {
    std::vector<uint8_t> bytes = Slurp(path);
    const char* name = std::strrchr(path, '/') ? std::strrchr(path, '/') + 1 : path;
    if (bytes.empty()) {
      std::fprintf(stderr, "tiffdecodebench: cannot read %s\n", path);
      return 1;
    }
    std::vector<std::vector<uint8_t>> libtiffPages;
    std::vector<LibtiffPage> layouts;
    if (!LibtiffDecode(bytes, libtiffPages, &layouts, assemble)) {
      std::printf("%-28s libtiff cannot decode it\n", name);
      continue;
    }
    uint64_t sampleBytes = 0;
    for (const LibtiffPage& p : layouts) sampleBytes += p.SampleBytes();
    uint16_t compression = layouts[0].compression;

    host::MemoryStream stream(bytes, false);
    ModulePages pages;
    uint32_t count = 0;
    ResultCode r = ModuleDecode(ops, stream, pages, &count);  // warms both sides' buffers
    if (rc::IsFailure(r) || count != layouts.size()) {
      std::printf("%-28s module load failed: 0x%08X, %u pages (libtiff %zu)\n", name, r, count, layouts.size());
      allEqual = false;
      continue;
    }
    std::vector<double> ours, theirs;
    for (int run = 0; run < runs; ++run) {
      for (int side = 0; side < 2; ++side) {
        bool moduleNow = (side == 0) == (run % 2 == 0);
        auto t0 = Clock::now();
        if (moduleNow)
          r = ModuleDecode(ops, stream, pages, &count);
        else
          LibtiffDecode(bytes, libtiffPages, nullptr, assemble);
        auto t1 = Clock::now();
        (moduleNow ? ours : theirs).push_back(Seconds(t0, t1));
      }
    }
    double mbModule = sampleBytes / 1e6 / Median(ours), mbLibtiff = sampleBytes / 1e6 / Median(theirs);
    double ratio = mbModule / mbLibtiff, target = Target(compression);

    // One more load for its heap peak; then the follow-ups and the comparison.
    MKResetPeak();
    ModuleDecode(ops, stream, pages, &count);
    MKStats stats{};
    MKGetStats(&stats);
    uint64_t hostBytes = 0, differing = 0;
    int maxDiff = 0;
    std::string first;
    int tolerance = compression == COMPRESSION_JPEG ? kJpegTolerance : 0;
    for (size_t i = 0; i < pages.images.size() && i < layouts.size(); ++i) {
      host::ImageBuffer& image = *pages.images[i];
      hostBytes += image.rowBytes() * image.height();
      OperationList list{nullptr, 0, 0};
      std::vector<OperationRecord> records;
      for (uint32_t code : pages.followUps[i]) records.push_back({code, 0, 0});
      list.elements = records.data();
      list.count = list.capacity = records.size();
      if (rc::IsFailure(host::ApplyFollowUps(image, list))) first = "follow-ups failed";
      if (layouts[i].ownConversion) continue;
      int pageMax = 0;
      std::string pageFirst;
      differing += ComparePage(image, layouts[i], libtiffPages[i], tolerance, &pageMax, &pageFirst);
      maxDiff = std::max(maxDiff, pageMax);
      if (first.empty() && !pageFirst.empty()) first = "page " + std::to_string(i) + ": " + pageFirst;
    }
    bool equal = differing == 0 && !rc::IsFailure(r);
    allEqual = allEqual && equal;
    char targetText[32] = "-";
    if (target > 0)
      std::snprintf(targetText, sizeof targetText, ">=%.1f %s", target, ratio >= target ? "PASS" : "MISS");
    char pixelText[160];
    if (equal && layouts[0].ownConversion)
      std::snprintf(pixelText, sizeof pixelText, "not compared (libtiff's own colour conversion)");
    else if (equal && tolerance)
      std::snprintf(pixelText, sizeof pixelText, "equal within %d (max %d)", tolerance, maxDiff);
    else if (equal)
      std::snprintf(pixelText, sizeof pixelText, "equal");
    else
      std::snprintf(pixelText, sizeof pixelText, "DIFFER: %llu pixels, %s", static_cast<unsigned long long>(differing),
                    first.c_str());
    const std::string comp = std::string(CompressionName(compression)) + (layouts[0].assembled ? "+pg" : "");
    std::printf("%-28s %-8s %9.1f %9.1f %9.1f %6.2f %-11s %.2f / %.1f MB, %s\n", name, comp.c_str(), sampleBytes / 1e6,
                mbModule, mbLibtiff, ratio, targetText, stats.peakBytes / 1e6, hostBytes / 1e6, pixelText);
    std::fflush(stdout);
  }
  return allEqual ? 0 : 1;
}
