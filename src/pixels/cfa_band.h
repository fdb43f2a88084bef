// The band of a CFA page that the demosaic reads: full-width rows of
// normalised samples (0..65535 for 0..1), kept in a ring of one strip's or
// tile row's height plus the rows the interpolation reaches above and below.
// Strips and tiles deliver their rows in the file's order; a row of the image
// is complete when every tile across has delivered it, and is demosaiced and
// written to the host image once the rows below it that it needs are complete
// too (or the page ends: then down to the last row any data arrived for, the
// rows below staying as the host image holds them). Memory: ring rows x width x 2 bytes, whatever the
// page height: a tile row's height plus 6 rows for tiled pages, 8 rows for
// strips.
//
// Demosaic: gradient-corrected interpolation of the missing two colours at
// every pixel (5 x 5 kernels, the Laplacian of the pixel's own colour
// corrects the bilinear estimate), for every 2 x 2 arrangement whose doubled
// colour lies on a diagonal; other arrangements take the mean of their
// 3 x 3 neighbours of each colour. The active area's edges are mirrored.
#pragma once

#include <cstdint>

#include "platform/host_abi.h"

struct RawProcessor;
struct CfaBand;

CfaBand* CreateCfaBand(const RawProcessor* processor, uint32_t chunkHeight);
void DestroyCfaBand(CfaBand* band);
// Stores count samples of image row `row` from column x0.
ResultCode DeliverCfaRow(CfaBand* band, const RawProcessor* processor, PixelAccess* access, uint32_t row,
                         uint32_t x0, uint32_t count, const uint16_t* values);
// Writes the rows that can be written (all remaining rows when `all`).
ResultCode FlushCfaBand(CfaBand* band, const RawProcessor* processor, PixelAccess* access, bool all);

// One demosaiced row of the active area into camera red, green, blue (0..1):
// rows[0..4] are the active area's rows y-2..y+2 (mirrored at its edges), each
// with 2 mirrored samples before and after its `width` samples; colourAt gives
// the channel at (row phase) x 2 + (column phase); phaseRow is y's phase.
void DemosaicRow(const float* const rows[5], uint32_t width, const uint8_t colourAt[4], uint32_t phaseRow,
                 float* rgb);
