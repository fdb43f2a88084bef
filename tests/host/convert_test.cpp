// tiffhost convert end to end: files that libtiff's tools write at test time
// (tiffgen, then tiffcp with each compression, tiffset for Orientation),
// converted to PAM and compared with libtiff's own decoding of the same file.
// Also the command's folder naming, parallel jobs, warnings and failures, and
// the host library's raw load.
#include <gtest/gtest.h>
#include <tiffio.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "host/document.h"
#include "host/format_module.h"
#include "host/host_errors.h"
#include "host/image_buffer.h"
#include "host/progress.h"
#include "netpbm_reader.h"
#include "run_tool.h"

namespace {

namespace fs = std::filesystem;
using testtool::Decoded;
using testtool::RunProgram;

// What libtiff decodes from one page, as the PAM that convert should write:
// its tuple type and samples. Built from libtiff's scanlines (decompressed by
// libtiff) and the TIFF meaning of the photometric interpretation; the colour
// map's 16-bit values keep their high byte.
struct Expected {
  std::string form;
  uint32_t width = 0, height = 0, depth = 0;
  std::vector<uint8_t> samples;
};

Expected DecodeWithLibtiff(const std::string& path, uint16_t page = 0) {
  Expected e;
  TIFFSetWarningHandler(nullptr);
  TIFF* tif = TIFFOpen(path.c_str(), "r");
  if (!tif) return e;
  if (!TIFFSetDirectory(tif, page)) {
    TIFFClose(tif);
    return e;
  }
  uint32_t w = 0, h = 0;
  uint16_t bps = 1, spp = 1, photo = 1, extraCount = 0;
  uint16_t* extra = nullptr;
  TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
  TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bps);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &spp);
  TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photo);
  TIFFGetFieldDefaulted(tif, TIFFTAG_EXTRASAMPLES, &extraCount, &extra);
  uint16_t *red = nullptr, *green = nullptr, *blue = nullptr;
  if (photo == PHOTOMETRIC_PALETTE) TIFFGetField(tif, TIFFTAG_COLORMAP, &red, &green, &blue);
  std::vector<uint8_t> line(TIFFScanlineSize(tif));
  e.width = w;
  e.height = h;
  const bool alpha = extraCount > 0;
  if (bps == 1 && photo != PHOTOMETRIC_PALETTE) {
    e.form = "P7/BLACKANDWHITE", e.depth = 1;  // 0 black, 1 white
  } else if (bps == 1 || photo == PHOTOMETRIC_PALETTE) {
    e.form = "P7/RGB", e.depth = 3;
  } else if (photo == PHOTOMETRIC_RGB) {
    e.form = alpha ? "P7/RGB_ALPHA" : "P7/RGB", e.depth = spp;
  } else {
    e.form = alpha ? "P7/GRAYSCALE_ALPHA" : "P7/GRAYSCALE", e.depth = spp;
  }
  for (uint32_t y = 0; y < h; ++y) {
    if (TIFFReadScanline(tif, line.data(), y, 0) < 0) {
      e.form = "libtiff read error";
      break;
    }
    for (uint32_t x = 0; x < w; ++x) {
      if (bps == 1) {
        bool bit = (line[x / 8] >> (7 - x % 8)) & 1;
        if (photo == PHOTOMETRIC_PALETTE)
          e.samples.insert(e.samples.end(),
                           {uint8_t(red[bit] >> 8), uint8_t(green[bit] >> 8), uint8_t(blue[bit] >> 8)});
        else
          e.samples.push_back(bit != (photo == PHOTOMETRIC_MINISWHITE) ? 1 : 0);
      } else if (photo == PHOTOMETRIC_PALETTE) {
        uint8_t i = line[x];
        e.samples.insert(e.samples.end(), {uint8_t(red[i] >> 8), uint8_t(green[i] >> 8), uint8_t(blue[i] >> 8)});
      } else {
        for (uint16_t s = 0; s < spp; ++s) {
          uint8_t v = line[size_t(x) * spp + s];
          // WhiteIsZero: the grey sample is inverted, never the alpha.
          if (photo == PHOTOMETRIC_MINISWHITE && s == 0) v = uint8_t(255 - v);
          e.samples.push_back(v);
        }
      }
    }
  }
  TIFFClose(tif);
  return e;
}

// Where a pixel stored at (x, y) of a w x h page is shown for each TIFF
// Orientation value; the shown picture is h x w for 5 to 8.
Expected Orient(const Expected& stored, int orientation) {
  Expected o = stored;
  const uint32_t w = stored.width, h = stored.height, d = stored.depth;
  if (orientation >= 5) std::swap(o.width, o.height);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      uint32_t cx = x, cy = y;
      switch (orientation) {
        case 2:
          cx = w - 1 - x;
          break;
        case 3:
          cx = w - 1 - x, cy = h - 1 - y;
          break;
        case 4:
          cy = h - 1 - y;
          break;
        case 5:
          cx = y, cy = x;
          break;
        case 6:
          cx = h - 1 - y, cy = x;
          break;
        case 7:
          cx = h - 1 - y, cy = w - 1 - x;
          break;
        case 8:
          cx = y, cy = w - 1 - x;
          break;
      }
      for (uint32_t s = 0; s < d; ++s)
        o.samples[(size_t(cy) * o.width + cx) * d + s] = stored.samples[(size_t(y) * w + x) * d + s];
    }
  return o;
}

::testing::AssertionResult SamePixels(const std::string& pam, const Expected& e) {
  Decoded d;
  if (!testtool::ReadNetpbm(pam, d)) return ::testing::AssertionFailure() << pam << " is not a readable PAM";
  if (d.form != e.form || d.width != e.width || d.height != e.height)
    return ::testing::AssertionFailure() << "wrote " << d.form << " " << d.width << "x" << d.height << ", libtiff "
                                         << e.form << " " << e.width << "x" << e.height;
  for (size_t i = 0; i < e.samples.size(); ++i)
    if (d.samples[i] != e.samples[i])
      return ::testing::AssertionFailure() << "pixel " << i / e.depth << " sample " << i % e.depth << ": wrote "
                                           << int(d.samples[i]) << ", libtiff " << int(e.samples[i]);
  return ::testing::AssertionSuccess();
}

class ConvertTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ =
        testtool::TempPath("convert-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    if (!HasFailure()) fs::remove_all(dir_);
  }
  std::string Path(const std::string& name) const { return (fs::path(dir_) / name).string(); }
  // A file from tiffgen's words, then rewritten by tiffcp with a compression
  // unless it is "as made".
  std::string Make(const std::string& name, const std::vector<std::string>& words,
                   const std::string& compression = "") {
    std::string made = Path(compression.empty() ? name : "made-" + name);
    std::vector<std::string> args = {made};
    args.insert(args.end(), words.begin(), words.end());
    auto r = RunProgram(TIFFGEN_EXE, args);
    EXPECT_EQ(r.status, 0) << r.err;
    if (compression.empty()) return made;
    auto c = RunProgram("tiffcp", {"-c", compression, made, Path(name)});
    EXPECT_EQ(c.status, 0) << "tiffcp: " << c.err;
    return Path(name);
  }
  std::string dir_;
};

TEST_F(ConvertTest, EveryKindAndCompressionMatchesLibtiff) {
  struct Layout {
    const char* name;
    std::vector<std::string> words;
  };
  const Layout layouts[] = {
      {"grey", {"w=13", "h=5", "photo=1"}},
      {"whiteiszero", {"w=13", "h=5", "photo=0"}},
      {"bilevel", {"w=13", "h=6", "bps=1", "photo=1"}},
      {"bilevel-wiz", {"w=13", "h=6", "bps=1", "photo=0"}},
      {"palette", {"w=11", "h=4", "photo=3"}},
      {"rgb", {"w=7", "h=5", "spp=3", "photo=2"}},
      {"grey-alpha", {"w=9", "h=3", "spp=2", "photo=1", "extra=2"}},
      {"rgba", {"w=7", "h=3", "spp=4", "photo=2", "extra=2"}},
  };
  for (const Layout& layout : layouts)
    for (const char* compression : {"none", "lzw", "zip", "packbits"}) {
      SCOPED_TRACE(std::string(layout.name) + " " + compression);
      std::vector<std::string> words = layout.words;
      words.push_back("rps=2");  // several strips
      std::string tif = Make(std::string(layout.name) + "-" + compression + ".tif", words, compression);
      std::string pam = Path(std::string(layout.name) + "-" + compression + ".pam");
      auto r = RunProgram(TIFFHOST_EXE, {"convert", tif, "-o", pam});
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.err, "");  // not a terminal: no progress bar
      EXPECT_EQ(r.out, "");
      EXPECT_TRUE(SamePixels(pam, DecodeWithLibtiff(tif)));
    }
}

TEST_F(ConvertTest, OrientationIsCarriedOut) {
  std::string upright = Make("upright.tif", {"w=5", "h=3", "spp=3", "photo=2"});
  const Expected stored = DecodeWithLibtiff(upright);
  ASSERT_EQ(stored.samples.size(), 45u);
  for (int orientation = 1; orientation <= 8; ++orientation) {
    SCOPED_TRACE("orientation " + std::to_string(orientation));
    std::string tif = Path("o" + std::to_string(orientation) + ".tif");
    fs::copy_file(upright, tif);
    auto set = RunProgram("tiffset", {"-s", "274", std::to_string(orientation), tif});
    ASSERT_EQ(set.status, 0) << "tiffset: " << set.err;
    std::string pam = Path("o" + std::to_string(orientation) + ".pam");
    auto r = RunProgram(TIFFHOST_EXE, {"convert", tif, "-o", pam});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(SamePixels(pam, Orient(stored, orientation)));
  }
}

TEST_F(ConvertTest, AllPagesOfSeveralFilesInParallelJobs) {
  std::string a =
      Make("a.tif", {"w=6", "h=4", "page", "w=5", "h=3", "spp=3", "photo=2", "page", "w=9", "h=2", "bps=1"});
  std::string b = Make("b.tif", {"w=4", "h=4", "photo=0"}, "lzw");
  std::string c = Make("c.tif", {"w=3", "h=7", "spp=2", "extra=2"}, "zip");
  std::string out = Path("out");  // created by convert
  auto r = RunProgram(TIFFHOST_EXE, {"convert", "--all", "--jobs", "3", "--format", "pam", a, b, c, "-o", out});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  std::vector<std::string> names;
  for (auto& entry : fs::directory_iterator(out)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a-0.pam", "a-1.pam", "a-2.pam", "b-0.pam", "c-0.pam"}));
  for (uint16_t page = 0; page < 3; ++page)
    EXPECT_TRUE(SamePixels(out + "/a-" + std::to_string(page) + ".pam", DecodeWithLibtiff(a, page))) << page;
  EXPECT_TRUE(SamePixels(out + "/b-0.pam", DecodeWithLibtiff(b)));
  EXPECT_TRUE(SamePixels(out + "/c-0.pam", DecodeWithLibtiff(c)));

  // PNG is the default type in a folder; --page picks one page of each file;
  // an OUT that ends in a slash or is a folder takes BASE-PAGE names too.
  std::string png = Path("png");
  r = RunProgram(TIFFHOST_EXE, {"convert", "--page", "1", a, "-o", png + "/"});
  EXPECT_EQ(r.status, 0) << r.err;
  r = RunProgram(TIFFHOST_EXE, {"convert", "--page", "2", a, "-o", png});
  EXPECT_EQ(r.status, 0) << r.err;
  for (const char* name : {"/a-1.png", "/a-2.png"})
    EXPECT_EQ(testtool::Slurp(png + name).substr(0, 8), "\x89PNG\r\n\x1a\n") << name;
}

TEST_F(ConvertTest, PnmFamilyByExtension) {
  std::string grey = Make("grey.tif", {"w=5", "h=2"});
  std::string rgb = Make("rgb.tif", {"w=5", "h=2", "spp=3", "photo=2"});
  struct Case {
    std::string file, out, magic;
  };
  for (const Case& c : {Case{grey, "g.pgm", "P5"}, Case{rgb, "c.ppm", "P6"}, Case{grey, "g.pnm", "P5"}}) {
    auto r = RunProgram(TIFFHOST_EXE, {"convert", c.file, "-o", Path(c.out)});
    EXPECT_EQ(r.status, 0) << r.err;
    Decoded d;
    ASSERT_TRUE(testtool::ReadNetpbm(Path(c.out), d)) << c.out;
    EXPECT_EQ(d.form, c.magic);
    Expected e = DecodeWithLibtiff(c.file);
    EXPECT_EQ(d.samples, e.samples) << c.out;
  }
  // Black-and-white pages of both photometrics, in strips of each
  // compression and with an Orientation that mirrors and flips them, as PBM
  // (1 black) in the PNM family and as PAM BLACKANDWHITE (1 white) with
  // --format pam in a folder.
  for (const char* photo : {"photo=0", "photo=1"})
    for (const char* compression : {"none", "lzw", "packbits", "g4"}) {
      SCOPED_TRACE(std::string(photo) + " " + compression);
      const std::string name = std::string("bw-") + photo[6] + "-" + compression;
      std::string tif = Make(name + ".tif", {"w=13", "h=6", "bps=1", photo, "rps=2"}, compression);
      ASSERT_EQ(RunProgram("tiffset", {"-s", "274", "3", tif}).status, 0);  // bottom right: mirror and flip
      const Expected e = Orient(DecodeWithLibtiff(tif), 3);
      ASSERT_EQ(e.form, "P7/BLACKANDWHITE");
      auto r = RunProgram(TIFFHOST_EXE, {"convert", tif, "-o", Path(name + ".pbm")});
      EXPECT_EQ(r.status, 0) << r.err;
      Decoded d;
      ASSERT_TRUE(testtool::ReadNetpbm(Path(name + ".pbm"), d));
      EXPECT_EQ(d.form, "P4");
      std::vector<uint8_t> blacks;
      for (uint8_t white : e.samples) blacks.push_back(white ^ 1);
      EXPECT_EQ(d.samples, blacks);
      r = RunProgram(TIFFHOST_EXE, {"convert", "--all", "--format", "pam", tif, "-o", Path(name)});
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_TRUE(SamePixels(Path(name + "/" + name + "-0.pam"), e));
      // --format pnm: the PNM family in a folder, PBM here.
      r = RunProgram(TIFFHOST_EXE, {"convert", "--all", "--format", "pnm", tif, "-o", Path(name + "-pnm")});
      EXPECT_EQ(r.status, 0) << r.err;
      Decoded p;
      ASSERT_TRUE(testtool::ReadNetpbm(Path(name + "-pnm/" + name + "-0.pnm"), p));
      EXPECT_EQ(p.form, "P4");
      EXPECT_EQ(p.samples, blacks);
    }
}

TEST_F(ConvertTest, AWarningIsReportedAndThePageStillWritten) {
  // A palette page without a ColorMap: the page information warns, the
  // pixels still load.
  std::string tif = Make("nomap.tif", {"w=4", "h=2", "photo=3", "cmap=none"});
  std::string png = Path("nomap.png");
  auto r = RunProgram(TIFFHOST_EXE, {"convert", tif, "-o", png});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("warning 0x42662713"), std::string::npos) << r.err;
  EXPECT_TRUE(fs::exists(png));
}

TEST_F(ConvertTest, FailuresAreReportedWithTheirCodes) {
  std::string one = Make("one.tif", {"w=4", "h=2"});
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string message;  // expected in standard error
    int status = 1;       // 1: a file failed; 2: a usage error
  };
  // A page of 60000 x 60000 RGB (10 GiB) that the file only claims.
  std::string huge = Make("huge.tif", {"w=4", "h=2", "spp=3", "photo=2"});
  ASSERT_EQ(RunProgram("tiffset", {"-s", "256", "60000", huge}).status, 0);
  ASSERT_EQ(RunProgram("tiffset", {"-s", "257", "60000", huge}).status, 0);
  std::string big = Make("big.tif", {"w=1024", "h=600", "spp=3", "photo=2"});  // 1.8 MiB
  std::string text = Path("hello.txt");
  { std::ofstream(text) << "hello"; }
  fs::create_directories(Path("sub"));
  fs::copy_file(one, Path("sub/one.tif"));
  const Case cases[] = {
      {"page out of range", {"convert", "--page", "3", one, "-o", Path("x.png")}, "page 3: 0x82660004"},
      {"missing file", {"convert", "/nonexistent.tif", "-o", Path("x.png")}, "0x820203EE"},
      {"not a TIFF", {"convert", text, "-o", Path("x.png")}, "0x820207D6"},
      {"absurd size", {"convert", huge, "-o", Path("x.png")}, "0x820207DC"},
      {"over the limit", {"convert", "--max-image-mib", "1", big, "-o", Path("x.png")}, "0x820207DC"},
      {"format for one file", {"convert", "--format", "pam", one, "-o", Path("x.png")}, "--format", 2},
      {"same base twice", {"convert", one, Path("sub/one.tif"), "-o", Path("d")}, "same files", 2},
      {"unwritable output", {"convert", one, "-o", "/nonexistent-folder/x.png"}, "0x820207DD"},
  };
  for (const Case& c : cases) {
    auto r = RunProgram(TIFFHOST_EXE, c.args);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.what << ": " << r.err;
    EXPECT_FALSE(fs::exists(Path("x.png"))) << c.what;
  }
  EXPECT_EQ(RunProgram(TIFFHOST_EXE, {"convert", "--all", "--page", "1", one, "-o", Path("d")}).status, 2);

  // One failing file does not stop the others, but the status says it.
  auto r = RunProgram(TIFFHOST_EXE, {"convert", "/nonexistent.tif", one, "-o", Path("mixed")});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("/nonexistent.tif: 0x820203EE"), std::string::npos) << r.err;
  EXPECT_TRUE(fs::exists(Path("mixed/one-0.png"))) << r.err;
}

// Pages of more than the half megabyte the host keeps of a page while it
// writes a PNM or PAM file: their rows go to the file as the module decodes
// them, on a guess of the operations the load will leave (the red/blue swap
// of RGB, the inversion of WhiteIsZero). Strips, tiles, separate planes and
// JPEG match the page written whole (to standard output); the orientations
// the guess misses (mirror, flip, quarter turns) write the page again, whole.
// Lossless pages match libtiff's decoding of the strips they were made from.
TEST_F(ConvertTest, PagesLargerThanTheBandMatchThePageWrittenWhole) {
  struct Case {
    const char* name;
    std::vector<std::string> words;
    std::vector<std::string> tiffcp;  // options of a rewrite, when not empty
    int orientation;
    const char* ext;
  };
  const std::vector<std::string> rgb = {"w=640", "h=300", "spp=3", "photo=2", "rps=16"};
  const Case cases[] = {
      {"rgb-strips", rgb, {}, 1, "pam"},
      {"rgb-one-strip", {"w=640", "h=300", "spp=3", "photo=2"}, {}, 1, "ppm"},
      {"rgb-tiles", rgb, {"-c", "lzw", "-t", "-w", "64", "-l", "64"}, 1, "pam"},
      {"rgb-planes", rgb, {"-p", "separate"}, 1, "pam"},
      {"rgb-jpeg-ycbcr", rgb, {"-c", "jpeg"}, 1, "pam"},
      {"rgb-jpeg-rgb", rgb, {"-c", "jpeg:r"}, 1, "pam"},
      {"whiteiszero", {"w=2048", "h=300", "photo=0", "rps=8"}, {"-c", "packbits"}, 1, "pgm"},
      {"bilevel-wiz", {"w=8192", "h=600", "bps=1", "photo=0", "rps=32"}, {}, 1, "pbm"},
      {"rgb-mirrored", rgb, {}, 2, "pam"},
      {"rgb-flipped", rgb, {}, 4, "pam"},
      {"rgb-turned", rgb, {}, 6, "pam"},
      {"bilevel-turned", {"w=8192", "h=600", "bps=1", "photo=1", "rps=32"}, {}, 8, "pbm"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string made = Make(std::string(c.name) + "-made.tif", c.words);
    std::string tif = made;
    if (!c.tiffcp.empty()) {
      std::vector<std::string> args = c.tiffcp;
      args.insert(args.end(), {tif, Path(std::string(c.name) + ".tif")});
      tif = Path(std::string(c.name) + ".tif");
      ASSERT_EQ(RunProgram("tiffcp", args).status, 0);
    }
    if (c.orientation != 1) {
      ASSERT_EQ(RunProgram("tiffset", {"-s", "274", std::to_string(c.orientation), tif}).status, 0);
    }
    const std::string out = Path(std::string(c.name) + "." + c.ext);
    auto r = RunProgram(TIFFHOST_EXE, {"convert", tif, "-o", out});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const std::string format = std::string(c.ext) == "pam" ? "pam" : "pnm";
    auto whole = RunProgram(TIFFHOST_EXE, {"convert", "--format", format, tif, "-o", "-"});
    ASSERT_EQ(whole.status, 0) << whole.err;
    const std::string written = testtool::Slurp(out);
    EXPECT_GT(written.size(), size_t(512) << 10);
    EXPECT_TRUE(written == whole.out) << "the file differs from the page written whole";
    if (std::string(c.name).find("jpeg") == std::string::npos && format == "pam") {
      EXPECT_TRUE(SamePixels(out, Orient(DecodeWithLibtiff(made), c.orientation)));  // strips, one plane
    }
  }

  // A TIFF file named .pam converted onto itself is read whole before the
  // file is written; a PAM in a folder that does not exist fails with the
  // reason and leaves nothing.
  const std::string big = Make("big.tif", rgb), self = Path("self.pam");
  fs::copy_file(big, self);
  auto r = RunProgram(TIFFHOST_EXE, {"convert", self, "-o", self});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(SamePixels(self, DecodeWithLibtiff(big)));
  const std::string lost = Path("no-such-folder/big.pam");
  r = RunProgram(TIFFHOST_EXE, {"convert", big, "-o", lost});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find(lost + ": 0x820207DD"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("No such file or directory"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(lost));

  // A page that fails after rows went out: a new OUT is removed, an existing
  // one keeps its old content (the rows went to a file beside it), and
  // nothing else is left in the folder. A page that loads then replaces it,
  // with its permissions.
  const std::string jpeg = Path("late-damage.tif");
  ASSERT_EQ(RunProgram("tiffcp", {"-c", "jpeg", big, jpeg}).status, 0);
  uint64_t damaged = 0;
  {
    TIFF* t = TIFFOpen(jpeg.c_str(), "r");
    ASSERT_NE(t, nullptr);
    uint64_t* offsets = nullptr;
    ASSERT_EQ(TIFFGetField(t, TIFFTAG_STRIPOFFSETS, &offsets), 1);
    ASSERT_EQ(TIFFNumberOfStrips(t), 19u);
    damaged = offsets[18];  // the last strip: the rows above are out by then
    TIFFClose(t);
  }
  {
    std::fstream f(jpeg, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(std::streamoff(damaged + 2));
    for (int i = 0; i < 20; ++i) f.write("\xff\xc9\x00\x03\x00", 5);  // markers where the frame header was
  }
  fs::create_directories(Path("kept"));
  const std::string fresh = Path("kept/fresh.pam"), old = Path("kept/old.pam");
  { std::ofstream(old) << "old"; }
  fs::permissions(old, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  for (const std::string& out : {fresh, old}) {
    r = RunProgram(TIFFHOST_EXE, {"convert", jpeg, "-o", out});
    EXPECT_EQ(r.status, 1) << out;
    EXPECT_NE(r.err.find("page 0: 0x82662718"), std::string::npos) << r.err;
  }
  EXPECT_FALSE(fs::exists(fresh));
  EXPECT_EQ(testtool::Slurp(old), "old");
  EXPECT_EQ(std::distance(fs::directory_iterator(Path("kept")), fs::directory_iterator()), 1);
  r = RunProgram(TIFFHOST_EXE, {"convert", big, "-o", old});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(SamePixels(old, DecodeWithLibtiff(big)));
  EXPECT_EQ(fs::status(old).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  EXPECT_EQ(std::distance(fs::directory_iterator(Path("kept")), fs::directory_iterator()), 1);
}

// The host library: the raw load leaves the pixels as the module delivered
// them and reports the listed codes; the full load applies them. The
// progress is finished exactly once either way.
TEST_F(ConvertTest, RawLoadListsTheFollowUpsThatTheFullLoadApplies) {
  std::unique_ptr<host::FormatModule> module;
  std::string why;
  ASSERT_EQ(host::FormatModule::Load({}, module, &why), rc::kOk) << why;
  std::string tif = Make("turned.tif", {"w=5", "h=3", "spp=3", "photo=2"});
  ASSERT_EQ(RunProgram("tiffset", {"-s", "274", "6", tif}).status, 0);
  const Expected stored = DecodeWithLibtiff(tif);

  std::unique_ptr<host::Document> doc;
  ASSERT_EQ(host::Document::OpenFile(*module, tif, false, doc), rc::kOk);
  uint32_t pages = 0;
  ASSERT_EQ(doc->PageCount(&pages), rc::kOk);
  for (bool bottomUp : {false, true}) {
    SCOPED_TRACE(bottomUp ? "bottom-up" : "top-down");
    host::ImageBuffer image;
    host::LoadOptions raw;
    raw.applyFollowUps = false;
    raw.bottomUp = bottomUp;
    std::vector<uint32_t> listed;
    host::CancelAfterTicks progress(0);
    ASSERT_EQ(doc->LoadPage(0, image, &progress, raw, &listed), rc::kOk);
    EXPECT_EQ(listed, (std::vector<uint32_t>{followup::kSwapRedBlue, followup::kRotate90Cw}));
    EXPECT_EQ(progress.finishes(), 1u);
    ASSERT_EQ(image.width(), 5u);
    // Red, green, blue in the bytes of blue, green, red: the file's order.
    std::vector<uint8_t> rows;
    for (uint32_t y = 0; y < 3; ++y) rows.insert(rows.end(), image.Row(y), image.Row(y) + 15);
    EXPECT_EQ(rows, stored.samples);

    host::CancelAfterTicks full(0);
    ASSERT_EQ(doc->LoadPage(0, image, &full, host::LoadOptions{true, bottomUp}), rc::kOk);
    EXPECT_EQ(full.finishes(), 1u);
    ASSERT_EQ(image.width(), 3u);
    ASSERT_EQ(image.height(), 5u);
    const Expected shown = Orient(stored, 6);
    for (uint32_t y = 0; y < 5; ++y)
      for (uint32_t x = 0; x < 3; ++x)
        for (uint32_t c = 0; c < 3; ++c)
          EXPECT_EQ(image.Row(y)[3 * x + c], shown.samples[(y * 3 + x) * 3 + (2 - c)]) << x << "," << y;
  }
}

}  // namespace
