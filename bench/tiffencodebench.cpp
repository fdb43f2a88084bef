// tiffencodebench: times page saving through the module against libtiff on the
// same images in the same run.
//
//   tiffencodebench [--module PATH] [--runs N] [--case NAME] IMAGE...
//
// Each image (PNM/PAM/PNG: RGB, grey or bilevel) is read once. Per case
// (none, LZW, LZW + predictor 2, Deflate level 6, Deflate + predictor 2,
// PackBits; for bilevel images also G3 1-D, G3 2-D and G4) the save options, PrepareSave and the host's conversion are
// done once, outside the timing. One timed module iteration is a fresh memory stream, CreateInstance, SavePages of the
// prepared image, DestroyInstance. libtiff's is TIFFClientOpen for writing over a growing memory buffer, the same tags,
// one TIFFWriteEncodedStrip of the whole image and TIFFClose; for Deflate also a second libtiff side that writes every
// row with TIFFWriteScanline into the one strip (libtiff's zlib path; the whole-strip call goes to libdeflate when
// libtiff has it). The sides alternate, the first one changing every run; medians of N runs. MB/s counts the image's
// input sample bytes for every side. Afterwards every side's file is decoded with libtiff and held against the input
// samples; a difference, or a failed save, makes the exit status 1.
#include <malloc.h>
#include <tiffio.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench_support.h"
#include "host/byte_buffer.h"
#include "host/document.h"
#include "host/format_module.h"
#include "host/host_errors.h"
#include "host/image_buffer.h"
#include "host/image_readers.h"
#include "host/memory_stream.h"
#include "host/save_preparation.h"

namespace {

using bench::Clock;
using bench::Median;
using bench::Seconds;

// ---- libtiff over memory, writable ----
// The same growable buffer as the host's memory stream.
struct MemFile {
  host::ByteBuffer bytes;
  uint64_t pos = 0;
};
tmsize_t MemRead(thandle_t h, void* buf, tmsize_t n) {
  auto* m = static_cast<MemFile*>(h);
  uint64_t size = m->bytes.size();
  uint64_t take = m->pos >= size ? 0 : std::min<uint64_t>(static_cast<uint64_t>(n), size - m->pos);
  if (take) std::memcpy(buf, m->bytes.data() + m->pos, take);
  m->pos += take;
  return static_cast<tmsize_t>(take);
}
tmsize_t MemWrite(thandle_t h, void* buf, tmsize_t n) {
  auto* m = static_cast<MemFile*>(h);
  const uint64_t size = m->bytes.size();
  const uint64_t end = m->pos + static_cast<uint64_t>(n);
  if (end > size) {
    if (!m->bytes.Resize(end)) return -1;
    if (m->pos > size) std::memset(m->bytes.data() + size, 0, m->pos - size);  // a seek past the end
  }
  if (n) std::memcpy(m->bytes.data() + m->pos, buf, static_cast<size_t>(n));
  m->pos = end;
  return n;
}
toff_t MemSeek(thandle_t h, toff_t off, int whence) {
  auto* m = static_cast<MemFile*>(h);
  int64_t base = whence == SEEK_SET   ? 0
                 : whence == SEEK_CUR ? static_cast<int64_t>(m->pos)
                                      : static_cast<int64_t>(m->bytes.size());
  m->pos = static_cast<uint64_t>(base + static_cast<int64_t>(off));
  return m->pos;
}
int MemClose(thandle_t) { return 0; }
toff_t MemSize(thandle_t h) { return static_cast<MemFile*>(h)->bytes.size(); }
int MemMap(thandle_t h, void** base, toff_t* size) {
  auto* m = static_cast<MemFile*>(h);
  if (m->bytes.empty()) return 0;
  *base = m->bytes.data();
  *size = m->bytes.size();
  return 1;
}
int NoMap(thandle_t, void**, toff_t*) { return 0; }
void MemUnmap(thandle_t, void*, toff_t) {}
void Quiet(const char*, const char*, va_list) {}

// Reads and writes a buffer larger than the last-level cache, so that every
// timed iteration starts with its input in memory, not in the cache (the
// libtiff side's input was just copied, the module's was not).
void EvictCaches() {
  static std::vector<uint8_t> scratch(size_t(128) << 20, 1);
  uint8_t sum = 0;
  for (size_t i = 0; i < scratch.size(); i += 64) sum = uint8_t(sum + scratch[i]++);
  // The sum is kept where the compiler cannot drop the loop that makes it.
  static volatile uint8_t sink;
  sink = sum;
  (void)sink;
}

// ---- the input ----
struct Input {
  uint32_t w = 0, h = 0;
  uint16_t spp = 1, bps = 8;
  uint32_t imageType = 16;       // the module's image type for this layout
  std::vector<uint8_t> samples;  // rows without padding: RGB, grey, or bits with 1 = black
  uint64_t RowBytes() const { return (uint64_t(w) * spp * bps + 7) / 8; }
  uint64_t Bytes() const { return RowBytes() * h; }
};

// Input samples from the host image; false for kinds the benchmark does not
// cover.
bool MakeInput(const host::ImageBuffer& image, Input& in) {
  in.w = image.width();
  in.h = image.height();
  switch (image.pixelKind()) {
    case pixelkind::kBgr:
      in.spp = 3, in.bps = 8, in.imageType = 16;
      break;
    case pixelkind::kGray8:
      in.spp = 1, in.bps = 8, in.imageType = 10;
      break;
    case pixelkind::kBilevel:
      in.spp = 1, in.bps = 1, in.imageType = 1;
      break;
    default:
      return false;
  }
  const uint64_t rowBytes = in.RowBytes();
  in.samples.resize(rowBytes * in.h);
  for (uint32_t y = 0; y < in.h; ++y) {
    const uint8_t* src = image.Row(y);
    uint8_t* dst = in.samples.data() + rowBytes * y;
    if (image.pixelKind() == pixelkind::kBgr) {
      for (uint32_t x = 0; x < in.w; ++x)
        dst[3 * x] = src[3 * x + 2], dst[3 * x + 1] = src[3 * x + 1], dst[3 * x + 2] = src[3 * x];
    } else if (image.pixelKind() == pixelkind::kBilevel) {
      // The PNM reader keeps the file's bits (1 = black) with a white, black
      // table; without a table 1 is white.
      const HostImage& rec = image.image();
      bool oneIsBlack = rec.coloursUsed >= 2 && rec.colourTable[1].red < rec.colourTable[0].red;
      for (uint64_t i = 0; i < rowBytes; ++i) dst[i] = oneIsBlack ? src[i] : uint8_t(~src[i]);
      if (in.w % 8) dst[rowBytes - 1] &= uint8_t(0xFF00 >> (in.w % 8));
    } else {
      std::memcpy(dst, src, rowBytes);
    }
  }
  return true;
}

// ---- the cases ----
struct Case {
  const char* name;
  uint16_t compression;
  bool predictor;
  double target;  // speed ratio module / libtiff, 0 for none
  bool sizeTarget;
  uint32_t t4Options = 0;  // G3: bit 0 two-dimensional coding
};
const Case kCases[] = {
    {"none", COMPRESSION_NONE, false, 1.0, false},
    {"LZW", COMPRESSION_LZW, false, 1.5, true},
    {"LZW+p2", COMPRESSION_LZW, true, 1.5, true},
    {"Deflate", COMPRESSION_ADOBE_DEFLATE, false, 0, false},
    {"Deflate+p2", COMPRESSION_ADOBE_DEFLATE, true, 0, false},
    {"PackBits", COMPRESSION_PACKBITS, false, 1.5, true},
    {"JPEG", COMPRESSION_JPEG, false, 1.0, false},
    // Fax codes, bilevel images only.
    {"G3", COMPRESSION_CCITTFAX3, false, 2.0, false, 0},
    {"G3-2D", COMPRESSION_CCITTFAX3, false, 2.0, false, 1},
    {"G4", COMPRESSION_CCITTFAX4, false, 2.0, false},
};
constexpr int kJpegQuality = 75;
bool IsFax(const Case& c) { return c.compression == COMPRESSION_CCITTFAX3 || c.compression == COMPRESSION_CCITTFAX4; }
constexpr int kDeflateLevel = 6;

// The module's page: options, PrepareSave and conversion, outside the timing.
ResultCode PrepareModulePage(const host::FormatModule& module, const host::ImageBuffer& source, const Input& in,
                             const Case& c, host::ImageBuffer& target, std::string* why) {
  host::SaveOptions options;
  options.imageType = in.imageType;
  options.compression = c.compression;
  if (c.compression == COMPRESSION_ADOBE_DEFLATE) options.level = kDeflateLevel;
  if (c.compression == COMPRESSION_JPEG) options.quality = kJpegQuality;
  options.predictor = c.predictor;
  if (c.t4Options & 1) options.twoDimensional = 1;
  if (in.bps == 1) options.photometric = 0;  // white is zero, as the input samples
  if (!host::FillSaveProperties(target.properties(), options, why)) return host::err::kOutOfMemory;
  host::SaveOperations ops;
  ResultCode r = host::PrepareSaveTarget(module, target, ops);
  if (rc::IsFailure(r)) {
    *why = "PrepareSave";
    return r;
  }
  std::vector<std::string> notes;
  r = host::ConvertForSave(source, target, ops.list, &notes);
  if (rc::IsFailure(r)) *why = "conversion";
  for (const std::string& note : notes) std::fprintf(stderr, "tiffencodebench: %s\n", note.c_str());
  return r;
}

// One timed module iteration; the file's bytes go to out.
ResultCode ModuleSave(const host::FormatModule& module, host::ImageBuffer& page, host::ByteBuffer& out) {
  host::MemoryStream stream;
  ResultCode r;
  {
    std::unique_ptr<host::Document> doc;
    r = host::Document::CreateOnStream(module, stream, doc);
    if (rc::IsFailure(r)) return r;
    r = doc->SavePages({&page});
  }
  out = stream.TakeBytes();
  return r;
}

// One timed libtiff iteration over a copy of the samples (libtiff's
// predictor differences the caller's buffer in place). rows: TIFFWriteScanline
// of every row instead of one TIFFWriteEncodedStrip.
bool LibtiffSave(const Input& in, const Case& c, bool rows, std::vector<uint8_t>& work, MemFile& file) {
  file.bytes = host::ByteBuffer();
  file.pos = 0;
  TIFF* tif = TIFFClientOpen("memory", "w", &file, MemRead, MemWrite, MemSeek, MemClose, MemSize, NoMap, MemUnmap);
  if (!tif) return false;
  bool ok = true;
  ok = ok && TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, in.w);
  ok = ok && TIFFSetField(tif, TIFFTAG_IMAGELENGTH, in.h);
  ok = ok && TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, in.bps);
  ok = ok && TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, in.spp);
  const bool jpeg = c.compression == COMPRESSION_JPEG;
  ok = ok && TIFFSetField(tif, TIFFTAG_PHOTOMETRIC,
                          in.spp == 3   ? (jpeg ? PHOTOMETRIC_YCBCR : PHOTOMETRIC_RGB)
                          : in.bps == 1 ? PHOTOMETRIC_MINISWHITE
                                        : PHOTOMETRIC_MINISBLACK);
  ok = ok && TIFFSetField(tif, TIFFTAG_COMPRESSION, c.compression);
  if (jpeg) {
    // As tiffcp -c jpeg:75 writes colour: YCbCr with 2x2 chroma from RGB rows.
    ok = ok && TIFFSetField(tif, TIFFTAG_JPEGQUALITY, kJpegQuality);
    if (in.spp == 3) ok = ok && TIFFSetField(tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
  }
  if (c.compression == COMPRESSION_ADOBE_DEFLATE) ok = ok && TIFFSetField(tif, TIFFTAG_ZIPQUALITY, kDeflateLevel);
  if (c.predictor) ok = ok && TIFFSetField(tif, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL);
  if (c.compression == COMPRESSION_CCITTFAX3) ok = ok && TIFFSetField(tif, TIFFTAG_GROUP3OPTIONS, c.t4Options);
  ok = ok && TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, in.h);
  ok = ok && TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  if (ok && rows) {
    const uint64_t rowBytes = in.RowBytes();
    for (uint32_t y = 0; y < in.h && ok; ++y) ok = TIFFWriteScanline(tif, work.data() + rowBytes * y, y, 0) == 1;
  } else if (ok) {
    ok = TIFFWriteEncodedStrip(tif, 0, work.data(), static_cast<tmsize_t>(in.Bytes())) >= 0;
  }
  TIFFClose(tif);
  return ok;
}

// ---- checking a file with libtiff ----
struct Checked {
  bool equal = false;
  uint64_t stripBytes = 0;  // compressed data of the page
  std::string why;
};

// Every strip decoded, one after another; *stripBytes gets their stored size.
bool ReadStrips(TIFF* tif, std::vector<uint8_t>& pixels, uint64_t* stripBytes) {
  const uint32_t strips = TIFFNumberOfStrips(tif);
  const tmsize_t stripSize = TIFFStripSize(tif);
  uint64_t* counts = nullptr;
  if (TIFFGetField(tif, TIFFTAG_STRIPBYTECOUNTS, &counts) && counts)
    for (uint32_t s = 0; s < strips; ++s) *stripBytes += counts[s];
  pixels.assign(static_cast<size_t>(stripSize) * strips, 0);
  bool ok = true;
  for (uint32_t s = 0; s < strips && ok; ++s)
    ok = TIFFReadEncodedStrip(tif, s, pixels.data() + static_cast<size_t>(stripSize) * s, stripSize) >= 0;
  return ok;
}

Checked CheckFile(const host::ByteBuffer& bytes, const Input& in, uint16_t compression) {
  Checked result;
  MemFile m;
  if (!m.bytes.Resize(bytes.size())) {
    result.why = "out of memory";
    return result;
  }
  if (!bytes.empty()) std::memcpy(m.bytes.data(), bytes.data(), bytes.size());
  TIFF* tif = TIFFClientOpen("memory", "r", &m, MemRead, MemWrite, MemSeek, MemClose, MemSize, MemMap, MemUnmap);
  if (!tif) {
    result.why = "libtiff cannot open it";
    return result;
  }
  uint32_t w = 0, h = 0;
  uint16_t bps = 1, spp = 1, photo = 0, planar = 1, comp = 1;
  TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
  TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bps);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &spp);
  TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
  TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &comp);
  TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photo);
  if (w != in.w || h != in.h || bps != in.bps || spp != in.spp || planar != 1 || TIFFIsTiled(tif)) {
    result.why = "layout differs";
  } else if (comp != compression && !(compression == 8 && comp == 32946)) {
    result.why = "compression " + std::to_string(comp);
  } else if (comp == COMPRESSION_JPEG) {
    // Lossy: decoded to RGB (or grey), the PSNR against the input.
    if (photo == PHOTOMETRIC_YCBCR) TIFFSetField(tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
    std::vector<uint8_t> pixels;
    const bool ok = ReadStrips(tif, pixels, &result.stripBytes);
    if (!ok || pixels.size() < in.samples.size()) {
      result.why = "libtiff cannot decode it";
    } else {
      double se = 0;
      for (size_t i = 0; i < in.samples.size(); ++i) {
        const double d = double(pixels[i]) - double(in.samples[i]);
        se += d * d;
      }
      const double mse = se / double(in.samples.size());
      const double psnr = mse > 0 ? 10 * std::log10(255.0 * 255.0 / mse) : 99;
      char text[32];
      std::snprintf(text, sizeof text, "PSNR %.2f dB", psnr);
      result.why = text;
      result.equal = psnr >= 30;
    }
  } else {
    std::vector<uint8_t> pixels;
    const bool ok = ReadStrips(tif, pixels, &result.stripBytes);
    if (!ok) {
      result.why = "libtiff cannot decode it";
    } else {
      // Grey and bilevel may be written either way round; the input is
      // black-is-zero for grey and white-is-zero for bilevel.
      const bool invert =
          in.spp == 1 && (in.bps == 8 ? photo == PHOTOMETRIC_MINISWHITE : photo == PHOTOMETRIC_MINISBLACK);
      const uint64_t rowBytes = in.RowBytes();
      const uint8_t lastMask = in.w * in.spp * in.bps % 8 ? uint8_t(0xFF00 >> (in.w * in.spp * in.bps % 8)) : 0xFF;
      uint64_t differing = 0, firstRow = 0;
      for (uint32_t y = 0; y < in.h; ++y) {
        const uint8_t* a = pixels.data() + rowBytes * y;
        const uint8_t* b = in.samples.data() + rowBytes * y;
        bool same = true;
        for (uint64_t i = 0; i < rowBytes && same; ++i) {
          uint8_t v = invert ? uint8_t(~a[i]) : a[i];
          uint8_t mask = i + 1 == rowBytes ? lastMask : 0xFF;
          same = ((v ^ b[i]) & mask) == 0;
        }
        if (!same && !differing++) firstRow = y;
      }
      result.equal = differing == 0;
      if (!result.equal) result.why = std::to_string(differing) + " rows differ, first " + std::to_string(firstRow);
    }
  }
  TIFFClose(tif);
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  std::string modulePath;
  int runs = 5;
  std::vector<std::string> images;
  std::vector<std::string> only;  // --case: just these cases
  const char* usage = "usage: tiffencodebench [--module PATH] [--runs N] [--case NAME]... IMAGE...\n";
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--module") && i + 1 < argc)
      modulePath = argv[++i];
    else if (!std::strcmp(argv[i], "--runs") && i + 1 < argc)
      runs = std::max(1, std::atoi(argv[++i]));
    else if (!std::strcmp(argv[i], "--case") && i + 1 < argc)
      only.push_back(argv[++i]);
    else if (!std::strcmp(argv[i], "--help")) {
      std::printf("%s", usage);
      return 0;
    } else
      images.push_back(argv[i]);
  }
  if (images.empty()) images = {"bench/images/rgb.ppm", "bench/images/grey.pgm"};
  std::unique_ptr<host::FormatModule> loaded;
  std::string error;
  if (rc::IsFailure(host::FormatModule::Load(modulePath, loaded, &error)) || !loaded) {
    std::fprintf(stderr, "tiffencodebench: cannot load the module: %s\n", error.c_str());
    return 1;
  }
  if (!loaded->operations(host::format::kTiff).savePages || !loaded->operations(host::format::kTiff).prepareSave) {
    std::fprintf(stderr, "tiffencodebench: the module cannot save TIFF\n");
    return 1;
  }
  TIFFSetErrorHandler(Quiet);
  TIFFSetWarningHandler(Quiet);
  // A fixed threshold: every large block is mapped afresh, for both sides
  // alike, instead of some coming back warm from the heap by chance.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);

  bool allEqual = true;
  std::printf("%-14s %-18s %6s %9s %9s %6s %-10s %10s %10s %-16s %s\n", "image", "case", "MB", "module", "libtiff",
              "ratio", "target", "mod bytes", "lt bytes", "size", "pixels");
  for (const std::string& path : images) {
    const char* name = std::strrchr(path.c_str(), '/') ? std::strrchr(path.c_str(), '/') + 1 : path.c_str();
    host::ImageBuffer source;
    std::string why;
    if (rc::IsFailure(host::ReadImageFile(path, source, &why))) {
      std::fprintf(stderr, "tiffencodebench: %s: %s\n", path.c_str(), why.c_str());
      return 1;
    }
    Input in;
    if (!MakeInput(source, in)) {
      std::printf("%-14s pixel kind %u is not benchmarked\n", name, source.pixelKind());
      continue;
    }
    const double mb = in.Bytes() / 1e6;
    for (const Case& c : kCases) {
      if (c.predictor && in.bps != 8) continue;                        // the predictor is for 8-bit samples
      if (IsFax(c) && in.bps != 1) continue;                           // fax codes are for bilevel pages
      if (c.compression == COMPRESSION_JPEG && in.bps != 8) continue;  // JPEG codes 8-bit grey and colour
      if (!only.empty() && std::find(only.begin(), only.end(), c.name) == only.end()) continue;
      host::ImageBuffer page;
      ResultCode r = PrepareModulePage(*loaded, source, in, c, page, &why);
      if (rc::IsFailure(r)) {
        std::printf("%-14s %-18s module %s failed: 0x%08X\n", name, c.name, why.c_str(), r);
        allEqual = false;
        continue;
      }
      const bool deflate = c.compression == COMPRESSION_ADOBE_DEFLATE;
      const int sides = deflate ? 3 : 2;  // module, libtiff strip, libtiff rows
      std::vector<uint8_t> work(in.samples.size());
      host::ByteBuffer moduleFile;
      MemFile libtiffFile[2];
      host::ByteBuffer libtiffBytes[2];
      std::vector<double> times[3];
      ResultCode saved = 0;
      bool libtiffOk[2] = {true, true};
      // One untimed round first: page memory, codecs and caches warm up.
      for (int run = -1; run < runs; ++run) {
        for (int k = 0; k < sides; ++k) {
          int side = (k + (run < 0 ? 0 : run)) % sides;
          if (getenv("TIFFENCODEBENCH_SIDE") && side != std::atoi(getenv("TIFFENCODEBENCH_SIDE"))) continue;
          double t = 0;
          if (side != 0) std::memcpy(work.data(), in.samples.data(), work.size());
          EvictCaches();
          if (side == 0) {
            auto t0 = Clock::now();
            r = ModuleSave(*loaded, page, moduleFile);
            t = Seconds(t0, Clock::now());
            if (rc::IsFailure(r)) saved = r;
          } else {
            auto t0 = Clock::now();
            bool ok = LibtiffSave(in, c, side == 2, work, libtiffFile[side - 1]);
            t = Seconds(t0, Clock::now());
            libtiffOk[side - 1] = libtiffOk[side - 1] && ok;
          }
          if (run >= 0) times[side].push_back(t);
        }
      }
      for (int s = 0; s + 1 < sides; ++s) libtiffBytes[s] = std::move(libtiffFile[s].bytes);

      Checked ours = CheckFile(moduleFile, in, c.compression);
      if (rc::IsFailure(saved)) {
        char text[40];
        std::snprintf(text, sizeof text, "save failed: 0x%08X", saved);
        ours = {false, 0, text};
      }
      const double mbModule = mb / Median(times[0]);
      for (int s = 0; s + 1 < sides; ++s) {
        Checked theirs = CheckFile(libtiffBytes[s], in, c.compression);
        if (!libtiffOk[s]) theirs = {false, 0, "libtiff write failed"};
        const double mbLibtiff = mb / Median(times[s + 1]);
        const double ratio = mbModule / mbLibtiff;
        std::string caseName = std::string(c.name) + (deflate ? (s == 0 ? " /strip" : " /rows") : "");
        char targetText[32] = "-";
        if (c.target > 0)
          std::snprintf(targetText, sizeof targetText, ">=%.1f %s", c.target, ratio >= c.target ? "PASS" : "MISS");
        char sizeText[40] = "-";
        if (c.sizeTarget)
          std::snprintf(sizeText, sizeof sizeText, "<=libtiff %s",
                        ours.stripBytes <= theirs.stripBytes ? "PASS" : "MISS");
        else if (deflate && theirs.stripBytes)
          std::snprintf(sizeText, sizeof sizeText, "%+.2f%%",
                        100.0 * (double(ours.stripBytes) - double(theirs.stripBytes)) / double(theirs.stripBytes));
        std::string pixels = c.compression == COMPRESSION_JPEG ? "module " + ours.why + ", libtiff " + theirs.why
                             : ours.equal && theirs.equal      ? "equal"
                                                               : "DIFFER: module " + (ours.equal ? "equal" : ours.why) +
                                                                ", libtiff " + (theirs.equal ? "equal" : theirs.why);
        allEqual = allEqual && ours.equal && theirs.equal;
        std::printf("%-14s %-18s %6.1f %9.1f %9.1f %6.2f %-10s %10llu %10llu %-16s %s\n", name, caseName.c_str(), mb,
                    mbModule, mbLibtiff, ratio, targetText, static_cast<unsigned long long>(ours.stripBytes),
                    static_cast<unsigned long long>(theirs.stripBytes), sizeText, pixels.c_str());
      }
      std::fflush(stdout);
    }
  }
  return allEqual ? 0 : 1;
}
