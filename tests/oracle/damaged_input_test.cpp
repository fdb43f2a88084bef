// Damaged files through `tiffhost info --json`: the host must always end on its
// own (no crash, no hang, a printed failure when it fails), and where the
// rules of tree reading give a definite answer, that answer.
#include <gtest/gtest.h>

#include <mutex>
#include <random>

#include "page_chain.h"
#include "pixel_check.h"
#include "test_support.h"
#include "tiff_bytes.h"

namespace oracle {
namespace {

constexpr uint16_t kDescription = 270;

// Widths of the described pages, in page order.
std::vector<int> Widths(const json& info) {
  std::vector<int> w;
  if (info.contains("pageInfo"))
    for (const json& p : info["pageInfo"]) w.push_back(p.is_object() ? p.value("width", -1) : -1);
  return w;
}

json Describe(const TempDir& dir, const std::string& name, const std::vector<uint8_t>& bytes) {
  fs::path f = dir.Path(name);
  WriteFile(f, bytes);
  HostInfo h = HostInfoJson(f);
  EXPECT_TRUE(EndsCleanly(h.run)) << name;
  EXPECT_EQ(h.run.exitCode, 0) << name << ": " << h.run.Summary();
  EXPECT_TRUE(h.parsed.is_object()) << name << ": " << h.run.out.substr(0, 300);
  return h.parsed.is_object() ? h.parsed : json::object();
}

struct TreeCase {
  const char* name;
  std::vector<uint8_t> (*build)();
  int probe;                // identification result for TIFF
  std::vector<int> widths;  // expected pages, by width, in page order
};

std::vector<uint8_t> SelfLoop() {
  TiffBytes t;
  uint32_t a = t.AddPage(11, 1);
  t.SetFirst(a);
  t.SetNext(a, a);
  return t.Bytes();
}
std::vector<uint8_t> PairLoop() {
  TiffBytes t(true);
  uint32_t a = t.AddPage(11, 1), b = t.AddPage(12, 1);
  t.SetFirst(a);
  t.SetNext(a, b);
  t.SetNext(b, a);
  return t.Bytes();
}
std::vector<uint8_t> LoopIntoTheMiddle() {
  TiffBytes t;
  uint32_t a = t.AddPage(11, 1), b = t.AddPage(12, 1), c = t.AddPage(13, 1);
  t.SetFirst(a);
  t.SetNext(a, b);
  t.SetNext(b, c);
  t.SetNext(c, b);
  return t.Bytes();
}
std::vector<uint8_t> SubIfdIsItsParent() {
  TiffBytes t;
  uint32_t a = t.AddPage(11, 1, {Long(330, {0}, 13)});
  t.SetFirst(a);
  t.Put32(t.EntryAt(a, 330) + 8, a);
  return t.Bytes();
}
std::vector<uint8_t> SubChainLinksBackToParent() {
  TiffBytes t;
  uint32_t s = t.AddPage(21, 1);
  uint32_t b = t.AddPage(12, 1);
  uint32_t a = t.AddPage(11, 1, {Long(330, {s}, 13)}, b);
  t.SetFirst(a);
  t.SetNext(s, a);
  return t.Bytes();
}
std::vector<uint8_t> SubOfSubPointsAtGrandparent() {
  TiffBytes t;
  uint32_t g = t.AddPage(31, 1, {Long(330, {0}, 13)});
  uint32_t s = t.AddPage(21, 1, {Long(330, {g}, 13)});
  uint32_t a = t.AddPage(11, 1, {Long(330, {s}, 13)});
  t.SetFirst(a);
  t.Put32(t.EntryAt(g, 330) + 8, a);
  return t.Bytes();
}
std::vector<uint8_t> SubChainPreOrder() {
  TiffBytes t;
  uint32_t s2 = t.AddPage(22, 1);
  uint32_t s1 = t.AddPage(21, 1, {}, s2);
  uint32_t b = t.AddPage(12, 1);
  uint32_t a = t.AddPage(11, 1, {Long(330, {s1})}, b);
  t.SetFirst(a);
  return t.Bytes();
}
std::vector<uint8_t> NextPastTheEnd() {
  TiffBytes t;
  uint32_t b = t.AddPage(12, 1, {}, 0);
  uint32_t a = t.AddPage(11, 1, {}, b);
  t.SetFirst(a);
  t.SetNext(b, t.Size() + 1000);
  return t.Bytes();
}
std::vector<uint8_t> NextAtAllOnes() {
  TiffBytes t(true);
  uint32_t a = t.AddPage(11, 1, {}, 0xFFFFFFFF);
  t.SetFirst(a);
  return t.Bytes();
}
std::vector<uint8_t> NextIntoHugeEntryCount() {
  TiffBytes t;
  uint32_t junk = t.AddBlob({0xFF, 0xFF, 1, 2, 3, 4});
  uint32_t a = t.AddPage(11, 1, {}, junk);
  t.SetFirst(a);
  return t.Bytes();
}
std::vector<uint8_t> FirstIfdPastTheEnd() {
  TiffBytes t;
  t.AddPage(11, 1);
  t.SetFirst(t.Size() + 8);
  return t.Bytes();
}
std::vector<uint8_t> FirstIfdEntryCountBeyondFile() {
  TiffBytes t;
  uint32_t junk = t.AddBlob({0x00, 0xF0, 0, 0});
  t.SetFirst(junk);
  return t.Bytes();
}
std::vector<uint8_t> EmptyIfdInTheChain() {
  TiffBytes t;
  uint32_t c = t.AddPage(13, 1);
  uint32_t b = t.AddIfd({}, c);
  uint32_t a = t.AddPage(11, 1, {}, b);
  t.SetFirst(a);
  return t.Bytes();
}
std::vector<uint8_t> SubIfdsWithTwoValues() {
  TiffBytes t;
  uint32_t s1 = t.AddPage(21, 1), s2 = t.AddPage(22, 1);
  uint32_t b = t.AddPage(12, 1);
  uint32_t a = t.AddPage(11, 1, {Long(330, {s1, s2}, 13)}, b);
  t.SetFirst(a);
  return t.Bytes();
}
// A SubIFDs array that points back at its owner, repeats a value and holds 0:
// each sub-IFD is read once.
std::vector<uint8_t> SubIfdsArrayLoops() {
  TiffBytes t;
  uint32_t s2 = t.AddPage(22, 1);
  uint32_t s1 = t.AddPage(21, 1);
  uint32_t b = t.AddPage(12, 1);
  uint32_t values = t.AddBlob(std::vector<uint8_t>(24, 0));
  uint32_t a = t.AddPage(11, 1, {Pointing(330, 13, 6, values)}, b);
  const uint32_t v[] = {s1, a, s1, 0, s2, s1};
  for (uint32_t i = 0; i < 6; ++i) t.Put32(values + 4 * i, v[i]);
  t.SetFirst(a);
  return t.Bytes();
}
// One value of the array past the end of the file: the others are kept.
std::vector<uint8_t> SubIfdsArrayValuePastTheEnd() {
  TiffBytes t;
  uint32_t s1 = t.AddPage(21, 1), s2 = t.AddPage(22, 1);
  uint32_t b = t.AddPage(12, 1);
  uint32_t a = t.AddPage(11, 1, {Long(330, {0x7FFFFFF0, s1, s2})}, b);
  t.SetFirst(a);
  return t.Bytes();
}
// An array whose values would lie past the end of the file is not followed.
std::vector<uint8_t> SubIfdsArrayPastTheEnd() {
  TiffBytes t;
  uint32_t b = t.AddPage(12, 1);
  uint32_t a = t.AddPage(11, 1, {Pointing(330, 13, 0x10000000, 16)}, b);
  t.SetFirst(a);
  return t.Bytes();
}
std::vector<uint8_t> SubIfdPastTheEnd() {
  TiffBytes t;
  uint32_t b = t.AddPage(12, 1);
  uint32_t a = t.AddPage(11, 1, {Long(330, {0x7FFFFFF0})}, b);
  t.SetFirst(a);
  return t.Bytes();
}
std::vector<uint8_t> FirstOffsetZero() {
  TiffBytes t;
  t.AddPage(11, 1);
  return t.Bytes();
}

const TreeCase kTrees[] = {
    {"self-loop", SelfLoop, 1, {11}},
    {"pair-loop", PairLoop, 1, {11, 12}},
    {"loop-into-the-middle", LoopIntoTheMiddle, 1, {11, 12, 13}},
    {"subifd-is-its-parent", SubIfdIsItsParent, 1, {11}},
    {"sub-chain-links-back-to-parent", SubChainLinksBackToParent, 1, {11, 21, 12}},
    {"sub-of-sub-points-at-grandparent", SubOfSubPointsAtGrandparent, 1, {11, 21, 31}},
    {"sub-chain-pre-order", SubChainPreOrder, 1, {11, 21, 22, 12}},
    {"next-past-the-end", NextPastTheEnd, 1, {11, 12}},
    {"next-all-ones", NextAtAllOnes, 2, {11}},
    {"next-into-huge-entry-count", NextIntoHugeEntryCount, 1, {11}},
    {"first-ifd-past-the-end", FirstIfdPastTheEnd, 4, {}},
    {"first-ifd-entry-count-beyond-file", FirstIfdEntryCountBeyondFile, 3, {}},
    {"empty-ifd-in-the-chain", EmptyIfdInTheChain, 1, {11, 0, 13}},
    {"subifds-with-two-values", SubIfdsWithTwoValues, 1, {11, 21, 22, 12}},
    {"subifds-array-loops", SubIfdsArrayLoops, 1, {11, 21, 22, 12}},
    {"subifds-array-value-past-the-end", SubIfdsArrayValuePastTheEnd, 1, {11, 21, 22, 12}},
    {"subifds-array-past-the-end", SubIfdsArrayPastTheEnd, 1, {11, 12}},
    {"subifd-past-the-end", SubIfdPastTheEnd, 1, {11, 12}},
    {"first-offset-zero", FirstOffsetZero, 1, {}},
};

TEST(DamagedTree, PagesFollowTheTreeRules) {
  TempDir dir;
  for (const TreeCase& c : kTrees) {
    SCOPED_TRACE(c.name);
    fs::path f = dir.Path(std::string(c.name) + ".tif");
    WriteFile(f, c.build());
    EXPECT_EQ(Probe(f).first, c.probe);
    if (c.probe == 4) {
      // Not taken for a TIFF file: the host says so and fails.
      RunResult r = oracle::Run({TiffHost(), "info", "--json", f.string()});
      EXPECT_TRUE(EndsCleanly(r));
      EXPECT_EQ(r.exitCode, 1) << r.Summary();
      EXPECT_EQ(PrintedCode(r.err + r.out), 0x820207D6u) << r.Summary();  // not a TIFF or DNG file
      continue;
    }
    json info = Describe(dir, f.filename().string(), ReadFile(f));
    EXPECT_EQ(info.value("pages", -1), static_cast<int>(c.widths.size()));
    EXPECT_EQ(info.value("result", -1), 0);  // tree warnings are not passed on
    EXPECT_EQ(Widths(info), c.widths);
  }
}

// Values that lie outside the file, wholly or in part.
TEST(DamagedValues, OutOfFileValuesLeaveDefaults) {
  TempDir dir;
  {
    TiffBytes t;
    uint32_t a = t.AddPage(11, 1,
                           {Pointing(kDescription, 2, 100, 0xFFFFFF00), Pointing(315, 2, 40, 0x7FFFFFFF),
                            Pointing(282, 5, 1, 0xFFFFFFF0), Short(283, {5}), Short(296, {2})});
    t.SetFirst(a);
    json info = Describe(dir, "values-outside.tif", t.Bytes());
    ASSERT_EQ(info.value("pages", -1), 1);
    const json& props = info["pageInfo"][0]["properties"];
    EXPECT_EQ(props.value("TX02", json(nullptr)), "");  // unreadable text: empty
    EXPECT_EQ(props.value("TX01", json(nullptr)), "");
    EXPECT_EQ(props.value("DPIX", json(nullptr)), 96);  // unreadable resolution: 96
    EXPECT_EQ(props.value("DPIY", json(nullptr)), 96);  // a SHORT is not a rational
  }
  {
    // A text whose bytes run past the end keeps the bytes before the end.
    TiffBytes t(true);
    uint32_t a = t.AddPage(11, 1, {Pointing(kDescription, 2, 11, 0)});
    t.SetFirst(a);
    uint32_t tail = t.AddBlob({'A', 'B', 'C', 'D', 'E', 'F'});
    t.Put32(t.EntryAt(a, kDescription) + 8, tail);
    json info = Describe(dir, "text-cut.tif", t.Bytes());
    ASSERT_EQ(info.value("pages", -1), 1);
    EXPECT_EQ(info["pageInfo"][0]["properties"].value("TX02", json(nullptr)), "ABCDEF");
  }
  {
    // BitsPerSample and ExtraSamples arrays outside the file: described anyway.
    TiffBytes t;
    uint32_t a = t.AddPage(
        11, 2, {Short(277, {3}), Short(262, {2}), Pointing(258, 3, 3, 0xFFFFFFF0), Pointing(338, 3, 9, 0x7FFFFFF0)});
    t.SetFirst(a);
    json info = Describe(dir, "bits-outside.tif", t.Bytes());
    ASSERT_EQ(info.value("pages", -1), 1);
    EXPECT_EQ(info["pageInfo"][0].value("width", -1), 11);
    EXPECT_EQ(info["pageInfo"][0].value("height", -1), 2);
  }
  {
    // A palette page whose colour map lies outside: a warning, kind and type set.
    TiffBytes t;
    uint32_t a = t.AddPage(11, 1, {Short(262, {3}), Pointing(320, 3, 768, 0xFFFFF000)});
    t.SetFirst(a);
    json info = Describe(dir, "colour-map-outside.tif", t.Bytes());
    ASSERT_EQ(info.value("pages", -1), 1);
    const json& p = info["pageInfo"][0];
    EXPECT_EQ(p.value("result", 0u), 0x42662713u);
    EXPECT_EQ(p.value("pixelKind", 0), 2);
    EXPECT_EQ(p["properties"].value("ITYP", 0), 9);
    EXPECT_FALSE(p["properties"].contains("COMP"));
  }
}

// Texts end at the first zero byte or at the end of their data; resolutions
// that are not positive numbers set no DPIX. One page per case.
TEST(DamagedValues, TextsAndResolutionsFollowTheRules) {
  struct Case {
    std::vector<RawEntry> entries;
    const char* key;
    json expected;  // null: the key is not set
  };
  RawEntry shortArtist = Short(315, {65, 66});
  RawEntry negative = Rational(282, static_cast<uint32_t>(-300), 1);
  negative.type = 10;  // SRATIONAL
  const Case cases[] = {
      {{Ascii(kDescription, std::string("abc\0def", 7))}, "TX02", "abc"},
      {{Ascii(kDescription, "no terminator here", false)}, "TX02", "no terminator here"},
      {{Ascii(kDescription, "abcd", false)}, "TX02", "abcd"},  // four bytes inside the entry
      {{Ascii(kDescription, "ab")}, "TX02", "ab"},
      {{Ascii(269, "doc"), shortArtist}, "TX01", ""},  // not ASCII: an empty text
      {{Ascii(269, "doc"), shortArtist}, "TX00", "doc"},
      {{Rational(282, 0, 0)}, "DPIX", nullptr},  // not a number
      {{negative}, "DPIX", nullptr},
      {{Rational(282, 1, 4)}, "DPIX", 0},                       // positive, rounds to 0
      {{Rational(282, 150, 1), Short(296, {1})}, "DPIX", 150},  // no unit: as it stands
      {{Rational(282, 150, 1), Short(296, {3})}, "DPIX", 381},
  };
  TempDir dir;
  TiffBytes t(true);
  uint32_t next = 0;
  for (size_t i = std::size(cases); i-- > 0;) next = t.AddPage(static_cast<uint32_t>(i + 1), 1, cases[i].entries, next);
  t.SetFirst(next);
  json info = Describe(dir, "texts-and-resolutions.tif", t.Bytes());
  ASSERT_EQ(info.value("pages", -1), static_cast<int>(std::size(cases)));
  for (size_t i = 0; i < std::size(cases); ++i) {
    const json& props = info["pageInfo"][i]["properties"];
    EXPECT_EQ(props.contains(cases[i].key) ? props[cases[i].key] : json(nullptr), cases[i].expected)
        << "case " << i << " (" << cases[i].key << ")";
  }
}

// Sample descriptions libtiff cannot read or reorders: per-sample bit depths
// that differ, SamplesPerPixel after BitsPerSample, SamplesPerPixel 0.
TEST(DamagedValues, SampleDescriptionsInAnyEntryOrder) {
  struct Case {
    std::vector<RawEntry> entries;
    int bps, bpp, kind;
  };
  const Case cases[] = {
      // AddPage stores SamplesPerPixel after BitsPerSample.
      {{Short(258, {8, 8, 8}), Short(262, {2}), Short(277, {3})}, 8, 24, 5},
      {{Short(258, {5, 6, 5}), Short(262, {2}), Short(277, {3})}, 5, 16, 5},
      {{Short(258, {8, 8, 8, 8}), Short(262, {2}), Short(277, {0})}, 8, 32, 5},
      {{Short(258, {8, 8, 8, 8}), Short(262, {2}), Short(277, {4}), Short(338, {0, 2})}, 8, 32, 6},
      {{Short(258, {16, 16}), Short(262, {1}), Short(277, {2}), Short(338, {2})}, 16, 32, 4},
      {{Short(258, {8, 8}), Short(262, {1}), Short(277, {2}), Short(338, {1})}, 8, 16, 3},
  };
  TempDir dir;
  TiffBytes t;
  uint32_t next = 0;
  for (size_t i = std::size(cases); i-- > 0;) next = t.AddPage(static_cast<uint32_t>(i + 1), 1, cases[i].entries, next);
  t.SetFirst(next);
  json info = Describe(dir, "sample-descriptions.tif", t.Bytes());
  ASSERT_EQ(info.value("pages", -1), static_cast<int>(std::size(cases)));
  for (size_t i = 0; i < std::size(cases); ++i) {
    const json& p = info["pageInfo"][i];
    SCOPED_TRACE("case " + std::to_string(i));
    EXPECT_EQ(p["properties"].value("BPS ", -1), cases[i].bps);
    EXPECT_EQ(p["properties"].value("BPP ", -1), cases[i].bpp);
    EXPECT_EQ(p.value("pixelKind", -1), cases[i].kind);
  }
}

// Resolutions whose conversion to an integer overflows: described without a fault.
TEST(DamagedValues, ExtremeResolutionsDoNotFault) {
  TempDir dir;
  TiffBytes t;
  uint32_t b = t.AddPage(2, 1, {Rational(282, 0xFFFFFFFF, 1), Short(296, {3}), Rational(283, 1, 0)});
  uint32_t a = t.AddPage(1, 1, {Rational(282, 5000000, 1), Rational(283, 0xFFFFFFFF, 0xFFFFFFFF)}, b);
  t.SetFirst(a);
  json info = Describe(dir, "extreme-resolutions.tif", t.Bytes());
  EXPECT_EQ(info.value("pages", -1), 2);
  if (info.value("pages", -1) == 2) {
    EXPECT_EQ(info["pageInfo"][0]["properties"].value("DPIX", -1), 5000000);
    EXPECT_EQ(info["pageInfo"][0]["properties"].value("DPIY", -1), 1);
  }
}

// SubfileType (255), which libtiff does not report: value 2 marks a reduced
// image unless a NewSubfileType entry is present, wherever it stands.
TEST(DamagedValues, OldSubfileTypeMarksReducedImages) {
  struct Case {
    std::vector<RawEntry> entries;
    int thum;
  };
  const Case cases[] = {
      {{Short(255, {2})}, 1},
      {{Short(255, {3})}, 0},
      {{Short(255, {1})}, 0},
      {{Long(254, {0}), Short(255, {2})}, 0},
      {{Long(254, {1}), Short(255, {3})}, 1},
      {{Short(255, {2}), Long(254, {0})}, 0},
      {{Long(254, {6})}, 0},
  };
  TempDir dir;
  TiffBytes t;
  uint32_t next = 0;
  // One page per case, linked so that the first case comes first.
  for (size_t i = std::size(cases); i-- > 0;) next = t.AddPage(static_cast<uint32_t>(i + 1), 1, cases[i].entries, next);
  t.SetFirst(next);
  json info = Describe(dir, "subfile-types.tif", t.Bytes());
  ASSERT_EQ(info.value("pages", -1), static_cast<int>(std::size(cases)));
  for (size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(info["pageInfo"][i]["properties"].value("THUM", -1), cases[i].thum) << "case " << i;
}

// Every cut of a small three-page file: the pages whose IFDs lie wholly before
// the cut stay.
TEST(DamagedTruncation, CutFilesKeepTheCompletePages) {
  // Laid out forwards: each IFD after the one before it.
  TiffBytes t;
  uint32_t a = t.AddPage(11, 2, {Ascii(315, "first page's artist"), Short(296, {3}), Rational(282, 118, 1)});
  uint32_t b = t.AddPage(12, 2, {Short(258, {8}), Ascii(305, "second")});
  uint32_t c = t.AddPage(13, 2, {Ascii(kDescription, "third page"), Rational(282, 300, 1)});
  t.SetFirst(a);
  t.SetNext(a, b);
  t.SetNext(b, c);
  const std::vector<uint8_t> full = t.Bytes();
  auto ifdEnd = [&](uint32_t ifd) { return t.NextField(ifd) + 4; };
  std::vector<uint32_t> ends = {ifdEnd(a), ifdEnd(b), ifdEnd(c)};
  std::vector<uint32_t> cuts;
  for (uint32_t n = 0; n < full.size(); n += 5) cuts.push_back(n);
  for (uint32_t e : ends)
    for (uint32_t d : {e - 5, e - 4, e - 1, e, e + 1})
      if (d <= full.size()) cuts.push_back(d);
  cuts.push_back(static_cast<uint32_t>(full.size()));

  TempDir dir;
  std::mutex m;
  std::vector<std::string> problems;
  ParallelFor(cuts.size(), [&](size_t i) {
    uint32_t cut = cuts[i];
    fs::path f = dir.Path("cut" + std::to_string(cut) + ".tif");
    WriteFile(f, std::vector<uint8_t>(full.begin(), full.begin() + cut));
    HostInfo h = HostInfoJson(f);
    std::string problem;
    if (auto ok = EndsCleanly(h.run); !ok) problem = ok.message();
    // Page k stays when the IFDs of pages 0..k lie wholly before the cut.
    int expected = 0;
    while (expected < 3 && ends[expected] <= cut) ++expected;
    if (problem.empty() && cut >= ends[0]) {
      if (!h.parsed.is_object())
        problem = "no JSON: " + h.run.Summary();
      else if (h.parsed.value("pages", -1) != expected)
        problem = "pages " + std::to_string(h.parsed.value("pages", -1)) + ", expected " + std::to_string(expected);
    }
    if (!problem.empty()) {
      std::lock_guard<std::mutex> lock(m);
      problems.push_back("cut at " + std::to_string(cut) + ": " + problem);
    }
  });
  EXPECT_TRUE(problems.empty()) << Join(problems);
}

// Random bytes, with and without a valid header, and random changes to a
// valid multi-page file: the host ends on its own every time.
TEST(DamagedRandom, RandomBytesNeverCrash) {
  TiffBytes t;
  uint32_t s = t.AddPage(21, 3, {Ascii(270, "sub")});
  uint32_t b = t.AddPage(12, 4, {Short(262, {3}), Short(258, {4}), Pointing(320, 3, 48, 8)});
  uint32_t a = t.AddPage(11, 5, {Long(330, {s}), Rational(282, 72, 1), Ascii(315, "artist")}, b);
  t.SetFirst(a);
  const std::vector<uint8_t> valid = t.Bytes();

  std::vector<std::vector<uint8_t>> inputs;
  for (uint32_t seed = 1; seed <= 120; ++seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> bytes;
    switch (seed % 3) {
      case 0: {  // pure noise
        bytes.resize(rng() % 1500);
        for (uint8_t& x : bytes) x = static_cast<uint8_t>(rng());
        break;
      }
      case 1: {  // a header, then noise with small offsets
        bytes.resize(8 + rng() % 1200);
        for (uint8_t& x : bytes) x = static_cast<uint8_t>(rng() % 4 ? rng() % 32 : rng());
        const char* order = seed % 2 ? "II" : "MM";
        bytes[0] = bytes[1] = static_cast<uint8_t>(order[0]);
        bytes[2] = seed % 2 ? 42 : 0;
        bytes[3] = seed % 2 ? 0 : 42;
        break;
      }
      default: {  // a valid file with some bytes changed
        bytes = valid;
        for (int k = 0, n = 1 + rng() % 12; k < n; ++k)
          bytes[8 + rng() % (bytes.size() - 8)] = static_cast<uint8_t>(rng());
        break;
      }
    }
    inputs.push_back(std::move(bytes));
  }
  TempDir dir;
  std::mutex m;
  std::vector<std::string> problems;
  ParallelFor(inputs.size(), [&](size_t i) {
    fs::path f = dir.Path("random" + std::to_string(i + 1) + ".tif");
    WriteFile(f, inputs[i]);
    for (const std::vector<std::string>& argv : {std::vector<std::string>{TiffHost(), "info", "--json", f.string()},
                                                 std::vector<std::string>{TiffHost(), "probe", f.string()}}) {
      RunResult r = oracle::Run(argv);
      if (auto ok = EndsCleanly(r); !ok) {
        std::lock_guard<std::mutex> lock(m);
        problems.push_back("seed " + std::to_string(i + 1) + " " + argv[1] + ": " + ok.message());
      }
    }
  });
  EXPECT_TRUE(problems.empty()) << Join(problems);
}

// Thousands of IFDs that all share their out-of-line values, in one chain and
// nested as SubIFD of SubIFD: counted in full, without exhausting the stack.
TEST(DamagedLongChains, SharedValuesAndDeepNesting) {
  constexpr uint32_t kPages = 5000;
  TempDir dir;
  {
    TiffBytes t;
    // BitsPerSample 8, 8, 8; "xyzw"; 72/1 (little-endian).
    uint32_t shared = t.AddBlob({8, 0, 8, 0, 8, 0, 'x', 'y', 'z', 'w', 0, 0, 72, 0, 0, 0, 1, 0, 0, 0});
    uint32_t next = 0;
    for (uint32_t i = 0; i < kPages; ++i)
      next = t.AddIfd({Long(256, {1}), Long(257, {1}), Pointing(258, 3, 3, shared), Short(262, {2}), Short(277, {3}),
                       Pointing(kDescription, 2, 5, shared + 6), Pointing(282, 5, 1, shared + 12), Long(273, {shared}),
                       Long(279, {3})},
                      next);
    t.SetFirst(next);
    json info = Describe(dir, "shared.tif", t.Bytes());
    ASSERT_EQ(info.value("pages", -1), static_cast<int>(kPages));
    const json& last = info["pageInfo"][kPages - 1]["properties"];
    EXPECT_EQ(last.value("BPP ", -1), 24);
    EXPECT_EQ(last.value("TX02", json(nullptr)), "xyzw");
    EXPECT_EQ(last.value("DPIX", -1), 72);
  }
  {
    TiffBytes t;
    uint32_t inner = 0;
    for (uint32_t i = 0; i < kPages; ++i) {
      std::vector<RawEntry> extra;
      if (inner) extra.push_back(Long(330, {inner}, 13));
      inner = t.AddPage(1 + i % 50, 1, extra);
    }
    t.SetFirst(inner);
    json info = Describe(dir, "nested.tif", t.Bytes());
    EXPECT_EQ(info.value("pages", -1), static_cast<int>(kPages));
  }
}

// The page-count file of the benchmark, at a size that suits a sanitizer build.
TEST(DamagedLongChains, TwentyThousandPagesCountRight) {
  TempDir dir;
  for (bool bigEndian : {false, true}) {
    SCOPED_TRACE(bigEndian ? "big-endian" : "little-endian");
    json info = Describe(dir, bigEndian ? "pages-be.tif" : "pages-le.tif", pagechain::Make(20000, bigEndian));
    ASSERT_EQ(info.value("pages", -1), 20000);
    ASSERT_EQ(info["pageInfo"].size(), 20000u);
    const json& last = info["pageInfo"][19999];
    EXPECT_EQ(last.value("width", -1), 1);
    EXPECT_EQ(last["properties"].value("DPIX", -1), 72 + 19999 % 600);
    EXPECT_EQ(last["properties"].value("DPIY", -1), 72 + 19999 % 300);
  }
}

}  // namespace
}  // namespace oracle
