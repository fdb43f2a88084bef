// CIE L*a*b*, LogL, LogLuv and ThunderScan pages through `tiffhost convert`.
// L*a*b* and LogL/LogLuv pages of known values are written through libtiff's
// API (colourgen) in strips and tiles, both byte orders and several
// compressions, and must load to libtiff's samples or linear values converted
// by the module's rules. Hand-made pages show the damaged-data behaviour: a
// LogL page whose BitsPerSample is not 16, a one-sample L*a*b* page, chroma
// codes past the table, cut strips, and ThunderScan rows ending inside a code
// or with codes past the row.
#include <gtest/gtest.h>

#include <cstring>

#include "pixel_check.h"
#include "tiff_bytes.h"

namespace oracle {
namespace {

const char* ColourGen() { return COLOURGEN_PATH; }

struct GeneratedPage {
  const char* name;
  const char* words;  // colourgen's arguments after OUT.tif
};

std::string Generate(const fs::path& file, const std::string& words) {
  std::vector<std::string> argv = {ColourGen()};
  std::vector<std::string> w = Words(words);
  if (!w.empty() && w[0] == "-B") {
    argv.push_back("-B");
    w.erase(w.begin());
  }
  argv.push_back(file.string());
  argv.insert(argv.end(), w.begin(), w.end());
  return RunTool(argv);
}

void RunGenerated(const GeneratedPage* pages, size_t count) {
  TempDir dir;
  std::vector<std::string> problems(count);
  ParallelFor(count, [&](size_t i) {
    const fs::path file = dir.Path(std::string(pages[i].name) + ".tif");
    if (std::string e = Generate(file, pages[i].words); !e.empty()) {
      problems[i] = "colourgen: " + e;
      return;
    }
    ReferencePage ref = DecodeReference(file);
    if (ref.outcome != ReferencePage::Outcome::kPixels) {
      problems[i] = "no reference: " + ref.why;
      return;
    }
    const fs::path work = dir.Path(pages[i].name);
    fs::create_directories(work);
    problems[i] = CheckPage(file, 0, ref, work);
  });
  for (size_t i = 0; i < count; ++i) EXPECT_EQ(problems[i], "") << pages[i].name << " (" << pages[i].words << ")";
}

// Pairs of options rather than their full product: every kind meets both
// byte orders, strips and tiles (cut at the edges), and every compression.
const GeneratedPage kLabPages[] = {
    {"cielab-strips", "cielab"},
    {"cielab-mm-lzw", "-B cielab comp=5 rps=5"},
    {"cielab-tiles-deflate", "cielab tile=16x16 comp=8"},
    {"cielab-mm-tiles-packbits", "-B cielab tile=16x32 comp=32773 w=40 h=35"},
    {"cielab-alpha", "cielab alpha=1 comp=5"},
    {"cielab-alpha-mm-tiles", "-B cielab alpha=1 tile=32x16"},
    {"icclab-strips", "icclab comp=32773"},
    {"icclab-mm", "-B icclab rps=23"},
    {"icclab-tiles-lzw", "icclab tile=16x16 comp=5 w=64 h=64"},
    {"icclab-alpha-mm-deflate", "-B icclab alpha=1 comp=8 rps=3"},
    {"icclab-alpha-tiles", "icclab alpha=1 tile=16x16 w=17 h=33"},
};

TEST(ColourPages, LabPagesLoadToLibtiffsSamplesByTheLabRules) { RunGenerated(kLabPages, std::size(kLabPages)); }

const GeneratedPage kLogPages[] = {
    {"logl-strips", "logl"},
    {"logl-mm", "-B logl rps=1"},
    {"logl-tiles", "logl tile=16x16"},
    {"logl-mm-tiles", "-B logl tile=32x16 w=70 h=40"},
    {"logluv32-strips", "logluv"},
    {"logluv32-mm", "-B logluv rps=23"},
    {"logluv32-tiles", "logluv tile=16x16 w=64 h=64"},
    {"logluv32-mm-tiles", "-B logluv tile=16x32 w=40 h=35"},
    {"logluv24-strips", "logluv comp=34677"},
    {"logluv24-mm", "-B logluv comp=34677 rps=2"},
    {"logluv24-tiles", "logluv comp=34677 tile=16x16"},
    {"logluv24-mm-tiles", "-B logluv comp=34677 tile=32x32 w=33 h=65"},
};

TEST(ColourPages, LogLuvPagesLoadToLibtiffsLinearValuesByTheLogLuvRules) {
  RunGenerated(kLogPages, std::size(kLogPages));
}

// libtiff's tiffcp stores LogL pages uncompressed as signed 16-bit values in
// the file's byte order; they load as the SGILOG page they came from.
TEST(ColourPages, StoredLogLPagesInEitherByteOrderLoadAsTheirSgiLogSource) {
  TempDir dir;
  const fs::path source = dir.Path("logl.tif");
  ASSERT_EQ(Generate(source, "logl w=41 h=19"), "");
  const fs::path sourcePam = dir.Path("logl.pam");
  RunResult s = oracle::Run({TiffHost(), "convert", source.string(), "-o", sourcePam.string()}, 60);
  ASSERT_EQ(s.exitCode, 0) << s.Summary();
  Pam expected;
  std::string why;
  ASSERT_TRUE(ReadPam(sourcePam, expected, &why)) << why;
  for (const char* order : {"-L", "-B"}) {
    SCOPED_TRACE(order);
    const fs::path stored = dir.Path(std::string("stored") + order + ".tif"), pam = dir.Path("stored.pam");
    ASSERT_EQ(RunTool({"tiffcp", order, "-c", "none", source.string(), stored.string()}), "");
    RunResult r = oracle::Run({TiffHost(), "convert", stored.string(), "-o", pam.string()}, 60);
    ASSERT_EQ(r.exitCode, 0) << r.Summary();
    Pam ours;
    ASSERT_TRUE(ReadPam(pam, ours, &why)) << why;
    EXPECT_EQ(FirstDifference(ours, expected), "");
  }
}

// ---- Hand-made pages ----

struct Loaded {
  RunResult run;
  Pam image;
  std::string why;
};

Loaded Load(const TempDir& dir, const std::string& name, const std::vector<uint8_t>& bytes) {
  Loaded l;
  const fs::path file = dir.Path(name + ".tif"), out = dir.Path(name + ".pam");
  WriteFile(file, bytes);
  l.run = Run({TiffHost(), "convert", file.string(), "-o", out.string()}, 60);
  if (l.run.exitCode == 0) ReadPam(out, l.image, &l.why);
  return l;
}

// One strip page with the given entries (replacing the defaults of AddPage)
// and strip bytes.
std::vector<uint8_t> StripPage(bool big, uint32_t w, uint32_t h, const std::vector<uint8_t>& strip,
                               std::vector<RawEntry> entries) {
  TiffBytes t(big);
  const uint32_t at = t.AddBlob(strip);
  entries.push_back(Long(273, {at}));
  entries.push_back(Long(279, {uint32_t(strip.size())}));
  t.SetFirst(t.AddPage(w, h, entries));
  return t.Bytes();
}

// A LogL row of width 3 in SGILOG form: both planes as literals.
std::vector<uint8_t> LogLRow(const uint16_t l[3]) {
  return {0x03, uint8_t(l[0] >> 8), uint8_t(l[1] >> 8), uint8_t(l[2] >> 8),
          0x03, uint8_t(l[0]),      uint8_t(l[1]),      uint8_t(l[2])};
}

TEST(ColourPages, LogLRowsHoldSixteenBitsWhateverBitsPerSampleSays) {
  TempDir dir;
  const uint16_t values[3] = {12000, 15000, 16000};  // grey 1, 46 and 159
  std::vector<uint8_t> strip;
  for (int row = 0; row < 4; ++row) {
    const std::vector<uint8_t> r = LogLRow(values);
    strip.insert(strip.end(), r.begin(), r.end());
  }
  struct Case {
    const char* name;
    std::vector<RawEntry> bits;
  };
  RawEntry noBits = Short(258, {16});
  noBits.tag = 0x8000;  // an unknown tag in its place: BitsPerSample takes its default, 1
  const Case cases[] = {{"bps16", {Short(258, {16})}}, {"bps8", {Short(258, {8})}}, {"bps-none", {noBits}}};
  for (bool big : {false, true})
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (big ? " MM" : " II"));
      std::vector<RawEntry> e = c.bits;
      e.push_back(Short(259, {34676}));
      e.push_back(Short(262, {32844}));
      e.push_back(Long(278, {4}));
      Loaded l = Load(dir, std::string("logl-") + c.name + (big ? "-mm" : ""), StripPage(big, 3, 4, strip, e));
      ASSERT_EQ(l.run.exitCode, 0) << l.run.Summary();
      ASSERT_EQ(l.why, "");
      EXPECT_EQ(l.image.tupltype, "GRAYSCALE");
      EXPECT_EQ(l.image.data, (std::vector<uint8_t>{1, 46, 159, 1, 46, 159, 1, 46, 159, 1, 46, 159}));
    }
}

TEST(ColourPages, LabPagesWithFewerThanThreeSamplesAreRefused) {
  TempDir dir;
  for (uint32_t spp : {1u, 2u})
    for (uint32_t photometric : {8u, 9u}) {
      std::vector<RawEntry> e = {Short(262, {photometric}), Short(277, {spp})};
      if (spp == 2) e.push_back(Short(258, {8, 8}));
      const std::string name = "lab" + std::to_string(photometric) + "-" + std::to_string(spp);
      Loaded l = Load(dir, name, StripPage(false, 4, 2, std::vector<uint8_t>(4 * 2 * spp, 0x80), e));
      EXPECT_NE(l.run.exitCode, 0) << name;
      EXPECT_FALSE(l.run.Crashed()) << name << ": " << l.run.Summary();
      EXPECT_EQ(PrintedCode(l.run.err + l.run.out), 0x82660013u) << name << ": " << l.run.Summary();
    }
}

TEST(ColourPages, LogLuvChromaCodesPastTheTableAreNeutral) {
  TempDir dir;
  // SGILOG24, width 4: Le 640 with chroma codes 16288 (the table's last),
  // 16289, 16300 and 16383 (past it: the neutral point, grey 136).
  auto code = [](uint32_t le, uint32_t ce) {
    const uint32_t c = le << 14 | ce;
    return std::vector<uint8_t>{uint8_t(c >> 16), uint8_t(c >> 8), uint8_t(c)};
  };
  std::vector<uint8_t> strip;
  for (uint32_t ce : {16288u, 16289u, 16300u, 16383u}) {
    const std::vector<uint8_t> p = code(640, ce);
    strip.insert(strip.end(), p.begin(), p.end());
  }
  for (bool big : {false, true}) {
    Loaded l = Load(dir, big ? "luv24-mm" : "luv24",
                    StripPage(big, 4, 1, strip,
                              {Short(258, {16, 16, 16}), Short(259, {34677}), Short(262, {32845}), Short(277, {3})}));
    ASSERT_EQ(l.run.exitCode, 0) << l.run.Summary();
    ASSERT_EQ(l.image.data.size(), 12u);
    for (size_t i = 3; i < 12; ++i) EXPECT_EQ(l.image.data[i], 136) << "sample " << i;
  }
}

TEST(ColourPages, CutAndOverlongLogLuvStripsEndCleanly) {
  TempDir dir;
  // Width 5, two rows: row 0 complete (a run of 129 cut to the row in
  // every plane), row 1 cut inside its second plane.
  std::vector<uint8_t> strip;
  for (uint8_t v : {0x40, 0x00, 86, 194}) {
    strip.push_back(0xFF);
    strip.push_back(v);
  }
  strip.insert(strip.end(), {0x85, 0x41, 0x02, 0x7F});
  Loaded l = Load(dir, "luv32-cut",
                  StripPage(false, 5, 2, strip,
                            {Short(258, {16, 16, 16}), Short(259, {34676}), Short(262, {32845}), Short(277, {3})}));
  EXPECT_FALSE(l.run.Crashed()) << l.run.Summary();
  ASSERT_EQ(l.run.exitCode, 0) << l.run.Summary();
  ASSERT_EQ(l.image.data.size(), 30u);
  // Row 0: L 0x4000 with u 128, v 128: one colour for all five pixels.
  for (int x = 1; x < 5; ++x) EXPECT_EQ(std::memcmp(&l.image.data[3 * x], &l.image.data[0], 3), 0) << "pixel " << x;
  EXPECT_GT(l.image.data[1], 0);
}

// ThunderScan pages: 4-bit grey, BlackIsZero, width 5 (odd: the last byte of
// a row has a low nibble of 0).
std::vector<uint8_t> ThunderPage(uint32_t w, uint32_t h, const std::vector<uint8_t>& strip) {
  return StripPage(true, w, h, strip, {Short(258, {4}), Short(259, {32809})});
}

TEST(ColourPages, ThunderScanRowsEndingInsideACodeOrWithCodesPastTheRow) {
  TempDir dir;
  const std::vector<uint8_t> strip = {
      0xC3, 0x05,              // row 0: raw 3, run of 5 cut to 4
      0x45, 0x41,              // row 1: 0,1,2; 2,2,3 ends the row inside the code (3 dropped)
      0xCF, 0x8C, 0x62, 0x3F,  // row 2: 15, 0 (wraps), 0, run of 63 cut to 2
      0x01, 0x9F, 0xC9, 0xC8,  // row 3: a run of 1 from 0; 3, 2 (+3, -1); raw 9, raw 8
      0xB1, 0x1F,              // row 4 starts from 0: 14 (-2 wraps), 15, run to the end
  };
  Loaded l = Load(dir, "thunder", ThunderPage(5, 5, strip));
  ASSERT_EQ(l.run.exitCode, 0) << l.run.Summary();
  ASSERT_EQ(l.image.tupltype, "GRAYSCALE");
  std::vector<uint8_t> expected;
  for (int v : {3, 3, 3, 3, 3, 0, 1, 2, 2, 2, 15, 0, 0, 0, 0, 0, 3, 2, 9, 8, 14, 15, 15, 15, 15})
    expected.push_back(uint8_t(16 * v));
  EXPECT_EQ(l.image.data, expected);
}

TEST(ColourPages, ThunderScanStripCutShortKeepsItsCompleteRows) {
  TempDir dir;
  // Three rows of width 4 announced, the data ends inside row 1.
  Loaded l = Load(dir, "thunder-cut", ThunderPage(4, 3, {0xC7, 0x03, 0xC2}));
  EXPECT_FALSE(l.run.Crashed()) << l.run.Summary();
  ASSERT_EQ(l.run.exitCode, 0) << l.run.Summary();
  ASSERT_EQ(l.image.data.size(), 12u);
  EXPECT_EQ(std::vector<uint8_t>(l.image.data.begin(), l.image.data.begin() + 4),
            (std::vector<uint8_t>{112, 112, 112, 112}));
  // Bits per sample other than 4: not this codec's data.
  Loaded eight = Load(dir, "thunder-8", StripPage(false, 4, 1, {0xC7, 0x03}, {Short(259, {32809})}));
  EXPECT_NE(eight.run.exitCode, 0);
  EXPECT_EQ(PrintedCode(eight.run.err + eight.run.out), 0x82660006u) << eight.run.Summary();
}

}  // namespace
}  // namespace oracle
