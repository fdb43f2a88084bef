// dnggen: writes small DNG files for the raw-processing tests, with every tag
// of raw data under the caller's control (libtiff's writer cannot make the
// lossless JPEG tiles, the odd tag types or the damaged layouts).
//
//   dnggen OUT.dng KEY=VALUE...
//
//   order      II (default) or MM
//   kind       cfa (default) or linear
//   w h        size (default 16 x 12)
//   bps spp    bits per sample (8 to 16, default 16), samples per pixel (linear)
//   bpsvalues  number of BitsPerSample values written (default: spp)
//   comp       1 (default) or 7 (lossless JPEG)
//   rps        rows per strip (default h), or tile=WxL
//   pattern    CFA pattern as four letters of R, G, B (default RGGB), or four digits
//   repeat     CFARepeatPatternDim RxC (default 2x2)
//   black      BlackLevel values, comma separated;  blacktype short|long|rational
//   blackdim   BlackLevelRepeatDim RxC
//   white      WhiteLevel values, comma separated
//   cm         ColorMatrix1: identity | srgb | none | nine values (default: a camera-like matrix)
//   cmwhere    raw (default) or main: the matrix in the IFD that owns the raw SubIFD
//   sub        1: the raw page is a SubIFD of an 8 x 8 RGB preview (the DNG layout)
//   active     ActiveArea top,left,bottom,right (the CFA pattern's phase counts from its origin)
//   lin        LinearizationTable entries: N, the table maps v to v*v/(N-1) (2^bps entries usual)
//   pred restart ljcomps ljdiv sof
//              lossless JPEG: predictor 1-7, restart interval in MCUs, components per
//              frame row (default 2 when the tile width is even, else 1), frame rows = tile
//              rows / ljdiv (default 1), SOF marker byte (default C3); predzero=1 writes 0
//   in         a 16- or 8-bit binary PPM (P6) or PGM (P5): the pixels (CFA: mosaicked
//              through the pattern; samples scaled to bps)
//   raw        writes the samples as a 16-bit PGM of w x spp by h
//   seed       pseudo-random samples' seed (default 1)
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "ljpeg_encoder.h"

namespace {

std::map<std::string, std::string> opt;

std::string Get(const std::string& k, const std::string& d) {
  auto it = opt.find(k);
  return it == opt.end() ? d : it->second;
}
long GetInt(const std::string& k, long d) { return opt.count(k) ? std::strtol(opt[k].c_str(), nullptr, 0) : d; }

std::vector<double> Numbers(const std::string& s) {
  std::vector<double> v;
  std::stringstream ss(s);
  std::string item;
  while (std::getline(ss, item, ',')) v.push_back(std::strtod(item.c_str(), nullptr));
  return v;
}

struct Writer {
  bool big = false;
  std::vector<uint8_t> bytes;
  void U8(uint8_t v) { bytes.push_back(v); }
  void U16(uint32_t v) {
    if (big) {
      U8(uint8_t(v >> 8));
      U8(uint8_t(v));
    } else {
      U8(uint8_t(v));
      U8(uint8_t(v >> 8));
    }
  }
  void U32(uint32_t v) {
    if (big) {
      U16(v >> 16);
      U16(v & 0xFFFF);
    } else {
      U16(v & 0xFFFF);
      U16(v >> 16);
    }
  }
  void Put32At(size_t at, uint32_t v) {
    Writer w;
    w.big = big;
    w.U32(v);
    std::memcpy(&bytes[at], w.bytes.data(), 4);
  }
  void Align() {
    if (bytes.size() & 1) U8(0);
  }
};

struct Entry {
  uint16_t tag, type;
  uint32_t count;
  std::vector<uint8_t> data;  // in the file's order
};

struct Ifd {
  std::vector<Entry> entries;
  bool big;
  Entry& Add(uint16_t tag, uint16_t type, uint32_t count) {
    entries.push_back({tag, type, count, {}});
    return entries.back();
  }
  void Shorts(uint16_t tag, const std::vector<uint32_t>& v) {
    Writer w{big, {}};
    for (uint32_t x : v) w.U16(x);
    Add(tag, 3, uint32_t(v.size())).data = w.bytes;
  }
  void Longs(uint16_t tag, const std::vector<uint32_t>& v, uint16_t type = 4) {
    Writer w{big, {}};
    for (uint32_t x : v) w.U32(x);
    Add(tag, type, uint32_t(v.size())).data = w.bytes;
  }
  void Bytes(uint16_t tag, const std::vector<uint8_t>& v, uint16_t type = 1) { Add(tag, type, uint32_t(v.size())).data = v; }
  void Rationals(uint16_t tag, const std::vector<double>& v, bool isSigned) {
    Writer w{big, {}};
    for (double x : v) {
      const int64_t num = int64_t(std::llround(x * 10000.0));
      w.U32(uint32_t(isSigned ? uint32_t(int32_t(num)) : uint32_t(num)));
      w.U32(10000);
    }
    Add(tag, isSigned ? 10 : 5, uint32_t(v.size())).data = w.bytes;
  }
};

// Writes the IFD at the end of w; returns its offset and where its next link is.
uint32_t WriteIfd(Writer& w, Ifd& ifd, size_t* nextLink, std::map<uint16_t, size_t>* valueAt = nullptr) {
  std::sort(ifd.entries.begin(), ifd.entries.end(), [](const Entry& a, const Entry& b) { return a.tag < b.tag; });
  // Out-of-line values first.
  std::vector<uint32_t> offsets(ifd.entries.size(), 0);
  for (size_t i = 0; i < ifd.entries.size(); ++i)
    if (ifd.entries[i].data.size() > 4) {
      w.Align();
      offsets[i] = uint32_t(w.bytes.size());
      w.bytes.insert(w.bytes.end(), ifd.entries[i].data.begin(), ifd.entries[i].data.end());
    }
  w.Align();
  const uint32_t at = uint32_t(w.bytes.size());
  w.U16(uint32_t(ifd.entries.size()));
  for (size_t i = 0; i < ifd.entries.size(); ++i) {
    const Entry& e = ifd.entries[i];
    w.U16(e.tag);
    w.U16(e.type);
    w.U32(e.count);
    if (valueAt) (*valueAt)[e.tag] = w.bytes.size();
    if (e.data.size() > 4) {
      w.U32(offsets[i]);
    } else {
      std::vector<uint8_t> d = e.data;
      d.resize(4, 0);
      w.bytes.insert(w.bytes.end(), d.begin(), d.end());
    }
  }
  *nextLink = w.bytes.size();
  w.U32(0);
  return at;
}

bool ReadPnm(const std::string& path, uint32_t* w, uint32_t* h, uint32_t* channels, std::vector<uint16_t>* out) {
  std::ifstream f(path, std::ios::binary);
  std::string magic;
  uint32_t maxval = 0;
  f >> magic >> *w >> *h >> maxval;
  f.get();
  if (!f || (magic != "P5" && magic != "P6")) return false;
  *channels = magic == "P6" ? 3 : 1;
  const size_t n = size_t(*w) * *h * *channels;
  out->resize(n);
  for (size_t i = 0; i < n; ++i) {
    uint32_t v = uint8_t(f.get());
    if (maxval > 255) v = v << 8 | uint8_t(f.get());
    (*out)[i] = uint16_t(maxval > 255 ? v * 65535ull / maxval : v * 257);
  }
  return bool(f);
}

int ColourOf(char c) { return c == 'R' ? 0 : c == 'G' ? 1 : c == 'B' ? 2 : c - '0'; }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: dnggen OUT.dng KEY=VALUE...\n");
    return 2;
  }
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    size_t eq = a.find('=');
    if (eq == std::string::npos) {
      std::fprintf(stderr, "dnggen: %s is not KEY=VALUE\n", a.c_str());
      return 2;
    }
    opt[a.substr(0, eq)] = a.substr(eq + 1);
  }
  const bool big = Get("order", "II") == "MM";
  const bool cfa = Get("kind", "cfa") == "cfa";
  uint32_t w = uint32_t(GetInt("w", 16)), h = uint32_t(GetInt("h", 12));
  const uint32_t bps = uint32_t(GetInt("bps", 16));
  const uint32_t spp = cfa ? 1 : uint32_t(GetInt("spp", 3));
  const uint32_t comp = uint32_t(GetInt("comp", 1));
  std::string pattern = Get("pattern", "RGGB");
  const uint32_t maxValue = (1u << bps) - 1;

  // Samples.
  std::vector<uint16_t> samples;
  if (opt.count("in")) {
    uint32_t pw, ph, ch;
    std::vector<uint16_t> pix;
    if (!ReadPnm(opt["in"], &pw, &ph, &ch, &pix)) {
      std::fprintf(stderr, "dnggen: cannot read %s\n", opt["in"].c_str());
      return 1;
    }
    w = pw;
    h = ph;
    samples.resize(size_t(w) * h * spp);
    // The pattern's phase counts from the ActiveArea's origin.
    uint32_t top = 0, left = 0;
    if (opt.count("active")) {
      std::vector<double> a = Numbers(opt["active"]);
      if (a.size() >= 2) {
        top = uint32_t(a[0]);
        left = uint32_t(a[1]);
      }
    }
    for (uint32_t y = 0; y < h; ++y)
      for (uint32_t x = 0; x < w; ++x)
        for (uint32_t s = 0; s < spp; ++s) {
          uint32_t c = cfa ? uint32_t(ColourOf(pattern[((y - top) & 1) * 2 + ((x - left) & 1)])) : s;
          if (ch == 1) c = 0;
          const uint32_t v16 = pix[(size_t(y) * w + x) * ch + (c < ch ? c : 0)];
          samples[(size_t(y) * w + x) * spp + s] = uint16_t((uint64_t(v16) * maxValue + 32767) / 65535);
        }
  } else {
    uint32_t state = uint32_t(GetInt("seed", 1)) * 2654435761u + 12345;
    samples.resize(size_t(w) * h * spp);
    for (auto& v : samples) {
      state = state * 1664525u + 1013904223u;
      v = uint16_t((state >> 8) % (maxValue + 1));
    }
  }

  Writer file;
  file.big = big;
  file.U8(big ? 'M' : 'I');
  file.U8(big ? 'M' : 'I');
  file.U16(42);
  file.U32(0);

  // Chunks of raw data.
  uint32_t tileW = w, tileL = uint32_t(GetInt("rps", h));
  const bool tiled = opt.count("tile") != 0;
  if (tiled) std::sscanf(opt["tile"].c_str(), "%ux%u", &tileW, &tileL);
  const uint32_t across = tiled ? (w + tileW - 1) / tileW : 1;
  const uint32_t down = (h + tileL - 1) / tileL;
  std::vector<uint32_t> chunkOffsets, chunkCounts;
  for (uint32_t ty = 0; ty < down; ++ty)
    for (uint32_t tx = 0; tx < across; ++tx) {
      const uint32_t rows = tiled ? tileL : std::min(tileL, h - ty * tileL);
      const uint32_t cols = tileW;
      std::vector<uint16_t> chunk(size_t(rows) * cols * spp, 0);
      for (uint32_t y = 0; y < rows; ++y)
        for (uint32_t x = 0; x < cols; ++x) {
          const uint32_t iy = ty * tileL + y, ix = tx * tileW + x;
          if (iy >= h || ix >= w) continue;
          for (uint32_t s = 0; s < spp; ++s)
            chunk[(size_t(y) * cols + x) * spp + s] = samples[(size_t(iy) * w + ix) * spp + s];
        }
      std::vector<uint8_t> data;
      if (comp == 7) {
        LjpegFrame f;
        const uint32_t div = uint32_t(GetInt("ljdiv", 1));
        f.components = uint32_t(GetInt("ljcomps", (cols * spp) % 2 == 0 ? 2 : 1));
        f.height = rows / div;
        f.width = cols * spp * div / f.components;
        f.precision = bps;
        f.predictor = uint32_t(GetInt("pred", 1));
        f.restartInterval = uint32_t(GetInt("restart", 0));
        f.sofMarker = uint8_t(std::strtol(Get("sof", "C3").c_str(), nullptr, 16));
        if (GetInt("predzero", 0)) f.headerPredictor = 0;
        data = EncodeLjpeg(f, chunk.data());
      } else {
        for (uint32_t y = 0; y < rows; ++y) {
          uint64_t acc = 0;
          int nbits = 0;
          for (uint32_t i = 0; i < cols * spp; ++i) {
            const uint32_t v = chunk[size_t(y) * cols * spp + i];
            if (bps == 16) {
              if (big) {
                data.push_back(uint8_t(v >> 8));
                data.push_back(uint8_t(v));
              } else {
                data.push_back(uint8_t(v));
                data.push_back(uint8_t(v >> 8));
              }
              continue;
            }
            acc = acc << bps | v;
            nbits += int(bps);
            while (nbits >= 8) {
              data.push_back(uint8_t(acc >> (nbits - 8)));
              nbits -= 8;
            }
          }
          if (nbits) data.push_back(uint8_t(acc << (8 - nbits)));
        }
      }
      file.Align();
      chunkOffsets.push_back(uint32_t(file.bytes.size()));
      chunkCounts.push_back(uint32_t(data.size()));
      file.bytes.insert(file.bytes.end(), data.begin(), data.end());
    }

  // The raw directory.
  Ifd raw{{}, big};
  const bool sub = GetInt("sub", 0) != 0;
  raw.Longs(254, {sub ? 0u : 0u});
  raw.Longs(256, {w});
  raw.Longs(257, {h});
  const uint32_t bpsValues = uint32_t(GetInt("bpsvalues", spp));
  raw.Shorts(258, std::vector<uint32_t>(bpsValues, bps));
  raw.Shorts(259, {comp});
  raw.Shorts(262, {cfa ? 32803u : 34892u});
  raw.Shorts(277, {spp});
  raw.Shorts(284, {1});
  if (tiled) {
    raw.Longs(322, {tileW});
    raw.Longs(323, {tileL});
    raw.Longs(324, chunkOffsets);
    raw.Longs(325, chunkCounts);
  } else {
    raw.Longs(273, chunkOffsets);
    raw.Longs(278, {tileL});
    raw.Longs(279, chunkCounts);
  }
  if (cfa) {
    uint32_t rr = 2, rc = 2;
    std::sscanf(Get("repeat", "2x2").c_str(), "%ux%u", &rr, &rc);
    raw.Shorts(33421, {rr, rc});
    std::vector<uint8_t> p;
    for (char c : pattern) p.push_back(uint8_t(ColourOf(c)));
    raw.Bytes(33422, p);
  }
  if (opt.count("lin")) {
    const uint32_t n = uint32_t(GetInt("lin", 0));
    std::vector<uint32_t> t(n);
    for (uint32_t i = 0; i < n; ++i) t[i] = uint32_t(uint64_t(i) * i / (n > 1 ? n - 1 : 1));
    raw.Shorts(50712, t);
  }
  if (opt.count("blackdim")) {
    uint32_t br = 1, bc = 1;
    std::sscanf(opt["blackdim"].c_str(), "%ux%u", &br, &bc);
    raw.Shorts(50713, {br, bc});
  }
  if (opt.count("black")) {
    std::vector<double> b = Numbers(opt["black"]);
    const std::string type = Get("blacktype", "rational");
    std::vector<uint32_t> ints(b.begin(), b.end());
    if (type == "short")
      raw.Shorts(50714, ints);
    else if (type == "long")
      raw.Longs(50714, ints);
    else
      raw.Rationals(50714, b, false);
  }
  if (opt.count("white")) {
    std::vector<double> v = Numbers(opt["white"]);
    raw.Longs(50717, std::vector<uint32_t>(v.begin(), v.end()));
  }
  if (opt.count("active")) {
    std::vector<double> v = Numbers(opt["active"]);
    raw.Longs(50829, std::vector<uint32_t>(v.begin(), v.end()));
  }
  std::vector<double> cm = {0.9, -0.3, -0.05, -0.4, 1.2, 0.15, -0.05, 0.2, 0.6};
  const std::string cmText = Get("cm", "camera");
  if (cmText == "identity") cm = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  if (cmText == "srgb") cm = {3.240479, -1.53715, -0.498535, -0.969256, 1.875992, 0.041556, 0.055648, -0.204043, 1.057311};
  if (cmText == "none") cm.clear();
  if (cmText != "identity" && cmText != "srgb" && cmText != "none" && cmText != "camera") cm = Numbers(cmText);
  const bool cmInMain = Get("cmwhere", "raw") == "main";

  auto dngCommon = [&](Ifd& ifd) {
    ifd.Bytes(50706, {1, 4, 0, 0});
    ifd.Bytes(50708, {'T', 'e', 's', 't', 0}, 2);
  };
  size_t link = 0;
  uint32_t first = 0;
  if (sub) {
    Ifd main{{}, big};
    dngCommon(main);
    if (cmInMain && !cm.empty()) main.Rationals(50721, cm, true);
    // An 8 x 8 RGB preview.
    std::vector<uint8_t> preview(8 * 8 * 3, 128);
    file.Align();
    const uint32_t previewAt = uint32_t(file.bytes.size());
    file.bytes.insert(file.bytes.end(), preview.begin(), preview.end());
    main.Longs(254, {1});
    main.Longs(256, {8});
    main.Longs(257, {8});
    main.Shorts(258, {8, 8, 8});
    main.Shorts(259, {1});
    main.Shorts(262, {2});
    main.Longs(273, {previewAt});
    main.Shorts(277, {3});
    main.Longs(278, {8});
    main.Longs(279, {uint32_t(preview.size())});
    main.Longs(330, {0}, 13);
    if (!cmInMain && !cm.empty()) raw.Rationals(50721, cm, true);
    size_t rawLink = 0;
    const uint32_t rawAt = WriteIfd(file, raw, &rawLink);
    std::map<uint16_t, size_t> where;
    first = WriteIfd(file, main, &link, &where);
    file.Put32At(where[330], rawAt);
  } else {
    dngCommon(raw);
    if (!cm.empty()) raw.Rationals(50721, cm, true);
    first = WriteIfd(file, raw, &link);
  }
  file.Put32At(4, first);
  std::ofstream out(argv[1], std::ios::binary);
  out.write(reinterpret_cast<const char*>(file.bytes.data()), std::streamsize(file.bytes.size()));
  if (opt.count("raw")) {
    std::ofstream r(opt["raw"], std::ios::binary);
    r << "P5\n" << w * spp << " " << h << "\n65535\n";
    for (uint16_t v : samples) {
      r.put(char(v >> 8));
      r.put(char(v & 0xFF));
    }
  }
  return out ? 0 : 1;
}
