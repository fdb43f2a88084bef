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

// (u', v') and luminance to XYZ.
void UvToXyz(double u, double v, double y, double xyz[3]) {
  const double s = 1.0 / (6.0 * u - 16.0 * v + 12.0);
  const double x = 9.0 * u * s;
  const double yc = 4.0 * v * s;
  xyz[0] = x / yc * y;
  xyz[1] = y;
  xyz[2] = (1.0 - x - yc) / yc * y;
}

inline void Product(const XyzMatrix& m, const double xyz[3], double rgb[3]) {
  for (int i = 0; i < 3; ++i) rgb[i] = m.m[i][0] * xyz[0] + m.m[i][1] * xyz[1] + m.m[i][2] * xyz[2];
}

// The transfer curve on a linear value, clamped to 0..1 first (a negative
// value has no real power; NaN and infinities give 0).
inline double Transfer(double c, double inverseGamma) {
  if (!(c > 0.0) || !std::isfinite(c)) return 0.0;
  if (c >= 1.0) return 1.0;
  return std::pow(c, inverseGamma);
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
  uint32_t lower = 0, upper = kUvRowCount;
  while (upper - lower > 1) {
    const uint32_t mid = (lower + upper) >> 1;
    const int32_t d = int32_t(code) - int32_t(kUvRows[mid].codesBefore);
    if (d > 0) {
      lower = mid;
    } else if (d < 0) {
      upper = mid;
    } else {
      lower = mid;
      break;
    }
  }
  const uint32_t column = code - kUvRows[lower].codesBefore;
  *u = double(kUvRows[lower].uStart) + (column + 0.5) * kUvStep;
  *v = kVStart + (lower + 0.5) * kUvStep;
}

void LogLuv24ToXyz(uint32_t code, double xyz[3]) {
  const uint32_t le = (code >> 14) & 0x3FF;
  if (le == 0) {
    xyz[0] = xyz[1] = xyz[2] = 0.0;
    return;
  }
  const double y = std::exp2((le + 0.5) / 64.0 - 12.0);
  double u, v;
  ChromaCodeToUv(code & 0x3FFF, &u, &v);
  UvToXyz(u, v, y, xyz);
}

void LogLuv32ToXyz(uint32_t value, double xyz[3]) {
  const int32_t l = int16_t(uint16_t(value >> 16));
  if (l <= 0) {
    xyz[0] = xyz[1] = xyz[2] = 0.0;
    return;
  }
  const double y = std::exp2((l + 0.5) / 256.0 - 64.0);
  const double u = (((value >> 8) & 0xFF) + 0.5) / 410.0;
  const double v = ((value & 0xFF) + 0.5) / 410.0;
  UvToXyz(u, v, y, xyz);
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
  bgr[0] = UnitToByte(Transfer(rgb[2], inverse));
  bgr[1] = UnitToByte(Transfer(rgb[1], inverse));
  bgr[2] = UnitToByte(Transfer(rgb[0], inverse));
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

ResultCode LogLToGray(uint8_t* destination, const uint8_t* source, uint32_t count, RowConverter* converter) {
  const double inverse = 1.0 / converter->gamma;
  for (uint32_t i = 0; i < count; ++i, source += 2) {
    const int32_t l = int16_t(uint16_t(source[0] | source[1] << 8));
    if (l <= 0) {
      destination[i] = 0;
      continue;
    }
    const double x = std::exp2(((l + 0.5) / 256.0 - 64.0) * inverse);
    destination[i] = x >= 1.0 ? 255 : uint8_t(x * 256.0);
  }
  return rc::kOk;
}

ResultCode LogLuv24ToBgr(uint8_t* destination, const uint8_t* source, uint32_t count, RowConverter* converter) {
  const double gamma = converter->gamma;
  double xyz[3];
  for (uint32_t i = 0; i < count; ++i, source += 3, destination += 3) {
    LogLuv24ToXyz(uint32_t(source[0]) << 16 | uint32_t(source[1]) << 8 | source[2], xyz);
    XyzToBgrGamma(kLogLuvRgbFromXyz, xyz, gamma, destination);
  }
  return rc::kOk;
}

ResultCode LogLuv32ToBgr(uint8_t* destination, const uint8_t* source, uint32_t count, RowConverter* converter) {
  const double gamma = converter->gamma;
  double xyz[3];
  for (uint32_t i = 0; i < count; ++i, source += 4, destination += 3) {
    const uint32_t value =
        uint32_t(source[0]) | uint32_t(source[1]) << 8 | uint32_t(source[2]) << 16 | uint32_t(source[3]) << 24;
    LogLuv32ToXyz(value, xyz);
    XyzToBgrGamma(kLogLuvRgbFromXyz, xyz, gamma, destination);
  }
  return rc::kOk;
}
