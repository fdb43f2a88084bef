// ZSTD, LZMA and WebP pages that libtiff's tiffcp writes load to libtiff's
// own decoding of them: strips of one and of a few rows, the whole page in
// one strip, tiles cut at both edges, separate planes, Predictor 2 on 8- and
// 16-bit samples, both byte orders; WebP lossy and lossless, RGB and RGBA.
// Damaged and cut streams end their strip with a warning and keep every
// other strip's rows, and never crash or hang.
#include <gtest/gtest.h>
#include <tiffio.h>

#include <random>

#include "pixel_check.h"

namespace oracle {
namespace {

struct Source {
  const char* name;
  const char* words;  // tiffgen's description
  bool webp;          // a layout WebP can hold (8-bit RGB or RGBA)
  bool wide;          // 16-bit samples: no separate-plane variants from tiffcp
};

const Source kSources[] = {
    {"grey8", "w=37 h=23", false, false},
    {"grey16", "w=37 h=23 bps=16", false, true},
    {"palette8", "w=37 h=23 photo=3", false, false},
    {"rgb8", "w=37 h=23 spp=3 photo=2", true, false},
    {"rgba8", "w=64 h=40 spp=4 photo=2 extra=2", true, false},
    {"rgb16", "w=37 h=23 bps=16 spp=3 photo=2", false, true},
};

const char* const kChunks[] = {"-r 1", "-r 5", "-r 64", "-t -w 16 -l 16", "-t -w 48 -l 32"};

struct Case {
  std::string name, options;
  const Source* source;
  std::string problem;
};

std::vector<Case> MakeCases() {
  std::vector<Case> cases;
  int k = 0;
  for (const Source& s : kSources) {
    std::vector<std::string> comps = {"zstd", "zstd:2", "lzma", "lzma:2"};
    if (s.webp) comps.insert(comps.end(), {"webp", "webp:p100", "webp:p20"});
    for (const std::string& comp : comps)
      for (int j = 0; j < 2; ++j, ++k) {
        Case c;
        c.source = &s;
        const std::string chunks = kChunks[(k * 3 + j) % 5];
        // Separate planes for the lossless codecs on every other case whose
        // samples tiffcp splits; WebP has no planar form.
        const bool separate = comp[0] != 'w' && !s.wide && k % 2 == 0;
        c.options = "-c " + comp + " " + chunks + (separate ? " -p separate" : " -p contig") + (j ? " -B" : " -L");
        c.name = std::string(s.name) + "-" + std::to_string(cases.size());
        cases.push_back(c);
      }
  }
  return cases;
}

TEST(NewerCodecs, TiffcpPagesLoadToLibtiffsSamples) {
  TempDir dir;
  for (const Source& s : kSources) {
    std::vector<std::string> argv = {TiffGen(), dir.Path(std::string(s.name) + ".tif").string()};
    for (const std::string& w : Words(s.words)) argv.push_back(w);
    ASSERT_EQ(RunTool(argv), "") << s.name;
  }
  std::vector<Case> cases = MakeCases();
  ParallelFor(cases.size(), [&](size_t i) {
    Case& c = cases[i];
    fs::path file = dir.Path(c.name + ".tif");
    std::vector<std::string> argv = {"tiffcp"};
    for (const std::string& w : Words(c.options)) argv.push_back(w);
    argv.push_back(dir.Path(std::string(c.source->name) + ".tif").string());
    argv.push_back(file.string());
    if (std::string e = RunTool(argv); !e.empty()) {
      c.problem = "tiffcp: " + e;
      return;
    }
    ReferencePage ref = DecodeReference(file);
    if (ref.outcome != ReferencePage::Outcome::kPixels) {
      c.problem = "no reference: " + ref.why;
      return;
    }
    fs::path work = dir.Path(c.name);
    fs::create_directories(work);
    c.problem = CheckPage(file, 0, ref, work);
  });
  for (const Case& c : cases) EXPECT_EQ(c.problem, "") << c.name << " (tiffcp " << c.options << ")";
  std::printf("[ newer    ] %zu tiffcp pages compared\n", cases.size());
}

TEST(NewerCodecs, WebPPagesOfOtherLayoutsAreRefused) {
  // The WebP convention is 8-bit RGB or RGBA, contiguous: a page that claims
  // WebP with another sample set fails with the codec's refusal, before any
  // strip is read.
  TempDir dir;
  const char* layouts[] = {"w=16 h=8", "w=16 h=8 bps=16 spp=3 photo=2", "w=16 h=8 spp=3 photo=2 planar=2",
                           "w=16 h=8 spp=5 photo=2 extra=0,2"};
  int n = 0;
  for (const char* words : layouts) {
    fs::path file = dir.Path("refused" + std::to_string(n++) + ".tif");
    std::vector<std::string> argv = {TiffGen(), file.string()};
    for (const std::string& w : Words(words)) argv.push_back(w);
    ASSERT_EQ(RunTool(argv), "") << words;
    ASSERT_EQ(RunTool({"tiffset", "-s", "259", "50001", file.string()}), "") << words;
    RunResult r = oracle::Run({TiffHost(), "convert", file.string(), "-o", dir.Path("out.pam").string()});
    ASSERT_TRUE(EndsCleanly(r)) << words;
    EXPECT_EQ(PrintedCode(r.err + r.out), kCodecRefused) << words << ": " << r.Summary();
  }
}

// The offsets and byte counts of the file's strips, as libtiff reads them.
std::vector<std::pair<uint64_t, uint64_t>> Strips(const fs::path& file) {
  std::vector<std::pair<uint64_t, uint64_t>> strips;
  TIFF* tif = TIFFOpen(file.c_str(), "rc");
  if (!tif) return strips;
  uint64_t *offsets = nullptr, *counts = nullptr;
  if (TIFFGetField(tif, TIFFTAG_STRIPOFFSETS, &offsets) && TIFFGetField(tif, TIFFTAG_STRIPBYTECOUNTS, &counts))
    for (uint32_t s = 0; s < TIFFNumberOfStrips(tif); ++s) strips.push_back({offsets[s], counts[s]});
  TIFFClose(tif);
  return strips;
}

TEST(NewerCodecs, DamagedStripsEndWithAWarningAndKeepTheOtherStrips) {
  // Strips of 5 rows of a 64x40 RGB page; strip 2 (rows 10 to 14) is damaged
  // in several ways. Every row outside it must be libtiff's decoding of the
  // intact file, and the load must end with the data-ended-early warning (the
  // host prints it and succeeds) or, where the damage leaves the strip
  // decodable, with success.
  TempDir dir;
  fs::path source = dir.Path("source.tif");
  ASSERT_EQ(RunTool({TiffGen(), source.string(), "w=64", "h=40", "spp=3", "photo=2"}), "");
  struct Damage {
    const char* name;
    void (*apply)(std::vector<uint8_t>& bytes, uint64_t offset, uint64_t count);
  };
  const Damage damages[] = {
      {"zeroed-tail",
       [](std::vector<uint8_t>& b, uint64_t o, uint64_t n) { std::fill(b.begin() + long(o + n / 3), b.begin() + long(o + n), 0); }},
      {"random-middle",
       [](std::vector<uint8_t>& b, uint64_t o, uint64_t n) {
         std::mt19937 rng{uint32_t(n)};
         for (uint64_t i = n / 4; i < n; ++i) b[o + i] = uint8_t(rng());
       }},
      {"flipped-header",
       [](std::vector<uint8_t>& b, uint64_t o, uint64_t n) {
         for (uint64_t i = 0; i < 12 && i < n; ++i) b[o + i] ^= 0x5A;
       }},
      {"all-ones", [](std::vector<uint8_t>& b, uint64_t o, uint64_t n) { std::fill(b.begin() + long(o), b.begin() + long(o + n), 0xFF); }},
  };
  for (const char* comp : {"zstd", "lzma", "webp", "webp:p100", "zstd:2", "lzma:2"}) {
    fs::path intact = dir.Path(std::string(comp).replace(4, 1, "_") + ".tif");
    ASSERT_EQ(RunTool({"tiffcp", "-c", comp, "-r", "5", source.string(), intact.string()}), "") << comp;
    ReferencePage ref = DecodeReference(intact);
    ASSERT_EQ(ref.outcome, ReferencePage::Outcome::kPixels) << comp << ": " << ref.why;
    auto strips = Strips(intact);
    ASSERT_EQ(strips.size(), 8u) << comp;
    const std::vector<uint8_t> bytes = ReadFile(intact);
    for (const Damage& d : damages) {
      std::vector<uint8_t> damaged = bytes;
      d.apply(damaged, strips[2].first, strips[2].second);
      fs::path file = dir.Path("damaged.tif"), out = dir.Path("damaged.pam");
      WriteFile(file, damaged);
      fs::remove(out);
      RunResult r = oracle::Run({TiffHost(), "convert", file.string(), "-o", out.string()});
      ASSERT_TRUE(EndsCleanly(r)) << comp << " " << d.name;
      ASSERT_EQ(r.exitCode, 0) << comp << " " << d.name << ": " << r.Summary();
      const uint32_t code = PrintedCode(r.err + r.out);
      EXPECT_TRUE(code == 0 || code == 0x42662715u) << comp << " " << d.name << ": " << r.Summary();
      Pam ours;
      std::string why;
      ASSERT_TRUE(ReadPam(out, ours, &why)) << comp << " " << d.name << ": " << why;
      ASSERT_EQ(ours.data.size(), ref.image.data.size()) << comp << " " << d.name;
      const size_t row = size_t(ours.width) * ours.depth;
      for (uint32_t y = 0; y < ours.height; ++y) {
        if (y >= 10 && y < 15) continue;
        ASSERT_TRUE(std::equal(ours.data.begin() + long(y * row), ours.data.begin() + long((y + 1) * row),
                               ref.image.data.begin() + long(y * row)))
            << comp << " " << d.name << ": row " << y << " differs from the intact file's";
      }
    }
    // Cut inside the last strip: the first seven strips are whole.
    std::vector<uint8_t> cut(bytes.begin(), bytes.begin() + long(strips[7].first + strips[7].second / 2));
    if (strips[7].first + strips[7].second < bytes.size()) {
      fs::path file = dir.Path("cut.tif"), out = dir.Path("cut.pam");
      WriteFile(file, cut);
      fs::remove(out);
      RunResult r = oracle::Run({TiffHost(), "convert", file.string(), "-o", out.string()});
      ASSERT_TRUE(EndsCleanly(r)) << comp << " cut";
      // The IFD may lie after the strips; only a readable page is compared.
      Pam ours;
      std::string why;
      if (r.exitCode == 0 && ReadPam(out, ours, &why)) {
        ASSERT_EQ(ours.data.size(), ref.image.data.size());
        const size_t rows35 = size_t(35) * ours.width * ours.depth;
        EXPECT_TRUE(std::equal(ours.data.begin(), ours.data.begin() + long(rows35), ref.image.data.begin()))
            << comp << " cut";
      }
    }
  }
}

}  // namespace
}  // namespace oracle
