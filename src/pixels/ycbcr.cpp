#include "pixels/ycbcr.h"

#include "container/tiff_directory.h"
#include "container/tiff_entry.h"
#include "platform/runtime.h"

namespace {

constexpr uint16_t kTagYccCoefficients = 529;
constexpr uint16_t kTagYccSubsampling = 530;

// Coefficients come from the file. Factors are kept within +-64 (16.16) so that
// every 32-bit product below is exact; real colour spaces use factors below 2.
constexpr double kFactorLimit = 4194304.0;  // 64 x 65536
// Table entries are kept where Y plus the entry stays inside the clamp table:
// red and blue within +-256, each green part within +-128 (16.16), so their sum
// shifted by 16 is within +-256. Real coefficients never reach these bounds.
constexpr int32_t kColourLimit = 256;
constexpr int32_t kGreenPartLimit = 128 << 16;

int32_t Fix(double x) {
  double v = x * 65536.0 + 0.5;
  if (v != v) return 0;  // NaN, e.g. a 0/0 rational
  if (v > kFactorLimit) v = kFactorLimit;
  if (v < -kFactorLimit) v = -kFactorLimit;
  return static_cast<int32_t>(v);  // truncates: the integer part
}

inline int32_t Clip(int32_t v, int32_t limit) { return v > limit ? limit : v < -limit ? -limit : v; }

struct YccTables {
  const uint8_t* clamp;
  const int32_t* redFromCr;
  const int32_t* blueFromCb;
  const int32_t* greenFromCr;
  const int32_t* greenFromCb;

  explicit YccTables(const uint8_t* block)
      : clamp(block + ycc::kClampOffset),
        redFromCr(reinterpret_cast<const int32_t*>(block + ycc::kRedFromCr)),
        blueFromCb(reinterpret_cast<const int32_t*>(block + ycc::kBlueFromCb)),
        greenFromCr(reinterpret_cast<const int32_t*>(block + ycc::kGreenFromCr)),
        greenFromCb(reinterpret_cast<const int32_t*>(block + ycc::kGreenFromCb)) {}
};

// Writes the pixels of one data unit's lumas that share one Cb, Cr pair.
inline uint8_t* PutLumas(uint8_t* dst, const uint8_t* luma, uint32_t n, uint8_t cb, uint8_t cr, const YccTables& t) {
  const int32_t blue = t.blueFromCb[cb];
  const int32_t green = (t.greenFromCb[cb] + t.greenFromCr[cr]) >> 16;
  const int32_t red = t.redFromCr[cr];
  for (uint32_t k = 0; k < n; ++k, dst += 3) {
    const int32_t y = luma[k];
    dst[0] = t.clamp[y + blue];
    dst[1] = t.clamp[y + green];
    dst[2] = t.clamp[y + red];
  }
  return dst;
}

template <uint32_t kH>
void Subsampled(uint8_t* dst, const uint8_t* src, uint32_t count, const YccTables& t) {
  const uint32_t units = count / kH;
  for (uint32_t u = 0; u < units; ++u, src += kH + 2) dst = PutLumas(dst, src, kH, src[kH], src[kH + 1], t);
  // Rows not a multiple of h end in a partial unit laid out as a whole one:
  // h lumas (the first count mod h used), then Cb and Cr.
  if (const uint32_t rest = count % kH) PutLumas(dst, src, rest, src[kH], src[kH + 1], t);
}

// The clamp table, then the four factor tables for the coefficients.
void BuildYccTables(uint8_t* block, double kr, double kg, double kb) {
  for (uint32_t i = 0; i < 256; ++i) {
    block[i] = 0;
    block[256 + i] = static_cast<uint8_t>(i);
    block[512 + i] = 255;
  }
  const int32_t fR = Fix(2 - 2 * kr);
  const int32_t fB = Fix(2 - 2 * kb);
  const int32_t fRG = Fix((2 - 2 * kr) * kr / kg);
  const int32_t fBG = Fix((2 - 2 * kb) * kb / kg);
  auto* redFromCr = reinterpret_cast<int32_t*>(block + ycc::kRedFromCr);
  auto* blueFromCb = reinterpret_cast<int32_t*>(block + ycc::kBlueFromCb);
  auto* greenFromCr = reinterpret_cast<int32_t*>(block + ycc::kGreenFromCr);
  auto* greenFromCb = reinterpret_cast<int32_t*>(block + ycc::kGreenFromCb);
  for (int32_t i = 0; i < 256; ++i) {
    const int32_t x = i - 128;
    redFromCr[i] = Clip((x * fR + 32768) >> 16, kColourLimit);
    blueFromCb[i] = Clip((x * fB + 32768) >> 16, kColourLimit);
    greenFromCr[i] = Clip(-(x * fRG), kGreenPartLimit);
    greenFromCb[i] = Clip(-(x * fBG) + 32768, kGreenPartLimit);
  }
}

}  // namespace

ResultCode SetUpYcc(RowConverter* c, TiffDirectory* d) {
  uint16_t factors[2] = {0, 0};
  uint32_t got = 0;
  if (const TiffEntry* e = FindEntry(&d->entries, kTagYccSubsampling)) got = ReadU16s(e, factors, 2, d->document);
  auto valid = [](uint16_t f) { return f == 1 || f == 2 || f == 4; };
  if (got != 2 || !valid(factors[0]) || !valid(factors[1])) factors[0] = factors[1] = 2;
  c->subsampleHoriz = factors[0];
  c->subsampleVert = factors[1];

  double k[3] = {0, 0, 0};
  got = 0;
  if (const TiffEntry* e = FindEntry(&d->entries, kTagYccCoefficients)) got = ReadDoubles(e, k, 3, d->document);
  if (got != 3) {
    k[0] = 0.299;
    k[1] = 0.587;
    k[2] = 0.114;
  }
  c->lumaRed = k[0];
  c->lumaGreen = k[1];
  c->lumaBlue = k[2];

  c->yccTables = static_cast<uint8_t*>(MKallocI(ycc::kBlockBytes, 255));
  if (!c->yccTables) return rc::kOutOfMemory;
  BuildYccTables(c->yccTables, c->lumaRed, c->lumaGreen, c->lumaBlue);

  if (d->bitsPerSample != 8) return rc::kUnsupportedLayout;
  const uint32_t h = c->subsampleHoriz, v = c->subsampleVert;
  // A subsampled data unit holds lumas, Cb and Cr only: TIFF gives extra
  // samples (alpha among them) no place in it, so such pages are refused.
  if ((h != 1 || v != 1) && d->samplesPerPixel != 3) return rc::kUnsupportedLayout;

  switch (h * 16 + v) {
    case 0x11: {
      // Y, Cb, Cr and the alpha byte must lie inside each pixel.
      const uint32_t stride = d->bitsPerPixel / 8;
      if (stride < 3 || uint32_t(d->alphaIndex) + 1 > stride) return rc::kUnsupportedLayout;
      c->rowFunction = YccToBgr;
      return rc::kOk;
    }
    case 0x21:
    case 0x41:
      c->rowFunction = YccSubsampledToBgr;
      break;
    case 0x22:
    case 0x42:
    case 0x44:
      c->rowFunction = YccVerticalToBgr;
      break;
    default:
      return rc::kUnsupportedLayout;
  }
  // The average size of a pixel inside a data unit; rows are sized from it.
  d->bitsPerPixel = static_cast<uint16_t>(16 / (h * v) + 8);
  return rc::kOk;
}

ResultCode YccToBgr(uint8_t* dst, const uint8_t* src, uint32_t count, RowConverter* c) {
  const YccTables t(c->yccTables);
  const uint32_t stride = c->owner->bitsPerPixel / 8;
  const uint32_t alpha = c->owner->alphaIndex;
  for (uint32_t i = 0; i < count; ++i, src += stride) {
    const int32_t y = src[0];
    const uint8_t cb = src[1], cr = src[2];
    dst[0] = t.clamp[y + t.blueFromCb[cb]];
    dst[1] = t.clamp[y + ((t.greenFromCb[cb] + t.greenFromCr[cr]) >> 16)];
    dst[2] = t.clamp[y + t.redFromCr[cr]];
    if (alpha) {
      dst[3] = src[alpha];
      dst += 4;
    } else {
      dst += 3;
    }
  }
  return rc::kOk;
}

ResultCode YccSubsampledToBgr(uint8_t* dst, const uint8_t* src, uint32_t count, RowConverter* c) {
  const YccTables t(c->yccTables);
  if (c->subsampleHoriz == 4)
    Subsampled<4>(dst, src, count, t);
  else
    Subsampled<2>(dst, src, count, t);
  return rc::kOk;
}

ResultCode YccRejectRow(uint8_t*, const uint8_t*, uint32_t, RowConverter*) { return rc::kUnsupportedLayout; }

ResultCode YccVerticalToBgr(uint8_t* dst, const uint8_t* src, uint32_t count, RowConverter* c) {
  const YccTables t(c->yccTables);
  const uint32_t h = c->subsampleHoriz, v = c->subsampleVert, unit = h * v + 2;
  const uint32_t rows = c->destinationRows < v ? c->destinationRows : v;
  const uint32_t units = (count + h - 1) / h;
  for (uint32_t r = 0; r < rows; ++r) {
    uint8_t* out = dst + int64_t(r) * c->destinationStride;
    const uint8_t* u = src;
    for (uint32_t k = 0; k < units; ++k, u += unit) {
      // The lumas of row r of the unit; a last partial unit gives count mod h.
      const uint32_t n = k + 1 < units || count % h == 0 ? h : count % h;
      out = PutLumas(out, u + r * h, n, u[h * v], u[h * v + 1], t);
    }
  }
  return rc::kOk;
}
