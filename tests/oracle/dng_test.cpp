// DNG raw pages written at test time by dnggen, against dcraw: the samples
// dnggen stores are what dcraw's raw dump (-D -4) reads back, and the module's
// pixels follow from them: LinearRaw pages exactly by the levels and the colour
// matrix, CFA pages within a stated tolerance of dcraw's rendering.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.h"

namespace oracle {
namespace {

struct Image {
  uint32_t width = 0, height = 0, channels = 0, maxval = 0;
  std::vector<uint32_t> v;
  uint32_t At(uint32_t x, uint32_t y, uint32_t c) const { return v[(size_t(y) * width + x) * channels + c]; }
};

bool ReadPnm(const std::string& bytes, Image* img) {
  std::istringstream in(bytes);
  std::string magic;
  in >> magic >> img->width >> img->height >> img->maxval;
  in.get();
  if (!in || (magic != "P5" && magic != "P6")) return false;
  img->channels = magic == "P6" ? 3 : 1;
  const size_t n = size_t(img->width) * img->height * img->channels;
  img->v.resize(n);
  for (size_t i = 0; i < n; ++i) {
    uint32_t x = uint8_t(in.get());
    if (img->maxval > 255) x = x << 8 | uint8_t(in.get());
    img->v[i] = x;
  }
  return bool(in);
}

const char* DngGen() { return DNGGEN_PATH; }

// The conversions here take well under a second; the bound is for a machine
// under heavy load, where dcraw's rendering of a camera file can take a while.
RunResult RunTool(const std::vector<std::string>& argv) { return oracle::Run(argv, 300); }

// dnggen with the arguments; the raw samples it stored.
void Generate(const TempDir& t, const std::string& name, std::vector<std::string> args, Image* samples) {
  std::vector<std::string> argv = {DngGen(), t.Path(name).string()};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back("raw=" + t.Path(name + ".raw.pgm").string());
  RunResult r = RunTool(argv);
  ASSERT_EQ(r.exitCode, 0) << r.Summary();
  const std::vector<uint8_t> b = ReadFile(t.Path(name + ".raw.pgm"));
  ASSERT_TRUE(ReadPnm(std::string(b.begin(), b.end()), samples));
}

void Convert(const TempDir& t, const std::string& name, Image* out, int page = 0) {
  RunResult r = RunTool({TiffHost(), "convert", "--page", std::to_string(page), t.Path(name).string(), "-o",
                             t.Path(name + ".ppm").string()});
  ASSERT_FALSE(r.Crashed()) << r.Summary();
  ASSERT_EQ(r.exitCode, 0) << r.Summary();
  const std::vector<uint8_t> b = ReadFile(t.Path(name + ".ppm"));
  ASSERT_TRUE(ReadPnm(std::string(b.begin(), b.end()), out));
}

std::string Joined(const std::vector<std::string>& a) {
  std::string s;
  for (const auto& x : a) s += x + " ";
  return s;
}

// The layouts of the raw data: depths, byte orders, strips and tiles (pairs
// of the factors rather than their product).
// (dcraw reads no uncompressed tiles; the module's tiles are checked against
// the stored samples below.)
const std::vector<std::vector<std::string>> kLayouts = {
    {"bps=16", "order=II"},
    {"bps=16", "order=MM", "rps=5"},
    {"bps=12", "order=II", "rps=16"},
    {"bps=12", "order=MM"},
    {"bps=14", "order=II", "rps=3"},
    {"bps=14", "order=MM", "rps=11"},
    {"bps=10", "order=MM", "rps=7"},
    {"bps=8", "order=II"},
};

TEST(DngOracle, DcrawReadsTheSamplesDnggenStores) {
  TempDir t;
  for (const char* kind : {"kind=cfa", "kind=linear"})
    for (const auto& layout : kLayouts) {
      std::vector<std::string> args = layout;
      args.push_back(kind);
      args.push_back("w=40");
      args.push_back("h=30");
      Image samples;
      Generate(t, "a.dng", args, &samples);
      RunResult r = RunTool({"dcraw", "-D", "-4", "-c", t.Path("a.dng").string()});
      ASSERT_EQ(r.exitCode, 0) << "dcraw (Debian package dcraw) is required\n" << r.Summary();
      Image dc;
      ASSERT_TRUE(ReadPnm(r.out, &dc)) << Joined(args);
      ASSERT_EQ(dc.v, samples.v) << Joined(args);
    }
}

// The Part's formula: (v - black) / (white - black) clamped to 0..1, times
// 255 x sRGB-from-XYZ x ColorMatrix1^-1, clamped and truncated per channel.
struct Expected {
  double m[3][3];
};

Expected OutputMatrix(const double cm[9]) {
  const double srgb[3][3] = {
      {3.240479, -1.53715, -0.498535}, {-0.969256, 1.875992, 0.041556}, {0.055648, -0.204043, 1.057311}};
  const double a = cm[0], b = cm[1], c = cm[2], d = cm[3], e = cm[4], f = cm[5], g = cm[6], h = cm[7], i = cm[8];
  const double det = a * (e * i - f * h) - b * (d * i - f * g) + c * (d * h - e * g);
  const double inv[3][3] = {{(e * i - f * h) / det, (c * h - b * i) / det, (b * f - c * e) / det},
                            {(f * g - d * i) / det, (a * i - c * g) / det, (c * d - a * f) / det},
                            {(d * h - e * g) / det, (b * g - a * h) / det, (a * e - b * d) / det}};
  Expected out{};
  for (int r = 0; r < 3; ++r)
    for (int k = 0; k < 3; ++k)
      for (int j = 0; j < 3; ++j) out.m[r][k] += 255.0 * srgb[r][j] * inv[j][k];
  return out;
}

// Truncated channel value; -1 where a rounding difference may flip it.
int Channel(double v) {
  if (!(v > 0)) return 0;
  if (v >= 255) return 255;
  if (std::fabs(v - std::round(v)) < 1e-6) return -1;
  return int(v);
}

TEST(DngOracle, LinearRawPixelsFollowLevelsAndMatrix) {
  TempDir t;
  const double camera[9] = {0.9, -0.3, -0.05, -0.4, 1.2, 0.15, -0.05, 0.2, 0.6};
  const Expected m = OutputMatrix(camera);
  struct Case {
    std::vector<std::string> args;
    double black[3];
    double white[3];
  };
  const std::vector<Case> cases = {
      {{"bps=16"}, {0, 0, 0}, {65535, 65535, 65535}},
      {{"bps=16", "order=MM", "black=4096", "blacktype=short"}, {4096, 4096, 4096}, {65535, 65535, 65535}},
      {{"bps=12", "black=200,210,220", "blacktype=long", "white=3000,3500,4095"}, {200, 210, 220}, {3000, 3500, 4095}},
      {{"bps=14", "order=MM", "tile=16x16", "black=512.5", "white=12000"}, {512, 512, 512}, {12000, 12000, 12000}},
      // One BitsPerSample value for three samples.
      {{"bps=16", "bpsvalues=1", "rps=7", "black=100,200,300"}, {100, 200, 300}, {65535, 65535, 65535}},
      {{"bps=8", "order=MM", "white=200,220,240"}, {0, 0, 0}, {200, 220, 240}},
      // The raw page is the preview's SubIFD; ColorMatrix1 sits only in the
      // directory that owns it.
      {{"bps=16", "sub=1", "cmwhere=main"}, {0, 0, 0}, {65535, 65535, 65535}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"kind=linear", "w=40", "h=30"});
    Image samples, out;
    Generate(t, "l.dng", args, &samples);
    Convert(t, "l.dng", &out, std::find(args.begin(), args.end(), "sub=1") != args.end() ? 1 : 0);
    ASSERT_EQ(out.width, 40u);
    int mismatches = 0;
    for (uint32_t y = 0; y < 30; ++y)
      for (uint32_t x = 0; x < 40; ++x) {
        double v[3];
        for (int k = 0; k < 3; ++k) {
          const double n = (double(samples.At(x * 3 + k, y, 0)) - c.black[k]) / (c.white[k] - c.black[k]);
          v[k] = n < 0 ? 0 : (n > 1 ? 1 : n);
        }
        for (int r = 0; r < 3; ++r) {
          const int e = Channel(m.m[r][0] * v[0] + m.m[r][1] * v[1] + m.m[r][2] * v[2]);
          if (e >= 0 && int(out.At(x, y, r)) != e && mismatches++ < 5)
            ADD_FAILURE() << Joined(args) << " pixel " << x << "," << y << " channel " << r << ": " << out.At(x, y, r)
                          << ", expected " << e;
        }
      }
  }
}

// The Part's own examples: identity ColorMatrix1, black 0, white 65535:
// 65535 in every sample gives red 255, green 241, blue 231; black 4096 and
// 36000 gives 159, 125, 120; samples below black give 0, not 255.
TEST(DngOracle, LinearRawNumericExamples) {
  TempDir t;
  struct Case {
    uint32_t value;
    std::string black;
    uint32_t r, g, b;
  };
  const Case cases[] = {{65535, "0", 255, 241, 231}, {0, "0", 0, 0, 0}, {36000, "4096", 159, 125, 120},
                        {1000, "4096", 0, 0, 0}};
  for (const Case& c : cases) {
    std::string ppm = "P6\n24 24\n65535\n";
    for (int i = 0; i < 24 * 24 * 3; ++i) {
      ppm.push_back(char(c.value >> 8));
      ppm.push_back(char(c.value & 0xFF));
    }
    WriteFile(t.Path("in.ppm"), std::vector<uint8_t>(ppm.begin(), ppm.end()));
    Image samples, out;
    Generate(t, "n.dng",
             {"kind=linear", "cm=identity", "in=" + t.Path("in.ppm").string(), "black=" + c.black, "blacktype=short"},
             &samples);
    Convert(t, "n.dng", &out);
    EXPECT_EQ(out.At(5, 5, 0), c.r) << c.value;
    EXPECT_EQ(out.At(5, 5, 1), c.g) << c.value;
    EXPECT_EQ(out.At(5, 5, 2), c.b) << c.value;
  }
}

}  // namespace
}  // namespace oracle

namespace oracle {
namespace {

// A 2 x 2 black-level pattern keeps its phase in image rows and columns
// across strips of odd height and tiles; one sample per pixel comes out grey.
TEST(DngOracle, BlackLevelPatternPhaseFollowsTheImage) {
  TempDir t;
  const double black[4] = {1000, 2000, 3000, 4000};
  for (const char* layout : {"rps=3", "tile=16x16", "rps=1"}) {
    Image samples, out;
    Generate(t, "p.dng",
             {"kind=linear", "spp=1", "w=40", "h=30", layout, "blackdim=2x2", "black=1000,2000,3000,4000",
              "blacktype=long", "white=60000"},
             &samples);
    Convert(t, "p.dng", &out);
    int bad = 0;
    for (uint32_t y = 0; y < 30; ++y)
      for (uint32_t x = 0; x < 40; ++x) {
        const double b = black[(y & 1) * 2 + (x & 1)];
        double n = (double(samples.At(x, y, 0)) - b) / (60000 - b);
        n = n < 0 ? 0 : (n > 1 ? 1 : n);
        const int e = Channel(255 * n);
        for (int c = 0; c < 3; ++c)
          if (e >= 0 && int(out.At(x, y, c)) != e && bad++ < 5)
            ADD_FAILURE() << layout << " pixel " << x << "," << y << ": " << out.At(x, y, c) << ", expected " << e;
      }
  }
}

}  // namespace
}  // namespace oracle

namespace oracle {
namespace {

// Lossless JPEG raw data: tiles as cameras write them (two components of
// half the tile width for CFA pages, three for LinearRaw ones), read by dcraw
// to the samples dnggen coded.
TEST(DngOracle, DcrawReadsTheLosslessSamplesDnggenCodes) {
  TempDir t;
  const std::vector<std::vector<std::string>> cases = {
      {"kind=cfa", "bps=14", "tile=16x16"},
      {"kind=cfa", "bps=12", "order=MM", "tile=40x6"},
      {"kind=cfa", "bps=16", "pred=4", "tile=32x16"},
      {"kind=cfa", "bps=12", "restart=20", "tile=40x16"},
      {"kind=linear", "bps=16", "ljcomps=3"},
      {"kind=linear", "bps=12", "order=MM", "tile=16x16", "ljcomps=3"},
      {"kind=linear", "bps=14", "ljcomps=3", "restart=40"},
  };
  for (std::vector<std::string> args : cases) {
    args.insert(args.end(), {"comp=7", "w=40", "h=30"});
    Image samples;
    Generate(t, "j.dng", args, &samples);
    RunResult r = RunTool({"dcraw", "-D", "-4", "-c", t.Path("j.dng").string()});
    ASSERT_EQ(r.exitCode, 0) << "dcraw (Debian package dcraw) is required\n" << r.Summary();
    Image dc;
    ASSERT_TRUE(ReadPnm(r.out, &dc)) << Joined(args);
    EXPECT_EQ(dc.v, samples.v) << Joined(args);
  }
}

// Every lossless layout loads to the pixels of its uncompressed twin: strips
// and tiles, both byte orders, predictors 1 to 7, restart intervals that end
// inside rows, one component of twice the tile width marked SOF1 with
// predictor 0, precisions 8 to 16.
TEST(DngOracle, LosslessPagesLoadLikeTheirUncompressedTwins) {
  TempDir t;
  const std::vector<std::vector<std::string>> cases = {
      {"kind=cfa", "bps=12", "order=MM", "rps=5"},
      {"kind=cfa", "bps=14", "tile=16x16", "pred=2"},
      {"kind=cfa", "bps=16", "tile=16x16", "pred=3", "order=MM"},
      {"kind=cfa", "bps=10", "rps=7", "pred=5", "restart=13"},
      {"kind=cfa", "bps=8", "tile=32x32", "pred=6"},
      {"kind=cfa", "bps=16", "tile=16x16", "pred=7", "restart=8"},
      {"kind=cfa", "bps=12", "tile=16x16", "ljcomps=1", "ljdiv=2", "sof=C1", "predzero=1"},
      {"kind=linear", "bps=16", "pred=4", "restart=7", "ljcomps=3"},
      {"kind=linear", "bps=12", "order=MM", "tile=16x16"},
      {"kind=linear", "bps=14", "spp=1", "rps=4", "pred=7"},
  };
  for (std::vector<std::string> args : cases) {
    args.insert(args.end(), {"w=40", "h=30", "seed=7"});
    Image samples, plain, lossless;
    std::vector<std::string> a1 = args, a7 = args;
    a1.push_back("comp=1");
    a7.push_back("comp=7");
    Generate(t, "u.dng", a1, &samples);
    Generate(t, "c.dng", a7, &samples);
    Convert(t, "u.dng", &plain);
    Convert(t, "c.dng", &lossless);
    uint64_t sum = 0;
    for (uint32_t v : plain.v) sum += v;
    EXPECT_GT(sum, plain.v.size() * 8) << "the uncompressed twin came out dark: " << Joined(a1);
    EXPECT_EQ(plain.v, lossless.v) << Joined(a7);
  }
}

}  // namespace
}  // namespace oracle

namespace oracle {
namespace {

// A smooth scene (gradients and soft blobs), 16-bit, kept below a third of
// the range so that dcraw's daylight multipliers clip nothing.
std::vector<uint8_t> SmoothScene(uint32_t w, uint32_t h) {
  std::string ppm = "P6\n" + std::to_string(w) + " " + std::to_string(h) + "\n65535\n";
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x)
      for (int c = 0; c < 3; ++c) {
        const double fx = double(x) / w, fy = double(y) / h;
        double v = 0.25 + 0.15 * std::sin(6.0 * fx + 2.0 * c) * std::cos(4.0 * fy - c) +
                   0.1 * std::exp(-((fx - 0.5) * (fx - 0.5) + (fy - 0.4) * (fy - 0.4)) * 20.0);
        const uint32_t s = uint32_t(v * 0.3 * 65535);
        ppm.push_back(char(s >> 8));
        ppm.push_back(char(s & 0xFF));
      }
  return std::vector<uint8_t>(ppm.begin(), ppm.end());
}

// CFA pages against dcraw's rendering without white balance
// (-4 -o 1 -W -g 1 1 -t 0: linear sRGB): dcraw scales each channel by its
// daylight multiplier, so each channel is compared after the one factor that
// fits it best. Tolerance: a mean difference below 0.6 and no pixel more than
// 6 levels (of 255) off away from the 8-pixel border; the two demosaics
// (ours gradient-corrected, dcraw's adaptive homogeneity-directed) differ a
// little even on a smooth scene.
TEST(DngOracle, CfaRenderingMatchesDcrawUpToAFactorPerChannel) {
  TempDir t;
  WriteFile(t.Path("scene.ppm"), SmoothScene(96, 64));
  struct Case {
    std::vector<std::string> args;
    uint32_t top, left;  // ActiveArea origin
  };
  const std::vector<Case> cases = {
      {{"pattern=RGGB", "bps=12", "black=256", "white=4095"}, 0, 0},
      {{"pattern=BGGR", "bps=14", "order=MM", "comp=7", "tile=32x32", "black=512,520,515,518", "blackdim=2x2",
        "blacktype=short"},
       0, 0},
      {{"pattern=GRBG", "bps=16", "rps=5", "cm=identity"}, 0, 0},
      {{"pattern=GBRG", "bps=12", "comp=7", "tile=48x16", "active=2,4,64,96", "black=100"}, 2, 4},
      // An odd ActiveArea origin: the pattern's phase counts from it.
      {{"pattern=RGGB", "bps=14", "rps=6", "active=1,3,63,95", "blackdim=2x2", "black=300,310,320,330"}, 1, 3},
      {{"pattern=RGGB", "bps=16", "sub=1", "cmwhere=main", "rps=9"}, 0, 0},
      {{"pattern=GRBG", "bps=12", "lin=4096", "rps=9"}, 0, 0},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    args.push_back("in=" + t.Path("scene.ppm").string());
    Image samples, ours;
    Generate(t, "r.dng", args, &samples);
    // With sub=1 the raw page is the preview's SubIFD, page 1.
    Convert(t, "r.dng", &ours, std::find(args.begin(), args.end(), "sub=1") != args.end() ? 1 : 0);
    RunResult r = RunTool({"dcraw", "-c", "-4", "-o", "1", "-W", "-g", "1", "1", "-t", "0", t.Path("r.dng").string()});
    ASSERT_EQ(r.exitCode, 0) << "dcraw (Debian package dcraw) is required\n" << r.Summary();
    Image dc;
    ASSERT_TRUE(ReadPnm(r.out, &dc)) << Joined(args);
    const uint32_t b = 8;
    for (int ch = 0; ch < 3; ++ch) {
      double sxy = 0, sxx = 0;
      for (uint32_t y = b; y + b < dc.height; ++y)
        for (uint32_t x = b; x + b < dc.width; ++x) {
          const double o = ours.At(x + c.left, y + c.top, ch), d = dc.At(x, y, ch);
          sxy += o * d;
          sxx += d * d;
        }
      ASSERT_GT(sxx, 0) << Joined(args);
      const double k = sxy / sxx;
      double sum = 0, worst = 0;
      uint64_t n = 0;
      for (uint32_t y = b; y + b < dc.height; ++y)
        for (uint32_t x = b; x + b < dc.width; ++x) {
          const double e = std::fabs(ours.At(x + c.left, y + c.top, ch) - k * dc.At(x, y, ch));
          sum += e;
          worst = std::max(worst, e);
          ++n;
        }
      EXPECT_LT(sum / double(n), 0.6) << Joined(args) << " channel " << ch;
      EXPECT_LT(worst, 6.0) << Joined(args) << " channel " << ch;
    }
    // The masked border is black.
    if (c.top) {
      EXPECT_EQ(ours.At(20, 0, 0) + ours.At(20, 0, 1) + ours.At(20, 0, 2), 0u);
    }
    if (c.left) {
      EXPECT_EQ(ours.At(0, 20, 0) + ours.At(0, 20, 1) + ours.At(0, 20, 2), 0u);
    }
  }
}

}  // namespace
}  // namespace oracle

namespace oracle {
namespace {

const fs::path kDngCorpus = fs::path(SOURCE_DIR) / ".." / "shared" / "corpus" / "dng";

struct ChannelFit {
  double mean = 0, worst = 0, over8 = 0;  // |ours - k x dcraw| in levels of 255; fraction above 8
};

// ours (offset by the ActiveArea origin) against dcraw's 16-bit rendering,
// each channel after its best factor; pixels that either side clipped are
// left out, and an 8-pixel border.
std::vector<ChannelFit> FitChannels(const Image& ours, const Image& dc, uint32_t top, uint32_t left) {
  const uint32_t b = 8;
  std::vector<std::pair<uint32_t, uint32_t>> points;
  for (uint32_t y = b; y + b < dc.height; ++y)
    for (uint32_t x = b; x + b < dc.width; ++x) {
      bool clipped = false;
      for (int c = 0; c < 3; ++c)
        clipped = clipped || ours.At(x + left, y + top, c) >= 250 || dc.At(x, y, c) >= 65000;
      if (!clipped) points.push_back({x, y});
    }
  std::vector<ChannelFit> fits(3);
  if (points.empty()) return fits;
  for (int c = 0; c < 3; ++c) {
    double sxy = 0, sxx = 0;
    for (auto [x, y] : points) {
      sxy += double(ours.At(x + left, y + top, c)) * dc.At(x, y, c);
      sxx += double(dc.At(x, y, c)) * dc.At(x, y, c);
    }
    const double k = sxx > 0 ? sxy / sxx : 0;
    uint64_t over = 0;
    for (auto [x, y] : points) {
      const double e = std::fabs(ours.At(x + left, y + top, c) - k * dc.At(x, y, c));
      fits[c].mean += e;
      fits[c].worst = std::max(fits[c].worst, e);
      over += e > 8;
    }
    fits[c].mean /= double(points.size());
    fits[c].over8 = double(over) / double(points.size());
  }
  return fits;
}

// The real DNG files that the page tree reaches: a 14-bit CFA page with an
// ActiveArea (uncompressed), a LinearRaw page in lossless JPEG tiles and a
// camera's DCT-coded CFA tiles render as dcraw renders them up to a factor
// per channel.
TEST(DngCorpus, RealFilesRenderAsDcrawDoes) {
  if (!fs::exists(kDngCorpus)) GTEST_SKIP() << kDngCorpus << " is absent";
  TempDir t;
  {
    fs::copy_file(kDngCorpus / "colorchart.dng", t.Path("cc.dng"));
    Image ours, dc;
    Convert(t, "cc.dng", &ours);
    ASSERT_EQ(ours.width, 1888u);  // full size, the masked border black
    EXPECT_EQ(ours.At(10, 10, 0) + ours.At(10, 10, 1) + ours.At(10, 10, 2), 0u);
    RunResult r = RunTool({"dcraw", "-c", "-4", "-o", "1", "-W", "-g", "1", "1", "-t", "0", t.Path("cc.dng").string()});
    ASSERT_EQ(r.exitCode, 0) << r.Summary();
    ASSERT_TRUE(ReadPnm(r.out, &dc));
    ASSERT_EQ(dc.width, 1734u);  // dcraw crops to the ActiveArea (26, 152, 1182, 1886)
    for (const ChannelFit& f : FitChannels(ours, dc, 26, 152)) {
      EXPECT_LT(f.mean, 1.5);
      EXPECT_LT(f.over8, 0.01);
    }
  }
  {
    // dcraw scales XYZ by AsShotWhiteXY, which this module does not apply:
    // the copy hides the tag (renumbered to AsShotNeutral, which dcraw uses
    // only for camera white balance).
    std::vector<uint8_t> bytes = ReadFile(kDngCorpus / "hydra-derivatives_test.dng");
    const uint8_t pattern[4] = {0x29, 0xC6, 5, 0};  // tag 50729, RATIONAL, "II"
    auto at = std::search(bytes.begin(), bytes.end(), pattern, pattern + 4);
    ASSERT_NE(at, bytes.end());
    *at = 0x28;
    WriteFile(t.Path("hy.dng"), bytes);
    Image ours, dc;
    Convert(t, "hy.dng", &ours, 1);
    RunResult r = RunTool({"dcraw", "-c", "-4", "-o", "1", "-W", "-g", "1", "1", "-t", "0", t.Path("hy.dng").string()});
    ASSERT_EQ(r.exitCode, 0) << r.Summary();
    ASSERT_TRUE(ReadPnm(r.out, &dc));
    ASSERT_EQ(dc.width, ours.width);
    for (const ChannelFit& f : FitChannels(ours, dc, 0, 0)) {
      EXPECT_LT(f.mean, 0.6);
      EXPECT_LT(f.over8, 0.0005) << "worst " << f.worst;
    }
  }
  {
    // 12-bit DCT-coded raw data under compression 7, with a LinearizationTable.
    fs::copy_file(kDngCorpus / "Blackmagic.dng", t.Path("bm.dng"));
    Image ours, dc;
    Convert(t, "bm.dng", &ours);
    RunResult r = RunTool({"dcraw", "-c", "-4", "-o", "1", "-W", "-g", "1", "1", "-t", "0", t.Path("bm.dng").string()});
    ASSERT_EQ(r.exitCode, 0) << r.Summary();
    ASSERT_TRUE(ReadPnm(r.out, &dc));
    ASSERT_EQ(dc.width, ours.width);
    for (const ChannelFit& f : FitChannels(ours, dc, 0, 0)) {
      EXPECT_LT(f.mean, 1.5);
      EXPECT_LT(f.over8, 0.01);
    }
  }
}

}  // namespace
}  // namespace oracle

namespace oracle {
namespace {

// Damaged raw data ends in a result code or a warning, never a crash or a
// hang; the layouts the module refuses say so with 0x82660013.
// Cameras list the raw page and the previews of IFD 0 in one SubIFDs array:
// every value is a page, in the array's order after IFD 0, as libtiff lists
// them, and the raw pages that the raw processing handles load at full size.
TEST(DngCorpus, RawPagesOfSubIfdsArraysArePages) {
  if (!fs::exists(kDngCorpus)) GTEST_SKIP() << kDngCorpus << " is absent";
  const struct {
    const char* file;
    int pages;
    uint32_t rawWidth, rawHeight;  // page 1
    bool loads;
  } cases[] = {
      {"DNG.dng", 4, 3516, 2328, true},
      {"IMG_1361.dng", 3, 4032, 3024, true},
      {"canon_eos_6d.dng", 3, 1224, 816, false},  // its raw coding is not decoded
  };
  TempDir t;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const fs::path f = kDngCorpus / c.file;
    json walk = WalkJson(f);
    ASSERT_EQ(walk["pages"], c.pages);
    ASSERT_EQ(walk["directories"][0]["subIfdCount"], c.pages - 1);
    HostInfo host = HostInfoJson(f);
    ASSERT_EQ(host.run.exitCode, 0) << host.run.Summary();
    ASSERT_EQ(host.parsed["pages"], c.pages);
    EXPECT_EQ(host.parsed["pageInfo"][1]["width"], c.rawWidth);
    EXPECT_EQ(host.parsed["pageInfo"][1]["height"], c.rawHeight);
    for (int i = 0; i < c.pages; ++i)
      EXPECT_EQ(host.parsed["pageInfo"][i]["width"], walk["directories"][i]["width"]) << "page " << i;
    if (c.loads) {
      fs::copy_file(f, t.Path(c.file));
      Image raw;
      Convert(t, c.file, &raw, 1);
      EXPECT_EQ(raw.width, c.rawWidth);
      EXPECT_EQ(raw.height, c.rawHeight);
    }
  }
}

TEST(DngOracle, DamagedRawDataFailsCleanly) {
  TempDir t;
  struct Case {
    std::vector<std::string> args;
    const char* expect;  // text in tiffhost's output, or "" for a clean load
  };
  const std::vector<Case> cases = {
      {{"repeat=0x0"}, "0x82660013"},
      {{"repeat=65535x65535"}, "0x82660013"},
      {{"repeat=2x3"}, "0x82660013"},
      {{"pattern=0132"}, "0x82660013"},   // a value above 2
      {{"pattern=0011"}, "0x82660013"},   // no blue
      {{"pattern=0121"}, ""},             // greens in a column: neighbour means
      {{"blackdim=65535x65535", "black=100"}, ""},
      {{"kind=linear", "blackdim=65535x65535", "black=100", "blacktype=long"}, ""},
      {{"blackdim=2x2", "black=100,200"}, ""},  // too few values: repeated
      {{"lin=10"}, ""},                         // shorter than the samples' range
      {{"kind=linear", "bps=16", "bpsvalues=1", "spp=3"}, ""},
      {{"kind=linear", "spp=2", "cm=none"}, ""},
      {{"kind=linear", "cm=0,0,0,0,0,0,0,0,0"}, ""},  // singular matrix
      {{"kind=linear", "spp=4", "cm=1,0,0,0,1,0,0,0,1,0.5,0.5,0"}, ""},
      {{"active=10,10,5,5"}, ""},  // an empty ActiveArea is ignored
      // Lossy DNG (baseline JPEG tiles of LinearRaw data) is not taken.
      {{"kind=linear", "comp=34892", "bps=8"}, "0x82660006"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"w=40", "h=30"});
    Image samples;
    Generate(t, "d.dng", args, &samples);
    RunResult r = RunTool({TiffHost(), "convert", t.Path("d.dng").string(), "-o", t.Path("d.ppm").string()});
    ASSERT_FALSE(r.Crashed()) << Joined(args) << "\n" << r.Summary();
    if (*c.expect) {
      EXPECT_NE(r.exitCode, 0) << Joined(args);
      EXPECT_NE((r.out + r.err).find(c.expect), std::string::npos) << Joined(args) << "\n" << r.Summary();
    } else {
      EXPECT_EQ(r.exitCode, 0) << Joined(args) << "\n" << r.Summary();
    }
  }
}

// Lossless JPEG streams damaged in place: an over-full Huffman table, a frame
// whose samples disagree with the tile, garbage in the entropy-coded data, a
// lost EOI, a truncated tile. The load warns or fails; it never crashes.
TEST(DngOracle, DamagedLosslessStreamsFailCleanly) {
  TempDir t;
  Image samples;
  Generate(t, "j.dng", {"comp=7", "tile=16x16", "w=48", "h=32", "bps=12"}, &samples);
  const std::vector<uint8_t> good = ReadFile(t.Path("j.dng"));
  auto find = [&](uint8_t a, uint8_t b) {
    for (size_t i = 0; i + 1 < good.size(); ++i)
      if (good[i] == a && good[i + 1] == b) return i;
    return size_t(0);
  };
  const size_t dht = find(0xFF, 0xC4), sof = find(0xFF, 0xC3), sos = find(0xFF, 0xDA), eoi = find(0xFF, 0xD9);
  ASSERT_TRUE(dht && sof && sos && eoi);
  Image reference;
  Convert(t, "j.dng", &reference);
  enum class Outcome { kTileBlack, kSame, kAny };
  struct Edit {
    const char* name;
    Outcome outcome;
    std::function<void(std::vector<uint8_t>&)> apply;
  };
  const std::vector<Edit> edits = {
      {"over-full table", Outcome::kTileBlack, [&](std::vector<uint8_t>& b) { b[dht + 5] = 3; }},  // 3 codes of 1 bit
      {"frame height", Outcome::kTileBlack, [&](std::vector<uint8_t>& b) { b[sof + 6] ^= 0x01; }},
      {"frame components", Outcome::kTileBlack, [&](std::vector<uint8_t>& b) { b[sof + 9] = 4; }},
      {"predictor 9", Outcome::kTileBlack, [&](std::vector<uint8_t>& b) { b[sos + 4 + 1 + 2 * 2] = 9; }},
      {"no EOI", Outcome::kSame, [&](std::vector<uint8_t>& b) { b[eoi + 1] = 0x00; }},
      {"entropy garbage", Outcome::kAny,
       [&](std::vector<uint8_t>& b) {
         for (size_t i = sos + 20; i < sos + 60 && i < b.size(); ++i) b[i] = uint8_t(i * 89 + 1);
       }},
      {"markers in the data", Outcome::kAny,
       [&](std::vector<uint8_t>& b) {
         for (size_t i = sos + 16; i < eoi; i += 7) b[i] = 0xFF;
       }},
  };
  for (const Edit& e : edits) {
    std::vector<uint8_t> bytes = good;
    e.apply(bytes);
    WriteFile(t.Path("x.dng"), bytes);
    RunResult r = RunTool({TiffHost(), "convert", t.Path("x.dng").string(), "-o", t.Path("x.ppm").string()});
    ASSERT_FALSE(r.Crashed()) << e.name << "\n" << r.Summary();
    ASSERT_EQ(r.exitCode, 0) << e.name << "\n" << r.Summary();
    Image out;
    const std::vector<uint8_t> b = ReadFile(t.Path("x.ppm"));
    ASSERT_TRUE(ReadPnm(std::string(b.begin(), b.end()), &out));
    // The first 16 x 16 tile held the damage; the demosaic reaches 2 pixels
    // into its neighbours.
    for (uint32_t y = 0; y < 32; ++y)
      for (uint32_t x = 0; x < 48; ++x) {
        const bool inTile = x < 16 && y < 16, nearTile = x < 19 && y < 19;
        for (int c = 0; c < 3; ++c) {
          if (e.outcome == Outcome::kSame || !nearTile) {
            ASSERT_EQ(out.At(x, y, c), reference.At(x, y, c)) << e.name << " at " << x << "," << y;
          } else if (e.outcome == Outcome::kTileBlack && inTile && x < 14 && y < 14) {
            ASSERT_EQ(out.At(x, y, c), 0u) << e.name << " at " << x << "," << y;
          }
        }
      }
  }
}

}  // namespace
}  // namespace oracle
