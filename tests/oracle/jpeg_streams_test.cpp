// JPEG pages around streams made here with libjpeg: progressive and
// arithmetic-coded streams load to libjpeg's own decoding of them; 12-bit and
// lossless frames are refused with 0x82660006; damaged streams (truncated,
// bad markers, tables missing, frames larger than the page or with other
// component counts, huge declared sizes in small files, random damage) end
// with a result code or load with what could be decoded, and never crash or
// hang.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

// clang-format off
// jpeglib.h needs size_t and FILE declared before it.
#include <jpeglib.h>
// clang-format on

#include "jpeg_stream.h"
#include "pixel_check.h"
#include "tiff_bytes.h"

namespace oracle {
namespace {

using Bytes = std::vector<uint8_t>;

using testjpeg::StreamOptions;

Bytes Pixels(const StreamOptions& s) {
  Bytes p(size_t(s.width) * s.height * s.components);
  for (uint32_t y = 0; y < s.height; ++y)
    for (uint32_t x = 0; x < s.width; ++x)
      for (int c = 0; c < s.components; ++c)
        p[(size_t(y) * s.width + x) * s.components + c] = uint8_t(x * 5 + y * 3 + c * 70 + ((x ^ y) & 8) * 4);
  return p;
}

Bytes Encode(const StreamOptions& s) {
  const Bytes pixels = Pixels(s);
  const size_t rowBytes = size_t(s.width) * s.components;
  return testjpeg::Encode(s, [&](uint32_t y, uint8_t* row) { std::memcpy(row, &pixels[y * rowBytes], rowBytes); });
}

// libjpeg's decoding of a whole stream, as RGB or grey rows.
Pam DecodeWithLibjpeg(const Bytes& stream) {
  jpeg_decompress_struct d;
  jpeg_error_mgr err;
  d.err = jpeg_std_error(&err);
  jpeg_create_decompress(&d);
  jpeg_mem_src(&d, stream.data(), stream.size());
  jpeg_read_header(&d, TRUE);
  if (d.num_components == 3 && d.saw_Adobe_marker && d.Adobe_transform == 0) d.jpeg_color_space = JCS_RGB;
  d.out_color_space = d.num_components == 1 ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_start_decompress(&d);
  Pam p;
  p.width = d.output_width;
  p.height = d.output_height;
  p.depth = uint32_t(d.output_components);
  p.maxval = 255;
  p.tupltype = p.depth == 1 ? "GRAYSCALE" : "RGB";
  p.data.resize(size_t(p.width) * p.height * p.depth);
  while (d.output_scanline < d.output_height) {
    JSAMPROW row = &p.data[size_t(d.output_scanline) * p.width * p.depth];
    jpeg_read_scanlines(&d, &row, 1);
  }
  jpeg_finish_decompress(&d);
  jpeg_destroy_decompress(&d);
  return p;
}

// Replaces the entries of `e` that `extra` has a tag of, adds the others, and
// sorts by tag.
void Override(std::vector<RawEntry>& e, const std::vector<RawEntry>& extra) {
  for (const RawEntry& x : extra) {
    bool replaced = false;
    for (RawEntry& y : e)
      if (y.tag == x.tag) {
        y = x;
        replaced = true;
      }
    if (!replaced) e.push_back(x);
  }
  std::sort(e.begin(), e.end(), [](const RawEntry& a, const RawEntry& b) { return a.tag < b.tag; });
}

// One page of one strip holding `stream`; grey or YCbCr by `components`.
Bytes Page(const Bytes& stream, uint32_t width, uint32_t height, int components, bool bigEndian = false,
           std::vector<RawEntry> extra = {}) {
  TiffBytes t(bigEndian);
  uint32_t strip = t.AddBlob(stream);
  std::vector<uint32_t> bps(size_t(components), 8);
  std::vector<RawEntry> e = {Long(256, {width}),
                             Long(257, {height}),
                             Short(258, bps),
                             Short(259, {7}),
                             Short(262, {components == 1 ? 1u : 6u}),
                             Long(273, {strip}),
                             Short(277, {uint32_t(components)}),
                             Long(278, {height}),
                             Long(279, {uint32_t(stream.size())})};
  Override(e, extra);
  t.SetFirst(t.AddIfd(e));
  return t.Bytes();
}

// Position of the marker FF `code` in the stream; npos when absent.
size_t FindMarker(const Bytes& s, uint8_t code) {
  for (size_t i = 0; i + 1 < s.size(); ++i)
    if (s[i] == 0xFF && s[i + 1] == code) return i;
  return std::string::npos;
}

// A frame header's marker position, whatever its kind.
size_t FindFrame(const Bytes& s) {
  for (uint8_t code : {0xC0, 0xC1, 0xC2, 0xC9, 0xCA})
    if (size_t at = FindMarker(s, code); at != std::string::npos) return at;
  return std::string::npos;
}

struct Loaded {
  RunResult run;
  Pam image;
  uint32_t code = 0;
};

Loaded Load(const TempDir& dir, const std::string& name, const Bytes& file) {
  fs::path f = dir.Path(name + ".tif"), out = dir.Path(name + ".pam");
  WriteFile(f, file);
  Loaded l;
  l.run = Run({TiffHost(), "convert", f.string(), "-o", out.string()}, 60);
  l.code = PrintedCode(l.run.err + l.run.out);
  if (l.run.exitCode == 0) ReadPam(out, l.image, nullptr);
  return l;
}

TEST(JpegStreams, ProgressiveArithmeticAndRestartStreamsLoadToLibjpegsDecoding) {
  struct Case {
    const char* name;
    StreamOptions options;
    bool bigEndian;
  } cases[] = {
      {"baseline-ycbcr", {40, 24, 3, false, false, 0}, false},
      {"progressive-ycbcr", {40, 24, 3, true, false, 0}, true},
      {"arithmetic-ycbcr", {37, 21, 3, false, true, 0}, false},
      {"progressive-arithmetic-grey", {37, 21, 1, true, true, 0}, true},
      {"restart-intervals-grey", {64, 40, 1, false, false, 1}, false},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes stream = Encode(c.options);
    Loaded l = Load(dir, c.name, Page(stream, c.options.width, c.options.height, c.options.components, c.bigEndian));
    ASSERT_EQ(l.run.exitCode, 0) << l.run.Summary();
    EXPECT_EQ(FirstDifference(l.image, DecodeWithLibjpeg(stream)), "");
    // libtiff reads the same page to the same pixels.
    fs::path f = dir.Path(std::string(c.name) + ".tif");
    ReferencePage ref = DecodeReference(f);
    ASSERT_EQ(ref.outcome, ReferencePage::Outcome::kPixels) << ref.why;
    EXPECT_EQ(FirstDifference(l.image, ref.image, ref.tolerance), "");
  }
}

// The stored samples of a stream, no colour conversion.
Bytes RawSamples(const Bytes& stream, uint32_t* components) {
  jpeg_decompress_struct d;
  jpeg_error_mgr err;
  d.err = jpeg_std_error(&err);
  jpeg_create_decompress(&d);
  jpeg_mem_src(&d, stream.data(), stream.size());
  jpeg_read_header(&d, TRUE);
  d.jpeg_color_space = JCS_UNKNOWN;
  d.out_color_space = JCS_UNKNOWN;
  jpeg_start_decompress(&d);
  *components = uint32_t(d.output_components);
  Bytes out(size_t(d.output_width) * d.output_height * d.output_components);
  while (d.output_scanline < d.output_height) {
    JSAMPROW row = &out[size_t(d.output_scanline) * d.output_width * d.output_components];
    jpeg_read_scanlines(&d, &row, 1);
  }
  jpeg_finish_decompress(&d);
  jpeg_destroy_decompress(&d);
  return out;
}

TEST(JpegStreams, FourComponentPagesLoadAsTheirSamplesUncompressed) {
  // CMYK and RGB with alpha: the JPEG page loads to what the same samples
  // give stored uncompressed (the integer CMYK and RGBA conversions).
  struct Case {
    const char* name;
    uint16_t photometric;
    bool alpha;
  } cases[] = {{"cmyk", 5, false}, {"rgba", 2, true}};
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StreamOptions options;
    options.components = 4;
    Bytes stream = Encode(options);
    uint32_t components = 0;
    Bytes samples = RawSamples(stream, &components);
    ASSERT_EQ(components, 4u);
    std::vector<RawEntry> extra = {Short(262, {c.photometric})};
    if (c.alpha) extra.push_back(Short(338, {2}));
    Loaded jpeg =
        Load(dir, std::string(c.name) + "-jpeg", Page(stream, options.width, options.height, 4, false, extra));
    extra.push_back(Short(259, {1}));
    Loaded plain =
        Load(dir, std::string(c.name) + "-plain", Page(samples, options.width, options.height, 4, true, extra));
    ASSERT_EQ(jpeg.run.exitCode, 0) << jpeg.run.Summary();
    ASSERT_EQ(plain.run.exitCode, 0) << plain.run.Summary();
    EXPECT_EQ(FirstDifference(jpeg.image, plain.image), "");
    EXPECT_EQ(jpeg.image.depth, c.alpha ? 4u : 3u);
  }
}

TEST(JpegStreams, OtherCodingProcessesAreRefused) {
  TempDir dir;
  Bytes stream = Encode({});
  size_t sof = FindFrame(stream);
  ASSERT_NE(sof, std::string::npos);
  Bytes twelve = stream;
  twelve[sof + 4] = 12;  // sample precision
  Bytes lossless = stream;
  lossless[sof + 1] = 0xC3;
  Bytes hierarchical = stream;
  hierarchical[sof + 1] = 0xC5;
  struct Case {
    const char* name;
    Bytes file;
  } cases[] = {
      {"twelve-bit-frame", Page(twelve, 40, 24, 3)},
      {"lossless-frame", Page(lossless, 40, 24, 3)},
      {"hierarchical-frame", Page(hierarchical, 40, 24, 3)},
      // The page itself says 12 bits.
      {"twelve-bit-page", Page(stream, 40, 24, 3, false, {Short(258, {12, 12, 12})})},
      {"jpeg-proc-lossless", Page(stream, 40, 24, 3, false, {Short(512, {14})})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Loaded l = Load(dir, c.name, c.file);
    EXPECT_TRUE(EndsCleanly(l.run));
    EXPECT_NE(l.run.exitCode, 0);
    EXPECT_EQ(l.code, 0x82660006u) << l.run.Summary();
  }
}

TEST(JpegStreams, DamagedStreamsEndWithACodeOrLoadWhatTheyHold) {
  TempDir dir;
  const StreamOptions options;
  Bytes stream = Encode(options);
  const size_t sof = FindFrame(stream), sos = FindMarker(stream, 0xDA), dht = FindMarker(stream, 0xC4);
  ASSERT_NE(sof, std::string::npos);
  ASSERT_NE(sos, std::string::npos);
  ASSERT_NE(dht, std::string::npos);
  auto patched = [&](size_t at, std::vector<uint8_t> bytes) {
    Bytes s = stream;
    for (size_t i = 0; i < bytes.size(); ++i) s[at + i] = bytes[i];
    return s;
  };
  Bytes truncated(stream.begin(), stream.begin() + long(sos + (stream.size() - sos) / 2));
  // Every segment of a kind removed.
  auto without = [&](uint8_t code) {
    Bytes s = stream;
    for (size_t at; (at = FindMarker(s, code)) != std::string::npos;) {
      size_t length = size_t(s[at + 2]) << 8 | s[at + 3];
      s.erase(s.begin() + long(at), s.begin() + long(at + 2 + length));
    }
    return s;
  };
  enum class Expect { kLoads, kLoadsOrFails, kFails };
  struct Case {
    const char* name;
    Bytes file;
    Expect expect;
    uint32_t code;  // when it fails, 0: any documented code
  } cases[] = {
      // The rows that were decoded stay; the load reports no failure.
      {"truncated-scan", Page(truncated, 40, 24, 3), Expect::kLoads, 0},
      {"byte-count-past-the-end", Page(stream, 40, 24, 3, false, {Long(279, {100000})}), Expect::kLoads, 0},
      {"strip-past-the-end", Page(stream, 40, 24, 3, false, {Long(273, {1u << 30})}), Expect::kLoads, 0},
      // libjpeg then takes the standard Huffman tables (Motion JPEG streams
      // carry none), as libtiff's decoding does.
      {"no-huffman-tables", Page(without(0xC4), 40, 24, 3), Expect::kLoads, 0},
      {"no-quantisation-tables", Page(without(0xDB), 40, 24, 3), Expect::kFails, 0x82662718},
      {"bad-marker-length", Page(patched(dht + 2, {0x00, 0x01}), 40, 24, 3), Expect::kFails, 0x82662718},
      {"frame-higher-than-the-page", Page(patched(sof + 5, {0x40, 0x00}), 40, 24, 3), Expect::kFails, 0x82662717},
      {"frame-wider-than-the-page", Page(patched(sof + 7, {0x40, 0x00}), 40, 24, 3), Expect::kFails, 0x82662717},
      {"frame-narrower-than-the-page", Page(stream, 41, 24, 3), Expect::kFails, 0x82662717},
      {"frame-lower-than-the-page", Page(stream, 40, 30, 3), Expect::kLoads, 0},
      {"grey-page-colour-frame", Page(stream, 40, 24, 1), Expect::kFails, 0x82662717},
      // libjpeg refuses both streams: a decoding error.
      {"zero-width-frame", Page(patched(sof + 7, {0x00, 0x00}), 40, 24, 3), Expect::kFails, 0x82662718},
      {"garbage-instead-of-a-stream", Page(Bytes(300, 0x5A), 40, 24, 3), Expect::kFails, 0x82662718},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Loaded l = Load(dir, c.name, c.file);
    EXPECT_TRUE(EndsCleanly(l.run));
    if (c.expect == Expect::kLoads) {
      EXPECT_EQ(l.run.exitCode, 0) << l.run.Summary();
    }
    if (c.expect == Expect::kFails) {
      EXPECT_NE(l.run.exitCode, 0);
      if (c.code) {
        EXPECT_EQ(l.code, c.code) << l.run.Summary();
      }
    }
    if (l.run.exitCode != 0) {
      EXPECT_NE(l.code, 0u) << "no code printed: " << l.run.Summary();
    }
  }
}

TEST(JpegStreams, HugeDeclaredSizeInASmallFileIsNotAllocated) {
  // A 5000 x 5000 grey page whose strip is a few hundred bytes of a
  // progressive stream declaring that size: decoding it would need a 50 MB
  // coefficient buffer per component that nothing in the file justifies.
  TempDir dir;
  StreamOptions options;
  options.components = 3;
  options.progressive = true;
  Bytes stream = Encode(options);
  const size_t sof = FindFrame(stream);
  ASSERT_NE(sof, std::string::npos);
  stream[sof + 5] = 0x13;  // 5000 lines
  stream[sof + 6] = 0x88;
  stream[sof + 7] = 0x13;  // 5000 samples per line
  stream[sof + 8] = 0x88;
  Loaded l = Load(dir, "huge", Page(stream, 5000, 5000, 3));
  EXPECT_TRUE(EndsCleanly(l.run));
  EXPECT_NE(l.run.exitCode, 0);
  EXPECT_EQ(l.code, 0x82662718u) << l.run.Summary();
}

// The segments of a stream: the tables by kind in stream order, the restart
// interval, and the entropy-coded data after the scan header.
struct Segments {
  std::vector<Bytes> quant, dc, ac;  // table bodies without their class/id byte
  uint32_t restart = 0;
  Bytes data;
};

Segments Split(const Bytes& s) {
  Segments out;
  size_t i = 2;
  while (i + 4 <= s.size() && s[i] == 0xFF) {
    const uint8_t code = s[i + 1];
    const size_t length = size_t(s[i + 2]) << 8 | s[i + 3];
    const uint8_t* body = &s[i + 4];
    if (code == 0xDB) {
      for (size_t k = 0; k + 65 <= length - 2; k += 65) out.quant.push_back(Bytes(body + k + 1, body + k + 65));
    } else if (code == 0xC4) {
      for (size_t k = 0; k + 17 <= length - 2;) {
        size_t n = 0;
        for (int j = 0; j < 16; ++j) n += body[k + 1 + j];
        (body[k] >> 4 ? out.ac : out.dc).push_back(Bytes(body + k + 1, body + k + 17 + n));
        k += 17 + n;
      }
    } else if (code == 0xDD) {
      out.restart = uint32_t(body[0]) << 8 | body[1];
    } else if (code == 0xDA) {
      size_t end = s.size() - 2;  // before EOI
      out.data.assign(s.begin() + long(i + 2 + length), s.begin() + long(end));
      break;
    }
    i += 2 + length;
  }
  return out;
}

// An old-style page without JPEGInterchangeFormat: the tables in the file,
// pointed to by JPEGQTables, JPEGDCTables and JPEGACTables (the chroma tables
// shared by both chroma components), and the entropy-coded data as the strip.
Bytes OldStylePage(const StreamOptions& options, const Segments& seg, uint16_t photometric,
                   std::vector<RawEntry> extra = {}, int tableOffsets = -1) {
  TiffBytes t;
  const int n = options.components;
  std::vector<uint32_t> q, dc, ac;
  for (int k = 0; k < n; ++k) {
    const size_t table = k == 0 ? 0 : seg.quant.size() - 1;
    q.push_back(t.AddBlob(seg.quant[table]));
    dc.push_back(t.AddBlob(seg.dc[k == 0 ? 0 : seg.dc.size() - 1]));
    ac.push_back(t.AddBlob(seg.ac[k == 0 ? 0 : seg.ac.size() - 1]));
  }
  if (tableOffsets >= 0) {
    q.resize(size_t(tableOffsets));
    dc.resize(size_t(tableOffsets));
    ac.resize(size_t(tableOffsets));
  }
  const uint32_t strip = t.AddBlob(seg.data);
  std::vector<RawEntry> e = {Long(256, {options.width}),
                             Long(257, {options.height}),
                             Short(258, std::vector<uint32_t>(size_t(n), 8)),
                             Short(259, {6}),
                             Short(262, {photometric}),
                             Long(273, {strip}),
                             Short(277, {uint32_t(n)}),
                             Long(278, {options.height}),
                             Long(279, {uint32_t(seg.data.size())}),
                             Short(512, {1}),
                             Long(519, q),
                             Long(520, dc),
                             Long(521, ac)};
  if (seg.restart) e.push_back(Short(515, {seg.restart}));
  if (photometric == 6) e.push_back(Short(530, {uint32_t(options.lumaH), uint32_t(options.lumaV)}));
  Override(e, extra);
  t.SetFirst(t.AddIfd(e));
  return t.Bytes();
}

TEST(JpegStreams, OldStylePagesFromTheirTablesLoadToLibjpegsDecoding) {
  // The stream assembled from the tables decodes to what libjpeg makes of the
  // stream the page was cut from: optimised Huffman tables (not 162 and 12
  // values), every subsampling, RGB without a colour transform, restart
  // intervals.
  struct Case {
    const char* name;
    StreamOptions options;
    uint16_t photometric;
  } cases[] = {
      {"ycbcr-2x2-optimised", {48, 32, 3, false, false, 0, true, false, 2, 2}, 6},
      {"ycbcr-2x1-standard", {40, 24, 3, false, false, 0, false, false, 2, 1}, 6},
      {"ycbcr-1x1-restarts", {40, 24, 3, false, false, 1, true, false, 1, 1}, 6},
      {"ycbcr-4x2", {64, 32, 3, false, false, 0, true, false, 4, 2}, 6},
      {"rgb", {40, 24, 3, false, false, 0, true, true, 1, 1}, 2},
      {"grey-optimised", {37, 21, 1, false, false, 0, true, false, 1, 1}, 1},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes stream = Encode(c.options);
    Segments seg = Split(stream);
    ASSERT_FALSE(seg.data.empty());
    Loaded l = Load(dir, c.name, OldStylePage(c.options, seg, c.photometric));
    ASSERT_EQ(l.run.exitCode, 0) << l.run.Summary();
    EXPECT_EQ(FirstDifference(l.image, DecodeWithLibjpeg(stream)), "");
  }
}

TEST(JpegStreams, OldStylePagesWithoutTheirTablesAreRefused) {
  StreamOptions options;
  Bytes stream = Encode(options);
  Segments seg = Split(stream);
  TempDir dir;
  struct Case {
    const char* name;
    Bytes file;
  } cases[] = {
      {"two offsets for three components", OldStylePage(options, seg, 6, {}, 2)},
      {"AC table past the end", OldStylePage(options, seg, 6, {Long(521, {1u << 30, 1u << 30, 1u << 30})})},
      {"empty JPEGQTables", OldStylePage(options, seg, 6, {Long(519, {})})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Loaded l = Load(dir, "refused", c.file);
    EXPECT_TRUE(EndsCleanly(l.run));
    EXPECT_EQ(l.code, 0x826602BCu) << l.run.Summary();
  }
}

TEST(JpegStreams, RandomDamageNeverCrashes) {
  TempDir dir;
  StreamOptions options;
  options.progressive = true;
  const Bytes streams[] = {Encode({}), Encode(options)};
  std::mt19937 random(9);
  for (int i = 0; i < 60; ++i) {
    Bytes s = streams[i % 2];
    const int flips = 1 + int(random() % 8);
    for (int k = 0; k < flips; ++k) s[random() % s.size()] = uint8_t(random());
    Loaded l = Load(dir, "random", Page(s, 40, 24, 3));
    ASSERT_TRUE(EndsCleanly(l.run)) << "case " << i;
    if (l.run.exitCode != 0) {
      EXPECT_NE(l.code, 0u) << "case " << i << ": " << l.run.Summary();
    }
  }
}

}  // namespace
}  // namespace oracle
