/*
 * Turns computed channel values into output bytes, clamping in double before the truncating cast:
 * 254.9 gives 254, while UnitToByte rounds, so 0.5 becomes 128.
 */
#include "pixels/colour_math.h"

#include <cmath>

uint8_t ClampToByte(double value) {
  if (!std::isfinite(value) || value <= 0.0) return 0;
  if (value >= 255.0) return 255;
  return static_cast<uint8_t>(value);
}

uint8_t UnitToByte(double value) { return ClampToByte(value * 255.0 + 0.5); }

const XyzMatrix kSrgbFromXyz = {
    {{3.240479, -1.53715, -0.498535}, {-0.969256, 1.875992, 0.041556}, {0.055648, -0.204043, 1.057311}}};

const XyzMatrix kLogLuvRgbFromXyz = {{{2.69, -1.276, -0.414}, {-1.022, 1.978, 0.044}, {0.061, -0.224, 1.163}}};
