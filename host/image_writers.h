// Writes a host image to PNG (libpng), PNM or PAM.
//
// PNG keeps what the image holds: bilevel and palette pages as palette PNGs
// (1-bit with two entries, 8-bit with the colours used, 256 when 0), grey as
// grey, grey+alpha as grey-alpha, colour as RGB or RGBA.
// PNM and PAM have no palette: bilevel and palette pages go through their
// colour table to RGB, except bilevel pages whose table is plain black and
// white, which are written as PBM (P4) in the PNM family and as PAM
// BLACKANDWHITE. The PNM family is P5 for grey and P6 for RGB; pages with
// alpha, which PNM cannot hold, are written as PAM (P7) there too.
//
// pending: operations of the page load left to the writer (see
// DeferredOps); the file shows the page with them carried out.
#pragma once

#include <cstdio>
#include <string>

#include "host/followups.h"
#include "host/image_buffer.h"
#include "platform/host_abi.h"

namespace host {

enum class ImageFileType { kPng, kPnm, kPam };

// .pnm, .pbm, .pgm, .ppm (any case): kPnm; .pam: kPam; anything else: kPng.
ImageFileType FileTypeForPath(const std::string& path);
// "png", "pnm" or "pam".
const char* FileTypeExtension(ImageFileType type);

// Writes the image to the file (replacing it). On failure the partial file
// is removed, the result is err::kImageWriteFailed (or err::kNoPixels, or
// err::kCannotWriteKind) and error (when given) says why.
ResultCode WriteImageFile(const ImageBuffer& image, const std::string& path, ImageFileType type,
                          std::string* error = nullptr, const DeferredOps& pending = {});
// The same into an open file (standard output), flushed, not closed; nothing
// is removed on failure.
ResultCode WriteImageStream(const ImageBuffer& image, std::FILE* file, ImageFileType type,
                            std::string* error = nullptr, const DeferredOps& pending = {});

}  // namespace host
