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
#include <memory>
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
ResultCode WriteImageStream(const ImageBuffer& image, std::FILE* file, ImageFileType type, std::string* error = nullptr,
                            const DeferredOps& pending = {});

// Writes a page to a PNM or PAM file while the module loads it into a banded
// image (ImageBuffer::AllocateBand): the pixel memory of a page need not be
// held whole. The file is opened at the first rows (a load that fails before
// them leaves the path alone), with the header and colour table of the image
// as they stand then, and the rows as they show after the operations the
// load most likely leaves (LikelyDeferredOps); Holds tells afterwards whether
// that was so.
class NetpbmFileSink final : public RowSink {
 public:
  NetpbmFileSink(std::string path, ImageFileType type);
  ~NetpbmFileSink() override;  // a file not closed is discarded
  NetpbmFileSink(const NetpbmFileSink&) = delete;
  NetpbmFileSink& operator=(const NetpbmFileSink&) = delete;

  bool Rows(const ImageBuffer& image, uint32_t first, uint32_t count) override;
  // Whether the rows written show the loaded page: the load left the
  // operations ops, and the colour table is the one the rows were made with.
  // Before the first rows it is true, and the rows are then written with ops.
  bool Holds(const ImageBuffer& image, const DeferredOps& ops);
  // Flushes and closes the file. On failure the partial file is removed, the
  // result is err::kImageWriteFailed and error (when given) says why.
  ResultCode Close(std::string* error = nullptr);
  // Removes what was written (the page is then written another way or not
  // at all).
  void Discard();

 private:
  struct State;
  const std::string path_;
  const ImageFileType type_;
  DeferredOps ops_;
  bool adopted_ = false;  // ops_ came from Holds
  std::unique_ptr<State> state_;
};

}  // namespace host
