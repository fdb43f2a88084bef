#include "pixels/lab_logluv.h"

#include <cmath>
#include <cstring>

#include "container/tiff_directory.h"

const UvRow kUvRows[kUvRowCount] = {
#include "pixels/uv_rows_table.inc"
};

namespace {

constexpr double kSixteenOver116 = 16.0 / 116.0;
// The cell size and first v' of the chroma table are single-precision values
// of the encoding, widened.
constexpr double kUvStep = double(0.0035f);
constexpr double kVStart = double(0.01694f);
constexpr double kNeutralU = 0.210526316;
constexpr double kNeutralV = 0.473684211;

// (u', v') and luminance to XYZ: x / y = 9u / 4v and (1 - x - y) / y =
// (12 - 3u - 20v) / 4v, with quarterOverV = 1 / 4v.
inline void UvToXyz(double u, double v, double quarterOverV, double y, double xyz[3]) {
  xyz[0] = 9.0 * u * quarterOverV * y;
  xyz[1] = y;
  xyz[2] = (12.0 - 3.0 * u - 20.0 * v) * quarterOverV * y;
}

inline void Product(const XyzMatrix& m, const double xyz[3], double rgb[3]) {
  for (int i = 0; i < 3; ++i) rgb[i] = m.m[i][0] * xyz[0] + m.m[i][1] * xyz[1] + m.m[i][2] * xyz[2];
}

// The channel byte of a linear value through 1 / 2.2 without a power per
// value: byte k (1..255) begins where c^(1/2.2) x 255 + 0.5 reaches k, at
// c = ((k - 0.5) / 255)^2.2. The buckets are 1/256 of an octave of c (the
// exponent and top eight mantissa bits of the double), narrower than the gap
// between two steps anywhere in 2^-20..1, so a bucket's byte at its lower
// edge is at most one step below the value's; below 2^-20 every value is 0.
constexpr double kTableGamma = 2.2;
struct GammaBytes {
  static constexpr uint32_t kOctaves = 20;
  static constexpr uint64_t kFirstExponent = 1023 - kOctaves;  // biased exponent of 2^-20
  static constexpr uint32_t kBuckets = kOctaves << 8;
  double threshold[257];
  uint8_t start[kBuckets];
  GammaBytes() {
    threshold[0] = 0.0;
    for (uint32_t k = 1; k < 256; ++k) threshold[k] = std::pow((k - 0.5) / 255.0, kTableGamma);
    threshold[256] = 2.0;  // above every clamped value
    uint32_t b = 0;
    for (uint32_t i = 0; i < kBuckets; ++i) {
      const uint64_t bits = (uint64_t(i) + (kFirstExponent << 8)) << 44;
      double edge;
      std::memcpy(&edge, &bits, sizeof edge);
      while (b < 255 && edge >= threshold[b + 1]) ++b;
      start[i] = uint8_t(b);
    }
  }
  // c in 0..1 (exclusive).
  uint8_t Byte(double c) const {
    uint64_t bits;
    std::memcpy(&bits, &c, sizeof bits);
    const uint64_t top = bits >> 44;
    if (top < (kFirstExponent << 8)) return 0;
    uint32_t b = start[top - (kFirstExponent << 8)];
    b += c >= threshold[b + 1];
    return uint8_t(b);
  }
};

const GammaBytes& Gamma22() {
  static const GammaBytes table;
  return table;
}

// What the LogLuv codes map to, computed once: the chroma row of every
// 14-bit code of the table (the row whose codes hold it), v' and 1 / 4v' of
// every row, u', v' and 1 / 4v' of every byte of the 32-bit form, the
// luminance of every 10-bit code, and powers of two for the 16-bit one.
struct LogLuvTables {
  uint8_t rowOf[kUvCodeCount];
  double rowV[kUvRowCount], rowQuarterOverV[kUvRowCount];
  double byteUv[256], byteQuarterOverV[256];
  double luminance10[1024];
  double fraction16[256], power16[128];
  LogLuvTables() {
    for (uint32_t row = 0; row < kUvRowCount; ++row) {
      for (uint32_t k = 0; k < kUvRows[row].uSteps; ++k) rowOf[kUvRows[row].codesBefore + k] = uint8_t(row);
      rowV[row] = kVStart + (row + 0.5) * kUvStep;
      rowQuarterOverV[row] = 1.0 / (4.0 * rowV[row]);
    }
    for (uint32_t b = 0; b < 256; ++b) {
      byteUv[b] = (b + 0.5) / 410.0;
      byteQuarterOverV[b] = 1.0 / (4.0 * byteUv[b]);
      fraction16[b] = std::exp2((b + 0.5) / 256.0);
    }
    for (uint32_t le = 0; le < 1024; ++le) luminance10[le] = std::exp2((le + 0.5) / 64.0 - 12.0);
    for (uint32_t k = 0; k < 128; ++k) power16[k] = std::ldexp(1.0, int(k) - 64);
  }
};

const LogLuvTables& Tables() {
  static const LogLuvTables tables;
  return tables;
}

// LogL grey for every positive 15-bit code at gamma 2.2, by the formula of
// LogLToGray.
struct LogLGreys {
  uint8_t grey[32768];
  LogLGreys() {
    grey[0] = 0;
    for (uint32_t l = 1; l < 32768; ++l) {
      const double x = std::exp2(((l + 0.5) / 256.0 - 64.0) / kTableGamma);
      grey[l] = x >= 1.0 ? 255 : uint8_t(x * 256.0);
    }
  }
};

const LogLGreys& Greys() {
  static const LogLGreys table;
  return table;
}

inline uint8_t GammaByte(double c, double inverseGamma, const GammaBytes* table) {
  if (!(c > 0.0) || !std::isfinite(c)) return 0;
  if (c >= 1.0) return 255;
  return table ? table->Byte(c) : UnitToByte(std::pow(c, inverseGamma));
}

}  // namespace

void LabToXyz(uint8_t l, uint8_t a, uint8_t b, bool iccOffset, double xyz[3]) {
  const double lStar = l * 100.0 / 255.0;
  const double aStar = iccOffset ? double(a) - 128.0 : double(int8_t(a));
  const double bStar = iccOffset ? double(b) - 128.0 : double(int8_t(b));
  double fy = (lStar + 16.0) / 116.0;
  double y = fy * fy * fy;
  if (y < 0.008856) y = lStar / 903.3;
  if (!(y > 0.008856)) fy = 7.787 * y + kSixteenOver116;
  const double fx = aStar / 500.0 + fy;
  const double x = fx > 0.206893 ? fx * fx * fx : (fx - kSixteenOver116) / 7.787;
  const double fz = fy - bStar / 200.0;
  const double z = fz > 0.206893 ? fz * fz * fz : (fz - kSixteenOver116) / 7.787;
  xyz[0] = x * 0.950456;
  xyz[1] = y;
  xyz[2] = z * 1.088754;
}

void ChromaCodeToUv(uint32_t code, double* u, double* v) {
  if (code >= kUvCodeCount) {
    *u = kNeutralU;
    *v = kNeutralV;
    return;
  }
  const LogLuvTables& t = Tables();
  const uint32_t row = t.rowOf[code];
  *u = double(kUvRows[row].uStart) + (code - kUvRows[row].codesBefore + 0.5) * kUvStep;
  *v = t.rowV[row];
}

void LogLuv24ToXyz(uint32_t code, double xyz[3]) {
  const uint32_t le = (code >> 14) & 0x3FF;
  if (le == 0) {
    xyz[0] = xyz[1] = xyz[2] = 0.0;
    return;
  }
  const LogLuvTables& t = Tables();
  const double y = t.luminance10[le];
  const uint32_t ce = code & 0x3FFF;
  if (ce >= kUvCodeCount) {
    UvToXyz(kNeutralU, kNeutralV, 1.0 / (4.0 * kNeutralV), y, xyz);
    return;
  }
  const uint32_t row = t.rowOf[ce];
  const double u = double(kUvRows[row].uStart) + (ce - kUvRows[row].codesBefore + 0.5) * kUvStep;
  UvToXyz(u, t.rowV[row], t.rowQuarterOverV[row], y, xyz);
}

void LogLuv32ToXyz(uint32_t value, double xyz[3]) {
  const int32_t l = int16_t(uint16_t(value >> 16));
  if (l <= 0) {
    xyz[0] = xyz[1] = xyz[2] = 0.0;
    return;
  }
  const LogLuvTables& t = Tables();
  // 2^((L + 0.5) / 256 - 64) = 2^((low byte + 0.5) / 256) x 2^(high byte - 64).
  const double y = t.fraction16[l & 0xFF] * t.power16[l >> 8];
  const uint32_t uc = (value >> 8) & 0xFF, vc = value & 0xFF;
  UvToXyz(t.byteUv[uc], t.byteUv[vc], t.byteQuarterOverV[vc], y, xyz);
}

uint8_t GammaToByte(double linear, double gamma) {
  return GammaByte(linear, 1.0 / gamma, gamma == kTableGamma ? &Gamma22() : nullptr);
}

void XyzToBgr(const XyzMatrix& m, const double xyz[3], uint8_t* bgr) {
  double rgb[3];
  Product(m, xyz, rgb);
  bgr[0] = UnitToByte(rgb[2]);
  bgr[1] = UnitToByte(rgb[1]);
  bgr[2] = UnitToByte(rgb[0]);
}

void XyzToBgrGamma(const XyzMatrix& m, const double xyz[3], double gamma, uint8_t* bgr) {
  double rgb[3];
  Product(m, xyz, rgb);
  const double inverse = 1.0 / gamma;
  const GammaBytes* table = gamma == kTableGamma ? &Gamma22() : nullptr;
  bgr[0] = GammaByte(rgb[2], inverse, table);
  bgr[1] = GammaByte(rgb[1], inverse, table);
  bgr[2] = GammaByte(rgb[0], inverse, table);
}

ResultCode LabToBgr(uint8_t* destination, const uint8_t* source, uint32_t count, RowConverter* converter) {
  const TiffDirectory* d = converter->owner;
  const uint32_t stride = d->bitsPerPixel / 8;
  const uint32_t alpha = d->alphaIndex;
  const bool icc = converter->labOffsetEncoding != 0;
  double xyz[3];
  for (uint32_t i = 0; i < count; ++i, source += stride) {
    LabToXyz(source[0], source[1], source[2], icc, xyz);
    XyzToBgr(kSrgbFromXyz, xyz, destination);
    if (alpha) {
      destination[3] = source[alpha];
      destination += 4;
    } else {
      destination += 3;
    }
  }
  return rc::kOk;
}

namespace {
// LogL values to grey; low and high: the byte offsets of the value's halves.
ResultCode LogLRow(uint8_t* destination, const uint8_t* source, uint32_t count, double gamma, uint32_t low,
                   uint32_t high) {
  if (gamma == kTableGamma) {
    const uint8_t* grey = Greys().grey;
    for (uint32_t i = 0; i < count; ++i, source += 2) {
      const int32_t l = int16_t(uint16_t(source[low] | source[high] << 8));
      destination[i] = l <= 0 ? 0 : grey[l];
    }
    return rc::kOk;
  }
  const double inverse = 1.0 / gamma;
  for (uint32_t i = 0; i < count; ++i, source += 2) {
    const int32_t l = int16_t(uint16_t(source[low] | source[high] << 8));
    if (l <= 0) {
      destination[i] = 0;
      continue;
    }
    const double x = std::exp2(((l + 0.5) / 256.0 - 64.0) * inverse);
    destination[i] = x >= 1.0 ? 255 : uint8_t(x * 256.0);
  }
  return rc::kOk;
}
}  // namespace

ResultCode LogLToGray(uint8_t* destination, const uint8_t* source, uint32_t count, RowConverter* converter) {
  return LogLRow(destination, source, count, converter->gamma, 0, 1);
}

ResultCode LogLToGraySwapped(uint8_t* destination, const uint8_t* source, uint32_t count, RowConverter* converter) {
  return LogLRow(destination, source, count, converter->gamma, 1, 0);
}

ResultCode LogLuv24ToBgr(uint8_t* destination, const uint8_t* source, uint32_t count, RowConverter* converter) {
  const double gamma = converter->gamma, inverse = 1.0 / gamma;
  const GammaBytes* table = gamma == kTableGamma ? &Gamma22() : nullptr;
  double xyz[3], rgb[3];
  for (uint32_t i = 0; i < count; ++i, source += 3, destination += 3) {
    LogLuv24ToXyz(uint32_t(source[0]) << 16 | uint32_t(source[1]) << 8 | source[2], xyz);
    Product(kLogLuvRgbFromXyz, xyz, rgb);
    destination[0] = GammaByte(rgb[2], inverse, table);
    destination[1] = GammaByte(rgb[1], inverse, table);
    destination[2] = GammaByte(rgb[0], inverse, table);
  }
  return rc::kOk;
}

ResultCode LogLuv32ToBgr(uint8_t* destination, const uint8_t* source, uint32_t count, RowConverter* converter) {
  const double gamma = converter->gamma, inverse = 1.0 / gamma;
  const GammaBytes* table = gamma == kTableGamma ? &Gamma22() : nullptr;
  double xyz[3], rgb[3];
  for (uint32_t i = 0; i < count; ++i, source += 4, destination += 3) {
    const uint32_t value =
        uint32_t(source[0]) | uint32_t(source[1]) << 8 | uint32_t(source[2]) << 16 | uint32_t(source[3]) << 24;
    LogLuv32ToXyz(value, xyz);
    Product(kLogLuvRgbFromXyz, xyz, rgb);
    destination[0] = GammaByte(rgb[2], inverse, table);
    destination[1] = GammaByte(rgb[1], inverse, table);
    destination[2] = GammaByte(rgb[0], inverse, table);
  }
  return rc::kOk;
}
