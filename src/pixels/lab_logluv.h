// Row functions for CIE L*a*b* (CIELab, ICCLab), LogL and LogLuv pages, and the
// colour arithmetic they share. Every row function writes 8-bit blue, green,
// red (Lab with alpha adds the alpha byte), or grey for LogL.
#pragma once

#include <cstdint>

#include "pixels/colour_math.h"
#include "pixels/row_converter.h"

// One row of the LogLuv chroma table: the starting u' of the row, the number
// of u' steps in it and the number of codes in the rows before it.
struct UvRow {
  float uStart;
  uint16_t uSteps;
  uint16_t codesBefore;
};
constexpr uint32_t kUvRowCount = 163;
constexpr uint32_t kUvCodeCount = 16289;
extern const UvRow kUvRows[kUvRowCount];

// 8-bit L*, a*, b* to CIE XYZ (D65 white, Y of white 1). iccOffset: a* and b*
// stored with 128 added (ICCLab); otherwise as signed bytes (CIELab).
void LabToXyz(uint8_t l, uint8_t a, uint8_t b, bool iccOffset, double xyz[3]);
// The 24-bit LogLuv code (10-bit log luminance, 14-bit chroma code) to XYZ.
void LogLuv24ToXyz(uint32_t code, double xyz[3]);
// The 32-bit LogLuv value (signed 16-bit log luminance, u and v bytes) to XYZ.
void LogLuv32ToXyz(uint32_t value, double xyz[3]);
// The chroma code of the 24-bit form to (u', v'); codes past the table give
// the neutral point.
void ChromaCodeToUv(uint32_t code, double* u, double* v);

// A linear channel value as a byte through 1 / gamma: clamped to 0..1 (not
// finite: 0), raised to 1 / gamma, then UnitToByte. Gamma 2.2 goes through a
// table of the steps between bytes instead of a power.
uint8_t GammaToByte(double linear, double gamma);

// XYZ through the matrix to blue, green, red, each channel scaled straight to
// a byte (no transfer curve).
void XyzToBgr(const XyzMatrix& m, const double xyz[3], uint8_t* bgr);
// The same, with the linear channel clamped to 0..1 and then raised to
// 1 / gamma before it becomes a byte.
void XyzToBgrGamma(const XyzMatrix& m, const double xyz[3], double gamma, uint8_t* bgr);

// Selected for photometric 8 and 9 with 8-bit samples and at least three
// samples per pixel (labOffsetEncoding chooses the a*, b* form).
ResultCode LabToBgr(uint8_t* destination, const uint8_t* source, uint32_t count, RowConverter* converter);
// Signed 16-bit little-endian log luminance to grey through 1 / gamma.
ResultCode LogLToGray(uint8_t* destination, const uint8_t* source, uint32_t count, RowConverter* converter);
// The same with the values in big-endian order: uncompressed LogL pages of
// "MM" files (the LogLuv codec always delivers little-endian values).
ResultCode LogLToGraySwapped(uint8_t* destination, const uint8_t* source, uint32_t count, RowConverter* converter);
// 24-bit codes, three bytes per pixel, most significant first.
ResultCode LogLuv24ToBgr(uint8_t* destination, const uint8_t* source, uint32_t count, RowConverter* converter);
// 32-bit little-endian values.
ResultCode LogLuv32ToBgr(uint8_t* destination, const uint8_t* source, uint32_t count, RowConverter* converter);
