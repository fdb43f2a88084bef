// colourgen: writes one CIE L*a*b*, LogL or LogLuv page through libtiff, with
// known pixel values, for the colour oracle tests.
//
//   colourgen [-B] OUT.tif KIND [KEY=VALUE...]
//
// KIND: cielab | icclab (8-bit L*, a*, b*), logl (linear Y), logluv (linear
// X, Y, Z); LogL and LogLuv are given to libtiff as floats
// (SGILOGDATAFMT_FLOAT) and encoded by it.
//   w h        width and height (default 37 x 23)
//   comp       compression number (default 1 for L*a*b*, 34676 for LogL/LogLuv)
//   rps        rows per strip (default 8);  tile=WxL  tiles instead of strips
//   alpha      1: L*a*b* with a fourth, unassociated alpha sample
//   from       a binary PPM (P6, maxval 255) whose sRGB pixels the page holds
//              instead (its size replaces w and h): L*a*b* bytes or linear
//              Y / X, Y, Z of the D65 sRGB colours
// -B writes a big-endian file.
//
// L*a*b* pixel (x, y): L = 7x + 3y, a = 13x + 5y + 64, b = 3x + 11y + 200,
// alpha = x + y (bytes, modulo 256); the first pixels of row 0 are white, black,
// mid grey, and a* at 0x80. LogL/LogLuv pixel (x, y): Y = 2^((x + 2y) mod 40 -
// 30) (a sweep over 40 stops, and 0 where x + y is a multiple of 17); X and Z
// are Y times factors between 0.2 and 1.8 that vary with x and y.
#include <tiffio.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

[[noreturn]] void Die(const std::string& msg) {
  std::fprintf(stderr, "colourgen: %s\n", msg.c_str());
  std::exit(2);
}

long Number(const std::string& v) {
  char* end = nullptr;
  long n = std::strtol(v.c_str(), &end, 0);
  if (!end || *end) Die("not a number: " + v);
  return n;
}

// A binary PPM with 8-bit samples; exits on anything else.
std::vector<uint8_t> ReadPpm(const std::string& path, uint32_t* w, uint32_t* h) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) Die("cannot open " + path);
  unsigned width = 0, height = 0, maxval = 0;
  if (std::fscanf(f, "P6 %u %u %u", &width, &height, &maxval) != 3 || maxval != 255 || std::fgetc(f) == EOF)
    Die(path + ": not a binary PPM with maxval 255");
  std::vector<uint8_t> rgb(size_t(width) * height * 3);
  if (std::fread(rgb.data(), 1, rgb.size(), f) != rgb.size()) Die(path + ": short pixel data");
  std::fclose(f);
  *w = width;
  *h = height;
  return rgb;
}

// An sRGB byte triple as D65 XYZ (Y of white 1).
void SrgbToXyz(const uint8_t* rgb, double xyz[3]) {
  double lin[3];
  for (int k = 0; k < 3; ++k) {
    const double c = rgb[k] / 255.0;
    lin[k] = c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
  }
  xyz[0] = 0.4124564 * lin[0] + 0.3575761 * lin[1] + 0.1804375 * lin[2];
  xyz[1] = 0.2126729 * lin[0] + 0.7151522 * lin[1] + 0.0721750 * lin[2];
  xyz[2] = 0.0193339 * lin[0] + 0.1191920 * lin[1] + 0.9503041 * lin[2];
}

// XYZ as 8-bit L*, a*, b* (a*, b* signed, or with 128 added for ICCLab).
void XyzToLabBytes(const double xyz[3], bool icc, uint8_t* lab) {
  auto f = [](double t) { return t > 0.008856 ? std::cbrt(t) : 7.787 * t + 16.0 / 116.0; };
  const double fx = f(xyz[0] / 0.950456), fy = f(xyz[1]), fz = f(xyz[2] / 1.088754);
  const double l = 116.0 * fy - 16.0, a = 500.0 * (fx - fy), b = 200.0 * (fy - fz);
  auto clamp = [](double v, double lo, double hi) { return v < lo ? lo : v > hi ? hi : v; };
  lab[0] = uint8_t(std::lround(clamp(l * 255.0 / 100.0, 0, 255)));
  const long ai = std::lround(clamp(a, -128, 127)), bi = std::lround(clamp(b, -128, 127));
  lab[1] = uint8_t(icc ? ai + 128 : ai & 0xFF);
  lab[2] = uint8_t(icc ? bi + 128 : bi & 0xFF);
}

float Luminance(uint32_t x, uint32_t y) {
  if ((x + y) % 17 == 0) return 0.0f;
  return std::exp2(float(int((x + 2 * y) % 40) - 30));
}

}  // namespace

int main(int argc, char** argv) {
  int arg = 1;
  bool big = false;
  if (arg < argc && std::strcmp(argv[arg], "-B") == 0) {
    big = true;
    ++arg;
  }
  if (argc - arg < 2) Die("usage: colourgen [-B] OUT.tif cielab|icclab|logl|logluv [KEY=VALUE...]");
  const std::string out = argv[arg++];
  const std::string kind = argv[arg++];
  const bool lab = kind == "cielab" || kind == "icclab";
  if (!lab && kind != "logl" && kind != "logluv") Die("unknown kind " + kind);
  uint32_t w = 37, h = 23, rps = 8, tileW = 0, tileH = 0;
  long comp = lab ? COMPRESSION_NONE : COMPRESSION_SGILOG;
  bool alpha = false;
  std::string from;
  for (; arg < argc; ++arg) {
    const std::string word = argv[arg];
    const size_t eq = word.find('=');
    if (eq == std::string::npos) Die("expected KEY=VALUE: " + word);
    const std::string key = word.substr(0, eq), value = word.substr(eq + 1);
    if (key == "w") {
      w = uint32_t(Number(value));
    } else if (key == "h") {
      h = uint32_t(Number(value));
    } else if (key == "comp") {
      comp = Number(value);
    } else if (key == "rps") {
      rps = uint32_t(Number(value));
    } else if (key == "alpha") {
      alpha = Number(value) != 0;
    } else if (key == "from") {
      from = value;
    } else if (key == "tile") {
      if (std::sscanf(value.c_str(), "%ux%u", &tileW, &tileH) != 2) Die("tile=WxL expected");
    } else {
      Die("unknown key " + key);
    }
  }
  std::vector<uint8_t> photo;
  if (!from.empty()) {
    if (alpha) Die("from= makes pages without alpha");
    photo = ReadPpm(from, &w, &h);
  }
  TIFF* t = TIFFOpen(out.c_str(), big ? "wb" : "wl");
  if (!t) Die("cannot create " + out);
  const uint16_t spp = lab ? (alpha ? 4 : 3) : kind == "logl" ? 1 : 3;
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, w);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, h);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, spp);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, lab ? 8 : 16);
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC,
               kind == "cielab"   ? PHOTOMETRIC_CIELAB
               : kind == "icclab" ? PHOTOMETRIC_ICCLAB
               : kind == "logl"   ? PHOTOMETRIC_LOGL
                                  : PHOTOMETRIC_LOGLUV);
  TIFFSetField(t, TIFFTAG_COMPRESSION, uint16_t(comp));
  if (alpha) {
    const uint16_t extra[] = {EXTRASAMPLE_UNASSALPHA};
    TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 1, extra);
  }
  if (!lab) TIFFSetField(t, TIFFTAG_SGILOGDATAFMT, SGILOGDATAFMT_FLOAT);
  if (tileW) {
    TIFFSetField(t, TIFFTAG_TILEWIDTH, tileW);
    TIFFSetField(t, TIFFTAG_TILELENGTH, tileH);
  } else {
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, rps);
  }

  // The whole image in the form libtiff takes: bytes for L*a*b*, floats else.
  const size_t perPixel = spp;
  std::vector<uint8_t> bytes;
  std::vector<float> floats;
  if (lab)
    bytes.resize(size_t(w) * h * perPixel);
  else
    floats.resize(size_t(w) * h * perPixel);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      const size_t i = (size_t(y) * w + x) * perPixel;
      if (!photo.empty()) {
        double xyz[3];
        SrgbToXyz(&photo[(size_t(y) * w + x) * 3], xyz);
        if (lab)
          XyzToLabBytes(xyz, kind == "icclab", &bytes[i]);
        else if (spp == 1)
          floats[i] = float(xyz[1]);
        else
          for (int k = 0; k < 3; ++k) floats[i + k] = float(xyz[k]);
        continue;
      }
      if (lab) {
        uint8_t* p = &bytes[i];
        p[0] = uint8_t(7 * x + 3 * y);
        p[1] = uint8_t(13 * x + 5 * y + 64);
        p[2] = uint8_t(3 * x + 11 * y + 200);
        const uint8_t zero = kind == "icclab" ? 128 : 0;
        if (y == 0 && x < 4) {
          const uint8_t known[4][3] = {{255, zero, zero}, {0, zero, zero}, {128, zero, zero}, {128, 0x80, zero}};
          std::memcpy(p, known[x], 3);
        }
        if (alpha) p[3] = uint8_t(x + y);
      } else {
        const float lum = Luminance(x, y);
        if (spp == 1) {
          floats[i] = lum;
        } else {
          floats[i] = lum * (0.2f + 0.1f * float((x + 3 * y) % 17));
          floats[i + 1] = lum;
          floats[i + 2] = lum * (0.2f + 0.1f * float((2 * x + y) % 17));
        }
      }
    }
  const size_t pixelBytes = lab ? perPixel : perPixel * sizeof(float);
  const uint8_t* image = lab ? bytes.data() : reinterpret_cast<const uint8_t*>(floats.data());
  if (tileW) {
    std::vector<uint8_t> tile(size_t(tileW) * tileH * pixelBytes);
    for (uint32_t ty = 0; ty < h; ty += tileH)
      for (uint32_t tx = 0; tx < w; tx += tileW) {
        std::fill(tile.begin(), tile.end(), 0);
        for (uint32_t r = 0; r < tileH && ty + r < h; ++r)
          for (uint32_t c = 0; c < tileW && tx + c < w; ++c)
            std::memcpy(&tile[(size_t(r) * tileW + c) * pixelBytes], image + (size_t(ty + r) * w + tx + c) * pixelBytes,
                        pixelBytes);
        if (TIFFWriteTile(t, tile.data(), tx, ty, 0, 0) < 0) Die("libtiff cannot write a tile");
      }
  } else {
    for (uint32_t y = 0; y < h; ++y)
      if (TIFFWriteScanline(t, const_cast<uint8_t*>(image + size_t(y) * w * pixelBytes), y, 0) < 0)
        Die("libtiff cannot write a row");
  }
  TIFFClose(t);
  return 0;
}
