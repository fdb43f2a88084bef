// tiffgen: writes TIFF files through libtiff from a compact page description,
// for layouts that libtiff's command-line tools cannot make.
//
//   tiffgen [-B] OUT.tif WORD...        WORDs as below
//   tiffgen [-B] OUT.tif @DESCRIPTION   the same words read from a file (# starts a comment)
//
// "page" starts a new page of the main chain, "sub" a new directory of the
// current page's SubIFD chain; every other word is KEY=VALUE and applies to the
// directory started last:
//   w h          width, height (default 8x8)
//   bps spp      bits per sample (default 8), samples per pixel (default 1)
//   photo        photometric interpretation (default 1)
//   extra        ExtraSamples values, comma separated (counted in spp)
//   planar       planar configuration 1 or 2
//   rps          rows per strip;  tile=WxL  tiles instead of strips
//   comp         compression number, libtiff encodes (default 1)
//   sf pred      SampleFormat, Predictor
//   xres yres    resolution (float), unit = ResolutionUnit
//   nst          NewSubfileType (libtiff cannot write the old SubfileType)
//   cmap         ramp (default for photometric 3) | none | bw (red-first, blue-second)
//   ycc          YCbCr subsampling HxV (default 1x1 for photometric 6)
//   dng          1: add a DNGVersion tag 1.4.0.0
//   subs         chain (default): the SubIFD directories are linked through
//                their next offsets and the parent's SubIFDs tag holds one value;
//                array: libtiff's own layout, one SubIFDs value per directory
//   doc desc make model soft date artist host copy
//                the nine text tags; %HH in a value stands for the byte 0xHH
// -B writes a big-endian file.
// Pixels are deterministic: sample s of pixel (x, y) is (7x + 13y + 29s + page)
// modulo 2^bps, packed most significant bit first.
#include <tiffio.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Dir {
  std::map<std::string, std::string> kv;
  std::vector<Dir> subs;  // SubIFD chain of a main-chain page
};

[[noreturn]] void Die(const std::string& msg) {
  std::fprintf(stderr, "tiffgen: %s\n", msg.c_str());
  std::exit(2);
}

std::string Unescape(const std::string& v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '%' && i + 2 < v.size()) {
      out.push_back(static_cast<char>(std::strtoul(v.substr(i + 1, 2).c_str(), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(v[i]);
    }
  }
  return out;
}

long Num(const Dir& d, const char* key, long def) {
  auto it = d.kv.find(key);
  if (it == d.kv.end()) return def;
  char* end = nullptr;
  long v = std::strtol(it->second.c_str(), &end, 0);
  if (!end || *end) Die(std::string("not a number: ") + key + "=" + it->second);
  return v;
}

bool Has(const Dir& d, const char* key) { return d.kv.count(key) != 0; }

std::vector<long> NumList(const std::string& s) {
  std::vector<long> out;
  std::stringstream ss(s);
  std::string item;
  while (std::getline(ss, item, ',')) out.push_back(std::strtol(item.c_str(), nullptr, 0));
  return out;
}

std::pair<long, long> Pair(const std::string& s) {
  auto x = s.find('x');
  if (x == std::string::npos) Die("expected WxH: " + s);
  return {std::strtol(s.substr(0, x).c_str(), nullptr, 0), std::strtol(s.substr(x + 1).c_str(), nullptr, 0)};
}

// Packs values of `bits` bits most significant bit first; 16-, 32- and 64-bit
// samples are stored in host order (libtiff swaps them for the file).
class BitPacker {
 public:
  BitPacker(std::vector<uint8_t>& out, int bits) : out_(out), bits_(bits) {}
  void Put(uint64_t v) {
    if (bits_ == 64) {
      const uint8_t* p = reinterpret_cast<const uint8_t*>(&v);
      out_.insert(out_.end(), p, p + 8);
      return;
    }
    if (bits_ == 16) {
      uint16_t s = static_cast<uint16_t>(v);
      const uint8_t* p = reinterpret_cast<const uint8_t*>(&s);
      out_.insert(out_.end(), p, p + 2);
      return;
    }
    if (bits_ == 32) {
      const uint32_t w = static_cast<uint32_t>(v);
      const uint8_t* p = reinterpret_cast<const uint8_t*>(&w);
      out_.insert(out_.end(), p, p + 4);
      return;
    }
    for (int b = bits_ - 1; b >= 0; --b) {
      if (used_ == 0) out_.push_back(0);
      if ((v >> b) & 1) out_.back() |= static_cast<uint8_t>(0x80 >> used_);
      used_ = (used_ + 1) & 7;
    }
  }
  void EndRow() { used_ = 0; }

 private:
  std::vector<uint8_t>& out_;
  int bits_;
  int used_ = 0;
};

struct Layout {
  uint32_t w, h, bps, spp, planar;
  uint32_t seed;
  uint64_t Sample(uint32_t x, uint32_t y, uint32_t s) const {
    uint64_t v = uint64_t(x) * 7 + uint64_t(y) * 13 + uint64_t(s) * 29 + seed;
    if (bps == 64) return v * 0x9E3779B97F4A7C15ull;
    if (bps >= 32) return static_cast<uint32_t>(v * 2654435761u);
    return v & ((uint64_t(1) << bps) - 1);
  }
  // Bytes of the rectangle [x0, x0+cw) x [y0, y0+ch) for one plane (or all
  // samples when chunky), padded to cw columns as tiles require.
  std::vector<uint8_t> Block(uint32_t x0, uint32_t y0, uint32_t cw, uint32_t ch, int plane) const {
    std::vector<uint8_t> out;
    BitPacker pk(out, static_cast<int>(bps));
    for (uint32_t y = y0; y < y0 + ch; ++y) {
      for (uint32_t x = x0; x < x0 + cw; ++x) {
        bool inside = x < w && y < h;
        if (plane < 0) {
          for (uint32_t s = 0; s < spp; ++s) pk.Put(inside ? Sample(x, y, s) : 0);
        } else {
          pk.Put(inside ? Sample(x, y, static_cast<uint32_t>(plane)) : 0);
        }
      }
      pk.EndRow();
    }
    return out;
  }
};

void SetText(TIFF* tif, const Dir& d, const char* key, ttag_t tag) {
  auto it = d.kv.find(key);
  if (it != d.kv.end()) {
    std::string v = Unescape(it->second);
    if (!TIFFSetField(tif, tag, v.c_str())) Die(std::string("cannot set ") + key);
  }
}

void WriteColourMap(TIFF* tif, const Dir& d, uint32_t bps, uint32_t photo) {
  std::string mode = d.kv.count("cmap") ? d.kv.at("cmap") : (photo == 3 ? "ramp" : "none");
  if (mode == "none") return;
  if (bps > 16) Die("colour map needs bps <= 16");
  size_t n = size_t(1) << bps;
  std::vector<uint16_t> r(n), g(n), b(n);
  if (mode == "ramp") {
    for (size_t i = 0; i < n; ++i) {
      r[i] = static_cast<uint16_t>((i * 65535) / (n - 1));
      g[i] = static_cast<uint16_t>(65535 - r[i]);
      b[i] = static_cast<uint16_t>((i * 40503) & 0xFFFF);
    }
  } else if (mode == "bw") {
    // Entry 0 blue only, entry 1 red only (the rest black).
    b[0] = 65535;
    if (n > 1) r[1] = 65535;
  } else {
    Die("unknown cmap " + mode);
  }
  if (!TIFFSetField(tif, TIFFTAG_COLORMAP, r.data(), g.data(), b.data())) Die("cannot set colour map");
}

void WriteDirectoryContent(TIFF* tif, const Dir& d, uint32_t seed, uint16_t subCount) {
  Layout L{};
  L.w = static_cast<uint32_t>(Num(d, "w", 8));
  L.h = static_cast<uint32_t>(Num(d, "h", 8));
  L.bps = static_cast<uint32_t>(Num(d, "bps", 8));
  L.spp = static_cast<uint32_t>(Num(d, "spp", 1));
  L.planar = static_cast<uint32_t>(Num(d, "planar", 1));
  L.seed = seed;
  uint32_t photo = static_cast<uint32_t>(Num(d, "photo", 1));
  uint32_t comp = static_cast<uint32_t>(Num(d, "comp", 1));

  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, L.w);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, L.h);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, L.bps);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, L.spp);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, photo);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, L.planar);
  if (!TIFFSetField(tif, TIFFTAG_COMPRESSION, comp)) Die("compression not available: " + std::to_string(comp));
  if (Has(d, "sf")) TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, static_cast<uint32_t>(Num(d, "sf", 1)));
  if (Has(d, "pred")) TIFFSetField(tif, TIFFTAG_PREDICTOR, static_cast<uint32_t>(Num(d, "pred", 1)));
  if (Has(d, "extra")) {
    std::vector<long> ev = NumList(d.kv.at("extra"));
    std::vector<uint16_t> e(ev.begin(), ev.end());
    if (!TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, static_cast<uint16_t>(e.size()), e.data())) Die("extra samples");
  }
  if (photo == 6) {
    auto [sh, sv] = Pair(d.kv.count("ycc") ? d.kv.at("ycc") : "1x1");
    TIFFSetField(tif, TIFFTAG_YCBCRSUBSAMPLING, static_cast<uint16_t>(sh), static_cast<uint16_t>(sv));
  }
  if (Has(d, "xres")) TIFFSetField(tif, TIFFTAG_XRESOLUTION, std::strtod(d.kv.at("xres").c_str(), nullptr));
  if (Has(d, "yres")) TIFFSetField(tif, TIFFTAG_YRESOLUTION, std::strtod(d.kv.at("yres").c_str(), nullptr));
  if (Has(d, "unit")) TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, static_cast<uint32_t>(Num(d, "unit", 2)));
  if (Has(d, "nst")) TIFFSetField(tif, TIFFTAG_SUBFILETYPE, static_cast<uint32_t>(Num(d, "nst", 0)));
  if (Num(d, "dng", 0)) {
    static const uint8_t version[4] = {1, 4, 0, 0};
    TIFFSetField(tif, TIFFTAG_DNGVERSION, version);
  }
  SetText(tif, d, "doc", TIFFTAG_DOCUMENTNAME);
  SetText(tif, d, "desc", TIFFTAG_IMAGEDESCRIPTION);
  SetText(tif, d, "make", TIFFTAG_MAKE);
  SetText(tif, d, "model", TIFFTAG_MODEL);
  SetText(tif, d, "soft", TIFFTAG_SOFTWARE);
  SetText(tif, d, "date", TIFFTAG_DATETIME);
  SetText(tif, d, "artist", TIFFTAG_ARTIST);
  SetText(tif, d, "host", TIFFTAG_HOSTCOMPUTER);
  SetText(tif, d, "copy", TIFFTAG_COPYRIGHT);
  if (photo == 3 || Has(d, "cmap")) WriteColourMap(tif, d, L.bps, photo);
  if (subCount) {
    std::vector<toff_t> zeros(subCount, 0);
    TIFFSetField(tif, TIFFTAG_SUBIFD, subCount, zeros.data());
  }

  int planes = L.planar == 2 ? static_cast<int>(L.spp) : 1;
  if (Has(d, "tile")) {
    auto [tw, tl] = Pair(d.kv.at("tile"));
    TIFFSetField(tif, TIFFTAG_TILEWIDTH, static_cast<uint32_t>(tw));
    TIFFSetField(tif, TIFFTAG_TILELENGTH, static_cast<uint32_t>(tl));
    for (int p = 0; p < planes; ++p)
      for (uint32_t y = 0; y < L.h; y += tl)
        for (uint32_t x = 0; x < L.w; x += tw) {
          auto buf = L.Block(x, y, tw, tl, L.planar == 2 ? p : -1);
          uint32_t tile = TIFFComputeTile(tif, x, y, 0, static_cast<uint16_t>(p));
          if (TIFFWriteEncodedTile(tif, tile, buf.data(), static_cast<tmsize_t>(buf.size())) < 0)
            Die("tile write failed");
        }
  } else {
    uint32_t rps = static_cast<uint32_t>(Num(d, "rps", L.h ? L.h : 1));
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, rps);
    for (int p = 0; p < planes; ++p)
      for (uint32_t y = 0; y < L.h; y += rps) {
        uint32_t rows = std::min(rps, L.h - y);
        auto buf = L.Block(0, y, L.w, rows, L.planar == 2 ? p : -1);
        uint32_t strip = TIFFComputeStrip(tif, y, static_cast<uint16_t>(p));
        if (TIFFWriteEncodedStrip(tif, strip, buf.data(), static_cast<tmsize_t>(buf.size())) < 0)
          Die("strip write failed");
      }
  }
}

// Raw patching for SubIFD chains: libtiff writes one SubIFDs value per sub
// directory and leaves each sub directory's next offset 0.
struct RawFile {
  std::vector<uint8_t> b;
  bool be = false;
  uint32_t U16(size_t o) const { return be ? (b[o] << 8 | b[o + 1]) : (b[o] | b[o + 1] << 8); }
  uint32_t U32(size_t o) const {
    return be ? (uint32_t(b[o]) << 24 | b[o + 1] << 16 | b[o + 2] << 8 | b[o + 3])
              : (b[o] | b[o + 1] << 8 | b[o + 2] << 16 | uint32_t(b[o + 3]) << 24);
  }
  void Put32(size_t o, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[o + i] = static_cast<uint8_t>(be ? v >> (24 - 8 * i) : v >> (8 * i));
  }
};

void ChainSubIfds(const char* path, const std::vector<uint32_t>& parentsWithChains) {
  std::ifstream in(path, std::ios::binary);
  RawFile f;
  f.b.assign(std::istreambuf_iterator<char>(in), {});
  in.close();
  f.be = f.b.size() > 1 && f.b[0] == 'M';
  for (uint32_t parent : parentsWithChains) {
    uint32_t n = f.U16(parent);
    for (uint32_t i = 0; i < n; ++i) {
      size_t e = parent + 2 + 12 * i;
      if (f.U16(e) != TIFFTAG_SUBIFD) continue;
      uint32_t count = f.U32(e + 4);
      std::vector<uint32_t> offs;
      if (count == 1) {
        offs.push_back(f.U32(e + 8));
      } else {
        uint32_t at = f.U32(e + 8);
        for (uint32_t k = 0; k < count; ++k) offs.push_back(f.U32(at + 4 * k));
      }
      for (size_t k = 0; k + 1 < offs.size(); ++k) {
        uint32_t sub = offs[k];
        f.Put32(sub + 2 + 12 * f.U16(sub), offs[k + 1]);
      }
      // One value (LONG or IFD type), held in the entry itself.
      f.Put32(e + 4, 1);
      f.Put32(e + 8, offs[0]);
    }
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(f.b.data()), static_cast<std::streamsize>(f.b.size()));
}

std::vector<std::string> ReadWords(int argc, char** argv, int first) {
  std::vector<std::string> words;
  for (int i = first; i < argc; ++i) {
    std::string a = argv[i];
    if (!a.empty() && a[0] == '@') {
      std::ifstream in(a.substr(1));
      if (!in) Die("cannot read " + a.substr(1));
      std::string line;
      while (std::getline(in, line)) {
        auto hash = line.find('#');
        if (hash != std::string::npos) line.resize(hash);
        std::stringstream ss(line);
        std::string w;
        while (ss >> w) words.push_back(w);
      }
    } else {
      words.push_back(a);
    }
  }
  return words;
}

}  // namespace

int main(int argc, char** argv) {
  int i = 1;
  bool bigEndian = false;
  if (i < argc && std::strcmp(argv[i], "-B") == 0) {
    bigEndian = true;
    ++i;
  }
  if (i >= argc) {
    std::fprintf(stderr, "usage: tiffgen [-B] OUT.tif (page|sub|KEY=VALUE)... | @FILE\n");
    return 2;
  }
  const char* outPath = argv[i++];
  std::vector<Dir> pages;
  Dir* current = nullptr;
  for (const std::string& w : ReadWords(argc, argv, i)) {
    if (w == "page") {
      pages.emplace_back();
      current = &pages.back();
    } else if (w == "sub") {
      if (pages.empty()) Die("sub before the first page");
      pages.back().subs.emplace_back();
      current = &pages.back().subs.back();
    } else {
      auto eq = w.find('=');
      if (eq == std::string::npos) Die("expected KEY=VALUE: " + w);
      if (!current) {
        pages.emplace_back();
        current = &pages.back();
      }
      current->kv[w.substr(0, eq)] = w.substr(eq + 1);
    }
  }
  if (pages.empty()) pages.emplace_back();

  TIFF* tif = TIFFOpen(outPath, bigEndian ? "wb" : "wl");
  if (!tif) Die(std::string("cannot create ") + outPath);
  std::vector<uint32_t> chainParents;
  uint32_t seed = 0;
  for (const Dir& p : pages) {
    uint16_t subCount = static_cast<uint16_t>(p.subs.size());
    WriteDirectoryContent(tif, p, seed++, subCount);
    if (!TIFFWriteDirectory(tif)) Die("directory write failed");
    for (const Dir& s : p.subs) {
      WriteDirectoryContent(tif, s, seed++, 0);
      if (!TIFFWriteDirectory(tif)) Die("sub directory write failed");
    }
  }
  TIFFClose(tif);

  // Find the pages whose SubIFD arrays are to become chains.
  bool anyChain = false;
  for (const Dir& p : pages)
    if (p.subs.size() > 1 && (p.kv.count("subs") == 0 || p.kv.at("subs") == "chain")) anyChain = true;
  if (anyChain) {
    TIFF* rd = TIFFOpen(outPath, "r");
    if (!rd) Die("cannot reopen");
    size_t k = 0;
    do {
      const Dir& p = pages.at(k++);
      if (p.subs.size() > 1 && (p.kv.count("subs") == 0 || p.kv.at("subs") == "chain"))
        chainParents.push_back(static_cast<uint32_t>(TIFFCurrentDirOffset(rd)));
    } while (k < pages.size() && TIFFReadDirectory(rd));
    TIFFClose(rd);
    ChainSubIfds(outPath, chainParents);
  }
  return 0;
}
