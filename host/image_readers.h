// Reads the images that tiffhost saves as TIFF pages: PNG (libpng) and binary
// PNM/PAM.
//
// PNG: palette, grey, grey+alpha, RGB and RGBA at any bit depth, interlaced
// or not; 16-bit samples are reduced to 8, palettes are expanded (to BGRA
// when the palette has transparency). PNM: P4 (to bilevel, 1 = black as in
// the file, so the colour table is white, black), P5, P6 and P7 with tuple
// types BLACKANDWHITE, GRAYSCALE, GRAYSCALE_ALPHA, RGB, RGB_ALPHA (and the
// _ALPHA-less BLACKANDWHITE_ALPHA as grey+alpha); maxval up to 65535, samples
// scaled to 0..255.
//
// The result is an ImageBuffer of kind 1 (P4 only), 3 grey, 4 grey+alpha,
// 5 BGR or 6 BGRA.
#pragma once

#include <string>

#include "host/image_buffer.h"
#include "platform/host_abi.h"

namespace host {

// Reads the file into image (reset first). The type is told by the file's
// first bytes, not its name. Images whose pixels would take more than
// maxPixelBytes fail with err::kImageTooLarge; anything unreadable with
// err::kImageReadFailed, and error (when given) says why.
ResultCode ReadImageFile(const std::string& path, ImageBuffer& image, std::string* error = nullptr,
                         uint64_t maxPixelBytes = kDefaultPixelLimit);

// The same over bytes in memory.
ResultCode ReadImageBytes(const uint8_t* data, size_t size, ImageBuffer& image, std::string* error = nullptr,
                          uint64_t maxPixelBytes = kDefaultPixelLimit);

}  // namespace host
