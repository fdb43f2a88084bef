// tiffwalk: prints, as JSON, what libtiff reads from every directory of a TIFF
// file, in the module's page order: a directory, then the SubIFD chain of each
// value of its SubIFDs tag in turn, recursively, then its next directory.
//
//   tiffwalk FILE
//
// {"bigtiff": B, "byteOrder": "II"|"MM", "pages": N, "complete": B,
//  "errors": [...], "warnings": [...],
//  "directories": [{"offset", "depth", "width", "height", "compression",
//     "photometric", "samplesPerPixel", "bitsPerSample": [...], "extraSamples": [...],
//     "xResolution", "yResolution", "resolutionUnit", "newSubfileType",
//     "subfileType", "subIfdCount", "dngVersion", "texts": {"TX02": "...", ...}}]}
//
// Fields whose tag is absent are null (libtiff's defaults are not filled in).
// Texts are converted to UTF-8 as the host converts 8-bit text: kept when the
// bytes are valid UTF-8, else read as Latin-1. "complete" is false when libtiff
// stopped on an error or a loop before the end of a chain.
#include <tiffio.h>

#include <cstdint>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

using nlohmann::json;

namespace {

json gErrors = json::array();
json gWarnings = json::array();

void Collect(json& into, const char* module, const char* fmt, va_list ap) {
  char buf[1024];
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  std::string msg = std::string(module ? module : "") + ": " + buf;
  // Messages may quote file bytes.
  for (char& c : msg)
    if (static_cast<unsigned char>(c) >= 0x80 || static_cast<unsigned char>(c) < 0x20) c = '?';
  if (into.size() < 50) into.push_back(msg);
}
void OnError(const char* module, const char* fmt, va_list ap) { Collect(gErrors, module, fmt, ap); }
void OnWarning(const char* module, const char* fmt, va_list ap) { Collect(gWarnings, module, fmt, ap); }

bool ValidUtf8(const std::string& s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n;
    if (c < 0x80) n = 0;
    else if ((c >> 5) == 6) n = 1;
    else if ((c >> 4) == 14) n = 2;
    else if ((c >> 3) == 30) n = 3;
    else return false;
    if (i + n >= s.size()) return false;
    for (size_t k = 1; k <= n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    i += n + 1;
  }
  return true;
}

std::string ToUtf8(const std::string& s) {
  if (ValidUtf8(s)) return s;
  std::string out;
  for (unsigned char c : s) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

struct TextTag {
  const char* key;
  ttag_t tag;
};
const TextTag kTexts[] = {
    {"TX00", TIFFTAG_DOCUMENTNAME}, {"TX02", TIFFTAG_IMAGEDESCRIPTION}, {"TT02", TIFFTAG_MAKE},
    {"TT03", TIFFTAG_MODEL},        {"TX05", TIFFTAG_SOFTWARE},         {"TX04", TIFFTAG_DATETIME},
    {"TX01", TIFFTAG_ARTIST},       {"TT01", TIFFTAG_HOSTCOMPUTER},     {"TX03", TIFFTAG_COPYRIGHT},
};

json Describe(TIFF* tif, int depth) {
  json d;
  d["offset"] = static_cast<uint64_t>(TIFFCurrentDirOffset(tif));
  d["depth"] = depth;
  uint32_t u32 = 0;
  uint16_t u16 = 0;
  float f = 0;
  d["width"] = TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &u32) ? json(u32) : json(nullptr);
  d["height"] = TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &u32) ? json(u32) : json(nullptr);
  d["compression"] = TIFFGetField(tif, TIFFTAG_COMPRESSION, &u16) ? json(u16) : json(nullptr);
  d["photometric"] = TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &u16) ? json(u16) : json(nullptr);
  uint16_t spp = 1;
  bool haveSpp = TIFFGetField(tif, TIFFTAG_SAMPLESPERPIXEL, &spp);
  d["samplesPerPixel"] = haveSpp ? json(spp) : json(nullptr);
  uint16_t bps = 0;
  if (TIFFGetField(tif, TIFFTAG_BITSPERSAMPLE, &bps)) {
    // libtiff keeps one value and rejects directories whose values differ.
    d["bitsPerSample"] = json(std::vector<uint16_t>(spp, bps));
  } else {
    d["bitsPerSample"] = nullptr;
  }
  uint16_t extraCount = 0;
  uint16_t* extra = nullptr;
  if (TIFFGetField(tif, TIFFTAG_EXTRASAMPLES, &extraCount, &extra) && extraCount)
    d["extraSamples"] = json(std::vector<uint16_t>(extra, extra + extraCount));
  else
    d["extraSamples"] = json::array();
  d["xResolution"] = TIFFGetField(tif, TIFFTAG_XRESOLUTION, &f) ? json(f) : json(nullptr);
  d["yResolution"] = TIFFGetField(tif, TIFFTAG_YRESOLUTION, &f) ? json(f) : json(nullptr);
  d["resolutionUnit"] = TIFFGetField(tif, TIFFTAG_RESOLUTIONUNIT, &u16) ? json(u16) : json(nullptr);
  d["newSubfileType"] = TIFFGetField(tif, TIFFTAG_SUBFILETYPE, &u32) ? json(u32) : json(nullptr);
  d["subfileType"] = TIFFGetField(tif, TIFFTAG_OSUBFILETYPE, &u16) ? json(u16) : json(nullptr);
  uint16_t *r = nullptr, *g = nullptr, *b = nullptr;
  d["colourMap"] = TIFFGetField(tif, TIFFTAG_COLORMAP, &r, &g, &b) != 0;
  uint16_t subCount = 0;
  toff_t* subs = nullptr;
  if (TIFFGetField(tif, TIFFTAG_SUBIFD, &subCount, &subs)) {
    d["subIfdCount"] = subCount;
    d["subIfds"] = json(std::vector<uint64_t>(subs, subs + subCount));
  } else {
    d["subIfdCount"] = 0;
    d["subIfds"] = json::array();
  }
  uint8_t* dng = nullptr;
  uint32_t dngCount = 0;
  d["dngVersion"] = TIFFGetField(tif, TIFFTAG_DNGVERSION, &dngCount, &dng) != 0;
  json texts = json::object();
  for (const TextTag& t : kTexts) {
    char* s = nullptr;
    if (TIFFGetField(tif, t.tag, &s) && s) texts[t.key] = ToUtf8(s);
  }
  d["texts"] = texts;
  return d;
}

struct Walker {
  explicit Walker(TIFF* t) : tif(t) {}
  TIFF* tif;
  json dirs = json::array();
  std::set<uint64_t> seen;
  bool complete = true;

  // Reads the chain that starts at the directory libtiff has current, with the
  // SubIFD chains of its members. Returns when the chain ends.
  void Chain(int depth) {
    for (;;) {
      uint64_t here = TIFFCurrentDirOffset(tif);
      if (!seen.insert(here).second) {
        complete = false;  // a loop: each directory is reported once
        return;
      }
      json d = Describe(tif, depth);
      dirs.push_back(d);
      if (d["subIfdCount"] >= 1) {
        for (uint64_t sub : d["subIfds"]) {
          if (sub == 0 || seen.count(sub) != 0) continue;
          if (TIFFSetSubDirectory(tif, sub)) {
            Chain(depth + 1);
          } else {
            complete = false;
          }
        }
        // Back to this directory so that its next one can be read.
        if (!TIFFSetSubDirectory(tif, here)) {
          complete = false;
          return;
        }
      }
      size_t errorsBefore = gErrors.size();
      if (!TIFFReadDirectory(tif)) {
        if (gErrors.size() != errorsBefore || !TIFFLastDirectory(tif)) complete = false;
        return;
      }
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: tiffwalk FILE\n");
    return 2;
  }
  TIFFSetErrorHandler(OnError);
  TIFFSetWarningHandler(OnWarning);
  json out;
  TIFF* tif = TIFFOpen(argv[1], "rm");  // no memory mapping: damaged files stay safe
  if (!tif) {
    out["opened"] = false;
    out["pages"] = 0;
    out["complete"] = false;
    out["directories"] = json::array();
  } else {
    out["opened"] = true;
    out["bigtiff"] = TIFFIsBigTIFF(tif) != 0;
    out["byteOrder"] = TIFFIsBigEndian(tif) ? "MM" : "II";
    Walker w(tif);
    w.Chain(0);
    out["pages"] = w.dirs.size();
    out["complete"] = w.complete;
    out["directories"] = w.dirs;
    TIFFClose(tif);
  }
  out["errors"] = gErrors;
  out["warnings"] = gWarnings;
  std::printf("%s\n", out.dump(1).c_str());
  return 0;
}
