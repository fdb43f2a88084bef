// Colour mathematics shared by the floating-point conversions (CIE L*a*b*,
// LogL, LogLuv) and DNG raw processing: the rule that turns a computed channel
// value into an output byte, and the XYZ-to-RGB matrices.
#pragma once

#include <cstdint>

// A channel value already scaled to the byte range, as a byte: clamped to
// 0..255 in double precision first, so that no value is converted to an
// integer outside the byte range; then the integer part (truncated toward
// zero). A value that is not finite (NaN, either infinity) gives 0.
uint8_t ClampToByte(double value);

// A linear channel value in 0..1 as a byte: ClampToByte(value x 255 + 0.5).
uint8_t UnitToByte(double value);

// Rows give red, green and blue from X, Y and Z.
struct XyzMatrix {
  double m[3][3];
};
// sRGB primaries, D65 white.
extern const XyzMatrix kSrgbFromXyz;
// The primaries of the LogLuv encoding's reference conversion.
extern const XyzMatrix kLogLuvRgbFromXyz;
