// tiffhost save, insert, delete and move end to end: PNG files written here,
// saved through the module, and every page read back with libtiff.
//
// Where the module's entry answers 0x826604b0 (never set up) for the step a
// test needs, the test fails at once and names the step.
#include <gtest/gtest.h>
#include <tiffio.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "host/document.h"
#include "host/fault_stream.h"
#include "host/format_module.h"
#include "host/host_errors.h"
#include "host/image_buffer.h"
#include "host/memory_stream.h"
#include "host/save_preparation.h"
#include "png_writer.h"
#include "run_tool.h"

namespace {

namespace fs = std::filesystem;
using testtool::RunProgram;

// A page as libtiff decodes it: RGBA, 8 bits per sample, top row first.
struct Pixels {
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> rgba;
  // Pages of fewer than 8 bits: the RGB colour of every sample value, from
  // the colour map or the grey levels.
  std::vector<std::array<int, 3>> colours;
  std::string error;
};

// The grey levels of the table the host maps 4-bit grey pages to.
std::vector<int> fourBitSaveGreys;

// Decodes through scanlines for the layouts the module writes uncompressed or
// with lossless codecs; JPEG pages through TIFFReadRGBAImageOriented.
Pixels ReadPage(const std::string& path, uint16_t page) {
  Pixels p;
  TIFFSetWarningHandler(nullptr);
  TIFF* tif = TIFFOpen(path.c_str(), "r");
  if (!tif) return p.error = "libtiff cannot open the file", p;
  if (!TIFFSetDirectory(tif, page)) {
    TIFFClose(tif);
    return p.error = "libtiff finds no page " + std::to_string(page), p;
  }
  uint16_t bps = 1, spp = 1, photo = 0, compression = 1;
  TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &p.width);
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &p.height);
  TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bps);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &spp);
  TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photo);
  TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
  p.rgba.assign(size_t(p.width) * p.height * 4, 0);
  if (compression == COMPRESSION_JPEG) {
    std::vector<uint32_t> raster(size_t(p.width) * p.height);
    if (!TIFFReadRGBAImageOriented(tif, p.width, p.height, raster.data(), ORIENTATION_TOPLEFT, 0))
      p.error = "libtiff cannot decode the JPEG page";
    for (size_t i = 0; i < raster.size(); ++i) {
      p.rgba[4 * i] = TIFFGetR(raster[i]), p.rgba[4 * i + 1] = TIFFGetG(raster[i]);
      p.rgba[4 * i + 2] = TIFFGetB(raster[i]), p.rgba[4 * i + 3] = TIFFGetA(raster[i]);
    }
    TIFFClose(tif);
    return p;
  }
  uint16_t *red = nullptr, *green = nullptr, *blue = nullptr;
  if (photo == PHOTOMETRIC_PALETTE && !TIFFGetField(tif, TIFFTAG_COLORMAP, &red, &green, &blue)) {
    TIFFClose(tif);
    return p.error = "palette page without a colour map", p;
  }
  if (bps < 8 && spp == 1) {
    for (uint32_t v = 0; v < (1u << bps); ++v) {
      int grey = int(v * 255 / ((1u << bps) - 1));
      if (photo == PHOTOMETRIC_MINISWHITE) grey = 255 - grey;
      p.colours.push_back(photo == PHOTOMETRIC_PALETTE ? std::array<int, 3>{red[v] >> 8, green[v] >> 8, blue[v] >> 8}
                                                       : std::array<int, 3>{grey, grey, grey});
    }
  }
  std::vector<uint8_t> line(TIFFScanlineSize(tif));
  for (uint32_t y = 0; y < p.height; ++y) {
    if (TIFFReadScanline(tif, line.data(), y) < 0) {
      p.error = "libtiff cannot read row " + std::to_string(y);
      break;
    }
    for (uint32_t x = 0; x < p.width; ++x) {
      uint8_t* o = &p.rgba[(size_t(y) * p.width + x) * 4];
      uint32_t s[4] = {0, 0, 0, 255};
      for (uint16_t c = 0; c < spp && c < 4; ++c) {
        const uint64_t bit = (uint64_t(x) * spp + c) * bps;
        if (bps == 8) {
          s[c] = line[bit / 8];
        } else {
          s[c] = (line[bit / 8] >> (8 - bps - bit % 8)) & ((1u << bps) - 1);
        }
      }
      if (photo == PHOTOMETRIC_PALETTE) {
        o[0] = uint8_t(red[s[0]] >> 8), o[1] = uint8_t(green[s[0]] >> 8), o[2] = uint8_t(blue[s[0]] >> 8);
        o[3] = 255;
      } else if (photo == PHOTOMETRIC_RGB) {
        o[0] = uint8_t(s[0]), o[1] = uint8_t(s[1]), o[2] = uint8_t(s[2]), o[3] = uint8_t(spp == 4 ? s[3] : 255);
      } else {
        const uint32_t max = (1u << bps) - 1;
        uint32_t v = s[0] * 255 / max;
        if (photo == PHOTOMETRIC_MINISWHITE) v = 255 - v;
        o[0] = o[1] = o[2] = uint8_t(v);
        o[3] = uint8_t(spp == 2 ? s[1] : 255);
      }
    }
  }
  TIFFClose(tif);
  return p;
}

uint32_t PageCount(const std::string& path) {
  TIFFSetWarningHandler(nullptr);
  TIFF* tif = TIFFOpen(path.c_str(), "r");
  if (!tif) return 0;
  uint32_t n = TIFFNumberOfDirectories(tif);
  TIFFClose(tif);
  return n;
}

// Source images: RGBA samples, 24 x 10.
constexpr uint32_t kW = 24, kH = 10;
struct Source {
  int channels;                  // as written to the PNG
  std::vector<uint8_t> samples;  // channels per pixel
};

// Colourful: every pixel differs (more than 16 colours, at most 256).
Source Colourful(uint8_t seed, int channels = 3) {
  Source s{channels, {}};
  for (uint32_t y = 0; y < kH; ++y)
    for (uint32_t x = 0; x < kW; ++x) {
      const uint8_t rgba[4] = {uint8_t(x * 10 + seed), uint8_t(y * 25 + seed), uint8_t((x * 7 + y * 13) ^ seed),
                               uint8_t(255 - x * 5)};
      if (channels == 1) s.samples.push_back(rgba[0]);
      if (channels == 2) s.samples.insert(s.samples.end(), {rgba[0], rgba[3]});
      if (channels >= 3) s.samples.insert(s.samples.end(), rgba, rgba + channels);
    }
  return s;
}

// Twelve colours in blocks.
Source FewColours() {
  static const uint8_t kColours[12][3] = {{0, 0, 0},     {255, 255, 255}, {200, 30, 30}, {30, 200, 30},
                                          {30, 30, 200}, {250, 250, 0},   {0, 250, 250}, {250, 0, 250},
                                          {128, 64, 0},  {64, 128, 192},  {90, 90, 90},  {170, 170, 170}};
  Source s{3, {}};
  for (uint32_t y = 0; y < kH; ++y)
    for (uint32_t x = 0; x < kW; ++x) {
      const uint8_t* c = kColours[(x / 4 + (y / 5) * 6) % 12];
      s.samples.insert(s.samples.end(), c, c + 3);
    }
  return s;
}

// Grey far from mid-level: bilevel saving cannot be in doubt.
Source TwoTone() {
  Source s{1, {}};
  for (uint32_t y = 0; y < kH; ++y)
    for (uint32_t x = 0; x < kW; ++x) s.samples.push_back(((x / 3 + y / 2) % 2) ? 230 : 20);
  return s;
}

// The source pixel as RGBA.
std::array<int, 4> SourcePixel(const Source& s, uint32_t x, uint32_t y) {
  const uint8_t* p = &s.samples[(size_t(y) * kW + x) * s.channels];
  switch (s.channels) {
    case 1:
      return {p[0], p[0], p[0], 255};
    case 2:
      return {p[0], p[0], p[0], p[1]};
    case 3:
      return {p[0], p[1], p[2], 255};
    default:
      return {p[0], p[1], p[2], p[3]};
  }
}

struct SaveCase;  // one source and its save options, below

class SaveCommands : public ::testing::Test {
 protected:
  // A failure here would only skip the tests (gtest skips a suite whose set-up
  // failed), so the load's failure is kept for SetUp to fail each test with.
  static void SetUpTestSuite() {
    if (host::FormatModule::Load({}, module_, &loadError_) != rc::kOk && loadError_.empty())
      loadError_ = "the module did not load";
  }
  static void TearDownTestSuite() { module_.reset(); }

  void SetUp() override {
    ASSERT_TRUE(module_) << loadError_;
    // The grey table save preparation gives the host for 4-bit grey pages.
    host::ImageBuffer target;
    host::SaveOptions options;
    options.imageType = 5;
    options.grayPalette = true;
    ASSERT_TRUE(host::FillSaveProperties(target.properties(), options));
    host::SaveOperations ops;
    ASSERT_EQ(host::PrepareSaveTarget(*module_, target, ops), rc::kOk);
    ASSERT_EQ(target.image().coloursUsed, 16u);
    fourBitSaveGreys.clear();
    for (uint32_t i = 0; i < 16; ++i) fourBitSaveGreys.push_back(target.image().colourTable[i].green);
    dir_ = testtool::TempPath("save-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Empty when the module saves; else the step that is not set up yet.
  static std::string SavingMissing() {
    host::ImageBuffer source, target;
    if (source.Allocate(pixelkind::kGray8, 2, 2) != rc::kOk) return "memory";
    host::SaveOperations ops;
    if (host::PrepareSaveTarget(*module_, target, ops) == rc::kNotSetUp) return "PrepareSave";
    if (rc::IsFailure(host::ConvertForSave(source, target, ops.list))) return {};  // tested by the tests
    host::MemoryStream stream;
    std::unique_ptr<host::Document> doc;
    if (host::Document::CreateOnStream(*module_, stream, doc) != rc::kOk) return {};
    if (doc->SavePages({&target}) == rc::kNotSetUp) return "SavePages";
    return {};
  }
  // The same for the editing entries, tried on a saved two-page file.
  static std::string EditingMissing(const std::string& file) {
    std::unique_ptr<host::Document> doc;
    if (host::Document::OpenFile(*module_, file, true, doc) != rc::kOk) return {};
    uint32_t count = 0;
    doc->PageCount(&count);
    // Moving page 1 before itself plus one changes nothing where it is set up.
    if (doc->MovePages(0, 1, 1) == rc::kNotSetUp) return "MovePages";
    if (doc->DeletePages(0, 0) == rc::kNotSetUp) return "DeletePages";
    return {};
  }

  std::string WriteSource(const std::string& name, const Source& s) {
    std::string path = (fs::path(dir_) / name).string();
    EXPECT_TRUE(testpng::WritePng(path, kW, kH, s.channels, s.samples));
    return path;
  }

  // Saves each case's source as a PNG with its options and compares libtiff's
  // decoding of the page.
  void SaveAll(std::span<const SaveCase> cases);

  static testtool::Run Tiffhost(const std::vector<std::string>& args) { return RunProgram(TIFFHOST_EXE, args); }

  static std::unique_ptr<host::FormatModule> module_;
  static std::string loadError_;
  std::string dir_;
};
std::unique_ptr<host::FormatModule> SaveCommands::module_;
std::string SaveCommands::loadError_;

#define REQUIRE_SAVING()                                                                                \
  do {                                                                                                  \
    const std::string missing = SavingMissing();                                                        \
    ASSERT_TRUE(missing.empty()) << "the module's " << missing << " answers 0x826604b0 (never set up)"; \
  } while (0)

// How a page may differ from its source.
enum class Match {
  kExact,        // RGB(A) equal
  kGrey,         // grey equal to the source's luma
  kGreyAlpha,    // grey and alpha
  kJpeg,         // mean error small
  kJpegGrey,     // grey, mean error against the source's luma small
  kFourBitGrey,  // the grey of the save table's entry nearest the luma
  kThreshold,    // bilevel: white where the luma is 128 or more
};

void ExpectPage(const Pixels& page, const Source& s, Match m, const std::string& what) {
  SCOPED_TRACE(what);
  ASSERT_TRUE(page.error.empty()) << page.error;
  ASSERT_EQ(page.width, kW);
  ASSERT_EQ(page.height, kH);
  if (m == Match::kFourBitGrey) {
    ASSERT_EQ(page.colours.size(), 16u);
    ASSERT_EQ(fourBitSaveGreys.size(), 16u);
  }
  double total = 0;
  int wrong = 0;
  for (uint32_t y = 0; y < kH; ++y)
    for (uint32_t x = 0; x < kW; ++x) {
      std::array<int, 4> src = SourcePixel(s, x, y);
      const uint8_t* got = &page.rgba[(size_t(y) * kW + x) * 4];
      const int luma = host::Luma(src[0], src[1], src[2]);
      bool ok = true;
      switch (m) {
        case Match::kExact:
          ok = got[0] == src[0] && got[1] == src[1] && got[2] == src[2] && got[3] == src[3];
          break;
        case Match::kGrey:
          ok = got[0] == luma && got[1] == luma && got[2] == luma;
          break;
        case Match::kGreyAlpha:
          ok = got[0] == luma && got[3] == src[3];
          break;
        case Match::kJpeg:
          for (int c = 0; c < 3; ++c) total += std::abs(got[c] - src[c]);
          break;
        case Match::kJpegGrey:
          for (int c = 0; c < 3; ++c) total += std::abs(got[c] - luma);
          ok = got[0] == got[1] && got[1] == got[2];
          break;
        case Match::kFourBitGrey: {
          // The host maps the luma to the nearest level of the save table
          // (the first of two as near); the file holds that entry's index,
          // which libtiff reads as the page's grey for it.
          size_t index = 0;
          for (size_t i = 1; i < fourBitSaveGreys.size(); ++i)
            if (std::abs(fourBitSaveGreys[i] - luma) < std::abs(fourBitSaveGreys[index] - luma)) index = i;
          const std::array<int, 3>& c = page.colours.at(index);
          ok = got[0] == c[0] && got[1] == c[1] && got[2] == c[2];
          break;
        }
        case Match::kThreshold:
          ok = got[0] == (luma >= 128 ? 255 : 0);
          break;
      }
      if (!ok && ++wrong <= 3)
        ADD_FAILURE() << "pixel " << x << "," << y << ": got " << int(got[0]) << " " << int(got[1]) << " "
                      << int(got[2]) << " " << int(got[3]) << " from " << src[0] << " " << src[1] << " " << src[2]
                      << " " << src[3];
    }
  // Colour at quality 95 comes back within 3.8 on average (most of it the 2x2
  // chroma subsampling), grey at the default 75 within 1.1: the bounds leave
  // room for another libjpeg, not for a lower quality.
  if (m == Match::kJpeg) {
    EXPECT_LE(total / (3.0 * kW * kH), 4.5);
  }
  if (m == Match::kJpegGrey) {
    EXPECT_LE(total / (3.0 * kW * kH), 1.6);
  }
  EXPECT_EQ(wrong, 0);
}

struct SaveCase {
  const char* name;
  Source source;
  std::vector<std::string> options;
  Match match;
};

TEST_F(SaveCommands, EveryImageTypeReadsBackWithLibtiff) {
  REQUIRE_SAVING();
  const SaveCase cases[] = {
      {"rgb none", Colourful(1), {}, Match::kExact},
      {"rgb lzw predictor", Colourful(2), {"--compression", "lzw", "--predictor"}, Match::kExact},
      {"rgb deflate level 9", Colourful(3), {"--compression", "deflate", "--level", "9"}, Match::kExact},
      {"rgb packbits", Colourful(4), {"--compression", "packbits"}, Match::kExact},
      {"rgba deflate predictor", Colourful(6, 4), {"--type", "21", "--compression", "8", "--predictor"}, Match::kExact},
      {"grey lzw", Colourful(7), {"--type", "10", "--compression", "lzw"}, Match::kGrey},
      {"grey alpha none", Colourful(8, 2), {"--type", "13"}, Match::kGreyAlpha},
      {"8-bit palette packbits", Colourful(9), {"--type", "9", "--compression", "packbits"}, Match::kExact},
      {"4-bit palette deflate", FewColours(), {"--type", "5", "--compression", "deflate"}, Match::kExact},
      {"4-bit grey lzw",
       Colourful(10, 1),
       {"--type", "5", "--gray-palette", "--compression", "lzw"},
       Match::kFourBitGrey},
      {"bilevel none black is zero", TwoTone(), {"--type", "1", "--photometric", "1"}, Match::kThreshold},
      // A photometric that no 1-bit page can have is BlackIsZero, as its table.
      {"bilevel photometric rgb", TwoTone(), {"--type", "1", "--photometric", "2"}, Match::kThreshold},
      {"bilevel photometric palette lzw",
       TwoTone(),
       {"--type", "1", "--photometric", "3", "--compression", "lzw"},
       Match::kThreshold},
      {"bilevel packbits", TwoTone(), {"--type", "1", "--compression", "packbits"}, Match::kThreshold},
      {"bilevel deflate", TwoTone(), {"--type", "1", "--compression", "deflate"}, Match::kThreshold},
  };
  SaveAll(cases);
}

TEST_F(SaveCommands, JpegPagesReadBackWithLibtiff) {
  REQUIRE_SAVING();
  const SaveCase cases[] = {
      {"rgb jpeg", Colourful(5), {"--compression", "jpeg", "--quality", "95"}, Match::kJpeg},
      {"grey jpeg", Colourful(5), {"--type", "10", "--compression", "jpeg"}, Match::kJpegGrey},
  };
  SaveAll(cases);
}

// Bilevel pages with the fax compressions and PackBits (the JPEG side is
// JpegPagesReadBackWithLibtiff above).
TEST_F(SaveCommands, FaxAndJpegPagesReadBackWithLibtiff) {
  REQUIRE_SAVING();
  const SaveCase cases[] = {
      {"bilevel g4", TwoTone(), {"--type", "1", "--compression", "g4"}, Match::kThreshold},
      {"bilevel g3 black is zero",
       TwoTone(),
       {"--type", "1", "--compression", "g3", "--photometric", "1"},
       Match::kThreshold},
      {"bilevel mh", TwoTone(), {"--type", "1", "--compression", "mh"}, Match::kThreshold},
      {"bilevel packbits", TwoTone(), {"--type", "1", "--compression", "packbits"}, Match::kThreshold},
  };
  SaveAll(cases);
}

// Every fax compression and option, both photometric interpretations; libtiff
// reads each page back to the supplied pixels and tiffinfo -D finds no error.
// (32771 is not read back here: libtiff's reader loses the word alignment of
// its rows, even of the pages libtiff writes; the codec tests hold our 32771
// strips against libtiff's own encoding byte for byte.)
TEST_F(SaveCommands, FaxPagesReadBackWithLibtiff) {
  REQUIRE_SAVING();
  const std::vector<std::string> bilevel = {"--type", "1"};
  struct Fax {
    const char* name;
    std::vector<std::string> options;
  } const faxes[] = {
      {"g4", {"--compression", "g4"}},
      {"g3", {"--compression", "g3"}},
      {"g3 2-D", {"--compression", "g3", "--fax-2d"}},
      {"g3 EOL fill", {"--compression", "g3", "--fax-eol"}},
      {"g3 2-D EOL fill", {"--compression", "g3", "--fax-2d", "--fax-eol"}},
      {"mh", {"--compression", "mh"}},
      {"mh by number", {"--compression", "2"}},
  };
  std::vector<SaveCase> cases;
  int n = 0;
  for (const Fax& f : faxes)
    for (const Source& source : {TwoTone(), Colourful(5)}) {
      std::vector<std::string> options = bilevel;
      options.insert(options.end(), f.options.begin(), f.options.end());
      // Both photometric interpretations over the table.
      if (n++ % 2) options.insert(options.end(), {"--photometric", "1"});
      cases.push_back({f.name, source, options, Match::kThreshold});
    }
  cases.push_back({"bilevel packbits", TwoTone(), {"--type", "1", "--compression", "packbits"}, Match::kThreshold});
  SaveAll(cases);
  for (int i = 0; i < n; ++i) {
    const std::string out = (fs::path(dir_) / ("out" + std::to_string(i) + ".tif")).string();
    testtool::Run info = RunProgram("tiffinfo", {"-D", out});
    EXPECT_EQ(info.status, 0) << out;
    EXPECT_EQ(info.err, "") << cases[size_t(i)].name;
  }
}

// Fax pages appended to files of either byte order that libtiff wrote: the
// earlier page stays as it was and the new one reads back in libtiff.
TEST_F(SaveCommands, FaxPagesAppendToFilesOfBothByteOrders) {
  REQUIRE_SAVING();
  const Source first = Colourful(30), fax = TwoTone();
  const std::string firstPng = WriteSource("first.png", first), faxPng = WriteSource("fax.png", fax);
  for (const char* order : {"-L", "-B"}) {
    SCOPED_TRACE(order);
    const std::string ours = (fs::path(dir_) / "ours.tif").string();
    const std::string file = (fs::path(dir_) / (std::string("file") + order + ".tif")).string();
    ASSERT_EQ(Tiffhost({"save", firstPng, "-o", ours}).status, 0);
    ASSERT_EQ(RunProgram("tiffcp", {order, ours, file}).status, 0);
    for (const char* comp : {"g4", "g3"}) {
      testtool::Run r =
          Tiffhost({"save", faxPng, "-o", file, "--append", "--type", "1", "--compression", comp, "--fax-2d"});
      ASSERT_EQ(r.status, 0) << r.err;
    }
    ASSERT_EQ(PageCount(file), 3u);
    ExpectPage(ReadPage(file, 0), first, Match::kExact, "first page");
    ExpectPage(ReadPage(file, 1), fax, Match::kThreshold, "g4 page");
    ExpectPage(ReadPage(file, 2), fax, Match::kThreshold, "g3 page");
    testtool::Run info = RunProgram("tiffinfo", {"-D", file});
    EXPECT_EQ(info.err, "");
  }
}

// A page of more than one bit per pixel cannot be fax coded: the save fails
// with the module's answer and leaves no file.
TEST_F(SaveCommands, FaxCompressionOfColourPagesIsRefused) {
  REQUIRE_SAVING();
  const std::string in = WriteSource("colour.png", Colourful(5));
  for (const char* comp : {"g3", "g4", "mh", "32771"}) {
    SCOPED_TRACE(comp);
    const std::string out = (fs::path(dir_) / (std::string("refused-") + comp + ".tif")).string();
    testtool::Run r = Tiffhost({"save", in, "-o", out, "--compression", comp});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("0x82660006"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(out));
  }
}

void SaveCommands::SaveAll(std::span<const SaveCase> cases) {
  int n = 0;
  for (const SaveCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string in = WriteSource("in" + std::to_string(n) + ".png", c.source);
    const std::string out = (fs::path(dir_) / ("out" + std::to_string(n++) + ".tif")).string();
    std::vector<std::string> args = {"save", in, "-o", out};
    args.insert(args.end(), c.options.begin(), c.options.end());
    testtool::Run r = Tiffhost(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(PageCount(out), 1u);
    ExpectPage(ReadPage(out, 0), c.source, c.match, c.name);
  }
}

// Netpbm inputs of a megabyte and more, which the save maps instead of
// reading: rows whose length is the host's padded row (used where they lie)
// and rows that are not (copied), colour kept red first for the file or
// swapped back where the page is converted, and a file saved onto itself.
struct BigNetpbm {
  const char* name;
  std::string form;  // "P4", "P5", "P6", or a PAM tuple type
  uint32_t width, height;
  std::vector<std::string> options;
  enum { kExact, kLuma, kBits } expect;
};

// A pattern with red, green and blue apart, so that a lost swap shows.
std::array<uint8_t, 4> BigPixel(uint32_t x, uint32_t y) {
  return {uint8_t(x * 7 + y * 3), uint8_t(x ^ y), uint8_t((x * y) >> 3), uint8_t(255 - x - y)};
}

// The file's bytes; rgba gets the RGBA each pixel must read back as, before
// any conversion.
std::string WriteBigNetpbm(const BigNetpbm& c, std::vector<uint8_t>& rgba) {
  std::string file;
  int depth = 0;
  if (c.form == "P4" || c.form == "P5" || c.form == "P6") {
    file = c.form + "\n" + std::to_string(c.width) + " " + std::to_string(c.height) + "\n" +
           (c.form == "P4" ? "" : "255\n");
    depth = c.form == "P4" ? 0 : c.form == "P5" ? 1 : 3;
  } else {
    depth = c.form == "RGB_ALPHA" ? 4 : 2;
    file = "P7\nWIDTH " + std::to_string(c.width) + "\nHEIGHT " + std::to_string(c.height) + "\nDEPTH " +
           std::to_string(depth) + "\nMAXVAL 255\nTUPLTYPE " + c.form + "\nENDHDR\n";
  }
  rgba.assign(size_t(c.width) * c.height * 4, 0);
  std::string row;
  for (uint32_t y = 0; y < c.height; ++y) {
    row.assign(depth ? size_t(c.width) * depth : (c.width + 7) / 8, '\0');
    for (uint32_t x = 0; x < c.width; ++x) {
      const std::array<uint8_t, 4> p = BigPixel(x, y);
      uint8_t* o = &rgba[(size_t(y) * c.width + x) * 4];
      if (depth == 0) {
        const bool black = (p[0] ^ p[1]) & 0x10;
        if (black) row[x / 8] = char(uint8_t(row[x / 8]) | (0x80 >> (x % 8)));
        o[0] = o[1] = o[2] = black ? 0 : 255;
        o[3] = 255;
      } else if (depth <= 2) {
        row[x * depth] = char(p[0]);
        if (depth == 2) row[x * 2 + 1] = char(p[3]);
        o[0] = o[1] = o[2] = p[0];
        o[3] = depth == 2 ? p[3] : 255;
      } else {
        for (int k = 0; k < depth; ++k) row[x * depth + k] = char(p[k]);
        o[0] = p[0], o[1] = p[1], o[2] = p[2], o[3] = depth == 4 ? p[3] : 255;
      }
    }
    file += row;
  }
  return file;
}

TEST_F(SaveCommands, LargeNetpbmInputsAreMappedAndReadBackExactly) {
  REQUIRE_SAVING();
  const BigNetpbm cases[] = {
      {"P6 padded rows", "P6", 600, 600, {}, BigNetpbm::kExact},
      {"P6 odd rows lzw", "P6", 601, 600, {"--compression", "lzw"}, BigNetpbm::kExact},
      {"P6 deflate predictor", "P6", 600, 600, {"--compression", "deflate", "--predictor"}, BigNetpbm::kExact},
      {"P6 as grey", "P6", 600, 600, {"--type", "10"}, BigNetpbm::kLuma},
      {"P5 padded rows", "P5", 1024, 1100, {}, BigNetpbm::kExact},
      {"P5 odd rows packbits", "P5", 1023, 1100, {"--compression", "packbits"}, BigNetpbm::kExact},
      {"P4 padded rows", "P4", 4096, 2100, {"--type", "1"}, BigNetpbm::kBits},
      {"P4 odd rows g4", "P4", 4081, 2100, {"--type", "1", "--compression", "g4"}, BigNetpbm::kBits},
      {"PAM RGB_ALPHA", "RGB_ALPHA", 512, 600, {"--type", "21"}, BigNetpbm::kExact},
      {"PAM RGB_ALPHA as grey alpha", "RGB_ALPHA", 512, 600, {"--type", "13"}, BigNetpbm::kLuma},
      {"PAM GRAYSCALE_ALPHA odd rows", "GRAYSCALE_ALPHA", 1023, 600, {"--type", "13"}, BigNetpbm::kExact},
  };
  int n = 0;
  for (const BigNetpbm& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> rgba;
    const std::string bytes = WriteBigNetpbm(c, rgba);
    ASSERT_GE(bytes.size(), size_t(1) << 20) << "too small to be mapped";
    const std::string in = (fs::path(dir_) / ("big" + std::to_string(n) + ".pnm")).string();
    const std::string out = (fs::path(dir_) / ("big" + std::to_string(n++) + ".tif")).string();
    std::ofstream(in, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
    std::vector<std::string> args = {"save", in, "-o", out};
    args.insert(args.end(), c.options.begin(), c.options.end());
    testtool::Run r = Tiffhost(args);
    ASSERT_EQ(r.status, 0) << r.err;
    const Pixels page = ReadPage(out, 0);
    ASSERT_TRUE(page.error.empty()) << page.error;
    ASSERT_EQ(page.width, c.width);
    ASSERT_EQ(page.height, c.height);
    int wrong = 0;
    for (size_t i = 0; i < rgba.size() / 4 && wrong < 3; ++i) {
      uint8_t want[4] = {rgba[4 * i], rgba[4 * i + 1], rgba[4 * i + 2], rgba[4 * i + 3]};
      if (c.expect == BigNetpbm::kLuma) want[0] = want[1] = want[2] = host::Luma(want[0], want[1], want[2]);
      const uint8_t* got = &page.rgba[4 * i];
      if (std::equal(want, want + 4, got)) continue;
      ++wrong;
      ADD_FAILURE() << "pixel " << i % c.width << "," << i / c.width << ": got " << int(got[0]) << " " << int(got[1])
                    << " " << int(got[2]) << " " << int(got[3]) << ", want " << int(want[0]) << " " << int(want[1])
                    << " " << int(want[2]) << " " << int(want[3]);
    }
  }
  // Saved onto itself: the new file replaces the input it was made from.
  std::vector<uint8_t> rgba;
  const std::string bytes = WriteBigNetpbm(cases[0], rgba);
  const std::string same = (fs::path(dir_) / "same.ppm").string();
  std::ofstream(same, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
  testtool::Run r = Tiffhost({"save", same, "-o", same, "--compression", "lzw"});
  ASSERT_EQ(r.status, 0) << r.err;
  const Pixels page = ReadPage(same, 0);
  ASSERT_TRUE(page.error.empty()) << page.error;
  EXPECT_EQ(page.rgba, rgba);
}

TEST_F(SaveCommands, PngDecodedWhileThePageIsWrittenReadsBackExactly) {
  // A PNG saved into a new file is decoded on a second thread while the
  // module writes the rows that are done: every codec must see every row
  // complete, and a PNG that breaks off part-way must fail the save and
  // leave no file, while an existing OUT is left alone.
  REQUIRE_SAVING();
  const uint32_t w = 700, h = 900;
  for (int channels : {3, 4, 1}) {
    SCOPED_TRACE("channels " + std::to_string(channels));
    std::vector<uint8_t> samples, rgba;
    for (uint32_t y = 0; y < h; ++y)
      for (uint32_t x = 0; x < w; ++x) {
        const std::array<uint8_t, 4> p = BigPixel(x, y);
        for (int c = 0; c < channels; ++c) samples.push_back(p[c]);
        if (channels == 1) {
          rgba.insert(rgba.end(), {p[0], p[0], p[0], 255});
        } else {
          rgba.insert(rgba.end(), {p[0], p[1], p[2], uint8_t(channels == 4 ? p[3] : 255)});
        }
      }
    const std::string in = (fs::path(dir_) / "big.png").string();
    ASSERT_TRUE(testpng::WritePng(in, w, h, channels, samples));
    for (const char* comp : {"none", "lzw", "deflate", "packbits"}) {
      SCOPED_TRACE(comp);
      const std::string out = (fs::path(dir_) / (std::string("big-") + comp + ".tif")).string();
      std::vector<std::string> args = {"save", in, "-o", out, "--compression", comp};
      if (channels == 4) args.insert(args.end(), {"--type", "21"});
      if (channels == 1) args.insert(args.end(), {"--type", "10"});
      testtool::Run r = Tiffhost(args);
      ASSERT_EQ(r.status, 0) << r.err;
      const Pixels page = ReadPage(out, 0);
      ASSERT_TRUE(page.error.empty()) << page.error;
      EXPECT_TRUE(page.rgba == rgba) << "pixels differ";
    }
    // Cut in the middle of its image data.
    const std::string whole = testtool::Slurp(in);
    const std::string cut = (fs::path(dir_) / "cut.png").string();
    std::ofstream(cut, std::ios::binary).write(whole.data(), std::streamsize(whole.size() * 3 / 5));
    const std::string fresh = (fs::path(dir_) / "fresh.tif").string();
    testtool::Run r = Tiffhost({"save", cut, "-o", fresh, "--compression", "lzw"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("PNG"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(fresh));
    const std::string kept = (fs::path(dir_) / "big-lzw.tif").string();
    const std::string before = testtool::Slurp(kept);
    r = Tiffhost({"save", cut, "-o", kept});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(testtool::Slurp(kept), before);
  }
}

TEST_F(SaveCommands, TextsResolutionAndThumbnailReachTheTags) {
  REQUIRE_SAVING();
  const std::string in = WriteSource("in.png", Colourful(1));
  const std::string out = (fs::path(dir_) / "out.tif").string();
  testtool::Run r = Tiffhost({"save", in, "-o", out, "--dpi", "300,150", "--text", "TX02=a test page", "--text",
                              "TX01=someone", "--thumbnail"});
  ASSERT_EQ(r.status, 0) << r.err;
  TIFF* tif = TIFFOpen(out.c_str(), "r");
  ASSERT_NE(tif, nullptr);
  char* text = nullptr;
  ASSERT_TRUE(TIFFGetField(tif, TIFFTAG_IMAGEDESCRIPTION, &text));
  EXPECT_STREQ(text, "a test page");
  ASSERT_TRUE(TIFFGetField(tif, TIFFTAG_ARTIST, &text));
  EXPECT_STREQ(text, "someone");
  float xres = 0, yres = 0;
  ASSERT_TRUE(TIFFGetField(tif, TIFFTAG_XRESOLUTION, &xres));
  ASSERT_TRUE(TIFFGetField(tif, TIFFTAG_YRESOLUTION, &yres));
  EXPECT_EQ(xres, 300.0f);
  EXPECT_EQ(yres, 150.0f);
  uint32_t subfile = 0;
  ASSERT_TRUE(TIFFGetField(tif, TIFFTAG_SUBFILETYPE, &subfile));
  EXPECT_EQ(subfile, uint32_t(FILETYPE_REDUCEDIMAGE));
  TIFFClose(tif);
}

TEST_F(SaveCommands, AppendInsertDeleteMovePageByPage) {
  REQUIRE_SAVING();
  const Source a = Colourful(10), b = Colourful(60), c = Colourful(110), d = Colourful(160);
  const std::string file = (fs::path(dir_) / "pages.tif").string();
  const std::string ia = WriteSource("a.png", a), ib = WriteSource("b.png", b), ic = WriteSource("c.png", c),
                    id = WriteSource("d.png", d);
  ASSERT_EQ(Tiffhost({"save", ia, "-o", file}).status, 0);
  ASSERT_EQ(Tiffhost({"save", ib, "-o", file, "--append"}).status, 0);
  // Without --append the file starts again.
  ASSERT_EQ(Tiffhost({"save", ic, "-o", file + ".new", "--append"}).status, 0);  // a new file with --append too
  EXPECT_EQ(PageCount(file + ".new"), 1u);
  ASSERT_EQ(Tiffhost({"save", ic, "-o", file, "--append", "--compression", "lzw"}).status, 0);

  auto expectPages = [&](const std::vector<const Source*>& pages, const std::string& step) {
    SCOPED_TRACE(step);
    ASSERT_EQ(PageCount(file), pages.size());
    for (size_t i = 0; i < pages.size(); ++i)
      ExpectPage(ReadPage(file, uint16_t(i)), *pages[i], Match::kExact, step + ": page " + std::to_string(i));
  };
  expectPages({&a, &b, &c}, "saved");

  const std::string missing = EditingMissing(file);
  ASSERT_TRUE(missing.empty()) << "the module's " << missing << " answers 0x826604b0 (never set up)";

  testtool::Run r = Tiffhost({"insert", "--at", "1", id, file, "--compression", "deflate"});
  ASSERT_EQ(r.status, 0) << r.err;
  expectPages({&a, &d, &b, &c}, "insert at 1");
  r = Tiffhost({"move", file, "0", "2", "4"});
  ASSERT_EQ(r.status, 0) << r.err;
  expectPages({&b, &c, &a, &d}, "move 0 2 to the end");
  r = Tiffhost({"move", file, "3", "1", "0"});
  ASSERT_EQ(r.status, 0) << r.err;
  expectPages({&d, &b, &c, &a}, "move the last page to the front");
  r = Tiffhost({"delete", file, "1"});
  ASSERT_EQ(r.status, 0) << r.err;
  expectPages({&d, &c, &a}, "delete 1");
  r = Tiffhost({"delete", file, "-1", "2"});
  ASSERT_EQ(r.status, 0) << r.err;
  expectPages({&d}, "delete the last two");
  r = Tiffhost({"insert", "--at", "0", ib, file});
  ASSERT_EQ(r.status, 0) << r.err;
  expectPages({&b, &d}, "insert at 0");

  // Out of range: the module's code and text, and the file as it was.
  r = Tiffhost({"delete", file, "5"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("0x82660004"), std::string::npos) << r.err;
  r = Tiffhost({"move", file, "0", "1", "0"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("0x82660001"), std::string::npos) << r.err;
  expectPages({&b, &d}, "after the refused edits");
}

// The real save preparation for each image type, then the host's conversion:
// the target's layout, table and codes must fit together.
TEST_F(SaveCommands, ConversionFollowsTheModulesSavePreparation) {
  REQUIRE_SAVING();
  host::ImageBuffer source;
  ASSERT_EQ(source.Allocate(pixelkind::kBgra, 40, 20), rc::kOk);
  for (uint32_t y = 0; y < 20; ++y)
    for (uint32_t x = 0; x < 40; ++x) {
      uint8_t* p = source.Row(y) + 4 * x;
      p[0] = uint8_t(x * 6), p[1] = uint8_t(y * 12), p[2] = uint8_t(255 - x * 6), p[3] = 255;
    }
  struct Case {
    uint32_t type;
    bool grey, dither;
    uint32_t kind, maxIndex;  // maxIndex: highest index a pixel may take (kinds 1 and 2)
  };
  const Case cases[] = {{1, false, false, pixelkind::kBilevel, 1},    {1, false, true, pixelkind::kBilevel, 1},
                        {5, true, false, pixelkind::kPalette8, 15},   {5, false, true, pixelkind::kPalette8, 15},
                        {9, false, false, pixelkind::kPalette8, 255}, {10, false, false, pixelkind::kGray8, 0},
                        {13, false, false, pixelkind::kGrayAlpha, 0}, {16, false, false, pixelkind::kBgr, 0},
                        {21, false, false, pixelkind::kBgra, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE("type " + std::to_string(c.type) + (c.grey ? " grey" : "") + (c.dither ? " dither" : ""));
    host::ImageBuffer target;
    host::SaveOptions o;
    o.imageType = c.type;
    o.grayPalette = c.grey;
    o.dither = c.dither;
    ASSERT_TRUE(host::FillSaveProperties(target.properties(), o));
    host::SaveOperations ops;
    ASSERT_EQ(host::PrepareSaveTarget(*module_, target, ops), rc::kOk);
    std::vector<std::string> notes;
    ASSERT_EQ(host::ConvertForSave(source, target, ops.list, &notes), rc::kOk);
    EXPECT_TRUE(notes.empty());
    ASSERT_EQ(target.pixelKind(), c.kind);
    EXPECT_EQ(target.image().bitCount, host::BitsPerPixel(c.kind));
    const HostImage& h = target.image();
    if (c.kind == pixelkind::kBilevel) {
      // WhiteIsZero by default: entry 0 white; the left edge is dark blue-ish red, luma below 128.
      EXPECT_EQ(h.colourTable[0].red, 255);
      EXPECT_EQ(h.colourTable[1].red, 0);
    }
    if (c.kind == pixelkind::kPalette8) {
      ASSERT_GE(h.coloursUsed, 1u);
      for (uint32_t y = 0; y < 20; ++y)
        for (uint32_t x = 0; x < 40; ++x) ASSERT_LE(target.Row(y)[x], std::min(c.maxIndex, h.coloursUsed - 1));
    }
    if (c.kind == pixelkind::kBgr) {
      // Code 2 was listed: the rows are R, G, B.
      EXPECT_EQ(target.Row(0)[0], 255);
      EXPECT_EQ(target.Row(0)[2], 0);
    }
  }
}

// A save whose writes fail part way leaves the pages that were there loading
// to the same pixels.
TEST_F(SaveCommands, FailedSaveLeavesTheEarlierPagesIntact) {
  REQUIRE_SAVING();
  auto prepared = [&](uint8_t seed, host::ImageBuffer& page) {
    host::ImageBuffer source;
    ASSERT_EQ(source.Allocate(pixelkind::kBgr, 16, 8), rc::kOk);
    for (uint32_t y = 0; y < 8; ++y)
      for (uint32_t x = 0; x < 48; ++x) source.Row(y)[x] = uint8_t(x * 5 + y * 11 + seed);
    host::SaveOptions o;
    o.compression = 5;
    ASSERT_TRUE(host::FillSaveProperties(page.properties(), o));
    host::SaveOperations ops;
    ASSERT_EQ(host::PrepareSaveTarget(*module_, page, ops), rc::kOk);
    ASSERT_EQ(host::ConvertForSave(source, page, ops.list), rc::kOk);
  };
  host::ImageBuffer a, b, c;
  prepared(0, a);
  prepared(90, b);
  prepared(180, c);
  host::MemoryStream original;
  {
    std::unique_ptr<host::Document> doc;
    ASSERT_EQ(host::Document::CreateOnStream(*module_, original, doc), rc::kOk);
    ASSERT_EQ(doc->SavePages({&a, &b}), rc::kOk);
  }
  auto loadAll = [&](host::MemoryStream& stream, std::vector<std::vector<uint8_t>>& pages) {
    pages.clear();
    std::unique_ptr<host::Document> doc;
    ASSERT_EQ(host::Document::OpenStream(*module_, stream, doc), rc::kOk);
    uint32_t count = 0;
    ASSERT_FALSE(rc::IsFailure(doc->PageCount(&count)));
    for (uint32_t i = 0; i < count; ++i) {
      host::ImageBuffer image;
      ASSERT_FALSE(rc::IsFailure(doc->LoadPage(int32_t(i), image)));
      std::vector<uint8_t> px;
      for (uint32_t y = 0; y < image.height(); ++y) px.insert(px.end(), image.Row(y), image.Row(y) + 48);
      pages.push_back(px);
    }
  };
  std::vector<std::vector<uint8_t>> before;
  loadAll(original, before);
  ASSERT_EQ(before.size(), 2u);
  // Fail the n-th write and every later one, for n = 1, 2, ... until the
  // operation needs fewer writes than n.
  bool failedOnce = false;
  for (uint64_t nth = 1; nth < 500; ++nth) {
    bool anyFailed = false;
    for (bool insert : {false, true}) {
      SCOPED_TRACE("write " + std::to_string(nth) + (insert ? " of an insert" : " of a save"));
      host::MemoryStream copy(original.bytes());
      host::FaultStream faulty(copy);
      std::unique_ptr<host::Document> doc;
      ASSERT_EQ(host::Document::OpenStream(*module_, faulty, doc), rc::kOk);
      uint32_t count = 0;
      doc->PageCount(&count);
      faulty.AddRule({host::faultop::kWrite, nth, true});
      const ResultCode r = insert ? doc->InsertPages(1, {&c}) : doc->SavePages({&c});
      doc.reset();
      std::vector<std::vector<uint8_t>> after;
      loadAll(copy, after);
      if (!rc::IsFailure(r)) {
        EXPECT_EQ(after.size(), 3u);
        continue;
      }
      anyFailed = failedOnce = true;
      // The old pages load as before, in their order, wherever the new one stands.
      ASSERT_GE(after.size(), 2u);
      EXPECT_EQ(after[0], before[0]);
      auto second = std::find(after.begin() + 1, after.end(), before[1]);
      EXPECT_NE(second, after.end());
    }
    if (!anyFailed) break;
  }
  EXPECT_TRUE(failedOnce);
}

// Failures of the input, the options or the module: no skip needed.
TEST_F(SaveCommands, BadInputAndOptionsFailWithAMessage) {
  const std::string out = (fs::path(dir_) / "out.tif").string();
  const std::string in = WriteSource("in.png", Colourful(1));
  const std::string notImage = (fs::path(dir_) / "text.png").string();
  { std::ofstream(notImage) << "not an image"; }
  struct Case {
    std::vector<std::string> args;
    std::string message;
    int status;  // 1: the file or page failed; 2: a usage error
  };
  const Case cases[] = {
      {{"save", (fs::path(dir_) / "none.png").string(), "-o", out}, "0x820203EE", 1},
      {{"save", notImage, "-o", out}, "0x820207DF", 1},
      {{"save", in, "-o", out, "--compression", "zip"}, "--compression zip", 2},
      {{"save", in, "-o", out, "--dpi", "300,x"}, "--dpi", 2},
      {{"save", in, "-o", out, "--text", "TX99=x"}, "--text", 2},
      {{"save", in, "-o", out, "--type", "12"}, "--type", 2},
      // Fax coding of a colour page: refused by the module, and no file is left.
      {{"save", in, "-o", out, "--compression", "g4"}, "0x82660006", 1},
      {{"delete", (fs::path(dir_) / "none.tif").string(), "0"}, "0x820203EE", 1},
      {{"move", in, "0", "1", "2"}, "0x820207D6", 1},  // not a TIFF
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    testtool::Run r = Tiffhost(c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
  EXPECT_FALSE(fs::exists(out));
}

}  // namespace
