// Tag set-up of a new page: the sample layout, compression and options from
// the host image and its save options, stored in the directory's cached
// parameters, and the page's entries in ascending tag order. Values that live
// outside the entries (texts, arrays, rationals, the colour map, the strip's
// place) are completed by the page writer.
#pragma once

#include "platform/host_abi.h"

struct TiffDirectory;

// Sets up a directory that has no entries and no position yet. Every option
// value is accepted or replaced; the only failure is 0x826603e8 when the
// entry list cannot grow.
//
// Predictor: written only when "PRED" is present. Its value is 2 only where
// the writer really differences the samples (8-bit samples, every sample of
// the same size) and the compression is LZW or Deflate (5, 8, 32946); in
// every other case it is 1, so that no reader undoes a differencing that was
// never applied.
ResultCode SetUpPageTags(TiffDirectory* directory, const HostImage* image);
