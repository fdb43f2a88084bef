/*
 * Reduces rows of samples of many depths and formats to one byte per sample. A row function takes
 * the layout from the converter's directory and gives Scale a callable that fetches the raw bits
 * of sample s of pixel i; ScaleSample then maps those bits to a byte. Chunky and planar rows
 * differ only in that callable. Depth and format are checked in ScaledSampleLayout alone, so it
 * has to accept them before a scaling function runs.
 */
#include "pixels/scaled_samples.h"

#include <cmath>
#include <cstring>

#include "container/tiff_directory.h"
#include "container/tiff_document.h"

namespace {

// IEEE 754 half: 1 sign, 5 exponent (bias 15), 10 fraction bits.
double Half(uint64_t v) {
  const int e = int(v >> 10) & 0x1F;
  const double f = double(v & 0x3FF);
  double x;
  // Exponent 0 has no implicit leading 1. Otherwise 1024 restores it, and 25 is the bias plus the
  // 10 fraction bits: 0x3C00 has e = 15, f = 0, giving 1024 x 2^-10 = 1.
  if (e == 0)
    x = std::ldexp(f, -24);
  else if (e == 31)
    x = f ? NAN : INFINITY;
  else
    x = std::ldexp(1024.0 + f, e - 25);
  return (v >> 15) & 1 ? -x : x;
}

// The 24-bit float of TIFF writers (as DNG defines it): 1 sign, 7 exponent
// (bias 64), 16 fraction bits.
double Float24(uint64_t v) {
  const int e = int(v >> 16) & 0x7F;
  const double f = double(v & 0xFFFF);
  double x;
  // Same scheme with 80 = 64 + 16: 0x400000 has e = 64, f = 0, giving 65536 x 2^-16 = 1.
  if (e == 0)
    x = std::ldexp(f, -79);
  else if (e == 127)
    x = f ? NAN : INFINITY;
  else
    x = std::ldexp(65536.0 + f, e - 80);
  return (v >> 23) & 1 ? -x : x;
}

double FloatOf(uint64_t raw, uint32_t bits) {
  switch (bits) {
    case 16:
      return Half(raw);
    case 24:
      return Float24(raw);
    case 32: {
      // Narrowing by value first picks the low 32 bits whatever the host's byte order; copying 4
      // bytes straight from raw would not.
      const uint32_t u = uint32_t(raw);
      float f;
      std::memcpy(&f, &u, 4);
      return f;
    }
    default: {
      double d;
      std::memcpy(&d, &raw, 8);
      return d;
    }
  }
}

// Reads sample `index` of a row: whole bytes in the file's order, other
// depths from the bit stream, most significant bit first.
struct SampleReader {
  const uint8_t* row;
  uint32_t bits;
  bool big;
  uint64_t Get(uint64_t index) const {
    if (bits % 8 == 0) {
      const uint32_t n = bits / 8;
      const uint8_t* p = row + index * n;
      uint64_t v = 0;
      // Bytes 12 34 56 (hex) give 0x123456 in a big-endian file and 0x563412 in a little-endian
      // one.
      for (uint32_t k = 0; k < n; ++k) v = v << 8 | p[big ? k : n - 1 - k];
      return v;
    }
    uint64_t bit = index * bits, v = 0;
    // For 12-bit samples, index 1 starts at bit 12: the low half of byte 1, then all of byte 2.
    for (uint32_t k = 0; k < bits; ++k, ++bit) v = v << 1 | ((row[bit >> 3] >> (7 - (bit & 7))) & 1);
    return v;
  }
};

struct Layout {
  uint32_t bits, format, spp, alpha;
  bool big;
};

Layout LayoutOf(const RowConverter* c) {
  const TiffDirectory* d = c->owner;
  // Without a document, big is false and whole-byte samples are read as little-endian.
  return {d->bitsPerSample, c->sampleFormat, d->samplesPerPixel, d->alphaIndex,
          d->document && d->document->IsBigEndian()};
}

// Writes `channels` colour bytes (then alpha) per pixel; sample s of pixel i
// is read at index base(i) + s x step within the plane of s.
template <typename At>
void Scale(uint8_t* dst, uint32_t count, const Layout& l, uint32_t channels, At at) {
  for (uint32_t i = 0; i < count; ++i) {
    for (uint32_t s = 0; s < channels; ++s) *dst++ = ScaleSample(at(i, s), l.bits, l.format);
    // Index 0 means no alpha, as sample 0 is always a colour.
    if (l.alpha) *dst++ = ScaleSample(at(i, l.alpha), l.bits, l.format);
  }
}

ResultCode Chunky(uint8_t* dst, const uint8_t* src, uint32_t count, RowConverter* c, uint32_t channels) {
  const Layout l = LayoutOf(c);
  const SampleReader r{src, l.bits, l.big};
  Scale(dst, count, l, channels, [&](uint32_t i, uint32_t s) { return r.Get(uint64_t(i) * l.spp + s); });
  return rc::kOk;
}

ResultCode Planar(uint8_t* dst, const uint8_t* src, uint32_t count, RowConverter* c, uint32_t channels) {
  const Layout l = LayoutOf(c);
  // A plane's packed size rounds up to whole bytes: 5 samples of 10 bits fill 50 bits, so 7 bytes.
  const uint64_t planeBytes = SourcePlaneStride(c, (uint64_t(count) * l.bits + 7) / 8);
  Scale(dst, count, l, channels, [&](uint32_t i, uint32_t s) {
    return SampleReader{src + s * planeBytes, l.bits, l.big}.Get(i);
  });
  return rc::kOk;
}

}  // namespace

bool ScaledSampleLayout(uint32_t bits, uint32_t format) {
  switch (format) {
    case sampleformat::kUnsigned:
      return bits == 2 || bits == 6 || bits == 10 || bits == 12 || bits == 14 || bits == 24;
    case sampleformat::kSigned:
      return bits == 2 || bits == 6 || bits == 8 || bits == 10 || bits == 12 || bits == 14 || bits == 16 ||
             bits == 24 || bits == 32 || bits == 64;
    case sampleformat::kFloat:
      return bits == 16 || bits == 24 || bits == 32 || bits == 64;
    default:
      return false;
  }
}

uint8_t ScaleSample(uint64_t raw, uint32_t bits, uint32_t format) {
  if (format == sampleformat::kFloat) {
    const double x = FloatOf(raw, bits);
    if (!(x > 0)) return 0;  // NaN too
    // Clamping before the cast matters: converting infinity or a large value to uint8_t is
    // undefined.
    if (x >= 1) return 255;
    return uint8_t(x * 255.0 + 0.5);
  }
  if (format == sampleformat::kSigned) raw ^= uint64_t(1) << (bits - 1);  // adds 2^(n-1) modulo 2^n
  // The division truncates: 6-bit 32 gives 8160 / 63 = 129.
  if (bits < 8) return uint8_t(raw * 255 / ((uint64_t(1) << bits) - 1));
  return uint8_t(raw >> (bits - 8));
}

ResultCode ScaleGray(uint8_t* dst, const uint8_t* src, uint32_t count, RowConverter* c) {
  return Chunky(dst, src, count, c, 1);
}
ResultCode ScaleRgb(uint8_t* dst, const uint8_t* src, uint32_t count, RowConverter* c) {
  return Chunky(dst, src, count, c, 3);
}
ResultCode ScaleGrayPlanar(uint8_t* dst, const uint8_t* src, uint32_t count, RowConverter* c) {
  return Planar(dst, src, count, c, 1);
}
ResultCode ScaleRgbPlanar(uint8_t* dst, const uint8_t* src, uint32_t count, RowConverter* c) {
  return Planar(dst, src, count, c, 3);
}

ResultCode UnpackIndexBits(uint8_t* dst, const uint8_t* src, uint32_t count, RowConverter* c) {
  // The byte order passed here has no effect below 8 bits, where Get reads the bit stream.
  const SampleReader r{src, c->owner->bitsPerSample, false};
  for (uint32_t i = 0; i < count; ++i) dst[i] = uint8_t(r.Get(i));
  return rc::kOk;
}
