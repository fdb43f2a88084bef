// dngimage: the image work of the DNG benchmark and demosaic-quality scripts.
//
//   dngimage widen IN.ppm OUT.ppm [W H]   8-bit RGB to 16-bit, value p as p x 257 + 128 (the middle
//                                         of the 16-bit values that stand for p, so that a linear
//                                         8-bit output truncates back to p); W x H mirrors the
//                                         photograph out to that size
//   dngimage bilinear IN.ppm PATTERN OUT.ppm
//                                         mosaics IN through the 2 x 2 PATTERN (e.g. RGGB) and
//                                         fills each pixel's two missing colours by bilinear
//                                         interpolation of the same colour's neighbours
//   dngimage psnr REF.ppm TEST.ppm [BORDER]
//                                         PSNR of TEST against REF over the pixels at least BORDER
//                                         (default 8) from every edge; 16-bit TEST values v count
//                                         as v / 257 rounded down
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

struct Image {
  uint32_t w = 0, h = 0, maxval = 255;
  std::vector<uint16_t> v;  // w x h x 3
  uint16_t& At(uint32_t x, uint32_t y, int c) { return v[(size_t(y) * w + x) * 3 + c]; }
};

bool Read(const char* path, Image* img) {
  std::ifstream f(path, std::ios::binary);
  std::string magic;
  f >> magic >> img->w >> img->h >> img->maxval;
  f.get();
  if (!f || magic != "P6") return false;
  const size_t n = size_t(img->w) * img->h * 3;
  img->v.resize(n);
  if (img->maxval > 255) {
    std::vector<uint8_t> b(n * 2);
    f.read(reinterpret_cast<char*>(b.data()), std::streamsize(b.size()));
    for (size_t i = 0; i < n; ++i) img->v[i] = uint16_t(b[2 * i] << 8 | b[2 * i + 1]);
  } else {
    std::vector<uint8_t> b(n);
    f.read(reinterpret_cast<char*>(b.data()), std::streamsize(b.size()));
    for (size_t i = 0; i < n; ++i) img->v[i] = b[i];
  }
  return bool(f);
}

bool Write(const char* path, const Image& img) {
  std::ofstream f(path, std::ios::binary);
  f << "P6\n" << img.w << " " << img.h << "\n" << img.maxval << "\n";
  if (img.maxval > 255) {
    std::vector<uint8_t> b(img.v.size() * 2);
    for (size_t i = 0; i < img.v.size(); ++i) {
      b[2 * i] = uint8_t(img.v[i] >> 8);
      b[2 * i + 1] = uint8_t(img.v[i]);
    }
    f.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
  } else {
    std::vector<uint8_t> b(img.v.begin(), img.v.end());
    f.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
  }
  return bool(f);
}

uint32_t Mirror(int64_t i, uint32_t n) {
  const int64_t period = 2 * int64_t(n);
  i %= period;
  if (i < 0) i += period;
  return uint32_t(i < n ? i : period - 1 - i);
}

int Colour(char c) { return c == 'R' ? 0 : c == 'G' ? 1 : 2; }

}  // namespace

int main(int argc, char** argv) {
  const std::string cmd = argc > 1 ? argv[1] : "";
  Image in;
  if (cmd == "widen" && argc >= 4 && Read(argv[2], &in)) {
    Image out;
    out.w = argc >= 6 ? uint32_t(std::atoi(argv[4])) : in.w;
    out.h = argc >= 6 ? uint32_t(std::atoi(argv[5])) : in.h;
    out.maxval = 65535;
    out.v.resize(size_t(out.w) * out.h * 3);
    for (uint32_t y = 0; y < out.h; ++y)
      for (uint32_t x = 0; x < out.w; ++x)
        for (int c = 0; c < 3; ++c) {
          const uint32_t p = in.At(Mirror(x, in.w), Mirror(y, in.h), c);
          const uint32_t v = p * 257 + 128;
          out.At(x, y, c) = uint16_t(v > 65535 ? 65535 : v);
        }
    return Write(argv[3], out) ? 0 : 1;
  }
  if (cmd == "bilinear" && argc >= 5 && Read(argv[2], &in)) {
    const std::string pattern = argv[3];
    Image out = in;
    auto colourAt = [&](int64_t x, int64_t y) { return Colour(pattern[(y & 1) * 2 + (x & 1)]); };
    for (uint32_t y = 0; y < in.h; ++y)
      for (uint32_t x = 0; x < in.w; ++x)
        for (int c = 0; c < 3; ++c) {
          if (colourAt(x, y) == c) continue;
          uint32_t sum = 0, n = 0;
          for (int dy = -1; dy <= 1; ++dy)
            for (int dx = -1; dx <= 1; ++dx) {
              const int64_t xx = int64_t(x) + dx, yy = int64_t(y) + dy;
              if (xx < 0 || yy < 0 || xx >= in.w || yy >= in.h || colourAt(xx, yy) != c) continue;
              sum += in.At(uint32_t(xx), uint32_t(yy), c);
              ++n;
            }
          out.At(x, y, c) = uint16_t(n ? (sum + n / 2) / n : 0);
        }
    return Write(argv[4], out) ? 0 : 1;
  }
  Image test;
  if (cmd == "psnr" && argc >= 4 && Read(argv[2], &in) && Read(argv[3], &test) && in.w == test.w &&
      in.h == test.h) {
    const uint32_t border = argc >= 5 ? uint32_t(std::atoi(argv[4])) : 8;
    double se = 0;
    uint64_t n = 0;
    for (uint32_t y = border; y + border < in.h; ++y)
      for (uint32_t x = border; x + border < in.w; ++x)
        for (int c = 0; c < 3; ++c) {
          const double r = in.maxval > 255 ? in.At(x, y, c) / 257 : in.At(x, y, c);
          const double t = test.maxval > 255 ? test.At(x, y, c) / 257 : test.At(x, y, c);
          se += (r - t) * (r - t);
          ++n;
        }
    const double mse = se / double(n);
    std::printf("%.2f\n", mse > 0 ? 10 * std::log10(255.0 * 255.0 / mse) : 99.0);
    return 0;
  }
  std::fprintf(stderr, "usage: dngimage widen|bilinear|psnr ... (see the source's header)\n");
  return 2;
}
