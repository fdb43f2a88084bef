// Loading under faults: a page of each compression and layout the module
// reads is opened, counted and loaded as a host does (probe, instance, page
// count, page information, pixels), with each stream operation and each
// allocation failing in turn. Every run answers with a code, leaks nothing,
// and either reports the fault or loads exactly the clean pixels.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "fault_support.h"
#include "host/document.h"
#include "host/image_buffer.h"
#include "jpeg_stream.h"
#include "platform/runtime.h"
#include "tiff_bytes.h"

namespace {

using namespace faults;

// Builds one small input per codec or layout, from bytes in memory or with command-line tools
// writing into a temporary folder, and passes each to the fault runner as bytes. Each run of the
// load sequence flattens what the host saw into codes, details and products, which are compared by
// position. Codes hold the open result, two probe ranks, the page count's result, then one entry
// per page; the second detail is the page count. The test at the end indexes these slots directly,
// so a change in the order of recording must be made there too. A separate test checks the
// allocation counter that allocation faults rest on.
struct Fixture {
  std::string name;
  std::vector<uint8_t> bytes;
};

// Success is the empty string, so a caller comparing with "" gets the exit status and the tool's
// output printed in the failure message.
std::string RunTool(const std::vector<std::string>& argv) {
  const Ran r = RunProgram(argv);
  return r.status == 0 ? std::string() : argv[0] + " failed (" + std::to_string(r.status) + "): " + r.output;
}

// tiffgen's page from the words, then (when options are given) tiffcp's copy
// of it with those options.
Fixture Generated(const TempDir& dir, const std::string& name, std::vector<std::string> words,
                  std::vector<std::string> tiffcp = {}) {
  const fs::path source = dir.Path(name + "-source.tif");
  const fs::path file = dir.Path(name + ".tif");
  std::vector<std::string> argv = {TIFFGEN_PATH, source.string()};
  // The option has to stand before the output path, so it is taken out of the words, which are
  // this function's own copy. For example {"-B", "w=37"} becomes -B, path, w=37.
  if (!words.empty() && words[0] == "-B") {
    argv = {TIFFGEN_PATH, "-B", source.string()};
    words.erase(words.begin());
  }
  argv.insert(argv.end(), words.begin(), words.end());
  EXPECT_EQ(RunTool(argv), "") << name;
  if (tiffcp.empty()) return {name, ReadFile(source)};
  std::vector<std::string> cp = {"tiffcp"};
  cp.insert(cp.end(), tiffcp.begin(), tiffcp.end());
  cp.push_back(source.string());
  cp.push_back(file.string());
  EXPECT_EQ(RunTool(cp), "") << name;
  return {name, ReadFile(file)};
}

Fixture FromTool(const TempDir& dir, const std::string& name, const char* tool, std::vector<std::string> args,
                 bool outputFirst = true) {
  // The name becomes part of a file name, so it must not contain a path separator. The search
  // covers the tool's whole path, its folders included.
  const fs::path file = dir.Path(name + (std::string(tool).find("dnggen") != std::string::npos ? ".dng" : ".tif"));
  std::vector<std::string> argv = {tool};
  // With outputFirst false, args must name the output itself, and it must be this same path,
  // because that is the file read back below.
  if (outputFirst) argv.push_back(file.string());
  argv.insert(argv.end(), args.begin(), args.end());
  EXPECT_EQ(RunTool(argv), "") << name;
  return {name, ReadFile(file)};
}

// Old-style JPEG: one interchange stream that JPEGInterchangeFormat points
// at, two strips of eight rows inside it.
Fixture OldStyleJpeg() {
  testjpeg::StreamOptions s;
  s.width = 16;
  s.height = 16;
  s.components = 1;
  const std::vector<uint8_t> jpeg = testjpeg::Encode(s, [&](uint32_t y, uint8_t* row) {
    // The cast wraps modulo 256: the last pixel, x = 15 and y = 15, is 195 + 105 = 300 and is
    // stored as 44.
    for (uint32_t x = 0; x < 16; ++x) row[x] = uint8_t(x * 13 + y * 7);
  });
  using namespace oracle;
  TiffBytes t(false);
  const uint32_t at = t.AddBlob(jpeg);
  // The strip offset (273) and the interchange offset (513) both point at the one blob, and both
  // byte counts give its full length. With 16 rows per strip and 16 rows in the page, a single
  // strip covers the image.
  t.SetFirst(
      t.AddPage(16, 16,
                {Short(258, {8}), Short(259, {6}), Short(262, {1}), Long(273, {at}), Short(277, {1}), Long(278, {16}),
                 Long(279, {uint32_t(jpeg.size())}), Long(513, {at}), Long(514, {uint32_t(jpeg.size())})}));
  return {"old-style JPEG", t.Bytes()};
}

// ThunderScan: 4-bit grey, a strip of runs and deltas, big-endian.
Fixture ThunderScan() {
  using namespace oracle;
  const std::vector<uint8_t> strip = {0xC3, 0x05, 0x45, 0x41, 0xCF, 0x8C, 0x62,
                                      0x3F, 0x01, 0x9F, 0xC9, 0xC8, 0xB1, 0x1F};
  TiffBytes t(true);
  const uint32_t at = t.AddBlob(strip);
  // The entries listed here give no rows per strip (278), for which TIFF's default is one strip
  // for the whole page. Five 4-bit pixels need 20 bits, so a packed row takes 3 bytes with 4 bits
  // spare.
  t.SetFirst(t.AddPage(
      5, 5,
      {Short(258, {4}), Short(259, {32809}), Short(262, {1}), Long(273, {at}), Long(279, {uint32_t(strip.size())})}));
  return {"ThunderScan", t.Bytes()};
}

std::vector<Fixture> Fixtures(const TempDir& dir) {
  // Ten rows at four per strip make strips of 4, 4 and 2 rows, so the short last strip is covered
  // as well.
  const std::vector<std::string> rgb = {"w=24", "h=10", "spp=3", "photo=2", "rps=4"};
  // The first list is taken by value, so rgb stays unchanged for the fixtures that follow.
  auto with = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  std::vector<Fixture> f;
  f.push_back(Generated(dir, "none", with(rgb, {"comp=1"})));
  f.push_back(Generated(dir, "none big-endian palette", {"-B", "w=13", "h=6", "bps=4", "photo=3", "rps=2"}));
  f.push_back(Generated(dir, "LZW with predictor", with(rgb, {"comp=5", "pred=2"})));
  // A 40x20 page in 16x16 tiles needs 3 across and 2 down; the right and bottom tiles reach beyond
  // the image and must be clipped.
  f.push_back(Generated(dir, "Deflate tiles", {"w=40", "h=20", "bps=8", "tile=16x16", "comp=8"}));
  f.push_back(Generated(dir, "PackBits separate planes", with(rgb, {"comp=32773", "planar=2"})));
  f.push_back(Generated(dir, "CCITT modified Huffman", {"w=37", "h=9", "bps=1", "photo=0", "rps=5", "comp=2"}));
  f.push_back(Generated(dir, "CCITT G3 2-D", {"w=37", "h=9", "bps=1", "photo=0", "rps=5"}, {"-c", "g3:2d:fill"}));
  f.push_back(Generated(dir, "CCITT G4", {"-B", "w=37", "h=9", "bps=1", "photo=0", "rps=9", "comp=4"}));
  // tiffcp stores RGB as YCbCr when it writes JPEG, unless told otherwise. Sixteen rows per strip
  // fit its default 2x2 subsampling, whose blocks are 16 rows high, and leave a last strip of 4
  // rows.
  f.push_back(Generated(dir, "JPEG YCbCr", {"w=24", "h=20", "spp=3", "photo=2"}, {"-c", "jpeg", "-r", "16"}));
  f.push_back(
      Generated(dir, "JPEG grey tiles", {"w=40", "h=20", "bps=8"}, {"-c", "jpeg", "-t", "-w", "16", "-l", "16"}));
  f.push_back(OldStyleJpeg());
  f.push_back(FromTool(dir, "LogLuv", COLOURGEN_PATH, {"logluv", "w=9", "h=5", "rps=3"}));
  f.push_back(FromTool(dir, "LogL big-endian", COLOURGEN_PATH, {"logl", "w=9", "h=5"}));
  // colourgen takes -B before the output name.
  {
    const fs::path file = dir.Path("logluv-mm.tif");
    EXPECT_EQ(RunTool({COLOURGEN_PATH, "-B", file.string(), "logluv", "w=7", "h=4"}), "");
    f.push_back({"LogLuv big-endian", ReadFile(file)});
  }
  f.push_back(ThunderScan());
  // The 2 after the colon is tiffcp's predictor value; a compression level would be written with a
  // p before it.
  f.push_back(Generated(dir, "ZSTD with predictor", with(rgb, {}), {"-c", "zstd:2"}));
  f.push_back(Generated(dir, "LZMA", {"w=24", "h=10", "bps=16", "rps=5"}, {"-c", "lzma"}));
  f.push_back(Generated(dir, "WebP", with(rgb, {}), {"-c", "webp"}));
  f.push_back(FromTool(dir, "DNG CFA uncompressed", DNGGEN_PATH, {"w=16", "h=12", "bps=12"}));
  f.push_back(FromTool(dir, "DNG CFA lossless JPEG tiles in a SubIFD", DNGGEN_PATH,
                       {"order=MM", "w=16", "h=12", "comp=7", "tile=8x8", "sub=1"}));
  f.push_back(FromTool(dir, "DNG linear raw", DNGGEN_PATH,
                       {"kind=linear", "spp=3", "w=8", "h=6", "lin=256", "bps=8", "black=4", "white=250"}));
  f.push_back(Generated(
      dir, "pages with a SubIFD",
      {"w=6", "h=4", "page", "w=5", "h=3", "comp=5", "sub", "w=4", "h=2", "comp=32773", "page", "w=3", "h=3"}));
  return f;
}

// Open, count, and load every page (raw: follow-ups listed, not applied).
Outcome LoadSequence(Harness& h, host::MemoryStream&) {
  Outcome o;
  std::unique_ptr<host::Document> doc;
  h.Arm();
  ResultCode r = host::Document::OpenStream(*Module(), h.stream(), doc);
  o.codes.push_back(r);
  // The document is tested apart from the result code: without one the outcome ends after a single
  // code, and with one the ranks are recorded even if opening failed.
  if (doc) {
    // The identification ranks are all the probe can tell of a fault.
    o.codes.push_back(doc->probe().tiff);
    o.codes.push_back(doc->probe().dng);
    o.details.push_back(doc->formatIndex());
  }
  if (doc && !rc::IsFailure(r)) {
    uint32_t pages = 0;
    r = doc->PageCount(&pages);
    o.codes.push_back(r);
    o.details.push_back(pages);
    for (uint32_t i = 0; i < pages && !rc::IsFailure(r); ++i) {
      host::ImageBuffer image;
      host::LoadOptions options;
      options.applyFollowUps = false;
      std::vector<uint32_t> listed;
      // The page's result is kept apart from r, so a failed page does not end the loop. Later
      // pages are still tried, and code 4 + i belongs to page i.
      const ResultCode loaded = doc->LoadPage(int32_t(i), image, nullptr, options, &listed);
      o.codes.push_back(loaded);
      const HostImage& record = image.image();
      o.details.insert(o.details.end(), {record.pixelKind, record.width, record.height, record.bitCount,
                                         record.coloursUsed, record.properties ? record.properties->count : 0});
      o.details.insert(o.details.end(), listed.begin(), listed.end());
      // Every property with its value: a text lost to a failed copy is lost data.
      if (const PropertyList* props = record.properties)
        for (uint64_t k = 0; k < props->count; ++k) {
          const Property& p = props->elements[k];
          o.details.insert(o.details.end(), {p.key, p.type});
          if (p.type == proptype::kInteger) o.details.push_back(uint32_t(p.value));
          if (p.type == proptype::kText && p.value) {
            // A text property's value is a pointer held as an integer. The address may differ
            // between runs, so the characters are recorded instead; a null text leaves just its
            // key and type.
            const DStringW& text = *reinterpret_cast<const DStringW*>(uintptr_t(p.value));
            o.details.insert(o.details.end(), text.GetBuffer(), text.GetBuffer() + text.GetLength());
          }
        }
      std::vector<uint8_t> pixels;
      if (image.hasPixels())
        for (uint32_t y = 0; y < image.height(); ++y)
          pixels.insert(pixels.end(), image.Row(y), image.Row(y) + image.rowBytes());
      // A page without pixels still adds an empty product, which keeps products[i] in step with
      // page i.
      o.products.push_back(std::move(pixels));
    }
  }
  // The document is closed before Disarm(), so the work of closing it also runs under the trial's
  // fault.
  doc.reset();
  h.Disarm();
  return o;
}

TEST(RuntimeFaults, OnlyTheNthAllocationFailsAndRequestsAreCounted) {
  const uint64_t before = MKRequestCount();
  // Requests are numbered from this call: a is the first, b the second and refused, c the third
  // and served again.
  MKFailNth(2);
  void* a = MKallocI(16, 255);
  void* b = MKallocI(16, 255);
  void* c = MKreallocI(a, 32, 0);
  MKFailAfter(0);
  EXPECT_NE(a, nullptr);
  EXPECT_EQ(b, nullptr);
  EXPECT_NE(c, nullptr);
  // The refused request counts too. Allocation trials depend on this, since they address a fault
  // by its number in the sequence.
  EXPECT_EQ(MKRequestCount() - before, 3u);
  // One block is left to free: a was handed to the reallocation that returned c, and b is null.
  MKfree(c);
}

TEST(LoadFaults, EveryStreamCallAndAllocationOfEveryCodec) {
  // This must stop the test, because LoadSequence dereferences the module without a check of its
  // own.
  ASSERT_NE(Module(), nullptr);
  TempDir dir;
  const std::vector<Fixture> fixtures = Fixtures(dir);
  for (const Fixture& f : fixtures) {
    SCOPED_TRACE(f.name);
    ASSERT_FALSE(f.bytes.empty());
    // The clean load works: the module reads every page of these files.
    {
      host::MemoryStream inner(f.bytes);
      Harness h(inner, Trial{});
      const Outcome clean = LoadSequence(h, inner);
      // Five is the open result, two ranks, the page count's result and at least one page.
      ASSERT_GE(clean.codes.size(), 5u);
      EXPECT_EQ(clean.codes[0], 0u);
      EXPECT_EQ(clean.codes[3], 0u) << "page count";
      ASSERT_FALSE(clean.products.empty());
      // If the clean pixels were empty, a faulted load that delivered nothing would compare equal
      // to them.
      for (const auto& p : clean.products) EXPECT_FALSE(p.empty());
    }
    // A page count that answers 0 counted every page, and a page load that
    // answers 0 delivered the clean pixels: the host cannot tell otherwise.
    const Summary s = RunTrials(
        f.bytes, LoadSequence, [](const Trial&, const Outcome& clean, const Outcome& o, const std::vector<uint8_t>&) {
          // Fewer than four codes means the open failed. The comparison is with 0 rather than
          // through IsFailure, so a code that is not 0 counts as an answer to the host even when
          // the sequence carried on.
          if (o.codes.size() < 4 || o.codes[0] != 0 || o.codes[3] != 0) return;
          EXPECT_EQ(o.details[1], clean.details[1]) << "the page count succeeded with pages missing";
          for (size_t i = 0; i < o.products.size() && 4 + i < o.codes.size(); ++i)
            if (o.codes[4 + i] == 0) {
              EXPECT_EQ(o.products[i], clean.products[i]) << "page " << i << " loaded wrong";
            }
        });
    namespace op = host::faultop;
    std::printf(
        "[ faults   ] %-40s reads %3llu, read-ats %3llu, seeks %3llu, positions %2llu, sizes %2llu, "
        "allocations %3llu: %llu trials, %llu reported, %llu absorbed\n",
        f.name.c_str(), (unsigned long long)s.counts.calls[0], (unsigned long long)s.counts.calls[1],
        (unsigned long long)s.counts.calls[3], (unsigned long long)s.counts.calls[4],
        (unsigned long long)s.counts.calls[5], (unsigned long long)s.counts.allocations, (unsigned long long)s.trials,
        (unsigned long long)s.reported, (unsigned long long)s.absorbed);
    // Index 2 counts writes. The counts come from the clean run, so this covers a load without
    // faults.
    EXPECT_EQ(s.counts.calls[2], 0u) << "loading wrote to the stream";
    // With no allocations counted there would be no allocation trials, and the test would pass
    // without trying them.
    EXPECT_GT(s.counts.allocations, 0u);
  }
}

}  // namespace
