// What the module reports about the pages of files written by libtiff must
// agree with what libtiff reads back from them. Files are made at test time
// with tiffgen and libtiff's tiffcp, then described by both sides.
#include <gtest/gtest.h>

#include <sstream>

#include "test_support.h"

namespace oracle {
namespace {

// Splitting at whitespace means that an argument can't contain a blank, so the layouts write one
// as %20. An empty string gives no words, which is how a tiffcp run without options is asked for.
std::vector<std::string> Words(const std::string& s) {
  std::istringstream in(s);
  std::vector<std::string> w;
  std::string x;
  while (in >> x) w.push_back(x);
  return w;
}

// Runs a libtiff tool or tiffgen; a missing tool fails the test.
void MustRun(std::vector<std::string> argv) {
  // The limit of 60 stops a hanging tool from blocking the whole test run.
  RunResult r = Run(argv, 60);
  std::string cmd;
  for (const std::string& a : argv) cmd += a + " ";
  // ASSERT leaves only this function, so after a failed tool the calling test carries on with its
  // next statement and may report follow-up failures; the first one names the command.
  ASSERT_EQ(r.exitCode, 0) << cmd << "\n" << r.Summary();
}

// The byte order switch has to come before the output path, and the description's words follow the
// path as separate arguments.
void Generate(const fs::path& out, const std::string& description, bool bigEndian = false) {
  std::vector<std::string> argv = {TiffGen()};
  if (bigEndian) argv.push_back("-B");
  argv.push_back(out.string());
  for (const std::string& w : Words(description)) argv.push_back(w);
  MustRun(argv);
}

// Inputs are passed in the order given, which becomes the page order of the result, and the output
// goes last because tiffcp takes its final argument as the destination.
void TiffCp(const std::string& options, const std::vector<fs::path>& in, const fs::path& out) {
  std::vector<std::string> argv = {"tiffcp"};
  for (const std::string& w : Words(options)) argv.push_back(w);
  for (const fs::path& p : in) argv.push_back(p.string());
  argv.push_back(out.string());
  MustRun(argv);
}

// Both sides describe the file; every field must agree.
void ExpectAgreement(const fs::path& file, const std::string& what) {
  SCOPED_TRACE(what);
  json walk = WalkJson(file);
  // libtiff's own reading is checked first, so that a badly made test file shows up as such and
  // not as a disagreement of the module.
  ASSERT_TRUE(LibtiffClean(walk)) << "libtiff does not read the test file cleanly: " << walk.dump();
  HostInfo host = HostInfoJson(file);
  ASSERT_FALSE(host.run.Crashed()) << host.run.Summary();
  ASSERT_EQ(host.run.exitCode, 0) << host.run.Summary();
  ASSERT_TRUE(host.parsed.is_object()) << host.run.out.substr(0, 500);
  // The default of -1 makes a report without a "result" entry fail here instead of passing as 0.
  EXPECT_EQ(host.parsed.value("result", -1), 0);
  std::vector<std::string> diffs = Compare(host.parsed, walk);
  EXPECT_TRUE(diffs.empty()) << Join(diffs);
}

// The name ends up in the test's name and in failure messages; the words are handed to tiffgen.
// Other tests pick layouts by position in the table, so new entries belong at its end.
struct Layout {
  const char* name;
  const char* words;
};

// One page each (or a small tree), 64x64 unless the layout needs otherwise.
const Layout kLayouts[] = {
    {"bilevel-white-is-zero", "w=64 h=64 bps=1 photo=0"},
    {"bilevel-colour-map", "w=64 h=64 bps=1 photo=1 cmap=bw xres=200 yres=100 unit=2"},
    {"grey2", "w=64 h=64 bps=2 photo=1"},
    {"grey4-white-is-zero", "w=63 h=17 bps=4 photo=0"},
    {"grey8-texts",
     "w=64 h=64 bps=8 xres=300 yres=300 unit=2 doc=Title%20page desc=A%20description make=Maker "
     "model=M-1 soft=tiffgen date=2024:01:02%2003:04:05 artist=Someone host=box copy=(c)%202024"},
    {"grey12", "w=64 h=64 bps=12"},
    {"grey16-centimetres", "w=64 h=64 bps=16 xres=127 yres=254 unit=3"},
    {"float32", "w=64 h=64 bps=32 sf=3"},
    {"grey-unassociated-alpha", "w=64 h=64 spp=2 extra=2"},
    {"grey-associated-alpha", "w=64 h=64 spp=2 extra=1"},
    {"palette4", "w=64 h=64 bps=4 photo=3"},
    {"palette8", "w=64 h=64 bps=8 photo=3 xres=72 yres=72 unit=1"},
    {"rgb8-odd-resolution", "w=64 h=64 spp=3 photo=2 xres=72.5 yres=96.49 unit=2"},
    {"rgb16-planar", "w=64 h=64 bps=16 spp=3 photo=2 planar=2"},
    {"rgba8", "w=64 h=64 spp=4 photo=2 extra=2"},
    {"rgb-two-extra-samples", "w=32 h=32 spp=5 photo=2 extra=0,2"},
    {"rgba-associated", "w=32 h=32 spp=4 photo=2 extra=1"},
    {"cmyk", "w=64 h=64 spp=4 photo=5"},
    {"ycbcr", "w=64 h=64 spp=3 photo=6"},
    {"cielab", "w=64 h=64 spp=3 photo=8"},
    {"tiles-partial", "w=40 h=24 spp=3 photo=2 tile=16x16"},
    {"strips-lzw-predictor", "w=64 h=64 spp=3 photo=2 comp=5 pred=2 rps=7"},
    {"strips-deflate", "w=64 h=64 bps=16 comp=8 rps=10"},
    {"strips-packbits", "w=64 h=64 bps=8 comp=32773 rps=3"},
    {"resolution-tiny-and-x-only", "w=16 h=16 xres=0.4 unit=3"},
    {"resolution-zero", "w=16 h=16 xres=0 yres=600 unit=2"},
    {"text-latin1-and-utf8", "w=16 h=16 artist=Andr%E9 copy=%C3%A9t%C3%A9 desc=line1%0Aline2%09tab"},
    {"text-short", "w=16 h=16 make=abc model=abcd soft=abcde"},
    {"reduced-resolution-flags", "page w=64 h=64 nst=2 page w=32 h=32 nst=1 page w=16 h=16 nst=3"},
    {"subifd-chains",
     "page w=64 h=64 desc=main0 sub w=32 h=32 nst=1 sub w=16 h=16 nst=1 page w=48 h=20 bps=1 photo=0 "
     "sub w=24 h=10 bps=1 photo=0 nst=1 page w=8 h=8"},
    {"subifds-two-values", "page w=64 h=64 subs=array sub w=32 h=32 nst=1 sub w=16 h=16 nst=1 page w=8 h=8"},
};

class LayoutTest : public ::testing::TestWithParam<Layout> {};

// The same words are generated twice, once per byte order, and the trace text tells which of the
// two files disagreed.
TEST_P(LayoutTest, AgreesWithLibtiffInBothByteOrders) {
  TempDir dir;
  fs::path le = dir.Path("le.tif"), be = dir.Path("be.tif");
  Generate(le, GetParam().words);
  Generate(be, GetParam().words, true);
  ExpectAgreement(le, "little-endian");
  ExpectAgreement(be, "big-endian");
}

INSTANTIATE_TEST_SUITE_P(Generated, LayoutTest, ::testing::ValuesIn(kLayouts),
                         [](const auto& info) {
                           // GoogleTest accepts only letters, digits and underscores in parameter
                           // names, so "grey8-texts" turns into "grey8_texts". Two layouts whose
                           // names differ only in punctuation would collide.
                           std::string n = info.param.name;
                           for (char& c : n)
                             if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                           return n;
                         });

// tiffcp rewrites: each layout meets two of them (pairs, not the full product).
const char* const kRewrites[] = {
    "-c lzw", "-c zip", "-c packbits", "-c none", "-B", "-L", "-t -w 16 -l 16", "-r 5", "-s", "-c lzw -B",
    "-c zip -t -w 32 -l 32 -B", "-c packbits -r 1 -L",
};

TEST(TiffcpRewrites, AgreeWithLibtiff) {
  TempDir dir;
  const size_t layouts = std::size(kLayouts), rewrites = std::size(kRewrites);
  for (size_t i = 0; i < layouts; ++i) {
    fs::path src = dir.Path("src" + std::to_string(i) + ".tif");
    Generate(src, kLayouts[i].words);
    // With 12 rewrites, layout 1 gets numbers 1 and 8, and layout 4 gets 4 and 23 % 12 = 11. The
    // two numbers differ for every layout, because 4i + 3 is odd and so never a multiple of 12.
    for (size_t k : {i % rewrites, (i * 5 + 3) % rewrites}) {
      fs::path out = dir.Path("out" + std::to_string(i) + "-" + std::to_string(k) + ".tif");
      TiffCp(kRewrites[k], {src}, out);
      ExpectAgreement(out, std::string(kLayouts[i].name) + " after tiffcp " + kRewrites[k]);
    }
  }
}

TEST(TiffcpRewrites, ConcatenatedPagesKeepTheirOrder) {
  TempDir dir;
  std::vector<fs::path> parts;
  // These are positions in kLayouts. Number 29 is "subifd-chains" with three main pages, so
  // together with the six single pages the joined file has 6 + 3 = 9; inserting a layout earlier
  // in the table changes the selection and may break that count.
  for (size_t i : {0u, 4u, 10u, 14u, 17u, 20u, 29u}) {
    parts.push_back(dir.Path("part" + std::to_string(i) + ".tif"));
    Generate(parts.back(), kLayouts[i].words);
  }
  fs::path out = dir.Path("all.tif");
  TiffCp("", parts, out);
  ExpectAgreement(out, "tiffcp concatenation");
  json walk = WalkJson(out);
  EXPECT_GE(walk["pages"].get<int>(), 9);  // the multi-page part brings three
  fs::path outBe = dir.Path("all-be.tif");
  // The second run takes the same parts through another byte order and codec, so the page order is
  // checked on recoded data as well.
  TiffCp("-B -c lzw", parts, outBe);
  ExpectAgreement(outBe, "tiffcp concatenation, big-endian, LZW");
}

TEST(Probe, PlainTiffIsCertainForTiffAndWeakForDng) {
  TempDir dir;
  fs::path le = dir.Path("le.tif"), be = dir.Path("be.tif"), multi = dir.Path("multi.tif");
  Generate(le, "w=16 h=16");
  Generate(be, "w=16 h=16", true);
  Generate(multi, "page w=8 sub w=4 page w=2", true);
  for (const fs::path& f : {le, be, multi}) {
    SCOPED_TRACE(f.filename().string());
    // The pair holds the TIFF answer first and the DNG answer second. Lower numbers mean more
    // confidence: 1 is expected where the format is certain, 3 where it is weak.
    EXPECT_EQ(Probe(f), std::make_pair(1, 3));
  }
}

TEST(Probe, DngVersionInTheFirstDirectoryMakesDngCertain) {
  TempDir dir;
  fs::path le = dir.Path("le.dng"), be = dir.Path("be.dng"), later = dir.Path("later.tif");
  Generate(le, "w=16 h=16 spp=3 photo=2 dng=1");
  Generate(be, "w=16 h=16 spp=3 photo=2 dng=1", true);
  // Only the first directory is examined.
  Generate(later, "page w=16 page w=8 dng=1");
  // A DNG file is still a TIFF file, so both answers are expected to be certain.
  EXPECT_EQ(Probe(le), std::make_pair(1, 1));
  EXPECT_EQ(Probe(be), std::make_pair(1, 1));
  // Here the DNG tag sits in the second page, and the DNG answer stays at the weak 3.
  EXPECT_EQ(Probe(later), std::make_pair(1, 3));
}

TEST(Probe, BigTiffIsNeverProbableOrCertain) {
  TempDir dir;
  fs::path src = dir.Path("src.tif");
  Generate(src, "page w=16 h=16 page w=8 h=8");
  for (const char* order : {"-L", "-B"}) {
    fs::path big = dir.Path(std::string("big") + order + ".tif");
    // Option -8 makes tiffcp write BigTIFF, and the order switch is appended to it, so both byte
    // orders of the BigTIFF header are probed.
    TiffCp(std::string("-8 ") + order, {src}, big);
    auto [tiff, dng] = Probe(big);
    SCOPED_TRACE(order);
    EXPECT_GE(tiff, 3);
    EXPECT_GE(dng, 3);
    // Describing a BigTIFF file may succeed or fail; the test demands only that the host doesn't
    // crash on it.
    HostInfo info = HostInfoJson(big);
    EXPECT_FALSE(info.run.Crashed()) << info.run.Summary();
  }
}

}  // namespace
}  // namespace oracle
